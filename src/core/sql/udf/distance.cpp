/*
 * Decodes the two arguments of a distance call into f32 vectors and runs the kernel of the
 * function's metric over them. invoke picks the way by the shape of the arguments: two constants
 * give one constant, two columns are paired row by row, and a column with a constant goes through
 * one batch call where the kind has a batch metric. Each way tests for null before it decodes and
 * compares lengths before it calls a kernel, and both orders matter. Text is decoded by
 * parse_vector_string, lists by read_elements, whose mask limits the element types.
 */
#include "core/sql/udf/distance.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <span>

#include "core/env.h"
#include "core/index/distance/distance.h"
#include "core/sql/udf/own_function.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/base/error.h"
#include "platform/engine/common/error.h"

namespace vedirivire::core::sql::udf::distance {
namespace {

using engine::ColumnarValue;
using engine::ScalarFunctionArgs;
using engine::ScalarValue;
using Vector = std::vector<float>;
using Span = std::span<const float>;
namespace kernels = core::index::distance;

// Element types a decoding place accepts.
enum Accept : unsigned {
  // Each decoder passes a mask of these bits to read_elements. A type whose bit is missing is
  // refused there, even though the code could convert it.
  kF32 = 1u << 0,
  kF64 = 1u << 1,
  kF16 = 1u << 2,
  kU8 = 1u << 3,
  kOtherInts = 1u << 4,  // Int8..Int64, UInt16..UInt64
};

// Converts out.size() elements, so `out` must have its final size beforehand; `start` counts
// elements of `values`, not rows. An f32 holds 24 significant bits, so wide integers and doubles
// are rounded: 16777217 becomes 16777216.
template <class T>
void widen(const arrow::Array& values, std::int64_t start, Vector& out) {
  const T* p = static_cast<const arrow::PrimitiveArray<T>&>(values).raw_values() + start;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(p[i]);
}

// `n` elements of `values` from `start` as f32 into `out`; false when the element
// type is not accepted. Only Float16 consults element validity (a null reads 0.0).
bool read_elements(const arrow::Array& values, std::int64_t start, std::int64_t n, unsigned accept, Vector& out) {
  // Sizing comes first because widen takes its loop bound from `out`.
  out.assign(static_cast<std::size_t>(n), 0.0f);
  auto is = [&](arrow::Type t, unsigned bit) { return values.type_id() == t && (accept & bit) != 0; };
  if (is(arrow::Type::Float32, kF32)) {
    widen<float>(values, start, out);
  } else if (is(arrow::Type::Float64, kF64)) {
    widen<double>(values, start, out);
  } else if (is(arrow::Type::Float16, kF16)) {
    const auto& h = static_cast<const arrow::Float16Array&>(values);
    for (std::int64_t i = 0; i < n; ++i) {
      out[static_cast<std::size_t>(i)] = h.is_null(start + i) ? 0.0f : arrow::half_to_float(h.value(start + i));
    }
  } else if (is(arrow::Type::UInt8, kU8)) {
    widen<std::uint8_t>(values, start, out);
  } else if (is(arrow::Type::Int8, kOtherInts)) {
    widen<std::int8_t>(values, start, out);
  } else if (is(arrow::Type::Int16, kOtherInts)) {
    widen<std::int16_t>(values, start, out);
  } else if (is(arrow::Type::Int32, kOtherInts)) {
    widen<std::int32_t>(values, start, out);
  } else if (is(arrow::Type::Int64, kOtherInts)) {
    widen<std::int64_t>(values, start, out);
  } else if (is(arrow::Type::UInt16, kOtherInts)) {
    widen<std::uint16_t>(values, start, out);
  } else if (is(arrow::Type::UInt32, kOtherInts)) {
    widen<std::uint32_t>(values, start, out);
  } else if (is(arrow::Type::UInt64, kOtherInts)) {
    widen<std::uint64_t>(values, start, out);
  } else {
    return false;
  }
  return true;
}

// ---- The distance functions.

float hamming_pair(Span a, Span b) {
  // True when the vector holds only zeros and ones. -0.0 compares equal to 0.0 and passes, NaN
  // does not, and an empty vector passes.
  auto binary = [](Span v) {
    for (float x : v) {
      if (x != 0.0f && x != 1.0f) return false;
    }
    return true;
  };
  if (!binary(a) || !binary(b)) return kernels::hamming_udf_distance(a, b);
  std::vector<std::uint8_t> x(a.size()), y(b.size());
  // Both vectors are indexed up to the length of `a`, so the callers compare lengths first. A byte
  // of 0 and a byte of 1 differ in one bit, so the bit count equals the number of differing
  // positions: {1,0,1} against {1,1,1} gives 1.
  for (std::size_t i = 0; i < a.size(); ++i) {
    x[i] = a[i] == 1.0f ? 1 : 0;
    y[i] = b[i] == 1.0f ? 1 : 0;
  }
  return static_cast<float>(kernels::hamming_distance(x, y));
}

using PairDistance = float (*)(Span, Span);

// What the six kinds share. A kind is its own type so that the three names of a kind
// are one function to the engine.
class DistanceUDF : public OwnScalarUDF {
 public:
  // `pair` serves two constants and two columns. `batch_metric` serves a column with a constant;
  // without it that case falls back to `pair` for each row.
  DistanceUDF(std::string name, std::string_view type_name, PairDistance pair, VectorMetric metric,
              std::optional<VectorMetric> batch_metric)
      : OwnScalarUDF(std::move(name), 2, "distance", type_name, true),
        metric(metric),
        pair_(pair),
        batch_metric_(batch_metric) {}

