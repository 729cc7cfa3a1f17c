// The warehouse catalog over a directory tree laid out as the database stores
// tables ("<schema>/<table>/metadata"): lookups of unknown names go to storage,
// listings read a directory again only when it changed, hidden schemas and links
// out of the warehouse are not followed.

#include "core/catalog/warehouse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/temp_dir.h"

namespace vedirivire::core::catalog::warehouse {
namespace {

namespace fs = std::filesystem;

class WarehouseCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(wh());
    StoredTables tables;
    tables.open = [this](const std::string& location) -> engine::TableProviderPtr {
      auto t = std::make_shared<engine::EmptyTable>(arrow::schema({}));
      std::lock_guard lock(mu_);
      if (unready_.contains(location)) return nullptr;
      ++opened_;
      if (damaged_.contains(location)) damaged_tables_.insert(t.get());
      locations_[t.get()] = location;
      kept_.push_back(t);  // so that no later table takes its address
      return t;
    };
    tables.location = [this](const engine::TableProviderPtr& p) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      auto it = locations_.find(p.get());
      if (it == locations_.end()) return std::nullopt;
      return it->second;
    };
    tables.reopen = [this](const engine::TableProviderPtr& p) {
      std::lock_guard lock(mu_);
      return damaged_tables_.contains(p.get());
    };
    catalog_ = WarehouseCatalog::wrap(std::make_shared<engine::MemoryCatalogProvider>(), std::move(tables));
    catalog_->set_warehouse(wh().string());
  }

  fs::path wh() const { return dir_.path() / "wh"; }
  void store(const std::string& schema, const std::string& table) {
    fs::create_directories(wh() / schema / table / "metadata");
  }
  // Sets a directory's time well into the past, as of a change long ago.
  void age(const fs::path& dir, int minutes = 10) {
    fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
  }
  std::vector<std::string> tables(const std::string& schema) {
    auto s = catalog_->schema(schema);
    if (!s) return {};
    auto names = s->table_names();
    std::sort(names.begin(), names.end());
    return names;
  }

  base::TempDir dir_ = base::TempDir::create("warehouse-catalog-");
  std::shared_ptr<WarehouseCatalog> catalog_;
  std::mutex mu_;
  int opened_ = 0;
  std::map<const engine::TableProvider*, std::string> locations_;
  std::vector<engine::TableProviderPtr> kept_;
  // Locations whose first version is still being written: they do not open yet.
  std::set<std::string> unready_;
  // Locations whose tables open as damaged, and the tables so opened.
  std::set<std::string> damaged_;
  std::set<const engine::TableProvider*> damaged_tables_;
};

TEST_F(WarehouseCatalogTest, UnknownNamesAreLookedUpInStorage) {
  EXPECT_EQ(catalog_->schema("s"), nullptr);
  store("s", "t");
  auto s = catalog_->schema("s");
  ASSERT_NE(s, nullptr);
  auto t = s->table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(locations_[t.get()], wh().string() + "/s/t");
  // Found once, then held: the same table, not opened again.
  EXPECT_EQ(s->table("t"), t);
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(s->table("missing"), nullptr);
  // A new table's first commit writes its manifest before its metadata.
  fs::create_directories(wh() / "s" / "first" / "_manifest");
  EXPECT_NE(s->table("first"), nullptr);
  // Hidden directories, directories without metadata and plain files are no tables.
  fs::create_directories(wh() / "s" / ".t-dropped" / "metadata");
  fs::create_directories(wh() / "s" / "bare");
  fs::create_directories(wh() / "s" / "file");
  std::ofstream(wh() / "s" / "file" / "metadata") << "x";
  for (const char* name : {".t-dropped", "bare", "file", "..", "t/.."}) EXPECT_EQ(s->table(name), nullptr) << name;
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"first", "t"}));
}

TEST_F(WarehouseCatalogTest, ListingsFollowTheDirectoriesWithoutReadingUnchangedOnes) {
  store("s", "a");
  EXPECT_EQ(tables("s"), std::vector<std::string>{"a"});
  // Another process adds a table: the directory's time moves.
  store("s", "b");
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"a", "b"}));
  // A table directory made before its metadata, the schema's time then settled: the
  // listing looks at the pending entry again, not at the whole directory.
  fs::create_directories(wh() / "s" / "c");
  age(wh() / "s");
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"a", "b"}));
  fs::create_directories(wh() / "s" / "c" / "metadata");
  {
    std::lock_guard lock(mu_);
    unready_.insert(wh().string() + "/s/c");
  }
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"a", "b"}));
  // Its first version written (inside it: the schema's time stays), it opens.
  {
    std::lock_guard lock(mu_);
    unready_.clear();
  }
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"a", "b", "c"}));
  // An entry that appears while the directory's time stays where the last reading
  // left it (not racy: long ago) is not listed: the directory is not read again...
  age(wh() / "s", 20);
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"a", "b", "c"}));
  auto before = fs::last_write_time(wh() / "s");
  store("s", "d");
  fs::last_write_time(wh() / "s", before);
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"a", "b", "c"}));
  // ...yet named, it is found.
  EXPECT_NE(catalog_->schema("s")->table("d"), nullptr);
  // A drop elsewhere removes the directory: the table leaves the listing.
  fs::remove_all(wh() / "s" / "a");
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"b", "c", "d"}));
  // Tables registered otherwise stay.
  catalog_->schema("s")->register_table("mem", std::make_shared<engine::EmptyTable>(arrow::schema({})));
  fs::remove_all(wh() / "s" / "b");
  EXPECT_EQ(tables("s"), (std::vector<std::string>{"c", "d", "mem"}));
}

