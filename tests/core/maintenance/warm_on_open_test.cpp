// Opening a handle on a stored table opens its segments' indexes into the caches in
// the background: the first keyword search of the fresh handle finds them there.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/cache/caches.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "core/table/read/read.h"
#include "platform/base/temp_dir.h"
#include "support/result_lines.h"
#include "support/scoped_env.h"
#include "telemetry/metrics.h"

namespace {

using namespace vedirivire::core;
using vedirivire::telemetry::metrics::cache_misses_total;

std::uint64_t warm_keyword_misses() { return cache_misses_total().with_label_value("inverted_index").get(); }

std::size_t warm_keyword_hits(const table::Table& t, const std::string& word) {
  KeywordSearchParams params;
  params.column = "body";
  params.query = word;
  return table::read::execute_keyword_search_as_scored(t, params).size();
}

struct WarmCase {
  const char* name;
  const char* setting;
  bool warmed;
};

class WarmOnOpen : public ::testing::TestWithParam<WarmCase> {};

TEST_P(WarmOnOpen, FreshHandleFindsItsKeywordIndexesCachedUnlessTurnedOff) {
  base::TempDir dir = base::TempDir::create("vv-warm-open-");
  test_support::ScopedEnv wal_env{"ROZU_WAL_DIR", (dir.path() / "wal").string()};
  std::string location;
  {
    // Written with the warming off, so that the session's own opens leave the table's
    // first warming to the fresh handle below.
    test_support::ScopedEnv off{"ROZU_WARM_ON_OPEN", "0"};
    sql::SqlSession s;
    s.set_warehouse((dir.path() / "wh").string());
    s.sql("CREATE TABLE t (id BIGINT, body TEXT)");
    s.sql("CREATE INDEX bt ON t (body) USING bm25");
    s.sql("INSERT INTO t VALUES (1, 'alpha beta'), (2, 'beta gamma'), (3, 'gamma alpha')");
    s.sql("INSERT INTO t VALUES (4, 'alpha delta'), (5, 'delta')");
    table::Table t = sql::catalog_ddl::resolve_table(s, "t");
    location = t.location();
    ASSERT_TRUE(table::Table::wait_for_every_index_build(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  }
  // Nothing of the table is cached any more, as in a new process.
  vedirivire::core::cache::purge_index_entries([](const std::string&) { return true; });

  test_support::ScopedEnv setting{"ROZU_WARM_ON_OPEN", GetParam().setting ? std::optional<std::string>(GetParam().setting) : std::nullopt};
  table::Table fresh = table::TableOptions::from_env(location).build();
  ASSERT_TRUE(table::Table::wait_for_every_index_build(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  const std::uint64_t before = warm_keyword_misses();
  EXPECT_EQ(warm_keyword_hits(fresh, "alpha"), 3u);
  const std::uint64_t missed = warm_keyword_misses() - before;
  if (GetParam().warmed) {
    EXPECT_EQ(missed, 0u);
  } else {
    EXPECT_GE(missed, 2u);  // each segment's index is loaded by the search
  }
}

// Rows ids first..first+n-1 of a table (id BIGINT, v FLOAT[2], bucket BIGINT, body
// TEXT): v is [id / 2, id * 37 mod 101] (no two rows at one distance from the queries
// below), bucket id mod 10, body "w<id> common".
std::string vector_rows(int first, int n) {
  std::string text = "INSERT INTO t VALUES ";
  for (int id = first; id < first + n; ++id) {
    if (id > first) text += ", ";
    text += "(" + std::to_string(id) + ", [" + std::to_string(id * 0.5) + ", " + std::to_string(id * 37 % 101) +
            "], " + std::to_string(id % 10) + ", 'w" + std::to_string(id) + " common')";
  }
  return text;
}

// The ids of the k rows of ids 0..rows-1 (as vector_rows writes them) with bucket <
// `below` nearest to (x, y), nearest first.
std::string nearest_ids(int rows, int below, double x, double y, int k) {
  std::vector<std::pair<double, int>> d;
  for (int id = 0; id < rows; ++id) {
    if (id % 10 >= below) continue;
    const double dx = id * 0.5 - x, dy = (id * 37 % 101) - y;
    d.emplace_back(dx * dx + dy * dy, id);
  }
  std::sort(d.begin(), d.end());
  std::string out;
  for (int i = 0; i < k && i < static_cast<int>(d.size()); ++i) out += (i ? "\n" : "") + std::to_string(d[i].second);
  return out;
}

std::uint64_t misses(const char* cache) { return cache_misses_total().with_label_value(cache).get(); }

TEST_P(WarmOnOpen, FreshHandleFindsTheIndexesOfItsSegmentsPredicatesCachedUnlessTurnedOff) {
  base::TempDir dir = base::TempDir::create("vv-warm-open-");
  test_support::ScopedEnv wal_env{"ROZU_WAL_DIR", (dir.path() / "wal").string()};
  std::string location;
  {
    test_support::ScopedEnv off{"ROZU_WARM_ON_OPEN", "0"};
    sql::SqlSession s;
    s.set_warehouse((dir.path() / "wh").string());
    s.sql("CREATE TABLE t (id BIGINT, v FLOAT[2], bucket BIGINT, body TEXT)");
    s.sql("CREATE INDEX tv ON t (v) USING hnsw");
    s.sql("CREATE INDEX tb ON t (bucket) USING bitmap");
    s.sql("CREATE INDEX tt ON t (body) USING bm25");
    s.sql(vector_rows(0, 40));
    s.sql(vector_rows(40, 40));
    location = sql::catalog_ddl::resolve_table(s, "t").location();
    ASSERT_TRUE(table::Table::wait_for_every_index_build(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  }
  vedirivire::core::cache::purge_index_entries([](const std::string&) { return true; });

  test_support::ScopedEnv setting{"ROZU_WARM_ON_OPEN", GetParam().setting ? std::optional<std::string>(GetParam().setting) : std::nullopt};
  table::Table fresh = table::TableOptions::from_env(location).build();
  ASSERT_TRUE(table::Table::wait_for_every_index_build(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  sql::SqlSession reader;
  reader.register_table("fresh_t", fresh);
  const std::uint64_t inverted = misses("inverted_index"), bytes = misses("byte"), vectors = misses("hnsw_ivf");
  EXPECT_EQ(test_support::result_lines(
                reader.sql("SELECT id FROM fresh_t WHERE bucket < 3 ORDER BY l2_distance(v, [10, 50]) LIMIT 5").batches),
            nearest_ids(80, 3, 10, 50, 5));
  if (GetParam().warmed) {
    EXPECT_EQ(misses("inverted_index") - inverted, 0u);
    EXPECT_EQ(misses("byte") - bytes, 0u);
    EXPECT_EQ(misses("hnsw_ivf") - vectors, 0u);
  } else {
    EXPECT_GE(misses("inverted_index") - inverted, 2u);  // each segment's bitmap index is read by the search
  }
  // A text index kept for keyword search is not opened as a predicate's index (its
  // keys are tokens; tens of megabytes a segment at scale): a condition on the text
  // column opens it itself, and is answered from the rows.
  const std::uint64_t text = misses("inverted_index");
  EXPECT_EQ(test_support::result_lines(reader.sql("SELECT id FROM fresh_t WHERE body = 'w42 common'").batches), "42");
  EXPECT_GE(misses("inverted_index") - text, 2u);
}

INSTANTIATE_TEST_SUITE_P(Settings, WarmOnOpen,
                         ::testing::Values(WarmCase{"Default", nullptr, true}, WarmCase{"On", "1", true}, WarmCase{"Off", "0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
