#include "core/sql/optimizer/vector_search/plan_rewriter.h"

#include <string_view>

#include <fmt/format.h>

#include "core/sql/physical_plan.h"
#include "core/sql/physical_plan/vector_scan.h"
#include "core/sql/udf/distance.h"
#include "platform/arrow/array.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/physical/operators.h"

namespace vedirivire::core::sql::optimizer::vector_search {
namespace {

constexpr std::string_view kTarget = "zirodovodora::core::sql::optimizer::vector_search::plan_rewriter";

struct KnnKey {
  std::string column;
  std::vector<float> query;
  VectorMetric metric;
};

// Whether the segment searches read vectors from a column of this type: lists of
// 32- or 64-bit floats. Vectors kept as text (which the distance functions parse)
// are left to the plain plan.
bool searchable_vector_type(const arrow::DataType& type) {
  if (type.id() != arrow::Type::FixedSizeList && type.id() != arrow::Type::List) return false;
  auto item = type.value_field()->type()->id();
  return item == arrow::Type::Float32 || item == arrow::Type::Float64;
}

// A call of a distance function (recognised by the function object, whatever name
// or operator the query spelt it with) of a vector column and a constant vector.
std::optional<KnnKey> knn_key(const engine::PhysicalExpr& expr, const arrow::Schema& input) {
  const engine::Expr* call = expr.logical();
  if (!call || call->kind != engine::ExprKind::ScalarFunction || !call->scalar_fn) return std::nullopt;
  auto metric = udf::distance::distance_metric(*call->scalar_fn);
  if (!metric) return std::nullopt;
  auto children = expr.children();
  if (children.size() != 2) return std::nullopt;
  const auto* column = children[0]->as<engine::ColumnExpr>();
  const auto* literal = children[1]->as<engine::LiteralExpr>();
  if (!column || !literal || literal->value().is_null()) return std::nullopt;
  if (column->index() >= static_cast<std::size_t>(input.num_fields()) ||
      !searchable_vector_type(*input.field(static_cast<int>(column->index()))->type())) {
    return std::nullopt;
  }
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
  const auto& floats = static_cast<const arrow::Float32Array&>(*values);
  auto span = floats.values();
  return KnnKey{column->name(), std::vector<float>(span.begin(), span.end()), *metric};
}

// The conditions of filter nodes as one expression over the table's own columns, or
// nothing when one cannot be evaluated by the search (it then keeps the plain plan).
std::optional<engine::ExprPtr> search_filter(const std::vector<const engine::FilterExec*>& filters,
                                             const engine::ExprPtr& scan_filter) {
  std::vector<engine::ExprPtr> terms;
  if (scan_filter) terms.push_back(scan_filter);
  for (const auto* filter : filters) {
    const auto& predicate = filter->predicate();
    engine::ExprPtr term;
    if (const engine::Expr* logical = predicate->logical()) {
      term = std::make_shared<engine::Expr>(*logical);
    } else if (const auto* column = predicate->as<engine::ColumnExpr>()) {
      term = engine::col(engine::Column::from_name(column->name()));
    } else {
      return std::nullopt;
    }
    bool foreign = engine::expr_any(term, [](const engine::Expr& e) {
      switch (e.kind) {
        case engine::ExprKind::ScalarSubquery:
        case engine::ExprKind::InSubquery:
        case engine::ExprKind::Exists:
        case engine::ExprKind::OuterReferenceColumn:
        case engine::ExprKind::Placeholder:
        case engine::ExprKind::AggregateFunction:
        case engine::ExprKind::WindowFunction:
          return true;
        default:
          return false;
      }
    });
    if (foreign || term->is_volatile()) return std::nullopt;
    // The search evaluates conditions on batches whose columns carry no qualifier.
    term = engine::transform_up(term,
                                [](const engine::ExprPtr& e) -> engine::ExprPtr {
                                  if (e->kind != engine::ExprKind::Column || !e->column.relation) return nullptr;
                                  return engine::col(engine::Column::from_name(e->column.name));
                                })
               .expr;
    terms.push_back(std::move(term));
  }
  if (terms.empty()) return engine::ExprPtr{};
  return engine::conjunction(terms);
}

// Filter nodes down to the table scan: the scan and the filters met on the way
// (nearest the top first), or nothing when another node stands between.
struct ScanChain {
  std::shared_ptr<const VediriVireExec> scan;
  std::vector<const engine::FilterExec*> filters;
  std::vector<engine::ExecutionPlanPtr> filter_nodes;
};
std::optional<ScanChain> scan_chain(engine::ExecutionPlanPtr node) {
  ScanChain chain;
  while (const auto* filter = node->as<engine::FilterExec>()) {
    chain.filters.push_back(filter);
    chain.filter_nodes.push_back(node);
    node = filter->input();
  }
  chain.scan = std::dynamic_pointer_cast<const VediriVireExec>(node);
  if (!chain.scan) return std::nullopt;
  return chain;
}

// The vector search of a scan: its k nearest rows after `offset` among those the
// conditions keep, in one partition, under `schema` (the scan's columns). The filter
// nodes stay above the search; they hold for every row it returns. `exact`, the plan
// replaced, answers instead when the search finds fewer rows than asked for (rows
// without a vector then belong to the answer too).
engine::ExecutionPlanPtr nearest_rows(const ScanChain& chain, const engine::ExprPtr& filter, const KnnKey& key,
                                      std::size_t k, std::size_t offset, const arrow::SchemaPtr& schema,
                                      const engine::ExecutionPlanPtr& exact) {
  const auto& scan = *chain.scan;
  base::log::info(kTarget, "VectorSearchOptimizer: Detected KNN pattern for columns '[\"{}\"]' with k={}, offset={}",
                  key.column, k, offset);
  VectorSearchParams params(key.column, VectorQuery::float32(key.query), k + offset);
  params.metric = key.metric;
  auto vector_scan = std::make_shared<VectorScanExec>(scan.table(), scan.partitions(), scan.projection(), scan.filter(),
                                                      filter, std::vector<VectorSearchParams>{params}, k + offset,
                                                      scan.base_schema());
  base::log::info(kTarget,
                  "VectorSearchOptimizer: Created optimized plan with vector search parameters. Index will be used "
                  "if available, otherwise will fall back to sequential scan.");
  auto merge = std::make_shared<VectorMergeExec>(vector_scan, k, offset, schema, false);
  merge->set_fallback(exact);
  engine::ExecutionPlanPtr top = merge;
  for (auto it = chain.filter_nodes.rbegin(); it != chain.filter_nodes.rend(); ++it) {
    top = (*it)->with_new_children({top});
    base::log::debug(kTarget, "VectorSearchOptimizer: Added filter predicate to optimized plan");
  }
  return top;
}

// LIMIT over ORDER BY one ascending distance key over a database table scan, with
// filter nodes between: the search takes the filters' conditions, so it ranks only
// the rows they keep and answers what the plain plan answers. The key is the
// distance itself, or a column of a projection right above the filters that
// computes it (a query that does not select the vector column, or names the
// distance with an alias); in the second form the projection, sort and limit stay
// and rank the k + offset rows the search hands them. Other or further keys order
// differently and keep the plain plan.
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
  const auto& order = *sort->expr()[0].expr;
  if (auto chain = scan_chain(sort->input())) {
    auto key = knn_key(order, *sort->input()->schema());
    if (!key) return nullptr;
    auto filter = search_filter(chain->filters, chain->scan->filter_expr());
    if (!filter) return nullptr;
    return nearest_rows(*chain, *filter, *key, limit, offset, node->schema(), node);
  }
  const auto* projection = sort->input()->as<engine::ProjectionExec>();
  const auto* sort_column = order.as<engine::ColumnExpr>();
  if (!projection || !sort_column || sort_column->index() >= projection->exprs().size()) return nullptr;
  auto chain = scan_chain(projection->input());
  if (!chain) return nullptr;
  auto key = knn_key(*projection->exprs()[sort_column->index()].first, *projection->input()->schema());
  if (!key) return nullptr;
  auto filter = search_filter(chain->filters, chain->scan->filter_expr());
  if (!filter) return nullptr;
  auto rows = nearest_rows(*chain, *filter, *key, limit + offset, 0, chain->scan->schema(), projection->input());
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
