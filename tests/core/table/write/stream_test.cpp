// Streaming writes: rows logged and staged as they arrive, visible together at the
// commit, and nothing of them left by an error, a cancellation or a crash.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/table/write/primary_key.h"
#include "core/wal/faults.h"
#include "core/wal/wal.h"
#include "write_fixture.h"

namespace write_test {
namespace {

namespace tw = table::write;

constexpr std::int64_t kPerBatch = 8192;  // 64 KiB of ids: 16 batches to a 1 MiB chunk

// The data files under the table's directory.
std::set<std::string> data_files(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("seg_") && name.ends_with(".parquet")) out.insert(it->path().string());
  }
  return out;
}

class StreamWrite : public WriteTest {
 protected:
  test_support::ScopedEnv chunk_{"ROZU_WRITE_CHUNK_MB", "1"};

  // Batches 0..n-1 of kPerBatch ids from `first`; `during(i)` runs before batch i
  // (and with i == n before the end).
  std::function<arrow::RecordBatchPtr()> source(std::int64_t first, int n, std::function<void(int)> during = {}) {
    auto i = std::make_shared<int>(0);
    return [=]() -> arrow::RecordBatchPtr {
      if (during) during(*i);
      if (*i == n) return nullptr;
      std::int64_t from = first + *i * kPerBatch;
      ++*i;
      return rows(range(from, from + kPerBatch));
    };
  }
};

// The keys of a streamed write go to sorted runs on disk, one per chunk, and are
// merged at the end: a key repeated within a chunk, across chunks or by a later
// write is found and named; memory holds one chunk's keys.
TEST(StreamedKeys, RepeatsWithinAcrossRunsAndInLaterRowsAreFound) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> chunks;
    std::vector<std::int64_t> later;
    std::string repeated;  // empty: none
    bool when_added;       // found by add(), else by check()
  };
  const std::vector<Case> cases = {
      {"distinct", {{1, 3}, {2, 4}, {6, 5}}, {7}, "", false},
      {"within a chunk", {{1, 2}, {3, 8, 3}}, {}, "3", true},
      {"across chunks", {{1, 9}, {2, 4}, {8, 9}}, {}, "9", false},
      {"the first and the last key", {{-5, 0}, {7, 12}, {12}}, {}, "12", false},
      {"in later rows", {{1, 2}, {3}}, {2}, "2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::StreamedKeys keys({"id"});
    std::string found;
    try {
      for (const auto& chunk : c.chunks) keys.add({rows(chunk)});
      EXPECT_EQ(keys.runs(), c.chunks.size());
      if (c.repeated.empty() || !c.when_added) keys.check({rows(c.later)});
    } catch (const base::Error& e) {
      found = e.what();
    }
    if (c.repeated.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_NE(found.find("Duplicate primary key"), std::string::npos) << found;
      EXPECT_NE(found.find(c.repeated), std::string::npos) << found;
      EXPECT_EQ(keys.runs() < c.chunks.size(), c.when_added) << keys.runs();
    }
  }
}

// Chunks are staged while the input still arrives, yet readers see none of their
// rows until the one commit; afterwards the log is empty and a reopen replays nothing.
TEST_F(StreamWrite, RowsBecomeVisibleTogetherInOneVersion) {
  Table t = create();
  tw::write_batches(t, {rows({-1})});
  tw::commit(t);
  tw::write_batches(t, {rows({-2})});  // buffered: joins the streamed commit
  const auto before = latest(t).version;
  const std::size_t files_before = data_files(dir_.path() / "t").size();
  bool looked = false;
  auto n = tw::write_stream(t, source(0, 40, [&](int i) {
                              if (i != 39) return;
                              // The chunk before the one being written is in its segment file by now.
                              EXPECT_GE(data_files(dir_.path() / "t").size(), files_before + 1);
                              EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{-2, -1}));
                              EXPECT_EQ(latest(t).version, before);
                              looked = true;
                            }),
                            [] {});
  EXPECT_TRUE(looked);
  EXPECT_EQ(n, 40u * kPerBatch);
  EXPECT_EQ(latest(t).version, before + 1);
  auto expected = range(0, 40 * kPerBatch);
  expected.insert(expected.begin(), {-2, -1});
  EXPECT_EQ(all_ids(t), expected);
  EXPECT_TRUE(t.buffered().empty());
  EXPECT_EQ(log_file_count(wal_dir()), 0u);
  Table again = open();
  EXPECT_TRUE(again.buffered().empty());
  EXPECT_EQ(all_ids(again), expected);
}

