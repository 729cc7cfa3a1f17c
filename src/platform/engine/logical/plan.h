#pragma once

// Logical plans: immutable trees of relational operators shared through
// LogicalPlanPtr. Each node carries its output schema.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/logical/expr.h"

namespace engine {

class TableProvider;
struct ExecutionPlanDisplay;

enum class PlanKind {
  TableScan,
  Projection,
  Filter,
  Aggregate,
  Sort,
  Limit,
  Join,
  CrossJoin,
  Union,
  Values,
  SubqueryAlias,
  Window,
  Distinct,
  EmptyRelation,
  Dml,
  Ddl,
  Explain,
  Analyze,
  Extension,
  // WITH RECURSIVE: inputs are the static term and the recursive term; the latter
  // reads the rows of the previous round through a scan of the work table (source).
  RecursiveQuery,
  // A WITH query read by more than one reference: every node with the same
  // shared_id stands for one result, computed once per execution and read by each.
  SharedResult,
};

enum class JoinType { Inner, Left, Right, Full, LeftSemi, LeftAnti, RightSemi, RightAnti, LeftMark };
const char* join_type_name(JoinType t);
enum class JoinConstraint { On, Using };

enum class DmlOp { InsertAppend, InsertOverwrite, InsertReplace, Update, Delete, Truncate };
const char* dml_op_name(DmlOp op);

enum class DdlKind { CreateMemoryTable, CreateView, CreateCatalogSchema, DropTable, DropView, DropSchema };

// A plan node the engine does not know, contributed by an embedding program. The
// physical planner turns it into an execution plan through an ExtensionPlanner.
class UserDefinedLogicalNode {
 public:
  virtual ~UserDefinedLogicalNode() = default;
  virtual std::string name() const = 0;
  virtual std::vector<LogicalPlanPtr> inputs() const = 0;
  virtual DFSchemaPtr schema() const = 0;
  virtual std::vector<ExprPtr> expressions() const { return {}; }
  // One line for EXPLAIN, such as "TopK: k=3".
  virtual std::string fmt_for_explain() const = 0;
  virtual std::shared_ptr<const UserDefinedLogicalNode> with_exprs_and_inputs(
      std::vector<ExprPtr> exprs, std::vector<LogicalPlanPtr> inputs) const = 0;
};

struct LogicalPlan {
  PlanKind kind = PlanKind::EmptyRelation;
  DFSchemaPtr schema;
  std::vector<LogicalPlanPtr> inputs;

  // TableScan
  std::string table_name;  // the reference as resolved ("t", "s.t", "c.s.t")
  std::shared_ptr<const TableProvider> source;
  std::optional<std::vector<int>> projection;
  std::vector<ExprPtr> filters;  // pushed to the provider
  std::optional<size_t> fetch;   // TableScan, Sort, Limit
  // Projection, Values row expressions, Aggregate group expressions, Window exprs
  std::vector<ExprPtr> exprs;
  // Filter predicate; Join residual filter
  ExprPtr predicate;
  // Aggregate
  std::vector<ExprPtr> aggr_exprs;
  // Sort
  std::vector<SortExpr> sort_exprs;
  // Limit
  size_t skip = 0;
  // Join
  JoinType join_type = JoinType::Inner;
  JoinConstraint join_constraint = JoinConstraint::On;
  std::vector<std::pair<ExprPtr, ExprPtr>> on;
  bool null_equals_null = false;
  // Values rows
  std::vector<std::vector<ExprPtr>> rows;
  // SubqueryAlias
  std::string alias;
  // EmptyRelation
  bool produce_one_row = false;
  // RecursiveQuery: UNION rather than UNION ALL (alias holds the query's name and
  // source the work table its recursive term scans)
  bool is_distinct = false;
  // SharedResult: which result (alias holds the WITH query's name)
  uint64_t shared_id = 0;
  // Dml / Ddl
  DmlOp dml_op = DmlOp::InsertAppend;
  DdlKind ddl_kind = DdlKind::CreateMemoryTable;
  std::string object_name;  // target table / view / schema
  bool if_not_exists = false;
  bool if_exists = false;
  bool or_replace = false;
  bool cascade = false;
  std::string definition;  // view SQL text
  // Explain
  bool verbose = false;
  bool analyze = false;
  // Extension
  std::shared_ptr<const UserDefinedLogicalNode> node;

