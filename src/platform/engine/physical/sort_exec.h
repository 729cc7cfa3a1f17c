#pragma once

// Sorting, with an optional row limit.

#include <optional>
#include <vector>

#include "platform/engine/physical/base_exec.h"
#include "platform/engine/physical/expr.h"

namespace engine {

// Sorts all input partitions together into one; with fetch only the first rows are
// kept.
class SortExec final : public BaseExec {
 public:
  SortExec(std::vector<PhysicalSortExpr> exprs, ExecutionPlanPtr input, std::optional<size_t> fetch = std::nullopt);
  std::string_view name() const override { return "SortExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  const std::vector<PhysicalSortExpr>& expr() const { return exprs_; }
  std::optional<size_t> fetch() const { return fetch_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  std::vector<PhysicalSortExpr> exprs_;
  ExecutionPlanPtr input_;
  std::optional<size_t> fetch_;
};

}  // namespace engine
