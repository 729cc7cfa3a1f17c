#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/sync.h"

namespace {

TEST(Interval, TicksAreDueAtFixedStepsFromTheStart) {
  auto start = std::chrono::steady_clock::now();
  auto period = std::chrono::milliseconds(1);
  rt::Interval interval(start, period);
  EXPECT_EQ(interval.tick(), start);  // the first tick is immediate
  EXPECT_EQ(interval.tick(), start + period);
  EXPECT_EQ(interval.tick(), start + 2 * period);
  EXPECT_THROW((void)rt::Interval(rt::Duration::zero()), base::Error);
}

TEST(Interval, CancelledTokenEndsTheWait) {
  rt::CancellationToken token;
  rt::Interval interval(std::chrono::hours(1));
  EXPECT_TRUE(interval.tick(token));  // immediate first tick
  std::thread canceller([&] { token.cancel(); });
  EXPECT_FALSE(interval.tick(token));  // would wait an hour otherwise
  canceller.join();
}

TEST(Sleep, CancellableSleepReportsCancellation) {
  rt::CancellationToken token;
  EXPECT_TRUE(rt::sleep(std::chrono::milliseconds(1), token));
  std::thread canceller([&] { token.cancel(); });
  EXPECT_FALSE(rt::sleep(std::chrono::hours(1), token));
  canceller.join();
}

}  // namespace

namespace {

TEST(Timer, RunsWhenDueInOrderAndNotOnceDisarmed) {
  std::mutex mu;
  std::vector<int> ran;
  rt::CancellationToken all_ran;
  auto now = std::chrono::steady_clock::now();
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
      if (ran.size() == 2) all_ran.cancel();
    };
  };
  // Armed late-first: a timer due before the one the thread waits for wakes it.
  rt::Timer late(now + std::chrono::milliseconds(40), note(2));
  rt::Timer never(now + std::chrono::milliseconds(20), note(99));
  rt::Timer early(now + std::chrono::milliseconds(10), note(1));
  never.disarm();
  ASSERT_TRUE(all_ran.wait_for(std::chrono::seconds(10)));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Timer, PeriodicTicksUntilDisarmedAndDisarmWaitsForARunningAction) {
  std::atomic<int> ticks{0};
  std::atomic<bool> inside{false};
  rt::CancellationToken three;
  rt::Timer timer(
      std::chrono::steady_clock::now(),
      [&] {
        inside = true;
        if (++ticks == 3) three.cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside = false;
      },
      std::chrono::milliseconds(1));
  ASSERT_TRUE(three.wait_for(std::chrono::seconds(10)));
  timer.disarm();
  EXPECT_FALSE(inside.load());
  int after = ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), after);
}

}  // namespace
