// count, sum, avg, min and max: vectorized groups accumulators over typed value
// buffers, and single-group accumulators that can retract rows for sliding frames.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_set>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/accumulator.h"
#include "platform/engine/functions/builtin/aggregate_common.h"
#include "platform/engine/functions/builtin/families.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/decimal_arith.h"
#include "platform/runtime/memory.h"

namespace engine::functions {

std::vector<uint8_t> counted_rows(const arrow::ArrayVector& values, const arrow::BooleanArray* filter, int64_t n) {
  std::vector<uint8_t> ok(static_cast<size_t>(n), 1);
  for (const auto& v : values) {
    if (v->null_count() == 0) continue;
    for (int64_t i = 0; i < n; ++i)
      if (v->is_null(i)) ok[static_cast<size_t>(i)] = 0;
  }
  if (filter) {
    for (int64_t i = 0; i < n; ++i)
      if (filter->is_null(i) || !filter->value(i)) ok[static_cast<size_t>(i)] = 0;
  }
  return ok;
}

std::vector<ScalarValue> single_row(const arrow::ArrayVector& arrays) {
  std::vector<ScalarValue> out;
  for (const auto& a : arrays) out.push_back(ScalarValue::from_array(*a, 0));
  return out;
}

ScalarValue SingleGroup::evaluate() {
  auto a = g_->evaluate();
  if (a->length() == 0) return ScalarValue::null_of(result_type_);
  return ScalarValue::from_array(*a, 0);
}
std::vector<ScalarValue> SingleGroup::state() {
  auto s = g_->state();
  if (!s.empty() && s[0]->length() > 0) return single_row(s);
  std::vector<ScalarValue> out;
  for (const auto& f : state_fields_) out.push_back(ScalarValue::null_of(f->type()));
  return out;
}
void SingleGroup::update_batch(const arrow::ArrayVector& values) {
  int64_t n = values.empty() ? 0 : values[0]->length();
  g_->update_batch(values, std::vector<uint32_t>(static_cast<size_t>(n), 0), nullptr, 1);
}
void SingleGroup::merge_batch(const arrow::ArrayVector& states) {
  int64_t n = states.empty() ? 0 : states[0]->length();
  g_->merge_batch(states, std::vector<uint32_t>(static_cast<size_t>(n), 0), 1);
}

namespace {

// Whether `n` integers of magnitude at most `max_abs` sum within a signed 64-bit
// integer (then the sums add in 64 bits).
bool sums_fit_int64(uint64_t max_abs, int64_t n) {
  return max_abs == 0 || (max_abs <= static_cast<uint64_t>(INT64_MAX) &&
                          static_cast<uint64_t>(n) <= static_cast<uint64_t>(INT64_MAX) / max_abs);
}

using arrow::DataTypePtr;
using arrow::Int128;
using arrow::Type;

// Calls f with the typed value pointer of a numeric array.
template <class F>
bool visit_numeric(const arrow::Array& a, F&& f) {
  switch (a.type_id()) {
    case Type::Int8: f(a.as<arrow::Int8Array>().raw_values()); return true;
    case Type::Int16: f(a.as<arrow::Int16Array>().raw_values()); return true;
    case Type::Int32: f(a.as<arrow::Int32Array>().raw_values()); return true;
    case Type::Int64: f(a.as<arrow::Int64Array>().raw_values()); return true;
    case Type::UInt8: f(a.as<arrow::UInt8Array>().raw_values()); return true;
    case Type::UInt16: f(a.as<arrow::UInt16Array>().raw_values()); return true;
    case Type::UInt32: f(a.as<arrow::UInt32Array>().raw_values()); return true;
    case Type::UInt64: f(a.as<arrow::UInt64Array>().raw_values()); return true;
    case Type::Float32: f(a.as<arrow::Float32Array>().raw_values()); return true;
    case Type::Float64: f(a.as<arrow::Float64Array>().raw_values()); return true;
    default: return false;
  }
}

// Groups few enough for accumulators to keep four copies of their values on the
// stack while they fold a batch.
constexpr size_t kFewGroups = 32;

constexpr Int128 kMaxDecimal38 = static_cast<Int128>(10000000000000000000ULL) * static_cast<Int128>(10000000000000000000ULL) - 1;

// ---- count ------------------------------------------------------------------

class CountGroups final : public GroupsAccumulator {
 public:
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    if (total > counts_.capacity()) counts_.reserve(std::bit_ceil(total));
    counts_.resize(total, 0);
    bool all = filter == nullptr && std::all_of(values.begin(), values.end(), [](const auto& v) { return v->null_count() == 0; });
    if (all && total <= kFewGroups) {
      std::array<int64_t, 4 * kFewGroups> counts{};
      for (size_t i = 0; i < g.size(); ++i) ++counts[g[i] * 4 + (i & 3)];
      for (size_t k = 0; k < total; ++k) counts_[k] += counts[4 * k] + counts[4 * k + 1] + counts[4 * k + 2] + counts[4 * k + 3];
      return;
    }
    if (all) {
      for (uint32_t k : g) ++counts_[k];
      return;
    }
    auto ok = counted_rows(values, filter, static_cast<int64_t>(g.size()));
    for (size_t i = 0; i < g.size(); ++i) counts_[g[i]] += ok[i];
  }
  void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& g, size_t total) override {
    counts_.resize(total, 0);
    auto c = as_int64(states.at(0));
    const auto& v = c->as<arrow::Int64Array>();
    for (size_t i = 0; i < g.size(); ++i)
      if (v.is_valid(static_cast<int64_t>(i))) counts_[g[i]] += v.value(static_cast<int64_t>(i));
  }
  arrow::ArrayPtr evaluate() override {
    arrow::Int64Builder b;
    b.append_values(counts_);
    return b.finish();
  }
  arrow::ArrayVector state() override { return {evaluate()}; }
  size_t size() const override { return sizeof(*this) + counts_.capacity() * 8; }

 private:
  rt::PooledVector<int64_t> counts_;
};

