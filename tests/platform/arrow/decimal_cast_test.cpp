// Casts out of and into decimals: to integers rounding half away from zero with
// overflow errors naming the rounded value, to floats correctly rounded, and text
// with more than 38 significant digits rounded or refused.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/error.h"
#include "test_util.h"

namespace arrow::compute {
namespace {

using arrow::testing::str;

// Builds a Decimal128 column from unscaled integers: with s = 1, the value 25 means 2.5. An empty
// optional becomes a null row.
ArrayPtr dec(int p, int s, const std::vector<std::optional<Int128>>& v) {
  Decimal128Builder b(p, s);
  for (auto& x : v) b.append_option(x);
  return b.finish();
}

// Returns 1 for k = 0. The largest usable k is 38, because 10^39 no longer fits in a signed
// 128-bit integer.
Int128 pow10(int k) {
  Int128 v = 1;
  for (int i = 0; i < k; ++i) v *= 10;
  return v;
}

// Int128 from decimal digits.
Int128 big(std::string_view digits) {
  // C++ has no 128-bit integer literals, so long constants are written as text. Only an optional
  // leading minus and digits are expected; nothing else is checked.
  bool neg = !digits.empty() && digits[0] == '-';
  Int128 v = 0;
  // Digits accumulate as a positive number and the sign is applied last, so the magnitude must not
  // exceed 2^127 - 1, the largest constant used below.
  for (char c : digits.substr(neg ? 1 : 0)) v = v * 10 + (c - '0');
  return neg ? -v : v;
}

// One row of a cast table. The input is cast twice, once in each mode, and the name labels any
// failure.
struct Case {
  std::string name;
  ArrayPtr input;
  DataTypePtr to;
  std::string safe;    // result text in safe mode
  std::string strict;  // "" when strict mode gives the same; else the error text
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default options are the safe mode: a value that cannot be represented becomes null, and
    // the rest of the column is still converted.
    auto out = cast(*c.input, c.to);
    EXPECT_TRUE(out->type()->equals(*c.to));
    EXPECT_EQ(out->to_string(), c.safe);
    // Without an expected error, strict mode must succeed and print exactly what safe mode
    // printed.
    if (c.strict.empty()) {
      EXPECT_EQ(cast(*c.input, c.to, CastOptions{false})->to_string(), c.safe);
      continue;
    }
    try {
      cast(*c.input, c.to, CastOptions{false});
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << "strict cast did not fail";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.strict);
    }
  }
}

TEST(DecimalCastTest, ToIntegerRoundsHalfAwayFromZero) {
  // In the all-fraction case the scale is 38, so 5 * 10^37 is exactly 0.5 and rounds to 1, while
  // one unit less rounds to 0. Strict errors quote the rounded number: 9999999999999999999.5 is
  // reported as 10000000000000000000.
  run({
      {"halves and near halves", dec(2, 1, {25, -25, 24, -24, 15, -15, 5, -5, 4, -4, 0, std::nullopt}), int32(),
       "[3, -3, 2, -2, 2, -2, 1, -1, 0, 0, 0, null]", ""},
      {"two places", dec(10, 2, {199, -199, 150, -149, 50}), int64(), "[2, -2, 2, -1, 1]", ""},
      {"scale 0 unchanged", dec(5, 0, {12345, -12345}), int16(), "[12345, -12345]", ""},
      {"all digits fraction", dec(38, 38, {pow10(37) * 5, -pow10(37) * 5, pow10(37) * 5 - 1}), int8(), "[1, -1, 0]",
       ""},
      // The bounds of the type after rounding, and the error shows the rounded value.
      {"Int8 high", dec(4, 1, {1274, 1275}), int8(), "[127, null]", "Cast error: Can't cast value 128 to type Int8"},
      {"Int8 low", dec(4, 1, {-1284, -1285}), int8(), "[-128, null]", "Cast error: Can't cast value -129 to type Int8"},
      {"UInt8 below zero", dec(3, 1, {-4, -5}), uint8(), "[0, null]", "Cast error: Can't cast value -1 to type UInt8"},
      {"Int64 past range", dec(22, 1, {big("99999999999999999995"), big("92233720368547758074")}), int64(),
       "[null, 9223372036854775807]", "Cast error: Can't cast value 10000000000000000000 to type Int64"},
      {"Int64 rounds into overflow", dec(22, 1, {big("92233720368547758075")}), int64(), "[null]",
       "Cast error: Can't cast value 9223372036854775808 to type Int64"},
      {"UInt64 top", dec(22, 1, {big("184467440737095516154"), big("184467440737095516155")}), uint64(),
       "[18446744073709551615, null]", "Cast error: Can't cast value 18446744073709551616 to type UInt64"},
  });
}

