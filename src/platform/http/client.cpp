/*
 * Sends HTTP requests through libcurl and reports failures as HttpError. send() is
 * send_streaming() without handlers, which checks the request, borrows a curl handle from the
 * client's pool, sets its options and runs the transfer to its end on the calling thread. While
 * curl runs, the extern "C" callbacks reach the request, the handlers and the growing response
 * through one Transfer object. An exception caught in a callback is kept there until curl has
 * returned and is then thrown again. A status of 400 or more becomes an error only in
 * check_status().
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/location.h"
#include "platform/base/log.h"

namespace http {
namespace {

constexpr std::string_view kLogTarget = "http";
constexpr std::size_t kMaxIdleHandles = 16;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  // curl wants its global set-up done before handles are made. Each Client constructor comes here,
  // and call_once makes racing ones wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange, seen by the curl callbacks.
struct Transfer {
  // The pointers are borrowed from the arguments and locals of send_streaming(), so a Transfer
  // must not outlive that call.
  CURL* curl = nullptr;
  const Request* request = nullptr;
  const BodySink* on_data = nullptr;
  const HeadSink* on_head = nullptr;
  Response response;
  bool head_delivered = false;
  // Set when a handler returned false, while error holds what a handler or the body source threw,
  // so the two can be told apart once curl has returned.
  bool aborted = false;
  std::exception_ptr error;
  std::size_t body_pos = 0;

  // Hands status and headers to the head handler once; false stops the transfer.
  bool deliver_head() {
    if (head_delivered) return true;
    // Set before the handler runs, so one that fails is not called a second time. The status is
    // read only now, when the head of the final answer is in.
    head_delivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (on_head == nullptr || !*on_head) return true;
    try {
      if ((*on_head)(response.status, response.headers)) return true;
      aborted = true;
    } catch (...) {
      error = std::current_exception();
    }
    return false;
  }
};

extern "C" size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line = trim(std::string_view(data, length));
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head: an interim 1xx answer or a redirect came before.
    t->response.headers.clear();
  } else if (!line.empty()) {
    // Splits at the first colon, so a value may hold more of them: A: b:c gives A and b:c. A line
    // with no colon is dropped yet still counted as taken, since curl treats a short count as a
    // failure.
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->response.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  }
  return length;
}

extern "C" size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // The head handler thus runs before the first piece of the body. Returning 0 for a piece that
  // has bytes makes curl stop with an error code of its own.
  if (!t->deliver_head()) return 0;
  if (t->on_data != nullptr && *t->on_data) {
    try {
      if (!(*t->on_data)(std::string_view(data, length))) {
        t->aborted = true;
        return 0;
      }
    } catch (...) {
      // An exception must not unwind through curl's C code, so it is kept here and thrown again
      // after curl_easy_perform().
      t->error = std::current_exception();
      return 0;
    }
  } else {
    t->response.body.append(data, length);
  }
  return length;
}

extern "C" size_t on_body_read(char* out, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t capacity = size * count;
  if (t->request->body_source) {
    try {
      return t->request->body_source(out, capacity);
    } catch (...) {
      t->error = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }
  const std::string& body = t->request->body;
  // With 10 bytes to send and room for 4, the calls return 4, 4, 2 and then 0, which tells curl
  // that the upload is over.
  std::size_t n = std::min(capacity, body.size() - t->body_pos);
  std::copy_n(body.data() + t->body_pos, n, out);
  t->body_pos += n;
  return n;
}

// Sorts curl's many codes into a few kinds. A code not listed becomes Request, and the exact
// number still travels in the HttpError.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpError::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::Redirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::Builder;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return HttpError::Kind::Body;
    default:
      return HttpError::Kind::Request;
  }
}

// A line break inside a method or header field would end its line early, and what follows would be
// read as a further header.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Frees a curl header list.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void Headers::set(std::string name, std::string value) {
  // Has to come before add(), which takes name by move. Every old field of that name goes,
  // whatever its case.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }),
                fields_.end());
}

std::optional<std::string> Headers::get(std::string_view name) const {
  // The first match wins; get_all() serves names that may repeat, such as Set-Cookie.
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string HttpError::display() const {
  // 404 reads "client error (404 Not Found)". A code without a phrase, such as 599, also drops the
  // space and reads "server error (599)".
  if (kind_ == Kind::Status) {
    std::string_view reason = reason_phrase(status_);
    return fmt::format("HTTP status {} error ({}{}{}) for url ({})", status_ >= 500 ? "server" : "client", status_,
                       reason.empty() ? "" : " ", reason, url_);
  }
  if (kind_ == Kind::Builder) return fmt::format("builder error for url ({}): {}", url_, message_);
  return fmt::format("error sending request for url ({}): {}", url_, message_);
}

void check_status(const Response& response, std::string_view url) {
  // Codes in the 300s pass, so a 304, or a 302 with redirects turned off, is left to the caller.
  if (response.status >= 400) {
    throw base::Error::from(HttpError(HttpError::Kind::Status, redact_url(url), {}, response.status));
  }
}

std::string redact_url(std::string_view url) {
  base::Location location(url);
  // A text without a scheme is only cut at the first ? or #, so a/b?k=1 is shown as a/b. Otherwise
  // the result is put together from the parts that Location gives.
  if (!location.has_scheme()) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string out(location.scheme());
  out += "://";
  out += location.host_port();
  out += location.url_path();
  return out;
}

// The mutex guards idle alone. A handle in use is in no list and belongs to one transfer, which
// matters because curl does not allow two threads on one handle at a time.
struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) throw base::Error::from(HttpError(HttpError::Kind::Builder, {}, "curl_easy_init failed"));
    return h;
  }

  // Handles keep their connections open for the next request to the same host.
  void release(CURL* h) {
    // Must come before the handle is shared again, as its options still point at the finished
    // call's locals, such as the error buffer and the header list. The reset clears options but
    // leaves connections open.
    curl_easy_reset(h);
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  ClientOptions options;
  std::mutex mutex;
  std::vector<CURL*> idle;
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) { global_init(); }

const ClientOptions& Client::options() const { return impl_->options; }

Response Client::send(const Request& request) const { return send_streaming(request, {}, {}); }

Response Client::send_streaming(const Request& request, const BodySink& on_data, const HeadSink& on_head) const {
  const ClientOptions& opt = impl_->options;
  const std::string shown_url = redact_url(request.url);
  // Always throws; the return type only lets callers write it as a return statement.
  auto fail = [&](HttpError::Kind kind, std::string message, int code = 0) -> Response {
    throw base::Error::from(HttpError(kind, shown_url, std::move(message), 0, code));
  };
  if (request.method.empty() || has_line_break(request.method) || request.method.find(' ') != std::string::npos) {
    return fail(HttpError::Kind::Builder, fmt::format("invalid method {:?}", request.method));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append_header = [&](const std::string& line) {
    // curl returns the head of the list, which is the same pointer as before once the list has an
    // item. Ownership is therefore released before the reset, which would otherwise free the very
    // list it is given. On failure the old list stays with headers.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) fail(HttpError::Kind::Builder, "out of memory for headers");
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& f : request.headers.fields()) {
    if (f.name.empty() || has_line_break(f.name) || has_line_break(f.value) || f.name.find(':') != std::string::npos) {
      // The value is never shown: it may be a credential.
      return fail(HttpError::Kind::Builder, fmt::format("invalid header field {:?}", f.name));
    }
    // curl sends "Name;" as a field with an empty value, "Name:" would remove it.
    append_header(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  const bool is_head = request.method == "HEAD";
  // POST, PUT and PATCH go out with a body even when it is empty, so a length of 0 is sent. Other
  // methods have one only if the request brings it, and HEAD never does.
  const bool has_body = !is_head && (request.body_source || !request.body.empty() || request.method == "POST" ||
                                     request.method == "PUT" || request.method == "PATCH");
  // A name with a colon and no value takes out the Content-Type that curl would add to a POST by
  // itself.
  if (has_body && !request.headers.contains("Content-Type")) append_header("Content-Type:");
  // No waiting for "100 Continue": servers that never send it would stall uploads.
  if (!request.headers.contains("Expect")) append_header("Expect:");

  CURL* h = impl_->acquire();
  // Gives the handle back on every way out, exceptions included. Being declared after headers, it
  // is destroyed first, so the handle is reset before the list it points at is freed.
  struct Release {
    Impl* impl;
    CURL* h;
    ~Release() { impl->release(h); }
  } release{impl_.get(), h};

  Transfer t;
  t.curl = h;
  t.request = &request;
  t.on_data = &on_data;
  t.on_head = &on_head;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  // The request's own timeout wins over the client's. It covers the whole transfer, body included,
  // and curl takes 0 as no limit.
  auto timeout = request.timeout.value_or(opt.timeout);
  long version = CURL_HTTP_VERSION_2TLS;
  if (opt.version == Version::Http1_1) version = CURL_HTTP_VERSION_1_1;
  if (opt.version == Version::Http2PriorKnowledge) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // curl may also speak protocols such as file and ftp; these two options keep both the URL and
  // any redirect away from them.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, opt.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opt.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file->c_str());
  if (opt.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (is_head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // A POST fed by the read callback, under the request's own method.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_body_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    // Stays -1, meaning an unknown size, only for a body_source that comes without a body_length.
    curl_off_t length = -1;
    if (!request.body_source)
      length = static_cast<curl_off_t>(request.body.size());
    else if (request.body_length)
      length = static_cast<curl_off_t>(*request.body_length);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, length);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    // A reused handle may remember the upload of its last request.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto started = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(h);
  // The two tests come before the one on code: a callback that stops the transfer also makes curl
  // report an error, which would hide the real cause.
  if (t.error) std::rethrow_exception(t.error);
  if (t.aborted) return fail(HttpError::Kind::Aborted, "the response handler stopped the transfer");
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) detail = fmt::format("operation timed out ({})", detail);
    if (base::log::enabled(base::log::Level::Debug)) {
      base::log::event(base::log::Level::Debug, kLogTarget, "request failed",
                       {{"method", request.method}, {"url", shown_url}, {"error", detail}});
    }
    return fail(kind_of(code), std::move(detail), static_cast<int>(code));
  }
  // An answer without a body, as to HEAD, never reaches on_body_data(), so its status is read and
  // its head handed over here. After a body this call does nothing.
  t.deliver_head();
  long http_version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &http_version);
  t.response.version = http_version == CURL_HTTP_VERSION_2_0 ? 20 : http_version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  if (base::log::enabled(base::log::Level::Debug)) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    base::log::event(base::log::Level::Debug, kLogTarget, "request",
                     {{"method", request.method},
                      {"url", shown_url},
                      {"status", t.response.status},
                      {"elapsed_ms", elapsed.count()}});
  }
  // A plain return would copy a member of t, so the move spares a copy of the body.
  return std::move(t.response);
}

}  // namespace http
