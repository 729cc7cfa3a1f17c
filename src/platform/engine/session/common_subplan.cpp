/*
 * Walks a plan for join subplans that occur at several places and replaces them by projections
 * over one shared result. The rewrite lists candidate nodes top-down, then takes them in that
 * order and tries to unite each with the later ones, widening one plan step by step until it
 * yields the columns of all its members. Groups that pass the size limit enter a map from old node
 * to replacement, and a single pass at the end rebuilds the plan from that map. Node identity (the
 * pointer) is the key throughout, so helpers hand back the original pointer when nothing changed.
 */
#include "platform/engine/session/common_subplan.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/engine/common/error.h"
#include "platform/engine/logical/plan.h"

namespace engine {

namespace {

// Kept results estimated larger than this are left to run twice: holding them
// whole (rather than streaming them) would cost memory.
constexpr double kMaxSharedBytes = 256.0 * 1024 * 1024;

// Rows times a rough row width: an int64 and a string column make 8 + 32 = 40 bytes, so 10 million
// rows come to 400 MB, above the limit.
double estimated_bytes(const LogicalPlan& p) {
  double row = 0;
  for (const auto& f : p.schema->fields()) {
    int bits = f.field->type()->bit_width();
    row += bits > 0 ? std::max(bits / 8, 1) : 32;  // variable width: a guess
  }
  // A plan without columns still counts one byte per row.
  return estimate_plan_rows(p) * std::max(row, 1.0);
}

// Pairs are compared by position. Null entries are allowed, as a join without a further condition
// has a null predicate; null equals only null.
bool exprs_equal(const std::vector<ExprPtr>& a, const std::vector<ExprPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i] || !b[i]) {
      if (a[i] != b[i]) return false;
      continue;
    }
    if (!expr_equal(*a[i], *b[i])) return false;
  }
  return true;
}

// Looks at this node's expressions alone; `unite` asks again at each level it descends to.
bool plain_exprs(const LogicalPlan& p) {
  for (const auto& e : p.expressions()) {
    if (!e) continue;
    if (e->is_volatile() || expr_any(e, [](const Expr& x) { return x.subquery != nullptr; })) return false;
  }
  return true;
}

bool column_projection(const LogicalPlan& p) {
  if (p.kind != PlanKind::Projection) return false;
  return std::all_of(p.exprs.begin(), p.exprs.end(), [](const ExprPtr& e) { return e->kind == ExprKind::Column; });
}

