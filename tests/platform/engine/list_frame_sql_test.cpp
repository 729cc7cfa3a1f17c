// Comparisons with every element of a list (ANY / ALL), list containment, window
// frames that exclude rows, and table functions reading columns of earlier FROM
// items. Each query runs in the engine and in DuckDB over the same small tables, in
// one partition and in one partition per row; where PostgreSQL and DuckDB disagree
// the case carries PostgreSQL's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "platform/arrow/builder.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace list_frame_sql_tests {
namespace {

using testing::Row;

const std::vector<std::string> kSetup = {
    "CREATE TABLE t1 (id INT, name VARCHAR, grp VARCHAR, val INT, price DOUBLE)",
    "INSERT INTO t1 VALUES (1, 'alice', 'a', 10, 1.5), (2, 'bob', 'a', 20, 2.5), (3, 'carol', 'b', NULL, 3.0), "
    "(4, 'dave', 'b', 40, NULL), (5, NULL, 'c', 50, 5.5), (6, 'frank', NULL, 60, 6.0), (7, 'grace', 'a', 10, 7.25)",
    "CREATE TABLE arr (id INT, xs INT[], ss VARCHAR[], n INT, x INT)",
    "INSERT INTO arr VALUES (1, [1, 2, 3], ['a', 'b'], 3, 2), (2, [2, NULL], ['b'], 0, NULL), (3, [], [], NULL, 7), "
    "(4, NULL, NULL, 2, 5), (5, [5, 5, 6], ['c', NULL], -1, 5), (6, [10, 20], ['a', 'b', 'c'], 1, 15)",
    "CREATE VIEW excl AS SELECT id, sum(val) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW EXCLUDE "
    "CURRENT ROW) AS s FROM t1",
    // 300 rows, seven peer groups under ORDER BY v.
    "CREATE TABLE many AS SELECT g AS id, g % 7 AS v, CASE WHEN g % 5 = 0 THEN NULL ELSE g * 1.5 END AS x "
    "FROM generate_series(1, 300) t(g)",
};

struct Case {
  std::string sql;
  // PostgreSQL's answer where DuckDB's differs ("a|b" lines); empty: DuckDB's.
  std::string postgres = "";
  bool ordered = false;
};

const std::vector<Case> kCases = {
    // ANY / SOME / ALL over a list: each comparison, NULL elements, NULL operands, empty lists.
    {"SELECT id, x = ANY(xs), x <> ALL(xs), x < ANY(xs), x >= ALL(xs), x > SOME(xs), x <= ALL(xs) FROM arr WHERE "
     "xs IS NOT NULL"},
    {"SELECT id, 2 = ANY(xs), 2 <> ALL(xs), 5 = ALL(xs) FROM arr WHERE xs IS NOT NULL"},
    {"SELECT id FROM arr WHERE 2 = ANY(xs)"},
    {"SELECT id FROM arr WHERE NOT (5 <> ALL(xs))"},
    {"SELECT id, 'b' = ANY(ss), name = ANY(['bob', 'dave', NULL]) FROM arr JOIN t1 USING (id) WHERE id <> 4"},
    {"SELECT id FROM t1 WHERE val = ANY([10, 40]) AND price < ALL([5, 6.5])"},
    {"SELECT NULL = ANY([]::INT[]), NULL = ALL([]::INT[]), 1 = ANY([NULL, 1]), 2 = ANY([NULL, 1]), 2 <> ALL([NULL, "
     "1]), 1 <> ALL([NULL, 1]), 2.5 > ANY([1, 2]), 1 = ANY([1.0, 2.0])"},
    // PostgreSQL: a NULL list gives NULL (DuckDB says false).
    {"SELECT id, 1 = ANY(xs), 1 < ALL(xs) FROM arr WHERE id = 4", "4|NULL|NULL"},
    // Containment: PostgreSQL's NULL elements match nothing (DuckDB skips them).
    {"SELECT id, xs @> [2], [2, 3] <@ xs, xs @> [], xs <@ [1, 2, 3, 5, 6, 10], ss @> ['b'] FROM arr",
     "1|true|true|true|true|true\n2|true|false|true|false|true\n3|false|false|true|true|false\n"
     "4|NULL|NULL|NULL|NULL|NULL\n5|false|false|true|true|false\n6|false|false|true|false|true"},
    {"SELECT [1, 2, 2] @> [2, 2, 2], [1, NULL] @> [1], [1, 2] <@ [2, 1.0], NULL::INT[] @> [1]"},
    {"SELECT id FROM arr WHERE xs @> [5, 6] OR ss <@ ['b']"},
    // Frames excluding the current row, its peer group, or its peers but itself.
    {"SELECT id, sum(val) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW) FROM t1"},
    {"SELECT id, sum(val) OVER w, count(*) OVER w, avg(price) OVER w, min(val) OVER w, max(id) OVER w, "
     "first_value(grp) OVER w, last_value(grp) OVER w, nth_value(grp, 2) OVER w FROM t1 "
     "WINDOW w AS (ORDER BY val RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE TIES)"},
    {"SELECT id, sum(val) OVER w, count(*) OVER w, avg(price) OVER w, min(val) OVER w, max(id) OVER w, "
     "first_value(grp) OVER w, last_value(grp) OVER w, nth_value(grp, 2) OVER w FROM t1 "
     "WINDOW w AS (ORDER BY val GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE GROUP)"},
    {"SELECT id, sum(val) OVER w, count(val) OVER w, min(val) OVER w, first_value(val IGNORE NULLS) OVER w, "
     "last_value(id) OVER w FROM t1 WINDOW w AS (PARTITION BY grp ORDER BY val, id ROWS BETWEEN UNBOUNDED PRECEDING "
     "AND CURRENT ROW EXCLUDE CURRENT ROW)"},
    {"SELECT id, sum(id) OVER (ORDER BY val RANGE BETWEEN 10 PRECEDING AND 10 FOLLOWING EXCLUDE NO OTHERS), "
     "sum(id) OVER (ORDER BY val RANGE BETWEEN 10 PRECEDING AND 10 FOLLOWING EXCLUDE TIES), "
     "sum(id) OVER (ORDER BY val RANGE CURRENT ROW EXCLUDE GROUP) FROM t1"},
    {"SELECT id, count(*) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE CURRENT ROW), "
     "sum(val) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE GROUP), median(val) OVER "
     "(ORDER BY grp ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE TIES) FROM t1"},
    {"SELECT * FROM excl"},
    // Sliding frames over many rows: the retracting path and the recomputing one.
    {"SELECT id, sum(x) OVER w, count(x) OVER w, avg(id) OVER w, max(x) OVER w "
     "FROM many WINDOW w AS (ORDER BY v GROUPS BETWEEN 1 PRECEDING AND 2 FOLLOWING EXCLUDE TIES)"},
    {"SELECT id, sum(x) OVER w, count(*) OVER w, min(x) OVER w, nth_value(id, 3) OVER w FROM many "
     "WINDOW w AS (PARTITION BY v ORDER BY id ROWS BETWEEN 4 PRECEDING AND 3 FOLLOWING EXCLUDE CURRENT ROW)"},
    {"SELECT id, sum(id) OVER w, count(x) OVER w FROM many WINDOW w AS (ORDER BY v RANGE BETWEEN 2 PRECEDING AND "
     "CURRENT ROW EXCLUDE GROUP)"},
    // Window calls over expressions that need casts keep their column names, also
    // through QUALIFY on a select-list alias.
    {"SELECT id, rank() OVER (ORDER BY val * 2 NULLS LAST, id), sum(id) OVER (ORDER BY val + 1 RANGE BETWEEN 10 "
     "PRECEDING AND CURRENT ROW), sum(val) OVER (PARTITION BY price * 2 ORDER BY id) FROM t1"},
    {"SELECT id, val * 2 AS dbl FROM t1 QUALIFY rank() OVER (ORDER BY dbl) <= 3"},
    {"SELECT grp, rank() OVER (ORDER BY sum(val) * 2 DESC NULLS LAST) AS r FROM t1 GROUP BY grp QUALIFY r > 1"},
    // percentile_disc over texts and dates gives a value of their type; a descending
    // order counts the share from the greatest value.
    {"SELECT grp, percentile_disc(0.5) WITHIN GROUP (ORDER BY name), percentile_disc(0.5) WITHIN GROUP (ORDER BY val "
     "DESC), quantile_disc(price, 0.3) FROM t1 GROUP BY grp"},
    {"SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY d), percentile_disc(0.5) WITHIN GROUP (ORDER BY d DESC), "
     "percentile_disc(0.25) WITHIN GROUP (ORDER BY x DESC), percentile_disc(0.75) WITHIN GROUP (ORDER BY x) FROM "
     "(VALUES (DATE '2024-01-01', 1), (DATE '2024-02-01', 2), (DATE '2024-03-01', 3), (DATE '2024-04-01', 4)) v(d, x)"},
    {"SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY name) FROM t1 WHERE false"},
    // Table functions whose arguments read columns of earlier FROM items, with or
    // without LATERAL, in joins, and inside correlated subqueries.
    {"SELECT t1.id, g FROM t1, generate_series(1, t1.id) AS s(g) WHERE t1.id < 4"},
    {"SELECT t1.id, g FROM t1, LATERAL generate_series(t1.val, 30, 10) AS s(g)"},
    {"SELECT arr.id, u FROM arr CROSS JOIN LATERAL unnest(arr.xs) AS s(u)"},
    {"SELECT id, unnest FROM arr, unnest(xs)"},
    {"SELECT arr.id, u.* FROM arr, unnest(arr.ss) WITH ORDINALITY AS u(s, o)"},
    {"SELECT arr.id, u.* FROM arr LEFT JOIN LATERAL unnest(arr.xs) WITH ORDINALITY AS u(v, o) ON true"},
    {"SELECT arr.id, u.v FROM arr LEFT JOIN LATERAL unnest(list_concat(arr.xs, [arr.x])) AS u(v) ON true"},
    {"SELECT arr.id, u.v FROM arr LEFT JOIN LATERAL unnest(arr.xs) AS u(v) ON u.v > 1"},
    {"SELECT arr.id, g FROM arr LEFT JOIN LATERAL generate_series(arr.x, arr.n, -2) AS s(g) ON true"},
    {"SELECT arr.id, g, r FROM arr, range(arr.n) AS s(g), range(arr.x, 9, arr.n + 2) AS t(r) WHERE arr.n >= 0"},
    {"SELECT arr.id, g FROM arr, generate_series(arr.id) AS s(g)"},
    {"SELECT arr.id, r FROM arr JOIN LATERAL range(arr.n) AS r(r) ON r.r > 0"},
    {"SELECT arr.id, r FROM arr LEFT JOIN LATERAL range(arr.n) AS r(r) ON true"},
    {"SELECT arr.id, count(*), sum(g) FROM arr, generate_series(arr.n, arr.x) s(g) GROUP BY arr.id"},
    {"SELECT a.id, d FROM arr a, generate_series(DATE '2024-01-01' + a.x, DATE '2024-01-10', INTERVAL 2 DAY) AS s(d)"},
    {"SELECT t1.id, a.id, u FROM t1 JOIN arr a ON a.id = t1.id, unnest(a.xs) AS s(u) WHERE u > t1.id"},
    {"SELECT a.id, s.g, u.v FROM arr a, generate_series(1, a.n) s(g), unnest(a.xs) u(v) WHERE u.v > s.g"},
    {"SELECT id, (SELECT sum(g) FROM generate_series(1, t1.id) s(g)) FROM t1"},
    {"SELECT id, (SELECT count(*) FROM unnest(arr.xs) s(u) WHERE u > arr.x) FROM arr"},
    {"SELECT id FROM arr WHERE EXISTS (SELECT 1 FROM unnest(xs) s(u) WHERE u = x)"},
    {"SELECT count(*), sum(u), count(DISTINCT v) FROM many, unnest([many.v, many.id]) s(u)"},
};

std::unique_ptr<SessionContext> engine_with_tables() {
  ConfigOptions config;
  config.execution.target_partitions = 4;
  auto ctx = std::make_unique<SessionContext>(config);
  for (const auto& s : kSetup) ctx->sql(s).collect();
  return ctx;
}

// The same tables with one partition per row.
std::unique_ptr<SessionContext> engine_with_partitioned_tables() {
  auto one = engine_with_tables();
  auto ctx = engine_with_tables();
  for (const auto& name : {"t1", "arr", "many"}) {
    auto batches = one->sql(std::string("SELECT * FROM ") + name).collect();
    std::vector<std::vector<arrow::RecordBatchPtr>> parts;
    for (const auto& b : batches)
      for (int64_t r = 0; r < b->num_rows(); ++r) parts.push_back({b->slice(r, 1)});
    ctx->deregister_table(name);
    ctx->register_table(name, std::make_shared<MemTable>(batches.at(0)->schema(), parts));
  }
  return ctx;
}

TEST(ListFrameSql, MatchesDuckDbOrPostgres) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  std::vector<std::string> queries;
  for (const auto& c : kCases) queries.push_back(c.sql);
  auto answers = testing::run_duckdb(kSetup, queries);
  ASSERT_EQ(answers.size(), kCases.size());
  auto plain = engine_with_tables();
  auto parted = engine_with_partitioned_tables();
  for (size_t i = 0; i < kCases.size(); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.sql);
    std::vector<Row> want;
    if (!c.postgres.empty()) {
      want = testing::parse_rows(c.postgres);
    } else {
      ASSERT_FALSE(answers[i].error) << "DuckDB failed: " << *answers[i].error;
      want = answers[i].rows;
    }
    for (auto* ctx : {plain.get(), parted.get()}) {
      std::vector<Row> got;
      try {
        got = testing::rows_of(ctx->sql(c.sql).collect());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "engine failed: " << e.what();
        continue;
      }
      auto diff = testing::compare_rows(want, got, c.ordered);
      EXPECT_TRUE(diff.empty()) << (ctx == plain.get() ? "one partition: " : "one partition per row: ") << diff;
    }
  }
}