// The index builds of a streamed write read their segments back (the write keeps
// none of its rows until its commit): every segment gets its key index.
TEST_F(StreamWrite, IndexBuildsOfStreamedSegmentsReadTheirRowsBack) {
  Table t = create(arrow::schema({arrow::field("id", arrow::int64(), false)}));
  table::primary_key::set_identifier_fields(t, {"id"});
  EXPECT_EQ(tw::write_stream(t, source(0, 40), [] {}), 40u * kPerBatch);
  std::vector<rt::JoinHandle<void>> builds;
  {
    std::lock_guard l(t.cells().background_tasks_lock);
    builds = std::move(t.cells().background_tasks);
  }
  // One build a segment; builds waiting for the table's permit are started by one
  // task, whose end is theirs.
  const std::uint64_t started = t.cells().index_builds_started.load();
  EXPECT_GE(started, 3u);
  for (auto& h : builds) h.join();
  EXPECT_EQ(t.pending_index_builds(), 0u);
  auto entries = latest(t).entries;
  EXPECT_EQ(entries.size(), started);
  for (const auto& e : entries) EXPECT_FALSE(e.index_files.empty()) << e.file_path;
  // The key index answers: a streamed key is refused when written again.
  EXPECT_THROW(tw::write_batches(t, {rows({12345})}), base::Error);
  EXPECT_EQ(all_ids(t), range(0, 40 * kPerBatch));
}

// Every file in the table's directory (data, manifests, metadata).
std::size_t table_file_count(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    n += it->is_regular_file();
  }
  return n;
}

