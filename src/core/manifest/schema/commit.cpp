#include "core/manifest/schema/commit.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/json/manifest.h"
#include "core/manifest/schema/constructors.h"
#include "core/manifest/schema/evolution.h"
#include "core/metadata/arrow_schema.h"
#include "core/metadata/files/table_metadata_files.h"
#include "core/metadata/table_metadata.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/random.h"
#include "platform/base/uuid.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::manifest::schema {
namespace {

constexpr std::string_view kTarget = "zirodovodora::core::manifest::manager::schema";

void sleep_for(const SchemaCommitEnv& env, std::chrono::milliseconds d) {
  if (env.sleep) {
    env.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::uint64_t random_u64(const SchemaCommitEnv& env) {
  return env.random ? env.random() : base::thread_rng().next_u64();
}

// True when the version was written; false when another writer published it first.
bool publish(const ManifestManager& manager, const metadata::Manifest& m, std::uint64_t version) {
  std::string bytes;
  try {
    bytes = json::to_json_pretty(m);
  } catch (const base::Error&) {
    base::detail::rethrow_with_context("Failed to serialize manifest");
  }
  object_store::PutOptions options;
  options.mode = object_store::PutMode::create();
  manager.check_same_table();
  try {
    manager.store()->put_opts(manager.version_path(version), object_store::Bytes(std::move(bytes)), options);
  } catch (const base::Error& e) {
    if (std::string_view(e.what()).find("already exists") != std::string_view::npos) {
      // The cached newest number is behind the writer that won: the retry lists.
      cache::latest_version_cache().invalidate(manager.latest_version_key());
      return false;
    }
    throw;
  }
  cache::latest_version_cache().invalidate(manager.latest_version_key());
  cache::manifest_cache().insert(manager.version_key(version), std::make_shared<const metadata::Manifest>(m));
  return true;
}

}  // namespace

metadata::Manifest next_version(const metadata::Manifest& newest, std::uint64_t version,
                                std::vector<metadata::Schema> schemas, std::int32_t current_schema_id) {
  metadata::Manifest m = manifest_with_schemas(version, newest.entries, version - 1, std::move(schemas),
                                               current_schema_id, newest.partition_spec);
  m.format_version = newest.format_version;
  m.delete_files = newest.delete_files;
  m.manifest_list_path = newest.manifest_list_path;
  m.properties = newest.properties;
  m.last_column_id = newest.last_column_id;
  // Sort orders and earlier partition specs stay: data files written under an older
  // spec still need it to be read.
  if (!newest.partition_specs.empty()) {
    m.partition_specs = newest.partition_specs;
    m.default_spec_id = newest.default_spec_id;
  }
  m.sort_orders = newest.sort_orders;
  m.default_sort_order_id = newest.default_sort_order_id;
  return m;
}

metadata::Manifest commit_schema_update(const ManifestManager& manager, std::vector<metadata::Schema> schemas,
                                        std::int32_t current_schema_id, std::optional<std::int32_t> last_column_id,
                                        const SchemaCommitEnv& env) {
  for (int retry = 0;; ++retry) {
    auto [newest, version] = manager.load_latest();
    RebasedSchemas rebased = rebase_schemas(newest.schemas, schemas, current_schema_id, newest.last_column_id);
    metadata::Manifest m = next_version(newest, version + 1, std::move(rebased.schemas), rebased.current_schema_id);
    if (last_column_id) m.last_column_id = *last_column_id;
    if (!rebased.unchanged) m.last_column_id = std::max(m.last_column_id, rebased.max_field_id);
    if (publish(manager, m, version + 1)) {
      base::log::info(kTarget, "Committed Manifest v{} (Schema Update)", version + 1);
      return m;
    }
    if (retry >= kSchemaCommitMaxRetries) {
      base::fail("Failed to commit schema update after {} attempts", kSchemaCommitMaxRetries);
    }
    std::uint64_t base_ms = 10ull << std::min(retry + 1, 5);
    sleep_for(env, std::chrono::milliseconds(base_ms + random_u64(env) % base_ms));
  }
}

metadata::Manifest update_identifier_fields(const ManifestManager& manager, std::vector<std::int32_t> ids,
                                            const SchemaCommitEnv& env) {
  base::log::Span span(kTarget, "update_identifier_fields");
  auto [newest, version] = manager.load_latest();
  if (newest.schemas.empty()) base::fail("No existing schema found to update identifier fields");
  const metadata::Schema& last = newest.schemas.back();
  if (last.identifier_field_ids == ids) return newest;
  std::vector<metadata::Schema> schemas = newest.schemas;
  schemas.push_back(with_identifier_fields(last, ids));
  std::int32_t id = schemas.back().schema_id;
  return commit_schema_update(manager, std::move(schemas), id, std::nullopt, env);
}

metadata::Manifest commit_index_spec_update(const ManifestManager& manager,
                                            const std::map<std::string, std::vector<metadata::IndexAlgorithm>>& specs,
                                            const SchemaCommitEnv& env) {
  for (int attempt = 0;;) {
    auto [newest, version] = manager.load_latest();
    if (newest.schemas.empty()) base::fail("No schema found in manifest");
    auto changed = specs.empty() ? std::nullopt : with_index_specs(newest.schemas.back(), specs);
    if (!changed) return newest;
    std::vector<metadata::Schema> schemas = newest.schemas;
    std::int32_t id = changed->schema_id;
    schemas.push_back(std::move(*changed));
    metadata::Manifest m = next_version(newest, version + 1, std::move(schemas), id);
    m.last_column_id = manifest_with_schemas(0, {}, std::nullopt, m.schemas, 0, {}).last_column_id;
    if (publish(manager, m, version + 1)) {
      base::log::info(kTarget, "Committed Manifest v{} (Index Spec Update)", version + 1);
      return m;
    }
    if (++attempt >= kIndexSpecMaxAttempts) base::fail("Failed to commit index spec update");
    sleep_for(env, std::chrono::milliseconds(10));
  }
}

metadata::Manifest create_initial_version(const ManifestManager& manager, const arrow::Schema& arrow_schema,
                                          const SchemaCommitEnv& env) {
  auto [newest, version] = manager.load_latest();
  if (version != 0) base::fail("Table already exists at {}", manager.table_uri());
  metadata::Schema schema;
  schema.schema_id = 1;
  for (int i = 0; i < arrow_schema.num_fields(); ++i) {
    schema.fields.push_back(metadata::arrow_to_iceberg(*arrow_schema.field(i), i + 1));
  }
  std::int32_t last = schema.max_top_level_id().value_or(0);
  // Version 1 is published create-only and never rebased: of two concurrent
  // creations of one table exactly one succeeds.
  (void)env;
  RebasedSchemas rebased = rebase_schemas(newest.schemas, {schema}, 1, newest.last_column_id);
  metadata::Manifest m = next_version(newest, 1, std::move(rebased.schemas), rebased.current_schema_id);
  m.last_column_id = last;
  if (!rebased.unchanged) m.last_column_id = std::max(m.last_column_id, rebased.max_field_id);
  if (!publish(manager, m, 1)) base::fail("Table already exists at {}", manager.table_uri());
  base::log::info(kTarget, "Committed Manifest v1 (Schema Update)");
  auto table = metadata::TableMetadata::create(2, base::uuid_v4(), manager.table_uri(), schema,
                                               metadata::PartitionSpec{}, metadata::SortOrder{});
  metadata::write_table_metadata(manager.store(), table, 1);
  return m;
}

}  // namespace vedirivire::core::manifest::schema
