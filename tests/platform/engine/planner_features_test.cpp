// SQL features of the planner: WITH RECURSIVE, grouping(), QUALIFY over select-list
// aliases, unique output names, union nullability, correlated subqueries and written
// lists of constants. Query results are compared with DuckDB over the same small
// tables.

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "oracle_queries.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/memory_exec.h"
#include "platform/engine/physical/union_exec.h"
#include "platform/engine/session/session.h"
#include "platform/engine/sql/parser.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace planner_features_tests {
namespace {

using testing::Row;

// The statements run in order, so a table's CREATE must stay ahead of its INSERT. NULLs sit in
// different rows of t1 for name, grp, val and price, and t2 has both a NULL t1_id and one (9) that
// matches no row of t1, so joins, grouping and three-valued logic meet such rows. Tests further
// down count on these values, such as three names starting with a, b or c, and a table added here
// must also be added to the name list in setup_partitioned.
const std::vector<std::string> kSetup = {
    "CREATE TABLE t1 (id INT, name VARCHAR, grp VARCHAR, val INT, price DOUBLE)",
    "INSERT INTO t1 VALUES (1, 'alice', 'a', 10, 1.5), (2, 'bob', 'a', 20, 2.5), (3, 'carol', 'b', NULL, 3.0), "
    "(4, 'dave', 'b', 40, NULL), (5, NULL, 'c', 50, 5.5), (6, 'frank', NULL, 60, 6.0), (7, 'grace', 'a', 10, 7.25)",
    "CREATE TABLE t2 (id INT, t1_id INT, amount BIGINT, tag VARCHAR)",
    "INSERT INTO t2 VALUES (1, 1, 100, 'x'), (2, 1, 200, 'y'), (3, 2, 300, 'x'), (4, 9, 400, 'z'), "
    "(5, NULL, 500, 'x'), (6, 3, NULL, NULL)",
    // Two trees: 1 -> (2 -> (4 -> 6, 5), 3 -> 7) and 8 -> 9.
    "CREATE TABLE tree (id INT, parent INT, name VARCHAR)",
    "INSERT INTO tree VALUES (1, NULL, 'root'), (2, 1, 'a'), (3, 1, 'b'), (4, 2, 'a1'), (5, 2, 'a2'), "
    "(6, 4, 'a1x'), (7, 3, 'b1'), (8, NULL, 'other'), (9, 8, 'o1')",
    // Cycles 1 -> 2 -> 3 -> 1 and 4 <-> 5.
    "CREATE TABLE edges (src INT, dst INT)",
    "INSERT INTO edges VALUES (1, 2), (2, 3), (3, 1), (3, 4), (4, 5), (5, 4), (6, 7)",
    "CREATE TABLE t3 (k INT, v VARCHAR)",
    "INSERT INTO t3 VALUES (1, 'one'), (2, 'two'), (NULL, 'null'), (2, 'deux')",
    "CREATE TABLE ev (d DATE, n INT)",
    "INSERT INTO ev VALUES (DATE '2024-01-01', 1), (DATE '2024-01-20', 2), (DATE '2024-02-15', 3), "
    "(DATE '2024-03-01', 4), (NULL, 5)",
};

// DuckDB and both sessions run the same text, so a query belongs here only if the two dialects
// give it one meaning; answers particular to PostgreSQL are written out in PostgresOnlySyntax. A
// query with an ORDER BY outside parentheses is compared row by row, so its sort keys must leave
// no ties between different rows, or a correct answer could still differ. The others are compared
// in any order.
const std::vector<std::string> kCases = {
    // WITH RECURSIVE.
    "WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt WHERE n < 10) SELECT n FROM cnt ORDER BY n",
    "WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt WHERE n < 1500) "
    "SELECT count(*), sum(n), min(n), max(n) FROM cnt",
    "WITH RECURSIVE fib(i, a, b) AS (SELECT 1, 0, 1 UNION ALL SELECT i + 1, b, a + b FROM fib WHERE i < 40) "
    "SELECT i, a FROM fib ORDER BY i",
    "WITH RECURSIVE sub(id, name, depth, path) AS (SELECT id, name, 0, name FROM tree WHERE parent IS NULL "
    "UNION ALL SELECT t.id, t.name, s.depth + 1, s.path || '/' || t.name FROM tree t JOIN sub s ON t.parent = s.id) "
    "SELECT * FROM sub ORDER BY path",
    "WITH RECURSIVE up AS (SELECT id, parent FROM tree WHERE id = 6 "
    "UNION ALL SELECT t.id, t.parent FROM tree t, up WHERE t.id = up.parent) SELECT id FROM up ORDER BY id",
    "WITH RECURSIVE reach(n) AS (SELECT 1 UNION SELECT e.dst FROM edges e JOIN reach r ON e.src = r.n) "
    "SELECT n FROM reach ORDER BY n",
    "WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM edges WHERE src = 4 "
    "UNION SELECT e.src, e.dst FROM edges e JOIN r ON e.src = r.b) SELECT * FROM r ORDER BY a, b",
    "WITH RECURSIVE r(n) AS (SELECT * FROM (VALUES (1), (1), (2)) v UNION SELECT n + 1 FROM r WHERE n < 4) "
    "SELECT n FROM r ORDER BY n",
    "WITH RECURSIVE roots AS (SELECT id FROM tree WHERE parent IS NULL), "
    "walk(id, root, d) AS (SELECT id, id, 0 FROM roots UNION ALL "
    "SELECT t.id, w.root, w.d + 1 FROM tree t JOIN walk w ON t.parent = w.id), "
    "sizes AS (SELECT root, count(*) AS c, max(d) AS depth FROM walk GROUP BY root) SELECT * FROM sizes ORDER BY root",
    "WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt WHERE n < 4) "
    "SELECT a.n, b.n FROM cnt a JOIN cnt b ON a.n + 1 = b.n ORDER BY a.n",
    // Filters, column pruning and unions around a recursive query.
    "WITH RECURSIVE sub(id, name, depth) AS (SELECT id, name, 0 FROM tree WHERE parent IS NULL "
    "UNION ALL SELECT t.id, t.name, s.depth + 1 FROM tree t JOIN sub s ON t.parent = s.id) "
    "SELECT name FROM sub WHERE depth = 2 ORDER BY name",
    "WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt WHERE n < 3) "
    "SELECT n FROM cnt UNION ALL SELECT id FROM t1 WHERE id > 5 ORDER BY 1",
    "WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt WHERE n < 7) "
    "SELECT t1.name, cnt.n FROM t1 JOIN cnt ON t1.id = cnt.n WHERE cnt.n % 2 = 1 ORDER BY 2",
    // The static term's INT column keeps its type; n + 1 is cast back to it.
    "WITH RECURSIVE r AS (SELECT id FROM tree WHERE id = 1 UNION ALL SELECT id + 1 FROM r WHERE id < 5) "
    "SELECT id FROM r ORDER BY id",
    "WITH RECURSIVE r(x) AS (SELECT CAST(1.5 AS DOUBLE) UNION ALL SELECT x * 2 FROM r WHERE x < 10) SELECT x FROM r ORDER BY x",
    "WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM (SELECT n FROM cnt) s WHERE n < 5) "
    "SELECT n FROM cnt ORDER BY n",
    "WITH RECURSIVE x AS (SELECT id FROM tree WHERE parent IS NULL) SELECT * FROM x ORDER BY id",
    "SELECT name FROM tree WHERE id IN (WITH RECURSIVE sub AS (SELECT id FROM tree WHERE id = 2 "
    "UNION ALL SELECT t.id FROM tree t JOIN sub ON t.parent = sub.id) SELECT id FROM sub) ORDER BY name",
    "WITH RECURSIVE w(id, lvl) AS (SELECT 1, 0 UNION ALL SELECT t.id, w.lvl + 1 FROM w LEFT JOIN tree t "
    "ON t.parent = w.id WHERE t.id IS NOT NULL) SELECT * FROM w ORDER BY id",
    "WITH RECURSIVE labels(s) AS (SELECT 'a' UNION SELECT CASE WHEN length(s) < 3 THEN s || 'b' ELSE 'a' END "
    "FROM labels) SELECT s FROM labels ORDER BY s",
    // grouping().
    "SELECT grp, val, grouping(grp), grouping(val), grouping(grp, val), grouping(val, grp), count(*) FROM t1 "
    "GROUP BY ROLLUP (grp, val)",
    "SELECT grp, tag, grouping(grp, tag) AS g, sum(amount) FROM t1 JOIN t2 ON t1.id = t2.t1_id "
    "GROUP BY CUBE (grp, tag) HAVING grouping(grp, tag) < 3 ORDER BY g, grp NULLS FIRST, tag NULLS FIRST",
    "SELECT grp, val, grouping(grp) * 10 + grouping(val), max(id) FROM t1 GROUP BY GROUPING SETS ((grp), (val), ())",
    "SELECT grp, grouping(grp), count(*) FROM t1 GROUP BY grp",
    "SELECT grp, count(*) FROM t1 GROUP BY ROLLUP (grp) ORDER BY grouping(grp), grp NULLS FIRST",
    "SELECT grp, val, count(*) FROM t1 GROUP BY grp, ROLLUP (val) HAVING grouping(val) = 1",
    // QUALIFY over select-list aliases.
    "SELECT id, row_number() OVER (PARTITION BY grp ORDER BY id) AS rn FROM t1 QUALIFY rn = 1",
    "SELECT id, val * 2 AS v2, rank() OVER (ORDER BY val NULLS LAST) AS r FROM t1 QUALIFY r > 2 AND v2 > 20",
    "SELECT grp, sum(val) AS s, rank() OVER (ORDER BY sum(val) DESC NULLS LAST) AS r FROM t1 GROUP BY grp "
    "QUALIFY r <= 2",
    "SELECT id, grp, row_number() OVER (PARTITION BY grp ORDER BY id DESC) AS rn FROM t1 "
    "QUALIFY rn = 1 AND sum(val) OVER (PARTITION BY grp) > 10 ORDER BY id",
    // ANY / ALL over subqueries, with NULLs among the rows and in the operand, and no rows.
    "SELECT id, val, val > ALL (SELECT k * 10 FROM t3 WHERE k IS NOT NULL) FROM t1",
    "SELECT id, val, val > ALL (SELECT k * 10 FROM t3), val <= ANY (SELECT k * 10 FROM t3) FROM t1",
    "SELECT id, val < ANY (SELECT amount / 10 FROM t2), val >= ALL (SELECT amount FROM t2 WHERE amount > 1000) FROM t1",
    "SELECT id, val = ALL (SELECT 10), val = ALL (SELECT k * 10 FROM t3 WHERE k = 1), val <> ANY (SELECT k * 10 FROM t3) "
    "FROM t1",
    "SELECT id FROM t1 WHERE val = ANY (SELECT amount / 10 FROM t2)",
    "SELECT id FROM t1 WHERE val <> ALL (SELECT amount / 10 FROM t2 WHERE amount IS NOT NULL)",
    "SELECT id FROM t1 WHERE NOT (val < ANY (SELECT k * 10 FROM t3))",
    "SELECT id FROM t1 WHERE val > ALL (SELECT amount / 10 FROM t2 WHERE t2.t1_id = t1.id)",
    // Constant LIMIT / OFFSET expressions and function syntax.
    "SELECT id FROM t1 ORDER BY id LIMIT 1 + 2",
    "SELECT id FROM t1 ORDER BY id LIMIT 2 * 2 OFFSET 4 - 3",
    "SELECT extract(year FROM DATE '2024-03-05'), EXTRACT(MONTH FROM DATE '2024-03-05'), extract(day FROM DATE "
    "'2024-03-05')",
    "SELECT substring(name FROM 2 FOR 3), substring(name FROM 3), substring(name FOR 2) FROM t1",
    "SELECT trim(BOTH 'x' FROM 'xxhixx'), trim(LEADING 'x' FROM 'xxhixx'), trim(TRAILING 'x' FROM 'xxhixx'), "
    "trim('  y  ')",
    "SELECT position('a' IN name), position('zz' IN 'abc') FROM t1",
    "SELECT [10, 20, 30][2], ([1, 2, 3, 4][2:3])[1], [id, val][2] FROM t1",
    "SELECT 2 ^ 10, 2.0 ^ -1, val ^ 2 FROM t1",
    "SELECT d, count(*) OVER (ORDER BY d RANGE BETWEEN INTERVAL '31 days' PRECEDING AND CURRENT ROW) FROM ev",
    "SELECT d, sum(n) OVER (ORDER BY d RANGE BETWEEN INTERVAL '1' DAY PRECEDING AND INTERVAL '30' DAY FOLLOWING) "
    "FROM ev",
    "SELECT n FROM ev WHERE d >= DATE '2024-03-01' - INTERVAL '45' DAY AND d < DATE '2024-01-01' + INTERVAL '2' MONTH",
    // Row comparisons.
    "SELECT id FROM t1 WHERE (id, val) IN ((1, 10), (2, 20), (3, 30))",
    "SELECT id FROM t1 WHERE (id, grp) NOT IN ((1, 'a'), (4, 'b')) AND grp IS NOT NULL",
    "SELECT id, (grp, id) < ('b', 4), (grp, id) >= ('a', 2), (id, id) = (id, 1), (id, 1) <> (1, 1) FROM t1 "
    "WHERE grp IS NOT NULL",
    "SELECT t1.id, t2.id, count(*) FROM t1 JOIN t2 ON t1.id = t2.t1_id GROUP BY ROLLUP (t1.id, t2.id)",
    "SELECT grp, percentile_cont(0.5) WITHIN GROUP (ORDER BY price), "
    "percentile_cont(0.25) WITHIN GROUP (ORDER BY price DESC) FROM t1 GROUP BY grp",
    // Correlated subqueries.
    "SELECT id, (SELECT sum(amount) FROM t2 WHERE t2.t1_id = t1.id) AS s FROM t1",
    "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND t2.amount > t1.val * 10)",
    "SELECT id FROM t1 WHERE val > (SELECT avg(val) FROM t1 x WHERE x.grp = t1.grp) ORDER BY id",
    "SELECT grp, (SELECT count(*) FROM t1 x WHERE x.grp = t1.grp) FROM t1 GROUP BY ROLLUP (grp)",
    "SELECT grp, count(*) FROM t1 GROUP BY ROLLUP (grp) HAVING count(*) >= (SELECT count(*) FROM t1 x "
    "WHERE x.grp = t1.grp AND x.val > 10)",
    // max(t1.val) inside the subquery is the outer query's aggregate.
    "SELECT grp FROM t1 GROUP BY grp HAVING EXISTS (SELECT 1 FROM t2 WHERE t2.amount > max(t1.val) * 10)",
    // A subquery's planning leaves the outer query's WINDOW clause in place.
    "SELECT id, (SELECT 1), row_number() OVER w FROM t1 WINDOW w AS (ORDER BY id DESC)",
};

// Whether the outermost query orders its rows (an ORDER BY outside parentheses).
bool ordered(const std::string& sql) {
  // Parentheses nested around the current position. In "SELECT id, rank() OVER (ORDER BY val) FROM
  // t1" the ORDER BY is met at depth 1 and does not count, while one at the end of a statement is
  // met at depth 0.
  int depth = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '(') ++depth;
    if (sql[i] == ')') --depth;
    // The match is on text: upper case with a single space, and parentheses inside quoted strings
    // count like the others. Near the end of the string compare() takes only the characters that
    // are left, so this does not read past it. A query written "order by" would be compared in any
    // order, which is the weaker check.
    if (depth == 0 && sql.compare(i, 8, "ORDER BY") == 0) return true;
  }
  return false;
}

