// SQL statements to logical plans: name resolution against the session's catalogs,
// CTEs, derived tables and the enclosing query's columns.

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/calendar.h"
#include "platform/engine/common/error.h"
#include "platform/engine/common/stack_check.h"
#include "platform/engine/functions/builtin/registry.h"
#include "platform/engine/logical/type_coercion.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/physical/recursive_query.h"
#include "platform/engine/session/dependent_join.h"
#include "platform/engine/session/session.h"
#include "platform/engine/session/sql_types.h"
#include "platform/engine/sql/ast.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/parser_error.h"

namespace engine {

namespace {

namespace s = engine::sql;

std::string normalize(const s::Ident& id) {
  if (id.quote != s::QuoteStyle::None) return id.value;
  std::string v = id.value;
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

std::string object_name(const s::ObjectName& n) {
  std::vector<std::string> parts;
  for (const auto& p : n.parts) parts.push_back(normalize(p));
  return fmt::format("{}", fmt::join(parts, "."));
}

// The engine operator a SQL binary operator stands for, where it is one.
std::optional<Operator> binary_operator(s::BinaryOperator op) {
  switch (op) {
    case s::BinaryOperator::Plus:
      return Operator::Plus;
    case s::BinaryOperator::Minus:
      return Operator::Minus;
    case s::BinaryOperator::Multiply:
      return Operator::Multiply;
    case s::BinaryOperator::Divide:
      return Operator::Divide;
    case s::BinaryOperator::Modulo:
      return Operator::Modulo;
    case s::BinaryOperator::StringConcat:
      return Operator::StringConcat;
    case s::BinaryOperator::Gt:
      return Operator::Gt;
    case s::BinaryOperator::Lt:
      return Operator::Lt;
    case s::BinaryOperator::GtEq:
      return Operator::GtEq;
    case s::BinaryOperator::LtEq:
      return Operator::LtEq;
    case s::BinaryOperator::Eq:
      return Operator::Eq;
    case s::BinaryOperator::NotEq:
      return Operator::NotEq;
    case s::BinaryOperator::And:
      return Operator::And;
    case s::BinaryOperator::Or:
      return Operator::Or;
    case s::BinaryOperator::BitwiseAnd:
      return Operator::BitwiseAnd;
    case s::BinaryOperator::BitwiseOr:
      return Operator::BitwiseOr;
    case s::BinaryOperator::ShiftLeft:
      return Operator::BitwiseShiftLeft;
    case s::BinaryOperator::ShiftRight:
      return Operator::BitwiseShiftRight;
    case s::BinaryOperator::Hash:  // PostgreSQL's bitwise XOR
      return Operator::BitwiseXor;
    default:
      return std::nullopt;
  }
}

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
IntervalAmount interval_value(const s::Interval& iv);
IntervalAmount interval_text(const std::string& text);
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

bool is_grouping_call(const Expr& e) {
  return e.kind == ExprKind::ScalarFunction && dynamic_cast<const GroupingFunction*>(e.scalar_fn.get()) != nullptr;
}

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
  LogicalPlanPtr from(const std::vector<s::TableWithJoins>& from, const Scope& scope);
  LogicalPlanPtr table_with_joins(const s::TableWithJoins& t, const Scope& scope, const LogicalPlanPtr& left = nullptr);
  LogicalPlanPtr lateral_join(const LogicalPlanPtr& left, const s::TableFactor& f, const s::Join* j,
                              const Scope& scope);
  LogicalPlanPtr table_factor(const s::TableFactor& f, const Scope& scope);
  LogicalPlanPtr join(LogicalPlanPtr left, LogicalPlanPtr right, const s::Join& j, const Scope& scope);
  LogicalPlanPtr values(const s::Values& v, const Scope& scope);
  LogicalPlanPtr apply_alias(LogicalPlanPtr plan, const std::optional<s::TableAlias>& alias);
  LogicalPlanPtr set_operation(const s::SetOperation& op, const Scope& scope);

  ExprPtr expr(const s::Expr& e, const DFSchema& schema, const Scope& scope);
  ExprPtr column(std::vector<std::string> parts, const DFSchema& schema, const Scope& scope);
  ExprPtr function(const s::Function& f, const DFSchema& schema, const Scope& scope);
  ExprPtr literal(const s::Value& v);
  ExprPtr window_function(const s::Function& f, const std::string& name, std::vector<ExprPtr> args,
                          const DFSchema& schema, const Scope& scope);
  const std::vector<s::NamedWindow>* named_windows_ = nullptr;
  // One per SELECT being planned, innermost last: its input schema (once known)
  // and the aggregates its subqueries compute over its columns alone.
  struct AggregateFrame {
    DFSchemaPtr input;
    std::vector<ExprPtr> outer_aggregates;
  };
  std::vector<AggregateFrame*> agg_frames_;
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
  LogicalPlanPtr describe(const std::string& name) {
    auto provider = state_.table_provider(name);
    if (!provider) plan_err("table '{}' not found", name);
    std::vector<std::vector<ExprPtr>> rows;
    // Held here: a provider may build its schema afresh on every call.
    auto schema = provider->schema();
    for (const auto& f : schema->fields()) {
      rows.push_back({lit(f->name()), lit(f->type()->to_string()), lit(std::string(f->nullable() ? "YES" : "NO"))});
    }
    if (rows.empty()) return make_empty_relation(false);
    auto v = make_values(std::move(rows));
    return make_projection(v, {alias(col(v->schema->field(0).column()), "column_name"),
                               alias(col(v->schema->field(1).column()), "data_type"),
                               alias(col(v->schema->field(2).column()), "is_nullable")});
  }
  LogicalPlanPtr create_table(const s::CreateTableStmt& ct);

  const SessionState& state_;
};

LogicalPlanPtr ddl(DdlKind k, std::string name) {
  auto p = std::make_shared<LogicalPlan>();
  p->kind = PlanKind::Ddl;
  p->ddl_kind = k;
  p->object_name = std::move(name);
  p->schema = DFSchema::empty();
  return p;
}

ExprPtr Planner::literal(const s::Value& v) {
  switch (v.kind) {
    case s::Value::Kind::Number: {
      const std::string& t = v.value;
      if (t.find_first_of(".eE") == std::string::npos) {
        try {
          size_t pos = 0;
          long long x = std::stoll(t, &pos);
          if (pos == t.size()) return lit(ScalarValue::int64(x));
        } catch (const std::exception&) {
          // Too large for Int64: fall through to a decimal or a float.
        }
        if (t.size() <= 38) {
          arrow::Int128 d = 0;
          if (arrow::compute::parse_decimal(t, 38, 0, &d)) return lit(ScalarValue::decimal128(d, 38, 0));
        }
      } else if (t.find_first_of("eE") == std::string::npos) {
        // A number with a fraction is an exact decimal of the digits written:
        // 12.30 is DECIMAL(4, 2), 0.5 DECIMAL(2, 1). Past 38 digits it is a float.
        int scale = static_cast<int>(t.size() - t.find('.') - 1);
        int precision = std::max(static_cast<int>(t.size()) - 1, 1);
        arrow::Int128 d = 0;
        if (precision <= 38 && arrow::compute::parse_decimal(t, precision, scale, &d))
          return lit(ScalarValue::decimal128(d, precision, scale));
      }
      try {
        return lit(ScalarValue::float64(std::stod(t)));
      } catch (const std::exception&) {
        plan_err("Cannot parse {} as a number", t);
      }
    }
    case s::Value::Kind::String:
    case s::Value::Kind::EscapedString:
    case s::Value::Kind::NationalString:
    case s::Value::Kind::DollarQuotedString:
      return lit(ScalarValue::utf8(v.value));
    case s::Value::Kind::HexString: {
      std::string bytes;
      for (size_t i = 0; i + 1 < v.value.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(v.value.substr(i, 2), nullptr, 16)));
      return lit(ScalarValue::binary(bytes));
    }
    case s::Value::Kind::Boolean:
      return lit(ScalarValue::boolean(v.value == "true"));
    case s::Value::Kind::Null:
      return lit(ScalarValue());
    case s::Value::Kind::Placeholder: {
      auto e = std::make_shared<Expr>();
      e->kind = ExprKind::Placeholder;
      e->name = v.value;
      return e;
    }
    default:
      not_impl_err("Unsupported literal {}", v.value);
  }
}

ExprPtr Planner::column(std::vector<std::string> parts, const DFSchema& schema, const Scope& scope) {
  Column c;
  c.name = parts.back();
  parts.pop_back();
  if (!parts.empty()) c.relation = fmt::format("{}", fmt::join(parts, "."));
  if (auto i = schema.index_of_column(c)) return col(schema.field(*i).column());
  for (const Scope* sc = &scope; sc; sc = sc->parent) {
    if (sc->outer) {
      if (auto i = sc->outer->index_of_column(c)) {
        const auto& f = sc->outer->field(*i);
        return outer_col(f.column(), f.field->type());
      }
    }
  }
  schema.index_of_column_checked(c);  // throws the "No field named" error
  return nullptr;
}

LogicalPlanPtr Planner::subquery(const s::Query& q, const DFSchema& schema, const Scope& scope) {
  Scope inner;
  inner.parent = &scope;
  inner.outer = std::make_shared<DFSchema>(schema.fields());
  ++subquery_depth_;
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{subquery_depth_};
  return query(q, inner);
}

std::optional<size_t> Planner::limit_value(const s::Expr& e) {
  auto x = expr(e, *DFSchema::empty(), Scope{});
  if (x->kind != ExprKind::Literal) {
    // A constant expression (LIMIT 1 + 2) is evaluated once here.
    bool constant = x->columns().empty() && !x->contains_outer_reference() && !x->is_volatile() &&
                    !expr_any(x, [](const Expr& y) { return y.subquery != nullptr || y.kind == ExprKind::Placeholder; }) &&
                    find_aggregate_exprs({x}).empty() && find_window_exprs({x}).empty();
    if (!constant) plan_err("LIMIT and OFFSET must be constant integers");
    auto empty = DFSchema::empty();
    auto one = arrow::RecordBatch::make(arrow::schema({}), {}, 1);
    auto values = create_physical_expr(coerce_expr(x, *empty), *empty)->evaluate_array(*one);
    x = lit(ScalarValue::from_array(*values, 0));
  }
  if (x->value.is_null()) return std::nullopt;
  auto v = x->value.to_int64();
  if (!v || *v < 0) plan_err("LIMIT must be a non-negative integer, got {}", x->value.to_string());
  return static_cast<size_t>(*v);
}

ExprPtr Planner::window_function(const s::Function& f, const std::string& name, std::vector<ExprPtr> args,
                                 const DFSchema& schema, const Scope& scope) {
  s::WindowSpec spec;
  if (f.over) {
    spec = *f.over;
  }
  std::optional<s::Ident> base = f.over_name ? f.over_name : spec.base;
  if (base) {
    const s::WindowSpec* named = nullptr;
    if (named_windows_) {
      for (const auto& w : *named_windows_)
        if (normalize(w.name) == normalize(*base)) named = &w.spec;
    }
    if (!named) plan_err("The window {} is not defined!", normalize(*base));
    s::WindowSpec merged = *named;
    if (!spec.partition_by.empty()) merged.partition_by = spec.partition_by;
    if (!spec.order_by.empty()) merged.order_by = spec.order_by;
    if (spec.frame) merged.frame = spec.frame;
    spec = merged;
  }
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::WindowFunction;
  e->name = name;
  if (auto wf = state_.window_function(name)) {
    e->window_fn = wf;
  } else if (auto af = state_.aggregate_function(name)) {
    e->aggregate_fn = af;
    if (f.null_treatment && !af->supports_null_handling_clause())
      plan_err("[IGNORE | RESPECT] NULLS are not permitted for {}", name);
    if (f.distinct) not_impl_err("DISTINCT in window functions");
    // The frame feeds the aggregate in the window's order: an ordering of its own
    // that the result depends on is refused rather than ignored.
    if (!f.order_by.empty() && af->order_sensitivity() != AggregateOrderSensitivity::Insensitive)
      not_impl_err("ORDER BY inside the call of the window function {}", name);
    if (name == "count" && args.size() == 1 && args[0]->kind == ExprKind::Literal && !args[0]->value.is_null())
      args.clear();
    if (f.filter) {
      // Rows the FILTER rejects reach the frame aggregate as nulls, which these skip.
      bool skips_nulls = name == "count" || name == "sum" || name == "avg" || name == "min" || name == "max";
      if (!skips_nulls || args.size() > 1) not_impl_err("FILTER on the window function {}", name);
      if (args.empty()) args.push_back(lit(int64_t{1}));
      args[0] = case_expr(nullptr, {{expr(*f.filter, schema, scope), args[0]}}, nullptr);
    }
  } else {
    plan_err("Invalid function '{}'", name);
  }
  if (f.filter && !e->aggregate_fn) not_impl_err("FILTER on the window function {}", name);
  if (f.null_treatment && *f.null_treatment == "IGNORE NULLS" && e->window_fn) {
    auto w = functions::ignoring_nulls(e->window_fn);
    if (!w) plan_err("IGNORE NULLS is only allowed for lag, lead, first_value, last_value and nth_value, not {}", name);
    e->window_fn = w;
    e->name = name + "_ignore_nulls";
  }
  e->args = std::move(args);
  for (const auto& p : spec.partition_by) e->partition_by.push_back(expr(p, schema, scope));
  for (const auto& o : spec.order_by)
    e->order_by.push_back(sort_expr(o, interval_order(expr(o.expr, schema, scope), schema)));
  WindowFrame frame;
  if (spec.frame) {
    auto bound = [&](const s::WindowFrameBound& b) {
      WindowFrameBound out;
      out.kind = b.kind == s::WindowFrameBound::Kind::CurrentRow  ? WindowFrameBound::Kind::CurrentRow
                 : b.kind == s::WindowFrameBound::Kind::Preceding ? WindowFrameBound::Kind::Preceding
                                                                  : WindowFrameBound::Kind::Following;
      if (b.offset) {
        if (const auto* iv = b.offset->as<s::Interval>()) {
          // A RANGE over dates or timestamps: an interval of whole days over dates is
          // that many days; other intervals move each row's value by the calendar.
          auto amount = interval_value(*iv);
          if (amount.days < 0 || amount.nanos < 0 || amount.months < 0)
            plan_err("Window frame offset must not be negative: {}", b.offset->to_sql());
          bool dates = e->order_by.size() == 1 && e->order_by[0].expr->get_type(schema)->id() == arrow::Type::Date32;
          out.offset = dates && amount.months == 0 && amount.nanos == 0 ? ScalarValue::int64(amount.days)
                                                                         : interval_scalar(amount);
          return out;
        }
        auto x = expr(*b.offset, *DFSchema::empty(), scope);
        if (x->kind != ExprKind::Literal) plan_err("Window frame bounds must be literals");
        out.offset = x->value;
      }
      return out;
    };
    frame.units = spec.frame->units == s::WindowFrameUnits::Rows    ? WindowFrameUnits::Rows
                  : spec.frame->units == s::WindowFrameUnits::Range ? WindowFrameUnits::Range
                                                                    : WindowFrameUnits::Groups;
    frame.start = bound(spec.frame->start);
    frame.end =
        spec.frame->end ? bound(*spec.frame->end) : WindowFrameBound{WindowFrameBound::Kind::CurrentRow, std::nullopt};
    switch (spec.frame->exclude.value_or(s::WindowFrameExclude::NoOthers)) {
      case s::WindowFrameExclude::NoOthers: frame.exclude = WindowFrameExclude::NoOthers; break;
      case s::WindowFrameExclude::CurrentRow: frame.exclude = WindowFrameExclude::CurrentRow; break;
      case s::WindowFrameExclude::Group: frame.exclude = WindowFrameExclude::Group; break;
      case s::WindowFrameExclude::Ties: frame.exclude = WindowFrameExclude::Ties; break;
    }
    if (frame.start.kind == WindowFrameBound::Kind::Following && !frame.start.offset) {
      plan_err("Invalid window frame: start bound cannot be UNBOUNDED FOLLOWING");
    }
    if (frame.end.kind == WindowFrameBound::Kind::Preceding && !frame.end.offset) {
      plan_err("Invalid window frame: end bound cannot be UNBOUNDED PRECEDING");
    }
    if (frame.units == WindowFrameUnits::Groups && e->order_by.empty()) plan_err("GROUPS requires an ORDER BY clause");
  } else if (e->order_by.empty()) {
    frame.units = WindowFrameUnits::Rows;
    frame.end = WindowFrameBound{WindowFrameBound::Kind::Following, std::nullopt};
  }
  e->frame = frame;
  // Typed now: the window node names its output columns after the expressions, and
  // casts added later would rename them under the operators that read them.
  return coerce_expr(e, schema);
}

ExprPtr Planner::function(const s::Function& f, const DFSchema& schema, const Scope& scope) {
  std::string name = object_name(f.name);
  std::vector<ExprPtr> args;
  bool star = false;
  for (const auto& a : f.args) {
    if (a.kind == s::FunctionArg::Kind::Wildcard) {
      star = true;
      continue;
    }
    if (a.kind == s::FunctionArg::Kind::QualifiedWildcard)
      plan_err("Qualified wildcard is not allowed in function arguments");
    args.push_back(expr(*a.expr, schema, scope));
  }
  if (!f.within_group.empty()) {
    auto agg = state_.aggregate_function(name);
    if (agg && !agg->is_ordered_set_aggregate())
      plan_err("WITHIN GROUP is only supported for ordered-set aggregate functions");
    // f(p) WITHIN GROUP (ORDER BY x) is f(x, p); a descending order mirrors a
    // percentile.
    if (f.within_group.size() != 1) not_impl_err("WITHIN GROUP with more than one ordering expression");
    const auto& o = f.within_group[0];
    bool descending = !o.asc.value_or(true);
    bool disc = name == "percentile_disc" || name == "quantile_disc";
    if (descending && disc && args.size() == 1) {
      // The first value reaching the share in descending order: no mirrored share
      // picks it for every row count, so the order goes along.
      args.push_back(lit(ScalarValue::boolean(true)));
    } else if (descending && name.find("percentile") != std::string::npos && !args.empty()) {
      args[0] = binary_expr(lit(ScalarValue::float64(1.0)), Operator::Minus, args[0]);
    }
    args.insert(args.begin(), expr(o.expr, schema, scope));
  }
  if (f.over || f.over_name) return window_function(f, name, std::move(args), schema, scope);
  if (auto agg = state_.aggregate_function(name)) {
    if (star && name != "count") plan_err("{}(*) is not supported", name);
    if (f.null_treatment && !agg->supports_null_handling_clause())
      plan_err("[IGNORE | RESPECT] NULLS are not permitted for {}", name);
    ExprPtr filter = f.filter ? expr(*f.filter, schema, scope) : nullptr;
    std::vector<SortExpr> order;
    for (const auto& o : f.order_by) order.push_back(sort_expr(o, interval_order(expr(o.expr, schema, scope), schema)));
    // count(*) and count(1) count rows: no argument.
    if (name == "count" && !f.distinct && args.size() == 1 && args[0]->kind == ExprKind::Literal &&
        !args[0]->value.is_null())
      args.clear();
    return aggregate_function(agg, std::move(args), f.distinct, std::move(filter), std::move(order));
  }
  if (name == "grouping" && !state_.scalar_function(name)) {
    if (star || args.empty()) plan_err("grouping() takes one or more grouping expressions");
    static const auto grouping = std::make_shared<GroupingFunction>();
    return scalar_function(grouping, std::move(args));
  }
  if (auto fn = state_.scalar_function(name)) {
    if (star) plan_err("{}(*) is not supported", name);
    // round and trunc of a decimal to a constant digit count d keep min(d, scale)
    // places (none for d <= 0): the dropped places are zeros, so the narrower type
    // holds the value exactly.
    if ((name == "round" || name == "trunc") && args.size() == 2 && args[1]->kind == ExprKind::Literal) {
      auto t = args[0]->get_type(schema);
      auto d = args[1]->value.to_int64();
      if (t->id() == arrow::Type::Decimal128 && d && *d < t->scale()) {
        auto out = arrow::decimal128(t->precision(), static_cast<int32_t>(std::max<int64_t>(*d, 0)));
        return cast(scalar_function(fn, std::move(args)), out);
      }
    }
    return scalar_function(fn, std::move(args));
  }
  plan_err("Invalid function '{}'", name);
}

// x op ANY (subquery) and x op ALL (subquery). = ANY is IN and <> ALL is NOT IN;
// the other comparisons look at the row count, the non-null count and the least
// and greatest values of the subquery, which gives SQL's answer with NULLs too:
// NULL when no row decides and a NULL (in x or in the rows) could have.
ExprPtr Planner::any_all(const s::AnyAllOp& e, const DFSchema& schema, const Scope& scope) {
  const auto* sq = e.right->as<s::Subquery>();
  auto maybe_op = binary_operator(e.op);
  if (!maybe_op || !is_comparison(*maybe_op))
    not_impl_err("{} {} (...)", s::to_sql(e.op), e.all ? "ALL" : "ANY");
  Operator op = *maybe_op;
  auto x = expr(*e.left, schema, scope);
  if (!sq) {
    // x op ANY (list) compares x with the list's elements.
    auto list = expr(*e.right, schema, scope);
    auto result = scalar_function(functions::quantified_comparison(op, e.all), {x, list});
    display_names_.emplace_back(result, fmt::format("{} {} {}({})", x->schema_name(), operator_text(op),
                                                          e.all ? "ALL" : "ANY", list->schema_name()));
    return result;
  }
  auto plan = subquery(*sq->query, schema, scope);
  if (plan->schema->size() != 1)
    plan_err("{} subquery should only return one column, but found {}", e.all ? "ALL" : "ANY", plan->schema->size());
  if (!e.all && op == Operator::Eq) return in_subquery(x, plan, false);
  if (e.all && op == Operator::NotEq) return in_subquery(x, plan, true);
  auto c = col(plan->schema->field(0).column());
  auto value_of = [&](const char* name, std::vector<ExprPtr> args) {
    auto f = state_.aggregate_function(name);
    if (!f) internal_err("aggregate function {} missing", name);
    auto a = aggregate_function(f, std::move(args));
    auto agg = make_aggregate(plan, {}, {a});
    return scalar_subquery(make_projection(agg, {col(agg->schema->field(0).column())}));
  };
  auto rows = value_of("count", {});
  auto non_null = value_of("count", {c});
  ExprPtr decides;  // true when a non-null row settles the answer
  if (op == Operator::Eq || op == Operator::NotEq) {
    // = ALL fails and <> ANY holds when some value differs from x.
    decides = or_(binary_expr(x, Operator::NotEq, value_of("min", {c})),
                  binary_expr(x, Operator::NotEq, value_of("max", {c})));
  } else {
    bool greater = op == Operator::Gt || op == Operator::GtEq;
    // ANY compares with the easiest value to beat, ALL with the hardest.
    auto bound = value_of(greater != e.all ? "min" : "max", {c});
    auto cmp = binary_expr(x, op, bound);
    decides = e.all ? not_(cmp) : cmp;
  }
  auto zero = lit(int64_t{0});
  auto null_bool = lit(ScalarValue::boolean(std::nullopt));
  auto result = case_expr(nullptr,
                   {{binary_expr(rows, Operator::Eq, zero), lit_bool(e.all)},
                    {unary(ExprKind::IsNull, x), null_bool},
                    {and_(binary_expr(non_null, Operator::Gt, zero), decides), lit_bool(!e.all)},
                    {binary_expr(non_null, Operator::Lt, rows), null_bool}},
                   lit_bool(e.all));
  // As a select item the result is named as written rather than by its expansion.
  display_names_.emplace_back(result, fmt::format("{} {} {} (<subquery>)", x->schema_name(), operator_text(op),
                                                        e.all ? "ALL" : "ANY"));
  return result;
}

// A SIMILAR TO pattern as an RE2 regular expression matching the whole text: % and
// _ are wildcards, . and other regex-only characters are literal, | * + ? {} () []
// keep their regular-expression meaning, and the escape character quotes the next.
bool is_ascii_punct(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x80 && std::ispunct(u);
}

std::string similar_to_regex(const std::string& pattern, char escape) {
  std::string out = "^(?:";
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == escape && i + 1 < pattern.size()) {
      char n = pattern[++i];
      if (is_ascii_punct(n)) out += '\\';
      out += n;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '\\') out += '\\';
      out += c;
      continue;
    }
    switch (c) {
      case '%':
        out += ".*";
        break;
      case '_':
        out += '.';
        break;
      case '[':
        in_class = true;
        out += c;
        break;
      case '|':
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case '(':
      case ')':
        out += c;
        break;
      default:
        if (is_ascii_punct(c)) out += '\\';
        out += c;
    }
  }
  return out + ")$";
}

