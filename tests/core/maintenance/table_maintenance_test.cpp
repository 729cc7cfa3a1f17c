// Table maintenance through SQL: the procedures of ALTER TABLE ... EXECUTE, VACUUM
// and MSCK REPAIR TABLE on small local tables, with the rows checked before and
// after, and maintenance running beside concurrent writers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "core/cache/caches.h"
#include "core/maintenance/table_maintenance.h"
#include "core/manifest/manager/manager.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/sql/table_ops.h"
#include "core/table/handle/mod.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/common/scalar.h"
#include "platform/json/json.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
namespace fs = std::filesystem;

class Maintenance : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-maint-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  sql::SqlSession s_ = [this] {
    sql::SqlSession s;
    s.set_warehouse((dir_.path() / "wh").string());
    return s;
  }();

  // The ids of a one-column query, ascending.
  std::vector<std::int64_t> ids(const std::string& query) {
    std::vector<std::int64_t> out;
    for (const auto& b : s_.sql(query).batches) {
      for (std::int64_t i = 0; i < b->num_rows(); ++i) {
        out.push_back(engine::ScalarValue::from_array(*b->column(0), i).int_value());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::int64_t> ids_of(const std::string& table) { return ids("SELECT id FROM " + table); }

  std::string error_of(const std::string& text) {
    try {
      s_.sql(text);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "<no error>";
  }

  table::Table table(const std::string& name) { return sql::catalog_ddl::resolve_table(s_, name); }
  std::uint64_t newest_version(const std::string& name) {
    auto t = table(name);
    return manifest::ManifestManager(t.store(), "", t.location()).load_latest().second;
  }
  fs::path table_dir(const std::string& name) {
    std::string location = table(name).location();
    if (location.starts_with("file://")) location = location.substr(7);
    return location;
  }
  // Every regular file under `root` (relative paths).
  static std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    // Lexically relative: a file going while the walk runs (a lock's release) is no error.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).string());
    }
    return out;
  }
  static void age(const fs::path& file, std::chrono::hours by) {
    std::error_code ec;
    auto t = fs::last_write_time(file, ec);
    if (!ec) fs::last_write_time(file, t - by, ec);
  }
  static void age_all(const fs::path& root, std::chrono::hours by) {
    for (const auto& f : files_under(root)) age(root / f, by);
  }
};

TEST_F(Maintenance, ProceduresAnswerAnEmptyBatchOrTheirError) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1), (2)");
  struct Case {
    std::string action;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"verify_integrity", ""},
      {"checkpoint", ""},
      {"recover_indexes", ""},
      {"preload_indexes", ""},
      {"expire_snapshots", ""},
      {"expire_snapshots()", ""},
      {"EXPIRE_SNAPSHOTS(RETENTION => 2)", ""},
      {"expire_snapshots(retention => -5)", ""},
      {"remove_orphan_files", ""},
      {"remove_orphan_files(older_than_ms => 0)", ""},
      {"Optimize(1)", "unsupported EXECUTE action: optimize"},
      {"rollback", "rollback requires a snapshot id"},
      {"rollback()", "rollback requires a snapshot id"},
      {"rollback(latest)", "rollback requires a snapshot id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::string text = "ALTER TABLE t EXECUTE " + c.action;
    if (c.error.empty()) {
      auto r = s_.sql(text);
      for (const auto& b : r.batches) {
        EXPECT_EQ(b->num_columns(), 0);
        EXPECT_EQ(b->num_rows(), 0);
      }
    } else {
      EXPECT_EQ(error_of(text), c.error);
    }
    EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{1, 2}));
  }
  // The table is resolved before the action is looked at.
  std::string missing = error_of("ALTER TABLE nope EXECUTE optimize");
  EXPECT_EQ(missing.find("unsupported"), std::string::npos) << missing;
  // The data-file rewrite ignores its arguments and keeps the rows.
  s_.sql("ALTER TABLE t EXECUTE rewrite_data_files(target => 1)");
  s_.sql("ALTER TABLE t EXECUTE compact");
  // The statements that were refused before now run.
  s_.sql("VACUUM t");
  s_.sql("MSCK REPAIR TABLE t");
  EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Maintenance, RollbackRestoresAnEarlierVersionInEveryArgumentForm) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1), (2)");
  const std::uint64_t early = newest_version("t");
  s_.sql("INSERT INTO t VALUES (3)");
  s_.sql("DELETE FROM t WHERE id = 1");
  ASSERT_EQ(ids_of("t"), (std::vector<std::int64_t>{2, 3}));
  const std::uint64_t late = newest_version("t");

  const std::string n = std::to_string(early);
  for (const std::string& action :
       {"rollback(" + n + ")", "rollback((" + n + "))", "rollback_to_snapshot(snapshot_id => " + n + ")",
        "ROLLBACK(SNAPSHOT_ID = " + n + ")"}) {
    SCOPED_TRACE(action);
    std::uint64_t before = newest_version("t");
    s_.sql(std::string("ALTER TABLE t EXECUTE ") + action);
    EXPECT_EQ(newest_version("t"), before + 1);
    auto t = table("t");
    manifest::ManifestManager manager(t.store(), "", t.location());
    metadata::Manifest rolled = manager.load_version(before + 1);
    EXPECT_EQ(rolled.prev_version, std::optional<std::uint64_t>(before));
    EXPECT_EQ(rolled.timestamp_ms, manager.load_version(early).timestamp_ms);
    EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{1, 2}));
  }
  // Back to the late state, then writes go on from the rolled-back one.
  s_.sql("ALTER TABLE t EXECUTE rollback(" + std::to_string(late) + ")");
  EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{2, 3}));
  s_.sql("ALTER TABLE t EXECUTE rollback(" + n + ")");
  s_.sql("INSERT INTO t VALUES (4)");
  EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{1, 2, 4}));

  // A version that does not exist writes nothing.
  std::uint64_t before = newest_version("t");
  EXPECT_NE(error_of("ALTER TABLE t EXECUTE rollback(999)"), "<no error>");
  EXPECT_NE(error_of("ALTER TABLE t EXECUTE rollback(-3)"), "<no error>");
  EXPECT_EQ(newest_version("t"), before);
}

