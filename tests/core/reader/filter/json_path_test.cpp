#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/index/json_path_index/json_path_index.h"
#include "core/reader/filter/json_path.h"
#include "fixture.h"
#include "platform/arrow/builder.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/memory.h"

namespace {

namespace jp = vedirivire::core::index::json_path_index;
namespace rf = vedirivire::core::reader::filter;
using filter_test::positions;

// The index file the segment build writes for `column`, as bytes.
std::string index_bytes(const arrow::ArrayPtr& column, const std::vector<std::string>& paths) {
  auto dir = base::TempDir::create("zv-jsonpath-");
  const std::string path = (dir.path() / "seg.doc.jsonpath.parquet").string();
  jp::build_column(column, paths, 0, path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stores the JSON-path index of the segment's "doc" column for `paths` and lists it in
// the segment's index records; the record.
vedirivire::core::metadata::IndexFile attach_index(filter_test::Segment& seg, const arrow::ArrayPtr& column,
                                                   const std::vector<std::string>& paths) {
  seg.store->put(object_store::Path::parse("data/seg.doc.jsonpath.parquet"),
                 object_store::Bytes(index_bytes(column, paths)));
  vedirivire::core::metadata::IndexFile file;
  file.index_category = "json_path";
  file.algorithm = "json_path";
  file.column_name = "doc";
  file.file_path = "data/seg.doc.jsonpath.parquet";
  seg.reader.index_files.push_back(file);
  return file;
}

TEST(JsonPathProbe, AnswersFromTheSegmentIndex) {
  arrow::StringBuilder docs;
  for (int i = 0; i < 6; ++i) docs.append("{\"k\": " + std::to_string(i % 3) + ", \"f\": " + (i == 5 ? "1.0" : "1") + "}");
  auto column = docs.finish();
  auto seg = filter_test::make_segment(filter_test::batch_of({{"doc", column}}));
  const std::string k = jp::normalize_path("k"), f = jp::normalize_path("f");
  // No JSON-path index: cannot answer.
  EXPECT_FALSE(rf::json_path_probe(seg.reader, "doc", k, std::string("1")));
  auto file = attach_index(seg, column, {"k", "f"});
  filter_test::set_deleted(seg, {4});
  auto rows = rf::json_path_probe(seg.reader, "doc", k, jp::value_text(::json::Value(1)));
  ASSERT_TRUE(rows);
  EXPECT_EQ(positions(*rows), (std::vector<std::uint32_t>{1}));
  // Build and lookup write a value with one text: 1 and 1.0 stay apart.
  auto ones = rf::json_path_probe(seg.reader, "doc", f, jp::value_text(::json::Value(1)));
  ASSERT_TRUE(ones);
  EXPECT_EQ(positions(*ones), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  auto float_ones = rf::json_path_probe(seg.reader, "doc", f, jp::value_text(::json::Value(1.0)));
  ASSERT_TRUE(float_ones);
  EXPECT_EQ(positions(*float_ones), (std::vector<std::uint32_t>{5}));
  EXPECT_FALSE(rf::json_path_probe(seg.reader, "doc", jp::normalize_path("other"), std::nullopt));
  // The index file is gone (a fresh location, so no cached bytes): cannot answer.
  auto other = filter_test::make_segment(filter_test::batch_of({{"doc", column}}));
  other.reader.index_files.push_back(file);
  EXPECT_FALSE(rf::json_path_probe(other.reader, "doc", k, std::nullopt));
}

// A call of a function by name, as the filter walk reads it.
engine::ExprPtr call(std::string name, std::vector<engine::ExprPtr> args) {
  auto e = std::make_shared<engine::Expr>();
  e->kind = engine::ExprKind::ScalarFunction;
  e->name = std::move(name);
  e->args = std::move(args);
  return e;
}

// The segment rows a filter selects through the JSON-path index must hold every row
// the condition can be true for; the filter itself still decides.
TEST(JsonPathProbe, SegmentRowSelectionTakesTheJsonPathConditions) {
  namespace e = engine;
  const std::vector<std::string> documents = {
      R"({"k": "a", "n": {"m": 1}})", R"({"k": "b"})", R"(["k", "z"])", R"({"other": 1})",
      R"({"k": "a", "n": {"m": 2}})", R"([1, 2])",
  };
  arrow::StringBuilder docs;
  for (const auto& d : documents) docs.append(d);
  auto column = docs.finish();
  auto seg = filter_test::make_segment(filter_test::batch_of({{"doc", column}}));
  attach_index(seg, column, {"k", "n.m"});

  struct Case {
    const char* name;
    e::ExprPtr filter;
    std::vector<std::uint32_t> rows;  // the rows where the condition holds
  };
  std::vector<Case> cases = {
      {"key exists, members and array elements",
       call("json_exists", {e::col("doc"), e::lit(std::string("k"))}), {0, 1, 2, 4}},
      {"path exists", call("json_path_exists", {e::col("doc"), e::lit(std::string("$.n.m"))}), {0, 4}},
      {"text equals",
       e::binary_expr(call("json_extract_path_text", {e::col("doc"), e::lit(std::string("k"))}), e::Operator::Eq,
                      e::lit(std::string("a"))),
       {0, 4}},
      {"two conditions",
       e::and_(call("json_exists", {e::col("doc"), e::lit(std::string("k"))}),
               call("json_path_exists", {e::col("doc"), e::lit(std::string("n.m"))})),
       {0, 4}},
      {"nothing matches",
       e::binary_expr(call("json_extract_path_text", {e::col("doc"), e::lit(std::string("k"))}), e::Operator::Eq,
                      e::lit(std::string("zzz"))),
       {}},
  };
  for (const auto& c : cases) {
    auto rows = rf::select_segment_rows(seg.reader, c.filter);
    ASSERT_TRUE(rows) << c.name;
    auto selected = positions(*rows);
    for (std::uint32_t r : c.rows) {
      EXPECT_TRUE(std::find(selected.begin(), selected.end(), r) != selected.end()) << c.name << ": row " << r;
    }
    EXPECT_LT(selected.size(), documents.size()) << c.name << ": the index narrowed nothing";
  }
  // A path the index was not built for, and an OR, are not answered: no selection,
  // every row is read.
  EXPECT_FALSE(rf::select_segment_rows(seg.reader, call("json_path_exists", {e::col("doc"), e::lit(std::string("$.absent"))})));
  EXPECT_FALSE(rf::select_segment_rows(
      seg.reader, e::or_(call("json_exists", {e::col("doc"), e::lit(std::string("k"))}),
                         call("json_exists", {e::col("doc"), e::lit(std::string("j"))}))));
}

}  // namespace
