#include "core/index/hnsw_ivf/hnsw_ivf.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/block_in_place.h"
#include "core/cache/caches.h"
#include "core/cache/cluster_files.h"
#include "core/cache/counted_cache.h"
#include "core/cache/disk_cache.h"
#include "core/index/distance/distance.h"
#include "core/index/hnsw_rs/arrow_ipc.h"
#include "core/index/hnsw_rs/walk.h"
#include "core/index/ivf/ivf.h"
#include "core/index/parallel.h"
#include "core/index/pq/pq.h"
#include "core/index/turboquant/turboquant.h"
#include "core/json/conventions.h"
#include "core/metadata/index_algorithm.h"
#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/log.h"
#include "platform/base/mmap.h"
#include "platform/compression/compression.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::index::hnsw_ivf {

namespace fs = std::filesystem;
using namespace hnsw_rs;

// Value j of row p stands for low[j] + step[j] * code. The codes lie in blocks of
// kBlock values (the last one narrower), each block's rows back to back, so a first
// pass reads the first block of every row and only the rows still within reach are
// read further. error[p] is at least the Euclidean distance between row p and what
// its codes stand for: |d(q, row) - d(q, codes)| <= error[p] for any query q.
struct RowCodes {
  static constexpr std::size_t kBlock = 32;
  std::size_t rows = 0;
  std::size_t dim = 0;
  std::vector<float> low;
  std::vector<float> step;
  std::vector<std::uint8_t> codes;
  std::vector<float> error;
  float largest_error = 0;
  // The greatest |low[j]| and |low[j] + 255 * step[j]| over the dimensions.
  float largest_value = 0;

  std::size_t blocks() const { return (dim + kBlock - 1) / kBlock; }
  std::size_t width(std::size_t b) const { return std::min(kBlock, dim - kBlock * b); }
  const std::uint8_t* block(std::size_t b) const { return codes.data() + rows * kBlock * b; }
  std::uint64_t bytes() const { return codes.size() + 4 * (low.size() + step.size() + error.size()); }
};

namespace {

// The codes of a graph's float rows, each value on a grid of 256 steps between its
// dimension's least and greatest value in the graph.
std::shared_ptr<const RowCodes> make_codes(const ArrowHnsw& g) {
  const auto rows = g.vectors_f32();
  const std::size_t n = g.rows(), dim = g.dim();
  if (n == 0 || dim == 0 || rows.size() != n * dim) return nullptr;
  auto out = std::make_shared<RowCodes>();
  out->rows = n;
  out->dim = dim;
  out->low.assign(dim, std::numeric_limits<float>::infinity());
  std::vector<float> high(dim, -std::numeric_limits<float>::infinity());
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t j = 0; j < dim; ++j) {
      const float x = rows[p * dim + j];
      out->low[j] = std::min(out->low[j], x);
      high[j] = std::max(high[j], x);
    }
  }
  out->step.resize(dim);
  for (std::size_t j = 0; j < dim; ++j) {
    out->step[j] = (high[j] - out->low[j]) / 255.0f;
    out->largest_value =
        std::max({out->largest_value, std::fabs(out->low[j]), std::fabs(out->low[j] + 255.0f * out->step[j])});
  }
  out->codes.resize(n * dim);
  out->error.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    double squared = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      const float x = rows[p * dim + j];
      const float step = out->step[j];
      const float code = step > 0 ? std::clamp(std::round((x - out->low[j]) / step), 0.0f, 255.0f) : 0.0f;
      const std::size_t b = j / RowCodes::kBlock;
      out->codes[n * RowCodes::kBlock * b + p * out->width(b) + (j - RowCodes::kBlock * b)] =
          static_cast<std::uint8_t>(code);
      // What the code stands for as the first pass forms it: step * code with one
      // rounding, the query's offset from low apart.
      const double off = static_cast<double>(x) - static_cast<double>(out->low[j]) -
                         static_cast<double>(step) * static_cast<double>(code);
      squared += off * off;
    }
    out->error[p] = static_cast<float>(std::sqrt(squared));
    out->largest_error = std::max(out->largest_error, out->error[p]);
  }
  return out;
}

// The per-thread buffers of scan_coded.
struct Scratch {
  std::vector<float> shifted, sums, lower, upper;
  std::vector<std::uint32_t> alive, wanted;
};

