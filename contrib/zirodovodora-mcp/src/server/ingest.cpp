// Loading the warehouse's tables into the session, and the one road by which the
// server writes rows: a temporary JSON-lines file read through SQL.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/catalog/catalog.h"
#include "server/staging.h"
#include "server/state.h"
#include "server/text_util.h"

namespace zirodovodora_mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "zirodovodora_mcp::server";

// The row count an INSERT or CREATE TABLE AS answers with, when it answers one.
std::optional<std::uint64_t> reported_count(const QueryResult& result) {
  for (const auto& b : result.batches) {
    if (b->num_rows() < 1) continue;
    int idx = b->schema()->field_index("count");
    if (idx < 0) continue;
    const arrow::Array& col = *b->column(idx);
    if (col.is_null(0)) continue;
    switch (col.type_id()) {
      case arrow::Type::UInt64: return col.as<arrow::UInt64Array>().value(0);
      case arrow::Type::Int64: {
        auto v = col.as<arrow::Int64Array>().value(0);
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
      }
      default: break;
    }
  }
  return std::nullopt;
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote_ident(n);
  }
  return out;
}

// The insert of staged records into an existing table. A column the records leave
// out is filled with nulls, or refused when it is NOT NULL; a field the table lacks
// is refused by name, so that nothing a record holds is dropped unseen. Columns are
// added by ALTER TABLE, never by an ingest.
std::string insert_statement(const std::string& table, const arrow::SchemaPtr& target,
                             const arrow::FieldVector& staged, const std::string& temp_table) {
  std::vector<std::string> columns = target ? target->field_names() : std::vector<std::string>{};
  if (columns.empty()) return "INSERT INTO " + table + " SELECT * FROM " + temp_table;
  std::vector<std::string> unknown;
  for (const auto& f : staged) {
    if (target->field_index(f->name()) < 0) unknown.push_back(f->name());
  }
  if (!unknown.empty()) {
    throw base::Error(fmt::format("Records have field(s) that table {} lacks: {}. Its columns are: {}. Add the "
                                  "columns first (ALTER TABLE {} ADD COLUMN ...) or leave the fields out.",
                                  table, quoted_names(unknown), quoted_names(columns), table));
  }
  std::vector<std::string> present;
  std::vector<std::string> required;
  for (const auto& f : target->fields()) {
    bool given = std::any_of(staged.begin(), staged.end(), [&](const auto& s) { return s->name() == f->name(); });
    if (given) {
      present.push_back(f->name());
    } else if (!f->nullable()) {
      required.push_back(f->name());
    }
  }
  if (!required.empty()) {
    throw base::Error(fmt::format("Records lack the NOT NULL column(s) {} of table {}", quoted_names(required), table));
  }
  if (present.empty()) throw base::Error(fmt::format("Records hold none of the columns of table {}", table));
  std::string list = quoted_names(present);
  return "INSERT INTO " + table + " (" + list + ") SELECT " + list + " FROM " + temp_table;
}

// ---- Records decoded into columns ------------------------------------------------
//
// The records of one call become columns in memory, typed as staged rows are typed
// (Boolean, Int64, Float64, a list of Float64 for arrays of numbers, else text; a
// member mixing integers and floats is Float64, any other mix text). A member bound
// for a vector column of an existing table (FLOAT[n] or DOUBLE[n]) is decoded
// straight into that column's type, its length checked per record.

enum class Kind { Bool, Int, Float, Text, NumberList };

// A JSON array of numbers (and nulls).
bool is_number_list(const json::Value& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v.as_array()) {
    if (!item.is_null() && !item.is_number()) return false;
  }
  return true;
}

Kind kind_of(const json::Value& v) {
  return v.is_bool()           ? Kind::Bool
         : v.is_integer()      ? Kind::Int
         : v.is_float()        ? Kind::Float
         : is_number_list(v)   ? Kind::NumberList
                               : Kind::Text;
}