// Waits (up to 20 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// An input within one chunk is one ordinary write: acknowledged once logged, readable
// at once, and committed on the caller's path (the default) or, with an idle time
// set, off it by the table's background flush. Each acknowledged write then adds no file
// to the table and one log file at most, so a run of small statements does not
// pay for a segment, a manifest version and a snapshot each; the background flush
// then commits what they buffered in as few segments as its size allows.
TEST_F(StreamWrite, SmallInputsAreLoggedAndBufferedThenCommittedInTheBackground) {
  struct Case {
    const char* name;
    const char* idle_ms;
    const char* target_mb;
    int writes;                // inputs of one batch (64 KiB) each
    bool committed_each_time;  // the old road: a commit on the caller's path
    std::size_t max_segments;  // after the background flush
  };
  for (const Case& c : {Case{"committed when idle", "200", "1024", 5, false, 1},
                        Case{"committed when the target size is reached", "600000", "1", 40, false, 3},
                        Case{"idle 0: each write commits", "0", "1024", 3, true, 3},
                        Case{"unset: each write commits", nullptr, "1024", 3, true, 3}}) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv idle("ROZU_FLUSH_IDLE_MS",
                                 c.idle_ms ? std::optional<std::string>(c.idle_ms) : std::nullopt);
    test_support::ScopedEnv target("ROZU_FLUSH_TARGET_MB", c.target_mb);
    dir_ = base::TempDir::create("vv-write-");
    Table t = create();
    const auto before = latest(t).version;
    const std::size_t files_before = table_file_count(dir_.path() / "t");
    for (int i = 0; i < c.writes; ++i) {
      EXPECT_EQ(tw::write_stream(t, source(i * kPerBatch, 1), [] {}), static_cast<std::uint64_t>(kPerBatch));
      if (c.committed_each_time) {
        EXPECT_EQ(latest(t).version, before + 1 + static_cast<std::uint64_t>(i));
      } else if (c.max_segments == 1) {
        // Nothing of the table's files is touched; the log holds the rows.
        EXPECT_EQ(table_file_count(dir_.path() / "t"), files_before);
        EXPECT_EQ(latest(t).version, before);
        EXPECT_LE(log_file_count(wal_dir()), static_cast<std::size_t>(i) + 1);
      }
      // (A flush running meanwhile would move rows between the two halves read.)
      if (c.max_segments == 1 || c.committed_each_time) {
        EXPECT_EQ(all_ids(t), range(0, (i + 1) * kPerBatch));
      }
    }
    if (!c.committed_each_time && c.max_segments == 1) {
      // Acknowledged and not yet committed: a reopen finds every row once, from the log.
      Table again = open();
      EXPECT_EQ(all_ids(again), range(0, c.writes * kPerBatch));
    }
    if (c.idle_ms && std::string_view(c.idle_ms) == "600000") {
      // The size alone started a flush; what is left waits for the idle time.
      EXPECT_TRUE(eventually([&] { return latest(t).version > before; }));
      tw::commit(t);
    }
    ASSERT_TRUE(eventually([&] { return t.buffered().empty() && log_file_count(wal_dir()) == 0; }));
    EXPECT_EQ(all_ids(t), range(0, c.writes * kPerBatch));
    const std::size_t segments = data_files(dir_.path() / "t").size();
    EXPECT_GE(segments, 1u);
    EXPECT_LE(segments, c.max_segments);
    if (!c.committed_each_time) {
      EXPECT_LE(latest(t).version, before + c.max_segments);
    }
    Table reopened = open();
    EXPECT_TRUE(reopened.buffered().empty());
    EXPECT_EQ(all_ids(reopened), range(0, c.writes * kPerBatch));
  }
}

// Another process holding the table's log open, as one that opened the table does: a
// child that takes the lock and keeps it until this object goes.
class OtherProcess {
 public:
  explicit OtherProcess(const fs::path& wal_dir) {
    const std::string path = (wal_dir / "open.lock").string();
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);  // or the read below never meets the end
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      char c = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) == 1) (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c = 'n';
    locked_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~OtherProcess() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::close(done_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool locked_ = false;
};

// A table written for hours starts a background flush every few seconds; the
// handles of the flushes that ended are not kept (every handle of the table dropped
// counts the list, so a list that grew by one a flush slowed each later call).
TEST_F(StreamWrite, EndedBackgroundFlushesLeaveNoTaskBehind) {
  test_support::ScopedEnv idle("ROZU_FLUSH_IDLE_MS", "1");
  test_support::ScopedEnv target("ROZU_FLUSH_TARGET_MB", "1024");
  Table t = create();
  constexpr int kWrites = 12;
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(tw::write_stream(t, source(i * kPerBatch, 1), [] {}), static_cast<std::uint64_t>(kPerBatch));
    ASSERT_TRUE(eventually([&] {
      return t.buffered().empty() && t.pending_background_tasks() == std::optional<std::size_t>(0);
    }));
  }
  {
    std::lock_guard lock(t.cells().background_tasks_lock);
    EXPECT_LE(t.cells().background_tasks.size(), 1u);
  }
  EXPECT_EQ(all_ids(t), range(0, kWrites * kPerBatch));
}

