#include "platform/engine/physical/operators.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <algorithm>

#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/kernels.h"

// Exchanges between partitions: merging many partitions into one, and spreading
// rows over partitions by hash or round robin.

namespace engine {

namespace {

PlanProperties props_of(size_t partitions) {
  PlanProperties p;
  p.partitioning = Partitioning::unknown(partitions);
  return p;
}

void check_partition(const ExecutionPlan& p, size_t partition) {
  if (partition >= p.output_partition_count()) {
    internal_err("{} invalid partition {} (of {})", p.name(), partition, p.output_partition_count());
  }
}

}  // namespace

// ---- CoalescePartitionsExec ---------------------------------------------------

namespace {

// Runs input partitions on their own threads and hands their batches to one
// consumer. The threads stop at the next batch when the stream is dropped.
class MergeStream final : public RecordBatchStream {
 public:
  MergeStream(ExecutionPlanPtr input, const TaskContextPtr& ctx) : input_(std::move(input)) {
    size_t n = input_->output_partition_count();
    running_ = n;
    for (size_t p = 0; p < n; ++p) {
      threads_.emplace_back([this, p, ctx] {
        try {
          auto s = input_->execute(p, ctx);
          while (!stop_.load()) {
            auto b = s->next();
            if (!b) break;
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(b));
            cv_.notify_all();
          }
        } catch (...) {
          std::lock_guard lock(mu_);
          if (!error_) error_ = std::current_exception();
        }
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();
      });
    }
  }
  ~MergeStream() override {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  arrow::SchemaPtr schema() const override { return input_->schema(); }
  arrow::RecordBatchPtr next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || running_ == 0 || error_; });
    if (error_) {
      stop_ = true;
      std::rethrow_exception(error_);
    }
    if (queue_.empty()) return nullptr;
    auto b = std::move(queue_.front());
    queue_.pop_front();
    return b;
  }

 private:
  ExecutionPlanPtr input_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<arrow::RecordBatchPtr> queue_;
  size_t running_ = 0;
  std::exception_ptr error_;
  std::atomic<bool> stop_{false};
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
  check_partition(*this, partition);
  if (input_->output_partition_count() == 1) return input_->execute(0, ctx);
  return std::make_unique<MergeStream>(input_, ctx);
}

std::string CoalescePartitionsExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "CoalescePartitionsExec";
}

// ---- RepartitionExec ----------------------------------------------------------

struct RepartitionExec::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::deque<arrow::RecordBatchPtr>> queues;
  std::vector<bool> handed;
  size_t running = 0;
  std::exception_ptr error;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  ~State() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

namespace {

class RepartitionStream final : public RecordBatchStream {
 public:
  RepartitionStream(std::shared_ptr<RepartitionExec::State> st, size_t partition, arrow::SchemaPtr schema)
      : st_(std::move(st)), partition_(partition), schema_(std::move(schema)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  arrow::RecordBatchPtr next() override {
    std::unique_lock lock(st_->mu);
    auto& q = st_->queues[partition_];
    st_->cv.wait(lock, [&] { return !q.empty() || st_->running == 0 || st_->error; });
    if (st_->error) std::rethrow_exception(st_->error);
    if (q.empty()) return nullptr;
    auto b = std::move(q.front());
    q.pop_front();
    return b;
  }

 private:
  std::shared_ptr<RepartitionExec::State> st_;
  size_t partition_;
  arrow::SchemaPtr schema_;
};

}  // namespace

RepartitionExec::RepartitionExec(ExecutionPlanPtr input, Partitioning partitioning) : input_(std::move(input)) {
  if (partitioning.count == 0) plan_err("RepartitionExec needs at least one output partition");
  schema_ = input_->schema();
  props_ = props_of(partitioning.count);
  props_.partitioning = std::move(partitioning);
}

ExecutionPlanPtr RepartitionExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<RepartitionExec>(c.at(0), props_.partitioning);
}

SendableRecordBatchStream RepartitionExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_partition(*this, partition);
  std::lock_guard lock(mu_);
  // A new run starts when the current one has handed out this partition already.
  if (!state_ || state_->handed[partition]) {
    auto st = std::make_shared<State>();
    size_t n_out = props_.partitioning.count;
    st->queues.resize(n_out);
    st->handed.assign(n_out, false);
    size_t n_in = input_->output_partition_count();
    st->running = n_in;
    auto part = props_.partitioning;
    State* raw = st.get();
    auto input = input_;
    for (size_t p = 0; p < n_in; ++p) {
      raw->threads.emplace_back([raw, input, part, p, ctx, n_out] {
        try {
          auto s = input->execute(p, ctx);
          size_t next = p % n_out;
          std::vector<std::string> keys;
          while (!raw->stop.load()) {
            auto b = s->next();
            if (!b) break;
            std::vector<std::pair<size_t, arrow::RecordBatchPtr>> out;
            if (part.kind == Partitioning::Kind::Hash) {
              arrow::ArrayVector cols;
              for (const auto& e : part.exprs) cols.push_back(e->evaluate_array(*b));
              keys.clear();
              kernels::encode_row_keys(cols, {}, keys);
              std::vector<std::vector<int64_t>> rows(n_out);
              for (size_t i = 0; i < keys.size(); ++i)
                rows[std::hash<std::string>()(keys[i]) % n_out].push_back(static_cast<int64_t>(i));
              for (size_t o = 0; o < n_out; ++o) {
                if (rows[o].empty()) continue;
                out.emplace_back(o, arrow::compute::take_record_batch(*b, *kernels::indices_array(rows[o])));
              }
            } else {
              out.emplace_back(next, b);
              next = (next + 1) % n_out;
            }
            std::lock_guard l(raw->mu);
            for (auto& [o, x] : out) raw->queues[o].push_back(std::move(x));
            raw->cv.notify_all();
          }
        } catch (...) {
          std::lock_guard l(raw->mu);
          if (!raw->error) raw->error = std::current_exception();
        }
        std::lock_guard l(raw->mu);
        --raw->running;
        raw->cv.notify_all();
      });
    }
    state_ = st;
  }
  state_->handed[partition] = true;
  auto st = state_;
  if (std::all_of(st->handed.begin(), st->handed.end(), [](bool h) { return h; })) state_.reset();
  return std::make_unique<RepartitionStream>(st, partition, schema_);
}

std::string RepartitionExec::fmt_as(DisplayFormatType t) const {
  std::string part = props_.partitioning.to_string();
  if (t == DisplayFormatType::TreeRender) return "partitioning=" + part;
  return fmt::format("RepartitionExec: partitioning={}, input_partitions={}", part, input_->output_partition_count());
}

}  // namespace engine
