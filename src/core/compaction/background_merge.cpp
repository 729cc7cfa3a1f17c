#include "core/compaction/background_merge.h"
#include "core/maintenance/history_expiry.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <sys/resource.h>
#include <unistd.h>

#include "core/cache/caches.h"
#include "core/compaction/compaction_internal.h"
#include "core/env.h"
#include "core/manifest/manager/manager.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/stream.h"
#include "core/table/handle/mod.h"
#include "core/table/write/iceberg_publish.h"
#include "core/table/write/write.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace vedirivire::core::compaction {
namespace {

constexpr const char* kTarget = "zirodovodora::core::compaction";

// Cancelled once by stop_background_merges: every merge runs under it.
const rt::CancellationToken& stop_token() {
  static const rt::CancellationToken token;
  return token;
}
std::atomic<bool> stopped{false};

std::mutex hook_lock;
std::function<void()>& before_swap_hook() {
  static std::function<void()> hook;
  return hook;
}

void run_before_swap_hook() {
  std::function<void()> hook;
  {
    std::lock_guard l(hook_lock);
    hook = before_swap_hook();
  }
  if (hook) hook();
}

void fail_if_stopped() {
  if (stop_token().is_cancelled()) base::fail("The merge was stopped: the server is shutting down");
}

// The one thread that runs merges, for every table: a merge competes with searches
// and writes only as one thread of its own, besides the index builds it hands to
// the indexing pool.
void stop_at_exit() { stop_background_merges(); }

rt::Runtime& merge_pool() {
  static rt::Runtime pool = [] {
    try {
      return rt::Runtime(1, "segment-merge");  // kept for the life of the process
    } catch (const std::exception&) {
      base::detail::rethrow_with_context("Failed to start the segment merge thread");
    }
  }();
  // A process that ends without stopping the merges stops them before the pool goes
  // (the exit handler runs before the pool's destruction): a task waiting out an idle
  // period would otherwise run its merge while the process's state is torn down.
  // What the handler uses exists before it is registered, so it is destroyed after.
  (void)stop_token();
  static const bool registered = std::atexit(&stop_at_exit) == 0;
  (void)registered;
  return pool;
}

void lower_own_priority() {
#if defined(__linux__)
  // The nice value is the calling thread's own on Linux: searches and writes go first.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

// Whether what a merge's new segments were built for (the table's columns, its key
// and index configuration) is still what the table holds.
bool built_for_current_table(const table::Table& table, const CompactionContext& context) {
  const arrow::SchemaPtr now = table.schema();
  if (now != context.table_schema && (!now || !context.table_schema || !now->equals(*context.table_schema))) {
    return false;
  }
  CompactionContext current;
  detail::read_index_state(table, current);
  return current.indexed_columns == context.indexed_columns && current.bloom_columns == context.bloom_columns &&
         current.index_configs == context.index_configs;
}

// Removes the new files of a merge that did not commit, those only that the newest
// version does not name (a commit that failed after its version was written keeps
// them).
void remove_uncommitted(const table::Table& table, const CompactionContext& context,
                        const std::vector<metadata::ManifestEntry>& added) {
  if (added.empty()) return;
  std::vector<metadata::ManifestEntry> unnamed = added;
  try {
    std::set<std::string> named;
    for (const auto& e : context.manager->latest().entries) named.insert(e.file_path);
    std::erase_if(unnamed, [&](const metadata::ManifestEntry& e) { return named.contains(e.file_path); });
  } catch (const std::exception& error) {
    // Left for the orphan-file removal: which of them a version names is not known.
    base::log::debug(kTarget, "Leaving the files of an uncommitted merge: {}", error.what());
    return;
  }
  detail::remove_unnamed(table, unnamed);
}

CompactionOptions options_of(const MergePolicy& policy) {
  CompactionOptions options;
  options.min_file_size_bytes = policy.min_file_size_bytes;
  options.target_file_size_bytes = policy.target_file_size_bytes;
  options.cross_partition = false;
  options.parallelism = 1;
  return options;
}

enum class MergeOutcome { Nothing, Committed, GaveUp };

using Planner = std::function<std::optional<Bin>(const std::vector<metadata::ManifestEntry>&)>;

// Plans (with `plan`, from the newest version) and runs the next due merge of the
// table.
MergeOutcome merge_next(const table::Table& table, const MergePolicy& policy, const Planner& plan,
                        MergeReport& report) {
  manifest::ManifestManager own(table.store(), "", table.location());
  // A table dropped and created again at its place is another table: this handle's
  // columns and indexes are not its.
  table::write::check_opened_table(table, own);
  // Cheap first: most commits leave no tier due. Read as a writer reads, so that the
  // number of the newest version is not cached for this process's readers: they
  // would not see another process's commit for as long as it is kept.
  {
    auto [manifest, version] = own.load_latest_to_write();
    if (!plan(own.load_entries(manifest))) return MergeOutcome::Nothing;
  }
  for (int attempt = 1;; ++attempt) {
    fail_if_stopped();
    // The columns and indexes are taken before the version the inputs come from, so
    // each input was written with columns the schema holds.
    const CompactionContext context = detail::context_of(table, options_of(policy));
    // Readers find the newest number as they did before this merge read it (here,
    // on the swap's failure and in the opening of the new indexes).
    struct ForgetLatest {
      std::string own, located;
      ~ForgetLatest() {
        cache::latest_version_cache().invalidate(own);
        cache::latest_version_cache().invalidate(located);
      }
    } forget{own.latest_version_key(), context.manager->latest_version_key()};
    const manifest::ManifestSnapshot snapshot = context.manager->latest();
    std::optional<Bin> planned = plan(snapshot.entries);
    if (!planned) return MergeOutcome::Nothing;
    const Bin inputs = *planned;
    std::int64_t input_bytes = 0;
    for (const auto& e : inputs) input_bytes += e.file_size_bytes;
    base::log::info(kTarget, "Merging {} segments ({} bytes) of {}", inputs.size(), input_bytes, table.location());
    BinResult result;
    try {
      result = compact_bin(context, *planned, snapshot.manifest.partition_spec);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "A segment merge of {} failed (nothing of it committed): {}", table.location(),
                      e.what());
      return MergeOutcome::GaveUp;
    }
    bool committed = false;
    bool changed = false;
    try {
      run_before_swap_hook();
      fail_if_stopped();
      // The swap and its checks under the table's shared lock: no index change, key
      // change or rewrite of the table comes between them.
      std::shared_lock lock(table.cells().table_lock, std::defer_lock);
      {
        rt::BlockingRegion region;
        lock.lock();
      }
      table::write::check_opened_table(table, own);
      // Read before the commit point: a damaged file gives the merge up (its files
      // removed below), the table left as it was.
      table::check_table_metadata(table);
      if (!built_for_current_table(table, context)) {
        changed = true;
      } else {
        std::vector<std::string> applied = applied_delete_files(context.store, context.table_uri, inputs);
        std::vector<std::string> added_paths;
        for (const auto& e : result.added) added_paths.push_back(e.file_path);
        if (auto version = commit_swap(*context.manager, inputs, result.added, result.removed, std::move(applied))) {
          committed = true;
          detail::publish_replace_snapshot(table, *version, "a segment merge");
          lock.unlock();
          base::log::info(kTarget, "Merged {} segments ({} bytes) of {} into {}", inputs.size(), input_bytes,
                          table.location(), result.added.size());
          if (!context.indexed_columns.empty()) detail::warm_new_segments(table, *context.manager, added_paths);
        }
      }
    } catch (...) {
      if (!committed) remove_uncommitted(table, context, result.added);
      throw;
    }
    if (committed) {
      // The inputs' decoded columns are of files the newest version no longer names
      // (a reader of an older version decodes them again): kept, each merge of a
      // table written for hours left a copy of its columns for the cache's idle time.
      for (const auto& e : inputs) {
        reader::HybridReader input;
        input.table_location = table.location();
        input.data_file_path = e.file_path;
        reader::scan::forget_decoded_columns(input);
      }
      ++report.merges;
      report.removed_files += inputs.size();
      return MergeOutcome::Committed;
    }
    remove_uncommitted(table, context, result.added);
    if (changed) {
      base::log::info(kTarget, "The columns or indexes of {} changed during a segment merge; merging anew later",
                      table.location());
      return MergeOutcome::GaveUp;
    }
    if (attempt >= kMergeMaxAttempts) {
      base::log::info(kTarget, "A segment merge of {} gave up after {} attempts: its inputs kept changing",
                      table.location(), attempt);
      return MergeOutcome::GaveUp;
    }
    base::log::info(kTarget, "An input of a segment merge of {} changed in a concurrent commit; planning again",
                    table.location());
  }
}

MergeReport merge_idle_table_impl(const table::Table& table, const MergePolicy& policy);

// The table's merge task: merges until no tier is due and no commit came meanwhile;
// then, after the idle period without commits, the merges of an idle table.
void merge_task(const table::Table& table) {
  auto& state = table.cells().segment_merges;
  rt::CancellationScope scope(stop_token());
  while (true) {
    {
      std::lock_guard l(state.mu);
      state.again = false;
    }
    MergePolicy policy;
    policy.idle_before_full_merge = auto_merge_idle();
    try {
      if (!stop_token().is_cancelled()) merge_small_segments(table, policy);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "A segment merge of {} failed (nothing of it committed): {}", table.location(),
                      e.what());
    }
    try {
      // The history the table's retention lets go leaves the storage with it.
      if (!stop_token().is_cancelled()) maintenance::expire_history(table);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "The history expiry of {} failed (nothing a kept version names was deleted): {}",
                      table.location(), e.what());
    }
    std::unique_lock l(state.mu);
    if (!state.again && !stop_token().is_cancelled() && policy.idle_before_full_merge.count() > 0) {
      // No commit since: once none comes for the idle period, the small segments
      // left in the tiers are merged as OPTIMIZE merges them.
      state.idle = true;
      state.cv.notify_all();
      const auto until = std::chrono::steady_clock::now() + policy.idle_before_full_merge;
      {
        rt::BlockingRegion region;
        while (!state.again && !stop_token().is_cancelled() && std::chrono::steady_clock::now() < until) {
          state.cv.wait_for(l, std::chrono::milliseconds(100));
        }
      }
      state.idle = false;
      if (!state.again && !stop_token().is_cancelled()) {
        l.unlock();
        try {
          merge_idle_table_impl(table, policy);
        } catch (const std::exception& e) {
          base::log::warn(kTarget, "A segment merge of {} failed (nothing of it committed): {}", table.location(),
                          e.what());
        }
        l.lock();
      }
    }
    if (!state.again || stop_token().is_cancelled()) {
      state.running = false;
      state.cv.notify_all();
      return;
    }
  }
}

