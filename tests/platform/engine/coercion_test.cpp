// Numbers written with a fraction are exact decimals, so decimal columns compare
// with them (and with sums of them: 0.06 - 0.01 is 0.05) exactly; comparisons of
// decimals with floats run in Float64, as do decimals whose common exact type would
// need more than 38 digits. Constant floats cast to decimals read as their shortest
// text of at most 15 significant digits.

#include <gtest/gtest.h>

#include "duckdb_oracle.h"
#include "oracle_queries.h"
#include "platform/arrow/array.h"
#include "platform/engine/common/dfschema.h"
#include "platform/engine/common/error.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace coercion_tests {
namespace {

// Rows of a one-column result as "a, b, c" (NULL for nulls), in result order.
std::string column_text(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::string out;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      if (!out.empty()) out += ", ";
      out += ScalarValue::from_array(*b->column(0), r).to_string();
    }
  }
  return out;
}

const std::vector<std::string> kSetup = {
    "CREATE TABLE t (d2 DECIMAL(15, 2), d0 DECIMAL(10, 0), d4 DECIMAL(12, 4), f DOUBLE)",
    "INSERT INTO t VALUES "
    "(-0.07, -3, 0.0499, 0.5), (-0.05, 0, 0.0500, -1.0), (0.00, 2, 0.0501, 1.5), (0.04, 3, 0.0700, 2.5),"
    "(0.05, 5, 1.2346, 3.5), (0.06, NULL, NULL, NULL), (0.07, 7, -0.0500, CAST(0.06 AS DOUBLE) + 0.01), "
    "(0.08, 9, 0.0001, 0.0),"
    "(1.10, 10, 2.0000, 0.0), (NULL, 1, 0.0000, 0.0)",
};

SessionContext make_context() {
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  return ctx;
}

struct FilterCase {
  std::string column;
  std::string predicate;
  std::string expected;  // the matching values of the column, ascending
};

