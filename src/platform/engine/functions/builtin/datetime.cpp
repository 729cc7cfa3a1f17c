// Date and time functions. Timestamps with a time zone hold UTC instants; fields
// are read in the zone's local time (fixed offsets such as "+02:00" and ICU zone
// names). Dates are proleptic Gregorian.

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

namespace engine::functions {

namespace {

using arrow::DataTypePtr;
using arrow::TimeUnit;
using arrow::Type;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int64_t days_in_month(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

int64_t per_second(TimeUnit u) { return arrow::time_unit_per_second(u); }
int64_t nanos_per_unit(TimeUnit u) { return kNanosPerSecond / per_second(u); }

// Time zone offsets (seconds east of UTC) at an instant.
class ZoneOffsets {
 public:
  explicit ZoneOffsets(const std::optional<std::string>& tz) {
    if (!tz || tz->empty() || *tz == "UTC" || *tz == "utc" || *tz == "Z" || *tz == "+00:00") return;
    const std::string& t = *tz;
    if ((t[0] == '+' || t[0] == '-') && t.size() == 6 && t[3] == ':') {
      int h = std::stoi(t.substr(1, 2)), m = std::stoi(t.substr(4, 2));
      fixed_ = (h * 3600 + m * 60) * (t[0] == '-' ? -1 : 1);
      return;
    }
    zone_.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(t)));
    icu::UnicodeString id;
    zone_->getID(id);
    if (id == icu::UnicodeString("Etc/Unknown")) exec_err("Invalid timezone \"{}\"", t);
  }
  int64_t at(int64_t utc_seconds) const {
    if (!zone_) return fixed_;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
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
  int64_t fixed_ = 0;
  std::unique_ptr<icu::TimeZone> zone_;
};

// A temporal column read as local nanoseconds (days * 86400e9 + nanos of day).
struct TemporalReader {
  TimeUnit unit = TimeUnit::Nanosecond;
  Type kind;
  std::optional<std::string> tz;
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

Fields split(__int128 local) {
  auto days = static_cast<int64_t>(local >= 0 ? local / kNanosPerDay : -((-local + kNanosPerDay - 1) / kNanosPerDay));
  auto nanos = static_cast<int64_t>(local - static_cast<__int128>(days) * kNanosPerDay);
  return {days, nanos, civil_from_days(days)};
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Trim quotes and blanks that some callers keep around the part name.
  while (!r.empty() && (r.back() == ' ' || r.back() == '\'')) r.pop_back();
  size_t b = 0;
  while (b < r.size() && (r[b] == ' ' || r[b] == '\'')) ++b;
  return r.substr(b);
}

int64_t iso_weekday(int64_t days) { return floor_mod(days + 3, 7) + 1; }  // Monday 1 .. Sunday 7

// ISO-8601 week number and week-year.
std::pair<int64_t, int64_t> iso_week(int64_t days) {
  int64_t thursday = days - iso_weekday(days) + 4;
  Civil c = civil_from_days(thursday);
  int64_t jan1 = days_from_civil(c.year, 1, 1);
  return {(thursday - jan1) / 7 + 1, c.year};
}

// An interval value's months, days and nanoseconds, whatever its unit.
struct IntervalParts {
  int64_t months = 0, days = 0, nanos = 0;
};

IntervalParts interval_parts(const arrow::Array& a, int64_t i) {
  switch (a.type()->interval_unit()) {
    case arrow::IntervalUnit::MonthDayNano: {
      auto v = a.as<arrow::IntervalMonthDayNanoArray>().value(i);
      return {v.months, v.days, v.nanoseconds};
    }
    case arrow::IntervalUnit::DayTime: {
      auto v = a.as<arrow::IntervalDayTimeArray>().value(i);
      return {0, v.days, int64_t{v.milliseconds} * 1'000'000};
    }
    case arrow::IntervalUnit::YearMonth:
      return {a.as<arrow::IntervalYearMonthArray>().value(i), 0, 0};
  }
  return {};
}

bool is_interval(const DataTypePtr& t) { return t->id() == Type::Interval; }

// A date part by its name (lowercase, as lower() gives it), parsed once per name
// rather than compared with every name at every row.
enum class Part : uint8_t {
  Unknown, Year, Quarter, Month, Week, IsoYear, Day, Hour, Minute, Second, Millisecond, Microsecond, Nanosecond,
  Dow, IsoDow, Doy, Epoch
};

Part part_of(const std::string& part) {
  static const std::unordered_map<std::string, Part> names = {
      {"year", Part::Year}, {"years", Part::Year}, {"y", Part::Year}, {"quarter", Part::Quarter},
      {"month", Part::Month}, {"months", Part::Month}, {"mon", Part::Month}, {"week", Part::Week},
      {"weeks", Part::Week}, {"isoyear", Part::IsoYear}, {"day", Part::Day}, {"days", Part::Day}, {"d", Part::Day},
      {"hour", Part::Hour}, {"hours", Part::Hour}, {"h", Part::Hour}, {"minute", Part::Minute},
      {"minutes", Part::Minute}, {"m", Part::Minute}, {"second", Part::Second}, {"seconds", Part::Second},
      {"s", Part::Second}, {"millisecond", Part::Millisecond}, {"milliseconds", Part::Millisecond},
      {"ms", Part::Millisecond}, {"microsecond", Part::Microsecond}, {"microseconds", Part::Microsecond},
      {"us", Part::Microsecond}, {"nanosecond", Part::Nanosecond}, {"nanoseconds", Part::Nanosecond},
      {"ns", Part::Nanosecond}, {"dow", Part::Dow}, {"isodow", Part::IsoDow}, {"doy", Part::Doy},
      {"epoch", Part::Epoch}};
  auto it = names.find(part);
  return it == names.end() ? Part::Unknown : it->second;
}

// date_trunc takes the singular names only.
Part trunc_part_of(const std::string& part) {
  Part p = part_of(part);
  if (p == Part::Unknown || p == Part::IsoYear || p == Part::Dow || p == Part::IsoDow || p == Part::Doy ||
      p == Part::Epoch)
    return Part::Unknown;
  static const char* const kNames[] = {"", "year", "quarter", "month", "week", "", "day", "hour", "minute", "second",
                                       "millisecond", "microsecond", "nanosecond"};
  return part == kNames[static_cast<int>(p)] ? p : Part::Unknown;
}

// The part name of each row, lowered and parsed again only when its text changes (a
// constant part is parsed once).
struct PartCache {
  std::string_view raw;
  bool valid = false;
  std::string name;
  Part part = Part::Unknown;
  Part trunc = Part::Unknown;  // as date_trunc reads it
  void at(std::string_view text) {
    if (valid && text == raw) return;
    raw = text;
    valid = true;
    name = lower(text);
    part = part_of(name);
    trunc = trunc_part_of(name);
  }
};

// The day number and the nanoseconds of the day of a local time.
std::pair<int64_t, int64_t> day_and_nanos(__int128 local) {
  // Local times of nanosecond timestamps fit 64 bits: divided there, not as 128-bit
  // numbers (a library call per row).
  if (local >= std::numeric_limits<int64_t>::min() && local <= std::numeric_limits<int64_t>::max()) {
    // The remainder is taken first: the day times the day's nanoseconds passes the
    // 64-bit range for times near its ends.
    const auto l = static_cast<int64_t>(local);
    int64_t days = l / kNanosPerDay;
    int64_t nanos = l % kNanosPerDay;
    if (nanos < 0) {
      nanos += kNanosPerDay;
      --days;
    }
    return {days, nanos};
  }
  auto days = static_cast<int64_t>(local >= 0 ? local / kNanosPerDay : -((-local + kNanosPerDay - 1) / kNanosPerDay));
  auto nanos = static_cast<int64_t>(local - static_cast<__int128>(days) * kNanosPerDay);
  return {days, nanos};
}

// A function of the day number remembered in a small direct-mapped memo: the rows of
// a batch mostly fall on few days, and a civil date costs a few dozen operations.
template <class T>
class DayMemo {
 public:
  DayMemo() {
    for (auto& d : day_) d = std::numeric_limits<int64_t>::min();
  }
  template <class F>
  const T& at(int64_t days, F&& compute) {
    const auto slot = static_cast<size_t>(static_cast<uint64_t>(days) & (kSlots - 1));
    if (day_[slot] != days) {
      day_[slot] = days;
      value_[slot] = compute(days);
    }
    return value_[slot];
  }