class CountAcc final : public BuiltinAccumulator {
 public:
  void update_batch(const arrow::ArrayVector& values) override { fold(values, 1); }
  void retract_batch(const arrow::ArrayVector& values) override { fold(values, -1); }
  bool supports_retract_batch() const override { return true; }
  void merge_batch(const arrow::ArrayVector& states) override {
    auto c = as_int64(states.at(0));
    const auto& v = c->as<arrow::Int64Array>();
    for (int64_t i = 0; i < v.length(); ++i)
      if (v.is_valid(i)) count_ += v.value(i);
  }
  std::vector<ScalarValue> state() override { return {ScalarValue::int64(count_)}; }
  ScalarValue evaluate() override { return ScalarValue::int64(count_); }
  size_t size() const override { return sizeof(*this); }

 private:
  void fold(const arrow::ArrayVector& values, int sign) {
    if (values.empty()) return;
    auto ok = counted_rows(values, nullptr, values[0]->length());
    int64_t n = 0;
    for (auto x : ok) n += x;
    count_ += sign * n;
  }
  int64_t count_ = 0;
};

// COUNT(DISTINCT x...): the distinct rows' keys; the state lists the distinct
// values of a single argument.
class CountDistinctAcc final : public BuiltinAccumulator {
 public:
  explicit CountDistinctAcc(DataTypePtr type) : type_(std::move(type)), values_(arrow::make_builder(type_)) {}
  void update_batch(const arrow::ArrayVector& values) override {
    if (values.empty()) return;
    if (values.size() != 1) not_impl_err("COUNT(DISTINCT) over more than one argument");
    add(*values[0]);
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    const auto& l = states.at(0)->as<arrow::ListArray>();
    for (int64_t i = 0; i < l.length(); ++i)
      if (l.is_valid(i)) add(*l.value_slice(i));
  }
  std::vector<ScalarValue> state() override {
    auto v = values_->finish();
    for (int64_t i = 0; i < v->length(); ++i) values_->append_from(*v, i);
    return {ScalarValue::list(arrow::list(arrow::field("item", type_)), v)};
  }
  ScalarValue evaluate() override { return ScalarValue::int64(static_cast<int64_t>(seen_.size())); }
  size_t size() const override {
    size_t n = sizeof(*this);
    for (const auto& k : seen_) n += k.size() + 32;
    return n;
  }

 private:
  void add(const arrow::Array& v) {
    arrow::compute::RowConverter c({arrow::compute::SortField{v.type(), {}}});
    auto keys = c.convert_columns({arrow::make_array(v.data())});
    for (int64_t i = 0; i < v.length(); ++i) {
      if (v.is_null(i)) continue;
      if (seen_.emplace(keys.row(i)).second) values_->append_from(v, i);
    }
  }
  DataTypePtr type_;
  std::unique_ptr<arrow::ArrayBuilder> values_;
  std::unordered_set<std::string> seen_;
};

class CountFn final : public AggregateUDF {
 public:
  CountFn() : sig_(Signature::variadic_any()) {}
  // The SQL dialect takes these clauses on every built-in aggregate.
  bool supports_null_handling_clause() const override { return true; }
  bool is_ordered_set_aggregate() const override { return true; }
  std::string name() const override { return "count"; }
  const Signature& signature() const override { return sig_; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override { return t; }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::int64(); }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>&,
                                  const DataTypePtr&) const override {
    return {arrow::field(name + "[count]", arrow::int64())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& a) const override {
    if (a.is_distinct) return std::make_unique<CountDistinctAcc>(a.input_types.empty() ? arrow::null() : a.input_types[0]);
    return std::make_unique<CountAcc>();
  }
  bool groups_accumulator_supported(const AccumulatorArgs& a) const override { return !a.is_distinct; }
  std::unique_ptr<GroupsAccumulator> groups_accumulator(const AccumulatorArgs& a) const override {
    if (a.is_distinct) not_impl_err("GroupsAccumulator hasn't been implemented for COUNT(DISTINCT)");
    return std::make_unique<CountGroups>();
  }
  ScalarValue default_value(const DataTypePtr&) const override { return ScalarValue::int64(0); }
  bool nullable() const override { return false; }
  bool order_sensitive() const override { return false; }

 private:
  Signature sig_;
};

// ---- sum and avg ------------------------------------------------------------

enum class SumMode { Integer, Float, Decimal };

SumMode sum_mode(const DataTypePtr& t) {
  if (arrow::is_floating(t->id())) return SumMode::Float;
  if (arrow::is_decimal(t->id())) return SumMode::Decimal;
  return SumMode::Integer;
}

DataTypePtr sum_result(const DataTypePtr& t) {
  Type id = t->id();
  if (arrow::is_floating(id)) return arrow::float64();
  // Sums of decimals are exact and have all 38 digits to grow into; so have sums of
  // 64-bit integers, which pass the integers' range (as PostgreSQL's numeric sum of
  // bigint); narrower integers sum to BIGINT.
  if (arrow::is_decimal(id)) return arrow::decimal128(38, t->scale());
  if (id == Type::Int64 || id == Type::UInt64) return arrow::decimal128(38, 0);
  if (arrow::is_unsigned_integer(id)) return arrow::uint64();
  return arrow::int64();
}

// avg(decimal(p, s)) is decimal(p + 4, s + 4), rounded half away from zero from the
// exact sum and count. Past 38 digits the precision is 38 and the scale gives way,
// never below s, so the integer digits of the input (which bound the average)
// are kept.
DataTypePtr avg_result(const DataTypePtr& t) {
  if (arrow::is_decimal(t->id())) {
    int p = t->precision(), s = t->scale();
    if (p + 4 <= 38) return arrow::decimal128(p + 4, s + 4);
    return arrow::decimal128(38, std::clamp(38 - (p - s), std::min(s, 38), std::min(s + 4, 38)));
  }
  return arrow::float64();
}

DataTypePtr sum_state_type(const DataTypePtr& t) {
  switch (sum_mode(t)) {
    case SumMode::Float: return arrow::float64();
    case SumMode::Decimal: return arrow::decimal128(38, t->scale());
    case SumMode::Integer: return arrow::decimal128(38, 0);
  }
  return arrow::float64();
}

