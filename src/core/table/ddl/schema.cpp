#include "core/table/ddl/schema.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/manifest/manager/manager.h"
#include "core/manifest/schema/commit.h"
#include "core/metadata/arrow_schema.h"
#include "core/table/handle/mod.h"
#include "core/table/write/iceberg_publish.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::table::schema {
namespace {

// ASCII lower case; no other character can lower-case into the type names below.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool one_of(const std::string& text, std::string_view a, std::string_view b) { return text == a || text == b; }

std::optional<std::int64_t> read_number(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  std::size_t start = pos;
  std::int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return value;
}

// The (precision, scale) written after "decimal"; nullopt when there is none.
std::optional<std::pair<std::int64_t, std::int64_t>> decimal_params(const std::string& text) {
  std::size_t pos = text.find('(', text.find("decimal"));
  if (pos == std::string::npos) return std::nullopt;
  ++pos;
  auto precision = read_number(text, pos);
  if (!precision || pos >= text.size() || text[pos] != ',') return std::nullopt;
  ++pos;
  auto scale = read_number(text, pos);
  if (!scale || pos >= text.size() || text[pos] != ')') return std::nullopt;
  return std::make_pair(*precision, *scale);
}

bool decimal_widens(const std::string& current, const std::string& requested) {
  auto from = decimal_params(current);
  auto to = decimal_params(requested);
  // Without parameters on either side there is nothing to compare; one side
  // without them cannot be shown to keep every value.
  if (!from && !to) return true;
  if (!from || !to) return false;
  auto [p0, s0] = *from;
  auto [p1, s1] = *to;
  return p1 >= p0 && s1 >= s0 && p1 - s1 >= p0 - s0;
}

}  // namespace

bool is_type_promotion_allowed(std::string_view current, std::string_view requested) {
  std::string from = lower(current);
  std::string to = lower(requested);
  if (one_of(from, "int", "int32") && one_of(to, "long", "int64")) return true;
  if (one_of(from, "float", "float32") && one_of(to, "double", "float64")) return true;
  if (from.find("decimal") != std::string::npos && to.find("decimal") != std::string::npos) {
    return decimal_widens(from, to);
  }
  return false;
}

namespace {

constexpr std::string_view kTarget = "zirodovodora::core::table::schema";

// The working copy of the schema in force that one column change edits.
struct Draft {
  std::vector<metadata::SchemaField> fields;
  std::vector<std::int32_t> identifier_field_ids;
  std::int32_t last_column_id = 0;
  std::vector<metadata::Schema> history;  // the table's schemas so far
};

// A name that an earlier schema gave another column: that column's values stay in the
// data files written under it (and their statistics and indexes are kept by name), so
// a new column of the name would read them as its own.
void refuse_former_name(const Draft& d, const std::string& name, std::int32_t id) {
  for (const auto& s : d.history) {
    for (const auto& f : s.fields) {
      if (f.name == name && f.id != id) {
        base::fail(
            "Column name '{}' belonged to an earlier column of this table (dropped or renamed) whose values remain in "
            "its data files; choose another name",
            name);
      }
    }
  }
}

// The schema whose id is the manifest's current id (the first such), if any.
const metadata::Schema* schema_in_force(const metadata::Manifest& manifest) {
  for (const auto& s : manifest.schemas) {
    if (s.schema_id == manifest.current_schema_id) return &s;
  }
  return nullptr;
}

// The table's Arrow schema as a starting field list: ids by position, after the
// ids the manifest has handed out so no id is given twice.
Draft draft_from_arrow(const Table& table, std::int32_t last_column_id) {
  Draft d;
  arrow::SchemaPtr current = table.schema();
  std::int32_t next = std::max(last_column_id, 0);
  for (int i = 0; current && i < current->num_fields(); ++i) {
    metadata::SchemaField f;
    f.id = ++next;
    f.name = current->field(i)->name();
    f.type = current->field(i)->type()->to_string();
    f.required = !current->field(i)->nullable();
    d.fields.push_back(std::move(f));
  }
  d.last_column_id = next;
  return d;
}

std::vector<metadata::SchemaField>::iterator find_field(Draft& d, const std::string& name) {
  return std::find_if(d.fields.begin(), d.fields.end(), [&](const metadata::SchemaField& f) { return f.name == name; });
}

[[noreturn]] void missing(const std::string& name) { base::fail("Column '{}' does not exist", name); }

// Loads the newest manifest, lets `edit` change a copy of the schema in force,
// commits the result as the next schema (the commit replays it onto a schema another
// writer committed meanwhile), replaces the handle's Arrow schema and returns the
// committed schema id.
std::int32_t commit_change(const Table& table, bool allow_arrow_start, const std::function<void(Draft&)>& edit) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  metadata::Manifest manifest = manager.load_latest().first;
  Draft d;
  if (const metadata::Schema* current = schema_in_force(manifest)) {
    d.fields = current->fields;
    d.identifier_field_ids = current->identifier_field_ids;
    d.last_column_id = manifest.last_column_id;
  } else if (allow_arrow_start) {
    d = draft_from_arrow(table, manifest.last_column_id);
  } else {
    base::fail("No active schema found for evolution");
  }
  d.history = manifest.schemas;
  edit(d);

