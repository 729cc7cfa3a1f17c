#include "platform/engine/physical/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/decimal_arith.h"

namespace engine::kernels {

using arrow::Array;
using arrow::ArrayPtr;
using arrow::Type;

namespace {

template <class F>
decltype(auto) visit_fixed(Type t, F&& f) {
  switch (t) {
    case Type::Int8:
      return f.template operator()<int8_t>();
    case Type::Int16:
      return f.template operator()<int16_t>();
    case Type::Int32:
    case Type::Date32:
    case Type::Time32:
    case Type::Decimal32:
      return f.template operator()<int32_t>();
    case Type::Int64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
    case Type::Decimal64:
      return f.template operator()<int64_t>();
    case Type::UInt8:
      return f.template operator()<uint8_t>();
    case Type::UInt16:
      return f.template operator()<uint16_t>();
    case Type::UInt32:
      return f.template operator()<uint32_t>();
    case Type::UInt64:
      return f.template operator()<uint64_t>();
    case Type::Float32:
      return f.template operator()<float>();
    case Type::Float64:
      return f.template operator()<double>();
    case Type::Decimal128:
      return f.template operator()<arrow::Int128>();
    default:
      return f.template operator()<void>();
  }
}

template <class T>
const T* raw(const Array& a) {
  return reinterpret_cast<const T*>(a.data()->buffers[1]->data()) + a.offset();
}

bool valid(const Array& a, int64_t i) { return a.null_count() == 0 || a.is_valid(i); }

arrow::BufferPtr combined_validity(const Array& a, const Array& b, int64_t* null_count) {
  int64_t n = a.length();
  *null_count = 0;
  if (a.null_count() == 0 && b.null_count() == 0) return nullptr;
  arrow::BitmapBuilder bm;
  bm.reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    bool v = valid(a, i) && valid(b, i);
    if (!v) ++*null_count;
    bm.append(v);
  }
  return bm.finish();
}

template <class T>
ArrayPtr fixed_array(const arrow::DataTypePtr& type, const std::vector<T>& values, arrow::BufferPtr validity,
                     int64_t null_count) {
  arrow::BufferBuilder b;
  b.append(values.data(), static_cast<int64_t>(values.size() * sizeof(T)));
  return arrow::make_array(
      arrow::ArrayData::make(type, static_cast<int64_t>(values.size()), {std::move(validity), b.finish()}, null_count));
}

ArrayPtr bool_array(const std::vector<uint8_t>& values, arrow::BufferPtr validity, int64_t null_count) {
  arrow::BitmapBuilder bm;
  bm.reserve(static_cast<int64_t>(values.size()));
  size_t full = values.size() / 8;
  std::vector<uint8_t> packed(full);
  for (size_t k = 0; k < full; ++k) {
    uint8_t byte = 0;
    for (size_t j = 0; j < 8; ++j) byte |= static_cast<uint8_t>((values[k * 8 + j] != 0) << j);
    packed[k] = byte;
  }
  bm.append_bits(packed.data(), 0, static_cast<int64_t>(full * 8));
  for (size_t i = full * 8; i < values.size(); ++i) bm.append(values[i] != 0);
  return arrow::make_array(arrow::ArrayData::make(arrow::boolean(), static_cast<int64_t>(values.size()),
                                                  {std::move(validity), bm.finish()}, null_count));
}

template <class T>
T checked(Operator op, T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    switch (op) {
      case Operator::Plus:
        return a + b;
      case Operator::Minus:
        return a - b;
      case Operator::Multiply:
        return a * b;
      case Operator::Divide:
        return a / b;
      case Operator::Modulo:
        return std::fmod(a, b);
      default:
        break;
    }
  } else {
    T r{};
    switch (op) {
      case Operator::Plus:
        if (__builtin_add_overflow(a, b, &r))
          exec_err("Arithmetic overflow: Overflow happened on: {} + {}", static_cast<int64_t>(a),
                   static_cast<int64_t>(b));
        return r;
      case Operator::Minus:
        if (__builtin_sub_overflow(a, b, &r))
          exec_err("Arithmetic overflow: Overflow happened on: {} - {}", static_cast<int64_t>(a),
                   static_cast<int64_t>(b));
        return r;
      case Operator::Multiply:
        if (__builtin_mul_overflow(a, b, &r))
          exec_err("Arithmetic overflow: Overflow happened on: {} * {}", static_cast<int64_t>(a),
                   static_cast<int64_t>(b));
        return r;
      case Operator::Divide:
        if (b == 0) throw_engine_error(EngineError::Kind::Arrow, "Divide by zero error");
        if constexpr (std::is_signed_v<T>) {
          if (b == -1) return static_cast<T>(-a);
        }
        return a / b;
      case Operator::Modulo:
        if (b == 0) throw_engine_error(EngineError::Kind::Arrow, "Divide by zero error");
        if constexpr (std::is_signed_v<T>) {
          if (b == -1) return 0;
        }
        return a % b;
      case Operator::BitwiseAnd:
        return a & b;
      case Operator::BitwiseOr:
        return a | b;
      case Operator::BitwiseXor:
        return a ^ b;
      case Operator::BitwiseShiftLeft:
        return static_cast<T>(a << (b & 63));
      case Operator::BitwiseShiftRight:
        return static_cast<T>(a >> (b & 63));
      default:
        break;
    }
  }
  internal_err("unsupported arithmetic operator {}", operator_text(op));
}

