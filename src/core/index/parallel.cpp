#include "core/index/parallel.h"

#include <algorithm>
#include <vector>

#include "platform/runtime/runtime.h"

namespace vedirivire::core::index {
namespace {
thread_local bool serial = false;
}  // namespace

SerialScope::SerialScope() : outer_(serial) { serial = true; }
SerialScope::~SerialScope() { serial = outer_; }

void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (serial) {
    body(0, n);
    return;
  }
  grain = std::max<std::size_t>(grain, 1);
  std::size_t workers = rt::available_parallelism();
  std::size_t pieces = std::min(workers * 2, (n + grain - 1) / grain);
  if (pieces <= 1) {
    body(0, n);
    return;
  }
  std::size_t step = (n + pieces - 1) / pieces;
  std::vector<rt::JoinHandle<void>> handles;
  handles.reserve(pieces);
  for (std::size_t begin = step; begin < n; begin += step) {
    std::size_t end = std::min(n, begin + step);
    handles.push_back(rt::cpu_pool().spawn([&body, begin, end] { body(begin, end); }));
  }
  std::exception_ptr first;
  try {
    body(0, std::min(n, step));
  } catch (...) {
    first = std::current_exception();
  }
  try {
    rt::join_all(std::move(handles));
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace vedirivire::core::index
