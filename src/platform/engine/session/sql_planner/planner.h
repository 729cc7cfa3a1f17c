#pragma once

// The SQL planner's own declarations, shared by its files (compiled together in
// session/sql_planner.cpp): the scope of names, the planner and the steps of a
// SELECT.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/common/error.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/session/session.h"
#include "platform/engine/sql/ast.h"

namespace engine::sql_planning {

namespace s = engine::sql;

// The most inputs (tables, subqueries, functions) one FROM clause joins, counting
// those of its JOINs; more is refused while the query is planned.
inline constexpr size_t kMaxFromInputs = 1000;

// A name as written: unquoted names in lower case.
std::string normalize(const s::Ident& id);
// A dotted name, each part normalized.
std::string object_name(const s::ObjectName& n);
// The engine operator a SQL binary operator stands for, where it is one.
std::optional<Operator> binary_operator(s::BinaryOperator op);

// A recursive CTE while its own definition is planned: references to its name read
// the work table, or are an error (in the static term or a misplaced spot).
struct SelfReference {
  std::string name;
  std::string error;          // set: any reference fails with this message
  LogicalPlanPtr work_table;  // the scan a reference plans to
  int subquery_depth = 0;     // expression-subquery nesting where the CTE is defined
  int uses = 0;
};

struct IntervalAmount {
  int64_t months = 0;
  int64_t days = 0;
  int64_t nanos = 0;
};

// An interval as months, days and nanoseconds.
IntervalAmount interval_value(const s::Interval& iv);
IntervalAmount interval_text(const std::string& text);
// An interval as a value of type Interval(MonthDayNano).
ScalarValue interval_scalar(const IntervalAmount& iv);

// grouping(e, ...): which of its arguments the current grouping set leaves out, as
// bits (the first argument the most significant; 1 = left out). The planner puts the
// value of each grouping set in place of the call; evaluating the call itself means
// it stood where no grouping sets are.
class GroupingFunction final : public ScalarUDF {
 public:
  std::string name() const override { return "grouping"; }
  const Signature& signature() const override { return sig_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>&) const override { return arrow::int32(); }
  bool nullable(const std::vector<bool>&) const override { return false; }
  std::vector<arrow::DataTypePtr> coerce_types(const std::vector<arrow::DataTypePtr>& t) const override { return t; }
  ColumnarValue invoke(const ScalarFunctionArgs&) const override {
    plan_err("grouping() is only allowed in the select list, HAVING and ORDER BY of a query with GROUP BY");
  }

 private:
  Signature sig_ = Signature::variadic_any();
};

// Whether the expression is a call of grouping().
bool is_grouping_call(const Expr& e);

// unnest(list) in a select list: the planner puts the column of the rows it expands
// to in place of each call (set_returning.cpp); evaluating the call itself means it
// stood elsewhere.
class UnnestCall final : public ScalarUDF {
 public:
  std::string name() const override { return "unnest"; }
  const Signature& signature() const override { return sig_; }
  arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>& t) const override;
  std::vector<arrow::DataTypePtr> coerce_types(const std::vector<arrow::DataTypePtr>& t) const override { return t; }
  ColumnarValue invoke(const ScalarFunctionArgs&) const override {
    plan_err("unnest is only allowed in the select list and in FROM");
  }

 private:
  Signature sig_ = Signature::any(1);
};

// Whether the expression is a call of unnest in a select list.
bool is_unnest_call(const Expr& e);

struct Scope {
  std::map<std::string, LogicalPlanPtr> ctes;
  DFSchemaPtr outer;  // columns of the enclosing query, for correlated subqueries
  const Scope* parent = nullptr;
  SelfReference* self = nullptr;

  // The plan a table name means as a CTE, null when it is none. `subquery_depth` is
  // the planner's current expression-subquery nesting.
  LogicalPlanPtr cte(const std::string& name, int subquery_depth) const {
    for (const Scope* s = this; s; s = s->parent) {
      auto it = s->ctes.find(name);
      if (it != s->ctes.end()) return it->second;
      if (s->self && s->self->name == name) {
        if (!s->self->error.empty()) plan_err("{}", s->self->error);
        if (subquery_depth > s->self->subquery_depth)
          plan_err("recursive reference to query \"{}\" must not appear within a subquery", name);
        if (++s->self->uses > 1)
          plan_err("recursive reference to query \"{}\" must not appear more than once", name);
        return s->self->work_table;
      }
    }
    return nullptr;
  }
};

// One per SELECT being planned: its input schema (once known) and the aggregates
// its subqueries compute over its columns alone.
struct AggregateFrame {
  DFSchemaPtr input;
  DFSchemaPtr where;  // the rows of FROM, while WHERE is planned (input is then null)
  std::vector<ExprPtr> outer_aggregates;
};

