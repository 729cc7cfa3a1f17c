#pragma once

// Reads Parquet files into Arrow record batches.
//
//   auto source = std::make_shared<parquet::InMemorySource>(bytes);
//   auto builder = parquet::RecordBatchReaderBuilder::open(source);
//   auto reader = builder.with_projection(parquet::ProjectionMask::roots(builder.parquet_schema(), {0, 2}))
//                     .with_row_selection(parquet::RowSelection({{10, true}, {5, false}}))
//                     .build();
//   while (auto batch = reader->next()) { ... }
//
// Batches are decoded lazily, one row group at a time, as they are pulled; each holds
// batch_size rows (taken across row groups) except the last.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "platform/parquet/bloom_filter.h"
#include "platform/parquet/metadata.h"
#include "platform/parquet/schema.h"
#include "platform/parquet/statistics.h"

namespace parquet {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct MetadataOptions {
  // Bytes read from the end of the file in the first request; the footer is read in
  // one go when it fits.
  uint64_t footer_size_hint = 64 * 1024;
  // Also load the column and offset indexes.
  bool load_page_index = false;
};

// The footer with its schema tree and, when loaded, the page index.
class ParquetMetaData {
 public:
  ParquetMetaData(FileMetaData file, std::optional<uint64_t> file_size = std::nullopt);

  const FileMetaData& file() const { return file_; }
  const SchemaDescriptor& schema() const { return schema_; }
  int num_row_groups() const { return static_cast<int>(file_.row_groups.size()); }
  const RowGroup& row_group(int i) const { return file_.row_groups.at(static_cast<size_t>(i)); }
  int64_t num_rows() const { return file_.num_rows; }
  const std::vector<KeyValue>& key_value_metadata() const { return file_.key_value_metadata; }
  // The value of a footer key, when present.
  std::optional<std::string> key_value(std::string_view key) const;
  // Typed statistics of one column chunk (empty when the chunk has none).
  TypedStatistics statistics(int row_group, int column) const;
  SortOrder sort_order(int column) const;

  // Page index, when loaded: [row group][column], each entry possibly absent.
  bool has_page_index() const { return !offset_indexes_.empty(); }
  const std::optional<ColumnIndex>& column_index(int row_group, int column) const;
  const std::optional<OffsetIndex>& offset_index(int row_group, int column) const;
  void set_page_index(std::vector<std::vector<std::optional<ColumnIndex>>> ci,
                      std::vector<std::vector<std::optional<OffsetIndex>>> oi);

 private:
  const ColumnChunk& row_group_at(int row_group, int column) const;
  FileMetaData file_;
  SchemaDescriptor schema_;
  std::vector<std::vector<std::optional<ColumnIndex>>> column_indexes_;
  std::vector<std::vector<std::optional<OffsetIndex>>> offset_indexes_;
};

using ParquetMetaDataPtr = std::shared_ptr<const ParquetMetaData>;

// Where a reader gets a file's bytes: one range, several ranges, and the footer.
// Implementations may block (network, disk); they report failures as base::Error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual arrow::BufferPtr read_range(const ByteRange& range) = 0;
  // Several ranges at once, in the order given; by default one read per range.
  virtual std::vector<arrow::BufferPtr> read_ranges(const std::vector<ByteRange>& ranges);
  // The file's footer metadata.
  virtual ParquetMetaDataPtr load_metadata(const MetadataOptions& options) = 0;
};

// Decodes the footer of a file of `file_size` bytes read through `source`.
ParquetMetaDataPtr load_metadata(ByteSource& source, uint64_t file_size, const MetadataOptions& options = {});
// Decodes the footer from the file's last bytes ("PAR1"-terminated tail holding at least the footer).
ParquetMetaDataPtr decode_footer(std::span<const uint8_t> tail, uint64_t file_size);
// Loads the column and offset indexes of every chunk into a copy of `metadata`.
ParquetMetaDataPtr load_page_index(ByteSource& source, const ParquetMetaDataPtr& metadata);

// A file held whole in memory.
class InMemorySource final : public ByteSource {
 public:
  explicit InMemorySource(arrow::BufferPtr data) : data_(std::move(data)) {}
  explicit InMemorySource(std::vector<uint8_t> data) : data_(arrow::Buffer::from_vector(std::move(data))) {}
  arrow::BufferPtr read_range(const ByteRange& range) override;
  ParquetMetaDataPtr load_metadata(const MetadataOptions& options) override;
  uint64_t size() const { return static_cast<uint64_t>(data_->size()); }

 private:
  arrow::BufferPtr data_;
};

// A local file read with positioned reads.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  arrow::BufferPtr read_range(const ByteRange& range) override;
  ParquetMetaDataPtr load_metadata(const MetadataOptions& options) override;
  uint64_t size() const { return size_; }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Which leaf columns to read. Projecting part of a struct keeps the struct with the
// chosen members; a map is read whole when any of its columns is chosen.
class ProjectionMask {
 public:
  static ProjectionMask all() { return ProjectionMask(); }
  // Top-level fields by index.
  static ProjectionMask roots(const SchemaDescriptor& schema, const std::vector<int>& root_indices);
  // Leaf columns by index.
  static ProjectionMask leaves(const SchemaDescriptor& schema, const std::vector<int>& leaf_indices);
  bool includes(int leaf) const { return !mask_ || (static_cast<size_t>(leaf) < mask_->size() && (*mask_)[static_cast<size_t>(leaf)]); }
  bool is_all() const { return !mask_.has_value(); }

