// Hash joins and nested-loop joins.
//
// Both build one input (the build side) once per run into memory, shared by the
// streams of all partitions of the other input (the probe side). The partitions of
// the build side are read side by side, each into batches of its own, by the probe
// streams waiting for the build and a few tasks (no merge queue between: the build
// keeps every batch anyway); with more than one partition the tasks start when the
// first probe stream is opened, so the builds of joins stacked on each other's
// probe sides are read at once. The build side keeps its batches in partition order
// (rows numbered through them) and gathers output columns from them by row
// number; a large one is hashed on several threads. Each
// probe batch yields candidate pairs of rows in chunks of at most batch_size pairs;
// the residual filter is evaluated on each chunk over the columns it reads; the
// output is gathered by position from both sides, small output batches gathered
// into fuller ones. Build rows that matched are marked in a shared bitmap; the
// probe stream that finishes last emits the build rows whose output depends on it
// (unmatched rows of outer joins, semi and anti joins, marks).

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/common/stack_check.h"
#include "platform/engine/physical/exchange_util.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/join_table.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/runtime/parallel.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/runtime.h"

namespace engine {

namespace {

bool is_left_kind(JoinType t) {
  return t == JoinType::Left || t == JoinType::Full || t == JoinType::LeftSemi || t == JoinType::LeftAnti ||
         t == JoinType::LeftMark;
}
bool is_right_kind(JoinType t) {
  return t == JoinType::Right || t == JoinType::Full || t == JoinType::RightSemi || t == JoinType::RightAnti;
}

arrow::SchemaPtr join_output_schema(const arrow::Schema& l, const arrow::Schema& r, JoinType t) {
  arrow::FieldVector f;
  auto add = [&](const arrow::Schema& s, bool nullable) {
    for (const auto& x : s.fields()) f.push_back(nullable ? x->with_nullable(true) : x);
  };
  switch (t) {
    case JoinType::Inner:
      add(l, false);
      add(r, false);
      break;
    case JoinType::Left:
      add(l, false);
      add(r, true);
      break;
    case JoinType::Right:
      add(l, true);
      add(r, false);
      break;
    case JoinType::Full:
      add(l, true);
      add(r, true);
      break;
    case JoinType::LeftSemi:
    case JoinType::LeftAnti:
      add(l, false);
      break;
    case JoinType::RightSemi:
    case JoinType::RightAnti:
      add(r, false);
      break;
    case JoinType::LeftMark:
      add(l, false);
      f.push_back(arrow::field("mark", arrow::boolean(), false));
      break;
  }
  return arrow::schema(std::move(f));
}

struct OutputColumns {
  std::vector<bool> left, right;
  bool mark;
};

// Which columns of each side (and whether the mark) a join's output keeps: those
// its type yields, narrowed by the projection (empty: all of them).
OutputColumns output_columns(const arrow::Schema& l, const arrow::Schema& r, JoinType t,
                             const std::vector<size_t>& projection) {
  bool left_out = t != JoinType::RightSemi && t != JoinType::RightAnti;
  bool right_out = t != JoinType::LeftSemi && t != JoinType::LeftAnti && t != JoinType::LeftMark;
  bool mark_out = t == JoinType::LeftMark;
  auto nl = static_cast<size_t>(l.num_fields()), nr = static_cast<size_t>(r.num_fields());
  OutputColumns o{std::vector<bool>(nl, projection.empty() && left_out),
                  std::vector<bool>(nr, projection.empty() && right_out), projection.empty() && mark_out};
  size_t width = (left_out ? nl : 0) + (right_out ? nr : 0) + (mark_out ? 1 : 0);
  for (size_t k = 0; k < projection.size(); ++k) {
    size_t i = projection[k];
    if (i >= width || (k > 0 && i <= projection[k - 1])) {
      plan_err("join projection [{}] must count up within {} columns", fmt::join(projection, ", "), width);
    }
    if (left_out && i < nl) {
      o.left[i] = true;
      continue;
    }
    if (left_out) i -= nl;
    if (right_out && i < nr) {
      o.right[i] = true;
      continue;
    }
    o.mark = true;
  }
  return o;
}

}  // namespace

// What a join computes, fixed at planning.
struct JoinSpec {
  JoinType type = JoinType::Inner;
  bool build_left = true;
  ExecutionPlanPtr build_plan, probe_plan;
  std::vector<PhysicalExprPtr> build_keys, probe_keys;  // empty: nested loops
  bool null_equals_null = false;
  PhysicalExprPtr filter;  // over the left columns then the right ones
  // The filter over only the columns it reads (left ones then right ones, in
  // order), and which columns of each side those are.
  PhysicalExprPtr narrow_filter;
  arrow::SchemaPtr narrow_schema;
  std::vector<bool> filter_build_cols, filter_probe_cols;
  // Over the probe side's columns: probe rows it does not keep match nothing (only
  // where unmatched probe rows yield no output).
  PhysicalExprPtr probe_filter;
  // The probe filter over only the probe columns it reads (probe_filter_cols), for
  // evaluating it on the rows the key lookup leaves; only for a filter that cannot
  // fail and reads some column.
  bool probe_filter_late = false;
  PhysicalExprPtr probe_filter_narrow;
  arrow::SchemaPtr probe_filter_schema;
  std::vector<size_t> probe_filter_cols;
  arrow::SchemaPtr out_schema;
  arrow::SchemaPtr joined_schema;  // left then right columns, all nullable
  arrow::SchemaPtr build_schema, probe_schema;
  // The columns of each side (and the mark) that the output keeps.
  std::vector<bool> build_wanted, probe_wanted;
  bool mark_wanted = true;
  std::string consumer;

  bool pairs_out() const {
    return type == JoinType::Inner || type == JoinType::Left || type == JoinType::Right || type == JoinType::Full;
  }
  bool build_tracked() const { return build_left ? is_left_kind(type) : is_right_kind(type); }
  bool probe_tracked() const { return build_left ? is_right_kind(type) : is_left_kind(type); }
  // Only whether a probe row has a match counts, not which rows match.
  bool first_match_only() const { return !filter && !pairs_out() && !build_tracked(); }
};

namespace {

// The reading of a build side's partitions, each to its end into batches of its
// own. Every probe stream that needs the build takes partitions to read until none
// is left (so the streams waiting for the build do its work instead of holding up
// pool workers), as do a few tasks started by the first one (for consumers that
// open the probe streams one after another); then each waits until every partition
// is read. The tasks run under a token of their own, a child of the first stream's
// task token (or of the query's): a failure cancels it, so the exchanges beneath
// stop as well, and so does the end of the run's streams before the build.
class BuildCollect {
 public:
  BuildCollect(ExecutionPlanPtr plan, TaskContextPtr ctx, std::function<void(const arrow::RecordBatch&)> hold)
      : plan_(std::move(plan)), ctx_(std::move(ctx)), hold_(std::move(hold)) {
    auto parent = exchange::current_task_token();
    token_ = (parent ? *parent : ctx_->cancellation_token()).child_token();
    parts_.resize(plan_->output_partition_count());
  }

