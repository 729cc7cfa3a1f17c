/*
 * Measures a running plan by putting a counting wrapper around its nodes. instrument_plan rebuilds
 * the tree bottom-up, so each wrapped operator pulls from inputs that are wrapped too. Executing a
 * wrapper returns a stream that times the calls to the real operator's stream and adds to counters
 * the wrapper shares. display_with_metrics then walks the same tree and prints those counters, so
 * it has to be given the instrumented plan, after its streams have run.
 */
#include "platform/engine/physical/analyze.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/stack_check.h"
#include "platform/engine/physical/recursive_query.h"

namespace engine {
namespace {

// One set per plan node, shared by the streams of all its partitions. These may run on different
// threads, hence the atomics. Two partitions that spend 5 ms each add up to 10 ms, so the time can
// exceed the wall clock.
struct OperatorMetrics {
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> nanos{0};
};

class CountingStream final : public RecordBatchStream {
 public:
  CountingStream(SendableRecordBatchStream inner, std::shared_ptr<OperatorMetrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  arrow::SchemaPtr schema() const override { return inner_->schema(); }
  arrow::RecordBatchPtr next() override {
    // Every operator of the plan is counted: a deep plan nests as many of these calls.
    if (stack_nearly_full()) return walk_on_new_stack("executing a plan", [&] { return next(); });
    // The clock starts after the stack check, so a call moved to a new stack is timed and counted
    // once, by the inner next().
    auto start = std::chrono::steady_clock::now();
    arrow::RecordBatchPtr batch;
    try {
      batch = inner_->next();
    } catch (...) {
      // A failing call still adds its time, but no rows or batch.
      add_time(start);
      throw;
    }
    add_time(start);
    // A null batch ends the stream: its time counts, but it is not a batch.
    if (batch) {
      metrics_->rows.fetch_add(static_cast<std::uint64_t>(batch->num_rows()), std::memory_order_relaxed);
      metrics_->batches.fetch_add(1, std::memory_order_relaxed);
    }
    return batch;
  }

 private:
  void add_time(std::chrono::steady_clock::time_point start) {
    auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    metrics_->nanos.fetch_add(static_cast<std::uint64_t>(spent.count()), std::memory_order_relaxed);
  }

  SendableRecordBatchStream inner_;
  std::shared_ptr<OperatorMetrics> metrics_;
};

// Wraps one node; rebuilding it with new children (as binding a recursive query's
// work table does) keeps the same counts.
class MetricsExec final : public ExecutionPlan {
 public:
  MetricsExec(ExecutionPlanPtr inner, std::shared_ptr<OperatorMetrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  std::string_view name() const override { return inner_->name(); }
  arrow::SchemaPtr schema() const override { return inner_->schema(); }
  const PlanProperties& properties() const override { return inner_->properties(); }
  std::vector<ExecutionPlanPtr> children() const override { return inner_->children(); }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> children) const override {
    // Passes on the same metrics object, so streams of the old and the rebuilt node add to one
    // total.
    return std::make_shared<MetricsExec>(inner_->with_new_children(std::move(children)), metrics_);
  }
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& context) const override {
    // Only the stream's next() is timed; work the operator does inside execute() itself is not in
    // the elapsed time.
    return std::make_unique<CountingStream>(inner_->execute(partition, context), metrics_);
  }
  std::string fmt_as(DisplayFormatType t) const override { return inner_->fmt_as(t); }
  Statistics statistics() const override { return inner_->statistics(); }
  std::vector<bool> maintains_input_order() const override { return inner_->maintains_input_order(); }

  const OperatorMetrics& metrics() const { return *metrics_; }

 private:
  ExecutionPlanPtr inner_;
  std::shared_ptr<OperatorMetrics> metrics_;
};

void indent_with_metrics(const ExecutionPlan& p, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += p.fmt_as(DisplayFormatType::Default);
  if (const auto* m = p.as<MetricsExec>()) {
    const auto& c = m->metrics();
    // Nanoseconds are divided by 1e6 for display: 420000 prints as 0.42ms.
    out += fmt::format(", metrics=[output_rows={}, output_batches={}, elapsed={:.2f}ms]", c.rows.load(),
                       c.batches.load(), static_cast<double>(c.nanos.load()) / 1e6);
  }
  out += "\n";
  for (const auto& child : p.children()) indent_with_metrics(*child, depth + 1, out);
}

}  // namespace

ExecutionPlanPtr instrument_plan(const ExecutionPlanPtr& plan) {
  // A recursive query finds its work table by type to bind each round's rows, so
  // that leaf stays bare (and shows without counts).
  if (plan->as<WorkTableExec>()) return plan;
  std::vector<ExecutionPlanPtr> children;
  for (const auto& c : plan->children()) children.push_back(instrument_plan(c));
  // A leaf is wrapped as it is, since it has no children to replace.
  ExecutionPlanPtr node = children.empty() ? plan : plan->with_new_children(std::move(children));
  return std::make_shared<MetricsExec>(std::move(node), std::make_shared<OperatorMetrics>());
}

std::string display_with_metrics(const ExecutionPlan& instrumented) {
  std::string out;
  indent_with_metrics(instrumented, 0, out);
  // Drops the newline after the last node.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace engine
