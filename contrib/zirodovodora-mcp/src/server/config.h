#pragma once

// The server's configuration record and the places it comes from: ROZU_MCP_CONFIG and
// the single ROZU_ variables, the command line, a JSON text or file, and the
// initializationOptions of `initialize`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Value;
}

namespace zirodovodora_mcp {

struct McpServerConfig {
  std::optional<std::string> warehouse{};
  std::optional<std::vector<std::string>> readwrite_schemas{};
  std::optional<std::vector<std::string>> readonly_schemas{};
  std::optional<std::string> default_write_schema{};
  std::optional<bool> ephemeral{};
  // The directories file tools may reach (ingest_file reads, export_table writes).
  // Only the server's own settings give it (--file-root, ROZU_FILE_ROOTS), never the
  // JSON form, so a client's initializationOptions cannot widen it.
  std::optional<std::vector<std::string>> file_roots{};

  bool operator==(const McpServerConfig&) const = default;

  // From the environment; never fails (a malformed ROZU_MCP_CONFIG is ignored).
  static McpServerConfig from_env();
  // From the command-line words, the program path first. Throws base::Error with
  // "Invalid --config JSON: ...", "Failed reading config file ..." or
  // "Invalid JSON in config file ...".
  static McpServerConfig from_args(const std::vector<std::string>& args);
  // Member by member, the overlay's value when it has one.
  static McpServerConfig merge(McpServerConfig base, McpServerConfig overlay);
  // The JSON form (an object, or an array of up to five values in member order).
  // Throws base::Error holding the JSON reader's description with its position.
  static McpServerConfig from_json_text(std::string_view text);
  static McpServerConfig from_value(const json::Value& value);
};

// A comma-separated text to a list of schema names: split at commas, trim, drop
// empty pieces, ASCII-lower-case.
std::vector<std::string> split_schema_list(std::string_view text);

// A path list (ROZU_FILE_ROOTS): split at ':', empty entries dropped.
std::vector<std::string> split_path_list(std::string_view text);

// The usage text printed for -h and --help.
extern const char* const kUsageText;

namespace server {

// The default warehouse directory: a local ROZU_WAREHOUSE, else a fresh ephemeral
// directory, else XDG_DATA_HOME/mcp_warehouse, HOME/.zirodovodora/mcp_warehouse or
// the temporary directory's .zirodovodora/mcp_warehouse. Does not create it.
std::string resolve_warehouse_dir();
// Same, with the command-line words given (the process's own are used otherwise).
std::string resolve_warehouse_dir(const std::vector<std::string>& args);

// The command-line words of this process (the program path first); set by main.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

}  // namespace server
}  // namespace zirodovodora_mcp
