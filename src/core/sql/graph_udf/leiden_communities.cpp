// graph_leiden_communities: Louvain local moving, then every community split into
// its connected parts, so no community is disconnected.

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/sql/graph_udf/community_moves.h"
#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf::leiden_communities {
namespace {

// Finds communities in the weighted graph of the group and returns them as lists of node ids.
// evaluate() takes a first division from local_moving(), then runs a depth-first search inside
// each community and gives every connected part its own label. The grouping helper turns these
// labels into the result lists.
class LeidenAccumulator final : public community_moves::WeightedEdgeAccumulator {
 public:
  explicit LeidenAccumulator(StoredGraphLoaderPtr loader)
      : WeightedEdgeAccumulator(std::move(loader), "leiden_communities expects at least 2 arguments (source, target)") {}
  void fmt_debug(engine::DebugWriter& w) const override { debug_weighted(w, "LeidenAccumulator"); }

  engine::ScalarValue evaluate() override {
    auto g = weighted_graph();
    const std::size_t n = g.ids.size();
    if (n == 0) return u64_list_list_value({});
    auto community = local_moving(g);
    // Groups in ascending order of their community index, members ascending.
    std::map<std::size_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) groups[community[i]].push_back(i);
    // Holds the final label of each node index; every entry is overwritten, as each node is in
    // exactly one group and gets visited.
    std::vector<std::size_t> refined(n, 0);
    std::vector<bool> visited(n, false);
    std::size_t r = 0;
    std::vector<std::size_t> stack;
    for (const auto& [c, members] : groups) {
      for (std::size_t start : members) {
        if (visited[start]) continue;
        visited[start] = true;
        stack.assign(1, start);
        while (!stack.empty()) {
          std::size_t v = stack.back();
          stack.pop_back();
          refined[v] = r;
          for (const auto& [j, w] : g.adjacency[v]) {
            // Edges that leave the community are not followed. Marking a node before the push
            // keeps it from being stacked twice.
            if (community[j] == c && !visited[j]) {
              visited[j] = true;
              stack.push_back(j);
            }
          }
        }
        // The counter runs on across communities, so parts never share a label: a community {0, 1,
        // 2} with just the edge 0-1 yields one label for 0 and 1 and the next for 2.
        ++r;
      }
    }
    return u64_list_list_value(community_moves::group_by_label(g.ids, refined));
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_leiden_communities", type_path("leiden_communities", "LeidenCommunitiesUDF"), u64_list_list_type(),
      community_moves::WeightedEdgeAccumulator::state_fields(),
      [loader] { return std::make_unique<LeidenAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::leiden_communities
