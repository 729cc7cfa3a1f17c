/*
 * Splits a dotted table name into parts, works out the catalog and the schemas to try, and returns
 * the first match in the session's catalog, both as a name to show and as SQL text. Bare names
 * take their schemas from the same list that is written into the session's search path, so a
 * change to that list moves both. The damage lookup takes names already split and applies no
 * policy of its own.
 */
#include "server/table_names.h"

#include <fmt/format.h>

#include "core/sql/damaged_table.h"
#include "platform/base/error.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/session/session.h"
#include "server/policy.h"
#include "server/state.h"
#include "server/text_util.h"

namespace zirodovodora_mcp::server {

namespace {

constexpr const char* kSessionDefaultSchema = "default";

// The parts of a dotted name; a part in double quotes keeps its case and may hold
// dots ("" inside stands for one quote), others are lower-cased.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  // Outlives the closing quote, so the part is still kept as written when its dot or the end of
  // the name is reached.
  bool was_quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (quoted) {
      // The doubled quote must be tested before the closing one: "a""b.c".T gives the parts a"b.c
      // and t.
      if (c == '"' && i + 1 < name.size() && name[i + 1] == '"') {
        current += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = true;
      was_quoted = true;
    } else if (c == '.') {
      parts.push_back(was_quoted ? current : ascii_lower(trim_text(current)));
      current.clear();
      was_quoted = false;
    } else {
      current += c;
    }
  }
  // The last part has no dot after it and is pushed here, so the result is never empty and "a."
  // gives an empty second part, which resolve_table refuses.
  parts.push_back(was_quoted ? current : ascii_lower(trim_text(current)));
  return parts;
}

// Upper case fails too, so a name that kept its case gets quoted: orders_2 passes, Orders and
// 2orders do not.
bool plain_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string sql_part(const std::string& s) { return plain_identifier(s) ? s : quote_ident(s); }

}  // namespace

std::vector<std::string> table_search_path(const SchemaPolicy& policy) {
  // Lower-cased before the comparison below, so a policy naming "DEFAULT" gives one entry, not the
  // same schema twice.
  std::vector<std::string> path = {ascii_lower(policy.default_write_schema)};
  // The session's default schema: the one unqualified names in SQL text mean.
  if (path[0] != kSessionDefaultSchema) path.push_back(kSessionDefaultSchema);
  return path;
}

void apply_table_search_path(const SqlSession& session, const SchemaPolicy& policy) {
  std::string path;
  for (const auto& schema : table_search_path(policy)) path += (path.empty() ? "" : ",") + schema;
  session.context().state()->config_mut().set("search.path", path);
}

ResolvedTable resolve_table(const McpServer& server, const SchemaPolicy& policy, std::string_view name) {
  std::string_view trimmed = trim_view(name);
  if (trimmed.empty()) base::fail("A table name is required");
  std::vector<std::string> parts = name_parts(trimmed);
  if (parts.size() > 3) base::fail("Invalid table name '{}': at most catalog.schema.table", trimmed);
  for (const auto& p : parts) {
    if (p.empty()) base::fail("Invalid table name '{}': an empty part", trimmed);
  }
  auto state = server.current_session().context().state();
  const std::string default_catalog = state->config().catalog.default_catalog;
  std::string catalog = parts.size() == 3 ? parts[0] : default_catalog;
  std::vector<std::string> schemas;
  if (parts.size() >= 2) {
    // Second from the end is the schema in both forms: index 0 of s.t, index 1 of c.s.t.
    schemas.push_back(parts[parts.size() - 2]);
  } else {
    schemas = table_search_path(policy);
  }
  const std::string& table = parts.back();
  std::vector<std::string> looked;
  for (const auto& schema : schemas) {
    if (is_no_access_schema(policy, schema)) {
      // A schema the caller named goes to the policy check for its refusal; one from the search
      // path is skipped silently and stays out of the final error's list.
      if (parts.size() >= 2) check_schema_access(policy, schema);
      continue;  // a hidden schema is not searched
    }
    std::string shown = (catalog == default_catalog ? "" : catalog + ".") + schema + "." + table;
    looked.push_back(shown);
    auto c = state->catalog_list()->catalog(catalog);
    if (!c) continue;
    auto s = c->schema(schema);
    if (!s || !s->table(table)) continue;
    std::string sql = (catalog == default_catalog ? "" : sql_part(catalog) + ".") + sql_part(schema) + "." + sql_part(table);
    return {catalog, schema, table, shown, sql};
  }
  // With two candidates, as for orders under the write schema sales, the list reads "sales.orders,
  // default.orders".
  if (looked.size() == 1) base::fail("Table '{}' not found", looked[0]);
  std::string list;
  for (const auto& l : looked) list += (list.empty() ? "" : ", ") + l;
  base::fail("Table '{}' not found (looked for {})", trimmed, list);
}

std::optional<std::string> table_damage(const McpServer& server, const std::string& catalog,
                                        const std::string& schema, const std::string& table) {
  auto c = server.current_session().context().state()->catalog_list()->catalog(catalog);
  // A missing catalog, schema or table becomes a null pointer, and its cast is null too, so an
  // unknown name gives nothing, like an undamaged table.
  auto s = c ? c->schema(schema) : nullptr;
  auto damaged = std::dynamic_pointer_cast<vedirivire::core::sql::DamagedTableProvider>(s ? s->table(table) : nullptr);
  if (!damaged) return std::nullopt;
  return damaged->damage().text();
}

}  // namespace zirodovodora_mcp::server
