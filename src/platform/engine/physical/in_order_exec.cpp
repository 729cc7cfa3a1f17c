#include "platform/engine/physical/in_order_exec.h"

#include <memory>

#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/physical/exchange_util.h"

namespace engine {

InputOrderExec::InputOrderExec(ExecutionPlanPtr input) : input_(std::move(input)) {
  schema_ = input_->schema();
  props_ = input_->properties();
  props_.partitioning = Partitioning::unknown(1);
  if (input_->output_partition_count() > 1) props_.output_ordering.clear();
}

ExecutionPlanPtr InputOrderExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<InputOrderExec>(c.at(0));
}

SendableRecordBatchStream InputOrderExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  if (input_->output_partition_count() == 1) return input_->execute(0, ctx);
  struct State {
    ExecutionPlanPtr input;
    TaskContextPtr ctx;
    size_t next = 0;
    SendableRecordBatchStream current;
  };
  auto s = std::make_shared<State>();
  s->input = input_;
  s->ctx = ctx;
  return cancellable(make_stream(schema_,
                                 [s]() -> arrow::RecordBatchPtr {
                                   for (;;) {
                                     if (!s->current) {
                                       if (s->next >= s->input->output_partition_count()) return nullptr;
                                       exchange::KeepPartitionsApart apart;
                                       s->current = s->input->execute(s->next++, s->ctx);
                                     }
                                     if (auto b = s->current->next()) return b;
                                     s->current.reset();
                                   }
                                 }),
                     ctx);
}

Statistics InputOrderExec::statistics() const { return input_->statistics(); }

std::string InputOrderExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return "";
  return "InputOrderExec";
}

}  // namespace engine