// scan_file<DistL2> of every row without `allowed`: the same hits in the same order.
// A first pass over the codes bounds each row's distance; a row whose lower bound
// lies beyond `max_distance`, or beyond the k-th least upper bound (k rows are then
// nearer), is never measured in floats, and a row whose first blocks already put it
// beyond `max_distance` is read no further.
std::vector<SearchHit> scan_coded(const ArrowHnsw& g, const RowCodes& codes, const std::vector<float>& q,
                                  std::size_t k, float max_distance) {
  const std::size_t n = g.rows(), dim = q.size();
  if (k == 0 || n == 0) return {};
  const auto ids = g.data_ids();
  const float* rows = g.vectors_f32().data();
  thread_local Scratch scratch;
  auto& [shifted, sums, lower, upper, alive, wanted] = scratch;
  // The float sums round well below 1e-5 of their value at any dimension used; the
  // shifted query's values below 1e-6 of the largest value each.
  constexpr float kRelative = 1e-4f;
  shifted.resize(dim);
  float largest = codes.largest_value;
  const float* low = codes.low.data();
  float* to = shifted.data();
  for (std::size_t j = 0; j < dim; ++j) to[j] = q[j] - low[j];
  for (std::size_t j = 0; j < dim; ++j) largest = std::max(largest, std::fabs(q[j]));
  const float absolute = 1e-5f * std::sqrt(static_cast<float>(dim)) * largest + std::numeric_limits<float>::min();
  const bool capped = max_distance < std::numeric_limits<float>::infinity();
  // A partial sum above this puts the row's lower bound beyond max_distance (sums
  // only grow as blocks are added).
  float keep = std::numeric_limits<float>::infinity();
  if (capped) {
    const float reach = (max_distance + codes.largest_error * (1 + kRelative) + absolute) / (1 - kRelative);
    keep = reach * reach * (1 + kRelative);
  }
  sums.assign(n, 0.0f);
  const std::uint32_t* list = nullptr;  // null: every row
  std::size_t count = n;
  const std::size_t blocks = codes.blocks();
  for (std::size_t b = 0; b < blocks && count > 0; ++b) {
    distance::coded_l2_squared_add(shifted.data() + RowCodes::kBlock * b, codes.step.data() + RowCodes::kBlock * b,
                                   codes.block(b), codes.width(b), list, count, sums.data());
    if (!capped || b + 1 == blocks) continue;
    if (!list) alive.resize(n);
    const float* at = sums.data();
    std::uint32_t* out = alive.data();
    std::size_t kept = 0;
    if (!list) {
      kept = distance::rows_within(at, n, keep, out);
    } else {
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t r = out[j];
        out[kept] = r;
        kept += at[r] <= keep ? 1 : 0;
      }
    }
    list = out;
    count = kept;
  }
  lower.resize(count);
  upper.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint32_t r = list ? list[j] : static_cast<std::uint32_t>(j);
    const float coded = std::sqrt(sums[r]);
    const float error = codes.error[r] * (1 + kRelative);
    lower[j] = coded * (1 - kRelative) - error - absolute;
    upper[j] = coded * (1 + kRelative) + error + absolute;
  }
  // The k-th least upper bound matters only below max_distance, so only the bounds
  // below it are ranked (few once the caller's bound is tight).
  float cut = max_distance;
  std::size_t below = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (upper[j] <= cut) upper[below++] = upper[j];
  }
  if (below > k) {
    std::nth_element(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     upper.begin() + static_cast<std::ptrdiff_t>(below));
    cut = upper[k - 1];
  } else if (below == k) {
    cut = *std::max_element(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(k));
  }
  wanted.clear();
  for (std::size_t j = 0; j < count; ++j) {
    if (lower[j] <= cut) wanted.push_back(list ? list[j] : static_cast<std::uint32_t>(j));
  }
  struct Found {
    float key;
    std::uint32_t point;
  };
  thread_local std::vector<Found> found;
  found.clear();
  constexpr std::size_t kAhead = 4;
  const std::size_t bytes = dim * sizeof(float);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i + kAhead < wanted.size()) {
      const char* next = reinterpret_cast<const char*>(rows + std::size_t{wanted[i + kAhead]} * dim);
      for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
    }
    const std::uint32_t p = wanted[i];
    const float key = walk::checked(distance::l2_squared({q.data(), dim}, {rows + std::size_t{p} * dim, dim}));
    if (capped && std::sqrt(key) > max_distance) continue;
    found.push_back(Found{key, p});
  }
  auto nearer = [](const Found& a, const Found& b) { return a.key < b.key || (a.key == b.key && a.point < b.point); };
  const std::size_t take = std::min(k, found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(take), found.end(), nearer);
  std::vector<SearchHit> hits;
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    hits.push_back(SearchHit{ids[found[i].point], std::sqrt(found[i].key),
                             PointId{0, static_cast<std::int32_t>(found[i].point)}});
  }
  return hits;
}

}  // namespace

namespace {

constexpr std::string_view kTarget = "zirodovodora::core::index::hnsw_ivf";
constexpr std::uint32_t kMagic = 0x48535631;
constexpr std::size_t kSampleSize = 100000;
// Vectors assigned to their centroids at a time. The chunk's buffer (kChunk * dim
// floats, 512 KiB at 128 values) is small enough to come again from the allocator's
// pool at each build (an 8,192-vector chunk was mapped and faulted in afresh).
constexpr std::size_t kChunk = 1024;

// ---- Settings: an unsigned decimal with an optional leading "+"; anything else
// (unset, empty, a sign alone, a minus, other characters, overflow) is absent.
std::optional<std::uint64_t> unsigned_setting(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::L2:
      return "l2";
    case VectorMetric::Cosine:
      return "cosine";
    case VectorMetric::InnerProduct:
      return "ip";
    case VectorMetric::L1:
      return "l1";
    case VectorMetric::Hamming:
      return "hamming";
    case VectorMetric::Jaccard:
      return "jaccard";
  }
  return "l2";
}

// Scales to unit length (vectors of length below 1e-6 stay as they are).
void normalize(std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  float norm = std::sqrt(s);
  if (norm > 1e-6f) {
    float inv = 1.0f / norm;
    for (float& x : v) x *= inv;
  }
}

