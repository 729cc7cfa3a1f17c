/*
 * Compares, calculates and combines arrays row by row, where one side may be a single row that is
 * repeated against the other. compare() and arithmetic() first unpack dictionary inputs, then
 * settle the row count and which side is the scalar, and call themselves again on cast inputs when
 * numeric types differ. A typed loop then writes new buffers that start at bit or row 0, whatever
 * the offset of the inputs. Validity is worked out apart from the values, so many loops also
 * calculate rows that turn out null; such a value must neither raise an error nor be read as a
 * result.
 */
#include "platform/arrow/compute/kernels.h"

#include <cmath>
#include <cstring>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

namespace {

// Lengths of a binary kernel's inputs: equal, or one side a one-row scalar.
int64_t output_length(const Array& l, const Array& r, bool* l_scalar, bool* r_scalar) {
  *l_scalar = *r_scalar = false;
  // Equal lengths are tested first, so two one-row inputs set neither flag. The two flags are
  // therefore never both true, which later code relies on.
  if (l.length() == r.length()) return l.length();
  if (l.length() == 1) {
    *l_scalar = true;
    // The other side's length wins even when it is 0: one row against an empty array gives an
    // empty result.
    return r.length();
  }
  if (r.length() == 1) {
    *r_scalar = true;
    return l.length();
  }
  // There is no return after this call, so it has to leave by throwing.
  fail_compute("Cannot perform a binary operation on arrays of different length ({} and {})", l.length(), r.length());
}

// The validity of a kernel input as n bits from bit 0 (a scalar's repeated); null
// when every row is valid.
BufferPtr input_validity(const Array& a, bool scalar, int64_t n) {
  // Callers must read a null pointer as "all valid", which spares them a buffer and a pass over
  // the bits.
  if (a.null_count() == 0) return nullptr;
  auto v = Buffer::allocate(bit_util::bytes_for_bits(n));
  if (scalar) {
    // A null scalar clears every bit and so makes the whole result null.
    bit_util::set_bits_to(v->mutable_data(), 0, n, a.is_valid(0));
  } else if (a.null_bitmap_data() != nullptr) {
    // When nulls are counted but there is no bitmap, nothing is written here. The rows then come
    // out null because Buffer::allocate is relied on to return zeroed bytes.
    bit_util::copy_bits(a.null_bitmap_data(), a.offset(), n, v->mutable_data(), 0);
  }
  return v;
}

// Validity of the result: set where both inputs are valid.
BufferPtr combined_validity(const Array& l, bool ls, const Array& r, bool rs, int64_t n, int64_t* nulls) {
  auto a = input_validity(l, ls, n);
  auto b = input_validity(r, rs, n);
  if (!a && !b) {
    *nulls = 0;
    return nullptr;
  }
  // Both being absent was handled above, so b is present whenever a is not.
  if (!a) {
    a = b;
  } else if (b) {
    // Overwriting a is allowed because input_validity returns a newly allocated buffer, not the
    // array's own bitmap. With four rows, 1011 and 1110 give 1010 and a null count of 2.
    uint8_t* o = a->mutable_data();
    const uint8_t* x = b->data();
    for (int64_t k = 0; k < bit_util::bytes_for_bits(n); ++k) o[k] &= x[k];
  }
  *nulls = n - bit_util::count_set_bits(a->data(), 0, n);
  return a;
}

// Bit i of `out` is f(i), eight bits a byte.
template <class F>
void pack_bits(int64_t n, uint8_t* out, F&& f) {
  // For n = 10 this gives one full byte, and rows 8 and 9 go to bits 0 and 1 of a second byte
  // whose other bits stay 0.
  int64_t full = n / 8;
  for (int64_t k = 0; k < full; ++k) {
    uint8_t byte = 0;
    // f must yield 0 or 1, since a larger value would spill into the bits of later rows. The byte
    // is built in a local and stored once.
    for (int j = 0; j < 8; ++j) byte |= static_cast<uint8_t>(static_cast<uint8_t>(f(k * 8 + j)) << j);
    out[k] = byte;
  }
  if (n % 8 != 0) {
    uint8_t byte = 0;
    for (int64_t i = full * 8; i < n; ++i) byte |= static_cast<uint8_t>(static_cast<uint8_t>(f(i)) << (i & 7));
    out[full] = byte;
  }
}

// Builds a Boolean array from f(i, j), where i and j are row numbers in l and r and a scalar side
// gets 0 each time. f also runs for null rows, so it must cope with whatever their slots hold; the
// validity bitmap hides the answer.
template <class F>
ArrayPtr boolean_result(const Array& l, bool ls, const Array& r, bool rs, int64_t n, F&& f) {
  int64_t nulls;
  auto v = combined_validity(l, ls, r, rs, n, &nulls);
  auto values = Buffer::allocate(bit_util::bytes_for_bits(n));
  pack_bits(n, values->mutable_data(), [&](int64_t i) { return f(ls ? 0 : i, rs ? 0 : i); });
  return make_array(ArrayData::make(boolean(), n, {v, values}, nulls));
}

// Used where the operator is chosen anew for each row: text, Booleans and rescaled decimals. Text
// compares by unsigned bytes with a prefix first, so "ab" < "abc", and false comes before true.
template <class T>
bool apply(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::Eq:
      return a == b;
    case CompareOp::NotEq:
      return a != b;
    case CompareOp::Lt:
      return a < b;
    case CompareOp::LtEq:
      return a <= b;
    case CompareOp::Gt:
      return a > b;
    case CompareOp::GtEq:
      return a >= b;
  }
  return false;
}

