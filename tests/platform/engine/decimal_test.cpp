// Exact decimal arithmetic and aggregates: result types, rounding half away from
// zero, overflow and division-by-zero errors, the 256-bit intermediate path, sums
// and averages over many rows and partitions, and agreement with DuckDB on values.

#include <gtest/gtest.h>

#include "duckdb_oracle.h"
#include "oracle_queries.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/physical/decimal_arith.h"
#include "platform/engine/session/session.h"

namespace engine {
namespace {

using arrow::Int128;

// One value of a one-row result: its type and its display text ("NULL" for null).
struct Value {
  arrow::DataTypePtr type;
  std::string text;
};

// Row r of a column as text: decimals exactly ("-1.50"), nulls as NULL.
std::string cell(const arrow::Array& col, int64_t r) {
  if (col.is_null(r)) return "NULL";
  if (col.type_id() == arrow::Type::Decimal128) return col.as<arrow::Decimal128Array>().format_value(r);
  return ScalarValue::from_array(col, r).to_string();
}

Value eval(const SessionContext& ctx, const std::string& expr) {
  auto batches = ctx.sql("SELECT " + expr).collect();
  for (const auto& b : batches) {
    if (b->num_rows() == 0) continue;
    return {b->column(0)->type(), cell(*b->column(0), 0)};
  }
  return {nullptr, "<no rows>"};
}

// The first row of a query's result.
std::vector<std::string> first_row(const SessionContext& ctx, const std::string& sql,
                                   arrow::SchemaPtr* schema = nullptr) {
  for (const auto& b : ctx.sql(sql).collect()) {
    if (b->num_rows() == 0) continue;
    if (schema) *schema = b->schema();
    std::vector<std::string> row;
    for (int c = 0; c < b->num_columns(); ++c) row.push_back(cell(*b->column(c), 0));
    return row;
  }
  return {};
}

std::string dec(const char* text, int p, int s) { return fmt::format("CAST('{}' AS DECIMAL({}, {}))", text, p, s); }

struct ArithCase {
  std::string expr;
  arrow::DataTypePtr type;
  std::string value;
};

TEST(DecimalArithmetic, ResultTypesAndExactValues) {
  SessionContext ctx;
  const ArithCase cases[] = {
      // + and -: scale max(s1, s2), precision max(p1 - s1, p2 - s2) + scale + 1.
      {dec("1.25", 5, 2) + " + " + dec("2.125", 6, 3), arrow::decimal128(7, 3), "3.375"},
      {dec("1.25", 5, 2) + " - " + dec("2.125", 6, 3), arrow::decimal128(7, 3), "-0.875"},
      {dec("-0.01", 3, 2) + " + " + dec("0.01", 3, 2), arrow::decimal128(4, 2), "0.00"},
      // *: precision p1 + p2 + 1, scale s1 + s2.
      {dec("-1.5", 3, 1) + " * " + dec("2.25", 4, 2), arrow::decimal128(8, 3), "-3.375"},
      // /: scale max(6, s1 + p2 + 1), precision p1 - s1 + s2 + scale; halves away from zero.
      {dec("1", 5, 2) + " / " + dec("3", 5, 2), arrow::decimal128(13, 8), "0.33333333"},
      {dec("2", 3, 0) + " / " + dec("3", 1, 0), arrow::decimal128(9, 6), "0.666667"},
      {dec("-2", 3, 0) + " / " + dec("3", 1, 0), arrow::decimal128(9, 6), "-0.666667"},
      {dec("1", 1, 0) + " / " + dec("128", 3, 0), arrow::decimal128(7, 6), "0.007813"},
      {dec("-1", 1, 0) + " / " + dec("128", 3, 0), arrow::decimal128(7, 6), "-0.007813"},
      {dec("1", 1, 0) + " / " + dec("-128", 3, 0), arrow::decimal128(7, 6), "-0.007813"},
      {dec("7.50", 3, 2) + " / " + dec("2.5", 2, 1), arrow::decimal128(8, 6), "3.000000"},
      // %: the sign of the dividend.
      {dec("-7.5", 2, 1) + " % " + dec("2", 1, 0), arrow::decimal128(2, 1), "-1.5"},
      {dec("7.25", 3, 2) + " % " + dec("-2.5", 2, 1), arrow::decimal128(3, 2), "2.25"},
      // Past 38 digits the scale gives way to the integer digits, not below 6.
      // A capped quotient keeps 16 fractional digits when its ideal scale has more.
      {dec("1", 38, 10) + " / " + dec("3", 38, 10), arrow::decimal128(38, 16), "0.3333333333333333"},
      // The type of sum(bigint) * 1.0 / count(*): a ratio keeps its digits.
      {dec("1", 38, 0) + " * 1.0 / 3", arrow::decimal128(38, 16), "0.3333333333333333"},
      {dec("1.0000005", 38, 10) + " * " + dec("1", 38, 10), arrow::decimal128(38, 6), "1.000001"},
      {dec("-1.0000005", 38, 10) + " * " + dec("1", 38, 10), arrow::decimal128(38, 6), "-1.000001"},
      {dec("0.5", 38, 2) + " + " + dec("0.25", 38, 20), arrow::decimal128(38, 6), "0.750000"},
      // Products and quotients beyond 128 bits (the 256-bit path), rounded.
      {dec("1234567890123456789012.0000005", 38, 10) + " * " + dec("3.0000001", 38, 10), arrow::decimal128(38, 6),
       "3703703793827159379381.678903"},
      {dec("99999999999999999999999999.9999999999", 36, 10) + " * " + dec("0.5", 38, 10),
       arrow::decimal128(38, 6), "50000000000000000000000000.000000"},
      {dec("123456789012345678901234567890123.5", 34, 1) + " / " + dec("7.0", 2, 1), arrow::decimal128(38, 6),
       "17636684144620811271604938270017.642857"},
      {dec("-123456789012345678901234567890123.5", 34, 1) + " / " + dec("7.0", 2, 1), arrow::decimal128(38, 6),
       "-17636684144620811271604938270017.642857"},
      {dec("12345678901234567890123456789012345678", 38, 0) + " % " + dec("1.23456789012345678901", 21, 20),
       arrow::decimal128(21, 20), "0.78535312017594431208"},
      // Integers count as decimals of their natural precision (Int64: 19 digits).
      {dec("1.5", 3, 1) + " * 2", arrow::decimal128(23, 1), "3.0"},
      {dec("1.5", 3, 1) + " + 1", arrow::decimal128(21, 1), "2.5"},
      {"7 / " + dec("2", 2, 0), arrow::decimal128(25, 6), "3.500000"},
      {"CAST(7 AS INT) % " + dec("2.5", 2, 1), arrow::decimal128(2, 1), "2.0"},
      {"CAST(-3 AS SMALLINT) - " + dec("0.5", 2, 1), arrow::decimal128(7, 1), "-3.5"},
      // A float operand makes the operation Float64.
      {dec("1.5", 3, 1) + " * CAST(2 AS DOUBLE)", arrow::float64(), "3.0"},
      // A number written with a fraction is a decimal of its digits.
      {dec("1.5", 3, 1) + " * 2.0", arrow::decimal128(6, 2), "3.00"},
      {"0.1 + 0.2", arrow::decimal128(3, 1), "0.3"},
      {"12.30 - 1", arrow::decimal128(22, 2), "11.30"},
      {"-0.25 * 4", arrow::decimal128(23, 2), "-1.00"},
      {"1.0 / 3", arrow::decimal128(22, 21), "0.333333333333333333333"},
      {dec("1.5", 3, 1) + " + CAST(0.25 AS REAL)", arrow::float64(), "1.75"},
      {dec("1", 3, 1) + " / CAST(4 AS DOUBLE)", arrow::float64(), "0.25"},
      // Nulls propagate with the operation's type.
      {"CAST(NULL AS DECIMAL(5, 2)) + " + dec("1", 5, 2), arrow::decimal128(6, 2), "NULL"},
      {"CAST(NULL AS DECIMAL(5, 2)) / " + dec("0", 5, 2), arrow::decimal128(13, 8), "NULL"},
      {dec("1", 5, 2) + " * NULL", arrow::decimal128(11, 4), "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto v = eval(ctx, c.expr);
    ASSERT_TRUE(v.type) << v.text;
    EXPECT_TRUE(v.type->equals(*c.type)) << v.type->to_string() << " vs " << c.type->to_string();
    EXPECT_EQ(v.text, c.value);
  }
}

TEST(DecimalArithmetic, ComparisonsAcrossScalesAreExact) {
  SessionContext ctx;
  const std::pair<std::string, std::string> cases[] = {
      {dec("1.50", 5, 2) + " = " + dec("1.5", 3, 1), "true"},
      {dec("1.05", 5, 2) + " > " + dec("1.1", 3, 1), "false"},
      {dec("1.15", 5, 2) + " > " + dec("1.1", 3, 1), "true"},
      {dec("-0.001", 4, 3) + " < " + dec("0", 1, 0), "true"},
      {dec("2.00", 5, 2) + " = 2", "true"},
      {dec("2.01", 5, 2) + " = 2", "false"},
      {dec("123456789012345678.5", 20, 1) + " > 123456789012345678", "true"},
  };
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    EXPECT_EQ(eval(ctx, expr).text, want);
  }
  // The exact comparison helper, including scales far apart.
  EXPECT_EQ(decimal_compare(150, 2, 15, 1), 0);
  EXPECT_LT(decimal_compare(-151, 2, -15, 1), 0);
  EXPECT_GT(decimal_compare(1, 0, 99999999, 8), 0);
  EXPECT_LT(decimal_compare(1, 60, 1, 0), 0);
  EXPECT_GT(decimal_compare(-1, 60, -1, 0), 0);
  EXPECT_GT(decimal_compare(1, 0, 0, 5), 0);
  EXPECT_EQ(decimal_compare(0, 0, 0, 38), 0);
}

TEST(DecimalArithmetic, OverflowAndDivisionByZeroAreErrors) {
  SessionContext ctx;
  const std::string max38 = dec("99999999999999999999999999999999999999", 38, 0);
  struct E {
    std::string expr;
    EngineError::Kind kind;
    const char* text;
  };
  const E cases[] = {
      {max38 + " + " + dec("1", 1, 0), EngineError::Kind::Execution, "Arithmetic overflow"},
      {"-" + max38 + " - " + dec("1", 1, 0), EngineError::Kind::Execution, "Arithmetic overflow"},
      {max38 + " * " + dec("10", 2, 0), EngineError::Kind::Execution, "Arithmetic overflow"},
      {max38 + " * " + max38, EngineError::Kind::Execution, "Arithmetic overflow"},
      // decimal(32,0) / decimal(7,6) is decimal(38,6): 32 integer digits, so a
      // 38-digit quotient does not fit.
      {dec("12345678901234567890123456789012", 32, 0) + " / " + dec("0.000001", 7, 6), EngineError::Kind::Execution,
       "Arithmetic overflow"},
      {dec("1", 5, 2) + " / " + dec("0", 5, 2), EngineError::Kind::Arrow, "Divide by zero error"},
      {dec("1", 5, 2) + " % " + dec("0", 5, 2), EngineError::Kind::Arrow, "Divide by zero error"},
      {dec("1", 5, 2) + " / 0", EngineError::Kind::Arrow, "Divide by zero error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    try {
      auto v = eval(ctx, c.expr);
      ADD_FAILURE() << "no error, got " << v.text;
    } catch (const base::Error& e) {
      const auto* ee = find_engine_error(e);
      ASSERT_NE(ee, nullptr) << e.what();
      EXPECT_EQ(ee->kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(DecimalArithmetic, ScalarHelpersRoundAndCheck) {
  Int128 out = 0;
  // round(value * 10^e / d): halves away from zero.
  EXPECT_EQ(decimal_scale_div(5, 0, 2, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(decimal_scale_div(-5, 0, 2, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, -3);
  EXPECT_EQ(decimal_scale_div(7, 0, -2, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, -4);
  EXPECT_EQ(decimal_scale_div(1249, -2, 1, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 12);
  EXPECT_EQ(decimal_scale_div(-1250, -2, 1, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, -13);
  EXPECT_EQ(decimal_scale_div(1, 0, 0, 38, &out), DecimalStatus::DivideByZero);
  EXPECT_EQ(decimal_scale_div(1000, 0, 1, 3, &out), DecimalStatus::Overflow);
  // Numerators past 128 bits stay exact.
  Int128 e37 = 1;
  for (int i = 0; i < 37; ++i) e37 *= 10;
  EXPECT_EQ(decimal_scale_div(e37, 1, e37 * 3, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 3);  // 10/3 = 3.33 -> 3
  EXPECT_EQ(decimal_scale_div(e37 * 5, 2, e37 * 3, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 167);  // 500/3 = 166.67 -> 167
  EXPECT_EQ(decimal_scale_div(e37, 2, 1, 38, &out), DecimalStatus::Overflow);
  // A divisor scaled past 256 bits rounds to zero.
  EXPECT_EQ(decimal_scale_div(e37, -60, e37, 38, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 0);
  // The result precision bounds the magnitude.
  EXPECT_EQ(decimal_binary(Operator::Plus, 99, 0, 1, 0, 2, 0, &out), DecimalStatus::Overflow);
  EXPECT_EQ(decimal_binary(Operator::Plus, 99, 0, 1, 0, 3, 0, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 100);
  // Rounding up to the next power of ten overflows too: 9.9995 at decimal(4, 3).
  EXPECT_EQ(decimal_binary(Operator::Multiply, 99995, 4, 1, 0, 4, 3, &out), DecimalStatus::Overflow);
  EXPECT_EQ(decimal_binary(Operator::Multiply, 99995, 4, 1, 0, 5, 3, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 10000);
  // Subtraction of values that only differ past 128 bits of scaled magnitude.
  EXPECT_EQ(decimal_binary(Operator::Minus, e37, 0, e37 * 10 - 1, 1, 38, 1, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(decimal_binary(Operator::Minus, e37, 0, e37 * 10 - 1, 1, 38, 0, &out), DecimalStatus::Ok);
  EXPECT_EQ(out, 0);  // 0.1 rounds to 0
}

// Operands whose exact intermediate passes 128 bits, against values computed with
// arbitrary-precision decimals (rounded half up in magnitude).
TEST(DecimalArithmetic, WideIntermediatesMatchExactValues) {
  auto parse = [](std::string_view t) {
    Int128 v = 0;
    for (char c : t)
      if (c != '-') v = v * 10 + (c - '0');
    return t[0] == '-' ? -v : v;
  };
  struct W {
    Operator op;
    const char* x;
    int32_t sx;
    const char* y;
    int32_t sy;
    int32_t scale;  // of the result, precision 38
    const char* want;
  };
  const W cases[] = {
      {Operator::Modulo, "-578832106390008085215176847347862", 3, "7228420179231712749323818920427590770", 13, 8, "-45801363437704502353489299772839"},
      {Operator::Modulo, "3750368703698063019130672842887990756", 0, "97273821673493666423302792698818043158", 18, 3, "13342254339239918599310"},
      {Operator::Minus, "96785707688039098779", 15, "-76819819898130233167", 7, 1, "76819820865987"},
      {Operator::Divide, "-6952772674635551830215924678747684908", 12, "751544430124447570523532341507679", 13, 3, "-92513129"},
      {Operator::Divide, "6286681433994279950533953529349038371", 5, "-97652201313318415107889778693675794627", 13, 11, "-643782869146326474"},
      {Operator::Divide, "5684201981274349069800163602", 5, "-59456665092453250684175224674304729368", 4, 12, "-10"},
      {Operator::Modulo, "-355337069441291546534694997096860", 11, "-26376479966519119636", 20, 5, "-4510"},
      {Operator::Minus, "-3049886586463179990447746938", 17, "980718740538807102433169763535915", 12, 0, "-980718740569305968298"},
      {Operator::Plus, "938486340331097593721305386744174", 8, "-63526721366561551884138474328884558930", 2, 0, "-635267213656230655438073767351632535"},
      {Operator::Divide, "63775456635637050191334233184963073108", 8, "73657792312365692305226003216494168142", 12, 4, "86583448"},
      {Operator::Plus, "7439399918149047115305729126", 0, "-64019475837764221831034708756864443401", 20, 3, "7439399917508852356928086907690"},
      {Operator::Multiply, "80252931355567354330", 16, "-318529181575847604510832174023391", 17, 5, "-2556290054375154744114742"},
      {Operator::Multiply, "3089394182342796345511143534211599787", 18, "-8795892620100345433700325687", 12, 3, "-27173979489049943284742888497216683509"},
      {Operator::Minus, "-8827668667802182732735039758086384721", 14, "-515402592791002923967049155189620", 8, 2, "506574924123200741234314115"},
      {Operator::Multiply, "2420807150675199453761043531", 12, "-89200531299830186075", 12, 0, "-215937284014655858245031"},
      {Operator::Multiply, "-5595463331748872123992052679", 14, "72968070469324872546", 19, 2, "-40829016269957504"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " " + operator_text(c.op) + " " + c.y);
    Int128 out = 0;
    ASSERT_EQ(decimal_binary(c.op, parse(c.x), c.sx, parse(c.y), c.sy, 38, c.scale, &out), DecimalStatus::Ok);
    EXPECT_EQ(arrow::format_decimal(out, 0), c.want);
  }
}

TEST(DecimalArithmetic, ArraysWithOffsetsAndNulls) {
  arrow::Decimal128Builder xb(arrow::decimal128(5, 2)), yb(arrow::decimal128(3, 1));
  const std::optional<Int128> xs[] = {999, 150, std::nullopt, -250, 1, 7};
  const std::optional<Int128> ys[] = {0, 25, 10, std::nullopt, -5, 0};
  for (auto v : xs) xb.append_option(v);
  for (auto v : ys) yb.append_option(v);
  auto x = xb.finish()->slice(1, 4), y = yb.finish()->slice(1, 4);
  // decimal(5, 2) * decimal(3, 1) is decimal(9, 3); / is decimal(10, 7).
  auto prod = decimal_arithmetic(Operator::Multiply, *x, *y, arrow::decimal128(9, 3));
  ASSERT_EQ(prod->length(), 4);
  EXPECT_EQ(prod->null_count(), 2);
  const auto& p = prod->as<arrow::Decimal128Array>();
  EXPECT_EQ(p.format_value(0), "3.750");
  EXPECT_TRUE(p.is_null(1));
  EXPECT_TRUE(p.is_null(2));
  EXPECT_EQ(p.format_value(3), "-0.005");
  auto quot = decimal_arithmetic(Operator::Divide, *x, *y, arrow::decimal128(10, 7));
  EXPECT_EQ(quot->as<arrow::Decimal128Array>().format_value(0), "0.6000000");
  EXPECT_EQ(quot->as<arrow::Decimal128Array>().format_value(3), "-0.0200000");
  // The zero divisor sits in a row outside the slice, and in one inside it.
  EXPECT_THROW(decimal_arithmetic(Operator::Divide, *xb.finish(), *y, arrow::decimal128(10, 7)), std::exception);
  arrow::Decimal128Builder zb(arrow::decimal128(3, 1));
  for (int i = 0; i < 4; ++i) zb.append(i == 2 ? 0 : 10);
  try {
    decimal_arithmetic(Operator::Modulo, *x, *zb.finish(), arrow::decimal128(5, 2));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Divide by zero error"), std::string::npos) << e.what();
  }
}

// Arrays against one-row arrays (scalars) on either side, values past 64 bits and
// results at the edge of the precision: every row equals the exact scalar operation,
// and a row that overflows fails the whole call.
TEST(DecimalArithmetic, ArrayAndScalarOperandsMatchTheScalarOperation) {
  const Int128 big = static_cast<Int128>(1) << 100;
  struct Case {
    Operator op;
    int px, sx, py, sy, p, s;
  };
  const Case cases[] = {
      {Operator::Multiply, 15, 2, 16, 2, 32, 4}, {Operator::Multiply, 38, 2, 5, 1, 38, 3},
      {Operator::Multiply, 10, 0, 10, 0, 12, 0}, {Operator::Plus, 15, 2, 5, 0, 16, 2},
      {Operator::Minus, 5, 0, 15, 2, 16, 2},     {Operator::Minus, 38, 0, 38, 3, 38, 3},
      {Operator::Plus, 38, 10, 3, 0, 38, 10},    {Operator::Multiply, 15, 2, 3, 1, 20, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ({},{}) ({},{}) -> ({},{})", operator_text(c.op), c.px, c.sx, c.py, c.sy, c.p, c.s));
    auto clip = [](Int128 v, int p) {
      Int128 lim = 1;
      for (int i = 0; i < p; ++i) lim *= 10;
      return v % lim;
    };
    std::vector<Int128> xs = {0, 1, -1, 99, -12345, 4999999, clip(big, c.px), clip(-big / 3, c.px)};
    std::vector<Int128> ys = {7, -3, 100, 0, clip(big / 7, c.py), clip(-123456789, c.py), 1, 2};
    for (auto scalar_side : {0, 1, 2}) {  // none, left, right
      arrow::Decimal128Builder xb(arrow::decimal128(c.px, c.sx)), yb(arrow::decimal128(c.py, c.sy));
      for (size_t i = 0; i < xs.size(); ++i) {
        if (scalar_side != 1 || i == 0) xb.append(xs[scalar_side == 1 ? 3 : i]);
        if (scalar_side != 2 || i == 0) yb.append(ys[scalar_side == 2 ? 2 : i]);
      }
      auto x = xb.finish(), y = yb.finish();
      const auto& xa = x->as<arrow::Decimal128Array>();
      const auto& ya = y->as<arrow::Decimal128Array>();
      std::vector<Int128> want;
      bool overflow = false;
      for (size_t i = 0; i < xs.size(); ++i) {
        Int128 out = 0;
        auto xi = static_cast<int64_t>(x->length() == 1 ? 0 : i), yi = static_cast<int64_t>(y->length() == 1 ? 0 : i);
        auto st = decimal_binary(c.op, xa.value(xi), c.sx, ya.value(yi), c.sy, c.p, c.s, &out);
        overflow = overflow || st != DecimalStatus::Ok;
        want.push_back(out);
      }
      if (overflow) {
        EXPECT_THROW(decimal_arithmetic(c.op, *x, *y, arrow::decimal128(c.p, c.s)), std::exception);
        continue;
      }
      auto got = decimal_arithmetic(c.op, *x, *y, arrow::decimal128(c.p, c.s));
      ASSERT_EQ(got->length(), static_cast<int64_t>(xs.size()));
      for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_EQ(got->as<arrow::Decimal128Array>().value(static_cast<int64_t>(i)), want[i]) << scalar_side << " " << i;
    }
  }
}

// Decimal aggregates --------------------------------------------------------------

// A table of `rows` rows (g INT, v DECIMAL(10, 2)) split over `parts` partitions,
// with v = (i * 7919 % 200003 - 100000) / 100 and every 17th v null.
std::shared_ptr<MemTable> decimal_table(int64_t rows, int parts, std::vector<std::vector<Int128>>& by_group) {
  auto schema = arrow::schema({arrow::field("g", arrow::int32()), arrow::field("v", arrow::decimal128(10, 2))});
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions(static_cast<size_t>(parts));
  by_group.assign(3, {});
  for (int p = 0; p < parts; ++p) {
    arrow::Int32Builder g;
    arrow::Decimal128Builder v(arrow::decimal128(10, 2));
    for (int64_t i = rows * p / parts; i < rows * (p + 1) / parts; ++i) {
      g.append(static_cast<int32_t>(i % 3));
      if (i % 17 == 0) {
        v.append_null();
        continue;
      }
      Int128 x = i * 7919 % 200003 - 100000;
      v.append(x);
      by_group[static_cast<size_t>(i % 3)].push_back(x);
    }
    partitions[static_cast<size_t>(p)].push_back(arrow::RecordBatch::make(schema, {g.finish(), v.finish()}));
  }
  return std::make_shared<MemTable>(schema, partitions);
}

std::string fixed(Int128 v, int scale) { return arrow::format_decimal(v, scale); }

// round(sum * 10^4 / n), halves away from zero, by long hand.
Int128 avg_scaled(Int128 sum, int64_t n) {
  Int128 num = sum * 10000;
  Int128 q = num / n, r = num % n;
  if (r < 0) r = -r;
  if (2 * r >= n) q += num < 0 ? -1 : 1;
  return q;
}

TEST(DecimalAggregates, ExactSumAvgMinMaxOverFourPartitions) {
  ConfigOptions config;
  config.execution.target_partitions = 4;
  SessionContext ctx(config);
  std::vector<std::vector<Int128>> groups;
  ctx.register_table("t", decimal_table(20000, 4, groups));
  auto batches = ctx.sql("SELECT g, sum(v), avg(v), min(v), max(v), count(v) FROM t GROUP BY g ORDER BY g").collect();
  std::vector<std::vector<std::string>> got;
  arrow::SchemaPtr schema;
  for (const auto& b : batches) {
    schema = b->schema();
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < b->num_columns(); ++c) row.push_back(cell(*b->column(c), r));
      got.push_back(row);
    }
  }
  ASSERT_TRUE(schema);
  EXPECT_TRUE(schema->field(1)->type()->equals(*arrow::decimal128(38, 2))) << schema->field(1)->type()->to_string();
  EXPECT_TRUE(schema->field(2)->type()->equals(*arrow::decimal128(14, 6))) << schema->field(2)->type()->to_string();
  EXPECT_TRUE(schema->field(3)->type()->equals(*arrow::decimal128(10, 2)));
  EXPECT_TRUE(schema->field(4)->type()->equals(*arrow::decimal128(10, 2)));
  ASSERT_EQ(got.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const auto& xs = groups[k];
    Int128 sum = 0, lo = xs[0], hi = xs[0];
    for (auto x : xs) {
      sum += x;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    auto n = static_cast<int64_t>(xs.size());
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k][1], fixed(sum, 2));
    EXPECT_EQ(got[k][2], fixed(avg_scaled(sum, n), 6));
    EXPECT_EQ(got[k][3], fixed(lo, 2));
    EXPECT_EQ(got[k][4], fixed(hi, 2));
    EXPECT_EQ(got[k][5], std::to_string(n));
  }
  // The plan does aggregate in two phases.
  auto plan = ctx.sql("EXPLAIN SELECT g, sum(v), avg(v) FROM t GROUP BY g").collect();
  std::string text;
  for (const auto& b : plan)
    for (int64_t r = 0; r < b->num_rows(); ++r) text += cell(*b->column(b->num_columns() - 1), r) + "\n";
  EXPECT_NE(text.find("mode=Partial"), std::string::npos) << text;

  // Without grouping, and one partition, the same totals.
  Int128 total = 0;
  int64_t count = 0;
  for (const auto& xs : groups)
    for (auto x : xs) total += x, ++count;
  SessionContext one;
  std::vector<std::vector<Int128>> unused;
  one.register_table("t", decimal_table(20000, 1, unused));
  for (const SessionContext* c : {&ctx, &one}) {
    auto row = first_row(*c, "SELECT sum(v), avg(v) FROM t");
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], fixed(total, 2));
    EXPECT_EQ(row[1], fixed(avg_scaled(total, count), 6));
  }
}

// DECIMAL(38, 2) sums per group and in all, over batches whose values all fit in
// 64 bits and batches holding values of 30 digits, positive and negative, and NULLs.
TEST(DecimalAggregates, WideSumsOverNarrowAndWideBatches) {
  auto type = arrow::decimal128(38, 2);
  auto schema = arrow::schema({arrow::field("g", arrow::int32()), arrow::field("v", type)});
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions(2);
  std::vector<Int128> sums(3, 0);
  Int128 big = 1;
  for (int k = 0; k < 30; ++k) big *= 10;
  int64_t i = 0;
  for (auto& part : partitions) {
    for (int batch = 0; batch < 4; ++batch) {
      arrow::Int32Builder g;
      arrow::Decimal128Builder v(type);
      for (int r = 0; r < 700; ++r, ++i) {
        g.append(static_cast<int32_t>(i % 3));
        if (i % 13 == 0) {
          v.append_null();
          continue;
        }
        Int128 x = i * 7919 % 200003 - 100000;
        if (batch == 2 && r % 50 == 0) x = (r % 100 == 0 ? big : -big) + x;
        v.append(x);
        sums[static_cast<size_t>(i % 3)] += x;
      }
      part.push_back(arrow::RecordBatch::make(schema, {g.finish(), v.finish()}));
    }
  }
  ConfigOptions config;
  config.execution.target_partitions = 2;
  SessionContext ctx(config);
  ctx.register_table("t", std::make_shared<MemTable>(schema, partitions));
  auto batches = ctx.sql("SELECT g, sum(v) FROM t GROUP BY g ORDER BY g").collect();
  std::vector<std::string> got, want;
  for (const auto& b : batches)
    for (int64_t r = 0; r < b->num_rows(); ++r) got.push_back(cell(*b->column(1), r));
  for (auto x : sums) want.push_back(fixed(x, 2));
  EXPECT_EQ(got, want);
  auto row = first_row(ctx, "SELECT sum(v) FROM t");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], fixed(sums[0] + sums[1] + sums[2], 2));
  // 18-digit values whose sums per group leave 64 bits.
  auto wide = ctx.sql("SELECT g, sum(x) FROM (SELECT generate_series % 2 AS g, "
                      "CAST(900000000000000000 AS DECIMAL(18, 0)) AS x FROM generate_series(1, 200)) "
                      "GROUP BY g ORDER BY g")
                  .collect();
  std::vector<std::string> big_sums;
  for (const auto& b : wide)
    for (int64_t r = 0; r < b->num_rows(); ++r) big_sums.push_back(cell(*b->column(1), r));
  EXPECT_EQ(big_sums, (std::vector<std::string>{"90000000000000000000", "90000000000000000000"}));
}

TEST(DecimalAggregates, AverageRoundsHalfAwayFromZero) {
  SessionContext ctx;
  struct C {
    std::string values;  // VALUES rows of one DECIMAL column
    std::string avg;
    std::string sum;
  };
  const C cases[] = {
      {"(1.00), (2.00), (2.00)", "1.666667", "5.00"},
      {"(-1.00), (-2.00), (-2.00)", "-1.666667", "-5.00"},
      {"(0.01), (0.02)", "0.015000", "0.03"},
      {"(NULL), (NULL)", "NULL", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    auto q = "SELECT avg(x), sum(x) FROM (SELECT CAST(column1 AS DECIMAL(10, 2)) AS x FROM (VALUES " + c.values +
             ") AS v)";
    arrow::SchemaPtr schema;
    auto row = first_row(ctx, q, &schema);
    ASSERT_EQ(row.size(), 2u);
    EXPECT_TRUE(schema->field(0)->type()->equals(*arrow::decimal128(14, 6)));
    EXPECT_EQ(row[0], c.avg);
    EXPECT_EQ(row[1], c.sum);
  }
  // One 0.01 among 32 rows: 0.0003125 is exactly half way at six decimals.
  for (const char* sign : {"", "-"}) {
    std::string rows = std::string("(") + sign + "0.01)";
    for (int i = 0; i < 31; ++i) rows += ", (0)";
    auto row = first_row(ctx, "SELECT avg(CAST(column1 AS DECIMAL(10, 2))) FROM (VALUES " + rows + ") AS v");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], std::string(sign) + "0.000313");
  }
}

TEST(DecimalAggregates, ResultTypesAndOverflow) {
  SessionContext ctx;
  struct T {
    std::string type;
    arrow::DataTypePtr sum, avg;
  };
  const T types[] = {
      {"DECIMAL(10, 2)", arrow::decimal128(38, 2), arrow::decimal128(14, 6)},
      {"DECIMAL(34, 4)", arrow::decimal128(38, 4), arrow::decimal128(38, 8)},
      {"DECIMAL(36, 2)", arrow::decimal128(38, 2), arrow::decimal128(38, 4)},
      {"DECIMAL(38, 10)", arrow::decimal128(38, 10), arrow::decimal128(38, 10)},
      {"DECIMAL(38, 36)", arrow::decimal128(38, 36), arrow::decimal128(38, 36)},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.type);
    arrow::SchemaPtr schema;
    auto row = first_row(ctx, "SELECT sum(x), avg(x), min(x), max(x) FROM (SELECT CAST(1 AS " + t.type + ") AS x)",
                         &schema);
    ASSERT_EQ(row.size(), 4u);
    EXPECT_TRUE(schema->field(0)->type()->equals(*t.sum)) << schema->field(0)->type()->to_string();
    EXPECT_TRUE(schema->field(1)->type()->equals(*t.avg)) << schema->field(1)->type()->to_string();
    EXPECT_EQ(schema->field(2)->type()->to_string(), schema->field(3)->type()->to_string());
    Int128 one = 1;
    for (int k = 0; k < t.avg->scale(); ++k) one *= 10;
    EXPECT_EQ(row[1], arrow::format_decimal(one, t.avg->scale()));
    EXPECT_EQ(row[2], row[3]);
  }
  // Large values average exactly: (10^37 - 1) twice and 1.
  auto row = first_row(ctx,
                       "SELECT avg(x), sum(x) FROM (SELECT CAST(column1 AS DECIMAL(38, 0)) AS x FROM (VALUES "
                       "('9999999999999999999999999999999999999'), ('9999999999999999999999999999999999999'), ('1')) AS "
                       "v)");
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], "6666666666666666666666666666666666666");
  EXPECT_EQ(row[1], "19999999999999999999999999999999999999");
  // Sums past 38 digits are errors, not wrapped values.
  for (const char* q :
       {"SELECT sum(x) FROM (SELECT CAST(column1 AS DECIMAL(38, 0)) AS x FROM (VALUES "
        "('99999999999999999999999999999999999999'), ('99999999999999999999999999999999999999')) AS v)",
        "SELECT sum(x) FROM (SELECT CAST(column1 AS DECIMAL(38, 0)) AS x FROM (VALUES "
        "('60000000000000000000000000000000000000'), ('50000000000000000000000000000000000000')) AS v)"}) {
    SCOPED_TRACE(q);
    try {
      auto r = ctx.sql(q).collect();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find("Arithmetic overflow"), std::string::npos) << e.what();
    }
  }
}

// Grouped DECIMAL sums: a group whose values are all NULL sums to NULL beside groups
// that have sums, and a group whose sum passes 38 digits fails the query, in one
// phase and in two.
TEST(DecimalAggregates, GroupSumsWithoutValuesAreNullAndPastPrecisionFail) {
  for (size_t partitions : {1, 3}) {
    SCOPED_TRACE(partitions);
    ConfigOptions config;
    config.execution.target_partitions = partitions;
    SessionContext ctx(config);
    auto rows = ctx.sql("SELECT g, sum(x) FROM (SELECT column1 AS g, CAST(column2 AS DECIMAL(20, 2)) AS x FROM "
                        "(VALUES (1, '1.50'), (2, NULL), (1, '-0.25'), (3, '99999999999999999.99'), (2, NULL), "
                        "(3, '0.01'))) GROUP BY g ORDER BY g")
                    .collect();
    std::vector<std::string> got;
    for (const auto& b : rows)
      for (int64_t r = 0; r < b->num_rows(); ++r) got.push_back(cell(*b->column(0), r) + " " + cell(*b->column(1), r));
    EXPECT_EQ(got, (std::vector<std::string>{"1 1.25", "2 NULL", "3 100000000000000000.00"}));
    try {
      auto r = ctx.sql("SELECT g, sum(x) FROM (SELECT column1 AS g, CAST(column2 AS DECIMAL(38, 0)) AS x FROM (VALUES "
                       "(1, '1'), (2, '99999999999999999999999999999999999999'), (2, '1'), (3, '2'))) GROUP BY g")
                   .collect();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find("Arithmetic overflow"), std::string::npos) << e.what();
    }
  }
}

TEST(DecimalAggregates, SlidingWindowSumsAndAveragesStayExact) {
  SessionContext ctx;
  auto q =
      "SELECT i, sum(x) OVER (ORDER BY i ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), avg(x) OVER (ORDER BY i ROWS "
      "BETWEEN 1 PRECEDING AND CURRENT ROW) FROM (SELECT column1 AS i, CAST(column2 AS DECIMAL(20, 3)) AS x FROM "
      "(VALUES (1, '0.001'), (2, '12345678901234567.001'), (3, NULL), (4, '-0.003'), (5, '0.002')) AS v) ORDER BY i";
  std::vector<std::string> got;
  for (const auto& b : ctx.sql(q).collect())
    for (int64_t r = 0; r < b->num_rows(); ++r) got.push_back(cell(*b->column(1), r) + "|" + cell(*b->column(2), r));
  const std::vector<std::string> want = {
      "0.001|0.0010000",
      "12345678901234567.002|6172839450617283.5010000",
      "12345678901234567.001|12345678901234567.0010000",
      "-0.003|-0.0030000",
      "-0.001|-0.0005000",
  };
  EXPECT_EQ(got, want);
}

TEST(DecimalAggregates, PartialStatesCarryExactDecimalSums) {
  auto sum = functions::find_extended_aggregate("sum");
  auto avg = functions::find_extended_aggregate("avg");
  ASSERT_TRUE(sum && avg);
  auto t = arrow::decimal128(12, 3);
  for (const auto& f : {sum, avg}) {
    auto fields = f->state_fields("x", {t}, f->return_type({t}));
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_TRUE(fields[0]->type()->equals(*arrow::decimal128(38, 3))) << fields[0]->type()->to_string();
    EXPECT_TRUE(fields[1]->type()->equals(*arrow::int64()));
  }
}

// Values agree with DuckDB (whose decimal quotients and averages are doubles; the
// comparison allows a relative 1e-9).
TEST(DecimalOracle, ValuesMatchDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  const std::vector<std::string> setup = {
      "CREATE TABLE m (g INT, a DECIMAL(10, 2), b DECIMAL(6, 3), n INT)",
      "INSERT INTO m VALUES (1, 12.34, 1.250, 3), (1, -5.67, 0.334, -2), (2, 100.00, -7.125, 7), (2, NULL, 2.000, "
      "NULL), (3, 0.01, NULL, 1), (3, -0.01, 0.001, 4), (1, 99999999.99, 9.999, 10)",
  };
  const std::vector<std::string> queries = {
      "SELECT a + b, a - b, a * b, a + n, a * n, a - n FROM m",
      "SELECT a / b, a / n FROM m WHERE b <> 0 AND n <> 0",
      "SELECT a % b, a % n FROM m WHERE b <> 0 AND n <> 0",
      "SELECT a FROM m WHERE a > b",
      "SELECT a FROM m WHERE a = 100",
      "SELECT g, sum(a), avg(a), min(a), max(a), sum(b), avg(b), count(a) FROM m GROUP BY g",
      "SELECT sum(a * b), avg(a + b) FROM m",
  };
  testing::expect_queries_match_duckdb(setup, queries, 4);
}

}  // namespace
}  // namespace engine
