// WITH: common table expressions, recursive ones, and queries computed once for
// all their references.

#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/engine/common/stack_check.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/recursive_query.h"
#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

namespace {

bool reads_table(const LogicalPlanPtr& p, const TableProvider* table) {
  if (p->kind == PlanKind::TableScan && p->source.get() == table) return true;
  for (const auto& i : p->inputs)
    if (reads_table(i, table)) return true;
  return false;
}

// The places a recursive term may not read its work table from: below an
// aggregation, or on the side of an outer join that is padded with nulls.
void check_recursive_term(const LogicalPlanPtr& p, const TableProvider* work_table, const std::string& name) {
  if (!reads_table(p, work_table)) return;
  if (p->kind == PlanKind::Aggregate) plan_err("aggregate functions are not allowed in a recursive query's recursive term");
  if (p->kind == PlanKind::Join) {
    bool left = p->join_type == JoinType::Right || p->join_type == JoinType::Full;
    bool right = p->join_type == JoinType::Left || p->join_type == JoinType::Full;
    if ((left && reads_table(p->inputs[0], work_table)) || (right && reads_table(p->inputs[1], work_table)))
      plan_err("recursive reference to query \"{}\" must not appear within an outer join", name);
  }
  for (const auto& i : p->inputs) check_recursive_term(i, work_table, name);
}

}  // namespace

// WITH RECURSIVE name AS (static-term UNION [ALL] recursive-term): the recursive
// query under the CTE's name, or null when the definition never refers to its own
// name (then it is an ordinary CTE).
LogicalPlanPtr Planner::recursive_cte(const s::Cte& cte, const std::string& name, const Scope& scope) {
  const s::Query& q = *cte.query;
  const auto* op = q.body->as<s::SetOperation>();
  SelfReference self;
  self.name = name;
  self.subquery_depth = subquery_depth_;
  Scope inner;
  inner.parent = &scope;
  inner.self = &self;
  if (!op || op->op != s::SetOperator::Union || q.with) {
    // Planned only to find a reference to itself, which this form does not allow.
    self.error = fmt::format(
        "recursive query \"{}\" does not have the form non-recursive-term UNION [ALL] recursive-term", name);
    query(q, inner);
    return nullptr;
  }
  self.error = fmt::format("recursive reference to query \"{}\" must not appear within its non-recursive term", name);
  auto static_term = set_expr(*op->left, inner);
  const auto& columns = cte.alias.columns;
  if (columns.size() > static_term->schema->size()) {
    plan_err("Source table contains {} columns but only {} names given as column alias", static_term->schema->size(),
             columns.size());
  }
  // The static term's columns under their final names, unqualified.
  std::vector<ExprPtr> named;
  std::vector<arrow::FieldPtr> work_fields;
  for (size_t i = 0; i < static_term->schema->size(); ++i) {
    const auto& f = static_term->schema->field(i);
    std::string n = i < columns.size() ? normalize(columns[i]) : f.name();
    named.push_back(alias(col(f.column()), n));
    // The work table holds rows of both terms: any column may be null.
    work_fields.push_back(arrow::field(n, f.field->type(), true));
  }
  static_term = make_projection(static_term, named);
  auto work_table = std::make_shared<WorkTableProvider>(name, arrow::schema(work_fields));
  self.error.clear();
  self.work_table = make_table_scan(name, work_table);
  auto recursive_term = set_expr(*op->right, inner);
  if (self.uses == 0) return nullptr;

  if (!q.order_by.empty()) not_impl_err("ORDER BY in a recursive query");
  if (q.limit || q.offset || q.fetch) not_impl_err("LIMIT or OFFSET in a recursive query");
  check_recursive_term(recursive_term, work_table.get(), name);
  const auto& ss = *static_term->schema;
  const auto& rs = *recursive_term->schema;
  if (ss.size() != rs.size()) {
    plan_err("UNION queries have different number of columns: left has {} columns whereas right has {} columns",
             ss.size(), rs.size());
  }
  // The recursive term's rows take the static term's column types.
  std::vector<ExprPtr> coerced;
  bool cast_any = false;
  for (size_t i = 0; i < ss.size(); ++i) {
    const auto& want = ss.field(i).field->type();
    const auto& have = rs.field(i).field->type();
    auto c = col(rs.field(i).column());
    if (!have->equals(*want)) {
      if (want->id() == arrow::Type::Null || !common_type(want, have)) {
        plan_err("recursive query \"{}\" column {} has type {} in non-recursive term but type {} in recursive term",
                 name, i + 1, want->to_string(), have->to_string());
      }
      c = cast(c, want);
      cast_any = true;
    }
    coerced.push_back(alias(c, ss.field(i).name()));
  }
  if (cast_any) recursive_term = make_projection(recursive_term, coerced);
  bool distinct = op->quantifier != s::SetQuantifier::All;
  return make_subquery_alias(make_recursive_query(name, static_term, recursive_term, distinct, work_table), name);
}

