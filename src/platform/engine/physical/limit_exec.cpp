/*
 * Cuts record batch streams down to a row window, either over one whole input or per partition.
 * Both operators delegate to limit_stream, which pulls batches on demand, drops leading rows and
 * trims the batch that reaches the fetch count. The global operator insists on a single input
 * partition, while the local one wraps each partition separately with no skip.
 */
#include "platform/engine/physical/limit_exec.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "platform/engine/common/error.h"

namespace engine {

namespace {

SendableRecordBatchStream limit_stream(std::shared_ptr<RecordBatchStream> in, arrow::SchemaPtr schema, size_t skip,
                                       std::optional<size_t> fetch) {
  // Both counters live behind shared pointers because the lambda is not mutable, so its captures
  // are const and must still advance between calls.
  auto skipped = std::make_shared<size_t>(0);
  auto taken = std::make_shared<size_t>(0);
  return make_stream(std::move(schema), [=]() -> arrow::RecordBatchPtr {
    while (true) {
      // Tested before pulling, so a satisfied limit, or a fetch of 0, ends the stream without
      // asking the input for another batch.
      if (fetch && *taken >= *fetch) return nullptr;
      auto b = in->next();
      if (!b) return nullptr;
      int64_t off = 0;
      if (*skipped < skip) {
        size_t s = std::min(skip - *skipped, static_cast<size_t>(b->num_rows()));
        *skipped += s;
        off = static_cast<int64_t>(s);
      }
      int64_t len = b->num_rows() - off;
      if (fetch) len = std::min<int64_t>(len, static_cast<int64_t>(*fetch - *taken));
      // A wholly skipped batch is not the end. With skip 5, fetch 4 and batches of 3 rows, the
      // first is dropped, the second yields its last row and the third all 3.
      if (len <= 0) continue;
      *taken += static_cast<size_t>(len);
      return (off == 0 && len == b->num_rows()) ? b : b->slice(off, len);
    }
  });
}

}  // namespace

GlobalLimitExec::GlobalLimitExec(ExecutionPlanPtr input, size_t skip, std::optional<size_t> fetch)
    : input_(std::move(input)), skip_(skip), fetch_(fetch) {
  schema_ = input_->schema();
  props_ = input_->properties();
  // The other properties are inherited, but the output is one partition whatever the input
  // declares.
  props_.partitioning = Partitioning::unknown(1);
}

ExecutionPlanPtr GlobalLimitExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<GlobalLimitExec>(c.at(0), skip_, fetch_);
}

SendableRecordBatchStream GlobalLimitExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  // Rows are counted on one stream, so several input partitions must be merged beneath this node.
  if (input_->output_partition_count() != 1) {
    internal_err("GlobalLimitExec requires a single input partition, got {}", input_->output_partition_count());
  }
  return limit_stream(std::shared_ptr<RecordBatchStream>(input_->execute(0, ctx)), schema_, skip_, fetch_);
}

std::string GlobalLimitExec::fmt_as(DisplayFormatType t) const {
  std::string f = fetch_ ? std::to_string(*fetch_) : "None";
  if (t == DisplayFormatType::TreeRender) return fmt::format("skip={} fetch={}", skip_, f);
  return fmt::format("GlobalLimitExec: skip={}, fetch={}", skip_, f);
}

LocalLimitExec::LocalLimitExec(ExecutionPlanPtr input, size_t fetch) : input_(std::move(input)), fetch_(fetch) {
  schema_ = input_->schema();
  props_ = input_->properties();
}

ExecutionPlanPtr LocalLimitExec::with_new_children(std::vector<ExecutionPlanPtr> c) const {
  return std::make_shared<LocalLimitExec>(c.at(0), fetch_);
}

// Every call gets fresh counters, so fetch 10 over 4 partitions can let 40 rows through.
SendableRecordBatchStream LocalLimitExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  return limit_stream(std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx)), schema_, 0, fetch_);
}

std::string LocalLimitExec::fmt_as(DisplayFormatType t) const {
  if (t == DisplayFormatType::TreeRender) return fmt::format("limit={}", fetch_);
  return fmt::format("LocalLimitExec: fetch={}", fetch_);
}

}  // namespace engine
