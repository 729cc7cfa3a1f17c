// Intervals: INTERVAL literals and texts, and date and time arithmetic with them.

#include <limits>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/engine/common/calendar.h"
#include "platform/engine/session/sql_planner/planner.h"

namespace engine::sql_planning {

// An interval as months, days and nanoseconds: INTERVAL '90' DAY, INTERVAL '1 year
// 2 months', INTERVAL '90 minutes'.
IntervalAmount interval_value(const s::Interval& iv) {
  const auto* l = iv.value->as<s::Literal>();
  if (!l || (l->value.kind != s::Value::Kind::String && l->value.kind != s::Value::Kind::Number))
    not_impl_err("INTERVAL with a value that is not a literal");
  if (!iv.last_field.empty()) not_impl_err("INTERVAL ... {} TO {}", iv.leading_field, iv.last_field);
  std::string text = l->value.value;
  if (!iv.leading_field.empty()) text += " " + iv.leading_field;
  return interval_text(text);
}

// An interval written as text: amounts with units and a time of day, '1 year 2
// months 3 days 04:05:06.5'.
IntervalAmount interval_text(const std::string& text) {
  IntervalAmount out;
  std::istringstream in(text);
  std::string number, unit;
  bool any = false;
  while (in >> number) {
    if (number.find(':') != std::string::npos) {
      // A time of day: [-]hh:mm[:ss[.fraction]].
      bool negative = number[0] == '-';
      std::istringstream hms(number.substr(negative || number[0] == '+' ? 1 : 0));
      std::string h, m, sec;
      std::getline(hms, h, ':');
      std::getline(hms, m, ':');
      std::getline(hms, sec);
      auto digits = [](const std::string& x) {
        return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos && x.size() <= 9;
      };
      int64_t sec_nanos = 0;
      if (!sec.empty()) {
        size_t dot = sec.find('.');
        std::string whole = sec.substr(0, dot), frac = dot == std::string::npos ? "" : sec.substr(dot + 1);
        if (!digits(whole) || (dot != std::string::npos && (frac.empty() || !digits(frac))))
          plan_err("Invalid INTERVAL '{}'", text);
        frac.resize(9, '0');
        sec_nanos = std::stoll(whole) * 1000000000LL + std::stoll(frac);
      }
      if (!digits(h) || !digits(m)) plan_err("Invalid INTERVAL '{}'", text);
      __int128 ns = static_cast<__int128>(std::stoll(h) * 3600 + std::stoll(m) * 60) * 1000000000 + sec_nanos;
      __int128 total = static_cast<__int128>(out.nanos) + (negative ? -ns : ns);
      if (total > INT64_MAX || total < INT64_MIN) plan_err("INTERVAL '{}' out of range", text);
      out.nanos = static_cast<int64_t>(total);
      any = true;
      continue;
    }
    if (!(in >> unit)) plan_err("Invalid INTERVAL '{}': a number needs a unit", text);
    double n = 0;
    try {
      size_t pos = 0;
      n = std::stod(number, &pos);
      if (pos != number.size()) throw std::invalid_argument(number);
    } catch (const std::exception&) {
      plan_err("Invalid INTERVAL '{}'", text);
    }
    for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit.size() > 1 && unit.back() == 's') unit.pop_back();
    auto whole = [&](const char* what) {
      if (n != static_cast<double>(static_cast<int64_t>(n))) not_impl_err("Fractional {} in INTERVAL '{}'", what, text);
      return static_cast<int64_t>(n);
    };
    constexpr double kSecond = 1e9;
    auto add_nanos = [&](double x) {
      // Doubles are exact to 2^53 nanoseconds (104 days); past the 64-bit range is an error.
      double total = std::round(static_cast<double>(out.nanos) + x);
      if (!(std::fabs(total) < 9.2e18)) plan_err("INTERVAL '{}' out of range", text);
      out.nanos += static_cast<int64_t>(std::round(x));
    };
    if (unit == "year" || unit == "yr" || unit == "y") {
      out.months += whole("years") * 12;
    } else if (unit == "month" || unit == "mon") {
      out.months += whole("months");
    } else if (unit == "week" || unit == "w") {
      out.days += whole("weeks") * 7;
    } else if (unit == "day" || unit == "d") {
      out.days += whole("days");
    } else if (unit == "hour" || unit == "h" || unit == "hr") {
      add_nanos(n * 3600 * kSecond);
    } else if (unit == "minute" || unit == "min" || unit == "m") {
      add_nanos(n * 60 * kSecond);
    } else if (unit == "second" || unit == "sec" || unit == "s") {
      add_nanos(n * kSecond);
    } else if (unit == "millisecond" || unit == "ms") {
      add_nanos(n * 1e6);
    } else if (unit == "microsecond" || unit == "us") {
      add_nanos(n * 1e3);
    } else {
      plan_err("Invalid INTERVAL '{}': unknown unit {}", text, unit);
    }
    any = true;
  }
  if (!any) plan_err("Invalid INTERVAL '{}'", text);
  return out;
}

