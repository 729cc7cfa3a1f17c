#include "platform/runtime/sync.h"

#include "platform/runtime/lock.h"

#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"

#include <algorithm>
#include <list>
#include <map>
#include <thread>
#include <vector>

namespace rt {

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

std::unique_lock<std::mutex> lock_spinning(std::mutex& mu) {
  // Tries spaced out by a growing number of pauses, a few microseconds in all,
  // so that the spinners do not keep the lock's line from its holder.
  for (int round = 0; round < 12; ++round) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
    for (int i = 0; i < (1 << std::min(round, 5)); ++i) cpu_relax();
  }
  return std::unique_lock<std::mutex>(mu);
}

// ---- cancellation ----

struct CancellationToken::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback running right now, so that unregistering it can wait for its end.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<Progress> progress;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      kids.swap(children);
      cv.notify_all();
      // Callbacks run one at a time without the lock, so they may use the token.
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        auto id = it->first;
        auto fn = std::move(it->second);
        callbacks.erase(it);
        running_id = id;
        running_thread = std::this_thread::get_id();
        lock.unlock();
        fn();
        lock.lock();
        running_id = 0;
        cv.notify_all();
      }
    }
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  void unregister(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    if (running_id == id && running_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running_id != id; });
    }
  }
};

void CancelCallback::reset() {
  if (state_ && id_ != 0) std::static_pointer_cast<CancellationToken::State>(state_)->unregister(id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::set_progress(std::shared_ptr<Progress> progress) const {
  std::lock_guard lock(state_->mutex);
  state_->progress = std::move(progress);
}

Progress* CancellationToken::progress() const {
  // Set before the work that reads it starts, and kept while the token lives.
  return state_->progress.get();
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    child->progress = state_->progress;
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto& kids = state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->cancel();
  return CancellationToken(std::move(child));
}

CancelCallback CancellationToken::on_cancel(std::function<void()> callback) const {
  CancelCallback registration;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      registration.id_ = state_->next_id++;
      registration.state_ = state_;
      state_->callbacks.emplace(registration.id_, std::move(callback));
      return registration;
    }
  }
  callback();
  return registration;
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mutex);
  detail::wait_for_condition(lock, state_->cv, [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return detail::wait_for_condition_until(lock, state_->cv, std::chrono::steady_clock::now() + timeout,
                                          [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

namespace {
thread_local const CancellationToken* tl_current = nullptr;
std::atomic<std::size_t> g_in_flight{0};
}  // namespace

RequestInFlight::RequestInFlight() { g_in_flight.fetch_add(1, std::memory_order_relaxed); }
RequestInFlight::~RequestInFlight() { g_in_flight.fetch_sub(1, std::memory_order_relaxed); }
std::size_t requests_in_flight() { return g_in_flight.load(std::memory_order_relaxed); }
bool requests_crowd_the_processors() {
  const std::size_t in_flight = requests_in_flight();
  return in_flight > 1 && in_flight * 2 > available_parallelism();
}

const CancellationToken* current_cancellation() { return tl_current; }

bool current_cancelled() { return tl_current != nullptr && tl_current->is_cancelled(); }

CancellationScope::CancellationScope(CancellationToken token) : token_(std::move(token)), saved_(tl_current) {
  tl_current = &token_;
}

CancellationScope::~CancellationScope() { tl_current = saved_; }

// ---- semaphore ----

struct SemaphorePermit::State {
  struct Waiter {
    std::size_t needed;
    bool granted = false;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t available;
  bool closed = false;
  // Waiters in arrival order; a granted waiter stays until it wakes and removes itself.
  std::list<Waiter> waiters;

  explicit State(std::size_t permits) : available(permits) {}

  // Hands permits to the queue head while they suffice; no waiter is skipped.
  bool grant_locked() {
    bool any = false;
    for (auto& w : waiters) {
      if (w.granted) continue;
      if (w.needed > available) break;
      available -= w.needed;
      w.granted = true;
      any = true;
    }
    return any;
  }

  void release(std::size_t n) {
    bool woke;
    {
      std::lock_guard lock(mutex);
      available += n;
      woke = grant_locked();
    }
    if (woke) cv.notify_all();
  }

  bool has_ungranted_locked() const {
    for (auto& w : waiters) {
      if (!w.granted) return true;
    }
    return false;
  }
};

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (state_ && count_ > 0) state_->release(count_);
  count_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<SemaphorePermit::State>(permits)) {}

std::optional<SemaphorePermit> Semaphore::acquire(std::size_t n) const {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  if (!state_->has_ungranted_locked() && state_->available >= n) {
    state_->available -= n;
    return SemaphorePermit(state_, n);
  }
  auto it = state_->waiters.insert(state_->waiters.end(), {n, false});
  detail::wait_for_condition(lock, state_->cv, [&] { return it->granted || state_->closed; });
  bool granted = it->granted;
  state_->waiters.erase(it);
  if (!granted) return std::nullopt;
  return SemaphorePermit(state_, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->has_ungranted_locked() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) const { state_->release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

void Semaphore::close() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (auto& w : state_->waiters) n += w.granted ? 0 : 1;
  return n;
}

}  // namespace rt