// Sums and counts of many groups; integers and decimals sum exactly in 128 bits.
class SumCore {
 public:
  explicit SumCore(DataTypePtr input) : input_(std::move(input)), mode_(sum_mode(input_)) {}
  void resize(size_t n) {
    if (n > count_.capacity()) {
      // Capacities of powers of two: the blocks of one query fit the next one's.
      size_t cap = std::bit_ceil(n);
      count_.reserve(cap);
      if (mode_ == SumMode::Float) {
        dsum_.reserve(cap);
      } else {
        isum_.reserve(cap);
      }
    }
    count_.resize(n, 0);
    if (mode_ == SumMode::Float) {
      dsum_.resize(n, 0.0);
    } else {
      isum_.resize(n, 0);
    }
  }
  size_t groups() const { return count_.size(); }
  // sign -1 takes rows back out (sliding frames). ok: which rows count; empty: all.
  void fold(const arrow::Array& v, const uint32_t* g, const std::vector<uint8_t>& ok, int sign) {
    int64_t n = v.length();
    const uint8_t* okp = ok.empty() ? nullptr : ok.data();
    auto skip = [okp](int64_t i) { return okp != nullptr && okp[i] == 0; };
    auto group = [g](int64_t i) -> size_t { return g ? g[i] : 0; };
    if (mode_ == SumMode::Decimal) {
      arrow::ArrayPtr d = v.type_id() == Type::Decimal128 ? arrow::make_array(v.data()) : arrow::compute::cast(v, arrow::decimal128(38, input_->scale()));
      const auto& x = d->as<arrow::Decimal128Array>();
      const uint8_t* raw = x.raw_values();
      // Values of at most 18 digits, or of a batch whose values all happen to fit,
      // fit in their low 64 bits, and no sum of fewer than 2^64 of them leaves 128
      // bits: no check per row.
      uint64_t max_abs = 0;
      bool narrow_type = d->type()->precision() <= 18;
      if (sign > 0 && (narrow_type || fits_64(raw, n, &max_abs))) {
        if (narrow_type) max_abs = pow10_u64(d->type()->precision());
        auto low = [raw](int64_t i) {
          int64_t v;
          std::memcpy(&v, raw + 16 * i, 8);
          return v;
        };
        if (g != nullptr && count_.size() <= kFewGroups) {
          // Few groups: four copies of each sum, one per row modulo 4, so that the
          // additions of successive rows of one group do not wait on each other;
          // in 64 bits when no sum of the batch can leave them.
          auto lanes = [&]<class Acc>() {
            std::array<Acc, 4 * kFewGroups> sums{};
            std::array<int64_t, 4 * kFewGroups> counts{};
            for (int64_t i = 0; i < n; ++i) {
              if (skip(i)) continue;
              size_t k = g[i] * 4 + static_cast<size_t>(i & 3);
              sums[k] += low(i);
              ++counts[k];
            }
            for (size_t k = 0; k < count_.size(); ++k) {
              add(isum_[k], Int128(sums[4 * k]) + sums[4 * k + 1] + sums[4 * k + 2] + sums[4 * k + 3]);
              count_[k] += counts[4 * k] + counts[4 * k + 1] + counts[4 * k + 2] + counts[4 * k + 3];
            }
          };
          if (sums_fit_int64(max_abs, n)) {
            lanes.template operator()<int64_t>();
          } else {
            lanes.template operator()<Int128>();
          }
          return;
        }
        for (int64_t i = 0; i < n; ++i) {
          if (skip(i)) continue;
          size_t k = group(i);
          isum_[k] += low(i);
          ++count_[k];
        }
        return;
      }
      for (int64_t i = 0; i < n; ++i) {
        if (skip(i)) continue;
        add(isum_[group(i)], sign < 0 ? -x.value(i) : x.value(i));
        count_[group(i)] += sign;
      }
      return;
    }
    bool done = visit_numeric(v, [&](const auto* raw) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(raw)>>;
      if constexpr (std::is_integral_v<T>) {
        if (mode_ == SumMode::Integer && sign > 0) {
          fold_integers(raw, n, g, okp);
          return;
        }
      }
      for (int64_t i = 0; i < n; ++i) {
        if (skip(i)) continue;
        size_t k = group(i);
        if (mode_ == SumMode::Float) {
          dsum_[k] += sign * static_cast<double>(raw[i]);
        } else {
          isum_[k] += sign * static_cast<Int128>(raw[i]);
        }
        count_[k] += sign;
      }
    });
    if (!done) {
      auto c = mode_ == SumMode::Float ? as_float64(arrow::make_array(v.data())) : as_int64(arrow::make_array(v.data()));
      fold(*c, g, ok, sign);
    }
  }
  // Adds integers (no row taken back out): for few groups (or none) in four copies of each sum,
  // one per row modulo 4, so that successive rows of one group do not wait on each
  // other, in 64 bits when no sum of the batch can leave them; else straight into
  // the 128-bit sums.
  template <class T>
  void fold_integers(const T* raw, int64_t n, const uint32_t* g, const uint8_t* okp) {
    auto skip = [okp](int64_t i) { return okp != nullptr && okp[i] == 0; };
    if (count_.size() <= kFewGroups) {
      uint64_t max_abs = 0;
      for (int64_t i = 0; i < n; ++i) {
        uint64_t a;
        if constexpr (std::is_signed_v<T>) {
          a = raw[i] < 0 ? uint64_t{0} - static_cast<uint64_t>(raw[i]) : static_cast<uint64_t>(raw[i]);
        } else {
          a = static_cast<uint64_t>(raw[i]);
        }
        max_abs = std::max(max_abs, a);
      }
      auto lanes = [&]<class Acc>() {
        std::array<Acc, 4 * kFewGroups> sums{};
        std::array<int64_t, 4 * kFewGroups> counts{};
        for (int64_t i = 0; i < n; ++i) {
          if (skip(i)) continue;
          size_t k = (g ? g[i] : 0) * 4 + static_cast<size_t>(i & 3);
          sums[k] += static_cast<Acc>(raw[i]);
          ++counts[k];
        }
        for (size_t k = 0; k < count_.size(); ++k) {
          isum_[k] += Int128(sums[4 * k]) + sums[4 * k + 1] + sums[4 * k + 2] + sums[4 * k + 3];
          count_[k] += counts[4 * k] + counts[4 * k + 1] + counts[4 * k + 2] + counts[4 * k + 3];
        }
      };
      if (sums_fit_int64(max_abs, n)) {
        lanes.template operator()<int64_t>();
      } else {
        lanes.template operator()<Int128>();
      }
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      if (skip(i)) continue;
      size_t k = g ? g[i] : 0;
      isum_[k] += static_cast<Int128>(raw[i]);
      ++count_[k];
    }
  }

  void merge(const arrow::ArrayVector& states, const std::vector<uint32_t>& g) {
    auto c = as_int64(states.at(1));
    const auto& cv = c->as<arrow::Int64Array>();
    const arrow::Array& s = *states.at(0);
    if (cv.null_count() == 0 && s.null_count() == 0 && cv.length() >= static_cast<int64_t>(g.size()) &&
        s.length() >= static_cast<int64_t>(g.size())) {
      // States without nulls: read in place.
      const int64_t* counts = cv.raw_values();
      if (mode_ == SumMode::Float && s.type_id() == Type::Float64) {
        const double* sums = s.as<arrow::Float64Array>().raw_values();
        for (size_t i = 0; i < g.size(); ++i) {
          count_[g[i]] += counts[i];
          dsum_[g[i]] += sums[i];
        }
        return;
      }
      if (mode_ != SumMode::Float && s.type_id() == Type::Decimal128) {
        const uint8_t* raw = s.as<arrow::Decimal128Array>().raw_values();
        for (size_t i = 0; i < g.size(); ++i) {
          Int128 v;
          std::memcpy(&v, raw + 16 * i, 16);
          count_[g[i]] += counts[i];
          add(isum_[g[i]], v);
        }
        return;
      }
    }
    for (size_t i = 0; i < g.size(); ++i) {
      auto r = static_cast<int64_t>(i);
      if (cv.is_null(r) || s.is_null(r)) continue;
      count_[g[i]] += cv.value(r);
      if (mode_ == SumMode::Float) {
        dsum_[g[i]] += s.as<arrow::Float64Array>().value(r);
      } else {
        add(isum_[g[i]], s.as<arrow::Decimal128Array>().value(r));
      }
    }
  }
  arrow::ArrayVector state() const {
    arrow::Int64Builder c;
    c.append_values(count_);
    if (mode_ == SumMode::Float) {
      arrow::Float64Builder s;
      s.append_values(dsum_);
      return {s.finish(), c.finish()};
    }
    // The sums' bytes as they lie: 128-bit little-endian values, as the column holds them.
    auto n = static_cast<int64_t>(isum_.size());
    auto values = arrow::Buffer::allocate(16 * n);
    if (n > 0) std::memcpy(values->mutable_data(), isum_.data(), static_cast<size_t>(16 * n));
    auto sums = arrow::make_array(arrow::ArrayData::make(sum_state_type(input_), n, {nullptr, values}, 0));
    return {sums, c.finish()};
  }
  arrow::ArrayPtr sum(const DataTypePtr& result, const std::string& fn) const {
    size_t n = count_.size();
    if (mode_ == SumMode::Float) {
      arrow::Float64Builder b;
      for (size_t i = 0; i < n; ++i) {
        if (count_[i] == 0) {
          b.append_null();
        } else {
          b.append(dsum_[i]);
        }
      }
      return cast_result(b.finish(), result);
    }
    if (mode_ == SumMode::Decimal || result->id() == Type::Decimal128) {
      Int128 lim = 1;
      for (int k = 0; k < result->precision(); ++k) lim *= 10;
      bool plain = true;
      for (size_t i = 0; i < n && plain; ++i) plain = count_[i] != 0 && isum_[i] < lim && isum_[i] > -lim;
      if (plain) {
        // No group without rows and every sum in range: the sums' bytes as they lie
        // (128-bit little-endian values) are the column's, without a builder's
        // append per group.
        auto len = static_cast<int64_t>(n);
        auto values = arrow::Buffer::allocate(16 * len);
        if (n > 0) std::memcpy(values->mutable_data(), isum_.data(), 16 * n);
        return arrow::make_array(arrow::ArrayData::make(result, len, {nullptr, values}, 0));
      }
      arrow::Decimal128Builder b(result);
      for (size_t i = 0; i < n; ++i) {
        if (count_[i] == 0) {
          b.append_null();
          continue;
        }
        if (isum_[i] >= lim || isum_[i] <= -lim) exec_err("Arithmetic overflow: {} of {} overflows {}", fn, input_->to_string(), result->to_string());
        b.append(isum_[i]);
      }
      return b.finish();
    }
    bool unsigned_result = result->id() == Type::UInt64;
    arrow::Int64Builder sb;
    arrow::UInt64Builder ub;
    for (size_t i = 0; i < n; ++i) {
      if (count_[i] == 0) {
        if (unsigned_result) {
          ub.append_null();
        } else {
          sb.append_null();
        }
        continue;
      }
      Int128 v = isum_[i];
      if (unsigned_result) {
        if (v < 0 || v > static_cast<Int128>(std::numeric_limits<uint64_t>::max())) {
          exec_err("Arithmetic overflow: {} of {} overflows UInt64", fn, input_->to_string());
        }
        ub.append(static_cast<uint64_t>(v));
      } else {
        if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
          exec_err("Arithmetic overflow: {} of {} overflows Int64", fn, input_->to_string());
        }
        sb.append(static_cast<int64_t>(v));
      }
    }
    return cast_result(unsigned_result ? ub.finish() : sb.finish(), result);
  }
  arrow::ArrayPtr avg(const DataTypePtr& result) const {
    size_t n = count_.size();
    if (mode_ == SumMode::Decimal) {
      // The exact sum brought to the result scale and divided by the count,
      // rounding half away from zero (with a wider intermediate where needed).
      arrow::Decimal128Builder b(result);
      for (size_t i = 0; i < n; ++i) {
        if (count_[i] == 0) {
          b.append_null();
          continue;
        }
        Int128 q = 0;
        if (decimal_scale_div(isum_[i], result->scale() - input_->scale(), count_[i], result->precision(), &q) !=
            DecimalStatus::Ok) {
          exec_err("Arithmetic overflow: avg of {} overflows {}", input_->to_string(), result->to_string());
        }
        b.append(q);
      }
      return b.finish();
    }
    arrow::Float64Builder b;
    for (size_t i = 0; i < n; ++i) {
      if (count_[i] == 0) {
        b.append_null();
      } else if (mode_ == SumMode::Float) {
        b.append(dsum_[i] / static_cast<double>(count_[i]));
      } else {
        b.append(static_cast<double>(isum_[i]) / static_cast<double>(count_[i]));
      }
    }
    return cast_result(b.finish(), result);
  }
  size_t bytes() const { return count_.capacity() * 8 + isum_.capacity() * 16 + dsum_.capacity() * 8; }

 private:
  // Whether each of n 128-bit values is its low 64 bits sign-extended; *max_abs:
  // the largest magnitude among them.
  static bool fits_64(const uint8_t* raw, int64_t n, uint64_t* max_abs) {
    bool fit = true;
    uint64_t most = 0;
    for (int64_t i = 0; i < n; ++i) {
      int64_t lo, hi;
      std::memcpy(&lo, raw + 16 * i, 8);
      std::memcpy(&hi, raw + 16 * i + 8, 8);
      fit &= hi == (lo >> 63);
      uint64_t mag = lo < 0 ? uint64_t{0} - static_cast<uint64_t>(lo) : static_cast<uint64_t>(lo);
      most = std::max(most, mag);
    }
    *max_abs = most;
    return fit;
  }
  // 10^p for p <= 18 (at least the magnitude of every value of p digits).
  static uint64_t pow10_u64(int p) {
    uint64_t v = 1;
    for (int k = 0; k < p; ++k) v *= 10;
    return v;
  }
  // Exact 128-bit accumulation; a sum past 128 bits is past every decimal too.
  void add(Int128& acc, Int128 v) const {
    if (__builtin_add_overflow(acc, v, &acc)) {
      exec_err("Arithmetic overflow: sum of {} overflows 128 bits", input_->to_string());
    }
  }

  DataTypePtr input_;
  SumMode mode_;
  // Per group; large ones from the runtime's pool of kept blocks.
  rt::PooledVector<int64_t> count_;
  rt::PooledVector<Int128> isum_;
  rt::PooledVector<double> dsum_;
};

