// Clustering keys: coordinates, the two curves' keys and batches ordered by them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/clustering/clustering.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"

namespace {

using namespace vedirivire::core;

// An empty optional becomes a null slot, so a case can mix values and nulls in one column.
arrow::ArrayPtr int32s(std::vector<std::optional<std::int32_t>> values) {
  arrow::Int32Builder b;
  for (auto v : values) {
    if (v) {
      b.append(*v);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

// Takes plain doubles, so a NaN reaches the column as a value and not as a null slot.
arrow::ArrayPtr float64s(std::vector<double> values) {
  arrow::Float64Builder b;
  for (double v : values) b.append(v);
  return b.finish();
}

// The 64 bits of a key are shared evenly and the remainder is dropped: 64 / 5 gives 12 bits and
// leaves 4 unused. At 65 columns the quotient is 0.
TEST(Clustering, CoordinateBits) {
  for (auto [n, bits] : std::vector<std::pair<std::size_t, unsigned>>{{1, 64}, {2, 32}, {3, 21}, {5, 12}, {64, 1}, {65, 0}}) {
    EXPECT_EQ(clustering::coordinate_bits(n), bits) << n;
  }
}

TEST(Clustering, NormalizedColumns) {
  // A double cannot hold 2^64 - 1 and rounds it to 2^64, which no longer fits the integer. The
  // 64-bit case therefore pins that the column's largest value still lands exactly on this
  // coordinate.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    arrow::ArrayPtr column;
    unsigned bits;
    std::vector<std::uint64_t> coordinates;
    // Compared as compact JSON text, which has no infinity; an infinite maximum is therefore
    // expected as "null".
    std::string min, max;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A coordinate is (value - min) / (max - min) scaled to the largest number of the given bits,
  // with the fraction cut off: 5 in 0..10 is 0.5 * 4294967295 = 2147483647.5, so 2147483647. With
  // an infinite maximum, 1.0 gives 0 / inf = 0 and inf gives inf / inf = NaN, which also ends as
  // 0.
  const std::vector<Case> cases = {
      {"two columns' width", int32s({0, 5, 10}), 32, {0, 2147483647, 4294967295}, "0", "10"},
      {"one column spans the whole range", int32s({-3, 7}), 64, {0, kMax}, "-3", "7"},
      {"nulls and equal values give 0", int32s({4, std::nullopt, 4}), 32, {0, 0, 0}, "4", "4"},
      {"all null keeps the starting extremes", int32s({std::nullopt}), 32, {0}, "2147483647", "-2147483648"},
      {"NaN ignored", float64s({1.0, std::nan(""), 3.0}), 32, {0, 0, 4294967295}, "1.0", "3.0"},
      {"infinity makes every quotient NaN or 0", float64s({1.0, inf}), 32, {0, 0}, "1.0", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = clustering::normalize_column(*c.column, c.bits);
    EXPECT_EQ(n.coordinates, c.coordinates);
    EXPECT_EQ(::json::to_compact(n.min), c.min);
    EXPECT_EQ(::json::to_compact(n.max), c.max);
  }
}

TEST(Clustering, UnsupportedTypesFail) {
  arrow::StringBuilder s;
  s.append("a");
  arrow::UInt32Builder u;
  u.append(1);
  for (const auto& column : {s.finish(), u.finish()}) {
    try {
      clustering::normalize_column(*column, 32);
      // Without this, a call that throws nothing would pass unnoticed. It does not end the test,
      // so the other type is still tried.
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Unsupported type for clustering: ")) << e.what();
    }
  }
}

// Z-order interleaves the bits from the top, first column first: 2 = 10 and 3 = 11 give 1101 = 13,
// and swapped they give 1110 = 14. Both orders are tested so that exchanged columns change the
// result.
TEST(Clustering, KeysOfPoints) {
  // Two columns of 32 bits: the curves' keys of small points.
  EXPECT_EQ(clustering::zorder_index(2, 32, {2, 3}), 13u);
  EXPECT_EQ(clustering::hilbert_index(2, 32, {2, 3}), 11u);
  EXPECT_EQ(clustering::zorder_index(2, 32, {3, 2}), 14u);
  EXPECT_EQ(clustering::hilbert_index(2, 32, {3, 2}), 9u);
  // One column: the key is the coordinate.
  EXPECT_EQ(clustering::zorder_index(1, 64, {123456789}), 123456789u);
  EXPECT_EQ(clustering::hilbert_index(1, 64, {123456789}), 123456789u);
  // Beyond 64 columns every key is 0.
  EXPECT_EQ(clustering::hilbert_index(65, 0, std::vector<std::uint64_t>(65, 1)), 0u);
  EXPECT_EQ(clustering::zorder_index(65, 0, std::vector<std::uint64_t>(65, 1)), 0u);
}

// Three columns get 21 bits each, 63 in all, so keys stay below 2^63. The row of 9s is each
// column's maximum, so all 21 bits of its coordinates are set.
TEST(Clustering, ThreeColumnsStayBelowTheTopBit) {
  auto schema = arrow::schema(
      {arrow::field("a", arrow::int32()), arrow::field("b", arrow::int32()), arrow::field("c", arrow::int32())});
  auto batch = arrow::RecordBatch::make(schema, {int32s({0, 9}), int32s({0, 9}), int32s({0, 9})});
  for (auto keys : {clustering::zorder_keys(*batch, {"a", "b", "c"}), clustering::hilbert_keys(*batch, {"a", "b", "c"})}) {
    for (auto k : keys.keys) EXPECT_LT(k, std::uint64_t{1} << 63);
  }
}

TEST(Clustering, SortedBatchesFollowTheirKeys) {
  auto schema = arrow::schema({arrow::field("x", arrow::int32()), arrow::field("y", arrow::int32()),
                               arrow::field("tag", arrow::int32())});
  std::vector<std::optional<std::int32_t>> xs, ys, tags;
  for (int i = 0; i < 64; ++i) {
    // 37 and 11 are odd, so x and y each run through 0..15 once every 16 rows. The 64 rows hold 16
    // distinct points four times each, which puts equal keys into the sort; the tag tells such
    // rows apart.
    xs.push_back((i * 37) % 16);
    ys.push_back((i * 11) % 16);
    tags.push_back(i);
  }
  auto batch = arrow::RecordBatch::make(schema, {int32s(xs), int32s(ys), int32s(tags)});
  for (bool hilbert : {true, false}) {
    SCOPED_TRACE(hilbert ? "hilbert" : "zorder");
    auto sorted = hilbert ? clustering::sort_by_hilbert(batch, {"x", "y"}) : clustering::sort_by_zorder(batch, {"x", "y"});
    ASSERT_EQ(sorted->num_rows(), 64);
    // Sorting keeps each column's minimum and maximum, so keys computed afresh from the sorted
    // batch equal those it was ordered by.
    auto keys = hilbert ? clustering::hilbert_keys(*sorted, {"x", "y"}) : clustering::zorder_keys(*sorted, {"x", "y"});
    EXPECT_TRUE(std::is_sorted(keys.keys.begin(), keys.keys.end()));
    // Every row is still there, with its own values.
    std::vector<int> seen(64, 0);
    const auto& t = sorted->column(2)->as<arrow::Int32Array>();
    const auto& x = sorted->column(0)->as<arrow::Int32Array>();
    for (std::int64_t i = 0; i < 64; ++i) {
      ++seen[static_cast<std::size_t>(t.value(i))];
      // The tag is the row's original index, so x can be recomputed from it; a mismatch means the
      // columns were reordered differently.
      EXPECT_EQ(x.value(i), (t.value(i) * 37) % 16);
    }
    EXPECT_EQ(seen, std::vector<int>(64, 1));
  }
  // A missing column is the schema's error; no column leaves the batch as it is.
  EXPECT_THROW(clustering::sort_by_zorder(batch, {"nope"}), base::Error);
  EXPECT_EQ(clustering::sort_by_hilbert(batch, {}), batch);
}

}  // namespace
