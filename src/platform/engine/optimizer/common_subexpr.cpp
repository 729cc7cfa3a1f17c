// Common sub-expressions of one node computed once, in a projection below it.

#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/optimizer/optimizer.h"

namespace engine {

namespace {

// What a node's subtree holds that keeps it in place, and a hash of its structure
// (equal expressions hash alike), found once per node: asking each node of a long
// AND/OR chain about its whole subtree cost time in the square of the chain.
class Subtrees {
 public:
  struct Info {
    uint64_t hash = 0;
    // Something in the subtree may change between calls or reaches outside the
    // node's input.
    bool blocked = false;
  };

  Info info(const Expr& e) {
    if (auto it = memo_.find(&e); it != memo_.end()) return it->second;
    Info out;
    out.blocked = blocks(e);
    uint64_t h = mix(static_cast<uint64_t>(e.kind) * 0x100 + static_cast<uint64_t>(e.op));
    h = mix(h ^ std::hash<std::string>()(e.name));
    h = mix(h ^ std::hash<const void*>()(e.scalar_fn.get()) ^ std::hash<const void*>()(e.aggregate_fn.get()) ^
            std::hash<const void*>()(e.window_fn.get()));
    if (e.kind == ExprKind::Column || e.kind == ExprKind::OuterReferenceColumn || e.kind == ExprKind::Wildcard) {
      h = mix(h ^ std::hash<std::string>()(e.column.name));
    } else if (e.kind == ExprKind::Literal) {
      h = mix(h ^ literal_hash(e.value));
    }
    for (const auto& c : e.children()) {
      Info ci = info(*c);
      out.blocked = out.blocked || ci.blocked;
      h = mix(h + ci.hash);
    }
    out.hash = h;
    memo_.emplace(&e, out);
    return out;
  }

  // A sub-expression worth computing once: not a leaf, not an aggregate or window
  // call (they are what the node computes), nothing whose value may change between
  // calls and nothing that reaches outside the node's input.
  bool hoistable(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Column:
      case ExprKind::OuterReferenceColumn:
      case ExprKind::Literal:
      case ExprKind::Alias:
      case ExprKind::Wildcard:
      case ExprKind::Placeholder:
      case ExprKind::AggregateFunction:
      case ExprKind::WindowFunction:
      case ExprKind::ScalarSubquery:
      case ExprKind::InSubquery:
      case ExprKind::Exists:
      case ExprKind::GroupingSet:
        return false;
      case ExprKind::Cast:
      case ExprKind::TryCast:
        // Casting a column costs about what reading a computed one does.
        if (e.args[0]->kind == ExprKind::Column || e.args[0]->kind == ExprKind::Literal) return false;
        break;
      default:
        break;
    }
    return !info(e).blocked;
  }

 private:
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }

  // A literal by its text; a list (a vector constant of hundreds of numbers, whose
  // text costs more than the rest of the pass) by its type and length only: equal
  // hashes are compared in full.
  static uint64_t literal_hash(const ScalarValue& v) {
    if (!v.is_null() && v.data_type()->id() == arrow::Type::List) {
      auto n = static_cast<uint64_t>(v.array_value()->as<arrow::ListArray>().value_length(0));
      return mix(n + 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(arrow::Type::List));
    }
    return std::hash<std::string>()(v.to_string());
  }

  static bool blocks(const Expr& x) {
    switch (x.kind) {
      case ExprKind::OuterReferenceColumn:
      case ExprKind::AggregateFunction:
      case ExprKind::WindowFunction:
      case ExprKind::Placeholder:
      case ExprKind::Wildcard:
      case ExprKind::GroupingSet:
        return true;
      case ExprKind::ScalarFunction:
        return x.scalar_fn->signature().volatility == Volatility::Volatile;
      default:
        return x.subquery != nullptr;
    }
  }

  // Keyed by node: the expressions of the node being rewritten hold every node alive.
  std::unordered_map<const Expr*, Info> memo_;
};

