// Parsing and formatting of dates and times: to_timestamp, to_date, make_date,
// to_char, from_unixtime.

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

// strptime-style parsing of the format specifiers commonly used with
// to_timestamp: %Y %m %d %e %H %I %M %S %f %.f %p %b %B %y %j %T %F %D %z %Z %%.
bool parse_with_format(std::string_view s, std::string_view fmt, __int128* nanos) {
  // Fields that the format doesn't mention keep these values, so "10:30" read with %H:%M is 37,800
  // seconds after the epoch. A doy of -1 means that no %j was seen.
  int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, frac = 0, offset = 0, doy = -1;
  bool pm = false, has_ampm = false;
  size_t i = 0;
  // Reads between one and max digits at i and moves i past them. Without a digit it returns false
  // and leaves *out as it was, which the optional minutes of %z rely on.
  auto digits = [&](int max, int64_t* out, bool allow_sign = false) {
    bool neg = false;
    if (allow_sign && i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    // Taken after the sign, so that a sign doesn't use up one of the max digits.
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
        // A blank in the format matches any run of blanks in the text, even an empty one.
        continue;
      }
      if (i >= s.size() || s[i] != fmt[f]) return false;
      ++i;
      continue;
    }
    if (++f >= fmt.size()) return false;
    char c = fmt[f];
    // %.f is an optional fraction: without a dot in the text it matches nothing and parsing goes
    // on. Once a dot is there, at least one digit must follow.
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
      case 'Y': {
        // Followed at once by another number (%Y%m%d), the year is its first four digits.
        const bool adjoining = f + 2 < fmt.size() && fmt[f + 1] == '%' &&
                               std::string_view("YymdejHIMSfTFD").find(fmt[f + 2]) != std::string_view::npos;
        // "20240115" under %Y%m%d gives 2024, 01 and 15; a limit of six would have taken "202401"
        // as the year. Where no number adjoins, years up to six digits are read.
        if (!digits(adjoining ? 4 : 6, &year, true)) return false;
        break;
      }
      // Two-digit years below 70 fall in the 2000s and the others in the 1900s: 69 is 2069 and 70
      // is 1970.
      case 'y': if (!digits(2, &year)) return false; year += year < 70 ? 2000 : 1900; break;
      case 'm': if (!digits(2, &month)) return false; break;
      case 'd':
      // Only %e skips blanks before the day, so that a padded " 5" is read.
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
        // The digits are a decimal fraction, so they are scaled up to nine places: "25" becomes
        // 250,000,000 ns. A tenth digit would stay unread and make the whole parse fail.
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
          // Only the first three letters are compared, in any case. %B then skips the letters that
          // follow, so it takes both "Sep" and "September", while %b leaves the rest in the text.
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
        // The order inside the condition matters: each bounds check comes before the s[i++] that
        // it guards, and that read also consumes the separator.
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
      // Both letters accept "Z" or a numeric offset; zone names are not read. A text with neither
      // fails, so the offset is required wherever the format has it.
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
        // The result is ignored on purpose of the grammar: minutes are optional, and "+05" leaves
        // mm at 0.
        digits(2, &mm);
        // "+05:30" gives 19800 seconds, which is subtracted at the end to get from local time to
        // UTC.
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
  // The text must be used up entirely; anything left after the last specifier is a mismatch.
  if (i != s.size()) return false;
  if (has_ampm) {
    if (hour < 1 || hour > 12) return false;
    // The remainder maps 12 to 0 first, so 12 AM is hour 0, 12 PM is 12 and 1 PM is 13.
    hour = hour % 12 + (pm ? 12 : 0);
  }
  // Second 60 is let through for leap seconds and simply carries over: 23:59:60 becomes midnight
  // of the next day. The month has to be checked here, before days_in_month uses it as an index.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return false;
  int64_t days;
  // A day of the year takes precedence over month and day. Day 60 of 2024 is 59 days after 1
  // January, which is 29 February.
  if (doy >= 0) {
    if (doy < 1 || doy > (is_leap(year) ? 366 : 365)) return false;
    days = days_from_civil(year, 1, 1) + doy - 1;
  } else {
    if (day < 1 || day > days_in_month(year, month)) return false;
    days = days_from_civil(year, month, day);
  }
  // The result is written only here, after every check, so a failed attempt leaves the caller's
  // value alone and another format can be tried. A null pointer asks just whether the text
  // matches.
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
  // The first match wins, so a longer pattern must stand before its own prefix: HH24 before HH,
  // YYYY before YY, MONTH before MON, DDD before DD. MS and US both become %f, which reads a
  // fraction of up to nine digits, and FX and FM vanish.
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
      // A quoted part is copied without looking for patterns in it. If the closing quote is
      // absent, the copy runs to the end of the format and the loop stops.
      for (++i; i < fmt.size() && fmt[i] != '"'; ++i) out += fmt[i];
      ++i;
      continue;
    }
    out += fmt[i++];
  }
  return out;
}

