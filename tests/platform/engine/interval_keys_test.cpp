// Intervals as keys: grouping, DISTINCT, joins, IN, set operations, window
// partitions and repartitioning treat intervals of equal length (a month as 30 days,
// a day as 24 hours) as one value, as their comparisons do; a group shows the first
// of its values seen.

#include <gtest/gtest.h>

#include "oracle_queries.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace interval_keys_tests {
namespace {

const std::vector<std::string> kSetup = {
    "CREATE TABLE ik (id INT, k INTERVAL, v INT)",
    "INSERT INTO ik VALUES (1, INTERVAL '30 days', 1), (2, INTERVAL '1 month', 2), (3, INTERVAL '720 hours', 4), "
    "(4, INTERVAL '1 day', 8), (5, INTERVAL '24 hours', 16), (6, NULL, 32), (7, INTERVAL '-1 month 30 days', 64), "
    "(8, INTERVAL '0 seconds', 128), (9, INTERVAL '86400 seconds', 256), (10, NULL, 512), "
    "(11, INTERVAL '2 months -30 days', 1024)",
    "CREATE TABLE ik2 (k INTERVAL, tag VARCHAR)",
    "INSERT INTO ik2 VALUES (INTERVAL '1 month', 'm'), (INTERVAL '1440 minutes', 'd'), (INTERVAL '0 days', 'z'), "
    "(NULL, 'n'), (INTERVAL '7 days', 'w')",
    // Many rows over 40 lengths, each written three ways.
    "CREATE TABLE ikb AS SELECT i, CASE i % 3 WHEN 0 THEN INTERVAL '1 month' WHEN 1 THEN INTERVAL '30 days' ELSE "
    "INTERVAL '720 hours' END * (i % 40) AS k FROM range(0, 6000) t(i)",
};

// The interval shown by a group depends on which row came first, which is not
// fixed once rows are spread over partitions: these queries show lengths.
const std::vector<std::string> kQueries = {
    "SELECT extract(epoch FROM k), count(*), sum(v) FROM ik GROUP BY k",
    "SELECT extract(epoch FROM k), id > 5, count(*) FROM ik GROUP BY k, id > 5",
    "SELECT extract(epoch FROM k) FROM (SELECT DISTINCT k FROM ik) s",
    "SELECT count(DISTINCT k), count(k) FROM ik",
    "SELECT id % 2, count(DISTINCT k) FROM ik GROUP BY id % 2",
    "SELECT ik.id, ik2.tag FROM ik JOIN ik2 ON ik.k = ik2.k",
    "SELECT ik.id, ik2.tag FROM ik JOIN ik2 USING (k)",
    "SELECT ik.id, ik2.tag FROM ik LEFT JOIN ik2 ON ik.k = ik2.k",
    "SELECT ik.id, ik2.tag FROM ik FULL JOIN ik2 ON ik.k = ik2.k",
    "SELECT ik.id, ik2.tag FROM ik JOIN ik2 ON ik.k IS NOT DISTINCT FROM ik2.k",
    "SELECT id FROM ik WHERE k IN (SELECT k FROM ik2)",
    "SELECT id FROM ik WHERE k NOT IN (SELECT k FROM ik2 WHERE k IS NOT NULL)",
    "SELECT id FROM ik WHERE EXISTS (SELECT 1 FROM ik2 WHERE ik2.k = ik.k)",
    "SELECT id FROM ik WHERE NOT EXISTS (SELECT 1 FROM ik2 WHERE ik2.k = ik.k)",
    "SELECT id, k IN (INTERVAL '30 days', INTERVAL '24 hours'), k NOT IN (INTERVAL '0 days', INTERVAL '1 day') FROM ik",
    "SELECT extract(epoch FROM k) FROM (SELECT k FROM ik UNION SELECT k FROM ik2) s",
    "SELECT extract(epoch FROM k) FROM (SELECT k FROM ik2 INTERSECT SELECT k FROM ik) s",
    "SELECT extract(epoch FROM k) FROM (SELECT k FROM ik2 EXCEPT SELECT k FROM ik) s",
    "SELECT extract(epoch FROM k) FROM (SELECT k FROM ik INTERSECT ALL SELECT k FROM ik2) s",
    "SELECT extract(epoch FROM k) FROM (SELECT k FROM ik EXCEPT ALL SELECT k FROM ik2) s",
    "SELECT id, count(*) OVER (PARTITION BY k), sum(v) OVER (PARTITION BY k ORDER BY id) FROM ik",
    "WITH RECURSIVE r(k) AS (SELECT INTERVAL '1 month' UNION SELECT INTERVAL '30 days' FROM r) SELECT count(*) FROM r",
    "SELECT extract(epoch FROM k), count(*) FROM ikb GROUP BY k",
    "SELECT count(DISTINCT k), count(*) FROM ikb",
    "SELECT count(*) FROM ikb a JOIN ik2 b ON a.k = b.k",
    "SELECT id, k = ANY([INTERVAL '1 month', INTERVAL '1 day']), k <> ALL([INTERVAL '0 days']) FROM ik",
    "SELECT id, list_contains([INTERVAL '1 month'], k), list_position([INTERVAL '1 day', INTERVAL '1 month'], k) "
    "FROM ik",
    "SELECT id, CASE k WHEN INTERVAL '30 days' THEN 'month' WHEN INTERVAL '1 day' THEN 'day' ELSE 'other' END, "
    "nullif(k, INTERVAL '30 days') IS NULL FROM ik",
    "SELECT extract(epoch FROM k), count(*) FROM ik GROUP BY ROLLUP (k)",
    "SELECT DISTINCT ON (k) extract(epoch FROM k), id FROM ik ORDER BY k, id",
    "SELECT array_length(array_agg(DISTINCT k)) FROM ik",
    // Inside lists.
    "SELECT id, [k] = [INTERVAL '30 days'], [k] < [INTERVAL '2 days'], [k, NULL] = [INTERVAL '30 days', NULL] FROM ik",
    "SELECT [10] < [9], [1, NULL] = [1, NULL], [1] < [1, 2], [NULL] < [1]",
    "SELECT count(*), sum(v) FROM ik GROUP BY [k, INTERVAL '1 day']",
    "SELECT count(DISTINCT [k]), count(DISTINCT [k, INTERVAL '1 day' * (id % 2)]) FROM ik",
    "SELECT count(*) FROM (SELECT [a.k] AS l FROM ik a) x JOIN (SELECT [b.k] AS l FROM ik2 b) y USING (l)",
};

TEST(IntervalKeys, EqualLengthsAreOneKey) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  for (size_t partitions : {1, 4}) {
    SCOPED_TRACE(partitions);
    testing::expect_queries_match_duckdb(kSetup, kQueries, partitions);
  }
}

