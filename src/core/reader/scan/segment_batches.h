#pragma once

// Rows of a segment fetched by position, each with a distance: the last step of every
// search inside a segment, and how the table read API reads rows by position.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine

namespace vedirivire::core::reader {
class HybridReader;
}

namespace vedirivire::core::reader::scan {

// A row position in the segment's data file and its distance (smaller is nearer).
struct Hit {
  std::uint64_t position = 0;
  float distance = 0;
  bool operator==(const Hit&) const = default;
};

// A batch and the distance of each of its rows, in row order; the batch's last
// column "distance" (Float32) repeats them.
struct ScoredBatch {
  arrow::RecordBatchPtr batch;
  std::vector<float> distances;
};

// The rows named by `hits`, in ascending position (each once; a repeated position
// takes the last hit's distance), deleted rows left out (every kind of delete), then
// `filter` applied and the batch conformed to `projection` (as `ScanOptions`), with
// the "distance" column appended. A position at or beyond the file's row count is an
// error. An empty `projection` (no fields) gives one batch holding only "distance".
// No hits, or none left after the deletes: an empty list, no file read.
std::vector<ScoredBatch> read_segment_batches(std::vector<Hit> hits, const HybridReader& reader,
                                              arrow::SchemaPtr projection, const engine::ExprPtr& filter);

// Decodes into the block cache, ahead of the first reads of rows by position, the
// segment's fixed-width top-level columns (ids, numbers, dates beside vectors and
// texts) while they hold at most the narrow-column bound together (the bytes below
// which such a read decodes its columns whole) and the block cache is not full.
// Opens the data file's metadata into its cache. Reads only; throws the read's error.
void warm_narrow_columns(const HybridReader& reader);

// The rows named by `ids` (position, value shown as the distance) as one batch, in
// ascending position. Fails with "No rows found for specified IDs" when no named row
// is live.
arrow::RecordBatchPtr read_rows_by_ids(const std::vector<std::pair<std::uint32_t, float>>& ids,
                                       const HybridReader& reader, arrow::SchemaPtr projection);

}  // namespace vedirivire::core::reader::scan