  // Public because distance_metric reads it once it has recognised the type.
  const VectorMetric metric;

  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::float32(); }

  // A constant on either side becomes the first operand in column_and_constant, so the order of
  // the arguments is not kept there. A new kind must therefore give the same distance for (a, b)
  // and (b, a).
  ColumnarValue invoke(const ScalarFunctionArgs& args) const override {
    const ColumnarValue& a = args.args.at(0);
    const ColumnarValue& b = args.args.at(1);
    if (!a.is_array() && !b.is_array()) return constants(a.scalar(), b.scalar());
    if (a.is_array() && b.is_array()) return columns(*a.array(), *b.array());
    return a.is_array() ? column_and_constant(*a.array(), b.scalar()) : column_and_constant(*b.array(), a.scalar());
  }

 private:
  ColumnarValue constants(const ScalarValue& a, const ScalarValue& b) const {
    // Must come before decoding, since parse_vector_scalar raises an error for a null.
    if (a.is_null() || b.is_null()) return ScalarValue::float32(std::nullopt);
    Vector x = parse_vector_scalar(a);
    Vector y = parse_vector_scalar(b);
    if (x.size() != y.size()) engine::exec_err("Vector dimension mismatch: expected {}, got {}", x.size(), y.size());
    return ScalarValue::float32(pair_(x, y));
  }

  ColumnarValue columns(const arrow::Array& a, const arrow::Array& b) const {
    std::int64_t n = a.length();
    if (b.length() != n) engine::internal_err("distance arguments of {} and {} rows", n, b.length());
    arrow::Float32Builder out;
    out.reserve(n);
    for (std::int64_t r = 0; r < n; ++r) {
      // Tested here because parse_vector_arg reads a null text row as an empty vector and does not
      // check list rows for null at all.
      if (a.is_null(r) || b.is_null(r)) {
        out.append_null();
        continue;
      }
      Vector x = parse_vector_arg(a, r);
      Vector y = parse_vector_arg(b, r);
      if (x.size() != y.size()) engine::exec_err("Vector dimension mismatch: expected {}, got {}", x.size(), y.size());
      out.append(pair_(x, y));
    }
    return out.finish();
  }

