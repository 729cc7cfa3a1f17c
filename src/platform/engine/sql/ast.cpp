/*
 * Gives the SQL syntax tree its behaviour: rendering names, types and operators as SQL, comparing
 * nodes, tearing down deep trees, answering questions about statements and printing debug forms.
 * The Statement methods switch on kind() and then read the matching alternative of `node`, so the
 * two must agree. Table lookups walk queries and expressions and return pointers to names inside
 * the tree, which stay valid only while that tree lives unchanged. Long operator chains are walked
 * and destroyed with explicit stacks, so their depth costs heap memory instead of call stack.
 */
#include <functional>

#include <fmt/format.h>

#include "platform/engine/sql/ast.h"
#include "platform/engine/sql/parser_error.h"

namespace engine::sql {

// ---- names -----------------------------------------------------------------

std::string Ident::to_sql() const {
  // An unquoted identifier is written exactly as stored, with no check whether it would need
  // quotes to be read back.
  if (quote == QuoteStyle::None) return value;
  // The enumerator's numeric value is the quote character itself, and the same character opens and
  // closes the name.
  char q = static_cast<char>(quote);
  std::string out;
  out.reserve(value.size() + 2);
  out += q;
  for (char c : value) {
    // A quote character inside the name is doubled so that it does not end the identifier early:
    // with double quotes, a"b becomes "a""b". The reserved size leaves doubled characters out, so
    // such names may grow the buffer.
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string ObjectName::to_sql() const {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Each part is quoted on its own, so a dot inside a quoted part stays distinct from the
    // separator: parts a and "b.c" give a."b.c".
    if (i > 0) out += '.';
    out += parts[i].to_sql();
  }
  return out;
}

// ---- data types ------------------------------------------------------------

std::string DataType::to_sql() const {
  // Appends the suffixes in the order SQL expects them: modifiers, then UNSIGNED, then the time
  // zone clause. A TIMESTAMP with modifier 3 and a time zone becomes TIMESTAMP(3) WITH TIME ZONE.
  // Modifiers are kept as text and copied unchanged.
  auto with_modifiers = [&](std::string name) {
    if (!modifiers.empty()) {
      name += '(';
      for (size_t i = 0; i < modifiers.size(); ++i) {
        if (i > 0) name += ", ";
        name += modifiers[i];
      }
      name += ')';
    }
    if (is_unsigned) name += " UNSIGNED";
    if (time_zone == TimeZone::With) name += " WITH TIME ZONE";
    if (time_zone == TimeZone::Without) name += " WITHOUT TIME ZONE";
    return name;
  };
  switch (kind) {
    case Kind::Boolean: return with_modifiers("BOOLEAN");
    case Kind::Bool: return with_modifiers("BOOL");
    case Kind::TinyInt: return with_modifiers("TINYINT");
    case Kind::SmallInt: return with_modifiers("SMALLINT");
    case Kind::Int: return with_modifiers("INT");
    case Kind::Integer: return with_modifiers("INTEGER");
    case Kind::BigInt: return with_modifiers("BIGINT");
    case Kind::Int2: return with_modifiers("INT2");
    case Kind::Int4: return with_modifiers("INT4");
    case Kind::Int8: return with_modifiers("INT8");
    case Kind::Int64: return with_modifiers("INT64");
    case Kind::Real: return with_modifiers("REAL");
    case Kind::Float: return with_modifiers("FLOAT");
    case Kind::Float4: return with_modifiers("FLOAT4");
    case Kind::Float8: return with_modifiers("FLOAT8");
    case Kind::Float64: return with_modifiers("FLOAT64");
    case Kind::Double: return with_modifiers("DOUBLE");
    case Kind::DoublePrecision: return with_modifiers("DOUBLE PRECISION");
    case Kind::Decimal: return with_modifiers("DECIMAL");
    case Kind::Numeric: return with_modifiers("NUMERIC");
    case Kind::Char: return with_modifiers("CHAR");
    case Kind::Character: return with_modifiers("CHARACTER");
    case Kind::Varchar: return with_modifiers("VARCHAR");
    case Kind::CharacterVarying: return with_modifiers("CHARACTER VARYING");
    case Kind::Text: return with_modifiers("TEXT");
    case Kind::String: return with_modifiers("STRING");
    case Kind::Binary: return with_modifiers("BINARY");
    case Kind::Varbinary: return with_modifiers("VARBINARY");
    case Kind::Blob: return with_modifiers("BLOB");
    case Kind::Bytea: return with_modifiers("BYTEA");
    case Kind::Date: return with_modifiers("DATE");
    case Kind::Time: return with_modifiers("TIME");
    case Kind::Timestamp: return with_modifiers("TIMESTAMP");
    case Kind::Datetime: return with_modifiers("DATETIME");
    case Kind::Interval: return with_modifiers("INTERVAL");
    case Kind::Json: return with_modifiers("JSON");
    case Kind::Jsonb: return with_modifiers("JSONB");
    case Kind::Uuid: return with_modifiers("UUID");
    case Kind::Array:
      // Arrays have two spellings, and the one recorded in the node is kept: ARRAY<INT> or INT[].
      // A size is written only in the bracket form, as INT[3]; without one the brackets stay
      // empty. The element renders itself, so nested arrays come out as INT[][].
      if (array_style == ArrayStyle::AngleBracket) return "ARRAY<" + element->to_sql() + ">";
      return element->to_sql() + "[" + array_size.value_or("") + "]";
    case Kind::Struct: {
      std::string out = "STRUCT<";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ", ";
        // Field types are rendered by recursion, so a struct inside a struct or an array nests
        // naturally: STRUCT<a INT, b STRUCT<c TEXT>>.
        out += fields[i].name.to_sql() + " " + fields[i].type->to_sql();
      }
      return out + ">";
    }
    case Kind::Map: return "MAP<" + key->to_sql() + ", " + value->to_sql() + ">";
    // A type name not in the list above is printed as an object name, so it keeps its schema
    // qualifier and quotes and may still carry modifiers.
    case Kind::Custom: return with_modifiers(custom_name.to_sql());
  }
  // Reached only if `kind` holds a value with no case above. The switch has no default, which lets
  // compilers that check enum switches point out a newly added kind.
  return {};
}

// ---- operators and kinds ---------------------------------------------------

const char* to_sql(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus: return "+";
    case UnaryOperator::Minus: return "-";
    case UnaryOperator::Not: return "NOT";
    case UnaryOperator::BitwiseNot: return "~";
  }
  return "";
}

