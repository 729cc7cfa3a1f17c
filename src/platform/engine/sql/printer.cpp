// Renders the AST back to SQL. Parsed trees keep their parentheses as Nested nodes,
// so the output parses to an equal tree; parentheses are added only where a tree
// built by hand would otherwise read differently. The printer's parts (expressions,
// queries, statements) are in printer/; they are compiled here as one unit.

#include "platform/engine/sql/printer/expressions.cpp"
#include "platform/engine/sql/printer/queries.cpp"
#include "platform/engine/sql/printer/statements.cpp"

namespace engine::sql {

using printing::Printer;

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