template <class T>
bool cmp(Operator op, const T& a, const T& b) {
  switch (op) {
    case Operator::Eq:
    case Operator::IsNotDistinctFrom:
      return a == b;
    case Operator::NotEq:
    case Operator::IsDistinctFrom:
      return !(a == b);
    case Operator::Lt:
      return a < b;
    case Operator::LtEq:
      return a <= b;
    case Operator::Gt:
      return a > b;
    case Operator::GtEq:
      return a >= b;
    default:
      return false;
  }
}

template <class Get>
ArrayPtr compare_with(Operator op, const Array& a, const Array& b, Get get) {
  int64_t n = a.length();
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom) {
    for (int64_t i = 0; i < n; ++i) {
      bool va = valid(a, i), vb = valid(b, i);
      bool same = (!va && !vb) || (va && vb && get(a, i) == get(b, i));
      out[static_cast<size_t>(i)] = (op == Operator::IsNotDistinctFrom) == same;
    }
    return bool_array(out, nullptr, 0);
  }
  int64_t nc = 0;
  auto validity = combined_validity(a, b, &nc);
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = cmp(op, get(a, i), get(b, i));
  return bool_array(out, std::move(validity), nc);
}

}  // namespace

ArrayPtr arithmetic(Operator op, const Array& a, const Array& b, const arrow::DataTypePtr& result_type) {
  if (a.length() != b.length()) internal_err("arithmetic on arrays of different lengths");
  int64_t n = a.length();
  int64_t nc = 0;
  auto validity = combined_validity(a, b, &nc);
  if (result_type->id() == Type::Date32 || (a.type_id() == Type::Date32 && result_type->id() == Type::Int32)) {
    const int32_t* x = raw<int32_t>(a);
    const int32_t* y = raw<int32_t>(b);
    std::vector<int32_t> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
      out[static_cast<size_t>(i)] = valid(a, i) && valid(b, i) ? checked(op, x[i], y[i]) : 0;
    return fixed_array(result_type, out, validity, nc);
  }
  if (arrow::is_decimal(result_type->id())) return decimal_arithmetic(op, a, b, result_type);
  return visit_fixed(a.type_id(), [&]<class T>() -> ArrayPtr {
    if constexpr (std::is_void_v<T> || std::is_same_v<T, arrow::Int128>) {
      not_impl_err("Unsupported arithmetic on {}", a.type()->to_string());
    } else {
      const T* x = raw<T>(a);
      const T* y = raw<T>(b);
      std::vector<T> out(static_cast<size_t>(n));
      if (nc == 0) {
        for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = checked(op, x[i], y[i]);
      } else {
        for (int64_t i = 0; i < n; ++i)
          if (valid(a, i) && valid(b, i)) out[static_cast<size_t>(i)] = checked(op, x[i], y[i]);
      }
      return fixed_array(result_type, out, validity, nc);
    }
  });
}

