#include "core/manifest/commit/rebase.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/manifest/commit/counters.h"
#include "core/manifest/manager/iceberg_avro.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::manifest::manager::commit {

namespace {

constexpr std::string_view kTarget = "zirodovodora::core::manifest::manager::commit";

std::string debug_map(const std::unordered_map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": \"{}\"", k, v);
  }
  return out + "}";
}

// By path and, for deletion vectors sharing one Puffin file, offset.
bool has_delete(const std::vector<metadata::DeleteFile>& list, const metadata::DeleteFile& file) {
  const std::string identity = manifest::manager::delete_identity(file);
  for (const auto& d : list) {
    if (manifest::manager::delete_identity(d) == identity) return true;
  }
  return false;
}

}  // namespace

std::optional<Rebased> rebase(std::uint64_t version, const metadata::Manifest& base,
                              std::vector<metadata::ManifestEntry> live, const ManifestCommit& change) {
  if (change.still_valid && !change.still_valid(version, live)) {
    increment_counter(kSkippedRemovalsCounter);
    base::log::debug(kTarget, "Rebase: the change set no longer holds on snapshot v{}; discarding it", version);
    return std::nullopt;
  }
  std::unordered_map<std::string, metadata::ManifestEntry> map;
  map.reserve(live.size());
  for (auto& e : live) {
    std::string key = e.file_path;
    map.insert_or_assign(std::move(key), std::move(e));
  }

  if (change.discard_if_inputs_missing) {
    for (const auto& path : change.removed_paths) {
      if (!map.contains(path)) {
        increment_counter(kSkippedRemovalsCounter);
        base::log::debug(kTarget,
                         "Compaction rebase: an input was already removed in snapshot v{}; discarding this compaction",
                         version);
        return std::nullopt;
      }
    }
  }

  for (const auto& path : change.removed_paths) {
    if (map.erase(path) != 0) continue;
    if (change.tolerate_missing_removals) {
      increment_counter(kSkippedRemovalsCounter);
      base::log::debug(kTarget, "MVCC rebase: '{}' already removed in snapshot v{}, skipping", path, version);
    } else if (change.require_live_inputs) {
      base::fail(
          "Compaction precondition failed: candidate file '{}' was concurrently removed or replaced in "
          "snapshot v{}",
          path, version);
    }
  }

  Rebased out;
  // Deletes attached to live data files are new delete files: the list can still be
  // extended (by a delete manifest of them).
  out.append_only = change.removed_paths.empty();
  for (const auto& e : change.added_entries) {
    if (out.append_only && map.contains(e.file_path)) out.append_only = false;
  }

  for (const auto& e : change.added_entries) {
    auto it = map.find(e.file_path);
    if (it != map.end() && it->second.index_files.size() > e.index_files.size()) {
      metadata::ManifestEntry merged = e;
      merged.index_files = it->second.index_files;
      it->second = std::move(merged);
    } else {
      map.insert_or_assign(e.file_path, e);
    }
  }

  // A delete file is kept by the entries it concerns and written as naming its one
  // data file when it has one. The version's own list is what older versions put
  // there (it applies to every data file of the delete's partition, as it did).
  out.delete_files = base.delete_files;
  // A delete for a data file that is gone has nothing left to hide.
  for (const auto& a : change.delete_attachments) {
    auto it = map.find(a.data_file_path);
    if (it == map.end()) continue;
    if (!has_delete(it->second.delete_files, a.delete_file)) it->second.delete_files.push_back(a.delete_file);
  }

  if (!change.removed_delete_files.empty()) {
    std::unordered_set<std::string> gone(change.removed_delete_files.begin(), change.removed_delete_files.end());
    auto dropped = [&](const metadata::DeleteFile& d) { return gone.contains(d.file_path); };
    std::erase_if(out.delete_files, dropped);
    for (auto& [path, e] : map) std::erase_if(e.delete_files, dropped);
    out.append_only = false;
  }

  out.entries.reserve(map.size());
  for (auto& [path, e] : map) out.entries.push_back(std::move(e));
  return out;
}

metadata::Manifest build_next_manifest(std::uint64_t version, const metadata::Manifest& base,
                                       const ManifestCommit& change, std::vector<metadata::DeleteFile> delete_files,
                                       std::optional<std::string> manifest_list_path) {
  metadata::PartitionSpec spec =
      change.partition_specs && !change.partition_specs->empty() ? change.partition_specs->back() : base.partition_spec;
  metadata::Manifest m =
      metadata::Manifest::create(version + 1, {}, version, change.schemas.value_or(base.schemas),
                                 change.current_schema_id.value_or(base.current_schema_id), std::move(spec));
  m.delete_files = std::move(delete_files);
  m.sort_orders = change.sort_orders.value_or(base.sort_orders);
  m.default_sort_order_id = change.default_sort_order_id.value_or(base.default_sort_order_id);
  m.format_version = change.format_version.value_or(base.format_version);
  m.properties = base.properties;
  if (change.property_updates) {
    base::log::debug(kTarget, "Applying property updates: {}", debug_map(*change.property_updates));
    for (const auto& [k, v] : *change.property_updates) m.properties.insert_or_assign(k, v);
  }
  if (change.removed_properties) {
    for (const auto& k : *change.removed_properties) m.properties.erase(k);
  }
  m.partition_specs = change.partition_specs.value_or(base.partition_specs);
  m.default_spec_id = change.default_spec_id.value_or(base.default_spec_id);
  // Column ids are never reused, so the highest one assigned never goes down.
  m.last_column_id = std::max(base.last_column_id, change.last_column_id.value_or(base.last_column_id));
  m.manifest_list_path = std::move(manifest_list_path);
  if (change.finish_version) change.finish_version(base, m);
  return m;
}

}  // namespace vedirivire::core::manifest::manager::commit
