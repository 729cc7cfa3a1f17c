// Parses SQL text into statements, expressions, data types and names. The parser's
// parts (tokens and names, statements, queries, data types, expressions) are in
// parser/; they are compiled here as one unit.

#include "platform/engine/sql/parser.h"

#include <fmt/format.h>

#include "platform/engine/sql/parser_error.h"

#include "platform/engine/sql/parser/tokens.cpp"
#include "platform/engine/sql/parser/statements.cpp"
#include "platform/engine/sql/parser/queries.cpp"
#include "platform/engine/sql/parser/data_types.cpp"
#include "platform/engine/sql/parser/expressions.cpp"

namespace engine::sql {

using parsing::Parser;

std::vector<Statement> parse_sql(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_statements();
}

std::vector<Statement> parse_tokens(std::vector<Token> tokens, const ParserOptions& options) {
  return Parser(std::move(tokens), options).parse_statements();
}

ReadCounts read_counts() { return detail::mutable_read_counts(); }

Statement parse_statement(std::string_view sql, const ParserOptions& options) {
  std::vector<Statement> all = parse_sql(sql, options);
  if (all.size() != 1) {
    throw_parser_error(ParserError::Kind::Parser,
                       fmt::format("Expected: exactly one statement, found: {} statements", all.size()));
  }
  return std::move(all[0]);
}

Expr parse_expression(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_only_expr();
}

DataType parse_data_type(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_only_data_type();
}

ObjectName parse_object_name(std::string_view sql, const ParserOptions& options) {
  return Parser(sql, options).parse_only_object_name();
}

}  // namespace engine::sql