// With the program's default idle time (ROZU_FLUSH_IDLE_MS unset), a small write
// leaves its commit to the background flush only where nobody could miss its rows or
// commit a key they hold: while another process has the table's log open, or on a
// table with a primary key, it commits on its caller's path, with what was buffered
// before it. A table opened while another process holds its log leaves the log's
// records to that process; opened alone, it replays them.
TEST_F(StreamWrite, ASmallWriteLeavesItsCommitToTheFlushOnlyWhereNobodyCouldMissIt) {
  test_support::ScopedEnv idle("ROZU_FLUSH_IDLE_MS", std::nullopt);
  tw::set_default_flush_idle(std::chrono::milliseconds(600000));
  struct Restore {
    ~Restore() { tw::set_default_flush_idle(std::chrono::milliseconds(0)); }
  } restore;
  struct Case {
    const char* name;
    bool other_process;
    bool primary_key;
    bool waits;
  };
  for (const Case& c : {Case{"alone", false, false, true}, Case{"another process", true, false, false},
                        Case{"a primary key", false, true, false}}) {
    SCOPED_TRACE(c.name);
    dir_ = base::TempDir::create("vv-write-");
    Table t = create();
    if (c.primary_key) table::primary_key::set_identifier_fields(t, {"id"});
    // Buffered while alone and without a key: the next write commits it with its own.
    tw::write_batches(t, {rows({-1})});
    // With a key that write committed, and its key index attaches in a version of its
    // own from the background: awaited, so that the version below is the table's.
    await_background_tasks(t);
    const auto before = latest(t).version;
    std::optional<OtherProcess> other;
    if (c.other_process) {
      other.emplace(wal_dir());
      ASSERT_TRUE(other->locked());
    }
    EXPECT_EQ(tw::write_stream(t, source(0, 1), [] {}), static_cast<std::uint64_t>(kPerBatch));
    auto expected = range(0, kPerBatch);
    expected.insert(expected.begin(), -1);
    EXPECT_EQ(all_ids(t), expected);
    if (c.waits) {
      EXPECT_EQ(latest(t).version, before);
      EXPECT_FALSE(t.buffered().empty());
      EXPECT_GE(log_file_count(wal_dir()), 1u);
      // Opened while another process holds the log, the table leaves its records;
      // opened alone again, it replays them.
      {
        OtherProcess holder(wal_dir());
        ASSERT_TRUE(holder.locked());
        EXPECT_TRUE(open().buffered().empty());
      }
      EXPECT_EQ(all_ids(open()), expected);
    } else {
      // Committed on its path (the key's index may attach in a later version).
      EXPECT_GT(latest(t).version, before);
      EXPECT_TRUE(t.buffered().empty());
      EXPECT_EQ(log_file_count(wal_dir()), 0u);
    }
    other.reset();
    tw::commit(t);
  }
}

// Whatever stops a streamed write before its commit (the input failing, a
// cancellation, a key repeated across its chunks) leaves the table, its files and
// what a reopen replays as they were.
TEST_F(StreamWrite, AnErrorOrACancellationLeavesTheTableAsItWas) {
  struct Case {
    const char* name;
    int fail_at;        // the input fails before this batch (-1: never)
    bool cancel;        // the check before the commit fails
    bool repeat_a_key;  // the last batch repeats a key of the first chunk
    int repeat_within = -1;  // this batch repeats a key of its own (-1: none)
  };
  for (const Case& c : {Case{"input fails after two chunks", 35, false, false},
                        Case{"cancelled once every row is in", -1, true, false},
                        Case{"a key repeated across chunks", -1, false, true},
                        Case{"a key repeated within a later chunk, chunks before it written", -1, false, false, 30},
                        Case{"a small input cancelled", -1, true, false}}) {
    SCOPED_TRACE(c.name);
    base::TempDir dir = base::TempDir::create("vv-stream-");
    std::string location = "file://" + (dir.path() / "t").string();
    auto make = [&] { return table::TableOptions::from_env(location).with_wal_dir(dir.path() / "wal"); };
    Table t = Table::create(make(), arrow::schema({arrow::field("id", arrow::int64(), false)}));
    table::primary_key::set_identifier_fields(t, {"id"});
    tw::write_batches(t, {rows({-1})});
    tw::commit(t);
    // The key index of that segment is built in the background: awaited, so that the
    // files compared below are only those of the write.
    await_background_tasks(t);
    // Versions are not compared: the key's index build attaches in a version of its own.
    auto entry_paths = [&] {
      std::set<std::string> out;
      for (const auto& e : latest(t).entries) out.insert(e.file_path);
      return out;
    };
    const auto entries = entry_paths();
    const auto files = data_files(dir.path() / "t");
    const int n = std::string_view(c.name).starts_with("a small") ? 2 : 40;
    auto input = source(0, n, [&](int i) {
      if (i == c.fail_at) throw base::Error("the input failed");
    });
    bool repeated = false;
    int pulled = 0;
    auto next = [&]() -> arrow::RecordBatchPtr {
      if (pulled++ == c.repeat_within) return rows({-7, 1 << 30, -7});
      auto b = input();
      if (!b && c.repeat_a_key && !repeated) {
        repeated = true;
        return rows({5});  // a key of the first chunk
      }
      return b;
    };
    EXPECT_THROW(tw::write_stream(t, next,
                                  [&] {
                                    if (c.cancel) throw base::Error("Query cancelled");
                                  }),
                 base::Error);
    EXPECT_EQ(entry_paths(), entries);
    EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{-1}));
    EXPECT_EQ(data_files(dir.path() / "t"), files);
    // The next write goes through, and a reopen brings back nothing of the failed one.
    tw::write_batches(t, {rows({-3})});
    tw::commit(t);
    Table again = std::move(make()).build();
    EXPECT_TRUE(again.buffered().empty());
    EXPECT_EQ(all_ids(again), (std::vector<std::int64_t>{-3, -1}));
  }
}

