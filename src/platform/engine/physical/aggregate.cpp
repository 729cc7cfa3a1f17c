// Hash aggregation.

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/compute/sort.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/physical/hash_table.h"
#include "platform/engine/physical/exchange_util.h"
#include "platform/engine/physical/kernels.h"
#include "platform/engine/physical/aggregate.h"

namespace engine {

namespace {

const char* mode_name(AggregateMode m) {
  switch (m) {
    case AggregateMode::Partial:
      return "Partial";
    case AggregateMode::Final:
      return "Final";
    case AggregateMode::FinalPartitioned:
      return "FinalPartitioned";
    case AggregateMode::Single:
      return "Single";
    case AggregateMode::SinglePartitioned:
      return "SinglePartitioned";
  }
  return "";
}

// Passes only the first occurrence of each argument value per group to the inner
// accumulator: (group, values) pairs are interned in a table of their own, and a row
// passes when it adds a pair.
class DistinctGroups final : public GroupsAccumulator {
 public:
  DistinctGroups(std::unique_ptr<GroupsAccumulator> inner, std::vector<arrow::DataTypePtr> input_types)
      : inner_(std::move(inner)) {
    std::vector<arrow::DataTypePtr> types{arrow::uint32()};
    types.insert(types.end(), input_types.begin(), input_types.end());
    types_ = types;
    seen_ = std::make_unique<hashing::GroupTable>(std::move(types));
  }
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    if (g.empty()) {
      inner_->update_batch(values, g, filter, total);
      return;
    }
    arrow::UInt32Builder gb;
    gb.append_values(g);
    arrow::ArrayVector keys{gb.finish()};
    for (size_t c = 0; c < values.size(); ++c) {
      const auto& v = values[c];
      if (v->length() != static_cast<int64_t>(g.size())) internal_err("DISTINCT argument of another length");
      bool same = c + 1 >= types_.size() || v->type()->equals(*types_[c + 1]);
      keys.push_back(same ? v : arrow::compute::cast(*v, types_[c + 1]));
    }
    // Rows the FILTER rejects are not interned: a value first seen in a rejected row
    // still counts when a later row passes.
    std::vector<int64_t> passing;
    bool all = true;
    if (filter) {
      for (size_t i = 0; i < g.size(); ++i) {
        auto r = static_cast<int64_t>(i);
        if (filter->is_valid(r) && filter->value(r))
          passing.push_back(r);
        else
          all = false;
      }
      if (!all)
        for (auto& k : keys) k = arrow::compute::take_positions(*k, passing);
    }
    size_t before = seen_->num_groups();
    seen_->intern(keys, ids_);
    size_t next_new = before;
    arrow::BooleanBuilder mask;
    size_t next_passing = 0;
    for (size_t i = 0; i < g.size(); ++i) {
      bool first = false;
      if (all || (next_passing < passing.size() && passing[next_passing] == static_cast<int64_t>(i))) {
        size_t k = all ? i : next_passing++;
        first = ids_[k] == next_new;
        if (first) ++next_new;
      }
      mask.append(first);
    }
    auto m = mask.finish();
    inner_->update_batch(values, g, &m->as<arrow::BooleanArray>(), total);
  }
  void merge_batch(const arrow::ArrayVector&, const std::vector<uint32_t>&, size_t) override {
    internal_err("DISTINCT aggregates are computed in a single phase");
  }
  arrow::ArrayPtr evaluate() override { return inner_->evaluate(); }
  arrow::ArrayVector state() override { return inner_->state(); }
  size_t size() const override { return inner_->size() + seen_->memory_size() + ids_.capacity() * 4; }
  void on_growth(std::function<void(size_t)> f) override {
    inner_->on_growth(f);
    seen_->on_growth(std::move(f));
  }

