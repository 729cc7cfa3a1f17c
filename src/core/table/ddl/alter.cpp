#include "core/table/ddl/alter.h"

#include <cctype>
#include <charconv>
#include <string>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/table/ddl/alter_index.h"
#include "core/table/ddl/alter_properties.h"
#include "core/table/ddl/schema.h"
#include "core/table/handle/mod.h"
#include "core/table/handle/state.h"
#include "core/table/read/read.h"
#include "core/table/write/write.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/display.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/engine/session/sql_types.h"
#include "platform/engine/sql/statement.h"

namespace vedirivire::core::table::alter {
namespace {

namespace sql = ::engine::sql;

std::vector<std::string> names_of(const std::vector<sql::Ident>& idents) {
  std::vector<std::string> out;
  out.reserve(idents.size());
  for (const auto& i : idents) out.push_back(i.value);
  return out;
}

// One option of SET TBLPROPERTIES as a key and its text; nullopt for a form that
// sets nothing.
std::optional<std::pair<std::string, std::string>> property_of(const sql::SqlOption& option) {
  std::string key = option.key_text();
  if (!option.value) return std::make_pair(std::move(key), std::string());
  const sql::Expr& v = *option.value;
  if (const auto* lit = std::get_if<sql::Literal>(&v.node)) {
    switch (lit->value.kind) {
      case sql::Value::Kind::Number:
      case sql::Value::Kind::String:
      case sql::Value::Kind::EscapedString:
      case sql::Value::Kind::NationalString:
      case sql::Value::Kind::DollarQuotedString:
      case sql::Value::Kind::Boolean:
        return std::make_pair(std::move(key), lit->value.value);
      default:
        break;
    }
  }
  return std::make_pair(std::move(key), v.to_sql());
}

// A primary key over rows already held: each row's key set (no NULL) and no key held
// twice, the errors a write that broke it would get; nothing is declared otherwise.
void check_rows_form_a_key(const Table& table, const std::vector<std::string>& columns) {
  if (columns.empty()) return;
  // A column the table lacks is the declaration's own error.
  const auto schema = table.schema();
  for (const auto& name : columns) {
    if (!schema || schema->field_index(name) < 0) return;
  }
  const auto batches = read::read_batches(table, std::nullopt, std::nullopt, columns);
  std::unordered_set<std::string> seen;
  std::optional<arrow::compute::RowConverter> converter;
  for (const auto& batch : batches) {
    if (!batch || batch->num_rows() == 0) continue;
    arrow::ArrayVector keys;
    std::vector<arrow::compute::SortField> fields;
    for (const auto& name : columns) {
      auto column = batch->column_by_name(name);
      if (!column) base::fail("Column '{}' not found in schema", name);
      if (column->null_count() > 0) throw base::Error::from(DbError::null_constraint_violation(name));
      fields.push_back({column->type(), {}});
      keys.push_back(std::move(column));
    }
    if (!converter) converter.emplace(std::move(fields));
    arrow::compute::Rows rows = converter->convert_columns(keys);
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
      if (seen.insert(std::string(rows.row(r))).second) continue;
      std::string text;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k) text += ", ";
        arrow::append_value_text(*keys[k], r, text);
      }
      throw base::Error::from(DbError::primary_key_violation(columns, std::move(text)));
    }
  }
}

void add_constraint(const Table& table, const sql::TableConstraint& c) {
  using K = sql::TableConstraint::Kind;
  switch (c.kind) {
    case K::PrimaryKey:
      check_rows_form_a_key(table, names_of(c.columns));
      set_identifier_fields(table, names_of(c.columns));
      return;
    case K::Unique:
    case K::Index:
      add_index(table, names_of(c.columns), metadata::IndexAlgorithm{metadata::IndexAlgorithm::Bitmap{}});
      return;
    default:
      base::fail("unsupported ADD constraint: {}", sql::debug_string(c));
  }
}

// Whether the schema in force has a column of that name (IF [NOT] EXISTS).
bool has_column(const Table& table, const std::string& name) {
  metadata::Manifest m = state::load_latest_manifest(table);
  const metadata::Schema* s = m.current_schema();
  return s != nullptr && s->find_field(name) != nullptr;
}

void run(const Table& table, const sql::AlterTableOperation& op) {
  using K = sql::AlterTableOperation::Kind;
  switch (op.kind) {
    case K::AddColumn:
      if (op.if_not_exists && has_column(table, op.column_def->name.value)) return;
      schema::add_column(table, op.column_def->name.value, sql_type_to_arrow(op.column_def->type, op.column_def->name.value));
      return;
    case K::DropColumn:
      for (const auto& name : op.names) {
        if (op.if_exists && !has_column(table, name.value)) continue;
        schema::drop_column(table, name.value);
      }
      return;
    case K::RenameColumn:
      schema::rename_column(table, op.names.at(0).value, op.names.at(1).value);
      return;
    case K::AlterColumn:
      if (op.alter_column->kind != sql::AlterColumnOperation::Kind::SetDataType) {
        base::fail("unsupported ALTER COLUMN operation: {}", sql::debug_string(*op.alter_column));
      }
      schema::change_column_type(table, op.names.at(0).value, sql_type_to_arrow(*op.alter_column->type, op.names.at(0).value));
      return;
    case K::AddConstraint:
      add_constraint(table, *op.constraint);
      return;
    case K::DropPrimaryKey:
      set_identifier_fields(table, {});
      return;
    case K::DropIndex:
      drop_index(table, op.names.at(0).value);
      return;
    case K::SetTblProperties: {
      properties::Properties changes;
      for (const auto& option : op.options) {
        if (auto p = property_of(option)) changes[p->first] = std::move(p->second);
      }
      properties::set_properties(table, changes);
      return;
    }
    default:
      base::fail("unsupported ALTER TABLE operation: {}", sql::debug_string(op));
  }
}

