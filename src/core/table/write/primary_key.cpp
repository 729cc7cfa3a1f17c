/*
 * Keeps primary keys unique across writes, and turns scan filters into the key rows they ask for.
 * A write's keys are encoded as typed rows and compared with the write buffer, with each other and
 * then with the live rows of the data files in the latest manifest version. check_write_keys
 * returns the version and file paths it covered, and check_keys_added_since takes that result
 * later to check only files that have appeared since, so the two run in that order. Both reach the
 * files through find_in_segments. The filter half is separate: it reads expression trees and
 * touches no table data.
 */
#include <atomic>
#include "core/table/write/primary_key.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/iceberg/delete.h"
#include "core/manifest/manager/manager.h"
#include "core/manifest/schema/commit.h"
#include "core/metadata/arrow_schema.h"
#include "core/query/driver.h"
#include "core/reader/filter/filter.h"
#include "core/reader/scan/stream.h"
#include "core/table/handle/mod.h"
#include "core/table/write/write_schema.h"
#include "platform/arrow/array.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/display.h"
#include "platform/base/error.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::table::primary_key {
namespace {

// Keys by their typed row encoding, with the text shown in errors.
using KeyMap = std::unordered_map<std::string, std::string>;

// Both lists follow the order of the key names: arrays[k] is the column of key k, already in the
// type the check compares in.
struct KeyColumns {
  std::vector<int> positions;
  arrow::ArrayVector arrays;
};

// The key columns of `batch` cast to `types` (a batch logged before a widening holds
// narrower ones); nullopt when the batch lacks one or cannot be cast.
std::optional<KeyColumns> key_columns_of(const arrow::RecordBatch& batch, const std::vector<std::string>& keys,
                                         const std::vector<arrow::DataTypePtr>& types) {
  KeyColumns out;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    int i = batch.schema()->field_index(keys[k]);
    if (i < 0) return std::nullopt;
    arrow::ArrayPtr column = batch.column(i);
    // Row encodings can be compared only between columns of the same type, so a narrower column is
    // widened first. Any other type difference gives up on the whole batch, which the callers then
    // skip.
    if (!column->type()->equals(*types[k])) {
      if (!write::is_safe_widening(*column->type(), *types[k])) return std::nullopt;
      column = arrow::compute::cast(column, types[k]);
    }
    out.positions.push_back(i);
    out.arrays.push_back(std::move(column));
  }
  return out;
}

// This text is for messages and must not be used to compare keys: the pairs ("a, b", "c") and
// ("a", "b, c") both read "a, b, c", while their row encodings differ.
std::string key_text(const arrow::ArrayVector& arrays, std::int64_t row) {
  std::string text;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    if (k) text += ", ";
    arrow::append_value_text(*arrays[k], row, text);
  }
  return text;
}

// Every column gets the default sort options. Both sides of a comparison must be encoded with the
// same types and options, because encoded keys are matched byte for byte.
arrow::compute::RowConverter converter_for(const std::vector<arrow::DataTypePtr>& types) {
  std::vector<arrow::compute::SortField> fields;
  for (const auto& t : types) fields.push_back({t, {}});
  return arrow::compute::RowConverter(std::move(fields));
}

// Adds the keys of every row of `batch` to `out` (rows at `skip` positions left out).
void collect_keys(const arrow::RecordBatch& batch, const std::vector<std::string>& keys,
                  const std::vector<arrow::DataTypePtr>& types, const arrow::compute::RowConverter& converter,
                  const std::vector<std::uint64_t>& skip, KeyMap& out) {
  auto columns = key_columns_of(batch, keys, types);
  if (!columns || batch.num_rows() == 0) return;
  arrow::compute::Rows rows = converter.convert_columns(columns->arrays);
  for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
    // The binary search needs `skip` in ascending order. An empty list leaves nothing out.
    if (!skip.empty() && std::binary_search(skip.begin(), skip.end(), static_cast<std::uint64_t>(r))) continue;
    // A key met again keeps the text of its first row.
    out.try_emplace(std::string(rows.row(r)), key_text(columns->arrays, r));
  }
}

// Int32 values are widened, so bounds and keys of either width compare as 64-bit numbers. Any
// other kind yields nothing, which callers take as unknown and not as a mismatch.
std::optional<std::int64_t> integer_of(const metadata::ManifestValue& v) {
  if (v.kind() == metadata::ManifestValue::Kind::Int64) return v.as_int64();
  if (v.kind() == metadata::ManifestValue::Kind::Int32) return v.as_int32();
  return std::nullopt;
}