  ColumnarValue column_and_constant(const arrow::Array& column, const ScalarValue& constant) const {
    std::int64_t rows = column.length();
    arrow::Float32Builder out;
    // The column is not decoded in this case, so a malformed text in it raises no error when the
    // constant is null.
    if (constant.is_null()) {
      out.append_nulls(rows);
      return out.finish();
    }
    // Decoded once for the whole column, and before the test for zero rows, so a malformed
    // constant fails even on an empty batch.
    Vector q = parse_vector_scalar(constant);
    if (rows == 0) return out.finish();
    out.reserve(rows);
    // The way of the kinds without a batch metric: each row is decoded and measured on its own,
    // and the first row of another length ends the call.
    if (!batch_metric_) {
      for (std::int64_t r = 0; r < rows; ++r) {
        if (column.is_null(r)) {
          out.append_null();
          continue;
        }
        Vector v = parse_vector_arg(column, r);
        if (v.size() != q.size()) engine::exec_err("{}", dimension_mismatch());
        out.append(pair_(q, v));
      }
      return out.finish();
    }
    // Every non-null row into one row-major buffer, then one batch-distance call.
    std::size_t d = q.size();
    // Null rows take no space here, so slice k belongs to the k-th non-null row. With rows [1,2],
    // null, [3,4] the buffer is {1,2,3,4}, `valid` is 2, and the output is distance 0, null,
    // distance 1.
    std::vector<float> flat;
    flat.reserve(static_cast<std::size_t>(rows) * d);
    std::size_t valid = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      if (column.is_null(r)) continue;
      Vector v = parse_vector_arg(column, r);
      // Keeps every slice exactly d long; a single row of another length would shift all the
      // slices after it.
      if (v.size() != d) engine::exec_err("Dimension mismatch: expected {}, got {}", d, v.size());
      flat.insert(flat.end(), v.begin(), v.end());
      ++valid;
    }
    std::vector<float> distances;
    try {
      distances = kernels::batch_distance(q, flat, d, *batch_metric_);
    } catch (const base::Error&) {
      // A failed batch leaves the computation to the processor loop below, which
      // gives the same values.
      distances.clear();
    }
    // The number of answers decides whether the batch result is used. After an exception it is 0,
    // which differs from `valid` unless every row is null, and then there is nothing to compute.
    if (distances.size() != valid) {
      // Also the way for d = 0, where the batch has no slices to answer for.
      distances.resize(valid);
      for (std::size_t k = 0; k < valid; ++k) {
        distances[k] = kernels::metric_distance(*batch_metric_, q, Span(flat).subspan(k * d, d));
      }
    }
    // `k` moves on only for non-null rows, in the same order in which the buffer was filled, and
    // so brings each distance back to its row.
    std::size_t k = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      if (column.is_null(r)) {
        out.append_null();
      } else {
        out.append(distances[k++]);
      }
    }
    return out.finish();
  }

  PairDistance pair_;
  std::optional<VectorMetric> batch_metric_;
};

// The kinds add no behaviour, only a type of their own and the kernels to use. The pair function
// and the batch metric must describe the same distance, or a query would change its result with
// the shape of its arguments.
class L2DistUDF final : public DistanceUDF {
 public:
  explicit L2DistUDF(std::string name)
      : DistanceUDF(std::move(name), "L2DistUDF", kernels::l2_udf_distance, VectorMetric::L2,
                    VectorMetric::L2) {}
};
class CosineDistUDF final : public DistanceUDF {
 public:
  explicit CosineDistUDF(std::string name)
      : DistanceUDF(std::move(name), "CosineDistUDF", kernels::cosine_udf_distance, VectorMetric::Cosine,
                    VectorMetric::Cosine) {}
};
class IPDistUDF final : public DistanceUDF {
 public:
  explicit IPDistUDF(std::string name)
      : DistanceUDF(std::move(name), "IPDistUDF", kernels::ip_udf_distance, VectorMetric::InnerProduct,
                    VectorMetric::InnerProduct) {}
};
class L1DistUDF final : public DistanceUDF {
 public:
  explicit L1DistUDF(std::string name)
      : DistanceUDF(std::move(name), "L1DistUDF", kernels::l1_udf_distance, VectorMetric::L1,
                    VectorMetric::L1) {}
};
class HammingDistUDF final : public DistanceUDF {
 public:
  // Never through the batch distance: pairs of zeros and ones take the bit count.
  explicit HammingDistUDF(std::string name)
      : DistanceUDF(std::move(name), "HammingDistUDF", hamming_pair, VectorMetric::Hamming, std::nullopt) {}
};
class JaccardDistUDF final : public DistanceUDF {
 public:
  explicit JaccardDistUDF(std::string name)
      : DistanceUDF(std::move(name), "JaccardDistUDF", kernels::jaccard_udf_distance, VectorMetric::Jaccard,
                    VectorMetric::Jaccard) {}
};

