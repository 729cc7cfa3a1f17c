#include "core/manifest/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "core/cache/caches.h"
#include "core/json/conventions.h"
#include "core/json/manifest.h"
#include "core/manifest/iceberg_avro_fixture.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"
#include "platform/object_store/memory.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::manifest::manager {
namespace {

namespace os = object_store;
namespace m = metadata;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::uint64_t hits(const char* label) { return telemetry::metrics::cache_hits_total().with_label_value(label).get(); }
std::uint64_t misses(const char* label) {
  return telemetry::metrics::cache_misses_total().with_label_value(label).get();
}

m::ManifestEntry entry(std::string path, std::optional<std::string> region = std::nullopt) {
  m::ManifestEntry e;
  e.file_path = std::move(path);
  e.record_count = 5;
  if (region) e.partition_values.emplace("region", ::json::Value(*region));
  return e;
}

m::DeleteFile delete_file(std::string path, std::optional<std::string> region = std::nullopt) {
  m::DeleteFile d;
  d.file_path = std::move(path);
  if (region) d.partition_values.emplace("region", ::json::Value(*region));
  return d;
}

std::vector<std::string> paths(const std::vector<m::ManifestEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.file_path);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> delete_paths(const m::ManifestEntry& e) {
  std::vector<std::string> out;
  for (const auto& d : e.delete_files) out.push_back(d.file_path);
  return out;
}

// A manifest list in its JSON form naming these manifest paths.
std::string list_json(const std::vector<std::string>& manifest_paths) {
  std::string out = R"({"manifest_files":[)";
  for (std::size_t i = 0; i < manifest_paths.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"manifest_path":")" + manifest_paths[i] +
           R"(","manifest_length":1,"partition_spec_id":0,"content":0,"sequence_number":1,"min_sequence_number":1,)"
           R"("added_snapshot_id":1,"added_files_count":1,"existing_files_count":0,"deleted_files_count":0,)"
           R"("added_rows_count":1,"existing_rows_count":0,"deleted_rows_count":0,"partition_stats":{}})";
  }
  return out + "]}";
}

const m::ManifestEntry& find(const std::vector<m::ManifestEntry>& entries, const std::string& path) {
  for (const auto& e : entries) {
    if (e.file_path == path) return e;
  }
  throw std::runtime_error("no entry " + path);
}

// A table in its own in-memory store, with a URI no other test shares (the caches
// are process-wide).
class ManifestTable : public ::testing::Test {
 protected:
  ManifestTable() : store_(os::InMemory::make()), uri_("/warehouse/t-" + base::uuid_v4()) {}

  ManifestManager manager() const { return ManifestManager(store_, "", uri_ + "/"); }
  void put(const std::string& path, std::string bytes) {
    store_->put(os::Path::parse(path), os::Bytes(std::move(bytes)));
  }
  void put_version(const std::string& name, const m::Manifest& manifest) {
    put("_manifest/" + name, json::to_json_pretty(manifest));
  }
  static m::Manifest version(std::uint64_t n, std::vector<m::ManifestEntry> entries,
                             std::optional<std::uint64_t> prev = std::nullopt) {
    m::Manifest v;
    v.version = n;
    v.entries = std::move(entries);
    v.prev_version = prev;
    return v;
  }

  std::shared_ptr<os::InMemory> store_;
  std::string uri_;
};

TEST(ManifestManagerTest, DirectoryAndUriForms) {
  auto store = os::InMemory::make();
  EXPECT_EQ(ManifestManager(store, "", "s3://b/db/t/").manifest_dir().as_str(), "_manifest");
  EXPECT_EQ(ManifestManager(store, "db/t", "x").manifest_dir().as_str(), "db/t/_manifest");
  EXPECT_EQ(ManifestManager(store, "/db//t/", "x").manifest_dir().as_str(), "db/t/_manifest");
  EXPECT_EQ(ManifestManager(store, "", "s3://b/db/t//").table_uri(), "s3://b/db/t");
  EXPECT_EQ(ManifestManager(store, "", "file:///d/t").latest_version_key(), "file:///d/t/_manifest");
  EXPECT_EQ(ManifestManager(store, "", "u").version_key(12), "u/_manifest/v12.json");
}

