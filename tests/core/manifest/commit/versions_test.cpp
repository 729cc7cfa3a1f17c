// The version file's exact text, the snapshot sync of an external Iceberg table, and
// vacuum.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/iceberg/writer.h"
#include "core/json/conventions.h"
#include "core/json/manifest.h"
#include "core/manifest/commit/settings.h"
#include "fixture.h"

namespace vedirivire::core::manifest::manager::commit {
namespace {

using namespace testing;
namespace os = ::object_store;
namespace iw = iceberg::writer;

constexpr std::string_view kExample = R"({
  "version": 3,
  "format_version": 2,
  "timestamp_ms": 1765870000000,
  "manifest_list_path": "events/_manifest/snap-3-4f0b6c1e-2a9d-4c7e-8b31-95d2e07a6c48.avro",
  "entries": [],
  "delete_files": [],
  "prev_version": 2,
  "schemas": [
    {
      "schema_id": 0,
      "fields": [
        {
          "id": 1,
          "name": "id",
          "type": "long",
          "required": true
        },
        {
          "id": 2,
          "name": "body",
          "type": "string",
          "required": false
        }
      ]
    }
  ],
  "current_schema_id": 0,
  "partition_spec": {
    "spec-id": 0,
    "fields": []
  },
  "partition_specs": [
    {
      "spec-id": 0,
      "fields": []
    }
  ],
  "default_spec_id": 0,
  "sort_orders": [],
  "default_sort_order_id": 0,
  "properties": {},
  "last_column_id": 2
})";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Three commits of a table under the prefix "events"; the third version file reads
// exactly as the documented example, but for its time and its list's UUID.
TEST(ManifestVersionFile, ThirdCommitOfATwoColumnTableIsByteExact) {
  clear_caches();
  auto store = os::InMemory::make();
  ManifestManager manager(store, "events", "memory://wh/events");
  ManifestCommit first;
  first.schemas = std::vector<metadata::Schema>{two_column_schema()};
  first.partition_specs = std::vector<metadata::PartitionSpec>{metadata::PartitionSpec{}};
  first.last_column_id = 2;
  CommitEnv env;
  commit(manager, first, env);
  commit(manager, ManifestCommit{}, env);
  ManifestCommit third;
  third.added_entries.push_back(entry("data/a.parquet"));
  metadata::Manifest m = commit(manager, third, env);

  std::string text = store->get(os::Path::parse("events/_manifest/v3.json")).bytes().to_string();
  std::string expected = replace_all(std::string(kExample), "1765870000000", std::to_string(m.timestamp_ms));
  expected =
      replace_all(expected, "events/_manifest/snap-3-4f0b6c1e-2a9d-4c7e-8b31-95d2e07a6c48.avro", *m.manifest_list_path);
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(m.manifest_list_path->starts_with("events/_manifest/snap-3-"));
}

TEST(ManifestVersionFile, ExampleRoundTripsByteExact) {
  auto m = json::from_json<metadata::Manifest>(kExample);
  EXPECT_EQ(json::to_json_pretty(m), kExample);
}

TEST(IcebergMetadataRelativePath, ResolvesAgainstTheMetadataDirectory) {
  struct Case {
    const char* location;
    const char* table;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"s3://b/wh/t/metadata/snap-1.avro", "s3://b/wh/t", "snap-1.avro"},
      {"s3://b/wh/t/metadata/snap-1.avro", "s3://b/wh/t/", "snap-1.avro"},
      {"s3://b/elsewhere/snap-1.avro", "s3://b/wh/t", "elsewhere/snap-1.avro"},
      {"/data/t/metadata/snap-1.avro", "/data/t", "data/t/metadata/snap-1.avro"},
      {"file://file:///x//snap.avro", "/x", "x/snap.avro"},
      {"file:///x/t/metadata/m.avro", "file:///x/t", "m.avro"},
      {"s3://b/wh/t/metadata/m.avro?v=1", "not a url", "wh/t/metadata/m.avro"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_relative_path(c.location, c.table), c.expected) << c.location;
}

// An external Iceberg table in `external` (rooted at its metadata directory) at
// s3://ext/t whose snapshot `snapshot` lists one data and one delete manifest.
metadata::IcebergTableMetadata external_table(os::ObjectStore& external, std::int64_t snapshot,
                                              const std::vector<iw::DataFileWrite>& data,
                                              const std::vector<iw::DeleteFileWrite>& deletes) {
  auto put = [&](const std::string& name, std::string bytes) {
    external.put(os::Path::parse(name), os::Bytes(std::move(bytes)));
  };
  put("m-data.avro", iw::write_data_manifests(data, {}, two_column_schema(), kManifestTargetSize).at(0).bytes);
  put("m-del.avro", iw::write_delete_manifest(deletes, {}, two_column_schema())->bytes);
  std::vector<metadata::ManifestListEntry> list(2);
  list[0].manifest_path = "s3://ext/t/metadata/m-data.avro";
  list[0].sequence_number = snapshot;
  list[1].manifest_path = "s3://ext/t/metadata/m-del.avro";
  list[1].content = 1;
  list[1].sequence_number = snapshot;
  const std::string list_name = fmt::format("snap-{}.avro", snapshot);
  put(list_name, iw::write_manifest_list(list));
  metadata::IcebergTableMetadata md;
  md.location = "s3://ext/t";
  metadata::IcebergSnapshot snap;
  snap.snapshot_id = snapshot;
  snap.manifest_list = "s3://ext/t/metadata/" + list_name;
  md.snapshots.push_back(snap);
  return md;
}

