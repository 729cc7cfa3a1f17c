#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/engine/catalog/catalog.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/common/stack_check.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/optimizer/optimizer.h"
#include "platform/engine/physical/expr.h"

namespace engine {

namespace {

// Schema the expressions of a node are evaluated over.
DFSchemaPtr expr_schema(const LogicalPlan& p) {
  if (p.kind == PlanKind::Join) return p.inputs[0]->schema->join(*p.inputs[1]->schema);
  if (p.kind == PlanKind::TableScan) return p.schema;
  if (p.inputs.empty()) return DFSchema::empty();
  return p.inputs[0]->schema;
}

// Keeps an output column's name when a rewrite changed an expression's text.
ExprPtr keep_name(const ExprPtr& before, const ExprPtr& after) {
  if (after == before) return after;
  std::string name = before->schema_name();
  if (after->schema_name() == name) return after;
  if (before->kind == ExprKind::Column) {
    // Columns keep their qualifier; only the name can be restored.
    return alias(after, before->column.name);
  }
  return alias(after, name);
}

bool names_output(const LogicalPlan& p) { return p.kind == PlanKind::Projection || p.kind == PlanKind::Aggregate; }

// Applies f to every expression of a node, restoring output names.
LogicalPlanPtr rewrite_node_exprs(const LogicalPlanPtr& p, const std::function<ExprPtr(const ExprPtr&)>& f,
                                  bool* changed) {
  bool named = names_output(*p);
  return map_plan_expressions(
      p,
      [&](const ExprPtr& e) -> ExprPtr {
        auto r = f(e);
        if (!r || r == e) return e;
        return named ? keep_name(e, r) : r;
      },
      changed);
}

// Rewrites the plans held by subquery expressions.
ExprPtr map_subqueries(const ExprPtr& e, const std::function<LogicalPlanPtr(const LogicalPlanPtr&)>& f) {
  return transform_up(e,
                      [&](const ExprPtr& x) -> ExprPtr {
                        if (!x->subquery) return nullptr;
                        auto np = f(x->subquery);
                        if (np == x->subquery) return nullptr;
                        auto c = std::make_shared<Expr>(*x);
                        c->subquery = np;
                        return c;
                      })
      .expr;
}

class TypeCoercion final : public AnalyzerRule {
 public:
  std::string name() const override { return "type_coercion"; }
  LogicalPlanPtr analyze(const LogicalPlanPtr& plan, const ConfigOptions& config) const override {
    return transform_plan_up(plan,
                             [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
                               auto schema = expr_schema(*p);
                               bool changed = false;
                               auto q = rewrite_node_exprs(
                                   p,
                                   [&](const ExprPtr& e) {
                                     auto with_sub = map_subqueries(
                                         e, [&](const LogicalPlanPtr& sp) { return analyze(sp, config); });
                                     if (p->kind == PlanKind::Join) return with_sub;  // keys are handled below
                                     return coerce_expr(with_sub, *schema);
                                   },
                                   &changed);
                               if (q->kind == PlanKind::Join) {
                                 auto j = std::make_shared<LogicalPlan>(*q);
                                 const auto& ls = *j->inputs[0]->schema;
                                 const auto& rs = *j->inputs[1]->schema;
                                 for (auto& [l, r] : j->on) {
                                   auto lt = l->get_type(ls), rt = r->get_type(rs);
                                   if (lt->equals(*rt)) continue;
                                   auto t = comparison_coercion(lt, rt);
                                   if (!t)
                                     plan_err("Cannot infer common argument type for join keys {} = {}", l->to_string(),
                                              r->to_string());
                                   if (!lt->equals(*t)) l = cast(l, t);
                                   if (!rt->equals(*t)) r = cast(r, t);
                                   changed = true;
                                 }
                                 if (j->predicate) {
                                   auto np = coerce_expr(j->predicate, *schema);
                                   changed = changed || np != j->predicate;
                                   j->predicate = np;
                                 }
                                 q = j;
                               }
                               return changed ? q : nullptr;
                             })
        .plan;
  }
};

// ---- simplification -----------------------------------------------------------

bool foldable(const Expr& e) {
  switch (e.kind) {
    case ExprKind::BinaryExpr:
    case ExprKind::Not:
    case ExprKind::Negative:
    case ExprKind::IsNull:
    case ExprKind::IsNotNull:
    case ExprKind::IsTrue:
    case ExprKind::IsFalse:
    case ExprKind::IsUnknown:
    case ExprKind::IsNotTrue:
    case ExprKind::IsNotFalse:
    case ExprKind::IsNotUnknown:
    case ExprKind::Between:
    case ExprKind::InList:
    case ExprKind::Like:
    case ExprKind::Cast:
    case ExprKind::TryCast:
    case ExprKind::Case:
      return true;
    case ExprKind::ScalarFunction:
      return e.scalar_fn->signature().volatility != Volatility::Volatile;
    default:
      return false;
  }
}

bool is_bool_lit(const ExprPtr& e, bool v) {
  return e->kind == ExprKind::Literal && !e->value.is_null() && e->value.data_type()->id() == arrow::Type::Boolean &&
         e->value.bool_value() == v;
}

class SimplifyExpressions final : public OptimizerRule {
 public:
  std::string name() const override { return "simplify_expressions"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      bool changed = false;
      auto q = rewrite_node_exprs(
          p, [](const ExprPtr& e) { return simplify_expr(e); }, &changed);
      if (q->kind == PlanKind::Filter) {
        if (is_bool_lit(q->predicate, true)) return q->inputs[0];
        if (q->predicate->kind == ExprKind::Literal &&
            (q->predicate->value.is_null() || is_bool_lit(q->predicate, false))) {
          return make_empty_relation(false, q->schema);
        }
      }
      return changed ? q : nullptr;
    });
  }
};

// ---- filter pushdown ----------------------------------------------------------

bool has_subquery(const ExprPtr& e) {
  return expr_any(e, [](const Expr& x) {
    return x.subquery != nullptr || x.kind == ExprKind::OuterReferenceColumn || x.kind == ExprKind::AggregateFunction ||
           x.kind == ExprKind::WindowFunction;
  });
}

std::vector<ExprPtr> split_disjunction(const ExprPtr& e) {
  std::vector<ExprPtr> out;
  std::vector<ExprPtr> stack{e};
  while (!stack.empty()) {
    auto x = stack.back();
    stack.pop_back();
    if (x->kind == ExprKind::BinaryExpr && x->op == Operator::Or) {
      stack.push_back(x->args[1]);
      stack.push_back(x->args[0]);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

bool refers_only_to(const ExprPtr& e, const DFSchema& s) {
  for (const auto& c : e->columns())
    if (!s.index_of_column(c)) return false;
  return true;
}

// Replaces columns of `from` by the expressions at the same position of `to`.
ExprPtr replace_columns(const ExprPtr& e, const DFSchema& from, const std::vector<ExprPtr>& to) {
  return transform_up(e,
                      [&](const ExprPtr& x) -> ExprPtr {
                        if (x->kind != ExprKind::Column) return nullptr;
                        auto i = from.index_of_column(x->column);
                        if (!i) return nullptr;
                        return unalias(to[*i]);
                      })
      .expr;
}

LogicalPlanPtr add_filter(const LogicalPlanPtr& input, const std::vector<ExprPtr>& terms) {
  if (terms.empty()) return input;
  return make_filter(input, conjunction(terms));
}

double estimate_rows(const LogicalPlan& p);

class PushDownFilter final : public OptimizerRule {
 public:
  std::string name() const override { return "push_down_filter"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions& config) const override {
    return transform_plan_down(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      if (p->kind == PlanKind::Join) {
        if (auto r = push_semi_join(p)) return r;
        return push_join_filter(p);
      }
      if (p->kind != PlanKind::Filter) return nullptr;
      return push(p, config);
    });
  }

 private:
  // A semi or anti join filters its left input's rows like a filter: over an inner
  // join it goes to the side whose columns it compares, unless that side is
  // estimated to have more rows than the inner join yields (the semi join would
  // then probe or build more rows below than above).
  static LogicalPlanPtr push_semi_join(const LogicalPlanPtr& j) {
    if (j->join_type != JoinType::LeftSemi && j->join_type != JoinType::LeftAnti) return nullptr;
    // Through plain columns projected after the inner join (its columns keep their
    // names), the projection staying on top.
    const auto& top = j->inputs[0];
    bool plain = top->kind == PlanKind::Projection &&
                 std::all_of(top->exprs.begin(), top->exprs.end(),
                             [](const ExprPtr& e) { return e->kind == ExprKind::Column; });
    const auto& in = plain ? top->inputs[0] : top;
    bool inner = in->kind == PlanKind::CrossJoin || (in->kind == PlanKind::Join && in->join_type == JoinType::Inner);
    if (!inner) return nullptr;
    const auto& rs = *j->inputs[1]->schema;
    std::vector<Column> used;
    for (const auto& [l, r] : j->on) l->add_columns(used);
    if (j->predicate) {
      if (has_subquery(j->predicate) || j->predicate->is_volatile()) return nullptr;
      for (const auto& c : j->predicate->columns())
        if (!rs.index_of_column(c)) used.push_back(c);
    }
    if (used.empty()) return nullptr;
    for (size_t side = 0; side < 2; ++side) {
      const auto& s = *in->inputs[side]->schema;
      bool all = true;
      for (const auto& c : used) all = all && s.index_of_column(c).has_value();
      if (!all) continue;
      if (estimate_rows(*in->inputs[side]) > estimate_rows(*in) * (1 + 1e-9)) return nullptr;
      auto pushed = make_join(in->inputs[side], j->inputs[1], j->join_type, j->on, j->predicate, j->null_equals_null);
      auto ins = in->inputs;
      ins[side] = pushed;
      auto rebuilt = in->with_new_inputs(std::move(ins));
      return plain ? top->with_new_inputs({rebuilt}) : rebuilt;
    }
    return nullptr;
  }

  static LogicalPlanPtr push_join_filter(const LogicalPlanPtr& j) {
    if (!j->predicate || (j->join_type != JoinType::Inner && j->join_type != JoinType::Left &&
                          j->join_type != JoinType::LeftSemi && j->join_type != JoinType::LeftAnti)) {
      return nullptr;
    }
    const auto& ls = *j->inputs[0]->schema;
    const auto& rs = *j->inputs[1]->schema;
    std::vector<ExprPtr> left, right, keep;
    auto on = j->on;
    for (const auto& t : split_conjunction(j->predicate)) {
      if (has_subquery(t) || t->is_volatile()) {
        keep.push_back(t);
      } else if (j->join_type == JoinType::Inner && refers_only_to(t, ls)) {
        left.push_back(t);
      } else if (refers_only_to(t, rs)) {
        right.push_back(t);
      } else if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq && refers_only_to(t->args[0], ls) &&
                 refers_only_to(t->args[1], rs)) {
        on.emplace_back(t->args[0], t->args[1]);
      } else if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq && refers_only_to(t->args[1], ls) &&
                 refers_only_to(t->args[0], rs)) {
        on.emplace_back(t->args[1], t->args[0]);
      } else {
        keep.push_back(t);
      }
    }
    // An OR over both sides still bounds each side of an inner join by the OR of its
    // own terms in every branch; those filters go down and the OR stays.
    if (j->join_type == JoinType::Inner) {
      for (const auto& t : keep) {
        for (size_t side = 0; side < 2; ++side) {
          auto d = disjunction_on_side(t, side == 0 ? ls : rs);
          if (d && !plan_has_term(*j->inputs[side], *d)) (side == 0 ? left : right).push_back(d);
        }
      }
    }
    if (left.empty() && right.empty() && on.size() == j->on.size()) return nullptr;
    return make_join(add_filter(j->inputs[0], left), add_filter(j->inputs[1], right), j->join_type, on,
                     conjunction(keep), j->null_equals_null);
  }

  // The OR, over the branches of `t`, of each branch's terms over `s` alone; null when
  // `t` is no OR or a branch has no such term.
  static ExprPtr disjunction_on_side(const ExprPtr& t, const DFSchema& s) {
    if (t->kind != ExprKind::BinaryExpr || t->op != Operator::Or || has_subquery(t) || t->is_volatile()) {
      return nullptr;
    }
    std::vector<ExprPtr> out;
    for (const auto& d : split_disjunction(t)) {
      std::vector<ExprPtr> mine;
      for (const auto& c : split_conjunction(d)) {
        if (!c->columns().empty() && refers_only_to(c, s)) mine.push_back(c);
      }
      if (mine.empty()) return nullptr;
      out.push_back(conjunction(mine));
    }
    return disjunction(out);
  }

  // Whether a filter or scan at or below `p` already has the term.
  static bool plan_has_term(const LogicalPlan& p, const Expr& term) {
    if (p.kind == PlanKind::Filter) {
      for (const auto& t : split_conjunction(p.predicate))
        if (expr_equal(*t, term)) return true;
    }
    if (p.kind == PlanKind::TableScan) {
      for (const auto& f : p.filters)
        if (expr_equal(*f, term)) return true;
    }
    for (const auto& in : p.inputs)
      if (plan_has_term(*in, term)) return true;
    return false;
  }

  LogicalPlanPtr push(const LogicalPlanPtr& f, const ConfigOptions& config) const {
    const auto& in = f->inputs[0];
    auto terms = split_conjunction(f->predicate);
    switch (in->kind) {
      case PlanKind::Filter: {
        auto inner = split_conjunction(in->predicate);
        inner.insert(inner.end(), terms.begin(), terms.end());
        return make_filter(in->inputs[0], conjunction(inner));
      }
      case PlanKind::Projection: {
        std::vector<ExprPtr> down, keep;
        for (const auto& t : terms) {
          auto r = replace_columns(t, *in->schema, in->exprs);
          // Terms over computed-once expressions stay above them rather than compute them again.
          bool common = false;
          for (const auto& c : t->columns()) common = common || is_common_expr_column(c);
          if (common || has_subquery(t) || t->is_volatile() || has_subquery(r) || r->is_volatile()) {
            keep.push_back(t);
          } else {
            down.push_back(r);
          }
        }
        if (down.empty()) return nullptr;
        return add_filter(make_projection(add_filter(in->inputs[0], down), in->exprs), keep);
      }
      case PlanKind::SubqueryAlias: {
        std::vector<ExprPtr> cols;
        for (const auto& c : in->inputs[0]->schema->columns()) cols.push_back(col(c));
        std::vector<ExprPtr> down, keep;
        for (const auto& t : terms) (has_subquery(t) ? keep : down).push_back(replace_columns(t, *in->schema, cols));
        if (down.empty()) return nullptr;
        return add_filter(make_subquery_alias(add_filter(in->inputs[0], down), in->alias), keep);
      }
      case PlanKind::Sort:
      case PlanKind::Distinct:
        return in->with_new_inputs({make_filter(in->inputs[0], f->predicate)});
      case PlanKind::Union: {
        std::vector<LogicalPlanPtr> inputs;
        for (const auto& u : in->inputs) {
          std::vector<ExprPtr> cols;
          for (const auto& c : u->schema->columns()) cols.push_back(col(c));
          inputs.push_back(make_filter(u, replace_columns(f->predicate, *in->schema, cols)));
        }
        if (has_subquery(f->predicate)) return nullptr;
        return make_union(std::move(inputs));
      }
      case PlanKind::Aggregate: {
        std::vector<ExprPtr> down, keep;
        size_t ng = in->exprs.size();
        for (const auto& t : terms) {
          bool ok = !has_subquery(t);
          for (const auto& c : t->columns()) {
            auto i = in->schema->index_of_column(c);
            if (!i || *i >= ng) ok = false;
          }
          if (!ok) {
            keep.push_back(t);
            continue;
          }
          std::vector<ExprPtr> groups(in->schema->size(), nullptr);
          for (size_t i = 0; i < ng; ++i) groups[i] = in->exprs[i];
          for (size_t i = ng; i < groups.size(); ++i) groups[i] = col(in->schema->field(i).column());
          down.push_back(replace_columns(t, *in->schema, groups));
        }
        if (down.empty() || ng == 0) return nullptr;
        return add_filter(make_aggregate(add_filter(in->inputs[0], down), in->exprs, in->aggr_exprs), keep);
      }
      case PlanKind::CrossJoin:
      case PlanKind::Join: {
        JoinType jt = in->kind == PlanKind::CrossJoin ? JoinType::Inner : in->join_type;
        if (jt == JoinType::Full) return nullptr;
        const auto& ls = *in->inputs[0]->schema;
        const auto& rs = *in->inputs[1]->schema;
        std::vector<ExprPtr> left, right, keep, join_filter;
        auto on = in->kind == PlanKind::Join ? in->on : std::vector<std::pair<ExprPtr, ExprPtr>>{};
        bool left_ok =
            jt == JoinType::Inner || jt == JoinType::Left || jt == JoinType::LeftSemi || jt == JoinType::LeftAnti;
        bool right_ok =
            jt == JoinType::Inner || jt == JoinType::Right || jt == JoinType::RightSemi || jt == JoinType::RightAnti;
        for (const auto& t : terms) {
          if (has_subquery(t) || t->is_volatile()) {
            keep.push_back(t);
          } else if (left_ok && refers_only_to(t, ls)) {
            left.push_back(t);
          } else if (right_ok && refers_only_to(t, rs)) {
            right.push_back(t);
          } else if (jt == JoinType::Inner && t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq &&
                     refers_only_to(t->args[0], ls) && refers_only_to(t->args[1], rs)) {
            on.emplace_back(t->args[0], t->args[1]);
          } else if (jt == JoinType::Inner && t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq &&
                     refers_only_to(t->args[1], ls) && refers_only_to(t->args[0], rs)) {
            on.emplace_back(t->args[1], t->args[0]);
          } else if (jt == JoinType::Inner) {
            join_filter.push_back(t);
          } else {
            keep.push_back(t);
          }
        }
        if (left.empty() && right.empty() && join_filter.empty() &&
            on.size() == (in->kind == PlanKind::Join ? in->on.size() : 0)) {
          return nullptr;
        }
        if (in->kind == PlanKind::Join && in->predicate) join_filter.insert(join_filter.begin(), in->predicate);
        auto l = add_filter(in->inputs[0], left), r = add_filter(in->inputs[1], right);
        LogicalPlanPtr j;
        if (on.empty() && join_filter.empty() && in->kind == PlanKind::CrossJoin) {
          j = make_cross_join(l, r);
        } else {
          j = make_join(l, r, jt, on, conjunction(join_filter), in->kind == PlanKind::Join && in->null_equals_null);
        }
        return add_filter(j, keep);
      }
      case PlanKind::TableScan: {
        std::vector<ExprPtr> candidates, keep;
        for (const auto& t : terms) (has_subquery(t) || t->is_volatile() ? keep : candidates).push_back(t);
        if (candidates.empty()) return nullptr;
        auto answers = in->source->supports_filters_pushdown(candidates);
        if (answers.size() != candidates.size()) {
          internal_err("Vector of filter pushdown answers has length {}, expected {}", answers.size(),
                       candidates.size());
        }
        auto filters = in->filters;
        bool added = false;
        for (size_t i = 0; i < candidates.size(); ++i) {
          if (answers[i] != TableProviderFilterPushDown::Exact) keep.push_back(candidates[i]);
          if (answers[i] == TableProviderFilterPushDown::Unsupported) continue;
          bool dup = false;
          for (const auto& x : filters) dup = dup || expr_equal(*x, *candidates[i]);
          if (!dup) {
            filters.push_back(candidates[i]);
            added = true;
          }
        }
        if (!added && keep.size() == terms.size()) return nullptr;
        auto scan = make_table_scan(in->table_name, in->source, in->projection, filters, in->fetch);
        return add_filter(scan, keep);
      }
      default:
        return nullptr;
    }
    (void)config;
  }
};

