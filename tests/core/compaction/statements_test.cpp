// The statements that reach compaction: COMPACT, OPTIMIZE TABLE and INSERT OVERWRITE.

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include "core/manifest/manager/manager.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/common/scalar.h"
#include "platform/object_store/object_store.h"
#include "support/result_lines.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
using sql::SqlSession;

std::string lines(const sql::QueryResult& r) { return test_support::result_lines(r.batches); }

class CompactionStatements : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-compact-sql-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  SqlSession s_ = [] {
    static std::atomic<int> counter{0};
    SqlSession s;
    s.set_warehouse("memory://compact-sql-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    return s;
  }();

  std::size_t data_files(const std::string& table) {
    auto t = sql::catalog_ddl::resolve_table(s_, table);
    return manifest::ManifestManager(t.store(), "", t.location()).latest().entries.size();
  }

  // The data files in the table's storage, whether a version names them or not.
  std::size_t stored_data_files(const std::string& table) {
    auto t = sql::catalog_ddl::resolve_table(s_, table);
    std::size_t n = 0;
    for (const auto& m : t.store()->list(object_store::Path::parse("")).collect()) {
      const std::string& name = m.location.as_str();
      n += name.find("seg_") != std::string::npos && name.ends_with(".parquet");
    }
    return n;
  }
};

TEST_F(CompactionStatements, CompactAndOptimizeRewriteSmallFiles) {
  for (const char* statement : {"COMPACT t", "OPTIMIZE TABLE t"}) {
    SCOPED_TRACE(statement);
    s_.sql("CREATE TABLE t (id INT, v VARCHAR)");
    for (int i = 0; i < 3; ++i) s_.sql("INSERT INTO t VALUES (" + std::to_string(i) + ", 'x')");
    s_.sql("DELETE FROM t WHERE id = 1");
    ASSERT_EQ(data_files("t"), 3u);
    EXPECT_EQ(lines(s_.sql(statement)), "");
    EXPECT_EQ(data_files("t"), 1u);
    EXPECT_EQ(lines(s_.sql("SELECT id, v FROM t ORDER BY id")), "0|x\n2|x");
    s_.sql("DROP TABLE t");
  }
}

TEST_F(CompactionStatements, RefusalsNameTheProblem) {
  s_.context().sql("CREATE TABLE mem AS VALUES (1)").collect();
  for (const char* statement : {"COMPACT missing", "OPTIMIZE TABLE missing", "COMPACT mem"}) {
    SCOPED_TRACE(statement);
    EXPECT_THROW(s_.sql(statement), base::Error);
  }
}

TEST_F(CompactionStatements, InsertOverwriteReplacesTheRows) {
  s_.sql("CREATE TABLE t (id INT)");
  s_.sql("INSERT INTO t VALUES (1), (2)");
  s_.sql("INSERT OVERWRITE t VALUES (5), (6)");
  EXPECT_EQ(lines(s_.sql("SELECT id FROM t ORDER BY id")), "5\n6");
  EXPECT_EQ(data_files("t"), 1u);
}

// An overwrite larger than a chunk is written chunk by chunk (a segment each) and
// replaces the rows in one commit; one that fails leaves the rows and the storage as
// they were, including a key repeated across chunks, which collected batches let
// through when each batch was checked on its own.
TEST_F(CompactionStatements, StreamedOverwritesReplaceInOneCommitOrLeaveNothing) {
  test_support::ScopedEnv chunk("ROZU_WRITE_CHUNK_MB", "1");
  const std::string rows = "SELECT i AS id, repeat('x', 40) || i AS v FROM generate_series(1, 40000) AS g(i)";
  struct Case {
    std::string statement;
    std::string keyed_error;  // a failure expected of the keyed table, else empty
    std::string error;        // a failure expected of both
    std::string rows;         // count(*), min(id), max(id), count(DISTINCT id), count of old rows
  };
  const std::vector<Case> cases = {
      {"INSERT OVERWRITE t " + rows, "", "", "40000|1|40000|40000|0"},
      {"INSERT OVERWRITE t SELECT id + 1000000 AS id, v FROM t", "", "", "40000|1000001|1040000|40000|2"},
      {"INSERT OVERWRITE t SELECT i % 24000 AS id, repeat('y', 40) AS v FROM generate_series(1, 40000) AS g(i)",
       "Duplicate primary key", "", "40000|0|23999|24000|0"},
      {"INSERT OVERWRITE t SELECT i AS id, CASE WHEN i < 36000 THEN 'v' ELSE CAST(i / (i - i) AS VARCHAR) END AS v "
       "FROM generate_series(1, 40000) AS g(i)",
       "", "Divide by zero", ""},
  };
  for (bool keyed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.statement + (keyed ? " (keyed)" : ""));
      s_.sql(keyed ? "CREATE TABLE t (id BIGINT PRIMARY KEY, v VARCHAR)" : "CREATE TABLE t (id BIGINT, v VARCHAR)");
      s_.sql("INSERT INTO t VALUES (1, 'old'), (2, 'old')");
      s_.sql("INSERT INTO t " + rows + " WHERE i > 2");
      const std::string before = lines(s_.sql("SELECT count(*), sum(id), min(v), max(v) FROM t"));
      const std::size_t stored = stored_data_files("t");
      const std::string error = keyed ? (c.keyed_error.empty() ? c.error : c.keyed_error) : c.error;
      if (error.empty()) {
        EXPECT_EQ(lines(s_.sql(c.statement)), "40000");
        EXPECT_EQ(lines(s_.sql("SELECT count(*), min(id), max(id), count(DISTINCT id), "
                               "count(*) FILTER (WHERE v = 'old') FROM t")),
                  c.rows);
        EXPECT_GE(data_files("t"), 2u);  // one segment per chunk
      } else {
        try {
          s_.sql(c.statement);
          ADD_FAILURE() << "no error";
        } catch (const base::Error& e) {
          EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
        EXPECT_EQ(lines(s_.sql("SELECT count(*), sum(id), min(v), max(v) FROM t")), before);
        EXPECT_EQ(stored_data_files("t"), stored);
      }
      s_.sql("DROP TABLE t");
    }
  }
}

}  // namespace
