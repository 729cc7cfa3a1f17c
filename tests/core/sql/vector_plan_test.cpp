// The vector search plans (scan, merge) and the two physical rules, over database
// tables whose data files are written here.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "support/bm25_textbook.h"
#include "core/reader/scan/cosine_search.h"
#include "core/reader/scan/search.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/optimizer/vector_search/plan_rewriter.h"
#include "core/sql/physical_plan.h"
#include "core/sql/physical_plan/index_join.h"
#include "core/sql/physical_plan/vector_scan.h"
#include "core/sql/session.h"
#include "core/sql/table_ops.h"
#include "core/table/handle/mod.h"
#include "core/table/read/read.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/physical/projection_exec.h"
#include "platform/engine/physical/sort_exec.h"
#include "platform/object_store/object_store.h"
#include "platform/parquet/writer.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
using sql::VectorMergeExec;
using sql::VectorScanExec;

arrow::RecordBatchPtr scored(std::vector<std::int64_t> ids, std::vector<float> distances) {
  arrow::Int64Builder a;
  arrow::Float32Builder d;
  a.append_values(ids);
  d.append_values(distances);
  return arrow::RecordBatch::make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("distance", arrow::float32(), false)}),
      {a.finish(), d.finish()});
}

std::vector<std::int64_t> ids(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::int64_t> out;
  for (const auto& b : batches) {
    const auto& a = static_cast<const arrow::Int64Array&>(*b->column(0));
    for (std::int64_t i = 0; i < b->num_rows(); ++i) out.push_back(a.value(i));
  }
  return out;
}

TEST(VectorMerge, RanksByEachScoresOwnOrder) {
  const float nan = std::nanf("");
  std::vector<arrow::RecordBatchPtr> in = {scored({1, 2, 3}, {0.5f, nan, 0.1f}), scored({4, 5}, {0.3f, 0.9f})};
  EXPECT_EQ(ids(sql::merge_ranked(in, 10, 0, false)), (std::vector<std::int64_t>{3, 4, 1, 5, 2}));
  // Fused scores: larger is better; NaN still last.
  EXPECT_EQ(ids(sql::merge_ranked(in, 10, 0, true)), (std::vector<std::int64_t>{5, 1, 4, 3, 2}));
  EXPECT_EQ(ids(sql::merge_ranked(in, 2, 1, false)), (std::vector<std::int64_t>{4, 1}));
  EXPECT_TRUE(sql::merge_ranked(in, 2, 5, false).empty());
  EXPECT_TRUE(sql::merge_ranked(in, 0, 0, false).empty());
  // Runs of one input batch stay together: 3 (batch 0), 4 (batch 1), 1 (batch 0).
  EXPECT_EQ(sql::merge_ranked(in, 3, 0, false).size(), 3u);
  try {
    arrow::Float64Builder d;
    d.append(1.0);
    std::vector<arrow::RecordBatchPtr> batches = {
        arrow::RecordBatch::make(arrow::schema({arrow::field("distance", arrow::float64())}), {d.finish()})};
    sql::merge_ranked(batches, 1, 0, false);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(engine::find_engine_error(e)->message(), "distance column is not Float32");
  }
}

std::string unique_warehouse() {
  static std::atomic<int> counter{0};
  return "memory://vecplan-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A function that takes the name dist_l2 without being the distance function.
class TestL2 final : public engine::ScalarUDF {
 public:
  std::string name() const override { return "dist_l2"; }
  const engine::Signature& signature() const override { return sig_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::float32(); }
  engine::ColumnarValue invoke(const engine::ScalarFunctionArgs& args) const override {
    auto v = args.args[0].to_array(args.number_rows);
    auto q = args.args[1].to_array(args.number_rows);
    const auto& vl = static_cast<const arrow::FixedSizeListArray&>(*v);
    const auto& ql = static_cast<const arrow::FixedSizeListArray&>(*q);
    arrow::Float32Builder out;
    for (std::int64_t i = 0; i < args.number_rows; ++i) {
      const auto& a = static_cast<const arrow::Float32Array&>(*vl.values());
      const auto& b = static_cast<const arrow::Float32Array&>(*ql.values());
      float sum = 0;
      for (std::int64_t j = 0; j < vl.list_size(); ++j) {
        float d = a.value(vl.value_offset(i) + j) - b.value(ql.value_offset(i) + j);
        sum += d * d;
      }
      out.append(std::sqrt(sum));
    }
    return engine::ColumnarValue(out.finish());
  }

 private:
  engine::Signature sig_ = engine::Signature::any(2);
};

class VectorTables : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-vecplan-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  test_support::ScopedEnv partitions_{"ROZU_TARGET_PARTITIONS", "2"};
  sql::SqlSession s_ = [] {
    sql::SqlSession s;
    s.set_warehouse(unique_warehouse());
    return s;
  }();

  static arrow::SchemaPtr schema() {
    return arrow::schema({arrow::field("id", arrow::int64()),
                          arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 2))});
  }
  static arrow::RecordBatchPtr rows(std::vector<std::int64_t> id, std::vector<float> xy) {
    arrow::Int64Builder a;
    a.append_values(id);
    arrow::FixedSizeListBuilder v(schema()->field(1)->type(), std::make_unique<arrow::Float32Builder>());
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) {
      v.append();
      auto* f = static_cast<arrow::Float32Builder*>(v.value_builder());
      f->append(xy[i]);
      f->append(xy[i + 1]);
    }
    return arrow::RecordBatch::make(schema(), {a.finish(), v.finish()});
  }
  // Writes a data file and commits it as a segment of the table.
  void segment(const table::Table& t, const std::string& path, const arrow::RecordBatchPtr& batch) {
    auto bytes = parquet::write_to_buffer({batch}, batch->schema());
    t.store()->put(object_store::Path::parse(path), object_store::Bytes(std::string(bytes.begin(), bytes.end())));
    entries_.push_back(metadata::ManifestEntry{});
    entries_.back().file_path = path;
    entries_.back().record_count = batch->num_rows();
  }
  // Waits (bounded) until the index builds a commit started have ended.
  static void settle(const table::Table& t) {
    for (int i = 0; i < 3000; ++i) {
      auto pending = t.pending_background_tasks();
      if (pending && *pending == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "background index work did not end";
  }
  std::vector<metadata::ManifestEntry> entries_;
};

TEST_F(VectorTables, ScanSearchesSegmentsAndTheBufferAndFailsOnAFailingSegment) {
  s_.sql("CREATE TABLE pts (id BIGINT, v REAL[2])");
  auto t = sql::catalog_ddl::resolve_table(s_, "pts");
  segment(t, "a.parquet", rows({1, 2}, {0, 0, 5, 5}));
  segment(t, "b.parquet", rows({3}, {1, 1}));
  sql::table_ops::write(t, {rows({4}, {0.5f, 0.5f})});
  VectorSearchParams p("v", VectorQuery::float32({0, 0}), 3);
  auto scan = std::make_shared<VectorScanExec>(t, VectorScanExec::Partitions{{entries_[0]}, {entries_[1]}},
                                               std::nullopt, std::nullopt, nullptr, std::vector<VectorSearchParams>{p},
                                               3, t.schema());
  EXPECT_EQ(scan->schema()->field_names(), (std::vector<std::string>{"id", "v", "distance"}));
  EXPECT_EQ(scan->fmt_as(engine::DisplayFormatType::Default), "VectorScanExec: columns=[\"v\"], partitions=2");
  VectorMergeExec merge(scan, 3, 0, scan->schema());
  auto out = engine::collect_stream(*merge.execute(0, s_.context().task_ctx()));
  EXPECT_EQ(ids(out), (std::vector<std::int64_t>{1, 4, 3}));
  EXPECT_EQ(merge.fmt_as(engine::DisplayFormatType::Default), "VectorMergeExec: k=3, offset=0");
  EXPECT_THROW(merge.execute(1, nullptr), base::Error);
  EXPECT_THROW(merge.with_new_children({}), base::Error);
  EXPECT_THROW(scan->execute(2, nullptr), base::Error);

  // A data file that cannot be read fails the query instead of dropping its rows.
  metadata::ManifestEntry missing;
  missing.file_path = "missing.parquet";
  missing.record_count = 1;
  auto broken = std::make_shared<VectorScanExec>(t, VectorScanExec::Partitions{{entries_[0], missing}},
                                                 std::nullopt, std::nullopt, nullptr,
                                                 std::vector<VectorSearchParams>{p}, 3, t.schema());
  EXPECT_THROW(engine::collect_stream(*broken->execute(0, s_.context().task_ctx())), base::Error);
}

// Unflushed rows reach a SQL nearest-neighbour query through the table's in-memory
// vector index: the answer is the exact one over flushed and unflushed rows, with and
// without a filter, and it is read from the index's copy of the vectors.
TEST_F(VectorTables, SqlRanksUnflushedRowsThroughTheInMemoryIndex) {
  s_.sql("CREATE TABLE mpts (id BIGINT, v REAL[2])");
  auto t = sql::catalog_ddl::resolve_table(s_, "mpts");
  {
    auto& cell = *t.cells().index_state.vector_column;
    std::unique_lock lock(cell.lock);
    cell.name = "v";
  }
  std::vector<std::pair<std::int64_t, std::array<float, 2>>> all;
  auto batch_of = [&](std::int64_t first, int n) {
    std::vector<std::int64_t> id;
    std::vector<float> xy;
    for (int i = 0; i < n; ++i) {
      const std::int64_t r = first + i;
      std::array<float, 2> p{static_cast<float>((r * 37) % 101) / 10.0f, static_cast<float>((r * 53) % 89) / 10.0f};
      id.push_back(r);
      xy.insert(xy.end(), p.begin(), p.end());
      all.push_back({r, p});
    }
    return rows(id, xy);
  };
  sql::table_ops::write(t, {batch_of(0, 40)});
  sql::table_ops::commit(t);
  settle(t);
  sql::table_ops::write(t, {batch_of(1000, 60)});
  sql::table_ops::write(t, {batch_of(2000, 60)});
  {
    auto& memory = *t.cells().index_state.memory_index;
    std::shared_lock lock(memory.lock);
    ASSERT_TRUE(memory.index);
    ASSERT_EQ(memory.index->count, 120u);
  }
  auto exact = [&](float x, float y, std::size_t k, bool filtered) {
    std::vector<std::pair<float, std::int64_t>> d;
    for (const auto& [id, p] : all) {
      if (filtered && id % 3 != 0) continue;
      d.push_back({std::hypot(p[0] - x, p[1] - y), id});
    }
    std::stable_sort(d.begin(), d.end());
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < k && i < d.size(); ++i) out.push_back(d[i].second);
    return out;
  };
  for (auto [x, y] : {std::pair{1.05f, 2.35f}, std::pair{9.9f, 0.1f}, std::pair{5.02f, 4.47f}}) {
    for (bool filtered : {false, true}) {
      auto q = fmt::format("SELECT id FROM mpts {} ORDER BY l2_distance(v, '[{}, {}]') LIMIT 7",
                           filtered ? "WHERE id % 3 = 0" : "", x, y);
      EXPECT_EQ(ids(s_.sql(q).batches), exact(x, y, 7, filtered)) << q;
    }
  }
  // Row 2010 (the 71st unflushed, at (3.4, 8.6)) moved onto the query's point in the
  // index's copy only: the index makes it a candidate, so it is among the answer.
  {
    auto& memory = *t.cells().index_state.memory_index;
    std::unique_lock lock(memory.lock);
    memory.index->vectors[2 * 70] = 7.5f;
    memory.index->vectors[2 * 70 + 1] = 0.25f;
  }
  auto near =
      ids(s_.sql("SELECT id FROM mpts WHERE id % 3 = 0 ORDER BY l2_distance(v, '[7.5, 0.25]') LIMIT 3").batches);
  EXPECT_NE(std::find(near.begin(), near.end(), 2010), near.end());
}

