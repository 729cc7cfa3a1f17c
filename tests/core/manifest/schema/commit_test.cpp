#include "core/manifest/schema/commit.h"

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cache/caches.h"
#include "core/json/manifest.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"
#include "platform/object_store/memory.h"

#include "schema_fields.h"

namespace vedirivire::core::manifest::schema {
namespace {

namespace os = object_store;
using metadata::Manifest;
using metadata::Schema;
using metadata::SchemaField;

// An in-memory store whose create-only writes can be made to fail.
class FlakyStore final : public os::ObjectStore {
 public:
  std::shared_ptr<os::InMemory> inner = os::InMemory::make();
  std::atomic<int> refuse_creates{0};  // this many create-only writes fail as "already exists"
  std::optional<std::string> other_failure;
  std::atomic<int> creates{0};

  std::string name() const override { return "Flaky"; }
  os::PutResult put_opts(const os::Path& location, os::Bytes payload, const os::PutOptions& options) override {
    if (options.mode.kind == os::PutMode::Kind::Create) {
      ++creates;
      if (other_failure) throw base::Error(*other_failure);
      if (refuse_creates > 0) {
        --refuse_creates;
        throw base::Error(fmt::format("Object at location {} already exists", location.as_str()));
      }
    }
    return inner->put_opts(location, std::move(payload), options);
  }
  std::unique_ptr<os::MultipartUpload> put_multipart_opts(const os::Path& l,
                                                          const os::PutMultipartOptions& o) override {
    return inner->put_multipart_opts(l, o);
  }
  os::GetResult get_opts(const os::Path& l, const os::GetOptions& o) override { return inner->get_opts(l, o); }
  void delete_object(const os::Path& l) override { inner->delete_object(l); }
  os::ListStream list(const os::Path& p) override { return inner->list(p); }
  void copy(const os::Path& a, const os::Path& b) override { inner->copy(a, b); }
  void copy_if_not_exists(const os::Path& a, const os::Path& b) override { inner->copy_if_not_exists(a, b); }
};

std::string json_of(const Manifest& m) { return core::json::to_json_pretty(m); }

Schema initial() {
  Schema s;
  s.schema_id = 1;
  s.fields = {fld(1, "id", "long", true), fld(2, "v", "string")};
  return s;
}

class SchemaCommitTest : public testing::Test {
 protected:
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>();
  ManifestManager manager{store, "", "memory://" + base::uuid_v4()};
  std::vector<std::chrono::milliseconds> waits;
  SchemaCommitEnv env{[this](std::chrono::milliseconds d) {
                        waits.push_back(d);
                        // Stands for the passing of time: the newest-version entry expires.
                        cache::latest_version_cache().invalidate(manager.latest_version_key());
                      },
                      [] { return std::uint64_t{7}; }};

  Manifest create() { return commit_schema_update(manager, {initial()}, 1, 2, env); }

