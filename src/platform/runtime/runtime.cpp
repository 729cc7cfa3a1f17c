#include "platform/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/log.h"
#include "platform/runtime/lock.h"

namespace rt {

std::string_view runtime_kind_name(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::None:
      return "none";
    case RuntimeKind::CurrentThread:
      return "current-thread";
    case RuntimeKind::MultiThread:
      return "multi-thread";
  }
  return "unknown";
}

void panic(std::string message) { throw Panic(std::move(message)); }

bool is_panic(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const base::Error&) {
    return false;
  } catch (...) {
    return true;
  }
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {

namespace {
thread_local Context tl_context;
std::atomic<std::size_t> failing_worker_starts{0};
// Depth of nested blocking regions on this thread; only the outermost one counts.
thread_local int tl_blocking_depth = 0;
}  // namespace

Context& context() { return tl_context; }

ContextGuard::ContextGuard(Scheduler* scheduler) : saved_(tl_context.scheduler) { tl_context.scheduler = scheduler; }
ContextGuard::~ContextGuard() { tl_context.scheduler = saved_; }

// ---- tasks ----

namespace {
thread_local const TaskBase* tl_running_task = nullptr;
}  // namespace

const TaskBase* running_task() { return tl_running_task; }

bool TaskBase::run_if_queued() {
  int expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return false;
  // A task joined inline runs inside the one that joins it.
  const TaskBase* outer = std::exchange(tl_running_task, this);
  execute();
  tl_running_task = outer;
  return true;
}

bool TaskBase::cancel() {
  int expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kFinished, std::memory_order_acq_rel)) return false;
  drop_work();
  complete(std::make_exception_ptr(base::Error::from(TaskCancelled{})));
  return true;
}

void TaskBase::complete(std::exception_ptr error) noexcept {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    done_ = true;
    hook = std::move(on_complete_);
  }
  cv_.notify_all();
  if (hook) hook();
}

bool TaskBase::is_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void TaskBase::wait() {
  std::unique_lock lock(mutex_);
  if (done_) return;
  BlockingRegion region;
  cv_.wait(lock, [&] { return done_; });
}

// ---- the multi-thread pool ----

class PoolScheduler final : public Scheduler {
 public:
  PoolScheduler(std::size_t threads, std::string name) : target_(threads), name_(std::move(name)) {}

  RuntimeKind kind() const override { return RuntimeKind::MultiThread; }

