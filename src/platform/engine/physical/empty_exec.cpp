/*
 * Yields a single partition holding either no batches or one batch of one row, as the flag set at
 * construction decides; no input is read.
 */
#include "platform/engine/physical/empty_exec.h"

#include "platform/arrow/array.h"

namespace engine {

EmptyExec::EmptyExec(arrow::SchemaPtr schema, bool produce_one_row) : produce_one_row_(produce_one_row) {
  schema_ = std::move(schema);
  props_ = unknown_partitioning(1);
}

ExecutionPlanPtr EmptyExec::with_new_children(std::vector<ExecutionPlanPtr>) const {
  return std::make_shared<EmptyExec>(schema_, produce_one_row_);
}

SendableRecordBatchStream EmptyExec::execute(size_t partition, const TaskContextPtr&) const {
  check_output_partition(partition);
  if (!produce_one_row_) return memory_stream(schema_, {});
  arrow::ArrayVector cols;
  // Each schema field gets a null of its own type; a schema without fields leaves cols empty, so
  // the row count 1 is passed explicitly.
  for (const auto& f : schema_->fields()) cols.push_back(arrow::make_null_array(f->type(), 1));
  return memory_stream(schema_, {arrow::RecordBatch::make_unchecked(schema_, cols, 1)});
}

std::string EmptyExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return std::string(name());
}

}  // namespace engine
