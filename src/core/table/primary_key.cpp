#include "core/table/primary_key.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "core/iceberg/delete.h"
#include "core/manifest/manager/manager.h"
#include "core/manifest/schema/commit.h"
#include "core/metadata/arrow_schema.h"
#include "core/query/driver.h"
#include "core/reader/filter/filter.h"
#include "core/table/mod.h"
#include "core/table/write_schema.h"
#include "platform/arrow/array.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/display.h"
#include "platform/base/error.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::table::primary_key {
namespace {

// Keys by their typed row encoding, with the text shown in errors.
using KeyMap = std::unordered_map<std::string, std::string>;

struct KeyColumns {
  std::vector<int> positions;
  arrow::ArrayVector arrays;
};

// The key columns of `batch` cast to `types` (a batch logged before a widening holds
// narrower ones); nullopt when the batch lacks one or cannot be cast.
std::optional<KeyColumns> key_columns_of(const arrow::RecordBatch& batch, const std::vector<std::string>& keys,
                                         const std::vector<arrow::DataTypePtr>& types) {
  KeyColumns out;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    int i = batch.schema()->field_index(keys[k]);
    if (i < 0) return std::nullopt;
    arrow::ArrayPtr column = batch.column(i);
    if (!column->type()->equals(*types[k])) {
      if (!write::is_safe_widening(*column->type(), *types[k])) return std::nullopt;
      column = arrow::compute::cast(column, types[k]);
    }
    out.positions.push_back(i);
    out.arrays.push_back(std::move(column));
  }
  return out;
}

std::string key_text(const arrow::ArrayVector& arrays, std::int64_t row) {
  std::string text;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    if (k) text += ", ";
    arrow::append_value_text(*arrays[k], row, text);
  }
  return text;
}

arrow::compute::RowConverter converter_for(const std::vector<arrow::DataTypePtr>& types) {
  std::vector<arrow::compute::SortField> fields;
  for (const auto& t : types) fields.push_back({t, {}});
  return arrow::compute::RowConverter(std::move(fields));
}

// Adds the keys of every row of `batch` to `out` (rows at `skip` positions left out).
void collect_keys(const arrow::RecordBatch& batch, const std::vector<std::string>& keys,
                  const std::vector<arrow::DataTypePtr>& types, const arrow::compute::RowConverter& converter,
                  const std::vector<std::uint64_t>& skip, KeyMap& out) {
  auto columns = key_columns_of(batch, keys, types);
  if (!columns || batch.num_rows() == 0) return;
  arrow::compute::Rows rows = converter.convert_columns(columns->arrays);
  for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
    if (!skip.empty() && std::binary_search(skip.begin(), skip.end(), static_cast<std::uint64_t>(r))) continue;
    out.try_emplace(std::string(rows.row(r)), key_text(columns->arrays, r));
  }
}

