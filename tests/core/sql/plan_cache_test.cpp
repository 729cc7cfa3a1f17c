// A query run again reuses its optimized plan: what it answers stays what planning
// it again would answer, whatever changed in between (rows, columns, the table
// itself, a view, a setting, another session's commit), and plans whose folded
// values would go stale (now(), random(), the database's own functions) are never
// kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sql/mod.h"
#include "core/sql/session.h"
#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/sql/parser.h"
#include "support/result_lines.h"
#include "support/scoped_env.h"

// The file's own namespace: its helpers share a unit with other test files'.
namespace plan_cache_tests {
namespace {

using namespace vedirivire::core;
using sql::SqlSession;

std::string lines(const sql::QueryResult& r) { return test_support::result_lines(r.batches); }

class PlanCache : public ::testing::Test {
 protected:
  SqlSession session() const {
    SqlSession s;
    s.set_warehouse((dir_.path() / "wh").string());
    return s;
  }
  base::TempDir dir_ = base::TempDir::create("vv-plan-cache-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  SqlSession s_ = session();
};

// Each case: statements before, the query, its answer, statements between two runs
// of the query (by this session, or by another on the same warehouse), the answer
// after.
struct ChangeCase {
  std::string name;
  std::vector<std::string> setup;
  std::string query;
  std::string before;
  std::vector<std::string> change;
  bool other_session;
  std::string after;
};

TEST_F(PlanCache, AQueryRunAgainSeesWhatChangedInBetween) {
  const std::vector<ChangeCase> cases = {
      {"rows written", {"CREATE TABLE t1 (id BIGINT, v TEXT)", "INSERT INTO t1 VALUES (1, 'a')"},
       "SELECT id, v FROM t1 ORDER BY id", "1|a", {"INSERT INTO t1 VALUES (2, 'b')"}, false, "1|a\n2|b"},
      {"rows deleted", {"CREATE TABLE t2 (id BIGINT)", "INSERT INTO t2 VALUES (1), (2), (3)"},
       "SELECT count(*) FROM t2 WHERE id > 1", "2", {"DELETE FROM t2 WHERE id = 3"}, false, "1"},
      {"a row changed", {"CREATE TABLE t10 (id BIGINT, v TEXT)", "INSERT INTO t10 VALUES (1, 'a'), (2, 'b')"},
       "SELECT v FROM t10 WHERE id = 2", "b", {"UPDATE t10 SET v = 'B' WHERE id = 2"}, false, "B"},
      {"emptied", {"CREATE TABLE t11 (id BIGINT)", "INSERT INTO t11 VALUES (1)"}, "SELECT max(id) FROM t11", "1",
       {"TRUNCATE TABLE t11"}, false, "NULL"},
      {"a column added", {"CREATE TABLE t3 (id BIGINT)", "INSERT INTO t3 VALUES (1)"}, "SELECT * FROM t3 ORDER BY id", "1",
       {"ALTER TABLE t3 ADD COLUMN w TEXT", "INSERT INTO t3 VALUES (2, 'x')"}, false, "1|NULL\n2|x"},
      {"dropped and created again",
       {"CREATE TABLE t4 (id BIGINT)", "INSERT INTO t4 VALUES (1)"},
       "SELECT * FROM t4",
       "1",
       {"DROP TABLE t4", "CREATE TABLE t4 (name TEXT, n INT)", "INSERT INTO t4 VALUES ('z', 9)"},
       false,
       "z|9"},
      {"dropped", {"CREATE TABLE t5 (id BIGINT)"}, "SELECT count(*) FROM t5", "0", {"DROP TABLE t5"}, false,
       "<error>"},
      {"a view replaced", {"CREATE VIEW v6 AS SELECT 1 AS x"}, "SELECT x FROM v6", "1",
       {"CREATE OR REPLACE VIEW v6 AS SELECT 2 AS x"}, false, "2"},
      {"a table of the default schema named anew",
       {"CREATE SCHEMA other", "CREATE TABLE t7 (id BIGINT)", "INSERT INTO t7 VALUES (1)",
        "CREATE TABLE other.t7 (id BIGINT)", "INSERT INTO other.t7 VALUES (2)"},
       "SELECT id FROM t7", "1", {"SET datafusion.catalog.default_schema = 'other'"}, false, "2"},
      {"another session's commit", {"CREATE TABLE t8 (id BIGINT)", "INSERT INTO t8 VALUES (1)"},
       "SELECT sum(id) FROM t8", "1", {"INSERT INTO t8 VALUES (41)"}, true, "42"},
      {"a column added by another session", {"CREATE TABLE t9 (id BIGINT)", "INSERT INTO t9 VALUES (1)"},
       "SELECT * FROM t9", "1", {"ALTER TABLE t9 ADD COLUMN w TEXT"}, true, "1|NULL"},
  };
  auto answer = [](const SqlSession& s, const std::string& q) {
    try {
      return lines(s.sql(q));
    } catch (const base::Error&) {
      return std::string("<error>");
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlSession s = session();
    for (const auto& st : c.setup) s.sql(st);
    EXPECT_EQ(answer(s, c.query), c.before);
    EXPECT_EQ(answer(s, c.query), c.before);  // the second run is the kept plan's
    EXPECT_GT(s.kept_plans(), 0u);
    // Another session reads and writes the table through a handle of its own.
    SqlSession other = session();
    if (c.other_session) {
      const std::string name = c.query.substr(c.query.rfind(' ') + 1);
      other.register_table(name, table::TableOptions::from_env("file://" + (dir_.path() / "wh" / "default" / name).string())
                                     .with_wal_dir(dir_.path() / "wal-other")
                                     .build());
    }
    for (const auto& st : c.change) (c.other_session ? other : s).sql(st);
    EXPECT_EQ(answer(s, c.query), c.after);
    EXPECT_EQ(answer(s, c.query), c.after);
  }
}

TEST_F(PlanCache, PlansWithValuesThatGoStaleAreNotKept) {
  s_.sql("CREATE TABLE t (id BIGINT, v TEXT)");
  s_.sql("INSERT INTO t VALUES (1, '{\"a\": 1}')");
  const std::vector<std::string> not_kept = {
      "SELECT random()",
      "SELECT now()",
      "SELECT current_date",
      "SELECT uuid()",
      "SELECT id FROM t WHERE random() >= 0",
      "SELECT (SELECT max(id) FROM t WHERE now() IS NOT NULL)",
      "SELECT json_typeof(v) FROM t",  // the database's own function
      "SELECT * FROM range(3)",
      "SELECT table_name FROM information_schema.tables",
      "EXPLAIN SELECT 1",
  };
  const std::size_t kept = s_.kept_plans();
  for (const auto& q : not_kept) {
    SCOPED_TRACE(q);
    s_.sql(q);
    s_.sql(q);
    EXPECT_EQ(s_.kept_plans(), kept);
  }
  // random() is drawn anew on each run (a repeat of 8 draws has odds of 2^-400).
  std::string first = lines(s_.sql("SELECT random() FROM range(8)"));
  EXPECT_NE(lines(s_.sql("SELECT random() FROM range(8)")), first);
  // The same query without them is kept, and answers the same.
  EXPECT_EQ(lines(s_.sql("SELECT id + 1 FROM t")), "2");
  EXPECT_EQ(lines(s_.sql("SELECT id + 1 FROM t")), "2");
  EXPECT_EQ(s_.kept_plans(), kept + 1);
}

// The provider's schema is one object while the handle's columns stay; a column
// another handle commits is followed at the next query, once per query: within one
// (a QueryReadScope) every schema() answers the columns the query began with.
TEST_F(PlanCache, TheProvidersSchemaIsFollowedOncePerQuery) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  s_.sql("INSERT INTO t VALUES (1)");
  const std::string location = "file://" + (dir_.path() / "wh" / "default" / "t").string();
  sql::VediriVireTableProvider mine(table::TableOptions::from_env(location).build());
  SqlSession other = session();
  other.register_table("t", table::TableOptions::from_env(location).with_wal_dir(dir_.path() / "wal-other").build());
  auto first = mine.schema();
  EXPECT_EQ(mine.schema(), first);  // the same object, not made again
  ASSERT_EQ(first->num_fields(), 1);
  {
    sql::QueryReadScope query;
    EXPECT_EQ(mine.schema(), first);
    other.sql("ALTER TABLE t ADD COLUMN w TEXT");
    EXPECT_EQ(mine.schema()->num_fields(), 1);  // the query's columns stay
  }
  auto after = mine.schema();
  ASSERT_EQ(after->num_fields(), 2);
  EXPECT_EQ(after->field(1)->name(), "w");
  EXPECT_EQ(mine.schema(), after);
  // A query of this session sees the column too, through its kept plan's check.
  EXPECT_EQ(lines(s_.sql("SELECT * FROM t")), "1|NULL");
}

// A query vector is a place in the kept plan: queries that differ only in their one
// list of numbers share one kept plan, each run answering its own vector (checked
// against the nearest rows worked out here, over many vectors), while lists whose
// numbers the plan folds or names are planned with their own numbers each time.
TEST_F(PlanCache, QueriesDifferingInTheirVectorShareOneKeptPlan) {
  s_.sql("CREATE TABLE t (id BIGINT, v REAL[3])");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<std::array<float, 3>> rows(40);
  std::string insert = "INSERT INTO t VALUES ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (auto& x : rows[i]) x = unit(rng);
    insert += fmt::format("{}({}, [{}, {}, {}])", i ? ", " : "", i, rows[i][0], rows[i][1], rows[i][2]);
  }
  s_.sql(insert);
  // The ids of the nearest `k` rows with id < `below`, by L2 or cosine distance.
  auto nearest = [&](const std::array<double, 3>& q, bool cosine, std::size_t below, std::size_t k) {
    std::vector<std::pair<double, std::size_t>> d;
    for (std::size_t i = 0; i < rows.size() && i < below; ++i) {
      double dot = 0, nr = 0, nq = 0, l2 = 0;
      for (int j = 0; j < 3; ++j) {
        dot += rows[i][j] * q[j];
        nr += double(rows[i][j]) * rows[i][j];
        nq += q[j] * q[j];
        l2 += (rows[i][j] - q[j]) * (rows[i][j] - q[j]);
      }
      d.emplace_back(cosine ? 1 - dot / std::sqrt(nr * nq) : l2, i);
    }
    std::sort(d.begin(), d.end());
    std::string out;
    for (std::size_t i = 0; i < k && i < d.size(); ++i) out += (i ? "\n" : "") + std::to_string(d[i].second);
    return out;
  };
  struct Form {
    std::string query;  // {} is the vector's numbers
    bool cosine;
    std::size_t below;
  };
  const std::vector<Form> forms = {
      {"SELECT id FROM t ORDER BY v <-> [{}] LIMIT 3", false, 100},
      {"SELECT id FROM t ORDER BY l2_distance(v, [{}]) LIMIT 3", false, 100},
      {"SELECT id FROM t ORDER BY cosine_distance(v, [{}]) LIMIT 3", true, 100},
      {"SELECT id FROM t WHERE id < 20 ORDER BY v <-> [{}] LIMIT 3", false, 20},
      {"SELECT id FROM t WHERE id < 20 ORDER BY cosine_distance(v, [{}]) LIMIT 3", true, 20},
      {"SELECT id FROM (SELECT id, v <-> [{}] AS d FROM t) ORDER BY d LIMIT 3", false, 100},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.query);
    const std::size_t kept = s_.kept_plans();
    for (int n = 0; n < 25; ++n) {
      std::array<double, 3> q{};
      std::string numbers;
      // Written as decimals, with exponents, with signs, or as integers.
      for (int j = 0; j < 3; ++j) {
        q[j] = n % 5 == 4 ? std::round(unit(rng) * 2) : std::round(unit(rng) * 1e6) / 1e6;
        const char* sep = j ? ", " : "";
        if (n % 5 == 4) {
          numbers += fmt::format("{}{}", sep, static_cast<int>(q[j]));
        } else if (n % 5 == 1) {
          numbers += fmt::format("{}{:e}", sep, q[j]);
        } else if (n % 5 == 2) {
          numbers += fmt::format("{}{:+.6f}", sep, q[j]);
        } else {
          numbers += fmt::format("{}{:.6f}", sep, q[j]);
        }
      }
      const std::string text = fmt::format(fmt::runtime(form.query), numbers);
      ASSERT_EQ(lines(s_.sql(text)), nearest(q, form.cosine, form.below, 3)) << text;
    }
    EXPECT_EQ(s_.kept_plans(), kept + 1);  // one plan for every vector of a type
  }
  // Lists whose numbers the plan folds, or that name a column, are planned with
  // their own numbers: each answer is its own.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(lines(s_.sql(fmt::format("SELECT [{}.5, 1.5, 2.5][1]", n))), fmt::format("{}.5", n));
    EXPECT_EQ(lines(s_.sql(fmt::format("SELECT id FROM t WHERE [{}.0, 5.0][1] > 1.5 ORDER BY id LIMIT 1", n))),
              n > 1 ? "0" : "");
    auto named = s_.sql(fmt::format("SELECT v <-> [{}.0, 0.0, 0.0] FROM t LIMIT 1", n));
    EXPECT_NE(named.schema->field(0)->name().find(fmt::format("Float64({}.0)", n)), std::string::npos)
        << named.schema->field(0)->name();
  }
  // A kept plan of a shape sees a column added since, rows another session wrote,
  // and a table created again in its name.
  const std::string shape = "SELECT * FROM t ORDER BY v <-> [{}, 9.0, 9.0] LIMIT 1";
  for (const char* x : {"0.5", "0.25", "0.75"}) s_.sql(fmt::format(fmt::runtime(shape), x));
  s_.sql("ALTER TABLE t ADD COLUMN w TEXT");
  auto added = s_.sql(fmt::format(fmt::runtime(shape), "0.125"));
  EXPECT_EQ(added.schema->num_fields(), 3);
  SqlSession other = session();
  other.register_table("t", table::TableOptions::from_env("file://" + (dir_.path() / "wh" / "default" / "t").string())
                                .with_wal_dir(dir_.path() / "wal-other")
                                .build());
  other.sql("INSERT INTO t VALUES (99, [9.0, 9.0, 9.0], 'far')");
  EXPECT_EQ(lines(s_.sql(fmt::format(fmt::runtime(shape), "8.5"))), "99|[9.0, 9.0, 9.0]|far");
  s_.sql("DROP TABLE t");
  s_.sql("CREATE TABLE t (v REAL[3], id BIGINT)");
  s_.sql("INSERT INTO t VALUES ([1.0, 9.0, 9.0], 7)");
  EXPECT_EQ(lines(s_.sql(fmt::format(fmt::runtime(shape), "0.0625"))), "[1.0, 9.0, 9.0]|7");
}

