#include "core/reader/scan/search.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/query_vector.h"
#include "core/metadata/index_file.h"
#include "core/metadata/puffin_footer.h"
#include "core/puffin/puffin.h"
#include "core/reader/deletes/paths.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/row_bits.h"
#include "core/reader/scan/cosine_search.h"
#include "core/reader/scan/internal.h"
#include "core/reader/scan/stream.h"
#include "platform/arrow/array.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::reader::scan {
namespace {

std::mutex& searcher_lock() {
  static std::mutex m;
  return m;
}
IndexSearcher& searcher() {
  static IndexSearcher s;
  return s;
}

// NaN distances rank after every number; ties keep their order.
void sort_hits(std::vector<Hit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return (!std::isnan(a.distance) && std::isnan(b.distance)) || a.distance < b.distance;
  });
}

// The output schema to read just the vector column, or null when the file lacks it.
arrow::SchemaPtr vector_column_schema(const HybridReader& reader, const std::string& column) {
  detail::DataFile file = detail::open_data_file(reader, /*whole_small_files=*/false);
  const auto& schema = *file.entry->meta.schema();
  int i = schema.field_index(column);
  if (i < 0) return nullptr;
  return arrow::schema({schema.field(i)->with_nullable(true)});
}

// The k nearest rows of a stream holding the vector column.
std::vector<Hit> scan_nearest(ScanStream& stream, const std::string& column, const std::vector<float>& query,
                              std::size_t k, VectorMetric metric) {
  TopK top;
  while (true) {
    ScanBatch b = stream.next_with_positions();
    if (!b.batch) break;
    FlatSearchBatch fb;
    fb.top_k = std::move(top);
    fb.query = query;
    fb.column = b.batch->column_by_name(column);
    fb.positions = &b.positions;
    fb.k = k;
    fb.metric = metric;
    top = flat_search_batch(std::move(fb));
  }
  std::vector<Hit> hits;
  hits.reserve(top.size());
  for (auto [p, d] : top) hits.push_back({p, d});
  return hits;
}

// Exact distances of the hit rows recomputed from their stored vectors; rows that are
// deleted or have no vector drop out. Sorted, cut to k.
std::vector<Hit> rescore(const HybridReader& reader, std::vector<Hit> hits, const std::vector<float>& query,
                         const std::string& column, std::size_t k, VectorMetric metric,
                         const engine::ExprPtr& filter = nullptr) {
  if (hits.empty()) return hits;
  auto vector_schema = vector_column_schema(reader, column);
  if (!vector_schema) return {};
  auto selection = std::make_shared<::Roaring>();
  for (const Hit& h : hits) selection->add(static_cast<std::uint32_t>(h.position));
  ScanOptions options;
  options.projection = vector_schema;
  options.selection = selection;
  options.filter = filter;
  auto stream = stream_row_groups(reader, std::move(options));
  return scan_nearest(*stream, column, query, k, metric);
}

bool is_vector_descriptor(const metadata::IndexFile& f, const std::string& column) {
  return f.index_category == "vector" && f.column_name == column;
}

// An index built for another metric than the query's: its neighbours are not the
// query's, so the segment is searched without it.
struct OtherMetric : std::exception {
  const char* what() const noexcept override { return "vector index of another metric"; }
};

// The vector index records a search of a column takes under an order (the valid
// ones of the best rank, each file once), with the cache key and bundle path each
// is opened by: worked out once per reader, not at every search of the segment.
struct VectorChoice {
  // The records it was made from (a copy of the reader with other records makes its own).
  const metadata::IndexFile* records = nullptr;
  std::size_t count = 0;
  struct Chunk {
    metadata::IndexFile file;
    std::string cache_key;
    // Of a record packed into a bundle, the bundle's object path (empty for others);
    // nothing when it could not be worked out, and the opening fails in its place.
    std::optional<std::string> bundle_path;
  };
  std::vector<Chunk> chunks;
  // No valid record: the one chunk is the segment's file under the column's name.
  bool synthesized = false;
};

std::shared_ptr<const VectorChoice> vector_choice(const HybridReader& reader, const std::string& column,
                                                  IndexOrder order);

// The hits of the segment's best vector indexes for the column, or nullopt when no
// index answered.

