#pragma once

// A plan without rows, or with one row without columns.

#include "platform/engine/physical/base_exec.h"

namespace engine {

class EmptyExec final : public BaseExec {
 public:
  // produce_one_row: one row without columns (SELECT without FROM).
  EmptyExec(arrow::SchemaPtr schema, bool produce_one_row = false);
  std::string_view name() const override { return produce_one_row_ ? "PlaceholderRowExec" : "EmptyExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr>) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  bool produce_one_row_;
};

}  // namespace engine
