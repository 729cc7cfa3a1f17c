// Filter pushdown: conditions move below projections, joins, unions and aggregates
// as far as the columns they read allow, and into the scans that take them.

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
#include "platform/engine/session/dependent_join.h"

namespace engine {
using namespace rule_util;

namespace {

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

  // The terms of a join condition over one input alone filter that input first,
  // where the join keeps none of its rows unmatched (both sides of an inner join,
  // the null-extended side of an outer join): its computed columns are then computed
  // only for the rows that can match.
  static LogicalPlanPtr push_join_filter(const LogicalPlanPtr& j) {
    const JoinType jt = j->join_type;
    if (!j->predicate || (jt != JoinType::Inner && jt != JoinType::Left && jt != JoinType::Right &&
                          jt != JoinType::LeftSemi && jt != JoinType::LeftAnti)) {
      return nullptr;
    }
    const auto& ls = *j->inputs[0]->schema;
    const auto& rs = *j->inputs[1]->schema;
    std::vector<ExprPtr> left, right, keep;
    auto on = j->on;
    for (const auto& t : split_conjunction(j->predicate)) {
      if (has_subquery(t) || t->is_volatile()) {
        keep.push_back(t);
      } else if ((jt == JoinType::Inner || jt == JoinType::Right) && refers_only_to(t, ls)) {
        left.push_back(t);
      } else if (jt != JoinType::Right && refers_only_to(t, rs)) {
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

  // Whether a term is NULL or FALSE whenever every column of `side` is NULL, so that
  // no row a join null-extends on that side passes it.
  static bool rejects_nulls_of(const ExprPtr& t, const DFSchema& side, const DFSchema& joined) {
    if (has_subquery(t) || t->is_volatile()) return false;
    try {
      bool reads = false;
      auto nulled = transform_up(t,
                                 [&](const ExprPtr& x) -> ExprPtr {
                                   if (x->kind != ExprKind::Column) return nullptr;
                                   auto i = side.index_of_column(x->column);
                                   if (!i) return nullptr;
                                   reads = true;
                                   return lit(ScalarValue::null_of(side.field(*i).field->type()));
                                 })
                        .expr;
      if (!reads) return false;
      return cannot_be_true(*simplify_expr(nulled, joined));
    } catch (const base::Error&) {
      return false;  // an ambiguous column: not known to reject anything
    }
  }

  // An outer join under a filter that rejects the rows it null-extends on a side is
  // the join that does not make them: LEFT and RIGHT become INNER, FULL becomes LEFT,
  // RIGHT or INNER. Null when no term rejects such rows.
  static LogicalPlanPtr reduce_outer_join(const LogicalPlanPtr& j, const std::vector<ExprPtr>& terms) {
    if (j->kind == PlanKind::Extension) return reduce_dependent_join(j, terms);
    if (j->kind != PlanKind::Join) return nullptr;
    JoinType jt = j->join_type;
    if (jt != JoinType::Left && jt != JoinType::Right && jt != JoinType::Full) return nullptr;
    const auto& ls = *j->inputs[0]->schema;
    const auto& rs = *j->inputs[1]->schema;
    bool left_nulls_rejected = false, right_nulls_rejected = false;
    // The left join a scalar subquery became stays one: its grouped side is reduced
    // to the outer query's keys by a rule that knows that shape.
    auto scalar_subquery = [](const LogicalPlan& side) {
      return side.kind == PlanKind::SubqueryAlias && side.alias.rfind("__scalar_sq_", 0) == 0;
    };
    bool left_kept = scalar_subquery(*j->inputs[0]), right_kept = scalar_subquery(*j->inputs[1]);
    for (const auto& t : terms) {
      if (jt != JoinType::Left && !left_kept && !left_nulls_rejected)
        left_nulls_rejected = rejects_nulls_of(t, ls, *j->schema);
      if (jt != JoinType::Right && !right_kept && !right_nulls_rejected)
        right_nulls_rejected = rejects_nulls_of(t, rs, *j->schema);
    }
    JoinType to = jt;
    if (jt == JoinType::Left && right_nulls_rejected) to = JoinType::Inner;
    if (jt == JoinType::Right && left_nulls_rejected) to = JoinType::Inner;
    if (jt == JoinType::Full) {
      if (left_nulls_rejected && right_nulls_rejected) {
        to = JoinType::Inner;
      } else if (left_nulls_rejected) {
        to = JoinType::Left;
      } else if (right_nulls_rejected) {
        to = JoinType::Right;
      }
    }
    if (to == jt) return nullptr;
    return make_join(j->inputs[0], j->inputs[1], to, j->on, j->predicate, j->null_equals_null);
  }

  // A LEFT JOIN LATERAL under a filter that rejects the rows without subquery rows
  // (NULL in every subquery column) is the inner one.
  static LogicalPlanPtr reduce_dependent_join(const LogicalPlanPtr& j, const std::vector<ExprPtr>& terms) {
    const auto* d = dynamic_cast<const DependentJoinNode*>(j->node.get());
    if (!d || d->kind() != DependentJoinKind::Left) return nullptr;
    const auto& sub = *d->subquery()->schema;
    // The subquery's columns as the join yields them (the join names them alike).
    const auto& s = *j->schema;
    std::vector<DFField> fields;
    for (size_t i = s.size() - sub.size(); i < s.size(); ++i) fields.push_back(s.field(i));
    DFSchema extended(std::move(fields));
    for (const auto& t : terms) {
      if (!rejects_nulls_of(t, extended, s)) continue;
      return make_extension(std::make_shared<DependentJoinNode>(j->inputs[0], d->subquery(), DependentJoinKind::Inner,
                                                                d->keys(), d->alias()));
    }
    return nullptr;
  }

  LogicalPlanPtr push(const LogicalPlanPtr& f, const ConfigOptions& config) const {
    auto terms = split_conjunction(f->predicate);
    LogicalPlanPtr in = f->inputs[0];
    if (auto reduced = reduce_outer_join(in, terms)) in = reduced;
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
        if (jt == JoinType::Full) return in == f->inputs[0] ? nullptr : make_filter(in, f->predicate);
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
          return in == f->inputs[0] ? nullptr : make_filter(in, f->predicate);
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
        // The filter stays; an input the reduction above changed is the new input.
        return in == f->inputs[0] ? nullptr : make_filter(in, f->predicate);
    }
    (void)config;
  }
};

}  // namespace

OptimizerRulePtr make_push_down_filter() { return std::make_shared<PushDownFilter>(); }

}  // namespace engine
