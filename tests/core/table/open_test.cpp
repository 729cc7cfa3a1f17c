// Opening, creating and reopening tables on the local and in-memory stores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/table/base/damage.h"
#include "core/table/handle/wal_files.h"
#include "core/table/index_config/index_config.h"
#include "core/table/open/builder.h"
#include "core/table/open/catalog.h"
#include "core/table/write/primary_key.h"
#include "core/wal/wal.h"
#include "fixture.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/object_store/from_location.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"

namespace {

namespace fs = std::filesystem;
using namespace vedirivire::core;
using table::Table;
using table::TableOptions;
using table_test::int_batch;
using table_test::ScopedEnv;
using table_test::unique_memory_location;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each call builds a new schema object, so a test that compares against it matches by content and
// not by pointer.
arrow::SchemaPtr two_columns() {
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())});
}

// Stream-buffer iterators keep whitespace and newlines, which lets callers compare a file's exact
// content. A file that cannot be opened gives an empty string rather than an exception, so the
// caller's comparison is what fails.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Logs batches into the table's log as the write path does, without committing.
void log_batches(const Table& t, const std::vector<arrow::RecordBatchPtr>& batches) {
  // The log is reached through the table's shared cells, so its mutex is held for the whole
  // submit. Sync durability matters here: callers drop the table straight afterwards and expect a
  // reopen to find the records.
  std::lock_guard l(t.cells().wal->mutex);
  t.cells().wal->wal.submit(batches, wal::WalDurability::Sync);
}

// Goes to the manifest through a manager of its own and not through the table handle. Only the
// property updates are filled in, so schemas and entries are not part of the commit.
void commit_properties(const Table& t, std::unordered_map<std::string, std::string> props) {
  manifest::ManifestManager manager(t.store(), "", t.location());
  manifest::manager::commit::ManifestCommit change;
  change.property_updates = std::move(props);
  manifest::manager::commit::commit_entry(manager, change);
}

// Gives each test a new temporary directory and a known environment. Members are destroyed in
// reverse order, so the variables are restored before the directory goes. A test that sets
// ROZU_WAL_DIR itself nests inside this one and falls back to unset at its end.
class TableOpen : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-table-");
  // Every test decides on its own log directory.
  ScopedEnv wal_env_{"ROZU_WAL_DIR", std::nullopt};
  // Unset means no flush interval, so a value in the caller's shell cannot affect tests that count
  // buffered batches.
  ScopedEnv flush_env_{"ROZU_STREAMING_FLUSH_INTERVAL_SECS", std::nullopt};

  // Only builds the URL. The directory does not exist until a test or the table's creation makes
  // it.
  std::string local(const std::string& name) { return "file://" + (dir_.path() / name).string(); }
};

TEST_F(TableOpen, CreateWritesFirstVersionsAndReopens) {
  std::string location = local("t1");
  Table created = Table::create(location, two_columns());
  EXPECT_EQ(created.location(), location);
  EXPECT_TRUE(created.schema()->equals(*two_columns()));

  fs::path root = dir_.path() / "t1";
  EXPECT_TRUE(fs::exists(root / "_manifest" / "v1.json"));
  EXPECT_TRUE(fs::exists(root / "metadata" / "v1.metadata.json"));
  // The comparison is exact, so the hint holds the bare version number with no trailing newline.
  EXPECT_EQ(read_text(root / "metadata" / "version-hint.text"), "1");
  // A local table logs into "_wal" inside its directory.
  EXPECT_EQ(created.cells().wal->wal.dir(), root / "_wal");

  // Opening the same location twice in one process gives an independent handle: equal schema, but
  // not the same table.
  Table reopened = TableOptions::from_env(location).build();
  EXPECT_TRUE(reopened.schema()->equals(*two_columns()));
  EXPECT_FALSE(reopened.same_table(created));
  EXPECT_EQ(reopened.cells().format_version.load(), 2);
}

