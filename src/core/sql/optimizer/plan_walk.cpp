#include "core/sql/optimizer/plan_walk.h"

namespace vedirivire::core::sql::optimizer {

engine::ExecutionPlanPtr with_rewritten_children(
    const engine::ExecutionPlanPtr& plan,
    const std::function<engine::ExecutionPlanPtr(const engine::ExecutionPlanPtr&)>& rewrite) {
  auto children = plan->children();
  bool any = false;
  for (auto& child : children) {
    auto next = rewrite(child);
    if (next != child) {
      child = std::move(next);
      any = true;
    }
  }
  return any ? plan->with_new_children(std::move(children)) : plan;
}

bool needs_more_than_the_row(const engine::ExprPtr& expr) {
  return engine::expr_any(expr, [](const engine::Expr& e) {
    switch (e.kind) {
      case engine::ExprKind::ScalarSubquery:
      case engine::ExprKind::InSubquery:
      case engine::ExprKind::Exists:
      case engine::ExprKind::OuterReferenceColumn:
      case engine::ExprKind::Placeholder:
      case engine::ExprKind::AggregateFunction:
      case engine::ExprKind::WindowFunction:
        return true;
      default:
        return false;
    }
  });
}

}  // namespace vedirivire::core::sql::optimizer
