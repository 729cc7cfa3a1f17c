#pragma once

// Sessions: the registries (catalogs, functions, rules, extension planners), the
// configuration, and the path from SQL text to record batches:
//   SQL -> logical plan -> analyzer -> optimizer -> physical plan -> streams.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/config.h"
#include "platform/engine/common/memory_pool.h"
#include "platform/engine/functions/udf.h"

namespace engine::sql {
struct CreateTableStmt;
struct CopyStmt;
struct SetVariableStmt;
}  // namespace engine::sql
#include "platform/engine/logical/plan.h"
#include "platform/engine/optimizer/optimizer.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/plan.h"

namespace engine::sql {
struct Statement;
}

namespace engine {

// What table providers see while a query is planned.
class Session {
 public:
  virtual ~Session() = default;
  virtual const std::string& session_id() const = 0;
  virtual const ConfigOptions& config() const = 0;
  virtual PhysicalExprPtr create_physical_expr(const ExprPtr& expr, const DFSchema& schema) const = 0;
  virtual TaskContextPtr task_ctx() const = 0;
};

class PhysicalPlanner;

// Turns Extension logical nodes into execution plans; returns null for nodes it
// does not know.
class ExtensionPlanner {
 public:
  virtual ~ExtensionPlanner() = default;
  virtual ExecutionPlanPtr plan_extension(const PhysicalPlanner& planner, const UserDefinedLogicalNode& node,
                                          const std::vector<LogicalPlanPtr>& logical_inputs,
                                          const std::vector<ExecutionPlanPtr>& physical_inputs,
                                          const Session& session) const = 0;
};
using ExtensionPlannerPtr = std::shared_ptr<const ExtensionPlanner>;

class SessionState;

class PhysicalPlanner {
 public:
  explicit PhysicalPlanner(const SessionState& state) : state_(state) {}
  // Plans an optimized logical plan.
  ExecutionPlanPtr create_physical_plan(const LogicalPlanPtr& plan) const;
  PhysicalExprPtr create_physical_expr(const ExprPtr& expr, const DFSchema& schema) const;

 private:
  const SessionState& state_;
};

class SessionState final : public Session, public std::enable_shared_from_this<SessionState> {
 public:
  explicit SessionState(ConfigOptions config = {}, MemoryPoolPtr pool = nullptr);

  const std::string& session_id() const override { return session_id_; }
  const ConfigOptions& config() const override { return config_; }
  ConfigOptions& config_mut() { return config_; }
  PhysicalExprPtr create_physical_expr(const ExprPtr& expr, const DFSchema& schema) const override;
  TaskContextPtr task_ctx() const override;
  const MemoryPoolPtr& memory_pool() const { return pool_; }

  // Catalogs.
  const CatalogProviderListPtr& catalog_list() const { return catalogs_; }
  // Resolves "t", "s.t" or "c.s.t" against the defaults: (catalog, schema, table).
  std::tuple<std::string, std::string, std::string> resolve_table_ref(std::string_view name) const;
  SchemaProviderPtr schema_for_ref(std::string_view name, bool create) const;
  // The provider of a table or view, null when absent (information_schema included
  // when enabled).
  TableProviderPtr table_provider(std::string_view name) const;

  // Functions.
  void register_udf(std::shared_ptr<const ScalarUDF> f);
  void register_udaf(std::shared_ptr<const AggregateUDF> f);
  void register_udwf(std::shared_ptr<const WindowUDF> f);
  void register_udtf(const std::string& name, std::shared_ptr<const TableFunctionImpl> f);
  std::shared_ptr<const ScalarUDF> scalar_function(const std::string& name) const;
  std::shared_ptr<const AggregateUDF> aggregate_function(const std::string& name) const;
  std::shared_ptr<const WindowUDF> window_function(const std::string& name) const;
  std::shared_ptr<const TableFunctionImpl> table_function(const std::string& name) const;

  // Rules and planners.
  void add_analyzer_rule(AnalyzerRulePtr r) { analyzer_rules_.push_back(std::move(r)); }
  void add_optimizer_rule(OptimizerRulePtr r) { optimizer_rules_.push_back(std::move(r)); }
  void add_physical_optimizer_rule(PhysicalOptimizerRulePtr r) { physical_rules_.push_back(std::move(r)); }
  void add_extension_planner(ExtensionPlannerPtr p) { extension_planners_.push_back(std::move(p)); }
  const std::vector<AnalyzerRulePtr>& analyzer_rules() const { return analyzer_rules_; }
  const std::vector<OptimizerRulePtr>& optimizer_rules() const { return optimizer_rules_; }
  const std::vector<PhysicalOptimizerRulePtr>& physical_optimizer_rules() const { return physical_rules_; }
  const std::vector<ExtensionPlannerPtr>& extension_planners() const { return extension_planners_; }
  void set_optimizer_rules(std::vector<OptimizerRulePtr> r) { optimizer_rules_ = std::move(r); }
  void set_physical_optimizer_rules(std::vector<PhysicalOptimizerRulePtr> r) { physical_rules_ = std::move(r); }

