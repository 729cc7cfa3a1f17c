#pragma once

// Read preparation: a filter text, the condition that would follow WHERE, typed
// against a table's columns as one predicate of the query engine.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/arrow/type.h"

namespace engine {
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
struct LogicalPlan;
using LogicalPlanPtr = std::shared_ptr<const LogicalPlan>;
class ScalarUDF;
namespace sql {
struct Expr;
}
}  // namespace engine

namespace vedirivire::core::planner {

// Parses `filter` as exactly one expression (anything after it, such as ORDER BY,
// LIMIT, a set operation or a second statement, is refused), places it as the
// WHERE condition of a query over an empty table "t" of `schema`'s columns (large
// texts declared as texts) and returns the analyzed condition, its columns
// qualified by "t". Engine errors keep the engine's text.
engine::ExprPtr prepare_read(const arrow::SchemaPtr& schema, std::string_view filter);

// The same for a condition already parsed (`shown` names it in errors).
engine::ExprPtr prepare_condition(const arrow::SchemaPtr& schema, engine::sql::Expr condition,
                                  std::string_view shown);

// The same for a logical expression whose columns name the schema's columns
// (unqualified, or qualified by any relation name): typed and checked as a filter.
engine::ExprPtr prepare_expr(const arrow::SchemaPtr& schema, const engine::ExprPtr& condition);

// The functions a filter may call besides the engine's built-ins: the seven JSON
// functions, made once for the process and shared by every filter, whether or not
// a SQL session exists.
const std::vector<std::shared_ptr<const engine::ScalarUDF>>& filter_functions();

// The first filter condition under the projections of `plan`, depth first.
engine::ExprPtr find_filter_predicate(const engine::LogicalPlanPtr& plan);

}  // namespace vedirivire::core::planner
