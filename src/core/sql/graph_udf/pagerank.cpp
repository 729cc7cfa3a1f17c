// graph_pagerank: PageRank of every node of the group's directed graph.

#include <algorithm>

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::graph_udf::pagerank {
namespace {

using engine::ScalarValue;

class PageRankAccumulator final : public engine::Accumulator {
 public:
  explicit PageRankAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}

  void update_batch(const arrow::ArrayVector& values) override {
    require_edge_columns(values, "pagerank expects at least 2 arguments (source, target)");
    base_.update_batch(values, 4, 5);
    if (auto d = first_f64(values, 2)) damping_ = *d;
    if (auto n = first_u64(values, 3)) iterations_ = checked_count(*n, "pagerank iterations");
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    base_.merge_batch(states, 2, 3);
    if (!GraphAccumulatorBase::state_has_edges(states)) return;
    if (auto d = first_f64(states, 4)) damping_ = *d;
    if (auto n = first_u64(states, 5)) iterations_ = checked_count(*n, "pagerank iterations");
  }

  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    out.push_back(ScalarValue::float64(damping_));
    out.push_back(ScalarValue::uint32(iterations_));
    return out;
  }

  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size(); }

  ScalarValue evaluate() override {
    auto graph = base_.build_graph({}, 0);
    std::vector<NodeId> nodes = graph->nodes();
    for (const auto& e : graph->edges()) nodes.push_back(e.second);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    const std::size_t n = nodes.size();
    if (n == 0) return node_score_value({}, {});
    auto position = [&](NodeId id) -> std::optional<std::size_t> {
      auto it = std::lower_bound(nodes.begin(), nodes.end(), id);
      if (it == nodes.end() || *it != id) return std::nullopt;
      return static_cast<std::size_t>(it - nodes.begin());
    };
    std::vector<std::vector<std::size_t>> out_lists(n);
    std::vector<NodeId> scratch;
    for (std::size_t i = 0; i < n; ++i) {
      scratch.clear();
      graph->extend_neighbors(nodes[i], scratch);
      for (NodeId t : scratch) {
        if (auto p = position(t)) out_lists[i].push_back(*p);
      }
    }
    const double nf = static_cast<double>(n);
    std::vector<double> rank(n, 1.0 / nf), next(n);
    const double teleport = (1.0 - damping_) / nf;
    for (std::uint32_t round = 0; round < iterations_; ++round) {
      std::fill(next.begin(), next.end(), teleport);
      double dangling = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double c = rank[i] * damping_;
        if (!out_lists[i].empty()) {
          double share = c / static_cast<double>(out_lists[i].size());
          for (std::size_t j : out_lists[i]) next[j] += share;
        } else {
          dangling += c;
        }
      }
      if (dangling > 0.0) {
        double spread = dangling / nf;
        for (double& x : next) x += spread;
      }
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
