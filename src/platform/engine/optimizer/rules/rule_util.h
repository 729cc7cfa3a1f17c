#pragma once

// What the optimizer's rules share: helpers over plans and expressions, and the row
// estimates the rules that weigh plans use. Internal to the optimizer.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/engine/optimizer/optimizer.h"

namespace engine::rule_util {

// Keeps an output column's name when a rewrite changed an expression's text.
ExprPtr keep_name(const ExprPtr& before, const ExprPtr& after);

// Applies f to every expression of a node, restoring output names.
LogicalPlanPtr rewrite_node_exprs(const LogicalPlanPtr& p, const std::function<ExprPtr(const ExprPtr&)>& f,
                                  bool* changed);

// Rewrites the plans held by subquery expressions.
ExprPtr map_subqueries(const ExprPtr& e, const std::function<LogicalPlanPtr(const LogicalPlanPtr&)>& f);

// Whether an expression holds a subquery anywhere.
bool has_subquery(const ExprPtr& e);

// The branches of an OR chain (the expression itself when it is no OR).
std::vector<ExprPtr> split_disjunction(const ExprPtr& e);

// Whether every column an expression reads is one of `s`.
bool refers_only_to(const ExprPtr& e, const DFSchema& s);

// Replaces columns of `from` by the expressions at the same position of `to`.
ExprPtr replace_columns(const ExprPtr& e, const DFSchema& from, const std::vector<ExprPtr>& to);

// `input` filtered by the conjunction of `terms` (the input itself for none).
LogicalPlanPtr add_filter(const LogicalPlanPtr& input, const std::vector<ExprPtr>& terms);

// The positions of every column of `s`.
std::set<size_t> all_of(const DFSchema& s);

// An inner join (not null-equal) or a cross join: a link of a chain of inner joins.
bool is_inner_chain_node(const LogicalPlan& p);
// A projection of plain columns over an inner join: flatten_inner looks through it
// (the columns it drops are dropped again after the chain is rebuilt).
bool is_chain_projection(const LogicalPlan& p);

// The inputs of the inner join chain at `p` and its join conditions as terms.
void flatten_inner(const LogicalPlanPtr& p, std::vector<LogicalPlanPtr>& leaves, std::vector<ExprPtr>& conds);

// ---- row estimates

// What an estimate is where nothing is known.
inline constexpr double kUnknownRows = 1e9;

// The rows a plan is estimated to yield.
double estimate_rows(const LogicalPlan& p);
// The distinct values of output column `i` of a plan, traced through filters,
// projections and aliases down to a table column (unknown through anything else),
// at most the plan's estimated rows.
std::optional<double> estimate_distinct(const LogicalPlan& p, size_t i);

// While one lives on a thread, estimates are remembered by plan node: estimates of
// joins ask for those of their inputs many times over.
class RowEstimates {
 public:
  RowEstimates();
  ~RowEstimates();
  RowEstimates(const RowEstimates&) = delete;
  RowEstimates& operator=(const RowEstimates&) = delete;

 private:
  bool owner_;
  std::map<const LogicalPlan*, double> memo_;
};

}  // namespace engine::rule_util
