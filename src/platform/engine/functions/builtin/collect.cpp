// Aggregates that keep their rows: median and percentiles (linear interpolation
// between the two nearest ranks, or the nearest rank at or above for percentile_disc,
// which takes any sortable type), array_agg, string_agg; approx_distinct over a
// HyperLogLog sketch; approx_percentile_cont over a t-digest.

#include <algorithm>
#include <bit>
#include <limits>
#include <numbers>
#include <cmath>
#include <unordered_set>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/aggregate_common.h"
#include "platform/engine/functions/builtin/families.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/kernels.h"

namespace engine::functions {

namespace {

using arrow::DataTypePtr;
using arrow::Type;

// The percentile and t-digest accumulators build their list states with this type and their
// state_fields declare it, so the declared and the produced state types stay the same.
DataTypePtr float_list() { return arrow::list(arrow::field("item", arrow::float64())); }

// ---- median and percentiles ---------------------------------------------------

// Reads the constant percentile of a call (or of merged states) into `p`: within
// [0, 1] and the same in every row.
void read_percentile(const arrow::ArrayPtr& col, std::optional<double>& p, const std::string& fn) {
  // The cast lets integer and other numeric columns serve as the percentile. Nothing is done for
  // an empty column, so `p` keeps whatever it held before.
  auto f = as_float64(col);
  const auto& v = f->as<arrow::Float64Array>();
  for (int64_t i = 0; i < v.length(); ++i) {
    // A partial state that saw no percentile carries a null here, so nulls are passed over and the
    // first real value decides.
    if (v.is_null(i)) continue;
    double x = v.value(i);
    // The test is written as a negation so that NaN is refused as well: NaN fails both
    // comparisons, while `x < 0 || x > 1` would let it through.
    if (!(x >= 0.0 && x <= 1.0)) exec_err("Percentile value must be between 0.0 and 1.0 inclusive, {} is invalid", x);
    // Rows of 0.5, null, 0.5 leave `p` at 0.5; a 0.9 after them raises the error. A value already
    // in `p` from an earlier call counts too, which is how merged states are held to one
    // percentile.
    if (p && *p != x) exec_err("{}: the percentile must be the same for every row", fn);
    p = x;
  }
}

// Keeps each non-null value as a double and does the real work in evaluate(), so memory grows with
// the rows of the group. States carry the raw values, and merging is plain concatenation: the
// order in which states arrive doesn't matter because evaluate() sorts.
class PercentileAcc final : public BuiltinAccumulator {
 public:
  PercentileAcc(std::string name, std::optional<double> fixed) : name_(std::move(name)), p_(fixed) {}
  void update_batch(const arrow::ArrayVector& values) override {
    auto x = as_float64(values.at(0));
    const auto& v = x->as<arrow::Float64Array>();
    for (int64_t i = 0; i < v.length(); ++i)
      if (v.is_valid(i)) values_.push_back(v.value(i));
    // For median `p_` is set by the constructor, so this branch is never taken. Otherwise the
    // percentile is taken from the second argument, and it stays unset while that column holds
    // only nulls.
    if (!p_ && values.size() > 1) read_percentile(values[1], p_, name_);
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    const auto& l = states.at(0)->as<arrow::ListArray>();
    for (int64_t i = 0; i < l.length(); ++i) {
      if (l.is_null(i)) continue;
      auto row = as_float64(l.value_slice(i));
      const auto& v = row->as<arrow::Float64Array>();
      for (int64_t j = 0; j < v.length(); ++j)
        if (v.is_valid(j)) values_.push_back(v.value(j));
    }
    // The state of median has just the value list. The size test and the preset `p_` both keep
    // this line from reaching for a second column.
    if (!p_ && states.size() > 1) read_percentile(states[1], p_, name_);
  }
  std::vector<ScalarValue> state() override {
    arrow::Float64Builder b;
    b.append_values(values_);
    std::vector<ScalarValue> s{ScalarValue::list(float_list(), b.finish())};
    // The number of states must match PercentileFn::state_fields, which leaves out the percentile
    // column on the same condition, the name being "median".
    if (!fixed_percentile()) s.push_back(ScalarValue::float64(p_));
    return s;
  }
  ScalarValue evaluate() override {
    // A group without non-null values, or without a percentile, gives null. The check also guards
    // the subtraction below, where size() - 1 would wrap around for an empty vector.
    if (values_.empty() || !p_) return ScalarValue::float64(std::nullopt);
    // Plain `<` on doubles is not a strict weak ordering once NaN is present, and std::sort
    // requires one. Here NaN counts as greater than every number and equal to other NaNs, so NaNs
    // gather at the end and affect the high percentiles first.
    std::sort(values_.begin(), values_.end(), [](double a, double b) {
      if (std::isnan(a)) return false;
      if (std::isnan(b)) return true;
      return a < b;
    });
    // The position is a fractional rank over n - 1 gaps. For 10, 20, 30, 40 and p = 0.25, idx is
    // 0.75, lo is 0, hi is 1, and the result is 10 + 10 * 0.75 = 17.5. With p = 1 idx is n - 1, so
    // hi stays inside the vector.
    double idx = *p_ * static_cast<double>(values_.size() - 1);
    auto lo = static_cast<size_t>(std::floor(idx));
    auto hi = static_cast<size_t>(std::ceil(idx));
    double a = values_[lo], b = values_[hi];
    // An exact rank returns the value itself. Going through the formula would compute b - a on
    // equal values, which is NaN when both are infinite.
    return ScalarValue::float64(lo == hi ? a : a + (b - a) * (idx - static_cast<double>(lo)));
  }
  size_t size() const override { return sizeof(*this) + values_.capacity() * 8; }
  bool fixed_percentile() const { return name_ == "median"; }

