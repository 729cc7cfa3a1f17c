// Window functions.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/accumulator.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/physical/kernels.h"
#include "platform/engine/common/calendar.h"
#include "platform/engine/physical/exchange_util.h"
#include "platform/engine/physical/window.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/parallel.h"
#include "platform/runtime/runtime.h"

namespace engine {

namespace {

using Frames = std::vector<std::pair<int64_t, int64_t>>;

size_t bytes_of(const arrow::ArrayPtr& a) { return a ? static_cast<size_t>(std::max<int64_t>(a->memory_size(), 0)) : 0; }

size_t bytes_of(const arrow::RecordBatchPtr& b) { return static_cast<size_t>(std::max<int64_t>(b->memory_size(), 0)); }

// The bytes an evaluated expression added: nothing when it is one of the batch's own
// columns (it shares their buffers).
size_t new_bytes(const arrow::ArrayPtr& a, const arrow::RecordBatch& batch) {
  for (const auto& c : batch.columns())
    if (c == a || c->data() == a->data()) return 0;
  return bytes_of(a);
}

int64_t bound_offset(const WindowFrameBound& b) {
  if (!b.offset) return -1;
  auto v = b.offset->to_int64();
  if (!v || *v < 0) exec_err("Window frame offset must be a non-negative integer, got {}", b.offset->to_string());
  return *v;
}

// An ORDER BY value of a RANGE frame (a number, or a date's days or a timestamp's
// units since 1970) moved forward or back by a bound's offset: a non-negative number,
// or an interval over dates and timestamps (months keep the day of month where the
// month has it, else its last day).
double move_by_offset(double v, const ScalarValue& offset, bool back, const arrow::DataType& order_type) {
  if (offset.data_type()->id() != arrow::Type::Interval) {
    auto d = offset.to_double();
    if (!d || *d < 0 || std::isnan(*d))
      exec_err("Window frame offset must be a non-negative number, got {}", offset.to_string());
    return back ? v - *d : v + *d;
  }
  const auto& a = *offset.array_value();
  if (a.type()->interval_unit() != arrow::IntervalUnit::MonthDayNano) internal_err("window frame interval layout");
  auto iv = a.as<arrow::IntervalMonthDayNanoArray>().value(0);
  constexpr int64_t kDay = 86'400'000'000'000LL;
  int64_t unit_nanos = kDay;
  if (order_type.id() == arrow::Type::Timestamp) {
    unit_nanos = 1'000'000'000LL / arrow::time_unit_per_second(order_type.unit());
  } else if (order_type.id() != arrow::Type::Date32) {
    plan_err("RANGE frames with an interval offset need a date or timestamp ORDER BY, got {}",
             order_type.to_string());
  }
  int sign = back ? -1 : 1;
  long double ns = static_cast<long double>(v) * unit_nanos;
  auto day = static_cast<int64_t>(std::floor(ns / kDay));
  long double within = ns - static_cast<long double>(day) * kDay;
  day = add_months(day, sign * int64_t{iv.months});
  day += sign * int64_t{iv.days};
  long double moved = static_cast<long double>(day) * kDay + within + static_cast<long double>(sign) * iv.nanoseconds;
  return static_cast<double>(moved / unit_nanos);
}

// Frames of the rows of one partition (positions relative to the partition).
Frames compute_frames(const WindowFrame& f, int64_t n, const std::vector<int64_t>& peer_start,
                      const arrow::Array* order_values, bool descending) {
  // Peer groups: index of each row's group, and group start/end positions.
  std::vector<int64_t> group(static_cast<size_t>(n)), gstart, gend;
  for (int64_t i = 0; i < n; ++i) {
    if (peer_start[static_cast<size_t>(i)] == i) {
      gstart.push_back(i);
      if (i > 0) gend.push_back(i);
    }
    group[static_cast<size_t>(i)] = static_cast<int64_t>(gstart.size()) - 1;
  }
  gend.push_back(n);
  int64_t ngroups = static_cast<int64_t>(gstart.size());
  std::vector<double> values;
  if (f.units == WindowFrameUnits::Range && (f.start.offset || f.end.offset)) {
    if (!order_values) plan_err("RANGE with an offset requires exactly one ORDER BY column");
    for (int64_t i = 0; i < n; ++i) {
      auto s = ScalarValue::from_array(*order_values, i).to_double();
      values.push_back(s ? *s : std::nan(""));
    }
  }
  // Null order values sit at one end of the partition; offsets apply to the rest.
  int64_t nn_lo = 0, nn_hi = static_cast<int64_t>(values.size());
  while (nn_lo < nn_hi && std::isnan(values[static_cast<size_t>(nn_lo)])) ++nn_lo;
  while (nn_hi > nn_lo && std::isnan(values[static_cast<size_t>(nn_hi - 1)])) --nn_hi;
  // lower: the first row whose value is not before v moved by the bound's offset
  // (back for PRECEDING) in sort order; otherwise the first row after it.
  auto range_pos = [&](int64_t i, const WindowFrameBound& b, bool lower) -> int64_t {
    double v = values[static_cast<size_t>(i)];
    int64_t g = group[static_cast<size_t>(i)];
    if (std::isnan(v)) return lower ? gstart[static_cast<size_t>(g)] : gend[static_cast<size_t>(g)];
    bool back = (b.kind == WindowFrameBound::Kind::Preceding) != descending;
    double target = move_by_offset(v, *b.offset, back, *order_values->type());
    int64_t lo = nn_lo, hi = nn_hi;
    while (lo < hi) {
      int64_t mid = (lo + hi) / 2;
      double x = values[static_cast<size_t>(mid)];
      bool go_right = lower ? (descending ? x > target : x < target) : (descending ? x >= target : x <= target);
      if (go_right) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  // An offset past the partition's rows reaches as far as the partition's size does;
  // cut there, so that i + offset cannot overflow.
  auto clamped_offset = [&](const WindowFrameBound& b) -> int64_t {
    if (f.units == WindowFrameUnits::Range) return b.offset ? 0 : -1;
    return std::min(bound_offset(b), n);
  };
  Frames frames(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    auto start_of = [&](const WindowFrameBound& b) -> int64_t {
      int64_t off = clamped_offset(b);
      int64_t g = group[static_cast<size_t>(i)];
      switch (b.kind) {
        case WindowFrameBound::Kind::Preceding:
          if (off < 0) return 0;
          if (f.units == WindowFrameUnits::Rows) return std::max<int64_t>(0, i - off);
          if (f.units == WindowFrameUnits::Groups) return gstart[static_cast<size_t>(std::max<int64_t>(0, g - off))];
          return range_pos(i, b, true);
        case WindowFrameBound::Kind::CurrentRow:
          return f.units == WindowFrameUnits::Rows ? i : gstart[static_cast<size_t>(g)];
        case WindowFrameBound::Kind::Following:
          if (off < 0) return n;
          if (f.units == WindowFrameUnits::Rows) return std::min<int64_t>(n, i + off);
          if (f.units == WindowFrameUnits::Groups) return g + off < ngroups ? gstart[static_cast<size_t>(g + off)] : n;
          return range_pos(i, b, true);
      }
      return 0;
    };
    auto end_of = [&](const WindowFrameBound& b) -> int64_t {
      int64_t off = clamped_offset(b);
      int64_t g = group[static_cast<size_t>(i)];
      switch (b.kind) {
        case WindowFrameBound::Kind::Preceding:
          if (off < 0) return 0;
          if (f.units == WindowFrameUnits::Rows) return std::max<int64_t>(0, i - off + 1);
          if (f.units == WindowFrameUnits::Groups) return g - off >= 0 ? gend[static_cast<size_t>(g - off)] : 0;
          return range_pos(i, b, false);
        case WindowFrameBound::Kind::CurrentRow:
          return f.units == WindowFrameUnits::Rows ? i + 1 : gend[static_cast<size_t>(g)];
        case WindowFrameBound::Kind::Following:
          if (off < 0) return n;
          if (f.units == WindowFrameUnits::Rows) return std::min<int64_t>(n, i + off + 1);
          if (f.units == WindowFrameUnits::Groups)
            return gend[static_cast<size_t>(std::min<int64_t>(ngroups - 1, g + off))];
          return range_pos(i, b, false);
      }
      return n;
    };
    int64_t s = start_of(f.start), e = end_of(f.end);
    frames[static_cast<size_t>(i)] = {s, std::max(s, e)};
  }
  return frames;
}

// The rows a frame with EXCLUDE leaves out, for one row: [first, last) of the
// partition, but the row itself stays when keep_row (EXCLUDE TIES).
struct Exclusion {
  int64_t first = 0, last = 0;
  bool keep_row = false;
};
using Exclusions = std::vector<Exclusion>;

Exclusions compute_exclusions(WindowFrameExclude x, int64_t n, const std::vector<int64_t>& peer_start) {
  Exclusions out(static_cast<size_t>(n));
  std::vector<int64_t> peer_end(static_cast<size_t>(n));
  for (int64_t i = n - 1; i >= 0; --i) {
    auto u = static_cast<size_t>(i);
    peer_end[u] = i + 1 < n && peer_start[u + 1] == peer_start[u] ? peer_end[u + 1] : i + 1;
  }
  for (int64_t i = 0; i < n; ++i) {
    auto u = static_cast<size_t>(i);
    if (x == WindowFrameExclude::CurrentRow) {
      out[u] = {i, i + 1, false};
    } else {
      out[u] = {peer_start[u], peer_end[u], x == WindowFrameExclude::Ties};
    }
  }
  return out;
}

// Row `row`'s frame [s, e) without the rows it excludes: at most three ranges, in order.
using Ranges = std::vector<std::pair<int64_t, int64_t>>;
void frame_pieces(std::pair<int64_t, int64_t> frame, const Exclusion& x, int64_t row, Ranges& out) {
  out.clear();
  auto [s, e] = frame;
  int64_t a = std::clamp(x.first, s, e), b = std::clamp(x.last, s, e);
  if (a > s) out.emplace_back(s, a);
  // The row lies inside its own excluded group, so it sits between the two ends.
  if (x.keep_row && row >= a && row < b) out.emplace_back(row, row + 1);
  if (e > b) out.emplace_back(b, e);
}

// A frame-reading window function over frames with excluded rows: each chunk of rows
// gets its frames' remaining rows gathered one after another, so every frame is one
// range again. The gathered rows and the chunks' values count against `scratch`
// while held.
arrow::ArrayPtr window_function_excluding(const WindowUDF& fn, const arrow::ArrayVector& args,
                                          const std::vector<std::pair<int64_t, int64_t>>& frames, const Exclusions& excl,
                                          MemoryReservation& scratch) {
  constexpr size_t kChunkRows = size_t{1} << 20;
  const size_t start_size = scratch.size();
  arrow::ArrayVector pieces;
  size_t piece_bytes = 0;
  std::vector<int64_t> positions;
  std::vector<std::pair<int64_t, int64_t>> local;
  Ranges ranges;
  // What the chunk being gathered holds: its positions and frames.
  auto chunk_bytes = [&] { return positions.capacity() * sizeof(int64_t) + local.capacity() * sizeof(local[0]); };
  auto flush = [&] {
    if (local.empty()) return;
    // The value is gathered; the other arguments are constants (an offset, a
    // position) read from their first row, which an empty frame would not keep.
    arrow::ArrayVector gathered;
    for (size_t k = 0; k < args.size(); ++k) {
      if (k > 0) {
        gathered.push_back(args[k]);
        continue;
      }
      gathered.push_back(arrow::compute::take_positions(*args[k], positions));
      scratch.try_grow(bytes_of(gathered.back()));
    }
    pieces.push_back(fn.evaluate_frames(gathered, local));
    piece_bytes += bytes_of(pieces.back());
    positions.clear();
    local.clear();
    gathered.clear();
    scratch.try_resize(start_size + piece_bytes + chunk_bytes());
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    frame_pieces(frames[i], excl[i], static_cast<int64_t>(i), ranges);
    auto start = static_cast<int64_t>(positions.size());
    for (auto [s, e] : ranges)
      for (int64_t p = s; p < e; ++p) positions.push_back(p);
    local.emplace_back(start, static_cast<int64_t>(positions.size()));
    scratch.try_resize(start_size + piece_bytes + chunk_bytes());
    if (positions.size() >= kChunkRows) flush();
  }
  flush();
  if (pieces.empty()) return fn.evaluate_frames(args, frames);
  if (pieces.size() > 1) {
    // The pieces put together: a copy of them while they are still held.
    scratch.try_grow(piece_bytes);
    pieces = {arrow::compute::concat(pieces)};
  }
  scratch.try_resize(start_size);
  return pieces[0];
}

// The bytes an array's buffers hold (their sizes, not what was allocated for them).
size_t used_bytes(const arrow::ArrayData& d) {
  size_t n = 0;
  for (const auto& b : d.buffers)
    if (b) n += static_cast<size_t>(std::max<int64_t>(b->size(), 0));
  for (const auto& c : d.children)
    if (c) n += used_bytes(*c);
  if (d.dictionary) n += used_bytes(*d.dictionary);
  return n;
}

// The values of a window aggregate, one per row: Int64 and Float64 values go
// straight into the builder, others through a one-row array of the result type.
// repeat() appends the last value again (a frame equal to the one before). The
// values count against `scratch` as they are appended (a running aggregate such as
// string_agg yields ever longer values).
class ResultColumn {
 public:
  ResultColumn(arrow::DataTypePtr type, MemoryReservation& scratch)
      : type_(std::move(type)), builder_(arrow::make_builder(type_)), scratch_(scratch) {
    if (type_->id() == arrow::Type::Int64) i64_ = dynamic_cast<arrow::Int64Builder*>(builder_.get());
    if (type_->id() == arrow::Type::Float64) f64_ = dynamic_cast<arrow::Float64Builder*>(builder_.get());
  }
  void append(const ScalarValue& v) {
    auto id = v.data_type()->id();
    if (i64_ && id == arrow::Type::Int64) {
      last_i64_ = v.is_null() ? std::nullopt : std::optional<int64_t>(v.int_value());
      last_ = Last::I64;
      last_bytes_ = sizeof(int64_t);
    } else if (f64_ && id == arrow::Type::Float64) {
      last_f64_ = v.is_null() ? std::nullopt : std::optional<double>(v.float_value());
      last_ = Last::F64;
      last_bytes_ = sizeof(double);
    } else {
      last_array_ = v.cast_to(type_).to_array(1);
      last_ = Last::Array;
      last_bytes_ = used_bytes(*last_array_->data());
    }
    repeat();
  }
  void repeat() {
    switch (last_) {
      case Last::I64:
        i64_->append_option(last_i64_);
        break;
      case Last::F64:
        f64_->append_option(last_f64_);
        break;
      case Last::Array:
        builder_->append_from(*last_array_, 0);
        break;
      case Last::None:
        internal_err("window aggregate: nothing to repeat");
    }
    pending_ += last_bytes_;
    if (pending_ >= kCountEvery) count();
  }
  arrow::ArrayPtr finish() {
    count();
    return builder_->finish();
  }

 private:
  static constexpr size_t kCountEvery = size_t{64} << 10;
  void count() {
    scratch_.try_grow(pending_);
    pending_ = 0;
  }
  enum class Last { None, I64, F64, Array };
  arrow::DataTypePtr type_;
  std::unique_ptr<arrow::ArrayBuilder> builder_;
  MemoryReservation& scratch_;
  size_t pending_ = 0;
  size_t last_bytes_ = 0;
  arrow::Int64Builder* i64_ = nullptr;
  arrow::Float64Builder* f64_ = nullptr;
  Last last_ = Last::None;
  std::optional<int64_t> last_i64_;
  std::optional<double> last_f64_;
  arrow::ArrayPtr last_array_;
};

// sum and avg of floats over frames that do not only grow: a tree of partial sums
// (and counts) over the partition answers each frame from O(log n) of its nodes.
// Taking the rows that leave a frame back out of a running sum would lose the
// digits of the rows that stay (1e300 + 2 - 1e300 is 0) and let one infinity or
// NaN reach every later frame. Null when the rows are not floats of such a call.
arrow::ArrayPtr float_frame_sums(const WindowExprSpec& spec, const arrow::ArrayVector& args, const Frames& frames,
                                 const Exclusions* excl, MemoryReservation& scratch) {
  if (!spec.aggregate_fn || args.size() != 1 || !arrow::is_floating(args[0]->type_id()) ||
      spec.return_type->id() != arrow::Type::Float64)
    return nullptr;
  auto fn = spec.aggregate_fn->name();
  bool avg = fn == "avg" || fn == "mean";
  if (!avg && fn != "sum") return nullptr;
  auto x = args[0]->type_id() == arrow::Type::Float64 ? args[0] : arrow::compute::cast(*args[0], arrow::float64());
  const auto& xv = x->as<arrow::Float64Array>();
  const auto n = static_cast<size_t>(x->length());
  // Node k holds the sum and count of its two children 2k and 2k + 1; leaves at n + i.
  scratch.try_grow(2 * n * (sizeof(double) + sizeof(int64_t)));
  std::vector<double> sum(2 * n, 0.0);
  std::vector<int64_t> cnt(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (xv.is_null(static_cast<int64_t>(i))) continue;
    sum[n + i] = xv.value(static_cast<int64_t>(i));
    cnt[n + i] = 1;
  }
  for (size_t k = n; k-- > 1;) {
    sum[k] = sum[2 * k] + sum[2 * k + 1];
    cnt[k] = cnt[2 * k] + cnt[2 * k + 1];
  }
  auto query = [&](int64_t s, int64_t e, double& total, int64_t& count) {
    for (size_t l = n + static_cast<size_t>(s), r = n + static_cast<size_t>(e); l < r; l /= 2, r /= 2) {
      if (l & 1) total += sum[l], count += cnt[l++];
      if (r & 1) total += sum[--r], count += cnt[r];
    }
  };
  arrow::Float64Builder b;
  b.reserve(static_cast<int64_t>(frames.size()));
  Ranges ranges;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (excl) {
      frame_pieces(frames[i], (*excl)[i], static_cast<int64_t>(i), ranges);
    } else {
      ranges.assign(1, frames[i]);
    }
    double total = 0;
    int64_t count = 0;
    for (auto [fs, fe] : ranges)
      if (fe > fs) query(fs, fe, total, count);
    if (count == 0) {
      b.append_null();
    } else {
      b.append(avg ? total / static_cast<double>(count) : total);
    }
  }
  scratch.shrink(2 * n * (sizeof(double) + sizeof(int64_t)));
  return b.finish();
}

// Aggregates over the frames of one partition's rows. Running frames (fixed start)
// fold each row in once; frames whose start moves retract the rows they leave when
// the accumulator can; a frame equal to the one before reuses its value. Only
// accumulators that cannot retract recompute each sliding frame.
arrow::ArrayPtr aggregate_frames(const WindowExprSpec& spec, const arrow::ArrayVector& args, const Frames& frames,
                                 const Exclusions* excl, MemoryReservation& scratch) {
  AccumulatorArgs aargs{spec.return_type, spec.input_types, false, spec.name};
  bool grows_only = !excl;
  for (size_t i = 1; i < frames.size() && grows_only; ++i)
    grows_only = frames[i].first == frames[0].first && frames[i].second >= frames[i - 1].second;
  if (!grows_only)
    if (auto sums = float_frame_sums(spec, args, frames, excl, scratch)) return sums;
  ResultColumn out(spec.return_type, scratch);
  // count(*): a column with one entry per row.
  arrow::ArrayPtr row_column;
  if (args.empty()) {
    int64_t n = frames.empty() ? 0 : std::max_element(frames.begin(), frames.end(), [](auto& a, auto& b) {
                                        return a.second < b.second;
                                      })->second;
    // Counted until the partition's values are done (the caller resizes `scratch`).
    scratch.try_grow(static_cast<size_t>(n));
    row_column = arrow::make_array(arrow::ArrayData::make(arrow::int8(), n, {nullptr, arrow::Buffer::allocate(n)}, 0));
  }
  auto slice_args = [&](int64_t s, int64_t e) {
    arrow::ArrayVector v;
    if (row_column) v.push_back(row_column->slice(s, e - s));
    for (const auto& a : args) v.push_back(a->slice(s, e - s));
    return v;
  };
  // With excluded rows a frame equal to the one before may still hold other rows.
  auto same_as_before = [&](size_t i) { return i > 0 && !excl && frames[i] == frames[i - 1]; };
  Ranges ranges;
  auto recompute = [&] {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (same_as_before(i)) {
        out.repeat();
        continue;
      }
      auto acc = spec.aggregate_fn->accumulator(aargs);
      if (excl) {
        frame_pieces(frames[i], (*excl)[i], static_cast<int64_t>(i), ranges);
      } else {
        ranges.assign(1, frames[i]);
      }
      for (auto [s, e] : ranges)
        if (e > s) acc->update_batch(slice_args(s, e));
      out.append(acc->evaluate());
    }
  };
  auto monotonic = [&] {
    for (size_t i = 1; i < frames.size(); ++i)
      if (frames[i].first < frames[i - 1].first || frames[i].second < frames[i - 1].second) return false;
    return true;
  };
  // Moves a sliding accumulator holding rows [lo, hi) of the partition to [s, e).
  auto slide = [&](Accumulator& acc, int64_t& lo, int64_t& hi, int64_t s, int64_t e) {
    if (s >= hi) {
      // Disjoint from what the accumulator holds: skip ahead without folding in
      // rows only to take them out again.
      if (hi > lo) acc.retract_batch(slice_args(lo, hi));
      lo = hi = s;
    }
    if (e > hi) {
      acc.update_batch(slice_args(hi, e));
      hi = e;
    }
    if (s > lo) {
      acc.retract_batch(slice_args(lo, s));
      lo = s;
    }
  };
  if (excl) {
    // count, sum and avg take any rows back out of their state, so the excluded rows
    // leave it for the row's value and come back after; other aggregates recompute
    // each frame from its remaining rows.
    auto fn = spec.aggregate_fn->name();
    auto acc = spec.aggregate_fn->create_sliding_accumulator(aargs);
    bool additive = (fn == "count" || fn == "sum" || fn == "avg") && acc->supports_retract_batch() &&
                    dynamic_cast<const functions::BuiltinAccumulator*>(acc.get()) && monotonic();
    if (!additive) {
      recompute();
      return out.finish();
    }
    int64_t lo = 0, hi = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      auto [s, e] = frames[i];
      slide(*acc, lo, hi, s, e);
      // The excluded rows inside [s, e): the frame minus its remaining pieces.
      frame_pieces(frames[i], (*excl)[i], static_cast<int64_t>(i), ranges);
      Ranges gone;
      int64_t at = s;
      for (auto [ps, pe] : ranges) {
        if (ps > at) gone.emplace_back(at, ps);
        at = pe;
      }
      if (e > at) gone.emplace_back(at, e);
      for (auto [gs, ge] : gone) acc->retract_batch(slice_args(gs, ge));
      out.append(acc->evaluate());
      for (auto [gs, ge] : gone) acc->update_batch(slice_args(gs, ge));
    }
    return out.finish();
  }
  // A frame whose start moves with the current row takes rows out as it slides.
  bool sliding = !(spec.frame.start.kind == WindowFrameBound::Kind::Preceding && !spec.frame.start.offset);
  if (sliding) {
    auto acc = spec.aggregate_fn->create_sliding_accumulator(aargs);
    if (!acc->supports_retract_batch()) {
      // The library's own accumulators that cannot retract are recomputed per
      // frame; any other accumulator is refused.
      if (!dynamic_cast<const functions::BuiltinAccumulator*>(acc.get())) {
        not_impl_err(
            "Aggregate can not be used as a sliding accumulator because `retract_batch` is not implemented: {}",
            spec.name);
      }
      recompute();
      return out.finish();
    }
    if (!monotonic()) {
      recompute();
      return out.finish();
    }
    int64_t lo = 0, hi = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (same_as_before(i)) {
        out.repeat();
        continue;
      }
      slide(*acc, lo, hi, frames[i].first, frames[i].second);
      out.append(acc->evaluate());
    }
    return out.finish();
  }
  bool running = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    running = running && frames[i].first == 0 && (i == 0 || frames[i].second >= frames[i - 1].second);
  }
  if (running) {
    auto acc = spec.aggregate_fn->accumulator(aargs);
    int64_t cur = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (same_as_before(i)) {
        out.repeat();
        continue;
      }
      int64_t e = frames[i].second;
      if (e > cur) {
        acc->update_batch(slice_args(cur, e));
        cur = e;
      }
      out.append(acc->evaluate());
    }
  } else {
    recompute();
  }
  return out.finish();
}

