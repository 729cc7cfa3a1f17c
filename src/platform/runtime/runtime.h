#pragma once

// Thread pools, tasks and join handles.
//
// The model: blocking code runs on threads. A "multi-thread runtime" is a `Runtime`,
// a pool of N worker threads with one FIFO queue; the process has two of them, one for
// CPU work and one for I/O waits. A "current-thread runtime" is a thread inside
// `CurrentThreadRuntime::block_on`: its only worker is that thread, and tasks spawned
// onto it run there while it waits for them. Any other thread is on no runtime.
//
// A worker never waits for work queued behind it on its own pool: joining a task of
// the same pool that has not started runs it inline, and every other wait of this
// library on a worker goes through `BlockingRegion`, which lets the pool run a
// compensating worker for queued tasks for as long as the wait lasts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace rt {

enum class RuntimeKind { None, CurrentThread, MultiThread };

std::string_view runtime_kind_name(RuntimeKind kind);

// A panic: a failure that is a bug or an unrecoverable state rather than an expected
// error. It is deliberately not a `base::Error`: code that handles errors lets it
// pass, and anything that is not a `base::Error` escaping a task counts as a panic.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

// True when `error` holds a panic, that is any exception but a `base::Error`.
bool is_panic(const std::exception_ptr& error);
// The text of an exception of any kind.
std::string exception_text(const std::exception_ptr& error);

// The error a join reports for a task that was dropped before it started (its
// runtime shut down or the task was aborted).
class TaskCancelled final : public base::ErrorValue {
 public:
  std::string display() const override { return "task was cancelled"; }
};

class Handle;
template <class T>
class JoinHandle;

namespace detail {

class Scheduler;
class PoolScheduler;

// A unit of work with its completion state. A task runs at most once: whoever
// claims it first (a worker, or a joiner running it inline) runs it.
class TaskBase {
 public:
  virtual ~TaskBase() = default;

  // Runs the task if it has not been claimed or cancelled; false otherwise.
  bool run_if_queued();
  // Drops the task if it has not started; its joiners get `TaskCancelled`.
  bool cancel();
  bool is_done() const;
  // Blocks until the task is done or cancelled.
  void wait();
  // Called once after completion or cancellation, on the thread that finished it.
  void set_on_complete(std::function<void()> hook) { on_complete_ = std::move(hook); }

 protected:
  virtual void execute() noexcept = 0;
  virtual void drop_work() noexcept = 0;
  void complete(std::exception_ptr error) noexcept;

  std::exception_ptr error_;

