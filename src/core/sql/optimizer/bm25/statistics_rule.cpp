#include "core/sql/optimizer/bm25/statistics_rule.h"

#include <map>
#include <optional>
#include <utility>

#include "core/sql/optimizer/plan_walk.h"
#include "core/sql/physical_plan.h"
#include "core/sql/udf/text.h"
#include "core/table/read/read.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/common/dfschema.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/projection_exec.h"

namespace vedirivire::core::sql::optimizer::bm25 {
namespace {

constexpr std::string_view kTarget = "zirodovodora::core::sql::optimizer::bm25";

// The table scan under filter nodes, or null.
std::shared_ptr<const VediriVireExec> scan_below(engine::ExecutionPlanPtr node) {
  while (const auto* filter = node->as<engine::FilterExec>()) node = filter->input();
  return std::dynamic_pointer_cast<const VediriVireExec>(node);
}

// The collection statistics of the column for the query: those of the keyword
// indexes when every segment of the table's newest version has a fresh one and no
// row waits unflushed, else those of a scan of the column's rows; nothing when
// neither can be had (the rows are then scored one by one).
std::optional<udf::text::Bm25Statistics> corpus_statistics(const table::Table& table, const std::string& column,
                                                           const std::string& query) {
  try {
    auto statistics = table::read::indexed_keyword_statistics(table, column, query);
    if (!statistics) statistics = table::read::scanned_keyword_statistics(table, column, query);
    return udf::text::Bm25Statistics{statistics->analyzer, statistics->documents, statistics->total_length,
                                     std::move(statistics->document_frequency)};
  } catch (const base::Error& e) {
    base::log::debug(kTarget, "bm25_score keeps row scoring: {}", e.what());
    return std::nullopt;
  }
}

// bm25_score(column, 'query') over the scan's rows, with the corpus statistics; null
// when the call is another or the statistics cannot be had.
engine::PhysicalExprPtr weighted(const engine::PhysicalExpr& expr, const VediriVireExec& scan,
                                 const arrow::Schema& input) {
  const engine::Expr* call = expr.logical();
  if (!call || call->kind != engine::ExprKind::ScalarFunction || !call->scalar_fn ||
      !udf::text::is_bm25_score(*call->scalar_fn)) {
    return nullptr;
  }
  auto children = expr.children();
  if (children.size() != 2) return nullptr;
  const auto* column = children[0]->as<engine::ColumnExpr>();
  const auto* literal = children[1]->as<engine::LiteralExpr>();
  if (!column || !literal || literal->value().is_null() ||
      literal->value().data_type()->id() != arrow::Type::Utf8) {
    return nullptr;
  }
  auto statistics = corpus_statistics(scan.table(), column->name(), literal->value().string_value());
  if (!statistics) return nullptr;
  auto bound = std::make_shared<engine::Expr>(*call);
  bound->scalar_fn = udf::text::bm25_score_with(std::move(*statistics));
  bound->args = {engine::col(engine::Column::from_name(column->name())), engine::lit(literal->value())};
  auto schema = engine::DFSchema::from_arrow(std::nullopt, input);
  return engine::create_physical_expr(bound, *schema);
}

engine::ExecutionPlanPtr try_rewrite(const engine::ExecutionPlanPtr& node) {
  const auto* projection = node->as<engine::ProjectionExec>();
  if (!projection) return nullptr;
  auto scan = scan_below(projection->input());
  if (!scan) return nullptr;
  auto exprs = projection->exprs();
  bool changed = false;
  for (auto& [expr, name] : exprs) {
    if (auto replaced = weighted(*expr, *scan, *projection->input()->schema())) {
      expr = replaced;
      changed = true;
    }
  }
  if (!changed) return nullptr;
  return std::make_shared<engine::ProjectionExec>(std::move(exprs), projection->input());
}

}  // namespace

engine::ExecutionPlanPtr Bm25StatisticsRule::optimize(const engine::ExecutionPlanPtr& plan,
                                                      const engine::ConfigOptions& config) const {
  engine::ExecutionPlanPtr node = plan;
  if (auto replaced = try_rewrite(plan)) node = replaced;
  return with_rewritten_children(node, [&](const engine::ExecutionPlanPtr& child) { return optimize(child, config); });
}

}  // namespace vedirivire::core::sql::optimizer::bm25