// Returns the bare symbol without surrounding spaces. An operator keeps one spelling however it
// was typed, so inequality is printed as <>. The symbol alone does not identify the operator: ~ is
// the regex match here and the bitwise complement in the unary overload.
const char* to_sql(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus: return "+";
    case BinaryOperator::Minus: return "-";
    case BinaryOperator::Multiply: return "*";
    case BinaryOperator::Divide: return "/";
    case BinaryOperator::Modulo: return "%";
    case BinaryOperator::IntegerDivide: return "DIV";
    case BinaryOperator::StringConcat: return "||";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::GtEq: return ">=";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::NotEq: return "<>";
    case BinaryOperator::And: return "AND";
    case BinaryOperator::Or: return "OR";
    case BinaryOperator::Xor: return "XOR";
    case BinaryOperator::BitwiseOr: return "|";
    case BinaryOperator::BitwiseAnd: return "&";
    case BinaryOperator::Caret: return "^";
    case BinaryOperator::ShiftLeft: return "<<";
    case BinaryOperator::ShiftRight: return ">>";
    case BinaryOperator::Hash: return "#";
    case BinaryOperator::Arrow: return "->";
    case BinaryOperator::LongArrow: return "->>";
    case BinaryOperator::HashArrow: return "#>";
    case BinaryOperator::HashLongArrow: return "#>>";
    case BinaryOperator::HashMinus: return "#-";
    case BinaryOperator::AtArrow: return "@>";
    case BinaryOperator::ArrowAt: return "<@";
    case BinaryOperator::AtAt: return "@@";
    case BinaryOperator::AtQuestion: return "@?";
    case BinaryOperator::Question: return "?";
    case BinaryOperator::QuestionAnd: return "?&";
    case BinaryOperator::QuestionPipe: return "?|";
    case BinaryOperator::Overlap: return "&&";
    case BinaryOperator::Spaceship: return "<=>";
    case BinaryOperator::DistanceL2: return "<->";
    case BinaryOperator::InnerProduct: return "<#>";
    case BinaryOperator::RegexMatch: return "~";
    case BinaryOperator::RegexIMatch: return "~*";
    case BinaryOperator::RegexNotMatch: return "!~";
    case BinaryOperator::RegexNotIMatch: return "!~*";
  }
  return "";
}

const char* to_sql(ObjectType t) {
  switch (t) {
    case ObjectType::Table: return "TABLE";
    case ObjectType::View: return "VIEW";
    case ObjectType::MaterializedView: return "MATERIALIZED VIEW";
    case ObjectType::Index: return "INDEX";
    case ObjectType::Schema: return "SCHEMA";
    case ObjectType::Database: return "DATABASE";
    case ObjectType::Role: return "ROLE";
    case ObjectType::Sequence: return "SEQUENCE";
    case ObjectType::Type: return "TYPE";
    case ObjectType::Stage: return "STAGE";
  }
  return "";
}

const char* to_string(StatementKind kind) {
  // Indexed by the enumerator's value, so the names must stand in the order in which StatementKind
  // declares its members, with no gaps. A kind inserted in the middle needs its name at the same
  // place, or the later ones are reported under the wrong name.
  static constexpr const char* kNames[] = {
      "Query",       "Insert",       "Update",         "Delete",       "Merge",         "Truncate",
      "CreateTable", "CreateView",   "CreateSchema",   "CreateDatabase", "CreateIndex", "Drop",
      "AlterTable",  "Explain",      "Describe",       "ShowTables",   "ShowColumns",   "ShowVariable",
      "SetVariable", "Copy",         "OptimizeTable",  "Vacuum",       "MsckRepairTable", "Compact",
  };
  return kNames[static_cast<size_t>(kind)];
}

