#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/exchange_util.h"
#include "platform/engine/physical/exchange.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

// Exchanges between partitions: merging many partitions into one, and spreading
// rows over partitions by hash or round robin.
//
// Every input partition is read by a task on a runtime pool (the pool of the
// calling thread when it is a worker of one, the CPU pool otherwise). Each wait of
// a producer or a consumer is a blocking region, so a pool whose workers wait on
// exchanges starts compensating workers for the tasks queued behind them: stacked
// exchanges with more partitions than threads complete. A waiter sleeps on a
// condition variable of its own kind and output, so a batch wakes its consumer
// only, and a batch taken only the producers waiting for that output's room.
//
// Buffered batches are held in a memory reservation of the task's pool; a pool
// that refuses the growth fails the exchange with its resources-exhausted error.
// Producers are held back while the consumers have enough: a merge queue holds a
// bounded number of batches; each output of a repartition holds a bounded number
// of bytes, and a producer with rows for a full output waits until its consumer
// takes some. Waiting could never end when the consumer of the full output comes
// only after another one that waits on an empty output (one consumer reading the
// outputs one after another): when nobody took a batch for a while although a
// consumer waits on an empty output, an output not read yet takes batches past
// its bound until its consumer comes, and one that is read takes one more batch.
//
// A consumer that drops its stream stops the exchange: producers waiting at the
// gate wake, and the exchanges started by the producers (beneath them in the plan)
// are cancelled through the partition task's token, so producers waiting on them
// wake too; then the tasks are joined.

namespace engine {

// ---- hashing and task tokens --------------------------------------------------

namespace exchange {

namespace {

thread_local const rt::CancellationToken* tl_task_token = nullptr;

// A seed of their own, and a final mix, keep the partition of a row independent of
// the bucket it takes in the hash tables of the operators above.
constexpr uint64_t kPartitionSeed = 0x2545f4914f6cdd1dULL;

}  // namespace

std::vector<uint32_t> hash_destinations(const arrow::ArrayVector& keys, int64_t num_rows, size_t partitions) {
  std::vector<uint32_t> dest(static_cast<size_t>(std::max<int64_t>(num_rows, 0)), 0);
  if (partitions <= 1 || keys.empty() || num_rows <= 0) return dest;
  for (const auto& k : keys) {
    if (k->length() != num_rows) internal_err("hash partitioning keys of {} rows for {} rows", k->length(), num_rows);
  }
  auto h = arrow::compute::hash_rows(keys, kPartitionSeed);
  for (size_t i = 0; i < dest.size(); ++i) dest[i] = static_cast<uint32_t>(arrow::compute::mix_hash(h[i]) % partitions);
  return dest;
}

std::vector<std::pair<size_t, arrow::RecordBatchPtr>> split_by_destination(const arrow::RecordBatchPtr& batch,
                                                                           const std::vector<uint32_t>& dest,
                                                                           size_t partitions) {
  size_t rows = static_cast<size_t>(batch->num_rows());
  if (dest.size() != rows) internal_err("{} destinations for {} rows", dest.size(), rows);
  std::vector<std::pair<size_t, arrow::RecordBatchPtr>> out;
  if (rows == 0) return out;
  // Counting sort of the row positions by destination: one index array, sliced
  // per destination.
  std::vector<size_t> start(partitions + 1, 0);
  for (uint32_t d : dest) {
    if (d >= partitions) internal_err("destination {} of {} partitions", d, partitions);
    ++start[d + 1];
  }
  for (size_t d = 0; d < partitions; ++d) {
    if (start[d + 1] == rows) {
      out.emplace_back(d, batch);
      return out;
    }
  }
  for (size_t d = 0; d < partitions; ++d) start[d + 1] += start[d];
  std::vector<int64_t> positions(rows);
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < rows; ++i) positions[fill[dest[i]]++] = static_cast<int64_t>(i);
  // Each destination's positions increase: the batch's columns are gathered by them
  // at once, without an index array read again for every column.
  std::vector<int64_t> mine;
  for (size_t d = 0; d < partitions; ++d) {
    size_t n = start[d + 1] - start[d];
    if (n == 0) continue;
    auto first = positions.begin() + static_cast<std::ptrdiff_t>(start[d]);
    mine.assign(first, first + static_cast<std::ptrdiff_t>(n));
    out.emplace_back(d, arrow::compute::take_rows(*batch, mine));
  }
  return out;
}

std::vector<std::pair<size_t, arrow::RecordBatchPtr>> hash_partition_batch(const arrow::RecordBatchPtr& batch,
                                                                           const std::vector<PhysicalExprPtr>& keys,
                                                                           size_t partitions) {
  arrow::ArrayVector cols;
  cols.reserve(keys.size());
  for (const auto& k : keys) cols.push_back(k->evaluate_array(*batch));
  return split_by_destination(batch, hash_destinations(cols, batch->num_rows(), partitions), partitions);
}

rt::Handle task_runtime() {
  auto h = rt::Handle::try_current();
  if (h && h->kind() == rt::RuntimeKind::MultiThread) return *h;
  return rt::cpu_pool().handle();
}

std::optional<rt::CancellationToken> current_task_token() {
  if (tl_task_token == nullptr) return std::nullopt;
  return *tl_task_token;
}

TaskTokenScope::TaskTokenScope(const rt::CancellationToken& token) : saved_(tl_task_token) { tl_task_token = &token; }
TaskTokenScope::~TaskTokenScope() { tl_task_token = saved_; }

namespace {
thread_local int tl_keep_apart = 0;
}

bool partitions_kept_apart() { return tl_keep_apart > 0; }

KeepPartitionsApart::KeepPartitionsApart() { ++tl_keep_apart; }
KeepPartitionsApart::~KeepPartitionsApart() { --tl_keep_apart; }

struct SharedPartitions::Reader::Run {
  explicit Run(const std::vector<size_t>& sizes)
      : count(sizes.size()),
        left(new std::atomic<uint64_t>[sizes.size()]),
        open_to_others(new std::atomic<bool>[sizes.size()]),
        started(sizes.size(), false) {
    for (size_t p = 0; p < count; ++p) {
      if (sizes[p] > kMaxItems) internal_err("a shared partition of {} items", sizes[p]);
      left[p].store(pack(0, sizes[p]), std::memory_order_relaxed);
      open_to_others[p].store(false, std::memory_order_relaxed);
    }
  }
  // The items left of a partition, [next, end), in one word: its reader takes from
  // the front and the others from the back without a lock, so that a reader the
  // system holds back delays nobody else's next item.
  static constexpr size_t kMaxItems = 0xffffffffu;
  static uint64_t pack(uint64_t next, uint64_t end) { return next << 32 | end; }
  static size_t next_of(uint64_t v) { return static_cast<size_t>(v >> 32); }
  static size_t end_of(uint64_t v) { return static_cast<size_t>(v & kMaxItems); }