// An interval as months, days and nanoseconds: INTERVAL '90' DAY, INTERVAL '1 year
// 2 months', INTERVAL '90 minutes'.
IntervalAmount interval_value(const s::Interval& iv) {
  const auto* l = iv.value->as<s::Literal>();
  if (!l || (l->value.kind != s::Value::Kind::String && l->value.kind != s::Value::Kind::Number))
    not_impl_err("INTERVAL with a value that is not a literal");
  if (!iv.last_field.empty()) not_impl_err("INTERVAL ... {} TO {}", iv.leading_field, iv.last_field);
  std::string text = l->value.value;
  if (!iv.leading_field.empty()) text += " " + iv.leading_field;
  return interval_text(text);
}

// An interval written as text: amounts with units and a time of day, '1 year 2
// months 3 days 04:05:06.5'.
IntervalAmount interval_text(const std::string& text) {
  IntervalAmount out;
  std::istringstream in(text);
  std::string number, unit;
  bool any = false;
  while (in >> number) {
    if (number.find(':') != std::string::npos) {
      // A time of day: [-]hh:mm[:ss[.fraction]].
      bool negative = number[0] == '-';
      std::istringstream hms(number.substr(negative || number[0] == '+' ? 1 : 0));
      std::string h, m, sec;
      std::getline(hms, h, ':');
      std::getline(hms, m, ':');
      std::getline(hms, sec);
      auto digits = [](const std::string& x) {
        return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos && x.size() <= 9;
      };
      int64_t sec_nanos = 0;
      if (!sec.empty()) {
        size_t dot = sec.find('.');
        std::string whole = sec.substr(0, dot), frac = dot == std::string::npos ? "" : sec.substr(dot + 1);
        if (!digits(whole) || (dot != std::string::npos && (frac.empty() || !digits(frac))))
          plan_err("Invalid INTERVAL '{}'", text);
        frac.resize(9, '0');
        sec_nanos = std::stoll(whole) * 1000000000LL + std::stoll(frac);
      }
      if (!digits(h) || !digits(m)) plan_err("Invalid INTERVAL '{}'", text);
      __int128 ns = static_cast<__int128>(std::stoll(h) * 3600 + std::stoll(m) * 60) * 1000000000 + sec_nanos;
      __int128 total = static_cast<__int128>(out.nanos) + (negative ? -ns : ns);
      if (total > INT64_MAX || total < INT64_MIN) plan_err("INTERVAL '{}' out of range", text);
      out.nanos = static_cast<int64_t>(total);
      any = true;
      continue;
    }
    if (!(in >> unit)) plan_err("Invalid INTERVAL '{}': a number needs a unit", text);
    double n = 0;
    try {
      size_t pos = 0;
      n = std::stod(number, &pos);
      if (pos != number.size()) throw std::invalid_argument(number);
    } catch (const std::exception&) {
      plan_err("Invalid INTERVAL '{}'", text);
    }
    for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit.size() > 1 && unit.back() == 's') unit.pop_back();
    auto whole = [&](const char* what) {
      if (n != static_cast<double>(static_cast<int64_t>(n))) not_impl_err("Fractional {} in INTERVAL '{}'", what, text);
      return static_cast<int64_t>(n);
    };
    constexpr double kSecond = 1e9;
    auto add_nanos = [&](double x) {
      // Doubles are exact to 2^53 nanoseconds (104 days); past the 64-bit range is an error.
      double total = std::round(static_cast<double>(out.nanos) + x);
      if (!(std::fabs(total) < 9.2e18)) plan_err("INTERVAL '{}' out of range", text);
      out.nanos += static_cast<int64_t>(std::round(x));
    };
    if (unit == "year" || unit == "yr" || unit == "y") {
      out.months += whole("years") * 12;
    } else if (unit == "month" || unit == "mon") {
      out.months += whole("months");
    } else if (unit == "week" || unit == "w") {
      out.days += whole("weeks") * 7;
    } else if (unit == "day" || unit == "d") {
      out.days += whole("days");
    } else if (unit == "hour" || unit == "h" || unit == "hr") {
      add_nanos(n * 3600 * kSecond);
    } else if (unit == "minute" || unit == "min" || unit == "m") {
      add_nanos(n * 60 * kSecond);
    } else if (unit == "second" || unit == "sec" || unit == "s") {
      add_nanos(n * kSecond);
    } else if (unit == "millisecond" || unit == "ms") {
      add_nanos(n * 1e6);
    } else if (unit == "microsecond" || unit == "us") {
      add_nanos(n * 1e3);
    } else {
      plan_err("Invalid INTERVAL '{}': unknown unit {}", text, unit);
    }
    any = true;
  }
  if (!any) plan_err("Invalid INTERVAL '{}'", text);
  return out;
}

// (a1, a2, ...) op (b1, b2, ...): = and <> element-wise, ordering comparisons
// lexicographically (the first unequal pair decides).
ExprPtr Planner::row_comparison(const s::Tuple& l, s::BinaryOperator op, const s::Tuple& r, const DFSchema& schema,
                                const Scope& scope) {
  if (l.items.size() != r.items.size())
    plan_err("Row comparison needs rows of the same length, got {} and {}", l.items.size(), r.items.size());
  if (l.items.empty()) plan_err("Row comparison of empty rows");
  std::vector<ExprPtr> a, b;
  for (size_t i = 0; i < l.items.size(); ++i) {
    a.push_back(expr(l.items[i], schema, scope));
    b.push_back(expr(r.items[i], schema, scope));
  }
  auto eq = [&](size_t i) { return binary_expr(a[i], Operator::Eq, b[i]); };
  switch (op) {
    case s::BinaryOperator::Eq:
    case s::BinaryOperator::NotEq: {
      ExprPtr all = eq(0);
      for (size_t i = 1; i < a.size(); ++i) all = and_(all, eq(i));
      return op == s::BinaryOperator::Eq ? all : not_(all);
    }
    case s::BinaryOperator::Lt:
    case s::BinaryOperator::LtEq:
    case s::BinaryOperator::Gt:
    case s::BinaryOperator::GtEq: {
      bool less = op == s::BinaryOperator::Lt || op == s::BinaryOperator::LtEq;
      bool or_equal = op == s::BinaryOperator::LtEq || op == s::BinaryOperator::GtEq;
      Operator strict = less ? Operator::Lt : Operator::Gt;
      // From the last pair backwards: last = a_n op b_n; earlier: a_i strict b_i OR (a_i = b_i AND rest).
      size_t n = a.size();
      ExprPtr rest = binary_expr(a[n - 1], or_equal ? (less ? Operator::LtEq : Operator::GtEq) : strict, b[n - 1]);
      for (size_t i = n - 1; i-- > 0;) rest = or_(binary_expr(a[i], strict, b[i]), and_(eq(i), rest));
      return rest;
    }
    default:
      not_impl_err("Row comparison with {}", s::to_sql(op));
  }
}