// The written keys of a check, in write order: their typed encodings and texts, and
// for a one-column key the integer value (for statistics) and the probe value (for
// bloom filters and indexes) where the key has one.
struct WrittenKeys {
  // The four lists run in step: index i is the same key in each of them, and find_in_segment's
  // candidates are such indexes. An entry must therefore be added to all four, even when it is
  // empty.
  std::vector<std::string> rows;
  std::vector<std::string> texts;
  std::vector<std::optional<std::int64_t>> integers;
  std::vector<std::optional<::json::Value>> probes;
};

// The probe value of a key cell, as bloom filters and indexes are asked for it:
// integers, dates as days, timestamps as microseconds, texts. Other kinds are not
// probed; the rows decide for them.
std::optional<::json::Value> probe_value(const arrow::Array& column, std::int64_t row) {
  switch (column.type_id()) {
    case arrow::Type::Int8:
    case arrow::Type::Int16:
    case arrow::Type::Int32:
    case arrow::Type::Int64:
    case arrow::Type::Date32:
    case arrow::Type::Timestamp:
      if (auto v = integer_of(metadata::manifest_value_from_arrow(column, row))) {
        return ::json::Value(static_cast<long long>(*v));
      }
      return std::nullopt;
    case arrow::Type::Utf8:
      return ::json::Value(std::string(static_cast<const arrow::StringArray&>(column).value(row)));
    default:
      return std::nullopt;
  }
}

// The integer a key of a plain integer column compares to the column's bounds with.
std::optional<std::int64_t> bounded_integer(const arrow::Array& column, std::int64_t row) {
  // Dates and timestamps get no integer here although probe_value gives them one, so file bounds
  // never rule them out; bloom filters and indexes still may.
  switch (column.type_id()) {
    case arrow::Type::Int8:
    case arrow::Type::Int16:
    case arrow::Type::Int32:
    case arrow::Type::Int64:
      return integer_of(metadata::manifest_value_from_arrow(column, row));
    default:
      return std::nullopt;
  }
}

// The text of the first key of `wanted` that a row of `batches` holds.
std::optional<std::string> first_held(const std::vector<arrow::RecordBatchPtr>& batches,
                                      const std::vector<std::string>& key_names,
                                      const std::vector<arrow::DataTypePtr>& types,
                                      const arrow::compute::RowConverter& converter, const KeyMap& wanted) {
  for (const auto& batch : batches) {
    auto columns = key_columns_of(*batch, key_names, types);
    if (!columns || batch->num_rows() == 0) continue;
    arrow::compute::Rows rows = converter.convert_columns(columns->arrays);
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
      // The text returned is the one stored with the written key, so the message shows the value
      // as it was written.
      if (auto it = wanted.find(std::string(rows.row(r))); it != wanted.end()) return it->second;
    }
  }
  return std::nullopt;
}

