/*
 * Checks an in-memory vector index through insertion, search and the distance of a single row.
 * Most tests fill an index from a one-column Arrow batch and then search it by brute-force-sized
 * examples whose distances can be worked out by hand. The row distance test instead sets the
 * vectors and count directly, so that it depends on neither insertion nor ranking.
 */
#include "core/index/memory/memory_index.h"

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <cmath>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"

namespace vedirivire::core::index::memory {
namespace {

// An absent row becomes a null list and adds nothing to the child values, whereas a present one
// opens its slot first and then appends its floats. Rows may differ in length because the column
// is a variable-size list.
arrow::RecordBatchPtr list_batch(const std::vector<std::optional<std::vector<float>>>& rows) {
  arrow::ListBuilder list(arrow::list(arrow::float32()), std::make_unique<arrow::Float32Builder>());
  auto* values = static_cast<arrow::Float32Builder*>(list.value_builder());
  for (const auto& r : rows) {
    if (!r) {
      list.append_null();
      continue;
    }
    list.append();
    values->append_values(*r);
  }
  auto schema =
      std::make_shared<arrow::Schema>(arrow::FieldVector{arrow::field("embedding", arrow::list(arrow::float32()))});
  return arrow::RecordBatch::make(schema, {list.finish()});
}

QueryVector f32(std::vector<float> v) { return QueryVector{QueryVector::Float32{std::move(v)}}; }

// With dimension 2, row i starts at float 2 * i, so four rows must fill eight floats even when two
// of them hold no usable vector. Dropping a bad row would shift the position of every later one.
TEST(MemoryIndex, PositionsStayAlignedWithRows) {
  MemoryIndex index(2);
  insert_batch(
      index,
      *list_batch({std::vector<float>{1, 0}, std::nullopt, std::vector<float>{1, 2, 3}, std::vector<float>{0, 3}}),
      "embedding");
  EXPECT_EQ(index.count, 4u);
  ASSERT_EQ(index.vectors.size(), 8u);
  EXPECT_EQ(index.vectors[2], 0.0f);  // null row: zeros
  EXPECT_EQ(index.vectors[4], 0.0f);  // row of another length: zeros
  EXPECT_THROW(insert_batch(index, *list_batch({std::vector<float>{1, 0}}), "missing"), base::Error);
  // The failed insert must leave the count as it was, or later positions would no longer match
  // their rows.
  EXPECT_EQ(index.count, 4u);
}

// Buffered rows are ranked with the distance a float index of the metric reports.
TEST(MemoryIndex, RanksWithTheIndexMetricAndScale) {
  MemoryIndex index(2);
  insert_batch(index,
               *list_batch({std::vector<float>{3, 4}, std::vector<float>{1, 0}, std::vector<float>{0, 1},
                            std::vector<float>{-1, 0}}),
               "embedding");
  // Rows 1, 2 and 3 all lie at distance 1 from the origin, so a limit of one also shows that the
  // lowest position wins the tie.
  auto l2 = index.search(f32({0, 0}), 1, nullptr, VectorMetric::L2);
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0].first, 1u);
  EXPECT_FLOAT_EQ(l2[0].second, 1.0f);  // the Euclidean distance, not its square
  auto far = index.search(f32({0, 0}), 4, nullptr, VectorMetric::L2);
  // Row 0 is the farthest: the root of 9 + 16 is 5.
  EXPECT_FLOAT_EQ(far.back().second, 5.0f);
  // Cosine: [3, 4] is nearer to [3, 4.1] than [1, 0] although farther in L2 terms from [0.6, 0.8].
  auto cos = index.search(f32({0.6f, 0.8f}), 2, nullptr, VectorMetric::Cosine);
  ASSERT_EQ(cos.size(), 2u);
  // [3, 4] is five times the query, so its cosine distance is 0 despite the different length; [0,
  // 1] follows at 1 - 0.8 = 0.2.
  EXPECT_EQ(cos[0].first, 0u);
  EXPECT_NEAR(cos[0].second, 0.0f, 1e-6f);
  auto l1 = index.search(f32({0, 0}), 4, nullptr, VectorMetric::L1);
  // Under L1 the same farthest row is at 3 + 4 = 7.
  EXPECT_FLOAT_EQ(l1.back().second, 7.0f);
  // Equal distances keep position order.
  auto ties = index.search(f32({0, 0}), 3, nullptr, VectorMetric::L2);
  EXPECT_EQ(ties[0].first, 1u);
  EXPECT_EQ(ties[1].first, 2u);
  EXPECT_EQ(ties[2].first, 3u);
}