// A rollback that loses the race for the next version number (here: to a version
// its stale view of the newest one did not know) copies the target on top of the
// real newest version.
TEST_F(Maintenance, RollbackThatLosesTheRaceRetriesOnTheNewestVersion) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1)");
  const std::uint64_t early = newest_version("t");
  s_.sql("INSERT INTO t VALUES (2)");
  auto t = table("t");
  manifest::ManifestManager manager(t.store(), "", t.location());
  const std::uint64_t newest = manager.load_latest().second;
  vedirivire::core::cache::latest_version_cache().insert(manager.latest_version_key(), newest - 1);
  std::vector<std::chrono::milliseconds> pauses;
  manifest::manager::commit::CommitEnv env;
  env.sleep = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
  metadata::Manifest rolled = maintenance::rollback_manifest(manager, early, env);
  EXPECT_EQ(rolled.version, newest + 1);
  EXPECT_EQ(rolled.prev_version, std::optional<std::uint64_t>(newest));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10)});
  EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{1}));
}

TEST_F(Maintenance, RollbackIsPublishedToTheIcebergMetadata) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1)");
  const std::uint64_t early = newest_version("t");
  s_.sql("INSERT INTO t VALUES (2)");
  fs::path metadata_dir = table_dir("t") / "metadata";
  ASSERT_TRUE(fs::exists(metadata_dir / "version-hint.text")) << "the table keeps no Iceberg metadata";
  s_.sql("ALTER TABLE t EXECUTE rollback(" + std::to_string(early) + ")");
  std::string hint;
  std::ifstream(metadata_dir / "version-hint.text") >> hint;
  std::ifstream in(metadata_dir / ("v" + hint + ".metadata.json"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::json::Value md = ::json::parse(text);
  std::int64_t current = 0;
  ASSERT_TRUE(md.find("current-snapshot-id")->get_int64(&current));
  EXPECT_EQ(static_cast<std::uint64_t>(current), newest_version("t"));
}

TEST_F(Maintenance, VacuumAndExpiryDeleteOnlyOldUnreferencedFiles) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1), (2)");
  s_.sql("INSERT INTO t VALUES (3)");
  fs::path root = table_dir("t");
  std::set<std::string> first = files_under(root);
  s_.sql("INSERT OVERWRITE t VALUES (7), (8)");
  const std::vector<std::int64_t> rows = {7, 8};
  ASSERT_EQ(ids_of("t"), rows);

  // Young data files stay whatever is asked: a commit in flight may still name them.
  auto data_files = [&] {
    std::set<std::string> out;
    for (const auto& f : files_under(root)) {
      if (f.ends_with(".parquet")) out.insert(f);
    }
    return out;
  };
  std::set<std::string> before = data_files();
  s_.sql("VACUUM t");
  s_.sql("ALTER TABLE t EXECUTE expire_snapshots(retention => 1)");
  EXPECT_EQ(data_files(), before);
  EXPECT_EQ(ids_of("t"), rows);

  // Once old, the data files that only replaced versions named are gone.
  age_all(root, std::chrono::hours(2));
  s_.sql("ALTER TABLE t EXECUTE expire_snapshots(retention => 1)");
  std::set<std::string> after = files_under(root);
  std::size_t removed_data = 0;
  for (const auto& f : first) {
    if (f.ends_with(".parquet") && !after.count(f)) ++removed_data;
  }
  EXPECT_GE(removed_data, 2u);
  EXPECT_EQ(ids_of("t"), rows);
  s_.sql("ALTER TABLE t EXECUTE verify_integrity");
  // Nothing further to remove: a second run keeps everything.
  s_.sql("VACUUM t");
  EXPECT_EQ(files_under(root), after);
  EXPECT_EQ(ids_of("t"), rows);
}

