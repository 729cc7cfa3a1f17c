#include "platform/engine/physical/operators.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <algorithm>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/physical/kernels.h"

namespace engine {

namespace {

PlanProperties props_of(size_t partitions, EmissionType emission = EmissionType::Incremental) {
  PlanProperties p;
  p.partitioning = Partitioning::unknown(partitions);
  p.emission_type = emission;
  return p;
}

void check_partition(const ExecutionPlan& p, size_t partition) {
  if (partition >= p.output_partition_count()) {
    internal_err("{} invalid partition {} (of {})", p.name(), partition, p.output_partition_count());
  }
}

std::string join_exprs(const std::vector<std::pair<PhysicalExprPtr, std::string>>& v) {
  std::vector<std::string> s;
  for (const auto& [e, n] : v) s.push_back(fmt::format("{} as {}", e->to_string(), n));
  return fmt::format("{}", fmt::join(s, ", "));
}

}  // namespace

// ---- MemoryExec ---------------------------------------------------------------

MemoryExec::MemoryExec(std::vector<std::vector<arrow::RecordBatchPtr>> partitions, arrow::SchemaPtr schema,
                       std::optional<std::vector<int>> projection, std::optional<size_t> limit)
    : partitions_(std::move(partitions)), projection_(std::move(projection)), limit_(limit) {
  schema_ = projection_ ? schema->project(*projection_) : schema;
  props_ = props_of(std::max<size_t>(1, partitions_.size()));
}

ExecutionPlanPtr MemoryExec::with_new_children(std::vector<ExecutionPlanPtr>) const {
  return std::make_shared<MemoryExec>(*this);
}

SendableRecordBatchStream MemoryExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_partition(*this, partition);
  std::vector<arrow::RecordBatchPtr> out;
  if (partition < partitions_.size()) {
    size_t remaining = limit_.value_or(SIZE_MAX);
    for (const auto& b : partitions_[partition]) {
      if (remaining == 0) break;
      auto x = projection_ ? b->project(*projection_) : b;
      x = x->with_schema(schema_);
      if (static_cast<size_t>(x->num_rows()) > remaining) x = x->slice(0, static_cast<int64_t>(remaining));
      remaining -= static_cast<size_t>(x->num_rows());
      out.push_back(std::move(x));
    }
  }
  return cancellable(memory_stream(schema_, std::move(out)), ctx);
}

Statistics MemoryExec::statistics() const {
  auto s = Statistics::unknown(static_cast<size_t>(schema_->num_fields()));
  size_t rows = 0;
  for (const auto& p : partitions_)
    for (const auto& b : p) rows += static_cast<size_t>(b->num_rows());
  if (limit_) rows = std::min(rows, *limit_ * partitions_.size());
  s.num_rows = rows;
  s.num_rows_exact = !limit_;
  return s;
}

std::string MemoryExec::fmt_as(DisplayFormatType t) const {
  std::vector<size_t> sizes;
  for (const auto& p : partitions_) sizes.push_back(p.size());
  if (t == DisplayFormatType::TreeRender) return fmt::format("partitions={}", partitions_.size());
  std::string s =
      fmt::format("MemoryExec: partitions={}, partition_sizes=[{}]", partitions_.size(), fmt::join(sizes, ", "));
  if (projection_) s += fmt::format(", projection=[{}]", fmt::join(schema_->field_names(), ", "));
  if (limit_) s += fmt::format(", limit={}", *limit_);
  return s;
}

// ---- EmptyExec ----------------------------------------------------------------

EmptyExec::EmptyExec(arrow::SchemaPtr schema, bool produce_one_row) : produce_one_row_(produce_one_row) {
  schema_ = std::move(schema);
  props_ = props_of(1);
}

ExecutionPlanPtr EmptyExec::with_new_children(std::vector<ExecutionPlanPtr>) const {
  return std::make_shared<EmptyExec>(schema_, produce_one_row_);
}

SendableRecordBatchStream EmptyExec::execute(size_t partition, const TaskContextPtr&) const {
  check_partition(*this, partition);
  if (!produce_one_row_) return memory_stream(schema_, {});
  arrow::ArrayVector cols;
  for (const auto& f : schema_->fields()) cols.push_back(arrow::make_null_array(f->type(), 1));
  return memory_stream(schema_, {arrow::RecordBatch::make_unchecked(schema_, cols, 1)});
}

std::string EmptyExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return std::string(name());
}

// ---- ProjectionExec -----------------------------------------------------------

ProjectionExec::ProjectionExec(std::vector<std::pair<PhysicalExprPtr, std::string>> exprs, ExecutionPlanPtr input)
    : exprs_(std::move(exprs)), input_(std::move(input)) {
  arrow::FieldVector f;
  auto in = input_->schema();
  for (const auto& [e, n] : exprs_) f.push_back(arrow::field(n, e->data_type(*in), e->nullable(*in)));
  schema_ = arrow::schema(std::move(f));
  props_ = input_->properties();
  props_.output_ordering.clear();
}

ExecutionPlanPtr ProjectionExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<ProjectionExec>(exprs_, c.at(0));
}

