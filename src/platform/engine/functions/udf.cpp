/*
 * Matches the argument types of a call to what a function accepts, supplies the default behaviour
 * of scalar, aggregate and window functions, and implements a basic set of each. A Signature
 * describes the accepted types and try_coerce turns it into the types to cast to; functions with
 * rules of their own override coerce_types, and their evaluation relies on those casts having been
 * made. Aggregates keep vectors indexed by group number that grow to the total given with each
 * batch, and the accumulator for ungrouped input wraps the same code with a single group. Window
 * functions see one ordered partition or a list of half-open frames, and those that return
 * argument values gather them by row position, with -1 for NULL.
 */
#include "platform/engine/functions/udf.h"

#include <cmath>
#include <functional>
#include <typeinfo>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/debug_form.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/accumulator.h"
#include "platform/engine/functions/constant_result.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/kernels.h"

namespace engine {

using arrow::DataTypePtr;
using arrow::Type;

Signature Signature::exact(std::vector<DataTypePtr> types, Volatility v) {
  Signature s;
  s.kind = Kind::Exact;
  // Read before the vector is moved from on the next line.
  s.arity = types.size();
  s.types = std::move(types);
  s.volatility = v;
  return s;
}
// Here types is a list of alternatives rather than one type per argument, so the arity set by
// exact is replaced. uniform(2, {A, B}) takes two arguments that both become A or both become B.
Signature Signature::uniform(size_t arity, std::vector<DataTypePtr> types, Volatility v) {
  Signature s = exact(std::move(types), v);
  s.kind = Kind::Uniform;
  s.arity = arity;
  return s;
}
// The arity left over from exact counts the listed types, not arguments; matching a variadic
// signature does not read it.
Signature Signature::variadic(std::vector<DataTypePtr> types, Volatility v) {
  Signature s = exact(std::move(types), v);
  s.kind = Kind::Variadic;
  return s;
}
Signature Signature::variadic_any(Volatility v) {
  Signature s;
  s.kind = Kind::VariadicAny;
  s.volatility = v;
  return s;
}
Signature Signature::any(size_t arity, Volatility v) {
  Signature s;
  s.kind = Kind::Any;
  s.arity = arity;
  s.volatility = v;
  return s;
}
Signature Signature::numeric(size_t arity, Volatility v) {
  Signature s = any(arity, v);
  s.kind = Kind::Numeric;
  return s;
}
Signature Signature::string(size_t arity, Volatility v) {
  Signature s = any(arity, v);
  s.kind = Kind::String;
  return s;
}
// Arity 0 lets the matching share the count check of Any.
Signature Signature::nullary(Volatility v) {
  Signature s = any(0, v);
  s.kind = Kind::Nullary;
  return s;
}
// The order of the alternatives matters, as the first one that fits is used. Volatility belongs to
// the whole signature and is not taken from the alternatives.
Signature Signature::one_of(std::vector<Signature> alternatives, Volatility v) {
  Signature s;
  s.kind = Kind::OneOf;
  s.alternatives = std::move(alternatives);
  s.volatility = v;
  return s;
}

namespace {

std::string types_text(const std::vector<DataTypePtr>& t) {
  std::vector<std::string> s;
  for (const auto& x : t) s.push_back(x->to_string());
  return fmt::format("{}", fmt::join(s, ", "));
}

// A permissive test: numeric types reach one another in both directions, narrowing included, and
// so do string types. A NULL argument reaches any type. Whether a given value fits is left to the
// cast itself.
bool can_coerce(const DataTypePtr& from, const DataTypePtr& to) {
  if (from->equals(*to) || from->id() == Type::Null) return true;
  if (is_sql_numeric(from) && is_sql_numeric(to)) return true;
  if (arrow::is_string_like(from->id()) && arrow::is_string_like(to->id())) return true;
  return false;
}

// Gives the types the arguments are to be cast to, one per argument, or nullopt when the call does
// not fit. The caller words the error, so that a failed alternative of OneOf can simply be passed
// over.
std::optional<std::vector<DataTypePtr>> try_coerce(const Signature& sig, const std::vector<DataTypePtr>& actual) {
  switch (sig.kind) {
    case Signature::Kind::Exact: {
      if (actual.size() != sig.types.size()) return std::nullopt;
      for (size_t i = 0; i < actual.size(); ++i)
        if (!can_coerce(actual[i], sig.types[i])) return std::nullopt;
      return sig.types;
    }
    case Signature::Kind::Uniform:
    case Signature::Kind::Variadic: {
      if (sig.kind == Signature::Kind::Uniform && actual.size() != sig.arity) return std::nullopt;
      if (sig.kind == Signature::Kind::Variadic && actual.empty()) return std::nullopt;
      // The first listed type that all arguments can reach wins, so the list runs from most to
      // least preferred. One argument that cannot reach a type rules it out for the whole call.
      for (const auto& t : sig.types) {
        bool ok = true;
        for (const auto& a : actual) ok = ok && can_coerce(a, t);
        if (ok) return std::vector<DataTypePtr>(actual.size(), t);
      }
      return std::nullopt;
    }
    case Signature::Kind::VariadicAny:
      // Accepts an empty argument list too; a function that needs at least one argument has to
      // check for it.
      return actual;
    case Signature::Kind::Any:
    case Signature::Kind::Nullary:
      if (actual.size() != sig.arity) return std::nullopt;
      return actual;
    case Signature::Kind::Numeric: {
      if (actual.size() != sig.arity) return std::nullopt;
      std::vector<DataTypePtr> out;
      for (const auto& a : actual) {
        // An untyped NULL has to become some concrete type for the function to work on, and BIGINT
        // is the one used.
        if (a->id() == Type::Null) {
          out.push_back(arrow::int64());
        } else if (is_sql_numeric(a)) {
          out.push_back(a);
        } else {
          return std::nullopt;
        }
      }
      return out;
    }
    case Signature::Kind::String: {
      if (actual.size() != sig.arity) return std::nullopt;
      std::vector<DataTypePtr> out;
      for (const auto& a : actual) {
        if (a->id() == Type::Null) {
          out.push_back(arrow::utf8());
        } else if (arrow::is_string_like(a->id())) {
          // Views are replaced by plain strings, while the other string types stay as they are, so
          // a function returning its argument's type keeps them in its result.
          out.push_back(a->id() == Type::Utf8View ? arrow::utf8() : a);
        } else {
          return std::nullopt;
        }
      }
      return out;
    }
    case Signature::Kind::OneOf:
      // Alternatives are matched by recursion, so they may themselves be OneOf.
      for (const auto& alt : sig.alternatives)
        if (auto r = try_coerce(alt, actual)) return r;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DataTypePtr> coerce_to_signature(const std::string& name, const Signature& sig,
                                             const std::vector<DataTypePtr>& actual) {
  // A fit returns at once; otherwise plan_err throws, which is why no return follows it.
  if (auto r = try_coerce(sig, actual)) return *r;
  plan_err("Failed to coerce arguments to satisfy a call to '{}' function: coercion from {} to the signature failed.",
           name, types_text(actual));
}

// The reference belongs to the array or scalar held here and must not outlive this value.
const DataTypePtr& ColumnarValue::data_type() const { return is_array() ? array()->type() : scalar().data_type(); }

// The row count only serves to expand a scalar. An array is handed back as it is, whatever its
// length, so it must already have n rows.
arrow::ArrayPtr ColumnarValue::to_array(int64_t n) const { return is_array() ? array() : scalar().to_array(n); }

namespace {

// From here on a value is charged while it is built (arrow::BufferBuilder).
constexpr size_t kLargeConstantBytes = static_cast<size_t>(arrow::BufferBuilder::kChargedCapacity);

// The types whose values are held as bytes and can therefore be large. Any other type, string
// views among them, is not treated as a large constant.
bool string_repr(arrow::Type t) {
  return t == arrow::Type::Utf8 || t == arrow::Type::Binary || t == arrow::Type::LargeUtf8 ||
         t == arrow::Type::LargeBinary || t == arrow::Type::FixedSizeBinary;
}

}  // namespace

bool large_constant(const arrow::Array& a) {
  // The length is tested first, so that row 0 is known to exist before it is asked for its null
  // flag.
  if (a.length() != 1 || a.is_null(0) || !string_repr(a.type_id())) return false;
  size_t bytes = 0;
  switch (a.type_id()) {
    case arrow::Type::LargeUtf8:
    case arrow::Type::LargeBinary:
      bytes = a.as<arrow::LargeStringArray>().value(0).size();
      break;
    // Every value of this type has the same width, so the type gives the size without reading the
    // data.
    case arrow::Type::FixedSizeBinary:
      bytes = static_cast<size_t>(a.type()->byte_width());
      break;
    // The test at the top leaves only Utf8 and Binary for this branch, and both are read through
    // StringArray.
    default:
      bytes = a.as<arrow::StringArray>().value(0).size();
      break;
  }
  return bytes >= kLargeConstantBytes;
}

bool large_constant(const ScalarValue& v) {
  // The order of the tests matters: string_value is read only once the scalar is known to be
  // non-null and of a byte type.
  return !v.is_null() && string_repr(v.data_type()->id()) && v.string_value().size() >= kLargeConstantBytes;
}

ColumnarValue constant_result(arrow::ArrayPtr one_row, int64_t batch_rows) {
  // The column may stand in for the constant only in a batch of one row. ColumnarValue::to_array
  // returns an array unchanged, so in a longer batch a one-row column would have the wrong length,
  // while a scalar expands to the length asked for.
  if (batch_rows == 1 && large_constant(*one_row)) {
    return one_row;
  }
  return ScalarValue::from_array(*one_row, 0);
}

bool ScalarUDF::nullable(const std::vector<bool>&) const { return true; }

std::vector<DataTypePtr> ScalarUDF::coerce_types(const std::vector<DataTypePtr>& arg_types) const {
  return coerce_to_signature(name(), signature(), arg_types);
}

std::vector<DataTypePtr> AggregateUDF::coerce_types(const std::vector<DataTypePtr>& arg_types) const {
  return coerce_to_signature(name(), signature(), arg_types);
}

namespace {

// Function values of one type with one name behave alike: the built-ins keep their
// behaviour in the type and the name.
template <typename F>
bool same_type_and_name(const F& a, const F& b) {
  // typeid on a reference to a polymorphic object gives its dynamic type. The name is needed as
  // well because one class can serve several functions, as CaseFn does for lower and upper.
  return typeid(a) == typeid(b) && a.name() == b.name();
}

template <typename F>
size_t type_and_name_hash(const F& f) {
  // Built from the same two facts that equals compares, so equal functions have equal hashes. A
  // class that overrides one of the pair must override the other to match.
  size_t h = typeid(f).hash_code();
  return h ^ (std::hash<std::string>{}(f.name()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

bool ScalarUDF::equals(const ScalarUDF& other) const { return same_type_and_name(*this, other); }
size_t ScalarUDF::hash_value() const { return type_and_name_hash(*this); }
bool AggregateUDF::equals(const AggregateUDF& other) const { return same_type_and_name(*this, other); }
size_t AggregateUDF::hash_value() const { return type_and_name_hash(*this); }
bool WindowUDF::equals(const WindowUDF& other) const { return same_type_and_name(*this, other); }
size_t WindowUDF::hash_value() const { return type_and_name_hash(*this); }

namespace {

std::string type_signature_form(const Signature& s) {
  auto types = [](const std::vector<DataTypePtr>& t) {
    return debug_list(t, [](const DataTypePtr& x) { return x->to_string(); });
  };
  switch (s.kind) {
    case Signature::Kind::Exact:
      return "Exact(" + types(s.types) + ")";
    case Signature::Kind::Uniform:
      return fmt::format("Uniform({}, {})", s.arity, types(s.types));
    case Signature::Kind::Variadic:
      return "Variadic(" + types(s.types) + ")";
    case Signature::Kind::VariadicAny:
      return "VariadicAny";
    case Signature::Kind::Any:
      return fmt::format("Any({})", s.arity);
    case Signature::Kind::Numeric:
      return fmt::format("Numeric({})", s.arity);
    case Signature::Kind::String:
      return fmt::format("String({})", s.arity);
    case Signature::Kind::Nullary:
      return "Nullary";
    case Signature::Kind::OneOf:
      // Passes itself as the formatter, so nested alternatives are written out to any depth.
      return "OneOf(" + debug_list(s.alternatives, type_signature_form) + ")";
  }
  return "?";
}

const char* volatility_name(Volatility v) {
  switch (v) {
    case Volatility::Immutable:
      return "Immutable";
    case Volatility::Stable:
      return "Stable";
    case Volatility::Volatile:
      return "Volatile";
  }
  return "?";
}

// The default debug form of a function: a record of its name and signature.
template <typename F>
void function_debug_form(const F& f, std::string_view kind, DebugWriter& w) {
  // The signature is written by a callback into the nested writer, whereas the name is passed as
  // finished text.
  DebugStruct(w, kind)
      .field("name", debug_quoted(f.name()))
      .field("signature", [&](DebugWriter& inner) { f.signature().fmt_debug(inner); })
      .finish();
}

}  // namespace

void Signature::fmt_debug(DebugWriter& w) const {
  DebugStruct(w, "Signature")
      .field("type_signature", type_signature_form(*this))
      .field("volatility", volatility_name(volatility))
      .finish();
}

void ScalarUDF::fmt_debug(DebugWriter& w) const { function_debug_form(*this, "ScalarUDF", w); }
std::string ScalarUDF::display_name(const Expr& call) const { return plan_call_name(call, false); }
std::string ScalarUDF::schema_name(const Expr& call) const { return plan_call_name(call, true); }

// Only the types of the argument fields are used. The result is declared nullable whatever the
// arguments are, so a function that never gives NULL has to override this to say so.
arrow::FieldPtr ScalarUDF::return_field(const arrow::FieldVector& arg_fields) const {
  std::vector<DataTypePtr> types;
  for (const auto& f : arg_fields) types.push_back(f->type());
  return arrow::field(name(), return_type(types), true);
}

// From here to preserves_lex_ordering, the defaults for optional abilities: null, empty or
// unordered, so a function claims nothing about itself that it has not overridden.
std::shared_ptr<const ScalarUDF> ScalarUDF::with_updated_config(const ConfigOptions&) const { return nullptr; }
ExprPtr ScalarUDF::simplify(const Expr&) const { return nullptr; }
std::vector<size_t> ScalarUDF::conditional_arguments(size_t) const { return {}; }
ValueBounds ScalarUDF::evaluate_bounds(const std::vector<ValueBounds>&) const { return {}; }

std::optional<std::vector<ValueBounds>> ScalarUDF::propagate_constraints(const ValueBounds&,
                                                                         const std::vector<ValueBounds>& args) const {
  // Returns the argument bounds as they came, so knowing the result's bounds narrows nothing by
  // default.
  return args;
}

SortProperties ScalarUDF::output_ordering(const std::vector<SortProperties>&) const {
  return SortProperties::Unordered;
}
bool ScalarUDF::preserves_lex_ordering(const std::vector<SortProperties>&) const { return false; }

void AggregateUDF::fmt_debug(DebugWriter& w) const { function_debug_form(*this, "AggregateUDF", w); }
std::string AggregateUDF::schema_name(const Expr& call) const { return plan_call_name(call, true); }
std::string AggregateUDF::human_display(const Expr& call) const { return plan_call_name(call, false); }
std::string AggregateUDF::display_name(const Expr& call) const { return plan_call_name(call, false); }
std::string AggregateUDF::window_schema_name(const Expr& call) const { return plan_call_name(call, true); }
std::string AggregateUDF::window_display_name(const Expr& call) const { return plan_call_name(call, false); }

arrow::FieldPtr AggregateUDF::return_field(const arrow::FieldVector& arg_fields) const {
  std::vector<DataTypePtr> types;
  for (const auto& f : arg_fields) types.push_back(f->type());
  // Unlike the scalar form, this asks nullable(), so the field of count is declared as never NULL.
  return arrow::field(name(), return_type(types), nullable());
}

std::shared_ptr<const AggregateUDF> AggregateUDF::with_beneficial_ordering(bool) const { return nullptr; }

AggregateOrderSensitivity AggregateUDF::order_sensitivity() const {
  // Turns the yes-or-no answer into the strictest level. An aggregate that merely profits from an
  // order has to override this method itself.
  return order_sensitive() ? AggregateOrderSensitivity::HardRequirement : AggregateOrderSensitivity::Insensitive;
}

ExprPtr AggregateUDF::simplify(const Expr&) const { return nullptr; }

std::optional<ScalarValue> AggregateUDF::value_from_stats(const AccumulatorArgs&, std::optional<int64_t>) const {
  return std::nullopt;
}

SetMonotonicity AggregateUDF::set_monotonicity(const DataTypePtr&) const { return SetMonotonicity::NotMonotonic; }

void Accumulator::fmt_debug(DebugWriter& w) const { w.write("Accumulator"); }

// Removing rows is optional for an accumulator, so the default throws. One meant for frames whose
// start moves forward must override it.
void Accumulator::retract_batch(const arrow::ArrayVector&) {
  throw_engine_error(
      EngineError::Kind::Internal,
      "Retract should be implemented for aggregate functions when used with custom window frame queries");
}

// An aggregate that answers true to groups_accumulator_supported must override this, or the call
// ends in an error.
std::unique_ptr<GroupsAccumulator> AggregateUDF::groups_accumulator(const AccumulatorArgs&) const {
  not_impl_err("GroupsAccumulator hasn't been implemented for {} yet", debug_string(*this));
}

namespace {

// ---- Scalar built-ins -------------------------------------------------------

class SimpleScalar : public ScalarUDF {
 public:
  SimpleScalar(std::string name, std::vector<std::string> aliases, Signature sig)
      : name_(std::move(name)), aliases_(std::move(aliases)), sig_(std::move(sig)) {}
  std::string name() const override { return name_; }
  std::vector<std::string> aliases() const override { return aliases_; }
  const Signature& signature() const override { return sig_; }

 private:
  std::string name_;
  std::vector<std::string> aliases_;
  Signature sig_;
};

class CoalesceFn final : public SimpleScalar {
 public:
  CoalesceFn() : SimpleScalar("coalesce", {}, Signature::variadic_any()) {}
  bool short_circuits() const override { return true; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty()) plan_err("coalesce must have at least one argument");
    // Starts from the null type and folds the arguments from left to right, each one widening the
    // type agreed on so far.
    DataTypePtr c = arrow::null();
    for (const auto& x : t) {
      auto n = common_type(c, x);
      if (!n) plan_err("Failed to coerce arguments to satisfy a call to 'coalesce' function");
      c = n;
    }
    // All arguments get the one common type, because invoke mixes their values in a single column.
    return std::vector<DataTypePtr>(t.size(), c);
  }
  // Works from the same rule as the coercion, so the announced type and the type of the cast
  // arguments cannot drift apart.
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return coerce_types(t)[0]; }
  ColumnarValue invoke(const ScalarFunctionArgs& a) const override {
    // Starts from the last argument and lets each earlier one overrule it where it has a value, so
    // the leftmost non-null value wins. For (NULL, 2, 3) the result goes from 3 to 2 and stays 2.
    // There must be at least one argument, which coerce_types sees to.
    arrow::ArrayPtr result = a.args.back().to_array(a.number_rows);
    // The test runs before the decrement, so the first index visited is size - 2 and the unsigned
    // counter stops after 0. A single argument skips the loop.
    for (size_t i = a.args.size() - 1; i-- > 0;) {
      auto x = a.args[i].to_array(a.number_rows);
      auto mask = kernels::is_null(*x, true);
      result = kernels::select(*mask, *x, *result);
    }
    return result;
  }
};

class NullIfFn final : public SimpleScalar {
 public:
  NullIfFn() : SimpleScalar("nullif", {}, Signature::any(2)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("nullif expects two arguments");
    auto c = comparison_coercion(t[0], t[1]);
    if (!c) plan_err("Failed to coerce arguments to satisfy a call to 'nullif' function");
    // Both sides get the type they are compared in, and as the result is the first argument, it
    // has that type too.
    return {c, c};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return coerce_types(t)[0]; }
  ColumnarValue invoke(const ScalarFunctionArgs& a) const override {
    auto x = a.args[0].to_array(a.number_rows);
    auto eq = kernels::compare(Operator::Eq, *x, *a.args[1].to_array(a.number_rows));
    // The column of nulls is made in the type and length of x, so that both branches of the select
    // agree. Rows where the two are equal become NULL and others keep x.
    return kernels::select(*eq, *arrow::make_null_array(x->type(), x->length()), *x);
  }
};

class AbsFn final : public SimpleScalar {
 public:
  AbsFn() : SimpleScalar("abs", {}, Signature::numeric(1)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return t[0]; }
  ColumnarValue invoke(const ScalarFunctionArgs& a) const override {
    auto x = a.args[0].to_array(a.number_rows);
    // Zero is cast to the argument's type so that the comparison has the same type on both sides.
    auto zero = ScalarValue::int64(0).cast_to(x->type()).to_array(x->length());
    auto neg = kernels::compare(Operator::Lt, *x, *zero);
    // Unsigned values are never below zero, so the column is returned as it is and no negation is
    // attempted.
    if (arrow::is_unsigned_integer(x->type_id())) return x;
    // The negation runs over the whole column, positive rows included; the mask then picks it only
    // for the negative ones.
    return kernels::select(*neg, *kernels::negate(*x), *x);
  }
};

class CaseFn final : public SimpleScalar {
 public:
  CaseFn(std::string name, bool upper) : SimpleScalar(std::move(name), {}, Signature::string(1)), upper_(upper) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return t[0]; }
  ColumnarValue invoke(const ScalarFunctionArgs& a) const override {
    // One loop over plain strings serves the other string types as well; the cast at the end
    // restores the type return_type promised.
    auto x = arrow::compute::cast(*a.args[0].to_array(a.number_rows), arrow::utf8());
    const auto& s = x->as<arrow::StringArray>();
    arrow::StringBuilder b;
    std::string tmp;
    for (int64_t i = 0; i < s.length(); ++i) {
      if (s.is_null(i)) {
        b.append_null();
        continue;
      }
      tmp.assign(s.value(i));
      // Works on single bytes under the process's C locale; in the default one only ASCII letters
      // change, and the bytes of longer UTF-8 characters pass through. The cast to unsigned char
      // is required, since toupper and tolower are undefined for negative values.
      for (auto& c : tmp)
        c = static_cast<char>(upper_ ? std::toupper(static_cast<unsigned char>(c))
                                     : std::tolower(static_cast<unsigned char>(c)));
      b.append(tmp);
    }
    return arrow::compute::cast(*b.finish(), a.return_type);
  }

 private:
  bool upper_;
};

class LengthFn final : public SimpleScalar {
 public:
  LengthFn() : SimpleScalar("character_length", {"length", "char_length"}, Signature::string(1)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::int32(); }
  ColumnarValue invoke(const ScalarFunctionArgs& a) const override {
    auto x = arrow::compute::cast(*a.args[0].to_array(a.number_rows), arrow::utf8());
    const auto& s = x->as<arrow::StringArray>();
    arrow::Int32Builder b;
    for (int64_t i = 0; i < s.length(); ++i) {
      if (s.is_null(i)) {
        b.append_null();
        continue;
      }
      int32_t n = 0;
      // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are left
      // out. A two-byte character such as C3 A9 adds 1 for its first byte and 0 for its second.
      for (char c : s.value(i)) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      b.append(n);
    }
    return b.finish();
  }
};

class ConcatFn final : public SimpleScalar {
 public:
  ConcatFn() : SimpleScalar("concat", {}, Signature::variadic_any()) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    // Numbers and other types are turned into text by this cast; invoke reads each column as a
    // StringArray and depends on it.
    return std::vector<DataTypePtr>(t.size(), arrow::utf8());
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  ColumnarValue invoke(const ScalarFunctionArgs& a) const override {
    std::vector<arrow::ArrayPtr> cols;
    for (const auto& x : a.args) cols.push_back(x.to_array(a.number_rows));
    arrow::StringBuilder b;
    std::string tmp;
    for (int64_t i = 0; i < a.number_rows; ++i) {
      tmp.clear();
      // NULL arguments are skipped, as in PostgreSQL.
      for (const auto& c : cols)
        if (c->is_valid(i)) tmp.append(c->as<arrow::StringArray>().value(i));
      // A row is appended in any case, so the result has no NULL: a row whose arguments are all
      // NULL gives an empty string.
      b.append(tmp);
    }
    return b.finish();
  }
};

// ---- Aggregate built-ins ----------------------------------------------------

bool row_counts(const arrow::ArrayVector& values, const arrow::BooleanArray* filter, int64_t i) {
  // A NULL filter value drops the row just as false does. The null flag is read first because the
  // value of a null slot means nothing.
  if (filter && (filter->is_null(i) || !filter->value(i))) return false;
  // One NULL among the arguments is enough to leave the row out. With no argument columns, the
  // filter alone decides.
  for (const auto& v : values)
    if (v->is_null(i)) return false;
  return true;
}

// Accumulator over a groups accumulator with a single group.
class SingleGroup final : public functions::BuiltinAccumulator {
 public:
  explicit SingleGroup(std::unique_ptr<GroupsAccumulator> g) : g_(std::move(g)) {
    // The one group exists before any row arrives, so an empty input evaluates to
    // the aggregate's value over no rows.
    g_->update_batch({arrow::make_empty_array(arrow::int8())}, {}, nullptr, 1);
  }
  void update_batch(const arrow::ArrayVector& values) override {
    // The row count is taken from the first column, so rows are only seen when at least one column
    // is passed.
    int64_t n = values.empty() ? 0 : values[0]->length();
    // Every row is assigned to group 0, and the total stays 1.
    g_->update_batch(values, std::vector<uint32_t>(static_cast<size_t>(n), 0), nullptr, 1);
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    int64_t n = states.empty() ? 0 : states[0]->length();
    g_->merge_batch(states, std::vector<uint32_t>(static_cast<size_t>(n), 0), 1);
  }
  std::vector<ScalarValue> state() override {
    std::vector<ScalarValue> out;
    // Each state column has exactly one row, that of the single group, so row 0 is the whole
    // state.
    for (const auto& a : g_->state()) out.push_back(ScalarValue::from_array(*a, 0));
    return out;
  }
  ScalarValue evaluate() override {
    auto a = g_->evaluate();
    return ScalarValue::from_array(*a, 0);
  }
  size_t size() const override { return sizeof(*this) + g_->size(); }

 private:
  std::unique_ptr<GroupsAccumulator> g_;
};

class CountGroups final : public GroupsAccumulator {
 public:
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    // Resizing to the total adds the new groups with a count of 0 and keeps the old ones. Group
    // numbers in g must be below total, as they index the vector unchecked.
    counts_.resize(total, 0);
    for (size_t i = 0; i < g.size(); ++i)
      if (row_counts(values, filter, static_cast<int64_t>(i))) ++counts_[g[i]];
  }
  void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& g, size_t total) override {
    counts_.resize(total, 0);
    const auto& c = states[0]->as<arrow::Int64Array>();
    // Partial counts are added up, not counted as rows: states 3 and 4 of one group give 7.
    for (size_t i = 0; i < g.size(); ++i)
      if (c.is_valid(static_cast<int64_t>(i))) counts_[g[i]] += c.value(static_cast<int64_t>(i));
  }
  arrow::ArrayPtr evaluate() override {
    arrow::Int64Builder b;
    b.append_values(counts_);
    return b.finish();
  }
  // A count is its own partial state, and evaluate leaves the counters as they are, so both calls
  // can share it.
  arrow::ArrayVector state() override { return {evaluate()}; }
  size_t size() const override { return counts_.capacity() * 8; }

 private:
  std::vector<int64_t> counts_;
};

// Sum and average: integers and decimals in 128 bits, floats in doubles.
class SumGroups final : public GroupsAccumulator {
 public:
  SumGroups(DataTypePtr input, DataTypePtr result, bool avg)
      : input_(std::move(input)), result_(std::move(result)), avg_(avg) {
    // An average is summed in doubles whatever its input. This flag decides which of the two sum
    // vectors is in use, and it stays fixed for the life of the object.
    float_ = arrow::is_floating(input_->id()) || avg_;
  }
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    grow(total);
    const auto& v = values[0];
    if (float_) {
      // Casts the whole batch once rather than value by value. Nulls are still tested on the
      // original columns.
      auto d = arrow::compute::cast(*v, arrow::float64());
      const auto& x = d->as<arrow::Float64Array>();
      double scale = arrow::is_decimal(input_->id()) ? 1.0 : 1.0;
      for (size_t i = 0; i < g.size(); ++i) {
        if (!row_counts(values, filter, static_cast<int64_t>(i))) continue;
        dsum_[g[i]] += x.value(static_cast<int64_t>(i)) * scale;
        ++count_[g[i]];
      }
      return;
    }
    // Integers are widened to 128 bits, so a running sum may leave the 64-bit range and come back;
    // only the final value has to fit.
    arrow::ArrayPtr w = v->type_id() == Type::Decimal128 ? v : arrow::compute::cast(*v, arrow::decimal128(38, 0));
    if (w->type_id() != Type::Decimal128) w = arrow::compute::cast(*w, arrow::decimal128(38, input_->scale()));
    const auto& x = w->as<arrow::Decimal128Array>();
    for (size_t i = 0; i < g.size(); ++i) {
      if (!row_counts(values, filter, static_cast<int64_t>(i))) continue;
      // Adds the unscaled integers, as all values of the column share one scale. At scale 2, 1.25
      // and 2.50 are added as 125 + 250 = 375, and the builder's scale makes that 3.75 again.
      isum_[g[i]] += x.value(static_cast<int64_t>(i));
      ++count_[g[i]];
    }
  }
  void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& g, size_t total) override {
    grow(total);
    // Column 0 is the sum and column 1 the count, the order in which state returns them. Changing
    // one side means changing the other, and the fields declared by the aggregate too.
    const auto& c = states[1]->as<arrow::Int64Array>();
    for (size_t i = 0; i < g.size(); ++i) {
      auto r = static_cast<int64_t>(i);
      if (c.is_null(r)) continue;
      count_[g[i]] += c.value(r);
      if (float_) {
        dsum_[g[i]] += states[0]->as<arrow::Float64Array>().value(r);
      } else {
        isum_[g[i]] += states[0]->as<arrow::Decimal128Array>().value(r);
      }
    }
  }
  // A group without rows is sent as sum 0 and count 0 rather than as NULL, so merging it changes
  // nothing, and the count still tells it apart from a real sum of 0.
  arrow::ArrayVector state() override {
    arrow::Int64Builder c;
    c.append_values(count_);
    if (float_) {
      arrow::Float64Builder s;
      s.append_values(dsum_);
      return {s.finish(), c.finish()};
    }
    // Precision 38 and the input's scale are what state_fields declares for this column.
    arrow::Decimal128Builder s(38, arrow::is_decimal(input_->id()) ? input_->scale() : 0);
    for (auto v : isum_) s.append(v);
    return {s.finish(), c.finish()};
  }
  arrow::ArrayPtr evaluate() override {
    size_t n = count_.size();
    if (float_) {
      arrow::Float64Builder b;
      double div = arrow::is_decimal(input_->id()) && avg_ ? 1.0 : 1.0;
      for (size_t i = 0; i < n; ++i) {
        // No counted row means NULL, not 0, for both the sum and the average. This also keeps the
        // average from dividing by zero.
        if (count_[i] == 0) {
          b.append_null();
        } else {
          b.append(avg_ ? dsum_[i] / static_cast<double>(count_[i]) / div : dsum_[i]);
        }
      }
      auto a = b.finish();
      return a->type()->equals(*result_) ? a : arrow::compute::cast(*a, result_);
    }
    arrow::Decimal128Builder b(38, arrow::is_decimal(input_->id()) ? input_->scale() : 0);
    for (size_t i = 0; i < n; ++i) {
      if (count_[i] == 0) {
        b.append_null();
      } else {
        b.append(isum_[i]);
      }
    }
    auto a = b.finish();
    arrow::compute::CastOptions o;
    o.safe = false;
    try {
      // The range check of the sum happens here, when the 128-bit value is cast to the result
      // type. For BIGINT, 9223372036854775807 plus 1 is still held exactly above, but fails in
      // this cast.
      return arrow::compute::cast(*a, result_, o);
    } catch (const base::Error&) {
      // Replaces the cast's own message with one that names the sum and its types.
      exec_err("Arithmetic overflow: sum of {} values overflows {}", input_->to_string(), result_->to_string());
    }
  }
  size_t size() const override { return count_.capacity() * 8 + isum_.capacity() * 16 + dsum_.capacity() * 8; }

 private:
  // Only the sum vector in use grows and the other stays empty, so each access must go by float_.
  // The counts grow in both cases.
  void grow(size_t total) {
    count_.resize(total, 0);
    if (float_) {
      dsum_.resize(total, 0.0);
    } else {
      isum_.resize(total, 0);
    }
  }
  DataTypePtr input_, result_;
  bool avg_;
  bool float_;
  // The rows that entered each group's sum: the divisor of an average and the mark of a group that
  // has no value.
  std::vector<int64_t> count_;
  std::vector<arrow::Int128> isum_;
  std::vector<double> dsum_;
};

class MinMaxGroups final : public GroupsAccumulator {
 public:
  MinMaxGroups(DataTypePtr type, bool is_max) : type_(std::move(type)), max_(is_max) {}
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    // New groups start as a NULL of the value type, which take reads as having no value yet. That
    // is unambiguous because NULL inputs are skipped and never stored.
    vals_.resize(total, ScalarValue::null_of(type_));
    const auto& v = *values[0];
    for (size_t i = 0; i < g.size(); ++i) {
      if (!row_counts(values, filter, static_cast<int64_t>(i))) continue;
      take(g[i], ScalarValue::from_array(v, static_cast<int64_t>(i)));
    }
  }
  void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& g, size_t total) override {
    vals_.resize(total, ScalarValue::null_of(type_));
    for (size_t i = 0; i < g.size(); ++i) {
      if (states[0]->is_null(static_cast<int64_t>(i))) continue;
      // Merging is the same contest as updating, as the smallest of the partial minimums is the
      // minimum of all rows.
      take(g[i], ScalarValue::from_array(*states[0], static_cast<int64_t>(i)));
    }
  }
  arrow::ArrayPtr evaluate() override {
    auto b = arrow::make_builder(type_);
    for (const auto& v : vals_) {
      // Each value goes through a one-row array, so one path serves every type, and a group
      // without rows comes out as NULL.
      auto a = v.to_array(1);
      b->append_from(*a, 0);
    }
    return b->finish();
  }
  arrow::ArrayVector state() override { return {evaluate()}; }
  size_t size() const override { return vals_.capacity() * sizeof(ScalarValue); }

