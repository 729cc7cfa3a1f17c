#include "platform/arrow/display.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/arrow/error.h"

namespace arrow {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

static int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

static std::string date_text(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  if (y >= 0 && y <= 9999) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  return fmt::format("{:+05}-{:02}-{:02}", y, m, d);
}

// Fraction digits in groups of three, as many as the value needs.
static std::string fraction_text(int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

static std::string time_of_day_text(int64_t nanos_of_day) {
  int64_t secs = nanos_of_day / 1000000000;
  int64_t frac = nanos_of_day % 1000000000;
  return fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, (secs / 60) % 60, secs % 60, fraction_text(frac));
}

std::string format_date32(int32_t days) { return date_text(days); }
std::string format_date64(int64_t ms) { return date_text(floor_div(ms, 86400000)); }

std::string format_time(int64_t value, TimeUnit unit) {
  int64_t per = time_unit_per_second(unit);
  int64_t nanos = value * (1000000000 / per);
  return time_of_day_text(nanos);
}

// Offset in seconds of a fixed-offset zone text ("+07:30", "-0500", "UTC", "Z");
// false for named zones other than UTC.
static bool zone_offset(const std::string& tz, int64_t* seconds) {
  if (tz == "UTC" || tz == "utc" || tz == "Z" || tz == "Etc/UTC" || tz == "GMT") {
    *seconds = 0;
    return true;
  }
  if (tz.size() >= 3 && (tz[0] == '+' || tz[0] == '-')) {
    std::string digits;
    for (char c : tz.substr(1)) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.size() != 4 && digits.size() != 2) return false;
    int h = std::stoi(digits.substr(0, 2));
    int m = digits.size() == 4 ? std::stoi(digits.substr(2, 2)) : 0;
    *seconds = (h * 3600 + m * 60) * (tz[0] == '-' ? -1 : 1);
    return true;
  }
  return false;
}

std::string format_timestamp(int64_t value, TimeUnit unit, const std::optional<std::string>& timezone) {
  int64_t per = time_unit_per_second(unit);
  // Seconds and the part below, days and the second of the day, each rounded down:
  // the remainder is taken first, since the quotient times the divisor passes the
  // 64-bit range for values near its ends (and so may the local time with the zone's
  // offset, kept in 128 bits).
  int64_t secs = value / per;
  int64_t sub = value % per;
  if (sub < 0) {
    sub += per;
    --secs;
  }
  int64_t nanos = sub * (1000000000 / per);
  int64_t offset = 0;
  bool known = false;
  if (timezone) known = zone_offset(*timezone, &offset);
  const __int128 local = static_cast<__int128>(secs) + offset;
  __int128 whole_days = local / 86400;
  __int128 second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --whole_days;
  }
  const auto days = static_cast<int64_t>(whole_days);
  const auto sod = static_cast<int64_t>(second_of_day);
  std::string s = date_text(days) + "T" + time_of_day_text(sod * 1000000000 + nanos);
  if (timezone) {
    if (known) {
      int64_t a = offset < 0 ? -offset : offset;
      s += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    } else {
      // Named zones other than UTC are shown as the UTC instant.
      s += "Z";
    }
  }
  return s;
}

std::string format_duration(int64_t value, TimeUnit unit) {
  int64_t per = time_unit_per_second(unit);
  int64_t secs = value / per;
  int64_t sub = value % per;
  std::string s = "PT";
  bool negative = value < 0;
  if (negative) {
    secs = -secs;
    sub = -sub;
  }
  s += negative ? "-" : "";
  s += std::to_string(secs);
  if (sub != 0) {
    std::string frac = fraction_text(sub * (1000000000 / per));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s + "S";
}

std::string format_interval(int64_t months, int64_t days, int64_t nanos) {
  std::string s;
  auto part = [&](int64_t n, const char* unit) {
    if (n == 0) return;
    if (!s.empty()) s += ' ';
    s += fmt::format("{} {}{}", n, unit, n == 1 || n == -1 ? "" : "s");
  };
  part(months / 12, "year");
  part(months % 12, "month");
  part(days, "day");
  if (nanos != 0 || s.empty()) {
    if (!s.empty()) s += ' ';
    if (nanos < 0) s += '-';
    uint64_t abs = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
    uint64_t secs = abs / 1000000000;
    std::string frac = fraction_text(static_cast<int64_t>(abs % 1000000000));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, (secs / 60) % 60, secs % 60, frac);
  }
  return s;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string format_float32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

float half_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalize.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | (exp + 127 - 15) << 23 | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t exp = (x >> 23) & 0xFF;
  uint32_t mant = x & 0x7FFFFF;
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00 | (mant ? 0x200 : 0));
  int32_t e = static_cast<int32_t>(exp) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00);
  if (e <= 0) {
    if (e < -10) return sign;
    mant |= 0x800000;
    uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = static_cast<uint32_t>(e) << 10 | (mant >> 13);
  uint32_t rem = mant & 0x1FFF;
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;  // may carry into the exponent, which is right
  return static_cast<uint16_t>(sign | half);
}

