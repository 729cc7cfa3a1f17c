#pragma once

// Runs SQL in DuckDB (the @duckdb/node-api package under tests/interop) in one node
// process and returns each query's rows as typed text cells, for comparison with
// the engine's results.

#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace engine::testing {

// One value: 'N' null, 'n' number (text holds the number), 'b' Boolean, 's' text.
struct Cell {
  char kind = 'N';
  std::string text;
};
using Row = std::vector<Cell>;

struct OracleResult {
  std::optional<std::string> error;
  std::vector<Row> rows;
};

// Whether node and the DuckDB package are present.
bool duckdb_available();
// Runs the setup statements, then each query; one result per query.
std::vector<OracleResult> run_duckdb(const std::vector<std::string>& setup, const std::vector<std::string>& queries);

// The engine's batches as cells, in the same conventions.
std::vector<Row> rows_of(const std::vector<arrow::RecordBatchPtr>& batches);
// Compares row lists (sorted first unless ordered); numbers within a relative 1e-9.
// Returns an explanation of the first difference, empty when equal.
std::string compare_rows(std::vector<Row> expected, std::vector<Row> actual, bool ordered);
std::string format_rows(const std::vector<Row>& rows);
// Parses "1|x|NULL" lines (one row per line, cells split at '|') with the
// conventions of a cell: NULL, true/false, numbers, text in single quotes, else text.
std::vector<Row> parse_rows(const std::string& text);

}  // namespace engine::testing