// PQ codes of a cosine or inner-product index are codes of unit vectors, stored
// and queried alike, so that code distances rank by angle.
bool pq_normalizes(VectorMetric metric, const std::optional<metadata::QuantizerConfig>& q) {
  return q && std::holds_alternative<metadata::PqEncoder>(q->quantizer) &&
         (metric == VectorMetric::Cosine || metric == VectorMetric::InnerProduct);
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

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

DistanceKind kind_for(VectorMetric metric, const std::optional<metadata::QuantizerConfig>& quantizer) {
  if (quantizer) {
    if (const auto* t = std::get_if<metadata::TurboQuantEncoder>(&quantizer->quantizer)) {
      return t->bits == 4 ? DistanceKind::L2u4 : DistanceKind::L2u8;
    }
    return DistanceKind::PqSdc;
  }
  switch (metric) {
    case VectorMetric::L2:
      return DistanceKind::L2;
    case VectorMetric::Cosine:
      return DistanceKind::Cosine;
    case VectorMetric::InnerProduct:
      return DistanceKind::Dot;
    case VectorMetric::L1:
      return DistanceKind::L1;
    case VectorMetric::Hamming:
      return DistanceKind::Hamming;
    case VectorMetric::Jaccard:
      return DistanceKind::Jaccard;
  }
  return DistanceKind::L2;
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
  const bool unit = pq_normalizes(metric, quantizer);
  const DistanceKind kind = kind_for(metric, quantizer);
  if (records.size() <= kNarrowBuildPoints && measured_whole(kind)) ef = small_ef;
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

// ---- Parquet helpers.

std::vector<arrow::RecordBatchPtr> read_parquet(std::string_view bytes) {
  auto source = std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(bytes));
  return parquet::read_all(source);
}

// Row values of a list-like column as 32-bit floats; false for other value types.
bool centroid_row(const arrow::Array& values, std::int64_t offset, std::int64_t len, std::vector<float>& out) {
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

std::vector<std::vector<float>> extract_centroids(const arrow::RecordBatch& batch) {
  std::vector<std::vector<float>> out;
  if (batch.num_columns() == 0) return out;
  const arrow::ArrayPtr& col = batch.column(0);
  std::vector<float> row;
  auto take = [&](const arrow::Array& values, std::int64_t offset, std::int64_t len) {
    if (offset < 0 || len < 0 || offset + len > values.length()) base::fail("centroid row outside its values");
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
  static ::cache::Cache<std::string, IndexPtr>& cache =
      *new ::cache::Cache<std::string, IndexPtr>(cache::cache_options<IndexPtr>(
          cache::CacheId::HnswIvf, [](const IndexPtr& index) { return index ? index->size_estimate() : 0; }));
  [[maybe_unused]] static const bool registered = (cache::register_index_cache(cache), true);
  return cache;
}

// The expected length of the codes a quantizer gives for vectors of `dim` values.
std::size_t code_length(const metadata::QuantizerConfig& q, std::size_t dim) {
  return quantizer_encode(q, std::vector<float>(dim, 0.0f)).size();
}

// The bytes of one cluster's graph and id-mapping files, wherever they were read.
struct ClusterSource {
  std::uint64_t cluster = 0;
  // Keeps `graph` alive for a load in place; null: the graph is copied.
  std::shared_ptr<const void> owner;
  std::string_view graph;
  std::string_view mapping;
};

std::pair<std::uint64_t, ClusterEntry> load_cluster(const ClusterSource& files,
                                                    const std::optional<metadata::QuantizerConfig>& quantizer,
                                                    const std::shared_ptr<const metadata::PqEncoder>& pq,
                                                    VectorMetric metric, std::size_t dim) {
  auto batches = read_parquet(files.mapping);
  if (batches.empty()) base::fail("No data in mapping file");
  std::vector<std::uint64_t> rows;
  for (const auto& b : batches) {
    if (b->num_columns() == 0) continue;
    auto ids = ids_from_array(*b->column(0));
    rows.insert(rows.end(), ids.begin(), ids.end());
  }
  DistanceKind kind = kind_for(metric, quantizer);
  std::shared_ptr<const ArrowHnsw> graph;
  try {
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
  std::size_t want = quantizer ? code_length(*quantizer, dim) : dim;
  if (graph->rows() > 0 && graph->dim() != want) {
    base::fail("HNSW load failed: cluster {} holds vectors of {} elements, the index expects {}", files.cluster,
               graph->dim(), want);
  }
  std::shared_ptr<const RowCodes> codes;
  if (kind == DistanceKind::L2 && graph->rows() <= kCodedClusterPoints) codes = make_codes(*graph);
  return {files.cluster, ClusterEntry{HnswGraph(graph), std::move(rows), std::move(codes)}};
}

// The centroids, metric and quantizer of the centroids file `bytes` (named `name` in
// messages); the PQ encoder the cluster graphs share, when there is one.
std::shared_ptr<const metadata::PqEncoder> read_centroids(HnswIvfIndex& index, std::string_view bytes,
                                                          const std::string& name) {
  auto batches = read_parquet(bytes);
  if (batches.empty()) base::fail("No data in centroids file");
  bool radii = true;
  for (const auto& b : batches) {
    auto part = extract_centroids(*b);
    index.centroids.insert(index.centroids.end(), part.begin(), part.end());
    auto radius = b->column_by_name("radius");
    if (!radius || radius->type_id() != arrow::Type::Float32 || radius->null_count() > 0 ||
        radius->length() != static_cast<std::int64_t>(part.size())) {
      radii = false;
      continue;
    }
    auto values = radius->as<arrow::Float32Array>().values();
    index.radii.insert(index.radii.end(), values.begin(), values.end());
  }
  if (!radii || !all_finite(index.radii)) index.radii.clear();
  if (index.centroids.empty()) base::fail("No centroids extracted from centroids file");
  index.n_lists = index.centroids.size();
  index.dim = index.centroids.front().size();
  for (const auto& c : index.centroids) {
    if (c.size() != index.dim) base::fail("centroids of {} and {} values in '{}'", index.dim, c.size(), name);
  }
  index.flat_centroids.reserve(index.centroids.size() * index.dim);
  for (const auto& c : index.centroids) index.flat_centroids.insert(index.flat_centroids.end(), c.begin(), c.end());
  parquet::InMemorySource source(arrow::Buffer::copy_of(bytes));
  auto md = source.load_metadata({});
  for (const auto& kv : md->key_value_metadata()) {
    if (!kv.value) continue;
    if (kv.key == "quantizer_config") {
      try {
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
      return std::make_shared<const metadata::PqEncoder>(*p);
    }
  }
  return nullptr;
}

// Loads the cluster graphs in parallel into the index; the first failure fails.
void load_clusters(HnswIvfIndex& index, const std::vector<ClusterSource>& sources,
                   const std::shared_ptr<const metadata::PqEncoder>& pq) {
  std::vector<std::optional<std::pair<std::uint64_t, ClusterEntry>>> loaded(sources.size());
  std::vector<std::optional<base::Error>> errors(sources.size());
  core::block_in_place([&] {
    parallel_for(sources.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        try {
          loaded[i] = load_cluster(sources[i], index.quantizer, pq, index.metric, index.dim);
        } catch (const base::Error& err) {
          errors[i] = err;
        }
      }
    });
  });
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (errors[i]) throw *errors[i];
    index.clusters.insert_or_assign(loaded[i]->first, std::move(loaded[i]->second));
  }
  base::log::debug(kTarget, "Loaded {} cluster graphs (Async)", index.clusters.size());
  index.backend = gpu::default_backend();
}

// The cluster number of `name` when it is "<prefix><digits><suffix>".
std::optional<std::uint64_t> cluster_number(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9' || v > (std::numeric_limits<std::uint64_t>::max() - (ch - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return v;
}

// Scales a query so that its transformed values fit the encoder's code range (a
// positive factor changes neither cosine nor inner-product ranking).
void scale_for_turboquant(std::vector<float>& q, const metadata::TurboQuantEncoder& e) {
  std::vector<float> t = turboquant::rotate(q);
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kSmall = 1e-6f;
  float lo = kMax, hi = -kMax;
  for (float x : t) {
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  float upper = e.offset + turboquant::max_code(e) / e.scale;
  float f_low = kMax;
  if (lo < -kSmall && e.offset <= 0) {
    f_low = e.offset / lo;
    if (std::isnan(f_low) || f_low > kMax) f_low = kMax;
  }
  float f = f_low;
  if (hi > kSmall && upper >= 0) {
    f = upper / hi;
    if (std::isnan(f) || f_low < f) f = f_low;
  }
  if (f != kMax && f > 0 && !q.empty()) {
    for (float& x : q) x *= f * 0.99f;
  }
}

}  // namespace

// ---- HnswGraph

std::vector<SearchHit> HnswGraph::search(const QueryVector& query, std::size_t k, std::size_t ef,
                                         const Roaring* allowed) const {
  const std::vector<float>* floats = query.floats();
  const auto* code = std::get_if<QueryVector::Binary>(&query.value);
  return std::visit(
      [&](const auto& g) -> std::vector<SearchHit> {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, std::shared_ptr<const ArrowHnsw>>) {
          bool float_graph = g->kind() <= DistanceKind::Jaccard;
          if (float_graph && floats) return g->search_f32(*floats, k, ef, allowed);
          if (!float_graph && code) return g->search_u8(code->bytes, k, ef, allowed);
        } else {
          using Element = typename G::element_type::Element;
          if constexpr (std::is_same_v<Element, float>) {
            if (floats) return g->search(*floats, k, ef, allowed);
          } else {
            if (code) return g->search(code->bytes, k, ef, allowed);
          }
        }
        base::fail("HnswGraph / query type mismatch: a {} graph cannot be searched with a {} query",
                   distance_kind_name(kind()), query.kind_name());
      },
      graph_);
}

namespace {

// The k nearest of `n` points by measuring each, nearest first, equal distances by
// point; with `allowed` only points whose data id's low 32 bits it holds, as the
// graph walks take them. `key(p)` orders the points and `distance(key)` (growing
// with it) gives the distance reported: an L2 scan compares squared distances.
template <class DataId, class Key, class Distance>
std::vector<SearchHit> scan_points(std::size_t n, std::size_t k, const Roaring* allowed, DataId&& data_id, Key&& key,
                                   Distance&& distance, float max_distance) {
  const bool capped = max_distance < std::numeric_limits<float>::infinity();
  struct Found {
    float key;
    std::uint32_t point;
  };
  auto nearer = [](const Found& a, const Found& b) { return a.key < b.key || (a.key == b.key && a.point < b.point); };
  std::vector<Found> best;  // max-heap of the k nearest so far
  if (k == 0) return {};
  best.reserve(k + 1);
  for (std::size_t p = 0; p < n; ++p) {
    const auto point = static_cast<std::uint32_t>(p);
    if (allowed && !allowed->contains(static_cast<std::uint32_t>(data_id(point)))) continue;
    const Found found{hnsw_rs::walk::checked(key(point)), point};
    if (capped && distance(found.key) > max_distance) continue;
    if (best.size() < k) {
      best.push_back(found);
      std::push_heap(best.begin(), best.end(), nearer);
    } else if (nearer(found, best.front())) {
      std::pop_heap(best.begin(), best.end(), nearer);
      best.back() = found;
      std::push_heap(best.begin(), best.end(), nearer);
    }
  }
  std::sort_heap(best.begin(), best.end(), nearer);
  std::vector<SearchHit> hits;
  hits.reserve(best.size());
  for (const auto& b : best) {
    hits.push_back(SearchHit{data_id(b.point), distance(b.key), PointId{0, static_cast<std::int32_t>(b.point)}});
  }
  return hits;
}

template <class D>
std::vector<SearchHit> scan_file(const ArrowHnsw& g, const std::vector<float>& q, std::size_t k, const Roaring* allowed,
                                 float max_distance) {
  const auto ids = g.data_ids();
  const auto rows = g.vectors_f32();
  const std::size_t dim = q.size();
  auto data_id = [&](std::uint32_t p) { return ids[p]; };
  auto row = [&](std::uint32_t p) { return rows.data() + static_cast<std::size_t>(p) * dim; };
  if constexpr (std::is_same_v<D, hnsw_rs::DistL2>) {
    // DistL2 is the root of the squared distance: the squares order the rows alike.
    if (!allowed && g.rows() <= 4 * kScanClusterPoints) {
      // Every row measured in one pass over the rows, then the nearest picked.
      thread_local std::vector<float> squares;
      squares.resize(g.rows());
      distance::l2_squared_rows(q.data(), rows.data(), g.rows(), dim, squares.data());
      return scan_points(
          g.rows(), k, nullptr, data_id, [&](std::uint32_t p) { return squares[p]; },
          [](float squared) { return std::sqrt(squared); }, max_distance);
    }
    return scan_points(
        g.rows(), k, allowed, data_id,
        [&](std::uint32_t p) {
          return distance::l2_squared({q.data(), dim}, {row(p), dim});
        },
        [](float squared) { return std::sqrt(squared); }, max_distance);
  } else {
    const D measure{};
    return scan_points(
        g.rows(), k, allowed, data_id, [&](std::uint32_t p) { return measure.eval(q.data(), row(p), dim); },
        [](float d) { return d; }, max_distance);
  }
}

}  // namespace

std::optional<std::vector<SearchHit>> HnswGraph::scan(const QueryVector& query, std::size_t k, const Roaring* allowed,
                                                      float max_distance) const {
  const std::vector<float>* floats = query.floats();
  if (!floats || !all_finite(*floats)) return std::nullopt;
  return std::visit(
      [&](const auto& g) -> std::optional<std::vector<SearchHit>> {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, std::shared_ptr<const ArrowHnsw>>) {
          if (g->dim() != floats->size() || g->vectors_f32().size() != g->rows() * g->dim()) return std::nullopt;
          switch (g->kind()) {
            case DistanceKind::L2:
              return scan_file<hnsw_rs::DistL2>(*g, *floats, k, allowed, max_distance);
            case DistanceKind::Cosine:
              return scan_file<hnsw_rs::DistCosine>(*g, *floats, k, allowed, max_distance);
            case DistanceKind::Dot:
              return scan_file<hnsw_rs::DistDot>(*g, *floats, k, allowed, max_distance);
            case DistanceKind::L1:
              return scan_file<hnsw_rs::DistL1>(*g, *floats, k, allowed, max_distance);
            default:
              return std::nullopt;
          }
        } else {
          using D = typename G::element_type::DistanceType;
          if constexpr (std::is_same_v<D, hnsw_rs::DistL2> || std::is_same_v<D, hnsw_rs::DistCosine> ||
                        std::is_same_v<D, hnsw_rs::DistDot> || std::is_same_v<D, hnsw_rs::DistL1>) {
            if (g->size() > 0 && g->dimension() != floats->size()) return std::nullopt;
            return scan_points(
                g->size(), k, allowed, [&](std::uint32_t p) { return g->origin_id(p); },
                [&](std::uint32_t p) {
                  return g->distance().eval(floats->data(), g->vector(p).data(), floats->size());
                },
                [](float d) { return d; }, max_distance);
          } else {
            return std::nullopt;
          }
        }
      },
      graph_);
}

