// Names and operators as the planner reads them from the syntax tree.

#include <fmt/format.h>

#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

// Names are later compared as plain strings, as with select-list aliases and EXCLUDE lists, so
// both sides must pass through here: Foo and FOO both become foo, while a quoted "Foo" stays Foo
// and matches only that exact spelling.
std::string normalize(const s::Ident& id) {
  if (id.quote != s::QuoteStyle::None) return id.value;
  std::string v = id.value;
  // Folds byte by byte; the cast to unsigned char matters because std::tolower is undefined for
  // negative values other than EOF, which bytes above 127 give where char is signed.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// Quoting is judged part by part, so S."T" gives s.T; a single part comes back without a dot.
std::string object_name(const s::ObjectName& n) {
  std::vector<std::string> parts;
  for (const auto& p : n.parts) parts.push_back(normalize(p));
  return fmt::format("{}", fmt::join(parts, "."));
}

std::optional<Operator> binary_operator(s::BinaryOperator op) {
  switch (op) {
    case s::BinaryOperator::Plus:
      return Operator::Plus;
    case s::BinaryOperator::Minus:
      return Operator::Minus;
    case s::BinaryOperator::Multiply:
      return Operator::Multiply;
    case s::BinaryOperator::Divide:
      return Operator::Divide;
    case s::BinaryOperator::Modulo:
      return Operator::Modulo;
    case s::BinaryOperator::StringConcat:
      return Operator::StringConcat;
    case s::BinaryOperator::Gt:
      return Operator::Gt;
    case s::BinaryOperator::Lt:
      return Operator::Lt;
    case s::BinaryOperator::GtEq:
      return Operator::GtEq;
    case s::BinaryOperator::LtEq:
      return Operator::LtEq;
    case s::BinaryOperator::Eq:
      return Operator::Eq;
    case s::BinaryOperator::NotEq:
      return Operator::NotEq;
    case s::BinaryOperator::And:
      return Operator::And;
    case s::BinaryOperator::Or:
      return Operator::Or;
    case s::BinaryOperator::BitwiseAnd:
      return Operator::BitwiseAnd;
    case s::BinaryOperator::BitwiseOr:
      return Operator::BitwiseOr;
    case s::BinaryOperator::ShiftLeft:
      return Operator::BitwiseShiftLeft;
    case s::BinaryOperator::ShiftRight:
      return Operator::BitwiseShiftRight;
    case s::BinaryOperator::Hash:  // PostgreSQL's bitwise XOR
      return Operator::BitwiseXor;
    // An operator with no case here gives an empty result instead of an error, so callers must
    // test it before use; an enumerator added later also lands here until it gets its own case.
    default:
      return std::nullopt;
  }
}

}  // namespace engine::sql_planning
