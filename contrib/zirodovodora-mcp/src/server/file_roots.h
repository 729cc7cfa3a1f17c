#pragma once

// The file roots: the only directories whose files ingest_file may read and
// export_table may write. A path a client names is resolved first (a file: URI, "..",
// every symbolic link; for a file to write, every one but a link at the file's own
// name) and then refused when it lies under /proc, /sys or /dev, inside
// a warehouse of the server, or outside every root.

#include <string>
#include <string_view>
#include <vector>

namespace zirodovodora_mcp::server {

// The roots without a setting: the user's home directory and the temporary directory.
std::vector<std::string> default_file_roots();

// Each root resolved; a root that cannot be resolved (it does not exist) is left out
// with a warning, so it grants nothing.
std::vector<std::string> resolve_file_roots(const std::vector<std::string>& roots);

// The resolved path that `value`, the argument `argument` of a file tool, names; a
// refusal throws base::Error whose text names the reason (and the roots).
std::string confine_path(std::string_view value, std::string_view argument, const std::vector<std::string>& roots,
                         const std::vector<std::string>& warehouses);

// The same for a file a tool is to write: the directories on the way are resolved
// (their links followed) and checked as above, while the last component is kept as
// named, so that a symbolic link there is the entry the write meets and refuses, and
// never leads the write to the file it points to.
std::string confine_write_path(std::string_view value, std::string_view argument, const std::vector<std::string>& roots,
                               const std::vector<std::string>& warehouses);

}  // namespace zirodovodora_mcp::server
