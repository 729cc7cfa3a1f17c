#pragma once

// Compaction: a table's small data files packed into bins and each bin rewritten,
// with its deletes applied and its rows optionally clustered, into new files; all
// bins swapped in by one manifest commit. The commit holds only while every input is
// still live with the delete files it had when it was read; otherwise the run starts
// again from the newest version, so a delete attached meanwhile is never dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata/index_algorithm.h"
#include "core/metadata/manifest_entry.h"
#include "core/metadata/schema.h"
#include "platform/arrow/record_batch.h"

namespace object_store {
class ObjectStore;
}
namespace vedirivire::core::table {
class Table;
}
namespace vedirivire::core::manifest::manager {
class ManifestManager;
}
namespace vedirivire::core::metadata {
struct Manifest;
}

namespace vedirivire::core::compaction {

struct ClusteringOptions {
  std::vector<std::string> columns;
  std::string mode;  // "hilbert" or "zorder"; any other mode orders nothing
};

struct CompactionOptions {
  std::string strategy = "binpack";
  std::optional<ClusteringOptions> clustering;
  // The largest total input size of a bin (a single larger file makes a bin alone).
  std::int64_t target_file_size_bytes = 536870912;
  // Files strictly smaller than this are candidates.
  std::int64_t min_file_size_bytes = 402653184;
  // Bins rewritten at once; at least 1.
  std::uint64_t parallelism = 4;
  // False: no bin mixes files of different partitions.
  bool cross_partition = true;
  // The most rows (by in-memory size) a bin holds for one new file: a partition whose
  // rows reach it is written out and the bin goes on with a new file.
  std::int64_t max_bin_memory_bytes = 268435456;
};

using Bin = std::vector<metadata::ManifestEntry>;

struct CompactionPlan {
  std::vector<Bin> bins;
  bool cross_partition = true;
};

// What every bin reads: the table's storage and index state and the run's options.
struct CompactionContext {
  // The storage reached from the table's location (the store rooted there and its
  // manifest manager), with the options; schema and index state start empty for
  // the run to fill from the table. Fails as building the store fails.
  static CompactionContext from_uri(const std::string& table_uri, CompactionOptions options);

  CompactionOptions options;
  std::string table_uri;
  std::shared_ptr<manifest::manager::ManifestManager> manager;
  std::shared_ptr<object_store::ObjectStore> store;
  arrow::SchemaPtr table_schema;
  // Columns whose new files get indexes, and those whose data files get bloom filters.
  std::vector<std::string> indexed_columns;
  std::vector<std::string> bloom_columns;
  std::map<std::string, std::vector<metadata::IndexAlgorithm>> index_configs;
};

struct BinResult {
  std::vector<metadata::ManifestEntry> added;
  std::vector<std::string> removed;
};

// Greedy packing in the given order: a bin is closed when the next file would take
// its total above `capacity`.
std::vector<Bin> pack_bins(std::vector<metadata::ManifestEntry> candidates, std::int64_t capacity);

// The bins of the candidates: packed together, or per partition when cross_partition
// is false (partitions in the order of their first candidate).
CompactionPlan plan_bins(std::vector<metadata::ManifestEntry> candidates, const CompactionOptions& options);

// The candidates of a version: data files smaller than min_file_size_bytes, in order.
std::vector<metadata::ManifestEntry> select_candidates(const std::vector<metadata::ManifestEntry>& entries,
                                                       const CompactionOptions& options);

// Rewrites one bin: its files read with their deletes applied, the rows split by
// partition, clustered on request and written as new "compacted_" files (with the
// table's indexes). Fails with "Empty bin" or "No data to compact".
BinResult compact_bin(const CompactionContext& context, Bin bin, const metadata::PartitionSpec& spec);

// One bin's outcome: its result or its error text.
struct BinOutcome {
  std::size_t bin = 0;  // position in the plan
  std::optional<BinResult> result;
  std::exception_ptr error;
};

// Rewrites the bins with at most `parallelism` in progress; outcomes in the order the
// bins finished. A failing bin stops nothing.
std::vector<BinOutcome> run_bins(const CompactionContext& context, const std::vector<Bin>& bins,
                                 const metadata::PartitionSpec& spec, std::uint64_t parallelism);

// Commits the swap of the bins' files as one version, on the condition that every
// input is still live and carries exactly the delete files it had when read
// (`inputs` as they were read). The new version, or nothing when that no longer held
// and nothing was committed.
std::optional<metadata::Manifest> commit_swap(const manifest::manager::ManifestManager& manager,
                                              const std::vector<metadata::ManifestEntry>& inputs,
                                              std::vector<metadata::ManifestEntry> added,
                                              std::vector<std::string> removed,
                                              std::vector<std::string> applied_deletes = {});

// The position delete files of the inputs that name no data file but inputs: once
// the inputs are rewritten with them applied, nothing is left for them to delete.
// A delete file that cannot be read is kept.
std::vector<std::string> applied_delete_files(const std::shared_ptr<object_store::ObjectStore>& store,
                                              const std::string& table_uri,
                                              const std::vector<metadata::ManifestEntry>& inputs);

// What a run did.
struct CompactionReport {
  std::size_t bins = 0;
  std::size_t removed_files = 0;
  std::size_t added_files = 0;
  bool committed = false;
  int attempts = 0;
};

// How many times a run plans again when a concurrent commit changed one of its inputs.
inline constexpr int kCompactionMaxAttempts = 3;

// The compaction run of a table: under the table's exclusive lock, buffered rows are
// committed first, then small files are rewritten and swapped in by one commit.
CompactionReport compact(const table::Table& table, std::optional<CompactionOptions> options = std::nullopt);

// Replaces every row of the table by `batches` in one commit: the buffered rows are
// committed first, so nothing written before survives; readers see the old rows or
// the new ones, never an empty table between them.
void overwrite(const table::Table& table, const std::vector<arrow::RecordBatchPtr>& batches);

// The same for the batches `next` yields (null at the end), holding about one chunk
// of them (table::write::stream_chunk_bytes) at a time: each chunk is checked and
// written into segment files as it comes, and one commit replaces every row with
// them. `before_commit` runs once every row is in; an error (from it, the input, the
// checks or the commit) leaves the table as it was and removes the files written.
// Answers the number of rows.
std::uint64_t overwrite_stream(const table::Table& table, const std::function<arrow::RecordBatchPtr()>& next,
                               const std::function<void()>& before_commit);

}  // namespace vedirivire::core::compaction
