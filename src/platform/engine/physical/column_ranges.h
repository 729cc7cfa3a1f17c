#pragma once

// The smallest and largest value of the columns of record batches held in memory
// tables, found once when the batches are added to the table. An operator that
// meets one of these very column arrays (passed on unchanged by the scan, a plain
// projection or an exchange that does not split batches) can judge a whole batch
// by them: the values belong to the array, whatever plan brought it.
//
// Only columns whose values have a total order are covered: integers, decimals,
// dates, times, timestamps, durations, and floats without NaN.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace engine::column_ranges {

struct Range {
  // Whether the column holds a valid value; when not, the bounds mean nothing.
  bool any = false;
  // Floats compare as doubles, the other types as 128-bit integers.
  bool floating = false;
  arrow::Int128 imin = 0, imax = 0;
  double fmin = 0, fmax = 0;
};

// The range of one column, when its type is covered.
std::optional<Range> compute(const arrow::Array& column);

// Finds and keeps the ranges of the batches' columns while they are held; each
// register_batches is matched by one unregister_batches of the same batches.
void register_batches(const std::vector<arrow::RecordBatchPtr>& batches);
void unregister_batches(const std::vector<arrow::RecordBatchPtr>& batches);

// The range kept for this column array, if any.
std::optional<Range> find(const arrow::Array* column);

}  // namespace engine::column_ranges
