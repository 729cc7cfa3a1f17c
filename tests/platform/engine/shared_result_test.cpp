// WITH queries read by more than one reference: computed once per execution and
// shared by every reference, while a query read once stays in place of its
// reference. Results are compared with DuckDB over small tables, in one partition
// and in many.

#include <gtest/gtest.h>

#include "duckdb_oracle.h"
#include "oracle_queries.h"
#include "platform/arrow/builder.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/memory_exec.h"
#include "platform/engine/physical/shared_result.h"
#include "platform/engine/session/session.h"
#include "platform/runtime/sync.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace shared_result_tests {
namespace {

using testing::Row;

const std::vector<std::string> kSetup = {
    "CREATE TABLE t (id INT, grp VARCHAR, val INT)",
    "INSERT INTO t VALUES (1, 'a', 10), (2, 'a', 20), (3, 'b', NULL), (4, 'b', 40), (5, 'c', 50), "
    "(6, NULL, 60), (7, 'a', 10)",
    "CREATE TABLE u (k INT, t_id INT, amount BIGINT)",
    "INSERT INTO u VALUES (1, 1, 100), (2, 1, 200), (3, 2, 300), (4, 9, 400), (5, NULL, 500), (6, 3, NULL)",
    // A table that a WITH query of the same name hides.
    "CREATE TABLE s (x INT)",
    "INSERT INTO s VALUES (100), (200)",
    // Statements that write the rows of a WITH query read twice.
    "CREATE TABLE w AS WITH g AS (SELECT grp, sum(val) AS s FROM t GROUP BY grp) "
    "SELECT a.grp, a.s + b.s AS s2 FROM g a JOIN g b ON a.grp = b.grp",
    "INSERT INTO w WITH g AS (SELECT grp, max(val) AS m FROM t GROUP BY grp) "
    "SELECT grp, m FROM g WHERE m = (SELECT max(m) FROM g)",
};

// Views over WITH queries read twice, made in every session.
const std::vector<std::string> kViews = {
    "CREATE VIEW v AS WITH g AS (SELECT grp, count(*) AS n FROM t GROUP BY grp) "
    "SELECT a.grp, a.n + b.n AS n2 FROM g a JOIN g b ON a.grp = b.grp",
};

const std::vector<std::string> kCases = {
    // The shape of TPC-H Q15: the result joined and read again by a scalar subquery.
    "WITH rev AS (SELECT t_id, sum(amount) AS total FROM u GROUP BY t_id) "
    "SELECT t.id, rev.total FROM t, rev WHERE t.id = rev.t_id AND rev.total = (SELECT max(total) FROM rev) "
    "ORDER BY t.id",
    // A self join, with and without aliases, and a union of two references.
    "WITH g AS (SELECT grp, count(*) AS n, sum(val) AS s FROM t GROUP BY grp) "
    "SELECT a.grp, b.grp, a.n + b.n FROM g a JOIN g b ON a.s < b.s ORDER BY 1, 2",
    "WITH g(grp, n) AS (SELECT grp, count(*) FROM t GROUP BY grp) "
    "SELECT grp, n FROM g WHERE n > 1 UNION ALL SELECT grp, n * 10 FROM g WHERE n = 1 ORDER BY 1 NULLS FIRST, 2",
    // One reference under a filter and a LIMIT, another read whole.
    "WITH r AS (SELECT id, val FROM t) "
    "SELECT (SELECT count(*) FROM (SELECT * FROM r ORDER BY id LIMIT 2) l), (SELECT count(*) FROM r), "
    "(SELECT sum(val) FROM r WHERE id > 3)",
    // A WITH query read by another one and by the main query.
    "WITH a AS (SELECT id, val FROM t WHERE val IS NOT NULL), b AS (SELECT id FROM a WHERE val > 15) "
    "SELECT a.id, a.val FROM a JOIN b ON a.id = b.id ORDER BY a.id",
    "WITH a AS (SELECT id, val FROM t), b AS (SELECT x.id, y.val FROM a x JOIN a y ON x.id = y.id + 1) "
    "SELECT * FROM b JOIN b c ON b.id = c.id ORDER BY 1",
    // Read once: stays in place (and answers the same).
    "WITH one AS (SELECT id, val FROM t) SELECT id FROM one WHERE val > 15 ORDER BY id",
    "WITH unused AS (SELECT 1 / 0 AS boom), one AS (SELECT id FROM t) SELECT count(*) FROM one",
    // The name hides a table; an inner WITH hides an outer one.
    "WITH s AS (SELECT id AS x FROM t WHERE id < 3) SELECT a.x, b.x FROM s a, s b ORDER BY 1, 2",
    "WITH c AS (SELECT id FROM t WHERE id < 3) "
    "SELECT (WITH c AS (SELECT k AS id FROM u WHERE k > 4) SELECT sum(id) FROM c), "
    "(SELECT sum(id) FROM c), (SELECT count(*) FROM c x, c y)",
    // References inside correlated subqueries.
    "WITH per AS (SELECT t_id, sum(amount) AS total FROM u GROUP BY t_id) "
    "SELECT id, (SELECT total FROM per WHERE per.t_id = t.id), "
    "EXISTS (SELECT 1 FROM per WHERE per.t_id = t.id AND per.total > 250) FROM t ORDER BY id",
    "WITH per AS (SELECT t_id, amount FROM u) "
    "SELECT id FROM t WHERE val < (SELECT sum(amount) FROM per WHERE per.t_id = t.id) / 10 "
    "OR id IN (SELECT t_id FROM per WHERE amount > 350) ORDER BY id",
    // A WITH query inside a correlated subquery that reads the outer row: not shared.
    "SELECT id, (WITH w AS (SELECT amount FROM u WHERE u.t_id = t.id) "
    "SELECT sum(a.amount) + count(b.amount) FROM w a, w b) FROM t ORDER BY id",
    // A subquery that repeats the joins of its enclosing query (shared), and one whose
    // joins differ by a filter (not shared).
    "SELECT t.grp, sum(u.amount) FROM t JOIN u ON t.id = u.t_id GROUP BY t.grp "
    "HAVING sum(u.amount) > (SELECT sum(u.amount) / 4 FROM t JOIN u ON t.id = u.t_id) ORDER BY 1",
    "SELECT t.grp, sum(u.amount) FROM t JOIN u ON t.id = u.t_id GROUP BY t.grp "
    "HAVING sum(u.amount) > (SELECT sum(u.amount) / 4 FROM t JOIN u ON t.id = u.t_id WHERE t.val > 10) ORDER BY 1",
    "SELECT a.id, a.amount, b.k FROM (SELECT t.id, u.amount FROM t JOIN u ON t.id = u.t_id) a "
    "JOIN (SELECT t.id, u.k FROM t JOIN u ON t.id = u.t_id) b ON a.id = b.id ORDER BY 1, 2, 3",
    // Views and written tables.
    "SELECT * FROM v ORDER BY grp NULLS FIRST",
    "SELECT x.grp, x.n2 + y.n2 FROM v x JOIN v y ON x.grp = y.grp ORDER BY 1 NULLS FIRST",
    "SELECT * FROM w ORDER BY grp NULLS FIRST, s2",
    // LATERAL subqueries reading a shared result.
    "WITH per AS (SELECT t_id, amount FROM u) "
    "SELECT t.id, l.m, l2.c FROM t, LATERAL (SELECT max(amount) AS m FROM per WHERE per.t_id = t.id) l, "
    "LATERAL (SELECT count(*) AS c FROM per WHERE per.amount > t.val * 10) l2 ORDER BY t.id",
    // A shared result read by a recursive query, and a recursive query read twice.
    "WITH RECURSIVE lim AS (SELECT max(id) AS m FROM t), "
    "cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt, lim WHERE n < lim.m) "
    "SELECT a.n, b.n FROM cnt a JOIN cnt b ON a.n * 2 = b.n JOIN lim ON a.n < lim.m ORDER BY 1",
};

bool ordered(const std::string& sql) { return sql.rfind("ORDER BY") != std::string::npos; }

// The setup in a session whose tables hold one row per partition.
void setup_partitioned(const SessionContext& ctx) {
  SessionContext one;
  for (const auto& s : kSetup) one.sql(s).collect();
  for (const char* name : {"t", "u", "s", "w"}) {
    auto batches = one.sql(std::string("SELECT * FROM ") + name).collect();
    std::vector<std::vector<arrow::RecordBatchPtr>> parts;
    for (const auto& b : batches)
      for (int64_t r = 0; r < b->num_rows(); ++r) parts.push_back({b->slice(r, 1)});
    ctx.register_table(name, std::make_shared<MemTable>(batches.at(0)->schema(), parts));
  }
  for (const auto& v : kViews) ctx.sql(v).collect();
}

TEST(SharedResult, MatchesDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  auto setup = kSetup;
  setup.insert(setup.end(), kViews.begin(), kViews.end());
  auto expected = testing::run_duckdb(setup, kCases);
  ASSERT_EQ(expected.size(), kCases.size());
  ConfigOptions config;
  config.execution.target_partitions = 4;
  SessionContext plain(config);
  for (const auto& s : setup) plain.sql(s).collect();
  SessionContext partitioned(config);
  setup_partitioned(partitioned);
  testing::expect_sessions_match(expected, kCases, {{"one partition", &plain}, {"many partitions", &partitioned}}, ordered);
}

// One Int64 column "x" holding 0 .. n-1 over `parts` partitions.
arrow::SchemaPtr numbers_schema() { return arrow::schema({arrow::field("x", arrow::int64(), false)}); }

std::vector<std::vector<arrow::RecordBatchPtr>> number_partitions(int64_t n, int64_t parts) {
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions;
  for (int64_t p = 0; p < parts; ++p) {
    arrow::Int64Builder b;
    int64_t len = 0;
    for (int64_t i = p; i < n; i += parts, ++len) b.append(i);
    partitions.push_back({arrow::RecordBatch::make(numbers_schema(), {b.finish()}, len)});
  }
  return partitions;
}

TableProviderPtr numbers(int64_t n, int64_t parts = 1) {
  return std::make_shared<MemTable>(numbers_schema(), number_partitions(n, parts));
}

SessionContext numbers_session(MemoryPoolPtr pool = nullptr) {
  ConfigOptions config;
  config.execution.target_partitions = 4;
  SessionContext ctx(config, std::move(pool));
  ctx.register_table("big", numbers(20000, 4));
  return ctx;
}

std::string text_of(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::string text;
  for (const auto& row : testing::rows_of(batches))
    for (const auto& c : row) text += c.text + "\n";
  return text;
}

// A WITH query is evaluated once per statement: a volatile function in it gives
// every reference the same values, across joins, subqueries and partitions.
TEST(SharedResult, EveryReferenceReadsTheSameRows) {
  auto ctx = numbers_session();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WITH r AS (SELECT x, random() AS v FROM big) "
       "SELECT count(*) FROM r a JOIN r b ON a.x = b.x AND a.v = b.v",
       "20000"},
      {"WITH r AS (SELECT random() AS v FROM big) "
       "SELECT (SELECT max(v) FROM r) = (SELECT max(v) FROM r), "
       "(SELECT count(*) FROM r WHERE v < 0.5) = (SELECT count(*) FROM r WHERE v < 0.5)",
       "true|true"},
      {"WITH r AS (SELECT x, random() AS v FROM big) "
       "SELECT count(*) FROM r WHERE v = (SELECT max(v) FROM r)",
       "1"},
      // Through another WITH query and a LATERAL subquery.
      {"WITH r AS (SELECT x, random() AS v FROM big), q AS (SELECT x, v FROM r WHERE x < 10) "
       "SELECT count(*) FROM q, LATERAL (SELECT r.v FROM r WHERE r.x = q.x AND r.v = q.v) l",
       "10"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    auto rows = testing::rows_of(ctx.sql(sql).collect());
    EXPECT_EQ(testing::compare_rows(testing::parse_rows(want), rows, true), "");
  }
}