 private:
  std::unique_ptr<GroupsAccumulator> inner_;
  std::vector<arrow::DataTypePtr> types_;
  std::unique_ptr<hashing::GroupTable> seen_;
  std::vector<uint32_t> ids_;
};

// Holds the rows of an aggregate whose call orders them (string_agg(x, ',' ORDER BY
// y)) until its result is asked for, then hands them to the inner accumulator at once,
// sorted by group and by the ORDER BY keys; rows with equal keys keep their arrival
// order. update_batch() gets the argument columns followed by one column per key.
class OrderedGroups final : public GroupsAccumulator {
 public:
  OrderedGroups(std::unique_ptr<GroupsAccumulator> inner, std::vector<arrow::compute::SortOptions> order)
      : inner_(std::move(inner)), order_(std::move(order)) {}
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    total_ = std::max(total_, total);
    if (g.empty()) return;
    if (values.size() < order_.size()) internal_err("ordered aggregate without its ORDER BY columns");
    if (columns_.empty()) columns_.resize(values.size());
    if (columns_.size() != values.size()) internal_err("ordered aggregate called with another column count");
    std::vector<int64_t> rows;
    bool all = true;
    if (filter) {
      for (size_t i = 0; i < g.size(); ++i) {
        auto r = static_cast<int64_t>(i);
        if (filter->is_valid(r) && filter->value(r))
          rows.push_back(r);
        else
          all = false;
      }
      if (rows.empty()) return;
    }
    for (size_t c = 0; c < values.size(); ++c) {
      if (values[c]->length() != static_cast<int64_t>(g.size())) internal_err("ordered aggregate column of another length");
      auto col = all ? values[c] : arrow::compute::take_positions(*values[c], rows);
      held_bytes_ += static_cast<size_t>(col->memory_size());
      columns_[c].push_back(std::move(col));
    }
    if (all) {
      groups_.insert(groups_.end(), g.begin(), g.end());
    } else {
      for (auto r : rows) groups_.push_back(g[static_cast<size_t>(r)]);
    }
  }
  void merge_batch(const arrow::ArrayVector&, const std::vector<uint32_t>&, size_t) override {
    internal_err("aggregates with ORDER BY are computed in a single phase");
  }
  arrow::ArrayPtr evaluate() override {
    flush();
    return inner_->evaluate();
  }
  arrow::ArrayVector state() override {
    flush();
    return inner_->state();
  }
  size_t size() const override { return inner_->size() + held_bytes_ + groups_.capacity() * 4; }
  void on_growth(std::function<void(size_t)> f) override { inner_->on_growth(std::move(f)); }

 private:
  void flush() {
    if (flushed_) return;
    flushed_ = true;
    if (!groups_.empty()) {
      size_t num_args = columns_.size() - order_.size();
      arrow::UInt32Builder gb;
      gb.append_values(groups_);
      std::vector<arrow::compute::SortColumn> keys{{gb.finish(), {}}};
      for (size_t k = 0; k < order_.size(); ++k)
        keys.push_back({arrow::compute::concat(columns_[num_args + k]), order_[k]});
      auto pos = arrow::compute::sort_positions(keys);
      arrow::ArrayVector args;
      for (size_t a = 0; a < num_args; ++a)
        args.push_back(arrow::compute::take_positions(*arrow::compute::concat(columns_[a]), pos));
      std::vector<uint32_t> g(pos.size());
      for (size_t i = 0; i < pos.size(); ++i) g[i] = groups_[static_cast<size_t>(pos[i])];
      columns_.clear();
      groups_ = {};
      held_bytes_ = 0;
      inner_->update_batch(args, g, nullptr, total_);
    }
    inner_->update_batch({arrow::make_null_array(arrow::int8(), 0)}, {}, nullptr, total_);
  }
  std::unique_ptr<GroupsAccumulator> inner_;
  std::vector<arrow::compute::SortOptions> order_;
  std::vector<arrow::ArrayVector> columns_;  // per column, the batches held
  std::vector<uint32_t> groups_;
  size_t held_bytes_ = 0;
  size_t total_ = 0;
  bool flushed_ = false;
};