TEST(ManifestManagerTest, VersionFileNames) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> version;
  } cases[] = {
      {"v1.json", 1},    {"v007.json", 7}, {"v+7.json", 7},     {"v18446744073709551615.json", UINT64_MAX},
      {"v.json", {}},    {"v+.json", {}},  {"v-7.json", {}},    {"v18446744073709551616.json", {}},
      {"v7.JSON", {}},   {"V7.json", {}},  {"v7.json.tmp", {}}, {"v1e3.json", {}},
      {"notes.txt", {}}, {"v0.json", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_file_name(c.name), c.version) << c.name;
}

TEST_F(ManifestTable, HasManifestsCountsAnyObject) {
  EXPECT_FALSE(manager().has_manifests());
  put("_manifest/notes.txt", "x");
  EXPECT_TRUE(manager().has_manifests());
}

TEST(ManifestManagerTest, AMissingDirectoryOnDiskHasNoVersions) {
  auto dir = base::TempDir::create("manifest-dir-");
  ManifestManager manager(os::LocalFileSystem::make(dir.path() / "t"), "", (dir.path() / "t").string());
  EXPECT_FALSE(manager.has_manifests());
  EXPECT_EQ(manager.load_latest().second, 0u);
}

TEST_F(ManifestTable, NoVersionGivesAnEmptyVersionZeroAndCachesNothing) {
  put("_manifest/v0.json", "not even json");
  put("data/a.parquet", "x");
  auto before = misses("latest_version");
  auto [manifest, number] = manager().load_latest();
  EXPECT_EQ(number, 0u);
  EXPECT_TRUE(manifest.entries.empty());
  EXPECT_FALSE(manifest.prev_version);
  EXPECT_GT(manifest.timestamp_ms, 0);
  manager().load_latest();
  EXPECT_EQ(misses("latest_version"), before + 2);
}

TEST_F(ManifestTable, NewestVersionAmongGapsAndStrayFiles) {
  put_version("v1.json", version(1, {entry("a.parquet")}));
  put_version("v2.json", version(2, {entry("b.parquet")}, 1));
  put_version("v10.json", version(10, {entry("c.parquet")}, 2));
  put("_manifest/v11.json.tmp", "partial");
  put("_manifest/v-12.json", "{}");
  put("_manifest/notes.txt", "x");
  put("_manifest/snap-1.avro", "x");
  auto [manifest, number] = manager().load_latest();
  EXPECT_EQ(number, 10u);
  EXPECT_EQ(manifest.entries.at(0).file_path, "c.parquet");
}

TEST_F(ManifestTable, SecondLoadIsServedFromTheCachesAsAnIndependentCopy) {
  put_version("v3.json", version(3, {entry("a.parquet")}));
  auto latest_hits = hits("latest_version");
  auto manifest_hits = hits("manifest");
  auto [first, n1] = manager().load_latest();
  // Storage no longer has it: only the caches can answer.
  store_->delete_object(os::Path::parse("_manifest/v3.json"));
  auto [second, n2] = manager().load_latest();
  EXPECT_EQ(n1, 3u);
  EXPECT_EQ(n2, 3u);
  EXPECT_EQ(hits("latest_version"), latest_hits + 1);
  EXPECT_EQ(hits("manifest"), manifest_hits + 1);
  EXPECT_EQ(first, second);
  second.entries.clear();
  EXPECT_EQ(manager().load_version(3).entries.size(), 1u);
}

// Forwards to another store; `after_listing` runs once a listing has given its last
// object, before the caller sees the end.
class ListHookStore final : public os::ObjectStore {
 public:
  explicit ListHookStore(std::shared_ptr<os::ObjectStore> inner) : inner_(std::move(inner)) {}
  std::function<void()> after_listing;

