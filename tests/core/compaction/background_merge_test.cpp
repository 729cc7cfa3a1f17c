// The merges of small segments that commits start by themselves: the tiered plan,
// a table written in many small statements ending with few segments and every row
// once, deletes and updates racing a merge, searches while merges run, and a process
// stopped or killed in the middle of a merge.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/compaction/background_merge.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/files/table_metadata_files.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "core/table/write/write.h"
#include "platform/base/log.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/request_token.h"
#include "support/result_lines.h"
#include "support/scoped_env.h"
#include "support/spawn_self.h"

extern "C" char** environ;

namespace background_merge_test {

using namespace vedirivire::core;
namespace cp = compaction;
namespace fs = std::filesystem;
using sql::SqlSession;
constexpr std::int64_t kMiB = 1048576;

metadata::ManifestEntry file(const std::string& path, std::int64_t size, std::string partition = "") {
  metadata::ManifestEntry e;
  e.file_path = path;
  e.file_size_bytes = size;
  if (!partition.empty()) e.partition_values = {{"p", ::json::Value(partition)}};
  return e;
}

TEST(TieredMerge, TiersGrowByTheFanout) {
  cp::MergePolicy policy;  // fanout 10 over 64 KiB
  const std::vector<std::pair<std::int64_t, int>> cases = {
      {0, 0}, {640 * 1024 - 1, 0}, {640 * 1024, 1}, {6400 * 1024 - 1, 1}, {6400 * 1024, 2}, {300 * kMiB, 3},
      {INT64_MAX, 14}};
  for (const auto& [bytes, tier] : cases) EXPECT_EQ(cp::merge_tier(bytes, policy), tier) << bytes;
}

TEST(TieredMerge, PlansTheLowestDueTierInManifestOrder) {
  struct Case {
    const char* name;
    std::vector<metadata::ManifestEntry> entries;
    std::vector<std::string> merged;
  };
  auto many = [](const std::string& prefix, std::size_t n, std::int64_t size, std::string partition = "") {
    std::vector<metadata::ManifestEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(file(prefix + std::to_string(i), size, partition));
    return out;
  };
  auto join = [](std::vector<metadata::ManifestEntry> a, const std::vector<metadata::ManifestEntry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto names = [](const std::string& prefix, std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  const std::int64_t small = 3 * kMiB;  // tier 1
  const std::vector<Case> cases = {
      {"one fewer than the fanout", many("s", 9, small), {}},
      {"the fanout", many("s", 10, small), names("s", 0, 10)},
      {"a backlog is merged at once", many("s", 14, small), names("s", 0, 14)},
      {"tiers apart are not one run", join(many("s", 9, small), many("b", 1, 30 * kMiB)), {}},
      {"the lowest due tier first", join(many("b", 10, 30 * kMiB), join(many("t", 3, 1024), many("s", 10, small))),
       names("s", 0, 10)},
      {"at OPTIMIZE's candidate bound, never", many("s", 10, cp::CompactionOptions{}.min_file_size_bytes), {}},
      {"one merge reads at most the target size", many("m", 10, 100 * kMiB), names("m", 0, 5)},
      {"partitions apart, the first partition first",
       join(many("q", 6, small, "2"), join(many("p", 10, small, "1"), many("r", 4, small, "2"))),
       {"q0", "q1", "q2", "q3", "q4", "q5", "r0", "r1", "r2", "r3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bin = cp::plan_tiered_merge(c.entries, cp::MergePolicy{});
    std::vector<std::string> merged;
    if (bin) {
      for (const auto& e : *bin) merged.push_back(e.file_path);
    }
    EXPECT_EQ(merged, c.merged);
  }
}

TEST(TieredMerge, AnIdleTableIsMergedOnlyWhereThatSavesSegments) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> mib;
    std::vector<std::vector<std::string>> bins;
  };
  const std::vector<Case> cases = {
      // 185 + 185 fill a bin that would be written into two files again.
      {"what the tiers left of a load", {185, 185, 151, 70, 37, 37, 37, 37}, {{"2", "3", "4", "5", "6", "7"}}},
      {"what OPTIMIZE left", {260, 260, 88}, {}},
      {"one small segment", {3}, {}},
      {"two small segments", {3, 4}, {{"0", "1"}}},
      {"large segments stay", {400, 3, 4}, {{"1", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<metadata::ManifestEntry> entries;
    for (std::size_t i = 0; i < c.mib.size(); ++i) entries.push_back(file(std::to_string(i), c.mib[i] * kMiB));
    std::vector<std::vector<std::string>> bins;
    for (const auto& bin : cp::plan_full_merge(entries, cp::MergePolicy{})) {
      bins.emplace_back();
      for (const auto& e : bin) bins.back().push_back(e.file_path);
    }
    EXPECT_EQ(bins, c.bins);
  }
}

std::string lines(const sql::QueryResult& r) { return test_support::result_lines(r.batches); }

// A statement's values of ids start..start+n-1: body "w<id>", v a 4-vector of the id.
std::string insert_statement(std::int64_t start, std::int64_t n) {
  std::string text = "INSERT INTO t VALUES ";
  for (std::int64_t id = start; id < start + n; ++id) {
    if (id > start) text += ", ";
    const std::string x = std::to_string(id);
    text += "(" + x + ", 'w" + x + " common', [" + x + ", 0, 0, 1])";
  }
  return text;
}

class BackgroundMerge : public ::testing::Test {
 protected:
  void SetUp() override { cp::enable_background_merges(); }
  void TearDown() override {
    cp::detail::set_before_swap_hook({});
    table::write::set_commit_observer(nullptr);
  }

  SqlSession session(const fs::path& warehouse) {
    SqlSession s;
    s.set_warehouse(warehouse.string());
    return s;
  }
  table::Table table(const SqlSession& s) { return sql::catalog_ddl::resolve_table(s, "t"); }
  std::vector<metadata::ManifestEntry> entries(const SqlSession& s) {
    auto t = table(s);
    return manifest::ManifestManager(t.store(), "", t.location()).latest().entries;
  }
  void settle(const SqlSession& s) {
    ASSERT_TRUE(cp::wait_for_merges(table(s), std::chrono::steady_clock::now() + std::chrono::seconds(120)));
  }
  void create(const SqlSession& s) {
    s.sql("CREATE TABLE t (id BIGINT, body VARCHAR, v FLOAT[4])");
    s.sql("CREATE INDEX t_v ON t (v) USING hnsw");
    s.sql("CREATE INDEX t_body ON t (body) USING bm25");
  }

  base::TempDir dir_ = base::TempDir::create("vv-merge-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  test_support::ScopedEnv auto_merge_{"ROZU_AUTO_MERGE", std::nullopt};
  test_support::ScopedEnv idle_{"ROZU_AUTO_MERGE_IDLE_MS", "0"};
};

// "count,sum" of ids as the table answers them, and the distinct ids.
std::string totals(const SqlSession& s) {
  return lines(s.sql("SELECT count(*) AS n, sum(id) AS s, count(DISTINCT id) AS d FROM t"));
}
std::string expected_totals(std::int64_t n, std::int64_t sum) {
  return lines(SqlSession().sql("SELECT " + std::to_string(n) + "::BIGINT AS n, " + std::to_string(sum) +
                                "::BIGINT AS s, " + std::to_string(n) + "::BIGINT AS d"));
}

std::string count_of(std::int64_t n) {
  return lines(SqlSession().sql("SELECT " + std::to_string(n) + "::BIGINT AS n"));
}

TEST_F(BackgroundMerge, ManySmallWritesEndWithFewIndexedSegmentsAndEveryRowOnce) {
  SqlSession s = session(dir_.path() / "wh");
  create(s);
  constexpr std::int64_t kCalls = 45, kRows = 20;
  for (std::int64_t c = 0; c < kCalls; ++c) s.sql(insert_statement(c * kRows, kRows));
  settle(s);
  auto live = entries(s);
  // Tiny segments stay in the lowest tier: fewer than the fanout are left.
  EXPECT_LT(live.size(), 10u);
  std::size_t merged = 0;
  for (const auto& e : live) {
    EXPECT_FALSE(e.index_files.empty()) << e.file_path << " has no indexes";
    merged += e.file_path.find("compacted_") != std::string::npos;
  }
  EXPECT_GE(merged, 1u);
  const std::int64_t n = kCalls * kRows;
  EXPECT_EQ(totals(s), expected_totals(n, n * (n - 1) / 2));
  // The merged segments' indexes answer: the nearest vectors and a keyword.
  EXPECT_EQ(lines(s.sql("SELECT id FROM t ORDER BY v <-> [301, 0, 0, 1] LIMIT 3")),
            lines(SqlSession().sql("SELECT * FROM (VALUES (301::BIGINT), (300), (302)) AS x(id)")));
  EXPECT_EQ(lines(s.sql("SELECT id FROM t WHERE body LIKE 'w777 %'")),
            lines(SqlSession().sql("SELECT 777::BIGINT AS id")));
}

// Fewer segments than a tier merges: once no commit came for the idle period, they
// are merged as OPTIMIZE merges them.
TEST_F(BackgroundMerge, AnIdleTableIsMergedAsOptimizeMerges) {
  test_support::ScopedEnv idle("ROZU_AUTO_MERGE_IDLE_MS", "200");
  SqlSession s = session(dir_.path() / "wh");
  create(s);
  for (std::int64_t c = 0; c < 6; ++c) s.sql(insert_statement(c * 10, 10));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (entries(s).size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto live = entries(s);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_FALSE(live.front().index_files.empty());
  EXPECT_EQ(totals(s), expected_totals(60, 59 * 60 / 2));
  EXPECT_EQ(lines(s.sql("SELECT id FROM t ORDER BY v <-> [31, 0, 0, 1] LIMIT 3")),
            lines(SqlSession().sql("SELECT * FROM (VALUES (31::BIGINT), (30), (32)) AS x(id)")));
  // Nothing more to do: the next idle period merges nothing.
  const auto version = manifest::ManifestManager(table(s).store(), "", table(s).location()).load_latest().second;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(cp::wait_for_merges(table(s), std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(manifest::ManifestManager(table(s).store(), "", table(s).location()).load_latest().second, version);
}

TEST_F(BackgroundMerge, SwitchedOffNothingMerges) {
  test_support::ScopedEnv off("ROZU_AUTO_MERGE", "0");
  SqlSession s = session(dir_.path() / "wh");
  create(s);
  for (std::int64_t c = 0; c < 12; ++c) s.sql(insert_statement(c * 5, 5));
  settle(s);
  EXPECT_EQ(entries(s).size(), 12u);
}

// A delete and an update committed between a merge's read of its inputs and its swap:
// the swap is refused, the merge plans again from the newest version, and no deleted
// row comes back, no updated row keeps its old value or appears twice.
TEST_F(BackgroundMerge, DeleteAndUpdateBetweenReadAndSwapAreKept) {
  SqlSession s = session(dir_.path() / "wh");
  create(s);
  std::atomic<int> swaps{0};
  SqlSession other = s;
  cp::detail::set_before_swap_hook([&] {
    if (swaps++ != 0) return;
    other.sql("DELETE FROM t WHERE id < 10");
    other.sql("UPDATE t SET body = 'changed' WHERE id = 42");
  });
  for (std::int64_t c = 0; c < 10; ++c) s.sql(insert_statement(c * 10, 10));
  settle(s);
  EXPECT_GE(swaps.load(), 2) << "the first swap was not refused";
  EXPECT_EQ(totals(s), expected_totals(90, 99 * 100 / 2 - 45));
  EXPECT_EQ(lines(s.sql("SELECT id, body FROM t WHERE body = 'changed' OR id = 42")),
            lines(SqlSession().sql("SELECT 42::BIGINT AS id, 'changed' AS body")));
  auto live = entries(s);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live.front().file_path.find("compacted_"), std::string::npos);
}

// Writers, deleters and updaters running while merges run: the rows are exactly the
// model's.
TEST_F(BackgroundMerge, DeletesAndUpdatesRacingMergesKeepTheRowSetExact) {
  SqlSession s = session(dir_.path() / "wh");
  create(s);
  constexpr std::int64_t kCalls = 60, kRows = 10;
  std::atomic<std::int64_t> written{0};
  std::thread writer([&] {
    for (std::int64_t c = 0; c < kCalls; ++c) {
      s.sql(insert_statement(c * kRows, kRows));
      written = (c + 1) * kRows;
    }
  });
  // Every id ending in 3 is deleted, every id ending in 7 updated, once written.
  SqlSession changer = s;
  std::int64_t done = 0;
  while (done < kCalls * kRows) {
    const std::int64_t upto = written.load();
    if (upto == done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const std::string range = "id >= " + std::to_string(done) + " AND id < " + std::to_string(upto);
    changer.sql("DELETE FROM t WHERE id % 10 = 3 AND " + range);
    changer.sql("UPDATE t SET body = 'u' || CAST(id AS VARCHAR) WHERE id % 10 = 7 AND " + range);
    done = upto;
  }
  writer.join();
  settle(s);
  const std::int64_t n = kCalls * kRows;
  std::int64_t sum = 0, count = 0;
  for (std::int64_t id = 0; id < n; ++id) {
    if (id % 10 == 3) continue;
    sum += id;
    ++count;
  }
  EXPECT_EQ(totals(s), expected_totals(count, sum));
  EXPECT_EQ(lines(s.sql("SELECT count(*) AS n FROM t WHERE id % 10 = 7 AND body <> 'u' || CAST(id AS VARCHAR)")),
            count_of(0));
  EXPECT_EQ(lines(s.sql("SELECT count(*) AS n FROM t WHERE id % 10 = 7")), count_of(n / 10));
  EXPECT_LT(entries(s).size(), 10u);
}

// Searches while a merge replaces segments: every answer holds every row once.
TEST_F(BackgroundMerge, SearchesDuringMergesSeeEveryRowOnce) {
  SqlSession s = session(dir_.path() / "wh");
  create(s);
  constexpr std::int64_t kCalls = 30, kRows = 20;
  {
    test_support::ScopedEnv off("ROZU_AUTO_MERGE", "0");
    for (std::int64_t c = 0; c < kCalls; ++c) s.sql(insert_statement(c * kRows, kRows));
  }
  ASSERT_EQ(entries(s).size(), static_cast<std::size_t>(kCalls));
  const std::int64_t n = kCalls * kRows;
  const std::string want = expected_totals(n, n * (n - 1) / 2);
  const std::string nearest = lines(SqlSession().sql("SELECT * FROM (VALUES (301::BIGINT), (300), (302)) AS x(id)"));
  // Each swap waits until a search has run against the segments it replaces.
  std::atomic<int> searched{0};
  cp::detail::set_before_swap_hook([&] {
    const int before = searched.load();
    while (searched.load() < before + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::atomic<bool> stop{false};
  SqlSession reader = s;
  std::vector<std::string> wrong;
  std::thread searches([&] {
    while (!stop.load()) {
      std::string got = totals(reader);
      if (got != want) wrong.push_back(got);
      got = lines(reader.sql("SELECT id FROM t ORDER BY v <-> [301, 0, 0, 1] LIMIT 3"));
      if (got != nearest) wrong.push_back(got);
      got = lines(reader.sql("SELECT count(*) AS n FROM t WHERE body LIKE '%common%'"));
      if (got != count_of(n)) wrong.push_back(got);
      ++searched;
    }
  });
  cp::schedule_merge(table(s));
  settle(s);
  const int during = searched.load();
  stop = true;
  searches.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GE(during, 2);
  EXPECT_LT(entries(s).size(), 10u);
  EXPECT_EQ(totals(s), want);
}

// The child of the stopped and killed merges: writes 12 small statements into the
// table at MERGE_CHILD_DIR; the merge they start stops before its swap. "kill": it
// tells the parent and waits to be killed. "stop": the process stops its merges, as
// the server does when it ends, and checks that nothing of the merge is left.
TEST_F(BackgroundMerge, ChildStoppedInTheMiddleOfAMerge) {
  const char* dir = std::getenv("MERGE_CHILD_DIR");
  const char* mode = std::getenv("MERGE_CHILD_MODE");
  if (!dir || !mode) GTEST_SKIP() << "run by the restart test";
  test_support::ScopedEnv wal("ROZU_WAL_DIR", (fs::path(dir) / "wal").string());
  SqlSession s = session(fs::path(dir) / "wh");
  create(s);
  const fs::path marker = fs::path(dir) / "merging";
  cp::detail::set_before_swap_hook([&] {
    std::ofstream(marker) << "x";
    // Until the process stops its merges (or is killed).
    while (!rt::current_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  for (std::int64_t c = 0; c < 12; ++c) s.sql(insert_statement(c * 10, 10));
  while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (std::string(mode) == "kill") {
    // Every write acknowledged, the merge waiting before its swap.
    std::ofstream(fs::path(dir) / "ready") << "x";
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  cp::stop_background_merges();
  EXPECT_EQ(entries(s).size(), 12u);
  EXPECT_EQ(totals(s), expected_totals(120, 119 * 120 / 2));
  std::size_t merged_files = 0;
  for (const auto& f : fs::recursive_directory_iterator(fs::path(dir) / "wh")) {
    merged_files += f.path().filename().string().find("compacted_") != std::string::npos;
  }
  EXPECT_EQ(merged_files, 0u) << "the stopped merge left its files";
}

TEST_F(BackgroundMerge, StopOrKillInTheMiddleOfAMergeLeavesTheTableAsBefore) {
  for (const std::string mode : {"stop", "kill"}) {
    SCOPED_TRACE(mode);
    const fs::path dir = dir_.path() / mode;
    fs::create_directories(dir);
    pid_t pid = test_support::spawn_self("BackgroundMerge.ChildStoppedInTheMiddleOfAMerge",
                                         {"MERGE_CHILD_DIR=" + dir.string(), "MERGE_CHILD_MODE=" + mode});
    ASSERT_GT(pid, 0);
    if (mode == "kill") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid, SIGKILL);
      int status = test_support::wait_child(pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
    } else {
      int status = test_support::wait_child(pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    }
    // Opened again: the rows as written, each once, in the segments of the writes.
    test_support::ScopedEnv wal("ROZU_WAL_DIR", (dir / "wal").string());
    SqlSession s = session(dir / "wh");
    s.register_table("t", table::TableOptions::from_env("file://" + (dir / "wh" / "default" / "t").string()).build());
    EXPECT_EQ(entries(s).size(), 12u);
    EXPECT_EQ(totals(s), expected_totals(120, 119 * 120 / 2));
    // The next write merges.
    s.sql(insert_statement(120, 10));

    settle(s);
    EXPECT_LT(entries(s).size(), 10u);
    EXPECT_EQ(totals(s), expected_totals(130, 129 * 130 / 2));
  }
}

// The table's newest metadata file damaged between a background merge's writes and its
// swap: the merge gives up with a warning naming the file, commits nothing and removes its files;
// the file put back, the table is as the writes left it.
TEST_F(BackgroundMerge, AMergeMeetingADamagedMetadataFileGivesUpAndLeavesTheTable) {
  SqlSession s = session(dir_.path() / "wh");
  s.sql("CREATE TABLE t (id BIGINT, body VARCHAR, v FLOAT[4])");
  const table::Table t = table(s);
  std::string file, saved;
  std::uint64_t version = 0;
  std::atomic<int> swaps{0};
  cp::detail::set_before_swap_hook([&] {
    if (swaps++ != 0) return;
    version = manifest::ManifestManager(t.store(), "", t.location()).load_latest().second;
    file = metadata::metadata_file_path(*metadata::read_version_hint(t.store()));
    const object_store::Path path = object_store::Path::parse(file);
    saved = t.store()->get(path).bytes().to_string();
    std::string bytes = saved;
    bytes.replace(bytes.size() / 2, 40, std::string(40, '"'));
    t.store()->put(path, object_store::Bytes(std::move(bytes)));
  });
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::set_sink([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  {
    // Written first, each publication done, then merged.
    test_support::ScopedEnv off("ROZU_AUTO_MERGE", "0");
    for (std::int64_t c = 0; c < 10; ++c) s.sql(insert_statement(c * 10, 10));
  }
  cp::schedule_merge(t);
  settle(s);
  base::log::set_sink({});
  ASSERT_EQ(swaps.load(), 1);

  EXPECT_EQ(manifest::ManifestManager(t.store(), "", t.location()).load_latest().second, version);
  const std::string named = "Table 'default.t' is damaged: default/t/" + file + " cannot be read: ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("WARN") != std::string::npos && l.find(named) != std::string::npos;
  })) << "no warning names " << named;
  for (const auto& f : fs::recursive_directory_iterator(dir_.path() / "wh")) {
    EXPECT_EQ(f.path().filename().string().find("compacted_"), std::string::npos) << f.path();
  }
  t.store()->put(object_store::Path::parse(file), object_store::Bytes(saved));
  EXPECT_EQ(entries(s).size(), 10u);
  EXPECT_EQ(totals(s), expected_totals(100, 99 * 100 / 2));
}

}  // namespace background_merge_test