// A streamed write of many chunks, written several at once, keeps each chunk's rows
// together and in their order: the rows read back fall into runs of consecutive ids
// (falling, so that a swap of any two rows shows) which, put in order, give the
// input exactly (the version lists its segments in an order of its own).
TEST_F(StreamWrite, ChunksWrittenSideBySideKeepTheirRowsInOrder) {
  Table t = create();
  constexpr int kBatches = 72;
  auto i = std::make_shared<int>(0);
  auto next = [i]() -> arrow::RecordBatchPtr {
    if (*i == kBatches) return nullptr;
    std::vector<std::int64_t> ids;
    for (std::int64_t k = 0; k < kPerBatch; ++k) ids.push_back((kBatches - *i) * kPerBatch - k);
    ++*i;
    return rows(ids);
  };
  EXPECT_EQ(tw::write_stream(t, next, [] {}), static_cast<std::uint64_t>(kBatches * kPerBatch));
  EXPECT_GE(latest(t).entries.size(), 4u);
  std::vector<std::vector<std::int64_t>> runs;
  for (const auto& b : committed_batches(t)) {
    const auto& a = b->column_by_name("id")->as<arrow::Int64Array>();
    for (std::int64_t r = 0; r < a.length(); ++r) {
      if (runs.empty() || runs.back().back() != a.value(r) + 1) runs.emplace_back();
      runs.back().push_back(a.value(r));
    }
  }
  std::sort(runs.begin(), runs.end(), [](const auto& x, const auto& y) { return x.front() > y.front(); });
  std::vector<std::int64_t> read;
  for (const auto& run : runs) read.insert(read.end(), run.begin(), run.end());
  std::vector<std::int64_t> expected = range(1, kBatches * kPerBatch + 1);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(read, expected);
}

// The chunks of a streamed write go into segment files only: the log holds none of
// them while the write streams (nor afterwards).
TEST_F(StreamWrite, ChunksAreNotLogged) {
  Table t = create();
  bool looked = false;
  auto n = tw::write_stream(t, source(0, 40, [&](int i) {
                              if (i != 39) return;
                              EXPECT_GE(data_files(dir_.path() / "t").size(), 1u);
                              EXPECT_EQ(log_file_count(wal_dir()), 0u);
                              looked = true;
                            }),
                            [] {});
  EXPECT_TRUE(looked);
  EXPECT_EQ(n, 40u * kPerBatch);
  EXPECT_EQ(log_file_count(wal_dir()), 0u);
  EXPECT_EQ(all_ids(open()), range(0, 40 * kPerBatch));
}