// ---- limit pushdown -----------------------------------------------------------

// The most rows a plan can produce, where a limit or fetch bounds it.
std::optional<size_t> max_rows(const LogicalPlan& p) {
  switch (p.kind) {
    case PlanKind::Limit:
    case PlanKind::TableScan:
    case PlanKind::Sort:
      return p.fetch;
    case PlanKind::Projection:
    case PlanKind::SubqueryAlias:
    case PlanKind::SharedResult:
      return max_rows(*p.inputs[0]);
    case PlanKind::Values:
      return p.rows.size();
    case PlanKind::EmptyRelation:
      return p.produce_one_row ? 1 : 0;
    default:
      return std::nullopt;
  }
}

// `p` rewritten so that any n rows of it are still any n rows of the original while
// its inputs read fewer: scans and sorts take a fetch, union inputs a limit of their
// own, the preserved side of an outer join or both sides of a cross join pass it on.
// Returns p itself when nothing changes and null when the limit cannot go below p.
LogicalPlanPtr absorb_limit(const LogicalPlanPtr& p, size_t n) {
  switch (p->kind) {
    case PlanKind::TableScan:
      if (p->fetch && *p->fetch <= n) return p;
      // Pushed filters may be inexact: the provider would count rows before they apply.
      if (!p->filters.empty()) return nullptr;
      return make_table_scan(p->table_name, p->source, p->projection, p->filters, n);
    case PlanKind::Sort:
      if (p->fetch && *p->fetch <= n) return p;
      return make_sort(p->inputs[0], p->sort_exprs, n);
    case PlanKind::Limit: {
      if (p->fetch && *p->fetch <= n) return p;
      return make_limit(p->inputs[0], p->skip, n);
    }
    case PlanKind::Projection:
    case PlanKind::SubqueryAlias: {
      auto r = absorb_limit(p->inputs[0], n);
      if (!r) return nullptr;
      return r == p->inputs[0] ? p : p->with_new_inputs({r});
    }
    case PlanKind::Union: {
      std::vector<LogicalPlanPtr> in;
      bool changed = false;
      for (const auto& u : p->inputs) {
        auto m = max_rows(*u);
        LogicalPlanPtr r = u;
        if (!m || *m > n) {
          r = absorb_limit(u, n);
          if (!r) r = make_limit(u, 0, n);
        }
        changed = changed || r != u;
        in.push_back(r);
      }
      return changed ? p->with_new_inputs(std::move(in)) : p;
    }
    case PlanKind::CrossJoin: {
      auto l = absorb_limit(p->inputs[0], n), r = absorb_limit(p->inputs[1], n);
      if (!l && !r) return nullptr;
      if (!l) l = p->inputs[0];
      if (!r) r = p->inputs[1];
      if (l == p->inputs[0] && r == p->inputs[1]) return p;
      return p->with_new_inputs({l, r});
    }
    case PlanKind::Join: {
      // Every row of the preserved side appears at least once in the output.
      size_t side;
      if (p->join_type == JoinType::Left) {
        side = 0;
      } else if (p->join_type == JoinType::Right) {
        side = 1;
      } else {
        return nullptr;
      }
      auto r = absorb_limit(p->inputs[side], n);
      if (!r) return nullptr;
      if (r == p->inputs[side]) return p;
      auto in = p->inputs;
      in[side] = r;
      return p->with_new_inputs(std::move(in));
    }
    default:
      return nullptr;
  }
}

class PushDownLimit final : public OptimizerRule {
 public:
  std::string name() const override { return "push_down_limit"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_down(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      if (p->kind != PlanKind::Limit || !p->fetch) return nullptr;
      size_t want = p->skip + *p->fetch;
      const auto& in = p->inputs[0];
      if (in->kind == PlanKind::Limit) {
        // Two limits in a row are one: the outer one skips and takes within the inner one's rows.
        size_t skip = in->skip + p->skip;
        size_t fetch = *p->fetch;
        if (in->fetch) fetch = std::min(fetch, *in->fetch > p->skip ? *in->fetch - p->skip : 0);
        return make_limit(in->inputs[0], skip, fetch);
      }
      auto r = absorb_limit(in, want);
      if (!r || r == in) return nullptr;
      return make_limit(r, p->skip, p->fetch);
    });
  }
};

// ---- subquery decorrelation ---------------------------------------------------

std::atomic<int> subquery_counter{0};

// Turns outer references back into plain columns.
ExprPtr strip_outer(const ExprPtr& e) {
  return transform_up(e,
                      [](const ExprPtr& x) -> ExprPtr {
                        if (x->kind != ExprKind::OuterReferenceColumn) return nullptr;
                        return col(x->column);
                      })
      .expr;
}

bool refers_outward(const LogicalPlan& p) {
  for (const auto& e : p.expressions())
    if (e && e->contains_outer_reference()) return true;
  for (const auto& i : p.inputs)
    if (refers_outward(*i)) return true;
  return false;
}

// Re-qualifies the subquery's own columns after it is aliased (outer references
// stay as they are).
ExprPtr requalify(const ExprPtr& e, const DFSchema& sub_schema, const std::string& alias_name) {
  return transform_up(e,
                      [&](const ExprPtr& x) -> ExprPtr {
                        if (x->kind != ExprKind::Column) return nullptr;
                        auto i = sub_schema.index_of_column(x->column);
                        if (!i) return nullptr;
                        return col(Column(alias_name, sub_schema.field(*i).name()));
                      })
      .expr;
}

// A subquery with its correlated conditions taken out. The terms mix the columns
// of `plan` with outer references.
struct Pulled {
  LogicalPlanPtr plan;
  std::vector<ExprPtr> terms;
};

bool pullable_term(const ExprPtr& t) {
  return !t->is_volatile() && !expr_any(t, [](const Expr& x) {
    return x.subquery != nullptr || x.kind == ExprKind::AggregateFunction || x.kind == ExprKind::WindowFunction;
  });
}

// Moves the conjuncts that refer outwards up to the top of the subquery, through
// filters, projections (which then also return the columns those conjuncts use),
// aliases, sorts and the sides of joins whose rows they would filter alike. Null
// when an outer reference sits anywhere else (under an aggregate, a limit, ...).
std::optional<Pulled> pull_correlated(const LogicalPlanPtr& p) {
  if (!refers_outward(*p)) return Pulled{p, {}};
  switch (p->kind) {
    case PlanKind::Filter: {
      auto in = pull_correlated(p->inputs[0]);
      if (!in) return std::nullopt;
      std::vector<ExprPtr> keep;
      for (const auto& t : split_conjunction(p->predicate)) {
        if (!t->contains_outer_reference()) {
          keep.push_back(t);
          continue;
        }
        if (!pullable_term(t)) return std::nullopt;
        in->terms.push_back(t);
      }
      return Pulled{add_filter(in->plan, keep), std::move(in->terms)};
    }
    case PlanKind::Projection: {
      for (const auto& e : p->exprs)
        if (e->contains_outer_reference()) return std::nullopt;
      auto in = pull_correlated(p->inputs[0]);
      if (!in) return std::nullopt;
      auto exprs = p->exprs;
      for (const auto& t : in->terms) {
        for (const auto& c : t->columns()) {
          if (!in->plan->schema->index_of_column(c)) return std::nullopt;
          bool have = false;
          for (const auto& e : exprs) have = have || (e->kind == ExprKind::Column && e->column == c);
          if (!have) exprs.push_back(col(c));
        }
      }
      return Pulled{make_projection(in->plan, std::move(exprs)), std::move(in->terms)};
    }
    case PlanKind::SubqueryAlias: {
      auto in = pull_correlated(p->inputs[0]);
      if (!in) return std::nullopt;
      std::vector<ExprPtr> terms;
      for (const auto& t : in->terms) terms.push_back(requalify(t, *in->plan->schema, p->alias));
      return Pulled{make_subquery_alias(in->plan, p->alias), std::move(terms)};
    }
    case PlanKind::Sort: {
      if (p->fetch) return std::nullopt;
      auto in = pull_correlated(p->inputs[0]);
      if (!in) return std::nullopt;
      return Pulled{p->with_new_inputs({in->plan}), std::move(in->terms)};
    }
    case PlanKind::CrossJoin:
    case PlanKind::Join: {
      JoinType jt = p->kind == PlanKind::CrossJoin ? JoinType::Inner : p->join_type;
      if (jt != JoinType::Inner && jt != JoinType::Left && jt != JoinType::LeftSemi && jt != JoinType::LeftAnti)
        return std::nullopt;
      for (const auto& [l, r] : p->on)
        if (l->contains_outer_reference() || r->contains_outer_reference()) return std::nullopt;
      auto l = pull_correlated(p->inputs[0]);
      auto r = pull_correlated(p->inputs[1]);
      if (!l || !r) return std::nullopt;
      // Conditions on the right of an outer or semi join decide matches, not rows.
      if (jt != JoinType::Inner && !r->terms.empty()) return std::nullopt;
      std::vector<ExprPtr> terms = std::move(l->terms), keep;
      terms.insert(terms.end(), r->terms.begin(), r->terms.end());
      if (p->predicate) {
        for (const auto& t : split_conjunction(p->predicate)) {
          if (!t->contains_outer_reference()) {
            keep.push_back(t);
          } else if (jt == JoinType::Inner && pullable_term(t)) {
            terms.push_back(t);
          } else {
            return std::nullopt;
          }
        }
      }
      if (p->kind == PlanKind::CrossJoin) return Pulled{make_cross_join(l->plan, r->plan), std::move(terms)};
      return Pulled{make_join(l->plan, r->plan, jt, p->on, conjunction(keep), p->null_equals_null), std::move(terms)};
    }
    default:
      return std::nullopt;
  }
}

std::optional<Pulled> try_pull(const LogicalPlanPtr& p) {
  try {
    auto pulled = pull_correlated(p);
    // A subquery nested in what is left that reads an outer column (two levels out)
    // would lose it in a join: such subqueries run per outer value instead.
    if (pulled && !free_outer_references(pulled->plan).empty()) return std::nullopt;
    return pulled;
  } catch (const base::Error&) {
    // A rebuilt node that does not plan (a carried column clashing with an output
    // name): the subquery stays as it is.
    return std::nullopt;
  }
}

// What decides whether an EXISTS subquery has rows: its select list, DISTINCT,
// ORDER BY and a LIMIT of at least one row do not.
LogicalPlanPtr strip_for_exists(LogicalPlanPtr p) {
  for (;;) {
    if (p->kind == PlanKind::Distinct || (p->kind == PlanKind::Sort && (!p->fetch || *p->fetch > 0)) ||
        p->kind == PlanKind::Projection ||
        (p->kind == PlanKind::Limit && p->skip == 0 && p->fetch && *p->fetch > 0)) {
      p = p->inputs[0];
    } else {
      return p;
    }
  }
}

// What decides which values an IN subquery has: DISTINCT and ORDER BY do not.
LogicalPlanPtr strip_for_in(LogicalPlanPtr p) {
  while (p->kind == PlanKind::Distinct || (p->kind == PlanKind::Sort && !p->fetch)) p = p->inputs[0];
  return p;
}

bool resolves_in(const ExprPtr& e, const DFSchema& a, const DFSchema& b) {
  try {
    for (const auto& c : e->columns())
      if (!a.index_of_column(c) && !b.index_of_column(c)) return false;
    return true;
  } catch (const base::Error&) {
    return false;  // ambiguous
  }
}

