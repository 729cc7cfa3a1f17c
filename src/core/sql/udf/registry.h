#pragma once

// The database's own SQL functions, as lists of function objects. Registration in a
// session takes the lists in this order: scalar, JSON, vector aggregates, graph
// aggregates. A function family adds its objects to its list here.

#include <memory>
#include <vector>

#include "platform/engine/functions/udf.h"
#include "platform/engine/session/session.h"

namespace vedirivire::core::sql::udf {

std::vector<std::shared_ptr<const engine::ScalarUDF>> scalar_functions();
std::vector<std::shared_ptr<const engine::ScalarUDF>> json_functions();
std::vector<std::shared_ptr<const engine::AggregateUDF>> vector_aggregate_functions();
// Without a session: a `graph_uri` argument then fails to load.
std::vector<std::shared_ptr<const engine::AggregateUDF>> graph_aggregate_functions();

// Registers every list above into the context; a later registration of a name
// replaces an earlier one.
void register_own_functions(const engine::SessionContext& context);

}  // namespace vedirivire::core::sql::udf
