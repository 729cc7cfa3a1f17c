/*
 * Evaluates SQL expressions on whole Arrow columns: arithmetic, comparison, three-valued logic,
 * text matching, CASE selection and sorting. A binary operation first settles its row count, where
 * a one-row operand stands for a constant, then hands plain types to the Arrow kernels or walks
 * the rows here where SQL asks for more, such as a NaN that equals itself. Inputs may be slices
 * with an offset, while the bitmaps built here start at bit 0. Several loops compute a value for
 * null rows too and leave it to the validity bitmap to hide it. No state is kept between calls.
 */
#include "platform/engine/physical/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/kernels.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/display.h"
#include "platform/arrow/error.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/decimal_arith.h"

namespace engine::kernels {

using arrow::Array;
using arrow::ArrayPtr;
using arrow::Type;

namespace {

// Adds the array's offset, so index 0 is the first row of a slice. T must have the width of the
// stored values, and Booleans cannot be read this way since they are stored as bits.
template <class T>
const T* raw(const Array& a) {
  return reinterpret_cast<const T*>(a.data()->buffers[1]->data()) + a.offset();
}

// A null count of zero answers at once, without a look at the bitmap.
bool valid(const Array& a, int64_t i) { return a.null_count() == 0 || a.is_valid(i); }

// A row of the result is valid only if it is valid in both operands, which must have the same
// length. Returns nullptr with a count of 0 when neither has nulls, which stands for "all rows
// valid".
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

// Copies the values into a new buffer. The validity must start at bit 0, since the array is made
// without an offset, and null_count must agree with it.
template <class T>
ArrayPtr fixed_array(const arrow::DataTypePtr& type, const std::vector<T>& values, arrow::BufferPtr validity,
                     int64_t null_count) {
  arrow::BufferBuilder b;
  b.append(values.data(), static_cast<int64_t>(values.size() * sizeof(T)));
  return arrow::make_array(
      arrow::ArrayData::make(type, static_cast<int64_t>(values.size()), {std::move(validity), b.finish()}, null_count));
}

// Takes one byte per row, where nonzero means true, and packs them into bits with the first row in
// the lowest bit. The bytes 1,0,1,1,0,0,0,0 become 1 + 4 + 8 = 13.
ArrayPtr bool_array(const std::vector<uint8_t>& values, arrow::BufferPtr validity, int64_t null_count) {
  arrow::BitmapBuilder bm;
  bm.reserve(static_cast<int64_t>(values.size()));
  // With 20 rows, two whole bytes are packed here and the last 4 rows are appended one at a time
  // below.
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

// Uses only the operators of T itself, so a caller whose values order differently from SQL must
// map them first, as compare_rows does for NaN.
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

// get(array, row) returns a value to compare. Both operands are read at the same row number, so a
// one-row constant must be expanded before it comes here.
template <class Get>
ArrayPtr compare_with(Operator op, const Array& a, const Array& b, Get get) {
  int64_t n = a.length();
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom) {
    for (int64_t i = 0; i < n; ++i) {
      bool va = valid(a, i), vb = valid(b, i);
      // Two nulls are the same, a null and a value are not, and get is called only when both sides
      // hold a value.
      bool same = (!va && !vb) || (va && vb && get(a, i) == get(b, i));
      // IS NOT DISTINCT FROM gives `same` itself and IS DISTINCT FROM its opposite: for NULL and
      // 5, same is false, so the first yields false and the second true.
      out[static_cast<size_t>(i)] = (op == Operator::IsNotDistinctFrom) == same;
    }
    // These two operators never yield null, hence no validity bitmap.
    return bool_array(out, nullptr, 0);
  }
  int64_t nc = 0;
  auto validity = combined_validity(a, b, &nc);
  // Null rows are compared as well, whatever their slots hold; the validity bits hide the outcome.
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = cmp(op, get(a, i), get(b, i));
  return bool_array(out, std::move(validity), nc);
}

}  // namespace

namespace {

// Row count of a binary kernel: operands of one length, or one of them a one-row
// array standing for a scalar.
int64_t binary_length(const Array& a, const Array& b) {
  // Equal lengths are tested first, so two one-row arrays give 1. A constant against an empty
  // column gives 0 rows, not 1.
  if (a.length() == b.length()) return a.length();
  if (a.length() == 1) return b.length();
  if (b.length() == 1) return a.length();
  internal_err("binary operation on arrays of different lengths ({} and {})", a.length(), b.length());
}

// The operand with n rows (a one-row scalar repeated).
ArrayPtr expand(const Array& a, int64_t n) {
  if (a.length() == n) return arrow::make_array(a.data());
  // Every position is 0, so take_positions repeats the single row n times. The callers have n from
  // binary_length, so an array of another length than n has exactly one row.
  return arrow::compute::take_positions(a, std::vector<int64_t>(static_cast<size_t>(n), 0));
}

// Runs an Arrow compute kernel; its arithmetic failures become the engine's.
template <class F>
ArrayPtr computed(F&& f) {
  // Only overflow and division by zero get an error of the engine; any other failure is thrown on
  // unchanged.
  try {
    return f();
  } catch (const base::Error& e) {
    if (const auto* ae = e.find<arrow::ArrowError>()) {
      if (ae->kind() == arrow::ArrowError::Kind::ArithmeticOverflow)
        exec_err("Arithmetic overflow: {}", ae->message());
      if (ae->kind() == arrow::ArrowError::Kind::DivideByZero)
        throw_engine_error(EngineError::Kind::Arrow, "Divide by zero error");
    }
    throw;
  }
}

// The plain integer or float type of a fixed-width layout (dates, times,
// timestamps and durations are integers), null for other layouts.
arrow::DataTypePtr physical_type(Type t) {
  // Decimals, intervals, text and nested types give null, which callers must test before they pass
  // the result to relabel.
  switch (t) {
    case Type::Int8:
      return arrow::int8();
    case Type::Int16:
      return arrow::int16();
    case Type::Int32:
      return arrow::int32();
    case Type::Int64:
      return arrow::int64();
    case Type::UInt8:
      return arrow::uint8();
    case Type::UInt16:
      return arrow::uint16();
    case Type::UInt32:
      return arrow::uint32();
    case Type::UInt64:
      return arrow::uint64();
    case Type::Float32:
      return arrow::float32();
    case Type::Float64:
      return arrow::float64();
    case Type::Date32:
    case Type::Time32:
      return arrow::int32();
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
      return arrow::int64();
    default:
      return nullptr;
  }
}

// Gives the same buffers another type without converting a value, so both types must share one
// layout, as Timestamp and Int64 do. The ArrayData is copied first because the type is changed on
// the copy; the input keeps its own.
ArrayPtr relabel(const Array& a, const arrow::DataTypePtr& type) {
  if (a.type()->equals(*type)) return arrow::make_array(a.data());
  auto d = std::make_shared<arrow::ArrayData>(*a.data());
  d->type = type;
  return arrow::make_array(std::move(d));
}

// Only operators with an Arrow arithmetic kernel are mapped; comparisons and logical operators end
// in an internal error.
arrow::compute::ArithmeticOp arithmetic_op(Operator op) {
  using A = arrow::compute::ArithmeticOp;
  switch (op) {
    case Operator::Plus:
      return A::Add;
    case Operator::Minus:
      return A::Subtract;
    case Operator::Multiply:
      return A::Multiply;
    case Operator::Divide:
      return A::Divide;
    case Operator::Modulo:
      return A::Modulo;
    case Operator::BitwiseAnd:
      return A::BitAnd;
    case Operator::BitwiseOr:
      return A::BitOr;
    case Operator::BitwiseXor:
      return A::BitXor;
    case Operator::BitwiseShiftLeft:
      return A::ShiftLeft;
    case Operator::BitwiseShiftRight:
      return A::ShiftRight;
    default:
      internal_err("unsupported arithmetic operator {}", operator_text(op));
  }
}

// Types the Arrow comparison kernel orders by value.
bool compute_comparable(Type t) {
  // compare sends a type that is not listed, such as Interval, List or Struct, to compare_rows.
  return arrow::is_numeric(t) || t == Type::Decimal32 || t == Type::Decimal64 || t == Type::Decimal128 ||
         arrow::is_string_like(t) || arrow::is_binary_like(t) || t == Type::Boolean || t == Type::Null ||
         t == Type::Date32 || t == Type::Date64 || t == Type::Time32 || t == Type::Time64 || t == Type::Timestamp ||
         t == Type::Duration;
}

// A Boolean operand; the untyped null is a Boolean array of nulls.
ArrayPtr boolean_operand(const Array& a) {
  // The data is wrapped, not copied, so the caller gets an array it can hold while the kernel
  // runs.
  if (a.type_id() == Type::Boolean) return arrow::make_array(a.data());
  if (a.type_id() == Type::Null) return arrow::make_null_array(arrow::boolean(), a.length());
  internal_err("expected a Boolean operand, got {}", a.type()->to_string());
}

// Row-by-row comparison, for IS [NOT] DISTINCT FROM and for types the Arrow kernel
// does not order (those compare by their display text).
ArrayPtr compare_rows(Operator op, const Array& a, const Array& b) {
  // The type of `a` alone picks how both sides are read, so `b` must have the same layout. Both
  // must also have the same length.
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
  if (t == Type::Interval) {
    // By length: 1 month equals 30 days.
    return compare_with(op, a, b, [](const Array& x, int64_t i) { return arrow::compute::interval_nanos(x, i); });
  }
  if (t == Type::List || t == Type::LargeList || t == Type::FixedSizeList || t == Type::Struct || t == Type::Map) {
    // Element by element in the row format: a prefix first, null elements above values.
    auto rows = [](const Array& x) {
      return arrow::compute::RowConverter({{x.type(), {false, false}}}).convert_columns({arrow::make_array(x.data())});
    };
    // Both sides are converted whole before the loop, so a row comparison is a comparison of two
    // byte strings.
    auto ra = rows(a), rb = rows(b);
    // compare_with passes its operands on by reference, so the address tells which side is being
    // read.
    return compare_with(op, a, b, [&](const Array& x, int64_t i) { return (&x == &a ? ra : rb).row(i); });
  }
  // For a type without a fixed-width C++ value, T is void and the display text is compared.
  return visit_fixed(t, [&]<class T>() -> ArrayPtr {
    if constexpr (std::is_void_v<T>) {
      return compare_with(op, a, b, [](const Array& x, int64_t i) { return arrow::format_value(x, i); });
    } else if constexpr (std::is_floating_point_v<T>) {
      // NaN equals NaN and is above every other number.
      return compare_with(op, a, b, [](const Array& x, int64_t i) {
        T v = raw<T>(x)[i];
        // A pair compares its flag first, so {true, 0} is above {false, infinity}. The 0 in place
        // of the NaN is needed because a NaN is not equal to itself and two such pairs would never
        // match.
        return std::isnan(v) ? std::pair<bool, T>{true, T(0)} : std::pair<bool, T>{false, v};
      });
    } else {
      return compare_with(op, a, b, [](const Array& x, int64_t i) { return raw<T>(x)[i]; });
    }
  });
}

// Bits of a Boolean result, eight at a time.
template <class F>
arrow::BufferPtr pack(int64_t n, F&& f) {
  // Bits are only ever set with |=, so this relies on allocate handing out zeroed bytes, unlike
  // allocate_for_overwrite.
  auto out = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
  uint8_t* o = out->mutable_data();
  // Row 10 goes to byte 10 >> 3 = 1, bit 10 & 7 = 2. f must return 0 or 1; a larger value would
  // spill into the bits of the rows after it.
  for (int64_t i = 0; i < n; ++i) o[i >> 3] |= static_cast<uint8_t>(static_cast<uint8_t>(f(i)) << (i & 7));
  return out;
}

// Whether row i of a float array holds NaN (false for other types).
bool nan_at(const Array& a, int64_t i) {
  switch (a.type_id()) {
    case Type::Float32:
      return std::isnan(raw<float>(a)[i]);
    case Type::Float64:
      return std::isnan(raw<double>(a)[i]);
    default:
      return false;
  }
}

// Slots of null rows are read as well. A NaN left in one only sends compare down its slower path,
// where null rows are skipped.
bool has_nan(const Array& a) {
  if (a.type_id() != Type::Float32 && a.type_id() != Type::Float64) return false;
  for (int64_t i = 0; i < a.length(); ++i)
    if (nan_at(a, i)) return true;
  return false;
}

}  // namespace

// Chooses among three ways: an untyped null operand makes every row null, a decimal result goes to
// decimal_arithmetic, and the rest is computed on the plain integers or floats beneath the operand
// types.
ArrayPtr arithmetic(Operator op, const Array& a, const Array& b, const arrow::DataTypePtr& result_type) {
  int64_t n = binary_length(a, b);
  if (a.type_id() == Type::Null || b.type_id() == Type::Null) return arrow::make_null_array(result_type, n);
  // Must come before the physical types are looked up, because physical_type knows no decimals and
  // the call would end as not implemented.
  if (arrow::is_decimal(result_type->id())) return decimal_arithmetic(op, a, b, result_type);
  auto pa = physical_type(a.type_id()), pb = physical_type(b.type_id());
  if (!pa || !pb) not_impl_err("Unsupported arithmetic on {}", a.type()->to_string());
  auto r = computed([&] {
    // checked makes an overflow an error instead of a wrapped number, and computed turns that
    // error into the engine's. One-row operands go in as they are.
    return arrow::compute::arithmetic(*relabel(a, pa), *relabel(b, pb), arithmetic_op(op), /*checked=*/true);
  });
  // Temporal results (date - date, timestamp + duration, ...) keep the integers.
  auto pr = physical_type(result_type->id());
  // A timestamp plus a duration is added as two Int64 columns, and the Int64 sum only needs its
  // label changed to the result type.
  if (pr && pr->equals(*r->type())) return relabel(*r, result_type);
  // Here the layouts differ, so the values themselves have to be converted.
  return r->type()->equals(*result_type) ? r : arrow::compute::cast(*r, result_type);
}

// Picks one of three ways: a null test when one side is the untyped null, compare_rows for IS
// [NOT] DISTINCT FROM and for types the Arrow kernel does not order, and otherwise the Arrow
// kernel, whose result is corrected for rows with a NaN.
ArrayPtr compare(Operator op, const Array& a, const Array& b) {
  using C = arrow::compute::CompareOp;
  int64_t n = binary_length(a, b);
  bool distinct = op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom;
  if (a.type_id() == Type::Null || b.type_id() == Type::Null) {
    // Against the untyped null: unknown, or for IS [NOT] DISTINCT FROM a null test
    // of the other side.
    if (!distinct) return arrow::make_null_array(arrow::boolean(), n);
    const Array& other = a.type_id() == Type::Null ? b : a;
    // x IS DISTINCT FROM NULL is true just where x is not null, so the negated test is asked for;
    // IS NOT DISTINCT FROM asks for the plain one.
    return is_null(*expand(other, n), op == Operator::IsDistinctFrom);
  }
  if (distinct || !compute_comparable(a.type_id()) || !compute_comparable(b.type_id())) {
    // compare_rows reads both sides at the same row, so a constant is repeated to n rows first.
    return compare_rows(op, *expand(a, n), *expand(b, n));
  }
  C c;
  switch (op) {
    case Operator::Eq:
      c = C::Eq;
      break;
    case Operator::NotEq:
      c = C::NotEq;
      break;
    case Operator::Lt:
      c = C::Lt;
      break;
    case Operator::LtEq:
      c = C::LtEq;
      break;
    case Operator::Gt:
      c = C::Gt;
      break;
    case Operator::GtEq:
      c = C::GtEq;
      break;
    default:
      internal_err("unsupported comparison operator {}", operator_text(op));
  }
  auto r = computed([&] { return arrow::compute::compare(a, b, c); });
  // Without a NaN the kernel's answer already fits SQL, and the second pass over the rows is
  // saved.
  if (!has_nan(a) && !has_nan(b)) return r;
  // SQL orders floats totally: NaN equals NaN and is above every other number.
  const auto& bits = r->as<arrow::BooleanArray>();
  // A constant side is read at row 0 throughout. With n == 1 the row number is 0 anyway.
  bool as = a.length() == 1 && n != 1, bs = b.length() == 1 && n != 1;
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // The output byte stays 0, and the validity copied below marks the row as null.
    if (bits.is_null(i)) continue;
    bool x = nan_at(a, as ? 0 : i), y = nan_at(b, bs ? 0 : i);
    // Neither side is a NaN, so the kernel's answer for the row stands.
    if (!x && !y) {
      out[static_cast<size_t>(i)] = bits.value(i);
      continue;
    }
    // At least one side is a NaN here. For 5 < NaN, x is false and y true, so order is -1 and Lt
    // holds; for NaN >= NaN order is 0 and GtEq holds.
    int order = x && y ? 0 : (x ? 1 : -1);
    bool v = false;
    switch (c) {
      case C::Eq: v = order == 0; break;
      case C::NotEq: v = order != 0; break;
      case C::Lt: v = order < 0; break;
      case C::LtEq: v = order <= 0; break;
      case C::Gt: v = order > 0; break;
      case C::GtEq: v = order >= 0; break;
    }
    out[static_cast<size_t>(i)] = v;
  }
  arrow::BufferPtr validity;
  if (r->null_count() > 0) {
    auto vb = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
    // The kernel's result may carry an offset, whereas bool_array expects the first row at bit 0,
    // so the bits are copied to the front.
    arrow::bit_util::copy_bits(r->data()->buffers[0]->data(), r->offset(), n, vb->mutable_data(), 0);
    validity = std::move(vb);
  }
  return bool_array(out, std::move(validity), r->null_count());
}