SendableRecordBatchStream ProjectionExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  auto in = std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx));
  auto exprs = exprs_;
  auto schema = schema_;
  return make_stream(schema_, [in, exprs, schema]() -> arrow::RecordBatchPtr {
    auto b = in->next();
    if (!b) return nullptr;
    arrow::ArrayVector cols;
    for (size_t i = 0; i < exprs.size(); ++i) {
      auto a = exprs[i].first->evaluate_array(*b);
      cols.push_back(std::move(a));
    }
    return arrow::RecordBatch::make_unchecked(schema, std::move(cols), b->num_rows());
  });
}

Statistics ProjectionExec::statistics() const {
  auto in = input_->statistics();
  auto s = Statistics::unknown(exprs_.size());
  s.num_rows = in.num_rows;
  s.num_rows_exact = in.num_rows_exact;
  return s;
}

std::string ProjectionExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return join_exprs(exprs_);
  return "ProjectionExec: expr=[" + join_exprs(exprs_) + "]";
}

// ---- FilterExec ---------------------------------------------------------------

FilterExec::FilterExec(PhysicalExprPtr predicate, ExecutionPlanPtr input)
    : predicate_(std::move(predicate)), input_(std::move(input)) {
  auto t = predicate_->data_type(*input_->schema());
  if (t->id() != arrow::Type::Boolean && t->id() != arrow::Type::Null) {
    plan_err("Filter predicate must return BOOLEAN values, got {}", t->to_string());
  }
  schema_ = input_->schema();
  props_ = input_->properties();
}

ExecutionPlanPtr FilterExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<FilterExec>(predicate_, c.at(0));
}

SendableRecordBatchStream FilterExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  auto in = std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx));
  auto pred = predicate_;
  auto schema = schema_;
  // Selective filters leave small batches; they are gathered until half a batch.
  int64_t target = std::max<int64_t>(1, static_cast<int64_t>(ctx->batch_size()) / 2);
  auto pending = std::make_shared<std::vector<arrow::RecordBatchPtr>>();
  auto pending_rows = std::make_shared<int64_t>(0);
  return make_stream(schema_, [in, pred, schema, target, pending, pending_rows]() -> arrow::RecordBatchPtr {
    auto flush = [&] {
      auto out = pending->size() == 1 ? (*pending)[0] : arrow::compute::concat_batches(schema, *pending);
      pending->clear();
      *pending_rows = 0;
      return out;
    };
    std::vector<int64_t> rows;
    while (auto b = in->next()) {
      select_rows(*pred, *b, rows);
      auto kept = static_cast<int64_t>(rows.size());
      if (kept == 0) continue;
      auto out = kept == b->num_rows() ? b : arrow::compute::take_rows(*b, rows);
      if (pending->empty() && kept >= target) return out;
      pending->push_back(std::move(out));
      *pending_rows += kept;
      if (*pending_rows >= target) return flush();
    }
    if (!pending->empty()) return flush();
    return nullptr;
  });
}

Statistics FilterExec::statistics() const {
  // Without value statistics a filter is assumed to keep a fifth of its input.
  auto in = input_->statistics();
  auto s = Statistics::unknown(static_cast<size_t>(schema_->num_fields()));
  if (in.num_rows) s.num_rows = std::max<size_t>(1, *in.num_rows / 5);
  return s;
}

std::string FilterExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "predicate=" + predicate_->to_string();
  return "FilterExec: " + predicate_->to_string();
}

// ---- Limits -------------------------------------------------------------------

namespace {
SendableRecordBatchStream limit_stream(std::shared_ptr<RecordBatchStream> in, arrow::SchemaPtr schema, size_t skip,
                                       std::optional<size_t> fetch) {
  auto skipped = std::make_shared<size_t>(0);
  auto taken = std::make_shared<size_t>(0);
  return make_stream(std::move(schema), [=]() -> arrow::RecordBatchPtr {
    while (true) {
      if (fetch && *taken >= *fetch) return nullptr;
      auto b = in->next();
      if (!b) return nullptr;
      int64_t off = 0;
      if (*skipped < skip) {
        size_t s = std::min(skip - *skipped, static_cast<size_t>(b->num_rows()));
        *skipped += s;
        off = static_cast<int64_t>(s);
      }
      int64_t len = b->num_rows() - off;
      if (fetch) len = std::min<int64_t>(len, static_cast<int64_t>(*fetch - *taken));
      if (len <= 0) continue;
      *taken += static_cast<size_t>(len);
      return (off == 0 && len == b->num_rows()) ? b : b->slice(off, len);
    }
  });
}
}  // namespace

GlobalLimitExec::GlobalLimitExec(ExecutionPlanPtr input, size_t skip, std::optional<size_t> fetch)
    : input_(std::move(input)), skip_(skip), fetch_(fetch) {
  schema_ = input_->schema();
  props_ = input_->properties();
  props_.partitioning = Partitioning::unknown(1);
}

ExecutionPlanPtr GlobalLimitExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<GlobalLimitExec>(c.at(0), skip_, fetch_);
}

