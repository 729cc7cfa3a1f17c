/*
 * Stores objects in S3 and services with the same protocol by turning each operation into a signed
 * HTTP request and reading headers or XML back. AmazonS3Builder gathers an S3Config, and build()
 * hands a copy to S3Store, which uses s3_endpoint to fix the URL base, the signed host and the
 * path prefix for its lifetime. Operations are described as a Call, and make_request turns a Call
 * into a signed request. Large writes go through S3Upload, which shares ownership of the store,
 * starts the remote upload with the first full part and must end with complete() or abort().
 */
#include "platform/object_store/s3.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/hex.h"
#include "platform/base/location.h"
#include "platform/object_store/http_store_base.h"
#include "platform/object_store/internal.h"

namespace object_store {
namespace {

using remote::env_text;

// The fallback applies only while the variable is unset or empty. Any other value decides by
// itself, so "false" gives false even where the fallback is true.
bool env_flag(const char* name, bool fallback) { return env_text(name) ? remote::env_flag(name) : fallback; }

// Gives the digest as text, 64 hex characters for the 32 raw bytes, because it travels in a header
// and in the signature input.
std::string hex_sha256(std::string_view data) {
  std::string raw = remote::sha256(data);
  return base::to_hex(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

class S3Store final : public remote::HttpObjectStore {
 public:
  // The base class is initialised before config_, so config.retry is read before config is moved
  // from. The body must use config_, not the moved parameter.
  explicit S3Store(S3Config config) : HttpObjectStore(config.retry), config_(std::move(config)) {
    S3Endpoint e = s3_endpoint(config_.endpoint.value_or(fmt::format("https://s3.{}.amazonaws.com", config_.region)),
                               config_.bucket, config_.virtual_hosted_style);
    base_ = std::move(e.base);
    host_ = std::move(e.host);
    path_prefix_ = std::move(e.path_prefix);
  }

  std::string name() const override {
    return fmt::format("AmazonS3 {{ bucket: {} }}", config_.bucket);
  }

 protected:
  // Reads the clock on every call, so a request built again for a retry carries a new date and
  // signature. The order matters: every header to be signed must be set before the signing input
  // is filled.
  http::Request make_request(const Call& call) const override {
    // An empty key addresses the bucket itself, as listing does, and a path is never left empty.
    // Slashes in a key stay as separators: prefix "/data" and key "a b/c" give "/data/a%20b/c".
    // The same string goes into the URL and the signature, so the two can't differ in encoding.
    std::string uri = call.key.empty() ? (path_prefix_.empty() ? std::string("/") : path_prefix_)
                                       : path_prefix_ + "/" + remote::percent_encode(call.key, true);
    http::Request r;
    r.method = call.method;
    r.url = base_ + uri;
    if (!call.query.empty()) r.url += "?" + sigv4::canonical_query(call.query);
    for (const auto& [k, v] : call.headers) r.headers.set(k, v);
    r.body = call.body;
    r.body_length = call.body.size();
    if (call.method == "PUT" || call.method == "POST") r.headers.set("Content-Length", std::to_string(call.body.size()));
    // Without an access key id the request goes out unsigned, just as with skip_signature; the
    // payload hash header is sent in both cases.
    bool sign = !config_.skip_signature && !config_.credentials.access_key_id.empty();
    std::string payload_hash = hex_sha256(call.body);
    r.headers.set("x-amz-content-sha256", payload_hash);
    if (sign) {
      std::string date = sigv4::amz_date(std::chrono::system_clock::now());
      r.headers.set("x-amz-date", date);
      // Temporary credentials need their token in the request. It is set here, ahead of the copy
      // below, so that the signature covers it.
      if (!config_.credentials.session_token.empty()) {
        r.headers.set("x-amz-security-token", config_.credentials.session_token);
      }
      sigv4::SignInput input;
      input.method = call.method;
      input.canonical_uri = uri;
      input.query = call.query;
      // Host is not among the fields set on the request, so it is added by hand. It has to equal
      // the Host header that is really sent, or the service computes another signature.
      input.headers.emplace_back("host", host_);
      // Takes over all headers set so far. A header added after this loop would go out unsigned;
      // Authorization is set last because it holds the result.
      for (const auto& f : r.headers.fields()) input.headers.emplace_back(f.name, f.value);
      input.payload_hash = payload_hash;
      r.headers.set("Authorization", sigv4::authorization(input, config_.credentials, date, config_.region, "s3"));
    }
    return r;
  }

  std::optional<std::string> version_of(const http::Headers& headers) const override {
    return headers.get("x-amz-version-id");
  }

  // The condition is checked by the service: "If-None-Match: *" lets the PUT succeed only if no
  // object exists, and If-Match only if the current ETag is the given one. Other modes add no
  // header and overwrite.
  void add_put_mode(Call& call, const PutMode& mode) const override {
    if (mode.kind == PutMode::Kind::Create) call.headers.emplace_back("If-None-Match", "*");
    if (mode.kind == PutMode::Kind::Update) call.headers.emplace_back("If-Match", *mode.update.e_tag);
  }

  void add_attributes(Call& call, const std::map<std::string, std::string>& attributes,
                      const std::vector<std::pair<std::string, std::string>>& tags) const override {
    for (const auto& [k, v] : attributes) {
      if (k == "Content-Type" || k == "Content-Encoding" || k == "Content-Disposition" || k == "Cache-Control" ||
          k == "Content-Language") {
        call.headers.emplace_back(k, v);
      }
    }
    // Tags travel in one header in query-string form. Encoding both sides keeps "&" and "=" inside
    // a tag apart from the separators: a=1 and b="x&y" become "a=1&b=x%26y".
    if (!tags.empty()) {
      std::string text;
      for (const auto& [k, v] : tags) {
        if (!text.empty()) text.push_back('&');
        text += remote::percent_encode(k, false) + "=" + remote::percent_encode(v, false);
      }
      call.headers.emplace_back("x-amz-tagging", text);
    }
  }

  // Fetches one page of a version 2 listing. The caller goes on by passing page.next back as the
  // token; an empty page.next means the listing has ended.
  Page list_page(const std::string& prefix, const std::optional<std::string>& delimiter,
                 const std::optional<std::string>& start_after, const std::optional<std::string>& token) override {
    Call call;
    call.method = "GET";
    call.query = {{"list-type", "2"}, {"prefix", prefix}};
    if (delimiter) call.query.emplace_back("delimiter", *delimiter);
    // The start key matters only for the first page. Later on, the continuation token already
    // holds the position, so start_after is left out.
    if (start_after && !token) call.query.emplace_back("start-after", *start_after);
    if (token) call.query.emplace_back("continuation-token", *token);
    http::Response response = send_call(call);
    if (!remote::is_success(response.status)) remote::raise_status(name(), prefix, response);
    remote::XmlNode root = remote::parse_xml(response.body, name());
    Page page;
    for (const auto* c : root.all("Contents")) {
      ObjectMeta meta;
      meta.location = Path::from_encoded(c->child_text("Key"));
      meta.size = std::strtoull(c->child_text("Size").c_str(), nullptr, 10);
      auto t = remote::parse_rfc3339(c->child_text("LastModified"));
      // HEAD answers carry whole seconds only; listings agree with them.
      if (t) meta.last_modified = std::chrono::time_point_cast<std::chrono::seconds>(*t);
      std::string etag = c->child_text("ETag");
      if (!etag.empty()) meta.e_tag = etag;
      page.objects.push_back(std::move(meta));
    }
    for (const auto* p : root.all("CommonPrefixes")) page.prefixes.push_back(p->child_text("Prefix"));
    // A further page is announced only if the answer is marked truncated and also has a token, so
    // an answer without a token can't make the caller ask for the first page again.
    if (root.child_text("IsTruncated") == "true") {
      std::string next = root.child_text("NextContinuationToken");
      if (!next.empty()) page.next = next;
    }
    return page;
  }

  std::unique_ptr<MultipartUpload> start_multipart(const Path& location, const PutMultipartOptions& options) override;

  // The service copies the data itself; no object bytes pass through this process. The request is
  // a PUT on the target with the source named in a header.
  void copy_object(const Path& from, const Path& to) override {
    Call call;
    call.method = "PUT";
    call.key = to.as_str();
    // The source is a path with the bucket in front, whatever the addressing style: bucket "data"
    // and key "x y/z" give "/data/x%20y/z".
    std::string source = "/" + remote::percent_encode(config_.bucket, false) + "/" + remote::percent_encode(from.as_str(), true);
    call.headers.emplace_back("x-amz-copy-source", source);
    http::Response response = send_call(call);
    // A missing object can only be the source, so a 404 is reported for `from`, while other
    // failures are reported for `to`.
    if (response.status == 404) remote::raise_status(name(), from.as_str(), response);
    if (!remote::is_success(response.status)) remote::raise_status(name(), to.as_str(), response);
    // A copy can fail after a 200 status; the error is then in the body.
    if (response.body.find("<Error>") != std::string::npos) {
      raise(StoreError::generic(name(), message_source("copy failed: " + response.body.substr(0, 300))));
    }
  }

 public:
  const S3Config& config() const { return config_; }

 private:
  S3Config config_;
  // Scheme and host as used in URLs, with any explicit port kept; host_ is the same host without a
  // default port, for signing.
  std::string base_;
  std::string host_;
  std::string path_prefix_;
};

// Parts of kPartSize go up as an S3 multipart upload, started with the first full
// part; an upload that never fills one part is a single PUT at complete().
class S3Upload final : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<S3Store> store, Path location, PutMultipartOptions options,
           std::function<http::Response(const remote::HttpObjectStore::Call&)> send)
      : store_(std::move(store)),
        location_(std::move(location)),
        options_(std::move(options)),
        send_(std::move(send)),
        parts_(remote::kPartSize) {}
  ~S3Upload() override {
    // Only an upload that was started remotely and not yet finished needs cleaning up. Exceptions
    // are swallowed because one leaving a destructor would end the program.
    if (!done_ && !upload_id_.empty()) {
      try {
        abort();
      } catch (...) {
        // Dropping an unfinished upload is best effort: parts left behind are
        // invisible and the service expires them.
      }
    }
  }

  // Sends as many parts as the data completes and keeps the remainder: 20 MiB into an empty buffer
  // sends two parts of 8 MiB and leaves 4 MiB pending.
  void put_part(Bytes data) override {
    check_open();
    for (auto& block : parts_.add(data.view())) send_part(std::move(block));
  }

  PutResult complete() override {
    check_open();
    // Set before any request, so put_part() or a second complete() is refused even if this one
    // throws.
    done_ = true;
    std::string rest = parts_.take_rest();
    // No upload id means no part was ever sent, so `rest` is the whole object. It may be empty,
    // which writes a zero-byte object.
    if (upload_id_.empty()) {
      PutOptions put;
      put.tags = options_.tags;
      put.attributes = options_.attributes;
      return store_->put_opts(location_, Bytes(std::move(rest)), put);
    }
    // Data that ended exactly on a part boundary leaves nothing here, and no empty part is sent.
    if (!rest.empty()) send_part(std::move(rest));
    std::string xml = "<CompleteMultipartUpload>";
    // Part numbers start at 1, so etags_[i] belongs to part i + 1, matching the number send_part
    // gave it.
    for (std::size_t i = 0; i < etags_.size(); ++i) {
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags_[i]);
    }
    xml += "</CompleteMultipartUpload>";
    remote::HttpObjectStore::Call call;
    call.method = "POST";
    call.key = location_.as_str();
    call.query = {{"uploadId", upload_id_}};
    call.body = std::move(xml);
    http::Response response = send_(call);
    // The service may answer 200 and still report an error in the body, so both are checked before
    // the result is read.
    if (!remote::is_success(response.status) || response.body.find("<Error>") != std::string::npos) {
      if (!remote::is_success(response.status)) remote::raise_status(store_->name(), location_.as_str(), response);
      raise(StoreError::generic(store_->name(), message_source("completing the upload failed")));
    }
    PutResult result;
    auto root = remote::parse_xml(response.body, store_->name());
    std::string etag = root.child_text("ETag");
    if (!etag.empty()) result.e_tag = etag;
    result.version = response.headers.get("x-amz-version-id");
    return result;
  }

