// The locations catalogs and external metadata may name, and the names of local
// copies.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/table/open/catalog.h"
#include "platform/base/temp_dir.h"
#include "support/scoped_env.h"

namespace vedirivire::core::table {
namespace {

using test_support::ScopedEnv;
namespace fs = std::filesystem;

TEST(CatalogLocations, CacheTableNamesReplaceInOrder) {
  EXPECT_EQ(TableCatalog::cache_table_name("a://b:c/d"), "a_b_c_d");
  EXPECT_EQ(TableCatalog::cache_table_name("x:/y"), "x__y");
  EXPECT_EQ(TableCatalog::cache_table_name("plain-name?q=%20"), "plain-name?q=%20");
  EXPECT_EQ(TableCatalog::cache_table_name("http://h:8181/v1/namespaces/db/tables/t"),
            "http_h_8181_v1_namespaces_db_tables_t");
}

TEST(CatalogLocations, OnlyLocationsUnderTheRootsAreAllowed) {
  base::TempDir dir = base::TempDir::create("roots");
  fs::path wh = dir.path() / "wh";
  fs::create_directories(wh / "t");
  fs::create_directories(dir.path() / "secret");
  fs::create_symlink(dir.path() / "secret", wh / "escape");
  ScopedEnv warehouse("ROZU_WAREHOUSE", std::nullopt);
  TableCatalog::set_allowed_roots({wh.string(), "s3://bucket/wh"});

  struct Case {
    std::string location;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"file://" + (wh / "t").string(), true},
      {(wh / "t" / "metadata").string(), true},
      {"file://" + (wh / "new" / "deeper").string(), true},
      {"file://" + wh.string(), true},
      {"file://" + (wh / ".." / "secret").string(), false},
      {"file://" + dir.path().string() + "/whx", false},
      {"file://" + (wh / "escape" / "t").string(), false},
      {"file:///etc/passwd", false},
      {"s3://bucket/wh/db/t", true},
      {"S3://BUCKET/wh/db/t", true},
      {"s3://bucket/wh/../other", false},
      {"s3://bucket/whx/t", false},
      {"s3://other/wh/t", false},
      {"memory://wh", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TableCatalog::is_allowed_location(c.location), c.allowed) << c.location;

  // The server's warehouse setting is a root too.
  TableCatalog::set_allowed_roots({});
  EXPECT_FALSE(TableCatalog::is_allowed_location("file://" + (wh / "t").string()));
  {
    ScopedEnv set("ROZU_WAREHOUSE", wh.string());
    EXPECT_TRUE(TableCatalog::is_allowed_location("file://" + (wh / "t").string()));
  }
}

TEST(CatalogLocations, CacheDirectoryIsPrivate) {
  base::TempDir dir = base::TempDir::create("cache");
  fs::path wanted = dir.path() / "nested" / "cache";
  ScopedEnv cache("ROZU_CACHE_DIR", wanted.string());
  EXPECT_EQ(TableCatalog::cache_dir(), wanted);
  EXPECT_EQ(fs::status(wanted).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // A directory others can enter is closed first.
  fs::permissions(wanted, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EQ(TableCatalog::cache_dir(), wanted);
  EXPECT_EQ(fs::status(wanted).permissions() & fs::perms::others_all, fs::perms::none);
}

}  // namespace
}  // namespace vedirivire::core::table
