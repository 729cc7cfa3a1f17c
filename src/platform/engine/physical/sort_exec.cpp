// SortExec: every input partition is read and sorted on its own task of the CPU
// pool; the sorted partitions are then merged into the one output partition. With
// a fetch (top-k) each partition keeps only its best rows as it reads.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <queue>
#include <type_traits>

#include <fmt/format.h>

#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/column_ranges.h"
#include "platform/engine/physical/exchange_util.h"
#include "platform/engine/physical/kernels.h"
#include "platform/engine/physical/sort_exec.h"
#include "platform/runtime/runtime.h"

namespace engine {

namespace {

using Options = std::vector<kernels::SortOptions>;

arrow::RecordBatchPtr concat_batches(const arrow::SchemaPtr& schema, const std::vector<arrow::RecordBatchPtr>& bs) {
  if (bs.empty()) return arrow::RecordBatch::make_empty(schema);
  if (bs.size() == 1) return bs[0];
  return arrow::compute::concat_batches(schema, bs);
}

arrow::ArrayVector sort_keys(const std::vector<PhysicalSortExpr>& exprs, const arrow::RecordBatch& b) {
  arrow::ArrayVector keys;
  keys.reserve(exprs.size());
  for (const auto& e : exprs) keys.push_back(e.expr->evaluate_array(b));
  return keys;
}

arrow::RecordBatchPtr take_rows(const arrow::RecordBatch& b, const std::vector<int64_t>& rows) {
  arrow::ArrayVector cols;
  cols.reserve(static_cast<size_t>(b.num_columns()));
  for (const auto& c : b.columns()) cols.push_back(arrow::compute::take_positions(*c, rows));
  return arrow::RecordBatch::make_unchecked(b.schema(), std::move(cols), static_cast<int64_t>(rows.size()));
}

// The best `k` rows of one partition, in order. Rows arrive batch by batch; once k
// rows are known, a row enters only when it sorts strictly before the k-th (ties
// keep the earlier row).
class TopK {
 public:
  TopK(const std::vector<PhysicalSortExpr>& exprs, Options options, size_t k, arrow::SchemaPtr schema)
      : exprs_(exprs), options_(std::move(options)), k_(static_cast<int64_t>(k)), schema_(std::move(schema)),
        // Few pending rows already tighten the k-th row (and so the pruning) when
        // k is small.
        flush_at_(std::max<int64_t>(2 * k_, 64)) {}

  void push(const arrow::RecordBatchPtr& b) {
    if (b->num_rows() == 0) return;
    if (best_ && best_->num_rows() == k_) {
      auto keys = sort_keys(exprs_, *b);
      if (out_of_reach(*keys[0])) return;
      if (kth_ && keys[0]->null_count() == 0 && keys[0]->type()->equals(*kth_type_)) {
        // An integer first key without nulls against the k-th row's value:
        // rows after it leave at once, rows before it enter, ties compare all keys.
        std::vector<int64_t> keep;
        if (!candidates(*keys[0], keep)) return;
        kernels::RowComparator cmp(keys, options_);
        size_t kept = 0;
        for (size_t j = 0; j < keep.size(); ++j)
          if (!tied_[j] || cmp.compare(keep[j], best_cmp_, k_ - 1) < 0) keep[kept++] = keep[j];
        keep.resize(kept);
        if (keep.empty()) return;
        add_pending(static_cast<int64_t>(keep.size()) == b->num_rows() ? b : take_rows(*b, keep));
        return;
      }
      // The 64-bit prefixes of the first key settle most rows against the k-th
      // row's, and a batch whose smallest prefix is above it at once.
      std::vector<uint64_t> prefix;
      if (threshold_) prefix = prefix_keys(keys[0], options_[0]);
      if (!prefix.empty() && *std::min_element(prefix.begin(), prefix.end()) > *threshold_) return;
      kernels::RowComparator cmp(keys, options_);
      std::vector<int64_t> keep;
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        if (!prefix.empty()) {
          uint64_t p = prefix[static_cast<size_t>(i)];
          if (p > *threshold_) continue;
          if (p < *threshold_) {
            keep.push_back(i);
            continue;
          }
        }
        if (cmp.compare(i, best_cmp_, k_ - 1) < 0) keep.push_back(i);
      }
      if (keep.empty()) return;
      add_pending(static_cast<int64_t>(keep.size()) == b->num_rows() ? b : take_rows(*b, keep));
    } else {
      add_pending(b);
    }
  }

