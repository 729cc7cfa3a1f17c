#pragma once

// Private to the graph sources: the pieces the in-memory and the read-only graph
// searches share.

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/base/error.h"

namespace vedirivire::core::index::hnsw_rs::walk {

// A (distance, point) pair of the search heaps.
struct Scored {
  float distance;
  std::uint32_t point;
};
// Max-heap order on distance: the farthest on top.
struct Farther {
  bool operator()(const Scored& a, const Scored& b) const { return a.distance < b.distance; }
};
// Min-heap order on distance: the nearest on top.
struct Nearer {
  bool operator()(const Scored& a, const Scored& b) const { return a.distance > b.distance; }
};

inline void sort_ascending(std::vector<Scored>& v) {
  std::sort(v.begin(), v.end(), [](const Scored& a, const Scored& b) { return a.distance < b.distance; });
}

// Visited marks of one search, reused by the searches of a thread: a point is
// visited when its mark equals the current epoch.
class VisitedMarks {
 public:
  void reset(std::size_t n) {
    if (marks_.size() < n) marks_.resize(n, 0);
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }
  // True when `p` was not visited yet (and marks it).
  bool visit(std::uint32_t p) {
    if (marks_[p] == epoch_) return false;
    marks_[p] = epoch_;
    return true;
  }

 private:
  std::vector<std::uint32_t> marks_;
  std::uint32_t epoch_ = 0;
};

inline VisitedMarks& thread_marks() {
  thread_local VisitedMarks marks;
  return marks;
}

inline bool allowed(const Roaring* filter, std::uint64_t id) {
  return filter == nullptr || filter->contains(static_cast<std::uint32_t>(id));
}

// A distance the graph can order by: a number, not negative. Anything else is a
// broken invariant of the distance type.
inline float checked(float d) {
  if (std::isnan(d) || d < 0) base::fail("HNSW distance invariant broken: got {} (expected a number >= 0)", d);
  return d;
}

// The two heaps of a walk: the points still to expand (nearest on top) and the
// results, the max(ef, 1) nearest points that pass `filter` (farthest on top). With
// kSorted both are lists kept in order instead, the results ascending (cheaper where
// they are short; of points at equal distances, which are taken first and which
// kept at the limit may differ).
template <bool kSorted>
class WalkHeapsOf {
 public:
  WalkHeapsOf(std::vector<Scored>& results, std::vector<Scored>& candidates, std::size_t ef, const Roaring* filter,
              const std::uint64_t* ids)
      : results_(results), candidates_(candidates), ef_(std::max<std::size_t>(ef, 1)), filter_(filter), ids_(ids) {}

  // Starts the walk at `entry` (`dist(p)` the distance of point p): the thread's visit
  // marks made fresh for `points` points, the entry measured and visited.
  template <class Dist>
  VisitedMarks& start(std::size_t points, std::uint32_t entry, Dist& dist) {
    VisitedMarks& visited = thread_marks();
    visited.reset(points);
    float d0 = dist(entry);
    visited.visit(entry);
    candidates_.push_back({d0, entry});
    if (allowed(filter_, ids_[entry])) results_.push_back({d0, entry});
    return visited;
  }
  // Into `c` the next point to expand; false when the walk is done.
  [[gnu::always_inline]] bool next(Scored& c) {
    if (candidates_.empty()) return false;
    if constexpr (!kSorted) std::pop_heap(candidates_.begin(), candidates_.end(), Nearer{});
    c = candidates_.back();
    candidates_.pop_back();
    return !(!results_.empty() && results_.size() >= ef_ && c.distance > farthest());
  }
  // A newly visited point at distance d.
  [[gnu::always_inline]] void take(std::uint32_t p, float d) {
    std::size_t n = results_.size();
    bool nearer = n > 0 && d < farthest();
    if (!(n < ef_ || nearer)) return;
    candidates_.push_back({d, p});
    if constexpr (kSorted) {
      // Farthest first: the nearest is taken from the back.
      std::size_t i = candidates_.size() - 1;
      for (; i > 0 && candidates_[i - 1].distance < d; --i) candidates_[i] = candidates_[i - 1];
      candidates_[i] = {d, p};
    } else {
      std::push_heap(candidates_.begin(), candidates_.end(), Nearer{});
    }
    if (allowed(filter_, ids_[p])) keep({d, p});
  }