// Whether a live row of the entry's data file holds one of the written keys; returns
// its text. For a one-column key, keys outside the file's integer bounds are left out,
// then keys its bloom filters rule out; the rest are looked up in the column's index
// when it has one (only the rows it names are read), else the file's key columns are
// read. Deleted rows (by position, vector or equality) never hold a key.
std::optional<std::string> find_in_segment(const Table& table, const metadata::ManifestEntry& entry,
                                           const std::vector<std::string>& key_names,
                                           const std::vector<arrow::DataTypePtr>& types,
                                           const arrow::compute::RowConverter& converter, const WrittenKeys& keys,
                                           const reader::filter::BloomKeys& bloom) {
  std::vector<std::size_t> candidates;
  candidates.reserve(keys.rows.size());
  std::optional<std::int64_t> lo, hi;
  // Bounds are used only when the file has both a minimum and a maximum and both are integers.
  // Composite keys skip this, since the range of one column is not compared with a key of several.
  if (key_names.size() == 1) {
    if (auto it = entry.column_stats.find(key_names.front()); it != entry.column_stats.end() && it->second.min &&
                                                               it->second.max) {
      lo = integer_of(*it->second.min);
      hi = integer_of(*it->second.max);
    }
  }
  for (std::size_t i = 0; i < keys.rows.size(); ++i) {
    const auto& v = keys.integers[i];
    // With bounds 10 to 20, written keys 5 and 25 are left out and 15 stays. A key equal to a
    // bound stays too, and so does every key when either the bounds or its integer are unknown.
    if (lo && hi && v && (*v < *lo || *v > *hi)) continue;
    candidates.push_back(i);
  }
  // Leaving here saves opening the file at all, which is why the bounds come before the bloom
  // filters.
  if (candidates.empty()) return std::nullopt;

  arrow::FieldVector fields;
  arrow::SchemaPtr table_schema = table.schema();
  for (const auto& name : key_names) {
    if (auto f = table_schema->field_by_name(name)) fields.push_back(f);
  }
  // Only the key columns are read. If the table schema lacks one of them, the projection is a null
  // pointer instead of a partial key.
  arrow::SchemaPtr projection =
      fields.size() == key_names.size() ? arrow::schema(std::move(fields)) : arrow::SchemaPtr();
  reader::HybridReader segment = query::segment_reader(query::TableAccess{table.store(), table.location(), table_schema}, entry);

  const bool one_column = key_names.size() == 1;
  if (one_column) {
    try {
      // The answers are in the order of `candidates`, not of the written keys: may[i] belongs to
      // the key numbered candidates[i]. Reading it by key number would mix up keys once the bounds
      // have removed some.
      std::vector<bool> may = reader::filter::bloom_may_hold(segment, key_names.front(), bloom, candidates);
      std::vector<std::size_t> kept;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (may[i]) kept.push_back(candidates[i]);
      }
      candidates = std::move(kept);
    } catch (const base::Error&) {
      // A filter that cannot be read rules nothing out; the rows decide.
    }
    if (candidates.empty()) return std::nullopt;
  }
  // One map of the remaining keys lets each stored row be tested with a single lookup, however
  // many keys were written.
  KeyMap wanted;
  wanted.reserve(candidates.size());
  for (auto i : candidates) wanted.emplace(keys.rows[i], keys.texts[i]);

  // The index is asked only when every remaining key has a probe value. An answer that covered
  // some of the keys would say nothing about the others, and an empty one would wrongly end the
  // check.
  const bool probed = one_column && std::all_of(candidates.begin(), candidates.end(),
                                                [&](std::size_t i) { return keys.probes[i].has_value(); });
  if (probed) {
    reader::filter::ScalarFilter filter;
    filter.column = key_names.front();
    std::vector<::json::Value> values;
    values.reserve(candidates.size());
    for (auto i : candidates) values.push_back(*keys.probes[i]);
    filter.values = std::move(values);
    // Without an answer the code goes on to read the key columns. An empty answer settles the file
    // without reading a row.
    if (auto answer = reader::filter::get_scalar_filter_bitmap(segment, filter)) {
      if (answer->rows.isEmpty()) return std::nullopt;
      // The rows it names are confirmed by typed value: a candidate set may hold more.
      return first_held(reader::filter::read_rows_by_bitmap(segment, answer->rows, projection), key_names, types,
                        converter, wanted);
    }
  }
  auto stream = reader::scan::stream_all(segment, projection);
  // Batches are read one at a time and the first hit ends the read, so a duplicate near the start
  // of a file does not cost the whole file.
  while (arrow::RecordBatchPtr batch = stream->next()) {
    if (auto hit = first_held({batch}, key_names, types, converter, wanted)) return hit;
  }
  return std::nullopt;
}

