/*
 * Evaluates subqueries that read columns of the enclosing query, by running them once per distinct
 * set of outer values. The rule puts a DependentJoinNode under the node that holds such a subquery
 * expression and reads the answer from the column it adds. For execution, plan_dependent_join
 * picks one of two operators: ExpandJoinExec when the subquery is just an unnest or series call,
 * DependentJoinExec otherwise. The latter puts a row's key values into the logical subquery as
 * constants, plans and collects it, and keeps the rows in a cache that its partitions share. Table
 * functions with outer arguments wait as TableFunctionCallNode until constants arrive.
 */
#include "platform/engine/session/dependent_join.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/functions/builtin/series.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/base_exec.h"
#include "platform/engine/session/session.h"

namespace engine {

namespace {

// Shared by all plans of the process and atomic, so statements planned at the same time get
// different names for their value columns.
std::atomic<int> dependent_counter{0};

const char* kind_name(DependentJoinKind k) {
  switch (k) {
    case DependentJoinKind::Inner: return "Inner";
    case DependentJoinKind::Left: return "Left";
    case DependentJoinKind::Single: return "Single";
  }
  return "?";
}

// The schema a node's expressions are evaluated over.
DFSchemaPtr expression_schema(const LogicalPlan& n) {
  // A join condition reads both sides, while the join's output may lack one of them, as in a semi
  // join. If the two schemas cannot be joined because names clash, the output schema has to do.
  if (n.kind == PlanKind::Join || n.kind == PlanKind::CrossJoin) {
    try {
      return n.inputs[0]->schema->join(*n.inputs[1]->schema);
    } catch (const base::Error&) {
      return n.schema;
    }
  }
  if (n.inputs.size() == 1) return n.inputs[0]->schema;
  return n.schema;
}

// An ambiguous name counts as found: the column belongs to this level even though the lookup
// cannot pick one.
bool resolves(const DFSchema& s, const Column& c) {
  try {
    return s.index_of_column(c).has_value();
  } catch (const base::Error&) {
    return true;  // ambiguous: present more than once
  }
}

// Keeps the order of first appearance, which becomes the order of the join's keys.
void add_once(std::vector<Column>& out, const Column& c) {
  if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
}

// Gathers the outer references that nothing inside `p` provides. If a subquery over u(b) holds a
// nested EXISTS that reads outer columns a and b, then b is found in u and stays inside, while a
// is passed on to the caller.
void collect_free(const LogicalPlanPtr& p, std::vector<Column>& out) {
  auto schema = expression_schema(*p);
  for (const auto& e : p->expressions()) {
    if (!e) continue;
    visit_expr(e, [&](const ExprPtr& x) {
      if (x->kind == ExprKind::OuterReferenceColumn) add_once(out, x->column);
      if (x->subquery) {
        // A nested subquery's references to this level are its own business.
        std::vector<Column> inner;
        collect_free(x->subquery, inner);
        for (const auto& c : inner)
          if (!resolves(*schema, c)) add_once(out, c);
      }
      return true;
    });
  }
  if (p->kind == PlanKind::Extension) {
    // A dependent join keeps its subquery in the node and not among the inputs, so the walk over
    // the inputs below would miss it. What the join's own input provides is not free.
    if (const auto* d = dynamic_cast<const DependentJoinNode*>(p->node.get())) {
      std::vector<Column> inner;
      collect_free(d->subquery(), inner);
      for (const auto& c : inner)
        if (!resolves(*p->inputs[0]->schema, c)) add_once(out, c);
    }
  }
  for (const auto& i : p->inputs) collect_free(i, out);
}

// The plan with the outer references to `keys` replaced by the constants `values`,
// at any depth.
LogicalPlanPtr substitute(const LogicalPlanPtr& plan, const std::vector<Column>& keys,
                          const std::vector<ScalarValue>& values);

// `keys` and `values` run in parallel. A null return from the callback means that the expression
// stays as it is, so references to columns outside `keys` survive for another level to fill.
ExprPtr substitute(const ExprPtr& e, const std::vector<Column>& keys, const std::vector<ScalarValue>& values) {
  return transform_up(e,
                      [&](const ExprPtr& x) -> ExprPtr {
                        if (x->kind == ExprKind::OuterReferenceColumn) {
                          for (size_t k = 0; k < keys.size(); ++k) {
                            if (keys[k] != x->column) continue;
                            ExprPtr v = lit(values[k]);
                            // The constant takes the type the reference was planned with, so the
                            // expressions around it keep their types.
                            if (x->type && !values[k].data_type()->equals(*x->type)) v = cast(v, x->type);
                            return v;
                          }
                          return nullptr;
                        }
                        if (!x->subquery) return nullptr;
                        auto np = substitute(x->subquery, keys, values);
                        if (np == x->subquery) return nullptr;
                        // Expressions are shared between plans, so the one with the changed
                        // subquery is a copy.
                        auto c = std::make_shared<Expr>(*x);
                        c->subquery = np;
                        return c;
                      })
      .expr;
}

// Works bottom-up and builds new nodes where something changed, leaving the given plan for use
// with the next key.
LogicalPlanPtr substitute(const LogicalPlanPtr& plan, const std::vector<Column>& keys,
                          const std::vector<ScalarValue>& values) {
  return transform_plan_up(plan,
                           [&](const LogicalPlanPtr& n) -> LogicalPlanPtr {
                             if (n->kind == PlanKind::Extension) {
                               if (const auto* f = dynamic_cast<const TableFunctionCallNode*>(n->node.get())) {
                                 std::vector<ExprPtr> args;
                                 bool outer = false;
                                 // Once the last outer reference among the arguments has become a
                                 // constant, the call can be made and its node turns into a table
                                 // scan.
                                 for (const auto& a : f->expressions()) {
                                   args.push_back(substitute(a, keys, values));
                                   outer = outer || args.back()->contains_outer_reference();
                                 }
                                 // Arguments that still read other outer values (of
                                 // a FROM item within the subquery) stay a call.
                                 if (outer) return make_extension(f->with_exprs_and_inputs(std::move(args), {}));
                                 return f->scan(args);
                               }
                               const auto* d = dynamic_cast<const DependentJoinNode*>(n->node.get());
                               if (!d) return nullptr;
                               // The nested join's own keys stay; only references in its subquery
                               // that reach out to `keys` are filled in here.
                               auto sub = substitute(d->subquery(), keys, values);
                               if (sub == d->subquery()) return nullptr;
                               return make_extension(std::make_shared<DependentJoinNode>(
                                   n->inputs[0], sub, d->kind(), d->keys(), d->alias()));
                             }
                             bool changed = false;
                             auto q = map_plan_expressions(
                                 n, [&](const ExprPtr& e) { return substitute(e, keys, values); }, &changed);
                             return changed ? q : nullptr;
                           })
      .plan;
}


// Columns of `schema` in `e` as outer references.
ExprPtr as_outer(const ExprPtr& e, const DFSchema& schema) {
  // The operand of IN moves from the outer query into the subquery's aggregate. There its columns
  // must be outer references, or they would neither be found as keys nor be replaced by values.
  return transform_up(e,
                      [&](const ExprPtr& x) -> ExprPtr {
                        if (x->kind != ExprKind::Column) return nullptr;
                        auto i = schema.index_of_column(x->column);
                        if (!i) return nullptr;
                        return outer_col(schema.field(*i).column(), schema.field(*i).field->type());
                      })
      .expr;
}

// The one-value plan that answers a subquery expression for an outer row:
// the subquery itself for a scalar subquery, whether it has rows for EXISTS, and
// for x IN (...) true when a row equals x, NULL when none does but x or a row is
// NULL, false otherwise.
LogicalPlanPtr value_plan(const Expr& x, const DFSchema& outer) {
  const auto& sub = x.subquery;
  // Whether a scalar subquery gives more than one row is known only at run time; DependentJoinExec
  // checks it for the Single kind.
  if (x.kind == ExprKind::ScalarSubquery) return sub;
  auto count_all = alias(aggregate_function(builtin_count(), {}), "__rows");
  if (x.kind == ExprKind::Exists) {
    // An aggregate without groups gives one row even for empty input, so EXISTS over no rows
    // becomes 0 > 0, which is false, and not a missing row. NOT is added by the callers.
    auto counted = make_aggregate(sub, {}, {count_all});
    return make_projection(counted, {alias(binary_expr(col(counted->schema->field(0).column()), Operator::Gt,
                                                       lit(int64_t{0})),
                                           "__value")});
  }
  // InSubquery.
  auto y = col(sub->schema->field(0).column());
  auto operand = as_outer(x.args[0], outer);
  // Three counts decide IN: the rows, the rows equal to x, and the rows whose value is not NULL.
  // For x = 2 over {1, NULL} they are 2, 0 and 1.
  auto counted = make_aggregate(
      sub, {},
      {count_all,
       alias(aggregate_function(builtin_count(), {}, false, binary_expr(y, Operator::Eq, operand)), "__equal"),
       alias(aggregate_function(builtin_count(), {y}), "__values")});
  auto c = [&](size_t i) { return col(counted->schema->field(i).column()); };
  auto null_bool = lit(ScalarValue::null_of(arrow::boolean()));
  // The order of the cases matters. No rows gives false even when x is NULL, and a match gives
  // true even when other rows are NULL. In the example above 2 > 1 shows a NULL among the rows, so
  // the answer is NULL.
  auto value = case_expr(nullptr,
                         {{binary_expr(c(0), Operator::Eq, lit(int64_t{0})), lit_bool(false)},
                          {binary_expr(c(1), Operator::Gt, lit(int64_t{0})), lit_bool(true)},
                          {or_(binary_expr(c(0), Operator::Gt, c(2)), unary(ExprKind::IsNull, operand)), null_bool}},
                         lit_bool(false));
  return make_projection(counted, {alias(value, "__value")});
}

bool is_subquery_expr(const Expr& x) {
  return x.kind == ExprKind::ScalarSubquery || x.kind == ExprKind::Exists || x.kind == ExprKind::InSubquery;
}

// Accepts null, since a join may have no predicate.
bool holds_subquery(const ExprPtr& e) {
  return e && expr_any(e, [](const Expr& x) { return is_subquery_expr(x); });
}

// Keeps an output column's name when a rewrite changed an expression's text.
ExprPtr keep_name(const ExprPtr& before, const ExprPtr& after) {
  // Nodes above refer to this column by name, and an unaliased subquery expression is named by its
  // text, which the rewrite changes. The old name is put back as an alias, in place of an alias
  // already there.
  if (before == after) return after;
  auto name = before->kind == ExprKind::Alias ? before->name : before->schema_name();
  if (after->kind == ExprKind::Alias && after->name == name) return after;
  return alias(unalias(after), name);
}

// Goes through the plan bottom-up, so the inputs of a node have been rewritten when its own
// expressions are looked at. A null from `apply` leaves the node alone.
class DependentJoinRule final : public OptimizerRule {
 public:
  std::string name() const override { return "dependent_join"; }
  TransformedPlan rewrite(const LogicalPlanPtr& plan, const ConfigOptions&) const override {
    return transform_plan_up(plan, [&](const LogicalPlanPtr& p) -> LogicalPlanPtr { return apply(p); });
  }