// An external table whose delete files sit in a delete manifest of their own:
//   a.parquet  data, sequence 1        e.eq   equality delete, sequence 2
//   b.parquet  data, sequence 3        p.pos  position delete of a.parquet, sequence 2
//   c.parquet  deleted entry           q.pos  position delete of b.parquet, sequence 2
//                                      f.eq   equality delete, sequence 4
// a is hidden by e, f and p; b was written after e and p and is reached by f only.
TEST(IcebergSnapshotSync, AttachesDeletesByIcebergSequenceRules) {
  clear_caches();
  auto external = os::InMemory::make();
  std::vector<iw::DataFileWrite> data = {
      {entry("s3://ext/t/data/a.parquet"), iw::EntryStatus::Existing, 1, 1},
      {entry("s3://ext/t/data/b.parquet"), iw::EntryStatus::Added, 3, 3},
      {entry("s3://ext/t/data/c.parquet"), iw::EntryStatus::Deleted, 3, 1},
  };
  metadata::DeleteFile eq = position_delete("s3://ext/t/data/e.eq");
  eq.content.kind = metadata::DeleteContent::Equality{{1}};
  metadata::DeleteFile later_eq = eq;
  later_eq.file_path = "s3://ext/t/data/f.eq";
  std::vector<iw::DeleteFileWrite> deletes = {
      {eq, iw::EntryStatus::Added, 2, 2, std::nullopt},
      {later_eq, iw::EntryStatus::Added, 4, 4, std::nullopt},
      {position_delete("s3://ext/t/data/p.pos"), iw::EntryStatus::Added, 2, 2, "s3://ext/t/data/a.parquet"},
      {position_delete("s3://ext/t/data/q.pos"), iw::EntryStatus::Added, 2, 2, "s3://ext/t/data/b.parquet"},
  };
  metadata::IcebergTableMetadata md = external_table(*external, 3, data, deletes);

  auto local = os::InMemory::make();
  ManifestManager manager(local, "", "memory://wh/linked");
  ManifestCommit before;
  before.added_entries.push_back(entry("local.parquet"));
  commit(manager, before);

  EXPECT_THROW(import_iceberg_entries(external, 99, manager, md), base::Error);
  metadata::Manifest m = import_iceberg_entries(external, 3, manager, md);
  EXPECT_FALSE(m.manifest_list_path);  // the previous list is replaced, not kept

  std::map<std::string, std::vector<std::string>> got;
  for (const auto& e : manager.latest().entries) {
    auto& d = got[e.file_path];
    for (const auto& f : e.delete_files) d.push_back(f.file_path);
    std::sort(d.begin(), d.end());
  }
  std::map<std::string, std::vector<std::string>> expected = {
      {"s3://ext/t/data/a.parquet", {"s3://ext/t/data/e.eq", "s3://ext/t/data/f.eq", "s3://ext/t/data/p.pos"}},
      {"s3://ext/t/data/b.parquet", {"s3://ext/t/data/f.eq"}},
  };
  EXPECT_EQ(got, expected);

  // A commit on top writes the imported entries into manifests: each keeps the
  // deletes it had (b is not reached by e), and the new file gets none of them.
  ManifestCommit after;
  after.added_entries.push_back(entry("local2.parquet"));
  commit(manager, after);
  clear_caches();
  got.clear();
  for (const auto& e : manager.latest().entries) {
    auto& d = got[e.file_path];
    for (const auto& f : e.delete_files) d.push_back(f.file_path);
    std::sort(d.begin(), d.end());
  }
  expected["local2.parquet"] = {};
  EXPECT_EQ(got, expected);
}

