// date_part/EXTRACT, date_trunc and date_bin.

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
#include "platform/engine/functions/builtin/datetime_common.h"

namespace engine::functions {

namespace {

using namespace datetime_detail;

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
  [[gnu::always_inline]] const T& at(int64_t days, F&& compute) {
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

// run.template operator()<N>() for the N units a second of `unit`, known to the
// compiler.
template <class Run>
bool with_units_per_second(TimeUnit unit, Run& run) {
  switch (unit) {
    case TimeUnit::Second: return run.template operator()<1>();
    case TimeUnit::Millisecond: return run.template operator()<1'000>();
    case TimeUnit::Microsecond: return run.template operator()<1'000'000>();
    case TimeUnit::Nanosecond: return run.template operator()<kNanosPerSecond>();
  }
  return false;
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
  return with_units_per_second(r.unit, run);
}

// The span, in units of `per_second` a second, within which part P of a local time
// stays the same when it starts at a multiple of the span: a day for the parts of
// the date, an hour, a minute; 0 for the parts that change within a minute.
template <Part P>
constexpr int64_t steady_span(int64_t per_second) {
  switch (P) {
    case Part::Year:
    case Part::Quarter:
    case Part::Month:
    case Part::Day:
    case Part::Dow:
      return per_second * 86'400;
    case Part::Hour: return per_second * 3'600;
    case Part::Minute: return per_second * 60;
    default: return 0;
  }
}

// Part P (one of those with a steady span) of every row of a timestamp without a
// zone or of a fixed offset, written to `out`: a row within the span of the row that
// computed last takes that row's value. Tables mostly hold their times in order, so
// only the rows that leave the span of the row before compute; null rows' slots are
// visited too, as each_local_day does. False, with rows perhaps written, when the
// input is not such a timestamp, a local time leaves 64 bits, or the first rows come
// in no such order (most of them computing afresh): the caller then takes the road
// of each row, whose values these are.
template <Part P, class CivilOf>
bool part_in_spans(const arrow::Array& a, const TemporalReader& r, double* out, CivilOf&& civil_of) {
  if (r.kind != Type::Timestamp || !r.zone->fixed()) return false;
  const int64_t n = a.length();
  const int64_t* v = a.as<arrow::TimestampArray>().raw_values();
  const int64_t offset_secs = r.zone->at(0);
  auto run = [&]<int64_t PerSecond>() {
    constexpr int64_t kPerDay = PerSecond * 86'400;
    constexpr int64_t kSpan = steady_span<P>(PerSecond);
    constexpr int64_t kNanosPer = kNanosPerSecond / PerSecond;
    static_assert(kSpan > 0 && kPerDay % kSpan == 0);
    // Rows in no order are told within the first kProbe rows.
    constexpr int64_t kProbe = 512;
    const int64_t shift = offset_secs * PerSecond;
    int64_t start = 0, computed = 0;
    double value = 0;
    bool have = false;
    for (int64_t i = 0; i < n; ++i) {
      int64_t local = v[i];
      if (shift != 0 && __builtin_add_overflow(local, shift, &local)) return false;
      // At or past the start, the difference fits in 64 bits unsigned.
      if (have && local >= start &&
          static_cast<uint64_t>(local) - static_cast<uint64_t>(start) < static_cast<uint64_t>(kSpan)) {
        out[i] = value;
        continue;
      }
      if (i == kProbe && computed > kProbe / 4) return false;
      ++computed;
      int64_t rest;
      const int64_t days = floor_div_by<kPerDay>(local, rest);
      value = part_of_day(P, days, rest * kNanosPer, civil_of);
      // A span that begins below the 64-bit range is not remembered.
      have = !__builtin_sub_overflow(local, rest % kSpan, &start);
      out[i] = value;
    }
    return true;
  };
  return with_units_per_second(r.unit, run);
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
      auto civil_of = [&](int64_t days) __attribute__((always_inline)) -> const Civil& { return civil.at(days, civil_from_days); };
      // The common parts fixed at compile time, so that the pass is straight-line code
      // (Unknown stands for the part read at run time).
      auto fill = [&]<Part P>() {
        if constexpr (steady_span<P>(1) > 0) {
          if (part_in_spans<P>(*v, r, out, civil_of)) return true;
        }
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

}  // namespace

void add_date_part_functions(ScalarList& out) {
  out.push_back(std::make_shared<DatePartFn>());
  out.push_back(std::make_shared<DateTruncFn>());
  out.push_back(std::make_shared<DateBinFn>());
}

}  // namespace engine::functions