// A reader that stops early (one reference under a LIMIT, over many partitions)
// leaves the rows whole for the others.
TEST(SharedResult, AnEarlyStopDoesNotCutTheRowsShort) {
  auto ctx = numbers_session();
  auto rows = testing::rows_of(ctx.sql("WITH r AS (SELECT DISTINCT x, x % 7 AS m FROM big WHERE x % 3 = 0) "
                                       "SELECT (SELECT count(*) FROM (SELECT * FROM r LIMIT 5) l), "
                                       "(SELECT count(*) FROM r), (SELECT sum(x) FROM r a WHERE a.m = 1)")
                                   .collect());
  int64_t sum = 0;
  for (int64_t x = 0; x < 20000; x += 3)
    if (x % 7 == 1) sum += x;
  EXPECT_EQ(testing::compare_rows(testing::parse_rows("5|6667|" + std::to_string(sum)), rows, true), "");
}

TEST(SharedResult, ExplainShowsSharedAndInlinedQueries) {
  auto ctx = numbers_session();
  auto twice = text_of(ctx.sql("EXPLAIN WITH r AS (SELECT x % 10 AS k, count(*) AS n FROM big GROUP BY x % 10) "
                               "SELECT a.k FROM r a JOIN r b ON a.k = b.k WHERE a.n = (SELECT max(n) FROM r)")
                           .collect());
  for (const char* want : {"SharedResult: r", "SharedResultExec: name=r"})
    EXPECT_NE(twice.find(want), std::string::npos) << want << " missing from\n" << twice;
  // Read once, the query stays in place and the filter reaches the scan below it.
  auto once = text_of(ctx.sql("EXPLAIN WITH r AS (SELECT x FROM big) SELECT x FROM r WHERE x = 5").collect());
  EXPECT_EQ(once.find("SharedResult"), std::string::npos) << once;
  EXPECT_NE(once.find("TableScan: big"), std::string::npos) << once;
  EXPECT_NE(once.find("x = Int64(5)"), std::string::npos) << once;
  // Read twice, a scan with a filter and a projection runs again rather than being kept.
  auto cheap = text_of(
      ctx.sql("EXPLAIN WITH r AS (SELECT x, x + 1 AS y FROM big WHERE x > 3) SELECT * FROM r a, r b WHERE a.x = 5")
          .collect());
  EXPECT_EQ(cheap.find("SharedResult"), std::string::npos) << cheap;
  // A query reading the outer row is computed per row.
  auto correlated = text_of(ctx.sql("EXPLAIN SELECT x, (WITH w AS (SELECT b.x AS y FROM big b WHERE b.x = big.x) "
                                    "SELECT count(*) FROM w p, w q) FROM big")
                                .collect());
  EXPECT_EQ(correlated.find("SharedResult"), std::string::npos) << correlated;
}

