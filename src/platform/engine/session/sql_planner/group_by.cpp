// GROUP BY (with GROUPING SETS, ROLLUP and CUBE), aggregates, grouping() and the
// check that the clauses above the aggregation read only what it computes.

#include <algorithm>

#include <fmt/format.h>

#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

bool is_grouping_call(const Expr& e) {
  return e.kind == ExprKind::ScalarFunction && dynamic_cast<const GroupingFunction*>(e.scalar_fn.get()) != nullptr;
}

namespace {

// An expression listed twice groups as once (GROUP BY a, t.a, 1).
void without_repeats(std::vector<ExprPtr>& v) {
  std::vector<ExprPtr> kept;
  for (auto& x : v) {
    bool seen = false;
    for (const auto& y : kept) seen = seen || expr_equal(*x, *y);
    if (!seen) kept.push_back(std::move(x));
  }
  v = std::move(kept);
}

// The sets of grouping expressions GROUPING SETS, ROLLUP or CUBE stand for.
std::vector<std::vector<ExprPtr>> grouping_sets_of(const s::GroupingSets& gs,
                                                   const std::vector<std::vector<ExprPtr>>& items) {
  std::vector<std::vector<ExprPtr>> sets;
  using K = s::GroupingSets::Kind;
  if (gs.kind == K::GroupingSets) {
    sets = items;
  } else if (gs.kind == K::Rollup) {
    for (size_t n = items.size() + 1; n-- > 0;) {
      std::vector<ExprPtr> set;
      for (size_t i = 0; i < n; ++i) set.insert(set.end(), items[i].begin(), items[i].end());
      sets.push_back(std::move(set));
    }
  } else {
    if (items.size() > 12) plan_err("CUBE supports at most 12 expressions");
    size_t n = items.size();
    for (size_t mask = (size_t{1} << n); mask-- > 0;) {
      std::vector<ExprPtr> set;
      for (size_t i = 0; i < n; ++i)
        if (mask & (size_t{1} << (n - 1 - i))) set.insert(set.end(), items[i].begin(), items[i].end());
      sets.push_back(std::move(set));
    }
  }
  return sets;
}

// Every expression of the clauses that may hold aggregates, in the order their
// aggregates become columns.
std::vector<ExprPtr> aggregate_sources(const SelectParts& q) {
  std::vector<ExprPtr> v = q.items;
  if (q.having) v.push_back(q.having);
  for (const auto& oe : q.order_inputs)
    if (oe) v.push_back(*oe);
  for (const auto& e : q.distinct_keys) v.push_back(e);
  for (const auto& so : q.distinct_order) v.push_back(so.expr);
  if (q.qualify) v.push_back(q.qualify);
  v.insert(v.end(), q.frame.outer_aggregates.begin(), q.frame.outer_aggregates.end());
  return v;
}

// The distinct grouping(...) calls of the expressions.
std::vector<ExprPtr> grouping_calls_of(const std::vector<ExprPtr>& exprs) {
  std::vector<ExprPtr> calls;
  std::function<void(const ExprPtr&)> find = [&](const ExprPtr& x) {
    if (x->kind == ExprKind::AggregateFunction) return;
    if (is_grouping_call(*x)) {
      bool have = false;
      for (const auto& y : calls) have = have || expr_equal(*x, *y);
      if (!have) calls.push_back(x);
      return;
    }
    for (const auto& c : x->children()) find(c);
  };
  for (const auto& e : exprs) find(e);
  return calls;
}

// The value of a grouping() call for one set of grouping expressions.
ExprPtr grouping_value(const ExprPtr& call, const std::vector<ExprPtr>& set) {
  if (call->args.size() > 31) plan_err("grouping() takes at most 31 arguments");
  int32_t bits = 0;
  for (const auto& a : call->args) {
    bool in_set = false;
    for (const auto& x : set) in_set = in_set || expr_equal(*a, *x);
    bits = static_cast<int32_t>((bits << 1) | (in_set ? 0 : 1));
  }
  return alias(lit(ScalarValue::int32(bits)), call->schema_name());
}

// One aggregate per grouping set, the columns a set leaves out as NULL, all united.
LogicalPlanPtr aggregate_each_grouping_set(const SelectParts& q, const std::vector<ExprPtr>& aggs,
                                           const std::vector<ExprPtr>& grouping_calls) {
  std::vector<LogicalPlanPtr> branches;
  // The union's columns are unqualified: grouping columns of the same name
  // (t1.id, t2.id) get distinct names.
  std::vector<std::string> names;
  for (const auto& g : q.group_exprs) {
    std::string base = g->kind == ExprKind::Column ? g->column.name : g->schema_name();
    std::string name = base;
    for (size_t k = 1; std::find(names.begin(), names.end(), name) != names.end(); ++k)
      name = fmt::format("{}_{}", base, k);
    names.push_back(name);
  }
  for (const auto& set : q.grouping_sets) {
    auto a = make_aggregate(q.plan, set, aggs);
    std::vector<ExprPtr> out;
    for (size_t gi = 0; gi < q.group_exprs.size(); ++gi) {
      const auto& g = q.group_exprs[gi];
      const std::string& name = names[gi];
      std::optional<size_t> pos;
      for (size_t i = 0; i < set.size(); ++i)
        if (expr_equal(*set[i], *g)) pos = i;
      if (pos) {
        out.push_back(alias(col(a->schema->field(*pos).column()), name));
      } else {
        out.push_back(alias(cast(lit(ScalarValue()), g->get_type(*q.plan->schema)), name));
      }
    }
    for (size_t i = 0; i < aggs.size(); ++i) out.push_back(col(a->schema->field(set.size() + i).column()));
    for (const auto& g : grouping_calls) out.push_back(grouping_value(g, set));
    branches.push_back(make_projection(a, out));
  }
  return branches.size() == 1 ? branches[0] : make_union(branches);
}

// Rewrites the clauses above the aggregation (`plan`) to read its columns: the
// grouping expressions, aggregates and grouping() calls (`targets`, in the order of
// the aggregation's columns). Anything else of the input is an error.
void to_aggregate_columns(SelectParts& q, const LogicalPlanPtr& plan, std::vector<ExprPtr> targets) {
  std::vector<Column> cols;
  for (size_t i = 0; i < targets.size(); ++i) cols.push_back(plan->schema->field(i).column());
  // Window calls are typed as they are planned (their ORDER BY and PARTITION BY with
  // the casts the type rules add): each target is found in its typed form as well.
  for (size_t i = 0, n = targets.size(); i < n; ++i) {
    if (expr_any(targets[i], [](const Expr& x) { return x.subquery != nullptr; })) continue;
    auto typed = coerce_expr(targets[i], *q.input);
    if (expr_equal(*typed, *targets[i])) continue;
    targets.push_back(typed);
    cols.push_back(cols[i]);
  }
  auto check = [&](const ExprPtr& e, const char* clause) {
    auto r = rebase(e, targets, cols);
    if (!q.grouping_sets.empty()) {
      // The grouping sets' union has unqualified columns: subqueries read grouped
      // columns under those names.
      r = map_outer_refs(r, [&](const ExprPtr& x) -> ExprPtr {
        for (size_t gi = 0; gi < q.group_exprs.size(); ++gi) {
          const auto& g = q.group_exprs[gi];
          if (g->kind == ExprKind::Column && g->column == x->column)
            return outer_col(Column(std::nullopt, plan->schema->field(gi).name()), x->type);
        }
        return nullptr;
      });
    }
    // A subquery may only use the grouped columns of this query.
    std::vector<Column> refs;
    visit_expr(r, [&](const ExprPtr& x) {
      if (x->subquery) subquery_outer_refs(x->subquery, refs);
      return true;
    });
    for (const auto& c : refs) {
      bool grouped = resolves(*plan->schema, c);
      for (const auto& g : q.group_exprs) grouped = grouped || (g->kind == ExprKind::Column && g->column == c);
      if (resolves(*q.input, c) && !grouped)
        plan_err("subquery uses ungrouped column \"{}\" from outer query", c.flat_name());
    }
    for (const auto& c : r->columns()) {
      if (!plan->schema->index_of_column(c)) {
        std::vector<std::string> g;
        for (const auto& x : q.group_exprs) g.push_back(x->schema_name());
        plan_err(
            "Column in {} must be in GROUP BY or an aggregate function: column \"{}\" must appear in the GROUP BY "
            "clause or be used in an aggregate function ({})",
            clause, c.flat_name(),
            g.empty() ? std::string("the query has no GROUP BY") : fmt::format("GROUP BY {}", fmt::join(g, ", ")));
      }
    }
    return r;
  };
  for (auto& e : q.items) {
    bool was_alias = e->kind == ExprKind::Alias;
    std::string name = was_alias ? e->name : e->schema_name();
    auto r = check(unalias(e), "SELECT");
    // Keep the written name of expressions replaced by an aggregate column, or over
    // aggregate columns that were renamed apart.
    if (was_alias || (r->kind == ExprKind::Column && r->column.name != name && unalias(e)->kind != ExprKind::Column) ||
        (r->kind != ExprKind::Column && r->schema_name() != name)) {
      r = alias(r, name);
    }
    e = r;
  }
  if (q.having) q.having = check(q.having, "HAVING");
  q.rewrite_later_clauses(check);
}

// An aggregate whose argument holds a subquery that reads an aggregate of this
// query (min((SELECT avg(t1.x) ...)) FROM t1: avg is t1's) nests aggregates.
void check_nested_aggregates(const SelectParts& q, const std::vector<ExprPtr>& aggs) {
  if (q.frame.outer_aggregates.empty()) return;
  std::vector<std::string> lifted;
  for (const auto& a : q.frame.outer_aggregates) lifted.push_back(a->schema_name());
  for (const auto& a : aggs) {
    std::vector<Column> refs;
    for (const auto& c : a->children()) {
      visit_expr(c, [&](const ExprPtr& x) {
        if (x->subquery) subquery_outer_refs(x->subquery, refs);
        return true;
      });
    }
    for (const auto& r : refs)
      if (!r.relation && std::find(lifted.begin(), lifted.end(), r.name) != lifted.end())
        plan_err("aggregate function calls cannot be nested");
  }
}

}  // namespace

