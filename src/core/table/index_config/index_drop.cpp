// Dropping a column's indexes: the records leave the manifest, the configuration is
// emptied, and the files nothing names any more leave the caches and the storage.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache/caches.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/reader/deletes/paths.h"
#include "core/table/handle/mod.h"
#include "core/table/index_config/index_config.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/object_store/error.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::table::index_config {
namespace {

constexpr const char* kTarget = "zirodovodora::core::table::index_config";

// A data or delete file's path within the table's store.
std::string store_relative(const std::string& location, const std::string& path) {
  return reader::deletes::resolve_in_table_store(location, path).value_or(path);
}

// The store paths that may hold an index file the entry records (an older absolute
// record has two).
std::vector<std::string> index_paths(const std::string& location, const metadata::ManifestEntry& entry,
                                     const std::string& path) {
  return reader::deletes::index_object_candidates(location, store_relative(location, entry.file_path), path);
}

// Only paths inside the table's own store are ever deleted.
bool inside_table_store(std::string_view path) {
  if (path.empty() || base::Location(path).is_absolute()) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> dropped_index_paths(const metadata::IndexFile& record, const std::string& path) {
  std::vector<std::string> out;
  if (path.ends_with(".puffin")) return out;  // a bundle: decided per entry
  if (record.index_category == "vector") {
    // The vector index's files share its base name; the cluster files are found by
    // listing (their count is the index's own).
    for (const char* suffix : {".hnsw.graph", ".hnsw.data", ".hnsw.pq", ".centroids.parquet", ".mapping.parquet"}) {
      out.push_back(path + suffix);
    }
  } else if (record.index_category == "lexical") {
    out.push_back(path);
    constexpr std::string_view kInv = ".inv.parquet";
    if (path.ends_with(kInv)) out.push_back(path.substr(0, path.size() - kInv.size()) + ".doclen.parquet");
  } else if (record.index_category == "graph_v2") {
    for (const char* suffix : {".graph_v2.csr.offsets", ".graph_v2.csr.edges", ".graph_v2.csr.dict"}) {
      out.push_back(path + suffix);
    }
  } else {
    out.push_back(path);
  }
  return out;
}

void drop_index(const Table& table, const std::string& column) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  // The configuration goes first: a build still running for the column then attaches
  // nothing of it (commit::IndexAttachment::only_configured).
  commit_index_spec(table, {{column, {}}});
  manifest::ManifestSnapshot snapshot = manager.latest();
  const std::string location = table.location();

  std::vector<std::string> deletions;    // files of the dropped records, in entry order
  std::vector<std::string> vector_bases;  // whose cluster files are listed
  std::set<std::string> dropped_paths;   // every dropped record's own path: cache keys
  std::set<std::string> still_named;     // paths the entries go on naming
  // Only the column's records leave, merged at the commit: whatever other columns'
  // builds attached meanwhile stays.
  std::vector<manifest::manager::commit::IndexAttachment> changed;
  for (auto& entry : snapshot.entries) {
    still_named.insert(store_relative(location, entry.file_path));
    for (const auto& d : entry.delete_files) still_named.insert(store_relative(location, d.file_path));
    std::vector<metadata::IndexFile> kept;
    std::vector<std::string> bundles;
    for (const auto& f : entry.index_files) {
      if (f.column_name != column) {
        kept.push_back(f);
        for (auto& p : index_paths(location, entry, f.file_path)) still_named.insert(std::move(p));
        continue;
      }
      dropped_paths.insert(f.file_path);  // the key of the vector index cache
      for (const auto& path : index_paths(location, entry, f.file_path)) {
        dropped_paths.insert(path);
        if (path.ends_with(".puffin")) {
          bundles.push_back(path);
          continue;
        }
        for (auto& p : dropped_index_paths(f, path)) deletions.push_back(std::move(p));
        if (f.index_category == "vector") vector_bases.push_back(path);
      }
    }
    if (kept.size() == entry.index_files.size()) continue;
    // A bundle that still holds another column's index stays whole.
    for (auto& b : bundles) deletions.push_back(std::move(b));
    changed.push_back({entry.file_path, {column}, {}});
  }
  if (!changed.empty()) manifest::manager::commit::attach_index_files(manager, std::move(changed));

  const auto& store = table.store();
  for (const auto& base : vector_bases) {
    if (!inside_table_store(base)) continue;
    // "<base>.cluster_<n>.<suffix>": only digits between, so another column whose
    // name starts like this one's keeps its files.
    const std::string prefix = base + ".cluster_";
    auto slash = base.rfind('/');
    object_store::Path dir = object_store::Path::parse(slash == std::string::npos ? "" : base.substr(0, slash));
    try {
      for (const auto& meta : store->list_with_delimiter(dir).objects) {
        const std::string& name = meta.location.as_str();
        if (!name.starts_with(prefix)) continue;
        std::size_t i = prefix.size();
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        if (i > prefix.size() && i < name.size() && name[i] == '.') deletions.push_back(name);
      }
    } catch (const base::Error& e) {
      base::log::debug(kTarget, "Failed to list the cluster files of dropped index {}: {}", base, e.what());
    }
  }

  // Every cache entry of a dropped file goes, whatever part of it (a blob offset, a
  // column and algorithm within a bundle) the entry's key names.
  std::set<std::string> keys;
  auto add_keys = [&](const std::string& p) { keys.insert(location + "/" + p); };
  for (const auto& p : dropped_paths) add_keys(p);
  for (const auto& p : deletions) add_keys(p);
  cache::purge_index_entries([&keys](const std::string& key) {
    if (keys.contains(key)) return true;
    auto colon = key.rfind(':');
    if (colon != std::string::npos && keys.contains(key.substr(0, colon))) return true;
    auto slash = key.rfind('/');
    auto hash = key.find('#', slash == std::string::npos ? 0 : slash);
    return hash != std::string::npos && keys.contains(key.substr(0, hash));
  });

  std::set<std::string> done;
  for (const auto& p : deletions) {
    // A file another record, a data file or a delete file still names stays.
    if (still_named.contains(p) || !inside_table_store(p) || !done.insert(p).second) continue;
    try {
      store->delete_object(object_store::Path::parse(p));
    } catch (const base::Error& e) {
      base::log::debug(kTarget, "Failed to delete dropped index file {}: {}", p, e.what());
    }
  }
}

std::vector<std::string> drop_records_of_missing_files(const Table& table) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  manifest::ManifestSnapshot snapshot = manager.latest();
  const auto& store = table.store();
  std::map<std::string, bool> present;
  const std::string location = table.location();
  auto exists = [&](const std::string& path) {
    auto [it, fresh] = present.emplace(path, true);
    if (!fresh) return it->second;
    if (!inside_table_store(path)) return it->second;  // not ours to judge
    try {
      store->head(object_store::Path::parse(path));
    } catch (const base::Error& e) {
      // Only a file known to be gone counts; any other failure keeps the record.
      if (object_store::is_not_found(e)) it->second = false;
    }
    return it->second;
  };
  std::set<std::string> columns;
  std::vector<metadata::ManifestEntry> changed;
  for (auto& entry : snapshot.entries) {
    auto removed = std::erase_if(entry.index_files, [&](const metadata::IndexFile& f) {
      for (const auto& path : index_paths(location, entry, f.file_path)) {
        std::vector<std::string> candidates = dropped_index_paths(f, path);
        candidates.push_back(path);
        for (const auto& c : candidates) {
          if (exists(c)) return false;
        }
      }
      columns.insert(f.column_name);
      return true;
    });
    if (removed > 0) changed.push_back(std::move(entry));
  }
  if (!changed.empty()) {
    base::log::info(kTarget, "Dropping the records of {} segment(s) whose index files are gone", changed.size());
    manifest::manager::commit::import_entries(manager, std::move(changed));
  }
  return {columns.begin(), columns.end()};
}

}  // namespace vedirivire::core::table::index_config
