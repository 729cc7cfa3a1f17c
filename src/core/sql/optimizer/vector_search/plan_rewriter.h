#pragma once

// The physical rule that answers nearest-neighbour queries (LIMIT over ORDER BY a
// vector distance over a database table scan) with a vector search, where that
// gives the same rows as the plain plan.

#include <cstddef>
#include <string>
#include <vector>

#include "core/vector_metric.h"
#include "core/vector_query.h"
#include "platform/engine/optimizer/optimizer.h"
#include "platform/engine/physical/expr.h"

namespace vedirivire::core::sql::optimizer::vector_search {

// A sort key that measures a table column's distance to a constant query vector.
struct KnnCandidate {
  std::size_t position = 0;  // of the key among the sort keys
  std::string column;
  VectorQuery query;  // the constant's vector, as Float32
  VectorMetric metric = VectorMetric::L2;
  bool operator==(const KnnCandidate&) const = default;
};

// The keys, in key order, that are a distance function (any of its names) of a
// column and a constant list of 32- or 64-bit floats. Never fails; a key of any
// other shape is skipped.
std::vector<KnnCandidate> knn_candidates(const std::vector<engine::PhysicalExprPtr>& keys);

class VectorSearchOptimizerRule final : public engine::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "VectorSearchOptimizerRule"; }
  engine::ExecutionPlanPtr optimize(const engine::ExecutionPlanPtr& plan,
                                    const engine::ConfigOptions& config) const override;
};

}  // namespace vedirivire::core::sql::optimizer::vector_search
