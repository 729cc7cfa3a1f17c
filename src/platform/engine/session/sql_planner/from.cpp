// FROM: tables, views, CTEs, derived tables, table functions, VALUES and joins.

#include <fmt/format.h>

#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/session/dependent_join.h"
#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

// Turns a FROM clause into one logical plan by folding its items from left to right, so the plan
// built so far becomes the left input of the next item. A plain item is planned alone and then
// joined; a LATERAL subquery or a table function is planned with the left plan's schema in reach
// and becomes a dependent join if it reads it. Aliases are applied last, over the finished item.
// Join planning and aliasing share two records kept in the planner: using_hidden_, the extra
// copies of USING columns, and ambiguous_, the fields whose name occurs twice under one alias.
LogicalPlanPtr Planner::apply_alias(LogicalPlanPtr plan, const std::optional<s::TableAlias>& alias, bool join) {
  if (!alias) return plan;
  const auto& schema = *plan->schema;
  // Fewer names than columns are fine: the columns beyond the list keep the names they have.
  if (alias->columns.size() > schema.size()) {
    plan_err("Source table contains {} columns but only {} names given as column alias", schema.size(),
             alias->columns.size());
  }
  // The columns under the new name: the hidden copies a USING join keeps are no
  // columns of a join given a name; two columns of one name both stay (a reference to the name is
  // ambiguous), the later ones under names of their own.
  std::vector<size_t> kept;
  std::vector<std::string> names;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (join && hidden(schema.field(i))) continue;
    kept.push_back(i);
    names.push_back(i < alias->columns.size() ? normalize(alias->columns[i]) : schema.field(i).name());
  }
  // Names a, b, a give repeats 1, 0, 2. With three of a name the max keeps the middle one at 2, so
  // just the first stays at 1.
  std::vector<int> repeats(names.size(), 0);  // 1: the first of a repeated name, 2: a later one
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (names[i] == names[j]) repeats[i] = 2, repeats[j] = std::max(repeats[j], 1);
  bool renamed = !alias->columns.empty() || kept.size() != schema.size() ||
                 std::any_of(repeats.begin(), repeats.end(), [](int r) { return r != 0; });
  if (renamed) {
    std::vector<ExprPtr> exprs;
    for (size_t k = 0; k < kept.size(); ++k) {
      auto c = col(schema.field(kept[k]).column());
      std::string name = names[k];
      if (repeats[k] == 2) {
        // The search covers the names of all columns and the chosen name is written back, so a, a,
        // a becomes a, a_1, a_2, and a column already called a_1 pushes the second a to a_2.
        auto taken = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
        for (size_t n = 1; taken(name = fmt::format("{}_{}", names[k], n));) ++n;
        names[k] = name;
      }
      // Columns that neither the alias list nor a repeat touches pass through as plain column
      // references. The first of a repeated name gets an alias although its name stays.
      bool same = k >= alias->columns.size() && repeats[k] == 0 && name == schema.field(kept[k]).name();
      exprs.push_back(same ? c : engine::alias(c, name));
    }
    plan = make_projection(plan, exprs);
    // This has to follow make_projection, because the fields recorded are those of the new
    // projection. Its columns are in the order of kept, hence the index k.
    for (size_t k = 0; k < kept.size(); ++k)
      if (repeats[k] == 1) ambiguous_.push_back(plan->schema->field(k).field);
  }
  return make_subquery_alias(plan, normalize(alias->name));
}

