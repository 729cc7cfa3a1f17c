#pragma once

// Operators that move batches between partitions.

#include <memory>
#include <mutex>

#include "platform/engine/physical/base_exec.h"

namespace engine {

// Merges all input partitions into one: a task on a runtime pool reads each input
// partition into a bounded queue.
class CoalescePartitionsExec final : public BaseExec {
 public:
  explicit CoalescePartitionsExec(ExecutionPlanPtr input);
  std::string_view name() const override { return "CoalescePartitionsExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;

 private:
  ExecutionPlanPtr input_;
};

// Redistributes the batches of all input partitions over `partitioning.count`
// output partitions, by row hash of the partitioning expressions or round-robin by
// batch. One task per input partition feeds the outputs, gathering the pieces of
// each output into about a batch's rows before it queues them, and held back at an
// output holding its share of bytes; buffered batches are held in the memory pool.
// With `read_in_turns` its consumers read a few outputs at a time and the others
// later (a grouping that merges more pieces than it has threads): an output nobody
// reads yet takes what comes without holding the producers back, within a share of
// the pool's limit.
class RepartitionExec final : public BaseExec {
 public:
  RepartitionExec(ExecutionPlanPtr input, Partitioning partitioning, bool read_in_turns = false);
  ~RepartitionExec() override;
  std::string_view name() const override { return "RepartitionExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;
  const ExecutionPlanPtr& input() const { return input_; }
  bool read_in_turns() const { return read_in_turns_; }

  struct State;

 private:
  ExecutionPlanPtr input_;
  bool read_in_turns_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<State> state_;  // the run whose outputs are being handed out
};

}  // namespace engine