// T is the stored layout, not the logical type, so a Date32 column runs as int32_t. The caller
// must make sure that both sides hold T with the same meaning (unit, scale). Floats follow IEEE
// rules: NaN is unequal to everything, itself included, and each ordering test with it is false.
template <class T>
ArrayPtr compare_primitive(const Array& l, bool ls, const Array& r, bool rs, int64_t n, CompareOp op) {
  // The values buffer as T from the array's first row (decimals: unscaled values).
  const T* a = reinterpret_cast<const T*>(l.data()->buffers[1]->data()) + l.offset();
  const T* b = reinterpret_cast<const T*>(r.data()->buffers[1]->data()) + r.offset();
  int64_t nulls;
  auto v = combined_validity(l, ls, r, rs, n, &nulls);
  auto values = Buffer::allocate(bit_util::bytes_for_bits(n));
  uint8_t* o = values->mutable_data();
  // One loop per operator and operand shape, so that each is a tight loop.
  auto run = [&](auto cmp) {
    if (rs) {
      // The scalar is copied to a local so that the loop does not reload it through a pointer for
      // every row.
      T y = b[0];
      pack_bits(n, o, [&](int64_t i) { return cmp(a[i], y); });
    } else if (ls) {
      T x = a[0];
      pack_bits(n, o, [&](int64_t i) { return cmp(x, b[i]); });
    } else {
      pack_bits(n, o, [&](int64_t i) { return cmp(a[i], b[i]); });
    }
  };
  // The switch sits outside the loops: each case instantiates run with its own lambda, and no row
  // has to test the operator.
  switch (op) {
    case CompareOp::Eq:
      run([](T x, T y) { return x == y; });
      break;
    case CompareOp::NotEq:
      run([](T x, T y) { return x != y; });
      break;
    case CompareOp::Lt:
      run([](T x, T y) { return x < y; });
      break;
    case CompareOp::LtEq:
      run([](T x, T y) { return x <= y; });
      break;
    case CompareOp::Gt:
      run([](T x, T y) { return x > y; });
      break;
    case CompareOp::GtEq:
      run([](T x, T y) { return x >= y; });
      break;
  }
  return make_array(ArrayData::make(boolean(), n, {v, values}, nulls));
}

// Text and binary types of the same layout share a branch, as their bytes are read alike. The view
// points into the array, so it must not outlive it. The default branch expects 32-bit offsets,
// that is Utf8 or Binary.
std::string_view bytes_at(const Array& a, int64_t i) {
  switch (a.type_id()) {
    case Type::LargeUtf8:
    case Type::LargeBinary:
      return a.as<LargeStringArray>().value(i);
    case Type::FixedSizeBinary:
      return a.as<FixedSizeBinaryArray>().value(i);
    case Type::Utf8View:
    case Type::BinaryView:
      return a.as<BinaryViewArray>().value(i);
    default:
      return a.as<StringArray>().value(i);
  }
}

// Widens the unscaled integer and leaves the scale to the caller: 1.50 at scale 2 comes back as
// 150. Decimal256 must be kept out by the caller, since the default branch reads Decimal128.
Int128 dec_at(const Array& a, int64_t i) {
  switch (a.type_id()) {
    case Type::Decimal32:
      return a.as<Decimal32Array>().value(i);
    case Type::Decimal64:
      return a.as<Decimal64Array>().value(i);
    default:
      return a.as<Decimal128Array>().value(i);
  }
}

// A null result means the array can be used as it is. Callers keep the returned pointer in a
// local, because their reference to the decoded array depends on it.
ArrayPtr decoded(const Array& a) {
  if (a.type_id() == Type::Dictionary) return cast(a, a.type()->value_type());
  return nullptr;
}

// Picks the type both sides are cast to. For example, int32 with float32 gives float64, which
// holds every int32 exactly; uint8 with uint32 gives uint64; int8 with uint32 gives int64. Equal
// types give null, so callers must test for that case first.
DataTypePtr common_numeric(const DataType& a, const DataType& b) {
  if (a.equals(b)) return nullptr;
  if (is_floating(a.id()) || is_floating(b.id())) return float64();
  if (is_unsigned_integer(a.id()) && is_unsigned_integer(b.id())) return uint64();
  return int64();
}

}  // namespace

