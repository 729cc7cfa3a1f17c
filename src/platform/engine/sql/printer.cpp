// Renders the AST back to SQL. Parsed trees keep their parentheses as Nested nodes,
// so the output parses to an equal tree; parentheses are added only where a tree
// built by hand would otherwise read differently.

#include <fmt/format.h>

#include "platform/engine/sql/ast.h"

namespace engine::sql {

namespace {

int binary_precedence(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Or: return 5;
    case BinaryOperator::Xor: return 7;
    case BinaryOperator::And: return 10;
    case BinaryOperator::Eq:
    case BinaryOperator::NotEq:
    case BinaryOperator::Lt:
    case BinaryOperator::Gt:
    case BinaryOperator::LtEq:
    case BinaryOperator::GtEq: return 20;
    case BinaryOperator::Plus:
    case BinaryOperator::Minus: return 30;
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Modulo:
    case BinaryOperator::IntegerDivide: return 40;
    case BinaryOperator::Caret: return 45;
    default: return 25;
  }
}

std::string quote_string(const std::string& s, char q = '\'') {
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (char c : s) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string escape_string(const std::string& s) {
  std::string out = "E'";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\x{:02X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

class Printer {
 public:
  std::string out;

  void w(std::string_view s) { out.append(s); }

  template <class T, class F>
  void list(const std::vector<T>& items, F&& f, std::string_view sep = ", ") {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) w(sep);
      f(items[i]);
    }
  }
  void idents(const std::vector<Ident>& ids) {
    list(ids, [&](const Ident& i) { w(i.to_sql()); });
  }
  void exprs(const std::vector<Expr>& es) {
    list(es, [&](const Expr& e) { expr(e); });
  }

  void value(const Value& v) {
    switch (v.kind) {
      case Value::Kind::Number:
      case Value::Kind::Placeholder: w(v.value); break;
      case Value::Kind::String: w(quote_string(v.value)); break;
      case Value::Kind::EscapedString: w(escape_string(v.value)); break;
      case Value::Kind::NationalString:
        w("N");
        w(quote_string(v.value));
        break;
      case Value::Kind::HexString:
        w("X'");
        w(v.value);
        w("'");
        break;
      case Value::Kind::BitString:
        w("B'");
        w(v.value);
        w("'");
        break;
      case Value::Kind::DollarQuotedString:
        w("$");
        w(v.tag);
        w("$");
        w(v.value);
        w("$");
        w(v.tag);
        w("$");
        break;
      case Value::Kind::Boolean: w(v.value == "true" ? "TRUE" : "FALSE"); break;
      case Value::Kind::Null: w("NULL"); break;
    }
  }

  // An operand, in parentheses when it is a binary operation that binds looser
  // than `min_prec` allows.
  void operand(const Expr& e, int min_prec) {
    if (const BinaryOp* b = e.as<BinaryOp>(); b && binary_precedence(b->op) < min_prec) {
      w("(");
      expr(e);
      w(")");
      return;
    }
    expr(e);
  }

  void binary(const Expr& root) {
    // Walk the left spine without recursion: a long chain of a + b + c ... is
    // printed in a loop.
    std::vector<const BinaryOp*> spine;
    const Expr* cur = &root;
    for (;;) {
      const BinaryOp* b = cur->as<BinaryOp>();
      if (b == nullptr) break;
      if (!spine.empty() && binary_precedence(b->op) < binary_precedence(spine.back()->op)) break;
      spine.push_back(b);
      cur = b->left.get();
    }
    if (cur != &root && cur->is<BinaryOp>()) {
      w("(");
      expr(*cur);
      w(")");
    } else {
      expr(*cur);
    }
    for (size_t i = spine.size(); i-- > 0;) {
      const BinaryOp* b = spine[i];
      w(" ");
      w(to_sql(b->op));
      w(" ");
      operand(*b->right, binary_precedence(b->op) + 1);
    }
  }

  void expr(const Expr& e) {
    if (e.is<BinaryOp>()) {
      binary(e);
      return;
    }
    std::visit([&](const auto& n) { node(n); }, e.node);
  }

  void node(const Identifier& n) { w(n.ident.to_sql()); }
  void node(const CompoundIdentifier& n) {
    list(n.parts, [&](const Ident& i) { w(i.to_sql()); }, ".");
  }
  void node(const Literal& n) { value(n.value); }
  void node(const TypedString& n) {
    w(n.type.to_sql());
    w(" ");
    value(n.value);
  }
  void node(const Interval& n) {
    w("INTERVAL ");
    expr(*n.value);
    if (!n.leading_field.empty()) {
      w(" ");
      w(n.leading_field);
    }
    if (!n.last_field.empty()) {
      w(" TO ");
      w(n.last_field);
    }
  }
  void node(const UnaryOp& n) {
    w(to_sql(n.op));
    if (n.op == UnaryOperator::Not) w(" ");
    Printer inner;
    inner.operand(*n.expr, n.op == UnaryOperator::Not ? 16 : 100);
    // "- -1" must not turn into a comment.
    if (n.op == UnaryOperator::Minus && !inner.out.empty() && inner.out[0] == '-') w(" ");
    w(inner.out);
  }
  void node(const BinaryOp&) {}  // printed by binary()
  void node(const AnyAllOp& n) {
    expr(*n.left);
    w(" ");
    w(to_sql(n.op));
    w(n.all ? " ALL(" : " ANY(");
    if (const Subquery* s = n.right->as<Subquery>()) {
      query(*s->query);
    } else {
      expr(*n.right);
    }
    w(")");
  }
  void node(const Nested& n) {
    w("(");
    expr(*n.expr);
    w(")");
  }
  void node(const Tuple& n) {
    w("(");
    exprs(n.items);
    w(")");
  }
  void node(const IsCheck& n) {
    expr(*n.expr);
    w(n.negated ? " IS NOT " : " IS ");
    switch (n.what) {
      case IsCheck::What::Null: w("NULL"); break;
      case IsCheck::What::True: w("TRUE"); break;
      case IsCheck::What::False: w("FALSE"); break;
      case IsCheck::What::Unknown: w("UNKNOWN"); break;
    }
  }
  void node(const IsDistinctFrom& n) {
    expr(*n.left);
    w(n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ");
    expr(*n.right);
  }
  void node(const InList& n) {
    expr(*n.expr);
    w(n.negated ? " NOT IN (" : " IN (");
    exprs(n.list);
    w(")");
  }
  void node(const InSubquery& n) {
    expr(*n.expr);
    w(n.negated ? " NOT IN (" : " IN (");
    query(*n.subquery);
    w(")");
  }
  void node(const Between& n) {
    expr(*n.expr);
    w(n.negated ? " NOT BETWEEN " : " BETWEEN ");
    expr(*n.low);
    w(" AND ");
    expr(*n.high);
  }
  void node(const Like& n) {
    expr(*n.expr);
    if (n.negated) w(" NOT");
    switch (n.kind) {
      case Like::Kind::Like: w(" LIKE "); break;
      case Like::Kind::ILike: w(" ILIKE "); break;
      case Like::Kind::SimilarTo: w(" SIMILAR TO "); break;
    }
    expr(*n.pattern);
    if (n.escape) {
      w(" ESCAPE ");
      expr(*n.escape);
    }
  }
  void node(const Cast& n) {
    switch (n.kind) {
      case Cast::Kind::Cast:
      case Cast::Kind::TryCast:
        w(n.kind == Cast::Kind::Cast ? "CAST(" : "TRY_CAST(");
        expr(*n.expr);
        w(" AS ");
        w(n.type.to_sql());
        w(")");
        break;
      case Cast::Kind::DoubleColon:
        operand(*n.expr, 100);
        w("::");
        w(n.type.to_sql());
        break;
    }
  }
  void node(const Extract& n) {
    w("EXTRACT(");
    w(n.field);
    w(" FROM ");
    expr(*n.expr);
    w(")");
  }
  void node(const Substring& n) {
    w("SUBSTRING(");
    expr(*n.expr);
    if (n.from) {
      w(" FROM ");
      expr(*n.from);
    }
    if (n.for_) {
      w(" FOR ");
      expr(*n.for_);
    }
    w(")");
  }
  void node(const Trim& n) {
    w("TRIM(");
    if (!n.where.empty()) {
      w(n.where);
      w(" ");
    }
    if (n.what) {
      expr(*n.what);
      w(" ");
    }
    w("FROM ");
    expr(*n.expr);
    w(")");
  }
  void node(const Position& n) {
    w("POSITION(");
    operand(*n.needle, 22);
    w(" IN ");
    expr(*n.haystack);
    w(")");
  }
  void node(const Collate& n) {
    expr(*n.expr);
    w(" COLLATE ");
    w(n.collation.to_sql());
  }
  void node(const AtTimeZone& n) {
    expr(*n.timestamp);
    w(" AT TIME ZONE ");
    expr(*n.time_zone);
  }
  void node(const Case& n) {
    w("CASE");
    if (n.operand) {
      w(" ");
      expr(*n.operand);
    }
    for (const CaseWhen& c : n.whens) {
      w(" WHEN ");
      expr(*c.condition);
      w(" THEN ");
      expr(*c.result);
    }
    if (n.else_result) {
      w(" ELSE ");
      expr(*n.else_result);
    }
    w(" END");
  }
  void node(const Exists& n) {
    w(n.negated ? "NOT EXISTS (" : "EXISTS (");
    query(*n.subquery);
    w(")");
  }
  void node(const Subquery& n) {
    w("(");
    query(*n.query);
    w(")");
  }
  void node(const Array& n) {
    w(n.named ? "ARRAY[" : "[");
    exprs(n.items);
    w("]");
  }
  void node(const ArraySubquery& n) {
    w("ARRAY(");
    query(*n.query);
    w(")");
  }
  void node(const Subscript& n) {
    operand(*n.expr, 100);
    w("[");
    if (n.index) expr(*n.index);
    if (n.is_slice) {
      w(":");
      if (n.upper) expr(*n.upper);
      if (n.stride) {
        // Keep the two colons of a[1::2] apart: "::" is the cast operator.
        w(n.upper ? ":" : " :");
        expr(*n.stride);
      }
    }
    w("]");
  }
  void node(const FieldAccess& n) {
    expr(*n.expr);
    w(".");
    w(n.field.to_sql());
  }
  void function_arg(const FunctionArg& a) {
    if (a.name) {
      w(a.name->to_sql());
      w(" ");
      w(a.name_operator);
      w(" ");
    }
    switch (a.kind) {
      case FunctionArg::Kind::Expr: expr(*a.expr); break;
      case FunctionArg::Kind::Wildcard: w("*"); break;
      case FunctionArg::Kind::QualifiedWildcard:
        w(a.qualifier.to_sql());
        w(".*");
        break;
    }
  }
  void function_args(const std::vector<FunctionArg>& args) {
    w("(");
    list(args, [&](const FunctionArg& a) { function_arg(a); });
    w(")");
  }
  void node(const Function& n) {
    w(n.name.to_sql());
    if (n.no_parens) return;
    w("(");
    if (n.distinct) w("DISTINCT ");
    list(n.args, [&](const FunctionArg& a) { function_arg(a); });
    if (!n.order_by.empty()) {
      w(" ORDER BY ");
      order_by(n.order_by);
    }
    w(")");
    if (!n.within_group.empty()) {
      w(" WITHIN GROUP (ORDER BY ");
      order_by(n.within_group);
      w(")");
    }
    if (n.filter) {
      w(" FILTER (WHERE ");
      expr(*n.filter);
      w(")");
    }
    if (n.null_treatment) {
      w(" ");
      w(*n.null_treatment);
    }
    if (n.over_name) {
      w(" OVER ");
      w(n.over_name->to_sql());
    } else if (n.over) {
      w(" OVER (");
      window_spec(*n.over);
      w(")");
    }
  }
  void node(const GroupingSets& n) {
    switch (n.kind) {
      case GroupingSets::Kind::Rollup: w("ROLLUP ("); break;
      case GroupingSets::Kind::Cube: w("CUBE ("); break;
      case GroupingSets::Kind::GroupingSets: w("GROUPING SETS ("); break;
    }
    list(n.sets, [&](const std::vector<Expr>& set) {
      if (set.size() == 1) {
        expr(set[0]);
      } else {
        w("(");
        exprs(set);
        w(")");
      }
    });
    w(")");
  }
  void node(const DefaultKeyword&) { w("DEFAULT"); }

  void order_by(const std::vector<OrderByExpr>& items) {
    list(items, [&](const OrderByExpr& o) { order_by_expr(o); });
  }
  void order_by_expr(const OrderByExpr& o) {
    expr(o.expr);
    if (o.opclass) {
      w(" ");
      w(o.opclass->to_sql());
    }
    if (o.asc) w(*o.asc ? " ASC" : " DESC");
    if (o.nulls_first) w(*o.nulls_first ? " NULLS FIRST" : " NULLS LAST");
  }
  void frame_bound(const WindowFrameBound& b) {
    if (b.kind == WindowFrameBound::Kind::CurrentRow) {
      w("CURRENT ROW");
      return;
    }
    if (b.offset) {
      expr(*b.offset);
    } else {
      w("UNBOUNDED");
    }
    w(b.kind == WindowFrameBound::Kind::Preceding ? " PRECEDING" : " FOLLOWING");
  }
  void window_spec(const WindowSpec& s) {
    bool space = false;
    auto sep = [&] {
      if (space) w(" ");
      space = true;
    };
    if (s.base) {
      sep();
      w(s.base->to_sql());
    }
    if (!s.partition_by.empty()) {
      sep();
      w("PARTITION BY ");
      exprs(s.partition_by);
    }
    if (!s.order_by.empty()) {
      sep();
      w("ORDER BY ");
      order_by(s.order_by);
    }
    if (s.frame) {
      sep();
      switch (s.frame->units) {
        case WindowFrameUnits::Rows: w("ROWS "); break;
        case WindowFrameUnits::Range: w("RANGE "); break;
        case WindowFrameUnits::Groups: w("GROUPS "); break;
      }
      if (s.frame->end) {
        w("BETWEEN ");
        frame_bound(s.frame->start);
        w(" AND ");
        frame_bound(*s.frame->end);
      } else {
        frame_bound(s.frame->start);
      }
      if (s.frame->exclude) {
        switch (*s.frame->exclude) {
          case WindowFrameExclude::NoOthers: w(" EXCLUDE NO OTHERS"); break;
          case WindowFrameExclude::CurrentRow: w(" EXCLUDE CURRENT ROW"); break;
          case WindowFrameExclude::Group: w(" EXCLUDE GROUP"); break;
          case WindowFrameExclude::Ties: w(" EXCLUDE TIES"); break;
        }
      }
    }
  }

  // ---- queries -------------------------------------------------------------
  void query(const Query& q) {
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
      if (!q.offset->rows.empty()) {
        w(" ");
        w(q.offset->rows);
      }
    }
    if (q.fetch) {
      w(" FETCH FIRST ");
      if (q.fetch->quantity) {
        expr(*q.fetch->quantity);
        if (q.fetch->percent) w(" PERCENT");
        w(" ");
      }
      w(q.fetch->with_ties ? "ROWS WITH TIES" : "ROWS ONLY");
    }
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

  void set_expr(const SetExpr& root) {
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

  void set_primary(const SetExpr& e) {
    if (const Select* s = e.as<Select>()) {
      select(*s);
    } else if (const Values* v = e.as<Values>()) {
      values(*v);
    } else if (const Box<Query>* q = e.as<Box<Query>>()) {
      w("(");
      query(**q);
      w(")");
    }
  }

  void values(const Values& v) {
    w("VALUES ");
    list(v.rows, [&](const std::vector<Expr>& row) {
      if (v.explicit_row) w("ROW");
      w("(");
      exprs(row);
      w(")");
    });
  }

  void select_item(const SelectItem& item) {
    switch (item.kind) {
      case SelectItem::Kind::Expr:
        expr(*item.expr);
        if (item.alias) {
          w(" AS ");
          w(item.alias->to_sql());
        }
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

  void select(const Select& s) {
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

  void from_list(const std::vector<TableWithJoins>& items) {
    list(items, [&](const TableWithJoins& t) { table_with_joins(t); });
  }

  void table_alias(const std::optional<TableAlias>& a) {
    if (!a) return;
    w(" AS ");
    w(a->name.to_sql());
    if (!a->columns.empty()) {
      w(" (");
      idents(a->columns);
      w(")");
    }
  }

  void table_factor(const TableFactor& f) {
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
      case TableFactor::Kind::NestedJoin:
        w("(");
        table_with_joins(*f.nested);
        w(")");
        break;
    }
    table_alias(f.alias);
  }

  void table_with_joins(const TableWithJoins& t) {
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

  // ---- statements ----------------------------------------------------------
  void options(const std::vector<SqlOption>& opts) {
    w("(");
    list(opts, [&](const SqlOption& o) {
      if (o.string_key) {
        w(quote_string(*o.string_key));
      } else {
        w(o.name.to_sql());
      }
      if (o.value) {
        w(" = ");
        expr(*o.value);
      }
    });
    w(")");
  }

  void assignments(const std::vector<Assignment>& as) {
    list(as, [&](const Assignment& a) {
      if (a.tuple) {
        w("(");
        list(a.targets, [&](const ObjectName& n) { w(n.to_sql()); });
        w(")");
      } else {
        w(a.targets.at(0).to_sql());
      }
      w(" = ");
      expr(a.value);
    });
  }

  void returning(const std::vector<SelectItem>& items) {
    if (items.empty()) return;
    w(" RETURNING ");
    list(items, [&](const SelectItem& i) { select_item(i); });
  }

  void column_def(const ColumnDef& c) {
    w(c.name.to_sql());
    w(" ");
    w(c.type.to_sql());
    for (const ColumnOption& o : c.options) {
      if (o.constraint_name) {
        w(" CONSTRAINT ");
        w(o.constraint_name->to_sql());
      }
      switch (o.kind) {
        case ColumnOption::Kind::Null: w(" NULL"); break;
        case ColumnOption::Kind::NotNull: w(" NOT NULL"); break;
        case ColumnOption::Kind::Default:
          w(" DEFAULT ");
          expr(*o.expr);
          break;
        case ColumnOption::Kind::PrimaryKey: w(" PRIMARY KEY"); break;
        case ColumnOption::Kind::Unique: w(" UNIQUE"); break;
        case ColumnOption::Kind::Check:
          w(" CHECK (");
          expr(*o.expr);
          w(")");
          break;
        case ColumnOption::Kind::References:
          w(" REFERENCES ");
          w(o.foreign_table.to_sql());
          if (!o.referred_columns.empty()) {
            w(" (");
            idents(o.referred_columns);
            w(")");
          }
          break;
        case ColumnOption::Kind::Comment:
          w(" COMMENT ");
          w(quote_string(o.comment));
          break;
      }
    }
  }

  void table_constraint(const TableConstraint& c) {
    if (c.name && c.kind != TableConstraint::Kind::Index && c.kind != TableConstraint::Kind::FulltextOrSpatial) {
      w("CONSTRAINT ");
      w(c.name->to_sql());
      w(" ");
    }
    switch (c.kind) {
      case TableConstraint::Kind::PrimaryKey: w("PRIMARY KEY ("); break;
      case TableConstraint::Kind::Unique: w("UNIQUE ("); break;
      case TableConstraint::Kind::ForeignKey: w("FOREIGN KEY ("); break;
      case TableConstraint::Kind::Check:
        w("CHECK (");
        expr(*c.check);
        w(")");
        return;
      case TableConstraint::Kind::FulltextOrSpatial:
        w(c.fulltext ? "FULLTEXT " : "SPATIAL ");
        if (c.index_keyword) w(c.key_keyword ? "KEY " : "INDEX ");
        if (c.name) {
          w(c.name->to_sql());
          w(" ");
        }
        w("(");
        break;
      case TableConstraint::Kind::Index:
        w(c.key_keyword ? "KEY " : "INDEX ");
        if (c.name) {
          w(c.name->to_sql());
          w(" ");
        }
        w("(");
        break;
    }
    idents(c.columns);
    w(")");
    if (c.kind == TableConstraint::Kind::ForeignKey) {
      w(" REFERENCES ");
      w(c.foreign_table.to_sql());
      if (!c.referred_columns.empty()) {
        w(" (");
        idents(c.referred_columns);
        w(")");
      }
    }
  }

  void statement(const Statement& s) {
    std::visit([&](const auto& n) { stmt(n); }, s.node);
  }

  void stmt(const Box<Query>& q) { query(*q); }

  void stmt(const InsertStmt& s) {
    w("INSERT ");
    if (s.overwrite) w("OVERWRITE ");
    if (s.into) w("INTO ");
    if (s.table_keyword) w("TABLE ");
    w(s.table.to_sql());
    if (s.alias) {
      w(" AS ");
      w(s.alias->to_sql());
    }
    if (!s.columns.empty()) {
      w(" (");
      idents(s.columns);
      w(")");
    }
    if (s.default_values) {
      w(" DEFAULT VALUES");
    } else if (s.source) {
      w(" ");
      query(*s.source);
    }
    if (s.on_conflict) {
      const auto& oc = *s.on_conflict;
      w(" ON CONFLICT");
      if (!oc.columns.empty()) {
        w(" (");
        idents(oc.columns);
        w(")");
      } else if (oc.constraint) {
        w(" ON CONSTRAINT ");
        w(oc.constraint->to_sql());
      }
      if (oc.do_update) {
        w(" DO UPDATE SET ");
        assignments(oc.assignments);
        if (oc.selection) {
          w(" WHERE ");
          expr(*oc.selection);
        }
      } else {
        w(" DO NOTHING");
      }
    }
    returning(s.returning);
  }

  void stmt(const UpdateStmt& s) {
    w("UPDATE ");
    table_with_joins(s.table);
    w(" SET ");
    assignments(s.assignments);
    if (!s.from.empty()) {
      w(" FROM ");
      from_list(s.from);
    }
    if (s.selection) {
      w(" WHERE ");
      expr(*s.selection);
    }
    returning(s.returning);
  }

  void stmt(const DeleteStmt& s) {
    w("DELETE ");
    if (!s.tables.empty()) {
      list(s.tables, [&](const ObjectName& n) { w(n.to_sql()); });
      w(" ");
    }
    if (s.from_keyword) w("FROM ");
    from_list(s.from);
    if (!s.using_.empty()) {
      w(" USING ");
      from_list(s.using_);
    }
    if (s.selection) {
      w(" WHERE ");
      expr(*s.selection);
    }
    returning(s.returning);
  }

  void stmt(const MergeStmt& s) {
    w(s.into ? "MERGE INTO " : "MERGE ");
    table_factor(s.target);
    w(" USING ");
    table_factor(s.source);
    w(" ON ");
    expr(s.on);
    for (const MergeClause& c : s.clauses) {
      switch (c.kind) {
        case MergeClause::Kind::Matched: w(" WHEN MATCHED"); break;
        case MergeClause::Kind::NotMatched: w(" WHEN NOT MATCHED"); break;
        case MergeClause::Kind::NotMatchedByTarget: w(" WHEN NOT MATCHED BY TARGET"); break;
        case MergeClause::Kind::NotMatchedBySource: w(" WHEN NOT MATCHED BY SOURCE"); break;
      }
      if (c.predicate) {
        w(" AND ");
        expr(*c.predicate);
      }
      w(" THEN ");
      switch (c.action) {
        case MergeClause::Action::Update:
          w("UPDATE SET ");
          assignments(c.assignments);
          break;
        case MergeClause::Action::Delete: w("DELETE"); break;
        case MergeClause::Action::DoNothing: w("DO NOTHING"); break;
        case MergeClause::Action::Insert:
          w("INSERT");
          if (!c.columns.empty()) {
            w(" (");
            idents(c.columns);
            w(")");
          }
          if (c.insert_row) {
            w(" ROW");
          } else if (c.insert_default_values) {
            w(" DEFAULT VALUES");
          } else if (c.values) {
            w(" ");
            values(*c.values);
          }
          break;
      }
    }
  }

  void stmt(const TruncateStmt& s) {
    w(s.table_keyword ? "TRUNCATE TABLE " : "TRUNCATE ");
    list(s.tables, [&](const ObjectName& n) { w(n.to_sql()); });
    if (!s.identity.empty()) {
      w(" ");
      w(s.identity);
    }
    if (!s.behavior.empty()) {
      w(" ");
      w(s.behavior);
    }
  }

  void stmt(const CreateTableStmt& s) {
    w("CREATE ");
    if (s.or_replace) w("OR REPLACE ");
    if (s.temporary) w("TEMPORARY ");
    if (s.external) w("EXTERNAL ");
    w("TABLE ");
    if (s.if_not_exists) w("IF NOT EXISTS ");
    w(s.name.to_sql());
    if (s.has_column_list) {
      w(" (");
      list(s.columns, [&](const ColumnDef& c) { column_def(c); });
      if (!s.columns.empty() && !s.constraints.empty()) w(", ");
      list(s.constraints, [&](const TableConstraint& c) { table_constraint(c); });
      w(")");
    }
    if (s.stored_as) {
      w(" STORED AS ");
      w(s.stored_as->to_sql());
    }
    if (!s.partitioned_by.empty()) {
      w(" PARTITIONED BY (");
      list(s.partitioned_by, [&](const PartitionItem& p) {
        expr(p.expr);
        if (p.type) {
          w(" ");
          w(p.type->to_sql());
        }
      });
      w(")");
    }
    if (s.location) {
      w(" LOCATION ");
      w(quote_string(*s.location));
    }
    if (!s.options.empty()) {
      w(" OPTIONS ");
      options(s.options);
    }
    if (!s.with_options.empty()) {
      w(" WITH ");
      options(s.with_options);
    }
    if (!s.tblproperties.empty()) {
      w(" TBLPROPERTIES ");
      options(s.tblproperties);
    }
    if (s.query) {
      w(" AS ");
      query(*s.query);
    }
  }

  void stmt(const CreateViewStmt& s) {
    w("CREATE ");
    if (s.or_replace) w("OR REPLACE ");
    if (s.temporary) w("TEMPORARY ");
    if (s.materialized) w("MATERIALIZED ");
    w("VIEW ");
    if (s.if_not_exists) w("IF NOT EXISTS ");
    w(s.name.to_sql());
    if (!s.columns.empty()) {
      w(" (");
      idents(s.columns);
      w(")");
    }
    w(" AS ");
    query(*s.query);
  }

  void stmt(const CreateSchemaStmt& s) {
    w("CREATE SCHEMA ");
    if (s.if_not_exists) w("IF NOT EXISTS ");
    switch (s.name.kind) {
      case SchemaName::Kind::Simple: w(s.name.name.to_sql()); break;
      case SchemaName::Kind::UnnamedAuthorization:
        w("AUTHORIZATION ");
        w(s.name.authorization->to_sql());
        break;
      case SchemaName::Kind::NamedAuthorization:
        w(s.name.name.to_sql());
        w(" AUTHORIZATION ");
        w(s.name.authorization->to_sql());
        break;
    }
  }

  void stmt(const CreateDatabaseStmt& s) {
    w("CREATE DATABASE ");
    if (s.if_not_exists) w("IF NOT EXISTS ");
    w(s.name.to_sql());
  }

  void stmt(const CreateIndexStmt& s) {
    w("CREATE ");
    if (s.unique) w("UNIQUE ");
    w("INDEX ");
    if (s.concurrently) w("CONCURRENTLY ");
    if (s.if_not_exists) w("IF NOT EXISTS ");
    if (s.name) {
      w(s.name->to_sql());
      w(" ");
    }
    w("ON ");
    w(s.table.to_sql());
    if (s.using_ && !s.using_after_columns) {
      w(" USING ");
      w(s.using_->to_sql());
    }
    w(" (");
    order_by(s.columns);
    w(")");
    if (s.using_ && s.using_after_columns) {
      w(" USING ");
      w(s.using_->to_sql());
    }
    if (!s.include.empty()) {
      w(" INCLUDE (");
      idents(s.include);
      w(")");
    }
    if (!s.with_options.empty()) {
      w(" WITH ");
      options(s.with_options);
    }
    if (s.predicate) {
      w(" WHERE ");
      expr(*s.predicate);
    }
  }

  void stmt(const DropStmt& s) {
    w("DROP ");
    w(to_sql(s.object_type));
    w(" ");
    if (s.if_exists) w("IF EXISTS ");
    list(s.names, [&](const ObjectName& n) { w(n.to_sql()); });
    if (s.cascade) w(" CASCADE");
    if (s.restrict) w(" RESTRICT");
  }

  void alter_operation(const AlterTableOperation& op) {
    using K = AlterTableOperation::Kind;
    switch (op.kind) {
      case K::AddColumn:
        w("ADD ");
        if (op.column_keyword) w("COLUMN ");
        if (op.if_not_exists) w("IF NOT EXISTS ");
        column_def(*op.column_def);
        break;
      case K::DropColumn:
        w("DROP ");
        if (op.column_keyword) w("COLUMN ");
        if (op.if_exists) w("IF EXISTS ");
        idents(op.names);
        if (op.cascade) w(" CASCADE");
        break;
      case K::RenameColumn:
        w("RENAME ");
        if (op.column_keyword) w("COLUMN ");
        w(op.names.at(0).to_sql());
        w(" TO ");
        w(op.names.at(1).to_sql());
        break;
      case K::RenameTable:
        w("RENAME TO ");
        w(op.new_table_name.to_sql());
        break;
      case K::AlterColumn: {
        w("ALTER ");
        if (op.column_keyword) w("COLUMN ");
        w(op.names.at(0).to_sql());
        const AlterColumnOperation& ac = *op.alter_column;
        switch (ac.kind) {
          case AlterColumnOperation::Kind::SetNotNull: w(" SET NOT NULL"); break;
          case AlterColumnOperation::Kind::DropNotNull: w(" DROP NOT NULL"); break;
          case AlterColumnOperation::Kind::SetDefault:
            w(" SET DEFAULT ");
            expr(*ac.default_value);
            break;
          case AlterColumnOperation::Kind::DropDefault: w(" DROP DEFAULT"); break;
          case AlterColumnOperation::Kind::SetDataType:
            w(ac.set_data_keywords ? " SET DATA TYPE " : " TYPE ");
            w(ac.type->to_sql());
            if (ac.using_) {
              w(" USING ");
              expr(*ac.using_);
            }
            break;
        }
        break;
      }
      case K::AddConstraint:
        w("ADD ");
        table_constraint(*op.constraint);
        break;
      case K::DropConstraint:
        w("DROP CONSTRAINT ");
        if (op.if_exists) w("IF EXISTS ");
        w(op.names.at(0).to_sql());
        if (op.cascade) w(" CASCADE");
        break;
      case K::DropPrimaryKey: w("DROP PRIMARY KEY"); break;
      case K::DropIndex:
        w("DROP INDEX ");
        w(op.names.at(0).to_sql());
        break;
      case K::SetTblProperties:
        w("SET TBLPROPERTIES ");
        options(op.options);
        break;
      case K::SetOptions:
        w("SET ");
        options(op.options);
        break;
      case K::Execute:
        w("EXECUTE ");
        w(op.procedure.to_sql());
        if (op.procedure_parens) function_args(op.procedure_args);
        break;
    }
  }

  void stmt(const AlterTableStmt& s) {
    w("ALTER TABLE ");
    if (s.if_exists) w("IF EXISTS ");
    if (s.only) w("ONLY ");
    w(s.name.to_sql());
    w(" ");
    list(s.operations, [&](const AlterTableOperation& op) { alter_operation(op); });
  }

  void stmt(const ExplainStmt& s) {
    w("EXPLAIN ");
    if (s.analyze) w("ANALYZE ");
    if (s.verbose) w("VERBOSE ");
    if (s.format) {
      w("FORMAT ");
      w(s.format->to_sql());
      w(" ");
    }
    statement(*s.statement);
  }

  void stmt(const DescribeStmt& s) {
    w(s.keyword);
    w(" ");
    w(s.table.to_sql());
  }

  void stmt(const ShowTablesStmt& s) {
    w("SHOW ");
    if (s.extended) w("EXTENDED ");
    if (s.full) w("FULL ");
    w("TABLES");
    if (s.in) {
      w(" IN ");
      w(s.in->to_sql());
    }
    if (s.like) {
      w(" LIKE ");
      w(quote_string(*s.like));
    }
  }

  void stmt(const ShowColumnsStmt& s) {
    w("SHOW ");
    if (s.extended) w("EXTENDED ");
    if (s.full) w("FULL ");
    w("COLUMNS FROM ");
    w(s.table.to_sql());
  }

  void stmt(const ShowVariableStmt& s) {
    w("SHOW ");
    list(s.name, [&](const Ident& i) { w(i.to_sql()); }, ".");
  }

  void stmt(const SetVariableStmt& s) {
    w("SET ");
    if (!s.scope.empty()) {
      w(s.scope);
      w(" ");
    }
    w(s.name.to_sql());
    w(s.to_keyword ? " TO " : " = ");
    exprs(s.values);
  }

  void stmt(const CopyStmt& s) {
    w("COPY ");
    if (s.query) {
      w("(");
      query(*s.query);
      w(")");
    } else if (s.table) {
      w(s.table->to_sql());
      if (!s.columns.empty()) {
        w(" (");
        idents(s.columns);
        w(")");
      }
    }
    w(s.to ? " TO " : " FROM ");
    w(quote_string(s.target));
    if (s.stored_as) {
      w(" STORED AS ");
      w(s.stored_as->to_sql());
    }
    if (!s.partitioned_by.empty()) {
      w(" PARTITIONED BY (");
      idents(s.partitioned_by);
      w(")");
    }
    if (!s.options.empty()) {
      w(s.with_keyword ? " WITH " : " OPTIONS ");
      options(s.options);
    }
  }

  void maintenance(std::string_view keyword, const MaintenanceStmt& s) {
    w(keyword);
    if (s.table) {
      w(" ");
      w(s.table->to_sql());
    }
  }
  void stmt(const OptimizeTableStmt& s) { maintenance("OPTIMIZE TABLE", s); }
  void stmt(const VacuumStmt& s) { maintenance("VACUUM", s); }
  void stmt(const MsckRepairTableStmt& s) { maintenance("MSCK REPAIR TABLE", s); }
  void stmt(const CompactStmt& s) { maintenance("COMPACT", s); }
};

}  // namespace

std::string Expr::to_sql() const {
  Printer p;
  p.expr(*this);
  return std::move(p.out);
}

std::string Query::to_sql() const {
  Printer p;
  p.query(*this);
  return std::move(p.out);
}

std::string Statement::to_sql() const {
  Printer p;
  p.statement(*this);
  return std::move(p.out);
}

}  // namespace engine::sql