// One plan that yields every column of `a` and of `b` (under the same names), or
// null when the two differ in more than the columns that scans and plain column
// projections keep.
LogicalPlanPtr unite(const LogicalPlanPtr& a, const LogicalPlanPtr& b) {
  if (a == b) return a;
  if (a->kind != b->kind || !plain_exprs(*a) || !plain_exprs(*b)) return nullptr;
  switch (a->kind) {
    case PlanKind::TableScan: {
      if (a->source != b->source || a->table_name != b->table_name || a->fetch != b->fetch) return nullptr;
      if (!exprs_equal(a->filters, b->filters)) return nullptr;
      // An unset projection means the scan keeps all columns, so when either side has none the
      // union stays unset too. Otherwise {0, 2} and {1, 2} give {0, 1, 2}.
      std::optional<std::vector<int>> projection;
      if (a->projection && b->projection) {
        std::set<int> cols(a->projection->begin(), a->projection->end());
        cols.insert(b->projection->begin(), b->projection->end());
        projection = std::vector<int>(cols.begin(), cols.end());
      }
      // Returning `a` itself lets the nodes above see that their input is unchanged and return
      // themselves as well.
      if (projection == a->projection) return a;
      return make_table_scan(a->table_name, a->source, projection, a->filters, a->fetch);
    }
    case PlanKind::Projection: {
      auto in = unite(a->inputs[0], b->inputs[0]);
      if (!in) return nullptr;
      // A projection that computes something must be the same on both sides. Over a widened input
      // its expressions still find their columns by name.
      if (!column_projection(*a) || !column_projection(*b)) {
        if (!exprs_equal(a->exprs, b->exprs)) return nullptr;
        return in == a->inputs[0] ? a : make_projection(in, a->exprs);
      }
      // Both columns lists, in the order of the input.
      std::set<size_t> at;
      for (const auto* p : {a.get(), b.get()}) {
        for (const auto& e : p->exprs) {
          auto i = in->schema->index_of_column(e->column);
          if (!i) return nullptr;
          at.insert(*i);
        }
      }
      std::vector<ExprPtr> exprs;
      for (size_t i : at) exprs.push_back(col(in->schema->field(i).column()));
      return make_projection(in, std::move(exprs));
    }
    case PlanKind::Filter: {
      if (!expr_equal(*a->predicate, *b->predicate)) return nullptr;
      auto in = unite(a->inputs[0], b->inputs[0]);
      if (!in) return nullptr;
      return in == a->inputs[0] ? a : make_filter(in, a->predicate);
    }
    case PlanKind::SubqueryAlias: {
      if (a->alias != b->alias) return nullptr;
      auto in = unite(a->inputs[0], b->inputs[0]);
      if (!in) return nullptr;
      return in == a->inputs[0] ? a : make_subquery_alias(in, a->alias);
    }
    case PlanKind::Join: {
      if (a->join_type != b->join_type || a->null_equals_null != b->null_equals_null || a->on.size() != b->on.size())
        return nullptr;
      // Key pairs must match in the same order and on the same sides; a join with its inputs
      // swapped counts as different.
      for (size_t i = 0; i < a->on.size(); ++i) {
        if (!expr_equal(*a->on[i].first, *b->on[i].first) || !expr_equal(*a->on[i].second, *b->on[i].second))
          return nullptr;
      }
      if (!exprs_equal({a->predicate}, {b->predicate})) return nullptr;
      auto l = unite(a->inputs[0], b->inputs[0]);
      // The right sides are tried only once the left ones united, so a null `r` stands for a
      // failure on either side.
      auto r = l ? unite(a->inputs[1], b->inputs[1]) : nullptr;
      if (!r) return nullptr;
      if (l == a->inputs[0] && r == a->inputs[1]) return a;
      return make_join(l, r, a->join_type, a->on, a->predicate, a->null_equals_null);
    }
    case PlanKind::CrossJoin: {
      auto l = unite(a->inputs[0], b->inputs[0]);
      auto r = l ? unite(a->inputs[1], b->inputs[1]) : nullptr;
      if (!r) return nullptr;
      if (l == a->inputs[0] && r == a->inputs[1]) return a;
      return make_cross_join(l, r);
    }
    // Other kinds, aggregates for example, unite only with the very same node, which the first
    // test has caught.
    default:
      return nullptr;
  }
}

// Whether the plan joins on keys, shared results aside (what they hold is shared
// already).
bool has_equi_join(const LogicalPlan& p) {
  if (p.kind == PlanKind::SharedResult) return false;
  if (p.kind == PlanKind::Join && !p.on.empty()) return true;
  return std::any_of(p.inputs.begin(), p.inputs.end(), [](const LogicalPlanPtr& i) { return has_equi_join(*i); });
}

// The nodes where a shared subplan may start, top-down, each place it occurs
// (below shared results and subqueries nothing is looked for).
void candidates(const LogicalPlanPtr& p, std::vector<LogicalPlanPtr>& out) {
  if (p->kind == PlanKind::SharedResult) return;
  // A node is listed before those below it, so the rewrite meets the largest subplan first. A
  // column projection over a join is listed as well as the join.
  if ((p->kind == PlanKind::Join || column_projection(*p)) && has_equi_join(*p)) out.push_back(p);
  for (const auto& i : p->inputs) candidates(i, out);
}

