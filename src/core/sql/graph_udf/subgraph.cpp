// graph_subgraph: the edges among the nodes within some hops of seed nodes;
// graph_connecting_paths: the edges of one shortest path between each seed pair.

#include <deque>
#include <set>
#include <unordered_set>

#include "core/sql/graph_udf/graph_udafs.h"
#include "core/sql/graph_udf/shortest_path.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::graph_udf::subgraph {
namespace {

using engine::ScalarValue;

arrow::DataTypePtr edge_list_type() {
  static const auto type = arrow::list(arrow::struct_(
      {std::make_shared<arrow::Field>("source", arrow::uint64()), std::make_shared<arrow::Field>("target", arrow::uint64())}));
  return type;
}

// Splits the pairs into two parallel columns, so position i of both describes edge i.
ScalarValue edge_list_value(const std::vector<graph_algo::Edge>& edges) {
  std::vector<NodeId> a, b;
  a.reserve(edges.size());
  b.reserve(edges.size());
  for (const auto& [s, t] : edges) {
    a.push_back(s);
    b.push_back(t);
  }
  return pair_list_value(edge_list_type(), a, nullptr, &b);
}

// The seed list state column (position 4) of both functions.
void merge_seeds(const arrow::ArrayVector& states, std::vector<NodeId>& seeds) {
  if (states.size() <= 4) return;
  if (states[4]->type_id() != arrow::Type::List) engine::exec_err("Expected ListArray for seeds");
  // Only row 0 is read, and the first non-empty list wins: merging [1, 2] and then [3] leaves [1,
  // 2], with no concatenation.
  if (!seeds.empty() || states[4]->length() == 0 || states[4]->is_null(0)) return;
  auto elements = states[4]->as<arrow::ListArray>().value_slice(0);
  if (elements->type_id() != arrow::Type::UInt64) return;
  auto v = elements->as<arrow::UInt64Array>().values();
  seeds.assign(v.begin(), v.end());
}

// `pos` differs by caller, 6 after seeds and hops, 5 after seeds alone. The first known value is
// kept, whereas update_batch lets a later batch overwrite it.
void merge_directed(const arrow::ArrayVector& states, std::size_t pos, std::optional<bool>& directed) {
  if (states.size() <= pos) return;
  if (states[pos]->type_id() != arrow::Type::Boolean) engine::exec_err("Expected BooleanArray for directed");
  if (!directed && states[pos]->length() > 0 && states[pos]->is_valid(0)) {
    directed = states[pos]->as<arrow::BooleanArray>().value(0);
  }
}

void read_seeds(const arrow::ArrayVector& values, std::vector<NodeId>& seeds) {
  // Seeds come from the first row of a batch. An empty list leaves `seeds` empty, so the next
  // batch is tried.
  if (!seeds.empty() || values.size() <= 2 || values[2]->length() == 0) return;
  seeds = read_u64_list_arg(values[2], 0);
}

// Collects edges, seeds, a hop limit and a direction flag, then keeps the edges whose two ends
// both lie within the limit of some seed. Partial states travel as the base columns followed by
// seeds, hops and directed at positions 4, 5 and 6.
class SubgraphAccumulator final : public engine::Accumulator {
 public:
  explicit SubgraphAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}

  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, "SubgraphAccumulator");
    debug_base_field(s, base_);
    s.field("seeds", engine::debug_u64s(seeds_))
        .field("hops", debug_opt_u32(hops_))
        .field("directed", debug_opt_bool(directed_))
        .finish();
  }

  void update_batch(const arrow::ArrayVector& values) override {
    base_.update_batch(values, 5, 6);
    read_seeds(values, seeds_);
    if (auto v = first_u64(values, 3)) hops_ = checked_count(*v, "graph_subgraph hops");
    if (auto v = first_bool(values, 4)) directed_ = v;
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    base_.merge_batch(states, 2, 3);
    merge_seeds(states, seeds_);
    if (states.size() > 5) {
      if (states[5]->type_id() != arrow::Type::UInt32) engine::exec_err("Expected UInt32Array for hops");
      // A hop count already held, from a batch or an earlier state, is kept; a null one in the
      // state is passed over.
      if (!hops_ && states[5]->length() > 0 && states[5]->is_valid(0)) {
        hops_ = states[5]->as<arrow::UInt32Array>().value(0);
      }
    }
    merge_directed(states, 6, directed_);
  }

  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    // The push order fixes positions 4 to 6, which merge_batch reads by number and subgraph_udf
    // declares in the same order.
    out.push_back(u64_list_value(seeds_));
    out.push_back(ScalarValue::uint32(hops_));
    out.push_back(ScalarValue::boolean(directed_));
    return out;
  }

  // Counts capacity rather than length, at 8 bytes a node id, since reserved memory is held too.
  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size() + 8 * seeds_.capacity(); }

  // A breadth-first search from the seeds, then a filter over the graph's edges. With directed
  // edges 1->2, 2->3, 3->1, 3->4, seed 1 and 2 hops, the nodes 1, 2, 3 are reached and 1->2, 2->3,
  // 3->1 are kept; 3->1 counts although the search never expands 3.
  ScalarValue evaluate() override {
    if (seeds_.empty()) return edge_list_value({});
    // One hop when the argument is absent. Zero hops is valid and leaves just the edges among the
    // seeds themselves.
    const std::uint32_t limit = hops_.value_or(1);
    AlgorithmGraphPtr graph;
    // The undirected adjacency is built from collected edges alone, so a stored graph takes this
    // branch whatever the flag says.
    if (directed_.value_or(false) || base_.has_stored_graph()) {
      graph = base_.build_graph({}, 0);
    } else {
      graph = graph_algo::build_undirected_adjacency(base_.collected_edges());
    }
    std::unordered_set<NodeId> reached;
    std::deque<std::pair<NodeId, std::uint32_t>> queue;
    for (NodeId s : seeds_) {
      // A repeated seed is queued once. Seeds share distance 0, so a node's distance is that to
      // its nearest seed.
      if (reached.insert(s).second) queue.emplace_back(s, 0);
    }
    std::vector<NodeId> scratch;
    engine::CancelPoint cancel;
    while (!queue.empty()) {
      cancel.tick();
      // The pair is copied out, since pop_front destroys the queue's element.
      auto [u, d] = queue.front();
      queue.pop_front();
      // Nodes at the limit stay in `reached` but are not expanded; this also keeps `d + 1` from
      // passing `limit`.
      if (d >= limit) continue;
      scratch.clear();
      graph->extend_neighbors(u, scratch);
      for (NodeId v : scratch) {
        // The queue is ordered by distance, so the first insertion already carries the smallest
        // one and later sightings can be dropped.
        if (reached.insert(v).second) queue.emplace_back(v, d + 1);
      }
    }
    std::vector<graph_algo::Edge> kept;
    for (const auto& e : graph->edges()) {
      if (reached.contains(e.first) && reached.contains(e.second)) kept.push_back(e);
    }
    return edge_list_value(kept);
  }

 private:
  GraphAccumulatorBase base_;
  std::vector<NodeId> seeds_;
  std::optional<std::uint32_t> hops_;
  std::optional<bool> directed_;
};

