// Table creation: the first manifest version, the Iceberg metadata, then the open;
// or the open first, the first version written by the table's first commit.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/cache/caches.h"
#include "core/env.h"
#include "core/json/manifest.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/arrow_schema.h"
#include "core/metadata/files/table_metadata_files.h"
#include "core/table/open/builder.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/object_store/from_location.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::table {
namespace {

[[noreturn]] void already_exists(const std::string& location) { base::fail("Table already exists at {}", location); }

// The log directory the open below will replay: records there were written for a
// table that no longer exists (one dropped before its log was removed), and must
// not reach the new one.
void discard_orphaned_log(const TableBuilder& builder, const std::string& location) {
  std::filesystem::path dir;
  if (builder.wal_dir()) {
    dir = *builder.wal_dir();
  } else {
    dir = builder::default_wal_dir(location, env::var("ROZU_WAL_DIR"));
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".arrow") continue;
    std::error_code e2;
    std::filesystem::remove(it->path(), e2);
  }
}

// The first version of a table of the top-level fields of `schema`: schema 1, the
// key's fields as its identifier fields, no entries.
metadata::Manifest first_version(const arrow::Schema& schema, const std::vector<std::string>& identifier_columns) {
  metadata::Schema first;
  first.schema_id = 1;
  std::int32_t last_column_id = 0;
  for (int i = 0; i < schema.num_fields(); ++i) {
    first.fields.push_back(metadata::arrow_to_iceberg(*schema.field(i), i + 1));
    last_column_id = std::max(last_column_id, first.fields.back().id);
  }
  for (const auto& name : identifier_columns) {
    const metadata::SchemaField* field = first.find_field(name);
    if (field == nullptr) base::fail("Column '{}' does not exist", name);
    if (std::find(first.identifier_field_ids.begin(), first.identifier_field_ids.end(), field->id) ==
        first.identifier_field_ids.end()) {
      first.identifier_field_ids.push_back(field->id);
    }
  }
  metadata::Manifest manifest = metadata::Manifest::create(1, {}, std::nullopt, {first}, 1, metadata::PartitionSpec{});
  manifest.last_column_id = last_column_id;
  return manifest;
}

// Writes `manifest` as version 1 and the Iceberg metadata of the empty table.
// Version 1 is written create-only and never rebased: of two creations racing for
// one location exactly one writes it, and the other is told the table exists.
void write_first_version(const std::shared_ptr<object_store::ObjectStore>& store,
                         const manifest::ManifestManager& manager, const std::string& location,
                         const metadata::Manifest& manifest) {
  object_store::PutOptions put;
  put.mode = object_store::PutMode::create();
  try {
    store->put_opts(manager.version_path(1), object_store::Bytes(json::to_json_pretty(manifest)), put);
  } catch (const base::Error& e) {
    if (object_store::is_already_exists(e)) already_exists(location);
    throw;
  }
  // Keyed as the managers made from now on key it: by the directory the write made.
  cache::latest_version_cache().insert(manifest::ManifestManager(store, "", manager.table_uri()).latest_version_key(), 1);
  base::log::info("zirodovodora::core::manifest::manager::schema", "Committed Manifest v1 (Schema Update)");
}

void write_empty_table_metadata(const std::shared_ptr<object_store::ObjectStore>& store, const std::string& location,
                                const metadata::Manifest& manifest) {
  metadata::TableMetadata md;
  md.format_version = 2;
  md.table_uuid = base::uuid_v4();
  md.location = location;
  md.last_sequence_number = 0;
  md.last_updated_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  md.last_column_id = manifest.last_column_id;
  md.current_schema_id = 1;
  md.schemas = manifest.schemas;
  md.default_spec_id = 0;
  md.partition_specs = {metadata::PartitionSpec{}};
  md.default_sort_order_id = 0;
  md.sort_orders = {metadata::SortOrder{}};
  metadata::write_table_metadata(store, md, 1);
}

}  // namespace

Table Table::create(std::string location, arrow::SchemaPtr schema, const std::vector<std::string>& identifier_columns) {
  TableBuilder builder = TableOptions::from_env(location);
  return create(std::move(builder), std::move(schema), identifier_columns);
}

Table Table::create(TableBuilder builder, arrow::SchemaPtr schema, const std::vector<std::string>& identifier_columns) {
  // The metadata keeps the location as written; the store and the manifest access
  // use its canonical form, as the open does.
  const std::string location = builder.uri();
  const std::string normalized = builder::normalize_location(location);
  std::shared_ptr<object_store::ObjectStore> store =
      builder.store() ? builder.store() : object_store::from_location(normalized);
  manifest::ManifestManager manager(store, "", normalized);
  if (manager.load_latest().second != 0) already_exists(location);

  metadata::Manifest manifest = first_version(*schema, identifier_columns);
  write_first_version(store, manager, location, manifest);
  discard_orphaned_log(builder, normalized);
  write_empty_table_metadata(store, location, manifest);

  if (!builder.store()) builder.with_store(std::move(store));
  return std::move(builder).build();
}

Table Table::create_with_first_commit(std::string location, arrow::SchemaPtr schema) {
  return create_with_first_commit(TableOptions::from_env(std::move(location)), std::move(schema));
}

Table Table::create_with_first_commit(TableBuilder builder, arrow::SchemaPtr schema) {
  std::string location = builder.uri();
  const std::string normalized = builder::normalize_location(location);
  std::shared_ptr<object_store::ObjectStore> store =
      builder.store() ? builder.store() : object_store::from_location(normalized);
  manifest::ManifestManager manager(store, "", normalized);
  if (manager.load_latest().second != 0) already_exists(location);

  auto manifest = std::make_shared<metadata::Manifest>(first_version(*schema, {}));
  // Records left by an earlier table of this place must not reach the open's replay.
  discard_orphaned_log(builder, normalized);
  if (!builder.store()) builder.with_store(std::move(store));
  Table table = std::move(builder).build();
  TableCells& cells = table.cells();
  // The columns with their field ids, as the open of the written first version
  // gives them.
  cells.schema.set(metadata::iceberg_to_arrow(manifest->schemas.front().fields, manifest->schemas));
  std::lock_guard lock(cells.creation.mutex);
  cells.creation.first = std::move(manifest);
  cells.creation.location = std::move(location);
  return table;
}

void Table::finish_creation() const {
  TableCells& cells = this->cells();
  std::lock_guard lock(cells.creation.mutex);
  if (!cells.creation.first) return;
  const std::string& location = cells.creation.location;
  manifest::ManifestManager manager(cells.store, "", cells.location);
  if (manager.load_latest().second != 0) already_exists(location);
  write_first_version(cells.store, manager, location, *cells.creation.first);
  write_empty_table_metadata(cells.store, location, *cells.creation.first);
  cells.creation.first.reset();
}

}  // namespace vedirivire::core::table