std::vector<ExprPtr> call_inputs_below(SelectParts& q, const std::vector<ExprPtr>& calls) {
  auto holds = [](const ExprPtr& e) { return e && expr_any(e, [](const Expr& x) { return x.subquery != nullptr; }); };
  std::vector<ExprPtr> computed;  // the expressions the projection adds
  std::vector<std::string> names;
  auto column_for = [&](const ExprPtr& e) {
    for (size_t i = 0; i < computed.size(); ++i)
      if (expr_equal(*computed[i], *e)) return col(Column(std::nullopt, names[i]));
    computed.push_back(e);
    names.push_back(fmt::format("__call_input_{}", computed.size()));
    return col(Column(std::nullopt, names.back()));
  };
  std::vector<ExprPtr> out;
  for (const auto& a : calls) {
    auto children = a->children();
    if (std::none_of(children.begin(), children.end(), holds)) {
      out.push_back(a);
      continue;
    }
    for (auto& x : children)
      if (holds(x)) x = column_for(x);
    out.push_back(alias(a->with_children(std::move(children)), a->schema_name()));
  }
  if (computed.empty()) return out;
  std::vector<ExprPtr> below;
  for (const auto& f : q.plan->schema->fields()) below.push_back(col(f.column()));
  for (size_t i = 0; i < computed.size(); ++i) below.push_back(alias(computed[i], names[i]));
  q.plan = make_projection(q.plan, below);
  return out;
}