 private:
  static LogicalPlanPtr apply(const LogicalPlanPtr& p) {
    switch (p->kind) {
      case PlanKind::Filter:
      case PlanKind::Projection:
      case PlanKind::Sort:
      case PlanKind::Aggregate:
        return rewrite_node(p);
      case PlanKind::Join:
        return rewrite_join(p);
      default:
        return nullptr;
    }
  }

  // A subquery in a join condition that reads one side's columns only is computed
  // on that side; others, in inner joins, in a filter above the join.
  static LogicalPlanPtr rewrite_join(const LogicalPlanPtr& p) {
    if (!holds_subquery(p->predicate)) return nullptr;
    // Each subquery placed on a side wraps that side in a further dependent join.
    LogicalPlanPtr sides[2] = {p->inputs[0], p->inputs[1]};
    bool changed = false, unplaced = false;
    auto pred = transform_up(p->predicate,
                             [&](const ExprPtr& x) -> ExprPtr {
                               if (!is_subquery_expr(*x)) return nullptr;
                               // Computed anew for each subquery, as a side may have gained a
                               // value column from the one before.
                               auto joined = sides[0]->schema->join(*sides[1]->schema);
                               auto plan = value_plan(*x, *joined);
                               // The keys come from the value plan and not from the bare subquery,
                               // so the columns of an IN operand count too.
                               auto keys = free_outer_references(plan);
                               if (keys.empty()) return nullptr;
                               for (int s = 0; s < 2; ++s) {
                                 bool all = true;
                                 // One side must provide every key. The left side is tried first.
                                 for (const auto& k : keys) all = all && resolves(*sides[s]->schema, k);
                                 if (!all) continue;
                                 auto name = fmt::format("__dependent_sq_{}", ++dependent_counter);
                                 sides[s] = make_extension(std::make_shared<DependentJoinNode>(
                                     sides[s], plan, DependentJoinKind::Single, keys, name));
                                 changed = true;
                                 auto value = col(Column(name, "__value"));
                                 // The value plan answers the plain EXISTS or IN, so a negated one
                                 // is turned round here. A scalar subquery has no such flag to
                                 // apply.
                                 return x->kind != ExprKind::ScalarSubquery && x->negated ? not_(value) : value;
                               }
                               unplaced = true;
                               return nullptr;
                             })
                    .expr;
    if (unplaced) {
      // A filter above the join is the same as a condition within it for inner joins only. In an
      // outer join a failed condition pads a row with NULLs, while a filter would remove it.
      if (p->join_type != JoinType::Inner) return nullptr;
      // Starts over from the original inputs and predicate: what was already placed on a side is
      // dropped, and the filter handles all subqueries of the condition together.
      auto j = make_join(p->inputs[0], p->inputs[1], p->join_type, p->on, nullptr, p->null_equals_null);
      return rewrite_node(make_filter(j, p->predicate));
    }
    if (!changed) return nullptr;
    auto j = make_join(sides[0], sides[1], p->join_type, p->on, pred, p->null_equals_null);
    // Cuts the output back to the join's former columns, without the value columns that the sides
    // gained.
    std::vector<ExprPtr> cols;
    for (const auto& c : p->schema->columns()) cols.push_back(col(c));
    return make_projection(j, cols);
  }