std::vector<std::uint8_t> HnswGraph::bytes() const {
  return std::visit(
      [&](const auto& g) -> std::vector<std::uint8_t> {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, std::shared_ptr<const ArrowHnsw>>) {
          base::fail("Cannot dump read-only Arrow IPC HnswGraph");
        } else {
          return arrow_ipc::write_graph(*g);
        }
      },
      graph_);
}

bool HnswGraph::read_only() const { return std::holds_alternative<std::shared_ptr<const ArrowHnsw>>(graph_); }

DistanceKind HnswGraph::kind() const {
  return std::visit(
      [](const auto& g) -> DistanceKind {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, std::shared_ptr<const ArrowHnsw>>) {
          return g->kind();
        } else {
          return G::element_type::DistanceType::kKind;
        }
      },
      graph_);
}

std::size_t HnswGraph::size() const {
  return std::visit(
      [](const auto& g) -> std::size_t {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, std::shared_ptr<const ArrowHnsw>>) {
          return g->rows();
        } else {
          return g->size();
        }
      },
      graph_);
}

// ---- Quantizer helpers

std::vector<std::uint8_t> quantizer_encode(const metadata::QuantizerConfig& quantizer, std::span<const float> vector) {
  if (const auto* t = std::get_if<metadata::TurboQuantEncoder>(&quantizer.quantizer)) {
    return turboquant::encode(*t, vector);
  }
  return pq::encode(std::get<metadata::PqEncoder>(quantizer.quantizer), vector);
}

