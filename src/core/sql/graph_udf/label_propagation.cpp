// graph_label_propagation: communities by label propagation over the undirected
// view of the graph. Every endpoint starts with its own id as label; each round
// every node takes, at once with all others, the label most common among itself
// and its neighbours (the smallest label among equally common ones), until no
// label changes or 100 rounds have run. Counting the node's own label keeps the
// rounds from swinging between two labellings.

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/sql/graph_udf/graph_udafs.h"

namespace vedirivire::core::sql::graph_udf::label_propagation {
namespace {

using engine::ScalarValue;

constexpr int kMaxRounds = 100;

class LabelPropagationAccumulator final : public BaseOnlyAccumulator {
 public:
  explicit LabelPropagationAccumulator(StoredGraphLoaderPtr loader)
      : BaseOnlyAccumulator("LabelPropagationAccumulator", std::move(loader),
                            "label_propagation expects at least 2 arguments (source, target)", true) {}

  ScalarValue evaluate() override {
    engine::CancelPoint cancel;
    auto graph = base_.build_graph({}, 0);
    auto edges = graph->edges();
    std::vector<NodeId> ids;
    for (const auto& [s, t] : edges) {
      ids.push_back(s);
      ids.push_back(t);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return u64_list_list_value({});
    auto index_of = [&](NodeId id) { return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin()); };
    const std::size_t n = ids.size();
    std::vector<std::vector<std::size_t>> adjacency(n);
    for (const auto& [s, t] : edges) {
      std::size_t i = index_of(s), j = index_of(t);
      if (i == j) continue;
      adjacency[i].push_back(j);
      adjacency[j].push_back(i);
    }
    for (auto& list : adjacency) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    std::vector<NodeId> label(ids), next(n);
    std::map<NodeId, std::size_t> counts;
    for (int round = 0; round < kMaxRounds; ++round) {
      bool changed = false;
      for (std::size_t i = 0; i < n; ++i) {
        cancel.tick(1 + adjacency[i].size());
        counts.clear();
        counts[label[i]] = 1;
        for (std::size_t j : adjacency[i]) ++counts[label[j]];
        NodeId best = label[i];
        std::size_t best_count = 0;
        for (const auto& [l, c] : counts) {
          if (c > best_count) {
            best = l;
            best_count = c;
          }
        }
        next[i] = best;
        changed = changed || best != label[i];
      }
      label.swap(next);
      if (!changed) break;
    }
    std::map<NodeId, std::vector<NodeId>> groups;
    for (std::size_t i = 0; i < n; ++i) groups[label[i]].push_back(ids[i]);
    std::vector<std::vector<NodeId>> out;
    out.reserve(groups.size());
    for (auto& entry : groups) out.push_back(std::move(entry.second));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
    return u64_list_list_value(out);
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_label_propagation", type_path("label_propagation", "LabelPropagationUDF"), u64_list_list_type(),
      GraphAccumulatorBase::state_fields(),
      [loader] { return std::make_unique<LabelPropagationAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::label_propagation
