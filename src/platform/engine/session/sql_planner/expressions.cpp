// Scalar expressions: literals, column references, function calls, operators.

#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/calendar.h"
#include "platform/engine/common/stack_check.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/session/number_list.h"
#include "platform/engine/session/sql_planner/planner.h"
#include "platform/engine/session/sql_types.h"

namespace engine::sql_planning {

namespace {

// A SIMILAR TO pattern as an RE2 regular expression matching the whole text: % and
// _ are wildcards, . and other regex-only characters are literal, | * + ? {} () []
// keep their regular-expression meaning, and the escape character quotes the next.
bool is_ascii_punct(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x80 && std::ispunct(u);
}

std::string similar_to_regex(const std::string& pattern, char escape) {
  std::string out = "^(?:";
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == escape && i + 1 < pattern.size()) {
      char n = pattern[++i];
      if (is_ascii_punct(n)) out += '\\';
      out += n;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '\\') out += '\\';
      out += c;
      continue;
    }
    switch (c) {
      case '%':
        out += ".*";
        break;
      case '_':
        out += '.';
        break;
      case '[':
        in_class = true;
        out += c;
        break;
      case '|':
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case '(':
      case ')':
        out += c;
        break;
      default:
        if (is_ascii_punct(c)) out += '\\';
        out += c;
    }
  }
  return out + ")$";
}

// One item of a written list that is a number, possibly signed, as the planner
// types it: digits are an Int64; digits '.' digits (at most 38 digits) a decimal,
// which a list reads as the nearest Float64 (a negated zero is 0: a decimal zero has
// no sign); a number with an exponent a Float64. Other spellings, values out of
// range or subnormal, and items that are not numbers give nothing.
struct ListNumber {
  bool integer = false;
  int64_t i = 0;
  double d = 0;
};

// The item written as the number `t`, negated when `negative`.
std::optional<ListNumber> list_number_text(std::string_view t, bool negative);

std::optional<ListNumber> list_number(const s::Expr& x) {
  const s::Literal* l = x.as<s::Literal>();
  bool negative = false;
  if (!l) {
    const auto* u = x.as<s::UnaryOp>();
    if (!u || (u->op != s::UnaryOperator::Minus && u->op != s::UnaryOperator::Plus)) return std::nullopt;
    l = u->expr->as<s::Literal>();
    negative = u->op == s::UnaryOperator::Minus;
  }
  if (!l || l->value.kind != s::Value::Kind::Number) return std::nullopt;
  return list_number_text(l->value.value, negative);
}

std::optional<ListNumber> list_number_text(std::string_view t, bool negative) {
  const char* end = t.data() + t.size();
  size_t at = 0;
  bool nonzero = false;
  auto digits = [&] {
    size_t from = at;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at) nonzero = nonzero || t[at] != '0';
    return at - from;
  };
  if (digits() == 0) return std::nullopt;
  if (at == t.size()) {
    int64_t v = 0;
    auto r = std::from_chars(t.data(), end, v);
    if (r.ec != std::errc{} || r.ptr != end) return std::nullopt;
    return ListNumber{true, negative ? -v : v, 0};
  }
  if (t[at] == '.') {
    ++at;
    if (digits() == 0) return std::nullopt;
  }
  bool exponent = at < t.size() && (t[at] == 'e' || t[at] == 'E');
  if (exponent) {
    bool mantissa_nonzero = nonzero;
    ++at;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) ++at;
    if (digits() == 0) return std::nullopt;
    nonzero = mantissa_nonzero;
  } else if (t.size() - 1 > 38 || t.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(t.data(), end, d);
  if (r.ec != std::errc{} || r.ptr != end || !std::isfinite(d) || std::fpclassify(d) == FP_SUBNORMAL ||
      (d == 0 && nonzero))
    return std::nullopt;
  if (negative && (exponent || d != 0)) d = -d;
  return ListNumber{false, 0, d};
}

// A written list of number items (see list_number) as the list value make_array over
// the planned items folds to, List(Int64) or List(Float64), named after that call;
// nothing for other lists. A vector of hundreds of numbers in a distance call is
// then one constant from the start, not a call of as many literals to coerce and fold.
ExprPtr number_list_of(const std::vector<ListNumber>& items);

ExprPtr number_list(const s::Array& ar) {
  if (ar.items.empty()) return nullptr;
  std::vector<ListNumber> items;
  items.reserve(ar.items.size());
  for (const auto& x : ar.items) {
    auto n = list_number(x);
    if (!n) return nullptr;
    items.push_back(*n);
  }
  return number_list_of(items);
}

