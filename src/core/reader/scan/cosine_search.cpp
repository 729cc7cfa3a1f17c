#include "core/reader/scan/cosine_search.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "core/index/distance/distance.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/reader/flat/flat_search.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::reader::scan {
namespace {

using index::hnsw_ivf::ClusterEntry;
using index::hnsw_ivf::HnswIvfIndex;

// What a cosine search needs of one cluster, worked out once per opened index: each
// point's row and float vector with its inverse norm (0 for a zero vector), and the
// cone holding the cluster's directions: a unit axis and the largest angle of a
// member's direction from it.
struct Cone {
  std::vector<float> axis;
  double spread = 0;
  bool has_zero = false;
  std::vector<std::uint64_t> rows;
  std::vector<const float*> vectors;
  std::vector<float> inverse_norms;
};

struct Summary {
  std::weak_ptr<const HnswIvfIndex> index;
  std::size_t dim = 0;
  std::vector<Cone> cones;
};

// The spreads are worked out in floats: the cosine of a member to the axis may be
// off by about dim x 2^-24 (under 1e-5 for 128 values), which moves an angle by at
// most the square root of twice that (4.5e-3); each spread is widened by twice as
// much.
double spread_margin(std::size_t dim) {
  const double cosine_error = 2.0 * static_cast<double>(dim + 8) * std::ldexp(1.0, -24);
  return 2.0 * std::sqrt(2.0 * cosine_error) + cosine_error;
}

double norm_double(const float* a, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * a[i];
  return std::sqrt(sum);
}

// Hands every point of the cluster to `visit(row, vector)`; false when its graph
// holds codes rather than floats.
template <class Visit>
bool each_point(const ClusterEntry& entry, Visit&& visit) {
  using index::hnsw_rs::ArrowHnsw;
  bool floats = false;
  std::visit(
      [&](const auto& g) {
        using G = std::decay_t<decltype(*g)>;
        if constexpr (std::is_same_v<G, ArrowHnsw>) {
          auto kind = g->kind();
          if (kind != index::hnsw_rs::DistanceKind::L2 && kind != index::hnsw_rs::DistanceKind::Cosine &&
              kind != index::hnsw_rs::DistanceKind::L1) {
            return;
          }
          floats = true;
          for (std::size_t r = 0; r < g->rows(); ++r) {
            const std::uint64_t point = g->data_id(r);
            if (point < entry.row_ids.size()) visit(entry.row_ids[point], g->vector_f32(r));
          }
        } else if constexpr (std::is_same_v<typename G::Element, float>) {
          floats = true;
          for (std::uint32_t p = 0; p < g->size(); ++p) {
            const std::uint64_t point = g->origin_id(p);
            if (point < entry.row_ids.size()) visit(entry.row_ids[point], g->vector(p));
          }
        }
      },
      entry.graph.graph());
  return floats;
}

// A cluster measured as one cone is as wide as the directions it holds, which in a
// cluster of L2 space can be most of a hemisphere: its points are split into groups
// of about this many of near directions, each its own cone.
constexpr std::size_t kPointsPerCone = 128;
constexpr std::size_t kMaxConesPerCluster = 32;

// The cone's axis (the mean of its members' directions, else `fallback`) and spread.
void finish_cone(Cone& cone, std::size_t dim, std::span<const float> fallback) {
  std::vector<double> sum(dim, 0.0);
  for (std::size_t p = 0; p < cone.rows.size(); ++p) {
    const double inverse = cone.inverse_norms[p];
    for (std::size_t j = 0; j < dim; ++j) sum[j] += cone.vectors[p][j] * inverse;
  }
  double length = 0;
  for (double x : sum) length += x * x;
  length = std::sqrt(length);
  cone.axis.assign(dim, 0.0f);
  if (length > 0) {
    for (std::size_t j = 0; j < dim; ++j) cone.axis[j] = static_cast<float>(sum[j] / length);
  } else if (fallback.size() == dim) {
    cone.axis.assign(fallback.begin(), fallback.end());
  } else {
    cone.axis[0] = 1.0f;
  }
  // The least cosine of a member to the axis, in floats (the margin covers their
  // rounding).
  float least = 1.0f;
  for (std::size_t p = 0; p < cone.rows.size(); ++p) {
    if (cone.inverse_norms[p] == 0) continue;
    least = std::min(least, index::distance::dot(std::span<const float>(cone.vectors[p], dim), cone.axis) *
                                cone.inverse_norms[p]);
  }
  cone.spread = std::acos(std::clamp(static_cast<double>(least), -1.0, 1.0)) + spread_margin(dim);
}

// Splits a cluster's points into cones of near directions: seeds chosen farthest
// first (each the member least like every seed so far), each point in the cone of
// the seed it is most like. Zero vectors go with the first.
void split_into_cones(Cone points, std::size_t dim, std::vector<Cone>& out) {
  const std::size_t n = points.rows.size();
  const std::size_t m = std::clamp<std::size_t>(n / kPointsPerCone, 1, kMaxConesPerCluster);
  std::vector<std::uint32_t> group(n, 0);
  std::vector<std::vector<float>> seeds;
  if (m > 1) {
    std::vector<float> best(n, -2.0f);
    std::size_t next = 0;
    while (next < n && points.inverse_norms[next] == 0) ++next;
    for (std::size_t s = 0; s < m && next < n; ++s) {
      std::vector<float> seed(dim);
      for (std::size_t j = 0; j < dim; ++j) seed[j] = points.vectors[next][j] * points.inverse_norms[next];
      float least = 2.0f;
      std::size_t farthest = n;
      for (std::size_t p = 0; p < n; ++p) {
        if (points.inverse_norms[p] == 0) continue;
        const float c =
            index::distance::dot(std::span<const float>(points.vectors[p], dim), seed) * points.inverse_norms[p];
        if (c > best[p]) {
          best[p] = c;
          group[p] = static_cast<std::uint32_t>(s);
        }
        if (best[p] < least) {
          least = best[p];
          farthest = p;
        }
      }
      seeds.push_back(std::move(seed));
      next = farthest;
    }
  }
  const std::size_t groups = std::max<std::size_t>(1, seeds.size());
  std::vector<Cone> cones(groups);
  for (std::size_t p = 0; p < n; ++p) {
    Cone& c = cones[group[p]];
    c.rows.push_back(points.rows[p]);
    c.vectors.push_back(points.vectors[p]);
    c.inverse_norms.push_back(points.inverse_norms[p]);
    if (points.inverse_norms[p] == 0) c.has_zero = true;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    if (cones[g].rows.empty()) continue;
    finish_cone(cones[g], dim, g < seeds.size() ? std::span<const float>(seeds[g]) : std::span<const float>());
    out.push_back(std::move(cones[g]));
  }
}

std::shared_ptr<const Summary> summarize(const std::shared_ptr<const HnswIvfIndex>& index) {
  auto summary = std::make_shared<Summary>();
  summary->index = index;
  summary->dim = static_cast<std::size_t>(index->dim);
  const std::size_t dim = summary->dim;
  if (index->quantizer || dim == 0) return nullptr;
  // The clusters' cones on the processors' pool, a cluster a task; in cluster order.
  struct Made {
    bool usable = true;
    std::vector<Cone> cones;
  };
  std::vector<rt::JoinHandle<Made>> tasks;
  for (const auto& [cluster, entry] : index->clusters) {
    tasks.push_back(rt::cpu_pool().spawn([&entry = entry, dim] {
      Made made;
      Cone points;
      bool wrong_length = false;
      bool floats = each_point(entry, [&](std::uint64_t row, std::span<const float> v) {
        if (v.size() != dim) {
          wrong_length = true;
          return;
        }
        points.rows.push_back(row);
        points.vectors.push_back(v.data());
        const float norm = std::sqrt(index::distance::dot(v, v));
        points.inverse_norms.push_back(norm > 0 ? 1.0f / norm : 0.0f);
        if (!(norm > 0)) points.has_zero = true;
      });
      if (!floats || wrong_length) {
        made.usable = false;
        return made;
      }
      if (!points.rows.empty()) split_into_cones(std::move(points), dim, made.cones);
      return made;
    }));
  }
  bool usable = true;
  for (auto& made : rt::join_all(std::move(tasks))) {
    usable = usable && made.usable;
    for (auto& cone : made.cones) summary->cones.push_back(std::move(cone));
  }
  if (!usable) return nullptr;
  return summary;
}

// The summaries of the opened indexes cosine searches met, by index; an entry whose
// index is gone is dropped at the next insertion.
struct Summaries {
  std::mutex lock;
  std::unordered_map<const HnswIvfIndex*, std::shared_ptr<const Summary>> by_index;
};

Summaries& summaries() {
  static Summaries s;
  return s;
}

// The index's summary (null when it holds no float vectors), worked out at its first
// cosine search.
std::shared_ptr<const Summary> summary_of(const std::shared_ptr<const HnswIvfIndex>& index) {
  auto& all = summaries();
  {
    std::lock_guard l(all.lock);
    auto it = all.by_index.find(index.get());
    if (it != all.by_index.end()) {
      if (it->second->index.lock() == index) return it->second;
    }
  }
  auto made = summarize(index);
  std::shared_ptr<const Summary> kept = made;
  std::lock_guard l(all.lock);
  std::erase_if(all.by_index, [](const auto& e) { return e.second && e.second->index.expired(); });
  // A summary of null keeps its index's pointer only while the index lives: the
  // erase above cannot tell, so it is kept as a summary that names the index.
  if (!kept) {
    auto none = std::make_shared<Summary>();
    none->index = index;
    none->dim = std::numeric_limits<std::size_t>::max();
    all.by_index[index.get()] = none;
    return nullptr;
  }
  all.by_index[index.get()] = kept;
  return kept;
}

struct Counters {
  std::atomic<std::uint64_t> searches{0};
  std::atomic<std::uint64_t> clusters_measured{0};
  std::atomic<std::uint64_t> clusters{0};
};
Counters& counters() {
  static Counters c;
  return c;
}

// Angles and distances are rounded: a cluster is passed over only when its bound
// exceeds the k-th distance by more than these.
constexpr double kAngleMargin = 1e-4;
constexpr float kDistanceMargin = 1e-5f;

}  // namespace

