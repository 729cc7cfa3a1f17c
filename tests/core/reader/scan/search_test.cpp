#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/cache/caches.h"
#include "core/cache/counting_store.h"
#include "core/index/inverted/text_index_fixture.h"
#include "core/reader/scan/internal.h"
#include "core/reader/scan/search.h"
#include "core/reader/scan/segment_batches.h"
#include "fixture.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/memory.h"
#include "platform/parquet/writer.h"
#include "telemetry/metrics.h"

namespace {

using namespace vedirivire::core;
using namespace vedirivire::core::reader;
using namespace vedirivire::core::reader::scan;
using scan_test::Segment;

DeletesLoader position_deletes(std::vector<std::uint32_t> positions) {
  auto bitmap = std::make_shared<::Roaring>(positions.size(), positions.data());
  return [bitmap](const HybridReader&) {
    auto d = std::make_shared<SegmentDeletes>();
    d->positions = bitmap;
    return d;
  };
}

std::vector<std::int64_t> ids_of(const std::vector<ScoredBatch>& batches) {
  std::vector<arrow::RecordBatchPtr> b;
  for (const auto& s : batches) b.push_back(s.batch);
  return scan_test::int_column(b, "id");
}

std::vector<float> distances_of(const std::vector<ScoredBatch>& batches) {
  std::vector<float> out;
  for (const auto& s : batches) {
    EXPECT_EQ(s.batch->schema()->field(s.batch->num_columns() - 1)->name(), "distance");
    const auto& col = static_cast<const arrow::Float32Array&>(*s.batch->column(s.batch->num_columns() - 1));
    for (std::int64_t i = 0; i < col.length(); ++i) EXPECT_EQ(col.value(i), s.distances[static_cast<std::size_t>(i)]);
    out.insert(out.end(), s.distances.begin(), s.distances.end());
  }
  return out;
}

// The ways of reading rows by position: the whole file from the block cache (0),
// ranged reads of the selected rows (1), and a file read the ranged way but for its
// narrow columns, which are decoded whole into the block cache (2).
class SegmentBatches : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    saved_ = detail::read_way_limits();
    if (GetParam() == 1) detail::read_way_limits() = {0, 0, 0};
    if (GetParam() == 2) detail::read_way_limits() = {0, 0, std::uint64_t{1} << 30};
  }
  void TearDown() override { detail::read_way_limits() = saved_; }
  detail::ReadWayLimits saved_;
};
INSTANTIATE_TEST_SUITE_P(Ways, SegmentBatches, ::testing::Values(0, 1, 2));

TEST_P(SegmentBatches, RowsInPositionOrderWithTheirDistancesAndNoDeletedRow) {
  Segment s = scan_test::make_segment(40, 8);
  s.reader.deletes_loader = position_deletes({7, 20});
  std::vector<Hit> hits = {{12, 0.5f}, {3, 0.1f}, {7, 0.3f}, {12, 0.25f}, {39, 2.0f}, {20, 1.0f}};
  auto got = read_segment_batches(hits, s.reader, nullptr, nullptr);
  EXPECT_EQ(ids_of(got), (std::vector<std::int64_t>{3, 12, 39}));
  EXPECT_EQ(distances_of(got), (std::vector<float>{0.1f, 0.25f, 2.0f}));
  // A filter removes its rows and their distances together.
  auto filtered = read_segment_batches(hits, s.reader, nullptr,
                                       engine::binary_expr(engine::col("id"), engine::Operator::Gt, engine::lit(std::int64_t{5})));
  EXPECT_EQ(ids_of(filtered), (std::vector<std::int64_t>{12, 39}));
  EXPECT_EQ(distances_of(filtered), (std::vector<float>{0.25f, 2.0f}));
  // Only deleted rows: nothing, and no error.
  EXPECT_TRUE(read_segment_batches({{7, 1.0f}}, s.reader, nullptr, nullptr).empty());
  // No output field: the distances alone.
  auto bare = read_segment_batches(hits, s.reader, arrow::schema({}), nullptr);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].batch->num_columns(), 1);
  EXPECT_EQ(bare[0].distances, (std::vector<float>{0.1f, 0.25f, 2.0f}));
}