// A subquery whose columns share names (a self-join) gets a projection naming them
// apart, so that it can stand under one alias; `exprs` over it are rewritten alike.
LogicalPlanPtr with_distinct_names(const LogicalPlanPtr& plan, std::vector<ExprPtr>& exprs) {
  const auto& s = *plan->schema;
  std::set<std::string> seen;
  bool dup = false;
  for (size_t i = 0; i < s.size(); ++i) dup = !seen.insert(s.field(i).name()).second || dup;
  if (!dup) return plan;
  std::vector<ExprPtr> proj, to;
  for (size_t i = 0; i < s.size(); ++i) {
    auto name = fmt::format("{}__{}", s.field(i).name(), i);
    proj.push_back(alias(col(s.field(i).column()), name));
    to.push_back(col(Column(std::nullopt, name)));
  }
  for (auto& e : exprs) e = replace_columns(e, s, to);
  return make_projection(plan, std::move(proj));
}

// Joins `left` with the subquery under a fresh alias. The conditions are the
// subquery's correlated terms and those `extra` makes over the aliased subquery
// (whose first column it may compare with). Null when a condition refers to
// columns neither side has (a reference two levels out).
LogicalPlanPtr correlated_join(const LogicalPlanPtr& left, const Pulled& sub0, JoinType type,
                               const std::function<std::vector<ExprPtr>(const LogicalPlanPtr&)>& extra) {
  Pulled sub = sub0;
  sub.plan = with_distinct_names(sub0.plan, sub.terms);
  std::string alias_name = fmt::format("__correlated_sq_{}", ++subquery_counter);
  auto right = make_subquery_alias(sub.plan, alias_name);
  std::vector<ExprPtr> conds;
  for (const auto& t : sub.terms) conds.push_back(strip_outer(requalify(t, *sub.plan->schema, alias_name)));
  if (extra) {
    auto more = extra(right);
    conds.insert(conds.end(), more.begin(), more.end());
  }
  std::vector<std::pair<ExprPtr, ExprPtr>> on;
  std::vector<ExprPtr> rest;
  for (const auto& c : conds) {
    if (!resolves_in(c, *left->schema, *right->schema)) return nullptr;
    if (c->kind == ExprKind::BinaryExpr && c->op == Operator::Eq) {
      if (refers_only_to(c->args[0], *left->schema) && refers_only_to(c->args[1], *right->schema) &&
          !c->args[0]->columns().empty() && !c->args[1]->columns().empty()) {
        on.emplace_back(c->args[0], c->args[1]);
        continue;
      }
      if (refers_only_to(c->args[1], *left->schema) && refers_only_to(c->args[0], *right->schema) &&
          !c->args[0]->columns().empty() && !c->args[1]->columns().empty()) {
        on.emplace_back(c->args[1], c->args[0]);
        continue;
      }
    }
    rest.push_back(c);
  }
  return make_join(left, right, type, std::move(on), conjunction(rest));
}

// x = y with both sides cast to their common type, as the analyzer would have.
ExprPtr coerced_eq(ExprPtr x, const DFSchema& xs, ExprPtr y, const DFSchema& ys) {
  auto lt = x->get_type(xs), rt = y->get_type(ys);
  if (!lt->equals(*rt)) {
    if (auto t = comparison_coercion(lt, rt)) {
      if (!lt->equals(*t)) x = cast(x, t);
      if (!rt->equals(*t)) y = cast(y, t);
    }
  }
  return binary_expr(std::move(x), Operator::Eq, std::move(y));
}

// The left operand of an IN subquery that can be compared on the join.
bool plain_in_operand(const ExprPtr& x) {
  return !x->contains_outer_reference() && !expr_any(x, [](const Expr& y) { return y.subquery != nullptr; });
}


// One row counting an uncorrelated IN subquery's rows and its non-NULL values, as
// "__rows" and "__values" under a fresh alias: what decides the NULL cases of IN.
LogicalPlanPtr in_counts(const LogicalPlanPtr& sub) {
  auto y = col(sub->schema->field(0).column());
  auto counts = make_aggregate(sub, {},
                               {alias(aggregate_function(builtin_count(), {}), "__rows"),
                                alias(aggregate_function(builtin_count(), {y}), "__values")});
  return make_subquery_alias(counts, fmt::format("__in_counts_{}", ++subquery_counter));
}

// EXISTS / IN as a top-level conjunct of a filter: a semi or anti join.
LogicalPlanPtr predicate_as_join(const LogicalPlanPtr& input, const ExprPtr& t, bool negated) {
  if (t->kind == ExprKind::Exists) {
    bool neg = negated != t->negated;
    auto sub = try_pull(strip_for_exists(t->subquery));
    if (!sub) return nullptr;
    return correlated_join(input, *sub, neg ? JoinType::LeftAnti : JoinType::LeftSemi, nullptr);
  }
  if (t->kind != ExprKind::InSubquery || !plain_in_operand(t->args[0])) return nullptr;
  bool neg = negated != t->negated;
  auto sub = try_pull(strip_for_in(t->subquery));
  if (!sub) return nullptr;
  const auto& x = t->args[0];
  bool nullable = x->nullable(*input->schema) || sub->plan->schema->field(0).field->nullable();
  if (neg && nullable && sub->terms.empty()) {
    // Uncorrelated NOT IN over values that may be NULL: a hash anti join on equality,
    // then the NULL cases from the subquery's counts. No rows keeps every row; a NULL
    // among the values keeps none; a NULL operand is kept only when there are no rows.
    auto anti = correlated_join(input, *sub, JoinType::LeftAnti, [&](const LogicalPlanPtr& right) -> std::vector<ExprPtr> {
      return {coerced_eq(x, *input->schema, col(right->schema->field(0).column()), *right->schema)};
    });
    if (!anti) return nullptr;
    auto counts = in_counts(sub->plan);
    auto rows = col(counts->schema->field(0).column()), values = col(counts->schema->field(1).column());
    auto keep = or_(binary_expr(rows, Operator::Eq, lit(int64_t{0})),
                    and_(unary(ExprKind::IsNotNull, x), binary_expr(rows, Operator::Eq, values)));
    std::vector<ExprPtr> cols;
    for (const auto& c : input->schema->columns()) cols.push_back(col(c));
    // The counts' one row on the left: built once, the input streams past it.
    return make_projection(make_filter(make_cross_join(counts, anti), keep), std::move(cols));
  }
  return correlated_join(input, *sub, neg ? JoinType::LeftAnti : JoinType::LeftSemi,
                         [&](const LogicalPlanPtr& right) -> std::vector<ExprPtr> {
                           auto eq = coerced_eq(x, *input->schema, col(right->schema->field(0).column()),
                                                *right->schema);
                           // NOT IN excludes a row when any comparison is true or unknown.
                           if (neg && nullable) return {unary(ExprKind::IsNotFalse, eq)};
                           return {eq};
                         });
}

bool has_field_named(const DFSchema& s, const std::string& name) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s.field(i).name() == name) return true;
  return false;
}

// A mark join of `input` with the subquery on the conditions: `input` gains a
// Boolean column, true where some subquery row matched. Returns that column.
ExprPtr add_mark(LogicalPlanPtr& input, const Pulled& sub,
                 const std::function<std::vector<ExprPtr>(const LogicalPlanPtr&)>& extra) {
  if (has_field_named(*input->schema, "mark")) return nullptr;
  auto j = correlated_join(input, sub, JoinType::LeftMark, extra);
  if (!j) return nullptr;
  std::string name = fmt::format("__mark_{}", ++subquery_counter);
  std::vector<ExprPtr> cols;
  for (const auto& c : input->schema->columns()) cols.push_back(col(c));
  cols.push_back(alias(col(Column(std::nullopt, "mark")), name));
  input = make_projection(j, std::move(cols));
  return col(Column(std::nullopt, name));
}

// EXISTS / IN anywhere in an expression: a mark join, and the expression that gives
// the predicate's value (NULL included) from the marks. `input` changes only on success.
ExprPtr predicate_as_mark(LogicalPlanPtr& input, const ExprPtr& t) {
  LogicalPlanPtr in = input;
  ExprPtr value;
  if (t->kind == ExprKind::Exists) {
    auto sub = try_pull(strip_for_exists(t->subquery));
    if (!sub) return nullptr;
    value = add_mark(in, *sub, nullptr);
  } else if (t->kind == ExprKind::InSubquery && plain_in_operand(t->args[0])) {
    auto sub = try_pull(strip_for_in(t->subquery));
    if (!sub) return nullptr;
    const auto& x = t->args[0];
    bool nullable = x->nullable(*input->schema) || sub->plan->schema->field(0).field->nullable();
    auto eq_with = [&](bool or_unknown) {
      return [&, or_unknown](const LogicalPlanPtr& right) -> std::vector<ExprPtr> {
        auto eq = coerced_eq(x, *input->schema, col(right->schema->field(0).column()), *right->schema);
        return {or_unknown ? unary(ExprKind::IsNotFalse, eq) : eq};
      };
    };
    value = add_mark(in, *sub, eq_with(false));
    if (value && nullable && sub->terms.empty()) {
      // Uncorrelated: the NULL cases from the subquery's counts rather than a second
      // join on a condition no hash table can serve.
      auto counts = in_counts(sub->plan);
      std::vector<ExprPtr> cols;
      for (const auto& c : in->schema->columns()) cols.push_back(col(c));
      auto rows = col(counts->schema->field(0).column()), values = col(counts->schema->field(1).column());
      cols.push_back(alias(rows, fmt::format("__in_rows_{}", ++subquery_counter)));
      auto rows_col = col(Column(std::nullopt, cols.back()->name));
      cols.push_back(alias(values, fmt::format("__in_values_{}", ++subquery_counter)));
      auto values_col = col(Column(std::nullopt, cols.back()->name));
      in = make_projection(make_cross_join(counts, in), std::move(cols));
      auto unknown = and_(binary_expr(rows_col, Operator::Gt, lit(int64_t{0})),
                          or_(unary(ExprKind::IsNull, x), binary_expr(values_col, Operator::Lt, rows_col)));
      value = case_expr(nullptr,
                        {{value, lit_bool(true)}, {unknown, lit(ScalarValue::null_of(arrow::boolean()))}},
                        lit_bool(false));
    } else if (value && nullable) {
      // No equal value but an unknown comparison: the predicate is NULL.
      auto unknown = add_mark(in, *sub, eq_with(true));
      if (!unknown) return nullptr;
      value = case_expr(nullptr,
                        {{value, lit_bool(true)}, {unknown, lit(ScalarValue::null_of(arrow::boolean()))}},
                        lit_bool(false));
    }
  }
  if (!value) return nullptr;
  input = in;
  return t->negated ? not_(value) : value;
}

bool has_predicate_subquery(const ExprPtr& e) {
  return expr_any(e, [](const Expr& x) { return x.kind == ExprKind::Exists || x.kind == ExprKind::InSubquery; });
}

LogicalPlanPtr decorrelate_nested(const LogicalPlanPtr& p);

class DecorrelatePredicateSubquery final : public OptimizerRule {
 public:
  std::string name() const override { return "decorrelate_predicate_subquery"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr { return apply(p); });
  }

  static LogicalPlanPtr apply(const LogicalPlanPtr& p0) {
    auto p = decorrelate_nested(p0);
    LogicalPlanPtr r;
    if (p->kind == PlanKind::Filter) r = filter(p);
    if (p->kind == PlanKind::Projection) r = projection(p);
    if (r) return r;
    return p == p0 ? nullptr : p;
  }

 private:
  static LogicalPlanPtr filter(const LogicalPlanPtr& p) {
    auto input = p->inputs[0];
    std::vector<ExprPtr> keep;
    bool changed = false;
    for (const auto& t0 : split_conjunction(p->predicate)) {
      ExprPtr t = t0;
      bool negated = false;
      if (t->kind == ExprKind::Not &&
          (t->args[0]->kind == ExprKind::InSubquery || t->args[0]->kind == ExprKind::Exists)) {
        negated = true;
        t = t->args[0];
      }
      if (auto j = predicate_as_join(input, t, negated)) {
        input = j;
        changed = true;
        continue;
      }
      keep.push_back(t0);
    }
    // Under OR, NOT and the like: mark joins.
    for (auto& k : keep) {
      if (!has_predicate_subquery(k)) continue;
      k = transform_up(k,
                       [&](const ExprPtr& x) -> ExprPtr {
                         if (x->kind != ExprKind::Exists && x->kind != ExprKind::InSubquery) return nullptr;
                         auto m = predicate_as_mark(input, x);
                         if (m) changed = true;
                         return m;
                       })
              .expr;
    }
    if (!changed) return nullptr;
    auto out = add_filter(input, keep);
    if (out->schema->size() != p->schema->size()) {
      std::vector<ExprPtr> cols;
      for (const auto& c : p->schema->columns()) cols.push_back(col(c));
      out = make_projection(out, std::move(cols));
    }
    return out;
  }

  static LogicalPlanPtr projection(const LogicalPlanPtr& p) {
    auto input = p->inputs[0];
    bool changed = false;
    std::vector<ExprPtr> exprs;
    for (const auto& e : p->exprs) {
      if (!has_predicate_subquery(e)) {
        exprs.push_back(e);
        continue;
      }
      auto r = transform_up(e,
                            [&](const ExprPtr& x) -> ExprPtr {
                              if (x->kind != ExprKind::Exists && x->kind != ExprKind::InSubquery) return nullptr;
                              auto m = predicate_as_mark(input, x);
                              if (m) changed = true;
                              return m;
                            })
                   .expr;
      exprs.push_back(keep_name(e, r));
    }
    if (!changed) return nullptr;
    return make_projection(input, std::move(exprs));
  }
};

struct DecorrelatedScalar {
  // The value column first, then "__scalar_key_<i>" columns, then "__scalar_present".
  LogicalPlanPtr plan;
  std::vector<ExprPtr> outer;  // the outer expressions the keys must equal
  ScalarValue empty_value;     // the subquery's value over no rows
};

// A correlated scalar subquery of the form [Projection] Aggregate (no GROUP BY)
// whose value and aggregates do not refer to the outer query: its parts, with the
// correlated conditions of the aggregate's input pulled up (at least one).
struct CorrelatedAggregate {
  LogicalPlanPtr proj;  // null without a projection
  LogicalPlanPtr agg;
  std::optional<Pulled> pulled;
};

std::optional<CorrelatedAggregate> correlated_aggregate(const LogicalPlanPtr& sub) {
  LogicalPlanPtr proj = sub->kind == PlanKind::Projection ? sub : nullptr;
  LogicalPlanPtr agg = proj ? proj->inputs[0] : sub;
  if (agg->kind != PlanKind::Aggregate || !agg->exprs.empty() || agg->aggr_exprs.empty()) return std::nullopt;
  if (proj) {
    if (proj->exprs.size() != 1) return std::nullopt;
    for (const auto& e : proj->exprs)
      if (e->contains_outer_reference() || e->is_volatile()) return std::nullopt;
  }
  for (const auto& e : agg->aggr_exprs)
    if (e->contains_outer_reference()) return std::nullopt;
  auto pulled = try_pull(agg->inputs[0]);
  if (!pulled || pulled->terms.empty()) return std::nullopt;
  return CorrelatedAggregate{proj, agg, std::move(pulled)};
}

