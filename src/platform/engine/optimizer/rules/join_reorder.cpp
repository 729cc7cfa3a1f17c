// Join reordering: chains of inner joins are flattened, implied equalities added
// and the inputs joined in the order (or the tree) with the fewest estimated
// intermediate rows.

#include <atomic>
#include <bit>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/engine/catalog/catalog.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/cancel.h"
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
  // A class of many columns (a chain of hundreds of joins on one key) would imply a
  // number of equalities that grows as the square of its size, and every ordering
  // step weighs each of them: past kMaxImpliedClass columns, each column is only
  // said equal to the class's first.
  constexpr size_t kMaxImpliedClass = 16;
  std::vector<size_t> class_size(cols.size(), 0);
  std::vector<size_t> class_first(cols.size(), cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    size_t r = classes.root(i);
    ++class_size[r];
    class_first[r] = std::min(class_first[r], i);
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    size_t r = classes.root(i);
    if (class_size[r] > kMaxImpliedClass && class_first[r] != i) continue;
    for (size_t j = i + 1; j < cols.size(); ++j)
      if (classes.root(j) == r && !written.count({i, j}))
        conds.push_back(binary_expr(col(cols[i]), Operator::Eq, col(cols[j])));
  }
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

// Up to this many inputs, trees that join groups of inputs joined first (bushy
// ones) are weighed too.
constexpr size_t kMaxBushyJoinInputs = 8;
// A bushy tree is taken over the cheapest left-deep order only when its estimated
// cost is at most this share of the order's: estimates are rough, and a left-deep
// order probes its largest input through all joins at once.
constexpr double kBushyShare = 0.7;

// A join tree over inputs numbered as bits: best[set] says how the set is joined
// (left: the bits of its left input, 0 for one input) and its estimated rows.
struct JoinTree {
  struct Node {
    bool reached = false;
    double cost = 0;
    double rows = 0;
    uint32_t left = 0;
  };
  std::vector<Node> best;
};

// A probe of a hash table of this many rows or more waits on memory about as long
// as making a row of output takes; probes of smaller tables, more of which stay in
// cache, cost their share of that.
constexpr double kUncachedBuildRows = 131072;

// What a hash join of inputs of ra and rb rows yielding `out` rows costs, beyond
// its inputs: its output, and the probes of the larger input into the table of the
// smaller one.
double hash_join_cost(double ra, double rb, double out) {
  return out + std::max(ra, rb) * std::min(1.0, std::min(ra, rb) / kUncachedBuildRows);
}

// The cheapest tree of `n` inputs by dynamic programming over sets of inputs, each
// set split into two joined sets connected by a condition. A join costs
// hash_join_cost plus the costs of its inputs, where an input that is one leaf
// costs nothing on the right and its rows on the left. `join(a, rows_a, b, rows_b)`
// gives whether a condition connects sets a and b and the estimated rows of their
// join. Sets reached only through joins without a condition are left out: the tree
// is empty then.
template <typename Join>
JoinTree cheapest_tree(size_t n, const std::vector<double>& rows, const Join& join) {
  JoinTree t;
  const uint32_t full = (uint32_t{1} << n) - 1;
  t.best.resize(size_t{full} + 1);
  for (size_t i = 0; i < n; ++i) t.best[uint32_t{1} << i] = {true, rows[i], rows[i], 0};
  for (uint32_t set = 1; set <= full; ++set) {
    if (std::has_single_bit(set)) continue;
    auto& to = t.best[set];
    for (uint32_t a = (set - 1) & set; a > 0; a = (a - 1) & set) {
      const uint32_t b = set ^ a;
      const auto& x = t.best[a];
      const auto& y = t.best[b];
      if (!x.reached || !y.reached) continue;
      auto [connected, out] = join(a, x.rows, b, y.rows);
      if (!connected) continue;
      double cost = x.cost + (std::has_single_bit(b) ? 0 : y.cost) + hash_join_cost(x.rows, y.rows, out);
      if (to.reached && cost >= to.cost * (1 - 1e-9)) continue;
      to = {true, cost, out, a};
    }
  }
  if (!t.best[full].reached) t.best.clear();
  return t;
}

