// Vector and hybrid reads against brute force; hits turned into rows; fusion.

#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "core/reader/flat/flat_search.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/search.h"
#include "core/search/fusion.h"
#include "core/table/write/write.h"
#include "fixture.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace read_test;
using search::ScoredResult;

VectorSearchParams query(float x, float y, std::uint64_t k, VectorMetric metric = VectorMetric::L2) {
  VectorSearchParams p("emb", QueryVector{QueryVector::Float32{{x, y}}}, k);
  p.metric = metric;
  return p;
}

std::vector<float> distances(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<float> out;
  for (const auto& b : batches) {
    const auto& d = static_cast<const arrow::Float32Array&>(*b->column_by_name("distance"));
    for (std::int64_t i = 0; i < d.length(); ++i) out.push_back(d.value(i));
  }
  return out;
}

class SearchRead : public TableFixture {
 protected:
  void SetUp() override {
    add_segment("seg-1", {{1, "red", {0, 0}}, {2, "blue", {1, 0}}, {3, std::nullopt, {0, 1}}});
    add_segment("seg-10", {{4, "red apple", {5, 5}}, {5, "red", {0.5f, 0.4f}}, {6, "green", {-1, 2}}});
    set_buffer({{{7, "red", {0.1f, 0.1f}}, {8, "blue", {0.2f, 0.0f}}}});
  }

  // The k nearest rows of all (flushed and unflushed) rows the predicate keeps.
  std::vector<std::pair<std::int64_t, float>> brute_force(const VectorSearchParams& q,
                                                          const std::function<bool(const Row&)>& keep) const {
    std::vector<std::pair<std::int64_t, float>> all;
    std::vector<Row> rows = all_rows_;
    rows.insert(rows.end(), buffer_rows_.begin(), buffer_rows_.end());
    const auto& v = std::get<QueryVector::Float32>(q.query.value).values;
    for (const auto& r : rows) {
      if (!keep(r)) continue;
      all.emplace_back(r.id, reader::scan::metric_distance(q.metric, r.emb.data(), v.data(), v.size()));
    }
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.second < b.second; });
    if (all.size() > q.k) all.resize(q.k);
    return all;
  }

  void expect_nearest(const std::vector<arrow::RecordBatchPtr>& got,
                      const std::vector<std::pair<std::int64_t, float>>& expected) {
    std::vector<std::int64_t> want_ids;
    for (const auto& [id, d] : expected) want_ids.push_back(id);
    EXPECT_EQ(ids(got), want_ids);
    auto d = distances(got);
    ASSERT_EQ(d.size(), expected.size());
    for (std::size_t i = 0; i < d.size(); ++i) EXPECT_FLOAT_EQ(d[i], expected[i].second);
  }
};

TEST_F(SearchRead, NearestRowsOfSegmentsAndBufferInOneRankingPerMetric) {
  for (auto metric : {VectorMetric::L2, VectorMetric::Cosine, VectorMetric::L1, VectorMetric::InnerProduct}) {
    SCOPED_TRACE(metric_name(metric));
    auto q = query(0.3f, 0.2f, 4, metric);
    // Cosine needs a direction: rows at the origin tie; keep them out of that case.
    auto keep = [&](const Row& r) { return metric != VectorMetric::Cosine || r.emb != std::array<float, 2>{0, 0}; };
    std::optional<std::string> filter;
    if (metric == VectorMetric::Cosine) filter = "id <> 1";
    expect_nearest(read(filter, std::nullopt, std::vector<VectorSearchParams>{q}), brute_force(q, keep));
  }
}

TEST_F(SearchRead, FilterAppliesToFlushedAndUnflushedRowsAndNullIsFalse) {
  auto q = query(0, 0, 10);
  // A filter on a column without a keyword index takes the vector road.
  auto got = read("name <> 'blue'", std::vector<std::string>{"id", "name"}, std::vector<VectorSearchParams>{q});
  expect_nearest(got, brute_force(q, [](const Row& r) { return r.name && *r.name != "blue"; }));
  for (const auto& b : got) {
    EXPECT_EQ(b->schema()->field_names(), (std::vector<std::string>{"id", "name", "distance"}));
  }
}