// Three-valued logic: false AND NULL is false, as no value could make it true, while true AND NULL
// is null. An untyped null operand takes part as a column of null Booleans.
ArrayPtr and_kleene(const Array& a, const Array& b) {
  auto x = boolean_operand(a), y = boolean_operand(b);
  return arrow::compute::and_kleene(x->as<arrow::BooleanArray>(), y->as<arrow::BooleanArray>());
}

// The counterpart for OR: true OR NULL is true and false OR NULL is null.
ArrayPtr or_kleene(const Array& a, const Array& b) {
  auto x = boolean_operand(a), y = boolean_operand(b);
  return arrow::compute::or_kleene(x->as<arrow::BooleanArray>(), y->as<arrow::BooleanArray>());
}

ArrayPtr not_(const Array& a) { return arrow::compute::not_(boolean_operand(a)->as<arrow::BooleanArray>()); }

// Decimal128 is negated here value by value. Other types are negated as their plain integers or
// floats and get their own type back, so a negated duration is still a duration.
ArrayPtr negate(const Array& a) {
  int64_t n = a.length();
  if (a.type_id() == Type::Decimal128) {
    const auto* x = raw<arrow::Int128>(a);
    std::vector<arrow::Int128> out(static_cast<size_t>(n));
    // Slots of null rows are negated too, which is harmless as the validity copied below hides
    // them.
    for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = -x[i];
    // The validity bits of a slice start at its offset; the result starts at bit 0.
    arrow::BufferPtr validity;
    int64_t nulls = a.null_count();
    if (nulls > 0 && a.data()->buffers[0]) {
      auto bits = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
      arrow::bit_util::copy_bits(a.data()->buffers[0]->data(), a.offset(), n, bits->mutable_data(), 0);
      validity = std::move(bits);
    } else {
      // No bitmap goes into the result, so the count must be 0 to agree with it.
      nulls = 0;
    }
    return fixed_array(a.type(), out, std::move(validity), nulls);
  }
  auto p = physical_type(a.type_id());
  if (!p || arrow::is_unsigned_integer(p->id()))
    plan_err("Negation only supports numeric, interval and timestamp types");
  return relabel(*computed([&] { return arrow::compute::negate(*relabel(a, p)); }), a.type());
}

