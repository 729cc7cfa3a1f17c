#pragma once

// The segment-parallel vector search: every segment of a table searched for the
// nearest neighbours of a query, a bounded number at a time, and the hits merged into
// one ranking; several queries fused by reciprocal rank.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metadata/manifest_entry.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/segment_batches.h"
#include "core/vector_search.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/error.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine
namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::query {

// The read settings the driver honours (a copy of the table's read configuration).
struct SearchLimits {
  std::optional<std::size_t> max_parallel_readers;
  std::optional<float> rrf_k;
  // Past this many seconds the search fails instead of waiting on.
  std::optional<std::uint64_t> query_timeout_secs;
};

// One search request: the query's options, the filter rows must satisfy (null is
// false), the columns to return (all when absent) and the read settings.
struct SegmentSearchRequest {
  VectorSearchParams params;
  engine::ExprPtr filter;
  std::optional<std::vector<std::string>> columns;
  SearchLimits limits;
  // Without a filter: the share of each index's clusters probed (a table of several
  // segments, each holding only its share of the nearest rows).
  std::optional<float> probe_share;
};

// The hits of one segment: a batch of rows and their distances in row order.
struct SegmentHits {
  std::string segment;
  arrow::RecordBatchPtr batch;
  std::vector<float> distances;
};

// A batch of ranked rows with a "distance" column, and the segment it came from.
struct RankedBatch {
  std::string segment;
  arrow::RecordBatchPtr batch;
};

// Where the segments live: the table's store, location and schema (fields with their
// ids, for equality deletes and projections).
struct TableAccess {
  std::shared_ptr<object_store::ObjectStore> store;
  std::string location;
  arrow::SchemaPtr schema;
};

// The reader of a manifest entry's segment: its files under the table location, its
// deletes and index files, the checks an index must pass, and the table's schema.
reader::HybridReader segment_reader(const TableAccess& table, const metadata::ManifestEntry& entry);

// The VEDIRIVIRE_MAX_CONCURRENCY setting, read afresh: an optional "+" and decimal
// digits that fit 64 bits; anything else counts as unset.
std::optional<std::uint64_t> concurrency_setting();

// How many segment searches may run at once: the configured count, else the
// VEDIRIVIRE_MAX_CONCURRENCY setting, else what fits 4 GiB of memory at
// rows x (4 x dim + 20000) bytes a segment, between 2 and twice the processors
// (4 when the cost is 0). Values come back unchanged; the driver runs at least one.
std::size_t max_concurrency(std::optional<std::size_t> configured, std::uint64_t average_rows, std::uint64_t dimension);

// The hits of all items ranked by distance (ties: earlier item, then earlier row; NaN
// last), `offset` dropped, cut to `limit`, and cut back into batches at every change
// of item; each batch gets "distance" unless it has one.
std::vector<RankedBatch> merge_top_k(std::vector<SegmentHits> items, std::size_t limit, std::size_t offset);

// The error of a failed row gather of the merge: "Take error: <the gather's text>".
base::Error take_error(const std::exception& gather);

// A row's identity for fusion: its "id", "_id" or "pk" value, else the values of
// all its columns but "distance", joined by NUL.
std::string fusion_row_key(const arrow::RecordBatch& batch, std::int64_t row);

// Runs work(0) .. work(count - 1) on the I/O pool, at most `parallel` at once (at
// least one), and waits for all of them; each index's failure text comes back at its
// place. Past `timeout_secs` the wait fails ("Vector search timed out after <n>
// seconds"): work not yet started is skipped and running work finishes unobserved, so
// `work` must own (share) everything it touches.
std::vector<std::optional<std::string>> run_bounded(std::size_t count, std::size_t parallel,
                                                    std::optional<std::uint64_t> timeout_secs,
                                                    std::function<void(std::size_t)> work);

// One segment's nearest rows by position, without a filter: through the best kind of
// fresh vector index of the column (all its chunks; a failed chunk is logged and left
// out), else an index at the column's conventional place, else an exact scan; index
// hits carry the exact distances of their stored vectors, so they rank with the rows
// of other segments and of the write buffer. With a filter (rows where it is not
// true never count) the exact scan answers. A filter whose allowed rows the index
// alone can search (see reader::scan::filtered_nearest_hits) probes `probe_share`
// of its clusters and leaves out rows beyond `*bound`, as an unfiltered search of
// one of many segments does (SegmentSearch::probe_share, SegmentSearch::bound).
std::vector<reader::scan::Hit> vector_search_entry_raw(const reader::HybridReader& segment,
                                                       const VectorSearchParams& params, const engine::ExprPtr& filter,
                                                       std::optional<float> probe_share = std::nullopt,
                                                       const std::atomic<float>* bound = nullptr);

// One request over the segments: each segment's nearest rows (through its vector
// indexes where it has fresh ones), merged into the request's top k. Any failed
// segment fails the search ("Vector search failed on segment <i>: <error>", the
// lowest position), as does running past the time limit.
std::vector<RankedBatch> vector_search_segments_tail(const std::vector<metadata::ManifestEntry>& segments,
                                                     const SegmentSearchRequest& request, const TableAccess& table);

// No request: nothing. One: its ranking. Several: each request ranked on its own,
// then the rows fused by reciprocal rank (constant `rrf_k` of the first request, 60
// when unset) into one batch whose "distance" holds the fused scores, cut to the
// largest k.
std::vector<RankedBatch> vector_search_segments(const std::vector<metadata::ManifestEntry>& segments,
                                                const std::vector<SegmentSearchRequest>& requests,
                                                const TableAccess& table);

// Fuses ranked batches of several requests by reciprocal rank: each request's rows,
// in ascending order of its own "distance" (rows without one count 0), add
// 1 / (rank + 1 + k) to their identity; the first row met for an identity is kept.
std::vector<RankedBatch> fuse_ranked(const std::vector<std::vector<RankedBatch>>& per_request, float k,
                                     std::size_t limit);

}  // namespace vedirivire::core::query