// Deletion vectors of several data files share one Puffin file, each its own blob:
// every data file keeps its own vector through the import and the commits after it.
TEST(IcebergSnapshotSync, DeletionVectorsSharingAPuffinFileStayApart) {
  clear_caches();
  auto external = os::InMemory::make();
  std::vector<iw::DataFileWrite> data = {
      {entry("s3://ext/t/data/a.parquet"), iw::EntryStatus::Added, 1, 1},
      {entry("s3://ext/t/data/b.parquet"), iw::EntryStatus::Added, 1, 1},
  };
  auto vector_of = [](std::int64_t offset) {
    metadata::DeleteFile d = position_delete("s3://ext/t/data/dv.puffin");
    d.content.kind = metadata::DeleteContent::DeletionVector{"s3://ext/t/data/dv.puffin", offset, 40};
    return d;
  };
  std::vector<iw::DeleteFileWrite> deletes = {
      {vector_of(4), iw::EntryStatus::Added, 2, 2, "s3://ext/t/data/a.parquet"},
      {vector_of(44), iw::EntryStatus::Added, 2, 2, "s3://ext/t/data/b.parquet"},
  };
  metadata::IcebergTableMetadata md = external_table(*external, 2, data, deletes);

  auto local = os::InMemory::make();
  ManifestManager manager(local, "", "memory://wh/linked");
  auto offsets = [&] {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& e : manager.latest().entries) {
      auto& o = out[e.file_path];
      for (const auto& d : e.delete_files) {
        o.push_back(std::get<metadata::DeleteContent::DeletionVector>(d.content.kind).content_offset);
      }
    }
    return out;
  };
  import_iceberg_entries(external, 2, manager, md);
  const std::map<std::string, std::vector<std::int64_t>> expected = {{"s3://ext/t/data/a.parquet", {4}},
                                                                     {"s3://ext/t/data/b.parquet", {44}}};
  EXPECT_EQ(offsets(), expected);
  // Written into manifests (each vector naming its data file) and read back.
  ManifestCommit add;
  add.added_entries.push_back(entry("local.parquet"));
  commit(manager, add);
  clear_caches();
  auto after = offsets();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_TRUE(after["local.parquet"].empty());
  after.erase("local.parquet");
  EXPECT_EQ(after, expected);
}

class ManifestVacuumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_caches();
    unsetenv("ROZU_VACUUM_MIN_FILE_AGE_SECS");
  }
  void touch(const std::string& path) { store_->put(os::Path::parse(path), os::Bytes(std::string("x"))); }
  bool exists(const std::string& path) {
    for (const auto& m : store_->list(os::Path()).collect()) {
      if (m.location.as_str() == path) return true;
    }
    return false;
  }
  CommitEnv later(std::chrono::seconds by) {
    CommitEnv env;
    env.now = [by] { return std::chrono::system_clock::now() + by; };
    return env;
  }
  std::shared_ptr<os::InMemory> store_ = os::InMemory::make();
  ManifestManager manager_{store_, "", "memory://wh/t"};
};

