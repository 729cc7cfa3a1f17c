#pragma once

// Reuse of a join that one statement computes twice, as when a subquery repeats
// the joins of its enclosing query (a HAVING clause that compares each group with
// a total over the same rows).

#include "platform/engine/optimizer/optimizer.h"

namespace engine {

// Finds subplans with a join that appear more than once and differ at most in the
// columns their scans and plain column projections keep, and makes them one shared
// result with the columns of all (each place reads its own columns from it).
// Subplans with volatile functions or subqueries stay as they are.
OptimizerRulePtr make_common_subplan_rule();

}  // namespace engine