ExprPtr number_list_of(const std::vector<ListNumber>& items) {
  bool any_int = false, any_float = false;
  for (const auto& n : items) {
    any_int = any_int || n.integer;
    any_float = any_float || !n.integer;
  }
  std::string name;
  arrow::DataTypePtr element;
  arrow::ArrayPtr values;
  if (!any_float) {
    element = arrow::int64();
    arrow::Int64Builder b;
    b.reserve(static_cast<int64_t>(items.size()));
    for (const auto& n : items) b.append(n.i);
    values = b.finish();
  } else {
    element = any_int ? common_type(arrow::int64(), arrow::float64()) : arrow::float64();
    if (!element || element->id() != arrow::Type::Float64) return nullptr;
    constexpr int64_t kExact = int64_t{1} << 53;  // integers a double holds exactly
    arrow::Float64Builder b;
    b.reserve(static_cast<int64_t>(items.size()));
    for (const auto& n : items) {
      if (n.integer && (n.i > kExact || n.i < -kExact)) return nullptr;
      b.append(n.integer ? static_cast<double>(n.i) : n.d);
    }
    values = b.finish();
    if (any_int) {
      // The call's name shows each item as written: Int64(1), Float64(0.5).
      name = "make_array(";
      for (size_t k = 0; k < items.size(); ++k) {
        if (k > 0) name += ", ";
        name += items[k].integer ? ScalarValue::int64(items[k].i).debug_string()
                                 : ScalarValue::float64(items[k].d).debug_string();
      }
      name += ")";
    }
  }
  auto offsets = arrow::Buffer::allocate(2 * sizeof(int32_t));
  auto* o = reinterpret_cast<int32_t*>(offsets->mutable_data());
  o[0] = 0;
  o[1] = static_cast<int32_t>(items.size());
  auto list = arrow::make_array(arrow::ArrayData::make(arrow::list(arrow::field("item", element, true)), 1,
                                                       {nullptr, offsets}, {values->data()}, 0));
  return list_call_literal(ScalarValue::from_array(*list, 0), std::move(name));
}

// The items of a packed IN list of numbers written with a fraction (2.5, -.25) and
// NULLs as one Decimal128 array, of the type each item's own DECIMAL(p, s) widens
// to in a comparison: the most integer digits and the most fractional digits of
// any item (the type the items compared one by one come to, and the same values).
// Nothing when an item has an exponent or no fraction, or the type would pass 38
// digits (the items then compare as floats).
arrow::ArrayPtr packed_decimals(const s::LiteralRun& run) {
  using K = s::LiteralRun::Kind;
  int integer_digits = 0, scale = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    if (run.kinds[i] == K::Null) continue;
    std::string_view t = run.text(i);
    size_t dot = t.find('.');
    if (dot == std::string_view::npos || t.find_first_of("eE") != std::string_view::npos) return nullptr;
    // As Planner::literal types it: DECIMAL(max(digits, 1), digits after the point).
    const int s = static_cast<int>(t.size() - dot - 1);
    const int p = std::max(static_cast<int>(t.size()) - 1, 1);
    if (p > 38) return nullptr;
    integer_digits = std::max(integer_digits, p - s);
    scale = std::max(scale, s);
  }
  const int precision = integer_digits + scale;
  if (precision > 38 || precision == 0) return nullptr;
  arrow::Decimal128Builder b(precision, scale);
  b.reserve(static_cast<int64_t>(run.size()));
  for (size_t i = 0; i < run.size(); ++i) {
    if (run.kinds[i] == K::Null) {
      b.append_null();
      continue;
    }
    arrow::Int128 d = 0;
    if (!arrow::compute::parse_decimal(run.text(i), precision, scale, &d)) return nullptr;
    b.append(run.kinds[i] == K::NegativeNumber ? -d : d);
  }
  return b.finish();
}

// The items of a packed IN list as one array, when they plan to literals of one type
// (integers of Int64, decimals with a fraction, texts) and NULLs: each as
// Planner::literal reads it alone (decimals in their common type, see
// packed_decimals). Nothing for other lists (integers past Int64, mixed types,
// NULLs alone), planned item by item.
arrow::ArrayPtr packed_literals(const s::LiteralRun& run) {
  using K = s::LiteralRun::Kind;
  bool numbers = false, texts = false;
  for (K k : run.kinds) {
    numbers = numbers || k == K::Number || k == K::NegativeNumber;
    texts = texts || k == K::String;
  }
  if (numbers == texts) return nullptr;
  const auto n = static_cast<int64_t>(run.size());
  if (texts) {
    arrow::StringBuilder b;
    b.reserve(n);
    for (size_t i = 0; i < run.size(); ++i) {
      if (run.kinds[i] == K::Null) {
        b.append_null();
      } else {
        b.append(run.text(i));
      }
    }
    return b.finish();
  }
  arrow::Int64Builder b;
  b.reserve(n);
  for (size_t i = 0; i < run.size(); ++i) {
    if (run.kinds[i] == K::Null) {
      b.append_null();
      continue;
    }
    std::string_view t = run.text(i);
    if (t.find('.') != std::string_view::npos) return packed_decimals(run);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Past Int64 (a decimal) or not an integer: the list goes item by item.
    if (ec != std::errc() || end != t.data() + t.size()) return nullptr;
    b.append(run.kinds[i] == K::NegativeNumber ? -v : v);
  }
  return b.finish();
}

}  // namespace

