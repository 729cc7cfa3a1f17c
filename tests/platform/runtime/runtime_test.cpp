#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/process.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/parallel.h"
#include "platform/runtime/deadline.h"
#include "platform/runtime/sync.h"

namespace {

using rt::RuntimeKind;
using rt_test::within_deadline;

TEST(Runtime, JoinReturnsValueOrTheTasksOwnException) {
  rt::Runtime pool(2);
  EXPECT_EQ(pool.spawn([] { return 42; }).join(), 42);

  auto failing = pool.spawn([]() -> int { throw base::Error("load failed"); });
  try {
    failing.join();
    FAIL() << "no exception";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "load failed");
  }

  auto panicking = pool.spawn([] { rt::panic("invariant broken"); });
  EXPECT_THROW(
      {
        try {
          panicking.join();
        } catch (const rt::Panic& p) {
          EXPECT_STREQ(p.what(), "invariant broken");
          throw;
        }
      },
      rt::Panic);
}

TEST(Runtime, PanicIsAnyExceptionButAnErrorReport) {
  EXPECT_FALSE(rt::is_panic(std::make_exception_ptr(base::Error("e"))));
  EXPECT_TRUE(rt::is_panic(std::make_exception_ptr(rt::Panic("p"))));
  EXPECT_TRUE(rt::is_panic(std::make_exception_ptr(std::logic_error("l"))));
  EXPECT_FALSE(rt::is_panic(nullptr));
  EXPECT_EQ(rt::exception_text(std::make_exception_ptr(std::logic_error("l"))), "l");
}

// The one worker joins a task queued behind it on its own pool: the task runs inline.
TEST(Runtime, JoinOnOwnSingleWorkerPoolRunsQueuedTaskInline) {
  rt::Runtime pool(1);
  auto [outer_thread, inner_thread] = within_deadline([&] {
    return pool
        .spawn([&] {
          auto inner = rt::Handle::current().spawn([] { return std::this_thread::get_id(); });
          return std::make_pair(std::this_thread::get_id(), inner.join());
        })
        .join();
  });
  EXPECT_EQ(outer_thread, inner_thread);
}

// Joining a task that already runs on another worker waits in a blocking region, so
// the pool keeps running the task that the joined one waits for.
TEST(Runtime, JoinOfStartedTaskKeepsPoolStaffed) {
  rt::Runtime pool(2);
  int v = within_deadline([&] {
    return pool
        .spawn([&] {
          auto [started_tx, started_rx] = rt::oneshot<int>();
          auto [go_tx, go_rx] = rt::oneshot<int>();
          auto b =
              rt::Handle::current().spawn([started_tx = std::move(started_tx), go_rx = std::move(go_rx)]() mutable {
                started_tx.send(1);
                return *go_rx.recv() + 1;
              });
          started_rx.recv();  // b now occupies the second worker
          // c is queued behind both workers; only a compensating worker can run it.
          auto c = rt::Handle::current().spawn([go_tx = std::move(go_tx)]() mutable { go_tx.send(41); });
          int r = b.join();
          c.join();
          return r;
        })
        .join();
  });
  EXPECT_EQ(v, 42);
}

TEST(Runtime, BlockInPlaceOnWorkerLetsQueuedTasksRunAndReusesSpareThreads) {
  rt::Runtime pool(1);
  for (int round = 0; round < 3; ++round) {
    bool ok = within_deadline([&] {
      return pool
          .spawn([&] {
            std::latch done(1);
            rt::Handle::current().spawn([&] { done.count_down(); });
            // A plain wait, made safe only by the blocking region around it.
            rt::block_in_place([&] { done.wait(); });
            return true;
          })
          .join();
    });
    EXPECT_TRUE(ok);
  }
  // One compensating thread served every round.
  EXPECT_EQ(pool.thread_count(), 2u);
}

