// Date and time functions. Timestamps with a time zone hold UTC instants; fields
// are read in the zone's local time (fixed offsets such as "+02:00" and ICU zone
// names). Dates are proleptic Gregorian.
// This file: the current time and interval arithmetic; datetime_part.cpp and
// datetime_format.cpp hold the rest.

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
  out.push_back(std::make_shared<IntervalShiftFn>());
  out.push_back(std::make_shared<TimestampSubtractFn>());
  out.push_back(std::make_shared<IntervalNanosFn>());
  out.push_back(std::make_shared<IntervalAddFn>());
  out.push_back(std::make_shared<IntervalScaleFn>());
  add_date_part_functions(out);
  add_datetime_format_functions(out);
}

}  // namespace engine::functions
