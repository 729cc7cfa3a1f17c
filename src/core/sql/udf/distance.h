#pragma once

// The distance functions of SQL and the decoding of their vector arguments. Six
// kinds, each registered under three names:
//   dist_l2       l2_distance       vector_distance          Euclidean
//   dist_cosine   cosine_distance   vector_cosine_distance   1 - cosine similarity
//   dist_ip       inner_product     vector_inner_product     -(a . b)
//   dist_l1       l1_distance       vector_l1_distance       Manhattan
//   dist_hamming  hamming_distance  vector_hamming_distance  differing positions
//   dist_jaccard  jaccard_distance  vector_jaccard_distance  1 - |a>0 & a=b| / |a>0 | b>0|
// A vector argument is a List or FixedSizeList column, a text column or constant
// such as '[1, 2, 3]', or a list constant. Results are Float32; a row where either
// argument is null gives null, and a null constant gives nulls throughout.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vector_metric.h"
#include "platform/engine/functions/udf.h"

namespace vedirivire::core::sql::udf::distance {

// The vector of row `row` of a column: Utf8/LargeUtf8/Utf8View text (a null row
// reads as empty), List elements of Float32, Float64, Float16 or UInt8, or
// FixedSizeList elements of Float32, Float16 or UInt8. Execution errors:
// "Expected List, FixedSizeList, or Utf8 string, got <type>", "Unsupported inner
// array type in List", "Unsupported inner array type", "Failed to parse vector from
// string: '<text>'".
std::vector<float> parse_vector_arg(const arrow::Array& column, std::int64_t row);

// The vector of a constant: non-null text, the first entry of a FixedSizeList of
// Float32, or of a List of floats or integers. Execution errors: "Expected List,
// FixedSizeList, or Utf8 string scalar, got <value>", "Empty FixedSizeList scalar",
// "Unsupported scalar FixedSizeList inner array type: <type>", "Empty List scalar",
// "Unsupported scalar List inner array type: <type>", "Failed to parse vector from
// string scalar: '<text>'".
std::vector<float> parse_vector_scalar(const engine::ScalarValue& value);

// "[1, 2.5, -3e2]" or "1,2.5,-3e2" (Unicode white space around the text and the
// numbers; inf, infinity and nan in any case); "" and "[]" are empty. Nothing for
// any other text.
std::optional<std::vector<float>> parse_vector_string(std::string_view text);

// One number of a vector text: an optional sign, then inf, infinity or nan in any
// case, or digits with at most one point (one digit at least) and an optional
// exponent with digits; the nearest f32 (overflow gives an infinity). Nothing for
// any other text, white space included.
std::optional<float> parse_vector_number(std::string_view text);

// "Dimension mismatch".
std::string dimension_mismatch();

// The metric of a distance function (any of its names), nothing for any other
// function: how plan rewrites tell a distance from a function of the same name.
std::optional<VectorMetric> distance_metric(const engine::ScalarUDF& function);

// The eighteen registrations, in the order of the table above (row by row).
std::vector<std::shared_ptr<const engine::ScalarUDF>> distance_functions();

}  // namespace vedirivire::core::sql::udf::distance