// A projection decodes only the columns it and the filter need; reads of other
// projections, or of none, still get theirs.
TEST_P(SegmentBatches, ProjectedRowsCarryTheirColumnsAndAreFilteredByOthers) {
  Segment s = scan_test::make_segment(40, 8);
  s.reader.table_location += "-projected";
  s.reader.deletes_loader = position_deletes({7, 20});
  std::vector<Hit> hits = {{12, 0.5f}, {3, 0.1f}, {7, 0.3f}, {39, 2.0f}};
  auto over_five = engine::binary_expr(engine::col("id"), engine::Operator::Gt, engine::lit(std::int64_t{5}));
  auto names = read_segment_batches(hits, s.reader, arrow::schema({arrow::field("name", arrow::utf8())}), over_five);
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(names[0].batch->num_columns(), 2);
  const auto& name = static_cast<const arrow::StringArray&>(*names[0].batch->column(0));
  ASSERT_EQ(name.length(), 2);
  EXPECT_EQ(name.value(0), "n12");
  EXPECT_EQ(name.value(1), "n0");
  EXPECT_EQ(names[0].distances, (std::vector<float>{0.5f, 2.0f}));
  auto ids = read_segment_batches(hits, s.reader, arrow::schema({arrow::field("id", arrow::int64(), false)}), nullptr);
  EXPECT_EQ(ids_of(ids), (std::vector<std::int64_t>{3, 12, 39}));
  auto all = read_segment_batches(hits, s.reader, nullptr, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].batch->num_columns(), 6);
  EXPECT_EQ(ids_of(all), (std::vector<std::int64_t>{3, 12, 39}));
}

TEST_P(SegmentBatches, PositionsBeyondTheFileAreRefused) {
  Segment s = scan_test::make_segment(10, 5);
  EXPECT_THROW(read_segment_batches({{10, 1.0f}}, s.reader, nullptr, nullptr), base::Error);
  EXPECT_THROW(read_segment_batches({{1ull << 33, 1.0f}}, s.reader, nullptr, nullptr), base::Error);
  EXPECT_THROW(read_rows_by_ids({}, s.reader, nullptr), base::Error);
  auto batch = read_rows_by_ids({{5, 0.5f}, {5, 0.5f}, {2, 0.1f}}, s.reader, nullptr);
  EXPECT_EQ(scan_test::int_column({batch}, "id"), (std::vector<std::int64_t>{2, 5}));
}

// A large file read for a few rows of narrow columns decodes them whole once; later
// reads of those columns pick their rows from the block cache without fetching the
// file, while reads of wider columns (past the bound) go the ranged way each time.
TEST(SegmentBatchesCache, NarrowColumnsOfLargeFilesAreDecodedOnce) {
  const auto saved = detail::read_way_limits();
  Segment s = scan_test::make_segment(40, 8);
  s.reader.table_location += "-narrow";
  auto counting = std::make_shared<vedirivire::core::cache::testing::CountingStore>(s.store);
  s.reader.store = counting;
  const auto ids = arrow::schema({arrow::field("id", arrow::int64(), false)});
  auto id_bytes = [&] {
    detail::DataFile file = detail::open_data_file(s.reader, false);
    const auto& meta = *file.entry->meta.metadata();
    std::uint64_t bytes = 0;
    for (int g = 0; g < meta.num_row_groups(); ++g) {
      bytes += static_cast<std::uint64_t>(meta.row_group(g).columns[0].meta_data->total_uncompressed_size);
    }
    return bytes;
  }();
  for (bool narrow : {true, false}) {
    SCOPED_TRACE(narrow ? "within the bound" : "past the bound");
    s.reader.table_location += "-again";
    detail::read_way_limits() = {0, 0, narrow ? id_bytes : id_bytes - 1};
    EXPECT_EQ(ids_of(read_segment_batches({{3, 0.1f}, {17, 0.2f}}, s.reader, ids, nullptr)),
              (std::vector<std::int64_t>{3, 17}));
    vedirivire::core::cache::small_object_cache().invalidate_all();
    const int gets = counting->gets.load();
    auto got = read_segment_batches({{30, 0.2f}, {5, 0.1f}}, s.reader, ids, nullptr);
    EXPECT_EQ(ids_of(got), (std::vector<std::int64_t>{5, 30}));
    EXPECT_EQ(distances_of(got), (std::vector<float>{0.1f, 0.2f}));
    if (narrow) {
      EXPECT_EQ(counting->gets.load(), gets);
    } else {
      EXPECT_GT(counting->gets.load(), gets);
    }
  }
  detail::read_way_limits() = saved;
}

