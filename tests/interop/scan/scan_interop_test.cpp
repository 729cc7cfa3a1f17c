// Files DuckDB writes, read by us: a nullable fixed-size array column (DuckDB stores a
// NULL array as one level entry per element), and a file of several row groups with
// DuckDB's statistics, over which statistics pruning must never drop a matching row.

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/stream.h"
#include "platform/arrow/array.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/local.h"
#include "platform/parquet/reader.h"

namespace {

using namespace vedirivire::core::reader;

const std::string kScript = std::string(ZV_SOURCE_DIR) + "/tests/interop/scan/scan_oracle.mjs";

constexpr auto run = &test_support::run_command;

class DuckDbFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::create("zv-scan-interop-"));
    int status = 0;
    output_ = run("node '" + kScript + "' gen '" + dir_->path().string() + "'", &status);
    ok_ = status == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static base::TempDir* dir_;
  static std::string output_;
  static bool ok_;
};
base::TempDir* DuckDbFiles::dir_ = nullptr;
std::string DuckDbFiles::output_;
bool DuckDbFiles::ok_ = false;

TEST_F(DuckDbFiles, NullableFixedSizeArraysReadAsNullArrays) {
  ASSERT_TRUE(ok_) << output_;
  auto batches = parquet::read_all(
      std::make_shared<parquet::FileSource>((dir_->path() / "duck_arrays.parquet").string()), 100000);
  int row = 0;
  for (const auto& b : batches) {
    const auto& v = *b->column_by_name("v");
    ASSERT_TRUE(v.type_id() == arrow::Type::List || v.type_id() == arrow::Type::FixedSizeList) << v.type()->to_string();
    for (std::int64_t i = 0; i < b->num_rows(); ++i, ++row) {
      ASSERT_EQ(v.is_null(i), row % 4 == 1) << row;
      if (v.is_null(i)) continue;
      arrow::ArrayPtr items = v.type_id() == arrow::Type::List
                                  ? static_cast<const arrow::ListArray&>(v).value_slice(i)
                                  : static_cast<const arrow::FixedSizeListArray&>(v).value_slice(i);
      ASSERT_EQ(items->length(), 8) << row;
      const auto& f = static_cast<const arrow::Float32Array&>(*items);
      EXPECT_EQ(f.value(0), static_cast<float>(row));
      EXPECT_EQ(f.is_null(1), row % 5 == 2) << row;
      if (!f.is_null(1)) {
        EXPECT_EQ(f.value(1), 1.5f);
      }
      EXPECT_EQ(f.value(7), static_cast<float>(row));
    }
  }
  EXPECT_EQ(row, 40);
}

TEST_F(DuckDbFiles, PruningByDuckDbStatisticsNeverDropsAMatchingRow) {
  ASSERT_TRUE(ok_) << output_;
  HybridReader reader;
  reader.segment_id = "duck_groups";
  reader.table_location = dir_->path().string();
  reader.data_file_path = "duck_groups.parquet";
  reader.store = object_store::LocalFileSystem::make(dir_->path());
  auto source = std::make_shared<parquet::FileSource>((dir_->path() / "duck_groups.parquet").string());
  auto builder = parquet::RecordBatchReaderBuilder::open(source);
  ASSERT_GT(builder.metadata().num_row_groups(), 3);

  std::mt19937 rng(3);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const engine::Operator ops[] = {engine::Operator::Eq, engine::Operator::Lt, engine::Operator::LtEq,
                                  engine::Operator::Gt, engine::Operator::GtEq};
  auto positions = [&](const engine::ExprPtr& filter, bool prune) {
    scan::ScanOptions options;
    options.filter = filter;
    options.prune = prune;
    options.projection = arrow::schema({arrow::field("id", arrow::int64())});
    auto stream = scan::stream_row_groups(reader, std::move(options));
    std::vector<std::uint64_t> out;
    while (true) {
      auto b = stream->next_with_positions();
      if (!b.batch) break;
      const auto& id = static_cast<const arrow::Int64Array&>(*b.batch->column(0));
      for (std::int64_t i = 0; i < id.length(); ++i) {
        EXPECT_EQ(static_cast<std::uint64_t>(id.value(i)), b.positions[static_cast<std::size_t>(i)]);
      }
      out.insert(out.end(), b.positions.begin(), b.positions.end());
    }
    return out;
  };
  int pruning = 0;
  for (int round = 0; round < 60; ++round) {
    engine::ExprPtr filter;
    engine::Operator op = ops[pick(5)];
    switch (pick(5)) {
      case 0:
        filter = engine::binary_expr(engine::col("id"), op, engine::lit(static_cast<std::int64_t>(pick(13000))));
        break;
      case 1: {
        char name[16];
        std::snprintf(name, sizeof name, "n%03d", pick(125));
        filter = engine::binary_expr(engine::col("name"), op, engine::lit(std::string(name)));
        break;
      }
      case 2:
        filter = engine::binary_expr(engine::col("price"), op,
                                     engine::lit(engine::ScalarValue::float64(pick(13000) * 0.5)));
        break;
      case 3:
        filter = engine::binary_expr(engine::col("amount"), op,
                                     engine::lit(engine::ScalarValue::decimal128(pick(300000), 12, 2)));
        break;
      default:
        filter = engine::binary_expr(engine::col("u"), op,
                                     engine::lit(engine::ScalarValue::uint32(4000000000u + pick(13000))));
        break;
    }
    auto all = positions(filter, false);
    auto pruned = positions(filter, true);
    ASSERT_EQ(all, pruned) << filter->to_string();
    if (scan::prune_row_groups(builder.metadata(), filter).size() <
        static_cast<std::size_t>(builder.metadata().num_row_groups())) {
      ++pruning;
    }
  }
  EXPECT_GT(pruning, 20);
}

// DuckDB writes no page index (no column or offset index): asking for it loads the
// footer alone, and pruned reads decode whole chunks with the same rows as full reads.
TEST_F(DuckDbFiles, FilesWithoutAPageIndexReadWhole) {
  ASSERT_TRUE(ok_) << output_;
  HybridReader reader;
  reader.segment_id = "duck_groups";
  reader.table_location = dir_->path().string();
  reader.data_file_path = "duck_groups.parquet";
  reader.store = object_store::LocalFileSystem::make(dir_->path());
  auto meta = open_parquet_reader(reader);
  ASSERT_GT(meta->num_row_groups(), 3);
  for (int g = 0; g < meta->num_row_groups(); ++g) {
    EXPECT_FALSE(meta->offset_index(g, 0).has_value());
    EXPECT_FALSE(meta->column_index(g, 0).has_value());
  }
  auto ids = [&](bool prune) {
    scan::ScanOptions options;
    options.filter = engine::binary_expr(engine::col("id"), engine::Operator::Lt, engine::lit(std::int64_t{2100}));
    options.prune = prune;
    auto stream = scan::stream_row_groups(reader, std::move(options));
    std::vector<std::uint64_t> out;
    while (true) {
      auto b = stream->next_with_positions();
      if (!b.batch) break;
      out.insert(out.end(), b.positions.begin(), b.positions.end());
    }
    return out;
  };
  const std::uint64_t skipped = parquet::pages_skipped_total();
  auto pruned = ids(true);
  EXPECT_EQ(pruned.size(), 2100u);
  EXPECT_EQ(pruned, ids(false));
  EXPECT_EQ(parquet::pages_skipped_total(), skipped);
}

}  // namespace