TEST_F(VectorTables, RuleRewritesEveryDistanceAndAnswersAsTheExactPlan) {
  auto explain = [&](const std::string& q) {
    std::string out;
    for (const auto& b : s_.sql("EXPLAIN " + q).batches) {
      const auto& plans = static_cast<const arrow::StringArray&>(*b->column(1));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out += std::string(plans.value(i)) + "\n";
    }
    return out;
  };
  auto answer = [&](const std::string& q) { return ids(s_.sql(q).batches); };
  // One table with an HNSW index over its data files, one without; both also hold
  // unflushed rows.
  s_.sql("CREATE TABLE pts (id BIGINT, v REAL[2])");
  s_.sql("CREATE TABLE ipts (id BIGINT, v REAL[2])");
  s_.sql("CREATE INDEX ON ipts (v) USING hnsw");
  for (const std::string name : {"pts", "ipts"}) {
    auto t = sql::catalog_ddl::resolve_table(s_, name);
    sql::table_ops::write(t, {rows({1, 2, 3, 4}, {0.1f, 0, 3, 3, 1, 1.2f, 2, 2.5f})});
    sql::table_ops::commit(t);
    settle(t);
    sql::table_ops::write(t, {rows({5, 6}, {-0.5f, 0.25f, 4, 3.5f})});
  }
  struct Case {
    std::string order;  // the distance, spelt as the query spells it
    std::string where;
  };
  const std::vector<Case> cases = {
      {"v <-> '[0, 0]'", ""},
      {"l2_distance(v, '[0, 0]')", ""},
      {"vector_distance(v, '[3, 2.9]')", ""},
      {"dist_l2(v, '[1, 1]')", "WHERE id > 1"},
      {"v <=> '[1, 0.5]'", ""},
      {"cosine_distance(v, '[1, 0.5]')", "WHERE id <> 3 AND id < 6"},
      {"v <#> '[1, 2]'", ""},
      {"inner_product(v, '[1, 2]')", "WHERE id % 2 = 0"},
      {"l1_distance(v, '[2, 2]')", "WHERE id IN (2, 3, 5)"},
      // Array constants arrive as lists of 64-bit floats.
      {"l2_distance(v, [0.5, 1.0])", ""},
      {"v <=> [1.0, 0.5]", "WHERE id < 6"},
  };
  for (const std::string table : {"pts", "ipts"}) {
    for (const auto& c : cases) {
      for (const std::string shape : {"SELECT id, v FROM {t} {w} ORDER BY {d} LIMIT 3",
                                      "SELECT id FROM {t} {w} ORDER BY {d} LIMIT 2 OFFSET 1",
                                      "SELECT id, {d} AS score FROM {t} {w} ORDER BY score LIMIT 3"}) {
        auto fill = [&](std::string order) {
          std::string q = shape;
          auto put = [&](const std::string& key, const std::string& value) {
            q.replace(q.find(key), key.size(), value);
          };
          put("{t}", table);
          put("{w}", c.where);
          put("{d}", order);
          if (q.find("{d}") != std::string::npos) put("{d}", order);
          return q;
        };
        std::string q = fill(c.order);
        SCOPED_TRACE(q);
        // The exact answer: a sort key that is no longer a plain distance call.
        std::string exact = fill("(" + c.order + ") + 0");
        EXPECT_NE(explain(q).find("VectorScanExec"), std::string::npos) << q << "\n" << explain(q);
        EXPECT_EQ(explain(exact).find("VectorScanExec"), std::string::npos) << exact;
        EXPECT_EQ(answer(q), answer(exact)) << q;
      }
    }
  }
  // A descending order or a distance after another key keep the plain plan.
  for (const std::string q : {"SELECT id, v FROM pts ORDER BY id, v <-> '[0, 0]' LIMIT 2",
                              "SELECT id, v FROM pts ORDER BY v <-> '[0, 0]' DESC LIMIT 2"}) {
    EXPECT_EQ(explain(q).find("VectorMergeExec"), std::string::npos) << q;
  }
  // Keys after the distance order the nearest rows among themselves; a list literal
  // of decimals is a query vector too.
  for (const std::string table : {"pts", "ipts"}) {
    for (const std::string q : {"SELECT id, v FROM {t} ORDER BY v <-> '[1, 1]', id DESC LIMIT 3",
                                "SELECT id FROM {t} ORDER BY v <-> '[2, 2]', id LIMIT 2 OFFSET 1",
                                "SELECT id, v <-> [2.0, 2.5] AS d FROM {t} ORDER BY d, id LIMIT 3",
                                "SELECT id FROM {t} ORDER BY v <-> [0.0, 0.0] LIMIT 4"}) {
      std::string query = q;
      query.replace(query.find("{t}"), 3, table);
      std::string exact = query;
      exact.replace(exact.find("ORDER BY") + 9, 0, "0 + ");
      EXPECT_NE(explain(query).find("VectorScanExec"), std::string::npos) << query << "\n" << explain(query);
      EXPECT_EQ(answer(query), answer(exact)) << query;
    }
  }

  // Vectors kept as text: the distance functions parse them; the search does not
  // read them, so the plain plan answers, on any table size.
  s_.sql("CREATE TABLE tv (id BIGINT, embedding VARCHAR)");
  s_.sql("INSERT INTO tv VALUES (1, '[0.1, 0.2, 0.3]'), (2, '[1, 1, 1]')");
  for (const std::string q : {"SELECT id FROM tv ORDER BY embedding <-> '[0.1,0.2,0.3]' LIMIT 1",
                              "SELECT id FROM tv ORDER BY l2_distance(embedding, '[0.1,0.2,0.3]') LIMIT 1"}) {
    EXPECT_EQ(answer(q), (std::vector<std::int64_t>{1})) << q;
  }

  // More rows asked for than have vectors: the rows without one come last, as in the
  // exact answer.
  s_.sql("CREATE TABLE nv (id BIGINT, v REAL[2])");
  s_.sql("INSERT INTO nv VALUES (1, NULL), (2, [1.0, 1.0])");
  for (const std::string q : {"SELECT id FROM nv ORDER BY v <-> '[0, 0]' LIMIT 2",
                              "SELECT id, v FROM nv ORDER BY v <-> '[0, 0]' LIMIT 5"}) {
    EXPECT_NE(explain(q).find("VectorScanExec"), std::string::npos) << q;
    EXPECT_EQ(answer(q), (std::vector<std::int64_t>{2, 1})) << q;
  }

  // A function that merely bears a distance's name is not a distance.
  s_.context().register_udf(std::make_shared<TestL2>());
  EXPECT_EQ(explain("SELECT id, v FROM pts ORDER BY dist_l2(v, '[0, 0]') LIMIT 2").find("VectorScanExec"),
            std::string::npos);
}

