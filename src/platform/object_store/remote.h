#pragma once

// Pieces shared by the stores that speak HTTP (S3, Azure Blob, Google Cloud Storage,
// plain HTTP): retries of transient failures, the mapping of statuses to store
// errors, URL encoding, HTTP dates and a small XML reader. Not part of the public
// interface.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/object_store/object_store.h"

namespace object_store::remote {

// How often and how patiently a request is tried again after a transient failure
// (a connection or time-out error, 408, 429 or a 5xx status).
struct RetryConfig {
  int max_retries = 6;
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  // No new attempt starts once this much time has passed since the first.
  std::chrono::milliseconds retry_timeout{120000};
};

// An environment setting, unless unset or empty.
std::optional<std::string> env_text(const char* name);
// Whether an environment switch is on: "1", "true" (any case) or "yes".
bool env_flag(const char* name);

// The retry settings, with ROZU_OBJECT_STORE_MAX_RETRIES read where set.
RetryConfig retry_config_from_env();

// Sends the request made by `make` (called again for every attempt, so signatures
// and dates are fresh) and returns the first answer that is not a transient
// failure; after the last attempt the last answer is returned, or the last
// exchange error raised as a generic error of `store`. Bodies are replayed from
// the request each attempt makes.
http::Response send(const http::Client& client, const std::function<http::Request()>& make, const RetryConfig& retry,
                    const std::string& store);

bool is_success(long status);

// Refuses an endpoint that is not a URL with a scheme, or a plain HTTP one unless
// HTTP is allowed: a generic error of `store`.
void check_endpoint(const std::string& store, const std::string& endpoint, bool allow_http);

// Raises the store error for a failed answer about `path`: 404 not found, 412 (and
// 409 where `conflict_is_exists`) precondition or already exists, 304 not
// modified, 401 unauthenticated, 403 permission denied, anything else generic.
// The message holds the status and the service's own error code and message, never
// the request's credentials.
[[noreturn]] void raise_status(const std::string& store, const std::string& path, const http::Response& response,
                               bool create_only = false);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~
// (and "/" when `keep_slash`).
std::string percent_encode(std::string_view text, bool keep_slash);
// Reverses percent_encode; invalid escapes stay as they are.
std::string percent_decode(std::string_view text);

// A time in UTC in a strftime format.
std::string format_utc(Timestamp time, const char* format);
// RFC 7231 dates ("Sun, 06 Nov 1994 08:49:37 GMT") and RFC 3339 times.
std::string format_http_date(Timestamp time);
std::optional<Timestamp> parse_http_date(std::string_view text);
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// The standard Base64 alphabet, with padding.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);
// HMAC-SHA256 of `data` under `key`, raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// SHA-256, raw bytes.
std::string sha256(std::string_view data);

// A parsed XML document reduced to what the listing answers need: elements with
// their children and text.
struct XmlNode {
  std::string name;
  std::string text;
  std::vector<XmlNode> children;

  const XmlNode* child(std::string_view child_name) const;
  std::vector<const XmlNode*> all(std::string_view child_name) const;
  // The text of the named child, or "".
  std::string child_text(std::string_view child_name) const;
};
// Fails with a generic error of `store` when the text is not well-formed XML.
XmlNode parse_xml(std::string_view text, const std::string& store);

// Range header value for a GetRange.
std::string range_header(const GetRange& range);
// The range an answer covers from its Content-Range header, or the whole body.
std::pair<std::uint64_t, std::uint64_t> content_range(const http::Headers& headers, std::uint64_t body_size,
                                                      std::uint64_t* total_size);

// A time in seconds since the epoch, for tests of signing.
Timestamp from_unix_seconds(std::int64_t seconds);

// Adds the conditions of a read as HTTP headers.
void add_get_conditions(http::Headers& headers, const GetOptions& options);

// An upload that collects parts into blocks of `part_size` bytes before sending
// them through `send_part(index, bytes)`; the last block may be smaller.
class BufferedParts {
 public:
  explicit BufferedParts(std::size_t part_size) : part_size_(part_size) {}
  // Appends data; returns the full blocks ready to go.
  std::vector<std::string> add(std::string_view data);
  // The remaining bytes (possibly empty).
  std::string take_rest();

 private:
  std::size_t part_size_;
  std::string pending_;
};

// Multipart uploads send parts of this size (the last may be smaller).
inline constexpr std::size_t kPartSize = 8 * 1024 * 1024;

}  // namespace object_store::remote
