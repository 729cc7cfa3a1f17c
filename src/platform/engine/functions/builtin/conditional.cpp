// Conditional functions: coalesce, nullif, nvl, nvl2, greatest, least. Results are
// gathered with one take over the arguments, so constants stay one row long.

#include "platform/arrow/compute/kernels.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/common.h"
#include "platform/engine/functions/builtin/families.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/kernels.h"

namespace engine::functions {

namespace {

using arrow::DataTypePtr;

// Conditional functions that decide, for every row, which argument supplies the value and record
// that choice as a row position instead of copying values. Position -1 stands for NULL. A take
// over the argument arrays then builds the result, and finish_result turns it back into a constant
// when all arguments were constants. The planning methods settle the argument and result types;
// invoke uses the planned return type when one is given, derives it by the same rules otherwise,
// and casts the arguments itself.
DataTypePtr common_of(const std::string& fn, const std::vector<DataTypePtr>& t) {
  // The fold starts from the null type, so an empty list yields the null type. On failure the
  // error names the type reached so far and the argument that did not fit it.
  DataTypePtr c = arrow::null();
  for (const auto& x : t) {
    auto n = common_type(c, x);
    if (!n) {
      plan_err("Failed to coerce arguments to satisfy a call to '{}' function: no common type of {} and {}", fn,
               c->to_string(), x->to_string());
    }
    c = n;
  }
  return c;
}

// Arguments brought to one type, and each one's first row in their concatenation.
struct Gathered {
  Args args;
  arrow::ArrayPtr all;
  // A constant takes up one slot here, whatever the batch size: arguments of 1000, 1 and 1000 rows
  // get bases 0, 1000 and 1001.
  std::vector<int64_t> base;
};

Gathered gather(const ScalarFunctionArgs& in, const DataTypePtr& type) {
  Gathered g;
  g.args = prepare_args(in);
  arrow::ArrayVector parts;
  int64_t off = 0;
  for (auto& a : g.args.args) {
    // The cast array replaces the argument inside g.args, so later null checks and row numbers
    // refer to the same arrays that are concatenated.
    a = cast_arg(a, type);
    g.base.push_back(off);
    off += a->length();
    parts.push_back(a.array);
  }
  // A lone argument already is its own concatenation, with base 0.
  g.all = parts.size() == 1 ? parts[0] : arrow::compute::concat(parts);
  return g;
}

DataTypePtr result_type_of(const ScalarFunctionArgs& in, const std::string& fn) {
  if (in.return_type) return in.return_type;
  std::vector<DataTypePtr> t;
  for (const auto& a : in.args) t.push_back(a.data_type());
  return common_of(fn, t);
}

class CoalesceFn final : public BuiltinScalar {
 public:
  CoalesceFn(std::string name, std::vector<std::string> aliases, Signature sig)
      : BuiltinScalar(std::move(name), std::move(aliases), std::move(sig)) {}
  bool short_circuits() const override { return true; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty()) plan_err("{} must have at least one argument", name_);
    // Only a signature of kind Any has a fixed count to enforce, as nvl does with 2; coalesce is
    // variadic and rejects just an empty list.
    if (sig_.kind == Signature::Kind::Any && t.size() != sig_.arity) {
      plan_err("{} function requires {} arguments, got {}", name_, sig_.arity, t.size());
    }
    return std::vector<DataTypePtr>(t.size(), common_of(name_, t));
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return common_of(name_, t); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Gathered g = gather(in, result_type_of(in, name_));
    const auto& a = g.args;
    // A first column without NULLs wins every row and already has the result type, so it is
    // returned as it is. A constant cannot take this path, since its array holds one row even when
    // a.rows is larger.
    if (!a[0].scalar && a[0]->null_count() == 0) return a[0].array;
    // Rows where no argument is valid keep -1 and come out NULL.
    std::vector<int64_t> pos(static_cast<size_t>(a.rows), -1);
    for (int64_t i = 0; i < a.rows; ++i) {
      for (size_t k = 0; k < a.size(); ++k) {
        if (!a[k].is_null(i)) {
          // For the column (NULL, 5, NULL) and the constant 9, the bases are 0 and 3, so the
          // positions are 3, 1, 3 and the result is 9, 5, 9.
          pos[static_cast<size_t>(i)] = g.base[k] + a[k].row(i);
          break;
        }
      }
    }
    return finish_result(a, arrow::compute::take_positions(*g.all, pos));
  }
};

// nullif(a, b): a, or NULL where a = b. The comparison runs in the two arguments'
// common type; the result is of the first argument's type (nullif(-0.5, 0.00) is
// -0.5, not -0.50).
class NullIfFn final : public BuiltinScalar {
 public:
  NullIfFn() : BuiltinScalar("nullif", {}, Signature::any(2)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("nullif function requires 2 arguments, got {}", t.size());
    auto c = compared_as(t[0], t[1]);
    // Both arguments keep their own types, because invoke casts copies for the comparison. An
    // untyped NULL in first place takes the comparison type, which gives the result a concrete
    // type.
    return {t[0]->id() == arrow::Type::Null ? c : t[0], t[1]};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return coerce_types(t)[0]; }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    auto t = compared_as(a[0]->type(), a[1]->type());
    Arg x = cast_arg(a[0], t), y = cast_arg(a[1], t);
    std::vector<int64_t> pos(static_cast<size_t>(a.rows));
    // compare() broadcasts a one-row side; expand the left side only when both are constant.
    auto eq = kernels::compare(Operator::Eq, *x.array, *y.array);
    const auto& e = eq->as<arrow::BooleanArray>();
    for (int64_t i = 0; i < a.rows; ++i) {
      int64_t r = e.length() == 1 ? 0 : i;
      // A NULL comparison does not count as equal, so nullif(5, NULL) is 5. A NULL in the first
      // argument points at its own NULL slot and stays NULL. For the column (3, 7, 3) against 7
      // the positions are 0, -1, 2.
      pos[static_cast<size_t>(i)] = e.is_valid(r) && e.value(r) ? -1 : a[0].row(i);
    }
    auto type = in.return_type ? in.return_type : return_type({a[0]->type(), a[1]->type()});
    // The take reads a[0], not the cast copy x, so values do not pass through the comparison type
    // on their way to the result.
    return finish_result(a, cast_result(arrow::compute::take_positions(*a[0].array, pos), type));
  }

