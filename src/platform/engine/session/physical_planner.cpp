#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/common/stack_check.h"
#include "platform/engine/optimizer/optimizer.h"
#include "platform/engine/physical/aggregate.h"
#include "platform/engine/physical/analyze.h"
#include "platform/engine/physical/empty_exec.h"
#include "platform/engine/physical/enforce_single_row_exec.h"
#include "platform/engine/physical/exchange.h"
#include "platform/engine/physical/explain_exec.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/physical/in_order_exec.h"
#include "platform/engine/physical/limit_exec.h"
#include "platform/engine/physical/memory_exec.h"
#include "platform/engine/physical/projection_exec.h"
#include "platform/engine/physical/recursive_query.h"
#include "platform/engine/physical/shared_result.h"
#include "platform/engine/physical/sort_exec.h"
#include "platform/engine/physical/union_exec.h"
#include "platform/engine/physical/window.h"
#include "platform/engine/session/dependent_join.h"
#include "platform/engine/session/select_unnest.h"
#include "platform/engine/session/session.h"

// Turns optimized logical plans into execution plans.

namespace engine {

// ---- Physical planning --------------------------------------------------------

PhysicalExprPtr PhysicalPlanner::create_physical_expr(const ExprPtr& expr, const DFSchema& schema) const {
  return engine::create_physical_expr(expr, schema);
}

namespace {

ExecutionPlanPtr single(ExecutionPlanPtr p) {
  if (p->output_partition_count() == 1) return p;
  return std::make_shared<CoalescePartitionsExec>(std::move(p));
}

// A projection. Over a hash join of which it reads only some columns, the join
// yields only those (it does not gather the others) and the projection reads them
// at their new positions.
ExecutionPlanPtr projection_over(ExecutionPlanPtr input, std::vector<std::pair<PhysicalExprPtr, std::string>> exprs) {
  const auto* j = input->as<HashJoinExec>();
  if (j == nullptr || !j->projection().empty()) return std::make_shared<ProjectionExec>(std::move(exprs), input);
  std::set<size_t> used;
  std::function<void(const PhysicalExprPtr&)> collect = [&](const PhysicalExprPtr& e) {
    if (const auto* c = e->as<ColumnExpr>()) used.insert(c->index());
    for (const auto& k : e->children()) collect(k);
  };
  for (const auto& [e, name] : exprs) collect(e);
  auto width = static_cast<size_t>(input->schema()->num_fields());
  if (used.empty() || used.size() >= width) return std::make_shared<ProjectionExec>(std::move(exprs), input);
  std::vector<size_t> keep(used.begin(), used.end());
  std::map<size_t, size_t> at;
  for (size_t k = 0; k < keep.size(); ++k) at[keep[k]] = k;
  std::function<PhysicalExprPtr(const PhysicalExprPtr&)> remap = [&](const PhysicalExprPtr& e) -> PhysicalExprPtr {
    if (const auto* c = e->as<ColumnExpr>()) return std::make_shared<ColumnExpr>(c->name(), at.at(c->index()));
    auto kids = e->children();
    if (kids.empty()) return e;
    for (auto& k : kids) k = remap(k);
    return e->with_new_children(std::move(kids));
  };
  for (auto& [e, name] : exprs) e = remap(e);
  auto narrowed = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), j->filter(), j->join_type(),
                                                 j->null_equals_null(), j->build_side(), std::move(keep));
  return std::make_shared<ProjectionExec>(std::move(exprs), narrowed);
}

