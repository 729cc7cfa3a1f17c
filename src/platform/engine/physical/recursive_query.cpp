/*
 * Evaluates a recursive query round by round as its consumer pulls batches.
 * RecursiveQueryExec::execute builds a RecursiveRun, which owns a WorkTable and streams the static
 * term first; when a round's stream ends, the run moves that round's rows into the table and
 * starts a newly bound copy of the recursive term. bind_work_table makes that copy, finding the
 * scans by id. WorkTableExec::execute takes its batches when it is called, so the table has to be
 * filled before a round starts.
 */
#include "platform/engine/physical/recursive_query.h"

#include <unordered_set>

#include <fmt/format.h>

#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/kernels.h"

namespace engine {

namespace {

// Atomic, so providers built on different threads still draw different ids; queries that share a
// name are told apart by this number.
std::atomic<uint64_t> next_work_table_id{1};

PlanProperties single_partition() {
  PlanProperties p;
  p.partitioning = Partitioning::unknown(1);
  return p;
}

}  // namespace

// ---- WorkTable ------------------------------------------------------------------

void WorkTable::set(std::vector<arrow::RecordBatchPtr> batches) {
  std::lock_guard lock(mu_);
  batches_ = std::move(batches);
}

// Copies the list under the lock, so a reader can walk it while set() puts in the next round's
// rows.
std::vector<arrow::RecordBatchPtr> WorkTable::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

// ---- WorkTableProvider ----------------------------------------------------------

WorkTableProvider::WorkTableProvider(std::string name, arrow::SchemaPtr schema)
    : name_(std::move(name)), schema_(std::move(schema)), id_(next_work_table_id++) {}

ExecutionPlanPtr WorkTableProvider::scan(const Session&, const std::optional<std::vector<int>>& projection,
                                         const std::vector<ExprPtr>&, std::optional<size_t> limit) const {
  // The filters are not handed to the scan, so its limit counts unfiltered rows.
  return std::make_shared<WorkTableExec>(name_, id_, schema_, projection, limit);
}

// ---- WorkTableExec --------------------------------------------------------------

WorkTableExec::WorkTableExec(std::string name, uint64_t id, arrow::SchemaPtr table_schema,
                             std::optional<std::vector<int>> projection, std::optional<size_t> limit,
                             std::shared_ptr<WorkTable> table)
    : name_(std::move(name)),
      id_(id),
      table_schema_(std::move(table_schema)),
      projection_(std::move(projection)),
      limit_(limit),
      table_(std::move(table)) {
  // table_schema_ stays whole beside the projected schema_ because bind() passes it to this
  // constructor again with the same column indices; passing schema_ would project twice.
  schema_ = projection_ ? table_schema_->project(*projection_) : table_schema_;
  props_ = single_partition();
}

ExecutionPlanPtr WorkTableExec::with_new_children(std::vector<ExecutionPlanPtr>) const {
  return std::make_shared<WorkTableExec>(*this);
}

ExecutionPlanPtr WorkTableExec::bind(std::shared_ptr<WorkTable> table) const {
  return std::make_shared<WorkTableExec>(name_, id_, table_schema_, projection_, limit_, std::move(table));
}

SendableRecordBatchStream WorkTableExec::execute(size_t partition, const TaskContextPtr&) const {
  if (partition != 0) internal_err("WorkTableExec invalid partition {} (of 1)", partition);
  if (!table_) internal_err("The work table of the recursive query '{}' is read outside of it", name_);
  std::vector<arrow::RecordBatchPtr> out;
  // Rows still allowed: with a limit of 5 and batches of 3 and 4 rows, the first passes whole and
  // leaves 2, the second is cut to 2 and the loop stops.
  size_t remaining = limit_.value_or(SIZE_MAX);
  for (const auto& b : table_->batches()) {
    if (remaining == 0) break;
    auto x = projection_ ? b->project(*projection_) : b;
    x = arrow::RecordBatch::make_unchecked(schema_, x->columns(), x->num_rows());
    if (static_cast<size_t>(x->num_rows()) > remaining) x = x->slice(0, static_cast<int64_t>(remaining));
    remaining -= static_cast<size_t>(x->num_rows());
    out.push_back(std::move(x));
  }
  return memory_stream(schema_, std::move(out));
}

std::string WorkTableExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "name=" + name_;
  std::string s = "WorkTableExec: name=" + name_;
  if (projection_) s += fmt::format(", projection=[{}]", fmt::join(schema_->field_names(), ", "));
  if (limit_) s += fmt::format(", limit={}", *limit_);
  return s;
}

