// Graph aggregates against counts and figures computed here: triangles by brute
// force over node triples, answers of a graph with its node ids renamed, and the
// modularity a plain first level of Louvain local moving reaches.

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "core/sql/graph_udf/graph_table_functions.h"
#include "graph_fixture.h"

namespace vedirivire::core::sql::graph_test::invariance {
namespace {

using E = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::vector<EdgeRow> rows_of(const E& edges) {
  std::vector<EdgeRow> out;
  for (const auto& [s, d] : edges) out.push_back({1, s, d});
  return out;
}

std::uint64_t triangles(const E& edges, bool split = false) {
  GraphSession session;
  session.edges("e", rows_of(edges), split);
  return session.column("SELECT graph_triangle_count(s, d) FROM e")->as<arrow::UInt64Array>().value(0);
}

struct Rng {
  std::uint64_t x;
  std::uint64_t next(std::uint64_t bound) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % bound;
  }
};

// A random graph on `nodes` ids spread far apart (so that renaming changes their
// order), acyclic when every edge runs from the lower hidden rank to the higher.
E random_graph(std::uint64_t seed, int nodes, int edges, bool acyclic) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
  std::vector<std::int64_t> id(static_cast<std::size_t>(nodes));
  for (int i = 0; i < nodes; ++i) id[static_cast<std::size_t>(i)] = 1000 + 37 * i;
  for (std::size_t i = id.size(); i > 1; --i) std::swap(id[i - 1], id[rng.next(i)]);  // hidden rank -> id
  E out;
  for (int k = 0; k < edges; ++k) {
    auto a = static_cast<std::size_t>(rng.next(static_cast<std::uint64_t>(nodes)));
    auto b = static_cast<std::size_t>(rng.next(static_cast<std::uint64_t>(nodes)));
    if (acyclic && a > b) std::swap(a, b);
    out.emplace_back(id[a], id[b]);
  }
  return out;
}

// New names for the ids of the edges: reversed and shuffled.
std::map<std::int64_t, std::int64_t> renaming(const E& edges, std::uint64_t seed) {
  std::set<std::int64_t> ids;
  for (const auto& [s, d] : edges) ids.insert({s, d});
  std::vector<std::int64_t> to(ids.begin(), ids.end());
  Rng rng{seed + 11};
  for (std::size_t i = to.size(); i > 1; --i) std::swap(to[i - 1], to[rng.next(i)]);
  std::map<std::int64_t, std::int64_t> name;
  std::size_t k = 0;
  for (std::int64_t id : ids) name[id] = 100000 - to[k++];
  return name;
}

// The same edges, in the same order, with ids renamed.
E renamed(const E& edges, std::uint64_t seed) {
  auto name = renaming(edges, seed);
  E out;
  for (const auto& [s, d] : edges) out.emplace_back(name[s], name[d]);
  return out;
}

// Node triples of the undirected graph joined pairwise.
std::uint64_t undirected_triangles(const E& edges) {
  std::set<std::pair<std::int64_t, std::int64_t>> adj;
  std::set<std::int64_t> nodes;
  for (const auto& [s, d] : edges) {
    if (s == d) continue;
    adj.insert({s, d});
    adj.insert({d, s});
    nodes.insert({s, d});
  }
  std::vector<std::int64_t> v(nodes.begin(), nodes.end());
  std::uint64_t n = 0;
  for (std::size_t a = 0; a < v.size(); ++a)
    for (std::size_t b = a + 1; b < v.size(); ++b)
      for (std::size_t c = b + 1; c < v.size(); ++c)
        n += adj.count({v[a], v[b]}) && adj.count({v[b], v[c]}) && adj.count({v[a], v[c]});
  return n;
}

TEST(GraphTriangles, WorkedCounts) {
  struct Case {
    const char* name;
    E edges;
    std::uint64_t want;
  } cases[] = {
      {"ordered triangle", {{1, 2}, {2, 3}, {1, 3}}, 1},
      {"the same with ids reversed", {{3, 2}, {2, 1}, {3, 1}}, 1},
      {"edges ordered another way", {{2, 1}, {3, 2}, {3, 1}}, 1},
      {"directed cycle", {{1, 2}, {2, 3}, {3, 1}}, 0},
      {"cycle with one edge doubled back", {{1, 2}, {2, 3}, {3, 1}, {1, 3}}, 1},
      {"all six edges", {{1, 2}, {2, 1}, {2, 3}, {3, 2}, {1, 3}, {3, 1}}, 1},
      {"self-loops", {{1, 1}, {1, 2}, {2, 1}}, 0},
      {"repeated edges", {{1, 2}, {1, 2}, {2, 3}, {1, 3}}, 1},
      {"two triangles sharing an edge", {{5, 1}, {5, 9}, {1, 9}, {9, 7}, {1, 7}}, 2},
      {"no rows", {}, 0},
  };
  for (const auto& c : cases) {
    for (bool split : {false, true})
      EXPECT_EQ(triangles(c.edges, split), c.want) << c.name << (split ? " (split)" : "");
  }
}