// ---- equality of nodes holding vectors of incomplete types -------------------

bool Tuple::operator==(const Tuple& o) const { return items == o.items; }
// A list is held either as plain expressions in `list` or packed in `run`, and both forms can
// stand for the same SQL. Equality therefore looks at the items and not at the form. The cheap
// fields and the sizes are compared first, which also guarantees that the item loop below stays in
// range on both sides.
bool InList::operator==(const InList& o) const {
  if (!(expr == o.expr) || negated != o.negated || quantified != o.quantified || size() != o.size()) return false;
  if (!run && !o.run) return list == o.list;
  if (run && o.run) return *run == *o.run;
  // One packed, one not: item by item.
  const InList& packed = run ? *this : o;
  const InList& plain = run ? o : *this;
  for (size_t i = 0; i < plain.list.size(); ++i) {
    // item(i) builds a temporary expression from the packed literal, so it can be compared with
    // the ordinary node at the same position.
    if (!(packed.run->item(i) == plain.list[i])) return false;
  }
  return true;
}

// Packs a literal by appending its text to one shared string and recording where it ends. Adding
// 12 and then abc leaves texts as "12abc" and ends as 2, 5; an item starts where the one before it
// ended. The kinds and ends vectors must grow together, since both are indexed by item number.
void LiteralRun::add(Kind kind, std::string_view text) {
  kinds.push_back(kind);
  texts.append(text);
  ends.push_back(static_cast<uint32_t>(texts.size()));
}

// Rebuilds the expression a packed literal stands for. The text is copied into the new node, so
// the result does not depend on the run afterwards. The index must be below the number of items
// added.
Expr LiteralRun::item(size_t i) const {
  Literal l;
  switch (kinds[i]) {
    case Kind::Null:
      // A null is told by its kind alone; whatever text was added with it is not read.
      l.value.kind = Value::Kind::Null;
      return Expr(std::move(l));
    case Kind::String:
      l.value.kind = Value::Kind::String;
      l.value.value = std::string(text(i));
      return Expr(std::move(l));
    case Kind::Number:
    case Kind::NegativeNumber:
      break;
  }
  l.value.kind = Value::Kind::Number;
  l.value.value = std::string(text(i));
  if (kinds[i] == Kind::Number) return Expr(std::move(l));
  // The sign lives in the kind and not in the text: a NegativeNumber with text 5 becomes a unary
  // minus around the number 5. This is the shape an unpacked -5 must have for InList's mixed
  // comparison to find them equal.
  return Expr(UnaryOp{UnaryOperator::Minus, Expr(std::move(l))});
}
bool Array::operator==(const Array& o) const { return items == o.items && named == o.named; }
bool GroupingSets::operator==(const GroupingSets& o) const { return kind == o.kind && sets == o.sets; }
bool WindowSpec::operator==(const WindowSpec& o) const {
  return base == o.base && partition_by == o.partition_by && order_by == o.order_by && frame == o.frame;
}
bool Function::operator==(const Function& o) const {
  return name == o.name && args == o.args && no_parens == o.no_parens && distinct == o.distinct &&
         order_by == o.order_by && within_group == o.within_group && filter == o.filter &&
         null_treatment == o.null_treatment && over_name == o.over_name && over == o.over;
}
bool ExplainStmt::operator==(const ExplainStmt& o) const {
  return analyze == o.analyze && verbose == o.verbose && format == o.format && statement == o.statement;
}

// ---- flat destruction of deep chains ------------------------------------------

namespace {

// Takes ownership out of the box and leaves the node without that child. Empty boxes are skipped,
// so `out` never receives a null pointer.
void detach(Box<Expr>& b, std::vector<std::unique_ptr<Expr>>& out) {
  if (b) out.push_back(b.take());
}

// Moves the children of operator-like nodes (the ones that chain without parser
// recursion) onto `out`, so that destroying `e` does not recurse into them.
void detach_children(Expr& e, std::vector<std::unique_ptr<Expr>>& out) {
  // Only the operands that can form long chains are moved out. Others, such as the bounds of
  // Between, the items of InList or the arguments of a function, stay in the node and are
  // destroyed by ordinary recursion. A new operator that can be chained in a loop needs a branch
  // here, or a long chain of it can exhaust the call stack when destroyed.
  if (auto* n = e.as<BinaryOp>()) {
    detach(n->left, out);
    detach(n->right, out);
  } else if (auto* n = e.as<UnaryOp>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<Nested>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<IsCheck>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<IsDistinctFrom>()) {
    detach(n->left, out);
    detach(n->right, out);
  } else if (auto* n = e.as<Like>()) {
    detach(n->expr, out);
    detach(n->pattern, out);
  } else if (auto* n = e.as<Between>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<InList>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<InSubquery>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<Cast>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<Subscript>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<FieldAccess>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<Collate>()) {
    detach(n->expr, out);
  } else if (auto* n = e.as<AtTimeZone>()) {
    detach(n->timestamp, out);
  } else if (auto* n = e.as<AnyAllOp>()) {
    detach(n->left, out);
  }
}

}  // namespace

