#include "platform/runtime/sync.h"
#include "platform/runtime/request_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/deadline.h"
#include "platform/runtime/lock.h"

namespace {

using rt_test::within_deadline;

// Spins (yielding) until `cond` holds; the deadline guard catches a hang.
template <class F>
void wait_until(F cond) {
  within_deadline([&] {
    while (!cond()) std::this_thread::yield();
    return 0;
  });
}

// Threads taking one mutex by lock_spinning, some with plain locks beside them, and
// holding it now briefly and now long enough that the others sleep: no two hold it
// at once and no increment is lost.
TEST(LockSpinning, ExcludesUnderContention) {
  std::mutex mu;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 8, kRounds = 20000;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto hold = [&] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counter;
          if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
          inside.fetch_sub(1);
        };
        if (t % 4 == 3) {
          std::lock_guard l(mu);
          hold();
        } else {
          auto l = rt::lock_spinning(mu);
          ASSERT_TRUE(l.owns_lock());
          hold();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(Semaphore, ServesWaitersInArrivalOrderUnderContention) {
  rt::Semaphore sem(0);
  constexpr int kWaiters = 8;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto permit = sem.acquire();
      ASSERT_TRUE(permit.has_value());
      std::lock_guard lock(m);
      order.push_back(i);
    });  // the permit goes back here and passes to the next waiter
    wait_until([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); });
  }
  sem.add_permits(1);
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(sem.available_permits(), 1u);
}

// A waiter that needs many permits is not overtaken by a later one that needs few.
TEST(Semaphore, LargeRequestAtHeadIsNotOvertaken) {
  rt::Semaphore sem(0);
  std::atomic<bool> big_done{false};
  std::atomic<bool> small_done{false};
  std::thread big([&] {
    auto p = sem.acquire(2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count(), 2u);
    big_done = true;
    p->forget();
  });
  wait_until([&] { return sem.waiting() == 1; });
  std::thread small([&] {
    auto p = sem.acquire(1);
    ASSERT_TRUE(p);
    small_done = true;
  });
  wait_until([&] { return sem.waiting() == 2; });

  sem.add_permits(1);
  // The permit stays free for the head of the queue; the small waiter may not take it.
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_FALSE(sem.try_acquire(1).has_value());  // no barging past queued waiters either

  sem.add_permits(1);
  big.join();
  EXPECT_TRUE(big_done);
  EXPECT_FALSE(small_done);
  sem.add_permits(1);
  small.join();
  EXPECT_TRUE(small_done);
  EXPECT_EQ(sem.available_permits(), 1u);  // the big permits were forgotten
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquisitionsButKeepsHeldPermits) {
  rt::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::atomic<int> failed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!sem.acquire()) ++failed;
    });
  }
  wait_until([&] { return sem.waiting() == 3; });
  sem.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed.load(), 3);
  EXPECT_TRUE(sem.is_closed());
  EXPECT_FALSE(sem.acquire().has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  held.reset();  // giving back after close is harmless
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, PermitsAreBoundedUnderContention) {
  rt::Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto p = sem.acquire();
        int now = ++inside;
        int prev = max_inside.load();
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(OnceCell, ConcurrentCallersShareOneInitialisation) {
  rt::OnceCell<std::string> cell;
  constexpr int kCallers = 8;
  std::atomic<int> inits{0};
  std::latch arrived(kCallers);
  std::vector<std::string> seen(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      arrived.arrive_and_wait();
      seen[i] = cell.get_or_init([&] {
        ++inits;
        return std::string("value-") + std::to_string(i);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(inits.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  for (auto& s : seen) EXPECT_EQ(s, *cell.get());
}

// The initialiser fails while another caller waits: the error goes to the failing
// caller only, and the waiting caller initialises the cell itself.
TEST(OnceCell, FailedInitialiserLetsTheNextCallerRetry) {
  rt::OnceCell<int> cell;
  std::latch started(1);
  std::latch release(1);
  std::thread first([&] {
    EXPECT_THROW(cell.get_or_init([&]() -> int {
      started.count_down();
      release.wait();
      throw base::Error("init failed");
    }),
                 base::Error);
  });
  started.wait();
  std::atomic<int> second_inits{0};
  std::thread second([&] {
    EXPECT_EQ(cell.get_or_init([&] {
      ++second_inits;
      return 7;
    }),
              7);
  });
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(second_inits.load(), 1);
  EXPECT_EQ(cell.get_or_init([] { return 99; }), 7);
  EXPECT_FALSE(cell.set(8));
  EXPECT_EQ(*cell.get(), 7);
}

TEST(OnceCell, SetOnceNeverReplaces) {
  rt::OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 1);
}

TEST(CancellationToken, ParentReachesChildrenNotTheOtherWay) {
  rt::CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, ProgressReachesTheChildrenMadeAfterIt) {
  rt::CancellationToken request;
  EXPECT_EQ(request.progress(), nullptr);
  auto progress = std::make_shared<rt::Progress>();
  request.set_progress(progress);
  auto task = request.child_token().child_token();
  ASSERT_EQ(task.progress(), progress.get());
  task.progress()->add_total(10);
  task.progress()->add(3);
  {
    rt::CancellationScope scope(task);
    rt::report_progress(2, 5);
  }
  rt::report_progress(100);  // outside a request: nothing
  EXPECT_EQ(progress->done(), 5u);
  EXPECT_EQ(progress->total(), 15u);
  EXPECT_EQ(rt::CancellationToken().child_token().progress(), nullptr);
}

TEST(CancellationToken, CallbacksRunOnceAndUnregisteredOnesNever) {
  rt::CancellationToken token;
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  auto reg_a = token.on_cancel([&] { ++a; });
  {
    auto reg_b = token.on_cancel([&] { ++b; });
  }
  auto child = token.child_token();
  std::atomic<int> c{0};
  auto reg_c = child.on_cancel([&] { ++c; });

  token.cancel();
  token.cancel();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  EXPECT_EQ(c.load(), 1);
  std::atomic<int> late{0};
  auto reg_late = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
}

TEST(CancellationToken, WaitersWakeOnCancel) {
  rt::CancellationToken token;
  auto child = token.child_token();
  std::latch ready(2);
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (auto t : {token, child}) {
    waiters.emplace_back([&ready, &woke, t] {
      ready.count_down();
      t.wait();
      ++woke;
    });
  }
  ready.wait();
  EXPECT_FALSE(token.wait_for(std::chrono::milliseconds(1)));
  token.cancel();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_TRUE(child.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
