// The value ranges memory tables keep for their batches' columns, and the top-k
// that passes over whole batches by them: the best rows must be those of a full
// sort whatever the direction, the place of NULLs, NaN, signed zeros, ties on the
// first key and the operators between the scan and the top-k.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <string>

#include "duckdb_oracle.h"
#include "platform/arrow/builder.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/physical/column_ranges.h"
#include "platform/engine/session/session.h"

namespace engine {
namespace {

using column_ranges::find;

arrow::SchemaPtr t_schema() {
  return arrow::schema({arrow::field("i", arrow::int64(), false), arrow::field("a", arrow::int32(), true),
                        arrow::field("f", arrow::float64(), true), arrow::field("dt", arrow::date32(), true)});
}

// Batch j of 60 rows: `a` in a window that moves down by 50 with each batch (so
// that batches overlap and tie at their edges), NULLs in some batches, `f` with
// NaN in batch 3, signed zeros in batch 5 and infinities in batch 7.
arrow::RecordBatchPtr t_batch(int j) {
  arrow::Int64Builder i;
  arrow::Int32Builder a;
  arrow::Float64Builder f;
  arrow::Date32Builder dt;
  for (int r = 0; r < 60; ++r) {
    int id = j * 60 + r;
    i.append(id);
    int32_t av = 3000 - j * 50 - (r * 37) % 60;
    if (j % 4 == 2 && r % 7 == 0) {
      a.append_null();
    } else {
      a.append(av);
    }
    if (j % 5 == 1 && r % 9 == 0) {
      f.append_null();
    } else if (j == 3 && r == 17) {
      f.append(std::nan(""));
    } else if (j == 5 && r < 4) {
      f.append(r % 2 == 0 ? -0.0 : 0.0);
    } else if (j == 7 && r < 2) {
      f.append(r == 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    } else {
      f.append(av / 8.0);
    }
    if (j % 6 == 4 && r % 5 == 0) {
      dt.append_null();
    } else {
      dt.append(18000 + av / 3);
    }
  }
  return arrow::RecordBatch::make(t_schema(), {i.finish(), a.finish(), f.finish(), dt.finish()}, 60);
}

std::shared_ptr<MemTable> t_table(size_t partitions, int batches) {
  std::vector<std::vector<arrow::RecordBatchPtr>> parts(partitions);
  for (int j = 0; j < batches; ++j) parts[static_cast<size_t>(j) % partitions].push_back(t_batch(j));
  return std::make_shared<MemTable>(t_schema(), parts);
}

TEST(ColumnRanges, FoundForOrderedTypesOnly) {
  arrow::Float64Builder with_nan, only_nulls, zeros;
  with_nan.append(1.0);
  with_nan.append(std::nan(""));
  only_nulls.append_null();
  zeros.append(-0.0);
  zeros.append_null();
  zeros.append(2.5);
  arrow::StringBuilder s;
  s.append("x");
  EXPECT_FALSE(column_ranges::compute(*with_nan.finish()));
  EXPECT_FALSE(column_ranges::compute(*s.finish()));
  auto n = column_ranges::compute(*only_nulls.finish());
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->any);
  auto z = column_ranges::compute(*zeros.finish());
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->any && z->floating);
  EXPECT_EQ(z->fmin, 0.0);
  EXPECT_EQ(z->fmax, 2.5);
  // A slice reads its own rows.
  arrow::Int32Builder ib;
  for (int v : {9, -4, 7, 100, 3}) ib.append(v);
  auto sliced = ib.finish()->slice(1, 3);
  auto r = column_ranges::compute(*sliced);
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<int64_t>(r->imin), -4);
  EXPECT_EQ(static_cast<int64_t>(r->imax), 100);
}

TEST(ColumnRanges, KeptWhileATableHoldsTheBatches) {
  auto b0 = t_batch(0), b1 = t_batch(1), b2 = t_batch(2);
  const arrow::Array* a0 = b0->column(1).get();
  {
    auto t = std::make_shared<MemTable>(t_schema(), std::vector<std::vector<arrow::RecordBatchPtr>>{{b0}});
    auto r = find(a0);
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<int64_t>(r->imax), 3000);
    EXPECT_EQ(static_cast<int64_t>(r->imin), 3000 - 59);
    {
      // A second table holding the same batch: the range stays while either does.
      MemTable again(t_schema(), {{b0}});
    }
    EXPECT_TRUE(find(a0));
    t->append({b1}, false);
    EXPECT_TRUE(find(b1->column(1).get()));
    t->append({b2}, true);  // overwrite
    EXPECT_FALSE(find(a0));
    EXPECT_FALSE(find(b1->column(1).get()));
    EXPECT_TRUE(find(b2->column(0).get()));
  }
  EXPECT_FALSE(find(b2->column(0).get()));
}

