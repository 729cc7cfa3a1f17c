#pragma once

// The Arrow types SQL type names stand for. The kinds whose meaning does not depend
// on who asks are mapped here once, for the engine (casts, typed strings, its own
// tables) and for the database's tables (CREATE and ALTER TABLE); each user adds the
// kinds it treats its own way (time units, intervals, arrays, named types).

#include <memory>

namespace arrow {
class DataType;
}
namespace engine::sql {
struct DataType;
}

namespace engine {

// BOOL, BOOLEAN Boolean; TINYINT Int8; SMALLINT, INT2 Int16; INT, INTEGER, INT4
// Int32; BIGINT, INT8, INT64 Int64 (the UNSIGNED forms the unsigned types); FLOAT,
// REAL, FLOAT4 Float32; DOUBLE, DOUBLE PRECISION, FLOAT8, FLOAT64 Float64; BINARY,
// VARBINARY, BLOB, BYTEA Binary; the character types, TEXT, STRING, UUID, JSON and
// JSONB Utf8; DATE Date32. Null for every other kind.
std::shared_ptr<const arrow::DataType> sql_common_type(const sql::DataType& type);

// The engine's reading: the common kinds, DECIMAL/NUMERIC(p, s) Decimal128 (bare:
// (38, 10)), TIME Time64(ns), TIMESTAMP and DATETIME Timestamp(ns) (WITH TIME ZONE:
// in UTC), INTERVAL MonthDayNano, T[] List<T>. Other kinds are not implemented.
std::shared_ptr<const arrow::DataType> sql_type_to_arrow(const sql::DataType& type);

}  // namespace engine
