// Opening an index: its centroids and cluster graphs, whole or cluster by cluster, and the cache of opened indexes.

#include "core/index/hnsw_ivf/hnsw_ivf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/block_in_place.h"
#include "core/cache/caches.h"
#include "core/cache/cluster_files.h"
#include "core/cache/counted_cache.h"
#include "core/cache/disk_cache.h"
#include "core/index/hnsw_ivf/internal.h"
#include "core/index/hnsw_rs/arrow_ipc.h"
#include "core/index/parallel.h"
#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/mmap.h"
#include "platform/compression/compression.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/reader.h"


namespace vedirivire::core::index::hnsw_ivf {

using namespace hnsw_rs;

namespace {

// ---- Parquet helpers.

std::vector<arrow::RecordBatchPtr> read_parquet(std::string_view bytes) {
  // The reader works on its own copy of the bytes, so the batches it returns do not depend on how
  // long the caller's view stays valid.
  auto source = std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(bytes));
  return parquet::read_all(source);
}

// Row values of a list-like column as 32-bit floats; false for other value types.
bool centroid_row(const arrow::Array& values, std::int64_t offset, std::int64_t len, std::vector<float>& out) {
  // The caller reuses `out` from row to row, so it is emptied first, and it stays empty when the
  // result is false. The offset and length are not tested here: `take` in extract_centroids has to
  // do that before the pointers are formed.
  out.clear();
  if (values.type_id() == arrow::Type::Float32) {
    const float* p = values.as<arrow::Float32Array>().raw_values() + offset;
    out.assign(p, p + len);
    return true;
  }
  if (values.type_id() == arrow::Type::Float64) {
    const double* p = values.as<arrow::Float64Array>().raw_values() + offset;
    for (std::int64_t i = 0; i < len; ++i) out.push_back(static_cast<float>(p[i]));
    return true;
  }
  return false;
}

// Turns each row of the batch's first column into one vector, whatever that column is called. The
// three list layouts differ only in how a row's offset and length are found, so each case passes
// them to `take`. A column of another type yields no rows rather than an error; read_centroids
// fails later if no batch gave any.
std::vector<std::vector<float>> extract_centroids(const arrow::RecordBatch& batch) {
  std::vector<std::vector<float>> out;
  if (batch.num_columns() == 0) return out;
  const arrow::ArrayPtr& col = batch.column(0);
  std::vector<float> row;
  auto take = [&](const arrow::Array& values, std::int64_t offset, std::int64_t len) {
    // With 12 values, a row at offset 8 of length 4 passes and one of length 5 fails. This has to
    // come before centroid_row, which reads through raw pointers.
    if (offset < 0 || len < 0 || offset + len > values.length()) base::fail("centroid row outside its values");
    // A row whose values are neither 32-bit nor 64-bit floats is left out, so the result can be
    // shorter than the batch.
    if (centroid_row(values, offset, len, row)) out.push_back(row);
  };
  switch (col->type_id()) {
    case arrow::Type::List: {
      const auto& l = col->as<arrow::ListArray>();
      for (std::int64_t i = 0; i < l.length(); ++i) take(*l.values(), l.value_offset(i), l.value_length(i));
      break;
    }
    case arrow::Type::LargeList: {
      const auto& l = col->as<arrow::LargeListArray>();
      for (std::int64_t i = 0; i < l.length(); ++i) take(*l.values(), l.value_offset(i), l.value_length(i));
      break;
    }
    case arrow::Type::FixedSizeList: {
      const auto& l = col->as<arrow::FixedSizeListArray>();
      for (std::int64_t i = 0; i < l.length(); ++i) take(*l.values(), l.value_offset(i), l.list_size());
      break;
    }
    default:
      break;
  }
  return out;
}

// The process-wide cache of opened indexes.
using IndexPtr = std::shared_ptr<const HnswIvfIndex>;
::cache::Cache<std::string, IndexPtr>& index_cache() {
  // Allocated once and never deleted, so the cache stays usable for code that runs during process
  // exit. An entry weighs its index's size_estimate(), a null one 0.
  static ::cache::Cache<std::string, IndexPtr>& cache =
      *new ::cache::Cache<std::string, IndexPtr>(cache::cache_options<IndexPtr>(
          cache::CacheId::HnswIvf, [](const IndexPtr& index) { return index ? index->size_estimate() : 0; }));
  // A second static ties the registration to the first call: its initializer runs exactly once,
  // even when threads arrive together.
  [[maybe_unused]] static const bool registered = (cache::register_index_cache(cache), true);
  return cache;
}

// The expected length of the codes a quantizer gives for vectors of `dim` values.
std::size_t code_length(const metadata::QuantizerConfig& q, std::size_t dim) {
  // The length is measured by encoding one vector of zeros, so no formula per quantizer kind has
  // to be kept in step with the encoder.
  return quantizer_encode(q, std::vector<float>(dim, 0.0f)).size();
}

// The bytes of one cluster's graph and id-mapping files, wherever they were read.
struct ClusterSource {
  std::uint64_t cluster = 0;
  // Keeps `graph` alive for a load in place; null: the graph is copied.
  std::shared_ptr<const void> owner;
  // Both are views, so whatever holds the bytes has to outlive load_cluster, and for a graph
  // loaded in place `owner` extends that further. The mapping is copied while it is parsed and
  // needs no owner.
  std::string_view graph;
  std::string_view mapping;
};

// Builds one cluster: its row ids from the mapping file, its graph, and for plain L2 distance the
// byte codes too. load_clusters runs it on several threads at once, so it only reads the quantizer
// and encoder they share, and reports trouble by throwing.
std::pair<std::uint64_t, ClusterEntry> load_cluster(const ClusterSource& files,
                                                    const std::optional<metadata::QuantizerConfig>& quantizer,
                                                    const std::shared_ptr<const metadata::PqEncoder>& pq,
                                                    VectorMetric metric, std::size_t dim) {
  auto batches = read_parquet(files.mapping);
  if (batches.empty()) base::fail("No data in mapping file");
  // Position i holds the row of data id i, so the batches have to be appended in file order.
  std::vector<std::uint64_t> rows;
  for (const auto& b : batches) {
    if (b->num_columns() == 0) continue;
    auto ids = ids_from_array(*b->column(0));
    rows.insert(rows.end(), ids.begin(), ids.end());
  }
  DistanceKind kind = kind_for(metric, quantizer);
  std::shared_ptr<const ArrowHnsw> graph;
  try {
    // The address decides, not the offset within a file: data at 0x1040 is a multiple of 64 and
    // can be used in place, data at 0x1048 is 8 bytes past one and gets copied. A graph inside a
    // packed object can start at either kind of address.
    const auto* data = reinterpret_cast<const std::uint8_t*>(files.graph.data());
    // In place only where the file's buffers keep the alignment they were written with.
    if (files.owner && reinterpret_cast<std::uintptr_t>(data) % 64 == 0) {
      graph = ArrowHnsw::load_mapped(files.owner, data, files.graph.size(), kind, pq);
    } else {
      graph = ArrowHnsw::load(arrow::Buffer::copy_of(files.graph), kind, pq);
    }
  } catch (const base::Error& e) {
    base::fail("HNSW load failed: {}", e.what());
  }
  // Quantized graphs store codes, so their width is compared with the code length instead of the
  // centroid dimension. A graph without rows passes whatever width it reports.
  std::size_t want = quantizer ? code_length(*quantizer, dim) : dim;
  if (graph->rows() > 0 && graph->dim() != want) {
    base::fail("HNSW load failed: cluster {} holds vectors of {} elements, the index expects {}", files.cluster,
               graph->dim(), want);
  }
  std::shared_ptr<const RowCodes> codes;
  // Every float L2 cluster has codes: an unfiltered search scans the small ones
  // through them, a search among allowed rows any of them.
  if (kind == DistanceKind::L2) codes = make_codes(*graph, rows);
  // The row ids are moved only now because make_codes has just read them. The codes stay null for
  // every kind other than L2.
  return {files.cluster, ClusterEntry{HnswGraph(graph), std::move(rows), std::move(codes)}};
}

// The centroids, metric and quantizer of the centroids file `bytes` (named `name` in
// messages); the PQ encoder the cluster graphs share, when there is one.
std::shared_ptr<const metadata::PqEncoder> read_centroids(HnswIvfIndex& index, std::string_view bytes,
                                                          const std::string& name) {
  auto batches = read_parquet(bytes);
  if (batches.empty()) base::fail("No data in centroids file");
  // Radii are kept for all centroids or for none. One batch without a usable column clears the
  // flag, and the values collected from other batches are dropped after the loop.
  bool radii = true;
  for (const auto& b : batches) {
    auto part = extract_centroids(*b);
    index.centroids.insert(index.centroids.end(), part.begin(), part.end());
    auto radius = b->column_by_name("radius");
    // The length is compared with the centroids actually extracted, not with the batch's rows: if
    // a row was skipped, later radii would belong to the wrong centroids.
    if (!radius || radius->type_id() != arrow::Type::Float32 || radius->null_count() > 0 ||
        radius->length() != static_cast<std::int64_t>(part.size())) {
      radii = false;
      // Only the radius part is skipped; this batch's centroids are already in the index and later
      // batches still add theirs.
      continue;
    }
    auto values = radius->as<arrow::Float32Array>().values();
    index.radii.insert(index.radii.end(), values.begin(), values.end());
  }
  // A single NaN or infinite radius discards them all too.
  if (!radii || !all_finite(index.radii)) index.radii.clear();
  if (index.centroids.empty()) base::fail("No centroids extracted from centroids file");
  index.n_lists = index.centroids.size();
  index.dim = index.centroids.front().size();
  for (const auto& c : index.centroids) {
    if (c.size() != index.dim) base::fail("centroids of {} and {} values in '{}'", index.dim, c.size(), name);
  }
  // The same centroids back to back: with 128 values each, centroid 3 starts at 384. This layout
  // holds only because the loop above rejected centroids of unequal length.
  index.flat_centroids.reserve(index.centroids.size() * index.dim);
  for (const auto& c : index.centroids) index.flat_centroids.insert(index.flat_centroids.end(), c.begin(), c.end());
  // The settings sit in the file's key-value metadata, which the record batches above are not used
  // for, so the file is opened a second time.
  parquet::InMemorySource source(arrow::Buffer::copy_of(bytes));
  auto md = source.load_metadata({});
  for (const auto& kv : md->key_value_metadata()) {
    if (!kv.value) continue;
    if (kv.key == "quantizer_config") {
      try {
        // An unreadable quantizer fails the open, while an unknown metric name below falls back to
        // L2.
        index.quantizer = quantizer_from_json(*kv.value);
      } catch (const base::Error& e) {
        base::fail("Invalid quantizer_config in '{}': {}", name, e.what());
      }
    } else if (kv.key == "vector_metric") {
      try {
        index.metric = parse_vector_metric_name(*kv.value);
      } catch (const base::Error&) {
        index.metric = VectorMetric::L2;  // an unknown name reads as the default metric
      }
    }
  }
  if (index.quantizer) {
    if (const auto* p = std::get_if<metadata::PqEncoder>(&index.quantizer->quantizer)) {
      // One shared copy serves every cluster graph, so the encoder is not duplicated per cluster.
      // The result is null without a quantizer or with one of another kind.
      return std::make_shared<const metadata::PqEncoder>(*p);
    }
  }
  return nullptr;
}

// Loads the cluster graphs in parallel into the index; the first failure fails.
void load_clusters(HnswIvfIndex& index, const std::vector<ClusterSource>& sources,
                   const std::shared_ptr<const metadata::PqEncoder>& pq) {
  // Each task writes only the slots of its own indices, so the workers need no lock; the map
  // itself is filled afterwards on one thread.
  std::vector<std::optional<std::pair<std::uint64_t, ClusterEntry>>> loaded(sources.size());
  std::vector<std::optional<base::Error>> errors(sources.size());
  core::block_in_place([&] {
    parallel_for(sources.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        try {
          loaded[i] = load_cluster(sources[i], index.quantizer, pq, index.metric, index.dim);
        } catch (const base::Error& err) {
          // Kept in its slot instead of leaving the worker, so the other clusters still finish
          // loading.
          errors[i] = err;
        }
      }
    });
  });
  // Walking in source order makes the reported error the one with the lowest position, whichever
  // thread failed first. Entries added before the throw do no harm to other users, as the callers
  // cache the index only after this function returns.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (errors[i]) throw *errors[i];
    index.clusters.insert_or_assign(loaded[i]->first, std::move(loaded[i]->second));
  }
  base::log::debug(kTarget, "Loaded {} cluster graphs (Async)", index.clusters.size());
  index.backend = gpu::default_backend();
}

