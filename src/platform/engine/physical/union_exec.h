/*
 * Declares a plan node that passes its inputs' partitions through side by side, so its output
 * partition count is the sum of theirs.
 */
#pragma once

// UNION ALL of inputs with the same columns.

#include <vector>

#include "platform/engine/physical/base_exec.h"

namespace engine {

class UnionExec final : public BaseExec {
 public:
  explicit UnionExec(std::vector<ExecutionPlanPtr> inputs);
  std::string_view name() const override { return "UnionExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return inputs_; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  // Order matters: it decides which output partitions map to which input, and the first gives the
  // column names.
  std::vector<ExecutionPlanPtr> inputs_;
};

}  // namespace engine
