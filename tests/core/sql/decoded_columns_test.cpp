// Queries over tables whose data files are kept decoded between queries: what a
// delete, an update, a drop and a table made again under the same name change is
// what the next query sees.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "core/reader/scan/internal.h"
#include "core/sql/session.h"
#include "platform/base/temp_dir.h"
#include "support/result_lines.h"
#include "support/scoped_env.h"

namespace vedirivire::core::sql {
namespace {

std::string lines(const QueryResult& r) { return test_support::result_lines(r.batches); }

// Rows id 0..n-1, name "k<id % 7>", score id * 2 + shift, inserted in one statement.
std::string insert_rows(int n, int shift) {
  std::string sql = "INSERT INTO t VALUES ";
  for (int i = 0; i < n; ++i) sql += fmt::format("{}({}, 'k{}', {})", i ? ", " : "", i, i % 7, i * 2 + shift);
  return sql;
}

TEST(DecodedColumnsSql, ChangedAndRecreatedTablesAreReadAfresh) {
  base::TempDir dir = base::TempDir::create("vv-decoded-columns-");
  test_support::ScopedEnv wal{"ROZU_WAL_DIR", dir.path().string()};
  test_support::ScopedEnv partitions{"ROZU_TARGET_PARTITIONS", "3"};
  auto columns = reader::scan::detail::make_decoded_columns(1u << 20);
  auto previous = reader::scan::detail::install_decoded_columns(columns);
  static std::atomic<int> counter{0};
  SqlSession s;
  s.set_warehouse("memory://decoded-columns-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const std::string query = "SELECT count(*), sum(id), sum(score), min(name), max(name) FROM t";

  s.sql("CREATE TABLE t (id BIGINT NOT NULL, name TEXT, score BIGINT)");
  s.sql(insert_rows(3000, 0));
  // sum(id) = n(n-1)/2, sum(score) = 2 sum(id) + n * shift.
  EXPECT_EQ(lines(s.sql(query)), "3000|4498500|8997000|k0|k6");
  EXPECT_EQ(lines(s.sql(query)), "3000|4498500|8997000|k0|k6");
  EXPECT_GT(reader::scan::detail::decoded_columns_weight(*columns), 0u);

  // Rows 0..999 deleted: ids 1000..2999 are left.
  s.sql("DELETE FROM t WHERE id < 1000");
  EXPECT_EQ(lines(s.sql(query)), "2000|3999000|7998000|k0|k6");
  // Scores of ids 1000..1009 raised by 1000 each.
  s.sql("UPDATE t SET score = score + 1000 WHERE id < 1010");
  EXPECT_EQ(lines(s.sql(query)), "2000|3999000|8008000|k0|k6");

  s.sql("DROP TABLE t");
  s.sql("CREATE TABLE t (id BIGINT NOT NULL, name TEXT, score BIGINT)");
  s.sql(insert_rows(2500, 5));
  EXPECT_EQ(lines(s.sql(query)), "2500|3123750|6260000|k0|k6");
  EXPECT_EQ(lines(s.sql(query)), "2500|3123750|6260000|k0|k6");
  reader::scan::detail::install_decoded_columns(previous);
}

}  // namespace
}  // namespace vedirivire::core::sql
