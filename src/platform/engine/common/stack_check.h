#pragma once

#include "platform/engine/common/error.h"
#include "platform/engine/sql/stack.h"

namespace engine {

// Fails with a planning error when the thread's stack is nearly full: the recursive
// walks over a statement call it so that one nested too deeply ends with an error.
// `what` names the step that met it.
inline void check_stack(const char* what) {
  if (stack_nearly_full())
    plan_err(
        "The statement nests too deeply for the stack while {}: reduce the nesting of its expressions or subqueries",
        what);
}

}  // namespace engine