bool parse_with_template(std::string_view s, std::string_view fmt, __int128* nanos) {
  // The translated format is a temporary that lives until the call returns, which is long enough
  // for the view passed on. It is rebuilt on each call, so once per row and format tried.
  return parse_with_format(s, strptime_of_template(fmt), nanos);
}

// to_timestamp and its unit variants: integers count units of the result since the
// epoch (seconds for to_timestamp), floats count seconds, text is ISO 8601 or
// matches one of the format arguments tried in order.
class ToTimestampFn final : public BuiltinScalar {
 public:
  ToTimestampFn(std::string name, TimeUnit unit, TimeUnit int_unit)
      : BuiltinScalar(std::move(name), {}, Signature::variadic_any()), unit_(unit), int_unit_(int_unit) {}
  // Narrows the first argument to a few types, so that invoke has one branch each for text,
  // integers, floats and dates or timestamps. Decimals become float64 and so carry its precision.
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
    // A format means nothing for a number or a timestamp, so the call is refused at planning. An
    // untyped null passes, since its rows come out null.
    if (t.size() > 1 && !arrow::is_string_like(id) && id != Type::Null) {
      plan_err("{}: formats apply to text arguments only", name_);
    }
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    // A timestamp argument keeps its zone and changes only its unit. The builder in invoke derives
    // its zone the same way, and the two must stay in step.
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
    // Arguments are converted once, before the row loop, and each keeps the scalar member of the
    // argument it came from.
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
      // r is the position within the array and serves the direct value reads; str_at is given the
      // row number i itself.
      int64_t r = x.row(i);
      __int128 nanos = 0;
      if (arrow::is_integer(id)) {
        // The 128-bit product can't overflow. 10,000,000,000 seconds is 10^19 ns, beyond 64 bits:
        // to_timestamp_seconds still gets its value back from to_unit, while to_timestamp reports
        // it as out of range.
        nanos = static_cast<__int128>(num->as<arrow::Int64Array>().value(r)) * nanos_per_unit(int_unit_);
      } else if (arrow::is_floating(id) || arrow::is_decimal(id)) {
        double v = num->as<arrow::Float64Array>().value(r);
        // The bound keeps v * 1e9 at or below 9.2e18, under the 64-bit limit of about 9.22e18, so
        // llround has a result that fits. Infinities and NaN are stopped by the first test.
        if (!std::isfinite(v) || std::fabs(v) > 9.2e9) exec_err("{}: {} is out of the timestamp range", name_, v);
        // Floats are seconds in each variant, unlike integers: to_timestamp_millis(1.5) gives 1500
        // ms.
        nanos = static_cast<__int128>(std::llround(v * 1e9));
      } else if (id == Type::Timestamp || id == Type::Date32 || id == Type::Date64) {
        // Timestamps are only rescaled, with no zone offset added, because the result still
        // denotes the same instant. Dates have no zone, so the reader's local value is midnight of
        // that day.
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
            // Tried only after the library parser has given up. The two patterns differ in the "T"
            // or blank between date and time; the fraction may be missing, but the offset may not.
            ok = parse_with_format(s, "%Y-%m-%dT%H:%M:%S%.f%z", &nanos) ||
                 parse_with_format(s, "%Y-%m-%d %H:%M:%S%.f%z", &nanos);
          }
        } else {
          bool any_format = false;
          for (const auto& f : formats) {
            // A null format is skipped, not treated as a mismatch. If all formats of the row are
            // null the result is null, whereas a text that fits none of the others raises an
            // error.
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
      // Rounds down to the result's unit, so to_timestamp_seconds(-0.5) is -1.
      b.append(to_unit(nanos, unit_, name_));
    }
    return finish_result(a, b.finish());
  }

 private:
  TimeUnit unit_;
  // What an integer argument counts; it can differ from unit_, the unit of the result.
  TimeUnit int_unit_;
};

