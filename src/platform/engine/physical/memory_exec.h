#pragma once

// Scan of record batches held in memory.

#include <memory>
#include <optional>
#include <vector>

#include "platform/engine/physical/base_exec.h"

namespace engine {

namespace exchange {
class SharedPartitions;
}

// Batches held in memory, one list per partition, read with a projection and a
// row limit. Without a limit, readers that are done take batches of partitions
// still being read (see exchange::SharedPartitions).
class MemoryExec final : public BaseExec {
 public:
  MemoryExec(std::vector<std::vector<arrow::RecordBatchPtr>> partitions, arrow::SchemaPtr schema,
             std::optional<std::vector<int>> projection, std::optional<size_t> limit = std::nullopt);
  std::string_view name() const override { return "MemoryExec"; }
  Statistics statistics() const override;
  std::vector<ExecutionPlanPtr> children() const override { return {}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  // Each partition's reader reads only its own batches (no reader takes over another's
  // unread batches), for data whose partitions mean something to the plan above.
  void keep_partitions_apart() { shared_.reset(); }

 private:
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions_;
  std::optional<std::vector<int>> projection_;
  std::optional<size_t> limit_;
  std::shared_ptr<exchange::SharedPartitions> shared_;
};

}  // namespace engine