// A compensating worker that cannot be started (the system out of threads) is started
// again shortly after: the blocked worker waits for the task queued behind it, and
// only a new worker can run that task.
TEST(Runtime, AFailedWorkerStartIsTriedAgain) {
  rt::Runtime pool(1);
  bool ok = within_deadline([&] {
    return pool
        .spawn([&] {
          std::latch done(1);
          rt::Handle::current().spawn([&] { done.count_down(); });
          rt::detail::fail_worker_starts(3);
          rt::block_in_place([&] { done.wait(); });
          return true;
        })
        .join();
  });
  EXPECT_TRUE(ok);
  rt::detail::fail_worker_starts(0);
}

// A worker that blocks with nothing queued is not replaced (a worker woken for
// nothing takes a core from the others on a busy machine); a task queued before it
// blocks, or while it blocks, gets a worker.
TEST(Runtime, BlockingWorkerIsReplacedOnlyForQueuedWork) {
  for (bool queued_before : {false, true}) {
    SCOPED_TRACE(queued_before ? "queued before the wait" : "queued during the wait");
    rt::Runtime pool(1);
    std::latch blocked(1), checked(1), release(1);
    std::size_t threads_while_blocked = 0;
    auto t = pool.spawn([&] {
      if (queued_before) rt::Handle::current().spawn([&] { release.count_down(); });
      rt::block_in_place([&] {
        blocked.count_down();
        checked.wait();
        release.wait();
      });
    });
    within_deadline([&] {
      blocked.wait();
      threads_while_blocked = pool.thread_count();
      checked.count_down();
      if (!queued_before) pool.spawn([&] { release.count_down(); }).join();
      t.join();
      return true;
    });
    EXPECT_EQ(threads_while_blocked, queued_before ? 2u : 1u);
    EXPECT_EQ(pool.thread_count(), 2u);
  }
}

TEST(Runtime, BlockInPlaceOffWorkerRunsInlineAndReturnsValue) {
  auto id = rt::block_in_place([] { return std::this_thread::get_id(); });
  EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_THROW(rt::block_in_place([]() -> int { throw base::Error("x"); }), base::Error);
}

TEST(Runtime, CurrentKindPerContext) {
  EXPECT_EQ(rt::current_kind(), RuntimeKind::None);
  EXPECT_FALSE(rt::Handle::try_current().has_value());
  EXPECT_THROW(rt::Handle::current(), base::Error);

  rt::Runtime pool(1);
  EXPECT_EQ(pool.spawn([] { return rt::current_kind(); }).join(), RuntimeKind::MultiThread);
  EXPECT_EQ(pool.block_on([] { return rt::current_kind(); }), RuntimeKind::MultiThread);

  rt::CurrentThreadRuntime ct;
  EXPECT_EQ(ct.block_on([] { return rt::current_kind(); }), RuntimeKind::CurrentThread);
  EXPECT_EQ(ct.block_on([] { return rt::Handle::current().spawn([] { return rt::current_kind(); }).join(); }),
            RuntimeKind::CurrentThread);
  // Nested: a current-thread runtime driven from a pool worker.
  EXPECT_EQ(pool.spawn([&] { return ct.block_on([] { return rt::current_kind(); }); }).join(),
            RuntimeKind::CurrentThread);
  EXPECT_EQ(rt::current_kind(), RuntimeKind::None);
}

TEST(Runtime, CurrentThreadRuntimeRunsSpawnedTasksOnTheDrivingThreadWhenJoined) {
  rt::CurrentThreadRuntime ct;
  auto caller = std::this_thread::get_id();
  ct.block_on([&] {
    std::atomic<int> ran{0};
    auto a = rt::spawn([&] {
      ++ran;
      // A task spawned from a task lands on the same runtime.
      return rt::spawn([&] {
               ++ran;
               return std::this_thread::get_id();
             })
          .join();
    });
    EXPECT_EQ(ran.load(), 0);  // nothing runs until the driver waits
    EXPECT_EQ(a.join(), caller);
    EXPECT_EQ(ran.load(), 2);
  });
}

