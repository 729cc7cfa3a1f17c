#pragma once

// The schema steps of a write: names for the columns of a table that has none,
// evolution of the table schema by the written batches, the NOT NULL check and the
// alignment of each batch to the table schema. Pure functions over schemas and
// batches; the write path applies them under the table's schema lock.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace vedirivire::core::table {
enum class NumericColumnNaming : std::uint8_t;
}

namespace vedirivire::core::table::write {

// The schema a table without columns takes from the first batch: fields whose name
// is empty or only ASCII digits get the generated name of their position.
arrow::SchemaPtr generated_names_schema(const arrow::Schema& first, NumericColumnNaming naming);

// Whether every value of type `from` converts exactly into type `to`: integers into
// wider integers (and unsigned into wider signed), small integers into floats, 32-bit
// into 64-bit floats, decimals into decimals with no fewer integer or fraction
// digits, text and binary into their large forms, and the null type into anything.
bool is_safe_widening(const arrow::DataType& from, const arrow::DataType& to);

// The table schema after the batches' columns: new columns appended (nullable when
// the table had columns already, since earlier rows lack them), a column whose
// written type safely widens the table's takes the wider type; vector columns are
// stored as lists of 32-bit floats. NOT NULL stays as declared. Fails with a clear
// message naming the column when a written type is neither the table's, nor safely
// widens into it, nor is safely widened by it. `changes` receives the event texts.
arrow::SchemaPtr evolve_schema(const arrow::SchemaPtr& table_schema, const std::vector<arrow::RecordBatchPtr>& batches,
                               const std::set<std::string>& vector_columns, std::vector<std::string>* changes);

// Fails with "Null constraint violation: column '<c>' is NOT NULL but batch contains
// <n> nulls" when a batch holds nulls in, or lacks (with rows), a NOT NULL column.
void check_not_null(const arrow::Schema& table_schema, const std::vector<arrow::RecordBatchPtr>& batches);

// The batch with the table schema: columns by name in table order, cast exactly where
// the types differ (vector columns narrowed to 32-bit floats), nulls where the batch
// lacks a column. Fails naming the column that cannot be aligned.
arrow::RecordBatchPtr align_batch(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& table_schema,
                                  const std::set<std::string>& vector_columns);

// Alignment as the flush does it: columns by name, nulls for missing ones, no casts;
// the batch itself when it does not fit.
arrow::RecordBatchPtr align_batch_to_schema(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& table_schema);

}  // namespace vedirivire::core::table::write
