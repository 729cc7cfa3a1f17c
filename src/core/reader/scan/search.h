#pragma once

// Searches inside one segment: nearest neighbours through the segment's vector
// indexes, over a bitmap of allowed rows, or by a flat scan that skips row groups by
// their statistics; and BM25 keyword search through the segment's inverted index.
// Every path reports distances on one scale per metric (see `metric_distance`), so
// hits of different segments and paths merge correctly, and every path hides deleted
// rows.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/reader/flat/flat_search.h"
#include "core/reader/scan/keyword_statistics.h"
#include "core/reader/scan/segment_batches.h"
#include "core/vector_metric.h"
#include "core/vector_query.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
}  // namespace engine
namespace vedirivire::core::metadata {
struct IndexFile;
struct IndexReadContext;
}  // namespace vedirivire::core::metadata
class Roaring;  // CRoaring's C++ bitmap (global namespace)

namespace vedirivire::core::reader::scan {

// The two orders in which the vector index records of a column are preferred, the
// lowest rank first: quantized-first (TurboQuant 0, PQ 1, IVF 2, plain HNSW and any
// other type 3), the segment search's; plain-first (plain "hnsw" and "hnsw_f32" 0,
// IVF 1, PQ 2, TurboQuant 3, any other type or none 4), the read API's per-segment
// search's. Blob types are compared byte for byte.
enum class IndexOrder : std::uint8_t { QuantizedFirst, PlainFirst };

// One nearest-neighbour (or keyword) query against one segment.
struct SegmentSearch {
  VectorQuery query;
  std::string column;
  std::size_t k = 0;
  VectorMetric metric = VectorMetric::L2;
  std::optional<std::size_t> ef_search;
  bool use_mmap = false;
  // Only rows satisfying it are returned (applied before the cut to k).
  engine::ExprPtr filter;
  // The output schema (see `read_segment_batches`); null: every column of the file.
  arrow::SchemaPtr projection;
  // Rows allowed by index probes of the filter, when the caller has them.
  std::shared_ptr<const ::Roaring> allowed;
  // Whether `allowed` holds exactly the live rows satisfying `filter` (then the
  // filter need not be checked on them).
  bool allowed_exact = false;
  // The allowed rows (of `allowed`, or of the bitmap a filtered search is given) as
  // reader::dense_row_bits gives them, when the caller has them at hand.
  std::shared_ptr<const std::vector<std::uint64_t>> allowed_dense;
  // Which of the column's vector index records are searched: those of the best rank.
  IndexOrder order = IndexOrder::QuantizedFirst;
  // The share of each index's clusters to probe, when the segment is one of many
  // searched for the table's nearest rows (see hnsw_ivf::search_clusters).
  std::optional<float> probe_share;
  // A distance within which the caller already holds k rows of other segments: rows
  // farther cannot be among the table's k nearest and may be left out (an index
  // whose distances are the flat search's leaves them out).
  const std::atomic<float>* bound = nullptr;
};

// The segment's matching rows, each with its distance. Plan: a keyword query goes to
// the keyword search; allowed rows to the filtered search; no filter to the vector
// indexes (falling back to a flat scan); otherwise the flat scan with row-group
// pruning.
std::vector<ScoredBatch> vector_search_index(const HybridReader& reader, const SegmentSearch& search);

// The rows vector_search_index reads for a vector query (not a keyword one), as
// positions with distances, before any row is read: reading them with
// read_segment_batches under `search.projection` and `search.filter` gives its answer.
// Rows deleted by equality deletes, or failing the filter where the search does not
// check it, may be among them and drop out at that reading.
std::vector<Hit> nearest_positions(const HybridReader& reader, const SegmentSearch& search);

// The k nearest live rows of the segment without a filter: through the column's
// vector indexes of the best priority (else an index at the column's conventional
// place), their hits given the exact distances of their stored vectors (Float32
// queries), else by the flat scan.
std::vector<Hit> nearest_hits(const HybridReader& reader, const SegmentSearch& search);

// The k nearest live rows among the allowed ones (the rows index probes of
// `search.filter` left; a superset of the rows satisfying it) that satisfy the
// filter. When the allowed rows are exactly the filter's (`search.allowed_exact`)
// and the column's index holds the vectors as floats of the query's metric (L2,
// cosine, L1), the index answers alone, without reading the data file: few allowed
// rows (at most `filtered_flat_limit(k)`) are measured exactly from the vectors the
// index holds, more by the index's walk restricted to them. Otherwise few allowed
// rows are scanned exactly from the data file; more go through the column's vector
// index restricted to the allowed rows, its hits given exact distances and checked
// against the filter; when that leaves fewer than k rows (or there is no index) the
// allowed rows are scanned after all, so the answer is the exact one whenever the
// index finds k passing rows among its nearest. A segment with equality deletes is
// never answered by the index alone (which rows they remove only the data tells).
std::vector<Hit> filtered_nearest_hits(const HybridReader& reader, const SegmentSearch& search,
                                       const ::Roaring& allowed);
// max(2048, 50 k): up to this many allowed rows a scan of them is cheaper than an
// index walk that must skip the others.
std::size_t filtered_flat_limit(std::size_t k);

// filtered_nearest_hits, read as rows of `search.projection`.
std::vector<ScoredBatch> filtered_vector_search(const HybridReader& reader, const SegmentSearch& search,
                                                const ::Roaring& allowed);

// The k nearest live rows of a full (or statistics-pruned, when `filter` is given)
// scan of the column, with `filter` applied before the cut. `allowed` restricts the
// rows when given. Only Float32 queries.
// The file is read in windows of rows (about 4 Mi vector values each, a few at once;
// each reads only the pages holding its rows), so the memory a scan holds does not
// grow with the row groups.
std::vector<Hit> flat_search_stream(const HybridReader& reader, const VectorQuery& query, const ::Roaring* allowed,
                                    const std::string& column, std::size_t k, VectorMetric metric,
                                    const engine::ExprPtr& filter = nullptr);
// The rows of one window of a flat scan (tests make it small); absent: the default.
void set_flat_scan_window_rows(std::optional<std::uint64_t> rows);

// Search of one vector index file of the segment: the HNSW-IVF index files under the
// descriptor's path (through the cache of opened indexes), unless a searcher is
// registered in their place (tests). A failure sends the callers to the flat scan.
// Distances of index hits are recomputed from the stored vectors before they are
// reported, so quantized indexes rank on the common scale too.
struct IndexSearchRequest {
  const HybridReader* reader = nullptr;
  const metadata::IndexFile* index = nullptr;
  const VectorQuery* query = nullptr;
  const ::Roaring* allowed = nullptr;
  std::optional<std::size_t> ef_search;
  std::size_t k = 0;
  bool use_mmap = false;
  VectorMetric metric = VectorMetric::L2;
  // Set, when given, to whether the hits' distances are the exact ones of the flat
  // search (a float index of a metric it measures as the flat search does).
  bool* exact = nullptr;
  // As SegmentSearch::probe_share and SegmentSearch::bound.
  std::optional<float> probe_share;
  const std::atomic<float>* bound = nullptr;
  // The key of the index in the cache of opened indexes and, of one packed into a
  // bundle, the bundle's object path, when the caller has them worked out already.
  const std::string* cache_key = nullptr;
  const std::string* bundle_path = nullptr;
};
using IndexSearcher = std::function<std::vector<Hit>(const IndexSearchRequest&)>;
void set_index_searcher(IndexSearcher searcher);
// The hits of one index file, deleted rows removed, distances on the common scale.
std::vector<Hit> search_hnsw_ivf(const IndexSearchRequest& request);

// The quantizer class of a vector index record by its blob type, compared byte for
// byte: "hnsw_tq8" and "hnsw_tq4" TurboQuant, "hnsw_pq" ProductQuantization,
// "hnsw_ivf" Ivf, any other type or none Plain. A search uses every record of the
// first class, in this order, that its column has.
enum class QuantizerClass : std::uint8_t { TurboQuant, ProductQuantization, Ivf, Plain };
QuantizerClass quantizer_class(const metadata::IndexFile& index);

// (file_path, algorithm) pairs of the index records a search has taken.
using TakenIndexEntries = std::set<std::pair<std::string, std::string>>;

// Copies, in list order, of the records that hold a vector index of `column`
// (index_category exactly "vector", column_name byte for byte), that
// index_entry_is_valid accepts under `validity` and whose (file_path, algorithm)
// pair is not in `taken` yet; each kept pair is added to `taken`, so a file listed
// twice is searched once.
std::vector<metadata::IndexFile> select_vector_index_entries(const std::vector<metadata::IndexFile>& entries,
                                                             const std::string& column,
                                                             const metadata::IndexReadContext& validity,
                                                             TakenIndexEntries& taken);

// Copies, in list order, of the records of quantizer class `wanted`.
std::vector<metadata::IndexFile> select_entries_by_quantizer(const std::vector<metadata::IndexFile>& entries,
                                                             QuantizerClass wanted);

// The rank of a vector index record under `order`.
std::uint8_t index_rank(const metadata::IndexFile& index, IndexOrder order);
// Copies, in list order, of the records of the lowest rank under `order` among them.
std::vector<metadata::IndexFile> best_ranked_entries(const std::vector<metadata::IndexFile>& entries, IndexOrder order);

// Appends to `names` each column `filter` references that the list lacks, by its
// name without table qualifier, in order of first appearance (left to right).
// Every reference counts, also inside LIKE, BETWEEN, CASE, casts and IN lists: the
// scan must read each column the filter evaluates.
void filter_column_names(const engine::Expr& filter, std::vector<std::string>& names);

// The document-length file beside an inverted-index file: "<base>.inv.parquet"
// gives "<base>.doclen.parquet" (the suffix compared exactly); other paths nothing.
std::optional<std::string> doclen_path(const std::string& index_path);

// A BM25 hit: a row position and its score (higher is more relevant).
struct KeywordHit {
  std::uint64_t position = 0;
  float score = 0;
};

struct KeywordSearch {
  std::string column;
  std::string query;
  std::size_t limit = 0;
  float k1 = 1.2f;
  float b = 0.75f;
  // The analyzer to apply to the query; absent: the one recorded with the index.
  std::optional<std::string> analyzer;
  // Only rows satisfying it count (applied before the cut to `limit`).
  engine::ExprPtr filter;
  // Rows scoring below it may be left out (none at or above it is): the least score
  // a caller can still use.
  float floor = -std::numeric_limits<float>::infinity();
  // The statistics of the collection the segment is scored in (all segments of the
  // table): terms are weighed and lengths normalised by them. Absent: the segment's own.
  const KeywordStatistics* collection = nullptr;
};

// The `limit` best live rows of the segment by BM25 score, highest first.
std::vector<KeywordHit> keyword_search_index(const HybridReader& reader, const KeywordSearch& search);

// Adds the statistics of the segment's fresh keyword index of `column` for the terms
// of `query`, its live rows only (rows deleted by position leave the documents, the
// lengths and the frequencies); false when the segment has none (or one built with
// another analyzer than the statistics so far), and the statistics are then not the
// corpus's.
bool add_keyword_statistics(const HybridReader& reader, const std::string& column, const std::string& query,
                            KeywordStatistics& into);
// Opens the segment's valid vector indexes and fresh keyword indexes into the
// process-wide caches under the keys its searches use, as a search would; an index
// that cannot be opened is left to the search. A new segment's index build calls
// it, so that the first search after a write does not read them back.
void warm_index_caches(const HybridReader& reader);
// Whether the caches warm_index_caches fills (opened vector indexes, prepared text
// indexes) hold as much as their bounds: warming more would only evict.
bool index_caches_are_full();
// The tokens of a text under a named analyzer; fails on an unknown name.
std::vector<std::string> analyze_text(const std::string& analyzer, std::string_view text);

// Whether the descriptor names a keyword (BM25 or inverted) index, not its lengths.
bool is_keyword_index(const metadata::IndexFile& f);
// Loads the inverted index file (or Puffin blob) `index` into the keyword search's
// in-memory cache, as a search of it would, unless it is there already.
void load_inverted_index_cached(const HybridReader& reader, const metadata::IndexFile& index);
// Whether the keyword search's cache of prepared text indexes holds as much as its bound.
bool keyword_index_cache_is_full();

}  // namespace vedirivire::core::reader::scan
