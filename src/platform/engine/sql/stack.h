#pragma once

namespace engine {

// Whether less than a safe reserve of the calling thread's stack remains. The
// recursive walks over a statement (parsing, planning, rewriting, evaluating) check
// it, so that a statement nested too deeply for the thread's stack ends with an
// error instead of overflowing it.
bool stack_nearly_full();

}  // namespace engine
