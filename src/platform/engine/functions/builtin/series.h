#pragma once

// The values of generate_series and range, shared by the table functions over
// constant arguments and by their expansion for each row of a join's input.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"

namespace engine::functions {

// How many values start, start + step, ... lie before stop, or at it when
// `inclusive` (generate_series; range stops before it). A zero step is an error of
// the function `fn`.
__int128 series_length(std::string_view fn, bool inclusive, __int128 start, __int128 stop, __int128 step);

// Appends to `out` the values of a series of timestamps from start towards stop
// (nanoseconds since the epoch) by an interval step, each in units of `unit_nanos`
// nanoseconds. A step with months moves each value from the one before, the day of
// month cut to the month's length (2024-01-31, 2024-02-29, 2024-03-29, ...), and
// must not mix forward and backward parts. More than `max_rows` values are an error.
void append_timestamp_series(std::string_view fn, bool inclusive, __int128 start, __int128 stop,
                             const arrow::MonthDayNanoInterval& step, int64_t unit_nanos, size_t max_rows,
                             std::vector<int64_t>& out);

// Nanoseconds since the epoch in units of `unit_nanos` nanoseconds, rounded down.
int64_t nanos_to_unit(__int128 nanos, int64_t unit_nanos);

}  // namespace engine::functions