// After its expiry VACUUM removes the files no version names only once they are a
// day old: another process's long write (here a delete's deletion vector) keeps its
// files, unnamed until its commit, for hours.
TEST_F(Maintenance, VacuumRemovesUnnamedFilesOnlyPastADay) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1), (2)");
  fs::path root = table_dir("t");
  // Data and delete files too: one no version names may be another server's write
  // still under way (a long ingest writes its files well before the version naming them).
  for (const char* name : {"hours-old.puffin", "day-old.puffin", "hours-old.parquet", "day-old.parquet",
                           "del-pos-hours-old.avro", "del-pos-day-old.avro"}) {
    std::ofstream(root / name) << "not referenced";
    age(root / name, std::string_view(name).find("day-old") != std::string_view::npos ? std::chrono::hours(25)
                                                                                       : std::chrono::hours(2));
  }
  s_.sql("VACUUM t");
  for (const char* kept : {"hours-old.puffin", "hours-old.parquet", "del-pos-hours-old.avro"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  for (const char* gone : {"day-old.puffin", "day-old.parquet", "del-pos-day-old.avro"}) {
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  }
  EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Maintenance, OrphanRemovalNeverTakesYoungFilesWhateverAgeIsAsked) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1), (2)");
  fs::path root = table_dir("t");
  std::ofstream(root / "stray.parquet") << "not referenced";
  for (const char* action :
       {"remove_orphan_files", "remove_orphan_files(older_than_ms => 0)", "remove_orphan_files(older_than_ms => -5)",
        "remove_orphan_files(older_than_ms => -9223372036854775807)"}) {
    SCOPED_TRACE(action);
    s_.sql(std::string("ALTER TABLE t EXECUTE ") + action);
    EXPECT_TRUE(fs::exists(root / "stray.parquet"));
  }
  // An old unreferenced file goes; the table's own files stay.
  age_all(root, std::chrono::hours(3));
  s_.sql("ALTER TABLE t EXECUTE remove_orphan_files");
  EXPECT_FALSE(fs::exists(root / "stray.parquet"));
  EXPECT_EQ(ids_of("t"), (std::vector<std::int64_t>{1, 2}));
  s_.sql("ALTER TABLE t EXECUTE verify_integrity");
}