// The columns of enclosing queries a subquery plan refers to, at any depth.
void subquery_outer_refs(const LogicalPlanPtr& p, std::vector<Column>& out) {
  for (const auto& e : p->expressions()) {
    visit_expr(e, [&](const ExprPtr& x) {
      if (x->kind == ExprKind::OuterReferenceColumn) out.push_back(x->column);
      if (x->subquery) subquery_outer_refs(x->subquery, out);
      return true;
    });
  }
  for (const auto& i : p->inputs) subquery_outer_refs(i, out);
}

bool resolves(const DFSchema& schema, const Column& c) {
  try {
    return schema.index_of_column(c).has_value();
  } catch (const base::Error&) {
    return true;  // ambiguous: present more than once
  }
}

// The expression with the outer references inside its subqueries (at any depth)
// replaced where f gives a replacement.
ExprPtr map_outer_refs(const ExprPtr& e, const std::function<ExprPtr(const ExprPtr&)>& f);

LogicalPlanPtr map_outer_refs(const LogicalPlanPtr& p, const std::function<ExprPtr(const ExprPtr&)>& f) {
  auto rewrite = [&](const ExprPtr& e) -> ExprPtr {
    return transform_up(e, [&](const ExprPtr& x) -> ExprPtr {
             if (x->kind == ExprKind::OuterReferenceColumn) return f(x);
             return nullptr;
           })
        .expr;
  };
  return transform_plan_up(p, [&](const LogicalPlanPtr& n) -> LogicalPlanPtr {
           bool changed = false;
           auto q = map_plan_expressions(n, [&](const ExprPtr& e) { return map_outer_refs(rewrite(e), f); }, &changed);
           return changed ? q : nullptr;
         })
      .plan;
}

ExprPtr map_outer_refs(const ExprPtr& e, const std::function<ExprPtr(const ExprPtr&)>& f) {
  return transform_up(e, [&](const ExprPtr& x) -> ExprPtr {
           if (!x->subquery) return nullptr;
           auto np = map_outer_refs(x->subquery, f);
           if (np == x->subquery) return nullptr;
           auto c = std::make_shared<Expr>(*x);
           c->subquery = np;
           return c;
         })
      .expr;
}

// An aggregate over columns of an enclosing query alone (SELECT .. (SELECT .. WHERE
// x > sum(t1.v)) FROM t1) is that query's aggregate, as in PostgreSQL: it is moved
// to the enclosing query's aggregation and read here as its output column.
ExprPtr Planner::lift_outer_aggregates(const ExprPtr& e, const AggregateFrame* own) {
  if (agg_frames_.size() < 2) return e;
  return transform_down(e, [&](const ExprPtr& x) -> ExprPtr {
           if (x->kind != ExprKind::AggregateFunction || !x->columns().empty() || !x->contains_outer_reference())
             return nullptr;
           std::vector<Column> refs;
           visit_expr(x, [&](const ExprPtr& y) {
             if (y->kind == ExprKind::OuterReferenceColumn) refs.push_back(y->column);
             return true;
           });
           for (size_t i = agg_frames_.size(); i-- > 0;) {
             auto* f = agg_frames_[i];
             if (f == own || !f->input) continue;
             bool all = true;
             for (const auto& c : refs) all = all && resolves(*f->input, c);
             if (!all) continue;
             auto plain = transform_up(x, [](const ExprPtr& y) -> ExprPtr {
                            return y->kind == ExprKind::OuterReferenceColumn ? col(y->column) : nullptr;
                          }).expr;
             f->outer_aggregates.push_back(plain);
             return outer_col(Column(std::nullopt, plain->schema_name()), x->get_type(*DFSchema::empty()));
           }
           return nullptr;
         })
      .expr;
}

// x + interval. A date or timestamp literal is moved at once (a date stays a date
// when the interval has no hours, minutes or seconds); a date column moves by whole days.
ExprPtr Planner::add_interval(const ExprPtr& x, const IntervalAmount& iv, const s::Expr& written,
                              const DFSchema& schema) {
  if (x->kind == ExprKind::Literal && !x->value.is_null()) {
    const auto& t = x->value.data_type();
    if (t->id() == arrow::Type::Date32 || t->id() == arrow::Type::Timestamp) {
      constexpr int64_t kDay = 86400LL * 1000000000LL;
      int64_t ns = 0;
      std::optional<std::string> tz;
      if (t->id() == arrow::Type::Date32) {
        ns = x->value.int_value() * kDay;
      } else {
        auto as_ns = x->value.cast_to(arrow::timestamp(arrow::TimeUnit::Nanosecond, t->timezone()), false);
        ns = as_ns.int_value();
        tz = t->timezone();
      }
      int64_t day = ns >= 0 ? ns / kDay : (ns - kDay + 1) / kDay;
      int64_t within = ns - day * kDay;
      int64_t moved = (add_months(day, iv.months) + iv.days) * kDay + within + iv.nanos;
      return lit(ScalarValue::timestamp(moved, arrow::TimeUnit::Nanosecond, tz));
    }
  }
  auto t = x->get_type(schema);
  if (iv.months == 0 && iv.nanos == 0) {
    // A date moved by an interval is a timestamp (midnight of the day reached).
    if (t->id() == arrow::Type::Date32)
      return cast(binary_expr(x, Operator::Plus, lit(iv.days)), arrow::timestamp(arrow::TimeUnit::Microsecond));
  }
  if (t->id() == arrow::Type::Date32 || t->id() == arrow::Type::Date64 || t->id() == arrow::Type::Timestamp ||
      t->id() == arrow::Type::Null) {
    auto shift = state_.scalar_function("date_add_interval");
    if (!shift) internal_err("scalar function date_add_interval missing");
    return scalar_function(shift, {x, lit(iv.months), lit(iv.days), lit(iv.nanos)});
  }
  if (t->id() == arrow::Type::Interval) {
    auto add = state_.scalar_function("interval_add");
    if (!add) internal_err("scalar function interval_add missing");
    return scalar_function(add, {x, lit(interval_scalar(iv)), lit(int64_t{1})});
  }
  plan_err("Cannot add an interval to {} in {}", t->to_string(), written.to_sql());
}

// Arithmetic and comparisons of dates, timestamps and intervals given as
// expressions: timestamp - timestamp (or a date with a timestamp) is an interval,
// date or timestamp +/- interval moves by the calendar, intervals add and subtract
// part by part, scale by numbers and compare by their length (a month as 30 days).
// Null when the operands are none of these.
ExprPtr Planner::temporal_arithmetic(const ExprPtr& l, Operator op, const ExprPtr& r, const DFSchema& schema) {
  bool compares = is_comparison(op) || op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom;
  if (!compares && op != Operator::Plus && op != Operator::Minus && op != Operator::Multiply && op != Operator::Divide)
    return nullptr;
  auto lt = l->get_type(schema)->id(), rt = r->get_type(schema)->id();
  if (lt != arrow::Type::Interval && rt != arrow::Type::Interval && op != Operator::Minus && op != Operator::Plus)
    return nullptr;
  auto temporal = [](arrow::Type t) {
    return t == arrow::Type::Date32 || t == arrow::Type::Date64 || t == arrow::Type::Timestamp;
  };
  auto function = [&](const char* name, std::vector<ExprPtr> args) {
    auto fn = state_.scalar_function(name);
    if (!fn) internal_err("scalar function {} missing", name);
    return scalar_function(fn, std::move(args));
  };
  bool li = lt == arrow::Type::Interval, ri = rt == arrow::Type::Interval;
  if (compares) {
    if (!li || !ri) return nullptr;
    return binary_expr(function("interval_nanos", {l}), op, function("interval_nanos", {r}));
  }
  auto number = [](arrow::Type t) { return arrow::is_integer(t) || arrow::is_floating(t) || arrow::is_decimal(t); };
  if (li && ri && (op == Operator::Plus || op == Operator::Minus))
    return function("interval_add", {l, r, lit(int64_t{op == Operator::Minus ? -1 : 1})});
  if (op == Operator::Multiply && li && number(rt)) return function("interval_scale", {l, r, lit(ScalarValue::float64(1.0))});
  if (op == Operator::Multiply && ri && number(lt)) return function("interval_scale", {r, l, lit(ScalarValue::float64(1.0))});
  if (op == Operator::Divide && li && number(rt)) return function("interval_scale", {l, lit(ScalarValue::float64(1.0)), r});
  if (op != Operator::Plus && op != Operator::Minus) return nullptr;
  if (temporal(lt) && ri) return function("date_add_interval", {l, r, lit(int64_t{op == Operator::Minus ? -1 : 1})});
  if (op == Operator::Plus && li && temporal(rt)) return function("date_add_interval", {r, l, lit(int64_t{1})});
  bool both_dates = lt != arrow::Type::Timestamp && rt != arrow::Type::Timestamp;
  if (op == Operator::Minus && temporal(lt) && temporal(rt) && !both_dates) return function("timestamp_subtract", {l, r});
  return nullptr;
}

// An interval as the value it is ordered by (its length in nanoseconds, a month as
// 30 days); any other expression as itself.
ExprPtr Planner::interval_order(const ExprPtr& x, const DFSchema& schema) {
  if (x->get_type(schema)->id() != arrow::Type::Interval) return x;
  auto fn = state_.scalar_function("interval_nanos");
  if (!fn) internal_err("scalar function interval_nanos missing");
  return scalar_function(fn, {x});
}

// An interval as a value of type Interval(MonthDayNano).
ScalarValue interval_scalar(const IntervalAmount& iv) {
  if (iv.months < INT32_MIN || iv.months > INT32_MAX || iv.days < INT32_MIN || iv.days > INT32_MAX)
    plan_err("INTERVAL out of range");
  arrow::MonthDayNanoInterval v{static_cast<int32_t>(iv.months), static_cast<int32_t>(iv.days), iv.nanos};
  arrow::FixedWidthBuilder b(arrow::interval(arrow::IntervalUnit::MonthDayNano));
  b.append_bytes(&v);
  return ScalarValue::from_array(*b.finish(), 0);
}

