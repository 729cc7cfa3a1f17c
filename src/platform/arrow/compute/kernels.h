#pragma once

// Element-wise kernels: comparisons, arithmetic and Boolean logic, with null
// propagation. Binary kernels take two arrays of equal length, or one array and
// a one-row array standing for a scalar (broadcast to the other's length).

#include "platform/arrow/array.h"

namespace arrow::compute {

enum class CompareOp { Eq, NotEq, Lt, LtEq, Gt, GtEq };

// Comparisons between arrays of one type (numbers of different types are compared
// as numbers, decimals of different scales by value; strings, binaries, Booleans,
// temporal values, dictionaries by their values). Null where either side is null.
// Floats compare as IEEE values (NaN is unequal to everything, itself included).
ArrayPtr compare(const Array& left, const Array& right, CompareOp op);

enum class ArithmeticOp {
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
  // Integers only; shifts take the count modulo the bit width.
  BitAnd,
  BitOr,
  BitXor,
  ShiftLeft,
  ShiftRight
};

// Numeric arithmetic over integers and floats of one type (the result has that
// type); decimals of any scales (Add/Subtract/Multiply give the usual result
// precision and scale). Integer overflow wraps unless `checked`, which makes it
// an error; integer division or modulo by zero is an error (rows that are null
// never fail).
ArrayPtr arithmetic(const Array& left, const Array& right, ArithmeticOp op, bool checked = false);
ArrayPtr negate(const Array& values);

// Kleene logic: false AND null = false, true OR null = true.
ArrayPtr and_kleene(const BooleanArray& left, const BooleanArray& right);
ArrayPtr or_kleene(const BooleanArray& left, const BooleanArray& right);
// Null wherever either side is null.
ArrayPtr and_(const BooleanArray& left, const BooleanArray& right);
ArrayPtr or_(const BooleanArray& left, const BooleanArray& right);
ArrayPtr not_(const BooleanArray& values);

ArrayPtr is_null(const Array& values);
ArrayPtr is_not_null(const Array& values);

}  // namespace arrow::compute
