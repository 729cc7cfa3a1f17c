#include "core/sql/plan_cache.h"

#include "platform/base/error.h"
#include "platform/engine/functions/udf.h"

namespace vedirivire::core::sql {
namespace {

// Plans nested deeper than this are planned each time rather than walked here.
constexpr int kMaxDepth = 256;

}  // namespace

PlanCache::PlanCache(const engine::SessionState& state) {
  state.for_each_function([this](const void* f) { engine_functions_.insert(f); });
}

bool PlanCache::exprs_ok(const engine::Expr& e, const engine::SessionState& state, std::vector<Entry::Read>& reads,
                         int depth) const {
  if (depth > kMaxDepth) return false;
  using engine::ExprKind;
  switch (e.kind) {
    case ExprKind::Placeholder:
      return false;
    case ExprKind::ScalarFunction:
      if (!e.scalar_fn || !engine_functions_.contains(e.scalar_fn.get()) ||
          e.scalar_fn->signature().volatility != engine::Volatility::Immutable) {
        return false;
      }
      break;
    case ExprKind::AggregateFunction:
      if (!e.aggregate_fn || !engine_functions_.contains(e.aggregate_fn.get())) return false;
      break;
    case ExprKind::WindowFunction:
      if (e.window_fn ? !engine_functions_.contains(e.window_fn.get())
                      : (!e.aggregate_fn || !engine_functions_.contains(e.aggregate_fn.get()))) {
        return false;
      }
      break;
    default:
      break;
  }
  if (e.subquery && !plan_ok(*e.subquery, state, reads, depth + 1)) return false;
  for (const auto& c : e.children()) {
    if (c && !exprs_ok(*c, state, reads, depth + 1)) return false;
  }
  return true;
}

bool PlanCache::plan_ok(const engine::LogicalPlan& p, const engine::SessionState& state,
                        std::vector<Entry::Read>& reads, int depth) const {
  if (depth > kMaxDepth) return false;
  using engine::PlanKind;
  switch (p.kind) {
    case PlanKind::TableScan: {
      if (!p.source) return false;
      auto [catalog, schema, table] = state.resolve_table_ref(p.table_name);
      if (schema == "information_schema") return false;  // built anew for each lookup
      // Only a table the catalog finds under this name (not a table function's
      // result, a work table or a table gone since).
      auto found = state.table_provider(p.table_name);
      if (found.get() != p.source.get()) return false;
      // The columns the plan was made with (a change since plans it anew).
      arrow::SchemaPtr columns = found->schema();
      if (!columns || !p.schema || !columns->equals(*p.schema->arrow_schema())) return false;
      reads.push_back(Entry::Read{p.table_name, found, std::move(columns)});
      break;
    }
    case PlanKind::Projection:
    case PlanKind::Filter:
    case PlanKind::Aggregate:
    case PlanKind::Sort:
    case PlanKind::Limit:
    case PlanKind::Join:
    case PlanKind::CrossJoin:
    case PlanKind::Union:
    case PlanKind::Values:
    case PlanKind::SubqueryAlias:
    case PlanKind::Window:
    case PlanKind::Distinct:
    case PlanKind::EmptyRelation:
      break;
    default:
      return false;
  }
  // Every expression the node holds, whatever its kind reads of them.
  auto ok = [&](const engine::ExprPtr& e) { return !e || exprs_ok(*e, state, reads, depth + 1); };
  for (const auto& e : p.filters)
    if (!ok(e)) return false;
  for (const auto& e : p.exprs)
    if (!ok(e)) return false;
  if (!ok(p.predicate)) return false;
  for (const auto& e : p.aggr_exprs)
    if (!ok(e)) return false;
  for (const auto& s : p.sort_exprs)
    if (!ok(s.expr)) return false;
  for (const auto& [l, r] : p.on)
    if (!ok(l) || !ok(r)) return false;
  for (const auto& row : p.rows)
    for (const auto& e : row)
      if (!ok(e)) return false;
  for (const auto& in : p.inputs) {
    if (!in || !plan_ok(*in, state, reads, depth + 1)) return false;
  }
  return true;
}

bool PlanCache::reads_of(const engine::LogicalPlan& plan, const engine::SessionState& state,
                         std::vector<Entry::Read>& reads) const {
  reads.clear();
  return plan_ok(plan, state, reads, 0);
}

PlanCache::EntryPtr PlanCache::find(const std::string& text, const std::string& warehouse,
                                    const engine::SessionState& state) const {
  EntryPtr entry;
  {
    std::lock_guard lock(mu_);
    auto it = by_text_.find(text);
    if (it == by_text_.end()) return nullptr;
    entry = it->second;
  }
  if (entry->epoch != epoch() || entry->warehouse != warehouse) return nullptr;
  try {
    for (const auto& read : entry->reads) {
      auto now = state.table_provider(read.name);
      if (now.get() != read.provider.get()) return nullptr;
      auto schema = now->schema();
      if (!schema || (schema != read.schema && !schema->equals(*read.schema))) return nullptr;
    }
  } catch (const base::Error&) {
    return nullptr;  // planned anew, which reports what is wrong
  }
  return entry;
}

void PlanCache::keep(const std::string& text, const std::string& warehouse, std::uint64_t epoch,
                     const engine::LogicalPlanPtr& plan, engine::LogicalPlanPtr optimized,
                     const engine::SessionState& state) {
  if (text.size() > kMaxTextBytes || !plan || !optimized) return;
  auto entry = std::make_shared<Entry>();
  try {
    if (!reads_of(*plan, state, entry->reads)) return;
  } catch (const base::Error&) {
    return;
  }
  entry->epoch = epoch;
  entry->warehouse = warehouse;
  entry->optimized = std::move(optimized);
  entry->schema = plan->schema->arrow_schema();
  std::lock_guard lock(mu_);
  auto [it, added] = by_text_.insert_or_assign(text, std::move(entry));
  if (!added) return;
  order_.push_back(text);
  while (order_.size() > kMaxEntries) {
    by_text_.erase(order_.front());
    order_.pop_front();
  }
}

void PlanCache::new_epoch() {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(mu_);
  by_text_.clear();
  order_.clear();
}

std::size_t PlanCache::size() const {
  std::lock_guard lock(mu_);
  return by_text_.size();
}

}  // namespace vedirivire::core::sql