// Without this, destroying a + b + c + ... with many thousands of terms would nest one destructor
// call per term. The children are moved to a heap-allocated stack and handled one at a time
// instead.
Expr::~Expr() {
  std::vector<std::unique_ptr<Expr>> stack;
  detach_children(*this, stack);
  while (!stack.empty()) {
    std::unique_ptr<Expr> e = std::move(stack.back());
    stack.pop_back();
    // Must run before `e` goes out of scope at the end of the iteration. The node's own destructor
    // then finds its chained operands already gone and returns without descending.
    detach_children(*e, stack);
  }
}

// The same scheme for long UNION, INTERSECT and EXCEPT chains. Only set operations have operands
// to move out; any other body is left to its members' destructors.
SetExpr::~SetExpr() {
  auto* op = std::get_if<SetOperation>(&node);
  if (op == nullptr) return;
  std::vector<std::unique_ptr<SetExpr>> stack;
  if (op->left) stack.push_back(op->left.take());
  if (op->right) stack.push_back(op->right.take());
  while (!stack.empty()) {
    std::unique_ptr<SetExpr> e = std::move(stack.back());
    stack.pop_back();
    // Once both sides are taken, the destructor of `e` finds a set operation with empty boxes and
    // has nothing left to push.
    if (auto* o = std::get_if<SetOperation>(&e->node)) {
      if (o->left) stack.push_back(o->left.take());
      if (o->right) stack.push_back(o->right.take());
    }
  }
}

// ---- statements ------------------------------------------------------------

std::string SqlOption::key_text() const { return string_key ? *string_key : name.to_sql(); }

// Looks for an explicit NotNull option only. Options of other kinds do not count, even where they
// would imply it.
bool ColumnDef::not_null() const {
  for (const ColumnOption& o : options) {
    if (o.kind == ColumnOption::Kind::NotNull) return true;
  }
  return false;
}

// Null unless the statement itself is a query. Statements that merely contain one, such as INSERT
// with a source query or CREATE VIEW, give null too.
const Query* Statement::query() const {
  if (const Box<Query>* q = std::get_if<Box<Query>>(&node)) return q->get();
  return nullptr;
}

// Decided by the statement's kind, without looking into queries or expressions. Kinds that are not
// listed count as writing, so a newly added one is treated as a write until it gets a case here.
bool Statement::writes() const {
  switch (kind()) {
    case StatementKind::Query:
    case StatementKind::Describe:
    case StatementKind::ShowTables:
    case StatementKind::ShowColumns:
    case StatementKind::ShowVariable:
    case StatementKind::SetVariable: return false;
    case StatementKind::Explain: {
      const ExplainStmt& e = std::get<ExplainStmt>(node);
      // EXPLAIN counts as a write only when ANALYZE is set and the explained statement writes:
      // EXPLAIN ANALYZE INSERT does, a plain EXPLAIN INSERT does not.
      return e.analyze && e.statement && e.statement->writes();
    }
    default: return true;
  }
}

// For CREATE TABLE the answer depends on the `external` flag; for the other kinds it depends on
// the kind alone.
bool Statement::is_extension() const {
  switch (kind()) {
    case StatementKind::CreateTable: return std::get<CreateTableStmt>(node).external;
    case StatementKind::Copy:
    case StatementKind::Explain: return true;
    default: return false;
  }
}

namespace {

// Collects table names from queries and expressions. Expressions are walked with
// an explicit stack, so long operator chains cost no recursion; nested queries
// recurse, bounded by the parser's nesting limit.
class TableCollector {
 public:
  // Filled in visiting order and never deduplicated: a table joined with itself appears twice.
  // Names are not resolved either, so a reference to a WITH query in FROM is listed like a table.
  std::vector<const ObjectName*> names;

  void query(const Query& q) {
    if (q.with) {
      // The definitions of WITH queries are walked before the body, so the names they read come
      // first in the result.
      for (const Cte& c : q.with->ctes) query(*c.query);
    }
    set_expr(*q.body);
    for (const OrderByExpr& o : q.order_by) expr(o.expr);
  }

  void set_expr(const SetExpr& root) {
    std::vector<const SetExpr*> stack{&root};
    while (!stack.empty()) {
      const SetExpr* s = stack.back();
      stack.pop_back();
      if (const SetOperation* op = s->as<SetOperation>()) {
        // The right side goes on first because the stack hands back the last entry first; the left
        // side's tables are thus collected before the right side's.
        stack.push_back(op->right.get());
        stack.push_back(op->left.get());
      } else if (const Select* sel = s->as<Select>()) {
        select(*sel);
      } else if (const Values* v = s->as<Values>()) {
        for (const auto& row : v->rows) exprs(row);
      } else if (const Box<Query>* q = s->as<Box<Query>>()) {
        query(**q);
      }
    }
  }