// The warming of a segment decodes its fixed-width columns into the block cache, each
// on its own, within the narrow-column bound: the first reads of rows by position of
// any set of them (a projection with a filter's column) fetch nothing, while a text
// column, and a column past the bound, are fetched by their first read.
TEST(SegmentBatchesCache, WarmedNarrowColumnsServeTheFirstReadsOfAnySetOfThem) {
  struct Restore {
    detail::ReadWayLimits saved = detail::read_way_limits();
    ~Restore() { detail::read_way_limits() = saved; }
  } restore;
  Segment s = scan_test::make_segment(40, 8);
  auto counting = std::make_shared<vedirivire::core::cache::testing::CountingStore>(s.store);
  s.reader.store = counting;
  const std::uint64_t id_bytes = [&] {
    detail::DataFile file = detail::open_data_file(s.reader, false);
    const auto& meta = *file.entry->meta.metadata();
    std::uint64_t bytes = 0;
    for (int g = 0; g < meta.num_row_groups(); ++g) {
      bytes += static_cast<std::uint64_t>(meta.row_group(g).columns[0].meta_data->total_uncompressed_size);
    }
    return bytes;
  }();
  const auto id = arrow::field("id", arrow::int64(), false);
  const auto price = arrow::field("price", arrow::float64());
  const auto u_over = engine::binary_expr(engine::col("u"), engine::Operator::Gt, engine::lit(std::int64_t{4000000012}));
  for (bool all_fit : {true, false}) {
    SCOPED_TRACE(all_fit ? "every fixed-width column within the bound" : "the id column alone within the bound");
    s.reader.table_location += "-warmed";
    detail::read_way_limits() = {0, 0, all_fit ? std::uint64_t{1} << 30 : id_bytes};
    warm_narrow_columns(s.reader);
    vedirivire::core::cache::small_object_cache().invalidate_all();
    int gets = counting->gets.load();
    EXPECT_EQ(ids_of(read_segment_batches({{30, 0.2f}, {5, 0.1f}}, s.reader, arrow::schema({id}), nullptr)),
              (std::vector<std::int64_t>{5, 30}));
    EXPECT_EQ(counting->gets.load(), gets);
    // The ids and prices of rows whose u passes the filter: 5 and 12 do not; 27 has
    // no price.
    auto priced = read_segment_batches({{30, 0.2f}, {5, 0.1f}, {12, 0.3f}, {20, 0.4f}, {27, 0.5f}}, s.reader,
                                       arrow::schema({id, price}), u_over);
    EXPECT_EQ(ids_of(priced), (std::vector<std::int64_t>{20, 27, 30}));
    ASSERT_EQ(priced.size(), 1u);
    EXPECT_EQ(priced[0].distances, (std::vector<float>{0.4f, 0.5f, 0.2f}));
    const auto& prices = static_cast<const arrow::Float64Array&>(*priced[0].batch->column_by_name("price"));
    ASSERT_EQ(prices.length(), 3);
    EXPECT_EQ(prices.value(0), (20 % 17) * 1.5);
    EXPECT_TRUE(prices.is_null(1));
    EXPECT_EQ(prices.value(2), (30 % 17) * 1.5);
    if (all_fit) {
      EXPECT_EQ(counting->gets.load(), gets);
    } else {
      EXPECT_GT(counting->gets.load(), gets);
    }
    gets = counting->gets.load();
    auto names = read_segment_batches({{3, 0.1f}}, s.reader, arrow::schema({arrow::field("name", arrow::utf8())}), nullptr);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(static_cast<const arrow::StringArray&>(*names[0].batch->column(0)).value(0), "n3");
    EXPECT_GT(counting->gets.load(), gets);
  }
}

// Rows of a small file already decoded in the block cache are picked from there: the
// file is not fetched again, also once its bytes have left the small-object cache.
TEST(SegmentBatchesCache, DecodedFilesAreNotFetchedAgain) {
  Segment s = scan_test::make_segment(40, 8);
  s.reader.table_location += "-block-cache";
  auto counting = std::make_shared<vedirivire::core::cache::testing::CountingStore>(s.store);
  s.reader.store = counting;
  EXPECT_EQ(ids_of(read_segment_batches({{3, 0.1f}}, s.reader, nullptr, nullptr)), (std::vector<std::int64_t>{3}));
  vedirivire::core::cache::small_object_cache().invalidate_all();
  const int gets = counting->gets.load();
  EXPECT_EQ(ids_of(read_segment_batches({{30, 0.2f}, {5, 0.1f}}, s.reader, nullptr, nullptr)),
            (std::vector<std::int64_t>{5, 30}));
  EXPECT_EQ(counting->gets.load(), gets);
}

