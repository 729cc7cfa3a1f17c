#pragma once

// Helpers shared by the read API's files; not for other callers.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/manifest/manager/manager.h"
#include "core/reader/hybrid_reader.h"
#include "core/table/handle/mod.h"
#include "core/table/read/read.h"
#include "platform/base/error.h"

namespace vedirivire::core::table::read::detail {

inline constexpr std::string_view kTarget = "zirodovodora::core::table::read";

// The filter with its columns unqualified, so it evaluates against a batch's own
// schema whatever relation name the parser gave it.
engine::ExprPtr unqualified(const engine::ExprPtr& filter);

// The rows of `batch` for which `filter` is true (false and null rows dropped); the
// batch itself without a filter. Failures to evaluate are thrown.
arrow::RecordBatchPtr filter_rows(const arrow::RecordBatchPtr& batch, const engine::ExprPtr& filter);

// Runs `f`, a filter over rows not yet committed; its failure is reported as
// "Failed to filter unflushed rows: " and the failure's own text, so the reason (the
// value a cast refuses, say) reaches the caller, as it does for committed rows.
template <class F>
decltype(auto) filtering_unflushed(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    base::detail::rethrow_with_context(std::string("Failed to filter unflushed rows: ") + e.what());
  }
}

// Per row: whether `filter` is true (null counts as false).
std::vector<bool> filter_truth(const arrow::RecordBatch& batch, const engine::ExprPtr& filter);

// The batch's columns named in `columns`, in that order; names it lacks are skipped.
arrow::RecordBatchPtr project(const arrow::RecordBatchPtr& batch,
                              const std::optional<std::vector<std::string>>& columns);

// The batch under `schema`: its columns found by name, nulls for the missing ones.
// When that cannot be built (another type at a name), the batch unchanged.
arrow::RecordBatchPtr align(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema);

// The newest manifest version with its entries; a failed load is thrown.
manifest::ManifestSnapshot load_snapshot(const Table& table);

// The number of the newest manifest version: the number cached by the last load or
// commit, else the one a load finds.
std::uint64_t latest_version(const Table& table);

// The segments of one version and each segment's reader (which loads its deletes
// once), kept on the table's cells: a read whose newest version is the view's takes
// it as it is, so the manifest is not copied, nor readers made, per read.
struct SegmentView {
  manifest::ManifestSnapshot snapshot;
  arrow::SchemaPtr schema;                    // the table schema the readers were made with
  std::vector<reader::HybridReader> readers;  // one per snapshot entry, in entry order
  std::vector<std::string> keys;              // each entry's segment key, in entry order
  // An entry by its segment key exactly (the first entry of a key named twice).
  std::unordered_map<std::string, std::size_t> by_key;
  // The entry whose segment key is exactly `key`.
  std::optional<std::size_t> find(const std::string& key) const {
    auto it = by_key.find(key);
    if (it == by_key.end()) return std::nullopt;
    return it->second;
  }
};
// The newest version's view; the version stays held (reader_holds.h) while the
// result or any alias of it lives.
std::shared_ptr<const SegmentView> segment_view(const Table& table);
// `view` holding its version while it lives (the table's own slot holds none).
std::shared_ptr<const SegmentView> held_view(const Table& table, std::shared_ptr<const SegmentView> view);

// The schema of `manifest` whose id is its current one.
const metadata::Schema* current_schema(const metadata::Manifest& manifest);

// The reader of a manifest entry's segment: its files under the table, its deletes
// and index files, and the table's current schema.
reader::HybridReader segment_reader(const Table& table, const metadata::ManifestEntry& entry);

// The table's current fields named in `columns` (all without a list), in that order.
arrow::SchemaPtr output_schema(const arrow::SchemaPtr& table_schema,
                               const std::optional<std::vector<std::string>>& columns);

// The buffered batches at one moment, shared (not copied).
std::vector<arrow::RecordBatchPtr> buffer_snapshot(const Table& table);

// Appends a non-nullable Float32 column "distance" to the batch.
arrow::RecordBatchPtr with_distance(const arrow::RecordBatchPtr& batch, const std::vector<float>& distances);

// A stream over batches that are already in memory.
ScanStreamPtr batches_stream(std::vector<arrow::RecordBatchPtr> batches);

// The vector road and the hybrid road of a read.
ScanStreamPtr vector_read(const Table& table, const std::vector<metadata::ManifestEntry>& segments,
                          const std::vector<arrow::RecordBatchPtr>& buffer, const engine::ExprPtr& filter,
                          const std::vector<VectorSearchParams>& searches,
                          const std::optional<std::vector<std::string>>& columns, const QueryConfig& config);
// Nothing when the read does not qualify for a hybrid search.
std::optional<ScanStreamPtr> hybrid_read(const Table& table, const std::shared_ptr<const SegmentView>& view,
                                         const std::vector<arrow::RecordBatchPtr>& buffer,
                                         const std::optional<std::string>& filter_str, const engine::ExprPtr& filter,
                                         const std::vector<VectorSearchParams>& searches,
                                         const std::optional<std::vector<std::string>>& columns,
                                         const QueryConfig& config);

}  // namespace vedirivire::core::table::read::detail
