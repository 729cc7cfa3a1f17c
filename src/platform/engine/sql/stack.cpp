#include "platform/engine/sql/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#define ZV_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_STACK_ASAN 1
#endif
#endif
#ifdef ZV_STACK_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace engine {

namespace {

#ifdef ZV_STACK_ASAN
// Instrumented frames are larger than plain ones: about eight times in the parser.
constexpr std::size_t kFrameScale = 8;
#else
constexpr std::size_t kFrameScale = 1;
#endif

// What must remain below a checked frame: the work until the next check (a kernel,
// formatting, a thrown error's unwinding) runs on it. A walk that finds less goes on
// in a segment; one that finds less than half of it fails instead, since then a
// recursion that does not check (an optimizer pass calling a checked walk at each of
// its levels) is what uses the stack up, and moving the callee would not stop it.
constexpr std::uintptr_t kReserve = 512 * 1024 * kFrameScale;
// One segment, and how many one thread may stack up: 12 MiB besides a thread's usual
// 8 MiB (scaled with the frames), room for the default limit of 1000 levels of any
// kind. It also bounds how deep the checked walks may build a statement's trees
// whatever the limit is set to, which matters since walks that are not checked
// (typing an expression, destroying a plan) run on the thread's own stack.
constexpr std::size_t kSegmentBytes = std::size_t{4} * 1024 * 1024 * kFrameScale;
constexpr std::size_t kMaxSegments = 3;

struct ThreadStack {
  std::uintptr_t low = 0;  // lowest usable address of the stack running now, 0 when unknown
  bool known = false;
  std::size_t segments = 0;  // segments the thread runs on now, nested
};

thread_local ThreadStack tl_stack;

// The lowest usable address of this thread's own stack (it grows downwards), 0 when unknown.
std::uintptr_t own_stack_low() {
  std::uintptr_t low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return low;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
  pthread_attr_destroy(&attr);
  return low;
}

std::uintptr_t stack_low() {
  ThreadStack& s = tl_stack;
  if (!s.known) {
    s.low = own_stack_low();
    s.known = true;
  }
  return s.low;
}

// One switch onto a segment and back.
struct Hop {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  std::exception_ptr error;
  ucontext_t back{};
  ucontext_t there{};
#ifdef ZV_STACK_ASAN
  const void* back_bottom = nullptr;
  std::size_t back_size = 0;
#endif
};

thread_local Hop* tl_hop = nullptr;

void segment_main() {
  Hop* hop = tl_hop;
#ifdef ZV_STACK_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &hop->back_bottom, &hop->back_size);
#endif
  try {
    hop->fn(hop->arg);
  } catch (...) {
    hop->error = std::current_exception();
  }
#ifdef ZV_STACK_ASAN
  // Leaving for good: the segment's fake frames go with it.
  __sanitizer_start_switch_fiber(nullptr, hop->back_bottom, hop->back_size);
#endif
  setcontext(&hop->back);
  std::abort();  // setcontext returns only on failure
}

}  // namespace

bool stack_nearly_full() {
  std::uintptr_t low = stack_low();
  if (low == 0) return false;
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < low + kReserve;
}

namespace detail {

bool run_on_new_stack(void (*fn)(void*), void* arg) {
  ThreadStack& s = tl_stack;
  if (s.segments >= kMaxSegments) return false;
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_low() + kReserve / 2) return false;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t mapped = kSegmentBytes + page;
  void* mem = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (mem == MAP_FAILED) return false;
  struct Unmap {
    void* mem;
    std::size_t size;
    ~Unmap() { munmap(mem, size); }
  } unmap{mem, mapped};
  // A page that faults below the segment, as below a thread's own stack.
  if (mprotect(mem, page, PROT_NONE) != 0) return false;
  char* bottom = static_cast<char*>(mem) + page;

  Hop hop;
  hop.fn = fn;
  hop.arg = arg;
  if (getcontext(&hop.there) != 0) return false;
  hop.there.uc_stack.ss_sp = bottom;
  hop.there.uc_stack.ss_size = kSegmentBytes;
  hop.there.uc_link = nullptr;
  makecontext(&hop.there, segment_main, 0);

  const std::uintptr_t saved_low = s.low;
  Hop* saved_hop = tl_hop;
  tl_hop = &hop;
  s.low = reinterpret_cast<std::uintptr_t>(bottom);
  ++s.segments;
#ifdef ZV_STACK_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, bottom, kSegmentBytes);
#endif
  int switched = swapcontext(&hop.back, &hop.there);
#ifdef ZV_STACK_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  --s.segments;
  s.low = saved_low;
  tl_hop = saved_hop;
  if (switched != 0) return false;
  if (hop.error) std::rethrow_exception(hop.error);
  return true;
}

}  // namespace detail

}  // namespace engine