// Clears eq[k] where the row at sorted position k differs from the one before on
// column `a` (NULLs equal each other).
template <class T>
void mark_differences_primitive(const arrow::Array& a, const std::vector<int64_t>& sorted, std::vector<uint8_t>& eq) {
  // Signed, unsigned and temporal columns of one width compare alike as raw words,
  // read from the value buffer (the array's own class may hold another C type).
  const auto& buffers = a.data()->buffers;
  if (buffers.size() < 2 || !buffers[1]) return;
  const T* v = reinterpret_cast<const T*>(buffers[1]->data()) + a.offset();
  bool nulls = a.null_count() > 0;
  for (size_t k = 1; k < sorted.size(); ++k) {
    if (!eq[k]) continue;
    int64_t i = sorted[k], j = sorted[k - 1];
    if (nulls) {
      bool ni = a.is_null(i), nj = a.is_null(j);
      if (ni || nj) {
        eq[k] = ni == nj;
        continue;
      }
    }
    eq[k] = v[i] == v[j];
  }
}

// Text and binary rows compare their lengths, then their bytes (short values, as most
// keys are, without a call).
template <class A>
void mark_differences_binary(const arrow::Array& a0, const std::vector<int64_t>& sorted, std::vector<uint8_t>& eq) {
  const auto& a = a0.as<A>();
  const auto* offsets = a.raw_value_offsets();
  const uint8_t* data = a.value_data();
  const bool nulls = a.null_count() > 0;
  for (size_t k = 1; k < sorted.size(); ++k) {
    if (!eq[k]) continue;
    int64_t i = sorted[k], j = sorted[k - 1];
    if (nulls) {
      bool ni = a.is_null(i), nj = a.is_null(j);
      if (ni || nj) {
        eq[k] = ni == nj;
        continue;
      }
    }
    auto len = offsets[i + 1] - offsets[i];
    if (len != offsets[j + 1] - offsets[j]) {
      eq[k] = 0;
      continue;
    }
    const uint8_t* x = data + offsets[i];
    const uint8_t* y = data + offsets[j];
    if (len <= 8) {
      bool same = true;
      for (decltype(len) b = 0; b < len; ++b) same = same && x[b] == y[b];
      eq[k] = same;
    } else {
      eq[k] = std::memcmp(x, y, static_cast<size_t>(len)) == 0;
    }
  }
}

