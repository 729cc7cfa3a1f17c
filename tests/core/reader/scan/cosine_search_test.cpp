// The cosine nearest rows through a float L2 index: exactly a scan's answer, over
// vectors whose norms vary widely (where the L2 neighbours are not the cosine ones).

#include "core/reader/scan/cosine_search.h"

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/test_data.h"
#include "core/metadata/index_algorithm.h"
#include "core/reader/flat/flat_search.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"

namespace vedirivire::core::reader::scan {
namespace {

using index::hnsw_ivf::HnswIvfIndex;

// Clustered directions, each vector scaled by a factor drawn from [0.02, 50]; a few
// zero vectors and a few vectors of one direction at several norms.
std::vector<std::vector<float>> varied_norms(std::size_t n, std::size_t dim, std::uint32_t seed) {
  auto data = index::testing::clustered(n, dim, 8, seed);
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<float> exponent(std::log(0.02f), std::log(50.0f));
  for (auto& v : data) {
    const float scale = std::exp(exponent(rng));
    for (auto& x : v) x *= scale;
  }
  for (std::size_t i = 0; i < 5; ++i) std::fill(data[i * 101].begin(), data[i * 101].end(), 0.0f);
  for (std::size_t i = 0; i < 4; ++i) {
    data[600 + i] = data[7];
    for (auto& x : data[600 + i]) x *= static_cast<float>(i + 2);
  }
  return data;
}

std::string vector_records(const std::vector<std::vector<float>>& data) {
  std::string out;
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0x48535631);
  u32(static_cast<std::uint32_t>(data.front().size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    u32(static_cast<std::uint32_t>(i));
    u32(static_cast<std::uint32_t>(data[i].size()));
    out.append(reinterpret_cast<const char*>(data[i].data()), data[i].size() * 4);
  }
  return out;
}

// The k nearest rows of a scan of every vector (`allowed` ones only), by the flat
// search's cosine distance, equal distances by row.
std::vector<Hit> scanned(const std::vector<std::vector<float>>& data, const std::vector<float>& q, std::size_t k,
                         const ::Roaring* allowed = nullptr) {
  std::vector<Hit> all;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (allowed && !allowed->contains(static_cast<std::uint32_t>(i))) continue;
    all.push_back({i, metric_distance(VectorMetric::Cosine, data[i].data(), q.data(), q.size())});
  }
  std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
  });
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(CosineSearch, AnswersAsAScanOfEveryVectorThroughAnL2Index) {
  const std::size_t dim = 16;
  auto data = varied_norms(3000, dim, 31);
  const metadata::IndexAlgorithm algo{metadata::IndexAlgorithm::Hnsw{}};
  auto built = std::make_shared<const HnswIvfIndex>(
      HnswIvfIndex::build_in_memory(vector_records(data), VectorMetric::L2, 12, std::nullopt, algo));
  // The same index saved and opened again (its graphs read from the files).
  base::TempDir dir = base::TempDir::create();
  built->save((dir.path() / "seg.emb").string());
  auto opened = HnswIvfIndex::open_cached(object_store::LocalFileSystem::make(dir.path()), "seg.emb",
                                          dir.path().string() + "/seg.emb", false);
  ASSERT_TRUE(opened->clusters.begin()->second.graph.read_only());

  ::Roaring thirds;
  for (std::uint32_t i = 0; i < data.size(); i += 3) thirds.add(i);
  // The same rows as dense bits, all but the last word's high rows: rows past its end
  // are not allowed.
  std::vector<std::uint64_t> third_bits((data.size() - 1) / 64, 0);
  ::Roaring bit_rows;
  for (std::uint32_t i = 0; i < 64 * third_bits.size(); i += 3) {
    third_bits[i / 64] |= std::uint64_t{1} << (i % 64);
    bit_rows.add(i);
  }
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < 12; ++i) {
    auto q = data[(i * 211 + 3) % data.size()];
    for (auto& x : q) x *= 0.3f * (1.0f + noise(rng));
    queries.push_back(q);
  }
  queries.push_back(data[7]);  // the direction several rows share at different norms
  auto opposite = data[9];
  for (auto& x : opposite) x = -x;
  queries.push_back(opposite);

  for (const auto& index : {built, opened}) {
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      const auto& q = queries[qi];
      SCOPED_TRACE(qi);
      for (std::size_t k : {1u, 10u, 40u}) {
        auto got = cosine_hits_of_index(index, q, k);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, scanned(data, q, k)) << "k " << k;
        auto got_allowed = cosine_hits_of_index(index, q, k, &thirds);
        ASSERT_TRUE(got_allowed);
        EXPECT_EQ(*got_allowed, scanned(data, q, k, &thirds)) << "k " << k;
        // The bits are tested in place of the bitmap given beside them.
        auto got_bits = cosine_hits_of_index(index, q, k, &thirds, nullptr, &third_bits);
        ASSERT_TRUE(got_bits);
        EXPECT_EQ(*got_bits, scanned(data, q, k, &bit_rows)) << "k " << k;
      }
    }
    // More rows asked for than there are: every row, zero vectors (distance 1) among them.
    auto every = cosine_hits_of_index(index, queries[0], data.size() + 10);
    ASSERT_TRUE(every);
    EXPECT_EQ(*every, scanned(data, queries[0], data.size()));
  }
  // The rows sharing the query's direction come first, whatever their norms.
  auto same = cosine_hits_of_index(built, data[7], 5);
  std::vector<std::uint64_t> rows;
  for (const auto& h : *same) rows.push_back(h.position);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{7, 600, 601, 602, 603}));
  // Clusters that cannot hold a nearer row are not measured.
  const auto before = cosine_search_stats();
  for (const auto& q : queries) ASSERT_TRUE(cosine_hits_of_index(opened, q, 10));
  const auto after = cosine_search_stats();
  EXPECT_EQ(after.searches - before.searches, queries.size());
  EXPECT_LT(after.clusters_measured - before.clusters_measured, (after.clusters - before.clusters) / 2)
      << after.clusters_measured - before.clusters_measured << " of " << after.clusters - before.clusters;

  // A query of another dimension, a zero query, one with a value that is not finite:
  // the index does not answer.
  EXPECT_FALSE(cosine_hits_of_index(built, std::vector<float>(dim + 1, 1.0f), 10));
  EXPECT_FALSE(cosine_hits_of_index(built, std::vector<float>(dim, 0.0f), 10));
  for (float odd : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    auto q = queries[0];
    q[3] = odd;
    EXPECT_FALSE(cosine_hits_of_index(opened, q, 10)) << odd;
  }
  EXPECT_EQ(cosine_hits_of_index(built, queries[0], 0), std::vector<Hit>{});
}

