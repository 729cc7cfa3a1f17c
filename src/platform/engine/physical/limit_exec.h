#pragma once

// Row limits: over all input (with an offset) and per partition.

#include <optional>

#include "platform/engine/physical/base_exec.h"

namespace engine {

// Skips and fetches rows of its single input partition.
class GlobalLimitExec final : public BaseExec {
 public:
  GlobalLimitExec(ExecutionPlanPtr input, size_t skip, std::optional<size_t> fetch);
  std::string_view name() const override { return "GlobalLimitExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  size_t skip() const { return skip_; }
  std::optional<size_t> fetch() const { return fetch_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  ExecutionPlanPtr input_;
  size_t skip_;
  std::optional<size_t> fetch_;
};

// At most `fetch` rows of each partition.
class LocalLimitExec final : public BaseExec {
 public:
  LocalLimitExec(ExecutionPlanPtr input, size_t fetch);
  std::string_view name() const override { return "LocalLimitExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  ExecutionPlanPtr input_;
  size_t fetch_;
};

}  // namespace engine
