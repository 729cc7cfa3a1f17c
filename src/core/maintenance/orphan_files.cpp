#include "core/maintenance/orphan_files.h"

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cache/caches.h"
#include "core/lock/distributed_lock.h"
#include "core/manifest/manager/manager.h"
#include "core/reader/deletes/paths.h"
#include "core/table/base/paths.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::maintenance {
namespace os = object_store;

namespace {

constexpr const char* kTarget = "zirodovodora::core::maintenance";
constexpr std::uint64_t kLockTtlSecs = 60;

// A referenced path in the form the store lists it: relative to the table (an
// absolute or URI form under the table's location is trimmed) and encoded as an
// object path. A path outside the table keeps its own text and matches nothing.
std::string normalise(const std::string& table_uri, const std::string& path) {
  std::string relative = table::trim_table_uri(table_uri, path);
  bool outside = relative == path && base::Location(relative).is_absolute();
  if (outside) return relative;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string segment = relative.substr(start, end - start);
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    start = end + 1;
  }
  return os::Path::from_segments(segments).as_str();
}

bool is_protected(const std::string& path) {
  for (std::string_view part : {"_manifest/", "_staging/", "_wal/", "commit.lock"}) {
    if (path.find(part) != std::string::npos) return true;
  }
  // The table metadata reader needs the version hint and the files it names.
  return path.rfind("metadata/", 0) == 0 || path.find("version-hint.text") != std::string::npos;
}

std::int64_t to_ms(os::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::uint32_t remove_orphan_files(const manifest::manager::ManifestManager& manager,
                                  std::shared_ptr<os::ObjectStore> store, std::int64_t older_than_ms,
                                  const OrphanRemovalOptions& options) {
  auto clock = options.clock ? options.clock : lock::system_lock_clock();
  auto lock_def = lock::DistributedLock::create(
      store, os::Path::parse(manager.manifest_dir().as_str() + "/commit.lock"), kLockTtlSecs, clock);
  lock::HeldLock held = lock::acquire(lock_def);
  // What other processes committed counts: the history starts from the newest
  // version listed now, not from this process's cached number of it.
  cache::latest_version_cache().invalidate(manager.latest_version_key());

  std::unordered_set<std::string> referenced;
  const std::string& uri = manager.table_uri();
  auto add = [&](const std::string& path) { referenced.insert(normalise(uri, path)); };
  for (const metadata::Manifest& version : manager.load_history()) {
    for (const metadata::ManifestEntry& e : manager.load_entries(version)) {
      add(e.file_path);
      // Every place an index record may name: an older absolute record's file sits
      // below the table at the path's own segments.
      const std::string data = normalise(uri, e.file_path);
      for (const auto& f : e.index_files) {
        add(f.file_path);
        for (const auto& p : reader::deletes::index_object_candidates(uri, data, f.file_path)) add(p);
      }
      for (const auto& d : e.delete_files) {
        add(d.file_path);
        // A deletion vector lives in a Puffin bundle of its own.
        if (auto* dv = std::get_if<metadata::DeleteContent::DeletionVector>(&d.content.kind)) {
          add(dv->puffin_file_path);
        }
      }
    }
    for (const auto& d : version.delete_files) {
      add(d.file_path);
      if (auto* dv = std::get_if<metadata::DeleteContent::DeletionVector>(&d.content.kind)) {
        add(dv->puffin_file_path);
      }
    }
  }
  base::log::debug(kTarget, "Valid files in history: {}", referenced.size());

  std::int64_t threshold = std::max(older_than_ms, kMinOrphanAgeMs);
  os::ListStream listing = store->list(os::Path());
  auto run_ms = static_cast<std::int64_t>(clock->now_ms());
  std::uint32_t removed = 0;
  while (auto meta = listing.next()) {
    const std::string& path = meta->location.as_str();
    if (is_protected(path) || referenced.count(path) != 0) continue;
    std::int64_t age_ms = run_ms - to_ms(meta->last_modified);
    if (age_ms <= threshold) continue;
    if (held.lost()) {
      throw base::Error("Orphan file removal stopped: the commit lock was taken over by another owner");
    }
    base::log::info(kTarget, "Found Orphan: {} (Age: {}ms)", path, age_ms);
    try {
      store->delete_object(meta->location);
      ++removed;
    } catch (const base::Error& e) {
      base::log::warn(kTarget, "Failed to delete orphan file {}: {}", path, e.what());
    }
  }
  base::log::info(kTarget, "Removed {} orphan files.", removed);
  // The lock is gone when the call answers: a commit or removal right after it need
  // not wait out a release still on its way.
  held.release_and_wait();
  return removed;
}

}  // namespace vedirivire::core::maintenance