// Per-group Accumulator objects behind the groups interface, for functions that
// offer only the plain accumulator.
class AccumulatorAdapter final : public GroupsAccumulator {
 public:
  AccumulatorAdapter(std::shared_ptr<const AggregateUDF> fn, AccumulatorArgs args)
      : fn_(std::move(fn)), args_(std::move(args)) {}
  void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& g, const arrow::BooleanArray* filter,
                    size_t total) override {
    grow(total);
    for_groups(g, filter, [&](uint32_t group, const std::vector<int64_t>& rows) {
      arrow::ArrayVector v;
      for (const auto& a : values) v.push_back(arrow::compute::take_positions(*a, rows));
      accs_[group]->update_batch(v);
    });
  }
  void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& g, size_t total) override {
    grow(total);
    for_groups(g, nullptr, [&](uint32_t group, const std::vector<int64_t>& rows) {
      arrow::ArrayVector v;
      for (const auto& a : states) v.push_back(arrow::compute::take_positions(*a, rows));
      accs_[group]->merge_batch(v);
    });
  }
  arrow::ArrayPtr evaluate() override {
    auto b = arrow::make_builder(args_.return_type);
    for (auto& a : accs_) {
      auto v = a->evaluate().cast_to(args_.return_type);
      b->append_from(*v.to_array(1), 0);
    }
    return b->finish();
  }
  arrow::ArrayVector state() override {
    auto fields = fn_->state_fields(args_.name, args_.input_types, args_.return_type);
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> bs;
    for (const auto& f : fields) bs.push_back(arrow::make_builder(f->type()));
    for (auto& a : accs_) {
      auto st = a->state();
      for (size_t i = 0; i < bs.size(); ++i) bs[i]->append_from(*st[i].cast_to(fields[i]->type()).to_array(1), 0);
    }
    arrow::ArrayVector out;
    for (auto& b : bs) out.push_back(b->finish());
    return out;
  }
  size_t size() const override {
    size_t s = accs_.capacity() * sizeof(void*);
    for (const auto& a : accs_) s += a->size();
    return s;
  }
  void on_growth(std::function<void(size_t)> f) override {
    before_growth_ = std::move(f);
    for (auto& a : accs_) a->on_growth(before_growth_);
  }

 private:
  void grow(size_t total) {
    while (accs_.size() < total) {
      accs_.push_back(fn_->accumulator(args_));
      if (before_growth_) accs_.back()->on_growth(before_growth_);
    }
  }
  // Calls f once per group present, with its rows in order.
  template <class F>
  void for_groups(const std::vector<uint32_t>& g, const arrow::BooleanArray* filter, F f) {
    std::unordered_map<uint32_t, size_t> slot;
    std::vector<std::pair<uint32_t, std::vector<int64_t>>> rows;
    for (size_t i = 0; i < g.size(); ++i) {
      auto r = static_cast<int64_t>(i);
      if (filter && !(filter->is_valid(r) && filter->value(r))) continue;
      auto [it, inserted] = slot.try_emplace(g[i], rows.size());
      if (inserted) rows.emplace_back(g[i], std::vector<int64_t>{});
      rows[it->second].second.push_back(r);
    }
    for (auto& [group, rs] : rows) f(group, rs);
  }
  std::shared_ptr<const AggregateUDF> fn_;
  AccumulatorArgs args_;
  std::vector<std::unique_ptr<Accumulator>> accs_;
  std::function<void(size_t)> before_growth_;
};

std::unique_ptr<GroupsAccumulator> make_groups_accumulator(const AggregateExprSpec& a) {
  AccumulatorArgs args{a.return_type, a.input_types, a.distinct, a.name};
  std::unique_ptr<GroupsAccumulator> g;
  // DistinctGroups below hands on only the first occurrence of each value, so a
  // function with a plain groups accumulator needs no DISTINCT handling of its own.
  AccumulatorArgs plain = args;
  plain.is_distinct = false;
  if (a.distinct && a.fn->groups_accumulator_supported(plain)) {
    g = a.fn->groups_accumulator(plain);
  } else if (a.fn->groups_accumulator_supported(args)) {
    g = a.fn->groups_accumulator(args);
  }
  if (!g) g = std::make_unique<AccumulatorAdapter>(a.fn, args);
  if (a.distinct) g = std::make_unique<DistinctGroups>(std::move(g), a.input_types);
  if (a.needs_ordered_input()) {
    std::vector<arrow::compute::SortOptions> order;
    for (const auto& o : a.order_by) order.push_back({o.descending, o.nulls_first, false});
    g = std::make_unique<OrderedGroups>(std::move(g), std::move(order));
  }
  return g;
}

