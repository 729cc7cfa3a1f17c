#pragma once

// Joins: by hash of equal keys, and by testing pairs of rows.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/engine/logical/plan.h"
#include "platform/engine/physical/base_exec.h"

namespace engine {

struct JoinSpec;
struct JoinShared;

// Which input of a hash join is built into the hash table.
enum class JoinBuildSide { Left, Right };

// Equi-join on key pairs with an optional residual filter over the joined row
// (the filter's columns index the left columns then the right ones). One side is
// built into a hash table once per run; the partitions of the other side probe it
// in parallel (one output partition each). Columns come out left then right
// whichever side is built. A projection (increasing positions in that order, the
// mark of a mark join last) keeps only those columns: the others are never
// gathered.
class HashJoinExec final : public BaseExec {
 public:
  HashJoinExec(ExecutionPlanPtr left, ExecutionPlanPtr right,
               std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on, PhysicalExprPtr filter, JoinType type,
               bool null_equals_null, JoinBuildSide build_side = JoinBuildSide::Left,
               std::vector<size_t> projection = {}, PhysicalExprPtr probe_filter = nullptr);
  std::string_view name() const override { return "HashJoinExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {left_, right_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;
  JoinType join_type() const { return type_; }
  const ExecutionPlanPtr& left() const { return left_; }
  const ExecutionPlanPtr& right() const { return right_; }
  const std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>>& on() const { return on_; }
  const PhysicalExprPtr& filter() const { return filter_; }
  bool null_equals_null() const { return null_equals_null_; }
  JoinBuildSide build_side() const { return build_side_; }
  // Empty: every column.
  const std::vector<size_t>& projection() const { return projection_; }
  // Over the probe side's columns: the rows it drops are not probed (null: none).
  const PhysicalExprPtr& probe_filter() const { return probe_filter_; }

 private:
  ExecutionPlanPtr left_, right_;
  std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on_;
  PhysicalExprPtr filter_;
  JoinType type_;
  bool null_equals_null_;
  JoinBuildSide build_side_;
  std::vector<size_t> projection_;
  PhysicalExprPtr probe_filter_;
  std::shared_ptr<const JoinSpec> spec_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<JoinShared> run_;  // the run whose partitions are being handed out
};

// Joins by testing every pair of rows against the filter (no filter: cross join).
// The left side is loaded once per run; right partitions are joined in parallel.
class NestedLoopJoinExec final : public BaseExec {
 public:
  NestedLoopJoinExec(ExecutionPlanPtr left, ExecutionPlanPtr right, PhysicalExprPtr filter, JoinType type);
  std::string_view name() const override {
    return filter_ || type_ != JoinType::Inner ? "NestedLoopJoinExec" : "CrossJoinExec";
  }
  std::vector<ExecutionPlanPtr> children() const override { return {left_, right_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  ExecutionPlanPtr left_, right_;
  PhysicalExprPtr filter_;
  JoinType type_;
  std::shared_ptr<const JoinSpec> spec_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<JoinShared> run_;
};

// Moves each filter under the probe side of a hash join into the join where the
// filter's dropped rows yield no output of the join.
ExecutionPlanPtr fold_probe_filters(const ExecutionPlanPtr& plan);

}  // namespace engine
