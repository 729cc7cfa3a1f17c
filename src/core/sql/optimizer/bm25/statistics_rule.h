#pragma once

// The physical rule that gives bm25_score over a database table the corpus
// statistics of the column's inverted indexes, so that SQL scores rows as the
// keyword search of those indexes does instead of each row on its own.

#include <string>

#include "platform/engine/optimizer/optimizer.h"

namespace vedirivire::core::sql::optimizer::bm25 {

class Bm25StatisticsRule final : public engine::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "Bm25StatisticsRule"; }
  engine::ExecutionPlanPtr optimize(const engine::ExecutionPlanPtr& plan,
                                    const engine::ConfigOptions& config) const override;
};

}  // namespace vedirivire::core::sql::optimizer::bm25
