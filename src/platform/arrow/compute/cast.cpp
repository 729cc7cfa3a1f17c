#include "platform/arrow/compute/cast.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/display.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

Int128 pow10_128(int k) {
  Int128 v = 1;
  for (int i = 0; i < k; ++i) v *= 10;
  return v;
}

// Largest magnitude a decimal of this precision holds, plus one.
Int128 precision_bound(int32_t precision) { return pow10_128(std::min(precision, 38)); }

bool fits_precision(Int128 v, int32_t precision) {
  Int128 b = precision_bound(precision);
  return v < b && v > -b;
}

[[noreturn]] void cast_value_error(const Array& src, int64_t i, const DataType& to) {
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262 only.
  const char* range = to.id() == Type::Timestamp && to.unit() == TimeUnit::Nanosecond
                          ? " (a timestamp lies between 1677-09-21 00:12:43.145224192 and 2262-04-11 23:47:16.854775807)"
                          : "";
  if (is_string_like(src.type_id())) {
    fail_cast("Cannot cast string '{}' to value of {} type{}", format_value(src, i), to.to_string(), range);
  }
  fail_cast("Can't cast value {} to type {}{}", format_value(src, i), to.to_string(), range);
}

// Element-wise cast into fixed-width values of C type Out; f(i, out) returns false
// for a value that cannot be converted.
template <class Out, class F>
ArrayPtr map_fixed(const Array& src, const DataTypePtr& to, const CastOptions& opt, F&& f) {
  int64_t n = src.length();
  auto values = Buffer::allocate(n * static_cast<int64_t>(sizeof(Out)));
  Out* o = values->mutable_data_as<Out>();
  // Validity starts as the source's; values that fail clear their bit.
  auto validity = Buffer::allocate(bit_util::bytes_for_bits(n));
  uint8_t* v = validity->mutable_data();
  int64_t nulls = src.null_count();
  if (src.null_bitmap_data()) {
    bit_util::copy_bits(src.null_bitmap_data(), src.offset(), n, v, 0);
  } else if (src.type_id() == Type::Null) {
    nulls = n;
  } else {
    bit_util::set_bits_to(v, 0, n, true);
  }
  bool check = nulls > 0;
  for (int64_t i = 0; i < n; ++i) {
    if (check && !bit_util::get_bit(v, i)) continue;
    if (!f(i, o[i])) {
      if (!opt.safe) cast_value_error(src, i, *to);
      o[i] = Out{};
      bit_util::clear_bit(v, i);
      ++nulls;
    }
  }
  return make_array(ArrayData::make(to, n, {nulls ? validity : nullptr, values}, nulls));
}

// Element-wise cast into text or binary; f(i, out) appends to out.
template <class F>
ArrayPtr map_binary(const Array& src, const DataTypePtr& to, const CastOptions& opt, F&& f) {
  auto b = make_builder(to);
  std::string s;
  int64_t n = src.length();
  b->reserve(n);
  auto append = [&](std::string_view v) {
    if (to->id() == Type::LargeUtf8 || to->id() == Type::LargeBinary) {
      static_cast<BaseBinaryBuilder<int64_t>*>(b.get())->append(v);
    } else {
      static_cast<BaseBinaryBuilder<int32_t>*>(b.get())->append(v);
    }
  };
  for (int64_t i = 0; i < n; ++i) {
    if (src.is_null(i)) {
      b->append_null();
      continue;
    }
    s.clear();
    if (f(i, s)) {
      append(s);
    } else {
      if (!opt.safe) cast_value_error(src, i, *to);
      b->append_null();
    }
  }
  return b->finish();
}

// ---- reading numbers of any numeric type

template <class T>
const T* raw(const Array& a) {
  return a.as<PrimitiveArray<T>>().raw_values();
}

// Calls f with a typed pointer to the values of an integer, float or Boolean array.
template <class F>
auto visit_numeric(const Array& a, F&& f) {
  switch (a.type_id()) {
    case Type::Int8:
      return f(raw<int8_t>(a));
    case Type::Int16:
      return f(raw<int16_t>(a));
    case Type::Int32:
      return f(raw<int32_t>(a));
    case Type::Int64:
      return f(raw<int64_t>(a));
    case Type::UInt8:
      return f(raw<uint8_t>(a));
    case Type::UInt16:
      return f(raw<uint16_t>(a));
    case Type::UInt32:
      return f(raw<uint32_t>(a));
    case Type::UInt64:
      return f(raw<uint64_t>(a));
    case Type::Float32:
      return f(raw<float>(a));
    case Type::Float64:
      return f(raw<double>(a));
    default:
      fail_cast("not a numeric array: {}", a.type()->to_string());
  }
}

template <class To, class From>
bool convert_number(From v, To& out) {
  if constexpr (std::is_floating_point_v<To>) {
    out = static_cast<To>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return false;
    // Truncate toward zero; the bounds are exact powers of two.
    long double t = std::trunc(static_cast<long double>(v));
    if (t < static_cast<long double>(std::numeric_limits<To>::min()) ||
        t >= static_cast<long double>(std::numeric_limits<To>::max()) + 1.0L) {
      return false;
    }
    out = static_cast<To>(t);
    return true;
  } else {
    if (!std::in_range<To>(v)) return false;
    out = static_cast<To>(v);
    return true;
  }
}

template <class To>
ArrayPtr numeric_to(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  if (src.type_id() == Type::Float16) {
    const uint16_t* p = raw<uint16_t>(src);
    return map_fixed<To>(src, to, opt, [&](int64_t i, To& o) { return convert_number<To>(half_to_float(p[i]), o); });
  }
  return visit_numeric(src, [&](auto* p) {
    // Fast path: no value can fail.
    return map_fixed<To>(src, to, opt, [&](int64_t i, To& o) { return convert_number<To>(p[i], o); });
  });
}