TEST_F(SearchRead, ZeroKAndEmptyQueryListsFindNothing) {
  EXPECT_TRUE(read(std::nullopt, std::nullopt, std::vector<VectorSearchParams>{query(0, 0, 0)}).empty());
  EXPECT_TRUE(read(std::nullopt, std::nullopt, std::vector<VectorSearchParams>{}).empty());
}

// Reads and scored searches appear as spans, with their arguments, at debug level:
// their fields carry filter texts and query vectors, which the info level never shows.
TEST_F(SearchRead, ReadSpansCarryTheirArgumentsAtDebugLevelOnly) {
  auto spans = [&](base::log::Level level) {
    std::vector<std::string> lines;
    std::mutex lock;
    const auto before = base::log::level();
    base::log::set_level(level);
    base::log::set_sink([&](std::string_view line) {
      if (line.find("zirodovodora::core::table::read") == std::string_view::npos) return;
      for (const char* name : {" read_async: ", " read_with_config_async: ", " execute_vector_search_as_scored: "}) {
        if (line.find(name) != std::string_view::npos) {
          std::lock_guard l(lock);
          lines.emplace_back(line);
        }
      }
    });
    read(std::string("id > 1"));
    table::read::execute_vector_search_as_scored(table_, query(0.6f, 0.4f, 2));
    base::log::set_sink({});
    base::log::set_level(before);
    return lines;
  };
  EXPECT_TRUE(spans(base::log::Level::Info).empty());
  auto lines = spans(base::log::Level::Debug);
  auto has = [&](const std::string& a, const std::string& b) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    });
  };
  EXPECT_TRUE(has(" read_async: enter", ""));
  EXPECT_TRUE(has(" read_async: exit", "elapsed_s="));
  EXPECT_TRUE(has(" read_with_config_async: enter", "filter_str=\"Some(\\\"id > 1\\\")\""));
  EXPECT_TRUE(has(" read_with_config_async: enter", "vector_filters=None"));
  EXPECT_TRUE(has(" read_with_config_async: enter", "config=\"QueryConfig { max_parallel_readers: "));
  EXPECT_TRUE(has(" execute_vector_search_as_scored: enter", "params=\"VectorSearchParams { column: "));
}

// Many segments: every segment's nearest positions are found first and only the
// rows that can be among the k nearest overall are read; the answer is the exact
// one with and without a filter.
TEST_F(SearchRead, OnlyTheNearestRowsOfAllSegmentsAreRead) {
  std::int64_t id = 100;
  for (int s = 0; s < 10; ++s) {
    std::vector<Row> rows;
    for (int i = 0; i < 4; ++i, ++id) {
      rows.push_back(
          {id, "x", {2.0f * std::sin(static_cast<float>(id)), 1.5f * std::cos(1.3f * static_cast<float>(id))}});
    }
    add_segment("many-" + std::to_string(s), rows);
  }
  set_buffer({});
  buffer_rows_.clear();
  std::vector<std::string> lines;
  std::mutex lock;
  const auto level = base::log::level();
  base::log::set_level(base::log::Level::Info);
  base::log::set_sink([&](std::string_view line) {
    if (line.find("candidate rows") == std::string_view::npos) return;
    std::lock_guard l(lock);
    lines.emplace_back(line);
  });
  for (std::uint64_t k : {1, 3, 9, 60}) {
    for (std::optional<std::string> filter :
         {std::optional<std::string>(), std::optional<std::string>("id % 3 <> 0")}) {
      SCOPED_TRACE(::testing::Message() << "k " << k << " filter " << filter.value_or("none"));
      lines.clear();
      auto q = query(1.3f, 0.9f, k);
      auto got = read(filter, std::nullopt, std::vector<VectorSearchParams>{q});
      expect_nearest(got, brute_force(q, [&](const Row& r) { return !filter || r.id % 3 != 0; }));
      std::lock_guard l(lock);
      ASSERT_EQ(lines.size(), 1u);
      const std::uint64_t rows = all_rows_.size();
      const std::uint64_t read_rows = std::min(k, rows);
      EXPECT_NE(lines[0].find("read " + std::to_string(filter ? std::min<std::uint64_t>(k, 31) : read_rows) + " of "),
                std::string::npos)
          << lines[0];
    }
  }
  base::log::set_sink({});
  base::log::set_level(level);
}

