#pragma once

// Conversions between Iceberg schemas and Arrow schemas.

#include <cstdint>
#include <memory>

#include "core/metadata/schema.h"

namespace arrow {
class DataType;
class Field;
class Schema;
}  // namespace arrow
namespace json {
class Value;
}

namespace vedirivire::core::iceberg::schema {

// A column from an Arrow field: the given id, the field's name, the Iceberg type
// name of its type ("boolean", "int", "long", "float", "double", "date", "binary",
// "string", ...) and required = not nullable.
metadata::SchemaField arrow_to_iceberg(const arrow::Field& field, std::int32_t id);

// The Arrow schema (without schema metadata) of one Iceberg schema object in its
// JSON form. Fails with "Invalid Iceberg schema: missing fields" without a "fields"
// array, "Field missing type" for a field without "type", and names the type for a
// type Iceberg does not define. Each field is nullable unless "required" is true; a
// positive "id" is kept in the field's metadata under "iceberg.id".
std::shared_ptr<const arrow::Schema> parse_schema_json(const ::json::Value& schema);

// The Arrow type of one Iceberg type in its JSON form (a primitive name or a list,
// map or struct object), read as parse_schema_json reads field types.
std::shared_ptr<const arrow::DataType> parse_type_json(const ::json::Value& type);

// A partition spec from its JSON form: "spec-id" (default 0) and one field per
// element of "fields", each with "name" (default "unknown"), "source-id" (default 0;
// also its one source id), "field-id" when it is an integer, and "transform"
// (default "identity"). Integers are taken when they fit 64 bits, narrowed to their
// low 32 bits. Fails with "Invalid Iceberg partition spec: missing fields" when the
// value has no "fields" array.
metadata::PartitionSpec parse_partition_spec_json(const ::json::Value& spec);

}  // namespace vedirivire::core::iceberg::schema
