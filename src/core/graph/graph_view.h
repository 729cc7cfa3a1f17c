#pragma once

// Graph views: the graph the graph algorithms run on, behind one interface of eight
// read operations, over one of four backings (an in-memory adjacency map, the CSR
// segments read in place, the CSR segments behind a bounded neighbour cache, or one
// of the two CSR backings restricted to a set of node ids).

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

namespace vedirivire::core::graph::graph_view {

using NodeId = std::uint64_t;
using NeighborArray = std::shared_ptr<const std::vector<NodeId>>;
using csr_graph::CsrSegments;

// How a graph view is held.
enum class GraphBackingMode : std::uint8_t { InMemory = 0, OutOfCore = 1, Cached = 2, Auto = 3 };

// Trimmed and ASCII-lowered: "inmemory"/"in_memory"/"in-memory", "outofcore"/
// "out_of_core"/"out-of-core", "cached"; anything else is Auto.
GraphBackingMode parse_graph_backing_mode(std::string_view text);

// The eight read operations. An unknown id is no error: empty lists, degree 0.
// Implementations may be read from several threads at once.
class Graph {
 public:
  virtual ~Graph() = default;
  virtual std::vector<NodeId> neighbors(NodeId id) const = 0;
  virtual std::uint64_t degree(NodeId id) const = 0;
  virtual void append_neighbors(NodeId id, std::vector<NodeId>& out) const = 0;
  virtual NeighborArray shared_neighbors(NodeId id) const = 0;
  virtual std::vector<std::pair<NodeId, float>> weighted_neighbors(NodeId id) const = 0;
  // Ascending, without duplicates.
  virtual std::vector<NodeId> nodes() const = 0;
  virtual std::uint64_t edge_count() const = 0;
  virtual std::vector<std::pair<NodeId, NodeId>> edges() const = 0;
};

// A resolved graph, owned by its holder.
using GraphView = std::unique_ptr<Graph>;

// Source id to its ascending, duplicate-free targets.
using AdjacencyMap = std::unordered_map<NodeId, NeighborArray>;

// Every pair filed under its source only.
AdjacencyMap directed_adjacency(const std::vector<std::pair<NodeId, NodeId>>& pairs);
// Every pair filed under both ends.
AdjacencyMap undirected_adjacency(const std::vector<std::pair<NodeId, NodeId>>& pairs);

class InMemoryGraph final : public Graph {
 public:
  explicit InMemoryGraph(AdjacencyMap adjacency);
  std::vector<NodeId> neighbors(NodeId id) const override;
  std::uint64_t degree(NodeId id) const override;
  void append_neighbors(NodeId id, std::vector<NodeId>& out) const override;
  NeighborArray shared_neighbors(NodeId id) const override;
  std::vector<std::pair<NodeId, float>> weighted_neighbors(NodeId id) const override;
  std::vector<NodeId> nodes() const override;
  std::uint64_t edge_count() const override;
  std::vector<std::pair<NodeId, NodeId>> edges() const override;
  const AdjacencyMap& adjacency() const { return adjacency_; }

 private:
  AdjacencyMap adjacency_;
};

// The CSR segments as a backing, read in place.
class CsrSegmentsGraph final : public Graph {
 public:
  explicit CsrSegmentsGraph(CsrSegments segments) : segments_(std::move(segments)) {}
  std::vector<NodeId> neighbors(NodeId id) const override { return segments_.neighbors(id); }
  std::uint64_t degree(NodeId id) const override { return segments_.degree(id); }
  void append_neighbors(NodeId id, std::vector<NodeId>& out) const override { segments_.append_neighbors(id, out); }
  NeighborArray shared_neighbors(NodeId id) const override { return segments_.shared_neighbors(id); }
  std::vector<std::pair<NodeId, float>> weighted_neighbors(NodeId id) const override {
    return segments_.weighted_neighbors(id);
  }
  std::vector<NodeId> nodes() const override { return segments_.nodes(); }
  std::uint64_t edge_count() const override { return segments_.edge_count(); }
  std::vector<std::pair<NodeId, NodeId>> edges() const override { return segments_.edges(); }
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
  std::uint64_t degree(NodeId id) const override { return segments_.degree(id); }
  void append_neighbors(NodeId id, std::vector<NodeId>& out) const override;
  NeighborArray shared_neighbors(NodeId id) const override;
  std::vector<std::pair<NodeId, float>> weighted_neighbors(NodeId id) const override;
  std::vector<NodeId> nodes() const override { return segments_.nodes(); }
  std::uint64_t edge_count() const override { return segments_.edge_count(); }
  std::vector<std::pair<NodeId, NodeId>> edges() const override { return segments_.edges(); }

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

// An inner view restricted to a set of node ids.
class NeighborhoodGraph final : public Graph {
 public:
  NeighborhoodGraph(GraphView inner, std::unordered_set<NodeId> members);
  std::vector<NodeId> neighbors(NodeId id) const override;
  std::uint64_t degree(NodeId id) const override;
  void append_neighbors(NodeId id, std::vector<NodeId>& out) const override;
  NeighborArray shared_neighbors(NodeId id) const override;
  std::vector<std::pair<NodeId, float>> weighted_neighbors(NodeId id) const override;
  std::vector<NodeId> nodes() const override;
  std::uint64_t edge_count() const override;
  std::vector<std::pair<NodeId, NodeId>> edges() const override;

 private:
  GraphView inner_;
  std::unordered_set<NodeId> members_;
};

// The graph-view memory budget in bytes: ROZU_DRIFT_MEMORY_MB × 1,000,000 when it is
// a positive decimal (optional "+"), else 80 % of the cgroup memory limit, else
// 3,435,973,836. Read on every call.
std::uint64_t drift_memory_budget();
// The same with the variable's text and the cgroup limit given.
std::uint64_t drift_memory_budget(const char* env_value, std::optional<std::uint64_t> cgroup_limit);

}  // namespace vedirivire::core::graph::graph_view