  void select(const Select& s) {
    for (const SelectItem& i : s.projection) {
      if (i.expr) expr(*i.expr);
    }
    for (const TableWithJoins& t : s.from) table_with_joins(t);
    if (s.selection) expr(*s.selection);
    exprs(s.group_by);
    if (s.having) expr(*s.having);
    if (s.qualify) expr(*s.qualify);
  }

  void table_with_joins(const TableWithJoins& t) {
    table_factor(t.relation);
    for (const Join& j : t.joins) {
      table_factor(j.relation);
      if (j.on) expr(*j.on);
    }
  }

  void table_factor(const TableFactor& f) {
    switch (f.kind) {
      case TableFactor::Kind::Table: names.push_back(&f.name); break;
      // The function's own name is not a table and is not collected, but its arguments may contain
      // subqueries that read tables.
      case TableFactor::Kind::Function: args(f.args); break;
      case TableFactor::Kind::Derived: query(*f.subquery); break;
      case TableFactor::Kind::NestedJoin: table_with_joins(*f.nested); break;
    }
  }

  void args(const std::vector<FunctionArg>& as) {
    for (const FunctionArg& a : as) {
      if (a.expr) expr(*a.expr);
    }
  }
  void exprs(const std::vector<Expr>& es) {
    for (const Expr& e : es) expr(e);
  }

  void expr(const Expr& root) {
    std::vector<const Expr*> stack{&root};
    auto push = [&](const Box<Expr>& b) {
      if (b) stack.push_back(b.get());
    };
    auto push_all = [&](const std::vector<Expr>& es) {
      // Pushed from last to first, so that the items are popped in the order they were written.
      for (auto it = es.rbegin(); it != es.rend(); ++it) stack.push_back(&*it);
    };
    auto push_window = [&](const WindowSpec& w) {
      push_all(w.partition_by);
      for (const OrderByExpr& o : w.order_by) stack.push_back(&o.expr);
    };
    while (!stack.empty()) {
      const Expr* e = stack.back();
      stack.pop_back();
      // Visits the alternative the node holds and pushes its operands. Types without a branch,
      // literals for example, are passed over silently, so a new expression node with children
      // needs one here, or the tables read beneath it go missing from the result.
      std::visit(
          [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
              push(n.right);
              push(n.left);
            } else if constexpr (std::is_same_v<T, AnyAllOp>) {
              push(n.right);
              push(n.left);
            } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, Nested> ||
                                 std::is_same_v<T, IsCheck> || std::is_same_v<T, Cast> ||
                                 std::is_same_v<T, Collate> || std::is_same_v<T, FieldAccess> ||
                                 std::is_same_v<T, Extract>) {
              push(n.expr);
            } else if constexpr (std::is_same_v<T, Interval>) {
              push(n.value);
            } else if constexpr (std::is_same_v<T, Tuple> || std::is_same_v<T, Array>) {
              push_all(n.items);
            } else if constexpr (std::is_same_v<T, InList>) {
              // Only the plain list is walked. A packed run holds nothing but nulls, strings and
              // numbers, which cannot refer to a table.
              push_all(n.list);
              push(n.expr);
            } else if constexpr (std::is_same_v<T, InSubquery>) {
              push(n.expr);
              // The subquery is walked at once, while the left operand only waits on the stack.
              // Its tables therefore come before those of the operand, and callers cannot rely on
              // strict source order.
              query(*n.subquery);
            } else if constexpr (std::is_same_v<T, Between>) {
              push(n.high);
              push(n.low);
              push(n.expr);
            } else if constexpr (std::is_same_v<T, Like>) {
              push(n.escape);
              push(n.pattern);
              push(n.expr);
            } else if constexpr (std::is_same_v<T, Substring>) {
              push(n.for_);
              push(n.from);
              push(n.expr);
            } else if constexpr (std::is_same_v<T, Trim>) {
              push(n.expr);
              push(n.what);
            } else if constexpr (std::is_same_v<T, Position>) {
              push(n.haystack);
              push(n.needle);
            } else if constexpr (std::is_same_v<T, AtTimeZone>) {
              push(n.time_zone);
              push(n.timestamp);
            } else if constexpr (std::is_same_v<T, Case>) {
              push(n.else_result);
              for (auto it = n.whens.rbegin(); it != n.whens.rend(); ++it) {
                push(it->result);
                push(it->condition);
              }
              push(n.operand);
            } else if constexpr (std::is_same_v<T, Exists>) {
              query(*n.subquery);
            } else if constexpr (std::is_same_v<T, Subquery> || std::is_same_v<T, ArraySubquery>) {
              query(*n.query);
            } else if constexpr (std::is_same_v<T, Subscript>) {
              push(n.stride);
              push(n.upper);
              push(n.index);
              push(n.expr);
            } else if constexpr (std::is_same_v<T, Function>) {
              push(n.filter);
              // A window given inline may hold subqueries in its partition and order expressions.
              // A window referred to by name has no specification here to walk.
              if (n.over) push_window(*n.over);
              for (const OrderByExpr& o : n.within_group) stack.push_back(&o.expr);
              for (const OrderByExpr& o : n.order_by) stack.push_back(&o.expr);
              for (auto it = n.args.rbegin(); it != n.args.rend(); ++it) push(it->expr);
            } else if constexpr (std::is_same_v<T, GroupingSets>) {
              for (const auto& set : n.sets) push_all(set);
            }
          },
          e->node);
    }
  }
};

}  // namespace