// Functions that may leave arguments after the first unevaluated for some rows.
bool lazy_function(const Expr& e) {
  return e.kind == ExprKind::ScalarFunction && e.scalar_fn && e.scalar_fn->short_circuits();
}

struct Occurrences {
  ExprPtr expr;
  int always = 0;       // in positions evaluated for every row
  int conditional = 0;  // under a CASE branch, the right of AND/OR, a lazy argument, a FILTER
};

class Counter {
 public:
  explicit Counter(Subtrees& subtrees) : subtrees_(subtrees) {}

  void visit(const ExprPtr& e, bool conditional) {
    if (subtrees_.hoistable(*e)) record(e, conditional);
    switch (e->kind) {
      case ExprKind::ScalarSubquery:
      case ExprKind::InSubquery:
      case ExprKind::Exists:
        return;
      case ExprKind::BinaryExpr:
        if (e->op == Operator::And || e->op == Operator::Or) {
          visit(e->args[0], conditional);
          visit(e->args[1], true);
          return;
        }
        break;
      case ExprKind::Case: {
        // The operand and the first condition are always evaluated; the rest only for
        // the rows that reach them.
        size_t first = e->has_operand ? 2 : 1;
        for (size_t i = 0; i < e->args.size(); ++i) visit(e->args[i], conditional || i >= first);
        return;
      }
      case ExprKind::AggregateFunction:
      case ExprKind::WindowFunction:
        if (e->filter) {
          visit(e->filter, conditional);
          for (const auto& c : e->children())
            if (c != e->filter) visit(c, true);
          return;
        }
        break;
      default:
        if (lazy_function(*e)) {
          for (size_t i = 0; i < e->args.size(); ++i) visit(e->args[i], conditional || i > 0);
          return;
        }
        break;
    }
    for (const auto& c : e->children()) visit(c, conditional);
  }

  // The expressions to compute once, in first-seen order: seen at least twice, at
  // least once where they are evaluated anyway (or twice there when `strict`).
  std::vector<ExprPtr> common(bool strict) const {
    std::vector<ExprPtr> out;
    for (const auto& o : entries_) {
      bool hoist = strict ? o.always >= 2 : (o.always >= 2 || (o.always >= 1 && o.conditional >= 1));
      if (hoist) out.push_back(o.expr);
    }
    return out;
  }

 private:
  void record(const ExprPtr& e, bool conditional) {
    auto& bucket = by_hash_[subtrees_.info(*e).hash];
    for (size_t i : bucket) {
      if (expr_equal(*entries_[i].expr, *e)) {
        (conditional ? entries_[i].conditional : entries_[i].always)++;
        return;
      }
    }
    bucket.push_back(entries_.size());
    entries_.push_back({e, conditional ? 0 : 1, conditional ? 1 : 0});
  }

  Subtrees& subtrees_;
  std::vector<Occurrences> entries_;
  std::unordered_map<uint64_t, std::vector<size_t>> by_hash_;
};

bool same_schema(const DFSchema& a, const DFSchema& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a.field(i).column() == b.field(i).column())) return false;
    if (!a.field(i).field->type()->equals(*b.field(i).field->type())) return false;
  }
  return true;
}

bool has_field_named(const DFSchema& s, const std::string& name) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s.field(i).name() == name) return true;
  return false;
}

std::vector<ExprPtr> columns_of(const DFSchema& s) {
  std::vector<ExprPtr> out;
  for (const auto& c : s.columns()) out.push_back(col(c));
  return out;
}

