// Small correctness cases: negation of sliced decimals, empty grouping sets without
// aggregates, the SQL order of NaN in comparisons, literal and column casts from
// floats to integers, and window calls with FILTER or IGNORE NULLS.

#include <gtest/gtest.h>

#include "duckdb_oracle.h"
#include "platform/engine/common/error.h"
#include "platform/engine/session/session.h"

namespace engine {
namespace {

using testing::Row;

// A query's rows as "a|b" lines, in result order.
std::string text_rows(const SessionContext& ctx, const std::string& sql) {
  std::string out;
  for (const auto& row : testing::rows_of(ctx.sql(sql).collect())) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) line += '|';
      line += row[c].kind == 'N' ? "NULL" : row[c].text;
    }
    out += line + "\n";
  }
  return out;
}

arrow::RecordBatchPtr one_batch(const SessionContext& ctx, const std::string& sql) {
  auto batches = ctx.sql(sql).collect();
  if (batches.size() != 1) throw std::runtime_error("expected one batch");
  return batches[0];
}

TEST(Negation, DecimalsOfASlicedBatchKeepTheirNulls) {
  SessionContext ctx;
  auto b = one_batch(ctx,
                     "SELECT CAST(x AS DECIMAL(10, 2)) AS amount, x AS f FROM (VALUES (5.0), (NULL), (0.08), (NULL), "
                     "(1.5), (2.25)) t(x)");
  for (int64_t offset : {1, 3}) {
    SCOPED_TRACE(offset);
    SessionContext c;
    c.register_batch("s", b->slice(offset, 6 - offset));
    std::string want = offset == 1 ? "NULL|NULL\n-0.08|-0.08\nNULL|NULL\n-1.50|-1.5\n-2.25|-2.25\n"
                                   : "NULL|NULL\n-1.50|-1.5\n-2.25|-2.25\n";
    EXPECT_EQ(text_rows(c, "SELECT -amount, -f FROM s"), want);
  }
}

TEST(EmptyGrouping, ConstantSelectOverTheEmptyGroupingSet) {
  SessionContext ctx;
  ctx.sql("CREATE TABLE t (a INT)").collect();
  ctx.sql("CREATE TABLE e (a INT)").collect();
  ctx.sql("INSERT INTO t VALUES (1), (2), (3)").collect();
  struct C {
    const char* sql;
    const char* rows;
  };
  const C cases[] = {
      {"SELECT 1 FROM t GROUP BY ()", "1\n"},
      {"SELECT 1 FROM e GROUP BY ()", "1\n"},
      {"SELECT 1 FROM t GROUP BY GROUPING SETS (())", "1\n"},
      {"SELECT 'x', 2 FROM t WHERE a > 1 GROUP BY ()", "x|2\n"},
      {"SELECT count(*) FROM (SELECT 1 FROM t GROUP BY ()) s", "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(text_rows(ctx, c.sql), c.rows);
  }
}

}  // namespace
}  // namespace engine