 private:
  enum State : int { kQueued, kRunning, kFinished };
  std::atomic<int> state_{kQueued};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::function<void()> on_complete_;
};

// A move-only callable without arguments (tasks may own move-only things).
template <class R>
class TaskFn {
 public:
  TaskFn() = default;
  template <class F>
  explicit TaskFn(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  R operator()() { return impl_->call(); }
  TaskFn& operator=(std::nullptr_t) {
    impl_.reset();
    return *this;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    R call() override { return fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

template <class T>
class TaskState final : public TaskBase {
 public:
  explicit TaskState(TaskFn<T> fn) : fn_(std::move(fn)) {}

  // Only after the task is done: the value, or the task's exception rethrown.
  T take() {
    // Moved out so the exception lives only with whoever handles it.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  void execute() noexcept override {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        fn_();
      } else {
        value_.emplace(fn_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    fn_ = nullptr;  // release what the work captured before anyone is woken
    complete(std::move(error));
  }
  void drop_work() noexcept override { fn_ = nullptr; }

  TaskFn<T> fn_;
  std::conditional_t<std::is_void_v<T>, char, std::optional<T>> value_{};
};

// Where tasks are queued: a pool or a current-thread runtime.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  virtual ~Scheduler() = default;
  virtual RuntimeKind kind() const = 0;
  // Queues the task; after shutdown the task is cancelled instead.
  virtual void schedule(std::shared_ptr<TaskBase> task) = 0;
  // Waits for `task`, a task of this scheduler, on a thread whose context is this
  // scheduler, running queued work where that is what makes progress.
  virtual void wait_here(TaskBase& task) = 0;
};

// Which runtime the calling thread is in, and which pool it is a worker of.
struct Context {
  Scheduler* scheduler = nullptr;
  PoolScheduler* worker_of = nullptr;
};
Context& context();

class ContextGuard {
 public:
  explicit ContextGuard(Scheduler* scheduler);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  Scheduler* saved_;
};

// The task the calling thread is running (the innermost one), or null.
const TaskBase* running_task();

// Waits for a task of `scheduler`: inline when it has not started and the caller is
// in that scheduler's context, otherwise in a blocking region.
void await_task(TaskBase& task, Scheduler* scheduler);

std::shared_ptr<Scheduler> current_scheduler_or_io();

// For tests: the next `n` starts of a pool worker fail, as they do when the system
// has no threads left to give.
void fail_worker_starts(std::size_t n);

}  // namespace detail

// Marks a stretch of blocking on a pool worker: while it lives, tasks queued on the
// pool (before or during it) get a compensating worker, so they keep running; with
// none queued no worker is woken. Elsewhere it does nothing. Nested regions count
// once.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  detail::PoolScheduler* pool_ = nullptr;
};

// Runs `f` on the calling thread. On a pool worker the pool keeps its full number
// of active workers meanwhile; the thread takes its worker role back afterwards.
template <class F>
decltype(auto) block_in_place(F&& f) {
  BlockingRegion region;
  return std::forward<F>(f)();
}

// The kind of runtime the calling thread is in.
RuntimeKind current_kind();

namespace detail {
template <class F>
using TaskResult = std::invoke_result_t<std::decay_t<F>&>;
}

// The result of a spawned task. Dropping the handle detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return state_->is_done(); }
  // Whether the calling thread is running this task now.
  bool runs_here() const { return state_ != nullptr && detail::running_task() == state_.get(); }
  // Waits for the task and returns its value, or rethrows its exception. Once only.
  T join() {
    auto state = std::move(state_);
    auto scheduler = std::move(scheduler_);
    detail::await_task(*state, scheduler.get());
    return state->take();
  }
  // Drops the task if it has not started yet (a started task runs to its end).
  bool abort() { return state_ && state_->cancel(); }
  // Runs the task on the calling thread if no worker has taken it yet. Only for a
  // thread in the task's runtime.
  bool try_run_inline() { return state_ && state_->run_if_queued(); }

 private:
  friend class Handle;
  JoinHandle(std::shared_ptr<detail::TaskState<T>> state, std::shared_ptr<detail::Scheduler> scheduler)
      : state_(std::move(state)), scheduler_(std::move(scheduler)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
  std::shared_ptr<detail::Scheduler> scheduler_;
};

// A cheap, copyable reference to a runtime.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}

  // The runtime of the calling thread; fails on a thread that is in none.
  static Handle current();
  static std::optional<Handle> try_current();

  RuntimeKind kind() const { return scheduler_->kind(); }

  template <class F>
  JoinHandle<detail::TaskResult<F>> spawn(F&& f) const {
    return spawn_with_hook(std::forward<F>(f), nullptr);
  }

  // Like spawn; `on_complete` runs once the task is done or dropped.
  template <class F>
  JoinHandle<detail::TaskResult<F>> spawn_with_hook(F&& f, std::function<void()> on_complete) const {
    using T = detail::TaskResult<F>;
    auto state = std::make_shared<detail::TaskState<T>>(detail::TaskFn<T>(std::forward<F>(f)));
    if (on_complete) state->set_on_complete(std::move(on_complete));
    scheduler_->schedule(state);
    return JoinHandle<T>(std::move(state), scheduler_);
  }

  // Runs `f` on the calling thread inside this runtime's context (tasks it spawns
  // go to this runtime) and returns its result.
  template <class F>
  decltype(auto) block_on(F&& f) const {
    detail::ContextGuard guard(scheduler_.get());
    return std::forward<F>(f)();
  }

  bool operator==(const Handle& other) const { return scheduler_ == other.scheduler_; }
  const std::shared_ptr<detail::Scheduler>& scheduler() const { return scheduler_; }

 private:
  std::shared_ptr<detail::Scheduler> scheduler_;
};

// A multi-thread runtime: a pool of worker threads. Destroying it drops the tasks
// that have not started and waits for the running ones.
class Runtime {
 public:
  // `worker_threads` must be at least 1; `name` names the threads (cut to 15 bytes).
  explicit Runtime(std::size_t worker_threads, std::string name = "zv-rt");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const;
  // Drops the tasks that have not started and waits for the running ones; tasks
  // spawned afterwards are cancelled at once. Destroying the runtime does the same.
  void shutdown() const;
  std::size_t worker_threads() const;
  // Threads started so far, compensating workers included.
  std::size_t thread_count() const;