TEST(ListFrameSql, ClearErrors) {
  auto ctx = engine_with_tables();
  for (const char* sql : {"SELECT 1 = ANY(2)", "SELECT DATE '2024-01-01' = ANY(xs) FROM arr",
                          "SELECT xs @> 1 FROM arr", "SELECT xs @> [DATE '2024-01-01'] FROM arr",
                          "SELECT sum(val) OVER (ORDER BY id ROWS CURRENT ROW EXCLUDE OTHERS) FROM t1",
                          "SELECT * FROM t1, unnest(t1.id)", "SELECT * FROM t1, generate_series(1, t1.name)",
                          "SELECT * FROM t1, generate_series(1, nosuch.id)",
                          "SELECT * FROM t1, generate_series(1, 5, t1.id - 1)"}) {
    SCOPED_TRACE(sql);
    EXPECT_ANY_THROW(ctx->sql(sql).collect());
  }
}

// approx_percentile_cont: up to a thousand values it is exact (DuckDB's quantile_cont
// over the same rows); over more its answer's rank is within pi / (2 * centroids) of
// the asked fraction of the rows, however the rows are split over partitions.
TEST(ListFrameSql, ApproxPercentileWithinItsAccuracy) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  const std::string small = "SELECT g % 7 AS grp, CAST((g * 37) % 101 + g * 0.25 AS DOUBLE) AS x FROM generate_series(1, 900) s(g)";
  std::vector<std::string> queries;
  for (double p : {0.0, 0.1, 0.37, 0.5, 0.99, 1.0}) {
    queries.push_back(fmt::format("SELECT grp, quantile_cont(x, {}) FROM ({}) d GROUP BY grp", p, small));
  }
  auto answers = testing::run_duckdb({}, queries);
  auto ctx = engine_with_tables();
  for (size_t i = 0; i < queries.size(); ++i) {
    auto sql = queries[i];
    sql.replace(sql.find("quantile_cont"), 13, "approx_percentile_cont");
    SCOPED_TRACE(sql);
    ASSERT_FALSE(answers[i].error) << *answers[i].error;
    auto diff = testing::compare_rows(answers[i].rows, testing::rows_of(ctx->sql(sql).collect()), false);
    EXPECT_TRUE(diff.empty()) << diff;
  }

  // 300 000 skewed values over 16 partitions.
  ConfigOptions config;
  config.execution.target_partitions = 4;
  SessionContext big(config);
  auto batches = big.sql("SELECT exp(((g * 7919) % 300000) / 30000.0) + (g % 13) AS x FROM generate_series(1, 300000) s(g)")
                     .collect();
  std::vector<std::vector<arrow::RecordBatchPtr>> parts(16);
  std::vector<double> sorted;
  size_t k = 0;
  for (const auto& b : batches) {
    parts[k++ % 16].push_back(b);
    const auto& x = b->column(0)->as<arrow::Float64Array>();
    for (int64_t r = 0; r < x.length(); ++r) sorted.push_back(x.value(r));
  }
  std::sort(sorted.begin(), sorted.end());
  big.register_table("skew", std::make_shared<MemTable>(batches.at(0)->schema(), parts));
  for (int centroids : {20, 100, 400}) {
    for (double p : {0.001, 0.05, 0.25, 0.5, 0.8, 0.999}) {
      auto sql = fmt::format("SELECT approx_percentile_cont({}, {}) WITHIN GROUP (ORDER BY x) FROM skew", p, centroids);
      SCOPED_TRACE(sql);
      auto rows = testing::rows_of(big.sql(sql).collect());
      ASSERT_EQ(rows.size(), 1u);
      double answer = std::stod(rows[0][0].text);
      // The answer's rank: the share of values below it, up to the share at or below it.
      auto lo = std::lower_bound(sorted.begin(), sorted.end(), answer) - sorted.begin();
      auto hi = std::upper_bound(sorted.begin(), sorted.end(), answer) - sorted.begin();
      double n = static_cast<double>(sorted.size() - 1);
      double want = p * n;
      double off = want < static_cast<double>(lo) ? static_cast<double>(lo) - want
                   : want > static_cast<double>(hi) ? want - static_cast<double>(hi)
                                                    : 0.0;
      EXPECT_LE(off / n, std::numbers::pi / (2 * centroids));
    }
  }
}