  // Each correlated subquery adds one dependent join on top of `input`, and its expression becomes
  // a reference to that join's value column. With two subqueries, the second join has the first as
  // its input, and the node finally reads from the second.
  static LogicalPlanPtr rewrite_node(const LogicalPlanPtr& p) {
    auto input = p->inputs[0];
    bool changed = false;
    auto rewrite_expr = [&](const ExprPtr& e) {
      return transform_up(e,
                          [&](const ExprPtr& x) -> ExprPtr {
                            if (!is_subquery_expr(*x)) return nullptr;
                            auto plan = value_plan(*x, *input->schema);
                            auto keys = free_outer_references(plan);
                            // Uncorrelated subqueries are the other rules' (keys empty).
                            if (keys.empty()) return nullptr;
                            // A key that this input lacks belongs to a query further out, so the
                            // subquery stays an expression here.
                            for (const auto& k : keys)
                              if (!resolves(*input->schema, k)) return nullptr;
                            auto name = fmt::format("__dependent_sq_{}", ++dependent_counter);
                            input = make_extension(std::make_shared<DependentJoinNode>(
                                input, plan, DependentJoinKind::Single, keys, name));
                            changed = true;
                            auto value = col(Column(name, "__value"));
                            return x->kind != ExprKind::ScalarSubquery && x->negated ? not_(value) : value;
                          })
          .expr;
    };
    // Taken from the original input, before value columns are added. A filter or sort passes its
    // input's columns through, so it needs a projection above to drop the additions.
    std::vector<ExprPtr> cols;
    for (const auto& c : p->inputs[0]->schema->columns()) cols.push_back(col(c));
    if (p->kind == PlanKind::Filter) {
      auto pred = rewrite_expr(p->predicate);
      if (!changed) return nullptr;
      return make_projection(make_filter(input, pred), cols);
    }
    if (p->kind == PlanKind::Sort) {
      auto sorts = p->sort_exprs;
      // Sort keys are computed from the value columns, which are dropped only above the sort. The
      // fetch limit stays with the sort, as it applies to the sorted rows.
      for (auto& s : sorts) s.expr = rewrite_expr(s.expr);
      if (!changed) return nullptr;
      return make_projection(make_sort(input, std::move(sorts), p->fetch), cols);
    }
    // Projections and aggregates output just their own expressions, so the added columns end here
    // and only the names need care. For an aggregate these are the group keys.
    std::vector<ExprPtr> exprs;
    for (const auto& e : p->exprs) exprs.push_back(keep_name(e, rewrite_expr(e)));
    if (p->kind == PlanKind::Aggregate) {
      std::vector<ExprPtr> aggs;
      for (const auto& e : p->aggr_exprs) aggs.push_back(keep_name(e, rewrite_expr(e)));
      if (!changed) return nullptr;
      return make_aggregate(input, std::move(exprs), std::move(aggs));
    }
    if (!changed) return nullptr;
    return make_projection(input, exprs);
  }
};

// ---- execution ----------------------------------------------------------------

struct KeyHash {
  // The position of a value matters: hashes 5 and 7 give 5 * 31 + 7 = 162, the other way round 7 *
  // 31 + 5 = 222. Overflow wraps, as size_t is unsigned.
  size_t operator()(const std::vector<ScalarValue>& k) const {
    size_t h = 0;
    for (const auto& v : k) h = h * 31 + v.hash();
    return h;
  }
};

// The subquery's rows for each key seen so far, shared by the output partitions.
struct ResultCache {
  // Guards `rows`. It is held for lookups and insertions, not while a subquery runs.
  std::mutex mu;
  std::unordered_map<std::vector<ScalarValue>, arrow::RecordBatchPtr, KeyHash> rows;
};

// Joins each input row with the subquery's rows for that row's key values. Inner drops rows
// without a result, Left keeps them once with NULLs, and Single adds one value, NULL when the
// subquery gives no row.
class DependentJoinExec final : public BaseExec {
 public:
  DependentJoinExec(ExecutionPlanPtr input, LogicalPlanPtr subquery, DependentJoinKind kind,
                    std::vector<Column> keys, std::vector<size_t> key_indices, arrow::SchemaPtr schema,
                    arrow::SchemaPtr sub_schema, std::shared_ptr<const SessionState> state)
      : input_(std::move(input)),
        subquery_(std::move(subquery)),
        kind_(kind),
        keys_(std::move(keys)),
        key_indices_(std::move(key_indices)),
        sub_schema_(std::move(sub_schema)),
        state_(std::move(state)),
        cache_(std::make_shared<ResultCache>()) {
    schema_ = std::move(schema);
    // As many partitions as the input has, but with no claim on how rows are spread over them.
    props_ = PlanProperties(EquivalenceProperties(schema_), Partitioning::unknown(input_->output_partition_count()),
                            EmissionType::Incremental, Boundedness::Bounded);
  }
  std::string_view name() const override { return "DependentJoinExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override {
    // The new operator starts with an empty cache of its own.
    return std::make_shared<DependentJoinExec>(c.at(0), subquery_, kind_, keys_, key_indices_, schema_, sub_schema_,
                                               state_);
  }
  std::string fmt_as(DisplayFormatType t) const override {
    std::vector<std::string> k;
    for (const auto& c : keys_) k.push_back(c.flat_name());
    if (t == DisplayFormatType::TreeRender) return fmt::format("kind={}\nkeys=[{}]", kind_name(kind_), fmt::join(k, ", "));
    return fmt::format("DependentJoinExec: kind={}, keys=[{}]", kind_name(kind_), fmt::join(k, ", "));
  }

  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override {
    // Held by a shared_ptr so that the lambda capturing it can be copied. `self` keeps the
    // operator, and with it the cache, alive as long as the stream is read.
    auto in = std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx));
    auto self = std::static_pointer_cast<const DependentJoinExec>(shared_from_this());
    return make_stream(schema_, [in, self, ctx]() -> arrow::RecordBatchPtr {
      // Batches whose rows all drop out are skipped, so a returned batch has at least one row;
      // null marks the end of the input.
      while (auto b = in->next()) {
        auto out = self->join_batch(*b, ctx);
        if (out->num_rows() > 0) return out;
      }
      return nullptr;
    });
  }

