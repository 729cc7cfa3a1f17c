// The small operators. Each has a header and a file of its own; they are compiled
// here as one unit, as they share nearly all their headers (one unit costs the build
// what the single file of operators did).

#include "platform/engine/physical/base_exec.cpp"
#include "platform/engine/physical/memory_exec.cpp"
#include "platform/engine/physical/empty_exec.cpp"
#include "platform/engine/physical/projection_exec.cpp"
#include "platform/engine/physical/filter_exec.cpp"
#include "platform/engine/physical/limit_exec.cpp"
#include "platform/engine/physical/union_exec.cpp"
#include "platform/engine/physical/enforce_single_row_exec.cpp"
#include "platform/engine/physical/explain_exec.cpp"
