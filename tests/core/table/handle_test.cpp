// The handle's shared cells, the index-build gate, the blocking facade, change
// events, the sort order and the row-lineage columns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/env.h"
#include "core/table/handle/state.h"
#include "core/table/open/builder.h"
#include "core/table/write/write.h"
#include "core/wal/wal.h"
#include "fixture.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/base/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace {

using namespace vedirivire::core;
using table::Table;
using table::TableOptions;
using table_test::int_batch;
using table_test::ScopedEnv;
using table_test::unique_memory_location;

class TableHandle : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-handle-");
  ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  ScopedEnv flush_env_{"ROZU_STREAMING_FLUSH_INTERVAL_SECS", std::nullopt};

  Table open(const std::string& name) {
    return Table::create(unique_memory_location(name), arrow::schema({arrow::field("id", arrow::int64())}));
  }
};

TEST_F(TableHandle, CopiesShareStateAndSecondOpensDoNot) {
  Table t = open("share");
  Table copy = t;
  EXPECT_EQ(t.handle_count(), 2);
  copy.cells().schema.set(arrow::schema({arrow::field("x", arrow::utf8())}));
  copy.cells().primary_key_columns.set({"x"});
  EXPECT_EQ(t.schema()->field(0)->name(), "x");
  EXPECT_EQ(t.cells().primary_key_columns.get(), std::vector<std::string>{"x"});

  Table other = TableOptions::from_env(t.location()).build();
  EXPECT_FALSE(other.same_table(t));
  EXPECT_EQ(other.schema()->field(0)->name(), "id");
  EXPECT_NE(&other.cells().index_build_gate, &t.cells().index_build_gate);
}

TEST(IndexBuildGate, Permits) {
  using table::detail::index_build_concurrency;
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    std::optional<std::uint64_t> env;
    std::size_t processors;
    std::optional<std::uint64_t> limit;
    std::size_t permits;
  };
  for (const Case& c :
       {Case{3, 16, std::nullopt, 3}, Case{64, 2, 8 * kGiB, 64}, Case{std::nullopt, 16, std::nullopt, 1},
        Case{0, 16, std::nullopt, 1}, Case{std::nullopt, 16, 12 * kGiB, 1}, Case{std::nullopt, 16, 32 * kGiB, 4},
        Case{std::nullopt, 16, 256 * kGiB, 16}, Case{std::nullopt, 0, 256 * kGiB, 1},
        Case{std::nullopt, 16, 4 * kGiB, 1}}) {
    EXPECT_EQ(index_build_concurrency(c.env, c.processors, c.limit), c.permits);
  }
}

TEST(IndexBuildGate, EnvironmentValues) {
  struct Case {
    const char* value;
    bool used;
  };
  for (const Case& c : {Case{"3", true}, Case{"+3", true}, Case{"0", false}, Case{"-3", false}, Case{"3 ", false},
                        Case{"three", false}, Case{"", false}}) {
    ScopedEnv var("ROZU_INDEX_BUILD_CONCURRENCY", c.value);
    std::size_t fallback =
        table::detail::index_build_concurrency(std::nullopt, rt::available_parallelism(), env::cgroup_memory_limit());
    EXPECT_EQ(table::index_build_concurrency(), c.used ? 3u : fallback) << c.value;
  }
}

TEST_F(TableHandle, GateOfOnePermitHoldsBackASecondBuildOfTheSameTableOnly) {
  ScopedEnv env("ROZU_INDEX_BUILD_CONCURRENCY", "1");
  Table a = open("gate-a");
  Table b = open("gate-b");
  auto first = a.cells().index_build_gate.acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(Table(a).cells().index_build_gate.try_acquire().has_value());
  EXPECT_TRUE(b.cells().index_build_gate.try_acquire().has_value());
  first.reset();
  EXPECT_TRUE(a.cells().index_build_gate.try_acquire().has_value());
}