 private:
  std::string name_;
  std::optional<double> p_;
  std::vector<double> values_;
};

// Serves both median and percentile_cont; the name passed in decides the percentile, the state
// columns and the argument count in messages. The literal "median" is compared here and in
// PercentileAcc, so changing that name means changing each comparison together.
class PercentileFn final : public BuiltinAggregate {
 public:
  // median(x); percentile_cont(x, p); percentile_disc(x, p).
  PercentileFn(std::string name, std::vector<std::string> aliases, size_t min_args, size_t max_args)
      : BuiltinAggregate(std::move(name), std::move(aliases), Signature::variadic_any()), min_(min_args), max_(max_args) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() < min_ || t.size() > max_) {
      plan_err("{} function requires {} arguments, got {}", name_, min_ == max_ ? fmt::format("{}", min_) : fmt::format("{} to {}", min_, max_), t.size());
    }
    for (const auto& x : t) {
      if (!is_sql_numeric(x) && x->id() != Type::Null) {
        plan_err("Failed to coerce arguments to satisfy a call to '{}' function: {} is not numeric", name_, x->to_string());
      }
    }
    // All numeric inputs are computed as doubles, which matches the fixed float64 return type. A
    // Null-typed argument passes the check above and is coerced in the same way.
    std::vector<DataTypePtr> r(t.size(), arrow::float64());
    if (t.size() > 2) r[2] = arrow::int64();
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::float64(); }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>&,
                                  const DataTypePtr&) const override {
    arrow::FieldVector f{arrow::field(name + "[values]", float_list())};
    if (name_ != "median") f.push_back(arrow::field(name + "[percentile]", arrow::float64()));
    return f;
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs&) const override {
    // Only median starts with a percentile, 0.5. percentile_cont starts without one and learns it
    // from its second argument or from merged states.
    return std::make_unique<PercentileAcc>(name_, name_ == "median" ? std::optional<double>(0.5) : std::nullopt);
  }

 private:
  size_t min_, max_;
};

// ---- percentile_disc ------------------------------------------------------------

// percentile_disc(x, p [, descending]): the first value, in the order of x (the
// reverse with `descending`, which WITHIN GROUP (ORDER BY x DESC) passes), whose
// cumulative share of the non-null rows reaches p. Any sortable type; the result has
// the type of x.
class PercentileDiscAcc final : public BuiltinAccumulator {
 public:
  explicit PercentileDiscAcc(DataTypePtr type) : type_(std::move(type)), b_(arrow::make_builder(type_)) {}
  void update_batch(const arrow::ArrayVector& values) override {
    if (values.size() > 1) read_percentile(values[1], p_, "percentile_disc");
    if (values.size() > 2) read_descending(values[2]);
    add(values.at(0));
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    // Unlike PercentileAcc, all three state columns are always there, so they are read without a
    // size check. Nulls in the percentile or direction column are skipped by the readers.
    read_percentile(states.at(1), p_, "percentile_disc");
    read_descending(states.at(2));
    const auto& l = states.at(0)->as<arrow::ListArray>();
    for (int64_t i = 0; i < l.length(); ++i)
      if (l.is_valid(i)) add(l.value_slice(i));
  }
  std::vector<ScalarValue> state() override {
    // finish() hands the collected values over and leaves the builder to start again, so they are
    // appended back at once. Without that, a later evaluate(), state() or update would work on an
    // empty group.
    auto v = b_->finish();
    b_->append_range(*v, 0, v->length());
    return {ScalarValue::list(arrow::list(arrow::field("item", type_)), v), ScalarValue::float64(p_),
            ScalarValue::boolean(descending_)};
  }
  ScalarValue evaluate() override {
    if (b_->length() == 0 || !p_) return ScalarValue::null_of(type_);
    auto v = b_->finish();
    b_->append_range(*v, 0, v->length());
    // The sort yields row positions rather than moved values, which is what lets one routine serve
    // any sortable type. An unset direction means ascending; nulls need no care, as add() never
    // stores them.
    auto order = kernels::sort_indices({v}, {kernels::SortOptions{descending_.value_or(false), false}});
    // The rank is 1-based: four values and p = 0.5 give rank 2, so the second value is returned
    // with no interpolation; p = 0.6 gives ceil(2.4) = 3, the third.
    double rank = std::ceil(*p_ * static_cast<double>(order.size()));
    // p = 0 gives rank 0, which is raised to 1 so that the subtraction can't wrap and the first
    // value is returned. The upper bound keeps the index on the last row.
    auto at = std::min(static_cast<size_t>(std::max(1.0, rank)) - 1, order.size() - 1);
    return ScalarValue::from_array(*v, order[at]);
  }
  size_t size() const override {
    // An estimate from the number of values and their slot width, counted as at least 16 bytes
    // each. The text of variable-width values is not measured.
    return sizeof(*this) + static_cast<size_t>(b_->length()) * static_cast<size_t>(std::max(type_->byte_size(), 16));
  }