TEST(MemoryIndex, RowDistanceAppendsSquaredDistanceOverTheSharedComponents) {
  MemoryIndex index(5);
  // Vectors lie end to end, so with dimension 5 row 0 is all zeros and row 1 is 1 to 5. The count
  // has to be set along with them.
  index.vectors = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
  index.count = 2;
  struct Case {
    std::uint64_t row;
    std::vector<float> query;
    float want;
  };
  // In the first case only the last components differ, and (5 - 7) squared is 4. In the second, 3
  // against 5 gives 4 again. Row 0 gives 9 + 16 = 25, and an empty query has nothing to sum, hence
  // 0.
  const std::vector<Case> cases = {
      {1, {1, 2, 3, 4, 7}, 4.0f},            // no square root
      {1, {1, 2, 5}, 4.0f},                  // three components compared
      {1, {1, 2, 3, 4, 5, 100, 100}, 0.0f},  // extra query components ignored
      {0, {3, 4, 0, 0, 0}, 25.0f},
      {1, {}, 0.0f},
  };
  // A hit already in the list shows that each call appends and leaves earlier entries alone.
  MemoryHits out = {{9, 1.5f}};
  for (const auto& c : cases) {
    row_distance(index, c.row, c.query, out);
    EXPECT_EQ(out.back().first, c.row);
    EXPECT_FLOAT_EQ(out.back().second, c.want) << c.query.size();
  }
  EXPECT_EQ(out.size(), cases.size() + 1);
  EXPECT_EQ(out.front(), (std::pair<std::uint64_t, float>{9, 1.5f}));
  // Wide rows take the kernel's blocks and the remainder.
  MemoryIndex wide(19);
  for (int i = 0; i < 19; ++i) wide.vectors.push_back(static_cast<float>(i));
  wide.count = 1;
  std::vector<float> zeros(19, 0.0f);
  row_distance(wide, 0, zeros, out);
  EXPECT_FLOAT_EQ(out.back().second, 2109.0f);  // sum of i^2 for i < 19
  // The index holds rows 0 and 1, so 2 is the first row out of range and must throw rather than
  // read past the vectors.
  EXPECT_THROW(row_distance(index, 2, cases[0].query, out), base::Error);
}

TEST(MemoryIndex, FiltersQueriesAndEmptyCases) {
  MemoryIndex empty(3);
  EXPECT_TRUE(empty.search(f32({1, 2, 3}), 5, nullptr, VectorMetric::L2).empty());
  MemoryIndex index(2);
  insert_batch(index,
               *list_batch({std::vector<float>{0, 0}, std::vector<float>{1, 1}, std::vector<float>{2, 2},
                            std::vector<float>{3, 3}, std::vector<float>{4, 4}}),
               "embedding");
  // The filter holds row positions. Only two rows pass it, so a limit of 5 yields two hits, and
  // the nearest row, 0, is left out.
  Roaring only;
  only.add(1);
  only.add(3);
  auto hits = index.search(f32({0, 0}), 5, &only, VectorMetric::L2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 1u);
  EXPECT_EQ(hits[1].first, 3u);
  // A limit of zero gives an empty result, not an error.
  EXPECT_TRUE(index.search(f32({0, 0}), 0, nullptr, VectorMetric::L2).empty());
  // A binary query has no float components to compare here, and the search answers with no hits
  // instead of throwing.
  EXPECT_TRUE(index.search(QueryVector{QueryVector::Binary{{1}}}, 5, nullptr, VectorMetric::L2).empty());
  // Comparing whole results covers both positions and distances, so a half-precision query must
  // rank exactly like its float counterpart.
  EXPECT_EQ(index.search(QueryVector{QueryVector::Float16{{0, 0}}}, 2, nullptr, VectorMetric::L2),
            index.search(f32({0, 0}), 2, nullptr, VectorMetric::L2));
  // A longer query is cut to the dimension.
  EXPECT_EQ(index.search(f32({0, 0, 9, 9}), 2, nullptr, VectorMetric::L2),
            index.search(f32({0, 0}), 2, nullptr, VectorMetric::L2));
}

}  // namespace
}  // namespace vedirivire::core::index::memory
