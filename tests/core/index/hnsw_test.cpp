#include "core/index/hnsw_rs/hnsw.h"

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <cmath>
#include <limits>
#include <set>

#include "core/index/distance/distance.h"
#include "core/index/hnsw_rs/dist.h"
#include "core/index/hnsw_rs/walk.h"
#include "core/index/pq/pq.h"
#include "core/index/test_data.h"
#include "core/index/turboquant/turboquant.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::index::hnsw_rs {
namespace {

using testing::brute_force;
using testing::clustered;
using testing::recall;

// Structural invariants every built graph keeps: list limits per layer, links only
// to points that have the layer, no self-links, no duplicate links, the entry point
// on the top level, level counts matching the points' ids.
template <class D>
void check_invariants(const Hnsw<D>& g) {
  const std::size_t m = g.max_nb_connection();
  auto order = g.level_order();
  ASSERT_EQ(order.size(), g.size());
  auto entry = g.entry_point();
  ASSERT_TRUE(entry.has_value());
  std::uint8_t top = g.point_id(*entry).layer;
  auto counts = g.level_counts();
  std::vector<std::size_t> seen(counts.size(), 0);
  for (std::uint32_t p : order) {
    PointId id = g.point_id(p);
    ASSERT_LE(id.layer, top);
    EXPECT_EQ(id.index, static_cast<std::int32_t>(seen[id.layer]));
    ++seen[id.layer];
    for (std::size_t l = 0; l <= id.layer; ++l) {
      auto links = g.neighbours(p, l);
      EXPECT_LE(links.size(), l == 0 ? 2 * m : m) << "point " << p << " layer " << l;
      std::set<std::uint32_t> distinct;
      for (const Neighbour& n : links) {
        EXPECT_NE(n.point, p) << "self-link";
        EXPECT_TRUE(distinct.insert(n.point).second) << "duplicate link";
        EXPECT_GE(n.distance, 0.0f);
      }
    }
  }
  EXPECT_EQ(seen, counts);
}

template <class D>
double graph_recall(Hnsw<D>& g, const std::vector<std::vector<float>>& data,
                    const std::function<float(const std::vector<float>&, const std::vector<float>&)>& dist,
                    std::size_t queries, std::size_t k) {
  double total = 0;
  for (std::size_t i = 0; i < queries; ++i) {
    const auto& q = data[(i * 37) % data.size()];
    auto hits = g.search(q, k, 64);
    std::vector<std::uint64_t> ids;
    for (const auto& h : hits) ids.push_back(h.data_id);
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                               [](const SearchHit& a, const SearchHit& b) { return a.distance < b.distance; }));
    total += recall(ids, brute_force(data, q, k, dist));
  }
  return total / static_cast<double>(queries);
}

template <class D>
void build_and_check(D dist, const std::vector<std::vector<float>>& data,
                     const std::function<float(const std::vector<float>&, const std::vector<float>&)>& ref,
                     double min_recall) {
  Hnsw<D> g(16, data.size(), 16, 100, dist);
  for (std::size_t i = 0; i < data.size(); ++i) g.insert(data[i], i);
  check_invariants(g);
  EXPECT_GE(graph_recall(g, data, ref, 50, 10), min_recall) << distance_kind_name(D::kKind);
}

// Dropping a graph reports its highest level and the points it held, at debug level
// only (a graph is dropped with every index leaving the caches).
TEST(Hnsw, DropIsLoggedAtDebugLevel) {
  auto drop_lines = [](base::log::Level level, std::size_t points) {
    std::vector<std::string> lines;
    const auto before = base::log::level();
    base::log::set_level(level);
    base::log::set_sink([&](std::string_view line) {
      auto at = line.find("PointIndexation drop ");
      if (at == std::string_view::npos) return;
      auto end = line.find('\n', at);
      lines.emplace_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    });
    {
      Hnsw<DistL2> g(16, points, 16, 100);
      for (std::size_t i = 0; i < points; ++i) g.insert(std::vector<float>{static_cast<float>(i), 1.0f}, i);
    }
    base::log::set_sink({});
    base::log::set_level(before);
    return lines;
  };
  auto empty = drop_lines(base::log::Level::Debug, 0);
  EXPECT_EQ(empty, (std::vector<std::string>{"PointIndexation drop started! max_level = 0",
                                             "PointIndexation drop finished! Cleared 0 points."}));
  auto full = drop_lines(base::log::Level::Debug, 200);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].rfind("PointIndexation drop started! max_level = ", 0), 0u);
  EXPECT_EQ(full[1], "PointIndexation drop finished! Cleared 200 points.");
  EXPECT_TRUE(drop_lines(base::log::Level::Info, 10).empty());
}