// The first k rows of the full sort of the same ORDER BY.
std::vector<testing::Row> first_rows(std::vector<testing::Row> rows, size_t k) {
  if (rows.size() > k) rows.resize(k);
  return rows;
}

TEST(TopKRanges, SameRowsAsAFullSort) {
  struct Case {
    const char* select;  // up to ORDER BY
    const char* order;
    size_t k;
  };
  const Case cases[] = {
      // The first key alone: ties are equal rows of the selected column.
      {"SELECT a FROM t", "a DESC", 25},
      {"SELECT a FROM t", "a", 25},
      {"SELECT a FROM t", "a DESC NULLS LAST", 70},
      {"SELECT a FROM t", "a NULLS FIRST", 30},
      // Ties on the first key decided by the second.
      {"SELECT i, a FROM t", "a DESC, i DESC", 25},
      {"SELECT i, a FROM t", "a DESC, i", 61},
      {"SELECT i, a FROM t", "a, i", 25},
      {"SELECT i, a FROM t", "a NULLS FIRST, i", 40},
      {"SELECT i, a FROM t", "a DESC NULLS LAST, i", 40},
      // Floats with NaN, signed zeros, infinities, NULLs.
      // (as text: NaN is not equal to itself in a comparison of rows)
      {"SELECT i, CAST(f AS VARCHAR) FROM t", "f DESC, i", 30},
      {"SELECT i, CAST(f AS VARCHAR) FROM t", "f, i", 30},
      {"SELECT i, CAST(f AS VARCHAR) FROM t", "f DESC NULLS LAST, i", 30},
      {"SELECT CAST(f AS VARCHAR) FROM t", "f DESC", 45},
      {"SELECT i, CAST(f AS VARCHAR) FROM t WHERE f BETWEEN -1 AND 1", "f DESC, i", 3},
      {"SELECT i, dt FROM t", "dt DESC, i", 12},
      {"SELECT i, d FROM t", "d DESC, i", 15},
      // What runs between the scan and the top-k.
      {"SELECT i, a FROM t WHERE i % 3 = 0", "a DESC, i", 20},
      {"SELECT a, i FROM t WHERE a < 2500", "a DESC, i", 20},
      {"SELECT i, a + 1 AS b FROM t", "b DESC, i", 20},
      {"SELECT i, -a AS b FROM t", "b DESC, i", 20},
      {"SELECT i, a FROM t", "a DESC, i", 100000},
      {"SELECT a, count(*) AS n FROM t GROUP BY a", "a DESC", 7},
  };
  for (size_t partitions : {1u, 3u}) {
    ConfigOptions config;
    config.execution.target_partitions = partitions;
    SessionContext ctx(config);
    ctx.register_table("src", t_table(partitions, 40));
    ctx.sql("CREATE TABLE t AS SELECT *, CAST(a AS DECIMAL(12,2)) / 4 AS d FROM src").collect();
    for (const auto& c : cases) {
      std::string full = std::string(c.select) + " ORDER BY " + c.order;
      std::string top = full + " LIMIT " + std::to_string(c.k);
      SCOPED_TRACE(top + ", partitions " + std::to_string(partitions));
      auto want = first_rows(testing::rows_of(ctx.sql(full).collect()), c.k);
      auto got = testing::rows_of(ctx.sql(top).collect());
      EXPECT_EQ(testing::compare_rows(want, got, true), "");
    }
  }
}

