/*
 * Keeps optimized plans for reuse, in one map by query text and another by query shape, where one
 * constant list may differ between uses. Before a kept plan is returned, its epoch and warehouse
 * must match and the tables it reads must still resolve to the same providers with the same
 * columns. A shaped plan needs one more step: the first lookup with a different list returns the
 * entry itself, and `compare` then has to judge it against a freshly made plan before lists are
 * swapped in. One mutex guards both maps; an entry's contents stay fixed once stored, apart from
 * its two atomic verdict flags.
 */
#include "core/sql/plan_cache.h"

#include "platform/base/error.h"
#include "platform/engine/functions/udf.h"

namespace vedirivire::core::sql {
namespace {

// Plans nested deeper than this are planned each time rather than walked here.
constexpr int kMaxDepth = 256;

bool nested_type(const arrow::DataTypePtr& type) {
  if (!type) return false;
  switch (type->id()) {
    case arrow::Type::List:
    case arrow::Type::LargeList:
    case arrow::Type::FixedSizeList:
    case arrow::Type::Struct:
    case arrow::Type::Map:
      return true;
    default:
      return false;
  }
}

// The literals of a nested type a plan holds, wherever its nodes and expressions
// hold expressions; `in_subquery` is set for one inside a subquery's plan, and
// `refused` for a plan whose expressions are not all where a rewrite of the plan's
// expressions reaches (grouping sets, window functions, plan nodes of the database).
struct NestedLiterals {
  // These point into the walked plan, so they are valid only while that plan is alive.
  std::vector<const engine::Expr*> found;
  bool in_subquery = false;
  bool refused = false;

  void expr(const engine::Expr& e, bool sub, int depth) {
    // Depth is shared by the expression and plan walks, so nesting that alternates between them is
    // bounded too: 256 is still walked, 257 is refused. A refused walk leaves `found` incomplete,
    // so check `refused` before using it.
    if (depth > kMaxDepth || e.kind == engine::ExprKind::GroupingSet || e.kind == engine::ExprKind::WindowFunction) {
      refused = true;
      return;
    }
    if (e.kind == engine::ExprKind::Literal && nested_type(e.value.data_type())) {
      found.push_back(&e);
      in_subquery = in_subquery || sub;
    }
    // Everything below this point counts as inside a subquery, including the inputs of the
    // subquery's plan.
    if (e.subquery) plan(*e.subquery, true, depth + 1);
    for (const auto& c : e.children()) {
      if (c) expr(*c, sub, depth + 1);
    }
  }

