// List functions (1-based positions, negative positions count from the end), struct
// constructors and arrow_typeof. Lists of any layout are read as List arrays.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/cancel.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/common.h"
#include "platform/engine/functions/builtin/families.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/kernels.h"

namespace engine::functions {

namespace {

using arrow::DataTypePtr;
using arrow::Type;

// Builds, measures, searches, reorders and compares list columns, and hands the resulting
// functions to the rest of the engine. A list function here typically checks and coerces argument
// types at plan time, then normalizes its list argument to 32-bit offsets at run time and works on
// positions in the shared child array rather than on copied values. Functions that return lists
// collect those positions row by row and gather the elements once at the end. Equality and
// ordering of elements go through encoded row keys, while the ANY, ALL and @> operators have their
// own coercion rules. The function objects keep only settings fixed at construction, so per-batch
// state lives in local variables of each call.
bool is_list_type(const DataTypePtr& t) {
  return t->id() == Type::List || t->id() == Type::LargeList || t->id() == Type::FixedSizeList ||
         t->id() == Type::ListView || t->id() == Type::LargeListView;
}

// Plan-time check and lookup in one: several coerce_types methods call it only for the error it
// raises on a non-list. An untyped NULL passes as a list of nulls, which matches what as_list
// builds from it at run time.
DataTypePtr element_of(const std::string& fn, const DataTypePtr& t) {
  if (t->id() == Type::Null) return arrow::null();
  if (!is_list_type(t)) plan_err("{} expects a list argument, got {}", fn, t->to_string());
  return t->element_type();
}

// A list column as a List array (32-bit offsets).
arrow::ArrayPtr as_list(const arrow::ArrayPtr& a) {
  // An array already in the target layout is returned as is, sharing its buffers. A column of type
  // Null has no element type to cast from, so it becomes a list column in which every row is NULL.
  // The other layouts are cast with their own value field, so the element type is kept.
  if (a->type_id() == Type::List) return a;
  if (a->type_id() == Type::Null) return arrow::make_null_array(arrow::list(arrow::null()), a->length());
  return arrow::compute::cast(*a, arrow::list(a->type()->value_field()));
}

// Carries the scalar flag over, because the converted array has the same number of rows as the
// original and a constant stays a constant.
Arg list_arg(const Arg& a) { return Arg{as_list(a.array), a.scalar}; }

// The argument must already have gone through list_arg or a cast to a List type, as this is a
// plain downcast. The reference points into the array the Arg holds, so take it after the last
// reassignment of that Arg.
const arrow::ListArray& L(const Arg& a) { return a->as<arrow::ListArray>(); }

// Builds a List array from offsets, validity and child values.
arrow::ArrayPtr make_list(const arrow::FieldPtr& item, const std::vector<int32_t>& offsets, const std::vector<bool>& valid,
                          const arrow::ArrayPtr& child) {
  // The row count comes from valid, so offsets must hold exactly one entry more: row i spans
  // offsets[i] up to offsets[i + 1] in the child.
  int64_t n = static_cast<int64_t>(valid.size());
  auto off = arrow::Buffer::allocate(static_cast<int64_t>(offsets.size()) * 4);
  std::memcpy(off->mutable_data(), offsets.data(), offsets.size() * 4);
  arrow::BufferPtr validity;
  int64_t nulls = 0;
  for (bool v : valid) nulls += !v;
  // A validity buffer is made only when some row is NULL; otherwise it stays a null pointer, with
  // a null count of 0. The loop writes only the bits of valid rows, so NULL rows depend on the
  // allocated bytes starting at zero.
  if (nulls > 0) {
    validity = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
    for (int64_t i = 0; i < n; ++i)
      if (valid[static_cast<size_t>(i)]) arrow::bit_util::set_bit(validity->mutable_data(), i);
  }
  auto data = arrow::ArrayData::make(arrow::list(item), n, {validity, off}, {child->data()}, nulls);
  return arrow::make_array(data);
}

// Per-row element positions gathered into a new list column.
struct ListAssembler {
  // Starts with the 0 that opens the first row, which keeps offsets one entry longer than valid.
  // Push the positions of a row first, then close it with one call: rows of two elements, NULL and
  // one element give offsets 0, 2, 2, 3.
  std::vector<int32_t> offsets{0};
  std::vector<bool> valid;
  std::vector<int64_t> positions;  // into the source of the elements, -1 for a null element
  // Repeats the current end, so the NULL row spans no elements. Nothing may have been pushed to
  // positions since the previous row was closed, or those elements would fall inside the NULL row.
  void null_row() {
    valid.push_back(false);
    offsets.push_back(static_cast<int32_t>(positions.size()));
  }
  void end_row() {
    // Offsets are 32-bit, so the total over all rows of the batch is limited, not just the length
    // of one list. The test comes before the cast, which would otherwise wrap. A NULL row adds no
    // elements and so needs no such test.
    if (positions.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) exec_err("list result too large");
    valid.push_back(true);
    offsets.push_back(static_cast<int32_t>(positions.size()));
  }
  // The source must be the array that the collected positions index, and item must describe its
  // type. Gathering once here means an element used several times is simply listed several times
  // in positions.
  arrow::ArrayPtr finish(const arrow::FieldPtr& item, const arrow::Array& source) {
    return make_list(item, offsets, valid, arrow::compute::take_positions(source, positions));
  }
};

// Elements are always declared nullable under the same name, so that the types announced at plan
// time and those built at run time agree.
arrow::FieldPtr item_field(const DataTypePtr& element) { return arrow::field("item", element, true); }

// Row keys for equality of elements; nulls encode distinctly from values.
arrow::compute::Rows row_keys(const arrow::ArrayPtr& values, bool descending = false, bool nulls_first = true) {
  // The direction and the place of nulls are encoded into the keys, so a plain ascending byte
  // comparison gives the requested order. Keys from two calls can be compared with each other only
  // if the value types and options are the same. The returned Rows must outlive any string_view
  // taken from it.
  arrow::compute::SortOptions o;
  o.descending = descending;
  o.nulls_first = nulls_first;
  arrow::compute::RowConverter c({arrow::compute::SortField{values->type(), o}});
  return c.convert_columns({values});
}

class MakeArrayFn final : public BuiltinScalar {
 public:
  MakeArrayFn() : BuiltinScalar("make_array", {"make_list"}, Signature::variadic_any()) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    // Folds the types from left to right, starting at null, so arguments that are all NULL keep
    // the null type. Every argument then gets the one type found. No arguments give an empty
    // vector, which is why the callers test for that before reading entry 0.
    DataTypePtr c = arrow::null();
    for (const auto& x : t) {
      auto n = common_type(c, x);
      if (!n) plan_err("Failed to coerce arguments to satisfy a call to 'make_array' function: no common type of {} and {}",
                       c->to_string(), x->to_string());
      c = n;
    }
    return std::vector<DataTypePtr>(t.size(), c);
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    return arrow::list(item_field(t.empty() ? arrow::null() : coerce_types(t)[0]));
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    std::vector<DataTypePtr> types;
    for (const auto& x : a.args) types.push_back(x->type());
    // The element type is worked out again from the actual arguments and each is cast to it below,
    // since concat needs parts of one type.
    DataTypePtr elem = types.empty() ? arrow::null() : coerce_types(types)[0];
    arrow::ArrayVector parts;
    std::vector<int64_t> base;
    int64_t off = 0;
    for (auto& x : a.args) {
      x = cast_arg(x, elem);
      // base[k] is where argument k starts in the concatenation. With a 3-row column followed by a
      // constant stored as one row, the bases are 0 and 3, so batch row 1 takes positions 1 and 3.
      base.push_back(off);
      off += x->length();
      parts.push_back(x.array);
    }
    // Without arguments there is nothing to concatenate; an empty array stands in as the source
    // and every row becomes an empty list.
    auto all = parts.empty() ? arrow::make_empty_array(elem) : arrow::compute::concat(parts);
    ListAssembler as;
    for (int64_t i = 0; i < a.rows; ++i) {
      // A NULL argument needs no special case: its position points at a null slot, so it turns
      // into a null element. The list itself is never NULL.
      for (size_t k = 0; k < a.size(); ++k) as.positions.push_back(base[k] + a[k].row(i));
      as.end_row();
    }
    return finish_result(a, as.finish(item_field(elem), *all));
  }
};

// array_length(list [, dimension]) and cardinality(list).
class ArrayLengthFn final : public BuiltinScalar {
 public:
  ArrayLengthFn(std::string name, std::vector<std::string> aliases, bool cardinality)
      : BuiltinScalar(std::move(name), std::move(aliases),
                      cardinality ? Signature::any(1) : Signature::one_of({Signature::any(1), Signature::any(2)})),
        cardinality_(cardinality) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    // cardinality takes the list alone, while the length form also accepts a dimension, which is
    // read as a 64-bit integer.
    if (t.empty() || t.size() > (cardinality_ ? 1u : 2u)) plan_err("{} called with {} arguments", name_, t.size());
    element_of(name_, t[0]);
    std::vector<DataTypePtr> r = t;
    if (r.size() > 1) r[1] = arrow::int64();
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::int64(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[0]);
    // Without a second argument dim keeps a null array pointer, which the loop tests before it
    // reads dim. The dimension then defaults to 1.
    Arg dim = a.size() > 1 ? Arg{as_int64(a[1].array), a[1].scalar} : Arg{};
    arrow::Int64Builder b;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (l.is_null(i) || (dim.array && dim.is_null(i))) {
        b.append_null();
        continue;
      }
      arrow::ArrayPtr row = L(l).value_slice(l.row(i));
      if (cardinality_) {
        b.append(leaf_count(row));
        continue;
      }
      int64_t d = dim.array ? dim->as<arrow::Int64Array>().value(dim.row(i)) : 1;
      // Dimensions count from 1, so smaller ones have no length and give NULL rather than an
      // error.
      if (d < 1) {
        b.append_null();
        continue;
      }
      // Deeper dimensions are read along the first element.
      bool ok = true;
      // Each step descends into the first element, d - 1 times. For [[1,2,3],[4]] dimension 1
      // gives 2, dimension 2 gives 3, and dimension 3 gives NULL because the row then holds
      // numbers. An empty row or a NULL first element also ends the walk with NULL, yet an empty
      // list has length 0 in dimension 1.
      for (int64_t k = 1; k < d && ok; ++k) {
        if (row->length() == 0 || !is_list_type(row->type()) || row->is_null(0)) {
          ok = false;
        } else {
          row = as_list(row)->as<arrow::ListArray>().value_slice(0);
        }
      }
      if (ok) {
        b.append(row->length());
      } else {
        b.append_null();
      }
    }
    return finish_result(a, b.finish());
  }

 private:
  // Recurses until the values are no longer lists, then counts them, null leaves included. A NULL
  // inner list adds nothing: [[1,NULL],NULL,[3]] counts 3.
  static int64_t leaf_count(const arrow::ArrayPtr& row) {
    if (!is_list_type(row->type())) return row->length();
    auto l = as_list(row);
    const auto& la = l->as<arrow::ListArray>();
    int64_t n = 0;
    for (int64_t j = 0; j < la.length(); ++j)
      if (la.is_valid(j)) n += leaf_count(la.value_slice(j));
    return n;
  }
  bool cardinality_;
};