// Whether a live stored row holds one of the written keys; returns its text. Data
// files are checked up to 8 at once; the answer is that of the first data file in
// manifest order that holds a key or fails to be read, as if they were checked one
// after another.
std::optional<std::string> find_in_segments(const Table& table, const std::vector<std::string>& keys,
                                            const std::vector<arrow::DataTypePtr>& types,
                                            const arrow::compute::RowConverter& converter, WrittenKeys written,
                                            std::shared_ptr<const std::vector<metadata::ManifestEntry>> entries) {
  // There is one slot for each data file, in manifest order. A slot is written only by the task
  // that drew its index, so the tasks need no lock on the list.
  auto results = std::make_shared<std::vector<KeyCheckResult>>(entries->size());
  std::vector<::json::Value> probes;
  probes.reserve(written.probes.size());
  // A key without a probe still takes a place, as a default JSON value, so that positions in the
  // bloom keys match the positions of the written keys.
  for (const auto& p : written.probes) probes.push_back(p ? *p : ::json::Value());
  // The tasks share one context through a shared pointer, so the keys and the prepared bloom
  // probes are built once and not copied for each task.
  auto context = std::make_shared<std::tuple<Table, std::vector<std::string>, std::vector<arrow::DataTypePtr>,
                                             arrow::compute::RowConverter, WrittenKeys, reader::filter::BloomKeys>>(
      table, keys, types, converter, std::move(written), reader::filter::BloomKeys(std::move(probes)));
  // Up to 8 tasks each take the next data file until none is left: one task a file
  // would pay a start and a wake-up for each of a large table's hundreds of files,
  // more than the bloom probes most of them end at.
  constexpr std::size_t kInFlight = 8;
  auto next_entry = std::make_shared<std::atomic<std::size_t>>(0);
  // A table with 3 files starts 3 tasks; one with 300 starts 8, and with no files none start.
  const std::size_t tasks = std::min(kInFlight, entries->size());
  auto errors = query::run_bounded(tasks, kInFlight, std::nullopt, [entries, results, context, next_entry](std::size_t) {
    const auto& [t, key_names, key_types, rows, written_keys, bloom] = *context;
    // fetch_add returns the value before the addition, so the tasks draw 0, 1, 2 and so on, and no
    // index is given out twice. A task ends when it draws an index past the last file.
    for (std::size_t i = next_entry->fetch_add(1); i < entries->size(); i = next_entry->fetch_add(1)) {
      KeyCheckResult& result = (*results)[i];
      try {
        if (auto hit = find_in_segment(t, (*entries)[i], key_names, key_types, rows, written_keys, bloom)) {
          result.kind = KeyCheckResult::Kind::Found;
          result.key = std::move(*hit);
        }
      } catch (...) {
        result.kind = KeyCheckResult::Kind::Error;
        result.error = std::current_exception();
      }
    }
  });
  // A task fails only outside the per-file checks, which keep their own errors.
  for (const auto& e : errors) {
    if (e) base::fail("{}", *e);
  }
  std::size_t next = 0;
  KeyCheckStream per_segment = [&]() -> std::optional<KeyCheckResult> {
    if (next >= results->size()) return std::nullopt;
    return (*results)[next++];
  };
  // The slots are read in manifest order, not in the order the tasks finished. If file 2 failed
  // and file 5 holds a key, the failure is rethrown; if file 1 holds a key, the failure of file 2
  // is not reported.
  auto first = positive_results(std::move(per_segment))();
  if (!first) return std::nullopt;
  if (first->kind == KeyCheckResult::Kind::Error) std::rethrow_exception(first->error);
  return std::move(first->key);
}

}  // namespace

// Wraps a stream so that results without a hit are passed over; errors come through as well as
// finds. It pulls from the inner stream only when called, so a caller that stops at the first
// result leaves the rest unread.
KeyCheckStream positive_results(KeyCheckStream inner) {
  return [inner = std::move(inner)]() -> std::optional<KeyCheckResult> {
    while (auto result = inner()) {
      if (result->kind != KeyCheckResult::Kind::NotFound) return result;
    }
    return std::nullopt;
  };
}

// Splits an entry's path into a directory and an id. For "data/x.parquet" the request gets the
// table's location plus "/data" and the id "x"; a path without a slash uses the table's location
// itself. The 8 is the length of ".parquet".
SegmentReadRequest data_file_request(const Table& table, const metadata::ManifestEntry& entry) {
  const std::string& path = entry.file_path;
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string id = name.ends_with(".parquet") ? name.substr(0, name.size() - 8) : path;
  return SegmentReadRequest(parent.empty() ? table.location() : table.location() + "/" + parent, id);
}

std::vector<std::string> key_columns(const Table& table) { return table.cells().primary_key_columns.get(); }

SegmentReadRequest segment_request_template(const Table& table) {
  SegmentReadRequest request(table.location(), "");
  std::vector<std::string> columns;
  {
    // The names are copied under the shared lock, and the lock is released before the request is
    // filled.
    const auto& indexed = *table.cells().index_state.indexed_columns;
    std::shared_lock lock(indexed.lock);
    columns = indexed.names;
  }
  request.with_indexed_columns(std::move(columns));
  return request;
}

