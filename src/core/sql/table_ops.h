#pragma once

// The table write operations the SQL layer uses: append and commit, truncate, and
// delete by filter. One place, so the SQL code does not depend on how the write
// path spells them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::sql::table_ops {

// Accepts `batches` into the table (coerced to its schema by column name).
void write(const table::Table& table, std::vector<arrow::RecordBatchPtr> batches);
// Writes the batches `next` yields (null at the end) and commits, as one write whose
// rows become visible together, holding a bounded part of them at a time.
// `before_commit` runs once all rows are in; throwing from it leaves the table as it
// was. Answers the number of rows.
std::uint64_t write_and_commit(const table::Table& table, const std::function<arrow::RecordBatchPtr()>& next,
                               const std::function<void()>& before_commit);
// Makes every row accepted so far durable and visible to later scans.
void commit(const table::Table& table);
// Removes every row of the table.
void truncate(const table::Table& table);
// Deletes the rows for which the SQL condition `filter` (over the table's columns)
// is true, and commits; returns how many live rows it removed. "TRUE" deletes every
// row.
std::uint64_t delete_where(const table::Table& table, const std::string& filter);

}  // namespace vedirivire::core::sql::table_ops
