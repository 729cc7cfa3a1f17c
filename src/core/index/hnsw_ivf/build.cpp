// Building an index: sampling, k-means, the cluster files and their graphs.

#include "core/index/hnsw_ivf/hnsw_ivf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/cache/cluster_files.h"
#include "core/index/distance/distance.h"
#include "core/index/hnsw_ivf/internal.h"
#include "core/index/hnsw_rs/arrow_ipc.h"
#include "core/index/hnsw_rs/walk.h"
#include "core/index/ivf/ivf.h"
#include "core/index/parallel.h"
#include "core/index/pq/pq.h"
#include "core/index/turboquant/turboquant.h"
#include "core/metadata/index_algorithm.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/runtime/request_token.h"
#include "platform/runtime/runtime.h"


namespace vedirivire::core::index::hnsw_ivf {

namespace fs = std::filesystem;
using namespace hnsw_rs;

namespace {

constexpr std::uint32_t kMagic = 0x48535631;
constexpr std::size_t kSampleSize = 100000;
// Vectors assigned to their centroids at a time. The chunk's buffer (kChunk * dim
// floats, 512 KiB at 128 values) is small enough to come again from the allocator's
// pool at each build (an 8,192-vector chunk was mapped and faulted in afresh).
constexpr std::size_t kChunk = 1024;

// A build whose request (or whoever runs it) was cancelled stops between its steps.
void fail_if_cancelled() {
  if (rt::current_cancelled()) base::fail("The index build was cancelled");
}
// An L2 index's clusters hold at most about this many times the mean share of the
// sampled rows (ivf::kmeans_bounded).
constexpr float kClusterSpread = 4.0f;

// ---- The temporary vector file and the cluster files.

// Reads the records of a temporary vector file, or the same bytes held in memory.
class BinaryReader {
 public:
  explicit BinaryReader(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) base::fail("Failed to open '{}': {}", path, std::strerror(errno));
  }
  BinaryReader(std::string_view bytes, std::string name) : path_(std::move(name)), bytes_(bytes), in_memory_(true) {}
  ~BinaryReader() {
    if (file_) std::fclose(file_);
  }
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  std::uint64_t length() {
    if (in_memory_) return bytes_.size();
    std::error_code ec;
    auto n = fs::file_size(path_, ec);
    if (ec) base::fail("Failed to read the length of '{}': {}", path_, ec.message());
    return n;
  }
  void seek(long offset) {
    if (in_memory_) {
      if (offset < 0 || static_cast<std::size_t>(offset) > bytes_.size()) base::fail("Failed to seek in '{}'", path_);
      pos_ = static_cast<std::size_t>(offset);
      return;
    }
    if (std::fseek(file_, offset, SEEK_SET) != 0) base::fail("Failed to seek in '{}'", path_);
  }
  // A u32, or none at the end of the file.
  std::optional<std::uint32_t> u32() {
    std::uint8_t b[4];
    if (read(b, 4) != 4) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  // Exactly n floats; fewer is an I/O error.
  void floats(float* out, std::size_t n) {
    if (n == 0) return;
    if (read(out, n * sizeof(float)) != n * sizeof(float)) {
      base::fail("Failed to read '{}': unexpected end of file inside a vector", path_);
    }
  }

 private:
  std::size_t read(void* out, std::size_t n) {
    if (!in_memory_) return std::fread(out, 1, n, file_);
    std::size_t got = std::min(n, bytes_.size() - pos_);
    std::memcpy(out, bytes_.data() + pos_, got);
    pos_ += got;
    return got;
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool in_memory_ = false;
};

// The records of a build: a temporary vector file, or its bytes in memory.
struct VectorSource {
  std::string path;
  std::optional<std::string_view> bytes;
  BinaryReader open() const { return bytes ? BinaryReader(*bytes, "vector records in memory") : BinaryReader(path); }
};

// A cluster's records: their row ids, and their vectors back to back.
struct ClusterRecords {
  std::size_t dim = 0;
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
  std::size_t size() const { return rows.size(); }
  std::span<const float> vector(std::size_t i) const { return {values.data() + i * dim, dim}; }
};

struct Sample {
  std::vector<std::vector<float>> vectors;
  std::uint64_t count = 0;  // vectors in the file
  std::size_t dim = 0;
  bool header = false;
};

Sample sampling_pass(const VectorSource& source) {
  BinaryReader in = source.open();
  const std::uint64_t length = in.length();
  Sample s;
  auto first = in.u32();
  std::optional<std::uint32_t> dim;
  if (first == kMagic) dim = in.u32();
  if (dim) {
    s.header = true;
    s.dim = *dim;
    s.count = length < 8 ? 0 : (length - 8) / (4ull * s.dim + 8);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.count, kSampleSize));
    for (std::size_t i = 0; i < want; ++i) {
      auto row = in.u32();
      auto n = in.u32();
      if (!row || !n) break;
      std::vector<float> v(*n);
      in.floats(v.data(), v.size());
      s.vectors.push_back(std::move(v));
    }
  } else {
    in.seek(0);
    bool have_dim = false;
    for (;;) {
      auto row = in.u32();
      if (!row) break;
      auto n = in.u32();
      if (!n) break;
      std::vector<float> v(*n);
      in.floats(v.data(), v.size());
      if (!have_dim && *n != 0) {
        s.dim = *n;
        have_dim = true;
      }
      ++s.count;
      if (s.vectors.size() < kSampleSize) s.vectors.push_back(std::move(v));
    }
  }
  return s;
}

std::string cluster_file(const std::string& path, std::uint64_t c) { return fmt::format("{}.cluster_{}.bin", path, c); }

// ---- Graph construction per cluster.

// A cluster graph of at most this many points keeps the distances between its points
// while it is built (Hnsw::keep_pair_distances; 2 MiB at most): measuring them all at
// once costs less than measuring those its insertions ask for one at a time.
constexpr std::size_t kPairDistancePoints = kScanClusterPoints;

template <class D>
HnswGraph build_graph(const ClusterRecords& records, std::size_t m, std::size_t ef, D distance,
                      const std::optional<metadata::QuantizerConfig>& quantizer, bool unit) {
  auto graph = std::make_shared<Hnsw<D>>(m, records.size(), kMaxLayers, ef, std::move(distance));
  if (records.size() <= kPairDistancePoints) graph->keep_pair_distances(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if constexpr (std::is_same_v<typename D::Element, float>) {
      graph->insert(records.vector(i), i);
    } else {
      if (!unit) {
        graph->insert(quantizer_encode(*quantizer, records.vector(i)), i);
        continue;
      }
      std::vector<float> v(records.vector(i).begin(), records.vector(i).end());
      normalize(v);
      graph->insert(quantizer_encode(*quantizer, v), i);
    }
  }
  return HnswGraph(std::shared_ptr<const Hnsw<D>>(std::move(graph)));
}

// Whether a search measures a cluster of float vectors of this kind whole when it
// holds at most kScanClusterPoints points (HnswGraph::scan), rather than walking it.
bool measured_whole(DistanceKind kind) {
  return kind == DistanceKind::L2 || kind == DistanceKind::Cosine || kind == DistanceKind::Dot ||
         kind == DistanceKind::L1;
}

// A cluster that the searches measure whole (at most kScanClusterPoints points) is
// built with a beam of kNarrowBuildEf: its graph is never walked by them, only kept
// as a valid graph of its points. Walked with the default search beam it still finds
// most of the nearest points on uniform 128-dimensional vectors (recall@10 above 0.98
// for clusters of 60 and 250 points, about 0.97 for the 500 of a 10,000-row
// segment's 20, about 0.89 for 1,000), and it is built in about half the time of the
// wide beam.
// A float L2 cluster of up to kCodedClusterPoints points is measured whole by every
// search as well (through its byte codes, or filtered, its floats), so it takes the
// narrow beam too: a 100,000-row segment's clusters of about 1,600 points were built
// with the wide beam, about five times the work per point of a 10,000-row segment's.
// ROZU_HNSW_EF_CONSTRUCTION, when set, is the beam of every cluster.
constexpr std::size_t kNarrowBuildPoints = kScanClusterPoints;
constexpr std::size_t kNarrowBuildEf = 8;

// The records of a cluster file (u32 row id, then dim floats).
ClusterRecords read_cluster_records(BinaryReader in, std::size_t dim) {
  ClusterRecords records;
  records.dim = dim;
  const std::size_t expected = static_cast<std::size_t>(in.length() / (4 + dim * sizeof(float)));
  records.rows.reserve(expected);
  records.values.reserve(expected * dim);
  for (;;) {
    auto row = in.u32();
    if (!row) break;
    records.rows.push_back(*row);
    records.values.resize(records.values.size() + dim);
    in.floats(records.values.data() + records.values.size() - dim, dim);
  }
  return records;
}

// The graph of one cluster from its records.
std::optional<std::pair<std::uint64_t, ClusterEntry>> build_cluster_graph(
    std::uint64_t cluster, const ClusterRecords& records, std::size_t m, std::size_t ef, std::size_t small_ef,
    VectorMetric metric,
    const std::optional<metadata::QuantizerConfig>& quantizer, const std::shared_ptr<const metadata::PqEncoder>& pq,
    std::span<const float> centroid, float& radius) {
  const std::size_t dim = records.dim;
  if (records.size() == 0) return std::nullopt;
  radius = 0.0f;
  if (centroid.size() == dim) {
    for (std::size_t i = 0; i < records.size(); ++i)
      radius = std::max(radius, distance::metric_distance(metric, records.vector(i), centroid));
  }
  std::optional<HnswGraph> graph;
  // The layers of a cluster's points are drawn from a sequence fixed by the cluster and
  // its size: the same rows build the same graph, whichever thread of the pool builds
  // it and whatever it built before.
  hnsw_rs::seed_level_draws(0x9e3779b97f4a7c15ull * (cluster + 1) ^ records.size());
  const bool unit = pq_normalizes(metric, quantizer);
  const DistanceKind kind = kind_for(metric, quantizer);
  if (records.size() <= kNarrowBuildPoints && measured_whole(kind)) ef = small_ef;
  if (records.size() <= kCodedClusterPoints && kind == DistanceKind::L2) ef = small_ef;
  switch (kind) {
    case DistanceKind::L2:
      graph = build_graph(records, m, ef, DistL2{}, quantizer, unit);
      break;
    case DistanceKind::Cosine:
      graph = build_graph(records, m, ef, DistCosine{}, quantizer, unit);
      break;
    case DistanceKind::Dot:
      graph = build_graph(records, m, ef, DistDot{}, quantizer, unit);
      break;
    case DistanceKind::L1:
      graph = build_graph(records, m, ef, DistL1{}, quantizer, unit);
      break;
    case DistanceKind::Hamming:
      graph = build_graph(records, m, ef, DistHamming{}, quantizer, unit);
      break;
    case DistanceKind::Jaccard:
      graph = build_graph(records, m, ef, DistJaccard{}, quantizer, unit);
      break;
    case DistanceKind::L2u4:
      graph = build_graph(records, m, ef, DistL2u4{}, quantizer, unit);
      break;
    case DistanceKind::L2u8:
      graph = build_graph(records, m, ef, DistL2u8{}, quantizer, unit);
      break;
    default:
      graph = build_graph(records, m, ef, DistPqSdc{pq}, quantizer, unit);
      break;
  }
  std::vector<std::uint64_t> rows;
  rows.assign(records.rows.begin(), records.rows.end());
  return std::make_pair(cluster, ClusterEntry{std::move(*graph), std::move(rows), nullptr});
}

// The build over either source. Out of core, each cluster's records go to a file of
// their own beside the source; in memory, to a buffer.
HnswIvfIndex build_from(const VectorSource& source, VectorMetric metric, std::optional<std::uint64_t> n_lists_arg,
                        std::optional<std::uint64_t> max_connections, const metadata::IndexAlgorithm& algorithm) {
  auto started = std::chrono::steady_clock::now();
  const bool in_memory = source.bytes.has_value();
  const std::string& path = source.path;
  if (in_memory) {
    base::log::info(kTarget, "Building HNSW-IVF in memory from {} bytes of vector records", source.bytes->size());
  } else {
    base::log::info(kTarget, "Building HNSW-IVF out-of-core from file: {}", path);
  }
  Sample sample = sampling_pass(source);
  if (sample.count == 0) base::fail("No vectors found in temp file");
  const std::size_t dim = sample.dim;
  if (dim == 0) base::fail("No vectors found in temp file");
  // Vectors the graphs cannot rank stay out of the index (their rows remain in the data).
  std::size_t skipped = 0;
  std::erase_if(sample.vectors, [&](const std::vector<float>& v) {
    bool bad = v.size() != dim || !all_finite(v);
    skipped += bad ? 1 : 0;
    return bad;
  });
  if (sample.vectors.empty()) base::fail("No vectors found in temp file (none with {} finite values)", dim);
  const std::uint64_t n = sample.count;

  const std::uint64_t asked_lists =
      n_lists_arg
          ? std::max<std::uint64_t>(1, std::min<std::uint64_t>(n / 10, std::max<std::uint64_t>(1, *n_lists_arg)))
          : default_list_count(n);
  const std::uint64_t m = max_connections ? *max_connections : unsigned_setting("ROZU_HNSW_M").value_or(16);
  if (m > kMaxConnections)
    base::fail("HNSW max connections (ROZU_HNSW_M) must be at most {}, got {}", kMaxConnections, m);
  const std::optional<std::uint64_t> ef_setting = unsigned_setting("ROZU_HNSW_EF_CONSTRUCTION");
  const std::uint64_t ef = ef_setting.value_or(std::max<std::uint64_t>(40, 2 * m));
  const std::uint64_t small_ef = ef_setting ? ef : std::min<std::uint64_t>(ef, kNarrowBuildEf);

  HnswIvfIndex index;
  index.dim = dim;
  index.metric = metric;
  // An L2 index bounds its clusters' sizes: a cluster of many times the mean share
  // (as the rows near the origin make when norms differ by orders of magnitude) is
  // walked rather than measured through codes, and a walk among thousands of rows at
  // nearly one distance from the query misses some of the nearest.
  // The parts of a split cluster are kept within kCodedClusterPoints rows where
  // they can be (the sample holds a share of the rows), so that they are measured.
  const std::size_t coded_share = static_cast<std::size_t>(
      static_cast<double>(kCodedClusterPoints) * static_cast<double>(sample.vectors.size()) / static_cast<double>(n));
  index.centroids = metric == VectorMetric::L2
                        ? ivf::kmeans_bounded(sample.vectors, static_cast<std::size_t>(asked_lists), 10,
                                              kClusterSpread, std::max<std::size_t>(1, coded_share))
                        : ivf::kmeans(sample.vectors, static_cast<std::size_t>(asked_lists), 10);
  const std::uint64_t n_lists = index.centroids.size();
  index.n_lists = n_lists;
  if (n_lists != asked_lists) {
    base::log::info(kTarget, "Clusters past {}x the mean share split: {} clusters instead of {}", kClusterSpread,
                    n_lists, asked_lists);
  }

  std::shared_ptr<const metadata::PqEncoder> pq_shared;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, metadata::IndexAlgorithm::HnswPq>) {
          if (kind.compression == 0) base::fail("hnsw_pq compression must be greater than 0");
          metadata::PqConfig config{dim / kind.compression, 256, dim};
          if (metric == VectorMetric::Cosine || metric == VectorMetric::InnerProduct) {
            for (auto& v : sample.vectors) normalize(v);
          }
          auto encoder = pq::train(sample.vectors, config);
          pq_shared = std::make_shared<const metadata::PqEncoder>(encoder);
          index.quantizer = metadata::QuantizerConfig{std::move(encoder)};
        } else if constexpr (std::is_same_v<K, metadata::IndexAlgorithm::HnswTq4>) {
          index.quantizer = metadata::QuantizerConfig{turboquant::train(sample.vectors, 4)};
        } else if constexpr (std::is_same_v<K, metadata::IndexAlgorithm::HnswTq8>) {
          index.quantizer = metadata::QuantizerConfig{turboquant::train(sample.vectors, 8)};
        }
      },
      algorithm.kind);
  sample.vectors.clear();
  sample.vectors.shrink_to_fit();

  // Bucketing pass: every vector to the file (or the records in memory) of its
  // nearest centroid.
  std::vector<std::FILE*> files(in_memory ? 0 : static_cast<std::size_t>(n_lists), nullptr);
  std::vector<ClusterRecords> buckets(in_memory ? static_cast<std::size_t>(n_lists) : 0);
  // Room for a little more than a cluster's share of the records at once, so that
  // few buckets grow (each growth copies what the bucket holds).
  const std::size_t share = static_cast<std::size_t>(n / std::max<std::uint64_t>(n_lists, 1));
  for (auto& b : buckets) {
    b.dim = dim;
    b.rows.reserve(share + share / 4 + 16);
    b.values.reserve((share + share / 4 + 16) * dim);
  }
  auto close_all = [&] {
    for (auto*& f : files) {
      if (f) std::fclose(f);
      f = nullptr;
    }
  };
  try {
    for (std::uint64_t c = 0; c < files.size(); ++c) {
      std::string name = cluster_file(path, c);
      files[c] = std::fopen(name.c_str(), "wb");
      if (files[c] == nullptr) base::fail("Failed to create '{}': {}", name, std::strerror(errno));
    }
    BinaryReader in = source.open();
    if (in.u32() != kMagic)
      in.seek(0);
    else
      in.seek(8);
    std::vector<float> flat;
    for (const auto& c : index.centroids) flat.insert(flat.end(), c.begin(), c.end());
    // Rows whose nearest centroid has equal copies are dealt to the copies in turn.
    const std::vector<std::vector<std::uint32_t>> equals = ivf::equal_centroids(flat, dim);
    std::vector<std::size_t> dealt(equals.size(), 0);
    std::vector<std::uint32_t> rows;
    std::vector<float> values;
    rows.reserve(kChunk);
    values.reserve(kChunk * dim);
    std::uint64_t processed = 0;
    for (;;) {
      fail_if_cancelled();
      rows.clear();
      values.clear();
      while (rows.size() < kChunk) {
        auto row = in.u32();
        if (!row) break;
        auto count = in.u32();
        if (!count) break;
        std::size_t at = values.size();
        values.resize(at + dim);
        in.floats(values.data() + at, dim);
        if (!all_finite(std::span<const float>(values.data() + at, dim))) {
          values.resize(at);
          ++skipped;
          continue;
        }
        rows.push_back(*row);
      }
      const std::size_t got = rows.size();
      if (got == 0) break;
      std::vector<std::uint32_t> assigned;
      if (metric == VectorMetric::L2) {
        try {
          assigned = ivf::assign_to_centroids(values, flat, dim);
        } catch (const base::Error&) {
          assigned.clear();  // the backend could not: assign on this thread instead
        }
      }
      if (assigned.size() != got) {
        assigned.resize(got);
        for (std::size_t i = 0; i < got; ++i) {
          assigned[i] = nearest_centroid(std::span<const float>(values.data() + i * dim, dim), index.centroids, metric);
        }
      }
      for (std::size_t i = 0; i < got; ++i) {
        if (assigned[i] < equals.size() && !equals[assigned[i]].empty()) {
          const auto& copies = equals[assigned[i]];
          assigned[i] = copies[dealt[copies.front()]++ % copies.size()];
        }
        if (in_memory) {
          if (assigned[i] >= buckets.size()) continue;
          ClusterRecords& bucket = buckets[assigned[i]];
          bucket.rows.push_back(rows[i]);
          bucket.values.insert(bucket.values.end(), values.begin() + static_cast<std::ptrdiff_t>(i * dim),
                               values.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
          continue;
        }
        char id[4] = {static_cast<char>(rows[i]), static_cast<char>(rows[i] >> 8), static_cast<char>(rows[i] >> 16),
                      static_cast<char>(rows[i] >> 24)};
        const char* vector = reinterpret_cast<const char*>(values.data() + i * dim);
        std::FILE* f = assigned[i] < files.size() ? files[assigned[i]] : nullptr;
        if (!f) continue;
        if (std::fwrite(id, 1, 4, f) != 4 || std::fwrite(vector, sizeof(float), dim, f) != dim) {
          base::fail("Failed to write cluster file of cluster {}", assigned[i]);
        }
      }
      std::uint64_t before = processed / 100000;
      processed += got;
      if (processed / 100000 != before) base::log::info(kTarget, "Bucketed {}/{} vectors...", processed, n);
      if (got < kChunk && !in.u32().has_value()) break;
      if (got < kChunk) base::fail("unreachable");
    }
    for (auto*& f : files) {
      if (std::fclose(f) != 0) {
        f = nullptr;
        base::fail("Failed to write a cluster file of '{}'", path);
      }
      f = nullptr;
    }
  } catch (...) {
    close_all();
    throw;
  }
  if (skipped > 0)
    base::log::warn(kTarget, "{} vectors with values that are not finite were left out of the index", skipped);

  // One graph per cluster, in parallel.
  index.radii.assign(index.centroids.size(), 0.0f);
  std::vector<rt::JoinHandle<std::optional<std::pair<std::uint64_t, ClusterEntry>>>> tasks;
  // The build's cancellation reaches the clusters' tasks: each checks it as it starts.
  std::optional<rt::CancellationToken> cancellation;
  if (const rt::CancellationToken* token = rt::current_cancellation()) cancellation = *token;
  for (std::uint64_t c = 0; c < n_lists; ++c) {
    tasks.push_back(rt::cpu_pool().spawn([&, c] {
      if (cancellation && cancellation->is_cancelled()) base::fail("The index build was cancelled");
      std::span<const float> centroid;
      if (c < index.centroids.size()) centroid = index.centroids[c];
      float unused = 0.0f;
      float& radius = c < index.radii.size() ? index.radii[c] : unused;
      if (in_memory) {
        const ClusterRecords records = std::move(buckets[c]);
        return build_cluster_graph(c, records, static_cast<std::size_t>(m), static_cast<std::size_t>(ef),
                                   static_cast<std::size_t>(small_ef), metric, index.quantizer, pq_shared, centroid,
                                   radius);
      }
      std::string file = cluster_file(path, c);
      auto built = build_cluster_graph(c, read_cluster_records(BinaryReader(file), dim), static_cast<std::size_t>(m),
                                       static_cast<std::size_t>(ef), static_cast<std::size_t>(small_ef), metric,
                                       index.quantizer, pq_shared, centroid, radius);
      std::error_code ec;
      fs::remove(file, ec);  // a leftover cluster file only costs disk space
      return built;
    }));
  }
  for (auto& r : rt::join_all(std::move(tasks))) {
    if (r) index.clusters.emplace(r->first, std::move(r->second));
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  base::log::info(kTarget, "HNSW-IVF {} build complete in {:.2f}s", in_memory ? "in-memory" : "out-of-core", elapsed);
  index.backend = gpu::default_backend();
  return index;
}

}  // namespace

HnswIvfIndex HnswIvfIndex::build_out_of_core(const std::string& path, VectorMetric metric,
                                             std::optional<std::uint64_t> n_lists,
                                             std::optional<std::uint64_t> max_connections,
                                             const metadata::IndexAlgorithm& algorithm) {
  return build_from(VectorSource{path, std::nullopt}, metric, n_lists, max_connections, algorithm);
}

HnswIvfIndex HnswIvfIndex::build_in_memory(std::string_view records, VectorMetric metric,
                                           std::optional<std::uint64_t> n_lists,
                                           std::optional<std::uint64_t> max_connections,
                                           const metadata::IndexAlgorithm& algorithm) {
  return build_from(VectorSource{"", records}, metric, n_lists, max_connections, algorithm);
}
}  // namespace vedirivire::core::index::hnsw_ivf
