#include "core/table/write/iceberg_publish.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/iceberg/rest/catalog.h"
#include "core/json/conventions.h"
#include "core/metadata/arrow_schema.h"
#include "core/manifest/manager/reader_holds.h"
#include "core/metadata/files/table_metadata_files.h"
#include "core/table/base/damage.h"
#include "core/table/base/warnings.h"
#include "core/table/handle/mod.h"
#include "core/table/write/iceberg_retention.h"
#include "platform/base/confined_file.h"
#include "platform/base/dir_identity.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/object_store/error.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::table {
namespace {

constexpr const char* kWriteTarget = "zirodovodora::core::table::write";
constexpr int kPublishAttempts = 50;
constexpr int kMaxFilesAhead = 1000;

// The newest metadata file: the one the hint names, or a later one beside it that a
// publisher wrote before it could move the hint.
struct Newest {
  std::int32_t number = 0;
  std::optional<metadata::TableMetadata> metadata;
};

// Metadata file `n`, or nullopt when there is none; a file that cannot be read or
// decoded is the table's damage.
std::optional<metadata::TableMetadata> read_file(object_store::ObjectStore& store, const std::string& location,
                                                 std::int32_t n) {
  const std::string file = metadata::metadata_file_path(n);
  try {
    return read_checked(location, file, [&] {
      object_store::Bytes bytes = store.get(object_store::Path::parse(file)).bytes();
      return json::from_json<metadata::TableMetadata>(bytes.view());
    });
  } catch (const base::Error& e) {
    if (object_store::is_not_found(e)) return std::nullopt;
    throw;
  }
}

// The hint names a metadata file that is not there (this process writes a metadata
// file before the hint names it): another process dropped the table meanwhile and
// perhaps created it again, else the file was removed.
[[noreturn]] void fail_hinted_file_missing(const std::string& location, const std::string& opened,
                                           std::int32_t hint) {
  if (!opened.empty() && base::Location(location).is_local()) {
    base::DirIdentity now;  // none when the location is no path here
    try {
      now = base::dir_identity(base::local_path_from_uri(location));
    } catch (const base::Error&) {
    }
    if (now.text() != opened) {
      base::fail("Table '{}' was dropped{} by another process while this statement ran: its rows went with the "
                 "dropped table",
                 location, now.exists ? " and created again" : "");
    }
  }
  fail_damaged(location, metadata::metadata_file_path(hint),
               fmt::format("the version hint names metadata version {}, and the file does not exist", hint));
}

Newest read_newest(const std::shared_ptr<object_store::ObjectStore>& store, const std::string& location,
                   const std::string& opened) {
  Newest out;
  std::optional<std::int32_t> hint =
      read_checked(location, metadata::kVersionHintPath, [&] { return metadata::read_version_hint(store); });
  if (hint) {
    out.number = *hint;
    out.metadata = read_file(*store, location, *hint);
    if (!out.metadata) fail_hinted_file_missing(location, opened, *hint);
  }
  for (int ahead = 0; ahead < kMaxFilesAhead && out.number < INT32_MAX; ++ahead) {
    std::optional<metadata::TableMetadata> next = read_file(*store, location, out.number + 1);
    if (!next) break;
    out.metadata = std::move(next);
    ++out.number;
  }
  return out;
}

Newest read_newest(const Table& table) {
  return read_newest(table.store(), table.location(), table.cells().opened_identity);
}

metadata::TableMetadata new_metadata(const Table& table, const metadata::Manifest& committed,
                                     const std::optional<std::string>& created_at) {
  metadata::Schema schema;
  if (!committed.schemas.empty()) {
    schema = committed.schemas.back();
  } else {
    schema = metadata::schema_from_arrow(table.schema()->fields(), 0);
  }
  metadata::SortOrder order;
  if (!committed.sort_orders.empty()) order = committed.sort_orders.front();
  return metadata::TableMetadata::create(table.cells().format_version.load(), base::uuid_v4(),
                                         created_at ? *created_at : table.location(),
                                         std::move(schema), committed.partition_spec, std::move(order));
}

std::string join_location(std::string_view location, std::string_view path) {
  while (!location.empty() && location.back() == '/') location.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", location, path);
}

// Deletes the earlier metadata files that left the metadata log. The publication is
// committed already: a file that will not go is left for the background expiry.
void remove_dropped_files(object_store::ObjectStore& store, const std::vector<std::string>& dropped,
                          std::int32_t written) {
  for (const std::string& location : dropped) {
    const std::int32_t n = retention::metadata_file_number(location);
    if (n < 0 || n >= written) continue;
    try {
      store.delete_object(object_store::Path::parse(metadata::metadata_file_path(n)));
    } catch (const base::Error& e) {
      if (!object_store::is_not_found(e)) {
        base::log::warn(kWriteTarget, "Earlier metadata file {} not deleted: {}", location, e.what());
      }
    }
  }
}

// Whether a reader of this process holds the snapshot's manifest version.
bool held_by_reader(const Table& table, std::int64_t snapshot_id) {
  return snapshot_id >= 0 && manifest::version_held(table.location(), static_cast<std::uint64_t>(snapshot_id));
}

// Writes `md` as metadata file `target` create-only and moves the hint to it; false
// when another publisher took the number first. Then the earlier files the log
// dropped go, when the settings say so.
bool write_next_metadata(const Table& table, const metadata::TableMetadata& md, std::int32_t target,
                         const retention::Settings& kept, const std::vector<std::string>& dropped) {
  const auto& store = table.store();
  // The metadata file's directory entry is synced by the hint's write, which syncs
  // the deferred entries before it renames the hint into place: one directory sync
  // (one file-system journal commit) for both. A hint already past the target
  // writes nothing, so the entry is synced here before the publication returns.
  if (!metadata::create_table_metadata_file(store, md, target, true)) return false;
  if (!metadata::advance_version_hint(store, target)) object_store::sync_deferred_entries();
  if (kept.delete_after_commit) remove_dropped_files(*store, dropped, target);
  return true;
}

}  // namespace

