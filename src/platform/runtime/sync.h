#pragma once

// Synchronization primitives: cancellation tokens, a fair semaphore and a once-cell.
// Every wait here is a blocking region, so a pool worker that waits keeps its pool
// staffed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/runtime.h"

namespace rt {

namespace detail {
// Waits on `cv` until `ready()`, as a blocking region when it has to wait at all.
template <class Pred>
void wait_for_condition(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred ready) {
  if (ready()) return;
  BlockingRegion region;
  cv.wait(lock, ready);
}
// The same with a deadline; returns `ready()` at the end.
template <class Clock, class Duration, class Pred>
bool wait_for_condition_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              std::chrono::time_point<Clock, Duration> deadline, Pred ready) {
  if (ready()) return true;
  BlockingRegion region;
  return cv.wait_until(lock, deadline, ready);
}
}  // namespace detail

class CancellationToken;

// How far a request's work has come, for its client to see. Loops add what they have
// done (rows, bytes, batches, segments) and, where they know it, what there is in
// all; each is one relaxed atomic add, so a loop may report every batch. The units
// are the work's own: a request whose work has several steps adds each step's total
// when it starts, so that `done` keeps rising towards `total`.
class Progress {
 public:
  void add(std::uint64_t done) { done_.fetch_add(done, std::memory_order_relaxed); }
  void add_total(std::uint64_t total) { total_.fetch_add(total, std::memory_order_relaxed); }
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  // 0 while not known.
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
};

// Keeps a cancellation callback registered; destroying it unregisters the callback
// and, if the callback is running on another thread, waits for it to finish.
class CancelCallback {
 public:
  CancelCallback() = default;
  ~CancelCallback() { reset(); }
  CancelCallback(CancelCallback&& other) noexcept : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  CancelCallback& operator=(CancelCallback&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  void reset();

 private:
  friend class CancellationToken;
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// A cheap, copyable cancellation signal. Cancelling is permanent and reaches every
// child token; cancelling a child leaves its parent alone.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled together with this one (and on its own).
  CancellationToken child_token() const;
  // Runs `callback` once on cancellation, on the cancelling thread; at once on this
  // thread when already cancelled.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> callback) const;
  void wait() const;
  // True when cancelled within `timeout`.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // The progress this token's work reports to, or null: set on a request's token
  // before its work starts, and carried to every child token made after that (a
  // query's tasks report to the request that runs it).
  void set_progress(std::shared_ptr<Progress> progress) const;
  Progress* progress() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Semaphore;

// Permits taken from a semaphore; given back when destroyed unless forgotten.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  // Keeps the permits taken for good.
  void forget() { count_ = 0; }
  void release();

  struct State;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
  std::shared_ptr<State> state_;
  std::size_t count_;
};

// A counting semaphore that serves waiters strictly in arrival order: a waiter that
// needs many permits is not overtaken by later ones that need few. Closing it fails
// every waiting and later acquisition; permits already held stay valid. Copies share
// the same semaphore.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for `n` permits; nullopt when the semaphore is (or gets) closed.
  std::optional<SemaphorePermit> acquire(std::size_t n = 1) const;
  // Takes `n` permits only if that needs no wait and nobody is queued before us.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const;
  std::size_t available_permits() const;
  void close() const;
  bool is_closed() const;
  // Callers currently queued (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<SemaphorePermit::State> state_;
};

// A cell set once. `get_or_init` runs one initialiser at a time: concurrent callers
// wait for it and share its value; when it throws, the error goes to its own caller
// only and the next caller (a waiting one, or a later one) runs its initialiser.
// A value, once set, is never replaced.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool initialized() const { return ready_.load(std::memory_order_acquire); }

  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* v = get()) return *v;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (value_) return *value_;
      if (!initializing_) break;
      detail::wait_for_condition(lock, cv_, [&] { return value_.has_value() || !initializing_; });
    }
    initializing_ = true;
    lock.unlock();
    std::optional<T> made;
    try {
      made.emplace(std::forward<F>(init)());
    } catch (...) {
      lock.lock();
      initializing_ = false;
      lock.unlock();
      cv_.notify_all();
      throw;
    }
    lock.lock();
    initializing_ = false;
    if (!value_) {
      value_.emplace(std::move(*made));
      ready_.store(true, std::memory_order_release);
    }
    lock.unlock();
    cv_.notify_all();
    return *value_;
  }

  // Sets the value unless one is set already; false (and `value` unused) then.
  bool set(T value) {
    std::unique_lock lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    lock.unlock();
    cv_.notify_all();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool initializing_ = false;
  std::atomic<bool> ready_{false};
};

}  // namespace rt