// A join computed twice in one statement is computed once when the two differ only
// in the columns they keep.
TEST(SharedResult, RepeatedJoinsAreComputedOnce) {
  auto ctx = numbers_session();
  ctx.register_table("small", numbers(100, 2));
  auto plan = [&](const std::string& sql) { return text_of(ctx.sql("EXPLAIN " + sql).collect()); };
  const std::string join = "FROM big JOIN small ON big.x = small.x * 3";
  auto shared = plan("SELECT big.x % 5 AS g, sum(small.x) " + join +
                     " GROUP BY 1 HAVING sum(small.x) > (SELECT avg(big.x) " + join + ")");
  EXPECT_NE(shared.find("SharedResult: subplan"), std::string::npos) << shared;
  const std::vector<std::string> apart = {
      // Different filters.
      "SELECT count(*) " + join + " UNION ALL SELECT count(*) " + join + " WHERE big.x > 10",
      // A volatile function below the join: each place draws its own values.
      "SELECT count(*) FROM (SELECT x, random() AS r FROM big) b JOIN small ON b.x = small.x * 3 WHERE b.r < 0.5 "
      "UNION ALL SELECT count(*) FROM (SELECT x, random() AS r FROM big) b JOIN small ON b.x = small.x * 3 "
      "WHERE b.r < 0.5",
  };
  for (const auto& sql : apart) {
    auto text = plan(sql);
    EXPECT_EQ(text.find("SharedResult"), std::string::npos) << text;
  }
  auto rows = testing::rows_of(
      ctx.sql("SELECT count(*), sum(big.x) " + join + " UNION ALL SELECT count(*), sum(small.x) " + join).collect());
  EXPECT_EQ(testing::compare_rows(testing::parse_rows("100|14850\n100|4950"), rows, false), "");
}

