#pragma once

// What the Louvain and Leiden aggregates share: one weight per collected edge and
// a resolution, and the local-moving phase over the undirected weighted graph.

#include <cstdint>
#include <vector>

#include "core/sql/graph_udf/graph_view.h"

namespace vedirivire::core::sql::graph_udf::community_moves {

// An undirected weighted graph: each edge (i, j, w) listed at both ends (a self-loop
// twice at its node), strengths and the total weight m.
struct WeightedGraph {
  std::vector<NodeId> ids;  // index -> node id, in order of first sight
  std::vector<std::vector<std::pair<std::size_t, float>>> adjacency;
  std::vector<float> strength;
  float total = 0.0f;
};
struct WeightedEdge {
  NodeId source, target;
  float weight;
};
// Nodes numbered in order of first sight, a source before its target.
WeightedGraph undirected_graph(const std::vector<WeightedEdge>& edges);
// Louvain local moving: every node alone, then at most 15 sweeps over the nodes in
// index order, each moved to the neighbouring community of the largest gain
// k_i,d - tot_d k_i resolution / 2m when it is strictly better than staying. The
// community index of every node.
std::vector<std::size_t> local_moving(const WeightedGraph& g, float resolution);

// Base, per-edge f32 weights and resolution; the update, merge, state and size of
// both community aggregates. `name` prefixes the arity message.
class WeightedEdgeAccumulator : public engine::Accumulator {
 public:
  WeightedEdgeAccumulator(StoredGraphLoaderPtr loader, std::string_view arity_message)
      : base_(std::move(loader)), arity_message_(arity_message) {}
  void update_batch(const arrow::ArrayVector& values) override;
  void merge_batch(const arrow::ArrayVector& states) override;
  std::vector<engine::ScalarValue> state() override;
  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size() + weights_.capacity() * 4; }
  static arrow::FieldVector state_fields();
  // TypeName { base: ..., weights: [...], resolution: 1.0 }
  void debug_weighted(engine::DebugWriter& w, std::string_view type_name) const;

 protected:
  // The undirected weighted graph of an evaluation: the collected edges with their
  // weights (non-positive and NaN weights as 0), else the built graph's edges at 1.0.
  WeightedGraph weighted_graph() const;
  std::vector<std::size_t> local_moving(const WeightedGraph& g) const {
    return community_moves::local_moving(g, resolution_);
  }

  GraphAccumulatorBase base_;
  std::vector<float> weights_;
  float resolution_ = 1.0f;

 private:
  std::string_view arity_message_;
};

// Members grouped by label, each list of node ids ascending, groups in order of
// their smallest member.
std::vector<std::vector<NodeId>> group_by_label(const std::vector<NodeId>& ids, const std::vector<std::size_t>& label);

}  // namespace vedirivire::core::sql::graph_udf::community_moves