// A write smaller than a chunk, committed on its caller's path (ROZU_FLUSH_IDLE_MS 0),
// goes straight into one segment as a streamed write does: the log holds nothing of it
// while it is written nor after, it makes one version, and subscribers get its batches
// and then its row count, as from a flush.
TEST_F(StreamWrite, AWholeWriteCommittedOnItsCallersPathIsNotLogged) {
  Table t = create();
  const auto before = latest(t).version;
  auto receiver = t.subscribe_change_events();
  // A log append would meet the armed boundary and fail the write.
  crash::arm(crash::CrashBoundary::WalAppend);
  struct Disarm {
    ~Disarm() { crash::disarm(); }
  } disarm;
  bool looked = false;
  auto n = tw::write_stream(t, source(0, 3, [&](int i) {
                              if (i != 3) return;
                              EXPECT_EQ(log_file_count(wal_dir()), 0u);
                              looked = true;
                            }),
                            [] {});
  EXPECT_TRUE(looked);
  EXPECT_EQ(n, 3u * kPerBatch);
  EXPECT_EQ(log_file_count(wal_dir()), 0u);
  EXPECT_EQ(latest(t).version, before + 1);
  EXPECT_EQ(data_files(dir_.path() / "t").size(), 1u);
  EXPECT_EQ(all_ids(open()), range(0, 3 * kPerBatch));
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 4; ++i) {
    auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value() && got->value.has_value());
    const table::ChangeEvent* event = &*got->value;
    if (auto* b = std::get_if<table::ChangeEvent::Batch>(&event->kind)) {
      seen.push_back(b->batch->num_rows());
    } else {
      seen.push_back(-static_cast<std::int64_t>(std::get<table::ChangeEvent::Commit>(event->kind).rows));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{kPerBatch, kPerBatch, kPerBatch, -3 * kPerBatch}));
}

constexpr const char* kWholeKillDir = "VV_WHOLE_KILL_DIR";

// The child of the next test: whole writes of one batch each, one after another,
// each noted once it has returned.
TEST(WholeWriteKillChild, Run) {
  const char* dir_text = std::getenv(kWholeKillDir);
  if (dir_text == nullptr) GTEST_SKIP() << "run by the kill test only";
  fs::path dir(dir_text);
  Table t = Table::create(table::TableOptions::from_env("file://" + (dir / "t").string()).with_wal_dir(dir / "wal"),
                          arrow::schema({arrow::field("id", arrow::int64())}));
  std::ofstream(dir / "writing") << "yes";
  for (int k = 0; k < 200; ++k) {
    bool given = false;
    tw::write_stream(t,
                     [&]() -> arrow::RecordBatchPtr {
                       if (given) return nullptr;
                       given = true;
                       return rows(range(k * kPerBatch, (k + 1) * kPerBatch));
                     },
                     [] {});
    std::ofstream(dir / "acked", std::ios::app) << k << "\n";
  }
  std::_Exit(0);
}

// Whole writes killed at any moment: after a reopen every acknowledged write is
// there, and each write is there whole or not at all.
TEST(WholeWriteKill, EveryWriteIsWholeOrAbsentAndAcknowledgedOnesStay) {
  for (int then_ms : {0, 3, 10, 30, 100, 300}) {
    SCOPED_TRACE(then_ms);
    base::TempDir dir = base::TempDir::create("vv-whole-kill-");
    std::set<std::int64_t> acked =
        kill_child_and_read_acked("WholeWriteKillChild.Run", kWholeKillDir, dir.path(), "writing", then_ms);
    Table t = table::TableOptions::from_env("file://" + (dir.path() / "t").string())
                  .with_wal_dir(dir.path() / "wal")
                  .build();
    std::vector<std::int64_t> have = all_ids(t);
    std::map<std::int64_t, std::int64_t> per_write;
    for (auto id : have) ++per_write[id / kPerBatch];
    for (const auto& [k, count] : per_write) EXPECT_EQ(count, kPerBatch) << "write " << k << " is torn";
    for (auto k : acked) EXPECT_EQ(per_write.count(k), 1u) << "acknowledged write " << k << " is gone";
    // At most the write in flight at the kill is there unacknowledged.
    EXPECT_LE(per_write.size(), acked.size() + 1);
  }
}