// Directories a table's open makes are durable: the store's directory with the first
// version file, and the log's at once, as the log acknowledges writes before any
// version file is written.
TEST_F(TableOpen, DirectoriesItMakesHaveTheirEntriesSynced) {
  // The pending entries and the sync counter are shared by the whole process. Draining what
  // earlier tests left makes the next count exact: creating n1/n2 adds an entry to the temporary
  // directory and one to n1, hence 2.
  object_store::sync_deferred_entries();
  object_store::from_location(local("n1/n2"));
  EXPECT_EQ(object_store::deferred_entry_directories(), 2u);  // the temporary directory and n1
  object_store::sync_deferred_entries();

  std::string location = local("t1");
  Table created = Table::create(location, two_columns());
  EXPECT_EQ(object_store::deferred_entry_directories(), 0u);
  // The counter only has meaning as a difference, since syncs made before this point are already
  // in it. The table exists by now, so w1 and w2 are the new directories, and both parents must be
  // synced by the open itself, with no version file written to trigger it.
  const std::uint64_t before = object_store::deferred_directory_syncs();
  Table t = TableOptions::from_env(location).with_wal_dir(dir_.path() / "w1" / "w2").build();
  EXPECT_EQ(object_store::deferred_directory_syncs() - before, 2u);  // the temporary directory and w1
  EXPECT_EQ(object_store::deferred_entry_directories(), 0u);
}

TEST_F(TableOpen, SecondCreationIsRefused) {
  std::string location = local("t1");
  Table first = Table::create(location, two_columns());
  try {
    // The empty schema differs from the first one, so the refusal has to depend on the location
    // alone and not on a schema mismatch.
    Table::create(location, arrow::schema({}));
    FAIL() << "second creation succeeded";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Table already exists at " + location);
  }
  // A refused creation must not leave a second version behind, or later opens would read a schema
  // the caller was told was rejected.
  EXPECT_FALSE(fs::exists(dir_.path() / "t1" / "_manifest" / "v2.json"));
}

TEST_F(TableOpen, ConcurrentCreationsHaveOneWinner) {
  // An in-memory location has no directory for a log, so one is supplied. It is set before the
  // threads start, because changing the environment while other threads read it is not
  // thread-safe.
  ScopedEnv wal("ROZU_WAL_DIR", (dir_.path() / "wal").string());
  std::string location = unique_memory_location("race");
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Each thread brings a different column name, so the contenders do not write identical
        // tables.
        Table::create(location, arrow::schema({arrow::field("c" + std::to_string(i), arrow::int64())}));
        ++wins;
      } catch (const base::Error& e) {
        // Only the exact refusal message counts. Another base::Error leaves both counters alone,
        // and the sum then falls short of 8: one win and seven refusals are required.
        if (std::string(e.what()) == "Table already exists at " + location) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  auto store = object_store::from_location(location);
  manifest::ManifestManager manager(store, "", location);
  // Still version 1 after eight attempts, so no loser appended a version on top of the winner's.
  EXPECT_EQ(manager.load_latest().second, 1u);
}

TEST_F(TableOpen, InMemoryStoreCreateAndReopen) {
  ScopedEnv wal("ROZU_WAL_DIR", (dir_.path() / "wal").string());
  std::string location = unique_memory_location("mem");
  Table created = Table::create(location, two_columns());
  Table reopened = TableOptions::from_env(location).build();
  EXPECT_EQ(reopened.location(), location);
  EXPECT_TRUE(reopened.schema()->equals(*two_columns()));
  // The same in-memory location resolves to the same store object. That sharing is what lets a
  // second open see the first one's data.
  EXPECT_EQ(reopened.store(), created.store());
}

TEST_F(TableOpen, CrashAndReopenReplaysOnlyUncommittedRecords) {
  std::string location = local("t1");
  wal::Uuid committed_tx = wal::Uuid::new_v4();
  wal::Uuid open_tx = wal::Uuid::new_v4();
  {
    Table t = Table::create(location, arrow::schema({arrow::field("id", arrow::int64())}));
    // One submit carries two transactions, so replay has to choose by transaction id and cannot
    // keep or drop the submit as a whole. The second batch also has a column the table lacks.
    log_batches(t, {wal::tag_batch(int_batch("id", {1, 2}), committed_tx, 0),
                    wal::tag_batch(int_batch("extra", {7, 8, 9}), open_tx, 1)});
    // The first transaction reached the manifest before the crash; the second did not.
    commit_properties(t, {{"vedirivire.committed_wal_tx", " " + committed_tx.to_string() + " ,not-a-uuid"}});
  }  // the process "dies": the buffer is gone, the log stays

  Table reopened = TableOptions::from_env(location).build();
  // Five rows were logged and two belong to the committed transaction, which leaves one batch of
  // three. The property value has stray spaces and a piece that is no UUID. If either hid the
  // committed id, its batch would be replayed too and the size would be 2.
  auto buffered = reopened.buffered();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].tx_id, open_tx);
  EXPECT_EQ(buffered[0].batch->num_rows(), 3);
  // The logged column widens the schema; the buffered batch fits it without the log tags.
  EXPECT_EQ(reopened.schema()->field_names(), (std::vector<std::string>{"id", "extra"}));
  EXPECT_TRUE(buffered[0].batch->schema()->equals(*reopened.schema(), true));
  EXPECT_EQ(buffered[0].batch->schema()->metadata().count("vedirivire:tx_id"), 0u);
  // The handle remembers which log files its buffered rows came from, even though part of what
  // they held was already committed.
  EXPECT_FALSE(reopened.replayed_wal_files().empty());
}