ArrayPtr compare(const Array& l0, const Array& r0, CompareOp op) {
  auto ld = decoded(l0), rd = decoded(r0);
  const Array& l = ld ? *ld : l0;
  const Array& r = rd ? *rd : r0;
  bool ls, rs;
  int64_t n = output_length(l, r, &ls, &rs);
  Type lt = l.type_id(), rt = r.type_id();
  // Both sides get the same type t, so the nested call does not enter this branch again. The cast
  // keeps the row count, so a scalar stays a scalar.
  if ((is_numeric(lt) && is_numeric(rt)) && !l.type()->equals(*r.type())) {
    auto t = common_numeric(*l.type(), *r.type());
    return compare(*cast(l, t), *cast(r, t), op);
  }
  // The common type carries no zone, and with both sides cast to it the nested call sees equal
  // types and goes on to the int64_t loop.
  if (lt == Type::Timestamp && rt == Type::Timestamp && !l.type()->equals(*r.type())) {
    // Instants compare across units and zones.
    auto t = timestamp(std::max(l.type()->unit(), r.type()->unit()));
    return compare(*cast(l, t), *cast(r, t), op);
  }
  if (is_decimal(lt) && is_decimal(rt) && lt != Type::Decimal256 && rt != Type::Decimal256) {
    int32_t ls_scale = l.type()->scale(), rs_scale = r.type()->scale();
    // Precision is left out of the test because it does not change what an unscaled value means.
    // Decimal32 against Decimal64 at one scale takes the general path below with factors of 1.
    if (lt == rt && ls_scale == rs_scale) {
      // One layout and scale: the unscaled values compare as integers.
      if (lt == Type::Decimal32) return compare_primitive<int32_t>(l, ls, r, rs, n, op);
      if (lt == Type::Decimal64) return compare_primitive<int64_t>(l, ls, r, rs, n, op);
      return compare_primitive<Int128>(l, ls, r, rs, n, op);
    }
    // Both sides are brought to the larger scale. For 1.5 (15 at scale 1) and 1.50 (150 at scale
    // 2), s is 2, lm is 10 and rm is 1, so 150 is compared with 150.
    int32_t s = std::max(ls_scale, rs_scale);
    Int128 lm = 1, rm = 1;
    for (int k = ls_scale; k < s; ++k) lm *= 10;
    for (int k = rs_scale; k < s; ++k) rm *= 10;
    return boolean_result(l, ls, r, rs, n, [&](int64_t i, int64_t j) {
      Int128 a, b;
      // The builtin reports overflow instead of running into undefined signed arithmetic. After an
      // overflow a or b holds a wrapped value and is not used.
      bool oa = __builtin_mul_overflow(dec_at(l, i), lm, &a);
      bool ob = __builtin_mul_overflow(dec_at(r, j), rm, &b);
      if (oa || ob) {
        // Magnitudes beyond 128 bits after rescaling: compare as long doubles.
        long double x = static_cast<long double>(dec_at(l, i)) * static_cast<long double>(lm);
        long double y = static_cast<long double>(dec_at(r, j)) * static_cast<long double>(rm);
        return apply(op, x, y);
      }
      return apply(op, a, b);
    });
  }
  // Utf8 and Binary share one layout, so either can be read through StringArray, and text can be
  // compared with binary directly.
  if ((lt == Type::Utf8 || lt == Type::Binary) && (rt == Type::Utf8 || rt == Type::Binary)) {
    const auto& a = l.as<StringArray>();
    const auto& b = r.as<StringArray>();
    if ((op == CompareOp::Eq || op == CompareOp::NotEq) && (ls != rs)) {
      // Equality with one value: lengths and first bytes first, the bytes only where
      // those agree.
      const auto& column = ls ? b : a;
      std::string_view needle = ls ? a.value(0) : b.value(0);
      const int32_t* off = column.raw_value_offsets();
      const uint8_t* data = column.value_data();
      auto len = static_cast<int32_t>(needle.size());
      bool want = op == CompareOp::Eq;
      auto equal = [&](int64_t i) {
        if (off[i + 1] - off[i] != len) return false;
        // An empty value has no first byte, so this must come before v[0] and needle[0] are read.
        if (len == 0) return true;
        const uint8_t* v = data + off[i];
        // The first byte weeds out most mismatches without a call. Against "abc", "abcd" fails on
        // length, "xbc" on the first byte, and "abd" goes as far as memcmp.
        return v[0] == static_cast<uint8_t>(needle[0]) && std::memcmp(v, needle.data(), needle.size()) == 0;
      };
      // i belongs to l and j to r, so the column's row is j when the left side is the scalar.
      // Comparing with want turns the same test into NotEq.
      return boolean_result(l, ls, r, rs, n, [&](int64_t i, int64_t j) { return equal(ls ? j : i) == want; });
    }
    return boolean_result(l, ls, r, rs, n, [&](int64_t i, int64_t j) { return apply(op, a.value(i), b.value(j)); });
  }
  // Reached when at least one side has another layout, such as LargeUtf8 or a view. bytes_at looks
  // up the type again for each row, so this is slower than the branch above.
  if ((is_string_like(lt) || is_binary_like(lt)) && (is_string_like(rt) || is_binary_like(rt))) {
    return boolean_result(l, ls, r, rs, n,
                          [&](int64_t i, int64_t j) { return apply(op, bytes_at(l, i), bytes_at(r, j)); });
  }
  // From here on the two types must match exactly, which lets the switch below look at the left
  // type alone.
  if (!l.type()->equals(*r.type())) {
    fail_compute("Invalid comparison operation: {} {} {}", l.type()->to_string(),
                 op == CompareOp::Eq      ? "=="
                 : op == CompareOp::NotEq ? "!="
                                          : "<>",
                 r.type()->to_string());
  }
  switch (lt) {
    // A Null column has no values to compare, so every row of the answer is null.
    case Type::Null:
      return make_null_array(boolean(), n);
    case Type::Boolean: {
      auto& a = l.as<BooleanArray>();
      auto& b = r.as<BooleanArray>();
      return boolean_result(l, ls, r, rs, n, [&](int64_t i, int64_t j) { return apply(op, a.value(i), b.value(j)); });
    }
    case Type::Int8:
      return compare_primitive<int8_t>(l, ls, r, rs, n, op);
    case Type::Int16:
      return compare_primitive<int16_t>(l, ls, r, rs, n, op);
    // Equal types imply equal units here, so the stored integers can be compared without
    // conversion.
    case Type::Int32:
    case Type::Date32:
    case Type::Time32:
      return compare_primitive<int32_t>(l, ls, r, rs, n, op);
    case Type::Int64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
      return compare_primitive<int64_t>(l, ls, r, rs, n, op);
    case Type::UInt8:
      return compare_primitive<uint8_t>(l, ls, r, rs, n, op);
    case Type::UInt16:
      return compare_primitive<uint16_t>(l, ls, r, rs, n, op);
    case Type::UInt32:
      return compare_primitive<uint32_t>(l, ls, r, rs, n, op);
    case Type::UInt64:
      return compare_primitive<uint64_t>(l, ls, r, rs, n, op);
    case Type::Float32:
      return compare_primitive<float>(l, ls, r, rs, n, op);
    case Type::Float64:
      return compare_primitive<double>(l, ls, r, rs, n, op);
    default:
      fail_not_implemented("comparison of {}", l.type()->to_string());
  }
}

