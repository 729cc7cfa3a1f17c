#include "core/partition/transform.h"

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/arrow/type.h"
#include "platform/base/error.h"

namespace vedirivire::core::iceberg::transform {
namespace {

using Kind = Transform::Kind;

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i`; sets `len`. Malformed bytes count as one
// non-space unit, so they are never trimmed.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xFFFFFFFF;
  }
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      *len = 1;
      return 0xFFFFFFFF;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *len = n;
  return cp;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    if (!is_white_space(decode_at(s, start, &len))) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: walk the code points and remember where the last non-space one ends.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    bool space = is_white_space(decode_at(s, i, &len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t parameter_of(std::string_view s, std::string_view name) {
  const std::string square = std::string(name) + "[";
  const std::string round = std::string(name) + "(";
  while (s.starts_with(square)) s.remove_prefix(square.size());
  while (s.starts_with(round)) s.remove_prefix(round.size());
  while (s.ends_with(']')) s.remove_suffix(1);
  while (s.ends_with(')')) s.remove_suffix(1);
  return parse_u32(s).value_or(0);
}

std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

bool is_text(arrow::Type t) {
  return t == arrow::Type::Utf8 || t == arrow::Type::LargeUtf8 || t == arrow::Type::Utf8View;
}

bool is_micro_timestamp(const arrow::Array& a) {
  return a.type_id() == arrow::Type::Timestamp && a.type()->unit() == arrow::TimeUnit::Microsecond;
}

std::string_view text_at(const arrow::Array& a, int64_t row) {
  switch (a.type_id()) {
    case arrow::Type::Utf8:
      return a.as<arrow::StringArray>().value(row);
    case arrow::Type::LargeUtf8:
      return a.as<arrow::LargeStringArray>().value(row);
    default:
      return a.as<arrow::BinaryViewArray>().value(row);
  }
}

// The integer value of an Int32, Int64, Date32 or microsecond Timestamp row.
int64_t integer_at(const arrow::Array& a, int64_t row) {
  switch (a.type_id()) {
    case arrow::Type::Int32:
    case arrow::Type::Date32:
      return a.as<arrow::Int32Array>().value(row);
    default:
      return a.as<arrow::Int64Array>().value(row);
  }
}

// Year and month (1-12) of a day number in the proleptic Gregorian calendar.
struct Civil {
  int64_t year;
  int64_t month;
};
Civil civil_from_days(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m};
}

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Day number of a Date32 row, or of a microsecond timestamp through whole seconds
// cut toward zero.
int64_t calendar_day(const arrow::Array& a, int64_t row) {
  int64_t v = integer_at(a, row);
  if (a.type_id() == arrow::Type::Date32) return v;
  int64_t secs = v / 1'000'000;
  return floor_div(secs, 86'400);
}

::json::Value year_or_month(Kind kind, const arrow::Array& a, int64_t row) {
  if (a.type_id() != arrow::Type::Date32 && !is_micro_timestamp(a)) return nullptr;
  Civil c = civil_from_days(calendar_day(a, row));
  if (c.year < kMinYear || c.year > kMaxYear) return nullptr;
  if (kind == Kind::Year) return ::json::Value(static_cast<long long>(c.year - 1970));
  return ::json::Value(static_cast<long long>((c.year - 1970) * 12 + (c.month - 1)));
}

::json::Value bucket(std::uint32_t n, const std::vector<arrow::ArrayPtr>& columns, int64_t row) {
  std::uint32_t h = 0;
  for (const auto& col : columns) {
    const arrow::Type t = col->type_id();
    if (t == arrow::Type::Int32 || t == arrow::Type::Int64 || t == arrow::Type::Date32) {
      int64_t v = integer_at(*col, row);
      unsigned char bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
      h = murmur3_x86_32(bytes, 8, h);
    } else if (is_text(t)) {
      std::string_view s = text_at(*col, row);
      h = murmur3_x86_32(s.data(), s.size(), h);
    } else {
      h = 0;
    }
  }
  return ::json::Value(static_cast<long long>((h & 0x7FFFFFFFu) % n));
}

// The longest prefix of at most `w` bytes that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::uint32_t w) {
  if (s.size() <= w) return s;
  std::size_t cut = w;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

::json::Value truncate(std::uint32_t w, const arrow::Array& a, int64_t row) {
  switch (a.type_id()) {
    case arrow::Type::Int32: {
      // The width is read as 32-bit two's complement; computing in 64 bits keeps
      // INT32_MIN rem -1 defined.
      int64_t v = a.as<arrow::Int32Array>().value(row);
      int64_t width = static_cast<int32_t>(w);
      return ::json::Value(static_cast<long long>(v - v % width));
    }
    case arrow::Type::Int64: {
      int64_t v = a.as<arrow::Int64Array>().value(row);
      int64_t width = static_cast<int64_t>(w);
      return ::json::Value(static_cast<long long>(v - v % width));
    }
    default:
      if (is_text(a.type_id())) return ::json::Value(std::string(utf8_prefix(text_at(a, row), w)));
      return nullptr;
  }
}

}  // namespace

std::uint32_t murmur3_x86_32(const void* data, std::size_t size, std::uint32_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  constexpr std::uint32_t c1 = 0xcc9e2d51;
  constexpr std::uint32_t c2 = 0x1b873593;
  std::uint32_t h = seed;
  std::size_t blocks = size / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint32_t k = static_cast<std::uint32_t>(p[4 * i]) | (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
                      (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) |
                      (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
    k *= c1;
    k = rotl(k, 15);
    k *= c2;
    h ^= k;
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const unsigned char* tail = p + blocks * 4;
  std::uint32_t k = 0;
  switch (size & 3) {
    case 3:
      k ^= static_cast<std::uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<std::uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<std::uint32_t>(size);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

std::string transform_text(const Transform& t) {
  switch (t.kind) {
    case Kind::Identity:
      return "identity";
    case Kind::Bucket:
      return fmt::format("bucket[{}]", t.param);
    case Kind::Truncate:
      return fmt::format("truncate[{}]", t.param);
    case Kind::Year:
      return "year";
    case Kind::Month:
      return "month";
    case Kind::Day:
      return "day";
    case Kind::Hour:
      return "hour";
    case Kind::Void:
      break;
  }
  return "void";
}

Transform parse_transform(std::string_view text) {
  std::string s(trim_white_space(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "identity") return Transform::identity();
  if (s == "year") return Transform::of(Kind::Year);
  if (s == "month") return Transform::of(Kind::Month);
  if (s == "day") return Transform::of(Kind::Day);
  if (s == "hour") return Transform::of(Kind::Hour);
  if (s.starts_with("bucket[") || s.starts_with("bucket(")) return Transform::bucket(parameter_of(s, "bucket"));
  if (s.starts_with("truncate[") || s.starts_with("truncate(")) {
    return Transform::truncate(parameter_of(s, "truncate"));
  }
  return Transform::of(Kind::Void);
}

void check_transform(const Transform& t, std::string_view field_name) {
  if (t.param != 0 || (t.kind != Kind::Bucket && t.kind != Kind::Truncate)) return;
  const char* what = t.kind == Kind::Bucket ? "bucket count" : "truncate width";
  if (field_name.empty()) base::fail("Invalid partition transform: the {} must be a positive integer", what);
  base::fail("Invalid partition transform for field '{}': the {} must be a positive integer", field_name, what);
}

::json::Value apply_transform(const Transform& t, const std::vector<arrow::ArrayPtr>& columns, int64_t row) {
  check_transform(t, "");
  if (columns.empty()) return nullptr;
  for (const auto& c : columns) {
    if (c->is_null(row)) return nullptr;
  }
  const arrow::Array& a = *columns.front();
  const arrow::Type type = a.type_id();
  switch (t.kind) {
    case Kind::Identity:
      if (type == arrow::Type::Int32 || type == arrow::Type::Int64 || type == arrow::Type::Date32 ||
          is_micro_timestamp(a)) {
        return ::json::Value(static_cast<long long>(integer_at(a, row)));
      }
      if (is_text(type)) return ::json::Value(std::string(text_at(a, row)));
      // Floating-point and boolean values are their own partition values; NaN and
      // infinities, which JSON cannot hold, fall into the null partition.
      if (type == arrow::Type::Float32 || type == arrow::Type::Float64) {
        double v = type == arrow::Type::Float32 ? static_cast<double>(a.as<arrow::Float32Array>().value(row))
                                                : a.as<arrow::Float64Array>().value(row);
        return std::isfinite(v) ? ::json::Value(v) : ::json::Value();
      }
      if (type == arrow::Type::Boolean) return ::json::Value(a.as<arrow::BooleanArray>().value(row));
      return nullptr;
    case Kind::Bucket:
      return bucket(t.param, columns, row);
    case Kind::Truncate:
      return truncate(t.param, a, row);
    case Kind::Year:
    case Kind::Month:
      return year_or_month(t.kind, a, row);
    case Kind::Day:
      if (type == arrow::Type::Date32) return ::json::Value(static_cast<long long>(integer_at(a, row)));
      if (is_micro_timestamp(a)) return ::json::Value(static_cast<long long>(integer_at(a, row) / 86'400'000'000LL));
      return nullptr;
    case Kind::Hour:
      if (is_micro_timestamp(a)) return ::json::Value(static_cast<long long>(integer_at(a, row) / 3'600'000'000LL));
      return nullptr;
    case Kind::Void:
      break;
  }
  return nullptr;
}

}  // namespace vedirivire::core::iceberg::transform