std::string quantizer_to_json(const metadata::QuantizerConfig& quantizer) {
  if (const auto* t = std::get_if<metadata::TurboQuantEncoder>(&quantizer.quantizer)) {
    if (!std::isfinite(t->offset) || !std::isfinite(t->scale)) {
      base::fail("TurboQuant offset {} or scale {} is not finite", t->offset, t->scale);
    }
  } else {
    for (const auto& book : std::get<metadata::PqEncoder>(quantizer.quantizer).codebooks) {
      for (const auto& c : book) {
        if (!all_finite(c)) base::fail("PQ codebook holds a value that is not finite");
      }
    }
  }
  return core::json::to_json(quantizer);
}

metadata::QuantizerConfig quantizer_from_json(std::string_view text) {
  auto q = core::json::from_json<metadata::QuantizerConfig>(text);
  if (auto* p = std::get_if<metadata::PqEncoder>(&q.quantizer)) {
    p->sdc_table.clear();
    pq::validate(*p);
    pq::init_sdc_lut(*p);
  } else {
    const auto& t = std::get<metadata::TurboQuantEncoder>(q.quantizer);
    if (!std::isfinite(t.offset) || !std::isfinite(t.scale)) base::fail("TurboQuant offset or scale is not finite");
  }
  return q;
}

// ---- Free helpers

std::string base_path(const std::string& index_path) {
  std::string text = index_path;
  if (base::Location place(index_path); place.has_scheme()) {
    text = std::string(place.path());
    if (auto q = text.find_first_of("?#"); q != std::string::npos) text.resize(q);
    while (!text.empty() && text.front() == '/') text.erase(0, 1);
  }
  if (auto c = text.find(".cluster_"); c != std::string::npos) return text.substr(0, c);
  if (auto g = text.find(".hnsw.graph"); g != std::string::npos) return text.substr(0, g);
  return text;
}

std::vector<std::uint64_t> ids_from_array(const arrow::Array& array) {
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(array.length()));
  auto copy = [&](const auto* p) {
    for (std::int64_t i = 0; i < array.length(); ++i) out.push_back(static_cast<std::uint64_t>(p[i]));
  };
  switch (array.type_id()) {
    case arrow::Type::UInt32:
      copy(array.as<arrow::UInt32Array>().raw_values());
      break;
    case arrow::Type::UInt64:
      copy(array.as<arrow::UInt64Array>().raw_values());
      break;
    case arrow::Type::Int64:
      copy(array.as<arrow::Int64Array>().raw_values());
      break;
    case arrow::Type::Int32:
      for (std::int64_t i = 0; i < array.length(); ++i) {
        out.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(array.as<arrow::Int32Array>().value(i))));
      }
      break;
    default:
      out.clear();
      break;
  }
  return out;
}

std::uint32_t nearest_centroid(std::span<const float> vector, const std::vector<std::vector<float>>& centroids,
                               VectorMetric metric) {
  float best = std::numeric_limits<float>::max();
  std::uint32_t best_c = 0;
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    if (centroids[c].size() != vector.size()) continue;
    float d = metric == VectorMetric::L2 ? distance::l2_squared(vector, centroids[c])
                                         : distance::metric_distance(metric, vector, centroids[c]);
    if (d < best) {
      best = d;
      best_c = static_cast<std::uint32_t>(c);
    }
  }
  return best_c;
}

// ---- Build

namespace {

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

