#pragma once

// Expressions of the AST. Every node is a plain struct; Expr holds one of them in a
// variant together with its source span.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/engine/sql/ast_common.h"
#include "platform/engine/sql/data_type.h"

namespace engine::sql {

struct Expr;
struct Query;
struct OrderByExpr;

// A literal value.
struct Value {
  enum class Kind {
    Number,             // text as written: 1, 1.5, .5e3
    String,             // 'text' (value holds the unescaped text)
    EscapedString,      // E'text' (value holds the unescaped text)
    NationalString,     // N'text'
    HexString,          // X'0AFF' (value holds the hex digits)
    BitString,          // B'0101' (value holds the bits)
    DollarQuotedString, // $tag$text$tag$
    Boolean,            // TRUE / FALSE (value "true" / "false")
    Null,
    Placeholder,        // $1, ?
  };
  Kind kind = Kind::Null;
  std::string value;
  std::string tag;  // dollar-quote tag
  bool operator==(const Value&) const = default;
};

enum class UnaryOperator { Plus, Minus, Not, BitwiseNot };

enum class BinaryOperator {
  Plus,
  Minus,
  Multiply,
  Divide,
  Modulo,
  IntegerDivide,  // DIV
  StringConcat,   // ||
  Gt,
  Lt,
  GtEq,
  LtEq,
  Eq,
  NotEq,
  And,
  Or,
  Xor,
  BitwiseOr,     // |
  BitwiseAnd,    // &
  Caret,         // ^
  ShiftLeft,     // <<
  ShiftRight,    // >>
  Hash,          // #
  Arrow,         // ->
  LongArrow,     // ->>
  HashArrow,     // #>
  HashLongArrow, // #>>
  HashMinus,     // #-
  AtArrow,       // @>
  ArrowAt,       // <@
  AtAt,          // @@
  AtQuestion,    // @?
  Question,      // ?
  QuestionAnd,   // ?&
  QuestionPipe,  // ?|
  Overlap,       // &&
  Spaceship,     // <=>
  DistanceL2,    // <->
  InnerProduct,  // <#>
  RegexMatch,    // ~
  RegexIMatch,   // ~*
  RegexNotMatch, // !~
  RegexNotIMatch,// !~*
};

// The SQL spelling of an operator ("+", "AND", "<->", ...).
const char* to_sql(BinaryOperator op);
const char* to_sql(UnaryOperator op);

struct Identifier {
  Ident ident;
  bool operator==(const Identifier&) const = default;
};
// a.b.c
struct CompoundIdentifier {
  std::vector<Ident> parts;
  bool operator==(const CompoundIdentifier&) const = default;
};
struct Literal {
  Value value;
  bool operator==(const Literal&) const = default;
};
// DATE '2024-01-01', TIMESTAMP '...'
struct TypedString {
  DataType type;
  Value value;
  bool operator==(const TypedString&) const = default;
};
// INTERVAL '1' DAY, INTERVAL '1 day', INTERVAL '1-2' YEAR TO MONTH
struct Interval {
  Box<Expr> value;
  std::string leading_field;  // upper case, empty when absent
  std::string last_field;
  bool operator==(const Interval&) const = default;
};
struct UnaryOp {
  UnaryOperator op = UnaryOperator::Minus;
  Box<Expr> expr;
  bool operator==(const UnaryOp&) const = default;
};
struct BinaryOp {
  Box<Expr> left;
  BinaryOperator op = BinaryOperator::Eq;
  Box<Expr> right;
  bool operator==(const BinaryOp&) const = default;
};
// left op ANY(right) / left op ALL(right); right may be a Subquery expression.
struct AnyAllOp {
  Box<Expr> left;
  BinaryOperator op = BinaryOperator::Eq;
  bool all = false;
  Box<Expr> right;
  bool operator==(const AnyAllOp&) const = default;
};
// ( expr )
struct Nested {
  Box<Expr> expr;
  bool operator==(const Nested&) const = default;
};
// (a, b, c)
struct Tuple {
  std::vector<Expr> items;
  bool operator==(const Tuple&) const;
};
// expr IS [NOT] NULL | TRUE | FALSE | UNKNOWN
struct IsCheck {
  enum class What { Null, True, False, Unknown };
  Box<Expr> expr;
  What what = What::Null;
  bool negated = false;
  bool operator==(const IsCheck&) const = default;
};
struct IsDistinctFrom {
  Box<Expr> left;
  Box<Expr> right;
  bool negated = false;  // IS NOT DISTINCT FROM
  bool operator==(const IsDistinctFrom&) const = default;
};
// The items of a long parenthesized list of plain constants (numbers with an optional
// minus sign, '...' strings, NULL), read by the tokenizer as one token and held
// packed: a few bytes per item instead of a token and a node each.
struct LiteralRun {
  enum class Kind : unsigned char { Number, NegativeNumber, String, Null };
  std::vector<Kind> kinds;
  std::vector<uint32_t> ends;  // where each item's text ends in `texts`
  // Numbers as written (without the sign), strings unescaped, nothing for NULL.
  std::string texts;

