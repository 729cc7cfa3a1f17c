/*
 * Works out what schema a write leaves the table with and reshapes record batches to fit it. A
 * table without columns can take its names from the first batch; the schema is then grown or
 * widened by the batches, nulls are checked against it, and each batch is rebuilt in its column
 * order. Evolution and alignment share one widening test and one vector coercion, so a type that
 * evolution accepts is one that alignment agrees to cast. Evolution has to run before alignment,
 * which walks the table's columns alone and leaves out a batch column the table lacks. No state is
 * kept between calls; schemas and batches are replaced by new ones, not edited.
 */
#include "core/table/write/write_schema.h"

#include <unordered_map>

#include <algorithm>

#include <fmt/format.h>

#include "core/table/handle/mod.h"
#include "core/table/write/write.h"
#include "platform/arrow/array.h"
#include "platform/arrow/compute/cast.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::table::write {
namespace {

using arrow::Type;

bool is_list_kind(Type id) { return id == Type::List || id == Type::FixedSizeList; }

bool all_digits_or_empty(const std::string& name) {
  // An empty name passes too, since all_of is true over an empty range.
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Zero means "not a signed integer", which lets callers use the result as both the test and the
// width.
int signed_bits(Type id) {
  switch (id) {
    case Type::Int8:
      return 8;
    case Type::Int16:
      return 16;
    case Type::Int32:
      return 32;
    case Type::Int64:
      return 64;
    default:
      return 0;
  }
}

int unsigned_bits(Type id) {
  switch (id) {
    case Type::UInt8:
      return 8;
    case Type::UInt16:
      return 16;
    case Type::UInt32:
      return 32;
    case Type::UInt64:
      return 64;
    default:
      return 0;
  }
}

bool is_decimal_type(Type id) {
  return id == Type::Decimal32 || id == Type::Decimal64 || id == Type::Decimal128 || id == Type::Decimal256;
}

// The integer bits a float holds exactly.
int mantissa_bits(Type id) { return id == Type::Float32 ? 24 : id == Type::Float64 ? 53 : 0; }

// The field as stored when it is a vector column.
arrow::FieldPtr adapted(const arrow::FieldPtr& field, const std::set<std::string>& vector_columns) {
  if (!vector_columns.contains(field->name())) return field;
  return coerce_vector_field(*field);
}


}  // namespace

// Only lists of 64-bit floats are changed; any other type, lists of 32-bit floats included, comes
// back as it was, so applying this twice gives the same result as once. The list kind, a fixed
// size and the nullability of both item and field carry over.
std::shared_ptr<const arrow::Field> coerce_vector_field(const arrow::Field& field) {
  const auto& type = field.type();
  if (!is_list_kind(type->id())) return field.with_type(type);
  const arrow::FieldPtr& item = type->value_field();
  if (item->type()->id() != Type::Float64) return field.with_type(type);
  arrow::FieldPtr new_item = arrow::field("item", arrow::float32(), item->nullable());
  arrow::DataTypePtr list =
      type->id() == Type::List ? arrow::list(new_item) : arrow::fixed_size_list(new_item, type->list_size());
  return arrow::field(field.name(), list, field.nullable());
}

arrow::SchemaPtr generated_names_schema(const arrow::Schema& first, NumericColumnNaming naming) {
  arrow::FieldVector fields;
  fields.reserve(first.fields().size());
  for (std::size_t p = 0; p < first.fields().size(); ++p) {
    const arrow::FieldPtr& f = first.fields()[p];
    if (!all_digits_or_empty(f->name())) {
      fields.push_back(f);
      continue;
    }
    std::string name;
    switch (naming) {
      case NumericColumnNaming::Letters:
        name = column_letters(p);
        // The position counts every column, not just the renamed ones: with ColumnPrefix, the
        // fields "id", "", "7" become "id", "column_2", "column_3".
        break;
      case NumericColumnNaming::ColumnPrefix:
        name = fmt::format("column_{}", p + 1);
        break;
      case NumericColumnNaming::Position:
        name = std::to_string(p);
        break;
    }
    fields.push_back(f->with_name(std::move(name)));
  }
  return arrow::schema(std::move(fields));
}

// The order of the tests matters: each integer branch returns for every target, so the float,
// decimal and text rules below see no integers. Nested types pass only when equal.
bool is_safe_widening(const arrow::DataType& from, const arrow::DataType& to) {
  if (from.equals(to)) return true;
  const Type f = from.id();
  const Type t = to.id();
  if (f == Type::Null) return true;
  if (int fs = signed_bits(f)) {
    if (int ts = signed_bits(t)) return ts >= fs;
    // Int16 fits Float32 (24 > 16) and Int32 fits Float64 (53 > 32), but Int32 into Float32 and
    // Int64 into Float64 are refused. An unsigned target has no mantissa bits, so it is refused as
    // well.
    return mantissa_bits(t) > fs;
  }
  if (int fu = unsigned_bits(f)) {
    if (int tu = unsigned_bits(t)) return tu >= fu;
    // Strictly wider, because the signed type spends one bit on the sign: UInt32 goes into Int64
    // but not into Int32.
    if (int ts = signed_bits(t)) return ts > fu;
    return mantissa_bits(t) >= fu;
  }
  if (f == Type::Float32) return t == Type::Float64;
  if (is_decimal_type(f) && is_decimal_type(t)) {
    // Comparing precision alone would not do: decimal(10,2) into decimal(11,4) gains fraction
    // digits but leaves 7 integer digits where 8 are needed, so it is refused; decimal(12,4) keeps
    // all 8.
    return to.scale() >= from.scale() && to.precision() - to.scale() >= from.precision() - from.scale();
  }
  if (f == Type::Utf8) return t == Type::LargeUtf8;
  if (f == Type::Binary) return t == Type::LargeBinary;
  return false;
}

arrow::SchemaPtr evolve_schema(const arrow::SchemaPtr& table_schema, const std::vector<arrow::RecordBatchPtr>& batches,
                               const std::set<std::string>& vector_columns, std::vector<std::string>* changes) {
  arrow::FieldVector fields = table_schema->fields();
  // Taken before anything is appended, so columns added by this call don't count as existing ones.
  const bool had_columns = !fields.empty();
  bool changed = false;
  // The columns by name (a wide sheet has thousands), the first of a name standing.
  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t k = 0; k < fields.size(); ++k) by_name.try_emplace(fields[k]->name(), k);
  // Batches of one schema (most of a write's) are looked at once.
  std::vector<const arrow::Schema*> seen;
  for (const auto& batch : batches) {
    // Compared by pointer, which is cheap; an equal schema held in another object is merely walked
    // again and changes nothing.
    if (std::find(seen.begin(), seen.end(), batch->schema().get()) != seen.end()) continue;
    seen.push_back(batch->schema().get());
    for (const auto& incoming : batch->schema()->fields()) {
      arrow::FieldPtr f = adapted(incoming, vector_columns);
      auto found = by_name.find(f->name());
      if (found == by_name.end()) {
        if (changes) changes->push_back(fmt::format("Schema Evolution: Adding new column '{}'", f->name()));
        fields.push_back(had_columns ? f->with_nullable(true)->with_metadata({}) : f->with_metadata({}));
        by_name.try_emplace(fields.back()->name(), fields.size() - 1);
        changed = true;
        continue;
      }
      const auto i = static_cast<int>(found->second);
      const arrow::FieldPtr& t = fields[static_cast<std::size_t>(i)];
      if (t->type()->equals(*f->type())) continue;
      // The tests run against the schema as widened so far: with an Int32 column, an Int64 batch
      // widens it and a following Int16 batch then fits. Int32 against UInt32 fails, as neither
      // holds the other; no common wider type is sought.
      if (is_safe_widening(*f->type(), *t->type())) continue;  // the batch is cast up
      if (is_safe_widening(*t->type(), *f->type())) {
        if (changes) {
          changes->push_back(fmt::format("Schema Evolution: Widening column '{}' from {} to {}", f->name(),
                                         t->type()->to_string(), f->type()->to_string()));
        }
        // Replaced in place, so the positions held in by_name stay valid.
        fields[static_cast<std::size_t>(i)] = t->with_type(f->type());
        changed = true;
        continue;
      }
      base::fail("Cannot write column '{}' of type {} into the table's column of type {}: the types are not compatible",
                 f->name(), f->type()->to_string(), t->type()->to_string());
    }
  }
  if (!changed) return table_schema;
  return arrow::schema(std::move(fields), table_schema->metadata());
}