 private:
  float farthest() const { return kSorted ? results_.back().distance : results_.front().distance; }
  void keep(Scored s) {
    results_.push_back(s);
    if constexpr (kSorted) {
      std::size_t i = results_.size() - 1;
      for (; i > 0 && s.distance < results_[i - 1].distance; --i) results_[i] = results_[i - 1];
      results_[i] = s;
    } else {
      std::push_heap(results_.begin(), results_.end(), Farther{});
      if (results_.size() > ef_) std::pop_heap(results_.begin(), results_.end(), Farther{});
    }
    if (results_.size() > ef_) results_.pop_back();
  }

  std::vector<Scored>& results_;
  std::vector<Scored>& candidates_;
  const std::size_t ef_;
  const Roaring* filter_;
  const std::uint64_t* ids_;
};
using WalkHeaps = WalkHeapsOf<false>;

// The best-first walk of one layer from `entry`, keeping the max(ef, 1) nearest
// points that pass `filter` (the walk itself goes through every point).
// `ids` are the points' data ids (the filter's keys); `dist(p)` is the distance from the query to point p; `links(p)`
// calls its argument with the point's neighbour ids on the layer. Returns a max-heap (farthest first).
template <class Dist, class Links>
std::vector<Scored> search_layer(std::size_t points, const std::uint64_t* ids, std::uint32_t entry, std::size_t ef,
                                 const Roaring* filter, Dist&& dist, Links&& links) {
  std::vector<Scored> results;
  ef = std::max<std::size_t>(ef, 1);
  results.reserve(ef + 1);
  std::vector<Scored> candidates;
  candidates.reserve(std::max<std::size_t>(ef, 2));
  WalkHeaps heaps(results, candidates, ef, filter, ids);
  VisitedMarks& visited = heaps.start(points, entry, dist);
  Scored c;
  while (heaps.next(c)) {
    links(c.point, [&](std::uint32_t p) {
      if (!visited.visit(p)) return;
      heaps.take(p, dist(p));
    });
  }
  return results;
}

// search_layer with the distances of each expanded point's new neighbours measured
// together: `links(p, visit)` as there; `dist_many(points, count, out)` writes the
// distances of count points (at most kMaxGathered) from the query. A neighbour is
// marked visited whatever its distance, and the neighbours are then taken in list
// order as search_layer takes them, so the walk and its results are search_layer's
// (into `results`, nearest first; `candidates` is scratch) but where points lie at
// equal distances at the limit of the results.
inline constexpr std::size_t kMaxGathered = 512;
// Up to this beam the walk keeps its points in ordered lists rather than heaps.
inline constexpr std::size_t kListWalkEf = 64;
template <bool kSorted, class Dist, class DistMany, class Links>
void walk_gathered(std::size_t points, const std::uint64_t* ids, std::uint32_t entry, std::size_t ef,
                   const Roaring* filter, Dist& dist, DistMany& dist_many, Links& links, std::vector<Scored>& results,
                   std::vector<Scored>& candidates) {
  results.clear();
  candidates.clear();
  WalkHeapsOf<kSorted> heaps(results, candidates, ef, filter, ids);
  VisitedMarks& visited = heaps.start(points, entry, dist);
  std::uint32_t fresh[kMaxGathered];
  float fresh_distance[kMaxGathered];
  std::size_t count = 0;
  auto take = [&] {
    dist_many(fresh, count, fresh_distance);
    for (std::size_t i = 0; i < count; ++i) heaps.take(fresh[i], fresh_distance[i]);
    count = 0;
  };
  Scored c;
  while (heaps.next(c)) {
    links(c.point, [&](std::uint32_t p) {
      if (!visited.visit(p)) return;
      if (count == kMaxGathered) take();
      fresh[count++] = p;
    });
    if (count > 0) take();
  }
  if constexpr (!kSorted) sort_ascending(results);
}
template <class Dist, class DistMany, class Links>
void search_layer_gathered(std::size_t points, const std::uint64_t* ids, std::uint32_t entry, std::size_t ef,
                           const Roaring* filter, Dist&& dist, DistMany&& dist_many, Links&& links,
                           std::vector<Scored>& results, std::vector<Scored>& candidates) {
  if (ef <= kListWalkEf) {
    walk_gathered<true>(points, ids, entry, ef, filter, dist, dist_many, links, results, candidates);
  } else {
    walk_gathered<false>(points, ids, entry, ef, filter, dist, dist_many, links, results, candidates);
  }
}

}  // namespace vedirivire::core::index::hnsw_rs::walk
