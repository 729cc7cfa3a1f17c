// graph_neighbors: the nodes within a number of hops of one node, along edges.

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/engine/common/debug_form.h"

namespace vedirivire::core::sql::graph_udf::graph_neighbors {
namespace {

using engine::ScalarValue;

// Collects one start node and a hop count next to the edges, then walks breadth first in
// evaluate().
class GraphNeighborsAccumulator final : public engine::Accumulator {
 public:
  explicit GraphNeighborsAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}

  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, "GraphNeighborsAccumulator");
    debug_base_field(s, base_);
    s.field("node", debug_opt_u64(node_)).field("hops", debug_opt_u32(hops_)).finish();
  }

  void update_batch(const arrow::ArrayVector& values) override {
    // Positions 2 and 3 are this function's node and hops; 4 and 5 are the ones after them.
    base_.update_batch(values, 4, 5);
    if (auto v = first_u64(values, 2)) node_ = v;
    if (auto v = first_u64(values, 3)) hops_ = checked_count(*v, "graph_neighbors hops");
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    base_.merge_batch(states, 2, 3);
    // The base state fills columns 0 to 3, so the node is column 4 and the hops column 5, as
    // state() pushes them.
    if (auto v = state_u64(states, 4)) node_ = v;
    if (!hops_) {
      if (auto v = state_u64(states, 5)) hops_ = static_cast<std::uint32_t>(*v);
    }
  }

  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    out.push_back(ScalarValue::uint64(node_));
    out.push_back(ScalarValue::uint32(hops_));
    return out;
  }

  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size(); }

  ScalarValue evaluate() override {
    // No start node gives a null list; a start node without neighbours gives an empty one.
    if (!node_) return null_u64_list();
    auto graph = base_.build_graph({}, 0);
    const std::uint32_t limit = hops_.value_or(1);
    // The start node is marked visited at once, so it is not in the result even when a cycle leads
    // back to it.
    std::unordered_set<NodeId> visited{*node_};
    std::deque<std::pair<NodeId, std::uint32_t>> queue{{*node_, 0}};
    std::vector<NodeId> found, scratch;
    engine::CancelPoint cancel;
    while (!queue.empty()) {
      cancel.tick();
      auto [u, d] = queue.front();
      queue.pop_front();
      // Nodes at the limit are kept but not expanded. With edges 1 to 2 and 2 to 3, start 1 and
      // limit 1, only 2 is found.
      if (d >= limit) continue;
      scratch.clear();
      graph->extend_neighbors(u, scratch);
      for (NodeId v : scratch) {
        // The queue runs in order of distance, so the first visit is by a shortest route and later
        // ones can be dropped.
        if (!visited.insert(v).second) continue;
        found.push_back(v);
        queue.emplace_back(v, d + 1);
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return u64_list_value(found);
  }

 private:
  GraphAccumulatorBase base_;
  std::optional<NodeId> node_;
  std::optional<std::uint32_t> hops_;
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  // The two extra fields must stay in the order state() pushes them.
  return std::make_shared<GraphAggregateUDF>(
      "graph_neighbors", type_path("graph_neighbors", "GraphNeighborsUDF"), u64_list_type(),
      base_state_with({std::make_shared<arrow::Field>("node", arrow::uint64()),
                       std::make_shared<arrow::Field>("hops", arrow::uint32())}),
      [loader] { return std::make_unique<GraphNeighborsAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::graph_neighbors