 private:
  // The subquery's rows for one key (run on first use).
  // The subquery runs under the query's context: its time limit and cancellation.
  arrow::RecordBatchPtr rows_for(const std::vector<ScalarValue>& key, const TaskContextPtr& ctx) const {
    {
      std::lock_guard l(cache_->mu);
      auto it = cache_->rows.find(key);
      if (it != cache_->rows.end()) return it->second;
    }
    // Run without the lock: the run takes workers of the pool this partition's
    // task holds one of, and other partitions must not wait on it meanwhile.
    auto plan = substitute(subquery_, keys_, key);
    auto physical = state_->create_physical_plan(plan);
    auto batches = collect(physical, ctx);
    auto schema = physical->schema();
    auto all = batches.empty() ? arrow::RecordBatch::make_empty(schema)
                               : arrow::compute::concat_batches(schema, batches);
    // Checked before the result is stored, so the cache of a Single join holds results of at most
    // one row.
    if (kind_ == DependentJoinKind::Single && all->num_rows() > 1)
      exec_err("more than one row returned by a subquery used as an expression");
    std::lock_guard l(cache_->mu);
    // Two partitions may have run the same key at once. The first to get here stores its rows;
    // emplace leaves them in place for the second, which returns the stored ones too.
    return cache_->rows.emplace(key, all).first->second;
  }