// The groups at which a partial grouping that finds few of its rows' groups in its
// table hands its groups on and starts afresh.
constexpr size_t kPartialFlushGroups = size_t{1} << 15;
// The most rows of a batch of partial groups handed out: a flushed table (at most
// kPartialFlushGroups groups and an input batch's) in one.
constexpr int64_t kPartialBatchRows = int64_t{2} * kPartialFlushGroups;

}  // namespace

// The pieces of one run of a grouping in pieces: their input streams, opened by the
// partition that owns them, and what each partition has left of its own. A
// partition takes its own pieces front to back, then the last piece of the started
// partition with the most left. A run is one reading of every partition under one
// task context; it goes with the last of its partitions' streams, and with it the
// input streams of the pieces nobody took.
struct AggregateExec::PieceRun {
  std::mutex mu;
  std::vector<SendableRecordBatchStream> streams;  // per piece, until taken
  std::vector<size_t> next, end;                   // per partition: its pieces left
  std::vector<bool> started, shared;               // per partition
  std::weak_ptr<const void> ctx;

  // The next piece for partition `p`: its index and input stream.
  std::optional<std::pair<size_t, SendableRecordBatchStream>> take(size_t p, size_t pieces) {
    std::lock_guard l(mu);
    size_t from = p;
    if (next[p] == end[p]) {
      if (!shared[p]) return std::nullopt;
      size_t most = 0;
      for (size_t q = 0; q < next.size(); ++q) {
        if (shared[q] && end[q] - next[q] > most) {
          most = end[q] - next[q];
          from = q;
        }
      }
      if (most == 0) return std::nullopt;
      size_t piece = from * pieces + --end[from];
      return std::pair{piece, std::move(streams[piece])};
    }
    size_t piece = from * pieces + next[p]++;
    return std::pair{piece, std::move(streams[piece])};
  }
};

namespace {

// One run of the operator over its input: groups every batch, then hands out the
// result in batches of at most batch_size rows. In pieces, it groups one piece after
// another, handing out each one's result before it takes the next.
struct AggregateRun {
  std::shared_ptr<const AggregateExec> plan;
  std::shared_ptr<RecordBatchStream> input;
  std::shared_ptr<AggregateExec::PieceRun> pieces;  // null unless grouping in pieces
  // A partial grouping hands on its groups as it flushes them, while it reads on.
  std::unique_ptr<AggregateExec::Grouping> partial;
  size_t partition = 0;
  TaskContextPtr ctx;
  std::unique_ptr<MemoryReservation> reservation;
  std::vector<arrow::RecordBatchPtr> result;  // after the input is consumed
  size_t current = 0;                         // the result batch being handed out
  int64_t emitted = 0;                        // its rows handed out
  bool consumed = false;
};

}  // namespace

bool AggregateExprSpec::needs_ordered_input() const { return !order_by.empty() && fn && fn->order_sensitive(); }

AggregateExec::AggregateExec(AggregateMode mode, std::vector<std::pair<PhysicalExprPtr, std::string>> group_by,
                             std::vector<AggregateExprSpec> aggr, ExecutionPlanPtr input, arrow::SchemaPtr input_schema,
                             size_t pieces)
    : mode_(mode),
      group_by_(std::move(group_by)),
      aggr_(std::move(aggr)),
      input_(std::move(input)),
      input_schema_(std::move(input_schema)),
      pieces_(pieces) {
  bool partitioned = mode_ == AggregateMode::FinalPartitioned || mode_ == AggregateMode::SinglePartitioned;
  size_t in_parts = input_->output_partition_count();
  // Pieces only where each partition's input is whole groups, in whole pieces.
  if (!partitioned || pieces_ == 0 || in_parts % pieces_ != 0) pieces_ = 1;
  arrow::FieldVector f;
  for (const auto& [e, n] : group_by_) f.push_back(arrow::field(n, e->data_type(*input_schema_), true));
  for (const auto& a : aggr_) {
    if (mode_ == AggregateMode::Partial) {
      for (const auto& sf : a.fn->state_fields(a.name, a.input_types, a.return_type)) f.push_back(sf);
    } else {
      f.push_back(arrow::field(a.name, a.return_type, a.fn->nullable()));
    }
  }
  schema_ = arrow::schema(std::move(f));
  PlanProperties p;
  bool per_partition = mode_ == AggregateMode::Partial || mode_ == AggregateMode::FinalPartitioned ||
                       mode_ == AggregateMode::SinglePartitioned;
  p.partitioning = Partitioning::unknown(per_partition ? in_parts / pieces_ : 1);
  p.emission_type = EmissionType::Final;
  props_ = p;
}

