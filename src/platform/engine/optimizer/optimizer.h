#pragma once

// Rules over plans: the analyzer's (run on its own or before the optimizer), the
// logical optimizer's and the physical optimizer's. Each has a name that plans
// and errors mention.

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/common/config.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/physical/plan.h"

namespace engine {

// A rewrite of logical plans run before the optimizer (name resolution checks,
// type coercion). The result must be a valid plan.
class AnalyzerRule {
 public:
  virtual ~AnalyzerRule() = default;
  virtual std::string name() const = 0;
  virtual LogicalPlanPtr analyze(const LogicalPlanPtr& plan, const ConfigOptions& config) const = 0;
};
using AnalyzerRulePtr = std::shared_ptr<const AnalyzerRule>;

class OptimizerRule {
 public:
  virtual ~OptimizerRule() = default;
  virtual std::string name() const = 0;
  virtual TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions& config) const = 0;
};
using OptimizerRulePtr = std::shared_ptr<const OptimizerRule>;

class PhysicalOptimizerRule {
 public:
  virtual ~PhysicalOptimizerRule() = default;
  virtual std::string name() const = 0;
  virtual ExecutionPlanPtr optimize(const ExecutionPlanPtr& plan, const ConfigOptions& config) const = 0;
};
using PhysicalOptimizerRulePtr = std::shared_ptr<const PhysicalOptimizerRule>;

// The analyzer's rules, in order: type coercion and the checks.
std::vector<AnalyzerRulePtr> default_analyzer_rules();
// The optimizer's rules, in order.
std::vector<OptimizerRulePtr> default_optimizer_rules();
std::vector<PhysicalOptimizerRulePtr> default_physical_optimizer_rules();

// Runs analyzer rules in order; a failure names the rule ("type_coercion\ncaused by\n...").
LogicalPlanPtr run_analyzer(const LogicalPlanPtr& plan, const std::vector<AnalyzerRulePtr>& rules,
                            const ConfigOptions& config);
// Runs optimizer rules in passes until nothing changes (at most max_passes).
LogicalPlanPtr run_optimizer(const LogicalPlanPtr& plan, const std::vector<OptimizerRulePtr>& rules,
                             const ConfigOptions& config);

// The outer columns a subquery plan reads, at any depth, that none of its own
// levels provides; in first-seen order, each once.
std::vector<Column> free_outer_references(const LogicalPlanPtr& subquery);

// Passes its input through and fails when it has more than one row: the guard of
// an uncorrelated scalar subquery turned into a join.
class EnforceSingleRowNode final : public UserDefinedLogicalNode {
 public:
  explicit EnforceSingleRowNode(LogicalPlanPtr input) : input_(std::move(input)) {}
  std::string name() const override { return "EnforceSingleRow"; }
  std::vector<LogicalPlanPtr> inputs() const override { return {input_}; }
  DFSchemaPtr schema() const override { return input_->schema; }
  std::string fmt_for_explain() const override { return "EnforceSingleRow"; }
  std::shared_ptr<const UserDefinedLogicalNode> with_exprs_and_inputs(std::vector<ExprPtr>,
                                                                      std::vector<LogicalPlanPtr> in) const override {
    return std::make_shared<EnforceSingleRowNode>(in.at(0));
  }

 private:
  LogicalPlanPtr input_;
};

// The rules, one file each under rules/, in the order the optimizer runs them.
// The analyzer's type coercion.
AnalyzerRulePtr make_type_coercion();
// Constant folding and Boolean simplification.
OptimizerRulePtr make_simplify_expressions();
// EXISTS and IN subqueries as semi, anti and mark joins.
OptimizerRulePtr make_decorrelate_predicate_subquery();
// Scalar subqueries as left joins.
OptimizerRulePtr make_scalar_subquery_to_join();
// Filters moved towards the scans.
OptimizerRulePtr make_push_down_filter();
// Inner join chains in the cheapest estimated order.
OptimizerRulePtr make_join_reorder();
// Groupings computed in part below inner joins.
OptimizerRulePtr make_eager_aggregation();
// Groupings reduced to the keys a join can meet.
OptimizerRulePtr make_reduce_groupings_by_join_keys();
// Limits moved towards the scans.
OptimizerRulePtr make_push_down_limit();
// Columns no node above uses left out.
OptimizerRulePtr make_optimize_projections();

// Computes expressions a node uses more than once in a projection below it, under
// "__common_expr_<n>" names.
OptimizerRulePtr make_common_subexpr_eliminate();
// Whether a column is one of those the rule above introduced.
bool is_common_expr_column(const Column& c);

// Folds constant sub-expressions and simplifies Boolean logic.
ExprPtr simplify_expr(const ExprPtr& e);
// As above, with the types of the columns of `input` known: constant CASE
// conditions, coalesce and nullif of constants and strict operators over NULL
// become the values they stand for.
ExprPtr simplify_expr(const ExprPtr& e, const DFSchema& input);

// Whether a condition is never TRUE whatever its columns hold: a constant FALSE or
// NULL, an AND with such a side, an OR of such sides, a BETWEEN with a NULL operand
// (NULL or FALSE whichever the others are). A filter or join condition of this kind
// keeps no row.
bool cannot_be_true(const Expr& condition);

// The rows a plan is estimated to yield (filter selectivities, distinct counts of
// join keys); a large number where nothing is known.
double estimate_plan_rows(const LogicalPlan& plan);

}  // namespace engine