 private:
  static constexpr size_t kSlots = 512;
  int64_t day_[kSlots];
  T value_[kSlots];
};

// floor(x / D) for a constant D, its remainder in `rest`, without a division
// instruction (compilers divide by a large 64-bit constant with one): the product with
// D's reciprocal in doubles, rounded toward zero, is within 1 below and 2 above the
// floor (the rounding errors stay below one for D of a few thousand and more), then
// mended. The products wrap rather than overflow; the true remainder lies within 3 D
// of the wrapped one.
template <int64_t D>
[[gnu::always_inline]] inline int64_t floor_div_by(int64_t x, int64_t& rest) {
  static_assert(D >= 4096 && D < (int64_t{1} << 52));
  constexpr double kInverse = 1.0 / static_cast<double>(D);
  auto q = static_cast<int64_t>(static_cast<double>(x) * kInverse);
  auto r = static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(q) * static_cast<uint64_t>(D));
  if (r < 0) {
    --q;
    r += D;
    if (r < 0) {
      --q;
      r += D;
    }
  } else if (r >= D) {
    ++q;
    r -= D;
  }
  rest = r;
  return q;
}

// A date part of the local time at day `days`, nanosecond `n` of that day; `Unknown`
// is for the caller to refuse.
template <class CivilOf>
[[gnu::always_inline]] inline double part_of_day(Part part, int64_t days, int64_t n, CivilOf&& civil) {
  int64_t rest = 0;  // n is never negative: its floor is its quotient
  switch (part) {
    case Part::Year: return static_cast<double>(civil(days).year);
    case Part::Quarter: return static_cast<double>((civil(days).month - 1) / 3 + 1);
    case Part::Month: return static_cast<double>(civil(days).month);
    case Part::Week: return static_cast<double>(iso_week(days).first);
    case Part::IsoYear: return static_cast<double>(iso_week(days).second);
    case Part::Day: return static_cast<double>(civil(days).day);
    case Part::Hour: return static_cast<double>(floor_div_by<3600 * kNanosPerSecond>(n, rest));
    case Part::Minute: return static_cast<double>(floor_div_by<60 * kNanosPerSecond>(n, rest) % 60);
    case Part::Second:
      floor_div_by<60 * kNanosPerSecond>(n, rest);
      return static_cast<double>(rest) / 1e9;
    case Part::Millisecond:
      floor_div_by<60 * kNanosPerSecond>(n, rest);
      return static_cast<double>(rest) / 1e6;
    case Part::Microsecond:
      floor_div_by<60 * kNanosPerSecond>(n, rest);
      return static_cast<double>(rest) / 1e3;
    case Part::Nanosecond:
      floor_div_by<60 * kNanosPerSecond>(n, rest);
      return static_cast<double>(rest);
    case Part::Dow: return static_cast<double>(iso_weekday(days) % 7);
    case Part::IsoDow: return static_cast<double>(iso_weekday(days));
    case Part::Doy: return static_cast<double>(days - days_from_civil(civil(days).year, 1, 1) + 1);
    case Part::Epoch: return static_cast<double>(days) * 86400.0 + static_cast<double>(n) / 1e9;
    case Part::Unknown: break;
  }
  return 0;
}

double date_part(Part part, const std::string& name, __int128 local, const std::string& fn) {
  auto [days, n] = day_and_nanos(local);
  if (part != Part::Unknown) return part_of_day(part, days, n, civil_from_days);
  exec_err("{}: unsupported date part '{}'", fn, name);
}

// Every row of a date, or of a timestamp without a zone or with a fixed offset, as its
// local day number and the part of that day in the value's unit, computed over the
// raw values with the unit's constants known to the compiler: f(i, days, rest, unit)
// for each row, null rows included (whatever their slots hold), with unit a
// std::integral_constant of the units in a second. False, with rows perhaps visited,
// for other inputs and when a local time leaves 64 bits: the caller then takes the
// general road.
template <class F>
bool each_local_day(const arrow::Array& a, const TemporalReader& r, F&& f) {
  const int64_t n = a.length();
  if (r.kind == Type::Date32) {
    const int32_t* v = a.as<arrow::Date32Array>().raw_values();
    for (int64_t i = 0; i < n; ++i) f(i, int64_t{v[i]}, int64_t{0}, std::integral_constant<int64_t, 1>{});
    return true;
  }
  if (r.kind != Type::Timestamp || !r.zone->fixed()) return false;
  const int64_t* v = a.as<arrow::TimestampArray>().raw_values();
  const int64_t offset_secs = r.zone->at(0);
  auto run = [&]<int64_t PerSecond>() {
    constexpr int64_t kPerDay = PerSecond * 86'400;
    const int64_t shift = offset_secs * PerSecond;  // less than a day
    for (int64_t i = 0; i < n; ++i) {
      int64_t local = v[i];
      if (shift != 0 && __builtin_add_overflow(local, shift, &local)) return false;
      int64_t rest;
      const int64_t days = floor_div_by<kPerDay>(local, rest);
      f(i, days, rest, std::integral_constant<int64_t, PerSecond>{});
    }
    return true;
  };
  switch (r.unit) {
    case TimeUnit::Second: return run.template operator()<1>();
    case TimeUnit::Millisecond: return run.template operator()<1'000>();
    case TimeUnit::Microsecond: return run.template operator()<1'000'000>();
    case TimeUnit::Nanosecond: return run.template operator()<kNanosPerSecond>();
  }
  return false;
}

// The step, in a unit of `per_second` units a second, that date_trunc truncates to
// for a granularity below a day (1 when the unit is coarser: the value stays); 0
// for a day and above.
constexpr int64_t trunc_step(Part p, int64_t per_second) {
  int64_t nanos = 0;
  switch (p) {
    case Part::Nanosecond: nanos = 1; break;
    case Part::Microsecond: nanos = 1'000; break;
    case Part::Millisecond: nanos = 1'000'000; break;
    case Part::Second: nanos = kNanosPerSecond; break;
    case Part::Minute: nanos = 60 * kNanosPerSecond; break;
    case Part::Hour: nanos = 3600 * kNanosPerSecond; break;
    default: return 0;
  }
  const int64_t step = nanos / (kNanosPerSecond / per_second);
  return step < 1 ? 1 : step;
}

bool is_temporal_input(Type t) {
  return t == Type::Date32 || t == Type::Date64 || t == Type::Timestamp || t == Type::Time32 || t == Type::Time64;
}

// date_part(part, value); EXTRACT(part FROM value) plans into it.
class DatePartFn final : public BuiltinScalar {
 public:
  DatePartFn() : BuiltinScalar("date_part", {"datepart", "extract"}, Signature::any(2)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("{} expects 2 arguments, got {}", name_, t.size());
    DataTypePtr v = t[1];
    if (arrow::is_string_like(v->id()) || v->id() == Type::Null) v = arrow::timestamp(TimeUnit::Nanosecond);
    if (!is_temporal_input(v->id()) && v->id() != Type::Interval) {
      plan_err("Failed to coerce arguments to satisfy a call to '{}' function: {} is not a date, time or timestamp",
               name_, t[1]->to_string());
    }
    return {arrow::utf8(), v};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::float64(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg part = Arg{as_utf8(a[0].array), a[0].scalar};
    Arg v = a[1];
    if (v->type_id() == Type::Interval) return interval_part(a, part, v);
    if (!is_temporal_input(v->type_id())) v = cast_arg(v, arrow::timestamp(TimeUnit::Nanosecond));
    TemporalReader r(v->type());
    if (auto done = constant_part(a, part, v, r)) return *done;
    arrow::Float64Builder b;
    b.reserve(a.rows);
    bool is_time = r.kind == Type::Time32 || r.kind == Type::Time64;
    PartCache names;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (part.is_null(i) || v.is_null(i)) {
        b.append_null();
        continue;
      }
      names.at(str_at(part, i));
      const std::string& p = names.name;
      if (is_time && (p == "year" || p == "month" || p == "day" || p == "quarter" || p == "week" || p == "dow" ||
                      p == "doy" || p == "isodow" || p == "isoyear")) {
        exec_err("{}: '{}' is not a field of a time", name_, p);
      }
      if (r.kind == Type::Timestamp && r.zone && names.part == Part::Epoch) {
        // epoch counts UTC seconds whatever the zone.
        int64_t raw = v->as<arrow::TimestampArray>().value(v.row(i));
        b.append(static_cast<double>(raw) / static_cast<double>(per_second(r.unit)));
        continue;
      }
      b.append(date_part(names.part, p, r.local_nanos(*v.array, v.row(i)), name_));
    }
    return finish_result(a, b.finish());
  }