std::size_t expire_published_snapshots(const Table& table, const metadata::Manifest& newest_manifest,
                                       std::uint64_t keep_from) {
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    Newest newest = read_newest(table);
    if (!newest.metadata) return 0;
    metadata::TableMetadata md = std::move(*newest.metadata);
    std::vector<std::int64_t> expired;
    for (const auto& s : md.snapshots) {
      if (s.snapshot_id < 0 || static_cast<std::uint64_t>(s.snapshot_id) >= keep_from) continue;
      if (md.current_snapshot_id && s.snapshot_id == *md.current_snapshot_id) continue;
      if (held_by_reader(table, s.snapshot_id)) continue;
      expired.push_back(s.snapshot_id);
    }
    if (expired.empty()) return 0;
    auto gone = [&](std::int64_t id) { return std::find(expired.begin(), expired.end(), id) != expired.end(); };
    std::erase_if(md.snapshots, [&](const metadata::Snapshot& s) { return gone(s.snapshot_id); });
    std::erase_if(md.snapshot_log, [&](const metadata::SnapshotLogEntry& e) { return gone(e.snapshot_id); });

    const std::int64_t previous_ms = md.last_updated_ms;
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    md.last_updated_ms = std::max(previous_ms, now_ms);
    const retention::Settings kept = retention::settings_of(newest_manifest.properties, md.properties);
    std::vector<std::string> dropped = retention::log_previous_file(
        md, join_location(table.location(), metadata::metadata_file_path(newest.number)), previous_ms, kept);
    const std::int32_t target = std::max(newest.number + 1, 1);
    if (!write_next_metadata(table, md, target, kept, dropped)) continue;  // lost a race: read again

    const CatalogBinding& binding = table.catalog_binding();
    if (binding.catalog && binding.namespace_ && binding.table_name) {
      ::json::Array ids;
      for (std::int64_t id : expired) ids.push_back(::json::Value(id));
      const std::string path = metadata::metadata_file_path(target);
      ::json::Object set_location{{"action", "set-metadata-location"},
                                  {"metadata-location", join_location(table.location(), path)}};
      ::json::Object remove{{"action", "remove-snapshots"}, {"snapshot-ids", ::json::Value(std::move(ids))}};
      try {
        binding.catalog->commit_table(*binding.namespace_, *binding.table_name,
                                      {::json::Value(std::move(set_location)), ::json::Value(std::move(remove))});
      } catch (const base::Error& e) {
        // The table's own metadata has changed already: the catalog is told next time.
        report_warning(fmt::format("The snapshots older than v{} left the table's Iceberg metadata ({}), but the "
                                   "catalog was not told: {}",
                                   keep_from, path, e.text()));
      }
    }
    base::log::info(kWriteTarget, "Expired {} snapshots older than v{} from the Iceberg metadata of {}",
                    expired.size(), keep_from, table.location());
    return expired.size();
  }
  base::fail("Failed to expire Iceberg snapshots before v{} after {} attempts", keep_from, kPublishAttempts);
}