// A nearest-rows query whose distance only orders the rows is ranked by the search's
// own distances and reads no vectors from the data files; one that shows the
// distance computes it from the vectors, exactly as the plain plan does. Rows
// without a vector come from the plain plan when the search finds too few.
TEST_F(VectorTables, DistanceThatOnlyOrdersReadsNoVectors) {
  auto explain = [&](const std::string& q) {
    std::string out;
    for (const auto& b : s_.sql("EXPLAIN " + q).batches) {
      const auto& plans = static_cast<const arrow::StringArray&>(*b->column(1));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out += std::string(plans.value(i)) + "\n";
    }
    return out;
  };
  auto scores = [&](const std::string& q) {
    std::vector<std::pair<std::int64_t, float>> out;
    for (const auto& b : s_.sql(q).batches) {
      const auto& id = static_cast<const arrow::Int64Array&>(*b->column(0));
      const auto& d = static_cast<const arrow::Float32Array&>(*b->column(1));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(id.value(i), d.is_null(i) ? -1.0f : d.value(i));
    }
    return out;
  };
  s_.sql("CREATE TABLE npts (id BIGINT, v REAL[2])");
  s_.sql("CREATE INDEX ON npts (v) USING hnsw");
  s_.sql("INSERT INTO npts VALUES (1, [0.1, 0.0]), (2, [3.0, 3.0]), (3, [1.0, 1.2]), (4, NULL), (5, [2.0, 2.5])");
  settle(sql::catalog_ddl::resolve_table(s_, "npts"));
  for (const std::string d : {"v <-> [0.0, 0.0]", "cosine_distance(v, '[1, 0.5]')", "l2_distance(v, [2.0, 2.0])"}) {
    SCOPED_TRACE(d);
    const std::string hidden = "SELECT id FROM npts ORDER BY " + d + " LIMIT 3";
    EXPECT_NE(explain(hidden).find("distance@"), std::string::npos) << explain(hidden);
    EXPECT_EQ(ids(s_.sql(hidden).batches), ids(s_.sql("SELECT id FROM npts ORDER BY (" + d + ") + 0 LIMIT 3").batches));
    // More rows than vectors: the row without one comes last, as in the plain plan.
    const std::string all = "SELECT id FROM npts ORDER BY " + d + " LIMIT 5";
    EXPECT_EQ(ids(s_.sql(all).batches), ids(s_.sql("SELECT id FROM npts ORDER BY (" + d + ") + 0 LIMIT 5").batches));
    // Shown, the distance is the function's own value.
    const std::string shown = "SELECT id, " + d + " AS s FROM npts ORDER BY s LIMIT 3";
    EXPECT_EQ(explain(shown).find("distance@"), std::string::npos) << explain(shown);
    EXPECT_EQ(scores(shown), scores("SELECT id, " + d + " AS s FROM npts ORDER BY s + 0 LIMIT 3"));
  }
}

// A table of several data files is searched as one: the nearest rows are found
// across all its files in one partition (only theirs read), whatever partitions the
// scan dealt the files into, and the answer is the exact plan's.
TEST_F(VectorTables, DataFilesOfATableAreSearchedTogether) {
  s_.sql("CREATE TABLE spts (id BIGINT, v REAL[2])");
  s_.sql("CREATE INDEX ON spts (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "spts");
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 10.0f;
  };
  std::int64_t id = 0;
  for (int file = 0; file < 5; ++file) {
    std::vector<std::int64_t> ids_of_file;
    std::vector<float> xy;
    for (int i = 0; i < 40; ++i, ++id) {
      ids_of_file.push_back(id);
      xy.push_back(next());
      xy.push_back(next());
    }
    sql::table_ops::write(t, {rows(ids_of_file, xy)});
    sql::table_ops::commit(t);
  }
  settle(t);
  auto plan = [&](const std::string& q) {
    std::string out;
    for (const auto& b : s_.sql("EXPLAIN " + q).batches) {
      const auto& plans = static_cast<const arrow::StringArray&>(*b->column(1));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out += std::string(plans.value(i)) + "\n";
    }
    return out;
  };
  for (const std::string q : {"SELECT id FROM spts ORDER BY v <-> '[3, 2]' LIMIT 10",
                              "SELECT id FROM spts WHERE id % 2 = 0 ORDER BY l2_distance(v, '[8, 1]') LIMIT 7",
                              "SELECT id FROM spts ORDER BY v <-> '[5, 5]' LIMIT 3 OFFSET 4"}) {
    SCOPED_TRACE(q);
    EXPECT_NE(plan(q).find("VectorScanExec: columns=[\"v\"], partitions=1"), std::string::npos) << plan(q);
    std::string exact = q;
    exact.replace(exact.find("ORDER BY") + 9, 0, "0 + ");
    EXPECT_EQ(ids(s_.sql(q).batches), ids(s_.sql(exact).batches));
  }
}

