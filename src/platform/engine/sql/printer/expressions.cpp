// Expressions as SQL: values, operators with the parentheses their precedence needs,
// function calls, the OVER clauses of window calls.

#include <cctype>

#include <fmt/format.h>

#include "platform/engine/sql/printer/printer.h"

namespace engine::sql::printing {

namespace {

// Higher numbers bind tighter, and operand() and binary() compare them to decide on parentheses.
// Some callers pass limits that lie between or above these levels: NOT asks for 16, over AND (10)
// and under the comparisons (20), while 100 tops every level and so puts parentheses around any
// binary operand. Whoever renumbers a level must recheck those literals.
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
    // Operators not named above share one level between the comparisons and + and -. Because of
    // this default, a new enum value lands here without a compiler warning about an unhandled
    // case.
    default: return 25;
  }
}

// Takes the decoded characters, not source text: a real newline in `s` comes out as \n, while text
// that is already escaped would have its backslashes doubled.
std::string escape_string(const std::string& s) {
  std::string out = "E'";
  for (char c : s) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the < 0x20
    // test below. As unsigned it is 195 and is copied as is, which keeps UTF-8 sequences whole.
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
          // Padded to two hex digits, so byte 0x01 gives \x01 and not \x1.
          out += fmt::format("\\x{:02X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// With the default quote, it's becomes 'it''s'. Backslashes are copied unchanged, so this fits
// plain literals; E'...' text goes through escape_string().
std::string quote_string(const std::string& s, char q) {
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

void Printer::idents(const std::vector<Ident>& ids) {
  list(ids, [&](const Ident& i) { w(i.to_sql()); });
}

void Printer::exprs(const std::vector<Expr>& es) {
  list(es, [&](const Expr& e) { expr(e); });
}

// Numbers, placeholders, and hex and bit digits go out exactly as stored. The string kinds differ
// in their escaping: plain and national strings double the quote, escaped ones are encoded again
// with backslashes.
void Printer::value(const Value& v) {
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
    // The body stands unescaped between two equal tags: tag q gives $q$...$q$, an empty tag gives
    // $$...$$.
    case Value::Kind::DollarQuotedString:
      w("$");
      w(v.tag);
      w("$");
      w(v.value);
      w("$");
      w(v.tag);
      w("$");
      break;
    // Compares with the exact lower-case text "true"; any other stored text prints FALSE.
    case Value::Kind::Boolean: w(v.value == "true" ? "TRUE" : "FALSE"); break;
    case Value::Kind::Null: w("NULL"); break;
  }
}

// An operand, in parentheses when it is a binary operation that binds looser
// than `min_prec` allows.
void Printer::operand(const Expr& e, int min_prec) {
  // Only BinaryOp is tested. A Nested operand brings its own parentheses, so a parsed (a + b) * c
  // does not get a second pair.
  if (const BinaryOp* b = e.as<BinaryOp>(); b && binary_precedence(b->op) < min_prec) {
    w("(");
    expr(e);
    w(")");
    return;
  }
  expr(e);
}

// For a - b - c, held as ((a - b) - c), the spine collects the outer minus, then the inner one,
// and `cur` ends at a. Walking the spine backwards then prints a, "- b" and "- c". Right operands
// still recurse, so only depth on the left is free of stack use.
void Printer::binary(const Expr& root) {
  // Walk the left spine without recursion: a long chain of a + b + c ... is
  // printed in a loop.
  std::vector<const BinaryOp*> spine;
  const Expr* cur = &root;
  for (;;) {
    const BinaryOp* b = cur->as<BinaryOp>();
    if (b == nullptr) break;
    // A left child that binds looser than its parent can't join the chain without changing the
    // grouping. In a hand-built (a + b) * c the walk stops at the plus, 30 against 40, and the
    // plus is printed in parentheses below.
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
    // The + 1 makes operators of the same level on the right get parentheses, because the chain
    // reads from left to right: a - (b - c) has 30 < 31 and keeps them, while a + b * c has 40 and
    // needs none.
    operand(*b->right, binary_precedence(b->op) + 1);
  }
}

void Printer::expr(const Expr& e) {
  if (e.is<BinaryOp>()) {
    binary(e);
    return;
  }
  // The generic lambda needs a node() overload for each alternative of the variant. That is why an
  // empty one exists for BinaryOp, though the branch above has already taken that case.
  std::visit([&](const auto& n) { node(n); }, e.node);
}

void Printer::node(const Identifier& n) { w(n.ident.to_sql()); }

void Printer::node(const CompoundIdentifier& n) {
  list(n.parts, [&](const Ident& i) { w(i.to_sql()); }, ".");
}

void Printer::node(const Literal& n) { value(n.value); }

void Printer::node(const TypedString& n) {
  w(n.type.to_sql());
  w(" ");
  value(n.value);
}

void Printer::node(const Interval& n) {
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

// NOT takes comparisons bare but wraps AND, XOR and OR: NOT a = b against NOT (a AND b). The other
// unary operators ask for 100, so any binary operand is wrapped, as in -(a + b).
void Printer::node(const UnaryOp& n) {
  w(to_sql(n.op));
  if (n.op == UnaryOperator::Not) w(" ");
  // The operand goes to a printer of its own because its first character must be known before it
  // is appended. This catches a nested minus as well as a number literal stored with its sign.
  Printer inner;
  inner.operand(*n.expr, n.op == UnaryOperator::Not ? 16 : 100);
  // "- -1" must not turn into a comment.
  if (n.op == UnaryOperator::Minus && !inner.out.empty() && inner.out[0] == '-') w(" ");
  w(inner.out);
}

void Printer::node(const BinaryOp&) {}  // printed by binary()

void Printer::node(const AnyAllOp& n) {
  expr(*n.left);
  w(" ");
  w(to_sql(n.op));
  w(n.all ? " ALL(" : " ANY(");
  // The parentheses of ANY( and ALL( already enclose the subquery, so its query is printed
  // directly; going through expr() would add the pair that a Subquery node writes.
  if (const Subquery* s = n.right->as<Subquery>()) {
    query(*s->query);
  } else {
    expr(*n.right);
  }
  w(")");
}

void Printer::node(const Nested& n) {
  w("(");
  expr(*n.expr);
  w(")");
}

void Printer::node(const Tuple& n) {
  w("(");
  exprs(n.items);
  w(")");
}

void Printer::node(const IsCheck& n) {
  expr(*n.expr);
  w(n.negated ? " IS NOT " : " IS ");
  switch (n.what) {
    case IsCheck::What::Null: w("NULL"); break;
    case IsCheck::What::True: w("TRUE"); break;
    case IsCheck::What::False: w("FALSE"); break;
    case IsCheck::What::Unknown: w("UNKNOWN"); break;
  }
}

void Printer::node(const IsDistinctFrom& n) {
  expr(*n.left);
  w(n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ");
  expr(*n.right);
}

void Printer::node(const InList& n) {
  expr(*n.expr);
  // A quantified list is spelled as an array comparison: x = ANY([1, 2]), or negated x <> ALL([1,
  // 2]). The closing text at the end must match the opening chosen here.
  w(n.quantified ? (n.negated ? " <> ALL([" : " = ANY([") : (n.negated ? " NOT IN (" : " IN ("));
  // When `run` is set, the items come from it one by one and `list` is not read. Code that changes
  // the items of an InList has to look at both forms.
  if (n.run) {
    for (size_t i = 0; i < n.run->size(); ++i) {
      if (i > 0) w(", ");
      expr(n.run->item(i));
    }
  } else {
    exprs(n.list);
  }
  w(n.quantified ? "])" : ")");
}

void Printer::node(const InSubquery& n) {
  expr(*n.expr);
  w(n.negated ? " NOT IN (" : " IN (");
  query(*n.subquery);
  w(")");
}

void Printer::node(const Between& n) {
  expr(*n.expr);
  w(n.negated ? " NOT BETWEEN " : " BETWEEN ");
  expr(*n.low);
  w(" AND ");
  expr(*n.high);
}

void Printer::node(const Like& n) {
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

void Printer::node(const Cast& n) {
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
      // The :: cast binds tighter than any binary operator, so a sum is wrapped: (a + b)::INT. The
      // CAST( form above needs no limit, as its own parentheses and AS mark off the operand.
      operand(*n.expr, 100);
      w("::");
      w(n.type.to_sql());
      break;
  }
}

void Printer::node(const Extract& n) {
  w("EXTRACT(");
  w(n.field);
  w(" FROM ");
  expr(*n.expr);
  w(")");
}

void Printer::node(const Substring& n) {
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

void Printer::node(const Trim& n) {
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

void Printer::node(const Position& n) {
  w("POSITION(");
  // The IN that follows could otherwise be read as part of the needle's expression. At 22,
  // comparisons and logical operators are wrapped, while arithmetic and the default level, 25,
  // stay bare.
  operand(*n.needle, 22);
  w(" IN ");
  expr(*n.haystack);
  w(")");
}

void Printer::node(const Collate& n) {
  expr(*n.expr);
  w(" COLLATE ");
  w(n.collation.to_sql());
}

void Printer::node(const AtTimeZone& n) {
  expr(*n.timestamp);
  w(" AT TIME ZONE ");
  expr(*n.time_zone);
}

// With an operand this gives CASE x WHEN 1 THEN ..., without one CASE WHEN x = 1 THEN .... Each
// part writes its own leading space, so absent parts leave no gap.
void Printer::node(const Case& n) {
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

void Printer::node(const Exists& n) {
  w(n.negated ? "NOT EXISTS (" : "EXISTS (");
  query(*n.subquery);
  w(")");
}

void Printer::node(const Subquery& n) {
  w("(");
  query(*n.query);
  w(")");
}

void Printer::node(const Array& n) {
  w(n.named ? "ARRAY[" : "[");
  exprs(n.items);
  w("]");
}

void Printer::node(const ArraySubquery& n) {
  w("ARRAY(");
  query(*n.query);
  w(")");
}

// Index, upper bound and stride may each be missing: a[:] is a slice with none of them. `upper`
// and `stride` are read only for slices, and a lone stride gives a[1: :2].
void Printer::node(const Subscript& n) {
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

// The check below looks at the last character printed, whatever node it came from, so an operand
// printed as a1 also gets the space and comes out as a1 .id. It reads `out`, so the operand has to
// be appended first.
void Printer::node(const FieldAccess& n) {
  expr(*n.expr);
  // After a number ("1 .id"), "1.id" would read as the number "1." and an alias.
  if (!out.empty() && (std::isdigit(static_cast<unsigned char>(out.back())) || out.back() == '.')) w(" ");
  w(".");
  w(n.field.to_sql());
}

void Printer::function_arg(const FunctionArg& a) {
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

// Serves table functions in FROM and the arguments of ALTER TABLE ... EXECUTE. Function nodes
// write their own parentheses, since DISTINCT and ORDER BY have to stand inside them.
void Printer::function_args(const std::vector<FunctionArg>& args) {
  w("(");
  list(args, [&](const FunctionArg& a) { function_arg(a); });
  w(")");
}

// The clause order is fixed by SQL: arguments and their ORDER BY inside the parentheses, then
// WITHIN GROUP, FILTER, the null treatment and OVER last.
void Printer::node(const Function& n) {
  w(n.name.to_sql());
  // For calls written without parentheses, such as CURRENT_DATE. Nothing else of the node is
  // printed then.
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
  // A named window is printed without parentheses, OVER w, and takes precedence over an inline
  // specification. OVER (w) is the other form, where w is the base of a new specification.
  if (n.over_name) {
    w(" OVER ");
    w(n.over_name->to_sql());
  } else if (n.over) {
    w(" OVER (");
    window_spec(*n.over);
    w(")");
  }
}

void Printer::node(const GroupingSets& n) {
  switch (n.kind) {
    case GroupingSets::Kind::Rollup: w("ROLLUP ("); break;
    case GroupingSets::Kind::Cube: w("CUBE ("); break;
    case GroupingSets::Kind::GroupingSets: w("GROUPING SETS ("); break;
  }
  list(n.sets, [&](const std::vector<Expr>& set) {
    // A set of one expression goes without parentheses, and an empty set prints as (), the grand
    // total: GROUPING SETS ((a, b), a, ()).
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

void Printer::node(const DefaultKeyword&) { w("DEFAULT"); }

void Printer::order_by(const std::vector<OrderByExpr>& items) {
  list(items, [&](const OrderByExpr& o) { order_by_expr(o); });
}

// `asc` and `nulls_first` have three states. Unset prints nothing, so a direction left to its
// default isn't turned into an explicit one.
void Printer::order_by_expr(const OrderByExpr& o) {
  expr(o.expr);
  if (o.opclass) {
    w(" ");
    w(o.opclass->to_sql());
  }
  if (o.asc) w(*o.asc ? " ASC" : " DESC");
  if (o.nulls_first) w(*o.nulls_first ? " NULLS FIRST" : " NULLS LAST");
}

// A bound other than CURRENT ROW with no offset means UNBOUNDED, so clearing the offset widens the
// frame rather than removing the bound.
void Printer::frame_bound(const WindowFrameBound& b) {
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

// Writes the inside of the parentheses, which the callers supply: OVER (...) and the WINDOW clause
// of a SELECT. An empty specification prints nothing and gives OVER ().
void Printer::window_spec(const WindowSpec& s) {
  bool space = false;
  // Called before each part that is present. The first call writes no space, so the text starts
  // right after the opening parenthesis whichever part comes first.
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
    // Without an end, the short form is kept, as in ROWS UNBOUNDED PRECEDING, instead of spelling
    // out the implied BETWEEN ... AND CURRENT ROW.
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

}  // namespace engine::sql::printing