  // Starts up to `helpers` tasks that read partitions too.
  void start_helpers(size_t helpers, const std::shared_ptr<BuildCollect>& self) {
    helpers = std::min(helpers, parts_.size());
    auto handle = rt::Handle::try_current();
    std::weak_ptr<BuildCollect> weak = self;
    try {
      for (size_t k = 0; k < helpers; ++k) {
        auto work = [weak] {
          if (auto c = weak.lock()) c->help();
        };
        tasks_.push_back(handle ? handle->spawn(work) : rt::spawn_cpu(work));
      }
    } catch (...) {
      // Spawning failed: the streams read what the tasks would have.
    }
  }

  // Reads partitions not taken yet, one after another.
  void help() {
    exchange::TaskTokenScope scope(token_);
    arrow::BuildChargeScope charge(ctx_->build_charge());
    TaskContextScope context(ctx_.get());
    for (;;) {
      size_t p = 0;
      {
        std::lock_guard l(mu_);
        if (next_ >= parts_.size()) return;
        p = next_++;
      }
      std::exception_ptr error;
      try {
        read(p);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard l(mu_);
        ++done_;
        if (error) {
          if (!error_) error_ = error;
          skipped_ += parts_.size() - next_;  // not taken: not read
          next_ = parts_.size();
        }
      }
      if (error) token_.cancel();
      cv_.notify_all();
    }
  }

  // After help(): waits until every partition taken is read; throws the first
  // failure.
  void wait() {
    std::unique_lock l(mu_);
    rt::detail::wait_for_condition(l, cv_, [&] { return done_ == taken(); });
    if (error_) std::rethrow_exception(error_);
  }

  // Stops the reading: the readers fail at their next batch, and so do the
  // exchanges beneath them.
  void cancel() { token_.cancel(); }

  // Once, after wait(): ends the tasks and returns the batches in partition order.
  std::vector<arrow::RecordBatchPtr> take_batches() {
    for (auto& t : tasks_) t.abort();
    for (auto& t : tasks_) {
      try {
        t.join();
      } catch (...) {
        // A dropped task read nothing.
      }
    }
    tasks_.clear();
    std::vector<arrow::RecordBatchPtr> out;
    for (auto& q : parts_)
      for (auto& b : q) out.push_back(std::move(b));
    return out;
  }

 private:
  // Under the lock, after help(): the partitions taken (all of them but those
  // left after a failure).
  size_t taken() const { return next_ - skipped_; }

  void read(size_t p) {
    auto stream = plan_->execute(p, ctx_);
    while (auto b = stream->next()) {
      ctx_->check_cancelled();
      if (token_.is_cancelled()) exec_err("the query was cancelled");
      if (b->num_rows() == 0) continue;
      {
        auto l = rt::lock_spinning(mu_);
        hold_(*b);
      }
      parts_[p].push_back(std::move(b));
    }
  }

  ExecutionPlanPtr plan_;
  TaskContextPtr ctx_;
  std::function<void(const arrow::RecordBatch&)> hold_;
  rt::CancellationToken token_;
  std::vector<std::vector<arrow::RecordBatchPtr>> parts_;
  std::mutex mu_;
  size_t next_ = 0;     // the next partition to take
  size_t skipped_ = 0;  // partitions never taken
  std::condition_variable cv_;
  size_t done_ = 0;
  std::exception_ptr error_;
  std::vector<rt::JoinHandle<void>> tasks_;
};

// Types whose values the build side gathers as bytes from its batches: fixed-width
// values of whole bytes, and text or binary; other types are concatenated once.
enum class CopyKind { Fixed, Binary32, Binary64, Other };

CopyKind copy_kind(const arrow::DataType& t) {
  if (arrow::is_fixed_width(t.id())) {
    bool bytes = t.id() != arrow::Type::Boolean && t.bit_width() > 0 && t.bit_width() % 8 == 0;
    return bytes ? CopyKind::Fixed : CopyKind::Other;
  }
  switch (t.id()) {
    case arrow::Type::Utf8:
    case arrow::Type::Binary:
      return CopyKind::Binary32;
    case arrow::Type::LargeUtf8:
    case arrow::Type::LargeBinary:
      return CopyKind::Binary64;
    default:
      return CopyKind::Other;
  }
}

template <class T>
void gather_values(const std::vector<const uint8_t*>& values, const uint32_t* batch, const uint32_t* row, size_t n,
                   uint8_t* out) {
  auto* o = reinterpret_cast<T*>(out);
  for (size_t i = 0; i < n; ++i) std::memcpy(o + i, values[batch[i]] + sizeof(T) * row[i], sizeof(T));
}

struct Bytes16 {
  uint64_t lo, hi;
};

// Build sides of fewer rows are hashed on the calling thread: below this size the
// waits for the threads of a parallel build, on a busy machine, cost more than the
// work they share.
constexpr int64_t kParallelBuildRows = int64_t{1} << 20;

}  // namespace

namespace {

void collect_columns(const PhysicalExpr& e, std::vector<bool>& used) {
  if (const auto* c = e.as<ColumnExpr>()) {
    if (c->index() < used.size()) used[c->index()] = true;
    return;
  }
  for (const auto& k : e.children()) collect_columns(*k, used);
}

PhysicalExprPtr remap_columns(const PhysicalExprPtr& e, const std::vector<size_t>& to) {
  if (const auto* c = e->as<ColumnExpr>()) return std::make_shared<ColumnExpr>(c->name(), to[c->index()]);
  auto kids = e->children();
  if (kids.empty()) return e;
  for (auto& k : kids) k = remap_columns(k, to);
  return e->with_new_children(std::move(kids));
}

// The residual filter over only the columns it reads: the pairs it tests gather
// those, not every column of both sides.
void narrow_filter(JoinSpec& s) {
  if (!s.filter) return;
  const auto nb = static_cast<size_t>(s.build_schema->num_fields());
  const auto np = static_cast<size_t>(s.probe_schema->num_fields());
  std::vector<bool> used(nb + np, false);
  collect_columns(*s.filter, used);
  const size_t nl = s.build_left ? nb : np;
  std::vector<size_t> to(used.size(), 0);
  arrow::FieldVector fields;
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) continue;
    to[i] = fields.size();
    fields.push_back(s.joined_schema->field(static_cast<int>(i)));
  }
  s.filter_build_cols.assign(nb, false);
  s.filter_probe_cols.assign(np, false);
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) continue;
    bool left = i < nl;
    size_t k = left ? i : i - nl;
    (left == s.build_left ? s.filter_build_cols : s.filter_probe_cols)[k] = true;
  }
  s.narrow_schema = arrow::schema(std::move(fields));
  s.narrow_filter = remap_columns(s.filter, to);
}

void narrow_probe_filter(JoinSpec& s) {
  if (!s.probe_filter || s.probe_filter->may_fail() || s.build_keys.empty()) return;
  std::vector<bool> used(static_cast<size_t>(s.probe_schema->num_fields()), false);
  collect_columns(*s.probe_filter, used);
  std::vector<size_t> to(used.size(), 0);
  arrow::FieldVector fields;
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) continue;
    to[i] = fields.size();
    s.probe_filter_cols.push_back(i);
    fields.push_back(s.probe_schema->field(static_cast<int>(i)));
  }
  if (fields.empty()) return;
  s.probe_filter_schema = arrow::schema(std::move(fields));
  s.probe_filter_narrow = remap_columns(s.probe_filter, to);
  s.probe_filter_late = true;
}

}  // namespace

