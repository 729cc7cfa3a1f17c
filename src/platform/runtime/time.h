#pragma once

// Sleeps and interval timers. They block the calling thread; on a pool worker the
// wait is a blocking region.

#include <chrono>
#include <cstdint>
#include <functional>

namespace rt {

class CancellationToken;

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

void sleep(Duration duration);
void sleep_until(Instant deadline);
// Sleeps unless cancelled first; false when the token cut the sleep short.
bool sleep(Duration duration, const CancellationToken& token);

// Ticks at a fixed period. The first tick completes at once; later ticks are due at
// start + k * period. A tick that is late completes at once, so missed ticks are
// caught up in a burst.
class Interval {
 public:
  // `period` must be positive.
  explicit Interval(Duration period);
  Interval(Instant start, Duration period);

  // Waits for the next tick and returns the time it was due.
  Instant tick();
  // Like tick(); false when cancelled before the tick was due.
  bool tick(const CancellationToken& token);
  // The next tick is due one period from now.
  void reset();
  Duration period() const { return period_; }

 private:
  Instant next_;
  Duration period_;
};

// An action that the process's timer thread runs once its time has come (and again
// every `period`, when one is given) unless it is disarmed first. One thread serves
// every timer of the process, so arming and disarming cost a lock and a map entry,
// and the thread is woken only when a new timer is due before the one it waits
// for. Actions must be short: they run one after another.
class Timer {
 public:
  Timer() = default;
  Timer(Instant at, std::function<void()> action, Duration period = Duration::zero());
  ~Timer() { disarm(); }
  Timer(Timer&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Once it returns the action does not run again and is not running (unless it is
  // called from the action itself).
  void disarm();

 private:
  std::uint64_t id_ = 0;
};

}  // namespace rt
