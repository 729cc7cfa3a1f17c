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

// The schema a node's expressions read: its input's, both inputs' for a join.
DFSchemaPtr input_schema_of(const LogicalPlan& p) {
  if (p.inputs.size() == 1) return p.inputs[0]->schema;
  if (p.inputs.size() == 2) {
    try {
      return p.inputs[0]->schema->join(*p.inputs[1]->schema);
    } catch (const base::Error&) {
      // Sides whose names clash (a semi join's): the expressions keep their types unknown.
      return DFSchema::empty();
    }
  }
  return p.schema ? p.schema : DFSchema::empty();
}

// Whether a condition is never TRUE (see cannot_be_true).
bool never_true(const ExprPtr& cond) { return cannot_be_true(*cond); }

// `kept` with the columns of `p`'s other side as NULLs: the rows of an outer join
// whose condition never holds.
LogicalPlanPtr null_extended(const LogicalPlan& p, size_t kept) {
  const auto& in = p.inputs[kept];
  size_t offset = kept == 0 ? 0 : p.inputs[0]->schema->size();
  std::vector<ExprPtr> exprs;
  for (size_t i = 0; i < p.schema->size(); ++i) {
    const auto& f = p.schema->field(i);
    if (i >= offset && i < offset + in->schema->size()) {
      exprs.push_back(col(in->schema->field(i - offset).column()));
      continue;
    }
    auto null = lit(ScalarValue::null_of(f.field->type()));
    exprs.push_back(f.qualifier ? qualified_alias(null, *f.qualifier, f.name()) : alias(null, f.name()));
  }
  return make_projection(in, std::move(exprs));
}

// A join whose condition is constant FALSE (or NULL) matches no pair: an inner or
// semi join has no rows, an anti join keeps its side, an outer join null-extends
// its preserved side. The other side is not computed (nor the keys of either).
LogicalPlanPtr fold_false_join(const LogicalPlanPtr& j) {
  if (!j->predicate || !never_true(j->predicate)) return nullptr;
  switch (j->join_type) {
    case JoinType::Inner:
    case JoinType::LeftSemi:
    case JoinType::RightSemi:
      return make_empty_relation(false, j->schema);
    case JoinType::LeftAnti:
      return j->inputs[0];
    case JoinType::RightAnti:
      return j->inputs[1];
    case JoinType::Left:
      return null_extended(*j, 0);
    case JoinType::Right:
      return null_extended(*j, 1);
    default:
      return nullptr;
  }
}

// Whether a CASE has no operand and only Boolean constants as results, the first
// TRUE and every other FALSE or NULL.
bool true_only_first(const Expr& x) {
  if (x.kind != ExprKind::Case || x.has_operand || x.args.size() < 2) return false;
  auto unknown_or_false = [](const ExprPtr& e) {
    return e->kind == ExprKind::Literal && (is_bool_lit(e, false) ||
                                            (e->value.is_null() && e->value.data_type()->id() == arrow::Type::Boolean));
  };
  if (!is_bool_lit(x.args[1], true)) return false;
  size_t end = x.args.size() - (x.has_else ? 1 : 0);
  for (size_t i = 3; i < end; i += 2)
    if (!unknown_or_false(x.args[i])) return false;
  return !x.has_else || unknown_or_false(x.args.back());
}

// A term of a filter keeps the rows where it is TRUE, which tells apart neither NULL
// from FALSE nor the branches that give them: CASE WHEN c THEN TRUE WHEN ... THEN
// NULL ELSE FALSE END keeps the rows c keeps, and its negation those where no
// condition holds. The conditions the filter no longer evaluates are those whose
// values could not change which rows pass (EXISTS stays EXISTS, for the joins
// decorrelation makes of them).
ExprPtr filter_term(const ExprPtr& t) {
  if (true_only_first(*t)) return t->args[0];
  if (t->kind == ExprKind::Not && true_only_first(*t->args[0])) {
    // FALSE, which NOT makes TRUE, only from the ELSE: every later result NULL.
    const auto& c = *t->args[0];
    size_t end = c.args.size() - (c.has_else ? 1 : 0);
    if (!c.has_else || !is_bool_lit(c.args.back(), false)) return t;
    for (size_t i = 3; i < end; i += 2)
      if (!c.args[i]->value.is_null()) return t;
    std::vector<ExprPtr> none;
    for (size_t i = 0; i + 1 < end; i += 2) {
      const auto& w = c.args[i];
      // EXISTS is never NULL: NOT EXISTS is its IS NOT TRUE.
      none.push_back(w->kind == ExprKind::Exists ? exists(w->subquery, !w->negated) : unary(ExprKind::IsNotTrue, w));
    }
    return conjunction(none);
  }
  return t;
}

