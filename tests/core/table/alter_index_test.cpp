// Adding indexes to a column: the newest vector, BM25, bloom or graph configuration
// replaces the column's others of its family; bitmap and JSON-path ones accumulate.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/manifest/manager/manager.h"
#include "core/table/ddl/alter_index.h"
#include "core/table/handle/mod.h"
#include "fixture.h"
#include "platform/base/temp_dir.h"

namespace {

using namespace vedirivire::core;
using A = metadata::IndexAlgorithm;

// Adds indexes one at a time to a single string column and compares the column's whole index list
// after each group of calls. The list is read back through a fresh ManifestManager, so the
// assertions cover the stored manifest and not the handle. Since the comparison is by vector,
// order counts: a replacement lands at the end, as Hnsw does after Bloom when it takes the place
// of HnswPq.
TEST(AddIndex, FamiliesReplaceAndOthersAccumulate) {
  base::TempDir dir = base::TempDir::create("vv-add-index-");
  table_test::ScopedEnv wal_env{"ROZU_WAL_DIR", dir.path().string()};
  auto t = table::Table::create(table_test::unique_memory_location("add-index"),
                                arrow::schema({arrow::field("c", arrow::utf8())}));
  auto indexes = [&] {
    manifest::ManifestManager manager(t.store(), "", t.location());
    return manager.load_latest().first.schemas.back().find_field("c")->indexes;
  };
  table::alter::add_index(t, "c", A{A::HnswPq{}});
  table::alter::add_index(t, "c", A{A::Bloom{0.1f}});
  table::alter::add_index(t, "c", A{A::Hnsw{}});
  EXPECT_EQ(indexes(), (std::vector<A>{A{A::Bloom{0.1f}}, A{A::Hnsw{}}}));
  table::alter::add_index(t, "c", A{A::Bm25{1.2f, 0.75f, "default"}});
  table::alter::add_index(t, "c", A{A::Bm25{2.0f, 0.5f, "default"}});
  table::alter::add_index(t, "c", A{A::JsonPath{{"$.a"}}});
  table::alter::add_index(t, "c", A{A::JsonPath{{"$.b"}}});
  // An equal JSON path is no second entry, and the list still reads $.a, $.b, so the repeat does
  // not move it to the end either.
  table::alter::add_index(t, "c", A{A::JsonPath{{"$.a"}}});
  EXPECT_EQ(indexes(), (std::vector<A>{A{A::Bloom{0.1f}}, A{A::Hnsw{}}, A{A::Bm25{2.0f, 0.5f, "default"}},
                                       A{A::JsonPath{{"$.a"}}}, A{A::JsonPath{{"$.b"}}}}));
  // Polls for up to 30 seconds (3000 times 10 ms) until the handle reports zero pending tasks,
  // while the temporary directory still exists. An empty optional does not count as zero.
  for (int i = 0; i < 3000; ++i) {
    auto pending = t.pending_background_tasks();
    if (pending && *pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
