#pragma once

// Cancellation checks for loops that can run long without handing on a batch:
// planning and optimisation, an aggregate's final value, a table function's rows,
// the readers of files. Defined with the task context (physical/plan.cpp).

#include <cstdint>

namespace engine {

// Throws the engine's error when the work of the calling thread is cancelled: the
// query of its TaskContextScope (its token or time limit), its partition task, or
// the request it serves (planning, a table function, a reader). For loops that can
// run long without handing on a batch.
void check_cancelled_here();

// Counts the steps of such a loop and checks once `every` steps have passed; a
// step may weigh more than one (the edges a node's visit walks).
class CancelPoint {
 public:
  explicit CancelPoint(std::uint64_t every = 4096) : every_(every) {}
  void tick(std::uint64_t steps = 1) {
    count_ += steps;
    if (count_ < every_) return;
    count_ = 0;
    check_cancelled_here();
  }

 private:
  std::uint64_t every_;
  std::uint64_t count_ = 0;
};

}  // namespace engine