 private:
  void take(uint32_t g, ScalarValue v) {
    auto& cur = vals_[g];
    if (cur.is_null()) {
      cur = std::move(v);
      return;
    }
    // The comparison gives no answer for values that cannot be ordered, which is an error here. On
    // a tie the value already held stays.
    auto c = v.compare(cur);
    if (!c) exec_err("min/max is not supported for type {}", type_->to_string());
    if ((max_ && *c > 0) || (!max_ && *c < 0)) cur = std::move(v);
  }
  DataTypePtr type_;
  bool max_;
  std::vector<ScalarValue> vals_;
};

enum class AggKind { Count, Sum, Avg, Min, Max };

// One class for five aggregates: the kind selects the typing rule, the state layout and the
// accumulator, and those choices have to agree with one another.
class BuiltinAggregate final : public AggregateUDF {
 public:
  BuiltinAggregate(AggKind k, std::string name, Signature sig)
      : kind_(k), name_(std::move(name)), sig_(std::move(sig)) {}
  // The SQL dialect takes these clauses on every built-in aggregate.
  bool supports_null_handling_clause() const override { return true; }
  bool is_ordered_set_aggregate() const override { return true; }
  std::string name() const override { return name_; }
  std::vector<std::string> aliases() const override {
    if (kind_ == AggKind::Avg) return {"mean"};
    return {};
  }
  const Signature& signature() const override { return sig_; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    switch (kind_) {
      case AggKind::Count:
        // Count accepts any number of arguments of any type, as it looks only at whether they are
        // NULL.
        return t;
      case AggKind::Min:
      case AggKind::Max:
        if (t.size() != 1) plan_err("{} function requires 1 argument, got {}", name_, t.size());
        // A dictionary column is decoded to its values, so the accumulator and the result work
        // with the plain type.
        if (t[0]->id() == Type::Dictionary) return {t[0]->value_type()};
        return t;
      default: {
        if (t.size() != 1) plan_err("{} function requires 1 argument, got {}", name_, t.size());
        // Gives a bare NULL a numeric type to be summed in; the row is then skipped, so the result
        // is NULL.
        if (t[0]->id() == Type::Null) return {arrow::int64()};
        if (!is_sql_numeric(t[0])) {
          plan_err(
              "Failed to coerce arguments to satisfy a call to '{}' function: coercion from {} to the signature "
              "failed.",
              name_, t[0]->to_string());
        }
        return t;
      }
    }
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    switch (kind_) {
      case AggKind::Count:
        return arrow::int64();
      case AggKind::Min:
      case AggKind::Max:
        return t.empty() ? arrow::null() : t[0];
      case AggKind::Avg:
        return arrow::float64();
      // A sum takes the widest type of its family to leave room for growth: decimal(10, 2) gives
      // decimal(38, 2), signed integers BIGINT and floats double.
      case AggKind::Sum: {
        Type id = t[0]->id();
        if (arrow::is_floating(id)) return arrow::float64();
        if (arrow::is_unsigned_integer(id)) return arrow::uint64();
        if (arrow::is_decimal(id)) return arrow::decimal128(38, t[0]->scale());
        return arrow::int64();
      }
    }
    return arrow::null();
  }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>& t,
                                  const DataTypePtr& ret) const override {
    switch (kind_) {
      case AggKind::Count:
        return {arrow::field(name + "[count]", arrow::int64())};
      case AggKind::Min:
        return {arrow::field(name + "[min]", ret)};
      case AggKind::Max:
        return {arrow::field(name + "[max]", ret)};
      default: {
        // The same condition as float_ in SumGroups, and it has to stay so, because it declares
        // the type of the sum column that SumGroups::state produces.
        bool f = kind_ == AggKind::Avg || arrow::is_floating(t[0]->id());
        auto st = f ? arrow::float64() : arrow::decimal128(38, arrow::is_decimal(t[0]->id()) ? t[0]->scale() : 0);
        return {arrow::field(name + "[sum]", st), arrow::field(name + "[count]", arrow::int64())};
      }
    }
  }
  bool groups_accumulator_supported(const AccumulatorArgs&) const override { return true; }
  std::unique_ptr<GroupsAccumulator> groups_accumulator(const AccumulatorArgs& a) const override {
    // The sums need the input type for its scale and family, besides the result type. Minimum and
    // maximum keep values in the result type, which is also that of their coerced input.
    switch (kind_) {
      case AggKind::Count:
        return std::make_unique<CountGroups>();
      case AggKind::Sum:
        return std::make_unique<SumGroups>(a.input_types[0], a.return_type, false);
      case AggKind::Avg:
        return std::make_unique<SumGroups>(a.input_types[0], a.return_type, true);
      case AggKind::Min:
        return std::make_unique<MinMaxGroups>(a.return_type, false);
      case AggKind::Max:
        return std::make_unique<MinMaxGroups>(a.return_type, true);
    }
    return nullptr;
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& a) const override {
    // Ungrouped evaluation reuses the grouped code, so the two cannot give different answers.
    return std::make_unique<SingleGroup>(groups_accumulator(a));
  }
  ScalarValue default_value(const DataTypePtr& ret) const override {
    // The same values the accumulators give when no row has arrived: 0 for a count and NULL for
    // the rest.
    if (kind_ == AggKind::Count) return ScalarValue::int64(0);
    return ScalarValue::null_of(ret);
  }
  bool nullable() const override { return kind_ != AggKind::Count; }
  bool order_sensitive() const override { return false; }

 private:
  AggKind kind_;
  std::string name_;
  Signature sig_;
};

}  // namespace

