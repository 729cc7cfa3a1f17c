// The JSON-path conditions a filter yields for the JSON-path index, from filter texts
// typed with the database's JSON functions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/planner/prepare.h"
#include "core/planner/walk/json_path.h"
#include "platform/arrow/type.h"
#include "platform/engine/logical/expr.h"

namespace vedirivire::core::planner {
namespace {

using Kind = JsonPathPredicateKind;

std::vector<JsonPathPredicate> records(const std::string& filter) {
  auto schema = arrow::schema({arrow::field("doc", arrow::utf8()), arrow::field("k", arrow::utf8()),
                               arrow::field("n", arrow::int64())});
  auto expr = prepare_read(schema, filter);
  std::vector<JsonPathPredicate> out;
  collect_json_path_predicates(*expr, out);
  return out;
}

TEST(JsonPathPredicates, RecognisedShapes) {
  struct Case {
    const char* filter;
    std::vector<JsonPathPredicate> expected;
  } cases[] = {
      {"json_extract_path_text(doc, 'a', 'b') = 'x'", {{"doc", "$.a.b", "x", Kind::TextEquals}}},
      {"'x' = json_extract_path_text(doc, 'a', 'b')", {{"doc", "$.a.b", "x", Kind::TextEquals}}},
      {"json_extract_path_text(doc) = 'x'", {{"doc", "$", "x", Kind::TextEquals}}},
      {"json_extract_path_text(t.doc, 'x y') = '5'", {{"doc", "$['x y']", "5", Kind::TextEquals}}},
      {"json_exists(doc, 'k') AND json_path_exists(doc, 'a.b')",
       {{"doc", "$.k", std::nullopt, Kind::KeyExists}, {"doc", "$.a.b", std::nullopt, Kind::PathExists}}},
      {"n > 1 AND json_exists(doc, 'k') AND json_path_exists(doc, '$[ ''a'' ]')",
       {{"doc", "$.k", std::nullopt, Kind::KeyExists}, {"doc", "$.a", std::nullopt, Kind::PathExists}}},
      {"json_path_exists(doc, '')", {{"doc", "$", std::nullopt, Kind::PathExists}}},
      {"json_path_exists(doc, '$[''x y'']')", {{"doc", "$['x y']", std::nullopt, Kind::PathExists}}},
      // the function reads the names "  $" and "a  " here, not the member a
      {"json_path_exists(doc, '  $.a  ')", {{"doc", "$['  $']['a  ']", std::nullopt, Kind::PathExists}}},
      {"json_exists(CAST(doc AS VARCHAR), 'k')", {{"doc", "$.k", std::nullopt, Kind::KeyExists}}},
  };
  for (const auto& c : cases) EXPECT_EQ(records(c.filter), c.expected) << c.filter;
}

// Every shape below either is not a plain conjunct or would let the index miss rows
// that satisfy the filter.
TEST(JsonPathPredicates, NoRecordWhereTheIndexCouldMissRows) {
  const char* filters[] = {
      "json_extract_path(doc, 'a') = 'x'",
      "json_extract_path_text(doc, 'a') <> 'x'",
      "json_extract_path_text(doc, k) = 'x'",
      "json_exists(doc, 'k') OR json_exists(doc, 'j')",
      "NOT json_exists(doc, 'k')",
      "json_exists(doc, 'k') = true",
      "json_exists(upper(doc), 'k')",
      "json_exists(doc, NULL)",
      "json_exists(doc, k)",
      "json_path_query(doc, '$.a') IS NOT NULL",
      "n > 3",
      // documents holding the value inside nested arrays contain it too
      "json_contains(doc, '{\"a\": 5}')",
      "json_contains(doc, '5')",
      // wildcards and array indices: the index reads these paths differently
      "json_path_exists(doc, '$.a[*]')",
      "json_path_exists(doc, 'a[0]')",
      "json_exists(doc, '0')",
      "json_exists(doc, 'x y')",
      "json_extract_path_text(doc, '01') = 'x'",
      // values the index keeps no entry for
      "json_extract_path_text(doc, 'a') = 'null'",
      "json_extract_path_text(doc, 'a') = '[1]'",
      "json_extract_path_text(doc, 'a') = '{}'",
      "json_extract_path_text(doc, 'a') = '1e+30'",
  };
  for (const char* f : filters) EXPECT_TRUE(records(f).empty()) << f;
}

}  // namespace
}  // namespace vedirivire::core::planner