LogicalPlanPtr eliminate(const LogicalPlanPtr& p) {
  if (p->kind != PlanKind::Projection && p->kind != PlanKind::Filter && p->kind != PlanKind::Aggregate &&
      p->kind != PlanKind::Window) {
    return nullptr;
  }
  auto exprs = p->expressions();
  for (const auto& e : exprs) {
    // Subqueries are turned into joins first; grouping sets expand into several
    // aggregations the input projection would have to serve alike.
    if (expr_any(e, [](const Expr& x) { return x.subquery != nullptr || x.kind == ExprKind::GroupingSet; }))
      return nullptr;
  }
  Subtrees subtrees;
  Counter counter(subtrees);
  for (const auto& e : exprs) counter.visit(e, false);
  // A filter gets a projection on each side for its common expressions: only worth it
  // when they are certainly computed twice.
  auto common = counter.common(p->kind == PlanKind::Filter);
  if (common.empty()) return nullptr;

  const auto& input = p->inputs[0];
  // Names no column in scope has, so no reference becomes ambiguous.
  std::set<std::string> taken;
  for (const auto& e : exprs)
    for (const auto& c : e->columns()) taken.insert(c.name);
  std::vector<std::string> names;
  size_t next = 1;
  for (size_t i = 0; i < common.size(); ++i) {
    std::string n;
    do {
      n = fmt::format("__common_expr_{}", next++);
    } while (has_field_named(*input->schema, n) || has_field_named(*p->schema, n) || taken.count(n));
    names.push_back(std::move(n));
  }
  std::vector<bool> used(common.size(), false);
  std::vector<uint64_t> common_hash;
  for (const auto& c : common) common_hash.push_back(subtrees.info(*c).hash);
  auto replace = [&](const ExprPtr& e) {
    return transform_down(e,
                          [&](const ExprPtr& x) -> ExprPtr {
                            if (!subtrees.hoistable(*x)) return nullptr;
                            uint64_t h = subtrees.info(*x).hash;
                            for (size_t i = 0; i < common.size(); ++i) {
                              if (common_hash[i] == h && expr_equal(*common[i], *x)) {
                                used[i] = true;
                                return col(Column(std::nullopt, names[i]));
                              }
                            }
                            return nullptr;
                          })
        .expr;
  };

  try {
    LogicalPlanPtr out;
    auto rewrite_all = [&](const std::vector<ExprPtr>& in) {
      std::vector<ExprPtr> r;
      for (const auto& e : in) r.push_back(keep_output_name(e, replace(e)));
      return r;
    };
    // The rewritten node's expressions first, so only the common expressions it
    // still uses go into the projection.
    std::vector<ExprPtr> a, b;
    ExprPtr pred;
    switch (p->kind) {
      case PlanKind::Projection:
      case PlanKind::Window:
        a = rewrite_all(p->exprs);
        break;
      case PlanKind::Aggregate:
        a = rewrite_all(p->exprs);
        b = rewrite_all(p->aggr_exprs);
        break;
      default:
        pred = replace(p->predicate);
        break;
    }
    auto below = columns_of(*input->schema);
    bool any = false;
    for (size_t i = 0; i < common.size(); ++i) {
      if (!used[i]) continue;
      below.push_back(alias(common[i], names[i]));
      any = true;
    }
    if (!any) return nullptr;
    auto inner = make_projection(input, std::move(below));
    switch (p->kind) {
      case PlanKind::Projection:
        out = make_projection(inner, std::move(a));
        break;
      case PlanKind::Window:
        out = make_projection(make_window(inner, std::move(a)), columns_of(*p->schema));
        break;
      case PlanKind::Aggregate:
        out = make_aggregate(inner, std::move(a), std::move(b));
        break;
      default:
        out = make_projection(make_filter(inner, pred), columns_of(*p->schema));
        break;
    }
    if (!same_schema(*out->schema, *p->schema)) return nullptr;
    return out;
  } catch (const base::Error&) {
    // An input whose columns a projection cannot list again (duplicate names) keeps
    // its expressions as they are.
    return nullptr;
  }
}

class CommonSubexprEliminate final : public OptimizerRule {
 public:
  std::string name() const override { return "common_sub_expression_eliminate"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, eliminate);
  }
};

}  // namespace

bool is_common_expr_column(const Column& c) { return c.name.rfind("__common_expr_", 0) == 0; }

OptimizerRulePtr make_common_subexpr_eliminate() { return std::make_shared<CommonSubexprEliminate>(); }

}  // namespace engine