TEST(DecimalCastTest, ToFloatIsCorrectlyRounded) {
  // Values where dividing in long double and rounding again to double was one ulp off.
  const struct {
    // The number tested is unscaled / 10^scale, and text spells the same number for the C library
    // to parse.
    Int128 unscaled;
    int scale;
    const char* text;
  } cases[] = {
      {big("13595695719830700"), 12, "13595.6957198307"},
      {big("2698182712585785687"), 10, "269818271.2585785687"},
      {big("5511224362497828602996"), 13, "551122436.2497828602996"},
      {big("-208709229445092982778641"), 3, "-208709229445092982778.641"},
      {big("128841084559832189946"), 8, "1288410845598.32189946"},
      {big("170141183460469231731687303715884105727"), 0, "170141183460469231731687303715884105727"},
      {big("1"), 38, "1e-38"},
      {big("12345"), 2, "123.45"},
      {big("-1"), 1, "-0.1"},
      {big("0"), 5, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto in = dec(38, c.scale, {c.unscaled});
    auto d = cast(*in, float64());
    // Compared for exact equality, since a tolerance would hide an error of one unit in the last
    // place.
    EXPECT_EQ(d->as<Float64Array>().value(0), std::strtod(c.text, nullptr));
    auto f = cast(*in, float32());
    // The float expectation is parsed from the text, not narrowed from the double, because
    // rounding twice can land on a neighbouring float. The 1e-38 case is also below the smallest
    // normal float, so it covers subnormal results.
    EXPECT_EQ(f->as<Float32Array>().value(0), std::strtof(c.text, nullptr));
  }
  // A null row stays null and does not disturb the next one, where 1 at scale 2 is 0.01.
  auto nulls = cast(*dec(5, 2, {std::nullopt, 1}), float64());
  EXPECT_EQ(nulls->to_string(), "[null, 0.01]");
}

// Text may hold more digits than the 128-bit value can keep, so rounding has to take the dropped
// digits into account. Rounding in two steps would be wrong: 0.12344999... would first become
// 0.12345 and then 0.1235, while the expected result is 0.1234.
TEST(DecimalCastTest, TextPastThirtyEightDigits) {
  // What counts is the digits needed after applying exponent and scale. The 43-digit number with
  // e-10 has 33 integer digits, and 5 decimals bring it to exactly 38. A row of 38 nines followed
  // by .5 carries to 10^38, which needs 39 digits and is refused. For Decimal256 the 40-digit
  // number with e-2 fits at scale 0 with 38 digits, but scale 1 would need 39, so it becomes null
  // despite a precision of 50.
  run({
      {"rounds at the 38th digit",
       str({"1.2345678901234567890123456789012345678901", "-1.23456789012345678901234567890123456784999",
            "1.23456789012345678901234567890123456785"}),
       decimal128(38, 37),
       "[1.2345678901234567890123456789012345679, -1.2345678901234567890123456789012345678, "
       "1.2345678901234567890123456789012345679]",
       ""},
      {"rounds to a small scale",
       str({"0.12345678901234567890123456789012345678901234567890",
            "-0.00004999999999999999999999999999999999999999999"}),
       decimal128(10, 5), "[0.12346, -0.00005]", ""},
      {"half with digits past 38",
       str({"0.123450000000000000000000000000000000000001", "0.12344999999999999999999999999999999999999"}),
       decimal128(10, 4), "[0.1235, 0.1234]", ""},
      {"integer digits past 38 in an exponent form", str({"1234567890123456789012345678901234567890123e-10"}),
       decimal128(38, 5), "[123456789012345678901234567890123.45679]", ""},
      {"too small for the scale", str({"0.000000000000000000000000000000000000000001234"}), decimal128(38, 38),
       "[0.00000000000000000000000000000000000000]", ""},
      {"39 integer digits", str({"123456789012345678901234567890123456789"}), decimal128(38, 0), "[null]",
       "Cast error: Cannot cast string '123456789012345678901234567890123456789' to value of Decimal128(38, 0) "
       "type"},
      {"rounding carries past 38 digits", str({"99999999999999999999999999999999999999.5"}), decimal128(38, 0),
       "[null]",
       "Cast error: Cannot cast string '99999999999999999999999999999999999999.5' to value of Decimal128(38, 0) "
       "type"},
      // Decimal256 holds 128-bit values: digits it cannot keep are refused, not dropped.
      {"Decimal256 rounds at 38 digits", str({"1234567890123456789012345678901234567891e-2"}), decimal256(50, 0),
       "[12345678901234567890123456789012345679]", ""},
      {"Decimal256 scale past the kept digits", str({"1234567890123456789012345678901234567891e-2"}), decimal256(50, 1),
       "[null]",
       "Cast error: Cannot cast string '1234567890123456789012345678901234567891e-2' to value of Decimal256(50, 1) "
       "type"},
      {"Decimal256 precision", str({"12345678901", "-1234567890"}), decimal256(10, 0), "[null, -1234567890]",
       "Cast error: Cannot cast string '12345678901' to value of Decimal256(10, 0) type"},
  });
}

}  // namespace
}  // namespace arrow::compute
