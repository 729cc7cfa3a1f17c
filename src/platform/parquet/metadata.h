#pragma once

// Parquet metadata structures (the footer, page headers, page index and bloom filter
// headers) with their Thrift compact encodings. Field names follow the format's own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parquet {

enum class Type : int32_t { Boolean = 0, Int32 = 1, Int64 = 2, Int96 = 3, Float = 4, Double = 5, ByteArray = 6, FixedLenByteArray = 7 };

enum class ConvertedType : int32_t {
  Utf8 = 0, Map = 1, MapKeyValue = 2, List = 3, Enum = 4, Decimal = 5, Date = 6, TimeMillis = 7, TimeMicros = 8,
  TimestampMillis = 9, TimestampMicros = 10, Uint8 = 11, Uint16 = 12, Uint32 = 13, Uint64 = 14, Int8 = 15,
  Int16 = 16, Int32 = 17, Int64 = 18, Json = 19, Bson = 20, Interval = 21,
};

enum class Repetition : int32_t { Required = 0, Optional = 1, Repeated = 2 };

enum class Encoding : int32_t {
  Plain = 0, PlainDictionary = 2, Rle = 3, BitPacked = 4, DeltaBinaryPacked = 5, DeltaLengthByteArray = 6,
  DeltaByteArray = 7, RleDictionary = 8, ByteStreamSplit = 9,
};

enum class CompressionCodec : int32_t { Uncompressed = 0, Snappy = 1, Gzip = 2, Lzo = 3, Brotli = 4, Lz4 = 5, Zstd = 6, Lz4Raw = 7 };

enum class PageType : int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

enum class BoundaryOrder : int32_t { Unordered = 0, Ascending = 1, Descending = 2 };

enum class TimeUnit : int32_t { Millis = 1, Micros = 2, Nanos = 3 };

const char* type_name(Type t);
const char* encoding_name(Encoding e);
const char* codec_name(CompressionCodec c);

struct LogicalType {
  enum class Kind : int32_t {
    None = 0, String = 1, Map = 2, List = 3, Enum = 4, Decimal = 5, Date = 6, Time = 7, Timestamp = 8,
    Integer = 10, Unknown = 11, Json = 12, Bson = 13, Uuid = 14, Float16 = 15, Variant = 16,
  };
  Kind kind = Kind::None;
  int32_t scale = 0;       // Decimal
  int32_t precision = 0;   // Decimal
  bool is_adjusted_to_utc = false;  // Time, Timestamp
  TimeUnit unit = TimeUnit::Millis;  // Time, Timestamp
  int8_t bit_width = 0;    // Integer
  bool is_signed = true;   // Integer
  bool operator==(const LogicalType&) const = default;
};

struct SchemaElement {
  std::optional<Type> type;
  std::optional<int32_t> type_length;
  std::optional<Repetition> repetition_type;
  std::string name;
  std::optional<int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<int32_t> scale;
  std::optional<int32_t> precision;
  std::optional<int32_t> field_id;
  std::optional<LogicalType> logical_type;
};

// Min and max are the plain encodings of the values (byte arrays without length).
struct Statistics {
  std::optional<std::string> max;  // deprecated signed-order forms
  std::optional<std::string> min;
  std::optional<int64_t> null_count;
  std::optional<int64_t> distinct_count;
  std::optional<std::string> max_value;
  std::optional<std::string> min_value;
  std::optional<bool> is_max_value_exact;
  std::optional<bool> is_min_value_exact;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct PageEncodingStats {
  PageType page_type = PageType::DataPage;
  Encoding encoding = Encoding::Plain;
  int32_t count = 0;
};

struct ColumnMetaData {
  Type type = Type::Boolean;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  CompressionCodec codec = CompressionCodec::Uncompressed;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  std::vector<KeyValue> key_value_metadata;
  int64_t data_page_offset = 0;
  std::optional<int64_t> index_page_offset;
  std::optional<int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
  std::vector<PageEncodingStats> encoding_stats;
  std::optional<int64_t> bloom_filter_offset;
  std::optional<int32_t> bloom_filter_length;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
  std::optional<int64_t> offset_index_offset;
  std::optional<int32_t> offset_index_length;
  std::optional<int64_t> column_index_offset;
  std::optional<int32_t> column_index_length;
};

struct SortingColumn {
  int32_t column_idx = 0;
  bool descending = false;
  bool nulls_first = false;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
  std::vector<SortingColumn> sorting_columns;
  std::optional<int64_t> file_offset;
  std::optional<int64_t> total_compressed_size;
  std::optional<int16_t> ordinal;
};

struct FileMetaData {
  int32_t version = 2;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::optional<std::string> created_by;
  // One entry per leaf column: true for the type-defined order (the only kind there is).
  std::vector<bool> column_orders;
};

struct DataPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  Encoding definition_level_encoding = Encoding::Rle;
  Encoding repetition_level_encoding = Encoding::Rle;
  std::optional<Statistics> statistics;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  std::optional<bool> is_sorted;
};

struct DataPageHeaderV2 {
  int32_t num_values = 0;
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  Encoding encoding = Encoding::Plain;
  int32_t definition_levels_byte_length = 0;
  int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
  std::optional<Statistics> statistics;
};

struct PageHeader {
  PageType type = PageType::DataPage;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  std::optional<int32_t> crc;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
  std::optional<DataPageHeaderV2> data_page_header_v2;
};

struct ColumnIndex {
  std::vector<bool> null_pages;
  std::vector<std::string> min_values;
  std::vector<std::string> max_values;
  BoundaryOrder boundary_order = BoundaryOrder::Unordered;
  std::vector<int64_t> null_counts;  // empty when absent
};

struct PageLocation {
  int64_t offset = 0;
  int32_t compressed_page_size = 0;
  int64_t first_row_index = 0;
};

struct OffsetIndex {
  std::vector<PageLocation> page_locations;
  // Not part of the format: set when the page index is loaded, once its pages were
  // found to start at row 0, in row and byte order, each within its column chunk (so a
  // read may look pages up by row without checking them all again).
  bool fits_chunk = false;
};

// The split-block algorithm, xxHash and no compression are the only kinds defined;
// reading refuses any other.
struct BloomFilterHeader {
  int32_t num_bytes = 0;
};

// Decoders: each refuses malformed input with a ParquetError naming the structure.
// `consumed`, when given, receives the number of bytes the structure took.
FileMetaData read_file_metadata(std::span<const uint8_t> data);
PageHeader read_page_header(std::span<const uint8_t> data, size_t* consumed);
ColumnIndex read_column_index(std::span<const uint8_t> data);
OffsetIndex read_offset_index(std::span<const uint8_t> data);
BloomFilterHeader read_bloom_filter_header(std::span<const uint8_t> data, size_t* consumed);

// Encoders append to `out`.
void write_file_metadata(const FileMetaData& md, std::vector<uint8_t>& out);
void write_page_header(const PageHeader& h, std::vector<uint8_t>& out);
void write_column_index(const ColumnIndex& ci, std::vector<uint8_t>& out);
void write_offset_index(const OffsetIndex& oi, std::vector<uint8_t>& out);
void write_bloom_filter_header(const BloomFilterHeader& h, std::vector<uint8_t>& out);

}  // namespace parquet