// Through an opened index (whose clusters' rows are bounded by their byte codes
// before any is measured), on uniform and clustered vectors of dimensions that end
// in a part block of codes: a scan's answer, and with a bound the rows of a scan's
// answer within it.
TEST(CosineSearch, CodeBoundsKeepAScansAnswer) {
  const metadata::IndexAlgorithm algo{metadata::IndexAlgorithm::Hnsw{}};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> data;
  };
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> uniform(2500, std::vector<float>(36));
  for (auto& v : uniform) {
    for (auto& x : v) x = u(rng);
  }
  const Case cases[] = {{"uniform 36", std::move(uniform)}, {"clustered 40", index::testing::clustered(2500, 40, 6, 3)}};
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const std::size_t dim = data.front().size();
    base::TempDir dir = base::TempDir::create();
    HnswIvfIndex::build_in_memory(vector_records(data), VectorMetric::L2, 8, std::nullopt, algo)
        .save((dir.path() / "seg.emb").string());
    auto opened = HnswIvfIndex::open_cached(object_store::LocalFileSystem::make(dir.path()), "seg.emb",
                                            dir.path().string() + "/seg.emb", false);
    ASSERT_TRUE(opened->clusters.begin()->second.codes);
    for (std::size_t qi = 0; qi < 10; ++qi) {
      SCOPED_TRACE(qi);
      std::vector<float> q(dim);
      for (auto& x : q) x = u(rng);
      if (qi % 2 == 1) q = data[qi * 97];
      auto want = scanned(data, q, 10);
      auto got = cosine_hits_of_index(opened, q, 10);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      const std::atomic<float> bound{want[4].distance};
      auto within = cosine_hits_of_index(opened, q, 10, nullptr, &bound);
      ASSERT_TRUE(within);
      std::vector<Hit> kept;
      for (const auto& h : *within) {
        if (h.distance <= bound.load()) kept.push_back(h);
      }
      EXPECT_EQ(kept, std::vector<Hit>(want.begin(), want.begin() + 5));
    }
  }
}

// An index a search opened has its cosine needs worked out on the pool, once: a
// later cosine search finds them ready and answers as a scan.
TEST(CosineSearch, AnIndexIsPreparedOnThePoolOnce) {
  auto data = varied_norms(2000, 16, 77);
  const metadata::IndexAlgorithm algo{metadata::IndexAlgorithm::Hnsw{}};
  base::TempDir dir = base::TempDir::create();
  HnswIvfIndex::build_in_memory(vector_records(data), VectorMetric::L2, 6, std::nullopt, algo)
      .save((dir.path() / "seg.emb").string());
  auto opened = HnswIvfIndex::open_cached(object_store::LocalFileSystem::make(dir.path()), "seg.emb",
                                          dir.path().string() + "/seg.emb", false);
  const auto before = cosine_search_stats().prepared;
  prepare_cosine_search_soon(opened);
  prepare_cosine_search_soon(opened);
  // Waits for the pool's task (without bounding how long it takes).
  while (cosine_search_stats().prepared == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  prepare_cosine_search_soon(opened);
  auto got = cosine_hits_of_index(opened, data[11], 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, scanned(data, data[11], 10));
  EXPECT_EQ(cosine_search_stats().prepared, before + 1);
}

}  // namespace
}  // namespace vedirivire::core::reader::scan