class ArrayElementFn final : public BuiltinScalar {
 public:
  ArrayElementFn()
      : BuiltinScalar("array_element", {"array_extract", "list_element", "list_extract"}, Signature::any(2)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("{} function requires 2 arguments, got {}", name_, t.size());
    element_of(name_, t[0]);
    // Only integers and an untyped NULL are accepted as the index, so a fractional or text index
    // is refused at plan time instead of being cast.
    if (!arrow::is_integer(t[1]->id()) && t[1]->id() != Type::Null) {
      plan_err("{}: the index must be an integer, got {}", name_, t[1]->to_string());
    }
    return {t[0], arrow::int64()};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return element_of(name_, t.at(0)); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[0]);
    Arg idx{as_int64(a[1].array), a[1].scalar};
    // Every row starts at -1, which gathers as NULL. The loop can then skip a row with continue
    // for a NULL list, a NULL index or an index out of range, and the result still has one entry
    // per batch row.
    std::vector<int64_t> pos(static_cast<size_t>(a.rows), -1);
    const auto& la = L(l);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (l.is_null(i) || idx.is_null(i)) continue;
      int64_t r = l.row(i);
      int64_t n = la.value_length(r);
      int64_t k = idx->as<arrow::Int64Array>().value(idx.row(i));
      // Turns the 1-based or negative index into a 0-based one. For a list of 3, index 1 gives 0
      // and -1 gives 2, while 4 gives 3 and -4 gives -1, both outside the list and therefore NULL.
      // Index 0 names no element and is caught by the k == 0 test below.
      int64_t z = k > 0 ? k - 1 : n + k;
      if (k == 0 || z < 0 || z >= n) continue;
      pos[static_cast<size_t>(i)] = la.value_offset(r) + z;
    }
    return finish_result(a, arrow::compute::take_positions(*la.values(), pos));
  }

 private:
};