// ---- arithmetic

namespace {

const char* op_symbol(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::Add:
      return "+";
    case ArithmeticOp::Subtract:
      return "-";
    case ArithmeticOp::Multiply:
      return "*";
    case ArithmeticOp::Divide:
      return "/";
    case ArithmeticOp::Modulo:
      return "%";
    case ArithmeticOp::BitAnd:
      return "&";
    case ArithmeticOp::BitOr:
      return "|";
    case ArithmeticOp::BitXor:
      return "^";
    case ArithmeticOp::ShiftLeft:
      return "<<";
    case ArithmeticOp::ShiftRight:
      return ">>";
  }
  return "?";
}

// o[i] = f(a[i], b[i]) with either side possibly a scalar; f returns true on
// overflow, which is collected for the caller to check.
template <class T, class F>
bool binary_loop(const T* a, bool ls, const T* b, bool rs, int64_t n, T* o, F f) {
  // Overflow is gathered with |= and not acted on inside the loop, which keeps the loop free of
  // early exits. It may stem from a null row, so true does not yet mean an error.
  bool overflow = false;
  if (rs) {
    T y = b[0];
    for (int64_t i = 0; i < n; ++i) overflow |= f(a[i], y, o[i]);
  } else if (ls) {
    T x = a[0];
    for (int64_t i = 0; i < n; ++i) overflow |= f(x, b[i], o[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) overflow |= f(a[i], b[i], o[i]);
  }
  return overflow;
}

// T must match the stored values of both sides, whose types are equal by now. Only checked add,
// subtract and multiply can set the overflow flag; a zero divisor and a checked minimum / -1 are
// raised inside the division loop.
template <class T>
ArrayPtr arith_primitive(const Array& l, bool ls, const Array& r, bool rs, int64_t n, ArithmeticOp op, bool checked) {
  const T* a = l.as<PrimitiveArray<T>>().raw_values();
  const T* b = r.as<PrimitiveArray<T>>().raw_values();
  int64_t nulls;
  auto v = combined_validity(l, ls, r, rs, n, &nulls);
  auto values = Buffer::allocate(n * static_cast<int64_t>(sizeof(T)));
  T* o = values->mutable_data_as<T>();
  const uint8_t* vb = v ? v->data() : nullptr;
  // Tests the combined validity, so a row counts as null when either input is null.
  auto valid = [&](int64_t i) { return vb == nullptr || bit_util::get_bit(vb, i); };
  auto overflow_error = [&](int64_t i) {
    throw_error(ArrowError::Kind::ArithmeticOverflow,
                fmt::format("Overflow happened on: {} {} {}", a[ls ? 0 : i], op_symbol(op), b[rs ? 0 : i]));
  };
  auto run = [&](auto f) { return binary_loop<T>(a, ls, b, rs, n, o, f); };
  // The lambdas use the comma operator: they store z, then return false, as floats have no
  // overflow to report. Division by zero yields an infinity or NaN under IEEE rules and does not
  // throw, unlike the integer branch.
  if constexpr (std::is_floating_point_v<T>) {
    switch (op) {
      case ArithmeticOp::Add:
        run([](T x, T y, T& z) { return z = x + y, false; });
        break;
      case ArithmeticOp::Subtract:
        run([](T x, T y, T& z) { return z = x - y, false; });
        break;
      case ArithmeticOp::Multiply:
        run([](T x, T y, T& z) { return z = x * y, false; });
        break;
      case ArithmeticOp::Divide:
        run([](T x, T y, T& z) { return z = x / y, false; });
        break;
      case ArithmeticOp::Modulo:
        // fmod takes the sign of the dividend, as integer % does: -7 % 3 is -1 in both.
        run([](T x, T y, T& z) { return z = std::fmod(x, y), false; });
        break;
      default:
        fail_compute("Invalid arithmetic operation: {} on {}", op_symbol(op), l.type()->to_string());
    }
  } else {
    using U = std::make_unsigned_t<T>;
    constexpr T kBits = static_cast<T>(sizeof(T) * 8);
    bool overflow = false;
    switch (op) {
      // The builtin stores the wrapped sum even when it reports overflow. The unchecked form adds
      // as unsigned because signed overflow is undefined; for int8, 127 + 1 becomes -128.
      case ArithmeticOp::Add:
        overflow = checked ? run([](T x, T y, T& z) { return __builtin_add_overflow(x, y, &z); })
                           : run([](T x, T y, T& z) { return z = static_cast<T>(static_cast<U>(x) + static_cast<U>(y)), false; });
        break;
      case ArithmeticOp::Subtract:
        overflow = checked ? run([](T x, T y, T& z) { return __builtin_sub_overflow(x, y, &z); })
                           : run([](T x, T y, T& z) { return z = static_cast<T>(static_cast<U>(x) - static_cast<U>(y)), false; });
        break;
      case ArithmeticOp::Multiply:
        overflow = checked ? run([](T x, T y, T& z) { return __builtin_mul_overflow(x, y, &z); })
                           : run([](T x, T y, T& z) { return z = static_cast<T>(static_cast<U>(x) * static_cast<U>(y)), false; });
        break;
      case ArithmeticOp::BitAnd:
        run([](T x, T y, T& z) { return z = static_cast<T>(x & y), false; });
        break;
      case ArithmeticOp::BitOr:
        run([](T x, T y, T& z) { return z = static_cast<T>(x | y), false; });
        break;
      case ArithmeticOp::BitXor:
        run([](T x, T y, T& z) { return z = static_cast<T>(x ^ y), false; });
        break;
      case ArithmeticOp::ShiftLeft:
        // The mask keeps the count below the width of T, since a shift by the full width or more
        // is undefined. For int32, a shift by 33 acts as a shift by 1.
        run([](T x, T y, T& z) { return z = static_cast<T>(static_cast<U>(x) << static_cast<U>(y & (kBits - 1))), false; });
        break;
      case ArithmeticOp::ShiftRight:
        // x keeps its signedness, so a negative value fills with sign bits: -8 >> 1 is -4.
        run([](T x, T y, T& z) { return z = static_cast<T>(x >> (y & (kBits - 1))), false; });
        break;
      case ArithmeticOp::Divide:
      case ArithmeticOp::Modulo:
        // Row by row: a zero divisor fails only where the row is not null.
        for (int64_t i = 0; i < n; ++i) {
          // The slot of a null row is left unwritten; nothing may read it as a value.
          if (!valid(i)) continue;
          T x = a[ls ? 0 : i], y = b[rs ? 0 : i];
          // Raised whether or not checked is set, because integer division by zero has no wrapped
          // result to fall back on.
          if (y == 0) throw_error(ArrowError::Kind::DivideByZero, "");
          if constexpr (std::is_signed_v<T>) {
            // The minimum divided by -1 does not fit in T, and both / and % are undefined for it.
            // For int8, -128 / -1 throws when checked and wraps to -128 otherwise, while the
            // remainder is 0 for every x.
            if (y == -1) {
              if (x == std::numeric_limits<T>::min() && checked && op == ArithmeticOp::Divide) overflow_error(i);
              o[i] = op == ArithmeticOp::Divide ? static_cast<T>(static_cast<U>(0) - static_cast<U>(x)) : 0;
              continue;
            }
          }
          o[i] = op == ArithmeticOp::Divide ? static_cast<T>(x / y) : static_cast<T>(x % y);
        }
        break;
    }
    // The slow search runs after a reported overflow. If every overflowing row is null, it finds
    // nothing and the result is returned as normal. The last arm can assume Multiply, as no other
    // operator is left that sets the flag.
    if (overflow) {
      // Find the first row that is not null and overflows; null rows hold any value.
      for (int64_t i = 0; i < n; ++i) {
        T z;
        T x = a[ls ? 0 : i], y = b[rs ? 0 : i];
        bool bad = op == ArithmeticOp::Add        ? __builtin_add_overflow(x, y, &z)
                   : op == ArithmeticOp::Subtract ? __builtin_sub_overflow(x, y, &z)
                                                  : __builtin_mul_overflow(x, y, &z);
        if (bad && valid(i)) overflow_error(i);
      }
    }
  }
  return make_array(ArrayData::make(l.type(), n, {v, values}, nulls));
}

// Calculates on unscaled 128-bit integers and returns Decimal128 even for narrower inputs. The
// first switch fixes the result type and the factors lm and rm that align the operands; the loop
// applies them to every row that is not null.
ArrayPtr arith_decimal(const Array& l, bool ls, const Array& r, bool rs, int64_t n, ArithmeticOp op) {
  int32_t p1 = l.type()->precision(), s1 = l.type()->scale();
  int32_t p2 = r.type()->precision(), s2 = r.type()->scale();
  int32_t p, s;
  Int128 lm = 1, rm = 1;
  switch (op) {
    case ArithmeticOp::Add:
    case ArithmeticOp::Subtract:
      // The extra digit leaves room for a carry. For (5,2) + (4,1), s is 2 and p is 3 + 2 + 1 = 6,
      // so 999.99 + 999.9 = 1999.89 fits. The operand with the smaller scale is multiplied up to
      // s.
      s = std::max(s1, s2);
      p = std::min(38, std::max(p1 - s1, p2 - s2) + s + 1);
      for (int k = s1; k < s; ++k) lm *= 10;
      for (int k = s2; k < s; ++k) rm *= 10;
      break;
    case ArithmeticOp::Multiply:
      // The product of the unscaled values already has the summed scale, so no factor is needed:
      // 1.5 * 0.25 is 15 * 25 = 375 at scale 3, or 0.375.
      s = s1 + s2;
      p = std::min(38, p1 + p2 + 1);
      break;
    case ArithmeticOp::Divide:
      // For (5,2) / (3,1), s is max(6, 2 + 3 + 1) = 6, p is 5 - 2 + 1 + 6 = 10 and lm is 10^5.
      // Then 10.00 / 0.3 is 1000 * 10^5 / 3 = 33333333, which reads as 33.333333.
      s = std::min(38, std::max(6, s1 + p2 + 1));
      p = std::min(38, p1 - s1 + s2 + s);
      // a / b at scale s: a * 10^(s - s1 + s2) / b.
      for (int k = 0; k < s - s1 + s2; ++k) lm *= 10;
      break;
    default:
      fail_not_implemented("decimal modulo");
  }
  Decimal128Builder b(p, s);
  for (int64_t i = 0; i < n; ++i) {
    int64_t x = ls ? 0 : i, y = rs ? 0 : i;
    // Nulls are settled before any calculation, so a zero divisor or an overflow hidden in a null
    // row raises nothing.
    if (l.is_null(x) || r.is_null(y)) {
      b.append_null();
      continue;
    }
    Int128 a = dec_at(l, x), c = dec_at(r, y), out;
    // Both factors are applied in place; ok turns false if either product leaves 128 bits. The
    // cases below then skip their own step, and the error is thrown after the switch.
    bool ok = !__builtin_mul_overflow(a, lm, &a) && !__builtin_mul_overflow(c, rm, &c);
    switch (op) {
      case ArithmeticOp::Add:
        ok = ok && !__builtin_add_overflow(a, c, &out);
        break;
      case ArithmeticOp::Subtract:
        ok = ok && !__builtin_sub_overflow(a, c, &out);
        break;
      case ArithmeticOp::Multiply:
        ok = ok && !__builtin_mul_overflow(a, c, &out);
        break;
      // Only Divide gets here, as the first switch has refused the remaining operators.
      default: {
        if (c == 0) throw_error(ArrowError::Kind::DivideByZero, "");
        Int128 q = a / c, rem = a % c;
        Int128 rem2 = rem < 0 ? -rem : rem, c2 = c < 0 ? -c : c;
        // Rounds half away from zero. -7 / 2 truncates to -3 with remainder -1, and 2 >= 2 moves
        // it to -4. The direction comes from the operands' signs, because q may be 0 and then has
        // no sign.
        if (rem2 * 2 >= c2) q += ((a < 0) != (c < 0)) ? -1 : 1;
        out = q;
      }
    }
    if (!ok) throw_error(ArrowError::Kind::ArithmeticOverflow, fmt::format("decimal overflow in row {}", i));
    b.append(out);
  }
  return b.finish();
}

}  // namespace

