#pragma once

// The server's handle on the database's SQL session. A copy is cheap and shares the
// engine context (registered tables, functions) with the session it was copied
// from; the warehouse setting is copied by value.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sql/session.h"

namespace zirodovodora_mcp {

using QueryResult = vedirivire::core::sql::QueryResult;

class SqlSession {
 public:
  // A new session with the standard and the database's own functions, no tables and
  // no warehouse setting.
  static SqlSession create() { return SqlSession(); }

  // Runs one SQL text to its end; throws base::Error whose text is shown to clients.
  QueryResult sql(std::string_view text) const { return inner_.sql(text); }
  // The same in two steps, for a caller that checks the statement in between: the
  // text is read once (throws the parser's error), then the statement runs.
  vedirivire::core::sql::ParsedSql parse(std::string_view text) const { return inner_.parse(text); }
  vedirivire::core::sql::ParsedSql parse(std::shared_ptr<const std::string> text) const {
    return inner_.parse(std::move(text));
  }
  // With `each`, a query's batches go to it as they come (see the database session).
  QueryResult run(vedirivire::core::sql::ParsedSql parsed,
                  const std::function<void(const arrow::RecordBatch&)>& each = nullptr) const {
    return inner_.run(std::move(parsed), each);
  }

  // Opens the table at `location` and registers it under "schema.table"; a name
  // already registered keeps its table. Throws when the table cannot be opened.
  void register_table_at(const std::string& name, const std::string& location) const;

  // See vedirivire::core::sql::SqlSession::apply_time_ceiling.
  void apply_time_ceiling() const { inner_.apply_time_ceiling(); }

  const std::optional<std::string>& warehouse() const { return inner_.warehouse(); }
  void set_warehouse(std::optional<std::string> warehouse) { inner_.set_warehouse(std::move(warehouse)); }

  // The engine context shared by all copies (catalog listing, table lookups).
  const engine::SessionContext& context() const { return inner_.context(); }

 private:
  // The server stays local: no SQL of it reaches an Iceberg REST catalog.
  SqlSession() { inner_.set_allow_remote_catalogs(false); }
  vedirivire::core::sql::SqlSession inner_;
};

// One execute_sql text read before its call runs, by the session that then runs it.
struct PreparedStatement {
  SqlSession session;
  std::shared_ptr<const std::string> text;  // shared with `parsed`, never empty
  std::optional<vedirivire::core::sql::ParsedSql> parsed;  // empty when the text did not read
  std::exception_ptr failure;                            // then the parser's failure
};

// Reads `text` with `session`; a failure is kept for the call to answer.
PreparedStatement prepare_statement(SqlSession session, std::string_view text);

// Whether `text` is sure to only read, told without parsing it: past blanks it begins
// with the keyword SELECT or WITH and holds no ';'. Such a text reads as one query,
// or does not read at all (and then runs nothing). Anything else needs the parse.
bool plainly_reads(std::string_view text);

// Whether a statement only reads data and changes no state: queries, EXPLAIN (with
// ANALYZE only of such a statement), DESCRIBE and SHOW, each statement of the text.
// Anything that writes, creates, drops, alters, copies, maintains or sets a setting
// does not.
bool only_reads(const vedirivire::core::sql::ParsedSql& parsed);

}  // namespace zirodovodora_mcp
