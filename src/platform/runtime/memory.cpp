#include "platform/runtime/memory.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_POOL_BYPASSED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZV_POOL_BYPASSED 1
#endif
#endif

namespace rt {

namespace {

// Blocks of at least this size are mapped at a boundary of it and asked to be
// backed by huge pages: one fault then maps 2 MiB instead of 4 KiB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Sizes round up to a quarter of their power of two (at most a fifth is wasted):
// blocks of a table grown by doubling, or of a column of about the same length,
// fall in one class and are reused by the next query.
std::size_t class_bytes(std::size_t bytes) {
  int top = std::bit_width(bytes) - 1;
  std::size_t step = std::size_t{1} << (top - 2);
  return (bytes + step - 1) & ~(step - 1);
}

void* map_block(std::size_t bytes) {
  std::size_t span = bytes >= kHugePage ? bytes + kHugePage : bytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  if (span == bytes) return raw;
  auto at = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  std::size_t head = start - at;
  std::size_t tail = span - head - bytes;
  if (head > 0) munmap(raw, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(start + bytes), tail);
  auto* p = reinterpret_cast<void*>(start);
#if defined(MADV_HUGEPAGE)
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the block works the same
#endif
  return p;
}

// Blocks under kMappedBlockBytes (a batch's columns) are kept apart from the mapped
// ones, up to medium_kept_limit() of kept_block_limit(); the mapped ones keep to the
// rest, so that both together stay within kept_block_limit().
constexpr std::size_t kMediumKeptBytes = std::size_t{256} << 20;
std::size_t medium_kept_limit() { return std::min(kMediumKeptBytes, kept_block_limit() / 4); }
std::size_t mapped_kept_limit() { return kept_block_limit() - medium_kept_limit(); }

// Kept blocks are looked up by size class; each remembers when it was given back,
// so that the pool, when full, unmaps the block kept longest.
class BlockPool {
 public:
  LargeBlock take(std::size_t bytes) {
    std::size_t cls = class_bytes(bytes);
    {
      std::lock_guard lock(mu_);
      // The smallest kept block of the class or of a larger one up to twice its size.
      for (auto it = kept_.lower_bound(cls); it != kept_.end() && it->first <= 2 * cls;) {
        if (it->second.empty()) {
          it = kept_.erase(it);
          continue;
        }
        void* p = it->second.back().first;
        it->second.pop_back();
        kept_bytes_ -= it->first;
        taken_[p] = it->first;
        return {p, false};
      }
    }
    void* p = map_block(cls);
    std::lock_guard lock(mu_);
    taken_[p] = cls;
    mapped_bytes_ += cls;
    return {p, true};
  }

  void give(void* p, std::size_t bytes) noexcept {
    std::vector<std::pair<void*, std::size_t>> unmap;
    {
      std::lock_guard lock(mu_);
      std::size_t cls = class_bytes(bytes);
      if (auto it = taken_.find(p); it != taken_.end()) {
        cls = it->second;
        taken_.erase(it);
      }
      std::size_t limit = mapped_kept_limit();
      if (cls > limit) {
        unmap.emplace_back(p, cls);
      } else {
        while (kept_bytes_ + cls > limit) unmap.push_back(evict_oldest());
        kept_[cls].emplace_back(p, ++clock_);
        kept_bytes_ += cls;
      }
    }
    for (auto [q, n] : unmap) munmap(q, n);
  }

  void release() {
    std::vector<std::pair<void*, std::size_t>> unmap;
    {
      std::lock_guard lock(mu_);
      for (auto& [cls, blocks] : kept_)
        for (auto& b : blocks) unmap.emplace_back(b.first, cls);
      kept_.clear();
      kept_bytes_ = 0;
    }
    for (auto [q, n] : unmap) munmap(q, n);
  }

  BlockPoolStats stats() {
    std::lock_guard lock(mu_);
    return {kept_bytes_, mapped_bytes_};
  }

 private:
  std::pair<void*, std::size_t> evict_oldest() {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.empty()) continue;
      // Blocks of a class lie in the order they came back: the front is the oldest.
      if (oldest == kept_.end() || it->second.front().second < oldest->second.front().second) oldest = it;
    }
    std::pair<void*, std::size_t> out{oldest->second.front().first, oldest->first};
    oldest->second.erase(oldest->second.begin());
    kept_bytes_ -= oldest->first;
    return out;
  }

