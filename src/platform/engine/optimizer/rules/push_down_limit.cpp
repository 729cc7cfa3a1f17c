// Limit pushdown: a limit (with its offset) moves into the inputs that cannot add
// rows and into sorts and scans, as far as the row counts allow.

#include <atomic>
#include <cstdint>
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

// The most rows a plan can produce, where a limit or fetch bounds it.
std::optional<size_t> max_rows(const LogicalPlan& p) {
  switch (p.kind) {
    case PlanKind::Limit:
    case PlanKind::TableScan:
    case PlanKind::Sort:
      return p.fetch;
    case PlanKind::Projection:
    case PlanKind::SubqueryAlias:
    case PlanKind::SharedResult:
      return max_rows(*p.inputs[0]);
    case PlanKind::Values:
      return p.rows.size();
    case PlanKind::EmptyRelation:
      return p.produce_one_row ? 1 : 0;
    default:
      return std::nullopt;
  }
}

// `p` rewritten so that any n rows of it are still any n rows of the original while
// its inputs read fewer: scans and sorts take a fetch, union inputs a limit of their
// own, the preserved side of an outer join or both sides of a cross join pass it on.
// Returns p itself when nothing changes and null when the limit cannot go below p.
LogicalPlanPtr absorb_limit(const LogicalPlanPtr& p, size_t n) {
  switch (p->kind) {
    case PlanKind::TableScan:
      if (p->fetch && *p->fetch <= n) return p;
      // Pushed filters may be inexact: the provider would count rows before they apply.
      if (!p->filters.empty()) return nullptr;
      return make_table_scan(p->table_name, p->source, p->projection, p->filters, n);
    case PlanKind::Sort:
      if (p->fetch && *p->fetch <= n) return p;
      return make_sort(p->inputs[0], p->sort_exprs, n);
    case PlanKind::Limit: {
      if (p->fetch && *p->fetch <= n) return p;
      return make_limit(p->inputs[0], p->skip, n);
    }
    case PlanKind::Projection:
    case PlanKind::SubqueryAlias: {
      auto r = absorb_limit(p->inputs[0], n);
      if (!r) return nullptr;
      return r == p->inputs[0] ? p : p->with_new_inputs({r});
    }
    case PlanKind::Union: {
      std::vector<LogicalPlanPtr> in;
      bool changed = false;
      for (const auto& u : p->inputs) {
        auto m = max_rows(*u);
        LogicalPlanPtr r = u;
        if (!m || *m > n) {
          r = absorb_limit(u, n);
          if (!r) r = make_limit(u, 0, n);
        }
        changed = changed || r != u;
        in.push_back(r);
      }
      return changed ? p->with_new_inputs(std::move(in)) : p;
    }
    case PlanKind::CrossJoin: {
      auto l = absorb_limit(p->inputs[0], n), r = absorb_limit(p->inputs[1], n);
      if (!l && !r) return nullptr;
      if (!l) l = p->inputs[0];
      if (!r) r = p->inputs[1];
      if (l == p->inputs[0] && r == p->inputs[1]) return p;
      return p->with_new_inputs({l, r});
    }
    case PlanKind::Join: {
      // Every row of the preserved side appears at least once in the output.
      size_t side;
      if (p->join_type == JoinType::Left) {
        side = 0;
      } else if (p->join_type == JoinType::Right) {
        side = 1;
      } else {
        return nullptr;
      }
      auto r = absorb_limit(p->inputs[side], n);
      if (!r) return nullptr;
      if (r == p->inputs[side]) return p;
      auto in = p->inputs;
      in[side] = r;
      return p->with_new_inputs(std::move(in));
    }
    default:
      return nullptr;
  }
}

class PushDownLimit final : public OptimizerRule {
 public:
  std::string name() const override { return "push_down_limit"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_down(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr {
      if (p->kind != PlanKind::Limit || !p->fetch) return nullptr;
      size_t want = p->skip + *p->fetch;
      const auto& in = p->inputs[0];
      if (in->kind == PlanKind::Limit) {
        // Two limits in a row are one: the outer one skips and takes within the inner one's rows.
        size_t skip = in->skip > SIZE_MAX - p->skip ? SIZE_MAX : in->skip + p->skip;
        size_t fetch = *p->fetch;
        if (in->fetch) fetch = std::min(fetch, *in->fetch > p->skip ? *in->fetch - p->skip : 0);
        return make_limit(in->inputs[0], skip, fetch);
      }
      if (p->skip >= kUnlimitedRows || want >= kUnlimitedRows) return nullptr;
      auto r = absorb_limit(in, want);
      if (!r || r == in) return nullptr;
      return make_limit(r, p->skip, p->fetch);
    });
  }
};

}  // namespace

OptimizerRulePtr make_push_down_limit() { return std::make_shared<PushDownLimit>(); }

}  // namespace engine
