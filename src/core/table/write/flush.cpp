// The commit of buffered writes and the flush: segment files, staged uploads, the
// manifest commit, background index builds, the Iceberg snapshot and the removal of
// the log records the commit covered; and table truncation.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/cache/written.h"
#include "core/env.h"
#include "core/index/build_inverted/build_inverted.h"
#include "core/index/parallel.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/arrow_schema.h"
#include "core/partition/partition.h"
#include "core/query/driver.h"
#include "core/reader/filter/filter.h"
#include "core/reader/scan/search.h"
#include "core/reader/scan/segment_batches.h"
#include "core/segment/build.h"
#include "core/segment/data_file.h"
#include "core/segment/finish.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/wal_files.h"
#include "core/table/index_config/index_config.h"
#include "core/table/read/segment_read.h"
#include "core/table/base/warnings.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/write.h"
#include "core/table/write/write_schema.h"
#include "core/wal/crash_boundary.h"
#include "core/wal/wal.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/object_store/error.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::table::write {

namespace detail {
void wake_backpressure();
}

namespace {

namespace fs = std::filesystem;
namespace mcommit = manifest::manager::commit;
using partition::PartitionValues;

constexpr const char* kWriteTarget = "zirodovodora::core::table::write";
constexpr const char* kCommittedWalTx = "vedirivire.committed_wal_tx";
constexpr std::size_t kPartSize = 8388608;
constexpr std::size_t kMaxParallelSegments = 64;

// The rows of one segment: batches of one schema, written one after the other
// (joining them first would copy every value once more).
struct FlushUnit {
  std::vector<arrow::RecordBatchPtr> batches;
  PartitionValues values;
  std::optional<std::int64_t> first_row_id;
};

struct FlushedSegment {
  metadata::ManifestEntry entry;
  std::vector<std::string> local_files;
  std::string segment_id;
  std::vector<arrow::RecordBatchPtr> batches;
  PartitionValues values;
  // The segment's indexes were built beside its data file (entry.index_files holds
  // them); else, when the table has indexes, the background build makes them.
  bool indexed = false;
  // The store of those indexes' bundle, started once they were built: the commit
  // waits for it before its version file names the bundle. It gives the offer of
  // the bundle's bytes to the warming of its indexes.
  std::optional<rt::JoinHandle<cache::WrittenObject>> bundle_put;
};

struct IndexBuildRequest {
  metadata::ManifestEntry entry;
  // Empty when the rows were not kept: the build reads them back.
  std::vector<arrow::RecordBatchPtr> batches;
  PartitionValues values;
  std::string segment_id;
};

// The index settings a flush hands to its builds.
struct IndexSettings {
  std::vector<std::string> vector_columns;
  std::map<std::string, std::vector<metadata::IndexAlgorithm>> configs;
  std::vector<std::string> primary_key;
  bool auto_vector_column = false;
};

IndexSettings index_settings(const Table& table) {
  IndexSettings s;
  const auto& state = table.cells().index_state;
  {
    std::shared_lock lock(state.vector_column->lock);
    if (state.vector_column->name) s.vector_columns.push_back(*state.vector_column->name);
  }
  {
    std::shared_lock lock(state.index_configs->lock);
    s.configs = state.index_configs->by_column;
  }
  for (const auto& [column, algorithms] : s.configs) {
    for (const auto& a : algorithms) {
      if (index_config::index_category(a) == "vector" &&
          std::find(s.vector_columns.begin(), s.vector_columns.end(), column) == s.vector_columns.end()) {
        s.vector_columns.push_back(column);
      }
    }
  }
  s.primary_key = table.cells().primary_key_columns.get();
  s.auto_vector_column = state.auto_vector_column;
  return s;
}

// ---- Batch preparation --------------------------------------------------------

// One batch of the group's rows, its columns joined side by side on several threads
// when they are large.
arrow::RecordBatchPtr concat_columns(const arrow::SchemaPtr& schema, const std::vector<arrow::RecordBatchPtr>& group) {
  std::int64_t rows = 0;
  for (const auto& b : group) rows += b->num_rows();
  const int columns = schema->num_fields();
  if (rows < 65536 || columns < 2) return arrow::compute::concat_batches(schema, group);
  for (const auto& b : group) {
    if (b->num_columns() != columns) return arrow::compute::concat_batches(schema, group);  // it reports the fault
  }
  arrow::ArrayVector joined(static_cast<std::size_t>(columns));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(columns));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int c; (c = next.fetch_add(1)) < columns;) {
      try {
        arrow::ArrayVector parts;
        for (const auto& b : group) {
          if (!b->column(c)->type()->equals(*schema->field(c)->type())) base::fail("column types differ");
          parts.push_back(b->column(c));
        }
        joined[static_cast<std::size_t>(c)] = arrow::compute::concat(parts);
      } catch (...) {
        failures[static_cast<std::size_t>(c)] = std::current_exception();
      }
    }
  };
  {
    std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(columns), rt::available_parallelism());
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return arrow::RecordBatch::make(schema, std::move(joined), rows);
}

std::vector<arrow::RecordBatchPtr> concat_or_keep(const arrow::SchemaPtr& schema,
                                                  std::vector<arrow::RecordBatchPtr> group) {
  if (group.size() < 2) return group;
  try {
    return {concat_columns(schema, group)};
  } catch (const base::Error&) {
    return group;  // batches that cannot be joined become segments of their own
  }
}

// Batches in runs of equal schemas, in their order.
std::vector<std::vector<arrow::RecordBatchPtr>> split_by_schema(std::vector<arrow::RecordBatchPtr> group) {
  std::vector<std::vector<arrow::RecordBatchPtr>> runs;
  for (auto& b : group) {
    auto it = std::find_if(runs.begin(), runs.end(), [&](const auto& r) {
      return r.front()->schema() == b->schema() || r.front()->schema()->equals(*b->schema(), true);
    });
    if (it == runs.end()) {
      runs.push_back({std::move(b)});
    } else {
      it->push_back(std::move(b));
    }
  }
  return runs;
}

bool has_sort_order(const Table& table) {
  auto order = table.sort_order();
  return order && !order->fields.empty();
}

std::vector<FlushUnit> prepare_units(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches,
                                     std::int32_t format_version, std::int64_t& next_row_id, std::int64_t sequence) {
  // A sort order sorts each segment's rows as one batch; otherwise the batches stay
  // as they are and the segment writer takes them one after the other.
  const bool sorted = has_sort_order(table);
  // 1. Merge batches of equal schema.
  std::vector<std::pair<arrow::SchemaPtr, std::vector<arrow::RecordBatchPtr>>> groups;
  for (const auto& b : batches) {
    if (b->num_rows() == 0) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.first == b->schema() || g.first->equals(*b->schema(), true);
    });
    if (it == groups.end()) {
      groups.push_back({b->schema(), {b}});
    } else {
      it->second.push_back(b);
    }
  }
  // 2.-3. Align to the table schema.
  arrow::SchemaPtr table_schema = table.schema();
  std::vector<arrow::RecordBatchPtr> aligned;
  for (auto& [schema, group] : groups) {
    auto joined = sorted ? concat_or_keep(schema, std::move(group)) : std::move(group);
    for (auto& b : joined) aligned.push_back(align_batch_to_schema(b, table_schema));
  }
  // 4.-5. Sort, split by partition, merge per partition.
  std::vector<std::pair<PartitionValues, std::vector<arrow::RecordBatchPtr>>> parts;
  for (const auto& b : aligned) {
    arrow::RecordBatchPtr ordered = sort_batch(table, b);
    for (auto& piece : partition::partition_values_for_batch(table.partition_spec(), ordered)) {
      if (piece.batch->num_rows() == 0) continue;
      auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == piece.values; });
      if (it == parts.end()) {
        parts.push_back({std::move(piece.values), {piece.batch}});
      } else {
        it->second.push_back(piece.batch);
      }
    }
  }
  std::vector<FlushUnit> units;
  for (auto& [values, group] : parts) {
    std::vector<std::vector<arrow::RecordBatchPtr>> runs;
    if (sorted) {
      arrow::SchemaPtr schema = group.front()->schema();
      for (auto& b : concat_or_keep(schema, std::move(group))) runs.push_back({std::move(b)});
    } else {
      runs = split_by_schema(std::move(group));
    }
    for (auto& run : runs) {
      FlushUnit unit{std::move(run), values, std::nullopt};
      // 6. Row lineage.
      if (format_version >= 3) {
        unit.first_row_id = next_row_id;
        for (auto& b : unit.batches) {
          std::int64_t rows = b->num_rows();
          b = add_row_lineage_columns(table, b, sequence, next_row_id);
          next_row_id += rows;
        }
      }
      units.push_back(std::move(unit));
    }
  }
  return units;
}