ArrayPtr numeric_to_numeric(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  switch (to->id()) {
    case Type::Int8:
      return numeric_to<int8_t>(src, to, opt);
    case Type::Int16:
      return numeric_to<int16_t>(src, to, opt);
    case Type::Int32:
      return numeric_to<int32_t>(src, to, opt);
    case Type::Int64:
      return numeric_to<int64_t>(src, to, opt);
    case Type::UInt8:
      return numeric_to<uint8_t>(src, to, opt);
    case Type::UInt16:
      return numeric_to<uint16_t>(src, to, opt);
    case Type::UInt32:
      return numeric_to<uint32_t>(src, to, opt);
    case Type::UInt64:
      return numeric_to<uint64_t>(src, to, opt);
    case Type::Float32:
      return numeric_to<float>(src, to, opt);
    case Type::Float64:
      return numeric_to<double>(src, to, opt);
    case Type::Float16: {
      auto f = numeric_to<float>(src, float32(), opt);
      const float* p = raw<float>(*f);
      return map_fixed<uint16_t>(*f, to, opt, [&](int64_t i, uint16_t& o) {
        o = float_to_half(p[i]);
        return true;
      });
    }
    default:
      fail_cast("Casting from {} to {} not supported", src.type()->to_string(), to->to_string());
  }
}

// ---- decimals as 128-bit integers

Int128 decimal_at(const Array& a, int64_t i) {
  switch (a.type_id()) {
    case Type::Decimal32:
      return a.as<Decimal32Array>().value(i);
    case Type::Decimal64:
      return a.as<Decimal64Array>().value(i);
    case Type::Decimal128:
      return a.as<Decimal128Array>().value(i);
    default: {
      // Decimal256: values that fit 128 bits.
      const uint8_t* p = a.as<Decimal256Array>().value_bytes(i);
      Int128 v;
      std::memcpy(&v, p, 16);
      return v;
    }
  }
}

bool decimal256_fits_128(const Array& a, int64_t i) {
  const uint8_t* p = a.as<Decimal256Array>().value_bytes(i);
  uint8_t ext = (p[15] & 0x80) ? 0xFF : 0;
  for (int k = 16; k < 32; ++k) {
    if (p[k] != ext) return false;
  }
  return true;
}

bool div_round(Int128 v, Int128 d, Int128& out) {
  Int128 q = v / d, r = v % d;
  Int128 r2 = r < 0 ? -r : r;
  if (r2 * 2 >= d) q += v < 0 ? -1 : 1;
  out = q;
  return true;
}

bool mul_checked(Int128 a, Int128 b, Int128& out) { return !__builtin_mul_overflow(a, b, &out); }

bool rescale(Int128 v, int32_t from_scale, int32_t to_scale, Int128& out) {
  if (to_scale == from_scale) {
    out = v;
    return true;
  }
  if (to_scale > from_scale) {
    if (to_scale - from_scale > 38) return v == 0 ? (out = 0, true) : false;
    return mul_checked(v, pow10_128(to_scale - from_scale), out);
  }
  if (from_scale - to_scale > 38) {
    out = 0;
    return true;
  }
  return div_round(v, pow10_128(from_scale - to_scale), out);
}

template <class F>
ArrayPtr store_decimal(const Array& src, const DataTypePtr& to, const CastOptions& opt, F&& f) {
  int32_t p = to->precision();
  auto checked = [&](int64_t i, Int128& v) { return f(i, v) && fits_precision(v, p); };
  switch (to->id()) {
    case Type::Decimal32:
      return map_fixed<int32_t>(src, to, opt, [&](int64_t i, int32_t& o) {
        Int128 v;
        if (!checked(i, v) || !std::in_range<int32_t>(static_cast<int64_t>(v))) return false;
        o = static_cast<int32_t>(v);
        return true;
      });
    case Type::Decimal64:
      return map_fixed<int64_t>(src, to, opt, [&](int64_t i, int64_t& o) {
        Int128 v;
        if (!checked(i, v) || v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
          return false;
        }
        o = static_cast<int64_t>(v);
        return true;
      });
    case Type::Decimal128:
      return map_fixed<Int128>(src, to, opt, [&](int64_t i, Int128& o) { return checked(i, o); });
    case Type::Decimal256: {
      struct D256 {
        uint8_t b[32];
      };
      return map_fixed<D256>(src, to, opt, [&](int64_t i, D256& o) {
        Int128 v;
        // Values are held in 128 bits; precisions below 39 digits are checked.
        if (!f(i, v) || (p <= 38 && !fits_precision(v, p))) return false;
        std::memcpy(o.b, &v, 16);
        std::memset(o.b + 16, v < 0 ? 0xFF : 0, 16);
        return true;
      });
    }
    default:
      fail_cast("not a decimal type: {}", to->to_string());
  }
}

ArrayPtr to_decimal(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  int32_t s = to->scale();
  Type from = src.type_id();
  if (is_decimal(from)) {
    int32_t fs = src.type()->scale();
    bool wide = from == Type::Decimal256;
    return store_decimal(src, to, opt, [&](int64_t i, Int128& v) {
      if (wide && !decimal256_fits_128(src, i)) return false;
      return rescale(decimal_at(src, i), fs, s, v);
    });
  }
  if (is_integer(from)) {
    return visit_numeric(src, [&](auto* p) {
      return store_decimal(src, to, opt, [&, p](int64_t i, Int128& v) {
        if (s >= 0) return mul_checked(static_cast<Int128>(p[i]), pow10_128(s), v);
        return div_round(static_cast<Int128>(p[i]), pow10_128(-s), v);
      });
    });
  }
  if (is_floating(from)) {
    auto f64 = numeric_to_numeric(src, float64(), opt);
    const double* p = raw<double>(*f64);
    // The float times 10^scale rounded in double arithmetic, half away from zero: 140.45
    // (held as 140.4499999...) becomes 140.5 at scale 1, the decimal its text shows, as
    // other engines give it.
    const double factor = std::pow(10.0, s);
    return store_decimal(*f64, to, opt, [&](int64_t i, Int128& v) {
      double x = std::round(p[i] * factor);
      if (!std::isfinite(x) || std::fabs(x) >= 1.7e38) return false;
      v = static_cast<Int128>(x);
      return true;
    });
  }
  if (is_string_like(from)) {
    ArrayPtr plain = from == Type::Utf8View ? cast(src, utf8()) : nullptr;
    const Array& a = plain ? *plain : src;
    return store_decimal(a, to, opt, [&](int64_t i, Int128& v) {
      std::string_view t =
          a.type_id() == Type::LargeUtf8 ? a.as<LargeStringArray>().value(i) : a.as<StringArray>().value(i);
      return parse_decimal(t, 76, s, &v);
    });
  }
  fail_cast("Casting from {} to {} not supported", src.type()->to_string(), to->to_string());
}