LogicalPlanPtr Planner::table_factor(const s::TableFactor& f, const Scope& scope) {
  switch (f.kind) {
    case s::TableFactor::Kind::Table: {
      std::string name = object_name(f.name);
      // A CTE is looked up before the tables and so shadows a table of the same name. A name of
      // several parts skips this step and goes to the table provider.
      if (f.name.parts.size() == 1) {
        if (auto cte = scope.cte(name, subquery_depth_)) {
          // Counts each reference to a shared CTE under its shared_id, before any alias wraps the
          // plan.
          if (cte->kind == PlanKind::SharedResult) ++shared_uses_[cte->shared_id];
          return apply_alias(cte, f.alias);
        }
      }
      auto provider = state_.table_provider(name);
      if (!provider) plan_err("table '{}' not found", name);
      LogicalPlanPtr plan;
      if (auto view = provider->get_logical_plan()) {
        // The view's plan takes the view's own name first, so its columns can be qualified with it
        // when the query gives no alias.
        plan = make_subquery_alias(view, name);
      } else {
        plan = make_table_scan(name, provider);
      }
      return apply_alias(plan, f.alias);
    }
    case s::TableFactor::Kind::Derived: {
      // The new scope links to the enclosing one but gets no outer schema of its own. That is the
      // difference from lateral_join, which sets inner.outer to the columns on its left.
      Scope inner;
      inner.parent = &scope;
      auto plan = query(*f.subquery, inner);
      if (!f.alias) return plan;
      return apply_alias(plan, f.alias);
    }
    // The flag makes apply_alias drop the hidden USING copies, as an aliased join shows each
    // shared column once. Without an alias the plan comes back unchanged, and a name such as t2.id
    // still reaches its copy.
    case s::TableFactor::Kind::NestedJoin:
      return apply_alias(table_with_joins(*f.nested, scope), f.alias, true);
    case s::TableFactor::Kind::Function: {
      std::string name = object_name(f.name);
      auto fn = state_.table_function(name);
      if (!fn) plan_err("table function '{}' not found", name);
      if (f.with_ordinality) {
        if (name != "unnest") not_impl_err("WITH ORDINALITY on the table function {}", name);
        fn = functions::unnest_with_ordinality();
      }
      std::vector<ExprPtr> args;
      bool outer = false;
      for (const auto& a : f.args) {
        if (a.kind != s::FunctionArg::Kind::Expr) plan_err("table function arguments must be expressions");
        // Arguments are planned against an empty schema, so a column in them can come only from
        // the scope, where it shows up as an outer reference.
        args.push_back(expr(*a.expr, *DFSchema::empty(), scope));
        outer = outer || args.back()->contains_outer_reference();
      }
      // Arguments reading columns of earlier FROM items or of an enclosing query are
      // put in per row by the dependent join around the call.
      if (outer) return apply_alias(make_table_function_call(name, fn, std::move(args)), f.alias);
      // With no outer reference the arguments are the same for the whole query, so the function is
      // called here, during planning, and its provider is scanned like a table.
      auto provider = fn->call(args);
      return apply_alias(make_table_scan(name, provider), f.alias);
    }
  }
  return nullptr;
}