TEST(Runtime, DroppingARuntimeCancelsTasksNotStarted) {
  auto ct = std::make_unique<rt::CurrentThreadRuntime>();
  auto left = ct->block_on([] { return rt::spawn([] { return 1; }); });
  ct.reset();
  try {
    left.join();
    FAIL() << "no exception";
  } catch (const base::Error& e) {
    EXPECT_NE(e.find<rt::TaskCancelled>(), nullptr);
  }

  // A pool shut down while its only worker is busy drops the queued task.
  auto pool = std::make_unique<rt::Runtime>(1);
  std::latch release(1);
  std::latch busy(1);
  auto blocker = pool->spawn([&] {
    busy.count_down();
    release.wait();
    return 7;
  });
  busy.wait();
  auto queued = pool->spawn([] { return 8; });
  std::thread dropper([&] { pool.reset(); });
  EXPECT_THROW(within_deadline([&] { return queued.join(); }), base::Error);
  release.count_down();
  dropper.join();
  EXPECT_EQ(blocker.join(), 7);
  // Spawning onto a runtime that is gone cancels at once.
  auto h = [] {
    rt::CurrentThreadRuntime gone;
    return gone.handle();
  }();
  EXPECT_THROW(h.spawn([] { return 1; }).join(), base::Error);
}

TEST(Runtime, ShutdownWaitsForRunningTasksAndCancelsLaterSpawns) {
  rt::Runtime pool(1);
  std::latch busy(1);
  std::atomic<bool> finished{false};
  auto running = pool.spawn([&] {
    busy.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    return 1;
  });
  busy.wait();
  pool.shutdown();
  // The running task was waited for, not abandoned.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(running.join(), 1);
  try {
    pool.spawn([] { return 2; }).join();
    FAIL() << "no exception";
  } catch (const base::Error& e) {
    EXPECT_NE(e.find<rt::TaskCancelled>(), nullptr);
  }
  // A second shutdown, and then the destructor, find nothing left to stop.
  pool.shutdown();
}

