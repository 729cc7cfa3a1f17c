// Aggregates whose call orders its rows (string_agg(x, ',' ORDER BY y), array_agg,
// first_value/last_value, with DISTINCT and FILTER), the empty grouping GROUP BY (),
// and min/max over sliding window frames, against DuckDB over one partition and over
// four partitions of small batches.

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace aggregate_order_tests {
namespace {

// t: id unique; g a group with NULLs; x text with NULLs; y an order key unique but for
// its NULLs (one in a group at most); k a small key with many ties; z doubles with NULLs.
std::vector<std::string> setup() {
  std::vector<std::string> rows;
  for (int id = 1; id <= 60; ++id) {
    auto g = id % 13 == 0 ? std::string("NULL") : std::to_string(id % 4);
    auto x = id % 11 == 0 ? std::string("NULL") : fmt::format("'w{}'", (id * 7) % 60);
    auto y = id % 17 == 0 ? std::string("NULL") : std::to_string((id * 37) % 61);
    auto z = id % 8 == 0 ? std::string("NULL") : fmt::format("{}.5", (id * 29) % 17 - 8);
    rows.push_back(fmt::format("({}, {}, {}, {}, {}, {})", id, g, x, y, id % 5, z));
  }
  return {"CREATE TABLE t (id INT, g INT, x VARCHAR, y INT, k INT, z DOUBLE)",
          fmt::format("INSERT INTO t VALUES {}", fmt::join(rows, ", ")),
          "CREATE TABLE e (g INT, x VARCHAR, y INT)"};
}

struct Case {
  Case(std::string q, std::string d = "", bool o = false) : sql(std::move(q)), duckdb(std::move(d)), ordered(o) {}
  Case(const char* q) : Case(std::string(q)) {}  // NOLINT: implicit by design
  std::string sql;
  std::string duckdb;  // DuckDB's spelling when it differs
  bool ordered;
};

const std::vector<Case> kCases = {
    // ORDER BY inside string_agg and array_agg.
    {"SELECT g, string_agg(x, ',' ORDER BY y) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ';' ORDER BY y DESC, id) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY y DESC NULLS LAST, id DESC) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY y NULLS FIRST, id) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY k DESC, id) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY k, z DESC NULLS LAST, id DESC) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY x) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY length(x) DESC, x) FROM t GROUP BY g"},
    {"SELECT string_agg(x, ',' ORDER BY y, id) FROM t"},
    {"SELECT k, string_agg(CAST(id AS VARCHAR), '-' ORDER BY z, id) FROM t GROUP BY k"},
    {"SELECT g, array_to_string(array_agg(coalesce(x, '?') ORDER BY y NULLS FIRST, id), ',') FROM t GROUP BY g"},
    {"SELECT g, array_to_string(array_agg(id ORDER BY z DESC, id), ',') FROM t GROUP BY g"},
    {"SELECT g, array_agg(id ORDER BY id DESC) FROM t WHERE id < 12 GROUP BY g"},
    // With FILTER, next to order-insensitive aggregates, under HAVING, in a subquery.
    {"SELECT g, string_agg(x, ',' ORDER BY y) FILTER (WHERE k > 1), count(*), sum(y) FROM t GROUP BY g"},
    {"SELECT g, sum(y ORDER BY x), min(x ORDER BY y), count(x ORDER BY y) FROM t GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY y) FROM t GROUP BY g HAVING count(*) > 12"},
    {"SELECT s FROM (SELECT k, string_agg(x, '' ORDER BY id DESC) AS s FROM t GROUP BY k) ORDER BY s",
     "",
     true},
    {"SELECT g, string_agg(x, ',' ORDER BY y), string_agg(x, ',' ORDER BY y DESC, id) FROM t GROUP BY g"},
    // first_value/last_value (DuckDB: first/last).
    {"SELECT g, first_value(x ORDER BY y), last_value(x ORDER BY y NULLS FIRST) FROM t GROUP BY g",
     "SELECT g, first(x ORDER BY y), last(x ORDER BY y NULLS FIRST) FROM t GROUP BY g"},
    {"SELECT k, first_value(z ORDER BY x DESC NULLS LAST, id), last_value(id ORDER BY z, id) FROM t GROUP BY k",
     "SELECT k, first(z ORDER BY x DESC NULLS LAST, id), last(id ORDER BY z, id) FROM t GROUP BY k"},
    // DISTINCT with ORDER BY over the arguments.
    {"SELECT string_agg(DISTINCT x, '|' ORDER BY x) FROM t WHERE id < 30"},
    {"SELECT k, string_agg(DISTINCT x, '|' ORDER BY x DESC) FROM t GROUP BY k"},
    {"SELECT g, array_to_string(array_agg(DISTINCT k ORDER BY k DESC), ',') FROM t GROUP BY g"},
    {"SELECT g, string_agg(DISTINCT CAST(k AS VARCHAR), ',' ORDER BY CAST(k AS VARCHAR)) FROM t GROUP BY g"},
    // DISTINCT aggregates per group (the groups split over the partitions), with FILTER.
    {"SELECT g, count(DISTINCT k), sum(DISTINCT k), avg(DISTINCT z), count(DISTINCT x) FILTER (WHERE y > 20) FROM t "
     "GROUP BY g"},
    {"SELECT k, x IS NULL, count(DISTINCT g), sum(DISTINCT z) FILTER (WHERE id % 3 = 0), count(*), max(DISTINCT y) "
     "FROM t GROUP BY k, x IS NULL"},
    {"SELECT g, k, count(DISTINCT x), sum(DISTINCT y) FROM t GROUP BY GROUPING SETS ((g), (k), (g, k), ())"},
    // DISTINCT aggregates over one argument: the distinct rows first, then plain aggregates.
    {"SELECT count(DISTINCT k), sum(DISTINCT k), avg(DISTINCT k), min(DISTINCT k), max(DISTINCT k) FROM t"},
    {"SELECT g, count(DISTINCT z), avg(DISTINCT z), sum(DISTINCT z) FROM t GROUP BY g"},
    {"SELECT count(DISTINCT x), max(DISTINCT x) FROM t WHERE id > 100"},
    {"SELECT count(DISTINCT x), sum(DISTINCT y) FROM e"},
    {"SELECT k, count(DISTINCT x) FROM t WHERE id > 100 GROUP BY k"},
    {"SELECT count(DISTINCT x), count(*) FROM t"},
    // No rows.
    {"SELECT string_agg(x, ',' ORDER BY y), array_agg(x ORDER BY y) FROM e"},
    {"SELECT g, string_agg(x, ',' ORDER BY y) FROM e GROUP BY g"},
    {"SELECT g, string_agg(x, ',' ORDER BY y) FROM t WHERE id > 100 GROUP BY g"},
    // The empty grouping ().
    {"SELECT count(*), sum(y), min(x) FROM t GROUP BY ()"},
    {"SELECT count(*), sum(y) FROM t WHERE id > 100 GROUP BY ()"},
    {"SELECT count(*), sum(y) FROM e GROUP BY ()"},
    {"SELECT 1 + count(*) FROM t GROUP BY ()"},
    {"SELECT count(*) FROM t GROUP BY () HAVING count(*) > 100"},
    {"SELECT g, count(*) FROM t GROUP BY g, ()"},
    {"SELECT count(*) FROM t GROUP BY (), ()"},
    {"SELECT string_agg(x, ',' ORDER BY y, id) FROM t GROUP BY ()"},
    {"SELECT g, count(*), sum(y) FROM t GROUP BY GROUPING SETS ((g), ())"},
    {"SELECT g, k, count(*) FROM t GROUP BY GROUPING SETS ((g, k), (), (k))"},
    {"SELECT g, count(*) FROM t WHERE id > 100 GROUP BY GROUPING SETS ((g), ())"},
    {"SELECT g, count(*) FROM e GROUP BY GROUPING SETS ((g), ())"},
    {"SELECT g, count(*) FROM t GROUP BY ROLLUP (g), ()"},
    {"SELECT g, string_agg(x, ',' ORDER BY y, id) FROM t GROUP BY GROUPING SETS ((g), ())"},
    // min and max over frames that slide.
    {"SELECT id, min(y) OVER (ORDER BY id ROWS BETWEEN 3 PRECEDING AND CURRENT ROW), max(y) OVER (ORDER BY id ROWS "
     "BETWEEN 3 PRECEDING AND CURRENT ROW) FROM t"},
    {"SELECT id, min(x) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING), max(x) OVER (ORDER BY "
     "id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t"},
    {"SELECT id, min(z) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 2 PRECEDING AND 2 FOLLOWING), max(z) OVER "
     "(PARTITION BY g ORDER BY id ROWS BETWEEN 2 PRECEDING AND 2 FOLLOWING) FROM t"},
    {"SELECT id, max(y) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND 4 FOLLOWING), min(y) OVER (ORDER BY id ROWS "
     "BETWEEN 5 PRECEDING AND 2 PRECEDING) FROM t"},
    {"SELECT id, min(k) OVER (PARTITION BY k ORDER BY y ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), max(id) OVER "
     "(ORDER BY y, id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t"},
    {"SELECT id, min(y) OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW), max(z) OVER (ORDER BY k RANGE "
     "BETWEEN CURRENT ROW AND 1 FOLLOWING) FROM t"},
    {"SELECT id, min(CAST(z AS DECIMAL(8, 2))) OVER w, max(y > 30) OVER w, min(CAST(k AS BIGINT) - 2) OVER w FROM t "
     "WINDOW w AS (ORDER BY id ROWS BETWEEN 4 PRECEDING AND 1 PRECEDING)"},
};

std::unique_ptr<SessionContext> engine(size_t partitions) {
  ConfigOptions config;
  config.execution.target_partitions = partitions;
  auto ctx = std::make_unique<SessionContext>(config);
  for (const auto& s : setup()) ctx->sql(s).collect();
  if (partitions == 1) return ctx;
  // Each table again, its rows dealt over the partitions in batches of up to 5.
  for (const auto& name : {"t", "e"}) {
    auto batches = ctx->sql(std::string("SELECT * FROM ") + name).collect();
    std::vector<std::vector<arrow::RecordBatchPtr>> parts(partitions);
    if (batches.empty()) continue;
    arrow::SchemaPtr schema = batches[0]->schema();
    size_t next = 0;
    for (const auto& b : batches)
      for (int64_t r = 0; r < b->num_rows(); r += 5)
        parts[next++ % partitions].push_back(b->slice(r, std::min<int64_t>(5, b->num_rows() - r)));
    ctx->deregister_table(name);
    ctx->register_table(name, std::make_shared<MemTable>(schema, parts));
  }
  return ctx;
}

const std::vector<testing::OracleResult>& answers() {
  static const std::vector<testing::OracleResult> r = [] {
    auto s = setup();
    // PostgreSQL's default: NULLS LAST ascending and NULLS FIRST descending.
    s.insert(s.begin(), "SET default_null_order = 'nulls_last_on_asc_first_on_desc'");
    std::vector<std::string> queries;
    for (const auto& c : kCases) queries.push_back(c.duckdb.empty() ? c.sql : c.duckdb);
    return testing::run_duckdb(s, queries);
  }();
  return r;
}

class AggregateOrder : public ::testing::TestWithParam<size_t> {};

TEST_P(AggregateOrder, MatchesDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  const auto& want = answers();
  ASSERT_EQ(want.size(), kCases.size());
  auto ctx = engine(GetParam());
  for (size_t i = 0; i < kCases.size(); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.sql);
    ASSERT_FALSE(want[i].error) << *want[i].error;
    std::vector<testing::Row> got;
    try {
      got = testing::rows_of(ctx->sql(c.sql).collect());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "engine failed: " << e.what();
      continue;
    }
    auto diff = testing::compare_rows(want[i].rows, got, c.ordered);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

INSTANTIATE_TEST_SUITE_P(Partitions, AggregateOrder, ::testing::Values(1, 4));

// DISTINCT keeps one row per argument value, so ordering by anything else is
// meaningless and refused, as in PostgreSQL; order-insensitive functions let it pass.
TEST(AggregateOrderErrors, DistinctOrdersByArgumentsOnly) {
  auto ctx = engine(1);
  struct E {
    std::string sql;
    bool fails;
  };
  for (const auto& [sql, fails] : std::vector<E>{
           {"SELECT string_agg(DISTINCT x, ',' ORDER BY y) FROM t", true},
           {"SELECT array_agg(DISTINCT x ORDER BY x, y) FROM t", true},
           {"SELECT g, array_agg(DISTINCT x ORDER BY id) FROM t GROUP BY g", true},
           {"SELECT count(DISTINCT x ORDER BY y) FROM t", false},
           {"SELECT string_agg(DISTINCT x, ',' ORDER BY x) FROM t", false},
       }) {
    SCOPED_TRACE(sql);
    std::string error;
    try {
      ctx->sql(sql).collect();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (fails)
      EXPECT_NE(error.find("ORDER BY expressions must appear in argument list"), std::string::npos) << error;
    else
      EXPECT_EQ(error, "");
  }
}

// Ordered aggregates run in one phase: the plan gathers the partitions first instead
// of merging partial states, whose rows would lose their order.
TEST(AggregateOrderPlan, OrderedAggregateRunsInOnePhase) {
  auto ctx = engine(4);
  auto plan = [&](const std::string& sql) {
    std::string text;
    for (const auto& b : ctx->sql("EXPLAIN " + sql).collect())
      for (int64_t r = 0; r < b->num_rows(); ++r) text += arrow::format_value(*b->column(1), r) + "\n";
    return text;
  };
  auto ordered = plan("SELECT g, string_agg(x, ',' ORDER BY y) FROM t GROUP BY g");
  EXPECT_EQ(ordered.find("mode=Partial"), std::string::npos) << ordered;
  EXPECT_NE(ordered.find("mode=Single"), std::string::npos) << ordered;
  // An ORDER BY that cannot change the result keeps the two phases.
  auto insensitive = plan("SELECT g, sum(y ORDER BY x) FROM t GROUP BY g");
  EXPECT_NE(insensitive.find("mode=Partial"), std::string::npos) << insensitive;
  // DISTINCT over one argument runs in two phases over the distinct rows.
  auto distinct = plan("SELECT count(DISTINCT k), sum(DISTINCT k) FROM t");
  EXPECT_NE(distinct.find("mode=Partial"), std::string::npos) << distinct;
  EXPECT_EQ(distinct.find("mode=Single"), std::string::npos) << distinct;
}

// The sliding form of min and max against every frame recomputed: rows come in at
// the end and leave from the start, NULLs, ties and NaN (above every number) among
// them.
TEST(SlidingMinMax, RetractsRowsAsTheFrameMoves) {
  std::shared_ptr<const AggregateUDF> fns[2];
  for (const auto& f : functions::extended_aggregate_functions()) {
    if (f->name() == "min") fns[0] = f;
    if (f->name() == "max") fns[1] = f;
  }
  ASSERT_TRUE(fns[0] && fns[1]);
  const double nan = std::nan("");
  arrow::Float64Builder fb;
  for (double v : {3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0, 5.0, 3.0, 5.0, -0.5, 8.0, 9.0, 7.0, 9.0})
    std::isnan(v) ? fb.append_null() : fb.append(v);
  fb.append(nan);
  fb.append_null();
  fb.append_null();
  fb.append(2.0);
  arrow::StringBuilder sb;
  for (const char* v : {"pear", "apple", "fig", "", "kiwi", "apple", "zucchini", "date"}) sb.append(v);
  sb.append_null();
  sb.append("banana");
  for (const auto& column : {fb.finish(), sb.finish()}) {
    int64_t n = column->length();
    for (int which = 0; which < 2; ++which) {
      const auto& fn = fns[which];
      AccumulatorArgs args{column->type(), {column->type()}, false, fn->name()};
      for (int64_t width : {1, 2, 3, 5}) {
        SCOPED_TRACE(fmt::format("{} over {} rows of {}", fn->name(), width, column->type()->to_string()));
        auto acc = fn->create_sliding_accumulator(args);
        ASSERT_TRUE(acc->supports_retract_batch());
        // Frame [i - width + 1, i + 1), entered a row at a time and left in steps.
        for (int64_t i = 0; i < n; ++i) {
          acc->update_batch({column->slice(i, 1)});
          if (i >= width) acc->retract_batch({column->slice(i - width, 1)});
          int64_t s = std::max<int64_t>(0, i - width + 1);
          auto whole = fn->accumulator(args);
          whole->update_batch({column->slice(s, i + 1 - s)});
          auto want = whole->evaluate(), got = acc->evaluate();
          EXPECT_EQ(got.to_string(), want.to_string()) << "frame ending at row " << i;
        }
        // Everything leaves at once: NULL.
        int64_t s = std::max<int64_t>(0, n - width);
        acc->retract_batch({column->slice(s, n - s)});
        EXPECT_TRUE(acc->evaluate().is_null());
      }
    }
  }
}

}  // namespace
}  // namespace aggregate_order_tests
}  // namespace engine