// Gathers the nodes strictly below `p`; `p` itself is not added.
void descendants(const LogicalPlan* p, std::unordered_set<const LogicalPlan*>& out) {
  for (const auto& i : p->inputs) {
    out.insert(i.get());
    descendants(i.get(), out);
  }
}

// Rebuilds the plan with the nodes in `with` exchanged. A replacement is returned without
// descending into it, and `done` remembers finished nodes, so that a node with two parents stays
// one node in the new plan.
LogicalPlanPtr replace(const LogicalPlanPtr& p, const std::unordered_map<const LogicalPlan*, LogicalPlanPtr>& with,
                       std::unordered_map<const LogicalPlan*, LogicalPlanPtr>& done) {
  if (auto it = with.find(p.get()); it != with.end()) return it->second;
  if (auto it = done.find(p.get()); it != done.end()) return it->second;
  std::vector<LogicalPlanPtr> in;
  bool changed = false;
  for (const auto& i : p->inputs) {
    in.push_back(replace(i, with, done));
    changed = changed || in.back() != i;
  }
  auto out = changed ? p->with_new_inputs(std::move(in)) : p;
  done.emplace(p.get(), out);
  return out;
}

class CommonSubplan final : public OptimizerRule {
 public:
  std::string name() const override { return "common_subplan"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    std::vector<LogicalPlanPtr> found;
    candidates(plan, found);
    if (found.size() < 2) return {plan, false};
    std::unordered_map<const LogicalPlan*, LogicalPlanPtr> with;
    std::unordered_set<const LogicalPlan*> taken;
    for (size_t i = 0; i < found.size(); ++i) {
      if (taken.count(found[i].get())) continue;
      // A subplan cannot be shared with a part of itself, so candidates below this one are passed
      // over.
      std::unordered_set<const LogicalPlan*> below;
      descendants(found[i].get(), below);
      LogicalPlanPtr united = found[i];
      std::vector<LogicalPlanPtr> members{found[i]};
      for (size_t j = i + 1; j < found.size(); ++j) {
        if (taken.count(found[j].get()) || below.count(found[j].get())) continue;
        LogicalPlanPtr u;
        try {
          // The comparison is with the plan widened so far, not with the first member, so `united`
          // covers the columns of every member accepted up to here.
          u = unite(united, found[j]);
        } catch (const base::Error&) {
          // The widened plan could not be built (its columns would clash): the two
          // stay apart, as they were.
          continue;
        }
        if (!u) continue;
        united = u;
        members.push_back(found[j]);
      }
      // The estimate is for the widened plan. Nothing is marked as taken here, so smaller
      // candidates below these members still get their turn.
      if (members.size() < 2 || estimated_bytes(*united) > kMaxSharedBytes) continue;
      auto shared = make_shared_result(united, "subplan");
      // Replacements are gathered here first, so that a column missing from the shared result
      // drops the whole group and leaves `with` untouched.
      std::vector<std::pair<const LogicalPlan*, LogicalPlanPtr>> local;
      bool ok = true;
      for (const auto& m : members) {
        std::vector<ExprPtr> cols;
        // Every member gets back its own columns in its own order, so the nodes above it see the
        // schema they were built on.
        for (const auto& c : m->schema->columns()) {
          if (!shared->schema->has_column(c)) ok = false;
          cols.push_back(col(c));
        }
        if (!ok) break;
        local.emplace_back(m.get(), make_projection(shared, std::move(cols)));
      }
      if (!ok) continue;
      for (const auto& m : members) {
        // Nodes below a member leave the plan together with it, so they must not form groups of
        // their own afterwards.
        taken.insert(m.get());
        descendants(m.get(), taken);
      }
      for (auto& [k, v] : local) with.emplace(k, std::move(v));
    }
    if (with.empty()) return {plan, false};
    std::unordered_map<const LogicalPlan*, LogicalPlanPtr> done;
    return {replace(plan, with, done), true};
  }
};

}  // namespace

OptimizerRulePtr make_common_subplan_rule() { return std::make_shared<CommonSubplan>(); }

}  // namespace engine
