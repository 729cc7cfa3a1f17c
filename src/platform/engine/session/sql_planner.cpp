// SQL statements to logical plans: name resolution against the session's catalogs,
// CTEs, derived tables and the enclosing query's columns. The planner's parts, by
// clause, are in sql_planner/; they are compiled here as one unit, as they share
// nearly all their headers (one unit costs the build what the single file did).

#include "platform/engine/session/sql_planner/expressions.cpp"
#include "platform/engine/session/sql_planner/from.cpp"
#include "platform/engine/session/sql_planner/group_by.cpp"
#include "platform/engine/session/sql_planner/intervals.cpp"
#include "platform/engine/session/sql_planner/order_by.cpp"
#include "platform/engine/session/sql_planner/planner_util.cpp"
#include "platform/engine/session/sql_planner/select.cpp"
#include "platform/engine/session/sql_planner/set_operations.cpp"
#include "platform/engine/session/sql_planner/set_returning.cpp"
#include "platform/engine/session/sql_planner/statements.cpp"
#include "platform/engine/session/sql_planner/subqueries.cpp"
#include "platform/engine/session/sql_planner/window.cpp"
#include "platform/engine/session/sql_planner/with.cpp"

#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/parser_error.h"

namespace engine {

LogicalPlanPtr SessionState::statement_to_plan(const sql::Statement& statement) const {
  sql_planning::Planner p(*this);
  return p.statement(statement);
}

LogicalPlanPtr SessionState::create_logical_plan(std::string_view text) const {
  std::vector<sql::Statement> stmts;
  try {
    stmts = sql::parse_sql(text, sql::ParserOptions{config().sql_parser.recursion_limit});
  } catch (const base::Error& e) {
    if (e.find<sql::ParserError>()) throw base::Error::from(EngineError(EngineError::Kind::Sql, e));
    throw;
  }
  if (stmts.size() != 1) not_impl_err("The context currently only supports a single SQL statement");
  return statement_to_plan(stmts[0]);
}

}  // namespace engine