class SumGroups final : public GroupsAccumulator {
 public:
  SumGroups(DataTypePtr input, DataTypePtr result, bool avg, std::string name)
      : core_(std::move(input)), result_(std::move(result)), avg_(avg), name_(std::move(name)) {}
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    core_.resize(total);
    bool all = filter == nullptr && values.at(0)->null_count() == 0;
    core_.fold(*values.at(0), g.data(),
               all ? std::vector<uint8_t>{} : counted_rows(values, filter, static_cast<int64_t>(g.size())), 1);
  }
  void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& g, size_t total) override {
    core_.resize(total);
    core_.merge(states, g);
  }
  arrow::ArrayPtr evaluate() override { return avg_ ? core_.avg(result_) : core_.sum(result_, name_); }
  arrow::ArrayVector state() override { return core_.state(); }
  size_t size() const override { return sizeof(*this) + core_.bytes(); }

 private:
  SumCore core_;
  DataTypePtr result_;
  bool avg_;
  std::string name_;
};

class SumAcc final : public BuiltinAccumulator {
 public:
  SumAcc(DataTypePtr input, DataTypePtr result, bool avg, std::string name)
      : core_(std::move(input)), result_(std::move(result)), avg_(avg), name_(std::move(name)) {
    core_.resize(1);
  }
  void update_batch(const arrow::ArrayVector& values) override { fold(values, 1); }
  void retract_batch(const arrow::ArrayVector& values) override { fold(values, -1); }
  bool supports_retract_batch() const override { return true; }
  void merge_batch(const arrow::ArrayVector& states) override {
    core_.merge(states, std::vector<uint32_t>(static_cast<size_t>(states.at(0)->length()), 0));
  }
  std::vector<ScalarValue> state() override { return single_row(core_.state()); }
  ScalarValue evaluate() override {
    return ScalarValue::from_array(*(avg_ ? core_.avg(result_) : core_.sum(result_, name_)), 0);
  }
  size_t size() const override { return sizeof(*this) + core_.bytes(); }

