#pragma once

#include "platform/engine/common/error.h"
#include "platform/engine/sql/stack.h"

namespace engine {

// Goes on with a recursive walk over a statement on a new stack segment of the
// thread: called when stack_nearly_full(), with `fn` the walk's next step. When no
// more stack may be had it fails with a planning error; `what` names the walk.
template <class F>
decltype(auto) walk_on_new_stack(const char* what, F&& fn) {
  return on_new_stack(std::forward<F>(fn), [what] {
    plan_err(
        "The statement nests too deeply for the stack while {}: reduce the nesting of its expressions or subqueries",
        what);
  });
}

}  // namespace engine