ExecutionPlanPtr AggregateExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<AggregateExec>(mode_, group_by_, aggr_, c.at(0), input_schema_, pieces_);
}

// The grouping of one input, fed a batch at a time: its groups so far in a table
// with their accumulators, and the batches of groups handed on already (a partial
// grouping hands its groups on each time the table reaches kPartialFlushGroups).
struct AggregateExec::Grouping {
  const AggregateExec& plan;
  MemoryReservation& reservation;
  size_t ng;
  std::vector<arrow::DataTypePtr> key_types;
  std::unique_ptr<hashing::GroupTable> table;
  std::vector<std::unique_ptr<GroupsAccumulator>> accs;
  std::vector<size_t> state_counts;
  std::vector<arrow::RecordBatchPtr> out;  // groups handed on, in order
  // A partial grouping whose rows find their group only in the row before (input
  // clustered by the keys, each group coming once) gains nothing from a large
  // table: its groups go out each time the table reaches kPartialFlushGroups, and
  // the table starts afresh, small enough to stay in the caches. A table whose
  // groups come back keeps growing.
  bool may_flush;
  size_t rows_in = 0;
  bool final_mode;
  std::vector<uint32_t> gidx;
  arrow::ArrayPtr ones;     // count(*) sees a column of ones
  size_t held_bytes = 0;    // input a final grouping holds (see aggregate_all)

  Grouping(const AggregateExec& p, MemoryReservation& r)
      : plan(p),
        reservation(r),
        ng(p.group_by_.size()),
        may_flush(p.mode_ == AggregateMode::Partial && ng > 0),
        final_mode(p.mode_ == AggregateMode::Final || p.mode_ == AggregateMode::FinalPartitioned) {
    for (const auto& [e, n] : plan.group_by_) key_types.push_back(e->data_type(*plan.input_schema_));
    for (const auto& a : plan.aggr_)
      state_counts.push_back(a.fn->state_fields(a.name, a.input_types, a.return_type).size());
    start();
  }

  void start() {
    // A table that grows takes the room for its larger slots first (the grouping's
    // size is counted again after each batch).
    auto reserve_growth = [&r = reservation](size_t bytes) { r.try_grow(bytes); };
    if (table) {
      table->clear();
    } else {
      table = std::make_unique<hashing::GroupTable>(key_types);
      table->on_growth(reserve_growth);
    }
    accs.clear();
    for (const auto& a : plan.aggr_) {
      accs.push_back(make_groups_accumulator(a));
      accs.back()->on_growth(reserve_growth);
    }
  }

  // The groups so far as one batch of the result.
  arrow::RecordBatchPtr finish() {
    size_t num_groups = ng == 0 ? 1 : table->num_groups();
    if (num_groups == 0) return arrow::RecordBatch::make_empty(plan.schema_);
    arrow::ArrayVector cols = table->key_columns();
    if (ng == 0) cols.clear();
    for (size_t a = 0; a < accs.size(); ++a) {
      // Every group gets a slot even when no row reached the accumulator.
      accs[a]->update_batch({arrow::make_null_array(arrow::int8(), 0)}, {}, nullptr, num_groups);
      if (plan.mode_ == AggregateMode::Partial) {
        for (auto& s : accs[a]->state()) cols.push_back(s);
      } else {
        cols.push_back(accs[a]->evaluate());
      }
    }
    return arrow::RecordBatch::make_unchecked(plan.schema_, cols, static_cast<int64_t>(num_groups));
  }

