#include "core/sql/physical_plan/index_join.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/manifest/manager/manager.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/base_exec.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/physical/memory_exec.h"

namespace vedirivire::core::sql {

// The batches of a left input read so far, then the rest of its stream.
struct IndexJoinInput {
  std::vector<arrow::RecordBatchPtr> taken;
  std::size_t next = 0;
  std::shared_ptr<engine::RecordBatchStream> rest;
  bool started = false;
};

namespace {

struct ScalarHash {
  std::size_t operator()(const engine::ScalarValue& v) const { return v.hash(); }
};

// A left input is looked up in the table while it stays small beside the table (and
// never past these bounds); a larger one joins with one read of the whole table, as
// the hash join it replaces would. Each lookup reads every data file the key
// conditions do not exclude, so looking up a large input piece by piece would read
// the table once per piece.
constexpr std::int64_t kLookupRows = kIndexJoinLookupRows;
constexpr std::int64_t kLookupBytes = std::int64_t{64} << 20;

class ResumedInputExec final : public engine::BaseExec {
 public:
  ResumedInputExec(arrow::SchemaPtr schema, std::shared_ptr<IndexJoinInput> input) : input_(std::move(input)) {
    schema_ = std::move(schema);
    props_ = unknown_partitioning(1);
  }
  std::string_view name() const override { return "ResumedInputExec"; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr> /*children*/) const override {
    return shared_from_this();
  }
  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& /*context*/) const override {
    check_output_partition(partition);
    // The stream can be read once only.
    if (input_->started) engine::internal_err("ResumedInputExec executed twice");
    input_->started = true;
    auto input = input_;
    return engine::make_stream(schema_, [input]() -> arrow::RecordBatchPtr {
      if (input->next < input->taken.size()) return std::move(input->taken[input->next++]);
      return input->rest->next();
    });
  }
  std::string fmt_as(engine::DisplayFormatType /*t*/) const override { return "ResumedInputExec"; }

 private:
  std::shared_ptr<IndexJoinInput> input_;
};

}  // namespace

VediriVireIndexJoinExec::VediriVireIndexJoinExec(
    engine::ExecutionPlanPtr left, std::shared_ptr<const VediriVireExec> right,
    std::vector<std::pair<engine::PhysicalExprPtr, engine::PhysicalExprPtr>> on, arrow::SchemaPtr schema,
    engine::JoinBuildSide build_side)
    : left_(std::move(left)),
      right_(std::move(right)),
      on_(std::move(on)),
      schema_(std::move(schema)),
      build_side_(build_side) {
  properties_ = engine::PlanProperties(engine::EquivalenceProperties(schema_), engine::Partitioning::unknown(1),
                                       engine::EmissionType::Incremental, engine::Boundedness::Bounded);
}

engine::ExecutionPlanPtr VediriVireIndexJoinExec::with_new_children(
    std::vector<engine::ExecutionPlanPtr> children) const {
  if (children.size() != 1) engine::internal_err("VediriVireIndexJoinExec requires exactly 1 child");
  return std::make_shared<VediriVireIndexJoinExec>(children[0], right_, on_, schema_, build_side_);
}

std::vector<std::string> VediriVireIndexJoinExec::right_cols() const {
  std::vector<std::string> out;
  for (const auto& [l, r] : on_) out.push_back(r->as<engine::ColumnExpr>()->name());
  return out;
}

engine::SendableRecordBatchStream VediriVireIndexJoinExec::execute(std::size_t partition,
                                                                   const engine::TaskContextPtr& context) const {
  if (partition != 0) engine::internal_err("VediriVireIndexJoinExec only supports partition 0");
  auto input = std::make_shared<IndexJoinInput>();
  input->rest = std::shared_ptr<engine::RecordBatchStream>(engine::execute_stream(left_, context));
  auto self = std::static_pointer_cast<const VediriVireIndexJoinExec>(shared_from_this());
  std::shared_ptr<engine::RecordBatchStream> joined;
  return engine::make_stream(schema_, [self, input, context, joined]() mutable -> arrow::RecordBatchPtr {
    if (!joined) joined = self->start(input, context);
    while (auto b = joined->next()) {
      if (b->num_rows() > 0) return arrow::RecordBatch::make(self->schema_, b->columns(), b->num_rows());
    }
    return nullptr;
  });
}