ArrayPtr compare(Operator op, const Array& a, const Array& b) {
  if (a.length() != b.length()) internal_err("comparison of arrays of different lengths");
  Type t = a.type_id();
  if (t == Type::Null) {
    return compare_with(op, a, b, [](const Array&, int64_t) { return 0; });
  }
  if (t == Type::Boolean) {
    return compare_with(op, a, b, [](const Array& x, int64_t i) { return x.as<arrow::BooleanArray>().value(i); });
  }
  if (t == Type::Utf8 || t == Type::Binary) {
    return compare_with(op, a, b, [](const Array& x, int64_t i) { return x.as<arrow::StringArray>().value(i); });
  }
  if (t == Type::LargeUtf8 || t == Type::LargeBinary) {
    return compare_with(op, a, b, [](const Array& x, int64_t i) { return x.as<arrow::LargeStringArray>().value(i); });
  }
  if (t == Type::FixedSizeBinary) {
    return compare_with(op, a, b,
                        [](const Array& x, int64_t i) { return x.as<arrow::FixedSizeBinaryArray>().value(i); });
  }
  return visit_fixed(t, [&]<class T>() -> ArrayPtr {
    if constexpr (std::is_void_v<T>) {
      // Other types compare by their display text.
      return compare_with(op, a, b, [](const Array& x, int64_t i) { return arrow::format_value(x, i); });
    } else {
      return compare_with(op, a, b, [](const Array& x, int64_t i) { return raw<T>(x)[i]; });
    }
  });
}

namespace {
// AND / OR of two Boolean arrays without nulls, a byte at a time.
ArrayPtr bitwise_bool(const Array& a, const Array& b, bool is_and) {
  int64_t n = a.length();
  const auto& x = a.as<arrow::BooleanArray>();
  const auto& y = b.as<arrow::BooleanArray>();
  arrow::BitmapBuilder bm;
  bm.reserve(n);
  if (a.offset() % 8 == 0 && b.offset() % 8 == 0) {
    const uint8_t* xp = x.values_data() + a.offset() / 8;
    const uint8_t* yp = y.values_data() + b.offset() / 8;
    int64_t full = n / 8;
    std::vector<uint8_t> bytes(static_cast<size_t>(full));
    for (int64_t k = 0; k < full; ++k) bytes[static_cast<size_t>(k)] = is_and ? (xp[k] & yp[k]) : (xp[k] | yp[k]);
    bm.append_bits(bytes.data(), 0, full * 8);
    for (int64_t i = full * 8; i < n; ++i) bm.append(is_and ? (x.value(i) && y.value(i)) : (x.value(i) || y.value(i)));
  } else {
    for (int64_t i = 0; i < n; ++i) bm.append(is_and ? (x.value(i) && y.value(i)) : (x.value(i) || y.value(i)));
  }
  return arrow::make_array(arrow::ArrayData::make(arrow::boolean(), n, {nullptr, bm.finish()}, 0));
}
}  // namespace

ArrayPtr and_kleene(const Array& a, const Array& b) {
  int64_t n = a.length();
  if (a.type_id() == Type::Boolean && b.type_id() == Type::Boolean && a.null_count() == 0 && b.null_count() == 0) {
    return bitwise_bool(a, b, true);
  }
  arrow::BooleanBuilder out;
  out.reserve(n);
  const auto* x = a.type_id() == Type::Boolean ? &a.as<arrow::BooleanArray>() : nullptr;
  const auto* y = b.type_id() == Type::Boolean ? &b.as<arrow::BooleanArray>() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    bool va = x && valid(a, i), vb = y && valid(b, i);
    if ((va && !x->value(i)) || (vb && !y->value(i))) {
      out.append(false);
    } else if (va && vb) {
      out.append(true);
    } else {
      out.append_null();
    }
  }
  return out.finish();
}

ArrayPtr or_kleene(const Array& a, const Array& b) {
  int64_t n = a.length();
  if (a.type_id() == Type::Boolean && b.type_id() == Type::Boolean && a.null_count() == 0 && b.null_count() == 0) {
    return bitwise_bool(a, b, false);
  }
  arrow::BooleanBuilder out;
  out.reserve(n);
  const auto* x = a.type_id() == Type::Boolean ? &a.as<arrow::BooleanArray>() : nullptr;
  const auto* y = b.type_id() == Type::Boolean ? &b.as<arrow::BooleanArray>() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    bool va = x && valid(a, i), vb = y && valid(b, i);
    if ((va && x->value(i)) || (vb && y->value(i))) {
      out.append(true);
    } else if (va && vb) {
      out.append(false);
    } else {
      out.append_null();
    }
  }
  return out.finish();
}

ArrayPtr not_(const Array& a) {
  arrow::BooleanBuilder out;
  out.reserve(a.length());
  if (a.type_id() == Type::Null) {
    out.append_nulls(a.length());
    return out.finish();
  }
  const auto& x = a.as<arrow::BooleanArray>();
  for (int64_t i = 0; i < a.length(); ++i) {
    if (valid(a, i)) {
      out.append(!x.value(i));
    } else {
      out.append_null();
    }
  }
  return out.finish();
}