// Only `a` is lowered, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// All the names of a call become objects of one type, Kind, and so share its kernels and metric.
template <class Kind>
void add_kind(std::vector<std::shared_ptr<const engine::ScalarUDF>>& out, std::initializer_list<const char*> names) {
  for (const char* name : names) out.push_back(std::make_shared<const Kind>(name));
}

}  // namespace

// Checks the grammar by hand before converting, because strtof alone would also take leading white
// space, hexadecimal numbers and a valid prefix of a longer text.
std::optional<float> parse_vector_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // At most one sign is removed: "+-1" leaves "-1", in which no digit is found, so it is refused.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    float inf = std::numeric_limits<float>::infinity();
    return negative ? -inf : inf;
  }
  if (iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  auto digit = [&](std::size_t i) { return i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])); };
  std::size_t i = 0, digits = 0;
  for (; digit(i); ++i) ++digits;
  if (i < body.size() && body[i] == '.') {
    for (++i; digit(i); ++i) ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // the empty text do not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    // An exponent mark needs a digit after its optional sign, so "1e" and "1e+" are refused rather
    // than read as 1.
    if (!digit(j)) return std::nullopt;
    for (i = j; digit(i); ++i) {
    }
  }
  // Anything left over makes the text invalid: "1.2.3" stops at the second point.
  if (i != body.size()) return std::nullopt;
  // The text is a plain decimal number now; strtof rounds to nearest and gives an
  // infinity on overflow and zero or a subnormal on underflow.
  std::string text(s);
  // Converts the whole text, sign included, from a copy, since strtof needs a terminating zero
  // that a string_view does not promise.
  return std::strtof(text.c_str(), nullptr);
}

// For " [1, 2.5] " the outer space goes first, then the brackets, and the loop reads "1" and "
// 2.5" into {1, 2.5}. Brackets are removed only as a pair, so "[1,2" keeps its "[" and fails as a
// number.
std::optional<std::vector<float>> parse_vector_string(std::string_view text) {
  std::string_view t = env::trim_unicode(text);
  if (t.empty()) return Vector{};
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') {
    // Only "[]" with nothing between the brackets is empty here; "[ ]" goes on to the loop, where
    // the blank entry is not a number.
    if (t.size() == 2) return Vector{};
    t = t.substr(1, t.size() - 2);
  }
  Vector out;
  while (true) {
    auto comma = t.find(',');
    // Without a comma, substr takes the rest of the text. An empty entry fails, so "1,,2" and
    // "1,2," are both refused as a whole.
    auto value = parse_vector_number(env::trim_unicode(t.substr(0, comma)));
    if (!value) return std::nullopt;
    out.push_back(*value);
    if (comma == std::string_view::npos) break;
    t.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<float> parse_vector_arg(const arrow::Array& column, std::int64_t row) {
  Vector out;
  switch (column.type_id()) {
    case arrow::Type::Utf8:
    case arrow::Type::LargeUtf8:
    case arrow::Type::Utf8View: {
      // Only the text case looks at the row's validity; for list columns the caller must have
      // ruled out null rows.
      if (column.is_null(row)) return out;
      std::string_view text =
          column.type_id() == arrow::Type::Utf8        ? static_cast<const arrow::StringArray&>(column).value(row)
          : column.type_id() == arrow::Type::LargeUtf8 ? static_cast<const arrow::LargeStringArray&>(column).value(row)
                                                       : static_cast<const arrow::StringViewArray&>(column).value(row);
      auto parsed = parse_vector_string(text);
      if (!parsed) engine::exec_err("Failed to parse vector from string: '{}'", text);
      return std::move(*parsed);
    }
    case arrow::Type::List: {
      const auto& list = static_cast<const arrow::ListArray&>(column);
      // The offset points into the child array shared by all rows, so a row is the run of
      // value_length elements from there.
      if (!read_elements(*list.values(), list.value_offset(row), list.value_length(row), kF32 | kF64 | kF16 | kU8,
                         out)) {
        engine::exec_err("Unsupported inner array type in List");
      }
      return out;
    }
    case arrow::Type::FixedSizeList: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      // Every row has the same length, list_size, and the mask is narrower than for List: Float64
      // elements are refused here.
      if (!read_elements(*list.values(), list.value_offset(row), list.list_size(), kF32 | kF16 | kU8, out)) {
        engine::exec_err("Unsupported inner array type");
      }
      return out;
    }
    default:
      // Relies on exec_err to throw, as no value is returned after it.
      engine::exec_err("Expected List, FixedSizeList, or Utf8 string, got {}", column.type()->to_string());
  }
}