std::vector<std::shared_ptr<const ScalarUDF>> builtin_scalar_functions() {
  return {std::make_shared<CoalesceFn>(),
          std::make_shared<NullIfFn>(),
          std::make_shared<AbsFn>(),
          std::make_shared<CaseFn>("lower", false),
          std::make_shared<CaseFn>("upper", true),
          std::make_shared<LengthFn>(),
          std::make_shared<ConcatFn>()};
}

std::vector<std::shared_ptr<const AggregateUDF>> builtin_aggregate_functions() {
  return {std::make_shared<BuiltinAggregate>(AggKind::Count, "count", Signature::variadic_any()),
          std::make_shared<BuiltinAggregate>(AggKind::Sum, "sum", Signature::numeric(1)),
          std::make_shared<BuiltinAggregate>(AggKind::Avg, "avg", Signature::numeric(1)),
          std::make_shared<BuiltinAggregate>(AggKind::Min, "min", Signature::any(1)),
          std::make_shared<BuiltinAggregate>(AggKind::Max, "max", Signature::any(1))};
}

std::shared_ptr<const AggregateUDF> builtin_count() {
  // A static inside the function is built once, on the first call and safely across threads; all
  // callers share that object.
  static const auto fn = std::shared_ptr<const AggregateUDF>(
      std::make_shared<BuiltinAggregate>(AggKind::Count, "count", Signature::variadic_any()));
  return fn;
}