  // Adds a column the way ALTER TABLE does: read, append a schema, commit.
  Manifest add_column(const std::string& name, const Manifest& read) {
    Schema next = read.schemas.back();
    next.schema_id += 1;
    next.fields.push_back(fld(read.last_column_id + 1, name, "long"));
    auto schemas = read.schemas;
    schemas.push_back(next);
    return commit_schema_update(manager, schemas, next.schema_id, read.last_column_id + 1, env);
  }
};

TEST_F(SchemaCommitTest, FirstVersionAndCaches) {
  Manifest m = create();
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.prev_version, 0u);
  EXPECT_EQ(m.last_column_id, 2);
  auto [loaded, version] = manager.load_latest();
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(loaded.schemas, std::vector<Schema>{initial()});
  EXPECT_TRUE(cache::manifest_cache().get(manager.version_key(1)).has_value());
  EXPECT_TRUE(waits.empty());
}

TEST_F(SchemaCommitTest, DataSideSortOrdersAndSpecsAreCarriedOver) {
  create();
  // A version written by others, with properties, two specs and a sort order.
  auto [v1, n] = manager.load_latest();
  Manifest v2 = v1;
  v2.version = 2;
  v2.prev_version = 1;
  v2.properties["vedirivire.committed_wal_tx"] = "abc";
  v2.partition_spec.spec_id = 1;
  v2.partition_specs = {metadata::PartitionSpec{}, v2.partition_spec};
  v2.default_spec_id = 1;
  v2.sort_orders = {[] {
    metadata::SortOrder o;
    o.order_id = 3;
    return o;
  }()};
  v2.default_sort_order_id = 3;
  v2.entries.push_back([] {
    metadata::ManifestEntry e;
    e.file_path = "a.parquet";
    return e;
  }());
  v2.manifest_list_path = "snap-1.avro";
  store->inner->put(manager.version_path(2), os::Bytes(json_of(v2)));
  cache::latest_version_cache().invalidate(manager.latest_version_key());

  Manifest v3 = add_column("c", v2);
  EXPECT_EQ(v3.version, 3u);
  EXPECT_EQ(v3.properties.at("vedirivire.committed_wal_tx"), "abc");
  EXPECT_EQ(v3.partition_specs.size(), 2u);
  EXPECT_EQ(v3.default_spec_id, 1);
  EXPECT_EQ(v3.sort_orders, v2.sort_orders);
  EXPECT_EQ(v3.default_sort_order_id, 3);
  EXPECT_EQ(v3.entries.size(), 1u);
  EXPECT_EQ(v3.manifest_list_path, "snap-1.avro");
  EXPECT_EQ(v3.last_column_id, 3);
}

TEST_F(SchemaCommitTest, ConcurrentColumnAddsBothSurvive) {
  Manifest base = create();
  Manifest a = add_column("a", base);  // first writer wins v2
  Manifest b = add_column("b", base);  // second read v1 too; rebased onto v2
  EXPECT_EQ(b.version, 3u);
  std::vector<std::string> cols;
  for (const auto& f : b.schemas.back().fields) cols.push_back(f.name + "#" + std::to_string(f.id));
  EXPECT_THAT(cols, testing::ElementsAre("id#1", "v#2", "a#3", "b#4"));
  EXPECT_EQ(b.current_schema_id, b.schemas.back().schema_id);
  EXPECT_EQ(b.last_column_id, 4);
}

TEST_F(SchemaCommitTest, ConcurrentWritersOnThreadsLoseNoColumn) {
  create();
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < 4; ++i) {
      auto [read, n] = manager.load_latest();
      add_column(prefix + std::to_string(i), read);
    }
  };
  std::thread t1(writer, "x"), t2(writer, "y");
  t1.join();
  t2.join();
  auto [newest, n] = manager.load_latest();
  std::set<std::string> cols;
  std::set<std::int32_t> ids;
  for (const auto& f : newest.schemas.back().fields) {
    cols.insert(f.name);
    ids.insert(f.id);
  }
  EXPECT_EQ(cols.size(), 10u);
  EXPECT_EQ(ids.size(), 10u);
}

TEST_F(SchemaCommitTest, LostRacesRetryWithGrowingWaits) {
  create();
  store->refuse_creates = 2;
  auto [read, n] = manager.load_latest();
  Manifest m = add_column("c", read);
  EXPECT_EQ(m.version, 2u);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(20 + 7));
  EXPECT_EQ(waits[1], std::chrono::milliseconds(40 + 7));

  store->refuse_creates = 100;
  waits.clear();
  int before = store->creates;
  try {
    add_column("d", m);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to commit schema update after 10 attempts");
  }
  EXPECT_EQ(store->creates - before, 11);
  EXPECT_EQ(waits.size(), 10u);
  EXPECT_EQ(waits.back(), std::chrono::milliseconds(320 + 7));
}

TEST_F(SchemaCommitTest, OtherWriteFailuresAreNotRetried) {
  create();
  store->other_failure = "permission denied";
  auto [read, n] = manager.load_latest();
  EXPECT_THROW(add_column("c", read), base::Error);
  EXPECT_TRUE(waits.empty());
}