namespace {

// The key types of a write (its batches are aligned to one schema); nullopt when the
// table has no key or a key column the batches lack (nothing to compare).
std::optional<std::vector<arrow::DataTypePtr>> write_key_types(const std::vector<std::string>& keys,
                                                               const std::vector<arrow::RecordBatchPtr>& batches) {
  // The types come from the first batch and later batches are cast to them. With no key, no batch
  // or a missing key column there is nothing to compare, and the callers end their check without
  // an error.
  if (keys.empty() || batches.empty()) return std::nullopt;
  std::vector<arrow::DataTypePtr> types;
  for (const auto& name : keys) {
    int i = batches.front()->schema()->field_index(name);
    if (i < 0) return std::nullopt;
    types.push_back(batches.front()->schema()->field(i)->type());
  }
  return types;
}

void add_written_key(WrittenKeys& written, const KeyColumns& columns, std::size_t key_count, std::int64_t r,
                     std::string key, std::string text) {
  written.rows.push_back(std::move(key));
  written.texts.push_back(std::move(text));
  // Composite keys get empty entries, which keep the lists in step and switch off the bounds test
  // and the index lookup for them.
  if (key_count == 1) {
    written.integers.push_back(bounded_integer(*columns.arrays[0], r));
    written.probes.push_back(probe_value(*columns.arrays[0], r));
  } else {
    written.integers.emplace_back();
    written.probes.emplace_back();
  }
}

}  // namespace

// Checks a write against everything visible before its commit and throws at the first null or
// duplicate key. Buffered rows and the write itself come first because they need no store access;
// the data files follow. A default result means that there was nothing to check.
CheckedFiles check_write_keys(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::string> keys = key_columns(table);
  auto key_types = write_key_types(keys, batches);
  if (!key_types) return {};
  std::vector<arrow::DataTypePtr> types = std::move(*key_types);
  arrow::compute::RowConverter converter = converter_for(types);

  KeyMap seen;
  {
    const auto& buffer = table.cells().write_buffer;
    // The lock is held only while the buffered keys are copied into `seen`, so writers of the
    // buffer do not wait for the data file reads further down.
    std::shared_lock lock(buffer.lock);
    for (const auto& entry : buffer.value) collect_keys(*entry.batch, keys, types, converter, {}, seen);
  }
  KeyMap incoming;
  WrittenKeys written;
  for (const auto& batch : batches) {
    auto columns = key_columns_of(*batch, keys, types);
    if (!columns) continue;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // Nulls are refused before any row of the batch is encoded, and the error names the first
      // key column that has one.
      if (columns->arrays[k]->null_count() > 0) {
        throw base::Error::from(DbError::null_constraint_violation(keys[k]));
      }
    }
    if (batch->num_rows() == 0) continue;
    arrow::compute::Rows rows = converter.convert_columns(columns->arrays);
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
      std::string k(rows.row(r));
      // `seen` holds the buffered keys and `incoming` those of this write, across all its batches.
      // Writing 7 twice in one call fails at the second 7 even when the table is empty.
      if (seen.contains(k) || incoming.contains(k)) {
        throw base::Error::from(DbError::primary_key_violation(keys, key_text(columns->arrays, r)));
      }
      std::string text = key_text(columns->arrays, r);
      // The maps take copies here, because the next line moves both strings away.
      incoming.emplace(k, text);
      add_written_key(written, *columns, keys.size(), r, std::move(k), std::move(text));
    }
  }
  if (written.rows.empty()) return {};
  manifest::ManifestManager manager(table.store(), "", table.location());
  // The version, the paths and the entries all come from this one snapshot. check_keys_added_since
  // relies on that: a path listed in the result is a file whose rows were checked.
  manifest::ManifestSnapshot snapshot = manager.latest();
  CheckedFiles checked;
  checked.keyed = true;
  checked.version = snapshot.version;
  auto paths = std::make_shared<std::unordered_set<std::string>>();
  // The paths must be collected before the entries are moved into the shared list below.
  for (const auto& e : snapshot.entries) paths->insert(e.file_path);
  checked.paths = std::move(paths);
  auto entries = std::make_shared<const std::vector<metadata::ManifestEntry>>(std::move(snapshot.entries));
  if (auto hit = find_in_segments(table, keys, types, converter, std::move(written), std::move(entries))) {
    throw base::Error::from(DbError::primary_key_violation(keys, *hit));
  }
  return checked;
}

