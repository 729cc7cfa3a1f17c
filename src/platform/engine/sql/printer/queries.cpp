// Queries as SQL: WITH, set operations, SELECT, FROM and joins, ORDER BY and LIMIT.

#include "platform/engine/sql/printer/printer.h"

namespace engine::sql::printing {

// The clauses are written in the order SQL expects. Those after the body belong to the whole
// query, so in a UNION b ORDER BY x the sort covers both sides. This is also the way back in for
// CTEs, subqueries and parenthesized set operands.
void Printer::query(const Query& q) {
  if (q.with) {
    w(q.with->recursive ? "WITH RECURSIVE " : "WITH ");
    list(q.with->ctes, [&](const Cte& c) {
      w(c.alias.name.to_sql());
      if (!c.alias.columns.empty()) {
        w(" (");
        idents(c.alias.columns);
        w(")");
      }
      w(" AS ");
      // Unset means the query named no preference and prints nothing; false is an explicit NOT
      // MATERIALIZED.
      if (c.materialized) w(*c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ");
      w("(");
      query(*c.query);
      w(")");
    });
    w(" ");
  }
  set_expr(*q.body);
  if (!q.order_by.empty()) {
    w(" ORDER BY ");
    order_by(q.order_by);
  }
  if (q.limit_all) w(" LIMIT ALL");
  if (q.limit) {
    w(" LIMIT ");
    expr(*q.limit);
  }
  if (q.offset) {
    w(" OFFSET ");
    expr(q.offset->value);
    // `rows` holds the optional word after the offset and is repeated as stored, so OFFSET 5 and
    // OFFSET 5 ROWS stay distinct.
    if (!q.offset->rows.empty()) {
      w(" ");
      w(q.offset->rows);
    }
  }
  if (q.fetch) {
    w(" FETCH FIRST ");
    // The quantity is optional, and PERCENT is printed only along with one. Without it the clause
    // reads FETCH FIRST ROWS ONLY.
    if (q.fetch->quantity) {
      expr(*q.fetch->quantity);
      if (q.fetch->percent) w(" PERCENT");
      w(" ");
    }
    w(q.fetch->with_ties ? "ROWS WITH TIES" : "ROWS ONLY");
  }
  // One query can carry several lock clauses, each with its own tables and wait behaviour: FOR
  // UPDATE OF a FOR SHARE OF b.
  for (const LockClause& l : q.locks) {
    w(" FOR ");
    w(l.strength);
    if (!l.of.empty()) {
      w(" OF ");
      list(l.of, [&](const ObjectName& n) { w(n.to_sql()); });
    }
    if (!l.wait.empty()) {
      w(" ");
      w(l.wait);
    }
  }
}

// Follows the left operands in a loop, as binary() does, so a long chain of UNIONs doesn't deepen
// the stack. For (a UNION b) EXCEPT c the spine holds EXCEPT, then UNION; printing starts at a and
// runs the spine backwards.
void Printer::set_expr(const SetExpr& root) {
  std::vector<const SetOperation*> spine;
  const SetExpr* cur = &root;
  while (const SetOperation* op = cur->as<SetOperation>()) {
    spine.push_back(op);
    cur = op->left.get();
  }
  set_primary(*cur);
  for (size_t i = spine.size(); i-- > 0;) {
    const SetOperation* op = spine[i];
    switch (op->op) {
      case SetOperator::Union: w(" UNION "); break;
      case SetOperator::Except: w(" EXCEPT "); break;
      case SetOperator::Intersect: w(" INTERSECT "); break;
    }
    // The third case, no quantifier, prints nothing: a bare UNION stays bare although it means the
    // same as UNION DISTINCT.
    if (op->quantifier == SetQuantifier::All) w("ALL ");
    if (op->quantifier == SetQuantifier::Distinct) w("DISTINCT ");
    const SetExpr& right = *op->right;
    // A right side of equal or looser binding needs parentheses to keep its
    // grouping; parsed trees never have one.
    if (const SetOperation* r = right.as<SetOperation>();
        r && !(r->op == SetOperator::Intersect && op->op != SetOperator::Intersect)) {
      w("(");
      set_expr(right);
      w(")");
    } else {
      set_expr(right);
    }
  }
}

void Printer::set_primary(const SetExpr& e) {
  if (const Select* s = e.as<Select>()) {
    select(*s);
  } else if (const Values* v = e.as<Values>()) {
    // Also prints the rows of an INSERT action in MERGE, which calls values() directly.
    values(*v);
  } else if (const Box<Query>* q = e.as<Box<Query>>()) {
    w("(");
    query(**q);
    w(")");
  }
}

// With `explicit_row` the rows read VALUES ROW(1, 2), ROW(3, 4), otherwise VALUES (1, 2), (3, 4).
void Printer::values(const Values& v) {
  w("VALUES ");
  list(v.rows, [&](const std::vector<Expr>& row) {
    if (v.explicit_row) w("ROW");
    w("(");
    exprs(row);
    w(")");
  });
}

// Serves both the SELECT list and RETURNING.
void Printer::select_item(const SelectItem& item) {
  switch (item.kind) {
    case SelectItem::Kind::Expr:
      expr(*item.expr);
      if (item.alias) {
        w(" AS ");
        w(item.alias->to_sql());
      }
      // Returns instead of breaking because the EXCLUDE and EXCEPT lists below belong to the star
      // forms.
      return;
    case SelectItem::Kind::Wildcard: w("*"); break;
    case SelectItem::Kind::QualifiedWildcard:
      w(item.qualifier.to_sql());
      w(".*");
      break;
  }
  if (!item.exclude.empty()) {
    w(" EXCLUDE (");
    idents(item.exclude);
    w(")");
  }
  if (!item.except.empty()) {
    w(" EXCEPT (");
    idents(item.except);
    w(")");
  }
}

// A SELECT without tables, such as SELECT 1, leaves out FROM. ORDER BY and LIMIT are missing here
// on purpose of the tree's shape: they hang on the enclosing Query and are printed there.
void Printer::select(const Select& s) {
  w("SELECT ");
  switch (s.distinct) {
    case Select::Distinct::None: break;
    case Select::Distinct::All: w("ALL "); break;
    case Select::Distinct::Distinct: w("DISTINCT "); break;
    case Select::Distinct::On:
      w("DISTINCT ON (");
      exprs(s.distinct_on);
      w(") ");
      break;
  }
  list(s.projection, [&](const SelectItem& i) { select_item(i); });
  if (!s.from.empty()) {
    w(" FROM ");
    from_list(s.from);
  }
  if (s.selection) {
    w(" WHERE ");
    expr(*s.selection);
  }
  if (s.group_by_all) w(" GROUP BY ALL");
  if (!s.group_by.empty()) {
    w(" GROUP BY ");
    exprs(s.group_by);
  }
  if (s.having) {
    w(" HAVING ");
    expr(*s.having);
  }
  // Each definition reads w AS (...). The clause comes after HAVING and before QUALIFY, whose
  // window calls may refer to these names.
  if (!s.named_windows.empty()) {
    w(" WINDOW ");
    list(s.named_windows, [&](const NamedWindow& nw) {
      w(nw.name.to_sql());
      w(" AS (");
      window_spec(nw.spec);
      w(")");
    });
  }
  if (s.qualify) {
    w(" QUALIFY ");
    expr(*s.qualify);
  }
}

void Printer::from_list(const std::vector<TableWithJoins>& items) {
  list(items, [&](const TableWithJoins& t) { table_with_joins(t); });
}

// Writes AS even if the source left it out, since the tree passed here has no flag for it. Column
// names follow in parentheses: AS t (a, b).
void Printer::table_alias(const std::optional<TableAlias>& a) {
  if (!a) return;
  w(" AS ");
  w(a->name.to_sql());
  if (!a->columns.empty()) {
    w(" (");
    idents(a->columns);
    w(")");
  }
}

// The alias comes last for every kind, so it follows WITH ORDINALITY or the closing parenthesis:
// LATERAL f(x) WITH ORDINALITY AS t.
void Printer::table_factor(const TableFactor& f) {
  switch (f.kind) {
    case TableFactor::Kind::Table:
      if (f.only) w("ONLY ");
      w(f.name.to_sql());
      break;
    case TableFactor::Kind::Function:
      if (f.lateral) w("LATERAL ");
      w(f.name.to_sql());
      function_args(f.args);
      if (f.with_ordinality) w(" WITH ORDINALITY");
      break;
    case TableFactor::Kind::Derived:
      if (f.lateral) w("LATERAL ");
      w("(");
      query(*f.subquery);
      w(")");
      break;
    // The parentheses keep a joined group on the right of another join: a JOIN (b JOIN c ON ...)
    // ON .... Printed flat, the joins would group from the left.
    case TableFactor::Kind::NestedJoin:
      w("(");
      table_with_joins(*f.nested);
      w(")");
      break;
  }
  table_alias(f.alias);
}

// Joins are a flat list applied from left to right to the first relation. The optional word OUTER
// isn't written: LeftOuter prints LEFT JOIN, which means the same.
void Printer::table_with_joins(const TableWithJoins& t) {
  table_factor(t.relation);
  for (const Join& j : t.joins) {
    w(" ");
    if (j.natural) w("NATURAL ");
    switch (j.kind) {
      case JoinKind::Inner: w("JOIN "); break;
      case JoinKind::LeftOuter: w("LEFT JOIN "); break;
      case JoinKind::RightOuter: w("RIGHT JOIN "); break;
      case JoinKind::FullOuter: w("FULL JOIN "); break;
      case JoinKind::Cross: w("CROSS JOIN "); break;
      case JoinKind::LeftSemi: w("LEFT SEMI JOIN "); break;
      case JoinKind::RightSemi: w("RIGHT SEMI JOIN "); break;
      case JoinKind::LeftAnti: w("LEFT ANTI JOIN "); break;
      case JoinKind::RightAnti: w("RIGHT ANTI JOIN "); break;
      case JoinKind::CrossApply: w("CROSS APPLY "); break;
      case JoinKind::OuterApply: w("OUTER APPLY "); break;
    }
    table_factor(j.relation);
    // ON wins if both kinds of condition are set. A join with neither, such as CROSS JOIN or
    // NATURAL JOIN, ends after its table.
    if (j.on) {
      w(" ON ");
      expr(*j.on);
    } else if (!j.using_.empty()) {
      w(" USING (");
      idents(j.using_);
      w(")");
    }
  }
}

}  // namespace engine::sql::printing