  // SQL text (one statement) to a logical plan, unoptimized.
  LogicalPlanPtr create_logical_plan(std::string_view sql) const;
  LogicalPlanPtr statement_to_plan(const sql::Statement& statement) const;
  // The analyzer alone.
  LogicalPlanPtr analyze(const LogicalPlanPtr& plan) const;
  // Analyzer then optimizer.
  LogicalPlanPtr optimize(const LogicalPlanPtr& plan) const;
  // Optimizes, plans and runs the physical optimizer.
  ExecutionPlanPtr create_physical_plan(const LogicalPlanPtr& plan) const;
  // Plans a plan optimize() returned and runs the physical optimizer.
  ExecutionPlanPtr create_physical_plan_of_optimized(const LogicalPlanPtr& optimized) const;
  // Calls `f` with each scalar, aggregate and window function registered now.
  void for_each_function(const std::function<void(const void*)>& f) const;

 private:
  std::string session_id_;
  ConfigOptions config_;
  MemoryPoolPtr pool_;
  CatalogProviderListPtr catalogs_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ScalarUDF>> scalar_fns_;
  std::map<std::string, std::shared_ptr<const AggregateUDF>> aggregate_fns_;
  std::map<std::string, std::shared_ptr<const WindowUDF>> window_fns_;
  std::map<std::string, std::shared_ptr<const TableFunctionImpl>> table_fns_;
  std::vector<AnalyzerRulePtr> analyzer_rules_;
  std::vector<OptimizerRulePtr> optimizer_rules_;
  std::vector<PhysicalOptimizerRulePtr> physical_rules_;
  std::vector<ExtensionPlannerPtr> extension_planners_;
};
using SessionStatePtr = std::shared_ptr<SessionState>;

// A logical plan bound to a session; nothing runs until it is collected or
// streamed.
class DataFrame {
 public:
  DataFrame(SessionStatePtr state, LogicalPlanPtr plan) : state_(std::move(state)), plan_(std::move(plan)) {}
  const LogicalPlanPtr& logical_plan() const { return plan_; }
  const DFSchema& schema() const { return *plan_->schema; }
  ExecutionPlanPtr create_physical_plan() const;
  std::vector<arrow::RecordBatchPtr> collect() const;
  SendableRecordBatchStream execute_stream() const;
  // The rows as an ASCII table.
  std::string to_string() const;

 private:
  SessionStatePtr state_;
  LogicalPlanPtr plan_;
};

class SessionContext {
 public:
  SessionContext();
  explicit SessionContext(ConfigOptions config, MemoryPoolPtr pool = nullptr);
  explicit SessionContext(SessionStatePtr state) : state_(std::move(state)) {}

  // Plans one statement. Queries stay lazy; DDL and DML of memory tables, SET and
  // the like are carried out at once (the result then holds their output rows).
  DataFrame sql(std::string_view sql) const;
  // Runs one parsed statement as sql() runs the statement of its text.
  DataFrame execute_statement(const sql::Statement& statement) const;
  DataFrame execute_logical_plan(const LogicalPlanPtr& plan) const;

  // Registers a table under "t", "s.t" or "c.s.t"; returns the provider it replaced.
  TableProviderPtr register_table(std::string_view name, TableProviderPtr table) const;
  TableProviderPtr deregister_table(std::string_view name) const;
  // A one-partition memory table of one batch.
  TableProviderPtr register_batch(std::string_view name, arrow::RecordBatchPtr batch) const;
  TableProviderPtr table_provider(std::string_view name) const;
  bool table_exist(std::string_view name) const { return table_provider(name) != nullptr; }
  DataFrame table(std::string_view name) const;

  CatalogProviderPtr catalog(const std::string& name) const;
  CatalogProviderPtr register_catalog(const std::string& name, CatalogProviderPtr catalog) const;
  std::vector<std::string> catalog_names() const;

  void register_udf(std::shared_ptr<const ScalarUDF> f) const { state_->register_udf(std::move(f)); }
  void register_udaf(std::shared_ptr<const AggregateUDF> f) const { state_->register_udaf(std::move(f)); }
  void register_udtf(const std::string& name, std::shared_ptr<const TableFunctionImpl> f) const {
    state_->register_udtf(name, std::move(f));
  }

  const SessionStatePtr& state() const { return state_; }
  TaskContextPtr task_ctx() const { return state_->task_ctx(); }

 private:
  DataFrame create_external_table(const sql::CreateTableStmt& ct) const;
  DataFrame copy_to(const sql::CopyStmt& cp) const;

  SessionStatePtr state_;
};

// The option key (lower-cased) and value text a SET statement assigns.
std::pair<std::string, std::string> set_assignment(const sql::SetVariableStmt& set);

// Rows of batches as an ASCII table (the usual +---+ form).
std::string pretty_format_batches(const std::vector<arrow::RecordBatchPtr>& batches);

}  // namespace engine
