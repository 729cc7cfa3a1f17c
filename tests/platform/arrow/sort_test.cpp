#include <gtest/gtest.h>

#include <cmath>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/error.h"
#include "test_util.h"

namespace arrow::compute {
namespace {

using arrow::testing::f64;
using arrow::testing::i32;
using arrow::testing::str;

TEST(SortTest, OptionsTable) {
  auto inf = std::numeric_limits<double>::infinity();
  auto v = f64({1.0, std::nullopt, -0.0, std::nan(""), -inf, 0.0, -std::nan("")});
  struct Case {
    SortOptions opt;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{false, true}, "[1, 6, 4, 2, 5, 0, 3]"},
      {{false, false}, "[6, 4, 2, 5, 0, 3, 1]"},
      {{true, true}, "[1, 3, 0, 5, 2, 4, 6]"},
      {{true, false}, "[3, 0, 5, 2, 4, 6, 1]"},
  };
  for (auto& c : cases) EXPECT_EQ(sort_indices(*v, c.opt)->to_string(), c.expected);
  EXPECT_EQ(sort_indices(*v, {}, 2)->to_string(), "[1, 6]");
  EXPECT_EQ(sort_indices(*i32({}))->to_string(), "[]");
  EXPECT_EQ(sort_indices(*i32({3, 1, 2})->slice(1))->to_string(), "[0, 1]");
}

TEST(SortTest, MultiKeyStable) {
  auto a = str({"b", "a", "b", std::nullopt, "a"});
  auto b = i32({1, 2, 3, 4, 2});
  auto idx = lexsort_to_indices({{a, {false, false}}, {b, {true, true}}});
  EXPECT_EQ(idx->to_string(), "[1, 4, 2, 0, 3]");
  EXPECT_EQ(lexsort_to_indices({{a, {false, false}}, {b, {true, true}}}, 3)->to_string(), "[1, 4, 2]");
  EXPECT_EQ(sort(*a)->to_string(), "[null, a, a, b, b]");
}

TEST(RowFormatTest, OrderAndEqualityMatchValues) {
  auto s = str({"a", "", "a\0b", "ab", std::nullopt, "a"});
  auto n = i32({-1, 5, 0, std::numeric_limits<int32_t>::min(), 7, -1});
  RowConverter conv({{utf8(), {}}, {int32(), {true, false}}});
  auto rows = conv.convert_columns({s, n});
  EXPECT_EQ(rows.row(0), rows.row(5));
  EXPECT_NE(rows.row(0), rows.row(3));
  EXPECT_LT(rows.row(4), rows.row(1));  // null first
  EXPECT_LT(rows.row(1), rows.row(0));  // "" < "a"
  EXPECT_LT(rows.row(0), rows.row(3));  // "a" < "ab"
  RowConverter nums({{int32(), {}}});
  auto r = nums.convert_columns({n});
  EXPECT_LT(r.row(3), r.row(0));
  EXPECT_LT(r.row(0), r.row(2));
}

// Intervals are keys by their length, a month as 30 days and a day as 24 hours.
TEST(RowFormatTest, IntervalsOfOneLengthAreOneKey) {
  FixedWidthBuilder b(interval(IntervalUnit::MonthDayNano));
  constexpr int64_t kHour = int64_t{3600} * 1000000000;
  // 1 month, 30 days, 720 hours, 1 day, 24 hours, -1 month 30 days, 0, 1 month 1 ns
  const MonthDayNanoInterval values[] = {{1, 0, 0},          {0, 30, 0},  {0, 0, 720 * kHour}, {0, 1, 0},
                                         {0, 0, 24 * kHour}, {-1, 30, 0}, {0, 0, 0},           {1, 0, 1}};
  for (const auto& v : values) b.append_bytes(&v);
  auto iv = b.finish();
  RowConverter conv({{iv->type(), {}}});
  auto rows = conv.convert_columns({iv});
  auto h = hash_rows({iv});
  for (auto [i, j] : std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {3, 4}, {5, 6}}) {
    EXPECT_EQ(rows.row(i), rows.row(j)) << i << " " << j;
    EXPECT_EQ(h[static_cast<size_t>(i)], h[static_cast<size_t>(j)]) << i << " " << j;
  }
  EXPECT_LT(rows.row(5), rows.row(3));
  EXPECT_LT(rows.row(3), rows.row(0));
  EXPECT_LT(rows.row(0), rows.row(7));
  EXPECT_NE(h[0], h[7]);
  EXPECT_EQ(sort_indices(*iv)->to_string(), "[5, 6, 3, 4, 0, 1, 2, 7]");
  // Other units by the same measure.
  FixedWidthBuilder dt(interval(IntervalUnit::DayTime));
  for (DayTimeInterval v : std::vector<DayTimeInterval>{{30, 0}, {0, 86400000}}) dt.append_bytes(&v);
  auto ym =
      make_array(ArrayData::make(interval(IntervalUnit::YearMonth), 2, {nullptr, i32({1, 0})->data()->buffers[1]}, 0));
  auto d = dt.finish();
  EXPECT_EQ(interval_nanos(*d, 0), interval_nanos(*ym, 0));
  EXPECT_EQ(interval_nanos(*d, 1), interval_nanos(*iv, 3));
  EXPECT_EQ(interval_nanos(*ym, 1), 0);
}

TEST(RowFormatTest, NestedValuesOrderElementWise) {
  // [1], [1, 2], [], null, [1, null], [0, 5]
  ListBuilder lb(std::make_unique<Int32Builder>());
  auto* v = static_cast<Int32Builder*>(lb.value_builder());
  lb.append();
  v->append(1);
  lb.append();
  v->append(1);
  v->append(2);
  lb.append();
  lb.append_null();
  lb.append();
  v->append(1);
  v->append_null();
  lb.append();
  v->append(0);
  v->append(5);
  auto l = lb.finish();
  auto idx = lexsort_to_indices({{l, {}}, {i32({0, 0, 0, 0, 0, 0}), {}}});
  EXPECT_EQ(idx->to_string(), "[3, 2, 5, 0, 4, 1]");
  auto desc = lexsort_to_indices({{l, {true, false}}, {i32({0, 0, 0, 0, 0, 0}), {}}});
  EXPECT_EQ(desc->to_string(), "[1, 4, 0, 5, 2, 3]");
  auto st = StructArray::make({field("a", utf8()), field("b", int32())},
                              {str({"x", "x", "a", std::nullopt}), i32({2, 1, 9, 0})});
  EXPECT_EQ(lexsort_to_indices({{st, {}}})->to_string(), "[3, 2, 1, 0]");
  RowConverter conv({{l->type(), {}}});
  auto rows = conv.convert_columns({l});
  EXPECT_NE(rows.row(0), rows.row(4));
}

TEST(HashTest, EqualRowsHashAlike) {
  auto a = str({"x", "y", "x", std::nullopt});
  auto b = f64({0.0, 1.0, -0.0, std::nan("")});
  auto h = hash_rows({a, b});
  EXPECT_EQ(h[0], h[2]);
  EXPECT_NE(h[0], h[1]);
  auto d = cast(*a, dictionary(int8(), utf8()));
  auto hd = hash_rows({d, b});
  EXPECT_EQ(hd, h);
  auto hs = hash_rows({a->slice(2), b->slice(2)});
  EXPECT_EQ(hs[0], h[2]);
  EXPECT_NE(hash_rows({a}, 1)[0], hash_rows({a}, 2)[0]);
}

}  // namespace
}  // namespace arrow::compute