template <class A>
void mark_differences_by_value(const arrow::Array& a0, const std::vector<int64_t>& sorted, std::vector<uint8_t>& eq) {
  const auto& a = a0.as<A>();
  for (size_t k = 1; k < sorted.size(); ++k) {
    if (!eq[k]) continue;
    int64_t i = sorted[k], j = sorted[k - 1];
    bool ni = a.is_null(i), nj = a.is_null(j);
    eq[k] = (ni || nj) ? ni == nj : a.value(i) == a.value(j);
  }
}

void mark_differences(const arrow::ArrayPtr& col, const std::vector<int64_t>& sorted, std::vector<uint8_t>& eq,
                      MemoryReservation& scratch) {
  const arrow::Array& a = *col;
  switch (a.type_id()) {
    case arrow::Type::Int8:
    case arrow::Type::UInt8:
      return mark_differences_primitive<uint8_t>(a, sorted, eq);
    case arrow::Type::Int16:
    case arrow::Type::UInt16:
      return mark_differences_primitive<uint16_t>(a, sorted, eq);
    case arrow::Type::Int32:
    case arrow::Type::UInt32:
    case arrow::Type::Date32:
    case arrow::Type::Time32:
      return mark_differences_primitive<uint32_t>(a, sorted, eq);
    case arrow::Type::Int64:
    case arrow::Type::UInt64:
    case arrow::Type::Date64:
    case arrow::Type::Time64:
    case arrow::Type::Timestamp:
    case arrow::Type::Duration:
      return mark_differences_primitive<uint64_t>(a, sorted, eq);
    case arrow::Type::Boolean:
      return mark_differences_by_value<arrow::BooleanArray>(a, sorted, eq);
    case arrow::Type::Utf8:
    case arrow::Type::Binary:
      return mark_differences_binary<arrow::StringArray>(a, sorted, eq);
    case arrow::Type::LargeUtf8:
    case arrow::Type::LargeBinary:
      return mark_differences_binary<arrow::LargeStringArray>(a, sorted, eq);
    default:
      break;
  }
  // Other types compare by their row keys.
  std::vector<std::string> keys;
  size_t key_bytes = sorted.size() * sizeof(std::string);
  scratch.try_grow(key_bytes);
  kernels::encode_row_keys({col}, {}, keys);
  size_t spilled = 0;
  const size_t inline_capacity = std::string().capacity();
  for (const auto& k : keys) spilled += k.capacity() > inline_capacity ? k.capacity() + 1 : 0;
  scratch.try_grow(spilled);
  key_bytes += spilled;
  for (size_t k = 1; k < sorted.size(); ++k) {
    if (eq[k]) eq[k] = keys[static_cast<size_t>(sorted[k])] == keys[static_cast<size_t>(sorted[k - 1])];
  }
  scratch.shrink(key_bytes);
}