// Brute-force answers: every path reports the same scale, filters apply before the
// cut to k, and deleted rows never show.
TEST(SegmentSearch, FlatPathsMatchABruteForceModel) {
  Segment s = scan_test::make_segment(90, 16);
  s.reader.deletes_loader = position_deletes({0, 1, 2, 45});
  std::vector<float> q = {10.0f, 1.0f, 1.0f, 0.0f};
  auto filter = engine::binary_expr(engine::col("id"), engine::Operator::GtEq, engine::lit(std::int64_t{30}));
  for (VectorMetric metric : {VectorMetric::L2, VectorMetric::Cosine, VectorMetric::InnerProduct, VectorMetric::L1,
                              VectorMetric::Hamming, VectorMetric::Jaccard}) {
    std::vector<std::pair<float, int>> model;
    for (int i = 30; i < 90; ++i) {
      if (i == 45) continue;
      std::vector<float> v = {static_cast<float>(i), static_cast<float>(i % 3), 1.0f, 0.0f};
      model.push_back({metric_distance(metric, v.data(), q.data(), 4), i});
    }
    std::stable_sort(model.begin(), model.end(), [](auto& a, auto& b) { return a.first < b.first; });
    SegmentSearch search;
    search.query = VectorQuery::float32(q);
    search.column = "vec";
    search.k = 5;
    search.metric = metric;
    search.filter = filter;
    auto got = vector_search_index(s.reader, search);
    std::vector<std::int64_t> ids = ids_of(got);
    std::vector<float> d = distances_of(got);
    ASSERT_EQ(ids.size(), 5u);
    std::set<std::int64_t> want_ids;
    for (int i = 0; i < 5; ++i) want_ids.insert(model[static_cast<std::size_t>(i)].second);
    // Rows come in position order; ties at the cut may pick either row.
    float kth = model[4].first;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_GE(ids[i], 30);
      EXPECT_NE(ids[i], 45);
      EXPECT_LE(d[i], kth + 1e-6f);
    }
    // The same answer through the allowed-rows path.
    ::Roaring all;
    all.addRange(0, 90);
    auto allowed = filtered_vector_search(s.reader, search, all);
    EXPECT_EQ(ids_of(allowed), ids);
  }
  // L2 is the Euclidean distance, not its square.
  SegmentSearch l2;
  l2.query = VectorQuery::float32({13.0f, 0.0f, 1.0f, 0.0f});
  l2.column = "vec";
  l2.k = 1;
  l2.filter = engine::binary_expr(engine::col("id"), engine::Operator::Eq, engine::lit(std::int64_t{10}));
  auto one = vector_search_index(s.reader, l2);
  ASSERT_EQ(distances_of(one).size(), 1u);
  EXPECT_FLOAT_EQ(distances_of(one)[0], std::sqrt(9.0f + 1.0f));
}

TEST(SegmentSearch, IndexPathFallsBackToTheFlatScanAndDropsDeletedHits) {
  Segment s = scan_test::make_segment(30, 8);
  s.reader.deletes_loader = position_deletes({10});
  SegmentSearch search;
  search.query = VectorQuery::float32({10.0f, 1.0f, 1.0f, 0.0f});
  search.column = "vec";
  search.k = 2;
  // No searcher: the flat scan answers.
  set_index_searcher(nullptr);
  EXPECT_EQ(ids_of(vector_search_index(s.reader, search)), (std::vector<std::int64_t>{9, 11}));
  // A searcher whose distances are on another scale: hits are rescored exactly.
  set_index_searcher([](const IndexSearchRequest&) { return std::vector<Hit>{{10, 0.0f}, {25, 0.1f}, {11, 9.0f}}; });
  auto got = vector_search_index(s.reader, search);
  EXPECT_EQ(ids_of(got), (std::vector<std::int64_t>{11, 25}));
  EXPECT_FLOAT_EQ(distances_of(got)[0], std::sqrt(1.0f + 1.0f));
  set_index_searcher(nullptr);
}

TEST(SegmentSearch, NullAndEmptyVectorsAreNoHits) {
  Segment s = scan_test::make_segment(4, 4);
  arrow::Int64Builder id;
  arrow::ListBuilder vec(std::make_unique<arrow::Float32Builder>());
  auto* values = static_cast<arrow::Float32Builder*>(vec.value_builder());
  for (int i = 0; i < 4; ++i) id.append(i);
  vec.append_null();
  vec.append();
  vec.append();
  values->append(5.0f);
  values->append(5.0f);
  vec.append();
  values->append(1.0f);
  values->append(1.0f);
  auto batch = arrow::RecordBatch::make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("vec", arrow::list(arrow::float32()))}),
      {id.finish(), vec.finish()});
  scan_test::write_file(s, batch, 4);
  s.reader.table_location += "-lists";
  auto hits = flat_search_stream(s.reader, VectorQuery::float32({0.0f, 0.0f}), nullptr, "vec", 4, VectorMetric::L2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].position, 3u);
  EXPECT_EQ(hits[1].position, 2u);
  EXPECT_THROW(flat_search_stream(s.reader, VectorQuery::float32({0.0f}), nullptr, "vec", 4, VectorMetric::L2),
               base::Error);
}

// A flat search of the scan tests' 20,000 rows: its query, k, allowed rows, filter
// and metric.
struct FlatCase {
  std::vector<float> query;
  std::size_t k;
  const ::Roaring* allowed;
  engine::ExprPtr filter;
  VectorMetric metric;
};

::Roaring every_seventh_row() {
  ::Roaring allowed;
  for (std::uint32_t i = 0; i < 20000; i += 7) allowed.add(i);
  return allowed;
}

engine::ExprPtr id_above_3000() {
  return engine::binary_expr(engine::col("id"), engine::Operator::Gt, engine::lit(std::int64_t{3000}));
}