// The build side's rows: its batches as they came, the rows numbered through them
// in order. Output columns are gathered from the batches by row number, so the
// batches are never copied into one; columns of types not gathered as bytes are
// concatenated once and taken from.
class BuildRows {
 public:
  BuildRows(const arrow::SchemaPtr& schema, std::vector<arrow::RecordBatchPtr> batches, size_t workers)
      : batches_(std::move(batches)) {
    row_at_.assign(batches_.size() + 1, 0);
    for (size_t b = 0; b < batches_.size(); ++b) {
      if (batches_[b]->num_columns() != schema->num_fields()) {
        internal_err("a build batch of {} columns for {} columns", batches_[b]->num_columns(), schema->num_fields());
      }
      row_at_[b + 1] = row_at_[b] + batches_[b]->num_rows();
    }
    if (row_at_.back() >= static_cast<int64_t>(UINT32_MAX)) {
      throw_engine_error(EngineError::Kind::ResourcesExhausted,
                         fmt::format("hash join build side of {} rows is too large", row_at_.back()));
    }
    // The batch holding the first row of each block of rows.
    block_batch_.assign(static_cast<size_t>(row_at_.back() >> kBlockShift) + 1, 0);
    for (size_t b = 0, k = 0; k < block_batch_.size(); ++k) {
      while (b + 1 < batches_.size() && row_at_[b + 1] <= static_cast<int64_t>(k << kBlockShift)) ++b;
      block_batch_[k] = static_cast<uint32_t>(b);
    }
    cols_.resize(static_cast<size_t>(schema->num_fields()));
    std::vector<size_t> concatenated;
    for (size_t c = 0; c < cols_.size(); ++c) {
      auto& col = cols_[c];
      const auto& type = schema->field(static_cast<int>(c))->type();
      col.kind = batches_.size() > 1 ? copy_kind(*type) : CopyKind::Other;
      for (const auto& b : batches_) {
        const auto& a = *b->column(static_cast<int>(c));
        if (!a.type()->equals(*type)) col.kind = CopyKind::Other;  // concatenation says what is wrong
        col.nullable = col.nullable || a.null_count() > 0;
      }
      if (col.kind == CopyKind::Other) {
        if (batches_.empty()) {
          col.whole = arrow::make_empty_array(type);
        } else if (batches_.size() == 1) {
          col.whole = batches_[0]->column(static_cast<int>(c));
        } else {
          concatenated.push_back(c);
        }
        continue;
      }
      col.width = type->bit_width() / 8;
      for (const auto& b : batches_) {
        const auto& a = *b->column(static_cast<int>(c));
        col.validity.push_back(a.null_count() > 0 ? a.null_bitmap_data() : nullptr);
        col.bit_offset.push_back(a.offset());
        if (col.kind == CopyKind::Fixed) {
          col.values.push_back(a.data()->buffers[1]->data() + a.offset() * col.width);
        } else if (col.kind == CopyKind::Binary32) {
          const auto& x = a.as<arrow::BaseBinaryArray<int32_t>>();
          col.values.push_back(x.value_data());
          col.offsets.push_back(x.raw_value_offsets());
        } else {
          const auto& x = a.as<arrow::BaseBinaryArray<int64_t>>();
          col.values.push_back(x.value_data());
          col.offsets.push_back(x.raw_value_offsets());
        }
      }
    }
    rt::parallel_for(workers, concatenated.size(), [&](size_t i) {
      auto& col = cols_[concatenated[i]];
      arrow::ArrayVector parts;
      for (const auto& b : batches_) parts.push_back(b->column(static_cast<int>(concatenated[i])));
      col.whole = arrow::compute::concat(parts);
    });
  }

  int64_t num_rows() const { return row_at_.back(); }
  const std::vector<arrow::RecordBatchPtr>& batches() const { return batches_; }
  // Each buffer once: the build batches are often slices of the same decoded columns.
  size_t memory_size() const {
    arrow::MemoryTally tally;
    for (const auto& b : batches_) tally.add(*b);
    if (batches_.size() > 1) {
      for (const auto& c : cols_)
        if (c.whole) tally.add(*c.whole);
    }
    return static_cast<size_t>(tally.total());
  }

  // Where build rows are: their batches and rows in them.
  struct Located {
    std::vector<uint32_t> batch, row;
  };
  void locate(const std::vector<int64_t>& pos, Located& out) const {
    out.batch.resize(pos.size());
    out.row.resize(pos.size());
    const int64_t* at = row_at_.data();
    const size_t nb = batches_.size();
    for (size_t i = 0; i < pos.size(); ++i) {
      int64_t p = pos[i];
      if (p < 0 || p >= at[nb]) internal_err("build row {} of {}", p, at[nb]);
      // From the batch of the row's block on: blocks are smaller than most batches.
      size_t b = block_batch_[static_cast<size_t>(p >> kBlockShift)];
      if (p >= at[b + 1]) {
        ++b;
        if (p >= at[b + 1]) b = static_cast<size_t>(std::upper_bound(at + b + 1, at + nb + 1, p) - at) - 1;
      }
      out.batch[i] = static_cast<uint32_t>(b);
      out.row[i] = static_cast<uint32_t>(p - at[b]);
    }
  }