// The search answers for the segments the statement was planned on: a segment
// committed between planning and running is not among its rows, rows deleted before
// are not either, and rows of one file at equal distances rank in row order.
TEST_F(VectorTables, NearestRowsAreThoseOfThePlannedSegments) {
  s_.sql("CREATE TABLE npts (id BIGINT, v REAL[2])");
  s_.sql("CREATE INDEX ON npts (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "npts");
  // Rows 2 and 3 are at one distance, as are rows 11 and 12.
  for (const auto& [ids_of_file, xy] : std::vector<std::pair<std::vector<std::int64_t>, std::vector<float>>>{
           {{0, 1, 2, 3}, {9, 9, 0.5f, 0.5f, 2, 2, 2, 2}},
           {{10, 11, 12, 13}, {8, 8, 1, 1, 1, 1, 3, 3}},
           {{20, 21, 22}, {7, 7, 3.5f, 3.5f, 0.25f, 0.25f}}}) {
    sql::table_ops::write(t, {rows(ids_of_file, xy)});
    sql::table_ops::commit(t);
  }
  settle(t);
  const std::string q = "SELECT id FROM npts ORDER BY l2_distance(v, [0.0, 0.0]) LIMIT 6";
  EXPECT_EQ(ids(s_.sql(q).batches), (std::vector<std::int64_t>{22, 1, 11, 12, 2, 3}));
  s_.sql("DELETE FROM npts WHERE id = 11 OR id = 22");
  EXPECT_EQ(ids(s_.sql(q).batches), (std::vector<std::int64_t>{1, 12, 2, 3, 13, 21}));

  engine::ExecutionPlanPtr planned = s_.context().sql(q).create_physical_plan();
  sql::table_ops::write(t, {rows({30}, {0, 0})});
  sql::table_ops::commit(t);
  settle(t);
  EXPECT_EQ(ids(engine::collect(planned, s_.context().task_ctx())), (std::vector<std::int64_t>{1, 12, 2, 3, 13, 21}));
  EXPECT_EQ(ids(s_.sql(q).batches), (std::vector<std::int64_t>{30, 1, 12, 2, 3, 13}));
}

// The sort keys of an unlimited ORDER BY as planned, a column of the projection
// below the sort read as the expression it computes.
std::vector<engine::PhysicalExprPtr> sort_keys(const sql::SqlSession& s, const std::string& query) {
  engine::ExecutionPlanPtr plan = s.context().sql(query).create_physical_plan();
  while (plan && !plan->as<engine::SortExec>()) {
    auto children = plan->children();
    plan = children.empty() ? nullptr : children.front();
  }
  std::vector<engine::PhysicalExprPtr> keys;
  if (!plan) return keys;
  const auto* projection = plan->children().front()->as<engine::ProjectionExec>();
  for (const auto& k : plan->as<engine::SortExec>()->expr()) {
    const auto* c = k.expr->as<engine::ColumnExpr>();
    keys.push_back(projection && c ? projection->exprs().at(c->index()).first : k.expr);
  }
  return keys;
}

TEST_F(VectorTables, KnnCandidatesOfEachKeyForm) {
  s_.sql("CREATE TABLE kc (id BIGINT, v REAL[2], t VARCHAR)");
  using sql::optimizer::vector_search::knn_candidates;
  using sql::optimizer::vector_search::KnnCandidate;
  struct Case {
    std::string order;
    std::vector<KnnCandidate> expected;
  };
  const std::vector<Case> cases = {
      {"dist_l2(v, [1.0, 2.0])", {{0, "v", VectorQuery::float32({1, 2}), VectorMetric::L2}}},
      {"id, dist_cosine(v, [1.0, 0.5]), vector_l1_distance(v, [0.0, 1.0])",
       {{1, "v", VectorQuery::float32({1, 0.5f}), VectorMetric::Cosine},
        {2, "v", VectorQuery::float32({0, 1}), VectorMetric::L1}}},
      // A text constant is no list (the session's statements cast it to the column's
      // type before planning, see above).
      {"dist_ip(v, '[1, 2]')", {}},
      {"dist_ip(v, [1.0, 2.0]::REAL[])", {{0, "v", VectorQuery::float32({1, 2}), VectorMetric::InnerProduct}}},
      {"hamming_distance(v, [1.0, 0.0]) DESC, id", {{0, "v", VectorQuery::float32({1, 0}), VectorMetric::Hamming}}},
      {"dist_l2(t, '[1, 2]')", {}},
      {"dist_l2([1.0, 2.0], v)", {}},
      {"dist_l2(v, [1, 2])", {}},
      {"id + 1", {}},
  };
  for (const auto& c : cases) {
    const std::string q = "SELECT id FROM kc ORDER BY " + c.order;
    EXPECT_EQ(knn_candidates(sort_keys(s_, q)), c.expected) << q;
  }
  // `#` is the integer XOR: a vector, text, struct or map operand is refused while
  // planning, so no sort key combines a column with a query vector that way.
  for (const std::string q : {"SELECT id FROM kc ORDER BY t # 'red shoes'", "SELECT id FROM kc ORDER BY v # [1.0, 2.0]"}) {
    EXPECT_THROW(sort_keys(s_, q), std::exception) << q;
  }
}

TEST_F(VectorTables, FilteredSearchOverIndexedColumnsAnswersAsTheExactPlan) {
  // Enough rows that a filter on the bitmap-indexed column allows more rows than a
  // scan of them is worth: the search walks the vector index over the allowed rows.
  s_.sql("CREATE TABLE fpts (id BIGINT, cat BIGINT, v REAL[2])");
  s_.sql("CREATE INDEX ON fpts (cat) USING bitmap");
  s_.sql("CREATE INDEX ON fpts (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "fpts");
  auto fschema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("cat", arrow::int64()),
                                schema()->field(1)});
  arrow::Int64Builder id, cat;
  arrow::FixedSizeListBuilder v(schema()->field(1)->type(), std::make_unique<arrow::Float32Builder>());
  std::uint32_t state = 7;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  };
  for (std::int64_t i = 0; i < 6000; ++i) {
    id.append(i);
    cat.append(i % 2);
    v.append();
    auto* f = static_cast<arrow::Float32Builder*>(v.value_builder());
    f->append(next());
    f->append(next());
  }
  sql::table_ops::write(t, {arrow::RecordBatch::make(fschema, {id.finish(), cat.finish(), v.finish()})});
  sql::table_ops::commit(t);
  settle(t);
  auto answer = [&](const std::string& q) { return ids(s_.sql(q).batches); };
  // The index is asked with the bitmap of the allowed rows; an index that finds too
  // few rows leaves the answer to a scan of the allowed rows, which is exact.
  std::size_t asked = 0, with_bitmap = 0;
  reader::scan::set_index_searcher([&](const reader::scan::IndexSearchRequest& r) {
    ++asked;
    if (r.allowed && r.allowed->cardinality() == 3000) ++with_bitmap;
    return std::vector<reader::scan::Hit>{};
  });
  const std::string one = "SELECT id FROM fpts WHERE cat = 1 ORDER BY v <-> '[0.5, 0.5]' LIMIT 10";
  EXPECT_EQ(answer(one), answer("SELECT id FROM fpts WHERE cat = 1 ORDER BY (v <-> '[0.5, 0.5]') + 0 LIMIT 10"));
  reader::scan::set_index_searcher(nullptr);
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(with_bitmap, asked);
  std::size_t found = 0, wanted = 0;
  for (const std::string where : {"cat = 1", "cat = 0 AND id < 1500", "cat IN (1) AND id % 3 = 0"}) {
    for (const std::string point : {"[0.5, 0.5]", "[0.1, 0.9]", "[0.95, 0.05]"}) {
      std::string q = "SELECT id FROM fpts WHERE " + where + " ORDER BY v <-> '" + point + "' LIMIT 10";
      std::string exact = "SELECT id FROM fpts WHERE " + where + " ORDER BY (v <-> '" + point + "') + 0 LIMIT 10";
      auto got = answer(q);
      auto want = answer(exact);
      ASSERT_EQ(want.size(), 10u);
      EXPECT_EQ(got.size(), 10u) << q;
      for (auto i : got) found += std::count(want.begin(), want.end(), i);
      wanted += want.size();
    }
  }
  // The index answers approximately; its answers are held to a recall of 0.95.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.95);
}

// A WHERE on a bitmap-indexed column keeping no row, one, a few, a tenth, half or
// every one of two segments' rows, some rows deleted and some buckets NULL (no range
// keeps them): the nearest-rows search answers only rows the filter keeps, at their
// exact distances, as many as the exact plan (the distance it does not rewrite)
// finds; the filters a scan of the index's vectors answers give its rows exactly,
// the others a recall of at least 0.95.
TEST_F(VectorTables, FilteredNearestRowsForEveryShareOfTheRows) {
  constexpr int kDim = 8;
  constexpr std::int64_t kRows = 12000;
  s_.sql(fmt::format("CREATE TABLE bpts (id BIGINT, bucket BIGINT, v REAL[{}])", kDim));
  s_.sql("CREATE INDEX ON bpts (bucket) USING bitmap");
  s_.sql("CREATE INDEX ON bpts (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "bpts");
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32()), kDim);
  auto bschema = arrow::schema(
      {arrow::field("id", arrow::int64()), arrow::field("bucket", arrow::int64()), arrow::field("v", type)});
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<std::array<float, kDim>> centres(12);
  for (auto& c : centres) {
    for (auto& x : c) x = centre(rng);
  }
  auto bucket_of = [](std::int64_t i) -> std::optional<std::int64_t> {
    if (i == 5000) return 1000;
    if (i % 37 == 0) return std::nullopt;
    return i % 100;
  };
  auto deleted = [](std::int64_t i) { return i % 11 == 4; };
  // Two segments: each searches its share of the clusters within the other's bound.
  for (std::int64_t from : {std::int64_t{0}, kRows / 2}) {
    arrow::Int64Builder id, bucket;
    arrow::FixedSizeListBuilder v(type, std::make_unique<arrow::Float32Builder>());
    for (std::int64_t i = from; i < from + kRows / 2; ++i) {
      const auto& c = centres[rng() % centres.size()];
      id.append(i);
      if (auto b = bucket_of(i)) {
        bucket.append(*b);
      } else {
        bucket.append_null();
      }
      v.append();
      auto* f = static_cast<arrow::Float32Builder*>(v.value_builder());
      for (int j = 0; j < kDim; ++j) f->append(c[j] + noise(rng));
    }
    sql::table_ops::write(t, {arrow::RecordBatch::make(bschema, {id.finish(), bucket.finish(), v.finish()})});
    sql::table_ops::commit(t);
  }
  settle(t);
  s_.sql("DELETE FROM bpts WHERE id % 11 = 4");
  struct Filter {
    std::string where;
    std::function<bool(std::int64_t)> keeps;  // of a live row (a NULL bucket is kept by none)
    bool exact;  // few enough rows that the index's vectors are measured whole
  };
  const std::vector<Filter> filters = {
      {"bucket < 0", [&](std::int64_t i) { return bucket_of(i) < 0; }, true},
      {"bucket = 1000", [&](std::int64_t i) { return bucket_of(i) == 1000; }, true},
      {"bucket = 7", [&](std::int64_t i) { return bucket_of(i) == 7; }, true},
      {"bucket < 10", [&](std::int64_t i) { return bucket_of(i) < 10; }, true},
      {"bucket < 50", [&](std::int64_t i) { return bucket_of(i) < 50; }, false},
      {"bucket >= 0", [&](std::int64_t i) { return bucket_of(i) >= 0; }, false},
      // The index narrows the rows to a superset; the rows read are judged.
      {"bucket < 50 AND id % 3 = 0", [&](std::int64_t i) { return bucket_of(i) < 50 && i % 3 == 0; }, false},
  };
  auto sum = [](const std::vector<arrow::RecordBatchPtr>& batches) {
    std::vector<std::pair<std::int64_t, double>> out;
    for (const auto& b : batches) {
      const auto& ids = static_cast<const arrow::Int64Array&>(*b->column(0));
      const arrow::Array& d = *b->column(1);
      for (std::int64_t i = 0; i < b->num_rows(); ++i) {
        out.emplace_back(ids.value(i), d.type_id() == arrow::Type::Float32
                                           ? static_cast<const arrow::Float32Array&>(d).value(i)
                                           : static_cast<const arrow::Float64Array&>(d).value(i));
      }
    }
    return out;
  };
  std::size_t found = 0, wanted = 0;
  for (int qi = 0; qi < 8; ++qi) {
    std::string point = "[";
    const auto& c = centres[static_cast<std::size_t>(qi) % centres.size()];
    for (int j = 0; j < kDim; ++j) point += fmt::format("{}{:.4f}", j ? ", " : "", c[j] + noise(rng));
    point += "]";
    for (const auto& f : filters) {
      for (const std::string& key : {"l2_distance(v, " + point + ")", "v <-> " + point}) {
        const std::string q = "SELECT id, " + key + " AS d FROM bpts WHERE " + f.where + " ORDER BY " + key + " LIMIT 10";
        const std::string flat =
            "SELECT id, " + key + " AS d FROM bpts WHERE " + f.where + " ORDER BY (" + key + ") + 0 LIMIT 10";
        SCOPED_TRACE(q);
        auto got = sum(s_.sql(q).batches);
        auto want = sum(s_.sql(flat).batches);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          const auto [row, d] = got[i];
          EXPECT_TRUE(bucket_of(row) && f.keeps(row)) << row;
          EXPECT_FALSE(deleted(row)) << row;
          if (i > 0) {
            EXPECT_LE(got[i - 1].second, d);
          }
          auto same = std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.first == row; });
          if (same != want.end()) {
            EXPECT_DOUBLE_EQ(same->second, d) << row;
            ++found;
          }
        }
        if (f.exact) {
          EXPECT_EQ(got, want);
        }
        wanted += want.size();
      }
    }
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.95);
}

