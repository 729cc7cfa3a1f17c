#pragma once

// The automatic expiry of a table's history, run by the background maintenance after
// commits: what the table's Iceberg metadata no longer keeps (snapshots expired by the
// history.expire.* properties, metadata files outside the metadata log) leaves the
// storage too. Kept are every manifest version from the oldest snapshot the metadata
// keeps (without metadata: the newest history.expire.max-snapshots-to-keep versions),
// every version a reader of this process holds, and every file one of them names;
// vacuum's minimum file age protects what other processes are writing.

#include <cstdint>

namespace vedirivire::core::table {
class Table;
}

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

}  // namespace vedirivire::core::maintenance