// For each position k of the sorted order: whether its row equals the one before
// on every column (never for the first).
std::vector<uint8_t> equal_to_previous(const arrow::ArrayVector& cols, const std::vector<int64_t>& sorted,
                                       MemoryReservation& scratch) {
  scratch.try_grow(sorted.size());
  std::vector<uint8_t> eq(sorted.size(), 1);
  if (!eq.empty()) eq[0] = 0;
  for (const auto& c : cols) mark_differences(c, sorted, eq, scratch);
  return eq;
}

// One window call's values for the rows of `batch`, in their order. The call's
// working data (sort order, sorted arguments, per-partition frames, pieces of the
// result and their copies) counts against `scratch` while it lives; the result
// counts against `held`, which keeps it until the batch is handed on.
arrow::ArrayPtr evaluate_window(const WindowExprSpec& spec, const arrow::RecordBatch& batch, MemoryReservation& held,
                                MemoryReservation& scratch) {
  int64_t n = batch.num_rows();
  auto rows = static_cast<size_t>(n);
  arrow::ArrayVector part_cols, order_cols;
  std::vector<kernels::SortOptions> opts;
  for (const auto& p : spec.partition_by) {
    part_cols.push_back(p->evaluate_array(batch));
    scratch.try_grow(new_bytes(part_cols.back(), batch));
    opts.push_back({false, false});
  }
  for (const auto& o : spec.order_by) {
    order_cols.push_back(o.expr->evaluate_array(batch));
    scratch.try_grow(new_bytes(order_cols.back(), batch));
    opts.push_back({o.descending, o.nulls_first});
  }
  arrow::ArrayVector all = part_cols;
  all.insert(all.end(), order_cols.begin(), order_cols.end());
  // The sort order, and the same as an array.
  scratch.try_grow(2 * rows * sizeof(int64_t));
  std::vector<int64_t> sorted;
  if (all.empty()) {
    for (int64_t i = 0; i < n; ++i) sorted.push_back(i);
  } else {
    sorted = kernels::sort_indices(all, opts);
  }
  // Partition and peer boundaries: rows equal to the one before in sorted order.
  auto same_partition = equal_to_previous(part_cols, sorted, scratch);
  auto same_order = equal_to_previous(order_cols, sorted, scratch);
  auto idx_all = kernels::indices_array(sorted);
  arrow::ArrayVector args_sorted;
  for (const auto& a : spec.args) {
    auto values = a->evaluate_array(batch);
    // The argument as evaluated while its copy in sorted order is made.
    size_t evaluated = new_bytes(values, batch);
    scratch.try_grow(evaluated + bytes_of(values));
    args_sorted.push_back(arrow::compute::take(*values, *idx_all));
    values.reset();
    scratch.shrink(evaluated);
  }
  // The ORDER BY value in sorted order, for RANGE frames with an offset.
  const bool range_offsets = (!spec.window_fn || spec.window_fn->uses_window_frame()) &&
                             spec.frame.units == WindowFrameUnits::Range &&
                             (spec.frame.start.offset || spec.frame.end.offset);
  arrow::ArrayPtr order_sorted;
  if (order_cols.size() == 1 && range_offsets) {
    scratch.try_grow(bytes_of(order_cols[0]));
    order_sorted = arrow::compute::take(*order_cols[0], *idx_all);
  }
  bool desc = !spec.order_by.empty() && spec.order_by[0].descending;

  // One partition's peer starts, frames and exclusions (with what computing them
  // keeps per row), while that partition is evaluated.
  size_t per_row = sizeof(int64_t);
  if (!spec.window_fn || spec.window_fn->uses_window_frame()) {
    // Frames, each row's peer group and the groups' ends (at most one per row).
    per_row += sizeof(Frames::value_type) + 3 * sizeof(int64_t);
    bool offsets = spec.frame.start.offset || spec.frame.end.offset;
    if (spec.frame.units == WindowFrameUnits::Range && offsets) per_row += sizeof(double);
    if (spec.frame.exclude != WindowFrameExclude::NoOthers) per_row += sizeof(Exclusion) + sizeof(int64_t);
  }
  arrow::ArrayVector pieces;
  size_t piece_bytes = 0;
  int64_t ps = 0;
  while (ps < n) {
    int64_t pe = ps + 1;
    while (pe < n && same_partition[static_cast<size_t>(pe)]) ++pe;
    int64_t len = pe - ps;
    const size_t before = scratch.size();
    scratch.try_grow(static_cast<size_t>(len) * per_row);
    std::vector<int64_t> peer(static_cast<size_t>(len));
    for (int64_t i = 0; i < len; ++i) {
      bool same = i > 0 && same_order[static_cast<size_t>(ps + i)];
      peer[static_cast<size_t>(i)] = same ? peer[static_cast<size_t>(i - 1)] : i;
    }
    arrow::ArrayVector args;
    for (const auto& a : args_sorted) args.push_back(a->slice(ps, len));
    if (spec.window_fn && !spec.window_fn->uses_window_frame()) {
      pieces.push_back(spec.window_fn->evaluate_partition(args, peer, len));
    } else {
      auto ov = order_sorted ? order_sorted->slice(ps, len) : nullptr;
      auto frames = compute_frames(spec.frame, len, peer, ov.get(), desc);
      if (spec.frame.exclude == WindowFrameExclude::NoOthers) {
        pieces.push_back(spec.window_fn ? spec.window_fn->evaluate_frames(args, frames)
                                        : aggregate_frames(spec, args, frames, nullptr, scratch));
      } else {
        auto excl = compute_exclusions(spec.frame.exclude, len, peer);
        pieces.push_back(spec.window_fn ? window_function_excluding(*spec.window_fn, args, frames, excl, scratch)
                                        : aggregate_frames(spec, args, frames, &excl, scratch));
      }
    }
    piece_bytes += bytes_of(pieces.back());
    scratch.try_resize(before + bytes_of(pieces.back()));
    ps = pe;
  }
  // Past here only the pieces of the result and the sort order are still needed.
  args_sorted.clear();
  order_sorted.reset();
  same_partition = {};
  same_order = {};
  idx_all.reset();
  part_cols.clear();
  order_cols.clear();
  all.clear();
  scratch.try_resize(piece_bytes + rows * sizeof(int64_t));
  arrow::ArrayPtr result;
  if (pieces.empty()) {
    result = arrow::make_empty_array(spec.return_type);
  } else if (pieces.size() == 1) {
    result = pieces[0];
  } else {
    // The pieces put together: a copy of them while they are still held.
    scratch.try_grow(piece_bytes);
    result = arrow::compute::concat(pieces);
  }
  pieces.clear();
  scratch.try_resize(bytes_of(result) + rows * sizeof(int64_t));
  if (!result->type()->equals(*spec.return_type)) {
    scratch.try_grow(bytes_of(result));
    result = arrow::compute::cast(*result, spec.return_type);
    scratch.try_resize(bytes_of(result) + rows * sizeof(int64_t));
  }
  // Back to input order: the inverse order (as positions and as an array) and the
  // result's copy in that order, which `held` keeps.
  scratch.try_grow(2 * rows * sizeof(int64_t));
  std::vector<int64_t> inverse(rows);
  for (int64_t k = 0; k < n; ++k) inverse[static_cast<size_t>(sorted[static_cast<size_t>(k)])] = k;
  held.try_grow(bytes_of(result));
  return arrow::compute::take(*result, *kernels::indices_array(inverse));
}