void observe_commit(const table::Table& table) {
  if (auto_merge_enabled()) schedule_merge(table);
}

}  // namespace

int merge_tier(std::int64_t bytes, const MergePolicy& policy) {
  const std::int64_t fanout = static_cast<std::int64_t>(std::max<std::size_t>(policy.fanout, 2));
  std::int64_t bound = std::max<std::int64_t>(policy.tier_floor_bytes, 1);
  int tier = 0;
  while (bound <= INT64_MAX / fanout) {
    bound *= fanout;
    if (bytes < bound) return tier;
    ++tier;
  }
  return tier;
}

std::optional<Bin> plan_tiered_merge(const std::vector<metadata::ManifestEntry>& entries, const MergePolicy& policy) {
  const std::size_t fanout = std::max<std::size_t>(policy.fanout, 2);
  // (partition, tier) -> candidates in manifest order; partitions in the order of
  // their first candidate.
  std::map<std::pair<std::string, int>, std::vector<const metadata::ManifestEntry*>> tiers;
  std::map<std::string, std::size_t> partition_order;
  for (const auto& e : entries) {
    if (e.file_size_bytes >= policy.min_file_size_bytes) continue;
    std::string key = detail::partition_key_of(e);
    partition_order.try_emplace(key, partition_order.size());
    tiers[{std::move(key), merge_tier(e.file_size_bytes, policy)}].push_back(&e);
  }
  const std::vector<const metadata::ManifestEntry*>* chosen = nullptr;
  std::pair<int, std::size_t> best{INT32_MAX, SIZE_MAX};
  for (const auto& [key, members] : tiers) {
    if (members.size() < fanout) continue;
    std::pair<int, std::size_t> rank{key.second, partition_order[key.first]};
    if (rank < best) {
      best = rank;
      chosen = &members;
    }
  }
  if (!chosen) return std::nullopt;
  Bin bin;
  std::int64_t total = 0;
  for (const auto* e : *chosen) {
    if (!bin.empty() && total + e->file_size_bytes > policy.target_file_size_bytes) break;
    bin.push_back(*e);
    total += e->file_size_bytes;
  }
  if (bin.size() < 2) return std::nullopt;
  return bin;
}