namespace {

// Whether keeping a plan's rows pays: it groups, joins, sorts, limits or runs a
// recursive query, or calls a volatile function (whose values every reference must
// see alike). Scans, filters and projections alone run again as cheaply as kept
// rows are read, and keeping them would hold whole tables in memory.
bool worth_keeping(const LogicalPlan& p) {
  switch (p.kind) {
    case PlanKind::Aggregate:
    case PlanKind::Join:
    case PlanKind::CrossJoin:
    case PlanKind::Window:
    case PlanKind::Distinct:
    case PlanKind::Sort:
    case PlanKind::Limit:
    case PlanKind::RecursiveQuery:
    case PlanKind::Extension:
      return true;
    default:
      break;
  }
  for (const auto& e : p.expressions()) {
    if (!e) continue;
    if (e->is_volatile()) return true;
    if (expr_any(e, [](const Expr& x) { return x.subquery != nullptr; })) return true;
  }
  for (const auto& i : p.inputs)
    if (worth_keeping(*i)) return true;
  return false;
}

// Whether a WITH query is computed once for all its references: not when it reads
// columns of an enclosing query (its rows differ per outer row) nor inside a
// recursive query's definition (its rows may differ per round).
bool shareable(const Scope& scope, const LogicalPlanPtr& plan) {
  for (const Scope* s = &scope; s; s = s->parent)
    if (s->self) return false;
  return worth_keeping(*plan) && free_outer_references(plan).empty();
}

// The plan with the SharedResult nodes of `ids` replaced by their inputs, in
// subqueries too. Nodes met twice are rewritten once.
LogicalPlanPtr inline_shared(const LogicalPlanPtr& p, const std::set<uint64_t>& ids,
                             std::unordered_map<const LogicalPlan*, LogicalPlanPtr>& done) {
  if (auto it = done.find(p.get()); it != done.end()) return it->second;
  LogicalPlanPtr out;
  if (p->kind == PlanKind::SharedResult && ids.count(p->shared_id)) {
    out = inline_shared(p->inputs[0], ids, done);
  } else {
    std::vector<LogicalPlanPtr> in;
    bool changed = false;
    for (const auto& i : p->inputs) {
      in.push_back(inline_shared(i, ids, done));
      changed = changed || in.back() != i;
    }
    out = changed ? p->with_new_inputs(std::move(in)) : p;
    out = map_plan_expressions(
        out,
        [&](const ExprPtr& e) {
          return transform_up(e,
                              [&](const ExprPtr& x) -> ExprPtr {
                                if (!x->subquery) return nullptr;
                                auto sub = inline_shared(x->subquery, ids, done);
                                if (sub == x->subquery) return nullptr;
                                auto c = std::make_shared<Expr>(*x);
                                c->subquery = std::move(sub);
                                return c;
                              })
              .expr;
        },
        nullptr);
  }
  done.emplace(p.get(), out);
  return out;
}

}  // namespace

LogicalPlanPtr Planner::query(const s::Query& q, const Scope& outer) {
  if (stack_nearly_full()) return walk_on_new_stack("planning a query", [&] { return query(q, outer); });
  Scope scope;
  scope.parent = &outer;
  std::vector<uint64_t> declared;  // the WITH queries computed once for all their references
  if (q.with) {
    for (const auto& cte : q.with->ctes) {
      std::string name = normalize(cte.alias.name);
      if (scope.ctes.count(name)) plan_err("WITH query name \"{}\" specified more than once", name);
      if (q.with->recursive) {
        if (auto plan = recursive_cte(cte, name, scope)) {
          scope.ctes[name] = plan;
          continue;
        }
      }
      Scope inner;
      inner.parent = &scope;
      auto plan = apply_alias(query(*cte.query, inner), cte.alias);
      if (shareable(scope, plan)) {
        plan = make_shared_result(plan, name);
        declared.push_back(plan->shared_id);
      }
      scope.ctes[name] = plan;
    }
  }
  auto plan = query_body(q, scope);
  // A WITH query read once goes in place of its reference, where filters and
  // projections reach into it; one read more often is computed once.
  std::set<uint64_t> once;
  for (auto id : declared)
    if (shared_uses_[id] <= 1) once.insert(id);
  if (once.empty()) return plan;
  std::unordered_map<const LogicalPlan*, LogicalPlanPtr> done;
  return inline_shared(plan, once, done);
}

}  // namespace engine::sql_planning
