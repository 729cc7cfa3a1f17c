#pragma once

// Sort indices: stable, multi-key, ascending or descending, nulls first or last;
// floats in IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace arrow::compute {

struct SortOptions {
  bool descending = false;
  bool nulls_first = true;
  // Floats in IEEE total order; otherwise -0 equals 0 and every NaN is one value
  // above all numbers (the order of SQL sorts). Row formats ignore it.
  bool total_order = true;
};

struct SortColumn {
  ArrayPtr values;
  SortOptions options;
};

// Typed comparisons of rows of sort columns: within one set of columns, or between
// two sets of the same types and options (rows of different batches). Strings and
// binaries compare bytewise; nested types and dictionaries by their row format,
// types without one by their display text.
class RowComparator {
 public:
  RowComparator() = default;
  explicit RowComparator(const std::vector<SortColumn>& columns);
  // Negative, zero or positive as row i of this sorts before, with or after row j
  // of other.
  int compare(int64_t i, const RowComparator& other, int64_t j) const;
  int compare(int64_t i, int64_t j) const { return compare(i, *this, j); }
  size_t num_columns() const { return columns_.size(); }

  struct Column;

 private:
  std::vector<std::shared_ptr<const Column>> columns_;
};

// Row positions in sorted order; ties keep their input order.
std::vector<int64_t> sort_positions(const std::vector<SortColumn>& columns);
// 64-bit keys of a sort column's rows whose order agrees with the column's order
// (rows with different keys compare as their keys; rows with equal keys need a
// full comparison); empty for types without such keys. `exact` tells whether equal
// keys mean equal values (no nulls, every value fully in its key).
std::vector<uint64_t> sort_prefix_keys(const SortColumn& column, bool* exact = nullptr);

// Row positions in sorted order, as UInt32 (UInt64 past 2^32 rows); `limit`
// keeps only the first rows of the order.
ArrayPtr sort_indices(const Array& values, const SortOptions& options = {}, std::optional<int64_t> limit = {});
ArrayPtr lexsort_to_indices(const std::vector<SortColumn>& columns, std::optional<int64_t> limit = {});
ArrayPtr sort(const Array& values, const SortOptions& options = {});

}  // namespace arrow::compute