// Checks a write's keys against the given data files only. Nulls, repeats within the write and the
// write buffer are not looked at, since check_write_keys covers those.
void check_keys_in(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches,
                   std::vector<metadata::ManifestEntry> entries) {
  if (entries.empty()) return;
  std::vector<std::string> keys = key_columns(table);
  auto key_types = write_key_types(keys, batches);
  if (!key_types) return;
  arrow::compute::RowConverter converter = converter_for(*key_types);
  WrittenKeys written;
  for (const auto& batch : batches) {
    auto columns = key_columns_of(*batch, keys, *key_types);
    if (!columns || batch->num_rows() == 0) continue;
    arrow::compute::Rows rows = converter.convert_columns(columns->arrays);
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
      add_written_key(written, *columns, keys.size(), r, std::string(rows.row(r)), key_text(columns->arrays, r));
    }
  }
  if (written.rows.empty()) return;
  auto shared = std::make_shared<const std::vector<metadata::ManifestEntry>>(std::move(entries));
  if (auto hit = find_in_segments(table, keys, *key_types, converter, std::move(written), std::move(shared))) {
    throw base::Error::from(DbError::primary_key_violation(keys, *hit));
  }
}

// Returns the key columns of the given files' rows, file after file in the order of `entries`. All
// the batches are held in memory together, so the cost grows with the number of rows in those
// files.
std::vector<arrow::RecordBatchPtr> live_key_rows(const Table& table, const std::vector<metadata::ManifestEntry>& entries) {
  std::vector<std::string> keys = key_columns(table);
  arrow::SchemaPtr table_schema = table.schema();
  arrow::FieldVector fields;
  for (const auto& name : keys) {
    if (auto f = table_schema->field_by_name(name)) fields.push_back(f);
  }
  // A partial key is refused with an empty result: with one column missing, rows whose keys differ
  // only in that column would look equal.
  if (fields.empty() || fields.size() != keys.size()) return {};
  arrow::SchemaPtr projection = arrow::schema(std::move(fields));
  std::vector<arrow::RecordBatchPtr> out;
  for (const auto& entry : entries) {
    reader::HybridReader segment =
        query::segment_reader(query::TableAccess{table.store(), table.location(), table_schema}, entry);
    auto stream = reader::scan::stream_all(segment, projection);
    while (arrow::RecordBatchPtr batch = stream->next()) out.push_back(std::move(batch));
  }
  return out;
}

void check_keys_added_since(const Table& table, const CheckedFiles& checked,
                            const std::vector<arrow::RecordBatchPtr>& batches, std::uint64_t version,
                            const std::vector<std::shared_ptr<const metadata::ManifestEntry>>& live) {
  // At an unchanged version the live files are the ones already checked, so nothing is read again.
  if (!checked.keyed || version == checked.version || !checked.paths) return;
  std::vector<metadata::ManifestEntry> added;
  for (const auto& e : live) {
    // Files are compared by path. If the check covered a and b and the live list is now a, b and
    // c, only c is read. A file that has gone from the list needs no check.
    if (!checked.paths->contains(e->file_path)) added.push_back(*e);
  }
  check_keys_in(table, batches, std::move(added));
}

// Stores the key columns as the identifier fields of the table's schema, then updates the open
// table's cells to match. Every name is resolved to its field id first, so an unknown column fails
// before anything is written.
void set_identifier_fields(const Table& table, const std::vector<std::string>& columns) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  auto [manifest, version] = manager.load_latest();
  if (manifest.schemas.empty()) base::fail("No schema found");
  const metadata::Schema& current = manifest.schemas.back();
  std::vector<std::int32_t> ids;
  for (const auto& name : columns) {
    const metadata::SchemaField* f = current.find_field(name);
    if (!f) base::fail("Column '{}' not found in schema", name);
    ids.push_back(f->id);
  }
  // The stored schema changes before the cells do. If this throws, the open table keeps the key
  // columns it had.
  manifest::schema::update_identifier_fields(manager, ids);
  table.cells().primary_key_columns.set(columns);
  // The manifest is loaded again so that the schema cell is built from what is now stored, not
  // from the copy read before the update.
  auto [after, after_version] = manager.load_latest();
  if (!after.schemas.empty()) {
    table.cells().schema.set(metadata::iceberg_to_arrow(after.schemas.back().fields, after.schemas));
  }
}

