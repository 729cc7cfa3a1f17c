#pragma once

// Small random graphs and a brute-force breadth-first walk to check graph code against.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace vedirivire::core::graph::testing {

using Edge = std::pair<std::uint64_t, std::uint64_t>;

inline std::vector<Edge> random_edges(std::uint32_t seed, std::uint64_t nodes, std::size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<Edge> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(rng() % nodes, rng() % nodes);
  return out;
}

// Ids within `hops` of the seeds, following edges forward (and backward when
// undirected), nodes with more than `max_degree` list entries not expanded.
inline std::vector<std::uint64_t> brute_force_neighborhood(const std::vector<Edge>& edges,
                                                           const std::vector<std::uint64_t>& seeds, std::uint32_t hops,
                                                           bool directed,
                                                           std::optional<std::uint64_t> max_degree = std::nullopt) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> adj;
  for (auto [s, t] : edges) {
    adj[s].push_back(t);
    if (!directed) adj[t].push_back(s);
  }
  std::map<std::uint64_t, std::uint32_t> depth;
  std::deque<std::uint64_t> queue;
  for (auto s : seeds) {
    if (depth.emplace(s, 0).second) queue.push_back(s);
  }
  while (!queue.empty()) {
    auto u = queue.front();
    queue.pop_front();
    if (depth[u] >= hops) continue;
    auto it = adj.find(u);
    if (it == adj.end()) continue;
    if (max_degree && it->second.size() > *max_degree) continue;
    for (auto v : it->second) {
      if (depth.emplace(v, depth[u] + 1).second) queue.push_back(v);
    }
  }
  std::vector<std::uint64_t> out;
  for (auto& [id, _] : depth) out.push_back(id);
  return out;
}

// Distinct pairs, sorted.
inline std::vector<Edge> distinct(std::vector<Edge> edges) {
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

}  // namespace vedirivire::core::graph::testing