ExprPtr Planner::expr(const s::Expr& e, const DFSchema& schema, const Scope& scope) {
  if (stack_nearly_full()) return walk_on_new_stack("planning an expression", [&] { return expr(e, schema, scope); });
  auto sub = [&](const s::Expr& x) { return expr(x, schema, scope); };
  if (auto* id = e.as<s::Identifier>()) return column({normalize(id->ident)}, schema, scope);
  if (auto* ci = e.as<s::CompoundIdentifier>()) {
    std::vector<std::string> parts;
    for (const auto& p : ci->parts) parts.push_back(normalize(p));
    return column(std::move(parts), schema, scope);
  }
  if (auto* l = e.as<s::Literal>()) return literal(l->value);
  if (auto* ts = e.as<s::TypedString>()) {
    auto t = sql_type_to_arrow(ts->type);
    return lit(ScalarValue::utf8(ts->value.value).cast_to(t, true));
  }
  if (auto* u = e.as<s::UnaryOp>()) {
    auto x = sub(*u->expr);
    switch (u->op) {
      case s::UnaryOperator::Plus:
        return x;
      case s::UnaryOperator::Not:
        return not_(x);
      case s::UnaryOperator::Minus:
        if (x->kind == ExprKind::Literal && !x->value.is_null()) {
          const auto& v = x->value;
          if (v.data_type()->id() == arrow::Type::Int64) return lit(ScalarValue::int64(-v.int_value()));
          if (v.data_type()->id() == arrow::Type::Float64) return lit(ScalarValue::float64(-v.float_value()));
          if (v.data_type()->id() == arrow::Type::Decimal128) {
            return lit(ScalarValue::decimal128(-v.decimal_value(), v.data_type()->precision(), v.data_type()->scale()));
          }
        }
        if (x->get_type(schema)->id() == arrow::Type::Interval) {
          auto scale = state_.scalar_function("interval_scale");
          if (!scale) internal_err("scalar function interval_scale missing");
          return scalar_function(scale, {x, lit(ScalarValue::float64(-1.0)), lit(ScalarValue::float64(1.0))});
        }
        return unary(ExprKind::Negative, x);
      default:
        not_impl_err("Unsupported unary operator {}", s::to_sql(u->op));
    }
  }
  if (auto* b = e.as<s::BinaryOp>(); b && b->left->is<s::Tuple>() && b->right->is<s::Tuple>()) {
    return row_comparison(*b->left->as<s::Tuple>(), b->op, *b->right->as<s::Tuple>(), schema, scope);
  }
  if (auto* b = e.as<s::BinaryOp>();
      b && (b->op == s::BinaryOperator::Plus || b->op == s::BinaryOperator::Minus) &&
      (b->right->is<s::Interval>() || (b->op == s::BinaryOperator::Plus && b->left->is<s::Interval>()))) {
    bool right = b->right->is<s::Interval>();
    auto iv = interval_value(*(right ? b->right : b->left)->as<s::Interval>());
    if (b->op == s::BinaryOperator::Minus) iv = {-iv.months, -iv.days, -iv.nanos};
    return add_interval(sub(*(right ? b->left : b->right)), iv, e, schema);
  }
  if (auto* b = e.as<s::BinaryOp>(); b && (b->op == s::BinaryOperator::And || b->op == s::BinaryOperator::Or)) {
    // A chain of ANDs or of ORs (a OR b OR c ... nests on the left, without limit) is
    // walked without recursion along it and becomes a balanced tree, so that no later
    // walk over it recurses deeper than the logarithm of its length.
    std::vector<const s::Expr*> operands;
    const s::Expr* x = &e;
    for (const s::BinaryOp* c = b; c && c->op == b->op; c = x->as<s::BinaryOp>()) {
      operands.push_back(&*c->right);
      x = &*c->left;
    }
    operands.push_back(x);
    std::vector<ExprPtr> terms;
    for (size_t i = operands.size(); i-- > 0;) terms.push_back(sub(*operands[i]));
    return b->op == s::BinaryOperator::And ? conjunction(terms) : disjunction(terms);
  }
  if (auto* b = e.as<s::BinaryOp>()) {
    if (b->op == s::BinaryOperator::StringConcat) {
      // || joins lists when either side is one: list || list, list || element and
      // element || list; otherwise it joins texts.
      auto l = sub(*b->left);
      auto r = sub(*b->right);
      auto is_list = [](const arrow::DataTypePtr& t) {
        auto id = t->id();
        return id == arrow::Type::List || id == arrow::Type::LargeList || id == arrow::Type::FixedSizeList ||
               id == arrow::Type::ListView || id == arrow::Type::LargeListView;
      };
      bool ll = is_list(l->get_type(schema)), rl = is_list(r->get_type(schema));
      if (ll || rl) {
        const char* name = ll && rl ? "array_concat" : ll ? "array_append" : "array_prepend";
        auto fn = state_.scalar_function(name);
        if (!fn) internal_err("scalar function {} missing", name);
        return scalar_function(fn, {std::move(l), std::move(r)});
      }
      return binary_expr(std::move(l), Operator::StringConcat, std::move(r));
    }
    if (auto op = binary_operator(b->op)) {
      auto l = sub(*b->left);
      auto r = sub(*b->right);
      if (auto t = temporal_arithmetic(l, *op, r, schema)) return t;
      if (is_comparison(*op)) {
        // A date compared with a timestamp literal at midnight (a date moved by an
        // interval) compares with that day's date, so the date column needs no cast.
        auto as_day = [&](ExprPtr& lit_side, const ExprPtr& other) {
          if (lit_side->kind != ExprKind::Literal || lit_side->value.is_null()) return;
          const auto& t = lit_side->value.data_type();
          if (t->id() != arrow::Type::Timestamp || t->timezone()) return;
          if (other->get_type(schema)->id() != arrow::Type::Date32) return;
          constexpr int64_t kDay = 86400LL * 1000000000LL;
          auto ns = lit_side->value.cast_to(arrow::timestamp(arrow::TimeUnit::Nanosecond), false).int_value();
          if (ns % kDay != 0) return;
          int64_t day = ns / kDay;
          if (day < INT32_MIN || day > INT32_MAX) return;
          lit_side = lit(ScalarValue::date32(static_cast<int32_t>(day)));
        };
        as_day(r, l);
        as_day(l, r);
      }
      return binary_expr(std::move(l), *op, std::move(r));
    }
    switch (b->op) {
      case s::BinaryOperator::RegexMatch:
      case s::BinaryOperator::RegexIMatch:
      case s::BinaryOperator::RegexNotMatch:
      case s::BinaryOperator::RegexNotIMatch: {
        // ~, ~*, !~ and !~* as regexp_like, which every execution path evaluates.
        auto regexp_like = state_.scalar_function("regexp_like");
        if (!regexp_like) not_impl_err("Unsupported SQL binary operator {}", s::to_sql(b->op));
        bool icase = b->op == s::BinaryOperator::RegexIMatch || b->op == s::BinaryOperator::RegexNotIMatch;
        std::vector<ExprPtr> args{sub(*b->left), sub(*b->right)};
        if (icase) args.push_back(lit(std::string("i")));
        auto match = scalar_function(regexp_like, std::move(args));
        bool negated = b->op == s::BinaryOperator::RegexNotMatch || b->op == s::BinaryOperator::RegexNotIMatch;
        return negated ? not_(match) : match;
      }
      case s::BinaryOperator::AtArrow:
      case s::BinaryOperator::ArrowAt: {
        // List containment: a @> b holds when every element of b is in a; b <@ a alike.
        auto l = sub(*b->left);
        auto r = sub(*b->right);
        bool contains = b->op == s::BinaryOperator::AtArrow;
        auto result = scalar_function(functions::list_contains_all(), {contains ? l : r, contains ? r : l});
        display_names_.emplace_back(result,
                                    fmt::format("{} {} {}", l->schema_name(), contains ? "@>" : "<@", r->schema_name()));
        return result;
      }
      case s::BinaryOperator::Caret: {
        // PostgreSQL's exponentiation.
        auto power = state_.scalar_function("power");
        if (!power) not_impl_err("Unsupported SQL binary operator ^");
        return scalar_function(power, {sub(*b->left), sub(*b->right)});
      }
      default:
        not_impl_err("Unsupported SQL binary operator {}", s::to_sql(b->op));
    }
  }
  if (auto* n = e.as<s::Nested>()) return sub(*n->expr);
  if (auto* iv = e.as<s::Interval>()) return lit(interval_scalar(interval_value(*iv)));
  if (auto* ic = e.as<s::IsCheck>()) {
    auto x = sub(*ic->expr);
    using W = s::IsCheck::What;
    switch (ic->what) {
      case W::Null:
        return unary(ic->negated ? ExprKind::IsNotNull : ExprKind::IsNull, x);
      case W::True:
        return unary(ic->negated ? ExprKind::IsNotTrue : ExprKind::IsTrue, x);
      case W::False:
        return unary(ic->negated ? ExprKind::IsNotFalse : ExprKind::IsFalse, x);
      case W::Unknown:
        return unary(ic->negated ? ExprKind::IsNotUnknown : ExprKind::IsUnknown, x);
    }
  }
  if (auto* d = e.as<s::IsDistinctFrom>()) {
    auto l = sub(*d->left), r = sub(*d->right);
    auto op = d->negated ? Operator::IsNotDistinctFrom : Operator::IsDistinctFrom;
    if (auto t = temporal_arithmetic(l, op, r, schema)) return t;
    return binary_expr(std::move(l), op, std::move(r));
  }
  if (auto* il = e.as<s::InList>(); il && il->expr->is<s::Tuple>()) {
    // (a, b) IN ((1, 2), (3, 4)): one row comparison per item.
    std::vector<ExprPtr> alternatives;
    for (const auto& x : il->list) {
      const auto* t = x.as<s::Tuple>();
      if (!t) plan_err("IN list items must be rows like the left side: {}", x.to_sql());
      alternatives.push_back(row_comparison(*il->expr->as<s::Tuple>(), s::BinaryOperator::Eq, *t, schema, scope));
    }
    ExprPtr any = alternatives.empty() ? lit_bool(false) : disjunction(alternatives);
    return il->negated ? not_(any) : any;
  }
  if (auto* il = e.as<s::InList>()) {
    // x IN () holds for no x, not even NULL, and x NOT IN () for every x (as SQLite
    // answers); the operand is still planned so that its names are checked.
    if (il->list.empty()) {
      sub(*il->expr);
      return lit_bool(il->negated);
    }
    std::vector<ExprPtr> list;
    for (const auto& x : il->list) list.push_back(sub(x));
    auto x = sub(*il->expr);
    if (x->get_type(schema)->id() == arrow::Type::Interval) {
      // Intervals compare by their length.
      for (auto& item : list) item = interval_order(item, schema);
      x = interval_order(x, schema);
    }
    return in_list(std::move(x), std::move(list), il->negated);
  }
  if (auto* is = e.as<s::InSubquery>()) {
    auto plan = subquery(*is->subquery, schema, scope);
    if (const auto* row = is->expr->as<s::Tuple>()) {
      // (a, b) IN (SELECT x, y ...): true when a row equals on every value, NULL when
      // none does but a comparison is NULL, false otherwise; a one-value subquery
      // over the subquery's rows with the row's values as outer values.
      if (row->items.size() != plan->schema->size())
        plan_err("IN subquery with rows of {} values returns {} columns", row->items.size(), plan->schema->size());
      std::vector<ExprPtr> eqs;
      for (size_t i = 0; i < row->items.size(); ++i) {
        auto v = transform_up(sub(row->items[i]), [&](const ExprPtr& x) -> ExprPtr {
                   if (x->kind != ExprKind::Column) return nullptr;
                   return outer_col(x->column, x->get_type(schema));
                 }).expr;
        eqs.push_back(binary_expr(v, Operator::Eq, col(plan->schema->field(i).column())));
      }
      auto all = conjunction(eqs);
      auto count = state_.aggregate_function("count");
      if (!count) internal_err("aggregate function count missing");
      auto counted = make_aggregate(plan, {},
                                    {engine::alias(aggregate_function(count, {}, false, all), "__equal"),
                                     engine::alias(aggregate_function(count, {}, false, unary(ExprKind::IsNull, all)),
                                                   "__unknown")});
      auto c = [&](size_t i) { return col(counted->schema->field(i).column()); };
      auto value = case_expr(nullptr,
                             {{binary_expr(c(0), Operator::Gt, lit(int64_t{0})), lit_bool(true)},
                              {binary_expr(c(1), Operator::Gt, lit(int64_t{0})), lit(ScalarValue::null_of(arrow::boolean()))}},
                             lit_bool(false));
      auto sq = scalar_subquery(make_projection(counted, {engine::alias(value, "__value")}));
      return is->negated ? not_(sq) : sq;
    }
    if (plan->schema->size() != 1)
      plan_err("InSubquery should only return one column, but found {}", plan->schema->size());
    return in_subquery(sub(*is->expr), plan, is->negated);
  }
  if (auto* bt = e.as<s::Between>()) {
    auto x = sub(*bt->expr), low = sub(*bt->low), high = sub(*bt->high);
    if (x->get_type(schema)->id() == arrow::Type::Interval) {
      x = interval_order(x, schema);
      low = interval_order(low, schema);
      high = interval_order(high, schema);
    }
    return between(std::move(x), std::move(low), std::move(high), bt->negated);
  }
  if (auto* lk = e.as<s::Like>()) {
    // The backslash escapes unless ESCAPE names another character, or none with ''.
    std::optional<char> esc = '\\';
    if (lk->escape) {
      auto x = sub(*lk->escape);
      if (x->kind != ExprKind::Literal || x->value.data_type()->id() != arrow::Type::Utf8 ||
          x->value.string_value().size() > 1) {
        plan_err("Invalid escape character in LIKE expression");
      }
      esc = x->value.string_value().empty() ? std::nullopt : std::optional<char>(x->value.string_value()[0]);
    }
    if (lk->kind == s::Like::Kind::SimilarTo) {
      auto pattern = sub(*lk->pattern);
      if (pattern->kind != ExprKind::Literal || (!pattern->value.is_null() &&
                                                 pattern->value.data_type()->id() != arrow::Type::Utf8)) {
        not_impl_err("SIMILAR TO with a pattern that is not a string literal");
      }
      if (pattern->value.is_null()) return lit(ScalarValue::boolean(std::nullopt));
      auto re = lit(ScalarValue::utf8(similar_to_regex(pattern->value.string_value(), esc.value_or('\\'))));
      auto regexp_like = state_.scalar_function("regexp_like");
      if (!regexp_like) not_impl_err("SIMILAR TO without regexp_like");
      auto match = scalar_function(regexp_like, {sub(*lk->expr), re});
      return lk->negated ? not_(match) : match;
    }
    return like(sub(*lk->expr), sub(*lk->pattern), lk->negated, lk->kind == s::Like::Kind::ILike, esc);
  }
  if (auto* c = e.as<s::Cast>()) {
    auto t = sql_type_to_arrow(c->type);
    if (const auto* l = c->expr->as<s::Literal>(); l && t->id() == arrow::Type::Interval &&
                                                    l->value.kind == s::Value::Kind::String) {
      // A text constant cast to an interval reads as an INTERVAL literal.
      if (c->kind != s::Cast::Kind::TryCast) return lit(interval_scalar(interval_text(l->value.value)));
      try {
        return lit(interval_scalar(interval_text(l->value.value)));
      } catch (const base::Error&) {
        return lit(ScalarValue::null_of(t));
      }
    }
    auto x = sub(*c->expr);
    return c->kind == s::Cast::Kind::TryCast ? try_cast(x, t) : cast(x, t);
  }
  if (auto* cs = e.as<s::Case>()) {
    std::vector<std::pair<ExprPtr, ExprPtr>> whens;
    for (const auto& w : cs->whens) whens.emplace_back(sub(*w.condition), sub(*w.result));
    return case_expr(cs->operand ? sub(*cs->operand) : nullptr, std::move(whens),
                     cs->else_result ? sub(*cs->else_result) : nullptr);
  }
  if (auto* ex = e.as<s::Exists>()) return exists(subquery(*ex->subquery, schema, scope), ex->negated);
  if (auto* as = e.as<s::ArraySubquery>()) {
    // ARRAY(SELECT x ...): the subquery's values gathered into one list.
    auto plan = subquery(*as->query, schema, scope);
    if (plan->schema->size() != 1)
      plan_err("ARRAY subquery should only return one column, but found {}", plan->schema->size());
    auto agg_fn = state_.aggregate_function("array_agg");
    if (!agg_fn) not_impl_err("ARRAY(subquery) without array_agg");
    auto agg = make_aggregate(plan, {}, {aggregate_function(agg_fn, {col(plan->schema->field(0).column())})});
    return scalar_subquery(make_projection(agg, {col(agg->schema->field(0).column())}));
  }
  if (auto* sq = e.as<s::Subquery>()) {
    auto plan = subquery(*sq->query, schema, scope);
    if (plan->schema->size() != 1)
      plan_err("Scalar subquery should only return one column, but found {}", plan->schema->size());
    return scalar_subquery(plan);
  }
  if (auto* f = e.as<s::Function>()) return function(*f, schema, scope);
  // Special syntax for built-in functions.
  auto call = [&](const char* name, std::vector<ExprPtr> args) -> ExprPtr {
    auto fn = state_.scalar_function(name);
    if (!fn) not_impl_err("Unsupported SQL expression {}: no function {}", e.to_sql(), name);
    return scalar_function(fn, std::move(args));
  };
  if (auto* ex = e.as<s::Extract>()) {
    std::string field = ex->field;
    for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return call("date_part", {lit(ScalarValue::utf8(field)), sub(*ex->expr)});
  }
  if (auto* ss = e.as<s::Substring>()) {
    std::vector<ExprPtr> args{sub(*ss->expr), ss->from ? sub(*ss->from) : lit(int64_t{1})};
    if (ss->for_) args.push_back(sub(*ss->for_));
    return call("substr", std::move(args));
  }
  if (auto* tr = e.as<s::Trim>()) {
    std::vector<ExprPtr> args{sub(*tr->expr)};
    if (tr->what) args.push_back(sub(*tr->what));
    return call(tr->where == "LEADING" ? "ltrim" : tr->where == "TRAILING" ? "rtrim" : "btrim", std::move(args));
  }
  if (auto* po = e.as<s::Position>()) return call("strpos", {sub(*po->haystack), sub(*po->needle)});
  if (auto* ar = e.as<s::Array>()) {
    // Numbers written with a fraction in a list are floats: such lists are vectors,
    // and the vector functions read float elements.
    std::vector<ExprPtr> items;
    for (const auto& x : ar->items) {
      auto item = sub(x);
      bool number = x.is<s::Literal>() || (x.is<s::UnaryOp>() && x.as<s::UnaryOp>()->expr->is<s::Literal>());
      if (number && item->kind == ExprKind::Literal && !item->value.is_null() &&
          item->value.data_type()->id() == arrow::Type::Decimal128 && item->value.data_type()->scale() > 0)
        item = lit(item->value.cast_to(arrow::float64(), false));
      items.push_back(std::move(item));
    }
    return call("make_array", std::move(items));
  }
  if (auto* sc = e.as<s::Subscript>()) {
    auto base = sub(*sc->expr);
    if (!sc->is_slice) {
      if (!sc->index) plan_err("Missing index in {}", e.to_sql());
      return call("array_element", {base, sub(*sc->index)});
    }
    if (sc->stride) not_impl_err("Array slices with a stride");
    auto lower = sc->index ? sub(*sc->index) : lit(int64_t{1});
    auto upper = sc->upper ? sub(*sc->upper) : call("array_length", {base});
    return call("array_slice", {base, lower, upper});
  }
  if (auto* aa = e.as<s::AnyAllOp>()) return any_all(*aa, schema, scope);
  not_impl_err("Unsupported SQL expression {}", e.to_sql());
}

LogicalPlanPtr Planner::apply_alias(LogicalPlanPtr plan, const std::optional<s::TableAlias>& alias) {
  if (!alias) return plan;
  if (!alias->columns.empty()) {
    if (alias->columns.size() > plan->schema->size()) {
      plan_err("Source table contains {} columns but only {} names given as column alias", plan->schema->size(),
               alias->columns.size());
    }
    std::vector<ExprPtr> exprs;
    for (size_t i = 0; i < plan->schema->size(); ++i) {
      auto c = col(plan->schema->field(i).column());
      exprs.push_back(i < alias->columns.size() ? engine::alias(c, normalize(alias->columns[i])) : c);
    }
    plan = make_projection(plan, exprs);
  }
  return make_subquery_alias(plan, normalize(alias->name));
}