// A correlated scalar subquery of the form [Projection] Aggregate (no GROUP BY) over
// an input whose correlated conditions are equalities with outer expressions
// becomes an aggregate grouped by the inner sides of those equalities.
std::optional<DecorrelatedScalar> decorrelate_scalar(const LogicalPlanPtr& sub) {
  auto parts = correlated_aggregate(sub);
  if (!parts) return std::nullopt;
  const auto& [proj, agg, pulled] = *parts;
  std::vector<ExprPtr> inner, outer;
  auto only_outer = [](const ExprPtr& e) { return e->columns().empty() && e->contains_outer_reference(); };
  for (const auto& t : pulled->terms) {
    if (t->kind != ExprKind::BinaryExpr || t->op != Operator::Eq) return std::nullopt;
    const auto& l = t->args[0];
    const auto& r = t->args[1];
    ExprPtr in, out;
    if (only_outer(l) && !r->contains_outer_reference() && !r->columns().empty()) {
      out = strip_outer(l);
      in = r;
    } else if (only_outer(r) && !l->contains_outer_reference() && !l->columns().empty()) {
      out = strip_outer(r);
      in = l;
    } else {
      return std::nullopt;
    }
    for (const auto& i : inner)
      if (expr_equal(*i, *in)) return std::nullopt;
    inner.push_back(in);
    outer.push_back(out);
  }
  auto grouped = make_aggregate(pulled->plan, inner, agg->aggr_exprs);
  ExprPtr value = proj ? proj->exprs[0] : col(agg->schema->field(0).column());
  // The value over no rows: the aggregates' values over no rows put into the select
  // expression.
  std::vector<ExprPtr> defaults;
  for (size_t i = 0; i < agg->aggr_exprs.size(); ++i) {
    auto a = unalias(agg->aggr_exprs[i]);
    if (a->kind != ExprKind::AggregateFunction) return std::nullopt;
    defaults.push_back(lit(a->aggregate_fn->default_value(agg->schema->field(i).field->type())));
  }
  auto empty = simplify_expr(replace_columns(unalias(value), *agg->schema, defaults));
  if (empty->kind != ExprKind::Literal) return std::nullopt;
  // Named apart from the outer query's columns ("count(*)" may be there too).
  std::vector<ExprPtr> exprs = {alias(value, "__value")};
  for (size_t k = 0; k < inner.size(); ++k)
    exprs.push_back(alias(col(grouped->schema->field(k).column()), fmt::format("__scalar_key_{}", k)));
  exprs.push_back(alias(lit_bool(true), "__scalar_present"));
  return DecorrelatedScalar{make_projection(grouped, exprs), outer, empty->value};
}

// The one value of a group that must have at most one row: a correlated scalar
// subquery without an aggregate, grouped by its correlation. A second row is the
// error the uncorrelated form reports.
class SingleValueAccumulator final : public Accumulator {
 public:
  explicit SingleValueAccumulator(arrow::DataTypePtr type) : value_(ScalarValue::null_of(std::move(type))) {}
  void update_batch(const arrow::ArrayVector& values) override {
    const auto& a = *values.at(0);
    for (int64_t i = 0; i < a.length(); ++i) take(ScalarValue::from_array(a, i), 1);
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    const auto& counts = states.at(1)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < counts.length(); ++i) {
      if (counts.is_null(i) || counts.value(i) == 0) continue;
      take(ScalarValue::from_array(*states.at(0), i), counts.value(i));
    }
  }
  std::vector<ScalarValue> state() override { return {value_, ScalarValue::int64(rows_)}; }
  ScalarValue evaluate() override { return value_; }
  size_t size() const override { return sizeof(*this); }

 private:
  void take(ScalarValue v, int64_t rows) {
    rows_ += rows;
    if (rows_ > 1) exec_err("more than one row returned by a subquery used as an expression");
    value_ = std::move(v);
  }
  ScalarValue value_;
  int64_t rows_ = 0;
};

class SingleValue final : public AggregateUDF {
 public:
  std::string name() const override { return "__single_value"; }
  const Signature& signature() const override { return signature_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>& arg_types) const override {
    return arg_types.at(0);
  }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<arrow::DataTypePtr>& arg_types,
                                  const arrow::DataTypePtr&) const override {
    return {arrow::field(name + "[value]", arg_types.at(0)), arrow::field(name + "[rows]", arrow::int64())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& args) const override {
    return std::make_unique<SingleValueAccumulator>(args.return_type);
  }

 private:
  Signature signature_ = Signature::any(1);
};

// [Projection] over a correlated subquery without an aggregate, as the aggregate
// of its one value per correlation; null for other shapes.
LogicalPlanPtr as_single_value(const LogicalPlanPtr& sub) {
  if (sub->kind != PlanKind::Projection || sub->exprs.size() != 1) return nullptr;
  const auto& e = sub->exprs[0];
  if (e->contains_outer_reference() || e->is_volatile() || !find_aggregate_exprs({e}).empty()) return nullptr;
  if (sub->inputs[0]->kind == PlanKind::Aggregate) return nullptr;
  static const auto fn = std::make_shared<SingleValue>();
  return make_aggregate(sub->inputs[0], {}, {alias(aggregate_function(fn, {unalias(e)}), "__single_value")});
}

// The fallback for correlation the form above cannot group by (inequalities, outer
// and inner columns mixed): the subquery's aggregate is computed once per distinct
// value of the outer columns it uses, over a left join of those values with its
// input (each aggregate seeing the matched rows only), then joined back on those
// columns with NULL matching NULL. Returns the new input and the value.
std::optional<std::pair<LogicalPlanPtr, ExprPtr>> decorrelate_scalar_by_domain(const LogicalPlanPtr& input,
                                                                               const LogicalPlanPtr& sub) {
  auto parts = correlated_aggregate(sub);
  if (!parts) return std::nullopt;
  const auto& [proj, agg, pulled] = *parts;
  try {
    std::vector<Column> outer_cols;
    for (const auto& t : pulled->terms) {
      visit_expr(t, [&](const ExprPtr& x) {
        if (x->kind == ExprKind::OuterReferenceColumn &&
            std::find(outer_cols.begin(), outer_cols.end(), x->column) == outer_cols.end()) {
          outer_cols.push_back(x->column);
        }
        return true;
      });
    }
    std::vector<ExprPtr> keys;
    for (const auto& c : outer_cols) {
      if (!input->schema->index_of_column(c)) return std::nullopt;
      keys.push_back(col(c));
    }
    auto domain = make_distinct(make_projection(input, keys));

    std::string sq = fmt::format("__correlated_sq_{}", ++subquery_counter);
    // The terms and the aggregates over the subquery's columns, renamed alike when
    // they share names.
    std::vector<ExprPtr> over_sub = pulled->terms;
    for (const auto& a : agg->aggr_exprs) over_sub.push_back(unalias(a));
    auto named = with_distinct_names(pulled->plan, over_sub);
    std::vector<ExprPtr> sub_cols;
    for (const auto& c : named->schema->columns()) sub_cols.push_back(col(c));
    sub_cols.push_back(alias(lit_bool(true), "__present"));
    auto sub_plan = make_projection(named, std::move(sub_cols));
    auto right = make_subquery_alias(sub_plan, sq);
    std::vector<std::pair<ExprPtr, ExprPtr>> on;
    std::vector<ExprPtr> rest;
    for (size_t k = 0; k < pulled->terms.size(); ++k) {
      auto c = strip_outer(requalify(over_sub[k], *sub_plan->schema, sq));
      if (!resolves_in(c, *domain->schema, *right->schema)) return std::nullopt;
      if (c->kind == ExprKind::BinaryExpr && c->op == Operator::Eq && !c->args[0]->columns().empty() &&
          !c->args[1]->columns().empty()) {
        if (refers_only_to(c->args[0], *domain->schema) && refers_only_to(c->args[1], *right->schema)) {
          on.emplace_back(c->args[0], c->args[1]);
          continue;
        }
        if (refers_only_to(c->args[1], *domain->schema) && refers_only_to(c->args[0], *right->schema)) {
          on.emplace_back(c->args[1], c->args[0]);
          continue;
        }
      }
      rest.push_back(c);
    }
    auto matched = make_join(domain, right, JoinType::Left, std::move(on), conjunction(rest));
    auto present = unary(ExprKind::IsNotNull, col(Column(sq, "__present")));
    std::vector<ExprPtr> aggs;
    for (size_t i = 0; i < agg->aggr_exprs.size(); ++i) {
      auto a = requalify(over_sub[pulled->terms.size() + i], *sub_plan->schema, sq);
      if (a->kind != ExprKind::AggregateFunction) return std::nullopt;
      auto c = std::make_shared<Expr>(*a);
      c->filter = c->filter ? and_(present, c->filter) : present;
      aggs.push_back(alias(c, agg->schema->field(i).name()));
    }
    auto grouped = make_aggregate(matched, keys, std::move(aggs));
    ExprPtr value = proj ? proj->exprs[0] : col(agg->schema->field(0).column());
    std::vector<ExprPtr> exprs = {alias(value, "__value")};
    for (size_t k = 0; k < keys.size(); ++k)
      exprs.push_back(alias(col(grouped->schema->field(k).column()), fmt::format("__scalar_key_{}", k)));
    std::string alias_name = fmt::format("__scalar_sq_{}", ++subquery_counter);
    auto per_key = make_subquery_alias(make_projection(grouped, std::move(exprs)), alias_name);
    std::vector<std::pair<ExprPtr, ExprPtr>> back;
    for (size_t k = 0; k < keys.size(); ++k)
      back.emplace_back(keys[k], col(Column(alias_name, fmt::format("__scalar_key_{}", k))));
    auto joined = make_join(input, per_key, JoinType::Left, std::move(back), nullptr, /*null_equals_null=*/true);
    return std::make_pair(joined, col(per_key->schema->field(0).column()));
  } catch (const base::Error&) {
    // Names the rebuilt plans cannot tell apart: the subquery stays as it is.
    return std::nullopt;
  }
}

// Scalar subqueries become a left join with the subquery's one-row result, or with
// its per-key results when it is correlated.
class ScalarSubqueryToJoin final : public OptimizerRule {
 public:
  std::string name() const override { return "scalar_subquery_to_join"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr { return apply(p); });
  }

  static LogicalPlanPtr apply(const LogicalPlanPtr& p0) {
    auto p = decorrelate_nested(p0);
    LogicalPlanPtr r;
    if (p->kind == PlanKind::Filter || p->kind == PlanKind::Projection || p->kind == PlanKind::Sort)
      r = rewrite_node(p);
    if (p->kind == PlanKind::Join && p->predicate) r = rewrite_join_filter(p);
    if (r) return r;
    return p == p0 ? nullptr : p;
  }

 private:
  // An uncorrelated subquery's one row (or a row of NULL when it has none, through
  // the left join that takes it) as a column "__value" under a fresh alias.
  static LogicalPlanPtr single_row(const LogicalPlanPtr& sub) {
    std::string alias_name = fmt::format("__scalar_sq_{}", ++subquery_counter);
    auto value = make_projection(sub, {alias(col(sub->schema->field(0).column()), "__value")});
    return make_subquery_alias(make_extension(std::make_shared<EnforceSingleRowNode>(value)), alias_name);
  }

  // Uncorrelated scalar subqueries in a join condition join the right input, whose
  // rows that leaves as they are.
  static LogicalPlanPtr rewrite_join_filter(const LogicalPlanPtr& p) {
    auto right = p->inputs[1];
    bool changed = false;
    auto pred = transform_up(p->predicate,
                             [&](const ExprPtr& x) -> ExprPtr {
                               if (x->kind != ExprKind::ScalarSubquery || refers_outward(*x->subquery)) return nullptr;
                               auto one = single_row(x->subquery);
                               right = make_join(right, one, JoinType::Left, {}, nullptr);
                               changed = true;
                               return col(one->schema->field(0).column());
                             })
                    .expr;
    if (!changed) return nullptr;
    auto j = make_join(p->inputs[0], right, p->join_type, p->on, pred, p->null_equals_null);
    if (j->schema->size() == p->schema->size()) return j;
    std::vector<ExprPtr> cols;
    for (const auto& c : p->schema->columns()) cols.push_back(col(c));
    return make_projection(j, std::move(cols));
  }

  static LogicalPlanPtr rewrite_node(const LogicalPlanPtr& p) {
    auto input = p->inputs[0];
    bool changed = false;
    auto rewrite_expr = [&](const ExprPtr& e) {
      return transform_up(e,
                          [&](const ExprPtr& x) -> ExprPtr {
                            if (x->kind != ExprKind::ScalarSubquery) return nullptr;
                            if (refers_outward(*x->subquery)) {
                              auto d = decorrelate_scalar(x->subquery);
                              if (!d) {
                                auto g = decorrelate_scalar_by_domain(input, x->subquery);
                                // Without an aggregate: one row at most for each outer value that occurs
                                // (only those, so other keys' extra rows are no error).
                                auto one = g ? nullptr : as_single_value(x->subquery);
                                if (one) g = decorrelate_scalar_by_domain(input, one);
                                if (!g) return nullptr;
                                input = g->first;
                                changed = true;
                                return g->second;
                              }
                              std::string alias_name = fmt::format("__scalar_sq_{}", ++subquery_counter);
                              auto right = make_subquery_alias(d->plan, alias_name);
                              std::vector<std::pair<ExprPtr, ExprPtr>> on;
                              for (size_t k = 0; k < d->outer.size(); ++k) {
                                on.emplace_back(d->outer[k],
                                                col(Column(alias_name, fmt::format("__scalar_key_{}", k))));
                              }
                              for (const auto& [l, r] : on)
                                if (!resolves_in(l, *input->schema, *DFSchema::empty())) return nullptr;
                              input = make_join(input, right, JoinType::Left, std::move(on), nullptr);
                              changed = true;
                              ExprPtr value = col(right->schema->field(0).column());
                              if (!d->empty_value.is_null()) {
                                // A key with no rows is absent from the join: it gets the value over no
                                // rows (count gives 0).
                                auto type = right->schema->field(0).field->type();
                                ExprPtr empty = lit(d->empty_value);
                                if (!d->empty_value.data_type()->equals(*type)) empty = cast(empty, type);
                                auto present = col(Column(alias_name, "__scalar_present"));
                                value = case_expr(nullptr, {{unary(ExprKind::IsNull, present), empty}}, value);
                              }
                              return value;
                            }
                            auto right = single_row(x->subquery);
                            input = make_join(input, right, JoinType::Left, {}, nullptr);
                            changed = true;
                            return col(right->schema->field(0).column());
                          })
          .expr;
    };
    if (p->kind == PlanKind::Filter || p->kind == PlanKind::Sort) {
      ExprPtr pred;
      auto sorts = p->sort_exprs;
      if (p->kind == PlanKind::Filter) pred = rewrite_expr(p->predicate);
      for (auto& se : sorts) se.expr = rewrite_expr(se.expr);
      if (!changed) return nullptr;
      std::vector<ExprPtr> cols;
      for (const auto& c : p->inputs[0]->schema->columns()) cols.push_back(col(c));
      auto q = p->kind == PlanKind::Filter ? make_filter(input, pred) : make_sort(input, std::move(sorts), p->fetch);
      return make_projection(q, cols);
    }
    std::vector<ExprPtr> exprs;
    for (const auto& e : p->exprs) exprs.push_back(keep_name(e, rewrite_expr(e)));
    if (!changed) return nullptr;
    return make_projection(input, exprs);
  }
};

// The node with the subqueries its expressions hold decorrelated first, so that a
// subquery correlated with an enclosing subquery becomes a join inside it.
LogicalPlanPtr decorrelate_nested(const LogicalPlanPtr& p) {
  bool any = false;
  for (const auto& e : p->expressions())
    if (e && expr_any(e, [](const Expr& x) { return x.subquery != nullptr; })) any = true;
  if (!any) return p;
  bool changed = false;
  auto q = rewrite_node_exprs(
      p,
      [](const ExprPtr& e) {
        return map_subqueries(e, [](const LogicalPlanPtr& sp) {
          auto a = transform_plan_up(sp, DecorrelatePredicateSubquery::apply).plan;
          return transform_plan_up(a, ScalarSubqueryToJoin::apply).plan;
        });
      },
      &changed);
  return changed ? q : p;
}

