/*
 * Answers neighbour queries over CSR segments with sorted, duplicate-free targets, either
 * recomputed on each call or kept in a byte-bounded cache, and works out the byte budget for graph
 * views. The append helper does the merging across segments; the edge listing, the edge count and
 * the cache's miss path all go through it, so they agree on what counts as one edge. The cache
 * looks an id up, reads the segments on a miss and then inserts the result, taking its mutex
 * separately for the lookup and the insert. Parsing of the backing mode and the budget text falls
 * back to a default instead of failing.
 */
#include "core/graph/graph_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "core/env.h"

namespace vedirivire::core::graph::graph_view {
namespace {

std::uint64_t entry_cost(std::size_t ids) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = ids;
  // Checked before multiplying, so a huge count saturates instead of wrapping to a small cost.
  // Three ids cost 3 * 8 + 24 = 48.
  if (n > (kMax - 24) / 8) return kMax;
  return 8 * n + 24;
}

}  // namespace

GraphBackingMode parse_graph_backing_mode(std::string_view text) {
  // The cast matters: std::isspace is undefined for a negative char, which non-ASCII bytes can be.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string t;
  for (char c : text) t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (t == "inmemory" || t == "in_memory" || t == "in-memory") return GraphBackingMode::InMemory;
  if (t == "outofcore" || t == "out_of_core" || t == "out-of-core") return GraphBackingMode::OutOfCore;
  if (t == "cached") return GraphBackingMode::Cached;
  return GraphBackingMode::Auto;
}

std::unique_ptr<InMemoryGraph> directed_adjacency(const std::vector<std::pair<NodeId, NodeId>>& pairs) {
  return std::make_unique<InMemoryGraph>(pairs, graph_algo::Repeats::Merge);
}

// --- Distinct targets ---------------------------------------------------------------

void append_distinct_targets(const CsrSegments& segments, NodeId id, std::vector<NodeId>& out) {
  // Kept as an offset, not an iterator, because appending may reallocate the vector. Only the tail
  // from here on is sorted and deduplicated: with 9, 2 already in the output and targets 5, 2, 5,
  // the result is 9, 2, 2, 5.
  const auto start = static_cast<std::ptrdiff_t>(out.size());
  segments.append_neighbors(id, out);
  std::sort(out.begin() + start, out.end());
  out.erase(std::unique(out.begin() + start, out.end()), out.end());
}

std::vector<NodeId> distinct_targets(const CsrSegments& segments, NodeId id) {
  std::vector<NodeId> out;
  append_distinct_targets(segments, id, out);
  return out;
}

std::vector<std::pair<NodeId, NodeId>> distinct_edges(const CsrSegments& segments) {
  std::vector<std::pair<NodeId, NodeId>> out;
  std::vector<NodeId> targets;
  for (NodeId id : segments.nodes()) {
    targets.clear();
    append_distinct_targets(segments, id, targets);
    for (NodeId t : targets) out.emplace_back(id, t);
  }
  return out;
}

// Walks and sorts the targets of every listed node on each call, but holds just one node's targets
// at a time instead of building the pair list.
std::uint64_t distinct_edge_count(const CsrSegments& segments) {
  std::uint64_t n = 0;
  std::vector<NodeId> targets;
  for (NodeId id : segments.nodes()) {
    targets.clear();
    append_distinct_targets(segments, id, targets);
    n += targets.size();
  }
  return n;
}

// --- CachedCsrGraph ----------------------------------------------------------------

CachedCsrGraph::CachedCsrGraph(CsrSegments segments, std::uint64_t budget_bytes)
    : segments_(std::move(segments)), budget_(budget_bytes) {}

NeighborArray CachedCsrGraph::lookup(NodeId id) const {
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  // The returned pointer shares ownership, so the array stays valid for the caller even if the
  // entry is evicted right after the lock is released.
  return it == entries_.end() ? nullptr : it->second;
}