ArrayPtr negate(const Array& a) {
  auto zero = arrow::make_null_array(a.type(), 0);
  int64_t n = a.length();
  if (a.type_id() == Type::Decimal128) {
    const auto* x = raw<arrow::Int128>(a);
    std::vector<arrow::Int128> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = -x[i];
    return fixed_array(a.type(), out,
                       a.data()->buffers[0] ? a.data()->buffers[0]->slice(0, a.data()->buffers[0]->size()) : nullptr,
                       a.null_count());
  }
  return visit_fixed(a.type_id(), [&]<class T>() -> ArrayPtr {
    if constexpr (std::is_void_v<T> || std::is_same_v<T, arrow::Int128> || std::is_unsigned_v<T>) {
      plan_err("Negation only supports numeric, interval and timestamp types");
    } else {
      const T* x = raw<T>(a);
      arrow::NumericBuilder<T> out(a.type());
      out.reserve(n);
      for (int64_t i = 0; i < n; ++i) {
        if (valid(a, i)) {
          if constexpr (std::is_integral_v<T>) {
            if (x[i] == std::numeric_limits<T>::min())
              exec_err("Arithmetic overflow: Overflow happened on: - {}", static_cast<int64_t>(x[i]));
          }
          out.append(static_cast<T>(-x[i]));
        } else {
          out.append_null();
        }
      }
      return out.finish();
    }
  });
}

ArrayPtr is_null(const Array& a, bool negated) {
  std::vector<uint8_t> out(static_cast<size_t>(a.length()));
  for (int64_t i = 0; i < a.length(); ++i) out[static_cast<size_t>(i)] = a.is_null(i) != negated;
  return bool_array(out, nullptr, 0);
}

ArrayPtr is_bool(const Array& a, ExprKind kind) {
  std::vector<uint8_t> out(static_cast<size_t>(a.length()));
  const auto* x = a.type_id() == Type::Boolean ? &a.as<arrow::BooleanArray>() : nullptr;
  for (int64_t i = 0; i < a.length(); ++i) {
    bool null = !x || a.is_null(i);
    bool v = !null && x->value(i);
    bool r = false;
    switch (kind) {
      case ExprKind::IsTrue:
        r = !null && v;
        break;
      case ExprKind::IsFalse:
        r = !null && !v;
        break;
      case ExprKind::IsUnknown:
        r = null;
        break;
      case ExprKind::IsNotTrue:
        r = null || !v;
        break;
      case ExprKind::IsNotFalse:
        r = null || v;
        break;
      case ExprKind::IsNotUnknown:
        r = !null;
        break;
      default:
        break;
    }
    out[static_cast<size_t>(i)] = r;
  }
  return bool_array(out, nullptr, 0);
}

ArrayPtr string_concat(const Array& a, const Array& b) {
  arrow::StringBuilder out;
  const auto& x = a.as<arrow::StringArray>();
  const auto& y = b.as<arrow::StringArray>();
  std::string s;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (!valid(a, i) || !valid(b, i)) {
      out.append_null();
      continue;
    }
    s.assign(x.value(i));
    s.append(y.value(i));
    out.append(s);
  }
  return out.finish();
}

ArrayPtr round_half_away(const Array& a) {
  arrow::Float64Builder b;
  b.reserve(a.length());
  for (int64_t i = 0; i < a.length(); ++i) {
    if (!valid(a, i)) {
      b.append_null();
      continue;
    }
    double v = a.type_id() == Type::Float32 ? static_cast<double>(a.as<arrow::Float32Array>().value(i))
                                            : a.as<arrow::Float64Array>().value(i);
    b.append(std::round(v));
  }
  return b.finish();
}