TEST(Hnsw, RecallAndInvariantsForEveryFloatDistance) {
  auto data = clustered(3000, 24, 20, 11);
  auto pos = clustered(3000, 24, 20, 12, /*non_negative=*/true);
  build_and_check(
      DistL2{}, data, [](const auto& a, const auto& b) { return std::sqrt(distance::l2_squared(a, b)); }, 0.95);
  build_and_check(
      DistCosine{}, data, [](const auto& a, const auto& b) { return distance::cosine_distance(a, b); }, 0.95);
  build_and_check(
      DistDot{}, data, [](const auto& a, const auto& b) { return distance::cosine_distance(a, b); }, 0.95);
  build_and_check(
      DistL1{}, data, [](const auto& a, const auto& b) { return distance::l1_distance(a, b); }, 0.95);
  // Hamming and Jaccard over few distinct values: many ties, so compare distances.
  std::vector<std::vector<float>> bits(2000, std::vector<float>(32));
  std::mt19937 rng(5);
  for (auto& v : bits) {
    for (auto& x : v) x = static_cast<float>(rng() % 2);
  }
  for (auto kind : {0, 1}) {
    auto ref = kind == 0 ? std::function<float(const std::vector<float>&, const std::vector<float>&)>(
                               [](const auto& a, const auto& b) { return distance::hamming_f32(a, b); })
                         : [](const auto& a, const auto& b) { return distance::jaccard_distance(a, b); };
    auto check = [&](auto& g) {
      for (std::size_t i = 0; i < bits.size(); ++i) g.insert(bits[i], i);
      check_invariants(g);
      double worst_ok = 0;
      for (std::size_t i = 0; i < 30; ++i) {
        const auto& q = bits[i * 7];
        auto hits = g.search(q, 10, 64);
        auto truth = brute_force(bits, q, 10, ref);
        ASSERT_EQ(hits.size(), 10u);
        // The k-th distance found equals the true k-th distance in most queries.
        worst_ok += hits.back().distance <= ref(q, bits[truth.back()]) ? 1 : 0;
      }
      EXPECT_GE(worst_ok / 30, 0.9);
    };
    if (kind == 0) {
      Hnsw<DistHamming> g(16, bits.size(), 16, 100);
      check(g);
    } else {
      Hnsw<DistJaccard> g(16, bits.size(), 16, 100);
      check(g);
    }
  }
}

TEST(Hnsw, RecallOverQuantizedCodes) {
  auto data = clustered(2000, 32, 10, 21);
  auto tq = turboquant::train(data, 8);
  auto pq_enc = std::make_shared<metadata::PqEncoder>(pq::train(data, {8, 256, 32}));
  Hnsw<DistL2u8> g8(16, data.size(), 16, 100);
  Hnsw<DistL2u4> g4(16, data.size(), 16, 100);
  auto tq4 = turboquant::train(data, 4);
  Hnsw<DistPqSdc> gp(16, data.size(), 16, 100, DistPqSdc{pq_enc});
  std::vector<std::vector<std::uint8_t>> c8, c4, cp;
  for (std::size_t i = 0; i < data.size(); ++i) {
    c8.push_back(turboquant::encode(tq, data[i]));
    c4.push_back(turboquant::encode(tq4, data[i]));
    cp.push_back(pq::encode(*pq_enc, data[i]));
    g8.insert(c8.back(), i);
    g4.insert(c4.back(), i);
    gp.insert(cp.back(), i);
  }
  check_invariants(g8);
  check_invariants(g4);
  check_invariants(gp);
  // In code space the graph must find the codes' own nearest neighbours.
  auto code_recall = [&](auto& g, const auto& codes, auto dist) {
    double total = 0;
    for (std::size_t i = 0; i < 30; ++i) {
      const auto& q = codes[i * 13];
      std::vector<std::pair<float, std::uint64_t>> all;
      for (std::size_t j = 0; j < codes.size(); ++j) all.emplace_back(dist(q, codes[j]), j);
      std::sort(all.begin(), all.end());
      float kth = all[9].first;
      auto hits = g.search(q, 10, 64);
      std::size_t ok = 0;
      for (const auto& h : hits) ok += h.distance <= kth ? 1 : 0;
      total += static_cast<double>(ok) / 10.0;
    }
    return total / 30;
  };
  EXPECT_GE(
      code_recall(g8, c8, [](const auto& a, const auto& b) { return distance::l2_u8(a.data(), b.data(), a.size()); }),
      0.9);
  EXPECT_GE(
      code_recall(g4, c4, [](const auto& a, const auto& b) { return distance::l2_u4(a.data(), b.data(), a.size()); }),
      0.9);
  EXPECT_GE(
      code_recall(gp, cp,
                  [&](const auto& a, const auto& b) { return DistPqSdc{pq_enc}.eval(a.data(), b.data(), a.size()); }),
      0.9);
}