static void append_hex(std::string_view bytes, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

static void append_nested(const Array& values, int64_t off, int64_t len, std::string& out) {
  out += "[";
  for (int64_t k = 0; k < len; ++k) {
    if (k) out += ", ";
    if (values.is_null(off + k)) {
      out += "null";
    } else {
      append_value_text(values, off + k, out);
    }
  }
  out += "]";
}

void append_value_text(const Array& a, int64_t i, std::string& out) {
  if (a.is_null(i)) return;
  const DataType& t = *a.type();
  switch (t.id()) {
    case Type::Null:
      return;
    case Type::Boolean:
      out += a.as<BooleanArray>().value(i) ? "true" : "false";
      return;
    case Type::Int8:
      out += std::to_string(a.as<Int8Array>().value(i));
      return;
    case Type::Int16:
      out += std::to_string(a.as<Int16Array>().value(i));
      return;
    case Type::Int32:
      out += std::to_string(a.as<Int32Array>().value(i));
      return;
    case Type::Int64:
      out += std::to_string(a.as<Int64Array>().value(i));
      return;
    case Type::UInt8:
      out += std::to_string(a.as<UInt8Array>().value(i));
      return;
    case Type::UInt16:
      out += std::to_string(a.as<UInt16Array>().value(i));
      return;
    case Type::UInt32:
      out += std::to_string(a.as<UInt32Array>().value(i));
      return;
    case Type::UInt64:
      out += std::to_string(a.as<UInt64Array>().value(i));
      return;
    case Type::Float16:
      out += format_float32(half_to_float(a.as<Float16Array>().value(i)));
      return;
    case Type::Float32:
      out += format_float32(a.as<Float32Array>().value(i));
      return;
    case Type::Float64:
      out += format_float(a.as<Float64Array>().value(i));
      return;
    case Type::Decimal32:
      out += format_decimal(a.as<Decimal32Array>().value(i), t.scale());
      return;
    case Type::Decimal64:
      out += format_decimal(a.as<Decimal64Array>().value(i), t.scale());
      return;
    case Type::Decimal128:
      out += a.as<Decimal128Array>().format_value(i);
      return;
    case Type::Decimal256:
      out += a.as<Decimal256Array>().format_value(i);
      return;
    case Type::Date32:
      out += format_date32(a.as<Date32Array>().value(i));
      return;
    case Type::Date64:
      out += format_date64(a.as<Date64Array>().value(i));
      return;
    case Type::Time32:
      out += format_time(a.as<Time32Array>().value(i), t.unit());
      return;
    case Type::Time64:
      out += format_time(a.as<Time64Array>().value(i), t.unit());
      return;
    case Type::Timestamp:
      out += format_timestamp(a.as<TimestampArray>().value(i), t.unit(), t.timezone());
      return;
    case Type::Duration:
      out += format_duration(a.as<DurationArray>().value(i), t.unit());
      return;
    case Type::Interval:
      switch (t.interval_unit()) {
        case IntervalUnit::YearMonth:
          out += format_interval(a.as<IntervalYearMonthArray>().value(i), 0, 0);
          return;
        case IntervalUnit::DayTime: {
          auto v = a.as<IntervalDayTimeArray>().value(i);
          out += format_interval(0, v.days, int64_t{v.milliseconds} * 1000000);
          return;
        }
        case IntervalUnit::MonthDayNano: {
          auto v = a.as<IntervalMonthDayNanoArray>().value(i);
          out += format_interval(v.months, v.days, v.nanoseconds);
          return;
        }
      }
      return;
    case Type::Utf8:
      out += a.as<StringArray>().value(i);
      return;
    case Type::LargeUtf8:
      out += a.as<LargeStringArray>().value(i);
      return;
    case Type::Utf8View:
      out += a.as<BinaryViewArray>().value(i);
      return;
    case Type::Binary:
      append_hex(a.as<BinaryArray>().value(i), out);
      return;
    case Type::LargeBinary:
      append_hex(a.as<LargeBinaryArray>().value(i), out);
      return;
    case Type::BinaryView:
      append_hex(a.as<BinaryViewArray>().value(i), out);
      return;
    case Type::FixedSizeBinary:
      append_hex(a.as<FixedSizeBinaryArray>().value(i), out);
      return;
    case Type::List: {
      auto& l = a.as<ListArray>();
      append_nested(*l.values(), l.value_offset(i), l.value_length(i), out);
      return;
    }
    case Type::LargeList: {
      auto& l = a.as<LargeListArray>();
      append_nested(*l.values(), l.value_offset(i), l.value_length(i), out);
      return;
    }
    case Type::ListView:
    case Type::LargeListView: {
      auto& l = a.as<ListViewArray>();
      append_nested(*l.values(), l.value_offset(i), l.value_length(i), out);
      return;
    }
    case Type::FixedSizeList: {
      auto& l = a.as<FixedSizeListArray>();
      append_nested(*l.values(), l.value_offset(i), l.list_size(), out);
      return;
    }
    case Type::Struct: {
      auto& s = a.as<StructArray>();
      out += "{";
      for (int k = 0; k < s.num_fields(); ++k) {
        if (k) out += ", ";
        out += t.field(k)->name();
        out += ": ";
        auto& c = *s.fields_unsliced()[static_cast<size_t>(k)];
        if (c.is_null(s.offset() + i)) {
          out += "null";
        } else {
          append_value_text(c, s.offset() + i, out);
        }
      }
      out += "}";
      return;
    }
    case Type::Map: {
      auto& m = a.as<MapArray>();
      out += "{";
      int64_t off = m.value_offset(i);
      for (int64_t k = 0; k < m.value_length(i); ++k) {
        if (k) out += ", ";
        append_value_text(*m.keys(), off + k, out);
        out += ": ";
        if (m.items()->is_null(off + k)) {
          out += "null";
        } else {
          append_value_text(*m.items(), off + k, out);
        }
      }
      out += "}";
      return;
    }
    case Type::Dictionary: {
      auto& d = a.as<DictionaryArray>();
      append_value_text(*d.dictionary(), d.index(i), out);
      return;
    }
    case Type::RunEndEncoded: {
      auto& r = a.as<RunEndEncodedArray>();
      append_value_text(*r.values(), r.physical_index(i), out);
      return;
    }
  }
}

std::string format_value(const Array& array, int64_t i) {
  std::string s;
  append_value_text(array, i, s);
  return s;
}

}  // namespace arrow
