#include "core/table/ddl/alter_index.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <variant>
#include <ranges>
#include <string_view>

#include "core/manifest/manager/manager.h"
#include "core/manifest/schema/commit.h"
#include "core/table/handle/mod.h"
#include "core/table/index_config/index_config.h"
#include "core/table/write/iceberg_publish.h"
#include "platform/base/error.h"

namespace vedirivire::core::table::alter {
namespace {

// The newest manifest's last schema: the one index configurations live in.
metadata::Schema last_schema(const Table& table) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  metadata::Manifest m = manager.load_latest().first;
  if (m.schemas.empty()) base::fail("No schema found in manifest");
  return m.schemas.back();
}

// The family within which a new configuration replaces the column's others: 1
// vector, 2 BM25, 3 bloom, 4 graph; none for the kinds that accumulate.
std::optional<int> index_family(const metadata::IndexAlgorithm& algorithm) {
  using A = metadata::IndexAlgorithm;
  return std::visit(
      [](const auto& k) -> std::optional<int> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, A::Hnsw> || std::is_same_v<K, A::HnswPq> || std::is_same_v<K, A::HnswTq4> ||
                      std::is_same_v<K, A::HnswTq8>) {
          return 1;
        } else if constexpr (std::is_same_v<K, A::Bm25>) {
          return 2;
        } else if constexpr (std::is_same_v<K, A::Bloom>) {
          return 3;
        } else if constexpr (std::is_same_v<K, A::CsrGraph>) {
          return 4;
        } else {
          return std::nullopt;
        }
      },
      algorithm.kind);
}

}  // namespace

void add_index(const Table& table, const std::string& column, const metadata::IndexAlgorithm& algorithm) {
  std::unique_lock structural(table.cells().table_lock);
  metadata::Schema schema = last_schema(table);
  const metadata::SchemaField* f = schema.find_field(column);
  if (f == nullptr) base::fail("Column '{}' does not exist", column);
  std::vector<metadata::IndexAlgorithm> list = f->indexes;
  if (std::find(list.begin(), list.end(), algorithm) != list.end()) return;
  // A column carries at most one vector, one BM25, one bloom and one graph index:
  // the newest of a family replaces the others; bitmap, composite and JSON-path
  // configurations accumulate.
  if (auto family = index_family(algorithm)) {
    std::erase_if(list, [&](const metadata::IndexAlgorithm& a) { return index_family(a) == family; });
  }
  list.push_back(algorithm);
  // The table's metadata is read before the commit point, as for a column change.
  check_table_metadata(table);
  index_config::commit_index_spec(table, {{column, std::move(list)}});
}

void add_index(const Table& table, const std::vector<std::string>& columns, const metadata::IndexAlgorithm& algorithm) {
  if (columns.empty()) base::fail("index requires at least one column");
  if (columns.size() == 1) return add_index(table, columns.front(), algorithm);
  metadata::Schema schema = last_schema(table);
  for (const auto& c : columns) {
    if (schema.find_field(c) == nullptr) base::fail("Column '{}' does not exist", c);
  }
  // The group's configuration is kept with its first column, where a reopened table
  // finds it again.
  add_index(table, columns.front(), metadata::IndexAlgorithm{metadata::IndexAlgorithm::CompositeBitmap{columns}});
}

void drop_index(const Table& table, const std::string& name) {
  std::unique_lock structural(table.cells().table_lock);
  check_table_metadata(table);
  metadata::Schema schema = last_schema(table);
  if (const metadata::SchemaField* f = schema.find_field(name); f != nullptr && !f->indexes.empty()) {
    index_config::drop_index(table, name);
    return;
  }
  // "a,b": the composite index over those columns, kept with the first of them.
  std::vector<std::string> group;
  for (std::size_t start = 0;;) {
    std::size_t comma = name.find(',', start);
    group.push_back(name.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (group.size() > 1) {
    if (const metadata::SchemaField* f = schema.find_field(group.front())) {
      std::vector<metadata::IndexAlgorithm> list = f->indexes;
      auto removed = std::erase_if(list, [&](const metadata::IndexAlgorithm& a) {
        const auto* c = std::get_if<metadata::IndexAlgorithm::CompositeBitmap>(&a.kind);
        return c != nullptr && c->columns == group;
      });
      if (removed > 0) {
        index_config::commit_index_spec(table, {{group.front(), std::move(list)}});
        return;
      }
    }
  }
  base::fail("Index '{}' does not exist", name);
}

void set_identifier_fields(const Table& table, const std::vector<std::string>& columns) {
  manifest::ManifestManager manager(table.store(), "", table.location());
  metadata::Manifest newest = manager.load_latest().first;
  const metadata::Schema* current = newest.current_schema();
  if (current == nullptr) base::fail("No existing schema found to update identifier fields");
  std::vector<std::int32_t> ids;
  for (const auto& c : columns) {
    const metadata::SchemaField* f = current->find_field(c);
    if (f == nullptr) base::fail("Column '{}' does not exist", c);
    ids.push_back(f->id);
  }
  check_table_metadata(table);
  manifest::schema::update_identifier_fields(manager, std::move(ids));
  table.cells().primary_key_columns.set(columns);
}

}  // namespace vedirivire::core::table::alter
