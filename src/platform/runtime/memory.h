#pragma once

// Large blocks of query memory (group and join tables, per-group states, built
// columns, sorted runs) come from a pool the process keeps across queries. Queries
// take and free hundreds of megabytes of such blocks; given back to the kernel, each
// comes back as fresh pages, a page fault per 4 KiB (some 20 µs each on a virtual
// machine, and each unmapping stalls every CPU running one of the process's threads).
// Kept blocks stay mapped and are handed to the next query that asks for about their
// size, on whichever thread. That holds for a batch's columns too (blocks from 32 KiB
// on): left to malloc's arena per thread, a column freed by one thread was of no use
// to the next query's other threads, whose arenas took fresh pages for theirs.
// Smaller allocations stay with malloc.

#include <cstddef>
#include <new>
#include <vector>

namespace rt {

// Blocks of at least this many bytes come from the pool.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{32} << 10;
// Pool blocks of at least this many bytes are mapped on their own; smaller ones
// come from malloc. Either kind is kept when given back.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{256} << 10;

struct LargeBlock {
  void* data = nullptr;
  // Never written since the kernel mapped it (all zero).
  bool zeroed = false;
};

// A block of at least `bytes` (at least kLargeBlockBytes), 64-byte aligned: a kept
// one of about that size (under kMappedBlockBytes: of its size class exactly), else
// a fresh one (mapped on its own from kMappedBlockBytes on, from malloc below).
// Throws std::bad_alloc when the system has no memory for it.
LargeBlock take_large_block(std::size_t bytes);
// Gives back a block taken with the same `bytes`. It is kept for the next taker
// while the pool holds at most kept_block_limit() bytes (the longest kept blocks
// going first), else unmapped.
void give_large_block(void* data, std::size_t bytes) noexcept;

struct BlockPoolStats {
  std::size_t kept_bytes = 0;    // blocks kept for reuse
  std::size_t mapped_bytes = 0;  // all blocks mapped (or, the smaller ones, allocated) so far
};
BlockPoolStats block_pool_stats();
// The most the pool keeps: an eighth of the memory, between 64 MiB and 2 GiB, and
// at most what cap_kept_blocks() allowed.
std::size_t kept_block_limit();
// Lowers the most the pool keeps to `bytes` (never raises it): a process whose
// queries are bounded keeps its freed blocks within a share of that bound.
void cap_kept_blocks(std::size_t bytes);

// Hands the memory the process keeps (the pool's blocks, malloc's free memory) back
// to the kernel, for a caller about to judge the process by its resident size.
void release_free_memory();
// Hands the pages of malloc's free memory back to the kernel, in every arena, and
// leaves the pool's blocks kept. A thread's arena reuses what is freed to it only for
// the threads that share it: a long-running process whose caches keep replacing
// their entries (loaded on one thread, evicted on another) comes to hold, spread over
// its arenas, freed memory that grows with its time up and stays resident. Cheap next
// to a query (one pass over each arena's free blocks); what the process then takes
// again comes as fresh pages.
void release_free_heap();

// A std::allocator whose large arrays come from the pool.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (n > max_size()) throw std::bad_array_new_length();
    if (bytes >= kLargeBlockBytes) return static_cast<T*>(take_large_block(bytes).data);
    return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBlockBytes) {
      give_large_block(p, bytes);
    } else {
      ::operator delete(p, bytes, std::align_val_t{alignof(T)});
    }
  }
  static constexpr std::size_t max_size() noexcept { return static_cast<std::size_t>(-1) / 2 / sizeof(T); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose large arrays come from the pool.
template <class T>
using PooledVector = std::vector<T, PoolAllocator<T>>;

}  // namespace rt