LogicalPlanPtr Planner::table_factor(const s::TableFactor& f, const Scope& scope) {
  switch (f.kind) {
    case s::TableFactor::Kind::Table: {
      std::string name = object_name(f.name);
      if (f.name.parts.size() == 1) {
        if (auto cte = scope.cte(name, subquery_depth_)) {
          if (cte->kind == PlanKind::SharedResult) ++shared_uses_[cte->shared_id];
          return apply_alias(cte, f.alias);
        }
      }
      auto provider = state_.table_provider(name);
      if (!provider) plan_err("table '{}' not found", name);
      LogicalPlanPtr plan;
      if (auto view = provider->get_logical_plan()) {
        plan = make_subquery_alias(view, name);
      } else {
        plan = make_table_scan(name, provider);
      }
      return apply_alias(plan, f.alias);
    }
    case s::TableFactor::Kind::Derived: {
      Scope inner;
      inner.parent = &scope;
      auto plan = query(*f.subquery, inner);
      if (!f.alias) return plan;
      return apply_alias(plan, f.alias);
    }
    case s::TableFactor::Kind::NestedJoin:
      return apply_alias(table_with_joins(*f.nested, scope), f.alias);
    case s::TableFactor::Kind::Function: {
      std::string name = object_name(f.name);
      auto fn = state_.table_function(name);
      if (!fn) plan_err("table function '{}' not found", name);
      if (f.with_ordinality) {
        if (name != "unnest") not_impl_err("WITH ORDINALITY on the table function {}", name);
        fn = functions::unnest_with_ordinality();
      }
      std::vector<ExprPtr> args;
      bool outer = false;
      for (const auto& a : f.args) {
        if (a.kind != s::FunctionArg::Kind::Expr) plan_err("table function arguments must be expressions");
        args.push_back(expr(*a.expr, *DFSchema::empty(), scope));
        outer = outer || args.back()->contains_outer_reference();
      }
      // Arguments reading columns of earlier FROM items or of an enclosing query are
      // put in per row by the dependent join around the call.
      if (outer) return apply_alias(make_table_function_call(name, fn, std::move(args)), f.alias);
      auto provider = fn->call(args);
      return apply_alias(make_table_scan(name, provider), f.alias);
    }
  }
  return nullptr;
}

LogicalPlanPtr Planner::join(LogicalPlanPtr left, LogicalPlanPtr right, const s::Join& j, const Scope& scope) {
  JoinType type = JoinType::Inner;
  switch (j.kind) {
    case s::JoinKind::Inner:
      type = JoinType::Inner;
      break;
    case s::JoinKind::LeftOuter:
      type = JoinType::Left;
      break;
    case s::JoinKind::RightOuter:
      type = JoinType::Right;
      break;
    case s::JoinKind::FullOuter:
      type = JoinType::Full;
      break;
    case s::JoinKind::LeftSemi:
      type = JoinType::LeftSemi;
      break;
    case s::JoinKind::LeftAnti:
      type = JoinType::LeftAnti;
      break;
    case s::JoinKind::RightSemi:
      type = JoinType::RightSemi;
      break;
    case s::JoinKind::RightAnti:
      type = JoinType::RightAnti;
      break;
    case s::JoinKind::Cross:
      return make_cross_join(left, right);
    default:
      not_impl_err("Unsupported join kind");
  }
  std::vector<std::string> using_cols;
  if (j.natural) {
    for (const auto& lf : left->schema->fields())
      for (const auto& rf : right->schema->fields())
        if (lf.name() == rf.name()) using_cols.push_back(lf.name());
    if (using_cols.empty()) return make_cross_join(left, right);
  }
  for (const auto& u : j.using_) using_cols.push_back(normalize(u));
  if (!using_cols.empty()) {
    std::vector<std::pair<ExprPtr, ExprPtr>> on;
    for (const auto& c : using_cols) {
      auto li = left->schema->index_of_column(Column(std::nullopt, c));
      auto ri = right->schema->index_of_column(Column(std::nullopt, c));
      if (!li || !ri) plan_err("USING column {} is not present on both sides of the join", c);
      on.emplace_back(col(left->schema->field(*li).column()), col(right->schema->field(*ri).column()));
    }
    auto joined = make_join(left, right, type, on, nullptr);
    if (type == JoinType::LeftSemi || type == JoinType::LeftAnti || type == JoinType::RightSemi ||
        type == JoinType::RightAnti)
      return joined;
    // The shared columns appear once, as in the SQL standard.
    std::vector<ExprPtr> exprs;
    size_t nl = left->schema->size();
    for (size_t i = 0; i < joined->schema->size(); ++i) {
      const auto& f = joined->schema->field(i);
      bool shared = std::find(using_cols.begin(), using_cols.end(), f.name()) != using_cols.end();
      if (!shared) {
        exprs.push_back(col(f.column()));
        continue;
      }
      if (i >= nl) continue;
      auto rcol = col(right->schema->field(*right->schema->index_of_column(Column(std::nullopt, f.name()))).column());
      if (type == JoinType::Right) {
        exprs.push_back(rcol);
      } else if (type == JoinType::Full) {
        exprs.push_back(
            engine::alias(scalar_function(state_.scalar_function("coalesce"), {col(f.column()), rcol}), f.name()));
      } else {
        exprs.push_back(col(f.column()));
      }
    }
    return make_projection(joined, exprs);
  }
  if (!j.on) {
    if (type == JoinType::Inner) return make_cross_join(left, right);
    plan_err("Join requires an ON or USING condition");
  }
  auto schema = left->schema->join(*right->schema);
  auto cond = expr(*j.on, *schema, scope);
  std::vector<std::pair<ExprPtr, ExprPtr>> on;
  std::vector<ExprPtr> rest;
  auto side_of = [&](const ExprPtr& e) {
    int side = 0;  // 1 left, 2 right, 3 both
    for (const auto& c : e->columns()) {
      if (left->schema->index_of_column(c))
        side |= 1;
      else if (right->schema->index_of_column(c))
        side |= 2;
    }
    return side;
  };
  for (const auto& t : split_conjunction(cond)) {
    if (t->kind == ExprKind::BinaryExpr && t->op == Operator::Eq && !t->contains_outer_reference()) {
      int ls = side_of(t->args[0]), rs = side_of(t->args[1]);
      if (ls == 1 && rs == 2) {
        on.emplace_back(t->args[0], t->args[1]);
        continue;
      }
      if (ls == 2 && rs == 1) {
        on.emplace_back(t->args[1], t->args[0]);
        continue;
      }
    }
    rest.push_back(t);
  }
  return make_join(left, right, type, std::move(on), conjunction(rest));
}

// A LATERAL subquery or a table function joined to the relations before it, whose columns it may read.
// Without such a reference it is an ordinary join; with one it runs per distinct
// outer value (an inner or left join; ON conditions move into the subquery).
LogicalPlanPtr Planner::lateral_join(const LogicalPlanPtr& left, const s::TableFactor& f, const s::Join* j,
                                     const Scope& scope) {
  Scope inner;
  inner.parent = &scope;
  inner.outer = left->schema;
  auto right = f.kind == s::TableFactor::Kind::Function ? table_factor(f, inner)
                                                        : apply_alias(query(*f.subquery, inner), f.alias);
  bool reads_left = false;
  for (const auto& c : free_outer_references(right)) reads_left = reads_left || left->schema->has_column(c);
  if (!reads_left) {
    if (!j) return make_cross_join(left, right);
    return join(left, right, *j, scope);
  }
  auto kind = DependentJoinKind::Inner;
  if (j) {
    if (j->natural || !j->using_.empty()) not_impl_err("NATURAL or USING with a LATERAL subquery");
    if (j->kind == s::JoinKind::LeftOuter) {
      kind = DependentJoinKind::Left;
    } else if (j->kind != s::JoinKind::Inner && j->kind != s::JoinKind::Cross) {
      not_impl_err("{} joins with a LATERAL subquery that reads their left side", j->kind == s::JoinKind::RightOuter
                                                                                        ? "RIGHT"
                                                                                        : "this kind of");
    }
    if (j->on) {
      auto joined = left->schema->join(*right->schema);
      auto cond = expr(*j->on, *joined, scope);
      // The left side's columns are outer values inside the subquery.
      cond = transform_up(cond, [&](const ExprPtr& x) -> ExprPtr {
               if (x->kind != ExprKind::Column || right->schema->has_column(x->column)) return nullptr;
               auto i = left->schema->index_of_column(x->column);
               if (!i) return nullptr;
               return outer_col(left->schema->field(*i).column(), left->schema->field(*i).field->type());
             }).expr;
      right = make_filter(right, cond);
    }
  }
  return make_dependent_join(left, right, kind);
}

// A LATERAL subquery, or a table function (LATERAL or not: its arguments may read
// the FROM items before it, as in PostgreSQL).
bool is_lateral(const s::TableFactor& f) {
  return (f.kind == s::TableFactor::Kind::Derived && f.lateral) || f.kind == s::TableFactor::Kind::Function;
}

LogicalPlanPtr Planner::table_with_joins(const s::TableWithJoins& t, const Scope& scope, const LogicalPlanPtr& left) {
  LogicalPlanPtr plan;
  if (left && is_lateral(t.relation)) {
    plan = lateral_join(left, t.relation, nullptr, scope);
  } else {
    plan = table_factor(t.relation, scope);
    if (left) plan = make_cross_join(left, plan);
  }
  for (const auto& j : t.joins) {
    plan = is_lateral(j.relation) ? lateral_join(plan, j.relation, &j, scope)
                                  : join(plan, table_factor(j.relation, scope), j, scope);
  }
  return plan;
}

LogicalPlanPtr Planner::from(const std::vector<s::TableWithJoins>& from, const Scope& scope) {
  if (from.empty()) return make_empty_relation(true);
  LogicalPlanPtr plan;
  for (const auto& t : from) plan = table_with_joins(t, scope, plan);
  return plan;
}

LogicalPlanPtr Planner::values(const s::Values& v, const Scope& scope) {
  std::vector<std::vector<ExprPtr>> rows;
  for (const auto& r : v.rows) {
    std::vector<ExprPtr> row;
    for (const auto& x : r) row.push_back(expr(x, *DFSchema::empty(), scope));
    rows.push_back(std::move(row));
  }
  return make_values(std::move(rows));
}

// Select items whose output names would collide (SELECT 1, 1 or SELECT NULL, NULL or
// SELECT a, a) keep the first name; later ones are renamed "name_1", "name_2", ...
// A single occurrence keeps its name.
void unique_output_names(std::vector<ExprPtr>& exprs, const DFSchema& input) {
  std::vector<DFField> fields;
  for (const auto& e : exprs) fields.push_back(e->to_field(input));
  auto clash = [](const DFField& a, const DFField& b) {
    return a.name() == b.name() && (a.qualifier == b.qualifier || !a.qualifier || !b.qualifier);
  };
  for (size_t i = 1; i < fields.size(); ++i) {
    bool dup = false;
    for (size_t j = 0; j < i && !dup; ++j) dup = clash(fields[i], fields[j]);
    if (!dup) continue;
    std::string base = fields[i].name();
    std::string name;
    for (size_t k = 1;; ++k) {
      name = fmt::format("{}_{}", base, k);
      bool used = false;
      for (const auto& f : fields) used = used || f.name() == name;
      if (!used) break;
    }
    exprs[i] = alias(unalias(exprs[i]), name);
    fields[i] = exprs[i]->to_field(input);
  }
}

// Replaces sub-expressions equal to one of `targets` by the matching column.
ExprPtr rebase(const ExprPtr& e, const std::vector<ExprPtr>& targets, const std::vector<Column>& columns) {
  return transform_down(e,
                        [&](const ExprPtr& x) -> ExprPtr {
                          for (size_t i = 0; i < targets.size(); ++i) {
                            if (expr_equal(*x, *targets[i])) return col(columns[i]);
                          }
                          return nullptr;
                        })
      .expr;
}

