// The unflushed rows a scan appends to its output.

#include <gtest/gtest.h>

#include "core/table/open/builder.h"
#include "core/table/read/read.h"
#include "fixture.h"
#include "platform/arrow/builder.h"
#include "platform/engine/logical/expr.h"

namespace {

using namespace vedirivire::core;
using table::Table;
using table_test::ScopedEnv;

// Gives each test a table whose rows exist only in the write buffer, as two batches of 2 and 1
// rows. Members are built in declaration order, so the log directory and its environment variable
// are in place before the table is created.
class BufferedRows : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-read-");
  ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  // The schema is taken from an empty batch, so the table and the buffered batches cannot drift
  // apart.
  Table table_ = Table::create(table_test::unique_memory_location("read"), batch({}, {})->schema());

  static arrow::RecordBatchPtr batch(std::vector<std::int64_t> ids, std::vector<std::string> names) {
    arrow::Int64Builder a;
    arrow::StringBuilder b;
    a.append_values(ids);
    for (auto& n : names) b.append(n);
    return arrow::RecordBatch::make(
        arrow::schema({arrow::field("id", arrow::int64()), arrow::field("n", arrow::utf8())}),
        {a.finish(), b.finish()});
  }

  // Fills the buffer directly instead of going through a write, which fixes the batch boundaries
  // the tests count on.
  void SetUp() override {
    table_.cells().write_buffer.set(
        {{batch({1, 2}, {"a", "b"}), wal::Uuid::new_v4()}, {batch({3}, {"c"}), wal::Uuid::new_v4()}});
  }
};

TEST_F(BufferedRows, FilterOnAnUnprojectedColumnKeepsMatchingRows) {
  // id > 1 keeps row 2 of the first batch and row 3 of the second. Only n is returned, so the
  // filter has to see id before the projection drops it.
  auto filter = engine::binary_expr(engine::col("id"), engine::Operator::Gt, engine::lit(std::int64_t{1}));
  auto out = table::read::buffered_batches(table_, filter, std::vector<std::string>{"n"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->schema()->field_names(), std::vector<std::string>{"n"});
  EXPECT_EQ(out[0]->num_rows(), 1);
  EXPECT_EQ(out[1]->num_rows(), 1);
}

TEST_F(BufferedRows, ColumnsAndEmptyResults) {
  auto all = table::read::buffered_batches(table_, nullptr, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->num_columns(), 2);
  // An unknown column name is left out without an error. The batch then has no columns but must
  // still report its 2 rows.
  auto none = table::read::buffered_batches(table_, nullptr, std::vector<std::string>{"zz"});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0]->num_columns(), 0);
  EXPECT_EQ(none[0]->num_rows(), 2);
  // No buffered id exceeds 10, and a batch left without rows is omitted rather than returned
  // empty.
  auto nothing = engine::binary_expr(engine::col("id"), engine::Operator::Gt, engine::lit(std::int64_t{10}));
  EXPECT_TRUE(table::read::buffered_batches(table_, nothing, std::nullopt).empty());
}

TEST_F(BufferedRows, FilterThatCannotBeEvaluatedIsAnError) {
  // A filter on a column that does not exist must throw; treating it as matching nothing would
  // silently hide unflushed rows.
  auto bad = engine::binary_expr(engine::col("missing"), engine::Operator::Eq, engine::lit(std::int64_t{1}));
  EXPECT_THROW(table::read::buffered_batches(table_, bad, std::nullopt), base::Error);
}

}  // namespace
