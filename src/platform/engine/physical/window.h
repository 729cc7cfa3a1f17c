#pragma once

// Window functions.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/physical/base_exec.h"
#include "platform/engine/physical/expr.h"

namespace engine {

struct WindowExprSpec {
  ExprPtr logical;
  std::string name;
  arrow::DataTypePtr return_type;
  std::shared_ptr<const WindowUDF> window_fn;        // ranking and value functions
  std::shared_ptr<const AggregateUDF> aggregate_fn;  // aggregates over the frame
  std::vector<PhysicalExprPtr> args;
  std::vector<arrow::DataTypePtr> input_types;
  std::vector<PhysicalExprPtr> partition_by;
  std::vector<PhysicalSortExpr> order_by;
  WindowFrame frame;
};

// Window functions: each expression sorts the rows by its PARTITION BY and ORDER BY
// keys, computes its values partition by partition, and the results are added to
// the rows as new columns. Without `bucket_keys` over the whole input at once, the
// rows in input order, in one output partition. With keys that every expression
// partitions by, the rows are dealt to buckets by a hash of those keys (with more
// than one worker), and the output has `workers` partitions: each evaluates buckets,
// largest first, as it is read, each bucket's rows (in input order) making one
// output batch; a partition done with its own buckets takes those of others it
// reaches first (not under a KeepPartitionsApart scope).
class WindowAggExec final : public BaseExec {
 public:
  WindowAggExec(std::vector<WindowExprSpec> exprs, ExecutionPlanPtr input,
                std::vector<PhysicalExprPtr> bucket_keys = {}, size_t workers = 1);
  std::string_view name() const override { return "WindowAggExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  const std::vector<PhysicalExprPtr>& bucket_keys() const { return bucket_keys_; }
  size_t workers() const { return workers_; }
  const std::vector<WindowExprSpec>& exprs() const { return exprs_; }
  const ExecutionPlanPtr& input() const { return input_; }

  struct Run;

 private:
  // The run partition `partition` joins (a new one when it was opened in the current
  // one already); the execution holds it until every partition has opened.
  std::shared_ptr<Run> open_run(size_t partition, const TaskContextPtr& ctx) const;
  // Collects and deals the input once per run; the partitions that come meanwhile wait.
  void prepare(Run& run, const TaskContextPtr& ctx) const;
  arrow::RecordBatchPtr evaluate_item(Run& run, size_t item, const TaskContextPtr& ctx, MemoryReservation& held) const;

  std::vector<WindowExprSpec> exprs_;
  ExecutionPlanPtr input_;
  std::vector<PhysicalExprPtr> bucket_keys_;
  size_t workers_;
  uint64_t id_;
};

}  // namespace engine
