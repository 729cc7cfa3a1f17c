#include "platform/engine/sql/stack.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace engine {

namespace {

// What must remain below a checked frame: the work until the next check (a kernel,
// formatting, a thrown error's unwinding) runs on it.
constexpr std::uintptr_t kReserve = 512 * 1024;

// The lowest usable address of this thread's stack (it grows downwards), 0 when unknown.
std::uintptr_t stack_limit() {
  thread_local std::uintptr_t limit = [] {
    std::uintptr_t low = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return low;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
    return low;
  }();
  return limit;
}

}  // namespace

bool stack_nearly_full() {
  std::uintptr_t low = stack_limit();
  if (low == 0) return false;
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < low + kReserve;
}

}  // namespace engine
