// The graph traversal table functions: literal arguments, the seven traversals on
// small graphs, and end to end over database edge tables of a SQL session
// (stored graphs of the graph aggregates included).

#include "core/sql/graph_udf/graph_table_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

#include "core/sql/session.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/logical/expr.h"
#include "support/scoped_env.h"

namespace vedirivire::core::sql::graph_udf::graph_table_functions {
namespace {

using engine::ScalarValue;
using graph_algo::AdjacencyMapGraph;
using graph_algo::Edge;

// Builds a bare literal node by hand, with no SQL text behind it. The test therefore chooses the
// exact scalar type that parse_params sees, such as int16 where a float is expected, which a
// parsed statement might widen first.
engine::ExprPtr literal_expr(ScalarValue v) {
  auto e = std::make_shared<engine::Expr>();
  e->kind = engine::ExprKind::Literal;
  e->value = std::move(v);
  return e;
}
engine::ExprPtr text(const char* s) { return literal_expr(ScalarValue::utf8(s)); }
engine::ExprPtr int64(std::int64_t v) { return literal_expr(ScalarValue::int64(v)); }

// Gives the refusal's message, or "no error" when the arguments are accepted. The parsed
// parameters are dropped. Only base::Error is caught, so another kind of exception fails the test
// instead of passing for a refusal.
std::string plan_error(GraphTraversalKind kind, const std::vector<engine::ExprPtr>& args) {
  try {
    parse_params(kind, args);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(GraphTableArguments, DefaultsNamesAndRefusals) {
  // With the table name alone the seed list is empty, one hop is walked and the backing mode is
  // left to Auto.
  auto p = parse_params(GraphTraversalKind::Neighbors, {text("e")});
  EXPECT_EQ(p.table, "e");
  EXPECT_TRUE(p.seeds.empty());
  EXPECT_EQ(p.hops, 1u);
  EXPECT_EQ(p.mode, GraphBackingMode::Auto);

  // Seed text is read leniently: spaces are trimmed, a leading plus is accepted and the empty item
  // between two commas is skipped, so " 1, +2,,3 " gives 1, 2, 3. The mode is trimmed too and
  // matched without regard to case. The seventh argument is surplus and must not cause an error.
  p = parse_params(GraphTraversalKind::Subgraph, {text("e"), text(" 1, +2,,3 "), int64(3), text(" In-Memory "),
                                                  text("a"), text("b"), text("ignored")});
  EXPECT_EQ(p.seeds, (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(p.hops, 3u);
  EXPECT_EQ(p.mode, GraphBackingMode::InMemory);
  EXPECT_EQ(p.source_col, "a");
  EXPECT_EQ(p.target_col, "b");
  // 4294967295 is the largest unsigned 32-bit number and must arrive unchanged. The empty seed
  // text before it is accepted as well.
  EXPECT_EQ(parse_params(GraphTraversalKind::Neighbors, {text("e"), text(""), int64(4294967295)}).hops, 4294967295u);
  // An integer literal keeps its 64 bits and is reread as unsigned, so -1 becomes
  // 18446744073709551615. Quoted digits follow another rule: the text '1,-2' is among the refusals
  // below.
  EXPECT_EQ(parse_params(GraphTraversalKind::Neighbors, {text("e"), int64(-1)}).seeds,
            (std::vector<NodeId>{18446744073709551615ull}));
  // Damping may come as quoted text with spaces around it. The value 0.5 has an exact binary form,
  // so plain equality is enough.
  EXPECT_EQ(parse_params(GraphTraversalKind::PageRank, {text("e"), text(" 0.5 ")}).damping, 0.5);
  // A path's end points are read as seeds are: an integer, or its digits quoted.
  for (auto kind : {GraphTraversalKind::ShortestPath, GraphTraversalKind::AllShortestPaths}) {
    auto path = parse_params(kind, {text("e"), text(" +7 "), int64(9)});
    EXPECT_EQ(path.source, 7u);
    EXPECT_EQ(path.target, 9u);
    // The quoted target is the largest 64-bit id and must not overflow. The source -1 only has to
    // be accepted here, since the check looks at the target alone.
    EXPECT_EQ(parse_params(kind, {text("e"), int64(-1), text("18446744073709551615")}).target,
              18446744073709551615ull);
  }

  struct Case {
    GraphTraversalKind kind;
    std::vector<engine::ExprPtr> args;
    // A fragment of the expected message, not always the whole of it; entries ending in "got"
    // leave out how the literal is printed. The numbers sit just past a limit:
    // 18446744073709551616 is one more than the largest 64-bit id, and 4294967297 would shrink to
    // 1 if it were cut to 32 bits, so it must be refused before any narrowing.
    const char* message;
  } cases[] = {
      {GraphTraversalKind::Louvain, {}, "graph_louvain requires a table name as its first argument"},
      {GraphTraversalKind::ShortestPath, {text("e")}, "graph_shortest_path requires a source node"},
      {GraphTraversalKind::ShortestPath, {text("e"), int64(1)}, "graph_shortest_path requires a target node"},
      {GraphTraversalKind::AllShortestPaths, {text("e"), text("a"), int64(1)},
       "the source node of graph_all_shortest_paths must be an integer node id (digits, quoted or not), got 'a'"},
      {GraphTraversalKind::ShortestPath, {text("e"), int64(1), text("1x")},
       "the target node of graph_shortest_path must be an integer node id (digits, quoted or not), got '1x'"},
      {GraphTraversalKind::ShortestPath, {text("e"), int64(1), text("18446744073709551616")},
       "the target node of graph_shortest_path must be an integer node id"},
      {GraphTraversalKind::ShortestPath, {text("e"), literal_expr(ScalarValue::float64(1.5)), int64(1)},
       "the source node of graph_shortest_path must be an integer node id, got"},
      {GraphTraversalKind::Neighbors, {text("e"), text("1,-2")}, "invalid seed node id '-2'"},
      {GraphTraversalKind::Neighbors, {text("e"), text("18446744073709551616")}, "invalid seed node id"},
      {GraphTraversalKind::PageRank, {text("e"), text("abc")}, "cannot parse 'abc' as float"},
      {GraphTraversalKind::PageRank, {text("e"), literal_expr(ScalarValue::int16(1))}, "expected a float literal, got"},
      {GraphTraversalKind::Neighbors, {int64(1)}, "expected a string literal, got"},
      // Negative or wrapping counts would run for billions of hops or rounds.
      {GraphTraversalKind::Neighbors, {text("e"), text("1"), int64(-1)}, "graph_neighbors hops must be between 0 and"},
      {GraphTraversalKind::PageRank, {text("e"), text("0.85"), int64(4294967297)},
       "graph_pagerank iterations must be between 0 and"},
      {GraphTraversalKind::Neighbors, {text("e"), literal_expr(ScalarValue::float64(1.5))},
       "expected a string, integer, or array seed literal, got"},
  };
  for (const auto& c : cases) {
    // An accepted argument list yields "no error", which contains none of the fragments, so a
    // missing refusal fails here too.
    EXPECT_NE(plan_error(c.kind, c.args).find(c.message), std::string::npos) << c.message;
  }
}

TEST(GraphTableArguments, FourteenNamesSevenObjects) {
  auto all = all_table_functions();
  // An assertion rather than an expectation, because the lines below index up to element 13.
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[0].first, "graph_neighbors");
  EXPECT_EQ(all[1].first, "neighbors");
  // A long name and its short alias stand side by side and share one function object, so both
  // names behave alike.
  EXPECT_EQ(all[0].second, all[1].second);
  EXPECT_EQ(all[13].first, "louvain");
  EXPECT_EQ(all[13].second->kind(), GraphTraversalKind::Louvain);
}

AdjacencyMapGraph graph_of(std::vector<Edge> edges) { return AdjacencyMapGraph(edges); }

// Prints each row as "(a,b)" with a space between rows, in batch order. Expected strings therefore
// fix the order of the rows as well as their values, and a batch without rows gives "".
std::string rows(const arrow::RecordBatchPtr& b) {
  std::string out;
  for (std::int64_t i = 0; i < b->num_rows(); ++i) {
    if (!out.empty()) out += " ";
    out += "(";
    for (int c = 0; c < b->num_columns(); ++c) {
      if (c) out += ",";
      out += ScalarValue::from_array(*b->column(c), i).to_string();
    }
    out += ")";
  }
  return out;
}

// Runs the traversals directly on graphs in memory, past argument parsing and SQL. With edges 1-2,
// 2-3 and 1-3, two hops from seed 1 give node 3 at hop 1, because the shortest distance counts and
// not the route through 2. With zero hops the seeds 9, 1, 9 come back once each in node order,
// even though 9 has no edge.
TEST(GraphTraversals, WorkedResults) {
  GraphTraversalParams p;
  struct Case {
    const char* name;
    GraphTraversalKind kind;
    std::vector<Edge> edges;
    // Changes just the parameters a case cares about; the others keep their defaults.
    std::function<void(GraphTraversalParams&)> set;
    // For the PageRank sink both nodes start at 0.5 and get a base of 0.15 / 2 = 0.075. Node 2 has
    // no outgoing edge, so its share 0.85 * 0.5 is split evenly, 0.2125 each. Node 1 ends at 0.075
    // + 0.2125 = 0.2875, and node 2 also receives 0.425 from node 1, making 0.7125.
    std::string want;
  } cases[] = {
      {"neighbours", GraphTraversalKind::Neighbors, {{1, 2}, {2, 3}, {1, 3}},
       [](auto& q) { q.seeds = {1}, q.hops = 2; }, "(1,0,1) (2,1,1) (3,1,1)"},
      {"neighbours hops 0", GraphTraversalKind::Neighbors, {{1, 2}}, [](auto& q) { q.seeds = {9, 1, 9}, q.hops = 0; },
       "(1,0,1) (9,0,9)"},
      {"no seeds", GraphTraversalKind::Neighbors, {{1, 2}}, [](auto&) {}, ""},
      {"path to itself", GraphTraversalKind::ShortestPath, {{1, 2}}, [](auto& q) { q.source = 7, q.target = 7; },
       "(7,0)"},
      {"unreachable", GraphTraversalKind::ShortestPath, {{1, 2}}, [](auto& q) { q.source = 2, q.target = 1; }, ""},
      {"all paths", GraphTraversalKind::AllShortestPaths, {{1, 2}, {1, 3}, {2, 4}, {3, 4}},
       [](auto& q) { q.source = 1, q.target = 4; }, "([1, 2, 4]) ([1, 3, 4])"},
      {"subgraph", GraphTraversalKind::Subgraph, {{1, 2}, {2, 1}, {2, 3}}, [](auto& q) { q.seeds = {1}; },
       "(1,2) (2,1)"},
      {"connecting", GraphTraversalKind::ConnectingPaths, {{1, 2}, {2, 3}}, [](auto& q) { q.seeds = {1, 3}; },
       "(1,2) (2,3)"},
      {"connecting backwards", GraphTraversalKind::ConnectingPaths, {{1, 2}, {2, 3}}, [](auto& q) { q.seeds = {3, 1}; },
       ""},
      {"pagerank two-cycle", GraphTraversalKind::PageRank, {{1, 2}, {2, 1}}, [](auto& q) { q.iterations = 7; },
       "(1,0.5) (2,0.5)"},
      // A node that only receives edges is ranked too (one round, damping 0.85).
      {"pagerank sink", GraphTraversalKind::PageRank, {{1, 2}}, [](auto& q) { q.iterations = 1; },
       "(1,0.2875) (2,0.7125)"},
      {"louvain pairs", GraphTraversalKind::Louvain, {{1, 2}, {2, 1}, {3, 4}, {4, 3}}, [](auto&) {},
       "(1,0) (2,0) (3,1) (4,1)"},
      {"louvain without edges inside", GraphTraversalKind::Louvain, {}, [](auto&) {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so seeds or hops of one case cannot leak into the next.
    GraphTraversalParams q;
    c.set(q);
    auto g = graph_of(c.edges);
    EXPECT_EQ(rows(run_traversal(c.kind, g, q)), c.want) << c.name;
  }
}

class GraphTables : public ::testing::Test {
 protected:
  // Memory locations with the same name share one store, so the process id and a counter keep the
  // tables of each fixture apart.
  static std::string unique_warehouse() {
    static std::atomic<int> counter{0};
    return "memory://graph-tables-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  std::string lines(const std::string& text) const {
    std::string out;
    for (const auto& b : s_.sql(text).batches) {
      // Empty batches are skipped so that they add no stray space; the text then does not depend
      // on how the engine splits its result into batches.
      if (b->num_rows() == 0) continue;
      if (!out.empty()) out += " ";
      out += rows(b);
    }
    return out;
  }
  std::string error(const std::string& text) const {
    try {
      s_.sql(text);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "no error";
  }
  // The order of these three members matters. The directory must exist before the variable names
  // it, and the variable must be set before the session is built. Destruction runs the other way,
  // so the session is gone before its log directory is.
  base::TempDir dir_ = base::TempDir::create("vv-graph-tables-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  SqlSession s_ = [] {
    SqlSession s;
    s.set_warehouse(unique_warehouse());
    return s;
  }();
};

TEST_F(GraphTables, TraversalsOverAnEdgeTable) {
  s_.sql("CREATE TABLE edges (src BIGINT, dst BIGINT)");
  s_.sql("INSERT INTO edges VALUES (1, 2), (2, 3), (1, 3), (3, 4)");
  EXPECT_EQ(lines("SELECT * FROM graph_neighbors('edges', '1', 1)"), "(1,0,1) (2,1,1) (3,1,1)");
  // Node 4 is reached by 1-3-4. Node 3 also lies on the two-step route 1-2-3, but it was already
  // found at hop 1 and so is not listed.
  EXPECT_EQ(lines("SELECT node FROM neighbors('edges', 1, 2) WHERE hop = 2"), "(4)");
  EXPECT_EQ(lines("SELECT * FROM shortest_path('edges', 1, 4)"), "(1,0) (3,1) (4,2)");
  // Seeds may also be an array literal. The edges 1-2 and 2-3 are left out because the way through
  // 2 is longer than 1-3-4.
  EXPECT_EQ(lines("SELECT * FROM graph_connecting_paths('edges', [1, 4])"), "(1,3) (3,4)");
  EXPECT_EQ(lines("SELECT count(*) FROM graph_pagerank('edges')"), "(4)");
  EXPECT_EQ(lines("SELECT * FROM graph_neighbors('edges')"), "");
  EXPECT_NE(error("SELECT * FROM graph_neighbors('nope', '1')").find("table 'nope' not found"), std::string::npos);
  EXPECT_NE(error("SELECT * FROM graph_neighbors('a.b.c.d', '1')").find("invalid table name 'a.b.c.d'"),
            std::string::npos);
  // A qualified name whose schema does not exist names no table, even when a table
  // of that name lives in another schema.
  EXPECT_NE(error("SELECT * FROM graph_neighbors('elsewhere.edges', '1')").find("table 'elsewhere.edges' not found"),
            std::string::npos);
  // Created through the engine's own context, so the name resolves but there is no database table
  // behind it. That gives a different error from an unknown name.
  s_.context().sql("CREATE TABLE mem AS VALUES (1, 2)").collect();
  EXPECT_NE(error("SELECT * FROM graph_neighbors('mem', '1')").find("'mem' is not a ZirodoVodoRA table"),
            std::string::npos);
}

TEST_F(GraphTables, AggregatesLoadAStoredEdgeTableOfTheSession) {
  s_.sql("CREATE TABLE links (source BIGINT, target BIGINT)");
  // The edges form two components, {3, 5, 9} and {7, 8}, each labelled with its smallest node. The
  // result is a flat list of node and label pairs in node order, so 9, 3 comes last. Nodes 1 and 2
  // of the query's row must not appear.
  s_.sql("INSERT INTO links VALUES (5, 3), (3, 9), (7, 8)");
  // The rows of the query are ignored when graph_uri names a stored graph.
  EXPECT_EQ(lines("SELECT graph_connected_components(a, b, 'links') FROM (VALUES (1, 2)) AS t(a, b)"),
            "([3, 3, 5, 3, 7, 7, 8, 7, 9, 3])");
  // A graph_uri that cannot be loaded fails the query; it does not fall back on the query's own
  // rows.
  EXPECT_NE(error("SELECT graph_pagerank(a, b, 0.85, 30, '/tmp/links') FROM (VALUES (1, 2)) AS t(a, b)")
                .find("graph_view failed: "),
            std::string::npos);
}

}  // namespace
}  // namespace vedirivire::core::sql::graph_udf::graph_table_functions