// ---- Index builds -------------------------------------------------------------

// The index files of one segment's rows (its data file at the table-relative
// `data_path`): the configured indexes, the vector columns' and the primary key's,
// built and packed into the segment's bundle in the table's store (with
// `hold_bundle`, the bundle is handed back to be stored by the caller; else its
// bytes are offered to the warming of its indexes while `offered` lasts).
struct BuiltIndexes {
  std::vector<metadata::IndexFile> files;
  std::optional<segment::HeldBundle> bundle;
  cache::WrittenObject offered;
};
BuiltIndexes build_indexes_of(const Table& table, const arrow::RecordBatchPtr& rows, const IndexSettings& settings,
                              const std::string& table_path, const std::string& ppath, const std::string& data_path,
                              const std::string& segment_id, bool hold_bundle = false) {
  segment::SegmentDescriptor descriptor;
  descriptor.location = base::join_path(table_path, ppath);
  descriptor.segment_id = segment_id;
  // The bundle goes beside the data file, under its table-relative path (the path
  // the index records then carry).
  descriptor.output_path = data_path;
  descriptor.hold_bundle = hold_bundle;
  descriptor.offer_bundle = !hold_bundle;
  descriptor.selected_columns = settings.vector_columns;
  std::vector<std::string> indexed = settings.vector_columns;
  for (const auto& column : settings.primary_key) {
    if (std::find(indexed.begin(), indexed.end(), column) == indexed.end()) indexed.push_back(column);
  }
  for (const auto& [column, algorithms] : settings.configs) {
    if (std::find(indexed.begin(), indexed.end(), column) == indexed.end()) indexed.push_back(column);
  }
  std::map<std::string, segment::ColumnIndexSpec> specs;
  for (const auto& [column, algorithms] : settings.configs) {
    specs[column] = {algorithms, true};
    for (const auto& a : algorithms) {
      const auto* hnsw = std::get_if<metadata::IndexAlgorithm::Hnsw>(&a.kind);
      if (hnsw && hnsw->build_device && !descriptor.column_build_devices.contains(column)) {
        descriptor.column_build_devices[column] = *hnsw->build_device;
      }
    }
  }
  index::build_inverted::register_all_index_builders();
  segment::SegmentIndexResult built =
      segment::build_segment_indexes(descriptor, indexed, rows, std::move(specs), table.store());
  return {std::move(built.entry.index_files), std::move(built.bundle), std::move(built.offered_bundle)};
}

// Segments of at most this many rows get their indexes built beside their data
// file, on the flush's path, and committed with it: for a small segment the build
// costs less than the second commit that would attach its indexes later, and its
// rows are never searched without them. Larger ones are built in the background,
// beside the caller's next request (a 10,000-row segment's build is worth more
// there than the commit it saves). ROZU_INDEX_INLINE_MAX_ROWS, 0 for none.
std::uint64_t inline_index_max_rows() { return env::unsigned_var("ROZU_INDEX_INLINE_MAX_ROWS").value_or(4096); }

// ---- Flush tasks --------------------------------------------------------------

FlushedSegment write_unit(const Table& table, const FlushUnit& unit, const std::string& table_path,
                          const std::vector<std::string>& bloom_columns, const IndexSettings* inline_indexes) {
  std::string segment_id = "seg_" + base::uuid_v4();
  std::string ppath = partition::partition_path(table.partition_spec(), unit.values);
  // The indexes of a small segment are built while its data file is written; their
  // bundle is stored while the commit writes its manifests.
  std::optional<rt::JoinHandle<BuiltIndexes>> indexes;
  // Waited for whatever happens to the data file: the build refers to the unit.
  struct Join {
    std::optional<rt::JoinHandle<BuiltIndexes>>& handle;
    ~Join() {
      if (!handle) return;
      try {
        handle->join();
      } catch (...) {
        // The data file's failure is the one reported; the segment is not committed.
      }
    }
  };
  Join pending{indexes};
  if (inline_indexes) {
    std::string data_path = (ppath.empty() ? "" : ppath + "/") + segment_id + ".parquet";
    indexes = rt::spawn_blocking([&table, &unit, inline_indexes, &table_path, ppath, data_path, segment_id] {
      arrow::RecordBatchPtr rows = unit.batches.size() == 1
                                       ? unit.batches.front()
                                       : concat_columns(unit.batches.front()->schema(), unit.batches);
      return build_indexes_of(table, rows, *inline_indexes, table_path, ppath, data_path, segment_id,
                              /*hold_bundle=*/true);
    });
  }
  std::string dir = base::join_path(table_path, ppath);
  if (!base::is_remote_location(dir)) {
    object_store::make_directories(dir);  // the segment write checks again and reports
  }
  segment::SegmentDescriptor descriptor;
  descriptor.location = dir;
  descriptor.segment_id = segment_id;
  segment::SegmentIndexBuilder builder(std::move(descriptor));
  builder.store = table.store();
  builder.indexed_columns = bloom_columns;
  FlushedSegment out;
  std::vector<metadata::IndexFile> index_files;  // the inline build's, once it succeeded
  {
    segment::write_segment_file(builder, unit.batches);
    if (indexes) {
      auto handle = std::move(*indexes);
      indexes.reset();
      try {
        BuiltIndexes built = handle.join();
        if (built.bundle) {
          out.bundle_put = rt::spawn_blocking([store = table.store(), bundle = std::move(*built.bundle)]() mutable {
            return segment::store_bundle(store, std::move(bundle), /*offer=*/true);
          });
        }
        index_files = std::move(built.files);
        out.indexed = true;
      } catch (const std::exception&) {
        // As a background build that fails: the segment goes without indexes and is
        // searched row by row.
        base::log::error(kWriteTarget, "Index building failed for segment {}", segment_id);
      }
    }
  }
  out.entry = builder.manifest_entry();
  if (out.indexed) out.entry.index_files = std::move(index_files);
  out.entry.first_row_id = unit.first_row_id;
  out.entry.partition_values = unit.values;
  out.local_files = builder.generated_files.get();
  out.segment_id = std::move(segment_id);
  out.batches = unit.batches;
  out.values = unit.values;
  return out;
}

std::size_t flush_parallelism(const Table& table) {
  std::size_t limit = table.query_config().max_parallel_segments.value_or(0);
  if (limit == 0) limit = rt::available_parallelism();
  if (limit == 0) limit = 16;
  return std::min(limit, kMaxParallelSegments);
}

