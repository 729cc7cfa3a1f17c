#include "core/wal/wal.h"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/wal/checksum.h"
#include "core/wal/crash_boundary.h"
#include "core/wal/faults.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/base/crc32c.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/temp_dir.h"

namespace vedirivire::core::wal {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

arrow::RecordBatchPtr rows(std::vector<int64_t> values, arrow::KeyValueMetadata md = {}) {
  arrow::Int64Builder b;
  for (auto v : values) b.append(v);
  return arrow::RecordBatch::make(arrow::schema({arrow::field("v", arrow::int64())}, std::move(md)), {b.finish()});
}

std::vector<int64_t> values_of(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    const auto& a = b->column(0)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.value(i));
  }
  return out;
}

std::vector<fs::path> log_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (is_log_file(e)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool ends_with_eos(const fs::path& p) {
  std::string b = bytes_of(p);
  return b.size() >= 8 && b.substr(b.size() - 8) == std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8);
}

class WalTest : public testing::Test {
 protected:
  base::TempDir tmp = base::TempDir::create("wal-");
  fs::path dir = tmp.path() / "wal";
  void SetUp() override { fs::create_directories(dir); }

  std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(WalTest, NamesSortByCreation) {
  EXPECT_EQ(log_file_name(0, 0), "log_00000000000000000000_00000000.arrow");
  EXPECT_EQ(log_file_name(1734400000123456789ull, 12), "log_01734400000123456789_00000012.arrow");
  Wal a(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Wal b(dir);
  EXPECT_NE(a.path(), b.path());
  EXPECT_LT(a.path(), b.path());
  EXPECT_THAT(a.path().filename().string(), testing::EndsWith("_00000000.arrow"));
  EXPECT_FALSE(fs::exists(a.path()));
  EXPECT_EQ(a.group_commit_size(), 10u);
  EXPECT_EQ(a.flush_interval_ms(), 100u);
  EXPECT_EQ(a.max_size_mb(), 1024u);
}

TEST_F(WalTest, SubmitWithoutWorker) {
  Wal wal(dir);
  EXPECT_NO_THROW(wal.submit({}, WalDurability::Sync));
  EXPECT_EQ(message_of([&] { wal.submit({rows({1})}, WalDurability::Sync); }),
            "WAL worker not started. Call spawn_worker() first.");
  EXPECT_TRUE(log_files(dir).empty());
}

TEST_F(WalTest, SyncAndAsyncAppendsReplayInOrderWithTheirTags) {
  Uuid tx = Uuid::new_v4();
  {
    Wal wal(dir);
    wal.spawn_worker();
    wal.spawn_worker();  // a second call starts nothing
    wal.submit({tag_batch(rows({1, 2}), tx, 0), tag_batch(rows({3}), tx, 1)}, WalDurability::Sync);
    std::vector<arrow::RecordBatchPtr> async;
    for (int i = 0; i < 25; ++i) async.push_back(tag_batch(rows({100 + i}), tx, 2 + i));
    wal.submit(async, WalDurability::Async);
    wal.flush();
  }
  Wal reopened(dir);
  auto contents = reopened.read_all();
  ASSERT_EQ(contents.batches.size(), 27u);
  EXPECT_EQ(contents.paths.size(), 1u);  // each record carries its own tags in the one file
  for (std::size_t i = 0; i < contents.batches.size(); ++i) {
    auto info = batch_tx_info(*contents.batches[i]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first, tx);
    EXPECT_EQ(info->second, i);
  }
  EXPECT_EQ(values_of(contents.batches)[3], 100);
}

arrow::RecordBatchPtr pair_row(int64_t v) {
  arrow::Int64Builder a, b;
  a.append(v);
  b.append(v);
  return arrow::RecordBatch::make(arrow::schema({arrow::field("v", arrow::int64()), arrow::field("w", arrow::int64())}),
                                  {a.finish(), b.finish()});
}

// The appends between two seals share one file, whatever their metadata; a seal, a
// record of other fields or the size bound starts the next file. Only the file open
// when the log is dropped is finished with the end-of-stream marker.
TEST_F(WalTest, AppendsShareTheOpenFileUntilASealOtherFieldsOrTheSizeBound) {
  {
    Wal wal(dir);
    wal.spawn_worker();
    wal.submit({rows({1}), rows({2})}, WalDurability::Sync);
    wal.submit({rows({3}, {{"k", "v"}})}, WalDurability::Sync);
    for (int64_t v = 4; v <= 8; ++v) wal.submit({rows({v})}, v % 2 ? WalDurability::Sync : WalDurability::Async);
    wal.flush();
    EXPECT_EQ(log_files(dir).size(), 1u);
    wal.seal().files();
    wal.submit({rows({9})}, WalDurability::Sync);
    wal.submit({pair_row(10)}, WalDurability::Sync);
    wal.submit({rows({11})}, WalDurability::Sync);
    auto files = log_files(dir);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_THAT(files[0].filename().string(), testing::EndsWith("_00000000.arrow"));
    EXPECT_THAT(files[3].filename().string(), testing::EndsWith("_00000003.arrow"));
    EXPECT_FALSE(ends_with_eos(files[0]));
  }
  // Dropping the log finishes the open file.
  EXPECT_TRUE(ends_with_eos(log_files(dir)[3]));
  Wal reopened(dir);
  auto batches = reopened.read_all().batches;
  EXPECT_EQ(values_of(batches), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  ASSERT_EQ(batches.size(), 11u);
  EXPECT_EQ(batches[2]->schema()->metadata(), (arrow::KeyValueMetadata{{"k", "v"}}));
  EXPECT_TRUE(batches[3]->schema()->metadata().empty());
  EXPECT_EQ(batches[9]->num_columns(), 2);

  // A file takes the records that keep it within its bound, and at least one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::size_t record = checked_record(*rows({0})).size();
  const std::size_t head = checked_schema_message(rows({0})->schema()).size();
  // A file after the first names the one before it in its schema message.
  const std::size_t named_head =
      checked_schema_message(rows({0})->schema(), {{std::string(kFollowsKey), log_file_name(0, 0) + "/2"}}).size();
  {
    Wal wal(dir);
    wal.set_file_bytes(named_head + 2 * record);
    wal.spawn_worker();
    for (int64_t v = 0; v < 5; ++v) wal.submit({rows({v})}, WalDurability::Sync);
    wal.submit({rows({5, 6, 7, 8, 9, 10, 11, 12})}, WalDurability::Sync);
  }
  std::vector<std::size_t> sizes;
  for (const auto& f : log_files(dir)) sizes.push_back(fs::file_size(f));
  // The open file is finished with the end-of-stream marker.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{head + 2 * record, named_head + 2 * record, named_head + record,
                                             named_head + checked_record(*rows({5, 6, 7, 8, 9, 10, 11, 12})).size() + 8}));
  EXPECT_EQ(values_of(Wal(dir).read_all().batches), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// A durable append is synced once, and the file is not synced again when it is left.
// Records appended without a sync are synced together at the flush.
TEST_F(WalTest, EachRecordIsSyncedOnce) {
  struct Case {
    const char* name;
    WalDurability durability;
  };
  for (const Case& c : {Case{"sync", WalDurability::Sync}, Case{"async", WalDurability::Async}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::uint64_t before = faults::syncs_made();
    {
      Wal wal(dir);
      wal.spawn_worker();
      for (int64_t v = 0; v < 5; ++v) wal.submit({rows({v})}, c.durability);
      wal.flush();
      EXPECT_EQ(faults::syncs_made() - before, c.durability == WalDurability::Sync ? 5u : 1u);
      wal.seal().files();
      EXPECT_EQ(faults::syncs_made() - before, c.durability == WalDurability::Sync ? 5u : 1u);
    }
    Wal reopened(dir);
    EXPECT_EQ(values_of(reopened.read_all().batches), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  }
}

TEST_F(WalTest, OpenFailureFailsOnlyThatAppend) {
  Wal wal(dir);
  wal.spawn_worker();
  fs::remove_all(dir);
  EXPECT_THAT(message_of([&] { wal.submit({rows({1})}, WalDurability::Sync); }), HasSubstr("Failed to open WAL: "));
  fs::create_directories(dir);
  wal.submit({rows({2})}, WalDurability::Sync);
  auto files = log_files(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), testing::EndsWith("_00000001.arrow"));
}

TEST_F(WalTest, ReplayOrderAndWhatCountsAsALogFile) {
  auto write = [&](const std::string& name, std::vector<int64_t> v) {
    auto b = rows(std::move(v));
    auto bytes = arrow::ipc::write_stream(b->schema(), {b});
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  write(log_file_name(200, 0), {2});
  write(log_file_name(100, 0), {1});
  write("notes.txt", {9});
  write("upper.ARROW", {9});
  fs::create_directories(dir / "sub.arrow");
  std::ofstream(dir / log_file_name(150, 0));  // empty: passed over
  {
    auto b = rows({});
    arrow::ipc::BufferOutputSink sink;
    arrow::ipc::StreamWriter w(sink, b->schema());  // schema only, no batch
    std::ofstream(dir / log_file_name(160, 0), std::ios::binary)
        .write(reinterpret_cast<const char*>(sink.bytes().data()), sink.bytes().size());
  }
  Wal wal(dir);
  auto contents = wal.read_all();
  EXPECT_EQ(values_of(contents.batches), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(contents.paths.size(), 4u);

  Wal missing(tmp.path() / "none");
  EXPECT_TRUE(missing.read_all().batches.empty());
  EXPECT_NO_THROW(missing.truncate());
  EXPECT_NO_THROW(missing.compact());
  EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

TEST_F(WalTest, TornTailIsDroppedButEarlierDamageFails) {
  auto full = [&] {
    auto a = rows({1, 2});
    auto bytes = arrow::ipc::write_stream(a->schema(), {a, rows({3, 4})});
    return std::string(bytes.begin(), bytes.end());
  }();
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), bytes.size());
  };
  // Cut inside the second batch (the stream ends with an 8-byte marker).
  write(log_file_name(1, 0), full.substr(0, full.size() - 8 - 20));
  write(log_file_name(2, 0), full.substr(0, 5));  // torn inside the schema message
  {
    Wal wal(dir);
    EXPECT_EQ(values_of(wal.read_all().batches), (std::vector<int64_t>{1, 2}));
  }
  // Garbage in the middle of a message is corruption, not a torn tail.
  std::string damaged = full;
  for (std::size_t i = 8; i < 40; ++i) damaged[i] = '\x7f';
  write(log_file_name(3, 0), damaged);
  Wal wal(dir);
  EXPECT_THROW(wal.read_all(), base::Error);
}

TEST_F(WalTest, CompactionKeepsEachTransactionsTags) {
  Uuid t1 = Uuid::new_v4(), t2 = Uuid::new_v4();
  std::vector<std::string> lines;
  base::log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  {
    Wal wal(dir);
    wal.spawn_worker();
    wal.submit({tag_batch(rows({1}), t1, 0, 2), tag_batch(rows({2, 3}), t1, 1, 2)}, WalDurability::Sync);
    wal.submit({tag_batch(rows({4}), t2, 0), rows({5})}, WalDurability::Sync);
    wal.compact();
    auto files = log_files(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], wal.path());
    // Appends after compaction go to a new file, not a removed one.
    wal.submit({tag_batch(rows({6}), t2, 1)}, WalDurability::Sync);
    EXPECT_EQ(log_files(dir).size(), 2u);
  }
  base::log::set_sink({});
  EXPECT_THAT(lines, testing::Contains(HasSubstr("WAL: Compacted 4 batches into 1 batch")));
  Wal reopened(dir);
  auto batches = reopened.read_all().batches;
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(values_of(batches), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  std::vector<std::string> tags;
  for (const auto& b : batches) {
    auto info = batch_tx_info(*b);
    std::string count = batch_tx_batches(*b) ? fmt::format("/{}", *batch_tx_batches(*b)) : "";
    tags.push_back(info ? fmt::format("{}:{}{}", info->first == t1 ? "t1" : "t2", info->second, count) : "none");
  }
  // A transaction's batch count survives compaction, so replay still knows it whole.
  EXPECT_EQ(tags, (std::vector<std::string>{"t1:0/2", "t1:1/2", "t2:0", "none", "t2:1"}));
}

// Which transactions replay leaves out, as logged and after compaction: a streamed
// one needs its end record and every batch before it, and an abort record gives it
// up; counted and untagged records keep their old meaning.
TEST_F(WalTest, StreamedTransactionsNeedTheirEndRecordAlsoAfterCompaction) {
  struct Tx {
    const char* name;
    Uuid id = Uuid::new_v4();
  };
  Tx whole{"whole"}, open{"without end"}, aborted{"aborted after its end"}, gap{"missing a batch"}, counted{"counted"},
      torn{"counted, torn"};
  auto schema = rows({})->schema();
  Wal wal(dir);
  wal.spawn_worker();
  wal.submit({tag_streamed_batch(rows({1}), whole.id, 0), tag_streamed_batch(rows({2}), open.id, 0),
              tag_streamed_batch(rows({3}), whole.id, 1), end_record(schema, whole.id, 2),
              tag_streamed_batch(rows({4}), aborted.id, 0), end_record(schema, aborted.id, 1),
              end_record(schema, aborted.id, 1, /*aborted=*/true), tag_streamed_batch(rows({5}), gap.id, 1),
              end_record(schema, gap.id, 2), tag_batch(rows({6}), counted.id, 0, 1),
              tag_batch(rows({7}), torn.id, 0, 2), rows({8})},
             WalDurability::Sync);
  auto described = [&](const std::vector<arrow::RecordBatchPtr>& batches) {
    std::vector<std::string> out;
    for (const auto& id : incomplete_transactions(batches)) {
      for (const Tx* tx : {&whole, &open, &aborted, &gap, &counted, &torn}) {
        if (tx->id == id) out.emplace_back(tx->name);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> expected = {"aborted after its end", "counted, torn", "missing a batch",
                                             "without end"};
  auto logged = wal.read_all().batches;
  EXPECT_EQ(described(logged), expected);
  std::size_t ends = 0;
  for (const auto& b : logged) ends += batch_tx_end(*b).has_value();
  EXPECT_EQ(ends, 4u);

  wal.compact();
  ASSERT_EQ(log_files(dir).size(), 1u);
  auto compacted = wal.read_all().batches;
  EXPECT_EQ(described(compacted), expected);
  ASSERT_EQ(compacted.size(), logged.size());
  for (std::size_t i = 0; i < logged.size(); ++i) {
    auto a = batch_tx_end(*logged[i]);
    auto b = batch_tx_end(*compacted[i]);
    EXPECT_EQ(a.has_value(), b.has_value()) << i;
    if (a && b) {
      EXPECT_EQ(std::make_pair(a->batches, a->aborted), std::make_pair(b->batches, b->aborted)) << i;
    }
    EXPECT_EQ(batch_is_streamed(*logged[i]), batch_is_streamed(*compacted[i])) << i;
  }
  EXPECT_EQ(values_of(compacted), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(WalTest, CompactionDrainsQueuedAppends) {
  Wal wal(dir);
  wal.spawn_worker();
  std::vector<arrow::RecordBatchPtr> batches;
  for (int i = 0; i < 40; ++i) batches.push_back(tag_batch(rows({i}), Uuid::new_v4(), 0));
  wal.submit(batches, WalDurability::Async);
  wal.compact();
  EXPECT_EQ(log_files(dir).size(), 1u);
  EXPECT_EQ(wal.read_all().batches.size(), 40u);
}

TEST_F(WalTest, CompactionOfMismatchedBatchesChangesNothing) {
  Wal wal(dir);
  wal.spawn_worker();
  arrow::Int64Builder a, b;
  a.append(1);
  b.append(2);
  auto two = arrow::RecordBatch::make(
      arrow::schema({arrow::field("v", arrow::int64()), arrow::field("w", arrow::int64())}), {a.finish(), b.finish()});
  wal.submit({two, rows({3})}, WalDurability::Sync);
  EXPECT_EQ(message_of([&] { wal.compact(); }), "Failed to concatenate batches during WAL compaction");
  EXPECT_EQ(log_files(dir).size(), 2u);
  // One batch alone is left as it is.
  fs::remove(log_files(dir)[0]);
  wal.compact();
  EXPECT_NE(log_files(dir)[0], wal.path());
}

TEST_F(WalTest, TruncationAndCheckpoints) {
  Wal wal(dir);
  wal.spawn_worker();
  wal.submit({tag_batch(rows({1}), Uuid::new_v4(), 0), tag_batch(rows({2}), Uuid::new_v4(), 0)}, WalDurability::Async);
  WalCheckpoint cp = wal.checkpoint();
  EXPECT_EQ(cp.files.size(), 1u);
  // Logged after the checkpoint (not yet part of the flushed rows): survives.
  wal.submit({tag_batch(rows({3}), Uuid::new_v4(), 0)}, WalDurability::Sync);
  wal.truncate(cp);
  EXPECT_EQ(values_of(wal.read_all().batches), (std::vector<int64_t>{3}));

  wal.submit({tag_batch(rows({4}), Uuid::new_v4(), 0)}, WalDurability::Async);
  wal.truncate();
  EXPECT_TRUE(wal.read_all().batches.empty());
  wal.submit({rows({5})}, WalDurability::Sync);
  EXPECT_EQ(values_of(wal.read_all().batches), (std::vector<int64_t>{5}));
}

TEST_F(WalTest, SealsNameTheFilesOfEveryRecordQueuedBeforeThem) {
  Wal wal(dir);
  wal.spawn_worker();
  // Async appends the writer may not have reached yet: the seal queued behind them
  // names their file once the writer closed it.
  std::vector<arrow::RecordBatchPtr> queued;
  for (int64_t v = 1; v <= 30; ++v) queued.push_back(tag_batch(rows({v}), Uuid::new_v4(), 0));
  wal.submit(queued, WalDurability::Async);
  WalSeal first = wal.seal();
  wal.submit({tag_batch(rows({31}), Uuid::new_v4(), 0)}, WalDurability::Async);
  // A seal nobody waited for is covered by the next one: every file of its records
  // is on disk by then or named.
  WalSeal dropped = wal.seal();
  wal.submit({tag_batch(rows({32}), Uuid::new_v4(), 0)}, WalDurability::Async);
  WalSeal second = wal.seal();
  wal.submit({tag_batch(rows({33}), Uuid::new_v4(), 0)}, WalDurability::Sync);

  EXPECT_EQ(first.files().size(), 1u);
  // The first seal's file, the dropped seal's file of record 31, and record 32's.
  EXPECT_EQ(second.files().size(), 3u);
  wal.truncate(WalCheckpoint{first.files()});
  EXPECT_EQ(values_of(wal.read_all().batches), (std::vector<int64_t>{31, 32, 33}));
  wal.truncate(WalCheckpoint{second.files()});
  EXPECT_EQ(values_of(wal.read_all().batches), (std::vector<int64_t>{33}));
  // Copies share the answer; a log without a writer is sealed by its listing alone,
  // of the files it replayed: those of another writer are that writer's to seal.
  EXPECT_EQ(WalSeal(first).files(), first.files());
  Wal idle(dir);
  EXPECT_EQ(idle.seal().files().size(), 0u);
  idle.read_all();
  EXPECT_EQ(idle.seal().files().size(), 1u);
}

TEST_F(WalTest, CrashPointFiresOnce) {
  WalCell cell(dir);
  cell.wal.spawn_worker();
  auto before = crash::injected_crash_count();
  crash::arm(crash::CrashBoundary::WalAppend);
  EXPECT_EQ(message_of([&] { append_to_wal(cell, {rows({1})}, WalDurability::Sync); }),
            "injected crash at boundary 'wal_append'");
  EXPECT_TRUE(log_files(dir).empty());
  append_to_wal(cell, {rows({2})}, WalDurability::Sync);
  EXPECT_EQ(crash::injected_crash_count(), before + 1);
  EXPECT_EQ(values_of(cell.wal.read_all().batches), (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace vedirivire::core::wal

namespace vedirivire::core::wal {
namespace {

arrow::RecordBatchPtr texts(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) b.append(v);
  return arrow::RecordBatch::make(arrow::schema({arrow::field("t", arrow::utf8())}), {b.finish()});
}

std::vector<std::string> texts_of(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    const auto& a = b->column(0)->as<arrow::StringArray>();
    for (int64_t i = 0; i < a.length(); ++i) out.emplace_back(a.value(i));
  }
  return out;
}

// Changes one bit of the first occurrence of `text` in the file.
void flip_bit_in(const fs::path& p, const std::string& text) {
  std::string bytes = bytes_of(p);
  auto at = bytes.find(text);
  ASSERT_NE(at, std::string::npos) << text;
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Changes one bit of the first byte of the checksum value the file's schema message
// carries.
void flip_bit_in_schema_checksum(const fs::path& p) {
  std::string bytes = bytes_of(p);
  auto at = arrow::ipc::message_metadata_value(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), kCrc32cKey);
  ASSERT_TRUE(at);
  bytes[static_cast<std::size_t>(at->first)] ^= 1;
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A changed byte anywhere in a record (its values, its tags) or in its file's schema
// message is damage naming the file and the record's number within it, except in
// the last record of the newest file when the file was not finished (no end marker),
// which a crash may have torn while it was written: that one is dropped with a
// warning and the records before it are kept.
TEST_F(WalTest, ChangedRecordBytesAreDamageExceptATornLastRecord) {
  struct Case {
    std::string flip;                   // a text whose first byte changes; "" the schema's checksum
    std::size_t record;                 // the damaged record's number (0: the schema message)
    std::vector<std::string> replayed;  // empty: damage
    bool unfinished = false;            // the end marker cut off (a crash before the file's end)
  };
  const Case cases[] = {
      {"M12003", 2, {}},
      {"vedirivire:seq", 1, {}},
      {"", 0, {}},
      {"Z12005", 3, {}},
      {"Z12005", 3, {"A12001", "M12003"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flip);
    fs::remove_all(dir);
    fs::create_directories(dir);
    Uuid tx = Uuid::new_v4();
    {
      Wal wal(dir);
      wal.spawn_worker();
      wal.submit({tag_batch(texts({"A12001"}), tx, 0), tag_batch(texts({"M12003"}), tx, 1)}, WalDurability::Sync);
      wal.submit({tag_batch(texts({"Z12005"}), tx, 2)}, WalDurability::Sync);
    }
    auto files = log_files(dir);
    ASSERT_EQ(files.size(), 1u);
    {
      Wal wal(dir);
      EXPECT_EQ(texts_of(wal.read_all().batches), (std::vector<std::string>{"A12001", "M12003", "Z12005"}));
    }
    if (c.flip.empty()) {
      flip_bit_in_schema_checksum(files[0]);
    } else {
      flip_bit_in(files[0], c.flip);
    }
    if (c.unfinished) fs::resize_file(files[0], fs::file_size(files[0]) - 8);
    std::vector<std::string> lines;
    base::log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
    Wal wal(dir);
    try {
      auto replayed = texts_of(wal.read_all().batches);
      base::log::set_sink({});
      EXPECT_EQ(replayed, c.replayed);
      EXPECT_THAT(lines, testing::Contains(HasSubstr("Dropping torn tail of " + files[0].string() +
                                                     " after 2 complete records (record 3 fails its checksum")));
    } catch (const base::Error& e) {
      base::log::set_sink({});
      const auto* damage = e.find<LogRecordDamage>();
      ASSERT_NE(damage, nullptr) << e.what();
      EXPECT_TRUE(c.replayed.empty());
      EXPECT_EQ(damage->file(), files[0].string());
      EXPECT_EQ(damage->record(), c.record);
      EXPECT_THAT(damage->reason(),
                  testing::StartsWith(c.record == 0 ? std::string("schema message fails its checksum (CRC-32C ")
                                                    : fmt::format("record {} fails its checksum (CRC-32C ", c.record)));
    }
  }
}

// Each record carries the dictionaries it uses: records of dictionary columns with
// other dictionaries share a file, and those before a torn last record still replay.
TEST_F(WalTest, RecordsCarryTheirOwnDictionaries) {
  auto coded = [](const std::vector<std::string>& values) {
    arrow::StringBuilder plain;
    for (const auto& v : values) plain.append(v);
    auto strings = plain.finish();
    arrow::DictionaryBuilder b(arrow::dictionary(arrow::int32(), arrow::utf8()));
    for (int64_t i = 0; i < strings->length(); ++i) b.append_from(*strings, i);
    auto column = b.finish();
    return arrow::RecordBatch::make(arrow::schema({arrow::field("c", column->type())}), {column});
  };
  const std::vector<arrow::RecordBatchPtr> written = {coded({"red", "blue", "red"}), coded({"green"}),
                                                      coded({"blue", "cyan"})};
  {
    Wal wal(dir);
    wal.spawn_worker();
    for (const auto& b : written) wal.submit({b}, WalDurability::Sync);
  }
  auto files = log_files(dir);
  ASSERT_EQ(files.size(), 1u);
  auto replayed = Wal(dir).read_all().batches;
  ASSERT_EQ(replayed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(replayed[i]->column(0)->equals(*written[i]->column(0))) << i;
  // Cut inside the last record (before the end-of-stream marker).
  fs::resize_file(files[0], fs::file_size(files[0]) - 8 - 3);
  replayed = Wal(dir).read_all().batches;
  ASSERT_EQ(replayed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(replayed[i]->column(0)->equals(*written[i]->column(0))) << i;
}

// The log files written before several records shared a file: one record a file,
// checked by the checksum in its schema metadata, and older unchecked files. They
// replay as they did, in order with the files written now, and a changed byte in a
// checked one is still damage.
TEST_F(WalTest, FilesOfTheEarlierFormsReplayAsBefore) {
  // One record a file, its checksum over the schema message without it and the record.
  auto one_record_file = [&](const arrow::RecordBatchPtr& batch) {
    auto stream = [](const arrow::SchemaPtr& schema, const arrow::RecordBatchPtr& b) {
      arrow::ipc::IpcWriteOptions o;
      o.alignment = 64;
      arrow::ipc::BufferOutputSink sink;
      arrow::ipc::StreamWriter w(sink, schema, o);
      if (b) w.write(*b);
      w.finish();
      std::vector<std::uint8_t> bytes = sink.take();
      bytes.resize(bytes.size() - 8);
      return bytes;
    };
    std::vector<std::uint8_t> head = stream(batch->schema(), nullptr);
    std::vector<std::uint8_t> all = stream(batch->schema(), batch);
    std::span<const std::uint8_t> record(all.data() + head.size(), all.size() - head.size());
    arrow::KeyValueMetadata md = batch->schema()->metadata();
    md[std::string(kCrc32cKey)] = checksum_text(base::crc32c_extend(base::crc32c(head), record));
    std::vector<std::uint8_t> out = stream(batch->schema()->with_metadata(std::move(md)), nullptr);
    out.insert(out.end(), record.begin(), record.end());
    return std::string(out.begin(), out.end());
  };
  auto write = [&](std::uint64_t n, const std::string& bytes) {
    std::ofstream(dir / log_file_name(n, 0), std::ios::binary).write(bytes.data(), bytes.size());
  };
  Uuid tx = Uuid::new_v4();
  auto unchecked = tag_batch(texts({"A12001"}), tx, 0);
  auto bytes = arrow::ipc::write_stream(unchecked->schema(), {unchecked});
  write(1, std::string(bytes.begin(), bytes.end()));
  write(2, one_record_file(tag_batch(texts({"M12003"}), tx, 1)));
  write(3, one_record_file(tag_batch(texts({"P12004"}), tx, 2)));
  {
    Wal wal(dir);
    wal.spawn_worker();
    wal.submit({tag_batch(texts({"Z12005"}), tx, 3)}, WalDurability::Sync);
  }
  auto replayed = Wal(dir).read_all().batches;
  EXPECT_EQ(texts_of(replayed), (std::vector<std::string>{"A12001", "M12003", "P12004", "Z12005"}));
  ASSERT_EQ(replayed.size(), 4u);
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    auto info = batch_tx_info(*replayed[i]);
    ASSERT_TRUE(info) << i;
    EXPECT_EQ(info->second, i);
    EXPECT_EQ(replayed[i]->schema()->metadata().count(std::string(kCrc32cKey)), 0u) << i;
  }
  flip_bit_in(dir / log_file_name(2, 0), "M12003");
  try {
    Wal(dir).read_all();
    FAIL() << "a changed record of a checked file replayed";
  } catch (const base::Error& e) {
    const auto* damage = e.find<LogRecordDamage>();
    ASSERT_NE(damage, nullptr) << e.what();
    EXPECT_EQ(damage->file(), (dir / log_file_name(2, 0)).string());
    EXPECT_THAT(damage->reason(), testing::StartsWith("record 1 fails its checksum (CRC-32C "));
  }
}

// A record answered as failed is cut out of the log before the answer, so it never
// replays; when the cut cannot be made durable, the log takes no more records.
TEST_F(WalTest, RecordsOfAFailedSyncAreCutOutOfTheLog) {
  struct Case {
    WalDurability durability;
    bool cut_fails;
  };
  const Case cases[] = {
      {WalDurability::Sync, false},
      {WalDurability::Async, false},
      {WalDurability::Sync, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.durability == WalDurability::Sync ? "sync" : "async", c.cut_fails));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Wal wal(dir);
    wal.spawn_worker();
    // Two acknowledged records, then a write of two records whose sync fails: the cut
    // takes exactly those two out of the file that still holds the first two.
    wal.submit({tag_batch(rows({1}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
    wal.submit({tag_batch(rows({2}), Uuid::new_v4(), 0, 1)}, WalDurability::Async);
    wal.flush();
    const fs::path first = log_files(dir).at(0);
    const auto acknowledged = fs::file_size(first);
    faults::fail_syncs(EIO);
    if (c.cut_fails) faults::fail_cuts(EIO);
    Uuid failed = Uuid::new_v4();
    std::string failure = message_of([&] {
      wal.submit({tag_batch(rows({3}), failed, 0, 2), tag_batch(rows({4}), failed, 1, 2)}, c.durability);
      wal.flush();  // what a later sync of an unanswered append reports
    });
    faults::fail_syncs(0);
    faults::fail_cuts(0);
    EXPECT_THAT(failure, testing::StartsWith("WAL fsync failed \u2014 sync_data: "));
    std::string next =
        message_of([&] { wal.submit({tag_batch(rows({5}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync); });
    if (c.cut_fails) {
      EXPECT_THAT(failure, HasSubstr("could not be cut out of the log file"));
      EXPECT_THAT(failure, HasSubstr("the log records the write as refused and never replays it"));
      EXPECT_THAT(failure, HasSubstr("the table takes no more writes until it is opened again"));
      EXPECT_THAT(next, testing::StartsWith("WAL takes no more writes until the table is opened again: "));
      continue;
    }
    EXPECT_EQ(next, "");
    EXPECT_EQ(fs::file_size(first), acknowledged);
    // The cut file takes no more records: the next write opened a file of its own.
    EXPECT_EQ(log_files(dir).size(), 2u);
    EXPECT_EQ(values_of(Wal(dir).read_all().batches), (std::vector<int64_t>{1, 2, 5}));
  }
}


// A failed data sync is not followed by a full sync that would answer the records:
// the pages the failed sync did not write may be gone, so they are refused.
TEST_F(WalTest, AFailedDataSyncIsNeverAnsweredByASyncAfterIt) {
  Wal wal(dir);
  wal.spawn_worker();
  wal.submit({tag_batch(rows({1}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
  faults::fail_data_syncs(EIO);
  std::string failure = message_of([&] { wal.submit({tag_batch(rows({2}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync); });
  faults::fail_data_syncs(0);
  EXPECT_THAT(failure, testing::StartsWith("WAL fsync failed \u2014 sync_data: "));
  wal.submit({tag_batch(rows({3}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
  EXPECT_EQ(values_of(Wal(dir).read_all().batches), (std::vector<int64_t>{1, 3}));
}

// A write refused after its records could not be cut out of the log file is never
// replayed: abort records of its transaction, synced in a file of their own, make
// replay leave it out. Only when those cannot be written either does the answer say
// that the write's outcome is unknown until the table is opened again.
TEST_F(WalTest, ARefusedWriteWhoseCutFailsIsNeverReplayed) {
  for (bool mark_fails : {false, true}) {
    SCOPED_TRACE(mark_fails ? "abort records fail" : "abort records written");
    fs::remove_all(dir);
    fs::create_directories(dir);
    Uuid failed = Uuid::new_v4();
    std::string failure;
    {
      Wal wal(dir);
      wal.spawn_worker();
      wal.submit({tag_batch(rows({1}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
      faults::fail_syncs(EIO);
      faults::fail_cuts(EIO);
      if (mark_fails) faults::fail_marks(EIO);
      failure = message_of([&] {
        wal.submit({tag_batch(rows({2}), failed, 0, 2), tag_batch(rows({3}), failed, 1, 2)}, WalDurability::Sync);
      });
      faults::fail_syncs(0);
      faults::fail_cuts(0);
      faults::fail_marks(0);
    }
    auto batches = Wal(dir).read_all().batches;
    if (mark_fails) {
      EXPECT_THAT(failure, testing::StartsWith("The outcome of this write is unknown until the table is opened again: "
                                               "WAL fsync failed"));
      continue;
    }
    EXPECT_THAT(failure, testing::StartsWith("WAL fsync failed"));
    EXPECT_THAT(failure, HasSubstr("the log records the write as refused and never replays it"));
    // Its records are still in the file, and replay leaves them out.
    EXPECT_EQ(values_of(batches), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(incomplete_transactions(batches), (std::set<Uuid>{failed}));
  }
}

// A write whose records fail part way (here the process's file size limit, as a full
// disk does) leaves none of its records in the log, and none is written after its
// failure is answered; the records before it stay.
TEST_F(WalTest, AWriteFailingPartWayLeavesNoneOfItsRecords) {
  Wal wal(dir);
  wal.spawn_worker();
  wal.submit({tag_batch(rows({1}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
  const fs::path first = log_files(dir).at(0);
  const auto acknowledged = fs::file_size(first);
  const std::size_t record = checked_record(*tag_batch(rows({2}), Uuid::new_v4(), 0, 6)).size();
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = static_cast<rlim_t>(acknowledged + 2 * record + record / 2);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Uuid failed = Uuid::new_v4();
  std::vector<arrow::RecordBatchPtr> batches;
  for (std::uint64_t i = 0; i < 6; ++i) batches.push_back(tag_batch(rows({10 + static_cast<int64_t>(i)}), failed, i, 6));
  std::string failure = message_of([&] { wal.submit(batches, WalDurability::Sync); });
  wal.flush();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_THAT(failure, testing::StartsWith("WAL write failed: "));
  EXPECT_EQ(fs::file_size(first), acknowledged);
  EXPECT_EQ(log_files(dir).size(), 1u);
  EXPECT_EQ(values_of(Wal(dir).read_all().batches), (std::vector<int64_t>{1}));
}

// A log file records the table it belongs to: a file of another table's log, copied
// into this one's (as appended or compacted), is this table's damage naming the file,
// never replayed into it. Files recording no table, a location (which a move of the
// table's folder changes), or this table, replay.
TEST_F(WalTest, AFileOfAnotherTablesLogIsRefused) {
  const std::string own = table_identity_from_uuid(Uuid::new_v4().to_string());
  const std::string other = table_identity_from_uuid(Uuid::new_v4().to_string());
  struct Case {
    const char* name;
    std::string writer;  // the table the copied file's log belongs to ("" none)
    bool compacted;
    bool refused;
  };
  const Case cases[] = {
      {"another table's appends", other, false, true},
      {"another table's compacted log", other, true, true},
      {"a log recording no table", "", false, false},
      {"this table's log, moved", own, false, false},
      {"a log recording a location", table_identity_from_location("file:///elsewhere/t"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir scratch = base::TempDir::create("wal-foreign-");
    fs::path mine = scratch.path() / "mine";
    fs::path theirs = scratch.path() / "theirs";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    {
      Wal wal(mine);
      wal.set_table(own);
      wal.spawn_worker();
      wal.submit({tag_batch(rows({1}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
    }
    {
      Wal wal(theirs);
      wal.set_table(c.writer);
      wal.spawn_worker();
      wal.submit({tag_batch(rows({7}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
      wal.submit({tag_batch(rows({8}), Uuid::new_v4(), 0, 1)}, WalDurability::Sync);
      if (c.compacted) wal.compact();
    }
    auto copied = log_files(theirs);
    ASSERT_EQ(copied.size(), 1u);
    const fs::path target = mine / "log_99999999999999999999_00000000.arrow";
    fs::copy_file(copied[0], target);
    // The whole folder moved: the identity moves with it.
    fs::path moved = scratch.path() / "moved";
    fs::rename(mine, moved);
    Wal reopened(moved);
    reopened.set_table(own);
    if (!c.refused) {
      EXPECT_EQ(values_of(reopened.read_all().batches), (std::vector<int64_t>{1, 7, 8}));
      continue;
    }
    try {
      reopened.read_all();
      ADD_FAILURE() << "replayed";
    } catch (const base::Error& e) {
      const auto* damage = e.find<LogRecordDamage>();
      ASSERT_NE(damage, nullptr) << e.what();
      EXPECT_EQ(damage->file(), (moved / target.filename()).string());
      EXPECT_EQ(damage->reason(), fmt::format("it belongs to another table: {} (this table is {})", other, own));
    }
  }
}

}  // namespace
}  // namespace vedirivire::core::wal
