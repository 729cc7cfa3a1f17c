#include "core/sql/physical_plan/index_join.h"

#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/manifest/manager/manager.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/physical/memory_exec.h"

namespace vedirivire::core::sql {
namespace {

struct ScalarHash {
  std::size_t operator()(const engine::ScalarValue& v) const { return v.hash(); }
};

}  // namespace

VediriVireIndexJoinExec::VediriVireIndexJoinExec(
    engine::ExecutionPlanPtr left, std::shared_ptr<const VediriVireExec> right,
    std::vector<std::pair<engine::PhysicalExprPtr, engine::PhysicalExprPtr>> on, arrow::SchemaPtr schema)
    : left_(std::move(left)), right_(std::move(right)), on_(std::move(on)), schema_(std::move(schema)) {
  properties_ = engine::PlanProperties(engine::EquivalenceProperties(schema_), engine::Partitioning::unknown(1),
                                       engine::EmissionType::Incremental, engine::Boundedness::Bounded);
}

engine::ExecutionPlanPtr VediriVireIndexJoinExec::with_new_children(
    std::vector<engine::ExecutionPlanPtr> children) const {
  if (children.size() != 1) engine::internal_err("VediriVireIndexJoinExec requires exactly 1 child");
  return std::make_shared<VediriVireIndexJoinExec>(children[0], right_, on_, schema_);
}

std::vector<std::string> VediriVireIndexJoinExec::right_cols() const {
  std::vector<std::string> out;
  for (const auto& [l, r] : on_) out.push_back(r->as<engine::ColumnExpr>()->name());
  return out;
}

engine::SendableRecordBatchStream VediriVireIndexJoinExec::execute(std::size_t partition,
                                                                   const engine::TaskContextPtr& context) const {
  if (partition != 0) engine::internal_err("VediriVireIndexJoinExec only supports partition 0");
  auto left = std::shared_ptr<engine::RecordBatchStream>(engine::execute_stream(left_, context));
  auto right = right_;
  auto on = on_;
  auto schema = schema_;
  auto pending = std::make_shared<std::vector<arrow::RecordBatchPtr>>();
  return engine::make_stream(schema_, [=]() -> arrow::RecordBatchPtr {
    while (pending->empty()) {
      auto batch = left->next();
      if (!batch) return nullptr;
      if (batch->num_rows() == 0) continue;
      // The batch's distinct non-null key values, per key column, as IN lists.
      std::vector<engine::ExprPtr> conditions;
      bool empty = false;
      const auto& right_schema = right->schema();
      for (const auto& [l, r] : on) {
        const auto* column = r->as<engine::ColumnExpr>();
        auto type = right_schema->field(static_cast<int>(column->index()))->type();
        auto keys = l->evaluate_array(*batch);
        if (!keys->type()->equals(*type)) keys = arrow::compute::cast(keys, type);
        std::unordered_set<engine::ScalarValue, ScalarHash> seen;
        std::vector<engine::ExprPtr> values;
        for (std::int64_t i = 0; i < keys->length(); ++i) {
          if (keys->is_null(i)) continue;
          auto v = engine::ScalarValue::from_array(*keys, i);
          if (seen.insert(v).second) values.push_back(engine::lit(v));
        }
        if (values.empty()) {
          empty = true;
          break;
        }
        conditions.push_back(engine::in_list(engine::col(engine::Column::from_name(column->name())),
                                             std::move(values), false));
      }
      if (empty) continue;
      if (right->filter_expr()) conditions.push_back(right->filter_expr());
      // Every data file of the table, read with the key conditions applied.
      std::vector<metadata::ManifestEntry> entries;
      {
        manifest::ManifestManager manager(right->table().store(), "", right->table().location());
        entries = manager.latest().entries;
      }
      auto scan = VediriVireExec::create(right->table(), {entries}, right->projection(), right->filter(),
                                         std::nullopt, right->base_schema(), engine::conjunction(conditions));
      auto rows = engine::collect(scan, context);
      if (rows.empty()) continue;
      auto left_rows = std::make_shared<engine::MemoryExec>(std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}},
                                                            batch->schema(), std::nullopt);
      auto right_rows = std::make_shared<engine::MemoryExec>(std::vector<std::vector<arrow::RecordBatchPtr>>{rows},
                                                             scan->schema(), std::nullopt);
      auto join = std::make_shared<engine::HashJoinExec>(left_rows, right_rows, on, nullptr, engine::JoinType::Inner,
                                                         false);
      for (auto& b : engine::collect(join, context)) {
        if (b->num_rows() > 0) pending->push_back(arrow::RecordBatch::make(schema, b->columns(), b->num_rows()));
      }
    }
    auto out = pending->front();
    pending->erase(pending->begin());
    return out;
  });
}

std::string VediriVireIndexJoinExec::fmt_as(engine::DisplayFormatType /*t*/) const {
  std::vector<std::string> left;
  for (const auto& [l, r] : on_) left.push_back(l->to_string());
  return fmt::format("VediriVireIndexJoinExec: on ({}) = ({})", fmt::join(left, ", "), fmt::join(right_cols(), ", "));
}

}  // namespace vedirivire::core::sql