  // Whether the groups so far go out before the next batch: the table has taken few of
  // its rows' groups from itself, and the batch's new groups could make it grow past
  // kPartialFlushGroups (a table grown there would be handed on at once and the larger
  // slots, fresh pages each time, never used).
  void flush_before(size_t n) {
    size_t groups = table->num_groups();
    if (!may_flush || groups == 0 || groups + n <= kPartialFlushGroups) return;
    size_t looked_up = rows_in - std::min(rows_in, table->repeated_rows());
    if (looked_up <= groups + groups / 16) {
      out.push_back(finish());
      start();
      rows_in = 0;
    } else {
      may_flush = false;
    }
  }

  void add(const arrow::RecordBatch& b) {
    int64_t n = b.num_rows();
    if (n == 0) return;
    flush_before(static_cast<size_t>(n));
    size_t num_groups;
    if (ng > 0) {
      arrow::ArrayVector kcols;
      for (size_t k = 0; k < ng; ++k) {
        auto col = final_mode ? b.column(static_cast<int>(k)) : plan.group_by_[k].first->evaluate_array(b);
        if (!col->type()->equals(*key_types[k])) col = arrow::compute::cast(*col, key_types[k]);
        kcols.push_back(std::move(col));
      }
      table->intern(kcols, gidx);
      num_groups = table->num_groups();
    } else {
      gidx.assign(static_cast<size_t>(n), 0);
      num_groups = 1;
    }
    size_t state_col = ng;
    for (size_t a = 0; a < accs.size(); ++a) {
      const auto& spec = plan.aggr_[a];
      if (final_mode) {
        arrow::ArrayVector st;
        for (size_t s = 0; s < state_counts[a]; ++s) st.push_back(b.column(static_cast<int>(state_col + s)));
        state_col += state_counts[a];
        accs[a]->merge_batch(st, gidx, num_groups);
      } else {
        arrow::ArrayVector args;
        for (const auto& e : spec.args) args.push_back(e->evaluate_array(b));
        std::shared_ptr<arrow::BooleanArray> filter;
        if (spec.filter) filter = evaluate_predicate(*spec.filter, b);
        if (args.empty()) {
          if (!ones || ones->length() < n) {
            arrow::Int8Builder one;
            one.append_values(std::vector<int8_t>(static_cast<size_t>(std::max<int64_t>(n, 8192)), 1));
            ones = one.finish();
          }
          args.push_back(ones->slice(0, n));
        }
        // An ordered aggregate gets its ORDER BY keys after the arguments.
        if (spec.needs_ordered_input())
          for (const auto& o : spec.order_by) args.push_back(o.expr->evaluate_array(b));
        accs[a]->update_batch(args, gidx, filter.get(), num_groups);
      }
    }
    rows_in += static_cast<size_t>(n);
    size_t sz = table->memory_size() + gidx.capacity() * 4 + held_bytes;
    for (const auto& acc : accs) sz += acc->size();
    for (const auto& o : out) sz += static_cast<size_t>(o->memory_size());
    reservation.try_resize(sz);
  }

  // After the last batch: every group handed on.
  std::vector<arrow::RecordBatchPtr> end() {
    if (out.empty() || table->num_groups() > 0) out.push_back(finish());
    return std::move(out);
  }
};

