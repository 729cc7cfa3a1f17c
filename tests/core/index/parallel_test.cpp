#include "core/index/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::index {
namespace {

struct Seen {
  std::set<std::thread::id> threads;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
};

Seen run(std::size_t n) {
  Seen seen;
  std::mutex lock;
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    std::lock_guard guard(lock);
    seen.threads.insert(std::this_thread::get_id());
    seen.pieces.emplace_back(b, e);
  });
  return seen;
}

// Within a serial scope every piece runs on the calling thread, as one piece; the
// scope ends with its life and nested scopes keep the outer one.
TEST(ParallelFor, SerialScopeKeepsEveryPieceOnTheCallingThread) {
  {
    SerialScope outer;
    {
      SerialScope inner;
    }
    Seen seen = run(64);
    EXPECT_EQ(seen.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    ASSERT_EQ(seen.pieces.size(), 1u);
    EXPECT_EQ(seen.pieces[0], (std::pair<std::size_t, std::size_t>{0, 64}));
  }
  // Outside the scope the range is still covered exactly once, in pieces.
  Seen seen = run(64);
  std::vector<bool> covered(64, false);
  for (auto [b, e] : seen.pieces) {
    for (std::size_t i = b; i < e; ++i) {
      EXPECT_FALSE(covered[i]) << i;
      covered[i] = true;
    }
  }
  for (std::size_t i = 0; i < 64; ++i) EXPECT_TRUE(covered[i]) << i;
}

// Every item runs once, by a task below the number asked for; the first failure in
// item order comes back once all have ended; a serial scope keeps every item on the
// calling thread as task 0.
TEST(ParallelEach, EachItemOnceFailuresInItemOrderSerialScopeOnTheCaller) {
  for (std::size_t tasks : {1u, 3u, 64u}) {
    std::mutex lock;
    std::vector<int> seen(100, 0);
    parallel_each(100, tasks, [&](std::size_t task, std::size_t item) {
      std::lock_guard guard(lock);
      EXPECT_LT(task, tasks);
      ++seen[item];
    });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << tasks << " " << i;
  }
  std::atomic<int> ran{0};
  try {
    parallel_each(50, 4, [&](std::size_t, std::size_t item) {
      ran.fetch_add(1);
      if (item == 7 || item == 30) throw std::runtime_error("item " + std::to_string(item));
    });
    ADD_FAILURE() << "no failure came back";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 7");
  }
  EXPECT_EQ(ran.load(), 50);
  SerialScope serial;
  std::set<std::thread::id> threads;
  parallel_each(40, 8, [&](std::size_t task, std::size_t) {
    EXPECT_EQ(task, 0u);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  parallel_each(0, 8, [&](std::size_t, std::size_t) { ADD_FAILURE() << "an item of none"; });
}

// While the requests in flight leave processors idle (none, one, or two of at least
// four processors) the items spread over the pool: the first item waits until
// another thread has run one. Once they are more than half the processors every item
// runs on the calling thread, as task 0.
TEST(ParallelEach, BesideRequestsThatCrowdTheProcessorsEveryItemRunsOnTheCaller) {
  const auto before = rt::requests_in_flight();
  ASSERT_EQ(before, 0u);
  const std::size_t processors = rt::available_parallelism();
  // One processor gives the pool nothing to spread over.
  const bool spreads = processors > 1;
  const std::size_t crowd = std::max<std::size_t>(2, processors / 2 + 1);
  for (std::size_t in_flight : {std::size_t{0}, std::size_t{1}, std::size_t{2}, crowd - 1, crowd, crowd + 1}) {
    SCOPED_TRACE(in_flight);
    const bool inline_only = in_flight > 1 && in_flight * 2 > processors;
    EXPECT_EQ(inline_only, in_flight >= crowd);
    std::vector<std::optional<rt::RequestInFlight>> requests(in_flight);
    for (auto& r : requests) r.emplace();
    EXPECT_EQ(rt::requests_in_flight(), in_flight);
    EXPECT_EQ(rt::requests_crowd_the_processors(), inline_only);
    const auto caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable elsewhere;
    bool ran_elsewhere = false;
    std::set<std::thread::id> threads;
    std::vector<int> seen(64, 0);
    parallel_each(64, 4, [&](std::size_t task, std::size_t item) {
      std::unique_lock guard(lock);
      ++seen[item];
      threads.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() != caller) {
        ran_elsewhere = true;
        elsewhere.notify_all();
      }
      if (inline_only) {
        EXPECT_EQ(task, 0u);
      }
      // A deadline only so that a fault fails rather than hangs.
      if (item == 0 && !inline_only && spreads) elsewhere.wait_for(guard, std::chrono::seconds(30), [&] { return ran_elsewhere; });
    });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << i;
    if (inline_only) {
      EXPECT_EQ(threads, std::set<std::thread::id>{caller});
    } else if (spreads) {
      EXPECT_TRUE(ran_elsewhere);
    }
  }
  EXPECT_EQ(rt::requests_in_flight(), before);
}

}  // namespace
}  // namespace vedirivire::core::index
