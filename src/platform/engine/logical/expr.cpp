/*
 * Builds, names, types, compares and walks the expression trees of the planner. The factory
 * functions each fill one Expr node, whose operands sit in args in an order fixed per kind, and
 * render(), get_type() and nullable() read them back by that same order. Rewrites do not change a
 * node in place: children() flattens the operands and with_children() copies the node around new
 * ones, so trees can share unchanged subtrees. The walkers and everything built on them see what
 * children() lists, which leaves out subquery plans and the packed values of an IN list.
 */
#include "platform/engine/logical/expr.h"

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/engine/common/error.h"
#include "platform/engine/common/stack_check.h"
#include "platform/engine/functions/udf.h"
#include "platform/engine/logical/plan.h"
#include "platform/engine/logical/type_coercion.h"

namespace engine {

// These texts end up in result column names and plan displays, so changing one renames columns.
// The switch has no default, which lets a compiler warn when a new operator lacks a case; the "?"
// is reached just for a value outside the enum.
const char* operator_text(Operator op) {
  switch (op) {
    case Operator::Eq:
      return "=";
    case Operator::NotEq:
      return "!=";
    case Operator::Lt:
      return "<";
    case Operator::LtEq:
      return "<=";
    case Operator::Gt:
      return ">";
    case Operator::GtEq:
      return ">=";
    case Operator::Plus:
      return "+";
    case Operator::Minus:
      return "-";
    case Operator::Multiply:
      return "*";
    case Operator::Divide:
      return "/";
    case Operator::Modulo:
      return "%";
    case Operator::And:
      return "AND";
    case Operator::Or:
      return "OR";
    case Operator::IsDistinctFrom:
      return "IS DISTINCT FROM";
    case Operator::IsNotDistinctFrom:
      return "IS NOT DISTINCT FROM";
    case Operator::StringConcat:
      return "||";
    case Operator::BitwiseAnd:
      return "&";
    case Operator::BitwiseOr:
      return "|";
    case Operator::BitwiseXor:
      return "BIT_XOR";
    case Operator::BitwiseShiftLeft:
      return "<<";
    case Operator::BitwiseShiftRight:
      return ">>";
    case Operator::RegexMatch:
      return "~";
    case Operator::RegexIMatch:
      return "~*";
    case Operator::RegexNotMatch:
      return "!~";
    case Operator::RegexNotIMatch:
      return "!~*";
  }
  return "?";
}

// Regex matches also yield booleans but are not counted here, in line with swap_operator() and
// negate_operator(), which have no answer for them.
bool is_comparison(Operator op) {
  switch (op) {
    case Operator::Eq:
    case Operator::NotEq:
    case Operator::Lt:
    case Operator::LtEq:
    case Operator::Gt:
    case Operator::GtEq:
    case Operator::IsDistinctFrom:
    case Operator::IsNotDistinctFrom:
      return true;
    default:
      return false;
  }
}

bool is_arithmetic(Operator op) {
  switch (op) {
    case Operator::Plus:
    case Operator::Minus:
    case Operator::Multiply:
    case Operator::Divide:
    case Operator::Modulo:
      return true;
    default:
      return false;
  }
}

// The operator that keeps the meaning when the two operands trade places: a < b becomes b > a,
// while equality and the distinct tests stay as they are. Nothing is returned for the rest, even
// for Plus, so a caller must then leave the operands where they are.
std::optional<Operator> swap_operator(Operator op) {
  switch (op) {
    case Operator::Eq:
    case Operator::NotEq:
    case Operator::IsDistinctFrom:
    case Operator::IsNotDistinctFrom:
      return op;
    case Operator::Lt:
      return Operator::Gt;
    case Operator::LtEq:
      return Operator::GtEq;
    case Operator::Gt:
      return Operator::Lt;
    case Operator::GtEq:
      return Operator::LtEq;
    default:
      return std::nullopt;
  }
}

// The operator that answers NOT (a op b): NOT (a < b) becomes a >= b. With a NULL operand both
// forms of an ordinary comparison are NULL, so the rewrite holds in three-valued logic; the two
// distinct tests are never NULL and are each other's opposite. Do not confuse it with
// swap_operator(), which turns < into > and not into >=.
std::optional<Operator> negate_operator(Operator op) {
  switch (op) {
    case Operator::Eq:
      return Operator::NotEq;
    case Operator::NotEq:
      return Operator::Eq;
    case Operator::Lt:
      return Operator::GtEq;
    case Operator::LtEq:
      return Operator::Gt;
    case Operator::Gt:
      return Operator::LtEq;
    case Operator::GtEq:
      return Operator::Lt;
    case Operator::IsDistinctFrom:
      return Operator::IsNotDistinctFrom;
    case Operator::IsNotDistinctFrom:
      return Operator::IsDistinctFrom;
    default:
      return std::nullopt;
  }
}

// A missing offset means an unbounded side, so it must not be used to express an offset of zero.
std::string WindowFrameBound::to_string() const {
  switch (kind) {
    case Kind::CurrentRow:
      return "CURRENT ROW";
    case Kind::Preceding:
      return offset ? offset->to_string() + " PRECEDING" : "UNBOUNDED PRECEDING";
    case Kind::Following:
      return offset ? offset->to_string() + " FOLLOWING" : "UNBOUNDED FOLLOWING";
  }
  return "";
}

// Gives, for example, "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW". expr_equal() compares
// frames by this text alone, so whatever tells two frames apart has to show up in it.
std::string WindowFrame::to_string() const {
  const char* u = units == WindowFrameUnits::Rows ? "ROWS" : units == WindowFrameUnits::Range ? "RANGE" : "GROUPS";
  const char* x = exclude == WindowFrameExclude::CurrentRow ? " EXCLUDE CURRENT ROW"
                  : exclude == WindowFrameExclude::Group    ? " EXCLUDE GROUP"
                  : exclude == WindowFrameExclude::Ties     ? " EXCLUDE TIES"
                                                            : "";
  return fmt::format("{} BETWEEN {} AND {}{}", u, start.to_string(), end.to_string(), x);
}

std::string SortExpr::to_string() const {
  return fmt::format("{} {} {}", expr->to_string(), asc ? "ASC" : "DESC", nulls_first ? "NULLS FIRST" : "NULLS LAST");
}

namespace {

std::string join_names(const std::vector<ExprPtr>& v, bool schema) {
  std::vector<std::string> s;
  for (const auto& e : v) s.push_back(schema ? e->schema_name() : e->to_string());
  return fmt::format("{}", fmt::join(s, ", "));
}

// make_array(...) over the elements of a list scalar, as the call's own name reads.
std::string list_call_name(const ScalarValue& v) {
  // A list scalar holds an array with a single list row, hence the slice at 0. A NULL list gives
  // the same text as an empty one, "make_array()".
  std::string s = "make_array(";
  if (!v.is_null()) {
    const auto& list = v.array_value()->as<arrow::ListArray>();
    auto items = list.value_slice(0);
    for (int64_t i = 0; i < items->length(); ++i) {
      if (i > 0) s += ", ";
      s += ScalarValue::from_array(*items, i).debug_string();
    }
  }
  return s + ")";
}

// Writes an expression in one of two forms. The schema form names result columns: it drops casts,
// shows an alias by its name alone and hides the outer_ref() marker. The other form is for plans
// and shows all of these. The lambda r recurses in the form that was asked for.
std::string render(const Expr& e, bool schema) {
  auto r = [&](const ExprPtr& x) { return schema ? x->schema_name() : x->to_string(); };
  switch (e.kind) {
    case ExprKind::Column:
      return e.column.flat_name();
    case ExprKind::OuterReferenceColumn:
      return schema ? e.column.flat_name() : "outer_ref(" + e.column.flat_name() + ")";
    case ExprKind::Literal:
      // A list written as a call keeps the name it was given; the text is rebuilt from the
      // elements when that name is empty.
      if (e.list_call) return e.name.empty() ? list_call_name(e.value) : e.name;
      return e.value.debug_string();
    case ExprKind::Alias:
      return schema ? e.name : r(e.args[0]) + " AS " + e.name;
    case ExprKind::BinaryExpr: {
      // Binding strength, a higher number binding tighter: OR, AND, then comparisons and the other
      // operators, then + and -, then * / %.
      auto prec = [](Operator op) {
        switch (op) {
          case Operator::Or:
            return 5;
          case Operator::And:
            return 10;
          case Operator::Plus:
          case Operator::Minus:
            return 30;
          case Operator::Multiply:
          case Operator::Divide:
          case Operator::Modulo:
            return 40;
          default:
            return 20;
        }
      };
      int p = prec(e.op);
      auto side = [&](const ExprPtr& x, bool right) {
        std::string s = r(x);
        if (x->kind != ExprKind::BinaryExpr) return s;
        int cp = prec(x->op);
        // Equal strength on the right needs parentheses unless both nodes carry the same
        // associative operator. So a - (b - c) keeps them, since dropping them would change the
        // value, and a + (b - c) keeps them because the operators differ, while a AND (b AND c)
        // prints flat. That also makes the balanced trees of conjunction() read like a plain
        // chain.
        bool assoc = x->op == e.op && (e.op == Operator::And || e.op == Operator::Or || e.op == Operator::Plus ||
                                       e.op == Operator::Multiply);
        // A weaker child is wrapped on either side: in (a + b) * c the child has 30 against 40 and
        // gets parentheses, in a * b + c it has 40 against 30 and gets none.
        if (cp < p || (right && cp == p && !assoc)) return "(" + s + ")";
        return s;
      };
      return fmt::format("{} {} {}", side(e.args[0], false), operator_text(e.op), side(e.args[1], true));
    }
    case ExprKind::Not:
      return "NOT " + r(e.args[0]);
    case ExprKind::Negative:
      return "(- " + r(e.args[0]) + ")";
    case ExprKind::IsNull:
      return r(e.args[0]) + " IS NULL";
    case ExprKind::IsNotNull:
      return r(e.args[0]) + " IS NOT NULL";
    case ExprKind::IsTrue:
      return r(e.args[0]) + " IS TRUE";
    case ExprKind::IsFalse:
      return r(e.args[0]) + " IS FALSE";
    case ExprKind::IsUnknown:
      return r(e.args[0]) + " IS UNKNOWN";
    case ExprKind::IsNotTrue:
      return r(e.args[0]) + " IS NOT TRUE";
    case ExprKind::IsNotFalse:
      return r(e.args[0]) + " IS NOT FALSE";
    case ExprKind::IsNotUnknown:
      return r(e.args[0]) + " IS NOT UNKNOWN";
    case ExprKind::Between:
      return fmt::format("{} {}BETWEEN {} AND {}", r(e.args[0]), e.negated ? "NOT " : "", r(e.args[1]), r(e.args[2]));
    case ExprKind::InList: {
      if (e.in_values) {
        // Names as the written literals give them; displays as the compared values,
        // short (a display serves as a key for planned filters).
        std::string items;
        if (schema) {
          const arrow::Array& a = *e.in_values->written;
          for (int64_t i = 0; i < a.length(); ++i) {
            if (i > 0) items += ", ";
            // A NULL element prints as the untyped NULL literal, whatever the element type of the
            // array is.
            items += a.is_null(i) ? ScalarValue().debug_string() : ScalarValue::from_array(a, i).debug_string();
          }
        } else {
          items = e.in_values->display();
        }
        return fmt::format("{} {}IN ([{}])", r(e.args[0]), e.negated ? "NOT " : "", items);
      }
      // The first argument is the tested expression, the list items follow it.
      std::vector<ExprPtr> list(e.args.begin() + 1, e.args.end());
      return fmt::format("{} {}IN ([{}])", r(e.args[0]), e.negated ? "NOT " : "", join_names(list, schema));
    }
    case ExprKind::Like:
      return fmt::format("{} {}{} {}", r(e.args[0]), e.negated ? "NOT " : "", e.case_insensitive ? "ILIKE" : "LIKE",
                         r(e.args[1]));
    case ExprKind::SimilarTo:
      return fmt::format("{} {}SIMILAR TO {}", r(e.args[0]), e.negated ? "NOT " : "", r(e.args[1]));
    case ExprKind::Cast:
      // Casts vanish from the schema form, so a cast put around a column during coercion does not
      // rename the result column.
      return schema ? r(e.args[0]) : fmt::format("CAST({} AS {})", r(e.args[0]), e.type->to_string());
    case ExprKind::TryCast:
      return schema ? r(e.args[0]) : fmt::format("TRY_CAST({} AS {})", r(e.args[0]), e.type->to_string());
    case ExprKind::Case: {
      std::string s = "CASE ";
      size_t i = 0;
      if (e.has_operand) s += r(e.args[i++]) + " ";
      // The arguments are the optional operand, the WHEN/THEN pairs, then the optional ELSE. With
      // both optional parts and 6 arguments this gives (6 - 1 - 1) / 2 = 2 pairs, and after the
      // loop i stands on the ELSE.
      size_t n_when = (e.args.size() - i - (e.has_else ? 1 : 0)) / 2;
      for (size_t w = 0; w < n_when; ++w, i += 2) s += "WHEN " + r(e.args[i]) + " THEN " + r(e.args[i + 1]) + " ";
      if (e.has_else) s += "ELSE " + r(e.args[i]) + " ";
      return s + "END";
    }
    case ExprKind::ScalarFunction:
      // A bound function decides about its own name; a node that has just a name falls back to the
      // general form. The same holds for aggregates below.
      if (e.scalar_fn) return schema ? e.scalar_fn->schema_name(e) : e.scalar_fn->display_name(e);
      return plan_call_name(e, schema);
    case ExprKind::AggregateFunction:
      if (e.aggregate_fn) return schema ? e.aggregate_fn->schema_name(e) : e.aggregate_fn->display_name(e);
      return plan_call_name(e, schema);
    case ExprKind::WindowFunction:
      // An aggregate used as a window function names itself through its window forms. A true
      // window function has no such hooks and takes the general form.
      if (e.aggregate_fn && !e.window_fn) {
        return schema ? e.aggregate_fn->window_schema_name(e) : e.aggregate_fn->window_display_name(e);
      }
      return plan_call_name(e, schema);
    case ExprKind::ScalarSubquery:
      return "(<subquery>)";
    case ExprKind::InSubquery:
      return fmt::format("{} {}IN (<subquery>)", r(e.args[0]), e.negated ? "NOT " : "");
    case ExprKind::Exists:
      return fmt::format("{}EXISTS (<subquery>)", e.negated ? "NOT " : "");
    case ExprKind::Wildcard:
      return e.column.relation ? *e.column.relation + ".*" : "*";
    case ExprKind::Placeholder:
      return e.name;
    case ExprKind::GroupingSet: {
      std::vector<std::string> sets;
      // Each set gets its own parentheses, so the sets (a, b) and (a) follow the grouping kind as
      // "((a, b), (a))".
      for (const auto& s : e.grouping_sets) sets.push_back("(" + join_names(s, schema) + ")");
      return fmt::format("{} ({})", e.grouping_kind, fmt::join(sets, ", "));
    }
  }
  return "?";
}

// Sort keys are written in the display form in schema names too, so a cast inside a key stays
// visible there although it is dropped from the arguments.
std::string sort_keys(const std::vector<SortExpr>& keys) {
  std::vector<std::string> o;
  for (const auto& x : keys) o.push_back(x.to_string());
  return fmt::format(" ORDER BY [{}]", fmt::join(o, ", "));
}

std::vector<arrow::DataTypePtr> arg_types(const std::vector<ExprPtr>& args, const DFSchema& schema) {
  std::vector<arrow::DataTypePtr> t;
  for (const auto& a : args) t.push_back(a->get_type(schema));
  return t;
}

}  // namespace

// Names a call from the expression's own fields, without asking the function object. An aggregate
// without arguments reads as f(*), other calls as f(). A window frame appears just when the
// expression carries one, unlike in aggregate_call_name().
std::string plan_call_name(const Expr& e, bool schema) {
  switch (e.kind) {
    case ExprKind::AggregateFunction: {
      std::string s =
          e.name + "(" + (e.distinct ? "DISTINCT " : "") + (e.args.empty() ? "*" : join_names(e.args, schema)) + ")";
      if (e.filter) s += " FILTER (WHERE " + (schema ? e.filter->schema_name() : e.filter->to_string()) + ")";
      if (!e.order_by.empty()) s += sort_keys(e.order_by);
      return s;
    }
    case ExprKind::WindowFunction: {
      std::string s = e.name + "(" + join_names(e.args, schema) + ")";
      if (!e.partition_by.empty()) s += " PARTITION BY [" + join_names(e.partition_by, schema) + "]";
      if (!e.order_by.empty()) s += sort_keys(e.order_by);
      if (e.frame) s += " " + e.frame->to_string();
      return s;
    }
    default:
      return fmt::format("{}({})", e.name, join_names(e.args, schema));
  }
}

// Takes the name from the function object and not from the expression. For two arguments the
// schema form gives "f(a,b)" and the other forms "f(a, b)". The filter and the sort keys are in
// display form whatever form is asked for.
std::string aggregate_call_name(const AggregateUDF& fn, const Expr& call, CallNameForm form) {
  const bool window = form == CallNameForm::WindowSchema || form == CallNameForm::WindowDisplay;
  const bool schema = form == CallNameForm::Schema || form == CallNameForm::WindowSchema;
  auto rendered = [&](const std::vector<ExprPtr>& v, const char* separator) {
    std::vector<std::string> s;
    for (const auto& x : v) s.push_back(schema ? x->schema_name() : x->to_string());
    return fmt::format("{}", fmt::join(s, separator));
  };
  std::string s = fn.name() + "(" + (call.distinct ? "DISTINCT " : "") +
                  rendered(call.args, form == CallNameForm::Schema ? "," : ", ") + ")";
  if (call.filter) s += " FILTER (WHERE " + call.filter->to_string() + ")";
  if (window && !call.partition_by.empty()) s += " PARTITION BY [" + rendered(call.partition_by, ", ") + "]";
  if (!call.order_by.empty()) s += sort_keys(call.order_by);
  // A call without a frame of its own shows the default-constructed one, so that window names
  // always end in a frame.
  if (window) s += " " + call.frame.value_or(WindowFrame{}).to_string();
  return s;
}

std::string Expr::schema_name() const { return render(*this, true); }
std::string Expr::to_string() const { return render(*this, false); }

// Computes the type anew on each call by recursing through the operands against the given schema.
// Function nodes must have their function bound here, although render() can do without it.
arrow::DataTypePtr Expr::get_type(const DFSchema& schema) const {
  switch (kind) {
    case ExprKind::Column:
      return schema.field(schema.index_of_column_checked(column)).field->type();
    case ExprKind::OuterReferenceColumn:
      // An outer reference carries its type with it, because its column is not looked up in the
      // schema passed in.
      return type;
    case ExprKind::Literal:
      return value.data_type();
    case ExprKind::Alias:
      return args[0]->get_type(schema);
    case ExprKind::BinaryExpr:
      return binary_types(args[0]->get_type(schema), op, args[1]->get_type(schema)).result;
    case ExprKind::Negative:
      return args[0]->get_type(schema);
    case ExprKind::Cast:
    case ExprKind::TryCast:
      return type;
    // The result type is folded over the THEN branches and the ELSE, starting from the null type;
    // the operand and the WHEN conditions have no say. Branches without a common type are a
    // planning error.
    case ExprKind::Case: {
      arrow::DataTypePtr t = arrow::null();
      size_t i = has_operand ? 1 : 0;
      size_t n_when = (args.size() - i - (has_else ? 1 : 0)) / 2;
      for (size_t w = 0; w < n_when; ++w) {
        // The THEN of pair w lies one past its WHEN: with an operand, i is 1 and pair 0 has its
        // THEN at index 2.
        auto bt = args[i + 2 * w + 1]->get_type(schema);
        auto c = common_type(t, bt);
        if (!c)
          plan_err("Failed to coerce then ({}) and else ({}) to common types in CASE WHEN expression", t->to_string(),
                   bt->to_string());
        t = c;
      }
      if (has_else) {
        auto et = args.back()->get_type(schema);
        auto c = common_type(t, et);
        if (!c)
          plan_err("Failed to coerce then ({}) and else ({}) to common types in CASE WHEN expression", t->to_string(),
                   et->to_string());
        t = c;
      }
      return t;
    }
    case ExprKind::ScalarFunction: {
      // The return type is asked for the coerced argument types, since those are what the function
      // will be invoked with, and not for the types as written.
      auto t = scalar_fn->coerce_types(arg_types(args, schema));
      return scalar_fn->return_type(t);
    }
    case ExprKind::AggregateFunction: {
      auto t = aggregate_fn->coerce_types(arg_types(args, schema));
      return aggregate_fn->return_type(t);
    }
    case ExprKind::WindowFunction: {
      // Window functions have no coercion step in their interface, so they see the argument types
      // as they are.
      if (window_fn) return window_fn->return_type(arg_types(args, schema));
      auto t = aggregate_fn->coerce_types(arg_types(args, schema));
      return aggregate_fn->return_type(t);
    }
    case ExprKind::ScalarSubquery:
      return subquery->schema->field(0).field->type();
    case ExprKind::Placeholder:
      return type ? type : arrow::null();
    case ExprKind::Wildcard:
      plan_err("Wildcard expressions have no type");
    case ExprKind::GroupingSet:
      return arrow::null();
    // The kinds left over are predicates such as NOT, IS NULL, BETWEEN, IN, LIKE and EXISTS. A new
    // expression kind that is not a predicate needs its own case, or it is silently typed as
    // boolean.
    default:
      return arrow::boolean();
  }
}

// Answers whether a NULL is possible, and errs towards true: false is a promise that none occurs,
// true promises nothing.
bool Expr::nullable(const DFSchema& schema) const {
  switch (kind) {
    case ExprKind::Column:
      return schema.field(schema.index_of_column_checked(column)).field->nullable();
    case ExprKind::Literal:
      return value.is_null();
    case ExprKind::Alias:
    case ExprKind::Negative:
    case ExprKind::Not:
      return args[0]->nullable(schema);
    case ExprKind::IsNull:
    case ExprKind::IsNotNull:
    case ExprKind::IsTrue:
    case ExprKind::IsFalse:
    case ExprKind::IsUnknown:
    case ExprKind::IsNotTrue:
    case ExprKind::IsNotFalse:
    case ExprKind::IsNotUnknown:
    case ExprKind::Exists:
      return false;
    case ExprKind::BinaryExpr:
      // The distinct tests treat NULL as a comparable value and so give true or false even for
      // NULL operands.
      if (op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom) return false;
      // Division and modulo count as nullable even when neither operand is.
      if (op == Operator::Divide || op == Operator::Modulo) return true;
      return args[0]->nullable(schema) || args[1]->nullable(schema);
    case ExprKind::Between:
    case ExprKind::Like:
    case ExprKind::Cast:
      for (const auto& a : args)
        if (a->nullable(schema)) return true;
      return false;
    case ExprKind::AggregateFunction:
      return aggregate_fn->nullable();
    default:
      // This covers TRY_CAST, which gives NULL for a value it cannot convert, and also CASE, IN
      // and scalar functions, whose own nullable() is not consulted here.
      return true;
  }
}

// A plain column keeps its schema field with its qualifier. Anything else becomes a new field
// named by its schema name, and just an alias made by qualified_alias() brings a qualifier along.
DFField Expr::to_field(const DFSchema& schema) const {
  if (kind == ExprKind::Column) {
    const auto& f = schema.field(schema.index_of_column_checked(column));
    return f;
  }
  std::optional<std::string> qualifier;
  if (kind == ExprKind::Alias) qualifier = column.relation;
  return DFField{std::move(qualifier), arrow::field(schema_name(), get_type(schema), nullable(schema))};
}

void Expr::add_columns(std::vector<Column>& out) const {
  // The shared_ptr built from an empty one points at this node without owning it, which lets a
  // member function enter walkers that take an ExprPtr. It must not be kept beyond the walk, so
  // the callback copies the Column and not the pointer.
  visit_expr(std::shared_ptr<const Expr>(std::shared_ptr<const Expr>(), this), [&](const ExprPtr& e) {
    if (e->kind == ExprKind::Column) {
      // Columns already in out are skipped as well, so a caller can collect several expressions
      // into one list without duplicates. The order is that of first appearance.
      if (std::find(out.begin(), out.end(), e->column) == out.end()) out.push_back(e->column);
    }
    return true;
  });
}

std::vector<Column> Expr::columns() const {
  std::vector<Column> out;
  add_columns(out);
  return out;
}

// Subquery plans below this expression are not searched, as children() does not list them.
bool Expr::contains_outer_reference() const {
  return expr_any(std::shared_ptr<const Expr>(std::shared_ptr<const Expr>(), this),
                  [](const Expr& e) { return e.kind == ExprKind::OuterReferenceColumn; });
}

bool Expr::is_volatile() const {
  return expr_any(std::shared_ptr<const Expr>(std::shared_ptr<const Expr>(), this), [](const Expr& e) {
    // The volatility of scalar functions alone is asked; aggregates and window functions do not
    // make an expression volatile here, but a volatile call among their arguments does.
    return e.kind == ExprKind::ScalarFunction && e.scalar_fn->signature().volatility == Volatility::Volatile;
  });
}

// The order used here (arguments, filter, partition keys, sort keys, grouping sets) is a contract
// with with_children(), which hands replacements back by position. An operand field added to one
// must be added to the other at the same place.
std::vector<ExprPtr> Expr::children() const {
  std::vector<ExprPtr> c = args;
  if (filter) c.push_back(filter);
  c.insert(c.end(), partition_by.begin(), partition_by.end());
  for (const auto& s : order_by) c.push_back(s.expr);
  for (const auto& set : grouping_sets) c.insert(c.end(), set.begin(), set.end());
  return c;
}

// Expects as many children as children() returned, in the same order, and does not check the
// count. The filter takes a slot just when the node has one: with 2 arguments and a filter, c[2]
// is the filter and partition keys start at c[3]. Sort directions, the frame and all other fields
// come from the copy.
ExprPtr Expr::with_children(std::vector<ExprPtr> c) const {
  auto e = std::make_shared<Expr>(*this);
  size_t i = 0;
  for (auto& a : e->args) a = c[i++];
  if (e->filter) e->filter = c[i++];
  for (auto& p : e->partition_by) p = c[i++];
  for (auto& s : e->order_by) s.expr = c[i++];
  for (auto& set : e->grouping_sets)
    for (auto& x : set) x = c[i++];
  return e;
}

// Structural equality, with the cheap scalar fields first and the recursion into children late.
// Names count too, so two aliases of the same expression under different names are not equal.
bool expr_equal(const Expr& a, const Expr& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind || a.op != b.op || a.negated != b.negated || a.distinct != b.distinct ||
      a.case_insensitive != b.case_insensitive || a.has_operand != b.has_operand || a.has_else != b.has_else ||
      a.name != b.name || a.escape != b.escape || a.list_call != b.list_call)
    return false;
  if (a.kind == ExprKind::Column || a.kind == ExprKind::OuterReferenceColumn || a.kind == ExprKind::Wildcard ||
      a.kind == ExprKind::Alias) {
    if (!(a.column == b.column)) return false;
  }
  if (a.kind == ExprKind::Literal && !(a.value == b.value)) return false;
  if ((a.in_values == nullptr) != (b.in_values == nullptr)) return false;
  // Sharing the same list object settles it without reading elements. Otherwise both arrays must
  // match: values decides what is compared, written decides the name.
  if (a.in_values && a.in_values != b.in_values &&
      !(a.in_values->values->equals(*b.in_values->values) && a.in_values->written->equals(*b.in_values->written)))
    return false;
  if ((a.type == nullptr) != (b.type == nullptr) || (a.type && !a.type->equals(*b.type))) return false;
  // Functions and subquery plans are compared by pointer, not by content. Two separate objects of
  // the same function therefore make the expressions unequal.
  if (a.scalar_fn != b.scalar_fn || a.aggregate_fn != b.aggregate_fn || a.window_fn != b.window_fn) return false;
  if (a.subquery != b.subquery) return false;
  auto ca = a.children(), cb = b.children();
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i)
    if (!expr_equal(*ca[i], *cb[i])) return false;
  if (a.order_by.size() != b.order_by.size()) return false;
  // The key expressions were compared as children above; their direction and NULL placement are
  // not part of children() and need this extra pass.
  for (size_t i = 0; i < a.order_by.size(); ++i)
    if (a.order_by[i].asc != b.order_by[i].asc || a.order_by[i].nulls_first != b.order_by[i].nulls_first) return false;
  if ((a.frame.has_value()) != (b.frame.has_value())) return false;
  if (a.frame && a.frame->to_string() != b.frame->to_string()) return false;
  return true;
}