TEST(Hnsw, ConnectionLimitAbove256IsAnError) {
  EXPECT_NO_THROW(Hnsw<DistL2>(256, 10, 16, 40));
  try {
    Hnsw<DistL2> g(257, 10, 16, 40);
    FAIL() << "M = 257 was accepted";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("max_nb_connection must be less equal than 256"), std::string::npos);
  }
}

// With M = 256 the descent's list-length test uses the full M: a new point below
// the entry point's level gets its descent links.
TEST(Hnsw, ConnectionLimitOf256LinksTheDescent) {
  Hnsw<DistL2> g(256, 3000, 16, 40);
  auto data = clustered(3000, 8, 4, 3);
  for (std::size_t i = 0; i < data.size(); ++i) g.insert(data[i], i);
  check_invariants(g);
  auto entry = g.entry_point();
  ASSERT_TRUE(entry);
  std::uint8_t top = g.point_id(*entry).layer;
  if (top == 0) GTEST_SKIP() << "no level above 0 drawn";
  bool any = false;
  for (std::uint32_t p : g.level_order()) {
    if (g.point_id(p).layer < top && !g.neighbours(p, top).empty()) any = true;
  }
  EXPECT_TRUE(any);
}

TEST(Hnsw, WrongLengthsAndNonFiniteValuesAreRefused) {
  Hnsw<DistL2> g(16, 10, 16, 40);
  std::vector<float> a{1, 2, 3};
  g.insert(a, 0);
  EXPECT_THROW(g.insert(std::vector<float>{1, 2}, 1), base::Error);
  EXPECT_THROW(g.insert(std::vector<float>{1, std::numeric_limits<float>::quiet_NaN(), 3}, 1), base::Error);
  EXPECT_THROW(g.insert(std::vector<float>{1, std::numeric_limits<float>::infinity(), 3}, 1), base::Error);
  EXPECT_THROW(g.insert(std::vector<float>{}, 1), base::Error);
  EXPECT_EQ(g.size(), 1u);
  EXPECT_THROW(g.search(std::vector<float>{1, 2}, 1, 10), base::Error);
  EXPECT_THROW(g.search(std::vector<float>{1, 2, 3, 4}, 1, 10), base::Error);
  auto hits = g.search(a, 5, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].data_id, 0u);
  EXPECT_EQ(hits[0].distance, 0.0f);
}

// The reverse link of a neighbour chosen on layer l is made on layer l. With lists
// that never fill (M = 64, 100 points) every link is answered on its own layer.
TEST(Hnsw, BackLinksAreOnTheLayerOfTheLink) {
  for (int rep = 0; rep < 5; ++rep) {
    Hnsw<DistL2> g(64, 100, 16, 40);
    auto data = clustered(100, 6, 5, 8 + rep);
    for (std::size_t i = 0; i < data.size(); ++i) g.insert(data[i], i);
    for (std::uint32_t p : g.level_order()) {
      for (std::size_t l = 0; l <= g.point_id(p).layer; ++l) {
        for (const auto& n : g.neighbours(p, l)) {
          auto back = g.neighbours(n.point, l);
          EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const Neighbour& e) { return e.point == p; }))
              << "link " << p << " -> " << n.point << " on layer " << l << " has no back-link there";
        }
      }
    }
  }
}

// The walk that measures each expanded point's new neighbours together gives what
// the walk measuring them one by one gives, nearest first, with and without a
// filter, over lists longer than one batch too (distances all different: of points
// at equal distances the two may keep others).
TEST(Hnsw, GatheredWalkIsTheWalk) {
  std::mt19937 rng(3);
  for (std::size_t degree : {3u, 12u, 700u}) {
    const std::size_t n = 900;
    std::vector<std::vector<std::uint32_t>> adjacency(n);
    for (auto& list : adjacency) {
      for (std::size_t i = 0; i < degree; ++i) list.push_back(static_cast<std::uint32_t>(rng() % n));
    }
    std::vector<float> distance(n);
    for (std::size_t i = 0; i < n; ++i) distance[i] = static_cast<float>(i);
    std::shuffle(distance.begin(), distance.end(), rng);
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i;
    Roaring even;
    for (std::uint32_t i = 0; i < n; i += 2) even.add(i);
    auto one = [&](std::uint32_t p) { return distance[p]; };
    auto many = [&](const std::uint32_t* points, std::size_t count, float* out) {
      for (std::size_t i = 0; i < count; ++i) out[i] = distance[points[i]];
    };
    auto links = [&](std::uint32_t p, auto&& visit) {
      for (std::uint32_t q : adjacency[p]) visit(q);
    };
    std::vector<walk::Scored> gathered, scratch;
    for (std::size_t ef : {1u, 5u, 40u, 100u}) {
      for (const Roaring* filter : {static_cast<const Roaring*>(nullptr), static_cast<const Roaring*>(&even)}) {
        for (std::uint32_t entry : {0u, 17u, 450u}) {
          auto plain = walk::search_layer(n, ids.data(), entry, ef, filter, one, links);
          walk::sort_ascending(plain);
          walk::search_layer_gathered(n, ids.data(), entry, ef, filter, one, many, links, gathered, scratch);
          ASSERT_EQ(plain.size(), gathered.size()) << degree << " " << ef << " " << entry;
          for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(plain[i].point, gathered[i].point) << degree << " " << ef << " " << entry << " " << i;
            EXPECT_EQ(plain[i].distance, gathered[i].distance);
          }
        }
      }
    }
  }
}

