#include "core/maintenance/history_expiry.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/cache/caches.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/manifest/manager/reader_holds.h"
#include "core/metadata/files/table_metadata_files.h"
#include "core/table/handle/mod.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/iceberg_retention.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/object_store/error.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::maintenance {
namespace os = object_store;

namespace {

constexpr const char* kTarget = "zirodovodora::core::table::maintenance";
constexpr std::uint64_t kMinInterval = 64;

struct LastRuns {
  std::mutex mu;
  // The version from which the next run is due, by table location.
  std::unordered_map<std::string, std::uint64_t> due;
};

LastRuns& last_runs() {
  static LastRuns* runs = new LastRuns();
  return *runs;
}

// Deletes the metadata files older than the newest that its metadata log does not
// name; files numbered at or above the hint's are never touched.
std::uint64_t sweep_metadata_files(os::ObjectStore& store, const metadata::TableMetadata& newest, std::int32_t hint) {
  std::unordered_set<std::int32_t> logged;
  for (const auto& e : newest.metadata_log) logged.insert(table::retention::metadata_file_number(e.metadata_file));
  std::vector<os::Path> doomed;
  os::ListStream listing = store.list(os::Path::parse("metadata"));
  while (auto meta = listing.next()) {
    const std::int32_t n = table::retention::metadata_file_number(meta->location.as_str());
    if (n >= 0 && n < hint && !logged.contains(n)) doomed.push_back(meta->location);
  }
  std::uint64_t deleted = 0;
  for (const auto& path : doomed) {
    try {
      store.delete_object(path);
      ++deleted;
    } catch (const base::Error& e) {
      if (!os::is_not_found(e)) throw;
    }
  }
  return deleted;
}

}  // namespace

std::uint64_t kept_from(const table::Table& table, std::uint64_t start) {
  if (auto held = manifest::oldest_held_version(table.location())) start = std::min(start, std::max<std::uint64_t>(*held, 1));
  return start;
}

std::uint64_t expire_before(const table::Table& table, const manifest::ManifestManager& manager,
                            const metadata::Manifest& newest, std::uint64_t retention_versions, std::uint64_t start,
                            bool manifest_files, const manifest::manager::commit::CommitEnv& env) {
  // Iceberg readers are never left a snapshot whose files go: the metadata stops
  // naming them before anything is deleted. A linked table's metadata belongs to the
  // system that wrote it.
  if (!table.external_store()) table::expire_published_snapshots(table, newest, start);
  const std::uint64_t deleted = manifest::manager::commit::vacuum(manager, retention_versions, env, manifest_files, start);
  // The vacuum cached the newest number it listed; reads find their own again.
  cache::latest_version_cache().invalidate(manager.latest_version_key());
  return deleted;
}

ExpiryReport expire_history(const table::Table& table, bool force) {
  ExpiryReport report;
  // A linked table's files belong to the system that wrote them.
  if (table.external_store()) return report;
  manifest::ManifestManager manager(table.store(), "", table.location());
  // As writers read it: a number this process published is not cached as the newest,
  // so a read after another process's commit still lists the directory.
  auto [manifest, latest] = manager.load_latest_to_write();
  if (latest == 0) return report;
  LastRuns& runs = last_runs();
  if (!force) {
    std::lock_guard lock(runs.mu);
    auto it = runs.due.find(table.location());
    if (latest < (it == runs.due.end() ? kMinInterval : it->second)) return report;
  }

  std::optional<metadata::TableMetadata> md;
  std::optional<std::int32_t> hint = metadata::read_version_hint(table.store());
  if (hint) md = metadata::read_table_metadata_if_exists(table.store());
  const table::retention::Settings settings =
      table::retention::settings_of(manifest.properties, md ? md->properties : table::retention::Properties{});

  std::uint64_t start = 0;
  if (md && !md->snapshots.empty()) {
    std::int64_t oldest = INT64_MAX;
    for (const auto& s : md->snapshots) oldest = std::min(oldest, s.snapshot_id);
    start = oldest > 0 ? static_cast<std::uint64_t>(oldest) : 1;
  } else {
    const auto keep = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.max_snapshots_to_keep, 1));
    start = latest >= keep ? latest - keep + 1 : 1;
  }
  start = kept_from(table, std::min(start, latest));
  const std::uint64_t retention = latest - start + 1;

  {
    std::lock_guard lock(runs.mu);
    runs.due[table.location()] = latest + std::max(kMinInterval, retention / 4);
  }

  report.ran = true;
  report.retained_from = start;
  {
    // As the vacuum procedure: no delete, index change or rollback of this process
    // runs beside it.
    std::unique_lock lock(table.cells().table_lock, std::defer_lock);
    {
      rt::BlockingRegion region;
      lock.lock();
    }
    report.deleted = expire_before(table, manager, manifest, retention, start, true, {});
    if (md && hint && settings.delete_after_commit) {
      report.metadata_files_deleted = sweep_metadata_files(*table.store(), *md, *hint);
    }
  }
  base::log::debug(kTarget, "History of {} expired: versions from v{} kept, {} files and {} metadata files deleted",
                   table.location(), start, report.deleted, report.metadata_files_deleted);
  return report;
}

}  // namespace vedirivire::core::maintenance
