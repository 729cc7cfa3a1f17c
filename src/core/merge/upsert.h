#pragma once

// The merge step of an upsert by key: the segments that may hold the incoming keys,
// the live stored rows under those keys, the position delete files (or rewritten
// segments) that retire them and the new segment holding the incoming rows. Nothing
// here commits: the caller commits the returned change with a check that what was
// read is still current.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/metadata/manifest_entry.h"
#include "core/metadata/schema.h"
#include "platform/arrow/record_batch.h"
#include "platform/json/json.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::merge {

enum class DeleteMode {
  // The stored row stays in its file, masked by a position delete file.
  MergeOnRead,
  // The segment holding the row is rewritten without it.
  CopyOnWrite,
};

// "MergeOnRead" or "CopyOnWrite".
const char* mode_name(DeleteMode mode);

// The table the merge works on.
struct MergeTarget {
  std::shared_ptr<object_store::ObjectStore> store;
  std::string location;
  // The table's Arrow schema (fields with their Iceberg field ids) for the scans.
  arrow::SchemaPtr table_schema;
  metadata::PartitionSpec partition_spec;
};

// The segment id of an entry: its file name with every ".parquet" removed.
std::string segment_id_of(const std::string& file_path);

// The distinct bloom-filter probe values of a key column in first-seen order: texts,
// 32- and 64-bit integers, dates, finite floats, Booleans and timestamps (as
// microseconds, only where that is exact in the column's own unit).
std::vector<::json::Value> probe_values(const arrow::Array& column);

// The entries, in order, whose data file may hold a row whose first key column equals
// one of the batch's values, judged by the files' bloom filters. Probe errors keep
// the entry, and so does a null among the values (no filter holds a null).
std::vector<metadata::ManifestEntry> prune_candidate_segments(const MergeTarget& target,
                                                              const std::vector<metadata::ManifestEntry>& entries,
                                                              const std::vector<std::string>& key_columns,
                                                              const arrow::RecordBatchPtr& batch);

// A position delete for one data file.
struct DeleteForFile {
  std::string data_file_path;
  metadata::DeleteFile delete_file;
};

// What a change found in one data file it read: the file's entry as read (with the
// delete files it then had) and the positions of the rows it replaces there (none
// for a file that holds none of them).
struct FoundRows {
  metadata::ManifestEntry entry;
  std::vector<std::uint64_t> positions;
};

// What one merge wrote and what its commit must do.
struct MergeChange {
  std::vector<DeleteForFile> deletes;           // MergeOnRead
  std::vector<std::string> removed_paths;       // CopyOnWrite: rewritten segments
  std::vector<metadata::ManifestEntry> added;   // rewritten and new segments
  // Every candidate scanned, in order, with the live rows found under the keys: the
  // change is only right while those rows are still live and no row under a key has
  // come back.
  std::vector<FoundRows> read;
  std::uint64_t replaced_rows = 0;
  std::uint64_t inserted_rows = 0;
};

// The live stored rows whose key equals an incoming key are retired (every such row:
// a table holds one live row per key afterwards), and the incoming rows are written,
// the last one of each key only. `key_rows` are the row-format keys of the batch's
// rows.
// `retired_keys` are further row-format keys whose live rows are retired without a
// replacement (rows an update moved to another key).
MergeChange upsert_rows(const MergeTarget& target, DeleteMode mode, const std::vector<std::string>& key_columns,
                        const std::vector<std::string>& key_rows, const arrow::RecordBatchPtr& batch,
                        const std::vector<metadata::ManifestEntry>& candidates,
                        const std::vector<std::string>& retired_keys = {});

// The row-format keys of the key columns of each row.
std::vector<std::string> encode_keys(const arrow::RecordBatch& batch, const std::vector<std::string>& key_columns);

// ---- Files shared with compaction ------------------------------------------------

// Writes `batch` (rows of one partition) as the data file "<segment_id>.parquet" in
// the partition's directory of the table, uploaded when the table lives in an object
// store, with bloom filters on `bloom_columns`. Returns its entry: path relative to
// the table, size, rows, checksum, statistics and partition values. Fails when the
// written file cannot be found.
metadata::ManifestEntry write_data_file(const MergeTarget& target, const arrow::RecordBatchPtr& batch,
                                        const std::unordered_map<std::string, ::json::Value>& partition_values,
                                        const std::string& segment_id, const std::vector<std::string>& bloom_columns);

// Where a partition's new files are written: the table's directory ("file://"
// removed) or store URI, joined with the partition path.
std::string partition_directory(const std::string& location, const std::string& partition_path);

// Writes a position delete file retiring `positions` of the entry's data file into
// the table's store and returns its record. The file lies beside the data file (in
// its partition's folder, for partitioned tables) when the data file lies in the
// table, else at the table's root: the store holds only what is under the table. Its
// records name the data file by its full location and its own path is the table's
// location joined with its key, as the table's manifests and Iceberg readers need.
metadata::DeleteFile write_position_deletes(object_store::ObjectStore& store, std::string_view table_location,
                                            const metadata::ManifestEntry& entry, std::vector<std::uint64_t> positions);
// The folder of the table, relative to its root ("" for the root), that a position
// delete file of the data file at `data_file_path` goes in.
std::string position_delete_folder(std::string_view table_location, std::string_view data_file_path);

}  // namespace vedirivire::core::merge