  // Display: one node per line, indented by depth ("Projection: t.a\n  Filter: ...").
  std::string display_indent() const;
  // As display_indent, with each node's schema.
  std::string display_indent_schema() const;
  // The one-line description of this node alone.
  std::string describe() const;
  // The node with new inputs (schema recomputed where it depends on them).
  LogicalPlanPtr with_new_inputs(std::vector<LogicalPlanPtr> inputs) const;
  // Every expression the node holds (for rewriting).
  std::vector<ExprPtr> expressions() const;
};

using LogicalPlanPtr = std::shared_ptr<const LogicalPlan>;

// Rewrites of plan trees; f returns a replacement or null to keep the node.
struct TransformedPlan {
  LogicalPlanPtr plan;
  bool changed = false;
};
TransformedPlan transform_plan_up(const LogicalPlanPtr& p,
                                  const std::function<LogicalPlanPtr(const LogicalPlanPtr&)>& f);
TransformedPlan transform_plan_down(const LogicalPlanPtr& p,
                                    const std::function<LogicalPlanPtr(const LogicalPlanPtr&)>& f);
// Rewrites the expressions of one node (not its inputs) with f; the schema is
// recomputed, and the columns of a projection, aggregation or window node keep
// their names.
LogicalPlanPtr map_plan_expressions(const LogicalPlanPtr& p, const std::function<ExprPtr(const ExprPtr&)>& f,
                                    bool* changed);
// `after`, aliased to the output name `before` had where the rewrite changed it.
ExprPtr keep_output_name(const ExprPtr& before, const ExprPtr& after);

// Constructors that compute schemas and check their inputs.
LogicalPlanPtr make_projection(LogicalPlanPtr input, std::vector<ExprPtr> exprs);
LogicalPlanPtr make_filter(LogicalPlanPtr input, ExprPtr predicate);
LogicalPlanPtr make_aggregate(LogicalPlanPtr input, std::vector<ExprPtr> group_exprs, std::vector<ExprPtr> aggr_exprs);
LogicalPlanPtr make_sort(LogicalPlanPtr input, std::vector<SortExpr> exprs, std::optional<size_t> fetch = std::nullopt);
// More rows than any result holds: a LIMIT of at least this many is no limit, and
// limits and top-k sorts are pushed down only below it (counts stay in range).
inline constexpr size_t kUnlimitedRows = size_t{1} << 62;
LogicalPlanPtr make_limit(LogicalPlanPtr input, size_t skip, std::optional<size_t> fetch);
LogicalPlanPtr make_join(LogicalPlanPtr left, LogicalPlanPtr right, JoinType type,
                         std::vector<std::pair<ExprPtr, ExprPtr>> on, ExprPtr filter, bool null_equals_null = false);
LogicalPlanPtr make_cross_join(LogicalPlanPtr left, LogicalPlanPtr right);
LogicalPlanPtr make_union(std::vector<LogicalPlanPtr> inputs);
LogicalPlanPtr make_values(std::vector<std::vector<ExprPtr>> rows);
LogicalPlanPtr make_subquery_alias(LogicalPlanPtr input, std::string alias);
LogicalPlanPtr make_distinct(LogicalPlanPtr input);
LogicalPlanPtr make_window(LogicalPlanPtr input, std::vector<ExprPtr> window_exprs);
LogicalPlanPtr make_empty_relation(bool produce_one_row, DFSchemaPtr schema = nullptr);
LogicalPlanPtr make_table_scan(std::string table_name, std::shared_ptr<const TableProvider> source,
                               std::optional<std::vector<int>> projection = std::nullopt,
                               std::vector<ExprPtr> filters = {}, std::optional<size_t> fetch = std::nullopt);
LogicalPlanPtr make_extension(std::shared_ptr<const UserDefinedLogicalNode> node);
// Column names and types come from the static term; the recursive term must yield
// the same types. A column is nullable when either term's is.
LogicalPlanPtr make_recursive_query(std::string name, LogicalPlanPtr static_term, LogicalPlanPtr recursive_term,
                                    bool is_distinct, std::shared_ptr<const TableProvider> work_table);

// A reference to the result of `input` that every SharedResult node with the same
// id shares; a new id is taken when `id` is 0. Nodes with one id must have
// equivalent inputs: whichever runs first computes the rows for all.
LogicalPlanPtr make_shared_result(LogicalPlanPtr input, std::string name, uint64_t id = 0);

// The join output schema for a join type.
DFSchemaPtr join_schema(const DFSchema& left, const DFSchema& right, JoinType type);

// Builder over the constructors above.
class LogicalPlanBuilder {
 public:
  explicit LogicalPlanBuilder(LogicalPlanPtr plan) : plan_(std::move(plan)) {}
  static LogicalPlanBuilder scan(std::string table_name, std::shared_ptr<const TableProvider> source,
                                 std::optional<std::vector<int>> projection = std::nullopt);
  static LogicalPlanBuilder values(std::vector<std::vector<ExprPtr>> rows);
  static LogicalPlanBuilder empty(bool produce_one_row);

  LogicalPlanBuilder& project(std::vector<ExprPtr> exprs);
  LogicalPlanBuilder& filter(ExprPtr predicate);
  LogicalPlanBuilder& aggregate(std::vector<ExprPtr> group_exprs, std::vector<ExprPtr> aggr_exprs);
  LogicalPlanBuilder& sort(std::vector<SortExpr> exprs);
  LogicalPlanBuilder& limit(size_t skip, std::optional<size_t> fetch);
  LogicalPlanBuilder& join(LogicalPlanPtr right, JoinType type, std::vector<std::pair<ExprPtr, ExprPtr>> on,
                           ExprPtr filter = nullptr);
  LogicalPlanBuilder& cross_join(LogicalPlanPtr right);
  LogicalPlanBuilder& union_all(LogicalPlanPtr other);
  LogicalPlanBuilder& union_distinct(LogicalPlanPtr other);
  LogicalPlanBuilder& distinct();
  LogicalPlanBuilder& alias(std::string name);
  LogicalPlanPtr build() const { return plan_; }

 private:
  LogicalPlanPtr plan_;
};

}  // namespace engine
