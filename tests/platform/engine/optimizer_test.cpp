// The logical optimizer's rules: plan shapes before and after, and results that
// must not change (against the plan without the rule, or against DuckDB where the
// plan without the rule cannot run).

#include <gtest/gtest.h>

#include <sstream>

#include "duckdb_oracle.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace optimizer_tests {
namespace {

using testing::Row;

const std::vector<std::string> kSetup = {
    "CREATE TABLE t1 (id INT, name VARCHAR, grp VARCHAR, val INT, price DOUBLE)",
    "INSERT INTO t1 VALUES (1, 'alice', 'a', 10, 1.5), (2, 'bob', 'a', 20, 2.5), (3, 'carol', 'b', NULL, 3.0), "
    "(4, 'dave', 'b', 40, NULL), (5, NULL, 'c', 50, 5.5), (6, 'frank', NULL, 60, 6.0), (7, 'grace', 'a', 0, 7.25)",
    "CREATE TABLE t2 (id INT, t1_id INT, amount BIGINT, tag VARCHAR)",
    "INSERT INTO t2 VALUES (1, 1, 100, 'x'), (2, 1, 200, 'y'), (3, 2, 300, 'x'), (4, 9, 400, 'z'), "
    "(5, NULL, 500, 'x'), (6, 3, NULL, NULL), (7, 7, 5, 'y')",
    "CREATE TABLE t3 (k INT, v VARCHAR)",
    "INSERT INTO t3 VALUES (1, 'one'), (2, 'two'), (NULL, 'null'), (2, 'deux')",
    "CREATE TABLE e (a INT, b VARCHAR)",
};

SessionContext make_ctx(size_t partitions = 4) {
  ConfigOptions config;
  config.execution.target_partitions = partitions;
  SessionContext ctx(config);
  for (const auto& s : kSetup) ctx.sql(s).collect();
  return ctx;
}

std::string optimized(const SessionContext& ctx, const std::string& sql) {
  const auto& st = *ctx.state();
  return st.optimize(st.create_logical_plan(sql))->display_indent();
}

// The rules of a session without the one named.
std::vector<OptimizerRulePtr> rules_without(const std::string& name) {
  std::vector<OptimizerRulePtr> out;
  for (const auto& r : default_optimizer_rules())
    if (r->name() != name) out.push_back(r);
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

// ---- constant folding ----------------------------------------------------------

// A string constant of a MiB and more is left to run time rather than folded into a
// literal (each literal is one more copy of it outside the query's memory), and the
// answers are those of the folded form, over one row and over several.
TEST(ConstantFolding, LargeStringsAreLeftToRunTime) {
  auto ctx = make_ctx();
  struct Case {
    std::string sql;
    bool folded;
    std::string expected;  // a query giving the rows the first must give
  };
  const std::vector<Case> cases = {
      {"SELECT repeat('ab', 3) AS s", true, "SELECT 'ababab'"},
      {"SELECT length(repeat('ab', 3)) AS n", true, "SELECT 6"},
      {"SELECT length(repeat('x', 2000000)) AS n", false, "SELECT 2000000"},
      {"SELECT length(repeat('x', 1200000) || repeat('y', 1200000)) AS n", false, "SELECT 2400000"},
      {"SELECT md5(repeat('ab', 1000000)) = md5(repeat(s, 1000000)) AS same FROM (VALUES ('ab')) v(s)", false,
       "SELECT true"},
      {"SELECT length(CASE WHEN random() < 2 THEN repeat('x', 2000000) END) AS n", false, "SELECT 2000000"},
      {"SELECT id, length(repeat('x', 2000000)) AS n FROM t1 WHERE id < 4", false,
       "SELECT * FROM (VALUES (1, 2000000), (2, 2000000), (3, 2000000)) v(id, n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string plan = optimized(ctx, c.sql);
    EXPECT_EQ(!contains(plan, "repeat("), c.folded) << plan;
    EXPECT_EQ(testing::compare_rows(testing::rows_of(ctx.sql(c.expected).collect()),
                                    testing::rows_of(ctx.sql(c.sql).collect()), false),
              "");
  }
}

// coalesce whose list a constant ends early, or whose NULL arguments go: the call
// keeps the arguments before the constant (the cut list is a call of its own), over
// NULLs and values in either place.
TEST(ConstantFolding, CoalesceListsCutAtAConstant) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE tab1 (col0 INTEGER, col1 INTEGER, col2 INTEGER)").collect();
  ctx.sql("INSERT INTO tab1 VALUES (1, NULL, 5), (2, 7, NULL), (3, NULL, NULL)").collect();
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT COALESCE(col1, 30, 30) FROM tab1 ORDER BY col0", "30\n7\n30\n"},
      {"SELECT COALESCE(col1, 30, col2) FROM tab1 ORDER BY col0", "30\n7\n30\n"},
      {"SELECT COALESCE(col1, col2, 30, 30) FROM tab1 ORDER BY col0", "5\n7\n30\n"},
      {"SELECT COALESCE(col1, NULL, col2, NULL) FROM tab1 ORDER BY col0", "5\n7\nNULL\n"},
      {"SELECT COALESCE(col1, NULL, 30) FROM tab1 ORDER BY col0", "30\n7\n30\n"},
      {"SELECT nvl(col1, 30), ifnull(col2, 4) FROM tab1 ORDER BY col0", "30|5\n7|4\n30|4\n"},
      {"SELECT COALESCE(NULL, col2, 30, col1 / 0) FROM tab1 ORDER BY col0", "5\n30\n30\n"},
      {"SELECT col0 FROM tab1 WHERE COALESCE(col1, 30, col2) > 10 ORDER BY col0", "1\n3\n"},
      {"SELECT COALESCE(col1, 30, 30), count(*) FROM tab1 GROUP BY COALESCE(col1, 30, 30) ORDER BY 1",
       "7|1\n30|2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string got;
    for (const auto& row : testing::rows_of(ctx.sql(c.sql).collect())) {
      for (size_t i = 0; i < row.size(); ++i) got += (i ? "|" : "") + (row[i].kind == 'N' ? "NULL" : row[i].text);
      got += "\n";
    }
    EXPECT_EQ(got, c.rows);
  }
}

// ---- common sub-expressions ---------------------------------------------------

TEST(CommonSubexpr, RepeatedExpressionsComputedOnceBelowTheNode) {
  auto ctx = make_ctx();
  struct C {
    const char* sql;
    const char* hoisted;  // what the projection below computes
  };
  const C cases[] = {
      {"SELECT val * id + 1 AS x, (val * id + 1) * 2 AS y FROM t1",
       "CAST(t1.val * t1.id AS Int64) + Int64(1) AS __common_expr_1"},
      {"SELECT grp, sum(price * (1 - val)), sum(price * (1 - val) * (1 + id)) FROM t1 GROUP BY grp",
       "t1.price * CAST(Int64(1) - CAST(t1.val AS Int64) AS Float64) AS __common_expr_1"},
      {"SELECT id FROM t1 WHERE abs(val - id) + abs(val - id) * 2 > 3",
       "CAST(abs(t1.val - t1.id) AS Int64) AS __common_expr_1"},
      {"SELECT id, sum(val + 1) OVER (PARTITION BY val + 1) FROM t1",
       "CAST(t1.val AS Int64) + Int64(1) AS __common_expr_1"},
      {"SELECT array_position([1.5, 2.5, 3.0], price) + 1, array_position([1.5, 2.5, 3.0], price) * 2 FROM t1",
       "array_position(List(Float64)([1.5, 2.5, 3.0]), t1.price) AS __common_expr_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = optimized(ctx, c.sql);
    EXPECT_TRUE(contains(plan, c.hoisted)) << plan;
  }
}

TEST(CommonSubexpr, LeavesVolatileAndConditionalExpressionsAlone) {
  auto ctx = make_ctx();
  const char* cases[] = {
      // Evaluated for the rows that reach them only: the division could fail elsewhere.
      "SELECT CASE WHEN val <> 0 THEN 100 / val END, CASE WHEN val > 5 THEN 100 / val END FROM t1",
      "SELECT val <> 0 AND 100 / val > 2, val > 1 AND 100 / val > 3 FROM t1",
      "SELECT coalesce(val, 100 / val), coalesce(id, 100 / val) FROM t1",
      // Each call is its own value.
      "SELECT random() + 1, random() + 1 FROM t1",
      // A filter's conjuncts after the first are not certainly evaluated.
      "SELECT id FROM t1 WHERE val + 1 > 2 AND val + 1 < 50",
      // Nothing repeats.
      "SELECT val + 1, val + 2 FROM t1",
      // Lists of one type and length that differ in a value.
      "SELECT array_position([1.5, 2.5, 3.0], price) + 1, array_position([1.5, 2.5, 7.0], price) * 2 FROM t1",
  };
  for (const auto* sql : cases) {
    SCOPED_TRACE(sql);
    auto plan = optimized(ctx, sql);
    EXPECT_FALSE(contains(plan, "__common_expr")) << plan;
  }
}

TEST(CommonSubexpr, UnconditionalUseMakesConditionalUsesReuseTheValue) {
  auto ctx = make_ctx();
  auto plan = optimized(ctx, "SELECT 100 / (val + 1), CASE WHEN val > 5 THEN 100 / (val + 1) END FROM t1");
  EXPECT_TRUE(contains(plan, "Int64(100) / (CAST(t1.val AS Int64) + Int64(1)) AS __common_expr_1")) << plan;
  EXPECT_TRUE(contains(plan, "THEN __common_expr_1")) << plan;
}

TEST(CommonSubexpr, KeepsNamesAndResults) {
  const char* queries[] = {
      "SELECT val * id + 1, (val * id + 1) * 2 AS y, val * id + 1 > 30 FROM t1",
      "SELECT grp, sum(price * (1 - val)), sum(price * (1 - val) * (1 + id)), count(*) FROM t1 GROUP BY grp",
      "SELECT grp, sum(val * 2) FROM t1 GROUP BY grp HAVING sum(val * 2) > 30",
      "SELECT id FROM t1 WHERE abs(val - id) + abs(val - id) * 2 > 3",
      "SELECT id, sum(val + 1) OVER (PARTITION BY val + 1 ORDER BY id) AS w FROM t1",
      "SELECT 100 / (val + 1), CASE WHEN val > 5 THEN 100 / (val + 1) END FROM t1",
      "SELECT a.x + a.x FROM (SELECT val * 3 AS x FROM t1) a WHERE a.x * 2 > 10",
      "SELECT upper(name) || upper(name), length(upper(name)) FROM t1 ORDER BY id LIMIT 4",
  };
  auto with = make_ctx();
  auto without = make_ctx();
  without.state()->set_optimizer_rules(rules_without("common_sub_expression_eliminate"));
  for (const auto* q : queries) {
    SCOPED_TRACE(q);
    auto a = with.sql(q).collect();
    auto b = without.sql(q).collect();
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_TRUE(a[0]->schema()->equals(*b[0]->schema()))
        << a[0]->schema()->to_string() << " vs " << b[0]->schema()->to_string();
    bool ordered = std::string(q).find("ORDER BY id LIMIT") != std::string::npos;
    auto diff = testing::compare_rows(testing::rows_of(b), testing::rows_of(a), ordered);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

TEST(CommonSubexpr, StablePlanAndExplainShowsTheProjection) {
  auto ctx = make_ctx();
  auto once = optimized(ctx, "SELECT val * id + 1 AS x, (val * id + 1) * 2 AS y FROM t1 WHERE id > 2");
  // One projection below, not undone by filter pushdown and redone on a later pass.
  EXPECT_EQ(count_of(once, "AS __common_expr_"), 1u) << once;
  EXPECT_EQ(count_of(once, "Projection:"), 2u) << once;
  EXPECT_LT(once.find("AS __common_expr_1"), once.find("Filter:")) << once;
  auto rows = testing::rows_of(
      ctx.sql("EXPLAIN SELECT val * id + 1 AS x, (val * id + 1) * 2 AS y FROM t1 WHERE id > 2").collect());
  std::string text;
  for (const auto& r : rows)
    for (const auto& c : r) text += c.text + "\n";
  EXPECT_TRUE(contains(text, "__common_expr_1")) << text;
}

// ---- subqueries ----------------------------------------------------------------

// Subqueries the decorrelation turns into joins; DuckDB gives the answers.
const char* const kSubqueries[] = {
    // Correlated aggregates: a key with no rows gets the value over no rows.
    "SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) FROM t1",
    "SELECT id, (SELECT count(*) + 1 FROM t2 WHERE t2.t1_id = t1.id) AS c FROM t1",
    "SELECT id FROM t1 WHERE (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) = 0",
    "SELECT id, (SELECT coalesce(sum(amount), 0) * 2 FROM t2 WHERE t2.t1_id = t1.id) FROM t1",
    "SELECT id, (SELECT count(amount) FROM t2 WHERE t2.t1_id = t1.id AND t2.tag = 'x') FROM t1",
    "SELECT id FROM t1 WHERE val < (SELECT max(amount) FROM t2 WHERE t2.t1_id = t1.id) / 5",
    "SELECT id, (SELECT count(*) FROM e WHERE e.a = t1.id) FROM t1",
    "SELECT id, (SELECT sum(x.amount) FROM (SELECT amount, t1_id FROM t2) x WHERE x.t1_id = t1.id) FROM t1",
    "SELECT grp, count(*) FROM t1 GROUP BY grp HAVING count(*) >= (SELECT count(*) FROM t3 WHERE k IS NOT NULL)",
    "SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id AND t2.amount > (SELECT min(amount) FROM t2)",
    // Correlated without an aggregate: at most one row per outer row.
    "SELECT id, (SELECT v FROM t3 WHERE t3.k = t1.id AND t3.v <> 'deux') FROM t1",
    "SELECT id, (SELECT upper(v) FROM t3 WHERE t3.k = t1.id - 1 AND t3.v <> 'two') FROM t1",
    "SELECT id FROM t1 WHERE name > (SELECT v FROM t3 WHERE t3.k + 1 = t1.id AND t3.k < t1.val AND t3.v <> 'two')",
    // Correlated through inequalities: computed per distinct outer value.
    "SELECT a.id, (SELECT count(*) FROM t1 b WHERE b.grp = a.grp AND b.id < a.id) FROM t1 a",
    "SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id < t1.id) FROM t1",
    "SELECT id FROM t1 WHERE val > (SELECT avg(amount) / 10 FROM t2 WHERE t2.t1_id <> t1.id)",
    "SELECT id, (SELECT count(1) + 10 FROM t2 WHERE t2.amount > t1.val * 5) FROM t1",
    "SELECT id, (SELECT sum(amount) FILTER (WHERE tag = 'x') FROM t2 WHERE t2.amount > t1.val * 5) FROM t1",
    "SELECT id, (SELECT max(t3.v) FROM t3 WHERE t3.k + t1.id = 3) FROM t1",
    // Correlation that is not an equality: a join filter.
    "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.amount < t1.val * 10)",
    "SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id <> t1.id AND t2.amount > t1.val * 8)",
    "SELECT id FROM t1 WHERE val IN (SELECT k * 10 FROM t3 WHERE t3.k < t1.id)",
    "SELECT id FROM t1 WHERE val NOT IN (SELECT k * 10 FROM t3 WHERE t3.k < t1.id)",
    "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t1 AS x WHERE x.val > t1.val * 2)",
    "SELECT id FROM t1 WHERE id IN (SELECT id FROM t1 WHERE grp = 'a')",
    "SELECT id FROM t1 WHERE val IN (SELECT amount - 90 FROM t2 WHERE t2.t1_id = t1.id)",
    "SELECT id FROM t1 WHERE EXISTS (SELECT DISTINCT tag FROM t2 WHERE t2.t1_id = t1.id ORDER BY tag LIMIT 1)",
    // NOT IN over values that may be NULL: no rows, a NULL among them, a NULL operand.
    "SELECT id FROM t1 WHERE val NOT IN (SELECT a FROM e)",
    "SELECT id FROM t1 WHERE id NOT IN (SELECT k FROM t3 WHERE k IS NULL OR k > 1)",
    "SELECT id FROM t1 WHERE val NOT IN (SELECT k * 10 FROM t3 WHERE k IS NOT NULL)",
    "SELECT id, val NOT IN (SELECT a FROM e), val IN (SELECT k * 10 FROM t3 WHERE k > 1), id IN (SELECT k FROM t3) "
    "FROM t1",
    // Under OR, NOT and in the select list: mark joins, NULL where IN is unknown.
    "SELECT id FROM t1 WHERE val > 45 OR EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id)",
    "SELECT id FROM t1 WHERE val > 45 OR id IN (SELECT t1_id FROM t2 WHERE amount > 150)",
    "SELECT id FROM t1 WHERE val > 45 OR id NOT IN (SELECT t1_id FROM t2)",
    "SELECT id FROM t1 WHERE val > 45 OR id NOT IN (SELECT k FROM t3 WHERE k IS NOT NULL)",
    "SELECT id FROM t1 WHERE NOT (EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id) AND val > 5)",
    "SELECT id FROM t1 WHERE (id IN (SELECT k FROM t3)) IS NOT TRUE",
    "SELECT id, EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id), id IN (SELECT k FROM t3), "
    "val NOT IN (SELECT k * 10 FROM t3), id IN (SELECT t1_id FROM t2 WHERE t2.amount > t1.val * 5) FROM t1",
    // Self-joins inside the subquery: columns that share names.
    "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 a, t2 b WHERE a.id = b.t1_id AND a.t1_id = t1.id)",
    "SELECT id, (SELECT count(*) FROM t2 a JOIN t2 b ON a.id = b.id WHERE a.amount < t1.val * 10) FROM t1",
    "SELECT id FROM t1 WHERE id IN (SELECT a.t1_id FROM t2 a JOIN t2 b ON a.tag = b.tag WHERE b.id <> a.id)",
    // In ORDER BY.
    "SELECT id FROM t1 ORDER BY (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) DESC, id LIMIT 3",
    "SELECT id, name FROM t1 ORDER BY (SELECT max(amount) FROM t2) - id",
    // In HAVING, under CASE, in the select list of a grouped query.
    "SELECT grp, count(*) FROM t1 GROUP BY grp HAVING count(*) > (SELECT count(*) FROM t2 WHERE t2.tag = t1.grp)",
    "SELECT grp FROM t1 GROUP BY grp HAVING EXISTS (SELECT 1 FROM t3 WHERE t3.k = max(t1.id) - 5) OR grp = 'c'",
    "SELECT id, CASE WHEN val > 10 THEN (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) ELSE -1 END FROM t1",
    "SELECT grp, sum(val), (SELECT count(*) FROM t3 WHERE t3.v > t1.grp) FROM t1 GROUP BY grp",
    "SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id) OR NOT EXISTS (SELECT 1 FROM t3 "
    "WHERE t3.k = t1.id)",
    // Nested: the inner subquery correlated with the middle one.
    "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND EXISTS "
    "(SELECT 1 FROM t3 WHERE t3.k = t2.id))",
    "SELECT id FROM t1 WHERE id IN (SELECT t1_id FROM t2 WHERE amount >= (SELECT avg(amount) FROM t2 x WHERE x.tag = "
    "t2.tag))",
    "SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id AND t2.amount > (SELECT min(amount) FROM t2 y WHERE "
    "y.tag = t2.tag)) FROM t1",
};

TEST(Decorrelation, MatchesDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  std::vector<std::string> queries(std::begin(kSubqueries), std::end(kSubqueries));
  auto expected = testing::run_duckdb(kSetup, queries);
  ASSERT_EQ(expected.size(), queries.size());
  for (size_t partitions : {1, 4}) {
    auto ctx = make_ctx(partitions);
    for (size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE(queries[i]);
      ASSERT_FALSE(expected[i].error) << *expected[i].error;
      std::vector<Row> got;
      try {
        got = testing::rows_of(ctx.sql(queries[i]).collect());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "engine failed: " << e.what() << "\n" << optimized(ctx, queries[i]);
        continue;
      }
      auto diff = testing::compare_rows(expected[i].rows, got, contains(queries[i], "FROM t1 ORDER BY"));
      EXPECT_TRUE(diff.empty()) << diff << "\n" << optimized(ctx, queries[i]);
    }
  }
}

TEST(Decorrelation, PlansJoinsOfTheExpectedKinds) {
  auto ctx = make_ctx();
  struct C {
    const char* sql;
    std::vector<const char*> parts;
  };
  const C cases[] = {
      {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.amount < t1.val * 10)",
       {"LeftSemi Join: Filter: __correlated_sq_"}},
      {"SELECT id FROM t1 WHERE val > 45 OR EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id)", {"LeftMark Join: "}},
      // NOT IN over nullable values: an equality the hash join serves, then the counts.
      {"SELECT id FROM t1 WHERE id NOT IN (SELECT t1_id FROM t2)",
       {"LeftAnti Join: t1.id = __correlated_sq_", "__in_counts_"}},
      {"SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) FROM t1",
       {"Left Join: ", "CASE WHEN __scalar_sq_", "__scalar_present IS NULL THEN Int64(0)"}},
      {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND EXISTS "
       "(SELECT 1 FROM t3 WHERE t3.k = t2.id))",
       {"LeftSemi Join: t1.id = ", "LeftSemi Join: t2.id = "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = optimized(ctx, c.sql);
    for (const auto* part : c.parts) EXPECT_TRUE(contains(plan, part)) << part << "\n" << plan;
    // No subquery left in an expression ("(<subquery>)" alone names an output column).
    EXPECT_FALSE(contains(plan, "EXISTS (<subquery>)")) << plan;
    EXPECT_FALSE(contains(plan, "IN (<subquery>)")) << plan;
  }
}

TEST(Decorrelation, MoreThanOneRowForAnOuterRowIsAnError) {
  auto ctx = make_ctx();
  for (const char* sql : {"SELECT id, (SELECT v FROM t3 WHERE t3.k = t1.id) FROM t1",
                          "SELECT id, (SELECT v FROM t3 WHERE t3.k < t1.id) FROM t1 WHERE id < 4"}) {
    SCOPED_TRACE(sql);
    try {
      ctx.sql(sql).collect();
      ADD_FAILURE() << "ran: " << optimized(ctx, sql);
    } catch (const base::Error& e) {
      const auto* ee = find_engine_error(e);
      ASSERT_NE(ee, nullptr) << e.what();
      EXPECT_EQ(ee->kind(), EngineError::Kind::Execution) << e.what();
      EXPECT_TRUE(contains(e.what(), "more than one row returned by a subquery")) << e.what();
    }
  }
  // One row each (id 2 has 'two' and 'deux'; id 1 one row; the rest none) is fine.
  auto rows =
      testing::rows_of(ctx.sql("SELECT id, (SELECT v FROM t3 WHERE t3.k = t1.id) FROM t1 WHERE id <> 2").collect());
  EXPECT_EQ(rows.size(), 6u);
}

// ---- join order on TPC-H shapes -------------------------------------------------

const std::vector<std::string> kTpch = {
    "CREATE TABLE region (r_regionkey INT, r_name VARCHAR, r_comment VARCHAR)",
    "INSERT INTO region VALUES (0, 'AFRICA', ''), (1, 'AMERICA', ''), (2, 'ASIA', ''), (3, 'EUROPE', '')",
    "CREATE TABLE nation (n_nationkey INT, n_name VARCHAR, n_regionkey INT, n_comment VARCHAR)",
    "INSERT INTO nation VALUES (0, 'ALGERIA', 0, ''), (1, 'ARGENTINA', 1, ''), (2, 'BRAZIL', 1, ''), "
    "(8, 'INDIA', 2, ''), (9, 'INDONESIA', 2, ''), (12, 'JAPAN', 2, ''), (6, 'FRANCE', 3, '')",
    "CREATE TABLE supplier (s_suppkey INT, s_name VARCHAR, s_address VARCHAR, s_nationkey INT, s_phone VARCHAR, "
    "s_acctbal DOUBLE, s_comment VARCHAR)",
    "INSERT INTO supplier VALUES (1, 'S1', 'a', 8, 'p', 10.0, ''), (2, 'S2', 'b', 12, 'p', 20.0, ''), "
    "(3, 'S3', 'c', 6, 'p', 30.0, ''), (4, 'S4', 'd', 9, 'p', 40.0, 'Customer sad Complaints')",
    "CREATE TABLE customer (c_custkey INT, c_name VARCHAR, c_address VARCHAR, c_nationkey INT, c_phone VARCHAR, "
    "c_acctbal DOUBLE, c_mktsegment VARCHAR, c_comment VARCHAR)",
    "INSERT INTO customer VALUES (1, 'C1', 'x', 8, '1', 5.0, 'BUILDING', ''), (2, 'C2', 'y', 12, '2', 6.0, "
    "'MACHINERY', ''), (3, 'C3', 'z', 6, '3', 7.0, 'BUILDING', ''), (4, 'C4', 'w', 9, '4', 8.0, 'HOUSEHOLD', ''), "
    "(5, 'C5', 'v', 1, '5', 9.0, 'BUILDING', '')",
    "CREATE TABLE orders (o_orderkey INT, o_custkey INT, o_orderstatus VARCHAR, o_totalprice DOUBLE, o_orderdate "
    "DATE, o_orderpriority VARCHAR, o_clerk VARCHAR, o_shippriority INT, o_comment VARCHAR)",
    "INSERT INTO orders VALUES (10, 1, 'O', 100.0, DATE '1994-03-01', '1', 'c', 0, ''), (11, 2, 'O', 200.0, DATE "
    "'1994-06-01', '2', 'c', 0, ''), (12, 3, 'F', 300.0, DATE '1993-11-15', '1', 'c', 0, ''), (13, 4, 'F', 400.0, "
    "DATE '1994-12-31', '3', 'c', 0, ''), (14, 5, 'O', 500.0, DATE '1993-10-20', '1', 'c', 0, ''), (15, 1, 'O', "
    "600.0, DATE '1995-02-01', '2', 'c', 0, '')",
    "CREATE TABLE lineitem (l_orderkey INT, l_partkey INT, l_suppkey INT, l_linenumber INT, l_quantity DOUBLE, "
    "l_extendedprice DOUBLE, l_discount DOUBLE, l_tax DOUBLE, l_returnflag VARCHAR, l_linestatus VARCHAR, "
    "l_shipdate DATE, l_commitdate DATE, l_receiptdate DATE, l_shipinstruct VARCHAR, l_shipmode VARCHAR, "
    "l_comment VARCHAR)",
    "INSERT INTO lineitem VALUES "
    "(10, 1, 1, 1, 200.0, 1000.0, 0.1, 0.02, 'R', 'F', DATE '1994-03-05', DATE '1994-03-01', DATE '1994-03-10', "
    "'', 'AIR', ''), "
    "(10, 2, 2, 2, 150.0, 500.0, 0.0, 0.01, 'N', 'O', DATE '1994-03-06', DATE '1994-03-09', DATE '1994-03-08', "
    "'', 'MAIL', ''), "
    "(11, 3, 2, 1, 20.0, 700.0, 0.05, 0.0, 'R', 'F', DATE '1994-06-05', DATE '1994-06-01', DATE '1994-06-10', "
    "'', 'AIR', ''), "
    "(12, 1, 3, 1, 310.0, 900.0, 0.2, 0.03, 'R', 'F', DATE '1993-11-20', DATE '1993-11-10', DATE '1993-11-25', "
    "'', 'SHIP', ''), "
    "(13, 4, 4, 1, 5.0, 100.0, 0.0, 0.0, 'A', 'F', DATE '1995-01-05', DATE '1995-01-01', DATE '1995-01-10', "
    "'', 'AIR', ''), "
    "(14, 2, 1, 1, 40.0, 400.0, 0.1, 0.0, 'R', 'F', DATE '1993-10-25', DATE '1993-10-21', DATE '1993-10-30', "
    "'', 'RAIL', ''), "
    "(15, 3, 4, 1, 1.0, 50.0, 0.0, 0.0, 'N', 'O', DATE '1995-02-05', DATE '1995-02-01', DATE '1995-02-03', "
    "'', 'AIR', '')",
};

// Two more tables for the subquery queries.
const std::vector<std::string> kTpchParts = {
    "CREATE TABLE part (p_partkey INT, p_name VARCHAR, p_mfgr VARCHAR, p_brand VARCHAR, p_type VARCHAR, p_size INT, "
    "p_container VARCHAR, p_retailprice DOUBLE, p_comment VARCHAR)",
    "INSERT INTO part VALUES (1, 'forest green', 'M1', 'Brand#23', 'SMALL BRASS', 15, 'MED BOX', 10.0, ''), "
    "(2, 'forest blue', 'M2', 'Brand#45', 'LARGE BRASS', 15, 'SM BOX', 20.0, ''), "
    "(3, 'red', 'M1', 'Brand#12', 'MEDIUM POLISHED TIN', 49, 'MED BOX', 30.0, ''), "
    "(4, 'blue', 'M3', 'Brand#23', 'STANDARD STEEL', 14, 'MED BOX', 40.0, '')",
    "CREATE TABLE partsupp (ps_partkey INT, ps_suppkey INT, ps_availqty INT, ps_supplycost DOUBLE, ps_comment "
    "VARCHAR)",
    "INSERT INTO partsupp VALUES (1, 1, 500, 5.0, ''), (1, 3, 100, 4.0, ''), (2, 2, 20, 7.0, ''), (2, 3, 300, 6.5, "
    "''), (3, 4, 50, 1.0, ''), (4, 1, 10, 2.0, ''), (4, 4, 900, 3.0, '')"};

const char* const kSubqueryTpch[] = {
    // Q2: a correlated minimum over a four-table join.
    "SELECT s_acctbal, s_name, n_name, p_partkey, p_mfgr FROM part, supplier, partsupp, nation, region WHERE "
    "p_partkey = ps_partkey AND s_suppkey = ps_suppkey AND p_size = 15 AND p_type LIKE '%BRASS' AND s_nationkey = "
    "n_nationkey AND n_regionkey = r_regionkey AND r_name = 'ASIA' AND ps_supplycost = (SELECT min(ps_supplycost) "
    "FROM partsupp, supplier, nation, region WHERE p_partkey = ps_partkey AND s_suppkey = ps_suppkey AND s_nationkey "
    "= n_nationkey AND n_regionkey = r_regionkey AND r_name = 'ASIA') ORDER BY s_acctbal DESC, n_name, s_name, "
    "p_partkey LIMIT 100",
    // Q4: EXISTS with a correlated equality and an inner filter.
    "SELECT o_orderpriority, count(*) AS order_count FROM orders WHERE o_orderdate >= DATE '1993-10-01' AND "
    "o_orderdate < DATE '1994-07-01' AND EXISTS (SELECT * FROM lineitem WHERE l_orderkey = o_orderkey AND "
    "l_commitdate < l_receiptdate) GROUP BY o_orderpriority ORDER BY o_orderpriority",
    // Q16: NOT IN.
    "SELECT p_brand, p_type, p_size, count(DISTINCT ps_suppkey) AS supplier_cnt FROM partsupp, part WHERE p_partkey "
    "= ps_partkey AND p_brand <> 'Brand#45' AND p_type NOT LIKE 'MEDIUM POLISHED%' AND p_size IN (49, 14, 23, 45, "
    "19, 3, 36, 9, 15) AND ps_suppkey NOT IN (SELECT s_suppkey FROM supplier WHERE s_comment LIKE "
    "'%Customer%Complaints%') GROUP BY p_brand, p_type, p_size ORDER BY supplier_cnt DESC, p_brand, p_type, p_size",
    // Q17: a correlated average of the same table.
    "SELECT sum(l_extendedprice) / 7.0 AS avg_yearly FROM lineitem, part WHERE p_partkey = l_partkey AND p_brand = "
    "'Brand#23' AND p_container = 'MED BOX' AND l_quantity < (SELECT 0.8 * avg(l_quantity) FROM lineitem WHERE "
    "l_partkey = p_partkey)",
    // Q20: IN over IN and a correlated sum, nested.
    "SELECT s_name, s_address FROM supplier, nation WHERE s_suppkey IN (SELECT ps_suppkey FROM partsupp WHERE "
    "ps_partkey IN (SELECT p_partkey FROM part WHERE p_name LIKE 'forest%') AND ps_availqty > (SELECT 0.5 * "
    "sum(l_quantity) FROM lineitem WHERE l_partkey = ps_partkey AND l_suppkey = ps_suppkey AND l_shipdate >= DATE "
    "'1993-01-01' AND l_shipdate < DATE '1996-01-01')) AND s_nationkey = n_nationkey AND n_name IN ('INDIA', "
    "'FRANCE') ORDER BY s_name",
    // Q21: EXISTS and NOT EXISTS with an inequality next to the equality.
    "SELECT s_name, count(*) AS numwait FROM supplier, lineitem l1, orders, nation WHERE s_suppkey = l1.l_suppkey "
    "AND o_orderkey = l1.l_orderkey AND o_orderstatus IN ('F', 'O') AND l1.l_receiptdate > l1.l_commitdate AND "
    "EXISTS (SELECT * FROM lineitem l2 WHERE l2.l_orderkey = l1.l_orderkey AND l2.l_suppkey <> l1.l_suppkey) AND NOT "
    "EXISTS (SELECT * FROM lineitem l3 WHERE l3.l_orderkey = l1.l_orderkey AND l3.l_suppkey <> l1.l_suppkey AND "
    "l3.l_receiptdate > l3.l_commitdate) AND s_nationkey = n_nationkey GROUP BY s_name ORDER BY numwait DESC, s_name",
    // Q22: an uncorrelated average and NOT EXISTS in a derived table.
    "SELECT cntrycode, count(*) AS numcust, sum(c_acctbal) AS totacctbal FROM (SELECT substr(c_phone, 1, 1) AS "
    "cntrycode, c_acctbal FROM customer WHERE substr(c_phone, 1, 1) IN ('1', '3', '4', '5') AND c_acctbal > (SELECT "
    "avg(c_acctbal) FROM customer WHERE c_acctbal > 0.00 AND substr(c_phone, 1, 1) IN ('1', '3', '4', '5')) AND NOT "
    "EXISTS (SELECT * FROM orders WHERE o_custkey = c_custkey AND o_totalprice > 450)) AS custsale GROUP BY cntrycode "
    "ORDER BY cntrycode",
};

const char* const kQ5 =
    "SELECT n_name, sum(l_extendedprice * (1 - l_discount)) AS revenue FROM customer, orders, lineitem, supplier, "
    "nation, region WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND l_suppkey = s_suppkey AND "
    "c_nationkey = s_nationkey AND s_nationkey = n_nationkey AND n_regionkey = r_regionkey AND r_name = 'ASIA' AND "
    "o_orderdate >= DATE '1994-01-01' AND o_orderdate < DATE '1995-01-01' GROUP BY n_name ORDER BY revenue DESC";
const char* const kQ10 =
    "SELECT c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) AS revenue, c_acctbal, n_name, c_address, "
    "c_phone, c_comment FROM customer, orders, lineitem, nation WHERE c_custkey = o_custkey AND l_orderkey = "
    "o_orderkey AND o_orderdate >= DATE '1993-10-01' AND o_orderdate < DATE '1994-01-01' AND l_returnflag = 'R' AND "
    "c_nationkey = n_nationkey GROUP BY c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment ORDER BY "
    "revenue DESC LIMIT 20";
const char* const kQ18 =
    "SELECT c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity) FROM customer, orders, "
    "lineitem WHERE o_orderkey IN (SELECT l_orderkey FROM lineitem GROUP BY l_orderkey HAVING sum(l_quantity) > 300) "
    "AND c_custkey = o_custkey AND o_orderkey = l_orderkey GROUP BY c_name, c_custkey, o_orderkey, o_orderdate, "
    "o_totalprice ORDER BY o_totalprice DESC, o_orderdate LIMIT 100";
const char* const kQ1 =
    "SELECT l_returnflag, l_linestatus, sum(l_quantity) AS sum_qty, sum(l_extendedprice) AS sum_base_price, "
    "sum(l_extendedprice * (1 - l_discount)) AS sum_disc_price, sum(l_extendedprice * (1 - l_discount) * (1 + "
    "l_tax)) AS sum_charge, avg(l_quantity) AS avg_qty, count(*) AS count_order FROM lineitem WHERE l_shipdate <= "
    "DATE '1998-09-02' GROUP BY l_returnflag, l_linestatus ORDER BY l_returnflag, l_linestatus";

SessionContext tpch_ctx() {
  ConfigOptions config;
  config.execution.target_partitions = 4;
  SessionContext ctx(config);
  for (const auto& s : kTpch) ctx.sql(s).collect();
  return ctx;
}

std::string physical(const SessionContext& ctx, const std::string& sql) {
  return displayable(*ctx.sql(sql).create_physical_plan());
}

TEST(JoinOrder, TpchJoinGraphsPlanAsHashJoinsWithFiltersAtTheScans) {
  auto ctx = tpch_ctx();
  struct C {
    const char* sql;
    size_t hash_joins;
    std::vector<const char*> scan_filters;  // filters right above (or in) a scan
  };
  const C cases[] = {
      {kQ5, 5, {"r_name@", "o_orderdate@"}},
      {kQ10, 3, {"o_orderdate@", "l_returnflag@"}},
      {kQ18, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto logical = optimized(ctx, c.sql);
    auto plan = physical(ctx, c.sql);
    EXPECT_EQ(count_of(plan, "HashJoinExec"), c.hash_joins) << plan << "\n" << logical;
    EXPECT_FALSE(contains(plan, "CrossJoinExec")) << plan;
    EXPECT_FALSE(contains(plan, "NestedLoopJoinExec")) << plan;
    EXPECT_FALSE(contains(logical, "Cross Join")) << logical;
    // Each table filter sits directly on its table's scan, below every join, or is
    // the probe filter of the join that reads that scan.
    std::istringstream lines(plan);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    for (const auto* f : c.scan_filters) {
      bool found = false;
      for (size_t i = 0; i + 1 < all.size(); ++i) {
        auto probe_filter = all[i].find("probe_filter=");
        if (probe_filter != std::string::npos && all[i].find(f, probe_filter) != std::string::npos) {
          // The join's probe side, one level down, is the scan.
          auto depth = all[i].find_first_not_of(' ');
          for (size_t k = i + 1; k < all.size() && all[k].find_first_not_of(' ') > depth; ++k)
            found = found || (all[k].find_first_not_of(' ') == depth + 2 &&
                              (all[k].find("MemoryExec") != std::string::npos ||
                               all[k].find("DataSourceExec") != std::string::npos));
          continue;
        }
        if (all[i].find("FilterExec") == std::string::npos || all[i].find(f) == std::string::npos) continue;
        // The next line down is a scan (possibly behind a repartition).
        for (size_t k = i + 1; k < all.size() && k < i + 3; ++k)
          found = found || all[k].find("MemoryExec") != std::string::npos ||
                  all[k].find("DataSourceExec") != std::string::npos;
      }
      EXPECT_TRUE(found) << f << "\n" << plan;
    }
  }
  // The IN subquery of Q18 is a semi join on the order key, right on the orders scan.
  auto q18 = optimized(ctx, kQ18);
  auto semi = q18.find("LeftSemi Join: orders.o_orderkey = __correlated_sq_");
  ASSERT_NE(semi, std::string::npos) << q18;
  auto next_line = q18.substr(q18.find('\n', semi) + 1);
  EXPECT_EQ(next_line.find_first_not_of(' '), next_line.find("TableScan: orders")) << q18;
  auto q18p = physical(ctx, kQ18);
  EXPECT_TRUE(contains(q18p, "join_type=LeftSemi")) << q18p;
}

TEST(JoinOrder, TpchQueriesMatchDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  std::vector<std::string> queries = {kQ1, kQ5, kQ10, kQ18};
  auto expected = testing::run_duckdb(kTpch, queries);
  ASSERT_EQ(expected.size(), queries.size());
  auto ctx = tpch_ctx();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    ASSERT_FALSE(expected[i].error) << *expected[i].error;
    EXPECT_FALSE(expected[i].rows.empty());
    auto got = testing::rows_of(ctx.sql(queries[i]).collect());
    auto diff = testing::compare_rows(expected[i].rows, got, true);
    EXPECT_TRUE(diff.empty()) << diff;
  }
  // The TPC-H queries with subqueries.
  auto setup = kTpch;
  setup.insert(setup.end(), kTpchParts.begin(), kTpchParts.end());
  std::vector<std::string> sub_queries(std::begin(kSubqueryTpch), std::end(kSubqueryTpch));
  auto sub_expected = testing::run_duckdb(setup, sub_queries);
  ASSERT_EQ(sub_expected.size(), sub_queries.size());
  for (const auto& q : kTpchParts) ctx.sql(q).collect();
  size_t non_empty = 0;
  for (size_t i = 0; i < sub_queries.size(); ++i) {
    SCOPED_TRACE(sub_queries[i]);
    ASSERT_FALSE(sub_expected[i].error) << *sub_expected[i].error;
    non_empty += sub_expected[i].rows.empty() ? 0 : 1;
    auto plan = optimized(ctx, sub_queries[i]);
    EXPECT_FALSE(contains(plan, "(<subquery>)") && !contains(plan, "AS (<subquery>)")) << plan;
    std::vector<Row> got;
    try {
      got = testing::rows_of(ctx.sql(sub_queries[i]).collect());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << plan;
      continue;
    }
    auto diff = testing::compare_rows(sub_expected[i].rows, got, true);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << plan;
  }
  EXPECT_GE(non_empty, 5u);
  // Q1's two discounted sums share their discounted price.
  auto q1 = optimized(ctx, kQ1);
  EXPECT_TRUE(contains(q1, "lineitem.l_extendedprice * (Float64(1) - lineitem.l_discount) AS __common_expr_1") ||
              contains(q1, "AS __common_expr_1"))
      << q1;
  EXPECT_TRUE(contains(q1, "sum(__common_expr_1 * ")) << q1;
}

// ---- join keys ----------------------------------------------------------------

// The keys of each inner join in a plan's text: "Inner Join: a = b, c = d".
std::vector<std::vector<std::pair<std::string, std::string>>> inner_join_keys(const std::string& plan) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  std::istringstream lines(plan);
  for (std::string l; std::getline(lines, l);) {
    auto at = l.find("Inner Join: ");
    if (at == std::string::npos) continue;
    auto keys = l.substr(at + 12);
    keys = keys.substr(0, keys.find(", Filter:"));
    auto& join = out.emplace_back();
    std::istringstream parts(keys);
    for (std::string k; std::getline(parts, k, ',');) {
      auto eq = k.find(" = ");
      if (eq == std::string::npos) continue;
      auto first = k.find_first_not_of(' ');
      join.emplace_back(k.substr(first, eq - first), k.substr(eq + 3));
    }
  }
  return out;
}

// Two keys of one join on the same column of one side.
bool has_repeated_key_column(const std::vector<std::pair<std::string, std::string>>& keys) {
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i].first == keys[j].first || keys[i].second == keys[j].second) return true;
  return false;
}

// Equalities the inner joins below a join already enforce leave out the keys they
// imply (the TPC-H joins of supplier's nation and of partsupp on both its keys keep
// one key per column).
TEST(JoinKeys, ImpliedKeysLeftOut) {
  auto ctx = tpch_ctx();
  for (const auto& q : kTpchParts) ctx.sql(q).collect();
  const char* q9 =
      "SELECT n_name, sum(l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity) FROM part, supplier, "
      "lineitem, partsupp, orders, nation WHERE s_suppkey = l_suppkey AND ps_suppkey = l_suppkey AND ps_partkey = "
      "l_partkey AND p_partkey = l_partkey AND o_orderkey = l_orderkey AND s_nationkey = n_nationkey GROUP BY n_name";
  for (const auto* q : {kQ5, q9}) {
    SCOPED_TRACE(q);
    auto plan = optimized(ctx, q);
    auto joins = inner_join_keys(plan);
    EXPECT_GE(joins.size(), 5u) << plan;
    for (const auto& keys : joins) EXPECT_FALSE(has_repeated_key_column(keys)) << plan;
  }
}

// Results equal those of the plan without the optimizer, with NULL keys, duplicate
// keys and equalities that only an outer join (which does not enforce them on its
// NULL-filled rows) or a later join would give.
TEST(JoinKeys, ResultsUnchanged) {
  const std::vector<std::string> setup = {
      "CREATE TABLE ka (k1 INT, k2 INT, v INT)",
      "INSERT INTO ka VALUES (1, 1, 10), (1, 2, 11), (2, 2, 12), (NULL, 2, 13), (3, NULL, 14), (NULL, NULL, 15), "
      "(4, 4, 16)",
      "CREATE TABLE kb (k1 INT, w INT)",
      "INSERT INTO kb VALUES (1, 20), (2, 21), (NULL, 22), (3, 23), (1, 24)",
      "CREATE TABLE kc (k2 INT, w INT)",
      "INSERT INTO kc VALUES (1, 30), (2, 31), (NULL, 32), (4, 33)",
      "CREATE TABLE kd (k1 INT, k2 INT, u INT)",
      "INSERT INTO kd VALUES (1, 1, 40), (1, 2, 41), (2, 2, 42), (2, 1, 43), (NULL, 2, 44), (3, NULL, 45), "
      "(NULL, NULL, 46), (4, 4, 47), (4, 1, 48), (1, 4, 49), (2, 4, 50), (3, 3, 51)",
  };
  const char* queries[] = {
      // Every key of kd has an equal partner through kb and kc.
      "SELECT ka.v, kb.w, kc.w, kd.u FROM ka, kb, kc, kd WHERE kb.k1 = ka.k1 AND kc.k2 = ka.k2 AND kd.k1 = ka.k1 "
      "AND kd.k2 = ka.k2 AND kd.k1 = kb.k1 AND kd.k2 = kc.k2",
      "SELECT ka.v, kd.u FROM kd, ka, kb WHERE kd.k1 = kb.k1 AND kb.k1 = ka.k1 AND ka.k2 = kd.k2",
      // kb.k1 equals ka.k1 only on the rows the left join matched.
      "SELECT ka.v, kb.w, kd.u FROM ka LEFT JOIN kb ON ka.k1 = kb.k1, kd, kc WHERE kd.k1 = ka.k1 AND kd.k1 = kb.k1 "
      "AND kc.k2 = kd.k2",
      "SELECT ka.v, kb.w, kd.u FROM ka LEFT JOIN kb ON ka.k1 = kb.k1 JOIN kd ON kd.k1 = ka.k1 OR kd.k1 = kb.k1 "
      "JOIN kc ON kc.k2 = kd.k2",
      "SELECT ka.v, kb.w, kd.u FROM kb RIGHT JOIN ka ON ka.k1 = kb.k1 JOIN kd ON kd.k2 = ka.k2 JOIN kc ON kc.k2 = "
      "ka.k2 AND kc.k2 = kd.k1",
      "SELECT ka.v, kb.w, kd.u FROM ka FULL JOIN kb ON ka.k1 = kb.k1, kd, kc WHERE kd.k1 = ka.k1 AND kd.k1 = kb.k1 "
      "AND kd.k2 = kc.k2",
      // The equalities meet only at the last input.
      "SELECT ka.v, kb.w, kc.w FROM ka, kb, kc, kd WHERE kd.k1 = ka.k1 AND kd.k1 = kb.k1 AND kd.k2 = kc.k2 AND "
      "kc.k2 = ka.k2",
      // A filter's equality within one input.
      "SELECT ka.v, kd.u FROM ka, kb, kd WHERE ka.k1 = ka.k2 AND kb.k1 = ka.k1 AND kd.k1 = kb.k1 AND kd.k2 = ka.k2",
  };
  auto with = make_ctx();
  auto without = make_ctx();
  without.state()->set_optimizer_rules({});
  for (const auto& s : setup) {
    with.sql(s).collect();
    without.sql(s).collect();
  }
  size_t non_empty = 0;
  for (const auto* q : queries) {
    SCOPED_TRACE(q);
    auto a = testing::rows_of(with.sql(q).collect());
    auto b = testing::rows_of(without.sql(q).collect());
    non_empty += b.empty() ? 0 : 1;
    auto diff = testing::compare_rows(b, a, false);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << optimized(with, q);
  }
  EXPECT_EQ(non_empty, std::size(queries));
  // The key through the left join stays.
  auto plan = optimized(with, queries[2]);
  EXPECT_TRUE(contains(plan, "kd.k1 = kb.k1") || contains(plan, "kb.k1 = kd.k1")) << plan;
  EXPECT_TRUE(contains(plan, "kd.k1 = ka.k1") || contains(plan, "ka.k1 = kd.k1")) << plan;
}

// A grouping joined on its keys to a filtered input is semi-joined with that input's
// keys before it aggregates; where the grouping's rows must all stay (the preserved
// side of an outer join) it is left alone. Results never change.
TEST(JoinOrder, GroupingsAggregateOnlyTheKeysTheOtherSideHas) {
  auto with = tpch_ctx();
  auto without = tpch_ctx();
  without.state()->set_optimizer_rules(rules_without("reduce_groupings_by_join_keys"));
  for (auto* ctx : {&with, &without})
    for (const auto& q : kTpchParts) ctx->sql(q).collect();
  const std::string grouped = "(SELECT l_partkey, sum(l_quantity) AS total, count(*) AS n FROM lineitem GROUP BY l_partkey) s";
  struct C {
    std::string sql;
    bool reduced;
  };
  const C cases[] = {
      {kSubqueryTpch[3], true},  // Q17
      {kSubqueryTpch[0], true},  // Q2
      {"SELECT p_partkey, total, n FROM part JOIN " + grouped + " ON s.l_partkey = p_partkey WHERE p_brand = "
       "'Brand#23' ORDER BY 1", true},
      {"SELECT p_partkey, total, n FROM part LEFT JOIN " + grouped + " ON s.l_partkey = p_partkey WHERE p_brand = "
       "'Brand#23' AND p_size < 15 ORDER BY 1", true},
      {"SELECT p_partkey, total, n FROM part RIGHT JOIN " + grouped + " ON s.l_partkey = p_partkey AND p_brand = "
       "'Brand#23' ORDER BY 2, 1", false},
      {"SELECT p_partkey, total, n FROM part FULL JOIN " + grouped + " ON s.l_partkey = p_partkey AND p_brand = "
       "'Brand#23' ORDER BY 2, 1", false},
      // The key is computed, not a group column as it stands.
      {"SELECT p_partkey, total FROM part JOIN (SELECT l_partkey + 1 AS k, sum(l_quantity) AS total FROM lineitem "
       "GROUP BY l_partkey + 1) s ON s.k = p_partkey WHERE p_brand = 'Brand#23' ORDER BY 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = optimized(with, c.sql);
    EXPECT_EQ(contains(plan, "LeftSemi Join: ") && contains(plan, "__reduce_"), c.reduced) << plan;
    auto a = testing::rows_of(with.sql(c.sql).collect());
    auto b = testing::rows_of(without.sql(c.sql).collect());
    EXPECT_FALSE(b.empty());
    auto diff = testing::compare_rows(b, a, true);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << plan;
  }
}

// ---- eager aggregation ---------------------------------------------------------

// A fact table grouped by columns of tables it joins whole: the fact rows are first
// grouped by the join keys (and the fact's own group columns), then joined. Keys of
// the joined tables need not be unique (dimension key 2 comes twice, NULL keys
// match nothing); the results are those of the plan without the rule, and the
// rule stays away from what it cannot split: counts, averages, DISTINCT, filtered
// or aggregated joined tables, non-equality conditions across, outer joins and
// groupings that would not shrink the rows.
TEST(EagerAggregation, GroupsFactRowsBeforeJoiningWholeTables) {
  const std::vector<std::string> setup = {
      "CREATE TABLE f AS SELECT i AS id, CASE WHEN i % 13 = 0 THEN NULL ELSE i % 7 END AS d1, i % 3 AS g, "
      "CAST(i * 1.25 AS DECIMAL(10, 2)) AS amount, CASE WHEN i % 11 = 0 THEN NULL ELSE i % 50 END AS x, "
      "CAST(i AS DOUBLE) / 8 AS w FROM generate_series(1, 400) AS s(i)",
      "CREATE TABLE dim1 (key INT, name VARCHAR, region INT, weight INT)",
      "INSERT INTO dim1 VALUES (0, 'zero', 1, 5), (1, 'one', 1, 6), (2, 'two', 2, 7), (2, 'deux', 2, 8), "
      "(3, 'three', NULL, 9), (4, 'four', 3, 10), (5, 'five', 3, 11), (NULL, 'none', 1, 12)",
      "CREATE TABLE dim2 (key INT, label VARCHAR)",
      "INSERT INTO dim2 VALUES (1, 'north'), (2, 'south'), (3, 'east')",
  };
  auto with = make_ctx();
  auto without = make_ctx();
  without.state()->set_optimizer_rules(rules_without("eager_aggregation"));
  for (auto* ctx : {&with, &without})
    for (const auto& q : setup) ctx->sql(q).collect();
  struct C {
    std::string sql;
    bool eager;
  };
  const C cases[] = {
      {"SELECT name, sum(amount), min(x), max(w) FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY name ORDER BY 1", true},
      {"SELECT label, name, g, sum(amount * 2), max(x) FROM f, dim1, dim2 WHERE f.d1 = dim1.key "
       "AND dim1.region = dim2.key AND f.id > 20 GROUP BY label, name, g ORDER BY 1, 2, 3", true},
      {"SELECT region + g AS r, sum(w) FROM f JOIN dim1 ON dim1.key = f.d1 GROUP BY region + g ORDER BY 1", true},
      {"SELECT name, sum(amount) AS total, max(x) AS top FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY name "
       "HAVING sum(amount) > 1000 AND max(x) > 40 ORDER BY total DESC", true},
      // Not split.
      {"SELECT name, sum(amount) FROM f JOIN dim1 ON f.d1 = dim1.key WHERE dim1.name <> 'two' GROUP BY name "
       "ORDER BY 1", false},
      {"SELECT name, count(*) FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY name ORDER BY 1", false},
      {"SELECT name, sum(amount), max(random() * 0) FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY name ORDER BY 1",
       false},
      {"SELECT name, avg(x) FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY name ORDER BY 1", false},
      {"SELECT name, sum(DISTINCT x) FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY name ORDER BY 1", false},
      {"SELECT name, sum(amount), sum(weight) FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY name ORDER BY 1", false},
      {"SELECT name, sum(amount) FROM f JOIN dim1 ON f.d1 = dim1.key AND f.x < dim1.weight GROUP BY name "
       "ORDER BY 1", false},
      {"SELECT name, sum(amount) FROM f LEFT JOIN dim1 ON f.d1 = dim1.key GROUP BY name ORDER BY 1", false},
      {"SELECT f.id, name, sum(amount) FROM f JOIN dim1 ON f.d1 = dim1.key GROUP BY f.id, name ORDER BY 1, 2", false},
      {"SELECT name, sum(s) FROM (SELECT d1, sum(amount) AS s FROM f GROUP BY d1) a JOIN dim1 ON a.d1 = dim1.key "
       "GROUP BY name ORDER BY 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = optimized(with, c.sql);
    EXPECT_EQ(contains(plan, "__eager_"), c.eager) << plan;
    auto a = testing::rows_of(with.sql(c.sql).collect());
    auto b = testing::rows_of(without.sql(c.sql).collect());
    EXPECT_FALSE(b.empty());
    auto diff = testing::compare_rows(b, a, true);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << plan;
    // The output columns keep their names.
    auto names = [](const std::vector<arrow::RecordBatchPtr>& batches) {
      std::vector<std::string> out;
      for (const auto& f : batches.at(0)->schema()->fields()) out.push_back(f->name());
      return out;
    };
    EXPECT_EQ(names(with.sql(c.sql).collect()), names(without.sql(c.sql).collect()));
  }
}

// An outer query that joins the table its decorrelated subquery groups, with the
// same filtered input on the same keys, reads that table's rows through the same
// semi-join as the grouping: the two become one subplan, computed once. Other
// filters on the outer table, or other join keys, keep the reads apart.
TEST(JoinOrder, OuterQueryOverTheGroupedTableSharesItsSemiJoin) {
  auto with = tpch_ctx();
  auto without = tpch_ctx();
  without.state()->set_optimizer_rules(rules_without("reduce_groupings_by_join_keys"));
  for (auto* ctx : {&with, &without})
    for (const auto& q : kTpchParts) ctx->sql(q).collect();
  const std::string sub = "(SELECT 0.8 * avg(l_quantity) FROM lineitem WHERE l_partkey = p_partkey)";
  struct C {
    std::string sql;
    bool shared;
  };
  const C cases[] = {
      {kSubqueryTpch[3], true},  // Q17
      {"SELECT l_orderkey, l_quantity FROM lineitem, part WHERE p_partkey = l_partkey AND p_brand = 'Brand#23' AND "
       "l_quantity > " + sub + " ORDER BY 1, 2", true},
      {"SELECT l_orderkey, l_quantity FROM lineitem, part WHERE p_partkey = l_partkey AND p_brand = 'Brand#23' AND "
       "l_shipdate > DATE '1992-01-01' AND l_quantity < " + sub + " ORDER BY 1, 2", false},
      {"SELECT l_orderkey, l_quantity FROM lineitem, part WHERE p_partkey = l_suppkey AND p_brand = 'Brand#23' AND "
       "l_quantity < " + sub + " ORDER BY 1, 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = physical(with, c.sql);
    EXPECT_EQ(contains(plan, "SharedResultExec"), c.shared) << plan;
    auto a = testing::rows_of(with.sql(c.sql).collect());
    auto b = testing::rows_of(without.sql(c.sql).collect());
    EXPECT_FALSE(b.empty());
    auto diff = testing::compare_rows(b, a, true);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << plan;
  }
}

// ---- projection and limit pushdown ---------------------------------------------

// The scan lines of an optimized plan, in order.
std::vector<std::string> scans(const std::string& plan) {
  std::vector<std::string> out;
  std::istringstream lines(plan);
  for (std::string l; std::getline(lines, l);) {
    auto i = l.find("TableScan: ");
    if (i != std::string::npos) out.push_back(l.substr(i));
  }
  return out;
}

TEST(Pushdown, ProjectionsAndLimitsReachTheScans) {
  auto ctx = make_ctx();
  struct C {
    const char* sql;
    std::vector<const char*> scans;  // every scan, in plan order
  };
  const C cases[] = {
      // Columns: through unions, aggregates, windows and joins.
      {"SELECT u.id FROM (SELECT id, name, val FROM t1 UNION ALL SELECT id, tag, amount FROM t2) u",
       {"TableScan: t1 projection=[id]", "TableScan: t2 projection=[id]"}},
      {"SELECT g FROM (SELECT grp AS g, sum(val) AS s, max(name) AS m FROM t1 GROUP BY grp) x",
       {"TableScan: t1 projection=[grp]"}},
      {"SELECT s FROM (SELECT grp, sum(val) AS s, max(name) AS m FROM t1 GROUP BY grp) x",
       {"TableScan: t1 projection=[grp, val]"}},
      {"SELECT id FROM (SELECT id, name, row_number() OVER (ORDER BY val) AS rn FROM t1) x",
       {"TableScan: t1 projection=[id]"}},
      {"SELECT x.id, x.rn FROM (SELECT id, name, row_number() OVER (ORDER BY val) AS rn FROM t1) x",
       {"TableScan: t1 projection=[id, val]"}},
      {"SELECT t1.name FROM t1 JOIN t2 ON t1.id = t2.t1_id JOIN t3 ON t3.k = t2.id",
       // (the join order puts the smallest table first)
       {"TableScan: t3 projection=[k]", "TableScan: t2 projection=[id, t1_id]", "TableScan: t1 projection=[id, name]"}},
      // Limits: through projections, unions, outer and cross joins.
      {"SELECT id + 1 FROM t1 LIMIT 3", {"TableScan: t1 projection=[id], fetch=3"}},
      {"SELECT * FROM (SELECT id FROM t1 UNION ALL SELECT id FROM t2) u LIMIT 2 OFFSET 1",
       {"TableScan: t1 projection=[id], fetch=3", "TableScan: t2 projection=[id], fetch=3"}},
      {"SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id LIMIT 2",
       {"TableScan: t1 projection=[id], fetch=2", "TableScan: t2 projection=[id, t1_id]"}},
      {"SELECT t1.id, t3.k FROM t1 CROSS JOIN t3 LIMIT 2",
       {"TableScan: t1 projection=[id], fetch=2", "TableScan: t3 projection=[k], fetch=2"}},
      // Not through filters, inner joins or aggregates.
      {"SELECT id FROM t1 WHERE val > 10 LIMIT 2", {"TableScan: t1 projection=[id, val]"}},
      {"SELECT t1.id FROM t1 JOIN t2 ON t1.id = t2.t1_id LIMIT 2",
       {"TableScan: t1 projection=[id]", "TableScan: t2 projection=[t1_id]"}},
      {"SELECT grp FROM t1 GROUP BY grp LIMIT 1", {"TableScan: t1 projection=[grp]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = optimized(ctx, c.sql);
    auto got = scans(plan);
    ASSERT_EQ(got.size(), c.scans.size()) << plan;
    for (size_t i = 0; i < got.size(); ++i) {
      // The filters part of a scan line is not under test here.
      auto line = got[i].substr(0, got[i].find(", partial_filters"));
      EXPECT_EQ(line.substr(0, line.find(", full_filters")), c.scans[i]) << plan;
    }
  }
}

TEST(Pushdown, ResultsUnchanged) {
  const char* queries[] = {
      "SELECT u.id FROM (SELECT id, name, val FROM t1 UNION ALL SELECT id, tag, amount FROM t2) u",
      "SELECT s FROM (SELECT grp, sum(val) AS s, max(name) AS m FROM t1 GROUP BY grp) x",
      "SELECT count(*) FROM (SELECT grp, sum(val) FROM t1 GROUP BY grp) x",
      "SELECT count(*) FROM (SELECT id, name FROM t1 UNION ALL SELECT id, tag FROM t2) u",
      "SELECT x.id, x.rn FROM (SELECT id, name, row_number() OVER (ORDER BY val, id) AS rn FROM t1) x",
      "SELECT t1.name FROM t1 JOIN t2 ON t1.id = t2.t1_id JOIN t3 ON t3.k = t2.id",
      "SELECT * FROM (SELECT id, val FROM t1 ORDER BY val DESC NULLS LAST, id LIMIT 4) s LIMIT 2 OFFSET 1",
      "SELECT count(*) FROM (SELECT * FROM (SELECT id FROM t1 UNION ALL SELECT id FROM t2) u LIMIT 5 OFFSET 3) x",
      "SELECT count(*) FROM (SELECT t1.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id LIMIT 4) x",
      "SELECT count(*) FROM (SELECT t1.id FROM t1 CROSS JOIN t3 LIMIT 9) x",
      "SELECT count(*) FROM (SELECT id FROM (SELECT id FROM t1 LIMIT 5) a LIMIT 10) b",
      "SELECT count(*) FROM (SELECT id FROM (SELECT id FROM t1 LIMIT 5 OFFSET 4) a LIMIT 10 OFFSET 2) b",
  };
  auto with = make_ctx();
  auto without = make_ctx();
  std::vector<OptimizerRulePtr> rules;
  for (const auto& r : default_optimizer_rules())
    if (r->name() != "push_down_limit" && r->name() != "optimize_projections") rules.push_back(r);
  without.state()->set_optimizer_rules(rules);
  for (const auto* q : queries) {
    SCOPED_TRACE(q);
    auto a = testing::rows_of(with.sql(q).collect());
    auto b = testing::rows_of(without.sql(q).collect());
    auto diff = testing::compare_rows(b, a, std::string(q).find("ORDER BY") != std::string::npos);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << optimized(with, q);
  }
}

// Terms shared by every branch of an OR come out of it (a join key written in each
// branch becomes the key of a hash join), each side of a join is bounded by the OR of
// its own terms, and values stay those of three-valued logic.
TEST(Pushdown, OrBranchesShareTermsAndBoundEachSide) {
  auto ctx = make_ctx();
  const std::string join_or =
      "SELECT t1.id, t2.id FROM t1, t2 WHERE (t1.id = t2.t1_id AND t1.grp = 'a' AND t2.tag = 'x') "
      "OR (t2.t1_id = t1.id AND t1.val > 30 AND t2.amount > 300) OR (t1.id = t2.t1_id AND t1.name IS NULL) "
      "ORDER BY 1, 2";
  const std::string same_key =
      "SELECT t1.id, t2.id FROM t1, t2 WHERE (t1.id = t2.t1_id AND t1.grp = 'a' AND t2.tag = 'x') "
      "OR (t1.id = t2.t1_id AND t1.val > 30 AND t2.amount > 300) OR (t1.id = t2.t1_id AND t1.name IS NULL) "
      "ORDER BY 1, 2";
  auto plan = physical(ctx, same_key);
  EXPECT_EQ(count_of(plan, "HashJoinExec"), 1u) << plan;
  EXPECT_FALSE(contains(plan, "NestedLoopJoinExec")) << plan;
  auto logical = optimized(ctx, same_key);
  // t2 has a term in every branch but the last: only t1 is bounded.
  EXPECT_TRUE(contains(logical, "Filter: t1.grp = Utf8(\"a\") OR CAST(t1.val AS Int64) > Int64(30) OR t1.name IS NULL")) << logical;
  EXPECT_FALSE(contains(logical, "t2.tag = Utf8(\"x\") OR t2.amount")) << logical;

  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  std::vector<std::string> queries = {
      join_or,
      same_key,
      // Values of factored ORs, with NULLs in every position.
      "SELECT id, (val > 10 AND grp = 'a') OR (val > 10 AND name IS NULL) OR (grp = 'a' AND val > 10 AND id > 2) "
      "FROM t1 ORDER BY id",
      "SELECT id, (val > 10) OR (val > 10 AND grp = 'b'), (grp = 'a' AND val < 50) OR (price > 2 AND grp = 'a') "
      "FROM t1 ORDER BY id",
      "SELECT count(*) FROM t1, t3 WHERE (t1.id = t3.k AND t3.v = 'one') OR (t1.id = t3.k AND t1.val IS NULL) "
      "OR (t1.id = t3.k AND t3.v = 'deux' AND t1.price > 2)",
  };
  auto expected = testing::run_duckdb(kSetup, queries);
  ASSERT_EQ(expected.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    ASSERT_FALSE(expected[i].error) << *expected[i].error;
    auto got = testing::rows_of(ctx.sql(queries[i]).collect());
    auto diff = testing::compare_rows(expected[i].rows, got, true);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << optimized(ctx, queries[i]);
  }
}

// ---- values no answer needs -----------------------------------------------------

// Rows whose a + a overflows (2 and 4), whose a - id overflows (4), a column of
// zeros for divisions and NULLs: each query below fails where a value that does not
// decide its answer is computed.
const std::vector<std::string> kUnneeded = {
    "CREATE TABLE u1 (id INT, a INT)",
    "INSERT INTO u1 VALUES (1, 10), (2, 2147483647), (3, NULL), (4, -2147483648)",
    "CREATE TABLE u2 (id INT, v INT)",
    "INSERT INTO u2 VALUES (1, 7), (NULL, 8)",
    "CREATE TABLE u3 (id INT)",
    "INSERT INTO u3 VALUES (1), (2), (NULL)",
    "CREATE TABLE u4 (n INT, k INT)",
    "INSERT INTO u4 VALUES (0, 1), (2, 5), (NULL, 3)",
};

SessionContext unneeded_ctx() {
  SessionContext ctx;
  for (const auto& s : kUnneeded) ctx.sql(s).collect();
  return ctx;
}

std::string text_rows(const SessionContext& ctx, const std::string& sql) {
  std::string out;
  for (const auto& row : testing::rows_of(ctx.sql(sql).collect())) {
    for (size_t c = 0; c < row.size(); ++c) out += (c ? "|" : "") + (row[c].kind == 'N' ? "NULL" : row[c].text);
    out += "\n";
  }
  return out;
}

TEST(UnneededValues, AnswersWithoutComputingThem) {
  auto ctx = unneeded_ctx();
  struct C {
    const char* sql;
    const char* rows;
  };
  const C cases[] = {
      // Constant CASE, coalesce, nullif and NULL operands.
      {"SELECT COALESCE(-2, max(id / 0)) FROM u3", "-2\n"},
      {"SELECT coalesce(NULL, 5, max(id / 0)), nvl(3, min(id / 0)) FROM u3", "5|3\n"},
      {"SELECT id FROM u1 WHERE (CASE WHEN FALSE THEN id END) - (a + a) IS NOT NULL", ""},
      {"SELECT id, CASE WHEN NULL THEN a + a WHEN 1 < 2 THEN id * 10 ELSE a + a END FROM u1 ORDER BY id",
       "1|10\n2|20\n3|30\n4|40\n"},
      {"SELECT id, CASE NULL WHEN a + a THEN 1 ELSE 0 END FROM u1 ORDER BY id", "1|0\n2|0\n3|0\n4|0\n"},
      {"SELECT CAST(NULL AS BIGINT) > max(n / n) FROM u4", "NULL\n"},
      {"SELECT id, NULLIF(NULL, a + a), NULL + (a + a) FROM u1 ORDER BY id",
       "1|NULL|NULL\n2|NULL|NULL\n3|NULL|NULL\n4|NULL|NULL\n"},
      {"SELECT id FROM u1 WHERE a + a > NULL OR id = 1", "1\n"},
      // An unread column of a derived table.
      {"SELECT d.lid FROM (SELECT id AS lid, a + a AS bad FROM u1) d WHERE d.lid IN (SELECT d.lid FROM u4) "
       "ORDER BY d.lid",
       "1\n2\n3\n4\n"},
      // Join conditions that never hold.
      {"SELECT d.x, u2.v FROM (SELECT id AS x, a + a AS lv FROM u1) d LEFT JOIN u2 ON d.lv = u2.id AND FALSE "
       "ORDER BY d.x",
       "1|NULL\n2|NULL\n3|NULL\n4|NULL\n"},
      {"SELECT u2.v, d.x FROM (SELECT id AS x, a + a AS lv FROM u1) d RIGHT JOIN u2 ON d.lv = u2.id AND 1 = 0 "
       "ORDER BY u2.v",
       "7|NULL\n8|NULL\n"},
      {"SELECT count(*) FROM (SELECT id, a + a AS lv FROM u1) d JOIN u2 ON d.lv = u2.id AND NULL", "0\n"},
      // A HAVING that never holds: no group, and no group key computed.
      {"SELECT a + a, count(*) FROM u1 GROUP BY a + a HAVING 1.25 BETWEEN max(id) AND -0.5", ""},
      {"SELECT count(*) FROM u1 GROUP BY id HAVING 3 NOT BETWEEN 5 AND max(id)", "1\n1\n1\n1\n"},
      // Outer joins under conditions no null-extended row passes are inner joins:
      // the condition meets joined rows only.
      {"SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE u1.a - u1.id > u4.k", "2\n"},
      {"SELECT u1.id, u4.k FROM u4 RIGHT JOIN u1 ON u1.id = u4.n WHERE u4.k - 5 + (u1.a - u1.id) > 9",
       "2|5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(text_rows(ctx, c.sql), c.rows) << optimized(ctx, c.sql);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << optimized(ctx, c.sql);
    }
  }
}

// Values that ARE needed still fail, and the rewrites keep SQL's NULL logic.
TEST(UnneededValues, NeededValuesStillFail) {
  auto ctx = unneeded_ctx();
  for (const char* sql : {
           "SELECT COALESCE(NULL, max(id / 0)) FROM u3",
           "SELECT id, CASE WHEN TRUE THEN a + a END FROM u1",
           "SELECT d.x, d.lv FROM (SELECT id AS x, a + a AS lv FROM u1) d LEFT JOIN u2 ON d.lv = u2.id AND FALSE",
           "SELECT a + a, count(*) FROM u1 GROUP BY a + a HAVING 0.5 BETWEEN -1 AND max(id)",
           "SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE (u1.a - u1.id > u4.k) IS NOT TRUE",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(ctx.sql(sql).collect(), base::Error) << optimized(ctx, sql);
  }
}

// Outer joins become inner ones only under conditions that reject null-extended rows.
TEST(UnneededValues, OuterJoinsReducedOnlyUnderNullRejectingConditions) {
  auto ctx = unneeded_ctx();
  struct C {
    const char* sql;
    const char* join;
  };
  const C cases[] = {
      {"SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE u4.k > 1", "Inner Join"},
      {"SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE u4.k + u1.id > 1 OR u4.n < 0", "Inner Join"},
      {"SELECT u1.id FROM u1 FULL JOIN u4 ON u1.id = u4.n WHERE u1.a > 0", "Left Join"},
      {"SELECT u1.id FROM u1 FULL JOIN u4 ON u1.id = u4.n WHERE u4.k > 0", "Right Join"},
      {"SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE u4.k IS NULL", "Left Join"},
      {"SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE coalesce(u4.k, 2) > 1", "Left Join"},
      {"SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE u4.k > 1 OR u1.id = 3", "Left Join"},
      {"SELECT u1.id FROM u1 LEFT JOIN u4 ON u1.id = u4.n WHERE (u4.k > 1) IS NOT TRUE", "Left Join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_TRUE(contains(optimized(ctx, c.sql), c.join)) << optimized(ctx, c.sql);
  }
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(std::string(c.sql) + " ORDER BY u1.id");
  auto expected = testing::run_duckdb(kUnneeded, queries);
  ASSERT_EQ(expected.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    ASSERT_FALSE(expected[i].error) << *expected[i].error;
    auto diff = testing::compare_rows(expected[i].rows, testing::rows_of(ctx.sql(queries[i]).collect()), true);
    EXPECT_TRUE(diff.empty()) << diff << "\n" << optimized(ctx, queries[i]);
  }
}

// Tables with zeros, NULLs and text that is no number, where computing a value no
// answer needs fails: t2.a is 0 on ids 7 and 8 (whose d no other row has, and whose
// ids t4 lacks), t4.k is 0 on id 2, t1.c is no integer on ids 2 and 5 (where t1.d
// is set). The answers are PostgreSQL's (integer division truncates).
const std::vector<std::string> kRefusals = {
    "CREATE TABLE t1 (id INT, c VARCHAR, d DECIMAL(10, 2))",
    "INSERT INTO t1 VALUES (1, '5', NULL), (2, 'x', 1.25), (3, '2', NULL), (4, NULL, 7.50), (5, 'y', 0.00), "
    "(6, '9', NULL)",
    "CREATE TABLE t2 (id INT, a INT, d DECIMAL(10, 2))",
    "INSERT INTO t2 VALUES (1, 2, 1.25), (2, 1, 2.50), (3, -1, 1.25), (4, 4, NULL), (6, 3, 0.01), (7, 0, 9.99), "
    "(8, 0, NULL), (9, NULL, 2.50)",
    "CREATE TABLE t3 (k INT, v VARCHAR)",
    "INSERT INTO t3 VALUES (1, 'one'), (NULL, 'none')",
    "CREATE TABLE t4 (id INT, k INT)",
    "INSERT INTO t4 VALUES (1, 3), (2, 0), (3, NULL), (4, 200), (5, 150)",
};

// Each family of rewrites that keeps a query from computing what its answer does
// not need, in several forms; each query fails where the rewrite is missing.
TEST(UnneededValues, FamiliesAnswerAsPostgres) {
  SessionContext ctx;
  for (const auto& s : kRefusals) ctx.sql(s).collect();
  struct C {
    const char* sql;
    const char* rows;
  };
  const C cases[] = {
      // A simple CASE whose operand and WHEN values are constants.
      {"SELECT CASE 'x' WHEN 'y' THEN max(id / a) END FROM t2", "NULL\n"},
      {"SELECT CASE 1 WHEN 2 THEN max(id / a) WHEN 1 THEN count(*) END FROM t2", "8\n"},
      {"SELECT CASE 2.5 WHEN 1 THEN min(id / a) ELSE -1 END FROM t2", "-1\n"},
      {"SELECT id, CASE 3 WHEN NULL THEN id / a WHEN 3 THEN id ELSE id / a END FROM t2 WHERE id > 5 ORDER BY id",
       "6|6\n7|7\n8|8\n9|9\n"},
      {"SELECT id, CASE 'x' WHEN c THEN 0 WHEN 'x' THEN id ELSE CAST(c AS INTEGER) END FROM t1 ORDER BY id",
       "1|1\n2|0\n3|3\n4|4\n5|5\n6|6\n"},
      // BETWEEN with a NULL operand or bound is never TRUE: the outer join under it
      // (LEFT, RIGHT, FULL, LATERAL) yields no null-extended row.
      {"SELECT 1 FROM t2 q0 LEFT JOIN t4 q1 ON q0.id = q1.id WHERE (q0.id / q0.a) BETWEEN q1.id AND q1.k", ""},
      {"SELECT q0.id FROM t2 q0 FULL JOIN t4 q1 ON q0.id = q1.id WHERE (q0.id / q0.a) BETWEEN q1.id - 4 AND q1.k "
       "ORDER BY 1",
       "1\n4\n"},
      {"SELECT q0.id FROM t4 q1 RIGHT JOIN t2 q0 ON q0.id = q1.id WHERE q0.id / q0.a BETWEEN 0 AND q1.k ORDER BY 1",
       "1\n4\n"},
      {"SELECT q0.id FROM t2 q0 LEFT JOIN t4 q1 ON q0.id = q1.id WHERE q1.k NOT BETWEEN q0.id / q0.a AND 10 "
       "ORDER BY 1",
       "2\n4\n"},
      {"SELECT count(*) FROM t2 q0 LEFT JOIN LATERAL (SELECT l2.id AS lid FROM t4 l2 WHERE l2.id < q0.a) d ON TRUE "
       "WHERE d.lid <= q0.a % q0.a",
       "0\n"},
      {"SELECT q0.id, d.lid FROM t2 q0 LEFT JOIN LATERAL (SELECT l2.id AS lid FROM t4 l2 WHERE l2.id < q0.a) d ON "
       "TRUE WHERE d.lid BETWEEN q0.id / q0.a AND 2 ORDER BY 1, 2",
       "1|1\n4|1\n4|2\n6|2\n"},
      // An ON condition over the null-extended side alone filters it before its
      // derived columns are computed, on either side.
      {"SELECT d.c5 FROM (SELECT k AS c4, 1 / k AS c5 FROM t4) d RIGHT JOIN t3 ON d.c4 > 100", "0\n0\n0\n0\n"},
      {"SELECT t3.v, d.c5 FROM (SELECT k AS c4, 1 / k AS c5 FROM t4) d RIGHT JOIN t3 ON d.c4 <> 0 AND t3.k = 1 "
       "ORDER BY 1, 2",
       "none|NULL\none|0\none|0\none|0\n"},
      {"SELECT t3.v, d.c5 FROM t3 LEFT JOIN (SELECT k AS c4, 1 / k AS c5 FROM t4) d ON d.c4 <> 0 ORDER BY 1, 2",
       "none|0\nnone|0\nnone|0\none|0\none|0\none|0\n"},
      // A decorrelated scalar subquery computes the keys the outer rows have only.
      {"SELECT t2.id, (SELECT max(1 / s.a) FROM t2 s WHERE s.d = t2.d) FROM t2 WHERE t2.id < 7 ORDER BY 1",
       "1|0\n2|1\n3|0\n4|NULL\n6|0\n"},
      {"SELECT t1.id FROM t1 WHERE t1.id < (SELECT max(1 / s.a) + 3 FROM t2 s WHERE s.d = t1.d) ORDER BY 1", "2\n"},
      {"SELECT t2.id, (SELECT count(*) + min(1 / s.a) FROM t2 s WHERE s.d = t2.d) FROM t2 WHERE t2.id < 4 "
       "ORDER BY 1",
       "1|1\n2|3\n3|1\n"},
      // A subquery under OR is not evaluated for the rows the other side accepts.
      {"SELECT id FROM t1 q0 WHERE q0.d IS NOT NULL OR CAST(q0.c AS INTEGER) >= ANY (SELECT s1.id FROM t4 s1 WHERE "
       "s1.id = q0.id) ORDER BY 1",
       "1\n2\n4\n5\n"},
      {"SELECT id FROM t1 q0 WHERE q0.d IS NOT NULL OR EXISTS (SELECT 1 FROM t4 s1 WHERE s1.id = q0.id AND "
       "CAST(q0.c AS INTEGER) >= s1.id) ORDER BY 1",
       "1\n2\n4\n5\n"},
      {"SELECT id FROM t1 q0 WHERE q0.d IS NOT NULL OR CAST(q0.c AS INTEGER) IN (SELECT s1.id FROM t4 s1 WHERE "
       "s1.k = 3) ORDER BY 1",
       "2\n4\n5\n"},
      // A HAVING that can never hold: no group is computed.
      {"SELECT 1 FROM t2 q1 WHERE q1.id / q1.a > 0 HAVING max(q1.d) BETWEEN 0.01 AND CAST(NULL AS DECIMAL(10,2))",
       ""},
      {"SELECT q1.id / q1.a, count(*) FROM t2 q1 GROUP BY q1.id / q1.a HAVING NULL BETWEEN min(q1.d) AND 1 OR "
       "count(*) BETWEEN CAST(NULL AS BIGINT) AND 5",
       ""},
      {"SELECT count(*) FROM t2 q1 WHERE q1.id / q1.a > 0 HAVING (max(q1.id) NOT BETWEEN NULL AND NULL) IS TRUE",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(text_rows(ctx, c.sql), c.rows) << optimized(ctx, c.sql);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << optimized(ctx, c.sql);
    }
  }
}

// x op ANY / ALL over a correlated subquery: NULLs in x and in the values, outer
// rows without subquery rows, in WHERE, under NOT and in the select list.
const std::vector<std::string> kQuantified = {
    "CREATE TABLE q0 (id INT, s INT, g INT, v DOUBLE)",
    "INSERT INTO q0 VALUES (1, 1, 5, 1.0), (2, 2, 1, 2.0), (3, 1, NULL, 3.0), (4, 3, 9, NULL), (5, 9, 2, 4.0), "
    "(6, 2, 3, 8.0)",
    "CREATE TABLE q5 (s INT, w DOUBLE)",
    "INSERT INTO q5 VALUES (1, 2.0), (2, 4.0), (2, NULL), (3, 1.0), (1, 8.0), (9, 3.0)",
};

TEST(QuantifiedSubquery, CorrelatedComparisonsMatchDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  const std::string corr = "FROM q5 s1 WHERE s1.s <> q0.s AND q0.v != s1.w";
  std::vector<std::string> queries = {
      "SELECT id FROM q0 WHERE CAST(q0.g AS DOUBLE) > ANY (SELECT s1.w " + corr + ") ORDER BY id",
      "SELECT id FROM q0 WHERE NOT (q0.g > ANY (SELECT s1.w " + corr + ")) ORDER BY id",
      "SELECT id FROM q0 WHERE q0.g <= ALL (SELECT s1.w " + corr + ") ORDER BY id",
      "SELECT id FROM q0 WHERE NOT (q0.g < ALL (SELECT s1.w " + corr + ")) ORDER BY id",
      "SELECT id, q0.g > ANY (SELECT s1.w " + corr + "), q0.g >= ALL (SELECT s1.w " + corr +
          "), q0.g <> ANY (SELECT s1.w FROM q5 s1 WHERE s1.s = q0.s) FROM q0 ORDER BY id",
      "SELECT id, q0.id < ANY (SELECT s1.s FROM q5 s1 WHERE s1.s > q0.s AND s1.w IS NOT NULL), "
      "q0.id = ALL (SELECT s1.s FROM q5 s1 WHERE s1.s >= q0.s + 5) FROM q0 ORDER BY id",
      "SELECT id FROM q0 WHERE q0.g > ANY (SELECT s1.w " + corr + ") OR id = 4 ORDER BY id",
  };
  auto expected = testing::run_duckdb(kQuantified, queries);
  ASSERT_EQ(expected.size(), queries.size());
  for (size_t partitions : {1, 4}) {
    ConfigOptions config;
    config.execution.target_partitions = partitions;
    SessionContext ctx(config);
    for (const auto& s : kQuantified) ctx.sql(s).collect();
    for (size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE(queries[i]);
      ASSERT_FALSE(expected[i].error) << *expected[i].error;
      auto diff = testing::compare_rows(expected[i].rows, testing::rows_of(ctx.sql(queries[i]).collect()), true);
      EXPECT_TRUE(diff.empty()) << diff << "\n" << optimized(ctx, queries[i]);
    }
  }
}

// The correlated ANY plans as the join its EXISTS form makes, the comparison a
// condition of the join: no per-outer-value subquery runs.
TEST(QuantifiedSubquery, CorrelatedAnyIsASemiJoin) {
  SessionContext ctx;
  for (const auto& s : kQuantified) ctx.sql(s).collect();
  auto plan = optimized(ctx,
                        "SELECT id FROM q0 WHERE CAST(q0.g AS DOUBLE) > ANY (SELECT s1.w FROM q5 s1 WHERE s1.s <> q0.s "
                        "AND q0.v != s1.w)");
  EXPECT_TRUE(contains(plan, "LeftSemi Join: Filter: ")) << plan;
  EXPECT_FALSE(contains(plan, "DependentJoin")) << plan;
  EXPECT_FALSE(contains(plan, "<subquery>")) << plan;
}

// Plan kinds the rules do not know pass through them untouched.
class Marker final : public UserDefinedLogicalNode {
 public:
  explicit Marker(LogicalPlanPtr in) : in_(std::move(in)) {}
  std::string name() const override { return "Marker"; }
  std::vector<LogicalPlanPtr> inputs() const override { return {in_}; }
  DFSchemaPtr schema() const override { return in_->schema; }
  std::string fmt_for_explain() const override { return "Marker"; }
  std::shared_ptr<const UserDefinedLogicalNode> with_exprs_and_inputs(std::vector<ExprPtr>,
                                                                      std::vector<LogicalPlanPtr> in) const override {
    return std::make_shared<Marker>(in.at(0));
  }

 private:
  LogicalPlanPtr in_;
};

TEST(Rules, LeaveUnknownNodesAlone) {
  auto ctx = make_ctx();
  const auto& st = *ctx.state();
  auto inner = st.analyze(st.create_logical_plan("SELECT id, val * 2 + 1 AS a, (val * 2 + 1) * 3 AS b FROM t1"));
  auto marked = make_extension(std::make_shared<Marker>(inner));
  auto plan =
      make_limit(make_filter(marked, binary_expr(col(Column("t1", "id")), Operator::Gt, lit(int64_t{2}))), 0, 2);
  auto out = run_optimizer(plan, default_optimizer_rules(), st.config());
  auto text = out->display_indent();
  // The marker stays with all its columns; the filter and the limit stay above it;
  // below it the rules work as usual.
  auto m = text.find("Marker");
  ASSERT_NE(m, std::string::npos) << text;
  EXPECT_LT(text.find("Filter:"), m) << text;
  EXPECT_LT(text.find("Limit:"), m) << text;
  EXPECT_EQ(out->schema->size(), 3u);
  EXPECT_TRUE(contains(text.substr(m), "__common_expr_1")) << text;
}

}  // namespace
}  // namespace optimizer_tests
}  // namespace engine