// Rows written through the write path sit in the buffer and in the in-memory
// vector index: reads rank them through the index's copy of their vectors, with the
// answers (rows and distances) of the exact scan, for every metric, with and
// without a filter, next to the segments' rows.
class MemoryIndexRead : public SearchRead {
 protected:
  void SetUp() override {
    add_segment("seg-1", {{1, "red", {0, 0}}, {2, "blue", {1, 0}}, {3, std::nullopt, {0, 1}}});
    {
      auto& cell = *table_.cells().index_state.vector_column;
      std::unique_lock lock(cell.lock);
      cell.name = "emb";
    }
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    std::int64_t id = 100;
    for (int b = 0; b < 3; ++b) {
      std::vector<Row> rows;
      for (int i = 0; i < 700; ++i, ++id) {
        rows.push_back({id, id % 2 ? std::optional<std::string>("odd") : std::nullopt, {uniform(rng), uniform(rng)}});
      }
      table::write::write_batches(table_, {make_batch(rows)});
      buffer_rows_.insert(buffer_rows_.end(), rows.begin(), rows.end());
    }
  }
  table::TableIndexState::Memory& memory() { return *table_.cells().index_state.memory_index; }
};

TEST_F(MemoryIndexRead, UnflushedRowsAnswerThroughTheIndexAsTheExactScan) {
  {
    std::shared_lock lock(memory().lock);
    ASSERT_TRUE(memory().index);
    EXPECT_EQ(memory().index->count, 2100u);
    EXPECT_TRUE(memory().index->positions_known());
  }
  for (auto metric : {VectorMetric::L2, VectorMetric::Cosine, VectorMetric::L1, VectorMetric::InnerProduct}) {
    for (std::optional<std::string> filter : {std::optional<std::string>(), std::optional<std::string>("id % 3 = 0")}) {
      SCOPED_TRACE(std::string(metric_name(metric)) + " " + filter.value_or("-"));
      auto q = query(0.7f, -0.3f, 10, metric);
      auto keep = [&](const Row& r) { return r.id != 1 && (!filter || r.id % 3 == 0); };
      std::string where = filter ? "id <> 1 AND " + *filter : "id <> 1";
      expect_nearest(read(where, std::nullopt, std::vector<VectorSearchParams>{q}), brute_force(q, keep));
    }
  }
  auto q = query(1.9f, 1.9f, 3);
  // The answer is read from the index's copy of the vectors: a row moved there onto
  // the query's point ranks first (the buffered row itself is unchanged).
  {
    std::unique_lock lock(memory().lock);
    memory().index->vectors[2 * 1500] = 1.9f;
    memory().index->vectors[2 * 1500 + 1] = 1.9f;
  }
  EXPECT_EQ(ids(read(std::nullopt, std::nullopt, std::vector<VectorSearchParams>{q})).front(), 100 + 1500);
  // An index that no longer lines up with the buffer batch for batch (part of a batch
  // gone) is passed over: the scan answers.
  {
    std::unique_lock lock(memory().lock);
    memory().index->drop_front(1);
    EXPECT_FALSE(memory().index->positions_known());
  }
  expect_nearest(read(std::nullopt, std::nullopt, std::vector<VectorSearchParams>{q}),
                 brute_force(q, [](const Row&) { return true; }));
}

TEST_F(SearchRead, ScoredVectorSearchNamesSegmentsAndPositions) {
  // Flushed rows only: the unflushed row at (0.1, 0.1) is not a segment's.
  auto hits = table::read::execute_vector_search_as_scored(table_, query(0.6f, 0.4f, 2));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].segment, "seg-10");
  EXPECT_EQ(hits[0].row, 1u);
  EXPECT_EQ(hits[1].segment, "seg-1");
  EXPECT_EQ(hits[1].row, 1u);  // (1, 0) is nearer than (0, 0)
  EXPECT_LT(hits[0].score, hits[1].score);
}