// Integers are taken as days since the epoch, dates and timestamps lose their time of day, and
// text is parsed. Floats and decimals are refused, unlike in to_timestamp.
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
    // One reader serves all rows, so the time zone is looked up once per call.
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
        // The day is the local one: 23:00 UTC on 1970-01-01 in a +05:00 column is 04:00 the next
        // day, so the result is 1970-01-02.
        days = split(reader->local_nanos(*x.array, x.row(i))).days;
      } else {
        std::string_view s = str_at(text, i);
        __int128 nanos = 0;
        bool ok = false;
        if (a.size() == 1) {
          int32_t d = 0;
          ok = arrow::compute::parse_date32(s, &d);
          // Turned into nanoseconds so that this branch and the format branch share the split
          // below.
          nanos = static_cast<__int128>(d) * kNanosPerDay;
        } else {
          // Formats are tried from left to right until one matches; null ones are passed over.
          for (size_t k = 1; k < a.size() && !ok; ++k) {
            Arg f{as_utf8(a[k].array), a[k].scalar};
            if (!f.is_null(i)) ok = parse_with_template(s, str_at(f, i), &nanos);
          }
        }
        if (!ok) exec_err("{}: error parsing date from '{}'", name_, s);
        days = split(nanos).days;
      }
      // An integer argument can be any 64-bit number, but a date32 holds 32 bits, so the cast
      // below needs this check.
      if (days > std::numeric_limits<int32_t>::max() || days < std::numeric_limits<int32_t>::min()) {
        exec_err("{}: date out of range", name_);
      }
      b.append(static_cast<int32_t>(days));
    }
    return finish_result(a, b.finish());
  }
};

// Builds a date from year, month and day. A null in any of the three gives null, and a date that
// doesn't exist raises an error: 2024-02-29 is accepted, 2023-02-29 is not.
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
      // The month is tested before days_in_month indexes its table with it, so the order of these
      // conditions counts. The year limits keep the day count below 100 million either way, well
      // inside 32 bits.
      if (y < -262143 || y > 262142 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) {
        exec_err("{}: date field value out of range: {}-{}-{}", name_, y, m, d);
      }
      b.append(static_cast<int32_t>(days_from_civil(y, m, d)));
    }
    return finish_result(a, b.finish());
  }
};

