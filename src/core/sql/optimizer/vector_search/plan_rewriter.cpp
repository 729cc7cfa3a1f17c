#include "core/sql/optimizer/vector_search/plan_rewriter.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/sql/physical_plan.h"
#include "core/sql/physical_plan/vector_scan.h"
#include "platform/arrow/array.h"
#include "platform/base/log.h"
#include "platform/engine/physical/operators.h"

namespace vedirivire::core::sql::optimizer::vector_search {
namespace {

constexpr std::string_view kTarget = "zirodovodora::core::sql::optimizer::vector_search::plan_rewriter";

struct KnnKey {
  std::string column;
  std::vector<float> query;
  VectorMetric metric;
};

// An expression dist_*(column, FixedSizeList<Float32> literal).
std::optional<KnnKey> knn_key(const engine::PhysicalExpr& expr) {
  static constexpr std::array<std::pair<std::string_view, VectorMetric>, 6> kFunctions = {{
      {"dist_l2", VectorMetric::L2},
      {"dist_cosine", VectorMetric::Cosine},
      {"dist_ip", VectorMetric::InnerProduct},
      {"dist_l1", VectorMetric::L1},
      {"dist_hamming", VectorMetric::Hamming},
      {"dist_jaccard", VectorMetric::Jaccard},
  }};
  auto children = expr.children();
  if (children.size() != 2) return std::nullopt;
  std::string text = expr.to_string();
  const auto* column = children[0]->as<engine::ColumnExpr>();
  const auto* literal = children[1]->as<engine::LiteralExpr>();
  if (!column || !literal || literal->value().is_null()) return std::nullopt;
  const auto& value = literal->value();
  if (value.data_type()->id() != arrow::Type::FixedSizeList) return std::nullopt;
  auto values = value.array_value();
  // The constant holds its one row as a list array, or the list's values.
  if (values && values->type()->id() == arrow::Type::FixedSizeList) {
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(*values);
    if (list.length() != 1 || list.is_null(0)) return std::nullopt;
    values = list.value_slice(0);
  }
  if (!values || values->type()->id() != arrow::Type::Float32 || values->null_count() > 0) return std::nullopt;
  for (const auto& [name, metric] : kFunctions) {
    if (text.rfind(std::string(name) + "(", 0) != 0) continue;
    const auto& floats = static_cast<const arrow::Float32Array&>(*values);
    KnnKey k{column->name(), {}, metric};
    auto span = floats.values();
    k.query.assign(span.begin(), span.end());
    return k;
  }
  return std::nullopt;
}

// The vector search of a scan: its k nearest rows after `offset`, in one partition,
// under `schema` (the scan's columns, "distance" dropped unless the schema has it).
engine::ExecutionPlanPtr nearest_rows(const VediriVireExec& scan, const KnnKey& key, std::size_t k,
                                      std::size_t offset, const arrow::SchemaPtr& schema) {
  base::log::info(kTarget, "VectorSearchOptimizer: Detected KNN pattern for columns '[\"{}\"]' with k={}, offset={}",
                  key.column, k, offset);
  VectorSearchParams params(key.column, VectorQuery::float32(key.query), k + offset);
  params.metric = key.metric;
  auto vector_scan = std::make_shared<VectorScanExec>(scan.table(), scan.partitions(), scan.projection(), scan.filter(),
                                                      nullptr, std::vector<VectorSearchParams>{params}, k + offset,
                                                      scan.base_schema());
  base::log::info(kTarget,
                  "VectorSearchOptimizer: Created optimized plan with vector search parameters. Index will be used "
                  "if available, otherwise will fall back to sequential scan.");
  return std::make_shared<VectorMergeExec>(vector_scan, k, offset, schema, false);
}

// LIMIT over ORDER BY one ascending distance key over a database table scan that
// carries no condition: the only shape whose vector search answer is the plain
// plan's (conditions would cut the search to k before they are applied; other or
// further keys order differently). The key is the distance itself, or a column of a
// projection right above the scan that computes it (a query that does not select
// the vector column); in the second form the projection, sort and limit stay and
// rank the k + offset rows the search hands them.
engine::ExecutionPlanPtr try_rewrite(const engine::ExecutionPlanPtr& node) {
  std::size_t limit = 0, offset = 0;
  const engine::SortExec* sort = nullptr;
  engine::ExecutionPlanPtr sort_node;
  if (const auto* global = node->as<engine::GlobalLimitExec>()) {
    if (!global->fetch()) return nullptr;
    limit = *global->fetch();
    offset = global->skip();
    sort_node = global->input();
    sort = sort_node->as<engine::SortExec>();
  } else if (const auto* s = node->as<engine::SortExec>(); s && s->fetch()) {
    sort = s;
    sort_node = node;
    limit = *s->fetch();
  }
  if (!sort || sort->expr().size() != 1 || sort->expr()[0].descending) return nullptr;
  if (auto scan = std::dynamic_pointer_cast<const VediriVireExec>(sort->input())) {
    if (scan->filter_expr()) return nullptr;
    auto key = knn_key(*sort->expr()[0].expr);
    if (!key) return nullptr;
    return nearest_rows(*scan, *key, limit, offset, node->schema());
  }
  const auto* projection = sort->input()->as<engine::ProjectionExec>();
  const auto* sort_column = sort->expr()[0].expr->as<engine::ColumnExpr>();
  if (!projection || !sort_column || sort_column->index() >= projection->exprs().size()) return nullptr;
  auto scan = std::dynamic_pointer_cast<const VediriVireExec>(projection->input());
  if (!scan || scan->filter_expr()) return nullptr;
  auto key = knn_key(*projection->exprs()[sort_column->index()].first);
  if (!key) return nullptr;
  auto rows = nearest_rows(*scan, *key, limit + offset, 0, scan->schema());
  auto projected = projection->with_new_children({rows});
  auto sorted = sort_node->with_new_children({projected});
  return sort_node == node ? sorted : node->with_new_children({sorted});
}

}  // namespace

engine::ExecutionPlanPtr VectorSearchOptimizerRule::optimize(const engine::ExecutionPlanPtr& plan,
                                                             const engine::ConfigOptions& config) const {
  if (auto replaced = try_rewrite(plan)) return replaced;
  auto children = plan->children();
  bool any = false;
  for (auto& child : children) {
    auto next = optimize(child, config);
    if (next != child) {
      child = next;
      any = true;
    }
  }
  return any ? plan->with_new_children(std::move(children)) : plan;
}

}  // namespace vedirivire::core::sql::optimizer::vector_search