TEST_F(Maintenance, IntegrityCheckNamesAChangedAndAMissingDataFile) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1), (2), (3)");
  s_.sql("ALTER TABLE t EXECUTE verify_integrity");
  auto t = table("t");
  auto snapshot = manifest::ManifestManager(t.store(), "", t.location()).latest();
  ASSERT_EQ(snapshot.entries.size(), 1u);
  ASSERT_TRUE(snapshot.entries[0].file_checksum.has_value());
  const std::string& path = snapshot.entries[0].file_path;
  fs::path file = path.starts_with("/") ? fs::path(path) : table_dir("t") / path;
  ASSERT_TRUE(fs::exists(file)) << file;
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.put('\x7f');
  }
  std::string changed = error_of("ALTER TABLE t EXECUTE verify_integrity");
  EXPECT_TRUE(changed.starts_with("Data integrity validation failed for segment " + path + ": expected checksum " +
                                  *snapshot.entries[0].file_checksum + ", but got "))
      << changed;
  fs::remove(file);
  std::string missing = error_of("ALTER TABLE t EXECUTE verify_integrity");
  EXPECT_TRUE(missing.starts_with("Failed to open local data file ")) << missing;
}

// Writers commit rows while vacuum, expiry, orphan removal and data-file rewrite run
// over and over on old files: every committed row stays readable and every file the
// table names stays in place.
TEST_F(Maintenance, MaintenanceBesideConcurrentWritersKeepsEveryCommittedRow) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  table::Table t = table("t");
  fs::path root = table_dir("t");
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 8;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        arrow::Int64Builder b;
        b.append(w * 1000 + i);
        auto schema = arrow::schema({arrow::field("id", arrow::int64())});
        sql::table_ops::write(t, {arrow::RecordBatch::make(schema, {b.finish()})});
        sql::table_ops::commit(t);
      }
      ++done;
    });
  }
  int round = 0;
  while (done.load() < kWriters || round < 3) {
    // Only what a committed version names, and planted orphans, are made old: the
    // files of commits in flight stay young, as they would be.
    auto snapshot = manifest::ManifestManager(t.store(), "", t.location()).latest();
    for (const auto& e : snapshot.entries) age(root / e.file_path, std::chrono::hours(2));
    std::string orphan = "orphan-" + std::to_string(round) + ".parquet";
    std::ofstream(root / orphan) << "x";
    age(root / orphan, std::chrono::hours(2));
    maintenance::vacuum(t, 1);
    maintenance::remove_orphan_files(t, 0);
    // A rewrite of the data files changes no row.
    s_.sql("ALTER TABLE t EXECUTE rewrite_data_files");
    maintenance::vacuum(t, 2);
    EXPECT_FALSE(fs::exists(root / orphan));
    ++round;
  }
  for (auto& w : writers) w.join();
  std::vector<std::int64_t> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) expected.push_back(w * 1000 + i);
  }
  EXPECT_EQ(ids_of("t"), expected);
  maintenance::verify_integrity(t);
}

}  // namespace

TEST(SnapshotIdArgument, NamedValueWinsElseTheWholeTextIsOneDecimalInteger) {
  using vedirivire::core::maintenance::snapshot_id_argument;
  struct Case {
    std::optional<std::int64_t> named;
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {std::nullopt, "  42 ", 42},
      {std::nullopt, "-7", -7},
      {std::nullopt, "+7", 7},
      {std::nullopt, "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {std::nullopt, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {std::nullopt, "9223372036854775808", std::nullopt},
      {std::nullopt, "+", std::nullopt},
      {std::nullopt, "-", std::nullopt},
      {std::nullopt, "+-5", std::nullopt},
      {std::nullopt, "--5", std::nullopt},
      {std::nullopt, "4 2", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "   ", std::nullopt},
      {std::nullopt, "0x10", std::nullopt},
      {std::nullopt, "12a", std::nullopt},
      {5, "99", 5},
      {5, "not a number", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_id_argument(c.named, c.text), c.want) << "'" << c.text << "'";
  }
}