// A flat scan read in windows of rows (each reading only its pages) answers as one
// scan of the whole file: the same rows in the same order, ties (rows 3 apart are
// often equally far) across windows in row order, with allowed rows, a filter and
// deletes; windows far smaller than the row groups are what bound its memory.
TEST(FlatSearch, WindowsOfRowsAnswerAsOneScan) {
  Segment s = scan_test::make_segment(0, 1);
  scan_test::write_file(s, scan_test::make_rows(20000), 7000, 256);
  s.reader.deletes_loader = position_deletes({0, 1, 4999, 5000, 12345});
  const ::Roaring allowed = every_seventh_row();
  const engine::ExprPtr filter = id_above_3000();
  const std::vector<FlatCase> cases = {
      {{100.0f, 1.0f, 1.0f, 0.0f}, 10, nullptr, nullptr, VectorMetric::L2},
      {{12000.5f, 0.0f, 1.0f, 0.0f}, 25, nullptr, nullptr, VectorMetric::L2},
      {{5000.0f, 2.0f, 0.0f, 0.0f}, 10, &allowed, nullptr, VectorMetric::L2},
      {{2000.0f, 1.0f, 1.0f, 0.0f}, 10, nullptr, filter, VectorMetric::L2},
      {{1.0f, 1.0f, 1.0f, 0.0f}, 40, &allowed, filter, VectorMetric::Cosine},
      {{-1.0f, 0.0f, 0.0f, 0.0f}, 30, nullptr, nullptr, VectorMetric::InnerProduct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query[0]);
    set_flat_scan_window_rows(std::nullopt);
    auto whole = flat_search_stream(s.reader, VectorQuery::float32(c.query), c.allowed, "vec", c.k, c.metric, c.filter);
    ASSERT_EQ(whole.size(), c.k);
    for (std::uint64_t window : {1000u, 4097u}) {
      set_flat_scan_window_rows(window);
      EXPECT_EQ(flat_search_stream(s.reader, VectorQuery::float32(c.query), c.allowed, "vec", c.k, c.metric, c.filter),
                whole)
          << "window " << window;
    }
  }
  set_flat_scan_window_rows(std::nullopt);
}

// The vectors a flat scan decoded are kept in the decoded-column cache before
// deletes, and a file smaller than the windows is shared among the processors: a
// search answers as one scan that decodes the whole file, the same rows in the same
// order (ties across shares in row order), the first time and from the kept vectors,
// with the deletes of each search (other deletes than those of the search that
// decoded them), with allowed rows and a filter.
TEST(FlatSearch, KeptVectorsAndSharesAmongProcessorsAnswerAsOneScan) {
  auto columns = detail::make_decoded_columns(std::uint64_t{64} << 10);
  auto previous = detail::install_decoded_columns(columns);
  struct Restore {
    std::shared_ptr<parquet::DecodedColumnCache> previous;
    ~Restore() {
      detail::install_decoded_columns(previous);
      set_flat_scan_window_rows(std::nullopt);
    }
  } restore{previous};
  Segment s = scan_test::make_segment(0, 1);
  scan_test::write_file(s, scan_test::make_rows(20000), 7000, 256);
  const ::Roaring allowed = every_seventh_row();
  const engine::ExprPtr filter = id_above_3000();
  const std::vector<FlatCase> cases = {
      {{100.0f, 1.0f, 1.0f, 0.0f}, 10, nullptr, nullptr, VectorMetric::L2},
      {{12000.5f, 0.0f, 1.0f, 0.0f}, 25, nullptr, nullptr, VectorMetric::L2},
      {{5000.0f, 2.0f, 0.0f, 0.0f}, 10, &allowed, nullptr, VectorMetric::L2},
      {{2000.0f, 1.0f, 1.0f, 0.0f}, 10, nullptr, filter, VectorMetric::L2},
      {{-1.0f, 0.0f, 0.0f, 0.0f}, 30, nullptr, nullptr, VectorMetric::InnerProduct},
  };
  const std::vector<std::vector<std::uint32_t>> deletes = {{}, {0, 1, 4999, 5000, 12345, 19999}, {2, 100, 101}};
  for (const auto& d : deletes) {
    SCOPED_TRACE(d.size());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query[0]);
      // Each search with a reader of its own: nothing of an earlier one's is kept on it.
      auto reader = [&] {
        auto r = scan_test::fresh_reader(s.reader);
        r.deletes_loader = position_deletes(d);
        return r;
      };
      auto alone = reader();
      set_flat_scan_window_rows(20000);
      const auto previous_columns = detail::install_decoded_columns(nullptr);
      auto one = flat_search_stream(alone, VectorQuery::float32(c.query), c.allowed, "vec", c.k, c.metric, c.filter);
      detail::install_decoded_columns(previous_columns);
      ASSERT_EQ(one.size(), c.k);
      for (const auto& h : one) {
        EXPECT_FALSE(std::find(d.begin(), d.end(), static_cast<std::uint32_t>(h.position)) != d.end()) << h.position;
      }
      set_flat_scan_window_rows(std::nullopt);
      for (int pass = 0; pass < 2; ++pass) {
        auto r = reader();
        EXPECT_EQ(flat_search_stream(r, VectorQuery::float32(c.query), c.allowed, "vec", c.k, c.metric, c.filter), one)
            << "pass " << pass;
      }
    }
  }
  // The searches kept what they decoded.
  EXPECT_GT(detail::decoded_columns_weight(*columns), 0u);
}

