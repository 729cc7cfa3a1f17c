#pragma once

// What the files of the flush share: the rows of its segments and their index
// settings, the index builds of written segments, and the state of a segment stage.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cache/written.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/index_algorithm.h"
#include "core/metadata/manifest_entry.h"
#include "core/partition/partition.h"
#include "core/segment/index_builder.h"
#include "core/table/handle/mod.h"
#include "core/table/write/write.h"
#include "platform/arrow/record_batch.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::table::write {

namespace detail {

using partition::PartitionValues;

inline constexpr const char* kWriteTarget = "zirodovodora::core::table::write";

// The rows of one segment: batches of one schema, written one after the other
// (joining them first would copy every value once more).
struct FlushUnit {
  std::vector<arrow::RecordBatchPtr> batches;
  PartitionValues values;
  std::optional<std::int64_t> first_row_id;
};

struct FlushedSegment {
  metadata::ManifestEntry entry;
  std::vector<std::string> local_files;
  std::string segment_id;
  std::vector<arrow::RecordBatchPtr> batches;
  PartitionValues values;
  // The segment's indexes were built beside its data file (entry.index_files holds
  // them); else, when the table has indexes, the background build makes them.
  bool indexed = false;
  // The store of those indexes' bundle, started once they were built: the commit
  // waits for it before its version file names the bundle. It gives the offer of
  // the bundle's bytes to the warming of its indexes.
  std::optional<rt::JoinHandle<cache::WrittenObject>> bundle_put;
};

struct IndexBuildRequest {
  metadata::ManifestEntry entry;
  // Empty when the rows were not kept: the build reads them back.
  std::vector<arrow::RecordBatchPtr> batches;
  PartitionValues values;
  std::string segment_id;
};

// The index settings a flush hands to its builds.
struct IndexSettings {
  std::vector<std::string> vector_columns;
  std::map<std::string, std::vector<metadata::IndexAlgorithm>> configs;
  std::vector<std::string> primary_key;
  bool auto_vector_column = false;
};

// The index files of one segment's rows (its data file at the table-relative
// `data_path`): the configured indexes, the vector columns' and the primary key's,
// built and packed into the segment's bundle in the table's store (with
// `hold_bundle`, the bundle is handed back to be stored by the caller; else its
// bytes are offered to the warming of its indexes while `offered` lasts).
struct BuiltIndexes {
  std::vector<metadata::IndexFile> files;
  std::optional<segment::HeldBundle> bundle;
  cache::WrittenObject offered;
};
BuiltIndexes build_indexes_of(const Table& table, const arrow::RecordBatchPtr& rows, const IndexSettings& settings,
                              const std::string& table_path, const std::string& ppath, const std::string& data_path,
                              const std::string& segment_id, bool hold_bundle = false);

// Segments of at most this many rows get their indexes built beside their data
// file, on the flush's path, and committed with it: for a small segment the build
// costs less than the second commit that would attach its indexes later, and its
// rows are never searched without them. Larger ones are built in the background,
// beside the caller's next request (a 10,000-row segment's build is worth more
// there than the commit it saves). ROZU_INDEX_INLINE_MAX_ROWS, 0 for none.
std::uint64_t inline_index_max_rows();

// One batch of the group's rows, its columns joined side by side on several threads
// when they are large.
arrow::RecordBatchPtr concat_columns(const arrow::SchemaPtr& schema, const std::vector<arrow::RecordBatchPtr>& group);

// The indexes of segments committed with them are opened into the caches off the
// writer's path, as a background build opens the ones it attaches: the first search
// after a load of many small segments would otherwise open every one on its own path.
// A search that comes first opens them itself; the task is detached, and counted
// with the process's index builds, so that a wait for every build also waits for it.
// `offered` holds the offers of their bundles' bytes until they are opened.
void warm_in_background(const Table& table, std::vector<metadata::ManifestEntry> entries,
                        std::vector<cache::WrittenObject> offered);

// Starts the committed segments' index builds in the background, each once a permit
// of the table's gate is free.
void start_index_builds(const Table& table, std::vector<IndexBuildRequest> requests, const IndexSettings& settings,
                        const std::string& table_path, const manifest::ManifestManager& manager);

}  // namespace detail

struct SegmentStage::Pending {
  std::vector<detail::FlushUnit> units;
  std::vector<detail::FlushedSegment> segments;
};

struct SegmentStage::State {
  explicit State(manifest::ManifestManager m) : manager(std::move(m)) {}
  manifest::ManifestManager manager;
  std::int32_t format_version = 0;
  std::int64_t first_row_id = 0;
  std::int64_t next_row_id = 0;
  std::int64_t sequence = 0;
  std::string table_path;
  bool remote = false;
  detail::IndexSettings settings;
  bool needs_indexes = false;
  std::vector<metadata::ManifestEntry> entries;
  std::vector<detail::IndexBuildRequest> builds;
  // Segments committed with their indexes, as their entries name them.
  std::vector<metadata::ManifestEntry> indexed;
  std::vector<std::string> written;  // local files and uploaded keys, for discard()
  // The syncs of local segment files, each started as its file is staged; the commit
  // waits for all of them before its version names the files.
  std::vector<rt::JoinHandle<void>> syncs;
  // Stores of bundles built with their segments still running; dropped (detached)
  // when the stage is given up.
  std::vector<rt::JoinHandle<cache::WrittenObject>> bundle_puts;
  // The offers of the stored bundles' bytes, kept for the warming of their indexes.
  std::vector<cache::WrittenObject> offered;
  std::uint64_t added_rows = 0;
  bool keep_rows = true;
  std::function<void(std::uint64_t, const metadata::Manifest&)> check_base;
};

}  // namespace vedirivire::core::table::write
