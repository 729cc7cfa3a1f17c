// graph_louvain_communities: one level of Louvain local moving over the weighted,
// undirected graph of the group.

#include "core/sql/graph_udf/community_moves.h"
#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf::louvain_communities {
namespace {

// Groups the nodes of a weighted graph into communities and returns them as lists of node ids. The
// base class collects the edges and weights, local_moving() gives each node index a community, and
// group_by_label() joins those indexes with the ids.
class LouvainAccumulator final : public community_moves::WeightedEdgeAccumulator {
 public:
  explicit LouvainAccumulator(StoredGraphLoaderPtr loader)
      : WeightedEdgeAccumulator(std::move(loader), "louvain_communities expects at least 2 arguments (source, target)") {}
  void fmt_debug(engine::DebugWriter& w) const override { debug_weighted(w, "LouvainAccumulator"); }

  engine::ScalarValue evaluate() override {
    auto g = weighted_graph();
    if (g.ids.empty()) return u64_list_list_value({});
    // Labels and g.ids are matched by position, so g.ids must keep its order between the two
    // calls.
    return u64_list_list_value(community_moves::group_by_label(g.ids, local_moving(g)));
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_louvain_communities", type_path("louvain_communities", "LouvainCommunitiesUDF"), u64_list_list_type(),
      community_moves::WeightedEdgeAccumulator::state_fields(),
      [loader] { return std::make_unique<LouvainAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::louvain_communities
