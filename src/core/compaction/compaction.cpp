/*
 * Rewrites a table's small data files into larger ones, or replaces the table's whole content;
 * either way new files are written first and one conditional manifest commit makes them visible.
 * For a compaction, candidates of the newest version are packed into bins, run_bins has
 * compact_bin rewrite them on blocking tasks, and commit_swap exchanges old files for new. A
 * refused swap starts again from planning, while a refused overwrite keeps its written files and
 * repeats only the commit. Both paths take the table lock first, then build one CompactionContext
 * with the schema and index state that write_segment needs for each new file.
 */
#include "core/compaction/compaction.h"
#include "core/compaction/compaction_internal.h"
#include "platform/runtime/request_token.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/clustering/clustering.h"
#include "core/index/build_inverted/build_inverted.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/merge/upsert.h"
#include "core/partition/partition.h"
#include "core/query/driver.h"
#include "core/reader/deletes/position_files.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/search.h"
#include "core/reader/scan/stream.h"
#include "core/segment/build.h"
#include "core/table/base/paths.h"
#include "core/table/base/warnings.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/store.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/upsert.h"
#include "core/table/write/write.h"
#include "core/table/write/write_schema.h"
#include "core/wal/crash_boundary.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/json/json.h"
#include "platform/object_store/object_store.h"
#include "platform/runtime/runtime.h"
#include "telemetry/metrics.h"
#include "telemetry/registry.h"

