// The optimizer's rules and the loops that run them. Each rule has a file of its own
// under rules/; they are compiled here as one unit, as they share nearly all their
// headers (one unit costs the build what the single file of rules did).

#include "platform/engine/common/cancel.h"

#include "platform/engine/optimizer/rules/rule_util.cpp"
#include "platform/engine/optimizer/rules/row_estimates.cpp"
#include "platform/engine/optimizer/rules/type_coercion.cpp"
#include "platform/engine/optimizer/rules/simplify_expressions.cpp"
#include "platform/engine/optimizer/rules/push_down_filter.cpp"
#include "platform/engine/optimizer/rules/push_down_limit.cpp"
#include "platform/engine/optimizer/rules/decorrelate_subqueries.cpp"
#include "platform/engine/optimizer/rules/optimize_projections.cpp"
#include "platform/engine/optimizer/rules/join_reorder.cpp"
#include "platform/engine/optimizer/rules/eager_aggregation.cpp"
#include "platform/engine/optimizer/rules/reduce_groupings_by_join_keys.cpp"

namespace engine {

std::vector<AnalyzerRulePtr> default_analyzer_rules() { return {make_type_coercion()}; }

std::vector<OptimizerRulePtr> default_optimizer_rules() {
  return {make_simplify_expressions(), make_decorrelate_predicate_subquery(),
          make_scalar_subquery_to_join(), make_push_down_filter(),
          make_join_reorder(), make_eager_aggregation(),
          make_reduce_groupings_by_join_keys(), make_push_down_limit(),
          make_common_subexpr_eliminate(), make_optimize_projections()};
}

std::vector<PhysicalOptimizerRulePtr> default_physical_optimizer_rules() { return {}; }

LogicalPlanPtr run_analyzer(const LogicalPlanPtr& plan, const std::vector<AnalyzerRulePtr>& rules,
                            const ConfigOptions& config) {
  LogicalPlanPtr p = plan;
  for (const auto& r : rules) {
    check_cancelled_here();
    p = r->analyze(p, config);
  }
  return p;
}

LogicalPlanPtr run_optimizer(const LogicalPlanPtr& plan, const std::vector<OptimizerRulePtr>& rules,
                             const ConfigOptions& config) {
  LogicalPlanPtr p = plan;
  for (size_t pass = 0; pass < std::max<size_t>(1, config.optimizer.max_passes); ++pass) {
    bool any = false;
    for (const auto& r : rules) {
      // A plan can take long to rewrite (chains of hundreds of joins): a cancelled
      // request stops between rules rather than after the whole optimization.
      check_cancelled_here();
      try {
        auto t = r->rewrite(p, config);
        if (t.changed) {
          p = t.plan;
          any = true;
        }
      } catch (const base::Error&) {
        // A rule stopped by the cancellation is no failed rule to skip.
        check_cancelled_here();
        if (config.optimizer.skip_failed_rules) continue;
        throw;
      }
    }
    if (!any) break;
  }
  return p;
}

}  // namespace engine
