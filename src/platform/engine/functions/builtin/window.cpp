// Ranking and offset window functions over one ordered partition.

#include <algorithm>
#include <limits>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/common.h"
#include "platform/engine/functions/builtin/families.h"

namespace engine::functions {

namespace {

using arrow::DataTypePtr;
using arrow::Type;

// First and last row of each row's peer group; no ORDER BY makes every row a peer.
struct Peers {
  // Row numbers within the partition, both inclusive. For peer_starts {0, 0, 2} start is {0, 0, 2}
  // and end is {1, 1, 2}.
  std::vector<int64_t> start, end;
  Peers(const std::vector<int64_t>& peer_starts, int64_t n) : start(static_cast<size_t>(n)), end(static_cast<size_t>(n)) {
    // An empty peer_starts stands for one peer group: each start is 0, and the loop below then
    // sets each end to n - 1.
    for (int64_t i = 0; i < n; ++i) start[static_cast<size_t>(i)] = peer_starts.empty() ? 0 : peer_starts[static_cast<size_t>(i)];
    // Runs backwards because a row copies its end from the next row, which must be settled first.
    // Peers are adjacent, so comparing neighbouring starts is enough.
    for (int64_t i = n - 1; i >= 0; --i) {
      auto k = static_cast<size_t>(i);
      end[k] = (i + 1 < n && start[k + 1] == start[k]) ? end[k + 1] : i;
    }
  }
};

enum class Rank { RowNumber, Rank, DenseRank, PercentRank, CumeDist };

// Ranks depend only on the peer groups and the row count, so the argument columns are ignored. One
// class serves five functions, and the name is what tells two of them apart when functions are
// compared.
class RankFn final : public WindowUDF {
 public:
  RankFn(std::string name, Rank kind) : name_(std::move(name)), kind_(kind), sig_(Signature::nullary()) {}
  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override {
    // BIGINT, as SQL has no unsigned integers.
    return kind_ == Rank::PercentRank || kind_ == Rank::CumeDist ? arrow::float64() : arrow::int64();
  }
  arrow::ArrayPtr evaluate_partition(const arrow::ArrayVector&, const std::vector<int64_t>& peer_starts,
                                     int64_t n) const override {
    Peers p(peer_starts, n);
    // The two fractional kinds need a builder of their own, as the column built must have the type
    // return_type announced.
    if (kind_ == Rank::PercentRank || kind_ == Rank::CumeDist) {
      arrow::Float64Builder b;
      b.reserve(n);
      for (int64_t i = 0; i < n; ++i) {
        auto k = static_cast<size_t>(i);
        if (kind_ == Rank::PercentRank) {
          // Rows before the peer group over all other rows: a group starting at row 2 of 5 gives 2
          // / 4 = 0.5. A single row would divide by zero, hence the fixed 0.0.
          b.append(n <= 1 ? 0.0 : static_cast<double>(p.start[k]) / static_cast<double>(n - 1));
        } else {
          // The end is inclusive, so end + 1 counts the rows up to the last peer. With peer_starts
          // {0, 0, 2, 3}, the first two rows both give 2 / 4 = 0.5.
          b.append(static_cast<double>(p.end[k] + 1) / static_cast<double>(n));
        }
      }
      return b.finish();
    }
    arrow::Int64Builder b;
    b.reserve(n);
    int64_t dense = 0;
    for (int64_t i = 0; i < n; ++i) {
      auto k = static_cast<size_t>(i);
      // Only the first row of a group has itself as start, so dense goes up once per group. This
      // relies on visiting the rows in order. Starts {0, 0, 2} give dense ranks 1, 1, 2, while
      // rank gives 1, 1, 3.
      if (p.start[k] == i) ++dense;
      switch (kind_) {
        case Rank::RowNumber: b.append(i + 1); break;
        case Rank::Rank: b.append(p.start[k] + 1); break;
        // Only DenseRank gets here, since the fractional kinds have returned above.
        default: b.append(dense); break;
      }
    }
    return b.finish();
  }