  void start() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < target_; ++i) add_thread_locked();
    auto self = std::static_pointer_cast<PoolScheduler>(shared_from_this());
    retrier_ = std::thread([self] { self->retry_loop(); });
  }

  void schedule(std::shared_ptr<TaskBase> task) override {
    {
      auto lock = lock_spinning(mutex_);
      if (!shutdown_) {
        queue_.push_back(std::move(task));
        dispatch_locked();
        return;
      }
    }
    task->cancel();
  }

  void wait_here(TaskBase& task) override { task.wait(); }

  // A worker is about to block: the pool keeps `target_` workers active for the
  // tasks queued. With none queued nobody is woken now (a wait is often short, and
  // a worker woken for nothing only takes a core from the others on a busy
  // machine); a task queued while the worker blocks finds a worker then.
  void enter_blocking() {
    auto lock = lock_spinning(mutex_);
    --active_;
    if (shutdown_ || active_ >= target_) return;
    if (queue_.size() > woken_) dispatch_locked();
  }

  // The blocked worker is back; a surplus worker parks at its next turn.
  void leave_blocking() {
    auto lock = lock_spinning(mutex_);
    ++active_;
  }

  void shutdown() {
    std::deque<std::shared_ptr<TaskBase>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
      if (retrier_.joinable()) threads.push_back(std::move(retrier_));
      for (Parked* p : idle_) p->cv.notify_all();
      for (Parked* p : spares_) p->cv.notify_all();
      retry_cv_.notify_all();
    }
    for (auto& t : dropped) t->cancel();
    for (auto& t : threads) {
      // A runtime dropped by one of its own tasks cannot join that thread.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  std::size_t target() const { return target_; }
  std::size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  // A worker waiting, idle or parked as a spare. Each has a condition variable of
  // its own, and whoever wakes it takes it off its list first: a wake-up is never
  // spent on a worker already awake, nor lost among several sleepers.
  struct Parked {
    std::condition_variable cv;
    bool woken = false;
  };

  // Under the lock: takes the last worker of `list` (the one that waited least, its
  // cache the warmest) and wakes it.
  static void wake_last(std::vector<Parked*>& list) {
    Parked* p = list.back();
    list.pop_back();
    p->woken = true;
    p->cv.notify_all();
  }

  // Under the lock, with a task queued that no woken worker is on its way to: an
  // idle worker takes it; when there is none and fewer than `target_` workers are
  // active (the others block), a parked spare or a new worker does.
  void dispatch_locked() {
    if (!idle_.empty()) {
      wake_last(idle_);
      ++woken_;
      return;
    }
    if (active_ >= target_) return;
    if (!spares_.empty()) {
      wake_last(spares_);
      ++active_;
      return;
    }
    try {
      add_thread_locked();
    } catch (const std::exception& e) {
      // The pool runs one worker short; the workers blocked may be waiting for the
      // very task queued, so the start is tried again until it succeeds.
      base::log::warn("rt", "could not start a compensating worker: {}", e.what());
      start_failed_ = true;
      retry_cv_.notify_all();
    }
  }

  // After a worker failed to start: every 20 ms, as long as tasks wait with fewer
  // than `target_` workers active, one more is woken or started.
  void retry_loop() {
    std::unique_lock lock(mutex_);
    while (!shutdown_) {
      if (!start_failed_) {
        retry_cv_.wait(lock, [&] { return start_failed_ || shutdown_; });
        continue;
      }
      if (retry_cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return shutdown_; })) break;
      start_failed_ = false;
      while (!start_failed_ && queue_.size() > woken_ && active_ < target_) {
        const std::size_t before = active_ + woken_;
        dispatch_locked();
        if (active_ + woken_ == before) break;
      }
    }
  }

  void add_thread_locked() {
    if (failing_worker_starts.load() > 0) {
      failing_worker_starts.fetch_sub(1);
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused for the test");
    }
    auto self = std::static_pointer_cast<PoolScheduler>(shared_from_this());
    threads_.emplace_back([self] { self->worker_loop(); });
    ++active_;
    ++started_;
  }

  // Under the lock: waits in `list` until woken or shut down; true when woken.
  bool park(std::unique_lock<std::mutex>& lock, std::vector<Parked*>& list, Parked& me) {
    me.woken = false;
    list.push_back(&me);
    me.cv.wait(lock, [&] { return me.woken || shutdown_; });
    if (me.woken) return true;
    std::erase(list, &me);
    return false;
  }

  void worker_loop() {
    {
      std::string n = name_.substr(0, 15);
      pthread_setname_np(pthread_self(), n.c_str());
    }
    tl_context.scheduler = this;
    tl_context.worker_of = this;
    Parked me;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (active_ > target_ && !shutdown_) {
        // Surplus after a blocked worker came back: park until needed again. A
        // task left queued goes to an idle worker meanwhile.
        --active_;
        if (queue_.size() > woken_) dispatch_locked();
        park(lock, spares_, me);  // the waker counted this worker active again
        continue;
      }
      if (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task->run_if_queued();
        task.reset();
        lock = lock_spinning(mutex_);
        continue;
      }
      if (shutdown_) break;
      if (park(lock, idle_, me)) --woken_;
    }
    tl_context = Context{};
  }

  const std::size_t target_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<TaskBase>> queue_;
  std::vector<std::thread> threads_;
  // Workers not blocked and not parked as spares (idle ones included).
  std::size_t active_ = 0;
  std::vector<Parked*> idle_;
  std::vector<Parked*> spares_;
  // Idle workers woken for a task and not yet back at the queue.
  std::size_t woken_ = 0;
  std::size_t started_ = 0;
  bool shutdown_ = false;
  // A worker start failed and is to be tried again (by retrier_).
  bool start_failed_ = false;
  std::condition_variable retry_cv_;
  std::thread retrier_;
};

// ---- the current-thread runtime ----

class CurrentThreadScheduler final : public Scheduler {
 public:
  RuntimeKind kind() const override { return RuntimeKind::CurrentThread; }

  void schedule(std::shared_ptr<TaskBase> task) override {
    {
      std::lock_guard lock(mutex_);
      if (!shutdown_) {
        queue_.push_back(std::move(task));
        return;
      }
    }
    task->cancel();
  }

  // The driving thread runs queued tasks until `task` is done; when nothing is
  // queued, the task is running elsewhere and we simply wait for it.
  void wait_here(TaskBase& task) override {
    while (!task.is_done()) {
      std::shared_ptr<TaskBase> next;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (!next) {
        task.wait();
        return;
      }
      next->run_if_queued();
    }
  }

