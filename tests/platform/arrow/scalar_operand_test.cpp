// Element-wise kernels with a one-row operand standing for a scalar, inputs with
// nulls and inputs that are slices (bit offsets not on a byte boundary).

#include <gtest/gtest.h>

#include <limits>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/kernels.h"
#include "platform/arrow/error.h"
#include "test_util.h"

namespace arrow::compute {
namespace {

using arrow::testing::boolean;
using arrow::testing::f64;
using arrow::testing::i32;
using arrow::testing::i64;
using arrow::testing::str;

const BooleanArray& B(const ArrayPtr& a) { return a->as<BooleanArray>(); }

// 11 values with nulls; a slice from row 3 starts mid-byte in both bitmaps.
ArrayPtr sliced_ints() {
  return i64({9, 9, 9, 1, std::nullopt, 3, 4, std::nullopt, 6, 7, 8, 9, 10, 11})->slice(3);
}

TEST(ScalarOperandTest, CompareAndArithmeticEitherSide) {
  struct Case {
    ArrayPtr result;
    std::string expected;
  };
  auto x = sliced_ints();  // [1, null, 3, 4, null, 6, 7, 8, 9, 10, 11]
  Case cases[] = {
      {compare(*x, *i64({4}), CompareOp::Lt), "[true, null, true, false, null, false, false, false, false, false, false]"},
      {compare(*i64({4}), *x, CompareOp::Lt), "[false, null, false, false, null, true, true, true, true, true, true]"},
      {compare(*x, *i64({std::nullopt}), CompareOp::Eq),
       "[null, null, null, null, null, null, null, null, null, null, null]"},
      {compare(*str({"b", std::nullopt, "a"})->slice(1), *str({"a"}), CompareOp::Eq), "[null, true]"},
      {arithmetic(*x, *i64({10}), ArithmeticOp::Subtract, true), "[-9, null, -7, -6, null, -4, -3, -2, -1, 0, 1]"},
      {arithmetic(*i64({100}), *x, ArithmeticOp::Divide, true), "[100, null, 33, 25, null, 16, 14, 12, 11, 10, 9]"},
      {arithmetic(*x, *i64({3}), ArithmeticOp::Modulo), "[1, null, 0, 1, null, 0, 1, 2, 0, 1, 2]"},
      {arithmetic(*f64({1.5, std::nullopt}), *f64({2.0}), ArithmeticOp::Multiply), "[3.0, null]"},
      {arithmetic(*i32({6, -8}), *i32({1}), ArithmeticOp::ShiftRight), "[3, -4]"},
      {arithmetic(*i32({1}), *i32({33, 2}), ArithmeticOp::ShiftLeft), "[2, 4]"},
      {arithmetic(*i32({12, 10}), *i32({6}), ArithmeticOp::BitXor), "[10, 12]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result->to_string(), c.expected);
}

// Text equal (and not equal) to one value on either side: values of the same
// length, the same first byte, empty ones and nulls, in a slice.
TEST(ScalarOperandTest, TextEqualityWithOneValue) {
  auto x = str({"zz", "MAIL", "RAIL", "MAIN", std::nullopt, "", "MAILS", "MAI", "MAIL"})->slice(1);
  EXPECT_EQ(compare(*x, *str({"MAIL"}), CompareOp::Eq)->to_string(),
            "[true, false, false, null, false, false, false, true]");
  EXPECT_EQ(compare(*str({"MAIL"}), *x, CompareOp::NotEq)->to_string(),
            "[false, true, true, null, true, true, true, false]");
  EXPECT_EQ(compare(*x, *str({""}), CompareOp::Eq)->to_string(),
            "[false, false, false, null, true, false, false, false]");
}

TEST(ScalarOperandTest, DecimalsOfOneScaleAndOfTwo) {
  Decimal128Builder wide(12, 2);
  for (int64_t v : {999, 150, 0, -200}) v == 0 ? wide.append_null() : wide.append(Int128(v));
  auto x = wide.finish()->slice(1);  // [1.50, null, -2.00]
  Decimal128Builder one(3, 2);
  one.append(Int128(150));
  EXPECT_EQ(compare(*x, *one.finish(), CompareOp::Eq)->to_string(), "[true, null, false]");
  Decimal128Builder other_scale(4, 3);
  other_scale.append(Int128(-1999));  // -1.999
  EXPECT_EQ(compare(*other_scale.finish(), *x, CompareOp::Lt)->to_string(), "[true, null, false]");
  Decimal64Builder narrow(10, 1), bound(10, 1);
  for (int64_t v : {5, -5, 7}) narrow.append(v);
  bound.append(5);
  EXPECT_EQ(compare(*narrow.finish(), *bound.finish(), CompareOp::GtEq)->to_string(), "[true, false, true]");
}

TEST(ScalarOperandTest, ArithmeticErrorsOnlyOnRowsThatAreNotNull) {
  int64_t max = std::numeric_limits<int64_t>::max();
  // The overflowing and dividing-by-zero rows are null: no error.
  Int64Builder b;
  b.append_null();
  b.append(1);
  auto with_null = b.finish();
  EXPECT_EQ(arithmetic(*with_null, *i64({max, 2}), ArithmeticOp::Add, true)->to_string(), "[null, 3]");
  EXPECT_EQ(arithmetic(*i64({1, 1}), *i64({std::nullopt, 1}), ArithmeticOp::Divide, true)->to_string(), "[null, 1]");
  EXPECT_THROW(arithmetic(*i64({1, max}), *i64({1}), ArithmeticOp::Add, true), base::Error);
  EXPECT_THROW(arithmetic(*i64({std::numeric_limits<int64_t>::min()}), *i64({-1}), ArithmeticOp::Divide, true),
               base::Error);
  EXPECT_THROW(arithmetic(*i64({1, 2}), *i64({0}), ArithmeticOp::Modulo), base::Error);
  // Unchecked arithmetic wraps.
  EXPECT_EQ(arithmetic(*i64({max}), *i64({1}), ArithmeticOp::Add)->to_string(),
            "[" + std::to_string(std::numeric_limits<int64_t>::min()) + "]");
}

TEST(ScalarOperandTest, KleeneLogicAndNullTests) {
  auto l = boolean({false, true, true, false, true, false, true, false, true, std::nullopt, std::nullopt, std::nullopt})
               ->slice(3);  // [false, true, false, true, false, true, null, null, null]
  auto r = boolean({true, true, false, std::nullopt, true, false, std::nullopt, false, true});
  EXPECT_EQ(and_kleene(B(l), B(r))->to_string(), "[false, true, false, null, false, false, null, false, null]");
  EXPECT_EQ(or_kleene(B(l), B(r))->to_string(), "[true, true, false, true, true, true, null, null, true]");
  EXPECT_EQ(and_kleene(B(l), B(boolean({std::nullopt})))->to_string(),
            "[false, null, false, null, false, null, null, null, null]");
  EXPECT_EQ(or_kleene(B(boolean({true})), B(l))->to_string(),
            "[true, true, true, true, true, true, true, true, true]");
  EXPECT_EQ(and_kleene(B(boolean({true, false})), B(boolean({true})))->null_count(), 0);
  EXPECT_EQ(is_null(*sliced_ints())->to_string(),
            "[false, true, false, false, true, false, false, false, false, false, false]");
  EXPECT_EQ(is_not_null(*make_null_array(int32(), 2))->to_string(), "[false, false]");
  EXPECT_EQ(is_null(*i32({1, 2}))->to_string(), "[false, false]");
}

}  // namespace
}  // namespace arrow::compute