  // Drops the buffered bytes and deletes the remote upload if there is one. After complete() or an
  // earlier abort() it sends nothing, so calling it again does no harm.
  void abort() override {
    bool had = !done_;
    done_ = true;
    parts_.take_rest();
    if (!had || upload_id_.empty()) return;
    remote::HttpObjectStore::Call call;
    call.method = "DELETE";
    call.key = location_.as_str();
    call.query = {{"uploadId", upload_id_}};
    http::Response response = send_(call);
    // A 404 means the upload is already gone, which is what abort wants.
    if (!remote::is_success(response.status) && response.status != 404) {
      remote::raise_status(store_->name(), location_.as_str(), response);
    }
  }

 private:
  void check_open() const {
    if (done_) raise(StoreError::generic(store_->name(), message_source("Multipart upload already finished")));
  }

  // Starts the remote upload on first use, then sends one part. Parts go up one after another,
  // since the next number depends on the ETags already stored.
  void send_part(std::string data) {
    if (upload_id_.empty()) {
      remote::HttpObjectStore::Call call;
      call.method = "POST";
      call.key = location_.as_str();
      call.query = {{"uploads", ""}};
      for (const auto& [k, v] : options_.attributes) {
        if (k == "Content-Type") call.headers.emplace_back(k, v);
      }
      http::Response response = send_(call);
      if (!remote::is_success(response.status)) remote::raise_status(store_->name(), location_.as_str(), response);
      upload_id_ = remote::parse_xml(response.body, store_->name()).child_text("UploadId");
      if (upload_id_.empty()) raise(StoreError::generic(store_->name(), message_source("no upload id in the answer")));
    }
    remote::HttpObjectStore::Call call;
    call.method = "PUT";
    call.key = location_.as_str();
    // With two ETags stored, the next part is number 3. A part that fails stores no ETag and so
    // doesn't use up its number.
    call.query = {{"partNumber", std::to_string(etags_.size() + 1)}, {"uploadId", upload_id_}};
    call.body = std::move(data);
    http::Response response = send_(call);
    if (!remote::is_success(response.status)) remote::raise_status(store_->name(), location_.as_str(), response);
    // The closing request must list the ETag of each part, so an answer without one is an error
    // here rather than at complete().
    auto etag = response.headers.get("ETag");
    if (!etag) raise(StoreError::generic(store_->name(), message_source("no ETag for an uploaded part")));
    etags_.push_back(*etag);
  }