std::optional<std::vector<Hit>> index_hits(const HybridReader& reader, const SegmentSearch& search, std::size_t k,
                                           const ::Roaring* allowed = nullptr, bool* exact = nullptr) {
  // Without a recorded index, the segment's sidecar file under the column's name.
  auto choice = vector_choice(reader, search.column, search.order);
  const auto& chunks = choice->chunks;
  const bool synthesized = choice->synthesized;
  // Every chunk is searched at once (a column indexed in several chunks); each
  // outcome is kept in chunk order.
  struct Outcome {
    std::vector<Hit> hits;
    std::optional<std::string> error;
    bool other_metric = false;
    bool exact = false;
  };
  auto search_chunk = [&reader, &search, k, allowed](const VectorChoice::Chunk& chunk) {
    IndexSearchRequest request;
    request.reader = &reader;
    request.index = &chunk.file;
    request.cache_key = &chunk.cache_key;
    request.bundle_path = chunk.bundle_path ? &*chunk.bundle_path : nullptr;
    request.query = &search.query;
    request.ef_search = search.ef_search;
    request.k = k;
    request.allowed = allowed;
    request.use_mmap = search.use_mmap;
    request.metric = search.metric;
    request.probe_share = search.probe_share;
    request.bound = search.bound;
    Outcome outcome;
    request.exact = &outcome.exact;
    try {
      outcome.hits = search_hnsw_ivf(request);
    } catch (const OtherMetric&) {
      outcome.other_metric = true;
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    return outcome;
  };
  std::vector<Outcome> outcomes;
  if (chunks.size() == 1) {
    outcomes.push_back(search_chunk(chunks.front()));
  } else {
    std::vector<rt::JoinHandle<Outcome>> tasks;
    for (const auto& f : chunks) tasks.push_back(rt::spawn_blocking([&search_chunk, &f] { return search_chunk(f); }));
    for (auto& t : tasks) outcomes.push_back(t.join());
  }
  std::vector<Hit> merged;
  bool any = false;
  if (exact) *exact = true;
  for (auto& outcome : outcomes) {
    if (outcome.other_metric) return std::nullopt;
    if (outcome.error) {
      if (!synthesized) base::log::warn(detail::kTarget, "HNSW chunk search failed: {}", *outcome.error);
      continue;
    }
    merged.insert(merged.end(), outcome.hits.begin(), outcome.hits.end());
    any = true;
    if (exact) *exact = *exact && outcome.exact;
  }
  if (!any) return std::nullopt;
  return merged;
}

const std::vector<float>& float32_query(const VectorQuery& query, const char* message) {
  const auto* q = query.as_float32();
  if (!q) base::fail("{}", message);
  return *q;
}

// The footer of the Puffin bundle `bundle` (its whole bytes).
metadata::PuffinFooter bundle_footer(std::string_view bundle, const std::string& path) {
  if (bundle.size() < 12) base::fail("Index bundle {} of {} bytes is too short", path, bundle.size());
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bundle[bundle.size() - 12 + i]);
  if (length > bundle.size() - 12) base::fail("Index bundle {} has a footer longer than itself", path);
  return puffin::PuffinReader::open(std::string(bundle.substr(bundle.size() - 12 - length))).footer();
}

// The files of the segment's bundle that hold the vector index of `index`: every
// blob of the same bundle, column and algorithm, named as the footer names them.
std::vector<index::hnsw_ivf::HnswIvfIndex::PackedFile> packed_index_files(const HybridReader& reader,
                                                                          const metadata::IndexFile& index,
                                                                          std::string_view bundle) {
  std::set<std::int64_t> offsets;
  for (const auto& f : reader.index_files) {
    if (f.file_path == index.file_path && is_vector_descriptor(f, index.column_name) &&
        f.algorithm == index.algorithm && f.blob_offset) {
      offsets.insert(*f.blob_offset);
    }
  }
  std::vector<index::hnsw_ivf::HnswIvfIndex::PackedFile> out;
  for (const auto& blob : bundle_footer(bundle, index.file_path).blobs) {
    if (!offsets.contains(blob.offset)) continue;
    auto name = blob.properties.find("filename");
    if (name == blob.properties.end()) continue;
    if (blob.offset < 0 || blob.length < 0) base::fail("Index bundle {} has a negative blob range", index.file_path);
    std::string codec = blob.compression_codec.value_or("");
    if (!codec.empty() && codec != "none" && codec != "zstd") {
      base::fail("Index file {} of bundle {} is compressed ({}), which this search does not read", name->second,
                 index.file_path, codec);
    }
    out.push_back({name->second, static_cast<std::uint64_t>(blob.offset), static_cast<std::uint64_t>(blob.length),
                   std::move(codec)});
  }
  return out;
}

// The key of the descriptor's index in the process-wide cache of opened indexes.
std::string index_cache_key(const HybridReader& reader, const metadata::IndexFile& index) {
  std::string key = reader.table_location + "/" + index.file_path;
  // One bundle may pack the indexes of several columns and algorithms.
  if (index.blob_offset) key += "#" + index.column_name + "#" + index.algorithm;
  return key;
}

// The segment's HNSW-IVF index named by the descriptor (its files, or its blobs in
// the segment's bundle at `bundle_path`), through the process-wide cache of opened
// indexes under `key` (index_cache_key).
std::shared_ptr<const index::hnsw_ivf::HnswIvfIndex> open_index(const HybridReader& reader,
                                                                const metadata::IndexFile& index, bool use_mmap,
                                                                const std::string& key,
                                                                const std::string& bundle_path) {
  if (index.blob_offset) {
    return index::hnsw_ivf::HnswIvfIndex::open_packed_cached(
        reader.store, bundle_path,
        [&](std::string_view bundle) { return packed_index_files(reader, index, bundle); }, key, use_mmap);
  }
  return index::hnsw_ivf::HnswIvfIndex::open_cached(reader.store, index.file_path, key, use_mmap);
}