// Reads decimal text ("-12.5", "125e-1") as the nearest F; false past F's range.
template <class F>
bool read_float(const std::string& text, F& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec == std::errc{}) return std::isfinite(out);
  if constexpr (std::is_same_v<F, float>) {
    // Below the smallest Float32: through the double, which holds every such value.
    double d;
    if (r.ec == std::errc::result_out_of_range &&
        std::from_chars(text.data(), text.data() + text.size(), d).ec == std::errc{} && std::fabs(d) < 1) {
      out = static_cast<float>(d);
      return true;
    }
  }
  return false;
}

// The float nearest a decimal unscaled * 10^-scale (ties to even). When the
// unscaled value and the power of ten are both exact in F, one IEEE division or
// multiplication rounds correctly; otherwise the decimal text is read, which
// rounds correctly too (dividing in long double would round twice). Values that do
// not fit F fail.
template <class F>
bool decimal_to_float(Int128 unscaled, int32_t scale, F& out) {
  constexpr int kMantissa = std::numeric_limits<F>::digits;        // 24 or 53
  constexpr int kExactPow10 = std::is_same_v<F, float> ? 10 : 22;  // 5^k < 2^digits
  Int128 mag = unscaled < 0 ? -unscaled : unscaled;
  static constexpr auto kPow10 = [] {
    std::array<F, kExactPow10 + 1> t{};
    t[0] = 1;
    for (size_t k = 1; k < t.size(); ++k) t[k] = t[k - 1] * 10;
    return t;
  }();
  if (mag <= (Int128(1) << kMantissa) && scale >= -kExactPow10 && scale <= kExactPow10) {
    F p = kPow10[static_cast<size_t>(scale < 0 ? -scale : scale)];
    F v = static_cast<F>(unscaled);
    out = scale >= 0 ? v / p : v * p;
    return true;
  }
  std::string text = format_decimal(unscaled, 0);
  text += 'e';
  text += std::to_string(-static_cast<int64_t>(scale));
  return read_float(text, out);
}

template <class F>
ArrayPtr decimal_to_float_array(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  int32_t s = src.type()->scale();
  bool wide = src.type_id() == Type::Decimal256;
  return map_fixed<F>(src, to, opt, [&](int64_t i, F& o) {
    if (wide && !decimal256_fits_128(src, i)) {
      // Past 128 bits: the exact text of the value.
      return read_float(src.as<Decimal256Array>().format_value(i), o);
    }
    return decimal_to_float<F>(decimal_at(src, i), s, o);
  });
}

// Decimal to integer: rounds half away from zero (2.5 -> 3, -2.5 -> -3); a value
// out of range fails, and the error names the rounded value.
template <class Out>
ArrayPtr decimal_to_integer(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  int32_t s = src.type()->scale();
  bool wide = src.type_id() == Type::Decimal256;
  return map_fixed<Out>(src, to, opt, [&](int64_t i, Out& o) {
    if (wide && !decimal256_fits_128(src, i)) return false;
    Int128 v;
    if (!rescale(decimal_at(src, i), s, 0, v)) return false;
    if (v < static_cast<Int128>(std::numeric_limits<Out>::min()) ||
        v > static_cast<Int128>(std::numeric_limits<Out>::max())) {
      if (!opt.safe) fail_cast("Can't cast value {} to type {}", format_decimal(v, 0), to->to_string());
      return false;
    }
    o = static_cast<Out>(v);
    return true;
  });
}

ArrayPtr decimal_to_number(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  switch (to->id()) {
    case Type::Float64:
      return decimal_to_float_array<double>(src, to, opt);
    case Type::Float32:
      return decimal_to_float_array<float>(src, to, opt);
    case Type::Int8:
      return decimal_to_integer<int8_t>(src, to, opt);
    case Type::Int16:
      return decimal_to_integer<int16_t>(src, to, opt);
    case Type::Int32:
      return decimal_to_integer<int32_t>(src, to, opt);
    case Type::Int64:
      return decimal_to_integer<int64_t>(src, to, opt);
    case Type::UInt8:
      return decimal_to_integer<uint8_t>(src, to, opt);
    case Type::UInt16:
      return decimal_to_integer<uint16_t>(src, to, opt);
    case Type::UInt32:
      return decimal_to_integer<uint32_t>(src, to, opt);
    case Type::UInt64:
      return decimal_to_integer<uint64_t>(src, to, opt);
    default:
      // Float16 and the like: through Float32.
      return numeric_to_numeric(*decimal_to_float_array<float>(src, float32(), opt), to, opt);
  }
}

// ---- text parsing

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

template <class T>
bool parse_number(std::string_view t, T& out) {
  if (t.empty()) return false;
  if constexpr (std::is_floating_point_v<T>) {
    std::string_view u = t;
    bool neg = false;
    if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
      neg = u[0] == '-';
      u.remove_prefix(1);
    }
    if (iequals(u, "nan")) {
      out = std::numeric_limits<T>::quiet_NaN();
      return true;
    }
    if (iequals(u, "inf") || iequals(u, "infinity")) {
      out = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
      return true;
    }
    if (t[0] == '+') t.remove_prefix(1);
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
  } else {
    if (t[0] == '+') t.remove_prefix(1);
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
  }
}