 private:
  std::optional<std::vector<bool>> mask_;
};

struct RowSelector {
  int64_t row_count = 0;
  bool skip = false;
  static RowSelector select(int64_t n) { return {n, false}; }
  static RowSelector skip_rows(int64_t n) { return {n, true}; }
  bool operator==(const RowSelector&) const = default;
};

// Runs of rows to skip or select over the rows of the listed row groups, in list
// order. Rows past the end of the selection are skipped.
class RowSelection {
 public:
  RowSelection() = default;
  explicit RowSelection(std::vector<RowSelector> selectors);
  // From sorted, disjoint [begin, end) ranges of selected rows out of `total_rows`.
  static RowSelection from_ranges(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t total_rows);
  const std::vector<RowSelector>& selectors() const { return selectors_; }
  int64_t selected_rows() const;
  int64_t total_rows() const;
  // Removes and returns the selection of the first `rows` rows.
  RowSelection split_off(int64_t rows);
  bool selects_any() const;

 private:
  std::vector<RowSelector> selectors_;  // adjacent runs merged, empty runs dropped
};

// The Arrow view of a file: its metadata, the derived Arrow schema (honouring
// "ARROW:schema" when present) and how columns map.
struct SchemaPlan;
class ArrowReaderMetadata {
 public:
  // Default options: field ids exposed, the stored Arrow schema used when it fits.
  static ArrowReaderMetadata load(ParquetMetaDataPtr metadata);
  const ParquetMetaDataPtr& metadata() const { return metadata_; }
  const arrow::SchemaPtr& schema() const { return schema_; }
  const std::shared_ptr<const SchemaPlan>& plan() const { return plan_; }

 private:
  ParquetMetaDataPtr metadata_;
  arrow::SchemaPtr schema_;
  std::shared_ptr<const SchemaPlan> plan_;
};

class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  virtual const arrow::SchemaPtr& schema() const = 0;
  // The next batch, or null at the end.
  virtual arrow::RecordBatchPtr next() = 0;
};

// Decoded columns kept between reads of files that never change. A reader given one
// looks up each top-level field of a row group it reads whole, or over one run of
// its rows, before decoding it, and offers what it decoded. The arrays are shared
// by every reader that finds them and are never written to. Thread-safe.
class DecodedColumnCache {
 public:
  virtual ~DecodedColumnCache() = default;
  virtual arrow::ArrayPtr find(const std::string& key) = 0;
  virtual void keep(const std::string& key, const arrow::ArrayPtr& column) = 0;
};

class RecordBatchReaderBuilder {
 public:
  static constexpr size_t kDefaultBatchSize = 1024;

  RecordBatchReaderBuilder(std::shared_ptr<ByteSource> source, ArrowReaderMetadata metadata);
  // Loads the metadata with default options.
  static RecordBatchReaderBuilder open(std::shared_ptr<ByteSource> source);

  RecordBatchReaderBuilder& with_row_groups(std::vector<int> row_groups);
  RecordBatchReaderBuilder& with_projection(ProjectionMask mask);
  RecordBatchReaderBuilder& with_row_selection(RowSelection selection);
  RecordBatchReaderBuilder& with_batch_size(size_t batch_size);
  // Decoded fields go through `cache`, under keys that begin with `file_identity`:
  // a name that no other file's bytes ever had.
  RecordBatchReaderBuilder& with_decoded_cache(std::shared_ptr<DecodedColumnCache> cache, std::string file_identity);

  const ParquetMetaData& metadata() const { return *meta_.metadata(); }
  const SchemaDescriptor& parquet_schema() const { return meta_.metadata()->schema(); }
  // The file's whole Arrow schema (before projection).
  const arrow::SchemaPtr& schema() const { return meta_.schema(); }

  std::unique_ptr<RecordBatchReader> build() const;

 private:
  std::shared_ptr<ByteSource> source_;
  ArrowReaderMetadata meta_;
  std::optional<std::vector<int>> row_groups_;
  ProjectionMask mask_;
  std::optional<RowSelection> selection_;
  size_t batch_size_ = kDefaultBatchSize;
  std::shared_ptr<DecodedColumnCache> cache_;
  std::string file_identity_;
};

// Data pages that readers left unread because no selected row lay in them (found by
// the column chunks' offset indexes), over the life of the process.
uint64_t pages_skipped_total();

// Reads a whole file held in memory into batches (of at most batch_size rows).
std::vector<arrow::RecordBatchPtr> read_all(std::shared_ptr<ByteSource> source, size_t batch_size = RecordBatchReaderBuilder::kDefaultBatchSize);

// The bloom filter of a column chunk, when it has one.
std::optional<BloomFilter> read_bloom_filter(ByteSource& source, const ColumnMetaData& column);

// Pruning helpers. `may_match` answers whether a chunk or page with these statistics
// may hold matching rows; chunks and pages without statistics always may.
std::vector<int> prune_row_groups(const ParquetMetaData& metadata, int column,
                                  const std::function<bool(const TypedStatistics&)>& may_match);
// Rows of one row group left after skipping the pages whose column-index entry cannot
// match (needs the page index; without it every row is selected).
RowSelection prune_pages(const ParquetMetaData& metadata, int row_group, int column,
                         const std::function<bool(const TypedStatistics&)>& may_match);

}  // namespace parquet