 private:
  void add(const arrow::ArrayPtr& v) {
    for (int64_t i = 0; i < v->length(); ++i)
      if (v->is_valid(i)) b_->append_from(*v, i);
  }
  // A null leaves the direction as it was, so a partial state that never received the third
  // argument doesn't override one that did.
  void read_descending(const arrow::ArrayPtr& col) {
    const auto& v = col->as<arrow::BooleanArray>();
    for (int64_t i = 0; i < v.length(); ++i)
      if (v.is_valid(i)) descending_ = v.value(i);
  }
  DataTypePtr type_;
  std::unique_ptr<arrow::ArrayBuilder> b_;
  std::optional<double> p_;
  std::optional<bool> descending_;
};

// The type of x is kept through the whole call: coerce_types decides it, and return_type, the
// state's list type and the accumulator's builder all take it from there. These have to agree,
// since state lists are appended straight into a builder of that type.
class PercentileDiscFn final : public BuiltinAggregate {
 public:
  PercentileDiscFn() : BuiltinAggregate("percentile_disc", {"quantile_disc"}, Signature::variadic_any()) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() < 2 || t.size() > 3) plan_err("{} function requires 2 arguments, got {}", name_, t.size());
    if (!is_sql_numeric(t[1]) && t[1]->id() != Type::Null)
      plan_err("Failed to coerce arguments to satisfy a call to '{}' function: the percentile {} is not numeric", name_,
               t[1]->to_string());
    // A dictionary column is replaced by its value type, so the builder, the states and the result
    // hold plain values and never depend on one batch's dictionary.
    auto x = t[0]->id() == Type::Dictionary ? t[0]->value_type() : t[0];
    std::vector<DataTypePtr> r{x, arrow::float64()};
    if (t.size() > 2) r.push_back(arrow::boolean());
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return coerce_types(t)[0]; }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>& t,
                                  const DataTypePtr&) const override {
    return {arrow::field(name + "[values]", arrow::list(arrow::field("item", coerce_types(t)[0]))),
            arrow::field(name + "[percentile]", arrow::float64()), arrow::field(name + "[descending]", arrow::boolean())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& a) const override {
    // The planned return type is preferred as the element type; the coerced input type stands in
    // when none is given.
    return std::make_unique<PercentileDiscAcc>(a.return_type ? a.return_type : coerce_types(a.input_types)[0]);
  }
};

// ---- approx_percentile_cont -------------------------------------------------------

// A merging t-digest: centroids (mean, weight) sorted by mean. A centroid covering the
// quantiles [q0, q1] keeps k(q1) - k(q0) <= 1 for k(q) = d / (2 pi) * asin(2q - 1),
// d the compression (the `centroids` argument), so there are at most about d
// centroids; those near the tails hold few values, one in the middle at most a
// share pi / d of them. A quantile interpolates between the centroids' centres, so
// its rank is off by at most about half a centroid: pi / (2d) of the rows at the
// median, less towards the tails. Up to kBuffer values are kept exactly, and
// digests of at most that many values answer as percentile_cont does. NaNs are left
// out.
class TDigest {
 public:
  struct Centroid {
    double mean;
    double weight;
  };
  static constexpr int64_t kDefaultCompression = 100;
  static constexpr int64_t kMaxCompression = 1'000'000;

