#pragma once

#include "core/vector_metric.h"

// The per-segment build state shared by the data-file write, the index build and the
// index finishing, and the interface through which the index kinds plug in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cache/written.h"
#include "core/metadata/index_algorithm.h"
#include "core/metadata/index_file.h"
#include "core/metadata/manifest_entry.h"
#include "platform/arrow/record_batch.h"
#include "platform/runtime/memory.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::segment {

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// What a writer knows of the segment before its files exist.
struct SegmentDescriptor {
  std::string location;  // local directory, "file://" URI or object-store URI
  std::string segment_id;
  std::optional<std::string> output_path;
  std::optional<std::vector<std::string>> selected_columns;
  bool select_all_columns = false;
  std::optional<std::int64_t> source_snapshot_id;
  std::optional<std::string> source_data_checksum;
  // The compute device of the column builds: a column's own entry, else `build_device`.
  std::optional<std::string> build_device;
  std::map<std::string, std::string> column_build_devices;
  // The finished Puffin bundle is kept (SegmentIndexBuilder::held_bundle) for the
  // caller to store, rather than stored by the build.
  bool hold_bundle = false;
  // The stored bundle's bytes are offered to the loads that open it next
  // (cache::offer_written), for as long as the builder's offered_bundle lasts.
  bool offer_bundle = false;
};

// A column's vector records kept in memory (the bytes of its temporary vector file),
// in blocks of the runtime's pool, whose pages stay mapped from one build to the next.
using VectorRecords = rt::PooledVector<char>;

// A finished bundle not yet stored: its object path in the builder's store and bytes.
struct HeldBundle {
  std::string path;
  object_store::Bytes bytes;
};

// The index configuration of one named entry (a column, a composite or a graph).
struct ColumnIndexSpec {
  std::vector<metadata::IndexAlgorithm> algorithms;
  bool enabled = true;
};

// One posting: the row within the segment and the token's position in that row.
using Posting = std::pair<std::uint32_t, std::uint32_t>;
// Token text to its postings, in token order.
using TokenMap = std::map<std::string, std::vector<Posting>>;

class SegmentIndexBuilder {
 public:
  explicit SegmentIndexBuilder(SegmentDescriptor descriptor);
  ~SegmentIndexBuilder();
  SegmentIndexBuilder(const SegmentIndexBuilder&) = delete;
  SegmentIndexBuilder& operator=(const SegmentIndexBuilder&) = delete;

  // Descriptor fields.
  std::string location;
  std::string segment_id;
  std::optional<std::string> output_path;
  std::optional<std::vector<std::string>> selected_columns;
  bool select_all_columns = false;
  std::optional<std::int64_t> source_snapshot_id;
  std::optional<std::string> source_data_checksum;
  std::optional<std::string> build_device;
  std::map<std::string, std::string> column_build_devices;
  bool hold_bundle = false;
  bool offer_bundle = false;

  // Set by the caller before the build.
  std::vector<std::string> indexed_columns;
  std::map<std::string, ColumnIndexSpec> column_index_specs;
  std::map<std::string, std::vector<metadata::IndexAlgorithm>> index_config;
  std::shared_ptr<object_store::ObjectStore> store;

  // Filled while the segment's files are written.
  Guarded<std::unordered_map<std::string, metadata::ColumnStats>> column_stats;
  Guarded<std::optional<std::string>> data_checksum;
  Guarded<std::vector<std::string>> generated_files;
  Guarded<std::map<std::string, TokenMap>> inverted_builders;
  Guarded<std::map<std::string, std::string>> vector_temp_files;
  // Vector columns whose records (the temporary file's bytes) are kept in memory
  // rather than in a file, while a column's records stay within
  // `vector_memory_limit` bytes; past it they move to the column's temporary file.
  Guarded<std::map<std::string, VectorRecords>> vector_records;
  std::uint64_t vector_memory_limit = 0;
  Guarded<std::map<std::string, std::string>> graph_temp_files;
  Guarded<std::map<std::string, std::string>> index_metadata;
  Guarded<std::vector<metadata::IndexFile>> index_files;
  // With `hold_bundle`: the bundle finish_indexes made, which nothing has stored yet.
  std::optional<HeldBundle> held_bundle;
  // With `offer_bundle`: the offer of the bundle finish_indexes stored.
  cache::WrittenObject offered_bundle;
  std::atomic<std::uint64_t> source_record_count{0};

  // The segment's manifest entry: the data file (output_path, else the name of the
  // last generated ".parquet" file), its size on disk, rows, checksum, statistics
  // and index files.
  metadata::ManifestEntry manifest_entry() const;

  // The local directory for this segment's files: the table directory of a local
  // table, else a new staging directory under the system temp directory (empty for
  // an empty location).
  std::string local_directory();

 private:
  std::optional<std::string> staging_dir_;
};

using core::VectorMetric;
// parse_vector_metric_name: the one reading of a configured metric name.
VectorMetric parse_vector_metric(std::string_view text);

// A vector index built from a segment's temporary vector file, not yet saved.
class BuiltVectorIndex {
 public:
  virtual ~BuiltVectorIndex() = default;
  // Writes the index files under `save_base` and returns their paths in write order.
  virtual std::vector<std::string> save(const std::string& save_base) = 0;
  // The same files handed to `sink` one at a time as (name suffix after the base,
  // bytes lasting until it returns), without writing any; false (and nothing handed
  // over) when the index can only be saved to files.
  virtual bool write_files(const std::function<void(std::string_view suffix, std::string_view bytes)>& sink) {
    (void)sink;
    return false;
  }
};

// The index kinds' entry points. Each index kind registers its part when it is
// linked in; an entry left empty means that kind is not available in this build.
struct IndexBuilders {
  // Feeds one column of a batch (rows starting at `row_offset` in the segment) into
  // the builders its configuration asks for; records temporary files and token
  // maps in the builder.
  std::function<void(SegmentIndexBuilder& builder, const std::string& name, const arrow::ArrayPtr& column,
                     std::uint64_t row_offset)>
      build_column_index;
  // Appends a batch's edges (rows starting at `row_offset` in the segment) to the
  // graph's temporary edge file (graph_temp_files).
  std::function<void(SegmentIndexBuilder& builder, const std::string& graph, const std::string& src_column,
                     const std::string& dst_column, const arrow::RecordBatch& batch, std::uint64_t row_offset)>
      spool_edges;
  // Builds a vector index out of core from a temporary vector file.
  std::function<std::unique_ptr<BuiltVectorIndex>(const std::string& vector_file, VectorMetric metric,
                                                  const metadata::IndexAlgorithm& config)>
      build_vector_index;
  // Builds a vector index from the bytes of such a file, held in memory.
  std::function<std::unique_ptr<BuiltVectorIndex>(std::string_view records, VectorMetric metric,
                                                  const metadata::IndexAlgorithm& config)>
      build_vector_index_in_memory;
  // Builds the CSR graph of an edge file; returns the offsets, edges and dict paths.
  std::function<std::vector<std::string>(const std::string& edge_file, const std::string& output_base)> build_csr_graph;
};

// Replaces the process-wide builders (index kinds call this at start-up; tests too).
void set_index_builders(IndexBuilders builders);
IndexBuilders index_builders();

}  // namespace vedirivire::core::segment
