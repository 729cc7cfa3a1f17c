#pragma once

// Pieces of the exchange operators that other operators and tests use on their own:
// the hash partitioning of batches, and the cancellation scope of partition tasks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/engine/physical/expr.h"
#include "platform/runtime/sync.h"

namespace engine::exchange {

// The output partition of every row: a hash of the key columns (column at a time)
// taken modulo `partitions`. Equal keys go to the same partition whatever batch or
// input partition they come from; all NULLs hash alike; integers hash by value, so
// equal values of different integer widths agree.
std::vector<uint32_t> hash_destinations(const arrow::ArrayVector& keys, int64_t num_rows, size_t partitions);

// Splits a batch by the destination of each row, one take per non-empty
// destination (the batch itself when every row goes to one place).
std::vector<std::pair<size_t, arrow::RecordBatchPtr>> split_by_destination(const arrow::RecordBatchPtr& batch,
                                                                           const std::vector<uint32_t>& dest,
                                                                           size_t partitions);

// Evaluates the key expressions over the batch and splits it by their hash.
std::vector<std::pair<size_t, arrow::RecordBatchPtr>> hash_partition_batch(const arrow::RecordBatchPtr& batch,
                                                                           const std::vector<PhysicalExprPtr>& keys,
                                                                           size_t partitions);

// The bytes one output partition of a repartition holds before its producers wait
// (at least one batch always goes in): at most kMaxOutputBytes, less under a pool
// limit so that the queues of all outputs keep to a small share of it.
inline constexpr size_t kMaxOutputBytes = size_t{2} << 20;
size_t output_bound(size_t pool_limit, size_t outputs);

// How long producers wait at a full output while nobody takes a batch and a
// consumer waits on an empty output, before they add to the full one anyway.
inline constexpr std::chrono::milliseconds kStallTimeout{100};

// The token of the partition task running on this thread, if any. Exchanges that
// start while a partition task runs are cancelled together with its exchange: when
// a consumer drops a stream, the producers beneath it stop at once even when they
// wait on exchanges of their own.
std::optional<rt::CancellationToken> current_task_token();

// Where an operator's partition tasks run: the multi-thread runtime of the calling
// thread (a query run inside a runtime of its own keeps to its threads), or the
// CPU pool.
rt::Handle task_runtime();

// The items of a scan's partitions (batches, files) handed to the readers of one
// run of it. A reader takes its own partition's items front to back; once they
// are done it takes the last item of the started partition with the most left.
// A reader the machine holds back (a preempted thread on a busy machine, a worker
// that started late) then holds up nobody: the others take what it has not
// reached. Only for scans whose partitions promise no order and no placement of
// rows, read to their end or dropped (a row limit per partition keeps partitions
// apart). A partition opened under a KeepPartitionsApart scope reads its own items
// only, and nobody takes them: a reader whose answer depends on which rows a
// partition holds (the order of ties in a sort) sees the same partitions each run.
// A run is one reading of every partition under one task context: reading a
// partition again, or under another context, starts a new run.
class SharedPartitions {
 public:
  // `sizes`: the items of each partition.
  explicit SharedPartitions(std::vector<size_t> sizes);
  // The same partitions, with runs of its own.
  SharedPartitions(const SharedPartitions& other) : sizes_(other.sizes_) {}
  SharedPartitions& operator=(const SharedPartitions&) = delete;

  class Reader {
   public:
    // The next item as (partition, index in it); nullopt when none is left.
    std::optional<std::pair<size_t, size_t>> next();

   private:
    friend class SharedPartitions;
    struct Run;
    std::shared_ptr<Run> run_;
    size_t partition_ = 0;
    bool apart_ = false;
  };

  // The reader of `partition` for `ctx`, in the current run or a new one.
  Reader open(size_t partition, const std::shared_ptr<const void>& ctx);

 private:
  std::vector<size_t> sizes_;
  std::mutex mu_;
  std::shared_ptr<Reader::Run> current_;
};

// While it lives, the partitions of shared scans opened on this thread keep their
// own items (see SharedPartitions).
class KeepPartitionsApart {
 public:
  KeepPartitionsApart();
  ~KeepPartitionsApart();
  KeepPartitionsApart(const KeepPartitionsApart&) = delete;
  KeepPartitionsApart& operator=(const KeepPartitionsApart&) = delete;
};

// Whether a KeepPartitionsApart scope lives on this thread: partitions opened now
// keep to their own work.
bool partitions_kept_apart();

// Makes `token` the current task token of this thread while it lives.
class TaskTokenScope {
 public:
  explicit TaskTokenScope(const rt::CancellationToken& token);
  ~TaskTokenScope();
  TaskTokenScope(const TaskTokenScope&) = delete;
  TaskTokenScope& operator=(const TaskTokenScope&) = delete;

 private:
  const rt::CancellationToken* saved_;
};

}  // namespace engine::exchange