  // The compression may be given once per row and once per merged state, but it must not change:
  // centroids built under different bounds would not share one size limit. Repeating the same
  // number is accepted.
  void set_compression(int64_t c) {
    if (c < 1 || c > kMaxCompression)
      exec_err("approx_percentile_cont: the number of centroids must be between 1 and {}, got {}", kMaxCompression, c);
    if (compression_ && *compression_ != c)
      exec_err("approx_percentile_cont: the number of centroids must be the same for every row");
    compression_ = c;
  }
  // Used both for raw values, with weight 1, and for the centroids of another digest, with their
  // own weights. The comparison `!(weight > 0)` also drops a NaN weight.
  void add(double mean, double weight) {
    if (std::isnan(mean) || !(weight > 0)) return;
    buffer_.push_back({mean, weight});
    min_ = std::min(min_, mean);
    max_ = std::max(max_, mean);
    // Folding only when the buffer is full spreads the cost of the sort over many values. The
    // limit is 1000 at the default compression of 100 and 5000 at a compression of 1000.
    if (buffer_.size() >= buffer_limit()) compress();
  }
  // Merging needs this because a centroid's mean lies inside the range of its values. If 1 and 9
  // were folded into a centroid of mean 5, adding that centroid alone would make 5 both the least
  // and the greatest value.
  void add_bounds(double lo, double hi) {
    min_ = std::min(min_, lo);
    max_ = std::max(max_, hi);
  }
  // Folds the buffered values into the centroids.
  void compress() {
    if (buffer_.empty()) return;
    // Old centroids go back among the new values and everything is sorted by mean, so that the
    // pass below only ever joins neighbours. The buffer now owns copies, which is why `centroids_`
    // can be cleared afterwards.
    buffer_.insert(buffer_.end(), centroids_.begin(), centroids_.end());
    std::sort(buffer_.begin(), buffer_.end(), [](const Centroid& a, const Centroid& b) { return a.mean < b.mean; });
    double total = 0;
    for (const auto& c : buffer_) total += c.weight;
    // Few values stay as they are: exact answers.
    if (total <= static_cast<double>(kBuffer)) {
      // With a total weight of up to 1000, nothing new is joined and the sorted entries become the
      // centroids. The test is on weight rather than on entries, so a digest that already stands
      // for many rows doesn't take this path.
      centroids_.swap(buffer_);
      buffer_.clear();
      return;
    }
    double d = static_cast<double>(compression_.value_or(kDefaultCompression));
    // The clamp keeps rounding in the quotient from pushing the argument of asin past 1, which
    // would give NaN. With d = 100, k runs from -25 at q = 0 to 25 at q = 1.
    auto k = [&](double q) { return d / (2 * std::numbers::pi) * std::asin(std::clamp(2 * q - 1, -1.0, 1.0)); };
    centroids_.clear();
    Centroid cur = buffer_[0];
    double before = 0;  // weight of the centroids already emitted
    double k_left = k(0);
    for (size_t i = 1; i < buffer_.size(); ++i) {
      const auto& next = buffer_[i];
      // Joins the neighbour while the centroid spans at most one unit of k. With d = 100 and
      // 10,000 single values, k reaches -24 at q of about 0.00099, so the first centroid takes 9
      // values, while one in the middle may take about 314.
      if (k((before + cur.weight + next.weight) / total) - k_left <= 1) {
        // The weight is raised before the mean because the mean's step divides by the new weight.
        // Weight 3 at mean 10 joined by weight 1 at 14 gives weight 4 and mean 10 + 4 * 1 / 4 =
        // 11.
        cur.weight += next.weight;
        cur.mean += (next.mean - cur.mean) * next.weight / cur.weight;
      } else {
        centroids_.push_back(cur);
        before += cur.weight;
        // The limit for the next centroid is measured from where it begins, so `before` has to
        // include the weight just emitted.
        k_left = k(before / total);
        cur = next;
      }
    }
    // The loop emits a centroid only when the next one doesn't fit, so the last one is still
    // pending here. The buffer is never empty at this point, which also makes `buffer_[0]` valid
    // above.
    centroids_.push_back(cur);
    buffer_.clear();
  }
  // Not const, because values still in the buffer are folded in first. An empty digest has no
  // quantile and gives nullopt.
  std::optional<double> quantile(double p) {
    compress();
    if (centroids_.empty()) return std::nullopt;
    double total = 0;
    for (const auto& c : centroids_) total += c.weight;
    // Knots (rank, value): the least value at rank 0, each centroid's mean at the rank
    // of its centre, the greatest value at the last rank; rank p * (n - 1) is
    // interpolated between the knots around it.
    double r = p * (total - 1);
    // Centroids of weights 1, 3, 1 at means 10, 20, 30 have centres at ranks 0, 2 and 4. For p =
    // 0.75 the rank is 3, halfway between the last two, so the answer is 25. When every weight is
    // 1 the centres are 0, 1, 2 and so on, and the result equals percentile_cont's.
    double prev_rank = 0, prev_value = min_, start = 0;
    for (const auto& c : centroids_) {
      double centre = start + (c.weight - 1) / 2;
      if (centre >= r) return interpolate(prev_rank, prev_value, centre, c.mean, r);
      prev_rank = centre;
      prev_value = c.mean;
      start += c.weight;
    }
    // Reached when the rank lies past the last centre, inside the upper half of the last centroid;
    // the greatest value closes the range there.
    return interpolate(prev_rank, prev_value, total - 1, max_, r);
  }
  // Folds the buffer first so the caller sees every value. The reference points at the digest's
  // own vector, so it must not be used after further values are added.
  const std::vector<Centroid>& centroids() {
    compress();
    return centroids_;
  }
  double min() const { return min_; }
  double max() const { return max_; }
  std::optional<int64_t> compression() const { return compression_; }
  size_t size() const { return (centroids_.capacity() + buffer_.capacity()) * sizeof(Centroid); }

 private:
  static constexpr size_t kBuffer = 1000;
  size_t buffer_limit() const {
    return std::max<size_t>(kBuffer, static_cast<size_t>(compression_.value_or(kDefaultCompression)) * 5);
  }
  static double interpolate(double r0, double v0, double r1, double v1, double r) {
    // Knots at the same rank occur when the first or last centroid has weight 1 and so coincides
    // with the end of the range. Returning v1 avoids dividing by zero.
    if (r1 <= r0) return v1;
    return v0 + (v1 - v0) * (r - r0) / (r1 - r0);
  }
  std::optional<int64_t> compression_;
  std::vector<Centroid> centroids_, buffer_;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
};