  std::string name() const override { return inner_->name(); }
  os::PutResult put_opts(const os::Path& p, os::Bytes b, const os::PutOptions& o) override {
    return inner_->put_opts(p, std::move(b), o);
  }
  std::unique_ptr<os::MultipartUpload> put_multipart_opts(const os::Path& p,
                                                          const os::PutMultipartOptions& o) override {
    return inner_->put_multipart_opts(p, o);
  }
  os::GetResult get_opts(const os::Path& p, const os::GetOptions& o) override { return inner_->get_opts(p, o); }
  void delete_object(const os::Path& p) override { inner_->delete_object(p); }
  os::ListStream list(const os::Path& prefix) override {
    auto inner = std::make_shared<os::ListStream>(inner_->list(prefix));
    return os::ListStream([this, inner]() -> std::optional<os::ObjectMeta> {
      auto meta = inner->next();
      if (!meta && after_listing) std::exchange(after_listing, nullptr)();
      return meta;
    });
  }
  void copy(const os::Path& from, const os::Path& to) override { inner_->copy(from, to); }
  void copy_if_not_exists(const os::Path& from, const os::Path& to) override { inner_->copy_if_not_exists(from, to); }

 private:
  std::shared_ptr<os::ObjectStore> inner_;
};

// A reader that listed the versions just before another writer published must not
// cache what it listed over the writer's own record of its commit (the number
// dropped, or set to the new one): the writer's next load would get the version
// before its commit back.
TEST_F(ManifestTable, AListingOvertakenByACommitDoesNotCacheAnOlderVersion) {
  for (bool writer_sets_the_number : {false, true}) {
    SCOPED_TRACE(writer_sets_the_number ? "number set" : "number dropped");
    uri_ = "/warehouse/t-" + base::uuid_v4();
    auto hooked = std::make_shared<ListHookStore>(store_);
    ManifestManager reader(hooked, "", uri_ + "/");
    put_version("v1.json", version(1, {}));
    hooked->after_listing = [&] {
      put_version("v2.json", version(2, {entry("a.parquet")}, 1));
      if (writer_sets_the_number) {
        cache::latest_version_cache().insert(manager().latest_version_key(), 2);
      } else {
        cache::latest_version_cache().invalidate(manager().latest_version_key());
      }
    };
    EXPECT_EQ(reader.load_latest().second, 1u);
    auto [manifest, number] = manager().load_latest();
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(manifest.entries.size(), 1u);
    store_->delete_object(os::Path::parse("_manifest/v1.json"));
    store_->delete_object(os::Path::parse("_manifest/v2.json"));
  }
}

TEST_F(ManifestTable, ALeadingZeroNameIsReadDirectlyAndNotCached) {
  put_version("v007.json", version(7, {entry("a.parquet")}));
  auto [manifest, number] = manager().load_latest();
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(manifest.entries.size(), 1u);
  EXPECT_THROW(manager().load_version(7), base::Error);
}

TEST_F(ManifestTable, AnUnreadableNewestVersionFailsWithTheReadersError) {
  put_version("v1.json", version(1, {}));
  put("_manifest/v2.json", "{\"version\": 2,");
  EXPECT_THROW(manager().load_latest(), base::Error);
  // The number is remembered; the next load still fails the same way.
  EXPECT_EQ(cache::latest_version_cache().get(manager().latest_version_key()), 2u);
  EXPECT_THROW(manager().load_latest(), base::Error);
}

TEST_F(ManifestTable, VersionsExpireFromTheManifestCacheAfterFiveSeconds) {
  auto clock = std::make_shared<::cache::ManualClock>();
  cache::set_cache_clock(clock);
  put_version("v1.json", version(1, {entry("a.parquet")}));
  manager().load_version(1);
  put_version("v1.json", version(1, {entry("a.parquet"), entry("b.parquet")}));
  clock->advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(manager().load_version(1).entries.size(), 1u);
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_EQ(manager().load_version(1).entries.size(), 2u);
  cache::set_cache_clock(nullptr);
}

TEST_F(ManifestTable, MissingVersionIsNotFoundEveryTime) {
  for (int i = 0; i < 2; ++i) {
    try {
      manager().load_version(4);
      FAIL() << "loaded a missing version";
    } catch (const base::Error& e) {
      EXPECT_TRUE(os::is_not_found(e)) << e.what();
    }
  }
}