// Searches for a path between pairs of seeds and returns the union of the edges on those paths.
// There is no hop count here, so the arguments after the seeds sit one position lower than in
// SubgraphAccumulator.
class ConnectingPathsAccumulator final : public engine::Accumulator {
 public:
  explicit ConnectingPathsAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}

  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, "ConnectingPathsAccumulator");
    debug_base_field(s, base_);
    s.field("seeds", engine::debug_u64s(seeds_)).field("directed", debug_opt_bool(directed_)).finish();
  }

  void update_batch(const arrow::ArrayVector& values) override {
    base_.update_batch(values, 4, 5);
    read_seeds(values, seeds_);
    if (auto v = first_bool(values, 3)) directed_ = v;
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    base_.merge_batch(states, 2, 3);
    merge_seeds(states, seeds_);
    merge_directed(states, 5, directed_);
  }

  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    out.push_back(u64_list_value(seeds_));
    out.push_back(ScalarValue::boolean(directed_));
    return out;
  }

  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size() + 8 * seeds_.capacity(); }

  ScalarValue evaluate() override {
    // Fewer than two seeds form no pair, so the graph is not built.
    if (seeds_.size() < 2) return edge_list_value({});
    auto graph = base_.build_graph({}, 0);
    // The set drops repeats while `out` keeps the order of discovery. On the chain 1->2->3 with
    // seeds [1, 2, 3], the pairs (1,3) and (2,3) find edges already emitted, and the result is
    // 1->2, 2->3.
    std::set<graph_algo::Edge> emitted;
    std::vector<graph_algo::Edge> out;
    for (std::size_t i = 0; i < seeds_.size(); ++i) {
      // A pair is searched once, from the seed earlier in the list to the later one, so seed order
      // matters: if 3->1 is the sole edge, [3, 1] finds it and [1, 3] does not.
      for (std::size_t j = i + 1; j < seeds_.size(); ++j) {
        if (seeds_[i] == seeds_[j]) continue;
        engine::check_cancelled_here();
        auto path = shortest_path::bfs_path(*graph, seeds_[i], seeds_[j]);
        if (!path) continue;
        // A path of m nodes has m - 1 edges; writing the test as `k + 1 <` avoids subtracting from
        // an unsigned size.
        for (std::size_t k = 0; k + 1 < path->size(); ++k) {
          graph_algo::Edge e{(*path)[k], (*path)[k + 1]};
          if (emitted.insert(e).second) out.push_back(e);
        }
      }
    }
    return edge_list_value(out);
  }

 private:
  GraphAccumulatorBase base_;
  std::vector<NodeId> seeds_;
  std::optional<bool> directed_;
};

}  // namespace

UdafPtr subgraph_udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_subgraph", type_path("subgraph", "SubgraphUDF"), edge_list_type(),
      base_state_with({std::make_shared<arrow::Field>("seeds", u64_list_type()),
                       std::make_shared<arrow::Field>("hops", arrow::uint32()),
                       std::make_shared<arrow::Field>("directed", arrow::boolean())}),
      [loader] { return std::make_unique<SubgraphAccumulator>(loader); });
}

UdafPtr connecting_paths_udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "graph_connecting_paths", type_path("subgraph", "ConnectingPathsUDF"), edge_list_type(),
      base_state_with({std::make_shared<arrow::Field>("seeds", u64_list_type()),
                       std::make_shared<arrow::Field>("directed", arrow::boolean())}),
      [loader] { return std::make_unique<ConnectingPathsAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::subgraph
