#pragma once

// Memory accounting: operators hold a MemoryReservation against a pool; a pool with
// a limit refuses growth past it with a "Resources exhausted" error.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/arrow/buffer.h"

namespace engine {

class MemoryReservation;

class MemoryPool : public std::enable_shared_from_this<MemoryPool> {
 public:
  virtual ~MemoryPool() = default;
  // Grows the reservation's share by n bytes or throws "Resources exhausted".
  virtual void try_grow(const MemoryReservation& r, size_t n) = 0;
  virtual void shrink(const MemoryReservation& r, size_t n) = 0;
  virtual size_t reserved() const = 0;
  // The limit, SIZE_MAX without one.
  virtual size_t limit() const = 0;
  // The most reserved at once since the last call (or the pool's start), and from
  // now on what is reserved now: a caller finishing a statement learns whether the
  // statements since took much memory, so freed memory is worth handing back.
  virtual size_t take_peak() { return reserved(); }
};

using MemoryPoolPtr = std::shared_ptr<MemoryPool>;

// First come, first served up to a limit.
class GreedyMemoryPool final : public MemoryPool {
 public:
  explicit GreedyMemoryPool(size_t limit) : limit_(limit) {}
  void try_grow(const MemoryReservation& r, size_t n) override;
  void shrink(const MemoryReservation& r, size_t n) override;
  size_t reserved() const override { return used_.load(); }
  size_t limit() const override { return limit_; }
  size_t take_peak() override;

 private:
  size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
};

class UnboundedMemoryPool final : public MemoryPool {
 public:
  void try_grow(const MemoryReservation&, size_t n) override { used_ += n; }
  void shrink(const MemoryReservation&, size_t n) override { used_ -= n; }
  size_t reserved() const override { return used_.load(); }
  size_t limit() const override { return SIZE_MAX; }

 private:
  std::atomic<size_t> used_{0};
};

// A consumer's share of a pool; freed on destruction.
class MemoryReservation {
 public:
  MemoryReservation(MemoryPoolPtr pool, std::string consumer)
      : pool_(std::move(pool)), consumer_(std::move(consumer)) {}
  ~MemoryReservation() { free(); }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  const std::string& consumer() const { return consumer_; }
  const MemoryPoolPtr& pool() const { return pool_; }
  size_t size() const { return size_; }
  void try_grow(size_t n);
  void shrink(size_t n);
  // Grows or shrinks to exactly n bytes.
  void try_resize(size_t n);
  size_t free();

 private:
  MemoryPoolPtr pool_;
  std::string consumer_;
  size_t size_ = 0;
};

// Charges the memory of builders growing on a thread of a query to `pool` (see
// arrow::BuildCharge): a column or value built past the limit fails as it grows.
arrow::BuildChargePtr make_build_charge(MemoryPoolPtr pool);

}  // namespace engine