 private:
  // One known part of a column of dates or timestamps of a fixed offset: a pass over
  // the raw values. Nothing for the general road (a part given per row, an unknown
  // part for it to refuse, zones, times).
  std::optional<ColumnarValue> constant_part(const Args& a, const Arg& part, const Arg& v,
                                             const TemporalReader& r) const {
    if (!part.scalar || v.scalar || part.is_null(0) || (r.kind != Type::Timestamp && r.kind != Type::Date32))
      return std::nullopt;
    PartCache names;
    names.at(str_at(part, 0));
    const Part p = names.part;
    if (p == Part::Unknown) return std::nullopt;
    const int64_t n = a.rows;
    auto values = arrow::Buffer::allocate_for_overwrite(n * static_cast<int64_t>(sizeof(double)));
    double* out = values->mutable_data_as<double>();
    if (r.kind == Type::Timestamp && p == Part::Epoch) {
      // epoch counts UTC seconds whatever the zone.
      const int64_t* raw = v->as<arrow::TimestampArray>().raw_values();
      const auto per = static_cast<double>(per_second(r.unit));
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(raw[i]) / per;
    } else {
      DayMemo<Civil> civil;
      auto civil_of = [&](int64_t days) -> const Civil& { return civil.at(days, civil_from_days); };
      // The common parts fixed at compile time, so that the pass is straight-line code
      // (Unknown stands for the part read at run time).
      auto fill = [&]<Part P>() {
        return each_local_day(*v, r, [&](int64_t i, int64_t days, int64_t rest, auto unit) {
          constexpr int64_t kNanosPer = kNanosPerSecond / decltype(unit)::value;
          out[i] = part_of_day(P == Part::Unknown ? p : P, days, rest * kNanosPer, civil_of);
        });
      };
      bool done = false;
      switch (p) {
        case Part::Year: done = fill.template operator()<Part::Year>(); break;
        case Part::Quarter: done = fill.template operator()<Part::Quarter>(); break;
        case Part::Month: done = fill.template operator()<Part::Month>(); break;
        case Part::Day: done = fill.template operator()<Part::Day>(); break;
        case Part::Hour: done = fill.template operator()<Part::Hour>(); break;
        case Part::Minute: done = fill.template operator()<Part::Minute>(); break;
        case Part::Second: done = fill.template operator()<Part::Second>(); break;
        case Part::Dow: done = fill.template operator()<Part::Dow>(); break;
        default: done = fill.template operator()<Part::Unknown>(); break;
      }
      if (!done) return std::nullopt;
    }
    int64_t nulls = 0;
    auto validity = combined_validity(a.args, n, &nulls);
    return finish_result(a, make_fixed_array(arrow::float64(), n, std::move(values), std::move(validity), nulls));
  }

  // Fields of an interval: year and month from its months, day from its days, the
  // time fields from its time; epoch counts a year as 365.25 days and a month as 30.
  ColumnarValue interval_part(const Args& a, const Arg& part, const Arg& v) const {
    arrow::Float64Builder b;
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (part.is_null(i) || v.is_null(i)) {
        b.append_null();
        continue;
      }
      std::string p = lower(str_at(part, i));
      auto iv = interval_parts(*v, v.row(i));
      constexpr int64_t kMinute = 60 * kNanosPerSecond;
      double r = 0;
      if (p == "year" || p == "years" || p == "y") {
        r = static_cast<double>(iv.months / 12);
      } else if (p == "month" || p == "months" || p == "mon") {
        r = static_cast<double>(iv.months % 12);
      } else if (p == "day" || p == "days" || p == "d") {
        r = static_cast<double>(iv.days);
      } else if (p == "hour" || p == "hours" || p == "h") {
        r = static_cast<double>(iv.nanos / (60 * kMinute));
      } else if (p == "minute" || p == "minutes" || p == "m") {
        r = static_cast<double>(iv.nanos / kMinute % 60);
      } else if (p == "second" || p == "seconds" || p == "s") {
        r = static_cast<double>(iv.nanos % kMinute) / 1e9;
      } else if (p == "millisecond" || p == "milliseconds" || p == "ms") {
        r = static_cast<double>(iv.nanos % kMinute) / 1e6;
      } else if (p == "microsecond" || p == "microseconds" || p == "us") {
        r = static_cast<double>(iv.nanos % kMinute) / 1e3;
      } else if (p == "epoch") {
        r = static_cast<double>(iv.months / 12) * 365.25 * 86400 + static_cast<double>(iv.months % 12) * 30 * 86400 +
            static_cast<double>(iv.days) * 86400 + static_cast<double>(iv.nanos) / 1e9;
      } else {
        exec_err("{}: '{}' is not a field of an interval", name_, p);
      }
      b.append(r);
    }
    return finish_result(a, b.finish());
  }
};

// Local nanoseconds truncated to the start of `part`.
__int128 trunc_local(__int128 local, Part part, const std::string& name, const std::string& fn) {
  auto [days, nanos] = day_and_nanos(local);
  __int128 day0 = static_cast<__int128>(days) * kNanosPerDay;
  auto unit = [&](int64_t n) { return day0 + (nanos / n) * n; };
  switch (part) {
    case Part::Nanosecond: return local;
    case Part::Microsecond: return unit(1000);
    case Part::Millisecond: return unit(1'000'000);
    case Part::Second: return unit(kNanosPerSecond);
    case Part::Minute: return unit(60 * kNanosPerSecond);
    case Part::Hour: return unit(3600 * kNanosPerSecond);
    case Part::Day: return day0;
    case Part::Week: return static_cast<__int128>(days - (iso_weekday(days) - 1)) * kNanosPerDay;
    case Part::Month: {
      Civil c = civil_from_days(days);
      return static_cast<__int128>(days_from_civil(c.year, c.month, 1)) * kNanosPerDay;
    }
    case Part::Quarter: {
      Civil c = civil_from_days(days);
      int64_t m = (c.month - 1) / 3 * 3 + 1;
      return static_cast<__int128>(days_from_civil(c.year, m, 1)) * kNanosPerDay;
    }
    case Part::Year: return static_cast<__int128>(days_from_civil(civil_from_days(days).year, 1, 1)) * kNanosPerDay;
    default: break;
  }
  exec_err("{}: unsupported granularity '{}'", fn, name);
}

int64_t to_unit(__int128 nanos, TimeUnit u, const std::string& fn) {
  __int128 d = nanos_per_unit(u);
  __int128 q = nanos >= 0 ? nanos / d : -((-nanos + d - 1) / d);
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) {
    exec_err("{}: timestamp out of range", fn);
  }
  return static_cast<int64_t>(q);
}

DataTypePtr timestamp_like(const DataTypePtr& t) {
  if (t->id() == Type::Timestamp) return t;
  return arrow::timestamp(TimeUnit::Nanosecond);
}

class DateTruncFn final : public BuiltinScalar {
 public:
  DateTruncFn() : BuiltinScalar("date_trunc", {"datetrunc"}, Signature::any(2)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("{} expects 2 arguments, got {}", name_, t.size());
    DataTypePtr v = t[1];
    if (v->id() != Type::Timestamp) {
      if (!(arrow::is_string_like(v->id()) || v->id() == Type::Null || v->id() == Type::Date32 || v->id() == Type::Date64)) {
        plan_err("Failed to coerce arguments to satisfy a call to '{}' function: {} is not a timestamp", name_,
                 v->to_string());
      }
      v = arrow::timestamp(TimeUnit::Nanosecond);
    }
    return {arrow::utf8(), v};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return timestamp_like(t.at(1)); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg part = Arg{as_utf8(a[0].array), a[0].scalar};
    Arg v = a[1];
    if (v->type_id() != Type::Timestamp) v = cast_arg(v, arrow::timestamp(TimeUnit::Nanosecond));
    TemporalReader r(v->type());
    if (auto done = constant_part(a, part, v, r)) return *done;
    arrow::TimestampBuilder b(r.unit, r.tz);
    b.reserve(a.rows);
    PartCache names;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (part.is_null(i) || v.is_null(i)) {
        b.append_null();
        continue;
      }
      names.at(str_at(part, i));
      __int128 local = trunc_local(r.local_nanos(*v.array, v.row(i)), names.trunc, names.name, name_);
      // Back to UTC with the offset in force at the truncated local time.
      int64_t local_secs = static_cast<int64_t>(local / kNanosPerSecond) - (local < 0 && local % kNanosPerSecond != 0);
      __int128 utc = local - static_cast<__int128>(r.zone->for_local(local_secs)) * kNanosPerSecond;
      b.append(to_unit(utc, r.unit, name_));
    }
    return finish_result(a, b.finish());
  }

 private:
  // One known granularity over a column of timestamps of a fixed offset: a pass over
  // the raw values in their own unit. Nothing for the general road (a granularity
  // given per row, an unknown one for it to refuse, zones, a result out of range).
  std::optional<ColumnarValue> constant_part(const Args& a, const Arg& part, const Arg& v,
                                             const TemporalReader& r) const {
    if (!part.scalar || v.scalar || part.is_null(0) || r.kind != Type::Timestamp || !r.zone->fixed())
      return std::nullopt;
    PartCache names;
    names.at(str_at(part, 0));
    const Part p = names.trunc;
    if (p == Part::Unknown) return std::nullopt;
    const int64_t n = a.rows;
    const int64_t shift = r.zone->at(0) * per_second(r.unit);
    auto values = arrow::Buffer::allocate_for_overwrite(n * static_cast<int64_t>(sizeof(int64_t)));
    int64_t* out = values->mutable_data_as<int64_t>();
    // The first day of the period holding a day.
    auto period_start = [p](int64_t days) -> int64_t {
      switch (p) {
        case Part::Week: return days - (iso_weekday(days) - 1);
        case Part::Month: {
          Civil c = civil_from_days(days);
          return days_from_civil(c.year, c.month, 1);
        }
        case Part::Quarter: {
          Civil c = civil_from_days(days);
          return days_from_civil(c.year, (c.month - 1) / 3 * 3 + 1, 1);
        }
        case Part::Year: return days_from_civil(civil_from_days(days).year, 1, 1);
        default: return days;
      }
    };
    DayMemo<int64_t> starts;
    bool overflow = false;
    // The common granularities fixed at compile time (Unknown stands for the one read
    // at run time).
    auto fill = [&]<Part P>() {
      return each_local_day(*v, r, [&](int64_t i, int64_t days, int64_t rest, auto unit) {
        constexpr int64_t kPer = decltype(unit)::value, kPerDay = kPer * 86'400;
        const Part q = P == Part::Unknown ? p : P;
        const int64_t step = trunc_step(q, kPer);
        const int64_t day = step != 0 || q == Part::Day ? days : starts.at(days, period_start);
        const __int128 utc = static_cast<__int128>(day) * kPerDay + (step != 0 ? rest / step * step : 0) - shift;
        if (utc < std::numeric_limits<int64_t>::min() || utc > std::numeric_limits<int64_t>::max()) overflow = true;
        out[i] = static_cast<int64_t>(utc);
      });
    };
    bool fits = false;
    switch (p) {
      case Part::Day: fits = fill.template operator()<Part::Day>(); break;
      case Part::Hour: fits = fill.template operator()<Part::Hour>(); break;
      case Part::Minute: fits = fill.template operator()<Part::Minute>(); break;
      default: fits = fill.template operator()<Part::Unknown>(); break;
    }
    // A start out of range (perhaps in a null row's slot): the general road tells.
    if (!fits || overflow) return std::nullopt;
    int64_t nulls = 0;
    auto validity = combined_validity(a.args, n, &nulls);
    return finish_result(a, make_fixed_array(v->type(), n, std::move(values), std::move(validity), nulls));
  }
};