TEST_F(ManifestTable, TrailingJunkAfterTheDocumentFails) {
  put("_manifest/v1.json", json::to_json_pretty(version(1, {})) + "\n \t");
  EXPECT_NO_THROW(manager().load_version(1));
  put("_manifest/v2.json", json::to_json_pretty(version(2, {})) + " x");
  EXPECT_THROW(manager().load_version(2), base::Error);
}

TEST_F(ManifestTable, InlineEntriesAreMadeRelativeAndDeduplicated) {
  m::Manifest v = version(1, {entry(uri_ + "/data/a.parquet"), entry("file://" + uri_ + "/data/b.parquet"),
                              entry("/elsewhere/c.parquet"), entry(uri_ + "2/d.parquet"), entry("data/a.parquet")});
  auto entries = manager().load_entries(v);
  EXPECT_THAT(paths(entries),
              ElementsAre("/elsewhere/c.parquet", uri_ + "2/d.parquet", "data/a.parquet", "data/b.parquet"));
}

TEST_F(ManifestTable, JsonManifestListAndFilesUnionWithInlineEntries) {
  m::Manifest file1 = version(0, {entry("data/a.parquet"), entry("data/shared.parquet")});
  file1.entries[1].record_count = 1;
  put("_manifest/m1.json", json::to_json_pretty(file1));
  put("_manifest/m2.json", json::to_json_pretty(version(0, {entry("data/b.parquet")})));
  put("_manifest/list-1.json", list_json({"s3://elsewhere/dir/m1.json", "m2.json"}));
  m::Manifest v = version(2, {entry(uri_ + "/data/shared.parquet"), entry("data/c.parquet")});
  v.entries[0].record_count = 99;
  v.manifest_list_path = "anywhere/list-1.json";
  auto entries = manager().load_entries(v);
  EXPECT_THAT(paths(entries), ElementsAre("data/a.parquet", "data/b.parquet", "data/c.parquet", "data/shared.parquet"));
  EXPECT_EQ(find(entries, "data/shared.parquet").record_count, 99);  // the inline entry wins
}

// The shared entries of a version are those of the cached manifest files, the same
// objects on every load; an entry this load changes (a delete attached, a path of a
// table written elsewhere) is a copy, and the cached file keeps its own.
TEST_F(ManifestTable, LiveEntriesAreSharedWithTheCachedManifestFilesUnlessChanged) {
  m::Manifest file1 = version(0, {entry("data/a.parquet"), entry("data/b.parquet", "eu")});
  put("_manifest/m1.json", json::to_json_pretty(file1));
  put("_manifest/m2.json", json::to_json_pretty(version(0, {entry("/elsewhere/t/data/c.parquet")})));
  put("_manifest/list-1.json", list_json({"m1.json", "/elsewhere/t/_manifest/m2.json"}));
  m::Manifest v = version(2, {});
  v.manifest_list_path = "list-1.json";
  v.delete_files.push_back(delete_file("del/eu.parquet", "eu"));

  auto first = manager().load_live_entries(v);
  auto second = manager().load_live_entries(v);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(first[0]->file_path, "data/a.parquet");
  EXPECT_EQ(first[0].get(), second[0].get());  // shared, not copied
  EXPECT_TRUE(first[0]->delete_files.empty());
  EXPECT_EQ(first[1]->file_path, "data/b.parquet");
  EXPECT_THAT(delete_paths(*first[1]), ElementsAre("del/eu.parquet"));
  EXPECT_NE(first[1].get(), second[1].get());
  EXPECT_EQ(first[2]->file_path, "data/c.parquet");

  // The cached file is as stored, and the copies agree with it.
  m::Manifest cached = *ManifestManager::read_json_manifest_file("_manifest/m1.json", manager().table_uri(), *store_);
  EXPECT_EQ(cached, file1);
  auto copied = manager().load_entries(v);
  ASSERT_EQ(copied.size(), 3u);
  for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i], *first[i]);
}

TEST_F(ManifestTable, OneUnreadableManifestFileFailsTheWholeLoad) {
  put("_manifest/m1.json", json::to_json_pretty(version(0, {entry("a.parquet")})));
  put("_manifest/list.json", list_json({"m1.json", "missing.json"}));
  m::Manifest v = version(1, {entry("b.parquet")});
  v.manifest_list_path = "list.json";
  EXPECT_THROW(manager().load_entries(v), base::Error);
  v.manifest_list_path = "absent-list.json";
  EXPECT_THROW(manager().load_entries(v), base::Error);
}