// A text index of column "name" (with its document lengths, when given) in the
// segment's store, and its record.
void add_text_index(Segment& s, const std::vector<text_index_fixture::Key>& keys,
                    const std::vector<std::uint32_t>& lengths, bool with_positions = true,
                    const std::string& analyzer = "standard") {
  s.store->put(object_store::Path::parse("data/seg.name.inv.parquet"),
               object_store::Bytes(text_index_fixture::index_file(keys, with_positions, analyzer)));
  if (!lengths.empty()) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    for (std::uint32_t r = 0; r < lengths.size(); ++r) rows.emplace_back(r, lengths[r]);
    s.store->put(object_store::Path::parse("data/seg.name.doclen.parquet"),
                 object_store::Bytes(text_index_fixture::lengths_file(rows)));
  }
  metadata::IndexFile f;
  f.index_category = "inverted";
  f.algorithm = "inverted";
  f.column_name = "name";
  f.file_path = "seg.name.inv.parquet";
  s.reader.index_files.push_back(f);
}

// An inverted index file as the index builder writes it.
void write_inverted_index(Segment& s, const std::string& analyzer = "standard") {
  add_text_index(s, {{"apple", {1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1}}, {"pear", {2, 7}, {1, 1}}, {"apple-pie", {8}, {1}}},
                 {}, false, analyzer);
}

TEST(KeywordSearch, FiltersAndDeletesApplyBeforeTheCut) {
  Segment s = scan_test::make_segment(10, 4);
  write_inverted_index(s);
  KeywordSearch ks;
  ks.column = "name";
  ks.query = "Apple, PEAR!";
  ks.limit = 2;
  auto hits = keyword_search_index(s.reader, ks);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].position, 2u);  // both terms
  // Rows 2..4 fail the filter, row 5 is deleted: the next qualifying rows fill the limit.
  s.reader.deletes_loader = position_deletes({5});
  ks.filter = engine::not_(engine::between(engine::col("id"), engine::lit(std::int64_t{2}), engine::lit(std::int64_t{4}), false));
  hits = keyword_search_index(s.reader, ks);
  ASSERT_EQ(hits.size(), 2u);
  std::set<std::uint64_t> got = {hits[0].position, hits[1].position};
  EXPECT_EQ(got.count(5), 0u);
  for (auto p : got) EXPECT_TRUE(p < 2 || p > 4);
  // Every hit deleted: no rows, no error.
  HybridReader all_deleted = scan_test::fresh_reader(s.reader);
  all_deleted.deletes_loader = position_deletes({1, 2, 3, 4, 5, 6, 7});
  SegmentSearch search;
  search.query = VectorQuery::keyword("apple");
  search.column = "name";
  search.k = 3;
  EXPECT_TRUE(vector_search_index(all_deleted, search).empty());
}

// Scores follow BM25 over the index's term frequencies (counts of positions) and the
// length file, with a term listed under two keys and rows out of order taken as one
// term; a second search reads nothing from the store.
TEST(KeywordSearch, ScoresAreBm25OfTheIndexAndTheLengthsReadOnce) {
  Segment s = scan_test::make_segment(10, 4);
  s.reader.table_location += "-bm25";
  using text_index_fixture::Key;
  const std::vector<Key> keys = {
      {"apple", {1, 3, 5}, {2, 1, 3}}, {"pear", {7, 3}, {1, 4}}, {"apple", {5, 9}, {1, 1}}, {"fig", {0}, {1}}};
  const std::vector<std::uint32_t> lengths = {3, 9, 2, 12, 4, 7, 5, 1, 6, 8};
  add_text_index(s, keys, lengths);

  // The model: per query term, idf from its distinct rows; tf summed over its keys.
  const float n = 10, k1 = 1.2f, b = 0.75f;
  float avgdl = 0;
  for (auto l : lengths) avgdl += static_cast<float>(l);
  avgdl /= n;
  std::map<std::uint32_t, float> expected;
  for (const std::string term : {"apple", "pear"}) {
    std::map<std::uint32_t, std::uint32_t> tf;
    for (const auto& k : keys) {
      if (k.term != term) continue;
      for (std::size_t j = 0; j < k.rows.size(); ++j) tf[k.rows[j]] += k.frequencies[j];
    }
    const float df = static_cast<float>(tf.size());
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (auto [row, f] : tf) {
      const float norm = 1.0f - b + b * static_cast<float>(lengths[row]) / avgdl;
      expected[row] += static_cast<float>(f) * (k1 + 1) / (static_cast<float>(f) + k1 * norm) * idf;
    }
  }
  KeywordSearch ks;
  ks.column = "name";
  ks.query = "apple pear";
  ks.limit = 10;
  auto hits = keyword_search_index(s.reader, ks);
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    ASSERT_TRUE(expected.count(static_cast<std::uint32_t>(hits[i].position))) << hits[i].position;
    EXPECT_NEAR(hits[i].score, expected[static_cast<std::uint32_t>(hits[i].position)], 1e-5f) << hits[i].position;
    if (i > 0) {
      EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
  }
  // The statistics of the same index: a term's document frequency counts the rows
  // holding it, each once, as the search weighs it.
  KeywordStatistics statistics;
  ASSERT_TRUE(add_keyword_statistics(s.reader, "name", "apple pear fig kiwi", statistics));
  EXPECT_EQ(statistics.documents, 10u);
  EXPECT_EQ(statistics.total_length, 57u);
  EXPECT_EQ(statistics.document_frequency, (std::map<std::string, std::uint64_t>{
                                               {"apple", 4}, {"fig", 1}, {"kiwi", 0}, {"pear", 2}}));

  const std::uint64_t before = vedirivire::telemetry::metrics::io_bytes_read_total().get();
  auto again = keyword_search_index(s.reader, ks);
  EXPECT_EQ(vedirivire::telemetry::metrics::io_bytes_read_total().get(), before);
  ASSERT_EQ(again.size(), hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(again[i].position, hits[i].position);
    EXPECT_EQ(again[i].score, hits[i].score);
  }
}