// The input's batches, its partitions read at once, each batch with the bucket of
// every row when there are buckets (a hash of the keys).
struct Collected {
  std::vector<arrow::RecordBatchPtr> batches;
  std::vector<std::vector<uint32_t>> dest;  // per batch; empty without buckets
  size_t bytes = 0;       // of the batches
  size_t dest_bytes = 0;  // of the buckets
  int64_t rows = 0;
};

// Inputs of fewer rows are evaluated at once.
constexpr int64_t kBucketedFromRows = 1024;

Collected collect_input(const ExecutionPlan& input, const TaskContextPtr& ctx, const std::vector<PhysicalExprPtr>& keys,
                        size_t buckets, MemoryReservation& reservation) {
  const size_t parts = input.output_partition_count();
  std::vector<Collected> per(parts);
  std::mutex mu;
  // Batches sliced from one decoded row group share their buffers: each counts once.
  arrow::MemoryTally tally;
  // A failing partition stops the others' reads (and the exchanges beneath them).
  auto parent = exchange::current_task_token();
  auto token = (parent ? *parent : ctx->cancellation_token()).child_token();
  // A task for every partition, as a coalesce reads them: partitions of an exchange
  // read in turns could wait on one that nobody reads yet.
  rt::parallel_for(parts, parts, [&](size_t p) {
    exchange::TaskTokenScope token_scope(token);
    arrow::BuildChargeScope charge(ctx->build_charge());
    TaskContextScope scope(ctx.get());
    try {
      auto in = cancellable(input.execute(p, ctx), ctx);
      auto& mine = per[p];
      while (auto batch = in->next()) {
        {
          std::lock_guard l(mu);
          auto added = static_cast<size_t>(std::max<int64_t>(tally.add(*batch), 0));
          // With each row's bucket.
          size_t dest = buckets > 1 ? static_cast<size_t>(batch->num_rows()) * sizeof(uint32_t) : 0;
          reservation.try_grow(added + dest);
          mine.bytes += added;
          mine.dest_bytes += dest;
        }
        if (buckets > 1) {
          arrow::ArrayVector cols;
          for (const auto& k : keys) cols.push_back(k->evaluate_array(*batch));
          mine.dest.push_back(exchange::hash_destinations(cols, batch->num_rows(), buckets));
        }
        mine.rows += batch->num_rows();
        mine.batches.push_back(std::move(batch));
      }
    } catch (...) {
      token.cancel();
      throw;
    }
  });
  Collected all;
  for (auto& c : per) {
    all.bytes += c.bytes;
    all.dest_bytes += c.dest_bytes;
    all.rows += c.rows;
    for (auto& b : c.batches) all.batches.push_back(std::move(b));
    for (auto& d : c.dest) all.dest.push_back(std::move(d));
  }
  return all;
}

