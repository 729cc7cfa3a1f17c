#include <set>

#include <gtest/gtest.h>

#include "platform/arrow/compute/selection.h"
#include "platform/engine/functions/function_test_util.h"

namespace engine::functions::testing {
// The file's own namespace: its helpers share a unit with other test files'.
namespace scalar_misc_tests {
namespace {

using S = ScalarValue;

struct Case {
  std::string fn;
  std::vector<ColumnarValue> args;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.fn + " case " + std::to_string(i));
    EXPECT_EQ(run(c.fn, c.args), c.expected);
  }
}

arrow::ArrayPtr Lists(const std::vector<std::optional<std::vector<std::optional<int64_t>>>>& rows) {
  arrow::ListBuilder b(std::make_unique<arrow::Int64Builder>());
  auto& v = static_cast<arrow::Int64Builder&>(*b.value_builder());
  for (const auto& r : rows) {
    if (!r) {
      b.append_null();
      continue;
    }
    b.append();
    for (const auto& x : *r) {
      if (x) {
        v.append(*x);
      } else {
        v.append_null();
      }
    }
  }
  return b.finish();
}

TEST(ConditionalFunctions, NullHandling) {
  run_cases({
      {"coalesce", {I64({std::nullopt, 2, std::nullopt}), I64({1, 5, std::nullopt}), S::int64(9)}, "[1, 2, 9]"},
      {"coalesce", {I64({std::nullopt}), Cast(I64({std::nullopt}), arrow::int32())}, "[null]"},
      {"coalesce", {S::int64(std::nullopt), S::int64(3)}, "scalar 3"},
      {"coalesce", {Str({std::nullopt, "a"}), S::utf8("")}, "[, a]"},
      {"nvl", {I64({std::nullopt, 1}), S::int64(0)}, "[0, 1]"},
      {"ifnull", {F64({std::nullopt}), I64({2})}, "[2.0]"},
      {"nvl2", {I64({std::nullopt, 1}), S::utf8("set"), S::utf8("unset")}, "[unset, set]"},
      {"nullif", {I64({1, 2, std::nullopt}), S::int64(2)}, "[1, null, null]"},
      {"nullif", {Str({"a", ""}), Str({"b", ""})}, "[a, null]"},
      {"greatest", {I64({1, std::nullopt, 5}), I64({3, std::nullopt, 2}), S::int64(2)}, "[3, 2, 5]"},
      {"greatest", {I64({std::nullopt}), I64({std::nullopt})}, "[null]"},
      {"least", {I64({1, std::nullopt, 5}), F64({0.5, 7, 9})}, "[0.5, 7.0, 5.0]"},
      {"least", {Str({"b", "a"}), S::utf8("ab")}, "[ab, a]"},
      {"greatest", {S::int64(1), S::int64(4), S::int64(std::nullopt)}, "scalar 4"},
  });
  EXPECT_NE(error_of([] { call("coalesce", {I64({1}), Lists({{{1}}})}); }).find("Error during planning"), std::string::npos);
}

TEST(ListFunctions, ConstructAndInspect) {
  auto l = Lists({{{1, 2, 3}}, {{}}, std::nullopt, {{std::nullopt, 5}}});
  run_cases({
      {"make_array", {I64({1, 2}), S::int64(7), F64({0.5, std::nullopt})}, "[[1.0, 7.0, 0.5], [2.0, 7.0, null]]"},
      {"make_array", {S::utf8("a"), S::utf8("b")}, "scalar [a, b]"},
      {"array_length", {l}, "[3, 0, null, 2]"},
      {"cardinality", {Lists({{{1, 2}}})}, "[2]"},
      {"array_element", {l, S::int64(1)}, "[1, null, null, null]"},
      {"array_element", {l, S::int64(-1)}, "[3, null, null, 5]"},
      {"list_extract", {l, I64({3, 1, 1, 9})}, "[3, null, null, null]"},
      {"array_slice", {l, S::int64(2), S::int64(3)}, "[[2, 3], [], null, [5]]"},
      {"array_slice", {l, S::int64(-2), S::int64(std::nullopt)}, "[[2, 3], [], null, [null, 5]]"},
      {"array_append", {l, S::int64(9)}, "[[1, 2, 3, 9], [9], [9], [null, 5, 9]]"},
      {"array_prepend", {S::int64(0), l}, "[[0, 1, 2, 3], [0], [0], [0, null, 5]]"},
      {"array_concat", {l, l}, "[[1, 2, 3, 1, 2, 3], [], null, [null, 5, null, 5]]"},
      {"array_has", {l, S::int64(2)}, "[true, false, null, false]"},
      {"array_contains", {l, S::int64(5)}, "[false, false, null, true]"},
      {"array_position", {l, S::int64(3)}, "[3, null, null, null]"},
      {"array_position", {Lists({{{1, 2, 1}}}), S::int64(1), S::int64(2)}, "[3]"},
      {"array_distinct", {Lists({{{1, 2, 1, std::nullopt, std::nullopt, 2}}})}, "[[1, 2, null]]"},
      {"array_sort", {Lists({{{3, std::nullopt, 1, 2}}})}, "[[null, 1, 2, 3]]"},
      {"array_sort", {Lists({{{3, std::nullopt, 1}}}), S::utf8("DESC"), S::utf8("NULLS LAST")}, "[[3, 1, null]]"},
      {"array_to_string", {l, S::utf8(",")}, "[1,2,3, , null, 5]"},
      {"array_to_string", {l, S::utf8("-"), S::utf8("*")}, "[1-2-3, , null, *-5]"},
  });
  EXPECT_EQ(error_of([&] { call("array_sort", {l, S::utf8("UP")}); }),
            "Execution error: array_sort: the sort order must be 'ASC' or 'DESC', got 'UP'");
  EXPECT_NE(error_of([] { call("array_length", {I64({1})}); }).find("array_length expects a list argument, got Int64"),
            std::string::npos);
}

TEST(ListFunctions, StringsAndLargeLists) {
  auto words = call("string_to_array", {Str({"b,a,b", "x"}), S::utf8(",")});
  EXPECT_EQ(run("array_distinct", {words}), "[[b, a], [x]]");
  EXPECT_EQ(run("array_has", {words, S::utf8("x")}), "[false, true]");
  auto large = Cast(Lists({{{4, 5}}}), arrow::large_list(arrow::int64()));
  EXPECT_EQ(run("array_length", {large}), "[2]");
  EXPECT_EQ(run("array_element", {large, S::int64(2)}), "[5]");
}

TEST(StructFunctions, StructAndTypeof) {
  auto s = call("struct", {I64({1, 2}), S::utf8("x")});
  ASSERT_TRUE(s.is_array());
  EXPECT_EQ(s.data_type()->to_string(), find_extended_scalar("struct")->return_type({arrow::int64(), arrow::utf8()})->to_string());
  EXPECT_EQ(s.array()->length(), 2);
  EXPECT_EQ(s.array()->as<arrow::StructArray>().field(1)->to_string(), "[x, x]");
  auto n = call("named_struct", {S::utf8("a"), I64({1}), S::utf8("b"), S::float64(2)});
  EXPECT_EQ(n.data_type()->field(0)->name(), "a");
  EXPECT_EQ(n.data_type()->field(1)->name(), "b");
  EXPECT_EQ(error_of([] { call("named_struct", {S::utf8("a")}); }),
            "Error during planning: named_struct requires an even number of arguments, got 1");
  EXPECT_EQ(run("arrow_typeof", {I64({1, 2})}), "scalar Int64");
  EXPECT_EQ(run("arrow_typeof", {Lists({{{1}}})}), "scalar " + arrow::list(arrow::int64())->to_string());
}

// Arrays that are slices of larger ones (non-zero offsets, shared bitmaps) read
// the same as fresh arrays.
TEST(ArgumentLayouts, Slices) {
  auto ints = I64({100, std::nullopt, -4, 9, std::nullopt, 16})->slice(1, 4);  // [null, -4, 9, null]
  EXPECT_EQ(run("abs", {ints}), "[null, 4, 9, null]");
  EXPECT_EQ(run("sqrt", {ints}), "[null, NaN, 3.0, null]");
  EXPECT_EQ(run("round", {ints, S::int64(-1)}), "[null, 0, 10, null]");
  EXPECT_EQ(run("coalesce", {ints, S::int64(0)}), "[0, -4, 9, 0]");
  EXPECT_EQ(run("greatest", {ints, I64({5, 5, 5, 5, 5, 5})->slice(2, 4)}), "[5, 5, 9, 5]");
  auto strs = Str({"skip", "Ab", std::nullopt, "héllo"})->slice(1);
  EXPECT_EQ(run("upper", {strs}), "[AB, null, HÉLLO]");
  EXPECT_EQ(run("regexp_like", {strs, S::utf8("l+")}), "[false, null, true]");
  auto lists = Lists({{{9}}, {{1, 2}}, std::nullopt, {{3}}})->slice(1);
  EXPECT_EQ(run("array_length", {lists}), "[2, null, 1]");
  EXPECT_EQ(run("array_element", {lists, S::int64(1)}), "[1, null, 3]");
}

TEST(Registry, NamesAreUniqueAndLookupsExact) {
  std::set<std::string> names;
  for (const auto& f : extended_scalar_functions()) {
    EXPECT_TRUE(names.insert(f->name()).second) << f->name();
    for (const auto& a : f->aliases()) EXPECT_TRUE(names.insert(a).second) << a;
  }
  names.clear();
  for (const auto& f : extended_aggregate_functions()) {
    EXPECT_TRUE(names.insert(f->name()).second) << f->name();
    for (const auto& a : f->aliases()) EXPECT_TRUE(names.insert(a).second) << a;
  }
  EXPECT_EQ(find_extended_scalar("substring"), find_extended_scalar("substr"));
  EXPECT_EQ(find_extended_scalar("SUBSTR"), nullptr);
  EXPECT_NE(find_extended_aggregate("stddev"), nullptr);
  EXPECT_NE(find_extended_window("ntile"), nullptr);
}

}  // namespace
}  // namespace scalar_misc_tests
}  // namespace engine::functions::testing
