// A warehouse copied elsewhere (cp -r) or a table moved: its manifests and delete
// files name the files where they were written, and the copy reads the same rows
// as the original, its deletes applied, also after it has been written to.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sql/session.h"
#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/open/builder.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/common/scalar.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;
namespace fs = std::filesystem;

std::vector<std::string> rows(sql::SqlSession& s, const std::string& query) {
  std::vector<std::string> out;
  for (const auto& b : s.sql(query).batches) {
    for (std::int64_t i = 0; i < b->num_rows(); ++i) {
      std::string row;
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c > 0) row += "|";
        row += engine::ScalarValue::from_array(*b->column(c), i).to_string();
      }
      out.push_back(row);
    }
  }
  return out;
}

TEST(CopiedWarehouse, ReadsTheRowsOfTheOriginalWithItsDeletes) {
  base::TempDir dir = base::TempDir::create("vv-copied-");
  test_support::ScopedEnv wal{"ROZU_WAL_DIR", (dir.path() / "wal").string()};
  const std::string query = "SELECT id, v FROM t ORDER BY id";
  std::vector<std::string> expected;
  {
    sql::SqlSession s;
    s.set_warehouse((dir.path() / "wh").string());
    s.sql("CREATE TABLE t (id BIGINT, v VARCHAR)");
    s.sql("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')");
    s.sql("INSERT INTO t VALUES (6, 'f'), (7, 'g')");
    s.sql("DELETE FROM t WHERE id IN (2, 6)");
    s.sql("UPDATE t SET v = 'C' WHERE id = 3");
    s.sql("MERGE INTO t USING (SELECT 4 AS id) s ON t.id = s.id WHEN MATCHED THEN DELETE");
    expected = rows(s, query);
    ASSERT_EQ(expected, (std::vector<std::string>{"1|a", "3|C", "5|e", "7|g"}));
  }
  fs::copy(dir.path() / "wh", dir.path() / "copy", fs::copy_options::recursive);
  fs::remove_all(dir.path() / "wh");
  sql::SqlSession copy;
  copy.set_warehouse((dir.path() / "copy").string());
  copy.register_table("t", table::TableOptions::from_env("file://" + (dir.path() / "copy" / "default" / "t").string()).build());
  EXPECT_EQ(rows(copy, query), expected);
  // Written to at its new place: the earlier deletes still hold.
  copy.sql("INSERT INTO t VALUES (8, 'h')");
  copy.sql("DELETE FROM t WHERE id = 5");
  EXPECT_EQ(rows(copy, query), (std::vector<std::string>{"1|a", "3|C", "7|g", "8|h"}));
  copy.sql("OPTIMIZE TABLE t");
  EXPECT_EQ(rows(copy, query), (std::vector<std::string>{"1|a", "3|C", "7|g", "8|h"}));
}

}  // namespace