ArrayPtr arithmetic(const Array& l0, const Array& r0, ArithmeticOp op, bool checked) {
  auto ld = decoded(l0), rd = decoded(r0);
  const Array& l = ld ? *ld : l0;
  const Array& r = rd ? *rd : r0;
  bool ls, rs;
  int64_t n = output_length(l, r, &ls, &rs);
  Type lt = l.type_id(), rt = r.type_id();
  // Decimals are handled before the numeric promotion, so that a decimal paired with an integer
  // stays exact and is not sent through common_numeric.
  if (is_decimal(lt) || is_decimal(rt)) {
    auto to_dec = [](const Array& a) -> ArrayPtr {
      if (a.type_id() == Type::Decimal128 || a.type_id() == Type::Decimal32 || a.type_id() == Type::Decimal64) {
        return nullptr;
      }
      // Twenty digits hold every 64-bit integer, signed or unsigned; the largest uint64,
      // 18446744073709551615, has exactly twenty.
      if (is_integer(a.type_id())) return cast(a, decimal128(20, 0));
      fail_compute("decimal arithmetic with {}", a.type()->to_string());
    };
    auto lc = to_dec(l), rc = to_dec(r);
    // n, ls and rs were taken before the casts and still hold, since a cast does not change the
    // number of rows.
    return arith_decimal(lc ? *lc : l, ls, rc ? *rc : r, rs, n, op);
  }
  if (is_numeric(lt) && is_numeric(rt) && !l.type()->equals(*r.type())) {
    auto t = common_numeric(*l.type(), *r.type());
    return arithmetic(*cast(l, t), *cast(r, t), op, checked);
  }
  if (!l.type()->equals(*r.type())) {
    fail_compute("Invalid arithmetic operation: {} and {}", l.type()->to_string(), r.type()->to_string());
  }
  switch (lt) {
    case Type::Int8:
      return arith_primitive<int8_t>(l, ls, r, rs, n, op, checked);
    case Type::Int16:
      return arith_primitive<int16_t>(l, ls, r, rs, n, op, checked);
    case Type::Int32:
      return arith_primitive<int32_t>(l, ls, r, rs, n, op, checked);
    // A duration is a plain int64 count, and the equal types ensure a single unit. Timestamps,
    // dates and times have no case here and end in the default error.
    case Type::Int64:
    case Type::Duration:
      return arith_primitive<int64_t>(l, ls, r, rs, n, op, checked);
    case Type::UInt8:
      return arith_primitive<uint8_t>(l, ls, r, rs, n, op, checked);
    case Type::UInt16:
      return arith_primitive<uint16_t>(l, ls, r, rs, n, op, checked);
    case Type::UInt32:
      return arith_primitive<uint32_t>(l, ls, r, rs, n, op, checked);
    case Type::UInt64:
      return arith_primitive<uint64_t>(l, ls, r, rs, n, op, checked);
    case Type::Float32:
      return arith_primitive<float>(l, ls, r, rs, n, op, checked);
    case Type::Float64:
      return arith_primitive<double>(l, ls, r, rs, n, op, checked);
    default:
      fail_not_implemented("arithmetic on {}", l.type()->to_string());
  }
}

