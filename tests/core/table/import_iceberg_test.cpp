// Importing an external Iceberg snapshot into a table: a snapshot the metadata does
// not hold is refused before anything is read or written.

#include <gtest/gtest.h>

#include "core/manifest/manager/manager.h"
#include "core/metadata/table_metadata.h"
#include "core/table/handle/mod.h"
#include "core/table/open/catalog.h"
#include "fixture.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"

namespace {

using namespace vedirivire::core;

TEST(ImportIcebergEntries, UnknownSnapshotWritesNothing) {
  base::TempDir dir = base::TempDir::create("vv-import-");
  table_test::ScopedEnv wal_env{"ROZU_WAL_DIR", dir.path().string()};
  auto t = table::Table::create(table_test::unique_memory_location("import"),
                                arrow::schema({arrow::field("id", arrow::int64())}));
  manifest::ManifestManager manager(t.store(), "", t.location());
  std::uint64_t before = manager.load_latest().second;
  metadata::IcebergTableMetadata md;
  md.current_snapshot_id = 5;
  try {
    table::TableCatalog::import_iceberg_entries(std::make_shared<object_store::InMemory>(), 5, t, md);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Snapshot not found");
  }
  EXPECT_EQ(manager.load_latest().second, before);
}

}  // namespace
