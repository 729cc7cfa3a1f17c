/*
 * Forwards every call to the table write path and keeps no state of its own, so whatever that path
 * throws reaches the SQL layer as it is.
 */
#include "core/sql/table_ops.h"

#include <utility>

#include "core/table/handle/mod.h"
#include "core/table/write/delete_rows.h"
#include "core/table/write/write.h"

namespace vedirivire::core::sql::table_ops {

void write(const table::Table& table, std::vector<arrow::RecordBatchPtr> batches) {
  table::write::write_batches(table, std::move(batches));
}

std::uint64_t write_and_commit(const table::Table& table, const std::function<arrow::RecordBatchPtr()>& next,
                               const std::function<void()>& before_commit) {
  return table::write::write_stream(table, next, before_commit);
}

void commit(const table::Table& table) { table::write::commit(table); }

void truncate(const table::Table& table) { table::write::truncate(table); }

std::uint64_t delete_where(const table::Table& table, const std::string& filter) {
  // The delete answers with a result, of which only the row count goes on to the caller.
  return table::delete_matching(table, filter).rows;
}

}  // namespace vedirivire::core::sql::table_ops
