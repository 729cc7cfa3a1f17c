// Reading, measuring and removing write-ahead-log files.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/table/handle/wal_files.h"
#include "core/table/open/builder.h"
#include "core/wal/wal.h"
#include "fixture.h"
#include "platform/arrow/array.h"
#include "platform/arrow/ipc/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace vedirivire::core;
using table::wal_files::WalBatchStream;
using table_test::int_batch;

std::string stream_bytes(const std::vector<arrow::RecordBatchPtr>& batches) {
  auto bytes = arrow::ipc::write_stream(batches.front()->schema(), batches);
  return std::string(bytes.begin(), bytes.end());
}

// The first value of every batch, and "E" for every error item.
std::vector<std::string> drain(WalBatchStream stream) {
  std::vector<std::string> out;
  while (auto item = stream.next()) {
    if (auto* batch = std::get_if<arrow::RecordBatchPtr>(&*item)) {
      out.push_back(std::to_string((*batch)->column(0)->as<arrow::Int64Array>().value(0)));
    } else {
      out.push_back("E");
    }
  }
  return out;
}

class WalFiles : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-walfiles-");
  fs::path log_ = dir_.path() / "log";
  void SetUp() override { fs::create_directories(log_); }
  void put(const std::string& name, const std::string& bytes) { table_test::write_file(log_ / name, bytes); }
};

TEST_F(WalFiles, MissingDirectoryIsAnEmptyLog) {
  EXPECT_TRUE(drain(table::wal_files::iter_batches(dir_.path() / "nope")).empty());
  EXPECT_FALSE(table::wal_files::exceeds_size_limit(dir_.path() / "nope", 0));
}

TEST_F(WalFiles, FilesInCreationOrderAndOnlyLogFiles) {
  put(wal::log_file_name(2, 0) + "", stream_bytes({int_batch("x", {3}), int_batch("x", {4})}));
  put(wal::log_file_name(1, 1), stream_bytes({int_batch("x", {2})}));
  put(wal::log_file_name(1, 0), stream_bytes({int_batch("x", {1})}));
  put(wal::log_file_name(0, 0), "");  // empty: nothing
  for (const char* ignored : {"a.ARROW", "a.arrow.tmp", ".arrow", "x.tmp"}) put(ignored, "garbage");
  fs::create_directories(log_ / "dir.arrow");
  EXPECT_EQ(drain(table::wal_files::iter_batches(log_)), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(WalFiles, GarbageFileFailsTheWholeCall) {
  put(wal::log_file_name(1, 0), stream_bytes({int_batch("x", {1})}));
  put(wal::log_file_name(2, 0), "definitely not arrow");
  EXPECT_THROW(table::wal_files::iter_batches(log_), base::Error);
}

TEST_F(WalFiles, BatchesBeforeADamagedMessageComeFirst) {
  std::string good = stream_bytes({int_batch("x", {1}), int_batch("x", {2})});
  // Cut into the second batch's body (keep the schema and first batch whole).
  std::string schema_and_first = stream_bytes({int_batch("x", {1})});
  std::string torn = good.substr(0, schema_and_first.size() - 8 + 20);
  put(wal::log_file_name(1, 0), torn);
  put(wal::log_file_name(2, 0), stream_bytes({int_batch("x", {9})}));
  auto items = drain(table::wal_files::iter_batches(log_));
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items.front(), "1");
  EXPECT_EQ(items[1], "E");
  EXPECT_EQ(items.back(), "9");
}

TEST_F(WalFiles, SizeLimitIsExclusive) {
  const std::uint64_t limit = 1;  // MiB
  put(wal::log_file_name(1, 0), "");
  put(wal::log_file_name(2, 0), "");
  fs::resize_file(log_ / wal::log_file_name(1, 0), 512 * 1024);
  fs::resize_file(log_ / wal::log_file_name(2, 0), 512 * 1024);
  put("big.tmp", "");
  fs::resize_file(log_ / "big.tmp", 4 << 20);
  fs::create_directories(log_ / "sub.arrow");
  EXPECT_FALSE(table::wal_files::exceeds_size_limit(log_, limit));
  fs::resize_file(log_ / wal::log_file_name(2, 0), 512 * 1024 + 1);
  EXPECT_TRUE(table::wal_files::exceeds_size_limit(log_, limit));
}

TEST_F(WalFiles, RemovalStopsAtTheFirstFailure) {
  wal::Wal w(log_);
  for (const char* n : {"a.arrow", "c.arrow"}) put(n, "x");
  fs::create_directories(log_ / "b.arrow");
  std::vector<fs::path> paths = {log_ / "gone.arrow", log_ / "a.arrow", log_ / "b.arrow", log_ / "c.arrow"};
  EXPECT_THROW(table::wal_files::remove_files(w, paths), base::Error);
  EXPECT_FALSE(fs::exists(log_ / "a.arrow"));
  EXPECT_TRUE(fs::exists(log_ / "b.arrow"));
  EXPECT_TRUE(fs::exists(log_ / "c.arrow"));
  EXPECT_NO_THROW(table::wal_files::remove_files(w, {}));
  EXPECT_NO_THROW(table::wal_files::remove_files(w, {log_ / "a.arrow"}));
}

TEST_F(WalFiles, ReplayedFilesAreRemovedOnceAndTheListEmptied) {
  base::TempDir wal_root = base::TempDir::create("vv-walfiles-root-");
  table_test::ScopedEnv env("ROZU_WAL_DIR", wal_root.path().string());
  std::string location = table_test::unique_memory_location("replayed");
  {
    table::Table t = table::Table::create(location, arrow::schema({arrow::field("x", arrow::int64())}));
    std::lock_guard l(t.cells().wal->mutex);
    t.cells().wal->wal.submit({wal::tag_batch(int_batch("x", {1}), wal::Uuid::new_v4(), 0)}, wal::WalDurability::Sync);
  }
  table::Table t = table::TableOptions::from_env(location).build();
  auto files = t.replayed_wal_files();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(fs::exists(files[0]));
  {
    std::lock_guard l(t.cells().wal->mutex);
    table::wal_files::remove_replayed_files(t, t.cells().wal->wal);
  }
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_TRUE(t.replayed_wal_files().empty());
}

}  // namespace
