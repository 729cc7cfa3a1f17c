#pragma once

// Pieces the database's own physical rules and scans share.

#include <functional>

#include "platform/engine/logical/expr.h"
#include "platform/engine/physical/plan.h"

namespace vedirivire::core::sql::optimizer {

// `plan` with every child replaced by `rewrite(child)`; `plan` itself when no child
// changes, so an untouched tree keeps its nodes.
engine::ExecutionPlanPtr with_rewritten_children(
    const engine::ExecutionPlanPtr& plan,
    const std::function<engine::ExecutionPlanPtr(const engine::ExecutionPlanPtr&)>& rewrite);

// Whether the expression holds a part that the columns of one row cannot decide: a
// subquery, an outer reference, a placeholder, an aggregate or a window function, or
// bm25_score (scored against its column's statistics).
bool needs_more_than_the_row(const engine::ExprPtr& expr);

}  // namespace vedirivire::core::sql::optimizer
