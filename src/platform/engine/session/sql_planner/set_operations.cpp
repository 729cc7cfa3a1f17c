// UNION, INTERSECT and EXCEPT, with and without ALL.

#include "platform/engine/common/stack_check.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

LogicalPlanPtr Planner::set_operation(const s::SetOperation& op, const Scope& scope) {
  if (stack_nearly_full()) return walk_on_new_stack("planning a query", [&] { return set_operation(op, scope); });
  auto l = set_expr(*op.left, scope);
  auto r = set_expr(*op.right, scope);
  if (l->schema->size() != r->schema->size()) {
    plan_err("{} queries have different number of columns: left has {} columns whereas right has {} columns",
             op.op == s::SetOperator::Union       ? "UNION"
             : op.op == s::SetOperator::Intersect ? "INTERSECT"
                                                  : "EXCEPT",
             l->schema->size(), r->schema->size());
  }
  // Bring both sides to common column types.
  std::vector<ExprPtr> le, re;
  bool lc = false, rc = false;
  for (size_t i = 0; i < l->schema->size(); ++i) {
    const auto& lf = l->schema->field(i);
    const auto& rf = r->schema->field(i);
    auto t = common_type(lf.field->type(), rf.field->type());
    if (!t)
      plan_err(
          "Incompatible inputs for Union: Previous inputs were of type {}, but got incompatible type {} on column '{}'",
          lf.field->type()->to_string(), rf.field->type()->to_string(), rf.name());
    auto conv = [&](const DFField& f, bool& changed) -> ExprPtr {
      if (f.field->type()->equals(*t)) return col(f.column());
      changed = true;
      return alias(cast(col(f.column()), t), f.name());
    };
    le.push_back(conv(lf, lc));
    re.push_back(conv(rf, rc));
  }
  if (lc) l = make_projection(l, le);
  if (rc) r = make_projection(r, re);
  bool all = op.quantifier == s::SetQuantifier::All;
  switch (op.op) {
    case s::SetOperator::Union: {
      auto u = make_union({l, r});
      return all ? u : make_distinct(u);
    }
    case s::SetOperator::Intersect:
    case s::SetOperator::Except: {
      // With ALL, the n-th copy of a row on the left pairs with the n-th copy on the
      // right: number the copies of each distinct row on both sides.
      auto number_copies = [&](const LogicalPlanPtr& in) {
        auto rn = std::make_shared<Expr>();
        rn->kind = ExprKind::WindowFunction;
        rn->name = "row_number";
        rn->window_fn = state_.window_function("row_number");
        for (const auto& c : in->schema->columns()) rn->partition_by.push_back(col(c));
        WindowFrame frame;
        frame.units = WindowFrameUnits::Rows;
        frame.end = WindowFrameBound{WindowFrameBound::Kind::Following, std::nullopt};
        rn->frame = frame;
        auto w = make_window(in, {rn});
        std::vector<ExprPtr> exprs;
        for (size_t i = 0; i < in->schema->size(); ++i) exprs.push_back(col(w->schema->field(i).column()));
        exprs.push_back(alias(col(w->schema->field(in->schema->size()).column()), "__copy"));
        return make_projection(w, exprs);
      };
      if (all) {
        l = number_copies(l);
        r = number_copies(r);
      }
      // Column names of the right side may repeat the left's: give it its own qualifier.
      auto ra = make_subquery_alias(r, "__set_right");
      auto la = make_subquery_alias(l, "__set_left");
      std::vector<std::pair<ExprPtr, ExprPtr>> on;
      for (size_t i = 0; i < la->schema->size(); ++i)
        on.emplace_back(col(la->schema->field(i).column()), col(ra->schema->field(i).column()));
      if (all) {
        auto j = make_join(la, ra, op.op == s::SetOperator::Intersect ? JoinType::LeftSemi : JoinType::LeftAnti, on,
                           nullptr, true);
        std::vector<ExprPtr> out;
        for (size_t i = 0; i + 1 < la->schema->size(); ++i)
          out.push_back(alias(col(la->schema->field(i).column()), l->schema->field(i).name()));
        return make_projection(j, out);
      }
      auto j = make_join(la, ra, op.op == s::SetOperator::Intersect ? JoinType::LeftSemi : JoinType::LeftAnti, on,
                         nullptr, true);
      std::vector<ExprPtr> out;
      for (size_t i = 0; i < l->schema->size(); ++i)
        out.push_back(alias(col(la->schema->field(i).column()), l->schema->field(i).name()));
      return make_distinct(make_projection(j, out));
    }
  }
  return nullptr;
}

