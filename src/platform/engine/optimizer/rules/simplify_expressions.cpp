// Constant folding and Boolean simplification of every expression, and filters
// whose condition became a constant.

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/engine/catalog/catalog.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/constant_result.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/optimizer/rules/rule_util.h"
#include "platform/engine/physical/expr.h"

namespace engine {
using namespace rule_util;

namespace {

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
                        // A written list of constants is the value its make_array call folds to.
                        if (x->kind == ExprKind::Literal) return x->list_call ? lit(x->value) : nullptr;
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
                          // A large string stays an expression: as a literal it would be held
                          // once more in the plan, and again by each use, outside the query's
                          // memory accounting.
                          if (v.is_array() ? large_constant(*v.array()) : large_constant(v.scalar())) {
                            return nullptr;
                          }
                          return lit(v.is_array() ? ScalarValue::from_array(*v.array(), 0) : v.scalar());
                        } catch (const base::Error&) {
                          // Leave expressions that fail (division by zero, bad casts) to fail at run time, where
                          // they may never be reached.
                          return nullptr;
                        }
                      })
      .expr;
}

OptimizerRulePtr make_simplify_expressions() { return std::make_shared<SimplifyExpressions>(); }

}  // namespace engine