void Planner::plan_group_by(SelectParts& q) {
  for (const auto& g : q.sel.group_by) {
    if (auto* gs = g.as<s::GroupingSets>()) {
      if (!q.grouping_sets.empty()) not_impl_err("more than one GROUPING SETS, ROLLUP or CUBE in GROUP BY");
      std::vector<std::vector<ExprPtr>> items;
      for (const auto& set : gs->sets) {
        std::vector<ExprPtr> v;
        for (const auto& x : set) {
          v.push_back(expr(x, *q.input, q.scope));
          refuse_aggregates(v.back(), "GROUP BY");
        }
        items.push_back(std::move(v));
      }
      q.grouping_sets = grouping_sets_of(*gs, items);
      for (const auto& set : q.grouping_sets) {
        for (const auto& x : set) {
          bool have = false;
          for (const auto& y : q.grouping_only) have = have || expr_equal(*x, *y);
          if (!have) q.grouping_only.push_back(x);
        }
      }
      continue;
    }
    // GROUP BY items may name select positions or aliases.
    q.group_exprs.push_back(select_item(q, g));
    refuse_aggregates(q.group_exprs.back(), "GROUP BY");
  }
  if (q.sel.group_by_all) {
    for (const auto& e : q.items)
      if (find_aggregate_exprs({e}).empty()) q.group_exprs.push_back(unalias(e));
  }
  without_repeats(q.group_exprs);
}

