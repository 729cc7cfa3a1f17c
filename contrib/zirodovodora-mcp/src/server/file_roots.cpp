#include "server/file_roots.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/confined_file.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "server/policy.h"
#include "server/state.h"
#include "server/text_util.h"

namespace zirodovodora_mcp {

namespace server {

namespace {

constexpr const char* kLogTarget = "zirodovodora_mcp::server";
// Kernel interfaces: reading them gives the process's environment, memory and devices.
constexpr std::string_view kSystemDirs[] = {"/proc", "/sys", "/dev"};

// The absolute form of `path` with "." and ".." applied to the text alone.
std::string lexical_absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::vector<std::string> default_file_roots() {
  std::vector<std::string> roots;
  if (auto home = env_text("HOME"); home && !home->empty()) roots.push_back(*home);
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  roots.push_back(ec ? std::string("/tmp") : tmp.string());
  return roots;
}

std::vector<std::string> resolve_file_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    std::string resolved;
    try {
      resolved = base::resolve_path(root);
    } catch (const base::Error& e) {
      base::log::warn(kLogTarget, "Ignoring file root '{}': {}", root, e.text());
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(resolved, ec)) {
      base::log::warn(kLogTarget, "Ignoring file root '{}': not a directory", root);
      continue;
    }
    out.push_back(std::move(resolved));
  }
  return out;
}

namespace {

// The checks of a path a file tool named: `resolved` is where it leads, `named` its
// absolute form as given.
void check_confined(std::string_view value, std::string_view argument, const std::string& resolved,
                    const std::string& named, const std::vector<std::string>& roots,
                    const std::vector<std::string>& warehouses) {
  for (std::string_view dir : kSystemDirs) {
    if (base::path_within(resolved, dir)) {
      base::fail("MCP file access denied: {} '{}' resolves to '{}' under {}; /proc, /sys and /dev are never "
                 "reachable through file tools",
                 argument, value, resolved, dir);
    }
  }
  // A name inside the warehouse is refused even when a link there leads elsewhere.
  for (const auto& warehouse : warehouses) {
    if (base::path_within(resolved, warehouse) || base::path_within(named, warehouse)) {
      base::fail("MCP file access denied: {} '{}' lies inside the warehouse '{}'; the warehouse is reached through "
                 "SQL only, never through a file path",
                 argument, value, warehouse);
    }
  }
  for (const auto& root : roots) {
    if (base::path_within(resolved, root)) return;
  }
  base::fail("MCP file access denied: {} '{}' resolves to '{}', outside the file roots {}. The server's --file-root "
             "options or ROZU_FILE_ROOTS name them",
             argument, value, resolved, render_schema_list(roots));
}

}  // namespace

std::string confine_path(std::string_view value, std::string_view argument, const std::vector<std::string>& roots,
                         const std::vector<std::string>& warehouses) {
  std::string resolved, named;
  try {
    std::string local = base::local_path_from_uri(value);
    resolved = base::resolve_path(local);
    named = lexical_absolute(local);
  } catch (const base::Error& e) {
    base::fail("MCP file access denied: {} '{}' cannot be resolved: {}", argument, value, e.text());
  }
  check_confined(value, argument, resolved, named, roots, warehouses);
  return resolved;
}

std::string confine_write_path(std::string_view value, std::string_view argument, const std::vector<std::string>& roots,
                               const std::vector<std::string>& warehouses) {
  // Where the path leads, a link at its end followed, is held to the same bounds: a
  // link to a file outside the roots is refused for that.
  std::string whole = confine_path(value, argument, roots, warehouses);
  std::string local = base::local_path_from_uri(value);
  std::size_t slash = local.rfind('/');
  std::string name = slash == std::string::npos ? local : local.substr(slash + 1);
  // A path that ends as a directory does ("/", ".", "..") names no file entry: resolved
  // whole, and then refused by the tool as a directory.
  if (name.empty() || name == "." || name == "..") return whole;
  std::string resolved, named;
  try {
    std::string parent = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? std::string("/")
                                                    : local.substr(0, slash);
    resolved = base::resolve_path(parent);
    if (resolved.back() != '/') resolved += '/';
    resolved += name;
    named = lexical_absolute(local);
  } catch (const base::Error& e) {
    base::fail("MCP file access denied: {} '{}' cannot be resolved: {}", argument, value, e.text());
  }
  check_confined(value, argument, resolved, named, roots, warehouses);
  return resolved;
}

}  // namespace server

void McpServer::guard_directory(const std::string& dir) {
  // Both the resolved directory and the name it was given by (which may pass
  // through links) are guarded.
  std::vector<std::string> forms = {server::lexical_absolute(dir)};
  try {
    forms.insert(forms.begin(), base::resolve_path(dir));
  } catch (const base::Error&) {
    // Unresolvable (no permission on a parent): guarded by its name alone.
  }
  std::lock_guard lock(guarded_mu_);
  for (auto& form : forms) {
    if (std::find(guarded_dirs_.begin(), guarded_dirs_.end(), form) == guarded_dirs_.end()) {
      guarded_dirs_.push_back(std::move(form));
    }
  }
}

std::vector<std::string> McpServer::guarded_dirs() const {
  std::lock_guard lock(guarded_mu_);
  return guarded_dirs_;
}

std::string McpServer::check_client_warehouse(const std::string& dir) const {
  std::string resolved = server::confine_path(dir, "warehouse", file_roots_, {});
  for (const auto& guarded : guarded_dirs()) {
    if (resolved != guarded && (base::path_within(resolved, guarded) || base::path_within(guarded, resolved))) {
      base::fail("MCP file access denied: warehouse '{}' overlaps the warehouse '{}'", dir, guarded);
    }
  }
  return base::local_path_from_uri(dir);
}

std::string McpServer::confine_file_path(std::string_view value, std::string_view argument) const {
  return server::confine_path(value, argument, file_roots_, guarded_dirs());
}

}  // namespace zirodovodora_mcp