std::vector<float> parse_vector_scalar(const engine::ScalarValue& value) {
  // Has the function's own return type so that both uses can be written as a return.
  auto fail = [&]() -> std::vector<float> {
    engine::exec_err("Expected List, FixedSizeList, or Utf8 string scalar, got {}", value.debug_string());
  };
  if (value.is_null()) return fail();
  Vector out;
  switch (value.data_type()->id()) {
    case arrow::Type::Utf8:
    case arrow::Type::LargeUtf8:
    case arrow::Type::Utf8View: {
      auto parsed = parse_vector_string(value.string_value());
      if (!parsed) engine::exec_err("Failed to parse vector from string scalar: '{}'", value.string_value());
      return std::move(*parsed);
    }
    case arrow::Type::FixedSizeList: {
      // A list constant is carried as an array whose first entry is the vector. An array without
      // entries has no offset 0 to read, hence the length test that follows.
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(*value.array_value());
      if (list.length() == 0) engine::exec_err("Empty FixedSizeList scalar");
      if (!read_elements(*list.values(), list.value_offset(0), list.list_size(), kF32, out)) {
        engine::exec_err("Unsupported scalar FixedSizeList inner array type: {}", list.value_type()->to_string());
      }
      return out;
    }
    case arrow::Type::List: {
      const auto& list = static_cast<const arrow::ListArray&>(*value.array_value());
      if (list.length() == 0) engine::exec_err("Empty List scalar");
      // The widest mask of the decoders: a constant list of Int64 such as [1, 2, 3] is accepted,
      // while an Int64 List column is not.
      if (!read_elements(*list.values(), list.value_offset(0), list.value_length(0),
                         kF32 | kF64 | kF16 | kU8 | kOtherInts, out)) {
        engine::exec_err("Unsupported scalar List inner array type: {}", list.value_type()->to_string());
      }
      return out;
    }
    default:
      return fail();
  }
}

std::string dimension_mismatch() { return "Dimension mismatch"; }

std::optional<VectorMetric> distance_metric(const engine::ScalarUDF& function) {
  // Goes by the type of the object and never by its name, so a foreign function called l2_distance
  // gives nothing.
  const auto* distance = dynamic_cast<const DistanceUDF*>(&function);
  if (!distance) return std::nullopt;
  return distance->metric;
}

std::vector<std::shared_ptr<const engine::ScalarUDF>> distance_functions() {
  std::vector<std::shared_ptr<const engine::ScalarUDF>> out;
  add_kind<L2DistUDF>(out, {"dist_l2", "l2_distance", "vector_distance"});
  add_kind<CosineDistUDF>(out, {"dist_cosine", "cosine_distance", "vector_cosine_distance"});
  add_kind<IPDistUDF>(out, {"dist_ip", "inner_product", "vector_inner_product"});
  add_kind<L1DistUDF>(out, {"dist_l1", "l1_distance", "vector_l1_distance"});
  add_kind<HammingDistUDF>(out, {"dist_hamming", "hamming_distance", "vector_hamming_distance"});
  add_kind<JaccardDistUDF>(out, {"dist_jaccard", "jaccard_distance", "vector_jaccard_distance"});
  return out;
}

}  // namespace vedirivire::core::sql::udf::distance