void Planner::add_aggregation(SelectParts& q) {
  auto sources = aggregate_sources(q);
  auto aggs = find_aggregate_exprs(sources);
  for (const auto& a : aggs) {
    // An aggregate of the enclosing query's columns alone belongs to that query.
    bool outer_only = a->contains_outer_reference() && !reads_own_columns(a, *q.input);
    if (outer_only) not_impl_err("Aggregate functions over columns of an enclosing query: {}", a->to_string());
  }
  bool aggregate = !aggs.empty() || !q.group_exprs.empty();
  if (!q.sel.group_by.empty() || q.sel.group_by_all) aggregate = true;
  if (!q.grouping_sets.empty()) {
    // Plain GROUP BY items belong to every set.
    for (auto& set : q.grouping_sets) {
      set.insert(set.begin(), q.group_exprs.begin(), q.group_exprs.end());
      without_repeats(set);
    }
    q.group_exprs.insert(q.group_exprs.end(), q.grouping_only.begin(), q.grouping_only.end());
    without_repeats(q.group_exprs);
    aggregate = true;
  }
  // grouping(...) calls: each becomes a column whose value depends on the set.
  auto grouping_calls = grouping_calls_of(sources);
  for (const auto& g : grouping_calls) {
    if (!aggregate) plan_err("grouping() requires a GROUP BY clause");
    for (const auto& a : g->args) {
      bool found = false;
      for (const auto& x : q.group_exprs) found = found || expr_equal(*a, *x);
      if (!found)
        plan_err("arguments to GROUPING must be grouping expressions of the associated query level, got {}",
                 a->to_string());
    }
  }
  // HAVING makes the query an aggregation, over one group of all rows without GROUP BY.
  if (q.having) aggregate = true;
  if (!aggregate) return;
  check_nested_aggregates(q, aggs);
  // Arguments and filters holding subqueries are computed by a projection below.
  auto computed = call_inputs_below(q, aggs);
  if (!q.grouping_sets.empty()) {
    q.plan = aggregate_each_grouping_set(q, computed, grouping_calls);
  } else {
    q.plan = make_aggregate(q.plan, q.group_exprs, computed);
    if (!grouping_calls.empty()) {
      std::vector<ExprPtr> out;
      for (const auto& c : q.plan->schema->columns()) out.push_back(col(c));
      for (const auto& g : grouping_calls) out.push_back(grouping_value(g, q.group_exprs));
      q.plan = make_projection(q.plan, out);
    }
  }
  std::vector<ExprPtr> targets = q.group_exprs;
  targets.insert(targets.end(), aggs.begin(), aggs.end());
  targets.insert(targets.end(), grouping_calls.begin(), grouping_calls.end());
  to_aggregate_columns(q, q.plan, targets);
}

}  // namespace engine::sql_planning
