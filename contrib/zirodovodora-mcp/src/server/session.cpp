#include "server/session.h"

#include "core/table/base/options.h"
#include "core/table/open/builder.h"
#include "platform/engine/sql/statement.h"

namespace zirodovodora_mcp {

void SqlSession::register_table_at(const std::string& name, const std::string& location) const {
  // A name already registered keeps its provider: the table is not opened twice.
  if (inner_.context().table_provider(name)) return;
  auto table = vedirivire::core::table::TableOptions::from_env(location).build();
  inner_.register_table(name, table);
}

PreparedStatement prepare_statement(SqlSession session, std::string_view text) {
  // One copy of a text that may be megabytes of rows, shared by the parse.
  PreparedStatement prepared{std::move(session), std::make_shared<const std::string>(text), std::nullopt, nullptr};
  try {
    prepared.parsed.emplace(prepared.session.parse(prepared.text));
  } catch (...) {
    prepared.failure = std::current_exception();
  }
  return prepared;
}

namespace {

bool statement_only_reads(const engine::sql::Statement& statement) {
  using Kind = engine::sql::StatementKind;
  switch (statement.kind()) {
    case Kind::Query:
    case Kind::Describe:
    case Kind::ShowTables:
    case Kind::ShowColumns:
    case Kind::ShowVariable:
      return true;
    case Kind::Explain: {
      // EXPLAIN only plans; EXPLAIN ANALYZE runs its statement.
      const auto& explain = *statement.as<engine::sql::ExplainStmt>();
      return !explain.analyze || (explain.statement && statement_only_reads(*explain.statement));
    }
    default:
      return false;
  }
}

}  // namespace

bool only_reads(const vedirivire::core::sql::ParsedSql& parsed) {
  if (parsed.literal) return false;
  if (parsed.statements.empty()) {
    // The session's own settings statements are kept as tokens: SHOW reads, SET sets.
    return !parsed.tokens.empty() && parsed.tokens.front().is_keyword("SHOW");
  }
  for (const auto& statement : parsed.statements) {
    if (!statement_only_reads(statement)) return false;
  }
  return true;
}

}  // namespace zirodovodora_mcp