TEST(DecimalFloatComparison, TableOfPredicates) {
  auto ctx = make_context();
  const FilterCase cases[] = {
      // The TPC-H Q6 shape: both computed bounds are off by one ulp as doubles.
      {"d2", "d2 BETWEEN 0.06 - 0.01 AND 0.06 + 0.01", "0.05, 0.06, 0.07"},
      {"d2", "d2 NOT BETWEEN 0.06 - 0.01 AND 0.06 + 0.01", "-0.07, -0.05, 0.00, 0.04, 0.08, 1.10"},
      // Boundary equality and each operator at the boundary.
      {"d2", "d2 = 0.06 + 0.01", "0.07"},
      {"d2", "0.06 + 0.01 = d2", "0.07"},
      {"d2", "d2 <> 0.06 + 0.01", "-0.07, -0.05, 0.00, 0.04, 0.05, 0.06, 0.08, 1.10"},
      {"d2", "d2 <= 0.06 - 0.01", "-0.07, -0.05, 0.00, 0.04, 0.05"},
      {"d2", "d2 < 0.06 - 0.01", "-0.07, -0.05, 0.00, 0.04"},
      {"d2", "d2 >= 0.06 + 0.01", "0.07, 0.08, 1.10"},
      {"d2", "d2 > 0.06 + 0.01", "0.08, 1.10"},
      {"d2", "d2 IS NOT DISTINCT FROM 0.06 + 0.01", "0.07"},
      {"d2", "d2 = 0.1 * 0.5", "0.05"},
      {"d2", "d2 = 1.1", "1.10"},
      // Negative constants.
      {"d2", "d2 = -0.06 - 0.01", "-0.07"},
      {"d2", "d2 >= -(0.06 - 0.01) AND d2 < 0", "-0.05"},
      // A constant with more scale than the column.
      {"d2", "d2 = 0.055", ""},
      {"d2", "d2 > 0.055 AND d2 < 0.075", "0.06, 0.07"},
      // Every digit counts.
      {"d2", "d2 < 0.0500000000000001", "-0.07, -0.05, 0.00, 0.04, 0.05"},
      {"d2", "d2 > 0.04999999999999999", "0.05, 0.06, 0.07, 0.08, 1.10"},
      // Float constants compare in Float64, where 0.06 - 0.01 is 0.049999999999999996.
      {"d2", "d2 = CAST(0.06 AS DOUBLE) - 0.01", ""},
      {"d2", "d2 > 6e-2 - 1e-2 AND d2 < 0.06", "0.05"},
      // IN lists, with a NULL item and negated.
      {"d2", "d2 IN (0.06 - 0.01, 0.06 + 0.01)", "0.05, 0.07"},
      {"d2", "d2 IN (0.06 + 0.01, NULL, 1)", "0.07"},
      {"d2", "d2 NOT IN (0.06 - 0.01, 0.06 + 0.01, 0.08)", "-0.07, -0.05, 0.00, 0.04, 0.06, 1.10"},
      // NaN and infinities stay in Float64, where no decimal equals them.
      {"d2", "d2 = CAST('NaN' AS DOUBLE)", ""},
      {"d2", "d2 <> CAST('NaN' AS DOUBLE)", "-0.07, -0.05, 0.00, 0.04, 0.05, 0.06, 0.07, 0.08, 1.10"},
      {"d2", "d2 < CAST('inf' AS DOUBLE)", "-0.07, -0.05, 0.00, 0.04, 0.05, 0.06, 0.07, 0.08, 1.10"},
      {"d2", "d2 > CAST('-inf' AS DOUBLE) AND d2 < 0", "-0.07, -0.05"},
      {"d2", "d2 = CAST('inf' AS DOUBLE)", ""},
      {"d2", "d2 IN (CAST('NaN' AS DOUBLE), 0.05)", "0.05"},
      // Magnitudes past 38 digits.
      {"d2", "d2 < 1e300 AND d2 > 1", "1.10"},
      {"d2", "d2 > -1e300 AND d2 < -0.06", "-0.07"},
      {"d2", "d2 > 1e-300 AND d2 < 0.045", "0.04"},
      // Scale 0.
      {"d0", "d0 = 0.1 * 3 * 10", "3"},
      {"d0", "d0 < 2.5", "-3, 0, 1, 2"},
      {"d0", "d0 BETWEEN 1.5 AND 0.7 * 10", "2, 3, 5, 7"},
      {"d0", "d0 IN (1.0 + 1.0, 4.5, 9.000000000000002)", "2"},
      {"d0", "d0 > 1.5e20", ""},
      // Scale 4.
      {"d4", "d4 BETWEEN 0.06 - 0.01 AND 0.06 + 0.01", "0.0500, 0.0501, 0.0700"},
      {"d4", "d4 = round(1.23456, 4)", "1.2346"},
      {"d4", "d4 > 1.2345678", "1.2346, 2.0000"},
      {"d4", "d4 = 1.2345678", ""},
      {"d4", "d4 = -(0.06 - 0.01)", "-0.0500"},
      {"d4", "d4 < 0.00005 * 2 AND d4 >= 0", "0.0000"},
      // Null constants.
      {"d4", "d4 = CAST(NULL AS DOUBLE)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predicate);
    std::string sql = "SELECT " + c.column + " FROM t WHERE " + c.predicate + " ORDER BY " + c.column;
    EXPECT_EQ(column_text(ctx.sql(sql).collect()), c.expected);
  }
}

// A text constant compared with a decimal is the number it writes, exactly, as
// PostgreSQL reads it (not rounded to the column's scale first): PostgreSQL's rows,
// in comparisons, BETWEEN and IN lists, short or long (held packed). A text that is
// no number is a cast error.
TEST(DecimalTextComparison, TextsCompareByTheirExactValue) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE dt (d DECIMAL(10, 2))").collect();
  ctx.sql("INSERT INTO dt VALUES (0.00), (1.25), (1.26), (7.49), (7.50), (12.34), (12.35), (NULL)").collect();
  // Forty items that match no row.
  std::string pad;
  for (int k = 0; k < 40; ++k) pad += ", '" + std::to_string(100 + k) + ".005'";
  const std::string all = "0.00, 1.25, 1.26, 7.49, 7.50, 12.34, 12.35";
  const std::pair<std::string, std::string> cases[] = {
      {"d = '1.251'", ""},
      {"'1.251' = d", ""},
      {"d = '1.25'", "1.25"},
      {"d = '1.250'", "1.25"},
      {"d = '+125e-2'", "1.25"},
      {"d = '1.2510E0'", ""},
      {"d <> '1.251'", all},
      {"d >= '1.255'", "1.26, 7.49, 7.50, 12.34, 12.35"},
      {"d > '12.339' AND d < '12.341'", "12.34"},
      {"d BETWEEN '12.339' AND '12.341'", "12.34"},
      {"d BETWEEN '1.251' AND '7.495'", "1.26, 7.49"},
      {"d NOT BETWEEN '1.251' AND '12.345'", "0.00, 1.25, 12.35"},
      {"d IN ('1.251', '7.499')", ""},
      {"d IN ('1.25', '7.499', NULL)", "1.25"},
      {"d NOT IN ('1.251', '7.499')", all},
      {"d IN ('1.251', '7.499'" + pad + ")", ""},
      {"d IN ('1.25', '-7.499', '7.5'" + pad + ")", "1.25, 7.50"},
      {"d NOT IN ('12.341', '1.249'" + pad + ")", all},
      {"d IN ('1.25', NULL" + pad + ")", "1.25"},
      // White space around the number, as casts of texts to numbers take it.
      {"d = ' 1.251 '", ""},
      {"d IN (' 7.50', '1.251'" + pad + ")", "7.50"},
      // Past 38 digits: compared in Float64, never rounded to 0.00.
      {"d = '1e-40'", ""},
      {"d > '-1e-40' AND d < '1e-40'", "0.00"},
      {"d < '1e40' AND d > '12.345'", "12.35"},
      {"d IN ('1e-40', '12.35'" + pad + ")", "12.35"},
  };
  for (const auto& [predicate, expected] : cases) {
    SCOPED_TRACE(predicate);
    EXPECT_EQ(column_text(ctx.sql("SELECT d FROM dt WHERE " + predicate + " ORDER BY d").collect()), expected);
  }
  const std::string errors[] = {"d = 'abc'", "d IN ('1.25', '1,5')", "d IN ('1.25', '7.50x'" + pad + ")",
                                "d BETWEEN '1' AND 'x'", "d < '1e'"};
  for (const auto& predicate : errors) {
    SCOPED_TRACE(predicate);
    std::string error;
    try {
      ctx.sql("SELECT d FROM dt WHERE " + predicate).collect();
    } catch (const base::Error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("Cannot cast string"), std::string::npos) << error;
  }
}

