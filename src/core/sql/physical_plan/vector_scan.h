#pragma once

// The nearest-neighbour search of one table's segments (VectorScanExec) and the
// merge of its per-partition hits into the global ranking (VectorMergeExec).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata/manifest_entry.h"
#include "core/table/handle/mod.h"
#include "core/vector_search.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/physical/plan.h"

namespace vedirivire::core::sql {

class VectorScanExec final : public engine::ExecutionPlan {
 public:
  using Partitions = std::vector<std::vector<metadata::ManifestEntry>>;

  // The output is the projected base schema (the whole one when an index is out of
  // range) followed by "distance" (Float32, not null). `filter_expr` holds the
  // conditions rows must satisfy; they are applied before each search is cut to k.
  VectorScanExec(table::Table table, Partitions partitions, std::optional<std::vector<int>> projection,
                 std::optional<std::string> filter, engine::ExprPtr filter_expr,
                 std::vector<VectorSearchParams> vector_params, std::optional<std::size_t> limit,
                 arrow::SchemaPtr base_schema);
  // One partition of `segments` (none when empty), shared rather than copied.
  VectorScanExec(table::Table table, std::shared_ptr<const std::vector<metadata::ManifestEntry>> segments,
                 std::optional<std::vector<int>> projection, std::optional<std::string> filter,
                 engine::ExprPtr filter_expr, std::vector<VectorSearchParams> vector_params,
                 std::optional<std::size_t> limit, arrow::SchemaPtr base_schema);

  std::string_view name() const override { return "VectorScanExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const engine::PlanProperties& properties() const override { return properties_; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr> children) const override;
  // Partition p searches its segments one after another; a failed search fails the
  // stream (a query never completes with a segment's rows missing).
  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& context) const override;
  std::string fmt_as(engine::DisplayFormatType t) const override;

  const table::Table& table() const { return table_; }
  std::size_t partition_count() const { return segments_ ? 1 : partitions_->size(); }
  const std::vector<VectorSearchParams>& vector_params() const { return vector_params_; }
  const std::optional<std::size_t>& limit() const { return limit_; }
  // Several parameter sets fuse their rankings by reciprocal rank: "distance" then
  // holds fused scores, larger being better.
  bool larger_is_better() const { return vector_params_.size() > 1; }
  // The output column at `position` (of the projected ones) is not read from the
  // segments and holds nulls in their rows: a plan that needs only the rows' distance
  // (the search's own) and not the vectors it ranks need not decode them. Unflushed
  // rows still carry it.
  void set_unread_column(std::size_t position);
  const std::optional<std::size_t>& unread_column() const { return unread_; }

 private:
  table::Table table_;
  // Shared by the plan's copies and its streams, never changed; when `segments_` is
  // there it is the one partition and `partitions_` is empty.
  std::shared_ptr<const Partitions> partitions_;
  std::shared_ptr<const std::vector<metadata::ManifestEntry>> segments_;
  std::optional<std::vector<int>> projection_;
  std::optional<std::string> filter_;
  engine::ExprPtr filter_expr_;
  std::vector<VectorSearchParams> vector_params_;
  std::optional<std::size_t> limit_;
  arrow::SchemaPtr base_schema_;
  arrow::SchemaPtr schema_;
  engine::PlanProperties properties_;
  std::optional<std::size_t> unread_;
};

class VectorMergeExec final : public engine::ExecutionPlan {
 public:
  // `larger_is_better` ranks by "distance" descending (fused scores); otherwise
  // ascending. NaN ranks last either way.
  VectorMergeExec(engine::ExecutionPlanPtr input, std::size_t k, std::size_t offset, arrow::SchemaPtr schema,
                  bool larger_is_better = false);

  // The plan whose rows (all its partitions, in order) stand in for the ranking when
  // the search finds fewer than k + offset rows: rows it cannot rank (a null or
  // unreadable vector) still belong to the exact answer of a query that asks for more
  // rows than have vectors. Not a child: it is run as it is, only then.
  void set_fallback(engine::ExecutionPlanPtr plan) { fallback_ = std::move(plan); }
  const engine::ExecutionPlanPtr& fallback() const { return fallback_; }

  std::string_view name() const override { return "VectorMergeExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const engine::PlanProperties& properties() const override { return properties_; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {input_}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr> children) const override;
  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& context) const override;
  std::string fmt_as(engine::DisplayFormatType t) const override;

  std::size_t k() const { return k_; }
  std::size_t offset() const { return offset_; }

 private:
  engine::ExecutionPlanPtr input_;
  std::size_t k_;
  std::size_t offset_;
  arrow::SchemaPtr schema_;
  bool larger_is_better_;
  engine::PlanProperties properties_;
  engine::ExecutionPlanPtr fallback_;
};

// The ranked rows of `batches` (each with a Float32 "distance" column): ordered by
// distance (descending when `larger_is_better`; NaN last; ties by batch then row),
// `offset` skipped, at most `k` kept, cut into one batch per run of rows of one input
// batch, each with "distance" last.
std::vector<arrow::RecordBatchPtr> merge_ranked(const std::vector<arrow::RecordBatchPtr>& batches, std::size_t k,
                                                std::size_t offset, bool larger_is_better);

}  // namespace vedirivire::core::sql