LogicalPlanPtr Planner::set_expr(const s::SetExpr& e, const Scope& scope) {
  if (auto* sel = e.as<s::Select>()) {
    std::vector<SortExpr> sorts;
    LogicalPlanPtr pre;
    return select(*sel, scope, nullptr, &sorts, &pre);
  }
  if (auto* op = e.as<s::SetOperation>(); op && op->op == s::SetOperator::Union) {
    // A chain of UNIONs (it nests on the left, without limit) is planned without
    // recursion along it, as one union of all its inputs: a UNION without ALL takes
    // the distinct rows of the union of everything before it.
    std::vector<const s::SetOperation*> chain;  // outermost first
    const s::SetExpr* x = &e;
    for (const s::SetOperation* o = op; o && o->op == s::SetOperator::Union; o = x->as<s::SetOperation>()) {
      chain.push_back(o);
      x = &*o->left;
    }
    std::vector<LogicalPlanPtr> in{set_expr(*x, scope)};
    const size_t width = in[0]->schema->size();
    for (size_t i = chain.size(); i-- > 0;) {
      in.push_back(set_expr(*chain[i]->right, scope));
      if (in.back()->schema->size() != width)
        plan_err("UNION queries have different number of columns: left has {} columns whereas right has {} columns",
                 width, in.back()->schema->size());
    }
    // Every input brought to the columns' common types.
    for (size_t c = 0; c < width; ++c) {
      auto t = in[0]->schema->field(c).field->type();
      for (size_t k = 1; k < in.size(); ++k) {
        const auto& f = in[k]->schema->field(c);
        auto u = common_type(t, f.field->type());
        if (!u)
          plan_err(
              "Incompatible inputs for Union: Previous inputs were of type {}, but got incompatible type {} on column "
              "'{}'",
              t->to_string(), f.field->type()->to_string(), f.name());
        t = u;
      }
      for (auto& p : in) {
        if (p->schema->field(c).field->type()->equals(*t)) continue;
        std::vector<ExprPtr> exprs;
        for (size_t k = 0; k < width; ++k) {
          const auto& f = p->schema->field(k);
          exprs.push_back(k == c ? alias(cast(col(f.column()), t), f.name()) : col(f.column()));
        }
        p = make_projection(p, std::move(exprs));
      }
    }
    // The distinct rows of the union of everything before the last UNION without ALL
    // are those of every input up to it (the distinct rows of distinct rows are the
    // same rows), so one distinct step serves the chain; one per UNION made a chain
    // of a thousand a thousand steps, each waiting for the one below.
    size_t distinct_upto = 0;
    for (size_t k = 1; k < in.size(); ++k)
      if (chain[chain.size() - k]->quantifier != s::SetQuantifier::All) distinct_upto = k;
    std::vector<LogicalPlanPtr> united;
    if (distinct_upto > 0)
      united.push_back(make_distinct(make_union(
          std::vector<LogicalPlanPtr>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(distinct_upto) + 1))));
    for (size_t k = united.empty() ? 0 : distinct_upto + 1; k < in.size(); ++k) united.push_back(in[k]);
    return united.size() == 1 ? united[0] : make_union(std::move(united));
  }
  if (auto* op = e.as<s::SetOperation>()) return set_operation(*op, scope);
  if (auto* v = e.as<s::Values>()) return values(*v, scope);
  if (auto* q = e.as<s::Box<s::Query>>()) {
    Scope inner;
    inner.parent = &scope;
    return query(**q, inner);
  }
  not_impl_err("Unsupported set expression");
}

}  // namespace engine::sql_planning