bool parse_bool(std::string_view t, bool& out) {
  for (auto s : {"true", "t", "yes", "y", "on", "1"}) {
    if (iequals(t, s)) return out = true, true;
  }
  for (auto s : {"false", "f", "no", "n", "off", "0"}) {
    if (iequals(t, s)) return out = false, true;
  }
  return false;
}

bool digits(std::string_view t, size_t pos, size_t n, int64_t& out) {
  if (pos + n > t.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  out = v;
  return true;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD" at the start of t; sets consumed.
bool parse_date_prefix(std::string_view t, int64_t& days, size_t& consumed) {
  size_t p = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    p = 1;
  }
  size_t y_end = p;
  while (y_end < t.size() && t[y_end] >= '0' && t[y_end] <= '9') ++y_end;
  if (y_end - p < 4 || y_end - p > 6) return false;
  int64_t y, m, d;
  if (!digits(t, p, y_end - p, y)) return false;
  if (neg) y = -y;
  if (y_end >= t.size() || t[y_end] != '-') return false;
  if (!digits(t, y_end + 1, 2, m) || y_end + 3 >= t.size() || t[y_end + 3] != '-') return false;
  if (!digits(t, y_end + 4, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(m))) return false;
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  consumed = y_end + 6;
  return true;
}

// "HH:MM[:SS[.fffffffff]]" at the start of t, as nanoseconds of the day.
bool parse_time_prefix(std::string_view t, int64_t& nanos, size_t& consumed) {
  int64_t h, m, s = 0, frac = 0;
  if (!digits(t, 0, 2, h) || t.size() < 5 || t[2] != ':' || !digits(t, 3, 2, m)) return false;
  size_t p = 5;
  if (p < t.size() && t[p] == ':') {
    if (!digits(t, p + 1, 2, s)) return false;
    p += 3;
    if (p < t.size() && t[p] == '.') {
      ++p;
      int n = 0;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
        if (n < 9) {
          frac = frac * 10 + (t[p] - '0');
          ++n;
        }
        ++p;
      }
      if (n == 0) return false;
      for (; n < 9; ++n) frac *= 10;
    }
  }
  if (h > 23 || m > 59 || s > 60) return false;
  nanos = ((h * 60 + m) * 60 + s) * 1000000000 + frac;
  consumed = p;
  return true;
}

std::string_view text_at(const Array& a, int64_t i) {
  switch (a.type_id()) {
    case Type::LargeUtf8:
    case Type::LargeBinary:
      return a.as<LargeStringArray>().value(i);
    case Type::Utf8View:
    case Type::BinaryView:
      return a.as<BinaryViewArray>().value(i);
    default:
      return a.as<StringArray>().value(i);
  }
}

bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > n) return false;
    uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(len);
  }
  return true;
}

ArrayPtr from_string(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  auto num = [&]<class T>(T) {
    return map_fixed<T>(src, to, opt, [&](int64_t i, T& o) { return parse_number<T>(text_at(src, i), o); });
  };
  switch (to->id()) {
    case Type::Int8:
      return num(int8_t{});
    case Type::Int16:
      return num(int16_t{});
    case Type::Int32:
      return num(int32_t{});
    case Type::Int64:
      return num(int64_t{});
    case Type::UInt8:
      return num(uint8_t{});
    case Type::UInt16:
      return num(uint16_t{});
    case Type::UInt32:
      return num(uint32_t{});
    case Type::UInt64:
      return num(uint64_t{});
    case Type::Float32:
      return num(float{});
    case Type::Float64:
      return num(double{});
    case Type::Float16:
      return map_fixed<uint16_t>(src, to, opt, [&](int64_t i, uint16_t& o) {
        float f;
        if (!parse_number<float>(text_at(src, i), f)) return false;
        o = float_to_half(f);
        return true;
      });
    case Type::Boolean: {
      BooleanBuilder b;
      for (int64_t i = 0; i < src.length(); ++i) {
        bool v;
        if (src.is_null(i)) {
          b.append_null();
        } else if (parse_bool(text_at(src, i), v)) {
          b.append(v);
        } else {
          if (!opt.safe) cast_value_error(src, i, *to);
          b.append_null();
        }
      }
      return b.finish();
    }
    case Type::Decimal32:
    case Type::Decimal64:
    case Type::Decimal128:
    case Type::Decimal256:
      return to_decimal(src, to, opt);
    case Type::Date32:
      return map_fixed<int32_t>(src, to, opt, [&](int64_t i, int32_t& o) { return parse_date32(text_at(src, i), &o); });
    case Type::Date64:
      return map_fixed<int64_t>(src, to, opt, [&](int64_t i, int64_t& o) {
        int32_t d;
        if (!parse_date32(text_at(src, i), &d)) return false;
        o = static_cast<int64_t>(d) * kSecondsPerDay * 1000;
        return true;
      });
    case Type::Timestamp:
      return map_fixed<int64_t>(
          src, to, opt, [&](int64_t i, int64_t& o) { return parse_timestamp(text_at(src, i), to->unit(), &o); });
    case Type::Time32:
      return map_fixed<int32_t>(src, to, opt, [&](int64_t i, int32_t& o) {
        int64_t v;
        if (!parse_time(text_at(src, i), to->unit(), &v)) return false;
        o = static_cast<int32_t>(v);
        return true;
      });
    case Type::Time64:
      return map_fixed<int64_t>(src, to, opt,
                                [&](int64_t i, int64_t& o) { return parse_time(text_at(src, i), to->unit(), &o); });
    case Type::Duration:
      return map_fixed<int64_t>(src, to, opt, [&](int64_t i, int64_t& o) { return parse_number(text_at(src, i), o); });
    case Type::Utf8:
    case Type::LargeUtf8:
    case Type::Binary:
    case Type::LargeBinary: {
      bool check = is_string_like(to->id()) && !is_string_like(src.type_id());
      return map_binary(src, to, opt, [&](int64_t i, std::string& o) {
        std::string_view v = text_at(src, i);
        if (check && !valid_utf8(v)) return false;
        o.append(v);
        return true;
      });
    }
    case Type::FixedSizeBinary: {
      FixedSizeBinaryBuilder b(to);
      for (int64_t i = 0; i < src.length(); ++i) {
        if (src.is_null(i)) {
          b.append_null();
          continue;
        }
        std::string_view v = text_at(src, i);
        if (static_cast<int64_t>(v.size()) == to->byte_width()) {
          b.append(v);
        } else {
          if (!opt.safe) {
            fail_cast("Failed to cast binary of length {} to FixedSizeBinary({})", v.size(), to->byte_width());
          }
          b.append_null();
        }
      }
      return b.finish();
    }
    default:
      fail_cast("Casting from {} to {} not supported", src.type()->to_string(), to->to_string());
  }
}