// Unit vectors of random directions in 32 dimensions (the nearest rows of a query lie
// at nearly one distance, spread over many clusters) in one segment: a filter keeping
// half the rows finds the nearest kept rows as well as the unfiltered search finds the
// nearest rows (the cells' bounds choose the clusters for both; a fixed share of the
// clusters missed a tenth of them).
TEST_F(VectorTables, FilteredNearestUnitVectorsOfLittleContrastAsUnfiltered) {
  constexpr int kDim = 32;
  constexpr std::int64_t kRows = 30000;
  s_.sql(fmt::format("CREATE TABLE upts (id BIGINT, bucket BIGINT, v REAL[{}])", kDim));
  s_.sql("CREATE INDEX ON upts (bucket) USING bitmap");
  s_.sql("CREATE INDEX ON upts (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "upts");
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32()), kDim);
  auto schema = arrow::schema(
      {arrow::field("id", arrow::int64()), arrow::field("bucket", arrow::int64()), arrow::field("v", type)});
  std::mt19937 rng(23);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  auto unit = [&] {
    std::array<float, kDim> v{};
    float norm = 0;
    for (auto& x : v) {
      x = gauss(rng);
      norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
  };
  arrow::Int64Builder id, bucket;
  arrow::FixedSizeListBuilder v(type, std::make_unique<arrow::Float32Builder>());
  for (std::int64_t i = 0; i < kRows; ++i) {
    id.append(i);
    bucket.append(i % 100);
    v.append();
    auto* f = static_cast<arrow::Float32Builder*>(v.value_builder());
    for (float x : unit()) f->append(x);
  }
  sql::table_ops::write(t, {arrow::RecordBatch::make(schema, {id.finish(), bucket.finish(), v.finish()})});
  sql::table_ops::commit(t);
  settle(t);
  auto ids = [](const std::vector<arrow::RecordBatchPtr>& batches) {
    std::set<std::int64_t> out;
    for (const auto& b : batches) {
      const auto& col = static_cast<const arrow::Int64Array&>(*b->column(0));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out.insert(col.value(i));
    }
    return out;
  };
  std::size_t found_filtered = 0, found_all = 0, wanted = 0;
  for (int qi = 0; qi < 20; ++qi) {
    std::string point = "[";
    for (float x : unit()) point += fmt::format("{}{:.6f}", point.size() > 1 ? ", " : "", x);
    point += "]";
    const std::string key = "v <-> " + point;
    for (const std::string where : {"WHERE bucket < 50 ", ""}) {
      const std::string q = "SELECT id FROM upts " + where + "ORDER BY " + key + " LIMIT 10";
      const std::string flat = "SELECT id FROM upts " + where + "ORDER BY (" + key + ") + 0 LIMIT 10";
      SCOPED_TRACE(q);
      const auto got = ids(s_.sql(q).batches);
      const auto want = ids(s_.sql(flat).batches);
      ASSERT_EQ(want.size(), 10u);
      std::size_t same = 0;
      for (std::int64_t row : got) same += want.count(row);
      (where.empty() ? found_all : found_filtered) += same;
      if (where.empty()) wanted += want.size();
    }
  }
  const double all = static_cast<double>(found_all) / static_cast<double>(wanted);
  const double filtered = static_cast<double>(found_filtered) / static_cast<double>(wanted);
  EXPECT_GE(filtered, 0.95) << "unfiltered " << all;
  EXPECT_GE(filtered, all - 0.03) << "unfiltered " << all;
}

// One table's filtered searches, each WHERE asked again and again between others
// (more of them than a segment keeps the allowed rows of), then after a DELETE and
// after an INSERT: every answer holds only rows its own filter keeps and the commits
// left, at their exact distances, the nearest first; where the index's vectors are
// measured whole (few allowed rows) it is the exact plan's answer.
TEST_F(VectorTables, FilteredNearestRowsFollowEachFilterAndCommit) {
  constexpr int kDim = 8;
  constexpr std::int64_t kRows = 6000;
  s_.sql(fmt::format("CREATE TABLE kpts (id BIGINT, bucket BIGINT, v REAL[{}])", kDim));
  s_.sql("CREATE INDEX ON kpts (bucket) USING bitmap");
  s_.sql("CREATE INDEX ON kpts (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "kpts");
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32()), kDim);
  auto kschema = arrow::schema(
      {arrow::field("id", arrow::int64()), arrow::field("bucket", arrow::int64()), arrow::field("v", type)});
  std::mt19937 rng(17);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto batch = [&](std::int64_t from, std::int64_t to, const std::vector<float>* at) {
    arrow::Int64Builder id, bucket;
    arrow::FixedSizeListBuilder v(type, std::make_unique<arrow::Float32Builder>());
    for (std::int64_t i = from; i < to; ++i) {
      id.append(i);
      bucket.append(i % 100);
      v.append();
      auto* f = static_cast<arrow::Float32Builder*>(v.value_builder());
      for (int j = 0; j < kDim; ++j) f->append(at ? (*at)[static_cast<std::size_t>(j)] : noise(rng));
    }
    return arrow::RecordBatch::make(kschema, {id.finish(), bucket.finish(), v.finish()});
  };
  sql::table_ops::write(t, {batch(0, kRows, nullptr)});
  sql::table_ops::commit(t);
  settle(t);
  std::vector<float> q(kDim);
  for (auto& x : q) x = noise(rng);
  std::string point = "[";
  for (int j = 0; j < kDim; ++j) point += fmt::format("{}{:.6f}", j ? ", " : "", q[static_cast<std::size_t>(j)]);
  point += "]";
  struct Filter {
    std::string where;
    std::function<bool(std::int64_t)> keeps;  // by bucket
    bool exact;                               // few enough rows to be measured whole
  };
  const std::vector<Filter> filters = {
      {"bucket < 50", [](std::int64_t b) { return b < 50; }, false},
      {"bucket < 10", [](std::int64_t b) { return b < 10; }, true},
      {"bucket = 7", [](std::int64_t b) { return b == 7; }, true},
      {"bucket >= 90", [](std::int64_t b) { return b >= 90; }, true},
      {"bucket < 30", [](std::int64_t b) { return b < 30; }, true},
      {"bucket > 40", [](std::int64_t b) { return b > 40; }, false},
  };
  std::set<std::int64_t> gone;
  std::size_t found = 0, wanted = 0;
  auto check = [&](const Filter& f) -> std::vector<std::pair<std::int64_t, float>> {
    const std::string key = "v <-> " + point;
    const std::string select = "SELECT id, " + key + " AS d FROM kpts WHERE " + f.where + " ORDER BY ";
    SCOPED_TRACE(f.where);
    auto rows = [&](const std::string& order) {
      std::vector<std::pair<std::int64_t, float>> out;
      for (const auto& b : s_.sql(select + order + " LIMIT 10").batches) {
        const auto& id = static_cast<const arrow::Int64Array&>(*b->column(0));
        const auto& d = static_cast<const arrow::Float32Array&>(*b->column(1));
        for (std::int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(id.value(i), d.value(i));
      }
      return out;
    };
    auto got = rows(key);
    auto want = rows("(" + key + ") + 0");
    EXPECT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto [id, d] = got[i];
      EXPECT_TRUE(f.keeps(id % 100)) << id;
      EXPECT_EQ(gone.count(id), 0u) << id;
      if (i > 0) {
        EXPECT_LE(got[i - 1].second, d);
      }
      auto same = std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.first == id; });
      if (same != want.end()) {
        EXPECT_FLOAT_EQ(same->second, d) << id;
        ++found;
      }
    }
    wanted += want.size();
    if (f.exact) {
      EXPECT_EQ(got, want);
    }
    return got;
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& f : filters) check(f);
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) check(*it);
  }
  // A DELETE of the nearest rows two filters found: later answers leave them out.
  std::set<std::int64_t> nearest;
  for (const auto& f : {filters[0], filters[1]}) {
    auto got = check(f);
    for (std::size_t i = 0; i < got.size() && i < 3; ++i) nearest.insert(got[i].first);
  }
  gone = nearest;
  std::string listed;
  for (auto id : gone) listed += (listed.empty() ? "" : ", ") + std::to_string(id);
  s_.sql("DELETE FROM kpts WHERE id IN (" + listed + ")");
  for (const auto& f : filters) check(f);
  // Rows at the query point in bucket 3 and 95: first for the filters keeping them.
  sql::table_ops::write(t, {batch(kRows + 3, kRows + 4, &q)});
  sql::table_ops::write(t, {batch(kRows + 95, kRows + 96, &q)});
  sql::table_ops::commit(t);
  settle(t);
  for (const auto& f : filters) {
    auto got = check(f);
    ASSERT_FALSE(got.empty());
    const std::int64_t first = f.keeps(3) ? kRows + 3 : f.keeps(95) ? kRows + 95 : -1;
    if (first >= 0) {
      EXPECT_EQ(got[0].first, first) << f.where;
      EXPECT_NEAR(got[0].second, 0.0f, 1e-5f);
    }
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.95);
}

