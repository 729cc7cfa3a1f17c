// The commit of a flush and what follows it: the manifest commit of the staged
// segments, the start of their index builds, the Iceberg snapshot and the removal of
// the log records the commit covered; the commits of the write buffer (also in the
// background when it is due) and table truncation.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "core/cache/caches.h"
#include "core/env.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/metadata/arrow_schema.h"
#include "core/segment/data_file.h"
#include "core/table/base/warnings.h"
#include "core/table/handle/change_watchers.h"
#include "core/table/handle/log_presence.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/wal_files.h"
#include "core/table/write/flush_internal.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/write.h"
#include "core/wal/crash_boundary.h"
#include "core/wal/wal.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/object_store/error.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::table::write {

using namespace detail;

namespace detail {
void wake_backpressure();
}

namespace {

namespace mcommit = manifest::manager::commit;

constexpr const char* kCommittedWalTx = "vedirivire.committed_wal_tx";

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

namespace {
std::atomic<CommitObserver> commit_observer{nullptr};
}  // namespace

void set_commit_observer(CommitObserver observer) { commit_observer.store(observer); }

void notify_commit_observer(const Table& table) {
  if (CommitObserver observer = commit_observer.load()) observer(table);
  // Commits replace files, and the caches keep the entries of the replaced ones until
  // they expire: expired entries leave the caches once a minute at most, and the
  // memory freed since goes back to the kernel, on a pool thread, not the committer's.
  static std::atomic<std::int64_t> swept_at_s{0};
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = swept_at_s.load();
  if (now_s - last >= 60 && swept_at_s.compare_exchange_strong(last, now_s)) {
    rt::spawn_blocking([] { core::cache::sweep_caches(); });  // detached
  }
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
  // The staged data files are durable before any version can name them.
  {
    std::vector<rt::JoinHandle<void>> syncs = std::move(st.syncs);
    st.syncs.clear();
    rt::BlockingRegion region;
    rt::join_all(std::move(syncs));
  }
  // Every file the commit and its publication build on is read before the commit
  // point (the version file's create-only write in commit_flush): a damaged one fails
  // the write with nothing committed.
  check_table_metadata(table);
  // From before the commit point until the buffer lets the committed rows go, readers
  // of the buffer wait (this thread excepted): the rows are in one place at a time.
  vedirivire::core::table::detail::ReleasingFlush releasing(cells, on_committed != nullptr);
  CommitResult committed =
      commit_flush(table, st.manager, std::move(st.entries), wal_tx_ids, st.settings, bundles_stored, st.check_base);
  st.entries.clear();
  st.written.clear();
  result.committed_version = committed.committed.version;
  if (on_committed) on_committed();
  releasing.end();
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
std::atomic<std::int64_t> default_flush_idle_ms{0};
// The background flushes running in the process, and whether they are to commit now.
std::mutex running_flushes_mutex;
std::condition_variable running_flushes_cv;
std::size_t running_flushes = 0;
std::atomic<bool> flush_now{false};

struct RunningFlush {
  ~RunningFlush() {
    std::lock_guard lock(running_flushes_mutex);
    --running_flushes;
    running_flushes_cv.notify_all();
  }
};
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
  RunningFlush counted;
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
        if (flush_now.load()) break;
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
  if (!ms || *ms > (std::uint64_t{1} << 31)) return std::chrono::milliseconds(default_flush_idle_ms.load());
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

void commit_background_flushes() {
  flush_now.store(true);
  {
    std::unique_lock lock(running_flushes_mutex);
    rt::BlockingRegion region;
    running_flushes_cv.wait(lock, [] { return running_flushes == 0; });
  }
  flush_now.store(false);
}

void set_default_flush_idle(std::chrono::milliseconds idle) {
  default_flush_idle_ms.store(std::max<std::int64_t>(idle.count(), 0));
}

namespace {
std::mutex wait_condition_mutex;
std::shared_ptr<const std::function<bool()>> wait_condition;
}  // namespace

void set_commit_wait_condition(std::function<bool()> condition) {
  std::lock_guard lock(wait_condition_mutex);
  wait_condition = condition ? std::make_shared<const std::function<bool()>>(std::move(condition)) : nullptr;
}

bool commit_may_wait(const Table& table) {
  if (flush_idle().count() == 0) return false;
  std::shared_ptr<const std::function<bool()>> condition;
  {
    std::lock_guard lock(wait_condition_mutex);
    condition = wait_condition;
  }
  if (condition && !(*condition)()) return false;
  TableCells& cells = table.cells();
  // A subscriber hears of each write's commit as the write is answered.
  if (has_change_watchers(table) || (cells.change_events && cells.change_events->receiver_count() > 0)) return false;
  // Only this process reads the buffer and checks keys against it: another process
  // would read the table without these rows, and could commit a key they hold.
  std::shared_ptr<LogPresence> presence = LogPresence::join(cells.wal->wal.dir(), /*make=*/false);
  if (!presence || !presence->alone()) return false;
  std::shared_lock lock(cells.primary_key_columns.lock);
  return cells.primary_key_columns.value.empty();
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
  {
    std::lock_guard running(running_flushes_mutex);
    ++running_flushes;
  }
  rt::JoinHandle<void> handle = rt::spawn_blocking([table]() mutable { background_flush_task(std::move(table)); });
  std::lock_guard tasks(table.cells().background_tasks_lock);
  // The handles of ended flushes go: a table written for hours starts a flush every
  // few seconds, and each handle of the table counts the list when it is dropped.
  std::erase_if(table.cells().background_tasks,
                [](const rt::JoinHandle<void>& h) { return !h.valid() || h.is_finished(); });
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
