#pragma once

// ALTER TABLE on one of the database's own tables: the operations of one parsed
// statement, run one after another, each committed before the next starts.

#include <memory>
#include <vector>

namespace arrow {
class DataType;
}
namespace engine::sql {
struct AlterTableOperation;
struct DataType;
}  // namespace engine::sql
namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::alter {

// Runs the operations in statement order; the first failure ends the statement with
// its error, the operations before it staying committed. Column changes become
// schema versions (ADD COLUMN IF NOT EXISTS and DROP COLUMN IF EXISTS skip what is
// already so); SET TBLPROPERTIES merges properties (an edge table then gets its
// CSR graph indexes); ADD PRIMARY KEY / UNIQUE / INDEX / KEY, DROP PRIMARY KEY and
// DROP INDEX change keys and indexes. Other operations are refused with
// "unsupported ALTER TABLE operation: <operation>", other ALTER COLUMN actions with
// "unsupported ALTER COLUMN operation: <action>", other constraints with
// "unsupported ADD constraint: <constraint>".
// The property and index steps take the table's structural lock themselves: call it
// without holding that lock.
void alter_table(const Table& table, const std::vector<engine::sql::AlterTableOperation>& operations);

// The Arrow type of a SQL column type, the one mapping CREATE TABLE and ALTER TABLE
// share (the kinds the engine reads alike come from engine::sql_common_type): BINARY, VARBINARY, BLOB, BYTEA Binary; FLOAT, REAL, FLOAT4 Float32;
// DOUBLE, DOUBLE PRECISION, FLOAT8, FLOAT64 Float64; TINYINT Int8; SMALLINT, INT2
// Int16; INT, INTEGER, INT4 Int32; BIGINT, INT8, INT64 Int64 (UNSIGNED forms the
// unsigned types); BOOL, BOOLEAN Boolean; DATE Date32; TIME Time64(µs); DATETIME,
// TIMESTAMP Timestamp(µs); DECIMAL/NUMERIC(p, s) Decimal128(p, s) (bare: (38, 10));
// T[] List<T>, T[n] FixedSizeList<T, n>; everything else Utf8. A DECIMAL precision
// outside 1..38 or scale outside 0..precision is an error, as is an array size
// outside 1..2^31 - 1 (naming `column`).
std::shared_ptr<const arrow::DataType> sql_type_to_arrow(const engine::sql::DataType& type, std::string_view column = {});

}  // namespace vedirivire::core::table::alter
