// unnest(list) in a select list: the rows each input row expands to.

#include <fmt/format.h>

#include "platform/engine/session/select_unnest.h"
#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

arrow::DataTypePtr UnnestCall::return_type(const std::vector<arrow::DataTypePtr>& t) const {
  if (t.size() != 1) plan_err("unnest in a select list takes one list");
  auto id = t[0]->id();
  if (id == arrow::Type::Null) return arrow::null();
  if (id == arrow::Type::List || id == arrow::Type::LargeList || id == arrow::Type::FixedSizeList)
    return t[0]->element_type();
  plan_err("unnest expects a list, got {}", t[0]->to_string());
}

bool is_unnest_call(const Expr& e) {
  return e.kind == ExprKind::ScalarFunction && dynamic_cast<const UnnestCall*>(e.scalar_fn.get()) != nullptr;
}

namespace {

bool holds_unnest(const ExprPtr& e) {
  return e && expr_any(e, [](const Expr& x) { return is_unnest_call(x); });
}

// The distinct unnest calls of a select item, outermost first; an error where one
// stands inside what is computed before the select list's rows are made.
void find_unnest_calls(const ExprPtr& e, const char* inside, std::vector<ExprPtr>& out) {
  if (is_unnest_call(*e)) {
    if (inside) plan_err("set-returning functions are not allowed in {}", inside);
    if (holds_unnest(e->args[0])) not_impl_err("unnest of an unnest in a select list");
    for (const auto& x : out)
      if (expr_equal(*x, *e)) return;
    out.push_back(e);
    return;
  }
  if (e->kind == ExprKind::AggregateFunction) inside = "aggregate function calls";
  if (e->kind == ExprKind::WindowFunction) inside = "window function calls";
  if (e->kind == ExprKind::Case) inside = "CASE";
  if (e->kind == ExprKind::ScalarFunction && (e->name == "coalesce" || e->name == "nvl")) inside = "COALESCE";
  if (e->subquery) return;
  for (const auto& c : e->children()) find_unnest_calls(c, inside, out);
}

}  // namespace

void Planner::check_set_returning(const SelectParts& q) {
  std::vector<ExprPtr> calls;
  for (const auto& e : q.items) find_unnest_calls(e, nullptr, calls);
  for (const auto& g : q.group_exprs)
    if (holds_unnest(g)) plan_err("set-returning functions are not allowed in GROUP BY");
  for (const auto& g : q.grouping_only)
    if (holds_unnest(g)) plan_err("set-returning functions are not allowed in GROUP BY");
  if (holds_unnest(q.having)) plan_err("set-returning functions are not allowed in HAVING");
  // ORDER BY expressions are expanded with the select list (as hidden items).
  for (const auto& o : q.order_inputs)
    if (o) find_unnest_calls(*o, nullptr, calls);
  for (const auto& d : q.distinct_keys)
    if (holds_unnest(d)) not_impl_err("unnest in DISTINCT ON");
  if (holds_unnest(q.qualify)) plan_err("set-returning functions are not allowed in QUALIFY");
  if (!calls.empty() && q.distinct_on) not_impl_err("unnest in a select list with DISTINCT ON");
}

void Planner::add_set_returning(SelectParts& q) {
  std::vector<ExprPtr> calls;
  for (const auto& e : q.items) find_unnest_calls(e, nullptr, calls);
  for (const auto& o : q.order_inputs)
    if (o) find_unnest_calls(*o, nullptr, calls);
  if (calls.empty()) return;
  // The lists are computed by a projection below (they may hold subqueries, which
  // the rules that plan them look for in projections).
  std::vector<ExprPtr> below;
  for (const auto& c : q.plan->schema->columns()) below.push_back(col(c));
  std::vector<Column> lists;
  std::vector<std::string> names;
  for (size_t k = 0; k < calls.size(); ++k) {
    const auto& list = calls[k]->args[0];
    // Typed here: the call's own check of its argument.
    calls[k]->get_type(*q.plan->schema);
    auto name = fmt::format("__unnest_list_{}", k + 1);
    below.push_back(alias(list, name));
    lists.push_back(Column(std::nullopt, name));
    names.push_back(fmt::format("__unnest_{}", k + 1));
  }
  auto input = make_projection(q.plan, below);
  q.plan = make_extension(std::make_shared<UnnestSelectNode>(input, lists, names));
  std::vector<Column> cols;
  for (const auto& n : names) cols.push_back(Column(std::nullopt, n));
  q.read_from(calls, cols);
}

}  // namespace engine::sql_planning
