#pragma once

// What a table's Iceberg metadata keeps of its past, under Iceberg's table
// properties (read from the table's properties, then from the metadata's own):
//   write.metadata.previous-versions-max        earlier metadata files kept, 100
//   write.metadata.delete-after-commit.enabled  delete the ones dropped, true
//   history.expire.min-snapshots-to-keep         newest snapshots always kept, 1
//   history.expire.max-snapshot-age-ms           older snapshots expire, 5 days
//   history.expire.max-snapshots-to-keep         at most this many snapshots, 100
// The current snapshot and the snapshots a reader of this process holds are always
// kept. A malformed or negative value counts as unset.

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/metadata/table_metadata.h"

namespace vedirivire::core::table::retention {

inline constexpr const char* kPreviousVersionsMax = "write.metadata.previous-versions-max";
inline constexpr const char* kDeleteAfterCommit = "write.metadata.delete-after-commit.enabled";
inline constexpr const char* kMinSnapshotsToKeep = "history.expire.min-snapshots-to-keep";
inline constexpr const char* kMaxSnapshotAgeMs = "history.expire.max-snapshot-age-ms";
inline constexpr const char* kMaxSnapshotsToKeep = "history.expire.max-snapshots-to-keep";

struct Settings {
  std::int64_t previous_versions_max = 100;
  bool delete_after_commit = true;
  std::int64_t min_snapshots_to_keep = 1;
  std::int64_t max_snapshot_age_ms = 5LL * 24 * 60 * 60 * 1000;
  // Each snapshot kept is in every later metadata file, and its version keeps its
  // manifest version, manifest list and data files: a table written in one-row
  // commits carries its kept history in every commit and every listing of its files.
  std::int64_t max_snapshots_to_keep = 100;
};

using Properties = std::unordered_map<std::string, std::string>;

// The settings of a table: each key from `table` when set there, else from
// `metadata`, else its default.
Settings settings_of(const Properties& table, const Properties& metadata);

// Records the metadata file the next one replaces (`previous`, a full location,
// written at `previous_ms`) in the metadata log and drops the oldest entries beyond
// previous_versions_max. Returns the locations of the dropped entries, oldest first.
std::vector<std::string> log_previous_file(metadata::TableMetadata& md, const std::string& previous,
                                           std::int64_t previous_ms, const Settings& settings);

// Removes the snapshots the settings let expire at `now_ms` (their snapshot-log
// entries with them); returns how many. `held` tells whether a reader holds a
// snapshot id. Snapshots count from the newest in list order.
std::size_t expire_snapshots(metadata::TableMetadata& md, const Settings& settings, std::int64_t now_ms,
                             const std::function<bool(std::int64_t)>& held);

// The number N of a "v<N>.metadata.json" location, or -1.
std::int32_t metadata_file_number(std::string_view location);

}  // namespace vedirivire::core::table::retention
