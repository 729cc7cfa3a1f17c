#pragma once

// Function interfaces: scalar functions evaluated per batch, aggregate functions
// with accumulators (one per group, or a vectorized groups accumulator), window
// functions and table functions. The built-ins implement the same interfaces.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/engine/common/scalar.h"
#include "platform/engine/logical/expr.h"

namespace engine {

class TableProvider;
class DebugWriter;
class AggregateUDF;
class ConfigOptions;

enum class Volatility { Immutable, Stable, Volatile };

// The accepted argument types. Exact: the listed types; Uniform: `arity` arguments
// all coercible to one of `types`; Variadic: any count of one of `types`;
// VariadicAny / Any: anything (Any with a fixed arity); Numeric: `arity` numbers;
// OneOf: any of the alternatives.
struct Signature {
  enum class Kind { Exact, Uniform, Variadic, VariadicAny, Any, Numeric, String, Nullary, OneOf };
  Kind kind = Kind::Any;
  std::vector<arrow::DataTypePtr> types;
  size_t arity = 0;
  std::vector<Signature> alternatives;
  Volatility volatility = Volatility::Immutable;

  static Signature exact(std::vector<arrow::DataTypePtr> types, Volatility v = Volatility::Immutable);
  static Signature uniform(size_t arity, std::vector<arrow::DataTypePtr> types, Volatility v = Volatility::Immutable);
  static Signature variadic(std::vector<arrow::DataTypePtr> types, Volatility v = Volatility::Immutable);
  static Signature variadic_any(Volatility v = Volatility::Immutable);
  static Signature any(size_t arity, Volatility v = Volatility::Immutable);
  static Signature numeric(size_t arity, Volatility v = Volatility::Immutable);
  static Signature string(size_t arity, Volatility v = Volatility::Immutable);
  static Signature nullary(Volatility v = Volatility::Immutable);
  static Signature one_of(std::vector<Signature> alternatives, Volatility v = Volatility::Immutable);

  // Signature { type_signature: Any(2), volatility: Immutable }
  void fmt_debug(DebugWriter& w) const;
};

// How the values of an expression are ordered along the rows it is evaluated over.
enum class SortProperties { Unordered, Ascending, Descending, Singleton };

// Known bounds of an expression's values; an absent side is unbounded.
struct ValueBounds {
  std::optional<ScalarValue> lower;
  std::optional<ScalarValue> upper;
};

// What a function tells about itself for help texts.
struct FunctionDocumentation {
  std::string description;
  std::string syntax_example;
};

// Coerces actual argument types to the types a signature accepts; a planning error
// naming the function when none fits.
std::vector<arrow::DataTypePtr> coerce_to_signature(const std::string& name, const Signature& sig,
                                                    const std::vector<arrow::DataTypePtr>& actual);

// A column or a single value standing for a whole column.
class ColumnarValue {
 public:
  ColumnarValue(arrow::ArrayPtr a) : v_(std::move(a)) {}  // NOLINT: implicit by design
  ColumnarValue(ScalarValue s) : v_(std::move(s)) {}      // NOLINT: implicit by design
  bool is_array() const { return v_.index() == 0; }
  const arrow::ArrayPtr& array() const { return std::get<0>(v_); }
  const ScalarValue& scalar() const { return std::get<1>(v_); }
  const arrow::DataTypePtr& data_type() const;
  // The array form with n rows.
  arrow::ArrayPtr to_array(int64_t n) const;

 private:
  std::variant<arrow::ArrayPtr, ScalarValue> v_;
};

struct ScalarFunctionArgs {
  std::vector<ColumnarValue> args;
  int64_t number_rows = 0;
  arrow::DataTypePtr return_type;
};

class ScalarUDF {
 public:
  virtual ~ScalarUDF() = default;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> aliases() const { return {}; }
  virtual const Signature& signature() const = 0;
  virtual arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>& arg_types) const = 0;
  // Evaluates one batch; arguments already coerced to the signature.
  virtual ColumnarValue invoke(const ScalarFunctionArgs& args) const = 0;
  // Whether the result may be null for these argument nullabilities.
  virtual bool nullable(const std::vector<bool>& args_nullable) const;
  // Types the arguments are cast to before invoke(); the default follows signature().
  virtual std::vector<arrow::DataTypePtr> coerce_types(const std::vector<arrow::DataTypePtr>& arg_types) const;
  // Whether `other` is the same function. The default (same dynamic type and same
  // name) is sound for functions whose behaviour follows from type and name alone;
  // a function whose type alone decides its behaviour may compare the type only.
  virtual bool equals(const ScalarUDF& other) const;
  // Consistent with equals(): equal functions hash alike.
  virtual size_t hash_value() const;

