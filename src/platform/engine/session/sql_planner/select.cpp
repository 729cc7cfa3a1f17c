// SELECT: its steps in order, WHERE, and the select list.

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

namespace {

// Select items whose output names would collide (SELECT 1, 1 or SELECT NULL, NULL or
// SELECT a, a) keep the first name; later ones are renamed "name_1", "name_2", ...
// A single occurrence keeps its name.
void unique_output_names(std::vector<ExprPtr>& exprs, const DFSchema& input) {
  std::vector<DFField> fields;
  for (const auto& e : exprs) fields.push_back(e->to_field(input));
  auto clash = [](const DFField& a, const DFField& b) {
    return a.name() == b.name() && (a.qualifier == b.qualifier || !a.qualifier || !b.qualifier);
  };
  // The items before the current one by name, every item's name counted, and the
  // next suffix to try for a name: a name once taken stays taken, so the search for
  // a free suffix goes on where it stopped (a select list of thousands of items).
  std::unordered_map<std::string, std::vector<size_t>> earlier;
  std::unordered_map<std::string, size_t> taken;
  std::unordered_map<std::string, size_t> next_suffix;
  for (const auto& f : fields) ++taken[f.name()];
  for (size_t i = 0; i < fields.size(); ++i) {
    bool dup = false;
    if (auto it = earlier.find(fields[i].name()); it != earlier.end()) {
      for (size_t j : it->second) {
        if ((dup = clash(fields[i], fields[j]))) break;
      }
    }
    if (dup) {
      std::string base = fields[i].name();
      std::string name;
      size_t& k = next_suffix.try_emplace(base, 1).first->second;
      for (;; ++k) {
        name = fmt::format("{}_{}", base, k);
        if (!taken.contains(name)) break;
      }
      if (--taken[base] == 0) taken.erase(base);
      ++taken[name];
      exprs[i] = alias(unalias(exprs[i]), name);
      fields[i] = exprs[i]->to_field(input);
    }
    earlier[fields[i].name()].push_back(i);
  }
}

}  // namespace

ExprPtr rebase(const ExprPtr& e, const std::vector<ExprPtr>& targets, const std::vector<Column>& columns) {
  return transform_down(e,
                        [&](const ExprPtr& x) -> ExprPtr {
                          for (size_t i = 0; i < targets.size(); ++i) {
                            if (expr_equal(*x, *targets[i])) return col(columns[i]);
                          }
                          return nullptr;
                        })
      .expr;
}

ExprPtr SelectParts::aliased(const std::string& name) const {
  for (const auto& e : items)
    if (e->kind == ExprKind::Alias && e->name == name) return e->args[0];
  return nullptr;
}

void SelectParts::rewrite_later_clauses(const std::function<ExprPtr(const ExprPtr&, const char* clause)>& f) {
  for (auto& oe : order_inputs)
    if (oe) oe = f(*oe, "ORDER BY");
  for (auto& e : distinct_keys) e = f(e, "DISTINCT ON");
  for (auto& so : distinct_order) so.expr = f(so.expr, "ORDER BY");
  if (qualify) qualify = f(qualify, "QUALIFY");
}

void SelectParts::read_from(const std::vector<ExprPtr>& targets, const std::vector<Column>& columns) {
  for (auto& e : items) {
    bool was_alias = e->kind == ExprKind::Alias;
    std::string name = was_alias ? e->name : e->schema_name();
    auto r = rebase(unalias(e), targets, columns);
    if (was_alias || r->schema_name() != name) r = alias(r, name);
    e = r;
  }
  rewrite_later_clauses([&](const ExprPtr& e, const char*) { return rebase(e, targets, columns); });
}

