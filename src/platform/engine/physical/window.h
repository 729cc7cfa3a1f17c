#pragma once

// Window functions.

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
// keys, computes its values partition by partition, and the results are put back in
// input order as new columns. Without `per_partition` over the whole input, in one
// output partition; with it, each input partition on its own (the input is then
// hash-partitioned by keys that every expression partitions by).
class WindowAggExec final : public BaseExec {
 public:
  WindowAggExec(std::vector<WindowExprSpec> exprs, ExecutionPlanPtr input, bool per_partition = false);
  std::string_view name() const override { return "WindowAggExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  bool per_partition() const { return per_partition_; }
  const std::vector<WindowExprSpec>& exprs() const { return exprs_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  std::vector<WindowExprSpec> exprs_;
  ExecutionPlanPtr input_;
  bool per_partition_;
};

}  // namespace engine
