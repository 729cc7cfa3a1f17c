#pragma once

// Walks over the query engine's filter expressions that the read paths share: the
// columns a filter names, numeric comparisons rewritten to the literal's type, the
// simple column predicates among its AND-joined terms, and the conversions between
// literals and the JSON values those predicates hold.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace arrow {
class DataType;
class Schema;
enum class Type : std::uint8_t;
}  // namespace arrow
namespace engine {
struct Expr;
class ScalarValue;
}  // namespace engine

namespace vedirivire::core::planner {

// One simple predicate on one column.
struct ColumnPredicate {
  std::string column;
  std::optional<std::vector<::json::Value>> values;  // equality and IN lists
  std::optional<::json::Value> low;
  std::optional<::json::Value> high;
  bool low_inclusive = false;
  bool high_inclusive = false;
  bool negated = false;  // the predicate holds for rows that do not match

  bool operator==(const ColumnPredicate&) const = default;
};

// A predicate with the casts the filter wraps around its column, innermost first:
// the predicate speaks of the cast value, which is the column's own only when every
// cast keeps values exactly.
struct CastPredicate {
  ColumnPredicate predicate;
  std::vector<arrow::Type> column_casts;
};

// Inserts the name of every column the filter reaches through comparisons, NOT,
// IS [NOT] NULL, casts, function arguments and IN lists.
void collect_filter_columns(const engine::Expr& expr, std::set<std::string>& columns);

// A numeric column compared with a numeric literal of another type is cast to the
// literal's type.
std::shared_ptr<const engine::Expr> coerce_numeric_comparisons(std::shared_ptr<const engine::Expr> expr,
                                                               const arrow::Schema& schema);

// Appends the predicates of the AND-joined terms: comparisons of a column with a
// literal, BETWEEN and IN lists of literals. Always a subset of the filter. Casts
// around a literal are applied to it (a literal the cast refuses gives no predicate).
void collect_column_predicates(const engine::Expr& expr, std::vector<ColumnPredicate>& out);
// The same walk, keeping the casts around each predicate's column.
void collect_column_predicates(const engine::Expr& expr, std::vector<CastPredicate>& out);
std::optional<ColumnPredicate> comparison_predicate(const engine::Expr& binary);
std::optional<ColumnPredicate> in_list_predicate(const engine::Expr& in_list);

// A literal as a JSON value: Booleans, integers, finite floats (null for NaN and
// infinities) and UTF-8 text; nothing for null and other types.
std::optional<::json::Value> scalar_to_json(const engine::ScalarValue& value);

// A JSON value as a scalar of `type` (Boolean, the integer and float types, Utf8;
// LargeUtf8 gives Utf8). A JSON null or a value of another kind gives a null of the
// type. A number is converted only when the type holds it exactly: one out of range
// or with a fraction for an integer type, or not representable in a float type,
// fails ("Value {} is out of range for {}"), so a predicate never changes meaning.
// Other types fail with "Unsupported type for filter: {type}".
engine::ScalarValue json_to_scalar(const ::json::Value& value, const arrow::DataType& type);

// Bits of the integer types; 0 for others.
int integer_bits(arrow::Type t);

// Whether a cast from `from` to `to` keeps every value of `from` exactly (integer
// widening, integers into a float that holds them all, float widening, text to text).
bool cast_keeps_values(arrow::Type from, arrow::Type to);

// The text of a string literal, looking through casts.
std::optional<std::string> string_literal_value(const engine::Expr& expr);

// Whether `e` is a CAST or TRY_CAST of an expression.
bool is_cast(const engine::Expr& e);
// `e` without the casts around it.
const engine::Expr& strip_casts(const engine::Expr& e);
// The column under `e`'s casts, their target types recorded innermost first;
// nullptr when no column is under them or a cast has no type.
const engine::Expr* column_under_casts(const engine::Expr& e, std::vector<arrow::Type>& casts);
// The literal under `e`'s casts with the casts applied as the engine applies them;
// nothing when no literal is under them or a cast refuses it (the query itself then
// fails or compares a null).
std::optional<engine::ScalarValue> literal_under_casts(const engine::Expr& e);

}  // namespace vedirivire::core::planner
