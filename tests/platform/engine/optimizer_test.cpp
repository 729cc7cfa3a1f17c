// The logical optimizer's rules: plan shapes before and after, and results that
// must not change (against the plan without the rule, or against DuckDB where the
// plan without the rule cannot run).

#include <gtest/gtest.h>

#include <regex>

#include "duckdb_oracle.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace engine {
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

// ---- common sub-expressions ---------------------------------------------------

TEST(CommonSubexpr, RepeatedExpressionsComputedOnceBelowTheNode) {
  auto ctx = make_ctx();
  struct C {
    const char* sql;
    const char* hoisted;  // what the projection below computes
  };
  const C cases[] = {
      {"SELECT val * id + 1 AS x, (val * id + 1) * 2 AS y FROM t1", "CAST(t1.val * t1.id AS Int64) + Int64(1) AS __common_expr_1"},
      {"SELECT grp, sum(price * (1 - val)), sum(price * (1 - val) * (1 + id)) FROM t1 GROUP BY grp",
       "t1.price * CAST(Int64(1) - CAST(t1.val AS Int64) AS Float64) AS __common_expr_1"},
      {"SELECT id FROM t1 WHERE abs(val - id) + abs(val - id) * 2 > 3", "CAST(abs(t1.val - t1.id) AS Int64) AS __common_expr_1"},
      {"SELECT id, sum(val + 1) OVER (PARTITION BY val + 1) FROM t1", "CAST(t1.val AS Int64) + Int64(1) AS __common_expr_1"},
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
    EXPECT_TRUE(a[0]->schema()->equals(*b[0]->schema())) << a[0]->schema()->to_string() << " vs "
                                                         << b[0]->schema()->to_string();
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
    // Correlation that is not an equality: a join filter.
    "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.amount < t1.val * 10)",
    "SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id <> t1.id AND t2.amount > t1.val * 8)",
    "SELECT id FROM t1 WHERE val IN (SELECT k * 10 FROM t3 WHERE t3.k < t1.id)",
    "SELECT id FROM t1 WHERE val NOT IN (SELECT k * 10 FROM t3 WHERE t3.k < t1.id)",
    "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t1 AS x WHERE x.val > t1.val * 2)",
    "SELECT id FROM t1 WHERE id IN (SELECT id FROM t1 WHERE grp = 'a')",
    "SELECT id FROM t1 WHERE val IN (SELECT amount - 90 FROM t2 WHERE t2.t1_id = t1.id)",
    "SELECT id FROM t1 WHERE EXISTS (SELECT DISTINCT tag FROM t2 WHERE t2.t1_id = t1.id ORDER BY tag LIMIT 1)",
    // Under OR, NOT and in the select list: mark joins, NULL where IN is unknown.
    "SELECT id FROM t1 WHERE val > 45 OR EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id)",
    "SELECT id FROM t1 WHERE val > 45 OR id IN (SELECT t1_id FROM t2 WHERE amount > 150)",
    "SELECT id FROM t1 WHERE val > 45 OR id NOT IN (SELECT t1_id FROM t2)",
    "SELECT id FROM t1 WHERE val > 45 OR id NOT IN (SELECT k FROM t3 WHERE k IS NOT NULL)",
    "SELECT id FROM t1 WHERE NOT (EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id) AND val > 5)",
    "SELECT id FROM t1 WHERE (id IN (SELECT k FROM t3)) IS NOT TRUE",
    "SELECT id, EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id), id IN (SELECT k FROM t3), "
    "val NOT IN (SELECT k * 10 FROM t3), id IN (SELECT t1_id FROM t2 WHERE t2.amount > t1.val * 5) FROM t1",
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
      auto diff = testing::compare_rows(expected[i].rows, got, false);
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

// What the rules cannot turn into joins fails as not implemented, never with rows.
TEST(Decorrelation, UnsupportedShapesFailClearly) {
  auto ctx = make_ctx();
  const char* cases[] = {
      // A reference two levels out.
      "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND EXISTS "
      "(SELECT 1 FROM t3 WHERE t3.k = t2.id AND t3.k < t1.val))",
      // A scalar subquery correlated through an inequality.
      "SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id < t1.id) FROM t1",
      // Correlated without an aggregate: more than one row must be an error.
      "SELECT id, (SELECT v FROM t3 WHERE t3.k = t1.id) FROM t1",
  };
  for (const auto* sql : cases) {
    SCOPED_TRACE(sql);
    try {
      auto rows = ctx.sql(sql).collect();
      ADD_FAILURE() << "ran: " << optimized(ctx, sql);
    } catch (const base::Error& e) {
      const auto* ee = find_engine_error(e);
      ASSERT_NE(ee, nullptr) << e.what();
      EXPECT_EQ(ee->kind(), EngineError::Kind::NotImplemented) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine
