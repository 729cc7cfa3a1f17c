#pragma once

// The input of a scalar subquery: at most one row.

#include "platform/engine/physical/base_exec.h"

namespace engine {

// Passes one partition of input through; more than one row in all is an error.
class EnforceSingleRowExec final : public BaseExec {
 public:
  explicit EnforceSingleRowExec(ExecutionPlanPtr input);
  std::string_view name() const override { return "EnforceSingleRowExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  ExecutionPlanPtr input_;
};

}  // namespace engine
