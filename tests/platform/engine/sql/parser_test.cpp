/*
 * Checks the SQL parser from two sides: the text a parsed statement prints and the tree behind
 * that text. Tables of statements go through one shared loop that parses each row, checks its kind
 * and compares the round-tripped text with the expected spelling. The later tests reach into the
 * typed nodes for what such text comparison can't pin down, such as operator grouping, source
 * positions and the tables a statement touches. Each test parses its own input, so the tests share
 * no state and need no order.
 */
#include <gtest/gtest.h>

#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/parser_error.h"
#include "round_trip.h"

namespace engine::sql {
namespace {

using testing::round_trip;

// One row of a table. A nullptr row claims that the spelling survives as it is, optional words
// included; a row with two texts records a normalization, such as a missing AS being printed.
struct Case {
  const char* sql;
  const char* printed;  // nullptr: printed exactly as written
};

// All rows of one call must have the same kind, which is why tests that cover several kinds call
// this more than once. A row that fails or throws is reported and the loop goes on, so one bad
// statement doesn't hide the results of those after it.
void check_cases(const std::vector<Case>& cases, StatementKind kind) {
  for (const Case& c : cases) {
    // Every row fails at the same source lines, so the trace is what tells which statement was
    // being checked.
    SCOPED_TRACE(c.sql);
    try {
      Statement s = parse_statement(c.sql);
      EXPECT_EQ(s.kind(), kind) << to_string(s.kind());
      // round_trip gets the source text, not s. For "SELECT 1" the expected text is the input
      // itself; for "SELECT a c FROM t x" it is "SELECT a AS c FROM t AS x".
      EXPECT_EQ(round_trip(c.sql), c.printed ? c.printed : c.sql);
    } catch (const std::exception& e) {
      // Catching here turns a parse error into a failure of this row; left uncaught, it would end
      // the whole test at the first statement that doesn't parse.
      ADD_FAILURE() << e.what();
    }
  }
}

// Keywords print in upper case, aliases gain AS and FETCH NEXT becomes FETCH FIRST. Other synonyms
// stay as written: EXCLUDE and EXCEPT, UNION and UNION DISTINCT, VALUES with and without ROW.
// EXCEPT also has two readings here: after a star it opens a list of columns to leave out, between
// two selects it is a set operation.
TEST(ParserQueries, SelectForms) {
  check_cases(
      {
          {"SELECT 1", nullptr},
          {"select a, b as c from t", "SELECT a, b AS c FROM t"},
          {"SELECT a c FROM t x", "SELECT a AS c FROM t AS x"},
          {"SELECT DISTINCT a FROM t", nullptr},
          {"SELECT DISTINCT ON (a, b) a, c FROM t ORDER BY a, b DESC NULLS LAST", nullptr},
          {"SELECT ALL a FROM t", nullptr},
          {"SELECT * FROM t", nullptr},
          {"SELECT t.*, s.x FROM t, s", nullptr},
          {"SELECT * EXCLUDE (a, b) FROM t", nullptr},
          {"SELECT * EXCEPT (a) FROM t", nullptr},
          {"SELECT a FROM t WHERE a > 1 AND b < 2 OR NOT c", nullptr},
          {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1", nullptr},
          {"SELECT a FROM t GROUP BY ALL", nullptr},
          {"SELECT a, b, sum(c) FROM t GROUP BY ROLLUP (a, b)", nullptr},
          {"SELECT a, b, sum(c) FROM t GROUP BY CUBE (a, (a, b))", nullptr},
          {"SELECT a, b FROM t GROUP BY GROUPING SETS ((a, b), a, ())", nullptr},
          {"SELECT a, row_number() OVER w FROM t WINDOW w AS (PARTITION BY b ORDER BY c)", nullptr},
          {"SELECT a FROM t QUALIFY row_number() OVER (PARTITION BY a ORDER BY b) = 1", nullptr},
          {"SELECT a FROM t ORDER BY a ASC NULLS FIRST LIMIT 10 OFFSET 5", nullptr},
          {"SELECT a FROM t LIMIT ALL", nullptr},
          {"SELECT a FROM t OFFSET 5 ROWS FETCH NEXT 3 ROWS ONLY", "SELECT a FROM t OFFSET 5 ROWS FETCH FIRST 3 ROWS ONLY"},
          {"SELECT a FROM t FETCH FIRST 10 PERCENT ROWS WITH TIES", nullptr},
          {"SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT SELECT 4", nullptr},
          {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3", nullptr},
          {"(SELECT 1 ORDER BY 1 LIMIT 1) UNION DISTINCT (SELECT 2)", nullptr},
          {"VALUES (1, 'a'), (2, 'b')", nullptr},
          {"VALUES ROW(1, 2), ROW(3, 4)", nullptr},
          {"WITH x AS (SELECT 1 AS a), y (b) AS (SELECT a FROM x) SELECT b FROM y", nullptr},
          {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) SELECT n FROM r", nullptr},
          {"WITH x AS MATERIALIZED (SELECT 1), z AS NOT MATERIALIZED (SELECT 2) SELECT * FROM x, z", nullptr},
      },
      StatementKind::Query);
}

// INNER and the OUTER of a join are noise words and are dropped in print, but the OUTER of OUTER
// APPLY stays because it is all that tells it from CROSS APPLY. An opening parenthesis in FROM may
// start a subquery, a VALUES list or a join, and doubled parentheses as in ((a JOIN b ON TRUE))
// must come back doubled.
TEST(ParserQueries, FromItemsAndJoins) {
  check_cases(
      {
          {"SELECT * FROM a JOIN b ON a.id = b.id", nullptr},
          {"SELECT * FROM a INNER JOIN b USING (id)", "SELECT * FROM a JOIN b USING (id)"},
          {"SELECT * FROM a LEFT OUTER JOIN b ON TRUE RIGHT JOIN c ON TRUE FULL OUTER JOIN d ON TRUE",
           "SELECT * FROM a LEFT JOIN b ON TRUE RIGHT JOIN c ON TRUE FULL JOIN d ON TRUE"},
          {"SELECT * FROM a CROSS JOIN b NATURAL JOIN c NATURAL LEFT JOIN d", nullptr},
          {"SELECT * FROM a LEFT SEMI JOIN b ON a.x = b.x LEFT ANTI JOIN c ON a.x = c.x", nullptr},
          {"SELECT * FROM a RIGHT SEMI JOIN b ON TRUE RIGHT ANTI JOIN c ON TRUE", nullptr},
          {"SELECT * FROM a CROSS APPLY f(a.x) OUTER APPLY g(a.y)", nullptr},
          {"SELECT * FROM (SELECT 1 AS x) AS s (y)", nullptr},
          {"SELECT * FROM (VALUES (1), (2)) AS v (n)", nullptr},
          {"SELECT * FROM a, LATERAL (SELECT * FROM b WHERE b.x = a.x) AS l", nullptr},
          {"SELECT * FROM generate_series(1, 10) AS g (n)", nullptr},
          {"SELECT * FROM unnest(ARRAY[1, 2]) WITH ORDINALITY AS u (v, i)", nullptr},
          {"SELECT * FROM a, LATERAL unnest(a.xs) AS x", nullptr},
          {"SELECT * FROM (a JOIN b ON a.x = b.x) AS j", nullptr},
          {"SELECT * FROM ((SELECT 1) UNION (SELECT 2)) AS u", nullptr},
          {"SELECT * FROM ((a JOIN b ON TRUE))", nullptr},
          {"SELECT * FROM graph_neighbors('edges', '101', 2, 'auto') LIMIT 5", nullptr},
          {"SELECT * FROM f(x => 1, y := 2)", nullptr},
          {"SELECT * FROM \"My Schema\".\"Tab\"\"le\" AS `q`", nullptr},
          {"SELECT * FROM cat.sch.tab", nullptr},
      },
      StatementKind::Query);
}

// Two operators are normalized: != prints as <> and SOME as ANY. Literals keep their own form,
// whether prefixed, dollar-quoted or plain. Some words depend on what follows them: DATE before a
// string makes a typed literal, while date alone is a column; POSITION with IN is special syntax,
// while position(a, b) is an ordinary call.
TEST(ParserQueries, Expressions) {
  // Some spaces in these rows carry meaning and must survive printing. Without its space, "- -1"
  // would become "--1", which starts a comment, and "a[1: :2]" would become "a[1::2]", where the
  // two colons read as a cast.
  check_cases(
      {
          {"SELECT a + b * c - d / e % f", nullptr},
          {"SELECT (a + b) * c", nullptr},
          {"SELECT -a, +b, - -1, ~c", "SELECT -a, +b, - -1, ~c"},
          {"SELECT NOT a = b, a IS NULL, a IS NOT NULL, a IS TRUE, a IS NOT FALSE, a IS UNKNOWN", nullptr},
          {"SELECT a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b", nullptr},
          {"SELECT a IN (1, 2, 3), a NOT IN (SELECT b FROM t)", nullptr},
          {"SELECT a BETWEEN 1 AND 2 AND b NOT BETWEEN c + 1 AND d", nullptr},
          {"SELECT a LIKE 'x%', a NOT ILIKE 'y' ESCAPE '!', a SIMILAR TO 'z', a NOT SIMILAR TO 'w'", nullptr},
          {"SELECT CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END, CASE x WHEN 1 THEN 'a' END", nullptr},
          {"SELECT CAST(a AS BIGINT), TRY_CAST(b AS DOUBLE), c::TEXT, d::INT[]", nullptr},
          {"SELECT a::numeric(10,2)", "SELECT a::NUMERIC(10, 2)"},
          {"SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 2), (SELECT max(x) FROM t)", nullptr},
          {"SELECT [1, 2, 3], ARRAY[4, 5], [], ARRAY(SELECT 1)", nullptr},
          {"SELECT a[1], a[1:2], a[:3], a[2:], m['k'], s['a']['b'], (s).f, a[1].g", nullptr},
          {"SELECT a[1: :2], a[: :3]", nullptr},
          {"SELECT INTERVAL '1 day', INTERVAL '2' HOUR, INTERVAL '1-2' YEAR TO MONTH", nullptr},
          {"SELECT DATE '2024-01-01', TIMESTAMP '2024-01-01 00:00:00', TIME '10:00'", nullptr},
          {"SELECT TIMESTAMP WITH TIME ZONE '2024-01-01 00:00:00+00'", nullptr},
          {"SELECT count(DISTINCT a), string_agg(b, ',' ORDER BY b DESC), count(*) FILTER (WHERE c > 0)", nullptr},
          {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", nullptr},
          {"SELECT first_value(x) IGNORE NULLS OVER (ORDER BY y)", nullptr},
          {"SELECT sum(x) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)", nullptr},
          {"SELECT sum(x) OVER (ORDER BY b RANGE BETWEEN INTERVAL '1' DAY PRECEDING AND 2 FOLLOWING)", nullptr},
          {"SELECT sum(x) OVER (w ROWS 3 PRECEDING) FROM t WINDOW w AS (ORDER BY y)", nullptr},
          {"SELECT sum(x) OVER (GROUPS UNBOUNDED PRECEDING)", nullptr},
          {"SELECT sum(x) OVER (ORDER BY b GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE TIES)", nullptr},
          {"SELECT sum(x) OVER (ROWS UNBOUNDED PRECEDING EXCLUDE CURRENT ROW), sum(x) OVER (RANGE CURRENT ROW EXCLUDE GROUP)", nullptr},
          {"SELECT EXTRACT(YEAR FROM d), SUBSTRING(s FROM 2 FOR 3), substring(s, 2, 3)", nullptr},
          {"SELECT TRIM(BOTH 'x' FROM s), TRIM(LEADING FROM s), TRIM('y' FROM s), trim(s)", nullptr},
          {"SELECT POSITION('a' IN s), position(a, b)", nullptr},
          {"SELECT CURRENT_TIMESTAMP, CURRENT_DATE, now()", nullptr},
          {"SELECT a || b, j -> 'k', j ->> 'k', j #> '{a}', j #>> '{a}', j @> '{}', j <@ '{}'", nullptr},
          {"SELECT v <-> '[1,2]', v <=> '[1,2]', v <#> '[1,2]', a && b, a ? 'k', a ?| b, a ?& b", nullptr},
          {"SELECT a ~ 'x', a ~* 'x', a !~ 'x', a !~* 'x', a # b, a << 2, a >> 2, a & b, a | b, 2 ^ 3", nullptr},
          {"SELECT a = ANY(ARRAY[1, 2]), a > ALL(SELECT b FROM t), a = SOME(SELECT 1)",
           "SELECT a = ANY(ARRAY[1, 2]), a > ALL(SELECT b FROM t), a = ANY(SELECT 1)"},
          {"SELECT ts AT TIME ZONE 'UTC', name COLLATE \"C\"", nullptr},
          {"SELECT (1, 2), ROW(1, 2), (a)", nullptr},
          {"SELECT $1, ?, $2::INT", nullptr},
          {"SELECT 'it''s', E'a\\nb\\'c', N'nat', X'0AFF', $$dollar 'q'$$, $tag$x$tag$",
           "SELECT 'it''s', E'a\\nb\\'c', N'nat', X'0AFF', $$dollar 'q'$$, $tag$x$tag$"},
          {"SELECT 1.5, .5, 1e10, 2.5E-3, TRUE, FALSE, NULL", nullptr},
          {"SELECT a != b, a <> b", "SELECT a <> b, a <> b"},
          {"SELECT a DIV b, a XOR b", nullptr},
          {"SELECT \"Mixed Case\", `tick`, \"a\"\"b\"", nullptr},
          {"SELECT struct_col.field.sub, t.\"Col\"", nullptr},
          // A field of a number keeps the space that keeps it from reading as "1." and an alias.
          {"SELECT 1 .id, 1.5 .f, (1).id", nullptr},
          {"SELECT * FROM docs ORDER BY dist_l2(embedding, '[0.1,0.2]') LIMIT 5", nullptr},
          {"SELECT date, time, timestamp FROM t", nullptr},
      },
      StatementKind::Query);
}

TEST(ParserDml, InsertUpdateDelete) {
  // In "INSERT INTO t (a) (SELECT 1)" the first parentheses hold the column list and the second
  // the query, so the parser has to look inside them to tell which it has. The optional TABLE
  // after OVERWRITE is printed only where it was written.
  check_cases(
      {
          {"INSERT INTO t VALUES (1, 'a'), (2, DEFAULT)", nullptr},
          {"INSERT INTO s.t (a, b) SELECT x, y FROM u", nullptr},
          {"INSERT INTO t (a) (SELECT 1)", nullptr},
          {"INSERT INTO t DEFAULT VALUES", nullptr},
          {"INSERT OVERWRITE t SELECT * FROM u", nullptr},
          {"INSERT OVERWRITE TABLE t SELECT * FROM u", nullptr},
          {"INSERT INTO t WITH x AS (SELECT 1) SELECT * FROM x", nullptr},
          {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE t.c > 0 RETURNING *",
           nullptr},
          {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", nullptr},
          {"INSERT INTO \"scratch\".\"T\" (\"A\") VALUES (1)", nullptr},
      },
      StatementKind::Insert);
  check_cases(
      {
          {"UPDATE t SET a = 1, b = b + 1 WHERE id = 3", nullptr},
          {"UPDATE scratch.a AS x SET v = b.v FROM public.b WHERE x.id = b.id", nullptr},
          {"UPDATE t SET (a, b) = (1, 2) RETURNING a", nullptr},
          {"UPDATE t SET t.a = DEFAULT", nullptr},
      },
      StatementKind::Update);
  // The names may stand before FROM, as in "DELETE t1, t2 FROM t1 JOIN t2", or with no FROM at
  // all, as in "DELETE t WHERE x > 1". Each form prints back as itself instead of being turned
  // into DELETE FROM.
  check_cases(
      {
          {"DELETE FROM t WHERE a = 1", nullptr},
          {"DELETE FROM t", nullptr},
          {"DELETE FROM t USING u WHERE t.id = u.id RETURNING t.id", nullptr},
          {"DELETE t1, t2 FROM t1 JOIN t2 ON t1.id = t2.id", nullptr},
          {"DELETE t WHERE x > 1", nullptr},
      },
      StatementKind::Delete);
  check_cases(
      {
          {"TRUNCATE t", nullptr},
          {"TRUNCATE TABLE a, s.b RESTART IDENTITY CASCADE", nullptr},
      },
      StatementKind::Truncate);
}

// The order of the WHEN clauses has to survive, since MERGE applies the first clause that fits a
// row. In the long case a matched row with s.deleted set is deleted and the other matched rows are
// updated; with the two swapped, the unconditional UPDATE would take them all. INTO and BY TARGET
// are optional and print only where written, and INSERT is covered with a column list, with bare
// VALUES and as INSERT ROW.
TEST(ParserDml, Merge) {
  check_cases(
      {
          {"merge into t using s on t.id = s.id when matched then update set v = s.v",
           "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v"},
          {"MERGE INTO sales.orders AS o USING (SELECT * FROM staged) AS s ON o.id = s.id AND o.r = s.r "
           "WHEN MATCHED AND s.deleted THEN DELETE "
           "WHEN MATCHED THEN UPDATE SET o.v = s.v, (a, b) = (s.a, s.b) "
           "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v) "
           "WHEN NOT MATCHED BY TARGET AND s.v > 0 THEN INSERT ROW "
           "WHEN NOT MATCHED BY SOURCE THEN DELETE",
           nullptr},
          {"MERGE t USING (VALUES (1, 2)) AS v (a, b) ON t.a = v.a WHEN NOT MATCHED BY SOURCE THEN UPDATE SET b = 0",
           nullptr},
          {"MERGE INTO t USING s ON t.id = s.id WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)", nullptr},
      },
      StatementKind::Merge);
}

// Table clauses may come in more than one order but print in a fixed one: PARTITIONED BY written
// before STORED AS comes out after it. An option given as 'has_header' 'true' gains its equals
// sign. Built-in type names are upper-cased, while my.custom(1) keeps its case.
TEST(ParserDdl, CreateTable) {
  // The nested type ARRAY<ARRAY<INT>> ends in two closing brackets that spell the shift operator
  // >>, so the type parser must be able to take them one at a time. PARTITIONED BY accepts three
  // shapes of item: a column name, a call such as bucket(4, a), and a new column with its type.
  check_cases(
      {
          {"CREATE TABLE t (id BIGINT NOT NULL, name TEXT DEFAULT 'x', PRIMARY KEY (id))", nullptr},
          {"CREATE TABLE IF NOT EXISTS c1.s1.t1 (id BIGINT NOT NULL, name TEXT)", nullptr},
          {"CREATE OR REPLACE TABLE t (a INT PRIMARY KEY, b VARCHAR(10) UNIQUE, c DOUBLE PRECISION NULL)", nullptr},
          {"CREATE TABLE t (a INT CONSTRAINT pos CHECK (a > 0) REFERENCES u (id), b TEXT COMMENT 'note')", nullptr},
          {"CREATE TABLE t (a INT, b INT, CONSTRAINT pk PRIMARY KEY (a, b), UNIQUE (b), "
           "FOREIGN KEY (a) REFERENCES u (id), CHECK (a < b), INDEX idx (b), KEY (a))",
           nullptr},
          {"CREATE TABLE t AS SELECT 1 AS x", nullptr},
          {"CREATE TABLE t AS (SELECT a FROM s)", nullptr},
          {"CREATE TABLE t AS(SELECT 1)", "CREATE TABLE t AS (SELECT 1)"},
          {"CREATE TABLE t (a INT) WITH (sort_order = 'a, b', format_version = '1')", nullptr},
          {"CREATE TABLE t (a INT) LOCATION 's3://bucket/t'", nullptr},
          {"CREATE TABLE t (a INT, d DATE) PARTITIONED BY (d, bucket(4, a))", nullptr},
          {"CREATE TABLE t (a INT) PARTITIONED BY (p STRING) STORED AS PARQUET TBLPROPERTIES ('k' = 'v')",
           "CREATE TABLE t (a INT) STORED AS PARQUET PARTITIONED BY (p STRING) TBLPROPERTIES ('k' = 'v')"},
          {"CREATE TEMPORARY TABLE t (ts TIMESTAMP(6) WITH TIME ZONE, t TIME WITHOUT TIME ZONE, u INT UNSIGNED)", nullptr},
          {"CREATE TABLE t (a ARRAY<ARRAY<INT>>, s STRUCT<x INT, y TEXT>, m MAP<TEXT, INT>, v FLOAT[3])", nullptr},
          {"CREATE TABLE t (a character varying(20), b DECIMAL(10, 2), c TIMESTAMPTZ, d my.custom(1))",
           "CREATE TABLE t (a CHARACTER VARYING(20), b DECIMAL(10, 2), c TIMESTAMPTZ, d my.custom(1))"},
          {"CREATE TABLE t ()", nullptr},
          {"CREATE EXTERNAL TABLE t STORED AS JSON LOCATION '/tmp/x.json'", nullptr},
          {"CREATE EXTERNAL TABLE IF NOT EXISTS t (a INT) STORED AS CSV PARTITIONED BY (a) LOCATION 'f' "
           "OPTIONS ('format.has_header' = 'true', delimiter = ',')",
           nullptr},
          {"CREATE EXTERNAL TABLE t STORED AS CSV LOCATION 'f' OPTIONS ('has_header' 'true')",
           "CREATE EXTERNAL TABLE t STORED AS CSV LOCATION 'f' OPTIONS ('has_header' = 'true')"},
      },
      StatementKind::CreateTable);
}

TEST(ParserDdl, OtherCreateAndDrop) {
  check_cases(
      {
          {"CREATE VIEW v AS SELECT 1", nullptr},
          {"CREATE OR REPLACE VIEW IF NOT EXISTS s.v (a, b) AS SELECT 1, 2", nullptr},
          {"CREATE MATERIALIZED VIEW mv AS SELECT * FROM t", nullptr},
      },
      StatementKind::CreateView);
  // The name may be missing when AUTHORIZATION is given, so AUTHORIZATION right after SCHEMA must
  // not be taken for the schema's name.
  check_cases(
      {
          {"CREATE SCHEMA s", nullptr},
          {"CREATE SCHEMA IF NOT EXISTS cat.s", nullptr},
          {"CREATE SCHEMA AUTHORIZATION bob", nullptr},
          {"CREATE SCHEMA s AUTHORIZATION bob", nullptr},
      },
      StatementKind::CreateSchema);
  check_cases({{"CREATE DATABASE analytics", nullptr}, {"CREATE DATABASE IF NOT EXISTS analytics", nullptr}},
              StatementKind::CreateDatabase);
  // The index name is optional too: in "create index on docs" the word ON must not become the
  // name. USING may stand before or after the column list and stays where it was, and the method
  // keeps its letter case, as hnsw and HNSW_TQ8 show. The string given for paths comes back
  // untouched, trailing commas included, and an option such as fillfactor may have no value.
  check_cases(
      {
          {"CREATE INDEX idx ON docs (embedding) USING hnsw", nullptr},
          {"create index on docs (embedding) using HNSW_TQ8", "CREATE INDEX ON docs (embedding) USING HNSW_TQ8"},
          {"CREATE INDEX i ON docs USING btree (a, b DESC NULLS LAST)", nullptr},
          {"CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS i ON s.t (lower(name)) INCLUDE (x) WHERE x > 0", nullptr},
          {"CREATE INDEX i ON docs (meta) USING json_path WITH (paths = '$.a, $.b,,')", nullptr},
          {"CREATE INDEX i ON docs (meta) USING json_path WITH (fillfactor, paths = '$.a')", nullptr},
          {"CREATE INDEX i ON \"Docs\" (\"Title\" text_pattern_ops) USING bitmap", nullptr},
      },
      StatementKind::CreateIndex);
  // Every DROP shares one kind, whatever it drops; the sort of object shows in the printed text.
  check_cases(
      {
          {"DROP TABLE t", nullptr},
          {"DROP TABLE IF EXISTS a, s.b CASCADE", nullptr},
          {"DROP VIEW v RESTRICT", nullptr},
          {"DROP MATERIALIZED VIEW mv", nullptr},
          {"DROP INDEX i", nullptr},
          {"DROP SCHEMA IF EXISTS s", nullptr},
          {"DROP DATABASE d", nullptr},
          {"DROP ROLE r", nullptr},
          {"DROP SEQUENCE q", nullptr},
          {"DROP TYPE ty", nullptr},
          {"DROP STAGE st", nullptr},
      },
      StatementKind::Drop);
}

// A comma has two meanings here. In "DROP COLUMN a, b" it continues the list of columns, while in
// "DROP COLUMN a, ADD COLUMN b INT, DROP c" it starts the next operation, so the parser must look
// past the comma to decide. Likewise ADD KEY (b) and ADD INDEX i (a) define indexes, not columns
// called KEY or INDEX, and RENAME TO u renames the table where RENAME a TO b renames a column.
TEST(ParserDdl, AlterTable) {
  check_cases(
      {
          {"ALTER TABLE t ADD COLUMN c INT", nullptr},
          {"ALTER TABLE t ADD c INT NOT NULL DEFAULT 5", nullptr},
          {"ALTER TABLE IF EXISTS ONLY t ADD COLUMN IF NOT EXISTS c TEXT", nullptr},
          {"ALTER TABLE t DROP COLUMN a, b", nullptr},
          {"ALTER TABLE t DROP COLUMN IF EXISTS a CASCADE", nullptr},
          {"ALTER TABLE t ADD COLUMN x INT, RENAME COLUMN x TO y", nullptr},
          {"ALTER TABLE t DROP COLUMN a, ADD COLUMN b INT, DROP c", nullptr},
          {"ALTER TABLE t RENAME a TO b", nullptr},
          {"ALTER TABLE t RENAME TO u", nullptr},
          {"ALTER TABLE t ALTER COLUMN c SET DATA TYPE BIGINT", nullptr},
          {"ALTER TABLE t ALTER c TYPE DOUBLE USING c::DOUBLE", nullptr},
          {"ALTER TABLE t ALTER COLUMN c SET NOT NULL, ALTER COLUMN d DROP NOT NULL", nullptr},
          {"ALTER TABLE t ALTER COLUMN c SET DEFAULT 1, ALTER COLUMN d DROP DEFAULT", nullptr},
          {"ALTER TABLE t ADD PRIMARY KEY (id)", nullptr},
          {"ALTER TABLE t ADD CONSTRAINT c CHECK (x > 0)", nullptr},
          {"ALTER TABLE t ADD CONSTRAINT u UNIQUE (a, b)", nullptr},
          {"ALTER TABLE t ADD INDEX i (a), ADD KEY (b)", nullptr},
          {"ALTER TABLE t DROP PRIMARY KEY", nullptr},
          {"ALTER TABLE t DROP INDEX i", nullptr},
          {"ALTER TABLE t DROP CONSTRAINT IF EXISTS c CASCADE", nullptr},
          {"ALTER TABLE t SET TBLPROPERTIES ('n' = 5, 'flag' = TRUE, 'mode' = fast)", nullptr},
          {"ALTER TABLE scratch.t SET TBLPROPERTIES ('table_type' = 'it''s')", nullptr},
          {"ALTER TABLE t SET (fillfactor = 70)", nullptr},
          {"ALTER TABLE t EXECUTE expire_snapshots", nullptr},
          {"ALTER TABLE t EXECUTE expire_snapshots(retention => 7, older_than_ms => '5')", nullptr},
      },
      StatementKind::AlterTable);
}

TEST(ParserUtility, ExplainShowSetCopyAndMaintenance) {
  check_cases({{"EXPLAIN SELECT 1", nullptr},
               {"EXPLAIN ANALYZE VERBOSE SELECT * FROM t", nullptr},
               {"EXPLAIN FORMAT tree SELECT 1", nullptr},
               {"EXPLAIN VERBOSE INSERT INTO t VALUES (1)", nullptr}},
              StatementKind::Explain);
  check_cases({{"DESCRIBE t", nullptr}, {"DESC s.t", nullptr}}, StatementKind::Describe);
  // The two SHOW forms normalize in opposite directions: SHOW TABLES FROM prints IN, and SHOW
  // COLUMNS IN prints FROM.
  check_cases({{"SHOW TABLES", nullptr}, {"SHOW TABLES FROM s LIKE 'a%'", "SHOW TABLES IN s LIKE 'a%'"}},
              StatementKind::ShowTables);
  check_cases({{"SHOW COLUMNS FROM t", nullptr}, {"SHOW EXTENDED FULL COLUMNS IN s.t", "SHOW EXTENDED FULL COLUMNS FROM s.t"}},
              StatementKind::ShowColumns);
  // A dotted name after SHOW is read as the name of a setting, and SHOW ALL falls under the same
  // kind.
  check_cases({{"SHOW ALL", nullptr}, {"SHOW vedirivire.warehouse", nullptr}, {"SHOW datafusion.execution.batch_size", nullptr}},
              StatementKind::ShowVariable);
  // Both = and TO are accepted and each is printed as written. Values may be strings, numbers,
  // bare words such as off, or a comma-separated list.
  check_cases({{"SET vedirivire.warehouse = '/data/wh'", nullptr},
               {"SET search_path = x", nullptr},
               {"SET SESSION timezone TO 'UTC'", nullptr},
               {"SET LOCAL enable_seqscan TO off", nullptr},
               {"SET datafusion.execution.target_partitions = 4", nullptr},
               {"SET search_path TO a, b", nullptr}},
              StatementKind::SetVariable);
  // Both directions of COPY share one kind. The older option style without equals signs is
  // normalized, so FORMAT csv becomes FORMAT = csv, while HEADER, which has no value, stays a bare
  // word.
  check_cases({{"COPY t TO 'out.parquet' STORED AS PARQUET", nullptr},
               {"COPY (SELECT * FROM t WHERE a > 1) TO '/tmp/x' STORED AS CSV PARTITIONED BY (a) "
                "OPTIONS ('format.has_header' = 'true')",
                nullptr},
               {"COPY t (a, b) FROM 'in.csv' WITH (FORMAT csv, HEADER)", "COPY t (a, b) FROM 'in.csv' WITH (FORMAT = csv, HEADER)"}},
              StatementKind::Copy);
  check_cases({{"OPTIMIZE TABLE s.t", nullptr}}, StatementKind::OptimizeTable);
  check_cases({{"VACUUM", nullptr}, {"VACUUM t", nullptr}}, StatementKind::Vacuum);
  check_cases({{"MSCK REPAIR TABLE t", nullptr}}, StatementKind::MsckRepairTable);
  check_cases({{"compact   sales", "COMPACT sales"}}, StatementKind::Compact);
}

// ---- AST checks --------------------------------------------------------------

TEST(ParserAst, PrecedenceShapesTheTree) {
  struct P {
    const char* expr;
    const char* parenthesized;  // the same tree with every grouping explicit
  };
  // Each row fixes one precedence or associativity choice. NOT binds looser than =, so "NOT a = b"
  // negates the comparison; a cast binds tighter than minus, so "-a::INT" negates the cast value;
  // subtraction groups to the left. In "a BETWEEN 1 AND 2 AND c" the first AND belongs to BETWEEN
  // and only the second is the logical operator.
  const P cases[] = {
      {"a OR b AND c", "a OR (b AND c)"},
      {"NOT a AND b", "(NOT a) AND b"},
      {"NOT a = b", "NOT (a = b)"},
      {"a = b IS NULL", "(a = b) IS NULL"},
      {"a + b * c", "a + (b * c)"},
      {"a - b - c", "(a - b) - c"},
      {"a || b = c", "(a || b) = c"},
      {"-a::INT", "-(a::INT)"},
      {"a LIKE b = TRUE", "(a LIKE b) = TRUE"},
      {"a BETWEEN 1 AND 2 AND c", "(a BETWEEN 1 AND 2) AND c"},
      {"x <-> y < 1", "(x <-> y) < 1"},
      {"a + b IN (1)", "(a + b) IN (1)"},
      {"2 ^ 3 * 4", "(2 ^ 3) * 4"},
  };
  // Removing Nested nodes from the explicit form must give the implicit form's tree.
  auto strip = [](Expr e) {
    // Serves the failure message only; the parentheses are taken out by unwrap below.
    std::string s = e.to_sql();
    return s;
  };
  for (const P& p : cases) {
    SCOPED_TRACE(p.expr);
    Expr implicit = parse_expression(p.expr);
    Expr explicit_ = parse_expression(p.parenthesized);
    // Printing the implicit tree with a printer that parenthesizes by structure
    // is what the parenthesized text spells: compare by rebuilding without Nested.
    std::function<void(Expr&)> unwrap = [&](Expr& e) {
      // A loop, not a single test, because parentheses can be doubled: ((a)) is one Nested inside
      // another.
      while (auto* n = e.as<Nested>()) {
        // The inner expression goes through a local because e owns the node that holds it.
        // Assigning to e straight from *n->expr could destroy the source in the middle of the
        // move. After the assignment n no longer points at anything usable, so the loop asks e
        // again.
        Expr inner = std::move(*n->expr);
        e = std::move(inner);
      }
      // Goes down only into the operands that the rows above put in parentheses. For Like, Between
      // and InList that is the tested expression, not the pattern, the bounds or the items. A new
      // row with parentheses in one of those places, or inside a call, needs its own branch here,
      // or its Nested node stays and the comparison fails.
      std::visit(
          [&](auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
              unwrap(*node.left);
              unwrap(*node.right);
            } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsCheck> ||
                                 std::is_same_v<T, Cast> || std::is_same_v<T, InList>) {
              unwrap(*node.expr);
            } else if constexpr (std::is_same_v<T, Like> || std::is_same_v<T, Between>) {
              unwrap(*node.expr);
            }
          },
          e.node);
    };
    // Only the explicit tree is unwrapped, so the implicit text must hold no grouping parentheses
    // of its own; those in "IN (1)" belong to the list.
    unwrap(explicit_);
    // The same node sits at different offsets in the two texts: in the first row b is at 5 in one
    // and at 6 in the other. The trees can therefore be equal only if the comparison leaves source
    // spans out.
    EXPECT_TRUE(implicit == explicit_) << strip(implicit) << " vs " << strip(explicit_);
  }
}

TEST(ParserAst, IdentifiersKeepQuoteStyleAndNamesRenderWithQuotes) {
  Statement s = parse_statement("INSERT INTO \"Sch\".`t` (\"A\", b) VALUES (1)");
  const InsertStmt* ins = s.as<InsertStmt>();
  ASSERT_NE(ins, nullptr);
  ASSERT_EQ(ins->table.parts.size(), 2u);
  // The value is the bare name and the quote style is kept beside it, which lets to_sql write the
  // same quotes back, double quotes or backticks.
  EXPECT_EQ(ins->table.parts[0].value, "Sch");
  EXPECT_EQ(ins->table.parts[0].quote, QuoteStyle::DoubleQuote);
  EXPECT_EQ(ins->table.parts[1].value, "t");
  EXPECT_EQ(ins->table.parts[1].quote, QuoteStyle::Backtick);
  EXPECT_EQ(ins->table.to_sql(), "\"Sch\".`t`");
  EXPECT_EQ(ins->columns[0].quote, QuoteStyle::DoubleQuote);
  EXPECT_EQ(ins->columns[1].quote, QuoteStyle::None);
  // A quoted name differs from the unquoted one.
  EXPECT_FALSE(parse_statement("SELECT \"a\"") == parse_statement("SELECT a"));
}

TEST(ParserAst, SpansCoverTheSourceText) {
  const std::string sql = "SELECT a + 1 AS x\nFROM \"T\" WHERE b";
  Statement s = parse_statement(sql);
  EXPECT_EQ(s.span.start.offset, 0u);
  // Offsets count from 0 and the end is one past the last character, so the span of the whole
  // statement ends at sql.size(), here 34.
  EXPECT_EQ(s.span.end.offset, sql.size());
  const Query* q = s.query();
  ASSERT_NE(q, nullptr);
  const Select* sel = q->body->as<Select>();
  ASSERT_NE(sel, nullptr);
  const Expr& e = *sel->projection[0].expr;
  // The expression runs from offset 7 to 12, five characters, and leaves out its alias. Lines and
  // columns count from 1, so offset 7 is column 8.
  EXPECT_EQ(sql.substr(e.span.start.offset, e.span.end.offset - e.span.start.offset), "a + 1");
  EXPECT_EQ(e.span.start.line, 1u);
  EXPECT_EQ(e.span.start.column, 8u);
  const TableFactor& f = sel->from[0].relation;
  EXPECT_EQ(f.span.start.line, 2u);
  EXPECT_EQ(f.span.start.column, 6u);
  // The span covers the quotes as well: three characters for a name whose value is the single
  // letter T.
  EXPECT_EQ(f.name.parts[0].span.end.offset - f.name.parts[0].span.start.offset, 3u);
  const Expr& where = *sel->selection;
  EXPECT_EQ(where.span.start.line, 2u);
  EXPECT_EQ(where.span.start.column, 16u);
}

TEST(ParserAst, StatementsTellKindTargetsAndWrites) {
  // Both lists hold names in the order the statement gives them, without removing repeats or
  // resolving anything, so the expected vectors must match in order and count.
  struct W {
    const char* sql;
    bool writes;
    std::vector<std::string> targets;
    std::vector<std::string> referenced;
  };
  // Some rows surprise. The multi-table DELETE lists t1 twice among its targets, once from the
  // names before FROM and once as the first table of FROM. COPY TO counts as a write but has no
  // target table. EXPLAIN ANALYZE takes over the writes and targets of the statement inside it.
  // The name w of a WITH query is listed next to the base table it reads.
  const W cases[] = {
      {"SELECT * FROM a JOIN b.c ON TRUE WHERE x IN (SELECT y FROM d)", false, {}, {"a", "b.c", "d"}},
      {"INSERT INTO s.t SELECT * FROM u", true, {"s.t"}, {"s.t", "u"}},
      {"UPDATE scratch.a SET x = 1 FROM public.b", true, {"scratch.a"}, {"scratch.a", "public.b"}},
      {"DELETE t1, t2 FROM t1 JOIN t2 ON TRUE", true, {"t1", "t2", "t1"}, {"t1", "t2", "t1", "t2"}},
      {"DELETE FROM other.cat.s.t", true, {"other.cat.s.t"}, {"other.cat.s.t"}},
      {"MERGE INTO \"T\" USING s ON \"T\".id = s.id WHEN MATCHED THEN DELETE", true, {"\"T\""}, {"\"T\"", "s"}},
      {"TRUNCATE a, b", true, {"a", "b"}, {"a", "b"}},
      {"CREATE TABLE x.y AS SELECT * FROM z", true, {"x.y"}, {"x.y", "z"}},
      {"DROP TABLE a, b", true, {"a", "b"}, {"a", "b"}},
      {"CREATE INDEX i ON t (c)", true, {"t"}, {"t"}},
      {"ALTER TABLE t ADD COLUMN c INT", true, {"t"}, {"t"}},
      {"EXPLAIN SELECT * FROM t", false, {}, {"t"}},
      {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", true, {"t"}, {"t"}},
      {"COPY t TO 'f' STORED AS PARQUET", true, {}, {"t"}},
      {"SHOW TABLES", false, {}, {}},
      {"WITH w AS (SELECT * FROM base) SELECT * FROM w", false, {}, {"base", "w"}},
  };
  for (const W& c : cases) {
    SCOPED_TRACE(c.sql);
    Statement s = parse_statement(c.sql);
    // The fuzz target skips statements by this answer to keep its tables the same for every input,
    // so a writing statement reported as a reading one would change what later inputs see.
    EXPECT_EQ(s.writes(), c.writes);
    std::vector<std::string> targets;
    // Names are compared as printed SQL, so a quoted name is expected with its quotes.
    for (const ObjectName* n : s.target_names()) targets.push_back(n->to_sql());
    EXPECT_EQ(targets, c.targets);
    std::vector<std::string> refs;
    for (const ObjectName* n : s.referenced_tables()) refs.push_back(n->to_sql());
    EXPECT_EQ(refs, c.referenced);
  }
}

// The mark depends on more than the kind: CREATE EXTERNAL TABLE and plain CREATE TABLE are both of
// kind CreateTable, yet only the external form is marked.
TEST(ParserAst, ExtensionStatementsAreMarked) {
  EXPECT_TRUE(parse_statement("CREATE EXTERNAL TABLE t STORED AS CSV LOCATION 'x'").is_extension());
  EXPECT_TRUE(parse_statement("COPY t TO 'x'").is_extension());
  EXPECT_FALSE(parse_statement("CREATE TABLE t (a INT)").is_extension());
  EXPECT_FALSE(parse_statement("MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE").is_extension());
  EXPECT_FALSE(parse_statement("OPTIMIZE TABLE t").is_extension());
}

TEST(ParserAst, CreateTableKeepsWhatTheDatabaseReads) {
  Statement s = parse_statement(
      "CREATE TABLE c.s.t (id BIGINT NOT NULL, name TEXT) LOCATION 's3://b/t' WITH (sort_order = 'a, b') "
      "OPTIONS (format_version = '2')");
  const CreateTableStmt* c = s.as<CreateTableStmt>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name.to_sql(), "c.s.t");
  ASSERT_EQ(c->columns.size(), 2u);
  EXPECT_TRUE(c->columns[0].not_null());
  EXPECT_FALSE(c->columns[1].not_null());
  EXPECT_EQ(c->columns[0].type.kind, DataType::Kind::BigInt);
  EXPECT_EQ(c->columns[1].type.kind, DataType::Kind::Text);
  EXPECT_EQ(c->location, "s3://b/t");
  // WITH and OPTIONS fill separate lists: sort_order lands in this one and format_version in
  // options. Code that looks for a setting has to know which clause it came from.
  ASSERT_EQ(c->with_options.size(), 1u);
  EXPECT_EQ(c->with_options[0].key_text(), "sort_order");
  // An option's value prints as SQL, quotes included, whereas the location above compares equal to
  // the bare text.
  EXPECT_EQ(c->with_options[0].value->to_sql(), "'a, b'");
  ASSERT_EQ(c->options.size(), 1u);
  EXPECT_FALSE(c->query);
}

TEST(ParserAst, AlterOperationsAndDebugRenderings) {
  Statement s = parse_statement(
      "ALTER TABLE t ADD CONSTRAINT c CHECK (x > 0), ALTER COLUMN c SET NOT NULL, RENAME TO u, "
      "SET TBLPROPERTIES ('a' = '1', 'a' = '2')");
  const AlterTableStmt* a = s.as<AlterTableStmt>();
  ASSERT_NE(a, nullptr);
  // The comma inside the TBLPROPERTIES parentheses must not split the list, so there are four
  // operations, not five. The check is an ASSERT because the lines below index into the vector.
  ASSERT_EQ(a->operations.size(), 4u);
  EXPECT_EQ(debug_string(a->operations[0]), "AddConstraint(Check { name: Some(c), expr: x > 0 })");
  EXPECT_EQ(debug_string(*a->operations[1].alter_column), "SetNotNull");
  EXPECT_EQ(debug_string(a->operations[2]), "RenameTable { table_name: u }");
  // The key 'a' is given twice and both entries stay, in source order; which one wins is left to
  // whoever reads the options.
  EXPECT_EQ(a->operations[3].options.size(), 2u);
  EXPECT_EQ(a->operations[3].options[1].key_text(), "a");
  Statement sc = parse_statement("CREATE SCHEMA AUTHORIZATION bob");
  EXPECT_EQ(debug_string(sc.as<CreateSchemaStmt>()->name), "UnnamedAuthorization(bob)");
}

// Empty statements yield nothing: an empty text, a lone comment and stray semicolons all give
// zero, and a semicolon after the last statement adds none.
TEST(ParserAst, ScriptsSplitIntoStatements) {
  EXPECT_EQ(parse_sql("").size(), 0u);
  EXPECT_EQ(parse_sql("  -- only a comment\n ; ; ").size(), 0u);
  std::vector<Statement> all = parse_sql("SELECT 1; COPY t TO 'f';\nSELECT 2;");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].kind(), StatementKind::Copy);
}

TEST(ParserAst, StandaloneEntryPoints) {
  EXPECT_EQ(parse_data_type("ARRAY<ARRAY<INT>>").to_sql(), "ARRAY<ARRAY<INT>>");
  EXPECT_EQ(parse_object_name("a.\"B\".c").to_sql(), "a.\"B\".c");
  EXPECT_EQ(parse_expression("t.v <#> [1, 2]").to_sql(), "t.v <#> [1, 2]");
  // parse_statement takes exactly one statement and throws if another follows; a script goes
  // through parse_sql.
  EXPECT_THROW(parse_statement("SELECT 1; SELECT 2"), base::Error);
}

// The items of a list are the trees parse_expression makes of each alone, whether
// they are numbers (read at once) or any other expression.
TEST(ParserAst, ListItemsAreTheExpressionsTheyAreAlone) {
  // The first list holds plain numbers only, including signs set apart by a space. The others mix
  // in items that merely begin like a number: "-1 * 2" must not stop at -1, and "-1::INT" is a
  // minus applied to a cast, not a cast of -1.
  const std::vector<std::vector<std::string>> lists = {
      {"1", "-2.5", "+3e2", "4", "- 0.5", ".5"},
      {"-1 * 2", "3"},
      {"1 + 2", "- -1", "-1::INT", "-(1)", "1 <-> 2"},
      {"x", "-1", "'a'"},
  };
  ParserOptions options;
  // The same options go to the parse of each item and to that of the whole list, so that "1 <-> 2"
  // is read under the same operator mapping both times.
  options.operator_functions = {{"<->", "dist_l2"}};
  for (const auto& items : lists) {
    std::string text = "[";
    Array alone;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The separator goes only between items, so the second list becomes "[-1 * 2, 3]".
      text += (i ? ", " : "") + items[i];
      alone.items.push_back(parse_expression(items[i], options));
    }
    text += "]";
    SCOPED_TRACE(text);
    Expr list = parse_expression(text, options);
    ASSERT_NE(list.as<Array>(), nullptr);
    // Only the items are compared, because the Array built by hand never had its other properties
    // set by the parser.
    EXPECT_TRUE(list.as<Array>()->items == alone.items);
  }
}

}  // namespace
}  // namespace engine::sql
