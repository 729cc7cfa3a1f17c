// Small correctness cases: negation of sliced decimals, empty grouping sets without
// aggregates, the SQL order of NaN in comparisons, literal and column casts from
// floats to integers, and window calls with FILTER or IGNORE NULLS.

#include <gtest/gtest.h>

#include "duckdb_oracle.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace engine {
namespace {

using testing::Row;

// A query's rows as "a|b" lines, in result order.
std::string text_rows(const SessionContext& ctx, const std::string& sql) {
  // A null cell prints as NULL, so a text value spelled NULL would look the same here. Every row
  // ends in a newline, which keeps a result with no rows apart from one row holding empty text.
  std::string out;
  for (const auto& row : testing::rows_of(ctx.sql(sql).collect())) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) line += '|';
      line += row[c].kind == 'N' ? "NULL" : row[c].text;
    }
    out += line + "\n";
  }
  return out;
}

// Throws on zero batches as well as on several, so a caller can slice the batch or read its schema
// knowing that it holds the whole result.
arrow::RecordBatchPtr one_batch(const SessionContext& ctx, const std::string& sql) {
  auto batches = ctx.sql(sql).collect();
  if (batches.size() != 1) throw std::runtime_error("expected one batch");
  return batches[0];
}

TEST(Negation, DecimalsOfASlicedBatchKeepTheirNulls) {
  SessionContext ctx;
  auto b = one_batch(ctx,
                     "SELECT CAST(x AS DECIMAL(10, 2)) AS amount, CAST(x AS DOUBLE) AS f FROM (VALUES (5.0), (NULL), (0.08), (NULL), "
                     "(1.5), (2.25)) t(x)");
  // Both offsets start the slice on a null, while row 0 of the parent is not null. Offset 1 leaves
  // NULL, 0.08, NULL, 1.5, 2.25; a negation that read the null flags from the parent's start would
  // turn the first row into a number. The 6 in the slice length must follow the number of VALUES
  // rows above.
  for (int64_t offset : {1, 3}) {
    SCOPED_TRACE(offset);
    SessionContext c;
    c.register_batch("s", b->slice(offset, 6 - offset));
    // The decimal column keeps its scale of 2 and prints -1.50 where the double prints -1.5.
    std::string want = offset == 1 ? "NULL|NULL\n-0.08|-0.08\nNULL|NULL\n-1.50|-1.5\n-2.25|-2.25\n"
                                   : "NULL|NULL\n-1.50|-1.5\n-2.25|-2.25\n";
    EXPECT_EQ(text_rows(c, "SELECT -amount, -f FROM s"), want);
  }
}

// The empty grouping set is one group over the whole input, so the three rows of t collapse to one
// and e, which stays empty, still yields one. With no aggregate in the select list, the constant
// must come out once per group, not once per input row.
TEST(EmptyGrouping, ConstantSelectOverTheEmptyGroupingSet) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE t (a INT)").collect();
  ctx.sql("CREATE TABLE e (a INT)").collect();
  ctx.sql("INSERT INTO t VALUES (1), (2), (3)").collect();
  struct C {
    const char* sql;
    const char* rows;
  };
  const C cases[] = {
      {"SELECT 1 FROM t GROUP BY ()", "1\n"},
      {"SELECT 1 FROM e GROUP BY ()", "1\n"},
      {"SELECT 1 FROM t GROUP BY GROUPING SETS (())", "1\n"},
      {"SELECT 'x', 2 FROM t WHERE a > 1 GROUP BY ()", "x|2\n"},
      {"SELECT count(*) FROM (SELECT 1 FROM t GROUP BY ()) s", "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(text_rows(ctx, c.sql), c.rows);
  }
}