// The rows of the collected batches (their buckets in `dest`), one after another,
// by bucket: the positions of each bucket's rows, in increasing order, one bucket
// after another (bucket b's from starts[b] to starts[b + 1]). Runs of batches are
// placed by up to `workers` threads.
struct Buckets {
  std::vector<int64_t, rt::PoolAllocator<int64_t>> positions;
  std::vector<int64_t> starts;
};

Buckets deal_to_buckets(const Collected& in, size_t buckets, size_t workers) {
  constexpr int64_t kChunkRows = int64_t{1} << 16;
  // Chunks: runs of whole batches of about kChunkRows rows.
  std::vector<size_t> chunk_first{0};
  std::vector<int64_t> chunk_row{0};
  int64_t rows = 0, in_chunk = 0;
  for (size_t i = 0; i < in.dest.size(); ++i) {
    auto n = static_cast<int64_t>(in.dest[i].size());
    rows += n;
    in_chunk += n;
    if (in_chunk >= kChunkRows || i + 1 == in.dest.size()) {
      chunk_first.push_back(i + 1);
      chunk_row.push_back(rows);
      in_chunk = 0;
    }
  }
  const size_t chunks = chunk_first.size() - 1;
  std::vector<std::vector<int64_t>> counts(chunks, std::vector<int64_t>(buckets, 0));
  rt::parallel_for(workers, chunks, [&](size_t c) {
    for (size_t i = chunk_first[c]; i < chunk_first[c + 1]; ++i)
      for (uint32_t d : in.dest[i]) ++counts[c][d];
  });
  Buckets out;
  out.starts.assign(buckets + 1, 0);
  for (size_t b = 0; b < buckets; ++b) {
    // Where each chunk's rows of the bucket begin: after those of the chunks before.
    int64_t at = out.starts[b];
    for (size_t c = 0; c < chunks; ++c) {
      int64_t k = counts[c][b];
      counts[c][b] = at;
      at += k;
    }
    out.starts[b + 1] = at;
  }
  out.positions.resize(static_cast<size_t>(rows));
  rt::parallel_for(workers, chunks, [&](size_t c) {
    auto& next = counts[c];
    int64_t at = chunk_row[c];
    for (size_t i = chunk_first[c]; i < chunk_first[c + 1]; ++i)
      for (uint32_t d : in.dest[i]) out.positions[static_cast<size_t>(next[d]++)] = at++;
  });
  return out;
}