// The stride of an interval-like argument in nanoseconds; months are refused.
int64_t stride_nanos(const arrow::Array& a, int64_t i, const std::string& fn) {
  switch (a.type_id()) {
    case Type::Interval:
      switch (a.type()->interval_unit()) {
        case arrow::IntervalUnit::MonthDayNano: {
          auto v = a.as<arrow::IntervalMonthDayNanoArray>().value(i);
          if (v.months != 0) not_impl_err("{}: month intervals are not supported as a stride", fn);
          return v.days * kNanosPerDay + v.nanoseconds;
        }
        case arrow::IntervalUnit::DayTime: {
          auto v = a.as<arrow::IntervalDayTimeArray>().value(i);
          return v.days * kNanosPerDay + int64_t{v.milliseconds} * 1'000'000;
        }
        case arrow::IntervalUnit::YearMonth: not_impl_err("{}: month intervals are not supported as a stride", fn);
      }
      break;
    case Type::Duration: return a.as<arrow::DurationArray>().value(i) * nanos_per_unit(a.type()->unit());
    default: break;
  }
  exec_err("{}: the stride must be an interval, got {}", fn, a.type()->to_string());
}

// date_bin(stride, source [, origin]): the start of the stride-wide bin holding
// source, bins aligned on origin (1970-01-01 by default).
class DateBinFn final : public BuiltinScalar {
 public:
  DateBinFn() : BuiltinScalar("date_bin", {}, Signature::one_of({Signature::any(2), Signature::any(3)})) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() < 2 || t.size() > 3) plan_err("{} expects 2 or 3 arguments, got {}", name_, t.size());
    std::vector<DataTypePtr> r = t;
    if (r[1]->id() != Type::Timestamp) r[1] = arrow::timestamp(TimeUnit::Nanosecond);
    if (r.size() == 3) r[2] = r[1];
    if (t[0]->id() != Type::Interval && t[0]->id() != Type::Duration) {
      plan_err("{}: the stride must be an interval, got {}", name_, t[0]->to_string());
    }
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return timestamp_like(t.at(1)); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg src = a[1];
    if (src->type_id() != Type::Timestamp) src = cast_arg(src, arrow::timestamp(TimeUnit::Nanosecond));
    TimeUnit u = src->type()->unit();
    std::optional<Arg> origin;
    if (a.size() > 2) origin = cast_arg(a[2], src->type());
    arrow::TimestampBuilder b(u, src->type()->timezone());
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (a[0].is_null(i) || src.is_null(i) || (origin && origin->is_null(i))) {
        b.append_null();
        continue;
      }
      int64_t stride = stride_nanos(*a[0].array, a[0].row(i), name_);
      if (stride <= 0) exec_err("{}: the stride must be positive", name_);
      __int128 s = static_cast<__int128>(src->as<arrow::TimestampArray>().value(src.row(i))) * nanos_per_unit(u);
      __int128 o = origin ? static_cast<__int128>((*origin)->as<arrow::TimestampArray>().value(origin->row(i))) * nanos_per_unit(u) : 0;
      __int128 diff = s - o;
      __int128 bins = diff >= 0 ? diff / stride : -((-diff + stride - 1) / stride);
      b.append(to_unit(o + bins * stride, u, name_));
    }
    return finish_result(a, b.finish());
  }
};