  // Builds two position lists and takes the output columns by them. For a left join with keys 5,
  // 7, 5, where 5 has two rows and 7 none, `where` holds 5 -> (0, 2) and 7 -> (2, 0). `outer_pos`
  // becomes 0, 0, 1, 2, 2 and `inner_pos` 0, 1, -1, 0, 1.
  arrow::RecordBatchPtr join_batch(const arrow::RecordBatch& b, const TaskContextPtr& ctx) const {
    // The results the batch's rows need, one after another in `parts`; each row's
    // first result row and count.
    std::vector<arrow::RecordBatchPtr> parts;
    // Local to the batch, since the offsets refer to this batch's `parts`. It also spares repeated
    // keys the lock of the shared cache.
    std::unordered_map<std::vector<ScalarValue>, std::pair<int64_t, int64_t>, KeyHash> where;
    int64_t total = 0;
    std::vector<int64_t> outer_pos, inner_pos;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      std::vector<ScalarValue> key;
      key.reserve(key_indices_.size());
      for (size_t k : key_indices_) key.push_back(ScalarValue::from_array(*b.column(static_cast<int>(k)), r));
      auto it = where.find(key);
      if (it == where.end()) {
        auto rows = rows_for(key, ctx);
        it = where.emplace(key, std::make_pair(total, rows->num_rows())).first;
        parts.push_back(rows);
        total += rows->num_rows();
      }
      auto [first, n] = it->second;
      // Position -1 stands for no row and comes out as NULL in the subquery's columns.
      if (n == 0 && kind_ != DependentJoinKind::Inner) {
        outer_pos.push_back(r);
        inner_pos.push_back(-1);
      }
      for (int64_t k = 0; k < n; ++k) {
        outer_pos.push_back(r);
        inner_pos.push_back(first + k);
      }
    }
    arrow::ArrayVector cols;
    for (int c = 0; c < b.num_columns(); ++c) cols.push_back(arrow::compute::take_positions(*b.column(c), outer_pos));
    // A Single join has one value column, filled from the subquery's first column.
    size_t inner_cols = kind_ == DependentJoinKind::Single ? 1 : static_cast<size_t>(sub_schema_->num_fields());
    for (size_t c = 0; c < inner_cols; ++c) {
      auto type = schema_->field(b.num_columns() + static_cast<int>(c))->type();
      arrow::ArrayVector pieces;
      for (const auto& p : parts) {
        auto a = p->column(static_cast<int>(c));
        // The subquery is planned per key, and its physical type may differ from the one the join
        // was planned with. All pieces must have one type before they are joined end to end.
        if (!a->type()->equals(*type)) a = arrow::compute::cast(a, type);
        pieces.push_back(a);
      }
      // Without rows in the batch there are no parts, and an empty array of the right type takes
      // their place.
      auto all = pieces.empty() ? arrow::make_null_array(type, 0) : arrow::compute::concat(pieces);
      cols.push_back(arrow::compute::take_positions(*all, inner_pos));
    }
    return arrow::RecordBatch::make(schema_, cols, static_cast<int64_t>(outer_pos.size()));
  }

  ExecutionPlanPtr input_;
  LogicalPlanPtr subquery_;
  DependentJoinKind kind_;
  // `keys_[i]` is read from the input column `key_indices_[i]`; the two lists must stay in step.
  std::vector<Column> keys_;
  std::vector<size_t> key_indices_;
  arrow::SchemaPtr sub_schema_;
  // Needed during execution, since subqueries are planned when their key first turns up.
  std::shared_ptr<const SessionState> state_;
  std::shared_ptr<ResultCache> cache_;
};

}  // namespace

DependentJoinNode::DependentJoinNode(LogicalPlanPtr input, LogicalPlanPtr subquery, DependentJoinKind kind,
                                     std::vector<Column> keys, std::string alias)
    : input_(std::move(input)),
      subquery_(std::move(subquery)),
      kind_(kind),
      keys_(std::move(keys)),
      alias_(std::move(alias)) {
  // A Single join adds one column, `__value`, qualified by the alias through which the rewritten
  // expression finds it. It is nullable whatever the subquery says, because an outer row without a
  // result gets NULL. The other kinds take the schema of the matching ordinary join.
  if (kind_ == DependentJoinKind::Single) {
    auto t = subquery_->schema->field(0).field->type();
    DFSchema value({DFField{alias_, arrow::field("__value", t, true)}});
    schema_ = input_->schema->join(value);
  } else {
    schema_ = join_schema(*input_->schema, *subquery_->schema,
                          kind_ == DependentJoinKind::Left ? JoinType::Left : JoinType::Inner);
  }
}

std::string DependentJoinNode::fmt_for_explain() const {
  std::vector<std::string> k;
  for (const auto& c : keys_) k.push_back(c.flat_name());
  return fmt::format("DependentJoin: kind={}, keys=[{}]", kind_name(kind_), fmt::join(k, ", "));
}

std::shared_ptr<const UserDefinedLogicalNode> DependentJoinNode::with_exprs_and_inputs(
    std::vector<ExprPtr>, std::vector<LogicalPlanPtr> in) const {
  // Only the input changes; the expressions passed in are not used. The keys are kept by name, so
  // a new input must still provide them.
  return std::make_shared<DependentJoinNode>(in.at(0), subquery_, kind_, keys_, alias_);
}

std::vector<Column> free_outer_references(const LogicalPlanPtr& subquery) {
  std::vector<Column> out;
  collect_free(subquery, out);
  return out;
}

TableFunctionCallNode::TableFunctionCallNode(std::string function, std::shared_ptr<const TableFunctionImpl> fn,
                                             std::vector<ExprPtr> args, DFSchemaPtr schema)
    : function_(std::move(function)), fn_(std::move(fn)), args_(std::move(args)), schema_(std::move(schema)) {}

std::string TableFunctionCallNode::fmt_for_explain() const {
  std::vector<std::string> a;
  for (const auto& x : args_) a.push_back(x->to_string());
  return fmt::format("TableFunctionCall: {}({})", function_, fmt::join(a, ", "));
}

// Keeps the planned schema, whatever the new arguments are; `scan` holds the real call against it.
std::shared_ptr<const UserDefinedLogicalNode> TableFunctionCallNode::with_exprs_and_inputs(
    std::vector<ExprPtr> exprs, std::vector<LogicalPlanPtr>) const {
  return std::make_shared<TableFunctionCallNode>(function_, fn_, std::move(exprs), schema_);
}

// Calls the function with constant arguments and wraps the result as a table scan. The nodes above
// were built on the planned columns, so a differing count or type is an internal error rather than
// something to adapt to.
LogicalPlanPtr TableFunctionCallNode::scan(const std::vector<ExprPtr>& args) const {
  auto plan = make_table_scan(function_, fn_->call(args));
  // The rows of constant arguments have the columns of the placeholder call.
  if (plan->schema->size() != schema_->size())
    internal_err("table function {}: {} columns, planned with {}", function_, plan->schema->size(), schema_->size());
  for (size_t i = 0; i < schema_->size(); ++i) {
    const auto& want = schema_->field(i).field->type();
    if (!plan->schema->field(i).field->type()->equals(*want))
      internal_err("table function {}: column {} is {}, planned as {}", function_, i,
                   plan->schema->field(i).field->type()->to_string(), want->to_string());
  }
  return plan;
}