 private:
  std::string name_;
  Rank kind_;
  Signature sig_;
};

// Reads an argument that is constant over the partition, so only row 0 is looked at. A missing
// argument, a column without rows and a NULL all give dflt; a value that has no integer form is an
// execution error.
int64_t constant_int(const arrow::ArrayVector& args, size_t k, int64_t dflt, const std::string& fn) {
  if (args.size() <= k || args[k]->length() == 0) return dflt;
  auto v = ScalarValue::from_array(*args[k], 0);
  if (v.is_null()) return dflt;
  auto i = v.to_int64();
  if (!i) exec_err("{}: expected an integer argument, got {}", fn, v.to_string());
  return *i;
}

class NtileFn final : public WindowUDF {
 public:
  NtileFn() : sig_(Signature::uniform(1, {arrow::int64()})) {}
  std::string name() const override { return "ntile"; }
  const Signature& signature() const override { return sig_; }
  DataTypePtr return_type(const std::vector<DataTypePtr>&) const override { return arrow::int64(); }
  arrow::ArrayPtr evaluate_partition(const arrow::ArrayVector& args, const std::vector<int64_t>&, int64_t n) const override {
    // The default of 0 sends a NULL bucket count into the error below instead of into a division
    // by zero.
    int64_t buckets = constant_int(args, 0, 0, "ntile");
    if (buckets <= 0) exec_err("NTILE requires a positive integer, got {}", buckets);
    arrow::Int64Builder b;
    b.reserve(n);
    // The first n % buckets buckets hold one row more than the others.
    int64_t size = n / buckets, extra = n % buckets;
    for (int64_t i = 0; i < n; ++i) {
      // The number of rows held by the larger buckets. For 10 rows in 4 buckets, size is 2, extra
      // is 2 and big is 6: rows 0 to 5 fill buckets 1 and 2 by threes, rows 6 to 9 fill buckets 3
      // and 4 by twos.
      int64_t big = extra * (size + 1);
      // With fewer rows than buckets size is 0 and big equals n, so each row gets a bucket of its
      // own: 3 rows in 5 buckets are numbered 1, 2, 3.
      int64_t bucket = i < big ? i / (size + 1) : extra + (size == 0 ? 0 : (i - big) / size);
      b.append(bucket + 1);
    }
    return b.finish();
  }

 private:
  Signature sig_;
};

// lag/lead(value [, offset [, default]]).

// lag and lead: the values followed by the default argument's (cast to the values'
// type), so a position past the partition's end picks the default of its row.
arrow::ArrayPtr with_default_values(const arrow::ArrayVector& args, const arrow::ArrayPtr& x) {
  if (args.size() <= 2) return x;
  arrow::ArrayPtr dflt = args[2];
  if (!dflt->type()->equals(*x->type())) {
    arrow::compute::CastOptions o;
    o.safe = false;
    dflt = arrow::compute::cast(*dflt, x->type(), o);
  }
  // The values come first, so a row number is also a position in the result, and the default of
  // row i sits at x->length() + i. One gather can then serve both.
  return arrow::compute::concat({x, dflt});
}

class OffsetFn final : public WindowUDF {
 public:
  explicit OffsetFn(bool lead)
      : lead_(lead), sig_(Signature::one_of({Signature::any(1), Signature::any(2), Signature::any(3)})) {}
  std::string name() const override { return lead_ ? "lead" : "lag"; }
  const Signature& signature() const override { return sig_; }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return t.at(0); }
  arrow::ArrayPtr evaluate_partition(const arrow::ArrayVector& args, const std::vector<int64_t>&, int64_t n) const override {
    const auto& x = args.at(0);
    int64_t off = constant_int(args, 1, 1, name());
    // From here on a positive offset looks back and a negative one looks ahead, for both
    // functions. lead(x, 2) and lag(x, -2) become the same request.
    if (lead_) off = -off;
    // The shortcut needs a column of exactly n values, since the slice and the nulls must add up
    // to n rows.
    if (args.size() <= 2 && n == x->length()) {
      // Without a default: the values shifted by the offset, NULL where it reaches
      // past the partition, copied once rather than gathered row by row.
      const int64_t shift =
          off == std::numeric_limits<int64_t>::min() ? n : std::min<int64_t>(off < 0 ? -off : off, n);
      auto nulls = arrow::make_null_array(x->type(), shift);
      // An offset as long as the partition or longer leaves no row to read: offset 7 over 3 rows
      // is cut to a shift of 3, and the column is all NULL. An empty partition ends here too.
      if (shift == n) return nulls;
      // The nulls go to the side the offset reaches past. Over 5 rows, lag by 2 is two nulls and
      // rows 0 to 2; lead by 2 is rows 2 to 4 and two nulls.
      return off >= 0 ? arrow::compute::concat({nulls, x->slice(0, n - shift)})
                      : arrow::compute::concat({x->slice(shift, n - shift), nulls});
    }
    arrow::ArrayPtr all = with_default_values(args, x);
    // Zero without a default argument, one when the default came as a single row, otherwise one
    // default for each row.
    const int64_t defaults = all->length() - x->length();
    std::vector<int64_t> pos(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      int64_t src = i - off;
      if (src >= 0 && src < n) {
        pos[static_cast<size_t>(i)] = src;
      } else {
        // Position -1 makes the gather yield NULL. With 4 values and 4 defaults, lag by 1 sends
        // row 0 to position 4, its own default; a single default is used for each such row.
        pos[static_cast<size_t>(i)] = defaults > 0 ? x->length() + (defaults == 1 ? 0 : i) : -1;
      }
    }
    return arrow::compute::take_positions(*all, pos);
  }