std::string_view json_kind_name(const json::Value& v) {
  if (v.is_bool()) return "a Boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array holding other values than numbers";
  return "an object";
}

constexpr std::int64_t kRecordBatchRows = 8192;

// The vector column type a member decodes into directly, if it is one.
arrow::DataTypePtr vector_target(const arrow::SchemaPtr& target, const std::string& name) {
  if (!target) return nullptr;
  int index = target->field_index(name);
  if (index < 0) return nullptr;
  const auto& type = target->field(index)->type();
  if (type->id() != arrow::Type::FixedSizeList) return nullptr;
  auto value = type->value_field()->type()->id();
  if (value != arrow::Type::Float32 && value != arrow::Type::Float64) return nullptr;
  return type;
}

// One column of rows [begin, end) of the records.
arrow::ArrayPtr record_column(const std::vector<json::Value>& records, std::size_t begin, std::size_t end,
                              const std::string& name, const arrow::DataTypePtr& type) {
  auto builder = arrow::make_builder(type);
  builder->reserve(static_cast<std::int64_t>(end - begin));
  for (std::size_t r = begin; r < end; ++r) {
    const json::Value* v = records[r].find(name);
    if (v == nullptr || v->is_null()) {
      builder->append_null();
      continue;
    }
    switch (type->id()) {
      case arrow::Type::Boolean:
        static_cast<arrow::BooleanBuilder&>(*builder).append(v->as_bool());
        break;
      case arrow::Type::Int64: {
        std::int64_t x = 0;
        if (!v->get_int64(&x)) {
          base::fail("Record {}: field '{}' holds {}, which is not a 64-bit integer", r + 1, name, json::to_compact(*v));
        }
        static_cast<arrow::Int64Builder&>(*builder).append(x);
        break;
      }
      case arrow::Type::Float64:
        static_cast<arrow::Float64Builder&>(*builder).append(v->as_double());
        break;
      case arrow::Type::List: {
        auto& list = static_cast<arrow::ListBuilder&>(*builder);
        list.append();
        auto& items = static_cast<arrow::Float64Builder&>(*list.value_builder());
        for (const auto& item : v->as_array()) {
          if (item.is_null()) {
            items.append_null();
          } else {
            items.append(item.as_double());
          }
        }
        break;
      }
      case arrow::Type::FixedSizeList: {
        auto& list = static_cast<arrow::FixedSizeListBuilder&>(*builder);
        if (!is_number_list(*v)) {
          base::fail("Record {}: field '{}' is {}; its column holds vectors of {} numbers", r + 1, name,
                     json_kind_name(*v), list.list_size());
        }
        const auto& items = v->as_array();
        if (items.size() != static_cast<std::size_t>(list.list_size())) {
          base::fail("Record {}: field '{}' has {} numbers; its column holds vectors of {}", r + 1, name, items.size(),
                     list.list_size());
        }
        list.append();
        auto* values = list.value_builder();
        if (values->type()->id() == arrow::Type::Float32) {
          auto& f = static_cast<arrow::Float32Builder&>(*values);
          for (const auto& item : items) {
            if (item.is_null()) {
              f.append_null();
            } else {
              f.append(static_cast<float>(item.as_double()));
            }
          }
        } else {
          auto& f = static_cast<arrow::Float64Builder&>(*values);
          for (const auto& item : items) {
            if (item.is_null()) {
              f.append_null();
            } else {
              f.append(item.as_double());
            }
          }
        }
        break;
      }
      default:
        static_cast<arrow::StringBuilder&>(*builder).append(v->is_string() ? v->as_string() : json::to_compact(*v));
        break;
    }
  }
  return builder->finish();
}

