#include "platform/object_store/remote.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/base/location.h"
#include "platform/base/log.h"

namespace object_store::remote {
namespace {

bool transient_status(long status) { return status == 408 || status == 429 || status >= 500; }

bool transient_error(const base::Error& e) {
  const auto* h = e.find<http::HttpError>();
  if (!h) return false;
  switch (h->kind()) {
    case http::HttpError::Kind::Connect:
    case http::HttpError::Kind::Timeout:
    case http::HttpError::Kind::Body:
    case http::HttpError::Kind::Request:
      return true;
    default:
      return false;
  }
}

std::string response_excerpt(const http::Response& response) {
  // The service's own error code and message when the body is an XML or JSON error
  // document; a short excerpt otherwise. Request headers (where credentials live)
  // are never part of it.
  std::string body = response.body.substr(0, 512);
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return body;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  auto v = env_text(name);
  if (!v) return false;
  std::string lower = *v;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "1" || lower == "true" || lower == "yes";
}

RetryConfig retry_config_from_env() {
  RetryConfig config;
  if (const char* v = std::getenv("ROZU_OBJECT_STORE_MAX_RETRIES")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 0 && n <= 100) config.max_retries = static_cast<int>(n);
  }
  return config;
}

http::Response send(const http::Client& client, const std::function<http::Request()>& make, const RetryConfig& retry,
                    const std::string& store) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds backoff = retry.initial_backoff;
  thread_local std::minstd_rand jitter{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    http::Request request = make();
    bool last = attempt >= retry.max_retries || std::chrono::steady_clock::now() - start >= retry.retry_timeout;
    try {
      http::Response response = client.send(request);
      if (!transient_status(response.status) || last) return response;
      base::log::event(base::log::Level::Debug, "object_store", "retrying after a transient status",
                       {{"store", store}, {"status", response.status},
                        {"url", http::redact_url(request.url)}, {"attempt", attempt + 1}});
    } catch (const base::Error& e) {
      if (!transient_error(e) || last) {
        throw base::Error::from(StoreError::generic(store, e.value_ptr()));
      }
      base::log::event(base::log::Level::Debug, "object_store", "retrying after a failed exchange",
                       {{"store", store}, {"error", std::string(e.what())}, {"attempt", attempt + 1}});
    }
    auto sleep = std::chrono::milliseconds(
        std::uniform_int_distribution<long>(backoff.count() / 2, std::max<long>(backoff.count(), 1))(jitter));
    std::this_thread::sleep_for(sleep);
    backoff = std::min(retry.max_backoff, backoff * 2);
  }
}

bool is_success(long status) { return status >= 200 && status < 300; }

void check_endpoint(const std::string& store, const std::string& endpoint, bool allow_http) {
  if (!base::has_scheme(endpoint)) raise(StoreError::generic(store, message_source("Endpoint must be a URL with a scheme")));
  if (endpoint.starts_with("http://") && !allow_http) {
    raise(StoreError::generic(store, message_source("Plain HTTP endpoint given while HTTP is not allowed")));
  }
}