// strptime-style parsing of the format specifiers commonly used with
// to_timestamp: %Y %m %d %e %H %I %M %S %f %.f %p %b %B %y %j %T %F %D %z %Z %%.
bool parse_with_format(std::string_view s, std::string_view fmt, __int128* nanos) {
  int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, frac = 0, offset = 0, doy = -1;
  bool pm = false, has_ampm = false;
  size_t i = 0;
  auto digits = [&](int max, int64_t* out, bool allow_sign = false) {
    bool neg = false;
    if (allow_sign && i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    size_t b = i;
    int64_t v = 0;
    while (i < s.size() && static_cast<int>(i - b) < max && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
    if (i == b) return false;
    *out = neg ? -v : v;
    return true;
  };
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (size_t f = 0; f < fmt.size(); ++f) {
    if (fmt[f] != '%') {
      if (fmt[f] == ' ') {
        while (i < s.size() && s[i] == ' ') ++i;
        continue;
      }
      if (i >= s.size() || s[i] != fmt[f]) return false;
      ++i;
      continue;
    }
    if (++f >= fmt.size()) return false;
    char c = fmt[f];
    if (c == '.' && f + 1 < fmt.size() && fmt[f + 1] == 'f') {
      ++f;
      if (i < s.size() && s[i] == '.') {
        ++i;
        c = 'f';
      } else {
        continue;
      }
    }
    switch (c) {
      case 'Y': if (!digits(6, &year, true)) return false; break;
      case 'y': if (!digits(2, &year)) return false; year += year < 70 ? 2000 : 1900; break;
      case 'm': if (!digits(2, &month)) return false; break;
      case 'd':
      case 'e':
        while (c == 'e' && i < s.size() && s[i] == ' ') ++i;
        if (!digits(2, &day)) return false;
        break;
      case 'j': if (!digits(3, &doy)) return false; break;
      case 'H': if (!digits(2, &hour)) return false; break;
      case 'I': if (!digits(2, &hour)) return false; has_ampm = true; break;
      case 'M': if (!digits(2, &minute)) return false; break;
      case 'S': if (!digits(2, &second)) return false; break;
      case 'f': {
        size_t b = i;
        int64_t v = 0;
        while (i < s.size() && i - b < 9 && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
        if (i == b) return false;
        for (size_t k = i - b; k < 9; ++k) v *= 10;
        frac = v;
        break;
      }
      case 'p': {
        if (i + 2 > s.size()) return false;
        std::string ap = lower(s.substr(i, 2));
        if (ap != "am" && ap != "pm") return false;
        pm = ap == "pm";
        has_ampm = true;
        i += 2;
        break;
      }
      case 'b':
      case 'B':
      case 'h': {
        bool found = false;
        for (int k = 0; k < 12 && !found; ++k) {
          if (i + 3 <= s.size() && lower(s.substr(i, 3)) == kMonths[k]) {
            month = k + 1;
            i += 3;
            while (c == 'B' && i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
            found = true;
          }
        }
        if (!found) return false;
        break;
      }
      case 'T':
        if (!digits(2, &hour) || i >= s.size() || s[i++] != ':' || !digits(2, &minute) || i >= s.size() ||
            s[i++] != ':' || !digits(2, &second)) {
          return false;
        }
        break;
      case 'F':
        if (!digits(6, &year, true) || i >= s.size() || s[i++] != '-' || !digits(2, &month) || i >= s.size() ||
            s[i++] != '-' || !digits(2, &day)) {
          return false;
        }
        break;
      case 'D': {
        if (!digits(2, &month) || i >= s.size() || s[i++] != '/' || !digits(2, &day) || i >= s.size() || s[i++] != '/' ||
            !digits(2, &year)) {
          return false;
        }
        year += year < 70 ? 2000 : 1900;
        break;
      }
      case 'z':
      case 'Z': {
        if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
          ++i;
          break;
        }
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
        bool neg = s[i++] == '-';
        int64_t hh = 0, mm = 0;
        if (!digits(2, &hh)) return false;
        if (i < s.size() && s[i] == ':') ++i;
        digits(2, &mm);
        offset = (hh * 3600 + mm * 60) * (neg ? -1 : 1);
        break;
      }
      case '%':
        if (i >= s.size() || s[i] != '%') return false;
        ++i;
        break;
      default: return false;
    }
  }
  if (i != s.size()) return false;
  if (has_ampm) {
    if (hour < 1 || hour > 12) return false;
    hour = hour % 12 + (pm ? 12 : 0);
  }
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return false;
  int64_t days;
  if (doy >= 0) {
    if (doy < 1 || doy > (is_leap(year) ? 366 : 365)) return false;
    days = days_from_civil(year, 1, 1) + doy - 1;
  } else {
    if (day < 1 || day > days_in_month(year, month)) return false;
    days = days_from_civil(year, month, day);
  }
  if (nanos) {
    *nanos = static_cast<__int128>(days) * kNanosPerDay +
             static_cast<__int128>(hour * 3600 + minute * 60 + second - offset) * kNanosPerSecond + frac;
  }
  return true;
}

// PostgreSQL's template patterns (YYYY-MM-DD HH24:MI:SS, Mon DD, ...) as the
// specifiers above; formats with a '%' are taken to be strftime-style already.
std::string strptime_of_template(std::string_view fmt) {
  if (fmt.find('%') != std::string_view::npos) return std::string(fmt);
  static const std::pair<const char*, const char*> kPatterns[] = {
      {"HH24", "%H"}, {"HH12", "%I"}, {"HH", "%I"},     {"MI", "%M"},  {"SS", "%S"},    {"MS", "%f"},
      {"US", "%f"},   {"YYYY", "%Y"}, {"YY", "%y"},     {"MONTH", "%B"}, {"Month", "%B"}, {"month", "%B"},
      {"MON", "%b"},  {"Mon", "%b"},  {"mon", "%b"},    {"MM", "%m"},  {"DDD", "%j"},   {"DD", "%d"},
      {"AM", "%p"},   {"PM", "%p"},   {"am", "%p"},     {"pm", "%p"},  {"FX", ""},      {"FM", ""}};
  std::string out;
  for (size_t i = 0; i < fmt.size();) {
    bool matched = false;
    for (const auto& [pat, spec] : kPatterns) {
      if (fmt.substr(i).starts_with(pat)) {
        out += spec;
        i += std::string_view(pat).size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (fmt[i] == '"') {  // quoted literal text
      for (++i; i < fmt.size() && fmt[i] != '"'; ++i) out += fmt[i];
      ++i;
      continue;
    }
    out += fmt[i++];
  }
  return out;
}

bool parse_with_template(std::string_view s, std::string_view fmt, __int128* nanos) {
  return parse_with_format(s, strptime_of_template(fmt), nanos);
}

// to_timestamp and its unit variants: integers count units of the result since the
// epoch (seconds for to_timestamp), floats count seconds, text is ISO 8601 or
// matches one of the format arguments tried in order.
class ToTimestampFn final : public BuiltinScalar {
 public:
  ToTimestampFn(std::string name, TimeUnit unit, TimeUnit int_unit)
      : BuiltinScalar(std::move(name), {}, Signature::variadic_any()), unit_(unit), int_unit_(int_unit) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty()) plan_err("{} function requires 1 or more arguments, got 0", name_);
    std::vector<DataTypePtr> r = t;
    Type id = t[0]->id();
    if (arrow::is_string_like(id)) {
      r[0] = arrow::utf8();
    } else if (arrow::is_integer(id)) {
      r[0] = arrow::int64();
    } else if (arrow::is_floating(id) || arrow::is_decimal(id)) {
      r[0] = arrow::float64();
    } else if (!(id == Type::Timestamp || id == Type::Date32 || id == Type::Date64 || id == Type::Null)) {
      plan_err("Failed to coerce arguments to satisfy a call to '{}' function: {} is not a number, text or timestamp",
               name_, t[0]->to_string());
    }
    for (size_t k = 1; k < t.size(); ++k) {
      if (!arrow::is_string_like(t[k]->id()) && t[k]->id() != Type::Null) {
        plan_err("{}: format arguments must be text, argument {} is {}", name_, k + 1, t[k]->to_string());
      }
      r[k] = arrow::utf8();
    }
    if (t.size() > 1 && !arrow::is_string_like(id) && id != Type::Null) {
      plan_err("{}: formats apply to text arguments only", name_);
    }
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    if (!t.empty() && t[0]->id() == Type::Timestamp && t[0]->timezone()) return arrow::timestamp(unit_, t[0]->timezone());
    return arrow::timestamp(unit_);
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    const Arg& x = a[0];
    Type id = x->type_id();
    arrow::TimestampBuilder b(unit_, id == Type::Timestamp ? x->type()->timezone() : std::nullopt);
    b.reserve(a.rows);
    std::vector<Arg> formats;
    for (size_t k = 1; k < a.size(); ++k) formats.push_back(Arg{as_utf8(a[k].array), a[k].scalar});
    Arg text = arrow::is_string_like(id) ? Arg{as_utf8(x.array), x.scalar} : x;
    Arg num = arrow::is_integer(id) ? Arg{as_int64(x.array), x.scalar}
              : (arrow::is_floating(id) || arrow::is_decimal(id)) ? Arg{as_float64(x.array), x.scalar}
                                                                 : x;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (x.is_null(i)) {
        b.append_null();
        continue;
      }
      int64_t r = x.row(i);
      __int128 nanos = 0;
      if (arrow::is_integer(id)) {
        nanos = static_cast<__int128>(num->as<arrow::Int64Array>().value(r)) * nanos_per_unit(int_unit_);
      } else if (arrow::is_floating(id) || arrow::is_decimal(id)) {
        double v = num->as<arrow::Float64Array>().value(r);
        if (!std::isfinite(v) || std::fabs(v) > 9.2e9) exec_err("{}: {} is out of the timestamp range", name_, v);
        nanos = static_cast<__int128>(std::llround(v * 1e9));
      } else if (id == Type::Timestamp || id == Type::Date32 || id == Type::Date64) {
        nanos = id == Type::Timestamp
                    ? static_cast<__int128>(x->as<arrow::TimestampArray>().value(r)) * nanos_per_unit(x->type()->unit())
                    : TemporalReader(x->type()).local_nanos(*x.array, r);
      } else {
        std::string_view s = str_at(text, i);
        bool ok = false;
        if (formats.empty()) {
          int64_t v = 0;
          ok = arrow::compute::parse_timestamp(s, TimeUnit::Nanosecond, &v);
          if (ok) {
            nanos = v;
          } else {
            ok = parse_with_format(s, "%Y-%m-%dT%H:%M:%S%.f%z", &nanos) ||
                 parse_with_format(s, "%Y-%m-%d %H:%M:%S%.f%z", &nanos);
          }
        } else {
          bool any_format = false;
          for (const auto& f : formats) {
            if (f.is_null(i)) continue;
            any_format = true;
            if (parse_with_template(s, str_at(f, i), &nanos)) {
              ok = true;
              break;
            }
          }
          if (!any_format) {
            b.append_null();
            continue;
          }
        }
        if (!ok) exec_err("{}: error parsing timestamp from '{}'", name_, s);
      }
      b.append(to_unit(nanos, unit_, name_));
    }
    return finish_result(a, b.finish());
  }

 private:
  TimeUnit unit_;
  TimeUnit int_unit_;
};

class ToDateFn final : public BuiltinScalar {
 public:
  ToDateFn() : BuiltinScalar("to_date", {}, Signature::variadic_any()) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty()) plan_err("{} function requires 1 or more arguments, got 0", name_);
    std::vector<DataTypePtr> r = t;
    Type id = t[0]->id();
    if (arrow::is_string_like(id)) {
      r[0] = arrow::utf8();
    } else if (arrow::is_integer(id)) {
      r[0] = arrow::int64();
    } else if (!(id == Type::Timestamp || id == Type::Date32 || id == Type::Date64 || id == Type::Null)) {
      plan_err("Failed to coerce arguments to satisfy a call to '{}' function: {} is not an integer, text or date",
               name_, t[0]->to_string());
    }
    for (size_t k = 1; k < t.size(); ++k) r[k] = arrow::utf8();
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::date32(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    const Arg& x = a[0];
    Type id = x->type_id();
    arrow::Date32Builder b;
    b.reserve(a.rows);
    Arg text = arrow::is_string_like(id) ? Arg{as_utf8(x.array), x.scalar} : x;
    Arg num = arrow::is_integer(id) ? Arg{as_int64(x.array), x.scalar} : x;
    std::optional<TemporalReader> reader;
    if (id == Type::Timestamp || id == Type::Date32 || id == Type::Date64) reader.emplace(x->type());
    for (int64_t i = 0; i < a.rows; ++i) {
      if (x.is_null(i)) {
        b.append_null();
        continue;
      }
      int64_t days = 0;
      if (arrow::is_integer(id)) {
        days = num->as<arrow::Int64Array>().value(x.row(i));
      } else if (reader) {
        days = split(reader->local_nanos(*x.array, x.row(i))).days;
      } else {
        std::string_view s = str_at(text, i);
        __int128 nanos = 0;
        bool ok = false;
        if (a.size() == 1) {
          int32_t d = 0;
          ok = arrow::compute::parse_date32(s, &d);
          nanos = static_cast<__int128>(d) * kNanosPerDay;
        } else {
          for (size_t k = 1; k < a.size() && !ok; ++k) {
            Arg f{as_utf8(a[k].array), a[k].scalar};
            if (!f.is_null(i)) ok = parse_with_template(s, str_at(f, i), &nanos);
          }
        }
        if (!ok) exec_err("{}: error parsing date from '{}'", name_, s);
        days = split(nanos).days;
      }
      if (days > std::numeric_limits<int32_t>::max() || days < std::numeric_limits<int32_t>::min()) {
        exec_err("{}: date out of range", name_);
      }
      b.append(static_cast<int32_t>(days));
    }
    return finish_result(a, b.finish());
  }
};

class MakeDateFn final : public BuiltinScalar {
 public:
  MakeDateFn() : BuiltinScalar("make_date", {}, Signature::uniform(3, {arrow::int64()})) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::date32(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    std::vector<Arg> v;
    for (const auto& x : a.args) v.push_back(Arg{as_int64(x.array), x.scalar});
    arrow::Date32Builder b;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (v[0].is_null(i) || v[1].is_null(i) || v[2].is_null(i)) {
        b.append_null();
        continue;
      }
      int64_t y = v[0]->as<arrow::Int64Array>().value(v[0].row(i));
      int64_t m = v[1]->as<arrow::Int64Array>().value(v[1].row(i));
      int64_t d = v[2]->as<arrow::Int64Array>().value(v[2].row(i));
      if (y < -262143 || y > 262142 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) {
        exec_err("{}: date field value out of range: {}-{}-{}", name_, y, m, d);
      }
      b.append(static_cast<int32_t>(days_from_civil(y, m, d)));
    }
    return finish_result(a, b.finish());
  }
};

