#pragma once

// Merges of a table's small segments that the write path starts by itself. After a
// commit of written rows, a table whose segments include a run of similar size (a
// tier) holding `fanout` or more of them gets a merge of that run on the process's
// merge thread: one merge at a time per table, each rewriting one run into a new
// segment with the table's indexes built, swapped in by one conditional commit as
// OPTIMIZE swaps (the inputs still live with the delete files they had when read).
// A merge never holds the table's locks while it reads and writes, so writers,
// deletes and index changes of the table never wait for it; it holds the shared lock
// only for the swap, and gives up when the table's columns or index configuration
// changed meanwhile. A swap refused by a concurrent delete or update of the merged
// rows plans again from the newest version; after kMergeMaxAttempts refusals it gives
// up, and its files are removed. Tiers grow by `fanout`, so each row is rewritten
// about log_fanout(rows) times before its segment reaches OPTIMIZE's size bounds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/compaction/compaction.h"

namespace vedirivire::core::table {
class Table;
}

namespace vedirivire::core::compaction {

struct MergePolicy {
  // Segments of one tier merged once that many are there.
  std::size_t fanout = 10;
  // Tier 0 holds the segments below fanout x this; tier k those below fanout^(k+1) x it.
  std::int64_t tier_floor_bytes = 65536;
  // As OPTIMIZE: only segments smaller than min_file_size_bytes take part, and one
  // merge reads at most target_file_size_bytes of them.
  std::int64_t min_file_size_bytes = CompactionOptions{}.min_file_size_bytes;
  std::int64_t target_file_size_bytes = CompactionOptions{}.target_file_size_bytes;
  // A table without commits for this long has its small segments merged as
  // OPTIMIZE merges them (plan_full_merge); 0: never.
  std::chrono::milliseconds idle_before_full_merge{10000};
};

// The tier of a segment of `bytes` under `policy`.
int merge_tier(std::int64_t bytes, const MergePolicy& policy);

// The next merge of a version's segments (`entries` in manifest order): of the tiers
// (per partition) holding at least `fanout` candidates, the lowest (the first
// partition among equals), its segments in manifest order while their total stays
// within target_file_size_bytes. Nothing when no tier holds enough, or only one of
// its segments fits.
std::optional<Bin> plan_tiered_merge(const std::vector<metadata::ManifestEntry>& entries, const MergePolicy& policy);

// The merges of an idle table: its candidates (as OPTIMIZE selects them) in
// OPTIMIZE's bins, each bin kept only when it holds more segments than the files it
// would be written into (one per max_bin_memory_bytes of its files), so a table that
// OPTIMIZE or an earlier such merge left is left as it is.
std::vector<Bin> plan_full_merge(const std::vector<metadata::ManifestEntry>& entries, const MergePolicy& policy);

// How many times one merge plans again when a concurrent commit changed its inputs.
inline constexpr int kMergeMaxAttempts = 3;

// What one run of merge_small_segments did.
struct MergeReport {
  std::size_t merges = 0;         // committed swaps
  std::size_t removed_files = 0;  // segments they replaced
  std::size_t gave_up = 0;        // merges given up (inputs kept changing, columns or indexes changed)
};

// Merges the table's tiers, one after the other, until no tier is due (at most
// `max_merges`); on the calling thread. Errors end the run (nothing of a failed merge
// is committed, and its files are removed).
MergeReport merge_small_segments(const table::Table& table, const MergePolicy& policy = {},
                                 std::size_t max_merges = SIZE_MAX);

// Merges the bins plan_full_merge plans for the table's newest version, one after
// the other, on the calling thread (a bin whose segments are not all live any more
// is left).
MergeReport merge_idle_table(const table::Table& table, const MergePolicy& policy = {});

// Whether writes start merges by themselves: ROZU_AUTO_MERGE, on unless it is 0.
bool auto_merge_enabled();
// The idle period of the background merges (MergePolicy::idle_before_full_merge):
// ROZU_AUTO_MERGE_IDLE_MS milliseconds (0: no merges of idle tables), 10 s when unset
// or malformed.
std::chrono::milliseconds auto_merge_idle();

// Makes every later commit of written rows call schedule_merge (while
// auto_merge_enabled() holds at the commit). Idempotent.
void enable_background_merges();

// Starts the table's merge task on the merge thread unless one runs; a running task
// plans again before it ends. Never throws.
void schedule_merge(const table::Table& table);

// Stops the merges: the running one is cancelled (what it wrote is removed, nothing
// committed) and waited for; none starts afterwards. For the process's end.
void stop_background_merges();

// Waits until no merge of the table runs or is due to run (a task waiting out the
// idle period counts as none), or until `deadline`; whether none is.
bool wait_for_merges(const table::Table& table, std::chrono::steady_clock::time_point deadline);

namespace detail {
// For tests: runs right before a background merge's swap (with the table's shared
// lock not yet taken). Empty: nothing.
void set_before_swap_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace vedirivire::core::compaction