// Reads keep the segments of the version they saw (with their readers) for the next
// read: a commit made since, of new rows or of deletes, is seen by the very next read
// on every road.
TEST_F(SearchRead, EveryRoadSeesTheCommitsMadeSinceItsLastRead) {
  auto q = query(9, 9, 1);
  struct Road {
    const char* name;
    std::function<std::vector<std::int64_t>()> nearest;
  };
  std::vector<Road> roads = {
      {"nearest_rows", [&] { return ids(table::read::nearest_rows(table_, q, std::nullopt)); }},
      {"read", [&] { return ids(read(std::nullopt, std::nullopt, std::vector<VectorSearchParams>{q})); }},
      {"scored and materialized",
       [&] {
         return ids(table::read::materialize_scored_results(
             table_, table::read::execute_vector_search_as_scored(table_, q), std::nullopt));
       }},
  };
  for (const auto& road : roads) EXPECT_EQ(road.nearest(), std::vector<std::int64_t>{4}) << road.name;

  add_segment("seg-2", {{9, "red", {9, 9}}, {10, "red", {8, 8}}});
  for (const auto& road : roads) EXPECT_EQ(road.nearest(), std::vector<std::int64_t>{9}) << road.name;

  // A position delete of the new segment's first row, attached by a commit.
  arrow::StringBuilder paths;
  arrow::Int64Builder positions;
  paths.append("data/seg-2.parquet");
  positions.append(0);
  auto schema =
      arrow::schema({arrow::field("file_path", arrow::utf8(), false), arrow::field("pos", arrow::int64(), false)});
  auto batch = arrow::RecordBatch::make(schema, {paths.finish(), positions.finish()});
  auto bytes = parquet::write_to_buffer({batch}, schema);
  table_.store()->put(object_store::Path::parse("data/del-2.parquet"),
                      object_store::Bytes(std::string(bytes.begin(), bytes.end())));
  metadata::DeleteFile del;
  del.file_path = "data/del-2.parquet";
  del.content = metadata::DeleteContent{metadata::DeleteContent::Position{}};
  del.record_count = 1;
  manifest::manager::commit::ManifestCommit change;
  change.delete_attachments.push_back({"data/seg-2.parquet", del});
  manifest::manager::commit::commit(manager(), change);
  for (const auto& road : roads) EXPECT_EQ(road.nearest(), std::vector<std::int64_t>{10}) << road.name;
}

TEST_F(SearchRead, HitsBecomeRowsOfExactlyTheNamedSegment) {
  std::vector<ScoredResult> hits = {{"seg-1", 2, 0.5f}, {"seg-1", 0, 0.25f}, {"seg-10", 0, 0.75f}};
  auto got = table::read::materialize_scored_results(table_, hits, std::nullopt);
  // "seg-1" is not "seg-10": each segment by its exact name, rows by position.
  EXPECT_EQ(ids(got), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(distances(got), (std::vector<float>{0.25f, 0.5f, 0.75f}));

  auto scores = table::read::materialize_scored_results(table_, hits, std::vector<std::string>{"distance"});
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0]->schema()->field_names(), std::vector<std::string>{"distance"});
  EXPECT_EQ(distances(scores), (std::vector<float>{0.5f, 0.25f, 0.75f}));

  try {
    table::read::materialize_scored_results(table_, {{"seg", 0, 1.0f}}, std::nullopt);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Segment seg not found in manifest");
  }
  EXPECT_TRUE(table::read::materialize_scored_results(table_, {}, std::nullopt).empty());
}

TEST_F(SearchRead, ZeroReadersStillReadAndAFailedSegmentFailsTheSearch) {
  table::QueryConfig config;
  config.max_parallel_readers = 0;
  auto q = query(0, 0, 2);
  auto got =
      table::read::read_with_config(table_, std::nullopt, std::vector<VectorSearchParams>{q}, std::nullopt, config);
  expect_nearest(got, brute_force(q, [](const Row&) { return true; }));
  EXPECT_EQ(table::read::read_with_config(table_, std::nullopt, std::nullopt, std::nullopt, config).size(), 3u);

  // A listed data file that cannot be read (the caches never saw it).
  table_.store()->put(object_store::Path::parse("data/broken.parquet"), object_store::Bytes(std::string("garbage")));
  metadata::ManifestEntry broken;
  broken.file_path = "data/broken.parquet";
  broken.record_count = 1;
  manifest::manager::commit::ManifestCommit change;
  change.added_entries.push_back(broken);
  manifest::manager::commit::commit(manager(), change);
  try {
    read(std::nullopt, std::nullopt, std::vector<VectorSearchParams>{q});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Vector search failed on segment"), std::string::npos) << e.what();
  }
}

