#pragma once

// The maintenance operations of one table: vacuum, orphan-file removal, rollback to
// an earlier manifest version, checksum verification of the data files, the
// write-ahead-log checkpoint and the repair of segments without index files.
//
// Operations that delete files or rewrite the table's history run under the table's
// exclusive lock, so within one process they never overlap each other, deletes,
// index changes or commits of the same table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/commit/commit.h"
#include "core/metadata/manifest.h"

namespace vedirivire::core::table {
class Table;
}
namespace vedirivire::core::manifest::manager {
class ManifestManager;
}

namespace vedirivire::core::maintenance {

// Deletes every file of the table that none of the newest `retention_versions`
// manifest versions references and that is older than the vacuum's minimum file
// age; returns how many it deleted. Fails with "Retention versions must be at least
// 1" for 0.
std::uint64_t vacuum(const table::Table& table, std::uint64_t retention_versions,
                     const manifest::manager::commit::CommitEnv& env = {});

// Removes the table's unreferenced files older than `older_than_ms`, never younger
// than the orphan-removal floor whatever is asked (a write stores its files before
// the commit that names them). Returns the number removed.
std::uint32_t remove_orphan_files(const table::Table& table, std::int64_t older_than_ms);

// Commits a new manifest version whose content is that of version `target` (its
// `version` and `prev_version` excepted): create-only, retried on lost races (10
// attempts, 10 ms apart: "Failed to rollback after 10 attempts"). Fails with the
// loading error when `target` names no version.
metadata::Manifest rollback_manifest(const manifest::manager::ManifestManager& manager, std::uint64_t target,
                                     const manifest::manager::commit::CommitEnv& env = {});

// The snapshot id a rollback procedure asks for: `named` (its snapshot_id argument)
// when given; otherwise the whole argument text without surrounding white space, read
// as a decimal integer with at most one leading "+" or "-". Anything else (an empty
// text, a sign alone, any other character, a value outside the signed 64-bit range)
// gives nullopt.
std::optional<std::int64_t> snapshot_id_argument(std::optional<std::int64_t> named, std::string_view text);

// Rolls the table back to manifest version `snapshot_id` and publishes the result as
// the current snapshot of the table's Iceberg metadata when the table has such
// metadata.
void rollback_to_snapshot(const table::Table& table, std::int64_t snapshot_id,
                          const manifest::manager::commit::CommitEnv& env = {});

// Compares the SHA-256 digest of every data file of the newest version that records
// a checksum with that checksum; fails for the first file that cannot be read or
// differs ("Data integrity validation failed for segment ...").
void verify_integrity(const table::Table& table);

// Rewrites the table's write-ahead log as one batch when it holds two or more.
void checkpoint(const table::Table& table);

// When some segment of the newest version carries no index file at all: backfills
// the indexes of every indexed column, then records configurations for index files
// found without one. Returns the number of segments found without index files.
std::uint64_t recover_overlay_indexes(const table::Table& table);

}  // namespace vedirivire::core::maintenance