void raise_status(const std::string& store, const std::string& path, const http::Response& response,
                  bool create_only) {
  std::string message = fmt::format("{} {}: {}", response.status, http::reason_phrase(response.status),
                                    response_excerpt(response));
  auto source = message_source(std::move(message));
  switch (response.status) {
    case 404:
      raise(StoreError::not_found(path, source));
    case 409:
    case 412:
      if (create_only) raise(StoreError::already_exists(path, source));
      raise(StoreError::precondition(path, source));
    case 304:
      raise(StoreError::not_modified(path, source));
    case 401:
      raise(StoreError::unauthenticated(path, source));
    case 403:
      raise(StoreError::permission_denied(path, source));
    default:
      raise(StoreError::generic(store, source));
  }
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = value(text[i + 1]);
      int lo = value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string format_utc(Timestamp time, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string format_http_date(Timestamp time) { return format_utc(time, "%a, %d %b %Y %H:%M:%S GMT"); }

namespace {
std::optional<Timestamp> from_tm(std::tm tm, long nanos = 0) {
  std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}
}  // namespace

std::optional<Timestamp> parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return from_tm(tm);
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  long nanos = 0;
  if (*end == '.') {
    ++end;
    long scale = 100000000;
    while (*end >= '0' && *end <= '9') {
      nanos += (*end - '0') * scale;
      scale /= 10;
      ++end;
    }
  }
  auto result = from_tm(tm, nanos);
  if (!result) return std::nullopt;
  if (*end == '+' || *end == '-') {
    int sign = *end == '+' ? 1 : -1;
    int hh = 0, mm = 0;
    if (std::sscanf(end + 1, "%2d:%2d", &hh, &mm) == 2) *result -= std::chrono::minutes(sign * (hh * 60 + mm));
  }
  return result;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) base::fail("invalid Base64 text");
  std::string out(3 * clean.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) base::fail("invalid Base64 text");
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

const XmlNode* XmlNode::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

std::vector<const XmlNode*> XmlNode::all(std::string_view child_name) const {
  std::vector<const XmlNode*> out;
  for (const auto& c : children) {
    if (c.name == child_name) out.push_back(&c);
  }
  return out;
}

std::string XmlNode::child_text(std::string_view child_name) const {
  const XmlNode* c = child(child_name);
  return c ? c->text : std::string();
}

namespace {
void convert(xmlNode* node, XmlNode& out, int depth) {
  if (depth > 64) base::fail("XML nested too deeply");
  out.name = reinterpret_cast<const char*>(node->name);
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      out.children.emplace_back();
      convert(c, out.children.back(), depth + 1);
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out.text += reinterpret_cast<const char*>(c->content);
    }
  }
}
}  // namespace

XmlNode parse_xml(std::string_view text, const std::string& store) {
  // No network access and no entity substitution: a listing answer is data only.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "answer.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) raise(StoreError::generic(store, message_source("the service answered with malformed XML")));
  XmlNode root;
  try {
    xmlNode* r = xmlDocGetRootElement(doc);
    if (!r) base::fail("empty XML document");
    convert(r, root, 0);
  } catch (const base::Error& e) {
    xmlFreeDoc(doc);
    raise(StoreError::generic(store, message_source(e.what())));
  }
  xmlFreeDoc(doc);
  return root;
}

std::string range_header(const GetRange& range) {
  switch (range.kind) {
    case GetRange::Kind::Bounded:
      return fmt::format("bytes={}-{}", range.first, range.second - 1);
    case GetRange::Kind::Offset:
      return fmt::format("bytes={}-", range.first);
    case GetRange::Kind::Suffix:
      return fmt::format("bytes=-{}", range.first);
  }
  return {};
}

std::pair<std::uint64_t, std::uint64_t> content_range(const http::Headers& headers, std::uint64_t body_size,
                                                      std::uint64_t* total_size) {
  if (auto cr = headers.get("Content-Range")) {
    unsigned long long first = 0, last = 0, total = 0;
    if (std::sscanf(cr->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
      if (total_size) *total_size = total;
      return {first, last + 1};
    }
  }
  if (total_size) *total_size = body_size;
  return {0, body_size};
}

Timestamp from_unix_seconds(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void add_get_conditions(http::Headers& headers, const GetOptions& options) {
  if (options.if_match) headers.set("If-Match", *options.if_match);
  if (options.if_none_match) headers.set("If-None-Match", *options.if_none_match);
  if (options.if_modified_since) headers.set("If-Modified-Since", format_http_date(*options.if_modified_since));
  if (options.if_unmodified_since) headers.set("If-Unmodified-Since", format_http_date(*options.if_unmodified_since));
}

std::vector<std::string> BufferedParts::add(std::string_view data) {
  std::vector<std::string> ready;
  pending_.append(data);
  while (pending_.size() >= part_size_) {
    ready.push_back(pending_.substr(0, part_size_));
    pending_.erase(0, part_size_);
  }
  return ready;
}

std::string BufferedParts::take_rest() {
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace object_store::remote
