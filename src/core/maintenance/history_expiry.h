#pragma once

// The automatic expiry of a table's history, run by the background maintenance after
// commits: what the table's Iceberg metadata no longer keeps (snapshots expired by the
// history.expire.* properties, metadata files outside the metadata log) leaves the
// storage too. Kept are every manifest version from the oldest snapshot the metadata
// keeps (without metadata: the newest history.expire.max-snapshots-to-keep versions),
// every version a reader of this process holds, and every file one of them names;
// vacuum's minimum file age protects what other processes are writing. The vacuum
// procedures expire the history by the same road, from the version their retention
// count gives.

#include <cstdint>

namespace vedirivire::core::table {
class Table;
}
namespace vedirivire::core::metadata {
struct Manifest;
}
namespace vedirivire::core::manifest::manager {
class ManifestManager;
namespace commit {
struct CommitEnv;
}
}  // namespace vedirivire::core::manifest::manager

namespace vedirivire::core::maintenance {

struct ExpiryReport {
  bool ran = false;
  std::uint64_t retained_from = 0;  // the oldest manifest version kept
  std::uint64_t deleted = 0;        // manifest versions, manifest and data files
  std::uint64_t metadata_files_deleted = 0;
};

// Expires the table's history when `force`, or when it has committed
// max(64, kept versions / 4) versions since its last run in this process. Errors are
// thrown; nothing a kept version names is deleted.
ExpiryReport expire_history(const table::Table& table, bool force = false);

// The oldest manifest version to keep when `start` is asked: `start`, or the oldest
// version a reader of this process holds when that is older.
std::uint64_t kept_from(const table::Table& table, std::uint64_t start);

// Expires the table's history before manifest version `start` (from kept_from), as
// both the automatic expiry and the vacuum procedures do: the snapshots of the
// table's Iceberg metadata older than it leave the metadata first (the current one
// and held ones aside), then the vacuum keeps the newest `retention_versions`
// versions and every one from `start`, deleting the older version files and the
// files no kept version names (with `manifest_files`, also the Avro manifest lists
// and manifests). The caller holds the table's exclusive lock; `newest` is the
// newest version (for the table's properties). Returns the files deleted.
std::uint64_t expire_before(const table::Table& table, const manifest::manager::ManifestManager& manager,
                            const metadata::Manifest& newest, std::uint64_t retention_versions, std::uint64_t start,
                            bool manifest_files, const manifest::manager::commit::CommitEnv& env);

}  // namespace vedirivire::core::maintenance