  template <class F>
  JoinHandle<detail::TaskResult<F>> spawn(F&& f) const {
    return handle().spawn(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) block_on(F&& f) const {
    return handle().block_on(std::forward<F>(f));
  }

 private:
  std::shared_ptr<detail::PoolScheduler> pool_;
};

// A current-thread runtime: `block_on(f)` runs f on the calling thread, and tasks
// spawned onto the runtime run on a thread driving it whenever that thread joins a
// task. Tasks still queued when the runtime is destroyed are dropped.
class CurrentThreadRuntime {
 public:
  CurrentThreadRuntime();
  ~CurrentThreadRuntime();
  CurrentThreadRuntime(CurrentThreadRuntime&&) noexcept = default;
  CurrentThreadRuntime& operator=(CurrentThreadRuntime&&) noexcept = default;

  Handle handle() const;

  template <class F>
  decltype(auto) block_on(F&& f) const {
    return handle().block_on(std::forward<F>(f));
  }

 private:
  std::shared_ptr<detail::Scheduler> scheduler_;
};

// The process pools, started on first use: CPU work (one worker per processor) and
// I/O waits (more workers, since they mostly sleep).
Runtime& cpu_pool();
Runtime& io_pool();
// Shuts down the process pools that were started (see `Runtime::shutdown`). They are
// never destroyed, so a program calls this where it ends on purpose, while the state
// their running tasks use still exists.
void shutdown_process_pools();
// The number of processors available to the process (at least 1).
std::size_t available_parallelism();

// Spawns onto the calling thread's runtime, or onto the I/O pool from elsewhere.
template <class F>
JoinHandle<detail::TaskResult<F>> spawn(F&& f) {
  return Handle(detail::current_scheduler_or_io()).spawn(std::forward<F>(f));
}
template <class F>
JoinHandle<detail::TaskResult<F>> spawn_cpu(F&& f) {
  return cpu_pool().spawn(std::forward<F>(f));
}
// For work that blocks for long (file I/O, waits on other processes).
template <class F>
JoinHandle<detail::TaskResult<F>> spawn_blocking(F&& f) {
  return io_pool().spawn(std::forward<F>(f));
}

// Joins every handle and returns the results in list order. All tasks are waited
// for even when one fails; then the first failure in list order is rethrown.
template <class T>
auto join_all(std::vector<JoinHandle<T>> handles) {
  std::exception_ptr first_error;
  if constexpr (std::is_void_v<T>) {
    for (auto& h : handles) {
      try {
        h.join();
      } catch (...) {
        if (!first_error) first_error = std::current_exception();
      }
    }
    if (first_error) std::rethrow_exception(first_error);
  } else {
    std::vector<T> out;
    out.reserve(handles.size());
    for (auto& h : handles) {
      try {
        out.push_back(h.join());
      } catch (...) {
        if (!first_error) first_error = std::current_exception();
      }
    }
    if (first_error) std::rethrow_exception(first_error);
    return out;
  }
}

}  // namespace rt