LogicalPlanPtr Planner::select(const s::Select& sel, const Scope& scope, const std::vector<s::OrderByExpr>* order_by,
                               std::vector<SortExpr>* sorts_out, LogicalPlanPtr* pre_sort) {
  auto plan = from(sel.from, scope);
  // Subqueries planned below have their own WINDOW clauses and aggregation level.
  struct Restore {
    Planner& p;
    const std::vector<s::NamedWindow>* windows;
    ~Restore() {
      p.named_windows_ = windows;
      p.agg_frames_.pop_back();
    }
  } restore{*this, named_windows_};
  AggregateFrame frame;
  agg_frames_.push_back(&frame);
  named_windows_ = &sel.named_windows;
  if (sel.selection)
    plan = make_filter(plan, lift_outer_aggregates(expr(*sel.selection, *plan->schema, scope), &frame));
  auto input_schema = plan->schema;
  // From here on, aggregates in subqueries over this query's columns alone are this
  // query's aggregates.
  frame.input = input_schema;

  // Select items.
  std::vector<ExprPtr> select_exprs;
  for (const auto& item : sel.projection) {
    switch (item.kind) {
      case s::SelectItem::Kind::Wildcard: {
        auto excluded = [&](const std::string& n) {
          for (const auto& x : item.exclude)
            if (normalize(x) == n) return true;
          for (const auto& x : item.except)
            if (normalize(x) == n) return true;
          return false;
        };
        for (const auto& f : input_schema->fields())
          if (!excluded(f.name())) select_exprs.push_back(col(f.column()));
        break;
      }
      case s::SelectItem::Kind::QualifiedWildcard: {
        std::string q = object_name(item.qualifier);
        bool any = false;
        for (const auto& f : input_schema->fields()) {
          if (f.qualifier && qualifier_matches(*f.qualifier, q)) {
            select_exprs.push_back(col(f.column()));
            any = true;
          }
        }
        if (!any) plan_err("Invalid qualifier {}", q);
        break;
      }
      case s::SelectItem::Kind::Expr: {
        auto e = lift_outer_aggregates(expr(*item.expr, *input_schema, scope), &frame);
        if (item.alias) {
          e = alias(e, normalize(*item.alias));
        } else {
          for (const auto& [x, n] : display_names_)
            if (x == e) e = alias(e, n);
        }
        select_exprs.push_back(e);
        break;
      }
    }
  }
  auto find_alias = [&](const std::string& name) -> ExprPtr {
    for (const auto& e : select_exprs)
      if (e->kind == ExprKind::Alias && e->name == name) return e->args[0];
    return nullptr;
  };

  // GROUP BY items may name select positions or aliases.
  std::vector<ExprPtr> group_exprs;
  std::vector<std::vector<ExprPtr>> grouping_sets;
  std::vector<ExprPtr> grouping_only;  // expressions of the grouping sets
  for (const auto& g : sel.group_by) {
    if (auto* l = g.as<s::Literal>(); l && l->value.kind == s::Value::Kind::Number) {
      size_t pos = std::stoul(l->value.value);
      if (pos < 1 || pos > select_exprs.size())
        plan_err("Cannot find column with position {} in SELECT clause. Valid columns: 1 to {}", pos,
                 select_exprs.size());
      group_exprs.push_back(unalias(select_exprs[pos - 1]));
      continue;
    }
    if (auto* id = g.as<s::Identifier>()) {
      std::string n = normalize(id->ident);
      if (!input_schema->index_of_column(Column(std::nullopt, n))) {
        if (auto a = find_alias(n)) {
          group_exprs.push_back(a);
          continue;
        }
      }
    }
    if (auto* gs = g.as<s::GroupingSets>()) {
      if (!grouping_sets.empty()) not_impl_err("more than one GROUPING SETS, ROLLUP or CUBE in GROUP BY");
      std::vector<std::vector<ExprPtr>> items;
      for (const auto& set : gs->sets) {
        std::vector<ExprPtr> v;
        for (const auto& x : set) v.push_back(expr(x, *input_schema, scope));
        items.push_back(std::move(v));
      }
      using K = s::GroupingSets::Kind;
      if (gs->kind == K::GroupingSets) {
        grouping_sets = items;
      } else if (gs->kind == K::Rollup) {
        for (size_t n = items.size() + 1; n-- > 0;) {
          std::vector<ExprPtr> set;
          for (size_t i = 0; i < n; ++i) set.insert(set.end(), items[i].begin(), items[i].end());
          grouping_sets.push_back(std::move(set));
        }
      } else {
        if (items.size() > 12) plan_err("CUBE supports at most 12 expressions");
        size_t n = items.size();
        for (size_t mask = (size_t{1} << n); mask-- > 0;) {
          std::vector<ExprPtr> set;
          for (size_t i = 0; i < n; ++i)
            if (mask & (size_t{1} << (n - 1 - i))) set.insert(set.end(), items[i].begin(), items[i].end());
          grouping_sets.push_back(std::move(set));
        }
      }
      for (const auto& set : grouping_sets) {
        for (const auto& x : set) {
          bool have = false;
          for (const auto& y : grouping_only) have = have || expr_equal(*x, *y);
          if (!have) grouping_only.push_back(x);
        }
      }
      continue;
    }
    group_exprs.push_back(expr(g, *input_schema, scope));
  }
  if (sel.group_by_all) {
    for (const auto& e : select_exprs)
      if (find_aggregate_exprs({e}).empty()) group_exprs.push_back(unalias(e));
  }
  // An expression listed twice groups as once (GROUP BY a, t.a, 1).
  auto without_repeats = [](std::vector<ExprPtr>& v) {
    std::vector<ExprPtr> kept;
    for (auto& x : v) {
      bool seen = false;
      for (const auto& y : kept) seen = seen || expr_equal(*x, *y);
      if (!seen) kept.push_back(std::move(x));
    }
    v = std::move(kept);
  };
  without_repeats(group_exprs);
  ExprPtr having = sel.having ? lift_outer_aggregates(expr(*sel.having, *input_schema, scope), &frame) : nullptr;

  // ORDER BY expressions are planned against the input as well, for the
  // aggregate rewrite; ones naming output columns are resolved later.
  std::vector<ExprPtr> agg_source = select_exprs;
  if (having) agg_source.push_back(having);
  std::vector<std::optional<ExprPtr>> order_inputs;
  if (order_by) {
    for (const auto& o : *order_by) {
      std::optional<ExprPtr> oe;
      try {
        oe = lift_outer_aggregates(expr(o.expr, *input_schema, scope), &frame);
      } catch (const base::Error&) {
        // Not an input expression: an output alias or position, resolved after the projection.
      }
      if (oe) agg_source.push_back(*oe);
      order_inputs.push_back(oe);
    }
  }
  // DISTINCT ON keys and the ORDER BY that ranks the rows of each key, both
  // against the input; positions and aliases name select items.
  auto resolve_item = [&](const s::Expr& x) -> ExprPtr {
    if (auto* l = x.as<s::Literal>(); l && l->value.kind == s::Value::Kind::Number) {
      size_t pos = std::stoul(l->value.value);
      if (pos < 1 || pos > select_exprs.size())
        plan_err("Cannot find column with position {} in SELECT clause. Valid columns: 1 to {}", pos,
                 select_exprs.size());
      return unalias(select_exprs[pos - 1]);
    }
    if (auto* id = x.as<s::Identifier>()) {
      std::string n = normalize(id->ident);
      if (!input_schema->index_of_column(Column(std::nullopt, n)))
        if (auto a = find_alias(n)) return a;
    }
    return expr(x, *input_schema, scope);
  };
  bool distinct_on = sel.distinct == s::Select::Distinct::On;
  std::vector<ExprPtr> distinct_keys;
  std::vector<SortExpr> distinct_order;
  if (distinct_on) {
    for (const auto& x : sel.distinct_on) distinct_keys.push_back(resolve_item(x));
    if (order_by) {
      std::vector<bool> matched(distinct_keys.size(), false);
      size_t unmatched = distinct_keys.size();
      for (const auto& o : *order_by) {
        auto e = resolve_item(o.expr);
        bool found = false;
        for (size_t k = 0; k < distinct_keys.size(); ++k) {
          if (!expr_equal(*distinct_keys[k], *e)) continue;
          found = true;
          if (!matched[k]) {
            matched[k] = true;
            --unmatched;
          }
        }
        if (!found && unmatched > 0) plan_err("SELECT DISTINCT ON expressions must match initial ORDER BY expressions");
        distinct_order.push_back(sort_expr(o, e));
      }
    }
    for (const auto& e : distinct_keys) agg_source.push_back(e);
    for (const auto& so : distinct_order) agg_source.push_back(so.expr);
  }
  ExprPtr qualify;
  if (sel.qualify) {
    // QUALIFY may name select-list aliases; input columns of the same name win.
    std::vector<DFField> fields = input_schema->fields();
    std::vector<std::pair<std::string, ExprPtr>> aliases;
    for (const auto& e : select_exprs) {
      if (e->kind != ExprKind::Alias) continue;
      bool dup = false;
      for (const auto& f : input_schema->fields()) dup = dup || f.name() == e->name;
      for (const auto& a : aliases) dup = dup || a.first == e->name;
      if (dup) continue;
      aliases.emplace_back(e->name, e->args[0]);
      fields.push_back({std::nullopt, arrow::field(e->name, e->args[0]->get_type(*input_schema),
                                                   e->args[0]->nullable(*input_schema))});
    }
    if (aliases.empty()) {
      qualify = expr(*sel.qualify, *input_schema, scope);
    } else {
      DFSchema with_aliases(std::move(fields));
      qualify = transform_up(expr(*sel.qualify, with_aliases, scope), [&](const ExprPtr& x) -> ExprPtr {
                  if (x->kind != ExprKind::Column || x->column.relation) return nullptr;
                  for (const auto& [n, a] : aliases)
                    if (n == x->column.name) return a;
                  return nullptr;
                }).expr;
      // The aliased expressions in window calls are typed again, as the calls were.
      qualify = coerce_expr(qualify, *input_schema);
    }
  }
  if (qualify) agg_source.push_back(qualify);
  agg_source.insert(agg_source.end(), frame.outer_aggregates.begin(), frame.outer_aggregates.end());
  auto aggs = find_aggregate_exprs(agg_source);
  for (const auto& a : aggs) {
    // An aggregate of the enclosing query's columns alone belongs to that query.
    bool outer_only = a->contains_outer_reference() && a->columns().empty();
    if (outer_only) not_impl_err("Aggregate functions over columns of an enclosing query: {}", a->to_string());
  }
  bool aggregate = !aggs.empty() || !group_exprs.empty();
  if (!sel.group_by.empty() || sel.group_by_all) aggregate = true;
  if (!grouping_sets.empty()) {
    // Plain GROUP BY items belong to every set.
    for (auto& set : grouping_sets) {
      set.insert(set.begin(), group_exprs.begin(), group_exprs.end());
      without_repeats(set);
    }
    group_exprs.insert(group_exprs.end(), grouping_only.begin(), grouping_only.end());
    without_repeats(group_exprs);
    aggregate = true;
  }
  // grouping(...) calls: each becomes a column whose value depends on the set.
  std::vector<ExprPtr> grouping_calls;
  std::function<void(const ExprPtr&)> find_grouping = [&](const ExprPtr& x) {
    if (x->kind == ExprKind::AggregateFunction) return;
    if (is_grouping_call(*x)) {
      bool have = false;
      for (const auto& y : grouping_calls) have = have || expr_equal(*x, *y);
      if (!have) grouping_calls.push_back(x);
      return;
    }
    for (const auto& c : x->children()) find_grouping(c);
  };
  for (const auto& e : agg_source) find_grouping(e);
  for (const auto& g : grouping_calls) {
    if (!aggregate) plan_err("grouping() requires a GROUP BY clause");
    for (const auto& a : g->args) {
      bool found = false;
      for (const auto& x : group_exprs) found = found || expr_equal(*a, *x);
      if (!found)
        plan_err("arguments to GROUPING must be grouping expressions of the associated query level, got {}",
                 a->to_string());
    }
  }
  // The value of a grouping() call for one set of grouping expressions.
  auto grouping_value = [&](const ExprPtr& call, const std::vector<ExprPtr>& set) {
    if (call->args.size() > 31) plan_err("grouping() takes at most 31 arguments");
    int32_t bits = 0;
    for (const auto& a : call->args) {
      bool in_set = false;
      for (const auto& x : set) in_set = in_set || expr_equal(*a, *x);
      bits = static_cast<int32_t>((bits << 1) | (in_set ? 0 : 1));
    }
    return alias(lit(ScalarValue::int32(bits)), call->schema_name());
  };
  if (aggregate && !grouping_sets.empty()) {
    // One aggregate per grouping set, the columns a set leaves out as NULL, all united.
    std::vector<LogicalPlanPtr> branches;
    // The union's columns are unqualified: grouping columns of the same name
    // (t1.id, t2.id) get distinct names.
    std::vector<std::string> names;
    for (const auto& g : group_exprs) {
      std::string base = g->kind == ExprKind::Column ? g->column.name : g->schema_name();
      std::string name = base;
      for (size_t k = 1; std::find(names.begin(), names.end(), name) != names.end(); ++k)
        name = fmt::format("{}_{}", base, k);
      names.push_back(name);
    }
    for (const auto& set : grouping_sets) {
      auto a = make_aggregate(plan, set, aggs);
      std::vector<ExprPtr> out;
      for (size_t gi = 0; gi < group_exprs.size(); ++gi) {
        const auto& g = group_exprs[gi];
        const std::string& name = names[gi];
        std::optional<size_t> pos;
        for (size_t i = 0; i < set.size(); ++i)
          if (expr_equal(*set[i], *g)) pos = i;
        if (pos) {
          out.push_back(alias(col(a->schema->field(*pos).column()), name));
        } else {
          out.push_back(alias(cast(lit(ScalarValue()), g->get_type(*plan->schema)), name));
        }
      }
      for (size_t i = 0; i < aggs.size(); ++i) out.push_back(col(a->schema->field(set.size() + i).column()));
      for (const auto& g : grouping_calls) out.push_back(grouping_value(g, set));
      branches.push_back(make_projection(a, out));
    }
    plan = branches.size() == 1 ? branches[0] : make_union(branches);
  } else if (aggregate) {
    plan = make_aggregate(plan, group_exprs, aggs);
    if (!grouping_calls.empty()) {
      std::vector<ExprPtr> out;
      for (const auto& c : plan->schema->columns()) out.push_back(col(c));
      for (const auto& g : grouping_calls) out.push_back(grouping_value(g, group_exprs));
      plan = make_projection(plan, out);
    }
  }
  if (aggregate) {
    std::vector<ExprPtr> targets = group_exprs;
    targets.insert(targets.end(), aggs.begin(), aggs.end());
    targets.insert(targets.end(), grouping_calls.begin(), grouping_calls.end());
    std::vector<Column> cols;
    for (size_t i = 0; i < targets.size(); ++i) cols.push_back(plan->schema->field(i).column());
    auto check = [&](const ExprPtr& e, const char* clause) {
      auto r = rebase(e, targets, cols);
      if (!grouping_sets.empty()) {
        // The grouping sets' union has unqualified columns: subqueries read grouped
        // columns under those names.
        r = map_outer_refs(r, [&](const ExprPtr& x) -> ExprPtr {
          for (size_t gi = 0; gi < group_exprs.size(); ++gi) {
            const auto& g = group_exprs[gi];
            if (g->kind == ExprKind::Column && g->column == x->column)
              return outer_col(Column(std::nullopt, plan->schema->field(gi).name()), x->type);
          }
          return nullptr;
        });
      }
      // A subquery may only use the grouped columns of this query.
      std::vector<Column> refs;
      visit_expr(r, [&](const ExprPtr& x) {
        if (x->subquery) subquery_outer_refs(x->subquery, refs);
        return true;
      });
      for (const auto& c : refs) {
        bool grouped = resolves(*plan->schema, c);
        for (const auto& g : group_exprs) grouped = grouped || (g->kind == ExprKind::Column && g->column == c);
        if (resolves(*input_schema, c) && !grouped)
          plan_err("subquery uses ungrouped column \"{}\" from outer query", c.flat_name());
      }
      for (const auto& c : r->columns()) {
        if (!plan->schema->index_of_column(c)) {
          std::vector<std::string> g;
          for (const auto& x : group_exprs) g.push_back(x->schema_name());
          plan_err(
              "Column in {} must be in GROUP BY or an aggregate function: column \"{}\" must appear in the GROUP BY "
              "clause or be used in an aggregate function ({})",
              clause, c.flat_name(),
              g.empty() ? std::string("the query has no GROUP BY") : fmt::format("GROUP BY {}", fmt::join(g, ", ")));
        }
      }
      return r;
    };
    for (auto& e : select_exprs) {
      bool was_alias = e->kind == ExprKind::Alias;
      std::string name = was_alias ? e->name : e->schema_name();
      auto r = check(unalias(e), "SELECT");
      // Keep the written name of expressions replaced by an aggregate column, or over
      // aggregate columns that were renamed apart.
      if (was_alias ||
          (r->kind == ExprKind::Column && r->column.name != name && unalias(e)->kind != ExprKind::Column) ||
          (r->kind != ExprKind::Column && r->schema_name() != name)) {
        r = alias(r, name);
      }
      e = r;
    }
    if (having) having = check(having, "HAVING");
    for (auto& oe : order_inputs)
      if (oe) oe = check(*oe, "ORDER BY");
    for (auto& e : distinct_keys) e = check(e, "DISTINCT ON");
    for (auto& so : distinct_order) so.expr = check(so.expr, "ORDER BY");
    if (qualify) qualify = check(qualify, "QUALIFY");
  } else if (having) {
    plan_err("HAVING clause references: {} must appear in the GROUP BY clause or be used in an aggregate function",
             having->to_string());
  }
  if (having) plan = make_filter(plan, having);
  {
    std::vector<ExprPtr> window_source = select_exprs;
    for (const auto& oe : order_inputs)
      if (oe) window_source.push_back(*oe);
    window_source.insert(window_source.end(), distinct_keys.begin(), distinct_keys.end());
    for (const auto& so : distinct_order) window_source.push_back(so.expr);
    if (qualify) window_source.push_back(qualify);
    auto windows = find_window_exprs(window_source);
    if (!windows.empty()) {
      plan = make_window(plan, windows);
      std::vector<Column> cols;
      for (size_t i = 0; i < windows.size(); ++i)
        cols.push_back(plan->schema->field(plan->schema->size() - windows.size() + i).column());
      for (auto& e : select_exprs) {
        bool was_alias = e->kind == ExprKind::Alias;
        std::string name = was_alias ? e->name : e->schema_name();
        auto r = rebase(unalias(e), windows, cols);
        if (was_alias || r->schema_name() != name) r = alias(r, name);
        e = r;
      }
      for (auto& oe : order_inputs)
        if (oe) oe = rebase(*oe, windows, cols);
      for (auto& e : distinct_keys) e = rebase(e, windows, cols);
      for (auto& so : distinct_order) so.expr = rebase(so.expr, windows, cols);
      if (qualify) qualify = rebase(qualify, windows, cols);
    }
  }
  // QUALIFY filters on the computed window values.
  if (qualify) plan = make_filter(plan, qualify);
  if (distinct_on) {
    // Keep the first row of each key in the ORDER BY order. Keys and ordering
    // expressions become columns first, so the window only reads columns.
    std::vector<ExprPtr> widened;
    for (const auto& c : plan->schema->columns()) widened.push_back(col(c));
    auto rn = std::make_shared<Expr>();
    for (size_t k = 0; k < distinct_keys.size(); ++k) {
      std::string hidden = "__distinct_key_" + std::to_string(k);
      widened.push_back(alias(distinct_keys[k], hidden));
      rn->partition_by.push_back(col(Column(std::nullopt, hidden)));
    }
    for (size_t k = 0; k < distinct_order.size(); ++k) {
      std::string hidden = "__distinct_order_" + std::to_string(k);
      widened.push_back(alias(distinct_order[k].expr, hidden));
      auto so = distinct_order[k];
      so.expr = col(Column(std::nullopt, hidden));
      rn->order_by.push_back(so);
    }
    plan = make_projection(plan, widened);
    rn->kind = ExprKind::WindowFunction;
    rn->name = "row_number";
    rn->window_fn = state_.window_function("row_number");
    WindowFrame frame;
    frame.units = WindowFrameUnits::Rows;
    frame.end = WindowFrameBound{WindowFrameBound::Kind::Following, std::nullopt};
    rn->frame = frame;
    plan = make_window(plan, {rn});
    auto first = col(plan->schema->field(plan->schema->size() - 1).column());
    plan = make_filter(plan, binary_expr(first, Operator::Eq, lit(ScalarValue::uint64(1))));
  }
  unique_output_names(select_exprs, *plan->schema);
  auto before_projection = plan;
  plan = make_projection(plan, select_exprs);

  bool distinct = sel.distinct == s::Select::Distinct::Distinct;

  if (order_by && !order_by->empty()) {
    std::vector<SortExpr> sorts;
    std::vector<ExprPtr> extra;
    for (size_t i = 0; i < order_by->size(); ++i) {
      const auto& o = (*order_by)[i];
      ExprPtr e;
      if (auto* l = o.expr.as<s::Literal>(); l && l->value.kind == s::Value::Kind::Number) {
        size_t pos = std::stoul(l->value.value);
        if (pos < 1 || pos > plan->schema->size())
          plan_err("Order by column out of bounds, specified: {}, max: {}", pos, plan->schema->size());
        e = col(plan->schema->field(pos - 1).column());
      } else {
        try {
          e = expr(o.expr, *plan->schema, scope);
        } catch (const base::Error&) {
          if (!order_inputs[i]) throw;
          e = nullptr;
        }
        // Aggregates and window calls were computed below the projection.
        if (e &&
            (!find_aggregate_exprs({e}).empty() || !find_window_exprs({e}).empty() ||
             expr_any(e, [](const Expr& x) { return is_grouping_call(x); })) &&
            order_inputs[i])
          e = nullptr;
        if (!e) {
          // Not an output column: use the input expression and carry it along.
          auto in = *order_inputs[i];
          e = nullptr;
          for (size_t k = 0; k < select_exprs.size(); ++k) {
            if (expr_equal(*unalias(select_exprs[k]), *in)) e = col(plan->schema->field(k).column());
          }
          if (!e) {
            if (distinct)
              plan_err("For SELECT DISTINCT, ORDER BY expressions {} must appear in select list", in->to_string());
            std::string hidden = "__order_" + std::to_string(i);
            extra.push_back(alias(in, hidden));
            e = col(Column(std::nullopt, hidden));
          }
        }
      }
      sorts.push_back(sort_expr(o, e));
    }
    if (!extra.empty()) {
      auto all = select_exprs;
      all.insert(all.end(), extra.begin(), extra.end());
      auto widened = make_projection(before_projection, all);
      *pre_sort = widened;
      *sorts_out = std::move(sorts);
      // The caller sorts *pre_sort and then projects back to the select list.
      return plan;
    }
    *sorts_out = std::move(sorts);
  }
  if (distinct) plan = make_distinct(plan);
  return plan;
}