namespace {
std::shared_ptr<Expr> make(ExprKind k) {
  auto e = std::make_shared<Expr>();
  e->kind = k;
  return e;
}
}  // namespace

ExprPtr col(std::string_view qualified_name) { return col(Column::from_qualified_name(qualified_name)); }
ExprPtr col(Column c) {
  auto e = make(ExprKind::Column);
  e->column = std::move(c);
  return e;
}
ExprPtr outer_col(Column c, arrow::DataTypePtr type) {
  auto e = make(ExprKind::OuterReferenceColumn);
  e->column = std::move(c);
  e->type = std::move(type);
  return e;
}
ExprPtr lit(ScalarValue v) {
  auto e = make(ExprKind::Literal);
  e->value = std::move(v);
  return e;
}
ExprPtr list_call_literal(ScalarValue value, std::string name) {
  auto e = make(ExprKind::Literal);
  e->value = std::move(value);
  e->name = std::move(name);
  e->list_call = true;
  return e;
}
ExprPtr lit(int64_t v) { return lit(ScalarValue::int64(v)); }
ExprPtr lit(std::string v) { return lit(ScalarValue::utf8(std::move(v))); }
ExprPtr lit_bool(bool v) { return lit(ScalarValue::boolean(v)); }
ExprPtr alias(ExprPtr inner, std::string name) {
  auto e = make(ExprKind::Alias);
  // Existing aliases are stripped first, so aliasing "x AS a" as b gives "x AS b" and not an alias
  // within an alias.
  e->args = {unalias(inner)};
  e->name = std::move(name);
  return e;
}
ExprPtr qualified_alias(ExprPtr inner, std::string qualifier, std::string name) {
  auto e = make(ExprKind::Alias);
  e->args = {unalias(inner)};
  e->name = std::move(name);
  // The qualifier is kept in the otherwise unused column field, where to_field() and expr_equal()
  // look for it.
  e->column.relation = std::move(qualifier);
  return e;
}
ExprPtr binary_expr(ExprPtr l, Operator op, ExprPtr r) {
  auto e = make(ExprKind::BinaryExpr);
  e->args = {std::move(l), std::move(r)};
  e->op = op;
  return e;
}
ExprPtr and_(ExprPtr l, ExprPtr r) { return binary_expr(std::move(l), Operator::And, std::move(r)); }
ExprPtr or_(ExprPtr l, ExprPtr r) { return binary_expr(std::move(l), Operator::Or, std::move(r)); }
ExprPtr not_(ExprPtr x) { return unary(ExprKind::Not, std::move(x)); }
ExprPtr unary(ExprKind kind, ExprPtr x) {
  auto e = make(kind);
  e->args = {std::move(x)};
  return e;
}
ExprPtr cast(ExprPtr x, arrow::DataTypePtr type) {
  auto e = make(ExprKind::Cast);
  e->args = {std::move(x)};
  e->type = std::move(type);
  return e;
}
ExprPtr try_cast(ExprPtr x, arrow::DataTypePtr type) {
  auto e = make(ExprKind::TryCast);
  e->args = {std::move(x)};
  e->type = std::move(type);
  return e;
}
ExprPtr between(ExprPtr x, ExprPtr low, ExprPtr high, bool negated) {
  auto e = make(ExprKind::Between);
  e->args = {std::move(x), std::move(low), std::move(high)};
  e->negated = negated;
  return e;
}
ExprPtr in_list(ExprPtr x, std::vector<ExprPtr> list, bool negated) {
  auto e = make(ExprKind::InList);
  e->args.push_back(std::move(x));
  e->args.insert(e->args.end(), list.begin(), list.end());
  e->negated = negated;
  return e;
}
namespace {
// The returned handle hides its type but still destroys the ChargedBytes object when the last
// holder lets go, so copies of a list share one charge per array.
std::shared_ptr<const void> charge_of(const arrow::Array& a) {
  return std::make_shared<arrow::ChargedBytes>(a.memory_size());
}

// A 32-digit text standing for the type, length and elements of an array. Two 64-bit states are
// mixed differently over the elements, and since each step feeds on the last, the order of
// elements matters. std::hash need not agree between program runs, so the digest is no key for
// stored data.
std::string digest_of(const arrow::Array& a) {
  uint64_t h1 = arrow::compute::mix_hash(std::hash<std::string>{}(a.type()->to_string()) ^ static_cast<uint64_t>(a.length()));
  uint64_t h2 = arrow::compute::mix_hash(h1 ^ 0x9e3779b97f4a7c15ULL);
  for (int64_t i = 0; i < a.length(); ++i) {
    uint64_t v = a.is_null(i) ? 0x5bd1e9955bd1e995ULL : arrow::compute::mix_hash(ScalarValue::from_array(a, i).hash() + 1);
    h1 = arrow::compute::mix_hash(h1 ^ v) + static_cast<uint64_t>(i);
    h2 = arrow::compute::mix_hash(h2 + (v ^ 0xc2b2ae3d27d4eb4fULL) * 0x165667b19e3779f9ULL);
  }
  return fmt::format("{:016x}{:016x}", h1, h2);
}
}  // namespace

