// The integrity check reads each data file where its path says, the bucket of an
// object-store URI included, and compares digests exactly.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/maintenance/table_maintenance.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/table/handle/mod.h"
#include "platform/base/error.h"
#include "platform/base/sha256.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/from_location.h"
#include "platform/object_store/object_store.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
namespace os = object_store;

std::string unique(const std::string& name) {
  static int counter = 0;
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(IntegrityCheck, ReadsEachFileWhereItsPathSaysAndComparesExactly) {
  base::TempDir dir = base::TempDir::create("vv-integrity-");
  test_support::ScopedEnv wal_env{"ROZU_WAL_DIR", dir.path().string()};
  std::string location = "memory://" + unique("integrity");
  auto t = table::Table::create(location, arrow::schema({arrow::field("id", arrow::int64())}));
  std::string other = "memory://" + unique("other-bucket");
  // The same key under the table's own store holds other bytes: reading it there
  // instead of in the named bucket would be caught.
  object_store::from_location(other + "/dir")->put(os::Path::parse("a.parquet"), os::Bytes(std::string("right")));
  t.store()->put(os::Path::parse("dir/a.parquet"), os::Bytes(std::string("wrong")));
  t.store()->put(os::Path::parse("seg/b.parquet"), os::Bytes(std::string("bee")));

  auto entry = [](std::string path, std::optional<std::string> checksum) {
    metadata::ManifestEntry e;
    e.file_path = std::move(path);
    e.file_checksum = std::move(checksum);
    e.record_count = 1;
    return e;
  };
  manifest::ManifestManager manager(t.store(), "", t.location());
  auto set = [&](std::vector<metadata::ManifestEntry> entries) {
    manifest::manager::commit::sync_snapshot(manager, std::move(entries));
  };
  auto error = [&]() -> std::string {
    try {
      maintenance::verify_integrity(t);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  };

  set({entry(other + "/dir/a.parquet", base::sha256_hex("right")), entry("seg/b.parquet", base::sha256_hex("bee")),
       entry(location + "/seg/b.parquet", base::sha256_hex("bee")), entry("missing.parquet", std::nullopt)});
  EXPECT_EQ(error(), "");

  set({entry(other + "/dir/a.parquet", base::sha256_hex("wrong"))});
  EXPECT_EQ(error(), "Data integrity validation failed for segment " + other + "/dir/a.parquet: expected checksum " +
                         base::sha256_hex("wrong") + ", but got " + base::sha256_hex("right"));

  set({entry("seg/b.parquet", upper(base::sha256_hex("bee")))});
  EXPECT_TRUE(error().starts_with("Data integrity validation failed for segment seg/b.parquet"));

  // A file that is gone is named by the store's error, not taken for a mismatch.
  set({entry("seg/b.parquet", base::sha256_hex("bee")), entry("gone.parquet", base::sha256_hex("x"))});
  std::string missing = error();
  EXPECT_NE(missing.find("gone.parquet"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("integrity validation"), std::string::npos) << missing;
}

}  // namespace
