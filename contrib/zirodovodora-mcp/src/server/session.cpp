#include "server/session.h"

#include <cctype>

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

bool plainly_reads(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  auto keyword = [&](std::string_view word) {
    if (text.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(text[i + k])) != word[k]) return false;
    }
    // The word ends there: a letter, digit, '_', '$' or a byte of a longer character
    // would make it a longer name.
    if (text.size() - i == word.size()) return true;
    const auto next = static_cast<unsigned char>(text[i + word.size()]);
    return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
  };
  if (!keyword("SELECT") && !keyword("WITH")) return false;
  return text.find(';', i) == std::string_view::npos;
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
