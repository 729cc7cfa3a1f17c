// Keywords and operators matched at the cursor, the errors the parser raises,
// identifiers, qualified names and aliases.

#include "platform/engine/sql/parser/parser.h"

#include <fmt/format.h>

#include "platform/engine/sql/parser_error.h"

namespace engine::sql::parsing {

namespace {

// Words that end an expression or a FROM item, so they are never taken as an
// implicit alias (SELECT a FROM ..., FROM t WHERE ...).
constexpr std::string_view kReservedForAlias[] = {
    "ALL",      "AND",     "ANTI",    "APPLY",   "AS",         "ASC",      "BETWEEN", "BY",       "CASE",
    "CROSS",    "DESC",    "DISTINCT","ELSE",    "END",        "EXCEPT",   "FETCH",   "FOR",      "FROM",
    "FULL",     "GROUP",   "HAVING",  "ILIKE",   "IN",         "INNER",    "INTERSECT","INTO",    "IS",
    "JOIN",     "LATERAL", "LEFT",    "LIKE",    "LIMIT",      "LOCATION", "NATURAL", "NOT",      "NULL",
    "OFFSET",   "ON",      "OPTIONS", "OR",      "ORDER",      "OUTER",    "PARTITIONED", "QUALIFY", "RETURNING",
    "RIGHT",    "SELECT",  "SEMI",    "SET",     "SIMILAR",    "STORED",   "TBLPROPERTIES", "THEN", "UNION",
    "USING",    "VALUES",  "WHEN",    "WHERE",   "WINDOW",     "WITH",     "TO",      "GLOBAL",   "ESCAPE",
    "COLLATE",  "OVERLAPS","NULLS",   "ROWS",    "RANGE",      "GROUPS",   "PRECEDING","FOLLOWING",
};

}  // namespace

ObjectName Parser::parse_only_object_name() {
  ObjectName n = parse_object_name();
  if (!at_eof()) expected("end of name", peek());
  return n;
}

[[noreturn]] void Parser::recursion_error() const {
  throw_parser_error(ParserError::Kind::RecursionLimitExceeded,
                     fmt::format("recursion limit exceeded: the statement nests more than {} levels deep", limit_));
}

[[noreturn]] void Parser::stack_error() {
  throw_parser_error(ParserError::Kind::RecursionLimitExceeded,
                     "recursion limit exceeded: the statement nests too deeply for the stack");
}

bool Parser::eat_kws(std::initializer_list<std::string_view> kws) {
  size_t k = 0;
  for (std::string_view w : kws) {
    if (!is_kw(w, k)) return false;
    ++k;
  }
  i_ += k;
  return true;
}

void Parser::expect_kw(std::string_view kw) {
  if (!eat_kw(kw)) expected(std::string(kw), peek());
}

void Parser::expect_kws(std::initializer_list<std::string_view> kws) {
  for (std::string_view w : kws) expect_kw(w);
}

void Parser::expect_op(std::string_view op) {
  if (!eat_op(op)) expected(std::string(op), peek());
}

[[noreturn]] void Parser::expected(const std::string& what, const Token& found) const {
  throw_parser_error(ParserError::Kind::Parser,
                     fmt::format("Expected: {}, found: {} at Line: {}, Column: {}", what, found.display(),
                                 found.start.line, found.start.column),
                     found.start);
}

Ident Parser::ident_from(const Token& t) {
  Ident id(t.text, t.quote);
  id.span = Span{t.start, t.end};
  return id;
}

Ident Parser::parse_ident() {
  if (peek().kind != TokenKind::Word) expected("identifier", peek());
  return ident_from(next());
}

ObjectName Parser::parse_object_name() {
  ObjectName n;
  Location start = start_loc();
  n.parts.push_back(parse_ident());
  while (peek().is_op(".") && peek(1).kind == TokenKind::Word) {
    next();
    n.parts.push_back(parse_ident());
  }
  n.span = span_from(start);
  return n;
}

std::vector<Ident> Parser::parse_paren_ident_list(bool allow_empty) {
  expect_op("(");
  std::vector<Ident> out;
  if (allow_empty && eat_op(")")) return out;
  do {
    out.push_back(parse_ident());
  } while (eat_op(","));
  expect_op(")");
  return out;
}

bool Parser::is_reserved_alias(const Token& t) const { return word_in(t, kReservedForAlias); }

std::optional<Ident> Parser::parse_optional_alias() {
  if (eat_kw("AS")) return parse_ident();
  if (peek().kind == TokenKind::Word && (peek().quote != QuoteStyle::None || !is_reserved_alias(peek()))) {
    return parse_ident();
  }
  return std::nullopt;
}

std::optional<TableAlias> Parser::parse_optional_table_alias() {
  std::optional<Ident> name = parse_optional_alias();
  if (!name) return std::nullopt;
  TableAlias a;
  a.name = std::move(*name);
  if (peek().is_op("(")) a.columns = parse_paren_ident_list();
  return a;
}

}  // namespace engine::sql::parsing