std::string InListValues::display() const {
  const arrow::Array& a = *values;
  std::string s;
  // A list up to the limit is shown whole, a longer one by half the limit. Were the limit 20, 100
  // values would show 10 and then "... and 90 more" with the digest, which keeps apart long lists
  // that begin alike.
  const int64_t shown = a.length() > kShownItems ? kShownItems / 2 : a.length();
  for (int64_t i = 0; i < shown; ++i) {
    if (i > 0) s += ", ";
    s += a.is_null(i) ? ScalarValue().debug_string() : ScalarValue::from_array(a, i).debug_string();
  }
  if (shown < a.length()) s += fmt::format(", ... and {} more #{}", a.length() - shown, digest);
  return s;
}

ExprPtr in_list_values(ExprPtr x, arrow::ArrayPtr written, bool negated) {
  auto e = make(ExprKind::InList);
  e->args.push_back(std::move(x));
  auto v = std::make_shared<InListValues>();
  // The charge and the assignment to values must come before written is moved from. Until a cast,
  // both fields share one array.
  v->charges.push_back(charge_of(*written));
  v->values = written;
  v->written = std::move(written);
  v->digest = digest_of(*v->values);
  e->in_values = std::move(v);
  e->negated = negated;
  return e;
}

// Needs an expression with packed values. The list object is copied before the change because
// other expressions may share it. written stays untouched, so the column name is still the one the
// query gave.
ExprPtr in_list_cast(const Expr& in_list, const arrow::DataTypePtr& type) {
  auto e = std::make_shared<Expr>(in_list);
  auto v = std::make_shared<InListValues>(*in_list.in_values);
  arrow::compute::CastOptions strict;
  strict.safe = false;
  v->values = arrow::compute::cast(*v->values, type, strict);
  // The digest has to follow the new values and their type, as display() shows it for long lists.
  v->digest = digest_of(*v->values);
  v->charges.push_back(charge_of(*v->values));
  e->in_values = std::move(v);
  return e;
}