// ---- temporal values as 64-bit integers

int64_t temporal_i64(const Array& a, int64_t i) {
  return a.type()->byte_size() == 4 ? a.as<Int32Array>().value(i) : a.as<Int64Array>().value(i);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// value in unit `from` to unit `to` (floor when coarsening).
bool convert_unit(int64_t v, int64_t from_per_sec, int64_t to_per_sec, int64_t& out) {
  if (from_per_sec == to_per_sec) {
    out = v;
    return true;
  }
  if (to_per_sec > from_per_sec) return !__builtin_mul_overflow(v, to_per_sec / from_per_sec, &out);
  out = floor_div(v, from_per_sec / to_per_sec);
  return true;
}

// Units per second of a temporal type's values (dates count days and milliseconds).
int64_t per_second(const DataType& t) {
  switch (t.id()) {
    case Type::Date64:
      return 1000;
    case Type::Time32:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
      return time_unit_per_second(t.unit());
    default:
      return 1;
  }
}

template <class F>
ArrayPtr store_i64(const Array& src, const DataTypePtr& to, const CastOptions& opt, F&& f) {
  if (to->byte_size() == 4) {
    return map_fixed<int32_t>(src, to, opt, [&](int64_t i, int32_t& o) {
      int64_t v;
      if (!f(i, v) || !std::in_range<int32_t>(v)) return false;
      o = static_cast<int32_t>(v);
      return true;
    });
  }
  return map_fixed<int64_t>(src, to, opt, [&](int64_t i, int64_t& o) { return f(i, o); });
}

ArrayPtr temporal_cast(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  const DataType& from = *src.type();
  Type f = from.id(), t = to->id();
  int64_t fp = per_second(from), tp = per_second(*to);
  // Same physical integers under another tag.
  auto same_unit = [&](int64_t i, int64_t& o) {
    o = temporal_i64(src, i);
    return true;
  };
  auto unit_change = [&](int64_t i, int64_t& o) { return convert_unit(temporal_i64(src, i), fp, tp, o); };
  bool instant_from = f == Type::Timestamp || f == Type::Date32 || f == Type::Date64;
  bool instant_to = t == Type::Timestamp || t == Type::Date32 || t == Type::Date64;
  if (f == Type::Timestamp && t == Type::Timestamp && tp >= fp && tp % fp == 0) {
    // To the same or a finer unit: a multiplication a value over the raw values. A
    // value that overflows (perhaps in a null row's slot) takes the road below, which
    // tells it from a null.
    const int64_t n = src.length(), k = tp / fp;
    const int64_t* in = src.as<Int64Array>().raw_values();
    auto values = Buffer::allocate_for_overwrite(n * static_cast<int64_t>(sizeof(int64_t)));
    int64_t* o = values->mutable_data_as<int64_t>();
    bool overflow = false;
    for (int64_t i = 0; i < n; ++i) overflow |= __builtin_mul_overflow(in[i], k, &o[i]);
    if (!overflow) {
      BufferPtr validity;
      if (src.null_count() > 0 && src.null_bitmap_data()) {
        validity = Buffer::allocate(bit_util::bytes_for_bits(n));
        bit_util::copy_bits(src.null_bitmap_data(), src.offset(), n, validity->mutable_data(), 0);
      }
      if (src.null_count() == 0 || validity) return make_array(ArrayData::make(to, n, {validity, values}, src.null_count()));
    }
  }
  if (instant_from && instant_to) {
    // Through the source's value in its unit, with dates as days.
    return store_i64(src, to, opt, [&](int64_t i, int64_t& o) {
      int64_t v = temporal_i64(src, i);
      if (f == Type::Date32) {
        if (__builtin_mul_overflow(v, kSecondsPerDay, &v)) return false;
        if (t == Type::Date32) return o = temporal_i64(src, i), true;
        return convert_unit(v, 1, tp, o);
      }
      if (t == Type::Date32) {
        o = floor_div(v, fp * kSecondsPerDay);
        return true;
      }
      if (t == Type::Date64) {
        int64_t days = floor_div(v, fp * kSecondsPerDay);
        return !__builtin_mul_overflow(days, kSecondsPerDay * 1000, &o);
      }
      return convert_unit(v, fp, tp, o);
    });
  }
  if ((f == Type::Time32 || f == Type::Time64) && (t == Type::Time32 || t == Type::Time64)) {
    return store_i64(src, to, opt, unit_change);
  }
  if (f == Type::Timestamp && (t == Type::Time32 || t == Type::Time64)) {
    return store_i64(src, to, opt, [&](int64_t i, int64_t& o) {
      int64_t v = temporal_i64(src, i);
      int64_t day = fp * kSecondsPerDay;
      int64_t tod = v - floor_div(v, day) * day;
      return convert_unit(tod, fp, tp, o);
    });
  }
  if (f == Type::Duration && t == Type::Duration) return store_i64(src, to, opt, unit_change);
  (void)same_unit;
  fail_cast("Casting from {} to {} not supported", from.to_string(), to->to_string());
}

// Integer <-> temporal: the integers are the temporal type's stored values.
ArrayPtr integer_temporal(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  if (is_temporal(to->id())) {
    auto phys = numeric_to_numeric(src, to->byte_size() == 4 ? int32() : int64(), opt);
    auto d = std::make_shared<ArrayData>(*phys->data());
    d->type = to;
    return make_array(std::move(d));
  }
  // temporal -> integer
  auto d = std::make_shared<ArrayData>(*src.data());
  d->type = src.type()->byte_size() == 4 ? int32() : int64();
  return numeric_to_numeric(*make_array(std::move(d)), to, opt);
}

ArrayPtr with_type(const Array& src, const DataTypePtr& to) {
  auto d = std::make_shared<ArrayData>(*src.data());
  d->type = to;
  return make_array(std::move(d));
}

// ---- nested

ArrayPtr rebuild_list(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  // Rows as (offset, length) into a child array.
  const Array* child = nullptr;
  auto row = [&](int64_t i, int64_t& off, int64_t& len) {
    switch (src.type_id()) {
      case Type::List:
      case Type::Map: {
        auto& l = src.as<ListArray>();
        off = l.value_offset(i), len = l.value_length(i);
        break;
      }
      case Type::LargeList: {
        auto& l = src.as<LargeListArray>();
        off = l.value_offset(i), len = l.value_length(i);
        break;
      }
      case Type::FixedSizeList: {
        auto& l = src.as<FixedSizeListArray>();
        off = l.value_offset(i), len = l.list_size();
        break;
      }
      default: {
        auto& l = src.as<ListViewArray>();
        off = l.value_offset(i), len = l.value_length(i);
      }
    }
  };
  switch (src.type_id()) {
    case Type::List:
    case Type::Map:
      child = src.as<ListArray>().values().get();
      break;
    case Type::LargeList:
      child = src.as<LargeListArray>().values().get();
      break;
    case Type::FixedSizeList:
      child = src.as<FixedSizeListArray>().values().get();
      break;
    default:
      child = src.as<ListViewArray>().values().get();
  }
  int64_t n = src.length();
  // Gather the child positions of the output rows; null rows and (safe mode) rows
  // that do not fit become nulls. While the positions follow each other (rows back
  // to back, none null: a batch of vectors) they are kept as one run, which is a
  // slice of the child rather than a gather; they are listed once they do not.
  std::vector<int64_t> positions;
  int64_t run_start = 0;
  int64_t run_length = 0;
  bool listed = false;
  auto add_positions = [&](int64_t from, int64_t count) {
    if (!listed && from >= 0 && (run_length == 0 || from == run_start + run_length)) {
      if (run_length == 0) run_start = from;
      run_length += count;
      return;
    }
    if (!listed) {
      listed = true;
      positions.reserve(static_cast<size_t>(run_length + count));
      for (int64_t k = 0; k < run_length; ++k) positions.push_back(run_start + k);
    }
    for (int64_t k = 0; k < count; ++k) positions.push_back(from < 0 ? -1 : from + k);
  };
  auto position_count = [&] { return listed ? static_cast<int64_t>(positions.size()) : run_length; };
  BitmapBuilder validity;
  int64_t nulls = 0;
  BufferBuilder offsets;
  bool large = to->id() == Type::LargeList;
  bool fixed = to->id() == Type::FixedSizeList;
  int32_t size = fixed ? to->list_size() : 0;
  auto push_offset = [&] {
    if (large) {
      offsets.append_value(position_count());
    } else if (!fixed) {
      if (position_count() > std::numeric_limits<int32_t>::max()) {
        fail_cast("list of {} elements exceeds the offset range of {}", position_count(), to->to_string());
      }
      offsets.append_value(static_cast<int32_t>(position_count()));
    }
  };
  push_offset();
  for (int64_t i = 0; i < n; ++i) {
    int64_t off = 0, len = 0;
    bool valid = src.is_valid(i);
    if (valid) row(i, off, len);
    if (valid && fixed && len != size) {
      if (!opt.safe) fail_cast("Cannot cast to FixedSizeList({}): value at index {} has length {}", size, i, len);
      valid = false;
    }
    validity.append(valid);
    if (!valid) {
      ++nulls;
      if (fixed && size > 0) add_positions(-1, size);
    } else if (len > 0) {
      add_positions(off, len);
    }
    push_offset();
  }
  // The whole child in order is the child itself; any other run is gathered.
  const bool whole = !listed && run_start == 0 && run_length == child->length() && child->offset() == 0;
  if (!whole && !listed) {
    positions.reserve(static_cast<size_t>(run_length));
    for (int64_t k = 0; k < run_length; ++k) positions.push_back(run_start + k);
  }
  auto gathered = whole ? child->slice(0, run_length) : take_positions(*child, positions);
  auto cast_child = cast(*gathered, to->value_field()->type(), opt);
  if (!to->value_field()->nullable() && cast_child->null_count() > 0 && !fixed) {
    fail_cast("Cannot cast to {}: the non-nullable element field holds nulls", to->to_string());
  }
  auto v = validity.finish();
  std::vector<BufferPtr> bufs = {nulls ? v : nullptr};
  if (!fixed) bufs.push_back(offsets.finish());
  return make_array(ArrayData::make(to, n, std::move(bufs), {cast_child->data()}, nulls));
}

ArrayPtr struct_cast(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  auto& s = src.as<StructArray>();
  if (s.num_fields() != to->num_fields()) {
    fail_cast("Casting from {} to {} not supported: field counts differ", src.type()->to_string(), to->to_string());
  }
  std::vector<ArrayDataPtr> kids;
  for (int k = 0; k < s.num_fields(); ++k) kids.push_back(cast(*s.field(k), to->field(k)->type(), opt)->data());
  BufferPtr v;
  if (s.null_count() > 0) {
    v = Buffer::allocate(bit_util::bytes_for_bits(s.length()));
    bit_util::copy_bits(s.null_bitmap_data(), s.offset(), s.length(), v->mutable_data(), 0);
  }
  return make_array(ArrayData::make(to, s.length(), {v}, std::move(kids), s.null_count()));
}

ArrayPtr to_text(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  Type f = src.type_id();
  if (is_binary_like(f)) {
    return from_string(src, to, opt);
  }
  return map_binary(src, to, opt, [&](int64_t i, std::string& o) {
    append_value_text(src, i, o);
    return true;
  });
}

ArrayPtr run_end_decode(const Array& src) {
  auto& r = src.as<RunEndEncodedArray>();
  std::vector<int64_t> pos(static_cast<size_t>(r.length()));
  for (int64_t i = 0; i < r.length(); ++i) pos[static_cast<size_t>(i)] = r.physical_index(i);
  // Physical positions past the runs would be a malformed array.
  for (int64_t p : pos) {
    if (p >= r.values()->length()) fail_invalid("run-end encoded array shorter than its length");
  }
  return take_positions(*r.values(), pos);
}

ArrayPtr view_to_plain(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  auto& v = src.as<BinaryViewArray>();
  DataTypePtr plain = src.type_id() == Type::Utf8View ? utf8() : binary();
  auto b = make_builder(plain);
  auto* bb = static_cast<BaseBinaryBuilder<int32_t>*>(b.get());
  for (int64_t i = 0; i < v.length(); ++i) {
    if (v.is_null(i)) {
      bb->append_null();
    } else {
      bb->append(v.value(i));
    }
  }
  auto out = b->finish();
  return plain->equals(*to) ? out : cast(*out, to, opt);
}

}  // namespace