std::shared_ptr<const index::hnsw_ivf::HnswIvfIndex> open_index(const HybridReader& reader,
                                                                const metadata::IndexFile& index, bool use_mmap) {
  return open_index(reader, index, use_mmap, index_cache_key(reader, index),
                    index.blob_offset ? index_file_path(reader, index.file_path) : std::string());
}

std::shared_ptr<const VectorChoice> vector_choice(const HybridReader& reader, const std::string& column,
                                                  IndexOrder order) {
  auto make = [&] {
    auto choice = std::make_shared<VectorChoice>();
    choice->records = reader.index_files.data();
    choice->count = reader.index_files.size();
    TakenIndexEntries taken;
    auto selected = select_vector_index_entries(reader.index_files, column, reader.index_context, taken);
    for (auto& f : best_ranked_entries(selected, order)) choice->chunks.push_back({std::move(f), {}, {}});
    if (choice->chunks.empty()) {
      choice->synthesized = true;
      metadata::IndexFile f;
      f.index_category = "vector";
      f.column_name = column;
      f.file_path = segment_file_path(reader, column);
      f.format_version = 0;
      f.compression = "";
      choice->chunks.push_back({std::move(f), {}, {}});
    }
    for (auto& c : choice->chunks) {
      c.cache_key = index_cache_key(reader, c.file);
      c.bundle_path.emplace();
      if (!c.file.blob_offset) continue;
      try {
        c.bundle_path = index_file_path(reader, c.file.file_path);
      } catch (const std::exception&) {
        c.bundle_path.reset();
      }
    }
    return choice;
  };
  // Short, so that the name of a usual column needs no allocation.
  std::string name = (order == IndexOrder::PlainFirst ? "vp:" : "vq:") + column;
  const auto* kept = static_cast<const VectorChoice*>(reader.memo(name, [&] { return make(); }));
  // The reader's own: held without a reference count.
  if (kept->records == reader.index_files.data() && kept->count == reader.index_files.size()) {
    return std::shared_ptr<const VectorChoice>(std::shared_ptr<const void>(), kept);
  }
  return make();
}

// Hands every point of the index's cluster graphs to `visit(row, vector)`: the
// segment row it stands for and its stored float vector. False, before any visit,
// when a graph holds codes rather than floats.
template <class Visit>
bool each_float_vector(const index::hnsw_ivf::HnswIvfIndex& index, Visit&& visit) {
  using index::hnsw_rs::ArrowHnsw;
  for (const auto& [_, entry] : index.clusters) {
    const auto& graph = entry.graph.graph();
    if (const auto* file = std::get_if<std::shared_ptr<const ArrowHnsw>>(&graph)) {
      auto kind = (*file)->kind();
      if (kind != index::hnsw_rs::DistanceKind::L2 && kind != index::hnsw_rs::DistanceKind::Cosine &&
          kind != index::hnsw_rs::DistanceKind::L1) {
        return false;
      }
    } else if (!std::holds_alternative<index::hnsw_ivf::HnswGraph::Mem<index::hnsw_rs::DistL2>>(graph) &&
               !std::holds_alternative<index::hnsw_ivf::HnswGraph::Mem<index::hnsw_rs::DistCosine>>(graph) &&
               !std::holds_alternative<index::hnsw_ivf::HnswGraph::Mem<index::hnsw_rs::DistL1>>(graph)) {
      return false;
    }
  }
  for (const auto& [_, entry] : index.clusters) {
    auto row_of = [&](std::uint64_t point) -> std::optional<std::uint64_t> {
      if (point >= entry.row_ids.size()) return std::nullopt;
      return entry.row_ids[point];
    };
    std::visit(
        [&](const auto& g) {
          using G = std::decay_t<decltype(*g)>;
          if constexpr (std::is_same_v<G, ArrowHnsw>) {
            for (std::size_t r = 0; r < g->rows(); ++r) {
              if (auto row = row_of(g->data_id(r))) visit(*row, g->vector_f32(r));
            }
          } else if constexpr (std::is_same_v<typename G::Element, float>) {
            for (std::uint32_t p = 0; p < g->size(); ++p) {
              if (auto row = row_of(g->origin_id(p))) visit(*row, g->vector(p));
            }
          }
        },
        entry.graph.graph());
  }
  return true;
}

