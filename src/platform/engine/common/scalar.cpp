#include "platform/engine/common/scalar.h"

#include <cmath>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/display.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/kernels.h"

namespace engine {

namespace {

enum class Repr { None, Bool, Int, UInt, Float, Dec128, String, Array };

Repr repr_of(const arrow::DataType& t) {
  using arrow::Type;
  switch (t.id()) {
    case Type::Null:
      return Repr::None;
    case Type::Boolean:
      return Repr::Bool;
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Decimal32:
    case Type::Decimal64:
    case Type::Date32:
    case Type::Date64:
    case Type::Time32:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
      return Repr::Int;
    case Type::Interval:
      return t.interval_unit() == arrow::IntervalUnit::YearMonth ? Repr::Int : Repr::Array;
    case Type::UInt8:
    case Type::UInt16:
    case Type::UInt32:
    case Type::UInt64:
      return Repr::UInt;
    case Type::Float16:
    case Type::Float32:
    case Type::Float64:
      return Repr::Float;
    case Type::Decimal128:
      return Repr::Dec128;
    case Type::Utf8:
    case Type::LargeUtf8:
    case Type::Binary:
    case Type::LargeBinary:
    case Type::FixedSizeBinary:
      return Repr::String;
    default:
      return Repr::Array;
  }
}

int64_t read_int(const arrow::Array& a, int64_t i) {
  const auto& d = *a.data();
  const uint8_t* p = d.buffers[1]->data();
  int w = a.type()->byte_size();
  int64_t idx = i + d.offset;
  switch (w) {
    case 1:
      return reinterpret_cast<const int8_t*>(p)[idx];
    case 2:
      return reinterpret_cast<const int16_t*>(p)[idx];
    case 4:
      return reinterpret_cast<const int32_t*>(p)[idx];
    default:
      return reinterpret_cast<const int64_t*>(p)[idx];
  }
}

uint64_t read_uint(const arrow::Array& a, int64_t i) {
  const auto& d = *a.data();
  const uint8_t* p = d.buffers[1]->data();
  int64_t idx = i + d.offset;
  switch (a.type()->byte_size()) {
    case 1:
      return reinterpret_cast<const uint8_t*>(p)[idx];
    case 2:
      return reinterpret_cast<const uint16_t*>(p)[idx];
    case 4:
      return reinterpret_cast<const uint32_t*>(p)[idx];
    default:
      return reinterpret_cast<const uint64_t*>(p)[idx];
  }
}

}  // namespace

ScalarValue::ScalarValue() : type_(arrow::null()) {}

ScalarValue ScalarValue::null_of(arrow::DataTypePtr type) {
  ScalarValue s;
  s.type_ = std::move(type);
  return s;
}

#define ZV_SCALAR_CTOR(fn, factory, T, stored)      \
  ScalarValue ScalarValue::fn(std::optional<T> v) { \
    ScalarValue s;                                  \
    s.type_ = arrow::factory();                     \
    if (v) {                                        \
      s.null_ = false;                              \
      s.v_ = static_cast<stored>(*v);               \
    }                                               \
    return s;                                       \
  }
ZV_SCALAR_CTOR(boolean, boolean, bool, bool)
ZV_SCALAR_CTOR(int8, int8, int8_t, int64_t)
ZV_SCALAR_CTOR(int16, int16, int16_t, int64_t)
ZV_SCALAR_CTOR(int32, int32, int32_t, int64_t)
ZV_SCALAR_CTOR(int64, int64, int64_t, int64_t)
ZV_SCALAR_CTOR(uint8, uint8, uint8_t, uint64_t)
ZV_SCALAR_CTOR(uint16, uint16, uint16_t, uint64_t)
ZV_SCALAR_CTOR(uint32, uint32, uint32_t, uint64_t)
ZV_SCALAR_CTOR(uint64, uint64, uint64_t, uint64_t)
ZV_SCALAR_CTOR(float32, float32, float, double)
ZV_SCALAR_CTOR(float64, float64, double, double)
ZV_SCALAR_CTOR(date32, date32, int32_t, int64_t)
#undef ZV_SCALAR_CTOR

ScalarValue ScalarValue::utf8(std::optional<std::string> v) {
  ScalarValue s;
  s.type_ = arrow::utf8();
  if (v) {
    s.null_ = false;
    s.v_ = std::move(*v);
  }
  return s;
}

ScalarValue ScalarValue::binary(std::optional<std::string> v) {
  ScalarValue s = utf8(std::move(v));
  s.type_ = arrow::binary();
  return s;
}

ScalarValue ScalarValue::decimal128(std::optional<Int128> v, int32_t precision, int32_t scale) {
  ScalarValue s;
  s.type_ = arrow::decimal128(precision, scale);
  if (v) {
    s.null_ = false;
    s.v_ = *v;
  }
  return s;
}

ScalarValue ScalarValue::timestamp(std::optional<int64_t> v, arrow::TimeUnit unit, std::optional<std::string> tz) {
  return from_int(arrow::timestamp(unit, std::move(tz)), v);
}

ScalarValue ScalarValue::from_int(arrow::DataTypePtr type, std::optional<int64_t> v) {
  ScalarValue s;
  s.type_ = std::move(type);
  if (v) {
    s.null_ = false;
    if (repr_of(*s.type_) == Repr::UInt) {
      s.v_ = static_cast<uint64_t>(*v);
    } else {
      s.v_ = *v;
    }
  }
  return s;
}

ScalarValue ScalarValue::list(arrow::DataTypePtr list_type, arrow::ArrayPtr values) {
  auto builder = arrow::make_builder(list_type);
  if (list_type->id() == arrow::Type::FixedSizeList) {
    auto& b = static_cast<arrow::FixedSizeListBuilder&>(*builder);
    if (values->length() != b.list_size()) internal_err("fixed-size list value of the wrong length");
    b.append();
    b.value_builder()->append_range(*values, 0, values->length());
  } else if (list_type->id() == arrow::Type::LargeList) {
    auto& b = static_cast<arrow::LargeListBuilder&>(*builder);
    b.append();
    b.value_builder()->append_range(*values, 0, values->length());
  } else {
    auto& b = static_cast<arrow::ListBuilder&>(*builder);
    b.append();
    b.value_builder()->append_range(*values, 0, values->length());
  }
  ScalarValue s;
  s.type_ = std::move(list_type);
  s.null_ = false;
  s.v_ = builder->finish();
  return s;
}

ScalarValue ScalarValue::from_array(const arrow::Array& a, int64_t i) {
  ScalarValue s;
  s.type_ = a.type();
  if (a.is_null(i)) return s;
  s.null_ = false;
  switch (repr_of(*s.type_)) {
    case Repr::None:
      s.null_ = true;
      break;
    case Repr::Bool:
      s.v_ = a.as<arrow::BooleanArray>().value(i);
      break;
    case Repr::Int:
      s.v_ = read_int(a, i);
      break;
    case Repr::UInt:
      s.v_ = read_uint(a, i);
      break;
    case Repr::Float:
      switch (a.type_id()) {
        case arrow::Type::Float16:
          s.v_ = static_cast<double>(arrow::half_to_float(a.as<arrow::Float16Array>().value(i)));
          break;
        case arrow::Type::Float32:
          s.v_ = static_cast<double>(a.as<arrow::Float32Array>().value(i));
          break;
        default:
          s.v_ = a.as<arrow::Float64Array>().value(i);
          break;
      }
      break;
    case Repr::Dec128:
      s.v_ = a.as<arrow::Decimal128Array>().value(i);
      break;
    case Repr::String:
      switch (a.type_id()) {
        case arrow::Type::LargeUtf8:
        case arrow::Type::LargeBinary:
          s.v_ = std::string(a.as<arrow::LargeStringArray>().value(i));
          break;
        case arrow::Type::FixedSizeBinary:
          s.v_ = std::string(a.as<arrow::FixedSizeBinaryArray>().value(i));
          break;
        default:
          s.v_ = std::string(a.as<arrow::StringArray>().value(i));
          break;
      }
      break;
    case Repr::Array:
      s.v_ = a.slice(i, 1);
      break;
  }
  return s;
}

int64_t ScalarValue::int_value() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<int64_t>(*u);
  return std::get<int64_t>(v_);
}