std::shared_ptr<engine::TableProvider> decoded_records(const std::vector<json::Value>& records,
                                                       const arrow::SchemaPtr& target) {
  std::vector<std::string> order;
  std::map<std::string, std::optional<Kind>, std::less<>> kinds;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (!records[r].is_object()) base::fail("Record {} is not a JSON object", r + 1);
    for (const auto& [name, value] : records[r].as_object()) {
      auto [it, added] = kinds.try_emplace(name);
      if (added) order.push_back(name);
      if (value.is_null()) continue;
      Kind k = kind_of(value);
      if (!it->second || *it->second == k) {
        it->second = k;
      } else {
        bool numbers = (k == Kind::Int || k == Kind::Float) && (*it->second == Kind::Int || *it->second == Kind::Float);
        it->second = numbers ? Kind::Float : Kind::Text;
      }
    }
  }
  arrow::FieldVector fields;
  for (const auto& name : order) {
    arrow::DataTypePtr type = arrow::utf8();
    if (auto vector = vector_target(target, name)) {
      type = std::move(vector);  // lists of numbers and nulls; other values are refused by name
    } else if (const auto& kind = kinds.at(name)) {
      if (*kind == Kind::Bool) type = arrow::boolean();
      if (*kind == Kind::Int) type = arrow::int64();
      if (*kind == Kind::Float) type = arrow::float64();
      if (*kind == Kind::NumberList) type = arrow::list(arrow::field("item", arrow::float64(), true));
    }
    fields.push_back(arrow::field(name, type));
  }
  auto schema = arrow::schema(std::move(fields));
  std::vector<arrow::RecordBatchPtr> batches;
  for (std::size_t begin = 0; begin < records.size(); begin += kRecordBatchRows) {
    std::size_t end = std::min(records.size(), begin + static_cast<std::size_t>(kRecordBatchRows));
    arrow::ArrayVector columns;
    for (int c = 0; c < schema->num_fields(); ++c) {
      columns.push_back(record_column(records, begin, end, schema->field(c)->name(), schema->field(c)->type()));
    }
    batches.push_back(arrow::RecordBatch::make(schema, std::move(columns), static_cast<std::int64_t>(end - begin)));
  }
  return std::make_shared<engine::MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{std::move(batches)});
}

}  // namespace

std::size_t McpServer::ingest_json_records(const std::string& table, const std::vector<json::Value>& records) {
  if (records.empty()) return 0;
  auto [schema, bare] = server::split_qualified_name(table);
  try {
    current_session().sql("CREATE SCHEMA IF NOT EXISTS " + schema);
  } catch (const base::Error&) {
    // A missing schema shows in the statements below.
  }
  arrow::SchemaPtr target;
  try {
    target = current_session().sql("SELECT * FROM " + table + " LIMIT 0").schema;
  } catch (const base::Error&) {
    // No such table yet: the records create it.
  }
  std::shared_ptr<engine::TableProvider> rows = decoded_records(records, target);
  return insert_from(table, target, rows, records.size(), true);
}

std::size_t McpServer::ingest_staged(const std::string& table, server::StagingFile& file) {
  if (file.count() == 0) return 0;
  file.finish();
  auto [schema, bare] = server::split_qualified_name(table);
  try {
    current_session().sql("CREATE SCHEMA IF NOT EXISTS " + schema);
  } catch (const base::Error&) {
    // A missing schema shows in the statements below.
  }
  // The staged rows as a table whose scans read the file a batch at a time (an
  // external JSON table would decode the whole file at once).
  return insert_from(table, nullptr, file.table(), file.count(), false);
}