  // Debug form; the default shows the name and the signature.
  virtual void fmt_debug(DebugWriter& w) const;
  // Names of the call `call` (a ScalarFunction expression): in plans, and as a
  // result column; the default is the name and the arguments' forms in parentheses.
  virtual std::string display_name(const Expr& call) const;
  virtual std::string schema_name(const Expr& call) const;
  // The result field for the argument fields: named after the function, of
  // return_type() over their types, nullable.
  virtual arrow::FieldPtr return_field(const arrow::FieldVector& arg_fields) const;
  // A copy adjusted to changed session settings; null when the function serves on.
  virtual std::shared_ptr<const ScalarUDF> with_updated_config(const ConfigOptions& config) const;
  // A cheaper expression answering the call, or null to keep it. Constant folding
  // asks before it evaluates a call.
  virtual ExprPtr simplify(const Expr& call) const;
  // Whether arguments after the first may stay unevaluated for some rows (common
  // subexpressions are then not hoisted out of them).
  virtual bool short_circuits() const { return false; }
  // Positions of the arguments evaluated only for some rows; none by default.
  virtual std::vector<size_t> conditional_arguments(size_t arg_count) const;
  // Bounds of the result from the arguments' bounds; unbounded by default.
  virtual ValueBounds evaluate_bounds(const std::vector<ValueBounds>& args) const;
  // Narrowed argument bounds given that the result lies within `result`; the
  // arguments' own bounds (nothing narrowed) by default, nothing when infeasible.
  virtual std::optional<std::vector<ValueBounds>> propagate_constraints(const ValueBounds& result,
                                                                        const std::vector<ValueBounds>& args) const;
  // The ordering of the result from the orderings of the arguments.
  virtual SortProperties output_ordering(const std::vector<SortProperties>& args) const;
  // Whether sorting by the result sorts by the arguments too (lexicographically).
  virtual bool preserves_lex_ordering(const std::vector<SortProperties>& args) const;
  virtual const FunctionDocumentation* documentation() const { return nullptr; }
};

// Per-group state of an aggregate.
class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // Folds rows of the argument columns into the state.
  virtual void update_batch(const arrow::ArrayVector& values) = 0;
  // Folds states produced by state() of other accumulators (one array per state field).
  virtual void merge_batch(const arrow::ArrayVector& states) = 0;
  // The intermediate state, one value per state field.
  virtual std::vector<ScalarValue> state() = 0;
  virtual ScalarValue evaluate() = 0;
  // Bytes held, including the object itself.
  virtual size_t size() const = 0;
  // Takes rows that update_batch() folded in earlier back out of the state (same
  // argument columns); window frames whose start moves with the current row need
  // it. The default refuses with an internal error and leaves the state as it was.
  virtual void retract_batch(const arrow::ArrayVector& values);
  virtual bool supports_retract_batch() const { return false; }
  // For an accumulator whose state grows in large steps (a text built up): called
  // with the bytes of the larger buffer before it is allocated.
  virtual void on_growth(std::function<void(size_t)> /*f*/) {}
  // Debug form of the state; the default shows "Accumulator".
  virtual void fmt_debug(DebugWriter& w) const;
};

// Vectorized state of an aggregate for many groups at once.
class GroupsAccumulator {
 public:
  virtual ~GroupsAccumulator() = default;
  // Row i of `values` belongs to group group_indices[i]; rows whose `filter` entry is
  // not true are skipped (filter may be null).
  virtual void update_batch(const arrow::ArrayVector& values, const std::vector<uint32_t>& group_indices,
                            const arrow::BooleanArray* filter, size_t total_num_groups) = 0;
  virtual void merge_batch(const arrow::ArrayVector& states, const std::vector<uint32_t>& group_indices,
                           size_t total_num_groups) = 0;
  virtual arrow::ArrayPtr evaluate() = 0;
  virtual arrow::ArrayVector state() = 0;
  virtual size_t size() const = 0;
  // For an accumulator with a table of its own: called with the bytes of larger
  // slots before the table allocates them (see GroupTable::on_growth).
  virtual void on_growth(std::function<void(size_t)> /*f*/) {}
};