TEST(GraphTriangles, AcyclicGraphsCountTheUndirectedTrianglesWhateverTheIds) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    E edges = random_graph(seed, 30, 150, true);
    const std::uint64_t want = undirected_triangles(edges);
    ASSERT_GT(want, 10u) << seed;
    EXPECT_EQ(triangles(edges), want) << seed;
    EXPECT_EQ(triangles(renamed(edges, seed)), want) << seed;
  }
}

TEST(GraphTriangles, GraphsWithCyclesCountTheSameUnderRenaming) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    E edges = random_graph(seed, 25, 120, false);
    // Triples joined pairwise where one node has edges to both others.
    std::set<std::pair<std::int64_t, std::int64_t>> arc;
    std::set<std::int64_t> nodes;
    for (const auto& [s, d] : edges) {
      if (s != d) arc.insert({s, d});
      nodes.insert({s, d});
    }
    auto joined = [&](std::int64_t a, std::int64_t b) { return arc.count({a, b}) || arc.count({b, a}); };
    auto leads = [&](std::int64_t a, std::int64_t b, std::int64_t c) { return arc.count({a, b}) && arc.count({a, c}); };
    std::vector<std::int64_t> v(nodes.begin(), nodes.end());
    std::uint64_t want = 0, cycles = 0;
    for (std::size_t a = 0; a < v.size(); ++a)
      for (std::size_t b = a + 1; b < v.size(); ++b)
        for (std::size_t c = b + 1; c < v.size(); ++c) {
          if (!joined(v[a], v[b]) || !joined(v[b], v[c]) || !joined(v[a], v[c])) continue;
          if (leads(v[a], v[b], v[c]) || leads(v[b], v[a], v[c]) || leads(v[c], v[a], v[b])) {
            ++want;
          } else {
            ++cycles;
          }
        }
    EXPECT_EQ(triangles(edges), want) << seed;
    EXPECT_EQ(triangles(renamed(edges, seed)), want) << seed;
    EXPECT_EQ(undirected_triangles(edges), want + cycles) << seed;
  }
}

// Zachary's karate club: 34 members, 78 ties.
const E& karate_club() {
  static const E edges = [] {
    const std::vector<std::vector<int>> ties = {
        {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 17, 19, 21, 31},
        {2, 3, 7, 13, 17, 19, 21, 30},
        {3, 7, 8, 9, 13, 27, 28, 32},
        {7, 12, 13},
        {6, 10},
        {6, 10, 16},
        {16},
        {},
        {30, 32, 33},
        {33},
        {},
        {},
        {},
        {33},
        {32, 33},
        {32, 33},
        {},
        {},
        {32, 33},
        {33},
        {32, 33},
        {},
        {32, 33},
        {25, 27, 29, 32, 33},
        {25, 27, 31},
        {31},
        {29, 33},
        {33},
        {31, 33},
        {32, 33},
        {32, 33},
        {32, 33},
        {33},
    };
    E out;
    for (std::size_t a = 0; a < ties.size(); ++a)
      for (int b : ties[a]) out.emplace_back(static_cast<std::int64_t>(a), b);
    return out;
  }();
  return edges;
}

TEST(GraphTriangles, KarateClubHas45) {
  ASSERT_EQ(karate_club().size(), 78u);
  EXPECT_EQ(undirected_triangles(karate_club()), 45u);
  EXPECT_EQ(triangles(karate_club()), 45u);
  E reversed;
  for (const auto& [s, d] : karate_club()) reversed.emplace_back(d, s);
  EXPECT_EQ(triangles(reversed), 45u);
}