// approx_percentile_cont(x, p [, centroids]): the percentile from a t-digest of x.
// State: the centroids' means and weights, the least and greatest values, the
// percentile and the compression.
class ApproxPercentileAcc final : public BuiltinAccumulator {
 public:
  void update_batch(const arrow::ArrayVector& values) override {
    // The compression is read before any value is added, since both the buffer limit and the
    // folding depend on it and add() may fold in the middle of a batch.
    if (values.size() > 2) read_compression(values[2]);
    if (values.size() > 1) read_percentile(values[1], p_, "approx_percentile_cont");
    auto x = as_float64(values.at(0));
    const auto& v = x->as<arrow::Float64Array>();
    for (int64_t i = 0; i < v.length(); ++i)
      if (v.is_valid(i)) digest_.add(v.value(i), 1);
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    // The states are read by position, in the order that state() writes them and state_fields
    // declares them. As in update_batch, the compression comes before the centroids.
    read_compression(states.at(5));
    read_percentile(states.at(4), p_, "approx_percentile_cont");
    const auto& means = states.at(0)->as<arrow::ListArray>();
    const auto& weights = states.at(1)->as<arrow::ListArray>();
    auto lo = as_float64(states.at(2));
    auto hi = as_float64(states.at(3));
    for (int64_t i = 0; i < means.length(); ++i) {
      if (means.is_null(i) || weights.is_null(i)) continue;
      auto m = as_float64(means.value_slice(i));
      auto w = as_float64(weights.value_slice(i));
      if (m->length() != w->length()) exec_err("approx_percentile_cont: centroid means and weights differ in number");
      const auto& mv = m->as<arrow::Float64Array>();
      const auto& wv = w->as<arrow::Float64Array>();
      for (int64_t j = 0; j < mv.length(); ++j) digest_.add(mv.value(j), wv.value(j));
      // Restores the true extremes of the merged digest, which its centroid means alone don't
      // carry. An empty digest sends nulls for them and is skipped here.
      if (lo->is_valid(i) && hi->is_valid(i))
        digest_.add_bounds(lo->as<arrow::Float64Array>().value(i), hi->as<arrow::Float64Array>().value(i));
    }
  }
  std::vector<ScalarValue> state() override {
    arrow::Float64Builder m, w;
    for (const auto& c : digest_.centroids()) {
      m.append(c.mean);
      w.append(c.weight);
    }
    // An empty digest still holds infinity as its least value and minus infinity as its greatest.
    // Those are starting points rather than data, so they are sent as null. The call also folds
    // the buffer, as the loop above has already done.
    bool any = !digest_.centroids().empty();
    auto c = digest_.compression();
    return {ScalarValue::list(float_list(), m.finish()), ScalarValue::list(float_list(), w.finish()),
            ScalarValue::float64(any ? std::optional<double>(digest_.min()) : std::nullopt),
            ScalarValue::float64(any ? std::optional<double>(digest_.max()) : std::nullopt), ScalarValue::float64(p_),
            c ? ScalarValue::int64(*c) : ScalarValue::null_of(arrow::int64())};
  }
  ScalarValue evaluate() override {
    if (!p_) return ScalarValue::float64(std::nullopt);
    return ScalarValue::float64(digest_.quantile(*p_));
  }
  size_t size() const override { return sizeof(*this) + digest_.size(); }

 private:
  void read_compression(const arrow::ArrayPtr& col) {
    auto c = arrow::compute::cast(*col, arrow::int64());
    const auto& v = c->as<arrow::Int64Array>();
    for (int64_t i = 0; i < v.length(); ++i)
      if (v.is_valid(i)) digest_.set_compression(v.value(i));
  }
  std::optional<double> p_;
  TDigest digest_;
};

class ApproxPercentileFn final : public BuiltinAggregate {
 public:
  ApproxPercentileFn() : BuiltinAggregate("approx_percentile_cont", {}, Signature::variadic_any()) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.size() < 2 || t.size() > 3) plan_err("{} function requires 2 to 3 arguments, got {}", name_, t.size());
    for (size_t i = 0; i < t.size(); ++i) {
      // x and the percentile may be any numeric type, but the number of centroids has to be an
      // integer; a fraction is refused here at planning instead of being rounded.
      bool ok = i < 2 ? is_sql_numeric(t[i]) : arrow::is_integer(t[i]->id());
      if (!ok && t[i]->id() != Type::Null)
        plan_err("Failed to coerce arguments to satisfy a call to '{}' function: {} is not {}", name_, t[i]->to_string(),
                 i < 2 ? "numeric" : "an integer");
    }
    std::vector<DataTypePtr> r(t.size(), arrow::float64());
    if (t.size() > 2) r[2] = arrow::int64();
    return r;
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::float64(); }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>&,
                                  const DataTypePtr&) const override {
    return {arrow::field(name + "[means]", float_list()),       arrow::field(name + "[weights]", float_list()),
            arrow::field(name + "[min]", arrow::float64()),     arrow::field(name + "[max]", arrow::float64()),
            arrow::field(name + "[percentile]", arrow::float64()), arrow::field(name + "[centroids]", arrow::int64())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs&) const override {
    return std::make_unique<ApproxPercentileAcc>();
  }
};