// Lists the objects a statement acts on, as opposed to the tables it merely reads. The pointers
// refer into this statement. The result is empty for queries and for other kinds without a case,
// and a name may occur more than once.
std::vector<const ObjectName*> Statement::target_names() const {
  std::vector<const ObjectName*> out;
  auto plain = [&](const TableFactor& f) {
    // A target that is a subquery, a function or a parenthesised join has no single table name and
    // is left out.
    if (f.kind == TableFactor::Kind::Table) out.push_back(&f.name);
  };
  switch (kind()) {
    case StatementKind::Insert: out.push_back(&std::get<InsertStmt>(node).table); break;
    case StatementKind::Update: plain(std::get<UpdateStmt>(node).table.relation); break;
    case StatementKind::Delete: {
      const DeleteStmt& d = std::get<DeleteStmt>(node);
      // Both lists are reported, so a table present in `tables` and also first in a FROM item
      // appears twice.
      for (const ObjectName& n : d.tables) out.push_back(&n);
      for (const TableWithJoins& t : d.from) plain(t.relation);
      break;
    }
    case StatementKind::Merge: plain(std::get<MergeStmt>(node).target); break;
    case StatementKind::Truncate:
      for (const ObjectName& n : std::get<TruncateStmt>(node).tables) out.push_back(&n);
      break;
    case StatementKind::CreateTable: out.push_back(&std::get<CreateTableStmt>(node).name); break;
    case StatementKind::CreateView: out.push_back(&std::get<CreateViewStmt>(node).name); break;
    case StatementKind::CreateSchema: {
      const SchemaName& s = std::get<CreateSchemaStmt>(node).name;
      // A schema given only by its authorization has no name of its own to report.
      if (s.kind != SchemaName::Kind::UnnamedAuthorization) out.push_back(&s.name);
      break;
    }
    case StatementKind::CreateDatabase: out.push_back(&std::get<CreateDatabaseStmt>(node).name); break;
    // The target is the table being indexed, not the index.
    case StatementKind::CreateIndex: out.push_back(&std::get<CreateIndexStmt>(node).table); break;
    case StatementKind::Drop:
      for (const ObjectName& n : std::get<DropStmt>(node).names) out.push_back(&n);
      break;
    case StatementKind::AlterTable: out.push_back(&std::get<AlterTableStmt>(node).name); break;
    case StatementKind::Copy: {
      const CopyStmt& c = std::get<CopyStmt>(node);
      // COPY changes a table only when loading into it; with `to` set the table is a source and is
      // no target.
      if (!c.to && c.table) out.push_back(&*c.table);
      break;
    }
    case StatementKind::OptimizeTable:
    case StatementKind::Vacuum:
    case StatementKind::MsckRepairTable:
    case StatementKind::Compact: {
      const MaintenanceStmt* m = nullptr;
      std::visit(
          [&](const auto& n) {
            // The maintenance statements share a base that holds the optional table. Testing for
            // that base finds it whichever of the four kinds is stored, and `m` points into the
            // node, not at a copy.
            if constexpr (std::is_base_of_v<MaintenanceStmt, std::decay_t<decltype(n)>>) m = &n;
          },
          node);
      if (m && m->table) out.push_back(&*m->table);
      break;
    }
    case StatementKind::Explain: {
      const ExplainStmt& e = std::get<ExplainStmt>(node);
      // Passes on the explained statement's targets whether or not ANALYZE is set, unlike
      // writes().
      if (e.statement) return e.statement->target_names();
      break;
    }
    default: break;
  }
  return out;
}

