#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/engine/sql/ast.h"

namespace engine::sql {

struct ParserOptions {
  // How deeply statements, queries, expressions, FROM items and data types may nest
  // before parsing stops with "recursion limit exceeded", whatever the stack of the
  // calling thread (deep parses go on in stack segments of their own, up to a bound
  // far past the default). Chains of AND, OR and of set operations are
  // built without recursion and are not limited; chains of other operators
  // (a + b + c ..., x::a::b, x[1][2]) nest the tree and count against the limit.
  size_t recursion_limit = 1000;
};

// Parses a text of zero or more statements separated by ";". Errors are thrown as a
// base::Error holding a ParserError.
std::vector<Statement> parse_sql(std::string_view sql, const ParserOptions& options = {});
// Parses exactly one statement (a trailing ";" is allowed).
Statement parse_statement(std::string_view sql, const ParserOptions& options = {});
// Parses one expression and nothing else.
Expr parse_expression(std::string_view sql, const ParserOptions& options = {});
// Parses one data type.
DataType parse_data_type(std::string_view sql, const ParserOptions& options = {});
// Parses a possibly qualified name such as a.b."C".
ObjectName parse_object_name(std::string_view sql, const ParserOptions& options = {});

}  // namespace engine::sql