std::vector<std::pair<std::string, std::string>> explain_rows(const SessionState& state, const LogicalPlan& explain) {
  const auto& inner = explain.inputs[0];
  std::vector<std::pair<std::string, std::string>> rows;
  const auto& cfg = state.config();
  if (explain.verbose) rows.emplace_back("initial_logical_plan", inner->display_indent());
  auto analyzed = state.analyze(inner);
  if (explain.verbose) rows.emplace_back("logical_plan after analyzer", analyzed->display_indent());
  auto optimized = run_optimizer(analyzed, state.optimizer_rules(), cfg);
  if (!cfg.explain.physical_plan_only) rows.emplace_back("logical_plan", optimized->display_indent());
  if (!cfg.explain.logical_plan_only) {
    PhysicalPlanner planner(state);
    auto physical = planner.create_physical_plan(optimized);
    for (const auto& r : state.physical_optimizer_rules()) physical = r->optimize(physical, cfg);
    physical = fold_probe_filters(physical);
    if (explain.analyze) {
      auto instrumented = instrument_plan(physical);
      auto batches = collect(instrumented, state.task_ctx());
      size_t n = 0;
      for (const auto& b : batches) n += static_cast<size_t>(b->num_rows());
      rows.clear();
      rows.emplace_back("Plan with Metrics", display_with_metrics(*instrumented) + fmt::format("\noutput_rows={}", n));
      return rows;
    }
    auto fmt_type = cfg.explain.format == "tree" ? DisplayFormatType::TreeRender
                    : explain.verbose            ? DisplayFormatType::Verbose
                                                 : DisplayFormatType::Default;
    rows.emplace_back("physical_plan", displayable(*physical, fmt_type));
  }
  return rows;
}

AggregateExprSpec aggregate_spec(const ExprPtr& e0, const DFSchema& input, const std::string& name,
                                 const arrow::DataTypePtr& ret) {
  auto e = unalias(e0);
  if (e->kind != ExprKind::AggregateFunction) internal_err("Invalid aggregate expression '{}'", e->to_string());
  AggregateExprSpec s;
  s.logical = e;
  s.fn = e->aggregate_fn;
  for (const auto& a : e->args) {
    s.args.push_back(create_physical_expr(a, input));
    s.input_types.push_back(a->get_type(input));
  }
  if (e->filter) s.filter = create_physical_expr(e->filter, input);
  s.distinct = e->distinct;
  for (const auto& o : e->order_by) {
    // With DISTINCT the rows that remain are decided by the arguments alone, so the
    // order may only use them (an argument may carry an implicit cast).
    auto is_argument = [&](const ExprPtr& x) {
      auto plain = x->kind == ExprKind::Cast || x->kind == ExprKind::TryCast ? x->args[0] : x;
      return expr_equal(*x, *o.expr) || expr_equal(*plain, *o.expr);
    };
    if (e->distinct && e->aggregate_fn->order_sensitive() && std::none_of(e->args.begin(), e->args.end(), is_argument))
      plan_err("In an aggregate with DISTINCT, ORDER BY expressions must appear in argument list");
    s.order_by.push_back({create_physical_expr(o.expr, input), !o.asc, o.nulls_first});
  }
  s.name = name;
  s.return_type = ret;
  return s;
}

using GroupExprs = std::vector<std::pair<PhysicalExprPtr, std::string>>;

// The pieces per partition of a partitioned grouping: its input is hash-partitioned
// this many times finer than the partitions, so that the work of a partition the
// machine holds back (a thread descheduled on a busy machine) is taken by the others.
// The pieces not taken yet wait in the exchange until the input ends, so a grouping
// whose input may be larger than kMaxPiecesInputBytes, or of unknown size, is done
// one piece per partition, streaming its input into its tables.
constexpr size_t kGroupingPieces = 4;
constexpr size_t kMaxPiecesInputBytes = size_t{1} << 30;

size_t grouping_pieces(const ExecutionPlan& input) {
  auto rows = input.statistics().num_rows;
  if (!rows) return 1;
  size_t width = 0;
  for (const auto& f : input.schema()->fields()) {
    auto fixed = static_cast<size_t>(std::max(f->type()->byte_size(), 0));
    width += fixed > 0 ? fixed : 32;  // a guess for texts, lists and the like
  }
  return *rows <= kMaxPiecesInputBytes / std::max<size_t>(width, 1) ? kGroupingPieces : 1;
}