// Rows removed by equality deletes leave the statistics as rows deleted by position
// do: they are no documents, their lengths and terms count no more.
TEST(KeywordSearch, StatisticsLeaveOutRowsOfEqualityAndPositionDeletes) {
  Segment s = scan_test::make_segment(10, 4);
  s.reader.table_location += "-bm25-deleted";
  using text_index_fixture::Key;
  const std::vector<Key> keys = {
      {"apple", {1, 3, 5}, {2, 1, 3}}, {"pear", {7, 3}, {1, 4}}, {"apple", {5, 9}, {1, 1}}, {"fig", {0}, {1}}};
  const std::vector<std::uint32_t> lengths = {3, 9, 2, 12, 4, 7, 5, 1, 6, 8};
  add_text_index(s, keys, lengths);
  struct Case {
    std::vector<std::uint32_t> positions;
    std::set<std::int64_t> equality;  // ids an equality delete names
    std::uint64_t documents, total_length;
    std::map<std::string, std::uint64_t> df;
  } cases[] = {
      {{}, {1, 3}, 8, 57 - 9 - 12, {{"apple", 2}, {"fig", 1}, {"pear", 1}}},
      {{7}, {1, 3}, 7, 57 - 9 - 12 - 1, {{"apple", 2}, {"fig", 1}, {"pear", 0}}},
      {{}, {0, 5, 9}, 7, 57 - 3 - 7 - 8, {{"apple", 2}, {"fig", 0}, {"pear", 2}}},
  };
  for (const auto& c : cases) {
    HybridReader reader = scan_test::fresh_reader(s.reader);
    auto bitmap = std::make_shared<::Roaring>(c.positions.size(), c.positions.data());
    reader.deletes_loader = [bitmap, names = c.equality](const HybridReader&) {
      auto d = std::make_shared<SegmentDeletes>();
      if (!bitmap->isEmpty()) d->positions = bitmap;
      d->equality_columns = {"id"};
      d->equality_keep = [names](const arrow::RecordBatch& batch) -> std::shared_ptr<arrow::Array> {
        const auto& id = static_cast<const arrow::Int64Array&>(*batch.column_by_name("id"));
        arrow::BooleanBuilder keep;
        for (std::int64_t i = 0; i < id.length(); ++i) keep.append(!names.count(id.value(i)));
        return keep.finish();
      };
      return d;
    };
    KeywordStatistics statistics;
    ASSERT_TRUE(add_keyword_statistics(reader, "name", "apple pear fig", statistics));
    EXPECT_EQ(statistics.documents, c.documents);
    EXPECT_EQ(statistics.total_length, c.total_length);
    EXPECT_EQ(statistics.document_frequency, c.df);
    // Asked again, the same (the equality deletes' rows are found once).
    KeywordStatistics again;
    ASSERT_TRUE(add_keyword_statistics(reader, "name", "apple pear fig", again));
    EXPECT_EQ(again.documents, c.documents);
    EXPECT_EQ(again.document_frequency, c.df);
  }
}