// The cluster number of `name` when it is "<prefix><digits><suffix>".
std::optional<std::uint64_t> cluster_number(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test matters when prefix and suffix overlap: "abc" starts with "ab" and ends with
  // "bc", yet 3 < 4, and the subtraction below would wrap around.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // "7", "+7" and "07" all give 7, so different names can yield the same number.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : digits) {
    // Tests before multiplying that v * 10 + digit still fits. With v = 1844674407370955161, a
    // last digit 5 gives exactly the 64-bit maximum and passes; with 6 the limit drops to
    // 1844674407370955160 and the name is refused.
    if (ch < '0' || ch > '9' || v > (std::numeric_limits<std::uint64_t>::max() - (ch - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return v;
}

}  // namespace

// ---- Open

bool HnswIvfIndex::cache_is_full() {
  const auto& c = index_cache();
  return c.weighted_size() >= c.max_capacity();
}

// Opens an index stored as separate files. A cache hit returns at once, judged by `cache_key`
// alone, so the key has to identify the index fully. The centroids file is read before the
// clusters because it supplies the quantizer, metric and dimension that load_cluster needs. Any
// failure throws before the insert, so a partly loaded index is never cached.
std::shared_ptr<const HnswIvfIndex> HnswIvfIndex::open_cached(std::shared_ptr<object_store::ObjectStore> store,
                                                              const std::string& index_path,
                                                              const std::string& cache_key, bool use_mmap) {
  if (auto hit = cache::CountedCache::get(index_cache(), cache_key, "hnsw_ivf")) return *hit;
  cache::FileCacheHandle handle = cache::file_cache_handle(store);
  const std::string base = base_path(index_path);
  const std::string centroids_path = base + ".centroids.parquet";

  auto index = std::make_shared<HnswIvfIndex>();
  object_store::Bytes centroid_bytes = cache::load_file_bytes(handle, centroids_path);
  auto pq_shared = read_centroids(*index, centroid_bytes.view(), centroids_path);

  // Cluster graph files: listed under the base's directory, named exactly
  // "<base>.cluster_<n>.hnsw.graph".
  std::vector<std::uint64_t> numbers;
  {
    object_store::Path base_obj = object_store::Path::parse(base);
    std::string prefix = base_obj.as_str() + ".cluster_";
    // The directory may hold other files as well; cluster_number keeps just the graph names of
    // this base.
    for (const auto& meta : store->list(base_obj.parent()).collect()) {
      if (auto n = cluster_number(meta.location.as_str(), prefix, ".hnsw.graph")) numbers.push_back(*n);
    }
  }
  // std::unique removes only neighbouring duplicates, hence the sort.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  auto outcomes = cache::fetch_all_cluster_files(cluster_load_tasks(std::move(numbers), base, handle, use_mmap));
  std::vector<ClusterSource> sources;
  for (const auto& outcome : outcomes) {
    if (outcome.error) throw *outcome.error;
    const cache::ClusterFiles& files = *outcome.files;
    // The views point into `outcomes`, which has to live until load_clusters is done.
    ClusterSource source{files.cluster, nullptr, files.graph_bytes(), files.mapping.view()};
    // Only a memory-mapped graph gets an owner. Other bytes go away with `outcomes`, and the null
    // owner makes load_cluster copy them.
    if (const auto* map = std::get_if<std::shared_ptr<const base::Mmap>>(&files.graph)) source.owner = *map;
    sources.push_back(source);
  }
  load_clusters(*index, sources, pq_shared);
  std::shared_ptr<const HnswIvfIndex> shared = std::move(index);
  index_cache().insert(cache_key, shared);
  return shared;
}

// Opens an index whose files all lie inside one object. `list` says where each file is, bytes_of
// cuts out or decompresses it, and owner_of names what keeps those bytes alive. It shares its
// cache with open_cached, so keys must not collide between the two.
std::shared_ptr<const HnswIvfIndex> HnswIvfIndex::open_packed_cached(std::shared_ptr<object_store::ObjectStore> store,
                                                                     const std::string& object_path,
                                                                     const PackedFileLister& list,
                                                                     const std::string& cache_key, bool use_mmap) {
  if (auto hit = cache::CountedCache::get(index_cache(), cache_key, "hnsw_ivf")) return *hit;
  cache::FileCacheHandle handle = cache::file_cache_handle(store);
  std::shared_ptr<const void> owner;
  std::string_view all;
  // Mapping needs a local cache directory; without one the whole object is read into memory.
  // Either way `owner` holds what `all` views, so graphs can be used in place in both cases.
  if (use_mmap && handle.dir) {
    auto map = cache::mmap_cached_file(handle, object_path);
    all = map->view();
    owner = map;
  } else {
    auto bytes = std::make_shared<const object_store::Bytes>(cache::load_file_bytes(handle, object_path));
    all = bytes->view();
    owner = bytes;
  }
  // Must not change from here on: `inflated`, `centroids` and `parts` all keep addresses of its
  // elements.
  const std::vector<PackedFile> files = list(all);
  // Decompressed files live as long as the clusters loaded in place from them.
  std::map<const PackedFile*, std::shared_ptr<const std::string>> inflated;
  auto bytes_of = [&](const PackedFile& f) -> std::string_view {
    // Subtracting avoids a sum that could wrap. Of 100 bytes, offset 90 with length 10 passes and
    // length 11 fails; the first test keeps the subtraction from going below zero.
    if (f.offset > all.size() || f.length > all.size() - f.offset) {
      base::fail("Index file {} at {}+{} lies outside the {} bytes of {}", f.name, f.offset, f.length, all.size(),
                 object_path);
    }
    std::string_view raw = all.substr(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.length));
    if (f.codec.empty() || f.codec == "none") return raw;
    if (f.codec != "zstd")
      base::fail("Index file {} of {} is compressed with {}, which is not read", f.name, object_path, f.codec);
    // Each file is decompressed at most once. The returned view stays valid as further files are
    // added, because the string sits behind its own shared pointer.
    auto& slot = inflated[&f];
    if (!slot) {
      constexpr std::size_t kMaxFileBytes = std::size_t{4} << 30;
      auto out = compression::decompress(
          compression::Codec::Zstd,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), kMaxFileBytes);
      slot = std::make_shared<const std::string>(out.begin(), out.end());
    }
    return *slot;
  };
  // Correct only after bytes_of has run for the same file: before that a compressed file has no
  // entry yet, and the object's owner would be returned for bytes it does not hold.
  auto owner_of = [&](const PackedFile& f) -> std::shared_ptr<const void> {
    auto it = inflated.find(&f);
    return it == inflated.end() ? owner : std::shared_ptr<const void>(it->second);
  };
  constexpr std::string_view kCentroids = ".centroids.parquet";
  const PackedFile* centroids = nullptr;
  for (const auto& f : files) {
    if (!f.name.ends_with(kCentroids)) continue;
    if (centroids) base::fail("{} packs two centroids files: {} and {}", object_path, centroids->name, f.name);
    centroids = &f;
  }
  if (!centroids) base::fail("{} packs no centroids file of the index", object_path);
  // The centroids file's name fixes the base of the cluster names: "x.centroids.parquet" leads to
  // "x.cluster_". Packed files under another base are ignored.
  const std::string prefix = centroids->name.substr(0, centroids->name.size() - kCentroids.size()) + ".cluster_";

  auto index = std::make_shared<HnswIvfIndex>();
  auto pq_shared = read_centroids(*index, bytes_of(*centroids), centroids->name);
  std::map<std::uint64_t, std::pair<const PackedFile*, const PackedFile*>> parts;  // graph, mapping
  for (const auto& f : files) {
    if (auto n = cluster_number(f.name, prefix, ".hnsw.graph")) parts[*n].first = &f;
    if (auto n = cluster_number(f.name, prefix, ".mapping.parquet")) parts[*n].second = &f;
  }
  std::vector<ClusterSource> sources;
  for (const auto& [n, pair] : parts) {
    // An entry exists once either half was found, so a cluster with just one of its files is an
    // error rather than being skipped.
    if (!pair.first || !pair.second) {
      base::fail("Cluster {} of {} lacks its {} file", n, object_path, pair.first ? "id-mapping" : "graph");
    }
    // Fetched ahead of the line below, so that owner_of finds the decompressed string.
    auto graph = bytes_of(*pair.first);
    sources.push_back(ClusterSource{n, owner_of(*pair.first), graph, bytes_of(*pair.second)});
  }
  load_clusters(*index, sources, pq_shared);
  std::shared_ptr<const HnswIvfIndex> shared = std::move(index);
  index_cache().insert(cache_key, shared);
  return shared;
}

// Returns a generator that hands out one task per call: for clusters {4, 9} it gives 4, then 9,
// then nothing from there on. It holds its own copies of the arguments and can outlive them. Its
// position advances without a lock, so calls must not overlap.
std::function<std::optional<cache::ClusterLoadTask>()> cluster_load_tasks(std::vector<std::uint64_t> clusters,
                                                                          std::string base,
                                                                          const cache::FileCacheHandle& storage,
                                                                          bool use_mmap) {
  return [clusters = std::move(clusters), base = std::move(base), storage, use_mmap,
          next = std::size_t{0}]() mutable -> std::optional<cache::ClusterLoadTask> {
    if (next >= clusters.size()) return std::nullopt;
    return cache::ClusterLoadTask{base, storage, clusters[next++], use_mmap};
  };
}
}  // namespace vedirivire::core::index::hnsw_ivf
