#include "core/reader/deletes/paths.h"

#include <cctype>

#include <vector>

#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/object_store/error.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::reader::deletes {
namespace {

// A location split into scheme, authority and normalized path segments.
struct Location {
  std::string scheme;     // lower case; empty for a plain path
  std::string authority;  // the bucket or host of a URI
  std::vector<std::string> segments;
  bool absolute = false;  // a URI, or a plain path beginning with "/"
  bool escapes = false;   // a ".." stepped above the first segment
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void split_path(std::string_view path, Location& loc) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (loc.segments.empty()) {
        loc.escapes = true;
      } else {
        loc.segments.pop_back();
      }
    } else if (!seg.empty() && seg != ".") {
      loc.segments.emplace_back(seg);
    }
    i = j + 1;
  }
}

// Hadoop-style writers spell S3 as s3a or s3n.
std::string canonical_scheme(std::string scheme) {
  if (scheme == "s3a" || scheme == "s3n") return "s3";
  return scheme;
}

Location parse(std::string_view text) {
  Location loc;
  // "file:/abs/path", as Hadoop-based writers record local files.
  if (text.size() > 6 && lower(text.substr(0, 6)) == "file:/" && text[6] != '/') {
    loc.scheme = "file";
    loc.absolute = true;
    split_path(text.substr(5), loc);
    return loc;
  }
  base::Location uri(text);
  if (uri.has_scheme() && uri.has_valid_scheme()) {
    loc.scheme = canonical_scheme(uri.scheme_lower());
    std::string_view authority = uri.authority();
    loc.authority = loc.scheme == "file" && lower(authority) == "localhost" ? std::string() : std::string(authority);
    loc.absolute = true;
    split_path(uri.path(), loc);
    return loc;
  }
  loc.absolute = !text.empty() && text.front() == '/';
  split_path(text, loc);
  return loc;
}

bool is_local(const Location& loc) { return loc.scheme.empty() || loc.scheme == "file"; }

bool starts_with(const std::vector<std::string>& segs, const std::vector<std::string>& prefix) {
  if (prefix.size() > segs.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (segs[i] != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> rest_after(const std::vector<std::string>& segs, const std::vector<std::string>& prefix) {
  if (!starts_with(segs, prefix)) return std::nullopt;
  std::string out;
  for (std::size_t i = prefix.size(); i < segs.size(); ++i) {
    if (!out.empty()) out += '/';
    out += segs[i];
  }
  if (out.empty()) return std::nullopt;  // the table location itself names no object
  return out;
}

}  // namespace

std::optional<std::string> resolve_in_table_store(std::string_view table_location, std::string_view path) {
  if (path.empty()) return std::nullopt;
  Location table = parse(table_location);
  Location p = parse(path);
  if (p.escapes || table.escapes) return std::nullopt;

  if (p.scheme.empty() && !p.absolute) {
    // Relative to the table location; a relative table location written in front of
    // it is the same directory named twice.
    if (table.scheme.empty() && !table.absolute && !table.segments.empty()) {
      if (auto rest = rest_after(p.segments, table.segments)) return rest;
    }
    return rest_after(p.segments, {});
  }
  if (p.scheme.empty()) {
    // An absolute path without a scheme: a local path for a local table; for a table
    // on a remote store, a path from the table's root unless it repeats the table's
    // own path.
    if (is_local(table)) {
      if (!table.absolute && !table.segments.empty() && table.scheme.empty()) return std::nullopt;
      return rest_after(p.segments, table.segments);
    }
    if (auto rest = rest_after(p.segments, table.segments)) return rest;
    return rest_after(p.segments, {});
  }
  if (p.scheme == "file") {
    if (!is_local(table) || !p.authority.empty() || !table.authority.empty()) return std::nullopt;
    if (table.scheme.empty() && !table.absolute) return std::nullopt;
    return rest_after(p.segments, table.segments);
  }
  if (p.scheme != table.scheme || p.authority != table.authority) return std::nullopt;
  return rest_after(p.segments, table.segments);
}

std::string resolve_in_table_store_or_throw(std::string_view table_location, std::string_view path) {
  if (auto rel = resolve_in_table_store(table_location, path)) return *rel;
  base::fail("Path {} lies outside the table's store at {}", path, table_location);
}

std::vector<std::string> index_object_candidates(std::string_view table_location, std::string_view data_object,
                                                 std::string_view path) {
  Location p = parse(path);
  if (p.escapes) return {std::string(path)};
  auto joined = [](const std::vector<std::string>& segs) {
    std::string out;
    for (const auto& s : segs) {
      if (!out.empty()) out += '/';
      out += s;
    }
    return out;
  };
  if (p.scheme.empty() && !p.absolute) {
    if (path.find('/') != std::string_view::npos) return {joined(p.segments)};
    auto slash = data_object.rfind('/');
    if (slash == std::string_view::npos) return {joined(p.segments)};
    return {std::string(data_object.substr(0, slash + 1)) + joined(p.segments)};
  }
  std::vector<std::string> out{joined(p.segments)};
  if (auto mapped = resolve_in_table_store(table_location, path); mapped && *mapped != out.front()) {
    out.push_back(std::move(*mapped));
  }
  return out;
}

std::string index_object_path(::object_store::ObjectStore& store, std::string_view table_location,
                              std::string_view data_object, std::string_view path) {
  std::vector<std::string> candidates = index_object_candidates(table_location, data_object, path);
  if (candidates.size() == 1) return std::move(candidates.front());
  for (const auto& c : candidates) {
    try {
      store.head(object_store::Path::parse(c));
      return c;
    } catch (const base::Error& e) {
      if (!object_store::is_not_found(e)) throw;
    }
  }
  return std::move(candidates.front());
}

}  // namespace vedirivire::core::reader::deletes
