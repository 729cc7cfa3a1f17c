// Index preload: every index-file record ends warmed or skipped, the memory budget
// decides the route, and a file that cannot be warmed is never counted as warmed.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/cache/disk_cache.h"
#include "core/maintenance/index_preload.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/index_file.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/table/handle/mod.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "support/scoped_env.h"

// The file's own namespace: its helpers share a unit with other test files'.
namespace preload_tests {
namespace {

using namespace vedirivire::core;
// Not the platform's cache namespace, which a neighbouring test file may bring.
namespace cache = vedirivire::core::cache;
using maintenance::PreloadKind;

// One index-file record to plant in a table's manifest. Only metadata is described here;
// table_with writes no file behind it.
struct Fake {
  std::string category;
  std::optional<std::string> blob_type;
  // Becomes the record's blob_length, the size the budget is charged with, so a test can set sizes
  // without producing any bytes.
  std::int64_t length;
};

class Preload : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse. The directory must come
  // first, since the WAL variable and the warehouse path both point into it, and the session must
  // come last so that it starts with the variable set and ends before the directory goes.
  base::TempDir dir_ = base::TempDir::create("vv-preload-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  sql::SqlSession s_ = [this] {
    sql::SqlSession s;
    s.set_warehouse((dir_.path() / "wh").string());
    return s;
  }();

