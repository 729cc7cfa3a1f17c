/*
 * Declares a plan node with one input and an ordered list of expression and string pairs;
 * children() hands that input to plan rewrites, and with_new_children() returns a plan instead of
 * changing this node.
 */
#pragma once

// Computes the output columns from expressions over each input batch.

#include <string>
#include <utility>
#include <vector>

#include "platform/engine/physical/base_exec.h"

namespace engine {

class ProjectionExec final : public BaseExec {
 public:
  ProjectionExec(std::vector<std::pair<PhysicalExprPtr, std::string>> exprs, ExecutionPlanPtr input);
  std::string_view name() const override { return "ProjectionExec"; }
  Statistics statistics() const override;
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  // Both accessors return references into the node, so a caller that outlives it needs copies.
  const std::vector<std::pair<PhysicalExprPtr, std::string>>& exprs() const { return exprs_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  std::vector<std::pair<PhysicalExprPtr, std::string>> exprs_;
  ExecutionPlanPtr input_;
};

}  // namespace engine