void CachedCsrGraph::insert(NodeId id, const NeighborArray& ids) const {
  std::uint64_t cost = entry_cost(ids->size());
  std::lock_guard lock(lock_);
  // Another thread missed the same id and cached it meanwhile: its entry and its
  // place in the queue go first, so that the charged bytes stay the sum over the
  // entries held.
  if (auto it = entries_.find(id); it != entries_.end()) {
    std::uint64_t c = entry_cost(it->second->size());
    used_ = used_ > c ? used_ - c : 0;
    entries_.erase(it);
    // Each cached id stands in the queue exactly once, so the search finds it; erasing at end()
    // would be undefined. The search is linear in the number of entries.
    queue_.erase(std::find(queue_.begin(), queue_.end(), id));
  }
  // Evicts in insertion order; hits do not move an id back. The first test keeps the subtraction
  // from wrapping. With a budget of 100 and two entries of 48, a third of 48 exceeds the remaining
  // 4, so the oldest goes and 96 bytes are charged again. An array costing more than the whole
  // budget empties the cache and is still stored.
  while ((used_ > budget_ || cost > budget_ - used_) && !queue_.empty()) {
    NodeId old = queue_.front();
    queue_.pop_front();
    auto it = entries_.find(old);
    if (it == entries_.end()) continue;
    std::uint64_t c = entry_cost(it->second->size());
    used_ = used_ > c ? used_ - c : 0;
    entries_.erase(it);
  }
  entries_[id] = ids;
  queue_.push_back(id);
  used_ = used_ > std::numeric_limits<std::uint64_t>::max() - cost ? std::numeric_limits<std::uint64_t>::max()
                                                                   : used_ + cost;
}

NeighborArray CachedCsrGraph::neighbors_shared(NodeId id) const {
  if (auto hit = lookup(id)) return hit;
  // Read without the lock: two misses of one id both read, the later insert wins.
  auto ids = std::make_shared<const std::vector<NodeId>>(distinct_targets(segments_, id));
  insert(id, ids);
  return ids;
}

std::vector<NodeId> CachedCsrGraph::neighbors(NodeId id) const { return *neighbors_shared(id); }

void CachedCsrGraph::extend_neighbors(NodeId id, std::vector<NodeId>& out) const {
  if (auto hit = lookup(id)) {
    out.insert(out.end(), hit->begin(), hit->end());
    return;
  }
  // Marks where this node's targets begin, so that only they, and not the caller's earlier
  // contents, are copied into the cache.
  std::size_t start = out.size();
  append_distinct_targets(segments_, id, out);
  insert(id, std::make_shared<const std::vector<NodeId>>(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()));
}

std::uint64_t CachedCsrGraph::used_bytes() const {
  std::lock_guard lock(lock_);
  return used_;
}

std::size_t CachedCsrGraph::cached_entries() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

// --- Budget ------------------------------------------------------------------------

std::uint64_t drift_memory_budget(const char* env_value, std::optional<std::uint64_t> cgroup_limit) {
  if (env_value != nullptr) {
    std::string_view v(env_value);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      std::uint64_t n = 0;
      bool overflow = false;
      for (char c : v) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests that n * 10 + d still fits before computing it. On overflow, as for zero or
        // non-digit text, the variable is ignored and the cgroup limit decides; "+512" gives
        // 512,000,000.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        n = n * 10 + d;
      }
      if (!overflow && n != 0) {
        // A value whose byte count does not fit 64 bits saturates.
        if (n > std::numeric_limits<std::uint64_t>::max() / 1000000) return std::numeric_limits<std::uint64_t>::max();
        return n * 1000000;
      }
    }
  }
  if (cgroup_limit) {
    double b = std::trunc(static_cast<double>(*cgroup_limit) * 0.8);
    if (b <= 0) return 0;
    // The literal rounds to 2^64 as a double, and converting a value that large to a 64-bit
    // integer would be undefined.
    if (b >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(b);
  }
  return 3435973836ULL;
}

std::uint64_t drift_memory_budget() {
  return drift_memory_budget(std::getenv("ROZU_DRIFT_MEMORY_MB"), env::cgroup_memory_limit());
}

}  // namespace vedirivire::core::graph::graph_view