// Batches into one on up to `workers` threads. Columns of fixed-width values and of
// text and binary values (32-bit offsets) go into buffers made once, runs of the
// batches copied by each thread (validity bits by one thread a column, as bits of
// neighbouring runs share bytes); other columns are put together whole, a thread each.
arrow::RecordBatchPtr concat_in_parallel(const arrow::SchemaPtr& schema, const std::vector<arrow::RecordBatchPtr>& batches,
                                         size_t workers) {
  const size_t ncols = static_cast<size_t>(schema->num_fields());
  std::vector<int64_t> row_at(batches.size() + 1, 0);
  for (size_t i = 0; i < batches.size(); ++i) row_at[i + 1] = row_at[i] + batches[i]->num_rows();
  const int64_t rows = row_at.back();
  arrow::ArrayVector cols(ncols);
  // A column copied in runs: its output buffers and each batch's first value byte.
  struct Split {
    int width = 0;                // bytes a value, 0 for text
    std::vector<int64_t> byte_at;  // text: each batch's first value byte, then the total
    arrow::BufferPtr values, offsets, validity;
    int64_t nulls = 0;
  };
  std::vector<Split> split(ncols);
  std::vector<size_t> whole;  // columns put together by concat
  auto data_of = [&](size_t b, size_t c) -> const arrow::ArrayData& { return *batches[b]->column(static_cast<int>(c))->data(); };
  for (size_t c = 0; c < ncols; ++c) {
    const auto& t = *schema->field(static_cast<int>(c))->type();
    Split& sp = split[c];
    bool plain = true;
    for (size_t b = 0; b < batches.size() && plain; ++b) {
      const auto& d = data_of(b, c);
      plain = d.type->equals(t) && d.children.empty() && !d.dictionary;
    }
    if (plain && (t.id() == arrow::Type::Utf8 || t.id() == arrow::Type::Binary)) {
      sp.byte_at.assign(batches.size() + 1, 0);
      for (size_t b = 0; b < batches.size(); ++b) {
        const auto& d = data_of(b, c);
        const int32_t* off = d.length > 0 ? d.buffers[1]->data_as<int32_t>() + d.offset : nullptr;
        sp.byte_at[b + 1] = sp.byte_at[b] + (off ? off[d.length] - off[0] : 0);
      }
      plain = sp.byte_at.back() <= std::numeric_limits<int32_t>::max();
    } else if (plain && t.byte_size() > 0 && t.id() != arrow::Type::Boolean) {
      for (size_t b = 0; b < batches.size() && plain; ++b) plain = data_of(b, c).buffers.size() == 2;
      sp.width = plain ? t.byte_size() : 0;
      plain = sp.width > 0;
    } else {
      plain = false;
    }
    if (!plain) {
      whole.push_back(c);
      continue;
    }
    for (size_t b = 0; b < batches.size(); ++b) sp.nulls += data_of(b, c).null_count;
    if (sp.width > 0) {
      sp.values = arrow::Buffer::allocate_for_overwrite(rows * sp.width);
    } else {
      sp.offsets = arrow::Buffer::allocate_for_overwrite((rows + 1) * static_cast<int64_t>(sizeof(int32_t)));
      sp.values = arrow::Buffer::allocate_for_overwrite(sp.byte_at.back());
    }
  }
  // The tasks: runs of batches of about a worker's share of rows for every column
  // copied in runs, the validity of each of those with nulls, each whole column.
  std::vector<size_t> run_first{0};
  const int64_t share = std::max<int64_t>(1, rows / static_cast<int64_t>(std::max<size_t>(workers, 1) * 2));
  for (size_t b = 0; b < batches.size(); ++b) {
    if (row_at[b + 1] - row_at[run_first.back()] >= share && b + 1 < batches.size()) run_first.push_back(b + 1);
  }
  run_first.push_back(batches.size());
  const size_t runs = run_first.size() - 1;
  struct Task {
    size_t column;
    int kind;  // 0: a run of batches, 1: validity, 2: whole
    size_t run;
  };
  std::vector<Task> tasks;
  for (size_t c = 0; c < ncols; ++c) {
    if (!split[c].values) continue;
    for (size_t r = 0; r < runs; ++r) tasks.push_back({c, 0, r});
    if (split[c].nulls > 0) tasks.push_back({c, 1, 0});
  }
  for (size_t c : whole) tasks.push_back({c, 2, 0});
  rt::parallel_for(workers, tasks.size(), [&](size_t i) {
    const Task& task = tasks[i];
    const size_t c = task.column;
    Split& sp = split[c];
    if (task.kind == 2) {
      arrow::ArrayVector parts;
      for (const auto& b : batches) parts.push_back(b->column(static_cast<int>(c)));
      cols[c] = arrow::compute::concat(parts);
      return;
    }
    if (task.kind == 1) {
      sp.validity = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(rows));
      uint8_t* out = sp.validity->mutable_data();
      for (size_t b = 0; b < batches.size(); ++b) {
        const auto& d = data_of(b, c);
        const int64_t n = d.length;
        if (n == 0) continue;
        if (d.null_count > 0 && d.validity() != nullptr) {
          arrow::bit_util::copy_bits(d.validity(), d.offset, n, out, row_at[b]);
        } else {
          for (int64_t k = 0; k < n; ++k) arrow::bit_util::set_bit(out, row_at[b] + k);
        }
      }
      return;
    }
    for (size_t b = run_first[task.run]; b < run_first[task.run + 1]; ++b) {
      const auto& d = data_of(b, c);
      const int64_t n = d.length;
      if (n == 0) continue;
      if (sp.width > 0) {
        std::memcpy(sp.values->mutable_data() + row_at[b] * sp.width, d.buffers[1]->data() + d.offset * sp.width,
                    static_cast<size_t>(n * sp.width));
        continue;
      }
      const int32_t* off = d.buffers[1]->data_as<int32_t>() + d.offset;
      int32_t* out_off = sp.offsets->mutable_data_as<int32_t>() + row_at[b];
      const auto base = static_cast<int32_t>(sp.byte_at[b]);
      const int32_t shift = base - off[0];
      for (int64_t k = 0; k < n; ++k) out_off[k] = off[k] + shift;
      const int64_t bytes = off[n] - off[0];
      if (bytes > 0) std::memcpy(sp.values->mutable_data() + base, d.buffers[2]->data() + off[0], static_cast<size_t>(bytes));
    }
  });
  for (size_t c = 0; c < ncols; ++c) {
    Split& sp = split[c];
    if (!sp.values) continue;
    const auto& type = schema->field(static_cast<int>(c))->type();
    if (sp.width == 0) sp.offsets->mutable_data_as<int32_t>()[rows] = static_cast<int32_t>(sp.byte_at.back());
    arrow::BufferPtr validity = sp.nulls > 0 ? sp.validity : nullptr;
    cols[c] = sp.width > 0 ? arrow::make_array(arrow::ArrayData::make(type, rows, {validity, sp.values}, sp.nulls))
                           : arrow::make_array(arrow::ArrayData::make(type, rows, {validity, sp.offsets, sp.values}, sp.nulls));
  }
  return arrow::RecordBatch::make_unchecked(schema, std::move(cols), rows);
}

}  // namespace

namespace {
std::atomic<uint64_t> next_window_id{0};  // a key of each node's runs
}  // namespace

WindowAggExec::WindowAggExec(std::vector<WindowExprSpec> exprs, ExecutionPlanPtr input,
                             std::vector<PhysicalExprPtr> bucket_keys, size_t workers)
    : exprs_(std::move(exprs)),
      input_(std::move(input)),
      bucket_keys_(std::move(bucket_keys)),
      workers_(std::max<size_t>(workers, 1)),
      id_(next_window_id.fetch_add(1, std::memory_order_relaxed)) {
  arrow::FieldVector f = input_->schema()->fields();
  for (const auto& e : exprs_) f.push_back(arrow::field(e.name, e.return_type, true));
  schema_ = arrow::schema(std::move(f));
  props_.partitioning = Partitioning::unknown(bucket_keys_.empty() ? 1 : workers_);
  props_.emission_type = EmissionType::Final;
}

ExecutionPlanPtr WindowAggExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<WindowAggExec>(exprs_, c.at(0), bucket_keys_, workers_);
}

// One evaluation of the window under one context, which its output partitions share:
// the first of them to read collects the input and deals it to buckets (the others
// wait meanwhile); then each partition evaluates items (buckets, largest first, or
// the whole input as one item) and hands each on as one batch. Item i is partition
// i % k's own (of k partitions): a partition evaluates its own items first, then
// takes those of the partitions that have started and not reached them (see
// SharedPartitions; under a KeepPartitionsApart scope, only its own). The execution
// holds the run until each partition has opened, so a partition opened late still
// finds its own items; opening a partition again starts a new run.
struct WindowAggExec::Run {
  std::vector<bool> opened;
  std::mutex mu;
  std::condition_variable ready_cv;
  enum class State { Idle, Preparing, Ready } state = State::Idle;
  std::exception_ptr error;
  // Set once ready.
  std::unique_ptr<MemoryReservation> reservation;  // holds `all` and the bucket positions
  arrow::RecordBatchPtr all;
  Buckets dealt;
  std::vector<size_t> order;  // the buckets to evaluate, largest first; empty: `all` at once
  std::unique_ptr<exchange::SharedPartitions> items;
};

