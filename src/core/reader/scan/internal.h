#pragma once

// Pieces shared by the scan reader's operations: the data file's cached metadata and
// bytes, conforming batches to an output schema, and filter evaluation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/parquet/reader.h"

namespace object_store {
class ObjectStore;
}
namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
class PhysicalExpr;
}  // namespace engine

class Roaring;  // CRoaring's C++ bitmap (global namespace)

namespace vedirivire::core::reader {
class HybridReader;
struct SegmentDeletes;
}  // namespace vedirivire::core::reader

namespace vedirivire::core::reader::scan::detail {

inline constexpr const char* kTarget = "zirodovodora::core::reader::scan";

// The reader metadata of one data file and the file's size in bytes.
struct ParquetMetaEntry {
  parquet::ArrowReaderMetadata meta;
  std::uint64_t file_size = 0;
  // Whether the column and offset indexes were asked for (a file may have none).
  bool page_index_loaded = false;
  // Names this file's bytes in the decoded-column cache: given once per file opened
  // from the store, and kept when its page index is loaded later.
  std::string identity;
};

// An opened data file: its path, cache key, metadata and where its bytes come from.
struct DataFile {
  std::string path;
  std::string key;
  std::shared_ptr<const ParquetMetaEntry> entry;
  std::shared_ptr<parquet::ByteSource> source;
};

// Opens the segment's data file through the metadata cache. A file that the store
// does not have is an error naming it (the manifest lists it, so it is lost data).
// `whole_small_files`: files of at most 4 MiB are fetched whole (and cached) so that
// reading their chunks costs no further request.
// `page_index`: the metadata carries the file's column and offset indexes (loaded
// once per file, by the first read that asks).
DataFile open_data_file(const HybridReader& reader, bool whole_small_files, bool page_index = false);

// The footer of the segment's data file and its size, with the page index when asked.
std::pair<parquet::ParquetMetaDataPtr, std::uint64_t> load_footer(
    const HybridReader& reader, const std::shared_ptr<object_store::ObjectStore>& store, const std::string& path,
    bool page_index);

// The process-wide cache of decoded columns of data files, as the Parquet reader
// uses it; null when its capacity is 0.
std::shared_ptr<parquet::DecodedColumnCache> decoded_columns();
// A decoded-column cache of `capacity_kib` KiB (entries weigh their arrays' memory),
// and the weight it holds now, in KiB.
std::shared_ptr<parquet::DecodedColumnCache> make_decoded_columns(std::uint64_t capacity_kib);
std::uint64_t decoded_columns_weight(const parquet::DecodedColumnCache& columns);
// Drops every column the process-wide cache holds of the segment's data file.
void forget_decoded_columns(const HybridReader& reader);
// Replaces the process-wide one (tests; null turns it off); the previous one is returned.
std::shared_ptr<parquet::DecodedColumnCache> install_decoded_columns(std::shared_ptr<parquet::DecodedColumnCache> columns);

// The segment's deletes (loaded once per reader).
std::shared_ptr<const SegmentDeletes> segment_deletes(const HybridReader& reader);

// The field id of an Arrow field ("iceberg.id" or "PARQUET:field_id"), if any.
std::optional<std::int64_t> field_id(const arrow::Field& field);
// The index of the column of `schema` that stands for `wanted`: the one with its field
// id when there is one, else the first of the same name; -1 when none.
int find_column(const arrow::Schema& schema, const arrow::Field& wanted);

// `batch` under `schema`: each field's column found by `find_column`, cast where the
// type differs (values that do not fit become null), nulls where the batch lacks it;
// a missing column under a non-nullable field fails when the batch has rows.
arrow::RecordBatchPtr conform(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema);

// The fields a filter reads, in the order it names them: taken from `preferred`, then
// `table`, then `file`, by name. A name none of them has is an error.
arrow::FieldVector filter_fields(const engine::ExprPtr& filter, const arrow::Schema* preferred,
                                 const arrow::Schema* table, const arrow::Schema& file);

// The top-level columns of a data file of the segment that a read projected to
// `projection` decodes, sorted: the projected ones, the filter's (`eval_schema`, when
// there is a filter) and those the segment's equality deletes compare.
std::vector<int> read_roots(const HybridReader& reader, const arrow::Schema& file_schema,
                            const arrow::Schema& projection, const arrow::Schema* eval_schema,
                            const SegmentDeletes& deletes);

// Combines masks (null counts as false); null inputs are ignored. Null when both are.
std::shared_ptr<arrow::BooleanArray> and_masks(const std::shared_ptr<arrow::BooleanArray>& a,
                                               const std::shared_ptr<arrow::BooleanArray>& b);

// What every read path does to a batch read from the data file: drop the rows that
// equality deletes remove and those the filter rejects, then conform what is left to
// the output schema. `positions` runs parallel to the batch's rows.
struct BatchFinisher {
  std::shared_ptr<const SegmentDeletes> deletes;
  engine::ExprPtr filter;
  arrow::SchemaPtr eval_schema;  // the filter's columns, typed as the table types them
  arrow::SchemaPtr out_schema;   // null: the file's columns as read
  // Rows at these positions are dropped (deletes the read itself did not skip).
  std::shared_ptr<const ::Roaring> deleted_positions;
  // Seconds spent evaluating the filter so far.
  mutable double filter_seconds = 0;

  // The finished batch (null when no row is left) and its rows' positions.
  std::pair<arrow::RecordBatchPtr, std::vector<std::uint64_t>> finish(const arrow::RecordBatchPtr& raw,
                                                                      std::vector<std::uint64_t> positions) const;
};

// When positional reads go the ranged way rather than through the whole-file block
// cache: files of at least `ranged_from` bytes read for fewer than one row in eight,
// and every file of at least `always_ranged` bytes, unless the columns read hold at
// most `narrow_columns` bytes (uncompressed, all row groups): those are decoded whole
// once and kept in the block cache, so the few rows a search returns (ids, numbers
// beside large vectors or texts) are picked from memory. Tests lower them.
struct ReadWayLimits {
  std::uint64_t ranged_from = 67108864;     // 64 MiB
  std::uint64_t always_ranged = 524288000;  // 500 MiB
  std::uint64_t narrow_columns = 16777216;  // 16 MiB
};
ReadWayLimits& read_way_limits();

// Whether an index path from the manifest stays inside the table's store: no ".."
// segment.
bool index_path_is_safe(const std::string& path);

// The rows of `row_groups` (file positions) left after skipping the pages whose
// column-index statistics prove the filter false for every row (all-null pages
// included); nothing when the page index rules out no page (or the file has none).
std::optional<::Roaring> prune_pages_with_schema(const parquet::ParquetMetaData& metadata,
                                                 const arrow::Schema& file_schema, const engine::ExprPtr& filter,
                                                 const std::vector<int>& row_groups);

// `prune_row_groups` with the file's Arrow schema at hand.
std::vector<int> prune_with_schema(const parquet::ParquetMetaData& metadata, const arrow::Schema& file_schema,
                                   const engine::ExprPtr& filter);

}  // namespace vedirivire::core::reader::scan::detail
