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
#include "core/index/hnsw_ivf/internal.h"
#include "core/reader/flat/flat_search.h"
#include "platform/runtime/runtime.h"

namespace vedirivire::core::reader::scan {
namespace {

using index::hnsw_ivf::ClusterEntry;
using index::hnsw_ivf::HnswIvfIndex;
using index::hnsw_ivf::RowCodes;

// The row of a graph point the cluster's row list does not name.
constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();

// What a cosine search needs of one cluster, worked out once per opened index: each
// point's row and inverse norm (0 for a zero vector) in the order of the graph's
// vectors, and where those vectors and their byte codes lie.
struct Cluster {
  std::vector<std::uint64_t> rows;
  std::vector<float> inverse_norms;
  // The vectors back to back (a graph file's), else one pointer each.
  const float* vectors = nullptr;
  std::vector<const float*> pointers;
  // The byte codes of the vectors, in their order; null when the cluster has none.
  const RowCodes* codes = nullptr;
  // Its cones: Summary::cones[first_cone .. first_cone + cone_count).
  std::uint32_t first_cone = 0;
  std::uint32_t cone_count = 0;
  bool has_zero = false;

  const float* vector(std::size_t p, std::size_t dim) const { return vectors ? vectors + p * dim : pointers[p]; }
};

// A group of a cluster's points of near directions (their places in the cluster,
// ascending) and the cone holding them: a unit axis and the largest angle of a
// member's direction from it.
struct Cone {
  std::uint32_t cluster = 0;
  std::vector<std::uint32_t> members;
  std::vector<float> axis;
  double spread = 0;
  bool has_zero = false;
};

// The bound a cone puts on its members' distances from a query, in products rather
// than angles: for a query at angle t from the axis (cos t = `along`), a member
// within angle a of the axis is at least max(0, t - a) from the query, a cosine
// distance of at least 1 - cos(t - a) = 1 - along cos a - sin t sin a while t > a.
struct Reach {
  float cos = 1;
  float sin = 0;
  float floor(float along) const {
    if (along >= cos) return 0.0f;
    const float sine = std::sqrt(std::max(0.0f, 1.0f - along * along));
    return 1.0f - (along * cos + sine * sin);
  }
};

struct Summary {
  std::weak_ptr<const HnswIvfIndex> index;
  std::size_t dim = 0;
  std::vector<Cluster> clusters;
  std::vector<Cone> cones;
  // The cones' axes back to back and their spreads as Reach; the same of the cone of
  // each cluster's points.
  std::vector<float> axes, cluster_axes;
  std::vector<Reach> spreads, cluster_spreads;
};

// The angles are worked out in floats: the cosine of a member to the axis may be off
// by about dim x 2^-24 (under 1e-5 for 128 values), which moves an angle by at most
// the square root of twice that (4.5e-3); each angle is widened by twice as much.
double spread_margin(std::size_t dim) {
  const double cosine_error = 2.0 * static_cast<double>(dim + 8) * std::ldexp(1.0, -24);
  return 2.0 * std::sqrt(2.0 * cosine_error) + cosine_error;
}

// Angles are rounded: a cone is passed over only when its bound exceeds the k-th
// distance by more than this.
constexpr double kAngleMargin = 1e-4;

// How far a cosine distance computed in floats (a product in another order than the
// exact measure's, an inverse norm) may lie from metric_distance's.
float distance_margin(std::size_t dim) {
  return static_cast<float>(4.0 * static_cast<double>(dim + 8) * std::ldexp(1.0, -24)) + 1e-6f;
}

double norm_double(const float* a, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * a[i];
  return std::sqrt(sum);
}

// The cluster's points, in the order of its graph's vectors; false when the graph
// holds codes rather than floats or vectors of another length.
bool gather(const ClusterEntry& entry, std::size_t dim, Cluster& out) {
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
          const auto all = g->vectors_f32();
          if (g->dim() != dim || all.size() != g->rows() * dim) return;
          floats = true;
          out.vectors = all.data();
          out.rows.reserve(g->rows());
          for (std::size_t r = 0; r < g->rows(); ++r) {
            const std::uint64_t point = g->data_id(r);
            // A point without a row keeps its place, never to be found.
            out.rows.push_back(point < entry.row_ids.size() ? entry.row_ids[point] : kNoRow);
          }
          if (entry.codes && entry.codes->rows == g->rows() && entry.codes->dim == dim) out.codes = entry.codes.get();
        } else if constexpr (std::is_same_v<typename G::Element, float>) {
          floats = true;
          for (std::uint32_t p = 0; p < g->size(); ++p) {
            const std::uint64_t point = g->origin_id(p);
            const auto v = g->vector(p);
            if (v.size() != dim) {
              floats = false;
              return;
            }
            out.rows.push_back(point < entry.row_ids.size() ? entry.row_ids[point] : kNoRow);
            out.pointers.push_back(v.data());
          }
        }
      },
      entry.graph.graph());
  return floats;
}

