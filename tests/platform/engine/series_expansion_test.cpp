// generate_series and range over dates and timestamps whose arguments read earlier
// FROM items: each input batch expands in one pass (no query per outer value), with
// the answers of the same calls over constants.

#include <gtest/gtest.h>

#include "oracle_queries.h"
#include "platform/engine/common/error.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace series_expansion_tests {
namespace {

// Checks series expansion in three ways over one set of tables: the answers are compared with
// DuckDB's, EXPLAIN output is searched for the operator that does the work, and bad steps must
// fail with a known message. The tests share only these constant statements; each session runs
// them afresh before any query that reads s or many. The rows of s cover the edges of a series:
// month ends, a leap day, negative steps, NULL bounds or steps, a start already past its end (id
// 4) and equal bounds (id 7).
const std::vector<std::string> kSetup = {
    "CREATE TABLE s (id INT, a DATE, b DATE, st INTERVAL, ts TIMESTAMP)",
    "INSERT INTO s VALUES (1, DATE '2024-01-31', DATE '2024-06-30', INTERVAL '1 month', TIMESTAMP '2024-01-31 "
    "10:00:00'), (2, DATE '2024-03-01', DATE '2024-02-27', INTERVAL '-1 day', TIMESTAMP '2024-02-29 23:00:00'), "
    "(3, NULL, DATE '2024-01-01', INTERVAL '1 day', NULL), (4, DATE '2024-01-05', DATE '2024-01-01', INTERVAL '1 "
    "day', TIMESTAMP '2024-01-01 00:00:00'), (5, DATE '2024-01-01', DATE '2024-01-02', NULL, TIMESTAMP '2024-03-31 "
    "00:00:00'), (6, DATE '2023-11-30', DATE '2023-08-31', INTERVAL '-1 month', TIMESTAMP '2023-12-31 12:30:00'), "
    "(7, DATE '2024-02-10', DATE '2024-02-10', INTERVAL '1 year', TIMESTAMP '2024-02-29 12:00:00')",
    // Several batches of input rows.
    "CREATE TABLE many AS SELECT i, DATE '2024-01-01' + CAST(i % 40 AS INT) AS d FROM range(0, 3000) t(i)",
};

// With s.a, s.b and s.st, id 2 counts down from March 1 to February 27, four values for
// generate_series and three for range, which leaves out the end. In id 7 both bounds are equal, so
// generate_series gives one value and range none. The LEFT JOIN forms must still keep such an
// outer row, with a NULL g. In the last query the 3000 rows of many hold 40 dates, 75 times each:
// the first 19 dates give 190 values, the other 21 give none, so count(g) is 14250 and count(*) is
// 15825. No query has an ORDER BY, so row order is not part of the answer.
const std::vector<std::string> kQueries = {
    "SELECT id, g FROM s, generate_series(s.a, s.b, s.st) AS t(g)",
    "SELECT id, g FROM s, range(s.a, s.b, s.st) AS t(g)",
    "SELECT id, g FROM s LEFT JOIN LATERAL generate_series(s.a, s.b, s.st) AS t(g) ON true",
    "SELECT id, g FROM s LEFT JOIN LATERAL range(s.a, s.b, s.st) AS t(g) ON true",
    "SELECT id, g FROM s, generate_series(s.ts, s.ts + INTERVAL '3 months', INTERVAL '1 month') t(g)",
    "SELECT id, g FROM s, range(s.ts, s.ts + INTERVAL '1 day', INTERVAL '8 hours') t(g)",
    "SELECT id, g FROM s, generate_series(s.ts, s.ts - INTERVAL '1 day', INTERVAL '-7 hours 30 minutes') t(g)",
    "SELECT id, g FROM s, generate_series(s.ts, TIMESTAMP '2024-03-01 00:00:00', INTERVAL '1 month 1 day') t(g)",
    "SELECT id, g FROM s, generate_series(DATE '2024-01-01', s.b, INTERVAL '1 week') t(g) WHERE id < 3",
    "SELECT id, g + INTERVAL '1 day', extract(day FROM g) FROM s CROSS JOIN LATERAL generate_series(s.a, s.a + "
    "INTERVAL '2 days', INTERVAL '1 day') t(g)",
    "SELECT id, g FROM s, generate_series(s.a, s.b, NULL) t(g)",
    "SELECT id, g FROM s, range(s.a, s.ts, INTERVAL '1 month 12 hours') t(g)",
    "SELECT id, g FROM s, generate_series(s.ts, s.a, INTERVAL '-20 days') t(g)",
    "SELECT id, g FROM s LEFT JOIN LATERAL generate_series(s.a, NULL, s.st) t(g) ON true",
    // Correlation with an enclosing query.
    "SELECT id, (SELECT count(*) FROM generate_series(s.a, s.b, INTERVAL '1 day')) FROM s",
    "SELECT id, (SELECT max(g) FROM generate_series(s.a, s.b, s.st) t(g)) FROM s",
    "SELECT id FROM s WHERE EXISTS (SELECT 1 FROM generate_series(s.a, s.b, s.st) t(g) WHERE g = TIMESTAMP "
    "'2024-02-29 00:00:00')",
    "SELECT id, (SELECT count(*) FROM s AS s2, generate_series(s2.a, s.b, INTERVAL '1 month') t(g) WHERE s2.id <= "
    "s.id) FROM s",
    "SELECT d, count(*), min(g), max(g) FROM many, generate_series(many.d, many.d + INTERVAL '10 days', INTERVAL '3 "
    "days') t(g) GROUP BY d",
    "SELECT count(*), count(g) FROM many LEFT JOIN LATERAL range(many.d, DATE '2024-01-20', INTERVAL '1 day') t(g) "
    "ON true",
};

TEST(SeriesExpansion, DatesAndTimestampsFromColumnsAgreeWithDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  // One partition and several, since splitting the input must not change the answers.
  for (size_t partitions : {1, 3}) {
    SCOPED_TRACE(partitions);
    testing::expect_queries_match_duckdb(kSetup, kQueries, partitions);
  }
}

// Joins every cell of the plan's rows into one text, a line break after each, so callers can
// search it for an operator name without knowing which row or column holds it.
std::string explain(SessionContext& ctx, const std::string& sql) {
  std::string text;
  for (const auto& row : testing::rows_of(ctx.sql("EXPLAIN " + sql).collect()))
    for (const auto& c : row) text += c.text + "\n";
  return text;
}

// A plan with DependentJoinExec could return the same rows, so comparing answers would not show
// the difference; the plan text does.
TEST(SeriesExpansion, ColumnArgumentsExpandEachBatchInOnePass) {
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  // Covers an inner join, a left join, a literal NULL step and, over many, integer bounds with no
  // step.
  for (const char* sql : {
           "SELECT id, g FROM s, generate_series(s.a, s.b, s.st) AS t(g)",
           "SELECT id, g FROM s LEFT JOIN LATERAL range(s.ts, s.ts + INTERVAL '1 day', INTERVAL '8 hours') t(g) ON "
           "true",
           "SELECT id, g FROM s, generate_series(s.a, s.b, NULL) t(g)",
           "SELECT i, g FROM many, range(i, i + 3) t(g)",
       }) {
    SCOPED_TRACE(sql);
    auto text = explain(ctx, sql);
    EXPECT_NE(text.find("ExpandJoinExec"), std::string::npos) << text;
    EXPECT_EQ(text.find("DependentJoinExec"), std::string::npos) << text;
  }
}

TEST(SeriesExpansion, BadStepsFailAsOverConstants) {
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  struct C {
    const char* sql;
    const char* text;
  };
  // The step s.st - s.st is zero only once a row's interval is read, so that check cannot rest on
  // a constant. The fourth case has constant arguments only and must give the same message as the
  // first.
  const C cases[] = {
      {"SELECT * FROM s, generate_series(s.a, s.b, INTERVAL '0 days')", "the step must not be zero"},
      {"SELECT * FROM s, range(s.ts, s.ts, s.st - s.st)", "the step must not be zero"},
      {"SELECT * FROM s, generate_series(s.a, s.b, INTERVAL '1 month -1 day')", "mixes forward and backward parts"},
      {"SELECT * FROM generate_series(DATE '2024-01-01', DATE '2024-02-01', INTERVAL '0 seconds')",
       "the step must not be zero"},
      {"SELECT * FROM s, generate_series(s.a, s.b)", "needs an interval step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      // Planning and execution both run inside the try, so the error may come from either.
      ctx.sql(c.sql).collect();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      // Only a part of the message is compared, so text around it may change.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace series_expansion_tests
}  // namespace engine