// Turns packed values back into one literal per element. A list that already has its items as
// arguments is merely copied.
ExprPtr in_list_expanded(const Expr& e) {
  if (!e.in_values) return std::make_shared<Expr>(e);
  std::vector<ExprPtr> items;
  items.reserve(in_list_length(e));
  for_each_in_list_item(e, [&](const Expr& item) {
    items.push_back(lit(item.value));
    return true;
  });
  return in_list(e.args[0], std::move(items), e.negated);
}

size_t in_list_length(const Expr& in_list) {
  if (in_list.in_values) return static_cast<size_t>(in_list.in_values->values->length());
  // One argument is the tested expression, so 4 arguments mean 3 items.
  return in_list.args.empty() ? 0 : in_list.args.size() - 1;
}

// Visits the items alike for both storage forms. The callback returns false to stop, and the
// result tells whether the end was reached; an empty list gives true.
bool for_each_in_list_item(const Expr& in_list, const std::function<bool(const Expr&)>& f) {
  if (!in_list.in_values) {
    for (size_t i = 1; i < in_list.args.size(); ++i) {
      if (!f(*in_list.args[i])) return false;
    }
    return true;
  }
  const arrow::Array& a = *in_list.in_values->values;
  // This one literal is overwritten for each element, so a callback has to copy the value and must
  // not keep a reference to the item.
  Expr item;
  item.kind = ExprKind::Literal;
  for (int64_t i = 0; i < a.length(); ++i) {
    // A NULL item stands as the NULL literal it was written as.
    item.value = a.is_null(i) ? ScalarValue() : ScalarValue::from_array(a, i);
    if (!f(item)) return false;
  }
  return true;
}

