#pragma once

// Display texts of single values, the forms a table print shows: integers and
// decimals exact, floats in the shortest round-trip form ("1.0", "0.1", "NaN"),
// dates "2024-01-31", timestamps ISO-8601 ("2024-01-31T12:00:00.250", with the zone
// offset appended when the type has a time zone: "...+00:00"), binary as lower-case
// hex, lists "[1, 2]", structs "{a: 1, b: x}", maps "{k: v}". Nulls give "".

#include <cstdint>
#include <string>

#include "platform/arrow/array.h"

namespace arrow {

// The display text of row i ("" for null).
std::string format_value(const Array& array, int64_t i);
// Appends the display text of row i to out.
void append_value_text(const Array& array, int64_t i, std::string& out);

// ISO-8601 texts of temporal values.
std::string format_date32(int32_t days);
std::string format_date64(int64_t ms);
std::string format_time(int64_t value, TimeUnit unit);
std::string format_timestamp(int64_t value, TimeUnit unit, const std::optional<std::string>& timezone);
std::string format_duration(int64_t value, TimeUnit unit);
// An interval as "1 year 2 months 3 days 04:05:06.5" ("00:00:00" when zero).
std::string format_interval(int64_t months, int64_t days, int64_t nanos);
// Shortest text that reads back to the same value; integral values get ".0".
std::string format_float(double v);
std::string format_float32(float v);
// Float16 bits to float.
float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace arrow