// The setup run in a session whose tables hold one row per partition, so that
// joins and aggregations run over several partitions.
void setup_partitioned(const SessionContext& ctx) {
  // A second session loads the tables through SQL and only serves as the source of rows; its
  // batches are cut up and registered in `ctx` under the same names, so the queries need no
  // change.
  SessionContext one;
  for (const auto& s : kSetup) one.sql(s).collect();
  // These must be the tables of kSetup. A name left out would be unknown in the partitioned
  // session, and queries over it would fail there while passing in the other.
  for (const char* name : {"t1", "t2", "t3", "tree", "edges", "ev"}) {
    auto batches = one.sql(std::string("SELECT * FROM ") + name).collect();
    std::vector<std::vector<arrow::RecordBatchPtr>> parts;
    // Each inner vector is a partition with a single one-row batch: the seven rows of t1 become
    // seven partitions, so rows with the same grp start out apart and have to be brought together
    // by the plan.
    for (const auto& b : batches)
      for (int64_t r = 0; r < b->num_rows(); ++r) parts.push_back({b->slice(r, 1)});
    // The schema comes from the first batch, and at() throws when there is none, so a table listed
    // above must give at least one batch.
    ctx.register_table(name, std::make_shared<MemTable>(batches.at(0)->schema(), parts));
  }
}