struct AccumulatorArgs {
  arrow::DataTypePtr return_type;
  std::vector<arrow::DataTypePtr> input_types;
  bool is_distinct = false;
  std::string name;
};

// How an aggregate's result depends on the order of its input rows.
enum class AggregateOrderSensitivity { Insensitive, HardRequirement, Beneficial };
// Whether the result only grows (or only shrinks) as rows are added.
enum class SetMonotonicity { Increasing, Decreasing, NotMonotonic };

// The form of an aggregate over the reversed input: the same function, none, or
// another function.
struct ReversedAggregate {
  enum class Kind { Identical, NotSupported, Reversed };
  Kind kind = Kind::NotSupported;
  std::shared_ptr<const AggregateUDF> reversed;
};

class AggregateUDF {
 public:
  virtual ~AggregateUDF() = default;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> aliases() const { return {}; }
  virtual const Signature& signature() const = 0;
  virtual arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>& arg_types) const = 0;
  // The fields of the intermediate state ("<name>[count]" style names).
  virtual arrow::FieldVector state_fields(const std::string& name, const std::vector<arrow::DataTypePtr>& arg_types,
                                          const arrow::DataTypePtr& return_type) const = 0;
  virtual std::unique_ptr<Accumulator> accumulator(const AccumulatorArgs& args) const = 0;
  // Callers ask groups_accumulator_supported() first; the default
  // groups_accumulator() refuses with a not-implemented error naming the function.
  virtual bool groups_accumulator_supported(const AccumulatorArgs&) const { return false; }
  virtual std::unique_ptr<GroupsAccumulator> groups_accumulator(const AccumulatorArgs& args) const;
  // The accumulator for a window frame whose start moves with the current row; the
  // window operator retracts rows from it when it supports_retract_batch().
  virtual std::unique_ptr<Accumulator> create_sliding_accumulator(const AccumulatorArgs& args) const {
    return accumulator(args);
  }
  // The value over no rows (count gives 0, others null).
  virtual ScalarValue default_value(const arrow::DataTypePtr& return_type) const {
    return ScalarValue::null_of(return_type);
  }
  virtual bool nullable() const { return true; }
  // Whether the result may depend on the order of the rows, so that an ORDER BY in
  // the call (string_agg(x, ',' ORDER BY y)) matters. Functions whose result never
  // does (count, min, max, ...) answer false and their ORDER BY is ignored.
  virtual bool order_sensitive() const { return true; }
  // Whether, called without an ORDER BY, the function wants its rows in the input's
  // own order (a table's rows in storage order): its aggregate then reads the input's
  // partitions one after another in one phase, so that the answer is the same at
  // every run and for any partition count.
  virtual bool wants_input_order() const { return false; }
  virtual std::vector<arrow::DataTypePtr> coerce_types(const std::vector<arrow::DataTypePtr>& arg_types) const;
  // Same contract as ScalarUDF::equals() and hash_value().
  virtual bool equals(const AggregateUDF& other) const;
  virtual size_t hash_value() const;

  // Debug form; the default shows the name and the signature.
  virtual void fmt_debug(DebugWriter& w) const;
  // Names of the call `call`: an AggregateFunction expression (schema name: the
  // result column; human display; display name in plans) or a WindowFunction
  // expression over this aggregate (window forms). The defaults are the engine's
  // plan forms; aggregate_call_name() builds the standard naming rule.
  virtual std::string schema_name(const Expr& call) const;
  virtual std::string human_display(const Expr& call) const;
  virtual std::string display_name(const Expr& call) const;
  virtual std::string window_schema_name(const Expr& call) const;
  virtual std::string window_display_name(const Expr& call) const;
  // The result field: named after the function, of return_type(), nullable().
  virtual arrow::FieldPtr return_field(const arrow::FieldVector& arg_fields) const;
  // A replacement when the input's order is (or is not) the one the call asks for;
  // null keeps the call unchanged.
  virtual std::shared_ptr<const AggregateUDF> with_beneficial_ordering(bool satisfied) const;
  // order_sensitive() as three cases: an ordering in the call is required, or
  // ignored.
  virtual AggregateOrderSensitivity order_sensitivity() const;
  // A cheaper expression answering the call, or null to keep it.
  virtual ExprPtr simplify(const Expr& call) const;
  virtual ReversedAggregate reverse_expr() const { return {}; }
  // True: the largest value wins (max-like); false: the smallest (min-like);
  // nothing for every other aggregate.
  virtual std::optional<bool> is_descending() const { return std::nullopt; }
  // The result known from table statistics (the row count) without reading rows.
  virtual std::optional<ScalarValue> value_from_stats(const AccumulatorArgs& args,
                                                      std::optional<int64_t> row_count) const;
  // Whether a call may say IGNORE NULLS / RESPECT NULLS; refused while planned
  // otherwise.
  virtual bool supports_null_handling_clause() const { return false; }
  // Whether a call may carry WITHIN GROUP (ORDER BY ...).
  virtual bool is_ordered_set_aggregate() const { return false; }
  virtual const FunctionDocumentation* documentation() const { return nullptr; }
  virtual SetMonotonicity set_monotonicity(const arrow::DataTypePtr& value_type) const;
};

