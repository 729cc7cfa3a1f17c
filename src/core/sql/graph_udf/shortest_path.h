#pragma once

// Shortest paths between two nodes of an algorithm graph, and the accumulator
// part shared by the aggregates that take two node arguments after the edges.

#include <optional>
#include <vector>

#include "core/sql/graph_udf/graph_view.h"

namespace vedirivire::core::sql::graph_udf::shortest_path {

// One shortest path from `start` to `end` following out-edges, from start to end;
// absent when there is none. A node's predecessor is the first node in queue order
// that lists it. [start] when the two are equal.
std::optional<std::vector<NodeId>> bfs_path(const AlgorithmGraph& graph, NodeId start, NodeId end);

// The edges, two optional nodes read from arguments 2 and 3 (state columns 4 and
// 5), `graph_uri` and `mode` at arguments 4 and 5.
class NodePairAccumulator : public engine::Accumulator {
 public:
  explicit NodePairAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}
  void update_batch(const arrow::ArrayVector& values) override;
  void merge_batch(const arrow::ArrayVector& states) override;
  std::vector<engine::ScalarValue> state() override;
  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size(); }
  static arrow::FieldVector state_fields(const char* first, const char* second);

 protected:
  // TypeName { base: ..., <first>: Some(1), <second>: None }
  void debug_pair(engine::DebugWriter& w, std::string_view type_name, std::string_view first,
                  std::string_view second) const;

  GraphAccumulatorBase base_;
  std::optional<NodeId> first_;
  std::optional<NodeId> second_;
};

}  // namespace vedirivire::core::sql::graph_udf::shortest_path