// Subtracts the values from a one-row zero, which arithmetic() repeats over all rows; nulls stay
// null and an empty input stays empty. The subtraction is checked, so negating int8 -128 throws.
ArrayPtr negate(const Array& values) {
  auto zero = make_builder(values.type());
  switch (values.type_id()) {
    case Type::Float32:
      // The zero must be negative: -0.0 - 0.0 is -0.0, whereas 0.0 - 0.0 would give 0.0 and lose
      // the sign.
      static_cast<Float32Builder*>(zero.get())->append(-0.0f);
      break;
    case Type::Float64:
      static_cast<Float64Builder*>(zero.get())->append(-0.0);
      break;
    default: {
      // Relies on the allocated 8 bytes being zero, read as one int64 and cast to the wanted type.
      // For decimals the subtraction rule adds a digit of precision, so a (5,2) column comes back
      // as (6,2).
      auto z = cast(*make_array(ArrayData::make(int64(), 1, {nullptr, Buffer::allocate(8)}, 0)), values.type());
      return arithmetic(*z, values, ArithmeticOp::Subtract, true);
    }
  }
  return arithmetic(*zero->finish(), values, ArithmeticOp::Subtract, true);
}

// ---- Boolean logic

namespace {

// The values of a Boolean input as n bits from bit 0 (a scalar's repeated).
BufferPtr input_values(const BooleanArray& a, bool scalar, int64_t n) {
  // The bits are copied even when they already start at bit 0, because kleene() writes its result
  // into the left buffer.
  auto v = Buffer::allocate(bit_util::bytes_for_bits(n));
  if (scalar) {
    bit_util::set_bits_to(v->mutable_data(), 0, n, a.length() > 0 && a.value(0));
  } else {
    bit_util::copy_bits(a.values_data(), a.offset(), n, v->mutable_data(), 0);
  }
  return v;
}

// A byte at a time: the result is known where either side decides it (false for
// AND, true for OR) or both are valid.
ArrayPtr kleene(const BooleanArray& l, const BooleanArray& r, bool is_and) {
  bool ls, rs;
  int64_t n = output_length(l, r, &ls, &rs);
  auto lvalues = input_values(l, ls, n), rvalues = input_values(r, rs, n);
  auto lvalid = input_validity(l, ls, n), rvalid = input_validity(r, rs, n);
  int64_t bytes = bit_util::bytes_for_bits(n);
  uint8_t* x = lvalues->mutable_data();
  const uint8_t* y = rvalues->data();
  // Without nulls, three-valued logic is the same as plain AND or OR, so no bitmap is needed.
  if (!lvalid && !rvalid) {
    for (int64_t k = 0; k < bytes; ++k) x[k] = is_and ? (x[k] & y[k]) : (x[k] | y[k]);
    return make_array(ArrayData::make(boolean(), n, {nullptr, lvalues}, 0));
  }
  auto validity = Buffer::allocate(bytes);
  uint8_t* vo = validity->mutable_data();
  const uint8_t* va = lvalid ? lvalid->data() : nullptr;
  const uint8_t* vb = rvalid ? rvalid->data() : nullptr;
  for (int64_t k = 0; k < bytes; ++k) {
    // An input without a bitmap counts as valid in every row, hence all ones.
    uint8_t av = va ? va[k] : 0xFF, bv = vb ? vb[k] : 0xFF;
    // Masking with validity is needed because the value bit under a null can be either 0 or 1.
    uint8_t a = x[k] & av, b = y[k] & bv;  // true and valid
    if (is_and) {
      // Must be taken before x[k] is overwritten below. For false AND null, a_false is 1, so the
      // row is valid and its value 0; for true AND null, no term is set and the row is null.
      uint8_t a_false = av & static_cast<uint8_t>(~x[k]), b_false = bv & static_cast<uint8_t>(~y[k]);
      vo[k] = static_cast<uint8_t>((av & bv) | a_false | b_false);
      x[k] = a & b;
    } else {
      // True OR null is valid and true through a, while false OR null sets no term and stays null.
      vo[k] = static_cast<uint8_t>((av & bv) | a | b);
      x[k] = a | b;
    }
  }
  // Counting stops at n, since the last byte may have bits set beyond the final row.
  int64_t nulls = n - bit_util::count_set_bits(vo, 0, n);
  return make_array(ArrayData::make(boolean(), n, {nulls ? validity : nullptr, lvalues}, nulls));
}

}  // namespace

ArrayPtr and_kleene(const BooleanArray& l, const BooleanArray& r) { return kleene(l, r, true); }
ArrayPtr or_kleene(const BooleanArray& l, const BooleanArray& r) { return kleene(l, r, false); }

// A null on either side makes the row null, even for false AND null, where and_kleene gives false.
ArrayPtr and_(const BooleanArray& l, const BooleanArray& r) {
  bool ls, rs;
  int64_t n = output_length(l, r, &ls, &rs);
  return boolean_result(l, ls, r, rs, n, [&](int64_t i, int64_t j) { return l.value(i) && r.value(j); });
}

// True OR null is null here, where or_kleene gives true.
ArrayPtr or_(const BooleanArray& l, const BooleanArray& r) {
  bool ls, rs;
  int64_t n = output_length(l, r, &ls, &rs);
  return boolean_result(l, ls, r, rs, n, [&](int64_t i, int64_t j) { return l.value(i) || r.value(j); });
}

ArrayPtr not_(const BooleanArray& v) {
  int64_t n = v.length();
  auto values = Buffer::allocate(bit_util::bytes_for_bits(n));
  // The copy moves the first row to bit 0, so whole bytes can be flipped afterwards. Bits past n
  // flip too: three rows 101 become 11111010, of which only the low 010 counts, so readers must go
  // by the length.
  bit_util::copy_bits(v.values_data(), v.offset(), n, values->mutable_data(), 0);
  uint8_t* o = values->mutable_data();
  for (int64_t k = 0; k < bit_util::bytes_for_bits(n); ++k) o[k] = static_cast<uint8_t>(~o[k]);
  BufferPtr validity;
  // NOT null is null, so the bitmap is carried over unflipped. It is copied to start at bit 0
  // because the new array has no offset.
  if (v.null_count() > 0) {
    validity = Buffer::allocate(bit_util::bytes_for_bits(n));
    bit_util::copy_bits(v.null_bitmap_data(), v.offset(), n, validity->mutable_data(), 0);
  }
  return make_array(ArrayData::make(boolean(), n, {validity, values}, v.null_count()));
}

