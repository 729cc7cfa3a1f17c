#pragma once

// Execution plans: operators that produce, per output partition, a lazy stream of
// record batches. Nothing runs until the stream is pulled.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/engine/common/cancel.h"
#include "platform/engine/common/config.h"
#include "platform/engine/common/memory_pool.h"

namespace rt {
class CancellationToken;
class Progress;
}

namespace engine {

class PhysicalExpr;
using PhysicalExprPtr = std::shared_ptr<const PhysicalExpr>;
struct Statistics;

// A stream of batches with a fixed schema. next() blocks until a batch is ready,
// returns null at the end, and throws on failure.
class RecordBatchStream {
 public:
  virtual ~RecordBatchStream() = default;
  virtual arrow::SchemaPtr schema() const = 0;
  virtual arrow::RecordBatchPtr next() = 0;
};
using SendableRecordBatchStream = std::unique_ptr<RecordBatchStream>;

// Turns a generator of batches (null at the end) into a stream with a fixed schema.
class RecordBatchStreamAdapter final : public RecordBatchStream {
 public:
  RecordBatchStreamAdapter(arrow::SchemaPtr schema, std::function<arrow::RecordBatchPtr()> generator)
      : schema_(std::move(schema)), gen_(std::move(generator)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  arrow::RecordBatchPtr next() override;

 private:
  arrow::SchemaPtr schema_;
  std::function<arrow::RecordBatchPtr()> gen_;
  bool done_ = false;
};

SendableRecordBatchStream make_stream(arrow::SchemaPtr schema, std::function<arrow::RecordBatchPtr()> generator);
// A stream over batches already in memory.
SendableRecordBatchStream memory_stream(arrow::SchemaPtr schema, std::vector<arrow::RecordBatchPtr> batches);
// Pulls a stream to its end.
std::vector<arrow::RecordBatchPtr> collect_stream(RecordBatchStream& stream);

class SessionState;

// What one execution of a plan sees: the session's configuration, the memory pool,
// and the query's cancellation. The query is cancelled through its token or once
// it has run `query_timeout_secs` from the context's creation; operators call
// check_cancelled() between batches, so partition tasks stop at their next batch.
class TaskContext {
 public:
  TaskContext(ConfigOptions config, MemoryPoolPtr pool, std::string session_id = {});
  ~TaskContext();
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  const ConfigOptions& session_config() const { return config_; }
  const MemoryPoolPtr& memory_pool() const { return pool_; }
  // What builders on the threads running this execution charge (null: nothing);
  // a stream's next() and each partition task set it (arrow::BuildChargeScope).
  const arrow::BuildChargePtr& build_charge() const { return build_charge_; }
  const std::string& session_id() const { return session_id_; }
  size_t batch_size() const { return config_.execution.batch_size; }

  // The query's token: cancelling it stops the query; the time limit cancels it too.
  rt::CancellationToken cancellation_token() const;
  // Throws the engine's error once the query is cancelled or past its time limit.
  void check_cancelled() const;
  // Where the query reports how far it has come (batches scanned, rows written), or
  // null when the request that runs it asked for no progress.
  rt::Progress* progress() const;

  // State that operators of this execution share by key, such as a result several
  // plan nodes read: made by `make` on first use, kept while the context lives.
  // They go when the last execution started through collect() or execute_stream()
  // under the context ends (a subquery run per outer row is one inside another).
  std::shared_ptr<void> shared_state(const std::string& key, const std::function<std::shared_ptr<void>()>& make) const;
  void enter_execution() const;
  void leave_execution() const;

  struct Cancellation;
  struct SharedStates;