// A write of rows keeps the plans (the next run plans its scans anew); DDL drops them.
TEST_F(PlanCache, WritesOfRowsKeepThePlansAndDdlDropsThem) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  EXPECT_EQ(lines(s_.sql("SELECT count(*) FROM t")), "0");
  EXPECT_EQ(s_.kept_plans(), 1u);
  s_.sql("INSERT INTO t VALUES (1), (2)");
  s_.sql("DELETE FROM t WHERE id = 1");
  EXPECT_EQ(s_.kept_plans(), 1u);
  EXPECT_EQ(lines(s_.sql("SELECT count(*) FROM t")), "1");
  s_.sql("CREATE TABLE u (id BIGINT)");
  EXPECT_EQ(s_.kept_plans(), 0u);
  EXPECT_EQ(lines(s_.sql("SELECT count(*) FROM t")), "1");
}

// A statement read again (the server's road: a shared text) is copied from its
// first reading, equal to a new one; texts of literal rows or several statements, and
// a text read under another nesting limit, are read anew.
TEST_F(PlanCache, AStatementReadAgainIsTheFirstReadingsCopy) {
  auto shared = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
  struct Case {
    std::string text;
    std::size_t reads_again;  // tokenizations of the second reading
  } cases[] = {
      {"SELECT a, b + 1 FROM t WHERE c = 'x' ORDER BY a LIMIT 3", 0},
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')", 1},
      {"SELECT 1; SELECT 2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sql::ParsedSql first = s_.parse(shared(c.text));
    auto before = engine::sql::read_counts();
    sql::ParsedSql again = s_.parse(shared(c.text));
    EXPECT_EQ(engine::sql::read_counts().tokenized - before.tokenized, c.reads_again);
    EXPECT_EQ(again.statements, first.statements);
    EXPECT_EQ(again.statement_text, first.statement_text);
    EXPECT_EQ(*again.text, c.text);
  }
  // Under a lower nesting limit the kept reading does not stand in for a new one.
  const std::string deep = "SELECT ((((((((((1))))))))))";
  s_.parse(shared(deep));
  s_.sql("SET datafusion.sql_parser.recursion_limit = 5");
  EXPECT_THROW(s_.parse(shared(deep)), base::Error);
}

}  // namespace
}  // namespace plan_cache_tests