ExprPtr Planner::literal(const s::Value& v) {
  switch (v.kind) {
    case s::Value::Kind::Number: {
      const std::string& t = v.value;
      if (t.find_first_of(".eE") == std::string::npos) {
        try {
          size_t pos = 0;
          long long x = std::stoll(t, &pos);
          if (pos == t.size()) return lit(ScalarValue::int64(x));
        } catch (const std::exception&) {
          // Too large for Int64: fall through to a decimal or a float.
        }
        if (t.size() <= 38) {
          arrow::Int128 d = 0;
          if (arrow::compute::parse_decimal(t, 38, 0, &d)) return lit(ScalarValue::decimal128(d, 38, 0));
        }
      } else if (t.find_first_of("eE") == std::string::npos) {
        // A number with a fraction is an exact decimal of the digits written:
        // 12.30 is DECIMAL(4, 2), 0.5 DECIMAL(2, 1). Past 38 digits it is a float.
        int scale = static_cast<int>(t.size() - t.find('.') - 1);
        int precision = std::max(static_cast<int>(t.size()) - 1, 1);
        arrow::Int128 d = 0;
        if (precision <= 38 && arrow::compute::parse_decimal(t, precision, scale, &d))
          return lit(ScalarValue::decimal128(d, precision, scale));
      }
      try {
        return lit(ScalarValue::float64(std::stod(t)));
      } catch (const std::exception&) {
        plan_err("Cannot parse {} as a number", t);
      }
    }
    case s::Value::Kind::String:
    case s::Value::Kind::EscapedString:
    case s::Value::Kind::NationalString:
    case s::Value::Kind::DollarQuotedString:
      return lit(ScalarValue::utf8(v.value));
    case s::Value::Kind::HexString: {
      std::string bytes;
      for (size_t i = 0; i + 1 < v.value.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(v.value.substr(i, 2), nullptr, 16)));
      return lit(ScalarValue::binary(bytes));
    }
    case s::Value::Kind::Boolean:
      return lit(ScalarValue::boolean(v.value == "true"));
    case s::Value::Kind::Null:
      return lit(ScalarValue());
    case s::Value::Kind::Placeholder: {
      auto e = std::make_shared<Expr>();
      e->kind = ExprKind::Placeholder;
      e->name = v.value;
      return e;
    }
    default:
      not_impl_err("Unsupported literal {}", v.value);
  }
}

bool Planner::hidden(const DFField& f) const {
  if (!f.qualifier) return false;
  for (const auto& [q, field] : using_hidden_)
    if (field == f.field && q == *f.qualifier) return true;
  return false;
}

std::optional<size_t> Planner::find_column(const DFSchema& schema, const Column& c) const {
  std::optional<size_t> found;
  try {
    found = schema.index_of_column(c);
  } catch (const base::Error&) {
    if (c.relation || using_hidden_.empty()) throw;
    for (size_t i = 0; i < schema.size(); ++i) {
      const auto& f = schema.field(i);
      if (f.name() != c.name || hidden(f)) continue;
      if (found) throw;
      found = i;
    }
    if (!found) throw;
  }
  if (found) {
    for (const auto& a : ambiguous_)
      if (a == schema.field(*found).field) plan_err("column reference \"{}\" is ambiguous", c.flat_name());
  }
  return found;
}

ExprPtr Planner::column(std::vector<std::string> parts, const DFSchema& schema, const Scope& scope) {
  Column c;
  c.name = parts.back();
  parts.pop_back();
  if (!parts.empty()) c.relation = fmt::format("{}", fmt::join(parts, "."));
  if (auto i = find_column(schema, c)) return col(schema.field(*i).column());
  for (const Scope* sc = &scope; sc; sc = sc->parent) {
    if (sc->outer) {
      if (auto i = find_column(*sc->outer, c)) {
        const auto& f = sc->outer->field(*i);
        return outer_col(f.column(), f.field->type());
      }
    }
  }
  schema.index_of_column_checked(c);  // throws the "No field named" error
  return nullptr;
}

