// graph_strongly_connected_components: Tarjan's algorithm with an explicit stack;
// components are numbered from 1 in the order they are completed.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf::strongly_connected_components {
namespace {

using engine::ScalarValue;

arrow::DataTypePtr result_type() {
  // Built once, on the first call; the declared return type and the value from evaluate() share
  // it, so they cannot differ.
  static const auto type = arrow::list(arrow::struct_({std::make_shared<arrow::Field>("node", arrow::uint64(), false),
                                                       std::make_shared<arrow::Field>("scc_id", arrow::uint64(), false)}));
  return type;
}

class StronglyConnectedComponentsAccumulator final : public BaseOnlyAccumulator {
 public:
  explicit StronglyConnectedComponentsAccumulator(StoredGraphLoaderPtr loader)
      : BaseOnlyAccumulator("StronglyConnectedComponentsAccumulator", std::move(loader),
                            "strongly_connected_components expects at least 2 arguments", true) {}

  // `index` numbers nodes as they are first entered; `low` is the smallest such number known to be
  // reachable within the open component. For edges 1->2, 2->1, 2->3, node 3 closes first as
  // component 1, then 1 and 2 close together as component 2, giving (1,2), (2,2), (3,1).
  ScalarValue evaluate() override {
    auto graph = base_.build_graph({}, 1);
    struct Frame {
      NodeId node;
      std::vector<NodeId> neighbors;
      // The position survives a descent, so a frame resumes at the neighbor after the one it
      // descended into.
      std::size_t next = 0;
      bool entered = false;
    };
    std::unordered_map<NodeId, std::uint64_t> index, low;
    std::unordered_map<NodeId, std::uint64_t> component;
    std::unordered_set<NodeId> on_stack;
    std::vector<NodeId> node_stack;
    std::vector<Frame> frames;
    std::uint64_t counter = 0, next_component = 1;
    engine::CancelPoint cancel;
    for (NodeId root : graph->nodes()) {
      if (index.contains(root)) continue;
      frames.push_back({root, graph->neighbors(root)});
      while (!frames.empty()) {
        cancel.tick();
        Frame& f = frames.back();
        // Copied because the push_back below may reallocate `frames` and leave `f` dangling; after
        // that push the loop breaks and `f` is not used again.
        const NodeId v = f.node;
        if (!f.entered) {
          index[v] = low[v] = counter++;
          node_stack.push_back(v);
          on_stack.insert(v);
          f.entered = true;
        }
        bool descended = false;
        while (f.next < f.neighbors.size()) {
          NodeId w = f.neighbors[f.next++];
          if (!index.contains(w)) {
            frames.push_back({w, graph->neighbors(w)});
            descended = true;
            break;
          }
          // A neighbor with an index but off the stack belongs to a finished component and must
          // not lower `low`.
          if (on_stack.contains(w)) low[v] = std::min(low[v], index[w]);
        }
        if (descended) continue;
        frames.pop_back();
        if (!frames.empty()) {
          NodeId u = frames.back().node;
          // Stands in for the step after a recursive call: the parent takes over what its finished
          // child could reach.
          low[u] = std::min(low[u], low[v]);
        }
        // Nothing below `v` on the stack is reachable from it, so `v` and the nodes above it form
        // one component.
        if (low[v] == index[v]) {
          NodeId popped;
          do {
            popped = node_stack.back();
            node_stack.pop_back();
            on_stack.erase(popped);
            component[popped] = next_component;
          } while (popped != v);
          ++next_component;
        }
      }
    }
    std::vector<NodeId> nodes;
    nodes.reserve(component.size());
    for (const auto& entry : component) nodes.push_back(entry.first);
    // Hash map order is unspecified; sorting by node id makes the row order stable, and `ids` is
    // then filled in that same order.
    std::sort(nodes.begin(), nodes.end());
    std::vector<NodeId> ids;
    ids.reserve(nodes.size());
    for (NodeId n : nodes) ids.push_back(component[n]);
    return pair_list_value(result_type(), nodes, nullptr, &ids);
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_strongly_connected_components",
      type_path("strongly_connected_components", "StronglyConnectedComponentsUDF"), result_type(),
      GraphAccumulatorBase::state_fields(),
      [loader] { return std::make_unique<StronglyConnectedComponentsAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::strongly_connected_components