LogicalPlanPtr Planner::join(LogicalPlanPtr left, LogicalPlanPtr right, const s::Join& j, const Scope& scope) {
  JoinType type = JoinType::Inner;
  switch (j.kind) {
    case s::JoinKind::Inner:
      type = JoinType::Inner;
      break;
    case s::JoinKind::LeftOuter:
      type = JoinType::Left;
      break;
    case s::JoinKind::RightOuter:
      type = JoinType::Right;
      break;
    case s::JoinKind::FullOuter:
      type = JoinType::Full;
      break;
    case s::JoinKind::LeftSemi:
      type = JoinType::LeftSemi;
      break;
    case s::JoinKind::LeftAnti:
      type = JoinType::LeftAnti;
      break;
    case s::JoinKind::RightSemi:
      type = JoinType::RightSemi;
      break;
    case s::JoinKind::RightAnti:
      type = JoinType::RightAnti;
      break;
    case s::JoinKind::Cross:
      return make_cross_join(left, right);
    default:
      not_impl_err("Unsupported join kind");
  }
  std::vector<std::string> using_cols;
  // NATURAL is turned into a USING list of the visible names both sides have: (id, a) with (id, b)
  // gives id. Hidden copies are left out, or a column merged by an earlier join would match again.
  if (j.natural) {
    for (const auto& lf : left->schema->fields())
      for (const auto& rf : right->schema->fields())
        if (lf.name() == rf.name() && !hidden(lf) && !hidden(rf)) using_cols.push_back(lf.name());
    if (using_cols.empty()) return make_cross_join(left, right);
  }
  for (const auto& u : j.using_) using_cols.push_back(normalize(u));
  if (!using_cols.empty()) {
    std::vector<std::pair<ExprPtr, ExprPtr>> on;
    // Entry k of lcols and of rcols are the positions of the same shared column on the two sides;
    // the loop over the joined schema relies on this pairing.
    std::vector<size_t> lcols, rcols;
    for (const auto& c : using_cols) {
      auto li = find_column(*left->schema, Column(std::nullopt, c));
      auto ri = find_column(*right->schema, Column(std::nullopt, c));
      if (!li || !ri) plan_err("USING column {} is not present on both sides of the join", c);
      lcols.push_back(*li);
      rcols.push_back(*ri);
      on.emplace_back(col(left->schema->field(*li).column()), col(right->schema->field(*ri).column()));
    }
    auto joined = carry_hidden(make_join(left, right, type, on, nullptr), *left, *right);
    // A semi or anti join returns rows of one side, so there is no pair of columns to merge, and
    // the positions used below, left columns first and then right, would not apply.
    if (type == JoinType::LeftSemi || type == JoinType::LeftAnti || type == JoinType::RightSemi ||
        type == JoinType::RightAnti)
      return joined;
    // The shared columns appear once, as in the SQL standard, where the left side
    // has them; each side's own copy stays reachable by its qualified name. A FULL
    // join's merged column, COALESCE of the two, belongs to no table: it has the
    // empty qualifier, which no reference names, so that the copies can stay
    // beside it (a schema holds no unqualified name beside qualified ones).
    std::vector<ExprPtr> exprs;
    // Position i of the joined schema is column i of the left side below nl, and column i - nl of
    // the right side from there on.
    size_t nl = left->schema->size();
    // It is all or nothing: a single shared column without a qualifier on either side means no
    // copies are kept for this join.
    bool copies = true;
    for (size_t k = 0; k < using_cols.size(); ++k)
      copies = copies && left->schema->field(lcols[k]).qualifier && right->schema->field(rcols[k]).qualifier;
    // Adds the column to the output and records it in using_hidden_, unless it already counts as
    // hidden from an earlier join.
    auto keep_hidden = [&](const DFField& f) {
      // An earlier FULL join's merged column is named by no qualified reference.
      if (!copies || !f.qualifier || f.qualifier->empty()) return;
      exprs.push_back(col(f.column()));
      if (!hidden(f)) using_hidden_.emplace_back(*f.qualifier, f.field);
    };
    for (size_t i = 0; i < joined->schema->size(); ++i) {
      const auto& f = joined->schema->field(i);
      // Finds which shared column, if any, position i holds; k equal to using_cols.size() means
      // none. For t1(id, a) and t2(id, b) USING (id), an inner join gives t1.id, t1.a, hidden
      // t2.id, t2.b, and a right join gives hidden t1.id, t2.id, t1.a, t2.b.
      auto u = std::find(i < nl ? lcols.begin() : rcols.begin(), i < nl ? lcols.end() : rcols.end(), i < nl ? i : i - nl);
      size_t k = u - (i < nl ? lcols.begin() : rcols.begin());
      if (k == using_cols.size()) {
        if (hidden(f))
          keep_hidden(f);
        else
          exprs.push_back(col(f.column()));
        continue;
      }
      // In a right join the right column was already put out as the visible one at the left
      // column's place, so adding it here would repeat it.
      if (i >= nl) {
        if (type != JoinType::Right) keep_hidden(f);
        continue;
      }
      const auto& rf = right->schema->field(rcols[k]);
      auto rcol = col(rf.column());
      // The visible value must come from the side that keeps its unmatched rows: the right column
      // for a right join, whose left column is then NULL, either one for a full join, otherwise
      // the left.
      if (type == JoinType::Right) {
        keep_hidden(f);
        exprs.push_back(rcol);
      } else if (type == JoinType::Full) {
        keep_hidden(f);
        auto merged = scalar_function(state_.scalar_function("coalesce"), {col(f.column()), rcol});
        exprs.push_back(copies ? qualified_alias(merged, "", f.name()) : engine::alias(merged, f.name()));
      } else {
        exprs.push_back(col(f.column()));
      }
    }
    return make_projection(joined, exprs);
  }
  if (!j.on) {
    if (type == JoinType::Inner) return make_cross_join(left, right);
    plan_err("Join requires an ON or USING condition");
  }
  // The condition is planned over the columns of both sides, then split below into equality pairs
  // and a remaining filter.
  auto schema = left->schema->join(*right->schema);
  auto cond = expr(*j.on, *schema, scope);
  refuse_aggregates(cond, "JOIN conditions");
  std::vector<std::pair<ExprPtr, ExprPtr>> on;
  std::vector<ExprPtr> rest;
  // The result is a bit mask, 0 when the expression names no column of either side. The left side
  // is asked first, so a column found in both counts as left.
  auto side_of = [&](const ExprPtr& e) {
    int side = 0;  // 1 left, 2 right, 3 both
    for (const auto& c : e->columns()) {
      if (left->schema->index_of_column(c))
        side |= 1;
      else if (right->schema->index_of_column(c))
        side |= 2;
    }
    return side;
  };
  // From t1.id = t2.id AND t2.c = t1.c AND t1.a + t2.b = 10, the first two become pairs, the
  // second swapped so that the left expression comes first. The third has sides 3 and 0 and goes
  // to rest, as do equalities holding outer references.
  for (const auto& t : split_conjunction(cond)) {
    if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq && !t->contains_outer_reference()) {
      int ls = side_of(t->args[0]), rs = side_of(t->args[1]);
      if (ls == 1 && rs == 2) {
        on.emplace_back(t->args[0], t->args[1]);
        continue;
      }
      if (ls == 2 && rs == 1) {
        on.emplace_back(t->args[1], t->args[0]);
        continue;
      }
    }
    rest.push_back(t);
  }
  return carry_hidden(make_join(left, right, type, std::move(on), conjunction(rest)), *left, *right);
}

