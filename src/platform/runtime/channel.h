#pragma once

// Channels: many-to-one (bounded or unbounded), one-shot, and broadcast.
//
// Sends that fail leave their argument untouched, so nothing is lost: `send(T&&)`
// moves from the value only when it was accepted.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/error.h"
#include "platform/runtime/sync.h"

namespace rt {

enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  const std::size_t capacity;  // 0 = unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;  // by the receiver; no more sends

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
  bool send_closed() const { return closed || !receiver_alive; }
};
}  // namespace detail

template <class T>
class Receiver;

// The sending side; copies are further senders. When the last sender is gone the
// receiver drains what is queued and then sees the end.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_sender(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room; false when the channel is closed (the value is left as it was).
  bool send(T&& value) const {
    std::unique_lock lock(state_->mutex);
    detail::wait_for_condition(lock, state_->writable, [&] { return state_->send_closed() || state_->has_room(); });
    if (state_->send_closed()) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return true;
  }
  bool send(const T& value) const {
    T copy(value);
    return send(std::move(copy));
  }
  TrySend try_send(T&& value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->send_closed()) return TrySend::Closed;
    if (!state_->has_room()) return TrySend::Full;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return TrySend::Sent;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->send_closed();
  }
  std::size_t sender_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive ? 1 : 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side (one per channel). Dropping it closes the channel.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone (or the channel was closed)
  // and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    detail::wait_for_condition(lock, state_->readable, [&] { return !state_->queue.empty() || ended_locked(); });
    return pop_locked(lock);
  }
  // Like recv() but gives up at `deadline` (nullopt then too; see is_ended()).
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    detail::wait_for_condition_until(lock, state_->readable, deadline,
                                     [&] { return !state_->queue.empty() || ended_locked(); });
    return pop_locked(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return pop_locked(lock);
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->writable.notify_all();
  }
  // True when nothing more can ever arrive and the queue is empty.
  bool is_ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && ended_locked();
  }
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t sender_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  bool ended_locked() const { return state_->senders == 0 || state_->closed; }
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return v;
  }
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) values; senders wait for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) base::fail("a bounded channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- one-shot ----

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value and uses up the sender; false (value untouched) when the
  // receiver is gone or a value was already sent.
  bool send(T&& value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->value.emplace(std::move(value));
    }
    drop();
    return true;
  }
  bool send(const T& value) {
    T copy(value);
    return send(std::move(copy));
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value; nullopt when the sender was dropped without sending.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    detail::wait_for_condition(lock, state_->cv, [&] { return state_->value.has_value() || !state_->sender_alive; });
    return take_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::optional<T> take_locked() {
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- broadcast ----

// What a broadcast receiver got: a value, the news that it fell behind by `lagged`
// values that were overwritten (it then continues from the oldest one kept), or the
// end (every sender gone and everything read).
template <class T>
struct BroadcastRecv {
  enum class Status { Value, Lagged, Closed };
  Status status;
  std::optional<T> value;
  std::uint64_t lagged = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  const std::size_t capacity;
  std::deque<T> buffer;        // the newest `capacity` values
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;

  std::uint64_t oldest_seq() const { return next_seq - buffer.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->cv.notify_all();
  }

  // Sends to every current receiver; returns how many there are. With none, the
  // value is not kept (a later subscriber starts after it anyway).
  std::size_t send(T value) const {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->buffer.push_back(std::move(value));
      if (state_->buffer.size() > state_->capacity) state_->buffer.pop_front();
      ++state_->next_seq;
    }
    state_->cv.notify_all();
    return receivers;
  }
  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // Values nobody can read any more are let go rather than kept until overwritten.
    if (--state_->receivers == 0) state_->buffer.clear();
  }

  BroadcastRecv<T> recv() {
    std::unique_lock lock(state_->mutex);
    detail::wait_for_condition(lock, state_->cv, [&] { return next_ < state_->next_seq || state_->senders == 0; });
    return take_locked();
  }
  // Nullopt when nothing is waiting to be read yet.
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (next_ >= state_->next_seq && state_->senders > 0) return std::nullopt;
    return take_locked();
  }
  // A new receiver on the same channel that sees the values sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->next_seq);
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {}

  BroadcastRecv<T> take_locked() {
    using S = typename BroadcastRecv<T>::Status;
    std::uint64_t oldest = state_->oldest_seq();
    if (next_ < oldest) {
      std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return {S::Lagged, std::nullopt, missed};
    }
    if (next_ < state_->next_seq) {
      BroadcastRecv<T> r{S::Value, state_->buffer[next_ - oldest], 0};
      ++next_;
      return r;
    }
    return {S::Closed, std::nullopt, 0};
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next_seq);
}

// A broadcast channel keeping the newest `capacity` (at least 1) values.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) base::fail("a broadcast channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace rt
