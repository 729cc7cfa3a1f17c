// Join reordering: chains of inner joins are flattened, implied equalities added
// and the inputs joined in the order with the fewest estimated intermediate rows.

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

}  // namespace

OptimizerRulePtr make_join_reorder() { return std::make_shared<JoinReorder>(); }

}  // namespace engine