// Carries the hidden mark through a further join, so that in a chain of USING joins the copies
// from the first stay out of the visible columns of the next.
LogicalPlanPtr Planner::carry_hidden(LogicalPlanPtr joined, const LogicalPlan& left, const LogicalPlan& right) {
  const auto& s = *joined->schema;
  size_t nl = left.schema->size();
  // Columns are matched by position, which works only when the plan is a join holding all columns
  // of both inputs. Other shapes, such as a semi join, are returned as they are.
  if (joined->kind != PlanKind::Join || s.size() != nl + right.schema->size()) return joined;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto& f = s.field(i);
    if (hidden(i < nl ? left.schema->field(i) : right.schema->field(i - nl)) && !hidden(f))
      using_hidden_.emplace_back(*f.qualifier, f.field);
  }
  return joined;
}

// A LATERAL subquery or a table function joined to the relations before it, whose columns it may read.
// Without such a reference it is an ordinary join; with one it runs per distinct
// outer value (an inner or left join; ON conditions move into the subquery).
LogicalPlanPtr Planner::lateral_join(const LogicalPlanPtr& left, const s::TableFactor& f, const s::Join* j,
                                     const Scope& scope) {
  Scope inner;
  inner.parent = &scope;
  // Puts the left columns in reach of the right side, where reading one yields an outer reference.
  // This must be set before the right side is planned.
  inner.outer = left->schema;
  auto right = f.kind == s::TableFactor::Kind::Function ? table_factor(f, inner)
                                                        : apply_alias(query(*f.subquery, inner), f.alias);
  // Only references to the left plan count. One that reads just a query further out leaves this an
  // ordinary join.
  bool reads_left = false;
  for (const auto& c : free_outer_references(right)) reads_left = reads_left || left->schema->has_column(c);
  if (!reads_left) {
    if (!j) return make_cross_join(left, right);
    return join(left, right, *j, scope);
  }
  auto kind = DependentJoinKind::Inner;
  if (j) {
    if (j->natural || !j->using_.empty()) not_impl_err("NATURAL or USING with a LATERAL subquery");
    if (j->kind == s::JoinKind::LeftOuter) {
      kind = DependentJoinKind::Left;
    } else if (j->kind != s::JoinKind::Inner && j->kind != s::JoinKind::Cross) {
      not_impl_err("{} joins with a LATERAL subquery that reads their left side", j->kind == s::JoinKind::RightOuter
                                                                                        ? "RIGHT"
                                                                                        : "this kind of");
    }
    // The ON condition filters the right side inside the dependent join, not its result. For a
    // left join this keeps a left row with no match, which a filter above would remove.
    if (j->on) {
      auto joined = left->schema->join(*right->schema);
      auto cond = expr(*j->on, *joined, scope);
      // The left side's columns are outer values inside the subquery.
      cond = transform_up(cond, [&](const ExprPtr& x) -> ExprPtr {
               // Columns of the right side stay as they are and those of the left become outer
               // references: l.id = r.id turns into outer l.id = r.id.
               if (x->kind != ExprKind::Column || right->schema->has_column(x->column)) return nullptr;
               auto i = left->schema->index_of_column(x->column);
               if (!i) return nullptr;
               return outer_col(left->schema->field(*i).column(), left->schema->field(*i).field->type());
             }).expr;
      right = make_filter(right, cond);
    }
  }
  return make_dependent_join(left, right, kind);
}