// ---- Key rows of scan filters -------------------------------------------------

namespace {

// Looks through nested casts to the expression inside. The result refers into the tree of `e`, so
// that tree must outlive it.
const engine::Expr& strip_casts(const engine::Expr& e) {
  const engine::Expr* p = &e;
  while ((p->kind == engine::ExprKind::Cast || p->kind == engine::ExprKind::TryCast) && !p->args.empty()) {
    p = p->args.front().get();
  }
  return *p;
}

std::optional<::json::Value> usable_literal(const engine::Expr& e) {
  // A null literal is not usable: in SQL, a comparison with NULL is never true, so it names no
  // key.
  if (e.kind != engine::ExprKind::Literal || e.value.is_null()) return std::nullopt;
  const auto& type = e.value.data_type();
  switch (type->id()) {
    case arrow::Type::Boolean:
      return ::json::Value(e.value.bool_value());
    case arrow::Type::Int8:
    case arrow::Type::Int16:
    case arrow::Type::Int32:
    case arrow::Type::Int64:
      return ::json::Value(static_cast<long long>(e.value.int_value()));
    case arrow::Type::UInt32:
    case arrow::Type::UInt64:
      return ::json::Value(static_cast<unsigned long long>(e.value.uint_value()));
    case arrow::Type::Float32:
    case arrow::Type::Float64: {
      double d = e.value.float_value();
      // JSON has no NaN or infinity, so such a literal becomes a JSON null; the filter still
      // yields a row.
      if (!std::isfinite(d)) return ::json::Value(nullptr);
      return ::json::Value(d);
    }
    case arrow::Type::Utf8:
      return ::json::Value(e.value.string_value());
    default:
      return std::nullopt;
  }
}

}  // namespace

