#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

namespace engine {

// Whether less than a safe reserve of the stack the calling thread runs on remains.
// The recursive walks over a statement (parsing, planning, rewriting, evaluating)
// check it and then go on with on_new_stack, so that how deeply a statement may nest
// is set by the parser's nesting limit rather than by the size of the thread's stack
// (which differs between threads, and between builds: sanitizers make frames larger).
bool stack_nearly_full();

namespace detail {
// Runs fn(arg) on a new stack segment of the calling thread and returns true (an
// exception of fn passes through), or returns false without running it when the
// thread already has as much segment stack as it may have.
bool run_on_new_stack(void (*fn)(void*), void* arg);

template <class F>
void call_thunk(void* f) {
  (*static_cast<F*>(f))();
}
}  // namespace detail

// Runs `fn` on a new stack segment of the calling thread (the same thread, so its
// thread-local state is the same) and returns what it returns; its exceptions pass
// through. Calls `exhausted`, which must throw, when no more segment stack may be
// had: the statement then fails with an error instead of overflowing the stack.
template <class F, class E>
std::invoke_result_t<F&> on_new_stack(F&& fn, E&& exhausted) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>);
  if constexpr (std::is_void_v<R>) {
    auto call = [&] { fn(); };
    if (!detail::run_on_new_stack(&detail::call_thunk<decltype(call)>, &call)) exhausted();
  } else {
    std::optional<R> out;
    auto call = [&] { out.emplace(fn()); };
    if (!detail::run_on_new_stack(&detail::call_thunk<decltype(call)>, &call)) {
      exhausted();
      std::abort();  // `exhausted` throws
    }
    return std::move(*out);
  }
}

}  // namespace engine