// ---- approx_distinct ------------------------------------------------------------

constexpr int kHllBits = 12;
// With 12 bits there are 4096 registers of one byte each, whatever the number of rows. For
// HyperLogLog this means a standard error of about 1.04 / sqrt(4096), or 1.6 percent. The size is
// also the length of the serialized state, so states made with different values can't be merged.
constexpr size_t kHllRegisters = size_t{1} << kHllBits;

// Each value's hash picks a register and offers it a rank, and a register keeps the greatest rank
// seen. Because the maximum ignores order and repetition, duplicates change nothing and merging
// two sketches equals sketching all their rows at once.
class ApproxDistinctAcc final : public BuiltinAccumulator {
 public:
  ApproxDistinctAcc() : reg_(kHllRegisters, 0) {}
  void update_batch(const arrow::ArrayVector& values) override {
    const auto& v = values.at(0);
    // The seed and the mixing below have to be the same wherever states are to be merged;
    // otherwise one value would land in different registers and be counted more than once.
    auto hashes = arrow::compute::hash_rows({v}, 0x9E3779B97F4A7C15ULL);
    for (int64_t i = 0; i < v->length(); ++i) {
      if (v->is_null(i)) continue;
      uint64_t h = hashes[static_cast<size_t>(i)];
      // xxHash of short keys is well mixed, but mixing again keeps the top bits fair.
      h ^= h >> 33;
      h *= 0xff51afd7ed558ccdULL;
      h ^= h >> 33;
      // The top 12 bits choose the register, and the remaining 52 give the rank, so the two are
      // drawn from separate bits.
      size_t idx = h >> (64 - kHllBits);
      // The shift brings the 52 remaining bits to the top, and the bit set just below them stops
      // the count of leading zeros. If all 52 are zero the count is 52 and the rank 53; if the
      // first of them is set the rank is 1.
      uint64_t rest = (h << kHllBits) | (uint64_t{1} << (kHllBits - 1));
      auto rank = static_cast<uint8_t>(std::countl_zero(rest) + 1);
      reg_[idx] = std::max(reg_[idx], rank);
    }
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    const auto& b = states.at(0)->as<arrow::BinaryArray>();
    for (int64_t i = 0; i < b.length(); ++i) {
      if (b.is_null(i)) continue;
      auto s = b.value(i);
      // The length is checked before the loop, which reads exactly one byte per register.
      if (s.size() != kHllRegisters) exec_err("approx_distinct: sketch of {} bytes, expected {}", s.size(), kHllRegisters);
      for (size_t k = 0; k < kHllRegisters; ++k) reg_[k] = std::max(reg_[k], static_cast<uint8_t>(s[k]));
    }
  }
  std::vector<ScalarValue> state() override {
    return {ScalarValue::binary(std::string(reinterpret_cast<const char*>(reg_.data()), reg_.size()))};
  }
  ScalarValue evaluate() override {
    double m = kHllRegisters, sum = 0;
    size_t zeros = 0;
    for (auto r : reg_) {
      sum += std::ldexp(1.0, -r);
      // Counts registers that no value has touched, rank 0, for the small-count estimate below.
      zeros += r == 0;
    }
    // The usual HyperLogLog correction constant for 128 or more registers, followed by the
    // harmonic-mean estimate.
    double alpha = 0.7213 / (1.0 + 1.079 / m);
    double e = alpha * m * m / sum;
    // Up to 10,240 the raw estimate is biased, so counting empty registers is used instead while
    // there are some. With one distinct value 4095 are empty and 4096 * ln(4096 / 4095) rounds to
    // 1; with none the logarithm is 0, and so is the result.
    if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
    return ScalarValue::uint64(static_cast<uint64_t>(std::llround(e)));
  }
  size_t size() const override { return sizeof(*this) + reg_.capacity(); }

 private:
  std::vector<uint8_t> reg_;
};

class ApproxDistinctFn final : public BuiltinAggregate {
 public:
  ApproxDistinctFn() : BuiltinAggregate("approx_distinct", {}, Signature::any(1)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::uint64(); }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>&,
                                  const DataTypePtr&) const override {
    return {arrow::field(name + "[hll_registers]", arrow::binary())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs&) const override {
    return std::make_unique<ApproxDistinctAcc>();
  }
  // A count has a value even without rows, so the default is 0 rather than null. This and
  // nullable() returning false go together.
  ScalarValue default_value(const DataTypePtr&) const override { return ScalarValue::uint64(0); }
  bool nullable() const override { return false; }
};

// ---- array_agg --------------------------------------------------------------------