// Filters whose rows lie in some segments only (the indexes rule the others out),
// each asked twice on one version, then after commits that change which segments
// hold their rows: an INSERT of rows a filter kept none of, a DELETE of every row of
// one bucket, an UPDATE moving rows to another bucket, and a merge of the segments.
// Each time the nearest rows (by `<->` and by cosine_distance), the count and the
// rows themselves are those worked out here from the rows written.
TEST_F(VectorTables, FilteredScansFollowCommitsThatMoveTheirRowsBetweenSegments) {
  constexpr int kDim = 4;
  s_.sql(fmt::format("CREATE TABLE mv (id BIGINT, bucket BIGINT, v REAL[{}])", kDim));
  s_.sql("CREATE INDEX ON mv (bucket) USING bitmap");
  s_.sql("CREATE INDEX ON mv (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "mv");
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32()), kDim);
  auto mschema = arrow::schema(
      {arrow::field("id", arrow::int64()), arrow::field("bucket", arrow::int64()), arrow::field("v", type)});
  std::mt19937 rng(29);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  struct Row {
    std::int64_t bucket;
    std::array<float, kDim> v;
  };
  std::map<std::int64_t, Row> live;
  // Rows [from, to) in bucket `bucket_of(id)`, committed as one segment.
  auto commit_rows = [&](std::int64_t from, std::int64_t to,
                         const std::function<std::int64_t(std::int64_t)>& bucket_of) {
    arrow::Int64Builder id, bucket;
    arrow::FixedSizeListBuilder v(type, std::make_unique<arrow::Float32Builder>());
    for (std::int64_t i = from; i < to; ++i) {
      Row r{bucket_of(i), {}};
      for (auto& x : r.v) x = noise(rng);
      id.append(i);
      bucket.append(r.bucket);
      v.append();
      auto* f = static_cast<arrow::Float32Builder*>(v.value_builder());
      for (float x : r.v) f->append(x);
      live[i] = r;
    }
    sql::table_ops::write(t, {arrow::RecordBatch::make(mschema, {id.finish(), bucket.finish(), v.finish()})});
    sql::table_ops::commit(t);
    settle(t);
  };
  commit_rows(0, 400, [](std::int64_t i) { return i % 5; });         // buckets 0..4
  commit_rows(400, 800, [](std::int64_t i) { return 5 + i % 5; });   // buckets 5..9
  std::array<float, kDim> q{};
  for (auto& x : q) x = noise(rng);
  std::string point = "[";
  for (int j = 0; j < kDim; ++j) point += fmt::format("{}{:.6f}", j ? ", " : "", q[static_cast<std::size_t>(j)]);
  point += "]";
  struct Filter {
    std::string where;
    std::function<bool(std::int64_t)> keeps;  // by bucket
  };
  const std::vector<Filter> filters = {
      {"bucket = 7", [](std::int64_t b) { return b == 7; }},
      {"bucket < 3", [](std::int64_t b) { return b < 3; }},
      {"bucket = 20", [](std::int64_t b) { return b == 20; }},
      {"bucket IN (2, 7)", [](std::int64_t b) { return b == 2 || b == 7; }},
      {"bucket < 10", [](std::int64_t b) { return b < 10; }},
      {"bucket < 3 OR bucket > 8", [](std::int64_t b) { return b < 3 || b > 8; }},
  };
  auto l2 = [&](const Row& r) {
    double s = 0;
    for (int j = 0; j < kDim; ++j) s += std::pow(double(r.v[j]) - double(q[j]), 2);
    return std::sqrt(s);
  };
  auto cosine = [&](const Row& r) {
    double dot = 0, a = 0, b = 0;
    for (int j = 0; j < kDim; ++j) {
      dot += double(r.v[j]) * double(q[j]);
      a += double(r.v[j]) * double(r.v[j]);
      b += double(q[j]) * double(q[j]);
    }
    return 1.0 - dot / std::sqrt(a * b);
  };
  auto check = [&](const std::string& stage) {
    for (int ask = 0; ask < 2; ++ask) {
      for (const auto& f : filters) {
        SCOPED_TRACE(stage + ": " + f.where);
        std::vector<std::int64_t> kept;
        for (const auto& [id, r] : live) {
          if (f.keeps(r.bucket)) kept.push_back(id);
        }
        auto count = s_.sql("SELECT count(*) FROM mv WHERE " + f.where).batches;
        ASSERT_EQ(count.size(), 1u);
        EXPECT_EQ(static_cast<const arrow::Int64Array&>(*count[0]->column(0)).value(0),
                  static_cast<std::int64_t>(kept.size()));
        EXPECT_EQ(ids(s_.sql("SELECT id FROM mv WHERE " + f.where + " ORDER BY id").batches), kept);
        for (const auto& [key, measure] :
             std::vector<std::pair<std::string, std::function<double(const Row&)>>>{
                 {"v <-> " + point, l2}, {"cosine_distance(v, " + point + ")", cosine}}) {
          SCOPED_TRACE(key);
          std::vector<std::pair<double, std::int64_t>> want;
          for (auto id : kept) want.emplace_back(measure(live.at(id)), id);
          std::sort(want.begin(), want.end());
          if (want.size() > 10) want.resize(10);
          auto batches =
              s_.sql("SELECT id, " + key + " AS d FROM mv WHERE " + f.where + " ORDER BY " + key + " LIMIT 10").batches;
          std::vector<std::pair<double, std::int64_t>> got;
          for (const auto& b : batches) {
            const auto& id = static_cast<const arrow::Int64Array&>(*b->column(0));
            const auto& d = static_cast<const arrow::Float32Array&>(*b->column(1));
            for (std::int64_t i = 0; i < b->num_rows(); ++i) got.emplace_back(d.value(i), id.value(i));
          }
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].second, want[i].second) << i;
            EXPECT_NEAR(got[i].first, want[i].first, 1e-4) << i;
          }
        }
      }
    }
  };
  check("two segments");
  // Rows of a bucket no segment held, at and around the query point.
  commit_rows(800, 830, [](std::int64_t) { return 20; });
  check("after an insert");
  s_.sql("DELETE FROM mv WHERE bucket = 7");
  std::erase_if(live, [](const auto& e) { return e.second.bucket == 7; });
  check("after a delete");
  s_.sql("UPDATE mv SET bucket = 7 WHERE id < 40 AND bucket = 2");
  for (auto& [id, r] : live) {
    if (id < 40 && r.bucket == 2) r.bucket = 7;
  }
  check("after an update");
  s_.sql("OPTIMIZE TABLE mv");
  settle(t);
  check("after a merge");
}