void check_not_null(const arrow::Schema& table_schema, const std::vector<arrow::RecordBatchPtr>& batches) {
  for (const auto& batch : batches) {
    for (const auto& field : table_schema.fields()) {
      if (field->nullable()) continue;
      arrow::ArrayPtr column = batch->column_by_name(field->name());
      // A missing column counts one null per row, so a batch without rows passes.
      std::int64_t nulls = column ? column->null_count() : batch->num_rows();
      if (nulls > 0) {
        base::fail("Null constraint violation: column '{}' is NOT NULL but batch contains {} nulls", field->name(),
                   nulls);
      }
    }
  }
}

arrow::RecordBatchPtr align_batch(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& table_schema,
                                  const std::set<std::string>& vector_columns) {
  if (batch->schema() == table_schema || batch->schema()->equals(*table_schema, true)) return batch;
  arrow::ArrayVector columns;
  columns.reserve(table_schema->fields().size());
  for (const auto& field : table_schema->fields()) {
    arrow::ArrayPtr column = batch->column_by_name(field->name());
    if (!column) {
      // Nulls are filled in even for a NOT NULL column; refusing those is left to check_not_null.
      columns.push_back(arrow::make_null_array(field->type(), batch->num_rows()));
      continue;
    }
    if (column->type()->equals(*field->type())) {
      columns.push_back(std::move(column));
      continue;
    }
    // Narrowing 64-bit floats loses precision, so the widening test would refuse it. It is let
    // through only for a named vector column whose coerced type is exactly the table's; a
    // fixed-size list of another length still fails.
    bool vector_narrowing =
        vector_columns.contains(field->name()) &&
        coerce_vector_field(*arrow::field(field->name(), column->type()))->type()->equals(*field->type());
    if (!vector_narrowing && !is_safe_widening(*column->type(), *field->type())) {
      base::fail("Cannot align column '{}' of type {} to the table's type {}", field->name(),
                 column->type()->to_string(), field->type()->to_string());
    }
    columns.push_back(base::with_context("Cannot align column '{}' to the table's type {}", field->name(),
                                         field->type()->to_string(),
                                         [&] { return arrow::compute::cast(column, field->type()); }));
  }
  return arrow::RecordBatch::make(table_schema, std::move(columns), batch->num_rows());
}

