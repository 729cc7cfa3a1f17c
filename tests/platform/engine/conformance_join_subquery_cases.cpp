// Conformance cases of joins by USING, NATURAL and LATERAL and of subqueries: run
// by conformance_test.cpp over its tables, against DuckDB.

#include "conformance_cases.h"

namespace engine::conformance {

// Builds the fixed list of join and subquery statements and hands it out by reference. Nothing
// runs here: conformance_test.cpp copies the list into its own, sends the texts to the engine and
// to DuckDB, and compares rows by position where an ORDER BY stands outside parentheses, ignoring
// row order elsewhere. The list is built on the first call and shared by later ones. The texts
// read t1, t2, t3 and empty_t, so rows written out here as an expected answer depend on what that
// file inserts into those tables.
const std::vector<Case>& join_and_subquery_cases() {
  // A function-local static is built when control first reaches it. That matters because kCases in
  // conformance_test.cpp calls this function while namespace-scope objects are still being
  // initialized, and the order of that work between two source files is not specified; a plain
  // namespace-scope vector here could still be empty at that moment. An entry with one member
  // leaves the written answer empty and the unordered flag false, so DuckDB's rows decide. To set
  // the flag without a written answer, an entry passes an empty string in between, as the LATERAL
  // case with LIMIT 2 does.
  static const std::vector<Case> cases = {
      // Joins: USING and NATURAL.
      {"SELECT * FROM t1 NATURAL JOIN t2"},
      {"SELECT * FROM t3 NATURAL LEFT JOIN (SELECT k, 'z' AS w FROM t3 WHERE k = 1) s"},
      {"SELECT id, name, tag FROM (SELECT id, name FROM t1 WHERE id > 3) a FULL JOIN (SELECT id, tag FROM t2 WHERE id "
       "< 6) b USING (id)"},
      {"SELECT k, count(*) FROM t3 a RIGHT JOIN t3 b USING (k) GROUP BY k"},
      // Semi and anti joins through EXISTS and IN.
      {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.amount > t1.val * 10)"},
      {"SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.amount < t1.val * 5)"},
      {"SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t3 WHERE t3.k = t1.id) AND id < 5"},
      {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND t2.tag = 'x') AND EXISTS (SELECT 1 "
       "FROM t3 WHERE t3.k = t1.id)"},
      {"SELECT id FROM t1 WHERE val NOT IN (SELECT k * 10 FROM t3)"},
      {"SELECT id FROM t1 WHERE val NOT IN (SELECT a FROM empty_t)"},
      {"SELECT id FROM t1 WHERE val NOT IN (SELECT amount / 10 FROM t2 WHERE t2.t1_id = t1.id)"},
      {"SELECT id FROM t1 WHERE id IN (SELECT t1_id FROM t2 WHERE amount >= (SELECT min(amount) FROM t2 WHERE tag = "
       "'y'))"},
      {"SELECT id FROM t1 WHERE id NOT IN (SELECT k FROM t3 WHERE k IS NOT NULL) AND val IN (SELECT amount / 10 FROM "
       "t2)"},
      // Scalar subqueries.
      {"SELECT id FROM t1 a WHERE val = (SELECT max(val) FROM t1 b WHERE b.grp = a.grp)"},
      {"SELECT id, val - (SELECT min(val) FROM t1) FROM t1"},
      {"SELECT id FROM t1 WHERE (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id) = 0"},
      {"SELECT grp, sum(val) FROM t1 GROUP BY grp HAVING sum(val) > (SELECT avg(val) FROM t1)"},
      {"SELECT (SELECT count(*) FROM t1) - (SELECT count(*) FROM t2), (SELECT max(v) FROM t3)"},
      {"SELECT id, (SELECT max(amount) FROM t2 WHERE t2.t1_id = t1.id) - val * 10 FROM t1 WHERE id <= 3"},
      {"SELECT t1.id, s.total FROM t1 JOIN (SELECT t1_id, sum(amount) AS total FROM t2 GROUP BY t1_id) s ON s.t1_id = "
       "t1.id"},
      {"SELECT max(id) FROM (SELECT id FROM t1 ORDER BY id LIMIT 3) s"},
      {"SELECT s.g, s.m FROM (SELECT grp AS g, max(val) AS m FROM t1 GROUP BY grp) s JOIN (SELECT max(val) AS top FROM "
       "t1) u ON s.m < u.top"},
      // LATERAL subqueries: correlated ones run per outer value, inner and left joined.
      {"SELECT t1.id, s.m FROM t1, LATERAL (SELECT max(amount) AS m FROM t2 WHERE t2.t1_id = t1.id) s"},
      {"SELECT t1.id, s.amount FROM t1 JOIN LATERAL (SELECT amount FROM t2 WHERE t2.t1_id = t1.id ORDER BY amount DESC "
       "LIMIT 1) s ON true"},
      {"SELECT t1.id, s.amount FROM t1 LEFT JOIN LATERAL (SELECT amount FROM t2 WHERE t2.t1_id = t1.id ORDER BY amount "
       "DESC LIMIT 1) s ON true"},
      {"SELECT a.id, s.bid, s.val FROM t1 a, LATERAL (SELECT b.id AS bid, b.val FROM t1 b WHERE b.grp = a.grp AND b.id "
       "<> a.id ORDER BY b.id LIMIT 2) s",
       "", true},
      {"SELECT a.id, s.n FROM t1 a LEFT JOIN LATERAL (SELECT count(*) AS n FROM t2 WHERE t2.t1_id = a.id GROUP BY tag) "
       "s ON s.n > 1"},
      {"SELECT t1.id, s.x, u.y FROM t1, LATERAL (SELECT t1.val + 1 AS x) s, LATERAL (SELECT s.x * 2 AS y) u"},
      {"SELECT t1.id, s.tag FROM t1 JOIN LATERAL (SELECT tag FROM t2 WHERE t2.t1_id = t1.id) s ON s.tag = 'x'"},
      {"SELECT t3.k, s.c FROM t3 CROSS JOIN LATERAL (SELECT count(*) AS c FROM t1) s"},
      // Correlated subqueries the rewrites cannot join: below GROUP BY, DISTINCT, ORDER BY ... LIMIT, HAVING,
      // two levels out, in join conditions and aggregate arguments.
      {"SELECT id, (SELECT count(*) FROM (SELECT tag FROM t2 WHERE t2.t1_id < t1.id GROUP BY tag) g) FROM t1"},
      {"SELECT id, (SELECT count(*) FROM (SELECT DISTINCT tag FROM t2 WHERE t2.t1_id = t1.id) s) FROM t1"},
      {"SELECT id, (SELECT max(c) FROM (SELECT tag, count(*) AS c FROM t2 WHERE t2.t1_id <= t1.id GROUP BY tag) s) "
       "FROM t1"},
      {"SELECT id, (SELECT string_agg(v, ',' ORDER BY v) FROM t3 WHERE t3.k < t1.id) FROM t1"},
      {"SELECT id, (SELECT amount FROM t2 WHERE t2.t1_id = t1.id ORDER BY amount LIMIT 1) FROM t1"},
      {"SELECT id, (SELECT t2.tag FROM t2 WHERE t2.t1_id = t1.id ORDER BY t2.id LIMIT 1 OFFSET 1) FROM t1"},
      {"SELECT id, (SELECT max(amount) FROM t2 WHERE t2.t1_id = t1.id GROUP BY tag ORDER BY 1 DESC LIMIT 1) FROM t1"},
      {"SELECT id FROM t1 WHERE val IN (SELECT amount / 10 FROM t2 WHERE t2.t1_id = t1.id ORDER BY amount LIMIT 1)"},
      {"SELECT id, val IN (SELECT k * 10 FROM t3 WHERE t3.k <= t1.id LIMIT 3), val NOT IN (SELECT k * 10 FROM t3 WHERE "
       "t3.k <= t1.id OR t3.k IS NULL LIMIT 9) FROM t1"},
      {"SELECT id, EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id LIMIT 1), NOT EXISTS (SELECT tag FROM t2 WHERE "
       "t2.t1_id < t1.id GROUP BY tag) FROM t1"},
      {"SELECT id FROM t1 WHERE (SELECT sum(amount) FROM t2 WHERE t2.t1_id = t1.id HAVING count(*) > 1) > 100"},
      {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND EXISTS (SELECT 1 FROM t3 WHERE "
       "t3.k = t1.id))"},
      {"SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND EXISTS (SELECT 1 FROM t3 WHERE "
       "t3.k = t2.id AND t3.k < t1.val))"},
      {"SELECT id, (SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id AND EXISTS (SELECT 1 FROM t3 WHERE t3.k = t1.id)) "
       "FROM t1"},
      {"SELECT id, (SELECT (SELECT max(k) FROM t3 WHERE t3.k < t1.id) FROM t2 WHERE t2.id = t1.id) FROM t1"},
      {"SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = t1.id AND t2.amount > (SELECT "
       "avg(amount) FROM t2 x WHERE x.tag = t2.tag))"},
      {"SELECT grp, (SELECT max(amount) FROM t2 WHERE t2.tag = t1.grp OR t2.t1_id = min(t1.id)) FROM t1 GROUP BY grp"},
      {"SELECT grp FROM t1 GROUP BY grp HAVING EXISTS (SELECT 1 FROM t2 WHERE t2.t1_id = max(t1.id) LIMIT 1)"},
      {"SELECT t1.id, t3.v FROM t1 LEFT JOIN t3 ON t3.k = (SELECT min(t1_id) FROM t2 WHERE t2.id = t1.id)"},
      {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t2.t1_id = t1.id AND EXISTS (SELECT 1 FROM t3 WHERE t3.k = t2.t1_id AND "
       "t3.v <> 'deux' LIMIT 1)"},
      {"SELECT t1.id, t2.id FROM t1 JOIN t2 ON t2.amount = (SELECT max(amount) FROM t2 x WHERE x.t1_id = t1.id)"},
      {"SELECT id FROM t1 ORDER BY (SELECT max(amount) FROM t2 WHERE t2.t1_id = t1.id LIMIT 1) NULLS FIRST, id"},
      {"SELECT id, (SELECT max(amount) FROM t2 WHERE t2.t1_id = t1.id) FROM t1 WHERE id IN (SELECT t1_id FROM t2 WHERE "
       "t2.amount > t1.val * 5 LIMIT 5)"},
      // USING: each side's column stays reachable by its qualified name.
      {"SELECT q1.id, q0.name FROM t1 q0 JOIN t2 q1 USING (id)"},
      {"SELECT q0.id, q1.id, id FROM t1 q0 RIGHT JOIN t2 q1 USING (id)"},
      {"SELECT q0.id, q1.id, id FROM t1 q0 LEFT JOIN t2 q1 USING (id)"},
      {"SELECT * FROM t1 q0 JOIN t2 q1 USING (id) JOIN t3 q2 ON q2.k = q1.id"},
      {"SELECT q1.* FROM t1 q0 JOIN t2 q1 USING (id)"},
      {"SELECT id, q1.tag FROM t1 q0 JOIN t2 q1 USING (id) JOIN t2 q2 USING (id)"},
      {"SELECT j.id, j.tag FROM (t1 q0 JOIN t2 q1 USING (id)) j WHERE j.id < 4",
       "1|x\n2|y\n3|x"},  // DuckDB cannot name a join
      // A derived table with two columns of one name.
      {"SELECT count(*) FROM (SELECT a.id, b.id FROM t1 a JOIN t2 b ON a.id = b.t1_id) x"},
      {"SELECT * FROM (SELECT a.id, b.id FROM t1 a JOIN t2 b ON a.id = b.t1_id) x"},
      {"WITH w AS (SELECT a.id, b.id, b.tag FROM t1 a JOIN t2 b ON a.id = b.t1_id) SELECT tag FROM w"},
      // Subqueries in aggregate arguments and filters.
      {"SELECT max((SELECT 1)), sum((SELECT max(k) FROM t3)), count(*) FILTER (WHERE id IN (SELECT t1_id FROM t2)) "
       "FROM t1"},
      {"SELECT grp, sum((SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id)) FROM t1 GROUP BY grp"},
      // FULL JOIN USING: the merged column is COALESCE of the sides', each side's own
      // column stays reachable by its qualified name (NULL where the side has no row).
      {"SELECT id, q0.id, q1.id, q0.name, q1.tag FROM (SELECT id, name FROM t1 WHERE id > 3) q0 FULL JOIN (SELECT id, "
       "tag FROM t2 WHERE id < 6) q1 USING (id)"},
      {"SELECT * FROM t3 x FULL JOIN (SELECT k, v FROM t3 WHERE k > 1) y USING (k)"},
      {"SELECT x.*, y.* FROM t3 x FULL JOIN t3 y USING (k)"},
      {"SELECT k, count(*), count(x.k), count(y.k) FROM t3 x FULL JOIN (SELECT k FROM t3 WHERE k > 1) y USING (k) "
       "GROUP BY k"},
      {"SELECT id, a.id, b.id, c.id FROM (SELECT id FROM t1 WHERE id > 4) a FULL JOIN (SELECT id FROM t2 WHERE id < 3) "
       "b USING (id) FULL JOIN (SELECT id FROM t2 WHERE id IN (2, 6)) c USING (id)"},
      {"SELECT id, a.id, b.id, c.tag FROM (SELECT id FROM t1 WHERE id > 4) a FULL JOIN (SELECT id FROM t2 WHERE id < "
       "3) b USING (id) JOIN t2 c USING (id)"},
      {"SELECT id FROM (SELECT id FROM t1 WHERE id > 4) a FULL JOIN (SELECT id FROM t2 WHERE id < 3) b USING (id) "
       "WHERE b.id IS NULL ORDER BY id"},
      {"SELECT k, a.k, b.k, a.v, b.w FROM t3 a NATURAL FULL JOIN (SELECT k, v || '!' AS w FROM t3 WHERE k = 2) b"},
      {"SELECT k, a.k, b.k, b.w FROM t3 a NATURAL RIGHT JOIN (SELECT k + 1 AS k, 'z' AS w FROM t3) b"},
      // The other side's copy stays out of `*` when an outer join above makes it nullable.
      {"SELECT * FROM t1 q0 JOIN t2 q1 USING (id) RIGHT JOIN t3 q2 ON q2.k = q0.id"},
      // Subqueries in window calls: arguments, PARTITION BY and ORDER BY, correlated or not.
      {"SELECT id, sum((SELECT 1)) OVER () FROM t1"},
      {"SELECT id, sum((SELECT count(*) FROM t2 WHERE t2.t1_id = t1.id)) OVER (ORDER BY id) FROM t1"},
      {"SELECT id, rank() OVER (PARTITION BY (SELECT max(k) FROM t3) ORDER BY (SELECT count(*) FROM t2 WHERE t2.t1_id "
       "= t1.id) DESC, id) FROM t1"},
      // Subqueries nested in a subquery that read the outermost query.
      {"SELECT id, (SELECT (SELECT q.id FROM t2 s2 ORDER BY s2.id LIMIT 1) FROM t3 s1 ORDER BY s1.k NULLS FIRST, s1.v "
       "LIMIT 1) FROM t1 q"},
      {"SELECT id, (SELECT count(*) FROM t3 s1 WHERE EXISTS (SELECT 1 FROM t2 s2 WHERE s2.t1_id = q.id)) FROM t1 q"},
      {"SELECT id, (SELECT count(*) FROM t3 s1 WHERE s1.k IN (SELECT s2.id FROM t2 s2 WHERE s2.t1_id = q.id)) FROM t1 "
       "q"},
      {"SELECT id, (SELECT max(s1.k + (SELECT count(*) FROM t2 s2 WHERE s2.t1_id = q.id AND s2.id > s1.k)) FROM t3 s1) "
       "FROM t1 q"},
      {"SELECT id FROM t1 q WHERE (SELECT count(*) FROM t3 s1 WHERE EXISTS (SELECT 1 FROM t2 s2 WHERE s2.t1_id = q.id "
       "AND s2.id = s1.k)) > 0"},
      {"SELECT id FROM t1 q WHERE EXISTS (SELECT 1 FROM t3 s1 WHERE s1.k = (SELECT min(s2.id) FROM t2 s2 WHERE "
       "s2.t1_id = q.id))"},
      // An aggregate whose FILTER reads the outer row and holds a subquery over the
      // aggregated rows belongs to the subquery; one over an outer aggregate and an
      // own column too.
      {"SELECT id FROM t1 q WHERE q.val <> (SELECT min(1) FILTER (WHERE q.id NOT IN (SELECT s3.t1_id FROM t2 s3 WHERE "
       "s3.id = s1.k)) FROM t3 s1)"},
      {"SELECT id, (SELECT count(*) FILTER (WHERE q.id IN (SELECT s3.t1_id FROM t2 s3 WHERE s3.id = s1.k)) FROM t3 s1) "
       "FROM t1 q"},
      {"SELECT id, (SELECT sum(s1.k) FILTER (WHERE q.grp IN (SELECT t1.grp FROM t1 WHERE t1.id = s1.k)) FROM t3 s1) "
       "FROM t1 q"},
      {"SELECT (SELECT sum(max(t3.k) + t1.id) FROM t1) FROM t3"},
  };
  // The reference stays valid until the program ends, since it names the static above, and it is
  // const, so a caller that wants to add cases copies the list. An entry can be inserted at any
  // place: the queries sent to DuckDB are taken from the merged list in its own order, so answers
  // and cases shift together.
  return cases;
}

}  // namespace engine::conformance