  metadata::Schema next;
  next.schema_id = manifest.current_schema_id + 1;
  next.fields = std::move(d.fields);
  next.identifier_field_ids = std::move(d.identifier_field_ids);
  std::vector<metadata::Schema> schemas = manifest.schemas;
  schemas.push_back(std::move(next));
  std::int32_t new_id = schemas.back().schema_id;
  // The files the table's next publication builds on, read before the commit point:
  // a damaged one fails the change with nothing committed.
  check_table_metadata(table);
  metadata::Manifest committed =
      manifest::schema::commit_schema_update(manager, std::move(schemas), new_id, d.last_column_id);

  const metadata::Schema* in_force = committed.current_schema();
  if (in_force == nullptr) base::fail("No active schema found for evolution");
  table.cells().schema.set(metadata::iceberg_to_arrow(in_force->fields, committed.schemas));
  return in_force->schema_id;
}

}  // namespace

std::string iceberg_type_name(const std::shared_ptr<const arrow::DataType>& type) {
  return metadata::arrow_to_iceberg(arrow::Field("c", type, true), 0).type;
}

void add_column(const Table& table, const std::string& name, const std::shared_ptr<const arrow::DataType>& type) {
  std::int32_t id = commit_change(table, true, [&](Draft& d) {
    if (find_field(d, name) != d.fields.end()) base::fail("Column '{}' already exists", name);
    refuse_former_name(d, name, d.last_column_id + 1);
    metadata::SchemaField f = metadata::arrow_to_iceberg(arrow::Field(name, type, true), d.last_column_id + 1);
    d.last_column_id = f.id;
    d.fields.push_back(std::move(f));
  });
  base::log::info(kTarget, "Schema Evolution: Added column '{}' (Schema ID: {})", name, id);
}

void drop_column(const Table& table, const std::string& name) {
  std::int32_t id = commit_change(table, false, [&](Draft& d) {
    auto it = find_field(d, name);
    if (it == d.fields.end()) missing(name);
    // The key's field ids would name a column that no longer exists.
    if (std::find(d.identifier_field_ids.begin(), d.identifier_field_ids.end(), it->id) !=
        d.identifier_field_ids.end()) {
      base::fail("Cannot drop column '{}': it is part of the primary key", name);
    }
    std::erase_if(d.fields, [&](const metadata::SchemaField& f) { return f.name == name; });
  });
  base::log::info(kTarget, "Schema Evolution: Dropped column '{}' (Schema ID: {})", name, id);
}

void rename_column(const Table& table, const std::string& old_name, const std::string& new_name) {
  std::int32_t id = commit_change(table, false, [&](Draft& d) {
    auto it = find_field(d, old_name);
    if (it == d.fields.end()) missing(old_name);
    // Two columns of one name could no longer be told apart.
    if (old_name != new_name && find_field(d, new_name) != d.fields.end()) {
      base::fail("Column '{}' already exists", new_name);
    }
    refuse_former_name(d, new_name, it->id);
    it->name = new_name;
  });
  base::log::info(kTarget, "Schema Evolution: Renamed '{}' -> '{}' (Schema ID: {})", old_name, new_name, id);
}

void change_column_type(const Table& table, const std::string& name,
                        const std::shared_ptr<const arrow::DataType>& type) {
  const std::string requested = iceberg_type_name(type);
  std::int32_t id = commit_change(table, false, [&](Draft& d) {
    auto it = find_field(d, name);
    if (it == d.fields.end()) missing(name);
    if (!is_type_promotion_allowed(it->type, requested)) {
      base::fail("Invalid type promotion: {} -> {}", it->type, requested);
    }
    it->type = requested;
  });
  base::log::info(kTarget, "Schema Evolution: Updated column type '{}' to '{}' (Schema ID: {})", name, requested, id);
}

}  // namespace vedirivire::core::table::schema