std::string format_temporal(const Fields& f, std::string_view fmt, const std::string& fn) {
  static const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
  static const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  std::string out;
  int64_t h = f.nanos / (3600 * kNanosPerSecond), mi = f.nanos / (60 * kNanosPerSecond) % 60,
          s = f.nanos / kNanosPerSecond % 60, ns = f.nanos % kNanosPerSecond;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char c = fmt[++i];
    switch (c) {
      case 'Y': out += fmt::format("{:04}", f.civil.year); break;
      case 'y': out += fmt::format("{:02}", floor_mod(f.civil.year, 100)); break;
      case 'C': out += fmt::format("{:02}", floor_div(f.civil.year, 100)); break;
      case 'm': out += fmt::format("{:02}", f.civil.month); break;
      case 'd': out += fmt::format("{:02}", f.civil.day); break;
      case 'e': out += fmt::format("{:2}", f.civil.day); break;
      case 'j': out += fmt::format("{:03}", f.days - days_from_civil(f.civil.year, 1, 1) + 1); break;
      case 'H': out += fmt::format("{:02}", h); break;
      case 'I': out += fmt::format("{:02}", h % 12 == 0 ? 12 : h % 12); break;
      case 'M': out += fmt::format("{:02}", mi); break;
      case 'S': out += fmt::format("{:02}", s); break;
      case 'f': out += fmt::format("{:09}", ns); break;
      case 'p': out += h < 12 ? "AM" : "PM"; break;
      case 'B': out += kMonthNames[f.civil.month - 1]; break;
      case 'b':
      case 'h': out += std::string_view(kMonthNames[f.civil.month - 1]).substr(0, 3); break;
      case 'A': out += kDayNames[iso_weekday(f.days) - 1]; break;
      case 'a': out += std::string_view(kDayNames[iso_weekday(f.days) - 1]).substr(0, 3); break;
      case 'u': out += fmt::format("{}", iso_weekday(f.days)); break;
      case 'w': out += fmt::format("{}", iso_weekday(f.days) % 7); break;
      case 'V': out += fmt::format("{:02}", iso_week(f.days).first); break;
      case 'F': out += fmt::format("{:04}-{:02}-{:02}", f.civil.year, f.civil.month, f.civil.day); break;
      case 'D': out += fmt::format("{:02}/{:02}/{:02}", f.civil.month, f.civil.day, floor_mod(f.civil.year, 100)); break;
      case 'T': out += fmt::format("{:02}:{:02}:{:02}", h, mi, s); break;
      case 'R': out += fmt::format("{:02}:{:02}", h, mi); break;
      case '%': out += '%'; break;
      case '.':
      case '3':
      case '6':
      case '9': {
        // %.f, %.3f, %3f, %6f, %9f: fractions of the second.
        size_t j = i;
        bool dot = fmt[j] == '.';
        if (dot) ++j;
        int width = 0;
        if (j < fmt.size() && (fmt[j] == '3' || fmt[j] == '6' || fmt[j] == '9')) width = fmt[j++] - '0';
        if (j >= fmt.size() || fmt[j] != 'f') exec_err("{}: unsupported format specifier '%{}'", fn, fmt.substr(i, j - i + 1));
        i = j;
        if (width == 0) width = ns % 1'000'000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
        std::string digits = fmt::format("{:09}", ns).substr(0, static_cast<size_t>(width));
        if (dot) out += '.';
        out += digits;
        break;
      }
      default: exec_err("{}: unsupported format specifier '%{}'", fn, c);
    }
  }
  return out;
}

// PostgreSQL's to_char templates: YYYY YYY YY Y, MM, Month Mon (and their upper- and
// lower-case forms), DD DDD D ID, Day Dy, HH24 HH12 HH, MI, SS, MS, US, AM PM, Q, IW,
// WW, CC; FM before a pattern drops its padding; "..." is literal text.
std::string format_template(const Fields& f, std::string_view fmt) {
  static const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
  static const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  int64_t h = f.nanos / (3600 * kNanosPerSecond), mi = f.nanos / (60 * kNanosPerSecond) % 60,
          sec = f.nanos / kNanosPerSecond % 60, ns = f.nanos % kNanosPerSecond;
  int64_t dow = iso_weekday(f.days);  // Monday 1 .. Sunday 7
  int64_t doy = f.days - days_from_civil(f.civil.year, 1, 1) + 1;
  auto cased = [](std::string_view word, std::string_view pat) {
    std::string w(word);
    if (pat.size() > 1 && std::isupper(static_cast<unsigned char>(pat[1]))) {
      for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (std::islower(static_cast<unsigned char>(pat[0]))) {
      for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return w;
  };
  std::string out;
  bool fill_mode = false;
  for (size_t i = 0; i < fmt.size();) {
    auto rest = fmt.substr(i);
    auto take = [&](std::string_view pat) {
      if (!rest.starts_with(pat)) return false;
      i += pat.size();
      return true;
    };
    auto num = [&](int64_t v, int width) {
      out += fill_mode ? fmt::format("{}", v) : fmt::format("{:0{}}", v, width);
      fill_mode = false;
    };
    auto name = [&](std::string_view word, std::string_view pat, size_t width) {
      std::string w = cased(word, pat);
      if (!fill_mode && w.size() < width) w.append(width - w.size(), ' ');
      out += w;
      fill_mode = false;
    };
    if (take("FM")) {
      fill_mode = true;
    } else if (take("HH24")) {
      num(h, 2);
    } else if (take("HH12") || take("HH")) {
      num(h % 12 == 0 ? 12 : h % 12, 2);
    } else if (take("MI")) {
      num(mi, 2);
    } else if (take("SS")) {
      num(sec, 2);
    } else if (take("MS")) {
      num(ns / 1'000'000, 3);
    } else if (take("US")) {
      num(ns / 1000, 6);
    } else if (take("YYYY")) {
      num(f.civil.year, 4);
    } else if (take("YYY")) {
      num(floor_mod(f.civil.year, 1000), 3);
    } else if (take("YY")) {
      num(floor_mod(f.civil.year, 100), 2);
    } else if (take("IYYY")) {
      num(iso_week(f.days).second, 4);
    } else if (take("IW")) {
      num(iso_week(f.days).first, 2);
    } else if (take("ID")) {
      num(dow, 1);
    } else if (take("Y")) {
      num(floor_mod(f.civil.year, 10), 1);
    } else if (take("CC")) {
      num(f.civil.year > 0 ? (f.civil.year + 99) / 100 : -((-f.civil.year + 99) / 100), 2);
    } else if (take("WW")) {
      num((doy - 1) / 7 + 1, 2);
    } else if (take("Q")) {
      num((f.civil.month - 1) / 3 + 1, 1);
    } else if (take("MONTH") || take("Month") || take("month")) {
      name(kMonthNames[f.civil.month - 1], rest.substr(0, 5), 9);
    } else if (take("MON") || take("Mon") || take("mon")) {
      name(std::string_view(kMonthNames[f.civil.month - 1]).substr(0, 3), rest.substr(0, 3), 3);
    } else if (take("MM")) {
      num(f.civil.month, 2);
    } else if (take("DAY") || take("Day") || take("day")) {
      name(kDayNames[dow - 1], rest.substr(0, 3), 9);
    } else if (take("DY") || take("Dy") || take("dy")) {
      name(std::string_view(kDayNames[dow - 1]).substr(0, 3), rest.substr(0, 2), 3);
    } else if (take("DDD")) {
      num(doy, 3);
    } else if (take("DD")) {
      num(f.civil.day, 2);
    } else if (take("D")) {
      num(dow % 7 + 1, 1);  // Sunday 1 .. Saturday 7
    } else if (take("AM") || take("PM")) {
      out += h < 12 ? "AM" : "PM";
    } else if (take("am") || take("pm")) {
      out += h < 12 ? "am" : "pm";
    } else if (rest[0] == '"') {
      size_t close = rest.find('"', 1);
      out += rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      i += close == std::string_view::npos ? rest.size() : close + 1;
    } else {
      out += rest[0];
      ++i;
    }
  }
  return out;
}

class ToCharFn final : public BuiltinScalar {
 public:
  ToCharFn() : BuiltinScalar("to_char", {"date_format"}, Signature::any(2)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("{} expects 2 arguments, got {}", name_, t.size());
    DataTypePtr v = t[0];
    if (v->id() == Type::Null) v = arrow::timestamp(TimeUnit::Nanosecond);
    if (!is_temporal_input(v->id())) plan_err("{}: {} is not a date, time or timestamp", name_, t[0]->to_string());
    return {v, arrow::utf8()};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg v = a[0];
    Arg f{as_utf8(a[1].array), a[1].scalar};
    TemporalReader r(v->type());
    arrow::StringBuilder b;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (v.is_null(i) || f.is_null(i)) {
        b.append_null();
        continue;
      }
      auto fields = split(r.local_nanos(*v.array, v.row(i)));
      auto text = str_at(f, i);
      b.append(text.find('%') == std::string_view::npos ? format_template(fields, text)
                                                         : format_temporal(fields, text, name_));
    }
    return finish_result(a, b.finish());
  }
};

class FromUnixtimeFn final : public BuiltinScalar {
 public:
  FromUnixtimeFn() : BuiltinScalar("from_unixtime", {}, Signature::uniform(1, {arrow::int64()})) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::timestamp(TimeUnit::Second); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    auto v = as_int64(a[0].array);
    auto data = v->data()->slice(0, v->length());
    data->type = arrow::timestamp(TimeUnit::Second);
    return finish_result(a, arrow::make_array(data));
  }
};