TEST_F(ManifestTable, ManifestListsInAvroAndJsonAreCachedByFileName) {
  using testing::ListSpec;
  put("_manifest/snap-1.avro", testing::manifest_list_avro({testing::listed("s3://b/t/_manifest/m1.avro", 0, 4, 3)}));
  auto list_misses = misses("manifest_list");
  auto list_hits = hits("manifest_list");
  auto list = manager().load_manifest_list("s3://b/t/_manifest/snap-1.avro");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].manifest_path, "s3://b/t/_manifest/m1.avro");
  EXPECT_EQ(list[0].sequence_number, 4);
  EXPECT_EQ(list[0].added_files_count, 3);
  EXPECT_EQ(list[0].existing_files_count, 2);
  EXPECT_EQ(list[0].deleted_files_count, 3);
  EXPECT_EQ(list[0].deleted_rows_count, 60);
  EXPECT_EQ(list[0].added_snapshot_id, 42);
  EXPECT_TRUE(list[0].partition_stats.empty());
  // Another directory, same file name: the same cache entry.
  EXPECT_EQ(manager().load_manifest_list("other/snap-1.avro"), list);
  EXPECT_EQ(misses("manifest_list"), list_misses + 1);
  EXPECT_EQ(hits("manifest_list"), list_hits + 1);

  put("_manifest/list.AVRO", R"({"manifest_files":[]})");
  EXPECT_TRUE(manager().load_manifest_list("list.AVRO").empty());
  put("_manifest/json.avro", R"({"manifest_files":[]})");
  EXPECT_THROW(manager().load_manifest_list("json.avro"), base::Error);
}

// Iceberg's usual layout: data manifests and a separate delete manifest.
class IcebergLayout : public ManifestTable {
 protected:
  std::vector<m::ManifestEntry> load(const std::vector<testing::ListSpec>& list,
                                     std::vector<m::DeleteFile> manifest_deletes = {}) {
    put("_manifest/snap.avro", testing::manifest_list_avro(list));
    m::Manifest v = version(5, {});
    v.manifest_list_path = "snap.avro";
    v.partition_spec.fields.push_back(m::PartitionField{{}, 1, 1000, "region", "identity"});
    v.delete_files = std::move(manifest_deletes);
    return manager().load_entries(v);
  }
  std::string abs(const std::string& rel) const { return "file://" + uri_ + "/" + rel; }
};

TEST_F(IcebergLayout, StatusAndPathsOfDataEntries) {
  using testing::FileSpec;
  put("_manifest/data.avro", testing::manifest_avro({
                                 testing::file(0, 0, abs("data/a.parquet"), "eu"),
                                 testing::file(1, 0, abs("data/b.parquet"), "us"),
                                 testing::file(2, 0, abs("data/removed.parquet"), "eu"),
                                 testing::file(1, 0, "/elsewhere/x.parquet", "eu"),
                             }));
  auto entries = load({testing::listed("data.avro", 0, 1)});
  EXPECT_THAT(paths(entries), ElementsAre("/elsewhere/x.parquet", "data/a.parquet", "data/b.parquet"));
  EXPECT_EQ(find(entries, "data/b.parquet").partition_values.at("region"), ::json::Value("us"));
}

