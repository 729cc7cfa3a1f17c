#include "platform/engine/logical/type_coercion.h"

#include "platform/arrow/compute/cast.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "platform/engine/common/error.h"

namespace engine {

using arrow::DataTypePtr;
using arrow::Type;

namespace {

int int_rank(Type t) {
  switch (t) {
    case Type::Int8:
    case Type::UInt8:
      return 1;
    case Type::Int16:
    case Type::UInt16:
      return 2;
    case Type::Int32:
    case Type::UInt32:
      return 3;
    case Type::Int64:
    case Type::UInt64:
      return 4;
    default:
      return 0;
  }
}

DataTypePtr signed_of_rank(int r) {
  switch (r) {
    case 1:
      return arrow::int8();
    case 2:
      return arrow::int16();
    case 3:
      return arrow::int32();
    default:
      return arrow::int64();
  }
}

DataTypePtr unsigned_of_rank(int r) {
  switch (r) {
    case 1:
      return arrow::uint8();
    case 2:
      return arrow::uint16();
    case 3:
      return arrow::uint32();
    default:
      return arrow::uint64();
  }
}

// Decimal digits that hold every value of an integer type.
int int_digits(Type t) {
  switch (t) {
    case Type::Int8:
    case Type::UInt8:
      return 3;
    case Type::Int16:
    case Type::UInt16:
      return 5;
    case Type::Int32:
    case Type::UInt32:
      return 10;
    case Type::Int64:
      return 19;
    default:
      return 20;
  }
}

// Decimals of every width are computed as Decimal128 (at most 38 digits).
DataTypePtr as_decimal(const DataTypePtr& t) {
  if (arrow::is_decimal(t->id())) return arrow::decimal128(std::min(t->precision(), 38), std::min(t->scale(), 38));
  if (arrow::is_integer(t->id())) return arrow::decimal128(int_digits(t->id()), 0);
  return nullptr;
}

DataTypePtr decimal_of(int p, int s) {
  p = std::min(p, 38);
  s = std::min(s, p);
  return arrow::decimal128(p, s);
}

// The result type of decimal arithmetic with precision p and scale s before
// capping. Past 38 digits the precision is 38 and the integer digits are kept:
// the scale drops to 38 - (p - s), but not below min(s, min_scale).
DataTypePtr decimal_result(int p, int s, int min_scale = 6) {
  if (p <= 38) return arrow::decimal128(p, std::min(s, p));
  int integer_digits = p - s;
  int scale = std::max(std::min(s, min_scale), 38 - integer_digits);
  return arrow::decimal128(38, std::min(scale, 38));
}

// A quotient keeps at least 16 fractional digits when its type is capped (as
// PostgreSQL's numeric division gives at least 16 significant digits): the integer
// digits a sum's DECIMAL(38, 0) reserves would otherwise leave a ratio such as
// sum(late) * 1.0 / count(*) six digits (0.091749 for 0.0917492804605053). Its
// integer part then holds 22 digits; a larger quotient is an overflow error.
constexpr int kMinQuotientScale = 16;

bool is_string(const DataTypePtr& t) { return arrow::is_string_like(t->id()); }

DataTypePtr unwrap_dictionary(const DataTypePtr& t) { return t->id() == Type::Dictionary ? t->value_type() : t; }

bool is_date_or_time(const DataTypePtr& t) {
  switch (t->id()) {
    case Type::Date32:
    case Type::Date64:
    case Type::Timestamp:
    case Type::Time32:
    case Type::Time64:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_sql_numeric(const DataTypePtr& t) { return arrow::is_numeric(t->id()) || arrow::is_decimal(t->id()); }

DataTypePtr numeric_coercion(const DataTypePtr& l, const DataTypePtr& r) {
  if (!is_sql_numeric(l) || !is_sql_numeric(r)) return nullptr;
  if (l->equals(*r)) return l;
  Type a = l->id(), b = r->id();
  if (arrow::is_floating(a) || arrow::is_floating(b)) {
    bool f64 = a == Type::Float64 || b == Type::Float64 || arrow::is_decimal(a) || arrow::is_decimal(b) ||
               int_rank(a) >= 3 || int_rank(b) >= 3;
    return f64 ? arrow::float64() : arrow::float32();
  }
  if (arrow::is_decimal(a) || arrow::is_decimal(b)) {
    auto dl = as_decimal(l), dr = as_decimal(r);
    int s = std::max(dl->scale(), dr->scale());
    int ip = std::max(dl->precision() - dl->scale(), dr->precision() - dr->scale());
    return decimal_of(ip + s, s);
  }
  int ra = int_rank(a), rb = int_rank(b);
  bool sa = arrow::is_signed_integer(a), sb = arrow::is_signed_integer(b);
  if (sa == sb) return sa ? signed_of_rank(std::max(ra, rb)) : unsigned_of_rank(std::max(ra, rb));
  int s_rank = sa ? ra : rb;
  int u_rank = sa ? rb : ra;
  if (u_rank < s_rank) return signed_of_rank(s_rank);
  return signed_of_rank(std::min(4, u_rank + 1));
}

DataTypePtr comparison_coercion(const DataTypePtr& l0, const DataTypePtr& r0) {
  DataTypePtr l = unwrap_dictionary(l0), r = unwrap_dictionary(r0);
  if (l->equals(*r)) return l;
  if (l->id() == Type::Null) return r;
  if (r->id() == Type::Null) return l;
  if (arrow::is_decimal(l->id()) || arrow::is_decimal(r->id())) {
    // Decimals whose common exact type would need more than 38 digits compare in Float64.
    auto dl = as_decimal(l), dr = as_decimal(r);
    if (dl && dr &&
        std::max(dl->precision() - dl->scale(), dr->precision() - dr->scale()) + std::max(dl->scale(), dr->scale()) >
            38)
      return arrow::float64();
  }
  if (auto n = numeric_coercion(l, r)) return n;
  if (is_string(l) && is_string(r)) {
    if (l->id() == Type::LargeUtf8 || r->id() == Type::LargeUtf8) return arrow::large_utf8();
    return arrow::utf8();
  }
  // A text compared with a number, a date or a Boolean is read as that type.
  if (is_string(l) && (is_sql_numeric(r) || is_date_or_time(r) || r->id() == Type::Boolean)) return r;
  if (is_string(r) && (is_sql_numeric(l) || is_date_or_time(l) || l->id() == Type::Boolean)) return l;
  if (arrow::is_binary_like(l->id()) && (arrow::is_binary_like(r->id()) || is_string(r))) return arrow::binary();
  if (arrow::is_binary_like(r->id()) && is_string(l)) return arrow::binary();
  if (l->id() == Type::Timestamp && r->id() == Type::Timestamp) {
    auto unit = std::max(l->unit(), r->unit());
    return arrow::timestamp(unit, l->timezone() ? l->timezone() : r->timezone());
  }
  if ((l->id() == Type::Date32 || l->id() == Type::Date64) && r->id() == Type::Timestamp) return r;
  if ((r->id() == Type::Date32 || r->id() == Type::Date64) && l->id() == Type::Timestamp) return l;
  if (l->id() == Type::Date32 && r->id() == Type::Date64) return r;
  if (l->id() == Type::Date64 && r->id() == Type::Date32) return l;
  if (arrow::is_list_like(l->id()) && arrow::is_list_like(r->id())) {
    auto e = comparison_coercion(l->element_type(), r->element_type());
    if (e) return arrow::list(e);
  }
  return nullptr;
}

DataTypePtr common_type(const DataTypePtr& l, const DataTypePtr& r) {
  if (arrow::is_decimal(l->id()) || arrow::is_decimal(r->id())) {
    // Values merged from decimals stay exact where a comparison would fall back to
    // Float64: the widest scale, the precision capped at 38 (a value whose integer
    // digits no longer fit is an overflow error, never a rounded float).
    auto dl = as_decimal(l), dr = as_decimal(r);
    if (dl && dr) {
      int s = std::max(dl->scale(), dr->scale());
      return decimal_of(std::max(dl->precision() - dl->scale(), dr->precision() - dr->scale()) + s, s);
    }
  }
  if (auto t = comparison_coercion(l, r)) {
    // In a union of branches a text with a number stays text.
    if ((is_string(l) && !is_string(r) && r->id() != Type::Null) ||
        (is_string(r) && !is_string(l) && l->id() != Type::Null)) {
      return arrow::utf8();
    }
    return t;
  }
  if (is_string(l) || is_string(r)) return arrow::utf8();
  return nullptr;
}

BinaryTypes binary_types(const DataTypePtr& l0, Operator op, const DataTypePtr& r0) {
  DataTypePtr l = unwrap_dictionary(l0), r = unwrap_dictionary(r0);
  auto fail = [&]() -> BinaryTypes {
    if (is_arithmetic(op)) {
      plan_err("Cannot coerce arithmetic expression {} {} {} to valid types", l->to_string(), operator_text(op),
               r->to_string());
    }
    plan_err("Cannot infer common argument type for comparison operation {} {} {}", l->to_string(), operator_text(op),
             r->to_string());
  };
  switch (op) {
    case Operator::And:
    case Operator::Or: {
      auto ok = [](const DataTypePtr& t) { return t->id() == Type::Boolean || t->id() == Type::Null; };
      if (!ok(l) || !ok(r)) {
        plan_err("Cannot infer common argument type for logical boolean operation {} {} {}", l->to_string(),
                 operator_text(op), r->to_string());
      }
      return {arrow::boolean(), arrow::boolean(), arrow::boolean()};
    }
    case Operator::Eq:
    case Operator::NotEq:
    case Operator::Lt:
    case Operator::LtEq:
    case Operator::Gt:
    case Operator::GtEq:
    case Operator::IsDistinctFrom:
    case Operator::IsNotDistinctFrom: {
      auto t = comparison_coercion(l, r);
      if (!t) fail();
      return {t, t, arrow::boolean()};
    }
    case Operator::RegexMatch:
    case Operator::RegexIMatch:
    case Operator::RegexNotMatch:
    case Operator::RegexNotIMatch:
      return {arrow::utf8(), arrow::utf8(), arrow::boolean()};
    case Operator::StringConcat:
      return {arrow::utf8(), arrow::utf8(), arrow::utf8()};
    case Operator::BitwiseAnd:
    case Operator::BitwiseOr:
    case Operator::BitwiseXor:
    case Operator::BitwiseShiftLeft:
    case Operator::BitwiseShiftRight: {
      auto t = numeric_coercion(l->id() == Type::Null ? r : l, r->id() == Type::Null ? l : r);
      if (!t || !arrow::is_integer(t->id())) fail();
      return {t, t, t};
    }
    default:
      break;
  }
  // Arithmetic.
  DataTypePtr lt = l->id() == Type::Null ? r : l;
  DataTypePtr rt = r->id() == Type::Null ? l : r;
  if (lt->id() == Type::Null) return {arrow::int64(), arrow::int64(), arrow::int64()};
  // date +/- integer days
  if ((op == Operator::Plus || op == Operator::Minus) && lt->id() == Type::Date32 && arrow::is_integer(rt->id())) {
    return {arrow::date32(), arrow::int32(), arrow::date32()};
  }
  if (op == Operator::Minus && lt->id() == Type::Date32 && rt->id() == Type::Date32) {
    return {arrow::date32(), arrow::date32(), arrow::int32()};
  }
  auto t = numeric_coercion(lt, rt);
  if (!t) fail();
  if (t->id() == Type::Decimal128) {
    // Exact decimal arithmetic. Integer operands count as decimals of their
    // natural precision (Int8 3, Int16 5, Int32 10, Int64 19, UInt64 20 digits,
    // scale 0); a float operand makes the operation Float64 (numeric_coercion).
    // Each operand keeps its own precision and scale; the result type is
    //   a + b, a - b  scale max(s1, s2)          precision max(p1 - s1, p2 - s2) + scale + 1
    //   a * b         scale s1 + s2              precision p1 + p2 + 1
    //   a / b         scale max(6, s1 + p2 + 1)  precision p1 - s1 + s2 + scale
    //   a % b         scale max(s1, s2)          precision min(p1 - s1, p2 - s2) + scale
    // capped at 38 digits by decimal_result. Results are rounded half away from
    // zero to the result scale; a value past the result precision is an overflow.
    auto dl = as_decimal(lt), dr = as_decimal(rt);
    int p1 = dl->precision(), s1 = dl->scale(), p2 = dr->precision(), s2 = dr->scale();
    switch (op) {
      case Operator::Plus:
      case Operator::Minus: {
        int s = std::max(s1, s2);
        return {dl, dr, decimal_result(std::max(p1 - s1, p2 - s2) + s + 1, s)};
      }
      case Operator::Multiply:
        return {dl, dr, decimal_result(p1 + p2 + 1, s1 + s2)};
      case Operator::Divide: {
        int s = std::max(6, s1 + p2 + 1);
        return {dl, dr, decimal_result(p1 - s1 + s2 + s, s, kMinQuotientScale)};
      }
      case Operator::Modulo: {
        int s = std::max(s1, s2);
        return {dl, dr, decimal_result(std::max(1, std::min(p1 - s1, p2 - s2) + s), s)};
      }
      default:
        return fail();
    }
  }
  return {t, t, t};
}

}  // namespace engine

#include "platform/engine/functions/udf.h"
#include "platform/engine/optimizer/optimizer.h"

namespace engine {

namespace {
ExprPtr cast_if(const ExprPtr& e, const DataTypePtr& from, const DataTypePtr& to) {
  if (!to || from->equals(*to)) return e;
  // A written list stands for its make_array call: its cast folds later, as the call's would.
  if (e->kind == ExprKind::Literal && !e->list_call) return lit(e->value.cast_to(to, true));
  return cast(e, to);
}

// ---- constant floats cast to decimals
//
// An explicit cast of a constant float expression (literals combined by operators,
// casts and deterministic functions) to a decimal starts from the float's shortest
// round-trip text limited to 15 significant digits (the digits a double holds
// reliably; a Float32 keeps its own shortest text), as PostgreSQL's cast of a float
// to numeric does: CAST(0.285e0 AS DECIMAL(10, 2)) is 0.29 although the double is a
// little less than 0.285. Comparisons of decimals with floats run in Float64.

bool is_float_type(const DataTypePtr& t) { return t->id() == Type::Float64 || t->id() == Type::Float32; }

// Whether an expression's value does not depend on any row: no columns, outer
// references, parameters, subqueries, aggregates or volatile functions.
bool is_constant_expr(const ExprPtr& e) {
  return !expr_any(e, [](const Expr& x) {
    switch (x.kind) {
      case ExprKind::Literal:
      case ExprKind::BinaryExpr:
      case ExprKind::Not:
      case ExprKind::Negative:
      case ExprKind::IsNull:
      case ExprKind::IsNotNull:
      case ExprKind::Between:
      case ExprKind::InList:
      case ExprKind::Cast:
      case ExprKind::TryCast:
      case ExprKind::Case:
        return false;
      case ExprKind::ScalarFunction:
        return x.scalar_fn->signature().volatility == Volatility::Volatile;
      default:
        return true;
    }
  });
}

// The decimal literal a float value reads as (see above); nullopt when there is
// none (NaN, infinities, values whose text needs more than 38 digits).
std::optional<ScalarValue> float_as_decimal(const ScalarValue& v) {
  if (v.is_null()) return ScalarValue::decimal128(std::nullopt, 1, 0);
  double d = v.float_value();
  if (!std::isfinite(d)) return std::nullopt;
  if (d == 0) return ScalarValue::decimal128(arrow::Int128(0), 1, 0);
  // Scientific text: "d.ddde[+-]xx".
  char buf[64];
  std::to_chars_result r;
  if (v.data_type()->id() == Type::Float32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  std::string text(buf, r.ptr);
  auto digits_of = [](const std::string& t, std::string& digits, int& exp10) {
    size_t e = t.find('e');
    digits.clear();
    for (size_t i = 0; i < e; ++i) {
      if (t[i] >= '0' && t[i] <= '9') digits.push_back(t[i]);
    }
    exp10 = std::stoi(t.substr(e + 1));
  };
  std::string digits;
  int exp10 = 0;
  digits_of(text, digits, exp10);
  if (digits.size() > 15) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 14);
    digits_of(std::string(buf, r.ptr), digits, exp10);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = digits * 10^(exp10 - (n - 1))
  int n = static_cast<int>(digits.size());
  int scale = std::max(0, n - 1 - exp10);
  int integer_digits = std::max(0, exp10 + 1);
  int precision = std::max(1, integer_digits + scale);
  if (precision > 38) return std::nullopt;
  arrow::Int128 unscaled = 0;
  for (char c : digits) unscaled = unscaled * 10 + (c - '0');
  for (int k = exp10 - (n - 1) + scale; k > 0; --k) unscaled *= 10;
  if (d < 0) unscaled = -unscaled;
  return ScalarValue::decimal128(unscaled, precision, scale);
}

// A constant float expression folded and turned into its decimal literal; nullopt
// when it does not fold or has no decimal literal.
std::optional<ScalarValue> constant_as_decimal(const ExprPtr& e) {
  ExprPtr folded = e->kind == ExprKind::Literal ? e : simplify_expr(e);
  if (folded->kind != ExprKind::Literal || !is_float_type(folded->value.data_type())) return std::nullopt;
  return float_as_decimal(folded->value);
}

// The cast with its constant float operand read as its decimal literal, or e itself.
ExprPtr cast_float_constant_exactly(const ExprPtr& e, const DFSchema& schema) {
  if ((e->kind == ExprKind::Cast || e->kind == ExprKind::TryCast) && e->type && arrow::is_decimal(e->type->id()) &&
      e->type->precision() <= 38) {
    const auto& a = e->args[0];
    if (!is_float_type(unwrap_dictionary(a->get_type(schema))) || !is_constant_expr(a)) return e;
    auto value = constant_as_decimal(a);
    return value ? e->with_children({lit(*value)}) : e;
  }
  return e;
}

// A number constant compared with an integer or decimal expression takes that
// expression's type when it converts to it exactly (24 to a DECIMAL(15, 2) column,
// 10.0 to an INT column), so the column is compared as it is stored rather than
// cast row by row. Only where a decimal is involved: integers keep their rules.
std::optional<ScalarValue> exactly_as(const ExprPtr& e, const DataTypePtr& t) {
  if (e->kind != ExprKind::Literal || e->value.is_null()) return std::nullopt;
  auto from = e->value.data_type()->id();
  if (!arrow::is_integer(from) && from != Type::Decimal128) return std::nullopt;
  if (!arrow::is_signed_integer(t->id()) && t->id() != Type::Decimal128) return std::nullopt;
  try {
    auto v = e->value.cast_to(t, true);
    if (v.is_null() || !(v.cast_to(e->value.data_type(), true) == e->value)) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The comparison with its constants in the type of the expression they are compared
// with, when each converts exactly (see above); null otherwise.
ExprPtr compare_as_stored(const ExprPtr& e, const DFSchema& schema) {
  bool binary = e->kind == ExprKind::BinaryExpr && is_comparison(e->op);
  if (!binary && e->kind != ExprKind::Between && e->kind != ExprKind::InList) return nullptr;
  size_t column = 0;
  if (binary && e->args[0]->kind == ExprKind::Literal) column = 1;
  const auto& x = e->args[column];
  if (x->kind == ExprKind::Literal) return nullptr;
  auto t = x->get_type(schema);
  bool decimal = t->id() == Type::Decimal128;
  if (e->in_values) {
    // Packed constants (integers or texts) compared with a decimal: in its type when
    // every one converts there and back unchanged.
    const auto& values = e->in_values->values;
    if (!decimal || values->type()->equals(*t) || !arrow::is_integer(values->type()->id())) return nullptr;
    try {
      arrow::compute::CastOptions strict;
      strict.safe = false;
      auto there = arrow::compute::cast(*values, t, strict);
      if (!arrow::compute::cast(*there, values->type(), strict)->equals(*values)) return nullptr;
    } catch (const base::Error&) {
      return nullptr;  // some value does not fit the decimal: compared in a wider type
    }
    return in_list_cast(*e, t);
  }
  for (const auto& a : e->args) decimal = decimal || a->get_type(schema)->id() == Type::Decimal128;
  if (!decimal) return nullptr;
  std::vector<ExprPtr> args = e->args;
  bool changed = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == column) continue;
    if (args[i]->get_type(schema)->equals(*t)) continue;
    if (args[i]->kind != ExprKind::Literal && is_constant_expr(args[i])) {
      // Constants written as arithmetic (1 + 10) fold first.
      auto folded = simplify_expr(args[i]);
      if (folded->kind == ExprKind::Literal) args[i] = folded;
    }
    auto v = exactly_as(args[i], t);
    if (!v) return nullptr;
    args[i] = lit(*v);
    changed = true;
  }
  return changed ? e->with_children(std::move(args)) : nullptr;
}

// ---- texts compared with decimals
//
// A text constant compared with a decimal reads as the number it writes, exactly, as
// a number written in the query does ('1.251' as DECIMAL(4, 3), '12.30' as
// DECIMAL(4, 2)), so that the comparison is by its exact value, as PostgreSQL
// compares a numeric with a quoted literal: d = '1.251' holds for no DECIMAL(10, 2)
// value, where cast to the column's type first the text rounded to 1.25. A number
// past 38 digits is a Float64, as a written one is. A text that is no number is left
// as it is: its cast to the decimal type reports it.

// The digits written after the point and the significant digits of a number in the
// form the cast of a text to a decimal reads ([+-]digits[.digits][(e|E)[+-]digits]),
// with its exponent; nullopt when the text is no such number.
struct NumberText {
  int64_t fraction_digits = 0;
  int64_t significant_digits = 0;
  int64_t exponent = 0;
};
std::optional<NumberText> number_text(std::string_view t) {
  NumberText n;
  size_t p = 0;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  bool dot = false, any = false, leading = true;
  for (; p < t.size(); ++p) {
    char c = t[p];
    if (c >= '0' && c <= '9') {
      any = true;
      if (dot) ++n.fraction_digits;
      leading = leading && c == '0';
      if (!leading) ++n.significant_digits;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (p == t.size()) return n;
  if (t[p] != 'e' && t[p] != 'E') return std::nullopt;
  ++p;
  const bool negative = p < t.size() && t[p] == '-';
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  if (p == t.size()) return std::nullopt;
  for (; p < t.size(); ++p) {
    if (t[p] < '0' || t[p] > '9') return std::nullopt;
    n.exponent = n.exponent * 10 + (t[p] - '0');
    if (n.exponent > 1000) return std::nullopt;  // past what the cast reads
  }
  if (negative) n.exponent = -n.exponent;
  return n;
}

// White space a number read from a text may have around it, as ScalarValue::cast_to
// takes it.
constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trimmed(std::string_view t) {
  size_t first = t.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return t.substr(first, t.find_last_not_of(kSpace) - first + 1);
}

// The number a text compared with a decimal reads as (see above); nullopt when it
// is no number.
std::optional<ScalarValue> text_as_number(std::string_view written) {
  std::string_view t = trimmed(written);
  auto n = number_text(t);
  if (!n) return std::nullopt;
  const int64_t scale = std::max<int64_t>(0, n->fraction_digits - n->exponent);
  arrow::Int128 unscaled = 0;
  if (scale <= 38 && n->significant_digits <= 38 &&
      arrow::compute::parse_decimal(t, 38, static_cast<int32_t>(scale), &unscaled)) {
    int64_t digits = 0;
    for (arrow::Int128 u = unscaled < 0 ? -unscaled : unscaled; u != 0; u /= 10) ++digits;
    // As a written number: a digit left of the point counts (0.5 is DECIMAL(2, 1)).
    int64_t precision = std::max(digits, scale + 1);
    if (precision > 38) precision = std::max<int64_t>({digits, scale, 1});
    if (precision <= 38) {
      return ScalarValue::decimal128(unscaled, static_cast<int32_t>(precision), static_cast<int32_t>(scale));
    }
  }
  double d = 0;
  std::string_view digits = !t.empty() && t[0] == '+' ? t.substr(1) : t;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(d)) return std::nullopt;
  return ScalarValue::float64(d);
}

bool is_text_constant(const Expr& e) {
  return e.kind == ExprKind::Literal && !e.list_call && !e.value.is_null() && is_string(e.value.data_type());
}

// The comparison (binary, BETWEEN or IN, packed or not) with its text constants
// compared with a decimal read as numbers (see above), or e itself.
ExprPtr texts_as_numbers(const ExprPtr& e, const DFSchema& schema) {
  const bool binary = e->kind == ExprKind::BinaryExpr && is_comparison(e->op);
  if (!binary && e->kind != ExprKind::Between && e->kind != ExprKind::InList) return e;
  auto decimal = [&](const ExprPtr& a) { return arrow::is_decimal(unwrap_dictionary(a->get_type(schema))->id()); };
  auto number = [](const ExprPtr& a) -> ExprPtr {
    auto v = text_as_number(a->value.string_value());
    return v ? lit(*v) : a;
  };
  std::vector<ExprPtr> args = e->args;
  if (binary) {
    for (size_t i = 0; i < 2; ++i) {
      if (is_text_constant(*args[i]) && decimal(args[1 - i])) args[i] = number(args[i]);
    }
  } else {
    if (!decimal(args[0])) return e;
    for (size_t i = 1; i < args.size(); ++i) {
      if (is_text_constant(*args[i])) args[i] = number(args[i]);
    }
    if (e->in_values && is_string(e->in_values->values->type())) {
      // Packed texts: cast to one decimal type that holds each exactly, when there is
      // one and the cast of the array reads them all (no white space around them);
      // else item by item, as a short list.
      const arrow::Array& values = *e->in_values->values;
      int64_t scale = 0, integer_digits = 0;
      bool decimals = true;
      for (int64_t i = 0; i < values.length() && decimals; ++i) {
        if (values.is_null(i)) continue;
        const std::string text = ScalarValue::from_array(values, i).string_value();
        auto v = text_as_number(text);
        if (!v) return e;  // the cast to the column's type reports it
        const auto& t = v->data_type();
        decimals = arrow::is_decimal(t->id()) && trimmed(text).size() == text.size();
        if (decimals) {
          scale = std::max<int64_t>(scale, t->scale());
          integer_digits = std::max<int64_t>(integer_digits, t->precision() - t->scale());
        }
      }
      if (!decimals || integer_digits + scale > 38) return texts_as_numbers(in_list_expanded(*e), schema);
      return in_list_cast(*e, arrow::decimal128(static_cast<int32_t>(std::max<int64_t>(integer_digits + scale, 1)),
                                                static_cast<int32_t>(scale)));
    }
  }
  bool changed = false;
  for (size_t i = 0; i < args.size(); ++i) changed = changed || args[i] != e->args[i];
  return changed ? e->with_children(std::move(args)) : e;
}

ExprPtr coerce_node(const ExprPtr& e, const DFSchema& schema);

// ---- decimal constants past the common 38 digits
//
// A decimal compared with a decimal constant whose common exact type would need more
// than 38 digits (a DECIMAL(38, 10) column and 12345678901234567890.12345678901) is
// compared at the column's own scale s, by the constant's exact value, not in Float64:
// with lo the constant rounded down to scale s, when the constant has digits past s,
// d = c never holds, d <> c always does, d < c and d <= c are d <= lo, d > c and
// d >= c are d > lo; a constant that scale s holds exactly is compared as it is; a
// constant past every value of the column's type decides by its sign. A NULL d stays
// NULL in each.

// Where a constant lies among the values of DECIMAL(p, s).
struct Placed {
  enum Kind { Below, Above, Exact, Inside } kind;
  arrow::Int128 lo = 0;  // at scale s: the constant (Exact) or the value just under it (Inside)
};

arrow::Int128 power_of_ten(int n) {
  arrow::Int128 r = 1;
  for (int k = 0; k < n; ++k) r *= 10;
  return r;
}

// Where digits × 10^exp10 (negated when negative) lies among DECIMAL(p, s).
Placed place_digits(bool negative, std::string_view digits, int64_t exp10, int p, int s) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return {Placed::Exact, 0};
  digits = digits.substr(first);
  const int64_t n = static_cast<int64_t>(digits.size());
  const int64_t integer_digits = n + exp10 + s;  // of the value × 10^s
  if (integer_digits > p) return {negative ? Placed::Below : Placed::Above, 0};
  arrow::Int128 lo = 0;
  bool exact = true;
  for (int64_t i = 0; i < n; ++i) {
    if (i < integer_digits) {
      lo = lo * 10 + (digits[static_cast<size_t>(i)] - '0');
    } else if (digits[static_cast<size_t>(i)] != '0') {
      exact = false;
    }
  }
  for (int64_t k = n; k < integer_digits; ++k) lo *= 10;
  if (negative) {
    lo = -lo;
    if (!exact) --lo;  // rounded down, not toward zero
  }
  if (lo <= -power_of_ten(p)) return {Placed::Below, 0};
  return {exact ? Placed::Exact : Placed::Inside, lo};
}

// The decimal constant a comparison operand is (folded when written as arithmetic),
// or nullopt.
std::optional<ScalarValue> decimal_constant(const ExprPtr& a) {
  ExprPtr v = a;
  if (v->kind != ExprKind::Literal) {
    if (!is_constant_expr(v)) return std::nullopt;
    v = simplify_expr(v);
  }
  if (v->kind != ExprKind::Literal || v->list_call || v->value.is_null() ||
      v->value.data_type()->id() != Type::Decimal128) {
    return std::nullopt;
  }
  return v->value;
}

bool past_38_digits(const DataTypePtr& t, const DataTypePtr& c) {
  return std::max(t->precision() - t->scale(), c->precision() - c->scale()) + std::max(t->scale(), c->scale()) > 38;
}

// Where a decimal constant, or a text of a number, lies among the values of t, when
// its common exact type with t would need more than 38 digits (a text of more than 38
// digits always); nullopt otherwise.
std::optional<Placed> text_placed_past_38(const std::string& text, const DataTypePtr& t) {
  auto v = text_as_number(text);
  if (!v || (arrow::is_decimal(v->data_type()->id()) && !past_38_digits(t, v->data_type()))) return std::nullopt;
  std::string_view w = trimmed(text);
  auto n = number_text(w);
  if (!n) return std::nullopt;
  std::string digits;
  for (char ch : w) {
    if (ch == 'e' || ch == 'E') break;
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  return place_digits(!w.empty() && w[0] == '-', digits, n->exponent - n->fraction_digits, t->precision(), t->scale());
}

std::optional<Placed> placed_past_38(const ExprPtr& a, const DataTypePtr& t) {
  if (is_text_constant(*a)) return text_placed_past_38(a->value.string_value(), t);
  auto c = decimal_constant(a);
  if (!c || !past_38_digits(t, c->data_type())) return std::nullopt;
  arrow::Int128 u = c->decimal_value();
  const bool negative = u < 0;
  std::string digits;
  for (arrow::Int128 m = negative ? -u : u; m != 0; m /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
  }
  return place_digits(negative, digits, -static_cast<int64_t>(c->data_type()->scale()), t->precision(), t->scale());
}

// TRUE or FALSE for every d that is not NULL, NULL for a NULL d.
ExprPtr unless_null(const ExprPtr& d, bool v) {
  ExprPtr unknown = lit(ScalarValue::boolean(std::nullopt));
  return v ? or_(unary(ExprKind::IsNotNull, d), unknown) : and_(unary(ExprKind::IsNull, d), unknown);
}

// d op c for a constant c past the common 38 digits of d's type (see above).
ExprPtr compare_placed(const ExprPtr& d, Operator op, const Placed& c, const DataTypePtr& t) {
  const bool less = op == Operator::Lt || op == Operator::LtEq;
  switch (c.kind) {
    case Placed::Below:
      return unless_null(d, op == Operator::NotEq || op == Operator::Gt || op == Operator::GtEq);
    case Placed::Above:
      return unless_null(d, op == Operator::NotEq || less);
    case Placed::Exact:
      return binary_expr(d, op, lit(ScalarValue::decimal128(c.lo, t->precision(), t->scale())));
    case Placed::Inside:
      break;
  }
  if (op == Operator::Eq || op == Operator::NotEq) return unless_null(d, op == Operator::NotEq);
  return binary_expr(d, less ? Operator::LtEq : Operator::Gt,
                     lit(ScalarValue::decimal128(c.lo, t->precision(), t->scale())));
}

bool is_ordering(Operator op) {
  return op == Operator::Eq || op == Operator::NotEq || op == Operator::Lt || op == Operator::LtEq ||
         op == Operator::Gt || op == Operator::GtEq;
}

// The comparison node with its casts, as coerce_expr leaves a node.
ExprPtr coerced_node(const ExprPtr& e, const DFSchema& schema) {
  if (auto r = compare_as_stored(e, schema)) return r;
  if (auto r = coerce_node(e, schema)) return r;
  return e;
}

// d op a, at d's scale when a is a constant past the common 38 digits; else as it
// is, with its casts.
ExprPtr compare_at_scale(const ExprPtr& d, Operator op, const ExprPtr& a, const DFSchema& schema) {
  const DataTypePtr t = d->get_type(schema);
  if (auto at = placed_past_38(a, t)) return compare_placed(d, op, *at, t);
  return coerced_node(texts_as_numbers(binary_expr(d, op, a), schema), schema);
}

// The comparison (binary, BETWEEN or IN, packed or not) of a decimal with constants
// past the common 38 digits compared at the decimal's scale (see above), or e itself.
ExprPtr decimal_constants_at_scale(const ExprPtr& e, const DFSchema& schema) {
  const bool binary = e->kind == ExprKind::BinaryExpr && is_ordering(e->op);
  if (!binary && e->kind != ExprKind::Between && e->kind != ExprKind::InList) return e;
  auto is_decimal_operand = [&](const ExprPtr& a) {
    return a->kind != ExprKind::Literal && a->get_type(schema)->id() == Type::Decimal128;
  };
  auto past = [&](const ExprPtr& d, const ExprPtr& a) { return placed_past_38(a, d->get_type(schema)).has_value(); };
  if (binary) {
    for (size_t i = 0; i < 2; ++i) {
      const auto& d = e->args[i];
      const auto& a = e->args[1 - i];
      if (!is_decimal_operand(d) || !past(d, a)) continue;
      return compare_at_scale(d, i == 0 ? e->op : *swap_operator(e->op), a, schema);
    }
    return e;
  }
  const ExprPtr& d = e->args[0];
  if (!is_decimal_operand(d)) return e;
  if (e->kind == ExprKind::Between) {
    if (!past(d, e->args[1]) && !past(d, e->args[2])) return e;
    if (e->negated) {
      return or_(compare_at_scale(d, Operator::Lt, e->args[1], schema),
                 compare_at_scale(d, Operator::Gt, e->args[2], schema));
    }
    return and_(compare_at_scale(d, Operator::GtEq, e->args[1], schema),
                compare_at_scale(d, Operator::LtEq, e->args[2], schema));
  }
  if (e->in_values) {
    // Expanded into items only when some item is past the common 38 digits.
    const arrow::Array& values = *e->in_values->values;
    const DataTypePtr& vt = values.type();
    const DataTypePtr t = d->get_type(schema);
    bool any = vt->id() == Type::Decimal128 && past_38_digits(t, vt);
    for (int64_t i = 0; i < values.length() && !any && is_string(vt); ++i) {
      any = !values.is_null(i) && text_placed_past_38(ScalarValue::from_array(values, i).string_value(), t);
    }
    return any ? decimal_constants_at_scale(in_list_expanded(*e), schema) : e;
  }
  bool any = false;
  for (size_t i = 1; i < e->args.size() && !any; ++i) any = past(d, e->args[i]);
  if (!any) return e;
  // Items past the column's scale or range equal no value of it: left out.
  const DataTypePtr t = d->get_type(schema);
  std::vector<ExprPtr> items;
  for (size_t i = 1; i < e->args.size(); ++i) {
    auto at = placed_past_38(e->args[i], t);
    if (!at) {
      items.push_back(e->args[i]);
    } else if (at->kind == Placed::Exact) {
      items.push_back(lit(ScalarValue::decimal128(at->lo, t->precision(), t->scale())));
    }
  }
  if (items.empty()) return unless_null(d, e->negated);
  return in_list(d, std::move(items), e->negated);
}
}  // namespace

ExprPtr coerce_expr(const ExprPtr& root, const DFSchema& schema) {
  return transform_up(root,
                      [&](const ExprPtr& e) -> ExprPtr {
                        ExprPtr exact = texts_as_numbers(
                            decimal_constants_at_scale(cast_float_constant_exactly(e, schema), schema), schema);
                        if (auto r = compare_as_stored(exact, schema)) return r;
                        if (auto r = coerce_node(exact, schema)) return r;
                        return exact == e ? nullptr : exact;
                      })
      .expr;
}

namespace {
// x IN (packed constants): x and the constants in their common type, as the items
// one by one would be (a NULL item is of type Null). Constants that do not all cast
// go item by item, which reports (or never meets) the failing one as a literal does.
ExprPtr coerce_packed_in_list(const ExprPtr& e, const DFSchema& schema) {
  DataTypePtr xt = e->args[0]->get_type(schema);
  const auto& values = e->in_values->values;
  DataTypePtr t = xt;
  auto widen = [&](const DataTypePtr& it) {
    auto c = comparison_coercion(t, it);
    if (!c) {
      plan_err("Cannot infer common argument type for comparison operation {} = {}", t->to_string(), it->to_string());
    }
    t = c;
  };
  widen(values->type());
  if (values->null_count() > 0) widen(arrow::null());
  widen(values->type());
  auto x = cast_if(e->args[0], xt, t);
  ExprPtr out = e;
  if (x != e->args[0]) out = out->with_children({x});
  if (!values->type()->equals(*t)) {
    try {
      out = in_list_cast(*out, t);
    } catch (const base::Error&) {
      return coerce_node(in_list_expanded(*e), schema);
    }
  }
  return out == e ? nullptr : out;
}

// The casts one node needs; null when it needs none.
ExprPtr coerce_node(const ExprPtr& e, const DFSchema& schema) {
  switch (e->kind) {
    case ExprKind::BinaryExpr: {
      auto lt = e->args[0]->get_type(schema), rt = e->args[1]->get_type(schema);
      auto bt = binary_types(lt, e->op, rt);
      auto l = cast_if(e->args[0], lt, bt.lhs), r = cast_if(e->args[1], rt, bt.rhs);
      if (l == e->args[0] && r == e->args[1]) return nullptr;
      return e->with_children({
          l,
          r,
      });
    }
    case ExprKind::InList:
      if (e->in_values) return coerce_packed_in_list(e, schema);
      [[fallthrough]];
    case ExprKind::Between: {
      DataTypePtr t = e->args[0]->get_type(schema);
      for (size_t i = 1; i < e->args.size(); ++i) {
        auto it = e->args[i]->get_type(schema);
        auto c = comparison_coercion(t, it);
        if (!c) {
          plan_err("Cannot infer common argument type for comparison operation {} = {}", t->to_string(),
                   it->to_string());
        }
        t = c;
      }
      bool changed = false;
      std::vector<ExprPtr> args = e->args;
      for (auto& a : args) {
        auto n = cast_if(a, a->get_type(schema), t);
        changed = changed || n != a;
        a = n;
      }
      return changed ? e->with_children(std::move(args)) : nullptr;
    }
    case ExprKind::Like:
    case ExprKind::SimilarTo: {
      std::vector<ExprPtr> args = e->args;
      bool changed = false;
      for (auto& a : args) {
        auto t = a->get_type(schema);
        if (t->id() == arrow::Type::Utf8 || t->id() == arrow::Type::LargeUtf8) continue;
        a = cast_if(a, t, arrow::utf8());
        changed = true;
      }
      return changed ? e->with_children(std::move(args)) : nullptr;
    }
    case ExprKind::Not:
    case ExprKind::IsTrue:
    case ExprKind::IsFalse:
    case ExprKind::IsUnknown:
    case ExprKind::IsNotTrue:
    case ExprKind::IsNotFalse:
    case ExprKind::IsNotUnknown: {
      auto t = e->args[0]->get_type(schema);
      if (t->id() == arrow::Type::Null) return e->with_children({cast_if(e->args[0], t, arrow::boolean())});
      if (t->id() != arrow::Type::Boolean) {
        plan_err("Cannot infer common argument type for boolean expression {} of type {}", e->to_string(),
                 t->to_string());
      }
      return nullptr;
    }
    case ExprKind::Case: {
      auto rt = e->get_type(schema);
      std::vector<ExprPtr> args = e->args;
      size_t i = 0;
      bool changed = false;
      if (e->has_operand) {
        DataTypePtr t = args[0]->get_type(schema);
        size_t n_when = (args.size() - 1 - (e->has_else ? 1 : 0)) / 2;
        for (size_t w = 0; w < n_when; ++w) {
          auto c = comparison_coercion(t, args[1 + 2 * w]->get_type(schema));
          if (!c) plan_err("Failed to coerce case and when expressions to common types in CASE WHEN expression");
          t = c;
        }
        auto n = cast_if(args[0], args[0]->get_type(schema), t);
        changed = changed || n != args[0];
        args[0] = n;
        for (size_t w = 0; w < n_when; ++w) {
          auto& a = args[1 + 2 * w];
          auto m = cast_if(a, a->get_type(schema), t);
          changed = changed || m != a;
          a = m;
        }
        i = 1;
      }
      size_t n_when = (args.size() - i - (e->has_else ? 1 : 0)) / 2;
      for (size_t w = 0; w < n_when; ++w) {
        auto& then = args[i + 2 * w + 1];
        auto m = cast_if(then, then->get_type(schema), rt);
        changed = changed || m != then;
        then = m;
      }
      if (e->has_else) {
        auto& el = args.back();
        auto m = cast_if(el, el->get_type(schema), rt);
        changed = changed || m != el;
        el = m;
      }
      return changed ? e->with_children(std::move(args)) : nullptr;
    }
    case ExprKind::ScalarFunction: {
      std::vector<DataTypePtr> types;
      for (const auto& a : e->args) types.push_back(a->get_type(schema));
      auto want = e->scalar_fn->coerce_types(types);
      std::vector<ExprPtr> args = e->args;
      bool changed = false;
      for (size_t k = 0; k < args.size() && k < want.size(); ++k) {
        auto n = cast_if(args[k], types[k], want[k]);
        changed = changed || n != args[k];
        args[k] = n;
      }
      return changed ? e->with_children(std::move(args)) : nullptr;
    }
    case ExprKind::AggregateFunction:
    case ExprKind::WindowFunction: {
      if (!e->aggregate_fn) return nullptr;
      std::vector<DataTypePtr> types;
      for (const auto& a : e->args) types.push_back(a->get_type(schema));
      auto want = e->aggregate_fn->coerce_types(types);
      auto children = e->children();
      bool changed = false;
      for (size_t k = 0; k < e->args.size() && k < want.size(); ++k) {
        auto n = cast_if(children[k], types[k], want[k]);
        changed = changed || n != children[k];
        children[k] = n;
      }
      return changed ? e->with_children(std::move(children)) : nullptr;
    }
    default:
      return nullptr;
  }
}
}  // namespace

}  // namespace engine