// Every unit's outcome; the first failure (in completion order) is rethrown after
// all tasks have ended.
std::vector<FlushedSegment> run_flush_tasks(const Table& table, const std::vector<FlushUnit>& units,
                                            const std::string& table_path, const std::vector<std::string>& bloom,
                                            const IndexSettings* inline_indexes) {
  const std::uint64_t inline_rows = inline_indexes ? inline_index_max_rows() : 0;
  const std::size_t limit = flush_parallelism(table);
  std::deque<rt::JoinHandle<FlushedSegment>> running;
  std::vector<FlushedSegment> done;
  std::exception_ptr failure;
  auto collect = [&] {
    try {
      done.push_back(running.front().join());
    } catch (const base::Error&) {
      if (!failure) failure = std::current_exception();
    } catch (const std::exception& e) {
      if (!failure) {
        failure = std::make_exception_ptr(
            base::Error(rt::exception_text(std::current_exception())).add_context("Flush task panicked"));
      }
      (void)e;
    }
    running.pop_front();
  };
  for (const auto& unit : units) {
    if (running.size() >= limit) collect();
    std::uint64_t rows = 0;
    for (const auto& b : unit.batches) rows += static_cast<std::uint64_t>(b->num_rows());
    const IndexSettings* settings = rows > 0 && rows <= inline_rows ? inline_indexes : nullptr;
    running.push_back(rt::spawn_blocking([&table, &unit, &table_path, &bloom, settings] {
      return write_unit(table, unit, table_path, bloom, settings);
    }));
  }
  while (!running.empty()) collect();
  if (failure) std::rethrow_exception(failure);
  return done;
}

// ---- Staged upload ------------------------------------------------------------

void upload_staged(const Table& table, const std::vector<std::pair<std::string, std::string>>& staged) {
  for (const auto& entry : staged) {
    const std::string& local = entry.first;
    const std::string& key = entry.second;
    std::ifstream in(local, std::ios::binary);
    if (!in) {
      throw base::Error::from(base::IoError::from_errno(errno))
          .add_context("Failed to open local staged file for upload: " + local);
    }
    auto upload = base::with_context("Failed to initiate multipart upload to {}", key, [&] {
      return table.store()->put_multipart_opts(object_store::Path::parse(key), {});
    });
    std::vector<char> buffer(kPartSize);
    std::uint64_t sent = 0;
    for (;;) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      std::streamsize n = in.gcount();
      if (in.bad()) {
        throw base::Error::from(base::IoError::from_errno(EIO))
            .add_context("Failed to read local staged file: " + local);
      }
      if (n <= 0) break;
      base::with_context("Failed to upload part to {}", key, [&] {
        upload->put_part(object_store::Bytes(std::string(buffer.data(), static_cast<std::size_t>(n))));
      });
      sent += static_cast<std::uint64_t>(n);
      if (in.eof()) break;
    }
    base::with_context("Failed to complete multipart upload to {}", key, [&] { upload->complete(); });
    base::log::info(kWriteTarget, "Successfully uploaded staged file {} ({} bytes) to {}", local, sent, key);
    std::error_code ec;
    fs::remove(local, ec);  // a leftover local copy is harmless
  }
}

// ---- Manifest commit ----------------------------------------------------------

// The schema a flush records when the table's schema differs from the last one of
// `base`: field ids kept by name (new columns get new ids), the primary key kept.
// Whether `schema` has the columns of `table_schema`, in order, by name, type and
// nullability, and with `by_id` by field id as well (a column without one differs).
bool same_fields(const metadata::Schema& schema, const arrow::Schema& table_schema, bool by_id) {
  auto recorded = metadata::iceberg_to_arrow(schema.fields);
  if (recorded->num_fields() != table_schema.num_fields()) return false;
  for (int i = 0; i < table_schema.num_fields(); ++i) {
    const auto& a = *recorded->field(i);
    const auto& b = *table_schema.field(i);
    if (a.name() != b.name() || !a.type()->equals(*b.type()) || a.nullable() != b.nullable()) return false;
    if (by_id && metadata::arrow_to_iceberg(b, 0).id != schema.fields[static_cast<std::size_t>(i)].id) return false;
  }
  return true;
}

std::optional<metadata::Schema> schema_to_record(
    const metadata::Manifest& base, const arrow::Schema& table_schema,
    const std::map<std::string, std::vector<metadata::IndexAlgorithm>>& configs) {
  const metadata::Schema* last = base.schemas.empty() ? nullptr : &base.schemas.back();
  if (last && same_fields(*last, table_schema, false)) return std::nullopt;
  // Columns that are, field ids and all, those of an earlier schema of the table are
  // no change of this writer's: another process changed the schema since this handle
  // read it. The rows are written under those field ids, which the newer schema reads
  // (a column added since reads as null), and the newer schema stays; recording this
  // one would drop what the other process added. A column this writer added itself
  // has no field id yet.
  for (std::size_t i = 0; i + 1 < base.schemas.size(); ++i) {
    if (same_fields(base.schemas[i], table_schema, true)) return std::nullopt;
  }
  std::int32_t next_id = base.last_column_id;
  std::int32_t schema_id = 0;
  for (const auto& s : base.schemas) {
    schema_id = std::max(schema_id, s.schema_id + 1);
    if (auto m = s.max_top_level_id()) next_id = std::max(next_id, *m);
  }
  metadata::Schema out;
  out.schema_id = schema_id;
  for (const auto& f : table_schema.fields()) {
    std::int32_t id = 0;
    if (last) {
      if (const metadata::SchemaField* known = last->find_field(f->name())) id = known->id;
    }
    if (id == 0) {
      metadata::SchemaField probe = metadata::arrow_to_iceberg(*f, 0);
      id = probe.id != 0 ? probe.id : ++next_id;
    }
    metadata::SchemaField field = metadata::arrow_to_iceberg(*f->with_metadata({}), id);
    if (auto it = configs.find(f->name()); it != configs.end() && !it->second.empty()) field.indexes = it->second;
    out.fields.push_back(std::move(field));
  }
  if (last) {
    for (std::int32_t id : last->identifier_field_ids) {
      bool present = std::any_of(out.fields.begin(), out.fields.end(), [&](const auto& f) { return f.id == id; });
      if (present) out.identifier_field_ids.push_back(id);
    }
  }
  return out;
}

std::string join_ids(const std::vector<wal::Uuid>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id.to_string();
  }
  return out;
}

// Gives the table's columns the field ids the committed schema assigned them.
void adopt_field_ids(const Table& table, const metadata::Schema& recorded) {
  auto& cell = table.cells().schema;
  std::unique_lock lock(cell.lock);
  arrow::FieldVector fields = cell.value->fields();
  bool changed = false;
  for (auto& f : fields) {
    if (f->metadata().count(metadata::kIcebergIdKey)) continue;
    if (const metadata::SchemaField* sf = recorded.find_field(f->name())) {
      arrow::KeyValueMetadata md = f->metadata();
      md[metadata::kIcebergIdKey] = std::to_string(sf->id);
      f = f->with_metadata(std::move(md));
      changed = true;
    }
  }
  if (changed) cell.value = arrow::schema(std::move(fields), cell.value->metadata());
}

struct CommitResult {
  metadata::Manifest committed;
  std::vector<wal::Uuid> recorded_ids;
  // The location as the creation was given it, when this commit created the table.
  std::optional<std::string> created_at;
};