// Hash aggregation over every partition of the input: in two phases (partial states
// per input partition, merged per hash partition of the group keys) unless an
// aggregate needs all rows of a group at once.
ExecutionPlanPtr plan_aggregate(const GroupExprs& groups, const std::vector<AggregateExprSpec>& aggs,
                                const ExecutionPlanPtr& input, size_t target) {
  // An aggregate that wants the input's own order reads its partitions one after
  // another, in one phase on one partition.
  bool in_order = false;
  for (const auto& a : aggs) in_order = in_order || (a.order_by.empty() && a.fn && a.fn->wants_input_order());
  if (in_order) {
    ExecutionPlanPtr ordered = input;
    if (input->output_partition_count() > 1) ordered = std::make_shared<InputOrderExec>(input);
    return std::make_shared<AggregateExec>(AggregateMode::Single, groups, aggs, ordered, input->schema());
  }
  // DISTINCT and ordered aggregates see all rows of a group at once: one phase.
  bool single_phase = false;
  for (const auto& a : aggs) single_phase = single_phase || a.distinct || a.needs_ordered_input();
  auto in_schema = input->schema();
  if (single_phase && !groups.empty() && target > 1) {
    // Rows hash-partitioned by their group keys: each partition holds whole groups.
    std::vector<PhysicalExprPtr> keys;
    for (const auto& g : groups) keys.push_back(g.first);
    size_t pieces = grouping_pieces(*input);
    auto repartitioned =
        std::make_shared<RepartitionExec>(input, Partitioning::hash(keys, target * pieces), pieces > 1);
    return std::make_shared<AggregateExec>(AggregateMode::SinglePartitioned, groups, aggs, repartitioned, in_schema,
                                           pieces);
  }
  if (single_phase || input->output_partition_count() == 1) {
    return std::make_shared<AggregateExec>(AggregateMode::Single, groups, aggs, input, in_schema);
  }
  auto partial = std::make_shared<AggregateExec>(AggregateMode::Partial, groups, aggs, input, in_schema);
  GroupExprs final_groups;
  std::vector<PhysicalExprPtr> keys;
  for (size_t i = 0; i < groups.size(); ++i) {
    final_groups.emplace_back(std::make_shared<ColumnExpr>(groups[i].second, i), groups[i].second);
    keys.push_back(final_groups.back().first);
  }
  if (!groups.empty() && target > 1) {
    // Each final partition merges the groups whose keys hash to it.
    size_t pieces = grouping_pieces(*partial);
    auto repartitioned =
        std::make_shared<RepartitionExec>(partial, Partitioning::hash(keys, target * pieces), pieces > 1);
    return std::make_shared<AggregateExec>(AggregateMode::FinalPartitioned, final_groups, aggs, repartitioned,
                                           partial->schema(), pieces);
  }
  return std::make_shared<AggregateExec>(AggregateMode::Final, final_groups, aggs,
                                         std::make_shared<CoalescePartitionsExec>(partial), partial->schema());
}

// Whether every aggregate is count, sum, avg, min or max with DISTINCT over one and
// the same argument, without FILTER or ORDER BY: then the grouping is the plain
// aggregates over the distinct rows of (group keys, argument).
bool distinct_over_one_argument(const std::vector<AggregateExprSpec>& aggs) {
  if (aggs.empty()) return false;
  const auto& first = aggs[0].logical;
  for (const auto& a : aggs) {
    if (!a.distinct || a.filter || !a.order_by.empty() || a.args.size() != 1 || !a.logical ||
        a.logical->args.size() != 1) {
      return false;
    }
    auto name = a.fn->name();
    if (name != "count" && name != "sum" && name != "avg" && name != "min" && name != "max") return false;
    if (!expr_equal(*a.logical->args[0], *first->args[0])) return false;
  }
  return true;
}

}  // namespace

