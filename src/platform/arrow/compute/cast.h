#pragma once

// Cast between types. Safe mode (the default) turns values that cannot be
// converted (overflow, text that does not parse, precision exceeded) into nulls;
// strict mode (safe = false) fails with a cast error naming the value.
//
// Supported: between all integer, float, decimal and Boolean types; numbers,
// decimals, Booleans and temporal values to and from text (Utf8, LargeUtf8);
// between dates, times, timestamps (units and zones), durations and their integer
// forms; text <-> binary; Binary -> FixedSizeBinary and back; List <-> LargeList,
// FixedSizeList <-> List with element casts, Struct -> Struct by position, Map
// element casts; Dictionary -> values and values -> Dictionary; view, list-view and
// run-end encoded layouts to their plain counterparts; Null to any type.
//
// Decimals: to integers and to smaller scales they round half away from zero (an
// overflow error names the rounded value); to floats they give the nearest float;
// text with more than 38 significant digits is rounded at the 38th, and refused when
// the wanted scale would keep digits past it.

#include "platform/arrow/array.h"

namespace arrow::compute {

struct CastOptions {
  bool safe = true;
};

ArrayPtr cast(const Array& array, const DataTypePtr& to, const CastOptions& options = {});
inline ArrayPtr cast(const ArrayPtr& array, const DataTypePtr& to, const CastOptions& options = {}) {
  return cast(*array, to, options);
}
// Whether cast() supports the pair of types at all.
bool can_cast_types(const DataTypePtr& from, const DataTypePtr& to);

// Parsers used by the casts, exposed for the callers that parse literals.
// Each returns false on text it does not accept.
bool parse_date32(std::string_view text, int32_t* days);
bool parse_timestamp(std::string_view text, TimeUnit unit, int64_t* value);
bool parse_time(std::string_view text, TimeUnit unit, int64_t* value);
bool parse_decimal(std::string_view text, int32_t precision, int32_t scale, Int128* value);

}  // namespace arrow::compute