// array_slice(list, from, to): elements from..to inclusive; a NULL bound is open.
class ArraySliceFn final : public BuiltinScalar {
 public:
  ArraySliceFn() : BuiltinScalar("array_slice", {"list_slice"}, Signature::any(3)) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 3) plan_err("{} function requires 3 arguments, got {}", name_, t.size());
    element_of(name_, t[0]);
    // Both bounds are read as 64-bit integers. A NULL bound passes through as a null value, which
    // invoke takes as open.
    return {t[0], arrow::int64(), arrow::int64()};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    return arrow::list(item_field(element_of(name_, t.at(0))));
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[0]);
    Arg from{as_int64(a[1].array), a[1].scalar}, to{as_int64(a[2].array), a[2].scalar};
    const auto& la = L(l);
    ListAssembler as;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (l.is_null(i)) {
        as.null_row();
        continue;
      }
      int64_t r = l.row(i);
      int64_t n = la.value_length(r);
      // Maps a bound to a 0-based position that may still lie outside the list. With 5 elements, 2
      // gives 1, -2 gives 3 and -10 gives -5; the clamps below bring such values back into range.
      auto bound = [&](const Arg& x, int64_t dflt) {
        if (x.is_null(i)) return dflt;
        int64_t k = x->as<arrow::Int64Array>().value(x.row(i));
        return k > 0 ? k - 1 : k == 0 ? 0 : n + k;
      };
      // The start is clamped only from below and the end only from above, which is enough because
      // the loop runs only while b <= e. From 4 to 2 in a list of 5 gives b = 3 and e = 1, so the
      // row is an empty list, not NULL. In an empty list e is -1 and nothing is taken.
      int64_t b = std::max<int64_t>(bound(from, 0), 0);
      int64_t e = std::min<int64_t>(bound(to, n - 1), n - 1);
      for (int64_t k = b; k <= e; ++k) as.positions.push_back(la.value_offset(r) + k);
      as.end_row();
    }
    return finish_result(a, as.finish(item_field(la.value_type()), *la.values()));
  }
};

// array_append, array_prepend and array_concat: lists and single elements joined.
class ArrayJoinFn final : public BuiltinScalar {
 public:
  enum class Kind { Append, Prepend, Concat };
  ArrayJoinFn(std::string name, std::vector<std::string> aliases, Kind k)
      : BuiltinScalar(std::move(name), std::move(aliases), k == Kind::Concat ? Signature::variadic_any() : Signature::any(2)),
        kind_(k) {}
  // Finds the element type shared by all arguments: list arguments contribute their element type,
  // single values their own. Append has its list first and Prepend has it second; Concat has only
  // lists. The same choice is made again in coerce_types and invoke, so the three must stay in
  // step.
  DataTypePtr element(const std::vector<DataTypePtr>& t) const {
    if (t.empty()) plan_err("{} requires at least one argument", name_);
    DataTypePtr c = arrow::null();
    for (size_t k = 0; k < t.size(); ++k) {
      bool is_list = kind_ == Kind::Concat || (kind_ == Kind::Append ? k == 0 : k == 1);
      DataTypePtr e = is_list ? element_of(name_, t[k]) : t[k];
      auto n = common_type(c, e);
      if (!n) plan_err("{}: no common element type of {} and {}", name_, c->to_string(), e->to_string());
      c = n;
    }
    return c;
  }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    DataTypePtr e = element(t);
    std::vector<DataTypePtr> r;
    for (size_t k = 0; k < t.size(); ++k) {
      bool is_list = kind_ == Kind::Concat || (kind_ == Kind::Append ? k == 0 : k == 1);
      r.push_back(is_list ? arrow::list(item_field(e)) : e);
    }
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return arrow::list(item_field(element(t))); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    std::vector<DataTypePtr> types;
    for (const auto& x : a.args) types.push_back(x->type());
    DataTypePtr e = element(types);
    // Elements of every argument in one array: list children, or the element values.
    arrow::ArrayVector parts;
    std::vector<int64_t> base;
    std::vector<bool> is_list;
    int64_t off = 0;
    for (size_t k = 0; k < a.size(); ++k) {
      bool lst = kind_ == Kind::Concat || (kind_ == Kind::Append ? k == 0 : k == 1);
      is_list.push_back(lst);
      if (lst) {
        // Cast before the child is taken, so that all parts have the type e and can be
        // concatenated. The whole child goes in, including any elements no row refers to, so the
        // offsets of the list stay valid once base[k] is added.
        a.args[k] = cast_arg(list_arg(a[k]), arrow::list(item_field(e)));
        parts.push_back(L(a[k]).values());
      } else {
        a.args[k] = cast_arg(a[k], e);
        parts.push_back(a[k].array);
      }
      base.push_back(off);
      off += parts.back()->length();
    }
    // parts cannot be empty here, as element() has already rejected a call without arguments.
    auto all = arrow::compute::concat(parts);
    ListAssembler as;
    for (int64_t i = 0; i < a.rows; ++i) {
      // Tracks whether the row had anything to join. A single value counts even when it is NULL,
      // so appending 5 to a NULL list gives [5], and appending NULL to a NULL list gives a list
      // with one null element.
      bool any = false;
      for (size_t k = 0; k < a.size(); ++k) {
        if (is_list[k]) {
          // A NULL list is skipped as if it were empty, so joining NULL with [1] gives [1]. A list
          // that is empty but not NULL still sets any, so the result is an empty list.
          if (a[k].is_null(i)) continue;
          any = true;
          const auto& la = L(a[k]);
          int64_t r = a[k].row(i);
          for (int64_t j = 0; j < la.value_length(r); ++j) as.positions.push_back(base[k] + la.value_offset(r) + j);
        } else {
          any = true;
          // Both forms lead to a null element when the value is NULL; -1 says so directly, without
          // reading the slot.
          as.positions.push_back(a[k].is_null(i) ? -1 : base[k] + a[k].row(i));
        }
      }
      // Concatenating only NULL lists gives NULL.
      if (any) {
        as.end_row();
      } else {
        as.null_row();
      }
    }
    return finish_result(a, as.finish(item_field(e), *all));
  }

 private:
  Kind kind_;
};