LogicalPlanPtr make_table_function_call(const std::string& function, std::shared_ptr<const TableFunctionImpl> fn,
                                        std::vector<ExprPtr> args) {
  // The columns come from a call with NULLs of the same types in place of the outer
  // values (the functions give no rows for a NULL argument).
  std::vector<ExprPtr> placeholders;
  for (const auto& a : args) {
    // The placeholders serve only to learn the columns. The node keeps the original arguments with
    // their outer references, and arguments that are already constant go into this call unchanged.
    placeholders.push_back(transform_up(a, [](const ExprPtr& x) -> ExprPtr {
                             if (x->kind != ExprKind::OuterReferenceColumn) return nullptr;
                             return lit(ScalarValue::null_of(x->type));
                           }).expr);
  }
  auto schema = make_table_scan(function, fn->call(placeholders))->schema;
  return make_extension(std::make_shared<TableFunctionCallNode>(function, std::move(fn), std::move(args), schema));
}

LogicalPlanPtr make_dependent_join(const LogicalPlanPtr& left, const LogicalPlanPtr& subquery,
                                   DependentJoinKind kind) {
  auto keys = free_outer_references(subquery);
  // Of the free references only those that `left` provides become keys. The others stay in the
  // subquery for an enclosing level to fill. Without a key the subquery does not depend on `left`,
  // and the result is null.
  std::vector<Column> own;
  for (const auto& k : keys)
    if (resolves(*left->schema, k)) own.push_back(k);
  if (own.empty()) return nullptr;
  // The alias names the value column of a Single join, so it is left empty here.
  return make_extension(std::make_shared<DependentJoinNode>(left, subquery, kind, own, ""));
}

OptimizerRulePtr make_dependent_join_rule() { return std::make_shared<DependentJoinRule>(); }

namespace {

// unnest(list), generate_series and range (over integers, dates and timestamps) per
// outer row, with the arguments read straight from each batch: the joined rows are
// the row's elements (with their positions for WITH ORDINALITY), numbers or
// timestamps; a left join keeps a row without any once, with NULLs.
class ExpandJoinExec final : public BaseExec {
 public:
  ExpandJoinExec(ExecutionPlanPtr input, std::string function, std::vector<PhysicalExprPtr> args,
                 DependentJoinKind kind, arrow::SchemaPtr schema)
      : input_(std::move(input)), function_(std::move(function)), args_(std::move(args)), kind_(kind) {
    schema_ = std::move(schema);
    props_ = PlanProperties(EquivalenceProperties(schema_), Partitioning::unknown(input_->output_partition_count()),
                            EmissionType::Incremental, Boundedness::Bounded);
  }
  std::string_view name() const override { return "ExpandJoinExec"; }
  std::vector<ExecutionPlanPtr> children() const override { return {input_}; }
  ExecutionPlanPtr with_new_children(std::vector<ExecutionPlanPtr> c) const override {
    return std::make_shared<ExpandJoinExec>(c.at(0), function_, args_, kind_, schema_);
  }
  std::string fmt_as(DisplayFormatType t) const override {
    std::vector<std::string> a;
    for (const auto& x : args_) a.push_back(x->to_string());
    if (t == DisplayFormatType::TreeRender)
      return fmt::format("kind={}\ncall={}({})", kind_name(kind_), function_, fmt::join(a, ", "));
    return fmt::format("ExpandJoinExec: kind={}, call={}({})", kind_name(kind_), function_, fmt::join(a, ", "));
  }
  SendableRecordBatchStream execute(size_t partition, const TaskContextPtr& ctx) const override {
    auto in = std::shared_ptr<RecordBatchStream>(input_->execute(partition, ctx));
    auto self = std::static_pointer_cast<const ExpandJoinExec>(shared_from_this());
    return make_stream(schema_, [self, in]() -> arrow::RecordBatchPtr {
      while (auto b = in->next()) {
        auto out = self->join_batch(*b);
        if (out->num_rows() > 0) return out;
      }
      return nullptr;
    });
  }

 private:
  // Limit on the values one outer row may produce.
  static constexpr size_t kMaxRowsPerCall = size_t{1} << 40;

  struct Expansion {
    // One entry per output row: the input row it repeats. The function's columns have the same
    // length and order.
    std::vector<int64_t> outer_pos;
    arrow::ArrayVector columns;  // the function's columns
  };

  Expansion unnest(const arrow::RecordBatch& b) const {
    auto lists = args_[0]->evaluate_array(b);
    // An untyped NULL argument is treated as a column of NULL lists, so it expands to no elements.
    if (lists->type_id() == arrow::Type::Null) {
      lists = arrow::make_null_array(arrow::list(arrow::null()), lists->length());
    } else if (lists->type_id() != arrow::Type::List) {
      // Other list types are converted, so that the code below deals with one array layout.
      lists = arrow::compute::cast(*lists, arrow::list(lists->type()->value_field()));
    }
    const auto& l = lists->as<arrow::ListArray>();
    Expansion x;
    std::vector<int64_t> inner_pos;
    arrow::Int64Builder ord;
    // The output has the input's columns, then the elements; a second extra column is the position
    // for WITH ORDINALITY.
    bool with_ordinality = schema_->num_fields() == b.num_columns() + 2;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      // A NULL list counts as empty.
      int64_t n = l.is_null(r) ? 0 : l.value_length(r);
      if (n == 0 && kind_ != DependentJoinKind::Inner) {
        x.outer_pos.push_back(r);
        inner_pos.push_back(-1);
        if (with_ordinality) ord.append_null();
      }
      for (int64_t j = 0; j < n; ++j) {
        x.outer_pos.push_back(r);
        // Elements of all lists lie in one child array, so the position is the list's offset plus
        // j. A left join of [10, 20], NULL, [30] has the outer rows 0, 0, 1, 2 and, if the NULL
        // list takes no space in the child, the positions 0, 1, -1, 2, with ordinals 1, 2, NULL,
        // 1.
        inner_pos.push_back(l.value_offset(r) + j);
        if (with_ordinality) ord.append(j + 1);
      }
    }
    x.columns.push_back(arrow::compute::take_positions(*l.values(), inner_pos));
    if (with_ordinality) x.columns.push_back(ord.finish());
    return x;
  }