int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

enum class NowKind { Timestamp, Date, Time };

// The current instant; one value for the whole batch.
class NowFn final : public BuiltinScalar {
 public:
  NowFn(std::string name, std::vector<std::string> aliases, NowKind kind)
      : BuiltinScalar(std::move(name), std::move(aliases), Signature::nullary(Volatility::Stable)), kind_(kind) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override {
    switch (kind_) {
      case NowKind::Timestamp: return arrow::timestamp(TimeUnit::Nanosecond, "+00:00");
      case NowKind::Date: return arrow::date32();
      case NowKind::Time: return arrow::time64(TimeUnit::Nanosecond);
    }
    return arrow::null();
  }
  ColumnarValue invoke(const ScalarFunctionArgs&) const override {
    int64_t n = now_nanos();
    switch (kind_) {
      case NowKind::Timestamp: return ScalarValue::timestamp(n, TimeUnit::Nanosecond, "+00:00");
      case NowKind::Date: return ScalarValue::date32(static_cast<int32_t>(floor_div(n, kNanosPerDay)));
      case NowKind::Time: return ScalarValue::from_int(arrow::time64(TimeUnit::Nanosecond), floor_mod(n, kNanosPerDay));
    }
    return ScalarValue();
  }

 private:
  NowKind kind_;
};


// A date or timestamp moved by an interval: whole months first (the day of month
// cut to the month's length: 2024-01-31 + 1 month is 2024-02-29), then days, then
// nanoseconds. The interval is given as three amounts (months, days, nanoseconds)
// or as an interval value and a sign (1 to add it, -1 to subtract it). A date
// becomes a timestamp at its midnight first; a timestamp keeps its type.
class IntervalShiftFn final : public BuiltinScalar {
 public:
  IntervalShiftFn()
      : BuiltinScalar("date_add_interval", {}, Signature::one_of({Signature::any(3), Signature::any(4)})) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 3 && t.size() != 4) plan_err("{} expects 3 or 4 arguments, got {}", name_, t.size());
    DataTypePtr v = t[0];
    if (v->id() != Type::Timestamp) v = arrow::timestamp(TimeUnit::Microsecond);
    if (t.size() == 3) {
      if (!is_interval(t[1]) && t[1]->id() != Type::Null)
        plan_err("{}: expected an interval, got {}", name_, t[1]->to_string());
      return {v, t[1]->id() == Type::Null ? arrow::interval(arrow::IntervalUnit::MonthDayNano) : t[1],
              arrow::int64()};
    }
    return {v, arrow::int64(), arrow::int64(), arrow::int64()};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    return t.at(0)->id() == Type::Timestamp ? t[0] : arrow::timestamp(TimeUnit::Microsecond);
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg v = a[0];
    if (v->type_id() != Type::Timestamp) v = cast_arg(v, arrow::timestamp(TimeUnit::Microsecond));
    TimeUnit u = v->type()->unit();
    int64_t unit_nanos = nanos_per_unit(u);
    bool by_value = a.size() == 3;
    std::vector<Arg> amounts;
    for (size_t k = 1; k < a.size(); ++k)
      amounts.push_back(by_value && k == 1 ? a[k] : cast_arg(a[k], arrow::int64()));
    auto amount = [&](size_t k, int64_t i) { return amounts[k]->as<arrow::Int64Array>().value(amounts[k].row(i)); };
    const auto& ts = v->as<arrow::TimestampArray>();
    arrow::TimestampBuilder b(u, v->type()->timezone());
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      bool null = v.is_null(i);
      for (const auto& x : amounts) null = null || x.is_null(i);
      if (null) {
        b.append_null();
        continue;
      }
      IntervalParts iv;
      if (by_value) {
        iv = interval_parts(*amounts[0], amounts[0].row(i));
        int64_t sign = amount(1, i) < 0 ? -1 : 1;
        iv = {iv.months * sign, iv.days * sign, iv.nanos * sign};
      } else {
        iv = {amount(0, i), amount(1, i), amount(2, i)};
      }
      __int128 ns = static_cast<__int128>(ts.value(v.row(i))) * unit_nanos;
      int64_t day = static_cast<int64_t>(ns >= 0 ? ns / kNanosPerDay : -((-ns + kNanosPerDay - 1) / kNanosPerDay));
      __int128 within = ns - static_cast<__int128>(day) * kNanosPerDay;
      day = add_months(day, iv.months) + iv.days;
      __int128 moved = static_cast<__int128>(day) * kNanosPerDay + within + iv.nanos;
      __int128 q = moved >= 0 ? moved / unit_nanos : -((-moved + unit_nanos - 1) / unit_nanos);
      if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min())
        exec_err("{}: timestamp out of range", name_);
      b.append(static_cast<int64_t>(q));
    }
    return finish_result(a, b.finish());
  }
};

// timestamp - timestamp (a date counts as its midnight): the difference as an
// interval of whole days and the time left over, both with the difference's sign
// ("-1 day -10:30:00"); never months.
class TimestampSubtractFn final : public BuiltinScalar {
 public:
  TimestampSubtractFn() : BuiltinScalar("timestamp_subtract", {}, Signature::any(2)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("{} expects 2 arguments, got {}", name_, t.size());
    std::vector<DataTypePtr> r = t;
    for (auto& x : r) {
      if (x->id() == Type::Timestamp) continue;
      if (x->id() != Type::Date32 && x->id() != Type::Date64 && x->id() != Type::Null)
        plan_err("{}: expected a date or timestamp, got {}", name_, x->to_string());
      x = arrow::timestamp(TimeUnit::Microsecond);
    }
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override {
    return arrow::interval(arrow::IntervalUnit::MonthDayNano);
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    std::vector<Arg> v;
    for (size_t k = 0; k < 2; ++k)
      v.push_back(a[k]->type_id() == Type::Timestamp ? a[k] : cast_arg(a[k], arrow::timestamp(TimeUnit::Microsecond)));
    auto nanos = [&](size_t k, int64_t i) {
      return static_cast<__int128>(v[k]->as<arrow::TimestampArray>().value(v[k].row(i))) *
             nanos_per_unit(v[k]->type()->unit());
    };
    arrow::FixedWidthBuilder b(arrow::interval(arrow::IntervalUnit::MonthDayNano));
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (v[0].is_null(i) || v[1].is_null(i)) {
        b.append_null();
        continue;
      }
      __int128 diff = nanos(0, i) - nanos(1, i);
      __int128 days = diff / kNanosPerDay;
      if (days > std::numeric_limits<int32_t>::max() || days < std::numeric_limits<int32_t>::min())
        exec_err("{}: interval out of range", name_);
      arrow::MonthDayNanoInterval iv{0, static_cast<int32_t>(days), static_cast<int64_t>(diff % kNanosPerDay)};
      b.append_bytes(&iv);
    }
    return finish_result(a, b.finish());
  }
};

