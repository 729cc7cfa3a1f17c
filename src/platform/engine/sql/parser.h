#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/sql/ast.h"
#include "platform/engine/sql/tokenizer.h"

namespace engine::sql {

struct ParserOptions {
  // How deeply statements, queries, expressions, FROM items and data types may nest
  // before parsing stops with "recursion limit exceeded", whatever the stack of the
  // calling thread (deep parses go on in stack segments of their own, up to a bound
  // far past the default). Chains of AND, OR and of set operations are
  // built without recursion and are not limited; chains of other operators
  // (a + b + c ..., x::a::b, x[1][2]) nest the tree and count against the limit.
  size_t recursion_limit = 1000;
  // Operators read as calls of a named function: with {"<->", "dist_l2"} listed,
  // `a <-> b` parses as dist_l2(a, b). They bind tighter than every other infix
  // operator (`x + a <-> b * 2` is x + dist_l2(a, b) * 2), looser than `::`, `[]`
  // and a unary sign, and to the left.
  std::vector<std::pair<std::string, std::string>> operator_functions = {};
  // Type names (unquoted, any case) whose casts `x::name` and `x::name(n)` are
  // dropped: the value stands as written and its use decides its type.
  std::vector<std::string> erased_cast_types = {};
};


// Parses a text of zero or more statements separated by ";". Errors are thrown as a
// base::Error holding a ParserError.
std::vector<Statement> parse_sql(std::string_view sql, const ParserOptions& options = {});
// The same over tokens already read (as `tokenize` returns them), for callers that
// look at the wording as well as the tree without reading the text twice.
std::vector<Statement> parse_tokens(std::vector<Token> tokens, const ParserOptions& options = {});
// Parses exactly one statement (a trailing ";" is allowed).
Statement parse_statement(std::string_view sql, const ParserOptions& options = {});
// Parses one expression and nothing else.
Expr parse_expression(std::string_view sql, const ParserOptions& options = {});
// Parses one data type.
DataType parse_data_type(std::string_view sql, const ParserOptions& options = {});
// Parses a possibly qualified name such as a.b."C".
ObjectName parse_object_name(std::string_view sql, const ParserOptions& options = {});

// How many texts this thread has tokenized and parsed so far (every entry point
// above counts once per call, `tokenize` once per text): lets tests show that a
// statement is read once on its way through the layers above.
struct ReadCounts {
  std::uint64_t tokenized = 0;
  std::uint64_t parsed = 0;
};
ReadCounts read_counts();
namespace detail {
ReadCounts& mutable_read_counts();
}

}  // namespace engine::sql