 private:
  void fold(const arrow::ArrayVector& values, int sign) {
    const auto& v = *values.at(0);
    core_.fold(v, nullptr, counted_rows({values[0]}, nullptr, v.length()), sign);
  }
  SumCore core_;
  DataTypePtr result_;
  bool avg_;
  std::string name_;
};

class SumAvgFn final : public AggregateUDF {
 public:
  explicit SumAvgFn(bool avg) : avg_(avg), sig_(Signature::numeric(1)) {}
  // The SQL dialect takes these clauses on every built-in aggregate.
  bool supports_null_handling_clause() const override { return true; }
  bool is_ordered_set_aggregate() const override { return true; }
  std::string name() const override { return avg_ ? "avg" : "sum"; }
  std::vector<std::string> aliases() const override {
    if (avg_) return {"mean"};
    return {};
  }
  const Signature& signature() const override { return sig_; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 1) plan_err("{} function requires 1 argument, got {}", name(), t.size());
    if (t[0]->id() == Type::Null) return {arrow::int64()};
    if (!is_sql_numeric(t[0])) {
      plan_err("Failed to coerce arguments to satisfy a call to '{}' function: coercion from {} to the signature "
               "failed.", name(), t[0]->to_string());
    }
    if (t[0]->id() == Type::Float16) return {arrow::float32()};
    if (t[0]->id() == Type::Decimal256) return {arrow::decimal128(38, std::min(38, t[0]->scale()))};
    return t;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    return avg_ ? avg_result(t.at(0)) : sum_result(t.at(0));
  }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>& t,
                                  const DataTypePtr&) const override {
    return {arrow::field(name + "[sum]", sum_state_type(t.at(0))), arrow::field(name + "[count]", arrow::int64())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& a) const override {
    DataTypePtr ret = a.return_type ? a.return_type : return_type(a.input_types);
    if (a.is_distinct) return distinct_accumulator(a.input_types.at(0), ret);
    return std::make_unique<SumAcc>(a.input_types.at(0), ret, avg_, name());
  }
  bool groups_accumulator_supported(const AccumulatorArgs& a) const override { return !a.is_distinct; }
  std::unique_ptr<GroupsAccumulator> groups_accumulator(const AccumulatorArgs& a) const override {
    if (a.is_distinct) not_impl_err("GroupsAccumulator hasn't been implemented for {}(DISTINCT)", name());
    DataTypePtr ret = a.return_type ? a.return_type : return_type(a.input_types);
    return std::make_unique<SumGroups>(a.input_types.at(0), ret, avg_, name());
  }
  bool order_sensitive() const override { return false; }

 private:
  std::unique_ptr<Accumulator> distinct_accumulator(const DataTypePtr& input, const DataTypePtr& ret) const;
  bool avg_;
  Signature sig_;
};