// An interval as Interval(MonthDayNano); parts past 32 bits are an error.
void append_interval(arrow::FixedWidthBuilder& b, __int128 months, __int128 days, __int128 nanos,
                     const std::string& fn) {
  constexpr __int128 kMin32 = std::numeric_limits<int32_t>::min(), kMax32 = std::numeric_limits<int32_t>::max();
  constexpr __int128 kMin64 = std::numeric_limits<int64_t>::min(), kMax64 = std::numeric_limits<int64_t>::max();
  if (months < kMin32 || months > kMax32 || days < kMin32 || days > kMax32 || nanos < kMin64 || nanos > kMax64)
    exec_err("{}: interval out of range", fn);
  arrow::MonthDayNanoInterval v{static_cast<int32_t>(months), static_cast<int32_t>(days), static_cast<int64_t>(nanos)};
  b.append_bytes(&v);
}

// interval_add(a, b, sign): a + sign * b, part by part (months, days, time).
class IntervalAddFn final : public BuiltinScalar {
 public:
  IntervalAddFn() : BuiltinScalar("interval_add", {}, Signature::any(3)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 3) plan_err("{} expects 3 arguments, got {}", name_, t.size());
    std::vector<DataTypePtr> r = t;
    for (size_t k = 0; k < 2; ++k) {
      if (r[k]->id() == Type::Null) r[k] = arrow::interval(arrow::IntervalUnit::MonthDayNano);
      if (!is_interval(r[k])) plan_err("{}: expected an interval, got {}", name_, t[k]->to_string());
    }
    r[2] = arrow::int64();
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override {
    return arrow::interval(arrow::IntervalUnit::MonthDayNano);
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg sign = cast_arg(a[2], arrow::int64());
    arrow::FixedWidthBuilder b(arrow::interval(arrow::IntervalUnit::MonthDayNano));
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (a[0].is_null(i) || a[1].is_null(i) || sign.is_null(i)) {
        b.append_null();
        continue;
      }
      auto x = interval_parts(*a[0], a[0].row(i)), y = interval_parts(*a[1], a[1].row(i));
      __int128 k = sign->as<arrow::Int64Array>().value(sign.row(i)) < 0 ? -1 : 1;
      append_interval(b, __int128{x.months} + k * y.months, __int128{x.days} + k * y.days,
                      __int128{x.nanos} + k * y.nanos, name_);
    }
    return finish_result(a, b.finish());
  }
};

// interval_scale(interval, numerator, denominator): the interval times
// numerator / denominator. Each part is scaled; what a fraction of a month leaves
// carries into days (a month as 30 days) and a fraction of a day into time.
class IntervalScaleFn final : public BuiltinScalar {
 public:
  IntervalScaleFn() : BuiltinScalar("interval_scale", {}, Signature::any(3)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 3) plan_err("{} expects 3 arguments, got {}", name_, t.size());
    DataTypePtr iv = t[0]->id() == Type::Null ? arrow::interval(arrow::IntervalUnit::MonthDayNano) : t[0];
    if (!is_interval(iv)) plan_err("{}: expected an interval, got {}", name_, t[0]->to_string());
    return {iv, arrow::float64(), arrow::float64()};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override {
    return arrow::interval(arrow::IntervalUnit::MonthDayNano);
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg num = cast_arg(a[1], arrow::float64()), den = cast_arg(a[2], arrow::float64());
    arrow::FixedWidthBuilder b(arrow::interval(arrow::IntervalUnit::MonthDayNano));
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (a[0].is_null(i) || num.is_null(i) || den.is_null(i)) {
        b.append_null();
        continue;
      }
      double n = num->as<arrow::Float64Array>().value(num.row(i)), d = den->as<arrow::Float64Array>().value(den.row(i));
      if (d == 0) exec_err("Division by zero");
      if (!std::isfinite(n) || !std::isfinite(d)) exec_err("{}: interval out of range", name_);
      auto iv = interval_parts(*a[0], a[0].row(i));
      if (d == 1 && n == std::trunc(n) && std::fabs(n) < 9007199254740992.0) {
        // Times a whole number: exact, part by part.
        auto k = static_cast<__int128>(n);
        append_interval(b, iv.months * k, iv.days * k, iv.nanos * k, name_);
        continue;
      }
      double months = static_cast<double>(iv.months) * n / d;
      double whole_months = std::trunc(months);
      // What a fraction of a month leaves is rounded to a millionth of a day, so
      // 1 year / 5 is 2 months 12 days rather than 2 months 11.999999... days.
      double days = static_cast<double>(iv.days) * n / d + std::round((months - whole_months) * 30 * 1e6) / 1e6;
      double whole_days = std::trunc(days);
      double nanos = std::round(static_cast<double>(iv.nanos) * n / d + (days - whole_days) * kNanosPerDay);
      if (std::fabs(whole_months) > 2147483647.0 || std::fabs(whole_days) > 2147483647.0 || std::fabs(nanos) > 9.2e18)
        exec_err("{}: interval out of range", name_);
      append_interval(b, static_cast<__int128>(whole_months), static_cast<__int128>(whole_days),
                      static_cast<__int128>(nanos), name_);
    }
    return finish_result(a, b.finish());
  }
};

// An interval's length in nanoseconds as a DECIMAL(38, 0), a month counting as 30
// days and a day as 24 hours: the order in which intervals compare (1 month equals
// 30 days, 1 day equals 24 hours).
class IntervalNanosFn final : public BuiltinScalar {
 public:
  IntervalNanosFn() : BuiltinScalar("interval_nanos", {}, Signature::any(1)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 1) plan_err("{} expects 1 argument, got {}", name_, t.size());
    if (t[0]->id() == Type::Null) return {arrow::interval(arrow::IntervalUnit::MonthDayNano)};
    if (!is_interval(t[0])) plan_err("{}: expected an interval, got {}", name_, t[0]->to_string());
    return t;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::decimal128(38, 0); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    arrow::Decimal128Builder b(38, 0);
    b.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (a[0].is_null(i)) {
        b.append_null();
        continue;
      }
      b.append(arrow::compute::interval_nanos(*a[0], a[0].row(i)));
    }
    return finish_result(a, b.finish());
  }
};

}  // namespace

void add_datetime_functions(ScalarList& out) {
  out.push_back(std::make_shared<NowFn>("now", std::vector<std::string>{"current_timestamp"}, NowKind::Timestamp));
  out.push_back(std::make_shared<NowFn>("current_date", std::vector<std::string>{"today"}, NowKind::Date));
  out.push_back(std::make_shared<NowFn>("current_time", std::vector<std::string>{}, NowKind::Time));
  out.push_back(std::make_shared<DatePartFn>());
  out.push_back(std::make_shared<DateTruncFn>());
  out.push_back(std::make_shared<DateBinFn>());
  out.push_back(std::make_shared<IntervalShiftFn>());
  out.push_back(std::make_shared<TimestampSubtractFn>());
  out.push_back(std::make_shared<IntervalNanosFn>());
  out.push_back(std::make_shared<IntervalAddFn>());
  out.push_back(std::make_shared<IntervalScaleFn>());
  out.push_back(std::make_shared<ToTimestampFn>("to_timestamp", TimeUnit::Nanosecond, TimeUnit::Second));
  out.push_back(std::make_shared<ToTimestampFn>("to_timestamp_seconds", TimeUnit::Second, TimeUnit::Second));
  out.push_back(std::make_shared<ToTimestampFn>("to_timestamp_millis", TimeUnit::Millisecond, TimeUnit::Millisecond));
  out.push_back(std::make_shared<ToTimestampFn>("to_timestamp_micros", TimeUnit::Microsecond, TimeUnit::Microsecond));
  out.push_back(std::make_shared<ToTimestampFn>("to_timestamp_nanos", TimeUnit::Nanosecond, TimeUnit::Nanosecond));
  out.push_back(std::make_shared<ToDateFn>());
  out.push_back(std::make_shared<MakeDateFn>());
  out.push_back(std::make_shared<ToCharFn>());
  out.push_back(std::make_shared<FromUnixtimeFn>());
}

}  // namespace engine::functions