TEST(NanOrder, ComparisonsTreatNanAsEqualToItselfAndAboveEveryNumber) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE f (id INT, x DOUBLE, y REAL)").collect();
  // Row 1 has NaN in both widths, row 2 sets infinity against a plain number, row 3 has NaN on the
  // right alone, and row 4 shows that a null operand still gives NULL where NaN gives true or
  // false.
  ctx.sql("INSERT INTO f VALUES (1, CAST('NaN' AS DOUBLE), CAST('NaN' AS REAL)), (2, CAST('Infinity' AS DOUBLE), 1), "
          "(3, 1.5, CAST('NaN' AS REAL)), (4, NULL, NULL)")
      .collect();
  const std::string nan = "CAST('NaN' AS DOUBLE)";
  struct C {
    std::string sql;
    std::string rows;
  };
  // The filters follow from the same order. BETWEEN 1 AND NaN admits 1.5, infinity and NaN, since
  // NaN is the top value. NOT IN (NaN, 7) drops row 1 as a match and row 4 because its result is
  // NULL, leaving 2 and 3. greatest and least skip the null of row 4 and return 1.0, and nullif
  // turns NaN into NULL because the two NaNs are equal.
  const C cases[] = {
      {"SELECT " + nan + " = " + nan + ", " + nan + " <> " + nan + ", " + nan + " > 1e308, " + nan +
           " > CAST('Infinity' AS DOUBLE), " + nan + " < 1, " + nan + " >= " + nan + ", " + nan + " <= " + nan,
       "true|false|true|true|false|true|true\n"},
      {"SELECT id, x = y, x > y, x < y, x >= y, x <> y FROM f ORDER BY id",
       "1|true|false|false|true|false\n2|false|true|false|true|true\n3|false|false|true|false|true\n"
       "4|NULL|NULL|NULL|NULL|NULL\n"},
      {"SELECT id FROM f WHERE x = " + nan + " ORDER BY id", "1\n"},
      {"SELECT id FROM f WHERE x > 1e300 ORDER BY id", "1\n2\n"},
      {"SELECT id FROM f WHERE x BETWEEN 1 AND " + nan + " ORDER BY id", "1\n2\n3\n"},
      {"SELECT id FROM f WHERE x IN (" + nan + ", 7) ORDER BY id", "1\n"},
      {"SELECT id FROM f WHERE x NOT IN (" + nan + ", 7) ORDER BY id", "2\n3\n"},
      {"SELECT max(x), min(x), max(y), min(y) FROM f", "NaN|1.5|NaN|1.0\n"},
      {"SELECT id, greatest(x, 1), least(x, 1), nullif(x, " + nan + ") FROM f ORDER BY id",
       "1|NaN|1.0|NULL\n2|inf|1.0|inf\n3|1.5|1.0|1.5\n4|1.0|1.0|NULL\n"},
      {"SELECT id, x IS DISTINCT FROM " + nan + ", x IS NOT DISTINCT FROM y FROM f ORDER BY id",
       "1|false|true\n2|true|false\n3|true|false\n4|true|true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(text_rows(ctx, c.sql), c.rows);
  }
}

