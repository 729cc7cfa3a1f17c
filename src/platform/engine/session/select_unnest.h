#pragma once

// unnest(list) in a select list, as PostgreSQL runs set-returning functions there:
// each input row gives as many rows as its longest list; the calls of one select
// list side by side are zipped, the shorter lists padded with NULL; a row whose
// lists are all NULL or empty gives none. The other select items repeat per row.

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/logical/plan.h"
#include "platform/engine/physical/plan.h"

namespace engine {

class UnnestSelectNode final : public UserDefinedLogicalNode {
 public:
  // `lists`: columns of `input` holding the lists (or NULLs); `names`: the output
  // column of each one's elements, after the input's columns.
  UnnestSelectNode(LogicalPlanPtr input, std::vector<Column> lists, std::vector<std::string> names);
  std::string name() const override { return "UnnestSelect"; }
  std::vector<LogicalPlanPtr> inputs() const override { return {input_}; }
  DFSchemaPtr schema() const override { return schema_; }
  std::vector<ExprPtr> expressions() const override;
  std::string fmt_for_explain() const override;
  std::shared_ptr<const UserDefinedLogicalNode> with_exprs_and_inputs(std::vector<ExprPtr> exprs,
                                                                      std::vector<LogicalPlanPtr> in) const override;

  const std::vector<Column>& lists() const { return lists_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  LogicalPlanPtr input_;
  std::vector<Column> lists_;
  std::vector<std::string> names_;
  DFSchemaPtr schema_;
};

// The execution plan of the node over its planned input.
ExecutionPlanPtr plan_unnest_select(const UnnestSelectNode& node, ExecutionPlanPtr input);

}  // namespace engine