bool like_match(std::string_view t, std::string_view p, bool ci, std::optional<char> escape) {
  auto lower = [&](char c) { return ci ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c; };
  size_t ti = 0, pi = 0, star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (escape && pc == *escape && pi + 1 < p.size()) {
        if (lower(p[pi + 1]) == lower(t[ti])) {
          pi += 2;
          ++ti;
          continue;
        }
      } else if (pc == '%') {
        star_p = pi++;
        star_t = ti;
        continue;
      } else if (pc == '_') {
        // '_' matches one character; step over a whole UTF-8 sequence.
        ++ti;
        while (ti < t.size() && (static_cast<unsigned char>(t[ti]) & 0xC0) == 0x80) ++ti;
        ++pi;
        continue;
      } else if (lower(pc) == lower(t[ti])) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

ArrayPtr like(const Array& text, const Array& pattern, bool negated, bool ci, std::optional<char> escape) {
  int64_t nc = 0;
  auto validity = combined_validity(text, pattern, &nc);
  std::vector<uint8_t> out(static_cast<size_t>(text.length()));
  auto get = [](const Array& a, int64_t i) -> std::string_view {
    if (a.type_id() == Type::LargeUtf8) return a.as<arrow::LargeStringArray>().value(i);
    return a.as<arrow::StringArray>().value(i);
  };
  for (int64_t i = 0; i < text.length(); ++i) {
    if (!valid(text, i) || !valid(pattern, i)) continue;
    out[static_cast<size_t>(i)] = like_match(get(text, i), get(pattern, i), ci, escape) != negated;
  }
  return bool_array(out, std::move(validity), nc);
}

ArrayPtr select(const Array& mask, const Array& then, const Array& otherwise) {
  auto b = arrow::make_builder(then.type());
  b->reserve(then.length());
  const auto* m = mask.type_id() == Type::Boolean ? &mask.as<arrow::BooleanArray>() : nullptr;
  for (int64_t i = 0; i < then.length(); ++i) {
    bool take = m && valid(mask, i) && m->value(i);
    b->append_from(take ? then : otherwise, i);
  }
  return b->finish();
}

namespace {

template <class U>
void put_be(std::string& s, U v, bool invert) {
  char buf[sizeof(U)];
  for (size_t k = 0; k < sizeof(U); ++k) buf[k] = static_cast<char>(v >> (8 * (sizeof(U) - 1 - k)));
  if (invert)
    for (auto& c : buf) c = static_cast<char>(~c);
  s.append(buf, sizeof(U));
}

void put_bytes(std::string& s, std::string_view v, bool invert) {
  size_t start = s.size();
  for (char c : v) {
    s.push_back(c);
    if (c == 0) s.push_back(static_cast<char>(0xFF));
  }
  s.push_back(0);
  s.push_back(0);
  if (invert)
    for (size_t k = start; k < s.size(); ++k) s[k] = static_cast<char>(~s[k]);
}

}  // namespace

void encode_row_keys(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options,
                     std::vector<std::string>& keys) {
  if (columns.empty()) return;
  int64_t n = columns[0]->length();
  keys.resize(static_cast<size_t>(n));
  for (size_t c = 0; c < columns.size(); ++c) {
    const Array& a = *columns[c];
    SortOptions o = c < options.size() ? options[c] : SortOptions{};
    char null_mark = o.nulls_first ? 0 : 2;
    Type t = a.type_id();
    auto each = [&](auto&& put) {
      for (int64_t i = 0; i < n; ++i) {
        auto& k = keys[static_cast<size_t>(i)];
        if (!valid(a, i)) {
          k.push_back(null_mark);
        } else {
          k.push_back(1);
          put(k, i);
        }
      }
    };
    if (t == Type::Null) {
      for (auto& k : keys) k.push_back(null_mark);
    } else if (t == Type::Boolean) {
      const auto& x = a.as<arrow::BooleanArray>();
      each([&](std::string& k, int64_t i) { k.push_back(static_cast<char>(x.value(i) != o.descending)); });
    } else if (t == Type::Utf8 || t == Type::Binary) {
      const auto& x = a.as<arrow::StringArray>();
      each([&](std::string& k, int64_t i) { put_bytes(k, x.value(i), o.descending); });
    } else if (t == Type::LargeUtf8 || t == Type::LargeBinary) {
      const auto& x = a.as<arrow::LargeStringArray>();
      each([&](std::string& k, int64_t i) { put_bytes(k, x.value(i), o.descending); });
    } else if (t == Type::FixedSizeBinary) {
      const auto& x = a.as<arrow::FixedSizeBinaryArray>();
      each([&](std::string& k, int64_t i) { put_bytes(k, x.value(i), o.descending); });
    } else {
      visit_fixed(t, [&]<class T>() {
        if constexpr (std::is_void_v<T>) {
          each([&](std::string& k, int64_t i) { put_bytes(k, arrow::format_value(a, i), o.descending); });
        } else if constexpr (std::is_same_v<T, arrow::Int128>) {
          const T* x = raw<T>(a);
          each([&](std::string& k, int64_t i) {
            using U = unsigned __int128;
            put_be<U>(k, static_cast<U>(x[i]) ^ (static_cast<U>(1) << 127), o.descending);
          });
        } else if constexpr (std::is_floating_point_v<T>) {
          const T* x = raw<T>(a);
          each([&](std::string& k, int64_t i) {
            double d = static_cast<double>(x[i]);
            if (d == 0) d = 0;  // -0.0 and 0.0 are one value
            if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            bits = (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
            put_be<uint64_t>(k, bits, o.descending);
          });
        } else if constexpr (std::is_signed_v<T>) {
          const T* x = raw<T>(a);
          each([&](std::string& k, int64_t i) {
            using U = std::make_unsigned_t<T>;
            put_be<U>(k, static_cast<U>(static_cast<U>(x[i]) ^ (U{1} << (sizeof(U) * 8 - 1))), o.descending);
          });
        } else {
          const T* x = raw<T>(a);
          each([&](std::string& k, int64_t i) { put_be<T>(k, x[i], o.descending); });
        }
      });
    }
  }
}

bool is_int_key(const Array& a) {
  switch (a.type_id()) {
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::UInt8:
    case Type::UInt16:
    case Type::UInt32:
    case Type::UInt64:
    case Type::Date32:
    case Type::Date64:
    case Type::Time32:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
      return true;
    default:
      return false;
  }
}

int64_t int_key(const Array& a, int64_t i) {
  const uint8_t* p = a.data()->buffers[1]->data();
  int64_t idx = i + a.offset();
  bool is_signed = !arrow::is_unsigned_integer(a.type_id());
  switch (a.type()->byte_size()) {
    case 1:
      return is_signed ? reinterpret_cast<const int8_t*>(p)[idx] : reinterpret_cast<const uint8_t*>(p)[idx];
    case 2:
      return is_signed ? reinterpret_cast<const int16_t*>(p)[idx] : reinterpret_cast<const uint16_t*>(p)[idx];
    case 4:
      return is_signed ? reinterpret_cast<const int32_t*>(p)[idx] : reinterpret_cast<const uint32_t*>(p)[idx];
    default:
      return reinterpret_cast<const int64_t*>(p)[idx];
  }
}

std::vector<bool> any_null(const arrow::ArrayVector& columns, int64_t num_rows) {
  std::vector<bool> out(static_cast<size_t>(num_rows), false);
  for (const auto& c : columns) {
    if (c->null_count() == 0) continue;
    for (int64_t i = 0; i < num_rows; ++i)
      if (c->is_null(i)) out[static_cast<size_t>(i)] = true;
  }
  return out;
}

std::vector<int64_t> sort_indices(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options) {
  if (columns.size() == 1) {
    // One fixed-width key: compare the values themselves.
    const Array& a = *columns[0];
    SortOptions o = options.empty() ? SortOptions{} : options[0];
    bool done = false;
    std::vector<int64_t> idx;
    visit_fixed(a.type_id(), [&]<class T>() {
      if constexpr (!std::is_void_v<T>) {
        const T* x = raw<T>(a);
        std::vector<int64_t> valid_rows, null_rows;
        for (int64_t i = 0; i < a.length(); ++i) (valid(a, i) ? valid_rows : null_rows).push_back(i);
        auto less = [&](int64_t l, int64_t r) {
          if constexpr (std::is_floating_point_v<T>) {
            // NaN sorts above every number.
            bool ln = std::isnan(x[l]), rn = std::isnan(x[r]);
            if (ln || rn) return o.descending ? (ln && !rn) : (!ln && rn);
          }
          return o.descending ? x[r] < x[l] : x[l] < x[r];
        };
        std::stable_sort(valid_rows.begin(), valid_rows.end(), less);
        if (o.nulls_first) {
          idx = std::move(null_rows);
          idx.insert(idx.end(), valid_rows.begin(), valid_rows.end());
        } else {
          idx = std::move(valid_rows);
          idx.insert(idx.end(), null_rows.begin(), null_rows.end());
        }
        done = true;
      }
    });
    if (done) return idx;
  }
  std::vector<std::string> keys;
  encode_row_keys(columns, options, keys);
  std::vector<int64_t> idx(keys.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int64_t>(i);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](int64_t x, int64_t y) { return keys[static_cast<size_t>(x)] < keys[static_cast<size_t>(y)]; });
  return idx;
}

ArrayPtr indices_array(const std::vector<int64_t>& positions) {
  arrow::Int64Builder b;
  b.append_values(positions);
  return b.finish();
}

}  // namespace engine::kernels