// One SELECT while it is planned. Each clause's expressions are planned against the
// rows of FROM and WHERE (`input`); as the aggregation and the window functions
// join the plan, they are rewritten to read the columns these compute.
struct SelectParts {
  const s::Select& sel;
  const Scope& scope;
  const std::vector<s::OrderByExpr>* order_by;  // null: none written
  LogicalPlanPtr plan;
  DFSchemaPtr input;
  std::vector<ExprPtr> items;  // the select list
  std::vector<ExprPtr> group_exprs;
  std::vector<std::vector<ExprPtr>> grouping_sets;
  std::vector<ExprPtr> grouping_only;  // expressions of the grouping sets
  ExprPtr having;
  // Each ORDER BY item against the input; none where it names an output column
  // (an alias or a position), resolved after the projection.
  std::vector<std::optional<ExprPtr>> order_inputs;
  bool distinct_on = false;
  std::vector<ExprPtr> distinct_keys;
  std::vector<SortExpr> distinct_order;  // the ORDER BY that ranks the rows of a key
  ExprPtr qualify;
  AggregateFrame frame;

  SelectParts(const s::Select& s, const Scope& sc, const std::vector<s::OrderByExpr>* o)
      : sel(s), scope(sc), order_by(o) {}
  // The expression a select-list alias stands for; null when no item has the name.
  ExprPtr aliased(const std::string& name) const;
  // ORDER BY, DISTINCT ON and QUALIFY expressions rewritten by `f`, in that order
  // (the clause's name for its errors).
  void rewrite_later_clauses(const std::function<ExprPtr(const ExprPtr&, const char* clause)>& f);
  // The select list and the later clauses reading `targets` from `columns`, each
  // item under its output name.
  void read_from(const std::vector<ExprPtr>& targets, const std::vector<Column>& columns);
};

// Aggregate and window calls read their inputs from columns: the calls with each
// argument, filter, PARTITION BY and ORDER BY item that holds a subquery read from a
// column of a projection put below q.plan; each call keeps its name.
std::vector<ExprPtr> call_inputs_below(SelectParts& q, const std::vector<ExprPtr>& calls);

class Planner {
 public:
  explicit Planner(const SessionState& state) : state_(state) {}

  LogicalPlanPtr statement(const s::Statement& st);
  LogicalPlanPtr query(const s::Query& q, const Scope& scope);
  LogicalPlanPtr query_body(const s::Query& q, const Scope& scope);

 private:
  LogicalPlanPtr set_expr(const s::SetExpr& e, const Scope& scope);
  LogicalPlanPtr select(const s::Select& sel, const Scope& scope, const std::vector<s::OrderByExpr>* order_by,
                        std::vector<SortExpr>* sorts_out, LogicalPlanPtr* pre_sort);
  // The steps of a SELECT, in the order they run: the clauses planned against the
  // input (select.cpp, group_by.cpp, window.cpp, order_by.cpp), then the plan built
  // over it.
  void plan_select_list(SelectParts& q);
  void plan_group_by(SelectParts& q);
  void plan_order_by_inputs(SelectParts& q);
  void plan_distinct_on(SelectParts& q);
  void plan_qualify(SelectParts& q);
  void add_aggregation(SelectParts& q);
  void add_window_functions(SelectParts& q);
  void add_distinct_on(SelectParts& q);
  // unnest calls: refused where the select list's own rows are not yet made (in
  // WHERE, GROUP BY, aggregates, CASE), then expanded after the window functions.
  void check_set_returning(const SelectParts& q);
  void add_set_returning(SelectParts& q);
  // True when ORDER BY needs expressions outside the select list: then the caller
  // sorts *pre_sort and projects back to the select list.
  bool add_order_by(SelectParts& q, const LogicalPlanPtr& before_projection, bool distinct,
                    std::vector<SortExpr>* sorts_out, LogicalPlanPtr* pre_sort);
  // A GROUP BY or DISTINCT ON item: a select-list position, a select-list alias
  // (unless an input column has the name) or an expression over the input.
  ExprPtr select_item(const SelectParts& q, const s::Expr& x);
  LogicalPlanPtr from(const std::vector<s::TableWithJoins>& from, const Scope& scope);
  LogicalPlanPtr table_with_joins(const s::TableWithJoins& t, const Scope& scope, const LogicalPlanPtr& left = nullptr);
  LogicalPlanPtr lateral_join(const LogicalPlanPtr& left, const s::TableFactor& f, const s::Join* j,
                              const Scope& scope);
  LogicalPlanPtr table_factor(const s::TableFactor& f, const Scope& scope);
  LogicalPlanPtr join(LogicalPlanPtr left, LogicalPlanPtr right, const s::Join& j, const Scope& scope);
  LogicalPlanPtr values(const s::Values& v, const Scope& scope);
  LogicalPlanPtr apply_alias(LogicalPlanPtr plan, const std::optional<s::TableAlias>& alias, bool join = false);
  LogicalPlanPtr set_operation(const s::SetOperation& op, const Scope& scope);

