#include "core/table/base/damage.h"

#include <fmt/format.h>

#include "platform/object_store/error.h"

namespace vedirivire::core::table {

namespace {

// The last two segments of the location's path: the schema's and the table's.
std::pair<std::string_view, std::string_view> schema_and_table(std::string_view location) {
  while (!location.empty() && location.back() == '/') location.remove_suffix(1);
  auto slash = location.rfind('/');
  std::string_view table = slash == std::string_view::npos ? location : location.substr(slash + 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : location.substr(0, slash);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto before = rest.rfind('/');
  std::string_view schema = before == std::string_view::npos ? rest : rest.substr(before + 1);
  if (schema.ends_with(':')) schema = {};  // "s3://bucket" has no schema segment
  return {schema, table};
}

}  // namespace

std::string DamagedTableError::display() const {
  return fmt::format("Table '{}' is damaged: {} cannot be read: {}", table_, file_, reason_);
}

std::string warehouse_table_name(std::string_view location) {
  auto [schema, table] = schema_and_table(location);
  return schema.empty() ? std::string(table) : fmt::format("{}.{}", schema, table);
}

std::string warehouse_file_path(std::string_view location, std::string_view file) {
  auto [schema, table] = schema_and_table(location);
  while (!file.empty() && file.front() == '/') file.remove_prefix(1);
  return schema.empty() ? fmt::format("{}/{}", table, file) : fmt::format("{}/{}/{}", schema, table, file);
}

void fail_damaged(std::string_view location, std::string_view file, std::string reason) {
  throw base::Error::from(
      DamagedTableError(warehouse_table_name(location), warehouse_file_path(location, file), std::move(reason)));
}

const DamagedTableError* find_damage(const base::Error& e) { return e.find<DamagedTableError>(); }

namespace detail {

void rethrow_as_damage(std::string_view location, std::string_view file) {
  base::Error e = base::Error::from_current_exception();
  if (find_damage(e) != nullptr || object_store::is_not_found(e)) throw e;
  std::string reason;
  for (const auto& layer : e.chain()) reason += (reason.empty() ? "" : ": ") + layer;
  fail_damaged(location, file, std::move(reason));
}

}  // namespace detail

}  // namespace vedirivire::core::table