// The segment's HNSW-IVF index named by the descriptor, searched.
std::vector<Hit> search_index_files(const IndexSearchRequest& request) {
  const HybridReader& reader = *request.reader;
  const metadata::IndexFile& index = *request.index;
  index::QueryVector query;
  if (const auto* f = request.query->as_float32()) {
    query.value = index::QueryVector::Float32{*f};
  } else if (const auto* b = std::get_if<VectorQuery::Binary>(&request.query->value)) {
    query.value = index::QueryVector::Binary{b->values};
  } else {
    base::fail("Vector index search supports Float32 and Binary queries");
  }
  auto opened = request.cache_key && request.bundle_path
                    ? open_index(reader, index, request.use_mmap, *request.cache_key, *request.bundle_path)
                    : open_index(reader, index, request.use_mmap);
  // A float index of another metric than cosine answers cosine searches too: what
  // they need is worked out on the pool the first time a search opens it.
  if (opened->metric != VectorMetric::Cosine && !opened->quantizer) prepare_cosine_search_soon(opened);
  if (opened->metric != request.metric) {
    // Cosine through a float index of another metric: its clusters bound the angles
    // of their members, so the exact cosine nearest rows are found from its vectors.
    if (const auto* f = request.query->as_float32(); f && request.metric == VectorMetric::Cosine) {
      if (auto hits = cosine_hits_of_index(opened, *f, request.k, request.allowed, request.bound)) {
        if (request.exact) *request.exact = true;
        return std::move(*hits);
      }
    }
    throw OtherMetric();
  }
  // Float graphs measure L2, cosine and L1 as the flat search does; inner-product
  // graphs rank by angle and code graphs by codes, so those hits are measured again.
  const bool exact =
      !opened->quantizer && (opened->metric == VectorMetric::L2 || opened->metric == VectorMetric::Cosine ||
                             opened->metric == VectorMetric::L1);
  if (request.exact) *request.exact = exact;
  const std::size_t n_probe = request.allowed ? 2 * index::hnsw_ivf::kDefaultProbes : index::hnsw_ivf::kDefaultProbes;
  // A bound on the reported distances prunes only where the index measures them.
  auto candidates =
      index::hnsw_ivf::search_clusters(*opened, query, request.k, n_probe, request.allowed, request.ef_search,
                                       request.probe_share, exact ? request.bound : nullptr);
  std::vector<Hit> hits;
  hits.reserve(candidates.size());
  for (auto [row, distance] : candidates) hits.push_back({row, distance});
  return hits;
}

}  // namespace

QuantizerClass quantizer_class(const metadata::IndexFile& index) {
  if (!index.blob_type) return QuantizerClass::Plain;
  const std::string& t = *index.blob_type;
  if (t == "hnsw_tq8" || t == "hnsw_tq4") return QuantizerClass::TurboQuant;
  if (t == "hnsw_pq") return QuantizerClass::ProductQuantization;
  if (t == "hnsw_ivf") return QuantizerClass::Ivf;
  return QuantizerClass::Plain;
}

std::vector<metadata::IndexFile> select_vector_index_entries(const std::vector<metadata::IndexFile>& entries,
                                                             const std::string& column,
                                                             const metadata::IndexReadContext& validity,
                                                             TakenIndexEntries& taken) {
  std::vector<metadata::IndexFile> out;
  for (const auto& f : entries) {
    if (!is_vector_descriptor(f, column) || !index_entry_is_valid(validity, f)) continue;
    if (!taken.insert({f.file_path, f.algorithm}).second) continue;
    out.push_back(f);
  }
  return out;
}

std::vector<metadata::IndexFile> select_entries_by_quantizer(const std::vector<metadata::IndexFile>& entries,
                                                             QuantizerClass wanted) {
  std::vector<metadata::IndexFile> out;
  for (const auto& f : entries) {
    if (quantizer_class(f) == wanted) out.push_back(f);
  }
  return out;
}

std::uint8_t index_rank(const metadata::IndexFile& index, IndexOrder order) {
  if (order == IndexOrder::QuantizedFirst) return static_cast<std::uint8_t>(quantizer_class(index));
  if (index.blob_type && (*index.blob_type == "hnsw" || *index.blob_type == "hnsw_f32")) return 0;
  switch (quantizer_class(index)) {
    case QuantizerClass::Ivf:
      return 1;
    case QuantizerClass::ProductQuantization:
      return 2;
    case QuantizerClass::TurboQuant:
      return 3;
    case QuantizerClass::Plain:
      break;
  }
  return 4;
}

std::vector<metadata::IndexFile> best_ranked_entries(const std::vector<metadata::IndexFile>& entries,
                                                     IndexOrder order) {
  std::uint8_t best = 255;
  for (const auto& f : entries) best = std::min(best, index_rank(f, order));
  std::vector<metadata::IndexFile> out;
  for (const auto& f : entries) {
    if (index_rank(f, order) == best) out.push_back(f);
  }
  return out;
}

void filter_column_names(const engine::Expr& filter, std::vector<std::string>& names) {
  for (const auto& column : filter.columns()) {
    if (std::find(names.begin(), names.end(), column.name) == names.end()) names.push_back(column.name);
  }
}

std::optional<std::string> doclen_path(const std::string& index_path) {
  constexpr std::string_view kInv = ".inv.parquet";
  if (!index_path.ends_with(kInv)) return std::nullopt;
  return index_path.substr(0, index_path.size() - kInv.size()) + ".doclen.parquet";
}