namespace vedirivire::core::compaction {
namespace {

namespace mcommit = manifest::manager::commit;
using partition::PartitionValues;
constexpr const char* kTarget = "zirodovodora::core::compaction";

// The registry keeps the counter alive for the process.
telemetry::Counter& registered_counter(const char* name, const char* help) {
  auto counter = std::make_shared<telemetry::Counter>();
  telemetry::default_registry().register_metric(
      telemetry::MetricDesc{name, help, telemetry::MetricKind::Counter, std::nullopt, {}}, counter);
  return *counter;
}

// The function-local static registers the metric on the first call only; C++ makes that
// initialisation thread-safe, so later calls just return the same counter.
telemetry::Counter& files_compacted() {
  static telemetry::Counter& c = registered_counter("rozu_data_files_compacted", "Data files replaced by compaction");
  return c;
}

telemetry::Counter& bytes_written() {
  static telemetry::Counter& c =
      registered_counter("rozu_compaction_bytes_written", "Bytes of data files written by compaction");
  return c;
}

// Fourteen digits, year to second, in UTC. gmtime_r fills the caller's own tm, so bins that finish
// at the same time on different threads do not share a buffer.
std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The partition key of a candidate: its values as (name, compact JSON) pairs, sorted.
std::string partition_key(const metadata::ManifestEntry& e) {
  // Sorting makes the key independent of the order in which the values are listed. Names are
  // JSON-quoted, so a name holding '=' or ';' cannot run into its value: a=1 and b="x" give
  // "a"=1;"b"="x"; with the quotes included. An entry without partition values gets the empty key,
  // so all such entries form one group.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : e.partition_values) pairs.emplace_back(name, ::json::to_compact(value));
  std::sort(pairs.begin(), pairs.end());
  std::string key;
  for (const auto& [name, value] : pairs) key += ::json::to_compact(::json::Value(name)) + "=" + value + ";";
  return key;
}

// Sorted, so that commit_swap can compare two lists with != and see a difference only when the
// attached files differ, not when they are merely listed in another order.
std::vector<std::string> delete_paths(const metadata::ManifestEntry& e) {
  std::vector<std::string> out;
  for (const auto& d : e.delete_files) out.push_back(d.file_path);
  std::sort(out.begin(), out.end());
  return out;
}

// Writes one new segment of the table: the data file (bloom filters on the key
// columns) and, when the table indexes columns, its index files.
metadata::ManifestEntry write_segment(const CompactionContext& context, const metadata::PartitionSpec& spec,
                                      const arrow::RecordBatchPtr& rows, const PartitionValues& values,
                                      const std::string& segment_id) {
  // The data file comes first because the index build takes its output path from the entry that
  // write returns. A table without indexed columns gets a plain data file and no index build.
  merge::MergeTarget target{context.store, context.table_uri, context.table_schema, spec};
  metadata::ManifestEntry entry = merge::write_data_file(target, rows, values, segment_id, context.bloom_columns);
  if (!context.indexed_columns.empty()) {
    const std::string ppath = partition::partition_path(spec, values);
    segment::SegmentDescriptor descriptor;
    descriptor.location = merge::partition_directory(context.table_uri, ppath);
    descriptor.segment_id = segment_id;
    // The bundle goes beside the data file under its table-relative path.
    descriptor.output_path = entry.file_path;
    // Vector columns are built only when named: the new file gets every index the
    // table configures, its vector indexes too.
    std::vector<std::string> selected = context.indexed_columns;
    // Indexed columns come first and configured ones are added only when absent, so no configured
    // column is named twice.
    for (const auto& [column, algorithms] : context.index_configs) {
      if (std::find(selected.begin(), selected.end(), column) == selected.end()) selected.push_back(column);
    }
    descriptor.selected_columns = std::move(selected);
    std::map<std::string, segment::ColumnIndexSpec> specs;
    for (const auto& [column, algorithms] : context.index_configs) specs[column] = {algorithms, true};
    index::build_inverted::register_all_index_builders();
    segment::SegmentIndexResult built =
        segment::build_segment_indexes(descriptor, context.indexed_columns, rows, std::move(specs), context.store);
    // Only the index file list is taken from the build; every other field stays as the data file
    // write set it.
    entry.index_files = built.entry.index_files;
  }
  return entry;
}

std::string column_list(const std::vector<std::string>& columns) {
  std::vector<std::string> quoted;
  for (const auto& c : columns) quoted.push_back(::json::to_compact(::json::Value(c)));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// The rows of one partition that a bin has read but not yet written, and the memory
// they hold: each buffer counted once, since the batches a read cuts from one decoded
// column share its buffers (summed per batch, a file's buffers counted once per
// batch, and a bin was written out after a file or two however small they were).
struct PendingGroup {
  // The values identify the group: compact_bin looks a group up by comparing them and keeps one
  // group for each distinct set.
  PartitionValues values;
  std::vector<arrow::RecordBatchPtr> batches;
  arrow::MemoryTally held;
};

}  // namespace

namespace detail {

// Gives code outside this file the same key that plan_bins groups by, since partition_key itself
// has internal linkage.
std::string partition_key_of(const metadata::ManifestEntry& e) { return partition_key(e); }

// The table's index state as a new segment's build needs it.
void read_index_state(const table::Table& table, CompactionContext& context) {
  // Gathers the vector column, the key columns and the configured columns in that order, dropping
  // repeats, so a key column that also has a configuration appears once. Each shared lock covers
  // only the copying of its own state and is released before the next is taken.
  const auto& state = table.cells().index_state;
  std::vector<std::string> indexed;
  auto add = [&](const std::string& c) {
    if (std::find(indexed.begin(), indexed.end(), c) == indexed.end()) indexed.push_back(c);
  };
  {
    std::shared_lock lock(state.vector_column->lock);
    if (state.vector_column->name) add(*state.vector_column->name);
  }
  context.bloom_columns = table.cells().primary_key_columns.get();
  for (const auto& c : context.bloom_columns) add(c);
  {
    std::shared_lock lock(state.index_configs->lock);
    context.index_configs = state.index_configs->by_column;
  }
  for (const auto& [column, algorithms] : context.index_configs) add(column);
  context.indexed_columns = std::move(indexed);
}

// Builds the context that every write of one run uses. It throws before anything is written when
// the two views of the manifest do not agree.
CompactionContext context_of(const table::Table& table, CompactionOptions options) {
  CompactionContext context = CompactionContext::from_uri(table.location(), std::move(options));
  // A location that reaches other storage than the handle's (a store handed to the
  // builder) would rewrite files the table never sees: refused.
  // The two are read one after the other, so a commit between the reads shows them
  // apart on one storage too: read again a few times before taking them for two.
  std::uint64_t seen = 0, own = 0;
  // The first pass that agrees ends the loop. If own is read as 7, a commit makes it 8 and seen is
  // read as 8, the next pass reads 8 twice and goes on; only eight disagreements in a row count as
  // different storage.
  for (int attempt = 0; attempt < 8; ++attempt) {
    own = manifest::ManifestManager(table.store(), "", table.location()).load_latest().second;
    seen = context.manager->load_latest().second;
    if (seen == own) break;
  }
  if (seen != own) {
    base::fail("Refusing to compact: the location '{}' shows manifest version {} where the table is at {}",
               table.location(), seen, own);
  }
  // from_uri leaves the schema and the index state unset, so both must be filled here before the
  // context reaches write_segment.
  context.table_schema = table.schema();
  read_index_state(table, context);
  return context;
}

// Runs after the manifest commit, which a failure here cannot undo: a base::Error therefore
// becomes a warning naming the committed version instead of an exception. Zero added rows are
// reported, since a replacement only moves existing rows into other files.
void publish_replace_snapshot(const table::Table& table, const metadata::Manifest& committed, const char* what) {
  try {
    table::SnapshotPublication publication;
    publication.committed = committed;
    publication.operation = "replace";
    publication.added_rows = 0;
    publication.create_if_missing = false;
    table::publish_snapshot(table, publication);
  } catch (const base::Error& e) {
    table::report_warning(
        table::committed_but(committed.version, fmt::format("publishing the Iceberg snapshot of {}", what), e.text()));
  }
}

// The first searches after a swap would load the new segments' indexes on their own
// path (a merged segment's keyword index of a few hundred thousand rows takes about a
// second): they are opened into the caches before the run returns, as a flush opens
// its segments' indexes. The entries are taken as `committed` lists them.
void warm_new_segments(const table::Table& table, const manifest::ManifestManager& manager,
                       const std::vector<std::string>& paths) {
  std::set<std::string> wanted(paths.begin(), paths.end());
  std::vector<metadata::ManifestEntry> entries;
  try {
    // This reads the newest version, so a new segment that a later commit has already replaced is
    // not found and is simply left out. Failing to read the manifest costs only the warm-up, as
    // the swap is already committed.
    for (auto& e : manager.latest().entries) {
      if (wanted.contains(e.file_path)) entries.push_back(std::move(e));
    }
  } catch (const std::exception& error) {
    base::log::debug(kTarget, "New segments' indexes not opened ahead of searches: {}", error.what());
    return;
  }
  std::vector<rt::JoinHandle<void>> handles;
  for (auto& entry : entries) {
    // The task refers to the table by reference but owns its entry. The joins below keep the table
    // reference valid until every task has ended.
    handles.push_back(
        rt::spawn_blocking([&table, entry = std::move(entry)] { table::write::warm_segment(table, entry); }));
  }
  rt::BlockingRegion region;
  for (auto& h : handles) h.join();
}

// Removes the files of segments that no version names (best effort: a file left
// behind is never read, and vacuum removes it).
void remove_unnamed(const table::Table& table, const std::vector<metadata::ManifestEntry>& entries) {
  // Call this only with entries that no committed version names, because the files are deleted
  // outright. Each path has its own try block, so one failed deletion does not keep the remaining
  // files from being removed.
  for (const auto& e : entries) {
    std::vector<std::string> paths{e.file_path};
    for (const auto& f : e.index_files) paths.push_back(f.file_path);
    for (const auto& p : paths) {
      try {
        table.store()->delete_object(object_store::Path::parse(table::trim_table_uri(table.location(), p)));
      } catch (const std::exception& e) {
        base::log::debug(kTarget, "Leaving {} of a given-up overwrite: {}", p, e.what());
      }
    }
  }
}

}  // namespace detail

// Fills bins greedily in the given order and never returns to a closed one, so files keep their
// order within and across bins. With a capacity of 100, sizes 60, 30, 20, 150 give [60, 30], [20],
// [150]: 90 + 20 would exceed 100, and the 150 stands alone although it is over the capacity. A
// total equal to the capacity still fits.
std::vector<Bin> pack_bins(std::vector<metadata::ManifestEntry> candidates, std::int64_t capacity) {
  std::vector<Bin> bins;
  Bin current;
  std::int64_t total = 0;
  for (auto& c : candidates) {
    const std::int64_t size = c.file_size_bytes;
    // The emptiness test matters for a file larger than the capacity: without it an empty bin
    // would be pushed before that file, and compact_bin refuses empty bins.
    if (!current.empty() && total + size > capacity) {
      bins.push_back(std::move(current));
      current.clear();
      total = 0;
    }
    current.push_back(std::move(c));
    total += size;
  }
  if (!current.empty()) bins.push_back(std::move(current));
  return bins;
}

// With cross_partition a bin may mix files of several partitions, which compact_bin splits again
// by row when it writes. Otherwise each partition is packed separately, so a bin never spans two
// partition keys.
CompactionPlan plan_bins(std::vector<metadata::ManifestEntry> candidates, const CompactionOptions& options) {
  CompactionPlan plan;
  plan.cross_partition = options.cross_partition;
  if (options.cross_partition) {
    plan.bins = pack_bins(std::move(candidates), options.target_file_size_bytes);
    return plan;
  }
  // Remembers the keys as they first appear. Iterating the unordered_map instead would give the
  // bins an unspecified order.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<metadata::ManifestEntry>> groups;
  for (auto& c : candidates) {
    std::string key = partition_key(c);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(std::move(c));
  }
  for (const auto& key : order) {
    for (auto& bin : pack_bins(std::move(groups[key]), options.target_file_size_bytes)) {
      plan.bins.push_back(std::move(bin));
    }
  }
  return plan;
}

// Keeps manifest order, which the packing then follows. The bound is strict: a file of exactly
// min_file_size_bytes is not a candidate.
std::vector<metadata::ManifestEntry> select_candidates(const std::vector<metadata::ManifestEntry>& entries,
                                                       const CompactionOptions& options) {
  std::vector<metadata::ManifestEntry> out;
  for (const auto& e : entries) {
    if (e.file_size_bytes < options.min_file_size_bytes) {
      base::log::debug(kTarget, "Found candidate: {} ({} bytes)", e.file_path, e.file_size_bytes);
      out.push_back(e);
    }
  }
  return out;
}

// Reads the inputs one after the other, sorts their rows into one pending group per partition, and
// writes a group whenever it is full and once more at the end. Nothing is committed here: the
// result only lists the entries to add and the paths to remove, for the caller to swap.
BinResult compact_bin(const CompactionContext& context, Bin bin, const metadata::PartitionSpec& spec) {
  if (bin.empty()) base::fail("Empty bin");
  const std::string bin_id = base::uuid_v4();
  BinResult result;
  std::vector<PendingGroup> pending;

  auto write_group = [&](PendingGroup& group) {
    // The closing pass visits each group, including those whose last rows were already written
    // when they reached the memory limit; such a group must not produce an empty file.
    if (group.batches.empty()) return;
    arrow::RecordBatchPtr rows = arrow::compute::concat_batches(context.table_schema, group.batches);
    // The parts are released before the sort and the file write, and the tally starts again from
    // nothing, so the next rows of this partition are counted for the next file alone.
    group.batches.clear();
    group.held = arrow::MemoryTally();
    std::optional<std::uint64_t> min_score, max_score;
    std::optional<std::vector<::json::Value>> mins, maxs;
    if (const auto& c = context.options.clustering) {
      const bool hilbert = c->mode == "hilbert";
      const bool zorder = c->mode == "zorder";
      if (hilbert || zorder) {
        base::log::info(kTarget, "Applying {} clustering on columns: {}", hilbert ? "Hilbert" : "Z-Order",
                        column_list(c->columns));
        // The keys are computed from this group's rows alone, so the score range and the
        // normalisation bounds recorded below describe this one output file and not the whole bin.
        // Taking them before the sort is fine, as a minimum and maximum do not depend on row
        // order.
        clustering::ClusteringKeys keys =
            hilbert ? clustering::hilbert_keys(*rows, c->columns) : clustering::zorder_keys(*rows, c->columns);
        // minmax_element on an empty range returns its end, which must not be dereferenced;
        // without keys the score range and bounds stay unset.
        if (!keys.keys.empty()) {
          auto [lo, hi] = std::minmax_element(keys.keys.begin(), keys.keys.end());
          min_score = *lo;
          max_score = *hi;
          mins = keys.mins;
          maxs = keys.maxs;
        }
        rows = hilbert ? clustering::sort_by_hilbert(rows, c->columns) : clustering::sort_by_zorder(rows, c->columns);
      }
    }
    // One bin can write several files within the same second, so the stamp and the bin id alone
    // could repeat; the eight characters of a fresh UUID tell them apart.
    std::string segment_id =
        fmt::format("compacted_{}_{}_{}", utc_stamp(), bin_id, base::uuid_v4().substr(0, 8));
    metadata::ManifestEntry entry = write_segment(context, spec, rows, group.values, segment_id);
    if (const auto& c = context.options.clustering) {
      entry.clustering_strategy = c->mode;
      entry.clustering_columns = c->columns;
    }
    entry.min_clustering_score = min_score;
    entry.max_clustering_score = max_score;
    entry.normalization_mins = std::move(mins);
    entry.normalization_maxs = std::move(maxs);
    // A position delete names a data file and row positions in it, neither of which applies to the
    // new file. For the same reason the new entry takes over no first row id from an input.
    entry.delete_files.clear();
    entry.first_row_id.reset();
    // The size is signed and the counter is not: a negative value would convert to a huge
    // increment, so it is raised to 0 first.
    bytes_written().inc_by(static_cast<std::uint64_t>(std::max<std::int64_t>(entry.file_size_bytes, 0)));
    result.added.push_back(std::move(entry));
  };

  for (const auto& input : bin) {
    reader::HybridReader segment =
        query::segment_reader(query::TableAccess{context.store, context.table_uri, context.table_schema}, input);
    auto stream = reader::scan::stream_all(segment, context.table_schema);
    while (arrow::RecordBatchPtr batch = stream->next()) {
      if (batch->num_rows() == 0) continue;
      // Rows are partitioned by the spec passed in, not by the values recorded on the input entry,
      // so one batch may feed several groups.
      for (auto& part : partition::partition_values_for_batch(spec, batch)) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const PendingGroup& g) { return g.values == part.values; });
        if (it == pending.end()) {
          pending.push_back(PendingGroup{std::move(part.values), {}, {}});
          // push_back may reallocate the vector and invalidate iterators, so the iterator is taken
          // anew from the end.
          it = std::prev(pending.end());
        }
        // The tally has to see the batch before the next line moves it away.
        it->held.add(*part.batch);
        it->batches.push_back(std::move(part.batch));
        // A bin holds at most this much of one partition's rows before they are written.
        if (it->held.total() >= context.options.max_bin_memory_bytes) write_group(*it);
      }
    }
  }
  for (auto& group : pending) write_group(group);
  // Every input is listed as removed even when no row was left to write, in which case the swap
  // only takes files away.
  for (const auto& input : bin) result.removed.push_back(input.file_path);
  base::log::info(kTarget, "Compacted bin of {} files into {} new partitioned segments", bin.size(),
                  result.added.size());
  return result;
}