ExecutionPlanPtr bind_work_table(const ExecutionPlanPtr& plan, uint64_t id, const std::shared_ptr<WorkTable>& table) {
  // Only the id decides: a scan that belongs to a nested recursive query has another id and is
  // left for that query to bind.
  if (const auto* w = plan->as<WorkTableExec>(); w && w->id() == id) return w->bind(table);
  std::vector<ExecutionPlanPtr> children;
  for (const auto& c : plan->children()) children.push_back(bind_work_table(c, id, table));
  return plan->with_new_children(std::move(children));
}

// ---- RecursiveQueryExec ---------------------------------------------------------

RecursiveQueryExec::RecursiveQueryExec(std::string name, uint64_t work_table_id, ExecutionPlanPtr static_term,
                                       ExecutionPlanPtr recursive_term, bool is_distinct, arrow::SchemaPtr schema)
    : name_(std::move(name)),
      work_table_id_(work_table_id),
      static_term_(std::move(static_term)),
      recursive_term_(std::move(recursive_term)),
      is_distinct_(is_distinct) {
  // Compares column count and types by position; names may differ, since fresh_rows() puts each
  // batch under the query's schema. It captures schema by reference, so both checks must come
  // before the move below.
  auto check = [&](const ExecutionPlan& term) {
    const auto& f = term.schema()->fields();
    bool ok = static_cast<int>(f.size()) == schema->num_fields();
    for (size_t i = 0; ok && i < f.size(); ++i) ok = f[i]->type()->equals(*schema->field(static_cast<int>(i))->type());
    if (!ok) internal_err("RecursiveQueryExec '{}': a term's schema {} does not match {}", name_,
                          term.schema()->to_string(), schema->to_string());
  };
  check(*static_term_);
  check(*recursive_term_);
  schema_ = std::move(schema);
  props_ = single_partition();
}

ExecutionPlanPtr RecursiveQueryExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  if (c.size() != 2) internal_err("RecursiveQueryExec takes two children, got {}", c.size());
  return std::make_shared<RecursiveQueryExec>(name_, work_table_id_, std::move(c[0]), std::move(c[1]), is_distinct_,
                                              schema_);
}

namespace {

// One run of a recursive query: the stream being read, the rows of this round
// kept for the next, and for UNION the keys of every row yielded so far.
struct RecursiveRun {
  std::string name;
  uint64_t work_table_id = 0;
  ExecutionPlanPtr recursive_term;
  bool is_distinct = false;
  arrow::SchemaPtr schema;
  TaskContextPtr ctx;

  std::shared_ptr<WorkTable> work = std::make_shared<WorkTable>();
  SendableRecordBatchStream current;
  std::vector<arrow::RecordBatchPtr> produced;  // this round's rows
  size_t produced_bytes = 0;
  size_t work_bytes = 0;  // rows of the previous round, read by this one
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  // Covers three things at once: rows produced this round, rows in the work table, and the keys in
  // seen.
  MemoryReservation reservation;

  RecursiveRun(std::string n, const TaskContextPtr& c)
      : name(std::move(n)), ctx(c), reservation(c->memory_pool(), "RecursiveQueryExec[" + name + "]") {}