  // Column c at the positions, `where` being their locations.
  arrow::ArrayPtr take(size_t c, const std::vector<int64_t>& pos, const Located& where, const arrow::DataTypePtr& type) const {
    const auto& col = cols_[c];
    if (col.kind == CopyKind::Other) return arrow::compute::take_positions(*col.whole, pos);
    const size_t n = pos.size();
    const uint32_t* batch = where.batch.data();
    const uint32_t* row = where.row.data();
    arrow::BufferPtr validity;
    int64_t nulls = 0;
    if (col.nullable) {
      validity = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(n)));
      uint8_t* bits = validity->mutable_data();
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* v = col.validity[batch[i]];
        if (v == nullptr || arrow::bit_util::get_bit(v, col.bit_offset[batch[i]] + row[i])) {
          arrow::bit_util::set_bit(bits, static_cast<int64_t>(i));
        } else {
          ++nulls;
        }
      }
    }
    std::vector<arrow::BufferPtr> buffers{validity};
    if (col.kind == CopyKind::Fixed) {
      auto values = arrow::Buffer::allocate(static_cast<int64_t>(n) * col.width);
      uint8_t* out = values->mutable_data();
      switch (col.width) {
        case 1:
          gather_values<uint8_t>(col.values, batch, row, n, out);
          break;
        case 2:
          gather_values<uint16_t>(col.values, batch, row, n, out);
          break;
        case 4:
          gather_values<uint32_t>(col.values, batch, row, n, out);
          break;
        case 8:
          gather_values<uint64_t>(col.values, batch, row, n, out);
          break;
        case 16:
          gather_values<Bytes16>(col.values, batch, row, n, out);
          break;
        default:
          for (size_t i = 0; i < n; ++i)
            std::memcpy(out + i * col.width, col.values[batch[i]] + static_cast<size_t>(col.width) * row[i], col.width);
      }
      buffers.push_back(std::move(values));
    } else if (col.kind == CopyKind::Binary32) {
      gather_binary<int32_t>(col, batch, row, n, buffers);
    } else {
      gather_binary<int64_t>(col, batch, row, n, buffers);
    }
    return arrow::make_array(arrow::ArrayData::make(type, static_cast<int64_t>(n), std::move(buffers), nulls));
  }

 private:
  struct Column {
    CopyKind kind = CopyKind::Other;
    int width = 0;
    bool nullable = false;
    // Per batch: validity bits (null: all valid) and their offset, values (fixed
    // width: of row 0) or bytes, and offsets (text and binary).
    std::vector<const uint8_t*> validity;
    std::vector<int64_t> bit_offset;
    std::vector<const uint8_t*> values;
    std::vector<const void*> offsets;
    arrow::ArrayPtr whole;  // Other: all rows in one array
  };

  template <class OffsetT>
  static void gather_binary(const Column& col, const uint32_t* batch, const uint32_t* row, size_t n,
                            std::vector<arrow::BufferPtr>& buffers) {
    auto offsets_buf = arrow::Buffer::allocate(static_cast<int64_t>((n + 1) * sizeof(OffsetT)));
    auto* offsets = offsets_buf->mutable_data_as<OffsetT>();
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto* o = static_cast<const OffsetT*>(col.offsets[batch[i]]) + row[i];
      offsets[i] = static_cast<OffsetT>(total);
      total += static_cast<int64_t>(o[1] - o[0]);
      if (total > static_cast<int64_t>(std::numeric_limits<OffsetT>::max())) {
        throw_engine_error(EngineError::Kind::ResourcesExhausted,
                           fmt::format("joined text of more than {} bytes in one batch", std::numeric_limits<OffsetT>::max()));
      }
    }
    offsets[n] = static_cast<OffsetT>(total);
    auto data = arrow::Buffer::allocate(total);
    uint8_t* d = data->mutable_data();
    for (size_t i = 0; i < n; ++i) {
      const auto* o = static_cast<const OffsetT*>(col.offsets[batch[i]]) + row[i];
      auto len = static_cast<size_t>(o[1] - o[0]);
      if (len > 0) std::memcpy(d + offsets[i], col.values[batch[i]] + o[0], len);
    }
    buffers.push_back(std::move(offsets_buf));
    buffers.push_back(std::move(data));
  }

  static constexpr int kBlockShift = 10;
  std::vector<arrow::RecordBatchPtr> batches_;
  std::vector<int64_t> row_at_;
  std::vector<uint32_t> block_batch_;
  std::vector<Column> cols_;
};

// One run's build side, shared by the probe streams of every partition.
struct JoinShared {
  std::mutex mu;
  bool built = false;
  std::exception_ptr error;
  std::unique_ptr<BuildRows> build;
  std::unique_ptr<hashing::JoinHashTable> table;
  std::unique_ptr<std::atomic<uint8_t>[]> visited;
  std::atomic<size_t> probes_left{0};
  // Shared with the build side's readers, which may outlive the run's streams.
  std::shared_ptr<MemoryReservation> reservation;
  std::vector<bool> handed;
  std::shared_ptr<BuildCollect> collect;  // while the build side is read
  // Its reading has begun: set once, under the lock, and read without it.
  std::atomic<bool> collect_started{false};
  // The run's streams are gone: a build side still being read is not needed.
  ~JoinShared() {
    if (collect) collect->cancel();
  }
};

namespace {

// Whether positions count up by one from the first.
bool consecutive(const std::vector<int64_t>& pos) {
  for (size_t i = 1; i < pos.size(); ++i)
    if (pos[i] != pos[0] + static_cast<int64_t>(i)) return false;
  return true;
}

// The wanted columns of `batch` at positions, or nulls of the schema's types
// (wanted: null for all). With `may_slice`, consecutive positions covering at least
// half the batch are a slice of its columns (a slice holds the whole batch's
// buffers, and counts them as its size).
void take_side(const arrow::RecordBatch* batch, const arrow::Schema& schema, const std::vector<int64_t>* pos, size_t n,
               arrow::ArrayVector& out, const std::vector<bool>* wanted = nullptr, bool may_slice = false) {
  auto want = [&](size_t i) { return wanted == nullptr || (*wanted)[i]; };
  if (batch && pos) {
    bool slice = may_slice && !pos->empty() && static_cast<int64_t>(pos->size()) * 2 >= batch->num_rows() &&
                 consecutive(*pos);
    for (size_t i = 0; i < static_cast<size_t>(batch->num_columns()); ++i) {
      if (!want(i)) continue;
      const auto& c = batch->column(static_cast<int>(i));
      if (slice) {
        out.push_back(c->slice(pos->front(), static_cast<int64_t>(pos->size())));
      } else {
        out.push_back(arrow::compute::take_positions(*c, *pos));
      }
    }
  } else {
    for (size_t i = 0; i < static_cast<size_t>(schema.num_fields()); ++i) {
      if (want(i)) out.push_back(arrow::make_null_array(schema.field(static_cast<int>(i))->type(), static_cast<int64_t>(n)));
    }
  }
}

// The wanted columns of a batch as they stand.
arrow::ArrayVector wanted_columns(const arrow::RecordBatch& batch, const std::vector<bool>& wanted) {
  arrow::ArrayVector out;
  for (size_t i = 0; i < static_cast<size_t>(batch.num_columns()); ++i)
    if (wanted[i]) out.push_back(batch.column(static_cast<int>(i)));
  return out;
}

// Under the run's lock: starts reading the build side unless that has begun, with
// tasks for all its partitions but `readers_here` (read by the stream asking); at
// most one task per processor.
void start_collect(const JoinSpec& s, JoinShared& sh, const TaskContextPtr& ctx, size_t readers_here) {
  if (sh.collect || sh.built || sh.error) return;
  sh.reservation = std::make_shared<MemoryReservation>(ctx->memory_pool(), s.consumer);
  auto reservation = sh.reservation;
  // Batches cut from one decoded column share its buffers: each is reserved once.
  // The collect holds its lock around every call.
  auto tally = std::make_shared<arrow::MemoryTally>();
  sh.collect = std::make_shared<BuildCollect>(s.build_plan, ctx, [reservation, tally](const arrow::RecordBatch& b) {
    reservation->try_grow(static_cast<size_t>(tally->add(b)));
  });
  size_t readers = std::min(s.build_plan->output_partition_count(), rt::available_parallelism());
  sh.collect->start_helpers(readers > readers_here ? readers - readers_here : 0, sh.collect);
  sh.collect_started.store(true, std::memory_order_release);
}

class JoinStream final : public RecordBatchStream {
 public:
  JoinStream(std::shared_ptr<const JoinSpec> spec, std::shared_ptr<JoinShared> shared, SendableRecordBatchStream input,
             TaskContextPtr ctx)
      : spec_(std::move(spec)), sh_(std::move(shared)), input_(std::move(input)), ctx_(std::move(ctx)) {
    limit_ = std::max<size_t>(1, ctx_->batch_size());
  }
  arrow::SchemaPtr schema() const override { return spec_->out_schema; }