// array_has(list, x) and array_position(list, x [, start]).
class ArraySearchFn final : public BuiltinScalar {
 public:
  ArraySearchFn(std::string name, std::vector<std::string> aliases, bool position)
      : BuiltinScalar(std::move(name), std::move(aliases),
                      position ? Signature::one_of({Signature::any(2), Signature::any(3)}) : Signature::any(2)),
        position_(position) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() < 2 || t.size() > (position_ ? 3u : 2u)) plan_err("{} called with {} arguments", name_, t.size());
    DataTypePtr e = element_of(name_, t[0]);
    // List elements and the searched value must meet in one type, because the search compares
    // their encoded keys and not the values.
    auto c = common_type(e, t[1]);
    if (!c) plan_err("{}: cannot search a list of {} for {}", name_, e->to_string(), t[1]->to_string());
    std::vector<DataTypePtr> r{arrow::list(item_field(c)), c};
    if (t.size() > 2) r.push_back(arrow::int64());
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override {
    return position_ ? arrow::int64() : arrow::boolean();
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[0]);
    DataTypePtr e = l->type()->element_type();
    auto c = common_type(e, a[1]->type());
    if (!c) exec_err("{}: cannot search a list of {} for {}", name_, e->to_string(), a[1]->type()->to_string());
    l = cast_arg(l, arrow::list(item_field(c)));
    Arg x = cast_arg(a[1], c);
    const auto& la = L(l);
    // All child elements of the batch are encoded once, as are the searched values. Both calls use
    // the default options and the type c, which makes the two sets of keys comparable.
    auto keys = row_keys(la.values());
    auto xkeys = row_keys(x.array);
    Arg start = a.size() > 2 ? Arg{as_int64(a[2].array), a[2].scalar} : Arg{};
    arrow::Int64Builder pb;
    arrow::BooleanBuilder hb;
    for (int64_t i = 0; i < a.rows; ++i) {
      // A NULL list, value or start gives NULL. Since a NULL value never reaches the search, and
      // nulls encode differently from values, null elements match nothing.
      if (l.is_null(i) || x.is_null(i) || (start.array && start.is_null(i))) {
        if (position_) {
          pb.append_null();
        } else {
          hb.append_null();
        }
        continue;
      }
      int64_t r = l.row(i);
      // The 1-based start becomes 0-based, and 0 or a value such as -3 starts at the first
      // element. A start past the end leaves the loop below without a step, so nothing is found.
      int64_t s = start.array ? std::max<int64_t>(start->as<arrow::Int64Array>().value(start.row(i)) - 1, 0) : 0;
      std::string_view want = xkeys.row(x.row(i));
      int64_t found = -1;
      for (int64_t j = s; j < la.value_length(r); ++j) {
        if (keys.row(la.value_offset(r) + j) == want) {
          found = j;
          break;
        }
      }
      if (position_) {
        if (found < 0) {
          pb.append_null();
        } else {
          // The position counts from the head of the list, not from the start: finding 7 in
          // [7,8,7] from 2 begins at j = 1, stops at j = 2 and returns 3. A miss gives NULL here,
          // but false in the other form.
          pb.append(found + 1);
        }
      } else {
        hb.append(found >= 0);
      }
    }
    return finish_result(a, position_ ? pb.finish() : hb.finish());
  }

 private:
  bool position_;
};

// array_distinct keeps the first occurrence of each element (one NULL at most).
class ArrayDistinctFn final : public BuiltinScalar {
 public:
  ArrayDistinctFn() : BuiltinScalar("array_distinct", {"list_distinct"}, Signature::any(1)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    return arrow::list(item_field(element_of(name_, t.at(0))));
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[0]);
    const auto& la = L(l);
    auto keys = row_keys(la.values());
    ListAssembler as;
    // Holds views into keys, so keys must stay alive while the set is in use. It is emptied for
    // each row, as duplicates count only within one list.
    std::unordered_set<std::string_view> seen;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (l.is_null(i)) {
        as.null_row();
        continue;
      }
      seen.clear();
      int64_t r = l.row(i);
      for (int64_t j = 0; j < la.value_length(r); ++j) {
        int64_t p = la.value_offset(r) + j;
        // insert reports whether the key is new, and only then is the position kept, in list
        // order: [3,1,3,NULL,NULL] gives [3,1,NULL].
        if (seen.insert(keys.row(p)).second) as.positions.push_back(p);
      }
      as.end_row();
    }
    return finish_result(a, as.finish(item_field(la.value_type()), *la.values()));
  }
};