  const std::uint64_t n_lists =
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
  index.n_lists = n_lists;
  index.centroids = ivf::kmeans(sample.vectors, static_cast<std::size_t>(n_lists), 10);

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
    std::vector<std::uint32_t> rows;
    std::vector<float> values;
    rows.reserve(kChunk);
    values.reserve(kChunk * dim);
    std::uint64_t processed = 0;
    for (;;) {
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
  for (std::uint64_t c = 0; c < n_lists; ++c) {
    tasks.push_back(rt::cpu_pool().spawn([&, c] {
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

// ---- Save

void HnswIvfIndex::write_files(const FileSink& sink) const {
  auto parquet_bytes = [](const arrow::RecordBatchPtr& batch, std::vector<parquet::KeyValue> metadata) {
    parquet::WriterProperties props;
    props.key_value_metadata = std::move(metadata);
    return parquet::write_to_buffer({batch}, batch->schema(), std::move(props));
  };
  auto view = [](const std::vector<std::uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  {
    arrow::ListBuilder list(arrow::list(arrow::field("item", arrow::float32(), true)),
                            std::make_unique<arrow::Float32Builder>());
    auto* values = static_cast<arrow::Float32Builder*>(list.value_builder());
    for (const auto& c : centroids) {
      list.append();
      values->append_values(c);
    }
    arrow::FieldVector fields{
        arrow::field("centroid", arrow::list(arrow::field("item", arrow::float32(), true)), false)};
    arrow::ArrayVector columns{list.finish()};
    if (radii.size() == centroids.size()) {
      arrow::Float32Builder radius;
      radius.append_values(radii);
      fields.push_back(arrow::field("radius", arrow::float32(), false));
      columns.push_back(radius.finish());
    }
    auto batch = arrow::RecordBatch::make(std::make_shared<arrow::Schema>(std::move(fields)), std::move(columns));
    std::vector<parquet::KeyValue> md{{"vector_metric", std::string(metric_name(metric))},
                                      {"quantizer_config", std::nullopt}};
    if (quantizer) md[1].value = quantizer_to_json(*quantizer);
    sink(".centroids.parquet", view(parquet_bytes(batch, std::move(md))));
  }
  std::vector<std::uint64_t> ids;
  for (const auto& [c, _] : clusters) ids.push_back(c);
  std::sort(ids.begin(), ids.end());
  for (std::uint64_t c : ids) {
    const ClusterEntry& entry = clusters.at(c);
    std::string cluster = fmt::format(".cluster_{}", c);
    {
      std::vector<std::uint8_t> graph;
      try {
        graph = entry.graph.bytes();
      } catch (const base::Error& e) {
        base::fail("HNSW dump failed: {}", e.what());
      }
      sink(cluster + ".hnsw.graph", view(graph));
    }
    arrow::UInt32Builder rows;
    for (std::uint64_t r : entry.row_ids) rows.append(static_cast<std::uint32_t>(r));
    auto schema = std::make_shared<arrow::Schema>(arrow::FieldVector{arrow::field("row_id", arrow::uint32(), false)});
    sink(cluster + ".mapping.parquet", view(parquet_bytes(arrow::RecordBatch::make(schema, {rows.finish()}), {})));
  }
}

std::vector<std::pair<std::string, std::string>> HnswIvfIndex::serialize() const {
  std::vector<std::pair<std::string, std::string>> files;
  write_files([&](std::string_view suffix, std::string_view bytes) { files.emplace_back(suffix, bytes); });
  return files;
}

std::vector<std::string> HnswIvfIndex::save(const std::string& base) const {
  std::vector<std::string> written;
  // A save that fails part way leaves none of its files.
  struct Cleanup {
    std::vector<std::string>& files;
    bool done = false;
    ~Cleanup() {
      if (done) return;
      std::error_code ec;
      for (const auto& f : files) fs::remove(f, ec);
    }
  } cleanup{written};
  write_files([&](std::string_view suffix, std::string_view bytes) {
    std::string path = base + std::string(suffix);
    std::string tmp = path + ".tmp";
    {
      std::FILE* f = std::fopen(tmp.c_str(), "wb");
      if (f == nullptr) base::fail("Failed to create '{}': {}", tmp, std::strerror(errno));
      bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      ok = std::fclose(f) == 0 && ok;
      if (!ok) base::fail("Failed to write '{}': {}", tmp, std::strerror(errno));
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) base::fail("Failed to rename '{}' to '{}': {}", tmp, path, ec.message());
    written.push_back(std::move(path));
  });
  cleanup.done = true;
  return written;
}

std::uint64_t HnswIvfIndex::size_estimate() const {
  std::uint64_t bytes = 0;
  for (const auto& c : centroids) bytes += 4 * c.size();
  bytes += 4 * flat_centroids.size();
  // Per point: its vector, the links of the bottom layer (2M of 4 bytes at the usual
  // M of 16, upper layers a few percent more), its row id and bookkeeping. A weight far
  // above the index's true size would let the cache hold only a few segments' indexes
  // and reopen every other one at each query.
  bytes += 4 * radii.size();
  for (const auto& [_, e] : clusters) {
    bytes += e.row_ids.size() * (4 * dim + 176);
    if (e.codes) bytes += e.codes->bytes();
  }
  return bytes;
}

// ---- Open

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
    for (const auto& meta : store->list(base_obj.parent()).collect()) {
      if (auto n = cluster_number(meta.location.as_str(), prefix, ".hnsw.graph")) numbers.push_back(*n);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  auto outcomes = cache::fetch_all_cluster_files(cluster_load_tasks(std::move(numbers), base, handle, use_mmap));
  std::vector<ClusterSource> sources;
  for (const auto& outcome : outcomes) {
    if (outcome.error) throw *outcome.error;
    const cache::ClusterFiles& files = *outcome.files;
    ClusterSource source{files.cluster, nullptr, files.graph_bytes(), files.mapping.view()};
    if (const auto* map = std::get_if<std::shared_ptr<const base::Mmap>>(&files.graph)) source.owner = *map;
    sources.push_back(source);
  }
  load_clusters(*index, sources, pq_shared);
  std::shared_ptr<const HnswIvfIndex> shared = std::move(index);
  index_cache().insert(cache_key, shared);
  return shared;
}

std::shared_ptr<const HnswIvfIndex> HnswIvfIndex::open_packed_cached(std::shared_ptr<object_store::ObjectStore> store,
                                                                     const std::string& object_path,
                                                                     const PackedFileLister& list,
                                                                     const std::string& cache_key, bool use_mmap) {
  if (auto hit = cache::CountedCache::get(index_cache(), cache_key, "hnsw_ivf")) return *hit;
  cache::FileCacheHandle handle = cache::file_cache_handle(store);
  std::shared_ptr<const void> owner;
  std::string_view all;
  if (use_mmap && handle.dir) {
    auto map = cache::mmap_cached_file(handle, object_path);
    all = map->view();
    owner = map;
  } else {
    auto bytes = std::make_shared<const object_store::Bytes>(cache::load_file_bytes(handle, object_path));
    all = bytes->view();
    owner = bytes;
  }
  const std::vector<PackedFile> files = list(all);
  // Decompressed files live as long as the clusters loaded in place from them.
  std::map<const PackedFile*, std::shared_ptr<const std::string>> inflated;
  auto bytes_of = [&](const PackedFile& f) -> std::string_view {
    if (f.offset > all.size() || f.length > all.size() - f.offset) {
      base::fail("Index file {} at {}+{} lies outside the {} bytes of {}", f.name, f.offset, f.length, all.size(),
                 object_path);
    }
    std::string_view raw = all.substr(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.length));
    if (f.codec.empty() || f.codec == "none") return raw;
    if (f.codec != "zstd")
      base::fail("Index file {} of {} is compressed with {}, which is not read", f.name, object_path, f.codec);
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
    if (!pair.first || !pair.second) {
      base::fail("Cluster {} of {} lacks its {} file", n, object_path, pair.first ? "id-mapping" : "graph");
    }
    auto graph = bytes_of(*pair.first);
    sources.push_back(ClusterSource{n, owner_of(*pair.first), graph, bytes_of(*pair.second)});
  }
  load_clusters(*index, sources, pq_shared);
  std::shared_ptr<const HnswIvfIndex> shared = std::move(index);
  index_cache().insert(cache_key, shared);
  return shared;
}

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

std::optional<std::vector<SearchHit>> scan_cluster(const ClusterEntry& entry, const QueryVector& query, std::size_t k,
                                                  float max_distance) {
  const std::vector<float>* floats = query.floats();
  const auto* file = std::get_if<std::shared_ptr<const ArrowHnsw>>(&entry.graph.graph());
  if (entry.codes && floats && file && (*file)->dim() == floats->size() && entry.codes->rows == (*file)->rows() &&
      all_finite(*floats)) {
    return scan_coded(**file, *entry.codes, *floats, k, max_distance);
  }
  return entry.graph.scan(query, k, nullptr, max_distance);
}

std::uint64_t default_list_count(std::uint64_t rows) {
  std::uint64_t q;
  if (auto env = unsigned_setting("ROZU_HNSW_N_LISTS")) {
    q = *env;
  } else {
    std::uint64_t c = rt::available_parallelism();
    q = rows < 1000    ? std::min<std::uint64_t>(c, 4)
        : rows < 10000 ? std::max<std::uint64_t>(c, 16)
                       : static_cast<std::uint64_t>(std::sqrt(static_cast<double>(rows)) / 5.0);
  }
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows / 10, std::max<std::uint64_t>(1, q)));
}

float segment_probe_share(std::uint64_t rows) {
  return static_cast<float>(
      std::min(1.0, static_cast<double>(kDefaultProbes) / static_cast<double>(default_list_count(rows))));
}

// ---- Search

namespace {
// A cluster's first touches in a search are cache misses (its entry, codes, graph
// and their arrays lie apart): the fields of the entries searched next are fetched
// while one is scanned, the entry's own objects two clusters ahead and what they
// point to one ahead, when those objects have arrived.
void prefetch_objects(const ClusterEntry& e) {
  if (e.codes) __builtin_prefetch(e.codes.get());
  if (const auto* file = std::get_if<std::shared_ptr<const ArrowHnsw>>(&e.graph.graph()); file && *file) {
    __builtin_prefetch(file->get());
  }
}
void prefetch_arrays(const ClusterEntry& e) {
  if (e.codes) {
    const RowCodes& c = *e.codes;
    const char* low = reinterpret_cast<const char*>(c.low.data());
    const char* step = reinterpret_cast<const char*>(c.step.data());
    for (std::size_t b = 0; b < c.low.size() * sizeof(float); b += 64) {
      __builtin_prefetch(low + b);
      __builtin_prefetch(step + b);
    }
    const char* first = reinterpret_cast<const char*>(c.codes.data());
    const std::size_t ahead = std::min<std::size_t>(c.codes.size(), 1024);
    for (std::size_t b = 0; b < ahead; b += 64) __builtin_prefetch(first + b);
  }
  if (const auto* file = std::get_if<std::shared_ptr<const ArrowHnsw>>(&e.graph.graph()); file && *file) {
    (*file)->prefetch();
  }
}
}  // namespace

Candidates search_clusters(const HnswIvfIndex& index, const QueryVector& query, std::size_t k, std::size_t n_probe,
                           const Roaring* allowed, std::optional<std::size_t> ef, std::optional<float> probe_share,
                           const std::atomic<float>* bound) {
  auto started = std::chrono::steady_clock::now();
  const std::vector<float>* floats = query.floats();
  if (floats == nullptr) {
    base::fail("HNSW-IVF search takes Float32 or Float16 queries, got a {} query", query.kind_name());
  }
  if (floats->size() != index.dim) {
    base::fail("query has {} values, the index holds vectors of {}", floats->size(), index.dim);
  }
  if (!all_finite(*floats)) base::fail("query has a value that is not finite");

  QueryVector search_query = query;
  if (index.quantizer) {
    std::vector<float> copy = *floats;
    bool angular = index.metric == VectorMetric::Cosine || index.metric == VectorMetric::InnerProduct;
    if (const auto* t = std::get_if<metadata::TurboQuantEncoder>(&index.quantizer->quantizer)) {
      if (angular) scale_for_turboquant(copy, *t);
    } else if (angular) {
      normalize(copy);
    }
    search_query = QueryVector{QueryVector::Binary{quantizer_encode(*index.quantizer, copy)}};
  }

  // Coarse phase: the clusters whose centroids are nearest.
  std::vector<float> laid_out;
  const std::vector<float>* flat = &index.flat_centroids;
  if (flat->size() != index.centroids.size() * index.dim) {
    laid_out.reserve(index.centroids.size() * index.dim);
    for (const auto& c : index.centroids) laid_out.insert(laid_out.end(), c.begin(), c.end());
    flat = &laid_out;
  }
  std::vector<float> dists;
  try {
    dists = distance::batch_distance(*floats, *flat, index.dim, index.metric);
  } catch (const base::Error&) {
    dists.clear();  // computed below on this thread
  }
  if (dists.size() != index.centroids.size()) {
    dists.resize(index.centroids.size());
    for (std::size_t c = 0; c < index.centroids.size(); ++c) {
      dists[c] = distance::metric_distance(index.metric, *floats, index.centroids[c]);
    }
  }
  std::vector<std::pair<std::uint64_t, float>> order;
  for (std::size_t c = 0; c < dists.size(); ++c) order.emplace_back(c, dists[c]);
  auto by_distance = [](const auto& a, const auto& b) {
    bool an = std::isnan(a.second), bn = std::isnan(b.second);
    if (an != bn) return bn;
    return a.second < b.second;
  };
  std::stable_sort(order.begin(), order.end(), by_distance);
  auto coarse = std::chrono::steady_clock::now() - started;

  // Fine phase: each chosen cluster's graph.
  const std::size_t k2 = allowed ? k * 4 : k * 2;
  const std::size_t beam = std::max(ef.value_or(allowed ? 100 : kDefaultEf), k2);
  // Clusters past the probe count are searched while one may hold a row nearer than
  // the k-th found: only where hit and centroid distances are one metric obeying the
  // triangle inequality (a member x of cluster c has d(q, x) >= d(q, c) - radius(c)).
  const bool bounded = !probe_share && !index.quantizer && index.radii.size() == index.centroids.size() &&
                       (index.metric == VectorMetric::L2 || index.metric == VectorMetric::L1);
  // A share of the clusters instead: that many nearest ones, and those about as near
  // as the nearest (a query between clusters).
  float near_enough = -std::numeric_limits<float>::infinity();
  if (probe_share) {
    const double share = std::clamp(static_cast<double>(*probe_share), 0.0, 1.0);
    n_probe = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(share * static_cast<double>(order.size()))));
    if (!order.empty() && order.front().second > 0 && index.metric != VectorMetric::InnerProduct) {
      near_enough = order.front().second * (1.0f + kNearClusterMargin);
    }
  }
  std::vector<float> nearest;  // max-heap of the k smallest hit distances so far
  Candidates out;
  // Without `allowed` every hit is kept: a cluster's k-th hit bounds what any later
  // cluster can add to the k nearest (its hits are distinct rows).
  float reach = std::numeric_limits<float>::infinity();
  std::vector<float> kept;
  // The entries of order[i] looked up so far (null: no such cluster), by i.
  std::vector<const ClusterEntry*> entries(order.size(), nullptr);
  std::vector<bool> looked(order.size(), false);
  auto entry_at = [&](std::size_t i) -> const ClusterEntry* {
    if (!looked[i]) {
      looked[i] = true;
      auto it = index.clusters.find(order[i].first);
      if (it != index.clusters.end()) entries[i] = &it->second;
    }
    return entries[i];
  };
  // Whether order[i] may be searched (the later checks aside).
  auto may_search = [&](std::size_t i) {
    return i < order.size() && (i < n_probe || (probe_share ? order[i].second <= near_enough : bounded && n_probe > 0));
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto [c, centroid_distance] = order[i];
    if (i >= n_probe) {
      if (probe_share) {
        if (!(centroid_distance <= near_enough)) break;
      } else if (!bounded || n_probe == 0) {
        break;
      }
      if (bounded && nearest.size() >= k && !(centroid_distance - index.radii[c] <= nearest.front())) continue;
    }
    const ClusterEntry* found = entry_at(i);
    if (!found) continue;
    const ClusterEntry& entry = *found;
    if (!allowed) {
      if (may_search(i + 2)) {
        if (const ClusterEntry* e = entry_at(i + 2)) prefetch_objects(*e);
      }
      if (may_search(i + 1)) {
        if (const ClusterEntry* e = entry_at(i + 1)) prefetch_arrays(*e);
      }
    }
    std::optional<Roaring> local;
    if (allowed) {
      local.emplace();
      for (std::size_t j = 0; j < entry.row_ids.size(); ++j) {
        if (allowed->contains(static_cast<std::uint32_t>(entry.row_ids[j]))) local->add(static_cast<std::uint32_t>(j));
      }
      if (local->isEmpty()) continue;
    }
    float limit = std::numeric_limits<float>::infinity();
    if (!allowed && !index.quantizer) {
      limit = reach;
      if (bound) limit = std::min(limit, bound->load(std::memory_order_relaxed));
    }
    std::optional<std::vector<SearchHit>> scanned;
    if (!local && entry.codes && !index.quantizer) {
      scanned = scan_cluster(entry, search_query, k2, limit);
    } else if (entry.graph.size() <= kScanClusterPoints) {
      scanned = entry.graph.scan(search_query, k2, local ? &*local : nullptr, limit);
    }
    kept.clear();
    for (const SearchHit& hit :
         scanned ? *scanned : entry.graph.search(search_query, k2, beam, local ? &*local : nullptr)) {
      if (hit.data_id >= entry.row_ids.size()) continue;
      std::uint64_t row = entry.row_ids[hit.data_id];
      if (allowed && !allowed->contains(static_cast<std::uint32_t>(row))) continue;
      if (hit.distance > limit) continue;
      out.emplace_back(row, hit.distance);
      if (!allowed && !index.quantizer) kept.push_back(hit.distance);
      if (!bounded || std::isnan(hit.distance)) continue;
      if (nearest.size() < k) {
        nearest.push_back(hit.distance);
        std::push_heap(nearest.begin(), nearest.end());
      } else if (k > 0 && hit.distance < nearest.front()) {
        std::pop_heap(nearest.begin(), nearest.end());
        nearest.back() = hit.distance;
        std::push_heap(nearest.begin(), nearest.end());
      }
    }
    std::erase_if(kept, [](float d) { return std::isnan(d); });
    if (k > 0 && kept.size() >= k) {
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k - 1), kept.end());
      reach = std::min(reach, kept[k - 1]);
    }
  }
  base::log::debug(kTarget, "Candidates before sort/dedup: len={}", out.size());
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (by_distance(a, b)) return true;
    if (by_distance(b, a)) return false;
    return a.first < b.first;
  });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  base::log::debug(kTarget, "Candidates after dedup: len={}", out.size());
  if (out.size() > k) out.resize(k);
  auto fine = std::chrono::steady_clock::now() - started - coarse;
  base::log::debug(kTarget, "Search Profile -> Coarse: {}us, Fine: {}us",
                   std::chrono::duration_cast<std::chrono::microseconds>(coarse).count(),
                   std::chrono::duration_cast<std::chrono::microseconds>(fine).count());
  return out;
}

}  // namespace vedirivire::core::index::hnsw_ivf