  void plan(const engine::LogicalPlan& p, bool sub, int depth) {
    if (depth > kMaxDepth || p.kind == engine::PlanKind::Extension || p.kind == engine::PlanKind::Window) {
      refused = true;
      return;
    }
    auto one = [&](const engine::ExprPtr& e) {
      if (e) expr(*e, sub, depth + 1);
    };
    // Each expression list is walked whatever the node's kind, so a literal is found even where
    // that kind does not normally use the list.
    for (const auto& e : p.filters) one(e);
    for (const auto& e : p.exprs) one(e);
    one(p.predicate);
    for (const auto& e : p.aggr_exprs) one(e);
    for (const auto& x : p.sort_exprs) one(x.expr);
    for (const auto& [l, r] : p.on) {
      one(l);
      one(r);
    }
    for (const auto& row : p.rows)
      for (const auto& e : row) one(e);
    for (const auto& in : p.inputs) {
      if (in) plan(*in, sub, depth + 1);
    }
  }
};

// The values array of a nested literal (its identity), or null.
const void* values_of(const engine::ScalarValue& v) {
  if (v.is_null() || !nested_type(v.data_type())) return nullptr;
  // Identity is the array's address, not its contents: two equal lists built separately have
  // different identities.
  return v.array_value().get();
}

// The number of items of a list value (of one row).
std::optional<std::int64_t> list_length(const engine::ScalarValue& v) {
  if (v.is_null()) return std::nullopt;
  if (v.data_type()->id() != arrow::Type::List) return std::nullopt;
  const auto& array = v.array_value();
  // A list value is stored as an array of one row, and that row's length is the number of items: a
  // list of 3 ids gives 3, not 1.
  if (!array || array->length() != 1) return std::nullopt;
  return array->as<arrow::ListArray>().value_slice(0)->length();
}

}  // namespace

PlanCache::PlanCache(const engine::SessionState& state) {
  state.for_each_function([this](const void* f) { engine_functions_.insert(f); });
}

// Neither this insert nor the lookups in exprs_ok take the mutex, so allow functions before other
// threads start using the cache.
void PlanCache::allow_function(const void* function) { engine_functions_.insert(function); }

bool PlanCache::exprs_ok(const engine::Expr& e, const engine::SessionState& state, std::vector<Entry::Read>& reads,
                         int depth) const {
  if (depth > kMaxDepth) return false;
  using engine::ExprKind;
  switch (e.kind) {
    // A placeholder's value is not part of the query text, so the text alone cannot identify the
    // plan.
    case ExprKind::Placeholder:
      return false;
    case ExprKind::ScalarFunction:
      // The function must be known by address and immutable. The optimizer may fold a call into a
      // constant, and a result that changes between runs would then be replayed from the kept
      // plan.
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
  // Tables inside a subquery are added to the same `reads`, so a change to one of them also
  // invalidates the entry.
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
      // Providers are compared by address, so a table dropped and created again under the same
      // name does not pass for the old one.
      if (found.get() != p.source.get()) return false;
      // The columns the plan was made with (a change since plans it anew).
      arrow::SchemaPtr columns = found->schema();
      if (!columns || !p.schema || !columns->equals(*p.schema->arrow_schema())) return false;
      // The entry holds on to the provider, so its address cannot be reused by a new table while
      // the entry exists. The address check in reads_hold depends on that.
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
    // Kinds not listed above are refused, so a new kind of plan node is not cached until it is
    // added here on purpose.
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
    // A missing input refuses the plan, whereas a missing expression is merely an unused slot and
    // passes.
    if (!in || !plan_ok(*in, state, reads, depth + 1)) return false;
  }
  return true;
}

bool PlanCache::reads_of(const engine::LogicalPlan& plan, const engine::SessionState& state,
                         std::vector<Entry::Read>& reads) const {
  reads.clear();
  return plan_ok(plan, state, reads, 0);
}

bool PlanCache::reads_hold(const std::vector<Entry::Read>& reads, const engine::SessionState& state) {
  try {
    for (const auto& read : reads) {
      auto now = state.table_provider(read.name);
      // A table that has disappeared also ends here: the kept provider is never null, so a null
      // lookup differs from it and `now` is not dereferenced.
      if (now.get() != read.provider.get()) return false;
      auto schema = now->schema();
      // The pointer test is a shortcut; the columns are compared one by one only when the provider
      // returns a different schema object.
      if (!schema || (schema != read.schema && !schema->equals(*read.schema))) return false;
    }
  } catch (const base::Error&) {
    return false;  // planned anew, which reports what is wrong
  }
  return true;
}

PlanCache::EntryPtr PlanCache::find(const std::string& text, const std::string& warehouse,
                                    const engine::SessionState& state) const {
  EntryPtr entry;
  {
    std::lock_guard lock(mu_);
    auto it = by_text_.find(text);
    if (it == by_text_.end()) return nullptr;
    // Holding the shared entry allows the lock to be released before the catalog is asked about
    // tables. The entry stays alive even if another thread evicts it meanwhile.
    entry = it->second;
  }
  if (entry->epoch != epoch() || entry->warehouse != warehouse) return nullptr;
  if (!reads_hold(entry->reads, state)) return nullptr;
  return entry;
}

engine::LogicalPlanPtr PlanCache::with_list(const engine::LogicalPlanPtr& optimized, const void* slot,
                                            const engine::ScalarValue& list, std::size_t& replaced) {
  replaced = 0;
  auto in_expr = [&](const engine::ExprPtr& e) {
    return engine::transform_up(e, [&](const engine::ExprPtr& x) -> engine::ExprPtr {
             // The slot must not be null: values_of returns null for ordinary literals, so a null
             // slot would match every one of them. keep_shape makes sure of this before storing an
             // entry.
             if (x->kind != engine::ExprKind::Literal || values_of(x->value) != slot) return nullptr;
             // The literal is copied because the kept plan shares it with other threads; writing
             // the new list in place would change their plan as well.
             auto copy = std::make_shared<engine::Expr>(*x);
             copy->value = list;
             ++replaced;
             return copy;
           })
        .expr;
  };
  return engine::transform_plan_up(optimized,
                                   [&](const engine::LogicalPlanPtr& node) -> engine::LogicalPlanPtr {
                                     bool changed = false;
                                     auto out = engine::map_plan_expressions(node, in_expr, &changed);
                                     return changed ? out : nullptr;
                                   })
      .plan;
}

// There are three outcomes: nothing, when the caller must plan as usual; a plan with its schema,
// ready to use; or just the entry, when the caller should plan as usual and then pass the result
// to `compare`.
PlanCache::Shaped PlanCache::find_shape(const std::string& shape, const std::string& warehouse,
                                        const engine::SessionState& state, const engine::ScalarValue& list) const {
  ShapeEntryPtr entry;
  {
    std::lock_guard lock(mu_);
    auto it = by_shape_.find(shape);
    if (it == by_shape_.end()) return {};
    entry = it->second;
  }
  const Entry& kept = entry->plan;
  if (entry->refused.load(std::memory_order_acquire)) return {};
  if (kept.epoch != epoch() || kept.warehouse != warehouse) return {};
  // Type and item count must match, as the optimizer may choose a plan by the number of items. An
  // entry kept for 3 items does not serve a list of 5.
  if (list.is_null() || !list.data_type()->equals(*entry->list.data_type()) ||
      list_length(list) != list_length(entry->list)) {
    return {};
  }
  if (!reads_hold(kept.reads, state)) return {};
  // The list the plan was made with needs no swap, so this works before any verdict has been
  // given.
  if (list == entry->list) return {kept.optimized, kept.schema, nullptr};
  if (!entry->checked.load(std::memory_order_acquire)) return {nullptr, nullptr, entry};
  std::size_t replaced = 0;
  auto plan = with_list(kept.optimized, entry->slot, list, replaced);
  // Every recorded place must have been rewritten; otherwise part of the plan would still hold the
  // old list.
  if (replaced != entry->places) return {};
  return {std::move(plan), kept.schema, nullptr};
}

bool PlanCache::keep_shape(const std::string& shape, const std::string& warehouse, std::uint64_t epoch,
                           const engine::LogicalPlanPtr& plan, const engine::LogicalPlanPtr& optimized,
                           const engine::SessionState& state, const engine::ScalarValue& list) {
  if (shape.size() > kMaxTextBytes || !plan || !optimized || values_of(list) == nullptr) return false;
  // The written list is the plan's one nested constant, as the planner made it.
  NestedLiterals before;
  before.plan(*plan, false, 0);
  // Exactly one nested constant is required, because with two it would be unclear which one a new
  // list should replace.
  if (before.refused || before.in_subquery || before.found.size() != 1) return false;
  const engine::Expr& written = *before.found[0];
  if (!written.list_call || !written.name.empty() || !(written.value == list)) return false;
  const void* slot = values_of(written.value);
  // The optimized plan holds that value, and no other nested constant.
  NestedLiterals after;
  after.plan(*optimized, false, 0);
  // An empty result means the optimizer removed the list, leaving nowhere to put another. Several
  // places are fine: a filter copied to two nodes simply gives a `places` of 2.
  if (after.refused || after.in_subquery || after.found.empty()) return false;
  for (const auto* e : after.found) {
    // Matching by address shows that the value is the written list itself and not one the
    // optimizer derived from it, which a swap would leave out of date.
    if (values_of(e->value) != slot) return false;
  }
  // Every place is reached by the rewrite that puts another list there.
  std::size_t replaced = 0;
  // This is a trial run whose plan is thrown away; only the count matters.
  with_list(optimized, slot, list, replaced);
  if (replaced != after.found.size()) return false;
  // The result's columns are not named after the list.
  arrow::SchemaPtr schema = plan->schema->arrow_schema();
  const std::string written_name = written.schema_name();
  const std::string folded_name = engine::lit(list)->schema_name();
  for (const auto& f : schema->fields()) {
    if (f->name().find(written_name) != std::string::npos || f->name().find(folded_name) != std::string::npos) {
      return false;
    }
  }
  auto entry = std::make_shared<ShapeEntry>();
  try {
    if (!reads_of(*plan, state, entry->plan.reads)) return false;
  } catch (const base::Error&) {
    return false;
  }
  entry->plan.epoch = epoch;
  entry->plan.warehouse = warehouse;
  entry->plan.optimized = optimized;
  entry->plan.schema = std::move(schema);
  entry->list = list;
  entry->slot = slot;
  entry->places = after.found.size();
  std::lock_guard lock(mu_);
  // A refused entry of the same epoch is left in place, so the shape is not stored and compared
  // over and over. Once the epoch has moved on, it may be replaced.
  auto found = by_shape_.find(shape);
  if (found != by_shape_.end() && found->second->refused.load(std::memory_order_acquire) &&
      found->second->plan.epoch == epoch) {
    return false;
  }
  auto [it, added] = by_shape_.insert_or_assign(shape, std::move(entry));
  // Replacing an entry keeps its place in the queue, so each shape appears there once. Eviction
  // goes by first insertion, not by last use.
  if (!added) return true;
  shape_order_.push_back(shape);
  while (shape_order_.size() > kMaxEntries) {
    by_shape_.erase(shape_order_.front());
    shape_order_.pop_front();
  }
  return true;
}

void PlanCache::compare(const ShapeEntryPtr& entry, const engine::ScalarValue& list,
                        const engine::LogicalPlanPtr& optimized, const arrow::SchemaPtr& schema) {
  // The verdict starts as false, so a missing plan, a different schema or a missed place refuses
  // the entry for good. Only matching plan text, including the schemas, marks it as checked. The
  // release store pairs with the acquire loads in find_shape.
  bool same = false;
  if (optimized && schema && schema->equals(*entry->plan.schema)) {
    std::size_t replaced = 0;
    auto mine = with_list(entry->plan.optimized, entry->slot, list, replaced);
    same = replaced == entry->places && mine->display_indent_schema() == optimized->display_indent_schema();
  }
  (same ? entry->checked : entry->refused).store(true, std::memory_order_release);
}

void PlanCache::keep(const std::string& text, const std::string& warehouse, std::uint64_t epoch,
                     const engine::LogicalPlanPtr& plan, engine::LogicalPlanPtr optimized,
                     const engine::SessionState& state) {
  if (text.size() > kMaxTextBytes || !plan || !optimized) return;
  auto entry = std::make_shared<Entry>();
  try {
    // The tables are taken from the plan before optimization, so one the optimizer removed is
    // still checked on later lookups.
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
  // The epoch moves before the maps are cleared. A thread that planned under the old epoch may
  // still store its entry after the clear, but lookups reject it because its epoch no longer
  // matches.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(mu_);
  by_text_.clear();
  order_.clear();
  by_shape_.clear();
  shape_order_.clear();
}

std::size_t PlanCache::size() const {
  std::lock_guard lock(mu_);
  return by_text_.size() + by_shape_.size();
}

}  // namespace vedirivire::core::sql
