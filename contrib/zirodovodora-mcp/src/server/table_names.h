#pragma once

// The one rule by which a table name given to a tool finds its table, so that every
// tool finds the same table for the same name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirodovodora_mcp {

class McpServer;
class SqlSession;
struct SchemaPolicy;

namespace server {

struct ResolvedTable {
  std::string catalog;
  std::string schema;
  std::string table;
  // "schema.table" (with the catalog in front when it is not the session's default):
  // the name to show and to pass to table functions.
  std::string qualified;
  // The same name for SQL text, each part quoted where it needs to be.
  std::string sql;
};

// The schemas an unqualified name is looked for in, in order: the default write
// schema, then the engine's default schema.
std::vector<std::string> table_search_path(const SchemaPolicy& policy);

// Makes the session's SQL look for unqualified table names along the same path.
void apply_table_search_path(const SqlSession& session, const SchemaPolicy& policy);

// A qualified name ("schema.table" or "catalog.schema.table") names exactly that
// table; an unqualified one is looked for along the search path. Unquoted parts are
// lower-cased as SQL does; a part in double quotes keeps its case. A schema the
// policy hides is refused. Throws base::Error naming the table and where it was
// looked for when there is none.
ResolvedTable resolve_table(const McpServer& server, const SchemaPolicy& policy, std::string_view name);

// The damage of the table `catalog`.`schema`.`table` when it is a stored table that
// did not open for a damaged file (the table, the file and the reason), else nothing.
std::optional<std::string> table_damage(const McpServer& server, const std::string& catalog,
                                        const std::string& schema, const std::string& table);

}  // namespace server
}  // namespace zirodovodora_mcp
