#include "platform/engine/physical/shared_result.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/exchange_util.h"
#include "platform/runtime/sync.h"

namespace engine {

namespace {

// One partition of the shared rows: filled once by its first reader.
struct SharedPartition {
  enum class State { Empty, Filling, Full };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Empty;
  std::vector<arrow::RecordBatchPtr> batches;
  std::exception_ptr error;
};

// The rows of one shared result in one execution.
struct SharedRun {
  SharedRun(size_t partitions, MemoryPoolPtr pool, std::string consumer)
      : parts(partitions), reservation(std::move(pool), std::move(consumer)) {}
  std::deque<SharedPartition> parts;
  std::mutex memory_mu;
  MemoryReservation reservation;
};

// The batches of `partition`, running the input for them on the first call. The
// run goes on under the query's own cancellation rather than that of the reader's
// task: a reader that stops early (under a LIMIT) must not cut the rows short for
// the others. A failure is every reader's.
const std::vector<arrow::RecordBatchPtr>& fill(SharedRun& run, const ExecutionPlan& input, size_t partition,
                                               const TaskContextPtr& ctx) {
  auto& part = run.parts[partition];
  std::unique_lock l(part.mu);
  if (part.state == SharedPartition::State::Empty) {
    part.state = SharedPartition::State::Filling;
    l.unlock();
    std::vector<arrow::RecordBatchPtr> got;
    std::exception_ptr error;
    try {
      auto token = ctx->cancellation_token();
      exchange::TaskTokenScope scope(token);
      arrow::BuildChargeScope charge(ctx->build_charge());
      TaskContextScope context(ctx.get());
      auto stream = cancellable(input.execute(partition, ctx), ctx);
      while (auto b = stream->next()) {
        if (b->num_rows() == 0) continue;
        {
          std::lock_guard m(run.memory_mu);
          run.reservation.try_grow(static_cast<size_t>(std::max<int64_t>(b->memory_size(), 0)));
        }
        got.push_back(std::move(b));
      }
    } catch (...) {
      error = std::current_exception();
    }
    l.lock();
    part.batches = std::move(got);
    part.error = error;
    part.state = SharedPartition::State::Full;
    l.unlock();
    part.cv.notify_all();
  } else {
    rt::detail::wait_for_condition(l, part.cv, [&] { return part.state == SharedPartition::State::Full; });
    l.unlock();
  }
  // Full: nothing changes the partition any more.
  if (part.error) std::rethrow_exception(part.error);
  return part.batches;
}

}  // namespace

SharedResultExec::SharedResultExec(std::string name, uint64_t id, ExecutionPlanPtr input)
    : name_(std::move(name)), id_(id), input_(std::move(input)) {
  schema_ = input_->schema();
  const auto& in = input_->properties();
  props_ = PlanProperties(in.eq_properties, in.partitioning, EmissionType::Final, Boundedness::Bounded);
  props_.output_ordering = in.output_ordering;
}

ExecutionPlanPtr SharedResultExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<SharedResultExec>(name_, id_, c.at(0));
}

SendableRecordBatchStream SharedResultExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  size_t n = output_partition_count();
  if (partition >= n) internal_err("{} invalid partition {} (of {})", name(), partition, n);
  // Nodes of one id are planned alike; should two differ in their partitions they
  // keep apart rather than read partitions the other does not have.
  auto key = fmt::format("SharedResultExec:{}:{}", id_, n);
  auto run = std::static_pointer_cast<SharedRun>(ctx->shared_state(key, [&]() -> std::shared_ptr<void> {
    return std::make_shared<SharedRun>(n, ctx->memory_pool(), fmt::format("SharedResultExec[{}]", name_));
  }));
  auto input = input_;
  const std::vector<arrow::RecordBatchPtr>* batches = nullptr;
  size_t next = 0;
  return make_stream(schema_, [run, input, partition, ctx, batches, next]() mutable -> arrow::RecordBatchPtr {
    if (batches == nullptr) batches = &fill(*run, *input, partition, ctx);
    if (next >= batches->size()) return nullptr;
    return (*batches)[next++];
  });
}

std::string SharedResultExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return fmt::format("name={}", name_);
  if (t == DisplayFormatType::Verbose) return fmt::format("SharedResultExec: name={}, id={}", name_, id_);
  return fmt::format("SharedResultExec: name={}", name_);
}

Statistics SharedResultExec::statistics() const { return input_->statistics(); }

}  // namespace engine
