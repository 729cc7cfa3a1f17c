#pragma once

// EXPLAIN ANALYZE: a plan whose nodes count what they produce while it runs.

#include <string>

#include "platform/engine/physical/plan.h"

namespace engine {

// `plan` with every node wrapped so that running it counts, per node, the rows and
// batches it hands on and the time spent in its streams (its inputs' time included,
// summed over partitions). The wrappers pass partitioning, ordering and statistics
// through unchanged; a recursive query's work table stays bare.
ExecutionPlanPtr instrument_plan(const ExecutionPlanPtr& plan);

// An instrumented plan as indented text, one node per line with its counts:
// "FilterExec: a@0 > 1, metrics=[output_rows=10, output_batches=1, elapsed=0.42ms]".
std::string display_with_metrics(const ExecutionPlan& instrumented);

}  // namespace engine