// The element type a vector type names in its modifiers.
std::shared_ptr<const arrow::DataType> vector_element(const std::string& name) {
  if (name == "FLOAT" || name == "REAL" || name == "FLOAT4" || name == "FLOAT32") return arrow::float32();
  if (name == "DOUBLE" || name == "FLOAT8" || name == "FLOAT64") return arrow::float64();
  if (name == "HALF" || name == "FLOAT16") return arrow::float16();
  if (name == "TINYINT" || name == "INT8") return arrow::int8();
  if (name == "SMALLINT" || name == "INT16") return arrow::int16();
  if (name == "INT" || name == "INTEGER" || name == "INT32") return arrow::int32();
  if (name == "BIGINT" || name == "INT64") return arrow::int64();
  return nullptr;
}

// VECTOR(n) and FIXED_SIZE_LIST(type, n): fixed-size lists of n values (of 32-bit
// floats for VECTOR); VECTOR without a size is a list. Nothing for other names.
std::shared_ptr<const arrow::DataType> vector_type(const sql::DataType& t) {
  if (t.custom_name.parts.size() != 1) return nullptr;
  std::string name = t.custom_name.parts[0].value;
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto size_of = [&](const std::string& text) {
    int n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size() || n <= 0) {
      base::fail("{} needs a positive size, not '{}'", name, text);
    }
    return n;
  };
  auto item = [](std::shared_ptr<const arrow::DataType> element) { return arrow::field("item", std::move(element), true); };
  if (name == "VECTOR") {
    if (t.modifiers.empty()) return arrow::list(item(arrow::float32()));
    if (t.modifiers.size() != 1) base::fail("VECTOR takes one size: VECTOR(n)");
    return arrow::fixed_size_list(item(arrow::float32()), size_of(t.modifiers[0]));
  }
  if (name == "FIXED_SIZE_LIST") {
    if (t.modifiers.size() != 2) base::fail("FIXED_SIZE_LIST takes an element type and a size: FIXED_SIZE_LIST(FLOAT, n)");
    auto element = vector_element(t.modifiers[0]);
    if (!element) base::fail("FIXED_SIZE_LIST of '{}' is not supported", t.modifiers[0]);
    return arrow::fixed_size_list(item(element), size_of(t.modifiers[1]));
  }
  return nullptr;
}

}  // namespace

void alter_table(const Table& table, const std::vector<engine::sql::AlterTableOperation>& operations) {
  // Rows written but not yet committed were read under the schema in force: they are
  // committed under it before it changes.
  write::commit(table);
  for (const auto& op : operations) run(table, op);
}

std::shared_ptr<const arrow::DataType> sql_type_to_arrow(const engine::sql::DataType& t, std::string_view column) {
  using K = sql::DataType::Kind;
  auto modifier = [&](std::size_t i, int fallback) {
    if (i >= t.modifiers.size()) return fallback;
    int v = fallback;
    const auto& m = t.modifiers[i];
    std::from_chars(m.data(), m.data() + m.size(), v);
    return v;
  };
  // Tables store times and timestamps in microseconds, and what has no column
  // type of its own (intervals, other named types) as text.
  switch (t.kind) {
    case K::Time:
      return arrow::time64(arrow::TimeUnit::Microsecond);
    case K::Timestamp:
    case K::Datetime:
      return arrow::timestamp(arrow::TimeUnit::Microsecond);
    case K::Decimal:
    case K::Numeric: {
      int precision = modifier(0, 38), scale = modifier(1, t.modifiers.empty() ? 10 : 0);
      if (precision < 1 || precision > 38 || scale < 0 || scale > precision) {
        base::fail("DECIMAL({}, {}) needs 0 < precision <= 38 and 0 <= scale <= precision", precision, scale);
      }
      return arrow::decimal128(precision, scale);
    }
    case K::Array:
      if (t.element) {
        auto element = sql_type_to_arrow(*t.element, column);
        if (t.array_size) {
          // Arrow's fixed-size lists count their items in 32 bits.
          std::uint64_t n = 0;
          const char* end = t.array_size->data() + t.array_size->size();
          auto [p, ec] = std::from_chars(t.array_size->data(), end, n);
          if (ec != std::errc() || p != end || n < 1 || n > static_cast<std::uint64_t>(INT32_MAX)) {
            base::fail("column '{}' has type {}: an array size must lie in 1..{}", column, t.to_sql(), INT32_MAX);
          }
          return arrow::fixed_size_list(arrow::field("item", element, true), static_cast<std::int32_t>(n));
        }
        return arrow::list(arrow::field("item", element, true));
      }
      return arrow::utf8();
    case K::Custom:
      if (auto vector = vector_type(t)) return vector;
      return arrow::utf8();
    default:
      if (auto common = engine::sql_common_type(t)) return common;
      return arrow::utf8();
  }
}

}  // namespace vedirivire::core::table::alter