  // Bytes of the rows held.
  size_t held_bytes() const { return held_bytes_; }

  // The best rows, sorted.
  arrow::RecordBatchPtr finish() {
    if (!pending_.empty() || !best_) compact();
    return best_;
  }

 private:
  // Whether no row of a batch whose first key column is `a` can enter, judged by
  // the range kept for the column (the values of that very array): every valid
  // value sorts after the k-th row's, or ties with it when the first key is the
  // only one (a tie keeps the earlier row); nulls sort last. Floats judge by
  // strict comparison only (-0 and 0 compare equal yet may sort apart).
  bool out_of_reach(const arrow::Array& a) {
    if (!kth_ && !kth_float_) return false;
    if (a.null_count() > 0 && options_[0].nulls_first) return false;
    auto r = column_ranges::find(&a);
    if (!r) return false;
    ranges_seen_ = true;
    bool out = false;
    bool desc = options_[0].descending;
    if (!r->any) {
      out = true;  // nulls only, after every value
    } else if (r->floating) {
      if (kth_float_) out = desc ? r->fmax < *kth_float_ : r->fmin > *kth_float_;
    } else if (kth_) {
      bool ties_out = exprs_.size() == 1;
      arrow::Int128 best = desc ? r->imax : r->imin;
      out = desc ? (best < *kth_ || (ties_out && best == *kth_)) : (best > *kth_ || (ties_out && best == *kth_));
    }
    return out;
  }

  void add_pending(arrow::RecordBatchPtr b) {
    pending_rows_ += b->num_rows();
    // Slices of one decoded row group share its buffers: each counts once.
    held_bytes_ += static_cast<size_t>(std::max<int64_t>(held_tally_.add(*b), 0));
    pending_.push_back(std::move(b));
    // Where batches are judged by their ranges, a k-th row brought forward soon
    // passes over more of them.
    if (pending_rows_ >= flush_at_ || (ranges_seen_ && pending_rows_ >= k_)) compact();
  }

  // Calls f.template operator()<T>() when the column's values are integers of C
  // type T (integers, dates, times, timestamps, durations, decimals); false for
  // other types.
  template <class F>
  static bool visit_integer(const arrow::DataType& t, F&& f) {
    return kernels::visit_fixed(t.id(), [&]<class T>() {
      if constexpr (std::is_integral_v<T> || std::is_same_v<T, arrow::Int128>) {
        f.template operator()<T>();
        return true;
      } else {
        return false;
      }
    });
  }
  template <class T>
  static T value_at(const arrow::Array& a, int64_t i) {
    T v;
    std::memcpy(&v, a.data()->buffers[1]->data() + sizeof(T) * static_cast<size_t>(a.offset() + i), sizeof(T));
    return v;
  }
  // Rows of a first-key column (no nulls) at or before the k-th row's value, in
  // keep, with tied_ marking those equal to it; false when there are none.
  bool candidates(const arrow::Array& a, std::vector<int64_t>& keep) {
    int64_t n = a.length();
    bool desc = options_[0].descending;
    visit_integer(*a.type(), [&]<class T>() {
      auto t = static_cast<T>(*kth_);
      const uint8_t* p = a.data()->buffers[1]->data() + sizeof(T) * static_cast<size_t>(a.offset());
      for (int64_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, p + sizeof(T) * static_cast<size_t>(i), sizeof(T));
        if (desc ? v >= t : v <= t) keep.push_back(i);
      }
      tied_.resize(keep.size());
      for (size_t j = 0; j < keep.size(); ++j) tied_[j] = value_at<T>(a, keep[j]) == t;
    });
    return !keep.empty();
  }

