#include "core/index/parallel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace vedirivire::core::index
