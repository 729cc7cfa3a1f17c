// Expressions: operators and their precedence, literals, CASE, casts, the special
// forms (EXTRACT, SUBSTRING, TRIM, POSITION, INTERVAL), subquery expressions and
// function calls.

#include "platform/engine/sql/parser/parser.h"

#include <algorithm>
#include <cctype>

#include "platform/engine/sql/parser_error.h"
#include "platform/engine/sql/stack.h"

namespace engine::sql::parsing {

namespace {

// Words that cannot start an expression.
constexpr std::string_view kReservedForExpr[] = {
    "FROM",  "WHERE", "GROUP", "HAVING",  "ORDER", "LIMIT", "OFFSET", "UNION", "EXCEPT", "INTERSECT", "JOIN",
    "ON",    "USING", "AS",    "AND",     "OR",    "SELECT","WHEN",   "THEN",  "ELSE",   "END",       "INTO",
    "FETCH", "WINDOW","QUALIFY","RETURNING","SET", "INNER", "CROSS",  "NATURAL", "BY",   "ASC",       "DESC",
    "WITH",  "IS",    "IN",    "BETWEEN", "LIKE",  "ILIKE", "ALL",    "DISTINCT",
};

// Words after which a string makes a typed literal (DATE '2024-01-01').
constexpr std::string_view kTypedLiteralWords[] = {
    "DATE",    "TIME",    "TIMESTAMP", "TIMESTAMPTZ", "DATETIME", "BOOLEAN", "BOOL",   "JSON",    "JSONB",
    "UUID",    "DECIMAL", "NUMERIC",   "INT",         "INTEGER",  "BIGINT",  "SMALLINT", "REAL", "FLOAT",
    "TEXT",    "VARCHAR", "CHAR",      "BYTEA",       "DOUBLE",   "INET",    "TIMETZ",
};

// These words are calls when no "(" follows. With one, as in CURRENT_TIMESTAMP(3), parse_prefix
// passes them on to parse_name_expr as ordinary calls.
constexpr std::string_view kNoParenFunctions[] = {
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",
    "CURRENT_USER", "SESSION_USER", "CURRENT_ROLE",      "CURRENT_CATALOG", "CURRENT_SCHEMA",
};

// Singular and plural are separate entries because the field is stored as written, in upper case:
// DAYS stays "DAYS" and is not folded into "DAY".
constexpr std::string_view kIntervalFields[] = {
    "YEAR",  "YEARS",  "MONTH", "MONTHS", "WEEK",   "WEEKS",   "DAY",    "DAYS",        "HOUR",         "HOURS",
    "MINUTE","MINUTES","SECOND","SECONDS","MILLISECOND","MILLISECONDS","MICROSECOND","MICROSECONDS",
    "NANOSECOND", "NANOSECONDS", "DECADE", "CENTURY", "MILLENNIUM", "QUARTER",
};

// One infix operator: its whole token text, the operator it gives and its binding strength, where
// a higher prec binds tighter.
struct OpInfo {
  std::string_view text;
  BinaryOperator op;
  int prec;
};

// Entries are compared with the whole token text, so their order does not matter and "<" cannot
// match the start of "<=". "<>" and "!=" give the same operator, so the tree does not keep which
// one was written.
constexpr OpInfo kBinaryOps[] = {
    {"+", BinaryOperator::Plus, kAddPrec},
    {"-", BinaryOperator::Minus, kAddPrec},
    {"*", BinaryOperator::Multiply, kMulPrec},
    {"/", BinaryOperator::Divide, kMulPrec},
    {"%", BinaryOperator::Modulo, kMulPrec},
    {"^", BinaryOperator::Caret, kCaretPrec},
    {"||", BinaryOperator::StringConcat, kOtherOpPrec},
    {"=", BinaryOperator::Eq, kCmpPrec},
    {"<>", BinaryOperator::NotEq, kCmpPrec},
    {"!=", BinaryOperator::NotEq, kCmpPrec},
    {"<", BinaryOperator::Lt, kCmpPrec},
    {">", BinaryOperator::Gt, kCmpPrec},
    {"<=", BinaryOperator::LtEq, kCmpPrec},
    {">=", BinaryOperator::GtEq, kCmpPrec},
    {"|", BinaryOperator::BitwiseOr, kOtherOpPrec},
    {"&", BinaryOperator::BitwiseAnd, kOtherOpPrec},
    {"#", BinaryOperator::Hash, kOtherOpPrec},
    {"<<", BinaryOperator::ShiftLeft, kOtherOpPrec},
    {">>", BinaryOperator::ShiftRight, kOtherOpPrec},
    {"->", BinaryOperator::Arrow, kOtherOpPrec},
    {"->>", BinaryOperator::LongArrow, kOtherOpPrec},
    {"#>", BinaryOperator::HashArrow, kOtherOpPrec},
    {"#>>", BinaryOperator::HashLongArrow, kOtherOpPrec},
    {"#-", BinaryOperator::HashMinus, kOtherOpPrec},
    {"@>", BinaryOperator::AtArrow, kOtherOpPrec},
    {"<@", BinaryOperator::ArrowAt, kOtherOpPrec},
    {"@@", BinaryOperator::AtAt, kOtherOpPrec},
    {"@?", BinaryOperator::AtQuestion, kOtherOpPrec},
    {"?|", BinaryOperator::QuestionPipe, kOtherOpPrec},
    {"?&", BinaryOperator::QuestionAnd, kOtherOpPrec},
    {"&&", BinaryOperator::Overlap, kOtherOpPrec},
    {"<=>", BinaryOperator::Spaceship, kOtherOpPrec},
    {"<->", BinaryOperator::DistanceL2, kOtherOpPrec},
    {"<#>", BinaryOperator::InnerProduct, kOtherOpPrec},
    {"~", BinaryOperator::RegexMatch, kOtherOpPrec},
    {"~*", BinaryOperator::RegexIMatch, kOtherOpPrec},
    {"!~", BinaryOperator::RegexNotMatch, kOtherOpPrec},
    {"!~*", BinaryOperator::RegexNotIMatch, kOtherOpPrec},
};

const OpInfo* find_binary_op(const Token& t) {
  // A lone "?" arrives as a placeholder token, and its position decides its meaning: parse_prefix
  // makes it a literal where an operand is due, while here, after an operand, it is the operator
  // in a ? b.
  if (t.kind == TokenKind::Placeholder && t.text == "?") {
    static constexpr OpInfo kQuestion{"?", BinaryOperator::Question, kOtherOpPrec};
    return &kQuestion;
  }
  if (t.kind != TokenKind::Operator) return nullptr;
  for (const OpInfo& o : kBinaryOps) {
    if (o.text == t.text) return &o;
  }
  return nullptr;
}

}  // namespace

Expr Parser::parse_only_expr() {
  Expr e = parse_expr();
  if (!at_eof()) expected("end of expression", peek());
  return e;
}

// The floor 0 lets every operator with a nonzero strength continue the expression, so parsing
// stops at the first token for which next_precedence gives 0, such as a comma, ")" or THEN.
Expr Parser::parse_expr() { return parse_subexpr(0); }

// The binding strength of the operator at the cursor, 0 when none continues the
// expression.
int Parser::next_precedence() const {
  const Token& t = peek();
  if (t.kind == TokenKind::Word && t.quote == QuoteStyle::None) {
    if (t.is_keyword("OR")) return kOrPrec;
    if (t.is_keyword("XOR")) return kXorPrec;
    if (t.is_keyword("AND")) return kAndPrec;
    if (t.is_keyword("NOT")) {
      // After an operand, NOT continues the expression only as the start of NOT IN, NOT BETWEEN
      // and the like. Otherwise it ends the expression and is left to the caller.
      const Token& n = peek(1);
      if (n.is_keyword("IN") || n.is_keyword("BETWEEN") || n.is_keyword("LIKE") || n.is_keyword("ILIKE") ||
          n.is_keyword("SIMILAR"))
        return kLikePrec;
      return 0;
    }
    if (t.is_keyword("IS")) return kIsPrec;
    if (t.is_keyword("IN") || t.is_keyword("BETWEEN") || t.is_keyword("LIKE") || t.is_keyword("ILIKE") ||
        (t.is_keyword("SIMILAR") && peek(1).is_keyword("TO")))
      return kLikePrec;
    if (t.is_keyword("DIV")) return kMulPrec;
    // All three words are checked before AT counts as an operator, so that a lone AT ends the
    // expression and stays available to the caller.
    if (t.is_keyword("AT") && peek(1).is_keyword("TIME") && peek(2).is_keyword("ZONE")) return kAtTzPrec;
    if (t.is_keyword("COLLATE")) return kCollatePrec;
    return 0;
  }
  if (t.is_op("::") || t.is_op("[")) return kPostfixPrec;
  if (t.is_op(".") && peek(1).kind == TokenKind::Word) return kPostfixPrec;
  // Must come before the table lookup: "<->" is also in kBinaryOps, and when the options name a
  // function for it, it has to get kFunctionOpPrec and not the weaker strength of the table.
  if (operator_function(t) != nullptr) return kFunctionOpPrec;
  if (const OpInfo* o = find_binary_op(t)) return o->prec;
  return 0;
}

// The function an operator token stands for, when the options name one.
const std::string* Parser::operator_function(const Token& t) const {
  // When an operator is listed twice, the first pair wins. The returned pointer refers to the
  // string inside the options, so it is good only as long as they are.
  if (t.kind != TokenKind::Operator) return nullptr;
  for (const auto& [op, function] : options_->operator_functions) {
    if (op == t.text) return &function;
  }
  return nullptr;
}

bool Parser::erased_cast(const DataType& dt) const {
  // Only a one-part, unquoted custom name can be erased. Built-in types have kinds of their own,
  // so listing "int" has no effect on x::int; s.name and name[] are kept as casts too. Modifiers
  // are not looked at, which is why x::name(3) is dropped like x::name.
  if (dt.kind != DataType::Kind::Custom || dt.custom_name.parts.size() != 1) return false;
  const Ident& name = dt.custom_name.parts[0];
  if (name.quote != QuoteStyle::None) return false;
  for (const auto& erased : options_->erased_cast_types) {
    if (erased.size() == name.value.size() &&
        std::equal(erased.begin(), erased.end(), name.value.begin(), [](char a, char b) {
          // The casts to unsigned char are needed because std::tolower is undefined for negative
          // values other than EOF, which a plain char can hold for non-ASCII bytes.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// Precedence climbing: reads one operand, then lets parse_infix wrap it in operators as long as
// they bind tighter than min_prec. Since parse_infix reads a right operand with the operator's own
// strength as the floor, equal operators group to the left: in a - b - c the call for b stops at
// the second "-", and this loop then builds (a - b) - c.
Expr Parser::parse_subexpr(int min_prec) {
  // Done before the Guard so that the repeated call on the new stack counts this level once.
  if (stack_nearly_full()) return on_new_stack([&] { return parse_subexpr(min_prec); }, stack_error);
  Guard g(*this);
  Location start = start_loc();
  Expr left = parse_prefix();
  // Counts the operators joined by this call other than AND and OR. They are read in a loop, so
  // the Guard does not see them, yet each one puts the tree so far one level deeper. With depth_
  // 10 and limit_ 1000 the 991st such operator is refused. The right side of an AND is read by a
  // call of its own, with a fresh count.
  size_t chain = 0;
  for (;;) {
    int prec = next_precedence();
    if (prec == 0 || prec <= min_prec) break;
    const Token& t = peek();
    // AND and OR chain to the left in this loop without limit: the printer and
    // destructor walk such chains iteratively and the planner makes them balanced
    // trees. Every other operator deepens the tree and counts against the limit.
    bool and_or =
        t.kind == TokenKind::Word && t.quote == QuoteStyle::None && (t.is_keyword("AND") || t.is_keyword("OR"));
    if (!and_or && depth_ + ++chain > limit_) recursion_error();
    left = parse_infix(std::move(left), prec, start);
  }
  return left;
}

// Reads the operator at the cursor and what follows it, and returns a node that takes over left.
// It relies on next_precedence having accepted this very token with strength prec; start is where
// the leftmost operand began, so the spans of a chain grow from the same point.
Expr Parser::parse_infix(Expr left, int prec, Location start) {
  const Token& t = peek();
  if (t.kind == TokenKind::Word && t.quote == QuoteStyle::None) {
    if (t.is_keyword("AND") || t.is_keyword("OR") || t.is_keyword("XOR") || t.is_keyword("DIV")) {
      BinaryOperator op = t.is_keyword("AND")  ? BinaryOperator::And
                          : t.is_keyword("OR") ? BinaryOperator::Or
                          : t.is_keyword("XOR") ? BinaryOperator::Xor
                                                : BinaryOperator::IntegerDivide;
      next();
      Expr right = parse_subexpr(prec);
      return Expr(BinaryOp{std::move(left), op, std::move(right)}, span_from(start));
    }
    if (t.is_keyword("IS")) {
      next();
      // NOT is read before the alternatives, so it applies to each of them, and IS NOT DISTINCT
      // FROM becomes an IsDistinctFrom with negated set.
      bool negated = eat_kw("NOT");
      if (eat_kw("NULL")) return Expr(IsCheck{std::move(left), IsCheck::What::Null, negated}, span_from(start));
      if (eat_kw("TRUE")) return Expr(IsCheck{std::move(left), IsCheck::What::True, negated}, span_from(start));
      if (eat_kw("FALSE")) return Expr(IsCheck{std::move(left), IsCheck::What::False, negated}, span_from(start));
      if (eat_kw("UNKNOWN")) return Expr(IsCheck{std::move(left), IsCheck::What::Unknown, negated}, span_from(start));
      if (eat_kws({"DISTINCT", "FROM"})) {
        // The floor kCmpPrec ends the right side at weaker operators, so a IS DISTINCT FROM b AND
        // c compares a with b and leaves AND c to the caller's loop.
        Expr right = parse_subexpr(kCmpPrec);
        return Expr(IsDistinctFrom{std::move(left), std::move(right), negated}, span_from(start));
      }
      expected("[NOT] NULL, TRUE, FALSE, UNKNOWN or [NOT] DISTINCT FROM after IS", peek());
    }
    // NOT is taken off once for IN, BETWEEN and the LIKE family. The check of negated further down
    // comes before AT TIME ZONE and COLLATE, which have no negated form, so a NOT that was read
    // cannot get lost.
    bool negated = eat_kw("NOT");
    if (eat_kw("IN")) {
      expect_op("(");
      if (starts_query()) {
        Query q = parse_query();
        expect_op(")");
        return Expr(InSubquery{std::move(left), std::move(q), negated}, span_from(start));
      }
      InList in;
      in.expr = std::move(left);
      in.negated = negated;
      // A list of constants may arrive as one packed token. Its run is then handed on as it is and
      // in.list stays empty. An empty list, IN (), is accepted and leaves both unset.
      if (peek().kind == TokenKind::LiteralRun) {
        in.run = next().run;
      } else if (!peek().is_op(")")) {
        do {
          in.list.push_back(parse_expr());
        } while (eat_op(","));
      }
      expect_op(")");
      return Expr(std::move(in), span_from(start));
    }
    if (eat_kw("BETWEEN")) {
      // Both bounds are read with the floor kLikePrec, which leaves the weaker AND unread. In a
      // BETWEEN 1 AND 2 AND b, the low bound is 1, the high bound is 2, and the second AND goes
      // back to the loop in parse_subexpr. With parse_expr, "1 AND 2" would be taken as the low
      // bound.
      Expr low = parse_subexpr(kLikePrec);
      expect_kw("AND");
      Expr high = parse_subexpr(kLikePrec);
      return Expr(Between{std::move(left), std::move(low), std::move(high), negated}, span_from(start));
    }
    Like::Kind lk;
    if (eat_kw("LIKE")) {
      lk = Like::Kind::Like;
    } else if (eat_kw("ILIKE")) {
      lk = Like::Kind::ILike;
    } else if (eat_kws({"SIMILAR", "TO"})) {
      lk = Like::Kind::SimilarTo;
    } else if (negated) {
      expected("IN, BETWEEN, LIKE, ILIKE or SIMILAR TO after NOT", peek());
    } else if (eat_kws({"AT", "TIME", "ZONE"})) {
      Expr tz = parse_subexpr(kAtTzPrec);
      return Expr(AtTimeZone{std::move(left), std::move(tz)}, span_from(start));
    } else if (eat_kw("COLLATE")) {
      ObjectName c = parse_object_name();
      return Expr(Collate{std::move(left), std::move(c)}, span_from(start));
    } else {
      expected("an operator", peek());
    }
    Like l;
    l.kind = lk;
    l.negated = negated;
    l.expr = std::move(left);
    // ESCAPE has no strength in next_precedence, so the pattern ends in front of it and the
    // optional escape expression can be read next.
    l.pattern = parse_subexpr(kLikePrec);
    if (eat_kw("ESCAPE")) l.escape = parse_subexpr(kLikePrec);
    return Expr(std::move(l), span_from(start));
  }
  if (t.is_op("::")) {
    next();
    DataType dt = parse_data_type();
    // The type has been read in full by now, modifiers included, so dropping the cast means
    // returning the operand untouched. The operator still counts toward the chain limit in
    // parse_subexpr.
    if (erased_cast(dt)) return left;
    return Expr(Cast{Cast::Kind::DoubleColon, std::move(left), std::move(dt)}, span_from(start));
  }
  if (t.is_op("[")) {
    next();
    Subscript s;
    s.expr = std::move(left);
    // A missing index is allowed only in front of ":". x[2] sets index; x[1:3] sets index and
    // upper and marks a slice; x[:3] sets upper alone; x[1:9:2] adds the stride 2. x[] is an
    // error, because parse_expr finds no operand.
    if (!peek().is_op(":")) s.index = parse_expr();
    if (eat_op(":")) {
      s.is_slice = true;
      if (!peek().is_op("]") && !peek().is_op(":")) s.upper = parse_expr();
      if (eat_op(":")) s.stride = parse_expr();
    }
    expect_op("]");
    return Expr(std::move(s), span_from(start));
  }
  // parse_name_expr takes the dots of plain names itself, so this handles a field of some other
  // operand, as in (a).b or f(x).b.
  if (t.is_op(".")) {
    next();
    Ident f = parse_ident();
    return Expr(FieldAccess{std::move(left), std::move(f)}, span_from(start));
  }
  if (const std::string* function = operator_function(t)) {
    next();
    Expr right = parse_subexpr(prec);
    Function f;
    // The configured text becomes a single name part, so a dot inside it would not make a
    // qualified name. The operands follow as the two arguments, left before right.
    f.name.parts.emplace_back(*function);
    for (Expr* operand : {&left, &right}) {
      FunctionArg arg;
      arg.expr = std::move(*operand);
      f.args.push_back(std::move(arg));
    }
    return Expr(std::move(f), span_from(start));
  }
  // Not null here: an operator token without a function got its nonzero strength from this same
  // lookup.
  const OpInfo* o = find_binary_op(t);
  next();
  // Quantifiers are recognized after comparison operators only. SOME is stored like ANY, since
  // just ALL sets the flag.
  if (prec == kCmpPrec && (is_kw("ANY") || is_kw("ALL") || is_kw("SOME")) && peek(1).is_op("(")) {
    bool all = is_kw("ALL");
    next();
    next();
    Expr right;
    Location rs = start_loc();
    // The two rewrites hold because "equals at least one" is IN and "differs from all" is NOT IN.
    // x <> ANY([...]) means "differs from at least one", so it takes the general path, where
    // parse_array unpacks the run into items.
    if (peek().is_op("[") && peek(1).kind == TokenKind::LiteralRun && peek(2).is_op("]") && peek(3).is_op(")") &&
        ((o->op == BinaryOperator::Eq && !all) || (o->op == BinaryOperator::NotEq && all))) {
      // x = ANY([...]) of many integers is x IN (...) and x <> ALL([...]) is x NOT
      // IN (...), with the same answers, NULLs included; the items stay packed.
      next();
      InList in;
      in.expr = std::move(left);
      in.run = next().run;
      in.negated = all;
      in.quantified = true;
      // These two steps pass the "]" and ")" that the lookahead above has already checked.
      next();
      next();
      return Expr(std::move(in), span_from(start));
    }
    if (starts_query()) {
      Query q = parse_query();
      right = Expr(Subquery{std::move(q)}, span_from(rs));
    } else {
      right = parse_expr();
    }
    expect_op(")");
    return Expr(AnyAllOp{std::move(left), o->op, all, std::move(right)}, span_from(start));
  }
  Expr right = parse_subexpr(prec);
  return Expr(BinaryOp{std::move(left), o->op, std::move(right)}, span_from(start));
}

// Turns a constant's token into a literal. The text is copied as written, so a number is not
// converted and cannot overflow or lose digits here. The callers pass the kinds listed in the
// switch; another kind would leave the literal's kind at its default.
Literal Parser::literal_from(const Token& t) {
  Literal l;
  switch (t.kind) {
    case TokenKind::Number: l.value.kind = Value::Kind::Number; break;
    case TokenKind::String: l.value.kind = Value::Kind::String; break;
    case TokenKind::EscapedString: l.value.kind = Value::Kind::EscapedString; break;
    case TokenKind::NationalString: l.value.kind = Value::Kind::NationalString; break;
    case TokenKind::HexString: l.value.kind = Value::Kind::HexString; break;
    case TokenKind::BitString: l.value.kind = Value::Kind::BitString; break;
    case TokenKind::DollarQuotedString: l.value.kind = Value::Kind::DollarQuotedString; break;
    case TokenKind::Placeholder: l.value.kind = Value::Kind::Placeholder; break;
    default: break;
  }
  l.value.value = t.text;
  l.value.tag = t.tag;
  return l;
}

// Hex and bit strings are left out, so parse_prefix does not join them to a type word in front as
// a typed literal.
bool Parser::is_string_token(const Token& t) const {
  return t.kind == TokenKind::String || t.kind == TokenKind::EscapedString ||
         t.kind == TokenKind::NationalString || t.kind == TokenKind::DollarQuotedString;
}

// Reads one operand: a constant, a name, a call, a special form or a prefix operator with its
// operand. The order of the word tests matters: forms with a syntax of their own come first, then
// typed literals, then the refusal of reserved words, and what remains is a name.
Expr Parser::parse_prefix() {
  Location start = start_loc();
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::EscapedString:
    case TokenKind::NationalString:
    case TokenKind::HexString:
    case TokenKind::BitString:
    case TokenKind::DollarQuotedString:
    case TokenKind::Placeholder: {
      Literal l = literal_from(next());
      return Expr(std::move(l), span_from(start));
    }
    case TokenKind::Eof:
    // A packed run is valid only inside the brackets where parse_infix, parse_prefix_operator or
    // parse_array expects it; as an operand by itself it is an error.
    case TokenKind::LiteralRun: expected("an expression", t);
    case TokenKind::Operator: return parse_prefix_operator(start);
    case TokenKind::Word: break;
  }
  // Quoted words skip the keyword tests below, so "case" in double quotes is a name and does not
  // open a CASE.
  if (t.quote != QuoteStyle::None) return parse_name_expr(start);
  if (t.is_keyword("NOT")) {
    next();
    // NOT EXISTS (...) becomes one Exists node with negated set, not a Not around an Exists. Other
    // operands of NOT take the general path below.
    if (is_kw("EXISTS") && peek(1).is_op("(")) {
      next();
      next();
      Query q = parse_query();
      expect_op(")");
      return Expr(Exists{std::move(q), true}, span_from(start));
    }
    Expr e = parse_subexpr(kNotPrec);
    return Expr(UnaryOp{UnaryOperator::Not, std::move(e)}, span_from(start));
  }
  if (t.is_keyword("EXISTS") && peek(1).is_op("(")) {
    next();
    next();
    Query q = parse_query();
    expect_op(")");
    return Expr(Exists{std::move(q), false}, span_from(start));
  }
  if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) {
    Literal l;
    l.value.kind = Value::Kind::Boolean;
    l.value.value = t.is_keyword("TRUE") ? "true" : "false";
    next();
    return Expr(std::move(l), span_from(start));
  }
  if (t.is_keyword("NULL")) {
    next();
    Literal l;
    l.value.kind = Value::Kind::Null;
    return Expr(std::move(l), span_from(start));
  }
  if (t.is_keyword("DEFAULT")) {
    next();
    return Expr(DefaultKeyword{}, span_from(start));
  }
  if (t.is_keyword("CASE")) return parse_case(start);
  if ((t.is_keyword("CAST") || t.is_keyword("TRY_CAST")) && peek(1).is_op("(")) {
    Cast::Kind kind = t.is_keyword("CAST") ? Cast::Kind::Cast : Cast::Kind::TryCast;
    next();
    next();
    Expr e = parse_expr();
    expect_kw("AS");
    DataType dt = parse_data_type();
    expect_op(")");
    return Expr(Cast{kind, std::move(e), std::move(dt)}, span_from(start));
  }
  if (t.is_keyword("EXTRACT") && peek(1).is_op("(")) {
    next();
    next();
    Extract x;
    const Token& f = peek();
    if (f.kind == TokenKind::Word) {
      // An unquoted field is upper-cased, so EXTRACT(year FROM d) and EXTRACT(YEAR FROM d) give
      // the same field; a quoted one keeps its case.
      x.field = f.quote == QuoteStyle::None ? upper(f.text) : f.text;
    } else if (f.kind == TokenKind::String) {
      x.field = f.display();
    } else {
      expected("date/time field", f);
    }
    next();
    expect_kw("FROM");
    x.expr = parse_expr();
    expect_op(")");
    return Expr(std::move(x), span_from(start));
  }
  if (t.is_keyword("SUBSTRING") && peek(1).is_op("(")) return parse_substring(start);
  if (t.is_keyword("TRIM") && peek(1).is_op("(")) return parse_trim(start);
  if (t.is_keyword("POSITION") && peek(1).is_op("(")) {
    size_t save = i_;
    next();
    next();
    // IN has the strength kLikePrec, so with that floor the needle stops in front of it.
    // parse_expr would read "a IN b" of POSITION(a IN b) as a membership test.
    Expr needle = parse_subexpr(kLikePrec);
    if (eat_kw("IN")) {
      Expr hay = parse_expr();
      expect_op(")");
      return Expr(Position{std::move(needle), std::move(hay)}, span_from(start));
    }
    i_ = save;
    return parse_name_expr(start);
  }
  if (t.is_keyword("INTERVAL")) {
    next();
    Interval iv;
    // The amount is read as a lone operand, so in INTERVAL '1' DAY + x the field is still found
    // behind '1', and the + is left to the caller's loop. The field is optional, as in INTERVAL '1
    // day'.
    iv.value = parse_prefix();
    if (word_in(peek(), kIntervalFields)) {
      iv.leading_field = upper(next().text);
      // TO is consumed only when a field follows it: INTERVAL '1-2' YEAR TO MONTH sets YEAR as the
      // leading and MONTH as the last field.
      if (is_kw("TO") && word_in(peek(1), kIntervalFields)) {
        next();
        iv.last_field = upper(next().text);
      }
    }
    return Expr(std::move(iv), span_from(start));
  }
  if (t.is_keyword("ARRAY")) {
    if (peek(1).is_op("[")) {
      next();
      return parse_array(start, true);
    }
    // The lookahead skips ARRAY and "(" to see whether a query begins. If not, ARRAY(1, 2) goes on
    // to parse_name_expr and becomes an ordinary call.
    if (peek(1).is_op("(") && starts_query(2)) {
      next();
      next();
      Query q = parse_query();
      expect_op(")");
      return Expr(ArraySubquery{std::move(q)}, span_from(start));
    }
  }
  if (word_in(t, kNoParenFunctions) && !peek(1).is_op("(")) {
    Function f;
    f.name.parts.push_back(ident_from(next()));
    f.name.span = span_from(start);
    f.no_parens = true;
    return Expr(std::move(f), span_from(start));
  }
  // A "(" or "." behind the word rules a typed literal out at once: date('x') is a call and date.x
  // a qualified name. Otherwise the type is read on trial, and the literal stands only if a string
  // follows; for a column named date the cursor returns to save.
  if (word_in(t, kTypedLiteralWords) && !peek(1).is_op("(") && !peek(1).is_op(".")) {
    size_t save = i_;
    try {
      DataType dt = parse_data_type();
      if (is_string_token(peek())) {
        Literal l = literal_from(next());
        return Expr(TypedString{std::move(dt), std::move(l.value)}, span_from(start));
      }
    } catch (const base::Error& e) {
      // A syntax error during the trial means that the word was no type here. In text[i],
      // parse_data_type takes "[" for an array suffix and fails at i; after the rewind, text is
      // read as a name with a subscript. Other errors are passed on, since reading the word as a
      // name would hide them.
      const ParserError* pe = e.find<ParserError>();
      if (pe == nullptr || pe->kind() != ParserError::Kind::Parser) throw;
    }
    i_ = save;
  }
  if (word_in(t, kReservedForExpr)) expected("an expression", t);
  return parse_name_expr(start);
}

Expr Parser::parse_prefix_operator(Location start) {
  const Token& t = peek();
  if (t.is_op("(")) {
    next();
    if (peek().kind == TokenKind::LiteralRun) {
      // The tokenizer packs the items of any "IN (" list of constants; where the
      // list is not an IN list's (POSITION(x IN (...))) it is a row of them.
      std::shared_ptr<const LiteralRun> run = next().run;
      Tuple tu;
      for (size_t i = 0; i < run->size(); ++i) tu.items.push_back(run->item(i));
      expect_op(")");
      return Expr(std::move(tu), span_from(start));
    }
    if (starts_query()) {
      Query q = parse_query();
      expect_op(")");
      return Expr(Subquery{std::move(q)}, span_from(start));
    }
    // One expression may turn out to be a row: (1, 2) gives a Tuple of two items, while (1) gives
    // a Nested, which keeps the parentheses in the tree. "()" fails here, because an operand is
    // required.
    Expr e = parse_expr();
    if (eat_op(",")) {
      Tuple tu;
      tu.items.push_back(std::move(e));
      do {
        tu.items.push_back(parse_expr());
      } while (eat_op(","));
      expect_op(")");
      return Expr(std::move(tu), span_from(start));
    }
    expect_op(")");
    return Expr(Nested{std::move(e)}, span_from(start));
  }
  if (t.is_op("[")) return parse_array(start, false);
  if (t.is_op("-") || t.is_op("+") || t.is_op("~")) {
    UnaryOperator op = t.is_op("-") ? UnaryOperator::Minus : t.is_op("+") ? UnaryOperator::Plus : UnaryOperator::BitwiseNot;
    next();
    // A sign binds tighter than the infix operators, so -a + b is (-a) + b, and with "<->" set up
    // as a function, -a <-> b passes -a as its first argument.
    Expr e = parse_subexpr(kUnaryPrec);
    return Expr(UnaryOp{op, std::move(e)}, span_from(start));
  }
  expected("an expression", t);
}

// The caller leaves the cursor on "[", and named records whether ARRAY stood in front of it. An
// empty array is accepted, but a trailing comma is not, since an item must follow it.
Expr Parser::parse_array(Location start, bool named) {
  expect_op("[");
  Array a;
  a.named = named;
  if (peek().kind == TokenKind::LiteralRun) {
    // The tokenizer packs the integers of "ANY ([...])"; where they are not an IN
    // list's (another comparison, an array used otherwise) they are the array's items.
    std::shared_ptr<const LiteralRun> run = next().run;
    for (size_t i = 0; i < run->size(); ++i) a.items.push_back(run->item(i));
  } else if (!peek().is_op("]")) {
    do {
      // An item that is a number, possibly signed, is read at once (as parse_expr
      // reads it): a vector literal of hundreds of them.
      const Token& first = peek();
      const bool sign = first.is_op("-") || first.is_op("+");
      const Token& after = peek(sign ? 2 : 1);
      // The token behind the number must be "," or "]": in [1 + 2] the number is just the start of
      // an item, which parse_expr has to read.
      if ((sign ? peek(1) : first).kind == TokenKind::Number && (after.is_op(",") || after.is_op("]"))) {
        Location item_start = start_loc();
        if (sign) {
          UnaryOperator op = first.is_op("-") ? UnaryOperator::Minus : UnaryOperator::Plus;
          next();
          Location number_start = start_loc();
          Literal l = literal_from(next());
          Expr number(std::move(l), span_from(number_start));
          // Same tree as on the slow path: the sign is a UnaryOp around the number, whose own span
          // starts behind the sign.
          a.items.push_back(Expr(UnaryOp{op, std::move(number)}, span_from(item_start)));
        } else {
          Literal l = literal_from(next());
          a.items.push_back(Expr(std::move(l), span_from(item_start)));
        }
        // In a do-while loop, continue jumps to the condition, so the comma is still consumed
        // before the next item.
        continue;
      }
      a.items.push_back(parse_expr());
    } while (eat_op(","));
  }
  expect_op("]");
  return Expr(std::move(a), span_from(start));
}

Expr Parser::parse_case(Location start) {
  expect_kw("CASE");
  Case c;
  // An operand is read unless WHEN follows directly: CASE x WHEN 1 THEN 'a' END has the operand x,
  // CASE WHEN x = 1 THEN 'a' END has none. At least one WHEN is required, and without ELSE
  // else_result stays unset.
  if (!is_kw("WHEN")) c.operand = parse_expr();
  if (!is_kw("WHEN")) expected("WHEN", peek());
  while (eat_kw("WHEN")) {
    CaseWhen w;
    w.condition = parse_expr();
    expect_kw("THEN");
    w.result = parse_expr();
    c.whens.push_back(std::move(w));
  }
  if (eat_kw("ELSE")) c.else_result = parse_expr();
  expect_kw("END");
  return Expr(std::move(c), span_from(start));
}

Expr Parser::parse_substring(Location start) {
  Ident name = ident_from(next());
  next();  // (
  // Both notations begin with an expression, so it is read first and the word behind it decides
  // without going back. FROM and FOR may each be missing, but FROM has to come first. With
  // neither, the saved name and the argument continue as a plain call.
  Expr first = parse_expr();
  if (is_kw("FROM") || is_kw("FOR")) {
    Substring s;
    s.expr = std::move(first);
    if (eat_kw("FROM")) s.from = parse_expr();
    if (eat_kw("FOR")) s.for_ = parse_expr();
    expect_op(")");
    return Expr(std::move(s), span_from(start));
  }
  return parse_call_after_first_arg(std::move(name), std::move(first), start);
}

Expr Parser::parse_trim(Location start) {
  Ident name = ident_from(next());
  next();  // (
  // Four forms give a Trim: (BOTH 'x' FROM s), (LEADING FROM s), (FROM s) and ('x' FROM s). Parts
  // that are not written stay unset. TRIM(s) and TRIM(s, 'x') show no FROM after the first
  // expression and become plain calls.
  Trim tr;
  if (is_kw("BOTH") || is_kw("LEADING") || is_kw("TRAILING")) {
    tr.where = upper(next().text);
    if (!eat_kw("FROM")) {
      tr.what = parse_expr();
      expect_kw("FROM");
    }
    tr.expr = parse_expr();
    expect_op(")");
    return Expr(std::move(tr), span_from(start));
  }
  if (eat_kw("FROM")) {
    tr.expr = parse_expr();
    expect_op(")");
    return Expr(std::move(tr), span_from(start));
  }
  Expr first = parse_expr();
  if (eat_kw("FROM")) {
    tr.what = std::move(first);
    tr.expr = parse_expr();
    expect_op(")");
    return Expr(std::move(tr), span_from(start));
  }
  return parse_call_after_first_arg(std::move(name), std::move(first), start);
}

// SUBSTRING and TRIM written as plain calls, up to and with the first argument read.
Expr Parser::parse_call_after_first_arg(Ident name, Expr first, Location start) {
  Function f;
  f.name.parts.push_back(std::move(name));
  FunctionArg a;
  a.expr = std::move(first);
  f.args.push_back(std::move(a));
  while (eat_op(",")) {
    FunctionArg b;
    b.expr = parse_expr();
    f.args.push_back(std::move(b));
  }
  expect_op(")");
  parse_function_suffix(f);
  return Expr(std::move(f), span_from(start));
}

// A name, a qualified name or a function call.
Expr Parser::parse_name_expr(Location start) {
  std::vector<Ident> parts;
  parts.push_back(parse_ident());
  // A dot is taken only with a word behind it, so the ".*" of a.* is left unread.
  while (peek().is_op(".") && peek(1).kind == TokenKind::Word) {
    next();
    parts.push_back(parse_ident());
  }
  if (peek().is_op("(")) {
    Function f;
    f.name.parts = std::move(parts);
    f.name.span = span_from(start);
    parse_function_call_args(f);
    parse_function_suffix(f);
    return Expr(std::move(f), span_from(start));
  }
  if (parts.size() == 1) return Expr(Identifier{std::move(parts[0])}, span_from(start));
  return Expr(CompoundIdentifier{std::move(parts)}, span_from(start));
}

FunctionArg Parser::parse_function_arg() {
  FunctionArg a;
  if (peek().is_op("*")) {
    next();
    a.kind = FunctionArg::Kind::Wildcard;
    return a;
  }
  // Wildcards and named arguments are recognized by lookahead before parse_expr, which would take
  // the t of t.* or the n of n => 1 for a column.
  if (qualified_wildcard_length() > 0) {
    a.kind = FunctionArg::Kind::QualifiedWildcard;
    a.qualifier = parse_object_name();
    expect_op(".");
    expect_op("*");
    return a;
  }
  if (peek().kind == TokenKind::Word && (peek(1).is_op("=>") || peek(1).is_op(":="))) {
    a.name = parse_ident();
    // Keeps which of "=>" and ":=" was written; the value is then read by the same parse_expr call
    // as for an unnamed argument.
    a.name_operator = next().text;
  }
  a.expr = parse_expr();
  return a;
}

// Reads a plain argument list, without the DISTINCT, ORDER BY and NULLS clauses that
// parse_function_call_args accepts. "()" gives an empty list.
std::vector<FunctionArg> Parser::parse_function_args_only() {
  expect_op("(");
  std::vector<FunctionArg> out;
  if (eat_op(")")) return out;
  do {
    out.push_back(parse_function_arg());
  } while (eat_op(","));
  expect_op(")");
  return out;
}

void Parser::parse_function_call_args(Function& f) {
  expect_op("(");
  if (eat_op(")")) return;
  if (eat_kw("DISTINCT")) {
    f.distinct = true;
  } else if (is_kw("ALL") && !peek(1).is_op(")") && !peek(1).is_op(",")) {
    // ALL is skipped without a mark, so f(ALL x) gives the same tree as f(x).
    next();
  }
  do {
    f.args.push_back(parse_function_arg());
  } while (eat_op(","));
  // The clauses inside the parentheses have a fixed order: arguments, then the treatment of NULLs,
  // then ORDER BY.
  if (eat_kws({"IGNORE", "NULLS"})) {
    f.null_treatment = "IGNORE NULLS";
  } else if (eat_kws({"RESPECT", "NULLS"})) {
    f.null_treatment = "RESPECT NULLS";
  }
  if (eat_kws({"ORDER", "BY"})) f.order_by = parse_order_by_list();
  expect_op(")");
}

// Reads the clauses behind a call's ")", each optional but in this order: WITHIN GROUP, FILTER,
// NULLS, OVER. One written out of order is left unread for the caller.
void Parser::parse_function_suffix(Function& f) {
  if (eat_kws({"WITHIN", "GROUP"})) {
    expect_op("(");
    expect_kws({"ORDER", "BY"});
    f.within_group = parse_order_by_list();
    expect_op(")");
  }
  // FILTER counts only with "(" behind it, so the word can still serve the caller otherwise, for
  // example as an alias.
  if (is_kw("FILTER") && peek(1).is_op("(")) {
    next();
    next();
    expect_kw("WHERE");
    f.filter = parse_expr();
    expect_op(")");
  }
  // Writes the same field as the form inside the parentheses, so when both are given the one
  // behind the call wins.
  if (eat_kws({"IGNORE", "NULLS"})) {
    f.null_treatment = "IGNORE NULLS";
  } else if (eat_kws({"RESPECT", "NULLS"})) {
    f.null_treatment = "RESPECT NULLS";
  }
  if (eat_kw("OVER")) {
    // OVER (...) fills over with a window specification, OVER w fills over_name; the two are not
    // set together.
    if (eat_op("(")) {
      f.over = parse_window_spec();
      expect_op(")");
    } else {
      f.over_name = parse_ident();
    }
  }
}

}  // namespace engine::sql::parsing