  size_t count;
  std::unique_ptr<std::atomic<uint64_t>[]> left;
  // Whether others may take a partition's items: set once its reader has started.
  std::unique_ptr<std::atomic<bool>[]> open_to_others;
  std::mutex mu;  // for opening
  std::vector<bool> started;
  std::weak_ptr<const void> ctx;
};

SharedPartitions::SharedPartitions(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {}

SharedPartitions::Reader SharedPartitions::open(size_t partition, const std::shared_ptr<const void>& ctx) {
  if (partition >= sizes_.size()) internal_err("reader of partition {} of {}", partition, sizes_.size());
  std::lock_guard l(mu_);
  auto run = current_;
  bool fresh = run == nullptr || run->ctx.owner_before(ctx) || ctx.owner_before(run->ctx) || run->ctx.expired();
  bool apart = tl_keep_apart > 0;
  if (!fresh) {
    std::lock_guard r(run->mu);
    fresh = run->started[partition];
    if (!fresh) {
      run->started[partition] = true;
      run->open_to_others[partition].store(!apart, std::memory_order_release);
    }
  }
  if (fresh) {
    run = std::make_shared<Reader::Run>(sizes_);
    run->started[partition] = true;
    run->open_to_others[partition].store(!apart, std::memory_order_release);
    run->ctx = ctx;
    current_ = run;
  }
  Reader reader;
  reader.run_ = std::move(run);
  reader.partition_ = partition;
  reader.apart_ = apart;
  return reader;
}

std::optional<std::pair<size_t, size_t>> SharedPartitions::Reader::next() {
  using R = Run;
  auto& r = *run_;
  size_t p = partition_;
  uint64_t v = r.left[p].load(std::memory_order_acquire);
  while (R::next_of(v) < R::end_of(v)) {
    if (r.left[p].compare_exchange_weak(v, R::pack(R::next_of(v) + 1, R::end_of(v)), std::memory_order_acq_rel)) {
      return std::pair{p, R::next_of(v)};
    }
  }
  if (apart_) return std::nullopt;
  // The last item of the open partition with the most left.
  for (;;) {
    size_t victim = p, most = 0;
    uint64_t seen = 0;
    for (size_t q = 0; q < r.count; ++q) {
      if (!r.open_to_others[q].load(std::memory_order_acquire)) continue;
      uint64_t w = r.left[q].load(std::memory_order_acquire);
      size_t n = R::end_of(w) > R::next_of(w) ? R::end_of(w) - R::next_of(w) : 0;
      if (n > most) {
        most = n;
        victim = q;
        seen = w;
      }
    }
    if (most == 0) return std::nullopt;
    uint64_t taken = R::pack(R::next_of(seen), R::end_of(seen) - 1);
    if (r.left[victim].compare_exchange_strong(seen, taken, std::memory_order_acq_rel)) {
      return std::pair{victim, R::end_of(seen) - 1};
    }
  }
}

size_t output_bound(size_t pool_limit, size_t outputs) {
  // A share of the pool's limit for all outputs together, so that a query that
  // fits within the limit is not failed by what waits in its exchanges.
  size_t share = pool_limit / 8 / std::max<size_t>(outputs, 1);
  return std::clamp<size_t>(share, 1, kMaxOutputBytes);
}

}  // namespace exchange

namespace {

[[noreturn]] void cancelled_err() { exec_err("the query was cancelled"); }

std::exception_ptr engine_error_ptr(const std::string& message) {
  try {
    exec_err("{}", message);
  } catch (...) {
    return std::current_exception();
  }
}


// A batch waiting for its consumer, with its bytes (which bound the queues).
struct Queued {
  arrow::RecordBatchPtr batch;
  size_t bytes = 0;
  bool held = false;  // in the exchange's reservation (a producer's pending piece)
};

// The buffers of the batches an exchange holds, each counted once however many of
// them share it: slices of one batch (a reader's decoded row group, a grouping's
// result) share its buffers, and each counted whole would count them many times.
class HeldBuffers {
 public:
  // The bytes of the buffers of `b` that were not held before.
  size_t add(const arrow::RecordBatch& b) {
    size_t n = 0;
    for (const auto& c : b.columns())
      arrow::for_each_buffer(*c->data(), [&](const arrow::Buffer& buf, int64_t bytes) {
        auto& [count, size] = held_[&buf];
        if (count++ == 0) {
          size = static_cast<size_t>(bytes);
          n += size;
        }
      });
    return n;
  }
  // The bytes of the buffers of `b` that no other held batch uses.
  size_t remove(const arrow::RecordBatch& b) {
    size_t n = 0;
    for (const auto& c : b.columns())
      arrow::for_each_buffer(*c->data(), [&](const arrow::Buffer& buf, int64_t) {
        auto it = held_.find(&buf);
        if (it == held_.end()) return;
        if (--it->second.first == 0) {
          n += it->second.second;
          held_.erase(it);
        }
      });
    return n;
  }
  void clear() { held_.clear(); }