ExprPtr like(ExprPtr x, ExprPtr pattern, bool negated, bool case_insensitive, std::optional<char> escape) {
  auto e = make(ExprKind::Like);
  e->args = {std::move(x), std::move(pattern)};
  e->negated = negated;
  e->case_insensitive = case_insensitive;
  e->escape = escape;
  return e;
}
// A null operand or ELSE means that part is absent. The two flags are what lets readers of args
// tell the optional parts from the WHEN/THEN pairs.
ExprPtr case_expr(ExprPtr operand, std::vector<std::pair<ExprPtr, ExprPtr>> whens, ExprPtr else_expr) {
  auto e = make(ExprKind::Case);
  if (operand) {
    e->has_operand = true;
    e->args.push_back(std::move(operand));
  }
  for (auto& [w, t] : whens) {
    e->args.push_back(std::move(w));
    e->args.push_back(std::move(t));
  }
  if (else_expr) {
    e->has_else = true;
    e->args.push_back(std::move(else_expr));
  }
  return e;
}
ExprPtr scalar_function(std::shared_ptr<const ScalarUDF> f, std::vector<ExprPtr> args) {
  auto e = make(ExprKind::ScalarFunction);
  // The name is read before the function pointer is moved into the node; f must not be null.
  e->name = f->name();
  e->scalar_fn = std::move(f);
  e->args = std::move(args);
  return e;
}
ExprPtr aggregate_function(std::shared_ptr<const AggregateUDF> f, std::vector<ExprPtr> args, bool distinct,
                           ExprPtr filter, std::vector<SortExpr> order_by) {
  auto e = make(ExprKind::AggregateFunction);
  e->name = f->name();
  e->aggregate_fn = std::move(f);
  e->args = std::move(args);
  e->distinct = distinct;
  e->filter = std::move(filter);
  e->order_by = std::move(order_by);
  return e;
}
ExprPtr wildcard(std::optional<std::string> qualifier) {
  auto e = make(ExprKind::Wildcard);
  e->column.relation = std::move(qualifier);
  return e;
}
ExprPtr scalar_subquery(LogicalPlanPtr plan) {
  auto e = make(ExprKind::ScalarSubquery);
  e->subquery = std::move(plan);
  return e;
}
ExprPtr in_subquery(ExprPtr x, LogicalPlanPtr plan, bool negated) {
  auto e = make(ExprKind::InSubquery);
  e->args = {std::move(x)};
  e->subquery = std::move(plan);
  e->negated = negated;
  return e;
}
ExprPtr exists(LogicalPlanPtr plan, bool negated) {
  auto e = make(ExprKind::Exists);
  e->subquery = std::move(plan);
  e->negated = negated;
  return e;
}

