#pragma once

// The base of the execution plan operators.

#include "platform/engine/physical/plan.h"

namespace engine {

// Shared plumbing of the operators: schema and properties held by value.
class BaseExec : public ExecutionPlan {
 public:
  arrow::SchemaPtr schema() const override { return schema_; }
  const PlanProperties& properties() const override { return props_; }

 protected:
  // Throws unless `partition` is one of this plan's output partitions.
  void check_output_partition(size_t partition) const;
  // Properties of `partitions` outputs whose partitioning is not known.
  static PlanProperties unknown_partitioning(size_t partitions, EmissionType emission = EmissionType::Incremental);

  arrow::SchemaPtr schema_;
  PlanProperties props_;
};

}  // namespace engine
