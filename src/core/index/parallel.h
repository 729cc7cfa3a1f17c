#pragma once

// Splitting a range over the data-parallel pool (the process CPU pool).

#include <cstddef>
#include <functional>

namespace vedirivire::core::index {

// Calls body(begin, end) over pieces of [0, n) of at least `grain` items, on the CPU
// pool, and returns when every piece is done (rethrowing the first failure).
void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

// Calls body(task, item) for every item of [0, n), each once, and returns when every
// call has ended (rethrowing the first failure, in item order). The calling thread is
// task 0; up to `tasks` - 1 tasks of the CPU pool join it, every task taking the next
// item not yet taken (so items go out in order). Fewer tasks run inside a SerialScope
// (none but the caller), for fewer items, and when other such runs are under way: the
// runs in progress share the processors, so that many calls at once each keep to
// about their share. While the requests in flight (rt::RequestInFlight) are more than
// half the processors the caller runs every item itself. A pool task that has not started by the time
// the items ran out is dropped.
void parallel_each(std::size_t n, std::size_t tasks, const std::function<void(std::size_t, std::size_t)>& body);

// While one lives, parallel_for called on its thread runs every piece on that thread:
// work kept to one thread of low priority stays there.
class SerialScope {
 public:
  SerialScope();
  ~SerialScope();
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;

 private:
  bool outer_;
};

}  // namespace vedirivire::core::index