  void shutdown() {
    std::deque<std::shared_ptr<TaskBase>> dropped;
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      dropped.swap(queue_);
    }
    for (auto& t : dropped) t->cancel();
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<TaskBase>> queue_;
  bool shutdown_ = false;
};

void await_task(TaskBase& task, Scheduler* scheduler) {
  if (scheduler != nullptr && tl_context.scheduler == scheduler) {
    if (task.run_if_queued()) return;
    scheduler->wait_here(task);
    return;
  }
  task.wait();
}

std::shared_ptr<Scheduler> current_scheduler_or_io() {
  if (tl_context.scheduler != nullptr) return tl_context.scheduler->shared_from_this();
  return io_pool().handle().scheduler();
}

}  // namespace detail

// ---- blocking regions ----

BlockingRegion::BlockingRegion() {
  if (detail::tl_blocking_depth++ > 0) return;
  pool_ = detail::tl_context.worker_of;
  if (pool_ != nullptr) pool_->enter_blocking();
}

BlockingRegion::~BlockingRegion() {
  --detail::tl_blocking_depth;
  if (pool_ != nullptr) pool_->leave_blocking();
}

RuntimeKind current_kind() {
  auto* s = detail::tl_context.scheduler;
  return s == nullptr ? RuntimeKind::None : s->kind();
}

// ---- handles and runtimes ----

Handle Handle::current() {
  auto h = try_current();
  if (!h) base::fail("there is no runtime on this thread");
  return *h;
}

void detail::fail_worker_starts(std::size_t n) { detail::failing_worker_starts.store(n); }

std::optional<Handle> Handle::try_current() {
  auto* s = detail::tl_context.scheduler;
  if (s == nullptr) return std::nullopt;
  return Handle(s->shared_from_this());
}

Runtime::Runtime(std::size_t worker_threads, std::string name) {
  if (worker_threads == 0) base::fail("a runtime needs at least one worker thread");
  pool_ = std::make_shared<detail::PoolScheduler>(worker_threads, std::move(name));
  try {
    pool_->start();
  } catch (...) {
    pool_->shutdown();
    throw;
  }
}

Runtime::~Runtime() { pool_->shutdown(); }

void Runtime::shutdown() const { pool_->shutdown(); }

Handle Runtime::handle() const { return Handle(pool_); }
std::size_t Runtime::worker_threads() const { return pool_->target(); }
std::size_t Runtime::thread_count() const { return pool_->thread_count(); }

CurrentThreadRuntime::CurrentThreadRuntime() : scheduler_(std::make_shared<detail::CurrentThreadScheduler>()) {}

CurrentThreadRuntime::~CurrentThreadRuntime() {
  if (scheduler_) static_cast<detail::CurrentThreadScheduler&>(*scheduler_).shutdown();
}

Handle CurrentThreadRuntime::handle() const { return Handle(scheduler_); }

std::size_t available_parallelism() {
  // Searches ask for it on every call; the affinity mask is read again at most once a
  // second (a system call whose lock showed in profiles of many small searches).
  static std::atomic<std::size_t> known{0};
  static std::atomic<std::int64_t> read_at{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const std::size_t last = known.load(std::memory_order_relaxed);
  if (last != 0 && now - read_at.load(std::memory_order_relaxed) < 1000) return last;
  std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    n = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  known.store(n, std::memory_order_relaxed);
  read_at.store(now, std::memory_order_relaxed);
  return n;
}

// The process pools are never destroyed: their tasks may still run while the process
// exits, and a pool destroyed then would wait for tasks that use state already gone.
// `shutdown_process_pools` stops them in order where a program ends on purpose.
namespace {
std::atomic<Runtime*> g_cpu_pool{nullptr};
std::atomic<Runtime*> g_io_pool{nullptr};
}  // namespace

Runtime& cpu_pool() {
  static Runtime& pool = *new Runtime(available_parallelism(), "zv-cpu");
  g_cpu_pool.store(&pool, std::memory_order_release);
  return pool;
}

Runtime& io_pool() {
  static Runtime& pool = *new Runtime(std::max<std::size_t>(8, 2 * available_parallelism()), "zv-io");
  g_io_pool.store(&pool, std::memory_order_release);
  return pool;
}

void shutdown_process_pools() {
  for (auto* slot : {&g_cpu_pool, &g_io_pool}) {
    if (Runtime* pool = slot->load(std::memory_order_acquire)) pool->shutdown();
  }
}

}  // namespace rt
