#pragma once

// The answer of EXPLAIN: plan texts as rows.

#include <string>
#include <utility>
#include <vector>

#include "platform/engine/physical/base_exec.h"

namespace engine {

// Shows plan texts as a two-column batch (plan_type, plan).
class ExplainExec final : public BaseExec {
 public:
  ExplainExec(std::vector<std::pair<std::string, std::string>> rows);
  std::string_view name() const override { return "ExplainExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr>) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

}  // namespace engine