TEST_F(SearchRead, SeveralQueriesAreFusedByReciprocalRank) {
  // Row 7 (unflushed) is nearest to the first query and second to the second one.
  auto got = read(std::nullopt, std::vector<std::string>{"id"},
                  std::vector<VectorSearchParams>{query(0.1f, 0.1f, 2), query(0.45f, 0.4f, 2)});
  ASSERT_EQ(got.size(), 1u);
  auto found = ids(got);
  ASSERT_FALSE(found.empty());
  auto first = brute_force(query(0.1f, 0.1f, 2), [](const Row&) { return true; });
  auto second = brute_force(query(0.45f, 0.4f, 2), [](const Row&) { return true; });
  std::map<std::int64_t, float> expected;
  for (std::size_t r = 0; r < first.size(); ++r) expected[first[r].first] += 1.0f / (r + 1 + 60.0f);
  for (std::size_t r = 0; r < second.size(); ++r) expected[second[r].first] += 1.0f / (r + 1 + 60.0f);
  auto d = distances(got);
  ASSERT_EQ(found.size(), 2u);
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_FLOAT_EQ(d[i], expected[found[i]]) << found[i];
  EXPECT_GE(d[0], d[1]);
}

class HybridRead : public SearchRead {
 protected:
  void SetUp() override {
    SearchRead::SetUp();
    // The name column gets a keyword index in the current schema.
    auto snapshot = manager().latest();
    metadata::Schema schema = snapshot.manifest.schemas.at(0);
    for (auto& f : schema.fields) {
      if (f.name == "name") f.indexes.push_back(metadata::IndexAlgorithm{metadata::IndexAlgorithm::Bm25{}});
    }
    manifest::manager::commit::ManifestCommit change;
    change.schemas = std::vector<metadata::Schema>{schema};
    change.current_schema_id = schema.schema_id;
    manifest::manager::commit::commit(manager(), change);
    segments_ = {{"seg-1", {{1, "red", {0, 0}}, {2, "blue", {1, 0}}, {3, std::nullopt, {0, 1}}}},
                 {"seg-10", {{4, "red apple", {5, 5}}, {5, "red", {0.5f, 0.4f}}, {6, "green", {-1, 2}}}}};
  }
  void TearDown() override { table::read::set_segment_keyword_search(nullptr); }

  // A keyword search that scores a row by how many query words its name contains.
  void install_keyword_search() {
    table::read::set_segment_keyword_search([this](const reader::HybridReader& segment,
                                                   const KeywordSearchParams& params, std::size_t limit,
                                                   const engine::ExprPtr&) {
      std::vector<std::pair<std::uint64_t, float>> hits;
      const auto& rows = segments_.at(segment.segment_id);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].name) continue;
        float score = 0;
        std::size_t at = 0;
        std::string q = params.query;
        while (at < q.size()) {
          auto end = q.find(' ', at);
          if (end == std::string::npos) end = q.size();
          if (rows[i].name->find(q.substr(at, end - at)) != std::string::npos) score += 1;
          at = end + 1;
        }
        if (score > 0) hits.emplace_back(static_cast<std::uint64_t>(i), score + static_cast<float>(i) / 10);
      }
      std::sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.second > b.second; });
      if (hits.size() > limit) hits.resize(limit);
      return hits;
    });
  }

  std::map<std::string, std::vector<Row>> segments_;
};

TEST_F(HybridRead, RowsSatisfyTheFilterAndIncludeUnflushedRows) {
  install_keyword_search();
  auto got = read("name = 'red'", std::nullopt, std::vector<VectorSearchParams>{query(0.1f, 0.1f, 3)});
  auto found = ids(got);
  // Every row satisfies the filter; the unflushed row at the query itself is found.
  for (auto id : found) EXPECT_TRUE(id == 1 || id == 5 || id == 7) << id;
  EXPECT_NE(std::find(found.begin(), found.end(), 7), found.end());
  EXPECT_LE(found.size(), 3u);
}

TEST_F(HybridRead, FailingKeywordSideLeavesTheFilteredVectorRanking) {
  // Without a keyword index every segment fails the keyword side: the vector hits
  // alone, nearest first, with their distances.
  auto q = query(0.1f, 0.1f, 2);
  auto got = read("name = 'red'", std::nullopt, std::vector<VectorSearchParams>{q});
  expect_nearest(got, brute_force(q, [](const Row& r) { return r.name == std::optional<std::string>("red"); }));
}