TEST_F(TableOpen, SharedWalRootKeepsTablesApart) {
  fs::path root = dir_.path() / "shared-wal";
  ScopedEnv wal("ROZU_WAL_DIR", root.string());
  std::string a = local("a");
  std::string b = local("b");
  {
    Table ta = Table::create(a, arrow::schema({arrow::field("id", arrow::int64())}));
    Table tb = Table::create(b, arrow::schema({arrow::field("id", arrow::int64())}));
    EXPECT_NE(ta.cells().wal->wal.dir(), tb.cells().wal->wal.dir());
    EXPECT_EQ(ta.cells().wal->wal.dir().parent_path(), root);
    // Only table a logs a row. If both tables used one directory under the root, opening b would
    // replay that row and its buffer would not be empty.
    log_batches(ta, {wal::tag_batch(int_batch("id", {1}), wal::Uuid::new_v4(), 0)});
  }
  EXPECT_TRUE(TableOptions::from_env(b).build().buffered().empty());
  EXPECT_EQ(TableOptions::from_env(a).build().buffered().size(), 1u);
}

TEST_F(TableOpen, ExplicitWalDirWinsOverEnvironment) {
  ScopedEnv wal("ROZU_WAL_DIR", (dir_.path() / "env-wal").string());
  std::string location = local("t1");
  // The environment variable is set as well, so this shows precedence. The given path is used
  // exactly as it is, without the per-table subdirectory that a shared root gets.
  Table t = TableOptions::from_env(location).with_wal_dir(dir_.path() / "own-wal").build();
  EXPECT_EQ(t.cells().wal->wal.dir(), dir_.path() / "own-wal");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "own-wal"));
}

TEST_F(TableOpen, UnreadableManifestFailsTheOpen) {
  std::string location = local("broken");
  fs::create_directories(dir_.path() / "broken" / "_manifest");
  // A first version that exists but cannot be parsed must stop the open. Taking it for a missing
  // manifest would present existing data as a new, empty table.
  table_test::write_file(dir_.path() / "broken" / "_manifest" / "v1.json", "{not json");
  EXPECT_THROW(TableOptions::from_env(location).build(), base::Error);
}

TEST_F(TableOpen, CorruptLogFailsTheOpenAndStays) {
  // The table is closed at once, so nothing holds the log directory while the damaged file is put
  // there.
  std::string location = local("t1");
  { Table t = Table::create(location, arrow::schema({arrow::field("id", arrow::int64())})); }
  fs::path bad = dir_.path() / "t1" / "_wal" / "log_00000000000000000001_00000000.arrow";
  // A whole log file followed by a complete message that is not one: damage, not
  // the torn tail a crash leaves.
  auto stream = arrow::ipc::write_stream(int_batch("id", {1})->schema(), {int_batch("id", {1})});
  // An Arrow stream ends with an eight-byte end marker. Cutting it off lets the bytes appended
  // next be read as a further message instead of lying beyond the end.
  std::string bytes(stream.begin(), stream.end() - 8);
  // The prefix is the continuation marker and a little-endian length of 16, followed by exactly 16
  // filler bytes, so nothing is cut short. The explicit count of 8 is needed because the literal
  // contains zero bytes, at which the string would otherwise end.
  bytes += std::string("\xff\xff\xff\xff\x10\x00\x00\x00", 8) + std::string(16, '\x7f');
  table_test::write_file(bad, bytes);
  try {
    TableOptions::from_env(location).build();
    FAIL() << "open succeeded";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("WAL Recovery Error: "));
    EXPECT_THAT(e.what(),
                HasSubstr(". The WAL is corrupted. Manual intervention required to prevent silent data loss."));
  }
  // The failed open leaves the file in place, so its content is still there for the manual
  // intervention the message asks for.
  EXPECT_TRUE(fs::exists(bad));
}