  void compact() {
    if (best_) pending_.insert(pending_.begin(), best_);
    auto all = concat_batches(schema_, pending_);
    pending_.clear();
    pending_rows_ = 0;
    auto keys_all = sort_keys(exprs_, *all);
    if (k_ > 0 && all->num_rows() > 4 * k_) {
      // Only the rows whose first key's prefix is at most the k-th smallest one can
      // be among the best k (a larger prefix sorts after at least k rows): the
      // others are dropped before the sort instead of sorted with it.
      auto prefix = prefix_keys(keys_all[0], options_[0]);
      if (!prefix.empty()) {
        std::vector<uint64_t> order = prefix;
        std::nth_element(order.begin(), order.begin() + (k_ - 1), order.end());
        uint64_t bound = order[static_cast<size_t>(k_ - 1)];
        std::vector<int64_t> keep;
        for (size_t i = 0; i < prefix.size(); ++i)
          if (prefix[i] <= bound) keep.push_back(static_cast<int64_t>(i));
        if (static_cast<int64_t>(keep.size()) < all->num_rows()) {
          all = take_rows(*all, keep);
          keys_all = sort_keys(exprs_, *all);
        }
      }
    }
    auto idx = kernels::sort_indices(keys_all, options_);
    if (static_cast<int64_t>(idx.size()) > k_) idx.resize(static_cast<size_t>(k_));
    best_ = take_rows(*all, idx);
    auto keys = sort_keys(exprs_, *best_);
    best_cmp_ = kernels::RowComparator(keys, options_);
    threshold_.reset();
    kth_.reset();
    kth_float_.reset();
    held_tally_ = arrow::MemoryTally();
    held_bytes_ = static_cast<size_t>(std::max<int64_t>(held_tally_.add(*best_), 0));
    if (best_->num_rows() == k_ && k_ > 0) {
      if (keys[0]->is_valid(k_ - 1)) {
        visit_integer(*keys[0]->type(), [&]<class T>() {
          kth_ = static_cast<arrow::Int128>(value_at<T>(*keys[0], k_ - 1));
          kth_type_ = keys[0]->type();
        });
        auto id = keys[0]->type_id();
        double v = id == arrow::Type::Float64   ? value_at<double>(*keys[0], k_ - 1)
                   : id == arrow::Type::Float32 ? static_cast<double>(value_at<float>(*keys[0], k_ - 1))
                                                : std::nan("");
        if (!std::isnan(v)) kth_float_ = v;
      }
      auto prefix = prefix_keys(keys[0], options_[0]);
      if (!prefix.empty()) threshold_ = prefix.back();
    }
  }

  static std::vector<uint64_t> prefix_keys(const arrow::ArrayPtr& a, kernels::SortOptions o) {
    return arrow::compute::sort_prefix_keys({a, {o.descending, o.nulls_first, /*total_order=*/false}});
  }

  const std::vector<PhysicalSortExpr>& exprs_;
  Options options_;
  int64_t k_;
  arrow::SchemaPtr schema_;
  int64_t flush_at_;
  std::vector<arrow::RecordBatchPtr> pending_;
  int64_t pending_rows_ = 0;
  arrow::RecordBatchPtr best_;
  kernels::RowComparator best_cmp_;
  std::optional<uint64_t> threshold_;  // prefix key of the k-th row
  std::optional<arrow::Int128> kth_;   // first key of the k-th row, when an integer
  std::optional<double> kth_float_;    // the same when a float (not NaN)
  bool ranges_seen_ = false;
  arrow::DataTypePtr kth_type_;
  std::vector<uint8_t> tied_;  // per candidate row: its first key equals kth_
  size_t held_bytes_ = 0;
  arrow::MemoryTally held_tally_;  // the buffers held_bytes_ counts
};

// One sorted input partition: its rows in order, and their sort keys.
struct SortedRun {
  arrow::RecordBatchPtr batch;
  kernels::RowComparator cmp;
  // Prefix keys of the first sort column and, where those are exact, of the
  // second (empty without them): most comparisons of the merge end at them.
  std::vector<uint64_t> keys, keys2;
  // What the run holds, until the merge is done with it.
  std::unique_ptr<MemoryReservation> reservation;
};