  // The other side's copy of a column a USING (or NATURAL) join merges (q1.s in
  // q0 JOIN q1 USING (s)): named by its qualified name only, left out of `*`.
  std::vector<std::pair<std::string, arrow::FieldPtr>> using_hidden_;
  bool hidden(const DFField& f) const;
  // The join with the fields an outer join made nullable hidden where the side's were.
  LogicalPlanPtr carry_hidden(LogicalPlanPtr joined, const LogicalPlan& left, const LogicalPlan& right);
  // The field a column reference names, as DFSchema::index_of_column, except that an
  // unqualified name means the one field of that name that is not a hidden copy.
  std::optional<size_t> find_column(const DFSchema& schema, const Column& c) const;
  // Whether planning `x` against `schema` fails at its first step: a call whose first
  // argument names a column of neither `schema` nor an enclosing query.
  bool first_argument_unresolved(const s::Expr& x, const DFSchema& schema, const Scope& scope) const;
  // Fields of the derived tables that stand for two or more columns of one name:
  // a reference to them is ambiguous.
  std::vector<arrow::FieldPtr> ambiguous_;

  ExprPtr expr(const s::Expr& e, const DFSchema& schema, const Scope& scope);
  ExprPtr binary_op(const s::BinaryOp& b, const s::Expr& e, const DFSchema& schema, const Scope& scope);
  ExprPtr column(std::vector<std::string> parts, const DFSchema& schema, const Scope& scope);
  ExprPtr function(const s::Function& f, const DFSchema& schema, const Scope& scope);
  ExprPtr literal(const s::Value& v);
  ExprPtr window_function(const s::Function& f, const std::string& name, std::vector<ExprPtr> args,
                          const DFSchema& schema, const Scope& scope);
  const std::vector<s::NamedWindow>* named_windows_ = nullptr;
  std::vector<AggregateFrame*> agg_frames_;  // innermost last
  ExprPtr lift_outer_aggregates(const ExprPtr& e, const AggregateFrame* own);
  int subquery_depth_ = 0;  // nesting of subqueries inside expressions
  std::map<uint64_t, int> shared_uses_;  // references planned to each shared WITH query
  LogicalPlanPtr recursive_cte(const s::Cte& cte, const std::string& name, const Scope& scope);
  LogicalPlanPtr subquery(const s::Query& q, const DFSchema& schema, const Scope& scope);
  ExprPtr any_all(const s::AnyAllOp& e, const DFSchema& schema, const Scope& scope);
  ExprPtr add_interval(const ExprPtr& x, const IntervalAmount& iv, const s::Expr& written, const DFSchema& schema);
  ExprPtr temporal_arithmetic(const ExprPtr& l, Operator op, const ExprPtr& r, const DFSchema& schema);
  ExprPtr interval_order(const ExprPtr& x, const DFSchema& schema);
  ExprPtr row_comparison(const s::Tuple& l, s::BinaryOperator op, const s::Tuple& r, const DFSchema& schema,
                         const Scope& scope);
  // Output names of expressions planned as an expansion of what was written.
  std::vector<std::pair<ExprPtr, std::string>> display_names_;
  SortExpr sort_expr(const s::OrderByExpr& o, ExprPtr e) {
    SortExpr se;
    se.expr = std::move(e);
    se.asc = o.asc.value_or(true);
    // NULLS LAST for ascending and NULLS FIRST for descending unless written.
    se.nulls_first = o.nulls_first.value_or(!se.asc);
    return se;
  }
  std::optional<size_t> limit_value(const s::Expr& e);

  LogicalPlanPtr insert(const s::InsertStmt& ins);
  LogicalPlanPtr describe(const std::string& name);
  LogicalPlanPtr create_table(const s::CreateTableStmt& ct);

  const SessionState& state_;
};

// The columns of enclosing queries a subquery plan refers to, at any depth.
void subquery_outer_refs(const LogicalPlanPtr& p, std::vector<Column>& out);
// Whether a column reference finds its column in the schema.
bool resolves(const DFSchema& schema, const Column& c);
// Whether the expression reads a column of the query whose input is `input`: one of
// its own, or one a nested subquery reads as an outer value.
bool reads_own_columns(const ExprPtr& e, const DFSchema& input);
// Refuses an expression of a clause that cannot hold aggregates ("WHERE") holding one
// (outside its subqueries).
void refuse_aggregates(const ExprPtr& e, const char* clause);
// Refuses an aggregate call over `inputs` (arguments, filter, ORDER BY) planned
// against `input` when an aggregate inside them belongs to the same query.
void refuse_nested_aggregates(const std::vector<ExprPtr>& inputs, const DFSchema& input);
// The expression with the outer references inside its subqueries (at any depth)
// replaced where f gives a replacement.
ExprPtr map_outer_refs(const ExprPtr& e, const std::function<ExprPtr(const ExprPtr&)>& f);
// Replaces sub-expressions equal to one of `targets` by the matching column.
ExprPtr rebase(const ExprPtr& e, const std::vector<ExprPtr>& targets, const std::vector<Column>& columns);

}  // namespace engine::sql_planning
