#include "platform/runtime/time.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace rt {

void sleep(Duration duration) {
  if (duration <= Duration::zero()) return;
  BlockingRegion region;
  std::this_thread::sleep_for(duration);
}

void sleep_until(Instant deadline) { sleep(deadline - std::chrono::steady_clock::now()); }

bool sleep(Duration duration, const CancellationToken& token) {
  if (token.is_cancelled()) return false;
  return !token.wait_for(duration);
}

Interval::Interval(Duration period) : Interval(std::chrono::steady_clock::now(), period) {}

Interval::Interval(Instant start, Duration period) : next_(start), period_(period) {
  if (period <= Duration::zero()) base::fail("an interval's period must be positive");
}

Instant Interval::tick() {
  Instant due = next_;
  sleep_until(due);
  next_ = due + period_;
  return due;
}

bool Interval::tick(const CancellationToken& token) {
  Instant due = next_;
  auto wait = due - std::chrono::steady_clock::now();
  if (token.is_cancelled() || (wait > Duration::zero() && token.wait_for(wait))) return false;
  next_ = due + period_;
  return true;
}

void Interval::reset() { next_ = std::chrono::steady_clock::now() + period_; }

namespace {

// The timers of the process, served by one thread started with the first of them.
// Made once and never destroyed: the thread may outlive static destruction.
class TimerQueue {
 public:
  static TimerQueue& get() {
    static TimerQueue* queue = new TimerQueue();
    return *queue;
  }

  std::uint64_t arm(Instant at, std::function<void()> action, Duration period) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    due_.emplace(Key{at, id}, Entry{std::move(action), period});
    when_.emplace(id, at);
    if (!started_) {
      started_ = true;
      std::thread([this] { serve(); }).detach();
    } else if (at < wake_at_) {
      wake_at_ = at;
      cv_.notify_one();
    }
    return id;
  }

  void disarm(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (auto it = when_.find(id); it != when_.end()) {
      due_.erase(Key{it->second, id});
      when_.erase(it);
    }
    if (running_ == id && std::this_thread::get_id() != thread_) {
      done_.wait(lock, [&] { return running_ != id; });
    }
  }

 private:
  using Key = std::pair<Instant, std::uint64_t>;
  struct Entry {
    std::function<void()> action;
    Duration period;
  };

  void serve() {
    std::unique_lock lock(mu_);
    thread_ = std::this_thread::get_id();
    while (true) {
      if (due_.empty()) {
        wake_at_ = Instant::max();
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      Instant now = std::chrono::steady_clock::now();
      if (first->first.first > now) {
        wake_at_ = first->first.first;
        cv_.wait_until(lock, wake_at_);
        continue;
      }
      // Awake: a timer armed meanwhile is seen without a notification.
      wake_at_ = Instant::min();
      std::uint64_t id = first->first.second;
      Entry entry = std::move(first->second);
      due_.erase(first);
      running_ = id;
      lock.unlock();
      try {
        entry.action();
      } catch (...) {
        // An action's failure is its own; the other timers go on.
      }
      lock.lock();
      running_ = 0;
      done_.notify_all();
      auto it = when_.find(id);
      if (it == when_.end()) continue;  // disarmed while it ran
      if (entry.period <= Duration::zero()) {
        when_.erase(it);
        continue;
      }
      // A late tick is not caught up: the next one is a period from now.
      Instant next = std::max(it->second + entry.period, std::chrono::steady_clock::now());
      it->second = next;
      due_.emplace(Key{next, id}, std::move(entry));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::map<Key, Entry> due_;
  std::unordered_map<std::uint64_t, Instant> when_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;
  std::thread::id thread_;
  Instant wake_at_ = Instant::max();
  bool started_ = false;
};

}  // namespace

Timer::Timer(Instant at, std::function<void()> action, Duration period)
    : id_(TimerQueue::get().arm(at, std::move(action), period)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    disarm();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Timer::disarm() {
  if (id_ == 0) return;
  TimerQueue::get().disarm(id_);
  id_ = 0;
}

}  // namespace rt
