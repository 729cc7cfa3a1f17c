// Opening tables through an Iceberg REST catalog served on loopback by the test.

#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/iceberg/rest/catalog.h"
#include "core/manifest/manager/manager.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/state.h"
#include "core/table/open/builder.h"
#include "core/table/open/catalog.h"
#include "fake_rest_catalog.h"
#include "iceberg_fixture.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"
#include "support/scoped_env.h"

namespace vedirivire::core::table {
namespace {

using catalog_test::column;
using catalog_test::ExternalIcebergTable;
using catalog_test::FakeRestCatalog;
using test_support::ScopedEnv;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kPath = "/v1/namespaces/db/tables/events";

class RestOpen : public ::testing::Test {
 protected:
  void SetUp() override { TableCatalog::set_allowed_roots({(dir_.path() / "wh").string()}); }
  void TearDown() override { TableCatalog::set_allowed_roots({}); }

  Table open() {
    return TableOptions::from_env(catalog_.table_url("db", "events")).with_allow_remote_catalog(true).build();
  }
  std::string open_error() {
    try {
      open();
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  }
  void serve(const std::string& metadata_location, const metadata::TableMetadata& md) {
    catalog_.set_table(kPath, metadata_location, json::to_json(md));
  }
  static std::set<std::string> files_of(const Table& t) {
    std::set<std::string> out;
    for (const auto& e : manifest::ManifestManager(t.store(), "", t.location()).latest().entries) {
      out.insert(e.file_path);
    }
    return out;
  }
  static std::string columns_of(const Table& t) {
    std::string out;
    for (const auto& f : t.schema()->fields()) out += (out.empty() ? "" : ",") + f->name();
    return out;
  }
  static metadata::TableMetadata catalog_metadata(const std::string& location, std::vector<metadata::Schema> schemas,
                                                  std::int32_t current) {
    metadata::TableMetadata md;
    md.table_uuid = "8d6f5a1e-0000-4000-8000-000000000002";
    md.location = location;
    md.schemas = std::move(schemas);
    md.current_schema_id = current;
    md.partition_specs = {metadata::PartitionSpec{}};
    md.sort_orders = {metadata::SortOrder{}};
    return md;
  }

  base::TempDir dir_ = base::TempDir::create("rest");
  ScopedEnv wal_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  ScopedEnv cache_{"ROZU_CACHE_DIR", (dir_.path() / "cache").string()};
  ScopedEnv warehouse_{"ROZU_WAREHOUSE", std::nullopt};
  FakeRestCatalog catalog_;
};

TEST_F(RestOpen, LinksTheCatalogTableAndFollowsItsMetadata) {
  ExternalIcebergTable ext(dir_.path() / "wh" / "events");
  ext.set_columns({column(1, "id", "long", true), column(2, "body", "string")});
  auto first = ext.add_snapshot({"a.parquet"});
  serve(ext.publish(1), ext.metadata());

  Table t = open();
  EXPECT_EQ(columns_of(t), "id,body");
  EXPECT_EQ(files_of(t), std::set<std::string>(first.begin(), first.end()));
  EXPECT_EQ(t.catalog_binding().namespace_, "db");
  EXPECT_EQ(t.catalog_binding().table_name, "events");
  EXPECT_TRUE(std::dynamic_pointer_cast<iceberg::rest::Catalog>(t.catalog_binding().catalog));
  EXPECT_TRUE(t.external_store());
  // The local copy lives in the private cache directory.
  EXPECT_TRUE(std::string_view(t.location()).starts_with("file://" + (dir_.path() / "cache").string() + "/"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The catalog moves on: a new column and a second data file.
  ext.set_columns({column(1, "id", "long", true), column(2, "body", "string"), column(3, "score", "double")});
  auto second = ext.add_snapshot({"a.parquet", "b.parquet"});
  std::string v2 = ext.publish(2);
  serve(v2, ext.metadata());
  Table refreshed = open();
  EXPECT_EQ(refreshed.location(), t.location());
  EXPECT_EQ(columns_of(refreshed), "id,body,score");
  EXPECT_EQ(files_of(refreshed), std::set<std::string>(second.begin(), second.end()));
  EXPECT_EQ(state::load_latest_manifest(refreshed).properties.at(kLinkedMetadataProperty), v2);

  // Unchanged metadata location: the copy is opened as it is.
  std::uint64_t version = manifest::ManifestManager(refreshed.store(), "", refreshed.location()).load_latest().second;
  Table again = open();
  EXPECT_EQ(manifest::ManifestManager(again.store(), "", again.location()).load_latest().second, version);
}

// Without a metadata location in the reply, the table's directory says which
// version is current (its version hint), also when the copy is refreshed.
TEST_F(RestOpen, WithoutAMetadataLocationTheHintDecides) {
  ExternalIcebergTable ext(dir_.path() / "wh" / "hinted");
  ext.set_columns({column(1, "id", "long")});
  ext.add_snapshot({"a.parquet"});
  ext.publish(1);
  serve("", ext.metadata());
  EXPECT_EQ(files_of(open()).size(), 1u);
  auto files = ext.add_snapshot({"a.parquet", "b.parquet", "c.parquet"});
  ext.publish(2);
  serve("", ext.metadata());
  EXPECT_EQ(files_of(open()), std::set<std::string>(files.begin(), files.end()));
}

TEST_F(RestOpen, OpensOrCreatesTheDatabaseTableAtTheLocation) {
  // The database's own table at the catalog's location is opened and bound.
  std::string own = "file://" + (dir_.path() / "wh" / "own").string();
  Table::create(own, arrow::schema({arrow::field("x", arrow::int64())}));
  metadata::Schema s0;
  s0.schema_id = 0;
  s0.fields = {column(1, "a", "long")};
  serve(own + "/metadata/v1.metadata.json", catalog_metadata(own, {s0}, 0));
  Table opened = open();
  EXPECT_EQ(opened.location(), own);
  EXPECT_EQ(columns_of(opened), "x");
  EXPECT_EQ(opened.catalog_binding().table_name, "events");

  // An empty location gets a new table with the catalog's current schema, unbound.
  std::string fresh = "file://" + (dir_.path() / "wh" / "fresh").string();
  metadata::Schema s1 = s0;
  s1.schema_id = 1;
  s1.fields.push_back(column(2, "b", "string"));
  serve("", catalog_metadata(fresh, {s0, s1}, 1));
  Table created = open();
  EXPECT_EQ(created.location(), fresh);
  EXPECT_EQ(columns_of(created), "a,b");
  EXPECT_FALSE(created.catalog_binding().catalog);

  // With a current id no schema has, the first one is used; with none, nothing is made.
  std::string other = "file://" + (dir_.path() / "wh" / "other").string();
  serve("", catalog_metadata(other, {s1, s0}, 9));
  EXPECT_EQ(columns_of(open()), "a,b");
  serve("", catalog_metadata("file://" + (dir_.path() / "wh" / "none").string(), {}, 0));
  EXPECT_EQ(open_error(), "No schema found in table metadata");
}

TEST_F(RestOpen, CommitsCarryTheirRequirementsAndUpdates) {
  metadata::Schema s0;
  s0.fields = {column(1, "a", "long")};
  serve("", catalog_metadata("file://" + (dir_.path() / "wh" / "c").string(), {s0}, 0));
  iceberg::rest::RestCatalog client(catalog_.base_uri() + "/", std::nullopt);
  EXPECT_EQ(client.table_url("db", "events"), catalog_.table_url("db", "events"));
  iceberg::rest::TableCommit commit;
  commit.requirements.push_back(::json::parse(R"({"type":"assert-current-schema-id","current-schema-id":0})"));
  commit.updates.push_back(::json::parse(R"({"action":"set-properties","updates":{"k":"v"}})"));
  client.commit_table("db", "events", commit);
  ASSERT_EQ(catalog_.commits().size(), 1u);
  auto sent = ::json::parse(catalog_.commits()[0]);
  EXPECT_EQ(sent.find("requirements")->as_array(), commit.requirements);
  EXPECT_EQ(sent.find("updates")->as_array(), commit.updates);
  try {
    client.commit_table("db", "missing", commit);
    FAIL() << "a refused commit succeeded";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to commit table update (404 Not Found): "));
  }
}

TEST_F(RestOpen, RefusalsAndCatalogErrors) {
  // A location outside the warehouse roots is neither created nor linked.
  fs::path outside = dir_.path() / "outside";
  metadata::Schema s0;
  s0.fields = {column(1, "a", "long")};
  serve("", catalog_metadata("file://" + outside.string(), {s0}, 0));
  EXPECT_THAT(open_error(), HasSubstr("outside the allowed"));
  EXPECT_FALSE(fs::exists(outside));

  // An error reply of the catalog is the opening's error.
  catalog_.set_table("/v1/namespaces/db/tables/other", "", "{}");
  EXPECT_THAT(open_error(), HasSubstr("Failed to load table (404 Not Found): "));
}

}  // namespace
}  // namespace vedirivire::core::table