MergeReport merge_small_segments(const table::Table& table, const MergePolicy& policy, std::size_t max_merges) {
  MergeReport report;
  // A linked table's files belong to the system that wrote them.
  if (table.external_store()) return report;
  std::size_t runs = 0;
  while (runs < max_merges) {
    ++runs;
    MergeOutcome outcome = merge_next(
        table, policy, [&](const std::vector<metadata::ManifestEntry>& entries) { return plan_tiered_merge(entries, policy); },
        report);
    if (outcome == MergeOutcome::Nothing) break;
    if (outcome == MergeOutcome::GaveUp) {
      ++report.gave_up;
      break;
    }
  }
  return report;
}

std::vector<Bin> plan_full_merge(const std::vector<metadata::ManifestEntry>& entries, const MergePolicy& policy) {
  CompactionOptions options = options_of(policy);
  std::vector<metadata::ManifestEntry> candidates = select_candidates(entries, options);
  std::vector<Bin> out;
  for (auto& bin : plan_bins(std::move(candidates), options).bins) {
    std::int64_t bytes = 0;
    for (const auto& e : bin) bytes += e.file_size_bytes;
    const std::int64_t per_file = std::max<std::int64_t>(options.max_bin_memory_bytes, 1);
    const auto files = static_cast<std::size_t>(std::max<std::int64_t>(1, (bytes + per_file - 1) / per_file));
    if (bin.size() > files) out.push_back(std::move(bin));
  }
  return out;
}