// With `negated` this is IS NOT NULL.
ArrayPtr is_null(const Array& a, bool negated) {
  return negated ? arrow::compute::is_not_null(a) : arrow::compute::is_null(a);
}

// IS TRUE, IS FALSE, IS UNKNOWN and their negations. They turn a null into true or false, so the
// result has no nulls: for a NULL row, IS TRUE is false and IS NOT TRUE is true.
ArrayPtr is_bool(const Array& a, ExprKind kind) {
  std::vector<uint8_t> out(static_cast<size_t>(a.length()));
  const auto* x = a.type_id() == Type::Boolean ? &a.as<arrow::BooleanArray>() : nullptr;
  for (int64_t i = 0; i < a.length(); ++i) {
    // An array that is not Boolean, such as the untyped null, has no values to read, and each of
    // its rows counts as unknown.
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

namespace {

// Copies a short piece of text byte by byte (a library call costs more than the copy
// of a few bytes), a longer one with memcpy.
inline void copy_piece(uint8_t* to, const uint8_t* from, size_t n) {
  if (n <= 16) {
    for (size_t k = 0; k < n; ++k) to[k] = from[k];
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

// Joins two text columns row by row; a null on either side makes the row null. It sizes the result
// first and fills it in a second pass, and falls back to a builder when the total does not fit
// 32-bit offsets.
ArrayPtr string_concat(const Array& a, const Array& b) {
  int64_t n = binary_length(a, b);
  if (a.type_id() == Type::Null || b.type_id() == Type::Null) return arrow::make_null_array(arrow::utf8(), n);
  bool as = a.length() != n, bs = b.length() != n;
  {
    // The lengths first, then each row's bytes written once into their place.
    const auto& x = a.as<arrow::StringArray>();
    const auto& y = b.as<arrow::StringArray>();
    const int32_t* xo = x.raw_value_offsets();
    const int32_t* yo = y.raw_value_offsets();
    const bool nulls = a.null_count() > 0 || b.null_count() > 0;
    // The buffer comes uninitialised, so the loop has to write an offset for every row, null rows
    // included.
    auto offsets = arrow::Buffer::allocate_for_overwrite((n + 1) * static_cast<int64_t>(sizeof(int32_t)));
    int32_t* o = offsets->mutable_data_as<int32_t>();
    // Bits start at zero, meaning null, and are set only for rows where both sides are valid.
    arrow::BufferPtr validity = nulls ? arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n)) : nullptr;
    uint8_t* bits = validity ? validity->mutable_data() : nullptr;
    int64_t total = 0, null_count = 0;
    o[0] = 0;
    // Stops once the total passes INT32_MAX. The offset stored for that last row is cut off, but
    // it is not read, as the block below is then skipped.
    for (int64_t i = 0; i < n && total <= INT32_MAX; ++i) {
      const int64_t ia = as ? 0 : i, ib = bs ? 0 : i;
      if (nulls) {
        if (!valid(a, ia) || !valid(b, ib)) {
          ++null_count;
          // A null row has no bytes: it ends where it starts.
          o[i + 1] = static_cast<int32_t>(total);
          continue;
        }
        arrow::bit_util::set_bit(bits, i);
      }
      // Each length is the distance between two offsets. The sum is kept in 64 bits so that
      // passing the 32-bit limit can be noticed at all.
      total += int64_t{xo[ia + 1] - xo[ia]} + (yo[ib + 1] - yo[ib]);
      o[i + 1] = static_cast<int32_t>(total);
    }
    if (total <= INT32_MAX) {
      arrow::ChargedBytes held(total);  // counted as a builder counts its bytes
      auto data = arrow::Buffer::allocate_for_overwrite(total);
      uint8_t* d = data->mutable_data();
      const uint8_t* xd = x.value_data();
      const uint8_t* yd = y.value_data();
      for (int64_t i = 0; i < n; ++i) {
        if (o[i + 1] == o[i]) continue;  // null or empty
        const int64_t ia = as ? 0 : i, ib = bs ? 0 : i;
        const auto la = static_cast<size_t>(xo[ia + 1] - xo[ia]);
        uint8_t* to = d + o[i];
        // For "ab" and "c" in the first row, the offsets are 0 and 3: "ab" goes to byte 0 and "c"
        // to byte 0 + 2.
        copy_piece(to, xd + xo[ia], la);
        copy_piece(to + la, yd + yo[ib], static_cast<size_t>(yo[ib + 1] - yo[ib]));
      }
      // The bitmap is dropped if an operand had nulls but no result row turned out null.
      return arrow::make_array(arrow::ArrayData::make(arrow::utf8(), n, {null_count ? validity : nullptr, offsets, data},
                                                      null_count));
    }
  }
  // Past 2 GiB of text: the builder tells.
  arrow::StringBuilder out;
  out.reserve(n);
  const auto& x = a.as<arrow::StringArray>();
  const auto& y = b.as<arrow::StringArray>();
  std::string s;
  std::optional<arrow::ChargedBytes> s_held;  // a large value's scratch counts as the builder does
  for (int64_t i = 0; i < n; ++i) {
    int64_t ia = as ? 0 : i, ib = bs ? 0 : i;
    if (!valid(a, ia) || !valid(b, ib)) {
      out.append_null();
      continue;
    }
    if (size_t need = x.value(ia).size() + y.value(ib).size();
        need > s.capacity() && need >= static_cast<size_t>(arrow::BufferBuilder::kChargedCapacity)) {
      // The old charge is dropped before the larger one is taken, so the two are not counted at
      // once. The charge comes before the reserve, so the memory is accounted for before it is
      // allocated.
      s_held.reset();
      s_held.emplace(static_cast<int64_t>(need));
      s.reserve(need);
    }
    s.assign(x.value(ia));
    s.append(y.value(ib));
    out.append(s);
  }
  return out.finish();
}

// The result is Float64 for Float32 input as well; any other type is read as Float64.
ArrayPtr round_half_even(const Array& a) {
  arrow::Float64Builder b;
  b.reserve(a.length());
  for (int64_t i = 0; i < a.length(); ++i) {
    if (!valid(a, i)) {
      b.append_null();
      continue;
    }
    double v = a.type_id() == Type::Float32 ? static_cast<double>(a.as<arrow::Float32Array>().value(i))
                                            : a.as<arrow::Float64Array>().value(i);
    // Rounds in the current floating-point mode, by default to the nearest integer with ties to
    // even: 2.5 gives 2 and 3.5 gives 4.
    b.append(std::nearbyint(v));
  }
  return b.finish();
}

// A first pass looks for a value with white space at either end. Without one the input array
// itself is returned and nothing is copied. Types other than Utf8 pass through unchanged.
arrow::ArrayPtr trim_white_space(const arrow::ArrayPtr& a) {
  if (a->type_id() != Type::Utf8) return a;
  const auto& x = a->as<arrow::StringArray>();
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  bool any = false;
  for (int64_t i = 0; i < x.length() && !any; ++i) {
    if (!valid(x, i)) continue;
    auto v = x.value(i);
    // The first and last characters are enough to decide, since white space inside the text is
    // kept. The empty check must come first because front() and back() need a character.
    any = !v.empty() && (kSpace.find(v.front()) != std::string_view::npos || kSpace.find(v.back()) != std::string_view::npos);
  }
  if (!any) return a;
  arrow::StringBuilder b;
  b.reserve(x.length());
  for (int64_t i = 0; i < x.length(); ++i) {
    if (!valid(x, i)) {
      b.append_null();
      continue;
    }
    auto v = x.value(i);
    size_t first = v.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
      // Text of nothing but white space becomes the empty string, not null.
      b.append(std::string_view());
      continue;
    }
    // For "  ab " the first kept character is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters
    // are taken.
    b.append(v.substr(first, v.find_last_not_of(kSpace) - first + 1));
  }
  return b.finish();
}

// Timestamps with a time zone are left out.
bool is_timestamp_to_text(const arrow::DataType& from, const arrow::DataType& to) {
  return from.id() == Type::Timestamp && !from.timezone() && (to.id() == Type::Utf8 || to.id() == Type::LargeUtf8);
}

// Turns the text of a timestamp from "2024-01-02T03:04:05.120" into "2024-01-02 03:04:05.12".
// Arrays that are not text come back as they are.
arrow::ArrayPtr sql_timestamp_text(const arrow::ArrayPtr& text) {
  if (text->type_id() != Type::Utf8 && text->type_id() != Type::LargeUtf8) return text;
  auto out = arrow::make_builder(text->type());
  std::string s;
  for (int64_t i = 0; i < text->length(); ++i) {
    if (!valid(*text, i)) {
      out->append_null();
      continue;
    }
    s = text->type_id() == Type::Utf8 ? std::string(text->as<arrow::StringArray>().value(i))
                                      : std::string(text->as<arrow::LargeStringArray>().value(i));
    size_t t = s.find('T');
    if (t != std::string::npos) s[t] = ' ';
    // The search starts at the former 'T', so only a dot in the time part is found; without a 'T'
    // the whole text is searched.
    size_t dot = s.find('.', t == std::string::npos ? 0 : t);
    if (dot != std::string::npos) {
      size_t end = s.find_last_not_of('0');
      // With ".120" the last character other than '0' is the 2, and what follows it is erased.
      // With ".000" it is the dot itself, which then goes too. This counts on the fraction being
      // the end of the text.
      s.erase(end == dot ? dot : end + 1);
    }
    if (text->type_id() == Type::Utf8)
      static_cast<arrow::StringBuilder*>(out.get())->append(std::string_view(s));
    else
      static_cast<arrow::LargeStringBuilder*>(out.get())->append(std::string_view(s));
  }
  return out->finish();
}

namespace {

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The text in lower case as lower() makes it (Unicode's full mapping).
std::string folded(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Matches byte by byte with two positions and goes back only to the last '%', so it needs neither
// recursion over the pattern nor extra memory. The one recursive call is for folded text.
bool like_match(std::string_view t, std::string_view p, bool ci, std::optional<char> escape) {
  // ILIKE compares as lower(text) LIKE lower(pattern): text beyond ASCII is folded
  // whole (its case pairs may differ in length), ASCII a byte at a time below.
  if (ci && (!ascii(t) || !ascii(p))) {
    std::optional<char> e = escape;
    // The pattern is folded as a whole, escape characters included, so the escape must be folded
    // as well: with escape 'X', the pattern holds 'x' afterwards.
    if (e && static_cast<unsigned char>(*e) < 0x80) e = static_cast<char>(std::tolower(static_cast<unsigned char>(*e)));
    return like_match(folded(t), folded(p), false, e);
  }
  auto lower = [&](char c) { return ci ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c; };
  // star_p is the place of the last '%' seen and star_t the text position up to which it has
  // swallowed. For "abcb" LIKE "%b", the b at 1 matches but text is left over, so the '%' takes
  // more until the b at 3 ends both.
  size_t ti = 0, pi = 0, star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      // The character after the escape is compared literally, even '%' or '_'. If it differs,
      // control goes to the step back below. An escape at the very end of the pattern has nothing
      // to protect and is handled by the branches that follow.
      if (escape && pc == *escape && pi + 1 < p.size()) {
        if (lower(p[pi + 1]) == lower(t[ti])) {
          pi += 2;
          ++ti;
          continue;
        }
      } else if (pc == '%') {
        // The '%' matches nothing at first; each step back below lets it take one more byte.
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
    // Without a '%' to widen, a mismatch is final. Otherwise matching resumes just after the '%',
    // one byte further in the text. Earlier '%' signs need no second try, since their leftmost
    // match leaves the most text to the rest.
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  // The text is used up. Only '%' signs, skipped above, can match nothing, so any other pattern
  // character left means no match.
  return pi == p.size();
}

namespace {

// Reads text and binary of either offset width, and must not be given any other type.
std::string_view text_at(const Array& a, int64_t i) {
  if (a.type_id() == Type::LargeUtf8 || a.type_id() == Type::LargeBinary) return a.as<arrow::LargeStringArray>().value(i);
  return a.as<arrow::StringArray>().value(i);
}

// A pattern without '_' or escapes: its pieces between '%' signs, found in order
// (the first at the start unless the pattern starts with '%', the last at the end
// unless it ends with '%'), each at its leftmost place after the one before.
struct SegmentPattern {
  bool anchored_start = true, anchored_end = true;
  // The pieces are views into the pattern's bytes, so the array with the pattern must outlive this
  // object.
  std::vector<std::string_view> pieces;
  bool matches(std::string_view t) const {
    size_t k = 0, pos = 0;
    size_t last = pieces.size();
    if (anchored_start && !pieces.empty()) {
      if (!t.starts_with(pieces[0])) return false;
      // A pattern without '%' is one piece anchored at both ends, so the text must be equal to it.
      // The empty pattern has one empty piece and matches only empty text.
      if (pieces.size() == 1 && anchored_end) return t.size() == pieces[0].size();
      pos = pieces[0].size();
      k = 1;
    }
    // Holds the last piece back from the search: it must sit at the end of the text, not at its
    // leftmost place.
    if (anchored_end && last > k) --last;
    for (; k < last; ++k) {
      auto f = t.find(pieces[k], pos);
      if (f == std::string_view::npos) return false;
      pos = f + pieces[k].size();
    }
    if (anchored_end && k < pieces.size()) {
      const auto& end = pieces.back();
      // The length check keeps the last piece from overlapping those before it. "a" LIKE "a%a" has
      // pos 1 and needs 1 + 1 characters, so it fails although the text both starts and ends with
      // "a".
      return t.size() >= pos + end.size() && t.ends_with(end);
    }
    return true;
  }
};

// Returns nothing for a pattern with '_' or the escape character, which like then leaves to
// like_match.
std::optional<SegmentPattern> segment_pattern(std::string_view p, std::optional<char> escape) {
  for (char c : p)
    if (c == '_' || (escape && c == *escape)) return std::nullopt;
  SegmentPattern s;
  s.anchored_start = p.empty() || p.front() != '%';
  s.anchored_end = p.empty() || p.back() != '%';
  size_t start = 0;
  // "%ab%c" gives the pieces "ab" and "c" with only the end anchored; the empty piece before the
  // first '%' is dropped. "%" alone leaves no pieces and no anchors, and so matches any text.
  while (true) {
    size_t pct = p.find('%', start);
    auto piece = p.substr(start, pct == std::string_view::npos ? std::string_view::npos : pct - start);
    // Empty pieces come only from '%' signs side by side or at the ends.
    if (!piece.empty() || (s.anchored_start && s.anchored_end)) s.pieces.push_back(piece);
    if (pct == std::string_view::npos) break;
    start = pct + 1;
  }
  return s;
}

}  // namespace

// A constant pattern is cut into pieces once and used for all rows if it is simple and case
// matters; in all other cases like_match runs for each row.
ArrayPtr like(const Array& text, const Array& pattern, bool negated, bool ci, std::optional<char> escape) {
  int64_t n = binary_length(text, pattern);
  // Repeats a constant text to n rows. The second call then finds equal lengths, so this goes one
  // level deep.
  if (text.length() != n) return like(*expand(text, n), pattern, negated, ci, escape);
  bool scalar_pattern = pattern.length() != n;
  if (text.type_id() == Type::Null || pattern.type_id() == Type::Null || (scalar_pattern && pattern.is_null(0)))
    return arrow::make_null_array(arrow::boolean(), n);
  int64_t nc = 0;
  arrow::BufferPtr validity;
  if (scalar_pattern) {
    nc = text.null_count();
    // The value bits of IS NOT NULL are set for exactly the non-null rows, which makes them the
    // validity bitmap wanted here. A constant pattern adds no nulls, as a null one has returned
    // already.
    if (nc > 0) validity = arrow::compute::is_not_null(text)->data()->buffers[1];
  } else {
    validity = combined_validity(text, pattern, &nc);
  }
  std::optional<SegmentPattern> simple;
  if (scalar_pattern && !ci) simple = segment_pattern(text_at(pattern, 0), escape);
  arrow::BufferPtr values;
  if (simple) {
    // Null rows are matched too and hidden by the validity. Comparing with `negated` flips the
    // answer for NOT LIKE.
    values = pack(n, [&](int64_t i) { return simple->matches(text_at(text, i)) != negated; });
  } else {
    values = pack(n, [&](int64_t i) {
      int64_t j = scalar_pattern ? 0 : i;
      if (!valid(text, i) || !valid(pattern, j)) return false;
      return like_match(text_at(text, i), text_at(pattern, j), ci, escape) != negated;
    });
  }
  return arrow::make_array(arrow::ArrayData::make(arrow::boolean(), n, {std::move(validity), std::move(values)}, nc));
}

// Both branches must have a row for each row of the mask; a constant branch needs the form below.
ArrayPtr select(const Array& mask, const Array& then, const Array& otherwise) {
  return select(mask, then, false, otherwise, false);
}

// Takes `then` where the mask is true and `otherwise` where it is false or null, as CASE does.
// Fixed-width values of one type are copied straight into a buffer; everything else goes through a
// builder.
ArrayPtr select(const Array& mask, const Array& then, bool then_scalar, const Array& otherwise,
                bool otherwise_scalar) {
  const int64_t n = mask.length();
  // Row i of a branch: row 0 of a constant.
  const int64_t ts = then_scalar ? 0 : 1, os = otherwise_scalar ? 0 : 1;
  if (mask.type_id() == Type::Boolean && (then_scalar || then.length() == n) &&
      (otherwise_scalar || otherwise.length() == n) && then.type()->equals(*otherwise.type())) {
    // Fixed-width values: picked a row at a time without builders.
    const auto& m = mask.as<arrow::BooleanArray>();
    auto pick = [&](int64_t i) { return valid(mask, i) && m.value(i); };
    ArrayPtr out = visit_fixed(then.type_id(), [&]<class T>() -> ArrayPtr {
      if constexpr (std::is_void_v<T>) {
        // No fixed-width value type, such as text: the null result sends the call on to the
        // builder below.
        return nullptr;
      } else {
        auto values = arrow::Buffer::allocate(n * static_cast<int64_t>(sizeof(T)));
        T* o = values->mutable_data_as<T>();
        const T* x = raw<T>(then);
        const T* y = raw<T>(otherwise);
        // The mask's bits are read directly here, which is right only because it has no nulls;
        // pick would have to test each row otherwise.
        if (mask.null_count() == 0 && then_scalar && otherwise_scalar) {
          // CASE WHEN c THEN 1 ELSE 0 END: two constants, a choice by the mask's bits.
          const T a = x[0], c = y[0];
          const uint8_t* bits = m.values_data();
          const int64_t off = m.offset();
          for (int64_t i = 0; i < n; ++i) o[i] = arrow::bit_util::get_bit(bits, off + i) ? a : c;
        } else {
          for (int64_t i = 0; i < n; ++i) o[i] = pick(i) ? x[i * ts] : y[i * os];
        }
        int64_t nulls = 0;
        arrow::BufferPtr validity;
        if (then.null_count() > 0 || otherwise.null_count() > 0) {
          // Each result row takes its validity from the branch that was picked. If only unpicked
          // rows were null, the count is 0 and the bitmap is dropped.
          validity = pack(n, [&](int64_t i) { return pick(i) ? valid(then, i * ts) : valid(otherwise, i * os); });
          nulls = n - arrow::bit_util::count_set_bits(validity->data(), 0, n);
        }
        return arrow::make_array(
            arrow::ArrayData::make(then.type(), n, {nulls ? std::move(validity) : nullptr, std::move(values)}, nulls));
      }
    });
    if (out) return out;
  }
  auto b = arrow::make_builder(then.type());
  b->reserve(n);
  const auto* m = mask.type_id() == Type::Boolean ? &mask.as<arrow::BooleanArray>() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    // A mask that is not Boolean, such as the untyped null, is true nowhere, so all rows come from
    // `otherwise`.
    bool take = m && valid(mask, i) && m->value(i);
    if (take) {
      b->append_from(then, i * ts);
    } else {
      b->append_from(otherwise, i * os);
    }
  }
  return b->finish();
}

namespace {

// Writes the highest byte first, so that comparing the bytes orders the numbers: 258 in 32 bits is
// 00 00 01 02 and comes after 255, 00 00 00 FF. Inverting every byte reverses the order.
template <class U>
void put_be(std::string& s, U v, bool invert) {
  char buf[sizeof(U)];
  for (size_t k = 0; k < sizeof(U); ++k) buf[k] = static_cast<char>(v >> (8 * (sizeof(U) - 1 - k)));
  if (invert)
    for (auto& c : buf) c = static_cast<char>(~c);
  s.append(buf, sizeof(U));
}

// Ends the text with two zero bytes and writes a zero inside it as 00 FF. So "a" (61 00 00) sorts
// before "a" plus a zero byte (61 00 FF 00 00), and no value's bytes can run into the next
// column's.
void put_bytes(std::string& s, std::string_view v, bool invert) {
  size_t start = s.size();
  for (char c : v) {
    s.push_back(c);
    if (c == 0) s.push_back(static_cast<char>(0xFF));
  }
  s.push_back(0);
  s.push_back(0);
  // Starts at this value's first byte; the columns already in the key keep their order.
  if (invert)
    for (size_t k = start; k < s.size(); ++k) s[k] = static_cast<char>(~s[k]);
}

}  // namespace

// Builds one byte string per row whose plain byte order is the order of the rows under the sort
// options, and whose equality is equality of the rows. Each column adds a marker and then the
// value in an encoding that keeps its order.
void encode_row_keys(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options,
                     std::vector<std::string>& keys) {
  if (columns.empty()) return;
  int64_t n = columns[0]->length();
  // Resized but not cleared: bytes already in a key stay in front of what is added. All columns
  // must have as many rows as the first.
  keys.resize(static_cast<size_t>(n));
  for (size_t c = 0; c < columns.size(); ++c) {
    const Array& a = *columns[c];
    SortOptions o = c < options.size() ? options[c] : SortOptions{};
    // Values are marked 1, so a null marked 0 sorts before and one marked 2 after all of them. The
    // marker is not inverted for a descending column, since nulls_first alone places the nulls.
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
      // True is 1 and false 0 in ascending order, and the other way round when descending.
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
    } else if (t == Type::Interval) {
      // By length, as intervals compare: 1 month and 30 days are one key.
      each([&](std::string& k, int64_t i) {
        using U = unsigned __int128;
        // Flipping the sign bit puts negative lengths below positive ones when the bytes are
        // compared as unsigned.
        put_be<U>(k, static_cast<U>(arrow::compute::interval_nanos(a, i)) ^ (static_cast<U>(1) << 127), o.descending);
      });
    } else if (t == Type::List || t == Type::LargeList || t == Type::FixedSizeList || t == Type::Struct ||
               t == Type::Map) {
      // Nested values in the row format (prefix-free, null marker included), which
      // compares them element by element as their elements compare.
      auto rows = arrow::compute::RowConverter({{a.type(), {o.descending, o.nulls_first}}})
                      .convert_columns({arrow::make_array(a.data())});
      // Appended without `each`, as the row already holds its null marker and direction; a second
      // marker would be redundant.
      for (int64_t i = 0; i < n; ++i) keys[static_cast<size_t>(i)].append(rows.row(i));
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
            // Float32 is widened, which is exact, so both float types share the encoding below.
            double d = static_cast<double>(x[i]);
            if (d == 0) d = 0;  // -0.0 and 0.0 are one value
            // NaNs can differ in sign and payload bits; one fixed pattern makes them a single key,
            // above infinity.
            if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            // Positive numbers get the top bit set and negative ones are inverted, as a larger
            // magnitude must sort lower. 1.0 becomes BFF0..., -1.0 becomes 400F... and -2.0
            // becomes 3FFF..., which is the right order.
            bits = (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
            put_be<uint64_t>(k, bits, o.descending);
          });
        } else if constexpr (std::is_signed_v<T>) {
          const T* x = raw<T>(a);
          each([&](std::string& k, int64_t i) {
            using U = std::make_unsigned_t<T>;
            // For Int8, -1 is FF and becomes 7F, 0 becomes 80 and 1 becomes 81. The outer cast is
            // needed because narrow types are widened to int by the ^.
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

namespace {

// Shared by RowComparator and sort_indices, so the two agree on the order. Columns beyond the end
// of `options` get the default options.
std::vector<arrow::compute::SortColumn> sort_columns(const arrow::ArrayVector& columns,
                                                     const std::vector<SortOptions>& options) {
  std::vector<arrow::compute::SortColumn> out;
  for (size_t c = 0; c < columns.size(); ++c) {
    SortOptions o = c < options.size() ? options[c] : SortOptions{};
    // -0 equals 0 and every NaN is one value, above all numbers.
    out.push_back({columns[c], {o.descending, o.nulls_first, /*total_order=*/false}});
  }
  return out;
}

}  // namespace

RowComparator::RowComparator(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options)
    : arrow::compute::RowComparator(sort_columns(columns, options)) {}

// Returns row positions in sorted order and moves no data; indices_array can turn them into an
// Int64 column.
std::vector<int64_t> sort_indices(const arrow::ArrayVector& columns, const std::vector<SortOptions>& options) {
  return arrow::compute::sort_positions(sort_columns(columns, options));
}

ArrayPtr indices_array(const std::vector<int64_t>& positions) {
  arrow::Int64Builder b;
  b.append_values(positions);
  return b.finish();
}

}  // namespace engine::kernels