  std::shared_ptr<S3Store> store_;
  Path location_;
  PutMultipartOptions options_;
  std::function<http::Response(const remote::HttpObjectStore::Call&)> send_;
  remote::BufferedParts parts_;
  // Empty until the first part starts the upload; complete(), abort() and the destructor use that
  // to tell whether the service holds anything.
  std::string upload_id_;
  std::vector<std::string> etags_;
  bool done_ = false;
};

// Both the upload and its send function hold the store by shared pointer, so the upload may
// outlive the caller's own handle. shared_from_this() needs the store to be owned by a shared_ptr,
// as build() arranges.
std::unique_ptr<MultipartUpload> S3Store::start_multipart(const Path& location, const PutMultipartOptions& options) {
  internal::require_object_path(location);
  auto self = std::static_pointer_cast<S3Store>(shared_from_this());
  return std::make_unique<S3Upload>(self, location, options, [self](const Call& c) { return self->send_call(c); });
}

}  // namespace

S3Endpoint s3_endpoint(std::string_view endpoint, std::string_view bucket, bool virtual_hosted_style) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  base::Location location(endpoint);
  std::string scheme(location.scheme());
  std::string host(location.host_port());
  std::string path(location.url_path());
  S3Endpoint out;
  if (virtual_hosted_style) {
    host = fmt::format("{}.{}", bucket, host);
    out.path_prefix = path;
  } else {
    out.path_prefix = path + "/" + remote::percent_encode(bucket, false);
  }
  out.base = fmt::format("{}://{}", scheme, host);
  // The Host header curl sends has no default port.
  if (location.scheme_is("https") && host.size() > 4 && host.ends_with(":443")) host.resize(host.size() - 4);
  if (location.scheme_is("http") && host.size() > 3 && host.ends_with(":80")) host.resize(host.size() - 3);
  out.host = std::move(host);
  return out;
}