// The values in arrival order (the engine sorts them first for ORDER BY); with
// DISTINCT only the first occurrence of each value.
class ArrayAggAcc final : public BuiltinAccumulator {
 public:
  ArrayAggAcc(DataTypePtr type, bool distinct) : type_(std::move(type)), distinct_(distinct), b_(arrow::make_builder(type_)) {}
  void update_batch(const arrow::ArrayVector& values) override { add(values.at(0)); }
  void merge_batch(const arrow::ArrayVector& states) override {
    // Lists from partial states go through add() like ordinary batches, so with DISTINCT a value
    // found in several states is still kept once. A null list is the state of an empty group.
    const auto& l = states.at(0)->as<arrow::ListArray>();
    for (int64_t i = 0; i < l.length(); ++i)
      if (l.is_valid(i)) add(l.value_slice(i));
  }
  std::vector<ScalarValue> state() override { return {evaluate()}; }
  ScalarValue evaluate() override {
    auto type = arrow::list(arrow::field("item", type_));
    // Without any rows the result is a null list, not an empty one. state() returns the same
    // value, and merge_batch skips it.
    if (b_->length() == 0) return ScalarValue::null_of(type);
    auto v = b_->finish();
    // Puts the values back after finish(), so that evaluating or taking the state doesn't empty
    // the group.
    b_->append_range(*v, 0, v->length());
    return ScalarValue::list(type, v);
  }
  size_t size() const override {
    // The larger of the room reserved and the bytes held is reported. The loop walks all distinct
    // keys, so with DISTINCT each call costs time in proportion to them.
    size_t n = sizeof(*this) + std::max(room_bytes_, held_bytes_);
    for (const auto& k : seen_) n += k.size() + 32;
    return n;
  }
  void on_growth(std::function<void(size_t)> f) override { before_growth_ = std::move(f); }

 private:
  // The bytes `v`'s values take in the builder: a slot each (at least 8 bytes), and
  // the text of variable-width values.
  size_t bytes_of(const arrow::Array& v) const {
    auto n = static_cast<size_t>(v.length());
    // Narrow types are counted at 8 bytes a slot, so three int32 values count as 24 bytes.
    size_t bytes = n * static_cast<size_t>(std::max(type_->byte_size(), 8));
    // Returns before the offsets are touched, because an empty variable-width array may come
    // without them.
    if (n == 0) return bytes;
    if (v.type_id() == Type::Utf8 || v.type_id() == Type::Binary) {
      const auto* offsets = v.as<arrow::StringArray>().raw_value_offsets();
      bytes += static_cast<size_t>(offsets[n] - offsets[0]);
    } else if (v.type_id() == Type::LargeUtf8 || v.type_id() == Type::LargeBinary) {
      const auto* offsets = v.as<arrow::LargeStringArray>().raw_value_offsets();
      bytes += static_cast<size_t>(offsets[n] - offsets[0]);
    }
    return bytes;
  }
  void add(const arrow::ArrayPtr& v) {
    // The builder's buffers double into fresh memory while the old are still held:
    // the larger room is reserved first, so values past the query's limit fail
    // before they are allocated.
    size_t more = bytes_of(*v);
    if (held_bytes_ + more > room_bytes_) {
      // The first 100 int64 values need 800 bytes, so the room becomes 800. One more value needs
      // 808, and the room goes to 1600. The callback receives this new total, not the increase,
      // and if it throws nothing has been appended or recorded.
      size_t next = std::max(held_bytes_ + more, 2 * room_bytes_);
      if (before_growth_) before_growth_(next);
      room_bytes_ = next;
    }
    // The whole batch is counted before duplicates are dropped, so with DISTINCT the figure is an
    // upper estimate.
    held_bytes_ += more;
    if (!distinct_) {
      // The range is copied as it stands, nulls included; unlike the percentile accumulators, this
      // one doesn't filter them out.
      b_->append_range(*v, 0, v->length());
      return;
    }
    arrow::compute::RowConverter c({arrow::compute::SortField{v->type(), {}}});
    // Rows are turned into byte strings so that one hash set can compare values of any type. A
    // value is appended only when its key is new, which keeps the order of first occurrence.
    auto keys = c.convert_columns({v});
    for (int64_t i = 0; i < v->length(); ++i)
      if (seen_.emplace(keys.row(i)).second) b_->append_from(*v, i);
  }
  DataTypePtr type_;
  bool distinct_;
  std::unique_ptr<arrow::ArrayBuilder> b_;
  std::unordered_set<std::string> seen_;
  size_t held_bytes_ = 0;  // what the values appended take (an estimate of the builder's)
  size_t room_bytes_ = 0;  // what the builder was given room for
  std::function<void(size_t)> before_growth_;
};

class ArrayAggFn final : public BuiltinAggregate {
 public:
  ArrayAggFn() : BuiltinAggregate("array_agg", {"list"}, Signature::any(1)) {}
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override {
    return arrow::list(arrow::field("item", t.at(0)));
  }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>&,
                                  const DataTypePtr& ret) const override {
    return {arrow::field(name + "[array_agg]", ret)};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& a) const override {
    // The element type comes from the planned list type, so the builder, the state and the result
    // agree with return_type.
    DataTypePtr t = a.return_type ? a.return_type->element_type() : a.input_types.at(0);
    return std::make_unique<ArrayAggAcc>(t, a.is_distinct);
  }
};

