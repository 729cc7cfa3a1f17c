// MERGE INTO database tables, compared with DuckDB running the same statements on
// the same rows, and the refusals of statements MERGE cannot run.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

#include "core/sql/session.h"
#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "core/wal/crash_boundary.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/duckdb_oracle.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
using sql::SqlSession;
namespace oracle = engine::testing;

// The case tables all reuse the names tgt and src, so every session needs a warehouse name of its
// own.
std::string unique_warehouse() {
  static std::atomic<int> counter{0};
  return "memory://merge-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// "" when the batches hold exactly the rows of `expected` ("1|x" lines), in order.
std::string differs(const std::vector<arrow::RecordBatchPtr>& batches, const std::string& expected) {
  return oracle::compare_rows(oracle::parse_rows(expected), oracle::rows_of(batches), true);
}

struct MergeCase {
  std::string name;
  // May itself contain MERGE statements. In the case of three merges, rows 1|a and 2|b become 2|B
  // and 3|C after the first, 2|B2 and 3|C2 after the second, and 2|B23 and 3|C23 after the last,
  // while 1|a stays. The last step appends to the target's own value, so it must read what the
  // earlier merges wrote.
  std::vector<std::string> setup;  // run in both
  std::string merge;
  std::string check;  // the query whose rows are compared
};

// Clauses are tried in the order written and the first that applies decides the row. In the
// conditional delete, rows 1 and 3 carry 'x' and go, and row 2 falls through to the update. In the
// case not matched by source, row 3 is deleted, row 1 becomes 'gone', and row 2 stays as it is
// because it matches and no clause covers that.
const std::vector<MergeCase>& cases() {
  // Built once on first use and kept for the whole run, so the returned reference stays valid. In
  // the swapped keys case each new id is also another row's old id: the result must be 2|a, 1|b,
  // 3|c, which fails if one update overwrites or removes the row the other has just moved.
  static const std::vector<MergeCase> kCases = {
      {"update and insert",
       {"CREATE TABLE tgt (id INT, v VARCHAR)", "INSERT INTO tgt VALUES (1, 'a'), (2, 'b'), (3, 'c')",
        "CREATE TABLE src (id INT, v VARCHAR)", "INSERT INTO src VALUES (2, 'B'), (4, 'D')"},
       "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v "
       "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v)",
       "SELECT id, v FROM tgt"},
      {"conditional delete before update",
       {"CREATE TABLE tgt (id INT, v VARCHAR)", "INSERT INTO tgt VALUES (1, 'a'), (2, 'b'), (3, 'c')",
        "CREATE TABLE src (id INT, v VARCHAR)", "INSERT INTO src VALUES (1, 'x'), (2, 'y'), (3, 'x')"},
       "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED AND s.v = 'x' THEN DELETE "
       "WHEN MATCHED THEN UPDATE SET v = s.v",
       "SELECT id, v FROM tgt"},
      {"not matched by source",
       {"CREATE TABLE tgt (id INT, v VARCHAR)", "INSERT INTO tgt VALUES (1, 'a'), (2, 'b'), (3, 'c')",
        "CREATE TABLE src (id INT, v VARCHAR)", "INSERT INTO src VALUES (2, 'z')"},
       "MERGE INTO tgt t USING src s ON t.id = s.id WHEN NOT MATCHED BY SOURCE AND t.id > 1 THEN DELETE "
       "WHEN NOT MATCHED BY SOURCE THEN UPDATE SET v = 'gone'",
       "SELECT id, v FROM tgt"},
      {"text keys with quotes",
       {"CREATE TABLE tgt (name VARCHAR, n INT)", "INSERT INTO tgt VALUES ('o''brien', 1), ('x', 2), ('a\"b', 3)",
        "CREATE TABLE src (name VARCHAR, n INT)", "INSERT INTO src VALUES ('o''brien', 10), ('a\"b', 30), ('new''s', 5)"},
       "MERGE INTO tgt USING src ON tgt.name = src.name WHEN MATCHED AND src.n > 20 THEN DELETE "
       "WHEN MATCHED THEN UPDATE SET n = src.n WHEN NOT MATCHED THEN INSERT VALUES (src.name, src.n)",
       "SELECT name, n FROM tgt"},
      {"two key columns and a subquery source",
       {"CREATE TABLE tgt (a INT, b VARCHAR, v DOUBLE)", "INSERT INTO tgt VALUES (1, 'x', 1.5), (1, 'y', 2.5), (2, 'x', 3.5)"},
       "MERGE INTO tgt t USING (SELECT 1 AS a, 'y' AS b, 9.5 AS v UNION ALL SELECT 3, 'z', 7.0) s "
       "ON t.a = s.a AND t.b = s.b WHEN MATCHED THEN UPDATE SET v = s.v WHEN NOT MATCHED THEN INSERT (a, b, v) "
       "VALUES (s.a, s.b, s.v)",
       "SELECT a, b, v FROM tgt"},
      {"the same keys merged three times",
       {"CREATE TABLE tgt (id INT, v VARCHAR)", "INSERT INTO tgt VALUES (1, 'a'), (2, 'b')",
        "CREATE TABLE src (id INT, v VARCHAR)", "INSERT INTO src VALUES (2, 'B'), (3, 'C')",
        "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v "
        "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)",
        "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v || '2' "
        "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)"},
       "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = t.v || '3' "
       "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)",
       "SELECT id, v FROM tgt"},
      {"keys swapped by an update",
       {"CREATE TABLE tgt (id INT, v VARCHAR)", "INSERT INTO tgt VALUES (1, 'a'), (2, 'b'), (3, 'c')",
        "CREATE TABLE src (id INT, to_id INT)", "INSERT INTO src VALUES (1, 2), (2, 1)"},
       "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED THEN UPDATE SET id = s.to_id",
       "SELECT id, v FROM tgt"},
      {"nothing matches",
       {"CREATE TABLE tgt (id INT, v VARCHAR)", "INSERT INTO tgt VALUES (1, 'a')", "CREATE TABLE src (id INT, v VARCHAR)"},
       "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED THEN DELETE", "SELECT id, v FROM tgt"},
  };
  return kCases;
}

class MergeInto : public ::testing::Test {
 protected:
  // Declared before the variable that names it, so the directory exists first and is removed last.
  // A new fixture object is made for each test, so no test finds another's log files.
  base::TempDir dir_ = base::TempDir::create("vv-merge-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};

  SqlSession session() {
    SqlSession s;
    s.set_warehouse(unique_warehouse());
    return s;
  }
};

TEST_F(MergeInto, AgreesWithDuckDb) {
  // Without DuckDB there is nothing to compare with, so the test is skipped and not failed.
  if (!oracle::duckdb_available()) GTEST_SKIP() << "DuckDB (tests/interop) is not installed";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The setup is copied before the merge is appended, which leaves the shared case table
    // unchanged. One check query is passed, so its rows are in expected[0].
    auto expected = oracle::run_duckdb([&] {
      auto all = c.setup;
      all.push_back(c.merge);
      return all;
    }(), {c.check});
    // Stops the whole test, not just this case: if DuckDB rejected the statements, there are no
    // reference rows to compare with.
    ASSERT_FALSE(expected[0].error) << *expected[0].error;
    auto s = session();
    for (const auto& st : c.setup) s.sql(st);
    s.sql(c.merge);
    auto actual = oracle::rows_of(s.sql(c.check).batches);
    // The check queries have no ORDER BY, so the rows are compared without regard to order.
    EXPECT_EQ(oracle::compare_rows(expected[0].rows, actual, false), "");
  }
}

TEST_F(MergeInto, CountsAndKeyMoves) {
  auto s = session();
  s.sql("CREATE TABLE tgt (id INT, v VARCHAR)");
  s.sql("INSERT INTO tgt VALUES (1, 'a'), (2, 'b')");
  s.sql("CREATE TABLE src (id INT, new_id INT)");
  s.sql("INSERT INTO src VALUES (1, 10)");
  // Written in lower case, so the keywords must be recognised in either case. The update changes
  // the very column the merge joins on.
  auto r = s.sql("merge into tgt t using src s on t.id = s.id when matched then update set id = s.new_id");
  ASSERT_EQ(r.batches.size(), 1u);
  // The result is one column of counts that cannot be null. A row that moves to a new key counts
  // once, not as a delete plus an insert.
  EXPECT_EQ(r.schema->to_string(), arrow::schema({arrow::field("rows_affected", arrow::int64(), false)})->to_string());
  EXPECT_EQ(differs(r.batches, "1"), "");
  // The row moved to its new key; nothing stays under the old one.
  EXPECT_EQ(differs(s.sql("SELECT id, v FROM tgt ORDER BY id").batches, "2|b\n10|a"), "");
}

// A MERGE that updates, deletes and inserts stops dead once its files are written and
// before it commits: a fresh read of the table finds none of its changes, deletes
// included; run again, all of them at once.
TEST_F(MergeInto, StoppedBeforeItsCommitItLeavesNothing) {
  SqlSession s;
  // A warehouse on disk rather than in memory, so that a second session can open the same table
  // from its files below.
  s.set_warehouse((dir_.path() / "wh").string());
  s.sql("CREATE TABLE tgt (id INT, v VARCHAR)");
  s.sql("INSERT INTO tgt VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  s.sql("CREATE TABLE src (id INT, v VARCHAR)");
  // Each source row takes a different path: 1 is deleted, 2 is updated and 4 is inserted. Target
  // row 3 has no partner and must survive.
  s.sql("INSERT INTO src VALUES (1, 'x'), (2, 'y'), (4, 'z')");
  const std::string merge =
      "MERGE INTO tgt t USING src s ON t.id = s.id WHEN MATCHED AND s.v = 'x' THEN DELETE "
      "WHEN MATCHED THEN UPDATE SET v = s.v WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v)";
  const std::string read = "SELECT id, v FROM tgt ORDER BY id";
  // Read beforehand because only the increase matters; the counter may already hold crashes from
  // earlier tests.
  const auto injected = crash::injected_crash_count();
  // The simulated crash surfaces as an exception out of sql(), so the process lives on and the
  // table can be inspected afterwards.
  crash::arm(crash::CrashBoundary::UpsertCommit);
  std::string error = "<no error>";
  try {
    s.sql(merge);
  } catch (const base::Error& e) {
    error = e.what();
  }
  // Must come before the merge is run again, or that run could be stopped as well.
  crash::disarm();
  // Shows that the merge really reached the boundary. Without this check, a merge that failed
  // earlier for another reason would also leave the table unchanged and the test would prove
  // nothing. The caught message is printed if the count is off.
  EXPECT_EQ(crash::injected_crash_count(), injected + 1) << error;
  // The session that was interrupted must not show the lost changes either.
  EXPECT_EQ(differs(s.sql(read).batches, "1|a\n2|b\n3|c"), "");
  {
    SqlSession fresh;
    fresh.set_warehouse((dir_.path() / "wh").string());
    // Registers the table straight from its directory and with a separate log directory, so this
    // reader depends on what was committed to the table and not on the first session's log.
    fresh.register_table("tgt", table::TableOptions::from_env("file://" + (dir_.path() / "wh" / "default" / "tgt").string())
                                    .with_wal_dir(dir_.path() / "fresh-wal")
                                    .build());
    EXPECT_EQ(differs(fresh.sql(read).batches, "1|a\n2|b\n3|c"), "");
  }
  // One delete, one update and one insert make three affected rows. The same session can repeat
  // the statement, so the failed attempt leaves nothing behind that blocks or doubles it.
  EXPECT_EQ(differs(s.sql(merge).batches, "3"), "");
  EXPECT_EQ(differs(s.sql(read).batches, "2|y\n3|c\n4|z"), "");
}

TEST_F(MergeInto, Refusals) {
  auto s = session();
  s.sql("CREATE TABLE tgt (id INT, v VARCHAR)");
  s.sql("INSERT INTO tgt VALUES (1, 'a')");
  // Lives only in the engine's context, so it is found by name but refused as a merge target,
  // unlike 'missing', which is not found at all.
  s.context().sql("CREATE TABLE mem AS VALUES (1, 'x')").collect();
  auto error = [&](const std::string& text) {
    try {
      s.sql(text);
    } catch (const base::Error& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // Pairs of a statement and its full message. Using tgt as its own source keeps the other parts
  // of a statement valid, so the refusal comes from the one fault each entry is about.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"MERGE INTO tgt t USING tgt s ON (t.id = s.id) OR t.id = s.v WHEN MATCHED THEN DELETE",
       "MERGE ... ON must be an equality (or an AND of equalities)"},
      {"MERGE INTO tgt t USING tgt s ON t.id = 5 WHEN MATCHED THEN DELETE",
       "MERGE ... ON equality must compare a target column with a source column (e.g. `t.id = s.id`)"},
      {"MERGE INTO tgt t USING tgt s ON t.id = s.id WHEN MATCHED THEN INSERT VALUES (1, 'x')",
       "MERGE ... WHEN MATCHED THEN INSERT is not valid"},
      {"MERGE INTO tgt t USING tgt s ON t.id = s.id WHEN NOT MATCHED THEN INSERT (id) VALUES (1, 2)",
       "MERGE ... INSERT has 1 columns but 2 values"},
      {"MERGE INTO missing t USING tgt s ON t.id = s.id WHEN MATCHED THEN DELETE",
       "MERGE target table 'missing' is not registered"},
      {"MERGE INTO mem t USING tgt s ON t.column1 = s.id WHEN MATCHED THEN DELETE",
       "MERGE target is not a ZirodoVodoRA table"},
      {"MERGE INTO tgt t USING nowhere s ON t.id = s.id WHEN MATCHED THEN DELETE",
       "MERGE: failed to resolve source schema for `nowhere AS s`"},
  };
  // Whole messages are compared, so a change of wording must be made here too. A statement that is
  // accepted yields "<no error>" and fails.
  for (const auto& [text, message] : refusals) EXPECT_EQ(error(text), message) << text;
  // Every refusal came before anything was written.
  EXPECT_EQ(differs(s.sql("SELECT id, v FROM tgt").batches, "1|a"), "");
}

}  // namespace
