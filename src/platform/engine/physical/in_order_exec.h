#pragma once

// Reads the input's partitions one after another, in partition order.

#include "platform/engine/physical/base_exec.h"

namespace engine {

// One partition: partition 0 of the input to its end, then 1, and so on, each opened
// only when the one before has ended and kept to its own rows (a scan whose
// partitions share out their rows gives each partition exactly its own). The rows
// come in the input's own order, the same at every run.
class InputOrderExec final : public BaseExec {
 public:
  explicit InputOrderExec(ExecutionPlanPtr input);
  std::string_view name() const override { return "InputOrderExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;
  std::vector<bool> maintains_input_order() const override { return {true}; }

 private:
  ExecutionPlanPtr input_;
};

}  // namespace engine