// One snapshot answers both searches and reads their hits' rows: the keyword hits
// cut per segment start as the table-wide list does, the nearest hits are the exact
// ones of segments and unflushed rows together, and rows come in the hits' order
// with their scores.
TEST_F(HybridRead, SnapshotSearchesAndReadsTheRowsOfItsHits) {
  install_keyword_search();
  table::read::SearchSnapshot snapshot(table_);
  EXPECT_TRUE(snapshot.has_unflushed_rows());
  KeywordSearchParams words;
  words.column = "name";
  words.query = "red apple";
  auto all = table::read::execute_keyword_search_as_scored(table_, words);
  ASSERT_GE(all.size(), 3u);
  for (std::size_t n = 1; n <= all.size(); ++n) {
    auto cut = snapshot.keyword_hits(words, n);
    ASSERT_GE(cut.size(), n);
    EXPECT_EQ(std::vector<ScoredResult>(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(n)),
              std::vector<ScoredResult>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)))
        << n;
  }
  auto q = query(0.3f, 0.2f, 5);
  auto nearest = snapshot.nearest_hits(q);
  std::vector<std::size_t> kept;
  auto rows = snapshot.rows(nearest, std::vector<std::string>{"id", "name"}, kept);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->schema()->field_names(), (std::vector<std::string>{"id", "name", "distance"}));
  EXPECT_EQ(kept, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  expect_nearest({rows}, brute_force(q, [](const Row&) { return true; }));
  // Hits in any order, one named twice: the rows follow the hits, the repeated row once.
  std::vector<ScoredResult> mixed = {nearest[3], all[0], nearest[0], nearest[3]};
  rows = snapshot.rows(mixed, std::vector<std::string>{"id"}, kept);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(kept, (std::vector<std::size_t>{1, 2, 3}));
  const auto& got_ids = static_cast<const arrow::Int64Array&>(*rows->column(0));
  const auto& scores = static_cast<const arrow::Float32Array&>(*rows->column(1));
  ASSERT_EQ(rows->num_rows(), 3);
  for (std::int64_t i = 0; i < 3; ++i) {
    const auto& hit = mixed[kept[static_cast<std::size_t>(i)]];
    EXPECT_EQ(scores.value(i), hit.score);
    auto one = snapshot.rows({hit}, std::vector<std::string>{"id"}, kept);
    EXPECT_EQ(got_ids.value(i), static_cast<const arrow::Int64Array&>(*one->column(0)).value(0));
  }
  EXPECT_EQ(snapshot.rows({}, std::nullopt, kept), nullptr);
  // An integer column by the hits' positions, from the segments' whole columns; not
  // for unflushed rows, rows that are not there, or a column of another type.
  std::vector<ScoredResult> flushed;
  for (const auto& h : all) flushed.push_back(h);
  auto values = snapshot.integer_column(flushed, "id");
  ASSERT_TRUE(values.has_value());
  auto read_back = snapshot.rows(flushed, std::vector<std::string>{"id"}, kept);
  ASSERT_EQ(kept.size(), flushed.size());
  const auto& expected = static_cast<const arrow::Int64Array&>(*read_back->column(0));
  for (std::size_t i = 0; i < flushed.size(); ++i)
    EXPECT_EQ((*values)[i], expected.value(static_cast<std::int64_t>(i)));
  EXPECT_EQ(snapshot.integer_column(flushed, "id"), values);  // the second time from the kept columns
  EXPECT_FALSE(snapshot.integer_column(flushed, "name").has_value());
  EXPECT_FALSE(snapshot.integer_column({ScoredResult{flushed[0].segment, 99, 0}}, "id").has_value());
  // The nearest five hold the unflushed rows 7 and 8.
  EXPECT_FALSE(snapshot.integer_column(nearest, "id").has_value());
}

