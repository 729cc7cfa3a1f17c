#include "core/sql/optimizer/vector_search/plan_rewriter.h"

#include <string_view>

#include <fmt/format.h>

#include "core/sql/optimizer/plan_walk.h"
#include "core/sql/physical_plan.h"
#include "core/sql/physical_plan/vector_scan.h"
#include "core/sql/udf/distance.h"
#include "platform/arrow/array.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/limit_exec.h"
#include "platform/engine/physical/projection_exec.h"
#include "platform/engine/physical/sort_exec.h"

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

// The elements of the one row a list constant holds.
arrow::ArrayPtr list_elements(const engine::ScalarValue& value) {
  if (value.is_null()) return nullptr;
  auto id = value.data_type()->id();
  if (id != arrow::Type::FixedSizeList && id != arrow::Type::List && id != arrow::Type::LargeList) return nullptr;
  arrow::ArrayPtr row = value.to_array(1);
  if (!row || row->length() != 1 || row->is_null(0)) return nullptr;
  switch (row->type_id()) {
    case arrow::Type::FixedSizeList:
      return static_cast<const arrow::FixedSizeListArray&>(*row).value_slice(0);
    case arrow::Type::List:
      return static_cast<const arrow::ListArray&>(*row).value_slice(0);
    case arrow::Type::LargeList:
      return static_cast<const arrow::LargeListArray&>(*row).value_slice(0);
    default:
      return nullptr;
  }
}

