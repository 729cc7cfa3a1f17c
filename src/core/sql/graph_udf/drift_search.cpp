// drift_search and regional_drift: an iterative retrieval over the graph. Nodes are
// divided into communities by label propagation, a primer query starts from the
// best-connected nodes of the chosen communities, and each refinement level
// answers the best pending queries by a local personalized ranking and proposes
// follow-up queries toward neighbouring communities. The answer is every node found.

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/sql/graph_udf/graph_udafs.h"
#include "platform/arrow/builder.h"
#include "platform/engine/common/debug_form.h"

namespace vedirivire::core::sql::graph_udf::drift_search {

using engine::ScalarValue;
using LabelMap = std::unordered_map<NodeId, NodeId>;

// Limits for run_drift and local_ranking. Both evaluate() methods override only n_depth; with its
// default of 0 no level runs and the answer is empty.
struct DriftConfig {
  std::uint64_t max_queries_per_level = 3;
  std::uint64_t top_k_nodes = 5;
  double ranking_damping = 0.85;
  double min_query_score = 0.0;
  double tolerance = 1e-6;
  std::uint32_t n_depth = 0;
  std::uint32_t max_iterations = 30;
};

// A query proposed by a DriftContext. run_drift takes the score as its priority and the seeds as
// the restart nodes of its ranking; a query without seeds ranks nothing.
struct FollowUpQuery {
  std::string text;
  double score = 0.0;
  std::vector<NodeId> seeds;
};

// Supplies run_drift with queries: primer once before the first level, follow_up after each level
// that ran, with the nodes that level ranked and the number of the next round, counted from 1.
class DriftContext {
 public:
  virtual ~DriftContext() = default;
  virtual std::vector<FollowUpQuery> primer(const std::string& query, const std::vector<NodeId>& labels) const = 0;
  virtual std::vector<FollowUpQuery> follow_up(const std::vector<NodeId>& level_nodes, std::uint32_t level) const = 0;
};

namespace {

// The largest 64-bit value, used by follow_up as the group key for neighbours that have no label.
constexpr NodeId kNoLabel = 18446744073709551615ull;

// A u64 from a non-negative integer cell; absent for anything else.
std::optional<std::uint64_t> read_u64_at(const arrow::Array& c, std::int64_t row) {
  if (row >= c.length() || c.is_null(row)) return std::nullopt;
  switch (c.type_id()) {
    case arrow::Type::UInt64:
      return c.as<arrow::UInt64Array>().value(row);
    case arrow::Type::Int64: {
      // A negative value counts as absent, since the cast would turn -1 into the largest node id.
      auto v = c.as<arrow::Int64Array>().value(row);
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    case arrow::Type::UInt32:
      return c.as<arrow::UInt32Array>().value(row);
    case arrow::Type::Int32: {
      auto v = c.as<arrow::Int32Array>().value(row);
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

// All or nothing: one null, negative or non-integer element makes the whole list absent, not
// shorter. An empty list is present and empty.
std::optional<std::vector<NodeId>> read_u64_list_at(const arrow::Array& c, std::int64_t row) {
  if (c.type_id() != arrow::Type::List || row >= c.length() || c.is_null(row)) return std::nullopt;
  auto elements = c.as<arrow::ListArray>().value_slice(row);
  std::vector<NodeId> out;
  for (std::int64_t i = 0; i < elements->length(); ++i) {
    auto v = read_u64_at(*elements, i);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Each node starts with its own id as label and repeatedly takes the label most frequent among its
// neighbours. New labels are visible to later nodes in the same pass, so the order of nodes
// affects the result and callers must pass a fixed order.
LabelMap propagate_labels(const AlgorithmGraph& graph, const std::vector<NodeId>& nodes) {
  LabelMap label;
  for (NodeId n : nodes) label[n] = n;
  std::vector<NodeId> scratch;
  std::map<NodeId, std::uint64_t> counts;
  engine::CancelPoint cancel;
  // Labels can keep swapping without settling, so the passes are capped; a pass without a change
  // ends the loop sooner.
  for (int pass = 0; pass < 15; ++pass) {
    bool changed = false;
    for (NodeId n : nodes) {
      scratch.clear();
      graph.extend_neighbors(n, scratch);
      cancel.tick(1 + scratch.size());
      counts.clear();
      for (NodeId v : scratch) {
        auto it = label.find(v);
        // Neighbours outside the given nodes have no label and cast no vote.
        if (it != label.end()) ++counts[it->second];
      }
      // A node with no labelled neighbours keeps the label it has.
      if (counts.empty()) continue;
      NodeId best = counts.begin()->first;
      std::uint64_t best_count = 0;
      for (const auto& [l, c] : counts) {
        // The map runs by ascending label and only a strictly larger count replaces the best, so
        // ties go to the smallest label: counts 3:2 and 7:2 choose 3.
        if (c > best_count) {
          best = l;
          best_count = c;
        }
      }
      if (best != label[n]) {
        label[n] = best;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return label;
}

// Builds queries from out-degrees and community labels. It holds references only, so the graph and
// the label map must outlive it; both evaluate() methods keep them as locals declared before the
// context.
class CommunityDriftContext final : public DriftContext {
 public:
  CommunityDriftContext(const AlgorithmGraph& graph, const LabelMap& labels) : graph_(graph), labels_(labels) {}

  std::vector<FollowUpQuery> primer(const std::string& query, const std::vector<NodeId>& wanted) const override {
    // A wanted label that no node carries selects nothing. If none match, the query has no seeds,
    // its ranking is empty, follow_up then returns nothing, and run_drift stops at the next level.
    std::unordered_set<NodeId> chosen(wanted.begin(), wanted.end());
    std::vector<std::pair<std::uint64_t, NodeId>> candidates;
    for (const auto& [node, label] : labels_) {
      if (chosen.contains(label)) candidates.emplace_back(graph_.out_degree(node), node);
    }
    // Degree descending; equal degrees by ascending id (a fixed order).
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    // The cut must come after the sort, or the ten seeds would be arbitrary entries of the hash
    // map.
    if (candidates.size() > 10) candidates.resize(10);
    FollowUpQuery q{query, 1.0, {}};
    for (const auto& c : candidates) q.seeds.push_back(c.second);
    return {q};
  }

  // Counts how often the level's nodes point at nodes outside the level, groups those neighbours
  // by community, and makes one query for each of the five most referenced groups. A node listed
  // twice in level_nodes counts its neighbours twice.
  std::vector<FollowUpQuery> follow_up(const std::vector<NodeId>& level_nodes, std::uint32_t level) const override {
    std::unordered_set<NodeId> seeds(level_nodes.begin(), level_nodes.end());
    std::map<NodeId, std::uint64_t> counts;
    std::vector<NodeId> scratch;
    for (NodeId n : level_nodes) {
      scratch.clear();
      graph_.extend_neighbors(n, scratch);
      for (NodeId v : scratch) {
        if (!seeds.contains(v)) ++counts[v];
      }
    }
    if (counts.empty()) return {};
    std::map<NodeId, std::vector<std::pair<NodeId, std::uint64_t>>> groups;
    for (const auto& [node, count] : counts) {
      auto it = labels_.find(node);
      groups[it == labels_.end() ? kNoLabel : it->second].emplace_back(node, count);
    }
    std::vector<std::pair<std::uint64_t, std::vector<std::pair<NodeId, std::uint64_t>>>> ordered;
    for (auto& [label, members] : groups) {
      std::uint64_t sum = 0;
      for (const auto& m : members) sum += m.second;
      ordered.emplace_back(sum, std::move(members));
    }
    // Groups arrive by ascending label, and the stable sort keeps that order between equal sums,
    // so the choice of five is repeatable.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (ordered.size() > 5) ordered.resize(5);
    // The score falls with each round: 0.56 at level 1, 0.392 at level 2. All are below the
    // primer's 1.0, so queries left over from an earlier round go ahead of newer ones.
    const double score = 0.8 * std::pow(0.7, static_cast<double>(level));
    std::vector<FollowUpQuery> out;
    for (auto& [sum, members] : ordered) {
      // Members arrive by ascending id, so equal counts keep that order and the three seeds taken
      // below are fixed.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      FollowUpQuery q{"Follow-up round " + std::to_string(level), score, {}};
      for (std::size_t i = 0; i < members.size() && i < 3; ++i) q.seeds.push_back(members[i].first);
      out.push_back(std::move(q));
    }
    return out;
  }

 private:
  const AlgorithmGraph& graph_;
  const LabelMap& labels_;
};

// Nodes by score descending (NaN last, ties by ascending id) of a personalized
// ranking restarted at the seeds.
std::vector<NodeId> local_ranking(const AlgorithmGraph& graph, const std::vector<NodeId>& seeds,
                                  const DriftConfig& config) {
  // An empty seed list has to leave here, since the shares below divide by the seed count.
  if (seeds.empty()) return {};
  const double n = static_cast<double>(seeds.size());
  const double d = config.ranking_damping;
  std::unordered_map<NodeId, double> current;
  for (NodeId s : seeds) current[s] = 1.0 / n;
  std::vector<NodeId> scratch;
  engine::CancelPoint cancel;
  for (std::uint32_t it = 0; it < config.max_iterations; ++it) {
    // Holds just the nodes reached so far, so the cost follows the neighbourhood of the seeds and
    // not the whole graph.
    std::unordered_map<NodeId, double> next;
    cancel.tick(seeds.size());
    // The restart share goes back to the seeds alone, which keeps the ranking local. With seed 1,
    // edge 1 to 2 and damping 0.85, the first round leaves 0.15 on node 1 and 0.85 on node 2.
    for (NodeId s : seeds) next[s] += (1.0 - d) / n;
    for (const auto& [v, s] : current) {
      std::uint64_t k = graph.out_degree(v);
      cancel.tick(1 + k);
      if (k > 0) {
        scratch.clear();
        graph.extend_neighbors(v, scratch);
        for (NodeId w : scratch) next[w] += s * d / static_cast<double>(k);
      } else {
        // A node without out-edges hands its damped score back to the seeds; otherwise that part
        // of the total would vanish each round. In the example, round two returns 0.85 * 0.85 =
        // 0.7225 to node 1, giving 0.8725 there and 0.1275 on node 2.
        for (NodeId seed : seeds) next[seed] += s * d / n;
      }
    }
    double change = 0.0;
    for (const auto& [v, x] : next) {
      auto c = current.find(v);
      change += std::fabs(x - (c == current.end() ? 0.0 : c->second));
    }
    // A node held in the last round but not reached in this one has dropped to zero, so its whole
    // old score counts as change.
    for (const auto& [v, x] : current) {
      if (!next.contains(v)) change += x;
    }
    current.swap(next);
    if (change < config.tolerance) break;
  }
  std::vector<std::pair<double, NodeId>> ranked;
  ranked.reserve(current.size());
  for (const auto& [v, s] : current) ranked.emplace_back(s, v);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // NaN needs its own branch: compared with > alone it would look equal to every score and break
    // the strict weak ordering std::sort requires.
    bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<NodeId> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.second);
  return out;
}

// Keeps all queries in one list and, level by level, ranks around the best unprocessed ones,
// collects their top nodes and appends follow-ups. With a limit of 3 and five follow-ups from the
// primer, the next level takes three of them, and the level after takes the remaining two before
// one newer query.
std::vector<NodeId> run_drift(const std::string& query, const AlgorithmGraph& graph,
                              const std::vector<NodeId>& communities, const DriftContext& context,
                              const DriftConfig& config) {
  struct QueryNode {
    std::uint64_t id;
    std::vector<NodeId> seeds;
    double priority;
    bool processed = false;
  };
  std::vector<QueryNode> tree;
  auto add = [&](const std::vector<FollowUpQuery>& queries) {
    for (const auto& q : queries) tree.push_back({tree.size() + 1, q.seeds, q.score});
  };
  add(context.primer(query, communities));
  std::unordered_set<NodeId> answer;
  for (std::uint32_t level = 0; level < config.n_depth; ++level) {
    // These pointers lead into tree, and add() may reallocate it. They are valid only until the
    // add() at the end of the level, so they are collected again at each level.
    std::vector<QueryNode*> pending;
    for (auto& q : tree) {
      if (!q.processed) pending.push_back(&q);
    }
    if (pending.empty()) break;
    // Stable, so queries of equal priority run in the order they were added; NaN priorities go
    // last.
    std::stable_sort(pending.begin(), pending.end(), [](const QueryNode* a, const QueryNode* b) {
      bool an = std::isnan(a->priority), bn = std::isnan(b->priority);
      if (an != bn) return bn;
      return !an && a->priority > b->priority;
    });
    std::vector<QueryNode*> selected;
    for (std::size_t i = 0; i < pending.size() && i < config.max_queries_per_level; ++i) {
      // A NaN priority fails this comparison and is not run.
      if (pending[i]->priority >= config.min_query_score) selected.push_back(pending[i]);
    }
    // Nothing was run, so no follow-ups would be added and later levels would find the same
    // queries again.
    if (selected.empty()) break;
    std::vector<NodeId> level_nodes;
    for (QueryNode* q : selected) {
      auto ranking = local_ranking(graph, q->seeds, config);
      for (std::size_t i = 0; i < ranking.size() && i < config.top_k_nodes; ++i) {
        // The set removes nodes found by several queries, while level_nodes keeps the repeats for
        // follow_up to count.
        answer.insert(ranking[i]);
        level_nodes.push_back(ranking[i]);
      }
      // Without this mark the query would be chosen again at the next level.
      q->processed = true;
    }
    add(context.follow_up(level_nodes, level + 1));
  }
  std::vector<NodeId> out(answer.begin(), answer.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The first 5 labels by score descending (ties by ascending label).
std::vector<NodeId> top_labels(const std::map<NodeId, std::uint64_t>& scores) {
  std::vector<std::pair<std::uint64_t, NodeId>> ordered;
  for (const auto& [label, s] : scores) ordered.emplace_back(s, label);
  // The map yields labels in ascending order, and the stable sort is what preserves it between
  // equal scores.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<NodeId> out;
  for (std::size_t i = 0; i < ordered.size() && i < 5; ++i) out.push_back(ordered[i].second);
  return out;
}

// The shared fields: base, query, one node list and up to two counts.
class DriftAccumulatorBase : public engine::Accumulator {
 public:
  DriftAccumulatorBase(StoredGraphLoaderPtr loader, bool regional) : base_(std::move(loader)), regional_(regional) {}

  // DriftSearchAccumulator { base, query, top_communities, n_depth } or
  // RegionalDriftAccumulator { base, query, n_depth, seeds, hops }.
  void fmt_debug(engine::DebugWriter& w) const override {
    engine::DebugStruct s(w, regional_ ? "RegionalDriftAccumulator" : "DriftSearchAccumulator");
    debug_base_field(s, base_);
    s.field("query", debug_opt_text(query_));
    std::string list = engine::debug_optional(list_, engine::debug_u64s);
    if (regional_) {
      // The printed order differs from the stored one: for the regional form, first_count_ holds
      // the hops and second_count_ the depth.
      s.field("n_depth", debug_opt_u32(second_count_)).field("seeds", list).field("hops", debug_opt_u32(first_count_));
    } else {
      s.field("top_communities", list).field("n_depth", debug_opt_u32(first_count_));
    }
    s.finish();
  }

  // Reads the function's own arguments from row 0 of each batch. A field is set once and then
  // kept; while it is null or unreadable it stays open for a later batch.
  void update_batch(const arrow::ArrayVector& values) override {
    // The two positions come directly after the function's own arguments, which end at 4 for
    // drift_search and at 5 for regional_drift.
    base_.update_batch(values, regional_ ? 6 : 5, regional_ ? 7 : 6);
    if (values.size() >= 3 && !query_ && values[2]->length() > 0 && values[2]->type_id() == arrow::Type::Utf8 &&
        values[2]->is_valid(0)) {
      query_ = std::string(values[2]->as<arrow::StringArray>().value(0));
    }
    if (values.size() >= 4 && !list_ && values[3]->length() > 0) list_ = read_u64_list_at(*values[3], 0);
    auto count_at = [&](std::size_t pos, std::optional<std::uint32_t>& field) {
      if (values.size() > pos && !field && values[pos]->length() > 0) {
        auto v = read_u64_at(*values[pos], 0);
        // A count that does not fit 32 bits is ignored, not truncated, so evaluate() falls back to
        // its default.
        if (v && *v < 4294967296ull) field = static_cast<std::uint32_t>(*v);
      }
    };
    count_at(4, first_count_);
    if (regional_) count_at(5, second_count_);
  }

  // Reads the columns in the order state() writes them: four from base_, then query, list and
  // counts. Values already held win over those in the incoming states.
  void merge_batch(const arrow::ArrayVector& states) override {
    base_.merge_batch(states, 2, 3);
    if (states.size() >= 5 && !query_ && states[4]->type_id() == arrow::Type::Utf8) {
      const auto& s = states[4]->as<arrow::StringArray>();
      for (std::int64_t i = 0; i < s.length(); ++i) {
        if (s.is_valid(i)) {
          query_ = std::string(s.value(i));
          break;
        }
      }
    }
    if (states.size() >= 6 && !list_ && states[5]->type_id() == arrow::Type::List) {
      const auto& l = states[5]->as<arrow::ListArray>();
      for (std::int64_t i = 0; i < l.length(); ++i) {
        // A null means that partition saw no list, so the search goes on. An empty list is
        // accepted as a value.
        if (l.is_null(i)) continue;
        auto e = l.value_slice(i);
        if (e->type_id() != arrow::Type::UInt64) continue;
        auto v = e->as<arrow::UInt64Array>().values();
        list_ = std::vector<NodeId>(v.begin(), v.end());
        break;
      }
    }
    if (states.size() >= 7 && !first_count_) first_count_ = state_u32(states, 6);
    if (regional_ && states.size() >= 8 && !second_count_) second_count_ = state_u32(states, 7);
  }

  // The order must match both merge_batch and the fields declared in the two udf functions: seven
  // columns for drift_search, eight for regional_drift.
  std::vector<ScalarValue> state() override {
    auto out = base_.state();
    out.push_back(ScalarValue::utf8(query_));
    out.push_back(list_ ? u64_list_value(*list_) : null_u64_list());
    out.push_back(ScalarValue::uint32(first_count_));
    if (regional_) out.push_back(ScalarValue::uint32(second_count_));
    return out;
  }

  std::size_t size() const override {
    return 96 + base_.dynamic_size() + (query_ ? query_->capacity() : 0) +
           (regional_ && list_ ? 8 * list_->capacity() : 0);
  }

 protected:
  GraphAccumulatorBase base_;
  bool regional_;
  std::optional<std::string> query_;
  std::optional<std::vector<NodeId>> list_;      // top_communities, or the seeds
  std::optional<std::uint32_t> first_count_;     // n_depth, or the hops
  std::optional<std::uint32_t> second_count_;    // n_depth of regional_drift
};

// Searches the whole graph, starting from the communities given by the caller or else the five
// largest.
class DriftSearchAccumulator final : public DriftAccumulatorBase {
 public:
  explicit DriftSearchAccumulator(StoredGraphLoaderPtr loader) : DriftAccumulatorBase(std::move(loader), false) {}

  ScalarValue evaluate() override {
    // Without rows or a query the answer is an empty list, not null.
    if (base_.source_rows() == 0 || !query_) return u64_list_value({});
    auto graph = base_.build_graph({}, 0);
    std::vector<NodeId> nodes;
    // Both ends of each edge are taken, so a node that only receives edges gets a label too.
    // Sorting and removing repeats then gives propagate_labels a fixed order.
    base_.for_each_edge([&](std::uint64_t, NodeId s, NodeId t) {
      nodes.push_back(s);
      nodes.push_back(t);
    });
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    LabelMap labels = propagate_labels(*graph, nodes);
    std::vector<NodeId> communities;
    if (list_) {
      // The given values are compared with labels, and a label is the id of some node, not a
      // running number.
      communities = *list_;
    } else {
      std::map<NodeId, std::uint64_t> sizes;
      // Counts the nodes per label, so top_labels returns the largest communities.
      for (const auto& entry : labels) ++sizes[entry.second];
      communities = top_labels(sizes);
    }
    DriftConfig config;
    config.n_depth = first_count_.value_or(0);
    CommunityDriftContext context(*graph, labels);
    return u64_list_value(run_drift(*query_, *graph, communities, context, config));
  }
};

// Labels only the region within some hops of the seeds, then starts from its best-scoring
// communities.
class RegionalDriftAccumulator final : public DriftAccumulatorBase {
 public:
  explicit RegionalDriftAccumulator(StoredGraphLoaderPtr loader) : DriftAccumulatorBase(std::move(loader), true) {}

  ScalarValue evaluate() override {
    if (base_.source_rows() == 0 || !list_ || !query_ || list_->empty()) return u64_list_value({});
    const auto& seeds = *list_;
    const std::uint32_t hops = first_count_.value_or(1);
    auto graph = base_.build_graph(seeds, hops);
    std::unordered_set<NodeId> region(seeds.begin(), seeds.end());
    // Records the order in which nodes were reached. The region set has no fixed order, and
    // propagate_labels depends on the order it is given.
    std::vector<NodeId> region_order;
    // The region set already holds the seeds, so a second set is needed to list repeated seeds
    // once.
    std::unordered_set<NodeId> placed;
    for (NodeId s : seeds) {
      if (placed.insert(s).second) region_order.push_back(s);
    }
    constexpr std::size_t kRegionLimit = 50000;
    std::vector<NodeId> frontier(seeds), next, scratch;
    for (std::uint32_t h = 0; h < hops && region.size() < kRegionLimit; ++h) {
      next.clear();
      for (NodeId u : frontier) {
        // Reaching the limit leaves only the innermost loop below; this test ends the rest of the
        // frontier, and the outer condition ends the hops. The region passes the limit only when
        // the seeds alone do.
        if (region.size() >= kRegionLimit) break;
        scratch.clear();
        graph->extend_neighbors(u, scratch);
        engine::check_cancelled_here();
        for (NodeId v : scratch) {
          if (region.insert(v).second) {
            region_order.push_back(v);
            next.push_back(v);
            if (region.size() >= kRegionLimit) break;
          }
        }
      }
      frontier.swap(next);
      if (frontier.empty()) break;
    }
    LabelMap labels = propagate_labels(*graph, region_order);
    std::map<NodeId, std::uint64_t> scores;
    for (NodeId s : seeds) {
      // Each seed adds 10 to its community, on top of the out-degrees added below. A community
      // with one seed and out-degrees summing to 4 scores 14, so one without seeds needs at least
      // 15 to rank before it.
      auto it = labels.find(s);
      if (it != labels.end()) scores[it->second] += 10;
    }
    for (const auto& [node, label] : labels) scores[label] += graph->out_degree(node);
    DriftConfig config;
    // Here one level runs when no depth is given, while drift_search then runs none.
    config.n_depth = second_count_.value_or(1);
    CommunityDriftContext context(*graph, labels);
    return u64_list_value(run_drift(*query_, *graph, top_labels(scores), context, config));
  }
};

}  // namespace

// The extra fields follow the base state in the order DriftAccumulatorBase::state() pushes them; a
// change there needs the same change here.
UdafPtr drift_search_udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "drift_search", type_path("drift_search", "DriftSearchUDF"), u64_list_type(),
      base_state_with({std::make_shared<arrow::Field>("query", arrow::utf8()),
                       std::make_shared<arrow::Field>("top_communities", u64_list_type()),
                       std::make_shared<arrow::Field>("n_depth", arrow::uint32())}),
      [loader] { return std::make_unique<DriftSearchAccumulator>(loader); });
}

// The hops come before the depth, as in the arguments and in state(), and the regional form alone
// has the eighth column.
UdafPtr regional_drift_udf(StoredGraphLoaderPtr loader) {
  return std::make_shared<GraphAggregateUDF>(
      "regional_drift", type_path("drift_search", "RegionalDriftUDF"), u64_list_type(),
      base_state_with({std::make_shared<arrow::Field>("query", arrow::utf8()),
                       std::make_shared<arrow::Field>("seeds", u64_list_type()),
                       std::make_shared<arrow::Field>("hops", arrow::uint32()),
                       std::make_shared<arrow::Field>("n_depth", arrow::uint32())}),
      [loader] { return std::make_unique<RegionalDriftAccumulator>(loader); });
}

}  // namespace vedirivire::core::sql::graph_udf::drift_search