  arrow::RecordBatchPtr next() override {
    // A join of many inputs reads its build and probe sides through as many nested calls.
    if (stack_nearly_full()) return walk_on_new_stack("executing a plan", [&] { return next(); });
    ensure_built();
    if (!finished_ && sh_->build->num_rows() == 0 && !spec_->probe_tracked()) {
      // Nothing can match: the probe side is not read.
      finished_ = true;
      input_.reset();
      if (spec_->build_tracked()) sh_->probes_left.fetch_sub(1, std::memory_order_acq_rel);
    }
    while (true) {
      ctx_->check_cancelled();
      if (!pending_.empty()) {
        auto b = std::move(pending_.front());
        pending_.pop_front();
        return b;
      }
      if (finished_) {
        if (small_.empty()) return nullptr;
        flush_small();
        continue;
      }
      if (!batch_) {
        auto b = input_->next();
        if (!b) {
          finished_ = true;
          input_.reset();
          if (spec_->build_tracked() && sh_->probes_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            emit_build_remainder();
          }
          continue;
        }
        if (b->num_rows() == 0) continue;
        std::shared_ptr<arrow::BooleanArray> keep;
        bool late = filter_late();
        if (spec_->probe_filter && !late) {
          keep = evaluate_predicate(*spec_->probe_filter, *b);
          if (keep->true_count() == 0) continue;
        }
        start_batch(std::move(b), keep.get(), late);
      }
      step();
    }
  }

 private:
  // The lock of the shared build. Another stream may be building the table:
  // waiting for it does not hold up a pool worker, which the build itself may need.
  std::unique_lock<std::mutex> lock_shared() {
    std::unique_lock lock(sh_->mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      rt::BlockingRegion region;
      lock = rt::lock_spinning(sh_->mu);
    }
    return lock;
  }

  // Reads the build side (every stream that comes before it is read takes a share
  // of its partitions) and builds the table.
  void ensure_built() {
    // Once built, the table stays: the stream asks the shared lock no more.
    if (built_) return;
    const auto& s = *spec_;
    std::shared_ptr<BuildCollect> collect;
    {
      auto lock = lock_shared();
      if (sh_->error) std::rethrow_exception(sh_->error);
      if (sh_->built) {
        built_ = true;
        return;
      }
      start_collect(*spec_, *sh_, ctx_, 1);
      collect = sh_->collect;
    }
    collect->help();
    std::exception_ptr failed;
    try {
      collect->wait();
    } catch (...) {
      failed = std::current_exception();
    }
    auto lock = lock_shared();
    if (sh_->error) std::rethrow_exception(sh_->error);
    if (sh_->built) {
      built_ = true;
      return;
    }
    try {
      if (failed) std::rethrow_exception(failed);
      auto batches = sh_->collect->take_batches();
      sh_->collect.reset();
      int64_t rows = 0;
      for (const auto& b : batches) rows += b->num_rows();
      size_t workers = rows >= kParallelBuildRows ? std::min(sh_->handed.size(), rt::available_parallelism()) : 1;
      sh_->build = std::make_unique<BuildRows>(s.build_schema, std::move(batches), workers);
      sh_->reservation->try_resize(sh_->build->memory_size());
      if (!s.build_keys.empty()) {
        std::vector<arrow::ArrayVector> keys;
        for (const auto& b : sh_->build->batches()) {
          arrow::ArrayVector k;
          for (const auto& e : s.build_keys) k.push_back(e->evaluate_array(*b));
          keys.push_back(std::move(k));
        }
        if (keys.empty()) {
          arrow::ArrayVector k;
          auto empty = arrow::RecordBatch::make_empty(s.build_schema);
          for (const auto& e : s.build_keys) k.push_back(e->evaluate_array(*empty));
          keys.push_back(std::move(k));
        }
        hashing::ParallelFor parallel;
        if (workers > 1) {
          parallel = [this, workers](size_t n, const std::function<void(size_t)>& fn) {
            rt::parallel_for(workers, n, [&](size_t i) {
              ctx_->check_cancelled();
              fn(i);
            });
          };
        }
        // The least the table takes a row (its chain link and its packed key or
        // hash) is reserved before it is made, so a build past the limit mostly
        // fails before allocating it; the rest once its size is known.
        const size_t before = sh_->reservation->size();
        sh_->reservation->try_grow(static_cast<size_t>(rows) * 12);
        sh_->table = std::make_unique<hashing::JoinHashTable>(keys, s.null_equals_null, parallel);
        sh_->reservation->try_resize(before + sh_->table->memory_size());
      }
      if (s.build_tracked()) {
        auto n = static_cast<size_t>(sh_->build->num_rows());
        sh_->reservation->try_grow(n);
        sh_->visited.reset(new std::atomic<uint8_t>[n]());
      }
      sh_->built = true;
      built_ = true;
    } catch (...) {
      sh_->error = std::current_exception();
      if (sh_->collect) sh_->collect->take_batches();
      sh_->collect.reset();
      sh_->table.reset();
      sh_->build.reset();
      sh_->reservation.reset();
      throw;
    }
  }

  // Whether probe rows are looked up in the hash table. An empty build matches no
  // row: the probe keys are not computed (they could fail, as a bad cast, on rows
  // whose output does not depend on them).
  bool probing() const { return sh_->table && sh_->build->num_rows() > 0; }

  // keep: the rows the probe filter keeps (null: all). Only their keys are probed;
  // sel_ maps the probed rows back to the batch's.
  // With `late`, the probe filter is evaluated after the keys are looked up, only
  // on the rows whose bucket may hold their key.
  void start_batch(arrow::RecordBatchPtr b, const arrow::BooleanArray* keep, bool late) {
    batch_ = std::move(b);
    cursor_ = {};
    sel_.clear();
    if (probing()) {
      if (keep != nullptr && keep->true_count() < batch_->num_rows()) sel_ = arrow::compute::mask_positions(*keep);
      arrow::ArrayVector keys;
      for (const auto& e : spec_->probe_keys) {
        auto k = e->evaluate_array(*batch_);
        keys.push_back(sel_.empty() ? k : arrow::compute::take_positions(*k, sel_));
      }
      sh_->table->prepare_probe(keys, probe_);
      looked_up_ += keys.empty() ? 0 : keys[0]->length();
      candidate_rows_ += static_cast<int64_t>(probe_.rows.size());
      if (late) filter_candidates();
    }
    if (spec_->probe_tracked()) matched_.assign(static_cast<size_t>(batch_->num_rows()), 0);
  }

  // Whether the next batch's probe filter waits for the key lookup: for a filter
  // that cannot fail, over a table most probe rows find nothing in (so far less than
  // a quarter of the rows looked up had a candidate chain). Otherwise the filter
  // goes first and only the rows it keeps are looked up.
  bool filter_late() const {
    const auto& s = *spec_;
    if (!s.probe_filter || !s.probe_filter_late || !sh_->table || looked_up_ == 0) return false;
    return candidate_rows_ * 4 < looked_up_;
  }

