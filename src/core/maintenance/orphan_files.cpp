#include "core/maintenance/orphan_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cache/caches.h"
#include "core/lock/distributed_lock.h"
#include "core/manifest/manager/manager.h"
#include "core/reader/deletes/paths.h"
#include "core/table/base/paths.h"
#include "core/table/handle/store.h"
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

// Every file a version of the table names, in the form the store lists it.
std::unordered_set<std::string> referenced_files(const manifest::manager::ManifestManager& manager) {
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
  return referenced;
}

}  // namespace

std::uint32_t remove_orphan_files(const manifest::manager::ManifestManager& manager,
                                  std::shared_ptr<os::ObjectStore> store, std::int64_t older_than_ms,
                                  const OrphanRemovalOptions& options) {
  auto clock = options.clock ? options.clock : lock::system_lock_clock();
  const std::int64_t threshold = std::max(older_than_ms, kMinOrphanAgeMs);
  // The files old enough to go, if no version names them. Listed before the lock is
  // taken: a table without any is left as it is, its folder not written at all.
  std::vector<os::ObjectMeta> candidates;
  {
    os::ListStream listing = store->list(os::Path());
    auto run_ms = static_cast<std::int64_t>(clock->now_ms());
    std::optional<std::unordered_set<std::string>> named;
    while (auto meta = listing.next()) {
      if (is_protected(meta->location.as_str())) continue;
      if (run_ms - to_ms(meta->last_modified) <= threshold) continue;
      if (!named) named = referenced_files(manager);
      if (named->count(meta->location.as_str()) != 0) continue;
      candidates.push_back(std::move(*meta));
    }
  }
  if (candidates.empty()) {
    base::log::debug(kTarget, "No file old enough to be an orphan in {}", manager.table_uri());
    return 0;
  }
  auto lock_def = lock::DistributedLock::create(
      store, os::Path::parse(manager.manifest_dir().as_str() + "/commit.lock"), kLockTtlSecs, clock);
  lock::HeldLock held = lock::acquire(lock_def);
  // Read again under the lock: a commit may have named a candidate meanwhile.
  std::unordered_set<std::string> referenced = referenced_files(manager);
  base::log::debug(kTarget, "Valid files in history: {}", referenced.size());

  auto run_ms = static_cast<std::int64_t>(clock->now_ms());
  std::uint32_t removed = 0;
  for (const auto& meta : candidates) {
    const std::string& path = meta.location.as_str();
    if (referenced.count(path) != 0) continue;
    std::int64_t age_ms = run_ms - to_ms(meta.last_modified);
    if (held.lost()) {
      throw base::Error("Orphan file removal stopped: the commit lock was taken over by another owner");
    }
    base::log::info(kTarget, "Found Orphan: {} (Age: {}ms)", path, age_ms);
    try {
      store->delete_object(meta.location);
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

namespace {

namespace fs = std::filesystem;

bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Whether `dir` holds a committed manifest version ("_manifest/v<N>.json"), readable
// or not: a table, damaged or whole.
bool has_manifest_version(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir / "_manifest", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 6 && name.front() == 'v' && name.ends_with(".json") &&
        name.find_first_not_of("0123456789", 1) == name.size() - 5) {
      return true;
    }
  }
  return false;
}

std::int64_t mtime_ms(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return 0;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::numeric_limits<std::int64_t>::max();  // unknown: counted as new
  auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// The newest modification time of `dir` and of everything below it.
std::int64_t newest_mtime_ms(const fs::path& dir) {
  std::int64_t newest = mtime_ms(dir);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) newest = std::max(newest, mtime_ms(it->path()));
  if (ec) return std::numeric_limits<std::int64_t>::max();  // not wholly read: counted as new
  return newest;
}

bool remove_if_old(const fs::path& dir, std::int64_t now_ms, const char* what) {
  std::int64_t age_ms = now_ms - newest_mtime_ms(dir);
  if (age_ms <= kAutomaticCleanupAgeMs) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    base::log::warn(kTarget, "Failed to remove {} {}: {}", what, dir.string(), ec.message());
    return false;
  }
  base::log::info(kTarget, "Removed {} {} (Age: {}ms)", what, dir.string(), age_ms);
  return true;
}

}  // namespace

WarehouseCleanup clean_warehouse(const std::string& warehouse, const std::atomic<bool>* stop,
                                 const OrphanRemovalOptions& options) {
  auto clock = options.clock ? options.clock : lock::system_lock_clock();
  WarehouseCleanup done;
  auto stopped = [&] { return stop != nullptr && stop->load(); };
  std::error_code ec;
  for (fs::directory_iterator schemas(warehouse, ec), end; !ec && schemas != end && !stopped(); schemas.increment(ec)) {
    const fs::path schema = schemas->path();
    if (schema.filename().string().starts_with(".") || !is_plain_directory(schema)) continue;
    if (options.untouched_schema && options.untouched_schema(schema.filename().string())) continue;
    std::error_code e2;
    for (fs::directory_iterator it(schema, e2), end2; !e2 && it != end2 && !stopped(); it.increment(e2)) {
      const fs::path dir = it->path();
      const std::string name = dir.filename().string();
      if (!is_plain_directory(dir)) continue;
      const auto now_ms = static_cast<std::int64_t>(clock->now_ms());
      if (name.starts_with(".dropped_")) {
        if (remove_if_old(dir, now_ms, "the remains of a dropped table")) ++done.folders;
        continue;
      }
      if (name.starts_with(".")) continue;
      if (has_manifest_version(dir)) {
        try {
          auto [manager, store] = storage::uri_to_object_path(dir.string());
          done.files += remove_orphan_files(*manager, store, kAutomaticCleanupAgeMs, options);
        } catch (const std::exception& e) {
          base::log::warn(kTarget, "Unreferenced files of {} not removed: {}", dir.string(), e.what());
        }
        continue;
      }
      std::error_code e3;
      // Iceberg metadata without versions of ours: a table of another writer.
      if (fs::exists(dir / "metadata", e3) || e3) continue;
      if (remove_if_old(dir, now_ms, "the folder of no table")) ++done.folders;
    }
  }
  if (done.files > 0 || done.folders > 0) {
    base::log::info(kTarget, "Warehouse cleanup removed {} unreferenced files and {} folders of no table", done.files,
                    done.folders);
  }
  return done;
}

}  // namespace vedirivire::core::maintenance