constexpr const char* kStreamKillDir = "VV_STREAM_KILL_DIR";

// The child of the kill test: one committed row, then a streamed write of 40 batches
// (1 MiB chunks), noting when it starts and when it has returned.
TEST(StreamKillChild, Run) {
  const char* dir_text = std::getenv(kStreamKillDir);
  if (dir_text == nullptr) GTEST_SKIP() << "run by the kill test only";
  fs::path dir(dir_text);
  auto builder = [&] {
    return table::TableOptions::from_env("file://" + (dir / "t").string()).with_wal_dir(dir / "wal");
  };
  Table t = Table::create(builder(), arrow::schema({arrow::field("id", arrow::int64())}));
  tw::write_with_durability(t, {rows({-1})}, wal::WalDurability::Sync);
  tw::commit(t);
  std::ofstream(dir / "streaming") << "yes";
  auto i = std::make_shared<int>(0);
  tw::write_stream(t,
                   [&]() -> arrow::RecordBatchPtr {
                     if (*i == 40) return nullptr;
                     std::int64_t from = *i * kPerBatch;
                     ++*i;
                     return rows(range(from, from + kPerBatch));
                   },
                   [] {});
  std::ofstream(dir / "done") << "yes";
  std::_Exit(0);
}

// A streamed write killed at any moment (while its chunks are written, in its commit
// or after it) leaves all of its rows or none after a reopen, and a reopened table
// goes on.
TEST(StreamKill, AKilledStreamedWriteLeavesAllOrNothing) {
  std::size_t none = 0, all = 0;
  for (int then_ms : {0, 2, 5, 10, 20, 40, 80, 160, 320, 640}) {
    SCOPED_TRACE(then_ms);
    base::TempDir dir = base::TempDir::create("vv-stream-kill-");
    pid_t pid = spawn_self("StreamKillChild.Run",
                           {std::string(kStreamKillDir) + "=" + dir.path().string(), "ROZU_WRITE_CHUNK_MB=1"});
    ASSERT_GT(pid, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir.path() / "streaming") && std::chrono::steady_clock::now() < deadline) ::usleep(500);
    ::usleep(static_cast<useconds_t>(then_ms) * 1000);
    ::kill(pid, SIGKILL);
    int status = wait_child(pid);
    const bool done = fs::exists(dir.path() / "done");
    ASSERT_TRUE(done || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << status;
    Table t = table::TableOptions::from_env("file://" + (dir.path() / "t").string())
                  .with_wal_dir(dir.path() / "wal")
                  .build();
    std::vector<std::int64_t> have = all_ids(t);
    std::vector<std::int64_t> whole = range(-1, 40 * kPerBatch);
    if (have == whole) {
      ++all;
    } else {
      EXPECT_FALSE(done) << "the write returned, yet its rows are gone";
      EXPECT_EQ(have, std::vector<std::int64_t>{-1}) << have.size() << " rows";
      ++none;
    }
    tw::write_batches(t, {rows({-2})});
    tw::commit(t);
    have.insert(have.begin(), -2);
    EXPECT_EQ(all_ids(table::TableOptions::from_env("file://" + (dir.path() / "t").string())
                          .with_wal_dir(dir.path() / "wal")
                          .build()),
              have);
  }
  // Which runs end each way depends on the machine's speed; each is one of the two.
  EXPECT_EQ(none + all, 10u);
}