  // The probe filter over the candidate rows of the batch: those it does not keep
  // are dropped from the candidates.
  void filter_candidates() {
    const auto& s = *spec_;
    auto& p = probe_;
    if (p.rows.empty()) return;
    std::vector<int64_t> pos(p.rows.begin(), p.rows.end());
    arrow::ArrayVector cols;
    for (size_t c : s.probe_filter_cols) cols.push_back(arrow::compute::take_positions(*batch_->column(static_cast<int>(c)), pos));
    auto tested = arrow::RecordBatch::make_unchecked(s.probe_filter_schema, std::move(cols), static_cast<int64_t>(pos.size()));
    auto mask = evaluate_predicate(*s.probe_filter_narrow, *tested);
    size_t k = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
      auto r = static_cast<int64_t>(i);
      if (!mask->is_valid(r) || !mask->value(r)) continue;
      p.rows[k] = p.rows[i];
      p.firsts[k] = p.firsts[i];
      ++k;
    }
    p.rows.resize(k);
    p.firsts.resize(k);
  }

  // Candidate pairs of the current batch from the cursor on; returns whether the
  // batch is done.
  bool candidates() {
    bpos_.clear();
    ppos_.clear();
    bool first_only = spec_->first_match_only();
    if (probing()) {
      bool done = sh_->table->probe(probe_, cursor_, limit_, first_only, bpos_, ppos_);
      if (!sel_.empty())
        for (auto& p : ppos_) p = sel_[static_cast<size_t>(p)];
      return done;
    }
    // Nested loops: every build row with every probe row.
    int64_t nb = sh_->build->num_rows(), np = batch_->num_rows();
    if (nb == 0) return true;
    while (cursor_.row < np) {
      int64_t b = cursor_.next;
      int64_t end = first_only ? b + 1 : std::min<int64_t>(nb, b + static_cast<int64_t>(limit_ - bpos_.size()));
      for (; b < end; ++b) {
        bpos_.push_back(b);
        ppos_.push_back(cursor_.row);
      }
      if (b >= nb || first_only) {
        ++cursor_.row;
        cursor_.next = 0;
      } else {
        cursor_.next = static_cast<uint32_t>(b);
      }
      if (bpos_.size() >= limit_) break;
    }
    return cursor_.row >= np;
  }

  // Columns in left-then-right order for build and probe positions: those the
  // output keeps, or the given ones of each side.
  arrow::ArrayVector pair_columns(const std::vector<int64_t>* bpos, const std::vector<int64_t>* ppos, size_t n,
                                  const std::vector<bool>* bw = nullptr, const std::vector<bool>* pw = nullptr) const {
    arrow::ArrayVector cols;
    const auto& s = *spec_;
    if (bw == nullptr) bw = &s.build_wanted;
    if (pw == nullptr) pw = &s.probe_wanted;
    if (s.build_left) {
      take_build(bpos, n, cols, bw);
      take_side(batch_.get(), *s.probe_schema, ppos, n, cols, pw, true);
    } else {
      take_side(batch_.get(), *s.probe_schema, ppos, n, cols, pw, true);
      take_build(bpos, n, cols, bw);
    }
    return cols;
  }

  // The wanted build columns (all when wanted is null) at positions, or nulls.
  void take_build(const std::vector<int64_t>* pos, size_t n, arrow::ArrayVector& out,
                  const std::vector<bool>* wanted) const {
    const auto& schema = *spec_->build_schema;
    if (pos == nullptr) {
      take_side(nullptr, schema, nullptr, n, out, wanted);
      return;
    }
    sh_->build->locate(*pos, where_);
    for (size_t i = 0; i < static_cast<size_t>(schema.num_fields()); ++i) {
      if (wanted == nullptr || (*wanted)[i]) out.push_back(sh_->build->take(i, *pos, where_, schema.field(static_cast<int>(i))->type()));
    }
  }

