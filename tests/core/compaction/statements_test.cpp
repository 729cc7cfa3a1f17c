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
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
using sql::SqlSession;

std::string lines(const sql::QueryResult& r) {
  std::string out;
  for (const auto& b : r.batches) {
    for (std::int64_t i = 0; i < b->num_rows(); ++i) {
      if (!out.empty()) out += "\n";
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c) out += "|";
        auto v = engine::ScalarValue::from_array(*b->column(c), i);
        out += v.is_null() ? "NULL" : v.to_string();
      }
    }
  }
  return out;
}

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

}  // namespace