LogicalPlanPtr Planner::select(const s::Select& sel, const Scope& scope, const std::vector<s::OrderByExpr>* order_by,
                               std::vector<SortExpr>* sorts_out, LogicalPlanPtr* pre_sort) {
  SelectParts q(sel, scope, order_by);
  q.plan = from(sel.from, scope);
  // Subqueries planned below have their own WINDOW clauses and aggregation level.
  struct Restore {
    Planner& p;
    const std::vector<s::NamedWindow>* windows;
    ~Restore() {
      p.named_windows_ = windows;
      p.agg_frames_.pop_back();
    }
  } restore{*this, named_windows_};
  agg_frames_.push_back(&q.frame);
  named_windows_ = &sel.named_windows;
  if (sel.selection) {
    q.frame.where = q.plan->schema;
    auto where = lift_outer_aggregates(expr(*sel.selection, *q.plan->schema, scope), &q.frame);
    refuse_aggregates(where, "WHERE");
    if (expr_any(where, [](const Expr& x) { return is_unnest_call(x); }))
      plan_err("set-returning functions are not allowed in WHERE");
    q.plan = make_filter(q.plan, where);
  }
  q.input = q.plan->schema;
  // From here on, aggregates in subqueries over this query's columns alone are this
  // query's aggregates.
  q.frame.input = q.input;

  // Every clause planned against the input.
  plan_select_list(q);
  plan_group_by(q);
  if (sel.having) q.having = lift_outer_aggregates(expr(*sel.having, *q.input, scope), &q.frame);
  plan_order_by_inputs(q);
  plan_distinct_on(q);
  plan_qualify(q);
  check_set_returning(q);

  // The plan over the input: aggregation, HAVING, window functions, QUALIFY,
  // DISTINCT ON, the select list, ORDER BY, DISTINCT.
  add_aggregation(q);
  if (q.having) q.plan = make_filter(q.plan, q.having);
  add_window_functions(q);
  // QUALIFY filters on the computed window values.
  if (q.qualify) q.plan = make_filter(q.plan, q.qualify);
  if (q.distinct_on) add_distinct_on(q);
  add_set_returning(q);
  unique_output_names(q.items, *q.plan->schema);
  auto before_projection = q.plan;
  q.plan = make_projection(q.plan, q.items);

  bool distinct = sel.distinct == s::Select::Distinct::Distinct;
  if (order_by && !order_by->empty() && add_order_by(q, before_projection, distinct, sorts_out, pre_sort))
    return q.plan;
  if (distinct) q.plan = make_distinct(q.plan);
  return q.plan;
}

void Planner::plan_select_list(SelectParts& q) {
  const auto& input = *q.input;
  for (const auto& item : q.sel.projection) {
    switch (item.kind) {
      case s::SelectItem::Kind::Wildcard: {
        auto excluded = [&](const std::string& n) {
          for (const auto& x : item.exclude)
            if (normalize(x) == n) return true;
          for (const auto& x : item.except)
            if (normalize(x) == n) return true;
          return false;
        };
        for (const auto& f : input.fields())
          if (!excluded(f.name()) && !hidden(f)) q.items.push_back(col(f.column()));
        break;
      }
      case s::SelectItem::Kind::QualifiedWildcard: {
        std::string qualifier = object_name(item.qualifier);
        bool any = false;
        for (const auto& f : input.fields()) {
          if (f.qualifier && qualifier_matches(*f.qualifier, qualifier)) {
            q.items.push_back(col(f.column()));
            any = true;
          }
        }
        if (!any) plan_err("Invalid qualifier {}", qualifier);
        break;
      }
      case s::SelectItem::Kind::Expr: {
        auto e = lift_outer_aggregates(expr(*item.expr, input, q.scope), &q.frame);
        if (item.alias) {
          e = alias(e, normalize(*item.alias));
        } else {
          for (const auto& [x, n] : display_names_)
            if (x == e) e = alias(e, n);
        }
        q.items.push_back(e);
        break;
      }
    }
  }
}

ExprPtr Planner::select_item(const SelectParts& q, const s::Expr& x) {
  if (auto* l = x.as<s::Literal>(); l && l->value.kind == s::Value::Kind::Number) {
    const auto& digits = l->value.value;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
      plan_err("non-integer constant in the place of a select-list position: {}", digits);
    size_t pos = std::stoul(digits);
    if (pos < 1 || pos > q.items.size())
      plan_err("Cannot find column with position {} in SELECT clause. Valid columns: 1 to {}", pos, q.items.size());
    return unalias(q.items[pos - 1]);
  }
  if (auto* id = x.as<s::Identifier>()) {
    std::string n = normalize(id->ident);
    if (!find_column(*q.input, Column(std::nullopt, n)))
      if (auto a = q.aliased(n)) return a;
  }
  return expr(x, *q.input, q.scope);
}

}  // namespace engine::sql_planning