  void step() {
    const auto& s = *spec_;
    bool done = candidates();
    arrow::RecordBatchPtr out;
    if (!bpos_.empty()) {
      if (s.filter) {
        auto n = bpos_.size();
        auto tested = arrow::RecordBatch::make_unchecked(
            s.narrow_schema, pair_columns(&bpos_, &ppos_, n, &s.filter_build_cols, &s.filter_probe_cols),
            static_cast<int64_t>(n));
        auto mask = evaluate_predicate(*s.narrow_filter, *tested);
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) {
          auto r = static_cast<int64_t>(i);
          if (mask->is_valid(r) && mask->value(r)) {
            bpos_[k] = bpos_[i];
            ppos_[k] = ppos_[i];
            ++k;
          }
        }
        bpos_.resize(k);
        ppos_.resize(k);
        if (s.pairs_out() && k > 0) {
          out = arrow::RecordBatch::make_unchecked(s.out_schema, pair_columns(&bpos_, &ppos_, k),
                                                   static_cast<int64_t>(k));
        }
      } else if (s.pairs_out()) {
        auto n = bpos_.size();
        out = arrow::RecordBatch::make_unchecked(s.out_schema, pair_columns(&bpos_, &ppos_, n),
                                                 static_cast<int64_t>(n));
      }
      if (s.build_tracked()) {
        for (auto b : bpos_) {
          auto& v = sh_->visited[static_cast<size_t>(b)];
          if (v.load(std::memory_order_relaxed) == 0) v.store(1, std::memory_order_relaxed);
        }
      }
      if (s.probe_tracked()) {
        for (auto p : ppos_) matched_[static_cast<size_t>(p)] = 1;
      }
    }
    if (out && out->num_rows() > 0) emit(std::move(out));
    if (done) {
      if (s.probe_tracked()) emit_probe_rows();
      batch_.reset();
    }
  }

  // The rows of a finished probe batch whose output depends on its matches.
  void emit_probe_rows() {
    const auto& s = *spec_;
    int64_t n = batch_->num_rows();
    if (s.type == JoinType::LeftMark) {
      arrow::BooleanBuilder mark;
      for (int64_t i = 0; i < n; ++i) mark.append(matched_[static_cast<size_t>(i)] != 0);
      auto cols = wanted_columns(*batch_, s.probe_wanted);
      if (s.mark_wanted) cols.push_back(mark.finish());
      emit(arrow::RecordBatch::make_unchecked(s.out_schema, cols, n));
      return;
    }
    bool want = s.type == JoinType::LeftSemi || s.type == JoinType::RightSemi;
    bool outer = s.pairs_out();
    if (outer) want = false;
    std::vector<int64_t> keep;
    for (int64_t i = 0; i < n; ++i)
      if ((matched_[static_cast<size_t>(i)] != 0) == want) keep.push_back(i);
    if (keep.empty()) return;
    arrow::ArrayVector cols;
    if (outer) {
      cols = pair_columns(nullptr, &keep, keep.size());
    } else if (static_cast<int64_t>(keep.size()) == n) {
      cols = wanted_columns(*batch_, s.probe_wanted);
    } else {
      take_side(batch_.get(), *s.probe_schema, &keep, keep.size(), cols, &s.probe_wanted, true);
    }
    emit(arrow::RecordBatch::make_unchecked(s.out_schema, cols, static_cast<int64_t>(keep.size())));
  }

  // Output batches of fewer than half a batch of rows (selective joins leave many)
  // are gathered until they reach that, so the operators above see fewer, fuller
  // batches.
  void emit(arrow::RecordBatchPtr b) {
    const auto target = static_cast<int64_t>(std::max<size_t>(1, limit_ / 2));
    if (small_.empty() && b->num_rows() >= target) {
      pending_.push_back(std::move(b));
      return;
    }
    small_rows_ += b->num_rows();
    small_.push_back(std::move(b));
    if (small_rows_ >= target) flush_small();
  }

  void flush_small() {
    if (small_.empty()) return;
    pending_.push_back(small_.size() == 1 ? small_[0] : arrow::compute::concat_batches(spec_->out_schema, small_));
    small_.clear();
    small_rows_ = 0;
  }

  // After every probe partition: the build rows whose output depends on matches.
  void emit_build_remainder() {
    const auto& s = *spec_;
    int64_t n = sh_->build->num_rows();
    auto chunk = static_cast<int64_t>(limit_);
    if (s.type == JoinType::LeftMark) {
      std::vector<int64_t> pos;
      for (int64_t start = 0; start < n; start += chunk) {
        int64_t len = std::min(chunk, n - start);
        arrow::BooleanBuilder mark;
        pos.clear();
        for (int64_t i = start; i < start + len; ++i) {
          mark.append(sh_->visited[static_cast<size_t>(i)].load(std::memory_order_relaxed) != 0);
          pos.push_back(i);
        }
        arrow::ArrayVector cols;
        take_build(&pos, pos.size(), cols, &s.build_wanted);
        if (s.mark_wanted) cols.push_back(mark.finish());
        pending_.push_back(arrow::RecordBatch::make_unchecked(s.out_schema, cols, len));
      }
      return;
    }
    bool want = (s.type == JoinType::LeftSemi || s.type == JoinType::RightSemi) && !s.pairs_out();
    std::vector<int64_t> keep;
    for (int64_t i = 0; i < n; ++i) {
      if ((sh_->visited[static_cast<size_t>(i)].load(std::memory_order_relaxed) != 0) == want) keep.push_back(i);
    }
    for (size_t start = 0; start < keep.size(); start += limit_) {
      size_t len = std::min(limit_, keep.size() - start);
      std::vector<int64_t> pos(keep.begin() + static_cast<std::ptrdiff_t>(start),
                               keep.begin() + static_cast<std::ptrdiff_t>(start + len));
      arrow::ArrayVector cols;
      if (s.pairs_out()) {
        if (s.build_left) {
          take_build(&pos, len, cols, &s.build_wanted);
          take_side(nullptr, *s.probe_schema, nullptr, len, cols, &s.probe_wanted);
        } else {
          take_side(nullptr, *s.probe_schema, nullptr, len, cols, &s.probe_wanted);
          take_build(&pos, len, cols, &s.build_wanted);
        }
      } else {
        take_build(&pos, len, cols, &s.build_wanted);
      }
      pending_.push_back(arrow::RecordBatch::make_unchecked(s.out_schema, cols, static_cast<int64_t>(len)));
    }
  }

  std::shared_ptr<const JoinSpec> spec_;
  std::shared_ptr<JoinShared> sh_;
  SendableRecordBatchStream input_;
  TaskContextPtr ctx_;
  size_t limit_;
  arrow::RecordBatchPtr batch_;
  hashing::JoinHashTable::Probe probe_;
  hashing::JoinHashTable::Cursor cursor_;
  std::vector<int64_t> bpos_, ppos_;
  std::vector<int64_t> sel_;
  int64_t looked_up_ = 0, candidate_rows_ = 0;  // probe rows looked up, and those with a candidate chain
  mutable BuildRows::Located where_;
  std::vector<uint8_t> matched_;
  std::deque<arrow::RecordBatchPtr> pending_;
  std::vector<arrow::RecordBatchPtr> small_;  // output batches being gathered
  int64_t small_rows_ = 0;
  bool finished_ = false;
  bool built_ = false;  // the shared table is built (it stays for the run)
};

arrow::SchemaPtr joined_schema(const arrow::Schema& l, const arrow::Schema& r) {
  arrow::FieldVector f;
  for (const auto& x : l.fields()) f.push_back(x->with_nullable(true));
  for (const auto& x : r.fields()) f.push_back(x->with_nullable(true));
  return arrow::schema(std::move(f));
}

// The run a partition's stream belongs to: a new one starts when the current one
// has handed out this partition already.
std::shared_ptr<JoinShared> run_for(std::mutex& mu, std::shared_ptr<JoinShared>& current, size_t partition,
                                    size_t partitions) {
  auto lock = rt::lock_spinning(mu);
  if (!current || current->handed[partition]) {
    current = std::make_shared<JoinShared>();
    current->handed.assign(partitions, false);
    current->probes_left = partitions;
  }
  current->handed[partition] = true;
  auto run = current;
  if (std::all_of(run->handed.begin(), run->handed.end(), [](bool h) { return h; })) current.reset();
  return run;
}

std::string join_type_display(JoinType t) { return join_type_name(t); }

}  // namespace

// ---- HashJoinExec --------------------------------------------------------------

HashJoinExec::HashJoinExec(ExecutionPlanPtr left, ExecutionPlanPtr right,
                           std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on, PhysicalExprPtr filter,
                           JoinType type, bool null_equals_null, JoinBuildSide build_side,
                           std::vector<size_t> projection, PhysicalExprPtr probe_filter)
    : left_(std::move(left)),
      right_(std::move(right)),
      on_(std::move(on)),
      filter_(std::move(filter)),
      type_(type),
      null_equals_null_(null_equals_null),
      build_side_(build_side),
      projection_(std::move(projection)),
      probe_filter_(std::move(probe_filter)) {
  schema_ = join_output_schema(*left_->schema(), *right_->schema(), type_);
  auto [left_wanted, right_wanted, mark_wanted] = output_columns(*left_->schema(), *right_->schema(), type_, projection_);
  if (!projection_.empty()) {
    arrow::FieldVector kept;
    for (size_t i : projection_) kept.push_back(schema_->field(static_cast<int>(i)));
    schema_ = arrow::schema(std::move(kept));
  }
  PlanProperties p;
  const auto& probe = build_side_ == JoinBuildSide::Left ? right_ : left_;
  p.partitioning = Partitioning::unknown(probe->output_partition_count());
  props_ = p;
  auto spec = std::make_shared<JoinSpec>();
  spec->type = type_;
  spec->build_left = build_side_ == JoinBuildSide::Left;
  spec->build_plan = spec->build_left ? left_ : right_;
  spec->probe_plan = spec->build_left ? right_ : left_;
  for (const auto& [l, r] : on_) {
    spec->build_keys.push_back(spec->build_left ? l : r);
    spec->probe_keys.push_back(spec->build_left ? r : l);
  }
  spec->null_equals_null = null_equals_null_;
  spec->filter = filter_;
  spec->out_schema = schema_;
  spec->joined_schema = joined_schema(*left_->schema(), *right_->schema());
  spec->build_schema = spec->build_plan->schema();
  spec->probe_schema = spec->probe_plan->schema();
  spec->build_wanted = spec->build_left ? left_wanted : right_wanted;
  spec->probe_wanted = spec->build_left ? right_wanted : left_wanted;
  spec->mark_wanted = mark_wanted;
  spec->probe_filter = probe_filter_;
  if (probe_filter_ && spec->probe_tracked()) plan_err("a probe filter of a {} join would drop its rows", join_type_name(type_));
  spec->consumer = "HashJoinInput";
  narrow_filter(*spec);
  narrow_probe_filter(*spec);
  spec_ = std::move(spec);
}