// The forms of a call's name (see AggregateUDF::schema_name()).
enum class CallNameForm { Schema, HumanDisplay, Display, WindowSchema, WindowDisplay };
// The standard naming rule: name(DISTINCT a,b) FILTER (WHERE f) PARTITION BY [p]
// ORDER BY [k ASC NULLS LAST] ROWS BETWEEN ... ; the schema form joins the
// arguments with "," and the others with ", "; window forms always show the frame.
std::string aggregate_call_name(const AggregateUDF& fn, const Expr& call, CallNameForm form);
// The engine's plan form of a function call (its name from the expression):
// f(a, b), sum(DISTINCT a) FILTER (WHERE ...) ORDER BY [...], w(a) PARTITION BY [...] ...
std::string plan_call_name(const Expr& call, bool schema);

// Ranking and offset window functions (row_number, rank, lag, ...): they see a whole
// partition's rows in order and produce one value per row.
class WindowUDF {
 public:
  virtual ~WindowUDF() = default;
  virtual std::string name() const = 0;
  virtual const Signature& signature() const = 0;
  virtual arrow::DataTypePtr return_type(const std::vector<arrow::DataTypePtr>& arg_types) const = 0;
  // args: the argument columns over one partition, rows in ORDER BY order;
  // peer_starts: for each row the position of its first peer under ORDER BY (rows
  // with equal ORDER BY values are peers). One value per row.
  virtual arrow::ArrayPtr evaluate_partition(const arrow::ArrayVector& args, const std::vector<int64_t>& peer_starts,
                                             int64_t num_rows) const = 0;
  // Functions that look at the window frame (first_value, last_value, nth_value)
  // get each row's frame as [start, end) positions instead.
  virtual bool uses_window_frame() const { return false; }
  virtual arrow::ArrayPtr evaluate_frames(const arrow::ArrayVector& args,
                                          const std::vector<std::pair<int64_t, int64_t>>& frames) const;
  // Same contract as ScalarUDF::equals() and hash_value().
  virtual bool equals(const WindowUDF& other) const;
  virtual size_t hash_value() const;
};

// A function in FROM that yields a table: SELECT * FROM f(1, 'x').
class TableFunctionImpl {
 public:
  virtual ~TableFunctionImpl() = default;
  virtual std::shared_ptr<TableProvider> call(const std::vector<ExprPtr>& args) const = 0;
};

// The built-in functions the engine registers in every session.
std::vector<std::shared_ptr<const ScalarUDF>> builtin_scalar_functions();
std::vector<std::shared_ptr<const AggregateUDF>> builtin_aggregate_functions();
// The built-in count, made once (for rewrites that introduce a count).
std::shared_ptr<const AggregateUDF> builtin_count();
std::vector<std::shared_ptr<const WindowUDF>> builtin_window_functions();

}  // namespace engine
