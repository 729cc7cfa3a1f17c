// Filter texts turned into one predicate; anything but one expression is refused.

#include <gtest/gtest.h>

#include "core/planner/prepare.h"
#include "helpers.h"
#include "platform/base/error.h"
#include "platform/engine/functions/udf.h"

namespace {

using namespace vedirivire::core::planner;

TEST(PrepareRead, OneComparisonQualifiedByTheScratchTable) {
  auto e = planner_test::parse("a > 5");
  ASSERT_EQ(e->kind, engine::ExprKind::BinaryExpr);
  EXPECT_EQ(e->args[0]->column, engine::Column(std::string("t"), "a"));
}

TEST(PrepareRead, RefusesEverythingButOneExpression) {
  // Text after the condition never reaches the query: a clause, a set operation or
  // a second statement is a parse error, and so is no condition at all.
  for (const char* filter : {"a > 1 ORDER BY a", "a > 1 LIMIT 1", "a > 1 UNION SELECT * FROM t", "a > 1; DROP TABLE t",
                             "a > 1) OR (1 = 1", "", "   "}) {
    SCOPED_TRACE(filter);
    EXPECT_THROW(planner_test::parse(filter), base::Error);
  }
}

TEST(PrepareRead, ResolutionAndTypeErrors) {
  EXPECT_THROW(planner_test::parse("missing = 1"), base::Error);
  EXPECT_THROW(planner_test::parse("a + 1"), base::Error);
}

TEST(PrepareRead, LargeTextsAreDeclaredAsTexts) {
  auto schema = arrow::schema({arrow::field("s", arrow::large_utf8())});
  auto e = prepare_read(schema, "s = 'x'");
  ASSERT_EQ(e->kind, engine::ExprKind::BinaryExpr);
  EXPECT_EQ(e->args[0]->kind, engine::ExprKind::Column);
}

}  // namespace

namespace {

TEST(PrepareRead, JsonFunctionsAreAlwaysCallable) {
  // No SQL session exists in this program: the filter functions are the seven JSON
  // functions and nothing else of the database (no vector or text-scoring function).
  std::vector<std::string> names;
  for (const auto& f : filter_functions()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"json_extract_path", "json_extract_path_text", "json_contains",
                                             "json_exists", "json_typeof", "json_path_exists", "json_path_query"}));
  EXPECT_EQ(planner_test::parse("json_exists(b, 'k') AND a > 1")->kind, engine::ExprKind::BinaryExpr);
  EXPECT_NO_THROW(planner_test::parse("json_path_exists(b, 'x.y')"));
  EXPECT_THROW(planner_test::parse("l2_distance(b, b) > 1"), base::Error);
  EXPECT_THROW(planner_test::parse("bm25_score(b, 'x') > 1"), base::Error);
}

}  // namespace