TEST(SharedResult, ExplainAnalyzeCountsTheSharedRows) {
  auto ctx = numbers_session();
  std::string text;
  for (const auto& row :
       testing::rows_of(ctx.sql("EXPLAIN ANALYZE WITH r AS (SELECT x % 10 AS k, count(*) AS n FROM big GROUP BY 1) "
                                "SELECT count(*) FROM r a JOIN r b ON a.k = b.k")
                            .collect()))
    if (row.size() == 2) text += row[1].text;
  // Both references hand on the ten groups; the input runs under one of them.
  size_t refs = 0;
  for (size_t at = text.find("SharedResultExec: name=r"); at != std::string::npos;
       at = text.find("SharedResultExec: name=r", at + 1)) {
    ++refs;
    auto line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("output_rows=10,"), std::string::npos) << line;
  }
  EXPECT_EQ(refs, 2u) << text;
  EXPECT_NE(text.find("\noutput_rows=1"), std::string::npos) << text;
}

TEST(SharedResult, MemoryIsAccountedAndReleased) {
  const std::string sql =
      "WITH r AS (SELECT x, x * 2 AS y, random() AS v FROM big) SELECT count(*) FROM r a JOIN r b ON a.x = b.y";
  {
    auto pool = std::make_shared<GreedyMemoryPool>(size_t{1} << 30);
    auto ctx = numbers_session(pool);
    auto rows = testing::rows_of(ctx.sql(sql).collect());
    EXPECT_EQ(testing::compare_rows(testing::parse_rows("10000"), rows, true), "");
    EXPECT_EQ(pool->reserved(), 0u);
  }
  {
    // The kept rows do not fit: the query fails and gives back what it held.
    auto pool = std::make_shared<GreedyMemoryPool>(size_t{64} << 10);
    auto ctx = numbers_session(pool);
    std::string err;
    try {
      ctx.sql(sql).collect();
    } catch (const base::Error& e) {
      err = e.what();
    }
    EXPECT_NE(err.find("Resources exhausted"), std::string::npos) << (err.empty() ? "no error" : err);
    EXPECT_EQ(pool->reserved(), 0u);
  }
}