 private:
  std::unordered_map<const arrow::Buffer*, std::pair<size_t, size_t>> held_;  // uses, bytes
};

Queued sized(arrow::RecordBatchPtr b) {
  size_t bytes = static_cast<size_t>(std::max<int64_t>(b->memory_size(), 0));
  return {std::move(b), bytes};
}

// Waits on `cv` until `ready()`. The blocking region (which may wake or start a
// compensating pool worker) is entered without the exchange's lock, so that the
// others are not held up meanwhile.
template <class Pred>
void wait_unlocked_region(std::unique_lock<std::mutex>& l, std::condition_variable& cv, Pred ready) {
  if (ready()) return;
  l.unlock();
  rt::BlockingRegion region;
  l = rt::lock_spinning(*l.mutex());
  cv.wait(l, ready);
}

// The same with a deadline; returns `ready()` at the end.
template <class Pred>
bool wait_unlocked_region_until(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                                std::chrono::steady_clock::time_point deadline, Pred ready) {
  if (ready()) return true;
  l.unlock();
  rt::BlockingRegion region;
  l = rt::lock_spinning(*l.mutex());
  return cv.wait_until(l, deadline, ready);
}

// What the producers of one exchange run and its consumers share: the input, the
// tasks, the error, the stop flag and the reservation. The queues, and the
// condition variables their waiters sleep on, belong to the kinds of exchange: a
// batch wakes the one consumer it is for, a batch taken the producers waiting for
// its room, never everyone.
class ExchangeCore : public std::enable_shared_from_this<ExchangeCore> {
 public:
  ExchangeCore(ExecutionPlanPtr input, TaskContextPtr ctx, const std::string& consumer)
      : input_(std::move(input)), ctx_(std::move(ctx)), reservation_(ctx_->memory_pool(), consumer) {
    auto parent = exchange::current_task_token();
    token_ = (parent ? *parent : ctx_->cancellation_token()).child_token();
  }
  virtual ~ExchangeCore() = default;
  ExchangeCore(const ExchangeCore&) = delete;
  ExchangeCore& operator=(const ExchangeCore&) = delete;

  // After construction: a cancelled token stops the exchange and wakes everyone
  // waiting here. An exchange started by a partition task of another one is
  // joined by it.
  void init() {
    std::weak_ptr<ExchangeCore> weak = shared_from_this();
    if (tl_core != nullptr) tl_core->adopt(weak);
    wake_ = token_.on_cancel([weak] {
      if (auto self = weak.lock()) self->halt();
    });
  }

