/*
 * Supplies the calendar and time zone arithmetic that the date and time functions build on. A
 * TemporalReader turns a row of a date, time or timestamp column into local nanoseconds, asking
 * ZoneOffsets for the shift when the column is a timestamp. split then cuts that number into a day
 * count, the nanoseconds of that day and a civil date, while to_unit goes from nanoseconds back to
 * a column's unit. Nanosecond totals travel as 128-bit integers until a range is checked or a day
 * is split off, and divisions of values that may lie before 1970 round down, not towards zero.
 */
#pragma once

// Helpers shared by the date and time functions: civil dates, time zone offsets, a
// temporal column read as local nanoseconds, intervals' parts.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/engine/common/calendar.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/common.h"
#include "platform/engine/functions/builtin/families.h"

namespace engine::functions::datetime_detail {

using arrow::DataTypePtr;
using arrow::TimeUnit;
using arrow::Type;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// C++ division truncates towards zero, so one is taken off when the signs differ and a remainder
// is left: floor_div(-1, 7) is -1, not 0. b must not be zero.
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 of a civil date, and back.
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last. January and February therefore
  // belong to the year before.
  y -= m <= 2;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
  // 719468 gives 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

inline Civil civil_from_days(int64_t z) {
  z += 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, and the return line
  // moves those to the next year.
  int64_t m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2), m, d};
}

inline bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
inline int64_t days_in_month(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table unchecked; callers test the month first.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

inline int64_t per_second(TimeUnit u) { return arrow::time_unit_per_second(u); }
inline int64_t nanos_per_unit(TimeUnit u) { return kNanosPerSecond / per_second(u); }

// Time zone offsets (seconds east of UTC) at an instant.
class ZoneOffsets {
 public:
  explicit ZoneOffsets(const std::optional<std::string>& tz) {
    if (!tz || tz->empty() || *tz == "UTC" || *tz == "utc" || *tz == "Z" || *tz == "+00:00") return;
    const std::string& t = *tz;
    if ((t[0] == '+' || t[0] == '-') && t.size() == 6 && t[3] == ':') {
      int h = std::stoi(t.substr(1, 2)), m = std::stoi(t.substr(4, 2));
      // The sign applies to hours and minutes together: "-05:30" gives -19800.
      fixed_ = (h * 3600 + m * 60) * (t[0] == '-' ? -1 : 1);
      return;
    }
    zone_.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(t)));
    icu::UnicodeString id;
    zone_->getID(id);
    // ICU answers an unknown name with the zone "Etc/Unknown" instead of failing, so the id has to
    // be compared to catch a misspelt zone.
    if (id == icu::UnicodeString("Etc/Unknown")) exec_err("Invalid timezone \"{}\"", t);
  }
  int64_t at(int64_t utc_seconds) const {
    if (!zone_) return fixed_;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes milliseconds, and false says that the instant is UTC, not local time. Both offsets
    // come back in milliseconds too.
    zone_->getOffset(static_cast<UDate>(utc_seconds) * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status)) exec_err("time zone offset lookup failed");
    return (raw + dst) / 1000;
  }
  // Whether every instant has the same offset (no zone, UTC or a fixed offset).
  bool fixed() const { return !zone_; }
  // Offset for a local wall-clock time (the earlier one in a fold).
  int64_t for_local(int64_t local_seconds) const {
    if (!zone_) return fixed_;
    int64_t o = at(local_seconds);
    return at(local_seconds - o);
  }

 private:
  // Used only while zone_ is null; 0 stands for UTC or no zone.
  int64_t fixed_ = 0;
  std::unique_ptr<icu::TimeZone> zone_;
};

// A temporal column read as local nanoseconds (days * 86400e9 + nanos of day).
struct TemporalReader {
  TimeUnit unit = TimeUnit::Nanosecond;
  Type kind;
  std::optional<std::string> tz;
  // Set for timestamps only, the one kind for which local_nanos reads it.
  std::unique_ptr<ZoneOffsets> zone;