// Returns one outcome per bin in the order the bins finish; the index stored in each tells which
// bin it belongs to. A bin's failure is carried in its outcome instead of being thrown, so the
// caller must look at the error before using the result.
std::vector<BinOutcome> run_bins(const CompactionContext& context, const std::vector<Bin>& bins,
                                 const metadata::PartitionSpec& spec, std::uint64_t parallelism) {
  // With a parallelism of zero neither loop below would run, and the empty result would look like
  // finished work.
  if (parallelism == 0) base::fail("Compaction parallelism must be at least 1");
  struct Finished {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<BinOutcome> items;
  };
  // Shared by this function and each task, so the mutex and queue last until the last of them lets
  // go.
  auto finished = std::make_shared<Finished>();
  std::vector<rt::JoinHandle<void>> handles;
  std::vector<BinOutcome> out;
  std::size_t next = 0;
  std::size_t running = 0;
  auto start = [&] {
    const std::size_t i = next++;
    ++running;
    // The context and the bin are copied into the task, while the spec is only referenced; the
    // joins at the end of the function keep that reference valid.
    handles.push_back(rt::spawn_blocking([finished, context, bin = bins[i], &spec, i]() mutable {
      BinOutcome outcome;
      outcome.bin = i;
      // An exception has to become an outcome like any other. If it left the task here, no item
      // would be queued and the loop below would wait for it without end.
      try {
        outcome.result = compact_bin(context, std::move(bin), spec);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      std::lock_guard l(finished->lock);
      finished->items.push_back(std::move(outcome));
      finished->cv.notify_all();
    }));
  };
  rt::Progress* progress = rt::current_progress();  // bins rewritten
  if (progress != nullptr) progress->add_total(bins.size());
  while (next < bins.size() && running < parallelism) start();
  // Keeps up to `parallelism` bins in flight: with five bins and a parallelism of 2, bins 0 and 1
  // start, and each one that finishes starts the next. A failed bin does not stop the rest from
  // being started.
  while (running > 0) {
    BinOutcome item;
    {
      rt::BlockingRegion region;
      std::unique_lock l(finished->lock);
      // The predicate covers both a spurious wake-up and a task that queued its outcome before
      // this thread began to wait.
      finished->cv.wait(l, [&] { return !finished->items.empty(); });
      item = std::move(finished->items.front());
      finished->items.pop_front();
    }
    --running;
    if (progress != nullptr) progress->add(1);
    out.push_back(std::move(item));
    if (next < bins.size()) start();
  }
  // A task queues its outcome before it returns, so an empty running count does not yet mean that
  // the tasks have ended; the joins do.
  for (auto& h : handles) h.join();
  return out;
}

// Returns the committed manifest, or nothing when an input was gone or carried other delete files
// than when it was read. The caller then has to plan again, since its new files were made from
// outdated inputs.
std::optional<metadata::Manifest> commit_swap(const manifest::manager::ManifestManager& manager,
                                              const std::vector<metadata::ManifestEntry>& inputs,
                                              std::vector<metadata::ManifestEntry> added,
                                              std::vector<std::string> removed,
                                              std::vector<std::string> applied_deletes) {
  // What each input carried when it was read: the swap holds only while that is still
  // so, or a delete attached meanwhile would be lost with the replaced file.
  std::map<std::string, std::vector<std::string>> read;
  for (const auto& e : inputs) read[e.file_path] = delete_paths(e);
  mcommit::ManifestCommit change;
  change.added_entries = std::move(added);
  change.removed_paths = std::move(removed);
  change.removed_delete_files = std::move(applied_deletes);
  change.require_live_inputs = true;
  change.tolerate_missing_removals = true;
  change.discard_if_inputs_missing = true;
  // Shared with the callback so that its verdict can be read after the commit call. Each call of
  // the callback overwrites it, so the last version checked decides.
  auto valid = std::make_shared<bool>(true);
  change.still_valid = [read, valid](std::uint64_t, const std::vector<metadata::ManifestEntry>& live) {
    std::size_t found = 0;
    for (const auto& e : live) {
      auto it = read.find(e.file_path);
      if (it == read.end()) continue;
      ++found;
      if (delete_paths(e) != it->second) return *valid = false;
    }
    // Counting the matches finds inputs that have disappeared, which the loop alone would pass
    // over. With a and b read and only a live, found is 1 against 2 and the swap is refused; if a
    // now carries d1 and d2 where only d1 was read, the loop has already refused it.
    return *valid = found == read.size();
  };
  metadata::Manifest committed = mcommit::commit_entry(manager, change);
  // commit_entry hands back a manifest in either case, so the flag is what tells a swap from a
  // refusal.
  if (!*valid) return std::nullopt;
  return committed;
}

// Finds the delete files that can leave the manifest together with the inputs: position deletes
// whose every named data file is among the inputs. One that names a and b while only a is being
// replaced stays, because b still needs it.
std::vector<std::string> applied_delete_files(const std::shared_ptr<object_store::ObjectStore>& store,
                                              const std::string& table_uri,
                                              const std::vector<metadata::ManifestEntry>& inputs) {
  std::set<std::string> input_paths;
  // Both sides of the comparison go through trim_table_uri, so a path given in full and one given
  // relative to the table can match.
  for (const auto& e : inputs) input_paths.insert(table::trim_table_uri(table_uri, e.file_path));
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& e : inputs) {
    for (const auto& d : e.delete_files) {
      if (!std::holds_alternative<metadata::DeleteContent::Position>(d.content.kind)) continue;
      // One delete file may be attached to several inputs; it is loaded and judged only the first
      // time.
      if (!seen.insert(d.file_path).second) continue;
      try {
        auto map = reader::deletes::load_position_delete_map(*store, table::trim_table_uri(table_uri, d.file_path));
        // all_of holds for an empty map, so a delete file that names no data file is returned as
        // removable too.
        bool only_inputs = std::all_of(map->begin(), map->end(), [&](const auto& item) {
          return input_paths.contains(table::trim_table_uri(table_uri, item.first));
        });
        if (only_inputs) out.push_back(d.file_path);
      } catch (const std::exception& error) {
        // Kept: a delete file that cannot be read may still name other data files.
        base::log::debug(kTarget, "Keeping delete file {}: {}", d.file_path, error.what());
      }
    }
  }
  return out;
}