// The positions the entry's position delete files list.
std::vector<std::uint64_t> deleted_positions(const Table& table, const metadata::ManifestEntry& entry) {
  std::vector<std::uint64_t> out;
  for (const auto& d : entry.delete_files) {
    if (!std::holds_alternative<metadata::DeleteContent::Position>(d.content.kind)) continue;
    std::string key = d.file_path;
    std::string location = table.location();
    if (key.starts_with(location + "/")) key = key.substr(location.size() + 1);
    std::string bytes = table.store()->get(object_store::Path::parse(key)).bytes().to_string();
    for (auto p : iceberg::delete_file::decode_position_deletes(bytes, entry.file_path)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::int64_t> integer_of(const metadata::ManifestValue& v) {
  if (v.kind() == metadata::ManifestValue::Kind::Int64) return v.as_int64();
  if (v.kind() == metadata::ManifestValue::Kind::Int32) return v.as_int32();
  return std::nullopt;
}

// Whether the data file's statistics rule out every one of `values` (integer keys of
// one column only, whose bounds are exact).
bool ruled_out(const metadata::ManifestEntry& entry, const std::string& key, const std::vector<std::int64_t>& values) {
  if (values.empty()) return false;
  auto it = entry.column_stats.find(key);
  if (it == entry.column_stats.end() || !it->second.min || !it->second.max) return false;
  auto lo = integer_of(*it->second.min);
  auto hi = integer_of(*it->second.max);
  if (!lo || !hi) return false;
  return std::none_of(values.begin(), values.end(), [&](std::int64_t v) { return v >= *lo && v <= *hi; });
}

// Whether a live row of the entry's data file holds one of `wanted`; returns its text.
std::optional<std::string> find_in_segment(const Table& table, const metadata::ManifestEntry& entry,
                                           const std::vector<std::string>& keys,
                                           const std::vector<arrow::DataTypePtr>& types,
                                           const arrow::compute::RowConverter& converter, const KeyMap& wanted) {
  SegmentReadRequest request = data_file_request(table, entry);
  std::vector<std::uint64_t> deleted = deleted_positions(table, entry);
  auto stream = segment_scan(request, table.store(), table.location());
  std::uint64_t offset = 0;
  while (arrow::RecordBatchPtr batch = stream->next()) {
    std::vector<std::uint64_t> skip;
    for (auto p : deleted) {
      if (p >= offset && p < offset + static_cast<std::uint64_t>(batch->num_rows())) skip.push_back(p - offset);
    }
    KeyMap stored;
    collect_keys(*batch, keys, types, converter, skip, stored);
    for (const auto& [k, text] : stored) {
      if (auto it = wanted.find(k); it != wanted.end()) return it->second;
    }
    offset += static_cast<std::uint64_t>(batch->num_rows());
  }
  return std::nullopt;
}

// Whether the bloom filters of the entry's data file rule out every one of `values`
// (the written keys of a one-column key, when few). A filter that cannot be read
// rules nothing out.
bool bloom_rules_out(const Table& table, const metadata::ManifestEntry& entry, const std::string& column,
                     const std::vector<::json::Value>& values) {
  if (values.empty()) return false;
  try {
    auto segment = query::segment_reader(query::TableAccess{table.store(), table.location(), table.schema()}, entry);
    return std::none_of(values.begin(), values.end(), [&](const ::json::Value& v) {
      return reader::filter::check_bloom_filter(segment, column, v);
    });
  } catch (const base::Error&) {
    return false;
  }
}

// Whether a live stored row holds one of `wanted`; returns its text. A data file is
// skipped when the key is one integer column whose bounds rule out every written
// key, or when its bloom filters rule out each of a few written keys (`probe_keys`);
// the others are scanned, up to 8 at once. The answer is that of the first data file
// in manifest order that holds a key or fails to be read, as if they were checked
// one after another.
std::optional<std::string> find_in_segments(const Table& table, const std::vector<std::string>& keys,
                                            const std::vector<arrow::DataTypePtr>& types,
                                            const arrow::compute::RowConverter& converter, const KeyMap& wanted,
                                            const std::vector<std::int64_t>& integer_keys,
                                            const std::vector<::json::Value>& probe_keys) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  auto entries = std::make_shared<std::vector<metadata::ManifestEntry>>(manager.latest().entries);
  auto results = std::make_shared<std::vector<KeyCheckResult>>(entries->size());
  auto context = std::make_shared<std::tuple<Table, std::vector<std::string>, std::vector<arrow::DataTypePtr>,
                                             arrow::compute::RowConverter, KeyMap, std::vector<std::int64_t>,
                                             std::vector<::json::Value>>>(table, keys, types, converter, wanted,
                                                                          integer_keys, probe_keys);
  constexpr std::size_t kInFlight = 8;
  auto errors = query::run_bounded(entries->size(), kInFlight, std::nullopt, [entries, results, context](std::size_t i) {
    const auto& [t, key_names, key_types, rows, keys_wanted, integers, probes] = *context;
    const metadata::ManifestEntry& entry = (*entries)[i];
    KeyCheckResult& result = (*results)[i];
    if (key_names.size() == 1 && ruled_out(entry, key_names.front(), integers)) return;
    if (key_names.size() == 1 && bloom_rules_out(t, entry, key_names.front(), probes)) return;
    try {
      if (auto hit = find_in_segment(t, entry, key_names, key_types, rows, keys_wanted)) {
        result.kind = KeyCheckResult::Kind::Found;
        result.key = std::move(*hit);
      }
    } catch (...) {
      result.kind = KeyCheckResult::Kind::Error;
      result.error = std::current_exception();
    }
  });
  std::size_t next = 0;
  KeyCheckStream per_segment = [&]() -> std::optional<KeyCheckResult> {
    if (next >= results->size()) return std::nullopt;
    std::size_t i = next++;
    if (errors[i]) {
      KeyCheckResult failed;
      failed.kind = KeyCheckResult::Kind::Error;
      failed.error = std::make_exception_ptr(base::Error(*errors[i]));
      return failed;
    }
    return (*results)[i];
  };
  auto first = positive_results(std::move(per_segment))();
  if (!first) return std::nullopt;
  if (first->kind == KeyCheckResult::Kind::Error) std::rethrow_exception(first->error);
  return std::move(first->key);
}

}  // namespace

KeyCheckStream positive_results(KeyCheckStream inner) {
  return [inner = std::move(inner)]() -> std::optional<KeyCheckResult> {
    while (auto result = inner()) {
      if (result->kind != KeyCheckResult::Kind::NotFound) return result;
    }
    return std::nullopt;
  };
}

SegmentReadRequest data_file_request(const Table& table, const metadata::ManifestEntry& entry) {
  const std::string& path = entry.file_path;
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string id = name.ends_with(".parquet") ? name.substr(0, name.size() - 8) : path;
  return SegmentReadRequest(parent.empty() ? table.location() : table.location() + "/" + parent, id);
}

std::vector<std::string> key_columns(const Table& table) { return table.cells().primary_key_columns.get(); }

SegmentReadRequest segment_request_template(const Table& table) {
  SegmentReadRequest request(table.location(), "");
  std::vector<std::string> columns;
  {
    const auto& indexed = *table.cells().index_state.indexed_columns;
    std::shared_lock lock(indexed.lock);
    columns = indexed.names;
  }
  request.with_indexed_columns(std::move(columns));
  return request;
}

void check_write_keys(const Table& table, const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::string> keys = key_columns(table);
  if (keys.empty() || batches.empty()) return;
  // The key types of the write (its batches are aligned to one schema).
  std::vector<arrow::DataTypePtr> types;
  for (const auto& name : keys) {
    int i = batches.front()->schema()->field_index(name);
    if (i < 0) return;  // a key column the table does not have yet: nothing to compare
    types.push_back(batches.front()->schema()->field(i)->type());
  }
  arrow::compute::RowConverter converter = converter_for(types);

  KeyMap seen;
  {
    const auto& buffer = table.cells().write_buffer;
    std::shared_lock lock(buffer.lock);
    for (const auto& entry : buffer.value) collect_keys(*entry.batch, keys, types, converter, {}, seen);
  }
  KeyMap incoming;
  std::vector<std::int64_t> integer_keys;
  std::vector<::json::Value> probe_keys;
  for (const auto& batch : batches) {
    auto columns = key_columns_of(*batch, keys, types);
    if (!columns) continue;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (columns->arrays[k]->null_count() > 0) {
        throw base::Error::from(DbError::null_constraint_violation(keys[k]));
      }
    }
    if (batch->num_rows() == 0) continue;
    if (keys.size() == 1) {
      const auto& column = *columns->arrays[0];
      for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
        if (auto v = integer_of(metadata::manifest_value_from_arrow(column, r))) {
          integer_keys.push_back(*v);
          probe_keys.emplace_back(static_cast<long long>(*v));
        } else if (column.type_id() == arrow::Type::Utf8) {
          probe_keys.emplace_back(std::string(static_cast<const arrow::StringArray&>(column).value(r)));
        }
      }
    }
    arrow::compute::Rows rows = converter.convert_columns(columns->arrays);
    for (std::int64_t r = 0; r < rows.num_rows(); ++r) {
      std::string k(rows.row(r));
      if (seen.contains(k) || incoming.contains(k)) {
        throw base::Error::from(DbError::primary_key_violation(key_text(columns->arrays, r)));
      }
      incoming.emplace(std::move(k), key_text(columns->arrays, r));
    }
  }
  if (incoming.empty()) return;
  // Bounds prune only when every key had an integer value.
  if (integer_keys.size() != incoming.size()) integer_keys.clear();
  // Few written keys of a one-column key are probed in each data file's bloom filters
  // before it is read; many would cost more probes than the reads they save.
  constexpr std::size_t kBloomProbes = 64;
  if (probe_keys.size() != incoming.size() || probe_keys.size() > kBloomProbes) probe_keys.clear();
  if (auto hit = find_in_segments(table, keys, types, converter, incoming, integer_keys, probe_keys)) {
    throw base::Error::from(DbError::primary_key_violation(*hit));
  }
}