  std::mutex mu_;
  // Per class, (block, when given back) in the order they came back.
  std::map<std::size_t, std::vector<std::pair<void*, std::uint64_t>>> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t mapped_bytes_ = 0;
  std::uint64_t clock_ = 0;
  // Blocks handed out, with the class they were mapped with.
  std::unordered_map<void*, std::size_t> taken_;
};

// Blocks under kMappedBlockBytes (a batch's columns) come from malloc and are kept
// in stacks per size class, each with a lock of its own (many threads take and
// give them, per batch), up to medium_kept_limit() in all; a block is handed out only
// for a size of its own class, so giving it back needs no look-up.

class MediumPool {
 public:
  MediumPool() {
    for (std::size_t b = kLargeBlockBytes; b < kMappedBlockBytes; b = class_bytes(b + 1)) classes_[index(b)].bytes = b;
  }

  static bool serves(std::size_t bytes) { return class_bytes(bytes) < kMappedBlockBytes; }

  LargeBlock take(std::size_t bytes) {
    std::size_t cls = class_bytes(bytes);
    auto& c = classes_[index(cls)];
    std::size_t home = home_shard();
    // The thread's own shard, then any other one not busy.
    for (std::size_t k = 0; k < kShards; ++k) {
      auto& sh = c.shards[(home + k) % kShards];
      std::unique_lock lock(sh.mu, std::defer_lock);
      if (k == 0) {
        lock.lock();
      } else if (!lock.try_lock()) {
        continue;
      }
      if (!sh.kept.empty()) {
        void* p = sh.kept.back();
        sh.kept.pop_back();
        kept_bytes_.fetch_sub(cls, std::memory_order_relaxed);
        return {p, false};
      }
    }
    void* p = std::aligned_alloc(64, cls);
    if (p == nullptr) throw std::bad_alloc();
    allocated_bytes_.fetch_add(cls, std::memory_order_relaxed);
    return {p, false};
  }

  void give(void* p, std::size_t bytes) noexcept {
    std::size_t cls = class_bytes(bytes);
    if (kept_bytes_.fetch_add(cls, std::memory_order_relaxed) + cls <= medium_kept_limit()) {
      auto& sh = classes_[index(cls)].shards[home_shard()];
      std::lock_guard lock(sh.mu);
      try {
        sh.kept.push_back(p);
        return;
      } catch (...) {
        // No room for the entry: the block goes back to malloc.
      }
    }
    kept_bytes_.fetch_sub(cls, std::memory_order_relaxed);
    std::free(p);
  }

  void release() {
    for (auto& c : classes_) {
      for (auto& sh : c.shards) {
        std::vector<void*> blocks;
        {
          std::lock_guard lock(sh.mu);
          blocks.swap(sh.kept);
        }
        for (void* p : blocks) std::free(p);
        kept_bytes_.fetch_sub(blocks.size() * c.bytes, std::memory_order_relaxed);
      }
    }
  }

  std::size_t kept_bytes() const { return kept_bytes_.load(std::memory_order_relaxed); }
  std::size_t allocated_bytes() const { return allocated_bytes_.load(std::memory_order_relaxed); }

 private:
  // Each class's blocks lie in a few shards, so that threads taking and giving
  // blocks of one size at once seldom meet at one lock.
  static constexpr std::size_t kShards = 8;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<void*> kept;
  };
  struct Class {
    std::array<Shard, kShards> shards;
    std::size_t bytes = 0;
  };
  // Classes from kLargeBlockBytes up to kMappedBlockBytes, four per power of two.
  static constexpr int kFirstPower = std::bit_width(kLargeBlockBytes) - 1;
  static constexpr std::size_t kClasses = 4 * static_cast<std::size_t>(std::bit_width(kMappedBlockBytes) - 1 - kFirstPower);
  static std::size_t index(std::size_t cls) {
    int top = std::bit_width(cls) - 1;
    return static_cast<std::size_t>(top - kFirstPower) * 4 + ((cls >> (top - 2)) & 3);
  }
  // A shard per thread, dealt in turn.
  static std::size_t home_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t home = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return home;
  }

  std::array<Class, kClasses> classes_;
  std::atomic<std::size_t> kept_bytes_{0};
  std::atomic<std::size_t> allocated_bytes_{0};
};