// ---- projection pruning -------------------------------------------------------

void add_expr_columns(const ExprPtr& e, const DFSchema& s, std::set<size_t>& out) {
  for (const auto& c : e->columns())
    if (auto i = s.index_of_column(c)) out.insert(*i);
}

std::set<size_t> all_of(const DFSchema& s) {
  std::set<size_t> r;
  for (size_t i = 0; i < s.size(); ++i) r.insert(i);
  return r;
}

LogicalPlanPtr prune_all_inputs(const LogicalPlanPtr& p);
LogicalPlanPtr prune_join(const LogicalPlanPtr& p, const std::set<size_t>& required, bool narrow);

LogicalPlanPtr prune(const LogicalPlanPtr& p, const std::set<size_t>& required) {
  if (stack_nearly_full()) return walk_on_new_stack("pruning columns", [&] { return prune(p, required); });
  switch (p->kind) {
    case PlanKind::TableScan: {
      std::vector<int> proj;
      for (size_t i : required) proj.push_back(p->projection ? (*p->projection)[i] : static_cast<int>(i));
      // Filters pushed into the scan may use columns the plan does not return.
      std::set<int> keep(proj.begin(), proj.end());
      auto full = p->source->schema();
      for (const auto& f : p->filters) {
        for (const auto& c : f->columns()) {
          int i = full->field_index(c.name);
          if (i >= 0 && !keep.count(i)) {
            keep.insert(i);
          }
        }
      }
      std::vector<int> out(keep.begin(), keep.end());
      if (p->projection && out == *p->projection) return p;
      return make_table_scan(p->table_name, p->source, out, p->filters, p->fetch);
    }
    case PlanKind::Projection: {
      // Expressions no parent reads are dropped (one stays: a batch needs a column to
      // carry its row count).
      std::vector<ExprPtr> exprs;
      for (size_t i : required) exprs.push_back(p->exprs[i]);
      if (exprs.empty() && !p->exprs.empty()) exprs.push_back(p->exprs[0]);
      std::set<size_t> need;
      for (const auto& e : exprs) add_expr_columns(e, *p->inputs[0]->schema, need);
      // A join below keeps its columns: this projection narrows them.
      auto in = p->inputs[0]->kind == PlanKind::Join ? prune_join(p->inputs[0], need, false) : prune(p->inputs[0], need);
      if (in == p->inputs[0] && exprs.size() == p->exprs.size()) return p;
      auto np = make_projection(in, exprs);
      // A projection that returns its input unchanged goes away.
      if (in->schema->size() == exprs.size()) {
        bool identity = true;
        for (size_t i = 0; i < exprs.size() && identity; ++i) {
          const auto& e = exprs[i];
          identity = e->kind == ExprKind::Column && in->schema->index_of_column(e->column) == i &&
                     in->schema->field(i).column() == np->schema->field(i).column();
        }
        if (identity) return in;
      }
      return np;
    }
    case PlanKind::Union: {
      if (required.size() == p->schema->size() || p->inputs.empty()) return prune_all_inputs(p);
      std::set<size_t> want = required;
      if (want.empty()) want.insert(0);
      std::vector<LogicalPlanPtr> in;
      for (const auto& u : p->inputs) {
        std::vector<Column> cols;
        for (size_t i : want) cols.push_back(u->schema->field(i).column());
        // Inputs are matched by position: a column named twice cannot be picked by name.
        for (size_t i = 0; i < u->schema->size(); ++i)
          for (size_t j = i + 1; j < u->schema->size(); ++j)
            if (u->schema->field(i).column() == u->schema->field(j).column()) return prune_all_inputs(p);
        auto r = prune(u, want);
        bool exact = r->schema->size() == cols.size();
        for (size_t k = 0; exact && k < cols.size(); ++k) exact = r->schema->field(k).column() == cols[k];
        if (!exact) {
          std::vector<ExprPtr> exprs;
          for (const auto& c : cols) exprs.push_back(col(c));
          r = make_projection(r, std::move(exprs));
        }
        in.push_back(r);
      }
      return make_union(std::move(in));
    }
    case PlanKind::Window: {
      size_t n = p->inputs[0]->schema->size();
      std::set<size_t> need;
      std::vector<ExprPtr> exprs;
      for (size_t i : required) {
        if (i < n) {
          need.insert(i);
        } else {
          exprs.push_back(p->exprs[i - n]);
        }
      }
      if (exprs.empty()) return prune(p->inputs[0], need);
      for (const auto& e : exprs) add_expr_columns(e, *p->inputs[0]->schema, need);
      auto in = prune(p->inputs[0], need);
      if (in == p->inputs[0] && exprs.size() == p->exprs.size()) return p;
      return make_window(in, std::move(exprs));
    }
    case PlanKind::Filter:
    case PlanKind::Sort: {
      std::set<size_t> need = required;
      for (const auto& e : p->expressions()) add_expr_columns(e, *p->inputs[0]->schema, need);
      auto in = prune(p->inputs[0], need);
      return in == p->inputs[0] ? p : p->with_new_inputs({in});
    }
    case PlanKind::Limit:
    case PlanKind::SubqueryAlias: {
      auto in = prune(p->inputs[0], required);
      return in == p->inputs[0] ? p : p->with_new_inputs({in});
    }
    case PlanKind::Aggregate: {
      // Aggregates no parent reads are not computed; group expressions all stay.
      size_t ng = p->exprs.size();
      std::vector<ExprPtr> aggs;
      for (size_t i : required)
        if (i >= ng) aggs.push_back(p->aggr_exprs[i - ng]);
      if (aggs.empty() && ng == 0 && !p->aggr_exprs.empty()) aggs.push_back(p->aggr_exprs[0]);
      std::set<size_t> need;
      for (const auto& e : p->exprs) add_expr_columns(e, *p->inputs[0]->schema, need);
      for (const auto& e : aggs) add_expr_columns(e, *p->inputs[0]->schema, need);
      auto in = prune(p->inputs[0], need);
      if (in == p->inputs[0] && aggs.size() == p->aggr_exprs.size()) return p;
      return make_aggregate(in, p->exprs, std::move(aggs));
    }
    case PlanKind::Join:
      return prune_join(p, required, true);
    case PlanKind::CrossJoin: {
      size_t nl = p->inputs[0]->schema->size();
      std::set<size_t> l, r;
      for (size_t i : required) (i < nl ? l : r).insert(i < nl ? i : i - nl);
      auto pl = prune(p->inputs[0], l), pr = prune(p->inputs[1], r);
      if (pl == p->inputs[0] && pr == p->inputs[1]) return p;
      return p->with_new_inputs({pl, pr});
    }
    default:
      return prune_all_inputs(p);
  }
}

// A join's inputs pruned to the columns the join and its parents read. With
// `narrow`, a projection above it keeps only the columns its parents read, so that
// the join does not carry its keys and unread columns to the joins above.
LogicalPlanPtr prune_join(const LogicalPlanPtr& p, const std::set<size_t>& required, bool narrow) {
  const auto& ls = *p->inputs[0]->schema;
  const auto& rs = *p->inputs[1]->schema;
  std::set<size_t> l, r;
  bool right_out = !(p->join_type == JoinType::LeftSemi || p->join_type == JoinType::LeftAnti ||
                     p->join_type == JoinType::LeftMark);
  bool left_out = !(p->join_type == JoinType::RightSemi || p->join_type == JoinType::RightAnti);
  for (size_t i : required) {
    if (left_out && i < ls.size()) {
      l.insert(i);
    } else if (right_out) {
      size_t k = left_out ? i - ls.size() : i;
      if (k < rs.size()) r.insert(k);
    }
  }
  for (const auto& [a, b] : p->on) {
    add_expr_columns(a, ls, l);
    add_expr_columns(b, rs, r);
  }
  if (p->predicate) {
    add_expr_columns(p->predicate, ls, l);
    add_expr_columns(p->predicate, rs, r);
  }
  auto nl = prune(p->inputs[0], l), nr = prune(p->inputs[1], r);
  auto j = nl == p->inputs[0] && nr == p->inputs[1] ? p : p->with_new_inputs({nl, nr});
  if (!narrow || required.empty() || required.size() >= j->schema->size()) return j;
  // The parents' columns (positions in the join as it was), each found once by its
  // name in the pruned join.
  std::vector<ExprPtr> exprs;
  for (size_t i : required) {
    if (i >= p->schema->size()) return j;
    auto c = p->schema->field(i).column();
    size_t found = 0;
    for (size_t k = 0; k < j->schema->size(); ++k) found += j->schema->field(k).column() == c ? 1 : 0;
    if (found != 1) return j;
    exprs.push_back(col(c));
  }
  return make_projection(j, std::move(exprs));
}

LogicalPlanPtr prune_all_inputs(const LogicalPlanPtr& p) {
  std::vector<LogicalPlanPtr> in;
  bool changed = false;
  for (const auto& i : p->inputs) {
    auto n = prune(i, all_of(*i->schema));
    changed = changed || n != i;
    in.push_back(n);
  }
  return changed ? p->with_new_inputs(std::move(in)) : p;
}

class OptimizeProjections final : public OptimizerRule {
 public:
  std::string name() const override { return "optimize_projections"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    auto r = prune(plan, all_of(*plan->schema));
    // The root keeps its column names and qualifiers.
    if (r != plan && r->schema->size() == plan->schema->size()) {
      bool same = true;
      for (size_t i = 0; i < r->schema->size(); ++i)
        same = same && r->schema->field(i).column() == plan->schema->field(i).column();
      if (!same) return {plan, false};
    }
    return {r, r != plan};
  }
};

// ---- join reordering ----------------------------------------------------------

constexpr double kUnknownRows = 1e9;

std::optional<double> estimate_distinct(const LogicalPlan& p, size_t i);
double estimate_rows(const LogicalPlan& p);

// The share of its input's rows a filter keeps, by the usual guesses per term: an
// equality with a constant keeps one distinct value of the column (a tenth when the
// count is unknown), an IN list as many as it has items, a range a third, LIKE a
// tenth; terms multiply, branches of an OR add up.
double filter_selectivity(const ExprPtr& predicate, const LogicalPlan& input) {
  auto distinct_of = [&](const ExprPtr& e) -> std::optional<double> {
    if (e->kind != ExprKind::Column) return std::nullopt;
    auto k = input.schema->index_of_column(e->column);
    if (!k) return std::nullopt;
    return estimate_distinct(input, *k);
  };
  auto constant = [](const ExprPtr& e) {
    auto x = e;
    while (x->kind == ExprKind::Cast || x->kind == ExprKind::TryCast) x = x->args[0];
    return x->kind == ExprKind::Literal;
  };
  std::function<double(const ExprPtr&)> term = [&](const ExprPtr& t) -> double {
    if (t->kind == ExprKind::BinaryExpr) {
      if (t->op == Operator::And) return term(t->args[0]) * term(t->args[1]);
      if (t->op == Operator::Or) return std::min(1.0, term(t->args[0]) + term(t->args[1]));
      const auto& l = t->args[0];
      const auto& r = t->args[1];
      bool column_constant = constant(r) || constant(l);
      const auto& c = constant(r) ? l : r;
      switch (t->op) {
        case Operator::Eq:
          if (!column_constant) return 0.2;
          if (auto d = distinct_of(c)) return 1.0 / std::max(*d, 1.0);
          return 0.1;
        case Operator::NotEq:
          return 0.9;
        case Operator::Lt:
        case Operator::LtEq:
        case Operator::Gt:
        case Operator::GtEq:
          return column_constant ? 1.0 / 3 : 0.5;
        default:
          return 0.2;
      }
    }
    switch (t->kind) {
      case ExprKind::Between:
        return t->negated ? 0.75 : 0.25;
      case ExprKind::Like:
        return t->negated ? 0.9 : 0.1;
      case ExprKind::InList: {
        double k = static_cast<double>(t->args.size() - 1);
        double share = 0.1 * k;
        if (auto d = distinct_of(t->args[0])) share = k / std::max(*d, 1.0);
        share = std::min(share, 1.0);
        return t->negated ? 1 - share : share;
      }
      case ExprKind::IsNull:
        return 0.1;
      case ExprKind::IsNotNull:
        return 0.9;
      default:
        return 0.2;
    }
  };
  return std::clamp(term(predicate), 1e-6, 1.0);
}

// The rows of a join. An equi-join yields |L| * |R| / max(distinct L key, distinct R
// key) for its most selective key pair (keys of unknown distinct count taken as
// unique), at most |L| * |R|; outer joins keep at least their preserved side, semi
// joins at most their own side (about as many as the other side has, keys mostly
// unique), anti joins their side.
double estimate_join_rows(const LogicalPlan& p) {
  double l = estimate_rows(*p.inputs[0]), r = estimate_rows(*p.inputs[1]);
  auto distinct = [](const LogicalPlan& side, const ExprPtr& e) -> std::optional<double> {
    if (e->kind != ExprKind::Column) return std::nullopt;
    auto k = side.schema->index_of_column(e->column);
    if (!k) return std::nullopt;
    return estimate_distinct(side, *k);
  };
  double inner = p.on.empty() ? l * r / 5 : l * r;
  for (const auto& [a, b] : p.on) {
    double nd = std::max({std::min(distinct(*p.inputs[0], a).value_or(l), l),
                          std::min(distinct(*p.inputs[1], b).value_or(r), r), 1.0});
    inner = std::min(inner, l * r / nd);
  }
  if (p.predicate && !p.on.empty()) inner /= 2;
  inner = std::min(std::max(inner, 1.0), kUnknownRows);
  switch (p.join_type) {
    case JoinType::Inner:
      return inner;
    case JoinType::Left:
      return std::max(inner, l);
    case JoinType::Right:
      return std::max(inner, r);
    case JoinType::Full:
      return std::max({inner, l, r});
    case JoinType::LeftSemi:
      return std::min(l, r);
    case JoinType::RightSemi:
      return std::min(l, r);
    case JoinType::LeftAnti:
    case JoinType::LeftMark:
      return l;
    case JoinType::RightAnti:
      return r;
  }
  return kUnknownRows;
}

// Estimates already made while a RowEstimates lives on this thread, by plan node
// (nodes are immutable and outlive the scope): estimates of joins ask for those of
// their inputs many times over.
thread_local std::map<const LogicalPlan*, double>* tl_row_estimates = nullptr;

class RowEstimates {
 public:
  RowEstimates() : owner_(tl_row_estimates == nullptr) {
    if (owner_) tl_row_estimates = &memo_;
  }
  ~RowEstimates() {
    if (owner_) tl_row_estimates = nullptr;
  }
  RowEstimates(const RowEstimates&) = delete;
  RowEstimates& operator=(const RowEstimates&) = delete;

 private:
  bool owner_;
  std::map<const LogicalPlan*, double> memo_;
};

double estimate_rows_of(const LogicalPlan& p);

double estimate_rows(const LogicalPlan& p) {
  if (tl_row_estimates == nullptr) return estimate_rows_of(p);
  auto it = tl_row_estimates->find(&p);
  if (it != tl_row_estimates->end()) return it->second;
  double r = estimate_rows_of(p);
  (*tl_row_estimates)[&p] = r;
  return r;
}

