#pragma once

// The in-memory vector index of a table's unflushed rows: the vectors of one column,
// one after another, searched exhaustively. Position p stands for row p of the write
// buffer (in the order the rows were added), so every added row takes one position,
// a row without a usable vector as a zero vector.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/query_vector.h"
#include "core/vector_metric.h"

namespace arrow {
class RecordBatch;
}
class Roaring;

namespace vedirivire::core::index::memory {

// (row position, distance), nearest first.
using MemoryHits = std::vector<std::pair<std::uint64_t, float>>;

struct MemoryIndex {
  static constexpr std::size_t kReservedVectors = 100000;

  // An empty index of dimension `dim`, with room reserved for kReservedVectors.
  explicit MemoryIndex(std::size_t dim);

  std::vector<float> vectors;  // count * dim values
  std::uint64_t count = 0;
  std::size_t dim = 0;

  // Each batch added, in order: its identity, the column its vectors came from and
  // its row count. A reader holding a snapshot of the write buffer checks against
  // this list that position p still stands for row p of its snapshot.
  struct Added {
    const void* batch = nullptr;
    std::string column;
    std::uint64_t rows = 0;
  };
  std::vector<Added> added;

  // Whether `added` accounts for every position (it does unless a batch could not
  // be recorded whole).
  bool positions_known() const;
  // Removes the first `rows` positions (rows flushed out of the buffer).
  void drop_front(std::uint64_t rows);
  // Keeps only the first `rows` positions (a write taken back).
  void truncate(std::uint64_t rows);

  // The at most k positions nearest to a Float32 or Float16 query, ascending by
  // distance, equal distances by position. Distances are those a float index of
  // `metric` reports for its hits (index_distance: the Euclidean distance for L2, the
  // cosine distance for Cosine and InnerProduct, ...), over the first
  // min(dim, query length) components, so buffered rows rank with segment hits.
  // Other query kinds, an empty index and k = 0 give an empty list. With `filter`,
  // only positions whose low 32 bits it holds. Runs on the data-parallel pool.
  MemoryHits search(const QueryVector& query, std::size_t k, const Roaring* filter, VectorMetric metric) const;
};

// Appends (row, squared Euclidean distance between the index's vector `row` and
// `query`) to `out`, over the first min(dim, query length) components, without a
// square root: with AVX2 and FMA through the wide kernel, else summed in component
// order. Fails for a row the index does not hold.
void row_distance(const MemoryIndex& index, std::uint64_t row, std::span<const float> query, MemoryHits& out);

// Adds one vector per row of the column named `column` (first of that name): a
// FixedSizeList of `dim` Float32/Float64 values, or a List/LargeList row by row (a
// null row, a row of another length or element type becomes `dim` zeros, with a
// warning for the latter two). Another column type adds nothing (warning). Fails,
// leaving the index unchanged, with "Column <name> not found", "Expected Float32Array
// or Float64Array values in FixedSizeListArray", or when a FixedSizeList's size is
// not `dim`. A batch added is recorded in `added`.
void insert_batch(MemoryIndex& index, const arrow::RecordBatch& batch, std::string_view column);

}  // namespace vedirivire::core::index::memory
