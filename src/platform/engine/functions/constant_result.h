#pragma once

// What an expression whose inputs were all constants gives back. It is computed as a
// one-row column; turned into a ScalarValue, a string or binary value is copied, and
// every use of the constant as a column copies it once more. A large one (1 MiB and
// more) therefore stays the column it was built as when its batch has one row (there
// the column is the constant's exact form), and constant folding leaves it to run
// time, where the memory of values being built is counted.

#include <cstdint>

#include "platform/engine/functions/udf.h"

namespace engine {

// Whether the value is a string or binary one too large to be copied into a
// constant: the value at row 0 of a one-row column, or a constant's own.
bool large_constant(const arrow::Array& one_row);
bool large_constant(const ScalarValue& v);

// The result of a batch of `batch_rows` rows computed from constants as `one_row`: a
// constant, or the column itself when the batch has one row and the value is large.
ColumnarValue constant_result(arrow::ArrayPtr one_row, int64_t batch_rows);

}  // namespace engine