// Lists the tables a statement names anywhere the collector looks, targets included. For INSERT
// INTO t SELECT * FROM u the result is t, u. Kinds without a case, such as SET or CREATE SCHEMA,
// give an empty list.
std::vector<const ObjectName*> Statement::referenced_tables() const {
  TableCollector c;
  auto assignments = [&](const std::vector<Assignment>& as) {
    for (const Assignment& a : as) c.expr(a.value);
  };
  switch (kind()) {
    case StatementKind::Query: c.query(*std::get<Box<Query>>(node)); break;
    case StatementKind::Insert: {
      const InsertStmt& s = std::get<InsertStmt>(node);
      c.names.push_back(&s.table);
      if (s.source) c.query(*s.source);
      break;
    }
    case StatementKind::Update: {
      const UpdateStmt& s = std::get<UpdateStmt>(node);
      c.table_with_joins(s.table);
      assignments(s.assignments);
      for (const TableWithJoins& t : s.from) c.table_with_joins(t);
      if (s.selection) c.expr(*s.selection);
      break;
    }
    case StatementKind::Delete: {
      const DeleteStmt& s = std::get<DeleteStmt>(node);
      for (const ObjectName& n : s.tables) c.names.push_back(&n);
      for (const TableWithJoins& t : s.from) c.table_with_joins(t);
      for (const TableWithJoins& t : s.using_) c.table_with_joins(t);
      if (s.selection) c.expr(*s.selection);
      break;
    }
    case StatementKind::Merge: {
      const MergeStmt& s = std::get<MergeStmt>(node);
      c.table_factor(s.target);
      c.table_factor(s.source);
      c.expr(s.on);
      // Each WHEN clause can read tables through its condition, its assigned values and its
      // inserted rows, so all three are walked after the target, the source and the ON condition.
      for (const MergeClause& m : s.clauses) {
        if (m.predicate) c.expr(*m.predicate);
        assignments(m.assignments);
        if (m.values) {
          for (const auto& row : m.values->rows) c.exprs(row);
        }
      }
      break;
    }
    case StatementKind::CreateTable: {
      const CreateTableStmt& s = std::get<CreateTableStmt>(node);
      c.names.push_back(&s.name);
      // The query is optional here, since a table can be created from column definitions alone; a
      // view, below, must have one.
      if (s.query) c.query(*s.query);
      break;
    }
    case StatementKind::CreateView: {
      const CreateViewStmt& s = std::get<CreateViewStmt>(node);
      c.names.push_back(&s.name);
      c.query(*s.query);
      break;
    }
    case StatementKind::Explain: {
      const ExplainStmt& e = std::get<ExplainStmt>(node);
      if (e.statement) return e.statement->referenced_tables();
      break;
    }
    case StatementKind::Describe: c.names.push_back(&std::get<DescribeStmt>(node).table); break;
    case StatementKind::ShowColumns: c.names.push_back(&std::get<ShowColumnsStmt>(node).table); break;
    case StatementKind::Copy: {
      const CopyStmt& s = std::get<CopyStmt>(node);
      if (s.table) c.names.push_back(&*s.table);
      if (s.query) c.query(*s.query);
      break;
    }
    case StatementKind::Drop: {
      const DropStmt& d = std::get<DropStmt>(node);
      // Unlike target_names, which reports whatever is dropped, this keeps only objects that can
      // be read like a table. DROP INDEX i gives an empty list here, but i as a target.
      if (d.object_type == ObjectType::Table || d.object_type == ObjectType::View ||
          d.object_type == ObjectType::MaterializedView) {
        for (const ObjectName& n : d.names) c.names.push_back(&n);
      }
      break;
    }
    case StatementKind::Truncate:
    case StatementKind::CreateIndex:
    case StatementKind::AlterTable:
    case StatementKind::OptimizeTable:
    case StatementKind::Vacuum:
    case StatementKind::MsckRepairTable:
    // These kinds name tables only as their targets, so both lists are the same.
    case StatementKind::Compact: return target_names();
    default: break;
  }
  return c.names;
}

// ---- debug renderings --------------------------------------------------------

namespace {

// An optional value is written as Some(x) or None, the notation the renderings below share.
std::string opt_ident(const std::optional<Ident>& i) { return i ? "Some(" + i->to_sql() + ")" : "None"; }
std::string ident_list(const std::vector<Ident>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].to_sql();
  }
  return out + "]";
}

}  // namespace

// The doubled braces in these format strings are fmt's escape for a literal brace. SetDefault and
// SetDataType read their value or type without a check, so the operation must carry it.
std::string debug_string(const AlterColumnOperation& op) {
  switch (op.kind) {
    case AlterColumnOperation::Kind::SetNotNull: return "SetNotNull";
    case AlterColumnOperation::Kind::DropNotNull: return "DropNotNull";
    case AlterColumnOperation::Kind::SetDefault: return fmt::format("SetDefault {{ value: {} }}", op.default_value->to_sql());
    case AlterColumnOperation::Kind::DropDefault: return "DropDefault";
    case AlterColumnOperation::Kind::SetDataType:
      return fmt::format("SetDataType {{ data_type: {}, using: {} }}", op.type->to_sql(),
                         op.using_ ? "Some(" + op.using_->to_sql() + ")" : "None");
  }
  return {};
}

