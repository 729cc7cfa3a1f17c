#pragma once

// Vectorized kernels the engine needs beyond the Arrow library's: arithmetic,
// comparison, Kleene logic, null tests, LIKE, and order-preserving row keys used
// for sorting, grouping and join hashing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/sort.h"
#include "platform/engine/logical/expr.h"

namespace engine::kernels {

// Calls f.template operator()<T>() with the C type T that holds the values of a
// fixed-width column of type t (the storage type for dates, times, timestamps,
// durations and decimals), and with T = void for every other type.
template <class F>
decltype(auto) visit_fixed(arrow::Type t, F&& f) {
  switch (t) {
    case arrow::Type::Int8:
      return f.template operator()<int8_t>();
    case arrow::Type::Int16:
      return f.template operator()<int16_t>();
    case arrow::Type::Int32:
    case arrow::Type::Date32:
    case arrow::Type::Time32:
    case arrow::Type::Decimal32:
      return f.template operator()<int32_t>();
    case arrow::Type::Int64:
    case arrow::Type::Date64:
    case arrow::Type::Time64:
    case arrow::Type::Timestamp:
    case arrow::Type::Duration:
    case arrow::Type::Decimal64:
      return f.template operator()<int64_t>();
    case arrow::Type::UInt8:
      return f.template operator()<uint8_t>();
    case arrow::Type::UInt16:
      return f.template operator()<uint16_t>();
    case arrow::Type::UInt32:
      return f.template operator()<uint32_t>();
    case arrow::Type::UInt64:
      return f.template operator()<uint64_t>();
    case arrow::Type::Float32:
      return f.template operator()<float>();
    case arrow::Type::Float64:
      return f.template operator()<double>();
    case arrow::Type::Decimal128:
      return f.template operator()<arrow::Int128>();
    default:
      return f.template operator()<void>();
  }
}

// Both inputs of one type (the coerced operand type); result_type may differ for
// decimals. Integer overflow and division by zero are execution errors.
arrow::ArrayPtr arithmetic(Operator op, const arrow::Array& a, const arrow::Array& b,
                           const arrow::DataTypePtr& result_type);
// Comparisons of two arrays of one type; IS [NOT] DISTINCT FROM never yields null.
arrow::ArrayPtr compare(Operator op, const arrow::Array& a, const arrow::Array& b);
arrow::ArrayPtr and_kleene(const arrow::Array& a, const arrow::Array& b);
arrow::ArrayPtr or_kleene(const arrow::Array& a, const arrow::Array& b);
arrow::ArrayPtr not_(const arrow::Array& a);
arrow::ArrayPtr negate(const arrow::Array& a);
arrow::ArrayPtr is_null(const arrow::Array& a, bool negated);
// IS TRUE / IS FALSE / IS UNKNOWN and negations; never null.
arrow::ArrayPtr is_bool(const arrow::Array& a, ExprKind kind);
arrow::ArrayPtr string_concat(const arrow::Array& a, const arrow::Array& b);
// Floats rounded to whole numbers, halves to even (as a cast to an integer type
// rounds); the result is Float64.
arrow::ArrayPtr round_half_even(const arrow::Array& a);
// Text without the white space around it (numbers read from text allow it); other
// arrays as they are.
arrow::ArrayPtr trim_white_space(const arrow::ArrayPtr& a);
// Whether a cast from `from` to `to` renders zone-less timestamps as SQL text.
bool is_timestamp_to_text(const arrow::DataType& from, const arrow::DataType& to);
// Timestamps rendered as text ("2024-01-15T10:30:00.250") in the SQL form:
// "2024-01-15 10:30:00.25", a space before the time and no trailing zeros in the fraction.
arrow::ArrayPtr sql_timestamp_text(const arrow::ArrayPtr& text);
// SQL LIKE with % and _ (escape character optional).
bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive, std::optional<char> escape);
arrow::ArrayPtr like(const arrow::Array& text, const arrow::Array& pattern, bool negated, bool case_insensitive,
                     std::optional<char> escape);
// Rows where the mask is true take `then`, others keep `otherwise` (mask null = false).
arrow::ArrayPtr select(const arrow::Array& mask, const arrow::Array& then, const arrow::Array& otherwise);
// The same with either branch perhaps a constant: a one-row array read for every row.
arrow::ArrayPtr select(const arrow::Array& mask, const arrow::Array& then, bool then_scalar,
                       const arrow::Array& otherwise, bool otherwise_scalar);

struct SortOptions {
  bool descending = false;
  bool nulls_first = false;
};
// Keys whose byte order (memcmp) is the row order under the options; for equality
// (grouping, joins) any options will do. Nulls are encoded distinctly from values.
void encode_row_keys(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options,
                     std::vector<std::string>& keys);

// Typed row comparisons over sort key columns (see arrow::compute::RowComparator),
// with -0 equal to 0 and every NaN one value above all numbers.
class RowComparator : public arrow::compute::RowComparator {
 public:
  RowComparator() = default;
  RowComparator(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options);
};

// Row positions in sorted order (stable).
std::vector<int64_t> sort_indices(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options);
// An index array for arrow::compute::take.
arrow::ArrayPtr indices_array(const std::vector<int64_t>& positions);

}  // namespace engine::kernels
