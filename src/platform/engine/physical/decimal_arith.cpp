#include "platform/engine/physical/decimal_arith.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/error.h"

namespace engine {

using arrow::Int128;
using U128 = unsigned __int128;

namespace {

// Decimals hold at most 38 digits: 10^38 < 2^127 fits the 128-bit values.
constexpr int kMaxDigits = 38;

struct Pow10Table {
  U128 v[kMaxDigits + 1];
  constexpr Pow10Table() : v{} {
    v[0] = 1;
    for (int i = 1; i <= kMaxDigits; ++i) v[i] = v[i - 1] * 10;
  }
};
constexpr Pow10Table kPow10;

Int128 pow10_signed(int k) { return static_cast<Int128>(kPow10.v[k]); }

U128 magnitude(Int128 x) { return x < 0 ? U128(0) - static_cast<U128>(x) : static_cast<U128>(x); }

int clamp_precision(int32_t p) { return std::clamp(p, 1, kMaxDigits); }

bool fits_int64(Int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// ---- 256-bit unsigned intermediates, for the values that outgrow 128 bits

struct U256 {
  U128 hi = 0;
  U128 lo = 0;
};

U256 u256(U128 v) { return U256{0, v}; }

bool is_zero(const U256& a) { return a.hi == 0 && a.lo == 0; }

int compare(const U256& a, const U256& b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}

U256 mul_wide(U128 a, U128 b) {
  U128 a0 = static_cast<uint64_t>(a), a1 = a >> 64;
  U128 b0 = static_cast<uint64_t>(b), b1 = b >> 64;
  U128 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // The middle column: at most three 64-bit terms, so no overflow.
  U128 mid = (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
  U256 r;
  r.lo = static_cast<uint64_t>(p00) | (mid << 64);
  r.hi = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
  return r;
}

// a *= m; false when the product needs more than 256 bits.
bool mul_checked(U256& a, U128 m) {
  U256 low = mul_wide(a.lo, m);
  U128 high = 0;
  if (a.hi != 0 && __builtin_mul_overflow(a.hi, m, &high)) return false;
  U128 hi = 0;
  if (__builtin_add_overflow(high, low.hi, &hi)) return false;
  a = U256{hi, low.lo};
  return true;
}

bool add_checked(U256& a, const U256& b) {
  U128 lo = a.lo + b.lo;
  U128 carry = lo < a.lo ? 1 : 0;
  U128 hi = 0;
  if (__builtin_add_overflow(a.hi, b.hi, &hi) || __builtin_add_overflow(hi, carry, &hi)) return false;
  a = U256{hi, lo};
  return true;
}

// a - b for a >= b.
U256 sub(const U256& a, const U256& b) {
  U256 r;
  r.lo = a.lo - b.lo;
  r.hi = a.hi - b.hi - (a.lo < b.lo ? 1 : 0);
  return r;
}

int bit_length(U128 v) {
  auto hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
  if (hi) return 128 - __builtin_clzll(hi);
  if (lo) return 64 - __builtin_clzll(lo);
  return 0;
}

int bit_length(const U256& a) { return a.hi ? 128 + bit_length(a.hi) : bit_length(a.lo); }

U256 shift_left(const U256& a, int k) {
  if (k == 0) return a;
  if (k >= 128) return U256{a.lo << (k - 128), 0};
  return U256{(a.hi << k) | (a.lo >> (128 - k)), a.lo << k};
}

U256 shift_right1(const U256& a) { return U256{a.hi >> 1, (a.lo >> 1) | (a.hi << 127)}; }

// n / d and n % d for d != 0: by 64-bit limbs when d fits 64 bits (powers of ten
// up to 10^19, most divisors), else by shift and subtract.
void divmod(U256 n, U256 d, U256& q, U256& r) {
  if (n.hi == 0 && d.hi == 0) {
    q = u256(n.lo / d.lo);
    r = u256(n.lo % d.lo);
    return;
  }
  if (d.hi == 0 && (d.lo >> 64) == 0) {
    auto dv = static_cast<uint64_t>(d.lo);
    const uint64_t limbs[4] = {static_cast<uint64_t>(n.hi >> 64), static_cast<uint64_t>(n.hi),
                               static_cast<uint64_t>(n.lo >> 64), static_cast<uint64_t>(n.lo)};
    uint64_t out[4];
    U128 rem = 0;
    for (int k = 0; k < 4; ++k) {
      U128 cur = (rem << 64) | limbs[k];
      out[k] = static_cast<uint64_t>(cur / dv);
      rem = cur % dv;
    }
    q = U256{(static_cast<U128>(out[0]) << 64) | out[1], (static_cast<U128>(out[2]) << 64) | out[3]};
    r = u256(rem);
    return;
  }
  q = U256{};
  if (compare(n, d) < 0) {
    r = n;
    return;
  }
  int shift = bit_length(n) - bit_length(d);
  d = shift_left(d, shift);
  for (int i = 0; i <= shift; ++i) {
    q = shift_left(q, 1);
    if (compare(n, d) >= 0) {
      n = sub(n, d);
      q.lo |= 1;
    }
    d = shift_right1(d);
  }
  r = n;
}

// a *= 10^k (k >= 0); false when the product needs more than 256 bits.
bool mul_pow10(U256& a, int64_t k) {
  if (is_zero(a)) return true;
  while (k > 0) {
    int step = static_cast<int>(std::min<int64_t>(k, kMaxDigits));
    if (!mul_checked(a, kPow10.v[step])) return false;
    k -= step;
  }
  return true;
}

// sign * round(m * 10^e / d), halves away from zero, checked against 10^precision.
// m is below 2^255 (it is a product or sum of two 128-bit magnitudes).
DecimalStatus round_scaled(bool negative, U256 m, int64_t e, U256 d, int precision, Int128* out) {
  if (is_zero(m)) {
    *out = 0;
    return DecimalStatus::Ok;
  }
  if (e > 0 && !mul_pow10(m, e)) return DecimalStatus::Overflow;
  if (e < 0 && !mul_pow10(d, -e)) {
    // The divisor passed 2^256 > 2m: the quotient rounds to zero.
    *out = 0;
    return DecimalStatus::Ok;
  }
  U256 q, r;
  divmod(m, d, q, r);
  if (compare(r, sub(d, r)) >= 0) add_checked(q, u256(1));
  if (q.hi != 0 || q.lo >= kPow10.v[clamp_precision(precision)]) return DecimalStatus::Overflow;
  auto v = static_cast<Int128>(q.lo);
  *out = negative ? -v : v;
  return DecimalStatus::Ok;
}

// ---- the 128-bit fast path: exact when no step overflows

bool fits(Int128 v, int precision) {
  auto b = pow10_signed(clamp_precision(precision));
  return v < b && v > -b;
}

// n / d rounded half away from zero; false for the one quotient that overflows.
bool div_round(Int128 n, Int128 d, Int128& q) {
  if (fits_int64(n) && fits_int64(d) && d != -1) {
    // The common case in 64-bit division.
    auto n64 = static_cast<int64_t>(n), d64 = static_cast<int64_t>(d);
    int64_t q64 = n64 / d64, r64 = n64 % d64;
    uint64_t ar = r64 < 0 ? 0 - static_cast<uint64_t>(r64) : static_cast<uint64_t>(r64);
    uint64_t ad = d64 < 0 ? 0 - static_cast<uint64_t>(d64) : static_cast<uint64_t>(d64);
    if (ar != 0 && ar >= ad - ar) q64 += (n64 < 0) != (d64 < 0) ? -1 : 1;
    q = q64;
    return true;
  }
  if (d == -1 && n == std::numeric_limits<Int128>::min()) return false;
  q = n / d;
  Int128 r = n % d;
  U128 ar = magnitude(r), ad = magnitude(d);
  if (ar != 0 && ar >= ad - ar) q += (n < 0) != (d < 0) ? -1 : 1;
  return true;
}

// v * 10^e, rounded when e < 0; false when 128 bits do not do.
bool apply_exponent(Int128 v, int64_t e, Int128& out) {
  if (e == 0) {
    out = v;
    return true;
  }
  if (e > 0) return e <= kMaxDigits && !__builtin_mul_overflow(v, pow10_signed(static_cast<int>(e)), &out);
  return -e <= kMaxDigits && div_round(v, pow10_signed(static_cast<int>(-e)), out);
}

bool rescale_up(Int128 v, int64_t k, Int128& out) {
  if (k == 0) {
    out = v;
    return true;
  }
  return k > 0 && k <= kMaxDigits && !__builtin_mul_overflow(v, pow10_signed(static_cast<int>(k)), &out);
}


// Returns false to fall back to the 256-bit path.
bool binary_fast(Operator op, Int128 x, int32_t sx, Int128 y, int32_t sy, int precision, int32_t scale, Int128* out,
                 DecimalStatus* status) {
  Int128 v = 0;
  switch (op) {
    case Operator::Plus:
    case Operator::Minus: {
      int64_t s = std::max(sx, sy);
      Int128 a = 0, b = 0;
      if (!rescale_up(x, s - sx, a) || !rescale_up(y, s - sy, b)) return false;
      bool overflow = op == Operator::Plus ? __builtin_add_overflow(a, b, &v) : __builtin_sub_overflow(a, b, &v);
      if (overflow || !apply_exponent(v, scale - s, v)) return false;
      break;
    }
    case Operator::Multiply:
      // Two 64-bit factors cannot overflow 128 bits.
      if (fits_int64(x) && fits_int64(y)) {
        v = x * y;
        if (!apply_exponent(v, static_cast<int64_t>(scale) - sx - sy, v)) return false;
        break;
      }
      if (__builtin_mul_overflow(x, y, &v) ||
          !apply_exponent(v, static_cast<int64_t>(scale) - sx - sy, v)) {
        return false;
      }
      break;
    case Operator::Divide: {
      if (y == 0) {
        *status = DecimalStatus::DivideByZero;
        return true;
      }
      Int128 n = 0;
      if (!rescale_up(x, static_cast<int64_t>(scale) - sx + sy, n) || !div_round(n, y, v)) return false;
      break;
    }
    case Operator::Modulo: {
      if (y == 0) {
        *status = DecimalStatus::DivideByZero;
        return true;
      }
      int64_t s = std::max(sx, sy);
      Int128 a = 0, b = 0;
      if (!rescale_up(x, s - sx, a) || !rescale_up(y, s - sy, b)) return false;
      v = b == -1 ? 0 : a % b;
      if (!apply_exponent(v, scale - s, v)) return false;
      break;
    }
    default:
      internal_err("unsupported decimal operator {}", operator_text(op));
  }
  if (!fits(v, precision)) {
    *status = DecimalStatus::Overflow;
    return true;
  }
  *out = v;
  *status = DecimalStatus::Ok;
  return true;
}

DecimalStatus binary_wide(Operator op, Int128 x, int32_t sx, Int128 y, int32_t sy, int precision, int32_t scale,
                          Int128* out) {
  U256 one = u256(1);
  switch (op) {
    case Operator::Plus:
    case Operator::Minus: {
      int64_t s = std::max(sx, sy);
      U256 a = u256(magnitude(x)), b = u256(magnitude(y));
      if (!mul_pow10(a, s - sx) || !mul_pow10(b, s - sy)) return DecimalStatus::Overflow;
      bool na = x < 0, nb = (y < 0) != (op == Operator::Minus);
      if (na == nb) {
        if (!add_checked(a, b)) return DecimalStatus::Overflow;
        return round_scaled(na, a, scale - s, one, precision, out);
      }
      if (compare(a, b) >= 0) return round_scaled(na, sub(a, b), scale - s, one, precision, out);
      return round_scaled(nb, sub(b, a), scale - s, one, precision, out);
    }
    case Operator::Multiply:
      return round_scaled((x < 0) != (y < 0), mul_wide(magnitude(x), magnitude(y)),
                          static_cast<int64_t>(scale) - sx - sy, one, precision, out);
    case Operator::Divide:
      if (y == 0) return DecimalStatus::DivideByZero;
      return round_scaled((x < 0) != (y < 0), u256(magnitude(x)), static_cast<int64_t>(scale) - sx + sy,
                          u256(magnitude(y)), precision, out);
    case Operator::Modulo: {
      if (y == 0) return DecimalStatus::DivideByZero;
      int64_t s = std::max(sx, sy);
      U256 a = u256(magnitude(x)), b = u256(magnitude(y));
      if (!mul_pow10(b, s - sy)) {
        // |y| outgrew 256 bits, so |x| < |y| and the remainder is x itself.
        return round_scaled(x < 0, a, scale - sx, one, precision, out);
      }
      if (!mul_pow10(a, s - sx)) return DecimalStatus::Overflow;
      U256 q, r;
      divmod(a, b, q, r);
      return round_scaled(x < 0, r, scale - s, one, precision, out);
    }
    default:
      internal_err("unsupported decimal operator {}", operator_text(op));
  }
}

// Decimal digits that hold every value of an integer type.
int integer_digits(arrow::Type t) {
  switch (t) {
    case arrow::Type::Int8:
    case arrow::Type::UInt8:
      return 3;
    case arrow::Type::Int16:
    case arrow::Type::UInt16:
      return 5;
    case arrow::Type::Int32:
    case arrow::Type::UInt32:
      return 10;
    case arrow::Type::Int64:
      return 19;
    default:
      return 20;
  }
}

// The operand as a Decimal128 array (integers at scale 0).
arrow::ArrayPtr as_decimal128(const arrow::Array& a) {
  if (a.type_id() == arrow::Type::Decimal128) return arrow::make_array(a.data());
  arrow::DataTypePtr to;
  if (arrow::is_decimal(a.type_id())) {
    to = arrow::decimal128(std::min(a.type()->precision(), kMaxDigits), a.type()->scale());
  } else if (arrow::is_integer(a.type_id())) {
    to = arrow::decimal128(integer_digits(a.type_id()), 0);
  } else {
    internal_err("decimal arithmetic on {}", a.type()->to_string());
  }
  arrow::compute::CastOptions strict;
  strict.safe = false;
  return arrow::compute::cast(a, to, strict);
}

// Decimal digits of m: the least d with m < 10^d.
int digits_of(U128 m) {
  int d = 0;
  while (d < kMaxDigits && m >= kPow10.v[d]) ++d;
  return m >= kPow10.v[kMaxDigits] ? kMaxDigits + 1 : d;
}

// Digits that bound the magnitude of every value of a Decimal128 operand of n rows
// (a one-row operand stands for a scalar): the type's precision, or fewer when the
// values are measured (`measure`: one pass, null rows included).
int operand_digits(const arrow::Array& a, int64_t n, bool measure) {
  int by_type = std::min(a.type()->precision(), kMaxDigits);
  if (a.length() != n || measure) {
    const auto* v = reinterpret_cast<const uint8_t*>(a.as<arrow::Decimal128Array>().raw_values());
    // The ones' complement of a negative value is its magnitude less one; the OR of
    // the words of all of them, plus one, is at least every magnitude.
    uint64_t lo = 0, hi = 0;
    for (int64_t i = 0; i < a.length(); ++i) {
      uint64_t w[2];
      std::memcpy(w, v + 16 * i, 16);
      uint64_t sign = static_cast<uint64_t>(static_cast<int64_t>(w[1]) >> 63);
      lo |= w[0] ^ sign;
      hi |= w[1] ^ sign;
    }
    U128 bound = (static_cast<U128>(hi) << 64) | lo;
    if (bound == ~U128(0)) return by_type;
    return std::min(by_type, digits_of(bound + 1));
  }
  return by_type;
}

// a op b where the operands' digits prove that no result leaves the result's
// precision (and no intermediate leaves 128 bits): no test per row. The arithmetic
// wraps (unsigned) so that the values under null rows cannot overflow; operands of
// up to 18 digits are multiplied and scaled in 64 bits.
template <bool kScalarX, bool kScalarY>
void proven_loop(Operator op, const uint8_t* xr, const uint8_t* yr, int64_t n, int64_t fx, int64_t fy, bool narrow,
                 Int128* o) {
  auto load = [](const uint8_t* p, int64_t i) {
    Int128 v;
    std::memcpy(&v, p + 16 * i, 16);
    return v;
  };
  const Int128 xs = kScalarX ? load(xr, 0) : 0, ys = kScalarY ? load(yr, 0) : 0;
  auto x_at = [&](int64_t i) { return kScalarX ? xs : load(xr, i); };
  auto y_at = [&](int64_t i) { return kScalarY ? ys : load(yr, i); };
  if (op == Operator::Multiply) {
    if (narrow) {
      for (int64_t i = 0; i < n; ++i) {
        o[i] = static_cast<Int128>(static_cast<int64_t>(x_at(i))) * static_cast<int64_t>(y_at(i));
      }
    } else {
      for (int64_t i = 0; i < n; ++i) {
        o[i] = static_cast<Int128>(static_cast<U128>(x_at(i)) * static_cast<U128>(y_at(i)));
      }
    }
    return;
  }
  const bool minus = op == Operator::Minus;
  if (narrow) {
    const auto ux = static_cast<uint64_t>(fx), uy = static_cast<uint64_t>(fy);
    for (int64_t i = 0; i < n; ++i) {
      uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(x_at(i))) * ux;
      uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(y_at(i))) * uy;
      o[i] = static_cast<int64_t>(minus ? a - b : a + b);
    }
  } else {
    const auto ux = static_cast<U128>(fx), uy = static_cast<U128>(fy);
    for (int64_t i = 0; i < n; ++i) {
      U128 a = static_cast<U128>(x_at(i)) * ux, b = static_cast<U128>(y_at(i)) * uy;
      o[i] = static_cast<Int128>(minus ? a - b : a + b);
    }
  }
}

// The proven form of a op b when the operand digits allow it; false otherwise.
bool proven_arithmetic(Operator op, const arrow::Array& a, const arrow::Array& b, int64_t n, int32_t precision,
                       int32_t scale, Int128* o) {
  int32_t sx = a.type()->scale(), sy = b.type()->scale();
  bool mul = op == Operator::Multiply && scale == sx + sy;
  bool add = (op == Operator::Plus || op == Operator::Minus) && scale == std::max(sx, sy) && scale - sx <= 18 &&
             scale - sy <= 18;
  if (!mul && !add) return false;
  // Result digits for operands of dx and dy digits.
  auto need = [&](int dx, int dy) {
    return mul ? dx + dy : std::max(dx - sx, dy - sy) + scale + 1;
  };
  int dx = operand_digits(a, n, false), dy = operand_digits(b, n, false);
  if (need(dx, dy) > precision) {
    // Measured: the operand of more digits first, the other only if still needed.
    bool x_first = dx - sx >= dy - sy;
    (x_first ? dx : dy) = operand_digits(x_first ? a : b, n, true);
    if (need(dx, dy) > precision) (x_first ? dy : dx) = operand_digits(x_first ? b : a, n, true);
    if (need(dx, dy) > precision) return false;
  }
  int64_t fx = mul ? 1 : static_cast<int64_t>(kPow10.v[scale - sx]);
  int64_t fy = mul ? 1 : static_cast<int64_t>(kPow10.v[scale - sy]);
  // 64 bits hold operands below 10^18 and, scaled, their sums and differences.
  bool narrow = mul ? (dx <= 18 && dy <= 18) : (dx + scale - sx <= 18 && dy + scale - sy <= 18);
  const auto* xr = reinterpret_cast<const uint8_t*>(a.as<arrow::Decimal128Array>().raw_values());
  const auto* yr = reinterpret_cast<const uint8_t*>(b.as<arrow::Decimal128Array>().raw_values());
  bool scalar_x = a.length() != n, scalar_y = b.length() != n;
  if (scalar_x && !scalar_y) {
    proven_loop<true, false>(op, xr, yr, n, fx, fy, narrow, o);
  } else if (!scalar_x && scalar_y) {
    proven_loop<false, true>(op, xr, yr, n, fx, fy, narrow, o);
  } else if (!scalar_x && !scalar_y) {
    proven_loop<false, false>(op, xr, yr, n, fx, fy, narrow, o);
  } else {
    proven_loop<true, true>(op, xr, yr, n, fx, fy, narrow, o);
  }
  return true;
}

}  // namespace

DecimalStatus decimal_binary(Operator op, Int128 x, int32_t sx, Int128 y, int32_t sy, int32_t precision,
                             int32_t scale, Int128* out) {
  DecimalStatus st = DecimalStatus::Ok;
  if (binary_fast(op, x, sx, y, sy, precision, scale, out, &st)) return st;
  return binary_wide(op, x, sx, y, sy, precision, scale, out);
}

DecimalStatus decimal_scale_div(Int128 value, int32_t exponent, Int128 divisor, int32_t precision, Int128* out) {
  if (divisor == 0) return DecimalStatus::DivideByZero;
  Int128 n = 0, q = 0;
  if (rescale_up(value, exponent, n) && div_round(n, divisor, q)) {
    if (!fits(q, precision)) return DecimalStatus::Overflow;
    *out = q;
    return DecimalStatus::Ok;
  }
  return round_scaled((value < 0) != (divisor < 0), u256(magnitude(value)), exponent, u256(magnitude(divisor)),
                      precision, out);
}

int decimal_compare(Int128 x, int32_t sx, Int128 y, int32_t sy) {
  int sign_x = (x > 0) - (x < 0), sign_y = (y > 0) - (y < 0);
  if (sign_x != sign_y) return sign_x < sign_y ? -1 : 1;
  if (sign_x == 0) return 0;
  if (sx == sy) return x < y ? -1 : (x > y ? 1 : 0);
  int c = 0;
  int64_t s = std::max(sx, sy);
  U256 a = u256(magnitude(x)), b = u256(magnitude(y));
  // Only the side with the smaller scale is multiplied; past 256 bits it is the
  // larger magnitude.
  if (!mul_pow10(a, s - sx)) {
    c = 1;
  } else if (!mul_pow10(b, s - sy)) {
    c = -1;
  } else {
    c = compare(a, b);
  }
  return sign_x < 0 ? -c : c;
}

arrow::ArrayPtr decimal_arithmetic(Operator op, const arrow::Array& a_in, const arrow::Array& b_in,
                                   const arrow::DataTypePtr& result_type) {
  // Either operand may be a one-row array standing for a scalar.
  int64_t n = a_in.length();
  if (a_in.length() != b_in.length()) {
    if (a_in.length() == 1) {
      n = b_in.length();
    } else if (b_in.length() != 1) {
      internal_err("arithmetic on arrays of different lengths");
    }
  }
  if (!arrow::is_decimal(result_type->id())) {
    internal_err("decimal arithmetic with result type {}", result_type->to_string());
  }
  auto a = as_decimal128(a_in), b = as_decimal128(b_in);
  const auto& x = a->as<arrow::Decimal128Array>();
  const auto& y = b->as<arrow::Decimal128Array>();
  const int64_t step_x = a->length() == n ? 1 : 0, step_y = b->length() == n ? 1 : 0;
  int32_t sx = a->type()->scale(), sy = b->type()->scale();
  int32_t precision = std::min(result_type->precision(), kMaxDigits), scale = result_type->scale();
  auto out_type = result_type->id() == arrow::Type::Decimal128 ? result_type : arrow::decimal128(precision, scale);

  auto values = arrow::Buffer::allocate(n * static_cast<int64_t>(sizeof(Int128)));
  auto* o = values->mutable_data_as<Int128>();
  arrow::BufferPtr validity;
  int64_t null_count = 0;
  const uint8_t* vbits = nullptr;
  if (a->null_count() > 0 || b->null_count() > 0) {
    validity = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
    uint8_t* bits = validity->mutable_data();
    std::fill(bits, bits + arrow::bit_util::bytes_for_bits(n), uint8_t{0});
    for (int64_t i = 0; i < n; ++i) {
      bool v = a->is_valid(i * step_x) && b->is_valid(i * step_y);
      if (v) {
        arrow::bit_util::set_bit(bits, i);
      } else {
        ++null_count;
      }
    }
    vbits = bits;
  }
  // The exact operation with its rounding, overflow and division errors.
  auto general = [&](int64_t i) {
    Int128 xv = x.value(i * step_x), yv = y.value(i * step_y);
    switch (decimal_binary(op, xv, sx, yv, sy, precision, scale, &o[i])) {
      case DecimalStatus::Ok:
        break;
      case DecimalStatus::Overflow:
        exec_err("Arithmetic overflow: Overflow happened on: {} {} {}", arrow::format_decimal(xv, sx), operator_text(op),
                 arrow::format_decimal(yv, sy));
      case DecimalStatus::DivideByZero:
        throw_engine_error(EngineError::Kind::Arrow, "Divide by zero error");
    }
  };
  // The usual result scales need no rounding: +, - at the larger scale and * at the
  // sum of the scales compute in 128 bits; a value past 128 bits or the result's
  // precision goes the general way, which reports it.
  const auto* xr = x.raw_values();
  const auto* yr = y.raw_values();
  auto load = [](const uint8_t* p, int64_t i) {
    Int128 v;
    std::memcpy(&v, p + 16 * i, 16);
    return v;
  };
  const Int128 bound = static_cast<Int128>(kPow10.v[precision]);
  auto valid = [&](int64_t i) { return vbits == nullptr || arrow::bit_util::get_bit(vbits, i); };
  if (proven_arithmetic(op, *a, *b, n, precision, scale, o)) {
    // every row computed without tests
  } else if (op == Operator::Multiply && scale == sx + sy) {
    for (int64_t i = 0; i < n; ++i) {
      if (!valid(i)) continue;
      Int128 xv = load(xr, i * step_x), yv = load(yr, i * step_y), v;
      if (fits_int64(xv) && fits_int64(yv)) {
        v = xv * yv;
      } else if (__builtin_mul_overflow(xv, yv, &v)) {
        general(i);
        continue;
      }
      if (v >= bound || v <= -bound) {
        general(i);
      } else {
        o[i] = v;
      }
    }
  } else if ((op == Operator::Plus || op == Operator::Minus) && scale == std::max(sx, sy)) {
    const Int128 fx = pow10_signed(scale - sx), fy = pow10_signed(scale - sy);
    const bool minus = op == Operator::Minus;
    const Int128 kSmallFactor = Int128(1) << 63;
    for (int64_t i = 0; i < n; ++i) {
      if (!valid(i)) continue;
      Int128 xv = load(xr, i * step_x), yv = load(yr, i * step_y), v;
      // Below 2^63 each, scaled by less than 2^63: the products and the sum fit 128 bits.
      bool ok = fits_int64(xv) && fits_int64(yv) && fx < kSmallFactor && fy < kSmallFactor;
      if (ok) {
        xv *= fx;
        yv *= fy;
      } else {
        general(i);
        continue;
      }
      v = minus ? xv - yv : xv + yv;
      if (v >= bound || v <= -bound) {
        general(i);
      } else {
        o[i] = v;
      }
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      if (valid(i)) general(i);
    }
  }
  auto result = arrow::make_array(arrow::ArrayData::make(out_type, n, {validity, values}, null_count));
  if (out_type == result_type) return result;
  arrow::compute::CastOptions strict;
  strict.safe = false;
  return arrow::compute::cast(*result, result_type, strict);
}

}  // namespace engine
