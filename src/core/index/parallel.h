#pragma once

// Splitting a range over the data-parallel pool (the process CPU pool).

#include <cstddef>
#include <functional>

namespace vedirivire::core::index {

// Calls body(begin, end) over pieces of [0, n) of at least `grain` items, on the CPU
// pool, and returns when every piece is done (rethrowing the first failure).
void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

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