double estimate_rows_of(const LogicalPlan& p) {
  switch (p.kind) {
    case PlanKind::TableScan: {
      double rows = kUnknownRows;
      if (auto mt = dynamic_cast<const MemTable*>(p.source.get()))
        rows = static_cast<double>(mt->num_rows());
      else if (auto st = p.source->statistics(); st && st->num_rows)
        rows = static_cast<double>(*st->num_rows);
      for (size_t i = 0; i < p.filters.size(); ++i) rows /= 5;
      if (p.fetch) rows = std::min(rows, static_cast<double>(*p.fetch));
      return std::max(rows, 1.0);
    }
    case PlanKind::Filter:
      return std::max(estimate_rows(*p.inputs[0]) * filter_selectivity(p.predicate, *p.inputs[0]), 1.0);
    case PlanKind::Projection:
    case PlanKind::SubqueryAlias:
    case PlanKind::SharedResult:
    case PlanKind::Sort:
    case PlanKind::Window:
      return estimate_rows(*p.inputs[0]);
    case PlanKind::Aggregate:
      return std::max(estimate_rows(*p.inputs[0]) / 10, 1.0);
    case PlanKind::Limit:
      return std::min(estimate_rows(*p.inputs[0]), static_cast<double>(p.fetch.value_or(SIZE_MAX)));
    case PlanKind::Values:
      return static_cast<double>(p.rows.size());
    case PlanKind::Join:
      return estimate_join_rows(p);
    case PlanKind::CrossJoin:
      return std::min(estimate_rows(*p.inputs[0]) * estimate_rows(*p.inputs[1]), kUnknownRows);
    case PlanKind::EmptyRelation:
      return p.produce_one_row ? 1 : 0;
    default:
      return kUnknownRows;
  }
}

// The distinct values of output column `i` of a plan, traced through filters,
// projections and aliases down to a table column (unknown through anything else),
// at most the plan's estimated rows.
std::optional<double> estimate_distinct(const LogicalPlan& p, size_t i) {
  std::optional<double> d;
  switch (p.kind) {
    case PlanKind::TableScan: {
      if (p.projection && i >= p.projection->size()) return std::nullopt;
      auto src = p.projection ? static_cast<size_t>((*p.projection)[i]) : i;
      if (auto mt = dynamic_cast<const MemTable*>(p.source.get())) {
        d = static_cast<double>(mt->distinct_count(src));
      } else if (auto st = p.source->statistics();
                 st && src < st->column_statistics.size() && st->column_statistics[src].distinct_count) {
        d = static_cast<double>(*st->column_statistics[src].distinct_count);
      }
      break;
    }
    case PlanKind::Filter:
    case PlanKind::SubqueryAlias:
    case PlanKind::SharedResult:
      d = estimate_distinct(*p.inputs[0], i);
      break;
    case PlanKind::Join:
    case PlanKind::CrossJoin: {
      // Columns come out left then right (semi and anti joins: their side's only).
      bool right_only = p.kind == PlanKind::Join &&
                        (p.join_type == JoinType::RightSemi || p.join_type == JoinType::RightAnti);
      size_t left_width = right_only ? 0 : p.inputs[0]->schema->size();
      if (i < left_width) {
        d = estimate_distinct(*p.inputs[0], i);
      } else if (i - left_width < p.inputs[1]->schema->size() &&
                 (right_only || p.kind == PlanKind::CrossJoin || p.join_type == JoinType::Inner ||
                  p.join_type == JoinType::Left || p.join_type == JoinType::Right || p.join_type == JoinType::Full)) {
        d = estimate_distinct(*p.inputs[1], i - left_width);
      }
      break;
    }
    case PlanKind::Projection: {
      if (i >= p.exprs.size()) return std::nullopt;
      auto e = unalias(p.exprs[i]);
      if (e->kind != ExprKind::Column) return std::nullopt;
      auto k = p.inputs[0]->schema->index_of_column(e->column);
      if (!k) return std::nullopt;
      d = estimate_distinct(*p.inputs[0], *k);
      break;
    }
    default:
      return std::nullopt;
  }
  if (!d) return std::nullopt;
  return std::max(std::min(*d, estimate_rows(p)), 1.0);
}

}  // namespace

double estimate_plan_rows(const LogicalPlan& plan) {
  RowEstimates scope;
  return estimate_rows(plan);
}

namespace {

bool is_inner_chain_node(const LogicalPlan& p) {
  return (p.kind == PlanKind::Join && p.join_type == JoinType::Inner && !p.null_equals_null) ||
         p.kind == PlanKind::CrossJoin;
}

void flatten_inner(const LogicalPlanPtr& p, std::vector<LogicalPlanPtr>& leaves, std::vector<ExprPtr>& conds) {
  // Columns dropped after a join of the chain (plain columns projected) are dropped
  // again after the chain is rebuilt.
  if (p->kind == PlanKind::Projection && is_inner_chain_node(*p->inputs[0]) &&
      std::all_of(p->exprs.begin(), p->exprs.end(), [](const ExprPtr& e) { return e->kind == ExprKind::Column; })) {
    flatten_inner(p->inputs[0], leaves, conds);
    return;
  }
  if (!is_inner_chain_node(*p)) {
    leaves.push_back(p);
    return;
  }
  flatten_inner(p->inputs[0], leaves, conds);
  flatten_inner(p->inputs[1], leaves, conds);
  for (const auto& [l, r] : p->on) conds.push_back(binary_expr(l, Operator::Eq, r));
  if (p->predicate)
    for (const auto& t : split_conjunction(p->predicate)) conds.push_back(t);
}

// Classes of columns known equal: union-find over the columns equalities name.
class ColumnClasses {
 public:
  size_t id(const Column& c) {
    if (auto i = find(c)) return *i;
    cols_.push_back(c);
    parent_.push_back(parent_.size());
    return cols_.size() - 1;
  }
  void join(const Column& a, const Column& b) { parent_[root(id(a))] = root(id(b)); }
  bool same(const Column& a, const Column& b) {
    if (a == b) return true;
    auto i = find(a), j = find(b);
    return i && j && root(*i) == root(*j);
  }
  const std::vector<Column>& columns() const { return cols_; }
  size_t root(size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }

 private:
  std::optional<size_t> find(const Column& c) const {
    for (size_t i = 0; i < cols_.size(); ++i)
      if (cols_[i] == c) return i;
    return std::nullopt;
  }
  std::vector<Column> cols_;
  std::vector<size_t> parent_;
};

// Whether x and y are columns of one type, each found in one of `schemas`.
bool columns_of_one_type(const ExprPtr& x, const ExprPtr& y, std::initializer_list<const DFSchema*> schemas) {
  auto type_of = [&](const ExprPtr& e) -> const arrow::DataType* {
    if (e->kind != ExprKind::Column) return nullptr;
    for (const DFSchema* s : schemas)
      if (auto i = s->index_of_column(e->column)) return s->field(*i).field->type().get();
    return nullptr;
  };
  auto tx = type_of(x), ty = type_of(y);
  return tx && ty && tx->equals(*ty);
}

// Appends the equalities that chains of column equalities of one type imply (a = b
// and b = c give a = c) and are not among `conds`.
void add_implied_equalities(std::vector<ExprPtr>& conds, const DFSchema& schema) {
  ColumnClasses classes;
  std::set<std::pair<size_t, size_t>> written;
  for (const auto& c : conds) {
    if (c->kind != ExprKind::BinaryExpr || c->op != Operator::Eq) continue;
    const auto& a = c->args[0];
    const auto& b = c->args[1];
    if (!columns_of_one_type(a, b, {&schema})) continue;
    written.insert(std::minmax(classes.id(a->column), classes.id(b->column)));
    classes.join(a->column, b->column);
  }
  const auto& cols = classes.columns();
  for (size_t i = 0; i < cols.size(); ++i)
    for (size_t j = i + 1; j < cols.size(); ++j)
      if (classes.root(i) == classes.root(j) && !written.count({i, j}))
        conds.push_back(binary_expr(col(cols[i]), Operator::Eq, col(cols[j])));
}

// The keys of an inner join of the rows `left_classes` describes (over `left`) with
// another input, less those the others imply: a = b is implied by a' = b' where a
// and a' are columns of one type already equal on the left rows and b is the very
// column b'. Equal values of one type compare alike, so every pair of rows the kept
// keys match also matches on the dropped ones, and no NULL key matches either way.
std::vector<std::pair<ExprPtr, ExprPtr>> drop_implied_keys(std::vector<std::pair<ExprPtr, ExprPtr>> on,
                                                           ColumnClasses& left_classes, const DFSchema& left) {
  std::vector<std::pair<ExprPtr, ExprPtr>> kept;
  for (auto& [l, r] : on) {
    bool implied = false;
    for (const auto& [kl, kr] : kept) {
      if (r->kind != ExprKind::Column || kr->kind != ExprKind::Column || !(r->column == kr->column)) continue;
      if (!columns_of_one_type(l, kl, {&left})) continue;
      implied = left_classes.same(l->column, kl->column);
      if (implied) break;
    }
    if (!implied) kept.emplace_back(std::move(l), std::move(r));
  }
  return kept;
}

// Up to this many inputs, every left-deep order is weighed.
constexpr size_t kMaxExhaustiveJoinInputs = 10;

// The left-deep order of `n` inputs with the smallest sum of estimated intermediate
// results (plus the first input, which the first join builds on), by dynamic
// programming over the sets of inputs joined so far. `step(set, set_rows, i)` gives
// whether a condition connects input i to the set and the estimated rows of the
// join; an input joins without a condition only when none connects.
template <typename Step>
std::vector<size_t> cheapest_order(size_t n, const std::vector<double>& rows, const Step& step) {
  struct State {
    bool reached = false;
    double cost = 0;
    double rows = 0;
    std::vector<size_t> order;
  };
  size_t full = (size_t{1} << n) - 1;
  std::vector<State> best(full + 1);
  for (size_t i = 0; i < n; ++i) best[size_t{1} << i] = {true, rows[i], rows[i], {i}};
  for (size_t mask = 1; mask < full; ++mask) {
    const auto& st = best[mask];
    if (!st.reached) continue;
    struct Next {
      size_t input;
      double rows;
    };
    std::vector<Next> connected, any;
    for (size_t i = 0; i < n; ++i) {
      if (mask & (size_t{1} << i)) continue;
      auto s = step(st.order, st.rows, i);
      (s.connected ? connected : any).push_back({i, s.rows});
    }
    for (const auto& nx : connected.empty() ? any : connected) {
      auto& to = best[mask | (size_t{1} << nx.input)];
      double cost = st.cost + nx.rows;
      if (to.reached && cost >= to.cost * (1 - 1e-9)) continue;
      to.reached = true;
      to.cost = cost;
      to.rows = nx.rows;
      to.order = st.order;
      to.order.push_back(nx.input);
    }
  }
  return best[full].order;
}

// Inner joins of three or more inputs are rebuilt left-deep. Join sizes are estimated
// from the distinct counts of the join keys; where some are known, the order with the
// smallest sum of estimated intermediate results is taken (up to
// kMaxExhaustiveJoinInputs inputs), else the order is greedy: first the input whose
// cheapest join is smallest, then always the connected input that gives the smallest
// estimated result, or the fewest rows where the distinct counts are unknown.
class JoinReorder final : public OptimizerRule {
 public:
  std::string name() const override { return "join_reorder"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_down(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      if (!is_inner_chain_node(*p)) return nullptr;
      RowEstimates scope;
      std::vector<LogicalPlanPtr> leaves;
      std::vector<ExprPtr> conds;
      flatten_inner(p, leaves, conds);
      if (leaves.size() < 3) return nullptr;
      for (const auto& c : conds)
        if (has_subquery(c)) return nullptr;
      // Implied equalities (from `written` on) connect inputs the written ones do not;
      // they join where they connect two inputs and are dropped elsewhere.
      size_t written = conds.size();
      add_implied_equalities(conds, *p->schema);
      std::vector<double> rows;
      bool known = false;
      for (const auto& l : leaves) {
        rows.push_back(estimate_rows(*l));
        known = known || rows.back() < kUnknownRows;
      }
      if (!known) return nullptr;
      // For each column of an expression, the leaves that have it.
      std::map<const Expr*, std::vector<std::vector<size_t>>> column_leaves;
      auto refers_within = [&](const ExprPtr& e, const std::vector<size_t>& set) {
        auto [it, fresh] = column_leaves.try_emplace(e.get());
        if (fresh) {
          for (const auto& c : e->columns()) {
            auto& in = it->second.emplace_back();
            for (size_t l = 0; l < leaves.size(); ++l)
              if (leaves[l]->schema->index_of_column(c)) in.push_back(l);
          }
        }
        for (const auto& in : it->second) {
          bool found = false;
          for (size_t i : set) found = found || std::find(in.begin(), in.end(), i) != in.end();
          if (!found) return false;
        }
        return true;
      };
      // The distinct values of a join key that is a column of leaf `leaf`.
      std::map<std::pair<size_t, size_t>, std::optional<double>> distinct_seen;
      auto key_distinct = [&](const ExprPtr& e, size_t leaf) -> std::optional<double> {
        if (e->kind != ExprKind::Column) return std::nullopt;
        auto k = leaves[leaf]->schema->index_of_column(e->column);
        if (!k) return std::nullopt;
        auto [it, fresh] = distinct_seen.try_emplace({leaf, *k});
        if (fresh) it->second = estimate_distinct(*leaves[leaf], *k);
        return it->second;
      };
      auto key_distinct_in = [&](const ExprPtr& e, const std::vector<size_t>& set) -> std::optional<double> {
        for (size_t l : set)
          if (refers_within(e, {l})) return key_distinct(e, l);
        return std::nullopt;
      };
      // Joining leaf i to the leaves of `set` (about `cur` rows): whether a condition
      // connects them, and the estimated result, cur * rows_i / max(ndv of the two
      // keys) for the most selective equality. Keys of unknown distinct count count as
      // unique; `distinct_known` says whether any key's count was known.
      struct Step {
        bool connected = false;
        bool distinct_known = false;
        double rows = 0;
      };
      auto step = [&](const std::vector<size_t>& set, double cur, size_t i) {
        Step st;
        st.rows = cur * rows[i];
        auto with = set;
        with.push_back(i);
        for (const auto& c : conds) {
          if (!refers_within(c, with) || refers_within(c, set) || refers_within(c, {i})) continue;
          st.connected = true;
          double out = cur * rows[i] / 5;
          if (c->kind == ExprKind::BinaryExpr && c->op == Operator::Eq) {
            for (int side = 0; side < 2; ++side) {
              const auto& a = c->args[static_cast<size_t>(side)];
              const auto& b = c->args[static_cast<size_t>(1 - side)];
              if (!refers_within(a, set) || !refers_within(b, {i})) continue;
              auto da = key_distinct_in(a, set), db = key_distinct(b, i);
              st.distinct_known = st.distinct_known || da || db;
              double nd = std::max({std::min(da.value_or(cur), cur), std::min(db.value_or(rows[i]), rows[i]), 1.0});
              out = cur * rows[i] / nd;
              break;
            }
          }
          st.rows = std::min(st.rows, out);
        }
        st.rows = std::max(st.rows, 1.0);
        return st;
      };
      // Is `a` (estimated rows, leaf rows) a better next step than `b`?
      auto better = [](double a_est, double a_rows, double b_est, double b_rows) {
        if (a_est < b_est * (1 - 1e-9)) return true;
        if (b_est < a_est * (1 - 1e-9)) return false;
        return a_rows < b_rows;
      };
      // Start with the leaf whose cheapest join with another is smallest, else the
      // smallest leaf.
      size_t first = static_cast<size_t>(std::min_element(rows.begin(), rows.end()) - rows.begin());
      std::optional<double> first_est;
      for (size_t s = 0; s < leaves.size(); ++s) {
        for (size_t j = 0; j < leaves.size(); ++j) {
          if (j == s) continue;
          auto st = step({s}, rows[s], j);
          if (!st.connected || !st.distinct_known) continue;
          if (!first_est || better(st.rows, rows[s], *first_est, rows[first])) {
            first = s;
            first_est = st.rows;
          }
        }
      }
      std::vector<size_t> order;
      std::vector<bool> used(leaves.size(), false);
      if (first_est && leaves.size() <= kMaxExhaustiveJoinInputs) order = cheapest_order(leaves.size(), rows, step);
      for (size_t i : order) used[i] = true;
      if (order.empty()) {
        order.push_back(first);
        used[first] = true;
      }
      double cur_rows = rows[first];
      while (order.size() < leaves.size()) {
        // Among the connected leaves: the smallest estimated result where distinct
        // counts are known, else the fewest rows; the fewest rows when none connects.
        std::optional<size_t> best, best_rows, best_any;
        std::vector<Step> steps(leaves.size());
        for (size_t i = 0; i < leaves.size(); ++i) {
          if (used[i]) continue;
          if (!best_any || rows[i] < rows[*best_any]) best_any = i;
          steps[i] = step(order, cur_rows, i);
          if (!steps[i].connected) continue;
          if (!best_rows || rows[i] < rows[*best_rows]) best_rows = i;
          if (steps[i].distinct_known &&
              (!best || better(steps[i].rows, rows[i], steps[*best].rows, rows[*best])))
            best = i;
        }
        size_t pick = best ? *best : best_rows ? *best_rows : *best_any;
        cur_rows = steps[pick].rows;
        order.push_back(pick);
        used[pick] = true;
      }
      bool same = true;
      for (size_t i = 0; i < order.size(); ++i) same = same && order[i] == i;
      if (same) return nullptr;

      std::vector<bool> applied(conds.size(), false);
      LogicalPlanPtr cur = leaves[order[0]];
      std::vector<size_t> joined = {order[0]};
      // Columns of the joined inputs that the inner joins so far made equal.
      ColumnClasses enforced;
      for (size_t k = 1; k < order.size(); ++k) {
        size_t i = order[k];
        auto with = joined;
        with.push_back(i);
        std::vector<std::pair<ExprPtr, ExprPtr>> on;
        std::vector<ExprPtr> rest;
        for (size_t c = 0; c < conds.size(); ++c) {
          if (applied[c] || !refers_within(conds[c], with)) continue;
          applied[c] = true;
          const auto& t = conds[c];
          if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq) {
            if (refers_within(t->args[0], joined) && refers_within(t->args[1], {i})) {
              on.emplace_back(t->args[0], t->args[1]);
              continue;
            }
            if (refers_within(t->args[1], joined) && refers_within(t->args[0], {i})) {
              on.emplace_back(t->args[1], t->args[0]);
              continue;
            }
          }
          if (c >= written) continue;
          rest.push_back(t);
        }
        on = drop_implied_keys(std::move(on), enforced, *cur->schema);
        auto enforce = [&](const ExprPtr& x, const ExprPtr& y) {
          if (columns_of_one_type(x, y, {cur->schema.get(), leaves[i]->schema.get()}))
            enforced.join(x->column, y->column);
        };
        for (const auto& [l, r] : on) enforce(l, r);
        for (const auto& t : rest)
          if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq) enforce(t->args[0], t->args[1]);
        if (on.empty() && rest.empty()) {
          cur = make_cross_join(cur, leaves[i]);
        } else {
          cur = make_join(cur, leaves[i], JoinType::Inner, std::move(on), conjunction(rest));
        }
        joined = with;
      }
      std::vector<ExprPtr> left_over;
      for (size_t c = 0; c < written; ++c)
        if (!applied[c]) left_over.push_back(conds[c]);
      cur = add_filter(cur, left_over);
      // The original column order.
      std::vector<ExprPtr> cols;
      for (const auto& c : p->schema->columns()) cols.push_back(col(c));
      return make_projection(cur, cols);
    });
  }
};