// array_sort(list [, 'ASC'|'DESC' [, 'NULLS FIRST'|'NULLS LAST']]).
class ArraySortFn final : public BuiltinScalar {
 public:
  ArraySortFn()
      : BuiltinScalar("array_sort", {"list_sort"},
                      Signature::one_of({Signature::any(1), Signature::any(2), Signature::any(3)})) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty() || t.size() > 3) plan_err("{} called with {} arguments", name_, t.size());
    element_of(name_, t[0]);
    // The first entry is overwritten with the list's own type; the others are the text options.
    std::vector<DataTypePtr> r(t.size(), arrow::utf8());
    r[0] = t[0];
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    return arrow::list(item_field(element_of(name_, t.at(0))));
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[0]);
    // The options must be constants, read once and applied to the whole batch. Nulls come first by
    // default in either direction, so 'DESC' alone does not move them to the end. Case is ignored,
    // as the text is raised to upper case before the comparison.
    bool desc = false, nulls_first = true;
    if (a.size() > 1) {
      std::string d = upper(constant_string(a[1], name_, "sort order"));
      if (d == "DESC") {
        desc = true;
      } else if (d != "ASC") {
        exec_err("{}: the sort order must be 'ASC' or 'DESC', got '{}'", name_, d);
      }
    }
    if (a.size() > 2) {
      std::string n = upper(constant_string(a[2], name_, "null order"));
      if (n == "NULLS LAST") {
        nulls_first = false;
      } else if (n != "NULLS FIRST") {
        exec_err("{}: the null order must be 'NULLS FIRST' or 'NULLS LAST', got '{}'", name_, n);
      }
    }
    const auto& la = L(l);
    auto keys = row_keys(la.values(), desc, nulls_first);
    ListAssembler as;
    std::vector<int64_t> idx;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (l.is_null(i)) {
        as.null_row();
        continue;
      }
      int64_t r = l.row(i);
      idx.clear();
      for (int64_t j = 0; j < la.value_length(r); ++j) idx.push_back(la.value_offset(r) + j);
      // Sorts positions, not values, by comparing keys. The direction and null placement are
      // already in the keys, so the comparison stays the same: [2,NULL,1] becomes [NULL,1,2] by
      // default.
      std::stable_sort(idx.begin(), idx.end(), [&](int64_t x, int64_t y) { return keys.row(x) < keys.row(y); });
      as.positions.insert(as.positions.end(), idx.begin(), idx.end());
      as.end_row();
    }
    return finish_result(a, as.finish(item_field(la.value_type()), *la.values()));
  }

 private:
  static std::string upper(std::string s) {
    // The conversion to unsigned char is required, because toupper has undefined behaviour for
    // negative values other than EOF, and char may be signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

// Appends the text of the elements of a list row; nested lists are flattened.
void join_row(const arrow::ArrayPtr& values, std::string_view sep, const std::optional<std::string_view>& null_text,
              std::string& out, bool& first) {
  // Descends with the same out and first, so separators also fall between inner lists: [[1,2],[3]]
  // joined with a comma gives 1,2,3. A NULL inner list is left out, even when a null text is
  // given.
  if (is_list_type(values->type())) {
    auto l = as_list(values);
    const auto& la = l->as<arrow::ListArray>();
    for (int64_t j = 0; j < la.length(); ++j)
      if (la.is_valid(j)) join_row(la.value_slice(j), sep, null_text, out, first);
    return;
  }
  auto text = as_utf8(values);
  const auto& s = text->as<arrow::StringArray>();
  for (int64_t j = 0; j < s.length(); ++j) {
    // Without a null text, a null element leaves no trace, not even a separator: [1,NULL,2] gives
    // 1,2 with a comma.
    if (s.is_null(j) && !null_text) continue;
    // The flag records that an element was written. Testing whether out is empty would not do,
    // since a first element with no characters must still be followed by a separator.
    if (!first) out.append(sep);
    first = false;
    out.append(s.is_null(j) ? *null_text : s.value(j));
  }
}

class ArrayToStringFn final : public BuiltinScalar {
 public:
  ArrayToStringFn()
      : BuiltinScalar("array_to_string", {"array_join", "list_to_string"},
                      Signature::one_of({Signature::any(2), Signature::any(3)})) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() < 2 || t.size() > 3) plan_err("{} called with {} arguments", name_, t.size());
    element_of(name_, t[0]);
    std::vector<DataTypePtr> r(t.size(), arrow::utf8());
    r[0] = t[0];
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[0]);
    Arg sep{as_utf8(a[1].array), a[1].scalar};
    Arg nt = a.size() > 2 ? Arg{as_utf8(a[2].array), a[2].scalar} : Arg{};
    const auto& la = L(l);
    arrow::StringBuilder b;
    std::string tmp;
    for (int64_t i = 0; i < a.rows; ++i) {
      // Only a NULL list or separator makes the result NULL. An empty list gives text without
      // characters.
      if (l.is_null(i) || sep.is_null(i)) {
        b.append_null();
        continue;
      }
      std::optional<std::string_view> null_text;
      // A NULL third argument leaves null_text unset for that row, which has the same effect as
      // not passing it: null elements are skipped.
      if (nt.array && !nt.is_null(i)) null_text = str_at(nt, i);
      tmp.clear();
      bool first = true;
      join_row(la.value_slice(l.row(i)), str_at(sep, i), null_text, tmp, first);
      b.append(tmp);
    }
    return finish_result(a, b.finish());
  }
};