TEST(Runtime, JoinAllKeepsListOrderAndRethrowsFirstFailureAfterAll) {
  rt::Runtime pool(2);
  // Tasks finish in reverse list order: each waits for its successor's signal.
  constexpr int kN = 6;
  std::vector<rt::OneshotSender<int>> senders;
  std::vector<rt::OneshotReceiver<int>> receivers;
  for (int i = 0; i <= kN; ++i) {
    auto [tx, rx] = rt::oneshot<int>();
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  std::vector<rt::JoinHandle<int>> handles;
  for (int i = 0; i < kN; ++i) {
    handles.push_back(pool.spawn([i, rx = std::move(receivers[i + 1]), tx = std::move(senders[i])]() mutable {
      rx.recv();
      tx.send(0);
      return i * 10;
    }));
  }
  senders[kN].send(0);
  auto values = within_deadline([&] { return rt::join_all(std::move(handles)); });
  EXPECT_EQ(values, (std::vector<int>{0, 10, 20, 30, 40, 50}));

  std::atomic<int> finished{0};
  std::vector<rt::JoinHandle<void>> mixed;
  mixed.push_back(pool.spawn([&] { ++finished; }));
  mixed.push_back(pool.spawn([&] {
    ++finished;
    throw base::Error("second");
  }));
  mixed.push_back(pool.spawn([&] {
    ++finished;
    throw base::Error("third");
  }));
  mixed.push_back(pool.spawn([&] { ++finished; }));
  try {
    rt::join_all(std::move(mixed));
    FAIL() << "no exception";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(Runtime, ParallelForRunsEachIndexOnceAndStopsAtTheFirstFailure) {
  rt::Runtime pool(3);
  // From a worker of a runtime (tasks of that runtime), from a thread on none (the
  // CPU pool), and with one worker (in order on the caller).
  for (int where = 0; where < 3; ++where) {
    SCOPED_TRACE(where);
    constexpr std::size_t kN = 1000;
    std::vector<std::atomic<int>> runs(kN);
    std::vector<std::size_t> order;
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto body = [&](std::size_t i) {
      runs[i].fetch_add(1);
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      order.push_back(i);
    };
    std::thread::id caller;
    if (where == 0) {
      within_deadline([&] { pool.spawn([&] { rt::parallel_for(3, kN, body); }).join(); });
    } else {
      within_deadline([&] {
        caller = std::this_thread::get_id();
        rt::parallel_for(where == 1 ? 4 : 1, kN, body);
      });
    }
    for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    if (where == 2) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
      EXPECT_EQ(threads, std::set<std::thread::id>{caller});
    }
  }
  // A failure is rethrown once the started calls have ended; indices not handed
  // out by then never run. Calls take a millisecond, so that the few the other
  // workers start while the failing one records its failure (a moment that a busy
  // machine can stretch) stay few.
  std::atomic<int> started{0}, running{0}, after{0};
  std::atomic<bool> thrown{false};
  try {
    rt::parallel_for(4, 100000, [&](std::size_t i) {
      ++started;
      ++running;
      if (thrown.load()) ++after;
      if (i == 10) {
        thrown.store(true);
        --running;
        throw base::Error("index 10");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    });
    FAIL() << "no exception";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "index 10");
  }
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(started.load(), 1000);
  EXPECT_LE(after.load(), 64);
}

TEST(Runtime, RuntimeNeedsAWorkerAndProcessPoolsAreSized) {
  EXPECT_THROW(rt::Runtime(0), base::Error);
  EXPECT_GE(rt::available_parallelism(), 1u);
  EXPECT_EQ(rt::cpu_pool().worker_threads(), rt::available_parallelism());
  EXPECT_GE(rt::io_pool().worker_threads(), rt::cpu_pool().worker_threads());
  // Off any runtime, spawn goes to the I/O pool.
  EXPECT_EQ(rt::spawn([] { return rt::Handle::current(); }).join(), rt::io_pool().handle());
  EXPECT_EQ(rt::spawn_cpu([] { return rt::Handle::current(); }).join(), rt::cpu_pool().handle());
}

// Queries free and take large blocks all the time: the process keeps what it frees
// (taking it again as fresh pages cost a page fault per 4 KiB) in its pool of large
// blocks, hands it to the next taker of about that size with its pages still mapped,
// and gives it back on request, for a caller that judges the process by its
// resident size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZV_SANITIZER_ALLOCATOR 1
#endif
#endif

// Whether every page of [p, p + n) is resident.
[[maybe_unused]] bool all_resident(const void* p, std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  std::size_t len = reinterpret_cast<std::uintptr_t>(p) + n - start;
  std::vector<unsigned char> in((len + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(start), len, in.data()) != 0) return false;
  return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

TEST(Runtime, FreedMemoryStaysWithTheProcessUntilReleased) {
#if defined(ZV_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
#else
  auto resident = [] { return base::process::resident_set_size().value_or(0); };
  constexpr std::size_t kBlock = std::size_t{96} << 20;
  rt::release_free_memory();
  std::uint64_t before = resident();
  const void* first = nullptr;
  {
    rt::PooledVector<char> block(kBlock, 1);
    first = block.data();
    asm volatile("" : : "r"(block.data()) : "memory");
    EXPECT_GE(resident(), before + kBlock / 2);
  }
  std::uint64_t kept = resident();
  EXPECT_GE(kept, before + kBlock / 2) << "the freed block went back to the kernel";
  EXPECT_GE(rt::block_pool_stats().kept_bytes, kBlock);
  {
    // A block a little smaller is the one kept, its pages still there.
    auto mapped = rt::block_pool_stats().mapped_bytes;
    rt::PooledVector<char> again;
    again.reserve(kBlock - (std::size_t{3} << 20));
    EXPECT_EQ(static_cast<const void*>(again.data()), first);
    EXPECT_TRUE(all_resident(again.data(), again.capacity())) << "the kept block lost its pages";
    EXPECT_EQ(rt::block_pool_stats().mapped_bytes, mapped) << "a fresh block was mapped";
  }
  {
    // Arrays of a few kilobytes stay with malloc.
    auto stats = rt::block_pool_stats();
    rt::PooledVector<int> small(1000, 1);
    EXPECT_EQ(rt::block_pool_stats().mapped_bytes, stats.mapped_bytes);
    EXPECT_EQ(rt::block_pool_stats().kept_bytes, stats.kept_bytes);
  }
  rt::release_free_memory();
  EXPECT_EQ(rt::block_pool_stats().kept_bytes, 0u);
  EXPECT_LE(resident(), kept - kBlock / 2) << "the freed block stayed resident";
#endif
}

// Blocks the size of a batch's column, given back on one thread, serve a taker of
// their size class on another (a thread's own malloc arena would not), never a
// taker of a larger size; release hands them back.
TEST(Runtime, ColumnSizedBlocksGivenBackServeOtherThreads) {
#if defined(ZV_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
#else
  rt::release_free_memory();
  struct Case {
    std::size_t given, taken;
    bool same;
  };
  const Case cases[] = {
      {64 << 10, 64 << 10, true},           // the same size
      {40 << 10, (40 << 10) - 100, true},   // the same class
      {32 << 10, 32 << 10, true},           // the smallest pooled size
      {64 << 10, 100 << 10, false},         // larger: the block would be too small
      {200 << 10, 180 << 10, false},        // another class, smaller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.given << " given, " << c.taken << " taken");
    void* given = nullptr;
    std::thread([&] {
      given = rt::take_large_block(c.given).data;
      std::memset(given, 7, c.given);
      rt::give_large_block(given, c.given);
    }).join();
    EXPECT_GE(rt::block_pool_stats().kept_bytes, c.given);
    void* taken = nullptr;
    std::thread([&] {
      taken = rt::take_large_block(c.taken).data;
      std::memset(taken, 1, c.taken);  // the whole size is usable
    }).join();
    EXPECT_EQ(taken == given, c.same);
    rt::give_large_block(taken, c.taken);
    rt::release_free_memory();
    EXPECT_EQ(rt::block_pool_stats().kept_bytes, 0u);
  }
#endif
}

// Column-sized blocks and mapped ones kept together stay within the pool's limit,
// whichever kind comes back first. The blocks are never written, so the test costs
// address space rather than memory.
TEST(Runtime, KeptBlocksOfBothKindsStayWithinTheLimit) {
#if defined(ZV_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
#else
  const std::size_t limit = rt::kept_block_limit();
  constexpr std::size_t kColumn = std::size_t{128} << 10;
  const std::size_t mapped = limit / 8;
  auto give_columns = [&] {
    // More than the pool keeps of this size.
    std::vector<void*> blocks(limit / 2 / kColumn);
    for (auto& b : blocks) b = rt::take_large_block(kColumn).data;
    for (void* b : blocks) rt::give_large_block(b, kColumn);
  };
  auto give_mapped = [&] {
    std::vector<void*> blocks(9);  // more than the limit in all
    for (auto& b : blocks) b = rt::take_large_block(mapped).data;
    for (void* b : blocks) rt::give_large_block(b, mapped);
  };
  for (bool columns_first : {true, false}) {
    SCOPED_TRACE(columns_first ? "column-sized blocks first" : "mapped blocks first");
    rt::release_free_memory();
    if (columns_first) {
      give_columns();
      give_mapped();
    } else {
      give_mapped();
      give_columns();
    }
    auto kept = rt::block_pool_stats().kept_bytes;
    EXPECT_LE(kept, limit);
    EXPECT_GE(kept, limit / 2) << "the pool kept less than it may";
  }
  rt::release_free_memory();
  EXPECT_EQ(rt::block_pool_stats().kept_bytes, 0u);
#endif
}

}  // namespace
