#include "core/table/open/builder.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/env.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/arrow_schema.h"
#include "core/metadata/files/table_metadata_files.h"
#include "core/table/base/damage.h"
#include "core/table/handle/log_presence.h"
#include "core/table/handle/state.h"
#include "core/table/handle/wal_files.h"
#include "core/table/index_config/index_config.h"
#include "core/table/open/catalog.h"
#include "core/table/read/segment_read.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/write.h"
#include "core/wal/checksum.h"
#include "core/wal/wal.h"
#include "platform/arrow/array.h"
#include "platform/base/error.h"
#include "platform/base/confined_file.h"
#include "platform/base/dir_identity.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/sha256.h"
#include "platform/object_store/from_location.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::table {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBuilderTarget = "zirodovodora::core::table::builder";

// Runs `load`, a load of the newest manifest: a damage passes as it is (its text is
// the report's), any other failure gets the context of the load.
template <class Load>
auto load_newest_manifest(const std::string& location, Load&& load) {
  try {
    return load();
  } catch (const base::Error& e) {
    if (find_damage(e)) throw;
    throw base::Error(e).add_context(fmt::format("Failed to load the newest manifest of '{}'", location));
  }
}

std::pair<metadata::Manifest, std::uint64_t> load_newest_manifest(const manifest::ManifestManager& manager,
                                                                  const std::string& location) {
  return load_newest_manifest(location, [&] { return manager.load_latest(); });
}
constexpr const char* kTableTarget = "zirodovodora::core::table";
constexpr const char* kCommittedWalTx = "vedirivire.committed_wal_tx";
constexpr std::size_t kListingLimit = 10000;

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

// The fields of `b` laid over those of `t` when a standard merge refuses them: a
// field of the same name is replaced in place (nullable if either was), a new one
// appended; metadata of `t` wins on a shared key.
arrow::SchemaPtr fallback_merge(const arrow::Schema& t, const arrow::Schema& b) {
  arrow::FieldVector fields = t.fields();
  for (const auto& f : b.fields()) {
    auto it =
        std::find_if(fields.begin(), fields.end(), [&](const arrow::FieldPtr& x) { return x->name() == f->name(); });
    if (it != fields.end()) {
      bool nullable = (*it)->nullable() || f->nullable();
      *it = f->with_nullable(nullable);
    } else {
      fields.push_back(f);
    }
  }
  arrow::KeyValueMetadata metadata = t.metadata();
  for (const auto& [k, v] : b.metadata()) metadata.emplace(k, v);
  return arrow::schema(std::move(fields), std::move(metadata));
}

// The batch fitted to `schema`; the batch itself when that cannot be done.
arrow::RecordBatchPtr adapt_batch(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema) {
  const arrow::Schema& own = *batch->schema();
  if (batch->schema() == schema || own.equals(*schema, true)) return batch;
  bool fields_equal = own.num_fields() == schema->num_fields();
  for (int i = 0; fields_equal && i < own.num_fields(); ++i) {
    fields_equal = own.field(i)->equals(*schema->field(i), true);
  }
  try {
    if (fields_equal) return arrow::RecordBatch::make(schema, batch->columns(), batch->num_rows());
    arrow::ArrayVector columns;
    columns.reserve(static_cast<std::size_t>(schema->num_fields()));
    for (const auto& f : schema->fields()) {
      arrow::ArrayPtr col = batch->column_by_name(f->name());
      columns.push_back(col ? col : arrow::make_null_array(f->type(), batch->num_rows()));
    }
    return arrow::RecordBatch::make(schema, std::move(columns), batch->num_rows());
  } catch (const base::Error&) {
    // A column that does not fit its field keeps the batch as it was logged.
    return batch;
  }
}

