#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/pretty.h"
#include "platform/base/temp_dir.h"
#include "platform/compression/compression.h"
#include "platform/engine/datasource/listing_table.h"
#include "platform/engine/session/session.h"
#include "platform/parquet/writer.h"

namespace engine::datasource {
namespace {

namespace fs = std::filesystem;

arrow::SchemaPtr file_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
}

void write_parquet(const fs::path& path, std::vector<int64_t> ids, std::vector<std::string> names) {
  arrow::Int64Builder ib;
  ib.append_values(ids);
  arrow::StringBuilder sb;
  for (const auto& n : names) sb.append(n);
  auto batch = arrow::RecordBatch::make(file_schema(), {ib.finish(), sb.finish()});
  auto bytes = parquet::write_to_buffer({batch}, file_schema());
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// year=2023/region=eu, year=2024/region=eu, year=2024/region=us, plus files a
// listing must skip.
class PartitionedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    write_parquet(dir_.path() / "year=2023/region=eu/part-0.parquet", {1, 2}, {"a", "b"});
    write_parquet(dir_.path() / "year=2024/region=eu/part-0.parquet", {3}, {"c"});
    write_parquet(dir_.path() / "year=2024/region=us/part-0.parquet", {4, 5, 6}, {"d", "e", "f"});
    std::ofstream(dir_.path() / "_SUCCESS") << "";
    std::ofstream(dir_.path() / "year=2024/notes.txt") << "not data";
    fs::create_directories(dir_.path() / ".hidden");
    write_parquet(dir_.path() / ".hidden/x.parquet", {99}, {"zz"});
  }
  base::TempDir dir_ = base::TempDir::create("zv-listing-");
};

std::vector<std::string> rows(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::string row;
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c) row += "|";
        row += b->column(c)->is_null(r) ? "NULL" : ScalarValue::from_array(*b->column(c), r).to_string();
      }
      out.push_back(row);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PartitionedDir, ListsFilesAndAppendsPartitionColumns) {
  auto t = ListingTable::open(dir_.path().string());
  EXPECT_EQ(t->files().size(), 3u);
  EXPECT_EQ(t->partition_columns(), (std::vector<std::string>{"year", "region"}));
  EXPECT_EQ(t->schema()->field_names(), (std::vector<std::string>{"id", "name", "year", "region"}));
  SessionContext ctx;
  ctx.register_table("t", t);
  EXPECT_EQ(rows(ctx.sql("SELECT id, name, year, region FROM t").collect()),
            (std::vector<std::string>{"1|a|2023|eu", "2|b|2023|eu", "3|c|2024|eu", "4|d|2024|us", "5|e|2024|us", "6|f|2024|us"}));
  EXPECT_EQ(rows(ctx.sql("SELECT region, count(*) FROM t GROUP BY region").collect()),
            (std::vector<std::string>{"eu|3", "us|3"}));
}

TEST_F(PartitionedDir, PartitionFiltersPruneFiles) {
  auto t = ListingTable::open(dir_.path().string());
  SessionState state;
  auto f = binary_expr(col("year"), Operator::Eq, lit(std::string("2024")));
  auto g = binary_expr(col("id"), Operator::Gt, lit(int64_t{1}));
  auto h = like(col("name"), lit(std::string("a%")), false, false, std::nullopt);
  auto answers = t->supports_filters_pushdown({f, g, h});
  EXPECT_EQ(answers[0], TableProviderFilterPushDown::Exact);
  EXPECT_EQ(answers[1], TableProviderFilterPushDown::Inexact);
  EXPECT_EQ(answers[2], TableProviderFilterPushDown::Unsupported);
  EXPECT_EQ(t->prune_files(state, {f}).size(), 2u);
  auto both = binary_expr(col("t.region"), Operator::Eq, lit(std::string("us")));
  ASSERT_EQ(t->prune_files(state, {f, both}).size(), 1u);
  // The scan reads only what survives, and only the projected columns.
  auto plan = t->scan(state, std::vector<int>{0, 3}, {f, both}, std::nullopt);
  EXPECT_EQ(plan->schema()->field_names(), (std::vector<std::string>{"id", "region"}));
  EXPECT_EQ(rows(collect(plan, state.task_ctx())), (std::vector<std::string>{"4|us", "5|us", "6|us"}));
  SessionContext ctx;
  ctx.register_table("t", t);
  EXPECT_EQ(rows(ctx.sql("SELECT name FROM t WHERE year = '2023' AND id > 1").collect()), (std::vector<std::string>{"b"}));
}