// The newest version to commit on. This process's number of it may lag behind a
// DROP TABLE of another process: its version file is then gone, and a commit on it
// would make the directory again and bring back a table that nobody created.
metadata::Manifest newest_still_there(const Table& table, const manifest::ManifestManager& manager) {
  metadata::Manifest latest = manager.load_latest_to_write().first;
  if (latest.version != 0) {
    try {
      manager.store()->head(manager.version_path(latest.version));
      return latest;
    } catch (const base::Error& e) {
      if (!object_store::is_not_found(e)) throw;
    }
    cache::latest_version_cache().invalidate(manager.latest_version_key());
    latest = manager.load_latest().first;
  }
  if (latest.version == 0 && table.cells().had_version.load()) {
    base::fail("Table '{}' no longer exists: it was dropped", table.location());
  }
  return latest;
}

CommitResult commit_flush(const Table& table, const manifest::ManifestManager& manager,
                          std::vector<metadata::ManifestEntry> entries, const std::vector<wal::Uuid>& tx_ids,
                          const IndexSettings& settings, std::function<void()> before_publish,
                          std::function<void(std::uint64_t, const metadata::Manifest&)> check_base) {
  // A table whose first version is still to be written gets it from this commit,
  // built on the version its creation would have written.
  TableCells::PendingCreation& creation = table.cells().creation;
  std::unique_lock creating(creation.mutex);
  std::shared_ptr<const metadata::Manifest> first = creation.first;
  if (!first) creating.unlock();
  // A manifest that cannot be read fails the flush: going on from an empty one would
  // renumber the schemas and lose the primary key.
  metadata::Manifest latest;
  if (first) {
    latest = *first;
  } else {
    latest = newest_still_there(table, manager);
  }
  arrow::SchemaPtr table_schema = table.schema();

  mcommit::ManifestCommit change;
  if (first) change.creates = *first;
  change.added_entries = std::move(entries);
  std::optional<metadata::Schema> recorded = schema_to_record(latest, *table_schema, settings.configs);
  if (recorded) {
    std::vector<metadata::Schema> schemas = latest.schemas;
    schemas.push_back(*recorded);
    change.schemas = std::move(schemas);
    change.current_schema_id = recorded->schema_id;
  }
  if (auto order = table.sort_order()) {
    change.sort_orders = std::vector<metadata::SortOrder>{*order};
    change.default_sort_order_id = order->order_id;
  }
  change.format_version = table.cells().format_version.load();
  change.before_publish = std::move(before_publish);
  change.check_base = std::move(check_base);
  // The version's entry is synced with the Iceberg publication's (SegmentStage::commit):
  // one journal commit fewer between the version and the metadata file.
  change.defer_version_entry = true;

  // The flushed transactions, and those of earlier flushes whose log records may
  // still be on disk: a replay skips every one of them.
  CommitResult result;
  for (const auto& id : tx_ids) {
    if (std::find(result.recorded_ids.begin(), result.recorded_ids.end(), id) == result.recorded_ids.end()) {
      result.recorded_ids.push_back(id);
    }
  }
  for (const auto& id : table.cells().committed_unreleased_tx.get()) {
    if (std::find(result.recorded_ids.begin(), result.recorded_ids.end(), id) == result.recorded_ids.end()) {
      result.recorded_ids.push_back(id);
    }
  }
  if (!result.recorded_ids.empty()) {
    std::string ids = join_ids(result.recorded_ids);
    change.property_updates = std::unordered_map<std::string, std::string>{
        {kCommittedWalTx, ids}, {wal_files::committed_wal_tx_key(table.cells().wal->wal.dir()), ids}};
  }
  // Another writer may change the schemas between this load and the commit: the
  // schema is then decided again on the version the commit is built on, never by
  // putting back the list read here.
  std::vector<metadata::Schema> loaded_schemas = latest.schemas;
  change.finish_version = [loaded_schemas, table_schema, configs = settings.configs](const metadata::Manifest& base,
                                                                                     metadata::Manifest& next) {
    if (base.schemas == loaded_schemas) return;
    next.schemas = base.schemas;
    next.current_schema_id = base.current_schema_id;
    if (auto s = schema_to_record(base, *table_schema, configs)) {
      next.schemas.push_back(*s);
      next.current_schema_id = s->schema_id;
      if (auto m = s->max_top_level_id()) next.last_column_id = std::max(next.last_column_id, *m);
    }
  };
  if (recorded) {
    if (auto m = recorded->max_top_level_id()) change.last_column_id = std::max(latest.last_column_id, *m);
  }

  crash::check(crash::CrashBoundary::ManifestCommit);
  result.committed = mcommit::commit_entry(manager, change);
  table.cells().had_version = true;
  if (first) {
    creation.first.reset();
    result.created_at = creation.location;
  }
  if (!result.committed.schemas.empty()) adopt_field_ids(table, result.committed.schemas.back());
  return result;
}

// ---- Background index builds ---------------------------------------------------

// The rows of a written segment read back from its data file.
arrow::RecordBatchPtr read_segment_back(const Table& table, const std::string& ppath, const std::string& segment_id) {
  SegmentReadRequest read(base::join_path(table.location(), ppath), segment_id);
  auto stream = segment_scan(read, table.store(), table.location());
  std::vector<arrow::RecordBatchPtr> parts;
  while (auto b = stream->next()) parts.push_back(std::move(b));
  if (parts.empty()) base::fail("segment {} holds no rows", segment_id);
  return parts.size() == 1 ? parts.front() : arrow::compute::concat_batches(parts.front()->schema(), parts);
}

// One pending build fewer; searches waiting for the builds learn it.
void finish_index_build(const Table& table) {
  Table::count_index_builds(table.cells(), 0, 1);
}

// A segment's entry with its indexes attached, and the offer of their bundle's bytes
// to the warming that follows.
struct AttachedIndexes {
  metadata::ManifestEntry entry;
  cache::WrittenObject offered;
};

// The segment's entry with its indexes once they are attached; nothing when the
// build or the attach failed. `built` runs once the indexes are built and stored,
// before the commit that attaches them.
std::optional<AttachedIndexes> build_segment_indexes(Table table, IndexBuildRequest request, IndexSettings settings,
                                                     std::string table_path, manifest::ManifestManager manager,
                                                     const std::function<void()>& built_indexes) {
  const std::string ppath = partition::partition_path(table.partition_spec(), request.values);
  std::vector<metadata::IndexFile> files;
  cache::WrittenObject offered;
  try {
    // A streamed write does not keep its rows until its commit: each build reads
    // its segment back.
    arrow::RecordBatchPtr rows;
    if (request.batches.empty()) {
      rows = read_segment_back(table, ppath, request.segment_id);
    } else if (request.batches.size() == 1) {
      rows = request.batches.front();
    } else {
      // Joined here, in the background, rather than on the flush's path.
      rows = concat_columns(request.batches.front()->schema(), request.batches);
    }
    request.batches.clear();
    BuiltIndexes built =
        build_indexes_of(table, rows, settings, table_path, ppath, request.entry.file_path, request.segment_id);
    files = std::move(built.files);
    offered = std::move(built.offered);
  } catch (const std::exception&) {
    base::log::error(kWriteTarget, "Index building failed for segment {}", request.segment_id);
    built_indexes();
    return std::nullopt;
  }
  built_indexes();
  metadata::ManifestEntry entry = request.entry;
  entry.index_files = files;
  try {
    // Attached to the entry as it stands now: delete files added meanwhile stay, and
    // a segment removed meanwhile (truncated, compacted) is not brought back.
    std::vector<std::string> configured;
    for (const auto& [column, algorithms] : settings.configs) configured.push_back(column);
    mcommit::attach_segment_indexes(manager, {entry}, {}, configured);
    base::log::info(kWriteTarget, "Successfully attached {} indexes to manifest for segment {}", files.size(),
                    entry.file_path);
  } catch (const base::Error& e) {
    base::log::error(kWriteTarget, "Failed to attach indexes for segment {}: {}", entry.file_path, e.what());
    return std::nullopt;
  }
  return AttachedIndexes{std::move(entry), std::move(offered)};
}