TEST_F(TableOpen, ChangedLogRecordIsTheTablesDamageNamingFileAndRecord) {
  std::string location = local("t1");
  { Table t = Table::create(location, arrow::schema({arrow::field("name", arrow::utf8())})); }
  fs::path wal_dir = dir_.path() / "t1" / "_wal";
  auto text = [](const char* v) {
    arrow::StringBuilder b;
    b.append(v);
    return arrow::RecordBatch::make(arrow::schema({arrow::field("name", arrow::utf8())}), {b.finish()});
  };
  {
    // Writes through a log object of its own on the table's directory. The scope ends before the
    // files are edited, so the log is closed by then.
    wal::Wal log(wal_dir);
    log.spawn_worker();
    for (const char* v : {"A12001", "M12003", "Z12005"}) {
      log.submit({wal::tag_batch(text(v), wal::Uuid::new_v4(), 0, 1)}, wal::WalDurability::Sync);
    }
  }
  fs::path changed;
  // File names are not assumed. The right file is found by its content, as Arrow stores string
  // values as plain bytes.
  for (const auto& e : fs::directory_iterator(wal_dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto at = bytes.find("M12003");
    if (at == std::string::npos) continue;
    // Changing one letter keeps every length and offset intact, and L12003 is as valid a string as
    // M12003. The record still decodes, so only its checksum can reveal the change.
    bytes[at] = 'L';
    changed = e.path();
    table_test::write_file(changed, bytes);
  }
  // Without this check, a value that was not found would leave the log undamaged and the failure
  // below would be misleading.
  ASSERT_FALSE(changed.empty());
  for (int attempt = 0; attempt < 2; ++attempt) {  // it stays damaged: nothing replayed
    try {
      TableOptions::from_env(location).build();
      FAIL() << "open succeeded";
    } catch (const base::Error& e) {
      // The damage is looked up from the caught error, so callers can get the file and reason as
      // fields without parsing the message.
      const auto* damage = table::find_damage(e);
      ASSERT_NE(damage, nullptr) << e.what();
      EXPECT_THAT(damage->file(), testing::EndsWith("/t1/_wal/" + changed.filename().string()));
      // The three writes share one file: the second is its record 2.
      EXPECT_THAT(damage->reason(), StartsWith("record 2 fails its checksum (CRC-32C "));
    }
  }
}
TEST_F(TableOpen, LocalLocationsAreNormalized) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  std::string plain = table::builder::normalize_location("data/t1");
  std::string with_scheme = table::builder::normalize_location("file://data/t1");
  // The working directory belongs to the whole process, so it is put back before the results are
  // compared.
  fs::current_path(cwd);
  // Only the temporary directory is made canonical, because it may be reached through a symbolic
  // link and data/t1 does not exist. After the file scheme, "data" counts as the start of a
  // relative path and not as a host name.
  EXPECT_EQ(plain, "file://" + (fs::canonical(dir_.path()) / "data/t1").string());
  EXPECT_EQ(plain, with_scheme);
  EXPECT_EQ(table::builder::normalize_location("s3://bucket/wh/t1"), "s3://bucket/wh/t1");
}