void check_table_metadata(const std::shared_ptr<object_store::ObjectStore>& store, const std::string& location) {
  (void)read_newest(store, location, {});
}

void check_table_metadata(const Table& table) { (void)read_newest(table); }

std::optional<std::string> publish_snapshot(const Table& table, const SnapshotPublication& p) {
  const metadata::Manifest& committed = p.committed;
  const auto snapshot_id = static_cast<std::int64_t>(committed.version);
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    Newest newest = read_newest(table);
    metadata::TableMetadata md;
    if (newest.metadata) {
      md = std::move(*newest.metadata);
      // A newer snapshot holds this version's rows already.
      if (md.current_snapshot_id && *md.current_snapshot_id >= snapshot_id) return std::nullopt;
      if (!committed.schemas.empty()) {
        const metadata::Schema& last = committed.schemas.back();
        bool known = std::any_of(md.schemas.begin(), md.schemas.end(),
                                 [&](const metadata::Schema& s) { return s.schema_id == last.schema_id && s == last; });
        if (!known) md.add_schema(last);
      }
      if (!committed.sort_orders.empty()) {
        md.sort_orders = committed.sort_orders;
        md.default_sort_order_id = committed.default_sort_order_id;
      }
      md.format_version = table.cells().format_version.load();
    } else {
      if (!p.create_if_missing) return std::nullopt;
      md = new_metadata(table, committed, p.created_at);
    }

    const std::int64_t previous_ms = md.last_updated_ms;
    metadata::Snapshot snapshot;
    snapshot.snapshot_id = snapshot_id;
    snapshot.parent_snapshot_id = md.current_snapshot_id;
    snapshot.sequence_number = snapshot_id;
    snapshot.timestamp_ms = committed.timestamp_ms;
    snapshot.manifest_list = metadata::Snapshot::manifest_list_location(table.location(), committed.manifest_list_path);
    snapshot.summary = {{"operation", p.operation}};
    snapshot.schema_id = committed.current_schema_id;
    snapshot.first_row_id = p.first_row_id;
    if (!snapshot.first_row_id && p.operation == "append") snapshot.first_row_id = md.next_row_id;
    snapshot.added_rows = p.added_rows;
    std::int64_t previous_next_row_id = md.next_row_id.value_or(0);
    md.add_snapshot(snapshot);
    // Readers require every snapshot's sequence number to be covered.
    md.last_sequence_number = std::max(md.last_sequence_number, snapshot_id);
    if (md.format_version > 2 && p.added_rows) {
      std::int64_t end = p.first_row_id.value_or(previous_next_row_id) + *p.added_rows;
      md.next_row_id = std::max(previous_next_row_id, end);
    }

    const retention::Settings kept = retention::settings_of(committed.properties, md.properties);
    std::vector<std::string> dropped;
    if (newest.metadata) {
      dropped = retention::log_previous_file(
          md, join_location(table.location(), metadata::metadata_file_path(newest.number)), previous_ms, kept);
    }
    retention::expire_snapshots(md, kept, committed.timestamp_ms,
                                [&](std::int64_t id) { return held_by_reader(table, id); });

    std::int32_t target = static_cast<std::int32_t>(committed.version);
    if (newest.metadata || newest.number > 0) target = std::max(target, newest.number + 1);
    target = std::max(target, 1);
    if (!write_next_metadata(table, md, target, kept, dropped)) continue;  // lost a race: read again
    std::string path = metadata::metadata_file_path(target);

    const CatalogBinding& binding = table.catalog_binding();
    if (binding.catalog && binding.namespace_ && binding.table_name) {
      // The set-metadata-location, add-snapshot and set-current-snapshot updates
      // report the new metadata file to the catalog.
      ::json::Object set_location{{"action", "set-metadata-location"},
                                  {"metadata-location", join_location(table.location(), path)}};
      ::json::Object add{{"action", "add-snapshot"}, {"snapshot", json::to_json_value(snapshot)}};
      ::json::Object set_current{{"action", "set-current-snapshot"}, {"snapshot-id", snapshot_id}};
      binding.catalog->commit_table(*binding.namespace_, *binding.table_name,
                                    {::json::Value(std::move(set_location)), ::json::Value(std::move(add)),
                                     ::json::Value(std::move(set_current))});
      base::log::info(kWriteTarget, "Committed snapshot {} to catalog {}.{}", committed.version, *binding.namespace_,
                      *binding.table_name);
    }
    return path;
  }
  base::fail("Failed to publish Iceberg snapshot {} after {} attempts", committed.version, kPublishAttempts);
}

}  // namespace vedirivire::core::table
