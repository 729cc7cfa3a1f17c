#pragma once

// Where a table, a file or a warehouse lives, as its text names it: a local path
// ("/data/t", "rel/dir", "file:///data/t") or a URI with a scheme ("s3://bucket/key",
// "az://container/dir", "memory://name"). Text without "://" is a local path; a
// "file://" URI names one too. Everything else goes through an object store.

#include <optional>
#include <string>
#include <string_view>

namespace base {

class Location {
 public:
  explicit Location(std::string_view text);

  std::string_view text() const { return text_; }
  // Whether the text starts with "<scheme>://".
  bool has_scheme() const { return scheme_end_ != std::string_view::npos; }
  // The scheme as written ("s3", "file"), empty without one.
  std::string_view scheme() const { return has_scheme() ? text_.substr(0, scheme_end_) : std::string_view(); }
  // The scheme in lower case.
  std::string scheme_lower() const;
  // Whether the scheme is `name`, letter case aside.
  bool scheme_is(std::string_view name) const;
  // A "file://" URI (written so, lower case).
  bool is_file_uri() const { return text_.starts_with("file://"); }
  bool is_local() const { return !has_scheme() || is_file_uri(); }
  bool is_remote() const { return !is_local(); }
  // A URI or an absolute path: nothing a table location should be joined to.
  bool is_absolute() const { return has_scheme() || text_.starts_with('/'); }
  // Whether the scheme is written as a URI scheme: a letter, then letters, digits,
  // "+", "-" or ".".
  bool has_valid_scheme() const;
  // For a URI, the part between "://" and the next "/", "?" or "#" (bucket,
  // container, host); empty for a local path.
  std::string_view authority() const;
  // The authority without its "user[:password]@" (host and port as written).
  std::string_view host_port() const;
  // The host of the authority: without "user@" and ":port", an IPv6 address without
  // its brackets. Nullopt when a bracketed address is not closed or is followed by
  // anything but a port, or when the host holds white space or a backslash.
  std::optional<std::string_view> host() const;
  // For a URI, what follows its authority when that is a "/", from the "/" on (query
  // and fragment included); empty otherwise. For text without a scheme, the text.
  std::string_view path() const;
  // For a URI read as a web address: the path up to "?" or "#", and the query and
  // fragment after them (nullopt when absent). Storage locations keep both in path():
  // object keys may hold these characters.
  std::string_view url_path() const;
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

 private:
  std::string_view text_;  // viewed, not copied: the text must outlive the location
  std::size_t scheme_end_;
};

inline bool is_remote_location(std::string_view text) { return Location(text).is_remote(); }
inline bool has_scheme(std::string_view text) { return Location(text).has_scheme(); }
// The local path of a local location ("file://" taken off); other text unchanged.
std::string local_path_of(std::string_view location);
// `dir` + "/" + `rest`, or the one that is not empty.
std::string join_path(std::string_view dir, std::string_view rest);

}  // namespace base