SendableRecordBatchStream GlobalLimitExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_partition(*this, partition);
  if (input_->output_partition_count() != 1) {
    internal_err("GlobalLimitExec requires a single input partition, got {}", input_->output_partition_count());
  }
  return limit_stream(std::shared_ptr<RecordBatchStream>(input_->execute(0, ctx)), schema_, skip_, fetch_);
}

std::string GlobalLimitExec::fmt_as(DisplayFormatType t) const {
  std::string f = fetch_ ? std::to_string(*fetch_) : "None";
  if (t == DisplayFormatType::TreeRender) return fmt::format("skip={} fetch={}", skip_, f);
  return fmt::format("GlobalLimitExec: skip={}, fetch={}", skip_, f);
}

LocalLimitExec::LocalLimitExec(ExecutionPlanPtr input, size_t fetch) : input_(std::move(input)), fetch_(fetch) {
  schema_ = input_->schema();
  props_ = input_->properties();
}

ExecutionPlanPtr LocalLimitExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<LocalLimitExec>(c.at(0), fetch_);
}

SendableRecordBatchStream LocalLimitExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  return limit_stream(std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx)), schema_, 0, fetch_);
}

std::string LocalLimitExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return fmt::format("limit={}", fetch_);
  return fmt::format("LocalLimitExec: fetch={}", fetch_);
}

// ---- UnionExec ----------------------------------------------------------------

UnionExec::UnionExec(std::vector<ExecutionPlanPtr> inputs) : inputs_(std::move(inputs)) {
  // Names and types of the first input; a column is nullable when any input's is.
  const auto& first = inputs_.at(0)->schema();
  arrow::FieldVector fields;
  for (int i = 0; i < first->num_fields(); ++i) {
    const auto& f = first->field(i);
    bool nullable = false;
    for (const auto& in : inputs_) {
      const auto& s = in->schema();
      if (s->num_fields() != first->num_fields()) {
        internal_err("UnionExec inputs differ: {} and {}", first->to_string(), s->to_string());
      }
      nullable = nullable || s->field(i)->nullable();
    }
    fields.push_back(nullable == f->nullable() ? f : f->with_nullable(nullable));
  }
  schema_ = arrow::schema(std::move(fields), first->metadata());
  size_t n = 0;
  for (const auto& i : inputs_) n += i->output_partition_count();
  props_ = props_of(n);
}

ExecutionPlanPtr UnionExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<UnionExec>(std::move(c));
}

SendableRecordBatchStream UnionExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_partition(*this, partition);
  for (const auto& i : inputs_) {
    if (partition < i->output_partition_count()) {
      auto s = std::shared_ptr<RecordBatchStream>(i->execute(partition, ctx));
      auto schema = schema_;
      // Inputs may differ in field names and nullability; the union's schema wins.
      return make_stream(schema_, [s, schema]() -> arrow::RecordBatchPtr {
        auto b = s->next();
        if (!b) return nullptr;
        return arrow::RecordBatch::make_unchecked(schema, b->columns(), b->num_rows());
      });
    }
    partition -= i->output_partition_count();
  }
  internal_err("UnionExec partition out of range");
}

std::string UnionExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "UnionExec";
}

// ---- EnforceSingleRowExec -----------------------------------------------------

EnforceSingleRowExec::EnforceSingleRowExec(ExecutionPlanPtr input) : input_(std::move(input)) {
  schema_ = input_->schema();
  props_ = props_of(1);
}

ExecutionPlanPtr EnforceSingleRowExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<EnforceSingleRowExec>(c.at(0));
}

SendableRecordBatchStream EnforceSingleRowExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_partition(*this, partition);
  auto in = std::shared_ptr<RecordBatchStream>(execute_stream(input_, ctx));
  auto seen = std::make_shared<int64_t>(0);
  return make_stream(schema_, [in, seen]() -> arrow::RecordBatchPtr {
    auto b = in->next();
    if (!b) return nullptr;
    *seen += b->num_rows();
    if (*seen > 1) exec_err("more than one row returned by a subquery used as an expression");
    return b;
  });
}

std::string EnforceSingleRowExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "EnforceSingleRowExec";
}

// ---- ExplainExec --------------------------------------------------------------

ExplainExec::ExplainExec(std::vector<std::pair<std::string, std::string>> rows) : rows_(std::move(rows)) {
  schema_ =
      arrow::schema({arrow::field("plan_type", arrow::utf8(), false), arrow::field("plan", arrow::utf8(), false)});
  props_ = props_of(1);
}

ExecutionPlanPtr ExplainExec::with_new_children(std::vector<ExecutionPlanPtr>) const {
  return std::make_shared<ExplainExec>(rows_);
}

SendableRecordBatchStream ExplainExec::execute(size_t partition, const TaskContextPtr&) const {
  check_partition(*this, partition);
  arrow::StringBuilder a, b;
  for (const auto& [t, p] : rows_) {
    a.append(t);
    b.append(p);
  }
  return memory_stream(schema_, {arrow::RecordBatch::make(schema_, {a.finish(), b.finish()})});
}

std::string ExplainExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "ExplainExec";
}

}  // namespace engine