TEST_F(IcebergLayout, DeleteManifestsApplyToOlderDataOfTheirPartition) {
  using testing::FileSpec;
  put("_manifest/data-1.avro", testing::manifest_avro({testing::file(1, 0, abs("data/eu-1.parquet"), "eu"),
                                                       testing::file(1, 0, abs("data/us-1.parquet"), "us")}));
  put("_manifest/data-3.avro", testing::manifest_avro({testing::file(1, 0, abs("data/eu-3.parquet"), "eu")}));
  FileSpec pos = testing::file(1, 1, abs("deletes/pos-eu.parquet"), "eu");
  FileSpec eq = testing::file(1, 2, abs("deletes/eq-eu.parquet"), "eu");
  eq.equality_ids = {1, 2};
  FileSpec dv = testing::file(1, 3, abs("deletes/dv.puffin"), "eu");
  dv.referenced = abs("data/eu-1.parquet");
  dv.content_offset = 4;
  dv.content_size = 40;
  put("_manifest/deletes-2.avro", testing::manifest_avro({pos, eq, dv}));
  auto entries = load({testing::listed("data-1.avro", 0, 1), testing::listed("deletes-2.avro", 1, 2),
                       testing::listed("data-3.avro", 0, 3)});

  EXPECT_THAT(delete_paths(find(entries, "data/eu-1.parquet")),
              UnorderedElementsAre("deletes/pos-eu.parquet", "deletes/eq-eu.parquet", "deletes/dv.puffin"));
  EXPECT_TRUE(find(entries, "data/us-1.parquet").delete_files.empty());
  // Written after the deletes: they must not touch it.
  EXPECT_TRUE(find(entries, "data/eu-3.parquet").delete_files.empty());

  const auto& eu1 = find(entries, "data/eu-1.parquet");
  for (const auto& d : eu1.delete_files) {
    if (d.file_path == "deletes/eq-eu.parquet") {
      EXPECT_EQ(std::get<m::DeleteContent::Equality>(d.content.kind).equality_ids, (std::vector<std::int32_t>{1, 2}));
    }
    if (d.file_path == "deletes/dv.puffin") {
      const auto& v = std::get<m::DeleteContent::DeletionVector>(d.content.kind);
      EXPECT_EQ(v.content_offset, 4);
      EXPECT_EQ(v.content_size_in_bytes, 40);
    }
  }
}

TEST_F(IcebergLayout, ManifestLevelDeletesAddToAnEntrysOwnDeletes) {
  m::ManifestEntry own = entry("data/a.parquet", "eu");
  own.delete_files.push_back(delete_file("deletes/own-pos.parquet", "eu"));
  m::Manifest v = version(3, {own, entry("data/b.parquet", "us")});
  v.delete_files = {delete_file("deletes/eu-level.parquet", "eu")};
  auto entries = manager().load_entries(v);
  EXPECT_THAT(delete_paths(find(entries, "data/a.parquet")),
              ElementsAre("deletes/own-pos.parquet", "deletes/eu-level.parquet"));
  EXPECT_TRUE(find(entries, "data/b.parquet").delete_files.empty());
}

TEST_F(IcebergLayout, ManifestFilesAreCountedAndCached) {
  using testing::FileSpec;
  put("_manifest/data.avro", testing::manifest_avro({testing::file(1, 0, abs("data/a.parquet"), "eu")}));
  auto before_hits = hits("manifest");
  auto first = load({testing::listed("data.avro", 0, 1)});
  auto second = load({testing::listed("data.avro", 0, 1)});
  EXPECT_EQ(first, second);
  EXPECT_GE(hits("manifest"), before_hits + 1);
}

TEST_F(ManifestTable, HistoryStopsAtABrokenLink) {
  put_version("v1.json", version(1, {entry("a.parquet")}));
  put_version("v3.json", version(3, {entry("c.parquet")}, 2));
  put_version("v4.json", version(4, {entry("d.parquet")}, 3));
  auto chain = manager().load_history();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].version, 4u);
  EXPECT_EQ(chain[1].version, 3u);
}

TEST_F(ManifestTable, HistoryThatLoopsEnds) {
  put_version("v2.json", version(2, {}, 3));
  put_version("v3.json", version(3, {}, 2));
  EXPECT_EQ(manager().load_history().size(), 2u);
}

TEST_F(ManifestTable, LatestSnapshotCarriesNumberManifestAndEntries) {
  m::Manifest v = version(2, {entry(uri_ + "/data/a.parquet")}, 1);
  put_version("v2.json", v);
  ManifestSnapshot snap = manager().latest();
  EXPECT_EQ(snap.version, 2u);
  EXPECT_EQ(snap.manifest.entries.at(0).file_path, uri_ + "/data/a.parquet");
  EXPECT_THAT(paths(snap.entries), ElementsAre("data/a.parquet"));
}

}  // namespace
}  // namespace vedirivire::core::manifest::manager
