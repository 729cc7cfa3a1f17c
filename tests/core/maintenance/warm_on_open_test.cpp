// Opening a handle on a stored table opens its segments' indexes into the caches in
// the background: the first keyword search of the fresh handle finds them there.

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Settings, WarmOnOpen,
                         ::testing::Values(WarmCase{"Default", nullptr, true}, WarmCase{"On", "1", true}, WarmCase{"Off", "0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