// Writes the fields by strftime-style specifiers. A specifier it doesn't know raises an error,
// with fn naming the SQL function in the message.
std::string format_temporal(const Fields& f, std::string_view fmt, const std::string& fn) {
  static const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
  static const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  std::string out;
  // For 13:05:09.25 nanos is 47,109,250,000,000, which gives h 13, mi 785 % 60 = 5, s 47109 % 60 =
  // 9 and ns 250,000,000.
  int64_t h = f.nanos / (3600 * kNanosPerSecond), mi = f.nanos / (60 * kNanosPerSecond) % 60,
          s = f.nanos / kNanosPerSecond % 60, ns = f.nanos % kNanosPerSecond;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A '%' at the very end has no specifier after it and is copied as it is.
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char c = fmt[++i];
    switch (c) {
      case 'Y': out += fmt::format("{:04}", f.civil.year); break;
      // The floored remainder keeps the two digits positive for years below zero: -1 gives 99.
      case 'y': out += fmt::format("{:02}", floor_mod(f.civil.year, 100)); break;
      case 'C': out += fmt::format("{:02}", floor_div(f.civil.year, 100)); break;
      case 'm': out += fmt::format("{:02}", f.civil.month); break;
      case 'd': out += fmt::format("{:02}", f.civil.day); break;
      case 'e': out += fmt::format("{:2}", f.civil.day); break;
      case 'j': out += fmt::format("{:03}", f.days - days_from_civil(f.civil.year, 1, 1) + 1); break;
      case 'H': out += fmt::format("{:02}", h); break;
      // Midnight and noon both show as 12, and 13 shows as 01.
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
      // Turns Sunday's 7 into 0 and leaves Monday to Saturday at 1 to 6.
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
        // j now has to stand on the closing 'f'; a width without it, such as "%3d", is an error.
        if (j >= fmt.size() || fmt[j] != 'f') exec_err("{}: unsupported format specifier '%{}'", fn, fmt.substr(i, j - i + 1));
        i = j;
        // Without a width, the shortest of 3, 6 or 9 digits that loses nothing is used:
        // 250,000,000 ns prints "250", 1,500,000 prints "001500" and 1 prints all nine digits.
        if (width == 0) width = ns % 1'000'000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
        // Extra digits are cut off, not rounded: 999,999,999 ns at width 3 stays "999", so the
        // second never needs a carry.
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
    // The second letter of the pattern is tested first, as it tells MONTH from Month. "MONTH"
    // gives upper case, "Month" keeps the word as stored and "month" gives lower case.
    if (pat.size() > 1 && std::isupper(static_cast<unsigned char>(pat[1]))) {
      for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (std::islower(static_cast<unsigned char>(pat[0]))) {
      for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return w;
  };
  std::string out;
  // Set by FM and cleared by the next number or name written, so it affects one pattern only.
  bool fill_mode = false;
  for (size_t i = 0; i < fmt.size();) {
    // Cut before take moves i, so rest still begins with the matched pattern. The name branches
    // depend on this to learn which case form was used.
    auto rest = fmt.substr(i);
    auto take = [&](std::string_view pat) {
      if (!rest.starts_with(pat)) return false;
      i += pat.size();
      return true;
    };
    auto num = [&](int64_t v, int width) {
      // 7 at width 2 is "07", or just "7" after FM. The width is a minimum, so longer numbers are
      // not cut.
      out += fill_mode ? fmt::format("{}", v) : fmt::format("{:0{}}", v, width);
      fill_mode = false;
    };
    auto name = [&](std::string_view word, std::string_view pat, size_t width) {
      std::string w = cased(word, pat);
      // Full names are filled with blanks to 9, the length of "September" and "Wednesday", so that
      // columns line up; "May" gets six blanks.
      if (!fill_mode && w.size() < width) w.append(width - w.size(), ' ');
      out += w;
      fill_mode = false;
    };
    // The order of this chain is part of the grammar: a pattern must be tried before any shorter
    // one that begins it, as with HH24 before HH, YYYY down to Y, MONTH before MON, and DAY, DY,
    // DDD and DD before D.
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
      // Centuries end with the hundredth year: 2000 gives 2099 / 100 = 20 and 2001 gives 21. Years
      // below zero mirror this, so -1 gives -1.
      num(f.civil.year > 0 ? (f.civil.year + 99) / 100 : -((-f.civil.year + 99) / 100), 2);
    } else if (take("WW")) {
      // These weeks start on 1 January whatever the weekday: days 1 to 7 are week 1 and day 8
      // starts week 2. IW above follows the ISO weeks instead.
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
      // AM and PM are the same pattern: the hour decides what is written, and the template only
      // sets the case.
      out += h < 12 ? "AM" : "PM";
    } else if (take("am") || take("pm")) {
      out += h < 12 ? "am" : "pm";
    } else if (rest[0] == '"') {
      // Text in quotes is copied without its quotes. With no closing quote, the rest of the
      // template is literal.
      size_t close = rest.find('"', 1);
      out += rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      i += close == std::string_view::npos ? rest.size() : close + 1;
    } else {
      // Anything else is copied byte by byte, so punctuation and multi-byte characters come
      // through unchanged.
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
    // An untyped null gets a concrete type, because the planner check below and the reader in
    // invoke need a temporal one.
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
      // The fields show local wall-clock time in the column's zone. A time column has no date and
      // falls on day 0, so date patterns print 1970-01-01 for it.
      auto fields = split(r.local_nanos(*v.array, v.row(i)));
      auto text = str_at(f, i);
      // The style is chosen for each row, since the format may be a column: a '%' anywhere selects
      // the strftime-style specifiers, otherwise the text is a template.
      b.append(text.find('%') == std::string_view::npos ? format_template(fields, text)
                                                         : format_temporal(fields, text, name_));
    }
    return finish_result(a, b.finish());
  }
};

// Takes seconds since the epoch and returns a timestamp in seconds without a zone, so the numbers
// stay the same and no row loop is needed.
class FromUnixtimeFn final : public BuiltinScalar {
 public:
  FromUnixtimeFn() : BuiltinScalar("from_unixtime", {}, Signature::uniform(1, {arrow::int64()})) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::timestamp(TimeUnit::Second); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    auto v = as_int64(a[0].array);
    auto data = v->data()->slice(0, v->length());
    // Only the type label changes, as both types hold 64-bit integers. Nulls carry over with the
    // data.
    data->type = arrow::timestamp(TimeUnit::Second);
    return finish_result(a, arrow::make_array(data));
  }
};

}  // namespace

void add_datetime_format_functions(ScalarList& out) {
  // The one variant whose two units differ: to_timestamp(1) means one second and is stored as
  // 1,000,000,000 ns, while to_timestamp_nanos(1) is a single nanosecond.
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