// The sketch stays small: at most about `centroids` centroids whatever the row count.
TEST(ListFrameSql, ApproxPercentileStateIsBounded) {
  auto fn = functions::find_extended_aggregate("approx_percentile_cont");
  ASSERT_TRUE(fn);
  for (int64_t centroids : {10, 100}) {
    std::vector<arrow::DataTypePtr> types{arrow::float64(), arrow::float64(), arrow::int64()};
    auto acc = fn->accumulator(AccumulatorArgs{arrow::float64(), types, false, "p"});
    for (int b = 0; b < 50; ++b) {
      arrow::Float64Builder x, p;
      arrow::Int64Builder c;
      for (int i = 0; i < 2000; ++i) {
        x.append(std::sin(b * 2000.0 + i) * 1000);
        p.append(0.5);
        c.append(centroids);
      }
      acc->update_batch({x.finish(), p.finish(), c.finish()});
    }
    auto state = acc->state();
    auto means = state.at(0).array_value()->as<arrow::ListArray>().value_length(0);
    EXPECT_GT(means, centroids / 4);
    EXPECT_LE(means, centroids);
    // sin() values are spread symmetrically around 0.
    EXPECT_NEAR(acc->evaluate().float_value(), 0.0, 1000 * std::numbers::pi / centroids);
  }
  auto bad = fn->accumulator(AccumulatorArgs{arrow::float64(), {arrow::float64(), arrow::float64(), arrow::int64()}, false, "p"});
  arrow::Float64Builder x, p;
  arrow::Int64Builder c;
  x.append(1);
  p.append(0.5);
  c.append(0);
  EXPECT_ANY_THROW(bad->update_batch({x.finish(), p.finish(), c.finish()}));
}

}  // namespace
}  // namespace list_frame_sql_tests
}  // namespace engine