ExprPtr Planner::function(const s::Function& f, const DFSchema& schema, const Scope& scope) {
  std::string name = object_name(f.name);
  std::vector<ExprPtr> args;
  bool star = false;
  for (const auto& a : f.args) {
    if (a.kind == s::FunctionArg::Kind::Wildcard) {
      star = true;
      continue;
    }
    if (a.kind == s::FunctionArg::Kind::QualifiedWildcard)
      plan_err("Qualified wildcard is not allowed in function arguments");
    args.push_back(expr(*a.expr, schema, scope));
  }
  if (!f.within_group.empty()) {
    auto agg = state_.aggregate_function(name);
    if (agg && !agg->is_ordered_set_aggregate())
      plan_err("WITHIN GROUP is only supported for ordered-set aggregate functions");
    // f(p) WITHIN GROUP (ORDER BY x) is f(x, p); a descending order mirrors a
    // percentile.
    if (f.within_group.size() != 1) not_impl_err("WITHIN GROUP with more than one ordering expression");
    const auto& o = f.within_group[0];
    bool descending = !o.asc.value_or(true);
    bool disc = name == "percentile_disc" || name == "quantile_disc";
    if (descending && disc && args.size() == 1) {
      // The first value reaching the share in descending order: no mirrored share
      // picks it for every row count, so the order goes along.
      args.push_back(lit(ScalarValue::boolean(true)));
    } else if (descending && name.find("percentile") != std::string::npos && !args.empty()) {
      args[0] = binary_expr(lit(ScalarValue::float64(1.0)), Operator::Minus, args[0]);
    }
    args.insert(args.begin(), expr(o.expr, schema, scope));
  }
  if (f.over || f.over_name) return window_function(f, name, std::move(args), schema, scope);
  if (auto agg = state_.aggregate_function(name)) {
    if (star && name != "count") plan_err("{}(*) is not supported", name);
    if (f.null_treatment && !agg->supports_null_handling_clause())
      plan_err("[IGNORE | RESPECT] NULLS are not permitted for {}", name);
    ExprPtr filter = f.filter ? expr(*f.filter, schema, scope) : nullptr;
    std::vector<SortExpr> order;
    for (const auto& o : f.order_by) order.push_back(sort_expr(o, interval_order(expr(o.expr, schema, scope), schema)));
    // count(*) and count(1) count rows: no argument.
    if (name == "count" && !f.distinct && args.size() == 1 && args[0]->kind == ExprKind::Literal &&
        !args[0]->list_call && !args[0]->value.is_null())
      args.clear();
    std::vector<ExprPtr> inputs = args;
    if (filter) inputs.push_back(filter);
    for (const auto& o : order) inputs.push_back(o.expr);
    refuse_nested_aggregates(inputs, schema);
    return aggregate_function(agg, std::move(args), f.distinct, std::move(filter), std::move(order));
  }
  if (name == "grouping" && !state_.scalar_function(name)) {
    if (star || args.empty()) plan_err("grouping() takes one or more grouping expressions");
    static const auto grouping = std::make_shared<GroupingFunction>();
    return scalar_function(grouping, std::move(args));
  }
  if (name == "unnest" && !state_.scalar_function(name)) {
    if (star || args.size() != 1) plan_err("unnest in a select list takes one list");
    static const auto unnest = std::make_shared<UnnestCall>();
    return scalar_function(unnest, std::move(args));
  }
  if (auto fn = state_.scalar_function(name)) {
    if (star) plan_err("{}(*) is not supported", name);
    // round and trunc of a decimal to a constant digit count d keep min(d, scale)
    // places (none for d <= 0): the dropped places are zeros, so the narrower type
    // holds the value exactly.
    if ((name == "round" || name == "trunc") && args.size() == 2 && args[1]->kind == ExprKind::Literal) {
      auto t = args[0]->get_type(schema);
      auto d = args[1]->value.to_int64();
      if (t->id() == arrow::Type::Decimal128 && d && *d < t->scale()) {
        auto out = arrow::decimal128(t->precision(), static_cast<int32_t>(std::max<int64_t>(*d, 0)));
        return cast(scalar_function(fn, std::move(args)), out);
      }
    }
    return scalar_function(fn, std::move(args));
  }
  plan_err("Invalid function '{}'", name);
}

// (a1, a2, ...) op (b1, b2, ...): = and <> element-wise, ordering comparisons
// lexicographically (the first unequal pair decides).
ExprPtr Planner::row_comparison(const s::Tuple& l, s::BinaryOperator op, const s::Tuple& r, const DFSchema& schema,
                                const Scope& scope) {
  if (l.items.size() != r.items.size())
    plan_err("Row comparison needs rows of the same length, got {} and {}", l.items.size(), r.items.size());
  if (l.items.empty()) plan_err("Row comparison of empty rows");
  std::vector<ExprPtr> a, b;
  for (size_t i = 0; i < l.items.size(); ++i) {
    a.push_back(expr(l.items[i], schema, scope));
    b.push_back(expr(r.items[i], schema, scope));
  }
  auto eq = [&](size_t i) { return binary_expr(a[i], Operator::Eq, b[i]); };
  switch (op) {
    case s::BinaryOperator::Eq:
    case s::BinaryOperator::NotEq: {
      ExprPtr all = eq(0);
      for (size_t i = 1; i < a.size(); ++i) all = and_(all, eq(i));
      return op == s::BinaryOperator::Eq ? all : not_(all);
    }
    case s::BinaryOperator::Lt:
    case s::BinaryOperator::LtEq:
    case s::BinaryOperator::Gt:
    case s::BinaryOperator::GtEq: {
      bool less = op == s::BinaryOperator::Lt || op == s::BinaryOperator::LtEq;
      bool or_equal = op == s::BinaryOperator::LtEq || op == s::BinaryOperator::GtEq;
      Operator strict = less ? Operator::Lt : Operator::Gt;
      // From the last pair backwards: last = a_n op b_n; earlier: a_i strict b_i OR (a_i = b_i AND rest).
      size_t n = a.size();
      ExprPtr rest = binary_expr(a[n - 1], or_equal ? (less ? Operator::LtEq : Operator::GtEq) : strict, b[n - 1]);
      for (size_t i = n - 1; i-- > 0;) rest = or_(binary_expr(a[i], strict, b[i]), and_(eq(i), rest));
      return rest;
    }
    default:
      not_impl_err("Row comparison with {}", s::to_sql(op));
  }
}

