// One table shared by several processes: what another process commits, drops or
// creates again between this process's reads and its commit. The other process is
// this test binary run again as a child, at the moment a write of this one has
// checked its keys and not yet committed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/sql/session.h"
#include "core/table/base/options.h"
#include "core/table/open/builder.h"
#include "core/table/write/write.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/cache/cache.h"
#include "platform/object_store/from_location.h"
#include "support/forwarding_store.h"
#include "support/result_lines.h"
#include "support/scoped_env.h"
#include "support/spawn_self.h"

namespace vedirivire::core::sql {
// The file's own namespace: its helpers share a unit with other test files'.
namespace shared_table_tests {
namespace {

constexpr const char* kChildTable = "ZV_SHARED_TABLE_CHILD_LOCATION";
constexpr const char* kChildMode = "ZV_SHARED_TABLE_CHILD_MODE";

constexpr std::string_view kCreate = "CREATE TABLE acc (id BIGINT NOT NULL PRIMARY KEY, v VARCHAR) LOCATION '{}'";

std::string lines(const QueryResult& r) { return test_support::result_lines(r.batches); }

// The other process: drops the table ("drop"), drops it and creates it again with
// two rows in three versions ("recreate") or empty in one ("recreate-empty"), inserts
// one row ("insert:<id>"), or adds a column and a row holding it ("add-column").
TEST(SharedTableChild, Run) {
  const char* location = std::getenv(kChildTable);
  if (location == nullptr) GTEST_SKIP() << "run by the tests of several processes only";
  const std::string mode = std::getenv(kChildMode);
  SqlSession s;
  s.register_table("acc", table::TableOptions::from_env(std::string("file://") + location).build());
  if (mode == "drop" || mode.starts_with("recreate")) s.sql("DROP TABLE acc");
  if (mode.starts_with("recreate")) s.sql(fmt::format(fmt::runtime(kCreate), location));
  if (mode == "recreate") {
    s.sql("INSERT INTO acc VALUES (100, 'new')");
    s.sql("INSERT INTO acc VALUES (101, 'new')");
  }
  if (mode.starts_with("insert:")) s.sql(fmt::format("INSERT INTO acc VALUES ({}, 'there')", mode.substr(7)));
  if (mode == "add-column") {
    s.sql("ALTER TABLE acc ADD COLUMN w BIGINT");
    s.sql("INSERT INTO acc VALUES (3, 'there', 7)");
  }
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs `action` once, just before the first table-metadata file is read through it:
// after the version hint that names the file was read.
class MetadataReadHookStore final : public test_support::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::function<void()> action;
  object_store::GetResult get_opts(const object_store::Path& location,
                                   const object_store::GetOptions& options) override {
    const std::string& path = location.as_str();
    if (action && path.starts_with("metadata/v") && path.ends_with(".metadata.json")) std::exchange(action, {})();
    return ForwardingStore::get_opts(location, options);
  }
};

class SharedTable : public ::testing::Test {
 protected:
  void SetUp() override { create_table(s_); }

  // The table with two rows in three versions.
  void create_table(SqlSession& s) {
    s.sql(fmt::format(fmt::runtime(kCreate), dir()));
    s.sql("INSERT INTO acc VALUES (1, 'old')");
    s.sql("INSERT INTO acc VALUES (2, 'old')");
  }

  std::string dir() const { return (tmp_.path() / dir_name_).string(); }

  void run_child(const std::string& mode) {
    pid_t child = test_support::spawn_self(
        "SharedTableChild.Run", {std::string(kChildTable) + "=" + dir(), std::string(kChildMode) + "=" + mode,
                                 "ROZU_WAL_DIR=" + (tmp_.path() / ("wal-" + mode)).string()});
    ASSERT_GT(child, 0);
    int status = test_support::wait_child(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << " " << status;
  }

  // This process's INSERT of (id, 'here') for ids first..first+count-1 through its
  // own handle of the table, with `meanwhile` run after its key check and before its
  // commit. The error it ends with, empty when it committed.
  std::string insert_with(std::int64_t first, const std::string& meanwhile, std::int64_t count = 1) {
    return insert_through(table::TableOptions::from_env("file://" + dir()).build(), first, meanwhile, count);
  }
  std::string insert_through(const table::Table& handle, std::int64_t first, const std::string& meanwhile,
                             std::int64_t count = 1) {
    arrow::Int64Builder ids;
    arrow::StringBuilder values;
    for (std::int64_t id = first; id < first + count; ++id) {
      ids.append(id);
      values.append("here");
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("v", arrow::utf8(), true)});
    arrow::RecordBatchPtr batch = arrow::RecordBatch::make(schema, {ids.finish(), values.finish()}, count);
    try {
      table::write::write_stream(handle, [&batch] { return std::exchange(batch, nullptr); },
                                 [&] {
                                   if (!meanwhile.empty()) run_child(meanwhile);
                                 });
    } catch (const base::Error& e) {
      return e.what();
    }
    return {};
  }

  // The table's rows as a new session reads them.
  std::string rows() {
    SqlSession fresh;
    fresh.register_table("acc", table::TableOptions::from_env("file://" + dir()).build());
    return lines(fresh.sql("SELECT id, v FROM acc ORDER BY id, v"));
  }

  std::size_t version_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir()) / "_manifest")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("v") && name.ends_with(".json")) ++n;
    }
    return n;
  }

  base::TempDir tmp_ = base::TempDir::create("vv-shared-table-");
  std::string dir_name_ = "acc";
  SqlSession s_;
};