std::size_t McpServer::insert_from(const std::string& table, arrow::SchemaPtr target,
                                   const std::shared_ptr<engine::TableProvider>& rows, std::size_t count_given,
                                   bool target_known) {
  auto [schema, bare] = server::split_qualified_name(table);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string temp_table = fmt::format("{}.temp_import_{}", schema, nanos < 0 ? 0 : nanos);
  current_session().context().register_table(temp_table, rows);

  std::string copy;
  std::optional<base::Error> failure;
  try {
    if (!target_known) {
      try {
        target = current_session().sql("SELECT * FROM " + table + " LIMIT 0").schema;
      } catch (const base::Error&) {
        target = nullptr;
      }
    }
    if (!target) {
      copy = "CREATE TABLE " + table + " AS SELECT * FROM " + temp_table;
    } else {
      copy = insert_statement(table, target, rows->schema()->fields(), temp_table);
    }
  } catch (const base::Error& e) {
    failure = e;
  }
  std::optional<std::uint64_t> count;
  if (!failure) {
    try {
      count = reported_count(current_session().sql(copy));
    } catch (const base::Error& e) {
      failure = e;
    }
  }
  try {
    current_session().context().deregister_table(temp_table);
  } catch (const base::Error&) {
    // The temporary table stays registered under its unique name; nothing depends on it.
  }
  if (failure) throw *failure;
  return count ? static_cast<std::size_t>(*count) : count_given;
}

void McpServer::load_existing_tables() {
  std::string warehouse = warehouse_dir();
  std::error_code ec;
  if (warehouse.empty() || !fs::is_directory(warehouse, ec)) return;
  fs::directory_iterator schemas(warehouse, ec);
  if (ec) return;
  std::string root;
  try {
    root = base::resolve_path(warehouse);
  } catch (const base::Error&) {
    return;  // a warehouse that cannot be resolved cannot be checked: nothing is loaded
  }
  for (auto it = schemas; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    std::string schema = it->path().filename().string();
    if (schema.starts_with(".")) continue;
    // Schemas the catalog policy hides are neither registered nor listed.
    if (server::is_no_access_schema(schema_policy(), schema)) continue;
    fs::directory_iterator tables(it->path(), e2);
    if (e2) continue;
    for (auto t = tables; t != fs::directory_iterator(); t.increment(e2)) {
      if (e2) break;
      std::error_code e3;
      if (!t->is_directory(e3)) continue;
      std::string name = t->path().filename().string();
      if (name.starts_with(".")) continue;
      if (!fs::is_directory(t->path() / "metadata", e3)) continue;
      // A schema or table directory that is a link out of the warehouse, or into a
      // hidden schema, is not followed.
      std::string resolved;
      try {
        resolved = base::resolve_path(t->path().string());
      } catch (const base::Error&) {
        continue;
      }
      std::size_t skip = root == "/" ? 1 : root.size() + 1;
      std::string_view inside = std::string_view(resolved).substr(std::min(resolved.size(), skip));
      if (!base::path_within(resolved, root) ||
          server::is_no_access_schema(schema_policy(), inside.substr(0, inside.find('/')))) {
        base::log::warn(kLogTarget, "Not loading table {}.{}: its directory leads to '{}', outside the warehouse",
                        schema, name, resolved);
        continue;
      }
      try {
        current_session().sql("CREATE SCHEMA IF NOT EXISTS " + schema);
      } catch (const base::Error&) {
        // Registration below is still attempted.
      }
      try {
        current_session().register_table_at(schema + "." + name, t->path().string());
      } catch (const base::Error&) {
        // A table that cannot be opened or registered is simply absent from the session.
      }
      base::log::debug(kLogTarget, "Loaded existing warehouse table into session: {}.{}", schema, name);
    }
  }
}

void McpServer::hide_schemas(const std::vector<std::string>& schemas) {
  if (schemas.empty()) return;
  SqlSession session = current_session();
  const auto& catalogs = session.context().state()->catalog_list();
  for (const auto& catalog_name : catalogs->catalog_names()) {
    auto catalog = catalogs->catalog(catalog_name);
    if (!catalog) continue;
    for (const auto& schema : catalog->schema_names()) {
      if (std::find(schemas.begin(), schemas.end(), ascii_lower(schema)) != schemas.end()) {
        catalog->deregister_schema(schema);
      }
    }
  }
}

}  // namespace zirodovodora_mcp