void inverse_norms(Cluster& c, std::size_t dim) {
  const std::size_t n = c.rows.size();
  c.inverse_norms.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    const std::span<const float> v(c.vector(p, dim), dim);
    const float norm = std::sqrt(index::distance::dot(v, v));
    c.inverse_norms[p] = norm > 0 ? 1.0f / norm : 0.0f;
  }
}

// The cone's axis (the mean of its members' directions, else `fallback`, else the
// first coordinate's) and spread.
void finish_cone(const Cluster& c, Cone& cone, std::size_t dim, std::span<const float> fallback) {
  std::vector<double> sum(dim, 0.0);
  for (std::uint32_t p : cone.members) {
    const float inverse = c.inverse_norms[p];
    if (inverse == 0) {
      cone.has_zero = true;
      continue;
    }
    const float* v = c.vector(p, dim);
    for (std::size_t j = 0; j < dim; ++j) sum[j] += v[j] * static_cast<double>(inverse);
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
  for (std::uint32_t p : cone.members) {
    if (c.inverse_norms[p] == 0) continue;
    least = std::min(
        least, index::distance::dot(std::span<const float>(c.vector(p, dim), dim), cone.axis) * c.inverse_norms[p]);
  }
  cone.spread = std::acos(std::clamp(static_cast<double>(least), -1.0, 1.0)) + spread_margin(dim);
}

// A cluster of L2 space holds directions over most of a hemisphere: its points are
// split into groups of about this many of near directions, each its own cone.
constexpr std::size_t kPointsPerCone = 128;
constexpr std::size_t kMaxConesPerCluster = 128;

// Splits cluster `id`'s points into cones of near directions: seeds chosen farthest
// first (each the member least like every seed so far), each point in the cone of
// the seed it is most like. Zero vectors go with the first.
void split_into_cones(const Cluster& c, std::uint32_t id, std::size_t dim, std::vector<Cone>& out) {
  const std::size_t n = c.rows.size();
  const std::size_t m = std::clamp<std::size_t>(n / kPointsPerCone, 1, kMaxConesPerCluster);
  std::vector<std::uint32_t> group(n, 0);
  std::vector<std::vector<float>> seeds;
  if (m > 1) {
    std::vector<float> best(n, -2.0f);
    std::size_t next = 0;
    while (next < n && c.inverse_norms[next] == 0) ++next;
    std::vector<float> products(n);
    for (std::size_t s = 0; s < m && next < n; ++s) {
      std::vector<float> seed(dim);
      const float* v = c.vector(next, dim);
      for (std::size_t j = 0; j < dim; ++j) seed[j] = v[j] * c.inverse_norms[next];
      if (c.vectors) {
        index::distance::dot_rows(seed.data(), c.vectors, n, dim, products.data());
      } else {
        for (std::size_t p = 0; p < n; ++p)
          products[p] = index::distance::dot(std::span<const float>(c.pointers[p], dim), seed);
      }
      float least = 2.0f;
      std::size_t farthest = n;
      for (std::size_t p = 0; p < n; ++p) {
        if (c.inverse_norms[p] == 0) continue;
        const float cosine = products[p] * c.inverse_norms[p];
        if (cosine > best[p]) {
          best[p] = cosine;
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
  for (std::size_t p = 0; p < n; ++p) cones[group[p]].members.push_back(static_cast<std::uint32_t>(p));
  for (std::size_t g = 0; g < groups; ++g) {
    if (cones[g].members.empty()) continue;
    cones[g].cluster = id;
    finish_cone(c, cones[g], dim, g < seeds.size() ? std::span<const float>(seeds[g]) : std::span<const float>());
    out.push_back(std::move(cones[g]));
  }
}

// `in_place`: each cluster on the calling thread rather than a task of the pool.
std::shared_ptr<const Summary> summarize(const std::shared_ptr<const HnswIvfIndex>& index, bool in_place) {
  auto summary = std::make_shared<Summary>();
  summary->index = index;
  summary->dim = static_cast<std::size_t>(index->dim);
  const std::size_t dim = summary->dim;
  if (index->quantizer || dim == 0) return nullptr;
  // The clusters on the processors' pool, a cluster a task; in cluster order.
  struct Made {
    bool usable = true;
    Cluster cluster;
    Cone whole;
    std::vector<Cone> cones;
  };
  auto make = [dim](const ClusterEntry& entry) {
    Made made;
    made.usable = gather(entry, dim, made.cluster);
    if (made.usable && !made.cluster.rows.empty()) {
      inverse_norms(made.cluster, dim);
      made.whole.members.resize(made.cluster.rows.size());
      for (std::size_t p = 0; p < made.whole.members.size(); ++p) made.whole.members[p] = static_cast<std::uint32_t>(p);
      finish_cone(made.cluster, made.whole, dim, {});
      made.whole.members = {};
      split_into_cones(made.cluster, 0, dim, made.cones);
    }
    return made;
  };
  std::vector<Made> made_all;
  if (in_place) {
    for (const auto& [id, entry] : index->clusters) made_all.push_back(make(entry));
  } else {
    std::vector<rt::JoinHandle<Made>> tasks;
    for (const auto& [id, entry] : index->clusters) {
      tasks.push_back(rt::cpu_pool().spawn([&make, &entry = entry] { return make(entry); }));
    }
    made_all = rt::join_all(std::move(tasks));
  }
  bool usable = true;
  std::vector<Cone> wholes;
  for (auto& made : made_all) {
    usable = usable && made.usable;
    if (made.cluster.rows.empty()) continue;
    const auto id = static_cast<std::uint32_t>(summary->clusters.size());
    made.cluster.first_cone = static_cast<std::uint32_t>(summary->cones.size());
    made.cluster.cone_count = static_cast<std::uint32_t>(made.cones.size());
    made.cluster.has_zero = made.whole.has_zero;
    summary->clusters.push_back(std::move(made.cluster));
    wholes.push_back(std::move(made.whole));
    for (auto& cone : made.cones) {
      cone.cluster = id;
      summary->cones.push_back(std::move(cone));
    }
  }
  if (!usable) return nullptr;
  // Widened by the rounding of the query's angle as well.
  const double widen = spread_margin(dim) + kAngleMargin;
  auto reach = [&](double angle) {
    const double a = std::min(angle + widen, std::acos(-1.0));
    return Reach{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  };
  for (const Cone& cone : summary->cones) {
    summary->axes.insert(summary->axes.end(), cone.axis.begin(), cone.axis.end());
    summary->spreads.push_back(reach(cone.spread));
  }
  for (const Cone& whole : wholes) {
    summary->cluster_axes.insert(summary->cluster_axes.end(), whole.axis.begin(), whole.axis.end());
    summary->cluster_spreads.push_back(reach(whole.spread));
  }
  return summary;
}

struct Counters {
  std::atomic<std::uint64_t> searches{0};
  std::atomic<std::uint64_t> clusters_measured{0};
  std::atomic<std::uint64_t> clusters{0};
  std::atomic<std::uint64_t> vectors_measured{0};
  std::atomic<std::uint64_t> prepared{0};
};
Counters& counters() {
  static Counters c;
  return c;
}

// The summaries of the opened indexes cosine searches met, by index, and the indexes
// whose summary a task of the pool is working out; an entry whose index is gone is
// dropped at the next insertion.
struct Summaries {
  std::mutex lock;
  std::unordered_map<const HnswIvfIndex*, std::shared_ptr<const Summary>> by_index;
  std::unordered_map<const HnswIvfIndex*, std::weak_ptr<const HnswIvfIndex>> started;
};

// Never destroyed: a summary worked out on the pool may be kept while the process
// ends.
Summaries& summaries() {
  static auto* s = new Summaries;
  return *s;
}

// The index's summary (null when it holds no float vectors), worked out at its first
// cosine search.
std::shared_ptr<const Summary> summary_of(const std::shared_ptr<const HnswIvfIndex>& index, bool in_place = false) {
  auto& all = summaries();
  {
    std::lock_guard l(all.lock);
    auto it = all.by_index.find(index.get());
    if (it != all.by_index.end()) {
      if (it->second->index.lock() == index) {
        if (it->second->dim == std::numeric_limits<std::size_t>::max()) return nullptr;
        return it->second;
      }
    }
  }
  auto made = summarize(index, in_place);
  counters().prepared.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const Summary> kept = made;
  std::lock_guard l(all.lock);
  std::erase_if(all.by_index, [](const auto& e) { return e.second && e.second->index.expired(); });
  all.started.erase(index.get());
  std::erase_if(all.started, [](const auto& e) { return e.second.expired(); });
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

// The per-thread buffers of a search.
struct Scratch {
  std::vector<float> weight, sums, lower, upper, cut;
  std::vector<std::uint32_t> wanted, kept;
};

}  // namespace

void prepare_cosine_search(const std::shared_ptr<const HnswIvfIndex>& index) {
  if (index) summary_of(index);
}

void prepare_cosine_search_soon(const std::shared_ptr<const HnswIvfIndex>& index) {
  if (!index || index->quantizer || index->metric == VectorMetric::Cosine) return;
  auto& all = summaries();
  {
    std::lock_guard l(all.lock);
    if (auto it = all.by_index.find(index.get()); it != all.by_index.end() && it->second->index.lock() == index) {
      return;
    }
    if (auto it = all.started.find(index.get()); it != all.started.end() && it->second.lock() == index) return;
    all.started[index.get()] = index;
  }
  // One task, its clusters one after another: a search in flight keeps the rest of
  // the pool. The handle is dropped: the task runs on its own.
  rt::cpu_pool().spawn([weak = std::weak_ptr<const HnswIvfIndex>(index)] {
    if (auto opened = weak.lock()) summary_of(opened, true);
  });
}

CosineSearchStats cosine_search_stats() {
  auto& c = counters();
  return {c.searches.load(), c.clusters_measured.load(), c.clusters.load(), c.vectors_measured.load(),
          c.prepared.load()};
}

std::optional<std::vector<Hit>> cosine_hits_of_index(const std::shared_ptr<const HnswIvfIndex>& index,
                                                     const std::vector<float>& query, std::size_t k,
                                                     const ::Roaring* allowed, const std::atomic<float>* bound,
                                                     const std::vector<std::uint64_t>* allowed_bits) {
  if (!index) return std::nullopt;
  auto is_allowed = [&](std::uint64_t row) {
    if (allowed_bits) return (row >> 6) < allowed_bits->size() && (((*allowed_bits)[row >> 6] >> (row & 63)) & 1) != 0;
    return row <= 0xffffffffu && allowed->contains(static_cast<std::uint32_t>(row));
  };
  auto summary = summary_of(index);
  if (!summary || summary->dim != query.size()) return std::nullopt;
  const std::size_t dim = summary->dim;
  const double query_norm = norm_double(query.data(), dim);
  // Every row is at distance 1 from a zero query: the flat order decides; so it does
  // for a query with a value that is not finite (no direction to bound by).
  if (!(query_norm > 0) || !std::isfinite(query_norm)) return std::nullopt;
  if (k == 0) return std::vector<Hit>{};
  std::vector<float> unit(dim);
  for (std::size_t j = 0; j < dim; ++j) unit[j] = static_cast<float>(query[j] / query_norm);
  const float margin = distance_margin(dim);
  // Per cluster and per cone, the least distance a member can have: its angle to the
  // query less the cone's spread. The clusters' cones are ranked first; a cluster
  // reached has its own cones ranked.
  constexpr std::uint32_t kWhole = 0x80000000u;
  struct Order {
    std::uint32_t id;  // a cone, or kWhole | a cluster
    float least;
  };
  thread_local std::vector<Order> order;
  thread_local std::vector<float> along;
  order.clear();
  auto rank = [&](const float* axes, std::size_t count, const Reach* spreads, std::uint32_t first, std::uint32_t tag,
                  auto&& has_zero) {
    along.resize(count);
    index::distance::dot_rows(unit.data(), axes, count, dim, along.data());
    for (std::size_t c = 0; c < count; ++c) {
      float least = spreads[c].floor(std::clamp(along[c], -1.0f, 1.0f)) - margin;
      if (has_zero(first + c)) least = std::min(least, 1.0f - margin);
      order.push_back({static_cast<std::uint32_t>(first + c) | tag, least});
    }
  };
  auto later = [](const Order& a, const Order& b) { return a.least > b.least || (a.least == b.least && a.id > b.id); };
  rank(summary->cluster_axes.data(), summary->clusters.size(), summary->cluster_spreads.data(), 0, kWhole,
       [&](std::size_t c) { return summary->clusters[c].has_zero; });
  // Taken nearest first from a heap: most clusters and cones are never reached.
  std::make_heap(order.begin(), order.end(), later);
  // Max-heap of the k nearest (distance, row) so far.
  std::vector<std::pair<float, std::uint64_t>> top;
  top.reserve(k + 1);
  auto keep = [&](float d, std::uint64_t row) {
    std::pair<float, std::uint64_t> item{d, row};
    if (top.size() < k) {
      top.push_back(item);
      std::push_heap(top.begin(), top.end());
    } else if (item < top.front()) {
      std::pop_heap(top.begin(), top.end());
      top.back() = item;
      std::push_heap(top.begin(), top.end());
    }
  };
  auto limit = [&] {
    float l = top.size() >= k ? top.front().first : std::numeric_limits<float>::infinity();
    if (bound) l = std::min(l, bound->load(std::memory_order_relaxed));
    return l;
  };
  thread_local Scratch scratch;
  auto& [weight, sums, lower, upper, cut, wanted, kept] = scratch;
  // The query's weights against each coded cluster's grid, made at its first cone.
  std::uint32_t weighted = std::numeric_limits<std::uint32_t>::max();
  double base = 0;
  float slack = 0;
  weight.resize(dim);
  std::uint64_t measured = 0, vectors = 0;
  while (!order.empty()) {
    std::pop_heap(order.begin(), order.end(), later);
    const Order o = order.back();
    order.pop_back();
    if (o.least > limit()) break;
    if (o.id & kWhole) {
      const Cluster& cluster = summary->clusters[o.id & ~kWhole];
      const std::uint32_t first = cluster.first_cone;
      rank(summary->axes.data() + std::size_t{first} * dim, cluster.cone_count, summary->spreads.data() + first, first,
           0, [&](std::size_t c) { return summary->cones[c].has_zero; });
      for (std::size_t i = order.size() - cluster.cone_count; i < order.size(); ++i) {
        std::push_heap(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i) + 1, later);
      }
      continue;
    }
    const Cone& cone = summary->cones[o.id];
    const Cluster& cluster = summary->clusters[cone.cluster];
    ++measured;
    std::size_t n = cone.members.size();
    const std::uint32_t* members = cone.members.data();
    if (allowed || allowed_bits) {
      // Only the allowed members are bounded and measured.
      kept.clear();
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t row = cluster.rows[members[j]];
        if (row != kNoRow && is_allowed(row)) kept.push_back(members[j]);
      }
      members = kept.data();
      n = kept.size();
      if (n == 0) continue;
    }
    // Each member's distance bounded from its codes (or measured in floats where the
    // cluster has none): lower[j] <= the distance of member j <= upper[j].
    sums.assign(n, 0.0f);
    lower.resize(n);
    upper.resize(n);
    if (const RowCodes* codes = cluster.codes) {
      if (weighted != cone.cluster) {
        weighted = cone.cluster;
        base = 0;
        double scale = 0;
        for (std::size_t j = 0; j < dim; ++j) {
          weight[j] = unit[j] * codes->step[j];
          base += static_cast<double>(unit[j]) * codes->low[j];
          scale += std::fabs(unit[j]) * static_cast<double>(codes->largest_value);
        }
        // The float sums round well below 1e-5 of the largest product they could hold.
        slack = static_cast<float>(1e-5 * scale) + std::numeric_limits<float>::min();
      }
      for (std::size_t b = 0; b < codes->blocks(); ++b) {
        index::distance::coded_dot_add(weight.data() + RowCodes::kBlock * b, codes->block(b), codes->width(b), members,
                                       n, sums.data());
      }
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t p = members[j];
        const float inverse = cluster.inverse_norms[p];
        if (inverse == 0) {
          lower[j] = upper[j] = 1.0f;
          continue;
        }
        const float coded = static_cast<float>(base) + sums[j];
        const float reach_of = (codes->error[p] * 1.0001f + slack) * inverse;
        lower[j] = 1.0f - coded * inverse - reach_of - margin;
        upper[j] = 1.0f - coded * inverse + reach_of + margin;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t p = members[j];
        if (j + 4 < n) {
          const char* next = reinterpret_cast<const char*>(cluster.vector(members[j + 4], dim));
          for (std::size_t b = 0; b < dim * sizeof(float); b += 64) __builtin_prefetch(next + b);
        }
        const float inverse = cluster.inverse_norms[p];
        const float d =
            inverse == 0
                ? 1.0f
                : 1.0f - index::distance::dot(std::span<const float>(cluster.vector(p, dim), dim), unit) * inverse;
        lower[j] = d - margin;
        upper[j] = d + margin;
      }
    }
    // The members that may be nearer than the k-th so far, and than the k-th least
    // upper bound among them (k of them are at least that near), nearest bound first.
    const float within = limit();
    wanted.clear();
    for (std::size_t j = 0; j < n; ++j) {
      if (!(lower[j] <= within)) continue;
      if (cluster.rows[members[j]] == kNoRow) continue;
      wanted.push_back(static_cast<std::uint32_t>(j));
    }
    if (wanted.size() > k) {
      cut.clear();
      for (std::uint32_t j : wanted) cut.push_back(upper[j]);
      std::nth_element(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(k - 1), cut.end());
      const float kth_upper = cut[k - 1];
      std::erase_if(wanted, [&](std::uint32_t j) { return lower[j] > kth_upper; });
    }
    std::sort(wanted.begin(), wanted.end(),
              [&](std::uint32_t a, std::uint32_t b) { return lower[a] < lower[b] || (lower[a] == lower[b] && a < b); });
    for (std::uint32_t j : wanted) {
      if (top.size() >= k && lower[j] > top.front().first) break;
      ++vectors;
      const std::uint32_t p = members[j];
      keep(metric_distance(VectorMetric::Cosine, cluster.vector(p, dim), query.data(), dim), cluster.rows[p]);
    }
  }
  auto& c = counters();
  c.searches.fetch_add(1, std::memory_order_relaxed);
  c.clusters_measured.fetch_add(measured, std::memory_order_relaxed);
  c.clusters.fetch_add(summary->cones.size(), std::memory_order_relaxed);
  c.vectors_measured.fetch_add(vectors, std::memory_order_relaxed);
  std::sort(top.begin(), top.end());
  std::vector<Hit> hits;
  hits.reserve(top.size());
  for (const auto& [d, row] : top) hits.push_back({row, d});
  return hits;
}

}  // namespace vedirivire::core::reader::scan
