#pragma once

// The index and primary-key steps of ALTER TABLE.

#include <string>
#include <vector>

#include "core/metadata/index_algorithm.h"

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::alter {

// Adds `algorithm` to the column's index configuration (nothing when it has it
// already) and commits it, under the table's structural lock. Fails with
// "Column '<name>' does not exist".
void add_index(const Table& table, const std::string& column, const metadata::IndexAlgorithm& algorithm);

// One column: add_index on it. Several: one "composite_bitmap" index over them,
// kept with the first of them. None: "index requires at least one column".
void add_index(const Table& table, const std::vector<std::string>& columns, const metadata::IndexAlgorithm& algorithm);

// Removes the index configurations the name designates: every index of the column
// of that name, or for "a,b" the composite index over those columns. Fails with
// "Index '<name>' does not exist" when there is none. Index files stay until orphan
// removal takes them.
void drop_index(const Table& table, const std::string& name);

// Makes the named columns (in key order) the primary key of the current schema and
// of the handle; an empty list clears it.
void set_identifier_fields(const Table& table, const std::vector<std::string>& columns);

}  // namespace vedirivire::core::table::alter