// Empty variables count as unset and leave the S3Config defaults in place. The bucket is not read
// from the environment, so with_bucket() is still needed before build().
AmazonS3Builder AmazonS3Builder::from_env() {
  AmazonS3Builder b;
  if (auto v = env_text("AWS_ACCESS_KEY_ID")) b.config_.credentials.access_key_id = *v;
  if (auto v = env_text("AWS_SECRET_ACCESS_KEY")) b.config_.credentials.secret_access_key = *v;
  if (auto v = env_text("AWS_SESSION_TOKEN")) b.config_.credentials.session_token = *v;
  if (auto v = env_text("AWS_REGION")) {
    b.config_.region = *v;
  } else if (auto d = env_text("AWS_DEFAULT_REGION")) {
    b.config_.region = *d;
  }
  if (auto v = env_text("AWS_ENDPOINT_URL")) {
    b.config_.endpoint = *v;
  } else if (auto e = env_text("AWS_ENDPOINT")) {
    b.config_.endpoint = *e;
  }
  b.config_.allow_http = env_flag("AWS_ALLOW_HTTP", false);
  b.config_.virtual_hosted_style = env_flag("AWS_VIRTUAL_HOSTED_STYLE_REQUEST", true);
  b.config_.skip_signature = env_flag("AWS_SKIP_SIGNATURE", false);
  b.config_.retry = remote::retry_config_from_env();
  return b;
}