  bool stopped() const {
    auto l = rt::lock_spinning(mu_);
    return stopped_;
  }

  // Spawns the producers on the first call: one task per input partition. Every
  // consumer's batch asks, so the later calls see the flag without the lock the
  // producers take for every batch.
  void start() {
    if (started_once_.load(std::memory_order_acquire)) return;
    size_t n = input_->output_partition_count();
    {
      auto l = rt::lock_spinning(mu_);
      if (started_) return;
      started_ = true;
      started_once_.store(true, std::memory_order_release);
      if (stopped_) return;  // cancelled before it began
      running_ = n;
    }
    auto handle = exchange::task_runtime();
    auto self = shared_from_this();
    std::vector<rt::JoinHandle<void>> spawned;
    for (size_t p = 0; p < n; ++p) {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      spawned.push_back(handle.spawn_with_hook(
          [self, p, ran] {
            ran->store(true);
            self->run_producer(p);
          },
          [self, ran] { self->producer_done(ran->load()); }));
    }
    std::lock_guard l(tasks_mu_);
    for (auto& t : spawned) tasks_.push_back(std::move(t));
  }

  // Stops the producers and waits for them, and for those of the exchanges they
  // started; frees what is buffered.
  void shutdown() {
    halt();
    token_.cancel();
    join_tasks();
    wake_.reset();
  }

  size_t buffered_bytes() const {
    auto l = rt::lock_spinning(mu_);
    return reservation_.size();
  }

 protected:
  // Moves the batches of one input partition into the queues; returns when the
  // input ends or the exchange stops.
  virtual void pump(size_t partition, RecordBatchStream& input) = 0;
  // Under the lock.
  virtual void clear_queues() = 0;
  // Without the lock: wakes every consumer and producer waiting (the exchange
  // stopped, failed or ran out of producers).
  virtual void wake_all() = 0;

  // Takes the front batch of `q` for a consumer that waited for it (under the lock,
  // which it keeps): the batch, or null at the end; throws the exchange's error.
  arrow::RecordBatchPtr take_front(std::deque<Queued>& q) {
    if (error_) std::rethrow_exception(error_);
    if (!q.empty()) {
      Queued x = std::move(q.front());
      q.pop_front();
      release(*x.batch);
      return std::move(x.batch);
    }
    if (stopped_) {
      ctx_->check_cancelled();
      cancelled_err();
    }
    return nullptr;
  }

  // Under the lock: holds `b`'s buffers in the reservation (throws when the pool
  // refuses); release() gives back those no other held batch uses.
  void account(const arrow::RecordBatch& b) {
    size_t n = held_.add(b);
    try {
      reservation_.try_grow(n);
    } catch (...) {
      held_.remove(b);
      throw;
    }
  }
  void release(const arrow::RecordBatch& b) { reservation_.shrink(held_.remove(b)); }

  bool halted() const { return stopped_ || error_ != nullptr; }

  // The exchange whose partition task runs on this thread.
  static thread_local ExchangeCore* tl_core;

  ExecutionPlanPtr input_;
  TaskContextPtr ctx_;
  mutable std::mutex mu_;
  MemoryReservation reservation_;
  HeldBuffers held_;  // what the reservation holds
  std::exception_ptr error_;
  bool stopped_ = false;
  bool started_ = false;
  std::atomic<bool> started_once_{false};
  size_t running_ = 0;