std::optional<double> ScalarValue::to_double() const {
  if (null_) return std::nullopt;
  switch (repr_of(*type_)) {
    case Repr::Int:
      if (arrow::is_decimal(type_->id()))
        return static_cast<double>(std::get<int64_t>(v_)) / std::pow(10.0, type_->scale());
      return static_cast<double>(std::get<int64_t>(v_));
    case Repr::UInt:
      return static_cast<double>(std::get<uint64_t>(v_));
    case Repr::Float:
      return std::get<double>(v_);
    case Repr::Dec128:
      return static_cast<double>(std::get<Int128>(v_)) / std::pow(10.0, type_->scale());
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> ScalarValue::to_int64() const {
  if (null_ || !arrow::is_integer(type_->id())) return std::nullopt;
  if (auto* u = std::get_if<uint64_t>(&v_)) {
    if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  return std::get<int64_t>(v_);
}

arrow::ArrayPtr ScalarValue::to_array(int64_t n) const {
  using arrow::Type;
  Repr r = repr_of(*type_);
  if (r == Repr::Array) {
    if (null_) return arrow::make_null_array(type_, n);
    return arrow::compute::take_positions(*std::get<arrow::ArrayPtr>(v_),
                                          std::vector<int64_t>(static_cast<size_t>(n), 0));
  }
  if (null_) return arrow::make_null_array(type_, n);
  auto builder = arrow::make_builder(type_);
  builder->reserve(n);
  switch (r) {
    case Repr::Bool: {
      auto& b = static_cast<arrow::BooleanBuilder&>(*builder);
      for (int64_t i = 0; i < n; ++i) b.append(bool_value());
      break;
    }
    case Repr::Int: {
      int64_t v = std::get<int64_t>(v_);
      switch (type_->byte_size()) {
        case 1:
          for (int64_t i = 0; i < n; ++i)
            static_cast<arrow::NumericBuilder<int8_t>&>(*builder).append(static_cast<int8_t>(v));
          break;
        case 2:
          for (int64_t i = 0; i < n; ++i)
            static_cast<arrow::NumericBuilder<int16_t>&>(*builder).append(static_cast<int16_t>(v));
          break;
        case 4:
          for (int64_t i = 0; i < n; ++i)
            static_cast<arrow::NumericBuilder<int32_t>&>(*builder).append(static_cast<int32_t>(v));
          break;
        default:
          for (int64_t i = 0; i < n; ++i) static_cast<arrow::NumericBuilder<int64_t>&>(*builder).append(v);
          break;
      }
      break;
    }
    case Repr::UInt: {
      uint64_t v = std::get<uint64_t>(v_);
      switch (type_->byte_size()) {
        case 1:
          for (int64_t i = 0; i < n; ++i)
            static_cast<arrow::NumericBuilder<uint8_t>&>(*builder).append(static_cast<uint8_t>(v));
          break;
        case 2:
          for (int64_t i = 0; i < n; ++i)
            static_cast<arrow::NumericBuilder<uint16_t>&>(*builder).append(static_cast<uint16_t>(v));
          break;
        case 4:
          for (int64_t i = 0; i < n; ++i)
            static_cast<arrow::NumericBuilder<uint32_t>&>(*builder).append(static_cast<uint32_t>(v));
          break;
        default:
          for (int64_t i = 0; i < n; ++i) static_cast<arrow::NumericBuilder<uint64_t>&>(*builder).append(v);
          break;
      }
      break;
    }
    case Repr::Float: {
      double v = std::get<double>(v_);
      if (type_->id() == Type::Float64) {
        for (int64_t i = 0; i < n; ++i) static_cast<arrow::Float64Builder&>(*builder).append(v);
      } else if (type_->id() == Type::Float32) {
        for (int64_t i = 0; i < n; ++i) static_cast<arrow::Float32Builder&>(*builder).append(static_cast<float>(v));
      } else {
        for (int64_t i = 0; i < n; ++i)
          static_cast<arrow::Float16Builder&>(*builder).append(arrow::float_to_half(static_cast<float>(v)));
      }
      break;
    }
    case Repr::Dec128: {
      Int128 v = std::get<Int128>(v_);
      for (int64_t i = 0; i < n; ++i) static_cast<arrow::Decimal128Builder&>(*builder).append(v);
      break;
    }
    case Repr::String: {
      const std::string& v = std::get<std::string>(v_);
      if (type_->id() == Type::LargeUtf8 || type_->id() == Type::LargeBinary) {
        for (int64_t i = 0; i < n; ++i) static_cast<arrow::BaseBinaryBuilder<int64_t>&>(*builder).append(v);
      } else if (type_->id() == Type::FixedSizeBinary) {
        for (int64_t i = 0; i < n; ++i) static_cast<arrow::FixedSizeBinaryBuilder&>(*builder).append(v);
      } else {
        for (int64_t i = 0; i < n; ++i) static_cast<arrow::BaseBinaryBuilder<int32_t>&>(*builder).append(v);
      }
      break;
    }
    default:
      break;
  }
  return builder->finish();
}

ScalarValue ScalarValue::cast_to(const arrow::DataTypePtr& type, bool strict) const {
  if (type_->equals(*type)) return *this;
  if (null_) return null_of(type);
  arrow::compute::CastOptions options;
  options.safe = !strict;
  try {
    auto arr = to_array(1);
    const auto* d = std::get_if<double>(&v_);
    if (d && arrow::is_floating(type_->id()) && arrow::is_integer(type->id())) {
      // Floats round to the nearest integer, halves to even, as column casts do.
      arrow::Float64Builder rounded;
      rounded.append(std::nearbyint(*d));
      arr = rounded.finish();
    }
    const auto* text = std::get_if<std::string>(&v_);
    if (text && (arrow::is_integer(type->id()) || arrow::is_floating(type->id()) || arrow::is_decimal(type->id()))) {
      // Numbers read from text may have white space around them.
      constexpr std::string_view kSpace = " \t\n\r\f\v";
      std::string_view v = *text;
      size_t first = v.find_first_not_of(kSpace);
      v = first == std::string_view::npos ? std::string_view() : v.substr(first, v.find_last_not_of(kSpace) - first + 1);
      if (v.size() != text->size()) arr = ScalarValue::utf8(std::string(v)).to_array(1);
    }
    arr = arrow::compute::cast(*arr, type, options);
    if (kernels::is_timestamp_to_text(*type_, *type)) arr = kernels::sql_timestamp_text(arr);
    return from_array(*arr, 0);
  } catch (const base::Error& e) {
    rethrow_as_engine_error(e);
  }
  return null_of(type);
}

bool ScalarValue::operator==(const ScalarValue& other) const {
  if (!type_->equals(*other.type_)) return false;
  if (null_ || other.null_) return null_ == other.null_;
  if (auto* a = std::get_if<arrow::ArrayPtr>(&v_)) return (*a)->equals(*std::get<arrow::ArrayPtr>(other.v_));
  if (auto* d = std::get_if<double>(&v_)) {
    double o = std::get<double>(other.v_);
    return *d == o || (std::isnan(*d) && std::isnan(o));
  }
  return v_ == other.v_;
}

std::optional<int> ScalarValue::compare(const ScalarValue& other) const {
  if (null_ || other.null_) return (null_ ? 0 : 1) - (other.null_ ? 0 : 1);
  if (v_.index() != other.v_.index()) return std::nullopt;
  auto cmp = [](const auto& a, const auto& b) { return a < b ? -1 : (b < a ? 1 : 0); };
  switch (v_.index()) {
    case 1:
      return cmp(std::get<bool>(v_), std::get<bool>(other.v_));
    case 2:
      return cmp(std::get<int64_t>(v_), std::get<int64_t>(other.v_));
    case 3:
      return cmp(std::get<uint64_t>(v_), std::get<uint64_t>(other.v_));
    case 4: {
      double a = std::get<double>(v_), b = std::get<double>(other.v_);
      // NaN sorts above every other value.
      if (std::isnan(a) || std::isnan(b)) return (std::isnan(a) ? 1 : 0) - (std::isnan(b) ? 1 : 0);
      return cmp(a, b);
    }
    case 5:
      return cmp(std::get<Int128>(v_), std::get<Int128>(other.v_));
    case 6:
      return cmp(std::get<std::string>(v_), std::get<std::string>(other.v_));
    default:
      break;
  }
  auto interval_length = [](const ScalarValue& x) -> std::optional<Int128> {
    const auto& t = *x.type_;
    if (t.id() != arrow::Type::Interval) return std::nullopt;
    return arrow::compute::interval_nanos(*std::get<arrow::ArrayPtr>(x.v_), 0);
  };
  // Intervals order by their length, a month as 30 days.
  auto a = interval_length(*this), b = interval_length(other);
  if (a && b) return cmp(*a, *b);
  return std::nullopt;
}

size_t ScalarValue::hash() const {
  if (null_) return 0x9e3779b9;
  switch (v_.index()) {
    case 1:
      return std::hash<bool>()(std::get<bool>(v_));
    case 2:
      return std::hash<int64_t>()(std::get<int64_t>(v_));
    case 3:
      return std::hash<uint64_t>()(std::get<uint64_t>(v_));
    case 4:
      return std::hash<double>()(std::get<double>(v_));
    case 5: {
      Int128 v = std::get<Int128>(v_);
      return std::hash<uint64_t>()(static_cast<uint64_t>(v)) ^
             (std::hash<uint64_t>()(static_cast<uint64_t>(v >> 64)) << 1);
    }
    case 6:
      return std::hash<std::string>()(std::get<std::string>(v_));
    case 7:
      return std::hash<std::string>()(std::get<arrow::ArrayPtr>(v_)->to_string());
    default:
      return 0;
  }
}

std::string ScalarValue::to_string() const {
  if (null_) return "NULL";
  // Booleans and plain numbers are written as their one-row array shows them, without
  // building it (constants are named by this text while a statement is planned).
  switch (type_->id()) {
    case arrow::Type::Boolean:
      if (const bool* b = std::get_if<bool>(&v_)) return *b ? "true" : "false";
      break;
    case arrow::Type::Int8:
      if (const auto* i = std::get_if<int64_t>(&v_)) return std::to_string(static_cast<int8_t>(*i));
      break;
    case arrow::Type::Int16:
      if (const auto* i = std::get_if<int64_t>(&v_)) return std::to_string(static_cast<int16_t>(*i));
      break;
    case arrow::Type::Int32:
      if (const auto* i = std::get_if<int64_t>(&v_)) return std::to_string(static_cast<int32_t>(*i));
      break;
    case arrow::Type::Int64:
      if (const auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
      break;
    case arrow::Type::UInt8:
      if (const auto* u = std::get_if<uint64_t>(&v_)) return std::to_string(static_cast<uint8_t>(*u));
      break;
    case arrow::Type::UInt16:
      if (const auto* u = std::get_if<uint64_t>(&v_)) return std::to_string(static_cast<uint16_t>(*u));
      break;
    case arrow::Type::UInt32:
      if (const auto* u = std::get_if<uint64_t>(&v_)) return std::to_string(static_cast<uint32_t>(*u));
      break;
    case arrow::Type::UInt64:
      if (const auto* u = std::get_if<uint64_t>(&v_)) return std::to_string(*u);
      break;
    case arrow::Type::Float64:
      if (const double* d = std::get_if<double>(&v_)) return arrow::format_float(*d);
      break;
    default:
      break;
  }
  return arrow::format_value(*to_array(1), 0);
}

std::string ScalarValue::debug_string() const {
  std::string t = type_->to_string();
  if (null_) return t + "(NULL)";
  if (arrow::is_string_like(type_->id())) return fmt::format("{}(\"{}\")", t, string_value());
  return fmt::format("{}({})", t, to_string());
}

}  // namespace engine