class SimplifyExpressions final : public OptimizerRule {
 public:
  std::string name() const override { return "simplify_expressions"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      bool changed = false;
      auto in = input_schema_of(*p);
      auto q = rewrite_node_exprs(
          p, [&](const ExprPtr& e) { return simplify_expr(e, *in); }, &changed);
      if (q->kind == PlanKind::Filter) {
        bool terms_changed = false;
        std::vector<ExprPtr> terms;
        for (const auto& t : split_conjunction(q->predicate)) {
          auto r = filter_term(t);
          terms_changed = terms_changed || r != t;
          for (const auto& u : split_conjunction(r)) terms.push_back(u);
        }
        if (terms_changed) {
          q = make_filter(q->inputs[0], conjunction(terms));
          changed = true;
        }
        if (is_bool_lit(q->predicate, true)) return q->inputs[0];
        if (never_true(q->predicate)) return make_empty_relation(false, q->schema);
      }
      if (q->kind == PlanKind::Join) {
        if (auto r = fold_false_join(q)) return r;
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

namespace {

bool is_null_lit(const ExprPtr& e) { return e->kind == ExprKind::Literal && e->value.is_null(); }

// Operators whose result is NULL whenever an operand is NULL.
bool strict_operator(Operator op) {
  switch (op) {
    case Operator::BitwiseAnd:
    case Operator::BitwiseOr:
    case Operator::BitwiseXor:
    case Operator::BitwiseShiftLeft:
    case Operator::BitwiseShiftRight:
      return true;
    case Operator::IsDistinctFrom:
    case Operator::IsNotDistinctFrom:
      return false;
    default:
      return is_comparison(op) || is_arithmetic(op);
  }
}

// The type `e` yields over `schema`; null when it cannot be told.
arrow::DataTypePtr type_of(const Expr& e, const DFSchema& schema) {
  try {
    return e.get_type(schema);
  } catch (const base::Error&) {
    // A column the schema lacks (the expression of a node whose input is not known
    // here): no rewrite that needs the type.
    return nullptr;
  }
}

// `r` standing for `x`: of x's type, cast where it has another. Null when a type
// is not known.
ExprPtr as_type_of(const Expr& x, ExprPtr r, const DFSchema& schema) {
  auto want = type_of(x, schema);
  auto have = type_of(*r, schema);
  if (!want || !have) return nullptr;
  if (want->equals(*have)) return r;
  if (r->kind == ExprKind::Literal && r->value.is_null()) return lit(ScalarValue::null_of(want));
  return cast(std::move(r), want);
}

ExprPtr typed_null(const Expr& x, const DFSchema& schema) {
  auto t = type_of(x, schema);
  return t ? lit(ScalarValue::null_of(t)) : nullptr;
}

// CASE with constant conditions: branches that never match go, the first that
// always matches ends the CASE, and with no branch left it is its ELSE value (NULL
// without one). The branches left out are those run time would never evaluate.
ExprPtr simplify_case(const Expr& x, const DFSchema& schema) {
  size_t end = x.args.size() - (x.has_else ? 1 : 0);
  ExprPtr operand = x.has_operand ? x.args[0] : nullptr;
  bool operand_null = operand && is_null_lit(operand);
  std::vector<std::pair<ExprPtr, ExprPtr>> whens;
  ExprPtr else_expr = x.has_else ? x.args.back() : nullptr;
  bool changed = false;
  for (size_t i = x.has_operand ? 1 : 0; i + 1 < end; i += 2) {
    const auto& w = x.args[i];
    const auto& t = x.args[i + 1];
    // A NULL operand equals nothing, and a NULL WHEN value matches nothing. A
    // constant operand and a constant WHEN value compare as the condition they are.
    ExprPtr cond = w;
    if (operand && !operand_null && !is_null_lit(w) && operand->kind == ExprKind::Literal &&
        w->kind == ExprKind::Literal) {
      cond = simplify_expr(binary_expr(operand, Operator::Eq, w));
    }
    bool never = operand && cond == w ? (operand_null || is_null_lit(w))
                                      : (is_null_lit(cond) || is_bool_lit(cond, false));
    if (never) {
      changed = true;
      continue;
    }
    if ((!operand || cond != w) && is_bool_lit(cond, true)) {
      else_expr = t;
      changed = true;
      break;
    }
    whens.emplace_back(w, t);
  }
  if (!changed) return nullptr;
  if (whens.empty()) return else_expr ? as_type_of(x, else_expr, schema) : typed_null(x, schema);
  return as_type_of(x, case_expr(operand, std::move(whens), else_expr), schema);
}

bool is_call_of(const Expr& x, std::initializer_list<std::string_view> names) {
  if (!x.scalar_fn) return false;
  auto n = x.scalar_fn->name();
  for (auto m : names)
    if (n == m) return true;
  return false;
}

// coalesce/nvl/ifnull: NULL arguments are skipped, and a non-NULL constant ends
// the list (the arguments after it are never needed); first, it is the answer.
ExprPtr simplify_coalesce(const Expr& x, const DFSchema& schema) {
  std::vector<ExprPtr> args;
  bool changed = false;
  for (const auto& a : x.args) {
    if (is_null_lit(a)) {
      changed = true;
      continue;
    }
    args.push_back(a);
    if (a->kind == ExprKind::Literal) break;
  }
  size_t kept_from_input = 0;
  for (const auto& a : x.args) kept_from_input += is_null_lit(a) ? 0 : 1;
  changed = changed || args.size() < kept_from_input;
  if (!changed) return nullptr;
  if (args.empty()) return typed_null(x, schema);
  if (args.size() == 1) return as_type_of(x, args[0], schema);
  // The call with fewer arguments: a copy whose argument list is replaced whole
  // (with_children fills the children it has, one for one).
  auto call = std::make_shared<Expr>(x);
  call->args = std::move(args);
  return as_type_of(x, std::move(call), schema);
}

// nullif(a, b): NULL for a NULL a, and a itself when b is NULL (a = NULL never holds).
ExprPtr simplify_nullif(const Expr& x, const DFSchema& schema) {
  if (x.args.size() != 2) return nullptr;
  if (is_null_lit(x.args[0])) return typed_null(x, schema);
  if (is_null_lit(x.args[1])) return as_type_of(x, x.args[0], schema);
  return nullptr;
}

// x BETWEEN low AND high with x and one bound constant: a bound x fails settles
// the answer (FALSE, TRUE when negated) whatever the other bound is; a bound x
// meets leaves the comparison with the other one.
ExprPtr simplify_between(const Expr& x, const DFSchema& schema) {
  const auto& v = x.args[0];
  if (is_null_lit(v)) return typed_null(x, schema);
  if (v->kind != ExprKind::Literal) return nullptr;
  ExprPtr rest;
  for (size_t side = 1; side <= 2; ++side) {
    const auto& b = x.args[side];
    if (b->kind != ExprKind::Literal) continue;
    auto c = simplify_expr(binary_expr(v, side == 1 ? Operator::GtEq : Operator::LtEq, b));
    if (!is_bool_lit(c, true) && !is_bool_lit(c, false)) continue;
    if (is_bool_lit(c, false)) return lit_bool(x.negated);
    rest = binary_expr(v, side == 1 ? Operator::LtEq : Operator::GtEq, x.args[side == 1 ? 2 : 1]);
  }
  if (!rest) return nullptr;
  return x.negated ? not_(rest) : rest;
}

// Rewrites of one node whose operands are simplified already.
ExprPtr simplify_node(const ExprPtr& x, const DFSchema& schema) {
  switch (x->kind) {
    case ExprKind::BinaryExpr:
      if (strict_operator(x->op) && (is_null_lit(x->args[0]) || is_null_lit(x->args[1]))) return typed_null(*x, schema);
      return nullptr;
    case ExprKind::Like:
    case ExprKind::SimilarTo:
      for (const auto& a : x->args)
        if (is_null_lit(a)) return typed_null(*x, schema);
      return nullptr;
    case ExprKind::InList:
      return is_null_lit(x->args[0]) ? typed_null(*x, schema) : nullptr;
    case ExprKind::Between:
      return simplify_between(*x, schema);
    case ExprKind::Case:
      return simplify_case(*x, schema);
    case ExprKind::ScalarFunction:
      if (is_call_of(*x, {"coalesce", "nvl", "ifnull"})) return simplify_coalesce(*x, schema);
      if (is_call_of(*x, {"nullif"})) return simplify_nullif(*x, schema);
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

bool cannot_be_true(const Expr& e) {
  auto null_or_false = [](const Expr& x) {
    return x.kind == ExprKind::Literal &&
           (x.value.is_null() || (x.value.data_type()->id() == arrow::Type::Boolean && !x.value.bool_value()));
  };
  auto null = [](const ExprPtr& x) { return x->kind == ExprKind::Literal && x->value.is_null(); };
  switch (e.kind) {
    case ExprKind::Literal:
      return null_or_false(e);
    case ExprKind::BinaryExpr:
      if (e.op == Operator::And) return cannot_be_true(*e.args[0]) || cannot_be_true(*e.args[1]);
      if (e.op == Operator::Or) return cannot_be_true(*e.args[0]) && cannot_be_true(*e.args[1]);
      return false;
    case ExprKind::Between:
      // x >= low AND x <= high: a NULL anywhere leaves it NULL or FALSE. Negated,
      // x < low OR x > high, only a NULL x or two NULL bounds do.
      if (null(e.args[0])) return true;
      return e.negated ? null(e.args[1]) && null(e.args[2]) : null(e.args[1]) || null(e.args[2]);
    case ExprKind::IsTrue:
      return cannot_be_true(*e.args[0]);
    default:
      return false;
  }
}

ExprPtr simplify_expr(const ExprPtr& e) { return simplify_expr(e, *DFSchema::empty()); }

ExprPtr simplify_expr(const ExprPtr& e, const DFSchema& schema) {
  return transform_up(e,
                      [&](const ExprPtr& x) -> ExprPtr {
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
                        // Constant conditions and NULL operands: the parts no answer needs go
                        // before anything evaluates them.
                        if (auto r = simplify_node(x, schema)) return simplify_expr(r, schema);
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