namespace {
// The answer itself has no nulls, so it gets no bitmap. Branches that write nothing depend on the
// new buffer being all zero, which reads as false.
ArrayPtr null_test(const Array& values, bool want_null) {
  int64_t n = values.length();
  auto out = Buffer::allocate(bit_util::bytes_for_bits(n));
  uint8_t* o = out->mutable_data();
  if (values.null_count() == 0) {
    if (!want_null) bit_util::set_bits_to(o, 0, n, true);
  } else if (values.null_bitmap_data() == nullptr) {
    // Nulls are counted but there is no bitmap: every row is taken as null, matching what
    // input_validity does with such an array.
    if (want_null) bit_util::set_bits_to(o, 0, n, true);
  } else {
    // The validity bits are already the answer to "is not null"; for "is null" they are flipped,
    // so 1011 becomes 0100 over four rows.
    bit_util::copy_bits(values.null_bitmap_data(), values.offset(), n, o, 0);
    if (want_null)
      for (int64_t k = 0; k < bit_util::bytes_for_bits(n); ++k) o[k] = static_cast<uint8_t>(~o[k]);
  }
  return make_array(ArrayData::make(boolean(), n, {nullptr, out}, 0));
}
}  // namespace

ArrayPtr is_null(const Array& values) { return null_test(values, true); }

ArrayPtr is_not_null(const Array& values) { return null_test(values, false); }

}  // namespace arrow::compute