bool parse_date32(std::string_view text, int32_t* days) {
  int64_t d;
  size_t used;
  if (!parse_date_prefix(text, d, used) || used != text.size() || !std::in_range<int32_t>(d)) return false;
  *days = static_cast<int32_t>(d);
  return true;
}

bool parse_time(std::string_view text, TimeUnit unit, int64_t* value) {
  int64_t nanos;
  size_t used;
  if (!parse_time_prefix(text, nanos, used) || used != text.size()) return false;
  *value = nanos / (1000000000 / time_unit_per_second(unit));
  return true;
}

bool parse_timestamp(std::string_view text, TimeUnit unit, int64_t* value) {
  int64_t days;
  size_t p;
  if (!parse_date_prefix(text, days, p)) return false;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
  if (p < text.size()) {
    if (text[p] != 'T' && text[p] != 't' && text[p] != ' ') return false;
    size_t used;
    if (!parse_time_prefix(text.substr(p + 1), nanos, used)) return false;
    p += 1 + used;
    if (p < text.size()) {
      std::string_view z = text.substr(p);
      if (z == "Z" || z == "z") {
        p = text.size();
      } else if (z[0] == '+' || z[0] == '-') {
        int64_t h, m = 0;
        if (!digits(z, 1, 2, h)) return false;
        size_t q = 3;
        if (q < z.size() && z[q] == ':') ++q;
        if (q < z.size() && !digits(z, q, 2, m)) return false;
        if (q < z.size()) q += 2;
        if (q != z.size() || h > 23 || m > 59) return false;
        offset_seconds = (h * 3600 + m * 60) * (z[0] == '-' ? -1 : 1);
        p = text.size();
      } else {
        return false;
      }
    }
  }
  int64_t per = time_unit_per_second(unit);
  int64_t secs = days * kSecondsPerDay + nanos / 1000000000 - offset_seconds;
  int64_t v;
  if (__builtin_mul_overflow(secs, per, &v)) return false;
  v += (nanos % 1000000000) / (1000000000 / per);
  *value = v;
  return true;
}