// Floats round halves to even, decimals (and numbers written with a fraction) away
// from zero, in literals and columns alike; NaN and values out of range are errors.
TEST(CastToInteger, LiteralsAndColumnsRoundAlike) {
  SessionContext ctx;
  struct C {
    const char* value;
    const char* from_double;
    const char* from_decimal;
  };
  // Ties tell the two rules apart: 2.5 gives 2 as a double but 3 as a decimal, while 3.5 gives 4
  // in both. 2147483647.4 lies above the largest INT yet rounds down to it, so the range check has
  // to apply to the rounded number.
  const C cases[] = {
      {"3.7", "4", "4"},   {"-3.7", "-4", "-4"}, {"2.5", "2", "3"},  {"-2.5", "-2", "-3"},
      {"3.5", "4", "4"},   {"0.5", "0", "1"},    {"-0.4", "0", "0"}, {"2147483647.4", "2147483647", "2147483647"},
  };
  for (const auto& c : cases) {
    for (bool decimal : {false, true}) {
      std::string src = decimal ? "DECIMAL(12, 1)" : "DOUBLE";
      std::string want = std::string(decimal ? c.from_decimal : c.from_double) + "\n";
      SCOPED_TRACE(std::string(c.value) + " " + src);
      EXPECT_EQ(text_rows(ctx, fmt::format("SELECT CAST(CAST({} AS {}) AS INT)", c.value, src)), want);
      EXPECT_EQ(text_rows(ctx, fmt::format("SELECT CAST(x AS INT) FROM (VALUES (CAST({} AS {}))) t(x)", c.value, src)),
                want);
      // A bare literal such as 2.5 is read as a decimal, so it must give 3 like the decimal
      // column; there is no double form of this check.
      if (decimal) {
        EXPECT_EQ(text_rows(ctx, fmt::format("SELECT CAST({} AS INT)", c.value)), want);
      }
    }
  }
  // The two middle values are one step outside INT at either end. text_rows both plans and runs
  // the query, so the error may come from either stage.
  for (const char* bad : {"CAST('NaN' AS DOUBLE)", "2147483648.0", "-2147483649.0", "1e300"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(text_rows(ctx, fmt::format("SELECT CAST({} AS INT)", bad)), std::exception);
    EXPECT_THROW(text_rows(ctx, fmt::format("SELECT CAST(x AS INT) FROM (VALUES ({})) t(x)", bad)), std::exception);
  }
}

TEST(WindowCalls, FilterFeedsOnlyPassingRowsAndIsRefusedWhereNullsCount) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE w (id INT, grp VARCHAR, val INT)").collect();
  ctx.sql("INSERT INTO w VALUES (1, 'a', 10), (2, 'b', 20), (3, 'a', NULL), (4, 'a', 40), (5, 'b', 5)").collect();
  // Take id 4, whose val is 40: the running count has seen 20 and 40, the sum over group a is 10 +
  // 40 = 50, the max stays 10 because 40 fails its filter, and the two-row frame holds a null and
  // 40, which counts as 1. At id 3 that frame holds a row of group b and a null, hence 0.
  EXPECT_EQ(text_rows(ctx,
                      "SELECT id, count(*) FILTER (WHERE val > 15) OVER (ORDER BY id), sum(val) FILTER (WHERE grp = "
                      "'a') OVER (), max(val) FILTER (WHERE val < 30) OVER (PARTITION BY grp ORDER BY id), "
                      "count(val) FILTER (WHERE grp = 'a') OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) "
                      "FROM w ORDER BY id"),
            "1|0|50|10|1\n2|1|50|20|1\n3|1|50|10|0\n4|2|50|10|1\n5|2|50|20|1\n");
  for (const char* sql : {"SELECT row_number() FILTER (WHERE val > 1) OVER (ORDER BY id) FROM w",
                          "SELECT string_agg(grp, ',') FILTER (WHERE val > 1) OVER (ORDER BY id) FROM w"}) {
    SCOPED_TRACE(sql);
    // The exception is caught by hand because its message matters: another kind of error must not
    // pass for a refusal. ADD_FAILURE records the failure and lets the loop go on to the next
    // query.
    try {
      text_rows(ctx, sql);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("This feature is not implemented"), std::string::npos) << e.what();
    }
  }
}

// FLOAT names a four-byte float in casts and the engine's tables, as it does in the
// database's CREATE TABLE (it used to be read as DOUBLE here).
TEST(TypeNames, CastsAndTablesReadTypeNamesAsTheDatabaseDoes) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE n (f FLOAT, r REAL, d DOUBLE, s SMALLINT UNSIGNED)").collect();
  ctx.sql("INSERT INTO n VALUES (1.5, 1.5, 1.5, 1)").collect();
  auto table = one_batch(ctx, "SELECT * FROM n");
  std::string columns;
  // The string lists the types in column order with a space after each, so the expected text ends
  // in a space too.
  for (const auto& f : table->schema()->fields()) columns += f->type()->to_string() + " ";
  EXPECT_EQ(columns, "Float32 Float32 Float64 UInt16 ");
  // The digits do not share one unit: INT8 and FLOAT8 count bytes and become 64-bit types, whereas
  // FLOAT64 counts bits.
  const std::pair<const char*, const char*> cases[] = {
      {"FLOAT", "Float32"},  {"FLOAT4", "Float32"}, {"REAL", "Float32"},           {"DOUBLE", "Float64"},
      {"FLOAT8", "Float64"}, {"FLOAT64", "Float64"}, {"DOUBLE PRECISION", "Float64"}, {"INT2", "Int16"},
      {"INT8", "Int64"},     {"BLOB", "Binary"},    {"DATE", "Date32"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    // Casting NULL leaves no value to convert, so the result depends on the type name alone.
    auto b = one_batch(ctx, std::string("SELECT CAST(NULL AS ") + name + ") AS v");
    EXPECT_EQ(b->schema()->field(0)->type()->to_string(), type);
  }
}