std::vector<arrow::RecordBatchPtr> AggregateExec::aggregate_all(RecordBatchStream& in, MemoryReservation& reservation,
                                                                size_t held_bound) const {
  Grouping g(*this, reservation);
  // A final grouping takes its input first, up to `held_bound` bytes: its rows bound
  // its groups, and a table sized for them at the start is filled once instead of
  // moved into fresh memory at every growth (a grouping of many groups spent as long
  // growing as interning). Past the bound it sizes for what it holds and reads the
  // rest as it comes, so its memory stays that of the table and not of the whole
  // input. Batches sliced from one batch share its buffers: each buffer counts once,
  // and goes out of the count with the last held batch that uses it.
  std::vector<arrow::RecordBatchPtr> input;
  std::vector<size_t> freed_with;  // per held batch: the bytes its drop gives back
  if (g.final_mode && g.ng > 0) {
    size_t rows = 0;
    arrow::MemoryTally tally;
    while (g.held_bytes < held_bound) {
      auto b = in.next();
      if (!b) break;
      if (b->num_rows() == 0) continue;
      rows += static_cast<size_t>(b->num_rows());
      auto added = static_cast<size_t>(std::max<int64_t>(tally.add(*b), 0));
      reservation.try_grow(added);
      g.held_bytes += added;
      input.push_back(std::move(b));
    }
    arrow::MemoryTally last_use;
    freed_with.resize(input.size());
    for (size_t i = input.size(); i-- > 0;)
      freed_with[i] = static_cast<size_t>(std::max<int64_t>(last_use.add(*input[i]), 0));
    g.table->reserve(rows);
  }
  for (size_t i = 0; i < input.size(); ++i) {
    g.held_bytes -= std::min(g.held_bytes, freed_with[i]);
    auto b = std::move(input[i]);
    g.add(*b);
  }
  while (auto b = in.next()) g.add(*b);
  return g.end();
}

SendableRecordBatchStream AggregateExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  auto run = std::make_shared<AggregateRun>();
  run->plan = std::static_pointer_cast<const AggregateExec>(shared_from_this());
  run->ctx = ctx;
  check_output_partition(partition);
  if (pieces_ > 1) {
    run->pieces = open_pieces(partition, ctx);
    run->partition = partition;
  } else if (mode_ == AggregateMode::Partial || mode_ == AggregateMode::FinalPartitioned ||
             mode_ == AggregateMode::SinglePartitioned) {
    run->input = cancellable(input_->execute(partition, ctx), ctx);
  } else {
    run->input = cancellable(execute_stream(input_, ctx), ctx);
  }
  return make_stream(schema_, [run]() -> arrow::RecordBatchPtr {
    if (!run->consumed) {
      run->reservation = std::make_unique<MemoryReservation>(run->ctx->memory_pool(),
                                                             fmt::format("GroupedHashAggregateStream"));
      if (run->plan->mode() == AggregateMode::Partial && !run->pieces) {
        run->partial = std::make_unique<AggregateExec::Grouping>(*run->plan, *run->reservation);
      } else if (!run->pieces) {
        run->result = run->plan->aggregate_all(*run->input, *run->reservation, run->plan->held_input_bound(*run->ctx));
        run->input.reset();
      }
      run->consumed = true;
      if (run->result.size() == 1 && run->result[0]->num_rows() == 0) return run->result[0];
    }
    for (;;) {
      while (run->current < run->result.size() && run->emitted >= run->result[run->current]->num_rows()) {
        run->result[run->current].reset();
        ++run->current;
        run->emitted = 0;
      }
      if (run->current < run->result.size()) break;
      if (run->partial) {
        // The groups flushed so far go out before more input is read: the reader
        // above (an exchange) hands them on while its input is still shared out, so
        // the end of the input leaves at most one table's worth to each partition.
        auto& g = *run->partial;
        while (g.out.empty()) {
          auto b = run->input->next();
          if (!b) break;
          g.add(*b);
        }
        run->current = 0;
        run->emitted = 0;
        if (!g.out.empty()) {
          run->result = std::move(g.out);
          g.out.clear();
          continue;
        }
        run->result = g.end();
        run->partial.reset();
        run->input.reset();
        if (run->result.size() == 1 && run->result[0]->num_rows() == 0) return run->result[0];
        continue;
      }
      if (!run->pieces) break;
      // This piece's groups are handed out: the next piece.
      auto piece = run->pieces->take(run->partition, run->plan->pieces());
      if (!piece) {
        run->pieces.reset();
        break;
      }
      run->result = run->plan->aggregate_all(*piece->second, *run->reservation, run->plan->held_input_bound(*run->ctx));
      run->current = 0;
      run->emitted = 0;
    }
    if (run->current >= run->result.size()) {
      run->result.clear();
      run->reservation.reset();
      return nullptr;
    }
    const auto& batch = run->result[run->current];
    int64_t total = batch->num_rows();
    auto size = static_cast<int64_t>(std::max<size_t>(1, run->ctx->batch_size()));
    // Partial groups go to an exchange, which cuts every batch into a piece per
    // output and pays per piece (its locks, wake-ups, the pieces' accounting, the
    // bundling of small ones): a flushed table goes on whole, a larger one in
    // slices of kPartialBatchRows.
    if (run->plan->mode() == AggregateMode::Partial) size = std::max<int64_t>(size, kPartialBatchRows);
    int64_t len = std::min(size, total - run->emitted);
    auto out = len == total ? batch : batch->slice(run->emitted, len);
    run->emitted += len;
    return out;
  });
}