TEST(TopKRanges, BatchesAtTheEdgeOfTheKthRow) {
  // One partition of 64-row batches: after the first, the 2nd best row has a = 100.
  // The second batch ties it on a with a better i; the third holds a NULL below
  // it; the fourth ties it with a worse i.
  auto schema = arrow::schema({arrow::field("i", arrow::int64(), false), arrow::field("a", arrow::int64(), true)});
  auto batch = [&](const std::function<std::optional<int64_t>(int64_t)>& a, int64_t first_i) {
    arrow::Int64Builder ib, ab;
    for (int64_t r = 0; r < 64; ++r) {
      ib.append(first_i + r);
      auto v = a(r);
      if (v) {
        ab.append(*v);
      } else {
        ab.append_null();
      }
    }
    return arrow::RecordBatch::make(schema, {ib.finish(), ab.finish()}, 64);
  };
  std::vector<arrow::RecordBatchPtr> batches = {
      batch([](int64_t r) { return r < 2 ? 100 : 0; }, 0),
      batch([](int64_t r) { return r == 5 ? 100 : 50; }, 1000),
      batch([](int64_t r) -> std::optional<int64_t> { return r == 9 ? std::nullopt : std::optional<int64_t>(10); }, 2000),
      batch([](int64_t r) { return r == 3 ? 100 : 7; }, -1000),
  };
  ConfigOptions config;
  config.execution.target_partitions = 1;
  SessionContext ctx(config);
  ctx.register_table("e", std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{batches}));
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT i, a FROM e ORDER BY a DESC NULLS LAST, i DESC LIMIT 2", "VALUES (1005, 100), (1, 100)"},
      {"SELECT i, a FROM e ORDER BY a DESC NULLS FIRST, i DESC LIMIT 2", "VALUES (2009, NULL), (1005, 100)"},
      {"SELECT i, a FROM e ORDER BY a DESC NULLS LAST, i LIMIT 2", "VALUES (-997, 100), (0, 100)"},
      {"SELECT a FROM e ORDER BY a DESC NULLS LAST LIMIT 3", "VALUES (100), (100), (100)"},
      {"SELECT i, a FROM e ORDER BY a NULLS LAST, i DESC LIMIT 2", "VALUES (63, 0), (62, 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(testing::compare_rows(testing::rows_of(ctx.sql(c.want).collect()),
                                    testing::rows_of(ctx.sql(c.sql).collect()), true),
              "");
  }
}

TEST(TopKRanges, TheTableItselfAsScanned) {
  // Straight over the memory table (no copy through CREATE TABLE AS), partitions
  // read in parallel, against DuckDB (NULLs placed explicitly: its default for
  // DESC differs from PostgreSQL's).
  auto table = t_table(4, 60);
  ConfigOptions config;
  config.execution.target_partitions = 4;
  SessionContext ctx(config);
  ctx.register_table("t", table);
  const char* queries[] = {
      "SELECT i, a FROM t ORDER BY a DESC NULLS FIRST, i LIMIT 10",
      "SELECT a FROM t ORDER BY a DESC NULLS LAST LIMIT 10",
      "SELECT i FROM t ORDER BY f DESC NULLS LAST, i LIMIT 10",
      "SELECT i, a FROM t ORDER BY a ASC NULLS LAST, i LIMIT 10",
  };
  std::vector<std::vector<testing::Row>> got;
  for (const char* q : queries) got.push_back(testing::rows_of(ctx.sql(q).collect()));
  // The answers of a full sort first.
  for (size_t i = 0; i < std::size(queries); ++i) {
    std::string q = queries[i];
    auto full = testing::rows_of(ctx.sql(q.substr(0, q.find(" LIMIT"))).collect());
    EXPECT_EQ(testing::compare_rows(first_rows(full, 10), got[i], true), "") << q;
  }
  if (!testing::duckdb_available()) return;
  std::string insert = "INSERT INTO t VALUES ";
  bool first = true;
  for (const auto& part : table->batches()) {
    for (const auto& b : part) {
      const auto& ic = b->column(0)->as<arrow::Int64Array>();
      const auto& ac = b->column(1)->as<arrow::Int32Array>();
      const auto& fc = b->column(2)->as<arrow::Float64Array>();
      for (int64_t r = 0; r < b->num_rows(); ++r) {
        std::string f = fc.is_null(r)          ? "NULL"
                        : std::isnan(fc.value(r)) ? "'NaN'"
                        : std::isinf(fc.value(r)) ? (fc.value(r) > 0 ? "'Infinity'" : "'-Infinity'")
                                                  : fmt::format("{}", fc.value(r));
        insert += fmt::format("{}({}, {}, {})", first ? "" : ", ", ic.value(r),
                              ac.is_null(r) ? "NULL" : std::to_string(ac.value(r)), f);
        first = false;
      }
    }
  }
  auto oracle = testing::run_duckdb({"CREATE TABLE t (i BIGINT, a INTEGER, f DOUBLE)", insert},
                                    std::vector<std::string>(std::begin(queries), std::end(queries)));
  for (size_t i = 0; i < std::size(queries); ++i) {
    ASSERT_FALSE(oracle[i].error) << *oracle[i].error;
    EXPECT_EQ(testing::compare_rows(oracle[i].rows, got[i], true), "") << queries[i];
  }
}

}  // namespace
}  // namespace engine