namespace {

// A LATERAL subquery, or a table function (LATERAL or not: its arguments may read
// the FROM items before it, as in PostgreSQL).
bool is_lateral(const s::TableFactor& f) {
  return (f.kind == s::TableFactor::Kind::Derived && f.lateral) || f.kind == s::TableFactor::Kind::Function;
}

}  // namespace

LogicalPlanPtr Planner::table_with_joins(const s::TableWithJoins& t, const Scope& scope, const LogicalPlanPtr& left) {
  LogicalPlanPtr plan;
  // The first FROM item has no left plan, so even a LATERAL one goes through table_factor. Later
  // ones get the plan of all items before them.
  if (left && is_lateral(t.relation)) {
    plan = lateral_join(left, t.relation, nullptr, scope);
  } else {
    plan = table_factor(t.relation, scope);
    if (left) plan = make_cross_join(left, plan);
  }
  for (const auto& j : t.joins) {
    // A lateral item is passed on unplanned, because lateral_join has to plan it with the schema
    // of the plan so far.
    plan = is_lateral(j.relation) ? lateral_join(plan, j.relation, &j, scope)
                                  : join(plan, table_factor(j.relation, scope), j, scope);
  }
  return plan;
}

LogicalPlanPtr Planner::from(const std::vector<s::TableWithJoins>& from, const Scope& scope) {
  if (from.empty()) return make_empty_relation(true);
  size_t inputs = 0;
  // Each item counts itself and its joins: a, b JOIN c JOIN d makes 1 + 3 = 4. The limit is tested
  // before any input is planned; a join in parentheses counts as one.
  for (const auto& t : from) inputs += 1 + t.joins.size();
  if (inputs > kMaxFromInputs) {
    plan_err("FROM joins {} inputs, more than the {} that one FROM clause may join", inputs, kMaxFromInputs);
  }
  LogicalPlanPtr plan;
  for (const auto& t : from) {
    check_cancelled_here();
    plan = table_with_joins(t, scope, plan);
  }
  return plan;
}

LogicalPlanPtr Planner::values(const s::Values& v, const Scope& scope) {
  std::vector<std::vector<ExprPtr>> rows;
  for (const auto& r : v.rows) {
    std::vector<ExprPtr> row;
    // Values are planned against an empty schema, as a row has no columns of its own to read; the
    // scope is still passed on for names from outside.
    for (const auto& x : r) row.push_back(expr(x, *DFSchema::empty(), scope));
    rows.push_back(std::move(row));
  }
  return make_values(std::move(rows));
}

}  // namespace engine::sql_planning