 private:
  void run_producer(size_t p) {
    exchange::TaskTokenScope scope(token_);
    arrow::BuildChargeScope charge(ctx_->build_charge());
    TaskContextScope context(ctx_.get());
    ExchangeCore* saved = std::exchange(tl_core, this);
    struct Restore {
      ExchangeCore* saved;
      ~Restore() { tl_core = saved; }
    } restore{saved};
    try {
      auto s = input_->execute(p, ctx_);
      pump(p, *s);
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void fail(std::exception_ptr e) {
    bool first = false;
    {
      auto l = rt::lock_spinning(mu_);
      if (!halted()) {
        error_ = std::move(e);
        first = true;
      }
    }
    wake_all();
    // The other producers and what they wait on stop as well.
    if (first) token_.cancel();
  }

  // No more batches: queued ones are dropped, waiting producers and consumers wake.
  void halt() {
    {
      auto l = rt::lock_spinning(mu_);
      stopped_ = true;
      clear_queues();
      reservation_.free();
      held_.clear();
    }
    wake_all();
  }

  void adopt(std::weak_ptr<ExchangeCore> child) {
    std::lock_guard l(tasks_mu_);
    std::erase_if(children_, [](const std::weak_ptr<ExchangeCore>& w) { return w.expired(); });
    children_.push_back(std::move(child));
  }

  // Waits for the producers (those not started are dropped), then for the
  // exchanges they started. Only after the stop.
  void join_tasks() {
    std::unique_lock joining(join_mu_, std::try_to_lock);
    if (!joining.owns_lock()) {
      rt::BlockingRegion region;
      joining.lock();
    }
    std::vector<rt::JoinHandle<void>> tasks;
    std::vector<std::weak_ptr<ExchangeCore>> children;
    {
      std::lock_guard l(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) {
      try {
        t.join();
      } catch (...) {
        // Failures after the stop are of no interest to anyone.
      }
    }
    {
      std::lock_guard l(tasks_mu_);
      children.swap(children_);
    }
    for (auto& w : children) {
      if (auto c = w.lock()) c->join_tasks();
    }
  }

  void producer_done(bool ran) {
    bool wake = false;
    {
      auto l = rt::lock_spinning(mu_);
      --running_;
      if (!ran && !halted()) error_ = engine_error_ptr("a partition task was dropped before it ran");
      // Consumers wait for a batch or the last producer's end.
      wake = running_ == 0 || error_ != nullptr;
    }
    if (wake) wake_all();
  }

  rt::CancellationToken token_;
  rt::CancelCallback wake_;
  std::mutex join_mu_;
  std::mutex tasks_mu_;
  std::vector<rt::JoinHandle<void>> tasks_;
  std::vector<std::weak_ptr<ExchangeCore>> children_;
};

thread_local ExchangeCore* ExchangeCore::tl_core = nullptr;

}  // namespace

// ---- CoalescePartitionsExec ---------------------------------------------------

namespace {

class MergeCore final : public ExchangeCore {
 public:
  MergeCore(ExecutionPlanPtr input, TaskContextPtr ctx)
      : ExchangeCore(std::move(input), std::move(ctx), "CoalescePartitionsExec"),
        capacity_(std::max<size_t>(2, 2 * input_->output_partition_count())),
        bound_(exchange::output_bound(ctx_->memory_pool()->limit(), 1)) {}

  arrow::RecordBatchPtr next() {
    auto l = rt::lock_spinning(mu_);
    consumer_waiting_ = true;
    wait_unlocked_region(l, data_cv_, [&] { return !queue_.empty() || running_ == 0 || halted(); });
    consumer_waiting_ = false;
    if (!error_ && !queue_.empty()) bytes_ -= queue_.front().bytes;  // taken below
    auto b = take_front(queue_);
    // The producers waiting for room go on together once half of it is free.
    bool wake = b && room_waiters_ > 0 &&
                (queue_.empty() || (2 * queue_.size() <= capacity_ && 2 * bytes_ < bound_));
    l.unlock();
    if (wake) room_cv_.notify_all();
    return b;
  }

 protected:
  void pump(size_t, RecordBatchStream& input) override {
    for (;;) {
      {
        auto l = rt::lock_spinning(mu_);
        auto room = [&] { return halted() || (queue_.size() < capacity_ && (queue_.empty() || bytes_ < bound_)); };
        if (!room()) {
          ++room_waiters_;
          wait_unlocked_region(l, room_cv_, room);
          --room_waiters_;
        }
        if (halted()) return;
      }
      auto b = input.next();
      if (!b) return;
      ctx_->check_cancelled();
      if (b->num_rows() == 0) continue;
      auto x = sized(std::move(b));
      bool wake = false;
      {
        auto l = rt::lock_spinning(mu_);
        if (halted()) return;
        account(*x.batch);
        bytes_ += x.bytes;
        queue_.push_back(std::move(x));
        wake = consumer_waiting_;
      }
      if (wake) data_cv_.notify_all();
    }
  }
  void clear_queues() override {
    queue_.clear();
    bytes_ = 0;
  }
  void wake_all() override {
    data_cv_.notify_all();
    room_cv_.notify_all();
  }

 private:
  // At most capacity_ batches, and bound_ bytes unless it is one batch.
  size_t capacity_;
  size_t bound_;
  size_t bytes_ = 0;
  std::deque<Queued> queue_;
  // The consumer waits on data_cv_, producers without room on room_cv_.
  std::condition_variable data_cv_;
  std::condition_variable room_cv_;
  bool consumer_waiting_ = false;
  size_t room_waiters_ = 0;
};

class MergeStream final : public RecordBatchStream {
 public:
  MergeStream(ExecutionPlanPtr input, const TaskContextPtr& ctx) : schema_(input->schema()) {
    core_ = std::make_shared<MergeCore>(std::move(input), ctx);
    core_->init();
  }
  ~MergeStream() override { core_->shutdown(); }
  arrow::SchemaPtr schema() const override { return schema_; }
  arrow::RecordBatchPtr next() override {
    core_->start();
    return core_->next();
  }

 private:
  arrow::SchemaPtr schema_;
  std::shared_ptr<MergeCore> core_;
};

}  // namespace

CoalescePartitionsExec::CoalescePartitionsExec(ExecutionPlanPtr input) : input_(std::move(input)) {
  schema_ = input_->schema();
  props_ = input_->properties();
  props_.partitioning = Partitioning::unknown(1);
  props_.output_ordering.clear();
}

ExecutionPlanPtr CoalescePartitionsExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<CoalescePartitionsExec>(c.at(0));
}

SendableRecordBatchStream CoalescePartitionsExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  if (input_->output_partition_count() == 1) return input_->execute(0, ctx);
  return std::make_unique<MergeStream>(input_, ctx);
}

Statistics CoalescePartitionsExec::statistics() const { return input_->statistics(); }

std::string CoalescePartitionsExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "CoalescePartitionsExec";
}

// ---- RepartitionExec ----------------------------------------------------------

namespace {

class RepartitionCore final : public ExchangeCore {
 public:
  RepartitionCore(ExecutionPlanPtr input, TaskContextPtr ctx, Partitioning part, bool read_in_turns)
      : ExchangeCore(std::move(input), std::move(ctx), "RepartitionExec"),
        part_(std::move(part)),
        outputs_(part_.count),
        open_(part_.count),
        bound_(exchange::output_bound(ctx_->memory_pool()->limit(), part_.count)),
        unread_bound_(read_in_turns ? ctx_->memory_pool()->limit() / 4 : 0),
        bundle_rows_(bundle_rows(ctx_->batch_size(), part_.count)),
        bundle_bytes_(std::max<size_t>(bound_ / 4, 1)) {}

