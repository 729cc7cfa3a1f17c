// graph_connected_components: weakly connected components by union-find, each
// named by its smallest node id; the result alternates node and component.

#include <algorithm>
#include <unordered_map>

#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf::connected_components {
namespace {

using engine::ScalarValue;

// Expects x to be a key of parent already: operator[] would insert an unknown id with parent 0. A
// root is a node that is its own parent.
NodeId find(std::unordered_map<NodeId, NodeId>& parent, NodeId x) {
  NodeId root = x;
  while (parent[root] != root) root = parent[root];
  // The second walk points the nodes it passed straight at the root, which shortens later lookups.
  // It is a loop, so a long chain costs no call depth.
  while (parent[x] != root) {
    NodeId up = parent[x];
    parent[x] = root;
    x = up;
  }
  return root;
}

class ConnectedComponentsAccumulator final : public BaseOnlyAccumulator {
 public:
  explicit ConnectedComponentsAccumulator(StoredGraphLoaderPtr loader)
      : BaseOnlyAccumulator("ConnectedComponentsAccumulator", std::move(loader),
                            "connected_components expects at least 2 arguments (source, target)", true) {}

  ScalarValue evaluate() override {
    auto graph = base_.build_graph({}, 0);
    std::unordered_map<NodeId, NodeId> parent;
    for (const auto& [v, w] : graph->edges()) {
      // try_emplace leaves a known node's parent alone; assigning here would undo earlier unions.
      parent.try_emplace(v, v);
      parent.try_emplace(w, w);
      NodeId rv = find(parent, v);
      NodeId rw = find(parent, w);
      // The larger root goes under the smaller, so a root is its component's smallest id. Edges
      // (5,3), (3,9), (1,9) set 5 to 3, 9 to 3, then 3 to 1, and the result is 1,1,3,1,5,1,9,1.
      if (rv != rw) parent[std::max(rv, rw)] = std::min(rv, rw);
    }
    std::vector<NodeId> nodes;
    nodes.reserve(parent.size());
    for (const auto& entry : parent) nodes.push_back(entry.first);
    // The hash map has no fixed order; sorting makes the output repeatable.
    std::sort(nodes.begin(), nodes.end());
    std::vector<NodeId> flat;
    flat.reserve(nodes.size() * 2);
    for (NodeId n : nodes) {
      flat.push_back(n);
      flat.push_back(find(parent, n));
    }
    return u64_list_value(flat);
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_connected_components", type_path("connected_components", "ConnectedComponentsUDF"), u64_list_type(),
      GraphAccumulatorBase::state_fields(),
      [loader] { return std::make_unique<ConnectedComponentsAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::connected_components