LogicalPlanPtr Planner::set_operation(const s::SetOperation& op, const Scope& scope) {
  if (stack_nearly_full()) return walk_on_new_stack("planning a query", [&] { return set_operation(op, scope); });
  auto l = set_expr(*op.left, scope);
  auto r = set_expr(*op.right, scope);
  if (l->schema->size() != r->schema->size()) {
    plan_err("{} queries have different number of columns: left has {} columns whereas right has {} columns",
             op.op == s::SetOperator::Union       ? "UNION"
             : op.op == s::SetOperator::Intersect ? "INTERSECT"
                                                  : "EXCEPT",
             l->schema->size(), r->schema->size());
  }
  // Bring both sides to common column types.
  std::vector<ExprPtr> le, re;
  bool lc = false, rc = false;
  for (size_t i = 0; i < l->schema->size(); ++i) {
    const auto& lf = l->schema->field(i);
    const auto& rf = r->schema->field(i);
    auto t = common_type(lf.field->type(), rf.field->type());
    if (!t)
      plan_err(
          "Incompatible inputs for Union: Previous inputs were of type {}, but got incompatible type {} on column '{}'",
          lf.field->type()->to_string(), rf.field->type()->to_string(), rf.name());
    auto conv = [&](const DFField& f, bool& changed) -> ExprPtr {
      if (f.field->type()->equals(*t)) return col(f.column());
      changed = true;
      return alias(cast(col(f.column()), t), f.name());
    };
    le.push_back(conv(lf, lc));
    re.push_back(conv(rf, rc));
  }
  if (lc) l = make_projection(l, le);
  if (rc) r = make_projection(r, re);
  bool all = op.quantifier == s::SetQuantifier::All;
  switch (op.op) {
    case s::SetOperator::Union: {
      auto u = make_union({l, r});
      return all ? u : make_distinct(u);
    }
    case s::SetOperator::Intersect:
    case s::SetOperator::Except: {
      // With ALL, the n-th copy of a row on the left pairs with the n-th copy on the
      // right: number the copies of each distinct row on both sides.
      auto number_copies = [&](const LogicalPlanPtr& in) {
        auto rn = std::make_shared<Expr>();
        rn->kind = ExprKind::WindowFunction;
        rn->name = "row_number";
        rn->window_fn = state_.window_function("row_number");
        for (const auto& c : in->schema->columns()) rn->partition_by.push_back(col(c));
        WindowFrame frame;
        frame.units = WindowFrameUnits::Rows;
        frame.end = WindowFrameBound{WindowFrameBound::Kind::Following, std::nullopt};
        rn->frame = frame;
        auto w = make_window(in, {rn});
        std::vector<ExprPtr> exprs;
        for (size_t i = 0; i < in->schema->size(); ++i) exprs.push_back(col(w->schema->field(i).column()));
        exprs.push_back(alias(col(w->schema->field(in->schema->size()).column()), "__copy"));
        return make_projection(w, exprs);
      };
      if (all) {
        l = number_copies(l);
        r = number_copies(r);
      }
      // Column names of the right side may repeat the left's: give it its own qualifier.
      auto ra = make_subquery_alias(r, "__set_right");
      auto la = make_subquery_alias(l, "__set_left");
      std::vector<std::pair<ExprPtr, ExprPtr>> on;
      for (size_t i = 0; i < la->schema->size(); ++i)
        on.emplace_back(col(la->schema->field(i).column()), col(ra->schema->field(i).column()));
      if (all) {
        auto j = make_join(la, ra, op.op == s::SetOperator::Intersect ? JoinType::LeftSemi : JoinType::LeftAnti, on,
                           nullptr, true);
        std::vector<ExprPtr> out;
        for (size_t i = 0; i + 1 < la->schema->size(); ++i)
          out.push_back(alias(col(la->schema->field(i).column()), l->schema->field(i).name()));
        return make_projection(j, out);
      }
      auto j = make_join(la, ra, op.op == s::SetOperator::Intersect ? JoinType::LeftSemi : JoinType::LeftAnti, on,
                         nullptr, true);
      std::vector<ExprPtr> out;
      for (size_t i = 0; i < l->schema->size(); ++i)
        out.push_back(alias(col(la->schema->field(i).column()), l->schema->field(i).name()));
      return make_distinct(make_projection(j, out));
    }
  }
  return nullptr;
}

LogicalPlanPtr Planner::set_expr(const s::SetExpr& e, const Scope& scope) {
  if (auto* sel = e.as<s::Select>()) {
    std::vector<SortExpr> sorts;
    LogicalPlanPtr pre;
    return select(*sel, scope, nullptr, &sorts, &pre);
  }
  if (auto* op = e.as<s::SetOperation>(); op && op->op == s::SetOperator::Union) {
    // A chain of UNIONs (it nests on the left, without limit) is planned without
    // recursion along it, as one union of all its inputs: a UNION without ALL takes
    // the distinct rows of the union of everything before it.
    std::vector<const s::SetOperation*> chain;  // outermost first
    const s::SetExpr* x = &e;
    for (const s::SetOperation* o = op; o && o->op == s::SetOperator::Union; o = x->as<s::SetOperation>()) {
      chain.push_back(o);
      x = &*o->left;
    }
    std::vector<LogicalPlanPtr> in{set_expr(*x, scope)};
    const size_t width = in[0]->schema->size();
    for (size_t i = chain.size(); i-- > 0;) {
      in.push_back(set_expr(*chain[i]->right, scope));
      if (in.back()->schema->size() != width)
        plan_err("UNION queries have different number of columns: left has {} columns whereas right has {} columns",
                 width, in.back()->schema->size());
    }
    // Every input brought to the columns' common types.
    for (size_t c = 0; c < width; ++c) {
      auto t = in[0]->schema->field(c).field->type();
      for (size_t k = 1; k < in.size(); ++k) {
        const auto& f = in[k]->schema->field(c);
        auto u = common_type(t, f.field->type());
        if (!u)
          plan_err(
              "Incompatible inputs for Union: Previous inputs were of type {}, but got incompatible type {} on column "
              "'{}'",
              t->to_string(), f.field->type()->to_string(), f.name());
        t = u;
      }
      for (auto& p : in) {
        if (p->schema->field(c).field->type()->equals(*t)) continue;
        std::vector<ExprPtr> exprs;
        for (size_t k = 0; k < width; ++k) {
          const auto& f = p->schema->field(k);
          exprs.push_back(k == c ? alias(cast(col(f.column()), t), f.name()) : col(f.column()));
        }
        p = make_projection(p, std::move(exprs));
      }
    }
    std::vector<LogicalPlanPtr> united{in[0]};
    for (size_t k = 1; k < in.size(); ++k) {
      united.push_back(in[k]);
      if (chain[chain.size() - k]->quantifier != s::SetQuantifier::All) united = {make_distinct(make_union(united))};
    }
    return united.size() == 1 ? united[0] : make_union(std::move(united));
  }
  if (auto* op = e.as<s::SetOperation>()) return set_operation(*op, scope);
  if (auto* v = e.as<s::Values>()) return values(*v, scope);
  if (auto* q = e.as<s::Box<s::Query>>()) {
    Scope inner;
    inner.parent = &scope;
    return query(**q, inner);
  }
  not_impl_err("Unsupported set expression");
}

namespace {

bool reads_table(const LogicalPlanPtr& p, const TableProvider* table) {
  if (p->kind == PlanKind::TableScan && p->source.get() == table) return true;
  for (const auto& i : p->inputs)
    if (reads_table(i, table)) return true;
  return false;
}

// The places a recursive term may not read its work table from: below an
// aggregation, or on the side of an outer join that is padded with nulls.
void check_recursive_term(const LogicalPlanPtr& p, const TableProvider* work_table, const std::string& name) {
  if (!reads_table(p, work_table)) return;
  if (p->kind == PlanKind::Aggregate) plan_err("aggregate functions are not allowed in a recursive query's recursive term");
  if (p->kind == PlanKind::Join) {
    bool left = p->join_type == JoinType::Right || p->join_type == JoinType::Full;
    bool right = p->join_type == JoinType::Left || p->join_type == JoinType::Full;
    if ((left && reads_table(p->inputs[0], work_table)) || (right && reads_table(p->inputs[1], work_table)))
      plan_err("recursive reference to query \"{}\" must not appear within an outer join", name);
  }
  for (const auto& i : p->inputs) check_recursive_term(i, work_table, name);
}

}  // namespace

// WITH RECURSIVE name AS (static-term UNION [ALL] recursive-term): the recursive
// query under the CTE's name, or null when the definition never refers to its own
// name (then it is an ordinary CTE).
LogicalPlanPtr Planner::recursive_cte(const s::Cte& cte, const std::string& name, const Scope& scope) {
  const s::Query& q = *cte.query;
  const auto* op = q.body->as<s::SetOperation>();
  SelfReference self;
  self.name = name;
  self.subquery_depth = subquery_depth_;
  Scope inner;
  inner.parent = &scope;
  inner.self = &self;
  if (!op || op->op != s::SetOperator::Union || q.with) {
    // Planned only to find a reference to itself, which this form does not allow.
    self.error = fmt::format(
        "recursive query \"{}\" does not have the form non-recursive-term UNION [ALL] recursive-term", name);
    query(q, inner);
    return nullptr;
  }
  self.error = fmt::format("recursive reference to query \"{}\" must not appear within its non-recursive term", name);
  auto static_term = set_expr(*op->left, inner);
  const auto& columns = cte.alias.columns;
  if (columns.size() > static_term->schema->size()) {
    plan_err("Source table contains {} columns but only {} names given as column alias", static_term->schema->size(),
             columns.size());
  }
  // The static term's columns under their final names, unqualified.
  std::vector<ExprPtr> named;
  std::vector<arrow::FieldPtr> work_fields;
  for (size_t i = 0; i < static_term->schema->size(); ++i) {
    const auto& f = static_term->schema->field(i);
    std::string n = i < columns.size() ? normalize(columns[i]) : f.name();
    named.push_back(alias(col(f.column()), n));
    // The work table holds rows of both terms: any column may be null.
    work_fields.push_back(arrow::field(n, f.field->type(), true));
  }
  static_term = make_projection(static_term, named);
  auto work_table = std::make_shared<WorkTableProvider>(name, arrow::schema(work_fields));
  self.error.clear();
  self.work_table = make_table_scan(name, work_table);
  auto recursive_term = set_expr(*op->right, inner);
  if (self.uses == 0) return nullptr;

  if (!q.order_by.empty()) not_impl_err("ORDER BY in a recursive query");
  if (q.limit || q.offset || q.fetch) not_impl_err("LIMIT or OFFSET in a recursive query");
  check_recursive_term(recursive_term, work_table.get(), name);
  const auto& ss = *static_term->schema;
  const auto& rs = *recursive_term->schema;
  if (ss.size() != rs.size()) {
    plan_err("UNION queries have different number of columns: left has {} columns whereas right has {} columns",
             ss.size(), rs.size());
  }
  // The recursive term's rows take the static term's column types.
  std::vector<ExprPtr> coerced;
  bool cast_any = false;
  for (size_t i = 0; i < ss.size(); ++i) {
    const auto& want = ss.field(i).field->type();
    const auto& have = rs.field(i).field->type();
    auto c = col(rs.field(i).column());
    if (!have->equals(*want)) {
      if (want->id() == arrow::Type::Null || !common_type(want, have)) {
        plan_err("recursive query \"{}\" column {} has type {} in non-recursive term but type {} in recursive term",
                 name, i + 1, want->to_string(), have->to_string());
      }
      c = cast(c, want);
      cast_any = true;
    }
    coerced.push_back(alias(c, ss.field(i).name()));
  }
  if (cast_any) recursive_term = make_projection(recursive_term, coerced);
  bool distinct = op->quantifier != s::SetQuantifier::All;
  return make_subquery_alias(make_recursive_query(name, static_term, recursive_term, distinct, work_table), name);
}

// Whether keeping a plan's rows pays: it groups, joins, sorts, limits or runs a
// recursive query, or calls a volatile function (whose values every reference must
// see alike). Scans, filters and projections alone run again as cheaply as kept
// rows are read, and keeping them would hold whole tables in memory.
bool worth_keeping(const LogicalPlan& p) {
  switch (p.kind) {
    case PlanKind::Aggregate:
    case PlanKind::Join:
    case PlanKind::CrossJoin:
    case PlanKind::Window:
    case PlanKind::Distinct:
    case PlanKind::Sort:
    case PlanKind::Limit:
    case PlanKind::RecursiveQuery:
    case PlanKind::Extension:
      return true;
    default:
      break;
  }
  for (const auto& e : p.expressions()) {
    if (!e) continue;
    if (e->is_volatile()) return true;
    if (expr_any(e, [](const Expr& x) { return x.subquery != nullptr; })) return true;
  }
  for (const auto& i : p.inputs)
    if (worth_keeping(*i)) return true;
  return false;
}