namespace {

// The run of a window node whose partitions are being opened, kept with the
// execution (so a later execution never finds a run of an earlier one).
struct WindowRuns {
  std::mutex mu;
  std::shared_ptr<WindowAggExec::Run> current;
};

}  // namespace

std::shared_ptr<WindowAggExec::Run> WindowAggExec::open_run(size_t partition, const TaskContextPtr& ctx) const {
  auto runs = std::static_pointer_cast<WindowRuns>(ctx->shared_state(
      fmt::format("WindowAggExec:{}", id_), []() -> std::shared_ptr<void> { return std::make_shared<WindowRuns>(); }));
  std::lock_guard l(runs->mu);
  auto run = runs->current;
  if (!run || run->opened[partition]) {
    run = std::make_shared<Run>();
    run->opened.assign(output_partition_count(), false);
    runs->current = run;
  }
  run->opened[partition] = true;
  if (std::all_of(run->opened.begin(), run->opened.end(), [](bool o) { return o; })) runs->current.reset();
  return run;
}

void WindowAggExec::prepare(Run& run, const TaskContextPtr& ctx) const {
  {
    std::unique_lock l(run.mu);
    if (run.state == Run::State::Preparing) {
      rt::BlockingRegion region;
      run.ready_cv.wait(l, [&] { return run.state == Run::State::Ready; });
    }
    if (run.state == Run::State::Ready) {
      if (run.error) std::rethrow_exception(run.error);
      return;
    }
    run.state = Run::State::Preparing;
  }
  std::exception_ptr error;
  try {
    const auto& consumer = "WindowAggExec";
    run.reservation = std::make_unique<MemoryReservation>(ctx->memory_pool(), consumer);
    auto& reservation = *run.reservation;
    const size_t workers = std::min(workers_, std::max<size_t>(rt::available_parallelism(), 1));
    // Several buckets per worker, so that the largest keys do not leave the other
    // workers idle.
    size_t buckets = bucket_keys_.empty() || workers < 2 ? 1 : workers_ * 8;
    auto in = collect_input(*input_, ctx, bucket_keys_, buckets, reservation);
    // Too few rows to share out.
    if (in.rows < kBucketedFromRows) buckets = 1;
    auto in_schema = input_->schema();
    if (in.batches.empty()) {
      run.all = arrow::RecordBatch::make_empty(in_schema);
    } else if (in.batches.size() == 1) {
      run.all = in.batches[0];
    } else {
      // The batches put together: a copy of them while they are still held.
      reservation.try_grow(in.bytes);
      run.all = workers > 1 ? concat_in_parallel(in_schema, in.batches, workers)
                            : arrow::compute::concat_batches(in_schema, in.batches);
    }
    in.batches.clear();
    reservation.try_resize(bytes_of(run.all) + in.dest_bytes);
    if (buckets <= 1) {
      in.dest = {};
      reservation.try_resize(bytes_of(run.all));
    } else {
      // Every row's bucket position, and each bucket's start.
      reservation.try_grow(static_cast<size_t>(in.rows) * sizeof(int64_t));
      run.dealt = deal_to_buckets(in, buckets, workers);
      in.dest = {};
      reservation.shrink(in.dest_bytes);
      // Largest first: a large bucket taken last would finish alone.
      for (size_t b = 0; b < buckets; ++b)
        if (run.dealt.starts[b + 1] > run.dealt.starts[b]) run.order.push_back(b);
      std::stable_sort(run.order.begin(), run.order.end(), [&](size_t a, size_t b) {
        return run.dealt.starts[a + 1] - run.dealt.starts[a] > run.dealt.starts[b + 1] - run.dealt.starts[b];
      });
    }
    const size_t items = run.order.empty() ? 1 : run.order.size();
    const size_t k = output_partition_count();
    std::vector<size_t> sizes(k, 0);
    for (size_t i = 0; i < items; ++i) ++sizes[i % k];
    run.items = std::make_unique<exchange::SharedPartitions>(std::move(sizes));
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard l(run.mu);
  run.error = error;
  run.state = Run::State::Ready;
  run.ready_cv.notify_all();
  if (error) std::rethrow_exception(error);
}

arrow::RecordBatchPtr WindowAggExec::evaluate_item(Run& run, size_t item, const TaskContextPtr& ctx,
                                                   MemoryReservation& held) const {
  const auto& consumer = "WindowAggExec";
  arrow::RecordBatchPtr rows_of = run.all;
  if (!run.order.empty()) {
    size_t b = run.order[item];
    std::vector<int64_t> positions(run.dealt.positions.begin() + run.dealt.starts[b],
                                   run.dealt.positions.begin() + run.dealt.starts[b + 1]);
    held.try_grow(positions.size() * sizeof(int64_t));
    rows_of = arrow::compute::take_rows(*run.all, positions);
    held.try_resize(bytes_of(rows_of));
  }
  auto cols = rows_of->columns();
  for (const auto& e : exprs_) {
    MemoryReservation scratch(ctx->memory_pool(), std::string(consumer) + " working");
    cols.push_back(evaluate_window(e, *rows_of, held, scratch));
  }
  return arrow::RecordBatch::make_unchecked(schema_, cols, rows_of->num_rows());
}

SendableRecordBatchStream WindowAggExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  if (partition >= output_partition_count()) {
    internal_err("WindowAggExec invalid partition {} (of {})", partition, output_partition_count());
  }
  auto self = std::static_pointer_cast<const WindowAggExec>(shared_from_this());
  // The partition's place in the run, and the reservation that holds the batch handed
  // on last until the next is asked for.
  struct Reader {
    std::shared_ptr<Run> run;
    std::optional<exchange::SharedPartitions::Reader> items;
    size_t partition = 0;
    std::unique_ptr<MemoryReservation> held;
  };
  auto r = std::make_shared<Reader>();
  r->run = open_run(partition, ctx);
  r->partition = partition;
  return make_stream(schema_, [self, ctx, r]() -> arrow::RecordBatchPtr {
    r->held.reset();
    if (!r->run) return nullptr;
    if (!r->items) {
      self->prepare(*r->run, ctx);
      r->items = r->run->items->open(r->partition, ctx);
    }
    auto at = r->items->next();
    if (!at) {
      // Done: the run's input goes with its last reader.
      r->items.reset();
      r->run.reset();
      return nullptr;
    }
    ctx->check_cancelled();
    TaskContextScope scope(ctx.get());
    arrow::BuildChargeScope charge(ctx->build_charge());
    r->held = std::make_unique<MemoryReservation>(ctx->memory_pool(), "WindowAggExec bucket");
    const size_t item = at->second * self->output_partition_count() + at->first;
    return self->evaluate_item(*r->run, item, ctx, *r->held);
  });
}

std::string WindowAggExec::fmt_as(DisplayFormatType t) const {
  std::vector<std::string> w;
  for (const auto& e : exprs_) w.push_back(e.name);
  if (t == DisplayFormatType::TreeRender) return fmt::format("select_list={}", fmt::join(w, ", "));
  if (bucket_keys_.empty()) return fmt::format("WindowAggExec: wdw=[{}]", fmt::join(w, ", "));
  std::vector<std::string> k;
  for (const auto& e : bucket_keys_) k.push_back(e->to_string());
  return fmt::format("WindowAggExec: wdw=[{}], buckets=Hash([{}]), workers={}", fmt::join(w, ", "), fmt::join(k, ", "),
                     workers_);
}

}  // namespace engine
