#include "core/table/base/paths.h"

namespace vedirivire::core::table {
namespace {

std::string_view without_file_scheme(std::string_view text) {
  constexpr std::string_view kScheme = "file://";
  return text.substr(0, kScheme.size()) == kScheme ? text.substr(kScheme.size()) : text;
}

}  // namespace

std::string trim_table_uri(std::string_view table_uri, std::string_view path) {
  std::string_view base = without_file_scheme(table_uri);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(path);
  std::string_view candidate = without_file_scheme(path);
  if (candidate.substr(0, base.size()) != base) return std::string(path);
  std::string_view rest = candidate.substr(base.size());
  // A sibling whose name merely begins with the table's name is not inside it.
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace vedirivire::core::table