std::string debug_string(const TableConstraint& c) {
  switch (c.kind) {
    case TableConstraint::Kind::PrimaryKey:
      return fmt::format("PrimaryKey {{ name: {}, columns: {} }}", opt_ident(c.name), ident_list(c.columns));
    case TableConstraint::Kind::Unique:
      return fmt::format("Unique {{ name: {}, columns: {} }}", opt_ident(c.name), ident_list(c.columns));
    case TableConstraint::Kind::ForeignKey:
      return fmt::format("ForeignKey {{ name: {}, columns: {}, foreign_table: {}, referred_columns: {} }}",
                         opt_ident(c.name), ident_list(c.columns), c.foreign_table.to_sql(),
                         ident_list(c.referred_columns));
    case TableConstraint::Kind::Check:
      return fmt::format("Check {{ name: {}, expr: {} }}", opt_ident(c.name), c.check->to_sql());
    case TableConstraint::Kind::Index:
      return fmt::format("Index {{ display_as_key: {}, name: {}, columns: {} }}", c.key_keyword, opt_ident(c.name),
                         ident_list(c.columns));
    case TableConstraint::Kind::FulltextOrSpatial:
      return fmt::format("FulltextOrSpatial {{ fulltext: {}, index_type_display: {}, opt_index_name: {}, columns: {} }}",
                         c.fulltext, !c.index_keyword ? "None" : c.key_keyword ? "Key" : "Index", opt_ident(c.name),
                         ident_list(c.columns));
  }
  return {};
}

std::string debug_string(const SchemaName& s) {
  switch (s.kind) {
    case SchemaName::Kind::Simple: return fmt::format("Simple({})", s.name.to_sql());
    case SchemaName::Kind::UnnamedAuthorization: return fmt::format("UnnamedAuthorization({})", s.authorization->to_sql());
    case SchemaName::Kind::NamedAuthorization:
      return fmt::format("NamedAuthorization({}, {})", s.name.to_sql(), s.authorization->to_sql());
  }
  return {};
}

// Which fields of the operation are meaningful depends on its kind. `names` is shared: it holds
// the columns to drop, the one column or constraint concerned, or the old and new name of a
// rename, in that order. at() throws if a name is missing.
std::string debug_string(const AlterTableOperation& op) {
  using K = AlterTableOperation::Kind;
  switch (op.kind) {
    case K::AddColumn:
      return fmt::format("AddColumn {{ column_keyword: {}, if_not_exists: {}, column_def: {} }}", op.column_keyword,
                         op.if_not_exists, op.column_def ? op.column_def->name.to_sql() + " " + op.column_def->type.to_sql() : "");
    case K::DropColumn:
      return fmt::format("DropColumn {{ column_names: {}, if_exists: {}, cascade: {} }}", ident_list(op.names),
                         op.if_exists, op.cascade);
    case K::RenameColumn:
      return fmt::format("RenameColumn {{ old_column_name: {}, new_column_name: {} }}", op.names.at(0).to_sql(),
                         op.names.at(1).to_sql());
    case K::RenameTable: return fmt::format("RenameTable {{ table_name: {} }}", op.new_table_name.to_sql());
    case K::AlterColumn:
      return fmt::format("AlterColumn {{ column_name: {}, op: {} }}", op.names.at(0).to_sql(),
                         debug_string(*op.alter_column));
    case K::AddConstraint: return fmt::format("AddConstraint({})", debug_string(*op.constraint));
    case K::DropConstraint:
      return fmt::format("DropConstraint {{ if_exists: {}, name: {}, cascade: {} }}", op.if_exists,
                         op.names.at(0).to_sql(), op.cascade);
    case K::DropPrimaryKey: return "DropPrimaryKey";
    case K::DropIndex: return fmt::format("DropIndex {{ name: {} }}", op.names.at(0).to_sql());
    case K::SetTblProperties:
    // Both kinds share one layout and differ only in the leading word. An option without a value
    // prints its key alone, as in SetOptions { options: [a = 1, b] }.
    case K::SetOptions: {
      std::string items;
      for (size_t i = 0; i < op.options.size(); ++i) {
        if (i > 0) items += ", ";
        items += op.options[i].key_text();
        if (op.options[i].value) items += " = " + op.options[i].value->to_sql();
      }
      return fmt::format("{} {{ options: [{}] }}", op.kind == K::SetTblProperties ? "SetTblProperties" : "SetOptions",
                         items);
    }
    case K::Execute: return fmt::format("Execute {{ procedure: {} }}", op.procedure.to_sql());
  }
  return {};
}

// ---- errors ----------------------------------------------------------------

std::string ParserError::debug() const {
  // Any kind other than Tokenizer and Parser is reported as the recursion limit, so a further kind
  // would need its own branch.
  const char* kind = kind_ == Kind::Tokenizer ? "TokenizerError"
                     : kind_ == Kind::Parser  ? "ParserError"
                                              : "RecursionLimitExceeded";
  return fmt::format("{}(\"{}\")", kind, message_);
}

// Wraps the parser error in the general error type, so callers catch base::Error and not
// ParserError itself. It never returns normally.
void throw_parser_error(ParserError::Kind kind, std::string message, Location location) {
  throw base::Error::from(ParserError(kind, std::move(message), location));
}

}  // namespace engine::sql
