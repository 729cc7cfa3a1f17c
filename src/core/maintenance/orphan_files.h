#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/lock/clock.h"

namespace object_store {
class ObjectStore;
}
namespace vedirivire::core::manifest::manager {
class ManifestManager;
}

namespace vedirivire::core::maintenance {

// Files younger than this are never removed, whatever the threshold: a write
// stores its files before the commit that names them, and that commit may still be
// in flight.
inline constexpr std::int64_t kMinOrphanAgeMs = 60 * 60 * 1000;
// The age past which the passes nobody asked for (at start, and after VACUUM's
// expiry) remove files no version names: a day, so that a long write of another
// process on the same warehouse, whose files wait unnamed until its commit, keeps
// them. remove_orphan_files with an explicit bound goes down to kMinOrphanAgeMs.
inline constexpr std::int64_t kAutomaticCleanupAgeMs = 24 * 60 * 60 * 1000;

struct OrphanRemovalOptions {
  // Wall time of the run and of the commit lock.
  std::shared_ptr<const lock::LockClock> clock = lock::system_lock_clock();
  // For clean_warehouse: the schemas whose folders it leaves as they are, looking
  // at nothing in them (those a server's policy makes read-only or hides).
  std::function<bool(std::string_view schema)> untouched_schema;
};

// Removes the objects of the table's store that no manifest version names and
// that are older than `older_than_ms` (and than kMinOrphanAgeMs), holding the
// table's commit lock; a table without such a file is only read (its lock is not
// taken). The manifest directory, staging, write-ahead log, the lock
// object and the table metadata ("metadata/", the version hint) are never touched.
// Returns the number of files removed.
std::uint32_t remove_orphan_files(const manifest::manager::ManifestManager& manager,
                                  std::shared_ptr<object_store::ObjectStore> store, std::int64_t older_than_ms,
                                  const OrphanRemovalOptions& options = {});

struct WarehouseCleanup {
  std::uint32_t files = 0;    // unreferenced files of tables
  std::uint32_t folders = 0;  // folders of no table
};

// What failed writes and crashed processes left in the local warehouse at
// `warehouse`, older than kAutomaticCleanupAgeMs: in every table folder <schema>/<table>
// with a manifest version, the files no version names (remove_orphan_files, under
// the commit lock); and every folder <schema>/<name> that holds no table (neither a
// manifest version nor Iceberg metadata), with all it holds, when nothing in it is
// younger than that (another process may be creating a table there), as well as the
// hidden leftovers of interrupted drops; schemas `options.untouched_schema` names are
// skipped. Hidden folders and files of the warehouse
// and its schemas are not looked at otherwise, nor links. A table whose versions
// cannot be read keeps everything. Stops between folders once `stop` is set. Never
// throws: a failure is logged and the next folder is looked at.
WarehouseCleanup clean_warehouse(const std::string& warehouse, const std::atomic<bool>* stop = nullptr,
                                 const OrphanRemovalOptions& options = {});

}  // namespace vedirivire::core::maintenance