// Eager aggregation. A grouping over inner joins whose aggregates (sum, min, max)
// read only some inputs S, the others R being whole tables (no filter, so joining
// them drops no rows of S when their keys match), is computed in two steps: S's
// joined rows are first grouped by the columns of S that the group keys and the
// joins with R use, then joined with R and grouped again by the original keys,
// each aggregate over its partial results (sums of sums, the least of minima, the
// greatest of maxima). Every row of S meets the same rows of R as the group its
// columns put it in, so the result is the same; R's columns are joined onto the
// groups instead of onto every row. Taken where S is estimated to have at least
// kEagerReduction times more rows than groups.
constexpr double kEagerReduction = 2;

class EagerAggregation final : public OptimizerRule {
 public:
  std::string name() const override { return "eager_aggregation"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    size_t counter = 0;
    return transform_plan_down(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      if (p->kind != PlanKind::Aggregate || p->exprs.empty() || p->aggr_exprs.empty()) return nullptr;
      try {
        RowEstimates scope;
        return rewrite_aggregate(p, counter);
      } catch (const base::Error&) {
        return nullptr;  // a column the rule cannot place: leave the grouping as it is
      }
    });
  }

 private:
  // A table read whole: a scan without filters or limit, under plain projections
  // and aliases.
  static bool whole_table(const LogicalPlan& p) {
    if (p.kind == PlanKind::TableScan) return p.filters.empty() && !p.fetch;
    if (p.kind == PlanKind::SubqueryAlias) return whole_table(*p.inputs[0]);
    if (p.kind == PlanKind::Projection) {
      for (const auto& e : p.exprs)
        if (unalias(e)->kind != ExprKind::Column) return false;
      return whole_table(*p.inputs[0]);
    }
    return false;
  }

  static bool is_grouping(const LogicalPlan& p) {
    if (p.kind == PlanKind::Aggregate) return true;
    if (p.kind == PlanKind::SubqueryAlias || p.kind == PlanKind::Projection) return is_grouping(*p.inputs[0]);
    return false;
  }

  static LogicalPlanPtr rewrite_aggregate(const LogicalPlanPtr& p, size_t& counter) {
    // Aggregates: sum, min or max of one argument, plain calls (an argument drawn anew
    // for each row, such as random(), would be drawn once per row of S instead of once
    // per joined row).
    std::vector<ExprPtr> calls;
    for (const auto& a : p->aggr_exprs) {
      auto e = unalias(a);
      if (e->kind != ExprKind::AggregateFunction || !e->aggregate_fn || e->distinct || e->filter ||
          !e->order_by.empty() || e->args.size() != 1 || has_subquery(e->args[0]) || e->args[0]->is_volatile())
        return nullptr;
      auto fn = e->aggregate_fn->name();
      if (fn != "sum" && fn != "min" && fn != "max") return nullptr;
      calls.push_back(e);
    }
    for (const auto& g : p->exprs)
      if (has_subquery(g) || g->kind == ExprKind::GroupingSet) return nullptr;
    const auto& input = p->inputs[0];
    bool chain = is_inner_chain_node(*input) ||
                 (input->kind == PlanKind::Projection && is_inner_chain_node(*input->inputs[0]));
    if (!chain) return nullptr;
    std::vector<LogicalPlanPtr> leaves;
    std::vector<ExprPtr> conds;
    flatten_inner(input, leaves, conds);
    if (leaves.size() < 2) return nullptr;
    for (const auto& c : conds)
      if (has_subquery(c) || c->is_volatile()) return nullptr;
    // The leaf that has a column.
    auto leaf_of = [&](const Column& c) -> std::optional<size_t> {
      std::optional<size_t> found;
      for (size_t l = 0; l < leaves.size(); ++l) {
        if (!leaves[l]->schema->index_of_column(c)) continue;
        if (found) return std::nullopt;  // ambiguous
        found = l;
      }
      return found;
    };
    std::vector<bool> in_s(leaves.size(), false);
    for (const auto& call : calls) {
      for (const auto& c : call->args[0]->columns()) {
        auto l = leaf_of(c);
        if (!l) return nullptr;
        in_s[*l] = true;
      }
    }
    for (size_t l = 0; l < leaves.size(); ++l)
      if (!whole_table(*leaves[l])) in_s[l] = true;
    std::vector<size_t> s_leaves, r_leaves;
    for (size_t l = 0; l < leaves.size(); ++l) (in_s[l] ? s_leaves : r_leaves).push_back(l);
    if (s_leaves.empty() || r_leaves.empty()) return nullptr;
    // Already grouped: the partial grouping of an earlier pass.
    if (s_leaves.size() == 1 && is_grouping(*leaves[s_leaves[0]])) return nullptr;
    // Each condition lies within S, within R, or is an equality of a column of S with
    // an expression over R.
    auto side_of = [&](const ExprPtr& e) -> int {  // 1: S only, 2: R only, 3: both, 0: unknown
      int side = 0;
      for (const auto& c : e->columns()) {
        auto l = leaf_of(c);
        if (!l) return -1;
        side |= in_s[*l] ? 1 : 2;
      }
      return side;
    };
    std::vector<ExprPtr> s_conds, r_conds;
    std::vector<std::pair<ExprPtr, ExprPtr>> boundary;  // (S column, R column)
    for (const auto& c : conds) {
      int side = side_of(c);
      if (side == 1) {
        s_conds.push_back(c);
      } else if (side == 2) {
        r_conds.push_back(c);
      } else if (side == 3 && c->kind == ExprKind::BinaryExpr && c->op == Operator::Eq &&
                 ((c->args[0]->kind == ExprKind::Column && side_of(c->args[0]) == 1 && side_of(c->args[1]) == 2) ||
                  (c->args[1]->kind == ExprKind::Column && side_of(c->args[1]) == 1 && side_of(c->args[0]) == 2))) {
        bool first_in_s = c->args[0]->kind == ExprKind::Column && side_of(c->args[0]) == 1;
        boundary.emplace_back(first_in_s ? c->args[0] : c->args[1], first_in_s ? c->args[1] : c->args[0]);
      } else {
        return nullptr;
      }
    }
    if (boundary.empty()) return nullptr;
    // The partial group keys: the columns of S the group keys and the boundary use.
    std::vector<Column> keys;
    auto add_key = [&](const Column& c) {
      if (std::find(keys.begin(), keys.end(), c) == keys.end()) keys.push_back(c);
    };
    for (const auto& g : p->exprs) {
      for (const auto& c : g->columns()) {
        auto l = leaf_of(c);
        if (!l) return nullptr;
        if (in_s[*l]) add_key(leaves[*l]->schema->field(*leaves[*l]->schema->index_of_column(c)).column());
      }
    }
    for (auto& [sc, rc] : boundary) {
      auto l = *leaf_of(sc->column);
      Column c = leaves[l]->schema->field(*leaves[l]->schema->index_of_column(sc->column)).column();
      add_key(c);
      sc = col(c);
    }
    // S joined alone, in its order of the chain.
    auto s_plan = join_leaves(leaves, s_leaves, s_conds);
    if (!s_plan) return nullptr;
    double s_rows = estimate_rows(*s_plan);
    double groups = 1;
    for (const auto& k : keys) {
      auto i = s_plan->schema->index_of_column(k);
      if (!i) return nullptr;
      auto d = estimate_distinct(*s_plan, *i);
      if (!d) return nullptr;
      groups *= *d;
    }
    if (s_rows < kEagerReduction * std::min(groups, s_rows)) return nullptr;
    // The partial grouping.
    std::vector<ExprPtr> partial_groups;
    for (const auto& k : keys) partial_groups.push_back(col(k));
    std::vector<ExprPtr> partial_aggs;
    std::vector<std::string> partial_names;
    for (size_t j = 0; j < calls.size(); ++j) {
      partial_names.push_back(fmt::format("__eager_{}_{}", counter, j));
      partial_aggs.push_back(alias(calls[j], partial_names.back()));
    }
    ++counter;
    auto partial = make_aggregate(s_plan, partial_groups, partial_aggs);
    // Then R, each leaf where it connects.
    std::vector<LogicalPlanPtr> parts{partial};
    std::vector<ExprPtr> rest = r_conds;
    for (const auto& [sc, rc] : boundary) rest.push_back(binary_expr(sc, Operator::Eq, rc));
    std::vector<LogicalPlanPtr> all_leaves{partial};
    std::vector<size_t> order{0};
    for (size_t l : r_leaves) {
      all_leaves.push_back(leaves[l]);
      order.push_back(all_leaves.size() - 1);
    }
    auto joined = join_leaves(all_leaves, order, rest);
    if (!joined) return nullptr;
    // The final grouping, named as the original.
    std::vector<ExprPtr> final_aggs;
    for (size_t j = 0; j < calls.size(); ++j)
      final_aggs.push_back(aggregate_function(calls[j]->aggregate_fn, {col(Column::from_name(partial_names[j]))}));
    auto final_agg = make_aggregate(joined, p->exprs, final_aggs);
    if (final_agg->schema->size() != p->schema->size()) return nullptr;
    std::vector<ExprPtr> out;
    for (size_t i = 0; i < p->schema->size(); ++i) {
      const auto& want = p->schema->field(i);
      const auto& got = final_agg->schema->field(i);
      if (!want.field->type()->equals(*got.field->type())) return nullptr;
      if (i < p->exprs.size()) {
        if (want.column() != got.column()) return nullptr;
        out.push_back(col(got.column()));
      } else {
        if (want.qualifier) return nullptr;
        out.push_back(alias(col(got.column()), want.name()));
      }
    }
    return make_projection(final_agg, out);
  }

  // The leaves at `order` joined left-deep: the first, then each time the first of
  // the others that an equality of plain columns connects to those joined (the
  // conditions that connect it are the join's keys and filter, those left at the end
  // a filter above); null when some leaf connects to none.
  static LogicalPlanPtr join_leaves(const std::vector<LogicalPlanPtr>& leaves, std::vector<size_t> order,
                                    const std::vector<ExprPtr>& conds) {
    auto within = [&](const ExprPtr& e, const std::vector<size_t>& set) {
      for (const auto& c : e->columns()) {
        bool found = false;
        for (size_t l : set) found = found || leaves[l]->schema->index_of_column(c).has_value();
        if (!found) return false;
      }
      return true;
    };
    auto connects = [&](const ExprPtr& t, const std::vector<size_t>& joined, size_t i) {
      return t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq &&
             ((within(t->args[0], joined) && within(t->args[1], {i})) ||
              (within(t->args[1], joined) && within(t->args[0], {i})));
    };
    std::vector<bool> applied(conds.size(), false);
    LogicalPlanPtr cur = leaves[order[0]];
    std::vector<size_t> joined{order[0]};
    order.erase(order.begin());
    while (!order.empty()) {
      auto next = order.end();
      for (auto it = order.begin(); it != order.end() && next == order.end(); ++it)
        for (size_t c = 0; c < conds.size(); ++c)
          if (!applied[c] && connects(conds[c], joined, *it)) {
            next = it;
            break;
          }
      if (next == order.end()) return nullptr;
      size_t i = *next;
      order.erase(next);
      auto with = joined;
      with.push_back(i);
      std::vector<std::pair<ExprPtr, ExprPtr>> on;
      std::vector<ExprPtr> rest;
      for (size_t c = 0; c < conds.size(); ++c) {
        if (applied[c] || !within(conds[c], with)) continue;
        applied[c] = true;
        const auto& t = conds[c];
        if (connects(t, joined, i)) {
          bool left_first = within(t->args[0], joined);
          on.emplace_back(left_first ? t->args[0] : t->args[1], left_first ? t->args[1] : t->args[0]);
        } else {
          rest.push_back(t);
        }
      }
      cur = make_join(cur, leaves[i], JoinType::Inner, std::move(on), conjunction(rest));
      joined = with;
    }
    std::vector<ExprPtr> left_over;
    for (size_t c = 0; c < conds.size(); ++c)
      if (!applied[c]) left_over.push_back(conds[c]);
    return add_filter(cur, left_over);
  }
};