// The dimension of an "embedding" column: a fixed-size list's size, or the length
// of the first non-null float32 element of a list.
std::optional<std::size_t> embedding_dimension(const arrow::Array& col) {
  switch (col.type()->id()) {
    case arrow::Type::FixedSizeList:
      return static_cast<std::size_t>(col.type()->list_size());
    case arrow::Type::List: {
      const auto& list = col.as<arrow::ListArray>();
      if (list.value_type()->id() != arrow::Type::Float32) return std::nullopt;
      for (std::int64_t i = 0; i < list.length(); ++i) {
        if (!list.is_null(i)) return static_cast<std::size_t>(list.value_length(i));
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The first record batch of the data file named by `file_id` at the store's root.
std::optional<arrow::SchemaPtr> first_batch_schema(const std::shared_ptr<object_store::ObjectStore>& store,
                                                   const std::string& location, const std::string& file_id) {
  try {
    SegmentReadRequest request("", file_id);
    auto stream = segment_scan(request, store, location);
    if (auto batch = stream->next()) return batch->schema();
  } catch (const base::Error&) {
    // An unreadable file leaves the next source to try.
  }
  return std::nullopt;
}

std::string file_id_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string id(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (auto pos = id.find(".parquet"); pos != std::string::npos; pos = id.find(".parquet")) id.erase(pos, 8);
  return id;
}

void create_dir_quietly(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  // A directory that cannot be made shows up as an empty log when it is read. The
  // log acknowledges writes before any version file syncs the entries of the
  // directories made here, so they are synced at once (a failure stays recorded for
  // the next version file, which reports it).
  if (object_store::make_directories(dir)) return;
  try {
    object_store::sync_deferred_entries();
  } catch (const base::Error&) {
  }
}

}  // namespace

namespace {

std::mutex open_rules_mutex;
OpenRules& open_rules_cell() {
  static OpenRules* rules = new OpenRules();  // never destroyed: opens may run during exit
  return *rules;
}

OpenRules open_rules() {
  std::lock_guard lock(open_rules_mutex);
  return open_rules_cell();
}

}  // namespace

void set_open_rules(OpenRules rules) {
  std::lock_guard lock(open_rules_mutex);
  open_rules_cell() = std::move(rules);
}

namespace builder {

std::string normalize_location(const std::string& uri) {
  constexpr std::string_view kFile = "file://";
  std::string_view text = uri;
  if (base::is_remote_location(text)) return uri;
  fs::path path(std::string(text.starts_with(kFile) ? text.substr(kFile.size()) : text));
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) {
    path = canonical;
  } else {
    fs::path cwd = fs::current_path(ec);
    if (!ec) path = cwd / path;
  }
  return "file://" + path.string();
}

std::string wal_subdir_name(const std::string& location) {
  // A readable prefix for people, a digest of the whole location so distinct
  // locations never share a directory.
  std::string readable;
  for (char c : location) {
    if (readable.size() >= 64) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    readable += plain ? c : '_';
  }
  return readable + "-" + base::sha256_hex(location).substr(0, 32);
}

fs::path default_wal_dir(const std::string& location, const std::optional<std::string>& wal_root) {
  if (wal_root) return fs::path(*wal_root) / wal_subdir_name(location);
  constexpr std::string_view kFile = "file://";
  if (std::string_view(location).starts_with(kFile)) return fs::path(location.substr(kFile.size())) / "_wal";
  // Each "://" as "_", appended piece by piece (g++ 12 warns falsely of overlapping
  // copies inside std::string::replace at -O3).
  std::string name;
  for (std::size_t at = 0;;) {
    std::size_t pos = location.find("://", at);
    name.append(location, at, pos == std::string::npos ? std::string::npos : pos - at);
    if (pos == std::string::npos) break;
    name += '_';
    at = pos + 3;
  }
  std::replace(name.begin(), name.end(), '/', '_');
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "vedirivire_wal" / name;
}

// A log file as a damage names it: relative to the warehouse when it lies in the
// table's directory (the default log directory), else its full path.
std::string log_file_name_for_damage(const std::string& location, const std::string& file) {
  constexpr std::string_view kFile = "file://";
  if (std::string_view(location).starts_with(kFile)) {
    fs::path rel = fs::path(file).lexically_relative(fs::path(location.substr(kFile.size())));
    if (!rel.empty() && *rel.begin() != "..") return warehouse_file_path(location, rel.string());
  }
  return file;
}

arrow::SchemaPtr strip_wal_metadata(const arrow::SchemaPtr& schema) {
  arrow::KeyValueMetadata metadata = schema->metadata();
  metadata.erase(std::string(wal::kTxIdKey));
  metadata.erase(std::string(wal::kSeqKey));
  return schema->with_metadata(std::move(metadata));
}

WalReplay replay_wal_batches(std::vector<WalItem> wal_batches, const arrow::SchemaPtr& table_schema) {
  std::vector<arrow::RecordBatchPtr> collected;
  for (auto& item : wal_batches) {
    if (item.batch) {
      collected.push_back(std::move(item.batch));
    } else {
      base::log::error(kBuilderTarget, "WAL Replay Error: {}", item.error);
    }
  }
  wal_batches.clear();

  WalReplay out;
  if (collected.empty()) {
    out.schema = table_schema;
    return out;
  }
  base::log::info(kBuilderTarget, "Recovering {} batches from WAL...", collected.size());

  arrow::SchemaPtr target = strip_wal_metadata(table_schema);
  if (target->num_fields() == 0) target = strip_wal_metadata(collected.front()->schema());
  for (const auto& batch : collected) {
    arrow::SchemaPtr b = strip_wal_metadata(batch->schema());
    try {
      target = arrow::Schema::merge({target, b});
    } catch (const base::Error&) {
      // A column whose type changed takes the logged batch's type.
      target = fallback_merge(*target, *b);
    }
  }
  out.schema = target;

  out.batches.reserve(collected.size());
  for (auto& batch : collected) out.batches.push_back(adapt_batch(batch, out.schema));

  const auto& first = out.batches.front();
  if (first->schema()->field_index("embedding") < 0) return out;
  auto dim = embedding_dimension(*first->column_by_name("embedding"));
  if (!dim) return out;
  MemoryIndex index(*dim);
  for (const auto& batch : out.batches) {
    try {
      memory::insert_batch(index, *batch, "embedding");
    } catch (const base::Error&) {
      // Rows that cannot be indexed stay searchable by a scan.
    }
  }
  out.memory_index = std::move(index);
  return out;
}

arrow::SchemaPtr load_initial_schema(const std::shared_ptr<object_store::ObjectStore>& store,
                                     const std::string& location) {
  manifest::ManifestManager manager(store, "", location);
  std::optional<metadata::Manifest> manifest;
  std::uint64_t version = 0;
  try {
    auto [m, v] = manager.load_latest();
    manifest = std::move(m);
    version = v;
  } catch (const base::Error&) {
    // Falls back to the listing below.
  }
  return load_initial_schema(store, location, manifest ? &*manifest : nullptr, version);
}

arrow::SchemaPtr load_initial_schema(const std::shared_ptr<object_store::ObjectStore>& store,
                                     const std::string& location, const metadata::Manifest* manifest,
                                     std::uint64_t version) {
  if (manifest) {
    if (version != 0 && !manifest->schemas.empty()) {
      const metadata::Schema* chosen = &manifest->schemas.back();
      for (const auto& s : manifest->schemas) {
        if (s.schema_id == manifest->current_schema_id) {
          chosen = &s;
          break;
        }
      }
      return metadata::iceberg_to_arrow(chosen->fields, manifest->schemas);
    }
    if (!manifest->entries.empty()) {
      if (auto schema = first_batch_schema(store, location, file_id_of(manifest->entries.front().file_path))) {
        return *schema;
      }
    }
  }

  base::log::warn(kTableTarget,
                  "load_initial_schema: no manifest schema/entries for '{}'; falling back to a bounded directory "
                  "listing",
                  location);
  std::optional<std::string> data_file;
  try {
    object_store::ListStream listing = store->list(object_store::Path());
    for (std::size_t seen = 0; seen < kListingLimit; ++seen) {
      std::optional<object_store::ObjectMeta> meta;
      try {
        meta = listing.next();
      } catch (const base::Error&) {
        continue;  // a failed item counts against the limit
      }
      if (!meta) break;
      const std::string& path = meta->location.as_str();
      if (path.ends_with(".parquet") && path.find(".inv.parquet") == std::string::npos &&
          path.find(".hnsw.") == std::string::npos) {
        data_file = path;
        break;
      }
    }
  } catch (const base::Error&) {
    // A store that cannot be listed has no data file to offer.
  }
  if (data_file) {
    if (auto schema = first_batch_schema(store, location, file_id_of(*data_file))) return *schema;
  }
  return arrow::schema({});
}

}  // namespace builder

// Declared with the options; defined here, with the builder it makes.
TableBuilder TableOptions::from_env(std::string location) {
  return TableBuilder(std::move(location), read_env(env::cgroup_memory_limit()));
}

Table Table::open_by_uri(const std::string& uri) {
  if (auto rest = TableCatalog::parse_rest_table_url(uri)) {
    std::string catalog = rest->base_uri;
    if (rest->prefix) catalog += "/" + *rest->prefix;
    base::log::event(base::log::Level::Info, kTableTarget,
                     "Detected Iceberg REST URI. Automatically configuring catalog: " + catalog);
    return TableCatalog::open_or_create(*rest, uri);
  }
  return TableOptions::from_env(uri).build();
}

Table TableBuilder::build() && {
  // 1. The location in its canonical form.
  std::string location = builder::normalize_location(uri_);

  // 2. A REST catalog table URL goes to the catalog, which contacts the host it
  // names; only callers that allow remote catalogs get there.
  if (auto rest = TableCatalog::parse_rest_table_url(location)) {
    if (!allow_remote_catalog_) {
      base::fail("Refusing to open '{}': it names an Iceberg REST catalog table and remote catalogs are not allowed",
                 location);
    }
    return TableCatalog::open_or_create(*rest, location);
  }

  // 3. The object store.
  std::shared_ptr<object_store::ObjectStore> store = store_ ? store_ : object_store::from_location(location);

  // 4. The newest manifest and Iceberg metadata. A manifest that cannot be read fails
  // the open: going on as an empty table would replay rows the manifest already
  // holds. Either damaged fails it with the damage as the error's own text.
  manifest::ManifestManager manager(store, "", location);
  // The handle tells this table from one made again at its place by the directory it
  // opened; a directory that came or went while it was read is another process's
  // create or drop in progress, not a table to open now.
  std::string local;
  if (base::Location(location).is_local()) {
    try {
      local = base::local_path_from_uri(location);
    } catch (const base::Error&) {
      // A URI of another host: no directory here to tell tables by.
    }
  }
  auto moved = [&] { return !local.empty() && base::dir_identity(local).text() != manager.identity(); };
  auto fail_moved = [&] {
    base::fail("Table '{}' was dropped or created by another process while it was opened", location);
  };
  metadata::Manifest manifest;
  std::uint64_t version = 0;
  try {
    std::tie(manifest, version) = load_newest_manifest(manager, location);
    check_table_metadata(store, location);
  } catch (const base::Error& e) {
    // Files that went with the directory read as missing or as naming missing ones:
    // that is the other process's drop, not this table's damage. A directory there
    // neither before nor after was there meanwhile when a file of it was read.
    if (moved() || (!local.empty() && manager.identity().empty() && find_damage(e))) fail_moved();
    throw;
  }
  if (version != 0 && !local.empty() && (manager.identity().empty() || moved())) fail_moved();

  // 5. The starting schema.
  // From the manifest just read: a second read could find another table there (this
  // one dropped and created again by another process meanwhile) or none yet.
  arrow::SchemaPtr starting_schema =
      version == 0 ? arrow::schema({}) : builder::load_initial_schema(store, location, &manifest, version);

  // 6. The log directory. A shared ROZU_WAL_DIR gets one subdirectory per table so
  // tables never replay or remove each other's logs.
  fs::path wal_dir;
  if (wal_dir_) {
    wal_dir = *wal_dir_;
  } else if (auto root = env::var("ROZU_WAL_DIR")) {
    wal_dir = builder::default_wal_dir(location, root);
  } else {
    wal_dir = builder::default_wal_dir(location, std::nullopt);
    if (!std::string_view(location).starts_with("file://")) {
      base::log::warn(kBuilderTarget,
                      "Table initialized with remote URI '{}' using default WAL directory '{}'. For persistent "
                      "machine-loss durability, configure a persistent WAL path using with_wal_dir() or "
                      "ROZU_WAL_DIR.",
                      location, wal_dir.string());
    }
  }
  const OpenRules rules = open_rules();
  const bool untouched = rules.untouched && rules.untouched(location);
  if (!untouched) create_dir_quietly(wal_dir);

  // 7. The log: its writer, and everything it holds. While another process holds the
  // log open, its records are that process's acknowledged rows, which it commits
  // itself: loading them here as well would commit them twice. They are read when a
  // process opens the table alone (the one that wrote them having ended).
  std::shared_ptr<LogPresence> presence = LogPresence::join(wal_dir, /*make=*/!untouched);
  auto wal_cell = std::make_shared<wal::WalCell>(wal_dir);
  // Each log file records the table it belongs to, so a file of another table's log
  // (copied here) is refused rather than replayed: the uuid of its metadata, which
  // moves with its folder, else its location.
  std::string table_uuid;
  try {
    if (auto md = metadata::read_table_metadata_if_exists(store)) table_uuid = md->table_uuid;
  } catch (const base::Error& e) {
    base::log::debug(kBuilderTarget, "WAL: the metadata of {} gave no table uuid: {}", location, e.what());
  }
  wal_cell->wal.set_table(table_uuid.empty() ? wal::table_identity_from_location(location)
                                             : wal::table_identity_from_uuid(table_uuid));
  wal_cell->wal.spawn_worker();
  wal::WalContents logged;
  try {
    if (!presence || presence->alone()) {
      logged = wal_cell->wal.read_all();
    } else {
      base::log::info(kBuilderTarget, "WAL recovery: the log of {} is held open by another process; its records "
                      "are left to it", location);
    }
  } catch (const base::Error& e) {
    // A record whose bytes changed is the table's damage, named with its log file:
    // replaying it would commit the changed values, skipping it would lose a write.
    if (const auto* damage = e.find<wal::LogRecordDamage>()) {
      throw base::Error::from(DamagedTableError(warehouse_table_name(location),
                                                builder::log_file_name_for_damage(location, damage->file()),
                                                damage->reason()));
    }
    base::fail(
        "WAL Recovery Error: {}. The WAL is corrupted. Manual intervention required to prevent silent data loss.",
        e.what());
  }

  // 8.-10. Drop the batches a committed manifest holds; give the rest their ids.
  std::set<wal::Uuid> committed;
  if (auto it = manifest.properties.find(kCommittedWalTx); it != manifest.properties.end()) {
    for (const auto& id : wal_files::parse_committed_set(it->second)) committed.insert(id);
  }
  // What this log's own writer committed: kept apart from other writers, whose
  // commits replace the shared property.
  if (auto it = manifest.properties.find(wal_files::committed_wal_tx_key(wal_dir)); it != manifest.properties.end()) {
    for (const auto& id : wal_files::parse_committed_set(it->second)) committed.insert(id);
  }
  // A transaction replays only when the log holds all of it: a crash part way through
  // its appends, or before a streamed write's end record, leaves the rest out.
  std::set<wal::Uuid> incomplete = wal::incomplete_transactions(logged.batches);
  std::vector<builder::WalItem> items;
  std::vector<wal::Uuid> tx_ids;
  std::size_t skipped = 0;
  std::size_t discarded = 0;
  std::set<wal::Uuid> skipped_ids;
  for (auto& batch : logged.batches) {
    auto info = wal::batch_tx_info(*batch);
    if (!committed.empty() && info && committed.count(info->first)) {
      ++skipped;
      skipped_ids.insert(info->first);
      continue;
    }
    if (info && incomplete.count(info->first)) {
      ++discarded;
      continue;
    }
    if (wal::batch_tx_end(*batch)) continue;  // an end record holds no rows
    tx_ids.push_back(info ? info->first : wal::Uuid::new_v4());
    items.push_back({std::move(batch), {}});
  }
  if (skipped > 0) {
    base::log::info(kBuilderTarget, "WAL recovery: skipped {} already-committed record(s) (idempotent replay)",
                    skipped);
  }
  if (discarded > 0) {
    base::log::warn(kBuilderTarget,
                    "WAL recovery: discarded {} record(s) of {} write(s) that a crash interrupted before all their "
                    "records were logged",
                    discarded, incomplete.size());
  }

  // 11. Replay into memory.
  builder::WalReplay replay = builder::replay_wal_batches(std::move(items), starting_schema);
  std::vector<BufferedBatch> buffer;
  for (std::size_t i = 0; i < replay.batches.size() && i < tx_ids.size(); ++i) {
    buffer.push_back({std::move(replay.batches[i]), tx_ids[i]});
  }

  // 12. The index configuration of the last schema.
  std::vector<std::string> indexed_columns;
  std::map<std::string, std::vector<metadata::IndexAlgorithm>> index_configs;
  if (!manifest.schemas.empty()) {
    for (const auto& field : manifest.schemas.back().fields) {
      if (field.indexes.empty()) continue;
      indexed_columns.push_back(field.name);
      index_configs[field.name] = field.indexes;
    }
  }
  if (!indexed_columns.empty()) {
    base::log::info(kBuilderTarget, "Restored index configuration for {} column(s) from manifest: {}",
                    indexed_columns.size(), quoted_list(indexed_columns));
  }

  // 13. The handle.
  auto cells = std::make_shared<TableCells>();
  cells->location = location;
  cells->opened_identity = manager.identity();
  cells->had_version = version != 0;
  cells->store = std::move(store);
  cells->index_store = std::move(index_store_);
  cells->runtime = std::move(runtime_);
  cells->query_config = query_config_;
  cells->catalog_binding = std::move(catalog_binding_);
  cells->numeric_column_naming = numeric_column_naming_;
  cells->wal_durability = options_.wal_durability;
  cells->max_ingest_ram_gb = options_.max_ingest_ram_gb;
  cells->schema.value = replay.schema;
  cells->write_buffer.value = std::move(buffer);
  cells->wal = std::move(wal_cell);
  cells->replayed_wal_files = std::move(logged.paths);
  // Still logged though committed: the next commit names them again until a log
  // truncation has removed their records.
  cells->committed_unreleased_tx.value.assign(skipped_ids.begin(), skipped_ids.end());
  cells->index_state.indexed_columns->names = std::move(indexed_columns);
  cells->index_state.index_configs->by_column = std::move(index_configs);
  cells->index_state.vector_column->name = vector_column_;
  cells->index_state.memory_index->index = std::move(replay.memory_index);
  cells->index_state.auto_vector_column = auto_vector_column_;
  cells->partition_spec = manifest.partition_spec;
  cells->format_version.store(manifest.format_version);
  cells->index_build_gate = index_build_gate();
  {
    auto [sender, receiver] = rt::broadcast<ChangeEvent>(kChangeEventCapacity);
    cells->change_events.emplace(std::move(sender));
  }
  Table table(std::move(cells));

  // 14. The primary key of the last schema, in identifier order.
  metadata::Manifest latest = load_newest_manifest(location, [&] { return state::load_latest_manifest(table); });
  if (!latest.schemas.empty()) {
    const metadata::Schema& last = latest.schemas.back();
    std::vector<std::string> key;
    for (std::int32_t id : last.identifier_field_ids) {
      for (const auto& f : last.fields) {
        if (f.id == id) {
          key.push_back(f.name);
          break;
        }
      }
    }
    table.cells().primary_key_columns.set(std::move(key));
  }

  // 15. Index files the manifest holds without a configuration (a commit: not in a
  // folder the process leaves untouched).
  if (!untouched) {
    try {
      index_config::infer_implicit_indexes(table);
    } catch (const base::Error&) {
      // The table opens without them; they get configured by a later open.
    }
  }

  // 15b. Indexes that a stop or a crash kept from being built: built now, unless
  // another process has the table open (its builds may still be running).
  if (!untouched && rules.build_missing_indexes && version != 0 && presence && presence->alone()) {
    try {
      index_config::start_missing_index_builds(table);
    } catch (const std::exception& e) {
      base::log::warn(kBuilderTarget, "Index recovery of {} not started: {}", location, e.what());
    }
  }

  // 16. The segments' indexes, opened into the caches in the background so that the
  // first searches need not load them.
  if (version != 0) write::warm_opened_table(table);

  // 16. The streaming flush.
  if (options_.streaming_flush_interval) {
    table.start_streaming_task(options_.streaming_flush_interval->count(), 0);
  }
  return table;
}

}  // namespace vedirivire::core::table