// Ranks and scores are the ones of the former in-memory form of the index (each
// term's rows and frequencies in flat 32-bit arrays, lengths looked up by row), bit
// for bit, on an index of several batches with frequent, rare and absent terms.
TEST(KeywordSearch, RanksAndScoresAreThoseOfTheFlatRepresentation) {
  Segment s = scan_test::make_segment(10, 4);
  s.reader.table_location += "-flat";
  const std::uint32_t rows = 3000;
  std::mt19937 rng(11);
  std::map<std::string, std::map<std::uint32_t, std::uint32_t>> tf;
  std::vector<std::uint32_t> lengths(rows, 0);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (int w = 0, n = 5 + static_cast<int>(rng() % 40); w < n; ++w) {
      // Skewed: low numbers are frequent words.
      auto word = static_cast<std::uint32_t>(std::exp(std::uniform_real_distribution<double>(0, std::log(5000.0))(rng)));
      ++tf["w" + std::to_string(word)][r];
      ++lengths[r];
    }
  }
  std::vector<text_index_fixture::Key> keys;
  for (const auto& [term, postings] : tf) {
    auto& k = keys.emplace_back();
    k.term = term;
    for (auto [row, f] : postings) {
      k.rows.push_back(row);
      k.frequencies.push_back(f);
    }
  }
  ASSERT_GT(keys.size(), 2048u);  // read back in several batches
  add_text_index(s, keys, lengths);

  // The former scoring over flat arrays, as it summed: terms in order, rows ascending.
  auto flat_scores = [&](std::vector<std::string> terms, float k1, float b) {
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    std::uint64_t total = 0;
    for (auto l : lengths) total += l;
    const float n = static_cast<float>(rows), avgdl = static_cast<float>(total) / n;
    std::vector<float> sums(rows, 0.0f);
    std::vector<bool> met(rows, false);
    for (const auto& term : terms) {
      auto found = tf.find(term);
      if (found == tf.end()) continue;
      std::vector<std::uint32_t> flat_rows, flat_frequencies;
      for (auto [row, frequency] : found->second) {
        flat_rows.push_back(row);
        flat_frequencies.push_back(frequency);
      }
      const auto df = static_cast<float>(flat_rows.size());
      float idf = std::log(std::max(std::max(n, df) - df + 0.5f, 0.0f) / (df + 0.5f) + 1.0f);
      if (!(idf > 0)) idf = 0;
      for (std::size_t j = 0; j < flat_rows.size(); ++j) {
        float dl = static_cast<float>(lengths[flat_rows[j]]);
        float norm = (avgdl <= 0 || b <= 0) ? 1.0f : 1.0f - b + b * dl / avgdl;
        float tff = static_cast<float>(flat_frequencies[j]);
        sums[flat_rows[j]] += tff * (k1 + 1) / (tff + k1 * norm) * idf;
        met[flat_rows[j]] = true;
      }
    }
    std::vector<KeywordHit> out;
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (met[r]) out.push_back({r, sums[r]});
    }
    std::sort(out.begin(), out.end(), [](const KeywordHit& x, const KeywordHit& y) {
      return x.score > y.score || (x.score == y.score && x.position < y.position);
    });
    return out;
  };
  const std::vector<std::vector<std::string>> queries = {
      {"w1", "w2"}, {"w3", "w700"}, {"w40", "w41", "w42"}, {"w4999", "w1"}, {"nothing", "w12"}, {"w2", "w2"}};
  for (const auto& words : queries) {
    for (auto [k1, b] : {std::pair{1.2f, 0.75f}, std::pair{2.0f, 0.0f}}) {
      std::string text;
      for (const auto& w : words) text += w + " ";
      SCOPED_TRACE(text);
      KeywordSearch ks;
      ks.column = "name";
      ks.query = text;
      ks.limit = 100000;
      ks.k1 = k1;
      ks.b = b;
      auto hits = keyword_search_index(s.reader, ks);
      auto want = flat_scores(words, k1, b);
      ASSERT_EQ(hits.size(), want.size());
      for (std::size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].position, want[i].position) << i;
        ASSERT_EQ(hits[i].score, want[i].score) << i;
      }
      // The top 10 alone are the first 10 of the whole ranking.
      ks.limit = 10;
      auto top = keyword_search_index(s.reader, ks);
      ASSERT_EQ(top.size(), std::min<std::size_t>(10, want.size()));
      for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].position, want[i].position) << i;
    }
  }
}

// The query is analysed the way the index was built, as recorded in the index file.
TEST(KeywordSearch, QueriesUseTheAnalyzerRecordedWithTheIndex) {
  Segment s = scan_test::make_segment(10, 4);
  write_inverted_index(s, "whitespace");
  KeywordSearch ks;
  ks.column = "name";
  ks.query = "Apple-Pie";
  ks.limit = 5;
  auto hits = keyword_search_index(s.reader, ks);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].position, 8u);
  // The standard analyzer, asked for by name, splits the word instead.
  ks.analyzer = "standard";
  hits = keyword_search_index(s.reader, ks);
  EXPECT_EQ(hits.size(), 5u);
  ks.analyzer = "no-such-analyzer";
  EXPECT_THROW(keyword_search_index(s.reader, ks), base::Error);
}

}  // namespace