// Runs `body` on its own thread; a hang fails the test instead of blocking the run
// forever (the stuck threads cannot be joined, so the process ends).
template <class F>
void within_watchdog(F body) {
  std::packaged_task<void()> task(std::move(body));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "blocking facade deadlocked\n");
    std::_Exit(1);
  }
  done.get();
}

// Each caller's operation spawns work on the runtime it runs on and waits until the
// work of every other caller has run too. That only finishes when the callers do
// not take away the threads the spawned work needs, and when the work really goes
// to the shared runtime rather than to a private one per caller.
void cross_waiting_callers(const std::shared_ptr<rt::Runtime>& table_runtime, int callers,
                           const std::function<void(std::function<void()>)>& launch) {
  rt::Semaphore ran(0);
  std::atomic<int> finished{0};
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < callers; ++i) {
    launch([&, table_runtime] {
      int out = table::state::run_blocking(table_runtime, [&] {
        auto handle = rt::spawn([&] { ran.add_permits(1); });
        auto all = ran.acquire(static_cast<std::size_t>(callers));
        ran.add_permits(static_cast<std::size_t>(callers));  // let the others through
        handle.join();
        return 7;
      });
      EXPECT_EQ(out, 7);
      ++finished;
    });
  }
  while (finished.load() < callers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(BlockingFacade, PlainThreadsWithTableRuntime) {
  within_watchdog([] {
    auto runtime = std::make_shared<rt::Runtime>(1, "vv-table-rt");
    std::vector<std::thread> threads;
    cross_waiting_callers(runtime, 3, [&](std::function<void()> f) { threads.emplace_back(std::move(f)); });
    for (auto& t : threads) t.join();
  });
}

TEST(BlockingFacade, PoolWorkersWithAndWithoutTableRuntime) {
  within_watchdog([] {
    rt::Runtime pool(2, "vv-table-pool");
    std::vector<rt::JoinHandle<void>> handles;
    auto on_pool = [&](std::function<void()> f) { handles.push_back(pool.spawn(std::move(f))); };
    // Every worker of the pool is taken by a caller while the spawned work waits.
    cross_waiting_callers(nullptr, 3, on_pool);
    auto runtime = std::make_shared<rt::Runtime>(1, "vv-table-rt");
    cross_waiting_callers(runtime, 3, on_pool);
    for (auto& h : handles) h.join();
  });
}

TEST(BlockingFacade, PlainThreadWithoutRuntimeGetsATemporaryOne) {
  within_watchdog([] {
    std::thread t([] {
      EXPECT_EQ(rt::current_kind(), rt::RuntimeKind::None);
      int out = table::state::run_blocking(nullptr, [] {
        EXPECT_NE(rt::current_kind(), rt::RuntimeKind::None);
        return rt::spawn([] { return 5; }).join();
      });
      EXPECT_EQ(out, 5);
    });
    t.join();
  });
}

TEST_F(TableHandle, ChangeEventsOnlyWhileSomebodyListens) {
  Table t = open("events");
  // Nobody listens: nothing is kept for a later subscriber.
  t.publish_change_events({int_batch("id", {1})});
  auto rx = t.subscribe_change_events();
  EXPECT_FALSE(rx.try_recv().has_value());

  t.publish_change_events({int_batch("id", {1, 2, 3}), int_batch("id", {4, 5, 6, 7, 8})});
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got && got->value);
    if (auto* b = std::get_if<table::ChangeEvent::Batch>(&got->value->kind)) {
      seen.push_back(b->batch->num_rows());
    } else {
      seen.push_back(-static_cast<std::int64_t>(std::get<table::ChangeEvent::Commit>(got->value->kind).rows));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 5, -8}));

  t.publish_change_events({});
  auto commit = rx.try_recv();
  ASSERT_TRUE(commit && commit->value);
  EXPECT_EQ(std::get<table::ChangeEvent::Commit>(commit->value->kind).rows, 0u);
}

