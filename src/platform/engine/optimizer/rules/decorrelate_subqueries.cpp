// Subquery decorrelation: EXISTS, IN and scalar subqueries become joins (semi,
// anti, mark and left joins with an aggregate where needed), their correlated
// conditions pulled out as join conditions.

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/engine/catalog/catalog.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/optimizer/rules/rule_util.h"
#include "platform/engine/physical/expr.h"

namespace engine {
using namespace rule_util;

namespace {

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

// Whether the subquery reads a column of an enclosing query, itself or through a
// subquery nested in it (which reads the outermost query two levels out).
bool correlated(const LogicalPlanPtr& sub) { return !free_outer_references(sub).empty(); }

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

// `e` where `guard` does not hold, `otherwise` (a constant) where it does: the
// rows the guard accepts never evaluate `e`.
ExprPtr unless(const ExprPtr& guard, const ExprPtr& e, ScalarValue otherwise) {
  return case_expr(nullptr, {{guard, lit(std::move(otherwise))}}, e);
}

// Joins `left` with the subquery under a fresh alias. The conditions are the
// subquery's correlated terms and those `extra` makes over the aliased subquery
// (whose first column it may compare with). Null when a condition refers to
// columns neither side has (a reference two levels out). With a `guard` (a
// condition over `left`), the rows of `left` it accepts match no row, and neither
// their computed keys nor the other conditions are evaluated for them.
LogicalPlanPtr correlated_join(const LogicalPlanPtr& left, const Pulled& sub0, JoinType type,
                               const std::function<std::vector<ExprPtr>(const LogicalPlanPtr&)>& extra,
                               const ExprPtr& guard = nullptr) {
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
  if (guard) {
    for (auto& [l, r] : on) {
      if (l->kind == ExprKind::Column) continue;
      auto t = l->get_type(*left->schema);
      l = unless(guard, l, ScalarValue::null_of(t));
    }
    if (!rest.empty()) rest = {unless(guard, conjunction(rest), ScalarValue::boolean(false))};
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
                 const std::function<std::vector<ExprPtr>(const LogicalPlanPtr&)>& extra, const ExprPtr& guard) {
  if (has_field_named(*input->schema, "mark")) return nullptr;
  auto j = correlated_join(input, sub, JoinType::LeftMark, extra, guard);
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
// `guard`, when given, is a condition over `input` under which the predicate's value
// is not needed (the other side of an OR): those rows compute nothing of it and
// take FALSE.
ExprPtr predicate_as_mark(LogicalPlanPtr& input, const ExprPtr& t, const ExprPtr& guard = nullptr) {
  LogicalPlanPtr in = input;
  ExprPtr value;
  if (t->kind == ExprKind::Exists) {
    auto sub = try_pull(strip_for_exists(t->subquery));
    if (!sub) return nullptr;
    value = add_mark(in, *sub, nullptr, guard);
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
    value = add_mark(in, *sub, eq_with(false), guard);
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
      auto unknown = add_mark(in, *sub, eq_with(true), guard);
      if (!unknown) return nullptr;
      value = case_expr(nullptr,
                        {{value, lit_bool(true)}, {unknown, lit(ScalarValue::null_of(arrow::boolean()))}},
                        lit_bool(false));
    }
  }
  if (!value) return nullptr;
  input = in;
  if (t->negated) value = not_(value);
  return guard ? unless(guard, value, ScalarValue::boolean(false)) : value;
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
    // Under OR, NOT and the like: mark joins. A branch of an OR is not needed where
    // another branch (without subqueries) holds: those rows are kept whatever the
    // subqueries of the branch give, and the joins compute nothing for them.
    auto as_marks = [&](const ExprPtr& e, const ExprPtr& guard) {
      return transform_up(e,
                          [&](const ExprPtr& x) -> ExprPtr {
                            if (x->kind != ExprKind::Exists && x->kind != ExprKind::InSubquery) return nullptr;
                            auto m = predicate_as_mark(input, x, guard);
                            if (m) changed = true;
                            return m;
                          })
          .expr;
    };
    for (auto& k : keep) {
      if (!has_predicate_subquery(k)) continue;
      auto branches = split_disjunction(k);
      std::vector<ExprPtr> plain;
      for (const auto& b : branches)
        if (!has_subquery(b) && !b->is_volatile()) plain.push_back(b);
      if (branches.size() < 2 || plain.empty()) {
        k = as_marks(k, nullptr);
        continue;
      }
      std::vector<ExprPtr> out;
      for (size_t i = 0; i < branches.size(); ++i) {
        if (!has_predicate_subquery(branches[i])) {
          out.push_back(branches[i]);
          continue;
        }
        std::vector<ExprPtr> others;
        for (const auto& b : plain)
          if (b != branches[i]) others.push_back(b);
        out.push_back(as_marks(branches[i], others.empty() ? nullptr : disjunction(others)));
      }
      k = disjunction(out);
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

// Whether the plan reads one table's rows through filters, projections and aliases
// only, without volatile expressions or subqueries: computing it a second time is a
// second scan, and gives the same rows.
bool one_table_rows(const LogicalPlan& p) {
  if (p.kind != PlanKind::Filter && p.kind != PlanKind::Projection && p.kind != PlanKind::SubqueryAlias &&
      p.kind != PlanKind::TableScan) {
    return false;
  }
  for (const auto& e : p.expressions())
    if (e && (e->is_volatile() || has_subquery(e))) return false;
  for (const auto& in : p.inputs)
    if (!one_table_rows(*in)) return false;
  return true;
}

// A correlated scalar subquery of the form [Projection] Aggregate (no GROUP BY) over
// an input whose correlated conditions are equalities with outer expressions
// becomes an aggregate grouped by the inner sides of those equalities. Where the
// outer rows the value is computed for are one table's (`outer_rows`), the input is
// first semi-joined with their keys: the groups no outer row asks for are not
// computed, as a subquery run per outer row would not compute them (their
// aggregates might fail). Outer rows of joins are left to the rule that reduces
// groupings by join keys (the join is not computed twice).
std::optional<DecorrelatedScalar> decorrelate_scalar(const LogicalPlanPtr& sub, const LogicalPlanPtr& outer_rows) {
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
  LogicalPlanPtr rows = pulled->plan;
  bool keys_resolve = true;
  for (const auto& o : outer) keys_resolve = keys_resolve && resolves_in(o, *outer_rows->schema, *DFSchema::empty());
  if (keys_resolve && one_table_rows(*outer_rows)) {
    std::vector<ExprPtr> key_exprs;
    for (size_t k = 0; k < outer.size(); ++k) key_exprs.push_back(alias(outer[k], fmt::format("k{}", k)));
    // Under a "__reduce_" alias: the rule that reduces groupings to the keys a join
    // can meet sees the grouping reduced already.
    auto keyed = make_subquery_alias(make_projection(outer_rows, std::move(key_exprs)),
                                     fmt::format("__reduce_outer_{}", ++subquery_counter));
    std::vector<std::pair<ExprPtr, ExprPtr>> on;
    for (size_t k = 0; k < inner.size(); ++k) on.emplace_back(inner[k], col(keyed->schema->field(k).column()));
    rows = make_join(rows, keyed, JoinType::LeftSemi, std::move(on), nullptr);
  }
  auto grouped = make_aggregate(rows, inner, agg->aggr_exprs);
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
                               if (x->kind != ExprKind::ScalarSubquery || correlated(x->subquery)) return nullptr;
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
    // The rows a subquery's value is computed for: those of the input a filter's
    // other terms keep.
    LogicalPlanPtr outer_rows = input;
    if (p->kind == PlanKind::Filter) {
      std::vector<ExprPtr> plain;
      for (const auto& t : split_conjunction(p->predicate))
        if (!has_subquery(t) && !t->is_volatile()) plain.push_back(t);
      outer_rows = add_filter(input, plain);
    }
    auto rewrite_expr = [&](const ExprPtr& e) {
      return transform_up(e,
                          [&](const ExprPtr& x) -> ExprPtr {
                            if (x->kind != ExprKind::ScalarSubquery) return nullptr;
                            if (correlated(x->subquery)) {
                              auto d = decorrelate_scalar(x->subquery, outer_rows);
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

}  // namespace

OptimizerRulePtr make_decorrelate_predicate_subquery() { return std::make_shared<DecorrelatePredicateSubquery>(); }
OptimizerRulePtr make_scalar_subquery_to_join() { return std::make_shared<ScalarSubqueryToJoin>(); }

}  // namespace engine
