// graph_shortest_path: one shortest path between two nodes, unweighted, along
// edge direction.

#include "core/sql/graph_udf/shortest_path.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::graph_udf::shortest_path {

using engine::ScalarValue;

// Nodes leave the queue in order of distance from `start`, so the predecessor chain found when
// `end` is dequeued has the fewest edges. With edges 1->2, 1->3, 2->4, 3->4 and 2 listed before 3,
// node 4 is recorded under 2, and the path from 1 to 4 is [1, 2, 4].
std::optional<std::vector<NodeId>> bfs_path(const AlgorithmGraph& graph, NodeId start, NodeId end) {
  // Answered without looking at the graph, so a node with no edges still yields itself.
  if (start == end) return std::vector<NodeId>{start};
  std::unordered_set<NodeId> visited{start};
  std::unordered_map<NodeId, NodeId> predecessor;
  std::deque<NodeId> queue{start};
  std::vector<NodeId> scratch;
  engine::CancelPoint cancel;
  while (!queue.empty()) {
    cancel.tick();
    NodeId u = queue.front();
    queue.pop_front();
    if (u == end) {
      std::vector<NodeId> path{end};
      // `start` is in `visited` from the beginning and so never gets a predecessor; the walk back
      // stops there.
      while (path.back() != start) {
        auto it = predecessor.find(path.back());
        if (it == predecessor.end()) engine::exec_err("shortest_path: broken predecessor chain");
        path.push_back(it->second);
      }
      std::reverse(path.begin(), path.end());
      return path;
    }
    scratch.clear();
    graph.extend_neighbors(u, scratch);
    for (NodeId v : scratch) {
      // Marked when queued, not when dequeued: a node enters the queue once, and its first
      // predecessor is never replaced.
      if (!visited.insert(v).second) continue;
      predecessor.emplace(v, u);
      queue.push_back(v);
    }
  }
  return std::nullopt;
}

void NodePairAccumulator::update_batch(const arrow::ArrayVector& values) {
  base_.update_batch(values, 4, 5);
  // A later batch overwrites the node; a batch that yields no value leaves the earlier one in
  // place.
  if (auto v = first_u64(values, 2)) first_ = v;
  if (auto v = first_u64(values, 3)) second_ = v;
}

void NodePairAccumulator::merge_batch(const arrow::ArrayVector& states) {
  base_.merge_batch(states, 2, 3);
  // Positions 4 and 5 follow the base's own state columns and must match the push order in state()
  // and the field order in state_fields().
  if (auto v = state_u64(states, 4)) first_ = v;
  if (auto v = state_u64(states, 5)) second_ = v;
}

std::vector<ScalarValue> NodePairAccumulator::state() {
  auto out = base_.state();
  out.push_back(ScalarValue::uint64(first_));
  out.push_back(ScalarValue::uint64(second_));
  return out;
}

void NodePairAccumulator::debug_pair(engine::DebugWriter& w, std::string_view type_name, std::string_view first,
                                     std::string_view second) const {
  engine::DebugStruct s(w, type_name);
  debug_base_field(s, base_);
  s.field(first, debug_opt_u64(first_)).field(second, debug_opt_u64(second_)).finish();
}

arrow::FieldVector NodePairAccumulator::state_fields(const char* first, const char* second) {
  return base_state_with(
      {std::make_shared<arrow::Field>(first, arrow::uint64()), std::make_shared<arrow::Field>(second, arrow::uint64())});
}

namespace {

class ShortestPathAccumulator final : public NodePairAccumulator {
 public:
  using NodePairAccumulator::NodePairAccumulator;
  void fmt_debug(engine::DebugWriter& w) const override { debug_pair(w, "ShortestPathAccumulator", "start", "end"); }
  ScalarValue evaluate() override {
    // A missing endpoint gives a null list before the graph is built, the same result as an
    // unreachable `end`.
    if (!first_ || !second_) return null_u64_list();
    auto graph = base_.build_graph({}, 0);
    auto path = bfs_path(*graph, *first_, *second_);
    return path ? u64_list_value(*path) : null_u64_list();
  }
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_shortest_path", type_path("shortest_path", "ShortestPathUDF"), u64_list_type(),
      NodePairAccumulator::state_fields("start", "end"),
      [loader] { return std::make_unique<ShortestPathAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::shortest_path