// The cosine distance over a column whose vector index measures L2, over vectors
// whose norms vary widely (their L2 neighbours are not their cosine ones): the
// index's vectors give the exact nearest rows, in two segments with deleted rows,
// with and without a filter (one a bitmap index answers, one it does not), as a scan
// computed here.
TEST_F(VectorTables, CosineOverAnL2IndexAnswersTheExactNearestRows) {
  constexpr int kDim = 8;
  s_.sql(fmt::format("CREATE TABLE cpts (id BIGINT, b BIGINT, v REAL[{}])", kDim));
  s_.sql("CREATE INDEX ON cpts (b) USING bitmap");
  s_.sql("CREATE INDEX ON cpts (v) USING hnsw");
  auto t = sql::catalog_ddl::resolve_table(s_, "cpts");
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32()), kDim);
  auto cschema = arrow::schema(
      {arrow::field("id", arrow::int64()), arrow::field("b", arrow::int64()), arrow::field("v", type)});
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f), scale(-4.0f, 4.0f);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<std::array<float, kDim>> centres(6);
  for (auto& c : centres) {
    for (auto& x : c) x = centre(rng);
  }
  std::vector<std::array<float, kDim>> data;
  for (int file = 0; file < 2; ++file) {
    arrow::Int64Builder id, b;
    arrow::FixedSizeListBuilder v(type, std::make_unique<arrow::Float32Builder>());
    for (int i = 0; i < 3000; ++i) {
      const auto& c = centres[rng() % centres.size()];
      const float factor = std::exp(scale(rng));
      std::array<float, kDim> x;
      for (int j = 0; j < kDim; ++j) x[j] = (c[j] + noise(rng)) * factor;
      id.append(static_cast<std::int64_t>(data.size()));
      b.append(static_cast<std::int64_t>(data.size() % 10));
      v.append();
      static_cast<arrow::Float32Builder*>(v.value_builder())->append_values(std::vector<float>(x.begin(), x.end()));
      data.push_back(x);
    }
    sql::table_ops::write(t, {arrow::RecordBatch::make(cschema, {id.finish(), b.finish(), v.finish()})});
    sql::table_ops::commit(t);
  }
  settle(t);
  // Deleted rows are never answered, filtered or not.
  s_.sql("DELETE FROM cpts WHERE id % 13 = 5");
  auto deleted = [](std::size_t i) { return i % 13 == 5; };
  auto cosine = [](const std::array<float, kDim>& a, const std::vector<double>& q) {
    double dot = 0, aa = 0, qq = 0;
    for (int j = 0; j < kDim; ++j) {
      dot += a[j] * q[j];
      aa += static_cast<double>(a[j]) * a[j];
      qq += q[j] * q[j];
    }
    return 1.0 - dot / std::sqrt(aa * qq);
  };
  auto literal = [](const std::vector<double>& q) {
    std::string out = "[";
    for (std::size_t j = 0; j < q.size(); ++j) out += fmt::format("{}{:.6f}", j ? ", " : "", q[j]);
    return out + "]";
  };
  struct Filter {
    std::string where;
    std::function<bool(std::int64_t)> keeps;
    bool through_index;  // the index's vectors answer (no filter, or one a bitmap index answers exactly)
  };
  const std::vector<Filter> filters = {
      {"", [](std::int64_t) { return true; }, true},
      {"WHERE b < 3", [](std::int64_t i) { return i % 10 < 3; }, true},
      {"WHERE id % 7 = 2", [](std::int64_t i) { return i % 7 == 2; }, false},
  };
  for (int qi = 0; qi < 6; ++qi) {
    std::vector<double> q(kDim);
    const auto& c = centres[static_cast<std::size_t>(qi) % centres.size()];
    for (int j = 0; j < kDim; ++j) q[j] = std::round((c[j] + noise(rng)) * 1e6) / 1e6;
    for (const auto& f : filters) {
      for (const std::string form : {"cosine_distance(v, {q})", "v <=> {q}"}) {
        std::string order = form;
        order.replace(order.find("{q}"), 3, literal(q));
        const std::string query = "SELECT id FROM cpts " + f.where + " ORDER BY " + order + " LIMIT 10";
        SCOPED_TRACE(query);
        std::vector<std::pair<double, std::int64_t>> all;
        for (std::size_t i = 0; i < data.size(); ++i) {
          if (f.keeps(static_cast<std::int64_t>(i)) && !deleted(i)) {
            all.emplace_back(cosine(data[i], q), static_cast<std::int64_t>(i));
          }
        }
        std::sort(all.begin(), all.end());
        std::vector<std::int64_t> want;
        for (std::size_t i = 0; i < 10; ++i) want.push_back(all[i].second);
        const auto searches = reader::scan::cosine_search_stats().searches;
        EXPECT_EQ(ids(s_.sql(query).batches), want);
        if (f.through_index) {
          EXPECT_GT(reader::scan::cosine_search_stats().searches, searches);
        }
      }
    }
  }
}

TEST_F(VectorTables, Bm25ScoreWeighsTermsByTheIndexStatistics) {
  auto scores = [&](const std::string& table) {
    std::vector<std::pair<std::int64_t, float>> out;
    for (const auto& b : s_.sql("SELECT id, bm25_score(content, 'alpha beta') AS s FROM " + table +
                                " ORDER BY s DESC, id")
                             .batches) {
      const auto& id = static_cast<const arrow::Int64Array&>(*b->column(0));
      const auto& s = static_cast<const arrow::Float32Array&>(*b->column(1));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(id.value(i), s.value(i));
    }
    return out;
  };
  for (const std::string table : {"plain", "indexed"}) {
    s_.sql("CREATE TABLE " + table + " (id BIGINT, content VARCHAR)");
    if (table == "indexed") s_.sql("CREATE INDEX ON indexed (content) USING bm25");
    // Two segments: each is scored with the statistics of both.
    s_.sql("INSERT INTO " + table + " VALUES (1, 'alpha beta'), (2, 'gamma')");
    s_.sql("INSERT INTO " + table + " VALUES (3, 'beta delta'), (4, 'beta beta beta zeta')");
    settle(sql::catalog_ddl::resolve_table(s_, table));
  }
  // Without an index the statistics of a scan of the rows weigh the terms: textbook
  // BM25 over the four texts.
  const std::vector<std::string> texts = {"alpha beta", "gamma", "beta delta", "beta beta beta zeta"};
  auto textbook = test_support::bm25::scores(texts, "alpha beta", true);
  auto plain = scores("plain");
  ASSERT_EQ(plain.size(), 4u);
  for (const auto& [row, score] : plain) EXPECT_NEAR(score, textbook[static_cast<std::size_t>(row - 1)], 1e-5) << row;
  EXPECT_EQ(plain.front().first, 1);
  // With the index's statistics the rare 'alpha' weighs more than the common 'beta',
  // and each row scores as the index's keyword search scores it.
  auto t = sql::catalog_ddl::resolve_table(s_, "indexed");
  KeywordSearchParams params;
  params.column = "content";
  params.query = "alpha beta";
  auto hits = table::read::execute_keyword_search_as_scored(t, params);
  auto weighted = scores("indexed");
  ASSERT_EQ(weighted.size(), 4u);
  ASSERT_EQ(hits.size(), 3u);
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_FLOAT_EQ(weighted[i].second, hits[i].score) << i;
  auto indexed_textbook = test_support::bm25::scores(texts, "alpha beta", false);
  for (const auto& [row, score] : weighted) {
    EXPECT_NEAR(score, indexed_textbook[static_cast<std::size_t>(row - 1)], 1e-5) << row;
  }
  EXPECT_EQ(weighted[0].first, 1);
  EXPECT_LT(weighted[0].second, 2.0f);
  EXPECT_EQ(weighted[3], (std::pair<std::int64_t, float>{2, 0.0f}));
  // Unflushed rows are in no index: the statistics come from a scan of all five.
  arrow::Int64Builder id;
  arrow::StringBuilder content;
  id.append(5);
  content.append("alpha");
  sql::table_ops::write(t, {arrow::RecordBatch::make(t.schema(), {id.finish(), content.finish()})});
  auto five = texts;
  five.push_back("alpha");
  auto scanned = test_support::bm25::scores(five, "alpha beta", false);
  auto with_unflushed = scores("indexed");
  ASSERT_EQ(with_unflushed.size(), 5u);
  for (const auto& [row, score] : with_unflushed) {
    EXPECT_NEAR(score, scanned[static_cast<std::size_t>(row - 1)], 1e-5) << row;
  }
}

