// graph_degree_centrality: the out-degree of every node with out-edges.

#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf::degree_centrality {
namespace {

using engine::ScalarValue;

// The type is built once and shared. udf() declares it as the return type and evaluate() builds
// its value with it, so the two agree; change the struct fields here and nowhere else.
arrow::DataTypePtr result_type() {
  static const auto type = arrow::list(arrow::struct_(
      {std::make_shared<arrow::Field>("node", arrow::uint64()), std::make_shared<arrow::Field>("degree", arrow::uint64())}));
  return type;
}

class DegreeCentralityAccumulator final : public BaseOnlyAccumulator {
 public:
  explicit DegreeCentralityAccumulator(StoredGraphLoaderPtr loader)
      : BaseOnlyAccumulator("DegreeCentralityAccumulator", std::move(loader),
                            "degree_centrality expects at least 2 arguments (source, target)", false) {}

  ScalarValue evaluate() override {
    auto graph = base_.build_graph({}, 0);
    std::vector<NodeId> nodes = graph->nodes();
    // Degrees use the 64-bit id type because the degree column is uint64 as well.
    std::vector<NodeId> degrees;
    degrees.reserve(nodes.size());
    // Entry i of degrees belongs to entry i of nodes, so neither vector may be sorted or filtered
    // alone before they are paired.
    for (NodeId n : nodes) degrees.push_back(graph->out_degree(n));
    return pair_list_value(result_type(), nodes, nullptr, &degrees);
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  // The lambda keeps its own copy of the loader pointer and makes a new accumulator on each call.
  return std::make_shared<GraphAggregateUDF>(
      "graph_degree_centrality", type_path("degree_centrality", "DegreeCentralityUDF"), result_type(),
      GraphAccumulatorBase::state_fields(), [loader] { return std::make_unique<DegreeCentralityAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::degree_centrality
