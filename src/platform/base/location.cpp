#include "platform/base/location.h"

#include <cctype>

namespace base {

Location::Location(std::string_view text) : text_(text), scheme_end_(text.find("://")) {}

std::string Location::scheme_lower() const {
  std::string out(scheme());
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Location::scheme_is(std::string_view name) const { return has_scheme() && scheme_lower() == name; }

std::string_view Location::authority() const {
  if (!has_scheme()) return {};
  std::string_view rest = text_.substr(scheme_end_ + 3);
  return rest.substr(0, rest.find('/'));
}

std::string_view Location::path() const {
  if (!has_scheme()) return text_;
  std::string_view rest = text_.substr(scheme_end_ + 3);
  std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

std::string local_path_of(std::string_view location) {
  return std::string(location.starts_with("file://") ? location.substr(7) : location);
}

std::string join_path(std::string_view dir, std::string_view rest) {
  if (rest.empty()) return std::string(dir);
  if (dir.empty()) return std::string(rest);
  std::string out(dir);
  out += '/';
  out += rest;
  return out;
}

}  // namespace base
