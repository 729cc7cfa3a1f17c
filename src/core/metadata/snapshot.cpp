#include "core/metadata/snapshot.h"
#include "platform/base/location.h"

namespace vedirivire::core::metadata {

std::string Snapshot::manifest_list_location(std::string_view table_location,
                                             const std::optional<std::string>& manifest_list_path) {
  if (!manifest_list_path) return {};
  std::string_view path = *manifest_list_path;
  if (base::Location(path).is_absolute()) return std::string(path);
  while (!table_location.empty() && table_location.back() == '/') table_location.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(table_location);
  out += '/';
  out += path;
  return out;
}

}  // namespace vedirivire::core::metadata