// Another process inserted the same key after this write checked its keys: one of
// the two fails with the duplicate key, the key keeps one row.
TEST_F(SharedTable, ConcurrentInsertsOfOneKeyKeepOneRow) {
  EXPECT_THAT(insert_with(7, "insert:7"), ::testing::HasSubstr("Duplicate primary key error: id = 7"));
  EXPECT_EQ(rows(), "1|old\n2|old\n7|there");
  // Another key still goes in, past the other process's newer file.
  EXPECT_EQ(insert_with(8, "insert:9"), "");
  EXPECT_EQ(rows(), "1|old\n2|old\n7|there\n8|here\n9|there");
}

// The same for a write streamed into segments chunk by chunk, whose keys are kept in
// sorted runs rather than with its rows.
TEST_F(SharedTable, ConcurrentInsertsOfOneKeyKeepOneRowWhenStreamed) {
  test_support::ScopedEnv chunk("ROZU_WRITE_CHUNK_MB", "1");
  EXPECT_THAT(insert_with(1000, "insert:30000", 200000), ::testing::HasSubstr("Duplicate primary key error: id = 30000"));
  EXPECT_EQ(rows(), "1|old\n2|old\n30000|there");
}

// Another process dropped the table and created it again (with as many versions)
// after this write began: the commit fails clearly, and the new table keeps its own
// history, none of the old table's files named in it.
TEST_F(SharedTable, ACommitAfterTheTableWasCreatedAgainElsewhereLandsNowhere) {
  EXPECT_THAT(insert_with(3, "recreate"), ::testing::HasSubstr("was dropped and created again by another process"));
  EXPECT_EQ(version_files(), 3u);
  EXPECT_EQ(rows(), "100|new\n101|new");
}

// The same for a handle opened before: its next write fails, as a write of a handle
// that was never told of the new table would land in its history.
TEST_F(SharedTable, AHandleOpenedBeforeTheTableWasCreatedAgainElsewhereWritesNothing) {
  for (const char* statement : {"", "DELETE FROM acc WHERE id = 100", "UPDATE acc SET v = 'x' WHERE id = 101",
                                "MERGE INTO acc t USING (SELECT 100 AS id) s ON t.id = s.id "
                                "WHEN MATCHED THEN UPDATE SET v = 'x'"}) {
    SCOPED_TRACE(statement);
    table::Table handle = table::TableOptions::from_env("file://" + dir()).build();
    run_child("recreate");
    std::string error;
    if (*statement == '\0') {
      error = insert_through(handle, 3, "");
    } else {
      SqlSession old;
      old.register_table("acc", handle);
      try {
        old.sql(statement);
      } catch (const base::Error& e) {
        error = e.what();
      }
    }
    EXPECT_THAT(error, ::testing::HasSubstr("was dropped and created again by another process"));
    EXPECT_EQ(version_files(), 3u);
    EXPECT_EQ(rows(), "100|new\n101|new");
  }
}

// Another process dropped the table (and perhaps created it again with fewer
// versions) while this one opened it, between its read of the version hint and of
// the metadata file the hint names: the open says so, and does not call the table
// damaged.
TEST_F(SharedTable, AnOpenWhileAnotherProcessDropsTheTableSaysSoRatherThanDamaged) {
  for (const char* mode : {"drop", "recreate-empty"}) {
    SCOPED_TRACE(mode);
    dir_name_ = fmt::format("acc-{}", mode);
    SqlSession creator;
    create_table(creator);
    auto store = std::make_shared<MetadataReadHookStore>(object_store::from_location("file://" + dir()));
    store->action = [&] { run_child(mode); };
    std::string error;
    try {
      (void)table::TableOptions::from_env("file://" + dir()).with_store(store).build();
    } catch (const base::Error& e) {
      error = e.what();
    }
    EXPECT_FALSE(store->action) << "the metadata file was never read";
    EXPECT_THAT(error, ::testing::HasSubstr("by another process while it was opened"));
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("damaged")));
  }
}

// A read right after another process dropped the table, while this process still
// holds the table's newest version number in its cache, says the table is gone
// instead of answering the old rows.
TEST_F(SharedTable, AReadRightAfterAnotherProcessDroppedTheTableSaysItIsGone) {
  auto clock = std::make_shared<::cache::ManualClock>();
  cache::set_cache_clock(clock);  // nothing expires while the child runs
  EXPECT_EQ(lines(s_.sql("SELECT count(*) FROM acc")), "2");
  run_child("drop");
  try {
    std::string answer = lines(s_.sql("SELECT count(*) FROM acc"));
    ADD_FAILURE() << "a dropped table answered " << answer;
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("no longer exists: it was dropped"));
  }
  cache::set_cache_clock(nullptr);
}

// A column another process added is read here once the newest version is seen: by
// a query planned before (the same text) and by a new one, and this process's next
// write may fill it.
TEST_F(SharedTable, AColumnAnotherProcessAddedIsRead) {
  auto clock = std::make_shared<::cache::ManualClock>();
  cache::set_cache_clock(clock);
  const std::string all = "SELECT * FROM acc ORDER BY id";
  EXPECT_EQ(lines(s_.sql(all)), "1|old\n2|old");
  run_child("add-column");
  // Past the time this process keeps the table's newest version number.
  clock->advance(std::chrono::seconds(3));
  EXPECT_EQ(lines(s_.sql(all)), "1|old|NULL\n2|old|NULL\n3|there|7");
  EXPECT_EQ(lines(s_.sql("SELECT id, w FROM acc WHERE w IS NOT NULL")), "3|7");
  s_.sql("INSERT INTO acc VALUES (4, 'here', 8)");
  EXPECT_EQ(lines(s_.sql("SELECT sum(w) FROM acc")), "15");
  cache::set_cache_clock(nullptr);
}

}  // namespace
}  // namespace shared_table_tests
}  // namespace vedirivire::core::sql