TEST(WalDir, DefaultsAndSharedRoot) {
  using table::builder::default_wal_dir;
  // Without a shared root, a local table keeps its log in its own directory. A remote one gets a
  // single directory name made from its scheme, bucket and path.
  EXPECT_EQ(default_wal_dir("file:///w/t1", std::nullopt), fs::path("/w/t1/_wal"));
  EXPECT_EQ(default_wal_dir("s3://bucket/wh/t1", std::nullopt).filename(), "s3_bucket_wh_t1");
  EXPECT_EQ(default_wal_dir("s3://bucket/wh/t1", std::nullopt).parent_path().filename(), "vedirivire_wal");
  // Under a shared root, locations that a plain character swap would merge stay apart.
  std::string root = "/logs";
  // Replacing each slash by an underscore would turn both paths into the same name, and the two
  // tables would then replay each other's records.
  EXPECT_NE(default_wal_dir("file:///w/a_b", root), default_wal_dir("file:///w/a/b", root));
  EXPECT_EQ(default_wal_dir("file:///w/a_b", root).parent_path(), fs::path(root));
  // The name must be the same on each call, or a reopened table would look for its log in a
  // different place.
  EXPECT_EQ(default_wal_dir("file:///w/a_b", root), default_wal_dir("file:///w/a_b", root));
}

TEST(CommittedSet, PiecesThatAreNoUuidAreIgnored) {
  auto a = wal::Uuid::new_v4();
  auto b = wal::Uuid::new_v4();
  std::string hex = b.to_string();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // Spaces and the tab are trimmed, and the braced and hyphen-free spellings both read as b. The
  // pieces "zzz" and the empty one are dropped. Order and duplicates are kept, so the result is a,
  // b, b.
  auto set = table::wal_files::parse_committed_set("  " + a.to_string() + "\t, {" + b.to_string() + "},zzz,," + hex);
  EXPECT_EQ(set, (std::vector<wal::Uuid>{a, b, b}));
}

TEST_F(TableOpen, RestLocationsNeedPermissionAndNeverDialOut) {
  // The invalid top-level domain is reserved and never resolves, so no real host can answer.
  std::string url = "https://catalog.invalid/v1/namespaces/ns/tables/t1";
  try {
    TableOptions::from_env(url).build();
    FAIL() << "opened a REST location without permission";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("remote catalogs are not allowed"));
  }
  std::optional<table::RestTableUrl> seen;
  // The hook stands in for the catalog: it records the parsed URL, then throws because it has no
  // table to return.
  table::TableCatalog::set_open_or_create([&](const table::RestTableUrl& u, const std::string&) -> Table {
    seen = u;
    throw base::Error("catalog stub");
  });
  EXPECT_THROW(TableOptions::from_env(url).with_allow_remote_catalog(true).build(), base::Error);
  // The hook is static and captures a local variable by reference, so it must be removed before
  // this test returns.
  table::TableCatalog::set_open_or_create(nullptr);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->table, "t1");
}