// struct(a, b, ...) with members c0, c1, ...; named_struct('name', value, ...).
class StructFn final : public BuiltinScalar {
 public:
  explicit StructFn(bool named)
      : BuiltinScalar(named ? "named_struct" : "struct", {}, Signature::variadic_any()), named_(named) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty()) plan_err("{} requires at least one argument", name_);
    // The arguments are name and value pairs, so an odd count would leave a name without its
    // value.
    if (named_ && t.size() % 2 != 0) plan_err("named_struct requires an even number of arguments, got {}", t.size());
    return t;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    // The member names of named_struct are the values of its name arguments, which
    // a type-only question cannot see; members are then named by position.
    arrow::FieldVector f;
    size_t step = named_ ? 2 : 1;
    // k walks the value arguments and n counts the members. With names, k runs through 1, 3, 5
    // while n runs through 0, 1, 2; without them the two are equal.
    for (size_t k = named_ ? 1 : 0, n = 0; k < t.size(); k += step, ++n) f.push_back(arrow::field(fmt::format("c{}", n), t[k]));
    return arrow::struct_(f);
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    arrow::FieldVector fields;
    arrow::ArrayVector children;
    size_t step = named_ ? 2 : 1;
    for (size_t k = named_ ? 1 : 0, n = 0; k < a.size(); k += step, ++n) {
      std::string name = fmt::format("c{}", n);
      if (named_) {
        // The name stands just before its value. It becomes part of the result type, which is one
        // for the whole batch, so it cannot vary by row. The scalar test comes first, so reading
        // row 0 is enough for the null test.
        if (!a[k - 1].scalar || a[k - 1].is_null(0) || !arrow::is_string_like(a[k - 1]->type_id())) {
          exec_err("named_struct: member names must be non-null text constants");
        }
        name = constant_string(a[k - 1], name_, "member name");
      }
      fields.push_back(arrow::field(name, a[k]->type()));
      // A constant member must be as long as the batch.
      children.push_back(a[k].scalar && !a.all_scalar
                             ? arrow::compute::take_positions(*a[k].array, std::vector<int64_t>(static_cast<size_t>(a.rows), 0))
                             : a[k].array);
    }
    return finish_result(a, arrow::StructArray::make(fields, children));
  }

 private:
  bool named_;
};

class ArrowTypeofFn final : public BuiltinScalar {
 public:
  ArrowTypeofFn() : BuiltinScalar("arrow_typeof", {}, Signature::any(1)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    // Reads only the type of the argument, so a NULL value still gives the name of its type. One
    // constant answers for the whole batch.
    return ScalarValue::utf8(in.args.at(0).data_type()->to_string());
  }
};

