// graph_jaccard_coefficient: |A ∩ B| / |A ∪ B| of two nodes' out-neighbour sets.

#include <unordered_set>

#include "core/sql/graph_udf/graph_udafs.h"
#include "core/sql/graph_udf/shortest_path.h"
#include "platform/engine/common/debug_form.h"

namespace vedirivire::core::sql::graph_udf::jaccard_coefficient {
namespace {

using engine::ScalarValue;

// Scores how much the out-neighbour sets of two nodes overlap, as a float64 from 0 to 1. The edges
// and the two node ids come from the shared pair accumulator; evaluate() builds the graph from
// them, turns both neighbour lists into sets and counts the common members. A pair that is not
// fully set scores 0.
class JaccardCoefficientAccumulator final : public shortest_path::NodePairAccumulator {
 public:
  using NodePairAccumulator::NodePairAccumulator;
  void fmt_debug(engine::DebugWriter& w) const override {
    debug_pair(w, "JaccardCoefficientAccumulator", "node1", "node2");
  }

  ScalarValue evaluate() override {
    if (!first_ || !second_) return ScalarValue::float64(0.0);
    auto graph = base_.build_graph({}, 0);
    auto a_list = graph->neighbors(*first_);
    auto b_list = graph->neighbors(*second_);
    // Sets drop repeated targets, so parallel edges count once.
    std::unordered_set<NodeId> a(a_list.begin(), a_list.end()), b(b_list.begin(), b_list.end());
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    std::uint64_t inter = 0;
    for (NodeId n : small) inter += large.contains(n) ? 1 : 0;
    // The union needs no third set: sizes 2 and 3 with 1 shared node give 3 + (2 - 1) = 4, hence a
    // score of 0.25.
    std::uint64_t uni = large.size() + (small.size() - inter);
    // Two nodes without out-neighbours would otherwise divide 0 by 0.
    return ScalarValue::float64(uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni));
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_jaccard_coefficient", type_path("jaccard_coefficient", "JaccardCoefficientUDF"), arrow::float64(),
      shortest_path::NodePairAccumulator::state_fields("node1", "node2"),
      [loader] { return std::make_unique<JaccardCoefficientAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::jaccard_coefficient