void set_index_searcher(IndexSearcher s) {
  std::lock_guard l(searcher_lock());
  searcher() = std::move(s);
}

std::vector<Hit> search_hnsw_ivf(const IndexSearchRequest& request) {
  if (!request.reader || !request.index || !request.query) base::fail("search_hnsw_ivf: incomplete request");
  if (!detail::index_path_is_safe(request.index->file_path)) {
    base::fail("Index path {} leaves the table's storage", request.index->file_path);
  }
  base::log::debug(detail::kTarget, "search_hnsw_ivf allowed_bitmap is_some={}", request.allowed != nullptr);
  IndexSearcher installed;
  {
    std::lock_guard l(searcher_lock());
    installed = searcher();
  }
  std::vector<Hit> hits = installed ? installed(request) : search_index_files(request);
  auto deletes = detail::segment_deletes(*request.reader);
  if (deletes->positions && !deletes->positions->isEmpty()) {
    std::erase_if(hits, [&](const Hit& h) {
      return h.position <= 0xffffffffu && deletes->positions->contains(static_cast<std::uint32_t>(h.position));
    });
  }
  return hits;
}

// A flat scan reads its file in windows of about this many vector values (16 MiB of
// floats), this many windows at once.
constexpr std::uint64_t kFlatWindowValues = std::uint64_t{4} << 20;
constexpr std::size_t kFlatWindowsAtOnce = 4;
// A file of fewer rows than that many windows is read in one window for each
// processor, each of at least this many rows, all at once.
constexpr std::uint64_t kFlatShareRows = 2048;
std::atomic<std::uint64_t>& flat_window_rows() {
  static std::atomic<std::uint64_t> rows{0};
  return rows;
}

void set_flat_scan_window_rows(std::optional<std::uint64_t> rows) { flat_window_rows().store(rows.value_or(0)); }

