// graph_triangle_count: triangles u < v < w with the edges u->v, v->w and u->w.

#include <unordered_map>
#include <unordered_set>

#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf::triangle_count {
namespace {

using engine::ScalarValue;

class TriangleCountAccumulator final : public BaseOnlyAccumulator {
 public:
  explicit TriangleCountAccumulator(StoredGraphLoaderPtr loader)
      : BaseOnlyAccumulator("TriangleCountAccumulator", std::move(loader),
                            "triangle_count expects at least 2 arguments (source, target)", true) {}

  ScalarValue evaluate() override {
    engine::CancelPoint cancel;
    auto graph = base_.build_graph({}, 0);
    std::vector<NodeId> nodes = graph->nodes();
    std::unordered_map<NodeId, std::unordered_set<NodeId>> neighbours;
    std::vector<NodeId> scratch;
    for (NodeId v : nodes) {
      scratch.clear();
      graph->extend_neighbors(v, scratch);
      auto& set = neighbours[v];
      for (NodeId w : scratch) {
        if (w != v) set.insert(w);
      }
    }
    std::uint64_t count = 0;
    for (NodeId u : nodes) {
      const auto& nu = neighbours[u];
      for (NodeId v : nu) {
        if (!(u < v)) continue;
        auto it = neighbours.find(v);
        if (it == neighbours.end()) continue;
        cancel.tick(1 + it->second.size());
        for (NodeId w : it->second) {
          if (v < w && nu.contains(w)) ++count;
        }
      }
    }
    return ScalarValue::uint64(count);
  }

  std::size_t size() const override { return 192 + base_.dynamic_size(); }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_triangle_count", type_path("triangle_count", "TriangleCountUDF"), arrow::uint64(),
      GraphAccumulatorBase::state_fields(), [loader] { return std::make_unique<TriangleCountAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::triangle_count