// More partitions than workers, readers on both sides of joins and under an
// exchange: every run completes with the same answer.
TEST(SharedResult, ManyPartitionsReadAtOnce) {
  ConfigOptions config;
  config.execution.target_partitions = 16;
  SessionContext ctx(config);
  ctx.register_table("big", numbers(20000, 16));
  const std::string sql =
      "WITH g AS (SELECT x % 100 AS k, count(*) AS n, sum(x) AS s FROM big GROUP BY 1), "
      "h AS (SELECT a.k, a.s - b.s AS d FROM g a JOIN g b ON a.k = (b.k + 1) % 100) "
      "SELECT count(*), sum(h.d), (SELECT max(n) FROM g) FROM h JOIN g ON h.k = g.k JOIN h h2 ON h2.k = g.k";
  for (int i = 0; i < 20; ++i) {
    auto rows = testing::rows_of(ctx.sql(sql).collect());
    EXPECT_EQ(testing::compare_rows(testing::parse_rows("100|0|200"), rows, true), "") << "run " << i;
  }
}

// An input that counts how often its partitions are run.
class CountingExec final : public BaseExec {
 public:
  CountingExec(ExecutionPlanPtr input, std::shared_ptr<std::atomic<int>> runs)
      : input_(std::move(input)), runs_(std::move(runs)) {
    schema_ = input_->schema();
    props_ = input_->properties();
  }
  std::string_view name() const override { return "CountingExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override {
    return std::make_shared<CountingExec>(c.at(0), runs_);
  }
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override {
    ++*runs_;
    return input_->execute(partition, ctx);
  }
  std::string fmt_as(DisplayFormatType) const override { return "CountingExec"; }