TEST(Fusion, ReciprocalRankExample) {
  auto hit = [](const char* s) { return ScoredResult{s, 0, 99.0f}; };
  std::vector<std::vector<ScoredResult>> lists = {{hit("A"), hit("B"), hit("C")}, {hit("B"), hit("D")}};
  auto fused = search::reciprocal_rank_fusion(60.0f, lists, 10);
  std::vector<std::string> order;
  for (const auto& h : fused) order.push_back(h.segment);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "D", "C"}));
  EXPECT_FLOAT_EQ(fused[0].score, 1.0f / 62 + 1.0f / 61);
  EXPECT_FLOAT_EQ(fused[1].score, 1.0f / 61);
  EXPECT_EQ(search::reciprocal_rank_fusion(60.0f, lists, 3).size(), 3u);
  // Rows are (segment, position) pairs: the same position in another segment is another row.
  auto two = search::reciprocal_rank_fusion(0.0f, {{{"s", 1, 0}}, {{"s", 2, 0}, {"s", 1, 0}}}, 10);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FLOAT_EQ(two[0].score, 1.5f);
  // Each fused row knows its first rank in every list (0 where absent), whatever
  // the items: the lists' keys name them.
  std::vector<std::vector<int>> numbers = {{7, 3, 7, 5}, {5, 9}};
  auto ranked = search::fuse_lists(
      60.0f, numbers, [](int n) { return std::to_string(n); }, 10);
  std::vector<std::pair<int, std::vector<std::size_t>>> got;
  for (const auto& f : ranked) got.emplace_back(numbers[f.list][f.position], f.ranks);
  EXPECT_EQ(
      got, (std::vector<std::pair<int, std::vector<std::size_t>>>{{7, {1, 0}}, {5, {4, 1}}, {3, {2, 0}}, {9, {0, 2}}}));
  EXPECT_FLOAT_EQ(ranked[0].score, 1.0f / 61 + 1.0f / 63);
}

TEST(Fusion, SegmentKeys) {
  EXPECT_EQ(search::segment_key("data/abc.parquet"), "abc");
  EXPECT_EQ(search::segment_key("abc.parquet"), "abc");
  EXPECT_EQ(search::segment_key("data/abc.bin"), "data/abc.bin");
}

}  // namespace

namespace {

TEST_F(SearchRead, ScoredSearchAsksTheColumnsIndexFirst) {
  // An index at the column's conventional place answers for every segment; without a
  // filter its rows are the search's, ranked by the exact distances of their stored
  // vectors (not the index's own scale).
  reader::scan::set_index_searcher([](const reader::scan::IndexSearchRequest& request) {
    EXPECT_EQ(request.k, 2u);
    return std::vector<reader::scan::Hit>{{2, 0.25f}};
  });
  auto hits = table::read::execute_vector_search_as_scored(table_, query(0, 0, 2));
  reader::scan::set_index_searcher(nullptr);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) EXPECT_EQ(h.row, 2u);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(hits[1].score, std::sqrt(5.0f));
}

}  // namespace

namespace {

TEST_F(HybridRead, TriggersOnlyForOneKeywordIndexedColumnAndAsksItsWords) {
  auto asked = std::make_shared<std::vector<std::string>>();
  table::read::set_segment_keyword_search(
      [asked](const reader::HybridReader&, const KeywordSearchParams& params, std::size_t, const engine::ExprPtr&) {
        asked->push_back(params.query);
        return std::vector<std::pair<std::uint64_t, float>>{};
      });
  auto q = std::vector<VectorSearchParams>{query(0, 0, 2)};
  read("name = 'red'", std::nullopt, q);
  ASSERT_EQ(asked->size(), 2u);  // once per segment
  EXPECT_EQ(asked->front(), "red red");
  asked->clear();
  read("name IN ('red', 'blue')", std::nullopt, q);
  EXPECT_EQ(asked->front(), "red blue");
  asked->clear();
  // Two columns, or a column without a keyword index: the vector road.
  read("name = 'red' AND id > 0", std::nullopt, q);
  read("id > 0", std::nullopt, q);
  EXPECT_TRUE(asked->empty());
}

}  // namespace

namespace {

TEST_F(SearchRead, SearchesFromEveryPoolWorkerAtOnceFinish) {
  // Each search waits for segment searches on the same pool; waiting must not hold
  // back the workers those need.
  std::vector<rt::JoinHandle<std::size_t>> searches;
  for (std::size_t i = 0; i < 2 * rt::io_pool().worker_threads(); ++i) {
    searches.push_back(rt::spawn_blocking(
        [this] { return table::read::execute_vector_search_as_scored(table_, query(0, 0, 2)).size(); }));
  }
  for (auto& s : searches) EXPECT_EQ(s.join(), 2u);
}

}  // namespace