// Flattens nested ANDs into their terms from left to right, looking through aliases, which are
// lost: "(a AND b) AS x AND c" gives a, b, c. An expression that is no AND comes back as the
// single term. The explicit stack keeps long chains from recursing.
std::vector<ExprPtr> split_conjunction(const ExprPtr& e) {
  std::vector<ExprPtr> out;
  std::vector<ExprPtr> stack{e};
  while (!stack.empty()) {
    auto x = stack.back();
    stack.pop_back();
    if (x->kind == ExprKind::BinaryExpr && x->op == Operator::And) {
      // The right side goes in first so that the left side is taken out first and the terms keep
      // their order.
      stack.push_back(x->args[1]);
      stack.push_back(x->args[0]);
    } else if (x->kind == ExprKind::Alias) {
      stack.push_back(x->args[0]);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

namespace {

// The terms joined by `op` as a balanced tree, so that walks over a long chain of
// terms recurse only as deep as the logarithm of its length. AND and OR are
// associative in three-valued logic; the terms keep their order.
ExprPtr balanced(const std::vector<ExprPtr>& terms, size_t begin, size_t end, Operator op) {
  // The range must not be empty, as an empty one would never reach this case; the callers return
  // early for an empty list. Five terms split into 2 and 3, and 1000 terms give a tree about 10
  // levels deep.
  if (end - begin == 1) return terms[begin];
  size_t mid = begin + (end - begin) / 2;
  return binary_expr(balanced(terms, begin, mid, op), op, balanced(terms, mid, end, op));
}

}  // namespace

ExprPtr conjunction(const std::vector<ExprPtr>& terms) {
  // No terms give a null pointer and not a literal true, so the caller has to check before using
  // the result.
  if (terms.empty()) return nullptr;
  return balanced(terms, 0, terms.size(), Operator::And);
}

ExprPtr disjunction(const std::vector<ExprPtr>& terms) {
  if (terms.empty()) return nullptr;
  return balanced(terms, 0, terms.size(), Operator::Or);
}

ExprPtr unalias(const ExprPtr& e) {
  ExprPtr x = e;
  while (x->kind == ExprKind::Alias) x = x->args[0];
  return x;
}

// Rewrites children before their parent, so f sees a node whose operands are already rewritten. f
// returns null to keep the node; any other result counts as a change, even the same pointer. What
// f returns is not walked again. Subtrees without a change are shared with the input.
TransformedExpr transform_up(const ExprPtr& e, const std::function<ExprPtr(const ExprPtr&)>& f) {
  // The walk carries on with a fresh stack when the current one runs low, so deep trees do not
  // overflow it.
  if (stack_nearly_full()) return walk_on_new_stack("rewriting an expression", [&] { return transform_up(e, f); });
  auto children = e->children();
  bool changed = false;
  for (auto& c : children) {
    auto t = transform_up(c, f);
    if (t.changed) {
      c = t.expr;
      changed = true;
    }
  }
  ExprPtr cur = changed ? e->with_children(std::move(children)) : e;
  if (auto r = f(cur)) return {r, true};
  return {cur, changed};
}

// Rewrites a node before its children and then descends into the result. A rewrite that wraps a
// node in a new one meets that node again below: f turning each column x into NOT x would never
// end, whereas with transform_up() it would apply once.
TransformedExpr transform_down(const ExprPtr& e, const std::function<ExprPtr(const ExprPtr&)>& f) {
  if (stack_nearly_full()) return walk_on_new_stack("rewriting an expression", [&] { return transform_down(e, f); });
  ExprPtr cur = e;
  bool changed = false;
  if (auto r = f(e)) {
    cur = r;
    changed = true;
  }
  auto children = cur->children();
  bool child_changed = false;
  for (auto& c : children) {
    auto t = transform_down(c, f);
    if (t.changed) {
      c = t.expr;
      child_changed = true;
    }
  }
  if (child_changed) cur = cur->with_children(std::move(children));
  return {cur, changed || child_changed};
}

// Visits parents before children. A false from f ends the entire walk, not just the branch below
// that node.
void visit_expr(const ExprPtr& e, const std::function<bool(const ExprPtr&)>& f) {
  std::function<bool(const ExprPtr&)> go = [&](const ExprPtr& x) {
    if (stack_nearly_full()) return walk_on_new_stack("visiting an expression", [&] { return go(x); });
    if (!f(x)) return false;
    for (const auto& c : x->children())
      if (!go(c)) return false;
    return true;
  };
  go(e);
}

bool expr_any(const ExprPtr& e, const std::function<bool(const Expr&)>& pred) {
  bool found = false;
  visit_expr(e, [&](const ExprPtr& x) {
    if (pred(*x)) found = true;
    // Returning false after the first match stops the walk, so the predicate is not asked about
    // the remaining nodes.
    return !found;
  });
  return found;
}

namespace {
// Collects the outermost matches in order of first appearance, with equal ones listed once: sum(a)
// + sum(a) yields one entry. Each match is compared with all found so far.
std::vector<ExprPtr> find_kind(const std::vector<ExprPtr>& exprs, ExprKind kind) {
  std::vector<ExprPtr> out;
  for (const auto& e : exprs) {
    std::function<void(const ExprPtr&)> go = [&](const ExprPtr& x) {
      if (x->kind == kind) {
        for (const auto& o : out)
          if (expr_equal(*o, *x)) return;
        out.push_back(x);
        // The search does not go below a match, so an expression of the same kind nested in its
        // arguments is not reported.
        return;
      }
      for (const auto& c : x->children()) go(c);
    };
    go(e);
  }
  return out;
}
}  // namespace

std::vector<ExprPtr> find_aggregate_exprs(const std::vector<ExprPtr>& exprs) {
  return find_kind(exprs, ExprKind::AggregateFunction);
}
std::vector<ExprPtr> find_window_exprs(const std::vector<ExprPtr>& exprs) {
  return find_kind(exprs, ExprKind::WindowFunction);
}

}  // namespace engine