TEST(CastFromText, NumbersMayHaveWhiteSpaceAround) {
  SessionContext ctx;
  EXPECT_EQ(text_rows(ctx, "SELECT CAST(' 12 ' AS INT), CAST('7 ' AS BIGINT), CAST(E'\\t-3\\n' AS INT), "
                           "CAST(' 1.5' AS DOUBLE), CAST(' 2.25 ' AS DECIMAL(5, 2))"),
            "12|7|-3|1.5|2.25\n");
  // AND binds tighter than OR, so the null row enters through IS NULL. The blank text and '1 2'
  // have to be filtered out before the plain CAST reaches them, or the whole query would fail.
  EXPECT_EQ(text_rows(ctx, "SELECT CAST(x AS INT), TRY_CAST(x AS INT) FROM (VALUES (' 12 '), ('7'), (NULL), ('  '), "
                           "('1 2')) t(x) WHERE x IS NULL OR x <> '  ' AND x <> '1 2'"),
            "12|12\n7|7\nNULL|NULL\n");
  // Spaces are ignored around a number but not inside it, and blank text is no number at all;
  // TRY_CAST gives NULL for both, where CAST raises an error.
  EXPECT_EQ(text_rows(ctx, "SELECT TRY_CAST(x AS INT) FROM (VALUES ('  '), ('1 2'), (' 3')) t(x)"), "NULL\nNULL\n3\n");
  EXPECT_THROW(text_rows(ctx, "SELECT CAST('1 2' AS INT)"), std::exception);
  EXPECT_THROW(text_rows(ctx, "SELECT CAST(x AS INT) FROM (VALUES ('  ')) t(x)"), std::exception);
}

TEST(CastToText, TimestampsHaveASpaceAndNoTrailingZeros) {
  SessionContext ctx;
  // The third value lies before 1970: in microseconds from the epoch it is -999999, so dividing
  // toward zero would land on the wrong second. Zeros inside a fraction stay, and just the
  // trailing ones go, as in .250 to .25.
  const char* values[][2] = {
      {"2024-01-15 10:30:00", "2024-01-15 10:30:00"},
      {"2024-03-01 12:00:00.250", "2024-03-01 12:00:00.25"},
      {"1969-12-31 23:59:59.000001", "1969-12-31 23:59:59.000001"},
      {"2024-02-29 00:00:00.1", "2024-02-29 00:00:00.1"},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v[0]);
    std::string want = std::string(v[1]) + "\n";
    EXPECT_EQ(text_rows(ctx, fmt::format("SELECT CAST(TIMESTAMP '{}' AS VARCHAR)", v[0])), want);
    EXPECT_EQ(text_rows(ctx, fmt::format("SELECT CAST(x AS TEXT) FROM (VALUES (TIMESTAMP '{}')) t(x)", v[0])), want);
  }
  EXPECT_EQ(text_rows(ctx, "SELECT CAST(CAST(NULL AS TIMESTAMP) AS VARCHAR)"), "NULL\n");
}

TEST(Like, BackslashEscapesByDefault) {
  SessionContext ctx;
  // C++ halves the backslashes, so SQL sees the pattern '50\%', which matches a literal percent
  // sign and not 50x. Likewise 'a\b' as a pattern means ab, and a pattern needs two backslashes to
  // match one.
  EXPECT_EQ(text_rows(ctx, "SELECT '50%' LIKE '50\\%', '50x' LIKE '50\\%', 'a\\b' LIKE 'a\\b', 'ab' LIKE 'a\\b', "
                           "'a_c' ILIKE 'A\\_C', 'abc' LIKE 'a\\_c', 'a\\b' LIKE 'a\\b' ESCAPE '', "
                           "'50%' LIKE '50!%' ESCAPE '!', 'a\\' LIKE 'a\\\\'"),
            "true|false|false|true|true|false|true|true|true\n");
  EXPECT_EQ(text_rows(ctx, "SELECT x FROM (VALUES ('50%'), ('500')) t(x) WHERE x LIKE '%\\%'"), "50%\n");
}

}  // namespace
}  // namespace engine
