/*
 * Rejects partition numbers outside an operator's outputs (with 4 outputs, 0 to 3 pass) and builds
 * properties that state only a partition count and emission type.
 */
#include "platform/engine/physical/base_exec.h"

#include "platform/engine/common/error.h"

namespace engine {

void BaseExec::check_output_partition(size_t partition) const {
  if (partition >= output_partition_count()) {
    internal_err("{} invalid partition {} (of {})", name(), partition, output_partition_count());
  }
}

PlanProperties BaseExec::unknown_partitioning(size_t partitions, EmissionType emission) {
  PlanProperties p;
  p.partitioning = Partitioning::unknown(partitions);
  p.emission_type = emission;
  return p;
}

}  // namespace engine
