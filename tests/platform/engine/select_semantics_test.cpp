// Expressions, types and the select list: values no answer reads are not computed,
// NULLIF and set operations keep their types, set-returning calls in the select
// list, window clauses over GROUP BY expressions, casts to fixed-size lists.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace engine {
namespace {

// A query's rows as "a|b" lines, in result order.
std::string lines_of(const SessionContext& ctx, const std::string& sql) {
  std::string out;
  for (const auto& row : testing::rows_of(ctx.sql(sql).collect())) {
    for (size_t c = 0; c < row.size(); ++c)
      out += (c ? "|" : "") + (row[c].kind == 'N' ? std::string("NULL") : row[c].text);
    out += "\n";
  }
  return out;
}

std::string first_type(const SessionContext& ctx, const std::string& sql) {
  return ctx.sql(sql).collect().at(0)->schema()->field(0)->type()->to_string();
}

struct Expected {
  const char* sql;
  const char* rows;
};

void expect_rows(const SessionContext& ctx, const std::vector<Expected>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(lines_of(ctx, c.sql), c.rows);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

SessionContext& tables() {
  static SessionContext* ctx = [] {
    auto* c = new SessionContext();
    for (const char* s : {
             "CREATE TABLE ov (id INT, a BIGINT, c VARCHAR)",
             "INSERT INTO ov VALUES (1, -9223372036854775808, 'x'), (2, 5, '7'), (3, NULL, 'abc')",
             "CREATE TABLE k3 (k INT)",
             "INSERT INTO k3 VALUES (1), (2)",
             "CREATE TABLE cp (cp VARCHAR)",
             "INSERT INTO cp VALUES ('75001'), ('75002'), ('69001'), ('75001'), ('13001')",
         })
      c->sql(s).collect();
    return c;
  }();
  return *ctx;
}

// Each answer is DuckDB's (and PostgreSQL's): the expression that would fail (the
// negation of the smallest BIGINT, a cast of 'x' to INTEGER, a constant overflow)
// cannot reach the answer, so it is not computed.
TEST(UnreachedValues, ExpressionsNoAnswerNeedsAreNotComputed) {
  expect_rows(
      tables(),
      {
          // A derived table's and a LATERAL subquery's columns no one reads.
          {"SELECT count(*) FROM (SELECT - a AS y FROM ov) d", "3\n"},
          {"SELECT l.z FROM ov, LATERAL (SELECT - ov.a AS y, ov.id + 1 AS z) l ORDER BY 1", "2\n3\n4\n"},
          {"SELECT ov.id, l.y FROM ov LEFT JOIN LATERAL (SELECT k3.k AS y, -ov.a AS w FROM k3 WHERE k3.k < ov.id) l "
           "ON true ORDER BY 1, 2",
           "1|NULL\n2|1\n3|1\n3|2\n"},
          // A NULL operand decides the result.
          {"SELECT CAST(NULL AS INTEGER) * CAST(c AS INTEGER) FROM ov", "NULL\nNULL\nNULL\n"},
          {"SELECT CAST(c AS INTEGER) + CAST(NULL AS INTEGER), CAST(NULL AS INTEGER) < CAST(c AS INTEGER) FROM ov",
           "NULL|NULL\nNULL|NULL\nNULL|NULL\n"},
          // An empty subquery or join side matches no row whatever its key.
          {"SELECT id FROM ov WHERE CAST(c AS INTEGER) IN (SELECT k FROM k3 WHERE k > 100)", ""},
          {"SELECT id FROM ov WHERE CAST(c AS INTEGER) NOT IN (SELECT k FROM k3 WHERE k > 100) ORDER BY 1",
           "1\n2\n3\n"},
          {"SELECT id, CAST(c AS INTEGER) IN (SELECT k FROM k3 WHERE k > 100) FROM ov ORDER BY 1",
           "1|false\n2|false\n3|false\n"},
          {"SELECT ov.id, k3.k FROM ov LEFT JOIN (SELECT k FROM k3 WHERE k > 100) k3 ON CAST(ov.c AS INTEGER) = k3.k "
           "ORDER BY 1",
           "1|NULL\n2|NULL\n3|NULL\n"},
          // No group: the select list is computed for no row.
          {"SELECT COALESCE(1, (8 - (-9223372036854775807))), count(*) FROM ov WHERE c = 'zz' GROUP BY c", ""},
          {"SELECT COALESCE(1, (8 - (-9223372036854775807))), count(*) FROM ov GROUP BY c", "1|1\n1|1\n1|1\n"},
      });
  // Where the value is read, the error stands.
  EXPECT_THROW(lines_of(tables(), "SELECT max(y) FROM (SELECT - a AS y FROM ov) d"), std::exception);
  EXPECT_THROW(lines_of(tables(), "SELECT id FROM ov WHERE CAST(c AS INTEGER) IN (SELECT k FROM k3)"), std::exception);
}

// NULLIF is of its first argument's type, as in PostgreSQL and DuckDB; the
// comparison runs in the common type.
TEST(NullIf, TakesTheTypeOfItsFirstArgument) {
  expect_rows(tables(),
              {
                  {"SELECT CAST(NULLIF((-0.5), 0.00) AS VARCHAR), CAST(NULLIF(1.5, 1.50) AS VARCHAR), NULLIF(2, 2.5), "
                   "NULLIF(NULL, 2)",
                   "-0.5|NULL|2|NULL\n"},
              });
  EXPECT_EQ(first_type(tables(), "SELECT NULLIF(CAST(1.5 AS DECIMAL(4, 1)), CAST(2 AS DECIMAL(10, 3)))"),
            "Decimal128(4, 1)");
  EXPECT_EQ(first_type(tables(), "SELECT NULLIF(2, 2.5)"), "Int64");
  EXPECT_EQ(first_type(tables(), "SELECT NULLIF(NULL, 2)"), "Int64");
}

// Decimals merged from branches whose exact common type would pass 38 digits stay
// decimal, of the widest scale (PostgreSQL keeps numeric; a float would lose the
// digits past 2^53). DuckDB keeps the integer digits and rounds 1.25 to 1.3.
TEST(DecimalSetOperations, DecimalsStayDecimal) {
  const std::string both =
      "SELECT CAST(1.25 AS DECIMAL(10, 2)) AS x UNION ALL SELECT CAST(12345678901234567890123456789.5 AS DECIMAL(38, "
      "1))";
  EXPECT_EQ(first_type(tables(), both), "Decimal128(38, 2)");
  expect_rows(tables(), {
                            {("SELECT CAST(x AS VARCHAR) FROM (" + both + ") t ORDER BY x").c_str(),
                             "1.25\n12345678901234567890123456789.50\n"},
                        });
  for (const char* sql : {
           "SELECT CAST(1.25 AS DECIMAL(10, 2)) UNION SELECT CAST(1.5 AS DECIMAL(38, 1))",
           "SELECT CAST(1.25 AS DECIMAL(10, 2)) INTERSECT SELECT CAST(1.5 AS DECIMAL(38, 1))",
           "SELECT CASE WHEN id > 1 THEN CAST(1.25 AS DECIMAL(10, 2)) ELSE CAST(1.5 AS DECIMAL(38, 1)) END FROM ov",
           "SELECT coalesce(CAST(NULL AS DECIMAL(10, 2)), CAST(1.5 AS DECIMAL(38, 1)))",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(first_type(tables(), sql), "Decimal128(38, 2)");
  }
  // A value whose integer digits do not fit at that scale is an error, never rounded.
  EXPECT_THROW(lines_of(tables(),
                        "SELECT CAST(1.25 AS DECIMAL(10, 2)) UNION ALL SELECT "
                        "CAST(1234567890123456789012345678901234567.5 AS DECIMAL(38, 1))"),
               std::exception);
}

// Window PARTITION BY and ORDER BY over GROUP BY expressions read the grouped
// values (answers from DuckDB).
TEST(WindowOverGroups, ClausesOverGroupingExpressions) {
  expect_rows(
      tables(),
      {
          {"SELECT substr(cp, 1, length(cp) - 3) AS blk, count(*) AS n, sum(count(*)) OVER (ORDER BY substr(cp, 1, "
           "length(cp) - 3)) FROM cp GROUP BY substr(cp, 1, length(cp) - 3) ORDER BY 1",
           "13|1|1\n69|1|2\n75|3|5\n"},
          {"SELECT substr(cp, 1, 2) AS blk, count(*) AS n, rank() OVER (PARTITION BY substr(cp, 1, 1) ORDER BY "
           "count(*) "
           "DESC) FROM cp GROUP BY substr(cp, 1, 2), substr(cp, 1, 1) ORDER BY 1",
           "13|1|1\n69|1|1\n75|3|1\n"},
          {"SELECT length(cp) - 3 AS l, count(*), row_number() OVER (ORDER BY length(cp) - 3, count(*)) FROM cp "
           "GROUP BY length(cp) - 3",
           "2|5|1\n"},
          // Over grouping sets.
          {"SELECT substr(cp, 1, length(cp) - 3) AS blk, count(*) AS n, sum(count(*)) OVER (ORDER BY substr(cp, 1, "
           "length(cp) - 3) NULLS LAST) FROM cp GROUP BY ROLLUP (substr(cp, 1, length(cp) - 3)) ORDER BY 1 NULLS LAST",
           "13|1|1\n69|1|2\n75|3|5\nNULL|5|10\n"},
      });
  // A column the grouping does not compute is still refused.
  EXPECT_THROW(
      lines_of(tables(), "SELECT count(*), sum(count(*)) OVER (ORDER BY cp) FROM cp GROUP BY substr(cp, 1, 2)"),
      std::exception);
}

// CAST(x AS T[n]) is a list of exactly n items, as a FLOAT[n] column is.
TEST(FixedSizeListCast, TheSizeIsTheTypes) {
  EXPECT_EQ(first_type(tables(), "SELECT CAST([1, 2, 3] AS FLOAT[3])"), "FixedSizeList(3 x Float32)");
  expect_rows(tables(),
              {
                  {"SELECT CAST([1, 2, 3] AS FLOAT[3]), CAST([1.5, 2] AS DOUBLE[2])", "[1.0, 2.0, 3.0]|[1.5, 2.0]\n"},
                  {"SELECT TRY_CAST([1, 2] AS FLOAT[3])", "NULL\n"},
              });
  EXPECT_THROW(lines_of(tables(), "SELECT CAST([1, 2] AS FLOAT[3])"), std::exception);
  for (const char* size : {"0", "2147483648"}) {
    SCOPED_TRACE(size);
    try {
      lines_of(tables(), fmt::format("SELECT CAST([1, 2] AS FLOAT[{}])", size));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("an array size must lie in 1..2147483647"), std::string::npos) << e.what();
    }
  }
}

// unnest in a select list, as PostgreSQL runs set-returning functions there: a row
// gives as many rows as its longest list (none when all are NULL or empty), calls
// side by side zip with NULLs padding the shorter, the other items repeat (answers
// from DuckDB).
TEST(SelectListUnnest, RowsMultiplyAndCallsZip) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE u (id INT, codes VARCHAR, l1 BIGINT[], l2 VARCHAR[])").collect();
  ctx.sql(
         "INSERT INTO u VALUES (1, 'a,b,c', [1, 2], ['x']), (2, NULL, [], ['y', 'z', 'w']), (3, 'd', NULL, NULL), "
         "(4, 'e', [5], [])")
      .collect();
  expect_rows(
      ctx,
      {
          {"SELECT id, unnest(string_to_array(codes, ',')) AS cc FROM u ORDER BY id, cc", "1|a\n1|b\n1|c\n3|d\n4|e\n"},
          {"SELECT id, unnest(l1), unnest(l2) FROM u ORDER BY id, 3",
           "1|1|x\n1|2|NULL\n2|NULL|w\n2|NULL|y\n2|NULL|z\n4|5|NULL\n"},
          {"SELECT id, unnest(l1) + 1 AS p, id * 10 FROM u ORDER BY id, p", "1|2|10\n1|3|10\n4|6|40\n"},
          {"SELECT unnest([1, 2, 3])", "1\n2\n3\n"},
          {"SELECT unnest(l1) AS x, count(*) FROM u GROUP BY id, l1 ORDER BY x", "1|1\n2|1\n5|1\n"},
          {"SELECT unnest(array_agg(id)) AS v FROM u ORDER BY v", "1\n2\n3\n4\n"},
          {"SELECT DISTINCT unnest(l2) AS v FROM u ORDER BY v", "w\nx\ny\nz\n"},
          {"SELECT id, unnest(l1), row_number() OVER (ORDER BY id) FROM u ORDER BY 1, 2", "1|1|1\n1|2|1\n4|5|4\n"},
          {"SELECT count(*) FROM (SELECT unnest(l1), unnest(l2) FROM u) t", "6\n"},
          {"SELECT id, unnest(l1) FROM u ORDER BY id LIMIT 2", "1|1\n1|2\n"},
          {"SELECT unnest(NULL)", ""},
          // ORDER BY expands its calls with the select list's.
          {"SELECT id, unnest(l1) FROM u ORDER BY unnest(l1) DESC", "4|5\n1|2\n1|1\n"},
          {"SELECT id FROM u ORDER BY unnest(l1)", "1\n1\n4\n"},
          {"SELECT id, unnest(CAST(l1 AS BIGINT[1])) FROM u WHERE id = 4", "4|5\n"},
      });
  // A list longer than a batch is split between batches, in order.
  ConfigOptions small;
  small.execution.batch_size = 3;
  SessionContext c2(small);
  EXPECT_EQ(lines_of(c2,
                     "SELECT a, unnest(l) FROM (VALUES (1, [1, 2, 3, 4, 5, 6, 7]), (2, [8]), (3, [9, 10, 11, "
                     "12])) t(a, l)"),
            "1|1\n1|2\n1|3\n1|4\n1|5\n1|6\n1|7\n2|8\n3|9\n3|10\n3|11\n3|12\n");
  EXPECT_LE(c2.sql("SELECT a, unnest(l) FROM (VALUES (1, [1, 2, 3, 4, 5, 6, 7])) t(a, l)").collect().at(0)->num_rows(),
            3);
  // Where the select list's rows are not yet made, it is refused (as in PostgreSQL).
  for (const char* sql : {"SELECT id FROM u WHERE unnest(l1) > 1", "SELECT count(unnest(l1)) FROM u",
                          "SELECT CASE WHEN id > 1 THEN unnest(l1) END FROM u", "SELECT unnest(id) FROM u",
                          "SELECT count(*) FROM u GROUP BY unnest(l1)"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(lines_of(ctx, sql), std::exception);
  }
}

}  // namespace
}  // namespace engine