TEST_F(TableHandle, ChannelClosesWithTheLastCopy) {
  std::optional<rt::BroadcastReceiver<table::ChangeEvent>> rx;
  {
    Table t = open("close");
    rx.emplace(t.subscribe_change_events());
  }
  EXPECT_EQ(rx->recv().status, rt::BroadcastRecv<table::ChangeEvent>::Status::Closed);
}

TEST_F(TableHandle, SortOrderAndSortBatch) {
  Table t = open("sort");
  EXPECT_FALSE(t.sort_order().has_value());
  EXPECT_THROW(t.set_sort_order({"a", "b"}, {true}), base::Error);
  EXPECT_FALSE(t.sort_order().has_value());

  t.set_sort_order({"b", "missing", "a"}, {true, true, false});
  auto order = t.sort_order();
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->order_id, 1);
  ASSERT_EQ(order->fields.size(), 3u);
  EXPECT_EQ(order->fields[2].source_id, 3);
  EXPECT_EQ(order->fields[2].direction, metadata::SortDirection::Desc);
  EXPECT_EQ(order->fields[2].null_order, metadata::NullOrder::NullsLast);

  arrow::Int64Builder a, b;
  for (auto v : {1, 2, 3, 4}) a.append(v);
  b.append(2);
  b.append_null();
  b.append(2);
  b.append(1);
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())}, {{"k", "v"}});
  auto batch = arrow::RecordBatch::make(schema, {a.finish(), b.finish()});
  auto sorted = table::write::sort_batch(t, batch);
  // b ascending with nulls first, then a descending.
  const auto& sa = sorted->column(0)->as<arrow::Int64Array>();
  EXPECT_EQ((std::vector<std::int64_t>{sa.value(0), sa.value(1), sa.value(2), sa.value(3)}),
            (std::vector<std::int64_t>{2, 4, 3, 1}));
  EXPECT_EQ(sorted->schema()->metadata(), schema->metadata());

  auto unrelated = int_batch("z", {3, 1, 2});
  EXPECT_EQ(table::write::sort_batch(t, unrelated), unrelated);
  EXPECT_EQ(table::write::sort_batch(t, batch->slice(0, 0))->num_rows(), 0);
}

TEST_F(TableHandle, RowLineageColumns) {
  Table t = open("lineage");
  auto batch = int_batch("id", {5, 6, 7}, {{"k", "v"}});
  auto out = table::write::add_row_lineage_columns(t, batch, 7, 100);
  ASSERT_EQ(out->num_columns(), 3);
  EXPECT_EQ(out->schema()->field(1)->name(), "_row_id");
  EXPECT_EQ(out->schema()->field(2)->name(), "_last_updated_sequence_number");
  EXPECT_FALSE(out->schema()->field(1)->nullable());
  EXPECT_TRUE(out->schema()->metadata().empty());
  const auto& ids = out->column(1)->as<arrow::Int64Array>();
  const auto& seq = out->column(2)->as<arrow::Int64Array>();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ids.value(i), 100 + i);
    EXPECT_EQ(seq.value(i), 7);
  }
  EXPECT_EQ(table::write::add_row_lineage_columns(t, batch->slice(0, 0), 0, 0)->num_rows(), 0);
}