// Over one partition the rows come in order: a group shows its first interval as
// written, as in DuckDB (and PostgreSQL's hash aggregation).
TEST(IntervalKeys, AGroupShowsItsFirstValue) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  testing::expect_queries_match_duckdb(kSetup,
                                       {
                                           "SELECT k, count(*), min(id) FROM ik GROUP BY k",
                                           "SELECT DISTINCT k FROM ik",
                                           "SELECT k, count(*) FROM (SELECT k FROM ik WHERE id > 2) s GROUP BY k",
                                       },
                                       1);
}

// Array containment and de-duplication inside lists: DuckDB compares the intervals
// as written there, PostgreSQL (whose answers these are) by length, as everywhere else.
TEST(IntervalKeys, ListContainmentAndDistinctElementsGoByLength) {
  ConfigOptions config;
  config.execution.target_partitions = 1;
  SessionContext ctx(config);
  for (const auto& s : kSetup) ctx.sql(s).collect();
  auto rows =
      testing::rows_of(ctx.sql("SELECT id, [k] @> [INTERVAL '30 days'], [INTERVAL '1 day'] <@ [INTERVAL '1 hour', k], "
                               "array_length(list_distinct([coalesce(k, INTERVAL '1 hour'), INTERVAL '720 hours', "
                               "INTERVAL '1 month'])) FROM ik ORDER BY id")
                           .collect());
  auto want = testing::parse_rows(
      "1|true|false|1\n2|true|false|1\n3|true|false|1\n4|false|true|2\n5|false|true|2\n6|false|false|2\n"
      "7|false|false|2\n8|false|false|2\n9|false|true|2\n10|false|false|2\n11|true|false|1\n");
  auto diff = testing::compare_rows(want, rows, true);
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
}  // namespace interval_keys_tests
}  // namespace engine