// Runs the shared cases in DuckDB once and holds two sessions to those answers. The sessions
// differ only in how the tables are laid out, so a failure reported for one of them alone points
// at partitioning rather than at the planning of the SQL.
TEST(PlannerFeatures, MatchesDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  auto expected = testing::run_duckdb(kSetup, kCases);
  // The answers are matched to the queries by position, so a short result would pair them wrongly.
  // Checking here also ends the test before the sessions are built, as a failed ASSERT in the
  // helper returns only from the helper.
  ASSERT_EQ(expected.size(), kCases.size());

  ConfigOptions config;
  // Both sessions get this target; the names they are reported under speak of the stored tables,
  // not of this setting.
  config.execution.target_partitions = 4;
  SessionContext plain(config);
  for (const auto& s : kSetup) plain.sql(s).collect();
  SessionContext partitioned(config);
  setup_partitioned(partitioned);

  // The helper holds plain pointers to the sessions, which live until the end of this test. An
  // engine error in one session is recorded under its name and the loop goes on, while an error
  // from DuckDB ends the comparison.
  testing::expect_sessions_match(expected, kCases, {{"one partition", &plain}, {"many partitions", &partitioned}}, ordered);
}

// Each call builds a session of its own with the default options, so a test may register or change
// tables without another test seeing it.
SessionContext session_with_tables() {
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  return ctx;
}

// Reads the planned schema, so nothing has to be executed. The names are bare: a selected t1.id is
// listed as "id", and only expression names such as "t1.val > ALL (<subquery>)" carry a table in
// their text.
std::vector<std::string> names_of(const DataFrame& df) {
  std::vector<std::string> out;
  for (const auto& f : df.schema().fields()) out.push_back(f.name());
  return out;
}

// Planning and execution both happen inside the try, so callers need not know which of them
// refuses the statement. An empty string means the query ran; searching it for a message finds
// nothing, so the caller's check fails as it should. Exceptions that are not a base::Error pass
// through to the test.
std::string error_of(const SessionContext& ctx, const std::string& sql) {
  try {
    ctx.sql(sql).collect();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// Correlated subqueries in every place the planner takes them become subquery
// expressions with outer references; turning them into joins is the optimizer's.
TEST(PlannerFeatures, CorrelatedSubqueriesArePlannedEverywhere) {
  auto ctx = session_with_tables();
  // Each query puts the correlated subquery in a different place or shape: the select list, ORDER
  // BY, HAVING, a join condition, a nested EXISTS, a derived table inside the subquery, CASE, a
  // window's PARTITION BY, and QUALIFY.
  const std::vector<std::string> cases = {
      "SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) FROM t1",
      "SELECT id FROM t1 ORDER BY (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id), id",
      "SELECT grp, count(*) FROM t1 GROUP BY grp HAVING count(*) > (SELECT count(*) FROM t2 WHERE t2.tag = t1.grp)",
      "SELECT grp, (SELECT count(*) FROM t2 WHERE t2.tag = t1.grp) FROM t1 GROUP BY grp",
      "SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.id = t2.t1_id AND t2.amount > (SELECT min(amount) FROM t2 x "
      "WHERE x.t1_id = t1.id)",
      "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND EXISTS (SELECT 1 FROM t3 "
      "WHERE t3.k = t1.id))",
      "SELECT id, (SELECT max(x.amount) FROM (SELECT amount FROM t2 WHERE t2.t1_id = t1.id) x) FROM t1",
      "SELECT id, CASE WHEN EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id) THEN 'y' ELSE 'n' END FROM t1",
      "SELECT id, sum(val) OVER (PARTITION BY (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id)) FROM t1",
      "SELECT id FROM t1 QUALIFY row_number() OVER (ORDER BY (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id), id) = 1",
  };
  for (const auto& sql : cases) {
    SCOPED_TRACE(sql);
    try {
      // Only the logical plan is taken and nothing is run, so this checks the form the planner
      // gives the subquery, not its answer. A plan in which the subquery had already become a join
      // would hold no outer reference and fail below.
      auto plan = ctx.sql(sql).logical_plan();
      bool outer = false;
      // Two walks are nested: this one goes through the nodes of the outer query looking for
      // expressions with a subquery, and `inner` goes through the nodes of that subquery's plan.
      // They are std::function objects because a lambda needs a name it can capture to call
      // itself.
      std::function<void(const LogicalPlanPtr&)> walk = [&](const LogicalPlanPtr& p) {
        for (const auto& e : p->expressions()) {
          visit_expr(e, [&](const ExprPtr& x) {
            if (x->subquery) {
              std::function<void(const LogicalPlanPtr&)> inner = [&](const LogicalPlanPtr& q) {
                // A reference may sit at any depth of the subquery, for example in a filter under
                // its aggregate, so the inputs are searched as well. Once one is found the flag
                // stays true and the rest is not asked.
                for (const auto& y : q->expressions()) outer = outer || y->contains_outer_reference();
                for (const auto& i : q->inputs) inner(i);
              };
              inner(x->subquery);
            }
            // Returning true lets the visit go on into the expression's children, which is needed
            // for a subquery that is wrapped, such as the EXISTS inside CASE WHEN.
            return true;
          });
        }
        for (const auto& i : p->inputs) walk(i);
      };
      walk(plan);
      // One outer reference anywhere is enough. On failure the plan is printed, which shows what
      // the subquery was turned into.
      EXPECT_TRUE(outer) << plan->display_indent();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // A subquery of a grouped query sees only the grouped columns.
  EXPECT_NE(error_of(ctx, "SELECT grp, (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) FROM t1 GROUP BY grp")
                .find("subquery uses ungrouped column \"t1.id\" from outer query"),
            std::string::npos);
}

// Pairs are compared from the left. For = and <> a differing pair settles the answer whatever the
// NULL is: (1, NULL) = (2, 2) is false and <> is true, but with equal first items the NULL decides
// and the answer is NULL. For < the first unequal pair decides, so (1, NULL) < (2, 0) is true,
// while (1, NULL) < (1, 0) gets as far as the NULL.
TEST(PlannerFeatures, RowComparisonsWithNullsFollowPostgres) {
  auto ctx = session_with_tables();
  auto rows = testing::rows_of(
      ctx.sql("SELECT (1, NULL) = (1, 2), (1, NULL) = (2, 2), (1, NULL) < (2, 0), (1, NULL) < (1, 0), "
              "(1, NULL) <> (2, 2)")
          .collect());
  EXPECT_EQ(testing::compare_rows(testing::parse_rows("NULL|false|true|NULL|true"), rows, true), "");
  // Rows of different length are an error, not false and not NULL.
  EXPECT_NE(error_of(ctx, "SELECT (1, 2) = (1, 2, 3)").find("rows of the same length"), std::string::npos);
}

// Answers as PostgreSQL gives them (DuckDB reads SIMILAR TO patterns as regular
// expressions and has no # operator).
TEST(PlannerFeatures, PostgresOnlySyntax) {
  auto ctx = session_with_tables();
  // SIMILAR TO must match the whole string, so 'abc' fails against 'a' and against '(b|c)%',
  // whereas ~ finds a match anywhere. In it % and _ are wildcards and a dot is an ordinary
  // character. # is exclusive or: 5 # 3 is 101 xor 011, or 6. Adding months keeps within the
  // target month: 2024-01-31 plus a month is 2024-02-29, and 2024-03-31 less 13 months is
  // 2023-02-28. A date plus an interval comes back with a time of day.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 'abc' SIMILAR TO 'abc', 'abc' SIMILAR TO 'a', 'abc' SIMILAR TO '%(b|d)%', 'abc' SIMILAR TO '(b|c)%'",
       "true|false|true|false"},
      {"SELECT 'a.c' SIMILAR TO 'a.c', 'abc' SIMILAR TO 'a.c', 'abc' SIMILAR TO 'a_c', 'aaa' SIMILAR TO 'a+'",
       "true|false|true|true"},
      {"SELECT 'a%c' SIMILAR TO 'a\\%c', 'abc' SIMILAR TO 'a\\%c', 'a%c' SIMILAR TO 'a#%c' ESCAPE '#', "
       "'abc' NOT SIMILAR TO '[a-c]*', NULL SIMILAR TO 'a', 'x' SIMILAR TO NULL",
       "true|false|true|false|NULL|NULL"},
      {"SELECT count(*) FROM t1 WHERE name SIMILAR TO '(a|b|c)%'", "3"},
      {"SELECT 5 # 3, 12 # 12", "6|0"},
      {"SELECT 'abc' ~ 'b', 'abc' ~ '^b', 'ABC' ~* 'b', 'abc' !~ 'z', 'ABC' !~* 'b', NULL ~ 'a'",
       "true|false|true|true|false|NULL"},
      {"SELECT count(*) FROM t1 WHERE name ~ '^[a-c]'", "3"},
      // Intervals added to date and timestamp literals, and days to dates.
      {"SELECT DATE '1998-12-01' - INTERVAL '90' DAY, DATE '1994-01-01' + INTERVAL '1' YEAR, "
       "DATE '2024-01-31' + INTERVAL '1 month', INTERVAL '3' MONTH + DATE '1995-11-30', "
       "DATE '2024-03-31' - INTERVAL '1 year 1 month'",
       "'1998-09-02 00:00:00'|'1995-01-01 00:00:00'|'2024-02-29 00:00:00'|'1996-02-29 00:00:00'|'2023-02-28 00:00:00'"},
      {"SELECT TIMESTAMP '2024-01-15 10:30:00' + INTERVAL '90 minutes' = TIMESTAMP '2024-01-15 12:00:00', "
       "DATE '2024-01-01' + INTERVAL '1 day 2 hours' = TIMESTAMP '2024-01-02 02:00:00'",
       "true|true"},
      {"SELECT d + INTERVAL '10 days', d - INTERVAL '1 week' FROM (VALUES (DATE '2024-01-15')) v (d)",
       "'2024-01-25 00:00:00'|'2024-01-08 00:00:00'"},
      {"SELECT array_length(ARRAY(SELECT id FROM t1 WHERE id < 4)), ARRAY(SELECT id FROM t1 WHERE id = 2)[1]", "3|2"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    try {
      // The wanted text has columns separated by | and, in other tests, rows separated by line
      // breaks. Each of these queries gives a single row, so comparing in order asks nothing extra
      // of them.
      auto rows = testing::rows_of(ctx.sql(sql).collect());
      EXPECT_EQ(testing::compare_rows(testing::parse_rows(want), rows, true), "");
    } catch (const std::exception& e) {
      // Caught per case, so that an engine error in one query is reported under its trace and the
      // remaining ones still run.
      ADD_FAILURE() << e.what();
    }
  }
}

// The planned names show the two paths: = ANY over a subquery is planned and named as IN, while >
// ALL, which has no such form, keeps the comparison. The subquery's own text is replaced by a
// marker, and val is shown with its table.
TEST(PlannerFeatures, AnyAllKeepTheirWrittenName) {
  auto ctx = session_with_tables();
  auto df = ctx.sql("SELECT val > ALL (SELECT k FROM t3), val = ANY (SELECT k FROM t3) FROM t1");
  EXPECT_EQ(names_of(df), (std::vector<std::string>{"t1.val > ALL (<subquery>)", "t1.val IN (<subquery>)"}));
  // A constant expression such as LIMIT 1 + 2 is accepted in the shared cases, but a subquery is
  // not, even one that selects a constant.
  EXPECT_NE(error_of(ctx, "SELECT id FROM t1 LIMIT (SELECT 1)").find("LIMIT and OFFSET must be constant integers"),
            std::string::npos);
}

TEST(PlannerFeatures, InvalidRecursiveQueriesAreRejected) {
  auto ctx = session_with_tables();
  struct E {
    std::string sql;
    // A part of the message, matched by find(), so the wording around it may change without
    // touching the case.
    std::string text;
  };
  // Together these fix what a recursive term may do: refer to its own query once, directly in
  // FROM, without an aggregate, ORDER BY or LIMIT. Outer joins are refused where the reference is
  // on the side that can be filled with NULLs, as in "tree LEFT JOIN t"; the shared cases include
  // "w LEFT JOIN tree", which is accepted. In the last case n < 3 is a boolean, which does not fit
  // the Int64 column, unlike id + 1 for an INT column, which is cast back.
  const std::vector<E> cases = {
      {"WITH RECURSIVE t(n) AS (SELECT n FROM t UNION ALL SELECT 1) SELECT * FROM t",
       "recursive reference to query \"t\" must not appear within its non-recursive term"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT 2 WHERE EXISTS (SELECT 1 FROM t)) SELECT * FROM t",
       "recursive reference to query \"t\" must not appear within a subquery"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT id FROM tree WHERE id IN (SELECT n + 1 FROM t)) "
       "SELECT * FROM t",
       "must not appear within a subquery"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT tree.id FROM tree LEFT JOIN t ON tree.parent = t.n) "
       "SELECT * FROM t",
       "recursive reference to query \"t\" must not appear within an outer join"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT tree.id FROM t FULL JOIN tree ON tree.parent = t.n) "
       "SELECT * FROM t",
       "must not appear within an outer join"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT max(n) + 1 FROM t WHERE n < 5) SELECT * FROM t",
       "aggregate functions are not allowed in a recursive query's recursive term"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT a.n + 1 FROM t a JOIN t b ON a.n = b.n WHERE a.n < 3) "
       "SELECT * FROM t",
       "recursive reference to query \"t\" must not appear more than once"},
      {"WITH RECURSIVE t(n) AS (SELECT n + 1 FROM t) SELECT * FROM t",
       "recursive query \"t\" does not have the form non-recursive-term UNION [ALL] recursive-term"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 3 ORDER BY 1) SELECT * FROM t",
       "ORDER BY in a recursive query"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 3 LIMIT 2) SELECT * FROM t",
       "LIMIT or OFFSET in a recursive query"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n, n FROM t) SELECT * FROM t",
       "different number of columns"},
      {"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n < 3 FROM t WHERE n < 3) SELECT * FROM t",
       "recursive query \"t\" column 1 has type Int64 in non-recursive term"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto err = error_of(ctx, c.sql);
    // A query that is wrongly accepted gives an empty message, printed here as "no error" to tell
    // it from a refusal with other wording.
    EXPECT_NE(err.find(c.text), std::string::npos) << (err.empty() ? "no error" : err);
  }
}