// For each column of e, the inputs (bits of `leaves`) that have it.
std::vector<uint32_t> input_masks(const ExprPtr& e, const std::vector<LogicalPlanPtr>& leaves) {
  std::vector<uint32_t> out;
  for (const auto& c : e->columns()) {
    uint32_t m = 0;
    for (size_t l = 0; l < leaves.size(); ++l)
      if (leaves[l]->schema->index_of_column(c)) m |= uint32_t{1} << l;
    out.push_back(m);
  }
  return out;
}

// Whether every column (by its inputs) is found in the set.
bool masks_within(const std::vector<uint32_t>& masks, uint32_t set) {
  for (auto m : masks)
    if ((m & set) == 0) return false;
  return true;
}

// The inputs a join condition reads, by column: of the whole condition, and of
// each side of an equality.
struct CondInputs {
  std::vector<uint32_t> all, lhs, rhs;
  bool equality = false;
};

CondInputs cond_inputs(const ExprPtr& c, const std::vector<LogicalPlanPtr>& leaves) {
  CondInputs out;
  out.all = input_masks(c, leaves);
  out.equality = c->kind == ExprKind::BinaryExpr && c->op == Operator::Eq;
  if (out.equality) {
    out.lhs = input_masks(c->args[0], leaves);
    out.rhs = input_masks(c->args[1], leaves);
  }
  return out;
}

// Joining the inputs of set a (about ra rows) with those of set b: whether a
// condition connects them and the estimated rows, as for one input joining a set:
// ra * rb / max(ndv of the two keys) for the most selective equality, a fifth of
// ra * rb for another condition. key_distinct(e, input) gives the distinct values
// of a key column of one input.
template <typename Distinct>
std::pair<bool, double> join_sets(const std::vector<ExprPtr>& conds, const std::vector<CondInputs>& inputs, uint32_t a,
                                  double ra, uint32_t b, double rb, const Distinct& key_distinct) {
  bool connected = false;
  double rows = ra * rb;
  auto distinct_in = [&](const ExprPtr& e, const std::vector<uint32_t>& masks, uint32_t set) -> std::optional<double> {
    uint32_t in = set;
    for (auto m : masks) in &= m;
    if (in == 0) return std::nullopt;
    return key_distinct(e, static_cast<size_t>(std::countr_zero(in)));
  };
  for (size_t k = 0; k < conds.size(); ++k) {
    const auto& ci = inputs[k];
    if (!masks_within(ci.all, a | b) || masks_within(ci.all, a) || masks_within(ci.all, b)) continue;
    connected = true;
    double out = ra * rb / 5;
    if (ci.equality) {
      for (size_t side = 0; side < 2; ++side) {
        const auto& mx = side == 0 ? ci.lhs : ci.rhs;
        const auto& my = side == 0 ? ci.rhs : ci.lhs;
        if (!masks_within(mx, a) || !masks_within(my, b)) continue;
        auto dx = distinct_in(conds[k]->args[side], mx, a), dy = distinct_in(conds[k]->args[1 - side], my, b);
        double nd = std::max({std::min(dx.value_or(ra), ra), std::min(dy.value_or(rb), rb), 1.0});
        out = ra * rb / nd;
        break;
      }
    }
    rows = std::min(rows, out);
  }
  return {connected, std::max(rows, 1.0)};
}

// Two join trees written "(x y)" for each join, whichever side is built.
std::string join_of(std::string a, std::string b) {
  if (b < a) std::swap(a, b);
  return "(" + a + " " + b + ")";
}

// The shape of the inner joins flatten_inner takes apart: its inputs numbered in
// the order it lists them.
std::string join_shape(const LogicalPlanPtr& p, size_t& next) {
  if (is_chain_projection(*p)) return join_shape(p->inputs[0], next);
  if (!is_inner_chain_node(*p)) return std::to_string(next++);
  auto l = join_shape(p->inputs[0], next);
  return join_of(std::move(l), join_shape(p->inputs[1], next));
}

// Inner joins of three or more inputs are rebuilt left-deep. Join sizes are estimated
// from the distinct counts of the join keys; where some are known, the order with the
// smallest sum of estimated intermediate results is taken (up to
// kMaxExhaustiveJoinInputs inputs), else the order is greedy: first the input whose
// cheapest join is smallest, then always the connected input that gives the smallest
// estimated result, or the fewest rows where the distinct counts are unknown. Up to
// kMaxBushyJoinInputs inputs, a tree joining groups of inputs joined first replaces
// that order where it costs far less (cheapest_tree): where two large inputs are
// each cut down by their own small ones before they meet, neither side's join output
// is built for the other side's large input to probe.
// A set of a chain's inputs by number, one bit each.
class LeafSet {
 public:
  explicit LeafSet(size_t n) : words_((n + 63) / 64, 0) {}
  LeafSet(size_t n, const std::vector<size_t>& members) : LeafSet(n) {
    for (size_t i : members) add(i);
  }
  void add(size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  bool has(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  bool meets(const LeafSet& o) const {
    for (size_t w = 0; w < words_.size(); ++w)
      if (words_[w] & o.words_[w]) return true;
    return false;
  }
  // The only member, if there is exactly one.
  template <typename F>
  void each(F f) const {
    for (size_t w = 0; w < words_.size(); ++w)
      for (uint64_t b = words_[w]; b; b &= b - 1) f(w * 64 + static_cast<size_t>(std::countr_zero(b)));
  }
  std::optional<size_t> single() const {
    std::optional<size_t> found;
    for (size_t w = 0; w < words_.size(); ++w) {
      if (!words_[w]) continue;
      if (found || !std::has_single_bit(words_[w])) return std::nullopt;
      found = w * 64 + static_cast<size_t>(std::countr_zero(words_[w]));
    }
    return found;
  }

 private:
  std::vector<uint64_t> words_;
};

// Marks the inner joins of the chain at p (through its plain projections) in `out`.
void mark_chain(const LogicalPlanPtr& p, std::set<const LogicalPlan*>& out) {
  if (is_chain_projection(*p)) {
    out.insert(p.get());
    mark_chain(p->inputs[0], out);
    return;
  }
  if (!is_inner_chain_node(*p)) return;
  out.insert(p.get());
  mark_chain(p->inputs[0], out);
  mark_chain(p->inputs[1], out);
}

class JoinReorder final : public OptimizerRule {
 public:
  std::string name() const override { return "join_reorder"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    // The inner joins of chains already weighed: the joins within a chain are not
    // weighed again as chains of their own (that made long chains cost a power of
    // their length more).
    std::set<const LogicalPlan*> settled;
    return transform_plan_down(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      if (!is_inner_chain_node(*p) || settled.count(p.get())) return nullptr;
      bool weighed = false;
      auto r = reorder(p, weighed);
      if (weighed) mark_chain(r ? r : p, settled);
      return r;
    });
  }

 private:
  // The chain at p rebuilt in its best order, or null where it stays; `weighed`
  // says whether its order was weighed.
  static LogicalPlanPtr reorder(const LogicalPlanPtr& p, bool& weighed) {
    RowEstimates scope;
    std::vector<LogicalPlanPtr> leaves;
    std::vector<ExprPtr> conds;
    flatten_inner(p, leaves, conds);
    if (leaves.size() < 3) return nullptr;
    for (const auto& c : conds)
      if (has_subquery(c)) return nullptr;
    weighed = true;
    const size_t n = leaves.size();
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
    // The leaves that have a column, and for each column of an expression.
    std::map<Column, LeafSet> column_at;
    std::map<const Expr*, std::vector<LeafSet>> column_leaves;
    auto leaves_of = [&](const ExprPtr& e) -> const std::vector<LeafSet>& {
      auto [it, fresh] = column_leaves.try_emplace(e.get());
      if (fresh) {
        for (const auto& c : e->columns()) {
          auto [at, new_column] = column_at.try_emplace(c, n);
          if (new_column)
            for (size_t l = 0; l < n; ++l)
              if (leaves[l]->schema->index_of_column(c)) at->second.add(l);
          it->second.push_back(at->second);
        }
      }
      return it->second;
    };
    auto within = [](const std::vector<LeafSet>& masks, const LeafSet& set) {
      for (const auto& in : masks)
        if (!in.meets(set)) return false;
      return true;
    };
    auto refers_within = [&](const ExprPtr& e, const LeafSet& set) { return within(leaves_of(e), set); };
    std::vector<LeafSet> single;
    for (size_t l = 0; l < n; ++l) single.emplace_back(n, std::vector<size_t>{l});
    // For each leaf, the conditions that read a column it may have, in order:
    // only they can connect it to other leaves.
    // The leaves of each condition's columns, and of each side of an equality.
    struct CondLeaves {
      std::vector<LeafSet> all, lhs, rhs;
      bool equality = false;
    };
    std::vector<std::vector<size_t>> touching(n);
    std::vector<CondLeaves> cond_leaves(conds.size());
    for (size_t c = 0; c < conds.size(); ++c) {
      auto& cl = cond_leaves[c];
      cl.all = leaves_of(conds[c]);
      cl.equality = conds[c]->kind == ExprKind::BinaryExpr && conds[c]->op == Operator::Eq;
      if (cl.equality) {
        cl.lhs = leaves_of(conds[c]->args[0]);
        cl.rhs = leaves_of(conds[c]->args[1]);
      }
      LeafSet any(n);
      for (const auto& in : cl.all) in.each([&](size_t l) { any.add(l); });
      any.each([&](size_t l) { touching[l].push_back(c); });
    }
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
    // key_distinct of e in the first leaf of `set` that has all its columns; `masks`
    // are e's leaves by column.
    auto key_distinct_in = [&](const ExprPtr& e, const std::vector<LeafSet>& masks, const std::vector<size_t>& set,
                               const LeafSet& in_set) -> std::optional<double> {
      if (e->kind == ExprKind::Column)
        if (auto only = masks.size() == 1 ? masks[0].single() : std::nullopt)
          return in_set.has(*only) ? key_distinct(e, *only) : std::nullopt;
      for (size_t l : set)
        if (within(masks, single[l])) return key_distinct(e, l);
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
    // `in_set`: the leaves of `set`. A leaf no condition touches connects to nothing
    // and costs no walk over the leaves (long chains of cross joins).
    auto step_in = [&](const std::vector<size_t>& set, const LeafSet& in_set, double cur, size_t i) {
      Step st;
      st.rows = std::max(cur * rows[i], 1.0);
      if (touching[i].empty()) return st;
      st.rows = cur * rows[i];
      LeafSet with = in_set;
      with.add(i);
      for (size_t k : touching[i]) {
        const auto& c = conds[k];
        const auto& cl = cond_leaves[k];
        if (!within(cl.all, with) || within(cl.all, in_set) || within(cl.all, single[i])) continue;
        st.connected = true;
        double out = cur * rows[i] / 5;
        if (cl.equality) {
          for (int side = 0; side < 2; ++side) {
            const auto& a = c->args[static_cast<size_t>(side)];
            const auto& b = c->args[static_cast<size_t>(1 - side)];
            const auto& ma = side == 0 ? cl.lhs : cl.rhs;
            const auto& mb = side == 0 ? cl.rhs : cl.lhs;
            if (!within(ma, in_set) || !within(mb, single[i])) continue;
            auto da = key_distinct_in(a, ma, set, in_set), db = key_distinct(b, i);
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
    auto step = [&](const std::vector<size_t>& set, double cur, size_t i) {
      if (touching[i].empty()) return step_in(set, single[i], cur, i);
      return step_in(set, LeafSet(n, set), cur, i);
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
      // Long chains weigh many steps: the call's time limit and cancellation hold here.
      check_cancelled_here();
      for (size_t j = 0; j < leaves.size(); ++j) {
        if (j == s || touching[j].empty()) continue;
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
    LeafSet in_order(n, order);
    while (order.size() < leaves.size()) {
      check_cancelled_here();
      // Among the connected leaves: the smallest estimated result where distinct
      // counts are known, else the fewest rows; the fewest rows when none connects.
      std::optional<size_t> best, best_rows, best_any;
      std::vector<Step> steps(leaves.size());
      for (size_t i = 0; i < leaves.size(); ++i) {
        if (used[i]) continue;
        if (!best_any || rows[i] < rows[*best_any]) best_any = i;
        steps[i] = step_in(order, in_order, cur_rows, i);
        if (!steps[i].connected) continue;
        if (!best_rows || rows[i] < rows[*best_rows]) best_rows = i;
        if (steps[i].distinct_known && (!best || better(steps[i].rows, rows[i], steps[*best].rows, rows[*best])))
          best = i;
      }
      size_t pick = best ? *best : best_rows ? *best_rows : *best_any;
      cur_rows = steps[pick].rows;
      order.push_back(pick);
      in_order.add(pick);
      used[pick] = true;
    }
    // The join tree: parts[k] joins parts[left] with parts[right] (a leaf when
    // left < 0), the root last. Left-deep from `order`, or bushy where that is far
    // cheaper.
    struct Part {
      std::vector<size_t> inputs;
      int left = -1, right = -1;
    };
    std::vector<Part> parts;
    for (size_t i = 0; i < leaves.size(); ++i) parts.push_back({{i}, -1, -1});
    bool bushy = false;
    if (first_est && leaves.size() <= kMaxBushyJoinInputs) {
      double order_cost = rows[order[0]], cur = rows[order[0]];
      for (size_t k = 1; k < order.size(); ++k) {
        double next =
            step(std::vector<size_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k)), cur, order[k])
                .rows;
        order_cost += hash_join_cost(cur, rows[order[k]], next);
        cur = next;
      }
      std::vector<CondInputs> inputs;
      for (const auto& c : conds) inputs.push_back(cond_inputs(c, leaves));
      auto tree = cheapest_tree(leaves.size(), rows, [&](uint32_t a, double ra, uint32_t b, double rb) {
        return join_sets(conds, inputs, a, ra, b, rb, key_distinct);
      });
      const uint32_t full = (uint32_t{1} << leaves.size()) - 1;
      if (!tree.best.empty() && tree.best[full].cost < kBushyShare * order_cost) {
        std::function<int(uint32_t)> add = [&](uint32_t set) -> int {
          if (std::has_single_bit(set)) return std::countr_zero(set);
          uint32_t a = tree.best[set].left;
          int l = add(a), r = add(set ^ a);
          bushy = bushy || parts[static_cast<size_t>(r)].left >= 0;
          Part pt{parts[static_cast<size_t>(l)].inputs, l, r};
          for (size_t i : parts[static_cast<size_t>(r)].inputs) pt.inputs.push_back(i);
          parts.push_back(std::move(pt));
          return static_cast<int>(parts.size() - 1);
        };
        add(full);
        if (!bushy) parts.resize(leaves.size());
      }
      if (bushy) {
        std::function<std::string(int)> shape = [&](int k) -> std::string {
          const Part& pt = parts[static_cast<size_t>(k)];
          if (pt.left < 0) return std::to_string(pt.inputs[0]);
          return join_of(shape(pt.left), shape(pt.right));
        };
        size_t next = 0;
        if (shape(static_cast<int>(parts.size() - 1)) == join_shape(p, next)) return nullptr;
        // A tree as the chain stands that costs no more is kept: another one of
        // equal cost, found first under the new numbering of the inputs, must not
        // replace it again and again.
        struct Costed {
          uint32_t set;
          double rows, cost;
          bool leaf;
        };
        size_t at = 0;
        std::function<Costed(const LogicalPlanPtr&)> cost_of = [&](const LogicalPlanPtr& q) -> Costed {
          if (is_chain_projection(*q)) return cost_of(q->inputs[0]);
          if (!is_inner_chain_node(*q)) {
            size_t i = at++;
            return {uint32_t{1} << i, rows[i], rows[i], true};
          }
          Costed l = cost_of(q->inputs[0]);
          Costed r = cost_of(q->inputs[1]);
          double out = join_sets(conds, inputs, l.set, l.rows, r.set, r.rows, key_distinct).second;
          return {l.set | r.set, out, l.cost + (r.leaf ? 0 : r.cost) + hash_join_cost(l.rows, r.rows, out), false};
        };
        if (cost_of(p).cost <= tree.best[full].cost * (1 + 1e-9)) return nullptr;
      }
    }
    if (!bushy) {
      bool same = true;
      for (size_t i = 0; i < order.size(); ++i) same = same && order[i] == i;
      if (same) return nullptr;
      int at = static_cast<int>(order[0]);
      for (size_t k = 1; k < order.size(); ++k) {
        Part pt{parts[static_cast<size_t>(at)].inputs, at, static_cast<int>(order[k])};
        pt.inputs.push_back(order[k]);
        parts.push_back(std::move(pt));
        at = static_cast<int>(parts.size() - 1);
      }
    }

    std::vector<bool> applied(conds.size(), false);
    // Columns of the joined inputs that the inner joins so far made equal (the
    // parts are joined depth first, so within one part only its own joins count).
    ColumnClasses enforced;
    std::function<LogicalPlanPtr(int)> build = [&](int k) -> LogicalPlanPtr {
      const Part& pt = parts[static_cast<size_t>(k)];
      if (pt.left < 0) return leaves[pt.inputs[0]];
      LogicalPlanPtr cur = build(pt.left);
      LogicalPlanPtr other = build(pt.right);
      const LeafSet joined(n, parts[static_cast<size_t>(pt.left)].inputs);
      const LeafSet right(n, parts[static_cast<size_t>(pt.right)].inputs);
      const LeafSet all(n, pt.inputs);
      std::vector<std::pair<ExprPtr, ExprPtr>> on;
      std::vector<ExprPtr> rest;
      for (size_t c = 0; c < conds.size(); ++c) {
        if (applied[c] || !refers_within(conds[c], all)) continue;
        applied[c] = true;
        const auto& t = conds[c];
        if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq) {
          if (refers_within(t->args[0], joined) && refers_within(t->args[1], right)) {
            on.emplace_back(t->args[0], t->args[1]);
            continue;
          }
          if (refers_within(t->args[1], joined) && refers_within(t->args[0], right)) {
            on.emplace_back(t->args[1], t->args[0]);
            continue;
          }
        }
        if (c >= written) continue;
        rest.push_back(t);
      }
      on = drop_implied_keys(std::move(on), enforced, *cur->schema);
      auto enforce = [&](const ExprPtr& x, const ExprPtr& y) {
        if (columns_of_one_type(x, y, {cur->schema.get(), other->schema.get()})) enforced.join(x->column, y->column);
      };
      for (const auto& [l, r] : on) enforce(l, r);
      for (const auto& t : rest)
        if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq) enforce(t->args[0], t->args[1]);
      if (on.empty() && rest.empty()) return make_cross_join(cur, other);
      return make_join(cur, other, JoinType::Inner, std::move(on), conjunction(rest));
    };
    LogicalPlanPtr cur = build(static_cast<int>(parts.size() - 1));
    std::vector<ExprPtr> left_over;
    for (size_t c = 0; c < written; ++c)
      if (!applied[c]) left_over.push_back(conds[c]);
    cur = add_filter(cur, left_over);
    // The original column order.
    std::vector<ExprPtr> cols;
    for (const auto& c : p->schema->columns()) cols.push_back(col(c));
    return make_projection(cur, cols);
  }
};

}  // namespace

OptimizerRulePtr make_join_reorder() { return std::make_shared<JoinReorder>(); }

}  // namespace engine
