#include <gtest/gtest.h>

#include <limits>

#include "platform/engine/functions/function_test_util.h"

namespace engine::functions::testing {
namespace {

using S = ScalarValue;
using arrow::TimeUnit;

arrow::ArrayPtr Ts(const std::vector<std::optional<std::string>>& v, std::optional<std::string> tz = std::nullopt) {
  return Cast(Str(v), arrow::timestamp(TimeUnit::Microsecond, std::move(tz)));
}
arrow::ArrayPtr Date(const std::vector<std::optional<std::string>>& v) { return Cast(Str(v), arrow::date32()); }

int64_t raw(const ColumnarValue& v, int64_t i = 0) {
  auto a = v.to_array(1);
  return a->as<arrow::TimestampArray>().value(i);
}

TEST(DateTimeFunctions, DatePartOfTimestampsDatesAndTimes) {
  auto ts = Ts({"2024-03-15T10:30:45.123", std::nullopt});
  struct Case {
    std::string part;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"year", "[2024.0, null]"},     {"quarter", "[1.0, null]"}, {"month", "[3.0, null]"},
      {"day", "[15.0, null]"},        {"hour", "[10.0, null]"},   {"minute", "[30.0, null]"},
      {"second", "[45.123, null]"},   {"millisecond", "[45123.0, null]"},
      {"dow", "[5.0, null]"},         {"isodow", "[5.0, null]"},  {"doy", "[75.0, null]"},
      {"week", "[11.0, null]"},       {"epoch", "[1710498645.123, null]"},
      {"YEAR", "[2024.0, null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(run("date_part", {S::utf8(c.part), ts}), c.expected);
  }
  EXPECT_EQ(run("date_part", {S::utf8("day"), Date({"2024-02-29", "1900-03-01"})}), "[29.0, 1.0]");
  EXPECT_EQ(run("date_part", {S::utf8("year"), Date({"0001-01-01", "1969-12-31"})}), "[1.0, 1969.0]");
  // Before the epoch the day is the one the time falls in.
  EXPECT_EQ(run("date_part", {S::utf8("hour"), Ts({"1969-12-31T23:30:00", "1900-01-01T01:02:03", "1969-12-31T00:00:00"})}),
            "[23.0, 1.0, 0.0]");
  EXPECT_EQ(run("date_part", {S::utf8("day"), Ts({"1969-12-31T23:30:00", "1969-12-31T00:00:00"})}), "[31.0, 31.0]");
  EXPECT_EQ(run("extract", {S::utf8("hour"), Cast(Str({"13:14:15"}), arrow::time64(TimeUnit::Microsecond))}), "[13.0]");
  EXPECT_EQ(error_of([&] { call("date_part", {S::utf8("fortnight"), ts}); }),
            "Execution error: date_part: unsupported date part 'fortnight'");
  // A part named per row: each row reads its own, whether it repeats the last or not.
  auto five = Ts({"2024-03-15T10:30:45", "2024-03-15T10:30:45", "2024-03-15T10:30:45", "2024-03-15T10:30:45",
                  "2024-03-15T10:30:45"});
  EXPECT_EQ(run("date_part", {Str({"hour", "HOUR", "day", "minutes", "hour"}), five}), "[10.0, 10.0, 15.0, 30.0, 10.0]");
  EXPECT_EQ(run("date_trunc", {Str({"day", "month", "day"}), Ts({"2024-03-15T10:30:45", "2024-03-15T10:30:45",
                                                                  "2024-03-15T10:30:45"})}),
            "[2024-03-15T00:00:00, 2024-03-01T00:00:00, 2024-03-15T00:00:00]");
  // date_trunc takes the singular names only, date_part their aliases too.
  EXPECT_EQ(error_of([&] { call("date_trunc", {Str({"day", "hours"}), Ts({"2024-03-15T10:30:45", "2024-03-15T10:30:45"})}); }),
            "Execution error: date_trunc: unsupported granularity 'hours'");
  EXPECT_NE(error_of([&] { call("date_part", {S::utf8("year"), I64({1})}); }).find("Error during planning"),
            std::string::npos);
}

// A constant part over a column of dates or of timestamps of a fixed offset takes a
// pass over the raw values (over times in order, a row within the day, hour or minute
// of the row before takes its part); a part given per row takes the general road. Both
// must give the same values, nulls and errors, in every unit, on both sides of the
// epoch, at day boundaries and at the ends of the 64-bit range, over a sliced array,
// for times in order and in none.
TEST(DateTimeFunctions, ConstantPartsAgreeWithPartsReadPerRow) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  auto outcome = [](const std::string& fn, const std::string& part, const arrow::ArrayPtr& v) {
    std::string result;
    std::string err = error_of([&] { result = run(fn, {S::utf8(part), v}); });
    std::string per_row;
    std::vector<std::optional<std::string>> parts(static_cast<size_t>(v->length()), part);
    std::string per_row_err = error_of([&] { per_row = run(fn, {Str(parts), v}); });
    EXPECT_EQ(err, per_row_err);
    EXPECT_EQ(result, per_row);
  };
  const std::vector<std::string> parts = {"year", "quarter", "month", "week", "isoyear", "day", "hour", "minute",
                                          "second", "millisecond", "microsecond", "nanosecond", "dow", "isodow",
                                          "doy", "epoch"};
  const std::vector<std::string> truncs = {"year", "quarter", "month", "week", "day", "hour", "minute", "second",
                                           "millisecond", "microsecond", "nanosecond"};
  struct UnitCase {
    TimeUnit unit;
    int64_t per_second;
  };
  for (auto [unit, per] : {UnitCase{TimeUnit::Second, 1}, UnitCase{TimeUnit::Millisecond, 1'000},
                           UnitCase{TimeUnit::Microsecond, 1'000'000}, UnitCase{TimeUnit::Nanosecond, 1'000'000'000}}) {
    const int64_t day = 86'400 * per;
    // The first value only is cut off by the slice below.
    std::vector<std::optional<int64_t>> raw = {
        123, 0, -1, 1, day - 1, day, -day, -day - 1, -day + 1, 951'782'400 * per + 3,  // 2000-02-29
        -2'203'891'200 * per - 1,                                                      // 1900-03-01, a unit before
        1'710'498'645 * per + per / 3, std::nullopt, lo / 2, hi / 2};
    std::vector<std::optional<int64_t>> extremes = {std::nullopt, lo, lo + 1, hi, hi - 1};
    // Times in order, as tables mostly hold them (rows take the part of the row before
    // within its day, hour or minute), across hours, days, a month's end and the epoch,
    // with a null; then the same times in no order, past the rows that tell it.
    std::vector<std::optional<int64_t>> ordered, scrambled;
    for (int64_t k = 0; k < 700; ++k) {
      const int64_t base = k < 350 ? 980'978'400 : -5'400;  // 2001-01-31 22:00, 1969-12-31 22:30
      ordered.push_back((base + (k % 350) * 433) * per + (k % 3) * (per / 7));
    }
    ordered[100] = std::nullopt;
    for (int64_t k = 0; k < 700; ++k) scrambled.push_back(ordered[static_cast<size_t>(k * 7919 % 700)]);
    for (const auto* tz : {"", "+05:30", "-08:00", "UTC"}) {
      std::optional<std::string> zone = *tz ? std::optional<std::string>(tz) : std::nullopt;
      auto type = arrow::timestamp(unit, zone);
      for (const auto& values : {raw, extremes, ordered, scrambled}) {
        auto v = Cast(I64(values), type)->slice(1);
        for (const auto& p : parts) {
          SCOPED_TRACE("date_part " + p + " " + type->to_string());
          outcome("date_part", p, v);
        }
        for (const auto& p : truncs) {
          SCOPED_TRACE("date_trunc " + p + " " + type->to_string());
          outcome("date_trunc", p, v);
        }
      }
    }
  }
  auto dates = Cast(I32({1, 0, -1, 11'016, -25'508, std::nullopt, 2'932'896, -719'162}), arrow::date32())->slice(1);
  for (const auto& p : parts) {
    SCOPED_TRACE("date_part " + p + " of dates");
    outcome("date_part", p, dates);
  }
}

TEST(DateTimeFunctions, TimeZonesReadLocalFields) {
  // 23:30 UTC is already the next day at +02:00.
  auto z = Ts({"2024-03-15T23:30:00Z"}, "+02:00");
  EXPECT_EQ(run("date_part", {S::utf8("day"), z}), "[16.0]");
  EXPECT_EQ(raw(call("date_trunc", {S::utf8("day"), z})), raw(Ts({"2024-03-15T22:00:00"})));
  // Named zones follow daylight saving time.
  auto berlin = Ts({"2024-01-10T12:00:00Z", "2024-07-10T12:00:00Z"}, "Europe/Berlin");
  EXPECT_EQ(run("date_part", {S::utf8("hour"), berlin}), "[13.0, 14.0]");
  EXPECT_EQ(error_of([] { call("date_part", {S::utf8("hour"), Ts({"2024-01-01T00:00:00Z"}, "Mars/Olympus")}); }),
            "Execution error: Invalid timezone \"Mars/Olympus\"");
}

TEST(DateTimeFunctions, DateTruncAndDateBin) {
  auto ts = Ts({"2024-03-15T10:37:45.123", std::nullopt});
  struct Case {
    std::string part;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"year", "[2024-01-01T00:00:00, null]"},       {"quarter", "[2024-01-01T00:00:00, null]"},
      {"month", "[2024-03-01T00:00:00, null]"},      {"week", "[2024-03-11T00:00:00, null]"},
      {"day", "[2024-03-15T00:00:00, null]"},        {"hour", "[2024-03-15T10:00:00, null]"},
      {"minute", "[2024-03-15T10:37:00, null]"},     {"second", "[2024-03-15T10:37:45, null]"},
      {"millisecond", "[2024-03-15T10:37:45.123, null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(run("date_trunc", {S::utf8(c.part), ts}), c.expected);
  }
  EXPECT_EQ(run("date_trunc", {S::utf8("month"), Ts({"1969-12-31T23:59:59"})}), "[1969-12-01T00:00:00]");
  auto quarter_hour = S::from_int(arrow::duration(TimeUnit::Second), 900);
  EXPECT_EQ(run("date_bin", {quarter_hour, ts}), "[2024-03-15T10:30:00, null]");
  EXPECT_EQ(run("date_bin", {quarter_hour, ts, S::timestamp(Ts({"2024-01-01T00:05:00"})->as<arrow::TimestampArray>().value(0),
                                                            TimeUnit::Microsecond)}),
            "[2024-03-15T10:35:00, null]");
  EXPECT_EQ(run("date_bin", {quarter_hour, Ts({"1969-12-31T23:59:59"})}), "[1969-12-31T23:45:00]");
  EXPECT_EQ(error_of([&] { call("date_trunc", {S::utf8("decade"), ts}); }),
            "Execution error: date_trunc: unsupported granularity 'decade'");
}

TEST(DateTimeFunctions, ToTimestampFromNumbersAndText) {
  EXPECT_EQ(run("to_timestamp", {I64({0, 1710498645, std::nullopt})}), "[1970-01-01T00:00:00, 2024-03-15T10:30:45, null]");
  EXPECT_EQ(run("to_timestamp", {F64({1.5})}), "[1970-01-01T00:00:01.500]");
  EXPECT_EQ(run("to_timestamp_millis", {I64({1500})}), "[1970-01-01T00:00:01.500]");
  EXPECT_EQ(run("to_timestamp_seconds", {I64({60})}), "[1970-01-01T00:01:00]");
  EXPECT_EQ(run("to_timestamp", {Str({"2024-03-15 10:30:00", "2024-03-15T10:30:00.25Z"})}),
            "[2024-03-15T10:30:00, 2024-03-15T10:30:00.250]");
  EXPECT_EQ(run("to_timestamp", {Str({"15/03/2024 10:30", "2024.03.15"}), S::utf8("%d/%m/%Y %H:%M"), S::utf8("%Y.%m.%d")}),
            "[2024-03-15T10:30:00, 2024-03-15T00:00:00]");
  EXPECT_EQ(run("to_timestamp", {Str({"Mar 5 2024 01:02:03 PM"}), S::utf8("%b %e %Y %I:%M:%S %p")}),
            "[2024-03-05T13:02:03]");
  EXPECT_EQ(run("to_timestamp", {Str({"2024-03-15 10:30:00+02:00"}), S::utf8("%Y-%m-%d %H:%M:%S%z")}),
            "[2024-03-15T08:30:00]");
  EXPECT_EQ(error_of([] { call("to_timestamp", {Str({"yesterday"})}); }),
            "Execution error: to_timestamp: error parsing timestamp from 'yesterday'");
  EXPECT_EQ(error_of([] { call("to_timestamp", {Str({"2024-02-30"}), S::utf8("%Y-%m-%d")}); }),
            "Execution error: to_timestamp: error parsing timestamp from '2024-02-30'");
  EXPECT_EQ(error_of([] { call("to_timestamp", {F64({1e300})}); }),
            "Execution error: to_timestamp: 1e+300 is out of the timestamp range");
}

TEST(DateTimeFunctions, DatesAndFormatting) {
  EXPECT_EQ(run("to_date", {Str({"2024-02-29", std::nullopt})}), "[2024-02-29, null]");
  EXPECT_EQ(run("to_date", {I64({19000})}), "[2022-01-08]");
  EXPECT_EQ(run("to_date", {Str({"29.02.2024"}), S::utf8("%d.%m.%Y")}), "[2024-02-29]");
  EXPECT_EQ(error_of([] { call("to_date", {Str({"2023-02-29"})}); }),
            "Execution error: to_date: error parsing date from '2023-02-29'");
  EXPECT_EQ(run("make_date", {I64({2024, 2023}), I64({2, 12}), I64({29, 31})}), "[2024-02-29, 2023-12-31]");
  EXPECT_EQ(run("make_date", {S::int64(2024), S::int64(1), S::int64(1)}), "scalar 2024-01-01");
  EXPECT_EQ(error_of([] { call("make_date", {I64({2023}), I64({2}), I64({29})}); }),
            "Execution error: make_date: date field value out of range: 2023-2-29");
  EXPECT_EQ(run("to_char", {Ts({"2024-03-15T10:30:45.123"}), S::utf8("%Y/%m/%d %H:%M:%S%.3f")}), "[2024/03/15 10:30:45.123]");
  EXPECT_EQ(run("to_char", {Date({"2024-03-05"}), S::utf8("%A %B %e, %j %%")}), "[Tuesday March  5, 065 %]");
  EXPECT_EQ(error_of([] { call("to_char", {Date({"2024-03-05"}), S::utf8("%Q")}); }),
            "Execution error: to_char: unsupported format specifier '%Q'");
  EXPECT_EQ(run("from_unixtime", {I64({0, 86400})}), "[1970-01-01T00:00:00, 1970-01-02T00:00:00]");
}

// Formats whose fields adjoin without separators, as files store dates and times:
// the year takes its four digits, each later field its own width.
TEST(DateTimeFunctions, CompactFormatsWithoutSeparators) {
  EXPECT_EQ(run("to_date", {Str({"19580329", "20240229", std::nullopt}), S::utf8("%Y%m%d")}),
            "[1958-03-29, 2024-02-29, null]");
  EXPECT_EQ(run("to_date", {Str({"19580329"}), S::utf8("YYYYMMDD")}), "[1958-03-29]");
  EXPECT_EQ(run("to_date", {Str({"1958088"}), S::utf8("%Y%j")}), "[1958-03-29]");
  EXPECT_EQ(run("to_timestamp", {Str({"19580329235907"}), S::utf8("%Y%m%d%H%M%S")}), "[1958-03-29T23:59:07]");
  EXPECT_EQ(run("to_timestamp", {Str({"20240315T103000"}), S::utf8("%Y%m%dT%H%M%S")}), "[2024-03-15T10:30:00]");
  EXPECT_EQ(run("to_timestamp", {Str({"20240315103000.25"}), S::utf8("YYYYMMDDHH24MISS.US")}),
            "[2024-03-15T10:30:00.250]");
  EXPECT_EQ(error_of([] { call("to_date", {Str({"19580230"}), S::utf8("%Y%m%d")}); }),
            "Execution error: to_date: error parsing date from '19580230'");
}

TEST(DateTimeFunctions, NowIsOneStableConstant) {
  auto f = find_extended_scalar("now");
  EXPECT_EQ(f->signature().volatility, Volatility::Stable);
  auto v = call("now", {}, 100);
  ASSERT_FALSE(v.is_array());
  EXPECT_EQ(v.data_type()->to_string(), f->return_type({})->to_string());
  EXPECT_EQ(call("current_date", {}).data_type()->id(), arrow::Type::Date32);
}

}  // namespace
}  // namespace engine::functions::testing
