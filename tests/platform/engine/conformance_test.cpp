// SQL conformance: every query runs in the engine and in DuckDB over the same small
// tables, and the results must agree (as multisets unless the query orders its
// rows). Where PostgreSQL and DuckDB disagree, the case carries PostgreSQL's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

#include "conformance_cases.h"
#include "duckdb_oracle.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"
#include "platform/base/thread_stack.h"

namespace engine {
namespace {

using testing::Row;

// Checks SQL answers by running one list of statements in the engine and in DuckDB and comparing
// the rows. Both sides are loaded from the same setup statements, the case lists are merged at
// start-up, DuckDB answers them in one run, and its answer number i belongs to case number i.
// Three tests make that comparison, over the tables as inserted and over tables split by row, and
// are skipped where DuckDB is unavailable. The later tests need no DuckDB: they compare the engine
// with itself or with literal counts, error kinds and message parts, also for very long or deeply
// nested statements.
const std::vector<std::string> kSetup = {
    "CREATE TABLE t1 (id INT, name VARCHAR, grp VARCHAR, val INT, price DOUBLE)",
    "INSERT INTO t1 VALUES (1, 'alice', 'a', 10, 1.5), (2, 'bob', 'a', 20, 2.5), (3, 'carol', 'b', NULL, 3.0), "
    "(4, 'dave', 'b', 40, NULL), (5, NULL, 'c', 50, 5.5), (6, 'frank', NULL, 60, 6.0), (7, 'grace', 'a', 10, 7.25)",
    "CREATE TABLE t2 (id INT, t1_id INT, amount BIGINT, tag VARCHAR)",
    "INSERT INTO t2 VALUES (1, 1, 100, 'x'), (2, 1, 200, 'y'), (3, 2, 300, 'x'), (4, 9, 400, 'z'), (5, NULL, 500, "
    "'x'), "
    "(6, 3, NULL, NULL)",
    "CREATE TABLE t3 (k INT, v VARCHAR)",
    "INSERT INTO t3 VALUES (1, 'one'), (2, 'two'), (NULL, 'null'), (2, 'deux')",
    "CREATE TABLE empty_t (a INT, b VARCHAR)",
    "CREATE TABLE d (day DATE, amount DECIMAL(10, 2), small SMALLINT, big BIGINT, ratio REAL)",
    "INSERT INTO d VALUES (DATE '2024-01-15', 1.50, 1, 10000000000, 0.5), (DATE '2023-12-31', 2.25, 2, -5, 1.25), "
    "(NULL, NULL, NULL, NULL, NULL)",
    "CREATE TABLE tree (id INT, parent INT, label VARCHAR)",
    "INSERT INTO tree VALUES (1, NULL, 'root'), (2, 1, 'a'), (3, 1, 'b'), (4, 2, 'c'), (5, 4, 'd'), (6, 3, 'e')",
    "CREATE TABLE ev (id INT, d DATE, ts TIMESTAMP, s VARCHAR, n BIGINT, x DOUBLE)",
    "INSERT INTO ev VALUES (1, DATE '2024-01-15', TIMESTAMP '2024-01-15 10:30:00', '  Hello World ', 5, 1.25), "
    "(2, DATE '2024-02-29', TIMESTAMP '2024-02-29 23:59:59', 'foo,bar,baz', -3, -2.5), "
    "(3, DATE '2023-12-31', TIMESTAMP '2023-12-31 00:00:00', 'abc', 0, 0.0), (4, NULL, NULL, NULL, NULL, NULL), "
    "(5, DATE '2024-03-01', TIMESTAMP '2024-03-01 12:00:00.25', 'Ärger über Öl', 100, 3.5)",
    "CREATE VIEW va AS SELECT id, name, val FROM t1 WHERE grp = 'a'",
    "CREATE VIEW vb (x, y) AS SELECT grp, max(val) FROM t1 GROUP BY grp",
    "CREATE TABLE agg AS SELECT grp, count(*) AS n, sum(val) AS s FROM t1 GROUP BY grp",
    "INSERT INTO agg SELECT 'z', 0, NULL",
    "CREATE TABLE ins (a INT, b VARCHAR DEFAULT 'd', c DOUBLE)",
    "INSERT INTO ins (a) VALUES (1)",
    "INSERT INTO ins VALUES (2, NULL, 2.5)",
    "INSERT INTO ins (c, a) SELECT price, id FROM t1 WHERE id > 5",
    "CREATE TABLE iv (id INT, d DATE, ts TIMESTAMP, step INTERVAL)",
    "INSERT INTO iv VALUES (1, DATE '2024-01-31', TIMESTAMP '2024-03-31 10:00:00', INTERVAL '1 month'), "
    "(2, DATE '2024-02-29', TIMESTAMP '2024-01-01 00:00:00', INTERVAL '1 year 2 days 03:00:00'), "
    "(3, NULL, TIMESTAMP '2024-05-31 12:00:00', INTERVAL '-1 month'), (4, DATE '2024-03-31', NULL, NULL), "
    "(5, DATE '2023-03-31', TIMESTAMP '2024-02-29 23:59:59.5', INTERVAL '-00:00:01.25')",
};

// `first`, then `n - 1` times `op` and `item(i)`: a chain that nests on the left.
std::string chain(const std::string& first, const std::string& op, int n, std::string (*item)(int)) {
  // The text is built by a loop, so a chain of 100000 operands costs no recursion on this side.
  // With "id = 0", " OR ", n = 3 and an item that returns "id = " and i * 3, the result is "id = 0
  // OR id = 3 OR id = 6". The item is a plain function pointer, so a lambda passed here must not
  // capture anything.
  std::string s = first;
  // Counting starts at 1 because `first` is operand 0: n operands take n - 1 operators. That is
  // why a chain of 1000 ones joined by " + " adds up to 1000. With n of 1 or less the loop does
  // not run and `first` comes back alone.
  for (int i = 1; i < n; ++i) s += op + item(i);
  return s;
}
// `inner` wrapped `n` times in `open` ... `close`.
std::string wrapped(const std::string& open, const std::string& inner, const std::string& close, int n) {
  // With n = 2, "(", "val" and " + 1)" the result is "((val + 1) + 1)", so the case with 400
  // levels computes val + 400. With n = 0 the inner text comes back unchanged.
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  // The closing text is repeated as often as the opening one, which keeps the parentheses paired.
  // Each level gets the same string, so an alias in it repeats too: the derived tables built this
  // way are all called s, which SQL accepts because each name lives in the scope of its own level.
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

using conformance::Case;

// Each entry gives the statement, then optionally PostgreSQL's rows and the unordered flag.
// Written rows take one line per row, with | between cells: "3|-3|1" is one row of three cells,
// "alice\nbob" two rows of one. Once an entry has written rows, DuckDB's answer to it is not
// looked at, so a statement DuckDB refuses can stand here only with such rows. The statements only
// read, so they can share a session and run in any order.
const std::vector<Case> kBaseCases = {
    // Projection, filters and expressions.
    {"SELECT id, name FROM t1"},
    {"SELECT * FROM t1 WHERE val > 15"},
    {"SELECT id FROM t1 WHERE val = 10 OR price > 5"},
    {"SELECT id, val * 2 + 1, price - 1 FROM t1"},
    {"SELECT id FROM t1 WHERE NOT (val > 15)"},
    {"SELECT id FROM t1 WHERE val BETWEEN 10 AND 40"},
    {"SELECT id FROM t1 WHERE val NOT BETWEEN 10 AND 40"},
    {"SELECT id FROM t1 WHERE grp IN ('a', 'c')"},
    {"SELECT id FROM t1 WHERE grp NOT IN ('a', 'c')"},
    {"SELECT id FROM t1 WHERE val IN (10, NULL)"},
    {"SELECT id FROM t1 WHERE val NOT IN (10, NULL)"},
    {"SELECT id FROM t1 WHERE name LIKE '%a%'"},
    {"SELECT id FROM t1 WHERE name NOT LIKE 'a%'"},
    {"SELECT id FROM t1 WHERE name ILIKE 'A%'"},
    {"SELECT id FROM t1 WHERE name LIKE '_o%'"},
    {"SELECT id, CASE WHEN val > 30 THEN 'big' WHEN val > 10 THEN 'mid' ELSE 'small' END FROM t1"},
    {"SELECT id, CASE grp WHEN 'a' THEN 1 WHEN 'b' THEN 2 END FROM t1"},
    {"SELECT id, coalesce(val, -1), coalesce(name, grp, 'none') FROM t1"},
    {"SELECT id, nullif(val, 10) FROM t1"},
    {"SELECT upper(name), lower('ABC'), length(name) FROM t1"},
    {"SELECT id, abs(val - 30) FROM t1"},
    {"SELECT name || '-' || grp FROM t1"},
    {"SELECT concat(name, '-', grp) FROM t1"},
    {"SELECT 1 + 2, 'x', NULL IS NULL, 2.5 * 2"},
    {"SELECT -val, +val FROM t1"},
    {"SELECT id % 3, id - 10 FROM t1"},
    // NULL semantics.
    {"SELECT id FROM t1 WHERE val IS NULL"},
    {"SELECT id FROM t1 WHERE name IS NOT NULL AND grp IS NOT NULL"},
    {"SELECT id, val = NULL, val IS DISTINCT FROM NULL, val IS NOT DISTINCT FROM 10 FROM t1"},
    {"SELECT id, (val > 15) IS TRUE, (val > 15) IS NOT FALSE, (val > 15) IS UNKNOWN FROM t1"},
    {"SELECT NULL AND false, NULL AND true, NULL OR true, NULL OR false, NOT NULL"},
    {"SELECT id FROM t1 WHERE val > 15 AND NULL"},
    {"SELECT id FROM t1 WHERE val > 15 OR NULL"},
    {"SELECT NULL = NULL, NULL <> 1, 1 IN (NULL, 1), 2 IN (NULL, 1), 2 NOT IN (NULL, 1)"},
    // Type coercion.
    {"SELECT id FROM t1 WHERE val = 10.0"},
    {"SELECT id FROM t1 WHERE price > 2"},
    {"SELECT id FROM t1 WHERE id = '3'"},
    {"SELECT val + price FROM t1"},
    {"SELECT small + big, small * ratio, amount * 2, amount + 1, amount + small FROM d"},
    {"SELECT day FROM d WHERE day > '2024-01-01'"},
    {"SELECT day FROM d WHERE day = DATE '2023-12-31'"},
    {"SELECT CAST(val AS VARCHAR), CAST('42' AS INT), CAST(id AS DOUBLE) / 2 FROM t1"},
    {"SELECT TRY_CAST('abc' AS INT), TRY_CAST('12' AS INT)"},
    {"SELECT amount FROM d WHERE amount > 2"},
    {"SELECT 7 / 2, -7 / 2, 7 % 3", "3|-3|1"},  // integer division truncates in PostgreSQL
    {"SELECT CASE WHEN id > 3 THEN val ELSE price END FROM t1"},
    // Ordering.
    {"SELECT id, val FROM t1 ORDER BY val, id"},
    {"SELECT id, val FROM t1 ORDER BY val DESC NULLS LAST, id"},
    {"SELECT id, val FROM t1 ORDER BY val ASC NULLS FIRST, id"},
    {"SELECT id, val FROM t1 ORDER BY val DESC, id",
     "3|NULL\n6|60\n5|50\n4|40\n2|20\n1|10\n7|10"},  // PostgreSQL puts NULLs first when descending
    {"SELECT id, name FROM t1 ORDER BY name NULLS FIRST"},
    {"SELECT grp, id FROM t1 ORDER BY grp DESC NULLS FIRST, id DESC"},
    {"SELECT id, price FROM t1 ORDER BY price * -1 NULLS LAST"},
    {"SELECT id AS x FROM t1 ORDER BY x DESC"},
    {"SELECT id, name FROM t1 ORDER BY 2 NULLS LAST, 1"},
    {"SELECT name FROM t1 ORDER BY val NULLS LAST, id"},
    {"SELECT id, val FROM t1 ORDER BY val + id NULLS LAST"},
    // LIMIT / OFFSET.
    {"SELECT id FROM t1 ORDER BY id LIMIT 3"},
    {"SELECT id FROM t1 ORDER BY id LIMIT 3 OFFSET 2"},
    {"SELECT id FROM t1 ORDER BY id OFFSET 5"},
    {"SELECT id FROM t1 ORDER BY id LIMIT 0"},
    {"SELECT id FROM t1 ORDER BY id DESC LIMIT 100 OFFSET 6"},
    {"SELECT count(*) FROM (SELECT id FROM t1 LIMIT 4) s"},
    {"SELECT id FROM t1 ORDER BY id FETCH FIRST 2 ROWS ONLY"},
    // Aggregation.
    {"SELECT count(*), count(val), count(name), sum(val), min(val), max(val), avg(val) FROM t1"},
    {"SELECT grp, count(*), sum(val), avg(price) FROM t1 GROUP BY grp"},
    {"SELECT grp, count(*) AS c FROM t1 GROUP BY grp HAVING count(*) > 1"},
    {"SELECT grp, max(name), min(name) FROM t1 GROUP BY grp"},
    {"SELECT count(*), sum(val), max(val) FROM empty_t, t1 WHERE false"},
    {"SELECT count(*), sum(a), max(b) FROM empty_t"},
    {"SELECT a, count(*) FROM empty_t GROUP BY a"},
    {"SELECT count(DISTINCT grp), count(DISTINCT val), sum(DISTINCT val) FROM t1"},
    {"SELECT grp, count(DISTINCT val) FROM t1 GROUP BY grp"},
    {"SELECT val, count(*) FROM t1 GROUP BY val"},
    {"SELECT grp, val, count(*) FROM t1 GROUP BY grp, val"},
    {"SELECT grp, sum(val) * 2 + 1 FROM t1 GROUP BY grp"},
    {"SELECT grp IS NULL, count(*) FROM t1 GROUP BY grp IS NULL"},
    {"SELECT count(*) FILTER (WHERE val > 15), sum(val) FILTER (WHERE grp = 'a') FROM t1"},
    {"SELECT grp, sum(val) AS s FROM t1 GROUP BY grp ORDER BY s DESC NULLS LAST"},
    {"SELECT grp AS g, count(*) FROM t1 GROUP BY g"},
    {"SELECT grp, count(*) FROM t1 GROUP BY 1"},
    {"SELECT grp, val, count(*), sum(price) FROM t1 GROUP BY ROLLUP (grp, val)"},
    {"SELECT grp, tag, sum(amount) FROM t1 JOIN t2 ON t1.id = t2.t1_id GROUP BY CUBE (grp, tag)"},
    {"SELECT grp, val, count(*) FROM t1 GROUP BY GROUPING SETS ((grp), (val), ())"},
    {"SELECT grp, val, max(id) FROM t1 GROUP BY grp, ROLLUP (val) HAVING max(id) > 2"},
    {"SELECT DISTINCT grp FROM t1"},
    {"SELECT DISTINCT grp, val FROM t1"},
    {"SELECT sum(amount), avg(amount), min(day), max(day) FROM d"},
    {"SELECT tag, sum(amount) FROM t2 GROUP BY tag HAVING sum(amount) > 250 OR tag IS NULL"},
    {"SELECT max(val) - min(val) FROM t1 WHERE grp = 'a'"},
    {"SELECT count(1), count(NULL) FROM t1"},
    {"SELECT grp FROM t1 GROUP BY grp ORDER BY count(*) DESC, grp NULLS FIRST"},
    {"SELECT count(*) FROM t1 HAVING count(*) > 5"},
    {"SELECT grp, sum(val) FROM t1 WHERE price IS NOT NULL GROUP BY grp HAVING sum(val) IS NOT NULL ORDER BY 2 DESC, "
     "1"},
    {"SELECT val / 10, count(*) FROM t1 GROUP BY val / 10"},
    {"SELECT day + 1, day - 30 FROM d"},
    {"SELECT * FROM (SELECT id, val FROM t1 ORDER BY val DESC NULLS LAST LIMIT 3) s", "", true},
    {"SELECT id FROM t1 WHERE id = (SELECT max(t1_id) FROM t2)"},
    {"SELECT DISTINCT ON_TIME FROM (SELECT grp AS on_time FROM t1) x"},
    {"SELECT id FROM t1 WHERE grp = 'a' AND (val > 10 OR price < 2) ORDER BY id"},
    {"SELECT sum(val) + count(*) * 2, min(name) || max(name) FROM t1"},
    // Joins.
    {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.id = t2.t1_id"},
    {"SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id"},
    {"SELECT t1.id, t2.id FROM t1 RIGHT JOIN t2 ON t1.id = t2.t1_id"},
    {"SELECT t1.id, t2.id FROM t1 FULL JOIN t2 ON t1.id = t2.t1_id"},
    {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.id = t2.t1_id AND t2.amount > 150"},
    {"SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id AND t2.amount > 150"},
    {"SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id WHERE t2.id IS NULL"},
    {"SELECT t1.id, t2.id FROM t1 FULL OUTER JOIN t2 ON t1.id = t2.t1_id AND t1.val < t2.amount"},
    {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.val * 10 > t2.amount"},
    {"SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.val * 10 > t2.amount"},
    {"SELECT a.id, b.id FROM t1 a JOIN t1 b ON a.val = b.val AND a.id < b.id"},
    {"SELECT t1.id, t2.id FROM t1, t2 WHERE t1.id = t2.t1_id AND t2.tag = 'x'"},
    {"SELECT count(*) FROM t1 CROSS JOIN t2"},
    {"SELECT t1.id, t3.v FROM t1 JOIN t3 ON t1.id = t3.k"},
    {"SELECT t3.k, t2.id FROM t3 FULL JOIN t2 ON t3.k = t2.t1_id"},
    {"SELECT t1.name, t2.tag, t3.v FROM t1 JOIN t2 ON t1.id = t2.t1_id JOIN t3 ON t3.k = t1.id"},
    {"SELECT t1.name, t2.tag, t3.v FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id LEFT JOIN t3 ON t3.k = t2.t1_id"},
    {"SELECT * FROM t1 JOIN t2 USING (id)"},
    {"SELECT id, t1.name, t2.tag FROM t1 LEFT JOIN t2 USING (id) WHERE id > 3"},
    {"SELECT * FROM t3 x JOIN t3 y USING (k)"},
    {"SELECT id FROM t1 SEMI JOIN t2 ON t1.id = t2.t1_id"},
    {"SELECT id FROM t1 ANTI JOIN t2 ON t1.id = t2.t1_id"},
    {"SELECT t1.grp, sum(t2.amount) FROM t1 JOIN t2 ON t1.id = t2.t1_id GROUP BY t1.grp"},
    {"SELECT * FROM empty_t JOIN t1 ON empty_t.a = t1.id"},
    {"SELECT t1.id, empty_t.b FROM t1 LEFT JOIN empty_t ON empty_t.a = t1.id"},
    // Subqueries.
    {"SELECT id FROM t1 WHERE id IN (SELECT t1_id FROM t2)"},
    {"SELECT id FROM t1 WHERE id NOT IN (SELECT t1_id FROM t2)"},
    {"SELECT id FROM t1 WHERE id NOT IN (SELECT t1_id FROM t2 WHERE t1_id IS NOT NULL)"},
    {"SELECT id FROM t1 WHERE val NOT IN (SELECT k FROM t3 WHERE k IS NOT NULL)"},
    {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id)"},
    {"SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id)"},
    {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND t2.amount > 150)"},
    {"SELECT id FROM t1 WHERE id IN (SELECT t1_id FROM t2 WHERE t2.amount > t1.val * 10)"},
    {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE amount > 450)"},
    {"SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM empty_t)"},
    {"SELECT id FROM t1 WHERE val > (SELECT avg(val) FROM t1)"},
    {"SELECT id, (SELECT max(amount) FROM t2) FROM t1"},
    {"SELECT id FROM t1 WHERE val = (SELECT min(a) FROM empty_t)"},
    {"SELECT id, (SELECT sum(amount) FROM t2 WHERE t2.t1_id = t1.id) FROM t1"},
    {"SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) FROM t1"},
    {"SELECT id FROM t1 WHERE val * 10 < (SELECT max(amount) FROM t2 WHERE t2.t1_id = t1.id AND t2.tag = 'y')"},
    {"SELECT id, (SELECT max(amount) + 1 FROM t2 WHERE t1.id = t2.t1_id) AS m FROM t1 WHERE id < 4"},
    {"SELECT t1.id FROM t1 WHERE t1.price > (SELECT avg(b.price) FROM t1 b WHERE b.grp = t1.grp)"},
    {"SELECT s.grp, s.c FROM (SELECT grp, count(*) AS c FROM t1 GROUP BY grp) s WHERE s.c > 1"},
    {"SELECT x.a + 1 FROM (SELECT val AS a FROM t1) AS x WHERE x.a > 10"},
    {"SELECT * FROM (SELECT id, name FROM t1) AS s (i, n) WHERE i < 3"},
    {"SELECT id FROM t1 WHERE id IN (1, 2) AND val IN (SELECT val FROM t1 WHERE grp = 'a')"},
    // CTEs.
    {"WITH a AS (SELECT id, val FROM t1 WHERE val > 10) SELECT * FROM a"},
    {"WITH a AS (SELECT grp, sum(val) AS s FROM t1 GROUP BY grp), b AS (SELECT * FROM a WHERE s > 20) SELECT grp FROM "
     "b"},
    {"WITH a AS (SELECT id FROM t1) SELECT x.id, y.id FROM a x JOIN a y ON x.id = y.id + 1"},
    // Set operations.
    {"SELECT id FROM t1 UNION ALL SELECT id FROM t2"},
    {"SELECT grp FROM t1 UNION SELECT tag FROM t2"},
    {"SELECT val FROM t1 UNION SELECT amount FROM t2"},
    {"SELECT id FROM t1 INTERSECT SELECT t1_id FROM t2"},
    {"SELECT id FROM t1 EXCEPT SELECT t1_id FROM t2"},
    {"SELECT val FROM t1 INTERSECT SELECT k * 10 FROM t3"},
    {"SELECT grp FROM t1 EXCEPT SELECT tag FROM t2"},
    {"SELECT grp FROM t1 INTERSECT ALL SELECT grp FROM t1 WHERE id > 1"},
    {"SELECT grp FROM t1 EXCEPT ALL SELECT grp FROM t1 WHERE val > 15"},
    {"SELECT t1_id FROM t2 EXCEPT ALL SELECT k FROM t3"},
    {"SELECT id, name FROM t1 WHERE id < 3 UNION ALL SELECT k, v FROM t3 ORDER BY 1 NULLS FIRST, 2"},
    {"SELECT 1 UNION ALL SELECT 2.5"},
    {"SELECT * FROM (SELECT id FROM t1 UNION ALL SELECT id FROM t2) u WHERE id > 4"},
    // Chains mixing UNION and UNION ALL: one distinct step up to the last UNION.
    {"SELECT grp FROM t1 UNION SELECT tag FROM t2 UNION ALL SELECT grp FROM t1 UNION SELECT 'q' UNION ALL SELECT tag "
     "FROM t2"},
    {"SELECT id FROM t1 UNION ALL SELECT id FROM t1 UNION SELECT t1_id FROM t2 UNION ALL SELECT id FROM t1 WHERE id < "
     "3"},
    {"SELECT val FROM t1 UNION SELECT amount FROM t2 UNION SELECT k FROM t3 UNION SELECT val FROM t1"},
    // Window functions.
    {"SELECT id, row_number() OVER (ORDER BY id) FROM t1"},
    {"SELECT id, grp, row_number() OVER (PARTITION BY grp ORDER BY id DESC) FROM t1"},
    {"SELECT id, val, rank() OVER (ORDER BY val NULLS FIRST), dense_rank() OVER (ORDER BY val NULLS FIRST) FROM t1"},
    {"SELECT id, percent_rank() OVER (ORDER BY val NULLS LAST), cume_dist() OVER (ORDER BY val NULLS LAST) FROM t1"},
    {"SELECT id, ntile(3) OVER (ORDER BY id) FROM t1"},
    {"SELECT id, lag(val) OVER (ORDER BY id), lead(val, 2) OVER (ORDER BY id), lag(val, 1, 0) OVER (ORDER BY id) FROM "
     "t1"},
    {"SELECT id, sum(val) OVER (), count(*) OVER (), avg(price) OVER () FROM t1"},
    {"SELECT id, grp, sum(val) OVER (PARTITION BY grp) FROM t1"},
    {"SELECT id, sum(val) OVER (ORDER BY id) FROM t1"},
    {"SELECT id, val, sum(id) OVER (ORDER BY val NULLS LAST) FROM t1"},
    {"SELECT id, sum(val) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t1"},
    {"SELECT id, min(val) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t1"},
    {"SELECT id, max(val) OVER (ORDER BY id ROWS BETWEEN 3 PRECEDING AND 1 PRECEDING) FROM t1"},
    {"SELECT id, val, count(*) OVER (ORDER BY val RANGE BETWEEN 10 PRECEDING AND 10 FOLLOWING) FROM t1"},
    {"SELECT id, val, sum(id) OVER (ORDER BY val DESC NULLS LAST RANGE BETWEEN UNBOUNDED PRECEDING AND 10 FOLLOWING) "
     "FROM t1"},
    {"SELECT id, val, count(*) OVER (ORDER BY val GROUPS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t1"},
    // Offsets past any partition's size (the largest BIGINT) reach its ends.
    {"SELECT id, sum(val) OVER (ORDER BY id ROWS BETWEEN 9223372036854775807 PRECEDING AND 9223372036854775807 "
     "FOLLOWING), count(*) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND 9223372036854775807 FOLLOWING) FROM t1"},
    {"SELECT id, val, count(*) OVER (ORDER BY val GROUPS BETWEEN 9223372036854775807 PRECEDING AND "
     "9223372036854775807 FOLLOWING), count(*) OVER (ORDER BY val GROUPS BETWEEN CURRENT ROW AND 9223372036854775807 "
     "FOLLOWING) FROM t1"},
    {"SELECT id, first_value(name) OVER (PARTITION BY grp ORDER BY id), last_value(name) OVER (PARTITION BY grp ORDER "
     "BY id "
     "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM t1"},
    {"SELECT id, nth_value(id, 2) OVER (ORDER BY id) FROM t1"},
    {"SELECT grp, sum(val), rank() OVER (ORDER BY sum(val) DESC NULLS LAST) FROM t1 GROUP BY grp"},
    {"SELECT id, row_number() OVER w, sum(val) OVER w FROM t1 WINDOW w AS (PARTITION BY grp ORDER BY id)"},
    {"SELECT id FROM t1 ORDER BY row_number() OVER (ORDER BY val DESC NULLS LAST, id) LIMIT 3"},
    {"SELECT * FROM (SELECT id, row_number() OVER (PARTITION BY grp ORDER BY val DESC NULLS LAST) AS rn FROM t1) s "
     "WHERE rn = 1"},
    // DISTINCT ON and QUALIFY.
    {"SELECT DISTINCT ON (grp) grp, id, val FROM t1 ORDER BY grp, id"},
    {"SELECT DISTINCT ON (grp) grp, id FROM t1 ORDER BY grp NULLS FIRST, val DESC NULLS LAST, id"},
    {"SELECT DISTINCT ON (grp) id, grp FROM t1 ORDER BY 2, id DESC"},
    {"SELECT DISTINCT ON (g) grp AS g, name FROM t1 ORDER BY g DESC NULLS LAST, id"},
    {"SELECT DISTINCT ON (grp) grp FROM t1"},
    {"SELECT DISTINCT ON (t1.grp) * FROM t1 ORDER BY t1.grp, t1.id DESC"},
    {"SELECT DISTINCT ON (grp, id > 3) grp, id > 3 AS big, id FROM t1 ORDER BY grp, id > 3, id"},
    {"SELECT DISTINCT ON (grp) grp, id FROM t1 ORDER BY grp, id LIMIT 2"},
    {"SELECT id, grp, val FROM t1 QUALIFY row_number() OVER (PARTITION BY grp ORDER BY id) = 1"},
    {"SELECT id, val, rank() OVER (ORDER BY val DESC NULLS LAST, id) AS r FROM t1 "
     "QUALIFY rank() OVER (ORDER BY val DESC NULLS LAST, id) <= 3 ORDER BY id"},
    {"SELECT grp, sum(val) FROM t1 GROUP BY grp QUALIFY rank() OVER (ORDER BY sum(val) DESC NULLS LAST) = 1"},
    {"SELECT id FROM t1 WHERE id > 1 QUALIFY count(*) OVER (PARTITION BY grp) > 1 ORDER BY id LIMIT 2"},
    // VALUES.
    {"VALUES (1, 'a'), (2, NULL)"},
    {"SELECT * FROM (VALUES (1, 'a'), (2, 'b')) AS v (n, s) WHERE n > 1"},
    {"SELECT column1 + 1 FROM (VALUES (1), (2), (NULL))", "2\n3\nNULL"},  // PostgreSQL's names; DuckDB says col0
    {"SELECT * FROM (VALUES (1, 2.5), (2, 3)) v"},  // Joins: outer joins with filters above and inside them.
    {"SELECT t1.id, t2.id, t2.amount FROM t1 INNER JOIN t2 ON t1.id = t2.t1_id WHERE t2.amount >= 200"},
    {"SELECT t1.id, t2.id FROM t1 RIGHT JOIN t2 ON t1.id = t2.t1_id AND t1.grp = 'a'"},
    {"SELECT t1.id, t2.id FROM t1 FULL JOIN t2 ON t1.id = t2.t1_id WHERE t1.id IS NULL OR t2.id IS NULL"},
    {"SELECT t1.id, t2.id FROM t1 RIGHT JOIN t2 ON t1.id = t2.t1_id WHERE t1.val > 10"},
    {"SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id WHERE coalesce(t2.amount, 0) < 150"},
    {"SELECT coalesce(t1.id, t2.t1_id) AS k, count(*) FROM t1 FULL JOIN t2 ON t1.id = t2.t1_id GROUP BY 1"},
    // Joins: self joins, expression keys, keys of different types, NULL keys.
    {"SELECT a.id, b.id FROM t1 a LEFT JOIN t1 b ON a.grp = b.grp AND a.id <> b.id"},
    {"SELECT a.name, b.name FROM t1 a JOIN t1 b ON a.id + 1 = b.id"},
    {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.id = t2.amount / 100"},
    {"SELECT t1.id, d.small FROM t1 JOIN d ON t1.id = d.small"},
    {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.price = t2.id"},
    {"SELECT x.k, y.v FROM t3 x JOIN t3 y ON x.k = y.k"},
    {"SELECT x.v, y.v FROM t3 x JOIN t3 y ON x.k IS NOT DISTINCT FROM y.k"},
    {"SELECT x.v, y.v FROM t3 x LEFT JOIN t3 y ON x.k = y.k AND x.v <> y.v"},
    // Joins: non-equi conditions in every join kind.
    {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.id = t2.t1_id OR t1.id = t2.id"},
    {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.val BETWEEN t2.amount / 10 - 5 AND t2.amount / 10 + 5"},
    {"SELECT t1.id, t2.id FROM t1 FULL JOIN t2 ON t1.val * 10 = t2.amount AND t2.tag <> 'y'"},
    {"SELECT t1.id, t2.id FROM t1 RIGHT JOIN t2 ON t1.val * 10 < t2.amount AND t1.grp = 'b'"},
    {"SELECT t1.id, t2.id FROM t1 FULL JOIN t2 ON t1.val * 10 < t2.amount - 350"},
    {"SELECT a.id, b.k FROM t1 a CROSS JOIN t3 b WHERE b.k IS NULL OR a.id < b.k"},
    {"SELECT count(*) FROM t1 CROSS JOIN empty_t"},
    // Joins: three and more tables.
    {"SELECT t1.name, t2.amount, t3.v FROM t1 JOIN t2 ON t1.id = t2.t1_id LEFT JOIN t3 ON t3.k = t2.id WHERE t2.amount "
     "> 100"},
    {"SELECT count(*) FROM t1 a, t1 b, t3 c WHERE a.id = b.id AND b.val = c.k * 10"},
    {"SELECT a.id, b.id, c.id FROM t1 a JOIN t2 b ON a.id = b.t1_id JOIN t1 c ON c.val = a.val AND c.id <> a.id"},
    {"SELECT t1.id, t2.id, tree.label FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id FULL JOIN tree ON tree.id = t2.id"},
    // CTEs.
    {"WITH g AS (SELECT grp, sum(val) AS s FROM t1 GROUP BY grp) SELECT a.grp, b.grp FROM g a JOIN g b ON a.s < b.s"},
    {"WITH a AS (SELECT * FROM t2 WHERE amount IS NOT NULL), b AS (SELECT t1_id FROM a WHERE tag = 'x') SELECT id FROM "
     "t1 WHERE id IN (SELECT t1_id FROM b)"},
    {"WITH c (x, y) AS (SELECT id, val FROM t1) SELECT x + y FROM c WHERE y > 20"},
    {"WITH t3 AS (SELECT 1 AS k) SELECT * FROM t3"},
    // Grouping sets, ROLLUP, CUBE and grouping().
    {"SELECT grp, name, sum(val) FROM t1 GROUP BY GROUPING SETS ((grp, name), (grp), ())"},
    {"SELECT grp, count(*) FROM t1 GROUP BY GROUPING SETS ((grp), (grp))"},
    // HAVING, DISTINCT and count(DISTINCT).
    {"SELECT grp FROM t1 GROUP BY grp HAVING min(val) = 10"},
    {"SELECT grp, count(DISTINCT name), count(name) FROM t1 GROUP BY grp"},
    {"SELECT count(DISTINCT grp || name), count(DISTINCT price), avg(DISTINCT val) FROM t1"},
    {"SELECT DISTINCT val % 20 FROM t1"},
    {"SELECT DISTINCT grp, val IS NULL FROM t1 ORDER BY 1 NULLS LAST, 2"},
    {"SELECT tag, count(DISTINCT t1_id), sum(DISTINCT amount) FROM t2 GROUP BY tag"},
    {"SELECT grp, count(*) FROM t1 GROUP BY grp HAVING grp IS NOT NULL AND count(DISTINCT val) = count(val)"},
    {"SELECT sum(val) FROM t1 HAVING sum(val) > 1000"},
    {"SELECT grp, bool_and(val > 5), bool_or(val > 30) FROM t1 GROUP BY grp"},
    {"SELECT stddev_samp(val), var_pop(val), median(val) FROM t1"},
    {"SELECT grp, sum(val) FILTER (WHERE val > 10), count(*) FILTER (WHERE name IS NULL) FROM t1 GROUP BY grp"},
    {"SELECT grp, count(*), sum(count(*)) OVER () FROM t1 GROUP BY grp"},
    // Window functions: ranking.
    {"SELECT id, val, rank() OVER (PARTITION BY grp ORDER BY val DESC NULLS LAST) FROM t1"},
    {"SELECT id, dense_rank() OVER (ORDER BY grp NULLS FIRST), rank() OVER (ORDER BY grp NULLS FIRST) FROM t1"},
    {"SELECT id, percent_rank() OVER (PARTITION BY grp ORDER BY val), cume_dist() OVER (PARTITION BY grp ORDER BY val) "
     "FROM t1"},
    {"SELECT id, cume_dist() OVER (ORDER BY grp DESC NULLS FIRST) FROM t1"},
    {"SELECT id, ntile(4) OVER (ORDER BY id DESC), ntile(10) OVER (ORDER BY id) FROM t1"},
    {"SELECT id, ntile(2) OVER (PARTITION BY grp ORDER BY id) FROM t1"},
    {"SELECT id, val, rank() OVER (ORDER BY val), row_number() OVER (ORDER BY val, id) FROM t1 ORDER BY id"},
    {"SELECT id, row_number() OVER (ORDER BY id) AS rn FROM t1 ORDER BY rn DESC LIMIT 2"},
    // Window functions: offsets and values.
    {"SELECT id, lead(name, 1, 'none') OVER (PARTITION BY grp ORDER BY id), lag(price, 2, -1.0) OVER (PARTITION BY grp "
     "ORDER BY id) FROM t1"},
    {"SELECT id, lag(val, 0) OVER (ORDER BY id), lead(val, 10, 99) OVER (ORDER BY id) FROM t1"},
    {"SELECT id, lag(id) OVER (PARTITION BY grp ORDER BY id), lead(id) OVER (PARTITION BY grp ORDER BY id) FROM t1 "
     "WHERE id > 1"},
    {"SELECT id, first_value(val) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW), last_value(val) OVER "
     "(ORDER BY id ROWS BETWEEN CURRENT ROW AND 2 FOLLOWING) FROM t1"},
    {"SELECT id, last_value(val) OVER (ORDER BY val NULLS FIRST), max(id) OVER (ORDER BY val NULLS FIRST) FROM t1"},
    {"SELECT id, nth_value(name, 3) OVER (PARTITION BY grp ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
     "FOLLOWING) FROM t1"},
    // Window functions: aggregates over frames.
    {"SELECT id, avg(val) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t1"},
    {"SELECT id, count(val) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) FROM t1"},
    {"SELECT id, sum(val) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND 3 FOLLOWING) FROM t1"},
    // NULLs come first when descending in PostgreSQL, last in DuckDB.
    {"SELECT id, val, sum(val) OVER (ORDER BY val DESC, id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t1",
     "3|NULL|60\n6|60|110\n5|50|150\n4|40|110\n2|20|70\n1|10|40\n7|10|20"},
    {"SELECT id, val, sum(val) OVER (ORDER BY val RANGE BETWEEN 5 PRECEDING AND CURRENT ROW) FROM t1"},
    {"SELECT id, val, max(id) OVER (ORDER BY val RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t1"},
    {"SELECT id, sum(val) OVER (ORDER BY id RANGE BETWEEN 2 PRECEDING AND 2 FOLLOWING) FROM t1"},
    {"SELECT id, val, sum(id) OVER (ORDER BY val GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t1"},
    {"SELECT id, sum(val) OVER (PARTITION BY grp ORDER BY id ROWS UNBOUNDED PRECEDING) FROM t1"},
    {"SELECT id, min(name) OVER (PARTITION BY grp), max(price) OVER (PARTITION BY grp ORDER BY id) FROM t1"},
    {"SELECT id, sum(val) OVER (ORDER BY id) - val FROM t1"},
    {"SELECT id, count(*) OVER (PARTITION BY val IS NULL) FROM t1"},
    {"SELECT day, sum(amount) OVER (ORDER BY day NULLS FIRST) FROM d"},
    {"SELECT a, row_number() OVER () FROM empty_t"},
    {"SELECT id, CASE WHEN val IS NULL THEN 'none' WHEN val < 20 THEN 'low' ELSE 'high' END, count(*) OVER (PARTITION "
     "BY CASE WHEN val < 20 THEN 1 END) FROM t1"},
    // ORDER BY forms.
    {"SELECT id, grp, val FROM t1 ORDER BY grp NULLS FIRST, val DESC NULLS FIRST"},
    {"SELECT name, length(name) AS l FROM t1 ORDER BY l DESC NULLS LAST, name"},
    {"SELECT id FROM t1 ORDER BY CASE WHEN grp = 'a' THEN 0 ELSE 1 END, id DESC"},
    {"SELECT id, val FROM t1 ORDER BY -id"},
    {"SELECT grp, count(*) AS n FROM t1 GROUP BY grp ORDER BY n DESC, grp NULLS LAST"},
    {"SELECT id, price FROM t1 ORDER BY price DESC NULLS FIRST LIMIT 3"},
    {"SELECT name FROM t1 ORDER BY price NULLS FIRST, id"},
    {"SELECT id, name FROM t1 ORDER BY lower(name) DESC NULLS LAST"},
    {"SELECT val * -1, id FROM t1 ORDER BY 1 NULLS FIRST, 2"},
    {"SELECT DISTINCT grp FROM t1 ORDER BY grp NULLS FIRST"},
    {"SELECT id, val > 20 FROM t1 ORDER BY val > 20 NULLS FIRST, id"},
    {"SELECT day, amount FROM d ORDER BY day NULLS FIRST"},
    {"SELECT id AS x FROM t1 UNION SELECT id FROM t2 ORDER BY x DESC"},
    {"SELECT t1.id, t2.amount FROM t1 JOIN t2 ON t1.id = t2.t1_id ORDER BY t2.amount DESC",
     "3|NULL\n2|300\n1|200\n1|100"},  // PostgreSQL puts NULLs first when descending
    // LIMIT and OFFSET edge cases.
    {"SELECT id FROM t1 ORDER BY id LIMIT 2 OFFSET 100"},
    {"SELECT id FROM t1 LIMIT 0"},
    {"SELECT grp, count(*) FROM t1 GROUP BY grp ORDER BY grp NULLS LAST LIMIT 2 OFFSET 1"},
    {"SELECT * FROM (SELECT id FROM t1 ORDER BY id DESC LIMIT 5) s ORDER BY id LIMIT 2"},
    {"SELECT id FROM t1 UNION ALL SELECT id FROM t2 ORDER BY id LIMIT 4"},
    {"SELECT count(*) FROM (SELECT * FROM t1 OFFSET 3) s"},
    {"SELECT id FROM t1 WHERE val > 100 ORDER BY id LIMIT 5"},
    // Set operations.
    {"SELECT grp FROM t1 UNION ALL SELECT NULL"},
    {"SELECT k FROM t3 INTERSECT SELECT t1_id FROM t2"},
    {"SELECT k FROM t3 EXCEPT SELECT id FROM t1"},
    {"SELECT k FROM t3 INTERSECT ALL SELECT k FROM t3 WHERE v <> 'two'"},
    {"SELECT grp, val FROM t1 EXCEPT SELECT grp, val FROM t1 WHERE id < 3"},
    {"(SELECT id FROM t1 EXCEPT SELECT id FROM t2) UNION SELECT k FROM t3"},
    {"SELECT id FROM t1 UNION SELECT t1_id FROM t2 INTERSECT SELECT k FROM t3"},
    {"SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, NULL UNION ALL SELECT NULL, 'z'"},
    {"SELECT val FROM t1 UNION ALL SELECT price FROM t1"},
    {"SELECT day FROM d UNION SELECT DATE '2024-01-15'"},
    {"SELECT count(*) FROM (SELECT grp FROM t1 UNION SELECT grp FROM t1) s"},
    {"SELECT amount FROM d UNION ALL SELECT 3"},
    {"SELECT id FROM t1 EXCEPT ALL SELECT id FROM t1"},
    {"SELECT grp, count(*) FROM (SELECT grp FROM t1 UNION ALL SELECT tag FROM t2) u GROUP BY grp"},
    // Type coercion.
    {"SELECT CAST('2024-02-29' AS DATE) + 1, CAST(DATE '2024-01-01' AS VARCHAR)"},
    {"SELECT id FROM t1 WHERE price = 3"},
    {"SELECT id FROM t1 WHERE val > '15'"},
    {"SELECT day FROM d WHERE day BETWEEN '2023-12-01' AND '2024-01-01'"},
    {"SELECT day FROM d WHERE day IN ('2024-01-15', '2020-01-01')"},
    {"SELECT CAST(1.5 AS DECIMAL(4, 1)) + CAST(2 AS BIGINT), 1.5 * 2"},
    {"SELECT CAST(ratio AS DECIMAL(5, 2)), ratio * 2 FROM d"},
    {"SELECT CAST(amount AS DOUBLE) * 2, CAST(big AS VARCHAR), CAST('12' AS BIGINT) + 1 FROM d"},
    {"SELECT CAST(day AS VARCHAR) AS s, CAST(day AS TIMESTAMP) AS t FROM d"},
    {"SELECT CAST(val AS BIGINT) * 1000000000 FROM t1"},
    {"SELECT CAST(id AS VARCHAR) || name, id || '' FROM t1"},
    {"SELECT coalesce(val, price) FROM t1"},
    {"SELECT CASE WHEN id < 3 THEN 1 WHEN id < 5 THEN 2.5 ELSE NULL END FROM t1"},
    {"SELECT greatest(val, price, 5), least(val, id) FROM t1"},
    {"SELECT day - DATE '2023-01-01' FROM d"},
    {"SELECT sum(small), sum(big), avg(small) FROM d"},
    {"SELECT CAST(NULL AS INT) + 1, CAST(NULL AS VARCHAR) || 'x'"},
    {"SELECT small + 1, small * 2.5, ratio + small, big - small FROM d"},
    // NULL semantics in aggregates, CASE and IN.
    {"SELECT sum(val), count(val), avg(val), min(val) FROM t1 WHERE val IS NULL"},
    {"SELECT grp, max(price) FROM t1 WHERE price IS NULL GROUP BY grp"},
    {"SELECT CASE WHEN val > 15 THEN 'y' WHEN NOT (val > 15) THEN 'n' END FROM t1"},
    {"SELECT CASE val WHEN NULL THEN 'null' ELSE 'other' END FROM t1"},
    {"SELECT id FROM t1 WHERE val IN (SELECT val FROM t1 WHERE val IS NULL)"},
    {"SELECT NULL IN (1, 2), 1 NOT IN (2, NULL), 1 IN (1, NULL)"},
    {"SELECT min(name), max(grp), count(*) FROM t1 WHERE name IS NULL"},
    {"SELECT coalesce(sum(a), 0), count(b) FROM empty_t"},
    {"SELECT count(*) FROM t1 WHERE NOT (val = 10)"},
    {"SELECT nullif(grp, 'a') IS NULL, count(*) FROM t1 GROUP BY 1"},
    {"SELECT id, val <> 10 OR val IS NULL FROM t1"},
    {"SELECT grp, count(*), count(val), sum(val) FROM t1 GROUP BY grp HAVING count(val) < count(*)"},
    // String functions.
    {"SELECT substr(name, 2, 3), substring(name, 3), left(name, 2), right(name, 2) FROM t1"},
    {"SELECT trim(s), ltrim(s), rtrim(s), length(s) FROM ev"},
    {"SELECT replace(name, 'a', 'A'), reverse(name), repeat(grp, 3) FROM t1"},
    {"SELECT split_part(s, ',', 2), strpos(s, 'bar') FROM ev"},
    {"SELECT lpad(name, 7, '*'), rpad(name, 7, '-'), lpad(name, 2, '*') FROM t1"},
    {"SELECT name FROM t1 WHERE starts_with(name, 'c') OR ends_with(name, 'e')"},
    {"SELECT regexp_replace(name, '[aeiou]', '_', 'g'), regexp_replace(name, '^(.)(.)', '\\2\\1') FROM t1"},
    {"SELECT concat_ws('-', name, grp, val) FROM t1"},
    {"SELECT ascii(name), chr(65 + id) FROM t1"},
    {"SELECT translate(name, 'ae', 'AE') FROM t1"},
    {"SELECT name LIKE '%e', name ILIKE '%E%', grp NOT ILIKE 'A' FROM t1"},
    {"SELECT 'a''b', 'x' || NULL, concat('x', NULL)"},
    {"SELECT upper(s), lower(s), length(s), reverse(s) FROM ev WHERE id = 5"},
    // Date and time functions.
    {"SELECT date_trunc('month', d), date_trunc('year', ts), date_trunc('hour', ts) FROM ev"},
    {"SELECT make_date(2024, 2, 29), DATE '2024-03-01' - DATE '2024-02-01'"},
    {"SELECT d FROM ev WHERE d >= '2024-02-01' ORDER BY d"},
    {"SELECT max(d) - min(d), max(ts), min(ts) FROM ev"},
    {"SELECT id FROM ev WHERE ts > '2024-01-15'"},
    {"SELECT CAST('2024-01-15 10:30:00' AS TIMESTAMP) = ts, ts FROM ev"},
    {"SELECT d + 7, d - 1 FROM ev"},
    {"SELECT date_trunc('month', d) AS m, count(*) FROM ev GROUP BY m"},
    // Math.
    {"SELECT ceil(price), floor(price), abs(-price), sign(price - 3) FROM t1"},
    {"SELECT round(amount), round(amount, 1), round(x, 1), round(n, -1) FROM d, ev WHERE ev.id = 1"},
    {"SELECT power(2, 10), sqrt(16.0), 17 % -5, -17 % 5"},
    {"SELECT ln(exp(1.0)), log10(1000), log(2, 8)"},
    {"SELECT gcd(12, 18), lcm(4, 6), factorial(5)"},
    // QUALIFY and DISTINCT ON.
    {"SELECT grp, id FROM t1 QUALIFY row_number() OVER (PARTITION BY grp ORDER BY val DESC NULLS LAST, id) <= 2"},
    {"SELECT id, val FROM t1 QUALIFY val > avg(val) OVER ()"},
    {"SELECT DISTINCT ON (val) val, id FROM t1 ORDER BY val NULLS FIRST, id DESC"},
    {"SELECT DISTINCT ON (t2.t1_id) t2.t1_id, t2.amount FROM t2 ORDER BY t2.t1_id NULLS LAST, t2.amount DESC NULLS "
     "LAST"},
    {"SELECT DISTINCT ON (grp) grp, sum(val) OVER (PARTITION BY grp) FROM t1 ORDER BY grp NULLS FIRST"},
    // More subqueries: ANY/ALL, EXISTS and IN as values, non-aggregate and non-equi correlation.
    {"SELECT * FROM t1 WHERE id = (SELECT t1_id FROM t2 WHERE tag = 'y')"},
    {"SELECT (SELECT name FROM t1 ORDER BY id DESC LIMIT 1), (SELECT count(*) FROM empty_t)"},
    {"SELECT id FROM t1 WHERE (SELECT max(amount) FROM t2 WHERE t2.t1_id = t1.id) IS NULL"},
    {"SELECT grp, (SELECT count(*) FROM t2 WHERE t2.tag = 'x') FROM t1 GROUP BY grp"},
    {"SELECT grp, max(rn) FROM (SELECT grp, row_number() OVER (PARTITION BY grp ORDER BY id) AS rn FROM t1) s GROUP BY "
     "grp"},
    {"SELECT * FROM (SELECT grp, count(*) AS c FROM t1 GROUP BY grp) a JOIN (SELECT tag, count(*) AS c FROM t2 GROUP "
     "BY tag) b ON a.c = b.c"},
    // More set operations.
    {"SELECT id, name FROM t1 UNION SELECT id, tag FROM t2 ORDER BY 1, 2 NULLS FIRST LIMIT 5"},
    {"SELECT 1 INTERSECT SELECT 1.0"},
    {"SELECT NULL UNION SELECT NULL"},
    {"SELECT grp FROM t1 INTERSECT SELECT grp FROM t1 WHERE val IS NULL"},
    {"SELECT * FROM t3 UNION ALL SELECT * FROM t3 EXCEPT SELECT k, v FROM t3 WHERE k = 1"},
    {"SELECT id FROM t1 WHERE id < 3 UNION ALL SELECT id FROM t1 WHERE id < 3 UNION SELECT 1"},
    // More ordering and limits.
    {"SELECT id FROM t1 ORDER BY name DESC NULLS LAST LIMIT 1 OFFSET 1"},
    {"SELECT grp, val FROM t1 ORDER BY grp NULLS FIRST, val NULLS FIRST LIMIT 4"},
    {"SELECT * FROM t1 ORDER BY id DESC LIMIT 1"},
    {"SELECT name, val FROM t1 WHERE val IS NOT NULL ORDER BY val DESC, name LIMIT 3"},
    {"SELECT id FROM t1 ORDER BY id OFFSET 7"},
    {"SELECT DISTINCT val FROM t1 ORDER BY val DESC NULLS LAST LIMIT 2"},
    {"SELECT id FROM t1 ORDER BY grp, id"},
    {"SELECT v FROM (VALUES ('b'), ('B'), ('a'), ('A'), ('ab')) x (v) ORDER BY v"},
    // More DISTINCT ON and QUALIFY.
    {"SELECT DISTINCT ON (grp) grp, name FROM t1 WHERE val IS NOT NULL ORDER BY grp NULLS LAST, val DESC, id"},
    {"SELECT grp, id, val FROM t1 WHERE val > 10 QUALIFY dense_rank() OVER (PARTITION BY grp ORDER BY val) = 1"},
    {"SELECT id FROM t1 QUALIFY lag(val) OVER (ORDER BY id) < val"},
    // More coercion.
    {"SELECT small = 1, big > small, ratio = 0.5 FROM d"},
    {"SELECT amount = 1.5, amount > 1, amount IN (1.5, 2) FROM d"},
    {"SELECT CAST('true' AS BOOLEAN), CAST('1.5' AS DOUBLE), CAST(1 AS BOOLEAN), CAST(true AS INT)"},
    {"SELECT CAST(12.345 AS DECIMAL(5, 2)), CAST(-12.345 AS DECIMAL(5, 1)), CAST(7 AS DECIMAL(4, 2))"},
    {"SELECT CAST(1e3 AS INT), CAST('1e3' AS DOUBLE), 1 + 1.5, CAST(1 AS BIGINT) + CAST(1 AS SMALLINT), 3 * 0.5"},
    {"SELECT val / 4.0, val BETWEEN 10.5 AND 40.5 FROM t1"},
    {"SELECT count(*) FROM t1 WHERE price BETWEEN 2 AND 6"},
    {"SELECT coalesce(day, '2000-01-01') FROM d"},
    {"SELECT DATE '2024-01-31' + 1 < DATE '2024-02-02', DATE '2024-02-01' > '2024-01-31'"},
    {"SELECT d = '2024-02-29', id FROM ev"},
    // More NULL semantics.
    {"SELECT CAST(NULL AS INT) IS NULL, NULL IS DISTINCT FROM NULL, 1 IS DISTINCT FROM NULL"},
    {"SELECT sum(x), avg(x), min(x), max(x), count(x) FROM (SELECT CAST(NULL AS INT) AS x) s"},
    {"SELECT count(DISTINCT val) FROM t1 WHERE val IS NULL"},
    {"SELECT grp, count(*) FROM t1 WHERE grp IS NULL GROUP BY grp"},
    {"SELECT id FROM t1 WHERE grp <> 'a'"},
    {"SELECT id FROM t1 WHERE NOT (grp = 'a' AND val > 15)"},
    {"SELECT max(val) FILTER (WHERE false), count(*) FILTER (WHERE val IS NULL) FROM t1"},
    {"SELECT id, NOT (val IN (10, 20)) FROM t1"},
    {"SELECT CASE WHEN NULL THEN 1 ELSE 2 END, CASE NULL WHEN NULL THEN 1 ELSE 2 END"},
    // Constant branches read as one row beside arrays, with NULL conditions and values.
    {"SELECT id, CASE WHEN val > 15 THEN 1 ELSE 0 END, CASE WHEN val > 15 THEN NULL ELSE 2.5 END, CASE WHEN id > 3 "
     "THEN 7 ELSE val END, CASE WHEN price > 2 THEN val ELSE -1 END, CASE grp WHEN 'a' THEN 'x' ELSE 'y' END FROM t1"},
    {"SELECT id, CASE WHEN id > 2 THEN name END FROM t1"},
    // More aggregates.
    {"SELECT var_samp(price), stddev_pop(price), covar_samp(val, price), corr(val, price) FROM t1"},
    {"SELECT bool_and(val > 0), bool_or(false), bool_and(id > 0) FROM t1"},
    {"SELECT min(day), max(day), count(DISTINCT day) FROM d"},
    {"SELECT sum(amount) / count(amount), avg(amount), max(amount) - min(amount) FROM d"},
    {"SELECT avg(big), sum(ratio), avg(ratio), max(ratio) FROM d"},
    {"SELECT max(name), min(grp) FROM t1 GROUP BY val > 20"},
    {"SELECT grp, var_pop(val), stddev_samp(val) FROM t1 GROUP BY grp"},
    // More windows.
    {"SELECT id, string_agg(name, ',') OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t1"},
    {"SELECT id, median(val) OVER (PARTITION BY grp), stddev_samp(val) OVER (PARTITION BY grp) FROM t1"},
    {"SELECT id, bool_or(val > 30) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t1"},
    {"SELECT id, sum(amount) OVER (PARTITION BY t1_id ORDER BY id), avg(amount) OVER (PARTITION BY tag) FROM t2"},
    {"SELECT id, max(name) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND 2 PRECEDING) FROM t1"},
    {"SELECT id, rank() OVER (ORDER BY grp NULLS FIRST, val DESC NULLS LAST), lag(name, 1, 'x') OVER (ORDER BY id) "
     "FROM t1 WHERE id <> 4"},
    // More string functions.
    {"SELECT left('hello', -2), right('hello', -2), left('hi', 10), right(NULL, 1)"},
    {"SELECT split_part('a,b,c', ',', 5), split_part('a,b,c', ',', 1), split_part('', ',', 1)"},
    {"SELECT repeat('ab', 0), repeat('ab', 2), repeat(NULL, 2)"},
    {"SELECT lpad('hi', 5, ' '), rpad('hi', 1, ' '), lpad('hello', 3, 'xy'), rpad('hi', 6, 'xy')"},
    {"SELECT lpad('hi', 5), rpad('hi', 4)", "   hi|hi  "},  // DuckDB has no fill-less form
    {"SELECT replace('aaa', 'aa', 'b'), replace('abc', 'x', 'y'), replace(NULL, 'a', 'b')"},
    {"SELECT length(''), length(NULL), upper(NULL), lower('MiXeD')"},
    {"SELECT strpos('hello', 'l'), strpos('', 'a'), strpos('héllo', 'l'), strpos('hello', 'xyz')"},
    {"SELECT reverse('héllo'), length('héllo'), upper('héllo'), substr('héllo', 2, 2)"},
    {"SELECT ltrim('xxhixx', 'x'), rtrim('xxhixx', 'x'), trim('xyhiyx', 'xy'), trim('  a b  ')"},
    {"SELECT translate('hello', 'lo', 'L'), translate('abc', '', 'x')"},
    {"SELECT md5('abc'), md5(''), sha256('abc')"},
    {"SELECT to_hex(255), to_hex(0), to_hex(4096)", "ff|'0'|'1000'"},  // DuckDB writes upper-case digits
    {"SELECT 'ABC' ILIKE 'a%c', 'abc' LIKE 'ABC', '' LIKE '%', 'a%b' LIKE 'a%', 'ab' LIKE 'a'"},
    {"SELECT regexp_replace('aaa', 'a', 'b'), regexp_replace('Hello World', 'o', '0', 'g'), regexp_replace('abc', "
     "'x*', '-')"},
    {"SELECT starts_with('abc', ''), ends_with('abc', 'bc'), starts_with(NULL, 'a')"},
    {"SELECT concat(1, 'a', 2.5, NULL, true), concat_ws(',', 'a', NULL, 'b'), concat_ws(NULL, 'a', 'b')"},
    {"SELECT substr('hello', 0, 2), substr('hello', 2), substr('hello', 10), substr('hello', 2, 0)"},
    {"SELECT ascii('A'), ascii('é'), chr(97), chr(233)"},
    {"SELECT grp, string_agg(name, ', ') FILTER (WHERE val > 10) FROM t1 WHERE grp IS NOT NULL GROUP BY grp HAVING "
     "count(*) = 1"},
    // More date functions.
    {"SELECT date_trunc('week', d), date_trunc('quarter', d), date_trunc('day', ts), date_trunc('minute', ts) FROM ev"},
    {"SELECT date_part('year', ts), date_part('month', ts), date_part('hour', ts), date_part('week', d) FROM ev"},
    {"SELECT CAST('2024-03-01' AS DATE) - 1, CAST('2024-03-01 10:00:00' AS TIMESTAMP)"},
    {"SELECT id FROM ev WHERE ts BETWEEN '2024-01-01' AND '2024-02-29 23:59:59'"},
    {"SELECT CAST(ts AS DATE) = d, id FROM ev"},
    {"SELECT count(*) FROM ev WHERE d < current_date"},
    {"SELECT date_trunc('month', ts), count(*) FROM ev GROUP BY 1"},
    {"SELECT min(d), max(d) FROM ev GROUP BY n > 0"},
    {"SELECT d - 30 FROM ev WHERE d - 30 > '2024-01-01'"},
    {"SELECT make_date(2000, 1, 1), make_date(1999, 12, 31) + 1"},
    {"SELECT ts FROM ev ORDER BY ts DESC NULLS LAST LIMIT 2"},
    // More math.
    {"SELECT round(-2.5), round(2.567, 2), round(1234.5, -2), trunc(-2.7), trunc(2.567, 1)"},
    {"SELECT ceil(-1.5), floor(-1.5), abs(-7), sign(-3), sign(0), ceil(2), floor(amount) FROM d"},
    {"SELECT mod(17, 5), mod(-17, 5), 5 / 2.0, 5.0 / 2, -7 % 3, 7 % -3"},
    {"SELECT mod(val, 7), mod(x, 2), mod(n, 7), mod(t1.id, NULL) FROM t1, ev WHERE t1.id = ev.id"},
    {"SELECT mod(amount, 1), mod(big, small), amount % 1 FROM d"},
    {"SELECT power(2.0, -1), sqrt(2), cbrt(27), exp(0), ln(1), log(100), log(2.0, 1024)"},
    {"SELECT degrees(pi()), radians(180), atan2(1, 1), cos(0), sin(0), tan(0)"},
    {"SELECT greatest('b', 'a', NULL), least(2, 1.5), greatest(DATE '2024-01-01', DATE '2023-01-01')"},
    {"SELECT abs(small), abs(big), abs(amount), -amount FROM d"},
    {"SELECT factorial(0), gcd(0, 5), lcm(0, 5), gcd(-12, 18), lcm(-4, 6)"},
    {"SELECT id, val % 7, val * val - id, (val + id) / 2 FROM t1",
     "1|3|99|5\n2|6|398|11\n3|NULL|NULL|NULL\n4|5|1596|22\n5|1|2495|27\n6|4|3594|33\n7|3|93|8"},  // integer division
    // Conditional functions.
    {"SELECT ifnull(name, '?'), coalesce(val, 0), coalesce(price, 0) FROM t1"},
    {"SELECT nullif(1, 1), nullif('a', 'b'), nullif(NULL, 1), coalesce(NULL, NULL, 3)"},
    // Lists.
    {"SELECT array_to_string(string_to_array('a,b,,c', ','), '|'), array_to_string(string_to_array(name, 'a'), '+') "
     "FROM t1"},
    // Functions PostgreSQL has and DuckDB lacks: PostgreSQL's answers.
    {"SELECT regexp_like('abc', 'B', 'i'), regexp_like('abc', '^b')", "true|false"},
    {"SELECT regexp_count('abcabc', 'b'), regexp_count('aaa', 'a', 2)", "2|2"},
    {"SELECT initcap('hello wORLD foo-bar')", "Hello World Foo-Bar"},
    {"SELECT to_char(DATE '2024-01-05', 'YYYY-MM-DD'), to_char(TIMESTAMP '2024-01-05 13:04:05.5', 'Mon DD, YYYY "
     "HH12:MI:SS.MS AM')",
     "2024-01-05|Jan 05, 2024 01:04:05.500 PM"},
    {"SELECT to_char(DATE '2024-03-03', 'FMMonth FMDD, Day D ID DDD Q IW \"week\"'), to_char(DATE '2024-03-03', 'DY "
     "dy MON mon YY')",
     "March 3, Sunday    1 7 063 1 09 week|SUN sun MAR mar 24"},
    {"SELECT id, to_char(d, 'DD.MM.YYYY') FROM ev",
     "1|15.01.2024\n2|29.02.2024\n3|31.12.2023\n4|NULL\n5|01.03.2024"},  // DuckDB has no to_char
    {"SELECT to_date('06/05/2024', 'DD/MM/YYYY'), to_timestamp('2024-01-05 01:02:03 PM', 'YYYY-MM-DD HH12:MI:SS PM')",
     "2024-05-06|2024-01-05 13:02:03"},
    // More date parts.
    {"SELECT date_trunc('week', TIMESTAMP '2024-03-03 12:00:00'), date_trunc('quarter', DATE '2024-12-31')"},
    {"SELECT date_part('dow', DATE '2024-03-03'), date_part('isodow', DATE '2024-03-03'), date_part('doy', DATE "
     "'2024-12-31')"},
    {"SELECT date_part('week', DATE '2021-01-01'), date_part('isoyear', DATE '2021-01-01'), date_part('quarter', DATE "
     "'2024-12-31')"},
    {"SELECT date_part('epoch', TIMESTAMP '1970-01-02 00:00:01'), date_part('millisecond', TIMESTAMP '2024-01-01 "
     "00:00:01.5')"},
    {"SELECT date_part('minute', ts), date_part('second', ts) FROM ev",
     "30|0\n59|59\n0|0\nNULL|NULL\n0|0.25"},  // DuckDB's seconds are whole
    {"SELECT current_date >= DATE '2024-01-01', now() > TIMESTAMP '2020-01-01 00:00:00'"},
    {"SELECT d, date_trunc('quarter', d), date_trunc('year', d) FROM ev"},
    // More strings: negative positions, Unicode, comparisons.
    {"SELECT split_part('a,b', ',', -1), split_part('a,b,c', ',', -2)"},
    {"SELECT concat_ws('', 'a', 'b'), concat('', NULL), concat_ws('-', NULL, NULL)"},
    {"SELECT lower('ÀÉÎ'), upper('àéî'), length('ÀÉÎ')"},
    {"SELECT length(s), strpos(s, 'über'), substr(s, 7, 4), left(s, 2), right(s, 2) FROM ev WHERE id = 5"},
    {"SELECT replace(s, 'o', '0'), upper(s) FROM ev"},
    {"SELECT repeat('é', 3), reverse('Ärger'), rpad('é', 3, 'ü'), lpad('Ä', 2, 'x'), ascii('Ä')"},
    {"SELECT translate('Ärger', 'Är', 'Ae'), split_part('ä|ö|ü', '|', 2)"},
    {"SELECT 'abc' < 'abd', 'B' < 'a', 'é' > 'z', 'ab' < 'abc'"},
    {"SELECT name, grp FROM t1 WHERE name BETWEEN 'b' AND 'd'"},
    {"SELECT max(s), min(s), max(name), min(name) FROM ev, t1"},
    {"SELECT md5(name), starts_with(name, grp) FROM t1"},
    // More conditionals.
    {"SELECT greatest(1, NULL), least(CAST(NULL AS INT), NULL), greatest('a', 'B'), least(DATE '2024-01-01', "
     "'2023-05-05')"},
    {"SELECT coalesce(name, CAST(id AS VARCHAR)), nullif(val, price) FROM t1"},
    {"SELECT CASE WHEN price > 5 THEN 'hi' WHEN price > 2 THEN 'mid' END AS band, count(*) FROM t1 GROUP BY band"},
    // More math.
    {"SELECT round(2.5), round(-0.5), round(0.125, 2), trunc(123.456, -1), round(123.456, -2)"},
    {"SELECT ceil(amount), floor(-amount), round(amount * 3, 1) FROM d"},
    {"SELECT sqrt(val), power(val, 0.5), exp(ln(val)) FROM t1"},
    {"SELECT log(2, 1024), log10(0.001), ln(2.718281828459045), pi(), degrees(1), radians(90)"},
    {"SELECT cot(1), asin(1), acos(0), atan(1), sinh(1), cosh(0), tanh(0)"},
    {"SELECT 5 & 3, 5 | 3, 1 << 4, 256 >> 2"},
    {"SELECT factorial(20), abs(-9223372036854775807)"},
    {"SELECT CAST('Infinity' AS DOUBLE) > 1e308, CAST('-Infinity' AS DOUBLE) < 0"},
    // More statistical aggregates.
    {"SELECT stddev(val), variance(val), var_pop(val) FROM t1 WHERE id = 1"},
    {"SELECT median(val), median(price), quantile_cont(val, 0.25), quantile_cont(price, 0.9) FROM t1"},
    // PostgreSQL's corr is NULL, DuckDB's NaN, where a variance is zero.
    {"SELECT grp, corr(val, id), covar_pop(val, id), covar_samp(val, id) FROM t1 GROUP BY grp",
     "NULL|NULL|0|NULL\na|-0.3592106040535499|-4.4444444444444455|-6.666666666666668\nb|NULL|0|NULL\nc|NULL|0|NULL"},
    {"SELECT stddev_samp(amount), var_samp(amount), avg(amount) FROM t2"},
    {"SELECT covar_samp(val, id), corr(val, price) FROM t1 WHERE val IS NULL"},
    {"SELECT grp, bool_or(val IS NULL), bool_and(name IS NOT NULL) FROM t1 GROUP BY grp"},
    {"SELECT id, median(val) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t1"},
    {"SELECT id, stddev_pop(val) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW), var_samp(price) OVER "
     "(PARTITION BY grp) FROM t1"},
    // Catalog views.
    {"SELECT table_name FROM information_schema.tables WHERE table_schema NOT IN ('information_schema', 'pg_catalog') "
     "ORDER BY table_name"},
    {"SELECT column_name, ordinal_position, is_nullable FROM information_schema.columns WHERE table_name = 't1' ORDER "
     "BY ordinal_position"},
    // Regular expressions.
    {"SELECT regexp_replace('abcABC', 'b', 'X', 'gi'), regexp_replace('a.b.c', '\\.', '-', 'g'), "
     "regexp_replace('hello', "
     "'(l+)', '<\\1>')"},
    {"SELECT regexp_replace(name, '(.)$', '[\\1]'), regexp_replace(name, 'A', '_', 'i') FROM t1"},
    {"SELECT name ~ '^[ab]', name ~ 'li', name !~ 'e$' FROM t1",
     "true|true|false\ntrue|false|true\nfalse|false|true\nfalse|false|false\nNULL|NULL|NULL\nfalse|false|true\nfalse|"
     "false|false"},  // DuckDB's ~ matches the whole text
    // Names: output aliases against input columns.
    {"SELECT id AS val, val AS id FROM t1 ORDER BY id NULLS FIRST"},
    {"SELECT id + 1 AS id FROM t1 WHERE id > 5"},
    {"SELECT t1.id AS x, t2.id AS x FROM t1 JOIN t2 ON t1.id = t2.t1_id"},
    {"SELECT * FROM (SELECT id, id AS id2, val FROM t1) s WHERE id2 = val / 10"},
    {"SELECT \"id\", \"Name\" FROM (SELECT id, name AS \"Name\" FROM t1) s WHERE \"Name\" LIKE 'a%'"},
    {"SELECT count(*) AS \"count\", max(id) AS \"select\" FROM t1"},
    {"SELECT grp, count(*) FROM t1 GROUP BY grp ORDER BY count(*) DESC, 1 NULLS FIRST LIMIT 2"},
    {"SELECT upper(grp) AS g, sum(val) FROM t1 GROUP BY upper(grp) ORDER BY g NULLS LAST"},
    {"SELECT val / 10 * 10 AS bucket, count(*) FROM t1 GROUP BY bucket ORDER BY bucket NULLS FIRST"},
    // Views and tables made by CREATE TABLE AS and INSERT.
    {"SELECT * FROM va"},
    {"SELECT va.name, t2.amount FROM va JOIN t2 ON va.id = t2.t1_id"},
    {"SELECT * FROM vb WHERE y > 20"},
    {"SELECT x, count(*) FROM vb, va WHERE y > va.val GROUP BY x"},
    {"SELECT * FROM agg"},
    {"SELECT * FROM ins"},
    {"SELECT b, count(*), sum(c) FROM ins GROUP BY b"},
    // Lexical matters: unquoted names fold to lower case, comments, a final semicolon, LIKE escapes.
    {"SELECT ID, Name FROM T1 WHERE Id < 3"},
    {"SELECT 1 /* inner */ + 2 -- to the end of the line\n, 3;"},
    {"SELECT 'a_c' LIKE 'a\\_c' ESCAPE '\\', 'abc' LIKE 'a\\_c' ESCAPE '\\', '50%' LIKE '50!%' ESCAPE '!'"},
    {"SELECT name FROM t1 WHERE name SIMILAR TO '(a|b)%'", "alice\nbob"},  // DuckDB reads the pattern as a regex
    {"SELECT id FROM t1 WHERE id IN (1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39, 41)"},
    {"SELECT t.* FROM t1 AS t WHERE t.id = 1"},
    {"SELECT t1.*, t2.tag FROM t1, t2 WHERE t1.id = t2.id AND t2.id < 3"},
    // More lists.
    {"SELECT array_length([1, 2, 3]), array_length([10]), array_has([1, 2], 2), array_has([1, 2], 5), "
     "array_position([5, 6, 7], 7), array_position([5, 6], 9)"},
    {"SELECT array_concat([1, 2], [3]), array_append([1], 2), array_prepend(0, [1]), [10, 20, 30][-1], [10, 20][0]"},
    {"SELECT array_to_string(array_slice([1, 2, 3, 4, 5], 2, 4), '|'), array_slice([1, 2, 3, 4, 5], -2, 5), "
     "array_to_string(array_sort(['b', 'a', 'C']), '')"},
    {"SELECT k, [k, k * 2][2], array_length([v, v]), array_to_string([v, NULL, 'x'], ',') FROM t3"},
    // More window frames.
    {"SELECT grp, id, sum(val) OVER (PARTITION BY grp ORDER BY id RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
     "FOLLOWING) FROM t1"},
    {"SELECT t1.id, day, sum(amount) OVER (PARTITION BY t1.id ORDER BY day RANGE BETWEEN INTERVAL '30 days' PRECEDING "
     "AND INTERVAL '30 days' FOLLOWING) FROM d, t1 WHERE t1.id < 3"},
    {"SELECT id, avg(val) OVER w, count(*) OVER w FROM t1 WINDOW w AS (ORDER BY val RANGE BETWEEN 10 PRECEDING AND 10 "
     "FOLLOWING)"},
    // Analysts' shapes: pivots, shares, ranks within groups, row values.
    {"SELECT count(DISTINCT val) FILTER (WHERE grp = 'a'), max(id) FILTER (WHERE grp IS NULL), min(price) FILTER "
     "(WHERE price > 2) FROM t1"},
    {"SELECT grp, count(*) FILTER (WHERE val > 10) * 100.0 / count(*) FROM t1 GROUP BY grp"},
    {"SELECT id, sum(val) OVER (PARTITION BY grp) * 1.0 / sum(val) OVER () FROM t1"},
    {"SELECT grp, val, val - avg(val) OVER (PARTITION BY grp) FROM t1"},
    {"SELECT id, sum(val) OVER (ORDER BY id ROWS 2 PRECEDING) FROM t1"},
    {"SELECT DISTINCT grp, count(*) OVER (PARTITION BY grp) FROM t1"},
    {"SELECT grp, max(val) FROM t1 GROUP BY grp HAVING max(val) = (SELECT max(val) FROM t1)"},
    {"SELECT * FROM t1 WHERE (id, val) = (1, 10) OR (id, val) > (6, 0)"},
    {"SELECT id, CASE WHEN EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id) THEN 'y' ELSE 'n' END FROM t1"},
    {"SELECT count(*) FROM (SELECT DISTINCT grp, val FROM t1) s"},
    {"SELECT grp, count(DISTINCT val), count(DISTINCT name) FROM t1 GROUP BY ROLLUP (grp)"},
    {"SELECT sum(CASE WHEN grp = 'a' THEN val ELSE 0 END), sum(CASE WHEN grp = 'b' THEN val END) FROM t1"},
    {"SELECT t1.grp, t2.tag, count(*) FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id GROUP BY 1, 2 ORDER BY 1 NULLS LAST, 2 "
     "NULLS LAST"},
    {"SELECT id, name FROM t1 WHERE name IN (SELECT v FROM t3) OR name IS NULL"},
    {"SELECT avg(val)::DECIMAL(10, 2), sum(price)::INT, date_trunc('month', DATE '2024-05-17')::DATE FROM t1"},
    {"SELECT grp, count(*) FROM t1 GROUP BY grp HAVING count(*) > 1 ORDER BY count(*) DESC"},
    {"WITH x AS (SELECT * FROM t1) SELECT count(*) FROM x a JOIN x b USING (grp)"},
    {"SELECT count(*) FROM t2 WHERE tag IN ('x', NULL)"},
    {"SELECT coalesce(max(val), 0) FROM t1 WHERE false"},
    {"SELECT NOT EXISTS (SELECT 1 FROM empty_t), EXISTS (SELECT 1 FROM t1 WHERE val IS NULL)"},
    // Dates against timestamps, doubles against bigints.
    {"SELECT id FROM ev WHERE ts > d"},
    {"SELECT id, ts = d, ts >= d, d < TIMESTAMP '2024-01-15 00:00:01' FROM ev"},
    {"SELECT CASE WHEN id > 2 THEN d ELSE ts END, coalesce(ts, d) FROM ev"},
    {"SELECT d FROM ev UNION SELECT ts FROM ev WHERE id = 1"},
    {"SELECT x + n, x * n, n % 3, -n FROM ev"},
    {"SELECT sum(x), avg(n), max(x) - min(n), sum(n * x) FROM ev"},
    {"SELECT CAST(n AS VARCHAR) || s, s < 'b', s BETWEEN 'a' AND 'g' FROM ev"},
    {"SELECT id, s || s || '', '' || s, s || NULL, s || CAST(id AS VARCHAR) FROM ev"},
    // Recursive queries, grouping(), subqueries in every position, PostgreSQL's special forms.
    {"SELECT id FROM t1 ORDER BY (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) DESC, id"},
    {"SELECT CAST(amount AS DOUBLE) * 2, CAST(amount AS INT), CAST(big AS VARCHAR) FROM d"},
    {"SELECT [1, 2, 3], list_element([10, 20, 30], 2), [10, 20, 30][3], [10, 20][5]"},
    {"SELECT array_slice([1, 2, 3, 4], 2, 3), array_sort([3, 1, 2]), array_to_string([1, 2, 3], '-')"},
    {"SELECT 2 ^ 10, 2.0 ^ -1"},
    {"SELECT id FROM t1 WHERE val > ALL (SELECT k * 10 FROM t3 WHERE k IS NOT NULL)"},
    {"SELECT id FROM t1 WHERE val = ANY (SELECT amount / 10 FROM t2)"},
    {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id) OR val > 45"},
    {"SELECT id, EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id) FROM t1"},
    {"SELECT id, val IN (SELECT k * 10 FROM t3) FROM t1"},
    {"SELECT id, (SELECT v FROM t3 WHERE t3.k = t1.id AND t3.v <> 'deux') FROM t1"},
    {"SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id AND t2.amount > (SELECT min(amount) FROM t2)"},
    {"SELECT a.id FROM t1 a WHERE a.val > (SELECT avg(val) FROM t1 b WHERE b.grp = a.grp) OR a.id IN (SELECT t1_id "
     "FROM t2)"},
    {"SELECT a.id, (SELECT count(*) FROM t1 b WHERE b.grp = a.grp AND b.id < a.id) FROM t1 a"},
    {"SELECT CAST(x AS INT), CAST(n AS DOUBLE) / 4, CAST(n AS SMALLINT) FROM ev"},
    {"SELECT CAST(price AS INT) FROM t1"},
    {"SELECT id, CASE WHEN id > 0 THEN 1 ELSE 1 / (id - id) END FROM t1"},
    {"SELECT grp, median(price), percentile_cont(0.5) WITHIN GROUP (ORDER BY price) FROM t1 GROUP BY grp"},
    {"SELECT id FROM t1 WHERE val IN (SELECT amount / 10 FROM t2 WHERE t2.t1_id = t1.id)"},
    {"SELECT grp, count(*) FROM t1 GROUP BY grp HAVING count(*) >= (SELECT count(*) FROM t3 WHERE k IS NOT NULL)"},
    {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r"},
    {"WITH RECURSIVE fib (a, b) AS (SELECT 0, 1 UNION ALL SELECT b, a + b FROM fib WHERE b < 50) SELECT a FROM fib"},
    {"WITH RECURSIVE sub (id, depth) AS (SELECT id, 0 FROM tree WHERE parent IS NULL UNION ALL SELECT tree.id, "
     "sub.depth + 1 FROM tree JOIN sub ON tree.parent = sub.id) SELECT id, depth FROM sub"},
    {"WITH RECURSIVE r (n) AS (SELECT 1 UNION SELECT n % 3 + 1 FROM r) SELECT n FROM r"},
    {"WITH RECURSIVE p (id, path) AS (SELECT id, label FROM tree WHERE parent IS NULL UNION ALL SELECT t.id, p.path || "
     "'/' || t.label FROM tree t JOIN p ON t.parent = p.id) SELECT * FROM p"},
    {"WITH RECURSIVE up (id, parent) AS (SELECT id, parent FROM tree WHERE id = 5 UNION ALL SELECT tree.id, "
     "tree.parent FROM tree, up WHERE tree.id = up.parent) SELECT count(*), sum(id) FROM up"},
    {"SELECT grp, grouping(grp), count(*) FROM t1 GROUP BY ROLLUP (grp)"},
    {"SELECT grp, tag, grouping(grp, tag), count(*) FROM t1 JOIN t2 ON t1.id = t2.t1_id GROUP BY CUBE (grp, tag)"},
    {"SELECT CASE WHEN grouping(grp) = 1 THEN 'total' ELSE grp END, sum(val) FROM t1 GROUP BY ROLLUP (grp)"},
    {"SELECT grp, val, count(*) FROM t1 GROUP BY ROLLUP (grp, val) HAVING grouping(val) = 1"},
    {"SELECT grp, sum(val) FROM t1 GROUP BY ROLLUP (grp) ORDER BY grouping(grp), grp NULLS FIRST"},
    {"SELECT d, count(*) OVER (ORDER BY d RANGE BETWEEN INTERVAL '31 days' PRECEDING AND CURRENT ROW) FROM ev"},
    {"SELECT id FROM t1 ORDER BY id LIMIT 1 + 2"},
    {"SELECT CAST(day AS VARCHAR), CAST(day AS TIMESTAMP) FROM d"},
    {"SELECT position('o' IN name), substring(name FROM 2 FOR 3) FROM t1"},
    {"SELECT trim(BOTH 'x' FROM 'xxhixx'), trim(LEADING 'x' FROM 'xxhixx'), trim(TRAILING 'x' FROM 'xxhixx')"},
    {"SELECT extract(year FROM day), extract(month FROM day), extract(day FROM day) FROM d"},
    {"SELECT date_part('dow', d), date_part('doy', d), extract(quarter FROM d), extract(isodow FROM d) FROM ev"},
    {"SELECT CAST(ts AS DATE), extract(hour FROM ts), extract(minute FROM ts), extract(week FROM d) FROM ev"},
    {"SELECT extract(epoch FROM ts) FROM ev"},
    {"SELECT id, row_number() OVER (ORDER BY id) AS rn FROM t1 QUALIFY rn % 2 = 0"},
    {"SELECT id, count(*) FILTER (WHERE val > 15) OVER (ORDER BY id), sum(val) FILTER (WHERE grp = 'a') OVER () FROM "
     "t1"},
    {"SELECT CAST('NaN' AS DOUBLE) = CAST('NaN' AS DOUBLE), CAST('NaN' AS DOUBLE) > 1e308"},
    {"SELECT grp, string_agg(name, ',' ORDER BY name) FROM t1 GROUP BY grp"},
    {"SELECT grp, string_agg(name, ';' ORDER BY id DESC) FROM t1 GROUP BY grp"},
    {"SELECT string_agg(DISTINCT grp, '|' ORDER BY grp) FROM t1"},
    {"SELECT count(*), sum(val) FROM t1 GROUP BY ()"},
    {"SELECT CAST(3.7 AS INT), CAST(-3.5 AS INT)"},
    {"SELECT CAST(' 12 ' AS INT), CAST('7 ' AS BIGINT)"},
    {"SELECT CAST(ts AS VARCHAR) FROM ev"},
    // DISTINCT with FILTER: rejected rows do not hide a later passing duplicate.
    {"SELECT count(DISTINCT val) FILTER (WHERE id > 1), sum(DISTINCT val) FILTER (WHERE id > 1) FROM t1"},
    {"SELECT grp, count(DISTINCT val) FILTER (WHERE id > 1), sum(DISTINCT val) FILTER (WHERE name <> 'bob'), "
     "count(DISTINCT grp) FILTER (WHERE val > 100) FROM t1 GROUP BY grp"},
    // || joins lists, a list and an element, and texts.
    {"SELECT [1, 2] || [3, 4], array_to_string(['a'] || ['b', 'c'], ','), 'x' || 'y'"},
    {"SELECT id, array_to_string([id] || [val, id * 2], ','), ([id] || [val, id * 2])[2], name || '!' FROM t1"},
    // PostgreSQL appends and prepends an element (DuckDB asks for a cast)
    {"SELECT array_to_string([1, 2] || 3, ','), array_to_string(0 || [1, 2], ','), array_length(['a'] || 'b')",
     "'1,2,3'|'0,1,2'|2"},
    {"SELECT array_length([id] || [id, id]) FROM t1 WHERE id < 3"},
    // A date moved by an interval is a timestamp; compared with dates it keeps its day.
    {"SELECT d - INTERVAL '1 day' FROM ev"},
    {"SELECT DATE '2024-01-31' + INTERVAL '1 month', TIMESTAMP '2024-01-01 10:00:00' + INTERVAL '90 minutes', "
     "DATE '2024-01-01' - INTERVAL '1 year 2 days', INTERVAL '3' MONTH + DATE '1995-11-30'"},
    {"SELECT id FROM ev WHERE d >= DATE '2024-03-01' - INTERVAL '1' MONTH AND d < DATE '2024-02-01' + INTERVAL '1 "
     "month'"},
    {"SELECT id FROM ev WHERE d < DATE '2024-01-15' + INTERVAL '1 hour' OR d = DATE '2024-03-01' + INTERVAL '1 "
     "minute'"},
    // round, ceil, floor and trunc of decimals are exact decimals.
    {"SELECT amount, round(amount), round(amount, 1), ceil(amount), floor(amount), trunc(amount), trunc(amount, 1), "
     "CAST(round(amount) AS VARCHAR), CAST(ceil(amount) AS VARCHAR), CAST(floor(-amount) AS VARCHAR) FROM d"},
    {"SELECT round(CAST(2.675 AS DECIMAL(10, 3)), 2), round(CAST(-2.5 AS DECIMAL(4, 1))), "
     "trunc(CAST(-2.79 AS DECIMAL(5, 2)), 1), round(CAST(1234.5 AS DECIMAL(6, 1)), -2), "
     "CAST(ceil(CAST(-0.5 AS DECIMAL(3, 1))) AS VARCHAR), CAST(floor(CAST(9.99 AS DECIMAL(3, 2))) AS VARCHAR)"},
    // round and trunc of decimals to a digit count keep that many places (at most the input's).
    {"SELECT CAST(round(amount, 1) AS VARCHAR), CAST(round(amount, 2) AS VARCHAR), CAST(trunc(amount, 1) AS VARCHAR), "
     "CAST(round(amount, -1) AS VARCHAR), CAST(round(CAST(2.675 AS DECIMAL(10, 3)), 2) AS VARCHAR) FROM d"},
    // PostgreSQL's default escape character is the backslash (DuckDB has none)
    {"SELECT '50%' LIKE '50\\%', 'a\\b' LIKE 'a\\b'", "true|false"},
    // Intervals move date and timestamp columns: months by the calendar, then days and time.
    {"SELECT d + INTERVAL '1 month', ts + INTERVAL '90 minutes' FROM ev"},
    {"SELECT d + INTERVAL '1 month 2 days', ts - INTERVAL '1 year 3 hours', d - INTERVAL '1' YEAR, "
     "ts + INTERVAL '1 day 1 second' FROM ev"},
    {"SELECT id FROM ev WHERE ts > d + INTERVAL '12 hours' AND ts - INTERVAL '2 months' < TIMESTAMP '2024-01-01 "
     "00:00:00'"},
    {"SELECT max(ts + INTERVAL '1 year'), min(d - INTERVAL '1 month') FROM ev"},
    // PostgreSQL's IGNORE NULLS after the call (DuckDB reads it only inside the parentheses)
    {"SELECT id, lag(val) IGNORE NULLS OVER (ORDER BY id) FROM t1", "1|NULL\n2|10\n3|20\n4|20\n5|40\n6|50\n7|60"},
    // PostgreSQL's date_bin (DuckDB has none)
    {"SELECT date_bin(INTERVAL '15 minutes', ts, TIMESTAMP '2024-01-01 00:00:00') FROM ev",
     "2024-01-15 10:30:00\n2024-02-29 23:45:00\n2023-12-31 00:00:00\nNULL\n2024-03-01 12:00:00"},
    // RANGE frames: fractional offsets, intervals over dates and timestamps.
    {"SELECT id, price, count(*) OVER (ORDER BY price RANGE BETWEEN 1.5 PRECEDING AND 1.5 FOLLOWING) FROM t1"},
    {"SELECT id, count(*) OVER (ORDER BY d RANGE BETWEEN INTERVAL '1 month' PRECEDING AND INTERVAL '1 month' "
     "FOLLOWING) FROM ev"},
    {"SELECT id, sum(n) OVER (ORDER BY ts DESC RANGE BETWEEN INTERVAL '2 days 12 hours' PRECEDING AND CURRENT ROW), "
     "count(*) OVER (ORDER BY ts RANGE BETWEEN INTERVAL '36 hours' PRECEDING AND CURRENT ROW) FROM ev"},
    // generate_series and range over integers, dates and timestamps; unnest.
    {"SELECT * FROM generate_series(1, 10, 3) AS g (x)"},
    {"SELECT * FROM generate_series(5, 1, -2) UNION ALL SELECT * FROM generate_series(1, 0) UNION ALL SELECT * FROM "
     "range(3) UNION ALL SELECT * FROM generate_series(1, NULL)"},
    {"SELECT g, count(t1.id) FROM generate_series(0, 60, 20) AS s (g) LEFT JOIN t1 ON t1.val = g GROUP BY g"},
    {"SELECT count(*), sum(x), max(x) FROM range(0, 100000) r (x)"},
    {"SELECT * FROM generate_series(DATE '2024-01-31', DATE '2024-05-31', INTERVAL '1 month')"},
    {"SELECT * FROM range(TIMESTAMP '2024-01-01 00:00:00', TIMESTAMP '2024-01-02 00:00:00', INTERVAL '8 hours')"},
    {"SELECT * FROM unnest([1, 2, 3]) WITH ORDINALITY AS u (x, i) WHERE x > 1"},
    {"SELECT upper(x) FROM unnest(['a', NULL, 'c']) AS u (x)"},
    // Row values IN subqueries, with NULL semantics.
    {"SELECT * FROM t1 WHERE (grp, val) IN (SELECT grp, max(val) FROM t1 GROUP BY grp)"},
    // PostgreSQL: a row with a pair unequal is unequal even where another pair is NULL (DuckDB says NULL)
    {"SELECT id, (grp, val) IN (SELECT grp, max(val) FROM t1 GROUP BY grp), (id, val) NOT IN (SELECT k, k * 10 FROM "
     "t3) FROM t1",
     "1|false|false\n2|true|false\n3|NULL|NULL\n4|true|NULL\n5|true|NULL\n6|NULL|NULL\n7|false|NULL"},
    // PostgreSQL's correlated row IN (DuckDB has none)
    {"SELECT id FROM t1 WHERE (id, 'x') IN (SELECT t1_id, tag FROM t2 WHERE t2.amount > t1.val)", "1\n2"},
    // IGNORE NULLS in value window functions.
    {"SELECT id, last_value(val IGNORE NULLS) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), "
     "first_value(name IGNORE NULLS) OVER (ORDER BY id DESC ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t1"},
    {"SELECT id, lag(val IGNORE NULLS) OVER (ORDER BY id), lead(price, 2 IGNORE NULLS) OVER (ORDER BY id), "
     "lag(name, 1, 'none' IGNORE NULLS) OVER (PARTITION BY grp ORDER BY id) FROM t1"},
    {"SELECT id, nth_value(val, 3 IGNORE NULLS) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
     "FOLLOWING) FROM t1"},
    // percentile_disc: the first value whose cumulative share reaches the fraction.
    {"SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY val), percentile_disc(0.1) WITHIN GROUP (ORDER BY price), "
     "percentile_disc(1.0) WITHIN GROUP (ORDER BY id), percentile_disc(0) WITHIN GROUP (ORDER BY id) FROM t1"},
    {"SELECT grp, percentile_disc(0.75) WITHIN GROUP (ORDER BY val) FROM t1 GROUP BY grp"},
    // Numbers written with a fraction are exact decimals of the digits written.
    {"SELECT 0.1 + 0.2 = 0.3, 0.1 + 0.2, 10 / 4.0, 1.0 / 3, 1.5 * 2, 2.50 - 1, -0.25 * 4, 0.000001"},
    {"SELECT CAST(2.5 AS INT), CAST(-2.5 AS INT), CAST(0.5 AS BIGINT), CAST(12.30 AS VARCHAR), CAST(-0.50 AS "
     "VARCHAR), CAST(1.5 * 2 AS VARCHAR), CAST(2.50 - 1 AS VARCHAR), CAST(0.1 * 0.2 AS VARCHAR)"},
    {"SELECT id, price + 0.1, price > 2.5, val * 1.5, val + 0.25, val = 10.0, id / 2.0, CAST(val * 1.5 AS VARCHAR) "
     "FROM t1"},
    {"SELECT amount + 0.1, amount * 1.5, amount - 0.005, amount = 1.5, amount IN (1.50, 2.25), amount BETWEEN 1.5 - "
     "0.01 AND 1.5 + 0.01, CAST(amount * 1.5 AS VARCHAR), CAST(amount + 0.1 AS VARCHAR) FROM d"},
    {"SELECT id, CASE WHEN id > 3 THEN 0.5 ELSE 1.25 END, coalesce(price, 0.0), CAST(coalesce(val, 0.0) AS VARCHAR) "
     "FROM t1"},
    {"SELECT x, CAST(x AS VARCHAR) FROM (VALUES (1.5), (2.25), (NULL)) v (x) WHERE x > 1.6 OR x IS NULL"},
    {"SELECT round(1.25, 1), round(-1.25, 1), round(2.5), ceil(1.01), floor(-1.01), trunc(1.99), CAST(round(1.25, 1) "
     "AS VARCHAR), CAST(ceil(1.01) AS VARCHAR), CAST(trunc(-1.99) AS VARCHAR)"},
    {"SELECT sqrt(2.0), power(2, 0.5), abs(-1.5), greatest(1.5, 2), least(0.5, 1), 7 % 2.5, sum(0.1), "
     "sum(val * 0.5) FROM t1"},
    {"SELECT 1e2, 1.5e1, 123456789012345678901234567890.123456789, [0.5, -1.5]"},
    // Differences of timestamps are intervals, of dates day counts; intervals print,
    // compare and move dates and timestamps as values of their own.
    {"SELECT id, ts - TIMESTAMP '2024-01-01 00:00:00', d - DATE '2024-01-01', d - d, ts - d, d - ts FROM ev"},
    {"SELECT a.id, b.id, a.ts - b.ts, a.d - b.d, CAST(a.ts - b.ts AS VARCHAR) FROM ev a, ev b WHERE a.id < b.id"},
    {"SELECT INTERVAL '1 day' < INTERVAL '25 hours', INTERVAL '30 days' = INTERVAL '1 month', INTERVAL '1 year 2 "
     "months "
     "3 days 04:05:06.5', INTERVAL '-04:05:06', INTERVAL '0 days', INTERVAL '-1 day', INTERVAL '1.5 seconds', "
     "INTERVAL '100 hours', INTERVAL '-1 year -1 month', CAST(INTERVAL '1 day 2 hours' AS VARCHAR)"},
    {"SELECT id FROM ev WHERE ts - TIMESTAMP '2024-01-01 00:00:00' > INTERVAL '30 days' OR ts - d < INTERVAL '1 hour'"},
    {"SELECT id, ts + (ts - TIMESTAMP '2024-01-01 00:00:00'), d + (ts - d), d - (ts - TIMESTAMP '2023-12-01 00:00:00') "
     "FROM ev"},
    {"SELECT max(ts) - min(ts), max(d) - min(d), count(*) FROM ev"},
    {"SELECT id, d + step, d - step, ts + step, ts - step, step, step > INTERVAL '29 days', step <= INTERVAL '-30 "
     "days', "
     "CAST(step AS VARCHAR) FROM iv"},
    {"SELECT a.id, b.id, a.step = b.step, a.step < b.step FROM iv a, iv b"},
    {"SELECT id, step FROM iv ORDER BY step NULLS FIRST, id"},
    {"SELECT max(step), min(step), max(ts - d), min(ts - d), max(d - DATE '2024-01-01') FROM iv"},
    {"SELECT id, row_number() OVER (ORDER BY step DESC NULLS LAST), rank() OVER (ORDER BY step), sum(id) OVER (ORDER "
     "BY step ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM iv"},
    {"SELECT string_agg(CAST(id AS VARCHAR), ',' ORDER BY step DESC NULLS LAST, id) FROM iv"},
    {"SELECT id, max(step) OVER (), min(step) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), lag(step) "
     "OVER (ORDER BY id) FROM iv"},
    {"SELECT id, step + step, step - INTERVAL '1 day', -step, step * 2, 2 * step, step / 2, INTERVAL '1 day' + "
     "INTERVAL '2 hours' - step, ts - INTERVAL '1 month' * 2, d + step * 3 FROM iv"},
    {"SELECT id, step IS DISTINCT FROM INTERVAL '30 days', step IN (INTERVAL '1 month', INTERVAL '2 days'), step "
     "BETWEEN INTERVAL '0 days' AND INTERVAL '40 days', step NOT BETWEEN INTERVAL '-1 day' AND INTERVAL '1 day' FROM "
     "iv"},
    {"SELECT id, extract(epoch FROM step), extract(day FROM step), extract(hour FROM step), date_part('month', step), "
     "extract(year FROM step), extract(epoch FROM ts - d) FROM iv"},
    // PostgreSQL's seconds of an interval keep their fraction (DuckDB truncates them)
    {"SELECT extract(second FROM INTERVAL '-00:00:01.25'), extract(second FROM INTERVAL '1 minute 30.5 seconds')",
     "-1.25|30.5"},
    {"SELECT CAST('1 day 02:00:00' AS INTERVAL), CAST('2 hours' AS INTERVAL), TRY_CAST('x' AS INTERVAL)"},
    {"SELECT INTERVAL '1 month' * 1.5, INTERVAL '1 day' / 3, INTERVAL '1 month' / 3, INTERVAL '3 days' * 0.5, "
     "INTERVAL '1 year' / 5, INTERVAL '1 hour' * 2.5, INTERVAL '-1 month' / 2, DATE '2024-01-31' + 2 * INTERVAL '1 "
     "month'"},
    // An empty IN list holds for no value, NULL included, as in SQLite (DuckDB and
    // PostgreSQL refuse the text); also when folded as a constant.
    {"SELECT 1 IN (), 1 NOT IN (), NULL IN (), NULL NOT IN ()", "false|true|false|true"},
    {"SELECT count(*) FROM t1 WHERE 1 IN ()", "0"},
    {"SELECT count(*) FROM t1 WHERE val NOT IN ()", "7"},
    {"SELECT id, name IN (), name NOT IN () FROM t1 WHERE id = 5 OR grp IN ()", "5|false|true"},
    // IN lists long enough to be looked up in a set: NULL items and values, NOT IN,
    // literals of other integer widths and beyond the column's range, decimals, dates, text.
    {"SELECT id, val IN (1, 2, 3, 4, 5, 6, 7, 8, 10, 40), val NOT IN (1, 2, 3, 4, 5, 6, 7, 8, 10, 40), val IN (1, 2, "
     "3, "
     "4, 5, 6, 7, 8, 9, 10, NULL), val NOT IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 50, NULL), id IN (7, 6, 5, 5, 5, 5, 5, 5, 5, "
     "5000000000) FROM t1"},
    {"SELECT id, name IN ('alice', 'bob', 'x', 'y', 'z', 'w', 'v', 'u', 't', 's'), grp NOT IN ('a', 'q', 'r', 's', "
     "'t', 'u', 'v', 'w', 'x', NULL), name || '' IN ('carol', '', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l') FROM t1"},
    {"SELECT small IN (1, 3, 4, 5, 6, 7, 8, 9, 10, 70000), big IN (10000000000, -5, 1, 2, 3, 4, 5, 6, 7, 8), amount IN "
     "(1.5, 2, 3, 4, 5, 6, 7, 8, 9, 10), day IN (DATE '2024-01-15', DATE '2000-01-01', DATE '2000-01-02', DATE "
     "'2000-01-03', DATE '2000-01-04', DATE '2000-01-05', DATE '2000-01-06', DATE '2000-01-07', DATE '2000-01-08') "
     "FROM d"},
    {"SELECT id FROM t1 WHERE val + 0 IN (10, 20, 30, 31, 32, 33, 34, 35, 36, 60) OR name IN ('dave', 'a', 'b', 'c', "
     "'d', 'e', 'f', 'g', 'h', 'i')"},
    {"SELECT id FROM t1 WHERE name IN ('dave', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', "
     "'o', 'p', 'alice', NULL) OR grp NOT IN ('b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', "
     "'p', 'q', 'r')"},
    // A date moved past the nanosecond timestamps' range (1677-2262) by a constant interval.
    {"SELECT DATE '2300-01-01' + INTERVAL '1 day', DATE '2020-01-01' + INTERVAL '1000 years', DATE '1500-03-01' - "
     "INTERVAL '1 month'"},
    // A grouping expression listed twice groups once.
    {"SELECT c.id FROM t1 AS c GROUP BY id, c.grp, c.grp"},
    {"SELECT grp, count(*) FROM t1 GROUP BY grp, t1.grp, 1 ORDER BY grp"},
    {"SELECT grp, val, count(*) FROM t1 GROUP BY ROLLUP (grp, grp), val"},
    // Aggregates and window calls whose names agree (a cast does not show in a name).
    {"SELECT SUM(val) + SUM(CAST(val AS BIGINT)) FROM t1"},
    {"SELECT sum(val), sum(CAST(val AS BIGINT)), max(val), max(CAST(val AS BIGINT)) FROM t1"},
    {"SELECT grp, sum(val), sum(sum(CAST(val AS BIGINT))) OVER (), rank() OVER (ORDER BY sum(val)), rank() OVER "
     "(ORDER BY sum(CAST(val AS BIGINT)) DESC) FROM t1 GROUP BY grp"},
    {"SELECT id, sum(val) OVER (), sum(CAST(val AS BIGINT)) OVER () FROM t1"},
    // COALESCE reaches an argument only on the rows the ones before left NULL.
    {"SELECT id, COALESCE(id, 7 / (id - id)), ifnull(id, 7 / (id - id)) FROM t1"},
    {"SELECT id, COALESCE(price, val * 2, 10 / (id - id)) FROM t1"},
    // Constants folded inside window calls, outer values in a correlated subquery's select
    // list and aggregate arguments: the columns keep their names through the rewrites.
    {"SELECT id, row_number() OVER (ORDER BY CAST(1.5 AS DOUBLE), id) FROM t1"},
    {"SELECT id, max(CAST(NULL AS DECIMAL(10, 2))) OVER (), sum(val) OVER (PARTITION BY 1 + 1 ORDER BY id) FROM t1"},
    {"SELECT id, rank() OVER (ORDER BY CASE WHEN 1 = 1 THEN val END) FROM t1"},
    {"SELECT (SELECT q.name FROM t3 ORDER BY t3.k LIMIT 1) FROM t1 q"},
    {"SELECT id FROM t1 q WHERE q.id IN (SELECT q.id FROM t3)"},
    {"SELECT id, (SELECT sum(t3.k + q.val) FROM t3) FROM t1 q"},
    // ILIKE folds case beyond ASCII, as lower() does.
    {"SELECT 'É' ILIKE 'é', 'ÄBC' ILIKE 'äbc', 'ärger' ILIKE 'ÄRGER', 'Ä' ILIKE 'a'"},
    {"SELECT id, s ILIKE '%ÜBER%', s ILIKE 'ärger%', s NOT ILIKE '_RGER%' FROM ev"},
    // Moving frames of floats: no value that left the frame is subtracted, and an
    // infinity or NaN reaches only the frames holding it.
    {"SELECT id, sum(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), avg(x) OVER (ORDER BY id ROWS "
     "BETWEEN 1 PRECEDING AND CURRENT ROW), sum(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE "
     "CURRENT ROW) FROM (VALUES (1, CAST('1e300' AS DOUBLE)), (2, CAST('1e300' AS DOUBLE)), (3, 2.0), (4, 3.0), (5, "
     "CAST('Infinity' AS DOUBLE)), (6, 1.0), (7, CAST('NaN' AS DOUBLE)), (8, 4.0), (9, 5.0), (10, NULL)) v(id, x)"},
    {"SELECT id, sum(price) OVER (PARTITION BY grp ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t1"},
    // HAVING without GROUP BY or aggregates: one group of all rows.
    {"SELECT 1 FROM t1 HAVING 1 = 1"},
    {"SELECT 1 FROM t1 HAVING 1 = 0"},
    {"SELECT 'x' FROM empty_t HAVING true"},
    // nth_value over frames that EXCLUDE leaves empty.
    {"SELECT id, nth_value(id, 1) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND CURRENT ROW EXCLUDE CURRENT ROW), "
     "nth_value(name, 2) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW) FROM t1"},
    // Ranking functions are BIGINT.
    {"SELECT id, -row_number() OVER (ORDER BY id), -rank() OVER (ORDER BY grp), ntile(2) OVER (ORDER BY id) - 3 FROM "
     "t1"},
    // sum of BIGINT past 2^63.
    {"SELECT sum(b), sum(b) + 9223372036854775807 FROM (VALUES (CAST(9223372036854775807 AS BIGINT)), (CAST(10 AS "
     "BIGINT))) v(b)"},
    {"SELECT b, sum(b) OVER (ORDER BY b) FROM (VALUES (CAST(9223372036854775807 AS BIGINT)), (CAST(10 AS BIGINT))) v(b)"},
    {"SELECT x % 4 AS k, sum(b), avg(b), count(b) FROM (SELECT x, CASE x % 4 WHEN 0 THEN CAST(9223372036854775807 AS "
     "BIGINT) WHEN 1 THEN CAST(-9223372036854775808 AS BIGINT) WHEN 2 THEN CAST(x AS BIGINT) END AS b FROM "
     "generate_series(1, 40) AS g (x)) v GROUP BY k"},
    {"SELECT grp, sum(amount), sum(CAST(val AS BIGINT) * 300000000000000000) FROM t1 JOIN t2 ON t1.id = t2.t1_id "
     "GROUP BY grp"},
    // LIMIT and OFFSET up to the largest BIGINT.
    {"SELECT id FROM t1 ORDER BY id LIMIT 9223372036854775807 OFFSET 1"},
    {"SELECT id FROM t1 ORDER BY id DESC LIMIT 4611686018427387904"},
    {"SELECT id FROM t1 ORDER BY id LIMIT 1 OFFSET 9223372036854775807"},
    {"SELECT id FROM (SELECT id FROM t1 ORDER BY id LIMIT 9223372036854775807 OFFSET 2) s ORDER BY id LIMIT 2"},
    {"SELECT count(*) FROM (SELECT id FROM t1 LIMIT 9223372036854775807 OFFSET 9223372036854775807) s"},
    // A derived column no one reads is not computed (it would overflow).
    {"SELECT count(*) FROM (SELECT big * 1000000000000 AS v, small FROM d) s"},
    // Deep statements: AND and OR chains of any length, other operator chains, parentheses,
    // calls and subqueries hundreds of levels deep, long UNION chains.
    {"SELECT count(*) FROM t1 WHERE " +
     chain("id = 0", " OR ", 2000, [](int i) { return "id = " + std::to_string(i * 3); })},
    {"SELECT id FROM t1 WHERE " + chain("true", " AND ", 2000, [](int i) { return "val > -" + std::to_string(i); })},
    {"SELECT id, " + chain("name", " || ", 500, [](int) { return std::string("'-'"); }) + " FROM t1"},
    {"SELECT id, " + chain("val", " + ", 500, [](int i) { return std::to_string(i % 7); }) + " FROM t1"},
    {"SELECT id, " + wrapped("(", "val", " + 1)", 400) + ", " + wrapped("abs(", "id - 3", ")", 300) + " FROM t1"},
    {"SELECT " + wrapped("(SELECT ", "max(id) FROM t1", ")", 20)},
    {"SELECT * FROM " + wrapped("(SELECT id, val FROM ", "t1", " WHERE id > 1) s", 100)},
    {chain("SELECT 0", " UNION ALL ", 500, [](int i) { return "SELECT " + std::to_string(i % 50); })},
    {chain("SELECT 1, 'a'", " UNION ALL ", 300, [](int i) { return "SELECT " + std::to_string(i % 3) + ", 'b'"; }) +
     " UNION SELECT 7, 'c' UNION ALL SELECT 1, 'a'"},
    {"SELECT id FROM t1 UNION SELECT k FROM t3 UNION ALL SELECT t1_id FROM t2 UNION SELECT 2.5"},
};

// The cases of this file and those kept by subject in files of their own.
const std::vector<Case> kCases = [] {
  // Copies the list, which is const, so that it can be extended. Within one source file,
  // namespace-scope objects are initialized in the order they are defined, so kBaseCases is
  // already filled here; moving this definition above it would copy an empty vector.
  auto all = kBaseCases;
  // Calling a function builds the other file's list on demand, whichever file is initialized
  // first. Another subject file would follow the same way: a function declared in
  // conformance_cases.h and one more insert here, after which all three DuckDB comparisons run its
  // cases.
  const auto& more = conformance::join_and_subquery_cases();
  // The added cases go to the end, so the indexes of kBaseCases stay what they were and the new
  // ones start at kBaseCases.size().
  all.insert(all.end(), more.begin(), more.end());
  // Filling the list in a lambda that runs once lets kCases itself be const. The tests read
  // kCases[i] and answer i side by side, so the list must not change after DuckDB was asked.
  return all;
}();

// Whether the outermost query orders its rows (an ORDER BY outside parentheses).
bool ordered(const Case& c) {
  // The flag is looked at before the text, so a case can ask for comparison as a multiset whatever
  // its text contains.
  if (c.unordered) return false;
  // Depth counts the parentheses open at the current character. In "SELECT max(id) FROM (SELECT id
  // FROM t1 ORDER BY id LIMIT 3) s" the ORDER BY is met at depth 1 and does not count, because it
  // chooses the rows of the subquery and says nothing about the order of the outer result.
  int depth = 0;
  for (size_t i = 0; i < c.sql.size(); ++i) {
    // The scan does not tell string literals from the rest of the text, so parentheses inside
    // quotes are counted too. A pattern such as '(a|b)%' leaves the depth as it was because its
    // own are paired; a case with a lone parenthesis in a literal would shift the depth for the
    // rest of its text.
    if (c.sql[i] == '(') ++depth;
    if (c.sql[i] == ')') --depth;
    // The comparison is exact, in upper case and with one space, so cases have to write ORDER BY
    // that way for their order to be checked. The ORDER BY of a window, as in rank() OVER (ORDER
    // BY val), sits at depth 1 and is passed over. Near the end of the text fewer than eight
    // characters remain; compare() then takes the shorter rest, which simply differs.
    if (depth == 0 && c.sql.compare(i, 8, "ORDER BY") == 0) return true;
  }
  // Reached by statements without an outer ORDER BY. SQL promises no row order for them, so
  // checking positions would tie the result to the plan and to how partitions finish.
  return false;
}

// DuckDB's answers to the cases, from one run of the oracle.
const std::vector<testing::OracleResult>& oracle_answers() {
  // The local static makes the tests of one process share a single DuckDB run. It is filled on
  // first use and not at start-up, so a run in which the callers skip does not start DuckDB. If
  // the lambda throws, the static counts as not initialized and the next call tries again.
  static const std::vector<testing::OracleResult> answers = [] {
    std::vector<std::string> queries;
    // Keeps the order of kCases, which is the only link between a query and its answer: the
    // results carry no query text that the tests could match on, and are read by index.
    for (const auto& c : kCases) queries.push_back(c.sql);
    // The setup goes along with the queries, so DuckDB builds the same tables from the same
    // statements. A query DuckDB refuses is reported in the error member of its own result, and
    // check() decides whether that matters.
    auto r = testing::run_duckdb(kSetup, queries);
    // Answers are paired with cases by index. With one answer missing, the later cases would be
    // compared with a neighbour's rows and the last one would read past the end, so a different
    // count stops the test at once with one message.
    if (r.size() != queries.size()) throw std::runtime_error("DuckDB oracle answered a different number of queries");
    return r;
  }();
  return answers;
}

// Builds a new session holding the tables and views of kSetup and gives it to the caller to own.
// The DuckDB comparisons start from it, and the partitioned variant calls it twice. A setup
// statement that fails throws out of here and fails the calling test before a case has run.
std::unique_ptr<SessionContext> engine_with_tables() {
  ConfigOptions config;
  // Sets the partition count for the DuckDB comparisons explicitly. The tests further down that
  // declare a plain SessionContext run with the defaults.
  config.execution.target_partitions = 4;
  // Needed by the two cases that read information_schema.tables and information_schema.columns.
  // The first of them lists the tables by name, so a table added to kSetup appears in its result,
  // on DuckDB's side as well, since both run the same setup.
  config.catalog.information_schema = true;
  auto ctx = std::make_unique<SessionContext>(config);
  // Runs strictly in list order, as later statements read tables made by earlier ones. The batches
  // returned are dropped; what counts is the effect on the session.
  for (const auto& s : kSetup) ctx->sql(s).collect();
  return ctx;
}

// Runs one case in the engine; the difference from the expected rows, empty when they agree.
std::string check(SessionContext& ctx, const Case& c, const testing::OracleResult& duckdb) {
  // Holds the expected rows from whichever source applies. Staying empty is a valid expectation:
  // SELECT a, count(*) FROM empty_t GROUP BY a has no groups and so no rows.
  std::vector<Row> want;
  // The written answer is tried before DuckDB's error, because several of these cases are ones
  // DuckDB refuses, such as the to_char calls; with the tests swapped they would fail. An empty
  // string means that no answer was written, so an expected result of zero rows cannot be given
  // this way and has to come from DuckDB.
  if (!c.postgres.empty()) {
    // Turns the text into the same row type the engine's result is converted to, so both sources
    // of expected rows go through one comparison below.
    want = testing::parse_rows(c.postgres);
  } else if (duckdb.error) {
    // A case that DuckDB refuses and that has no written answer counts as failed and is not passed
    // over. Adding a statement DuckDB does not know therefore means writing PostgreSQL's rows next
    // to it. The text returned here is shown by the caller as the difference.
    return "DuckDB failed: " + *duckdb.error;
  } else {
    want = duckdb.rows;
  }
  std::vector<Row> got;
  // Both running the statement and converting its batches stay inside the try. An exception
  // becomes the difference of this one case, so the loop in the caller goes on; left to escape, it
  // would end the test and hide the results of the cases after it.
  try {
    got = testing::rows_of(ctx.sql(c.sql).collect());
  } catch (const std::exception& e) {
    // The prefix tells a statement the engine refused from one that returned other rows. Errors
    // are not expected in this list at all: statements that should fail are kept in the error
    // tests at the end of the file, with their kind and text.
    return std::string("engine failed: ") + e.what();
  }
  // Expected rows go first and the engine's second. An empty string stands for agreement, which is
  // what the callers test for. The last argument decides between comparison by position and as
  // multisets, and is worked out from the case each time.
  return testing::compare_rows(want, got, ordered(c));
}

// The basic comparison: runs each case once over the tables as the setup statements leave them.
// The two partitioned tests further down repeat the same cases against the same answers, so a case
// that fails there and passes here points at work across partitions.
TEST(SqlConformance, MatchesDuckDb) {
  // The macro returns from the test, so neither DuckDB nor an engine session is started when the
  // tools are missing. It has to stand before oracle_answers(), which would otherwise try to run
  // DuckDB.
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  // Asked for before the engine session is built, so a DuckDB run that throws ends the test here,
  // apart from any failure of the engine.
  const auto& answers = oracle_answers();
  // One session serves the whole loop. That works because the cases are queries that leave tables
  // and settings as they found them; a case that wrote to a table would change what later cases
  // read, while DuckDB's answers come from a separate run.
  auto ctx = engine_with_tables();
  // The index is used on both vectors, and oracle_answers() has already made sure that they are of
  // equal length.
  for (size_t i = 0; i < kCases.size(); ++i) {
    // Adds the statement to the message of a failure in this iteration. The trace ends with the
    // loop body, so it is not attached to the next case.
    SCOPED_TRACE(kCases[i].sql);
    auto diff = check(*ctx, kCases[i], answers[i]);
    // EXPECT lets the loop go on after a mismatch, so one run reports all the cases that differ.
    // The difference text is printed along with the SQL of the trace above.
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// The same cases over tables split into one partition per row: every operator sees
// several input partitions.
std::unique_ptr<SessionContext> engine_with_partitioned_tables() {
  // This session is only read from: it supplies the rows that are cut up below, while the tables
  // are replaced in the second session.
  auto one = engine_with_tables();
  // The second session runs the full setup as well, because the tables not named in the loop (agg,
  // ins, iv and empty_t) and the two views are read by cases too and stay as the setup made them.
  auto ctx = engine_with_tables();
  // The tables listed here have rows. empty_t is left out, and it could not be added as the loop
  // stands: the schema is taken from a batch holding data to split, and a table without rows has
  // no partition to give. A table new to kSetup has to be named here to be split.
  for (const auto& name : {"t1", "t2", "t3", "d", "tree", "ev"}) {
    // Collects the whole table in memory before anything is replaced. The number of batches is
    // left open, unlike in PartitionedTablesAgreeWithSinglePartition, since the loops below go
    // through all of them.
    auto batches = one->sql(std::string("SELECT * FROM ") + name).collect();
    // The outer vector holds partitions and the inner one the batches of a partition. Here an
    // inner vector holds a single batch of one row.
    std::vector<std::vector<arrow::RecordBatchPtr>> parts;
    // Declared outside the loop because the table is registered after it. It starts as null and is
    // set from the batches, all of which come from one SELECT and share its columns.
    arrow::SchemaPtr schema;
    for (const auto& b : batches) {
      schema = b->schema();
      // Cuts out the row at r as a batch of its own. The seven rows of t1 become seven partitions
      // and the four of t3 four, so rows that belong to one group or one join key arrive from
      // different partitions: grp 'a' is spread over those of rows 1, 2 and 7. An operator that
      // combined only rows of one partition would then give a visibly different answer.
      for (int64_t r = 0; r < b->num_rows(); ++r) parts.push_back({b->slice(r, 1)});
    }
    // The setup already made a table of this name in the session, so that one is taken out before
    // the split one is put in its place.
    ctx->deregister_table(name);
    // The new table keeps the schema of the old one, so column names and types stay the same and
    // the case texts need no change.
    ctx->register_table(name, std::make_shared<MemTable>(schema, parts));
  }
  return ctx;
}

// Whether a query reads one table and nothing else: one SELECT, no join, no comma in
// its FROM list.
bool single_table(const std::string& sql) {
  // Counts plain occurrences in the text, in upper case as the cases write their keywords. The
  // column alias "select" in lower case is therefore not taken for a second query.
  auto count = [&](const std::string& w) {
    size_t n = 0;
    // Searches on from one character past the last hit until find() reports npos. "SELECT 1 UNION
    // ALL SELECT 2.5" gives 2 for SELECT.
    for (size_t p = sql.find(w); p != std::string::npos; p = sql.find(w, p + 1)) ++n;
    return n;
  };
  // A second SELECT means a subquery, a CTE or a set operation, and JOIN also matches within LEFT
  // JOIN or SEMI JOIN. A bare VALUES statement has no SELECT at all, so its count of 0 puts it
  // with the join cases.
  if (count("SELECT") != 1 || count("JOIN") != 0) return false;
  // Takes the first FROM that has spaces around it, which may belong to a call. In "SELECT
  // extract(year FROM day), extract(month FROM day) ..." the comma after the first call is then
  // found, and the case goes to the join group. That only decides which of the two partitioned
  // tests runs it.
  size_t from = sql.find(" FROM ");
  // Without a FROM clause there is no table to join, as in "SELECT to_hex(255), to_hex(0),
  // to_hex(4096)", so the statement goes with the single-table cases.
  if (from == std::string::npos) return true;
  // If no further clause follows, the FROM list runs to the end of the text.
  size_t end = sql.size();
  // Finds the nearest clause after the FROM list. A keyword that is missing gives npos, the
  // largest value of the type, so std::min leaves `end` alone and no separate test is needed. In
  // "SELECT id, val FROM t1 ORDER BY val, id" the FROM starts at 14 and " ORDER " at 22, so `end`
  // becomes 22.
  for (const char* k : {" WHERE ", " GROUP ", " ORDER ", " LIMIT ", " QUALIFY ", " HAVING ", " WINDOW ", " OFFSET "})
    end = std::min(end, sql.find(k, from));
  // Commas after the FROM list do not count, and a text without a further comma gives npos, which
  // is not below `end` either. In the example above the next comma is at 35, past 22, so the query
  // counts as one table. In "SELECT t1.id, t2.id FROM t1, t2 WHERE ..." the comma at 27 comes
  // before " WHERE " at 31, which makes it a join.
  return sql.find(',', from) >= end;
}

// Shared body of the two partitioned tests: `joins` selects which part of the case list runs. The
// expected rows are those of the unsplit tables, since how a table is divided must not show in an
// answer. It has to return void, because the skip macro and the fatal assertions of GoogleTest
// return without a value.
void expect_cases_over_partitioned_tables(bool joins) {
  // Skipping here returns from this helper and not from the test that called it. Both callers
  // consist of this one call, so nothing is left to run; a statement added after the call in a
  // test would still be executed.
  if (!testing::duckdb_available()) GTEST_SKIP() << "node or @duckdb/node-api missing (npm ci in tests/interop)";
  // Within one process these are the rows already fetched by an earlier test, if one ran;
  // otherwise this call starts DuckDB.
  const auto& answers = oracle_answers();
  // Each call builds its own split tables, so the two tests do not depend on one another or on the
  // order they run in.
  auto ctx = engine_with_partitioned_tables();
  for (size_t i = 0; i < kCases.size(); ++i) {
    // Skips the cases of the other group. With joins = false a case runs when single_table() is
    // true; with joins = true it runs when single_table() is false. The two calls together cover
    // each case once, so a statement that the text scan sorts oddly is still tested.
    if (single_table(kCases[i].sql) == joins) continue;
    SCOPED_TRACE(kCases[i].sql);
    // The written PostgreSQL answers apply here as well, because check() chooses the source of the
    // expected rows.
    auto diff = check(*ctx, kCases[i], answers[i]);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// Runs the cases that read at most one table: filters, aggregates, windows, sorting and limits
// over many small partitions. JoinCasesOverPartitionedTables takes all the rest.
TEST(SqlConformance, SingleTableCasesOverPartitionedTables) { expect_cases_over_partitioned_tables(false); }

// Joins, subqueries and set operations over partitioned tables: builds shared by the
// probing partitions, exchanges between joins.
TEST(SqlConformance, JoinCasesOverPartitionedTables) { expect_cases_over_partitioned_tables(true); }

// The same tables split over several partitions give the same answers as one.
TEST(SqlConformance, PartitionedTablesAgreeWithSinglePartition) {
  // Compares the engine with itself, so this test also runs where DuckDB is missing. Both sessions
  // use the default settings, which leaves the layout of the tables as the difference between
  // them.
  SessionContext one;
  for (const auto& s : kSetup) one.sql(s).collect();
  // Receives no setup statements. It will hold just the three tables registered below, so the
  // queries further down can name t1, t2 and t3 and nothing else.
  SessionContext many;
  for (const auto& name : {"t1", "t2", "t3"}) {
    auto batches = one.sql(std::string("SELECT * FROM ") + name).collect();
    // The loop below cuts up the first batch alone, so a second one would be left out without
    // notice and the comparison would run on fewer rows. The assertion ends the test in that case.
    // It also guards batches[0] against an empty result.
    ASSERT_EQ(batches.size(), 1u);
    auto b = batches[0];
    std::vector<std::vector<arrow::RecordBatchPtr>> parts;
    // One partition per row again: t2 with its six rows gets six. Rows with equal t1_id, such as
    // the first two, are thereby apart when the joins below start.
    for (int64_t r = 0; r < b->num_rows(); ++r) parts.push_back({b->slice(r, 1)});
    // No table has to be removed first, because this session never had one of that name.
    many.register_table(name, std::make_shared<MemTable>(b->schema(), parts));
  }
  // The queries cover steps whose result needs all partitions: grouped and distinct aggregates,
  // unmatched rows of outer joins, an anti join and a limit. For ORDER BY val NULLS FIRST, id the
  // ids run 3, 1, 7, 2, 4, 5, 6, so LIMIT 4 OFFSET 1 has to give 1, 7, 2, 4. Applying the offset
  // within each one-row partition would leave nothing.
  for (const char* q :
       {"SELECT grp, count(*), sum(val), avg(price), min(name) FROM t1 GROUP BY grp",
        "SELECT t1.id, t2.id FROM t1 LEFT JOIN t2 ON t1.id = t2.t1_id",
        "SELECT t1.id, t2.id FROM t1 FULL JOIN t2 ON t1.id = t2.t1_id",
        "SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id)",
        "SELECT t3.k, t2.id FROM t3 RIGHT JOIN t2 ON t3.k = t2.t1_id",
        "SELECT id FROM t1 ORDER BY val NULLS FIRST, id LIMIT 4 OFFSET 1", "SELECT count(DISTINCT grp) FROM t1"}) {
    SCOPED_TRACE(q);
    // A plain search is enough here, without the depth count of ordered(), as no query in this
    // list has an ORDER BY inside parentheses. A query added with a window or an ordered subquery
    // would need that function instead.
    bool ord = std::string(q).find("ORDER BY") != std::string::npos;
    // The session with whole tables supplies the expected rows. An error in either one is not
    // caught and ends the test.
    auto diff =
        testing::compare_rows(testing::rows_of(one.sql(q).collect()), testing::rows_of(many.sql(q).collect()), ord);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// AND and OR chains of any length answer.
TEST(SqlConformance, LongAndOrChainsAnswer) {
  // The expected counts below are literals, so this test needs no DuckDB but does depend on the
  // rows of t1.
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  // Runs a statement and returns its first cell as text, so that the expectations can compare
  // plain strings.
  auto count = [&](const std::string& sql) {
    auto rows = testing::rows_of(ctx.sql(sql).collect());
    // Guards the access to the first row: a result without exactly one row gives "?", which equals
    // none of the expected numbers and so shows up as an ordinary failed comparison.
    return rows.size() == 1 ? rows[0][0].text : std::string("?");
  };
  // The chain tests id against 0, 3, 6 and so on up to 29997. Of the ids 1 to 7 only 3 and 6 are
  // in that list, hence 2. This is five times as long as the matching case in kBaseCases.
  EXPECT_EQ(count("SELECT count(*) FROM t1 WHERE " +
                  chain("id = 0", " OR ", 10000, [](int i) { return "id = " + std::to_string(i * 3); })),
            "2");
  // The conditions run from val > -1 to val > -9999 and hold for each val in t1 that is not NULL.
  // Row 3 has a NULL val, so its whole chain is unknown and the row is dropped, which leaves 6 of
  // 7.
  EXPECT_EQ(count("SELECT count(*) FROM t1 WHERE " +
                  chain("true", " AND ", 10000, [](int i) { return "val > -" + std::to_string(i); })),
            "6");
  // Mixes both operators. The first operand "x = 1" is five characters long, and replace() swaps
  // exactly those for "false", giving "false OR true AND val > 0 OR true AND val > 0 ...". AND
  // binds more tightly than OR, so a row passes when val > 0, which again leaves out the NULL of
  // row 3. Changing the first operand means changing the length 5 as well.
  EXPECT_EQ(
      count("SELECT count(*) FROM t1 WHERE " +
            chain("x = 1", " OR ", 10000, [](int) { return std::string("true AND val > 0"); }).replace(0, 5, "false")),
      "6");
  // The chain opens a parenthesis in its first operand, and it is closed by the text added after
  // the chain. One SELECT 0 and 9999 further branches give one row each, and UNION ALL keeps all
  // of them, hence 10000.
  EXPECT_EQ(count(chain("SELECT count(*) FROM (SELECT 0", " UNION ALL ", 10000,
                        [](int i) { return "SELECT " + std::to_string(i); }) +
                  ") s"),
            "10000");
}

// Statements nested past the limit fail with an error that says so, and the session
// answers the next statement.
TEST(SqlConformance, OverlyDeepStatementsFailWithAnError) {
  // One session is used for all the statements on purpose of the check at the end of the loop:
  // what is tested is also that a refused statement leaves the session able to answer.
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  // The full message with the default limit of 1000 levels. A changed default has to be changed
  // here too.
  const std::string limit = "recursion limit exceeded: the statement nests more than 1000 levels deep";
  // Each text goes far past 1000 levels in its own way: arithmetic, text and comparison operators
  // that nest to the left, parentheses, scalar subqueries, and a chain of EXCEPT. Chains of AND,
  // OR and UNION ALL are missing because they are meant to answer at any length, as
  // LongAndOrChainsAnswer checks with 10000 operands.
  const std::string cases[] = {
      "SELECT " + chain("1", " + ", 10000, [](int) { return std::string("1"); }),
      "SELECT " + chain("'a'", " || ", 10000, [](int) { return std::string("'a'"); }),
      "SELECT id FROM t1 WHERE " + chain("id", " = ", 10000, [](int) { return std::string("id"); }),
      "SELECT " + wrapped("(", "1", ")", 5000),
      "SELECT " + wrapped("(SELECT ", "1", ")", 5000),
      chain("SELECT 0", " EXCEPT ", 100000, [](int i) { return "SELECT " + std::to_string(i); }),
  };
  for (const auto& sql : cases) {
    // The statements reach from tens of thousands of characters to millions, so the trace shows
    // the first 60, which is enough to tell the cases apart.
    SCOPED_TRACE(sql.substr(0, 60));
    try {
      ctx.sql(sql).collect();
      // Reached when the statement was answered after all. The failure does not leave the loop, so
      // the remaining statements are tried as well.
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      // Looks for the engine's own error in the one that was caught, since the kind is known there
      // and not in the base class as used here.
      const auto* ee = find_engine_error(e);
      // Has to be fatal, because the pointer is read on the next line.
      ASSERT_NE(ee, nullptr) << e.what();
      // A statement nested too deeply is reported as an SQL error, the same kind as the misspelled
      // SELEC in ErrorsCarryTheEngineKindAndPrefix, and not as one of planning or execution.
      EXPECT_EQ(ee->kind(), EngineError::Kind::Sql) << e.what();
      // Looks for the message as a part of the text, so a prefix in front of it does not matter.
      EXPECT_NE(std::string(e.what()).find(limit), std::string::npos) << e.what();
    }
    // Runs after each refused statement and outside the try, so an exception here ends the test.
    // It shows that the failed statement left nothing behind that blocks the session.
    EXPECT_EQ(testing::rows_of(ctx.sql("SELECT 1").collect()).size(), 1u);
  }
}

// With the nesting limit raised far past the default, statements nested thousands of
// levels deep are answered, or refused with the stack's error; none overflows the
// stack, and the session answers the next statement.
TEST(SqlConformance, StatementsUnderAVeryHighLimitAnswerOrFailWithAnError) {
  // Uses the stack the test itself runs on, unlike JoinsOfManyInputsRunOnAThreadWithASmallStack,
  // which chooses the size.
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  // With this limit none of the statements below is refused for its level count, the deepest
  // having 100000 levels. What remains to stop them is the check of the stack, and that is the
  // error this test looks for.
  ctx.sql("SET datafusion.sql_parser.recursion_limit = 100000000").collect();
  // Differs from the message of the nesting limit, so a statement refused by that limit, for
  // instance because the SET had no effect, fails the test instead of passing as the expected
  // error.
  const std::string too_deep = "nests too deeply for the stack";
  // An empty answer stands for a statement that must fail with the stack's error. A filled one
  // must be returned as the single row's first cell, and an error is then a failure.
  struct C {
    std::string sql;
    std::string answer;  // the first cell of the only row
  };
  // The answers follow from the texts. A thousand ones add up to 1000. Applying abs() a thousand
  // times to id 2 leaves 2. The chain that starts with SELECT 1 subtracts 2 to 1000, so 1 remains.
  // The derived tables filter id = 2 at each of 300 levels and keep that row. The second group
  // repeats such shapes at 100000 levels and adds CASE, list literals and nested array types,
  // where an answer is not accepted.
  const C cases[] = {
      {"SELECT " + wrapped("(", "1", ")", 1000), "1"},
      {"SELECT " + chain("1", " + ", 1000, [](int) { return std::string("1"); }), "1000"},
      {"SELECT id FROM t1 WHERE id = 2 AND " + wrapped("abs(", "id", ")", 1000) + " = 2", "2"},
      {"SELECT " + wrapped("(SELECT ", "1", ")", 300), "1"},
      {"SELECT * FROM " + wrapped("(SELECT id FROM ", "t1", " WHERE id = 2) s", 300), "2"},
      {chain("SELECT 1", " EXCEPT ", 1000, [](int i) { return "SELECT " + std::to_string(i + 1); }), "1"},
      // Past what any thread's stack holds.
      {"SELECT " + wrapped("(", "1", ")", 100000), ""},
      {"SELECT " + chain("1", " + ", 100000, [](int) { return std::string("1"); }), ""},
      {"SELECT " + wrapped("abs(", "1", ")", 100000), ""},
      {"SELECT " + wrapped("(SELECT ", "1", ")", 100000), ""},
      {"SELECT * FROM " + wrapped("(SELECT id FROM ", "t1", " WHERE id = 2) s", 100000), ""},
      {chain("SELECT 0", " EXCEPT ", 100000, [](int i) { return "SELECT " + std::to_string(i); }), ""},
      {"SELECT " + wrapped("CASE WHEN true THEN ", "1", " END", 100000), ""},
      {"SELECT " + wrapped("[", "1", "]", 100000), ""},
      {"SELECT 1::" + wrapped("ARRAY<", "INT", ">", 100000), ""},
  };
  for (const auto& c : cases) {
    // Shortened as in the test above; the longest texts here hold 100000 repetitions of their
    // opening and closing parts.
    SCOPED_TRACE(c.sql.substr(0, 60));
    try {
      // Conversion to rows is inside the try too, so an error raised while the batches are
      // collected is judged by the same rules as one raised while parsing.
      auto rows = testing::rows_of(ctx.sql(c.sql).collect());
      // Coming this far means that the statement was answered. For a case with an empty answer
      // that is the failure, since it was to be refused.
      if (c.answer.empty()) {
        ADD_FAILURE() << "no error";
      } else {
        // Checked before the cell is read. Being fatal, it ends the test and the statements after
        // it are not tried.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].text, c.answer);
      }
    } catch (const base::Error& e) {
      // An error is right only where no answer is given. For the other cases this reports the
      // message, which shows what refused a statement of a few hundred or a thousand levels.
      EXPECT_TRUE(c.answer.empty()) << e.what();
      // Checks which error it was, so that running into another limit or a syntax error is not
      // taken for the stack check at work.
      EXPECT_NE(std::string(e.what()).find(too_deep), std::string::npos) << e.what();
    }
    // As in the test above, the session has to answer after each statement. Here it also shows
    // that a walk broken off deep in the nesting was unwound properly.
    EXPECT_EQ(testing::rows_of(ctx.sql("SELECT 1").collect()).size(), 1u);
  }
}

// Joins of many inputs are planned and run whatever stack the thread has: every
// recursive walk over the plan (row estimates, the physical rules, pulling batches
// through the joins, counting them for EXPLAIN ANALYZE) goes on in a segment of its
// own when the thread's stack runs low, so a thread with a small stack answers what
// one with a large stack does (and an instrumented build, whose frames are larger).
TEST(SqlConformance, JoinsOfManyInputsRunOnAThreadWithASmallStack) {
  // Writes the members of a FROM list. inputs(2, "t") gives "(SELECT 1) t0, (SELECT 1) t1". The
  // comma goes in front of each member but the first, and the number after the prefix keeps the
  // aliases distinct within a list. Members are subqueries of one row, so no setup is needed and
  // their product stays at one row however many there are.
  auto inputs = [](int n, const std::string& prefix) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", (SELECT 1) " : "(SELECT 1) ") + prefix + std::to_string(i);
    return out;
  };
  // FROM clauses of 1,000 inputs, one of which is the next FROM: a plan 3,000 joins deep.
  std::string nested = "SELECT 1 AS y";
  // Each round puts the text so far into a new FROM list as its first member. Together with the
  // 999 inputs added, a level has 1000 members and so 999 joins, which makes 2997 over the three
  // levels, one inside another.
  for (int level = 0; level < 3; ++level) {
    // The aliases carry the level, s0 to s2 and l0_0 to l2_998, so names stay distinct across the
    // levels and not just within one list. The derived table hands on a single column y, and the
    // outer SELECT gives the constant 1 whatever the inner one holds.
    nested = "SELECT 1 AS y FROM (" + nested + ") s" + std::to_string(level) + ", " +
             inputs(999, "l" + std::to_string(level) + "_");
  }
  // The same number of inputs in one list without the nesting, for a plan of 999 joins. It is also
  // the statement used for EXPLAIN ANALYZE below.
  const std::string flat = "SELECT 1 AS y FROM " + inputs(1000, "t");
  // A MiB; eight under AddressSanitizer, whose frames are about eight times larger
  // and whose walks keep a reserve eight times larger below them.
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t stack = std::size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Clang reports the sanitizer through __has_feature, while the branch above tests a macro. The
  // nested #if is needed because a preprocessor without __has_feature could not parse the call,
  // even behind a defined() test in the same condition. 8 << 20 is 8388608 bytes.
  const std::size_t stack = std::size_t{8} << 20;
#else
  // Clang without AddressSanitizer: 1 << 20 is 1048576 bytes, the size the plain branch below uses
  // as well. A change to one of the two belongs in the other too.
  const std::size_t stack = std::size_t{1} << 20;
#endif
#else
  // Taken by compilers that define neither the sanitizer macro nor __has_feature.
  const std::size_t stack = std::size_t{1} << 20;
#endif
  // The whole session lives inside the callback, so that parsing, planning, running and also the
  // destruction of the plans happen on the small stack and not on that of the test. The callback
  // captures by reference; the two statements are built outside, where the size of the stack does
  // not matter.
  base::run_with_stack(stack, [&] {
    // Needs no tables, as the statements read only subqueries of their own. The default settings
    // apply.
    SessionContext ctx;
    // The flat statement comes first. If it already fails, the cause lies in the number of inputs
    // and not in the nesting.
    for (const auto& sql : {flat, nested}) {
      SCOPED_TRACE(sql.substr(0, 60));
      auto rows = testing::rows_of(ctx.sql(sql).collect());
      // One row times one row, a thousand times over, is still one row. An assertion that fails in
      // here returns from the callback and not from the test function, which has nothing more to
      // do after it.
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0].text, "1");
    }
    // EXPLAIN ANALYZE runs the statement and then walks over the executed plan to report on it, a
    // recursion that the plain queries above do not go through.
    auto analyzed = testing::rows_of(ctx.sql("EXPLAIN ANALYZE " + flat).collect());
    // Fatal, because the next line reads the first row.
    ASSERT_FALSE(analyzed.empty());
    // The plan text is in the second cell of the row. Finding the join operator in it shows that
    // the inputs were really joined at run time; had the constant subqueries been folded away, the
    // test would no longer exercise deep joins.
    EXPECT_NE(analyzed[0][1].text.find("CrossJoinExec"), std::string::npos);
  });
}

// A nanosecond timestamp moved past its range is an error, never a wrapped-around value.
TEST(SqlConformance, TimestampsMovedPastTheirRangeFail) {
  // Needs no tables: both statements are built from literals.
  SessionContext ctx;
  // A signed 64-bit count of nanoseconds around 1970 reaches from 1677-09-21 to 2262-04-11
  // 23:47:16 and a fraction. The first literal lies in the last second of that range and the
  // second within a day of its start, so both can be read, and it is the step of the interval that
  // leaves the range. Dates have a wider range: kBaseCases moves DATE '2300-01-01' by a day and
  // expects an answer.
  for (const char* q : {"SELECT TIMESTAMP '2262-04-11 23:47:16' + INTERVAL '1 day'",
                        "SELECT TIMESTAMP '1677-09-22 00:00:00' - INTERVAL '1 year'"}) {
    try {
      ctx.sql(q).collect();
      // A value returned here would be one that wrapped around to the other end of the range. The
      // query is part of the message, since this loop sets no trace.
      ADD_FAILURE() << "no error: " << q;
    } catch (const base::Error& e) {
      // The message has to name the range. An error for another reason, such as a literal that
      // cannot be read, does not pass.
      EXPECT_NE(std::string(e.what()).find("out of the timestamp range"), std::string::npos) << e.what();
    }
  }
}

// Pins down how statements fail: the kind that callers can test for and a part of the text that
// users see. The cases run in one session over the full setup, because most of the errors depend
// on tables and column types being there. No case is meant to succeed, so the statements that
// would change a table, such as UPDATE, DELETE and CREATE TABLE t1, leave the data as it was for
// the cases after them.
TEST(SqlConformance, ErrorsCarryTheEngineKindAndPrefix) {
  SessionContext ctx;
  for (const auto& s : kSetup) ctx.sql(s).collect();
  // The text may be any part of the message. Where it starts with a prefix such as "Schema error:
  // " or "Error during planning: " it checks the prefix for that kind as well; where it is only a
  // phrase from the middle, the prefix is left open.
  struct E {
    const char* sql;
    EngineError::Kind kind;
    const char* text;  // a part of the display text
  };
  // Some cases show which rule won. In SELECT val AS id, count(*) FROM t1 GROUP BY id, the name id
  // means the column t1.id and not the alias, so val is left ungrouped and the statement is
  // refused. Had the alias been taken, it would have been a valid query. GROUP BY 1 on SELECT
  // count(*) stands for the first output column, which is an aggregate, and is refused for that
  // reason.
  const E cases[] = {
      {"SELECT nope FROM t1", EngineError::Kind::Schema, "Schema error: No field named nope."},
      {"SELECT * FROM missing", EngineError::Kind::Plan, "Error during planning: table 'missing' not found"},
      {"SELECT id, count(*) FROM t1", EngineError::Kind::Plan,
       "Error during planning: Column in SELECT must be in GROUP BY"},
      // GROUP BY names an input column before an output alias.
      {"SELECT val AS id, count(*) FROM t1 GROUP BY id", EngineError::Kind::Plan,
       "Error during planning: Column in SELECT must be in GROUP BY"},
      {"SELECT grp, count(*) FROM t1 GROUP BY val", EngineError::Kind::Plan,
       "Column in SELECT must be in GROUP BY or an aggregate function: column \"t1.grp\" must appear in the GROUP BY "
       "clause or be used in an aggregate function (GROUP BY t1.val)"},
      {"SELECT grp FROM t1 GROUP BY grp HAVING val > 1", EngineError::Kind::Plan,
       "Column in HAVING must be in GROUP BY or an aggregate function: column \"t1.val\""},
      {"SELECT id FROM t1 UNION SELECT id, val FROM t1", EngineError::Kind::Plan, "different number of columns"},
      {"SELECT nofunc(1)", EngineError::Kind::Plan, "Invalid function 'nofunc'"},
      {"SELECT DISTINCT ON (grp) id FROM t1 ORDER BY id", EngineError::Kind::Plan,
       "Error during planning: SELECT DISTINCT ON expressions must match initial ORDER BY expressions"},
      {"SELECT * FROM t1 t JOIN t2 t ON true", EngineError::Kind::Schema, "Schema error: "},
      {"SELEC 1", EngineError::Kind::Sql, "SQL error: "},
      {"SELECT 1 / 0", EngineError::Kind::Arrow, "Arrow error: Divide by zero error"},
      {"SELECT 'a' * 2", EngineError::Kind::Plan, "Cannot coerce arithmetic expression Utf8 * Int64"},
      {"UPDATE t1 SET val = 1", EngineError::Kind::NotImplemented,
       "This feature is not implemented: Unsupported logical plan: Dml(Update)"},
      {"DELETE FROM t1", EngineError::Kind::NotImplemented,
       "This feature is not implemented: Unsupported logical plan: Dml(Delete)"},
      {"CREATE TABLE t1 (x INT)", EngineError::Kind::Plan, "Table 't1' already exists"},
      {"DROP TABLE nothere", EngineError::Kind::Plan, "Table 'nothere' doesn't exist."},
      {"SELECT id, (SELECT id FROM t2) FROM t1", EngineError::Kind::Execution,
       "Execution error: more than one row returned by a subquery used as an expression"},
      {"SELECT id FROM t1 JOIN t2 ON t1.id = t2.t1_id", EngineError::Kind::Schema,
       "Schema error: Ambiguous reference to unqualified field id"},
      {"SELECT 9223372036854775807 + 1", EngineError::Kind::Execution, "Arithmetic overflow"},
      {"SELECT CAST('abc' AS INT)", EngineError::Kind::Arrow, "Arrow error: Cast error: Cannot cast string 'abc'"},
      {"SELECT sum(name) FROM t1", EngineError::Kind::Plan, "Error during planning: Failed to coerce arguments"},
      {"SELECT substr('abc', 1, -1)", EngineError::Kind::Execution, "negative substring length not allowed"},
      {"SELECT make_date(2023, 2, 29)", EngineError::Kind::Execution, "date field value out of range"},
      {"SELECT factorial(21)", EngineError::Kind::Execution, "factorial(21) overflows Int64"},
      {"SELECT to_date('2024-13-01', 'YYYY-MM-DD')", EngineError::Kind::Execution, "error parsing date"},
      {"SELECT date_trunc('fortnight', DATE '2024-01-01')", EngineError::Kind::Execution, "unsupported granularity"},
      {"SELECT ntile(0) OVER () FROM t1", EngineError::Kind::Execution, "NTILE requires a positive integer"},
      {"SELECT nth_value(id, 0) OVER () FROM t1", EngineError::Kind::Execution, "must be a positive integer"},
      {"SELECT mod(5, 0)", EngineError::Kind::Arrow, "Arrow error: Divide by zero error"},
      {"SELECT mod(val, id - id) FROM t1", EngineError::Kind::Arrow, "Arrow error: Divide by zero error"},
      {"SELECT mod(amount, 0) FROM d", EngineError::Kind::Arrow, "Arrow error: Divide by zero error"},
      {"SELECT id, (SELECT amount FROM t2 WHERE t2.t1_id = t1.id ORDER BY amount DESC LIMIT 2) FROM t1",
       EngineError::Kind::Execution, "more than one row returned by a subquery used as an expression"},
      {"SELECT t1.id FROM t1 RIGHT JOIN LATERAL (SELECT t1.val AS v) s ON true", EngineError::Kind::NotImplemented,
       "RIGHT joins with a LATERAL subquery"},
      {"SELECT id, row_number() IGNORE NULLS OVER (ORDER BY id) FROM t1", EngineError::Kind::Plan,
       "IGNORE NULLS is only allowed for"},
      {"SELECT * FROM t1 WHERE (id, val) IN (SELECT k FROM t3)", EngineError::Kind::Plan,
       "IN subquery with rows of 2 values returns 1 columns"},
      {"SELECT * FROM generate_series(1, 5, 0)", EngineError::Kind::Execution, "the step must not be zero"},
      {"SELECT * FROM generate_series(DATE '2024-01-01', DATE '2024-02-01')", EngineError::Kind::Plan,
       "needs an interval step"},
      {"SELECT * FROM t1, generate_series(1, t1.nosuch)", EngineError::Kind::Schema, "t1.nosuch"},
      {"SELECT * FROM unnest(5)", EngineError::Kind::Plan, "unnest expects a list"},
      {"SELECT * FROM range(1, 2) WITH ORDINALITY", EngineError::Kind::NotImplemented, "WITH ORDINALITY"},
      {"SELECT name + INTERVAL '1 day' FROM t1", EngineError::Kind::Plan, "Cannot add an interval to Utf8"},
      {"SELECT INTERVAL '1:xx'", EngineError::Kind::Plan, "Invalid INTERVAL '1:xx'"},
      {"SELECT INTERVAL '1 day 2'", EngineError::Kind::Plan, "a number needs a unit"},
      {"SELECT INTERVAL '999999999:00:00'", EngineError::Kind::Plan, "out of range"},
      {"SELECT INTERVAL '1e300 hours'", EngineError::Kind::Plan, "out of range"},
      {"SELECT step + id FROM iv", EngineError::Kind::Plan, "Cannot coerce arithmetic expression"},
      {"SELECT id FROM iv WHERE step < 1", EngineError::Kind::Plan, "Cannot infer common argument type"},
      {"SELECT ts - 1.5 FROM ev", EngineError::Kind::Plan, "Cannot coerce arithmetic expression"},
      {"SELECT extract(dow FROM step) FROM iv", EngineError::Kind::Execution, "'dow' is not a field of an interval"},
      {"SELECT step / 0 FROM iv", EngineError::Kind::Execution, "Division by zero"},
      {"SELECT string_agg(name, ',' ORDER BY name) OVER () FROM t1", EngineError::Kind::NotImplemented,
       "ORDER BY inside the call of the window function string_agg"},
      {"SELECT id, count(*) OVER (ORDER BY id RANGE BETWEEN INTERVAL '1 day' PRECEDING AND CURRENT ROW) FROM t1",
       EngineError::Kind::Plan, "need a date or timestamp ORDER BY"},
      // PostgreSQL refuses a reference to a name two columns of a derived table have
      // (DuckDB takes the first).
      {"SELECT x.id FROM (SELECT a.id, b.id FROM t1 a JOIN t2 b ON a.id = b.t1_id) x", EngineError::Kind::Plan,
       "column reference \"x.id\" is ambiguous"},
      {"SELECT id FROM (SELECT a.id, b.id FROM t1 a JOIN t2 b ON a.id = b.t1_id) x", EngineError::Kind::Plan,
       "column reference \"id\" is ambiguous"},
      // An aggregate nested in another through a subquery.
      {"SELECT min((SELECT avg(q1.val) FROM t3 s2 WHERE s2.k = 1)) FROM t1 q1", EngineError::Kind::Plan,
       "aggregate function calls cannot be nested"},
      {"SELECT count(*) FROM t1 GROUP BY 1.5", EngineError::Kind::Plan, "non-integer constant"},
      {"SELECT CAST(DATE '1500-01-01' AS TIMESTAMP)", EngineError::Kind::Arrow,
       "a timestamp lies between 1677-09-21"},
      // A join given a name hides the names of the tables inside it.
      {"SELECT q0.id FROM (t1 q0 JOIN t2 q1 USING (id)) j", EngineError::Kind::Schema, "No field named q0.id"},
      // Aggregates nested in one query (directly or through a subquery over the outer query's columns), in WHERE
      // (the outer query's, through a subquery), GROUP BY and join conditions.
      {"SELECT sum(max(val)) FROM t1", EngineError::Kind::Plan, "aggregate function calls cannot be nested"},
      {"SELECT id FROM t1 WHERE id IN (SELECT max(t1.val) FROM t3)", EngineError::Kind::Plan, "not allowed in WHERE"},
      {"SELECT count(*) FROM t1 GROUP BY 1", EngineError::Kind::Plan, "not allowed in GROUP BY"},
      {"SELECT t1.id FROM t1 JOIN t2 ON count(*) > 1", EngineError::Kind::Plan, "not allowed in JOIN conditions"},
      {"SELECT (SELECT sum(max(t3.k)) FROM t1) FROM t3", EngineError::Kind::Plan,
       "aggregate function calls cannot be nested"},
  };
  // The cases share the session, so this loop also shows that the session still works after a
  // failed statement: a later case gets its own expected message and not a leftover of the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      // Planning and running are both inside the try. Some of these errors, such as the subquery
      // with more than one row, can arise only once rows are read.
      ctx.sql(c.sql).collect();
      // Records that the statement succeeded and lets the loop go on. A feature that gets
      // implemented, UPDATE for example, shows up here, and its case then has to move to the
      // queries that answer.
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      // The caught type gives the text; the kind is read from the engine error found in it.
      const auto* ee = find_engine_error(e);
      // Fatal, as the pointer is used right below. The message shows what was thrown in place of
      // an engine error.
      ASSERT_NE(ee, nullptr) << e.what();
      // Kind and text are checked separately and without stopping, so a case whose text is right
      // and whose kind changed is reported as exactly that, with the full message beside it.
      EXPECT_EQ(ee->kind(), c.kind) << e.what();
      // A search for a part of the text, so names, positions or hints added around it do not break
      // the case.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine
