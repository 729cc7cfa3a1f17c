/*
 * Checks the in-memory, CSR-segment and cached graph backings against fixed and random edge lists,
 * along with backing mode parsing, the member filter of a neighbourhood view and the choice of a
 * memory budget. csr_of lays edges out as the offset, entry and dictionary buffers that CsrGraph
 * reads, so no table or index build is needed. The cache tests pick budgets by the bytes charged
 * per entry, which decides when eviction starts. The threaded tests share one cache and join their
 * threads before asserting.
 */
#include "core/graph/graph_view.h"

#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_fixtures.h"

namespace vedirivire::core::graph::graph_view {
namespace {

using testing::Edge;
using ::testing::ElementsAre;

std::string bytes_of(const std::vector<std::uint64_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8);
}

// One segment's CSR graph of `edges`, built in memory the way the index build lays it out.
csr_graph::CsrGraph csr_of(const std::vector<Edge>& edges) {
  // The dictionary holds the distinct ids of both ends, sorted, because index() finds a row by
  // binary search. A node that is only a target therefore gets a row too, with no entries.
  std::vector<std::uint64_t> dict;
  for (auto [a, b] : edges) {
    dict.push_back(a);
    dict.push_back(b);
  }
  std::sort(dict.begin(), dict.end());
  dict.erase(std::unique(dict.begin(), dict.end()), dict.end());
  auto index = [&](std::uint64_t id) {
    return static_cast<std::uint64_t>(std::lower_bound(dict.begin(), dict.end(), id) - dict.begin());
  };
  std::vector<Edge> sorted = edges;
  // The sort groups entries by source, as the offsets require; being stable, it keeps the input
  // order of targets within a source.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Edge& x, const Edge& y) { return x.first < y.first; });
  // An empty edge list still gets two zero offsets, not one.
  std::vector<std::uint64_t> offsets(dict.empty() ? 2 : dict.size() + 1, 0);
  std::string entries;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    csr_graph::CsrEdge e{index(sorted[i].second), static_cast<std::uint32_t>(i), 0};
    entries.append(reinterpret_cast<const char*>(&e), sizeof e);
    // Each edge raises every offset after its source row, so offsets[k] ends as the number of
    // edges from rows below k. Edges 1->2 and 2->3 give dictionary 1, 2, 3 and offsets 0, 1, 2, 2.
    for (std::size_t k = index(sorted[i].first) + 1; k < offsets.size(); ++k) offsets[k]++;
  }
  auto g = csr_graph::CsrGraph::from_bytes(bytes_of(offsets), entries, bytes_of(dict));
  g.validate();
  return g;
}

TEST(GraphBackingModeText, TrimmedAndLowered) {
  struct Case {
    const char* text;
    GraphBackingMode mode;
  };
  // "cache" and "memory" are near misses: unknown text falls back to Auto and raises no error.
  for (Case c : {Case{" In-Memory\t", GraphBackingMode::InMemory}, Case{"inmemory", GraphBackingMode::InMemory},
                 Case{"in_memory", GraphBackingMode::InMemory}, Case{"OUT_OF_CORE", GraphBackingMode::OutOfCore},
                 Case{"out-of-core", GraphBackingMode::OutOfCore}, Case{"outofcore", GraphBackingMode::OutOfCore},
                 Case{"Cached", GraphBackingMode::Cached}, Case{"cache", GraphBackingMode::Auto},
                 Case{"memory", GraphBackingMode::Auto}, Case{"", GraphBackingMode::Auto},
                 Case{"auto", GraphBackingMode::Auto}}) {
    EXPECT_EQ(parse_graph_backing_mode(c.text), c.mode) << c.text;
  }
}

TEST(Adjacency, DirectedKeepsSourcesOnlyWithSortedDistinctTargets) {
  auto g = directed_adjacency({{1, 3}, {1, 2}, {1, 2}, {2, 1}, {3, 3}});
  EXPECT_THAT(g->neighbors(1), ElementsAre(2, 3));
  EXPECT_THAT(g->neighbors(2), ElementsAre(1));
  EXPECT_THAT(g->neighbors(3), ElementsAre(3));
  // Node 1 is only a target here, so it is not listed.
  EXPECT_THAT(directed_adjacency({{2, 1}})->nodes(), ElementsAre(2));
}

// Every backing answers like a brute-force adjacency over the same edges, including
// for ids it does not hold.
TEST(Backings, AgreeWithEachOtherOnRandomGraphs) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    // Duplicates must go first, since edge_count() is compared with the size of this list. The
    // list is also sorted, so the expected neighbours below need no sort of their own.
    auto edges = testing::distinct(testing::random_edges(seed, 25, 60));
    auto half = static_cast<std::ptrdiff_t>(edges.size() / 2);
    CsrSegments segs{{csr_of({edges.begin(), edges.begin() + half}), csr_of({edges.begin() + half, edges.end()})}};
    std::vector<std::unique_ptr<Graph>> views;
    views.push_back(directed_adjacency(edges));
    views.push_back(std::make_unique<CsrSegmentsGraph>(segs));
    // At 32 bytes for a one-neighbour entry, 100 bytes hold three at most, so the walk over the
    // ids keeps evicting.
    views.push_back(std::make_unique<CachedCsrGraph>(segs, 100));
    for (const auto& v : views) {
      EXPECT_EQ(testing::distinct(v->edges()), edges);
      EXPECT_EQ(v->edge_count(), edges.size());
      std::vector<std::uint64_t> sources;
      for (auto [a, b] : edges) sources.push_back(a);
      std::sort(sources.begin(), sources.end());
      sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
      EXPECT_EQ(v->nodes(), sources);
      // Random ids stay below 25, so 25 and 26 are in no backing and must give empty lists.
      for (std::uint64_t id = 0; id < 27; ++id) {
        std::vector<std::uint64_t> expected;
        for (auto [a, b] : edges)
          if (a == id) expected.push_back(b);
        auto got = v->neighbors(id);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << id;
        EXPECT_EQ(v->out_degree(id), expected.size());
        // The 99 already in the vector shows that extend_neighbors appends and does not clear.
        std::vector<std::uint64_t> appended = {99};
        v->extend_neighbors(id, appended);
        EXPECT_EQ(appended.size(), expected.size() + 1);
        EXPECT_EQ(v->neighbors_shared(id)->size(), expected.size());
        for (auto [n, w] : v->weighted_neighbors(id)) EXPECT_EQ(w, 1.0f);
      }
    }
  }
}