// A DECIMAL(38, s) compared with a constant with more digits past the point than s
// (their common type would need more than 38 digits) compares by the constant's exact
// value, quoted or not, as PostgreSQL does: never rounded to the column's scale or to
// a double first. NULL stays NULL, in WHERE and in the select list.
TEST(DecimalTextComparison, ConstantsPastThirtyEightDigitsCompareExactly) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE w (id INT, d DECIMAL(38, 10))").collect();
  ctx.sql(
         "INSERT INTO w VALUES (1, 12345678901234567890.1234567890), (2, -12345678901234567890.1234567890), "
         "(3, 0), (4, 1.5), (5, NULL)")
      .collect();
  const std::string above = "12345678901234567890.12345678901", below = "12345678901234567890.12345678899",
                    same = "12345678901234567890.12345678900", huge = "123456789012345678901234567890.5";
  std::string pad;  // forty items past the column's scale
  for (int k = 0; k < 40; ++k) pad += ", " + std::to_string(100 + k) + ".00000000000000000000000000001";
  for (const bool quoted : {false, true}) {
    auto q = [&](const std::string& c) { return quoted ? "'" + c + "'" : c; };
    std::string padded = pad;
    if (quoted) {
      padded.clear();
      for (int k = 0; k < 40; ++k) padded += ", '" + std::to_string(100 + k) + ".00000000000000000000000000001'";
    }
    const std::pair<std::string, std::string> cases[] = {
        {"d = " + q(above), ""},
        {q(above) + " = d", ""},
        {"d <> " + q(above), "1, 2, 3, 4"},
        {"d < " + q(above), "1, 2, 3, 4"},
        {"d <= " + q(above), "1, 2, 3, 4"},
        {"d > " + q(above), ""},
        {"d >= " + q(above), ""},
        {q(above) + " > d", "1, 2, 3, 4"},
        {"d > " + q(below), "1"},
        {"d >= " + q(below), "1"},
        {"d < " + q(below), "2, 3, 4"},
        {"d = " + q(same), "1"},
        {"d <> " + q(same), "2, 3, 4"},
        {"d = " + q("-" + above), ""},
        {"d > " + q("-" + above), "1, 2, 3, 4"},
        {"d < " + q("-" + above), ""},
        {"d >= " + q("-" + below), "1, 3, 4"},
        {"d <= " + q("-" + below), "2"},
        {"d BETWEEN " + q("-" + above) + " AND " + q(below), "2, 3, 4"},
        {"d BETWEEN " + q(below) + " AND " + q(above), "1"},
        {"d NOT BETWEEN " + q("-" + below) + " AND " + q(above), "2"},
        {"d IN (" + q(above) + ", " + q("-" + above) + ")", ""},
        {"d IN (" + q(above) + ", " + q(same) + ")", "1"},
        {"d IN (" + q(above) + ", " + q("1.50000000000000000000000000000") + ")", "4"},
        {"d NOT IN (" + q(above) + ", " + q("-" + above) + ")", "1, 2, 3, 4"},
        {"d NOT IN (" + q(above) + ", " + q(same) + ")", "2, 3, 4"},
        {"d NOT IN (" + q(above) + ", NULL)", ""},
        {"d IN (" + q(above) + padded + ")", ""},
        {"d IN (" + q(same) + ", " + q("-" + above) + padded + ")", "1"},
        {"d IN (" + q("1.5") + padded + ")", "4"},
        {"d NOT IN (" + q(above) + padded + ")", "1, 2, 3, 4"},
        {"d NOT IN (" + q(same) + padded + ")", "2, 3, 4"},
        // Past every value of DECIMAL(38, 10): decided by the sign.
        {"d < " + q(huge), "1, 2, 3, 4"},
        {"d > " + q("-" + huge), "1, 2, 3, 4"},
        {"d >= " + q(huge), ""},
        {"d = " + q(huge), ""},
        {"d <> " + q(huge), "1, 2, 3, 4"},
    };
    for (const auto& [predicate, expected] : cases) {
      SCOPED_TRACE(predicate);
      EXPECT_EQ(column_text(ctx.sql("SELECT id FROM w WHERE " + predicate + " ORDER BY id").collect()), expected);
    }
    const std::pair<std::string, std::string> values[] = {
        {"d = " + q(above), "false, false, false, false, NULL"},
        {"d <> " + q(above), "true, true, true, true, NULL"},
        {"d <= " + q(above), "true, true, true, true, NULL"},
        {"d > " + q(huge), "false, false, false, false, NULL"},
        {"d IN (" + q(above) + ", " + q("-" + above) + ")", "false, false, false, false, NULL"},
        {"d NOT IN (" + q(above) + padded + ")", "true, true, true, true, NULL"},
    };
    for (const auto& [value, expected] : values) {
      SCOPED_TRACE(value);
      EXPECT_EQ(column_text(ctx.sql("SELECT " + value + " FROM w ORDER BY id").collect()), expected);
    }
  }
  // DECIMAL(38, 2): a quoted constant of 39 digits is placed exactly too.
  ctx.sql("CREATE TABLE w2 (id INT, d DECIMAL(38, 2))").collect();
  ctx.sql(
         "INSERT INTO w2 VALUES (1, 123456789012345678901234567890123456.78), "
         "(2, -123456789012345678901234567890123456.78), (3, NULL)")
      .collect();
  const std::string b = "123456789012345678901234567890123456.78";
  std::string pad2;
  for (int k = 0; k < 40; ++k) pad2 += ", '" + std::to_string(100 + k) + ".001'";
  const std::pair<std::string, std::string> cases2[] = {
      {"d = '" + b + "1'", ""},
      {"d <> '" + b + "1'", "1, 2"},
      {"d < '" + b + "1'", "1, 2"},
      {"d <= '" + b + "1'", "1, 2"},
      {"d > '" + b + "1'", ""},
      {"d >= '" + b + "1'", ""},
      {"d >= '123456789012345678901234567890123456.779'", "1"},
      {"d = '" + b + "0'", "1"},
      {"d < '-" + b + "1'", ""},
      {"d > '-" + b + "1'", "1, 2"},
      {"d <= '-123456789012345678901234567890123456.779'", "2"},
      {"d BETWEEN '-" + b + "1' AND '" + b + "1'", "1, 2"},
      {"d IN ('" + b + "1', '-" + b + "1')", ""},
      {"d IN ('" + b + "1', '" + b + "0')", "1"},
      {"d IN ('" + b + "1'" + pad2 + ")", ""},
      {"d IN ('-" + b + "0'" + pad2 + ")", "2"},
      {"d NOT IN ('" + b + "1'" + pad2 + ")", "1, 2"},
  };
  for (const auto& [predicate, expected] : cases2) {
    SCOPED_TRACE(predicate);
    EXPECT_EQ(column_text(ctx.sql("SELECT id FROM w2 WHERE " + predicate + " ORDER BY id").collect()), expected);
  }
  EXPECT_EQ(column_text(ctx.sql("SELECT d = '" + b + "1' FROM w2 ORDER BY id").collect()), "false, false, NULL");
}