TEST_F(TableOpen, PrimaryKeyAndIndexConfigurationOfLastSchema) {
  std::string location = unique_memory_location("pk");
  ScopedEnv wal("ROZU_WAL_DIR", (dir_.path() / "wal").string());
  { Table t = Table::create(location, arrow::schema({})); }
  // A current schema that is not the last one: the last one still decides.
  metadata::Schema old_schema;
  old_schema.schema_id = 1;
  metadata::Schema last;
  last.schema_id = 2;
  using A = metadata::IndexAlgorithm;
  last.fields = {{1, "a", "long", false, {}, {}, {}, {}},
                 {2, "v", "fixedsizelist(4 x float32)", false, {}, {}, {}, {A{A::Hnsw{}}, A{A::Bloom{0.01f}}}},
                 {3, "b", "string", false, {}, {}, {}, {A{A::Bm25{1.2f, 0.75f, "default"}}}}};
  // The key columns follow the order of these ids and not that of the fields: 3 gives b, then 1
  // gives a. No field has id 99, so it adds nothing.
  last.identifier_field_ids = {3, 1, 99};
  auto store = object_store::from_location(location);
  manifest::ManifestManager manager(store, "", location);
  manifest::manager::commit::ManifestCommit change;
  change.schemas = std::vector<metadata::Schema>{old_schema, last};
  // Points at the schema without fields. If the current schema decided, the key and index lists
  // below would be empty.
  change.current_schema_id = 1;
  manifest::manager::commit::commit_entry(manager, change);

  Table t = TableOptions::from_env(location).build();
  EXPECT_EQ(table::primary_key::key_columns(t), (std::vector<std::string>{"b", "a"}));
  auto request = table::primary_key::segment_request_template(t);
  EXPECT_EQ(request.directory, location);
  EXPECT_EQ(request.segment_id, "");
  EXPECT_EQ(request.indexed_columns, (std::vector<std::string>{"v", "b"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // HNSW is reported as "vector" and BM25 as "lexical". A name asked for twice gives its pair
  // twice, and an unknown name gives none.
  EXPECT_EQ(table::index_config::required_index_pairs(t, {"v"}), (Pairs{{"v", "vector"}, {"v", "bloom"}}));
  EXPECT_EQ(table::index_config::required_index_pairs(t, {"b", "nope", "b"}),
            (Pairs{{"b", "lexical"}, {"b", "lexical"}}));
  // An empty list stands for all columns: two pairs from v and one from b.
  EXPECT_EQ(table::index_config::required_index_pairs(t, {}).size(), 3u);
}

TEST_F(TableOpen, IndexFilesWithoutConfigurationGetDefaults) {
  std::string location = unique_memory_location("implicit");
  ScopedEnv wal("ROZU_WAL_DIR", (dir_.path() / "wal").string());
  { Table t = Table::create(location, arrow::schema({arrow::field("body", arrow::utf8())})); }
  metadata::ManifestEntry entry;
  // No such file is put in the store, so the defaults have to come from the manifest entry alone.
  entry.file_path = "seg1.parquet";
  entry.record_count = 1;
  // All three files name the same column, yet together they must yield a single lexical index.
  // Repeats add no second configuration and the unknown category adds none.
  for (const char* category : {"bm25", "inverted", "unknown"}) {
    metadata::IndexFile file;
    file.index_category = category;
    file.column_name = "body";
    entry.index_files.push_back(file);
  }
  metadata::IndexFile pair;
  pair.index_category = "bloom";
  pair.column_name = "a,b";  // multi-column files are left alone
  entry.index_files.push_back(pair);
  auto store = object_store::from_location(location);
  manifest::ManifestManager manager(store, "", location);
  manifest::manager::commit::ManifestCommit change;
  change.added_entries = {entry};
  manifest::manager::commit::commit_entry(manager, change);

  Table t = TableOptions::from_env(location).build();
  using A = metadata::IndexAlgorithm;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(table::index_config::required_index_pairs(t, {}), (Pairs{{"body", "lexical"}}));
  auto configs = t.cells().index_state.index_configs->by_column;
  ASSERT_EQ(configs.count("body"), 1u);
  EXPECT_EQ(configs["body"], (std::vector<A>{A{A::Bm25{1.5f, 0.75f, "default"}}}));
  // Recorded in the manifest, so the next open restores it instead of inferring.
  EXPECT_EQ(manager.load_latest().first.schemas.back().fields.at(0).indexes.size(), 1u);
}

TEST_F(TableOpen, StartingSchemaFollowsTheCurrentSchemaId) {
  std::string location = unique_memory_location("current");
  auto store = object_store::from_location(location);
  manifest::ManifestManager manager(store, "", location);
  std::vector<metadata::Schema> schemas(3);
  for (int i = 0; i < 3; ++i) {
    schemas[i].schema_id = i + 1;
    // Each schema's only field carries its number, so the field name tells which schema was
    // picked.
    schemas[i].fields = {{1, "s" + std::to_string(i + 1), "long", false, {}, {}, {}, {}}};
  }
  manifest::manager::commit::ManifestCommit change;
  change.schemas = schemas;
  change.current_schema_id = 2;
  manifest::manager::commit::commit_entry(manager, change);
  EXPECT_EQ(table::builder::load_initial_schema(store, location)->field(0)->name(), "s2");
  // No schema has id 9, so the choice falls back to the last one, s3.
  change.current_schema_id = 9;
  manifest::manager::commit::commit_entry(manager, change);
  EXPECT_EQ(table::builder::load_initial_schema(store, location)->field(0)->name(), "s3");
}

TEST_F(TableOpen, StartingSchemaOfAnEmptyStoreHasNoFields) {
  std::string location = unique_memory_location("empty");
  auto store = object_store::from_location(location);
  store->put(object_store::Path::parse("notes/readme.txt"), object_store::Bytes(std::string("x")));
  // One byte of text is not a Parquet file, so its name alone must not make it a source for the
  // schema.
  store->put(object_store::Path::parse("a.inv.parquet"), object_store::Bytes(std::string("x")));
  EXPECT_EQ(table::builder::load_initial_schema(store, location)->num_fields(), 0);
}

}  // namespace
