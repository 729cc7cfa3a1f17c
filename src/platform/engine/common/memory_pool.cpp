#include "platform/engine/common/memory_pool.h"

#include <fmt/format.h>

#include "platform/engine/common/error.h"

namespace engine {

void GreedyMemoryPool::try_grow(const MemoryReservation& r, size_t n) {
  size_t cur = used_.load();
  while (true) {
    if (cur + n > limit_) {
      throw_engine_error(EngineError::Kind::ResourcesExhausted,
                         fmt::format("Failed to allocate additional {} bytes for {} with {} bytes already allocated "
                                     "for this reservation - {} bytes remain available for the total pool",
                                     n, r.consumer(), r.size(), limit_ - std::min(cur, limit_)));
    }
    if (used_.compare_exchange_weak(cur, cur + n)) break;
  }
  const size_t now = cur + n;
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void GreedyMemoryPool::shrink(const MemoryReservation&, size_t n) { used_ -= n; }

size_t GreedyMemoryPool::take_peak() { return peak_.exchange(used_.load(), std::memory_order_relaxed); }

void MemoryReservation::try_grow(size_t n) {
  if (n == 0) return;
  pool_->try_grow(*this, n);
  size_ += n;
}

void MemoryReservation::shrink(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  pool_->shrink(*this, n);
  size_ -= n;
}

void MemoryReservation::try_resize(size_t n) {
  if (n > size_) {
    try_grow(n - size_);
  } else {
    shrink(size_ - n);
  }
}

size_t MemoryReservation::free() {
  size_t s = size_;
  if (s > 0 && pool_) pool_->shrink(*this, s);
  size_ = 0;
  return s;
}

namespace {

class PoolBuildCharge final : public arrow::BuildCharge {
 public:
  explicit PoolBuildCharge(MemoryPoolPtr pool) : pool_(pool), name_(std::move(pool), "values being built") {}
  // The pool is asked directly (the reservation only names the consumer): builders
  // of several threads charge one object.
  void charge(int64_t bytes) override { pool_->try_grow(name_, static_cast<size_t>(bytes)); }
  void release(int64_t bytes) noexcept override { pool_->shrink(name_, static_cast<size_t>(bytes)); }

 private:
  MemoryPoolPtr pool_;
  MemoryReservation name_;
};

}  // namespace

arrow::BuildChargePtr make_build_charge(MemoryPoolPtr pool) {
  if (!pool || pool->limit() == SIZE_MAX) return nullptr;
  return std::make_shared<PoolBuildCharge>(std::move(pool));
}

}  // namespace engine