TEST(ListingTable, SingleFileAndErrors) {
  auto dir = base::TempDir::create("zv-listing-");
  write_parquet(dir.path() / "one.parquet", {7}, {"x"});
  auto t = ListingTable::open((dir.path() / "one.parquet").string());
  EXPECT_TRUE(t->partition_columns().empty());
  SessionState state;
  EXPECT_EQ(rows(collect(t->scan(state, std::nullopt, {}, std::nullopt), state.task_ctx())), (std::vector<std::string>{"7|x"}));
  auto missing = [&] {
    try {
      ListingTable::open((dir.path() / "nope").string());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  EXPECT_EQ(missing, "Error during planning: No files found at " + (dir.path() / "nope").string());
  EXPECT_EQ(parse_file_format("parquet"), FileFormat::Parquet);
  EXPECT_EQ(parse_file_format("Json"), FileFormat::Json);
}

TEST(ListingTable, ParquetStatisticsSkipRowGroups) {
  auto dir = base::TempDir::create("zv-listing-");
  arrow::Int64Builder ib;
  arrow::StringBuilder sb;
  for (int64_t i = 1; i <= 6; ++i) {
    ib.append(i);
    sb.append(std::string(1, static_cast<char>('a' + i - 1)));
  }
  auto batch = arrow::RecordBatch::make(file_schema(), {ib.finish(), sb.finish()});
  parquet::WriterProperties props;
  props.max_row_group_rows = 2;  // row groups [1, 2], [3, 4], [5, 6]
  auto bytes = parquet::write_to_buffer({batch}, file_schema(), props);
  auto path = dir.path() / "g.parquet";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto t = ListingTable::open(path.string());
  SessionState state;
  struct Case {
    ExprPtr filter;
    std::vector<std::string> rows;
  };
  std::vector<Case> cases = {
      {binary_expr(col("id"), Operator::GtEq, lit(int64_t{4})), {"3|c", "4|d", "5|e", "6|f"}},
      {binary_expr(lit(int64_t{2}), Operator::GtEq, col("id")), {"1|a", "2|b"}},
      {binary_expr(col("id"), Operator::Eq, lit(int64_t{9})), {}},
      {binary_expr(col("name"), Operator::Eq, lit(std::string("e"))), {"5|e", "6|f"}},
      {binary_expr(col("name"), Operator::Lt, lit(std::string("a"))), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter->to_string());
    EXPECT_EQ(t->supports_filters_pushdown({c.filter})[0], TableProviderFilterPushDown::Inexact);
    EXPECT_EQ(rows(collect(t->scan(state, std::nullopt, {c.filter}, std::nullopt), state.task_ctx())), c.rows);
  }
  // Through SQL the filter still applies to the rows of the groups read.
  SessionContext ctx;
  ctx.register_table("t", t);
  EXPECT_EQ(rows(ctx.sql("SELECT id FROM t WHERE id >= 4 AND id < 6").collect()), (std::vector<std::string>{"4", "5"}));
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CsvFiles, OptionsTypesAndCompression) {
  auto dir = base::TempDir::create("zv-csv-");
  std::string text = "id;name;score;day;ok\n1;\"a;b\";1.5;2024-01-02;true\n2;\"say \"\"hi\"\"\";NA;2024-01-03;false\n3;;2;;\n";
  write_text(dir.path() / "plain/t.csv", text);
  auto packed = compression::compress(compression::Codec::Gzip, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  write_text(dir.path() / "packed/t.csv.gz", std::string(packed.begin(), packed.end()));
  for (std::string sub : {"plain", "packed"}) {
    SCOPED_TRACE(sub);
    ListingOptions o;
    o.format = FileFormat::Csv;
    o.csv.delimiter = ';';
    o.csv.null_text = "NA";
    auto t = ListingTable::open((dir.path() / sub).string(), o);
    EXPECT_EQ(t->schema()->to_string(), arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                                                       arrow::field("score", arrow::float64()),
                                                       arrow::field("day", arrow::date32()),
                                                       arrow::field("ok", arrow::boolean())})->to_string());
    SessionContext ctx;
    ctx.register_table("t", t);
    EXPECT_EQ(rows(ctx.sql("SELECT id, name, score, day, ok FROM t").collect()),
              (std::vector<std::string>{"1|a;b|1.5|2024-01-02|true", "2|say \"hi\"|NULL|2024-01-03|false", "3|NULL|2.0|NULL|NULL"}));
  }
  // Without a header the columns are numbered; a value that breaks the inferred
  // type is an error naming the column.
  write_text(dir.path() / "nohead.csv", "1,x\n2,y\n");
  ListingOptions o;
  o.format = FileFormat::Csv;
  o.csv.has_header = false;
  auto t = ListingTable::open((dir.path() / "nohead.csv").string(), o);
  EXPECT_EQ(t->schema()->field_names(), (std::vector<std::string>{"column_1", "column_2"}));
  EXPECT_EQ(parse_compression("zstd"), FileCompression::Zstd);
  auto lo = listing_options(FileFormat::Csv, {{"format.has_header", "false"}, {"DELIMITER", "|"}, {"escape", "\\"},
                                              {"null", "NA"}, {"compression", "gzip"}});
  EXPECT_FALSE(lo.csv.has_header);
  EXPECT_EQ(lo.csv.delimiter, '|');
  EXPECT_EQ(lo.csv.escape, '\\');
  EXPECT_EQ(lo.csv.null_text, "NA");
  EXPECT_EQ(lo.compression, FileCompression::Gzip);
  EXPECT_THROW(listing_options(FileFormat::Parquet, {{"delimiter", ","}}), std::exception);
  EXPECT_THROW(listing_options(FileFormat::Csv, {{"delimiter", ",,"}}), std::exception);
  EXPECT_EQ(compression_of_path("a.csv.bz2"), FileCompression::Bzip2);
}

TEST(JsonFiles, NewlineDelimitedObjects) {
  auto dir = base::TempDir::create("zv-json-");
  write_text(dir.path() / "k=1/a.json", "{\"b\": \"x\", \"a\": 1, \"c\": [1, 2]}\n\n{\"a\": 2.5, \"d\": true}\n");
  write_text(dir.path() / "k=2/b.json", "{\"a\": null, \"b\": \"y\"}\n");
  ListingOptions o;
  o.format = FileFormat::Json;
  auto t = ListingTable::open(dir.path().string(), o);
  EXPECT_EQ(t->schema()->field_names(), (std::vector<std::string>{"b", "a", "c", "d", "k"}));
  EXPECT_EQ(t->schema()->field(1)->type()->id(), arrow::Type::Float64);
  // An array of numbers is a list of doubles.
  EXPECT_EQ(t->schema()->field(2)->type()->to_string(), "List(Float64)");
  SessionContext ctx;
  ctx.register_table("t", t);
  EXPECT_EQ(rows(ctx.sql("SELECT a, b, c, d, k FROM t").collect()),
            (std::vector<std::string>{"1.0|x|[1.0, 2.0]|NULL|1", "2.5|NULL|NULL|true|1", "NULL|y|NULL|NULL|2"}));
  write_text(dir.path() / "bad/x.json", "{\"a\": 1}\n[1]\n");
  EXPECT_EQ([&] {
    try {
      ListingTable::open((dir.path() / "bad").string(), o);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), "Execution error: JSON: line 2 is not an object");
}

}  // namespace
}  // namespace engine::datasource
