/*
 * Exposes the partitions of several inputs as one consecutive list, without merging their rows.
 * The constructor settles the common schema and the partition total; execute then finds the input
 * that owns the requested partition and relabels its batches with that schema.
 */
#include "platform/engine/physical/union_exec.h"

#include "platform/engine/common/error.h"

namespace engine {

// Needs at least one input, since at(0) throws on an empty list.
UnionExec::UnionExec(std::vector<ExecutionPlanPtr> inputs) : inputs_(std::move(inputs)) {
  // Names and types of the first input; a column is nullable when any input's is.
  const auto& first = inputs_.at(0)->schema();
  arrow::FieldVector fields;
  for (int i = 0; i < first->num_fields(); ++i) {
    const auto& f = first->field(i);
    bool nullable = false;
    for (const auto& in : inputs_) {
      const auto& s = in->schema();
      // Checked before field(i) is read below, because a shorter input has no such column.
      if (s->num_fields() != first->num_fields()) {
        internal_err("UnionExec inputs differ: {} and {}", first->to_string(), s->to_string());
      }
      nullable = nullable || s->field(i)->nullable();
    }
    fields.push_back(nullable == f->nullable() ? f : f->with_nullable(nullable));
  }
  schema_ = arrow::schema(std::move(fields), first->metadata());
  size_t n = 0;
  for (const auto& i : inputs_) n += i->output_partition_count();
  props_ = unknown_partitioning(n);
}

ExecutionPlanPtr UnionExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<UnionExec>(std::move(c));
}

SendableRecordBatchStream UnionExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  for (const auto& i : inputs_) {
    if (partition < i->output_partition_count()) {
      // Shared ownership lets the returned closure keep the input's stream alive after this call.
      auto s = std::shared_ptr<RecordBatchStream>(i->execute(partition, ctx));
      auto schema = schema_;
      // Inputs may differ in field names and nullability; the union's schema wins.
      return make_stream(schema_, [s, schema]() -> arrow::RecordBatchPtr {
        auto b = s->next();
        if (!b) return nullptr;
        return arrow::RecordBatch::make_unchecked(schema, b->columns(), b->num_rows());
      });
    }
    // Makes the number relative to the next input: with inputs of 2 and 3 partitions, partition 3
    // becomes 1 of the second.
    partition -= i->output_partition_count();
  }
  internal_err("UnionExec partition out of range");
}

std::string UnionExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "UnionExec";
}

}  // namespace engine