 private:
  static DataTypePtr compared_as(const DataTypePtr& l, const DataTypePtr& r) {
    auto c = comparison_coercion(l, r);
    if (!c)
      plan_err("Failed to coerce arguments to satisfy a call to 'nullif' function: {} and {} cannot be compared",
               l->to_string(), r->to_string());
    return c;
  }
};

class Nvl2Fn final : public BuiltinScalar {
 public:
  Nvl2Fn() : BuiltinScalar("nvl2", {}, Signature::any(3)) {}
  bool short_circuits() const override { return true; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 3) plan_err("nvl2 function requires 3 arguments, got {}", t.size());
    // The first argument is only tested for NULL, so its type takes no part in the common type.
    auto c = common_of(name_, {t[1], t[2]});
    return {t[0], c, c};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return common_of(name_, {t.at(1), t.at(2)}); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    DataTypePtr t = in.return_type ? in.return_type : common_of(name_, {a[1]->type(), a[2]->type()});
    Arg x = cast_arg(a[1], t), y = cast_arg(a[2], t);
    auto all = arrow::compute::concat({x.array, y.array});
    std::vector<int64_t> pos(static_cast<size_t>(a.rows));
    for (int64_t i = 0; i < a.rows; ++i) {
      // The second half of the concatenation starts at x->length(). With a constant x and a column
      // y, row 4 reads position 1 + 4 = 5 when the tested argument is NULL, and position 0
      // otherwise. The chosen value may itself be NULL.
      pos[static_cast<size_t>(i)] = a[0].is_null(i) ? x->length() + y.row(i) : x.row(i);
    }
    return finish_result(a, arrow::compute::take_positions(*all, pos));
  }
};