// Walks the filter and returns the column values it asks for, or nothing as soon as one part is
// not an equality or a usable IN list. For (a = 1 OR a = 2) AND b = 3 the OR gives rows (1) and
// (2), and the AND joins each with (3), so the result is columns (a, b) with rows (1, 3) and (2,
// 3).
std::optional<KeyRows> extract_key_rows(const engine::Expr& filter) {
  const engine::Expr& e = strip_casts(filter);
  if (e.kind == engine::ExprKind::BinaryExpr && e.args.size() == 2) {
    const engine::Expr& l = strip_casts(*e.args[0]);
    const engine::Expr& r = strip_casts(*e.args[1]);
    if (e.op == engine::Operator::Eq) {
      // The column may stand on either side, so 5 = a is read like a = 5. Two columns or two
      // literals yield nothing.
      if (l.kind == engine::ExprKind::Column) {
        if (auto v = usable_literal(r)) return KeyRows{{l.column.name}, {{*v}}};
      }
      if (r.kind == engine::ExprKind::Column) {
        if (auto v = usable_literal(l)) return KeyRows{{r.column.name}, {{*v}}};
      }
      return std::nullopt;
    }
    if (e.op == engine::Operator::And) {
      auto a = extract_key_rows(*e.args[0]);
      auto b = extract_key_rows(*e.args[1]);
      if (!a || !b) return std::nullopt;
      for (const auto& c : a->columns) {
        // A column on both sides is refused. For a = 1 AND a = 2, joining the rows would list the
        // column twice instead of intersecting its values.
        if (std::find(b->columns.begin(), b->columns.end(), c) != b->columns.end()) return std::nullopt;
      }
      KeyRows out;
      out.columns = a->columns;
      out.columns.insert(out.columns.end(), b->columns.begin(), b->columns.end());
      // Every row of the left side is paired with every row of the right: 3 rows and 2 rows give
      // 6. The values are appended in the order in which the columns were joined.
      for (const auto& ra : a->rows) {
        for (const auto& rb : b->rows) {
          auto row = ra;
          row.insert(row.end(), rb.begin(), rb.end());
          out.rows.push_back(std::move(row));
        }
      }
      return out;
    }
    if (e.op == engine::Operator::Or) {
      auto a = extract_key_rows(*e.args[0]);
      auto b = extract_key_rows(*e.args[1]);
      // Rows can be put together only when both sides list the same columns in the same order. (a
      // = 1 AND b = 2) OR (b = 3 AND a = 4) yields nothing, because the lists are (a, b) and (b,
      // a). Equal rows are not merged.
      if (!a || !b || a->columns != b->columns) return std::nullopt;
      a->rows.insert(a->rows.end(), b->rows.begin(), b->rows.end());
      return a;
    }
    return std::nullopt;
  }
  // NOT IN names the values to leave out, so it cannot be turned into key rows. Lists longer than
  // the limit are not expanded.
  if (e.kind == engine::ExprKind::InList && !e.negated && engine::in_list_length(e) >= 1 &&
      engine::in_list_length(e) <= engine::kItemwiseInListLimit) {
    const engine::Expr& c = strip_casts(*e.args[0]);
    if (c.kind != engine::ExprKind::Column) return std::nullopt;
    KeyRows out;
    out.columns = {c.column.name};
    bool usable = engine::for_each_in_list_item(e, [&](const engine::Expr& item) {
      auto v = usable_literal(strip_casts(item));
      // One unusable item, such as a NULL, discards the whole list and not just that item.
      if (!v) return false;
      out.rows.push_back({*v});
      return true;
    });
    if (!usable) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Keeps the rows only when every column in the filter belongs to the key, and puts the values in
// key order. The filter need not cover the whole key: with key (a, b, c), b = 2 AND a = 1 gives
// positions 1 and 0, hence columns (a, b) and the row (1, 2).
std::optional<KeyRows> key_rows_for_filter(const engine::Expr& filter, const std::vector<std::string>& key_columns) {
  auto extracted = extract_key_rows(filter);
  if (!extracted || key_columns.empty()) return std::nullopt;
  for (const auto& c : extracted->columns) {
    if (std::find(key_columns.begin(), key_columns.end(), c) == key_columns.end()) return std::nullopt;
  }
  std::vector<std::size_t> positions;
  for (const auto& k : key_columns) {
    auto it = std::find(extracted->columns.begin(), extracted->columns.end(), k);
    if (it != extracted->columns.end()) positions.push_back(static_cast<std::size_t>(it - extracted->columns.begin()));
  }
  if (positions.empty()) return std::nullopt;
  KeyRows out;
  for (auto p : positions) out.columns.push_back(extracted->columns[p]);
  for (const auto& row : extracted->rows) {
    std::vector<::json::Value> picked;
    for (auto p : positions) picked.push_back(row[p]);
    out.rows.push_back(std::move(picked));
  }
  return out;
}

// Returns the rows of the first filter that yields any; the others are not combined with it. Given
// a = 1 and b = 2 as two separate filters, only the rows for a come back, so the result can be
// wider than all the filters together.
std::optional<KeyRows> key_rows_from_filters(const std::vector<std::shared_ptr<const engine::Expr>>& filters,
                                             const std::vector<std::string>& key_columns) {
  for (const auto& f : filters) {
    if (!f) continue;
    auto rows = key_rows_for_filter(*f, key_columns);
    if (rows && !rows->rows.empty()) return rows;
  }
  return std::nullopt;
}

// Strings are put in quotes, so the text '5' and the number 5 can be told apart.
std::string key_value_text(const ::json::Value& value) {
  if (value.is_string()) return "'" + value.as_string() + "'";
  return ::json::to_compact(value);
}

std::string describe_key_rows(const KeyRows& rows) {
  auto row_text = [](const std::vector<::json::Value>& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      out += key_value_text(row[i]);
    }
    return out;
  };
  if (rows.columns.size() == 1) {
    std::string values;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      if (i) values += ", ";
      // The test for an empty row keeps front() from being called on an empty vector.
      values += rows.rows[i].empty() ? std::string() : key_value_text(rows.rows[i].front());
    }
    return fmt::format("{} IN ({})", rows.columns.front(), values);
  }
  std::string columns;
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    if (i) columns += ", ";
    columns += rows.columns[i];
  }
  std::string all;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    // The separator closes one row and opens the next, while the format below adds the outermost
    // pair. Rows (1, 2) and (3, 4) over a and b give "(a, b) IN (1, 2), (3, 4)".
    if (i) all += "), (";
    all += row_text(rows.rows[i]);
  }
  return fmt::format("({}) IN ({})", columns, all);
}

}  // namespace vedirivire::core::table::primary_key