 private:
  bool lead_;
  Signature sig_;
};

// nth_value(value, n): the n-th row of each row's window frame, NULL when the frame
// holds fewer rows.
class NthValueFn final : public WindowUDF {
 public:
  NthValueFn() : sig_(Signature::any(2)) {}
  std::string name() const override { return "nth_value"; }
  const Signature& signature() const override { return sig_; }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return t.at(0); }
  bool uses_window_frame() const override { return true; }
  arrow::ArrayPtr evaluate_frames(const arrow::ArrayVector& args,
                                  const std::vector<std::pair<int64_t, int64_t>>& frames) const override {
    int64_t k = constant_int(args, 1, 0, name());
    if (k <= 0) exec_err("nth_value: the position must be a positive integer, got {}", k);
    std::vector<int64_t> pos;
    pos.reserve(frames.size());
    // Frames are half-open, so end - start is the row count. In frame [2, 5) the third row is 2 +
    // 3 - 1 = 4, and asking for the fourth gives -1, hence NULL.
    for (const auto& [start, end] : frames) pos.push_back(end - start >= k ? start + k - 1 : -1);
    return arrow::compute::take_positions(*args.at(0), pos);
  }
  // The default frame: from the partition start to the current row's last peer.
  arrow::ArrayPtr evaluate_partition(const arrow::ArrayVector& args, const std::vector<int64_t>& peer_starts,
                                     int64_t n) const override {
    Peers p(peer_starts, n);
    std::vector<std::pair<int64_t, int64_t>> frames;
    frames.reserve(static_cast<size_t>(n));
    // Peers holds an inclusive end while a frame's end is exclusive, hence the + 1.
    for (int64_t i = 0; i < n; ++i) frames.emplace_back(0, p.end[static_cast<size_t>(i)] + 1);
    return evaluate_frames(args, frames);
  }

 private:
  Signature sig_;
};

// A value function over the rows whose value (the first argument) is not NULL:
// lag and lead count only such rows, first_value, last_value and nth_value pick
// among those in the frame.
class IgnoreNullsFn final : public WindowUDF {
 public:
  // Keeps the wrapped function for its name, signature and types only. The evaluation is done anew
  // here and is chosen by the inner name, so a wrapped function's own evaluate methods are not
  // called.
  explicit IgnoreNullsFn(std::shared_ptr<const WindowUDF> inner) : inner_(std::move(inner)) {}
  // Wrappers all have the same C++ type, so the inner name is needed to keep a wrapped lag from
  // comparing equal to a wrapped lead.
  std::string name() const override { return inner_->name() + "_ignore_nulls"; }
  const Signature& signature() const override { return inner_->signature(); }
  DataTypePtr return_type(const std::vector<DataTypePtr>& t) const override { return inner_->return_type(t); }
  bool uses_window_frame() const override { return inner_->uses_window_frame(); }

