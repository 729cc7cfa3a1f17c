#pragma once

// Column changes of a table: each one a new schema version of the table's manifest,
// after which the handle's Arrow schema is replaced so that this process's scans and
// writes see the change at once.

#include <memory>
#include <string>
#include <string_view>

namespace arrow {
class DataType;
}

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::schema {

// Whether a column of type `current` may be changed to `requested` (type texts, any
// letter case): int -> long, float -> double, and a decimal to a decimal that keeps
// every value (neither precision nor scale narrows, and the integer digits do not
// shrink).
bool is_type_promotion_allowed(std::string_view current, std::string_view requested);

// Appends an optional column of `type` (its Iceberg type name) with the next field
// id. Fails with "Column '<name>' already exists".
void add_column(const Table& table, const std::string& name, const std::shared_ptr<const arrow::DataType>& type);

// Removes the column. Fails with "Column '<name>' does not exist", or when the
// column is part of the primary key.
void drop_column(const Table& table, const std::string& name);

// Renames the column; it keeps its id, type and indexes. Fails when `old_name` does
// not exist or `new_name` names another column.
void rename_column(const Table& table, const std::string& old_name, const std::string& new_name);

// Changes the column's type to the Iceberg type of `type` when that widens it
// ("Invalid type promotion: <current> -> <requested>" otherwise).
void change_column_type(const Table& table, const std::string& name,
                        const std::shared_ptr<const arrow::DataType>& type);

// The Iceberg type name an Arrow type is stored under ("int", "long", "double", ...).
std::string iceberg_type_name(const std::shared_ptr<const arrow::DataType>& type);

}  // namespace vedirivire::core::table::schema