TEST_F(SchemaCommitTest, IdentifierFields) {
  EXPECT_THROW(update_identifier_fields(manager, {1}, env), base::Error);
  create();
  Manifest m = update_identifier_fields(manager, {2, 1}, env);
  EXPECT_EQ(m.version, 2u);
  EXPECT_EQ(m.schemas.back().identifier_field_ids, (std::vector<std::int32_t>{2, 1}));
  EXPECT_TRUE(m.schemas.back().fields[1].required);
  EXPECT_EQ(m.current_schema_id, 2);
  EXPECT_EQ(update_identifier_fields(manager, {2, 1}, env).version, 2u);  // unchanged: nothing written
  EXPECT_EQ(update_identifier_fields(manager, {1, 2}, env).version, 3u);
  Manifest cleared = update_identifier_fields(manager, {}, env);
  EXPECT_TRUE(cleared.schemas.back().identifier_field_ids.empty());
  EXPECT_TRUE(cleared.schemas.back().fields[1].required);
}

TEST_F(SchemaCommitTest, IndexSpecs) {
  EXPECT_THROW(commit_index_spec_update(manager, {{"v", {}}}, env), base::Error);
  create();
  metadata::IndexAlgorithm bm25{metadata::IndexAlgorithm::Bm25{}};
  EXPECT_EQ(commit_index_spec_update(manager, {}, env).version, 1u);
  EXPECT_EQ(commit_index_spec_update(manager, {{"nope", {bm25}}}, env).version, 1u);
  Manifest m = commit_index_spec_update(manager, {{"v", {bm25}}}, env);
  EXPECT_EQ(m.version, 2u);
  EXPECT_EQ(m.schemas.back().schema_id, 2);
  EXPECT_EQ(m.schemas.back().fields[1].indexes.size(), 1u);
  // The same list again still writes a version.
  EXPECT_EQ(commit_index_spec_update(manager, {{"v", {bm25}}}, env).version, 3u);

  store->refuse_creates = 100;
  waits.clear();
  int before = store->creates;
  try {
    commit_index_spec_update(manager, {{"v", {}}}, env);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to commit index spec update");
  }
  EXPECT_EQ(store->creates - before, 10);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(9, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace vedirivire::core::manifest::schema

namespace vedirivire::core::manifest::schema {
namespace {

TEST(InitialVersion, CreatesVersionOneAndIcebergMetadataOnce) {
  auto store = object_store::InMemory::make();
  ManifestManager manager(store, "", "memory://" + base::uuid_v4());
  auto schema =
      arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8(), true, {{"iceberg.id", "7"}})});
  Manifest m = create_initial_version(manager, *schema);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.prev_version, 0u);
  ASSERT_EQ(m.schemas.size(), 1u);
  EXPECT_EQ(m.schemas[0].schema_id, 1);
  EXPECT_EQ(m.schemas[0].fields[0].id, 1);
  EXPECT_EQ(m.schemas[0].fields[1].id, 7);
  EXPECT_EQ(m.last_column_id, 7);
  EXPECT_EQ(store->get(os::Path::parse("metadata/version-hint.text")).bytes().to_string(), "1");
  EXPECT_NO_THROW(store->head(os::Path::parse("metadata/v1.metadata.json")));
  try {
    create_initial_version(manager, *schema);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Table already exists at " + manager.table_uri());
  }
}

TEST(InitialVersion, OfConcurrentCreationsExactlyOneSucceeds) {
  auto dir = base::TempDir::create();
  auto store = object_store::LocalFileSystem::make(dir.path());
  ManifestManager manager(store, "", "file://" + dir.path().string());
  auto schema = arrow::schema({arrow::field("a", arrow::int64())});
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      try {
        create_initial_version(manager, *schema);
        ++created;
      } catch (const base::Error&) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(manager.load_latest().second, 1u);
}

}  // namespace
}  // namespace vedirivire::core::manifest::schema
