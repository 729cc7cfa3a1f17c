// graph_personalized_pagerank: a random walk with restarts at weighted seeds.

#include <algorithm>
#include <unordered_map>

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::graph_udf::personalized_pagerank {
namespace {

using engine::ScalarValue;

// Scores nodes by how much of a walk that keeps restarting at chosen seeds ends up on them. The
// accumulator gathers edges through the base and keeps seeds, optional seed weights, damping,
// round count and direction next to it; state() and merge_batch() carry these between partial
// results by column position. evaluate() picks its edge source, builds an adjacency map and then
// moves score from node to node for a fixed number of rounds.
arrow::DataTypePtr f64_list_type() {
  static const auto type = arrow::list(arrow::float64());
  return type;
}

// Row 0 of a List column as f64 values, nulls skipped; absent when the column is
// not a list, the row is null or the elements do not convert.
std::optional<std::vector<double>> weights_row(const arrow::ArrayPtr& column) {
  if (column->type_id() != arrow::Type::List || column->length() == 0 || column->is_null(0)) return std::nullopt;
  auto elements = column->as<arrow::ListArray>().value_slice(0);
  if (elements->type_id() != arrow::Type::Float64) {
    try {
      elements = arrow::compute::cast(*elements, arrow::float64());
    } catch (const base::Error&) {
      return std::nullopt;  // weights of another type are ignored
    }
  }
  const auto& f = elements->as<arrow::Float64Array>();
  std::vector<double> out;
  for (std::int64_t i = 0; i < f.length(); ++i) {
    // Skipping a null shortens the list, so weights with a null no longer match the seed count
    // they were written for.
    if (f.is_valid(i)) out.push_back(f.value(i));
  }
  return out;
}

class PersonalizedPageRankAccumulator final : public engine::Accumulator {
 public:
  explicit PersonalizedPageRankAccumulator(StoredGraphLoaderPtr loader) : base_(std::move(loader)) {}

  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, "PersonalizedPageRankAccumulator");
    debug_base_field(s, base_);
    s.field("seeds", engine::debug_u64s(seeds_))
        .field("damping", engine::debug_f64(damping_))
        .field("iterations", std::to_string(iterations_))
        .field("directed", engine::debug_bool(directed_))
        .field("seed_weights", engine::debug_optional(seed_weights_, engine::debug_f64s))
        .finish();
  }

  void update_batch(const arrow::ArrayVector& values) override {
    if (values.size() < 3) engine::exec_err("personalized_pagerank expects at least 3 arguments");
    base_.update_batch(values, 7, 8);
    if (values[2]->length() > 0) {
      auto seeds = read_u64_list_arg(values[2], 0);
      // An empty list leaves the seeds of an earlier batch in place.
      if (!seeds.empty()) seeds_ = std::move(seeds);
    }
    // For this and the next two settings, a batch without a value keeps what was there, and a
    // later value replaces it.
    if (auto d = first_f64(values, 3)) damping_ = *d;
    if (auto n = first_u64(values, 4)) iterations_ = checked_count(*n, "personalized_pagerank iterations");
    if (auto b = first_bool(values, 5)) directed_ = *b;
    if (values.size() > 6) {
      // Weights are matched to seeds by position, so a list of another length is ignored. The
      // seeds of this batch must already be stored when the sizes are compared.
      if (auto w = weights_row(values[6]); w && w->size() == seeds_.size()) seed_weights_ = std::move(*w);
    }
  }

  void merge_batch(const arrow::ArrayVector& states) override {
    if (states.empty()) return;
    base_.merge_batch(states, 2, 3);
    // A state without edges may carry only default settings, which must not replace real ones.
    if (!GraphAccumulatorBase::state_has_edges(states) || states.size() <= 4) return;
    // Four base columns plus the five that state() appends.
    if (states.size() < 9) engine::internal_err("personalized_pagerank: state of {} columns, expected 9", states.size());
    if (states[4]->type_id() != arrow::Type::List) engine::exec_err("personalized_pagerank: expected ListArray for seeds");
    if (states[5]->type_id() != arrow::Type::Float64) {
      engine::exec_err("personalized_pagerank: expected Float64Array for damping");
    }
    if (states[6]->type_id() != arrow::Type::UInt32) {
      engine::exec_err("personalized_pagerank: expected UInt32Array for iterations");
    }
    if (states[7]->type_id() != arrow::Type::Boolean) {
      engine::exec_err("personalized_pagerank: expected BooleanArray for directed");
    }
    if (states[8]->type_id() != arrow::Type::List) {
      engine::exec_err("personalized_pagerank: expected ListArray for seed weights");
    }
    // The first state with seeds wins, unlike damping, iterations and direction below, where the
    // last merged one does.
    if (seeds_.empty() && states[4]->length() > 0 && states[4]->is_valid(0)) {
      auto elements = states[4]->as<arrow::ListArray>().value_slice(0);
      if (elements->type_id() == arrow::Type::UInt64 && elements->length() > 0) {
        auto v = elements->as<arrow::UInt64Array>().values();
        seeds_.assign(v.begin(), v.end());
      }
    }
    if (!seed_weights_ && states[8]->length() > 0 && states[8]->is_valid(0)) {
      auto elements = states[8]->as<arrow::ListArray>().value_slice(0);
      // An empty list stands for no weights, as written by state(), and must leave the optional
      // unset.
      if (elements->type_id() == arrow::Type::Float64 && elements->length() > 0) {
        auto v = elements->as<arrow::Float64Array>().values();
        seed_weights_ = std::vector<double>(v.begin(), v.end());
      }
    }
    if (auto d = first_f64(states, 5)) damping_ = *d;
    if (states[6]->length() > 0 && states[6]->is_valid(0)) iterations_ = states[6]->as<arrow::UInt32Array>().value(0);
    if (auto b = first_bool(states, 7)) directed_ = *b;
  }

  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    out.push_back(u64_list_value(seeds_));
    out.push_back(ScalarValue::float64(damping_));
    out.push_back(ScalarValue::uint32(iterations_));
    out.push_back(ScalarValue::boolean(directed_));
    arrow::Float64Builder w;
    // Absent weights become an empty list rather than a null.
    if (seed_weights_) w.append_values(*seed_weights_);
    out.push_back(ScalarValue::list(f64_list_type(), w.finish()));
    return out;
  }

  std::size_t size() const override { return sizeof(*this) + base_.dynamic_size(); }

  ScalarValue evaluate() override {
    // A stored graph is loaded even when rows were collected (a failing load fails
    // the call); collected rows alone need no adjacency.
    AlgorithmGraphPtr graph;
    // With no collected rows the graph is the only edge source, so it is always built in that
    // case; the next line dereferences it then.
    if (base_.has_stored_graph() || base_.source_rows() == 0) graph = base_.build_graph(seeds_, iterations_);
    std::vector<graph_algo::Edge> edges = base_.source_rows() > 0 ? base_.collected_edges() : graph->edges();
    // Without edges or seeds there is nothing to walk, and the result is an empty list.
    if (edges.empty() || seeds_.empty()) return node_score_value({}, {});
    std::unordered_map<NodeId, std::vector<NodeId>> adjacency;
    std::vector<NodeId> nodes;
    for (const auto& [s, t] : edges) {
      adjacency[s].push_back(t);
      // An undirected edge can be walked both ways, so every endpoint then has at least one way
      // out. Dead ends arise only in directed mode.
      if (!directed_) adjacency[t].push_back(s);
      nodes.push_back(s);
      nodes.push_back(t);
    }
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    // Seeds and weights out of step (a later batch brought other seeds): equal weights.
    std::vector<double> w(seeds_.size(), 1.0);
    if (seed_weights_ && seed_weights_->size() == seeds_.size()) w = *seed_weights_;
    double total = 0.0;
    if (seed_weights_ && seed_weights_->size() == seeds_.size()) {
      // Dividing by the sum means weights need not add up to 1: weights 1 and 3 become 0.25 and
      // 0.75.
      for (double x : w) total += x;
    } else {
      total = static_cast<double>(seeds_.size());
    }
    std::unordered_map<NodeId, double> score;
    // The walk starts with all score on the seeds, and this is also the result when iterations_ is
    // 0.
    for (std::size_t k = 0; k < seeds_.size(); ++k) score[seeds_[k]] = w[k] / total;
    engine::CancelPoint cancel;
    for (std::uint32_t round = 0; round < iterations_; ++round) {
      // Each round starts from an empty map and reads only the previous scores, so the order of
      // nodes cannot let a score move twice in one round.
      std::unordered_map<NodeId, double> next;
      cancel.tick(seeds_.size());
      // The restart part: a seed holding 0.25 of the weight gets 0.25 * 0.15 = 0.0375 per round at
      // damping 0.85.
      for (std::size_t k = 0; k < seeds_.size(); ++k) next[seeds_[k]] += (w[k] / total) * (1.0 - damping_);
      // Going through the sorted ids rather than the hash map keeps the order of the
      // floating-point additions, and so the rounding, repeatable for the same edge list.
      for (NodeId u : nodes) {
        cancel.tick();
        auto it = score.find(u);
        double x = it == score.end() ? 0.0 : it->second;
        // Nodes the walk has not reached pass nothing on; skipping them also avoids creating zero
        // entries for their neighbours.
        if (x == 0.0) continue;
        auto adj = adjacency.find(u);
        if (adj != adjacency.end()) {
          // A score of 0.4 with damping 0.85 and two neighbours gives each 0.34 / 2 = 0.17. A
          // neighbour listed twice gets two shares.
          double share = (x * damping_) / static_cast<double>(adj->second.size());
          for (NodeId v : adj->second) next[v] += share;
        } else {
          // A dead end returns its damped score to the seeds in proportion to their weights,
          // instead of losing it.
          for (std::size_t k = 0; k < seeds_.size(); ++k) next[seeds_[k]] += w[k] * ((x * damping_) / total);
        }
      }
      score.swap(next);
    }
    std::vector<NodeId> out_nodes;
    out_nodes.reserve(score.size());
    // Nodes without an entry after the last round are left out of the result, not reported with 0.
    for (const auto& entry : score) out_nodes.push_back(entry.first);
    // The map has no order of its own; sorting gives the output ascending ids, and the scores are
    // then looked up in that same order.
    std::sort(out_nodes.begin(), out_nodes.end());
    std::vector<double> out_scores;
    out_scores.reserve(out_nodes.size());
    for (NodeId n : out_nodes) out_scores.push_back(score[n]);
    return node_score_value(out_nodes, out_scores);
  }

 private:
  GraphAccumulatorBase base_;
  std::vector<NodeId> seeds_;
  double damping_ = 0.85;
  std::uint32_t iterations_ = 30;
  bool directed_ = false;
  // May have a different length than seeds_ after later batches or merges, so evaluate() compares
  // the sizes before using it.
  std::optional<std::vector<double>> seed_weights_;
};

}  // namespace

UdafPtr udf(StoredGraphLoaderPtr loader) {
  // The five extra fields must stay in the order in which state() appends them, because
  // merge_batch() addresses them as columns 4 to 8.
  return std::make_shared<GraphAggregateUDF>(
      "graph_personalized_pagerank", type_path("personalized_pagerank", "PersonalizedPageRankUDF"),
      node_score_list_type(),
      base_state_with({std::make_shared<arrow::Field>("seeds", u64_list_type()),
                       std::make_shared<arrow::Field>("damping", arrow::float64()),
                       std::make_shared<arrow::Field>("iterations", arrow::uint32()),
                       std::make_shared<arrow::Field>("directed", arrow::boolean()),
                       std::make_shared<arrow::Field>("seed_weights", f64_list_type())}),
      [loader] { return std::make_unique<PersonalizedPageRankAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::personalized_pagerank
