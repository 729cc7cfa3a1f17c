// A table created by its first commit: the creation and the commit's rows in one
// manifest version (and one Iceberg snapshot), the same schema and files a
// creation followed by a write leaves, and nothing half made by a kill.

#include <fmt/format.h>

#include "core/metadata/files/table_metadata_files.h"
#include "write_fixture.h"

namespace write_test {
namespace {

namespace tw = table::write;

arrow::SchemaPtr id_name_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())});
}

// One whole write of `batch`, committed on the caller's path.
void write_whole(const Table& t, const arrow::RecordBatchPtr& batch) {
  bool given = false;
  tw::write_stream(t,
                   [&]() -> arrow::RecordBatchPtr {
                     if (given) return nullptr;
                     given = true;
                     return batch;
                   },
                   [] {});
}

// The names of the files in one of the table's directories.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::set<std::string> version_files(const fs::path& table) {
  std::set<std::string> out;
  for (const auto& n : names_in(table / "_manifest")) {
    if (n.starts_with("v") && n.ends_with(".json")) out.insert(n);
  }
  return out;
}

class Creation : public WriteTest {
 protected:
  fs::path table_dir() const { return dir_.path() / "t"; }
};

// The first commit writes version 1 holding the schema and the rows, and
// the Iceberg metadata's first file with their snapshot; the schema and rows are
// those a creation followed by the same write gives (in two versions).
TEST_F(Creation, TheFirstCommitWritesTheTableWithItsRowsInOneVersion) {
  Table t = Table::create_with_first_commit(builder(), id_name_schema());
  EXPECT_FALSE(fs::exists(table_dir() / "_manifest" / "v1.json"));
  EXPECT_FALSE(fs::exists(table_dir() / "metadata"));
  write_whole(t, id_name_rows({3, 1, 2}, "n"));
  t.finish_creation();  // a commit wrote the first version: nothing more

  EXPECT_EQ(version_files(table_dir()), (std::set<std::string>{"v1.json"}));
  EXPECT_EQ(names_in(table_dir() / "metadata"), (std::set<std::string>{"v1.metadata.json", "version-hint.text"}));
  metadata::TableMetadata md = metadata::read_table_metadata(t.store());
  ASSERT_TRUE(md.current_snapshot_id.has_value());
  EXPECT_EQ(*md.current_snapshot_id, 1);
  EXPECT_EQ(md.location, location());
  auto one = latest(t);
  EXPECT_EQ(one.version, 1u);
  EXPECT_EQ(one.entries.size(), 1u);
  EXPECT_FALSE(one.manifest.prev_version.has_value());

  // The same creation and write the other way.
  base::TempDir other = base::TempDir::create("vv-create-");
  Table two_step = Table::create(table::TableOptions::from_env("file://" + (other.path() / "t").string())
                                     .with_wal_dir(other.path() / "wal"),
                                 id_name_schema());
  write_whole(two_step, id_name_rows({3, 1, 2}, "n"));
  auto two = latest(two_step);
  EXPECT_EQ(two.version, 2u);
  EXPECT_EQ(one.manifest.schemas, two.manifest.schemas);
  EXPECT_EQ(one.manifest.current_schema_id, two.manifest.current_schema_id);
  EXPECT_EQ(one.manifest.last_column_id, two.manifest.last_column_id);
  EXPECT_EQ(one.manifest.format_version, two.manifest.format_version);
  ASSERT_EQ(one.manifest.schemas.size(), 1u);
  EXPECT_EQ(one.manifest.schemas[0].schema_id, 1);

  Table again = open();
  EXPECT_EQ(all_ids(again), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(again.schema()->to_string(), two_step.schema()->to_string());
  EXPECT_EQ(again.schema()->field(0)->metadata(), two_step.schema()->field(0)->metadata());
  // The first version's NOT NULL holds.
  {
    arrow::Int64Builder ids;
    ids.append_null();
    arrow::StringBuilder names;
    names.append("z");
    EXPECT_THROW(write_whole(again, arrow::RecordBatch::make(arrow::schema({arrow::field("id", arrow::int64()),
                                                                            arrow::field("name", arrow::utf8())}),
                                                             {ids.finish(), names.finish()})),
                 base::Error);
  }
  write_whole(again, id_name_rows({4}, "y"));
  EXPECT_EQ(version_files(table_dir()), (std::set<std::string>{"v1.json", "v2.json"}));
  EXPECT_EQ(all_ids(open()), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// Without a commit, finish_creation writes the empty table as a creation does; the
// next commit is version 2.
TEST_F(Creation, WithoutACommitTheTableIsWrittenByFinishCreation) {
  Table t = Table::create_with_first_commit(builder(), id_name_schema());
  t.finish_creation();
  t.finish_creation();
  EXPECT_EQ(version_files(table_dir()), (std::set<std::string>{"v1.json"}));
  EXPECT_FALSE(metadata::read_table_metadata(t.store()).current_snapshot_id.has_value());
  Table again = open();
  EXPECT_TRUE(all_ids(again).empty());
  EXPECT_EQ(again.schema()->field_names(), (std::vector<std::string>{"id", "name"}));
  write_whole(t, id_name_rows({7}, "n"));
  EXPECT_EQ(version_files(table_dir()), (std::set<std::string>{"v1.json", "v2.json"}));
  EXPECT_EQ(all_ids(open()), (std::vector<std::int64_t>{7}));
}

// A table made at the place meanwhile wins: the first commit fails, leaves that
// table as it is and removes its own segment files; so does finish_creation.
TEST_F(Creation, AnotherCreationAtThePlaceFailsTheFirstCommit) {
  Table t = Table::create_with_first_commit(builder(), id_name_schema());
  Table winner = Table::create(builder(), arrow::schema({arrow::field("id", arrow::int64())}));
  try {
    write_whole(t, id_name_rows({1, 2}, "n"));
    ADD_FAILURE() << "the commit went through";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Table already exists at "), std::string::npos) << e.what();
  }
  EXPECT_THROW(t.finish_creation(), base::Error);
  EXPECT_EQ(version_files(table_dir()), (std::set<std::string>{"v1.json"}));
  Table again = open();
  EXPECT_TRUE(all_ids(again).empty());
  EXPECT_EQ(again.schema()->num_fields(), 1);
  for (const auto& n : names_in(table_dir())) EXPECT_FALSE(n.starts_with("seg_")) << n;
}

constexpr const char* kCreateKillDir = "VV_CREATE_KILL_DIR";
constexpr int kCreations = 60;
constexpr std::int64_t kRows = 3 * 8192;

// The child of the next test: tables created by their first commit, one after
// another, each noted once the write has returned.
TEST(CreationKillChild, Run) {
  const char* dir_text = std::getenv(kCreateKillDir);
  if (dir_text == nullptr) GTEST_SKIP() << "run by the kill test only";
  fs::path dir(dir_text);
  std::ofstream(dir / "writing") << "yes";
  for (int k = 0; k < kCreations; ++k) {
    Table t = Table::create_with_first_commit(
        table::TableOptions::from_env("file://" + (dir / fmt::format("t{}", k)).string()).with_wal_dir(dir / "wal"),
        arrow::schema({arrow::field("id", arrow::int64())}));
    write_whole(t, rows(range(k * kRows, (k + 1) * kRows)));
    t.finish_creation();
    std::ofstream(dir / "acked", std::ios::app) << k << "\n";
  }
  std::_Exit(0);
}

// Creations killed at any moment: every acknowledged table is there with all of its
// rows; any other is there whole or not at all (no first version).
TEST(CreationKill, EveryTableIsWholeOrAbsentAndAcknowledgedOnesStay) {
  for (int then_ms : {0, 2, 5, 10, 30, 100}) {
    SCOPED_TRACE(then_ms);
    base::TempDir dir = base::TempDir::create("vv-create-kill-");
    std::set<std::int64_t> acked =
        kill_child_and_read_acked("CreationKillChild.Run", kCreateKillDir, dir.path(), "writing", then_ms);
    int present = 0;
    for (int k = 0; k < kCreations; ++k) {
      const fs::path place = dir.path() / fmt::format("t{}", k);
      if (!fs::exists(place)) continue;
      Table t = table::TableOptions::from_env("file://" + place.string()).with_wal_dir(dir.path() / "wal").build();
      const auto version = manifest::ManifestManager(t.store(), "", t.location()).load_latest().second;
      std::vector<std::int64_t> have = all_ids(t);
      if (version == 0) {
        EXPECT_FALSE(acked.contains(k)) << "acknowledged table " << k << " is gone";
        EXPECT_TRUE(have.empty()) << k;
        continue;
      }
      ++present;
      EXPECT_EQ(have, range(k * kRows, (k + 1) * kRows)) << "table " << k << " is torn";
    }
    EXPECT_GE(present, static_cast<int>(acked.size()));
    EXPECT_LE(present, static_cast<int>(acked.size()) + 1);
  }
}

}  // namespace
}  // namespace write_test
