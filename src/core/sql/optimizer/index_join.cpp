#include "core/sql/optimizer/index_join.h"

#include <vector>

#include "core/sql/physical_plan.h"
#include "core/sql/physical_plan/index_join.h"
#include "platform/engine/physical/operators.h"

namespace vedirivire::core::sql::optimizer {

engine::ExecutionPlanPtr IndexJoinOptimizerRule::rewrite_join(const engine::ExecutionPlanPtr& node, bool& changed) {
  changed = false;
  const auto* join = node->as<engine::HashJoinExec>();
  if (!join || join->join_type() != engine::JoinType::Inner || join->on().empty()) return node;
  // Only where the index join gives exactly the hash join's rows and columns: no
  // residual condition, no null-equal keys, no projection; right keys plain columns
  // of the table scan.
  if (join->filter() || join->null_equals_null() || !join->projection().empty()) return node;
  auto right = std::dynamic_pointer_cast<const VediriVireExec>(join->right());
  if (!right) return node;
  for (const auto& [l, r] : join->on()) {
    if (!r->as<engine::ColumnExpr>()) return node;
  }
  changed = true;
  return std::make_shared<VediriVireIndexJoinExec>(join->left(), right, join->on(), join->schema());
}

engine::ExecutionPlanPtr IndexJoinOptimizerRule::optimize(const engine::ExecutionPlanPtr& plan,
                                                          const engine::ConfigOptions& config) const {
  auto children = plan->children();
  bool any = false;
  for (auto& child : children) {
    auto next = optimize(child, config);
    if (next != child) {
      child = next;
      any = true;
    }
  }
  engine::ExecutionPlanPtr node = any ? plan->with_new_children(std::move(children)) : plan;
  bool changed = false;
  return rewrite_join(node, changed);
}

}  // namespace vedirivire::core::sql::optimizer
