#pragma once

// Recursive queries (WITH RECURSIVE): the static term runs once, then the recursive
// term runs again and again over the rows the previous round produced (the work
// table) until a round produces none.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/physical/base_exec.h"

namespace engine {

// The rows the recursive term reads in one round. Shared by the query that fills it
// and the scans that read it; reading does not consume the rows.
class WorkTable {
 public:
  void set(std::vector<arrow::RecordBatchPtr> batches);
  std::vector<arrow::RecordBatchPtr> batches() const;

 private:
  mutable std::mutex mu_;
  std::vector<arrow::RecordBatchPtr> batches_;
};

// The recursive term's reference to its own query, planned as a table scan. Each
// provider has an id that ties its scans to the recursive query that feeds them.
class WorkTableProvider final : public TableProvider {
 public:
  WorkTableProvider(std::string name, arrow::SchemaPtr schema);
  arrow::SchemaPtr schema() const override { return schema_; }
  TableType table_type() const override { return TableType::Temporary; }
  ExecutionPlanPtr scan(const Session& state, const std::optional<std::vector<int>>& projection,
                        const std::vector<ExprPtr>& filters, std::optional<size_t> limit) const override;
  const std::string& name() const { return name_; }
  uint64_t id() const { return id_; }

 private:
  std::string name_;
  arrow::SchemaPtr schema_;
  uint64_t id_;
};

// Reads the work table of the enclosing RecursiveQueryExec (one partition). Built
// unbound; the recursive query binds a copy to its work table when it runs.
class WorkTableExec final : public BaseExec {
 public:
  WorkTableExec(std::string name, uint64_t id, arrow::SchemaPtr table_schema, std::optional<std::vector<int>> projection,
                std::optional<size_t> limit, std::shared_ptr<WorkTable> table = nullptr);
  std::string_view name() const override { return "WorkTableExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  uint64_t id() const { return id_; }
  // A copy reading `table`.
  ExecutionPlanPtr bind(std::shared_ptr<WorkTable> table) const;

 private:
  std::string name_;
  uint64_t id_;
  arrow::SchemaPtr table_schema_;
  std::optional<std::vector<int>> projection_;
  std::optional<size_t> limit_;
  std::shared_ptr<WorkTable> table_;
};

// Yields the static term's rows, then each round of the recursive term's rows, one
// partition. With is_distinct (UNION) a row already yielded is dropped and not fed
// back. Rows held for the next round are accounted in the task's memory pool.
class RecursiveQueryExec final : public BaseExec {
 public:
  RecursiveQueryExec(std::string name, uint64_t work_table_id, ExecutionPlanPtr static_term,
                     ExecutionPlanPtr recursive_term, bool is_distinct, arrow::SchemaPtr schema);
  std::string_view name() const override { return "RecursiveQueryExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {static_term_, recursive_term_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override;
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override;
  std::string fmt_as(DisplayFormatType t) const override;
  bool is_distinct() const { return is_distinct_; }

 private:
  std::string name_;
  uint64_t work_table_id_;
  ExecutionPlanPtr static_term_;
  ExecutionPlanPtr recursive_term_;
  bool is_distinct_;
};

// The plan with every WorkTableExec of the given id bound to `table`; the other
// nodes are rebuilt so that no run state is shared between rounds.
ExecutionPlanPtr bind_work_table(const ExecutionPlanPtr& plan, uint64_t id, const std::shared_ptr<WorkTable>& table);

}  // namespace engine