// x op ANY (list) and x op ALL (list): x compared with every element. ANY is true
// when some comparison is, ALL false when some comparison is; otherwise a NULL among
// the comparisons (a NULL x or element) makes the answer NULL. An empty list gives
// false for ANY and true for ALL, a NULL list NULL.
class QuantifiedCompareFn final : public ScalarUDF {
 public:
  QuantifiedCompareFn(Operator op, bool all)
      : op_(op), all_(all), name_(fmt::format("{} {}", operator_text(op), all ? "ALL" : "ANY")) {}
  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("{} takes a value and a list, got {} arguments", name_, t.size());
    if (t[1]->id() != Type::Null && !is_list_type(t[1]))
      plan_err("{} (...) needs a list or a subquery, got {}", name_, t[1]->to_string());
    // The value and the elements are brought together by the rules for comparisons, which need not
    // choose the type that the list functions above get from common_type.
    DataTypePtr e = t[1]->id() == Type::Null ? arrow::null() : t[1]->element_type();
    auto c = comparison_coercion(t[0], e);
    if (!c) plan_err("Cannot compare {} with the elements of {} in {}", t[0]->to_string(), t[1]->to_string(), name_);
    return {c, arrow::list(item_field(c))};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::boolean(); }
  // = ANY and <> ALL over a constant list are IN and NOT IN over its items, with the
  // same answers, NULLs included (a NULL item makes a miss NULL; an empty list holds
  // for no value under ANY and for every value under ALL): planned and run as IN
  // lists are (one lookup per value, pushed to the scans). By now the arguments are
  // coerced: x has the items' type.
  ExprPtr simplify(const Expr& call) const override {
    // Only these two forms are rewritten; a null pointer means the call stays as it is. A NULL
    // list literal is also left alone, because its answer is NULL and not that of a list without
    // items.
    const bool in = op_ == Operator::Eq && !all_, not_in = op_ == Operator::NotEq && all_;
    if (!(in || not_in) || call.args.size() != 2) return nullptr;
    const ExprPtr& list = call.args[1];
    if (list->kind != ExprKind::Literal || list->value.is_null() || !is_list_type(list->value.data_type())) return nullptr;
    auto values = as_list(list->value.array_value())->as<arrow::ListArray>().value_slice(0);
    // With no items, = ANY is false and <> ALL is true for every value, NULL included, which is
    // exactly the value of all_.
    if (values->length() == 0) return lit_bool(all_);
    std::vector<ExprPtr> items;
    items.reserve(static_cast<size_t>(values->length()));
    // The list may be long and each item becomes an expression of its own, so cancellation is
    // looked at along the way.
    CancelPoint cancel;
    for (int64_t j = 0; j < values->length(); ++j) {
      items.push_back(lit(ScalarValue::from_array(*values, j)));
      cancel.tick();
    }
    return in_list(call.args[0], std::move(items), not_in);
  }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg l = list_arg(a[1]);
    auto c = comparison_coercion(a[0]->type(), l->type()->element_type());
    if (!c) exec_err("Cannot compare {} with the elements of {} in {}", a[0]->type()->to_string(), l->type()->to_string(), name_);
    Arg x = cast_arg(a[0], c);
    l = cast_arg(l, arrow::list(item_field(c)));
    const auto& la = L(l);
    const bool equal_test = op_ == Operator::Eq || op_ == Operator::NotEq;
    // Comparing with the bounds is enough for the ordering operators, for = ALL and for <> ANY.
    // The forms = ANY and <> ALL need every item: 2 lies between the bounds of [1,3] without being
    // in it. They go through the pairs below, as do lists that vary by row and a constant NULL
    // list.
    if (a[1].scalar && !l.is_null(0) && (!equal_test || (op_ == Operator::Eq) == all_)) {
      return finish_result(a, against_bounds(x, la.value_slice(0), a.rows));
    }
    // The (x, element) pairs of the batch in chunks of a bounded count, one kernel call
    // a chunk: a long list over a batch holds one chunk at a time, and the call's
    // cancellation is checked between chunks. Per row: whether a comparison decided
    // the answer, and whether one was NULL.
    constexpr size_t kPairs = size_t{1} << 16;
    std::vector<uint8_t> decided(static_cast<size_t>(a.rows)), unknown(static_cast<size_t>(a.rows));
    // Three parallel vectors: entry k pairs one value of x with one child element and names the
    // batch row it belongs to. They are filled and cleared together.
    std::vector<int64_t> xpos, epos, owner;
    auto compare_chunk = [&] {
      if (xpos.empty()) return;
      auto xs = arrow::compute::take_positions(*x.array, xpos);
      auto es = arrow::compute::take_positions(*la.values(), epos);
      auto cmp = kernels::compare(op_, *xs, *es);
      const auto& b = cmp->as<arrow::BooleanArray>();
      for (size_t k = 0; k < owner.size(); ++k) {
        auto row = static_cast<size_t>(owner[k]);
        if (b.is_null(static_cast<int64_t>(k))) {
          unknown[row] = 1;
        } else if (b.value(static_cast<int64_t>(k)) != all_) {
          decided[row] = 1;
        }
      }
      // The flags per row survive this reset, so a list may span chunks: 70000 elements are
      // compared as 65536 and then 4464, and both parts mark the same row.
      xpos.clear();
      epos.clear();
      owner.clear();
      check_cancelled_here();
    };
    for (int64_t i = 0; i < a.rows; ++i) {
      // A NULL list adds no pairs, and its row is recognized again when the answers are written.
      if (l.is_null(i)) continue;
      int64_t r = l.row(i), first = la.value_offset(r), n = la.value_length(r);
      for (int64_t j = 0; j < n; ++j) {
        xpos.push_back(x.row(i));
        epos.push_back(first + j);
        owner.push_back(i);
        if (xpos.size() == kPairs) compare_chunk();
      }
    }
    // Compares the pairs left in the last, partly filled chunk; with none left it returns at once.
    compare_chunk();
    arrow::BooleanBuilder out;
    out.reserve(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      auto row = static_cast<size_t>(i);
      if (l.is_null(i)) {
        out.append_null();
      } else if (decided[row]) {
        out.append(!all_);
      } else if (unknown[row]) {
        out.append_null();
      } else {
        out.append(all_);
      }
    }
    return finish_result(a, out.finish());
  }

 private:
  // The least or the greatest of values without nulls, as the comparisons order them
  // (floats totally): one half against the other until one is left.
  static arrow::ArrayPtr extreme(arrow::ArrayPtr v, bool greatest) {
    // Halves the values each round, so 5 values shrink to 3, 2 and 1. The input must hold at least
    // one value for there to be a result, and no nulls, since a NULL comparison would not pick a
    // winner.
    while (v->length() > 1) {
      const int64_t n = v->length(), m = (n + 1) / 2;
      // Of an odd count the middle value meets itself.
      auto lo = v->slice(0, m), hi = v->slice(n - m, m);
      auto beats = kernels::compare(greatest ? Operator::Gt : Operator::Lt, *hi, *lo);
      v = kernels::select(*beats, *hi, *lo);
      check_cancelled_here();
    }
    return v;
  }

  // x against one constant list: compared with one bound of its non-null items rather
  // than with each. ANY holds when x beats the easiest item to beat and ALL fails when
  // x does not beat the hardest; = ALL fails and <> ANY holds when x differs from the
  // least or the greatest. Otherwise a NULL item or x makes the answer NULL, as with
  // each comparison made.
  arrow::ArrayPtr against_bounds(const Arg& x, const arrow::ArrayPtr& items, int64_t rows) const {
    // Null items are set aside, because they never settle an answer and extreme cannot take them.
    // Their presence is kept in item_null for the rows that the other items leave open.
    std::vector<int64_t> present;
    for (int64_t j = 0; j < items->length(); ++j)
      if (items->is_valid(j)) present.push_back(j);
    const bool item_null = static_cast<int64_t>(present.size()) < items->length();
    arrow::ArrayPtr decided;  // per value of x: whether a non-null item settles the answer
    if (!present.empty()) {
      auto values = arrow::compute::take_positions(*items, present);
      if (op_ == Operator::Eq || op_ == Operator::NotEq) {
        // A value equal to both the least and the greatest item equals all of them, so differing
        // from either bound means differing from some item. That makes = ALL false and <> ANY
        // true.
        decided = kernels::or_kleene(*kernels::compare(Operator::NotEq, *x.array, *extreme(values, false)),
                                     *kernels::compare(Operator::NotEq, *x.array, *extreme(values, true)));
      } else {
        const bool greater = op_ == Operator::Gt || op_ == Operator::GtEq;
        // For > ANY the least item is easiest to beat, for > ALL the greatest is hardest; < and <=
        // mirror this. With items 3 and 8, x = 5 beats 3, so > ANY is true, but it does not beat
        // 8, so > ALL is false. For ALL the comparison is negated, as a failure is what settles
        // it.
        auto cmp = kernels::compare(op_, *x.array, *extreme(values, greater == all_));
        decided = all_ ? kernels::not_(*cmp) : cmp;
      }
    }
    const auto* d = decided ? &decided->as<arrow::BooleanArray>() : nullptr;
    arrow::BooleanBuilder out;
    out.reserve(rows);
    for (int64_t i = 0; i < rows; ++i) {
      // decided has one entry per stored value of x, and a constant x stores a single one, so it
      // is read at r. The null test on x takes the batch row instead.
      const int64_t r = x.row(i);
      // The order of the tests matters. An empty list answers even for a NULL x, a NULL x comes
      // before any bound, and a settled answer comes before a NULL item: 5 > ANY over [3,NULL] is
      // true, while 2 gives NULL.
      if (items->length() == 0) {
        out.append(all_);
      } else if (x.is_null(i)) {
        out.append_null();
      } else if (d && d->is_valid(r) && d->value(r)) {
        out.append(!all_);
      } else if (item_null) {
        out.append_null();
      } else {
        out.append(all_);
      }
    }
    return out.finish();
  }

  Operator op_;
  bool all_;
  std::string name_;
  Signature sig_ = Signature::any(2);
};

