#pragma once

// The SQL policy guards: every client-written SQL text and every write target passes
// them before anything runs. All functions are pure; a refusal throws base::Error
// whose text is shown to the client unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::sql {
struct ObjectName;
}
namespace vedirivire::core::sql {
struct ParsedSql;
}
namespace base {
class Error;
}

namespace zirodovodora_mcp {

struct SchemaPolicy {
  std::vector<std::string> writable_schemas;
  std::vector<std::string> readonly_schemas;
  std::string default_write_schema;
  // Lower-cased: schemas that clients may neither read, write nor see listed.
  std::vector<std::string> no_access_schemas = {};

  bool operator==(const SchemaPolicy&) const = default;

  // The value used when the server's policy cannot be read.
  static SchemaPolicy fallback();
};

// The effective lists from the configured ones and the warehouse's catalog policy file
// (see core/catalog/policy.h). Without a policy file: writable "scratch", default
// "scratch", read-only the given names plus the reserved ones, lower-cased, sorted and
// without duplicates. A file that cannot be read or parsed throws its one-line error.
SchemaPolicy resolve_schema_policy(const std::string& warehouse,
                                   const std::optional<std::vector<std::string>>& writable,
                                   const std::optional<std::vector<std::string>>& readonly,
                                   const std::optional<std::string>& default_write_schema);

namespace server {

struct WriteTarget {
  std::string schema;
  std::string table;
  std::string qualified;
};

// Refuses what the policy forbids in a statement read once by the session.
void check_sql_policy(const vedirivire::core::sql::ParsedSql& parsed, const SchemaPolicy& policy);
// The same for a text (parsed here with the database's parser options).
void check_sql_policy(std::string_view sql, const SchemaPolicy& policy);
// For a text that did not parse: the policy's refusal when its wording is refused,
// else "SQL parse error: <the parser's error>". Always throws.
[[noreturn]] void refuse_unparsed_sql(std::string_view sql, const base::Error& parse_error);
void check_write_statement(const SchemaPolicy& policy, const engine::sql::ObjectName& name);
bool is_writable_schema(const SchemaPolicy& policy, std::string_view schema);
// Whether the policy hides the schema (compared ignoring ASCII case).
bool is_no_access_schema(const SchemaPolicy& policy, std::string_view schema);
// Refuses a schema the policy hides: "MCP access denied: schema '<name>' is not accessible".
void check_schema_access(const SchemaPolicy& policy, std::string_view schema);
WriteTarget check_write_target(std::string_view table_name, const SchemaPolicy& policy);
void check_schema_ddl(std::string_view columns);
void validate_identifier(std::string_view identifier);
std::pair<std::string, std::string> split_qualified_name(std::string_view name);
std::string sanitize_identifier(std::string_view text);
std::string sanitize_table_name(std::string_view text);
std::string escape_sql_literal(std::string_view text);
// What both policies allow: a schema is writable only when both let it be written;
// the locked and hidden schemas of both hold. The default write schema is the
// requested one, else the granted one, when it stays writable (or when both name
// it), else the first writable schema. Narrowing a policy by itself gives it back.
SchemaPolicy narrow_policy(const SchemaPolicy& granted, const SchemaPolicy& requested);
// ["a", "b"]: the list rendering of the messages.
std::string render_schema_list(const std::vector<std::string>& names);
// A name from a client or a file as a message shows it between quotes: control
// characters escaped ("\n", "\u{0}"), so that a NUL or a line feed in it never cuts or
// breaks the message.
std::string shown_name(std::string_view name);

}  // namespace server
}  // namespace zirodovodora_mcp
