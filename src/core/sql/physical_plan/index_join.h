#pragma once

// An inner equi-join of any left input with a database table. A small left input is
// joined with only the table rows whose key columns hold one of its key values; a
// large one (past a bound of rows or bytes) with one read of the table, as a hash join.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sql/physical_plan.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/physical/plan.h"

namespace vedirivire::core::sql {

struct IndexJoinInput;

// A left input of at most this many rows is looked up in the table; a larger one is
// joined with one read of it, as a hash join.
inline constexpr std::int64_t kIndexJoinLookupRows = 64 * 1024;

class VediriVireIndexJoinExec final : public engine::ExecutionPlan {
 public:
  // `right` is the table's scan as the join had it (its projection and filter are
  // kept); `on` pairs left key expressions with right key columns of `right`.
  VediriVireIndexJoinExec(engine::ExecutionPlanPtr left, std::shared_ptr<const VediriVireExec> right,
                          std::vector<std::pair<engine::PhysicalExprPtr, engine::PhysicalExprPtr>> on,
                          arrow::SchemaPtr schema, engine::JoinBuildSide build_side = engine::JoinBuildSide::Left);

  std::string_view name() const override { return "VediriVireIndexJoinExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const engine::PlanProperties& properties() const override { return properties_; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {left_}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr> children) const override;
  // One output partition over every partition of the left input.
  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& context) const override;
  std::string fmt_as(engine::DisplayFormatType t) const override;

  const table::Table& right_table() const { return right_->table(); }
  std::vector<std::string> right_cols() const;

 private:
  // Reads the left input far enough to choose the road and starts the join.
  std::shared_ptr<engine::RecordBatchStream> start(const std::shared_ptr<IndexJoinInput>& input,
                                                   const engine::TaskContextPtr& context) const;

  engine::ExecutionPlanPtr left_;
  std::shared_ptr<const VediriVireExec> right_;
  std::vector<std::pair<engine::PhysicalExprPtr, engine::PhysicalExprPtr>> on_;
  arrow::SchemaPtr schema_;
  // The build side of the hash join this node replaced, kept for the joins it runs.
  engine::JoinBuildSide build_side_;
  engine::PlanProperties properties_;
};

}  // namespace vedirivire::core::sql