  arrow::ArrayPtr evaluate_partition(const arrow::ArrayVector& args, const std::vector<int64_t>&,
                                     int64_t n) const override {
    const auto& x = args.at(0);
    auto present = positions(*x, n);
    bool lead = inner_->name() == "lead";
    int64_t off = constant_int(args, 1, 1, inner_->name());
    // A negative offset is turned into a positive one in the other direction, so the searches
    // below need not handle signs.
    if (off < 0) {
      lead = !lead;
      off = -off;
    }
    arrow::ArrayPtr all = with_default_values(args, x);
    const int64_t defaults = all->length() - x->length();
    auto np = static_cast<int64_t>(present.size());
    std::vector<int64_t> pos(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      int64_t target = -1;
      // Offset 0 means the row itself, even when its value is NULL; no search among the present
      // rows is made.
      if (off == 0) {
        target = i;
      } else if (lead) {
        // upper_bound skips the current row itself. With values present at {0, 2, 5}, row 2 gets
        // after = 2, so an offset of 1 leads to row 5.
        int64_t after = std::upper_bound(present.begin(), present.end(), i) - present.begin();
        if (after + off - 1 < np) target = present[static_cast<size_t>(after + off - 1)];
      } else {
        // lower_bound counts the present rows strictly before this one. With {0, 2, 5}, row 2 gets
        // before = 1, so lag by 1 reads row 0 and lag by 2 finds nothing.
        int64_t before = std::lower_bound(present.begin(), present.end(), i) - present.begin();
        if (before - off >= 0) target = present[static_cast<size_t>(before - off)];
      }
      if (target < 0 && defaults > 0) target = x->length() + (defaults == 1 ? 0 : i);
      pos[static_cast<size_t>(i)] = target;
    }
    return arrow::compute::take_positions(*all, pos);
  }

  arrow::ArrayPtr evaluate_frames(const arrow::ArrayVector& args,
                                  const std::vector<std::pair<int64_t, int64_t>>& frames) const override {
    const auto& x = args.at(0);
    auto present = positions(*x, x->length());
    const auto& fn = inner_->name();
    // first_value and last_value take no position; 1 passes the check below and makes first + k -
    // 1 the first present row.
    int64_t k = fn == "nth_value" ? constant_int(args, 1, 0, fn) : 1;
    if (k <= 0) exec_err("nth_value: the position must be a positive integer, got {}", k);
    auto np = static_cast<int64_t>(present.size());
    std::vector<int64_t> pos;
    pos.reserve(frames.size());
    for (const auto& [start, end] : frames) {
      // Turns the frame's row bounds into a half-open range of indexes into present. With {0, 2,
      // 5} and frame [1, 5), first is 1 and stop is 2, so row 2 is the only candidate.
      int64_t first = std::lower_bound(present.begin(), present.end(), start) - present.begin();
      int64_t stop = std::lower_bound(present.begin(), present.end(), end) - present.begin();
      int64_t pick = fn == "last_value" ? stop - 1 : first + k - 1;
      // When the frame holds no present row, first equals stop: last_value's pick falls below
      // first and the others' reaches stop, so both give NULL.
      pos.push_back(pick >= first && pick < stop && pick < np ? present[static_cast<size_t>(pick)] : -1);
    }
    return arrow::compute::take_positions(*x, pos);
  }

 private:
  // The rows with a value, in ascending order, which the binary searches above depend on.
  static std::vector<int64_t> positions(const arrow::Array& x, int64_t n) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < n; ++i)
      if (x.is_valid(i)) out.push_back(i);
    return out;
  }
  std::shared_ptr<const WindowUDF> inner_;
};

}  // namespace

// Null means the function has no form that ignores nulls, so the caller has to test the result.
std::shared_ptr<const WindowUDF> ignoring_nulls(const std::shared_ptr<const WindowUDF>& fn) {
  static const char* kNames[] = {"lag", "lead", "first_value", "last_value", "nth_value"};
  for (const char* n : kNames)
    if (fn->name() == n) return std::make_shared<IgnoreNullsFn>(fn);
  return nullptr;
}

void add_window_functions(WindowList& out) {
  out.push_back(std::make_shared<RankFn>("row_number", Rank::RowNumber));
  out.push_back(std::make_shared<RankFn>("rank", Rank::Rank));
  out.push_back(std::make_shared<RankFn>("dense_rank", Rank::DenseRank));
  out.push_back(std::make_shared<RankFn>("percent_rank", Rank::PercentRank));
  out.push_back(std::make_shared<RankFn>("cume_dist", Rank::CumeDist));
  out.push_back(std::make_shared<NtileFn>());
  out.push_back(std::make_shared<OffsetFn>(false));
  out.push_back(std::make_shared<OffsetFn>(true));
  out.push_back(std::make_shared<NthValueFn>());
}

}  // namespace engine::functions