 private:
  ConfigOptions config_;
  MemoryPoolPtr pool_;
  arrow::BuildChargePtr build_charge_;
  std::string session_id_;
  std::unique_ptr<Cancellation> cancel_;
  std::unique_ptr<SharedStates> shared_;
};
using TaskContextPtr = std::shared_ptr<TaskContext>;

struct Partitioning {
  enum class Kind { RoundRobinBatch, Hash, UnknownPartitioning };
  Kind kind = Kind::UnknownPartitioning;
  size_t count = 1;
  std::vector<PhysicalExprPtr> exprs;  // Hash
  static Partitioning unknown(size_t n) { return {Kind::UnknownPartitioning, n, {}}; }
  static Partitioning round_robin(size_t n) { return {Kind::RoundRobinBatch, n, {}}; }
  static Partitioning hash(std::vector<PhysicalExprPtr> exprs, size_t n) { return {Kind::Hash, n, std::move(exprs)}; }
  size_t partition_count() const { return count; }
  std::string to_string() const;
};

// Whether a plan yields output as it goes, only at the end, or both.
enum class EmissionType { Incremental, Final, Both };
enum class Boundedness { Bounded, Unbounded };
enum class EvaluationType { Lazy, Eager };
enum class SchedulingType { NonCooperative, Cooperative };

struct PhysicalSortExpr;

// What is known about the rows a plan yields: the orderings they satisfy. A plan
// that knows nothing keeps them empty.
struct EquivalenceProperties {
  arrow::SchemaPtr schema;
  std::vector<std::vector<std::shared_ptr<const PhysicalSortExpr>>> orderings;
  EquivalenceProperties() = default;
  explicit EquivalenceProperties(arrow::SchemaPtr s) : schema(std::move(s)) {}
};

struct PlanProperties {
  PlanProperties() = default;
  PlanProperties(EquivalenceProperties eq, Partitioning part, EmissionType emission, Boundedness bounded)
      : eq_properties(std::move(eq)), partitioning(std::move(part)), emission_type(emission), boundedness(bounded) {}

  EquivalenceProperties eq_properties;
  Partitioning partitioning;
  EmissionType emission_type = EmissionType::Incremental;
  Boundedness boundedness = Boundedness::Bounded;
  bool requires_infinite_memory = false;  // for Unbounded
  EvaluationType evaluation_type = EvaluationType::Lazy;
  SchedulingType scheduling_type = SchedulingType::NonCooperative;
  // The order rows come out in within each partition, when known.
  std::vector<std::shared_ptr<const PhysicalSortExpr>> output_ordering;

  size_t output_partition_count() const { return partitioning.count; }
};

enum class DisplayFormatType { Default, Verbose, TreeRender };

class ExecutionPlan;
using ExecutionPlanPtr = std::shared_ptr<const ExecutionPlan>;

class ExecutionPlan : public std::enable_shared_from_this<ExecutionPlan> {
 public:
  virtual ~ExecutionPlan() = default;
  // The operator's name ("FilterExec").
  virtual std::string_view name() const = 0;
  virtual arrow::SchemaPtr schema() const = 0;
  virtual const PlanProperties& properties() const = 0;
  virtual std::vector<ExecutionPlanPtr> children() const = 0;
  virtual ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> children) const = 0;
  // A lazy stream of one output partition.
  virtual SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& context) const = 0;
  // The node's own text: Default and Verbose one line ("FilterExec: a@0 > 1"),
  // TreeRender "key=value" lines for a box.
  virtual std::string fmt_as(DisplayFormatType t) const = 0;
  virtual Statistics statistics() const;
  // Whether the node keeps the order of its input within partitions.
  virtual std::vector<bool> maintains_input_order() const;

  size_t output_partition_count() const { return properties().partitioning.count; }

  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

// A plan as indented text, one node per line.
std::string displayable(const ExecutionPlan& plan, DisplayFormatType t = DisplayFormatType::Default);
// The plan drawn as a tree of boxes.
std::string display_tree(const ExecutionPlan& plan);

// While it lives, `context` is the query the calling thread works for: loops that
// run long within one batch, or outside the streams, check it through
// check_cancelled_here(). Execution streams and partition tasks set it.
class TaskContextScope {
 public:
  explicit TaskContextScope(const TaskContext* context);
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  const TaskContext* saved_;
};

// `input` checking the query's cancellation before each batch it hands on: what an
// operator that consumes its whole input in one loop reads through. Without a
// context, `input` itself.
SendableRecordBatchStream cancellable(SendableRecordBatchStream input, const TaskContextPtr& context);

// Runs every partition (each on its own thread) and gathers all batches.
std::vector<arrow::RecordBatchPtr> collect(const ExecutionPlanPtr& plan, const TaskContextPtr& context);
// One stream over all partitions of a plan.
SendableRecordBatchStream execute_stream(const ExecutionPlanPtr& plan, const TaskContextPtr& context);

}  // namespace engine