bool parse_decimal(std::string_view t, int32_t precision, int32_t scale, Int128* value) {
  size_t p = 0;
  bool neg = false;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg = t[p++] == '-';
  Int128 mant = 0;
  int ndigits = 0, frac_digits = 0;
  bool seen_dot = false, any = false;
  int64_t exp = 0;
  bool round_up = false, dropped = false, dropped_nonzero = false;
  for (; p < t.size(); ++p) {
    char c = t[p];
    if (c >= '0' && c <= '9') {
      any = true;
      if (ndigits < 38) {
        mant = mant * 10 + (c - '0');
        if (mant != 0) ++ndigits;
        if (seen_dot) ++frac_digits;
      } else {
        // Digits past 38 significant ones: keep only their magnitude.
        if (!dropped) round_up = c >= '5';
        dropped = true;
        dropped_nonzero = dropped_nonzero || c != '0';
        if (!seen_dot) ++exp;
      }
    } else if (c == '.' && !seen_dot) {
      seen_dot = true;
    } else if (c == 'e' || c == 'E') {
      int64_t e;
      std::string_view rest = t.substr(p + 1);
      if (rest.empty() || !parse_number<int64_t>(rest, e) || e > 1000 || e < -1000) return false;
      exp += e;
      p = t.size();
      break;
    } else {
      return false;
    }
  }
  if (!any) return false;
  // value = mant * 10^(exp - frac_digits); wanted: value * 10^scale.
  int64_t shift = exp - frac_digits + scale;
  Int128 v = mant;
  if (shift > 0) {
    // More than 38 significant digits and a scale that keeps digits past them: the
    // value does not fit 128 bits exactly.
    if (dropped_nonzero) return false;
    if (shift > 38 && v != 0) return false;
    if (v != 0 && !mul_checked(v, pow10_128(static_cast<int>(shift)), v)) return false;
  } else if (shift < 0) {
    if (-shift > 38) {
      v = 0;
    } else {
      div_round(v, pow10_128(static_cast<int>(-shift)), v);
    }
  } else if (round_up) {
    v += 1;
  }
  if (neg) v = -v;
  if (!fits_precision(v, std::min(precision, 38)) && precision <= 38) return false;
  *value = v;
  return true;
}