namespace {

MergeReport merge_idle_table_impl(const table::Table& table, const MergePolicy& policy) {
  MergeReport report;
  if (table.external_store()) return report;
  std::vector<Bin> bins;
  {
    manifest::ManifestManager own(table.store(), "", table.location());
    table::write::check_opened_table(table, own);
    auto [manifest, version] = own.load_latest_to_write();
    bins = plan_full_merge(own.load_entries(manifest), policy);
  }
  // Planned once: each bin is merged while its segments are all live, and the bins
  // the merges make are not planned again until the next idle period.
  for (const Bin& bin : bins) {
    std::set<std::string> paths;
    for (const auto& e : bin) paths.insert(e.file_path);
    auto planner = [&](const std::vector<metadata::ManifestEntry>& entries) -> std::optional<Bin> {
      Bin live;
      for (const auto& e : entries) {
        if (paths.contains(e.file_path)) live.push_back(e);
      }
      if (live.size() != paths.size()) return std::nullopt;
      return live;
    };
    if (merge_next(table, policy, planner, report) == MergeOutcome::GaveUp) {
      ++report.gave_up;
      break;
    }
  }
  return report;
}

}  // namespace

MergeReport merge_idle_table(const table::Table& table, const MergePolicy& policy) {
  return merge_idle_table_impl(table, policy);
}

std::chrono::milliseconds auto_merge_idle() {
  std::optional<std::uint64_t> value = env::unsigned_var("ROZU_AUTO_MERGE_IDLE_MS");
  return std::chrono::milliseconds(value ? std::min<std::uint64_t>(*value, 86400000) : 10000);
}

bool auto_merge_enabled() {
  std::optional<std::uint64_t> value = env::unsigned_var("ROZU_AUTO_MERGE");
  return !value || *value != 0;
}

void enable_background_merges() { table::write::set_commit_observer(&observe_commit); }

void schedule_merge(const table::Table& table) {
  if (stopped.load()) return;
  try {
    auto& state = table.cells().segment_merges;
    {
      std::lock_guard l(state.mu);
      if (state.running) {
        state.again = true;
        state.cv.notify_all();
        return;
      }
      state.running = true;
      state.again = false;
    }
    try {
      merge_pool().spawn([table] {
        lower_own_priority();
        merge_task(table);
      });
    } catch (...) {
      std::lock_guard l(state.mu);
      state.running = false;
      state.cv.notify_all();
      throw;
    }
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "No segment merge started for {}: {}", table.location(), e.what());
  }
}

void stop_background_merges() {
  if (stopped.exchange(true)) return;
  stop_token().cancel();
  merge_pool().shutdown();
}

bool wait_for_merges(const table::Table& table, std::chrono::steady_clock::time_point deadline) {
  auto& state = table.cells().segment_merges;
  std::unique_lock l(state.mu);
  rt::BlockingRegion region;
  return state.cv.wait_until(l, deadline, [&] { return !state.running || state.idle; });
}

namespace detail {
void set_before_swap_hook(std::function<void()> hook) {
  std::lock_guard l(hook_lock);
  before_swap_hook() = std::move(hook);
}
}  // namespace detail

}  // namespace vedirivire::core::compaction