// Output batches of the merge of sorted runs, `batch_size` rows at a time. Ties go
// to the run of the lower partition.
class Merger {
 public:
  Merger(std::vector<SortedRun> runs, arrow::SchemaPtr schema, size_t batch_size, std::optional<size_t> fetch,
         const TaskContextPtr& ctx)
      : runs_(std::move(runs)), schema_(std::move(schema)), batch_size_(static_cast<int64_t>(batch_size)),
        remaining_(fetch ? static_cast<int64_t>(*fetch) : INT64_MAX), pos_(runs_.size(), 0),
        reservation_(ctx->memory_pool(), "SortExec[merge]") {
    std::vector<arrow::RecordBatchPtr> parts;
    int64_t base = 0;
    for (size_t r = 0; r < runs_.size(); ++r) {
      base_.push_back(base);
      base += runs_[r].batch->num_rows();
      if (runs_[r].batch->num_rows() > 0) {
        parts.push_back(runs_[r].batch);
        heap_.push_back(r);
      }
    }
    // With one run holding rows its order is the output order.
    if (heap_.size() == 1) single_ = static_cast<std::ptrdiff_t>(heap_[0]);
    // The runs put together: a copy of all rows, besides the runs.
    if (parts.size() > 1) {
      size_t bytes = 0;
      for (const auto& b : parts) bytes += static_cast<size_t>(std::max<int64_t>(b->memory_size(), 0));
      reservation_.try_grow(bytes);
    }
    all_ = concat_batches(schema_, parts);
    std::make_heap(heap_.begin(), heap_.end(), after());
  }

  arrow::RecordBatchPtr next() {
    if (remaining_ <= 0 || heap_.empty()) return nullptr;
    int64_t want = std::min(batch_size_, remaining_);
    std::vector<int64_t> rows;
    // The batch size is a setting and may exceed every row there is.
    rows.reserve(static_cast<size_t>(std::min<int64_t>(want, all_ ? all_->num_rows() : 0)));
    if (single_ >= 0) {
      // One run: slices of it.
      auto r = static_cast<size_t>(single_);
      const auto& b = runs_[r].batch;
      int64_t start = static_cast<int64_t>(pos_[r]);
      int64_t len = std::min(want, b->num_rows() - start);
      pos_[r] += static_cast<size_t>(len);
      remaining_ -= len;
      if (pos_[r] == static_cast<size_t>(b->num_rows())) heap_.clear();
      return b->slice(start, len);
    }
    {
      auto cmp = after();
      while (static_cast<int64_t>(rows.size()) < want && !heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), cmp);
        size_t r = heap_.back();
        rows.push_back(base_[r] + static_cast<int64_t>(pos_[r]));
        if (++pos_[r] < static_cast<size_t>(runs_[r].batch->num_rows())) {
          std::push_heap(heap_.begin(), heap_.end(), cmp);
        } else {
          heap_.pop_back();
        }
      }
    }
    remaining_ -= static_cast<int64_t>(rows.size());
    if (rows.empty()) return nullptr;
    return take_rows(*all_, rows);
  }

 private:
  // The heap's order: the run whose current row comes last is "less".
  struct After {
    const Merger* m;
    bool operator()(size_t a, size_t b) const {
      const auto& x = m->runs_[a];
      const auto& y = m->runs_[b];
      size_t pa = m->pos_[a], pb = m->pos_[b];
      if (!x.keys.empty() && !y.keys.empty()) {
        if (x.keys[pa] != y.keys[pb]) return x.keys[pa] > y.keys[pb];
        if (!x.keys2.empty() && !y.keys2.empty() && x.keys2[pa] != y.keys2[pb]) return x.keys2[pa] > y.keys2[pb];
      }
      int c = x.cmp.compare(static_cast<int64_t>(pa), y.cmp, static_cast<int64_t>(pb));
      return c != 0 ? c > 0 : a > b;
    }
  };
  After after() const { return After{this}; }

  std::vector<SortedRun> runs_;
  arrow::SchemaPtr schema_;
  int64_t batch_size_;
  int64_t remaining_;
  std::vector<size_t> pos_;
  std::vector<int64_t> base_;
  std::vector<size_t> heap_;
  arrow::RecordBatchPtr all_;
  std::ptrdiff_t single_ = -1;
  MemoryReservation reservation_;
};

