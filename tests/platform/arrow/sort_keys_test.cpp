// Prefix keys and row comparisons of sort columns agree with each other, for every
// option and the value types whose keys are built differently.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/sort.h"
#include "test_util.h"

namespace arrow::compute {
namespace {

std::vector<ArrayPtr> columns_of_every_kind() {
  std::mt19937 rng(11);
  const int n = 120;
  Int32Builder ints;
  Float64Builder doubles;
  StringBuilder strings;
  Decimal128Builder decimals(38, 0);
  BooleanBuilder bools;
  double specials[] = {0.0, -0.0, std::nan(""), -std::nan(""), std::numeric_limits<double>::infinity(), -1.5, 2.0};
  for (int i = 0; i < n; ++i) {
    bool null = rng() % 9 == 0;
    null ? ints.append_null() : ints.append(static_cast<int32_t>(rng() % 7) - 3);
    null ? doubles.append_null() : doubles.append(specials[rng() % std::size(specials)]);
    std::string s;
    for (size_t k = 0, len = rng() % 12; k < len; ++k) s.push_back("a\0z"[rng() % 3]);
    null ? strings.append_null() : strings.append(s);
    Int128 d = (Int128(static_cast<int64_t>(rng() % 5) - 2) << 64) + static_cast<int64_t>(rng() % 3);
    null ? decimals.append_null() : decimals.append(d);
    null ? bools.append_null() : bools.append(rng() % 2 == 0);
  }
  // Integer layouts without nulls (their keys have loops of their own).
  Int32Builder ints2;
  Int64Builder longs;
  Decimal128Builder decimals2(38, 0);
  for (int i = 0; i < n; ++i) {
    ints2.append(static_cast<int32_t>(rng()));
    longs.append(static_cast<int64_t>(rng() % 9) - 4 + (rng() % 2 ? std::numeric_limits<int64_t>::min() / 2 : 0));
    decimals2.append((Int128(static_cast<int64_t>(rng() % 3) - 1) << 63) + static_cast<int64_t>(rng() % 3) - 1);
  }
  return {ints.finish(),     doubles.finish(), strings.finish(), decimals.finish(), bools.finish(),
          ints2.finish(),    longs.finish(),   decimals2.finish()->slice(1)};
}

TEST(SortKeysTest, PrefixKeysAgreeWithTheComparator) {
  for (const auto& values : columns_of_every_kind()) {
    for (int o = 0; o < 8; ++o) {
      SortColumn col{values, {(o & 1) != 0, (o & 2) != 0, (o & 4) != 0}};
      auto keys = sort_prefix_keys(col);
      ASSERT_EQ(static_cast<int64_t>(keys.size()), values->length()) << values->type()->to_string();
      RowComparator cmp({col});
      for (int64_t i = 0; i < values->length(); ++i) {
        for (int64_t j = 0; j < values->length(); ++j) {
          int c = cmp.compare(i, j);
          // Keys may tie where values differ, never order them the other way.
          if (keys[i] < keys[j]) {
            ASSERT_LT(c, 0) << values->type()->to_string() << " " << i << " " << j << " " << o;
          } else if (keys[i] > keys[j]) {
            ASSERT_GT(c, 0) << values->type()->to_string() << " " << i << " " << j << " " << o;
          }
        }
      }
      // And the sort is the comparator's order, stable.
      auto order = sort_positions({col});
      for (size_t k = 1; k < order.size(); ++k) {
        int c = cmp.compare(order[k - 1], order[k]);
        ASSERT_TRUE(c < 0 || (c == 0 && order[k - 1] < order[k])) << values->type()->to_string() << " " << o;
      }
    }
  }
}

// Many rows (the radix road): two- and three-column keys whose prefixes decide
// alone, tie, or leave the rest to the comparator, with nulls and descending
// columns, sort as the comparator's stable order.
TEST(SortKeysTest, LongInputsSortAsTheComparator) {
  std::mt19937 rng(5);
  const int n = 20000;
  StringBuilder codes, longs_text;
  TimestampBuilder times(TimeUnit::Microsecond);
  Int64Builder wide;
  Float64Builder doubles;
  for (int i = 0; i < n; ++i) {
    codes.append(std::string("AB") + static_cast<char>('A' + rng() % 20));
    std::string s = "prefix-" + std::to_string(rng() % 50);
    rng() % 10 == 0 ? longs_text.append_null() : longs_text.append(s);
    times.append(978307200000000 + static_cast<int64_t>(rng() % 4000) * 60000000);
    wide.append(static_cast<int64_t>(rng()) * (rng() % 2 ? 1 : -1) * 1000003);
    rng() % 7 == 0 ? doubles.append_null() : doubles.append(static_cast<double>(rng() % 30) - 15.5);
  }
  ArrayPtr code = codes.finish(), text = longs_text.finish(), ts = times.finish(), w = wide.finish(),
           d = doubles.finish();
  std::vector<std::vector<SortColumn>> cases = {
      {{code, {}}, {ts, {}}},
      {{code, {true, false, false}}, {ts, {true, true, false}}, {w, {}}},
      {{text, {}}, {ts, {}}},
      {{d, {true, true, false}}, {code, {}}},
      {{w, {}}},
      {{ts, {}}, {text, {false, true, false}}, {code, {true, false, false}}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    RowComparator cmp(cases[k]);
    std::vector<int64_t> expected(n);
    for (int i = 0; i < n; ++i) expected[static_cast<size_t>(i)] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](int64_t x, int64_t y) { return cmp.compare(x, y) < 0; });
    EXPECT_EQ(sort_positions(cases[k]), expected) << "case " << k;
  }
}

TEST(SortKeysTest, SqlFloatOrderTiesSignedZerosAndNaNs) {
  auto v = arrow::testing::f64({-0.0, 0.0, std::nan(""), -std::nan("")});
  RowComparator sql({{v, {false, true, false}}});
  RowComparator total({{v, {false, true, true}}});
  EXPECT_EQ(sql.compare(0, 1), 0);
  EXPECT_EQ(sql.compare(2, 3), 0);
  EXPECT_LT(total.compare(0, 1), 0);
  EXPECT_LT(total.compare(3, 2), 0);
  EXPECT_TRUE(sort_prefix_keys({make_null_array(null(), 2), {}}).empty());
}

}  // namespace
}  // namespace arrow::compute