// SUM/AVG(DISTINCT x): the distinct values, folded at the end.
class DistinctSumAcc final : public BuiltinAccumulator {
 public:
  DistinctSumAcc(DataTypePtr input, DataTypePtr ret, bool avg, std::string name)
      : input_(input), ret_(std::move(ret)), avg_(avg), name_(std::move(name)), distinct_(std::move(input)) {}
  void update_batch(const arrow::ArrayVector& values) override { distinct_.update_batch(values); }
  void merge_batch(const arrow::ArrayVector& states) override { distinct_.merge_batch(states); }
  std::vector<ScalarValue> state() override { return distinct_.state(); }
  ScalarValue evaluate() override {
    auto st = distinct_.state();
    SumAcc s(input_, ret_, avg_, name_);
    s.update_batch({st[0].array_value()->as<arrow::ListArray>().value_slice(0)});
    return s.evaluate();
  }
  size_t size() const override { return sizeof(*this) + distinct_.size(); }

 private:
  DataTypePtr input_, ret_;
  bool avg_;
  std::string name_;
  CountDistinctAcc distinct_;
};

std::unique_ptr<Accumulator> SumAvgFn::distinct_accumulator(const DataTypePtr& input, const DataTypePtr& ret) const {
  return std::make_unique<DistinctSumAcc>(input, ret, avg_, name());
}

// ---- min and max --------------------------------------------------------------

enum class Storage { I64, U64, F64, I128, Bytes, Generic };

Storage storage_of(const DataTypePtr& t) {
  Type id = t->id();
  if (arrow::is_signed_integer(id) || id == Type::Boolean || id == Type::Date32 || id == Type::Date64 ||
      id == Type::Time32 || id == Type::Time64 || id == Type::Timestamp || id == Type::Duration) {
    return Storage::I64;
  }
  if (arrow::is_unsigned_integer(id)) return Storage::U64;
  if (arrow::is_floating(id)) return Storage::F64;
  if (id == Type::Decimal128) return Storage::I128;
  if (id == Type::Utf8 || id == Type::LargeUtf8 || id == Type::Utf8View || id == Type::Binary || id == Type::LargeBinary ||
      id == Type::BinaryView) {
    return Storage::Bytes;
  }
  return Storage::Generic;
}

// IEEE total order with every NaN above every number: max() of a column holding
// NaN is NaN, as in PostgreSQL.
inline bool f_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