void set_identifier_fields(const Table& table, const std::vector<std::string>& columns) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  auto [manifest, version] = manager.load_latest();
  if (manifest.schemas.empty()) base::fail("No schema found");
  const metadata::Schema& current = manifest.schemas.back();
  std::vector<std::int32_t> ids;
  for (const auto& name : columns) {
    const metadata::SchemaField* f = current.find_field(name);
    if (!f) base::fail("Column '{}' not found in schema", name);
    ids.push_back(f->id);
  }
  manifest::schema::update_identifier_fields(manager, ids);
  table.cells().primary_key_columns.set(columns);
  auto [after, after_version] = manager.load_latest();
  if (!after.schemas.empty()) table.cells().schema.set(metadata::iceberg_to_arrow(after.schemas.back().fields));
}

// ---- Key rows of scan filters -------------------------------------------------

namespace {

const engine::Expr& strip_casts(const engine::Expr& e) {
  const engine::Expr* p = &e;
  while ((p->kind == engine::ExprKind::Cast || p->kind == engine::ExprKind::TryCast) && !p->args.empty()) {
    p = p->args.front().get();
  }
  return *p;
}

std::optional<::json::Value> usable_literal(const engine::Expr& e) {
  if (e.kind != engine::ExprKind::Literal || e.value.is_null()) return std::nullopt;
  const auto& type = e.value.data_type();
  switch (type->id()) {
    case arrow::Type::Boolean:
      return ::json::Value(e.value.bool_value());
    case arrow::Type::Int8:
    case arrow::Type::Int16:
    case arrow::Type::Int32:
    case arrow::Type::Int64:
      return ::json::Value(static_cast<long long>(e.value.int_value()));
    case arrow::Type::UInt32:
    case arrow::Type::UInt64:
      return ::json::Value(static_cast<unsigned long long>(e.value.uint_value()));
    case arrow::Type::Float32:
    case arrow::Type::Float64: {
      double d = e.value.float_value();
      if (!std::isfinite(d)) return ::json::Value(nullptr);
      return ::json::Value(d);
    }
    case arrow::Type::Utf8:
      return ::json::Value(e.value.string_value());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<KeyRows> extract_key_rows(const engine::Expr& filter) {
  const engine::Expr& e = strip_casts(filter);
  if (e.kind == engine::ExprKind::BinaryExpr && e.args.size() == 2) {
    const engine::Expr& l = strip_casts(*e.args[0]);
    const engine::Expr& r = strip_casts(*e.args[1]);
    if (e.op == engine::Operator::Eq) {
      if (l.kind == engine::ExprKind::Column) {
        if (auto v = usable_literal(r)) return KeyRows{{l.column.name}, {{*v}}};
      }
      if (r.kind == engine::ExprKind::Column) {
        if (auto v = usable_literal(l)) return KeyRows{{r.column.name}, {{*v}}};
      }
      return std::nullopt;
    }
    if (e.op == engine::Operator::And) {
      auto a = extract_key_rows(*e.args[0]);
      auto b = extract_key_rows(*e.args[1]);
      if (!a || !b) return std::nullopt;
      for (const auto& c : a->columns) {
        if (std::find(b->columns.begin(), b->columns.end(), c) != b->columns.end()) return std::nullopt;
      }
      KeyRows out;
      out.columns = a->columns;
      out.columns.insert(out.columns.end(), b->columns.begin(), b->columns.end());
      for (const auto& ra : a->rows) {
        for (const auto& rb : b->rows) {
          auto row = ra;
          row.insert(row.end(), rb.begin(), rb.end());
          out.rows.push_back(std::move(row));
        }
      }
      return out;
    }
    if (e.op == engine::Operator::Or) {
      auto a = extract_key_rows(*e.args[0]);
      auto b = extract_key_rows(*e.args[1]);
      if (!a || !b || a->columns != b->columns) return std::nullopt;
      a->rows.insert(a->rows.end(), b->rows.begin(), b->rows.end());
      return a;
    }
    return std::nullopt;
  }
  if (e.kind == engine::ExprKind::InList && !e.negated && e.args.size() >= 2) {
    const engine::Expr& c = strip_casts(*e.args[0]);
    if (c.kind != engine::ExprKind::Column) return std::nullopt;
    KeyRows out;
    out.columns = {c.column.name};
    for (std::size_t i = 1; i < e.args.size(); ++i) {
      auto v = usable_literal(strip_casts(*e.args[i]));
      if (!v) return std::nullopt;
      out.rows.push_back({*v});
    }
    return out;
  }
  return std::nullopt;
}

std::optional<KeyRows> key_rows_for_filter(const engine::Expr& filter, const std::vector<std::string>& key_columns) {
  auto extracted = extract_key_rows(filter);
  if (!extracted || key_columns.empty()) return std::nullopt;
  for (const auto& c : extracted->columns) {
    if (std::find(key_columns.begin(), key_columns.end(), c) == key_columns.end()) return std::nullopt;
  }
  std::vector<std::size_t> positions;
  for (const auto& k : key_columns) {
    auto it = std::find(extracted->columns.begin(), extracted->columns.end(), k);
    if (it != extracted->columns.end()) positions.push_back(static_cast<std::size_t>(it - extracted->columns.begin()));
  }
  if (positions.empty()) return std::nullopt;
  KeyRows out;
  for (auto p : positions) out.columns.push_back(extracted->columns[p]);
  for (const auto& row : extracted->rows) {
    std::vector<::json::Value> picked;
    for (auto p : positions) picked.push_back(row[p]);
    out.rows.push_back(std::move(picked));
  }
  return out;
}

std::optional<KeyRows> key_rows_from_filters(const std::vector<std::shared_ptr<const engine::Expr>>& filters,
                                             const std::vector<std::string>& key_columns) {
  for (const auto& f : filters) {
    if (!f) continue;
    auto rows = key_rows_for_filter(*f, key_columns);
    if (rows && !rows->rows.empty()) return rows;
  }
  return std::nullopt;
}

std::string key_value_text(const ::json::Value& value) {
  if (value.is_string()) return "'" + value.as_string() + "'";
  return ::json::to_compact(value);
}

std::string describe_key_rows(const KeyRows& rows) {
  auto row_text = [](const std::vector<::json::Value>& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      out += key_value_text(row[i]);
    }
    return out;
  };
  if (rows.columns.size() == 1) {
    std::string values;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      if (i) values += ", ";
      values += rows.rows[i].empty() ? std::string() : key_value_text(rows.rows[i].front());
    }
    return fmt::format("{} IN ({})", rows.columns.front(), values);
  }
  std::string columns;
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    if (i) columns += ", ";
    columns += rows.columns[i];
  }
  std::string all;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (i) all += "), (";
    all += row_text(rows.rows[i]);
  }
  return fmt::format("({}) IN ({})", columns, all);
}

}  // namespace vedirivire::core::table::primary_key