// What the first searches and filtered reads of the segment open, opened into the
// caches ahead of them.
void warm_segment_reader(const reader::HybridReader& segment) {
  reader::scan::warm_index_caches(segment);
  reader::filter::warm_predicate_indexes(segment);
  try {
    reader::scan::warm_narrow_columns(segment);
  } catch (const std::exception& e) {
    base::log::debug(kWriteTarget, "Columns of segment {} not decoded ahead of reads: {}", segment.segment_id,
                     e.what());
  }
}

// The first search after a write would read the new indexes back from their bundle
// on its own path; they are opened into the caches here instead.
void warm_attached_indexes(const Table& table, const metadata::ManifestEntry& entry) { warm_segment(table, entry); }

// The thread that opens new segments' indexes ahead of searches: of the lowest
// priority, so that it takes mostly processor time nothing else wants (with one
// processor, the waits for syncs and for the caller's next statement).
rt::Runtime& warm_pool() {
  static rt::Runtime pool = [] {
    try {
      return rt::Runtime(1, "index-warm");  // kept for the life of the process, as the build pool
    } catch (const std::exception&) {
      base::detail::rethrow_with_context("Failed to build the index warm-up thread");
    }
  }();
  return pool;
}

void lower_own_priority() {
#if defined(__linux__)
  // The nice value is the calling thread's own on Linux. Not idle scheduling: a
  // search may wait for a load this thread runs (the caches share loads).
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);  // else it runs as any thread
#endif
}

// The indexes of segments committed with them are opened into the caches off the
// writer's path, as a background build opens the ones it attaches: the first search
// after a load of many small segments would otherwise open every one on its own path.
// A search that comes first opens them itself; the task is detached, and counted
// with the process's index builds, so that a wait for every build also waits for it.
// `offered` holds the offers of their bundles' bytes until they are opened.
void warm_in_background(const Table& table, std::vector<metadata::ManifestEntry> entries,
                        std::vector<cache::WrittenObject> offered) {
  Table::count_process_index_builds(1, 0);
  try {
    warm_pool().spawn([table, entries = std::move(entries), offered = std::move(offered)]() mutable {
      lower_own_priority();
      {
        index::SerialScope serial;
        for (const auto& entry : entries) warm_attached_indexes(table, entry);
        offered.clear();
      }
      Table::count_process_index_builds(0, 1);
    });
  } catch (...) {
    Table::count_process_index_builds(0, 1);
    throw;
  }
}

bool warm_on_open_enabled() {
  auto v = env::var("ROZU_WARM_ON_OPEN");
  return !v || env::trim_unicode(*v) != "0";
}

// The table locations whose segments' indexes were offered for warming on open.
bool first_warming_of(const std::string& location) {
  static std::mutex lock;
  static std::set<std::string>* seen = new std::set<std::string>();  // never destroyed: the task may end at exit
  std::lock_guard guard(lock);
  return seen->insert(location).second;
}

// Rows kept in memory by builds waiting for a permit, past which a waiting build
// reads its segment back from its data file when it starts: a writer that outruns
// the builds queues their segments, not their rows.
constexpr std::uint64_t kWaitingBuildRowsBytes = std::uint64_t{256} << 20;

std::uint64_t rows_bytes(const std::vector<arrow::RecordBatchPtr>& batches) {
  arrow::MemoryTally tally;
  for (const auto& b : batches) {
    if (b) tally.add(*b);
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(tally.total(), 0));
}

}  // namespace

void warm_segment(const Table& table, const metadata::ManifestEntry& entry) {
  try {
    warm_segment_reader(
        query::segment_reader(query::TableAccess{table.store(), table.location(), table.schema()}, entry));
  } catch (const std::exception& e) {
    base::log::debug(kWriteTarget, "Indexes of segment {} not opened ahead of searches: {}", entry.file_path,
                     e.what());
  }
}

void warm_opened_table(const Table& table) {
  if (!warm_on_open_enabled()) return;
  if (!first_warming_of(table.location())) return;
  query::TableAccess access{table.store(), table.location(), table.schema()};
  // The task holds the table's store, not its handle: a handle kept alive would keep
  // its log open after the caller closed the table.
  Table::count_process_index_builds(1, 0);
  try {
    warm_pool().spawn([access = std::move(access)] {
      lower_own_priority();
      try {
        index::SerialScope serial;
        manifest::ManifestManager manager(access.store, "", access.location);
        for (const auto& entry : manager.latest().entries) {
          if (reader::scan::index_caches_are_full()) {
            base::log::debug(kWriteTarget, "Index caches full: the rest of {} is opened by its searches",
                             access.location);
            break;
          }
          if (entry.index_files.empty()) continue;
          try {
            warm_segment_reader(query::segment_reader(access, entry));
          } catch (const std::exception& e) {
            base::log::debug(kWriteTarget, "Indexes of segment {} not opened ahead of searches: {}",
                             entry.file_path, e.what());
          }
        }
      } catch (const std::exception& e) {
        base::log::debug(kWriteTarget, "Indexes of {} not opened ahead of searches: {}", access.location, e.what());
      }
      Table::count_process_index_builds(0, 1);
    });
  } catch (const std::exception& e) {
    Table::count_process_index_builds(0, 1);
    base::log::debug(kWriteTarget, "Indexes of {} not opened ahead of searches: {}", table.location(), e.what());
  }
}

namespace {

// The task of a build holding its permit: builds the segment's indexes, lets the
// permit go once they are stored, attaches and opens them.
rt::JoinHandle<void> spawn_index_build(const Table& table, IndexBuildRequest request, const IndexSettings& settings,
                                       const std::string& table_path, const manifest::ManifestManager& manager,
                                       rt::SemaphorePermit permit) {
  auto held = std::make_shared<rt::SemaphorePermit>(std::move(permit));
  auto body = [table, request = std::move(request), settings, table_path, manager, held]() mutable {
    // The next build need not wait while this one's indexes are attached (a commit,
    // whose syncs may take long on a busy disk) and opened.
    auto attached = build_segment_indexes(table, std::move(request), std::move(settings), std::move(table_path),
                                          std::move(manager), [&held] { held->release(); });
    held->release();
    if (attached) warm_attached_indexes(table, attached->entry);
    attached.reset();  // the bundle's bytes go once its indexes are open
    finish_index_build(table);
  };
  return table.runtime() ? table.runtime()->spawn(std::move(body)) : rt::spawn(std::move(body));
}

// Counts the builds left waiting as finished (as failed builds are) when nothing
// will start them.
void give_up_waiting_builds(TableCells& cells) {
  auto& queue = cells.index_build_queue;
  std::size_t left = 0;
  {
    std::lock_guard lock(queue.mu);
    left = queue.waiting.size();
    queue.waiting.clear();
    queue.kept_bytes = 0;
    queue.dispatching = false;
  }
  if (left == 0) return;
  Table::count_index_builds(cells, 0, left);
}

// Takes each permit of the table's gate as it comes free and starts the oldest
// waiting build with it, until none waits; then waits for the builds it started, so
// that its own end is theirs (joining a table's background tasks waits for every
// build). A blocking task of its own: neither a writer nor a runtime worker waits
// for a permit.
void dispatch_index_builds(const Table& table) {
  TableCells& cells = table.cells();
  auto& queue = cells.index_build_queue;
  std::vector<rt::JoinHandle<void>> started;
  while (true) {
    std::optional<rt::SemaphorePermit> permit;
    {
      rt::BlockingRegion region;
      permit = cells.index_build_gate.acquire();
    }
    if (!permit) {
      give_up_waiting_builds(cells);  // a closed gate starts nothing more
      break;
    }
    TableCells::IndexBuildQueue::Waiting next;
    {
      std::lock_guard lock(queue.mu);
      if (queue.waiting.empty()) {
        queue.dispatching = false;
        break;
      }
      next = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      queue.kept_bytes -= std::min(queue.kept_bytes, next.kept_bytes);
    }
    try {
      started.push_back(next.start(std::move(*permit)));
    } catch (const std::exception& e) {
      base::log::error(kWriteTarget, "Index build not started: {}", e.what());
      finish_index_build(table);
    }
  }
  for (auto& h : started) {
    try {
      h.join();
    } catch (...) {
      // A build's failure is its own: it logged it and counted itself finished.
    }
  }
}

void start_index_builds(const Table& table, std::vector<IndexBuildRequest> requests, const IndexSettings& settings,
                        const std::string& table_path, const manifest::ManifestManager& manager) {
  if (requests.empty()) return;
  TableCells& cells = table.cells();
  // Pending from the commit on, also while they wait for a permit.
  Table::count_index_builds(cells, requests.size(), 0);
  auto& queue = cells.index_build_queue;
  std::vector<rt::JoinHandle<void>> handles;
  bool dispatch = false;
  {
    std::lock_guard lock(queue.mu);
    for (auto& request : requests) {
      // Started at once while a permit is free and none waits before it.
      if (!queue.dispatching && queue.waiting.empty()) {
        if (auto permit = cells.index_build_gate.try_acquire()) {
          try {
            handles.push_back(
                spawn_index_build(table, std::move(request), settings, table_path, manager, std::move(*permit)));
          } catch (const std::exception& e) {
            base::log::error(kWriteTarget, "Index build not started: {}", e.what());
            finish_index_build(table);
          }
          continue;
        }
      }
      std::uint64_t kept = rows_bytes(request.batches);
      if (queue.kept_bytes > 0 && queue.kept_bytes + kept > kWaitingBuildRowsBytes) {
        request.batches.clear();
        kept = 0;
      }
      queue.kept_bytes += kept;
      auto queued = std::chrono::steady_clock::now();
      auto start = [table, request = std::move(request), settings, table_path, manager,
                    queued](rt::SemaphorePermit permit) mutable {
        telemetry::metrics::index_build_gate_wait_seconds().observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - queued).count());
        return spawn_index_build(table, std::move(request), settings, table_path, manager, std::move(permit));
      };
      queue.waiting.push_back({std::move(start), kept});
    }
    if (!queue.waiting.empty() && !queue.dispatching) {
      queue.dispatching = true;
      dispatch = true;
    }
  }
  if (dispatch) {
    try {
      handles.push_back(rt::spawn_blocking([table] { dispatch_index_builds(table); }));
    } catch (...) {
      give_up_waiting_builds(cells);
    }
  }
  std::lock_guard lock(cells.background_tasks_lock);
  for (auto& h : handles) cells.background_tasks.push_back(std::move(h));
}

// ---- The flush ----------------------------------------------------------------

void flush_impl(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches,
                const std::vector<wal::Uuid>& wal_tx_ids, const wal::WalSeal& covered_log_files,
                const std::function<void()>& on_committed, FlushResult& result) {
  if (batches.empty()) return;
  SegmentStage stage(table);
  stage.add(batches);
  stage.commit(wal_tx_ids, covered_log_files, on_committed, result);
}

}  // namespace

struct SegmentStage::State {
  explicit State(manifest::ManifestManager m) : manager(std::move(m)) {}
  manifest::ManifestManager manager;
  std::int32_t format_version = 0;
  std::int64_t first_row_id = 0;
  std::int64_t next_row_id = 0;
  std::int64_t sequence = 0;
  std::string table_path;
  bool remote = false;
  IndexSettings settings;
  bool needs_indexes = false;
  std::vector<metadata::ManifestEntry> entries;
  std::vector<IndexBuildRequest> builds;
  // Segments committed with their indexes, as their entries name them.
  std::vector<metadata::ManifestEntry> indexed;
  std::vector<std::string> written;  // local files and uploaded keys, for discard()
  // Stores of bundles built with their segments still running; dropped (detached)
  // when the stage is given up.
  std::vector<rt::JoinHandle<cache::WrittenObject>> bundle_puts;
  // The offers of the stored bundles' bytes, kept for the warming of their indexes.
  std::vector<cache::WrittenObject> offered;
  std::uint64_t added_rows = 0;
  bool keep_rows = true;
  std::function<void(std::uint64_t, const metadata::Manifest&)> check_base;
};

namespace {
std::atomic<CommitObserver> commit_observer{nullptr};
}  // namespace

void set_commit_observer(CommitObserver observer) { commit_observer.store(observer); }

void notify_commit_observer(const Table& table) {
  if (CommitObserver observer = commit_observer.load()) observer(table);
}

void SegmentStage::check_base_with(std::function<void(std::uint64_t, const metadata::Manifest&)> check) {
  state_->check_base = std::move(check);
}

SegmentStage::SegmentStage(const Table& table, bool keep_rows) : table_(table) {
  TableCells& cells = table.cells();
  manifest::ManifestManager manager(table.store(), "", table.location());
  check_opened_table(table, manager);
  const std::int32_t format_version = cells.format_version.load();
  std::uint64_t version = 0;
  std::int64_t next_row_id = 0;
  if (format_version >= 3) {
    manifest::ManifestSnapshot snapshot = manager.latest();
    version = snapshot.version;
    for (const auto& e : snapshot.entries) {
      if (e.first_row_id) next_row_id = std::max(next_row_id, *e.first_row_id + e.record_count);
    }
  } else {
    // Without row lineage only the version number is needed, not every entry.
    version = manager.load_latest_to_write().second;
  }
  state_ = std::make_unique<State>(std::move(manager));
  State& st = *state_;
  st.keep_rows = keep_rows;
  st.format_version = format_version;
  st.next_row_id = next_row_id;
  st.first_row_id = st.next_row_id;
  st.sequence = static_cast<std::int64_t>(version);
  st.table_path = base::local_path_of(table.location());
  st.remote = base::is_remote_location(table.location());
  if (!st.remote) {
    if (std::error_code ec = object_store::make_directories(st.table_path)) {
      throw base::Error::from(base::IoError::from_errno(ec.value()));
    }
  }
  st.settings = index_settings(table);
  // Configured indexes (bitmaps, text, graphs) need the segment's index build too.
  st.needs_indexes = st.settings.auto_vector_column || !st.settings.primary_key.empty() ||
                     !st.settings.vector_columns.empty() || !st.settings.configs.empty();
}

SegmentStage::~SegmentStage() = default;

std::uint64_t SegmentStage::rows() const { return state_->added_rows; }