// a @> b: every element of b is in a. A NULL element matches nothing, so a list b
// holding one is contained in no list; a NULL list gives NULL.
class ListContainsFn final : public ScalarUDF {
 public:
  std::string name() const override { return "@>"; }
  const Signature& signature() const override { return sig_; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 2) plan_err("@> takes two lists, got {} arguments", t.size());
    // Folds the element types of both sides from null, so an untyped NULL on one side takes the
    // type of the other. Both lists are then cast to the same type.
    DataTypePtr e = arrow::null();
    for (const auto& x : t) {
      if (x->id() != Type::Null && !is_list_type(x)) plan_err("@> and <@ compare lists, got {}", x->to_string());
      auto n = comparison_coercion(e, x->id() == Type::Null ? arrow::null() : x->element_type());
      if (!n) plan_err("@> and <@: no common element type of {} and {}", t[0]->to_string(), t[1]->to_string());
      e = n;
    }
    return {arrow::list(item_field(e)), arrow::list(item_field(e))};
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::boolean(); }
  ColumnarValue invoke(const ScalarFunctionArgs& in) const override {
    Args a = prepare_args(in);
    Arg hay = list_arg(a[0]), needles = list_arg(a[1]);
    auto e = comparison_coercion(hay->type()->element_type(), needles->type()->element_type());
    if (!e) exec_err("@> and <@: no common element type of {} and {}", hay->type()->to_string(), needles->type()->to_string());
    hay = cast_arg(hay, arrow::list(item_field(e)));
    needles = cast_arg(needles, arrow::list(item_field(e)));
    const auto& h = L(hay);
    const auto& n = L(needles);
    // Same element type and default options on both sides, so a key from one list can be looked up
    // among those of the other.
    auto hkeys = row_keys(h.values());
    auto nkeys = row_keys(n.values());
    arrow::BooleanBuilder out;
    // Holds views into hkeys and is refilled for each row. As a set it ignores repeats, so [1]
    // contains [1,1].
    std::unordered_set<std::string_view> present;
    for (int64_t i = 0; i < a.rows; ++i) {
      if (hay.is_null(i) || needles.is_null(i)) {
        out.append_null();
        continue;
      }
      int64_t hr = hay.row(i), nr = needles.row(i);
      present.clear();
      for (int64_t j = 0; j < h.value_length(hr); ++j) {
        int64_t p = h.value_offset(hr) + j;
        // Null elements are kept out of the set.
        if (h.values()->is_valid(p)) present.insert(hkeys.row(p));
      }
      // Stays true when the second list is empty, so every non-NULL list contains the empty one.
      // The loop stops at the first element that is missing or NULL.
      bool all = true;
      for (int64_t j = 0; j < n.value_length(nr) && all; ++j) {
        int64_t p = n.value_offset(nr) + j;
        all = n.values()->is_valid(p) && present.count(nkeys.row(p)) > 0;
      }
      out.append(all);
    }
    return finish_result(a, out.finish());
  }

 private:
  Signature sig_ = Signature::any(2);
};

}  // namespace

// Adds each function once with its aliases. Where one class serves two functions, the last
// constructor argument selects the behaviour: counting leaves, returning a position, or reading
// member names. The operators with ANY, ALL and @> are not added here; the two functions below
// hand them out.
void add_array_functions(ScalarList& out) {
  out.push_back(std::make_shared<MakeArrayFn>());
  out.push_back(std::make_shared<ArrayLengthFn>("array_length", std::vector<std::string>{"list_length"}, false));
  out.push_back(std::make_shared<ArrayLengthFn>("cardinality", std::vector<std::string>{}, true));
  out.push_back(std::make_shared<ArrayElementFn>());
  out.push_back(std::make_shared<ArraySliceFn>());
  out.push_back(std::make_shared<ArrayJoinFn>("array_append", std::vector<std::string>{"list_append", "array_push_back"},
                                              ArrayJoinFn::Kind::Append));
  out.push_back(std::make_shared<ArrayJoinFn>("array_prepend", std::vector<std::string>{"list_prepend", "array_push_front"},
                                              ArrayJoinFn::Kind::Prepend));
  out.push_back(std::make_shared<ArrayJoinFn>("array_concat", std::vector<std::string>{"array_cat", "list_concat"},
                                              ArrayJoinFn::Kind::Concat));
  out.push_back(std::make_shared<ArraySearchFn>("array_has", std::vector<std::string>{"array_contains", "list_has", "list_contains"}, false));
  out.push_back(std::make_shared<ArraySearchFn>("array_position", std::vector<std::string>{"array_indexof", "list_position"}, true));
  out.push_back(std::make_shared<ArrayDistinctFn>());
  out.push_back(std::make_shared<ArraySortFn>());
  out.push_back(std::make_shared<ArrayToStringFn>());
  out.push_back(std::make_shared<StructFn>(false));
  out.push_back(std::make_shared<StructFn>(true));
  out.push_back(std::make_shared<ArrowTypeofFn>());
}

std::shared_ptr<const ScalarUDF> quantified_comparison(Operator op, bool all) {
  // IS DISTINCT FROM and its negation never yield NULL, whereas the handling of NULL values and
  // items in QuantifiedCompareFn assumes a comparison that does, so they are refused along with
  // operators that are not comparisons.
  if (!is_comparison(op) || op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom)
    plan_err("{} cannot be used with ANY or ALL", operator_text(op));
  return std::make_shared<QuantifiedCompareFn>(op, all);
}

std::shared_ptr<const ScalarUDF> list_contains_all() {
  // One instance is shared by all callers, which works because it holds nothing but a fixed
  // signature. Initialization of a local static is thread-safe in C++.
  static const auto fn = std::make_shared<ListContainsFn>();
  return fn;
}

}  // namespace engine::functions
