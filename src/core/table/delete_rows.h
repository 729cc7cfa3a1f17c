#pragma once

// Deleting the rows of a table that match a condition. No data file is rewritten:
// each data file with matching rows gets one position delete file listing their
// positions, attached to its manifest entry by a new manifest version (attached only
// while the data file is still live), and the delete is published as an Iceberg
// snapshot with the operation "delete".
//
// The condition is a boolean expression over the table's columns. Callers that have
// a parse tree pass it as one (delete_where_async, delete_by_expr_async); text is
// parsed as exactly one expression, so it can never reach beyond the condition.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
namespace sql {
struct Expr;
}
}  // namespace engine

namespace vedirivire::core::table {

class Table;

// Deletes the rows for which `filter` (the text of one SQL expression, "TRUE" for
// every row) is true. Fails with "Failed to parse delete filter" when the text is
// not one expression over the table's columns; nothing is written then.
void delete_async(const Table& table, std::string_view filter);

// Deletes the rows `filter` selects and adds `rows` (coerced to the table's columns)
// in one commit, as an UPDATE does. With a primary key, the keys of `rows` must be
// distinct; whether they meet the keys of rows that stay is the caller's check.
void replace_where_async(const Table& table, std::string_view filter, const std::vector<arrow::RecordBatchPtr>& rows);

// The same for the parsed WHERE expression of a statement.
void delete_where_async(const Table& table, const engine::sql::Expr& filter);

// The same for a logical expression whose columns name the table's columns
// (unqualified, or qualified by any relation name).
void delete_by_expr_async(const Table& table, const engine::ExprPtr& filter);

}  // namespace vedirivire::core::table