// Fills only the options, location, manager and store. The schema and index state stay empty until
// detail::context_of sets them, so a context made here alone is not ready for writing segments.
CompactionContext CompactionContext::from_uri(const std::string& table_uri, CompactionOptions options) {
  auto [manager, store] = storage::uri_to_object_path(table_uri);
  CompactionContext context;
  context.options = std::move(options);
  context.table_uri = table_uri;
  context.manager = std::move(manager);
  context.store = std::move(store);
  return context;
}

// Holds the table lock exclusively from the first commit to the end of the run, retries included.
// A return without a commit is not an error: report.committed stays false when there was nothing
// to do or the attempts ran out.
CompactionReport compact(const table::Table& table, std::optional<CompactionOptions> options) {
  CompactionOptions opts = options.value_or(CompactionOptions{});
  if (opts.parallelism == 0) base::fail("Compaction parallelism must be at least 1");
  CompactionReport report;

  table::TableCells& cells = table.cells();
  // Created unlocked so that the wait can happen inside the blocking region while the guard itself
  // lives until the function returns.
  std::unique_lock table_lock(cells.table_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    table_lock.lock();
  }
  // Buffered rows are committed first, so they take part in this run.
  table::write::commit_locked(table);
  // The files its swap's publication builds on, read before anything is written.
  table::check_table_metadata(table);

  const CompactionContext context = detail::context_of(table, opts);
  const auto started = std::chrono::steady_clock::now();
  // The destructor records the duration on each way out, including early returns and exceptions.
  struct ObserveDuration {
    std::chrono::steady_clock::time_point started;
    ~ObserveDuration() {
      telemetry::metrics::compaction_duration_seconds().observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  } observe{started};

  base::log::info(kTarget, "Starting compaction with strategy: {}", opts.strategy);
  const manifest::ManifestManager& manager = *context.manager;
  for (int attempt = 1; attempt <= kCompactionMaxAttempts; ++attempt) {
    report.attempts = attempt;
    // Each attempt starts from the newest version, so a change that made the last swap fail is
    // part of the new plan.
    manifest::ManifestSnapshot snapshot = manager.latest();
    const metadata::PartitionSpec spec = snapshot.manifest.partition_spec;
    if (snapshot.entries.empty()) {
      base::log::info(kTarget, "Manifest is empty. Nothing to compact.");
      return report;
    }
    std::vector<metadata::ManifestEntry> candidates = select_candidates(snapshot.entries, opts);
    if (candidates.empty()) {
      base::log::info(kTarget, "No segments require compaction.");
      return report;
    }
    crash::check(crash::CrashBoundary::CompactionStart);
    // plan_bins consumes the candidates, while the swap still needs the entries as they were read,
    // with their delete files, to compare against the live ones.
    const std::vector<metadata::ManifestEntry> inputs = candidates;
    CompactionPlan plan = plan_bins(std::move(candidates), opts);
    report.bins = plan.bins.size();
    base::log::info(kTarget, "Plan: Identified {} bins (cross_partition={}) to compact.", plan.bins.size(),
                    plan.cross_partition ? "true" : "false");
    base::log::info(kTarget, "Executing with parallelism: {}", opts.parallelism);
    std::vector<BinOutcome> outcomes = run_bins(context, plan.bins, spec, opts.parallelism);

    std::vector<metadata::ManifestEntry> added;
    std::vector<std::string> removed;
    // The first failed bin, in order of finishing, ends the whole run with its own exception. The
    // swap comes after this loop, so the bins that succeeded are not committed on their own.
    for (auto& o : outcomes) {
      if (o.error) {
        try {
          std::rethrow_exception(o.error);
        } catch (const std::exception& e) {
          base::log::error(kTarget, "Error during parallel compaction: {}", e.what());
        }
        std::rethrow_exception(o.error);
      }
      for (auto& e : o.result->added) added.push_back(std::move(e));
      for (auto& p : o.result->removed) removed.push_back(std::move(p));
    }
    if (added.empty() && removed.empty()) return report;
    base::log::info(kTarget, "Committing Batch: +{} entries, -{} paths", added.size(), removed.size());
    crash::check(crash::CrashBoundary::CompactionManifestSwap);
    // Only the inputs of this run's bins are checked (all candidates are in a bin).
    const std::size_t added_count = added.size();
    const std::size_t removed_count = removed.size();
    std::vector<std::string> applied = applied_delete_files(context.store, context.table_uri, inputs);
    std::vector<std::string> added_paths;
    for (const auto& e : added) added_paths.push_back(e.file_path);
    if (auto committed = commit_swap(manager, inputs, std::move(added), std::move(removed), std::move(applied))) {
      files_compacted().inc_by(removed_count);
      report.removed_files = removed_count;
      report.added_files = added_count;
      report.committed = true;
      detail::publish_replace_snapshot(table, *committed, "a compaction");
      if (!context.indexed_columns.empty()) detail::warm_new_segments(table, manager, added_paths);
      return report;
    }
    base::log::info(kTarget, "An input of the compaction changed in a concurrent commit; planning again");
  }
  base::log::warn(kTarget, "Compaction gave up after {} attempts: its inputs kept changing; nothing was replaced",
                  kCompactionMaxAttempts);
  return report;
}

// Feeds the batches to overwrite_stream one at a time. A null pointer marks the end of a stream,
// so a null element in the vector would end the input at that point.
void overwrite(const table::Table& table, const std::vector<arrow::RecordBatchPtr>& batches) {
  std::size_t next = 0;
  overwrite_stream(
      table, [&]() -> arrow::RecordBatchPtr { return next < batches.size() ? batches[next++] : nullptr; }, [] {});
}

// Writes the input as new segments chunk by chunk, then replaces every live segment with them in
// one commit. Returns the number of input rows. Until that commit succeeds the table keeps its old
// segments, and any exception before it removes the files written so far.
std::uint64_t overwrite_stream(const table::Table& table, const std::function<arrow::RecordBatchPtr()>& next,
                               const std::function<void()>& before_commit) {
  table::TableCells& cells = table.cells();
  std::unique_lock table_lock(cells.table_lock, std::defer_lock);
  {
    rt::BlockingRegion region;
    table_lock.lock();
  }
  const arrow::SchemaPtr schema = table.schema();
  const CompactionContext context = detail::context_of(table, CompactionOptions{});
  const manifest::ManifestManager& manager = *context.manager;
  // Read once, because every chunk is laid out by it. The commit loop compares it with the newest
  // version and fails on a difference, as the written files would then belong to another
  // partitioning.
  const metadata::PartitionSpec spec = manager.latest().manifest.partition_spec;
  const std::uint64_t chunk = table::write::stream_chunk_bytes();
  table::write::StreamedKeys keys(cells.primary_key_columns.get());
  std::vector<metadata::ManifestEntry> written;
  std::uint64_t rows = 0;
  try {
    std::vector<arrow::RecordBatchPtr> pending;
    std::uint64_t pending_bytes = 0;
    auto write_chunk = [&] {
      std::vector<arrow::RecordBatchPtr> aligned;
      for (const auto& b : pending) {
        if (b->num_rows() > 0) aligned.push_back(table::write::align_batch(b, schema, {}));
      }
      pending.clear();
      pending_bytes = 0;
      if (aligned.empty()) return;
      table::write::check_not_null(*schema, aligned);
      // Keys repeated anywhere in the input, within a chunk here, across chunks below.
      keys.add(aligned);
      arrow::RecordBatchPtr joined = arrow::compute::concat_batches(schema, aligned);
      aligned.clear();
      for (auto& part : partition::partition_values_for_batch(spec, joined)) {
        if (part.batch->num_rows() == 0) continue;
        // Each entry is recorded as soon as its file is written, so a failure in a later part or
        // chunk still finds it in the cleanup below.
        written.push_back(write_segment(context, spec, part.batch, part.values, "seg_" + base::uuid_v4()));
      }
    };
    while (arrow::RecordBatchPtr b = next()) {
      rows += static_cast<std::uint64_t>(b->num_rows());
      pending_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(b->memory_size(), 0));
      pending.push_back(std::move(b));
      // A chunk closes with the batch that reaches the limit: for a limit of 100 and batches of
      // 60, 60 and 30, the first two are written together at 120 and the last by the call after
      // the loop.
      if (pending_bytes < chunk) continue;
      write_chunk();
      table::write::release_free_memory();
    }
    write_chunk();
    // Repeats across chunks can be judged only once all the input has been seen. It must come
    // before the commit, so that a repeated key leaves the table as it was.
    keys.check();
    // The caller's last chance to stop: an exception from here removes the written files, and
    // neither the buffered rows nor the replacement are committed by this call.
    before_commit();
    // Rows accepted before the overwrite are committed, then replaced with the rest.
    // Only now: the input may be reading them from the write buffer.
    table::write::commit_locked(table);
    // The files its commit and publication build on, read before the commit point.
    table::check_table_metadata(table);
    // Only the commit is repeated. The new files hold just the input and do not depend on what
    // they replace, so they are used again for each attempt.
    for (int attempt = 1; attempt <= table::kUpsertMaxAttempts; ++attempt) {
      manifest::ManifestSnapshot snapshot = manager.latest();
      if (!(snapshot.manifest.partition_spec == spec)) {
        base::fail("The table's partitioning changed during the overwrite; nothing was replaced");
      }
      mcommit::ManifestCommit change;
      std::set<std::string> read;
      for (const auto& e : snapshot.entries) {
        change.removed_paths.push_back(e.file_path);
        read.insert(e.file_path);
      }
      // Copied, not moved: a refused commit needs the entries for the next attempt, and the
      // cleanup needs them if the attempts run out.
      change.added_entries = written;
      // An empty input over a table without segments changes nothing, so no version is made for
      // it.
      if (change.added_entries.empty() && change.removed_paths.empty()) return rows;
      auto valid = std::make_shared<bool>(true);
      change.still_valid = [read, valid](std::uint64_t, const std::vector<metadata::ManifestEntry>& live) {
        // Equal sizes and every live path among those read mean the same set of files. If a and b
        // were read and c was added since, the sizes 3 and 2 differ and the commit is refused.
        // Unlike in commit_swap, delete files attached meanwhile do not matter, because the rows
        // they concern are replaced anyway.
        bool same = live.size() == read.size() &&
                    std::all_of(live.begin(), live.end(), [&](const auto& e) { return read.contains(e.file_path); });
        return *valid = same;
      };
      metadata::Manifest committed = mcommit::commit_entry(manager, change);
      if (*valid) {
        // This has to come before the publication: an exception that the handler there does not
        // catch reaches the outer one, which deletes whatever is still listed in `written`.
        written.clear();  // named by the new version
        try {
          table::SnapshotPublication publication;
          publication.committed = committed;
          publication.operation = "overwrite";
          publication.added_rows = static_cast<std::int64_t>(rows);
          table::publish_snapshot(table, publication);
        } catch (const base::Error& e) {
          table::report_warning(table::committed_but(committed.version, "publishing its Iceberg snapshot", e.text()));
        }
        return rows;
      }
      // Another process committed meanwhile: what it holds is replaced as well.
      base::log::info(kTarget, "The table changed during an overwrite; committing again on its newest version");
    }
    // Thrown inside the try block on purpose of the flow: the handler below then removes the files
    // that no version came to name.
    base::fail("Overwrite gave up after {} attempts: concurrent commits kept changing the table",
               table::kUpsertMaxAttempts);
  } catch (...) {
    // The cleanup only logs the deletions that fail with a standard exception, so the caller still
    // receives the error that ended the overwrite.
    detail::remove_unnamed(table, written);
    throw;
  }
}

}  // namespace vedirivire::core::compaction