TEST_F(TableHandle, StreamingTaskEndsWithTheLastUserCopy) {
  std::optional<Table> t = open("stream");
  t->start_streaming_task(0, 1000000);  // 1 ms
  EXPECT_EQ(t->handle_count(), 2);      // the task holds a copy of its own
  auto pending = t->pending_background_tasks();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, 1u);
  // Once the user's copy is gone the task notices that its copy is the last one and
  // ends, releasing the table with its log.
  auto wal = t->cells().wal;
  t.reset();
  while (wal.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace {

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::log::set_sink([this](std::string_view line) {
      std::lock_guard l(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::set_sink(nullptr); }
  std::size_t count(std::string_view needle) {
    std::lock_guard l(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Tasks that run until `released` is set, held by the table's task list.
std::vector<rt::JoinHandle<void>> blocked_tasks(const Table& table, int n, const std::shared_future<void>& released) {
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(rt::spawn([released] {
      rt::BlockingRegion region;
      released.wait();
    }));
  }
  std::lock_guard l(table.cells().background_tasks_lock);
  for (const auto& h : tasks) table.cells().background_tasks.push_back(h);
  return tasks;
}

TEST_F(TableHandle, ReleasingTheLastHandleWarnsOfUnfinishedTasksUnlessTheListIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<Table> t = open("pending");
  std::vector<rt::JoinHandle<void>> tasks = blocked_tasks(*t, 1, released);
  LogCapture logs;
  // A copy released while another handle lives detaches nothing.
  { Table copy = *t; }
  EXPECT_EQ(logs.count("pending background tasks"), 0u);
  // A busy list is not waited for: nothing is counted.
  {
    std::promise<void> locked;
    std::promise<void> unlock;
    std::thread holder([&] {
      std::lock_guard busy(t->cells().background_tasks_lock);
      locked.set_value();
      unlock.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_EQ(t->pending_background_tasks(), std::nullopt);
    unlock.set_value();
    holder.join();
  }
  const std::string location = t->location();
  t.reset();
  EXPECT_EQ(logs.count("Table instance for '" + location +
                       "' dropped with 1 pending background tasks. These tasks are now detached."),
            1u);
  release.set_value();
  for (auto& h : tasks) h.join();
}

TEST_F(TableHandle, ReleaseWarningCountsOnlyUnfinishedTasks) {
  // Two tasks that run until released, and one that has finished.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<Table> running = open("two-pending");
  std::vector<rt::JoinHandle<void>> waiting = blocked_tasks(*running, 2, released);
  std::optional<Table> finished = open("all-finished");
  rt::JoinHandle<void> done = rt::spawn([] {});
  rt::JoinHandle<void>(done).join();
  {
    std::lock_guard l(finished->cells().background_tasks_lock);
    finished->cells().background_tasks.push_back(done);
  }
  LogCapture logs;
  const std::string location = running->location();
  running.reset();
  finished.reset();
  release.set_value();
  for (auto& h : waiting) h.join();
  EXPECT_EQ(logs.count("Table instance for '" + location +
                       "' dropped with 2 pending background tasks. These tasks are now detached."),
            1u);
  EXPECT_EQ(logs.count("pending background tasks"), 1u);
}

// A task whose handle of the table is the last one releases it at its end: it is no
// task left detached, and the release does not wait for it.
TEST_F(TableHandle, ATaskReleasingTheLastHandleDoesNotCountItself) {
  std::optional<Table> t = open("own-task");
  std::promise<void> start;
  std::shared_future<void> started = start.get_future().share();
  auto held = std::make_shared<std::optional<Table>>(*t);
  rt::JoinHandle<void> task = rt::spawn([held, started] {
    started.wait();
    held->reset();
  });
  {
    std::lock_guard l(t->cells().background_tasks_lock);
    t->cells().background_tasks.push_back(task);
  }
  LogCapture logs;
  t.reset();
  start.set_value();
  rt::JoinHandle<void>(task).join();
  EXPECT_EQ(logs.count("pending background tasks"), 0u);
}

TEST_F(TableHandle, RemoteLocationWithoutLogDirectoryWarns) {
  ScopedEnv no_root("ROZU_WAL_DIR", std::nullopt);
  std::string location = unique_memory_location("remote");
  LogCapture logs;
  Table t = TableOptions::from_env(location).build();
  EXPECT_EQ(logs.count("Table initialized with remote URI '" + location + "' using default WAL directory"), 1u);
  EXPECT_EQ(t.cells().wal->wal.dir().parent_path().filename(), "vedirivire_wal");
  std::error_code ec;
  std::filesystem::remove_all(t.cells().wal->wal.dir(), ec);
}

}  // namespace
