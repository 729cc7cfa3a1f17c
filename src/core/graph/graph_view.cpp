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

NeighborArray empty_array() { return std::make_shared<const std::vector<NodeId>>(); }

std::uint64_t entry_cost(std::size_t ids) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = ids;
  if (n > (kMax - 24) / 8) return kMax;
  return 8 * n + 24;
}

AdjacencyMap freeze(std::unordered_map<NodeId, std::vector<NodeId>> lists) {
  AdjacencyMap out;
  out.reserve(lists.size());
  for (auto& [id, list] : lists) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out.emplace(id, std::make_shared<const std::vector<NodeId>>(std::move(list)));
  }
  return out;
}

std::vector<std::pair<NodeId, float>> with_unit_weights(const std::vector<NodeId>& ids) {
  std::vector<std::pair<NodeId, float>> out;
  out.reserve(ids.size());
  for (NodeId id : ids) out.emplace_back(id, 1.0f);
  return out;
}

}  // namespace

GraphBackingMode parse_graph_backing_mode(std::string_view text) {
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

AdjacencyMap directed_adjacency(const std::vector<std::pair<NodeId, NodeId>>& pairs) {
  std::unordered_map<NodeId, std::vector<NodeId>> lists;
  for (const auto& [a, b] : pairs) lists[a].push_back(b);
  return freeze(std::move(lists));
}

AdjacencyMap undirected_adjacency(const std::vector<std::pair<NodeId, NodeId>>& pairs) {
  std::unordered_map<NodeId, std::vector<NodeId>> lists;
  for (const auto& [a, b] : pairs) {
    lists[a].push_back(b);
    lists[b].push_back(a);
  }
  return freeze(std::move(lists));
}

// --- InMemoryGraph -----------------------------------------------------------------

InMemoryGraph::InMemoryGraph(AdjacencyMap adjacency) : adjacency_(std::move(adjacency)) {}

std::vector<NodeId> InMemoryGraph::neighbors(NodeId id) const {
  auto it = adjacency_.find(id);
  return it == adjacency_.end() ? std::vector<NodeId>{} : *it->second;
}

std::uint64_t InMemoryGraph::degree(NodeId id) const {
  auto it = adjacency_.find(id);
  return it == adjacency_.end() ? 0 : it->second->size();
}

void InMemoryGraph::append_neighbors(NodeId id, std::vector<NodeId>& out) const {
  auto it = adjacency_.find(id);
  if (it != adjacency_.end()) out.insert(out.end(), it->second->begin(), it->second->end());
}

NeighborArray InMemoryGraph::shared_neighbors(NodeId id) const {
  auto it = adjacency_.find(id);
  return it == adjacency_.end() ? empty_array() : it->second;
}

std::vector<std::pair<NodeId, float>> InMemoryGraph::weighted_neighbors(NodeId id) const {
  return with_unit_weights(neighbors(id));
}

std::vector<NodeId> InMemoryGraph::nodes() const {
  std::vector<NodeId> out;
  out.reserve(adjacency_.size());
  for (const auto& [id, _] : adjacency_) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t InMemoryGraph::edge_count() const {
  std::uint64_t n = 0;
  for (const auto& [_, list] : adjacency_) n += list->size();
  return n;
}

std::vector<std::pair<NodeId, NodeId>> InMemoryGraph::edges() const {
  std::vector<std::pair<NodeId, NodeId>> out;
  for (NodeId id : nodes()) {
    for (NodeId t : *adjacency_.at(id)) out.emplace_back(id, t);
  }
  return out;
}

// --- CachedCsrGraph ----------------------------------------------------------------

CachedCsrGraph::CachedCsrGraph(CsrSegments segments, std::uint64_t budget_bytes)
    : segments_(std::move(segments)), budget_(budget_bytes) {}

NeighborArray CachedCsrGraph::lookup(NodeId id) const {
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

void CachedCsrGraph::insert(NodeId id, const NeighborArray& ids) const {
  std::uint64_t cost = entry_cost(ids->size());
  std::lock_guard lock(lock_);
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

NeighborArray CachedCsrGraph::shared_neighbors(NodeId id) const {
  if (auto hit = lookup(id)) return hit;
  // Read without the lock: two misses of one id both read, the later insert wins.
  auto ids = segments_.shared_neighbors(id);
  insert(id, ids);
  return ids;
}

std::vector<NodeId> CachedCsrGraph::neighbors(NodeId id) const { return *shared_neighbors(id); }

void CachedCsrGraph::append_neighbors(NodeId id, std::vector<NodeId>& out) const {
  if (auto hit = lookup(id)) {
    out.insert(out.end(), hit->begin(), hit->end());
    return;
  }
  std::size_t start = out.size();
  segments_.append_neighbors(id, out);
  insert(id, std::make_shared<const std::vector<NodeId>>(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()));
}

std::vector<std::pair<NodeId, float>> CachedCsrGraph::weighted_neighbors(NodeId id) const {
  return with_unit_weights(neighbors(id));
}

std::uint64_t CachedCsrGraph::used_bytes() const {
  std::lock_guard lock(lock_);
  return used_;
}

std::size_t CachedCsrGraph::cached_entries() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

// --- NeighborhoodGraph -------------------------------------------------------------

NeighborhoodGraph::NeighborhoodGraph(GraphView inner, std::unordered_set<NodeId> members)
    : inner_(std::move(inner)), members_(std::move(members)) {}

std::vector<NodeId> NeighborhoodGraph::neighbors(NodeId id) const {
  std::vector<NodeId> out;
  append_neighbors(id, out);
  return out;
}

std::uint64_t NeighborhoodGraph::degree(NodeId id) const { return neighbors(id).size(); }

void NeighborhoodGraph::append_neighbors(NodeId id, std::vector<NodeId>& out) const {
  if (!members_.contains(id)) return;
  std::size_t start = out.size();
  inner_->append_neighbors(id, out);
  auto keep_end = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                                 [&](NodeId n) { return !members_.contains(n); });
  out.erase(keep_end, out.end());
}

NeighborArray NeighborhoodGraph::shared_neighbors(NodeId id) const {
  return std::make_shared<const std::vector<NodeId>>(neighbors(id));
}

std::vector<std::pair<NodeId, float>> NeighborhoodGraph::weighted_neighbors(NodeId id) const {
  return with_unit_weights(neighbors(id));
}

std::vector<NodeId> NeighborhoodGraph::nodes() const {
  std::vector<NodeId> out(members_.begin(), members_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t NeighborhoodGraph::edge_count() const {
  std::uint64_t n = 0;
  for (NodeId id : members_) n += neighbors(id).size();
  return n;
}

std::vector<std::pair<NodeId, NodeId>> NeighborhoodGraph::edges() const {
  std::vector<std::pair<NodeId, NodeId>> out;
  for (NodeId id : nodes()) {
    for (NodeId t : neighbors(id)) out.emplace_back(id, t);
  }
  return out;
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
    if (b >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(b);
  }
  return 3435973836ULL;
}

std::uint64_t drift_memory_budget() {
  return drift_memory_budget(std::getenv("ROZU_DRIFT_MEMORY_MB"), env::cgroup_memory_limit());
}

}  // namespace vedirivire::core::graph::graph_view