TEST_F(ManifestVacuumTest, KeepsWhatRetainedVersionsReferenceAndYoungFiles) {
  EXPECT_THROW(vacuum(manager_, 0), base::Error);
  EXPECT_EQ(vacuum(manager_, 1), 0u);

  for (const char* p : {"a.parquet", "b.parquet", "c.parquet", "b.inv.parquet", "orphan.parquet", "x.puffin",
                        "g.hnsw.graph", "leftover.tmp"}) {
    touch(p);
  }
  ManifestCommit v1;
  v1.added_entries = {entry("a.parquet")};
  commit(manager_, v1);
  ManifestCommit v2;
  v2.removed_paths = {"a.parquet"};
  metadata::ManifestEntry b = entry("b.parquet");
  b.index_files = {index_file("b.inv.parquet")};
  v2.added_entries = {b};
  commit(manager_, v2);
  ManifestCommit v3;
  v3.added_entries = {entry("c.parquet")};
  commit(manager_, v3);

  // Files younger than the minimum age may belong to a commit still in flight; the
  // version that alone names a.parquet stays while it is young, so that a later run
  // still knows the file was named.
  EXPECT_EQ(vacuum(manager_, 2, later(std::chrono::seconds(60))), 0u);
  EXPECT_TRUE(exists("_manifest/v1.json"));
  EXPECT_TRUE(exists("a.parquet"));
  EXPECT_TRUE(exists("orphan.parquet"));

  // Past the minimum age the removed version and the file only it named go; files no
  // version ever named may be another process's write under way and stay for a day.
  EXPECT_EQ(vacuum(manager_, 2, later(std::chrono::seconds(kVacuumMinFileAgeFloorSecs))), 2u);
  EXPECT_FALSE(exists("_manifest/v1.json"));
  EXPECT_FALSE(exists("a.parquet"));
  for (const char* kept : {"orphan.parquet", "leftover.tmp"}) EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(vacuum(manager_, 2, later(std::chrono::seconds(kVacuumUnnamedFileMinAgeSecs - 60))), 0u);
  EXPECT_EQ(vacuum(manager_, 2, later(std::chrono::seconds(kVacuumUnnamedFileMinAgeSecs))), 2u);
  for (const char* gone : {"a.parquet", "orphan.parquet", "leftover.tmp"}) EXPECT_FALSE(exists(gone)) << gone;
  for (const char* kept : {"b.parquet", "b.inv.parquet", "c.parquet", "x.puffin", "g.hnsw.graph", "_manifest/v2.json",
                           "_manifest/v3.json"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_EQ(live_paths(manager_), (std::vector<std::string>{"b.parquet", "c.parquet"}));
}

// A position delete file goes as the data files do: once no retained version names
// it and it is old enough (or a version that went named it); one a retained version
// names stays, and so does one that no version names yet (a delete in flight) until
// it is a day old, and Avro files that are not the table's delete files.
TEST_F(ManifestVacuumTest, DeleteFilesGoWithTheVersionsThatNamedThem) {
  for (const char* p : {"a.parquet", "b.parquet", "del-pos-a-2.avro", "del-pos-b-2.avro", "del-pos-young-2.avro",
                        "metadata/snap-1-x.avro", "other-m0.avro"}) {
    touch(p);
  }
  ManifestCommit v1;
  v1.added_entries = {entry("a.parquet")};
  commit(manager_, v1);
  ManifestCommit v2;
  v2.delete_attachments = {{"a.parquet", position_delete("del-pos-a-2.avro")}};
  commit(manager_, v2);
  ManifestCommit v3;
  v3.removed_paths = {"a.parquet"};
  v3.added_entries = {entry("b.parquet")};
  commit(manager_, v3);
  ManifestCommit v4;
  v4.delete_attachments = {{"b.parquet", position_delete("del-pos-b-2.avro")}};
  commit(manager_, v4);

  vacuum(manager_, 1, later(std::chrono::seconds(60)), /*manifest_files=*/true);
  for (const char* gone : {"_manifest/v3.json", "a.parquet", "del-pos-a-2.avro"}) EXPECT_FALSE(exists(gone)) << gone;
  for (const char* kept : {"b.parquet", "del-pos-b-2.avro", "del-pos-young-2.avro", "metadata/snap-1-x.avro"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  // Named by no version, it may be a delete under way in another process: it stays
  // for a day.
  vacuum(manager_, 1, later(std::chrono::seconds(kVacuumMinFileAgeFloorSecs)), true);
  EXPECT_TRUE(exists("del-pos-young-2.avro"));
  vacuum(manager_, 1, later(std::chrono::seconds(kVacuumUnnamedFileMinAgeSecs)), true);
  EXPECT_FALSE(exists("del-pos-young-2.avro"));
  for (const char* kept :
       {"b.parquet", "del-pos-b-2.avro", "metadata/snap-1-x.avro", "other-m0.avro", "_manifest/v4.json"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
}

// Another process commits while this one still caches the newest version it saw:
// the vacuum counts its range from the versions listed, so theirs stay with the files
// they reference.
TEST_F(ManifestVacuumTest, VersionsCommittedByAnotherProcessSurvive) {
  touch("a.parquet");
  touch("theirs.parquet");
  ManifestCommit v1;
  v1.added_entries = {entry("a.parquet")};
  commit(manager_, v1);
  commit(manager_, ManifestCommit{});
  ASSERT_EQ(manager_.load_latest().second, 2u);  // now cached in this process

  // The other process's view of the same directory, under a cache key of its own.
  ManifestManager other{store_, "", "memory://wh/other-process-view"};
  ManifestCommit v3;
  v3.added_entries = {entry("theirs.parquet")};
  commit(other, v3);
  commit(other, ManifestCommit{});

  vacuum(manager_, 1, later(std::chrono::seconds(kVacuumMinFileAgeFloorSecs)));
  EXPECT_TRUE(exists("_manifest/v4.json"));
  EXPECT_TRUE(exists("theirs.parquet"));
  EXPECT_TRUE(exists("a.parquet"));
  EXPECT_FALSE(exists("_manifest/v2.json"));
  clear_caches();
  EXPECT_EQ(manager_.load_latest().second, 4u);
  EXPECT_EQ(live_paths(manager_), (std::vector<std::string>{"a.parquet", "theirs.parquet"}));
}

TEST_F(ManifestVacuumTest, AnUnreadableRetainedVersionDeletesNothing) {
  touch("orphan.parquet");
  ManifestCommit v1;
  v1.added_entries = {entry("a.parquet")};
  commit(manager_, v1);
  commit(manager_, ManifestCommit{});
  clear_caches();
  store_->put(os::Path::parse("_manifest/v1.json"), os::Bytes(std::string("{not json")));
  EXPECT_THROW(vacuum(manager_, 5, later(std::chrono::hours(1))), base::Error);
  EXPECT_TRUE(exists("orphan.parquet"));
}

}  // namespace
}  // namespace vedirivire::core::manifest::manager::commit