 private:
  ExecutionPlanPtr input_;
  std::shared_ptr<std::atomic<int>> runs_;
};

int64_t rows_in(const std::vector<arrow::RecordBatchPtr>& batches) {
  int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

// Nodes of one id, planned apart, run their input once per execution and each
// hands on every row; another id or another execution runs it again.
TEST(SharedResult, OneRunPerIdAndExecution) {
  auto scan = std::make_shared<MemoryExec>(number_partitions(1000, 4), numbers_schema(), std::nullopt);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto node = [&](uint64_t id) {
    return std::make_shared<SharedResultExec>("r", id, std::make_shared<CountingExec>(scan, runs));
  };
  auto a = node(1001), b = node(1001), other = node(1002);
  auto pool = std::make_shared<GreedyMemoryPool>(size_t{1} << 30);
  {
    // One execution around the readers' runs, as a subquery run per row is inside its query.
    auto ctx = std::make_shared<TaskContext>(ConfigOptions{}, pool);
    ctx->enter_execution();
    EXPECT_EQ(rows_in(collect(a, ctx)), 1000);
    EXPECT_EQ(runs->load(), 4);
    EXPECT_EQ(rows_in(collect(b, ctx)), 1000);
    EXPECT_EQ(runs->load(), 4);
    EXPECT_EQ(rows_in(collect(other, ctx)), 1000);
    EXPECT_EQ(runs->load(), 8);
    ctx->leave_execution();
    // Its rows are given back when the execution ends.
    EXPECT_EQ(pool->reserved(), 0u);
  }
  EXPECT_EQ(pool->reserved(), 0u);
  auto ctx = std::make_shared<TaskContext>(ConfigOptions{}, pool);
  EXPECT_EQ(rows_in(collect(b, ctx)), 1000);
  EXPECT_EQ(runs->load(), 12);
}

// A cancelled query fails every reader, the one that ran the input and the others.
TEST(SharedResult, CancellationFailsEveryReader) {
  auto scan = std::make_shared<MemoryExec>(number_partitions(1000, 1), numbers_schema(), std::nullopt);
  auto a = std::make_shared<SharedResultExec>("r", 2001, scan);
  auto b = std::make_shared<SharedResultExec>("r", 2001, scan);
  auto ctx = std::make_shared<TaskContext>(ConfigOptions{}, std::make_shared<UnboundedMemoryPool>());
  auto first = a->execute(0, ctx);
  auto second = b->execute(0, ctx);
  ctx->cancellation_token().cancel();
  for (auto* s : {first.get(), second.get()}) {
    std::string err;
    try {
      s->next();
    } catch (const base::Error& e) {
      err = e.what();
    }
    EXPECT_NE(err.find("Query cancelled"), std::string::npos) << (err.empty() ? "no error" : err);
  }
}

}  // namespace
}  // namespace shared_result_tests
}  // namespace engine