  arrow::RecordBatchPtr next(size_t o) {
    auto l = rt::lock_spinning(mu_);
    auto& out = outputs_[o];
    out.reading = true;
    if (out.queue.empty() && running_ > 0 && !halted()) {
      out.waiting = true;  // seen by producers held back at full outputs
      wait_unlocked_region(l, out.data_cv, [&] { return !out.queue.empty() || running_ == 0 || halted(); });
      out.waiting = false;
    }
    if (!error_ && !out.queue.empty()) {  // taken below
      out.bytes -= out.queue.front().bytes;
      out.unbounded = false;
      ++taken_;
    }
    auto b = take_front(out.queue);
    if (!b) out.reading = false;  // the end: this output reads no more
    // The producers waiting for room go on together once half of it is free.
    bool wake = b && out.room_waiters > 0 && 2 * out.bytes < bound_;
    l.unlock();
    if (wake) out.room_cv.notify_all();
    return b;
  }

  // The consumer of output `o` is gone: its batches are dropped from now on.
  void close(size_t o) {
    auto& out = outputs_[o];
    {
      auto l = rt::lock_spinning(mu_);
      if (out.closed) return;
      out.closed = true;
      out.reading = false;
      --open_;
      for (const auto& x : out.queue) release(*x.batch);
      out.queue.clear();
      out.bytes = 0;
    }
    out.room_cv.notify_all();
  }

 protected:
  // A producer gathers the pieces of each output until they make a batch's worth
  // of rows (or a share of the output's bound) and queues them together: one lock
  // and at most one wake-up of the output's consumer for a bundle, not for each
  // small piece a hash split makes.
  void pump(size_t partition, RecordBatchStream& input) override {
    size_t n = outputs_.size();
    size_t rr = partition % n;
    bool hash = part_.kind == Partitioning::Kind::Hash;
    std::vector<Pending> pending(n);
    // The pending pieces are held in the reservation from their first queueing on,
    // not only once queued for an output: a producer holds up to a bundle for every
    // output.
    for (;;) {
      {
        auto l = rt::lock_spinning(mu_);
        if (halted()) return;
        if (open_ == 0) {
          for (const auto& p : pending)
            for (const auto& x : p.pieces)
              if (x.held) release(*x.batch);
          return;
        }
      }
      auto b = input.next();
      if (!b) break;
      ctx_->check_cancelled();
      if (b->num_rows() == 0) continue;
      if (hash) {
        for (auto& [o, x] : exchange::hash_partition_batch(b, part_.exprs, n)) pending[o].add(sized(std::move(x)));
      } else {
        pending[rr].add(sized(std::move(b)));
        rr = (rr + 1) % n;
      }
      if (!queue_pending(pending, false)) return;
    }
    queue_pending(pending, true);
  }

  void clear_queues() override {
    for (auto& o : outputs_) {
      o.queue.clear();
      o.bytes = 0;
    }
  }

  void wake_all() override {
    for (auto& o : outputs_) {
      o.data_cv.notify_all();
      o.room_cv.notify_all();
    }
  }