// ---- string_agg -------------------------------------------------------------------

class StringAggAcc final : public BuiltinAccumulator {
 public:
  void update_batch(const arrow::ArrayVector& values) override {
    auto v = as_utf8(values.at(0));
    // The separator is fixed by the first non-null one found, and later rows are not compared with
    // it. It is read before any text is appended, because append() needs it from the second value
    // on.
    if (!sep_ && values.size() > 1) {
      auto s = as_utf8(values[1]);
      for (int64_t i = 0; i < s->length() && !sep_; ++i)
        if (s->is_valid(i)) sep_ = std::string(s->as<arrow::StringArray>().value(i));
    }
    const auto& sv = v->as<arrow::StringArray>();
    for (int64_t i = 0; i < sv.length(); ++i)
      if (sv.is_valid(i)) append(sv.value(i));
  }
  void merge_batch(const arrow::ArrayVector& states) override {
    auto v = as_utf8(states.at(0));
    auto s = as_utf8(states.at(1));
    const auto& sv = v->as<arrow::StringArray>();
    for (int64_t i = 0; i < sv.length(); ++i) {
      // The separator is taken over before this row's text is added, so an accumulator that has
      // only merged states still joins them properly: "a,b" and "c" give "a,b,c".
      if (!sep_ && s->is_valid(i)) sep_ = std::string(s->as<arrow::StringArray>().value(i));
      if (sv.is_valid(i)) append(sv.value(i));
    }
  }
  std::vector<ScalarValue> state() override { return {evaluate(), ScalarValue::utf8(sep_)}; }
  // `any_` tells a group with no non-null values, which gives null, from one whose only value is
  // an empty string, which gives an empty string.
  ScalarValue evaluate() override { return ScalarValue::utf8(any_ ? std::optional<std::string>(text_) : std::nullopt); }
  size_t size() const override { return sizeof(*this) + text_.capacity(); }
  void on_growth(std::function<void(size_t)> f) override { before_growth_ = std::move(f); }

 private:
  void append(std::string_view s) {
    // Counts the separator exactly when the code below will write it, so the reservation covers
    // both appends and neither reallocates without the callback.
    std::size_t more = s.size() + (any_ && sep_ ? sep_->size() : 0);
    if (text_.size() + more > text_.capacity()) {
      // The text doubles into fresh memory while the old is still held: the larger
      // buffer is reserved first, so a text past the query's limit fails before it
      // is allocated.
      std::size_t next = std::max(text_.size() + more, 2 * text_.capacity());
      // The callback gets the full new capacity. If it throws, the text is still as it was before
      // this value.
      if (before_growth_) before_growth_(next);
      text_.reserve(next);
    }
    // The separator goes before every value but the first, so none is left at the end. An empty
    // value still counts: '' and then 'a' with ',' give ",a". Without a separator the texts are
    // simply joined.
    if (any_ && sep_) text_.append(*sep_);
    text_.append(s);
    any_ = true;
  }
  std::string text_;
  std::function<void(size_t)> before_growth_;
  bool any_ = false;
  std::optional<std::string> sep_;
};

// Both arguments are coerced to utf8, numbers included, so the accumulator deals with text alone.
// The separator travels in the state as a second column because a merging accumulator never sees
// the original arguments.
class StringAggFn final : public BuiltinAggregate {
 public:
  StringAggFn() : BuiltinAggregate("string_agg", {"listagg", "group_concat"}, Signature::one_of({Signature::string(1), Signature::string(2)})) {}
  std::vector<DataTypePtr> coerce_types(const std::vector<DataTypePtr>& t) const override {
    if (t.empty() || t.size() > 2) plan_err("string_agg function requires 1 or 2 arguments, got {}", t.size());
    return std::vector<DataTypePtr>(t.size(), arrow::utf8());
  }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::utf8(); }
  arrow::FieldVector state_fields(const std::string& name, const std::vector<DataTypePtr>&,
                                  const DataTypePtr&) const override {
    return {arrow::field(name + "[string_agg]", arrow::utf8()), arrow::field(name + "[delimiter]", arrow::utf8())};
  }
  std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs&) const override {
    return std::make_unique<StringAggAcc>();
  }
};

}  // namespace

// The numbers are the least and greatest argument counts that PercentileFn accepts. The name
// "median" is more than a label, since the class and its accumulator choose their behaviour by it.
void add_collecting_aggregates(AggregateList& out) {
  out.push_back(std::make_shared<PercentileFn>("median", std::vector<std::string>{}, 1, 1));
  out.push_back(std::make_shared<PercentileFn>("percentile_cont", std::vector<std::string>{"quantile_cont"}, 2, 2));
  out.push_back(std::make_shared<PercentileDiscFn>());
  out.push_back(std::make_shared<ApproxPercentileFn>());
  out.push_back(std::make_shared<ApproxDistinctFn>());
  out.push_back(std::make_shared<ArrayAggFn>());
  out.push_back(std::make_shared<StringAggFn>());
}

}  // namespace engine::functions