class MinMaxGroups final : public GroupsAccumulator {
 public:
  MinMaxGroups(DataTypePtr type, bool is_max) : type_(std::move(type)), max_(is_max), st_(storage_of(type_)) {}
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    resize(total);
    fold(*values.at(0), g, counted_rows({values[0]}, filter, static_cast<int64_t>(g.size())));
  }
  void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& g, size_t total) override {
    resize(total);
    fold(*states.at(0), g, counted_rows({states[0]}, nullptr, static_cast<int64_t>(g.size())));
  }
  arrow::ArrayPtr evaluate() override {
    size_t n = set_.size();
    switch (st_) {
      case Storage::I64: return finish_numeric<int64_t, arrow::Int64Builder>(i64_);
      case Storage::U64: return finish_numeric<uint64_t, arrow::UInt64Builder>(u64_);
      case Storage::F64: return finish_numeric<double, arrow::Float64Builder>(f64_);
      case Storage::I128: {
        arrow::Decimal128Builder b(type_);
        for (size_t i = 0; i < n; ++i) {
          if (set_[i]) {
            b.append(i128_[i]);
          } else {
            b.append_null();
          }
        }
        return b.finish();
      }
      case Storage::Bytes: {
        bool bin = arrow::is_binary_like(type_->id());
        arrow::StringBuilder sb;
        arrow::BinaryBuilder bb;
        for (size_t i = 0; i < n; ++i) {
          if (set_[i]) {
            bin ? bb.append(bytes_[i]) : sb.append(bytes_[i]);
          } else {
            bin ? bb.append_null() : sb.append_null();
          }
        }
        return cast_result(bin ? bb.finish() : sb.finish(), type_);
      }
      case Storage::Generic: {
        auto b = arrow::make_builder(type_);
        for (size_t i = 0; i < n; ++i) {
          auto a = generic_[i].to_array(1);
          b->append_from(*a, 0);
        }
        return b->finish();
      }
    }
    return nullptr;
  }
  arrow::ArrayVector state() override { return {evaluate()}; }
  size_t size() const override {
    size_t n = sizeof(*this) + set_.capacity() + i64_.capacity() * 8 + u64_.capacity() * 8 + f64_.capacity() * 8 +
               i128_.capacity() * 16 + generic_.capacity() * sizeof(ScalarValue);
    for (const auto& s : bytes_) n += sizeof(s) + s.capacity();
    return n;
  }

 private:
  template <class T, class B>
  arrow::ArrayPtr finish_numeric(const std::vector<T>& v) {
    B b;
    for (size_t i = 0; i < set_.size(); ++i) {
      if (set_[i]) {
        b.append(v[i]);
      } else {
        b.append_null();
      }
    }
    arrow::compute::CastOptions o;
    o.safe = false;
    auto a = b.finish();
    return a->type()->equals(*type_) ? a : arrow::compute::cast(*a, type_, o);
  }
  void resize(size_t n) {
    set_.resize(n, 0);
    switch (st_) {
      case Storage::I64: i64_.resize(n); break;
      case Storage::U64: u64_.resize(n); break;
      case Storage::F64: f64_.resize(n); break;
      case Storage::I128: i128_.resize(n); break;
      case Storage::Bytes: bytes_.resize(n); break;
      case Storage::Generic: generic_.resize(n, ScalarValue::null_of(type_)); break;
    }
  }
  template <class T, class Less>
  void fold_typed(const T* raw, std::vector<T>& acc, const std::vector<uint32_t>& g, const std::vector<uint8_t>& ok,
                  Less less) {
    for (size_t i = 0; i < g.size(); ++i) {
      if (!ok[i]) continue;
      uint32_t k = g[i];
      T v = raw[i];
      if (!set_[k] || (max_ ? less(acc[k], v) : less(v, acc[k]))) {
        acc[k] = v;
        set_[k] = 1;
      }
    }
  }
  void fold(const arrow::Array& in, const std::vector<uint32_t>& g, const std::vector<uint8_t>& ok) {
    arrow::ArrayPtr v = arrow::make_array(in.data());
    auto lt = [](auto a, auto b) { return a < b; };
    switch (st_) {
      case Storage::I64: {
        auto x = as_int64(v);
        fold_typed(x->as<arrow::Int64Array>().raw_values(), i64_, g, ok, lt);
        break;
      }
      case Storage::U64: {
        auto x = v->type_id() == Type::UInt64 ? v : arrow::compute::cast(*v, arrow::uint64());
        fold_typed(x->as<arrow::UInt64Array>().raw_values(), u64_, g, ok, lt);
        break;
      }
      case Storage::F64: {
        auto x = as_float64(v);
        fold_typed(x->as<arrow::Float64Array>().raw_values(), f64_, g, ok, f_less);
        break;
      }
      case Storage::I128: {
        const auto& x = v->as<arrow::Decimal128Array>();
        for (size_t i = 0; i < g.size(); ++i) {
          if (!ok[i]) continue;
          Int128 val = x.value(static_cast<int64_t>(i));
          uint32_t k = g[i];
          if (!set_[k] || (max_ ? i128_[k] < val : val < i128_[k])) {
            i128_[k] = val;
            set_[k] = 1;
          }
        }
        break;
      }
      case Storage::Bytes: {
        auto x = as_utf8(v);
        const auto& s = x->as<arrow::StringArray>();
        for (size_t i = 0; i < g.size(); ++i) {
          if (!ok[i]) continue;
          std::string_view val = s.value(static_cast<int64_t>(i));
          uint32_t k = g[i];
          if (!set_[k] || (max_ ? std::string_view(bytes_[k]) < val : val < std::string_view(bytes_[k]))) {
            bytes_[k].assign(val);
            set_[k] = 1;
          }
        }
        break;
      }
      case Storage::Generic: {
        for (size_t i = 0; i < g.size(); ++i) {
          if (!ok[i]) continue;
          auto val = ScalarValue::from_array(*v, static_cast<int64_t>(i));
          uint32_t k = g[i];
          if (!set_[k]) {
            generic_[k] = std::move(val);
            set_[k] = 1;
            continue;
          }
          auto c = val.compare(generic_[k]);
          if (!c) exec_err("{} is not supported for type {}", max_ ? "max" : "min", type_->to_string());
          if ((max_ && *c > 0) || (!max_ && *c < 0)) generic_[k] = std::move(val);
        }
        break;
      }
    }
  }

  DataTypePtr type_;
  bool max_;
  Storage st_;
  std::vector<uint8_t> set_;
  std::vector<int64_t> i64_;
  std::vector<uint64_t> u64_;
  std::vector<double> f64_;
  std::vector<Int128> i128_;
  std::vector<std::string> bytes_;
  std::vector<ScalarValue> generic_;
};

// Keys of min/max over a sliding window frame, one policy per storage: how a column
// is read and how two keys compare (the order MinMaxGroups uses).
struct I64Keys {
  using Key = int64_t;
  static arrow::ArrayPtr prepare(const arrow::ArrayPtr& v) { return as_int64(v); }
  static Key at(const arrow::Array& a, int64_t i) { return a.as<arrow::Int64Array>().value(i); }
  static bool less(Key a, Key b) { return a < b; }
};
struct U64Keys {
  using Key = uint64_t;
  static arrow::ArrayPtr prepare(const arrow::ArrayPtr& v) {
    return v->type_id() == Type::UInt64 ? v : arrow::compute::cast(*v, arrow::uint64());
  }
  static Key at(const arrow::Array& a, int64_t i) { return a.as<arrow::UInt64Array>().value(i); }
  static bool less(Key a, Key b) { return a < b; }
};
struct F64Keys {
  using Key = double;
  static arrow::ArrayPtr prepare(const arrow::ArrayPtr& v) { return as_float64(v); }
  static Key at(const arrow::Array& a, int64_t i) { return a.as<arrow::Float64Array>().value(i); }
  static bool less(Key a, Key b) { return f_less(a, b); }
};
struct I128Keys {
  using Key = Int128;
  static arrow::ArrayPtr prepare(const arrow::ArrayPtr& v) { return v; }
  static Key at(const arrow::Array& a, int64_t i) { return a.as<arrow::Decimal128Array>().value(i); }
  static bool less(Key a, Key b) { return a < b; }
};
struct BytesKeys {
  using Key = std::string_view;  // into the prepared column, which the entry keeps
  static arrow::ArrayPtr prepare(const arrow::ArrayPtr& v) { return as_utf8(v); }
  static Key at(const arrow::Array& a, int64_t i) { return a.as<arrow::StringArray>().value(i); }
  static bool less(Key a, Key b) { return a < b; }
};
struct GenericKeys {
  using Key = ScalarValue;
  static arrow::ArrayPtr prepare(const arrow::ArrayPtr& v) { return v; }
  static Key at(const arrow::Array& a, int64_t i) { return ScalarValue::from_array(a, i); }
  static bool less(const Key& a, const Key& b) {
    auto c = a.compare(b);
    if (!c) exec_err("min/max is not supported for type {}", a.data_type()->to_string());
    return *c < 0;
  }
};

