// The algorithm graph's in-memory forms: the adjacency map and the node-filtered view.

#include "core/graph_algo/algorithm_graph.h"

#include <gtest/gtest.h>

namespace vedirivire::core::graph_algo {
namespace {

using Ids = std::vector<NodeId>;
using Edges = std::vector<Edge>;

TEST(AdjacencyMapGraph, MergesRepeatsSortsAndListsOnlySources) {
  // Edge {2, 1} is given twice but counts once, which leaves three edges. Nodes 1 and 3 occur only
  // as targets, so nodes() leaves them out and asking for 3 gives an empty list.
  AdjacencyMapGraph g({{2, 1}, {2, 1}, {2, 2}, {4, 3}});
  EXPECT_EQ(g.nodes(), (Ids{2, 4}));
  EXPECT_EQ(g.neighbors(2), (Ids{1, 2}));
  EXPECT_EQ(g.out_degree(3), 0u);
  EXPECT_TRUE(g.neighbors_shared(3)->empty());
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(g.edges(), (Edges{{2, 1}, {2, 2}, {4, 3}}));
  EXPECT_EQ(g.weighted_neighbors(4), (std::vector<std::pair<NodeId, float>>{{3, 1.0f}}));
  Ids list{9};
  // The neighbours are appended, so the 9 already in the list stays in front.
  g.extend_neighbors(2, list);
  EXPECT_EQ(list, (Ids{9, 1, 2}));
  // The stored list is handed out, not copied.
  EXPECT_EQ(g.neighbors_shared(2), g.neighbors_shared(2));

  // With Repeats::Keep the input order survives as well as the duplicate: 3, 1, 3 is neither
  // sorted nor merged.
  AdjacencyMapGraph keep({{5, 3}, {5, 1}, {5, 3}}, Repeats::Keep);
  EXPECT_EQ(keep.neighbors(5), (Ids{3, 1, 3}));
  EXPECT_EQ(keep.edge_count(), 3u);
}

TEST(NodeFilteredGraph, KeepsToItsMembersAndListsIsolatedOnes) {
  auto inner = std::make_shared<AdjacencyMapGraph>(Edges{{2, 1}, {2, 2}, {4, 3}, {1, 2}});
  // Both ends of an edge must be members: 2 to 1 loses its target and 1 to 2 its source. Node 7
  // has no edges and is still listed.
  NodeFilteredGraph g(inner, {2, 3, 4, 7});
  EXPECT_EQ(g.neighbors(2), (Ids{2}));
  EXPECT_TRUE(g.neighbors(1).empty());
  EXPECT_EQ(g.nodes(), (Ids{2, 3, 4, 7}));
  EXPECT_EQ(g.edge_count(), 2u);
  EXPECT_EQ(g.edges(), (Edges{{2, 2}, {4, 3}}));
  Ids list{9};
  g.extend_neighbors(2, list);
  EXPECT_EQ(list, (Ids{9, 2}));
  EXPECT_EQ(g.out_degree(4), 1u);
}

TEST(BuildUndirectedAdjacency, EntersBothDirections) {
  // The pair 1, 2 is given in both directions, yet each end lists the other once. The self-loop on
  // 3 is also entered once.
  auto g = build_undirected_adjacency({{1, 2}, {3, 3}, {2, 1}});
  EXPECT_EQ(g->neighbors(1), (Ids{2}));
  EXPECT_EQ(g->neighbors(2), (Ids{1}));
  EXPECT_EQ(g->neighbors(3), (Ids{3}));
  EXPECT_TRUE(build_undirected_adjacency({})->nodes().empty());
}

}  // namespace
}  // namespace vedirivire::core::graph_algo