TEST(PlannerFeatures, RecursionStopsWhenTheConsumerDoes) {
  auto ctx = session_with_tables();
  // Without LIMIT this would never end: rounds run only as rows are pulled.
  auto rows = testing::rows_of(
      ctx.sql("WITH RECURSIVE inf(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM inf) SELECT n FROM inf LIMIT 5")
          .collect());
  // Compared in order although the query has no ORDER BY. Each round adds the single row n + 1
  // after the row it came from, so the rows are expected in the order they were made.
  EXPECT_EQ(testing::compare_rows(testing::parse_rows("1\n2\n3\n4\n5"), rows, true), "");
}

TEST(PlannerFeatures, RecursiveQueryShowsInExplain) {
  auto ctx = session_with_tables();
  auto batches = ctx.sql(
                        "EXPLAIN WITH RECURSIVE cnt(n) AS (SELECT 1 UNION SELECT n + 1 FROM cnt WHERE n < 3) "
                        "SELECT n FROM cnt")
                     .collect();
  std::string text;
  // Each cell of the answer is joined into one text, so the search below does not depend on which
  // row holds the logical and which the physical plan.
  for (const auto& row : testing::rows_of(batches))
    for (const auto& c : row) text += c.text + "\n";
  // The recursive query must appear in both plans. The reference to cnt inside it is a table scan
  // in the logical plan and becomes a WorkTableExec in the physical one. is_distinct=true comes
  // from writing UNION without ALL.
  for (const char* want : {"RecursiveQuery: name=cnt, is_distinct=true", "TableScan: cnt",
                           "RecursiveQueryExec: name=cnt, is_distinct=true", "WorkTableExec: name=cnt"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing from\n" << text;
  }
}

// A memory table of one Int64 column "x" holding 0 .. n-1.
TableProviderPtr numbers(int64_t n) {
  // The last argument marks the column as not nullable, which holds because the loop appends a
  // value for each row.
  auto schema = arrow::schema({arrow::field("x", arrow::int64(), false)});
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) b.append(i);
  auto batch = arrow::RecordBatch::make(schema, {b.finish()}, n);
  // The outer vector is the list of partitions and the inner one a partition's batches, so
  // {{batch}} is one partition with one batch.
  return std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}});
}

TEST(PlannerFeatures, RecursiveQueryMemoryIsAccountedAndReleased) {
  // With 0 to 99999 in the table, the recursive term gives 1, 2 and 3 from the rows below 3. UNION
  // has seen them all, so the next round has no input and the count stays at 100000. To know that,
  // the query must remember every row it has returned, and that memory is what this test measures.
  const std::string sql =
      "WITH RECURSIVE r(x) AS (SELECT x FROM big UNION SELECT x + 1 FROM r WHERE x < 3) SELECT count(*) FROM r";
  {
    // 1 << 30 bytes is 1 GiB, ample for this query, so this half checks the answer and that
    // nothing stays reserved after it.
    auto pool = std::make_shared<GreedyMemoryPool>(size_t{1} << 30);
    SessionContext ctx(ConfigOptions{}, pool);
    ctx.register_table("big", numbers(100000));
    auto rows = testing::rows_of(ctx.sql(sql).collect());
    EXPECT_EQ(testing::compare_rows(testing::parse_rows("100000"), rows, true), "");
    // Checked while the session is still alive: the reservation must end with the query and not
    // wait for the session to be destroyed.
    EXPECT_EQ(pool->reserved(), 0u);
  }
  {
    // The rows already seen by UNION do not fit: the query fails and gives back what it held.
    auto pool = std::make_shared<GreedyMemoryPool>(size_t{1} << 20);
    // The pool has 1,048,576 bytes and the 100000 Int64 values alone take 800,000, which leaves
    // little for anything else kept to recognise repeated rows. A smaller table might fit and
    // would then leave the failing path untested.
    SessionContext ctx(ConfigOptions{}, pool);
    ctx.register_table("big", numbers(100000));
    auto err = error_of(ctx, sql);
    EXPECT_NE(err.find("Resources exhausted"), std::string::npos) << (err.empty() ? "no error" : err);
    // By now the exception has been caught in error_of and the running plan has been unwound, so a
    // reservation still counted here would be a leak on the error path.
    EXPECT_EQ(pool->reserved(), 0u);
  }
}