// A binary operation: row comparisons, interval arithmetic, AND and OR chains,
// list concatenation and containment, and the operators the engine has.
ExprPtr Planner::binary_op(const s::BinaryOp& b, const s::Expr& e, const DFSchema& schema, const Scope& scope) {
  auto sub = [&](const s::Expr& x) { return expr(x, schema, scope); };
  if (b.left->is<s::Tuple>() && b.right->is<s::Tuple>()) {
    return row_comparison(*b.left->as<s::Tuple>(), b.op, *b.right->as<s::Tuple>(), schema, scope);
  }
  if ((b.op == s::BinaryOperator::Plus || b.op == s::BinaryOperator::Minus) &&
      (b.right->is<s::Interval>() || (b.op == s::BinaryOperator::Plus && b.left->is<s::Interval>()))) {
    bool right = b.right->is<s::Interval>();
    auto iv = interval_value(*(right ? b.right : b.left)->as<s::Interval>());
    if (b.op == s::BinaryOperator::Minus) iv = {-iv.months, -iv.days, -iv.nanos};
    return add_interval(sub(*(right ? b.left : b.right)), iv, e, schema);
  }
  if (b.op == s::BinaryOperator::And || b.op == s::BinaryOperator::Or) {
    // A chain of ANDs or of ORs (a OR b OR c ... nests on the left, without limit) is
    // walked without recursion along it and becomes a balanced tree, so that no later
    // walk over it recurses deeper than the logarithm of its length.
    std::vector<const s::Expr*> operands;
    const s::Expr* x = &e;
    for (const s::BinaryOp* c = &b; c && c->op == b.op; c = x->as<s::BinaryOp>()) {
      operands.push_back(&*c->right);
      x = &*c->left;
    }
    operands.push_back(x);
    std::vector<ExprPtr> terms;
    for (size_t i = operands.size(); i-- > 0;) terms.push_back(sub(*operands[i]));
    return b.op == s::BinaryOperator::And ? conjunction(terms) : disjunction(terms);
  }
  if (b.op == s::BinaryOperator::StringConcat) {
    // || joins lists when either side is one: list || list, list || element and
    // element || list; otherwise it joins texts.
    auto l = sub(*b.left);
    auto r = sub(*b.right);
    auto is_list = [](const arrow::DataTypePtr& t) {
      auto id = t->id();
      return id == arrow::Type::List || id == arrow::Type::LargeList || id == arrow::Type::FixedSizeList ||
             id == arrow::Type::ListView || id == arrow::Type::LargeListView;
    };
    bool ll = is_list(l->get_type(schema)), rl = is_list(r->get_type(schema));
    if (ll || rl) {
      const char* name = ll && rl ? "array_concat" : ll ? "array_append" : "array_prepend";
      auto fn = state_.scalar_function(name);
      if (!fn) internal_err("scalar function {} missing", name);
      return scalar_function(fn, {std::move(l), std::move(r)});
    }
    return binary_expr(std::move(l), Operator::StringConcat, std::move(r));
  }
  if (auto op = binary_operator(b.op)) {
    auto l = sub(*b.left);
    auto r = sub(*b.right);
    if (auto t = temporal_arithmetic(l, *op, r, schema)) return t;
    if (is_comparison(*op)) {
      // A date compared with a timestamp literal at midnight (a date moved by an
      // interval) compares with that day's date, so the date column needs no cast.
      auto as_day = [&](ExprPtr& lit_side, const ExprPtr& other) {
        if (lit_side->kind != ExprKind::Literal || lit_side->value.is_null()) return;
        const auto& t = lit_side->value.data_type();
        if (t->id() != arrow::Type::Timestamp || t->timezone()) return;
        if (other->get_type(schema)->id() != arrow::Type::Date32) return;
        constexpr int64_t kDay = 86400LL * 1000000000LL;
        auto ns = lit_side->value.cast_to(arrow::timestamp(arrow::TimeUnit::Nanosecond), false).int_value();
        if (ns % kDay != 0) return;
        int64_t day = ns / kDay;
        if (day < INT32_MIN || day > INT32_MAX) return;
        lit_side = lit(ScalarValue::date32(static_cast<int32_t>(day)));
      };
      as_day(r, l);
      as_day(l, r);
    }
    return binary_expr(std::move(l), *op, std::move(r));
  }
  switch (b.op) {
    case s::BinaryOperator::RegexMatch:
    case s::BinaryOperator::RegexIMatch:
    case s::BinaryOperator::RegexNotMatch:
    case s::BinaryOperator::RegexNotIMatch: {
      // ~, ~*, !~ and !~* as regexp_like, which every execution path evaluates.
      auto regexp_like = state_.scalar_function("regexp_like");
      if (!regexp_like) not_impl_err("Unsupported SQL binary operator {}", s::to_sql(b.op));
      bool icase = b.op == s::BinaryOperator::RegexIMatch || b.op == s::BinaryOperator::RegexNotIMatch;
      std::vector<ExprPtr> args{sub(*b.left), sub(*b.right)};
      if (icase) args.push_back(lit(std::string("i")));
      auto match = scalar_function(regexp_like, std::move(args));
      bool negated = b.op == s::BinaryOperator::RegexNotMatch || b.op == s::BinaryOperator::RegexNotIMatch;
      return negated ? not_(match) : match;
    }
    case s::BinaryOperator::AtArrow:
    case s::BinaryOperator::ArrowAt: {
      // List containment: a @> b holds when every element of b is in a; b <@ a alike.
      auto l = sub(*b.left);
      auto r = sub(*b.right);
      bool contains = b.op == s::BinaryOperator::AtArrow;
      auto result = scalar_function(functions::list_contains_all(), {contains ? l : r, contains ? r : l});
      display_names_.emplace_back(result,
                                  fmt::format("{} {} {}", l->schema_name(), contains ? "@>" : "<@", r->schema_name()));
      return result;
    }
    case s::BinaryOperator::Caret: {
      // PostgreSQL's exponentiation.
      auto power = state_.scalar_function("power");
      if (!power) not_impl_err("Unsupported SQL binary operator ^");
      return scalar_function(power, {sub(*b.left), sub(*b.right)});
    }
    default:
      not_impl_err("Unsupported SQL binary operator {}", s::to_sql(b.op));
  }
}

