/*
 * Scans record batches already in memory, applying an optional projection and a per-partition row
 * limit. With several partitions and no limit, readers draw batch positions from one shared
 * object; otherwise a partition's batches are gathered up front and replayed. Either way the
 * batches are given the node's schema and the stream is wrapped to be cancellable.
 */
#include "platform/engine/physical/memory_exec.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/physical/exchange_util.h"

namespace engine {

MemoryExec::MemoryExec(std::vector<std::vector<arrow::RecordBatchPtr>> partitions, arrow::SchemaPtr schema,
                       std::optional<std::vector<int>> projection, std::optional<size_t> limit)
    : partitions_(std::move(partitions)), projection_(std::move(projection)), limit_(limit) {
  schema_ = projection_ ? schema->project(*projection_) : schema;
  // An empty partition list still declares one output partition, for which execute returns a
  // stream without batches.
  props_ = unknown_partitioning(std::max<size_t>(1, partitions_.size()));
  // Sharing is off under a limit, since the limit counts rows of a partition's own list.
  if (partitions_.size() > 1 && !limit_) {
    std::vector<size_t> sizes;
    for (const auto& p : partitions_) sizes.push_back(p.size());
    shared_ = std::make_shared<exchange::SharedPartitions>(std::move(sizes));
  }
}

ExecutionPlanPtr MemoryExec::with_new_children(std::vector<ExecutionPlanPtr>) const {
  // A plan node of its own: its runs are not shared with this one's.
  auto copy = std::make_shared<MemoryExec>(*this);
  // The copy constructor copies only the pointer, so the object behind it is duplicated here. A
  // node whose partitions are kept apart has none, and its copy stays that way.
  if (shared_) copy->shared_ = std::make_shared<exchange::SharedPartitions>(*shared_);
  return copy;
}

SendableRecordBatchStream MemoryExec::execute(size_t partition, const TaskContextPtr& ctx) const {
  check_output_partition(partition);
  if (shared_ && ctx) {
    // The stream reads partitions_ lazily, so it holds the plan node alive for as long as it runs.
    auto self = std::static_pointer_cast<const MemoryExec>(shared_from_this());
    auto reader = shared_->open(partition, ctx);
    return cancellable(make_stream(schema_,
                                   [self, reader]() mutable -> arrow::RecordBatchPtr {
                                     auto at = reader.next();
                                     if (!at) return nullptr;
                                     // The reader hands out a partition and batch index, and that
                                     // partition may differ from the one requested.
                                     const auto& b = self->partitions_[at->first][at->second];
                                     auto x = self->projection_ ? b->project(*self->projection_) : b;
                                     return x->with_schema(self->schema_);
                                   }),
                       ctx);
  }
  std::vector<arrow::RecordBatchPtr> out;
  if (partition < partitions_.size()) {
    size_t remaining = limit_.value_or(SIZE_MAX);
    for (const auto& b : partitions_[partition]) {
      if (remaining == 0) break;
      auto x = projection_ ? b->project(*projection_) : b;
      x = x->with_schema(schema_);
      // With limit 5 and batches of 3 and 4 rows, the first passes whole and the second is cut to
      // 2.
      if (static_cast<size_t>(x->num_rows()) > remaining) x = x->slice(0, static_cast<int64_t>(remaining));
      remaining -= static_cast<size_t>(x->num_rows());
      out.push_back(std::move(x));
    }
  }
  return cancellable(memory_stream(schema_, std::move(out)), ctx);
}

Statistics MemoryExec::statistics() const {
  auto s = Statistics::unknown(static_cast<size_t>(schema_->num_fields()));
  size_t rows = 0;
  for (const auto& p : partitions_)
    for (const auto& b : p) rows += static_cast<size_t>(b->num_rows());
  // This is an upper bound: partitions of 10 and 2 rows with limit 5 give min(12, 10) = 10, though
  // only 7 rows come out. Hence the count is marked exact only without a limit.
  if (limit_) rows = std::min(rows, *limit_ * partitions_.size());
  s.num_rows = rows;
  s.num_rows_exact = !limit_;
  return s;
}

std::string MemoryExec::fmt_as(DisplayFormatType t) const {
  std::vector<size_t> sizes;
  for (const auto& p : partitions_) sizes.push_back(p.size());
  if (t == DisplayFormatType::TreeRender) return fmt::format("partitions={}", partitions_.size());
  std::string s =
      fmt::format("MemoryExec: partitions={}, partition_sizes=[{}]", partitions_.size(), fmt::join(sizes, ", "));
  // The schema is already projected, so its field names are the projected columns.
  if (projection_) s += fmt::format(", projection=[{}]", fmt::join(schema_->field_names(), ", "));
  if (limit_) s += fmt::format(", limit={}", *limit_);
  return s;
}

}  // namespace engine
