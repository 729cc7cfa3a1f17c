// Recall of the HNSW-IVF index against brute force on 200k clustered vectors of 128
// dimensions (clusters of intrinsic dimension 16, like embeddings), for every float metric, at the search width the
// scan reader uses (10 probed clusters; per cluster 2k hits at ef 40). Slow: ctest -L slow.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/index/distance/distance.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/test_data.h"
#include "core/metadata/index_algorithm.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"

namespace vedirivire::core::index::hnsw_ivf {
namespace {

constexpr std::size_t kPoints = 200000;
constexpr std::size_t kDim = 128;
constexpr std::size_t kQueries = 100;
constexpr std::size_t kK = 10;

class RecallSlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto all = testing::clustered_low_rank(kPoints + kQueries, kDim, 100, 16, 42);
    // The last kQueries vectors are the queries: drawn like the data, not indexed.
    queries_ = new std::vector<std::vector<float>>(all.begin() + kPoints, all.end());
    all.resize(kPoints);
    data_ = new std::vector<std::vector<float>>(std::move(all));
    dir_ = new base::TempDir(base::TempDir::create());
    std::ofstream out(dir_->path() / "seg.tmp.vec.bin", std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    u32(0x48535631);
    u32(kDim);
    for (std::size_t i = 0; i < kPoints; ++i) {
      u32(static_cast<std::uint32_t>(i));
      u32(kDim);
      out.write(reinterpret_cast<const char*>((*data_)[i].data()), kDim * 4);
    }
  }
  static void TearDownTestSuite() {
    delete data_;
    delete queries_;
    delete dir_;
  }

  static double recall(VectorMetric metric) {
    auto index =
        HnswIvfIndex::build_out_of_core((dir_->path() / "seg.tmp.vec.bin").string(), metric, std::nullopt, std::nullopt,
                                        metadata::IndexAlgorithm{metadata::IndexAlgorithm::Hnsw{}});
    double total = 0;
    for (const auto& q : *queries_) {
      std::vector<std::uint64_t> ids;
      for (const auto& [row, _] : search_clusters(index, QueryVector{QueryVector::Float32{q}}, kK, 10)) {
        ids.push_back(row);
      }
      total += testing::recall(ids, testing::brute_force(*data_, q, kK, [&](const auto& a, const auto& b) {
                                 return distance::index_distance(metric, a, b);
                               }));
    }
    return total / kQueries;
  }

  static std::vector<std::vector<float>>* data_;
  static std::vector<std::vector<float>>* queries_;
  static base::TempDir* dir_;
};
std::vector<std::vector<float>>* RecallSlow::data_ = nullptr;
std::vector<std::vector<float>>* RecallSlow::queries_ = nullptr;
base::TempDir* RecallSlow::dir_ = nullptr;

TEST_F(RecallSlow, L2) { EXPECT_GE(recall(VectorMetric::L2), 0.95); }
TEST_F(RecallSlow, Cosine) { EXPECT_GE(recall(VectorMetric::Cosine), 0.95); }
TEST_F(RecallSlow, InnerProductRanksByAngle) { EXPECT_GE(recall(VectorMetric::InnerProduct), 0.95); }
TEST_F(RecallSlow, L1) { EXPECT_GE(recall(VectorMetric::L1), 0.95); }

// A large segment's index over rows of little contrast (1,000,000 rows of 32 values,
// norms spread over 0.02-50, a few zero vectors), saved and opened: its clusters are
// past the size measured through codes, and those of the split ones were not (a walk
// among thousands of rows at nearly one distance missed most of the nearest: recall
// about 0.14 before the clusters were bounded, 0.88 with parts of the mean share).
TEST(LowContrastRecallSlow, MillionRowsOfWideNorms) {
  constexpr std::size_t kRows = 1000000, kSmallDim = 32;
  auto all = testing::low_contrast(testing::LowContrast::kWideNorms, kRows + kQueries, kSmallDim, 71);
  const std::vector<std::vector<float>> queries(all.end() - kQueries, all.end());
  all.resize(kRows);
  auto dir = base::TempDir::create();
  {
    auto built = HnswIvfIndex::build_in_memory(testing::vector_records(all), VectorMetric::L2, std::nullopt,
                                               std::nullopt, metadata::IndexAlgorithm{metadata::IndexAlgorithm::Hnsw{}});
    built.save((dir.path() / "wide.emb").string());
  }
  auto index = HnswIvfIndex::open_cached(object_store::LocalFileSystem::make(dir.path()), "wide.emb",
                                         (dir.path() / "wide.emb").string(), false);
  const auto l2 = [](const std::vector<float>& a, const std::vector<float>& b) {
    return distance::index_distance(VectorMetric::L2, a, b);
  };
  double total = 0;
  for (const auto& q : queries) {
    std::vector<std::uint64_t> ids;
    for (const auto& [row, _] : search_clusters(*index, QueryVector{QueryVector::Float32{q}}, kK, kDefaultProbes)) {
      ids.push_back(row);
    }
    total += testing::recall_by_distance(all, q, ids, kK, l2);
  }
  EXPECT_GE(total / kQueries, 0.95) << index->clusters.size() << " clusters";
}

}  // namespace
}  // namespace vedirivire::core::index::hnsw_ivf