// A constant list of 32- or 64-bit floats (a list literal of decimals is 64-bit) as
// the 32-bit vector the distance functions compute with; nothing for anything else.
std::optional<std::vector<float>> float_list(const engine::ScalarValue& value) {
  arrow::ArrayPtr items = list_elements(value);
  if (!items || items->null_count() > 0) return std::nullopt;
  std::vector<float> out;
  if (items->type_id() == arrow::Type::Float32) {
    auto span = static_cast<const arrow::Float32Array&>(*items).values();
    out.assign(span.begin(), span.end());
  } else if (items->type_id() == arrow::Type::Float64) {
    auto span = static_cast<const arrow::Float64Array&>(*items).values();
    for (double d : span) out.push_back(static_cast<float>(d));
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<KnnCandidate> knn_candidate(const engine::PhysicalExpr& expr) {
  const engine::Expr* call = expr.logical();
  if (!call || call->kind != engine::ExprKind::ScalarFunction || !call->scalar_fn) return std::nullopt;
  auto children = expr.children();
  if (children.size() != 2) return std::nullopt;
  const auto* column = children[0]->as<engine::ColumnExpr>();
  const auto* literal = children[1]->as<engine::LiteralExpr>();
  if (!column || !literal) return std::nullopt;
  auto metric = udf::distance::distance_metric(*call->scalar_fn);
  if (!metric) return std::nullopt;
  auto dense = float_list(literal->value());
  if (!dense) return std::nullopt;
  return KnnCandidate{0, column->name(), VectorQuery::float32(std::move(*dense)), *metric};
}

// A candidate the segment searches answer: a dense query of a column holding float
// vectors.
std::optional<KnnKey> knn_key(const engine::PhysicalExpr& expr, const arrow::Schema& input) {
  auto candidate = knn_candidate(expr);
  if (!candidate) return std::nullopt;
  const auto* dense = candidate->query.as_float32();
  if (!dense) return std::nullopt;
  const auto* column = expr.children()[0]->as<engine::ColumnExpr>();
  if (column->index() >= static_cast<std::size_t>(input.num_fields()) ||
      !searchable_vector_type(*input.field(static_cast<int>(column->index()))->type())) {
    return std::nullopt;
  }
  return KnnKey{candidate->column, *dense, candidate->metric};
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
    bool foreign = needs_more_than_the_row(term);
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
                                      const engine::ExecutionPlanPtr& exact,
                                      std::optional<std::size_t> unread = std::nullopt) {
  const auto& scan = *chain.scan;
  base::log::debug(kTarget, "VectorSearchOptimizer: Detected KNN pattern for columns '[\"{}\"]' with k={}, offset={}",
                  key.column, k, offset);
  VectorSearchParams params(key.column, VectorQuery::float32(key.query), k + offset);
  params.metric = key.metric;
  // One partition of every segment, in the scan's order (its partitions deal the
  // segments round-robin): the k nearest are found across all segments at once and
  // only their rows are read, where k rows of each partition were read before.
  // Dealt from the table's kept segments, the scan's list is shared, not gathered.
  std::shared_ptr<const std::vector<metadata::ManifestEntry>> segments = scan.newest_entries();
  if (!segments) {
    std::vector<metadata::ManifestEntry> gathered;
    std::size_t longest = 0;
    for (const auto& p : scan.partitions()) longest = std::max(longest, p.size());
    for (std::size_t j = 0; j < longest; ++j) {
      for (const auto& p : scan.partitions()) {
        if (j < p.size()) gathered.push_back(p[j]);
      }
    }
    segments = std::make_shared<const std::vector<metadata::ManifestEntry>>(std::move(gathered));
  }
  auto vector_scan =
      std::make_shared<VectorScanExec>(scan.table(), std::move(segments), scan.projection(), scan.filter(), filter,
                                       std::vector<VectorSearchParams>{params}, k + offset, scan.base_schema());
  if (unread) vector_scan->set_unread_column(*unread);
  base::log::debug(kTarget,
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

// Whether the expression reads input column `index`.
bool reads_column(const engine::PhysicalExpr& e, std::size_t index) {
  if (const auto* c = e.as<engine::ColumnExpr>()) return c->index() == index;
  for (const auto& child : e.children()) {
    if (child && reads_column(*child, index)) return true;
  }
  return false;
}

// The search of the second form below when nothing above reads the distance key
// (it only orders the rows) and nothing but the key reads the vectors: the search's
// own distances order the rows, so the segments' vectors are not read at all (for a
// handful of rows each segment's vector column would be decoded whole). The rows
// the search cannot answer come from the plain plan with the key computed there.
engine::ExecutionPlanPtr nearest_rows_without_vectors(const ScanChain& chain, const engine::ExprPtr& filter,
                                                      const KnnKey& key, std::size_t k,
                                                      const engine::ProjectionExec& projection, std::size_t key_at) {
  const auto& input = projection.input();
  const auto input_schema = input->schema();
  const int vectors = input_schema->field_index(key.column);
  if (vectors < 0) return nullptr;
  const auto v = static_cast<std::size_t>(vectors);
  const auto& exprs = projection.exprs();
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i != key_at && reads_column(*exprs[i].first, v)) return nullptr;
  }
  for (const auto* f : chain.filters) {
    if (reads_column(*f->predicate(), v)) return nullptr;
  }
  const auto n = static_cast<std::size_t>(input_schema->num_fields());
  // The vectors are nulls in the search's rows; the plain plan's rows without a
  // vector have no distance.
  auto fields = input_schema->fields();
  fields[v] = fields[v]->with_nullable(true);
  fields.push_back(arrow::field("distance", arrow::float32(), true));
  std::vector<std::pair<engine::PhysicalExprPtr, std::string>> exact_exprs;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& name = input_schema->field(static_cast<int>(i))->name();
    exact_exprs.emplace_back(std::make_shared<engine::ColumnExpr>(name, i), name);
  }
  exact_exprs.emplace_back(exprs[key_at].first, "distance");
  auto exact = std::make_shared<engine::ProjectionExec>(std::move(exact_exprs), input);
  auto rows = nearest_rows(chain, filter, key, k, 0, arrow::schema(std::move(fields)), exact, v);
  auto keyed = exprs;
  keyed[key_at].first = std::make_shared<engine::ColumnExpr>("distance", n);
  return std::make_shared<engine::ProjectionExec>(std::move(keyed), rows);
}

// LIMIT over ORDER BY an ascending distance key over a database table scan, with
// filter nodes between: the search takes the filters' conditions, so it ranks only
// the rows they keep and answers what the plain plan answers. The key is the
// distance itself, or a column of a projection right above the filters that
// computes it (a query that does not select the vector column, or names the
// distance with an alias); in the second form the projection, sort and limit stay
// and rank the k + offset rows the search hands them. Further keys after the
// distance only order rows of equal distance: the search hands its k + offset
// nearest rows to the sort, which orders them by every key. A distance that is not
// the first key orders differently and keeps the plain plan.
engine::ExecutionPlanPtr try_rewrite(const engine::ExecutionPlanPtr& node, const std::vector<bool>* used = nullptr) {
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
  if (!sort || sort->expr().empty() || sort->expr()[0].descending) return nullptr;
  const bool several = sort->expr().size() > 1;
  const auto& order = *sort->expr()[0].expr;
  // The keys as the distances they stand for: a key that is a column of a projection
  // right below is that column's expression.
  const auto* below = sort->input()->as<engine::ProjectionExec>();
  std::vector<engine::PhysicalExprPtr> keys;
  for (const auto& k : sort->expr()) {
    const auto* c = k.expr->as<engine::ColumnExpr>();
    keys.push_back(below && c && c->index() < below->exprs().size() ? below->exprs()[c->index()].first : k.expr);
  }
  // Only a distance that is the first key decides which rows come first.
  auto candidates = knn_candidates(keys);
  if (candidates.empty() || candidates.front().position != 0) return nullptr;
  if (auto chain = scan_chain(sort->input())) {
    auto key = knn_key(order, *sort->input()->schema());
    if (!key) return nullptr;
    auto filter = search_filter(chain->filters, chain->scan->filter_expr());
    if (!filter) return nullptr;
    if (!several) return nearest_rows(*chain, *filter, *key, limit, offset, node->schema(), node);
    auto rows = nearest_rows(*chain, *filter, *key, limit + offset, 0, sort->input()->schema(), sort->input());
    auto sorted = sort_node->with_new_children({rows});
    return sort_node == node ? sorted : node->with_new_children({sorted});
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
  // `used` tells which of the node's columns the plan above reads.
  const std::size_t key_at = sort_column->index();
  engine::ExecutionPlanPtr projected;
  if (used && key_at < used->size() && !(*used)[key_at]) {
    projected = nearest_rows_without_vectors(*chain, *filter, *key, limit + offset, *projection, key_at);
  }
  if (!projected) {
    auto rows = nearest_rows(*chain, *filter, *key, limit + offset, 0, chain->scan->schema(), projection->input());
    projected = projection->with_new_children({rows});
  }
  auto sorted = sort_node->with_new_children({projected});
  return sort_node == node ? sorted : node->with_new_children({sorted});
}

}  // namespace

std::vector<KnnCandidate> knn_candidates(const std::vector<engine::PhysicalExprPtr>& keys) {
  std::vector<KnnCandidate> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) continue;
    if (auto c = knn_candidate(*keys[i])) {
      c->position = i;
      out.push_back(std::move(*c));
    }
  }
  return out;
}

engine::ExecutionPlanPtr VectorSearchOptimizerRule::optimize(const engine::ExecutionPlanPtr& plan,
                                                             const engine::ConfigOptions& config) const {
  if (auto replaced = try_rewrite(plan)) return replaced;
  // Under a projection the rewrite knows which columns are read above it.
  if (const auto* projection = plan->as<engine::ProjectionExec>()) {
    const auto& input = projection->input();
    std::vector<bool> used(static_cast<std::size_t>(input->schema()->num_fields()), false);
    for (const auto& [expr, name] : projection->exprs()) {
      for (std::size_t i = 0; i < used.size(); ++i) used[i] = used[i] || reads_column(*expr, i);
    }
    if (auto replaced = try_rewrite(input, &used)) return plan->with_new_children({replaced});
  }
  return with_rewritten_children(plan, [&](const engine::ExecutionPlanPtr& child) { return optimize(child, config); });
}

}  // namespace vedirivire::core::sql::optimizer::vector_search