 private:
  struct Output {
    std::deque<Queued> queue;
    size_t bytes = 0;
    bool closed = false;
    // Its consumer has asked for a batch and not yet reached the end.
    bool reading = false;
    // Its consumer waits for a batch (until one comes).
    bool waiting = false;
    // Takes batches past the bound until its consumer takes one.
    bool unbounded = false;
    // Producers waiting for room here.
    size_t room_waiters = 0;
    // The consumer waits on data_cv, producers without room on room_cv.
    std::condition_variable data_cv;
    std::condition_variable room_cv;
    bool starved() const { return waiting && queue.empty(); }
  };

  // The pieces a producer holds for one output.
  struct Pending {
    std::vector<Queued> pieces;
    size_t rows = 0;
    size_t bytes = 0;
    void add(Queued x) {
      rows += static_cast<size_t>(x.batch->num_rows());
      bytes += x.bytes;
      pieces.push_back(std::move(x));
    }
    void clear() {
      pieces.clear();
      rows = 0;
      bytes = 0;
    }
  };

  // Queues the pending bundles that are full (every one when `all`): those whose
  // output has room at once, under one lock, then each other once its output has
  // room; while a producer waits, pieces for a consumer waiting on an empty output
  // go in first. Wakes the consumers that wait for what was queued. False when
  // the exchange stopped. The pieces cut since the last call are held in the
  // reservation first.
  bool queue_pending(std::vector<Pending>& pending, bool all) {
    size_t n = outputs_.size();
    bool hash = part_.kind == Partitioning::Kind::Hash;
    auto full = [&](const Pending& p) {
      return !p.pieces.empty() && (all || p.rows >= bundle_rows_ || p.bytes >= bundle_bytes_);
    };
    // Round robin goes past the outputs no longer read.
    auto target = [&](size_t o) {
      if (!hash) {
        for (size_t k = 0; k < n && outputs_[o].closed; ++k) o = (o + 1) % n;
      }
      return o;
    };
    std::vector<size_t> wake;
    auto put = [&](size_t dest, Pending& p) {
      auto& out = outputs_[dest];
      if (out.closed) {
        for (const auto& x : p.pieces) release(*x.batch);
      } else {
        for (auto& x : p.pieces) {
          out.bytes += x.bytes;
          out.queue.push_back(std::move(x));
        }
        if (out.waiting && std::find(wake.begin(), wake.end(), dest) == wake.end()) wake.push_back(dest);
      }
      p.clear();
    };
    auto notify = [&] {
      for (size_t o : wake) outputs_[o].data_cv.notify_all();
      wake.clear();
    };
    // The pieces of a full bundle go out as one batch: a hash split cuts every batch
    // into a small piece per output, and the consumers pay per batch they take.
    std::vector<arrow::RecordBatchPtr> dropped;  // held pieces put together
    for (auto& p : pending) {
      if (!hash || p.pieces.size() < 2 || !full(p)) continue;
      std::vector<arrow::RecordBatchPtr> parts;
      parts.reserve(p.pieces.size());
      for (auto& x : p.pieces) {
        parts.push_back(x.batch);
        if (x.held) dropped.push_back(std::move(x.batch));
      }
      auto one = sized(arrow::compute::concat_batches(parts.front()->schema(), parts));
      p.clear();
      p.add(std::move(one));
    }
    auto l = rt::lock_spinning(mu_);
    if (halted()) return false;
    for (const auto& b : dropped) release(*b);
    for (auto& p : pending) {
      for (auto& x : p.pieces) {
        if (x.held) continue;
        account(*x.batch);
        x.held = true;
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t o = 0; o < n; ++o) {
        auto& p = pending[o];
        if (!full(p)) continue;
        size_t dest = target(o);
        if (!has_room(dest)) {
          if (pass == 0) continue;
          for (size_t q = 0; q < n; ++q) {
            if (pending[q].pieces.empty()) continue;
            size_t d = target(q);
            if (outputs_[d].starved() && has_room(d)) put(d, pending[q]);
          }
          if (!wake.empty()) {
            l.unlock();
            notify();
            l = rt::lock_spinning(mu_);
          }
          wait_for_room(l, dest);
          if (halted()) return false;
        }
        put(dest, p);
      }
    }
    l.unlock();
    notify();
    return true;
  }

  // Under the lock: whether a consumer waits on an empty output.
  bool someone_starved() const {
    return std::any_of(outputs_.begin(), outputs_.end(), [](const Output& x) { return x.starved(); });
  }

  // Under the lock: whether output `o` takes another batch now.
  bool has_room(size_t o) const {
    const auto& out = outputs_[o];
    return out.closed || out.unbounded || out.bytes < bound_ || (!out.reading && reservation_.size() < unread_bound_);
  }

