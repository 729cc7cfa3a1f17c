/*
 * Checks the removal of files that no table version names, for one table and for a whole
 * warehouse. The table tests run on both the in-memory store and the local file system: they write
 * version files and data objects directly, run the removal and compare what is left. Files are
 * never made old; instead the removal gets a manual clock set ahead of the real one, so a file
 * written just now appears as old as the clock is ahead. A removal takes the commit lock and gives
 * it up in the background, so tests wait for the lock file to go before they rely on the listing.
 */
#include "core/maintenance/orphan_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/json/conventions.h"
#include "core/json/manifest.h"
#include "core/lock/distributed_lock.h"
#include "core/manifest/manager/manager.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/base/uuid.h"
#include "platform/object_store/local.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::maintenance {
namespace {

namespace os = object_store;
namespace m = metadata;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t kHourMs = 3600 * 1000;

// Uses the system clock because stored files carry its time. The manual clocks start from this
// value, so `ahead_ms` is nearly the age a new file appears to have.
std::uint64_t wall_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

m::ManifestEntry entry(std::string path) {
  m::ManifestEntry e;
  e.file_path = std::move(path);
  return e;
}

m::DeleteFile delete_file(std::string path) {
  m::DeleteFile d;
  d.file_path = std::move(path);
  return d;
}

// A table on the in-memory store or the local file system, its URI in the form
// its store is reached by.
class OrphanTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      dir_ = std::make_unique<base::TempDir>(base::TempDir::create("orphan-test-"));
      store_ = os::LocalFileSystem::make(dir_->path());
      uri_ = dir_->path().string();
    } else {
      store_ = os::InMemory::make();
      uri_ = "memory://warehouse/t-" + base::uuid_v4();
    }
  }
  manifest::ManifestManager manager() const { return manifest::ManifestManager(store_, "", uri_); }
  void put(const std::string& path) { store_->put(os::Path::parse(path), os::Bytes(std::string("x"))); }
  // Writes the version file itself instead of committing, so a test decides its number, its link
  // to the previous version and the exact spelling of its paths.
  void put_version(std::uint64_t n, std::vector<m::ManifestEntry> entries, std::optional<std::uint64_t> prev,
                   std::vector<m::DeleteFile> deletes = {}) {
    m::Manifest v;
    v.version = n;
    v.prev_version = prev;
    v.entries = std::move(entries);
    v.delete_files = std::move(deletes);
    store_->put(os::Path::parse("_manifest/v" + std::to_string(n) + ".json"), os::Bytes(json::to_json_pretty(v)));
  }
  std::vector<std::string> objects() const {
    std::vector<std::string> out;
    for (const auto& meta : store_->list(os::Path()).collect()) out.push_back(meta.location.as_str());
    return out;
  }
  // Runs the removal with the process clock `ahead_ms` in the future.
  std::uint32_t run(std::uint64_t ahead_ms, std::int64_t older_than_ms) {
    OrphanRemovalOptions options;
    options.clock = std::make_shared<lock::ManualLockClock>(wall_now_ms() + ahead_ms);
    std::uint32_t removed = remove_orphan_files(manager(), store_, older_than_ms, options);
    // The lock is released in the background; the next run must find it free.
    EXPECT_TRUE(lock_gone());
    return removed;
  }
  bool lock_gone() const {
    // At least 10 seconds of 1 ms waits before giving up.
    for (int i = 0; i < 10000; ++i) {
      auto all = objects();
      if (std::find(all.begin(), all.end(), "_manifest/commit.lock") == all.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::unique_ptr<base::TempDir> dir_;
  std::shared_ptr<os::ObjectStore> store_;
  std::string uri_;
};

TEST_P(OrphanTest, KeepsEverythingReferencedInAnyFormAndProtectedAreas) {
  m::ManifestEntry a = entry(uri_ + "/data/a.parquet");
  m::IndexFile idx;
  idx.file_path = "file://" + uri_ + "/data/a.puffin";
  a.index_files.push_back(idx);
  // An older absolute record: its build put the file below the table at the path's
  // own segments.
  m::IndexFile older;
  older.file_path = uri_ + "/data/older.puffin";
  a.index_files.push_back(older);
  std::string below = uri_.find("://") == std::string::npos ? uri_.substr(1) : uri_.substr(uri_.find("://") + 3);
  if (uri_.find("://") != std::string::npos) below = below.substr(below.find('/') + 1);
  below += "/data/older.puffin";
  put(below);
  a.delete_files.push_back(delete_file("deletes/a-pos.parquet"));
  m::DeleteFile dv = delete_file("deletes/dv-ref");
  // The vector's file is named inside the content, not by the record's own path. `deletes/dv-ref`
  // is never stored, so a removal that read just `file_path` would delete `dv.puffin`.
  dv.content.kind = m::DeleteContent::DeletionVector{uri_ + "/deletes/dv.puffin", 4, 10};
  // `data/old.parquet` is named by version 1 alone, so it stays only if the removal follows older
  // versions and not just the newest. The next version spells its paths as `./data/b.parquet` and
  // `data//c.parquet`, which have to match the plain keys.
  put_version(1, {entry("data/old.parquet")}, std::nullopt);
  put_version(2, {a, entry("./data/b.parquet"), entry("data//c.parquet")}, 1, {dv, delete_file("deletes/eq.parquet")});
  for (const char* p : {"data/a.parquet", "data/a.puffin", "deletes/a-pos.parquet", "deletes/dv.puffin",
                        "deletes/eq.parquet", "data/b.parquet", "data/c.parquet", "data/old.parquet",
                        "data/orphan.parquet", "data/a.parquet.tmp", "_staging/s.parquet", "_wal/000001.log",
                        "metadata/v2.metadata.json", "metadata/version-hint.text", "data/commit.lock.old"}) {
    put(p);
  }
  // The two are `data/orphan.parquet` and the `.tmp` file. The files in `_staging`, `_wal` and
  // `metadata`, and `data/commit.lock.old`, are named by no version either and yet stay.
  EXPECT_EQ(run(2 * kHourMs, 0), 2u);
  auto left = objects();
  EXPECT_EQ(std::count(left.begin(), left.end(), "data/orphan.parquet"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "data/a.parquet.tmp"), 0);
  for (const char* kept :
       {"data/a.parquet", "data/a.puffin", "deletes/a-pos.parquet", "deletes/dv.puffin", "deletes/eq.parquet",
        "data/b.parquet", "data/c.parquet", "data/old.parquet", "_staging/s.parquet", "_wal/000001.log",
        "metadata/v2.metadata.json", "metadata/version-hint.text", "data/commit.lock.old", "_manifest/v1.json"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
  }
  EXPECT_EQ(std::count(left.begin(), left.end(), below), 1) << below;
  EXPECT_TRUE(lock_gone());
}

TEST_P(OrphanTest, YoungFilesStayWhateverTheThreshold) {
  put("data/orphan.parquet");
  // A threshold of 0 does not mean any age: a floor applies, and at 30 minutes the file is below
  // it. Of the floor and the threshold asked for, the larger decides.
  EXPECT_EQ(run(30 * 60 * 1000, 0), 0u);         // younger than the floor
  EXPECT_EQ(run(3 * kHourMs, 4 * kHourMs), 0u);  // younger than asked
  EXPECT_EQ(run(3 * kHourMs, 2 * kHourMs), 1u);
  EXPECT_TRUE(objects().empty() || objects() == std::vector<std::string>{"_manifest/commit.lock"});
}

TEST_P(OrphanTest, WithoutVersionsEveryOldUnprotectedFileGoes) {
  put("data/x.parquet");
  put("y.bin");
  put("_manifest/notes.txt");
  // With no version there are no references, so both old files go, the one at the root included.
  // The manifest folder's own file is left alone.
  EXPECT_EQ(run(2 * kHourMs, 0), 2u);
  EXPECT_TRUE(lock_gone());
  EXPECT_THAT(objects(), UnorderedElementsAre("_manifest/notes.txt"));
}

TEST_P(OrphanTest, AHeldLockStopsTheRunBeforeAnythingIsRead) {
  put("data/x.parquet");
  auto clock = std::make_shared<lock::ManualLockClock>(wall_now_ms() + 2 * kHourMs, /*auto_advance=*/true);
  // The payload's time is in seconds, hence the division, and lies 1,000,000 seconds, over eleven
  // days, ahead of the manual clock. The lock therefore still counts as held when the run asks for
  // it.
  store_->put(os::Path::parse("_manifest/commit.lock"),
              os::Bytes(lock::encode_payload("someone", clock->now_ms() / 1000 + 1'000'000)));
  OrphanRemovalOptions options;
  options.clock = clock;
  EXPECT_THROW(remove_orphan_files(manager(), store_, 0, options), base::Error);
  auto left = objects();
  EXPECT_EQ(std::count(left.begin(), left.end(), "data/x.parquet"), 1);
}

TEST_P(OrphanTest, AnUnloadableNewestVersionFailsAndDeletesNothing) {
  put("data/x.parquet");
  // A version that exists but cannot be parsed must not be treated like a table without versions,
  // where this same old file would be removed.
  store_->put(os::Path::parse("_manifest/v1.json"), os::Bytes(std::string("{broken")));
  EXPECT_THROW(run(2 * kHourMs, 0), base::Error);
  auto left = objects();
  EXPECT_EQ(std::count(left.begin(), left.end(), "data/x.parquet"), 1);
  EXPECT_TRUE(lock_gone());
}

// Nothing to remove, nothing written: the lock is not taken (its file would move the
// manifest folder's time), so a table of another writer or of a read-only schema
// keeps its folder as it was.
TEST_P(OrphanTest, ATableWithoutAnOrphanIsOnlyRead) {
  if (!GetParam()) GTEST_SKIP() << "folder times are the local file system's";
  put_version(1, {entry("data/a.parquet")}, std::nullopt);
  put("data/a.parquet");
  put("metadata/v1.metadata.json");
  const auto manifest_time = std::filesystem::last_write_time(dir_->path() / "_manifest");
  EXPECT_EQ(run(2 * kHourMs, 0), 0u);
  // Creating or deleting a file changes the folder's time, so even a lock taken and released again
  // would show here.
  EXPECT_EQ(std::filesystem::last_write_time(dir_->path() / "_manifest"), manifest_time);
  EXPECT_EQ(objects().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, OrphanTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LocalFileSystem" : "InMemory"; });

// A warehouse with a table, folders of no table and other entries; cleaned with the
// clock `ahead_ms` in the future.
TEST(WarehouseCleanupTest, RemovesOldLeftoversOfTablesAndFoldersOfNoTable) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::uint64_t ahead_ms;
    // A folder listed here stands for itself and everything below it.
    std::vector<std::string> gone;  // relative to the warehouse
  };
  const std::vector<Case> cases = {
      {"all younger than the floor", 30 * 60 * 1000, {}},
      // Past the hour that an explicit removal may go down to, not past the day: a
      // long write of another process may still name them.
      {"older than an hour, younger than a day", 2 * kHourMs, {}},
      {"older than the floor",
       25 * kHourMs,
       {"scratch/t/seg_orphan.parquet", "scratch/t/seg_part.parquet.tmp", "scratch/ghost", "scratch/.dropped_x_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir = base::TempDir::create("warehouse-cleanup-");
    const fs::path wh = dir.path();
    auto file = [&](const std::string& path, const std::string& text = "x") {
      fs::create_directories((wh / path).parent_path());
      std::ofstream(wh / path, std::ios::binary) << text;
    };
    m::Manifest v;
    v.version = 1;
    v.entries = {entry("seg_a.parquet")};
    file("scratch/t/_manifest/v1.json", json::to_json_pretty(v));
    for (const char* p : {"scratch/t/seg_a.parquet", "scratch/t/seg_orphan.parquet", "scratch/t/seg_part.parquet.tmp",
                          "scratch/t/_wal/000001.log", "scratch/t/metadata/v1.metadata.json",
                          // A folder of no table: what a killed ingest into a new table left.
                          "scratch/ghost/seg_b.parquet", "scratch/ghost/_manifest/commit.lock",
                          // Iceberg metadata without versions of ours: another writer's table.
                          "scratch/iceberg/metadata/v1.metadata.json", "scratch/iceberg/data/d.parquet",
                          // A damaged table keeps everything.
                          "scratch/damaged/seg_c.parquet", "scratch/.dropped_x_1/seg_d.parquet",
                          ".staging/1-a/rows.json", "scratch/.hidden/seg_e.parquet", "loose.txt"}) {
      file(p);
    }
    // Written after the loop, with text that does not parse. The segment beside it is old and
    // named by nothing readable, and still has to stay.
    file("scratch/damaged/_manifest/v1.json", "{broken");
    std::set<std::string> before;
    for (fs::recursive_directory_iterator it(wh), end; it != end; ++it) {
      before.insert(fs::relative(it->path(), wh).string());
    }
    OrphanRemovalOptions options;
    options.clock = std::make_shared<lock::ManualLockClock>(wall_now_ms() + c.ahead_ms);
    WarehouseCleanup done = clean_warehouse(wh.string(), nullptr, options);
    // Files removed inside a table and folders removed whole are counted apart: two leftovers in
    // `scratch/t`, then `ghost` and `.dropped_x_1`. The files within those folders do not add to
    // the first count.
    EXPECT_EQ(done.files, c.ahead_ms > 24 * kHourMs ? 2u : 0u);
    EXPECT_EQ(done.folders, c.ahead_ms > 24 * kHourMs ? 2u : 0u);
    std::set<std::string> expected;
    for (const auto& p : before) {
      // The added slash keeps `scratch/ghost` from also matching a sibling whose name merely
      // begins that way.
      bool removed = std::any_of(c.gone.begin(), c.gone.end(),
                                 [&](const std::string& g) { return p == g || p.starts_with(g + "/"); });
      if (!removed) expected.insert(p);
    }
    std::set<std::string> left;
    for (fs::recursive_directory_iterator it(wh), end; it != end; ++it) {
      std::string p = fs::relative(it->path(), wh).string();
      // The commit lock of a removal may still be on its way out.
      if (!p.ends_with("/_manifest/commit.lock") || before.count(p) != 0) left.insert(p);
    }
    EXPECT_EQ(left, expected);
  }
}

// A stop set before the run leaves everything.
TEST(WarehouseCleanupTest, AStopLeavesTheRestAlone) {
  namespace fs = std::filesystem;
  base::TempDir dir = base::TempDir::create("warehouse-cleanup-");
  fs::create_directories(dir.path() / "scratch" / "ghost");
  std::ofstream(dir.path() / "scratch" / "ghost" / "seg.parquet") << "x";
  std::atomic<bool> stop{true};
  OrphanRemovalOptions options;
  // At 25 hours the folder is old enough to be removed, as the case table above shows, so the stop
  // alone is what keeps it.
  options.clock = std::make_shared<lock::ManualLockClock>(wall_now_ms() + 25 * kHourMs);
  WarehouseCleanup done = clean_warehouse(dir.path().string(), &stop, options);
  EXPECT_EQ(done.folders, 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "scratch" / "ghost" / "seg.parquet"));
}

}  // namespace
}  // namespace vedirivire::core::maintenance
