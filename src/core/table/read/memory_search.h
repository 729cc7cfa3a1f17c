#pragma once

// Searches of the rows not yet flushed through the table's in-memory vector index,
// which holds their vectors one after another beside the write buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/vector_search.h"
#include "platform/arrow/record_batch.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::read {

// An unflushed row found: a batch of the caller's snapshot of the write buffer, a row
// of it, and the row's distance on the scale of the segment searches.
struct BufferHit {
  std::size_t batch = 0;
  std::int64_t row = 0;
  float distance = 0;
};

// The k nearest unflushed rows that `filter` keeps (null is false), through the
// table's in-memory vector index, measured in parallel with the distance of the
// segments' flat search, so the answer is the exact scan's: nearest first, equal
// distances in buffer order, NaN last. `buffer` is the caller's snapshot of the write
// buffer. Nothing (the caller scans the snapshot instead) when the index does not
// line up with the snapshot batch for batch, holds another column or dimension, or a
// row holds a vector of another length (the scan reports that). An empty list for a
// query other than Float32 or k = 0.
std::optional<std::vector<BufferHit>> indexed_buffer_hits(const Table& table,
                                                          const std::vector<arrow::RecordBatchPtr>& buffer,
                                                          const VectorSearchParams& search,
                                                          const engine::ExprPtr& filter);

// The write buffer as it stands, each batch under the table's schema, with its
// nearest rows as indexed_buffer_hits finds them; nothing where that finds nothing.
struct UnflushedNearest {
  std::vector<arrow::RecordBatchPtr> buffer;
  std::vector<BufferHit> hits;
};
std::optional<UnflushedNearest> nearest_unflushed(const Table& table, const VectorSearchParams& search,
                                                  const engine::ExprPtr& filter);

}  // namespace vedirivire::core::table::read