ArrayPtr cast(const Array& src, const DataTypePtr& to, const CastOptions& opt) {
  const DataType& from = *src.type();
  if (from.equals(*to)) return make_array(src.data());
  Type f = from.id(), t = to->id();
  if (f == Type::Null) return make_null_array(to, src.length());
  if (f == Type::Dictionary) {
    auto& d = src.as<DictionaryArray>();
    auto decoded = take(*d.dictionary(), *d.indices());
    return cast(*decoded, to, opt);
  }
  if (t == Type::Dictionary) {
    auto values = cast(src, to->value_type(), opt);
    DictionaryBuilder b(to);
    for (int64_t i = 0; i < values->length(); ++i) b.append_from(*values, i);
    return b.finish();
  }
  if (f == Type::RunEndEncoded) return cast(*run_end_decode(src), to, opt);
  if (f == Type::Utf8View || f == Type::BinaryView) return view_to_plain(src, to, opt);
  if (f == Type::ListView || f == Type::LargeListView) {
    if (t == Type::List || t == Type::LargeList || t == Type::FixedSizeList) return rebuild_list(src, to, opt);
    return cast(*rebuild_list(src, list(from.value_field()), opt), to, opt);
  }
  if (t == Type::Utf8View || t == Type::BinaryView) {
    fail_not_implemented("Casting from {} to {}", from.to_string(), to->to_string());
  }

  if (is_numeric(f) || f == Type::Float16) {
    if (is_numeric(t) || t == Type::Float16) return numeric_to_numeric(src, to, opt);
    if (is_decimal(t)) return to_decimal(src, to, opt);
    if (t == Type::Boolean) {
      auto f64 = numeric_to_numeric(src, float64(), opt);
      const double* p = raw<double>(*f64);
      BooleanBuilder b;
      for (int64_t i = 0; i < f64->length(); ++i) {
        if (f64->is_null(i)) {
          b.append_null();
        } else {
          b.append(p[i] != 0);
        }
      }
      return b.finish();
    }
    if (is_integer(f) && is_temporal(t) && t != Type::Interval) return integer_temporal(src, to, opt);
    if (t == Type::Utf8 || t == Type::LargeUtf8) return to_text(src, to, opt);
  }
  if (f == Type::Boolean) {
    if (is_numeric(t) || is_decimal(t)) {
      auto& b = src.as<BooleanArray>();
      Int64Builder ib;
      for (int64_t i = 0; i < b.length(); ++i) {
        if (b.is_null(i)) {
          ib.append_null();
        } else {
          ib.append(b.value(i) ? 1 : 0);
        }
      }
      return cast(*ib.finish(), to, opt);
    }
    if (t == Type::Utf8 || t == Type::LargeUtf8) return to_text(src, to, opt);
  }
  if (is_decimal(f)) {
    if (is_decimal(t)) return to_decimal(src, to, opt);
    if (is_numeric(t)) return decimal_to_number(src, to, opt);
    if (t == Type::Utf8 || t == Type::LargeUtf8) return to_text(src, to, opt);
  }
  if (is_temporal(f) && f != Type::Interval) {
    if (is_temporal(t) && t != Type::Interval) {
      if (f == Type::Timestamp && t == Type::Timestamp && from.unit() == to->unit()) return with_type(src, to);
      return temporal_cast(src, to, opt);
    }
    if (is_integer(t)) return integer_temporal(src, to, opt);
    if (t == Type::Utf8 || t == Type::LargeUtf8) return to_text(src, to, opt);
  }
  if (is_string_like(f) || is_binary_like(f)) {
    if (f == Type::FixedSizeBinary && (t == Type::Binary || t == Type::LargeBinary)) {
      return map_binary(src, to, opt, [&](int64_t i, std::string& o) {
        o.append(src.as<FixedSizeBinaryArray>().value(i));
        return true;
      });
    }
    if (f != Type::FixedSizeBinary && (is_string_like(f) || t == Type::Utf8 || t == Type::LargeUtf8 ||
                                       t == Type::Binary || t == Type::LargeBinary || t == Type::FixedSizeBinary)) {
      return from_string(src, to, opt);
    }
    if (f == Type::FixedSizeBinary && (t == Type::Utf8 || t == Type::LargeUtf8)) return to_text(src, to, opt);
  }
  if (is_list_like(f) && f != Type::Map && (t == Type::List || t == Type::LargeList || t == Type::FixedSizeList)) {
    if (f == Type::FixedSizeList && t == Type::FixedSizeList) {
      if (from.list_size() != to->list_size()) {
        fail_cast("Cannot cast to FixedSizeList({}): value at index 0 has length {}", to->list_size(),
                  from.list_size());
      }
    }
    return rebuild_list(src, to, opt);
  }
  if (f == Type::Map && t == Type::Map) {
    auto entries = cast(*src.as<MapArray>().values(), to->value_field()->type(), opt);
    auto d = std::make_shared<ArrayData>(*src.data());
    d->type = to;
    d->children = {entries->data()};
    return make_array(std::move(d));
  }
  if (f == Type::Struct && t == Type::Struct) return struct_cast(src, to, opt);
  if ((t == Type::Utf8 || t == Type::LargeUtf8) && (is_nested(f) || f == Type::Interval)) return to_text(src, to, opt);
  fail_cast("Casting from {} to {} not supported", from.to_string(), to->to_string());
}

bool can_cast_types(const DataTypePtr& from, const DataTypePtr& to) {
  try {
    cast(*make_empty_array(from), to);
    return true;
  } catch (const base::Error&) {
    // An unsupported pair is the answer here, not a failure.
    return false;
  }
}

}  // namespace arrow::compute