  explicit TemporalReader(const DataTypePtr& t) : kind(t->id()) {
    if (kind == Type::Timestamp || kind == Type::Time32 || kind == Type::Time64 || kind == Type::Duration) unit = t->unit();
    if (kind == Type::Timestamp) {
      tz = t->timezone();
      zone = std::make_unique<ZoneOffsets>(tz);
    }
  }
  // Local nanoseconds since the epoch; for times, nanoseconds since midnight.
  // Timestamps beyond the range of 64-bit nanoseconds saturate.
  __int128 local_nanos(const arrow::Array& a, int64_t i) const {
    switch (kind) {
      case Type::Date32: return static_cast<__int128>(a.as<arrow::Date32Array>().value(i)) * kNanosPerDay;
      case Type::Date64: return static_cast<__int128>(a.as<arrow::Date64Array>().value(i)) * 1'000'000;
      case Type::Time32: return static_cast<__int128>(a.as<arrow::Time32Array>().value(i)) * nanos_per_unit(unit);
      case Type::Time64: return static_cast<__int128>(a.as<arrow::Time64Array>().value(i)) * nanos_per_unit(unit);
      case Type::Timestamp: {
        int64_t v = a.as<arrow::TimestampArray>().value(i);
        // Rounding down keeps instants before 1970 in their own second: -1 ms looks up the offset
        // at second -1, not 0.
        int64_t secs = floor_div(v, per_second(unit));
        return static_cast<__int128>(v) * nanos_per_unit(unit) + static_cast<__int128>(zone->at(secs)) * kNanosPerSecond;
      }
      default: exec_err("unsupported temporal type {}", static_cast<int>(kind));
    }
  }
};

struct Fields {
  int64_t days;         // since the epoch
  int64_t nanos;        // of the day
  Civil civil;
};

inline Fields split(__int128 local) {
  // Negative values round down so that nanos stays within 0 and one day: -1 becomes day -1 with
  // 86,399,999,999,999 nanoseconds.
  auto days = static_cast<int64_t>(local >= 0 ? local / kNanosPerDay : -((-local + kNanosPerDay - 1) / kNanosPerDay));
  auto nanos = static_cast<int64_t>(local - static_cast<__int128>(days) * kNanosPerDay);
  return {days, nanos, civil_from_days(days)};
}

inline std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Trim quotes and blanks that some callers keep around the part name.
  while (!r.empty() && (r.back() == ' ' || r.back() == '\'')) r.pop_back();
  size_t b = 0;
  while (b < r.size() && (r[b] == ' ' || r[b] == '\'')) ++b;
  return r.substr(b);
}

// Day 0 was a Thursday: (0 + 3) mod 7 + 1 is 4.
inline int64_t iso_weekday(int64_t days) { return floor_mod(days + 3, 7) + 1; }  // Monday 1 .. Sunday 7

// ISO-8601 week number and week-year.
inline std::pair<int64_t, int64_t> iso_week(int64_t days) {
  // The week belongs to the year that holds its Thursday. Friday 2021-01-01 has Thursday
  // 2020-12-31, 365 days after 2020-01-01, so it falls in week 53 of 2020.
  int64_t thursday = days - iso_weekday(days) + 4;
  Civil c = civil_from_days(thursday);
  int64_t jan1 = days_from_civil(c.year, 1, 1);
  return {(thursday - jan1) / 7 + 1, c.year};
}

// An interval value's months, days and nanoseconds, whatever its unit.
struct IntervalParts {
  int64_t months = 0, days = 0, nanos = 0;
};

inline IntervalParts interval_parts(const arrow::Array& a, int64_t i) {
  switch (a.type()->interval_unit()) {
    case arrow::IntervalUnit::MonthDayNano: {
      auto v = a.as<arrow::IntervalMonthDayNanoArray>().value(i);
      return {v.months, v.days, v.nanoseconds};
    }
    case arrow::IntervalUnit::DayTime: {
      auto v = a.as<arrow::IntervalDayTimeArray>().value(i);
      // Widened before multiplying, so that the product is computed in 64 bits.
      return {0, v.days, int64_t{v.milliseconds} * 1'000'000};
    }
    case arrow::IntervalUnit::YearMonth:
      return {a.as<arrow::IntervalYearMonthArray>().value(i), 0, 0};
  }
  return {};
}

inline bool is_interval(const DataTypePtr& t) { return t->id() == Type::Interval; }

inline bool is_temporal_input(Type t) {
  return t == Type::Date32 || t == Type::Date64 || t == Type::Timestamp || t == Type::Time32 || t == Type::Time64;
}

inline int64_t to_unit(__int128 nanos, TimeUnit u, const std::string& fn) {
  __int128 d = nanos_per_unit(u);
  // Rounds down like floor_div, but in 128 bits: -1 ns in seconds is -1. The range test has to
  // come before the narrowing cast.
  __int128 q = nanos >= 0 ? nanos / d : -((-nanos + d - 1) / d);
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) {
    exec_err("{}: timestamp out of range", fn);
  }
  return static_cast<int64_t>(q);
}

}  // namespace engine::functions::datetime_detail

namespace engine::functions {

// Each file's share of the date and time functions.
void add_date_part_functions(ScalarList& out);
void add_datetime_format_functions(ScalarList& out);

}  // namespace engine::functions