// EXPLAIN ANALYZE runs the plan and shows what every node handed on.
TEST(PlannerFeatures, ExplainAnalyzeCountsEveryOperatorsRows) {
  SessionContext ctx;
  ctx.register_table("big", numbers(1000));
  // Runs the statement under EXPLAIN ANALYZE and joins the second column of the answer's
  // two-column rows, which holds the plan text.
  auto plan_text = [&](const std::string& sql) {
    std::string text;
    for (const auto& row : testing::rows_of(ctx.sql("EXPLAIN ANALYZE " + sql).collect()))
      if (row.size() == 2) text += row[1].text;
    return text;
  };
  // Finds the first line that mentions `node` and returns its row count as text, or a word saying
  // what was absent. "missing" means the operator is not in the plan, "no metrics" that it is
  // there without counts; the work table check below needs the two kept apart. As it takes the
  // first match, a name that is part of an earlier operator's line would give that line's count.
  auto metrics_of = [](const std::string& text, const std::string& node) {
    auto line_start = text.find(node);
    if (line_start == std::string::npos) return std::string("missing");
    auto line_end = text.find('\n', line_start);
    // If the node is on the last line, line_end is npos and the length becomes huge; substr cuts
    // it to what is left, so the line is still read whole.
    auto line = text.substr(line_start, line_end - line_start);
    auto m = line.find("metrics=[output_rows=");
    // The searched text is 21 characters long, so the number starts at m + 21 and ends before the
    // next comma. With m = 30 and the comma at 54, three characters are taken from position 51,
    // such as "100". Changing the searched text means changing both 21s.
    return m == std::string::npos ? std::string("no metrics") : line.substr(m + 21, line.find(',', m) - m - 21);
  };
  // Of the values 0 to 999, those ending in 3 are 100, which is the count expected of the filter
  // below.
  std::string text = plan_text("SELECT count(*) FROM big WHERE x % 10 = 3");
  // Every node line carries its counts; the filter kept a tenth of the rows.
  for (std::size_t at = 0, end; at < text.size() && (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    // The loop visits only lines that end in a line break, so text after the last break is not
    // held to the rule that a line carries metrics.
    auto line = text.substr(at, end - at);
    EXPECT_NE(line.find("metrics=[output_rows="), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(metrics_of(text, "FilterExec"), "100") << text;
  EXPECT_NE(text.find("output_rows=1"), std::string::npos) << text;

  // A recursive query binds its work table inside the wrapped plan and still runs.
  text = plan_text("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r");
  // One row from the static term and four from the rounds for n = 1 to 4 make five.
  EXPECT_EQ(metrics_of(text, "RecursiveQueryExec"), "5") << text;
  // The work table must be in the plan but without counts; if it were absent, metrics_of would
  // return "missing" and this would fail.
  EXPECT_EQ(metrics_of(text, "WorkTableExec"), "no metrics") << text;
  // The leading line break ties the match to the start of a line, so an operator's own
  // "metrics=[output_rows=5" cannot satisfy it.
  EXPECT_NE(text.find("\noutput_rows=5"), std::string::npos) << text;
}

// grouping() tells which columns a grouping set has rolled up, so it has meaning only for columns
// that are grouped by and only after grouping. The three refusals are a column outside GROUP BY, a
// query without GROUP BY, and a use in WHERE, which is evaluated before groups exist.
TEST(PlannerFeatures, GroupingNeedsGroupingExpressions) {
  auto ctx = session_with_tables();
  EXPECT_NE(error_of(ctx, "SELECT grp, grouping(val) FROM t1 GROUP BY ROLLUP (grp)")
                .find("arguments to GROUPING must be grouping expressions"),
            std::string::npos);
  EXPECT_NE(error_of(ctx, "SELECT grouping(grp) FROM t1").find("grouping() requires a GROUP BY clause"),
            std::string::npos);
  EXPECT_NE(error_of(ctx, "SELECT id FROM t1 WHERE grouping(grp) = 0").find("grouping()"), std::string::npos);
}

TEST(PlannerFeatures, RepeatedSelectItemsGetUniqueNames) {
  auto ctx = session_with_tables();
  struct C {
    std::string sql;
    std::vector<std::string> names;
  };
  // A repeated name gets the first free suffix: in "1 AS x_1, 1 AS x, 2 AS x" the second x cannot
  // become x_1, which is taken, and becomes x_2. An alias takes part like any other name, so NULL
  // AS a leaves the next NULL without a suffix. Columns of different tables are not repeats: t1.id
  // and t2.id both stay "id".
  const std::vector<C> cases = {
      {"SELECT NULL, NULL, NULL", {"Null(NULL)", "Null(NULL)_1", "Null(NULL)_2"}},
      {"SELECT 1, 1", {"Int64(1)", "Int64(1)_1"}},
      {"SELECT NULL AS a, NULL", {"a", "Null(NULL)"}},
      {"SELECT id, id, name FROM t1", {"id", "id_1", "name"}},
      {"SELECT 1 AS x_1, 1 AS x, 2 AS x", {"x_1", "x", "x_2"}},
      {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.id = t2.t1_id", {"id", "id"}},
      {"SELECT * FROM (SELECT NULL, NULL) s", {"Null(NULL)", "Null(NULL)_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      auto df = ctx.sql(c.sql);
      EXPECT_EQ(names_of(df), c.names);
      auto batches = df.collect();
      ASSERT_FALSE(batches.empty());
      // The names are checked twice, in the plan above and in the batches here, since execution
      // builds schemas of its own and could lose the suffix.
      EXPECT_EQ(batches[0]->schema()->field_names(), c.names);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Builds the operator directly, without SQL. The names of a union come from its first input, while
// a column is nullable as soon as it is nullable in one of them, since that input may hand on a
// NULL.
TEST(PlannerFeatures, UnionExecIsNullableWhereAnyInputIs) {
  auto non_null = arrow::schema({arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::utf8(), false)});
  auto nullable = arrow::schema({arrow::field("x", arrow::int64(), true), arrow::field("y", arrow::utf8(), false)});
  // The inputs have no partitions and no rows; only their schemas matter, and the union is never
  // run.
  auto left = std::make_shared<MemoryExec>(std::vector<std::vector<arrow::RecordBatchPtr>>{}, non_null, std::nullopt);
  auto right = std::make_shared<MemoryExec>(std::vector<std::vector<arrow::RecordBatchPtr>>{}, nullable, std::nullopt);
  // Both orders are tried, because a union that simply copied its first input's schema would pass
  // with the nullable input first and fail only with it second.
  for (const auto& inputs : {std::vector<ExecutionPlanPtr>{left, right}, std::vector<ExecutionPlanPtr>{right, left}}) {
    UnionExec u(inputs);
    auto s = u.schema();
    EXPECT_EQ(s->field_names(), inputs[0]->schema()->field_names());
    EXPECT_TRUE(s->field(0)->nullable());
    EXPECT_FALSE(s->field(1)->nullable());
  }
}

TEST(PlannerFeatures, UnionWithNullLiteralIsNullableThroughEveryOperator) {
  SessionContext ctx;
  // The column is declared not nullable, so a NULL in an answer can come only from the other side
  // of the union or from the outer join, and the operators above must not carry this flag on.
  auto schema = arrow::schema({arrow::field("a", arrow::int64(), false)});
  arrow::Int64Builder b;
  b.append_values(std::vector<int64_t>{1, 2});
  auto batch = arrow::RecordBatch::make(schema, {b.finish()}, 2);
  ctx.register_table("nn",
                     std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}}));
  // Each case ends in an ORDER BY because rows are compared in order. Without a NULLS clause an
  // ascending sort puts NULL last. The two NULLs of the grouped case fall into one group with a
  // count of 2, and in the join NULL equals nothing, which gives NULL|NULL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT a FROM nn UNION ALL SELECT NULL ORDER BY 1", "1\n2\nNULL"},
      {"SELECT NULL UNION ALL SELECT a FROM nn ORDER BY 1 NULLS FIRST", "NULL\n1\n2"},
      {"SELECT a FROM (SELECT a FROM nn UNION ALL SELECT NULL) u WHERE a IS NULL OR a > 1 ORDER BY a", "2\nNULL"},
      {"SELECT a, count(*) FROM (SELECT a FROM nn UNION ALL SELECT NULL UNION ALL SELECT NULL) u GROUP BY a "
       "ORDER BY a",
       "1|1\n2|1\nNULL|2"},
      {"SELECT u.a, nn.a FROM (SELECT a FROM nn UNION ALL SELECT NULL) u LEFT JOIN nn ON u.a = nn.a ORDER BY 1",
       "1|1\n2|2\nNULL|NULL"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    auto df = ctx.sql(sql);
    // Nullability is checked in three places that compute it separately: the logical schema here,
    // the schema of each batch, and the physical plan. A disagreement would mean that some step
    // still promises a column without NULLs while one is passing through it.
    EXPECT_TRUE(df.schema().field(0).field->nullable());
    auto batches = df.collect();
    for (const auto& batch : batches) EXPECT_TRUE(batch->schema()->field(0)->nullable());
    auto physical = df.create_physical_plan();
    EXPECT_TRUE(physical->schema()->field(0)->nullable());
    EXPECT_EQ(testing::compare_rows(testing::parse_rows(want), testing::rows_of(batches), true), "");
  }
}

// A written list of numbers is planned as the one constant its make_array call folds
// to; every list keeps the type, the values and the column name of that call, as do
// the lists that still go through the call (NULL items, nested, empty, text, decimals
// of scale 0 or past Int64, a doubled sign).
TEST(PlannerFeatures, WrittenListsKeepTheTypeValuesAndNameOfTheirCall) {
  SessionContext ctx;
  struct C {
    std::string list;
    std::string name;
    std::string type;
    std::string value;
    // False still requires the same name, type and value as written in the case; only the planned
    // form differs.
    bool constant;  // planned as one list constant
  };
  // The names follow how each number was read, the type follows the whole list: 1 next to 0.5 is
  // named Int64(1) but stored as 1.0. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // the value becomes ...992 while the name keeps all its digits. In -9223372036854775808 the
  // digits without their sign are one past the largest Int64, so the item is a decimal and so is
  // the list's type.
  const std::vector<C> cases = {
      {"[0.5, 1.5]", "make_array(Float64(0.5), Float64(1.5))", "List(Float64)", "[0.5, 1.5]", true},
      {"[1, 2, 3]", "make_array(Int64(1), Int64(2), Int64(3))", "List(Int64)", "[1, 2, 3]", true},
      {"[1, 0.5, -2]", "make_array(Int64(1), Float64(0.5), Int64(-2))", "List(Float64)", "[1.0, 0.5, -2.0]", true},
      {"[-0.0, -0, -0e0, +1.25, 1e-3, 2.5E+2]",
       "make_array(Float64(0.0), Int64(0), Float64(-0.0), Float64(1.25), Float64(0.001), Float64(250.0))",
       "List(Float64)", "[0.0, 0.0, -0.0, 1.25, 0.001, 250.0]", true},
      {"[0.30000000000000004, 2.5e-5, 123456789.987654321, -0.0123]",
       "make_array(Float64(0.30000000000000004), Float64(2.5e-05), Float64(123456789.98765433), Float64(-0.0123))",
       "List(Float64)", "[0.30000000000000004, 2.5e-05, 123456789.98765433, -0.0123]", true},
      {"[9007199254740993, 0.5]", "make_array(Int64(9007199254740993), Float64(0.5))", "List(Float64)",
       "[9007199254740992.0, 0.5]", false},
      {"[0.1234567890123456789012345678901234567890, 1]", "make_array(Float64(0.12345678901234568), Int64(1))",
       "List(Float64)", "[0.12345678901234568, 1.0]", false},
      {"[0.1, NULL]", "make_array(Float64(0.1), Null(NULL))", "List(Float64)", "[0.1, null]", false},
      {"[[1.5, 2.5], [3.5]]", "make_array(make_array(Float64(1.5), Float64(2.5)), make_array(Float64(3.5)))",
       "List(List(Float64))", "[[1.5, 2.5], [3.5]]", false},
      {"[]", "make_array()", "List(Null)", "[]", false},
      {"['a', 'b']", "make_array(Utf8(\"a\"), Utf8(\"b\"))", "List(Utf8)", "[a, b]", false},
      {"[5., 1.5]", "make_array(Decimal128(1, 0)(5), Float64(1.5))", "List(Float64)", "[5.0, 1.5]", false},
      {"[-9223372036854775808, 1]", "make_array(Decimal128(38, 0)(-9223372036854775808), Int64(1))",
       "List(Decimal128(38, 0))", "[-9223372036854775808, 1]", false},
      {"[- -0.5, 1.5]", "make_array(Decimal128(2, 1)(0.5), Float64(1.5))", "List(Float64)", "[0.5, 1.5]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    try {
      auto df = ctx.sql("SELECT " + c.list);
      EXPECT_EQ(names_of(df), std::vector<std::string>{c.name});
      const auto& planned = df.logical_plan()->exprs.at(0);
      // Being a literal is not enough: list_call must be set too, which marks a constant that
      // stands for a written list. Comparing the pair with the expected flag makes the test fail
      // both when a list is not folded and when one is folded unexpectedly.
      EXPECT_EQ(planned->kind == ExprKind::Literal && planned->list_call, c.constant) << planned->to_string();
      auto batches = df.collect();
      ASSERT_EQ(batches.size(), 1u);
      // The name must survive execution, where the make_array call of the name may no longer exist
      // as a call.
      EXPECT_EQ(batches[0]->schema()->field(0)->name(), c.name);
      EXPECT_EQ(batches[0]->column(0)->type()->to_string(), c.type);
      EXPECT_EQ(arrow::format_value(*batches[0]->column(0), 0), c.value);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // The sign of a zero: a decimal zero has none, a float's is kept.
  auto zeros = ctx.sql("SELECT [-0.0, -0e0]").collect();
  // The slice is kept in a variable because `items` below is a reference into it; taking the
  // reference from a temporary would leave it dangling.
  const auto slice = zeros.at(0)->column(0)->as<arrow::ListArray>().value_slice(0);
  const auto& items = slice->as<arrow::Float64Array>();
  // signbit is needed because 0.0 == -0.0 is true, so comparing the values could not tell the two
  // apart.
  EXPECT_FALSE(std::signbit(items.value(0)));
  EXPECT_TRUE(std::signbit(items.value(1)));
  // Numbers that do not read refuse the statement as before.
  EXPECT_NE(error_of(ctx, "SELECT [1e400, 0.5]").find("Cannot parse 1e400 as a number"), std::string::npos);
  // 1e400 is too large for a double and 1e-310 lies below its smallest normal value; both are
  // refused, instead of becoming infinity or a number with lost digits.
  EXPECT_NE(error_of(ctx, "SELECT [1e-310, 0.5]").find("Cannot parse 1e-310 as a number"), std::string::npos);
}

// A list constant where the call stood: cast by the functions and operators it
// meets, compared, grouped by, in VALUES and in a frame bound, with the call's names.
TEST(PlannerFeatures, WrittenListsMeetOperatorsAsTheirCallDid) {
  SessionContext ctx;
  struct C {
    std::string sql;
    std::vector<std::string> names;
    // Only row 0 of the first batch is read, so a query with more rows needs an ORDER BY that
    // settles which one comes first.
    std::vector<std::string> values;  // the first row
  };
  // Appending 3.5 to integers gives Decimal128(20, 1): 19 digits for an Int64 and one after the
  // point, while joining with [0.5] gives Float64, since a fraction inside a list is read as a
  // double. In the VALUES case both lists become lists of doubles, so [2, 3] prints as [2.0, 3.0].
  // Subscripts count from 1: [0.5, 1.5][2] is 1.5.
  const std::vector<C> cases = {
      {"SELECT array_append([1, 2], 3.5), arrow_typeof(array_append([1, 2], 3.5))",
       {"array_append(make_array(Int64(1), Int64(2)), Decimal128(2, 1)(3.5))",
        "arrow_typeof(array_append(make_array(Int64(1), Int64(2)), Decimal128(2, 1)(3.5)))"},
       {"[1.0, 2.0, 3.5]", "List(Decimal128(20, 1))"}},
      {"SELECT [1, 2] || [0.5], arrow_typeof([1, 2] || [0.5])",
       {"array_concat(make_array(Int64(1), Int64(2)), make_array(Float64(0.5)))",
        "arrow_typeof(array_concat(make_array(Int64(1), Int64(2)), make_array(Float64(0.5))))"},
       {"[1.0, 2.0, 0.5]", "List(Float64)"}},
      {"SELECT [1.5, 2.5] = [1.5, 2.5], [1, 2] = [1.0, 2.0]",
       {"make_array(Float64(1.5), Float64(2.5)) = make_array(Float64(1.5), Float64(2.5))",
        "make_array(Int64(1), Int64(2)) = make_array(Float64(1.0), Float64(2.0))"},
       {"true", "true"}},
      {"SELECT [1.5, 2.5] AS v, count(*) FROM (VALUES (1), (2)) t(x) GROUP BY [1.5, 2.5]",
       {"v", "count(*)"},
       {"[1.5, 2.5]", "2"}},
      {"SELECT count([1, 2]) FROM (VALUES (1), (2)) t(x)", {"count(make_array(Int64(1), Int64(2)))"}, {"2"}},
      {"SELECT * FROM (VALUES ([0.5, 1.5]), ([2, 3])) t(v) ORDER BY v[1] DESC", {"v"}, {"[2.0, 3.0]"}},
      {"SELECT [0.5, 1.5][2], array_length([1, 2, 3])",
       {"array_element(make_array(Float64(0.5), Float64(1.5)), Int64(2))",
        "array_length(make_array(Int64(1), Int64(2), Int64(3)))"},
       {"1.5", "3"}},
      {"SELECT x FROM (VALUES (1), (2)) t(x) ORDER BY [0.5, x][2] DESC", {"x"}, {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      auto df = ctx.sql(c.sql);
      EXPECT_EQ(names_of(df), c.names);
      auto batches = df.collect();
      ASSERT_FALSE(batches.empty());
      EXPECT_EQ(batches[0]->schema()->field_names(), c.names);
      std::vector<std::string> row;
      for (int i = 0; i < batches[0]->num_columns(); ++i) row.push_back(arrow::format_value(*batches[0]->column(i), 0));
      EXPECT_EQ(row, c.values);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // A frame bound has to be a number or an interval. The list is now a literal as well, so being a
  // literal must not be enough for it to be accepted here.
  EXPECT_NE(error_of(ctx, "SELECT x, count(*) OVER (ORDER BY x ROWS BETWEEN [1] PRECEDING AND CURRENT ROW) FROM "
                          "(VALUES (1)) t(x)")
                .find("Window frame bounds must be literals"),
            std::string::npos);
}

// An ORDER BY call names a select-list column first, an input column only when no
// output column has that name.
TEST(PlannerFeatures, OrderByCallsReadOutputNamesBeforeInputColumns) {
  auto ctx = session_with_tables();
  struct C {
    std::string sql;
    std::vector<std::string> names;
  };
  // In the first case val is -id, so abs(val) is largest for ids 7 and 6, grace and frank; reading
  // the input column instead would put frank first with 60. The second selects no val, so the
  // input column is used. In the third the subquery's three smallest amounts, 100, 200 and 300,
  // belong to t1_id 1, 1 and 2, which are alice and bob.
  const std::vector<C> cases = {
      {"SELECT name, -id AS val FROM t1 ORDER BY abs(val) DESC, name LIMIT 2", {"grace", "frank"}},
      {"SELECT name FROM t1 ORDER BY abs(val) DESC NULLS LAST LIMIT 1", {"frank"}},
      {"SELECT name FROM t1 WHERE id IN (SELECT t1_id FROM t2 ORDER BY abs(amount) LIMIT 3) ORDER BY name",
       {"alice", "bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> got;
    // Batches are read in the order they arrive and their first column is joined into one list, so
    // the result does not depend on how the rows were split into batches.
    for (const auto& b : ctx.sql(c.sql).collect())
      for (int64_t i = 0; i < b->num_rows(); ++i) got.push_back(arrow::format_value(*b->column(0), i));
    EXPECT_EQ(got, c.names);
  }
}


// Long IN lists of constants are held packed, from the tokens to the filter; their
// answers are DuckDB's, with NULLs on either side, NOT IN, duplicates, negative
// numbers, numbers with a fraction and lists compared with columns of other types.
// Lists the packed form does not take (numbers with and without a fraction
// together, expressions) answer as before.
const std::vector<std::string> kInListSetup = {
    "CREATE TABLE il (v BIGINT, i INT, w VARCHAR, d DECIMAL(10, 2), f DOUBLE)",
    "INSERT INTO il VALUES (1, 1, 'a', 1.00, 1.0), (2, 2, 'b', 2.50, 2.5), (3, 3, 'c', 3.00, 3.0), "
    "(-4, -4, 'dd', -4.00, -4.0), (NULL, NULL, NULL, NULL, NULL), (1000, 1000, 'zz', 1000.00, 1000.0), "
    "(7, 7, 'a', 7.00, 7.5)",
    "INSERT INTO il VALUES (8, 8, 'e', 8.00, CAST('NaN' AS DOUBLE)), (9, 9, 'f', 9.00, CAST('-0' AS DOUBLE))",
    "CREATE TABLE ilx (id BIGINT, dt DATE, b BYTEA)",
    "INSERT INTO ilx VALUES (1, DATE '2024-01-02', CAST('a' AS BYTEA)), (2, DATE '2024-03-05', CAST('bb' AS BYTEA)), "
    "(3, NULL, NULL), (4, DATE '1999-12-31', CAST('zz' AS BYTEA))",
};

// The items, then forty that match no row.
std::string padded(const std::string& items, bool texts = false) {
  // The numbers run from 5000 to 5273 in steps of 7, above the largest value in the setup's
  // tables, and the texts are 'pad0' to 'pad39'. `items` must not be empty, or the list would
  // start with a comma. It is the length that gets a list packed: the two-item NOT IN over b
  // further down is expected to stay unpacked.
  std::string s = items;
  for (int k = 0; k < 40; ++k) s += texts ? fmt::format(", 'pad{}'", k) : fmt::format(", {}", 5000 + k * 7);
  return s;
}

// The items, then forty numbers with a fraction that match no row.
std::string padded_fractions(const std::string& items) {
  std::string s = items;
  // Even steps end in .25 and odd ones in .5, giving 5000.25, 5007.5, 5014.25 and so on, so the
  // list mixes numbers of one and two decimals and has to find a type that holds them all.
  for (int k = 0; k < 40; ++k) s += fmt::format(", {}.{}", 5000 + k * 7, k % 2 == 0 ? "25" : "5");
  return s;
}

// The quoted items, then forty quoted dates or integers that match no row.
std::string padded_dates(const std::string& items) {
  std::string s = items;
  // The dates go from 2030-06-15 to 2069-06-15, later than those in the setup. Only the year
  // changes, so each of them is valid.
  for (int k = 0; k < 40; ++k) s += fmt::format(", '{}-06-15'", 2030 + k);
  return s;
}
std::string padded_integer_texts(const std::string& items) {
  std::string s = items;
  for (int k = 0; k < 40; ++k) s += fmt::format(", '{}'", 5000 + k * 7);
  return s;
}

// Searches the node's expressions and then its inputs, since the list may sit in a projection or
// in a filter further down. A packed list is an InList whose in_values is set; one planned item by
// item leaves that pointer null.
bool holds_packed_in_list(const LogicalPlanPtr& plan) {
  bool found = false;
  std::vector<ExprPtr> exprs = plan->expressions();
  for (const auto& e : exprs) {
    visit_expr(e, [&](const ExprPtr& x) {
      found = found || (x->kind == ExprKind::InList && x->in_values != nullptr);
      // Returning false once a packed list is found stops the visit from going deeper; the flag is
      // never cleared again.
      return !found;
    });
  }
  for (const auto& in : plan->inputs) found = found || holds_packed_in_list(in);
  return found;
}

TEST(PlannerFeatures, LongInListsAnswerAsDuckDb) {
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  struct C {
    std::string sql;
    // Whether the logical plan must hold a packed list. It is checked apart from the answer,
    // because a list that quietly falls back to single items would still give the right rows.
    bool packed;
  };
  // Puts the predicate in the select list next to v, so false and NULL stay different in the
  // answer; a WHERE would drop both.
  auto sel = [](const std::string& p) { return "SELECT v, " + p + " AS r FROM il"; };
  // A NULL in the list turns each "not found" into NULL: v IN (1, NULL, ...) is true for 1 and
  // NULL for the rest, and NOT IN is false for 1 and NULL for the rest, so the count with NOT IN
  // in WHERE is 0. The -0 row of f must equal a 0 in the list. Mixing 7.5 with whole numbers, as
  // padded() does after a fraction, gives a list that is not packed.
  const std::vector<C> cases = {
      {sel("v IN (" + padded("1, 3, -4, 3, 1") + ")"), true},
      {sel("v IN (" + padded("1, NULL") + ")"), true},
      {sel("v NOT IN (" + padded("1, NULL") + ")"), true},
      {sel("v NOT IN (" + padded("1, 3, - 4") + ")"), true},
      {sel("i IN (" + padded("1, -4") + ")"), true},
      {sel("i NOT IN (" + padded("2, 1000") + ")"), true},
      {sel("d IN (" + padded("1, 3, -4") + ")"), true},
      {sel("f IN (" + padded("1, 3, 1000") + ")"), true},
      {sel("f IN (" + padded("0, -4") + ")"), true},
      {sel("f NOT IN (" + padded("0, 1, NULL") + ")"), true},
      {sel("w IN (" + padded("'a', 'dd', NULL", true) + ")"), true},
      {sel("w NOT IN (" + padded("'a', 'b'", true) + ")"), true},
      {sel("3 IN (" + padded("1, 3") + ")"), true},
      {sel("NULL IN (" + padded("1, 3") + ")"), true},
      {sel("v + 1 IN (" + padded("2, 4") + ")"), true},
      {"SELECT count(*) FROM il WHERE v IN (" + padded("1, 2, 7, 1000") + ")", true},
      {"SELECT count(*) FROM il WHERE v NOT IN (" + padded("1, NULL") + ")", true},
      {"SELECT count(*) FROM il WHERE w IN (" + padded("'a', 'zz'", true) + ") AND v > 1", true},
      {"SELECT v FROM il WHERE v IN (" + padded("9223372036854775807, -9223372036854775807, 3") + ")", true},
      // Numbers with a fraction: one decimal array of their widest type.
      {sel("d IN (" + padded_fractions("2.50, 7.0, -4.000, NULL") + ")"), true},
      {sel("d NOT IN (" + padded_fractions("2.5, 1.00") + ")"), true},
      {sel("f IN (" + padded_fractions("7.5, 2.5, -0.0, 1.000") + ")"), true},
      {sel("f NOT IN (" + padded_fractions("7.5, NULL") + ")"), true},
      {sel("v IN (" + padded_fractions("1.0, 3.00, 2.5, -4.0") + ")"), true},
      {sel("i NOT IN (" + padded_fractions("1.0, .5") + ")"), true},
      {"SELECT count(*) FROM il WHERE d IN (" + padded_fractions("1.000, 9.00, 1000.0000001") + ")", true},
      // Quoted items read as the column's type: dates, integers, bytes.
      {"SELECT id FROM ilx WHERE dt IN (" + padded_dates("'2024-01-02', '1999-12-31'") + ")", true},
      {"SELECT id, dt NOT IN (" + padded_dates("'2024-03-05'") + ") AS r FROM ilx", true},
      {"SELECT id FROM ilx WHERE id IN (" + padded_integer_texts("'1', '4'") + ")", true},
      {"SELECT id, id NOT IN (" + padded_integer_texts("'2'") + ") AS r FROM ilx", true},
      {"SELECT id, b IN (" + padded("'a', 'zz'", true) + ") AS r FROM ilx", true},
      {"SELECT id, b NOT IN (" + padded("'a', 'zz'", true) + ") AS r FROM ilx", true},
      {"SELECT id FROM ilx WHERE b NOT IN (" + padded("'bb'", true) + ")", true},
      {"SELECT id FROM ilx WHERE b NOT IN ('a', 'bb')", false},
      // Not packed: the items plan one by one.
      {sel("d IN (" + padded("2.50, 7") + ")"), false},
      {sel("f IN (" + padded("7.5, 1") + ")"), false},
      {sel("f NOT IN (" + padded("7.5, -0.0, 1") + ")"), false},
      {sel("f IN (" + padded("CAST('NaN' AS DOUBLE), 1") + ")"), false},
      {"SELECT count(*) FROM il WHERE f NOT IN (" + padded("CAST('NaN' AS DOUBLE), 0") + ")", false},
  };
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(c.sql);
  auto expected = testing::run_duckdb(kInListSetup, queries);
  ASSERT_EQ(expected.size(), cases.size());
  ConfigOptions config;
  config.execution.target_partitions = 4;
  SessionContext ctx(config);
  for (const auto& s : kInListSetup) ctx.sql(s).collect();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    ASSERT_FALSE(expected[i].error) << *expected[i].error;
    auto df = ctx.sql(cases[i].sql);
    // The plan is looked at before the rows are compared, so a wrong form and a wrong answer are
    // reported separately for the same query.
    EXPECT_EQ(holds_packed_in_list(df.logical_plan()), cases[i].packed);
    // These queries have no ORDER BY and run with four target partitions, so their rows are
    // compared in any order.
    auto diff = testing::compare_rows(expected[i].rows, testing::rows_of(df.collect()), false);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// x = ANY([...]) and x <> ALL([...]) of many integers are read as the IN and NOT IN
// lists of their items, packed: the answers of those lists, NULLs on the left
// included, over columns of each type; another comparison keeps its array.
TEST(PlannerFeatures, AnyOfManyIntegersIsAPackedInList) {
  SessionContext ctx;
  for (const auto& s : kInListSetup) ctx.sql(s).collect();
  // The smallest item is -4 and the largest 5273, the last one padded() adds; the two range cases
  // below are built on that.
  const std::string items = padded("1, 3, -4, 1000");
  struct C {
    std::string any;
    // A plain query with the same meaning, run in the same session, whose rows are the expected
    // ones; DuckDB is not needed here.
    std::string in;
    bool packed;
  };
  // v has no repeated value and a single NULL in this table, so ORDER BY v fixes the order
  // completely and the rows can be compared one by one.
  auto sel = [](const std::string& p) { return "SELECT v, " + p + " AS r FROM il ORDER BY v"; };
  // Only = ANY (or SOME) and <> ALL mean the same as a list. v < ANY holds when v is below the
  // largest item and v >= ALL when it is at least the largest, so both reduce to a comparison with
  // 5273 and stay unpacked.
  const std::vector<C> cases = {
      {sel("v = ANY([" + items + "])"), sel("v IN (" + items + ")"), true},
      {sel("v <> ALL([" + items + "])"), sel("v NOT IN (" + items + ")"), true},
      {sel("i = SOME([" + items + "])"), sel("i IN (" + items + ")"), true},
      {sel("d = ANY([" + items + "])"), sel("d IN (" + items + ")"), true},
      {sel("f <> ALL([" + items + "])"), sel("f NOT IN (" + items + ")"), true},
      {sel("v < ANY([" + items + "])"), sel("v < 5273"), false},
      {sel("v >= ALL([" + items + "])"), sel("v >= 5273"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.any);
    auto df = ctx.sql(c.any);
    EXPECT_EQ(holds_packed_in_list(df.logical_plan()), c.packed);
    auto diff = testing::compare_rows(testing::rows_of(ctx.sql(c.in).collect()), testing::rows_of(df.collect()), true);
    EXPECT_TRUE(diff.empty()) << diff;
  }
  // A value that does not compare with integers is refused as by the comparison
  // with the list's elements (an IN list of intervals compares their lengths).
  for (const std::string& q : {"SELECT INTERVAL '2 days' = ANY([" + items + "])",
                               "SELECT DATE '2020-01-01' <> ALL([" + items + "])"}) {
    // The trace is cut to 40 characters, which keep the left-hand value and the operator and drop
    // most of the long list.
    SCOPED_TRACE(q.substr(0, 40));
    try {
      ctx.sql(q).collect();
      // Reached only if the query did not throw. An answer is a failure here, since turning the
      // comparison into an IN list must not make it accept types the comparison refuses.
      ADD_FAILURE() << "answered";
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find("with the elements of List(Int64)"), std::string::npos) << e.what();
    }
  }
}

// A packed list names its column as the items one by one did, and prints back as
// written.
TEST(PlannerFeatures, LongInListsKeepTheirNamesAndText) {
  SessionContext ctx;
  for (const auto& s : kInListSetup) ctx.sql(s).collect();
  std::string items = padded("1, NULL, -4");
  // Only the start of the name is compared, enough to cover a NULL, a negative number and the
  // first of the padding. The minus belongs to the constant, Int64(-4), and is not shown as an
  // operation on 4.
  std::string short_names = "il.v IN ([Int64(1), Null(NULL), Int64(-4), Int64(5000), Int64(5007)";
  auto names = names_of(ctx.sql("SELECT v IN (" + items + ") FROM il"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(short_names)) << names[0];
  auto stmt = sql::parse_statement("SELECT * FROM il WHERE v NOT IN (" + items + ")");
  // The text must come back character for character, including the place of the NULL among the
  // numbers and the order of the items, so packing may neither sort them nor drop repeats.
  EXPECT_EQ(stmt.to_sql(), "SELECT * FROM il WHERE v NOT IN (" + items + ")");
  // Parsing the printed text again must give an equal statement, which also requires that two
  // packed lists compare by their contents.
  EXPECT_EQ(sql::parse_statement(stmt.to_sql()), stmt);
}

}  // namespace
}  // namespace planner_features_tests
}  // namespace engine