void SegmentStage::add(const std::vector<arrow::RecordBatchPtr>& batches) {
  State& st = *state_;
  const Table& table = table_;
  std::vector<FlushUnit> units = prepare_units(table, batches, st.format_version, st.next_row_id, st.sequence);
  if (units.empty()) return;
  std::vector<std::string> bloom = st.settings.primary_key;
  std::vector<FlushedSegment> segments =
      run_flush_tasks(table, units, st.table_path, bloom, st.needs_indexes ? &st.settings : nullptr);

  std::vector<std::pair<std::string, std::string>> staged;
  for (auto& seg : segments) {
    std::string ppath = partition::partition_path(table.partition_spec(), seg.values);
    if (!ppath.empty()) {
      seg.entry.file_path = ppath + "/" + seg.entry.file_path;
      // Indexes built beside the data file carry their table-relative paths already.
      if (!seg.indexed) {
        for (auto& f : seg.entry.index_files) f.file_path = ppath + "/" + f.file_path;
      }
    }
    for (const auto& local : seg.local_files) {
      std::string name = fs::path(local).filename().string();
      staged.emplace_back(local, ppath.empty() ? name : ppath + "/" + name);
      st.written.push_back(st.remote ? staged.back().second : local);
    }
    st.entries.push_back(seg.entry);
    if (seg.bundle_put) st.bundle_puts.push_back(std::move(*seg.bundle_put));
    st.added_rows += static_cast<std::uint64_t>(seg.entry.record_count);
    if (seg.indexed) {
      st.indexed.push_back(seg.entry);
    } else if (st.needs_indexes) {
      st.builds.push_back({seg.entry, st.keep_rows ? std::move(seg.batches) : std::vector<arrow::RecordBatchPtr>{},
                           seg.values, seg.segment_id});
    }
  }

  crash::check(crash::CrashBoundary::DataUpload);
  if (st.remote) upload_staged(table, staged);
}