// x + interval. A date or timestamp literal is moved at once (a date stays a date
// when the interval has no hours, minutes or seconds); a date column moves by whole days.
ExprPtr Planner::add_interval(const ExprPtr& x, const IntervalAmount& iv, const s::Expr& written,
                              const DFSchema& schema) {
  if (x->kind == ExprKind::Literal && !x->value.is_null()) {
    const auto& t = x->value.data_type();
    if (t->id() == arrow::Type::Date32 || t->id() == arrow::Type::Timestamp) {
      constexpr __int128 kDay = 86400LL * 1000000000LL;
      __int128 ns = 0;
      std::optional<std::string> tz;
      if (t->id() == arrow::Type::Date32) {
        ns = static_cast<__int128>(x->value.int_value()) * kDay;
      } else {
        auto as_ns = x->value.cast_to(arrow::timestamp(arrow::TimeUnit::Nanosecond, t->timezone()), false);
        ns = as_ns.int_value();
        tz = t->timezone();
      }
      auto day = static_cast<int64_t>(ns >= 0 ? ns / kDay : (ns - kDay + 1) / kDay);
      __int128 within = ns - static_cast<__int128>(day) * kDay;
      __int128 moved = static_cast<__int128>(add_months(day, iv.months) + iv.days) * kDay + within + iv.nanos;
      constexpr __int128 kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
      if (moved >= kMin && moved <= kMax) {
        return lit(ScalarValue::timestamp(static_cast<int64_t>(moved), arrow::TimeUnit::Nanosecond, tz));
      }
      // Past the nanosecond range (years 1677-2262): a date moves as a date column does,
      // to a microsecond timestamp; anything else is out of range rather than wrapped.
      __int128 micros = moved >= 0 ? moved / 1000 : (moved - 999) / 1000;
      if (t->id() == arrow::Type::Date32 && micros >= kMin && micros <= kMax) {
        return lit(ScalarValue::timestamp(static_cast<int64_t>(micros), arrow::TimeUnit::Microsecond, tz));
      }
      plan_err("{} is out of the timestamp range", written.to_sql());
    }
  }
  auto t = x->get_type(schema);
  if (iv.months == 0 && iv.nanos == 0) {
    // A date moved by an interval is a timestamp (midnight of the day reached).
    if (t->id() == arrow::Type::Date32)
      return cast(binary_expr(x, Operator::Plus, lit(iv.days)), arrow::timestamp(arrow::TimeUnit::Microsecond));
  }
  if (t->id() == arrow::Type::Date32 || t->id() == arrow::Type::Date64 || t->id() == arrow::Type::Timestamp ||
      t->id() == arrow::Type::Null) {
    auto shift = state_.scalar_function("date_add_interval");
    if (!shift) internal_err("scalar function date_add_interval missing");
    return scalar_function(shift, {x, lit(iv.months), lit(iv.days), lit(iv.nanos)});
  }
  if (t->id() == arrow::Type::Interval) {
    auto add = state_.scalar_function("interval_add");
    if (!add) internal_err("scalar function interval_add missing");
    return scalar_function(add, {x, lit(interval_scalar(iv)), lit(int64_t{1})});
  }
  plan_err("Cannot add an interval to {} in {}", t->to_string(), written.to_sql());
}