// Whether rows that tie on the sort keys are equal rows: every column is a key, of a
// type whose equal keys are equal values (not floating point, whose zeros of either
// sign tie, nor intervals). Then no order among ties can show in the output.
bool ties_are_equal_rows(const SortExec& self) {
  const auto& schema = *self.schema();
  std::vector<bool> keyed(static_cast<size_t>(schema.num_fields()), false);
  for (const auto& e : self.expr()) {
    const auto* c = e.expr->as<ColumnExpr>();
    if (c == nullptr || c->index() >= keyed.size()) continue;
    auto t = schema.field(static_cast<int>(c->index()))->type()->id();
    using arrow::Type;
    bool exact = arrow::is_integer(t) || arrow::is_decimal(t) || arrow::is_string_like(t) ||
                 arrow::is_binary_like(t) || t == Type::Boolean || t == Type::Date32 || t == Type::Date64 ||
                 t == Type::Time32 || t == Type::Time64 || t == Type::Timestamp || t == Type::Duration;
    if (exact) keyed[c->index()] = true;
  }
  return std::all_of(keyed.begin(), keyed.end(), [](bool k) { return k; });
}

std::shared_ptr<Merger> sort_all(const SortExec& self, const TaskContextPtr& ctx) {
  const auto& exprs = self.expr();
  const auto fetch = self.fetch();
  const auto& input = self.input();
  const auto schema = self.schema();
  Options opts;
  for (const auto& e : exprs) opts.push_back({e.descending, e.nulls_first});
  size_t n = input->output_partition_count();
  size_t batch_size = std::max<size_t>(1, ctx->batch_size());
  // Ties keep the order of the input partitions, so each reads its own rows; where
  // ties are equal rows, a partition done with its own takes rows the others have not
  // reached (so that one the machine holds back holds up a batch, not a partition).
  bool apart = !ties_are_equal_rows(self);
  auto sort_partition = [&exprs, fetch, &input, schema, ctx, opts, batch_size, n, apart](size_t p) -> SortedRun {
    arrow::BuildChargeScope charge(ctx->build_charge());
    std::optional<exchange::KeepPartitionsApart> own_rows;
    if (apart) own_rows.emplace();
    auto held = std::make_unique<MemoryReservation>(ctx->memory_pool(), "SortExec");
    auto& reservation = *held;
    auto bytes_of = [](const arrow::RecordBatchPtr& b) { return static_cast<size_t>(std::max<int64_t>(b->memory_size(), 0)); };
    auto in = cancellable(input->execute(p, ctx), ctx);
    arrow::RecordBatchPtr rows;
    if (fetch) {
      TopK top(exprs, opts, *fetch, schema);
      if (*fetch > 0) {
        // Only the rows kept count against the memory limit.
        while (auto b = in->next()) {
          top.push(b);
          reservation.try_resize(top.held_bytes());
        }
      }
      rows = top.finish();
    } else {
      std::vector<arrow::RecordBatchPtr> batches;
      size_t bytes = 0;
      // Batches sliced from one decoded row group share its buffers: each counts once.
      arrow::MemoryTally tally;
      while (auto b = in->next()) {
        auto added = static_cast<size_t>(std::max<int64_t>(tally.add(*b), 0));
        reservation.try_grow(added);
        bytes += added;
        batches.push_back(std::move(b));
      }
      // The batches put together: a copy of them while they are still held.
      if (batches.size() > 1) reservation.try_grow(bytes);
      rows = concat_batches(schema, batches);
      batches.clear();
      reservation.try_resize(bytes_of(rows));
    }
    SortedRun run;
    auto keys = sort_keys(exprs, *rows);
    if (!fetch) {
      // Rows and keys put in order here, in parallel, so that the merge reads each
      // run front to back.
      auto order = kernels::sort_indices(keys, opts);
      // The rows and keys in order are copies of them.
      size_t key_bytes = 0;
      for (const auto& k : keys) key_bytes += static_cast<size_t>(std::max<int64_t>(k->memory_size(), 0));
      reservation.try_grow(bytes_of(rows) + key_bytes + order.size() * sizeof(int64_t));
      rows = take_rows(*rows, order);
      for (auto& k : keys) k = arrow::compute::take_positions(*k, order);
      key_bytes = 0;
      for (const auto& k : keys) key_bytes += static_cast<size_t>(std::max<int64_t>(k->memory_size(), 0));
      reservation.try_resize(bytes_of(rows) + key_bytes);
    }
    run.cmp = kernels::RowComparator(keys, opts);
    if (n > 1) {
      auto prefix = [&](size_t c, bool* exact) {
        if (c >= keys.size()) return std::vector<uint64_t>();
        return arrow::compute::sort_prefix_keys({keys[c], {opts[c].descending, opts[c].nulls_first, false}}, exact);
      };
      bool exact = false;
      run.keys = prefix(0, &exact);
      // The second key decides only among equal values of the first.
      if (!run.keys.empty() && exact) run.keys2 = prefix(1, nullptr);
    }
    reservation.try_grow((run.keys.size() + run.keys2.size()) * sizeof(uint64_t));
    run.batch = std::move(rows);
    run.reservation = std::move(held);
    return run;
  };
  std::vector<SortedRun> runs;
  if (n == 1) {
    runs.push_back(sort_partition(0));
  } else {
    std::vector<rt::JoinHandle<SortedRun>> tasks;
    tasks.reserve(n);
    auto handle = exchange::task_runtime();
    for (size_t p = 0; p < n; ++p) tasks.push_back(handle.spawn([sort_partition, p] { return sort_partition(p); }));
    runs = rt::join_all(std::move(tasks));
  }
  return std::make_shared<Merger>(std::move(runs), schema, batch_size, fetch, ctx);
}

}  // namespace

