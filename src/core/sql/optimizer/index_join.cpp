#include "core/sql/optimizer/index_join.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/sql/optimizer/plan_walk.h"
#include "core/sql/physical_plan.h"
#include "core/sql/physical_plan/index_join.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/physical/projection_exec.h"

namespace vedirivire::core::sql::optimizer {

namespace {

// The rows a plan of table scans under filters and projections yields, a filter
// taken to keep a fifth of its input; nothing for any other plan.
std::optional<std::int64_t> estimated_table_rows(const engine::ExecutionPlan& plan) {
  if (const auto* scan = plan.as<VediriVireExec>()) {
    std::int64_t rows = 0;
    if (const auto& newest = scan->newest_entries()) {
      for (const auto& e : *newest) rows += e.record_count;
    } else {
      for (const auto& part : scan->partitions())
        for (const auto& e : part) rows += e.record_count;
    }
    return rows;
  }
  if (plan.as<engine::FilterExec>() || plan.as<engine::ProjectionExec>()) {
    auto rows = estimated_table_rows(*plan.children().at(0));
    if (rows && plan.as<engine::FilterExec>()) *rows /= 5;
    return rows;
  }
  return std::nullopt;
}

}  // namespace

engine::ExecutionPlanPtr IndexJoinOptimizerRule::rewrite_join(const engine::ExecutionPlanPtr& node, bool& changed) {
  changed = false;
  const auto* join = node->as<engine::HashJoinExec>();
  if (!join || join->join_type() != engine::JoinType::Inner || join->on().empty()) return node;
  // Only where the index join gives exactly the hash join's rows: no residual
  // condition and no null-equal keys; right keys plain columns of the table scan.
  if (join->filter() || join->null_equals_null()) return node;
  auto right = std::dynamic_pointer_cast<const VediriVireExec>(join->right());
  if (!right) return node;
  for (const auto& [l, r] : join->on()) {
    if (!r->as<engine::ColumnExpr>()) return node;
  }
  // A left input read from a table, and expected past what one lookup takes, is joined
  // by the lookup road only where an index answers a key: otherwise the lookup reads
  // every data file the key values do not rule out by their statistics (with many
  // values, all of them) and joins on one thread what the hash join joins on all.
  if (auto rows = estimated_table_rows(*join->left()); rows && *rows > kIndexJoinLookupRows) {
    const auto& columns = *right->table().cells().index_state.indexed_columns;
    std::shared_lock lock(columns.lock);
    bool indexed = false;
    for (const auto& [l, r] : join->on()) {
      const auto& name = r->as<engine::ColumnExpr>()->name();
      indexed = indexed || std::find(columns.names.begin(), columns.names.end(), name) != columns.names.end();
    }
    if (!indexed) return node;
  }
  changed = true;
  if (join->projection().empty()) {
    return std::make_shared<VediriVireIndexJoinExec>(join->left(), right, join->on(), join->schema(),
                                                     join->build_side());
  }
  // A hash join that keeps some of its columns: the index join yields them all and a
  // projection keeps the same ones.
  auto all = std::make_shared<engine::HashJoinExec>(join->left(), join->right(), join->on(), nullptr,
                                                    engine::JoinType::Inner, false, join->build_side());
  auto index_join =
      std::make_shared<VediriVireIndexJoinExec>(join->left(), right, join->on(), all->schema(), join->build_side());
  std::vector<std::pair<engine::PhysicalExprPtr, std::string>> kept;
  for (size_t i : join->projection()) {
    auto name = all->schema()->field(static_cast<int>(i))->name();
    kept.emplace_back(std::make_shared<engine::ColumnExpr>(name, i), name);
  }
  return std::make_shared<engine::ProjectionExec>(std::move(kept), index_join);
}

engine::ExecutionPlanPtr IndexJoinOptimizerRule::optimize(const engine::ExecutionPlanPtr& plan,
                                                          const engine::ConfigOptions& config) const {
  engine::ExecutionPlanPtr node =
      with_rewritten_children(plan, [&](const engine::ExecutionPlanPtr& child) { return optimize(child, config); });
  bool changed = false;
  return rewrite_join(node, changed);
}

}  // namespace vedirivire::core::sql::optimizer