void SegmentStage::commit(const std::vector<wal::Uuid>& wal_tx_ids, const wal::WalSeal& covered_log_files,
                          const std::function<void()>& on_committed, FlushResult& result) {
  State& st = *state_;
  const Table& table = table_;
  TableCells& cells = table.cells();
  result.added_rows = st.added_rows;

  // The bundles are stored by the time the version file names them.
  auto bundles_stored = [&st] {
    std::exception_ptr failure;
    for (auto& put : st.bundle_puts) {
      try {
        st.offered.push_back(put.join());
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    st.bundle_puts.clear();
    if (failure) std::rethrow_exception(failure);
  };
  // Every file the commit and its publication build on is read before the commit
  // point (the version file's create-only write in commit_flush): a damaged one fails
  // the write with nothing committed.
  check_table_metadata(table);
  CommitResult committed =
      commit_flush(table, st.manager, std::move(st.entries), wal_tx_ids, st.settings, bundles_stored, st.check_base);
  st.entries.clear();
  st.written.clear();
  result.committed_version = committed.committed.version;
  if (on_committed) on_committed();
  crash::check(crash::CrashBoundary::ManifestVisible);
  for (const auto& entry : st.indexed) {
    base::log::info(kWriteTarget, "Successfully attached {} indexes to manifest for segment {} (built with its data)",
                    entry.index_files.size(), entry.file_path);
  }
  if (!st.indexed.empty()) {
    cells.index_builds_done.notify_waiters();
    warm_in_background(table, std::move(st.indexed), std::move(st.offered));
  }
  st.indexed.clear();
  st.offered.clear();

  // Past the commit point the write stands: what fails from here on is answered as a
  // warning beside its success.
  const std::uint64_t version = committed.committed.version;
  bool later = false;
  auto after_commit = [&](std::string_view step, const std::function<void()>& run) {
    try {
      run();
    } catch (...) {
      later = true;
      report_warning(committed_but(version, step, base::Error::from_current_exception().text()));
    }
  };
  after_commit("starting the index builds of its segments", [&] {
    start_index_builds(table, std::move(st.builds), st.settings, st.table_path, st.manager);
  });
  notify_commit_observer(table);
  after_commit("publishing its Iceberg snapshot", [&] {
    SnapshotPublication publication;
    publication.committed = committed.committed;
    publication.operation = "append";
    publication.added_rows = static_cast<std::int64_t>(result.added_rows);
    if (st.format_version > 2) publication.first_row_id = st.first_row_id;
    publication.created_at = committed.created_at;
    publish_snapshot(table, publication);
  });
  // The version file's entry was left to the publication's hint, which syncs it; a
  // publication that wrote nothing (or failed) leaves it to this sync. Either way it
  // is durable before the flush returns or its log files go.
  after_commit("syncing its directory entries", [] { object_store::sync_deferred_entries(); });
  // The log keeps the records; the committed ids stay recorded in later commits
  // until a truncation removes them.
  auto keep_recorded = [&] {
    auto& unreleased = cells.committed_unreleased_tx;
    std::unique_lock lock(unreleased.lock);
    for (const auto& id : wal_tx_ids) {
      if (std::find(unreleased.value.begin(), unreleased.value.end(), id) == unreleased.value.end()) {
        unreleased.value.push_back(id);
      }
    }
  };
  if (later) {
    // The log files stay: the next open skips their committed records.
    keep_recorded();
    return;
  }

  crash::check(crash::CrashBoundary::WalTruncate);
  wal::WalCheckpoint checkpoint;
  try {
    // The writer has mostly drained while the segments were written; its lock is
    // not held meanwhile, so writes go on logging.
    checkpoint.files = covered_log_files.files();
  } catch (const base::Error& e) {
    // The rows are committed: the flush stands, its log files stay in place.
    base::log::warn(kWriteTarget, "Flush committed, its log files left in place: {}", e.what());
    keep_recorded();
    return;
  }
  {
    std::lock_guard wal_lock(cells.wal->mutex);
    cells.wal->wal.truncate(checkpoint);
  }
  // Every record of the recorded transactions lay in the removed files.
  auto& unreleased = cells.committed_unreleased_tx;
  std::unique_lock lock(unreleased.lock);
  std::erase_if(unreleased.value, [&](const wal::Uuid& id) {
    return std::find(committed.recorded_ids.begin(), committed.recorded_ids.end(), id) != committed.recorded_ids.end();
  });
}

void SegmentStage::discard() {
  State& st = *state_;
  for (const auto& f : st.written) {
    if (st.remote) {
      try {
        table_.store()->delete_object(object_store::Path::parse(f));
      } catch (const base::Error&) {
        // Best effort: a file no manifest names is never read.
      }
    } else {
      std::error_code ec;
      fs::remove(f, ec);  // best effort, as above
    }
  }
  st.written.clear();
  st.entries.clear();
  st.builds.clear();
  st.indexed.clear();
  st.bundle_puts.clear();
  st.offered.clear();
}

void check_opened_table(const Table& table, const manifest::ManifestManager& manager) {
  const std::string& opened = table.cells().opened_identity;
  if (opened.empty() || manager.identity().empty() || manager.identity() == opened) return;
  base::fail("Table '{}' was dropped and created again by another process since this handle opened it: "
             "nothing was written",
             table.location());
}

BufferSnapshot snapshot_write_buffer(const Table& table) {
  TableCells& cells = table.cells();
  BufferSnapshot out;
  std::unique_lock append(cells.append_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    append.lock();
  }
  {
    std::shared_lock lock(cells.write_buffer.lock);
    out.entries = cells.write_buffer.value.size();
    for (const auto& e : cells.write_buffer.value) {
      out.batches.push_back(e.batch);
      out.tx_ids.push_back(e.tx_id);
    }
  }
  if (out.entries == 0) return out;
  {
    std::shared_lock lock(cells.index_state.memory_index->lock);
    if (cells.index_state.memory_index->index) out.index_rows = cells.index_state.memory_index->index->count;
  }
  // Seals the log files: they hold exactly the records of what was logged so far,
  // and every later write goes to a new file. The writer closes them behind the
  // records still queued while the flush writes its segments.
  std::lock_guard wal_lock(cells.wal->mutex);
  out.covered_log_files = cells.wal->wal.seal();
  return out;
}

void release_flushed(const Table& table, const BufferSnapshot& snapshot) {
  TableCells& cells = table.cells();
  std::lock_guard append(cells.append_lock);
  {
    std::unique_lock lock(cells.write_buffer.lock);
    auto& buffer = cells.write_buffer.value;
    buffer.erase(buffer.begin(),
                 buffer.begin() + static_cast<std::ptrdiff_t>(std::min(snapshot.entries, buffer.size())));
  }
  auto& memory = *cells.index_state.memory_index;
  std::unique_lock lock(memory.lock);
  if (!memory.index) return;
  if (snapshot.index_rows >= memory.index->count) {
    memory.index.reset();
    return;
  }
  // Only the flushed rows' vectors go; those of later writes stay searchable.
  memory.index->drop_front(snapshot.index_rows);
}

FlushOutcome flush_batches(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches,
                           const std::vector<wal::Uuid>& wal_tx_ids, const wal::WalSeal& covered_log_files,
                           const std::function<void()>& on_committed) {
  base::log::Span span(kWriteTarget, "flush_async");
  FlushOutcome out;
  try {
    flush_impl(table, batches, wal_tx_ids, covered_log_files, on_committed, out.result);
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

void flush(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches,
           const std::vector<wal::Uuid>& wal_tx_ids, const wal::WalSeal& covered_log_files) {
  FlushOutcome outcome = flush_batches(table, batches, wal_tx_ids, covered_log_files);
  if (outcome.error) std::rethrow_exception(outcome.error);
}

void commit_locked(const Table& table) {
  TableCells& cells = table.cells();
  std::unique_lock flush(cells.flush_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    flush.lock();
  }
  BufferSnapshot snapshot = snapshot_write_buffer(table);
  if (snapshot.entries == 0) return;
  bool released = false;
  FlushOutcome outcome = flush_batches(table, snapshot.batches, snapshot.tx_ids, snapshot.covered_log_files, [&] {
    release_flushed(table, snapshot);
    released = true;
  });
  if (released) {
    table.publish_change_events(snapshot.batches);
    detail::wake_backpressure();
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
}

void commit(const Table& table) {
  base::log::Span span(kWriteTarget, "commit_async");
  std::shared_lock lock(table.cells().table_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    lock.lock();
  }
  commit_locked(table);
}

namespace {

constexpr std::uint64_t kDefaultFlushTargetMb = 32;
constexpr std::chrono::milliseconds kDefaultFlushIdle{0};
// Writes that keep coming hold a flush back at most this many idle periods.
constexpr int kMaxIdlePeriods = 10;
// How often a waiting flush checks whether anyone else still holds its table.
constexpr std::chrono::milliseconds kHandleCheck{100};

std::uint64_t buffered_bytes(const Table& table) {
  const auto& buffer = table.cells().write_buffer;
  std::shared_lock lock(buffer.lock);
  std::uint64_t bytes = 0;
  for (const auto& e : buffer.value)
    bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(e.batch->memory_size(), 0));
  // An entry without bytes (rows of no columns) still waits for a commit.
  return buffer.value.empty() ? 0 : std::max<std::uint64_t>(bytes, 1);
}

// The table's background flush: commits when the buffer is due, ends once it is
// empty or nobody else holds the table.
void background_flush_task(Table table) {
  auto& bf = table.cells().background_flush;
  const std::uint64_t target = flush_target_bytes();
  const auto idle = flush_idle();
  for (;;) {
    {
      std::unique_lock lock(bf.mu);
      for (;;) {
        const std::uint64_t bytes = buffered_bytes(table);
        if (bytes == 0) {
          bf.running = false;
          base::log::info(kWriteTarget, "Background flush: write buffer of {} committed", table.location());
          return;
        }
        if (table.handle_count() == 1) {
          // Nobody holds the table any more: the rows stay in the log, from which the
          // next opening of the table brings them back, as with the streaming task.
          bf.running = false;
          base::log::debug(kWriteTarget, "All table references dropped, stopping the background flush");
          return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto idle_at = bf.last_write + idle;
        const auto oldest_at = bf.first_write + idle * kMaxIdlePeriods;
        if (bytes >= target || now >= idle_at || now >= oldest_at) break;
        // Woken at least every kHandleCheck: the last other holder of the table lets
        // it go without waking this task, which must then end rather than sleep on.
        rt::BlockingRegion region;
        bf.cv.wait_until(lock, std::min({idle_at, oldest_at, now + kHandleCheck}));
      }
      bf.first_write = std::chrono::steady_clock::now();
    }
    try {
      commit(table);
    } catch (const base::Error& e) {
      // The rows stay buffered and logged: the next write starts a new flush, and a
      // reopening of the table replays them.
      base::log::error(kWriteTarget, "Background flush failed: {}", e.what());
      std::lock_guard lock(bf.mu);
      bf.running = false;
      return;
    }
  }
}

}  // namespace

std::uint64_t flush_target_bytes() {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  std::optional<std::uint64_t> mb = env::unsigned_var("ROZU_FLUSH_TARGET_MB");
  if (!mb || *mb == 0 || *mb > (std::uint64_t{1} << 20)) return kDefaultFlushTargetMb * kMiB;
  return *mb * kMiB;
}

std::chrono::milliseconds flush_idle() {
  std::optional<std::uint64_t> ms = env::unsigned_var("ROZU_FLUSH_IDLE_MS");
  if (!ms || *ms > (std::uint64_t{1} << 31)) return kDefaultFlushIdle;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

void schedule_flush(const Table& table) {
  auto& bf = table.cells().background_flush;
  const std::uint64_t bytes = buffered_bytes(table);
  std::lock_guard lock(bf.mu);
  const auto now = std::chrono::steady_clock::now();
  bf.last_write = now;
  if (bf.running) {
    if (bytes >= flush_target_bytes()) bf.cv.notify_all();
    return;
  }
  if (bytes == 0) return;
  bf.running = true;
  bf.first_write = now;
  rt::JoinHandle<void> handle = rt::spawn_blocking([table]() mutable { background_flush_task(std::move(table)); });
  std::lock_guard tasks(table.cells().background_tasks_lock);
  table.cells().background_tasks.push_back(std::move(handle));
}

void truncate(const Table& table) {
  base::log::Span span(kWriteTarget, "truncate_async");
  TableCells& cells = table.cells();
  std::unique_lock table_lock(cells.table_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    table_lock.lock();
  }
  manifest::ManifestManager manager(table.store(), "", table.location());
  manifest::ManifestSnapshot snapshot = manager.latest();
  mcommit::ManifestCommit change;
  for (const auto& e : snapshot.entries) change.removed_paths.push_back(e.file_path);
  mcommit::commit_entry(manager, change);

  std::lock_guard append(cells.append_lock);
  {
    std::lock_guard wal_lock(cells.wal->mutex);
    base::with_context("Failed to truncate WAL during table truncate", [&] { cells.wal->wal.truncate(); });
  }
  {
    std::unique_lock lock(cells.index_state.memory_index->lock);
    cells.index_state.memory_index->index.reset();
  }
  {
    std::unique_lock lock(cells.write_buffer.lock);
    cells.write_buffer.value.clear();
  }
  cells.committed_unreleased_tx.set({});
  base::log::info(kWriteTarget, "Table truncated: metadata reset, all {} segments removed, buffers cleared.",
                  change.removed_paths.size());
}

}  // namespace vedirivire::core::table::write
