#pragma once

// A table's primary key: its enforcement on writes, its record as the identifier
// fields of the current schema, and the key rows that scan filters pin.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/metadata/manifest_entry.h"
#include "core/table/read/segment_read.h"
#include "platform/arrow/record_batch.h"
#include "platform/json/json.h"

namespace engine {
struct Expr;
}

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::primary_key {

// The read request of an entry's data file, without its delete files: every physical
// row, in file order.
SegmentReadRequest data_file_request(const Table& table, const metadata::ManifestEntry& entry);

// A copy of the primary-key column names, in key order.
std::vector<std::string> key_columns(const Table& table);
// A read request for the table (location as directory, empty id) carrying its
// indexed columns.
SegmentReadRequest segment_request_template(const Table& table);

// Checks the keys of a write's batches (as the caller gave them) against each other,
// the write buffer and the table's live stored rows. Keys are compared by typed
// value: 7 and "7" are different keys, and a null key is refused, never a key.
// Fails with DbError::NullConstraintViolation or DbError::PrimaryKeyViolation.
// The caller holds the table's append lock, so no other write's keys slip in between.
// Another process's writes do: the answer says which version and data files the
// check read, for the commit to check the keys again against the files added since
// (check_keys_added_since).
struct CheckedFiles {
  bool keyed = false;  // keys were checked: the table has a key and the write key rows
  std::uint64_t version = 0;
  std::shared_ptr<const std::unordered_set<std::string>> paths;
};
CheckedFiles check_write_keys(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches);

// Fails with DbError::PrimaryKeyViolation when a live row of one of `entries` holds a
// key of `batches`; the data files are judged as check_write_keys judges them (integer
// bounds, bloom filters, then the index or the rows).
void check_keys_in(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches,
                   std::vector<metadata::ManifestEntry> entries);
// The key columns of the live rows (deleted ones left out) of `entries`' data files.
std::vector<arrow::RecordBatchPtr> live_key_rows(const Table& table, const std::vector<metadata::ManifestEntry>& entries);
// check_keys_in for the entries of `live` (the live entries of `version`) that the
// check `checked` did not read: nothing to do when `version` is the one it read.
void check_keys_added_since(const Table& table, const CheckedFiles& checked,
                            const std::vector<arrow::RecordBatchPtr>& batches, std::uint64_t version,
                            const std::vector<std::shared_ptr<const metadata::ManifestEntry>>& live);

// One segment's answer to the key check of a write.
struct KeyCheckResult {
  enum class Kind : std::uint8_t { Found, NotFound, Error };
  Kind kind = Kind::NotFound;
  std::string key;           // Found: the text of a key of the write the segment holds
  std::exception_ptr error;  // Error: why the segment could not be checked
};
// A stream of results pulled one at a time: the next result, or nullopt at its end.
using KeyCheckStream = std::function<std::optional<KeyCheckResult>()>;

// The results of `inner` a write must act on: each error and each Found, as they
// come; NotFound results are dropped. Ends when `inner` ends.
KeyCheckStream positive_results(KeyCheckStream inner);

// Records `columns` (in key order; empty removes the key) as the identifier fields of
// a new schema version and refreshes the table's key-column list and schema. Fails
// with "No schema found" or "Column '<name>' not found in schema".
void set_identifier_fields(const Table& table, const std::vector<std::string>& columns);

// The key rows a scan filter pins: columns (each once) and one row of values per key.
struct KeyRows {
  std::vector<std::string> columns;
  std::vector<std::vector<::json::Value>> rows;
};
// The key rows of one filter: equalities of a column and a literal (either side,
// casts looked through), IN lists of literals, and their AND (distinct columns,
// every combination) and OR (same columns) combinations; nothing for anything else.
std::optional<KeyRows> extract_key_rows(const engine::Expr& filter);
// extract_key_rows restricted to the key: every column must be a key column; the
// result has the named key columns in key order.
std::optional<KeyRows> key_rows_for_filter(const engine::Expr& filter, const std::vector<std::string>& key_columns);
// The first filter that yields key rows.
std::optional<KeyRows> key_rows_from_filters(const std::vector<std::shared_ptr<const engine::Expr>>& filters,
                                             const std::vector<std::string>& key_columns);
// "id IN (1, 'a')" or "(a, b) IN (1, 'x'), (2, 'y')".
std::string describe_key_rows(const KeyRows& rows);
// A string between single quotes, anything else as compact JSON.
std::string key_value_text(const ::json::Value& value);

}  // namespace vedirivire::core::table::primary_key
