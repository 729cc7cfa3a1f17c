#pragma once

// The directed graph every graph algorithm runs on: u64 node ids, out-neighbour
// lists, and the eight read operations the algorithms use. A node the graph does
// not hold is no error: it has no neighbours and out-degree 0.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vedirivire::core::graph_algo {

using NodeId = std::uint64_t;
using Edge = std::pair<NodeId, NodeId>;
using SharedNeighbors = std::shared_ptr<const std::vector<NodeId>>;

class AlgorithmGraph {
 public:
  virtual ~AlgorithmGraph() = default;

  // The out-neighbours of a node, a new list.
  virtual std::vector<NodeId> neighbors(NodeId node) const;
  virtual std::uint64_t out_degree(NodeId node) const = 0;
  // Appends the out-neighbours of a node to `out`; what `out` held stays.
  virtual void extend_neighbors(NodeId node, std::vector<NodeId>& out) const = 0;
  virtual SharedNeighbors neighbors_shared(NodeId node) const;
  // The out-neighbours with weight 1.0 each: no graph carries edge weights.
  std::vector<std::pair<NodeId, float>> weighted_neighbors(NodeId node) const;
  // The listed nodes, ascending without duplicates.
  virtual std::vector<NodeId> nodes() const = 0;
  virtual std::uint64_t edge_count() const = 0;
  // For each node of nodes() ascending, (node, neighbour) per neighbour in order.
  virtual std::vector<Edge> edges() const;
};

using AlgorithmGraphPtr = std::unique_ptr<AlgorithmGraph>;

// Whether the in-memory builder keeps a neighbour given twice.
enum class Repeats { Merge, Keep };

// An in-memory adjacency: a map from each source to its shared neighbour list.
// Only sources are keys, so nodes() lists only nodes with an out-edge. With
// Repeats::Merge every list is sorted ascending without duplicates; with
// Repeats::Keep lists hold the targets in pair order, repeats included.
class AdjacencyMapGraph final : public AlgorithmGraph {
 public:
  AdjacencyMapGraph() = default;
  explicit AdjacencyMapGraph(const std::vector<Edge>& pairs, Repeats repeats = Repeats::Merge);

  std::vector<NodeId> neighbors(NodeId node) const override;
  std::uint64_t out_degree(NodeId node) const override;
  void extend_neighbors(NodeId node, std::vector<NodeId>& out) const override;
  SharedNeighbors neighbors_shared(NodeId node) const override;
  std::vector<NodeId> nodes() const override;
  std::uint64_t edge_count() const override;

 private:
  std::unordered_map<NodeId, SharedNeighbors> adjacency_;
};

// Another graph restricted to a node set: a node outside the set has no
// neighbours, and neighbour lists keep only members. nodes() lists every member,
// isolated members included (a neighbourhood is reported whole).
class NodeFilteredGraph final : public AlgorithmGraph {
 public:
  NodeFilteredGraph(std::shared_ptr<const AlgorithmGraph> inner, std::unordered_set<NodeId> members);

  std::uint64_t out_degree(NodeId node) const override;
  void extend_neighbors(NodeId node, std::vector<NodeId>& out) const override;
  std::vector<NodeId> nodes() const override;
  std::uint64_t edge_count() const override;

 private:
  std::shared_ptr<const AlgorithmGraph> inner_;
  std::unordered_set<NodeId> members_;
};

// Every pair (a, b) entered as a -> b and b -> a; lists sorted, no duplicates.
std::unique_ptr<AdjacencyMapGraph> build_undirected_adjacency(const std::vector<Edge>& pairs);

}  // namespace vedirivire::core::graph_algo