// greatest/least: NULLs are ignored; NULL only when every argument is NULL.
class ExtremumFn final : public BuiltinScalar {
 public:
  explicit ExtremumFn(bool greatest)
      : BuiltinScalar(greatest ? "greatest" : "least", {}, Signature::variadic_any()), greatest_(greatest) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty()) plan_err("{} function requires at least 1 argument", name_);
    DataTypePtr c = arrow::null();
    for (const auto& x : t) {
      auto n = comparison_coercion(c, x);
      // The general common type is a fallback for pairs that comparison coercion rejects; planning
      // fails only when both find nothing.
      if (!n) n = common_type(c, x);
      if (!n) plan_err("Failed to coerce arguments to satisfy a call to '{}' function: {} and {} cannot be compared", name_,
                       c->to_string(), x->to_string());
      c = n;
    }
    return std::vector<DataTypePtr>(t.size(), c);
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return coerce_types(t)[0]; }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    std::vector<DataTypePtr> types;
    for (const auto& x : in.args) types.push_back(x.data_type());
    DataTypePtr t = in.return_type ? in.return_type : coerce_types(types)[0];
    Gathered g = gather(in, t);
    const auto& a = g.args;
    auto op = greatest_ ? Operator::Gt : Operator::Lt;
    // Running winner, kept as positions into the concatenation.
    std::vector<int64_t> best(static_cast<size_t>(a.rows));
    for (int64_t i = 0; i < a.rows; ++i) best[static_cast<size_t>(i)] = a[0].is_null(i) ? -1 : g.base[0] + a[0].row(i);
    // The winners' values so far, one per row, for the next argument to be compared with.
    arrow::ArrayPtr cur = arrow::compute::take_positions(*g.all, best);
    for (size_t k = 1; k < a.size(); ++k) {
      auto better = kernels::compare(op, *a[k].array, *cur);
      const auto& b = better->as<arrow::BooleanArray>();
      bool changed = false;
      for (int64_t i = 0; i < a.rows; ++i) {
        if (a[k].is_null(i)) continue;
        auto& p = best[static_cast<size_t>(i)];
        int64_t r = b.length() == 1 ? 0 : i;
        // A negative position means no valid value has been seen, so the first one wins without a
        // comparison, which would be NULL there. The comparison is strict, so on a tie the earlier
        // argument stays.
        if (p < 0 || (b.is_valid(r) && b.value(r))) {
          p = g.base[k] + a[k].row(i);
          changed = true;
        }
      }
      // The next comparison must see the new winners. In greatest(3, 9, 5) the 9 replaces 3, and 5
      // then loses to 9; against a stale 3 it would win. After the last argument the final take
      // does this work.
      if (changed && k + 1 < a.size()) cur = arrow::compute::take_positions(*g.all, best);
    }
    return finish_result(a, arrow::compute::take_positions(*g.all, best));
  }

 private:
  bool greatest_;
};

}  // namespace

void add_conditional_functions(ScalarList& out) {
  out.push_back(std::make_shared<CoalesceFn>("coalesce", std::vector<std::string>{}, Signature::variadic_any()));
  // nvl is coalesce limited to exactly two arguments.
  out.push_back(std::make_shared<CoalesceFn>("nvl", std::vector<std::string>{"ifnull"}, Signature::any(2)));
  out.push_back(std::make_shared<NullIfFn>());
  out.push_back(std::make_shared<Nvl2Fn>());
  out.push_back(std::make_shared<ExtremumFn>(true));
  out.push_back(std::make_shared<ExtremumFn>(false));
}

}  // namespace engine::functions