// Segments whose keyword index is still being built are read from their data files
// and scored in the statistics of the whole table: each hit as the search scores it
// once every index is built, deleted rows left out.
TEST_F(VectorTables, KeywordHitsOfSegmentsStillBeingIndexedScoreAsOnceIndexed) {
  test_support::ScopedEnv inline_rows("ROZU_INDEX_INLINE_MAX_ROWS", "0");
  test_support::ScopedEnv permits("ROZU_INDEX_BUILD_CONCURRENCY", "1");
  s_.sql("CREATE TABLE docs (id BIGINT, content VARCHAR)");
  s_.sql("CREATE INDEX ON docs (content) USING bm25");
  s_.sql("INSERT INTO docs VALUES (1, 'alpha beta'), (2, 'gamma'), (3, NULL)");
  auto t = sql::catalog_ddl::resolve_table(s_, "docs");
  settle(t);
  auto permit = t.cells().index_build_gate.acquire();
  ASSERT_TRUE(permit.has_value());
  s_.sql("INSERT INTO docs VALUES (4, 'beta delta'), (5, 'beta beta beta zeta'), (6, 'Alpha, gamma!')");
  s_.sql("INSERT INTO docs VALUES (7, 'beta alpha alpha'), (8, 'epsilon'), (9, 'beta')");
  s_.sql("DELETE FROM docs WHERE id = 9");
  ASSERT_EQ(t.pending_index_builds(), 2u);
  const std::vector<std::string> queries = {"alpha beta", "gamma", "beta", "zeta epsilon", "nothing"};
  auto search = [&](const std::string& query, std::optional<std::size_t> per_segment) {
    KeywordSearchParams params;
    params.column = "content";
    params.query = query;
    if (per_segment) return table::read::SearchSnapshot(t).keyword_hits(params, *per_segment);
    return table::read::execute_keyword_search_as_scored(t, params);
  };
  std::vector<std::vector<search::ScoredResult>> building;
  for (const auto& q : queries) {
    building.push_back(search(q, std::nullopt));
    building.push_back(search(q, 2));
  }
  ASSERT_EQ(t.pending_index_builds(), 2u);  // answered while both builds waited
  permit.reset();
  ASSERT_TRUE(t.wait_for_index_builds(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  settle(t);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      auto before = building[2 * i + j];
      auto after = search(queries[i], j == 0 ? std::nullopt : std::optional<std::size_t>(2));
      // With a limit the best two of the table are the answer (more may come along,
      // as the segments happened to end).
      if (j == 1) {
        before.resize(std::min<std::size_t>(before.size(), 2));
        after.resize(std::min<std::size_t>(after.size(), 2));
      }
      ASSERT_EQ(before.size(), after.size()) << queries[i] << " " << j;
      for (std::size_t h = 0; h < after.size(); ++h) {
        EXPECT_EQ(before[h].segment, after[h].segment) << queries[i] << " " << h;
        EXPECT_EQ(before[h].row, after[h].row) << queries[i] << " " << h;
        EXPECT_FLOAT_EQ(before[h].score, after[h].score) << queries[i] << " " << h;
      }
    }
  }
  // 'beta' is in rows 1, 4, 5 and 7 (row 9 deleted): four hits, the deleted one not.
  EXPECT_EQ(building[4].size(), 4u);
  EXPECT_TRUE(building[8].empty());
}

TEST_F(VectorTables, IndexJoinReadsEveryPartitionAndEveryKeyType) {
  s_.sql("CREATE TABLE dim (k SMALLINT, u INT UNSIGNED, name TEXT)");
  auto t = sql::catalog_ddl::resolve_table(s_, "dim");
  s_.sql("INSERT INTO dim VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')");
  // A left input of several partitions: three data files over two partitions.
  s_.sql("CREATE TABLE facts (column1 SMALLINT, column2 INT)");
  s_.sql("INSERT INTO facts VALUES (1, 10), (2, 20)");
  s_.sql("INSERT INTO facts VALUES (3, 99)");
  s_.sql("INSERT INTO facts VALUES (1, 10)");
  const std::string q = "SELECT f.column1, d.name FROM facts f JOIN dim d ON f.column1 = d.k "
                        "AND CAST(f.column2 AS INT UNSIGNED) = d.u ORDER BY f.column1";
  std::string plan;
  for (const auto& b : s_.sql("EXPLAIN " + q).batches) {
    const auto& plans = static_cast<const arrow::StringArray&>(*b->column(1));
    for (std::int64_t i = 0; i < b->num_rows(); ++i) plan += std::string(plans.value(i)) + "\n";
  }
  auto r = s_.sql(q);
  std::vector<std::string> names;
  for (const auto& b : r.batches) {
    const auto& n = static_cast<const arrow::StringArray&>(*b->column(1));
    for (std::int64_t i = 0; i < b->num_rows(); ++i) names.emplace_back(n.value(i));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "one", "two"})) << plan;
  EXPECT_NE(plan.find("VediriVireIndexJoinExec"), std::string::npos) << plan;
}

}  // namespace

namespace {

// Count, sum of both sides' keys and of the right's payload: one line per answer.
std::string join_summary(sql::SqlSession& s, const std::string& q) {
  auto r = s.sql(q);
  std::string out;
  for (const auto& b : r.batches) {
    for (std::int64_t i = 0; i < b->num_rows(); ++i) {
      for (int c = 0; c < b->num_columns(); ++c) {
        // Counts are BIGINT, sums of BIGINT DECIMAL(38, 0).
        const arrow::Array& col = *b->column(c);
        if (col.is_null(i)) {
          out += "null ";
        } else if (col.type_id() == arrow::Type::Decimal128) {
          out += static_cast<const arrow::Decimal128Array&>(col).format_value(i) + " ";
        } else {
          out += std::to_string(static_cast<const arrow::Int64Array&>(col).value(i)) + " ";
        }
      }
    }
  }
  return out;
}

TEST_F(VectorTables, IndexJoinOfAnyLeftSizeGivesTheHashJoinsRows) {
  // 100,000 rows in two data files: keys repeat (k = x % 90,000),
  // some are NULL, and a second key column c.
  s_.sql("CREATE TABLE big (k BIGINT, c BIGINT, v BIGINT)");
  s_.sql("INSERT INTO big SELECT CASE WHEN x % 97 = 0 THEN NULL ELSE x % 90000 END, x % 3, x FROM range(60000) t(x)");
  s_.sql("INSERT INTO big SELECT x % 90000, x % 3, x FROM range(60000, 100000) t(x)");
  // The key's index lets the lookup road serve left inputs expected large too.
  s_.sql("CREATE INDEX big_k ON big (k) USING bitmap");
  // Left inputs from a few rows (looked up) to more rows than one lookup takes (joined with one read).
  for (const std::string left : {"SELECT * FROM big WHERE v < 5", "SELECT * FROM big WHERE v % 50 = 1",
                                 "SELECT * FROM big WHERE v % 10 = 1",
                                 "SELECT * FROM big", "SELECT k + 3 AS k, c, v FROM big"}) {
    for (const std::string on : {"l.k = r.k", "l.k = r.k AND l.c = r.c"}) {
      const std::string tail = " r ON " + on;
      const std::string q = "SELECT count(*), sum(l.k), sum(r.v) FROM (" + left + ") l JOIN big" + tail;
      // The right side behind a projection is no table scan: the engine's own hash join.
      const std::string hash_q =
          "SELECT count(*), sum(l.k), sum(r.v) FROM (" + left + ") l JOIN (SELECT k + 0 AS k, c, v FROM big)" + tail;
      std::string plan;
      for (const auto& b : s_.sql("EXPLAIN " + q).batches) {
        const auto& plans = static_cast<const arrow::StringArray&>(*b->column(1));
        for (std::int64_t i = 0; i < b->num_rows(); ++i) plan += std::string(plans.value(i)) + "\n";
      }
      ASSERT_NE(plan.find("VediriVireIndexJoinExec"), std::string::npos) << plan;
      auto want = join_summary(s_, hash_q);
      EXPECT_EQ(join_summary(s_, q), want) << left << " / " << on;
      EXPECT_NE(want, "0 null null ") << left << " / " << on;
    }
  }
}

TEST_F(VectorTables, LargeLeftInputOnUnindexedKeysStaysAHashJoinBuildingTheSmallerSide) {
  // 100,000 fact rows against a 50-row dimension, and the facts against themselves:
  // no key is indexed, so a lookup would read every file and join on one thread.
  s_.sql("CREATE TABLE f (k BIGINT, v BIGINT)");
  s_.sql("INSERT INTO f SELECT x % 50, x FROM range(100000) t(x)");
  s_.sql("CREATE TABLE d (k BIGINT, name TEXT)");
  s_.sql("INSERT INTO d SELECT x, 'n' || x FROM range(50) t(x)");
  auto plan_of = [&](const std::string& q) {
    std::string plan;
    for (const auto& b : s_.sql("EXPLAIN " + q).batches) {
      const auto& plans = static_cast<const arrow::StringArray&>(*b->column(1));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) plan += std::string(plans.value(i)) + "\n";
    }
    return plan;
  };
  const std::string dim = "SELECT count(*), sum(f.v) FROM f JOIN d ON f.k = d.k";
  std::string plan = plan_of(dim);
  EXPECT_EQ(plan.find("VediriVireIndexJoinExec"), std::string::npos) << plan;
  EXPECT_NE(plan.find("build=right"), std::string::npos) << plan;
  EXPECT_EQ(join_summary(s_, dim), join_summary(s_, "SELECT count(*), sum(f.v) FROM f JOIN (SELECT k + 0 AS k FROM d) d ON f.k = d.k"));
  const std::string self = "SELECT count(*), sum(a.v) FROM f a JOIN f b ON a.v = b.v";
  plan = plan_of(self);
  EXPECT_EQ(plan.find("VediriVireIndexJoinExec"), std::string::npos) << plan;
  EXPECT_EQ(join_summary(s_, self), "100000 4999950000 ");
}

}  // namespace
