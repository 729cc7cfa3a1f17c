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

bool Location::has_valid_scheme() const {
  std::string_view s = scheme();
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string_view Location::authority() const {
  if (!has_scheme()) return {};
  std::string_view rest = text_.substr(scheme_end_ + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view Location::host_port() const {
  std::string_view a = authority();
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  return a;
}

std::optional<std::string_view> Location::host() const {
  std::string_view a = host_port();
  std::string_view host;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = a.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    host = a.substr(1, close - 1);
  } else {
    host = a.substr(0, a.find(':'));
  }
  if (host.find_first_of(" \t\r\n\\") != std::string_view::npos) return std::nullopt;
  return host;
}

std::string_view Location::path() const {
  if (!has_scheme()) return text_;
  std::string_view rest = text_.substr(scheme_end_ + 3);
  std::size_t end = rest.find_first_of("/?#");
  return end != std::string_view::npos && rest[end] == '/' ? rest.substr(end) : std::string_view();
}

std::string_view Location::url_path() const {
  std::string_view p = path();
  return has_scheme() ? p.substr(0, p.find_first_of("?#")) : p;
}

std::optional<std::string_view> Location::query() const {
  if (!has_scheme()) return std::nullopt;
  std::string_view rest = text_.substr(scheme_end_ + 3);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return rest.substr(q + 1);
}

std::optional<std::string_view> Location::fragment() const {
  if (!has_scheme()) return std::nullopt;
  std::string_view rest = text_.substr(scheme_end_ + 3);
  auto hash = rest.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  return rest.substr(hash + 1);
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
