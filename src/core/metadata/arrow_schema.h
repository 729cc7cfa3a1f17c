#pragma once

// Conversions between schema records and Arrow schemas. Every Arrow field made from a
// column carries the column's field id in its metadata under "iceberg.id".

#include <cstdint>
#include <memory>
#include <vector>

#include "core/metadata/manifest_value.h"
#include "core/metadata/schema.h"

namespace arrow {
class Array;
class Field;
class Schema;
}  // namespace arrow

namespace vedirivire::core::metadata {

inline constexpr const char* kIcebergIdKey = "iceberg.id";
// Field metadata: the names a column had in earlier schemas of its table, one per
// line, for reading data files that name their columns without field ids.
inline constexpr const char* kFormerNamesKey = "vedirivire.former_names";

// The Arrow field of a column: its type from the type text (any letter case; unknown
// texts become Utf8), nullable unless required, metadata {"iceberg.id": id}. Never fails.
std::shared_ptr<const arrow::Field> iceberg_field_to_arrow(const SchemaField& field);
// The Arrow schema of a table's columns, in column order, without schema metadata.
std::shared_ptr<const arrow::Schema> iceberg_to_arrow(const std::vector<SchemaField>& fields);
// The same, each column also carrying the other names its field id had in `history`
// (under kFormerNamesKey) unless another column of `fields` has that name now.
std::shared_ptr<const arrow::Schema> iceberg_to_arrow(const std::vector<SchemaField>& fields,
                                                      const std::vector<Schema>& history);
// The former names kFormerNamesKey lists for a field.
std::vector<std::string> former_names(const arrow::Field& field);

// A column from an Arrow field: `default_id` unless the field's "iceberg.id" parses as
// a 32-bit integer; nested columns get default_id * 100 + position + 1. Never fails.
SchemaField arrow_to_iceberg(const arrow::Field& field, std::int32_t default_id);
// A schema from Arrow fields: positional ids (position + 1), no identifier fields.
Schema schema_from_arrow(const std::vector<std::shared_ptr<const arrow::Field>>& fields, std::int32_t schema_id);

// One cell of an Arrow array as a statistic value (Null for a null cell or a type
// without a variant; timestamps in microseconds whatever their unit).
ManifestValue manifest_value_from_arrow(const arrow::Array& array, std::int64_t row);

}  // namespace vedirivire::core::metadata