// Distances kept between a build's points give the graph the insertions build
// without them: the same links with the same recorded distances. One layer, so that
// no level draw differs between the two graphs; also with the table kept for fewer
// points than are inserted (the rest measured as they come), and kept for more.
TEST(Hnsw, KeptPairDistancesBuildTheSameGraph) {
  for (std::size_t dim : {5u, 128u}) {
    auto data = clustered(300, dim, 6, 21);
    Hnsw<DistL2> plain(8, data.size(), 1, 20);
    for (std::size_t i = 0; i < data.size(); ++i) plain.insert(data[i], i);
    for (std::size_t kept : {300u, 120u, 400u}) {
      Hnsw<DistL2> g(8, data.size(), 1, 20);
      g.keep_pair_distances(kept);
      for (std::size_t i = 0; i < data.size(); ++i) g.insert(data[i], i);
      ASSERT_EQ(g.entry_point(), plain.entry_point());
      for (std::uint32_t p = 0; p < data.size(); ++p) {
        auto a = g.neighbours(p, 0);
        auto b = plain.neighbours(p, 0);
        ASSERT_EQ(a.size(), b.size()) << "dim " << dim << " kept " << kept << " point " << p;
        for (std::size_t j = 0; j < a.size(); ++j) {
          EXPECT_EQ(a[j].point, b[j].point) << "dim " << dim << " kept " << kept << " point " << p;
          EXPECT_EQ(a[j].distance, b[j].distance) << "dim " << dim << " kept " << kept << " point " << p;
        }
      }
    }
  }
  // Many layers: the graph keeps its invariants and finds the nearest points.
  auto data = clustered(500, 16, 8, 4);
  Hnsw<DistL2> g(16, data.size(), 16, 40);
  g.keep_pair_distances(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) g.insert(data[i], i);
  check_invariants(g);
  EXPECT_GE(graph_recall(g, data, [](const auto& a, const auto& b) { return std::sqrt(distance::l2_squared(a, b)); }, 50,
                         10),
            0.95);
}

// Points inserted before any point of a lower level are still linked on the lower
// layers: every point is reachable on layer 0, whatever levels the draw gives.
TEST(Hnsw, EveryPointIsReachableOnLayerZero) {
  for (int rep = 0; rep < 50; ++rep) {
    Hnsw<DistL2> g(2, 60, 16, 40);
    for (std::uint64_t i = 0; i < 60; ++i) g.insert(std::vector<float>{static_cast<float>(i), 0}, i);
    ASSERT_EQ(g.search(std::vector<float>{0, 0}, 100, 10).size(), 60u) << "repetition " << rep;
  }
}

TEST(Hnsw, FilterAndEdgeCases) {
  Hnsw<DistL2> g(8, 100, 16, 40);
  EXPECT_TRUE(g.search(std::vector<float>{0, 0}, 3, 10).empty());
  for (std::uint64_t i = 0; i < 100; ++i) g.insert(std::vector<float>{static_cast<float>(i), 0}, i + (1ull << 32));
  EXPECT_TRUE(g.search(std::vector<float>{0, 0}, 0, 10).empty());
  auto all = g.search(std::vector<float>{0, 0}, 500, 10);
  EXPECT_EQ(all.size(), 100u);
  Roaring allow;
  allow.add(3);
  allow.add(97);
  // Ids above 2^32 are tested by their low 32 bits.
  auto hits = g.search(std::vector<float>{60, 0}, 10, 10, &allow);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].data_id, 97 + (1ull << 32));
  EXPECT_EQ(hits[1].data_id, 3 + (1ull << 32));
  Roaring none;
  EXPECT_TRUE(g.search(std::vector<float>{50, 0}, 10, 10, &none).empty());
}

TEST(Hnsw, LevelDraw) {
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(random_level(16, 3), 3u);
    EXPECT_EQ(random_level(0, 16), 0u);
    EXPECT_LT(random_level(1, 16), 16u);
  }
}

}  // namespace
}  // namespace vedirivire::core::index::hnsw_rs