arrow::RecordBatchPtr align_batch_to_schema(const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& table_schema) {
  if (batch->schema() == table_schema || batch->schema()->equals(*table_schema, true)) return batch;
  try {
    arrow::ArrayVector columns;
    columns.reserve(table_schema->fields().size());
    for (const auto& field : table_schema->fields()) {
      arrow::ArrayPtr column = batch->column_by_name(field->name());
      if (!column) column = arrow::make_null_array(field->type(), batch->num_rows());
      // These failures don't reach the caller: the catch below logs them and returns the whole
      // batch unchanged, dropping the columns gathered so far. An Int32 column under an Int64
      // table column is enough to cause that, as nothing is cast here.
      if (!column->type()->equals(*field->type())) base::fail("column '{}' has another type", field->name());
      if (!field->nullable() && column->null_count() > 0) base::fail("column '{}' is NOT NULL", field->name());
      columns.push_back(std::move(column));
    }
    return arrow::RecordBatch::make(table_schema, std::move(columns), batch->num_rows());
  } catch (const base::Error& e) {
    base::log::event(base::log::Level::Warn, "zirodovodora::core::table::write",
                     "flush: failed to align batch to table schema; writing as-is",
                     {base::log::Field("error", e.what())});
    return batch;
  }
}

}  // namespace vedirivire::core::table::write
