#pragma once

// A result that several parts of one plan read, such as a WITH query with more than
// one reference. The first reader of a partition runs that partition of the input
// to its end and keeps its batches, held in the query's memory pool; every reader,
// the first included, then streams over them. The kept batches belong to the
// execution (its TaskContext), so every node with the same id shares them, however
// the plan was put together, and they are freed with the execution.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/physical/base_exec.h"

namespace engine {

class SharedResultExec final : public BaseExec {
 public:
  SharedResultExec(std::string name, uint64_t id, ExecutionPlanPtr input);
  std::string_view name() const override { return "SharedResultExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;
  std::vector<bool> maintains_input_order() const override { return {true}; }

  const std::string& result_name() const { return name_; }
  uint64_t id() const { return id_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  std::string name_;
  uint64_t id_;
  ExecutionPlanPtr input_;
};

}  // namespace engine