// A kill part way through a streamed write leaves log records without the end
// record: replay discards them, as it discards a write given up after its end
// record, and replays a streamed write whose end record is logged.
TEST_F(WriteTest, ReplayDiscardsAStreamedWriteWithoutItsEndRecord) {
  {
    Table t = create();
    tw::write_batches(t, {rows({1})});
    auto whole = wal::Uuid::new_v4(), cut = wal::Uuid::new_v4(), given_up = wal::Uuid::new_v4();
    auto schema = rows({})->schema();
    wal::append_to_wal(*t.cells().wal,
                       {wal::tag_streamed_batch(rows({10}), cut, 0), wal::tag_streamed_batch(rows({20}), whole, 0),
                        wal::tag_streamed_batch(rows({11}), cut, 1), wal::tag_streamed_batch(rows({21}), whole, 1),
                        wal::end_record(schema, whole, 2), wal::tag_streamed_batch(rows({30}), given_up, 0),
                        wal::end_record(schema, given_up, 1), wal::end_record(schema, given_up, 1, true)},
                       wal::WalDurability::Sync);
  }
  Table again = open();
  EXPECT_EQ(ids_of(buffered_batches(again)), (std::vector<std::int64_t>{1, 20, 21}));
  tw::commit(again);
  EXPECT_EQ(all_ids(open()), (std::vector<std::int64_t>{1, 20, 21}));
}

// A buffered write refused because the log's sync failed is not in the table after a
// reopen: its record was cut out of the log before the refusal was answered, so an
// agent that retries it does not get it twice.
TEST_F(StreamWrite, WritesRefusedByAFailedLogSyncAreAbsentAfterAReopen) {
  test_support::ScopedEnv idle("ROZU_FLUSH_IDLE_MS", "600000");
  Table t = create();
  EXPECT_EQ(tw::write_stream(t, source(0, 1), [] {}), static_cast<std::uint64_t>(kPerBatch));
  wal::faults::fail_syncs(EIO);
  for (int i = 1; i <= 6; ++i) {
    try {
      tw::write_stream(t, source(i * kPerBatch, 1), [] {});
      ADD_FAILURE() << "write " << i << " succeeded";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("WAL fsync failed"));
    }
  }
  wal::faults::fail_syncs(0);
  EXPECT_EQ(all_ids(t), range(0, kPerBatch));
  Table again = open();
  EXPECT_EQ(all_ids(again), range(0, kPerBatch));
  // Committed, so that no background flush of the first handle outlives the test.
  tw::commit(t);
}

// The same when the refused records cannot be cut out of the log file: the log records
// the write as refused (abort records, synced), so the reopened table is still without
// it; the handle takes no more writes until the table is opened again.
TEST_F(StreamWrite, AWriteRefusedWhoseCutFailsIsAbsentAfterAReopen) {
  test_support::ScopedEnv idle("ROZU_FLUSH_IDLE_MS", "600000");
  Table t = create();
  EXPECT_EQ(tw::write_stream(t, source(0, 1), [] {}), static_cast<std::uint64_t>(kPerBatch));
  wal::faults::fail_syncs(EIO);
  wal::faults::fail_cuts(EIO);
  try {
    tw::write_stream(t, source(kPerBatch, 2), [] {});
    ADD_FAILURE() << "the write succeeded";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("the log records the write as refused and never replays it"));
  }
  wal::faults::fail_syncs(0);
  wal::faults::fail_cuts(0);
  try {
    tw::write_stream(t, source(3 * kPerBatch, 1), [] {});
    ADD_FAILURE() << "a write after the stop succeeded";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("WAL takes no more writes until the table is opened again"));
  }
  Table again = open();
  EXPECT_EQ(all_ids(again), range(0, kPerBatch));
  // Committed, so that no background flush of the first handle outlives the test.
  tw::commit(t);
  EXPECT_EQ(all_ids(open()), range(0, kPerBatch));
}

}  // namespace
}  // namespace write_test
