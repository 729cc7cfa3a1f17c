// ORDER BY, LIMIT and OFFSET of a query, ORDER BY and DISTINCT ON of a SELECT.

#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

namespace {

// The output column an ORDER BY position names (ORDER BY 2); null when the item is
// not a position.
ExprPtr output_position(const s::Expr& x, const DFSchema& output) {
  auto* l = x.as<s::Literal>();
  if (!l || l->value.kind != s::Value::Kind::Number) return nullptr;
  size_t pos = std::stoul(l->value.value);
  if (pos < 1 || pos > output.size())
    plan_err("Order by column out of bounds, specified: {}, max: {}", pos, output.size());
  return col(output.field(pos - 1).column());
}

}  // namespace

std::optional<size_t> Planner::limit_value(const s::Expr& e) {
  auto x = expr(e, *DFSchema::empty(), Scope{});
  if (x->kind != ExprKind::Literal) {
    // A constant expression (LIMIT 1 + 2) is evaluated once here.
    bool constant = x->columns().empty() && !x->contains_outer_reference() && !x->is_volatile() &&
                    !expr_any(x, [](const Expr& y) { return y.subquery != nullptr || y.kind == ExprKind::Placeholder; }) &&
                    find_aggregate_exprs({x}).empty() && find_window_exprs({x}).empty();
    if (!constant) plan_err("LIMIT and OFFSET must be constant integers");
    auto empty = DFSchema::empty();
    auto one = arrow::RecordBatch::make(arrow::schema({}), {}, 1);
    auto values = create_physical_expr(coerce_expr(x, *empty), *empty)->evaluate_array(*one);
    x = lit(ScalarValue::from_array(*values, 0));
  }
  if (x->value.is_null()) return std::nullopt;
  auto v = x->value.to_int64();
  if (!v || *v < 0) plan_err("LIMIT must be a non-negative integer, got {}", x->value.to_string());
  return static_cast<size_t>(*v);
}

bool Planner::first_argument_unresolved(const s::Expr& x, const DFSchema& schema, const Scope& scope) const {
  const auto* f = x.as<s::Function>();
  if (!f || f->args.empty() || f->args[0].kind != s::FunctionArg::Kind::Expr) return false;
  const auto* id = f->args[0].expr->as<s::Identifier>();
  if (!id) return false;
  Column c;
  c.name = normalize(id->ident);
  try {
    if (find_column(schema, c)) return false;
    for (const Scope* sc = &scope; sc; sc = sc->parent)
      if (sc->outer && find_column(*sc->outer, c)) return false;
  } catch (const base::Error&) {
    // An ambiguous name: planning fails on it as well.
  }
  return true;
}

void Planner::plan_order_by_inputs(SelectParts& q) {
  // ORDER BY expressions are planned against the input as well, for the
  // aggregate rewrite; ones naming output columns are resolved later.
  if (!q.order_by) return;
  for (const auto& o : *q.order_by) {
    std::optional<ExprPtr> oe;
    try {
      oe = lift_outer_aggregates(expr(o.expr, *q.input, q.scope), &q.frame);
    } catch (const base::Error&) {
      // Not an input expression: an output alias or position, resolved after the projection.
    }
    q.order_inputs.push_back(oe);
  }
}

// DISTINCT ON keys and the ORDER BY that ranks the rows of each key, both against
// the input; positions and aliases name select items.
void Planner::plan_distinct_on(SelectParts& q) {
  q.distinct_on = q.sel.distinct == s::Select::Distinct::On;
  if (!q.distinct_on) return;
  for (const auto& x : q.sel.distinct_on) q.distinct_keys.push_back(select_item(q, x));
  if (!q.order_by) return;
  std::vector<bool> matched(q.distinct_keys.size(), false);
  size_t unmatched = q.distinct_keys.size();
  for (const auto& o : *q.order_by) {
    auto e = select_item(q, o.expr);
    bool found = false;
    for (size_t k = 0; k < q.distinct_keys.size(); ++k) {
      if (!expr_equal(*q.distinct_keys[k], *e)) continue;
      found = true;
      if (!matched[k]) {
        matched[k] = true;
        --unmatched;
      }
    }
    if (!found && unmatched > 0) plan_err("SELECT DISTINCT ON expressions must match initial ORDER BY expressions");
    q.distinct_order.push_back(sort_expr(o, e));
  }
}