// Modularity of a partition of the undirected graph, each row an edge of weight 1.
double modularity(const E& edges, const Lists& parts) {
  std::map<std::int64_t, std::size_t> of;
  for (std::size_t c = 0; c < parts.size(); ++c) {
    for (NodeId n : parts[c]) of[static_cast<std::int64_t>(n)] = c;
  }
  std::vector<double> degree(parts.size(), 0.0), inside(parts.size(), 0.0);
  for (const auto& [s, d] : edges) {
    degree[of.at(s)] += 1;
    degree[of.at(d)] += 1;
    if (of.at(s) == of.at(d)) inside[of.at(s)] += 1;
  }
  const double m = static_cast<double>(edges.size());
  double q = 0;
  for (std::size_t c = 0; c < parts.size(); ++c) q += inside[c] / m - (degree[c] / (2 * m)) * (degree[c] / (2 * m));
  return q;
}

// A plain first level of Louvain: every node alone, then sweeps over the nodes in
// order of first sight, each moved to the neighbouring community of the largest
// gain k_i,d - tot_d k_i / 2m when that beats staying, until a sweep moves nothing.
Lists first_level_louvain(const E& edges) {
  std::map<std::int64_t, std::size_t> index;
  std::vector<std::int64_t> ids;
  auto idx = [&](std::int64_t id) {
    auto [it, fresh] = index.emplace(id, ids.size());
    if (fresh) ids.push_back(id);
    return it->second;
  };
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  for (const auto& [s, d] : edges) {
    std::size_t i = idx(s);
    ends.emplace_back(i, idx(d));
  }
  const std::size_t n = ids.size();
  std::vector<std::vector<std::size_t>> adj(n);
  std::vector<double> k(n, 0.0);
  for (auto [i, j] : ends) {
    adj[i].push_back(j);
    adj[j].push_back(i);
    k[i] += 1;
    k[j] += 1;
  }
  const double two_m = 2.0 * static_cast<double>(edges.size());
  std::vector<std::size_t> community(n);
  std::iota(community.begin(), community.end(), 0);
  std::vector<double> tot(k);
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = community[i];
      tot[c] -= k[i];
      std::map<std::size_t, double> link;
      for (std::size_t j : adj[i]) {
        if (j != i) link[community[j]] += 1;
      }
      std::size_t best = c;
      double best_gain = link[c] - tot[c] * k[i] / two_m;
      for (const auto& [d, w] : link) {
        const double gain = w - tot[d] * k[i] / two_m;
        if (gain > best_gain + 1e-12) {
          best = d;
          best_gain = gain;
        }
      }
      community[i] = best;
      tot[best] += k[i];
      moved = moved || best != c;
    }
  }
  std::map<std::size_t, std::vector<NodeId>> groups;
  for (std::size_t i = 0; i < n; ++i) groups[community[i]].push_back(static_cast<NodeId>(ids[i]));
  Lists out;
  for (auto& [c, members] : groups) {
    std::sort(members.begin(), members.end());
    out.push_back(members);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Lists louvain(const E& edges) {
  GraphSession session;
  session.edges("e", rows_of(edges));
  return sorted_lists(*session.column("SELECT graph_louvain_communities(s, d) FROM e"));
}

// Groups of `size` nodes with dense ties inside and a few across.
E planted_groups(std::uint64_t seed, int groups, int size) {
  Rng rng{seed * 0x2545F4914F6CDD1Dull + 3};
  E out;
  const int n = groups * size;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) {
      const bool same = a / size == b / size;
      if (rng.next(1000) < (same ? 300u : 15u)) out.emplace_back(a, b);
    }
  for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[rng.next(i)]);
  return out;
}

// A dependency graph: each package depends on a few earlier ones, popular ones
// more often; the edges listed by dependent, the latest first.
E dependency_graph(std::uint64_t seed, int packages) {
  Rng rng{seed * 0xD1B54A32D192ED03ull + 5};
  std::vector<std::int64_t> popular = {0};
  std::vector<std::vector<std::int64_t>> deps(static_cast<std::size_t>(packages));
  const int counts[] = {0, 1, 1, 2, 3, 5, 8};
  for (int v = 1; v < packages; ++v) {
    std::set<std::int64_t> chosen;
    for (int k = counts[rng.next(7)]; k > 0; --k) chosen.insert(popular[rng.next(popular.size())]);
    deps[static_cast<std::size_t>(v)].assign(chosen.begin(), chosen.end());
    popular.insert(popular.end(), chosen.begin(), chosen.end());
    popular.push_back(v);
  }
  E out;
  for (int v = packages - 1; v > 0; --v) {
    for (std::int64_t d : deps[static_cast<std::size_t>(v)]) out.emplace_back(v, d);
  }
  return out;
}

