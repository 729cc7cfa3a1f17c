/*
 * Passes its input's batches on unchanged while counting their rows, and fails once the total
 * exceeds one; an input without rows stays without rows.
 */
#include "platform/engine/physical/enforce_single_row_exec.h"

#include <memory>

#include "platform/engine/common/error.h"

namespace engine {

EnforceSingleRowExec::EnforceSingleRowExec(ExecutionPlanPtr input) : input_(std::move(input)) {
  schema_ = input_->schema();
  props_ = unknown_partitioning(1);
}

ExecutionPlanPtr EnforceSingleRowExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<EnforceSingleRowExec>(c.at(0));
}

SendableRecordBatchStream EnforceSingleRowExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  auto in = std::shared_ptr<RecordBatchStream>(execute_stream(input_, ctx));
  // The closure keeps this count alive between pulls; each execute starts a new one at zero.
  auto seen = std::make_shared<int64_t>(0);
  return make_stream(schema_, [in, seen]() -> arrow::RecordBatchPtr {
    auto b = in->next();
    if (!b) return nullptr;
    *seen += b->num_rows();
    // The total runs across batches: sizes 1, 0, 1 give 1, 1, 2 and fail at the third, after the
    // first was already handed on.
    if (*seen > 1) exec_err("more than one row returned by a subquery used as an expression");
    return b;
  });
}

std::string EnforceSingleRowExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "EnforceSingleRowExec";
}

}  // namespace engine