void prepare_cosine_search(const std::shared_ptr<const HnswIvfIndex>& index) {
  if (index) summary_of(index);
}

CosineSearchStats cosine_search_stats() {
  auto& c = counters();
  return {c.searches.load(), c.clusters_measured.load(), c.clusters.load()};
}

std::optional<std::vector<Hit>> cosine_hits_of_index(const std::shared_ptr<const HnswIvfIndex>& index,
                                                     const std::vector<float>& query, std::size_t k,
                                                     const ::Roaring* allowed, const std::atomic<float>* bound) {
  if (!index) return std::nullopt;
  auto summary = summary_of(index);
  if (!summary || summary->dim != query.size()) return std::nullopt;
  const std::size_t dim = summary->dim;
  const double query_norm = norm_double(query.data(), dim);
  // Every row is at distance 1 from a zero query: the flat order decides.
  if (!(query_norm > 0)) return std::nullopt;
  std::vector<double> unit(dim);
  std::vector<float> unit_f(dim);
  for (std::size_t j = 0; j < dim; ++j) {
    unit[j] = query[j] / query_norm;
    unit_f[j] = static_cast<float>(unit[j]);
  }
  // The least distance a member of each cluster can have: its cone's angle to the
  // query, less the cone's spread.
  struct Order {
    std::size_t cone;
    float least;
  };
  std::vector<Order> order;
  order.reserve(summary->cones.size());
  for (std::size_t c = 0; c < summary->cones.size(); ++c) {
    const Cone& cone = summary->cones[c];
    // In floats: the spread's margin again covers the rounding.
    const double along = index::distance::dot(unit_f, cone.axis);
    const double angle = std::acos(std::clamp(along, -1.0, 1.0));
    const double nearest = std::max(0.0, angle - cone.spread - spread_margin(dim) - kAngleMargin);
    float least = static_cast<float>(1.0 - std::cos(nearest)) - kDistanceMargin;
    if (cone.has_zero) least = std::min(least, 1.0f - kDistanceMargin);
    order.push_back({c, least});
  }
  // Taken nearest first from a heap: most cones are never reached.
  auto later = [](const Order& a, const Order& b) { return a.least > b.least || (a.least == b.least && a.cone > b.cone); };
  std::make_heap(order.begin(), order.end(), later);
  // Max-heap of the k nearest (distance, row) so far.
  std::vector<std::pair<float, std::uint64_t>> top;
  top.reserve(k + 1);
  auto worse = [](const std::pair<float, std::uint64_t>& a, const std::pair<float, std::uint64_t>& b) { return a < b; };
  if (k == 0) return std::vector<Hit>{};
  std::uint64_t measured = 0;
  for (auto end = order.end(); end != order.begin(); --end) {
    std::pop_heap(order.begin(), end, later);
    const Order& o = *(end - 1);
    if (top.size() >= k && o.least > top.front().first) break;
    if (bound && o.least > bound->load(std::memory_order_relaxed)) break;
    const Cone& cone = summary->cones[o.cone];
    ++measured;
    for (std::size_t p = 0; p < cone.rows.size(); ++p) {
      const std::uint64_t row = cone.rows[p];
      if (allowed && (row > 0xffffffffu || !allowed->contains(static_cast<std::uint32_t>(row)))) continue;
      const float* v = cone.vectors[p];
      if (top.size() >= k) {
        const float fast = 1.0f - index::distance::dot(std::span<const float>(v, dim), unit_f) * cone.inverse_norms[p];
        if (fast > top.front().first + kDistanceMargin) continue;
      }
      const float d = metric_distance(VectorMetric::Cosine, v, query.data(), dim);
      std::pair<float, std::uint64_t> item{d, row};
      if (top.size() < k) {
        top.push_back(item);
        std::push_heap(top.begin(), top.end(), worse);
      } else if (item < top.front()) {
        std::pop_heap(top.begin(), top.end(), worse);
        top.back() = item;
        std::push_heap(top.begin(), top.end(), worse);
      }
    }
  }
  auto& c = counters();
  c.searches.fetch_add(1, std::memory_order_relaxed);
  c.clusters_measured.fetch_add(measured, std::memory_order_relaxed);
  c.clusters.fetch_add(order.size(), std::memory_order_relaxed);
  std::sort(top.begin(), top.end());
  std::vector<Hit> hits;
  hits.reserve(top.size());
  for (const auto& [d, row] : top) hits.push_back({row, d});
  return hits;
}

}  // namespace vedirivire::core::reader::scan