TEST(GraphLouvain, ReachesTheModularityOfAPlainFirstLevel) {
  struct Case {
    std::string name;
    E edges;
  };
  std::vector<Case> cases = {{"karate club", karate_club()}};
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    cases.push_back({"planted groups " + std::to_string(seed), planted_groups(seed, 12, 15)});
    cases.push_back({"dependency graph " + std::to_string(seed), dependency_graph(seed, 600)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double want = modularity(c.edges, first_level_louvain(c.edges));
    ASSERT_GT(want, 0.2);
    EXPECT_NEAR(modularity(c.edges, louvain(c.edges)), want, 1e-6);
    // Renamed ids, edges in the same order: the same division, renamed.
    E renamed_edges = renamed(c.edges, 3);
    EXPECT_NEAR(modularity(renamed_edges, louvain(renamed_edges)), want, 1e-6);
  }
  // Zachary's club in the order of its ties: nine groups at Q 0.3110.
  EXPECT_NEAR(modularity(karate_club(), louvain(karate_club())), 0.31098, 5e-5);
}

// graph_louvain over a stored graph moves nodes as graph_louvain_communities does:
// over both directions of every edge (it used the out-edges alone, so a node that
// only receives edges never moved).
TEST(GraphLouvain, TheTableFunctionDividesAsTheAggregate) {
  namespace gtf = graph_udf::graph_table_functions;
  std::vector<E> graphs = {karate_club(),
                           dependency_graph(1, 300),
                           planted_groups(1, 8, 10),
                           {{1, 2}, {1, 3}, {2, 3}, {4, 5}, {4, 6}, {5, 6}, {3, 4}}};
  for (std::size_t g = 0; g < graphs.size(); ++g) {
    SCOPED_TRACE(g);
    // The stored graph lists each node's out-edges in ascending node order.
    E edges = graphs[g];
    std::sort(edges.begin(), edges.end());
    std::vector<graph_algo::Edge> pairs;
    for (const auto& [s, d] : edges) pairs.emplace_back(static_cast<NodeId>(s), static_cast<NodeId>(d));
    graph_algo::AdjacencyMapGraph stored(pairs);
    auto batch = gtf::run_traversal(gtf::GraphTraversalKind::Louvain, stored, gtf::GraphTraversalParams{});
    const auto& node = batch->column(0)->as<arrow::UInt64Array>();
    const auto& community = batch->column(1)->as<arrow::UInt64Array>();
    std::map<NodeId, std::vector<NodeId>> by;
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) by[community.value(i)].push_back(node.value(i));
    Lists divided;
    for (auto& [c, members] : by) divided.push_back(members);
    std::sort(divided.begin(), divided.end());
    EXPECT_EQ(divided, louvain(edges));
    const double q = modularity(edges, divided);
    EXPECT_NEAR(q, modularity(edges, first_level_louvain(edges)), 1e-6);
  }
}

// What a graph aggregate answers, in a form that renaming can be applied to: scores
// by node, or the division of the nodes into groups.
struct Answer {
  std::map<NodeId, double> scores;
  std::set<std::set<NodeId>> groups;
  bool operator==(const Answer&) const = default;
};

Answer answer_of(const std::string& call, const arrow::Array& col) {
  Answer a;
  auto group_by_label = [&](const Pairs& p) {
    std::map<NodeId, std::set<NodeId>> by;
    for (const auto& [node, label] : p) by[label].insert(node);
    for (auto& [label, members] : by) a.groups.insert(members);
  };
  if (call.find("communities") != std::string::npos || call.find("propagation") != std::string::npos) {
    for (const auto& l : sorted_lists(col)) a.groups.insert(std::set<NodeId>(l.begin(), l.end()));
  } else if (call.find("strongly") != std::string::npos || call.find("degree") != std::string::npos) {
    if (call.find("degree") != std::string::npos) {
      for (const auto& [node, degree] : pairs(col)) a.scores[node] = static_cast<double>(degree);
    } else {
      group_by_label(pairs(col));
    }
  } else if (call.find("connected_components") != std::string::npos) {
    auto flat = u64s(col);
    Pairs p;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) p.emplace_back(flat[i], flat[i + 1]);
    group_by_label(p);
  } else {
    for (const auto& [node, score] : node_scores(col)) a.scores[node] = score;
  }
  return a;
}

