#pragma once

#include <cstdint>

namespace vedirivire::core::cache {

// Options of the index preload: how many bytes of index files it may warm in
// memory, and which kinds of index it warms.
struct PreloadOptions {
  std::uint64_t memory_budget_bytes = 1073741824;
  bool warm_vector = true;
  bool warm_lexical = true;
  bool warm_graph = true;
  // A file that no longer fits in the remaining budget goes to the local disk cache
  // instead of being skipped.
  bool disk_fallback = true;
};

// ROZU_CACHE_GB (unsigned integer of GiB, 0 included) as the memory budget, default
// 1 GiB; all switches on. A count whose bytes overflow 64 bits gives the largest
// budget.
PreloadOptions memory_budget_from_env();

}  // namespace vedirivire::core::cache
