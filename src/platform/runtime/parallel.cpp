/*
 * Shares a loop out through one atomic counter kept on the caller's stack, which is why the caller
 * aborts or joins the tasks it holds before returning.
 */
#include "platform/runtime/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.h"

namespace rt {

void parallel_for(std::size_t workers, std::size_t n, const std::function<void(std::size_t)>& fn) {
  workers = std::min(workers, n);
  // Zero workers also lands here, so the indices still run, in order.
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  struct State {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::exception_ptr error;
  };
  State st;
  auto work = [&st, &fn, n] {
    try {
      while (!st.failed.load(std::memory_order_relaxed)) {
        // The counter overshoots: with n = 5 and 3 workers it ends at 8 if nothing throws.
        std::size_t i = st.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        fn(i);
      }
    } catch (...) {
      std::lock_guard lock(st.mu);
      if (!st.error) st.error = std::current_exception();
      st.failed.store(true, std::memory_order_relaxed);
    }
  };
  auto handle = Handle::try_current();
  std::vector<JoinHandle<void>> tasks;
  try {
    // Starts at 1 because the caller is a worker too.
    for (std::size_t k = 1; k < workers; ++k) tasks.push_back(handle ? handle->spawn(work) : spawn_cpu(work));
  } catch (...) {
    // Spawning failed: what was spawned still runs below; the rest runs here.
  }
  work();
  for (auto& t : tasks) {
    // An aborted task never ran, so it never touches `st`.
    if (t.abort()) continue;
    try {
      t.join();
    } catch (...) {
      // A task dropped by its runtime's shutdown took no index.
    }
  }
  if (st.error) std::rethrow_exception(st.error);
}

}  // namespace rt
