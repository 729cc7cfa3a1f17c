#pragma once

// Graph views: the graph the graph algorithms run on (the algorithm graph's eight
// read operations) over one of four backings: an in-memory adjacency map, the CSR
// segments read in place, the CSR segments behind a bounded neighbour cache, or one
// of the two CSR backings restricted to a set of node ids.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph/csr_graph.h"
#include "core/graph_algo/algorithm_graph.h"

namespace vedirivire::core::graph::graph_view {

using NodeId = std::uint64_t;
using NeighborArray = std::shared_ptr<const std::vector<NodeId>>;
using csr_graph::CsrSegments;

// How a graph view is held.
enum class GraphBackingMode : std::uint8_t { InMemory = 0, OutOfCore = 1, Cached = 2, Auto = 3 };

// Trimmed and ASCII-lowered: "inmemory"/"in_memory"/"in-memory", "outofcore"/
// "out_of_core"/"out-of-core", "cached"; anything else is Auto.
GraphBackingMode parse_graph_backing_mode(std::string_view text);

// A resolved graph, owned by its holder: the algorithm graph of the graph functions,
// whose eight read operations every backing answers. An unknown id is no error:
// empty lists, degree 0. Backings may be read from several threads at once.
using Graph = graph_algo::AlgorithmGraph;
using GraphView = graph_algo::AlgorithmGraphPtr;

// The in-memory backing: a map from each source to its ascending, duplicate-free
// targets (only sources are keys).
using InMemoryGraph = graph_algo::AdjacencyMapGraph;
// A backing restricted to a set of node ids (isolated members listed too).
using NeighborhoodGraph = graph_algo::NodeFilteredGraph;

// Every pair filed under its source only.
std::unique_ptr<InMemoryGraph> directed_adjacency(const std::vector<std::pair<NodeId, NodeId>>& pairs);

// A node's distinct targets over every segment, in ascending order: the graph the
// table's rows give, where a repeated edge (in one segment or across segments)
// counts once. `append_distinct_targets` adds them to `out`.
std::vector<NodeId> distinct_targets(const CsrSegments& segments, NodeId id);
void append_distinct_targets(const CsrSegments& segments, NodeId id, std::vector<NodeId>& out);
// Every distinct edge, by source then target, and their count.
std::vector<std::pair<NodeId, NodeId>> distinct_edges(const CsrSegments& segments);
std::uint64_t distinct_edge_count(const CsrSegments& segments);

// The CSR segments as a backing, read in place.
class CsrSegmentsGraph final : public Graph {
 public:
  explicit CsrSegmentsGraph(CsrSegments segments) : segments_(std::move(segments)) {}
  std::vector<NodeId> neighbors(NodeId id) const override { return distinct_targets(segments_, id); }
  std::uint64_t out_degree(NodeId id) const override { return distinct_targets(segments_, id).size(); }
  void extend_neighbors(NodeId id, std::vector<NodeId>& out) const override {
    append_distinct_targets(segments_, id, out);
  }
  NeighborArray neighbors_shared(NodeId id) const override {
    return std::make_shared<const std::vector<NodeId>>(distinct_targets(segments_, id));
  }
  std::vector<NodeId> nodes() const override { return segments_.nodes(); }
  std::uint64_t edge_count() const override { return distinct_edge_count(segments_); }
  std::vector<std::pair<NodeId, NodeId>> edges() const override { return distinct_edges(segments_); }
  const CsrSegments& segments() const { return segments_; }

 private:
  CsrSegments segments_;
};

// The CSR segments behind a first-in first-out cache of neighbour arrays bounded by
// a byte budget (8 bytes per id plus 24 per entry).
class CachedCsrGraph final : public Graph {
 public:
  CachedCsrGraph(CsrSegments segments, std::uint64_t budget_bytes);
  std::vector<NodeId> neighbors(NodeId id) const override;
  std::uint64_t out_degree(NodeId id) const override { return neighbors_shared(id)->size(); }
  void extend_neighbors(NodeId id, std::vector<NodeId>& out) const override;
  NeighborArray neighbors_shared(NodeId id) const override;
  std::vector<NodeId> nodes() const override { return segments_.nodes(); }
  std::uint64_t edge_count() const override { return distinct_edge_count(segments_); }
  std::vector<std::pair<NodeId, NodeId>> edges() const override { return distinct_edges(segments_); }

  std::uint64_t used_bytes() const;
  std::size_t cached_entries() const;

 private:
  NeighborArray lookup(NodeId id) const;
  void insert(NodeId id, const NeighborArray& ids) const;

  CsrSegments segments_;
  mutable std::mutex lock_;
  mutable std::deque<NodeId> queue_;
  mutable std::unordered_map<NodeId, NeighborArray> entries_;
  mutable std::uint64_t used_ = 0;
  std::uint64_t budget_ = 0;
};

// The graph-view memory budget in bytes: ROZU_DRIFT_MEMORY_MB × 1,000,000 when it is
// a positive decimal (optional "+"), else 80 % of the cgroup memory limit, else
// 3,435,973,836. Read on every call.
std::uint64_t drift_memory_budget();
// The same with the variable's text and the cgroup limit given.
std::uint64_t drift_memory_budget(const char* env_value, std::optional<std::uint64_t> cgroup_limit);

}  // namespace vedirivire::core::graph::graph_view