// A table another process dropped and created again is another table: the name
// gets a new handle. One only dropped is not found from its drop on, before any
// listing too (its handle would answer from what the process cached of it).
TEST_F(WarehouseCatalogTest, ATableCreatedAgainElsewhereIsOpenedAnew) {
  store("s", "t");
  auto s = catalog_->schema("s");
  auto first = s->table("t");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(s->table("t"), first);
  fs::remove_all(wh() / "s" / "t");
  EXPECT_EQ(s->table("t"), nullptr);
  store("s", "t");
  auto second = s->table("t");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(s->table("t"), second);
  EXPECT_EQ(opened_, 2);
  // A table this process registers itself is told apart from its first lookup on.
  auto own = std::make_shared<engine::EmptyTable>(arrow::schema({}));
  {
    std::lock_guard lock(mu_);
    locations_[own.get()] = wh().string() + "/s/mine";
    kept_.push_back(own);
  }
  store("s", "mine");
  s->register_table("mine", own);
  EXPECT_EQ(s->table("mine"), own);
  fs::remove_all(wh() / "s" / "mine");
  store("s", "mine");
  EXPECT_NE(s->table("mine"), own);
}

// A table registered as damaged is opened again at each lookup: once its files are
// put right, the name gets the whole table, which is then held as any other.
TEST_F(WarehouseCatalogTest, ADamagedTableIsOpenedAgainUntilItIsWhole) {
  store("s", "t");
  damaged_.insert(wh().string() + "/s/t");
  auto s = catalog_->schema("s");
  auto first = s->table("t");
  ASSERT_NE(first, nullptr);
  auto again = s->table("t");
  EXPECT_NE(again, first);
  EXPECT_EQ(opened_, 2);
  damaged_.clear();
  auto whole = s->table("t");
  EXPECT_EQ(opened_, 3);
  EXPECT_EQ(s->table("t"), whole);
  EXPECT_EQ(opened_, 3);
  EXPECT_EQ(tables("s"), std::vector<std::string>{"t"});
  // One whose directory went is not found.
  damaged_.insert(wh().string() + "/s/u");
  store("s", "u");
  ASSERT_NE(s->table("u"), nullptr);
  fs::remove_all(wh() / "s" / "u");
  EXPECT_EQ(s->table("u"), nullptr);
}

TEST_F(WarehouseCatalogTest, SchemasAppearWithTheirFirstTable) {
  catalog_->register_schema("own", std::make_shared<engine::MemorySchemaProvider>());
  fs::create_directories(wh() / "empty");
  age(wh());
  auto names = [&] {
    auto n = catalog_->schema_names();
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"own"});
  store("empty", "t");  // the warehouse directory's time does not move
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "own"}));
  store("later", "t");
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "later", "own"}));
  // A schema registered here is looked up in storage too.
  store("own", "t");
  EXPECT_NE(catalog_->schema("own")->table("t"), nullptr);
}

TEST_F(WarehouseCatalogTest, HiddenSchemasAndLinksOutOfTheWarehouseAreNotFollowed) {
  store("secret", "t");
  store("s", "t");
  fs::create_directories(dir_.path() / "outside" / "t" / "metadata");
  fs::create_directory_symlink(dir_.path() / "outside", wh() / "linked");
  fs::create_directory_symlink(wh() / "secret" / "t", wh() / "s" / "into_secret");
  catalog_->set_hidden([](std::string_view schema) { return schema == "secret"; });
  EXPECT_EQ(catalog_->schema("secret"), nullptr);
  EXPECT_EQ(catalog_->schema("linked"), nullptr);
  EXPECT_EQ(catalog_->schema("s")->table("into_secret"), nullptr);
  auto names = catalog_->schema_names();
  EXPECT_EQ(names, std::vector<std::string>{"s"});
  EXPECT_EQ(tables("s"), std::vector<std::string>{"t"});
  // Without a warehouse nothing is looked up; what was found stays.
  catalog_->set_warehouse(std::nullopt);
  store("s", "u");
  EXPECT_EQ(catalog_->schema("s")->table("u"), nullptr);
  EXPECT_NE(catalog_->schema("s")->table("t"), nullptr);
}

TEST_F(WarehouseCatalogTest, LoadAllRegistersEveryStoredTableOnce) {
  store("s", "a");
  store("s", "b");
  store("w", "c");
  catalog_->load_all();
  catalog_->load_all();
  EXPECT_EQ(opened_, 3);
  EXPECT_EQ(tables("w"), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace vedirivire::core::catalog::warehouse
