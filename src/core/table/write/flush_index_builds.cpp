// The indexes of flushed segments: built beside a small segment's data file, else in
// the background once committed (as the table's gate lets them start) and attached by
// a commit of their own; and the warm-up that opens them into the caches ahead of
// searches, after a write and on a table's first opening.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "core/cache/written.h"
#include "core/env.h"
#include "core/index/build_inverted/build_inverted.h"
#include "core/index/parallel.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/partition/partition.h"
#include "core/query/driver.h"
#include "core/reader/filter/filter.h"
#include "core/reader/scan/search.h"
#include "core/reader/scan/segment_batches.h"
#include "core/segment/build.h"
#include "core/table/handle/drop_guard.h"
#include "core/table/handle/mod.h"
#include "core/table/read/segment_read.h"
#include "core/table/write/flush_internal.h"
#include "core/table/write/write.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/runtime/runtime.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::table::write {

using namespace detail;

namespace {

namespace mcommit = manifest::manager::commit;

}  // namespace

// ---- Index builds -------------------------------------------------------------

namespace detail {

BuiltIndexes build_indexes_of(const Table& table, const arrow::RecordBatchPtr& rows, const IndexSettings& settings,
                              const std::string& table_path, const std::string& ppath, const std::string& data_path,
                              const std::string& segment_id, bool hold_bundle) {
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

std::uint64_t inline_index_max_rows() { return env::unsigned_var("ROZU_INDEX_INLINE_MAX_ROWS").value_or(4096); }

}  // namespace detail

namespace {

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
  bool built_here = false;
  try {
    // A table dropped meanwhile gets no files: its directory would be made again
    // for them.
    built_here = unless_dropped(table, [&] {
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
    });
  } catch (const std::exception&) {
    base::log::error(kWriteTarget, "Index building failed for segment {}", request.segment_id);
    built_indexes();
    return std::nullopt;
  }
  built_indexes();
  if (!built_here) {
    base::log::info(kWriteTarget, "Index build of segment {} skipped: the table was dropped", request.segment_id);
    return std::nullopt;
  }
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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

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

}  // namespace

namespace detail {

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
  // Ended builds leave the list, which each handle of the table counts when dropped.
  std::erase_if(cells.background_tasks, [](const rt::JoinHandle<void>& h) { return !h.valid() || h.is_finished(); });
  for (auto& h : handles) cells.background_tasks.push_back(std::move(h));
}

}  // namespace detail

}  // namespace vedirivire::core::table::write