  // generate_series includes its stop, range stops before it; one argument counts
  // from 0; a NULL argument gives no numbers.
  Expansion series(const arrow::RecordBatch& b) const {
    std::vector<arrow::ArrayPtr> v;
    for (const auto& a : args_) v.push_back(arrow::compute::cast(*a->evaluate_array(b), arrow::int64()));
    auto at = [&](size_t k, int64_t r) { return v[k]->as<arrow::Int64Array>().value(r); };
    bool inclusive = function_ == "generate_series";
    Expansion x;
    arrow::Int64Builder out;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      bool null = false;
      for (const auto& a : v) null = null || a->is_null(r);
      // 128-bit arithmetic keeps the length and `start + k * step` from overflowing near the ends
      // of the int64 range.
      __int128 n = 0, start = 0, step = 1;
      if (!null) {
        // A single argument is the stop, with the start left at 0 and the step at 1. With start 1,
        // stop 7 and step 3, generate_series gives 1, 4, 7 and range gives 1, 4.
        __int128 stop = v.size() == 1 ? at(0, r) : at(1, r);
        if (v.size() > 1) start = at(0, r);
        if (v.size() > 2) step = at(2, r);
        n = functions::series_length(function_, inclusive, start, stop, step);
        // Checked before the loop, so an oversized series fails before values are appended.
        if (n > static_cast<__int128>(kMaxRowsPerCall)) exec_err("{}: too many rows", function_);
      }
      if (n == 0 && kind_ != DependentJoinKind::Inner) {
        x.outer_pos.push_back(r);
        out.append_null();
      }
      for (__int128 k = 0; k < n; ++k) {
        x.outer_pos.push_back(r);
        // Every value lies between start and stop, both of them int64, so the cast back loses
        // nothing.
        out.append(static_cast<int64_t>(start + k * step));
      }
    }
    x.columns.push_back(out.finish());
    return x;
  }

  // generate_series and range over dates and timestamps by an interval step; a NULL
  // argument gives no values.
  Expansion timestamp_series(const arrow::RecordBatch& b) const {
    const auto& type = schema_->field(b.num_columns())->type();
    // Start and stop are brought to nanoseconds in the output's time zone, whatever date or
    // timestamp type they had.
    auto nanos = arrow::timestamp(arrow::TimeUnit::Nanosecond, type->timezone());
    auto start = arrow::compute::cast(*args_[0]->evaluate_array(b), nanos);
    auto stop = arrow::compute::cast(*args_[1]->evaluate_array(b), nanos);
    auto steps = args_[2]->evaluate_array(b);
    // A step column of the NULL type is no interval array and must not be read as one; no row gets
    // values then.
    bool steps_null = steps->type_id() == arrow::Type::Null;
    // Nanoseconds per unit of the output type: for microseconds 1,000,000,000 / 1,000,000 = 1000.
    int64_t unit_nanos = 1'000'000'000LL / arrow::time_unit_per_second(type->unit());
    Expansion x;
    arrow::TimestampBuilder out(type->unit(), type->timezone());
    // One buffer for all rows, cleared at the start of each.
    std::vector<int64_t> values;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      values.clear();
      if (!steps_null && steps->is_valid(r) && start->is_valid(r) && stop->is_valid(r)) {
        functions::append_timestamp_series(
            function_, function_ == "generate_series", start->as<arrow::TimestampArray>().value(r),
            stop->as<arrow::TimestampArray>().value(r), steps->as<arrow::IntervalMonthDayNanoArray>().value(r),
            unit_nanos, kMaxRowsPerCall, values);
      }
      if (values.empty() && kind_ != DependentJoinKind::Inner) {
        x.outer_pos.push_back(r);
        out.append_null();
      }
      for (int64_t v : values) {
        x.outer_pos.push_back(r);
        out.append(v);
      }
    }
    x.columns.push_back(out.finish());
    return x;
  }

  arrow::RecordBatchPtr join_batch(const arrow::RecordBatch& b) const {
    // The function's first column comes right after the input's columns. Its type tells a series
    // of timestamps from one of numbers.
    bool timestamps = function_ != "unnest" && schema_->field(b.num_columns())->type()->id() == arrow::Type::Timestamp;
    auto x = function_ == "unnest" ? unnest(b) : timestamps ? timestamp_series(b) : series(b);
    arrow::ArrayVector cols;
    for (int c = 0; c < b.num_columns(); ++c) cols.push_back(arrow::compute::take_positions(*b.column(c), x.outer_pos));
    for (auto& c : x.columns) {
      // `cols.size()` is the index of the column about to be added, so it picks the matching field
      // of the output schema.
      const auto& want = schema_->field(static_cast<int>(cols.size()))->type();
      cols.push_back(c->type()->equals(*want) ? c : arrow::compute::cast(*c, want));
    }
    return arrow::RecordBatch::make(schema_, cols, static_cast<int64_t>(x.outer_pos.size()));
  }

  ExecutionPlanPtr input_;
  std::string function_;
  std::vector<PhysicalExprPtr> args_;
  DependentJoinKind kind_;
};