  size_t size() const { return kinds.size(); }
  std::string_view text(size_t i) const {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(texts).substr(begin, ends[i] - begin);
  }
  void add(Kind kind, std::string_view text);
  // The item as the parser reads it on its own (without a source span).
  Expr item(size_t i) const;
  bool operator==(const LiteralRun&) const = default;
};
// expr [NOT] IN (list): the items in `list`, or all packed in `run`. `quantified`:
// written expr = ANY([run]) (expr <> ALL([run]) when negated), a list of integers.
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  std::shared_ptr<const LiteralRun> run;
  bool negated = false;
  bool quantified = false;
  bool operator==(const InList&) const;
  // Defined below Expr: `list` cannot be used while Expr is incomplete.
  size_t size() const;
};
struct InSubquery {
  Box<Expr> expr;
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const InSubquery&) const = default;
};
struct Between {
  Box<Expr> expr;
  Box<Expr> low;
  Box<Expr> high;
  bool negated = false;
  bool operator==(const Between&) const = default;
};
// LIKE, ILIKE, SIMILAR TO with an optional ESCAPE.
struct Like {
  enum class Kind { Like, ILike, SimilarTo };
  Kind kind = Kind::Like;
  Box<Expr> expr;
  Box<Expr> pattern;
  Box<Expr> escape;  // null when absent
  bool negated = false;
  bool operator==(const Like&) const = default;
};
// CAST(e AS t), TRY_CAST(e AS t), e::t
struct Cast {
  enum class Kind { Cast, TryCast, DoubleColon };
  Kind kind = Kind::Cast;
  Box<Expr> expr;
  DataType type;
  bool operator==(const Cast&) const = default;
};
// EXTRACT(field FROM expr)
struct Extract {
  std::string field;  // as written
  Box<Expr> expr;
  bool operator==(const Extract&) const = default;
};
// SUBSTRING(expr FROM a FOR b)
struct Substring {
  Box<Expr> expr;
  Box<Expr> from;  // may be null
  Box<Expr> for_;  // may be null
  bool operator==(const Substring&) const = default;
};
// TRIM([BOTH | LEADING | TRAILING] [what] FROM expr)
struct Trim {
  std::string where;  // "", "BOTH", "LEADING", "TRAILING"
  Box<Expr> what;     // may be null
  Box<Expr> expr;
  bool operator==(const Trim&) const = default;
};
// POSITION(needle IN haystack)
struct Position {
  Box<Expr> needle;
  Box<Expr> haystack;
  bool operator==(const Position&) const = default;
};
struct Collate {
  Box<Expr> expr;
  ObjectName collation;
  bool operator==(const Collate&) const = default;
};
struct AtTimeZone {
  Box<Expr> timestamp;
  Box<Expr> time_zone;
  bool operator==(const AtTimeZone&) const = default;
};
struct CaseWhen {
  Box<Expr> condition;
  Box<Expr> result;
  bool operator==(const CaseWhen&) const = default;
};
struct Case {
  Box<Expr> operand;  // may be null
  std::vector<CaseWhen> whens;
  Box<Expr> else_result;  // may be null
  bool operator==(const Case&) const = default;
};
struct Exists {
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const Exists&) const = default;
};
// (SELECT ...)
struct Subquery {
  Box<Query> query;
  bool operator==(const Subquery&) const = default;
};
// [1, 2] (named = false) or ARRAY[1, 2] (named = true)
struct Array {
  std::vector<Expr> items;
  bool named = false;
  bool operator==(const Array&) const;
};
// ARRAY(SELECT ...)
struct ArraySubquery {
  Box<Query> query;
  bool operator==(const ArraySubquery&) const = default;
};
// expr[index] or expr[lower:upper(:stride)]
struct Subscript {
  Box<Expr> expr;
  bool is_slice = false;
  Box<Expr> index;   // the index, or the lower bound of a slice (null when omitted)
  Box<Expr> upper;   // slice only, null when omitted
  Box<Expr> stride;  // slice only, null when omitted
  bool operator==(const Subscript&) const = default;
};
// expr.field, after an expression that is not a plain name: (s).a, m['k'].b
struct FieldAccess {
  Box<Expr> expr;
  Ident field;
  bool operator==(const FieldAccess&) const = default;
};