ExprPtr Planner::expr(const s::Expr& e, const DFSchema& schema, const Scope& scope) {
  if (stack_nearly_full()) return walk_on_new_stack("planning an expression", [&] { return expr(e, schema, scope); });
  auto sub = [&](const s::Expr& x) { return expr(x, schema, scope); };
  if (auto* id = e.as<s::Identifier>()) return column({normalize(id->ident)}, schema, scope);
  if (auto* ci = e.as<s::CompoundIdentifier>()) {
    std::vector<std::string> parts;
    for (const auto& p : ci->parts) parts.push_back(normalize(p));
    return column(std::move(parts), schema, scope);
  }
  if (auto* l = e.as<s::Literal>()) return literal(l->value);
  if (auto* ts = e.as<s::TypedString>()) {
    auto t = sql_type_to_arrow(ts->type);
    return lit(ScalarValue::utf8(ts->value.value).cast_to(t, true));
  }
  if (auto* u = e.as<s::UnaryOp>()) {
    auto x = sub(*u->expr);
    switch (u->op) {
      case s::UnaryOperator::Plus:
        return x;
      case s::UnaryOperator::Not:
        return not_(x);
      case s::UnaryOperator::Minus:
        if (x->kind == ExprKind::Literal && !x->value.is_null()) {
          const auto& v = x->value;
          if (v.data_type()->id() == arrow::Type::Int64) return lit(ScalarValue::int64(-v.int_value()));
          if (v.data_type()->id() == arrow::Type::Float64) return lit(ScalarValue::float64(-v.float_value()));
          if (v.data_type()->id() == arrow::Type::Decimal128) {
            return lit(ScalarValue::decimal128(-v.decimal_value(), v.data_type()->precision(), v.data_type()->scale()));
          }
        }
        if (x->get_type(schema)->id() == arrow::Type::Interval) {
          auto scale = state_.scalar_function("interval_scale");
          if (!scale) internal_err("scalar function interval_scale missing");
          return scalar_function(scale, {x, lit(ScalarValue::float64(-1.0)), lit(ScalarValue::float64(1.0))});
        }
        return unary(ExprKind::Negative, x);
      default:
        not_impl_err("Unsupported unary operator {}", s::to_sql(u->op));
    }
  }
  if (auto* b = e.as<s::BinaryOp>()) return binary_op(*b, e, schema, scope);
  if (auto* n = e.as<s::Nested>()) return sub(*n->expr);
  if (auto* iv = e.as<s::Interval>()) return lit(interval_scalar(interval_value(*iv)));
  if (auto* ic = e.as<s::IsCheck>()) {
    auto x = sub(*ic->expr);
    using W = s::IsCheck::What;
    switch (ic->what) {
      case W::Null:
        return unary(ic->negated ? ExprKind::IsNotNull : ExprKind::IsNull, x);
      case W::True:
        return unary(ic->negated ? ExprKind::IsNotTrue : ExprKind::IsTrue, x);
      case W::False:
        return unary(ic->negated ? ExprKind::IsNotFalse : ExprKind::IsFalse, x);
      case W::Unknown:
        return unary(ic->negated ? ExprKind::IsNotUnknown : ExprKind::IsUnknown, x);
    }
  }
  if (auto* d = e.as<s::IsDistinctFrom>()) {
    auto l = sub(*d->left), r = sub(*d->right);
    auto op = d->negated ? Operator::IsNotDistinctFrom : Operator::IsDistinctFrom;
    if (auto t = temporal_arithmetic(l, op, r, schema)) return t;
    return binary_expr(std::move(l), op, std::move(r));
  }
  if (auto* il = e.as<s::InList>(); il && il->expr->is<s::Tuple>()) {
    // (a, b) IN ((1, 2), (3, 4)): one row comparison per item.
    std::vector<ExprPtr> alternatives;
    if (il->run) plan_err("IN list items must be rows like the left side: {}", il->run->item(0).to_sql());
    for (const auto& x : il->list) {
      const auto* t = x.as<s::Tuple>();
      if (!t) plan_err("IN list items must be rows like the left side: {}", x.to_sql());
      alternatives.push_back(row_comparison(*il->expr->as<s::Tuple>(), s::BinaryOperator::Eq, *t, schema, scope));
    }
    ExprPtr any = alternatives.empty() ? lit_bool(false) : disjunction(alternatives);
    return il->negated ? not_(any) : any;
  }
  if (auto* il = e.as<s::InList>()) {
    // x IN () holds for no x, not even NULL, and x NOT IN () for every x (as SQLite
    // answers); the operand is still planned so that its names are checked.
    if (il->size() == 0) {
      sub(*il->expr);
      return lit_bool(il->negated);
    }
    if (il->run) {
      auto x = sub(*il->expr);
      if (il->quantified) {
        // As the comparison with the list's elements checks its operand's type.
        auto xt = x->get_type(schema);
        auto list = arrow::list(arrow::field("item", arrow::int64(), true));
        if (!comparison_coercion(xt, arrow::int64()))
          plan_err("Cannot compare {} with the elements of {} in {}", xt->to_string(), list->to_string(),
                   il->negated ? "!= ALL" : "= ANY");
      }
      if (x->get_type(schema)->id() != arrow::Type::Interval) {
        if (auto values = packed_literals(*il->run)) return in_list_values(std::move(x), std::move(values), il->negated);
      }
    }
    std::vector<ExprPtr> list;
    if (il->run) {
      for (size_t i = 0; i < il->run->size(); ++i) list.push_back(sub(il->run->item(i)));
    }
    for (const auto& x : il->list) list.push_back(sub(x));
    auto x = sub(*il->expr);
    if (x->get_type(schema)->id() == arrow::Type::Interval) {
      // Intervals compare by their length.
      for (auto& item : list) item = interval_order(item, schema);
      x = interval_order(x, schema);
    }
    return in_list(std::move(x), std::move(list), il->negated);
  }
  if (auto* is = e.as<s::InSubquery>()) {
    auto plan = subquery(*is->subquery, schema, scope);
    if (const auto* row = is->expr->as<s::Tuple>()) {
      // (a, b) IN (SELECT x, y ...): true when a row equals on every value, NULL when
      // none does but a comparison is NULL, false otherwise; a one-value subquery
      // over the subquery's rows with the row's values as outer values.
      if (row->items.size() != plan->schema->size())
        plan_err("IN subquery with rows of {} values returns {} columns", row->items.size(), plan->schema->size());
      std::vector<ExprPtr> eqs;
      for (size_t i = 0; i < row->items.size(); ++i) {
        auto v = transform_up(sub(row->items[i]), [&](const ExprPtr& x) -> ExprPtr {
                   if (x->kind != ExprKind::Column) return nullptr;
                   return outer_col(x->column, x->get_type(schema));
                 }).expr;
        eqs.push_back(binary_expr(v, Operator::Eq, col(plan->schema->field(i).column())));
      }
      auto all = conjunction(eqs);
      auto count = state_.aggregate_function("count");
      if (!count) internal_err("aggregate function count missing");
      auto counted = make_aggregate(plan, {},
                                    {engine::alias(aggregate_function(count, {}, false, all), "__equal"),
                                     engine::alias(aggregate_function(count, {}, false, unary(ExprKind::IsNull, all)),
                                                   "__unknown")});
      auto c = [&](size_t i) { return col(counted->schema->field(i).column()); };
      auto value = case_expr(nullptr,
                             {{binary_expr(c(0), Operator::Gt, lit(int64_t{0})), lit_bool(true)},
                              {binary_expr(c(1), Operator::Gt, lit(int64_t{0})), lit(ScalarValue::null_of(arrow::boolean()))}},
                             lit_bool(false));
      auto sq = scalar_subquery(make_projection(counted, {engine::alias(value, "__value")}));
      return is->negated ? not_(sq) : sq;
    }
    if (plan->schema->size() != 1)
      plan_err("InSubquery should only return one column, but found {}", plan->schema->size());
    return in_subquery(sub(*is->expr), plan, is->negated);
  }
  if (auto* bt = e.as<s::Between>()) {
    auto x = sub(*bt->expr), low = sub(*bt->low), high = sub(*bt->high);
    if (x->get_type(schema)->id() == arrow::Type::Interval) {
      x = interval_order(x, schema);
      low = interval_order(low, schema);
      high = interval_order(high, schema);
    }
    return between(std::move(x), std::move(low), std::move(high), bt->negated);
  }
  if (auto* lk = e.as<s::Like>()) {
    // The backslash escapes unless ESCAPE names another character, or none with ''.
    std::optional<char> esc = '\\';
    if (lk->escape) {
      auto x = sub(*lk->escape);
      if (x->kind != ExprKind::Literal || x->value.data_type()->id() != arrow::Type::Utf8 ||
          x->value.string_value().size() > 1) {
        plan_err("Invalid escape character in LIKE expression");
      }
      esc = x->value.string_value().empty() ? std::nullopt : std::optional<char>(x->value.string_value()[0]);
    }
    if (lk->kind == s::Like::Kind::SimilarTo) {
      auto pattern = sub(*lk->pattern);
      if (pattern->kind != ExprKind::Literal || (!pattern->value.is_null() &&
                                                 pattern->value.data_type()->id() != arrow::Type::Utf8)) {
        not_impl_err("SIMILAR TO with a pattern that is not a string literal");
      }
      if (pattern->value.is_null()) return lit(ScalarValue::boolean(std::nullopt));
      auto re = lit(ScalarValue::utf8(similar_to_regex(pattern->value.string_value(), esc.value_or('\\'))));
      auto regexp_like = state_.scalar_function("regexp_like");
      if (!regexp_like) not_impl_err("SIMILAR TO without regexp_like");
      auto match = scalar_function(regexp_like, {sub(*lk->expr), re});
      return lk->negated ? not_(match) : match;
    }
    return like(sub(*lk->expr), sub(*lk->pattern), lk->negated, lk->kind == s::Like::Kind::ILike, esc);
  }
  if (auto* c = e.as<s::Cast>()) {
    auto t = sql_type_to_arrow(c->type);
    if (const auto* l = c->expr->as<s::Literal>(); l && t->id() == arrow::Type::Interval &&
                                                    l->value.kind == s::Value::Kind::String) {
      // A text constant cast to an interval reads as an INTERVAL literal.
      if (c->kind != s::Cast::Kind::TryCast) return lit(interval_scalar(interval_text(l->value.value)));
      try {
        return lit(interval_scalar(interval_text(l->value.value)));
      } catch (const base::Error&) {
        return lit(ScalarValue::null_of(t));
      }
    }
    auto x = sub(*c->expr);
    return c->kind == s::Cast::Kind::TryCast ? try_cast(x, t) : cast(x, t);
  }
  if (auto* cs = e.as<s::Case>()) {
    std::vector<std::pair<ExprPtr, ExprPtr>> whens;
    for (const auto& w : cs->whens) whens.emplace_back(sub(*w.condition), sub(*w.result));
    return case_expr(cs->operand ? sub(*cs->operand) : nullptr, std::move(whens),
                     cs->else_result ? sub(*cs->else_result) : nullptr);
  }
  if (auto* ex = e.as<s::Exists>()) return exists(subquery(*ex->subquery, schema, scope), ex->negated);
  if (auto* as = e.as<s::ArraySubquery>()) {
    // ARRAY(SELECT x ...): the subquery's values gathered into one list.
    auto plan = subquery(*as->query, schema, scope);
    if (plan->schema->size() != 1)
      plan_err("ARRAY subquery should only return one column, but found {}", plan->schema->size());
    auto agg_fn = state_.aggregate_function("array_agg");
    if (!agg_fn) not_impl_err("ARRAY(subquery) without array_agg");
    auto agg = make_aggregate(plan, {}, {aggregate_function(agg_fn, {col(plan->schema->field(0).column())})});
    return scalar_subquery(make_projection(agg, {col(agg->schema->field(0).column())}));
  }
  if (auto* sq = e.as<s::Subquery>()) {
    auto plan = subquery(*sq->query, schema, scope);
    if (plan->schema->size() != 1)
      plan_err("Scalar subquery should only return one column, but found {}", plan->schema->size());
    return scalar_subquery(plan);
  }
  if (auto* f = e.as<s::Function>()) return function(*f, schema, scope);
  // Special syntax for built-in functions.
  auto call = [&](const char* name, std::vector<ExprPtr> args) -> ExprPtr {
    auto fn = state_.scalar_function(name);
    if (!fn) not_impl_err("Unsupported SQL expression {}: no function {}", e.to_sql(), name);
    return scalar_function(fn, std::move(args));
  };
  if (auto* ex = e.as<s::Extract>()) {
    std::string field = ex->field;
    for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return call("date_part", {lit(ScalarValue::utf8(field)), sub(*ex->expr)});
  }
  if (auto* ss = e.as<s::Substring>()) {
    std::vector<ExprPtr> args{sub(*ss->expr), ss->from ? sub(*ss->from) : lit(int64_t{1})};
    if (ss->for_) args.push_back(sub(*ss->for_));
    return call("substr", std::move(args));
  }
  if (auto* tr = e.as<s::Trim>()) {
    std::vector<ExprPtr> args{sub(*tr->expr)};
    if (tr->what) args.push_back(sub(*tr->what));
    return call(tr->where == "LEADING" ? "ltrim" : tr->where == "TRAILING" ? "rtrim" : "btrim", std::move(args));
  }
  if (auto* po = e.as<s::Position>()) return call("strpos", {sub(*po->haystack), sub(*po->needle)});
  if (auto* ar = e.as<s::Array>()) {
    if (auto constant = number_list(*ar)) return constant;
    // Numbers written with a fraction in a list are floats: such lists are vectors,
    // and the vector functions read float elements.
    std::vector<ExprPtr> items;
    for (const auto& x : ar->items) {
      auto item = sub(x);
      bool number = x.is<s::Literal>() || (x.is<s::UnaryOp>() && x.as<s::UnaryOp>()->expr->is<s::Literal>());
      if (number && item->kind == ExprKind::Literal && !item->value.is_null() &&
          item->value.data_type()->id() == arrow::Type::Decimal128 && item->value.data_type()->scale() > 0)
        item = lit(item->value.cast_to(arrow::float64(), false));
      items.push_back(std::move(item));
    }
    return call("make_array", std::move(items));
  }
  if (auto* sc = e.as<s::Subscript>()) {
    auto base = sub(*sc->expr);
    if (!sc->is_slice) {
      if (!sc->index) plan_err("Missing index in {}", e.to_sql());
      return call("array_element", {base, sub(*sc->index)});
    }
    if (sc->stride) not_impl_err("Array slices with a stride");
    auto lower = sc->index ? sub(*sc->index) : lit(int64_t{1});
    auto upper = sc->upper ? sub(*sc->upper) : call("array_length", {base});
    return call("array_slice", {base, lower, upper});
  }
  if (auto* aa = e.as<s::AnyAllOp>()) return any_all(*aa, schema, scope);
  not_impl_err("Unsupported SQL expression {}", e.to_sql());
}

}  // namespace engine::sql_planning

namespace engine {

ExprPtr written_number_list(const std::vector<WrittenNumber>& items) {
  if (items.empty()) return nullptr;
  std::vector<sql_planning::ListNumber> numbers;
  numbers.reserve(items.size());
  for (const auto& item : items) {
    auto n = sql_planning::list_number_text(item.text, item.negative);
    if (!n) return nullptr;
    numbers.push_back(*n);
  }
  return sql_planning::number_list_of(numbers);
}

}  // namespace engine