ExecutionPlanPtr HashJoinExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<HashJoinExec>(c.at(0), c.at(1), on_, filter_, type_, null_equals_null_, build_side_,
                                        projection_, probe_filter_);
}

SendableRecordBatchStream HashJoinExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  auto run = run_for(mu_, run_, partition, output_partition_count());
  if (output_partition_count() > 1 && !run->collect_started.load(std::memory_order_acquire)) {
    // The build side is read from now on, not from the first batch asked for: the
    // builds of the joins beneath this one (opened with it) are read side by side
    // instead of each after the one above it is built. The streams opened after the
    // first see that without its lock, which it holds while it starts the readers.
    std::lock_guard lock(run->mu);
    start_collect(*spec_, *run, ctx, 0);
  }
  return std::make_unique<JoinStream>(spec_, run, spec_->probe_plan->execute(partition, ctx), ctx);
}

Statistics HashJoinExec::statistics() const {
  // Row estimates only: an equi-join is assumed to match each row of the larger
  // input about once (a key joined to a foreign key).
  auto s = Statistics::unknown(static_cast<size_t>(schema()->num_fields()));
  auto l = left_->statistics().num_rows, r = right_->statistics().num_rows;
  switch (type_) {
    case JoinType::Inner:
      if (l && r) s.num_rows = std::max(*l, *r);
      break;
    case JoinType::Full:
      if (l && r) s.num_rows = *l + *r;
      break;
    case JoinType::Left:
    case JoinType::LeftSemi:
    case JoinType::LeftAnti:
    case JoinType::LeftMark:
      s.num_rows = l;
      break;
    case JoinType::Right:
    case JoinType::RightSemi:
    case JoinType::RightAnti:
      s.num_rows = r;
      break;
    default:
      break;
  }
  return s;
}

std::string HashJoinExec::fmt_as(DisplayFormatType t) const {
  std::vector<std::string> on;
  for (const auto& [l, r] : on_) on.push_back(fmt::format("({}, {})", l->to_string(), r->to_string()));
  std::string f = filter_ ? ", filter=" + filter_->to_string() : "";
  std::string side = build_side_ == JoinBuildSide::Left ? "" : ", build=right";
  if (probe_filter_) side += ", probe_filter=" + probe_filter_->to_string();
  if (!projection_.empty()) {
    std::vector<std::string> names;
    for (size_t i = 0; i < projection_.size(); ++i)
      names.push_back(fmt::format("{}@{}", schema_->field(static_cast<int>(i))->name(), projection_[i]));
    side += fmt::format(", projection=[{}]", fmt::join(names, ", "));
  }
  if (t == DisplayFormatType::TreeRender) {
    return fmt::format("join_type={} on={}{}{}", join_type_display(type_), fmt::join(on, ", "), f, side);
  }
  return fmt::format("HashJoinExec: mode=CollectLeft, join_type={}, on=[{}]{}{}", join_type_display(type_),
                     fmt::join(on, ", "), f, side);
}

// The filter under the probe side of a hash join goes into the join (where rows
// the filter drops would not show in the output anyway): the join probes only the
// rows it keeps and gathers only matched ones, rather than the filter gathering
// every kept row first.
ExecutionPlanPtr fold_probe_filters(const ExecutionPlanPtr& plan) {
  auto children = plan->children();
  bool changed = false;
  for (auto& c : children) {
    auto n = fold_probe_filters(c);
    changed = changed || n != c;
    c = n;
  }
  ExecutionPlanPtr node = changed ? plan->with_new_children(std::move(children)) : plan;
  const auto* j = node->as<HashJoinExec>();
  if (j == nullptr || j->probe_filter() || j->on().empty()) return node;
  bool build_left = j->build_side() == JoinBuildSide::Left;
  bool probe_tracked = build_left ? is_right_kind(j->join_type()) : is_left_kind(j->join_type());
  if (probe_tracked) return node;
  const auto* f = (build_left ? j->right() : j->left())->as<FilterExec>();
  if (f == nullptr) return node;
  auto left = build_left ? j->left() : f->input();
  auto right = build_left ? f->input() : j->right();
  return std::make_shared<HashJoinExec>(left, right, j->on(), j->filter(), j->join_type(), j->null_equals_null(),
                                        j->build_side(), j->projection(), f->predicate());
}

// ---- NestedLoopJoinExec --------------------------------------------------------

NestedLoopJoinExec::NestedLoopJoinExec(ExecutionPlanPtr left, ExecutionPlanPtr right, PhysicalExprPtr filter,
                                       JoinType type)
    : left_(std::move(left)), right_(std::move(right)), filter_(std::move(filter)), type_(type) {
  schema_ = join_output_schema(*left_->schema(), *right_->schema(), type_);
  PlanProperties p;
  p.partitioning = Partitioning::unknown(right_->output_partition_count());
  props_ = p;
  auto spec = std::make_shared<JoinSpec>();
  spec->type = type_;
  spec->build_left = true;
  spec->build_plan = left_;
  spec->probe_plan = right_;
  spec->filter = filter_;
  spec->out_schema = schema_;
  spec->joined_schema = joined_schema(*left_->schema(), *right_->schema());
  spec->build_schema = left_->schema();
  spec->probe_schema = right_->schema();
  spec->build_wanted.assign(static_cast<size_t>(left_->schema()->num_fields()), true);
  spec->probe_wanted.assign(static_cast<size_t>(right_->schema()->num_fields()), true);
  spec->consumer = "NestedLoopJoinLoad";
  narrow_filter(*spec);
  spec_ = std::move(spec);
}

ExecutionPlanPtr NestedLoopJoinExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<NestedLoopJoinExec>(c.at(0), c.at(1), filter_, type_);
}

SendableRecordBatchStream NestedLoopJoinExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  auto run = run_for(mu_, run_, partition, output_partition_count());
  return std::make_unique<JoinStream>(spec_, run, right_->execute(partition, ctx), ctx);
}

std::string NestedLoopJoinExec::fmt_as(DisplayFormatType t) const {
  std::string f = filter_ ? ", filter=" + filter_->to_string() : "";
  if (t == DisplayFormatType::TreeRender) return fmt::format("join_type={}{}", join_type_display(type_), f);
  if (!filter_ && type_ == JoinType::Inner) return "CrossJoinExec";
  return fmt::format("NestedLoopJoinExec: join_type={}{}", join_type_display(type_), f);
}

}  // namespace engine