  // Under the lock: waits until output `o` has room or the exchange stops. When
  // nobody takes a batch for a while although a consumer waits on an empty output,
  // the wait ends anyway: an output nobody reads yet (its consumer may come only
  // after the one waiting) grows without bound until its consumer takes a batch,
  // one that is read takes this batch past its bound.
  void wait_for_room(std::unique_lock<std::mutex>& l, size_t o) {
    auto& out = outputs_[o];
    uint64_t seen = taken_;
    auto ready = [&] { return halted() || has_room(o); };
    while (!ready()) {
      auto deadline = std::chrono::steady_clock::now() + exchange::kStallTimeout;
      ++out.room_waiters;
      bool got = wait_unlocked_region_until(l, out.room_cv, deadline, ready);
      --out.room_waiters;
      if (got) return;
      if (taken_ == seen && someone_starved()) {
        if (!out.reading) out.unbounded = true;
        return;
      }
      seen = taken_;
    }
  }

  Partitioning part_;
  std::vector<Output> outputs_;
  size_t open_;
  size_t bound_;
  // Read in turns: the bytes below which outputs not read yet take every batch.
  size_t unread_bound_;
  // A producer queues an output's pieces once they hold this many rows or bytes.
  // A batch's rows for up to kWholeBundles outputs, a share of kWholeBundles
  // batches for more: what a producer still holds when its input ends (and queues
  // alone then, while every consumer of a grouping waits for the last producer)
  // stays a few batches whatever the number of outputs.
  static constexpr size_t kWholeBundles = 8;
  static size_t bundle_rows(size_t batch_size, size_t outputs) {
    size_t rows = std::max<size_t>(batch_size, 1);
    if (outputs > kWholeBundles) rows = std::max<size_t>(rows * kWholeBundles / outputs, rows / 8);
    return std::max<size_t>(rows, 1);
  }
  size_t bundle_rows_;
  size_t bundle_bytes_;
  // The batches consumers took so far.
  uint64_t taken_ = 0;
};

}  // namespace

// One run of the exchange: its outputs share it; the last one gone stops it.
struct RepartitionExec::State {
  std::shared_ptr<RepartitionCore> core;
  std::vector<bool> handed;
  ~State() {
    if (core) core->shutdown();
  }
  // The outputs nobody took will not be read.
  void close_unhanded() {
    for (size_t p = 0; p < handed.size(); ++p) {
      if (!handed[p]) core->close(p);
    }
  }
};

namespace {

class RepartitionStream final : public RecordBatchStream {
 public:
  RepartitionStream(std::shared_ptr<RepartitionExec::State> st, size_t partition, arrow::SchemaPtr schema)
      : st_(std::move(st)), partition_(partition), schema_(std::move(schema)) {}
  ~RepartitionStream() override { st_->core->close(partition_); }
  arrow::SchemaPtr schema() const override { return schema_; }
  arrow::RecordBatchPtr next() override {
    st_->core->start();
    return st_->core->next(partition_);
  }

 private:
  std::shared_ptr<RepartitionExec::State> st_;
  size_t partition_;
  arrow::SchemaPtr schema_;
};

}  // namespace

RepartitionExec::RepartitionExec(ExecutionPlanPtr input, Partitioning partitioning, bool read_in_turns)
    : input_(std::move(input)), read_in_turns_(read_in_turns) {
  if (partitioning.count == 0) plan_err("RepartitionExec needs at least one output partition");
  schema_ = input_->schema();
  props_.partitioning = std::move(partitioning);
}

RepartitionExec::~RepartitionExec() {
  std::shared_ptr<State> st;
  {
    std::lock_guard lock(mu_);
    st = std::move(state_);
  }
  if (st) st->close_unhanded();
}

ExecutionPlanPtr RepartitionExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<RepartitionExec>(c.at(0), props_.partitioning, read_in_turns_);
}

SendableRecordBatchStream RepartitionExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  std::shared_ptr<State> st;
  std::shared_ptr<State> finished;  // released after the lock
  {
    std::lock_guard lock(mu_);
    // A new run starts when the current one has handed out this partition already.
    if (!state_ || state_->handed[partition] || state_->core->stopped()) {
      finished = std::move(state_);
      if (finished) finished->close_unhanded();
      state_ = std::make_shared<State>();
      state_->core = std::make_shared<RepartitionCore>(input_, ctx, props_.partitioning, read_in_turns_);
      state_->core->init();
      state_->handed.assign(props_.partitioning.count, false);
    }
    state_->handed[partition] = true;
    st = state_;
    if (std::all_of(st->handed.begin(), st->handed.end(), [](bool h) { return h; })) state_.reset();
  }
  return std::make_unique<RepartitionStream>(std::move(st), partition, schema_);
}

Statistics RepartitionExec::statistics() const { return input_->statistics(); }

std::string RepartitionExec::fmt_as(DisplayFormatType t) const {
  std::string part = props_.partitioning.to_string();
  if (t == DisplayFormatType::TreeRender) return "partitioning=" + part;
  return fmt::format("RepartitionExec: partitioning={}, input_partitions={}", part, input_->output_partition_count());
}

}  // namespace engine
