#pragma once

#include <cstddef>
#include <functional>

namespace base {

// Runs `fn` on a new thread whose stack is `bytes` large (rounded up to what the
// system accepts) and waits for it to end; an exception of `fn` is rethrown here.
// For work whose depth of calls must not depend on the stack the caller happens to
// have, and for checking that it does not.
void run_with_stack(std::size_t bytes, const std::function<void()>& fn);

}  // namespace base
