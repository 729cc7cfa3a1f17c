/*
 * Writes small record batches out as Parquet, CSV and JSON, reads them back through a listing
 * table and compares the results as sorted text rows. One test drives the file writer directly
 * over a table of option sets; the other checks that bad options throw, then runs a SQL plan
 * through the file sink. Both work in their own temporary directory and share the row-rendering
 * helper, so neither depends on the order in which batches or rows return.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/datasource/copy.h"
#include "platform/engine/session/session.h"

namespace engine::datasource {
// The file's own namespace: its helpers share a unit with other test files'.
namespace copy_tests {
namespace {

arrow::RecordBatchPtr sample() {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::Float64Builder scores;
  arrow::BooleanBuilder oks;
  // Each of these lines is one row and must append to all four builders, or the columns end up
  // with different lengths.
  ids.append(1), names.append("plain"), scores.append(1.5), oks.append(true);
  // The comma, quotes and line break inside one value force the CSV writer to quote and the reader
  // to undo it.
  ids.append(2), names.append("comma, \"quote\"\nnewline"), scores.append_null(), oks.append(false);
  ids.append(3), names.append_null(), scores.append(-0.25), oks.append_null();
  ids.append(4), names.append("日本語"), scores.append(1e20), oks.append(true);
  arrow::StringBuilder days;
  // 1969-12-31 is day -1 in date32, which counts from 1970-01-01, so negative values are covered
  // along with two leap-year dates.
  for (auto d : {"2024-01-02", "1969-12-31", "2000-02-29", "2024-12-31"}) days.append(d);
  auto day = arrow::compute::cast(*days.finish(), arrow::date32());
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("score", arrow::float64()), arrow::field("ok", arrow::boolean()),
                               arrow::field("day", arrow::date32())});
  return arrow::RecordBatch::make(schema, {ids.finish(), names.finish(), scores.finish(), oks.finish(), day});
}

// Renders each row as its scalars joined by "|", for example "1|x", across all batches, so how the
// reader splits the data into batches does not affect a comparison.
std::vector<std::string> rows(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches)
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::string row;
      for (int c = 0; c < b->num_columns(); ++c) row += (c ? "|" : "") + ScalarValue::from_array(*b->column(c), r).to_string();
      out.push_back(row);
    }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Copy, RoundTripsThroughEveryFormat) {
  auto dir = base::TempDir::create("zv-copy-");
  auto batch = sample();
  auto expected = rows({batch});
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> options;
  };
  // Repeated file names make later cases write over an existing file; leftover rows would break
  // the comparison. The upper-case "FORMAT" key must be accepted like "format".
  std::vector<Case> cases = {
      {"out.parquet", {{"FORMAT", "parquet"}, {"compression", "zstd"}}},
      {"out.parquet", {{"format", "parquet"}}},
      {"out.csv", {{"format", "csv"}, {"header", "true"}}},
      {"out.csv", {{"format", "csv"}, {"delimiter", "|"}, {"null", "NULL"}}},
      {"out.csv.gz", {{"format", "csv"}, {"compression", "gzip"}}},
      {"out.json", {{"format", "json"}}},
      {"out.json.zst", {{"format", "json"}, {"compression", "zstd"}}},
  };
  for (const auto& c : cases) {
    // File names repeat, so the last option is added to tell cases apart; every case therefore
    // needs at least one option.
    SCOPED_TRACE(c.file + " " + c.options.back().first + "=" + c.options.back().second);
    auto o = copy_options(std::nullopt, c.options);
    auto path = (dir.path() / c.file).string();
    EXPECT_EQ(write_file({batch}, batch->schema(), path, o), 4u);
    ListingOptions lo;
    // The reader gets the writer's format and CSV settings, so a delimiter of "|" or a "NULL"
    // marker is parsed the same way. Compression is not passed on here.
    lo.format = o.format;
    lo.csv = o.csv;
    auto t = ListingTable::open(path, lo);
    SessionState state;
    auto got = collect(t->scan(state, std::nullopt, {}, std::nullopt), state.task_ctx());
    if (o.format == FileFormat::Json) {
      // Dates come back as text.
      EXPECT_EQ(t->schema()->field_names(), batch->schema()->field_names());
      EXPECT_EQ(t->schema()->field(4)->type()->id(), arrow::Type::Utf8);
      EXPECT_EQ(rows(got), expected);
      continue;
    }
    EXPECT_EQ(t->schema()->to_string(), batch->schema()->to_string());
    EXPECT_EQ(rows(got), expected);
  }
  // No temporary files are left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Copy, OptionErrorsAndSinkPlan) {
  EXPECT_THROW(copy_options(FileFormat::Csv, {{"header", "maybe"}}), std::exception);
  EXPECT_THROW(copy_options(FileFormat::Parquet, {{"delimiter", ","}}), std::exception);
  EXPECT_THROW(copy_options(FileFormat::Parquet, {{"compression", "lzma9"}}), std::exception);
  EXPECT_THROW(copy_options(std::nullopt, {{"format", "xlsx"}}), std::exception);

  auto dir = base::TempDir::create("zv-copy-");
  SessionContext ctx;
  auto plan = ctx.sql("SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'").create_physical_plan();
  // Nothing here creates "sub", so the sink has to.
  auto path = (dir.path() / "sub/out.csv").string();
  auto sink = std::make_shared<FileSinkExec>(plan, path, copy_options(FileFormat::Csv, {}));
  auto result = collect(sink, ctx.state()->task_ctx());
  ASSERT_EQ(result.size(), 1u);
  // The sink's output is a single batch holding the number of rows written, not the rows
  // themselves.
  EXPECT_EQ(result[0]->column(0)->to_string(), "[2]");
  ListingOptions lo;
  lo.format = FileFormat::Csv;
  EXPECT_EQ(rows(collect(ListingTable::open(path, lo)->scan(*ctx.state(), std::nullopt, {}, std::nullopt),
                         ctx.state()->task_ctx())),
            (std::vector<std::string>{"1|x", "2|y"}));
}

}  // namespace
}  // namespace copy_tests
}  // namespace engine::datasource
