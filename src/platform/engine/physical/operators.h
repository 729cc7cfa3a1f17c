#pragma once

// The engine's execution plan operators.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/engine/logical/plan.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/plan.h"

namespace engine {

// Shared plumbing of the operators: schema and properties held by value.
class BaseExec : public ExecutionPlan {
 public:
  arrow::SchemaPtr schema() const override { return schema_; }
  const PlanProperties& properties() const override { return props_; }

 protected:
  arrow::SchemaPtr schema_;
  PlanProperties props_;
};

// Batches held in memory, one list per partition, read with a projection and a
// row limit.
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

 private:
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions_;
  std::optional<std::vector<int>> projection_;
  std::optional<size_t> limit_;
};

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

class ProjectionExec final : public BaseExec {
 public:
  ProjectionExec(std::vector<std::pair<PhysicalExprPtr, std::string>> exprs, ExecutionPlanPtr input);
  std::string_view name() const override { return "ProjectionExec"; }
  Statistics statistics() const override;
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  const std::vector<std::pair<PhysicalExprPtr, std::string>>& exprs() const { return exprs_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  std::vector<std::pair<PhysicalExprPtr, std::string>> exprs_;
  ExecutionPlanPtr input_;
};

class FilterExec final : public BaseExec {
 public:
  FilterExec(PhysicalExprPtr predicate, ExecutionPlanPtr input);
  std::string_view name() const override { return "FilterExec"; }
  Statistics statistics() const override;
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  const PhysicalExprPtr& predicate() const { return predicate_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  PhysicalExprPtr predicate_;
  ExecutionPlanPtr input_;
};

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

// Sorts all input partitions together into one; with fetch only the first rows are
// kept.
class SortExec final : public BaseExec {
 public:
  SortExec(std::vector<PhysicalSortExpr> exprs, ExecutionPlanPtr input, std::optional<size_t> fetch = std::nullopt);
  std::string_view name() const override { return "SortExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  const std::vector<PhysicalSortExpr>& expr() const { return exprs_; }
  std::optional<size_t> fetch() const { return fetch_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  std::vector<PhysicalSortExpr> exprs_;
  ExecutionPlanPtr input_;
  std::optional<size_t> fetch_;
};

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

class UnionExec final : public BaseExec {
 public:
  explicit UnionExec(std::vector<ExecutionPlanPtr> inputs);
  std::string_view name() const override { return "UnionExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return inputs_; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  std::vector<ExecutionPlanPtr> inputs_;
};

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
class AggregateExec final : public BaseExec {
 public:
  AggregateExec(AggregateMode mode, std::vector<std::pair<PhysicalExprPtr, std::string>> group_by,
                std::vector<AggregateExprSpec> aggr, ExecutionPlanPtr input, arrow::SchemaPtr input_schema);
  std::string_view name() const override { return "AggregateExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;
  AggregateMode mode() const { return mode_; }

 private:
  // Groups the whole input; the result has one row per group (a partial grouping
  // may hand on a group in several batches, each of which has it once).
  std::vector<arrow::RecordBatchPtr> aggregate_all(RecordBatchStream& in, MemoryReservation& reservation) const;

  AggregateMode mode_;
  std::vector<std::pair<PhysicalExprPtr, std::string>> group_by_;
  std::vector<AggregateExprSpec> aggr_;
  ExecutionPlanPtr input_;
  arrow::SchemaPtr input_schema_;
};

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

struct WindowExprSpec {
  ExprPtr logical;
  std::string name;
  arrow::DataTypePtr return_type;
  std::shared_ptr<const WindowUDF> window_fn;        // ranking and value functions
  std::shared_ptr<const AggregateUDF> aggregate_fn;  // aggregates over the frame
  std::vector<PhysicalExprPtr> args;
  std::vector<arrow::DataTypePtr> input_types;
  std::vector<PhysicalExprPtr> partition_by;
  std::vector<PhysicalSortExpr> order_by;
  WindowFrame frame;
};

// Window functions: each expression sorts the rows by its PARTITION BY and ORDER BY
// keys, computes its values partition by partition, and the results are put back in
// input order as new columns. Without `per_partition` over the whole input, in one
// output partition; with it, each input partition on its own (the input is then
// hash-partitioned by keys that every expression partitions by).
class WindowAggExec final : public BaseExec {
 public:
  WindowAggExec(std::vector<WindowExprSpec> exprs, ExecutionPlanPtr input, bool per_partition = false);
  std::string_view name() const override { return "WindowAggExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  bool per_partition() const { return per_partition_; }
  const std::vector<WindowExprSpec>& exprs() const { return exprs_; }
  const ExecutionPlanPtr& input() const { return input_; }

 private:
  std::vector<WindowExprSpec> exprs_;
  ExecutionPlanPtr input_;
  bool per_partition_;
};

// Redistributes the batches of all input partitions over `partitioning.count`
// output partitions, by row hash of the partitioning expressions or round-robin by
// batch. One task per input partition feeds the outputs, held back while every
// output has a batch waiting; buffered batches are held in the memory pool.
class RepartitionExec final : public BaseExec {
 public:
  RepartitionExec(ExecutionPlanPtr input, Partitioning partitioning);
  ~RepartitionExec() override;
  std::string_view name() const override { return "RepartitionExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  Statistics statistics() const override;
  const ExecutionPlanPtr& input() const { return input_; }

  struct State;

 private:
  ExecutionPlanPtr input_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<State> state_;  // the run whose outputs are being handed out
};

// Passes one partition of input through; more than one row in all is an error.
class EnforceSingleRowExec final : public BaseExec {
 public:
  explicit EnforceSingleRowExec(ExecutionPlanPtr input);
  std::string_view name() const override { return "EnforceSingleRowExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;

 private:
  ExecutionPlanPtr input_;
};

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