std::shared_ptr<AggregateExec::PieceRun> AggregateExec::open_pieces(size_t partition,
                                                                    const TaskContextPtr& ctx) const {
  // The partition's own pieces are opened now, so that the others may take them as
  // soon as this partition has started.
  bool apart = exchange::partitions_kept_apart();
  std::vector<SendableRecordBatchStream> own;
  for (size_t i = 0; i < pieces_; ++i) own.push_back(cancellable(input_->execute(partition * pieces_ + i, ctx), ctx));
  std::lock_guard l(mu_);
  auto run = run_.lock();
  std::shared_ptr<const void> key = ctx;
  bool fresh = !run || run->ctx.owner_before(key) || key.owner_before(run->ctx) || run->ctx.expired();
  if (!fresh) {
    std::lock_guard r(run->mu);
    fresh = run->started[partition];
  }
  if (fresh) {
    size_t outputs = output_partition_count();
    run = std::make_shared<PieceRun>();
    run->streams.resize(outputs * pieces_);
    run->next.assign(outputs, 0);
    run->end.assign(outputs, pieces_);
    run->started.assign(outputs, false);
    run->shared.assign(outputs, false);
    run->ctx = key;
    run_ = run;
  }
  std::lock_guard r(run->mu);
  run->started[partition] = true;
  run->shared[partition] = !apart;
  for (size_t i = 0; i < pieces_; ++i) run->streams[partition * pieces_ + i] = std::move(own[i]);
  return run;
}

size_t AggregateExec::held_input_bound(const TaskContext& ctx) const {
  // The partitions together hold a small share of the pool's limit, as the queues of
  // an exchange do: a grouping that fits in the limit while streaming its input is
  // not failed by the input it holds to size its table.
  constexpr size_t kMaxHeldInputBytes = size_t{256} << 20;
  size_t share = ctx.memory_pool()->limit() / 8 / std::max<size_t>(output_partition_count(), 1);
  return std::min(share, kMaxHeldInputBytes);
}

Statistics AggregateExec::statistics() const {
  // Without distinct counts a grouping is assumed to leave a tenth of its rows;
  // a partial aggregation may see every group in each partition, so it keeps them.
  auto s = Statistics::unknown(static_cast<size_t>(schema_->num_fields()));
  if (group_by_.empty()) {
    s.num_rows = mode_ == AggregateMode::Partial ? input_->output_partition_count() : 1;
    return s;
  }
  auto in = input_->statistics().num_rows;
  if (in) s.num_rows = mode_ == AggregateMode::Partial ? *in : std::max<size_t>(1, *in / 10);
  return s;
}

std::string AggregateExec::fmt_as(DisplayFormatType t) const {
  std::vector<std::string> gs, as;
  for (const auto& [e, n] : group_by_) gs.push_back(fmt::format("{} as {}", e->to_string(), n));
  for (const auto& a : aggr_) as.push_back(a.name);
  std::string pieces = pieces_ > 1 ? fmt::format(", pieces={}", pieces_) : "";
  if (t == DisplayFormatType::TreeRender) {
    return fmt::format("mode={} gby=[{}] aggr=[{}]{}", mode_name(mode_), fmt::join(gs, ", "), fmt::join(as, ", "),
                       pieces_ > 1 ? fmt::format(" pieces={}", pieces_) : "");
  }
  return fmt::format("AggregateExec: mode={}, gby=[{}], aggr=[{}]{}", mode_name(mode_), fmt::join(gs, ", "),
                     fmt::join(as, ", "), pieces);
}

}  // namespace engine