// A grouping joined on its group keys needs only the groups the other side can
// meet. Where a join key of the other side comes, through inner joins, filters and
// projections, from a filtered input L (a part table filtered by brand, say), the
// grouping's input is first semi-joined with L on those keys: the groups left out
// could match no row. L is computed a second time for it, so only inputs estimated
// far smaller than the grouping's input qualify. This is what lets a decorrelated
// scalar subquery (an aggregate per outer key) aggregate only the keys the outer
// query has.
class ReduceGroupingsByJoinKeys final : public OptimizerRule {
 public:
  std::string name() const override { return "reduce_groupings_by_join_keys"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    size_t counter = 0;
    return transform_plan_down(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      if (p->kind != PlanKind::Join || p->on.empty() || p->null_equals_null) return nullptr;
      // The grouping side: the right of an inner or left join, or the left of an inner join.
      for (size_t side : {size_t{1}, size_t{0}}) {
        if (side == 0 && p->join_type != JoinType::Inner) continue;
        if (side == 1 && p->join_type != JoinType::Inner && p->join_type != JoinType::Left) continue;
        if (auto r = reduce(p, side, counter)) return r;
      }
      return nullptr;
    });
  }

 private:
  // Follows a column of `p` down, through inner joins, projections and aliases, to
  // the input it comes from unchanged (a filter keeps its input); that input and the
  // column in its schema, or null.
  static std::pair<LogicalPlanPtr, std::optional<Column>> source_of(const LogicalPlanPtr& p, const Column& c) {
    auto i = p->schema->index_of_column(c);
    if (!i) return {nullptr, std::nullopt};
    switch (p->kind) {
      case PlanKind::Projection: {
        auto e = unalias(p->exprs[*i]);
        if (e->kind != ExprKind::Column) return {nullptr, std::nullopt};
        return source_of(p->inputs[0], e->column);
      }
      case PlanKind::SubqueryAlias:
        return source_of(p->inputs[0], p->inputs[0]->schema->field(*i).column());
      case PlanKind::CrossJoin:
      case PlanKind::Join: {
        if (p->kind == PlanKind::Join && p->join_type != JoinType::Inner) break;
        for (const auto& in : p->inputs)
          if (in->schema->index_of_column(c)) return source_of(in, c);
        return {nullptr, std::nullopt};
      }
      default:
        break;
    }
    return {p, c};
  }

  // Whether some filter or semi join at or below `p` (not under a grouping) drops rows.
  static bool filtered(const LogicalPlan& p) {
    if (p.kind == PlanKind::Filter || (p.kind == PlanKind::TableScan && !p.filters.empty())) return true;
    if (p.kind == PlanKind::Join && (p.join_type == JoinType::LeftSemi || p.join_type == JoinType::Inner)) return true;
    if (p.kind != PlanKind::Projection && p.kind != PlanKind::SubqueryAlias) return false;
    return filtered(*p.inputs[0]);
  }

  static bool has_reduction(const LogicalPlan& p) {
    if (p.kind == PlanKind::SubqueryAlias && p.alias.rfind("__reduce_", 0) == 0) return true;
    for (const auto& in : p.inputs)
      if (has_reduction(*in)) return true;
    return false;
  }

  static LogicalPlanPtr reduce(const LogicalPlanPtr& j, size_t side, size_t& counter) {
    const auto& grouped = j->inputs[side];
    const auto& other = j->inputs[1 - side];
    // Down to the grouping through projections and aliases.
    std::vector<LogicalPlanPtr> chain;
    LogicalPlanPtr agg = grouped;
    while (agg->kind == PlanKind::Projection || agg->kind == PlanKind::SubqueryAlias) {
      chain.push_back(agg);
      agg = agg->inputs[0];
    }
    if (agg->kind != PlanKind::Aggregate || agg->exprs.empty() || has_reduction(*agg)) return nullptr;
    // Join keys that are group columns on one side and columns of one filtered input L
    // on the other.
    LogicalPlanPtr source;
    std::vector<std::pair<ExprPtr, ExprPtr>> keys;  // (grouping input column, L column)
    for (const auto& [l, r] : j->on) {
      const auto& gk = side == 0 ? l : r;
      const auto& ok = side == 0 ? r : l;
      if (gk->kind != ExprKind::Column || ok->kind != ExprKind::Column) continue;
      // The group column behind gk.
      Column c = gk->column;
      bool ok_chain = true;
      for (const auto& n : chain) {
        auto i = n->schema->index_of_column(c);
        if (!i) {
          ok_chain = false;
          break;
        }
        if (n->kind == PlanKind::Projection) {
          auto e = unalias(n->exprs[*i]);
          if (e->kind != ExprKind::Column) {
            ok_chain = false;
            break;
          }
          c = e->column;
        } else {
          c = n->inputs[0]->schema->field(*i).column();
        }
      }
      if (!ok_chain) continue;
      auto gi = agg->schema->index_of_column(c);
      if (!gi || *gi >= agg->exprs.size()) continue;
      auto group = unalias(agg->exprs[*gi]);
      if (group->kind != ExprKind::Column) continue;
      auto [leaf, leaf_col] = source_of(other, ok->column);
      if (!leaf || (source && leaf != source)) continue;
      source = leaf;
      keys.emplace_back(group, col(*leaf_col));
    }
    if (!source || keys.empty() || !filtered(*source)) return nullptr;
    const LogicalPlanPtr& input = agg->inputs[0];
    // Only a grouping of one table's rows is weighed against the filtered input: the
    // rows of a join are too rough a guess to turn the reduction down.
    auto over_join = [](const LogicalPlan* n) {
      while (n->inputs.size() == 1) n = n->inputs[0].get();
      return n->kind == PlanKind::Join || n->kind == PlanKind::CrossJoin;
    };
    if (!over_join(input.get()) && estimate_rows(*source) * 4 > estimate_rows(*input)) return nullptr;
    // The keys of L under an alias of their own, so that its names cannot clash with
    // the grouping input's.
    std::string name = "__reduce_" + std::to_string(counter++);
    std::vector<ExprPtr> key_exprs;
    for (size_t k = 0; k < keys.size(); ++k) key_exprs.push_back(alias(keys[k].second, "k" + std::to_string(k)));
    auto keyed = make_subquery_alias(make_projection(source, key_exprs), name);
    std::vector<std::pair<ExprPtr, ExprPtr>> on;
    for (size_t k = 0; k < keys.size(); ++k)
      on.emplace_back(keys[k].first, col(keyed->schema->field(k).column()));
    auto semi = make_join(input, keyed, JoinType::LeftSemi, on, nullptr);
    LogicalPlanPtr rebuilt = agg->with_new_inputs({semi});
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) rebuilt = (*it)->with_new_inputs({rebuilt});
    auto ins = j->inputs;
    ins[side] = rebuilt;
    // Where the other side joins the same table to L on the same keys (the outer
    // query of a decorrelated subquery over the table it reads itself), its rows of
    // that table are the same semi-join: X JOIN L = (X SEMI JOIN L) JOIN L. The two
    // are then one subplan, which is computed once.
    if (auto shared = semi_join_alike(other, source, input, keyed, on)) ins[1 - side] = shared;
    return j->with_new_inputs(std::move(ins));
  }

  // Whether two plans read the same table alike (filters and limit), whatever
  // columns they keep.
  static bool same_table(const LogicalPlan& a, const LogicalPlan& b) {
    if (a.kind != PlanKind::TableScan || b.kind != PlanKind::TableScan) return false;
    if (a.source != b.source || a.table_name != b.table_name || a.fetch != b.fetch) return false;
    if (a.filters.size() != b.filters.size()) return false;
    for (size_t i = 0; i < a.filters.size(); ++i)
      if (!expr_equal(*a.filters[i], *b.filters[i])) return false;
    return true;
  }

  // `p` with the input of its inner join with L that reads the table `table` reads
  // (through projections, aliases and inner joins) replaced by its semi-join with
  // `keyed` on `on`, when that join's keys are those of `on`; null otherwise.
  static LogicalPlanPtr semi_join_alike(const LogicalPlanPtr& p, const LogicalPlanPtr& l, const LogicalPlanPtr& table,
                                        const LogicalPlanPtr& keyed, const std::vector<std::pair<ExprPtr, ExprPtr>>& on) {
    if (p->kind == PlanKind::Projection || p->kind == PlanKind::SubqueryAlias) {
      auto in = semi_join_alike(p->inputs[0], l, table, keyed, on);
      return in ? p->with_new_inputs({in}) : nullptr;
    }
    if (p->kind != PlanKind::Join || p->join_type != JoinType::Inner || p->null_equals_null) return nullptr;
    for (size_t s = 0; s < 2; ++s) {
      const auto& x = p->inputs[s];
      if (p->inputs[1 - s] != l || !same_table(*x, *table)) continue;
      // Each key of `on` (a column of the table, the key of L it meets) is a key pair
      // of this join.
      bool all = true;
      for (const auto& [tk, lk] : on) {
        (void)lk;
        bool found = false;
        for (const auto& [a, b] : p->on) {
          const auto& xk = s == 0 ? a : b;
          const auto& other_k = s == 0 ? b : a;
          found = found || (expr_equal(*xk, *tk) && other_k->kind == ExprKind::Column &&
                            keyed_column_of(keyed, other_k->column, on, tk));
        }
        all = all && found;
      }
      if (!all) continue;
      auto ins = p->inputs;
      ins[s] = make_join(x, keyed, JoinType::LeftSemi, on, nullptr);
      return p->with_new_inputs(std::move(ins));
    }
    for (size_t s = 0; s < 2; ++s) {
      if (auto in = semi_join_alike(p->inputs[s], l, table, keyed, on)) {
        auto ins = p->inputs;
        ins[s] = in;
        return p->with_new_inputs(std::move(ins));
      }
    }
    return nullptr;
  }

  // Whether column `c` of L is the one `keyed` projects for the key of `on` whose
  // table side is `tk`.
  static bool keyed_column_of(const LogicalPlanPtr& keyed, const Column& c,
                              const std::vector<std::pair<ExprPtr, ExprPtr>>& on, const ExprPtr& tk) {
    const auto& proj = keyed->inputs[0];  // Projection of L's key columns as k0, k1, ...
    for (size_t k = 0; k < on.size() && k < proj->exprs.size(); ++k) {
      if (on[k].first != tk) continue;
      auto e = unalias(proj->exprs[k]);
      return e->kind == ExprKind::Column && e->column == c;
    }
    return false;
  }
};

// (a AND b) OR (a AND c) -> a AND (b OR c), and a OR (a AND b) -> a: the terms every
// disjunct shares come out, so that join keys and single-table terms written inside
// each branch of an OR reach the joins and scans. Both laws hold in three-valued logic.
ExprPtr factor_disjunction(const ExprPtr& x) {
  std::vector<std::vector<ExprPtr>> branches;
  for (const auto& d : split_disjunction(x)) branches.push_back(split_conjunction(d));
  std::vector<ExprPtr> common;
  for (const auto& t : branches[0]) {
    if (t->is_volatile()) continue;
    bool everywhere = true;
    for (size_t b = 1; b < branches.size() && everywhere; ++b) {
      bool found = false;
      for (const auto& u : branches[b]) found = found || expr_equal(*t, *u);
      everywhere = found;
    }
    bool seen = false;
    for (const auto& c : common) seen = seen || expr_equal(*c, *t);
    if (everywhere && !seen) common.push_back(t);
  }
  if (common.empty()) return nullptr;
  std::vector<ExprPtr> rest;
  for (const auto& branch : branches) {
    std::vector<ExprPtr> left;
    for (const auto& t : branch) {
      bool shared = false;
      for (const auto& c : common) shared = shared || expr_equal(*c, *t);
      if (!shared) left.push_back(t);
    }
    if (left.empty()) return conjunction(common);  // this branch is the common part alone
    rest.push_back(conjunction(left));
  }
  common.push_back(disjunction(rest));
  return conjunction(common);
}

}  // namespace

ExprPtr simplify_expr(const ExprPtr& e) {
  return transform_up(e,
                      [](const ExprPtr& x) -> ExprPtr {
                        if (x->kind == ExprKind::BinaryExpr && (x->op == Operator::And || x->op == Operator::Or)) {
                          bool is_and = x->op == Operator::And;
                          const auto& l = x->args[0];
                          const auto& r = x->args[1];
                          if (is_bool_lit(l, is_and)) return r;
                          if (is_bool_lit(r, is_and)) return l;
                          if (is_bool_lit(l, !is_and) || is_bool_lit(r, !is_and)) return lit_bool(!is_and);
                          if (!is_and) return factor_disjunction(x);
                        }
                        if (x->kind == ExprKind::Not && x->args[0]->kind == ExprKind::Not) return x->args[0]->args[0];
                        // A function's own rewrite comes before folding; an aggregate call stays an
                        // aggregate call (the node's aggregate list holds only those).
                        if (x->kind == ExprKind::ScalarFunction && x->scalar_fn) {
                          if (auto r = x->scalar_fn->simplify(*x)) return r;
                        }
                        if (x->kind == ExprKind::AggregateFunction && x->aggregate_fn) {
                          auto r = x->aggregate_fn->simplify(*x);
                          return r && r->kind == ExprKind::AggregateFunction ? r : nullptr;
                        }
                        if (!foldable(*x)) return nullptr;
                        for (const auto& c : x->children())
                          if (c->kind != ExprKind::Literal) return nullptr;
                        try {
                          auto empty = DFSchema::empty();
                          auto pe = create_physical_expr(x, *empty);
                          auto batch = arrow::RecordBatch::make(arrow::schema({}), {}, 1);
                          auto v = pe->evaluate(*batch);
                          auto s = v.is_array() ? ScalarValue::from_array(*v.array(), 0) : v.scalar();
                          return lit(s);
                        } catch (const base::Error&) {
                          // Leave expressions that fail (division by zero, bad casts) to fail at run time, where
                          // they may never be reached.
                          return nullptr;
                        }
                      })
      .expr;
}

std::vector<AnalyzerRulePtr> default_analyzer_rules() { return {std::make_shared<TypeCoercion>()}; }

std::vector<OptimizerRulePtr> default_optimizer_rules() {
  return {std::make_shared<SimplifyExpressions>(),  std::make_shared<DecorrelatePredicateSubquery>(),
          std::make_shared<ScalarSubqueryToJoin>(), std::make_shared<PushDownFilter>(),
          std::make_shared<JoinReorder>(),          std::make_shared<EagerAggregation>(),
          std::make_shared<ReduceGroupingsByJoinKeys>(),
          std::make_shared<PushDownLimit>(),
          make_common_subexpr_eliminate(),          std::make_shared<OptimizeProjections>()};
}

std::vector<PhysicalOptimizerRulePtr> default_physical_optimizer_rules() { return {}; }

LogicalPlanPtr run_analyzer(const LogicalPlanPtr& plan, const std::vector<AnalyzerRulePtr>& rules,
                            const ConfigOptions& config) {
  LogicalPlanPtr p = plan;
  for (const auto& r : rules) {
    p = r->analyze(p, config);
  }
  return p;
}

LogicalPlanPtr run_optimizer(const LogicalPlanPtr& plan, const std::vector<OptimizerRulePtr>& rules,
                             const ConfigOptions& config) {
  LogicalPlanPtr p = plan;
  for (size_t pass = 0; pass < std::max<size_t>(1, config.optimizer.max_passes); ++pass) {
    bool any = false;
    for (const auto& r : rules) {
      try {
        auto t = r->rewrite(p, config);
        if (t.changed) {
          p = t.plan;
          any = true;
        }
      } catch (const base::Error&) {
        if (config.optimizer.skip_failed_rules) continue;
        throw;
      }
    }
    if (!any) break;
  }
  return p;
}

}  // namespace engine