// ROLLUP(...), CUBE(...), GROUPING SETS(...) in GROUP BY. Each set is a list of
// expressions; a set written without parentheses holds one expression.
struct GroupingSets {
  enum class Kind { Rollup, Cube, GroupingSets };
  Kind kind = Kind::Rollup;
  std::vector<std::vector<Expr>> sets;
  bool operator==(const GroupingSets&) const;
};

// DEFAULT in VALUES rows and SET assignments.
struct DefaultKeyword {
  bool operator==(const DefaultKeyword&) const = default;
};

enum class WindowFrameUnits { Rows, Range, Groups };
struct WindowFrameBound {
  enum class Kind { CurrentRow, Preceding, Following };
  Kind kind = Kind::CurrentRow;
  Box<Expr> offset;  // null means UNBOUNDED
  bool operator==(const WindowFrameBound&) const = default;
};
// EXCLUDE NO OTHERS (the default), CURRENT ROW, GROUP (the row's peers) or TIES
// (the peers but the row itself).
enum class WindowFrameExclude { NoOthers, CurrentRow, Group, Ties };
struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;  // BETWEEN start AND end
  std::optional<WindowFrameExclude> exclude;
  bool operator==(const WindowFrame&) const = default;
};
struct WindowSpec {
  std::optional<Ident> base;  // an existing window name the spec extends
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const;
};

// One argument of a function call: a named argument (name => value), an
// expression, * or t.*.
struct FunctionArg {
  enum class Kind { Expr, Wildcard, QualifiedWildcard };
  Kind kind = Kind::Expr;
  std::optional<Ident> name;
  std::string name_operator = "=>";  // "=>" or ":="
  Box<Expr> expr;             // Kind::Expr
  ObjectName qualifier;       // Kind::QualifiedWildcard
  bool operator==(const FunctionArg&) const = default;
};

struct Function {
  ObjectName name;
  std::vector<FunctionArg> args;
  bool no_parens = false;  // CURRENT_TIMESTAMP and friends
  bool distinct = false;
  std::vector<OrderByExpr> order_by;        // f(x ORDER BY y)
  std::vector<OrderByExpr> within_group;    // WITHIN GROUP (ORDER BY ...)
  Box<Expr> filter;                         // FILTER (WHERE ...), may be null
  std::optional<std::string> null_treatment;  // "IGNORE NULLS" / "RESPECT NULLS"
  // OVER name or OVER (spec)
  std::optional<Ident> over_name;
  std::optional<WindowSpec> over;
  bool operator==(const Function&) const;
};

// Whether T is one of the alternatives of the variant V.
template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

struct Expr {
  using Node = std::variant<Identifier, CompoundIdentifier, Literal, TypedString, Interval, UnaryOp, BinaryOp,
                            AnyAllOp, Nested, Tuple, IsCheck, IsDistinctFrom, InList, InSubquery, Between, Like, Cast,
                            Extract, Substring, Trim, Position, Collate, AtTimeZone, Case, Exists, Subquery, Array,
                            ArraySubquery, Subscript, FieldAccess, Function, GroupingSets, DefaultKeyword>;
  Node node;
  Span span;

  Expr() = default;
  // From one of the nodes only: a wider template would offer itself for any argument
  // (a std::vector<Expr> among them) while the variant cannot take it.
  template <class T>
    requires IsAlternative<std::remove_cvref_t<T>, Node>::value
  Expr(T&& n, Span s = {}) : node(std::forward<T>(n)), span(s) {}  // NOLINT: implicit by design
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) noexcept = default;
  // Dismantles long operator chains without recursion.
  ~Expr();

  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }

  friend bool operator==(const Expr& a, const Expr& b) { return a.node == b.node; }
  std::string to_sql() const;
};

inline size_t InList::size() const { return run ? run->size() : list.size(); }

// ORDER BY item; also used for index columns.
struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // ASC / DESC when written
  std::optional<bool> nulls_first;  // NULLS FIRST / NULLS LAST when written
  std::optional<Ident> opclass;     // index columns: an operator class after the expression
  bool operator==(const OrderByExpr&) const = default;
};

}  // namespace engine::sql

#include "platform/engine/sql/query.h"
