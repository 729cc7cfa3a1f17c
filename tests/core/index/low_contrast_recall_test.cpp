// The L2 recall of an index over rows of little contrast (norms spread over three
// decades, a dense blob among scattered rows, runs of equal rows, many zero vectors),
// saved and opened as a merged segment's index is, against a brute force.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/index/distance/distance.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/ivf/ivf.h"
#include "core/index/test_data.h"
#include "core/metadata/index_algorithm.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"

namespace vedirivire::core::index::hnsw_ivf {
namespace low_contrast_test {
namespace {

using testing::LowContrast;

QueryVector float_query(const std::vector<float>& v) { return QueryVector{QueryVector::Float32{v}}; }

struct Shape {
  const char* name;
  LowContrast shape;
};

class LowContrastIndex : public ::testing::TestWithParam<Shape> {
 protected:
  base::TempDir dir = base::TempDir::create();

  std::shared_ptr<const HnswIvfIndex> build_and_open(const std::vector<std::vector<float>>& data,
                                                     const std::string& base) {
    const std::string records = testing::vector_records(data);
    auto built = HnswIvfIndex::build_in_memory(records, VectorMetric::L2, std::nullopt, std::nullopt,
                                               metadata::IndexAlgorithm{metadata::IndexAlgorithm::Hnsw{}});
    built.save((dir.path() / base).string());
    auto store = object_store::LocalFileSystem::make(dir.path());
    return HnswIvfIndex::open_cached(store, base, (dir.path() / base).string(), false);
  }
};

// 30,000 rows of 32 values of each shape, one segment's index of the default cluster
// count, saved and opened: it holds every row once, each in the cluster of a nearest
// centroid (the cells' bounds of a search rely on it; an equal centroid's cluster is
// as near), and no cluster is so large that a search walks it rather than measures
// it through its codes.
TEST_P(LowContrastIndex, ClustersStayNearTheMeanShareAndHoldTheirNearestRows) {
  constexpr std::size_t kRows = 30000, kDim = 32;
  const auto all = testing::low_contrast(GetParam().shape, kRows, kDim, 61);
  auto index = build_and_open(all, fmt::format("{}_cells.emb", GetParam().name));
  ASSERT_EQ(index->radii.size(), index->centroids.size());
  std::vector<int> seen(all.size(), 0);
  std::size_t largest = 0;
  for (const auto& [c, e] : index->clusters) {
    largest = std::max(largest, e.row_ids.size());
    EXPECT_NE(e.codes, nullptr);
    for (std::uint64_t row : e.row_ids) {
      ASSERT_LT(row, all.size());
      ++seen[row];
      const float own = distance::l2_squared(all[row], index->centroids[c]);
      const std::uint32_t nearest = nearest_centroid(all[row], index->centroids, VectorMetric::L2);
      EXPECT_LE(own, distance::l2_squared(all[row], index->centroids[nearest]) * (1 + 1e-5f) + 1e-12f)
          << "row " << row << " in cluster " << c;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(all.size()));
  EXPECT_LE(largest, kCodedClusterPoints) << index->clusters.size() << " clusters";
}

// 30,000 rows of 32 values, one segment's index of the default cluster count, the
// top 10 of 100 queries of the same shape as an unfiltered SQL search asks for them:
// the hits are the nearest rows (at least 0.95 of the exact top 10 on average, none
// below 0.7), each at its exact distance, nearest first.
TEST_P(LowContrastIndex, L2TopTenFindsTheExactNearestRows) {
  constexpr std::size_t kRows = 30000, kDim = 32, kQueries = 100, kK = 10;
  auto all = testing::low_contrast(GetParam().shape, kRows + kQueries, kDim, 61);
  const std::vector<std::vector<float>> queries(all.end() - kQueries, all.end());
  all.resize(kRows);
  auto index = build_and_open(all, fmt::format("{}.emb", GetParam().name));
  std::size_t largest = 0;
  for (const auto& [_, e] : index->clusters) largest = std::max(largest, e.row_ids.size());
  auto l2 = [](const std::vector<float>& a, const std::vector<float>& b) {
    return distance::index_distance(VectorMetric::L2, a, b);
  };
  double total = 0, worst = 1;
  for (const auto& q : queries) {
    auto found = search_clusters(*index, float_query(q), kK, kDefaultProbes);
    ASSERT_EQ(found.size(), kK);
    std::vector<std::uint64_t> ids;
    for (std::size_t j = 0; j < found.size(); ++j) {
      ids.push_back(found[j].first);
      ASSERT_LT(found[j].first, all.size());
      EXPECT_NEAR(found[j].second, l2(q, all[found[j].first]), 1e-3f * (1 + found[j].second));
      if (j > 0) {
        EXPECT_LE(found[j - 1].second, found[j].second);
      }
    }
    const double r = testing::recall_by_distance(all, q, ids, kK, l2);
    total += r;
    worst = std::min(worst, r);
  }
  const double mean = total / kQueries;
  EXPECT_GE(mean, 0.95) << "largest cluster " << largest << " of " << index->clusters.size();
  EXPECT_GE(worst, 0.7) << "largest cluster " << largest << " of " << index->clusters.size();
}

INSTANTIATE_TEST_SUITE_P(Shapes, LowContrastIndex,
                         ::testing::Values(Shape{"wide_norms", LowContrast::kWideNorms},
                                           Shape{"blob_and_scattered", LowContrast::kBlobAndScattered},
                                           Shape{"duplicates", LowContrast::kDuplicates},
                                           Shape{"many_zeros", LowContrast::kManyZeros},
                                           Shape{"unit_norms", LowContrast::kUnitNorms}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bounded k-means leaves k-means's centroids as they are where no cluster is
// oversized; splits an oversized one into parts near the mean share, or near a
// smaller limit on the parts; and gives a run of equal vectors copies of one
// centroid, which equal_centroids groups.
TEST(KmeansBounded, SplitsOnlyOversizedClustersAndCopiesUnsplittableOnes) {
  const auto nearest_sizes = [](const std::vector<std::vector<float>>& data,
                                const std::vector<std::vector<float>>& centroids) {
    std::vector<std::size_t> sizes(centroids.size(), 0);
    for (const auto& v : data) ++sizes[nearest_centroid(v, centroids, VectorMetric::L2)];
    return sizes;
  };
  {
    auto data = testing::clustered(8000, 16, 16, 3);
    EXPECT_EQ(ivf::kmeans_bounded(data, 16, 10, 4.0f), ivf::kmeans(data, 16, 10));
  }
  {
    auto data = testing::low_contrast(LowContrast::kWideNorms, 8000, 16, 5);
    const auto plain = nearest_sizes(data, ivf::kmeans(data, 16, 10));
    ASSERT_GT(*std::max_element(plain.begin(), plain.end()), 4u * 500u);
    const auto centroids = ivf::kmeans_bounded(data, 16, 10, 4.0f);
    EXPECT_GT(centroids.size(), 16u);
    const auto sizes = nearest_sizes(data, centroids);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 4u * 500u);
    // Parts held within a limit below the mean share (a large segment's clusters
    // past the size measured through codes): more of them, each about that size.
    const auto small = ivf::kmeans_bounded(data, 16, 10, 4.0f, 200);
    EXPECT_GT(small.size(), centroids.size());
    const auto small_sizes = nearest_sizes(data, small);
    EXPECT_LE(*std::max_element(small_sizes.begin() + 16, small_sizes.end()), 2u * 200u);
    EXPECT_LE(*std::max_element(small_sizes.begin(), small_sizes.end()), 4u * 500u);
  }
  {
    // 3,000 zero vectors among 1,000 others: the zeros' cluster cannot be split.
    auto data = testing::low_contrast(LowContrast::kWideNorms, 1000, 16, 7);
    data.insert(data.end(), 3000, std::vector<float>(16, 0.0f));
    const auto centroids = ivf::kmeans_bounded(data, 8, 10, 2.0f);
    std::vector<float> flat;
    for (const auto& c : centroids) flat.insert(flat.end(), c.begin(), c.end());
    const auto equals = ivf::equal_centroids(flat, 16);
    ASSERT_EQ(equals.size(), centroids.size());
    const std::uint32_t zero_cell = nearest_centroid(std::vector<float>(16, 0.0f), centroids, VectorMetric::L2);
    ASSERT_GE(equals[zero_cell].size(), 3000u / 500u);
    EXPECT_EQ(equals[zero_cell].front(), zero_cell);
    for (std::uint32_t c : equals[zero_cell]) {
      EXPECT_EQ(centroids[c], centroids[zero_cell]);
      EXPECT_EQ(equals[c], equals[zero_cell]);
    }
    std::size_t grouped = 0;
    for (const auto& g : equals) grouped += g.empty() ? 0 : 1;
    EXPECT_EQ(grouped, equals[zero_cell].size());
  }
}

}  // namespace
}  // namespace low_contrast_test
}  // namespace vedirivire::core::index::hnsw_ivf
