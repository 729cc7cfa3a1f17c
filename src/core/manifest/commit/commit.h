#pragma once

// The writers of manifest versions. Each publishes version N+1 with one create-only
// write of "_manifest/v<N+1>.json"; of several writers that computed the same N+1
// exactly one succeeds and the others start again from the newest version. No lock
// is taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest/commit/change_set.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/manifest.h"
#include "core/metadata/table_metadata.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::manifest::manager::commit {

// What the retry loops and vacuum take from their surroundings; tests replace them.
struct CommitEnv {
  // Waits between attempts; the runtime's sleep by default.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Uniform 64-bit numbers for the randomised back-off; the thread's generator by default.
  std::function<std::uint64_t()> random;
  // The wall clock for file ages; the system clock by default.
  std::function<std::chrono::system_clock::time_point()> now;
};

inline constexpr int kCommitMaxAttempts = 100;
inline constexpr int kImportMaxAttempts = 10;
inline constexpr std::uint64_t kManifestTargetSize = 8388608;

// Commits the change set as the next version and returns it; or, when the change set
// was discarded (an input gone under discard_if_inputs_missing), the newest version
// unchanged (its `version` is then the newest number, not one more).
metadata::Manifest commit(const ManifestManager& manager, const ManifestCommit& change, const CommitEnv& env = {});
// The same inside the "commit" span.
metadata::Manifest commit_entry(const ManifestManager& manager, const ManifestCommit& change,
                                const CommitEnv& env = {});

// Publishes new index-file lists of live data files: each given entry's index files
// replace those of the live entry of the same path; every other field of the live
// entry (delete files attached meanwhile included) stays. A given entry whose file is
// no longer live is skipped. The new version keeps every live entry inline.
metadata::Manifest import_entries(const ManifestManager& manager, std::vector<metadata::ManifestEntry> entries,
                                  const CommitEnv& env = {});

// Publishes the index files of freshly built segments as import_entries does (each
// given entry's index files replace those of the live entry of its path), as a
// version with a manifest list: only the manifest files that hold the given segments
// are written again, every entry in them keeping its snapshot and sequence number,
// and the rest of the list is carried by reference, so an attach costs the same
// whatever the table's size. A version with inline entries or without a list, or a
// segment that no data manifest of the list holds, goes the import_entries way.
// Records of the `configured` columns (those the build was configured to index) are
// left out when the version attached to configures no index on the column any more
// (it was dropped while the build ran).
metadata::Manifest attach_segment_indexes(const ManifestManager& manager, std::vector<metadata::ManifestEntry> entries,
                                          const CommitEnv& env = {}, const std::vector<std::string>& configured = {});

// Index records of one live data file, built for `columns`: they replace that
// entry's records of those columns; its other records stay as the live entry has
// them (another build or a drop may have changed them since the build began).
struct IndexAttachment {
  std::string file_path;
  std::vector<std::string> columns;
  std::vector<metadata::IndexFile> files;
  // Leaves out the files of a column for which the live schema configures no index
  // (one dropped while the build ran).
  bool only_configured = false;
};

// Publishes index attachments as import_entries does, merging each into the live
// entry's records at commit time (a retried commit merges into the newer entry).
metadata::Manifest attach_index_files(const ManifestManager& manager, std::vector<IndexAttachment> attachments,
                                      const CommitEnv& env = {});

// Makes the given entries (with their delete files attached) the table's live
// entries: they are stored inline and the previous manifest list is no longer named.
// An entry without index files inherits those of the live entry of its path.
metadata::Manifest sync_snapshot(const ManifestManager& manager, std::vector<metadata::ManifestEntry> entries,
                                 const CommitEnv& env = {});

// Reads snapshot `snapshot_id` of an external Iceberg table through `metadata_store`
// (rooted at its metadata directory) and syncs its live data files, each with the
// delete files that apply to it by Iceberg's rules, into the local table.
metadata::Manifest import_iceberg_entries(const std::shared_ptr<object_store::ObjectStore>& metadata_store,
                                          std::int64_t snapshot_id, const ManifestManager& table_manager,
                                          const metadata::IcebergTableMetadata& metadata, const CommitEnv& env = {});

// Deletes the version files older than the newest `retention_versions` versions and
// the data, index, position delete and temporary files that no retained version references: those
// a removed version named once they are vacuum_min_file_age_secs() old (a removed version whose
// files are younger stays for a later run), the others, which may be another process's write under
// way, once they are a day old (kVacuumUnnamedFileMinAgeSecs). With `manifest_files`, also the Avro
// manifest lists and manifests under "_manifest/" that no retained version names and
// that are that old; and then a file that a version removed now named goes whatever
// its age once no retained version names it (no commit in flight has just written it). A `retain_from` above 0 keeps every version from it as well,
// however many commits come meanwhile. Returns the number deleted.
std::uint64_t vacuum(const ManifestManager& manager, std::uint64_t retention_versions, const CommitEnv& env = {},
                     bool manifest_files = false, std::uint64_t retain_from = 0);

// How many tables have a commit turn held or waited for in this process (each
// table's commits take turns; the record goes with its last user).
std::size_t commit_turn_tables();

// The object path of a manifest location resolved against an external table's
// metadata directory (the manifest list or a manifest of a snapshot).
std::string metadata_relative_path(std::string_view location, std::string_view table_location);

}  // namespace vedirivire::core::manifest::manager::commit
