// The analyzer's type coercion: every expression, subquery plans and join keys
// included, gets the casts its operators and functions need.

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/engine/catalog/catalog.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/optimizer/rules/rule_util.h"
#include "platform/engine/physical/expr.h"

namespace engine {
using namespace rule_util;

namespace {

// Schema the expressions of a node are evaluated over.
DFSchemaPtr expr_schema(const LogicalPlan& p) {
  // A join's filter may name columns of either input, so it is typed over both schemas joined.
  if (p.kind == PlanKind::Join) return p.inputs[0]->schema->join(*p.inputs[1]->schema);
  // Tested before the check for no inputs, which would give a scan without inputs the empty schema
  // and leave its column references unresolved.
  if (p.kind == PlanKind::TableScan) return p.schema;
  if (p.inputs.empty()) return DFSchema::empty();
  return p.inputs[0]->schema;
}

// Keeps no state between calls, so analyze() can call itself for the plans nested in expressions.
class TypeCoercion final : public AnalyzerRule {
 public:
  std::string name() const override { return "type_coercion"; }
  LogicalPlanPtr analyze(const LogicalPlanPtr& plan, const ConfigOptions& config) const override {
    return transform_plan_up(plan,
                             [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
                               auto schema = expr_schema(*p);
                               bool changed = false;
                               auto q = rewrite_node_exprs(
                                   p,
                                   [&](const ExprPtr& e) {
                                     // Subquery plans go through the whole rule first, so
                                     // coerce_expr() below meets an expression whose nested plans
                                     // already have their casts.
                                     auto with_sub = map_subqueries(
                                         e, [&](const LogicalPlanPtr& sp) { return analyze(sp, config); });
                                     if (p->kind == PlanKind::Join) return with_sub;  // keys are handled below
                                     return coerce_expr(with_sub, *schema);
                                   },
                                   &changed);
                               if (q->kind == PlanKind::Join) {
                                 // The keys and filter are edited on a copy, since q may be a node
                                 // that other holders of the plan share.
                                 auto j = std::make_shared<LogicalPlan>(*q);
                                 const auto& ls = *j->inputs[0]->schema;
                                 const auto& rs = *j->inputs[1]->schema;
                                 for (auto& [l, r] : j->on) {
                                   // Each key is typed against its own side's schema, not the
                                   // joined one: l reads only the left input and r only the right.
                                   auto lt = l->get_type(ls), rt = r->get_type(rs);
                                   if (lt->equals(*rt)) continue;
                                   auto t = comparison_coercion(lt, rt);
                                   if (!t)
                                     plan_err("Cannot infer common argument type for join keys {} = {}", l->to_string(),
                                              r->to_string());
                                   // Only a side that differs from the common type is cast. With
                                   // Int32 = Int64 and a common type of Int64, l gets a cast and r
                                   // stays as it is.
                                   if (!lt->equals(*t)) l = cast(l, t);
                                   if (!rt->equals(*t)) r = cast(r, t);
                                   changed = true;
                                 }
                                 if (j->predicate) {
                                   auto np = coerce_expr(j->predicate, *schema);
                                   // Compares pointers, so it must run before the assignment
                                   // below; an expression handed back as the same object counts as
                                   // unchanged.
                                   changed = changed || np != j->predicate;
                                   j->predicate = np;
                                 }
                                 q = j;
                               }
                               // Null reports that nothing changed at this node; a join copy made
                               // above is then dropped.
                               return changed ? q : nullptr;
                             })
        .plan;
  }
};

}  // namespace

AnalyzerRulePtr make_type_coercion() { return std::make_shared<TypeCoercion>(); }

}  // namespace engine
