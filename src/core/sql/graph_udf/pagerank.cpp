// graph_pagerank: PageRank of every node of the group's directed graph.

#include <algorithm>
#include <unordered_map>

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::graph_udf::pagerank {
namespace {

using engine::ScalarValue;

// Ranks every node of a directed graph by repeatedly passing rank along its out-edges. Edges go to
// the base accumulator, while damping and the round count are kept beside it and travel as two
// extra state columns. evaluate() maps node ids to dense positions, stores the out-edges in flat
// arrays and runs a fixed number of rounds, with no test for convergence.
class PageRankAccumulator final : public engine::Accumulator {
 public:
  explicit PageRankAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}

  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, "PageRankAccumulator");
    debug_base_field(s, base_);
    s.field("damping", engine::debug_f64(damping_)).field("iterations", std::to_string(iterations_)).finish();
  }

  void update_batch(const arrow::ArrayVector& values) override {
    require_edge_columns(values, "pagerank expects at least 2 arguments (source, target)");
    base_.update_batch(values, 4, 5);
    // A batch that yields no value keeps the earlier setting or the default; otherwise the latest
    // batch wins.
    if (auto d = first_f64(values, 2)) damping_ = *d;
    if (auto n = first_u64(values, 3)) iterations_ = checked_count(*n, "pagerank iterations");
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    base_.merge_batch(states, 2, 3);
    // A state without edges may hold just the defaults 0.85 and 30, which must not replace
    // settings already read from real rows.
    if (!GraphAccumulatorBase::state_has_edges(states)) return;
    if (auto d = first_f64(states, 4)) damping_ = *d;
    if (auto n = first_u64(states, 5)) iterations_ = checked_count(*n, "pagerank iterations");
  }

  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    // These two follow the base columns and are read back by merge_batch() at positions 4 and 5,
    // so the order is fixed.
    out.push_back(ScalarValue::float64(damping_));
    out.push_back(ScalarValue::uint32(iterations_));
    return out;
  }

  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size(); }

  ScalarValue evaluate() override {
    engine::CancelPoint cancel;
    auto graph = base_.build_graph({}, 0);
    // Every endpoint: the listed nodes and the targets of their edges (a node
    // without out-edges is not listed but is ranked).
    const std::vector<NodeId> listed = graph->nodes();
    std::vector<NodeId> nodes = listed;
    for (NodeId u : listed) {
      auto list = graph->neighbors_shared(u);
      nodes.insert(nodes.end(), list->begin(), list->end());
    }
    std::sort(nodes.begin(), nodes.end());
    // Sorted unique ids give each node one position and put the result in ascending id order.
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    const std::size_t n = nodes.size();
    // Leaving here also keeps the divisions by n below from dividing by zero.
    if (n == 0) return node_score_value({}, {});
    std::unordered_map<NodeId, std::size_t> position;
    position.reserve(n);
    for (std::size_t i = 0; i < n; ++i) position.emplace(nodes[i], i);
    // Out-lists of positions, flat: node i's run is targets[starts[i] .. starts[i + 1]).
    std::vector<std::size_t> starts(n + 1, 0), targets;
    std::vector<NodeId> scratch;
    for (std::size_t i = 0; i < n; ++i) {
      cancel.tick();
      starts[i] = targets.size();
      scratch.clear();
      graph->extend_neighbors(nodes[i], scratch);
      for (NodeId t : scratch) {
        auto it = position.find(t);
        // Repeated targets are kept, so a target listed twice receives two shares.
        if (it != position.end()) targets.push_back(it->second);
      }
    }
    // The closing entry lets the last node's degree be computed like the others.
    starts[n] = targets.size();
    const double nf = static_cast<double>(n);
    std::vector<double> rank(n, 1.0 / nf), next(n);
    // The part each node gets regardless of edges: with damping 0.85 and 4 nodes, 0.15 / 4 =
    // 0.0375.
    const double teleport = (1.0 - damping_) / nf;
    for (std::uint32_t round = 0; round < iterations_; ++round) {
      std::fill(next.begin(), next.end(), teleport);
      double dangling = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double c = rank[i] * damping_;
        const std::size_t degree = starts[i + 1] - starts[i];
        cancel.tick(1 + degree);
        if (degree > 0) {
          // A rank of 0.25 with damping 0.85 and two out-edges sends 0.2125 / 2 = 0.10625 along
          // each.
          double share = c / static_cast<double>(degree);
          for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) next[targets[e]] += share;
        } else {
          // A node without out-edges has nowhere to send its rank; it is pooled and spread over
          // all nodes below, so the ranks keep summing to 1 up to rounding.
          dangling += c;
        }
      }
      if (dangling > 0.0) {
        double spread = dangling / nf;
        for (double& x : next) x += spread;
      }
      // The old ranks left in next are overwritten by the fill at the start of the next round.
      // With zero rounds the uniform start is the result.
      rank.swap(next);
    }
    return node_score_value(nodes, rank);
  }

 private:
  GraphAccumulatorBase base_;
  double damping_ = 0.85;
  std::uint32_t iterations_ = 30;
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_pagerank", type_path("pagerank", "PageRankUDF"), node_score_list_type(),
      base_state_with({std::make_shared<arrow::Field>("damping", arrow::float64()),
                       std::make_shared<arrow::Field>("iterations", arrow::uint32())}),
      [loader] { return std::make_unique<PageRankAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::pagerank