void Planner::add_distinct_on(SelectParts& q) {
  // Keep the first row of each key in the ORDER BY order. Keys and ordering
  // expressions become columns first, so the window only reads columns.
  std::vector<ExprPtr> widened;
  for (const auto& c : q.plan->schema->columns()) widened.push_back(col(c));
  auto rn = std::make_shared<Expr>();
  for (size_t k = 0; k < q.distinct_keys.size(); ++k) {
    std::string hidden = "__distinct_key_" + std::to_string(k);
    widened.push_back(alias(q.distinct_keys[k], hidden));
    rn->partition_by.push_back(col(Column(std::nullopt, hidden)));
  }
  for (size_t k = 0; k < q.distinct_order.size(); ++k) {
    std::string hidden = "__distinct_order_" + std::to_string(k);
    widened.push_back(alias(q.distinct_order[k].expr, hidden));
    auto so = q.distinct_order[k];
    so.expr = col(Column(std::nullopt, hidden));
    rn->order_by.push_back(so);
  }
  q.plan = make_projection(q.plan, widened);
  rn->kind = ExprKind::WindowFunction;
  rn->name = "row_number";
  rn->window_fn = state_.window_function("row_number");
  WindowFrame frame;
  frame.units = WindowFrameUnits::Rows;
  frame.end = WindowFrameBound{WindowFrameBound::Kind::Following, std::nullopt};
  rn->frame = frame;
  q.plan = make_window(q.plan, {rn});
  auto first = col(q.plan->schema->field(q.plan->schema->size() - 1).column());
  q.plan = make_filter(q.plan, binary_expr(first, Operator::Eq, lit(int64_t{1})));
}

bool Planner::add_order_by(SelectParts& q, const LogicalPlanPtr& before_projection, bool distinct,
                           std::vector<SortExpr>* sorts_out, LogicalPlanPtr* pre_sort) {
  const auto& order_by = *q.order_by;
  const auto& plan = q.plan;
  std::vector<SortExpr> sorts;
  std::vector<ExprPtr> extra;
  for (size_t i = 0; i < order_by.size(); ++i) {
    const auto& o = order_by[i];
    const auto& input = q.order_inputs[i];
    ExprPtr e = output_position(o.expr, *plan->schema);
    if (!e) {
      // An ORDER BY l2_distance(embedding, ...) over a select list without embedding
      // goes to the input expression without building the error of the output's.
      if (input && first_argument_unresolved(o.expr, *plan->schema, q.scope)) {
        e = nullptr;
      } else {
        try {
          e = expr(o.expr, *plan->schema, q.scope);
        } catch (const base::Error&) {
          if (!input) throw;
          e = nullptr;
        }
      }
      // Aggregates and window calls were computed below the projection.
      if (e &&
          (!find_aggregate_exprs({e}).empty() || !find_window_exprs({e}).empty() ||
           expr_any(e, [](const Expr& x) { return is_grouping_call(x); })) &&
          input)
        e = nullptr;
      if (!e) {
        // Not an output column: use the input expression and carry it along.
        auto in = *input;
        for (size_t k = 0; k < q.items.size(); ++k) {
          if (expr_equal(*unalias(q.items[k]), *in)) e = col(plan->schema->field(k).column());
        }
        if (!e) {
          if (distinct)
            plan_err("For SELECT DISTINCT, ORDER BY expressions {} must appear in select list", in->to_string());
          std::string hidden = "__order_" + std::to_string(i);
          extra.push_back(alias(in, hidden));
          e = col(Column(std::nullopt, hidden));
        }
      }
    }
    sorts.push_back(sort_expr(o, e));
  }
  *sorts_out = std::move(sorts);
  if (extra.empty()) return false;
  auto all = q.items;
  all.insert(all.end(), extra.begin(), extra.end());
  *pre_sort = make_projection(before_projection, all);
  return true;
}

LogicalPlanPtr Planner::query_body(const s::Query& q, const Scope& scope) {
  LogicalPlanPtr plan;
  std::vector<SortExpr> sorts;
  LogicalPlanPtr pre_sort;
  const auto* body_select = q.body->as<s::Select>();
  if (body_select) {
    plan = select(*body_select, scope, &q.order_by, &sorts, &pre_sort);
  } else {
    plan = set_expr(*q.body, scope);
    for (const auto& o : q.order_by) {
      ExprPtr e = output_position(o.expr, *plan->schema);
      if (!e) e = expr(o.expr, *plan->schema, scope);
      sorts.push_back(sort_expr(o, e));
    }
  }
  std::optional<size_t> fetch;
  size_t skip = 0;
  if (q.limit) fetch = limit_value(*q.limit);
  if (q.fetch && q.fetch->quantity) {
    if (q.fetch->percent || q.fetch->with_ties) not_impl_err("FETCH ... PERCENT / WITH TIES");
    fetch = limit_value(*q.fetch->quantity);
  }
  if (q.offset) skip = limit_value(q.offset->value).value_or(0);
  if (!sorts.empty()) {
    // Intervals sort by their length (a month as 30 days).
    for (auto& se : sorts) se.expr = interval_order(se.expr, *(pre_sort ? pre_sort : plan)->schema);
    if (pre_sort) {
      auto sorted = make_sort(pre_sort, sorts);
      if (fetch || skip > 0) sorted = make_limit(sorted, skip, fetch);
      std::vector<ExprPtr> keep;
      for (size_t i = 0; i < plan->schema->size(); ++i) keep.push_back(col(sorted->schema->field(i).column()));
      return make_projection(sorted, keep);
    }
    plan = make_sort(plan, sorts);
  }
  if (fetch || skip > 0) plan = make_limit(plan, skip, fetch);
  return plan;
}

}  // namespace engine::sql_planning
