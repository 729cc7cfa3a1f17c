// Decimal + - * over arrays: the forms without a test per row (taken where the
// operands' digits prove every result fits) must equal the exact row-by-row
// operation, and an overflow must still be reported.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/engine/physical/decimal_arith.h"

namespace engine {
namespace {

using arrow::Int128;

Int128 pow10(int k) {
  Int128 v = 1;
  for (int i = 0; i < k; ++i) v *= 10;
  return v;
}

// n values of decimal(p, s): extremes (±(10^p - 1)), zero, and values of every
// size; every seventh row null with a large value under it.
arrow::ArrayPtr decimals(int p, int s, int64_t n, std::mt19937_64& rng, Int128 magnitude_cap = 0) {
  Int128 top = pow10(p) - 1;
  if (magnitude_cap > 0) top = std::min(top, magnitude_cap);
  auto values = arrow::Buffer::allocate(16 * n);
  auto validity = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    Int128 v;
    switch (rng() % 5) {
      case 0:
        v = top;
        break;
      case 1:
        v = -top;
        break;
      case 2:
        v = 0;
        break;
      default: {
        int digits = static_cast<int>(rng() % static_cast<uint64_t>(p + 1));
        v = static_cast<Int128>(rng()) % pow10(std::min(digits, 18));
        if (digits > 18) v = v * pow10(digits - 18) + static_cast<Int128>(rng() % 1000);
        if (v > top) v = top;
        if (rng() % 2) v = -v;
      }
    }
    if (i % 7 == 3) {
      v = (Int128(1) << 120) + 12345;  // under a null: never read as a value
      ++nulls;
    } else {
      arrow::bit_util::set_bit(validity->mutable_data(), i);
    }
    std::memcpy(values->mutable_data() + 16 * i, &v, 16);
  }
  return arrow::make_array(arrow::ArrayData::make(arrow::decimal128(p, s), n, {validity, values}, nulls));
}

struct Shape {
  int p1, s1, p2, s2;
};

// Every valid row against decimal_binary; an overflow anywhere must throw.
void check(Operator op, const arrow::Array& a, const arrow::Array& b, const arrow::DataTypePtr& type,
           const std::string& what) {
  int64_t n = std::max(a.length(), b.length());
  const auto& x = a.as<arrow::Decimal128Array>();
  const auto& y = b.as<arrow::Decimal128Array>();
  bool overflow = false;
  std::vector<std::optional<Int128>> want(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t ix = a.length() == n ? i : 0, iy = b.length() == n ? i : 0;
    if (a.is_null(ix) || b.is_null(iy)) continue;
    Int128 r;
    auto st = decimal_binary(op, x.value(ix), a.type()->scale(), y.value(iy), b.type()->scale(), type->precision(),
                             type->scale(), &r);
    if (st != DecimalStatus::Ok) overflow = true;
    want[static_cast<size_t>(i)] = r;
  }
  if (overflow) {
    EXPECT_THROW(decimal_arithmetic(op, a, b, type), std::exception) << what;
    return;
  }
  auto got = decimal_arithmetic(op, a, b, type);
  ASSERT_EQ(got->length(), n) << what;
  const auto& g = got->as<arrow::Decimal128Array>();
  for (int64_t i = 0; i < n; ++i) {
    const auto& w = want[static_cast<size_t>(i)];
    ASSERT_EQ(got->is_null(i), !w.has_value()) << what << " row " << i;
    if (w) {
      ASSERT_TRUE(g.value(i) == *w) << what << " row " << i;
    }
  }
}

TEST(DecimalKernels, ProvenFormsEqualTheExactOperation) {
  std::mt19937_64 rng(11);
  const int64_t n = 500;
  Shape shapes[] = {{15, 2, 15, 2}, {15, 2, 22, 2}, {18, 4, 18, 0}, {9, 9, 9, 0}, {38, 10, 2, 1},
                    {20, 2, 18, 2}, {1, 0, 15, 2},  {38, 0, 38, 0}, {19, 3, 5, 5}};
  for (const auto& sh : shapes) {
    auto a = decimals(sh.p1, sh.s1, n, rng), b = decimals(sh.p2, sh.s2, n, rng);
    int mul_p = std::min(sh.p1 + sh.p2 + 1, 38);
    int add_s = std::max(sh.s1, sh.s2);
    int add_p = std::min(std::max(sh.p1 - sh.s1, sh.p2 - sh.s2) + add_s + 1, 38);
    struct Case {
      Operator op;
      arrow::DataTypePtr type;
    };
    std::vector<Case> cases = {{Operator::Multiply, arrow::decimal128(mul_p, sh.s1 + sh.s2)},
                               {Operator::Plus, arrow::decimal128(add_p, add_s)},
                               {Operator::Minus, arrow::decimal128(add_p, add_s)},
                               // A narrower result than the operands need: tests stay.
                               {Operator::Multiply, arrow::decimal128(std::min(mul_p, 18), sh.s1 + sh.s2)},
                               {Operator::Plus, arrow::decimal128(std::max(add_s, std::min(add_p, 16)), add_s)}};
    for (const auto& c : cases) {
      if (c.type->scale() > 38) continue;
      std::string what = "(" + std::to_string(sh.p1) + "," + std::to_string(sh.s1) + ") " + std::string(operator_text(c.op)) +
                         " (" + std::to_string(sh.p2) + "," + std::to_string(sh.s2) + ") as " + c.type->to_string();
      check(c.op, *a, *b, c.type, what);
      // Slices start at an offset; one-row operands stand for scalars on either side.
      check(c.op, *a->slice(5, n - 9), *b->slice(2, n - 9), c.type, what + " sliced");
      check(c.op, *a->slice(1, 1), *b, c.type, what + " scalar left");
      check(c.op, *a, *b->slice(4, 1), c.type, what + " scalar right");
    }
  }
}

// Operands whose types allow large values but whose values are small are measured
// and computed without tests; values that do overflow the result still throw.
TEST(DecimalKernels, MeasuredOperandsAndOverflow) {
  std::mt19937_64 rng(5);
  const int64_t n = 300;
  auto small38 = decimals(38, 4, n, rng, pow10(12));
  auto small22 = decimals(22, 2, n, rng, pow10(5));
  auto type = arrow::decimal128(38, 6);
  check(Operator::Multiply, *small38, *small22, type, "measured product");
  auto big = decimals(38, 4, n, rng);
  check(Operator::Multiply, *big, *small22, type, "overflowing product");
  // One value at the top of the result's range, then one past it.
  arrow::Decimal128Builder x(38, 0), y(38, 0);
  x.append(pow10(37) * 5);
  y.append(pow10(37) * 4);
  auto xa = x.finish(), ya = y.finish();
  check(Operator::Plus, *xa, *ya, arrow::decimal128(38, 0), "sum below 10^38");
  arrow::Decimal128Builder z(38, 0);
  z.append(pow10(37) * 6);
  auto za = z.finish();
  EXPECT_THROW(decimal_arithmetic(Operator::Plus, *xa, *za, arrow::decimal128(38, 0)), std::exception);
  EXPECT_THROW(decimal_arithmetic(Operator::Multiply, *xa, *za, arrow::decimal128(38, 0)), std::exception);
  // Integers as operands (scale 0, the digits of their type).
  arrow::Int64Builder i;
  for (int64_t v : {int64_t{1}, int64_t{-1}, int64_t{0}, INT64_MAX}) i.append(v);
  auto ia = i.finish();
  auto d = decimals(15, 2, 4, rng);
  auto got = decimal_arithmetic(Operator::Multiply, *ia, *d, arrow::decimal128(35, 2));
  for (int64_t r = 0; r < 4; ++r) {
    if (d->is_null(r)) continue;
    Int128 want = Int128(ia->as<arrow::Int64Array>().value(r)) * d->as<arrow::Decimal128Array>().value(r);
    EXPECT_TRUE(got->as<arrow::Decimal128Array>().value(r) == want) << r;
  }
}

}  // namespace
}  // namespace engine