ExecutionPlanPtr PhysicalPlanner::create_physical_plan(const LogicalPlanPtr& p) const {
  if (stack_nearly_full()) return walk_on_new_stack("planning execution", [&] { return create_physical_plan(p); });
  std::vector<ExecutionPlanPtr> in;
  if (p->kind != PlanKind::Explain && p->kind != PlanKind::Analyze) {
    for (const auto& i : p->inputs) in.push_back(create_physical_plan(i));
  }
  const SessionState& st = state_;
  auto input_schema = [&](size_t i) -> const DFSchema& { return *p->inputs[i]->schema; };
  switch (p->kind) {
    case PlanKind::TableScan: {
      if (p->source->get_logical_plan()) internal_err("views are expanded during planning");
      return p->source->scan(st, p->projection, p->filters, p->fetch);
    }
    case PlanKind::Projection: {
      std::vector<std::pair<PhysicalExprPtr, std::string>> exprs;
      for (size_t i = 0; i < p->exprs.size(); ++i)
        exprs.emplace_back(create_physical_expr(p->exprs[i], input_schema(0)), p->schema->field(i).name());
      return projection_over(in[0], std::move(exprs));
    }
    case PlanKind::Filter:
      return std::make_shared<FilterExec>(create_physical_expr(p->predicate, input_schema(0)), in[0]);
    case PlanKind::Distinct:
    case PlanKind::Aggregate: {
      std::vector<std::pair<PhysicalExprPtr, std::string>> groups;
      std::vector<AggregateExprSpec> aggs;
      if (p->kind == PlanKind::Distinct) {
        for (size_t i = 0; i < p->schema->size(); ++i)
          groups.emplace_back(std::make_shared<ColumnExpr>(p->schema->field(i).name(), i), p->schema->field(i).name());
      } else {
        for (size_t i = 0; i < p->exprs.size(); ++i)
          groups.emplace_back(create_physical_expr(p->exprs[i], input_schema(0)), p->schema->field(i).name());
        for (size_t i = 0; i < p->aggr_exprs.size(); ++i) {
          const auto& f = p->schema->field(p->exprs.size() + i);
          aggs.push_back(aggregate_spec(p->aggr_exprs[i], input_schema(0), f.name(), f.field->type()));
        }
      }
      size_t target = st.config().execution.target_partitions;
      if (target > 1 && in[0]->output_partition_count() > 1 && distinct_over_one_argument(aggs)) {
        // The distinct (group keys, argument) rows in two phases over all partitions,
        // then the aggregates without DISTINCT over them.
        const std::string arg_name = "__distinct_argument";
        GroupExprs inner_groups = groups;
        inner_groups.emplace_back(aggs[0].args[0], arg_name);
        auto distinct_rows = plan_aggregate(inner_groups, {}, in[0], target);
        GroupExprs outer_groups;
        for (size_t i = 0; i < groups.size(); ++i)
          outer_groups.emplace_back(std::make_shared<ColumnExpr>(groups[i].second, i), groups[i].second);
        auto arg = std::make_shared<ColumnExpr>(arg_name, groups.size());
        for (auto& a : aggs) {
          a.distinct = false;
          a.args = {arg};
        }
        return plan_aggregate(outer_groups, aggs, distinct_rows, target);
      }
      return plan_aggregate(groups, aggs, in[0], target);
    }
    case PlanKind::Sort: {
      std::vector<PhysicalSortExpr> exprs;
      for (const auto& s : p->sort_exprs)
        exprs.push_back({create_physical_expr(s.expr, input_schema(0)), !s.asc, s.nulls_first});
      bool any_volatile = false;
      for (const auto& s : p->sort_exprs) any_volatile = any_volatile || s.expr->is_volatile();
      if (!any_volatile) return std::make_shared<SortExec>(std::move(exprs), in[0], p->fetch);
      // A sort key such as random() is drawn once per row: the sort evaluates its keys
      // more than once (a top-k judges each batch, then orders the rows it kept), and
      // fresh draws each time favoured the last rows. The keys become columns first,
      // and the sort orders by those.
      const arrow::SchemaPtr input = in[0]->schema();
      const size_t width = static_cast<size_t>(input->num_fields());
      std::vector<std::pair<PhysicalExprPtr, std::string>> with_keys;
      std::vector<std::pair<PhysicalExprPtr, std::string>> without_keys;
      for (size_t i = 0; i < width; ++i) {
        const std::string& name = input->field(static_cast<int>(i))->name();
        with_keys.emplace_back(std::make_shared<ColumnExpr>(name, i), name);
        without_keys.emplace_back(std::make_shared<ColumnExpr>(name, i), name);
      }
      for (size_t k = 0; k < exprs.size(); ++k) {
        if (!p->sort_exprs[k].expr->is_volatile()) continue;
        std::string name = fmt::format("__sort_key_{}", k);
        with_keys.emplace_back(exprs[k].expr, name);
        exprs[k].expr = std::make_shared<ColumnExpr>(name, with_keys.size() - 1);
      }
      auto keyed = std::make_shared<ProjectionExec>(std::move(with_keys), in[0]);
      auto sorted = std::make_shared<SortExec>(std::move(exprs), keyed, p->fetch);
      return std::make_shared<ProjectionExec>(std::move(without_keys), sorted);
    }
    case PlanKind::Limit: {
      auto child = in[0];
      if (child->output_partition_count() > 1 && p->fetch && p->skip < kUnlimitedRows &&
          p->skip + *p->fetch < kUnlimitedRows)
        child = std::make_shared<LocalLimitExec>(child, p->skip + *p->fetch);
      return std::make_shared<GlobalLimitExec>(single(child), p->skip, p->fetch);
    }
    case PlanKind::Join: {
      auto joined = input_schema(0).join(input_schema(1));
      PhysicalExprPtr filter = p->predicate ? create_physical_expr(p->predicate, *joined) : nullptr;
      if (p->on.empty()) return std::make_shared<NestedLoopJoinExec>(single(in[0]), in[1], filter, p->join_type);
      std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on;
      for (const auto& [l, r] : p->on) {
        on.emplace_back(create_physical_expr(l, input_schema(0)), create_physical_expr(r, input_schema(1)));
      }
      // The input estimated smaller is the one built into the hash table; the
      // columns keep their order either way.
      auto build = estimate_plan_rows(*p->inputs[1]) < estimate_plan_rows(*p->inputs[0]) ? JoinBuildSide::Right
                                                                                         : JoinBuildSide::Left;
      return std::make_shared<HashJoinExec>(in[0], in[1], std::move(on), filter, p->join_type, p->null_equals_null,
                                            build);
    }
    case PlanKind::CrossJoin:
      return std::make_shared<NestedLoopJoinExec>(in[0], in[1], nullptr, JoinType::Inner);
    case PlanKind::Union:
      return std::make_shared<UnionExec>(std::move(in));
    case PlanKind::RecursiveQuery: {
      auto work_table = std::dynamic_pointer_cast<const WorkTableProvider>(p->source);
      if (!work_table) internal_err("Recursive query '{}' without its work table", p->alias);
      return std::make_shared<RecursiveQueryExec>(p->alias, work_table->id(), in[0], in[1], p->is_distinct,
                                                  p->schema->arrow_schema());
    }
    case PlanKind::Values: {
      auto schema = p->schema->arrow_schema();
      auto one = arrow::RecordBatch::make(arrow::schema({}), {}, 1);
      arrow::ArrayVector cols;
      for (size_t c = 0; c < p->schema->size(); ++c) {
        const auto& type = schema->field(static_cast<int>(c))->type();
        arrow::ArrayVector values;
        bool same_type = true;
        for (const auto& row : p->rows) {
          values.push_back(create_physical_expr(row[c], *DFSchema::empty())->evaluate_array(*one));
          same_type = same_type && values.back()->length() == 1 && values.back()->type()->equals(*type);
        }
        // Joined at their exact size (one row is its own column): a builder growing by
        // doubling would hold a large value two and three times over.
        if (same_type && !values.empty()) {
          cols.push_back(arrow::compute::concat(values));
          continue;
        }
        auto b = arrow::make_builder(type);
        for (const auto& a : values) b->append_from(*a, 0);
        cols.push_back(b->finish());
      }
      auto batch = arrow::RecordBatch::make(schema, cols, static_cast<int64_t>(p->rows.size()));
      return std::make_shared<MemoryExec>(std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}}, schema,
                                          std::nullopt);
    }
    case PlanKind::SubqueryAlias:
      return in[0];
    case PlanKind::SharedResult:
      return std::make_shared<SharedResultExec>(p->alias, p->shared_id, in[0]);
    case PlanKind::EmptyRelation:
      return std::make_shared<EmptyExec>(p->schema->arrow_schema(), p->produce_one_row);
    case PlanKind::Dml: {
      auto provider = st.table_provider(p->object_name);
      if (!provider) plan_err("table '{}' not found", p->object_name);
      switch (p->dml_op) {
        case DmlOp::InsertAppend:
          return provider->insert_into(st, in[0], InsertOp::Append);
        case DmlOp::InsertOverwrite:
          return provider->insert_into(st, in[0], InsertOp::Overwrite);
        case DmlOp::InsertReplace:
          return provider->insert_into(st, in[0], InsertOp::Replace);
        case DmlOp::Update:
          return provider->update(st, {}, {});
        case DmlOp::Delete:
          return provider->delete_from(st, {});
        default:
          not_impl_err("Unsupported logical plan: Dml({})", dml_op_name(p->dml_op));
      }
    }
    case PlanKind::Explain:
    case PlanKind::Analyze:
      return std::make_shared<ExplainExec>(explain_rows(st, *p));
    case PlanKind::Extension: {
      if (dynamic_cast<const EnforceSingleRowNode*>(p->node.get()))
        return std::make_shared<EnforceSingleRowExec>(in[0]);
      if (const auto* d = dynamic_cast<const DependentJoinNode*>(p->node.get()))
        return plan_dependent_join(*d, in[0], st);
      if (const auto* u = dynamic_cast<const UnnestSelectNode*>(p->node.get())) return plan_unnest_select(*u, in[0]);
      for (const auto& ep : st.extension_planners()) {
        if (auto r = ep->plan_extension(*this, *p->node, p->inputs, in, st)) return r;
      }
      plan_err("No installed planner was able to convert the custom node to an execution plan: {}", p->node->name());
    }
    case PlanKind::Window: {
      std::vector<WindowExprSpec> specs;
      const auto& in_schema = input_schema(0);
      for (size_t i = 0; i < p->exprs.size(); ++i) {
        auto e = unalias(p->exprs[i]);
        WindowExprSpec w;
        w.logical = e;
        w.name = p->schema->field(in_schema.size() + i).name();
        w.return_type = p->schema->field(in_schema.size() + i).field->type();
        w.window_fn = e->window_fn;
        w.aggregate_fn = e->aggregate_fn;
        for (const auto& a : e->args) {
          w.args.push_back(create_physical_expr(a, in_schema));
          w.input_types.push_back(a->get_type(in_schema));
        }
        for (const auto& pb : e->partition_by) w.partition_by.push_back(create_physical_expr(pb, in_schema));
        for (const auto& o : e->order_by)
          w.order_by.push_back({create_physical_expr(o.expr, in_schema), !o.asc, o.nulls_first});
        w.frame = e->frame.value_or(WindowFrame{});
        specs.push_back(std::move(w));
      }
      // Keys every expression partitions by: rows equal on them meet in one hash
      // bucket, so the buckets are computed on their own and in parallel.
      std::vector<PhysicalExprPtr> shared_keys;
      for (const auto& k : specs.empty() ? shared_keys : specs[0].partition_by) {
        bool everywhere = std::all_of(specs.begin() + 1, specs.end(), [&](const WindowExprSpec& s) {
          return std::any_of(s.partition_by.begin(), s.partition_by.end(),
                             [&](const PhysicalExprPtr& x) { return x->to_string() == k->to_string(); });
        });
        bool repeated = std::any_of(shared_keys.begin(), shared_keys.end(),
                                    [&](const PhysicalExprPtr& x) { return x->to_string() == k->to_string(); });
        if (everywhere && !repeated) shared_keys.push_back(k);
      }
      size_t target = st.config().execution.target_partitions;
      if (!shared_keys.empty() && target > 1)
        return std::make_shared<WindowAggExec>(std::move(specs), in[0], std::move(shared_keys), target);
      return std::make_shared<WindowAggExec>(std::move(specs), in[0]);
    }
    case PlanKind::Ddl:
      not_impl_err("Unsupported logical plan: {} must be executed through the session", p->describe());
  }
  internal_err("unknown logical plan node");
}

}  // namespace engine