SortExec::SortExec(std::vector<PhysicalSortExpr> exprs, ExecutionPlanPtr input, std::optional<size_t> fetch)
    : exprs_(std::move(exprs)), input_(std::move(input)), fetch_(fetch) {
  // A top-k of more rows than any input holds is a whole sort (and k stays a count
  // that doubles without overflow).
  if (fetch_ && *fetch_ >= (size_t{1} << 62)) fetch_.reset();
  schema_ = input_->schema();
  props_ = input_->properties();
  // All input partitions are sorted together into one.
  props_.partitioning = Partitioning::unknown(1);
  props_.emission_type = EmissionType::Final;
  props_.output_ordering.clear();
  for (const auto& e : exprs_) props_.output_ordering.push_back(std::make_shared<PhysicalSortExpr>(e));
}

ExecutionPlanPtr SortExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<SortExec>(exprs_, c.at(0), fetch_);
}

SendableRecordBatchStream SortExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  if (partition != 0) internal_err("SortExec invalid partition {} (of 1)", partition);
  auto self = std::static_pointer_cast<const SortExec>(shared_from_this());
  std::shared_ptr<Merger> merger;
  return make_stream(schema_, [self, ctx, merger]() mutable -> arrow::RecordBatchPtr {
    if (!merger) merger = sort_all(*self, ctx);
    return merger->next();
  });
}

std::string SortExec::fmt_as(DisplayFormatType t) const {
  std::vector<std::string> s;
  for (const auto& e : exprs_) s.push_back(e.to_string());
  if (t == DisplayFormatType::TreeRender) return fmt::format("{}", fmt::join(s, ", "));
  std::string out =
      fmt::format("SortExec: {}expr=[{}]", fetch_ ? fmt::format("TopK(fetch={}), ", *fetch_) : "", fmt::join(s, ", "));
  return out;
}

}  // namespace engine