// Float columns compare in Float64 (as in PostgreSQL): the stored 0.06 + 0.01 of
// doubles is 0.06999999999999999 and equals no DECIMAL.
TEST(DecimalFloatComparison, FloatColumnsCompareInFloat64) {
  auto ctx = make_context();
  EXPECT_EQ(column_text(ctx.sql("SELECT d2 FROM t WHERE d2 = f").collect()), "");
  EXPECT_EQ(column_text(ctx.sql("SELECT d2 FROM t WHERE d2 BETWEEN f - 0.001 AND f + 0.001 ORDER BY d2").collect()),
            "0.07");
  EXPECT_EQ(column_text(ctx.sql("SELECT d2 FROM t WHERE d2 < random() + 2 ORDER BY d2").collect()),
            "-0.07, -0.05, 0.00, 0.04, 0.05, 0.06, 0.07, 0.08, 1.10");
}

// Coercion at the level of expressions: which side is cast, and to what.
TEST(DecimalFloatComparison, CoercedExpressions) {
  auto schema = DFSchema::from_arrow(
      "t", *arrow::schema({arrow::field("d", arrow::decimal128(15, 2)), arrow::field("w", arrow::decimal128(38, 0)),
                           arrow::field("f", arrow::float64()), arrow::field("i", arrow::int32())}));
  auto f64 = [](double v) { return lit(ScalarValue::float64(v)); };
  struct Case {
    ExprPtr expr;
    std::string coerced;
  };
  auto dec = [](int64_t unscaled, int p, int s) { return lit(ScalarValue::decimal128(arrow::Int128(unscaled), p, s)); };
  const Case cases[] = {
      // A decimal constant (folded) takes the column's type; the column is not cast.
      {binary_expr(col("t.d"), Operator::Lt, binary_expr(dec(6, 3, 2), Operator::Minus, dec(1, 3, 2))),
       "t.d < Decimal128(15, 2)(0.05)"},
      {between(col("t.d"), dec(5, 3, 2), dec(7, 3, 2), false),
       "t.d BETWEEN Decimal128(15, 2)(0.05) AND Decimal128(15, 2)(0.07)"},
      // More scale than the column: the column is widened, exactly.
      {binary_expr(col("t.d"), Operator::Eq, dec(55, 3, 3)),
       "CAST(t.d AS Decimal128(16, 3)) = Decimal128(16, 3)(0.055)"},
      // Constants that convert exactly take the column's type: the column is not cast.
      {binary_expr(col("t.d"), Operator::Lt, lit(int64_t{24})), "t.d < Decimal128(15, 2)(24.00)"},
      {binary_expr(dec(100, 3, 1), Operator::Eq, col("t.i")), "Int32(10) = t.i"},
      {in_list(col("t.i"), {dec(100, 3, 1), lit(int64_t{7})}, false), "t.i IN ([Int32(10), Int32(7)])"},
      {between(col("t.d"), lit(int64_t{1}), dec(55, 3, 3), false),
       "CAST(t.d AS Decimal128(22, 3)) BETWEEN Decimal128(22, 3)(1.000) AND Decimal128(22, 3)(0.055)"},
      {binary_expr(col("t.i"), Operator::Gt, dec(25, 2, 1)), "CAST(t.i AS Decimal128(11, 1)) > Decimal128(11, 1)(2.5)"},
      // A common decimal type would need 39 digits: a constant is compared at the
      // column's scale by its exact value (0.5 equals no DECIMAL(38, 0) and lies just
      // above 0); two columns compare in Float64.
      {binary_expr(col("t.w"), Operator::Eq, dec(5, 1, 1)), "t.w IS NULL AND Boolean(NULL)"},
      {binary_expr(col("t.w"), Operator::Lt, dec(5, 1, 1)), "t.w <= Decimal128(38, 0)(0)"},
      {binary_expr(dec(-5, 1, 1), Operator::Lt, col("t.w")), "t.w > Decimal128(38, 0)(-1)"},
      {binary_expr(col("t.w"), Operator::Eq, col("t.d")), "CAST(t.w AS Float64) = CAST(t.d AS Float64)"},
      // Floats, constant or not: Float64.
      {binary_expr(col("t.d"), Operator::Lt, binary_expr(f64(0.06), Operator::Minus, f64(0.01))),
       "CAST(t.d AS Float64) < Float64(0.06) - Float64(0.01)"},
      {binary_expr(col("t.d"), Operator::Eq, f64(std::numeric_limits<double>::quiet_NaN())),
       "CAST(t.d AS Float64) = Float64(NaN)"},
      {binary_expr(col("t.d"), Operator::Eq, col("t.f")), "CAST(t.d AS Float64) = t.f"},
      {in_list(col("t.d"), {f64(0.05), col("t.f")}, false), "CAST(t.d AS Float64) IN ([Float64(0.05), t.f])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr->to_string());
    auto once = coerce_expr(c.expr, *schema);
    EXPECT_EQ(once->to_string(), c.coerced);
    // Idempotent.
    EXPECT_EQ(coerce_expr(once, *schema)->to_string(), once->to_string());
  }
}

// Casts of decimals in SQL: to integers half away from zero, as PostgreSQL and
// DuckDB do; an overflow names the rounded value.
TEST(DecimalCasts, ToIntegersRoundHalfAwayFromZero) {
  SessionContext ctx;
  auto one = [&](const std::string& sql) { return column_text(ctx.sql(sql).collect()); };
  EXPECT_EQ(one("SELECT CAST(CAST('2.5' AS DECIMAL(2, 1)) AS INT)"), "3");
  EXPECT_EQ(one("SELECT CAST(CAST('-2.5' AS DECIMAL(2, 1)) AS INT)"), "-3");
  EXPECT_EQ(one("SELECT CAST(CAST('-2.49' AS DECIMAL(3, 2)) AS BIGINT)"), "-2");
  EXPECT_EQ(one("SELECT CAST(CAST('0.1' AS DECIMAL(2, 1)) AS DOUBLE) = CAST(0.1 AS DOUBLE)"), "true");
  // Numbers written with a fraction are decimals too.
  EXPECT_EQ(one("SELECT CAST(2.5 AS INT)"), "3");
  EXPECT_EQ(one("SELECT CAST(-0.5 AS BIGINT)"), "-1");
  EXPECT_EQ(one("SELECT CAST(12.30 AS VARCHAR)"), "12.30");
  // A constant float cast to a decimal starts from its decimal text of at most 15
  // digits (the double 0.285 is a little less than 0.285); a float column does not.
  EXPECT_EQ(one("SELECT CAST(0.285e0 AS DECIMAL(10, 2))"), "0.29");
  EXPECT_EQ(one("SELECT CAST(-1.005e0 AS DECIMAL(4, 2))"), "-1.01");
  EXPECT_EQ(one("SELECT TRY_CAST(1e-1 * 3 AS DECIMAL(20, 17))"), "0.30000000000000000");
  EXPECT_EQ(one("SELECT CAST(f AS DECIMAL(10, 2)) FROM (VALUES (0.285e0)) AS v(f)"), "0.28");
  try {
    one("SELECT CAST(CAST('127.5' AS DECIMAL(4, 1)) AS TINYINT)");
    ADD_FAILURE() << "no overflow error";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Can't cast value 128 to type Int8"), std::string::npos) << e.what();
  }
}

// The Q6 shape over more rows and partitions, against DuckDB, which reads 0.06 as
// an exact numeric.
TEST(DecimalFloatComparison, Q6ShapeMatchesDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  std::string values;
  for (int i = 0; i < 400; ++i) {
    if (i) values += ", ";
    values += fmt::format("({}.{:02}, 0.{:02}, {}, DATE '1994-01-01' + {})", 900 + i * 37 % 1000, i % 100, i % 11,
                          i % 50, i % 700);
  }
  const std::vector<std::string> setup = {
      "CREATE TABLE lineitem (l_extendedprice DECIMAL(15, 2), l_discount DECIMAL(15, 2), l_quantity DECIMAL(15, 2), "
      "l_shipdate DATE)",
      "INSERT INTO lineitem VALUES " + values,
  };
  const std::vector<std::string> queries = {
      "SELECT sum(l_extendedprice * l_discount) AS revenue, count(*) FROM lineitem WHERE l_shipdate >= DATE "
      "'1994-01-01' AND l_shipdate < DATE '1995-01-01' AND l_discount BETWEEN 0.06 - 0.01 AND 0.06 + 0.01 AND "
      "l_quantity < 24",
      "SELECT l_discount, count(*) FROM lineitem WHERE l_discount IN (0.02 + 0.01, 0.1 - 0.01) GROUP BY l_discount",
      "SELECT count(*) FROM lineitem WHERE l_discount > 0.07 - 0.01 AND l_extendedprice <= 1000.1 + 0.01",
  };
  testing::expect_queries_match_duckdb(setup, queries, 3);
}

}  // namespace
}  // namespace coercion_tests
}  // namespace engine
