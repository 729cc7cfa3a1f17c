#pragma once

// Subqueries that refer to the rows of an enclosing query and that no rewrite turns
// into a join (LATERAL subqueries, correlation below a GROUP BY, a LIMIT or two query
// levels out, correlated subqueries in join conditions): the subquery runs once for
// each distinct combination of the outer values it reads, with those values put in
// as constants, and its rows are joined to the outer rows that have them.

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/logical/plan.h"
#include "platform/engine/optimizer/optimizer.h"

namespace engine {

class SessionState;
class TableFunctionImpl;

enum class DependentJoinKind {
  Inner,   // each outer row with each of its subquery rows
  Left,    // as Inner, an outer row without subquery rows once with NULLs
  Single,  // each outer row with the subquery's one value (NULL without rows; more is an error)
};

class DependentJoinNode final : public UserDefinedLogicalNode {
 public:
  // `keys`: the outer columns the subquery reads (as outer references), each a
  // column of `input`. Single keeps only the subquery's first column, named
  // "__value" under `alias`.
  DependentJoinNode(LogicalPlanPtr input, LogicalPlanPtr subquery, DependentJoinKind kind, std::vector<Column> keys,
                    std::string alias);
  std::string name() const override { return "DependentJoin"; }
  std::vector<LogicalPlanPtr> inputs() const override { return {input_}; }
  DFSchemaPtr schema() const override { return schema_; }
  std::string fmt_for_explain() const override;
  std::shared_ptr<const UserDefinedLogicalNode> with_exprs_and_inputs(std::vector<ExprPtr> exprs,
                                                                      std::vector<LogicalPlanPtr> in) const override;

  const LogicalPlanPtr& subquery() const { return subquery_; }
  DependentJoinKind kind() const { return kind_; }
  const std::vector<Column>& keys() const { return keys_; }
  const std::string& alias() const { return alias_; }

 private:
  LogicalPlanPtr input_;
  LogicalPlanPtr subquery_;
  DependentJoinKind kind_;
  std::vector<Column> keys_;
  std::string alias_;
  DFSchemaPtr schema_;
};

// A table function in FROM whose arguments read columns of the FROM items before it
// (as outer references): it stands in a dependent join's subquery and turns into a
// scan of the function's rows once the outer values are put in.
class TableFunctionCallNode final : public UserDefinedLogicalNode {
 public:
  TableFunctionCallNode(std::string function, std::shared_ptr<const TableFunctionImpl> fn, std::vector<ExprPtr> args,
                        DFSchemaPtr schema);
  std::string name() const override { return "TableFunctionCall"; }
  std::vector<LogicalPlanPtr> inputs() const override { return {}; }
  DFSchemaPtr schema() const override { return schema_; }
  std::vector<ExprPtr> expressions() const override { return args_; }
  std::string fmt_for_explain() const override;
  std::shared_ptr<const UserDefinedLogicalNode> with_exprs_and_inputs(std::vector<ExprPtr> exprs,
                                                                      std::vector<LogicalPlanPtr> in) const override;
  // The scan of the function's rows for constant arguments.
  LogicalPlanPtr scan(const std::vector<ExprPtr>& args) const;
  const std::string& function() const { return function_; }

 private:
  std::string function_;
  std::shared_ptr<const TableFunctionImpl> fn_;
  std::vector<ExprPtr> args_;
  DFSchemaPtr schema_;
};

// The call of table function `fn` (named `function`) with arguments that read outer
// columns; its columns are those of the function's rows for arguments of the same types.
LogicalPlanPtr make_table_function_call(const std::string& function, std::shared_ptr<const TableFunctionImpl> fn,
                                        std::vector<ExprPtr> args);

// `left` joined with a subquery that reads its columns; a plain join's plan is the
// caller's when it reads none (null then).
LogicalPlanPtr make_dependent_join(const LogicalPlanPtr& left, const LogicalPlanPtr& subquery,
                                   DependentJoinKind kind);

// The rewrite of subquery expressions (scalar, EXISTS, IN) left in filters,
// projections, sorts and inner join conditions after decorrelation.
OptimizerRulePtr make_dependent_join_rule();

// The execution plan of a node over its planned input.
ExecutionPlanPtr plan_dependent_join(const DependentJoinNode& node, ExecutionPlanPtr input,
                                     const SessionState& state);

}  // namespace engine
