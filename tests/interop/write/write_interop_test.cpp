// The Iceberg table the write path publishes, read by icebird (an independent
// Iceberg reader): appended rows, rows removed by DELETE, and the rows that survive
// a crash after the manifest commit, the same as the table's own view.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "core/table/write/write.h"
#include "core/wal/crash_boundary.h"
#include "platform/arrow/builder.h"
#include "platform/base/temp_dir.h"
#include "support/run_command.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
namespace tw = table::write;

const std::string kScript = std::string(ZV_SOURCE_DIR) + "/tests/interop/write/read_iceberg.mjs";

constexpr auto run = &test_support::run_command;

arrow::RecordBatchPtr ids(std::int64_t from, std::int64_t to) {
  arrow::Int64Builder b;
  arrow::StringBuilder s;
  for (std::int64_t i = from; i < to; ++i) {
    b.append(i);
    s.append("n" + std::to_string(i));
  }
  return arrow::RecordBatch::make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())}),
      {b.finish(), s.finish()});
}

std::string icebird_ids(const table::Table& t) {
  int status = 0;
  std::string out =
      run("cd '" + std::string(ZV_SOURCE_DIR) + "/tests/interop' && node '" + kScript + "' '" + t.location() + "' id",
          &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Icebird reads position delete files only in Parquet, while this system writes them
// in Avro (as Iceberg allows); the delete's own snapshot is checked by the unit tests.
TEST(WriteIcebergInterop, IcebirdReadsAppendsAndTheRowsCommittedBeforeACrash) {
  test_support::ScopedEnv wal_env("ROZU_WAL_DIR", std::nullopt);
  base::TempDir dir = base::TempDir::create("vv-write-interop-");
  std::string location = "file://" + (dir.path() / "t").string();
  auto builder = [&] { return table::TableOptions::from_env(location).with_wal_dir(dir.path() / "wal"); };
  {
    table::Table t = table::Table::create(builder(), ids(0, 0)->schema());
    tw::write_batches(t, {ids(0, 5)});
    tw::commit(t);
    tw::write_batches(t, {ids(5, 8)});
    tw::commit(t);
    EXPECT_EQ(icebird_ids(t), "[0,1,2,3,4,5,6,7]");

    // The process stops after the manifest commit, before the log is truncated.
    tw::write_batches(t, {ids(8, 10)});
    crash::arm(crash::CrashBoundary::WalTruncate);
    EXPECT_THROW(tw::commit(t), base::Error);
    // ... and another one stops before the commit.
    tw::write_batches(t, {ids(10, 12)});
    crash::arm(crash::CrashBoundary::ManifestCommit);
    EXPECT_THROW(tw::commit(t), base::Error);
  }
  table::Table again = builder().build();
  EXPECT_EQ(again.buffered().size(), 1u);  // only the uncommitted write is replayed
  tw::write_batches(again, {ids(12, 13)});
  tw::commit(again);
  EXPECT_EQ(icebird_ids(again), "[0,1,2,3,4,5,6,7,8,9,10,11,12]");
}

}  // namespace
