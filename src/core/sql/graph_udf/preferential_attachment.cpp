// graph_preferential_attachment: the product of two nodes' degrees, in- and
// out-edges together.

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::graph_udf::preferential_attachment {
namespace {

using engine::ScalarValue;

// Multiplies the degrees of two nodes, which are counted in one pass over the edges. The base
// accumulator holds the edges and the two ids are kept beside it, passing through state() and
// merge_batch() as columns 4 and 5. evaluate() counts over the collected rows when there are some
// and otherwise over the edges of a built graph.
class PreferentialAttachmentAccumulator final : public engine::Accumulator {
 public:
  explicit PreferentialAttachmentAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}

  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, "PreferentialAttachmentAccumulator");
    debug_base_field(s, base_);
    s.field("node1", std::to_string(node1_)).field("node2", std::to_string(node2_)).finish();
  }

  void update_batch(const arrow::ArrayVector& values) override {
    if (values.size() < 4) engine::exec_err("preferential_attachment expects at least 4 arguments");
    base_.update_batch(values, 4, 5);
    // A batch that yields no id keeps the one already set.
    if (auto v = first_u64(values, 2)) node1_ = *v;
    if (auto v = first_u64(values, 3)) node2_ = *v;
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    base_.merge_batch(states, 2, 3);
    // A state without edges must not overwrite ids taken from real rows with its own defaults.
    if (!GraphAccumulatorBase::state_has_edges(states) || states.size() <= 4) return;
    if (states[4]->type_id() != arrow::Type::UInt64) engine::exec_err("preferential_attachment: expected UInt64Array for node1");
    if (states.size() <= 5 || states[5]->type_id() != arrow::Type::UInt64) {
      engine::exec_err("preferential_attachment: expected UInt64Array for node2");
    }
    if (auto v = state_u64(states, 4)) node1_ = *v;
    if (auto v = state_u64(states, 5)) node2_ = *v;
  }

  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    out.push_back(ScalarValue::uint64(node1_));
    out.push_back(ScalarValue::uint64(node2_));
    return out;
  }

  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size(); }

  ScalarValue evaluate() override {
    std::uint64_t d1 = 0, d2 = 0;
    auto count = [&](NodeId s, NodeId t) {
      // A self-loop adds 1, not 2, because either end matching is one hit. An edge between the two
      // nodes counts for both.
      if (s == node1_ || t == node1_) ++d1;
      if (s == node2_ || t == node2_) ++d2;
    };
    // Collected rows are counted as they come, without building a graph, so repeated edges each
    // add to the degree.
    if (base_.source_rows() > 0) {
      base_.for_each_edge([&](std::uint64_t, NodeId s, NodeId t) { count(s, t); });
    } else {
      auto graph = base_.build_graph({node1_, node2_}, 1);
      for (const auto& [s, t] : graph->edges()) count(s, t);
    }
    // Converting before multiplying avoids wrap-around in uint64. Degrees 3 and 4 give 12.0, and a
    // node without edges makes the product 0.
    return ScalarValue::float64(static_cast<double>(d1) * static_cast<double>(d2));
  }

 private:
  GraphAccumulatorBase base_;
  NodeId node1_ = 0;
  NodeId node2_ = 0;
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  // The field order has to match the order in which state() appends the ids.
  return std::make_shared<GraphAggregateUDF>(
      "graph_preferential_attachment", type_path("preferential_attachment", "PreferentialAttachmentUDF"),
      arrow::float64(),
      base_state_with({std::make_shared<arrow::Field>("node1", arrow::uint64()),
                       std::make_shared<arrow::Field>("node2", arrow::uint64())}),
      [loader] { return std::make_unique<PreferentialAttachmentAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::preferential_attachment