// The setters replace one setting each and return the builder for chaining; called after
// from_env(), they override what the environment gave. Nothing is checked until build().
AmazonS3Builder& AmazonS3Builder::with_bucket(std::string bucket) {
  config_.bucket = std::move(bucket);
  return *this;
}
AmazonS3Builder& AmazonS3Builder::with_region(std::string region) {
  config_.region = std::move(region);
  return *this;
}
AmazonS3Builder& AmazonS3Builder::with_endpoint(std::string endpoint) {
  config_.endpoint = std::move(endpoint);
  return *this;
}
AmazonS3Builder& AmazonS3Builder::with_allow_http(bool allow) {
  config_.allow_http = allow;
  return *this;
}
AmazonS3Builder& AmazonS3Builder::with_virtual_hosted_style(bool on) {
  config_.virtual_hosted_style = on;
  return *this;
}
AmazonS3Builder& AmazonS3Builder::with_credentials(sigv4::Credentials credentials) {
  config_.credentials = std::move(credentials);
  return *this;
}
AmazonS3Builder& AmazonS3Builder::with_retry(remote::RetryConfig retry) {
  config_.retry = retry;
  return *this;
}

// Copies the settings into the store, so the builder can be changed and used again without
// affecting stores already built. Only an endpoint that was set needs checking, as the default one
// is HTTPS.
std::shared_ptr<ObjectStore> AmazonS3Builder::build() const {
  if (config_.bucket.empty()) raise(StoreError::generic("S3", message_source("Missing bucket name")));
  if (config_.endpoint) remote::check_endpoint("S3", *config_.endpoint, config_.allow_http);
  return std::make_shared<S3Store>(config_);
}

}  // namespace object_store
