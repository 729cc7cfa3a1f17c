/*
 * Turns a syntax tree into SQL by walking it and appending to one shared string. A caller starts
 * at expr(), query() or statement(), which pick the overload for the node's type; these call one
 * another recursively, since expressions can hold queries and queries hold expressions. Text can't
 * be taken back once written, so methods must run in the order of the SQL, and optional parts
 * usually bring their own leading space.
 */
#pragma once

// The SQL printer's own declarations, shared by its files (compiled together in
// sql/printer.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/sql/ast.h"

namespace engine::sql::printing {

// The text in quotes `q`, a quote inside doubled.
std::string quote_string(const std::string& s, char q = '\'');

// Appends the SQL text of syntax trees to `out`.
class Printer {
 public:
  // Holds everything printed so far. The to_sql() functions move it out at the end, so a Printer
  // serves one tree. Field access also reads its last character to decide on a space.
  std::string out;

  // Copies the text at once, so passing the temporary string of a to_sql() call is fine.
  void w(std::string_view s) { out.append(s); }

  // Writes the separator before every item but the first, so one item gets none and an empty
  // vector prints nothing; a keyword in front of an optional list therefore needs its own check
  // for empty.
  template <class T, class F>
  void list(const std::vector<T>& items, F&& f, std::string_view sep = ", ") {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) w(sep);
      f(items[i]);
    }
  }

  // Expressions (expressions.cpp).
  void idents(const std::vector<Ident>& ids);
  void exprs(const std::vector<Expr>& es);
  void value(const Value& v);
  // `min_prec` is the lowest binding strength that may stand without parentheses.
  void operand(const Expr& e, int min_prec);
  // Expects a BinaryOp; expr() sends those here before it dispatches on the node type.
  void binary(const Expr& root);
  void expr(const Expr& e);
  void node(const Identifier& n);
  void node(const CompoundIdentifier& n);
  void node(const Literal& n);
  void node(const TypedString& n);
  void node(const Interval& n);
  void node(const UnaryOp& n);
  void node(const BinaryOp&);
  void node(const AnyAllOp& n);
  void node(const Nested& n);
  void node(const Tuple& n);
  void node(const IsCheck& n);
  void node(const IsDistinctFrom& n);
  void node(const InList& n);
  void node(const InSubquery& n);
  void node(const Between& n);
  void node(const Like& n);
  void node(const Cast& n);
  void node(const Extract& n);
  void node(const Substring& n);
  void node(const Trim& n);
  void node(const Position& n);
  void node(const Collate& n);
  void node(const AtTimeZone& n);
  void node(const Case& n);
  void node(const Exists& n);
  void node(const Subquery& n);
  void node(const Array& n);
  void node(const ArraySubquery& n);
  void node(const Subscript& n);
  void node(const FieldAccess& n);
  void function_arg(const FunctionArg& a);
  void function_args(const std::vector<FunctionArg>& args);
  void node(const Function& n);
  void node(const GroupingSets& n);
  void node(const DefaultKeyword&);
  void order_by(const std::vector<OrderByExpr>& items);
  void order_by_expr(const OrderByExpr& o);
  void frame_bound(const WindowFrameBound& b);
  void window_spec(const WindowSpec& s);

  // Queries (queries.cpp).
  void query(const Query& q);
  // Accepts a plain SELECT or VALUES as well as a chain of set operations.
  void set_expr(const SetExpr& root);
  void set_primary(const SetExpr& e);
  void values(const Values& v);
  void select_item(const SelectItem& item);
  void select(const Select& s);
  void from_list(const std::vector<TableWithJoins>& items);
  void table_alias(const std::optional<TableAlias>& a);
  void table_factor(const TableFactor& f);
  void table_with_joins(const TableWithJoins& t);

  // Statements (statements.cpp).
  void options(const std::vector<SqlOption>& opts);
  void assignments(const std::vector<Assignment>& as);
  void returning(const std::vector<SelectItem>& items);
  void column_def(const ColumnDef& c);
  void table_constraint(const TableConstraint& c);
  void statement(const Statement& s);
  void stmt(const Box<Query>& q);
  void stmt(const InsertStmt& s);
  void stmt(const UpdateStmt& s);
  void stmt(const DeleteStmt& s);
  void stmt(const MergeStmt& s);
  void stmt(const TruncateStmt& s);
  void stmt(const CreateTableStmt& s);
  void stmt(const CreateViewStmt& s);
  void stmt(const CreateSchemaStmt& s);
  void stmt(const CreateDatabaseStmt& s);
  void stmt(const CreateIndexStmt& s);
  void stmt(const DropStmt& s);
  void alter_operation(const AlterTableOperation& op);
  void stmt(const AlterTableStmt& s);
  void stmt(const ExplainStmt& s);
  void stmt(const DescribeStmt& s);
  void stmt(const ShowTablesStmt& s);
  void stmt(const ShowColumnsStmt& s);
  void stmt(const ShowVariableStmt& s);
  void stmt(const SetVariableStmt& s);
  void stmt(const CopyStmt& s);
  // Shared body of the statements that consist of a keyword and an optional table.
  void maintenance(std::string_view keyword, const MaintenanceStmt& s);
  void stmt(const OptimizeTableStmt& s);
  void stmt(const VacuumStmt& s);
  void stmt(const MsckRepairTableStmt& s);
  void stmt(const CompactStmt& s);
};

}  // namespace engine::sql::printing
