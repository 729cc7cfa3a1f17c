// The order of a commit's syncs: every data file a version names has its data synced
// before that version's file appears, whichever road wrote it; a data file whose sync
// fails fails the write with nothing committed. fsync is wrapped for this binary (the
// libraries are linked in statically), and records each synced file's name.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <thread>

#include "write_fixture.h"

namespace write_test {
namespace {

namespace tw = table::write;

struct OrderLog {
  std::mutex mutex;
  // The file name of each data file synced, and whether the awaited version file
  // existed at that moment.
  std::vector<std::pair<std::string, bool>> data_syncs;
  fs::path version_file;
  bool fail_data = false;
};

std::atomic<OrderLog*> order_log{nullptr};

bool is_segment_data_file(const std::string& name) {
  return name.starts_with("seg_") && (name.ends_with(".parquet") || name.ends_with(".parquet.tmp"));
}

}  // namespace
}  // namespace write_test

extern "C" int fsync(int fd) {
  using namespace write_test;
  if (OrderLog* log = order_log.load()) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string name = fs::path(std::string(target, static_cast<std::size_t>(n))).filename().string();
      if (is_segment_data_file(name)) {
        std::lock_guard lock(log->mutex);
        if (log->fail_data) {
          errno = EIO;
          return -1;
        }
        if (name.ends_with(".tmp")) name.resize(name.size() - 4);
        std::error_code ec;
        log->data_syncs.emplace_back(name, fs::exists(log->version_file, ec));
      }
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace write_test {
namespace {

constexpr std::int64_t kOrderBatchRows = 8192;  // 64 KiB of ids

class SyncOrder : public WriteTest {
 protected:
  void TearDown() override {
    order_log.store(nullptr);
    WriteTest::TearDown();
  }

  // Starts recording the syncs of data files until the version after the current one.
  void watch(const Table& t) {
    manifest::ManifestManager manager(t.store(), "", t.location());
    log_.version_file = dir_.path() / "t" / manager.version_path(latest(t).version + 1).as_str();
    order_log.store(&log_);
  }

  std::vector<arrow::RecordBatchPtr> batches(std::int64_t first, int n) {
    std::vector<arrow::RecordBatchPtr> out;
    for (int i = 0; i < n; ++i) out.push_back(rows(range(first + i * kOrderBatchRows, first + (i + 1) * kOrderBatchRows)));
    return out;
  }

  std::function<arrow::RecordBatchPtr()> source(std::vector<arrow::RecordBatchPtr> input) {
    auto at = std::make_shared<std::size_t>(0);
    return [input = std::move(input), at]() -> arrow::RecordBatchPtr {
      return *at < input.size() ? input[(*at)++] : nullptr;
    };
  }

  OrderLog log_;
  std::vector<std::string> checked_;  // data files found synced before their version
  test_support::ScopedEnv chunk_{"ROZU_WRITE_CHUNK_MB", "1"};
};

TEST_F(SyncOrder, EveryNamedDataFileIsSyncedBeforeItsVersionAppears) {
  struct Case {
    const char* name;
    int batches;
    bool streamed;  // through write_stream, else written into the buffer and committed
  };
  const std::vector<Case> cases = {
      {"a streamed write of many segments", 40, true},
      {"a small write committed on its caller's path", 2, true},
      {"a commit of the write buffer", 3, false},
  };
  Table t = create();
  std::int64_t first = 0;
  std::vector<std::int64_t> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch(t);
    const auto before = latest(t).version;
    std::vector<arrow::RecordBatchPtr> input = batches(first, c.batches);
    if (c.streamed) {
      EXPECT_EQ(tw::write_stream(t, source(input), [] {}), static_cast<std::uint64_t>(c.batches * kOrderBatchRows));
    } else {
      tw::write_batches(t, input);
    }
    tw::commit(t);
    order_log.store(nullptr);
    auto now = latest(t);
    ASSERT_EQ(now.version, before + 1);
    ASSERT_TRUE(fs::exists(log_.version_file)) << log_.version_file;
    std::set<std::string> added;
    for (const auto& e : now.entries) added.insert(fs::path(e.file_path).filename().string());
    std::set<std::string> synced_before;
    for (const auto& [name, version_there] : log_.data_syncs) {
      EXPECT_FALSE(version_there) << name << " synced after its version appeared";
      synced_before.insert(name);
    }
    std::size_t named_here = 0;
    for (const auto& name : added) {
      // Files of the earlier cases were checked with their own versions.
      if (!synced_before.contains(name)) {
        bool earlier = false;
        for (const auto& n : checked_) earlier = earlier || n == name;
        EXPECT_TRUE(earlier) << name << " is named by version " << now.version << " but was never synced";
        continue;
      }
      ++named_here;
      checked_.push_back(name);
    }
    EXPECT_GE(named_here, c.streamed && c.batches > 16 ? 2u : 1u);
    log_.data_syncs.clear();
    for (std::int64_t i = first; i < first + c.batches * kOrderBatchRows; ++i) expected.push_back(i);
    first += c.batches * kOrderBatchRows;
  }
  EXPECT_EQ(all_ids(t), expected);
}

TEST_F(SyncOrder, AFailedSyncOfADataFileFailsTheWriteWithNothingCommitted) {
  Table t = create();
  tw::write_batches(t, {rows({-1})});
  tw::commit(t);
  const auto before = latest(t).version;
  watch(t);
  log_.fail_data = true;
  std::string error;
  try {
    tw::write_stream(t, source(batches(0, 40)), [] {});
  } catch (const base::Error& e) {
    error = e.what();
  }
  order_log.store(nullptr);
  EXPECT_NE(error.find("Failed to sync segment file"), std::string::npos) << error;
  EXPECT_EQ(latest(t).version, before);
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{-1}));
  std::size_t data = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "t")) {
    std::string name = entry.path().filename().string();
    if (is_segment_data_file(name)) ++data;
  }
  EXPECT_EQ(data, latest(t).entries.size()) << "the failed write's files are removed";
}

TEST_F(SyncOrder, AStreamedWriteSyncsItsFirstDataFilesBeforeItsInputEnds) {
  Table t = create();
  watch(t);
  const std::vector<arrow::RecordBatchPtr> input = batches(0, 40);
  auto next = source(input);
  std::size_t pulled = 0;
  bool synced_before_end = false;
  auto pull = [&]() -> arrow::RecordBatchPtr {
    if (++pulled == input.size()) {
      // The first half chunks are staged by now: their syncs are under way, not left
      // to the commit. Waited for, up to a bound.
      for (int i = 0; i < 1000 && !synced_before_end; ++i) {
        {
          std::lock_guard lock(log_.mutex);
          synced_before_end = !log_.data_syncs.empty();
        }
        if (!synced_before_end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return next();
  };
  EXPECT_EQ(tw::write_stream(t, pull, [] {}), static_cast<std::uint64_t>(40 * kOrderBatchRows));
  order_log.store(nullptr);
  EXPECT_TRUE(synced_before_end);
  for (const auto& [name, version_there] : log_.data_syncs) EXPECT_FALSE(version_there) << name;
  std::vector<std::int64_t> expected(40 * kOrderBatchRows);
  std::iota(expected.begin(), expected.end(), std::int64_t{0});
  EXPECT_EQ(all_ids(t), expected);
}

}  // namespace
}  // namespace write_test