// Arithmetic and comparisons of dates, timestamps and intervals given as
// expressions: timestamp - timestamp (or a date with a timestamp) is an interval,
// date or timestamp +/- interval moves by the calendar, intervals add and subtract
// part by part, scale by numbers and compare by their length (a month as 30 days).
// Null when the operands are none of these.
ExprPtr Planner::temporal_arithmetic(const ExprPtr& l, Operator op, const ExprPtr& r, const DFSchema& schema) {
  bool compares = is_comparison(op) || op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom;
  if (!compares && op != Operator::Plus && op != Operator::Minus && op != Operator::Multiply && op != Operator::Divide)
    return nullptr;
  auto lt = l->get_type(schema)->id(), rt = r->get_type(schema)->id();
  if (lt != arrow::Type::Interval && rt != arrow::Type::Interval && op != Operator::Minus && op != Operator::Plus)
    return nullptr;
  auto temporal = [](arrow::Type t) {
    return t == arrow::Type::Date32 || t == arrow::Type::Date64 || t == arrow::Type::Timestamp;
  };
  auto function = [&](const char* name, std::vector<ExprPtr> args) {
    auto fn = state_.scalar_function(name);
    if (!fn) internal_err("scalar function {} missing", name);
    return scalar_function(fn, std::move(args));
  };
  bool li = lt == arrow::Type::Interval, ri = rt == arrow::Type::Interval;
  if (compares) {
    if (!li || !ri) return nullptr;
    return binary_expr(function("interval_nanos", {l}), op, function("interval_nanos", {r}));
  }
  auto number = [](arrow::Type t) { return arrow::is_integer(t) || arrow::is_floating(t) || arrow::is_decimal(t); };
  if (li && ri && (op == Operator::Plus || op == Operator::Minus))
    return function("interval_add", {l, r, lit(int64_t{op == Operator::Minus ? -1 : 1})});
  if (op == Operator::Multiply && li && number(rt)) return function("interval_scale", {l, r, lit(ScalarValue::float64(1.0))});
  if (op == Operator::Multiply && ri && number(lt)) return function("interval_scale", {r, l, lit(ScalarValue::float64(1.0))});
  if (op == Operator::Divide && li && number(rt)) return function("interval_scale", {l, lit(ScalarValue::float64(1.0)), r});
  if (op != Operator::Plus && op != Operator::Minus) return nullptr;
  if (temporal(lt) && ri) return function("date_add_interval", {l, r, lit(int64_t{op == Operator::Minus ? -1 : 1})});
  if (op == Operator::Plus && li && temporal(rt)) return function("date_add_interval", {r, l, lit(int64_t{1})});
  bool both_dates = lt != arrow::Type::Timestamp && rt != arrow::Type::Timestamp;
  if (op == Operator::Minus && temporal(lt) && temporal(rt) && !both_dates) return function("timestamp_subtract", {l, r});
  return nullptr;
}

// An interval as the value it is ordered by (its length in nanoseconds, a month as
// 30 days); any other expression as itself.
ExprPtr Planner::interval_order(const ExprPtr& x, const DFSchema& schema) {
  if (x->get_type(schema)->id() != arrow::Type::Interval) return x;
  auto fn = state_.scalar_function("interval_nanos");
  if (!fn) internal_err("scalar function interval_nanos missing");
  return scalar_function(fn, {x});
}

ScalarValue interval_scalar(const IntervalAmount& iv) {
  if (iv.months < INT32_MIN || iv.months > INT32_MAX || iv.days < INT32_MIN || iv.days > INT32_MAX)
    plan_err("INTERVAL out of range");
  arrow::MonthDayNanoInterval v{static_cast<int32_t>(iv.months), static_cast<int32_t>(iv.days), iv.nanos};
  arrow::FixedWidthBuilder b(arrow::interval(arrow::IntervalUnit::MonthDayNano));
  b.append_bytes(&v);
  return ScalarValue::from_array(*b.finish(), 0);
}

}  // namespace engine::sql_planning
