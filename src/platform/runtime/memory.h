#pragma once

namespace rt {

// The process keeps the memory it frees for its next allocations (see runtime.cpp).
// This hands that memory back to the kernel, for a caller about to judge the process
// by its resident size.
void release_free_memory();

}  // namespace rt