// Declared ahead because the definition follows the window class near the end.
std::vector<std::shared_ptr<const WindowUDF>> builtin_window_functions_list();
std::vector<std::shared_ptr<const WindowUDF>> builtin_window_functions() { return builtin_window_functions_list(); }

}  // namespace engine

// ---- Window built-ins ---------------------------------------------------------

#include "platform/arrow/compute/selection.h"

namespace engine {

arrow::ArrayPtr WindowUDF::evaluate_frames(const arrow::ArrayVector&,
                                           const std::vector<std::pair<int64_t, int64_t>>&) const {
  // Reached only by a function that does not override it. One that answers true to
  // uses_window_frame has to.
  internal_err("window function {} does not use frames", name());
}

namespace {

enum class RankKind {
  RowNumber,
  Rank,
  DenseRank,
  PercentRank,
  CumeDist,
  Ntile,
  Lag,
  Lead,
  FirstValue,
  LastValue,
  NthValue
};

// Kinds that depend on the frame are answered by evaluate_frames, the rest by evaluate_partition.
// In the latter, peer gives for each row the first row of its peer group and needs n entries for
// the kinds that rank by peers.
class BuiltinWindow final : public WindowUDF {
 public:
  BuiltinWindow(RankKind k, std::string name, Signature sig) : kind_(k), name_(std::move(name)), sig_(std::move(sig)) {}
  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    switch (kind_) {
      case RankKind::RowNumber:
      case RankKind::Rank:
      case RankKind::DenseRank:
      case RankKind::Ntile:
        return arrow::int64();  // BIGINT, as SQL has no unsigned integers
      case RankKind::PercentRank:
      case RankKind::CumeDist:
        return arrow::float64();
      // The functions that pick a row return a value of their first argument, so they share its
      // type and need that argument.
      default:
        if (t.empty()) plan_err("{} expects at least one argument", name_);
        return t[0];
    }
  }
  bool uses_window_frame() const override {
    return kind_ == RankKind::FirstValue || kind_ == RankKind::LastValue || kind_ == RankKind::NthValue;
  }
  arrow::ArrayPtr evaluate_frames(const arrow::ArrayVector& args,
                                  const std::vector<std::pair<int64_t, int64_t>>& frames) const override {
    std::vector<int64_t> pos;
    int64_t nth = 1;
    if (kind_ == RankKind::NthValue) {
      // The position is read from row 0 and applies to every frame; later rows of that argument
      // are not looked at.
      if (args.size() < 2 || args[1]->is_null(0)) plan_err("nth_value expects a position");
      nth = ScalarValue::from_array(*args[1], 0).to_int64().value_or(1);
      if (nth < 1) exec_err("nth_value position must be positive, got {}", nth);
    }
    for (const auto& [s, e] : frames) {
      // Frames run from s up to but not including e. An empty one gives NULL for all three
      // functions and must be caught first, or first_value would read a row outside it.
      if (s >= e) {
        pos.push_back(-1);
      } else if (kind_ == RankKind::FirstValue) {
        pos.push_back(s);
      } else if (kind_ == RankKind::LastValue) {
        pos.push_back(e - 1);
      } else {
        // In frame [2, 5) the third row is 2 + 3 - 1 = 4; the fourth would be 5, which is no
        // longer in the frame, so it gives NULL.
        pos.push_back(s + nth - 1 < e ? s + nth - 1 : -1);
      }
    }
    return arrow::compute::take_positions(*args[0], pos);
  }
  arrow::ArrayPtr evaluate_partition(const arrow::ArrayVector& args, const std::vector<int64_t>& peer,
                                     int64_t n) const override {
    switch (kind_) {
      case RankKind::RowNumber:
      case RankKind::Rank:
      case RankKind::DenseRank: {
        arrow::Int64Builder b;
        int64_t dense = 0;
        for (int64_t i = 0; i < n; ++i) {
          // A row that is its own group's start opens a new group. Peers {0, 1, 1, 3} give row
          // numbers 1, 2, 3, 4, ranks 1, 2, 2, 4 and dense ranks 1, 2, 2, 3.
          if (peer[static_cast<size_t>(i)] == i) ++dense;
          int64_t v = kind_ == RankKind::RowNumber ? i + 1
                      : kind_ == RankKind::Rank    ? peer[static_cast<size_t>(i)] + 1
                                                   : dense;
          b.append(v);
        }
        return b.finish();
      }
      case RankKind::PercentRank: {
        arrow::Float64Builder b;
        // The peer start equals the number of rows ranked before the group. Peers {0, 1, 1, 3}
        // give 0, 1/3, 1/3 and 1; a partition of one row gives 0 instead of dividing by zero.
        for (int64_t i = 0; i < n; ++i)
          b.append(n <= 1 ? 0.0 : static_cast<double>(peer[static_cast<size_t>(i)]) / static_cast<double>(n - 1));
        return b.finish();
      }
      case RankKind::CumeDist: {
        // Rows up to the last peer of each row, over all rows.
        std::vector<int64_t> peer_end(static_cast<size_t>(n));
        // Goes from the last row to the first, as each row takes the end of its next peer. The
        // ends are exclusive and so are row counts already: peers {0, 1, 1, 3} give 1, 3, 3, 4,
        // hence 0.25, 0.75, 0.75 and 1.
        for (int64_t i = n; i-- > 0;) {
          peer_end[static_cast<size_t>(i)] =
              (i + 1 < n && peer[static_cast<size_t>(i + 1)] == peer[static_cast<size_t>(i)])
                  ? peer_end[static_cast<size_t>(i + 1)]
                  : i + 1;
        }
        arrow::Float64Builder b;
        for (int64_t i = 0; i < n; ++i)
          b.append(static_cast<double>(peer_end[static_cast<size_t>(i)]) / static_cast<double>(n));
        return b.finish();
      }
      case RankKind::Ntile: {
        if (args.empty() || args[0]->is_null(0)) plan_err("ntile expects a number of buckets");
        // A value without an integer form becomes 0 and so fails the check that follows.
        int64_t k = ScalarValue::from_array(*args[0], 0).to_int64().value_or(0);
        if (k <= 0) exec_err("NTILE requires a positive integer");
        arrow::Int64Builder b;
        int64_t base = n / k, extra = n % k;
        for (int64_t i = 0; i < n; ++i) {
          // The first `extra` buckets hold one row more.
          int64_t big = extra * (base + 1);
          // For 7 rows in 3 buckets, base is 2, extra is 1 and big is 3: rows 0 to 2 are in bucket
          // 1, rows 3 and 4 in 2, rows 5 and 6 in 3. With base 0 all rows lie below big, so no
          // division by zero takes place.
          int64_t bucket = i < big ? i / (base + 1) : extra + (base == 0 ? 0 : (i - big) / base);
          b.append(bucket + 1);
        }
        return b.finish();
      }
      case RankKind::Lag:
      case RankKind::Lead: {
        int64_t off = 1;
        // An offset that is missing or NULL counts as 1. It is read once, from row 0, for the
        // whole partition.
        if (args.size() > 1 && !args[1]->is_null(0)) off = ScalarValue::from_array(*args[1], 0).to_int64().value_or(1);
        // The source row is i + off, so looking back needs a negative offset. A negative argument
        // therefore turns lag into lead and the other way round.
        if (kind_ == RankKind::Lag) off = -off;
        std::vector<int64_t> pos;
        for (int64_t i = 0; i < n; ++i) pos.push_back(i + off >= 0 && i + off < n ? i + off : -1);
        auto taken = arrow::compute::take_positions(*args[0], pos);
        if (args.size() > 2) {
          // The default fills rows whose offset falls outside the partition.
          arrow::BooleanBuilder outside;
          // The mask comes from the positions, not from the nulls in taken. A NULL that was really
          // read from a row of the partition stays NULL, and only rows without a source get the
          // default.
          for (auto p : pos) outside.append(p < 0);
          // The select needs both sides in one type, so the default follows the values. Its own
          // row i supplies the default of row i.
          auto dflt = args[2]->type()->equals(*taken->type()) ? args[2] : arrow::compute::cast(*args[2], taken->type());
          return kernels::select(*outside.finish(), *dflt, *taken);
        }
        return taken;
      }
      default:
        // The three kinds that need a frame end here when they are evaluated without one.
        internal_err("window function {} uses frames", name_);
    }
  }

