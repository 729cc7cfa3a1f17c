#pragma once

// The rule that gives bm25_score over a database table's text column the corpus
// statistics of that column, wherever the call stands (select list, WHERE, HAVING,
// ORDER BY, aggregate arguments, subqueries, joins): the document argument is traced
// through the plan to the table scan it comes from, and the call is bound to the
// statistics of the column's inverted indexes, else of a scan of its rows. A call
// whose document is no table column (a VALUES list, a computed text) keeps scoring
// without statistics.

#include <string>

#include "platform/engine/optimizer/optimizer.h"

namespace vedirivire::core::sql::optimizer::bm25 {

class Bm25StatisticsRule final : public engine::OptimizerRule {
 public:
  std::string name() const override { return "Bm25StatisticsRule"; }
  engine::TransformedPlan rewrite(const engine::LogicalPlanPtr& plan,
                                  const engine::ConfigOptions& config) const override;
};

}  // namespace vedirivire::core::sql::optimizer::bm25