std::vector<Hit> flat_search_stream(const HybridReader& reader, const VectorQuery& query, const ::Roaring* allowed,
                                    const std::string& column, std::size_t k, VectorMetric metric,
                                    const engine::ExprPtr& filter) {
  const auto& q = float32_query(query, "Flat search only supports Float32 vectors currently");
  if (k == 0) return {};
  if (allowed && allowed->isEmpty()) return {};
  auto vector_schema = vector_column_schema(reader, column);
  if (!vector_schema) return {};
  auto scan = [&](std::shared_ptr<const ::Roaring> selection) {
    ScanOptions options;
    options.projection = vector_schema;
    options.filter = filter;
    options.prune = filter != nullptr;
    options.selection = std::move(selection);
    // The segment's file never changes: a search that reads the same rows again
    // (a window, or the whole file) takes the vectors the last one decoded from the
    // decoded-column cache, where they are kept before deletes; this one's deletes
    // are applied to them.
    options.cache_decoded = true;
    auto stream = stream_row_groups(reader, std::move(options));
    return scan_nearest(*stream, column, q, k, metric);
  };
  // A row group is decoded whole by a read of all its rows: a large one held
  // hundreds of MB of vectors (and their decoding's copies) at once. The file is
  // read in windows of rows instead, each reading only the pages holding its rows,
  // a few at once; their nearest rows are merged (ties in row order, as one scan).
  // A smaller file is shared among the processors, so that one segment is searched
  // by all of them.
  const auto rows = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, detail::open_data_file(reader, false).entry->meta.metadata()->num_rows()));
  const std::uint64_t set = flat_window_rows().load();
  std::uint64_t window =
      set > 0 ? set : std::max<std::uint64_t>(4096, kFlatWindowValues / std::max<std::size_t>(1, q.size()));
  std::size_t at_once = kFlatWindowsAtOnce;
  const std::uint64_t processors = std::max<std::size_t>(1, rt::available_parallelism());
  if (set == 0 && processors > 1 && rows < window * processors) {
    const std::uint64_t share = std::max<std::uint64_t>(kFlatShareRows, (rows + processors - 1) / processors);
    if (share < window) {
      window = share;
      at_once = static_cast<std::size_t>(processors);
    }
  }
  if (rows <= window) return scan(allowed ? std::make_shared<::Roaring>(*allowed) : nullptr);
  std::vector<std::shared_ptr<const ::Roaring>> windows;
  for (std::uint64_t begin = 0; begin < rows; begin += window) {
    auto part = std::make_shared<::Roaring>();
    part->addRange(begin, std::min(rows, begin + window));
    if (allowed) *part &= *allowed;
    if (!part->isEmpty()) windows.push_back(std::move(part));
  }
  std::vector<std::vector<Hit>> found(windows.size());
  for (std::size_t at = 0; at < windows.size(); at += at_once) {
    const std::size_t end = std::min(windows.size(), at + at_once);
    std::vector<rt::JoinHandle<std::vector<Hit>>> tasks;
    for (std::size_t w = at + 1; w < end; ++w) {
      tasks.push_back(rt::spawn_blocking([&scan, &windows, w] { return scan(windows[w]); }));
    }
    std::exception_ptr failure;
    try {
      found[at] = scan(windows[at]);
    } catch (...) {
      failure = std::current_exception();
    }
    // Every task is waited for: each reads the caller's state.
    for (std::size_t w = at + 1; w < end; ++w) {
      try {
        found[w] = tasks[w - at - 1].join();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<Hit> hits;
  for (auto& f : found) hits.insert(hits.end(), f.begin(), f.end());
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::size_t filtered_flat_limit(std::size_t k) { return std::max<std::size_t>(2048, 50 * k); }

namespace {

// The share of a segment's rows from which a filter's allowed rows are searched
// among the clusters an unfiltered search would choose (search_clusters_among)
// rather than by a walk restricted to them, whose radius rule reaches most clusters
// of a large index when the allowed rows are sparse (a hundredth of 1,000,000 rows in
// 3 segments: 85 ms a call).
constexpr double kWideSearchShare = 0.005;

// The k nearest allowed live rows from the column's float indexes alone (the
// allowed rows being exactly those the filter keeps): measured from the vectors the
// index holds when few, else by the index walk restricted to them. Nothing when no
// recorded index can answer so (none, a searcher installed in their place, codes
// instead of floats, another metric or dimension, a failure to open).
std::optional<std::vector<Hit>> index_only_hits(const HybridReader& reader, const SegmentSearch& search,
                                                const ::Roaring& allowed, const std::vector<float>& q) {
  if (search.metric != VectorMetric::L2 && search.metric != VectorMetric::Cosine && search.metric != VectorMetric::L1) {
    return std::nullopt;
  }
  {
    std::lock_guard l(searcher_lock());
    if (searcher()) return std::nullopt;
  }
  auto choice = vector_choice(reader, search.column, search.order);
  if (choice->synthesized) return std::nullopt;
  std::vector<std::shared_ptr<const index::hnsw_ivf::HnswIvfIndex>> opened;
  bool cosine_elsewhere = false;
  for (const auto& chunk : choice->chunks) {
    const auto& f = chunk.file;
    if (!detail::index_path_is_safe(f.file_path)) return std::nullopt;
    try {
      opened.push_back(chunk.bundle_path ? open_index(reader, f, search.use_mmap, chunk.cache_key, *chunk.bundle_path)
                                         : open_index(reader, f, search.use_mmap));
    } catch (const std::exception& e) {
      base::log::debug(detail::kTarget, "Index {} not opened for a filtered search: {}", f.file_path, e.what());
      return std::nullopt;
    }
    const auto& index = *opened.back();
    if (index.quantizer || index.dim != q.size()) return std::nullopt;
    if (index.metric != search.metric) {
      if (search.metric != VectorMetric::Cosine) return std::nullopt;
      cosine_elsewhere = true;
    }
  }
  auto deletes = detail::segment_deletes(reader);
  // Rows an equality delete removes are known only from their values in the data file.
  if (deletes->equality_keep) return std::nullopt;
  const ::Roaring* deleted = deletes->positions && !deletes->positions->isEmpty() ? deletes->positions.get() : nullptr;
  // The live allowed rows as a dense bit set (searches test them for every point of
  // the clusters they reach).
  std::vector<std::uint64_t> own;
  if (!search.allowed_dense || deleted) own = search.allowed_dense ? *search.allowed_dense : dense_row_bits(allowed);
  if (deleted) {
    for (std::uint32_t row : *deleted) {
      if ((row >> 6) < own.size()) own[row >> 6] &= ~(std::uint64_t{1} << (row & 63));
    }
  }
  const std::vector<std::uint64_t>& bits = search.allowed_dense && !deleted ? *search.allowed_dense : own;
  if (cosine_elsewhere) {
    // Cosine through indexes of another metric: their clusters' cones, the live
    // allowed rows only (tested in the dense bits), each index bounded by the k-th
    // distance the ones before found.
    std::vector<Hit> hits;
    std::atomic<float> within{search.bound ? search.bound->load(std::memory_order_relaxed)
                                           : std::numeric_limits<float>::infinity()};
    for (const auto& index : opened) {
      auto found = cosine_hits_of_index(index, q, search.k, &allowed, &within, &bits);
      if (!found) return std::nullopt;
      hits.insert(hits.end(), found->begin(), found->end());
      if (hits.size() >= search.k) {
        sort_hits(hits);
        hits.resize(search.k);
        within.store(std::min(within.load(), hits.back().distance));
      }
    }
    sort_hits(hits);
    if (hits.size() > search.k) hits.resize(search.k);
    return hits;
  }
  auto live = [&](std::uint64_t row) { return (row >> 6) < bits.size() && ((bits[row >> 6] >> (row & 63)) & 1); };
  const std::size_t k = search.k;
  std::vector<Hit> hits;
  // Of L2 indexes, each cluster's allowed points are measured through its codes where
  // it has them (exactly; rows beyond the k-th distance found so far left out), cluster
  // by cluster; false where a cluster cannot be scanned so.
  auto scan_clusters = [&]() -> bool {
    if (search.metric != VectorMetric::L2) return false;
    index::QueryVector query;
    query.value = index::QueryVector::Float32{q};
    const std::span<const std::uint64_t> rows(bits);
    std::vector<float> nearest;  // max-heap of the k least distances found
    for (const auto& index : opened) {
      if (index->metric != VectorMetric::L2) return false;
      for (const auto& [_, entry] : index->clusters) {
        const float limit = nearest.size() >= k ? nearest.front() : std::numeric_limits<float>::infinity();
        auto found = index::hnsw_ivf::scan_cluster(entry, query, k, limit, &rows);
        if (!found) return false;
        for (const auto& hit : *found) {
          if (hit.data_id >= entry.row_ids.size() || !live(entry.row_ids[hit.data_id])) continue;
          hits.push_back({entry.row_ids[hit.data_id], hit.distance});
          index::hnsw_ivf::keep_nearest(nearest, k, hit.distance);
        }
      }
    }
    return true;
  };
  auto measure_all = [&]() -> bool {
    hits.clear();
    if (scan_clusters()) return true;
    hits.clear();
    for (const auto& index : opened) {
      bool floats = each_float_vector(*index, [&](std::uint64_t row, std::span<const float> v) {
        if (live(row)) hits.push_back({row, metric_distance(search.metric, v.data(), q.data(), q.size())});
      });
      if (!floats) return false;
    }
    return true;
  };
  if (allowed.cardinality() <= filtered_flat_limit(k)) {
    if (!measure_all()) return std::nullopt;
  } else {
    const std::size_t extra = deleted ? static_cast<std::size_t>(deleted->cardinality()) : 0;
    const std::size_t want = k + std::min<std::size_t>(extra, 10 * k + 100);
    index::QueryVector query;
    query.value = index::QueryVector::Float32{q};
    // A filter keeping a large share of the rows: the clusters are chosen and cut as
    // an unfiltered search chooses them, by the nearest live allowed rows found, and
    // of each only those rows are measured. A walk restricted to the allowed rows
    // tests every point it meets and probes 20 clusters.
    bool answered = false;
    const double rows = reader.index_context.record_count && *reader.index_context.record_count > 0
                            ? static_cast<double>(*reader.index_context.record_count)
                            : static_cast<double>(allowed.maximum()) + 1;
    const double share = static_cast<double>(allowed.cardinality()) / rows;
    if (share >= kWideSearchShare) {
      for (const auto& index : opened) {
        // The clusters an unfiltered search of the index alone probes: of a float L2
        // index with radii, the cells' bounds choose them as they do unfiltered (a
        // share given for several segments caps them as it caps an unfiltered search);
        // of any other, the probes and those as near as them, never by radius (which
        // admits most clusters of a large one).
        std::optional<float> share_of = search.probe_share;
        if (!share_of && !(index->metric == VectorMetric::L2 && !index->quantizer &&
                           index->radii.size() == index->centroids.size())) {
          share_of = std::min(static_cast<float>(index::hnsw_ivf::kDefaultProbes) /
                                  static_cast<float>(std::max<std::uint64_t>(index->n_lists, 1)),
                              1.0f);
        }
        for (auto [row, distance] : index::hnsw_ivf::search_clusters_among(
                 *index, query, k, bits, index::hnsw_ivf::kDefaultProbes, search.ef_search, share_of,
                 search.bound)) {
          if (live(row)) hits.push_back({row, distance});
        }
      }
      // Fewer than k within the caller's bound: the others are farther than rows it holds.
      const bool within = search.bound && std::isfinite(search.bound->load(std::memory_order_relaxed));
      answered = hits.size() >= k || within;
      if (!answered) hits.clear();
    }
    if (!answered) {
      for (const auto& index : opened) {
        for (auto [row, distance] :
             index::hnsw_ivf::search_clusters(*index, query, want, 20, &allowed, search.ef_search)) {
          if (live(row)) hits.push_back({row, distance});
        }
      }
    }
    // A walk that found fewer than k among many allowed rows is not trusted.
    if (!answered && hits.size() < k && !measure_all()) return std::nullopt;
  }
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace

std::vector<Hit> filtered_nearest_hits(const HybridReader& reader, const SegmentSearch& search,
                                       const ::Roaring& allowed) {
  const auto& q = float32_query(search.query, "Filtered vector search only supports Float32 vectors currently");
  if (search.k == 0 || allowed.isEmpty()) return {};
  if (search.allowed_exact) {
    if (auto hits = index_only_hits(reader, search, allowed, q)) return std::move(*hits);
  }
  // The other roads search as for a lone segment.
  SegmentSearch lone = search;
  lone.probe_share.reset();
  lone.bound = nullptr;
  if (allowed.cardinality() > filtered_flat_limit(search.k)) {
    // The index walks only allowed rows; a few more than k are asked for, since the
    // allowed rows may hold some the filter rejects.
    auto from_index = index_hits(reader, lone, 2 * search.k + 16, &allowed);
    if (from_index) {
      auto hits = rescore(reader, std::move(*from_index), q, search.column, search.k, search.metric, search.filter);
      // An index that found fewer than k rows passing the filter may have missed
      // some: the allowed rows are scanned instead.
      if (hits.size() >= search.k) return hits;
    }
  }
  return flat_search_stream(reader, search.query, &allowed, search.column, search.k, search.metric, search.filter);
}

std::vector<ScoredBatch> filtered_vector_search(const HybridReader& reader, const SegmentSearch& search,
                                                const ::Roaring& allowed) {
  auto hits = filtered_nearest_hits(reader, search, allowed);
  if (hits.empty()) return {};
  return read_segment_batches(std::move(hits), reader, search.projection, search.filter);
}

std::vector<Hit> nearest_hits(const HybridReader& reader, const SegmentSearch& search) {
  if (search.k == 0) return {};
  // Ask the index for more than k so that deleted rows do not leave the answer
  // short; the stored vectors then give every hit its exact distance.
  auto deletes = detail::segment_deletes(reader);
  std::size_t extra = deletes->positions ? static_cast<std::size_t>(deletes->positions->cardinality()) : 0;
  std::size_t want = search.k + std::min<std::size_t>(extra, 10 * search.k + 100);
  bool exact = false;
  auto from_index = index_hits(reader, search, want, nullptr, &exact);
  if (!from_index) return flat_search_stream(reader, search.query, nullptr, search.column, search.k, search.metric);
  // Hits measured exactly need no second reading of their vectors from the data file.
  const auto* q = search.query.as_float32();
  if (q && !exact) {
    return rescore(reader, std::move(*from_index), *q, search.column, search.k, search.metric);
  }
  std::vector<Hit> hits = std::move(*from_index);
  sort_hits(hits);
  if (hits.size() > search.k) hits.resize(search.k);
  return hits;
}

std::vector<ScoredBatch> vector_search_index(const HybridReader& reader, const SegmentSearch& search) {
  base::log::Span span(detail::kTarget, "vector_search_index",
                       {{"column", search.column}, {"k", search.k}, {"use_mmap", search.use_mmap}});
  base::log::debug(detail::kTarget, "vector_search_index called with filter: {}",
                   search.filter ? "Some(" + search.filter->to_string() + ")" : std::string("None"));
  if (search.allowed && search.allowed->isEmpty()) return {};

  if (const std::string* text = search.query.as_keyword()) {
    KeywordSearch ks;
    ks.column = search.column;
    ks.query = *text;
    ks.limit = search.k;
    ks.filter = search.filter;
    auto keyword_hits = keyword_search_index(reader, ks);
    if (keyword_hits.empty()) return {};
    std::vector<Hit> hits;
    hits.reserve(keyword_hits.size());
    for (const auto& h : keyword_hits) hits.push_back({h.position, 1.0f / (h.score + 1.0f)});
    auto fetched = read_segment_batches(std::move(hits), reader, search.projection, nullptr);
    if (fetched.size() <= 1) return fetched;
    std::vector<arrow::RecordBatchPtr> batches;
    ScoredBatch joined;
    for (auto& f : fetched) {
      batches.push_back(f.batch);
      joined.distances.insert(joined.distances.end(), f.distances.begin(), f.distances.end());
    }
    joined.batch = arrow::compute::concat_batches(batches[0]->schema(), batches);
    return {std::move(joined)};
  }

  auto hits = nearest_positions(reader, search);
  if (hits.empty()) return {};
  return read_segment_batches(std::move(hits), reader, search.projection, search.filter);
}

void warm_index_caches(const HybridReader& reader) {
  for (const auto& f : reader.index_files) {
    try {
      if (is_vector_descriptor(f, f.column_name)) {
        if (index_entry_is_valid(reader.index_context, f) && detail::index_path_is_safe(f.file_path)) {
          auto opened = open_index(reader, f, false);
          // A float index of another metric than cosine answers cosine searches too.
          if (opened && opened->metric != VectorMetric::Cosine && !opened->quantizer) prepare_cosine_search(opened);
        }
      } else if (is_keyword_index(f) && reader.is_index_fresh(f)) {
        load_inverted_index_cached(reader, f);
      }
    } catch (const std::exception& e) {
      base::log::debug(detail::kTarget, "Index {} of segment {} not warmed: {}", f.file_path, reader.segment_id,
                       e.what());
    }
  }
}

bool index_caches_are_full() {
  return index::hnsw_ivf::HnswIvfIndex::cache_is_full() || keyword_index_cache_is_full();
}

std::vector<Hit> nearest_positions(const HybridReader& reader, const SegmentSearch& search) {
  if (search.allowed && search.allowed->isEmpty()) return {};
  if (search.allowed) return filtered_nearest_hits(reader, search, *search.allowed);
  if (!search.filter) return nearest_hits(reader, search);
  return flat_search_stream(reader, search.query, nullptr, search.column, search.k, search.metric, search.filter);
}

}  // namespace vedirivire::core::reader::scan
