// Eager aggregation: a grouping over inner joins is computed in part below the
// joins where that makes far fewer rows to join.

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
      bool same_type = want.field->type()->equals(*got.field->type());
      if (i < p->exprs.size()) {
        if (!same_type || want.column() != got.column()) return nullptr;
        out.push_back(col(got.column()));
      } else {
        if (want.qualifier) return nullptr;
        // The sum of partial sums of integers is a wider type than the sum of the
        // integers (BIGINT sums are decimals): it goes back to that type.
        auto v = col(got.column());
        out.push_back(alias(same_type ? v : cast(v, want.field->type()), want.name()));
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

}  // namespace

OptimizerRulePtr make_eager_aggregation() { return std::make_shared<EagerAggregation>(); }

}  // namespace engine