// The call of unnest, or of generate_series or range, that is the
// whole subquery of a dependent join (under aliases and projections that only rename
// its columns): its name and arguments, the outer references as columns of the
// join's input. Nothing for any other subquery.
std::optional<std::pair<std::string, std::vector<ExprPtr>>> expandable_call(const DependentJoinNode& node) {
  // A Single join has to check the number of rows and adds one value, which the expansion does not
  // do.
  if (node.kind() == DependentJoinKind::Single) return std::nullopt;
  LogicalPlanPtr p = node.subquery();
  size_t width = p->schema->size();
  // Peels off the layers that change neither rows nor the position of columns, until the call
  // itself or something else is reached.
  for (;;) {
    if (p->kind == PlanKind::SubqueryAlias) {
      p = p->inputs[0];
    } else if (p->kind == PlanKind::Filter && p->predicate->kind == ExprKind::Literal &&
               p->predicate->value.data_type()->id() == arrow::Type::Boolean && !p->predicate->value.is_null() &&
               p->predicate->value.bool_value()) {
      p = p->inputs[0];  // ON true
    } else if (p->kind == PlanKind::Projection) {
      if (p->exprs.size() != p->inputs[0]->schema->size()) return std::nullopt;
      for (size_t i = 0; i < p->exprs.size(); ++i) {
        auto x = unalias(p->exprs[i]);
        // Column i of the projection must be column i of its input. A swapped or computed column
        // ends the search, because the operator emits the function's columns in their own order.
        if (x->kind != ExprKind::Column || p->inputs[0]->schema->index_of_column(x->column) != i) return std::nullopt;
      }
      p = p->inputs[0];
    } else {
      break;
    }
  }
  if (p->kind != PlanKind::Extension || p->schema->size() != width) return std::nullopt;
  const auto* call = dynamic_cast<const TableFunctionCallNode*>(p->node.get());
  if (!call) return std::nullopt;
  const auto& name = call->function();
  size_t n = call->expressions().size();
  bool unnest = name == "unnest" && n == 1;
  auto out = p->schema->field(0).field->type()->id();
  // A series must have exactly one column. Timestamps need all three arguments, since they have no
  // default step.
  bool series = (name == "generate_series" || name == "range") && n >= 1 && n <= 3 && width == 1 &&
                (out == arrow::Type::Int64 || (out == arrow::Type::Timestamp && n == 3));
  if (!unnest && !series) return std::nullopt;
  const auto& in = *node.inputs()[0]->schema;
  bool resolved = true;
  std::vector<ExprPtr> args;
  for (const auto& a : call->expressions()) {
    auto arg = transform_up(a, [&](const ExprPtr& x) -> ExprPtr {
                 // Arguments are evaluated directly over the input's batches, so they may hold no
                 // subquery and no column of another plan.
                 if (x->subquery || x->kind == ExprKind::Column) resolved = false;
                 if (x->kind != ExprKind::OuterReferenceColumn) return nullptr;
                 // A reference to a query further out has no column in the input, which rules the
                 // expansion out.
                 if (!resolves(in, x->column)) resolved = false;
                 return col(x->column);
               }).expr;
    // Has to come before the coercion and the type lookup, as both work on columns of `in`.
    if (!resolved) return std::nullopt;
    arg = coerce_expr(arg, in);
    // Integers for a series of numbers; dates or timestamps and an interval step
    // for one of timestamps. Others stay with the function's own checks.
    auto t = arg->get_type(in);
    // unnest takes its argument as it is, and a NULL type fits everywhere, as it just yields no
    // values.
    bool fits = !series || t->id() == arrow::Type::Null;
    if (!fits && out == arrow::Type::Int64) fits = arrow::is_integer(t->id());
    // `args` holds the arguments accepted so far, so its size is the index of the current one: 0
    // and 1 are start and stop, 2 is the step.
    if (!fits && out == arrow::Type::Timestamp && args.size() < 2)
      fits = t->id() == arrow::Type::Date32 || t->id() == arrow::Type::Timestamp;
    if (!fits && out == arrow::Type::Timestamp && args.size() == 2)
      fits = t->id() == arrow::Type::Interval && t->interval_unit() == arrow::IntervalUnit::MonthDayNano;
    if (!fits) return std::nullopt;
    args.push_back(arg);
  }
  return std::make_pair(name, std::move(args));
}

}  // namespace

// Tries the direct expansion first, which reads arguments from the batches without planning a
// subquery per key. Whatever expandable_call turns down goes to the general operator.
ExecutionPlanPtr plan_dependent_join(const DependentJoinNode& node, ExecutionPlanPtr input,
                                     const SessionState& state) {
  if (auto call = expandable_call(node)) {
    const auto& in = *node.inputs()[0]->schema;
    std::vector<PhysicalExprPtr> args;
    for (const auto& a : call->second) args.push_back(create_physical_expr(a, in));
    return std::make_shared<ExpandJoinExec>(std::move(input), call->first, std::move(args), node.kind(),
                                            node.schema()->arrow_schema());
  }
  std::vector<size_t> idx;
  const auto& in_schema = *node.inputs()[0]->schema;
  // One index per key, in key order, as DependentJoinExec requires. The indices come from the
  // logical input, so the physical input must have its columns in the same order.
  for (const auto& k : node.keys()) idx.push_back(in_schema.index_of_column_checked(k));
  // The operator shares ownership of the session state, because it plans subqueries long after
  // this call has returned.
  return std::make_shared<DependentJoinExec>(std::move(input), node.subquery(), node.kind(), node.keys(),
                                             std::move(idx), node.schema()->arrow_schema(),
                                             node.subquery()->schema->arrow_schema(), state.shared_from_this());
}

}  // namespace engine
