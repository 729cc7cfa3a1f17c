// graph_label_propagation: communities by label propagation over the undirected
// view of the graph. Every endpoint starts with a label of its own; each round
// every node takes, at once with all others, the label most common among itself
// and its neighbours (among equally common ones, that of the node seen first in
// the edge rows), until no label changes or 100 rounds have run. Counting the
// node's own label keeps the rounds from swinging between two labellings. Node ids
// decide nothing, so a graph with its ids renamed (its rows in the same order) is
// divided the same way.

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
    auto edges = base_.has_stored_graph() ? graph->edges() : base_.collected_edges();
    // Nodes numbered in order of first sight, a source before its target.
    std::unordered_map<NodeId, std::size_t> index;
    std::vector<NodeId> ids;
    auto index_of = [&](NodeId id) {
      auto [it, fresh] = index.emplace(id, ids.size());
      if (fresh) ids.push_back(id);
      return it->second;
    };
    std::vector<std::pair<std::size_t, std::size_t>> ends;
    ends.reserve(edges.size());
    for (const auto& [s, t] : edges) {
      const std::size_t i = index_of(s);
      ends.emplace_back(i, index_of(t));
    }
    if (ids.empty()) return u64_list_list_value({});
    const std::size_t n = ids.size();
    std::vector<std::vector<std::size_t>> adjacency(n);
    for (const auto& [i, j] : ends) {
      if (i == j) continue;
      adjacency[i].push_back(j);
      adjacency[j].push_back(i);
    }
    for (auto& list : adjacency) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    std::vector<std::size_t> label(n), next(n);
    for (std::size_t i = 0; i < n; ++i) label[i] = i;
    std::map<std::size_t, std::size_t> counts;
    for (int round = 0; round < kMaxRounds; ++round) {
      bool changed = false;
      for (std::size_t i = 0; i < n; ++i) {
        cancel.tick(1 + adjacency[i].size());
        counts.clear();
        counts[label[i]] = 1;
        for (std::size_t j : adjacency[i]) ++counts[label[j]];
        std::size_t best = label[i];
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
    std::map<std::size_t, std::vector<NodeId>> groups;
    for (std::size_t i = 0; i < n; ++i) groups[label[i]].push_back(ids[i]);
    std::vector<std::vector<NodeId>> out;
    out.reserve(groups.size());
    for (auto& entry : groups) {
      std::sort(entry.second.begin(), entry.second.end());
      out.push_back(std::move(entry.second));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
    return u64_list_list_value(out);
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_label_propagation", type_path("label_propagation", "LabelPropagationUDF"), u64_list_list_type(),
      GraphAccumulatorBase::state_fields(), [loader] { return std::make_unique<LabelPropagationAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::label_propagation
