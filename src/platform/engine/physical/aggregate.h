#pragma once

// Grouping and aggregate functions.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/engine/physical/base_exec.h"
#include "platform/engine/physical/expr.h"

namespace engine {

// Partial: per input partition, keys and states. Final: merges states from all
// input partitions into one. FinalPartitioned: merges the states of each input
// partition on its own (the input is hash-partitioned by the keys). Single: both
// steps at once over all input. SinglePartitioned: both steps at once on each input
// partition (the input is hash-partitioned by the keys).
enum class AggregateMode { Partial, Final, FinalPartitioned, Single, SinglePartitioned };

struct AggregateExprSpec {
  ExprPtr logical;  // the aggregate call (for its name)
  std::shared_ptr<const AggregateUDF> fn;
  std::vector<PhysicalExprPtr> args;
  PhysicalExprPtr filter;  // may be null
  bool distinct = false;
  // ORDER BY inside the call: the order in which the rows of a group reach the
  // accumulator.
  std::vector<PhysicalSortExpr> order_by;
  std::string name;
  std::vector<arrow::DataTypePtr> input_types;
  arrow::DataTypePtr return_type;
  // Whether the rows must reach the accumulator in ORDER BY order: the call has an
  // ORDER BY and the function's result depends on it. Such aggregates keep their
  // rows until evaluation and run in a single phase.
  bool needs_ordered_input() const;
};

// Hash aggregation. Partial emits group keys and states per input partition; Final
// merges states (on one partition); Single does both at once.
//
// A partitioned grouping (FinalPartitioned, SinglePartitioned) may take `pieces`
// input partitions per output partition: the input is hash-partitioned into that
// many times more pieces than the grouping has partitions, and each partition
// groups a piece at a time, its own first, then those another partition has not
// reached yet. A partition the machine holds back then holds up one piece, not a
// fixed share of the groups.
class AggregateExec final : public BaseExec {
 public:
  AggregateExec(AggregateMode mode, std::vector<std::pair<PhysicalExprPtr, std::string>> group_by,
                std::vector<AggregateExprSpec> aggr, ExecutionPlanPtr input, arrow::SchemaPtr input_schema,
                size_t pieces = 1);
  std::string_view name() const override { return "AggregateExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;
  AggregateMode mode() const { return mode_; }
  size_t pieces() const { return pieces_; }

  struct PieceRun;
  struct Grouping;

 private:
  // Groups the whole input; the result has one row per group (a partial grouping
  // may hand on a group in several batches, each of which has it once).
  std::vector<arrow::RecordBatchPtr> aggregate_all(RecordBatchStream& in, MemoryReservation& reservation,
                                                   size_t held_bound) const;
  // The run of pieces partition `partition` joins (a new one when it started in the
  // current one already, or that one is of another context), with its own pieces.
  std::shared_ptr<PieceRun> open_pieces(size_t partition, const TaskContextPtr& ctx) const;
  // The input bytes a final grouping holds before it starts (see aggregate_all).
  size_t held_input_bound(const TaskContext& ctx) const;

  AggregateMode mode_;
  std::vector<std::pair<PhysicalExprPtr, std::string>> group_by_;
  std::vector<AggregateExprSpec> aggr_;
  ExecutionPlanPtr input_;
  arrow::SchemaPtr input_schema_;
  size_t pieces_;
  mutable std::mutex mu_;
  mutable std::weak_ptr<PieceRun> run_;  // the run whose pieces are being grouped
};

}  // namespace engine
