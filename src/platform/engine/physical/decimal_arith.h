#pragma once

// Exact decimal arithmetic on 128-bit unscaled values.
//
// Every operation is computed exactly (with a 256-bit intermediate when the
// 128-bit one would overflow) and then brought to the result scale, rounding half
// away from zero. A result whose magnitude reaches 10^precision of the result type
// is an execution error ("Arithmetic overflow: ..."); a zero divisor of / or % is
// "Divide by zero error", as for integers. The result types themselves come from
// the type rules (binary_types in logical/type_coercion.h).

#include <cstdint>

#include "platform/arrow/array.h"
#include "platform/engine/logical/expr.h"

namespace engine {

enum class DecimalStatus { Ok, Overflow, DivideByZero };

// x (at scale sx) op y (at scale sy) as an unscaled value at `scale`, rounded half
// away from zero, checked against 10^precision. op is + - * / or %; % takes the
// sign of the dividend.
DecimalStatus decimal_binary(Operator op, arrow::Int128 x, int32_t sx, arrow::Int128 y, int32_t sy,
                             int32_t precision, int32_t scale, arrow::Int128* out);

// round(value * 10^exponent / divisor), halves away from zero, checked against
// 10^precision; divisor must not be zero. Used for averages (a sum divided by a
// count) and rescaling.
DecimalStatus decimal_scale_div(arrow::Int128 value, int32_t exponent, arrow::Int128 divisor, int32_t precision,
                                arrow::Int128* out);

// The order of x (at scale sx) and y (at scale sy) as exact numbers: <0, 0 or >0.
int decimal_compare(arrow::Int128 x, int32_t sx, arrow::Int128 y, int32_t sy);

// Element-wise a op b for decimal (or integer) arrays of any precisions and scales (a
// one-row array stands for a scalar);
// the result is of result_type (a decimal). Nulls propagate.
arrow::ArrayPtr decimal_arithmetic(Operator op, const arrow::Array& a, const arrow::Array& b,
                                   const arrow::DataTypePtr& result_type);

}  // namespace engine