Answer renamed_answer(const Answer& a, const std::map<std::int64_t, std::int64_t>& name) {
  auto to = [&](NodeId n) { return static_cast<NodeId>(name.at(static_cast<std::int64_t>(n))); };
  Answer out;
  for (const auto& [n, v] : a.scores) out.scores[to(n)] = v;
  for (const auto& g : a.groups) {
    std::set<NodeId> r;
    for (NodeId n : g) r.insert(to(n));
    out.groups.insert(r);
  }
  return out;
}

// (Label propagation is left out: among equally common labels it takes the smallest
// id, a tie that no rule blind to ids can break on a symmetric graph.)
TEST(GraphRenaming, AggregatesAnswerARenamedGraphWithTheRenamedAnswer) {
  const char* calls[] = {
      "graph_pagerank(s, d)",
      "graph_betweenness_centrality(s, d)",
      "graph_closeness_centrality(s, d)",
      "graph_degree_centrality(s, d)",
      "graph_connected_components(s, d)",
      "graph_strongly_connected_components(s, d)",
      "graph_louvain_communities(s, d)",
      "graph_leiden_communities(s, d)",
  };
  std::vector<E> graphs = {karate_club(), planted_groups(2, 6, 8), random_graph(4, 40, 90, false),
                           dependency_graph(2, 120)};
  for (std::size_t g = 0; g < graphs.size(); ++g) {
    const E& edges = graphs[g];
    auto name = renaming(edges, g + 1);
    E other;
    for (const auto& [s, d] : edges) other.emplace_back(name[s], name[d]);
    GraphSession session;
    session.edges("e", rows_of(edges));
    GraphSession renamed_session;
    renamed_session.edges("e", rows_of(other));
    for (const char* call : calls) {
      SCOPED_TRACE(std::string(call) + " on graph " + std::to_string(g));
      Answer a = answer_of(call, *session.column(std::string("SELECT ") + call + " FROM e"));
      Answer b = answer_of(call, *renamed_session.column(std::string("SELECT ") + call + " FROM e"));
      ASSERT_FALSE(a.scores.empty() && a.groups.empty());
      Answer want = renamed_answer(a, name);
      EXPECT_EQ(b.groups, want.groups);
      ASSERT_EQ(b.scores.size(), want.scores.size());
      for (const auto& [n, v] : want.scores) EXPECT_NEAR(b.scores.at(n), v, 1e-9) << n;
    }
  }
}

// Community aggregates number and visit nodes in the order the edges come: over a
// table of many partitions they read the partitions one after another, in one phase,
// and answer as over the same rows in one partition, at every run.
TEST(GraphRowOrder, CommunitiesFollowTheRowsOfAllPartitionsInOrder) {
  const E edges = random_graph(9, 300, 1200, false);
  GraphSession whole;
  whole.edges("e", rows_of(edges));
  GraphSession split;
  split.edges("e", rows_of(edges), true);
  auto physical_plan = [&](const std::string& sql) {
    std::string text;
    for (const auto& b : split.ctx().sql("EXPLAIN " + sql).collect())
      for (std::int64_t r = 0; r < b->num_rows(); ++r) text += b->column(1)->as<arrow::StringArray>().value(r);
    return text;
  };
  for (const char* call : {"graph_louvain_communities(s, d)", "graph_leiden_communities(s, d)"}) {
    SCOPED_TRACE(call);
    const std::string sql = std::string("SELECT ") + call + " FROM e";
    const Lists want = sorted_lists(*whole.column(sql));
    ASSERT_GT(want.size(), 1u);
    for (int run = 0; run < 4; ++run) EXPECT_EQ(sorted_lists(*split.column(sql)), want) << "run " << run;
    const std::string text = physical_plan(std::string("SELECT g, ") + call + " FROM e GROUP BY g");
    EXPECT_NE(text.find("AggregateExec: mode=Single,"), std::string::npos) << text;
    EXPECT_NE(text.find("InputOrderExec"), std::string::npos) << text;
    EXPECT_EQ(text.find("Partial"), std::string::npos) << text;
    EXPECT_EQ(text.find("RepartitionExec"), std::string::npos) << text;
  }
  // Other aggregates keep their two phases.
  EXPECT_NE(physical_plan("SELECT count(s) FROM e").find("mode=Partial"), std::string::npos);
}

}  // namespace
}  // namespace vedirivire::core::sql::graph_test::invariance