  // A table with one segment whose index-file records are `files`, in order.
  table::Table table_with(const std::vector<Fake>& files) {
    s_.sql("CREATE TABLE t (id BIGINT)");
    s_.sql("INSERT INTO t VALUES (1)");
    table::Table t = sql::catalog_ddl::resolve_table(s_, "t");
    manifest::ManifestManager manager(t.store(), "", t.location());
    // The INSERT supplies a genuine segment entry; at(0) throws if there is none. The entry is
    // copied, its index records are replaced, and the import commits it back, so a preload reads
    // the fakes from the manifest as it would real records.
    auto snapshot = manager.latest();
    auto entry = snapshot.entries.at(0);
    entry.index_files.clear();
    int n = 0;
    for (const auto& f : files) {
      metadata::IndexFile file;
      file.column_name = "c";
      file.index_category = f.category;
      file.blob_type = f.blob_type;
      // Paths follow the order of `files`, giving idx/f0, idx/f1 and so on, which is how the
      // expectations name each record.
      file.file_path = "idx/f" + std::to_string(n++);
      file.blob_length = f.length;
      entry.index_files.push_back(file);
    }
    manifest::manager::commit::import_entries(manager, {entry});
    return t;
  }
};

struct Calls {
  std::vector<std::string> memory, disk;
};

// Builds routes that note the path instead of warming anything. `calls` is held by reference and
// must outlive the routes; `failing` is copied into each lambda because the parameter ends with
// this call. Both routes throw for the failing path, so falling back to disk cannot rescue it, and
// they throw before recording it.
maintenance::PreloadRoutes recording(Calls& calls, std::string failing = "") {
  maintenance::PreloadRoutes r;
  r.in_memory = [&calls, failing](const table::Table&, const std::string& path, const metadata::IndexFile&, PreloadKind,
                                  const std::string&) {
    if (path == failing) throw base::Error("cannot warm");
    calls.memory.push_back(path);
  };
  r.on_disk = [&calls, failing](const table::Table&, const std::string& path, const metadata::IndexFile&, PreloadKind,
                                const cache::FileCacheHandle&) {
    if (path == failing) throw base::Error("cannot warm");
    calls.disk.push_back(path);
  };
  return r;
}

TEST_F(Preload, BudgetDecidesTheRouteAndEveryRecordIsCounted) {
  table::Table t = table_with({{"lexical", std::nullopt, 60},
                               {"vector", std::nullopt, 40},
                               {"inverted", std::nullopt, 1},
                               {"json_path", std::nullopt, 5},
                               {"graph_v2", std::string("org.apache.iceberg.graph.csr.dict"), 5},
                               {"x", std::string("hnsw"), 7}});
  struct Case {
    std::uint64_t budget;
    bool disk_fallback;
    bool lexical;
    std::vector<std::string> memory, disk;
    std::uint64_t skipped;
  };
  // The json_path and graph dictionary records (f3, f4) are skipped in each case. Without disk
  // fallback f2 and f5 join them, making 4. With lexical warming off, f0 and f2 are skipped
  // instead, so "inverted" counts as lexical too. f5 is warmed on its hnsw blob type although its
  // category is "x".
  const std::vector<Case> cases = {
      // 60 + 40 fill the budget exactly; the next byte goes to disk.
      {100, true, true, {"idx/f0", "idx/f1"}, {"idx/f2", "idx/f5"}, 2},
      {100, false, true, {"idx/f0", "idx/f1"}, {}, 4},
      {0, true, true, {}, {"idx/f0", "idx/f1", "idx/f2", "idx/f5"}, 2},
      {1000, true, false, {"idx/f1", "idx/f5"}, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    cache::PreloadOptions o;
    o.memory_budget_bytes = c.budget;
    o.disk_fallback = c.disk_fallback;
    o.warm_lexical = c.lexical;
    // Fresh for each case, or paths from earlier budgets would pile up in the lists.
    Calls calls;
    auto report = maintenance::preload_indexes(t, o, recording(calls));
    EXPECT_EQ(calls.memory, c.memory);
    EXPECT_EQ(calls.disk, c.disk);
    EXPECT_EQ(report.seen, 6u);
    EXPECT_EQ(report.skipped, c.skipped);
    EXPECT_EQ(report.seen, report.warmed + report.skipped);
    EXPECT_LE(report.mem_bytes, c.budget);
  }
}

TEST_F(Preload, AFailedWarmIsSkippedAndTheRunGoesOn) {
  table::Table t = table_with({{"lexical", std::nullopt, 10}, {"lexical", std::nullopt, 10}});
  Calls calls;
  cache::PreloadOptions o;
  auto report = maintenance::preload_indexes(t, o, recording(calls, "idx/f0"));
  EXPECT_EQ(calls.memory, std::vector<std::string>{"idx/f1"});
  EXPECT_EQ(report.warmed, 1u);
  EXPECT_EQ(report.skipped, 1u);
  // Only f1's 10 bytes are charged; the failed f0 must not use up budget.
  EXPECT_EQ(report.mem_bytes, 10u);
}

TEST_F(Preload, AGraphWhoseFilesCannotBeCachedIsNotCountedAsWarmed) {
  table::Table t = table_with({{"graph", std::nullopt, 10}});
  cache::PreloadOptions o;
  // No routes are passed, so the default ones run against idx/f0, a path with nothing stored at
  // it.
  auto report = maintenance::preload_indexes(t, o);
  EXPECT_EQ(report.warmed, 0u);
  EXPECT_EQ(report.skipped, 1u);
}

TEST_F(Preload, RealIndexFilesAreWarmedIntoMemory) {
  s_.sql("CREATE TABLE d (id BIGINT, body TEXT)");
  s_.sql("INSERT INTO d VALUES (1, 'alpha beta'), (2, 'gamma')");
  s_.sql("CREATE INDEX i ON d (body) USING bm25");
  table::Table t = sql::catalog_ddl::resolve_table(s_, "d");
  // Waits up to about 30 seconds (3000 polls of 10 ms) for background work to finish. An empty
  // answer is not taken as finished, and on timeout the test simply goes on to the checks below.
  for (int i = 0; i < 3000; ++i) {
    auto pending = t.pending_background_tasks();
    if (pending && *pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto report = maintenance::preload_indexes(t, cache::PreloadOptions{});
  // A lower bound, because the number of files the index build writes is not fixed here.
  EXPECT_GE(report.warmed, 1u);
  EXPECT_GT(report.mem_bytes, 0u);
  EXPECT_EQ(report.seen, report.warmed + report.skipped);
  // A second run finds them again.
  auto again = maintenance::preload_indexes(t, cache::PreloadOptions{});
  EXPECT_EQ(again.warmed, report.warmed);
}

}  // namespace
}  // namespace preload_tests
