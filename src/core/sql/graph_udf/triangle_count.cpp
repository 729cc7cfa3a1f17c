// graph_triangle_count: node triples joined pairwise by edges (either direction)
// whose edges can be ordered a->b, b->c, a->c, which holds exactly when one of the
// three has edges to both others. A directed 3-cycle alone does not count; a
// triangle given in both directions counts once; on an acyclic graph the count is
// that of the undirected graph. Node ids play no part, so a relabelled graph gives
// the same count.

#include <algorithm>
#include <unordered_map>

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
    // Dense indices for every endpoint; out-lists and undirected lists sorted,
    // without self-loops or repeats.
    std::unordered_map<NodeId, std::uint32_t> index;
    auto idx = [&](NodeId id) { return index.emplace(id, static_cast<std::uint32_t>(index.size())).first->second; };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> arcs;
    std::vector<NodeId> scratch;
    for (NodeId v : graph->nodes()) {
      scratch.clear();
      graph->extend_neighbors(v, scratch);
      cancel.tick(1 + scratch.size());
      const std::uint32_t i = idx(v);
      for (NodeId w : scratch) {
        if (w != v) arcs.emplace_back(i, idx(w));
      }
    }
    const std::size_t n = index.size();
    std::vector<std::vector<std::uint32_t>> out(n), both(n);
    for (auto [i, j] : arcs) {
      out[i].push_back(j);
      both[i].push_back(j);
      both[j].push_back(i);
    }
    auto unique_sorted = [](std::vector<std::uint32_t>& l) {
      std::sort(l.begin(), l.end());
      l.erase(std::unique(l.begin(), l.end()), l.end());
    };
    for (std::size_t i = 0; i < n; ++i) {
      unique_sorted(out[i]);
      unique_sorted(both[i]);
    }
    auto has_arc = [&](std::uint32_t i, std::uint32_t j) {
      return std::binary_search(out[i].begin(), out[i].end(), j);
    };
    // Each undirected triangle once, from its lowest node by (degree, index): the
    // usual orientation that bounds the work by the edges times their square root.
    auto before = [&](std::uint32_t a, std::uint32_t b) {
      return both[a].size() != both[b].size() ? both[a].size() < both[b].size() : a < b;
    };
    std::vector<std::vector<std::uint32_t>> forward(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t j : both[i]) {
        if (before(i, j)) forward[i].push_back(j);
      }
    }
    std::vector<char> mark(n, 0);
    std::uint64_t count = 0;
    for (std::uint32_t u = 0; u < n; ++u) {
      for (std::uint32_t v : forward[u]) mark[v] = 1;
      for (std::uint32_t v : forward[u]) {
        cancel.tick(1 + forward[v].size());
        for (std::uint32_t w : forward[v]) {
          if (!mark[w]) continue;
          const bool from_u = has_arc(u, v) && has_arc(u, w);
          const bool from_v = has_arc(v, u) && has_arc(v, w);
          const bool from_w = has_arc(w, u) && has_arc(w, v);
          if (from_u || from_v || from_w) ++count;
        }
      }
      for (std::uint32_t v : forward[u]) mark[v] = 0;
    }
    return ScalarValue::uint64(count);
  }

  std::size_t size() const override { return 192 + base_.dynamic_size(); }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>("graph_triangle_count", type_path("triangle_count", "TriangleCountUDF"),
                                             arrow::uint64(), GraphAccumulatorBase::state_fields(),
                                             [loader] { return std::make_unique<TriangleCountAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::triangle_count
