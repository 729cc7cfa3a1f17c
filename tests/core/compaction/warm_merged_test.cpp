// A segment that a merge swaps in (OPTIMIZE's or the write path's own) has what its
// first searches and filtered reads load opened into the caches by the merge: the
// first filtered nearest-rows search after it loads nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/compaction/background_merge.h"
#include "core/manifest/manager/manager.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/table/handle/mod.h"
#include "platform/base/temp_dir.h"
#include "support/result_lines.h"
#include "support/scoped_env.h"
#include "telemetry/metrics.h"

namespace warm_merged_test {

using namespace vedirivire::core;
using vedirivire::telemetry::metrics::cache_misses_total;

// Rows ids first..first+n-1 of t (id BIGINT, v FLOAT[2], bucket BIGINT): v is
// [id / 2, id * 37 mod 101] (no two rows at one distance from the query below),
// bucket id mod 10.
std::string rows_of(int first, int n) {
  std::string text = "INSERT INTO t VALUES ";
  for (int id = first; id < first + n; ++id) {
    if (id > first) text += ", ";
    text += "(" + std::to_string(id) + ", [" + std::to_string(id * 0.5) + ", " + std::to_string(id * 37 % 101) +
            "], " + std::to_string(id % 10) + ")";
  }
  return text;
}

// The k nearest of ids 0..rows-1 to (x, y) among those with bucket < below, by brute force.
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

struct MergeCase {
  const char* name;
  bool optimize;  // else the write path's merges of many small segments
};

class WarmMerged : public ::testing::TestWithParam<MergeCase> {};

TEST_P(WarmMerged, FirstFilteredSearchAfterTheSwapLoadsNothing) {
  compaction::enable_background_merges();
  base::TempDir dir = base::TempDir::create("vv-warm-merged-");
  test_support::ScopedEnv wal_env{"ROZU_WAL_DIR", (dir.path() / "wal").string()};
  test_support::ScopedEnv auto_merge{"ROZU_AUTO_MERGE", GetParam().optimize ? std::optional<std::string>("0") : std::nullopt};
  test_support::ScopedEnv idle{"ROZU_AUTO_MERGE_IDLE_MS", "0"};
  sql::SqlSession s;
  s.set_warehouse((dir.path() / "wh").string());
  s.sql("CREATE TABLE t (id BIGINT, v FLOAT[2], bucket BIGINT)");
  s.sql("CREATE INDEX tv ON t (v) USING hnsw");
  s.sql("CREATE INDEX tb ON t (bucket) USING bitmap");
  constexpr int kCalls = 12, kRows = 10;
  for (int c = 0; c < kCalls; ++c) s.sql(rows_of(c * kRows, kRows));
  table::Table t = sql::catalog_ddl::resolve_table(s, "t");
  ASSERT_TRUE(table::Table::wait_for_every_index_build(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  if (GetParam().optimize) s.sql("OPTIMIZE TABLE t");
  ASSERT_TRUE(compaction::wait_for_merges(t, std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  const auto live = manifest::ManifestManager(t.store(), "", t.location()).latest().entries;
  ASSERT_LT(live.size(), static_cast<std::size_t>(kCalls));
  std::size_t merged = 0;
  for (const auto& e : live) merged += e.file_path.find("compacted_") != std::string::npos;
  ASSERT_GE(merged, 1u);

  const char* caches[] = {"inverted_index", "byte", "hnsw_ivf", "block_cache"};
  std::vector<std::uint64_t> before;
  for (const char* c : caches) before.push_back(misses(c));
  EXPECT_EQ(test_support::result_lines(
                s.sql("SELECT id FROM t WHERE bucket < 3 ORDER BY l2_distance(v, [10, 50]) LIMIT 5").batches),
            nearest_ids(kCalls * kRows, 3, 10, 50, 5));
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(misses(caches[i]) - before[i], 0u) << caches[i];
}

INSTANTIATE_TEST_SUITE_P(Swaps, WarmMerged,
                         ::testing::Values(MergeCase{"Optimize", true}, MergeCase{"WritePathMerge", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace warm_merged_test
