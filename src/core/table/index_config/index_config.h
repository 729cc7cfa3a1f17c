#pragma once

// Readers of a table's index configuration.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metadata/index_algorithm.h"
#include "core/metadata/manifest.h"
#include "platform/runtime/sync.h"

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::table::index_config {

// The index category of a configuration: "vector", "lexical", "bloom", "scalar",
// "graph_v2" or "json_path" (the texts index files carry).
std::string_view index_category(const metadata::IndexAlgorithm& algorithm);

// (column, category) for every configured index of the given columns, or of every
// configured column when none are given, in configuration order.
std::vector<std::pair<std::string, std::string>> required_index_pairs(const Table& table,
                                                                      const std::vector<std::string>& columns);

using ColumnConfigs = std::map<std::string, std::vector<metadata::IndexAlgorithm>>;

// The columns whose index files `entries` hold without a configuration in the last
// schema of `manifest`, each with the default configurations of those files'
// categories. Fails with "No schema found" when the manifest has no schema.
ColumnConfigs detect_implicit_indexes(const metadata::Manifest& manifest,
                                      const std::vector<metadata::ManifestEntry>& entries);

// Records configurations for the index files the table's manifest holds without
// one: the detected columns that are fields of the newest schema and derive at
// least one configuration are committed through commit_index_spec; nothing is
// written when there are none.
void infer_implicit_indexes(const Table& table);

// Commits the configurations of the given columns (an empty list removes a
// column's) as a new manifest version, updates the table's index state and starts a
// background backfill of those columns (its handle joins the table's background
// tasks; a failing backfill is only logged).
void commit_index_spec(const Table& table, const ColumnConfigs& configs);
// Starts a backfill of the given columns' indexes in the background (counted among
// the process's index builds, its handle among the table's background tasks; a
// failing backfill is only logged).
void start_backfill(const Table& table, const ColumnConfigs& configs);
// When a segment of the table's newest version lacks an index its configuration asks
// for (a build that a stop or a crash interrupted), starts a backfill of every
// configured column in the background; true when one started.
bool start_missing_index_builds(const Table& table);
// Backfills running at `when` or starting later stop there (before the next batch of
// rows, or before their indexes are finished), remove the files they wrote and commit
// nothing: a server's stop gives its running builds until then.
// The maximum time point takes a stop back.
void stop_backfills_at(std::chrono::steady_clock::time_point when);
// The token background backfills run under (the calling thread's request token while
// they run), cancelled by stop_backfills_at when its time comes.
rt::CancellationToken backfill_stop_token();

// Removes every index of `column`: its index-file records leave the manifest
// entries (one version, only when there are any), its configuration is emptied
// through commit_index_spec, the dropped files' entries leave the process-wide index
// caches, and the files no entry names any more are deleted from the table's store
// (a bundle holding another column's index stays). Older versions that still name
// them lose them: a rollback to such a version drops the records whose files are
// gone and builds them again. The caller holds the table's exclusive lock. A column
// without indexes is no error; a file that cannot be deleted is only logged.
void drop_index(const Table& table, const std::string& column);

// The files a dropped record at `path` (resolved in the table's store) stands for:
// nothing for a bundle (decided per entry), the vector index's files under its base
// name (its cluster files are listed), an inverted index with its length file, the
// three arrays of a CSR graph, else the path itself.
std::vector<std::string> dropped_index_paths(const metadata::IndexFile& record, const std::string& path);

// Takes out of the newest version (one commit, when any) the index-file records
// whose files are gone from the store, as an older version restored after a DROP
// INDEX holds them; the columns of those records, for a backfill to build again.
std::vector<std::string> drop_records_of_missing_files(const Table& table);

// A required (column, index category) pair is covered by a segment when one of its
// index files has that column and that category ("bm25", "inverted" and "lexical"
// count as one). Keeps, in order, the segments without index files and those
// missing at least one pair.
std::vector<metadata::ManifestEntry> retain_segments_missing_indexes(
    std::vector<metadata::ManifestEntry> segments, const std::vector<std::pair<std::string, std::string>>& required);

// Builds the index files that the configuration of `columns` (every configured
// column when empty) asks for in the segments of the newest version that lack them,
// reading each segment's live rows with their positions in the data file, and
// commits the new index-file records of all rebuilt segments as one version. Builds
// and writes nothing when no configured index is missing. Every segment is tried;
// then the first failure is thrown, nothing is committed and the files built are
// removed again.
void backfill_indexes(const Table& table, const std::vector<std::string>& columns);

// The segment names of a data file path: (segment id, segment directory) as
// backfill derives them ("data/abc.parquet" under "s3://b/t/" gives "abc" and
// "s3://b/t/data"; a path not ending in ".parquet" is its own id).
std::pair<std::string, std::string> segment_names(const std::string& table_location, const std::string& file_path);


}  // namespace vedirivire::core::table::index_config
