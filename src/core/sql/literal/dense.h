#pragma once

// Vector literals: '[0.1, 0.2, 0.3]' texts in distance calls become typed vector
// constants (one-row FixedSizeList<Float32> values) before a plan runs.

#include <array>
#include <string_view>

#include "platform/engine/common/scalar.h"
#include "platform/engine/logical/expr.h"

namespace vedirivire::core::sql::literal {

namespace dense {
// The vector constant of a bracketed, comma-separated list of numbers; a planning
// error "Vector literal must be enclosed in brackets: '[...]'", "Vector literal
// cannot be empty" or "Invalid number at position {}: {}" otherwise.
engine::ScalarValue parse_dense_vector(std::string_view text);
}  // namespace dense

// Whether `name` is one of the eighteen names of the distance functions.
bool is_distance_function(std::string_view name);
// Those names.
const std::array<std::string_view, 18>& distance_function_names();

// One expression node: a two-argument distance call gets its bracketed text
// literals replaced by vector constants (texts that do not parse stay as they are).
engine::TransformedExpr rewrite_vector_literals(const engine::ExprPtr& expr);

// The plan with every expression of every node rewritten (subquery plans are not
// entered).
engine::LogicalPlanPtr rewrite_plan_vector_literals(const engine::LogicalPlanPtr& plan);

}  // namespace vedirivire::core::sql::literal