 private:
  RankKind kind_;
  std::string name_;
  Signature sig_;
};

}  // namespace

std::vector<std::shared_ptr<const WindowUDF>> builtin_window_functions_list() {
  // The names double as part of each function's identity, since all entries share one class. lag
  // and lead are variadic because offset and default are optional; their arguments keep the types
  // they came with.
  return {std::make_shared<BuiltinWindow>(RankKind::RowNumber, "row_number", Signature::nullary()),
          std::make_shared<BuiltinWindow>(RankKind::Rank, "rank", Signature::nullary()),
          std::make_shared<BuiltinWindow>(RankKind::DenseRank, "dense_rank", Signature::nullary()),
          std::make_shared<BuiltinWindow>(RankKind::PercentRank, "percent_rank", Signature::nullary()),
          std::make_shared<BuiltinWindow>(RankKind::CumeDist, "cume_dist", Signature::nullary()),
          std::make_shared<BuiltinWindow>(RankKind::Ntile, "ntile", Signature::any(1)),
          std::make_shared<BuiltinWindow>(RankKind::Lag, "lag", Signature::variadic_any()),
          std::make_shared<BuiltinWindow>(RankKind::Lead, "lead", Signature::variadic_any()),
          std::make_shared<BuiltinWindow>(RankKind::FirstValue, "first_value", Signature::any(1)),
          std::make_shared<BuiltinWindow>(RankKind::LastValue, "last_value", Signature::any(1)),
          std::make_shared<BuiltinWindow>(RankKind::NthValue, "nth_value", Signature::any(2))};
}

}  // namespace engine
