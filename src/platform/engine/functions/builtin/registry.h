#pragma once

// The engine's extended function library: math, string, regular expression,
// date/time, conditional, list and struct functions; statistical and collecting
// aggregates; ranking and offset window functions.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/functions/udf.h"

namespace engine {
enum class Operator;
}

namespace engine::functions {

std::vector<std::shared_ptr<const ScalarUDF>> extended_scalar_functions();
std::vector<std::shared_ptr<const AggregateUDF>> extended_aggregate_functions();
std::vector<std::shared_ptr<const WindowUDF>> extended_window_functions();
// generate_series, range and unnest, under their names.
std::vector<std::pair<std::string, std::shared_ptr<const TableFunctionImpl>>> builtin_table_functions();
// The window function with IGNORE NULLS (lag, lead, first_value, last_value and
// nth_value); null for others.
std::shared_ptr<const WindowUDF> ignoring_nulls(const std::shared_ptr<const WindowUDF>& fn);
// unnest(list) WITH ORDINALITY: the elements and their positions from 1.
std::shared_ptr<const TableFunctionImpl> unnest_with_ordinality();

// x op ANY (list) and x op ALL (list) for a comparison `op`, with SQL's NULL rules.
std::shared_ptr<const ScalarUDF> quantified_comparison(Operator op, bool all);
// list @> list: whether every element of the second list is in the first.
std::shared_ptr<const ScalarUDF> list_contains_all();

// Lookups by name or alias (exact, case-sensitive), null when absent.
std::shared_ptr<const ScalarUDF> find_extended_scalar(std::string_view name);
std::shared_ptr<const AggregateUDF> find_extended_aggregate(std::string_view name);
std::shared_ptr<const WindowUDF> find_extended_window(std::string_view name);

}  // namespace engine::functions