// min or max over a window frame whose start moves with the current row. A deque
// holds, in arrival order, the rows that may still become the extreme: each is
// strictly better than every row after it, so the front is the answer; a new row
// first drops the rows at the back it is at least as good as. Rows leave in the
// order they came (the frame's start moves forward), so a retract of n rows drops
// the entries among the n oldest rows. Each row enters and leaves once.
template <class Keys>
class SlidingMinMaxAcc final : public BuiltinAccumulator {
 public:
  SlidingMinMaxAcc(DataTypePtr type, bool is_max) : type_(std::move(type)), max_(is_max) {}
  void update_batch(const arrow::ArrayVector& values) override {
    const auto& v = values.at(0);
    auto keys = Keys::prepare(v);
    for (int64_t i = 0; i < v->length(); ++i, ++added_) {
      if (v->is_null(i)) continue;
      auto k = Keys::at(*keys, i);
      while (!rows_.empty() && at_least_as_good(k, rows_.back().key)) rows_.pop_back();
      rows_.push_back(Entry{added_, std::move(k), v, keys, i});
    }
  }
  void retract_batch(const arrow::ArrayVector& values) override {
    removed_ += values.at(0)->length();
    if (removed_ > added_) internal_err("min/max: more rows retracted than were added");
    while (!rows_.empty() && rows_.front().seq < removed_) rows_.pop_front();
  }
  bool supports_retract_batch() const override { return true; }
  void merge_batch(const arrow::ArrayVector& states) override { update_batch(states); }
  std::vector<ScalarValue> state() override { return {evaluate()}; }
  ScalarValue evaluate() override {
    if (rows_.empty()) return ScalarValue::null_of(type_);
    const auto& e = rows_.front();
    auto s = ScalarValue::from_array(*e.column, e.row);
    return s.data_type()->equals(*type_) ? s : s.cast_to(type_);
  }
  size_t size() const override { return sizeof(*this) + rows_.size() * sizeof(Entry); }

 private:
  struct Entry {
    int64_t seq;  // position among all rows added
    typename Keys::Key key;
    arrow::ArrayPtr column;  // the row's value as given
    arrow::ArrayPtr keys;    // the column the key was read from
    int64_t row;
  };
  bool at_least_as_good(const typename Keys::Key& k, const typename Keys::Key& other) const {
    return max_ ? !Keys::less(k, other) : !Keys::less(other, k);
  }
  DataTypePtr type_;
  bool max_;
  std::deque<Entry> rows_;
  int64_t added_ = 0;
  int64_t removed_ = 0;
};

class MinMaxFn final : public AggregateUDF {
 public:
  explicit MinMaxFn(bool is_max) : max_(is_max), sig_(Signature::any(1)) {}
  // The SQL dialect takes these clauses on every built-in aggregate.
  bool supports_null_handling_clause() const override { return true; }
  bool is_ordered_set_aggregate() const override { return true; }
  std::optional<bool> is_descending() const override { return max_; }
  std::string name() const override { return max_ ? "max" : "min"; }
  const Signature& signature() const override { return sig_; }
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() != 1) plan_err("{} function requires 1 argument, got {}", name(), t.size());
    if (t[0]->id() == Type::Dictionary) return {t[0]->value_type()};
    if (t[0]->id() == Type::Utf8View) return {arrow::utf8()};
    if (t[0]->id() == Type::BinaryView) return {arrow::binary()};
    return t;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return coerce_types(t)[0]; }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>&,
                                  const DataTypePtr& ret) const override {
    return {arrow::field(name + (max_ ? "[max]" : "[min]"), ret)};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& a) const override {
    DataTypePtr ret = a.return_type ? a.return_type : return_type(a.input_types);
    return std::make_unique<SingleGroup>(groups_accumulator(a), ret, state_fields(a.name, a.input_types, ret));
  }
  bool groups_accumulator_supported(const AccumulatorArgs&) const override { return true; }
  std::unique_ptr<GroupsAccumulator> groups_accumulator(const AccumulatorArgs& a) const override {
    return std::make_unique<MinMaxGroups>(a.return_type ? a.return_type : return_type(a.input_types), max_);
  }
  std::unique_ptr<Accumulator> create_sliding_accumulator(const AccumulatorArgs& a) const override {
    DataTypePtr t = a.return_type ? a.return_type : return_type(a.input_types);
    switch (storage_of(t)) {
      case Storage::I64: return std::make_unique<SlidingMinMaxAcc<I64Keys>>(t, max_);
      case Storage::U64: return std::make_unique<SlidingMinMaxAcc<U64Keys>>(t, max_);
      case Storage::F64: return std::make_unique<SlidingMinMaxAcc<F64Keys>>(t, max_);
      case Storage::I128: return std::make_unique<SlidingMinMaxAcc<I128Keys>>(t, max_);
      case Storage::Bytes: return std::make_unique<SlidingMinMaxAcc<BytesKeys>>(t, max_);
      case Storage::Generic: return std::make_unique<SlidingMinMaxAcc<GenericKeys>>(t, max_);
    }
    return accumulator(a);
  }
  bool order_sensitive() const override { return false; }

 private:
  bool max_;
  Signature sig_;
};

}  // namespace

void add_aggregate_functions(AggregateList& out) {
  out.push_back(std::make_shared<CountFn>());
  out.push_back(std::make_shared<SumAvgFn>(false));
  out.push_back(std::make_shared<SumAvgFn>(true));
  out.push_back(std::make_shared<MinMaxFn>(false));
  out.push_back(std::make_shared<MinMaxFn>(true));
}

}  // namespace engine::functions