std::shared_ptr<engine::RecordBatchStream> VediriVireIndexJoinExec::start(
    const std::shared_ptr<IndexJoinInput>& shared, const engine::TaskContextPtr& context) const {
  auto& input = *shared;
  // The data files the statement reads.
  std::vector<metadata::ManifestEntry> entries;
  std::int64_t table_rows = 0;
  for (const auto& part : right_->partitions()) {
    for (const auto& e : part) {
      entries.push_back(e);
      table_rows += e.record_count;
    }
  }
  // Each looked-up key costs about as much as reading a few dozen rows of the table.
  const std::int64_t lookup_rows = std::clamp<std::int64_t>(table_rows / 32, 1024, kLookupRows);
  std::int64_t rows = 0, bytes = 0;
  bool ended = false;
  while (rows <= lookup_rows && bytes < kLookupBytes) {
    auto batch = input.rest->next();
    if (!batch) {
      ended = true;
      break;
    }
    if (batch->num_rows() == 0) continue;
    rows += batch->num_rows();
    bytes += batch->memory_size();
    input.taken.push_back(std::move(batch));
  }
  if (!ended || rows > lookup_rows) {
    // A large input: the hash join over one read of the table, fed what was read so far and then the rest.
    auto left = std::make_shared<ResumedInputExec>(left_->schema(), shared);
    auto join = std::make_shared<engine::HashJoinExec>(left, right_, on_, nullptr, engine::JoinType::Inner, false,
                                                       build_side_);
    return std::shared_ptr<engine::RecordBatchStream>(engine::execute_stream(join, context));
  }
  auto none = std::shared_ptr<engine::RecordBatchStream>(engine::memory_stream(schema_, {}));
  if (input.taken.empty()) return none;
  // The distinct non-null key values of the whole input, per key column, as IN lists.
  std::vector<engine::ExprPtr> conditions;
  const auto& right_schema = right_->schema();
  for (const auto& [l, r] : on_) {
    const auto* column = r->as<engine::ColumnExpr>();
    auto type = right_schema->field(static_cast<int>(column->index()))->type();
    std::unordered_set<engine::ScalarValue, ScalarHash> seen;
    std::vector<engine::ExprPtr> values;
    for (const auto& batch : input.taken) {
      auto keys = l->evaluate_array(*batch);
      if (!keys->type()->equals(*type)) keys = arrow::compute::cast(keys, type);
      for (std::int64_t i = 0; i < keys->length(); ++i) {
        if (keys->is_null(i)) continue;
        auto v = engine::ScalarValue::from_array(*keys, i);
        if (seen.insert(v).second) values.push_back(engine::lit(v));
      }
    }
    if (values.empty()) return none;
    conditions.push_back(
        engine::in_list(engine::col(engine::Column::from_name(column->name())), std::move(values), false));
  }
  if (right_->filter_expr()) conditions.push_back(right_->filter_expr());
  // The data files with the key conditions applied.
  auto scan = VediriVireExec::create(right_->table(), {entries}, right_->projection(), right_->filter(), std::nullopt,
                                     right_->base_schema(), engine::conjunction(conditions));
  auto rows_found = engine::collect(scan, context);
  if (rows_found.empty()) return none;
  auto left_rows = std::make_shared<engine::MemoryExec>(
      std::vector<std::vector<arrow::RecordBatchPtr>>{std::move(input.taken)}, left_->schema(), std::nullopt);
  auto right_rows = std::make_shared<engine::MemoryExec>(
      std::vector<std::vector<arrow::RecordBatchPtr>>{std::move(rows_found)}, scan->schema(), std::nullopt);
  auto join = std::make_shared<engine::HashJoinExec>(left_rows, right_rows, on_, nullptr, engine::JoinType::Inner,
                                                     false, build_side_);
  return std::shared_ptr<engine::RecordBatchStream>(engine::execute_stream(join, context));
}

std::string VediriVireIndexJoinExec::fmt_as(engine::DisplayFormatType /*t*/) const {
  std::vector<std::string> left;
  for (const auto& [l, r] : on_) left.push_back(l->to_string());
  return fmt::format("VediriVireIndexJoinExec: on ({}) = ({})", fmt::join(left, ", "), fmt::join(right_cols(), ", "));
}

}  // namespace vedirivire::core::sql