// Smaller allocations stay with malloc, an arena per thread. Blocks of the pool's
// mapped size and more that do not come from the pool are mapped and unmapped on their own
// (left alone, glibc raises that threshold up to 32 MiB as mapped blocks are freed,
// after which such blocks sit in the arenas' heaps and stay resident: a long write's
// buffers then grew the process with its input). The arenas keep a top pad of what
// is freed to them, so that a query does not take its pages afresh; 2 MiB only:
// malloc_trim (release_free_memory()) trims the top of the main arena alone, so every
// other arena a thread touched kept its whole pad resident, and with a pad of 64 MiB a
// long write grew the process by up to that much per arena its threads came to use.
// Set before main, while there is one thread.
[[maybe_unused]] const bool kAllocatorSettings = [] {
#if defined(__GLIBC__) && !defined(ZV_POOL_BYPASSED)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  mallopt(M_TOP_PAD, 2 << 20);
#endif
  return true;
}();

BlockPool& block_pool() {
  static auto* pool = new BlockPool();  // never destroyed: blocks may be given back during static destruction
  return *pool;
}

MediumPool& medium_pool() {
  static auto* pool = new MediumPool();  // never destroyed, as the block pool
  return *pool;
}

}  // namespace

LargeBlock take_large_block(std::size_t bytes) {
  bytes = std::max(bytes, kLargeBlockBytes);
#if defined(ZV_POOL_BYPASSED)
  // The sanitizers see each block as the heap memory it is (use after free, leaks).
  void* p = std::aligned_alloc(64, (bytes + 63) & ~std::size_t{63});
  if (p == nullptr) throw std::bad_alloc();
  return {p, false};
#else
  if (MediumPool::serves(bytes)) return medium_pool().take(bytes);
  return block_pool().take(bytes);
#endif
}

void give_large_block(void* data, std::size_t bytes) noexcept {
  if (data == nullptr) return;
#if defined(ZV_POOL_BYPASSED)
  (void)bytes;
  std::free(data);
#else
  bytes = std::max(bytes, kLargeBlockBytes);
  if (MediumPool::serves(bytes)) {
    medium_pool().give(data, bytes);
    return;
  }
  block_pool().give(data, bytes);
#endif
}

BlockPoolStats block_pool_stats() {
#if defined(ZV_POOL_BYPASSED)
  return {};
#else
  auto s = block_pool().stats();
  s.kept_bytes += medium_pool().kept_bytes();
  s.mapped_bytes += medium_pool().allocated_bytes();
  return s;
#endif
}

namespace {
std::atomic<std::size_t> kept_block_cap{SIZE_MAX};
}  // namespace

void cap_kept_blocks(std::size_t bytes) {
  std::size_t cur = kept_block_cap.load(std::memory_order_relaxed);
  while (bytes < cur && !kept_block_cap.compare_exchange_weak(cur, bytes, std::memory_order_relaxed)) {
  }
}

std::size_t kept_block_limit() {
  static const std::size_t limit = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    std::size_t total = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                              : std::size_t{8} << 30;
    return std::clamp(total / 8, std::size_t{64} << 20, std::size_t{2} << 30);
  }();
  return std::min(limit, kept_block_cap.load(std::memory_order_relaxed));
}

// Under the sanitizers their allocator holds the heap: glibc's malloc_trim would set
// up glibc's own arenas from whichever thread calls it first, while other threads come
// and go (a thread's exit then failed glibc's "attached_threads > 0" assertion).
void release_free_heap() {
#if defined(__GLIBC__) && !defined(ZV_POOL_BYPASSED)
  malloc_trim(0);
#endif
}

void release_free_memory() {
#if !defined(ZV_POOL_BYPASSED)
  medium_pool().release();
#endif
  block_pool().release();
#if defined(__GLIBC__) && !defined(ZV_POOL_BYPASSED)
  malloc_trim(0);
#endif
}

}  // namespace rt