TEST(Cached, EvictsInInsertionOrderAndHitsDoNotReorder) {
  // Nodes 1..4 each with one neighbour: every entry costs 8 + 24 = 32 bytes.
  CsrSegments segs{{csr_of({{1, 10}, {2, 20}, {3, 30}, {4, 40}})}};
  CachedCsrGraph g(segs, 64);
  g.neighbors(1);
  g.neighbors(2);
  EXPECT_EQ(g.used_bytes(), 64u);
  g.neighbors(1);  // a hit: 1 stays the oldest
  g.neighbors(3);  // evicts 1
  EXPECT_EQ(g.cached_entries(), 2u);
  std::vector<std::uint64_t> out;
  g.extend_neighbors(2, out);  // still cached
  EXPECT_THAT(out, ElementsAre(20));
  EXPECT_EQ(g.used_bytes(), 64u);
  // A budget below one entry still caches it, after evicting everything else.
  CachedCsrGraph tiny(segs, 10);
  tiny.neighbors(1);
  tiny.neighbors(2);
  EXPECT_EQ(tiny.cached_entries(), 1u);
  EXPECT_THAT(tiny.neighbors(2), ElementsAre(20));
}

TEST(Cached, ConcurrentReadersSeeTheSameLists) {
  auto edges = testing::distinct(testing::random_edges(9, 50, 300));
  CsrSegments segs{{csr_of(edges)}};
  CachedCsrGraph g(segs, 200);
  std::vector<std::thread> threads;
  // Threads only count mismatches; the assertion runs once they have joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (std::uint64_t id = 0; id < 50; ++id) {
          if (g.neighbors(id) != segs.neighbors(id)) wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Cached, ChargedBytesStayTheSumOfTheEntriesUnderRacingMisses) {
  // Every entry costs 32 bytes and the budget holds one: threads alternating between
  // two ids keep missing, often the same id at once, and replace each other's entries.
  CsrSegments segs{{csr_of({{1, 10}, {2, 20}})}};
  CachedCsrGraph g(segs, 32);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The parity of round + t makes neighbouring threads start on different ids and swap each
      // round. t is captured by value because the loop changes it while threads run.
      for (int round = 0; round < 2000; ++round) g.neighbors(static_cast<std::uint64_t>(1 + (round + t) % 2));
    });
  }
  for (auto& th : threads) th.join();
  // If two racing misses on one id were both charged but stored once, the total would exceed 32
  // bytes per entry.
  EXPECT_EQ(g.used_bytes(), 32u * g.cached_entries());
}

TEST(Neighborhood, KeepsToItsMembersOverACsrBacking) {
  CsrSegments segs{{csr_of({{1, 2}, {2, 3}, {3, 4}, {9, 1}})}};
  NeighborhoodGraph g(std::make_shared<CsrSegmentsGraph>(segs), {1, 2, 3, 7});
  EXPECT_THAT(g.neighbors(1), ElementsAre(2));
  EXPECT_TRUE(g.neighbors(3).empty());  // 4 is outside
  EXPECT_TRUE(g.neighbors(9).empty());  // 9 is outside, though the index has its edge
  EXPECT_EQ(g.out_degree(9), 0u);
  EXPECT_THAT(g.nodes(), ElementsAre(1, 2, 3, 7));  // isolated member 7 included
  // An edge needs both ends among the members: 3->4 loses its target and 9->1 its source.
  EXPECT_EQ(g.edges(), (std::vector<Edge>{{1, 2}, {2, 3}}));
  EXPECT_EQ(g.edge_count(), 2u);
}

TEST(Budget, EnvironmentThenCgroupThenDefault) {
  struct Case {
    const char* env;
    std::optional<std::uint64_t> cgroup;
    std::uint64_t budget;
  };
  // The variable counts units of 1,000,000 bytes. Zero, signs other than plus, spaces, suffixes
  // and numbers too big for 64 bits are passed over, leaving 80% of the cgroup limit or else the
  // fixed default. 18446744073710 does parse, but its product exceeds 64 bits and is held at the
  // maximum.
  for (Case c :
       {Case{"1", {}, 1000000}, Case{"+5", {}, 5000000}, Case{"0", {}, 3435973836ULL}, Case{"-5", {}, 3435973836ULL},
        Case{"", {}, 3435973836ULL}, Case{" 5", {}, 3435973836ULL}, Case{"5MB", {}, 3435973836ULL},
        Case{nullptr, 1000000000ULL, 800000000ULL}, Case{"abc", 1000000000ULL, 800000000ULL},
        Case{nullptr, {}, 3435973836ULL}, Case{"99999999999999999999", {}, 3435973836ULL},
        Case{"18446744073710", {}, std::numeric_limits<std::uint64_t>::max()}}) {
    EXPECT_EQ(drift_memory_budget(c.env, c.cgroup), c.budget) << (c.env ? c.env : "unset");
  }
}

}  // namespace
}  // namespace vedirivire::core::graph::graph_view