// Whether a WITH query is computed once for all its references: not when it reads
// columns of an enclosing query (its rows differ per outer row) nor inside a
// recursive query's definition (its rows may differ per round).
bool shareable(const Scope& scope, const LogicalPlanPtr& plan) {
  for (const Scope* s = &scope; s; s = s->parent)
    if (s->self) return false;
  return worth_keeping(*plan) && free_outer_references(plan).empty();
}

// The plan with the SharedResult nodes of `ids` replaced by their inputs, in
// subqueries too. Nodes met twice are rewritten once.
LogicalPlanPtr inline_shared(const LogicalPlanPtr& p, const std::set<uint64_t>& ids,
                             std::unordered_map<const LogicalPlan*, LogicalPlanPtr>& done) {
  if (auto it = done.find(p.get()); it != done.end()) return it->second;
  LogicalPlanPtr out;
  if (p->kind == PlanKind::SharedResult && ids.count(p->shared_id)) {
    out = inline_shared(p->inputs[0], ids, done);
  } else {
    std::vector<LogicalPlanPtr> in;
    bool changed = false;
    for (const auto& i : p->inputs) {
      in.push_back(inline_shared(i, ids, done));
      changed = changed || in.back() != i;
    }
    out = changed ? p->with_new_inputs(std::move(in)) : p;
    out = map_plan_expressions(
        out,
        [&](const ExprPtr& e) {
          return transform_up(e,
                              [&](const ExprPtr& x) -> ExprPtr {
                                if (!x->subquery) return nullptr;
                                auto sub = inline_shared(x->subquery, ids, done);
                                if (sub == x->subquery) return nullptr;
                                auto c = std::make_shared<Expr>(*x);
                                c->subquery = std::move(sub);
                                return c;
                              })
              .expr;
        },
        nullptr);
  }
  done.emplace(p.get(), out);
  return out;
}

LogicalPlanPtr Planner::query(const s::Query& q, const Scope& outer) {
  if (stack_nearly_full()) return walk_on_new_stack("planning a query", [&] { return query(q, outer); });
  Scope scope;
  scope.parent = &outer;
  std::vector<uint64_t> declared;  // the WITH queries computed once for all their references
  if (q.with) {
    for (const auto& cte : q.with->ctes) {
      std::string name = normalize(cte.alias.name);
      if (scope.ctes.count(name)) plan_err("WITH query name \"{}\" specified more than once", name);
      if (q.with->recursive) {
        if (auto plan = recursive_cte(cte, name, scope)) {
          scope.ctes[name] = plan;
          continue;
        }
      }
      Scope inner;
      inner.parent = &scope;
      auto plan = apply_alias(query(*cte.query, inner), cte.alias);
      if (shareable(scope, plan)) {
        plan = make_shared_result(plan, name);
        declared.push_back(plan->shared_id);
      }
      scope.ctes[name] = plan;
    }
  }
  auto plan = query_body(q, scope);
  // A WITH query read once goes in place of its reference, where filters and
  // projections reach into it; one read more often is computed once.
  std::set<uint64_t> once;
  for (auto id : declared)
    if (shared_uses_[id] <= 1) once.insert(id);
  if (once.empty()) return plan;
  std::unordered_map<const LogicalPlan*, LogicalPlanPtr> done;
  return inline_shared(plan, once, done);
}

LogicalPlanPtr Planner::query_body(const s::Query& q, const Scope& scope) {
  LogicalPlanPtr plan;
  std::vector<SortExpr> sorts;
  LogicalPlanPtr pre_sort;
  const auto* body_select = q.body->as<s::Select>();
  if (body_select) {
    plan = select(*body_select, scope, &q.order_by, &sorts, &pre_sort);
  } else {
    plan = set_expr(*q.body, scope);
    for (const auto& o : q.order_by) {
      ExprPtr e;
      if (auto* l = o.expr.as<s::Literal>(); l && l->value.kind == s::Value::Kind::Number) {
        size_t pos = std::stoul(l->value.value);
        if (pos < 1 || pos > plan->schema->size())
          plan_err("Order by column out of bounds, specified: {}, max: {}", pos, plan->schema->size());
        e = col(plan->schema->field(pos - 1).column());
      } else {
        e = expr(o.expr, *plan->schema, scope);
      }
      SortExpr se;
      se.expr = e;
      se.asc = o.asc.value_or(true);
      se.nulls_first = o.nulls_first.value_or(!se.asc);
      sorts.push_back(se);
    }
  }
  std::optional<size_t> fetch;
  size_t skip = 0;
  if (q.limit) fetch = limit_value(*q.limit);
  if (q.fetch && q.fetch->quantity) {
    if (q.fetch->percent || q.fetch->with_ties) not_impl_err("FETCH ... PERCENT / WITH TIES");
    fetch = limit_value(*q.fetch->quantity);
  }
  if (q.offset) skip = limit_value(q.offset->value).value_or(0);
  if (!sorts.empty()) {
    // Intervals sort by their length (a month as 30 days).
    for (auto& se : sorts) se.expr = interval_order(se.expr, *(pre_sort ? pre_sort : plan)->schema);
    if (pre_sort) {
      auto sorted = make_sort(pre_sort, sorts);
      if (fetch || skip > 0) sorted = make_limit(sorted, skip, fetch);
      std::vector<ExprPtr> keep;
      for (size_t i = 0; i < plan->schema->size(); ++i) keep.push_back(col(sorted->schema->field(i).column()));
      return make_projection(sorted, keep);
    }
    plan = make_sort(plan, sorts);
  }
  if (fetch || skip > 0) plan = make_limit(plan, skip, fetch);
  return plan;
}

LogicalPlanPtr Planner::insert(const s::InsertStmt& ins) {
  std::string name = object_name(ins.table);
  auto provider = state_.table_provider(name);
  if (!provider) plan_err("table '{}' not found", name);
  auto table_schema = provider->schema();
  if (!ins.source) not_impl_err("INSERT ... DEFAULT VALUES");
  auto source = query(*ins.source, Scope{});
  std::vector<int> positions;  // table column of each source column
  if (ins.columns.empty()) {
    for (int i = 0; i < table_schema->num_fields(); ++i) positions.push_back(i);
  } else {
    for (const auto& c : ins.columns) {
      int i = table_schema->field_index(normalize(c));
      if (i < 0) plan_err("Column {} not found in table {}", normalize(c), name);
      positions.push_back(i);
    }
  }
  if (positions.size() != source->schema->size()) {
    plan_err("Column count doesn't match insert query! Expected {} columns but got {}", positions.size(),
             source->schema->size());
  }
  std::vector<ExprPtr> exprs;
  for (int i = 0; i < table_schema->num_fields(); ++i) {
    const auto& f = table_schema->field(i);
    auto it = std::find(positions.begin(), positions.end(), i);
    ExprPtr e;
    if (it == positions.end()) {
      e = provider->get_column_default(f->name());
      if (!e) {
        if (!f->nullable())
          plan_err("Invalid argument error: Column '{}' is declared as non-nullable but contains null values",
                   f->name());
        e = lit(ScalarValue::null_of(f->type()));
      }
    } else {
      e = col(source->schema->field(static_cast<size_t>(it - positions.begin())).column());
    }
    if (!e->get_type(*source->schema)->equals(*f->type())) e = cast(e, f->type());
    exprs.push_back(alias(e, f->name()));
  }
  auto input = make_projection(source, exprs);
  auto p = std::make_shared<LogicalPlan>();
  p->kind = PlanKind::Dml;
  p->dml_op = ins.overwrite ? DmlOp::InsertOverwrite : DmlOp::InsertAppend;
  p->object_name = name;
  p->inputs = {input};
  p->schema =
      std::make_shared<DFSchema>(std::vector<DFField>{{std::nullopt, arrow::field("count", arrow::uint64(), false)}});
  return p;
}

LogicalPlanPtr Planner::create_table(const s::CreateTableStmt& ct) {
  if (ct.external) not_impl_err("CREATE EXTERNAL TABLE");
  auto p = std::static_pointer_cast<LogicalPlan>(
      std::const_pointer_cast<LogicalPlan>(ddl(DdlKind::CreateMemoryTable, object_name(ct.name))));
  p->if_not_exists = ct.if_not_exists;
  p->or_replace = ct.or_replace;
  if (ct.query) {
    if (!ct.columns.empty()) plan_err("CREATE TABLE AS SELECT does not take a column list");
    p->inputs = {query(*ct.query, Scope{})};
  } else {
    std::vector<std::string> pk;
    for (const auto& tc : ct.constraints) {
      if (tc.kind == s::TableConstraint::Kind::PrimaryKey)
        for (const auto& c : tc.columns) pk.push_back(normalize(c));
    }
    std::vector<DFField> fields;
    for (const auto& c : ct.columns) {
      std::string name = normalize(c.name);
      bool not_null = c.not_null() || std::find(pk.begin(), pk.end(), name) != pk.end();
      for (const auto& o : c.options) {
        if (o.kind == s::ColumnOption::Kind::PrimaryKey) not_null = true;
        if (o.kind == s::ColumnOption::Kind::Default && o.expr) {
          auto d = expr(*o.expr, *DFSchema::empty(), Scope{});
          auto t = sql_type_to_arrow(c.type);
          if (!d->get_type(*DFSchema::empty())->equals(*t)) d = cast(d, t);
          p->exprs.push_back(alias(d, name));
        }
      }
      fields.push_back({std::nullopt, arrow::field(name, sql_type_to_arrow(c.type), !not_null)});
    }
    p->inputs = {make_empty_relation(false, std::make_shared<DFSchema>(std::move(fields)))};
  }
  return p;
}

LogicalPlanPtr Planner::statement(const s::Statement& st) {
  if (auto* q = st.as<s::Box<s::Query>>()) return query(**q, Scope{});
  if (auto* ins = st.as<s::InsertStmt>()) return insert(*ins);
  if (auto* ct = st.as<s::CreateTableStmt>()) return create_table(*ct);
  if (auto* cv = st.as<s::CreateViewStmt>()) {
    if (cv->materialized) not_impl_err("Materialized views");
    auto p = std::const_pointer_cast<LogicalPlan>(ddl(DdlKind::CreateView, object_name(cv->name)));
    auto q = query(*cv->query, Scope{});
    if (!cv->columns.empty()) {
      s::TableAlias a;
      a.name = s::Ident("__view");
      a.columns = cv->columns;
      auto aliased = apply_alias(q, a);
      q = aliased->inputs[0];
    }
    p->inputs = {q};
    p->or_replace = cv->or_replace;
    p->if_not_exists = cv->if_not_exists;
    p->definition = st.to_sql();
    return p;
  }
  if (auto* cs = st.as<s::CreateSchemaStmt>()) {
    auto p = std::const_pointer_cast<LogicalPlan>(ddl(DdlKind::CreateCatalogSchema, object_name(cs->name.name)));
    p->if_not_exists = cs->if_not_exists;
    return p;
  }
  if (auto* d = st.as<s::DropStmt>()) {
    DdlKind k;
    switch (d->object_type) {
      case s::ObjectType::Table:
        k = DdlKind::DropTable;
        break;
      case s::ObjectType::View:
        k = DdlKind::DropView;
        break;
      case s::ObjectType::Schema:
        k = DdlKind::DropSchema;
        break;
      default:
        not_impl_err("DROP {}", s::to_sql(d->object_type));
    }
    if (d->names.size() != 1) not_impl_err("DROP of several objects");
    auto p = std::const_pointer_cast<LogicalPlan>(ddl(k, object_name(d->names[0])));
    p->if_exists = d->if_exists;
    p->cascade = d->cascade;
    return p;
  }
  if (auto* ex = st.as<s::ExplainStmt>()) {
    auto inner = statement(*ex->statement);
    auto p = std::make_shared<LogicalPlan>();
    p->kind = PlanKind::Explain;
    p->verbose = ex->verbose;
    p->analyze = ex->analyze;
    p->inputs = {inner};
    p->schema =
        std::make_shared<DFSchema>(std::vector<DFField>{{std::nullopt, arrow::field("plan_type", arrow::utf8(), false)},
                                                        {std::nullopt, arrow::field("plan", arrow::utf8(), false)}});
    return p;
  }
  if (auto* u = st.as<s::UpdateStmt>()) {
    std::string name = object_name(u->table.relation.name);
    if (!state_.table_provider(name)) plan_err("table '{}' not found", name);
    auto p = std::make_shared<LogicalPlan>();
    p->kind = PlanKind::Dml;
    p->dml_op = DmlOp::Update;
    p->object_name = name;
    p->schema =
        std::make_shared<DFSchema>(std::vector<DFField>{{std::nullopt, arrow::field("count", arrow::uint64(), false)}});
    return p;
  }
  if (auto* del = st.as<s::DeleteStmt>()) {
    std::string name = !del->tables.empty() ? object_name(del->tables[0])
                       : del->from.empty()  ? ""
                                            : object_name(del->from[0].relation.name);
    if (!state_.table_provider(name)) plan_err("table '{}' not found", name);
    auto p = std::make_shared<LogicalPlan>();
    p->kind = PlanKind::Dml;
    p->dml_op = DmlOp::Delete;
    p->object_name = name;
    p->schema =
        std::make_shared<DFSchema>(std::vector<DFField>{{std::nullopt, arrow::field("count", arrow::uint64(), false)}});
    return p;
  }
  if (auto* d = st.as<s::DescribeStmt>()) return describe(object_name(d->table));
  if (auto* sc = st.as<s::ShowColumnsStmt>()) return describe(object_name(sc->table));
  if (auto* sv = st.as<s::ShowVariableStmt>()) {
    if (!state_.config().catalog.information_schema) {
      plan_err("SHOW [VARIABLE] is not supported unless information_schema is enabled");
    }
    std::vector<std::string> parts;
    for (const auto& p : sv->name) parts.push_back(normalize(p));
    std::string name = fmt::format("{}", fmt::join(parts, "."));
    std::string q = "SELECT name, value FROM information_schema.df_settings";
    if (name != "all") {
      if (name.find('.') == std::string::npos) name = "datafusion." + name;
      q += " WHERE name = '" + name + "'";
    }
    return statement(s::parse_statement(q + " ORDER BY name"));
  }
  if (auto* stt = st.as<s::ShowTablesStmt>()) {
    if (!state_.config().catalog.information_schema) {
      plan_err("SHOW TABLES is not supported unless information_schema is enabled");
    }
    (void)stt;
    return statement(s::parse_statement(
        "SELECT table_catalog, table_schema, table_name, table_type FROM information_schema.tables"));
  }
  not_impl_err("Unsupported SQL statement: {}", s::to_string(st.kind()));
}

}  // namespace

LogicalPlanPtr SessionState::statement_to_plan(const sql::Statement& statement) const {
  Planner p(*this);
  return p.statement(statement);
}

LogicalPlanPtr SessionState::create_logical_plan(std::string_view text) const {
  std::vector<sql::Statement> stmts;
  try {
    stmts = sql::parse_sql(text, sql::ParserOptions{config().sql_parser.recursion_limit});
  } catch (const base::Error& e) {
    if (e.find<sql::ParserError>()) throw base::Error::from(EngineError(EngineError::Kind::Sql, e));
    throw;
  }
  if (stmts.size() != 1) not_impl_err("The context currently only supports a single SQL statement");
  return statement_to_plan(stmts[0]);
}

}  // namespace engine
