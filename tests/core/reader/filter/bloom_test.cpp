#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "core/reader/filter/filter.h"
#include "fixture.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/type.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"

namespace {

namespace e = engine;
namespace rf = vedirivire::core::reader::filter;
using ::json::Value;

constexpr int kRows = 300;

// Row i of each column holds a value derived from i; a value derived from i + 100000
// is in no row.
arrow::RecordBatchPtr typed_rows() {
  arrow::Int32Builder i32;
  arrow::Int64Builder i64;
  arrow::UInt32Builder u32;
  arrow::Float32Builder f32;
  arrow::Float64Builder f64;
  arrow::StringBuilder s;
  arrow::BinaryBuilder bin;
  arrow::Date32Builder d32;
  arrow::TimestampBuilder ts_us(arrow::TimeUnit::Microsecond);
  arrow::TimestampBuilder ts_ms(arrow::TimeUnit::Millisecond);
  arrow::Decimal128Builder dec(12, 2);
  for (int i = 0; i < kRows; ++i) {
    i32.append(i * 7 - 1000);
    i64.append(static_cast<std::int64_t>(i) * 1000000007LL);
    u32.append(4000000000u + static_cast<std::uint32_t>(i));
    f32.append(static_cast<float>(i) + 0.25f);
    f64.append(i * 1.5 + 0.1);
    s.append("name-" + std::to_string(i));
    bin.append(std::string("b") + std::to_string(i));
    d32.append(19000 + i);
    ts_us.append(1700000000000000LL + i * 1000001LL);
    ts_ms.append(1700000000000LL + i * 1000LL);
    dec.append(static_cast<arrow::Int128>(i) * 100);  // whole numbers: i.00
  }
  return filter_test::batch_of({{"i32", i32.finish()},
                                {"i64", i64.finish()},
                                {"u32", u32.finish()},
                                {"f32", f32.finish()},
                                {"f64", f64.finish()},
                                {"s", s.finish()},
                                {"bin", bin.finish()},
                                {"d32", d32.finish()},
                                {"ts_us", ts_us.finish()},
                                {"ts_ms", ts_ms.finish()},
                                {"dec", dec.finish()}});
}

// The key value of row i of a column, as a JSON value (timestamps in microseconds).
Value value_of(const std::string& column, int i) {
  if (column == "i32") return Value(i * 7 - 1000);
  if (column == "i64") return Value(static_cast<long long>(i) * 1000000007LL);
  if (column == "u32") return Value(4000000000ULL + static_cast<unsigned long long>(i));
  if (column == "f32") return Value(static_cast<double>(static_cast<float>(i) + 0.25f));
  if (column == "f64") return Value(i * 1.5 + 0.1);
  if (column == "s") return Value("name-" + std::to_string(i));
  if (column == "bin") return Value(std::string("b") + std::to_string(i));
  if (column == "d32") return Value(19000 + i);
  if (column == "ts_us") return Value(1700000000000000LL + i * 1000001LL);
  if (column == "ts_ms") return Value((1700000000000LL + i * 1000LL) * 1000);
  if (column == "dec") return Value(i);
  return Value(nullptr);
}

const std::vector<std::string> kColumns = {"i32", "i64", "u32", "f32", "f64", "s",
                                           "bin", "d32", "ts_us", "ts_ms", "dec"};

TEST(BloomFilter, RoundTripPerPhysicalType) {
  filter_test::SegmentOptions options;
  options.group_rows = 100;
  options.bloom_columns = kColumns;
  auto seg = filter_test::make_segment(typed_rows(), options);
  for (const auto& column : kColumns) {
    SCOPED_TRACE(column);
    for (int i = 0; i < kRows; i += 7) EXPECT_TRUE(rf::check_bloom_filter(seg.reader, column, value_of(column, i)));
    int absent = 0;
    for (int i = 100000; i < 100100; ++i) absent += rf::check_bloom_filter(seg.reader, column, value_of(column, i)) ? 0 : 1;
    // At a 1% false-positive rate nearly every absent value is ruled out.
    EXPECT_GE(absent, 90);
  }
}

// A filter's load is reported at debug level: the miss, the parse of the window's
// first bytes (the filter's header and bitset), the insert; then a hit.
TEST(BloomFilter, LoadsAreLoggedAtDebugLevel) {
  filter_test::SegmentOptions options;
  options.bloom_columns = {"s"};
  auto seg = filter_test::make_segment(typed_rows(), options);
  std::vector<std::string> lines;
  std::mutex lock;
  const auto before = base::log::level();
  base::log::set_level(base::log::Level::Debug);
  base::log::set_sink([&](std::string_view line) {
    if (line.find("Bloom ") == std::string_view::npos) return;
    std::lock_guard l(lock);
    lines.emplace_back(line.substr(line.find("Bloom ")));
  });
  EXPECT_TRUE(rf::check_bloom_filter(seg.reader, "s", value_of("s", 3)));
  EXPECT_TRUE(rf::check_bloom_filter(seg.reader, "s", value_of("s", 4)));
  base::log::set_sink({});
  base::log::set_level(before);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Bloom Cache MISS for key: ", 0), 0u) << lines[0];
  const std::string retry = "Bloom Filter parse with truncated length: ";
  ASSERT_NE(lines[1].find(retry), std::string::npos) << lines[1];
  const long n = std::stol(lines[1].substr(lines[1].find(retry) + retry.size()));
  EXPECT_GT(n, 32);  // a header and a bitset of at least 32 bytes
  EXPECT_EQ(lines[2].rfind("Bloom Cache INSERTED for key: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("Bloom Cache HIT for key: ", 0), 0u) << lines[3];
}

TEST(BloomFilter, ValuesNotInTheStoredFormAreNeverRuledOut) {
  filter_test::SegmentOptions options;
  options.bloom_columns = kColumns;
  auto seg = filter_test::make_segment(typed_rows(), options);
  struct Probe {
    const char* column;
    Value value;
    bool may_contain;
  };
  const Probe probes[] = {
      {"i32", Value(-1000.0), true},  // a whole float is the integer
      {"i32", Value(static_cast<unsigned long long>((1ULL << 32) - 1000)), true},  // not narrowed: unprobed
      {"i32", Value(-999.5), true},  // cannot be stored: never ruled out
      {"i64", Value(18446744073709551615ULL), true},
      {"u32", Value(4000000000ULL), true},
      {"f32", Value(0.1), true},  // no float is exactly 0.1: unprobed
      {"dec", Value(1.25), true},  // scaled: 125, not stored as a whole row value here
      {"ts_ms", Value(1700000000000001LL), true},  // not a whole millisecond
      {"s", Value(5), true},
      {"d32", Value("2022-01-08"), true},  // 19000 as a date text
      {"d32", Value("2022-01-07"), false},
      {"dec", Value(7), true},  // 7.00 is stored as 700
      {"dec", Value(100000), false},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(std::string(p.column) + " " + ::json::to_compact(p.value));
    EXPECT_EQ(rf::check_bloom_filter(seg.reader, p.column, p.value), p.may_contain);
  }
  EXPECT_ANY_THROW(rf::check_bloom_filter(seg.reader, "missing", Value(1)));
}

TEST(BloomFilter, PruningSkipsNegationsAndValueChangingCasts) {
  arrow::Float64Builder f;
  for (double v : {5.4, 6.0, 7.25}) f.append(v);
  filter_test::SegmentOptions options;
  options.bloom_columns = {"f"};
  auto seg = filter_test::make_segment(filter_test::batch_of({{"f", f.finish()}}), options);
  auto filters = [](const e::ExprPtr& expr) {
    std::vector<rf::ScalarFilter> out;
    rf::collect_scalar_filters(*expr, out);
    return out;
  };
  // CAST(f AS INT) = 5 holds for 5.4: probing 5.0 would drop the segment.
  EXPECT_TRUE(rf::bloom_may_match(
      seg.reader, filters(e::binary_expr(e::cast(e::col("f"), arrow::int32()), e::Operator::Eq, e::lit(int64_t{5})))));
  EXPECT_TRUE(rf::bloom_may_match(seg.reader, filters(e::binary_expr(e::col("f"), e::Operator::NotEq,
                                                                     e::lit(e::ScalarValue::float64(1.0))))));
  EXPECT_FALSE(rf::bloom_may_match(seg.reader, filters(e::binary_expr(e::col("f"), e::Operator::Eq,
                                                                      e::lit(e::ScalarValue::float64(1.0))))));
  EXPECT_TRUE(rf::bloom_may_match(seg.reader, filters(e::binary_expr(e::col("f"), e::Operator::Eq,
                                                                     e::lit(e::ScalarValue::float64(7.25))))));
  // A segment without filters for the column may hold anything.
  auto plain = filter_test::make_segment(filter_test::batch_of({{"f", seg.batch->column(0)}}));
  EXPECT_TRUE(rf::check_bloom_filter(plain.reader, "f", Value(1.0)));
}

}  // namespace