  // The rows of b not yielded before (all of them for UNION ALL), under the
  // query's schema.
  arrow::RecordBatchPtr fresh_rows(const arrow::RecordBatchPtr& b) {
    auto out = arrow::RecordBatch::make_unchecked(schema, b->columns(), b->num_rows());
    if (!is_distinct || out->num_rows() == 0) return out;
    // The keys are about as large as the rows they encode: that room is reserved
    // before they are built, then only what the set keeps.
    const size_t held = reservation.size();
    reservation.try_grow(static_cast<size_t>(out->memory_size()) +
                         static_cast<size_t>(out->num_rows()) * (sizeof(std::string) + 2 * sizeof(void*)));
    keys.clear();
    kernels::encode_row_keys(out->columns(), {}, keys);
    std::vector<int64_t> keep;
    size_t added = 0;
    // With keys a, b, a and b already seen, keep ends as [0]: a repeat inside the batch is dropped
    // like one from an earlier round.
    for (size_t i = 0; i < keys.size(); ++i) {
      size_t len = keys[i].size();
      if (seen.insert(std::move(keys[i])).second) {
        keep.push_back(static_cast<int64_t>(i));
        // The key's bytes and the set's per-entry overhead, roughly.
        added += len + sizeof(std::string) + 2 * sizeof(void*);
      }
    }
    keys.clear();
    // Swaps the estimate for what was kept: if 1000 bytes were held and the new keys add 80, 1080
    // remain.
    reservation.try_resize(held + added);
    if (keep.size() == static_cast<size_t>(out->num_rows())) return out;
    if (keep.empty()) return arrow::RecordBatch::make_empty(schema);
    return arrow::compute::take_record_batch(*out, *kernels::indices_array(keep));
  }

  arrow::RecordBatchPtr next() {
    for (;;) {
      // Checked on every pass, as a long stretch of batches without fresh rows would otherwise run
      // on here without returning to the caller.
      ctx->check_cancelled();
      if (auto b = current->next()) {
        auto rows = fresh_rows(b);
        // Batches without fresh rows stay out of produced, since its being empty is what ends the
        // query. For UNION this stops cycles: if 1 leads to 2 and 2 back to 1, the second
        // recursive round drops 1 and leaves nothing.
        if (rows->num_rows() == 0) continue;
        size_t bytes = static_cast<size_t>(rows->memory_size());
        reservation.try_grow(bytes);
        produced_bytes += bytes;
        produced.push_back(rows);
        return rows;
      }
      current.reset();
      // The round is over: its rows feed the next one, and the previous round's
      // rows are released.
      if (produced.empty()) {
        work->set({});
        reservation.shrink(std::min(work_bytes, reservation.size()));
        work_bytes = 0;
        return nullptr;
      }
      work->set(std::move(produced));
      // A moved-from vector has no promised content, so it is cleared before the next round
      // appends.
      produced.clear();
      // Gives back the rows just replaced, then counts the new ones as the table's. If the static
      // term made 100 bytes and the first recursive round 40, the end of that round releases 100
      // and sets work_bytes to 40.
      reservation.shrink(std::min(work_bytes, reservation.size()));
      work_bytes = produced_bytes;
      produced_bytes = 0;
      // Fresh operators every round, so no run state carries over.
      current = execute_stream(bind_work_table(recursive_term, work_table_id, work), ctx);
    }
  }
};

}  // namespace

SendableRecordBatchStream RecursiveQueryExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  if (partition != 0) internal_err("RecursiveQueryExec invalid partition {} (of 1)", partition);
  // Each call gets its own run and work table, so executing the plan twice does not mix rows.
  auto run = std::make_shared<RecursiveRun>(name_, ctx);
  run->work_table_id = work_table_id_;
  run->recursive_term = recursive_term_;
  run->is_distinct = is_distinct_;
  run->schema = schema_;
  run->current = execute_stream(bind_work_table(static_term_, work_table_id_, run->work), ctx);
  // The closure shares ownership of run, which keeps the table, the seen keys and the reservation
  // alive as long as the stream needs them.
  return make_stream(schema_, [run]() { return run->next(); });
}

std::string RecursiveQueryExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return fmt::format("name={}\nis_distinct={}", name_, is_distinct_);
  return fmt::format("RecursiveQueryExec: name={}, is_distinct={}", name_, is_distinct_);
}

}  // namespace engine
