#pragma once

// The statements the database runs itself rather than through the query engine:
// session settings, table maintenance, DELETE, UPDATE, TRUNCATE, DROP, CREATE
// SCHEMA / DATABASE / TABLE / INDEX. Statements are recognised from the parse tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/index_algorithm.h"
#include "core/sql/quote.h"
#include "core/table/handle/mod.h"
#include "platform/arrow/record_batch.h"
#include "platform/engine/sql/ast.h"

namespace vedirivire::core::sql {
class SqlSession;
}

namespace vedirivire::core::sql::catalog_ddl {

// The result of a handled statement, or nothing when the engine is to run it.
// `text` is the statement's text without comments (ALTER TABLE ... EXECUTE reads
// its procedure's arguments by name from it).
std::optional<arrow::RecordBatchPtr> execute_ddl(const SqlSession& session, const engine::sql::Statement& statement,
                                                 std::string_view text);
// SET vedirivire.<name> = <value> and SHOW vedirivire.<name>, read by their wording;
// nothing for any other text.
std::optional<arrow::RecordBatchPtr> execute_settings(const SqlSession& session, std::string_view text);

// UPDATE of a database table: the changed rows are deleted and written again with
// their new values (a changed key therefore moves the row). Nothing for a table that
// is not a database table.
std::optional<arrow::RecordBatchPtr> execute_update(const SqlSession& session, const engine::sql::UpdateStmt& update);

// Runs of white space outside quotes become one space; the result is trimmed.
std::string normalize_sql(std::string_view text);

// The table registered under `name` ("t", "s.t", "c.s.t"); fails with "table '{}' is
// not registered" or "table is not a ZirodoVodoRA table".
table::Table resolve_table(const SqlSession& session, std::string_view name);

// The integer after `key` in `text` ("retention => 7", "retention=7"), if any.
std::optional<std::int64_t> named_int_arg(std::string_view text, std::string_view key);

// The byte position of " EXECUTE " in an upper-cased statement text.
std::optional<std::size_t> find_execute_keyword(std::string_view upper);

// A batch without columns and rows.
arrow::RecordBatchPtr empty_result();

struct TableName {
  std::string catalog;
  std::string schema;
  std::string table;
  // "catalog.schema.table"
  std::string qualified() const;
};
// The parts of a table name with the session's defaults filled in (identifiers
// normalised as the engine normalises them).
TableName split_table_name(const SqlSession& session, const engine::sql::ObjectName& name);

// The Arrow type a column of CREATE TABLE gets.
arrow::DataTypePtr column_type(const engine::sql::DataType& type);
arrow::SchemaPtr columns_to_schema(const std::vector<engine::sql::ColumnDef>& columns);

// The index kind named after USING; none for a name that names no kind.
std::optional<metadata::IndexAlgorithm> index_algorithm_from_name(std::string_view name);

// Records `algorithm` for the columns (a composite bitmap for several) and commits.
void add_index(const table::Table& table, const std::vector<std::string>& columns,
               const metadata::IndexAlgorithm& algorithm);

using sql::quote_ident;
using sql::quote_literal;

}  // namespace vedirivire::core::sql::catalog_ddl
