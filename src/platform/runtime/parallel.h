#pragma once

// Running the indices of a range on several threads of the calling runtime.

#include <cstddef>
#include <functional>

namespace rt {

// Runs fn(0) .. fn(n - 1) on up to `workers` threads: the calling one and tasks of
// its runtime (the CPU pool from a thread on none), each taking the next index
// until none is left, and returns once every index taken has run. Tasks that have
// not started when the caller runs out of indices are dropped. The first failure
// stops the hand-out and is rethrown once every started task has ended.
void parallel_for(std::size_t workers, std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace rt
