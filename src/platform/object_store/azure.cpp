#include "platform/base/location.h"
#include "platform/object_store/azure.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/object_store/http_store_base.h"
#include "platform/object_store/internal.h"

namespace object_store {
namespace {

constexpr const char* kApiVersion = "2021-08-06";
// The local emulator's published development account.
constexpr const char* kEmulatorAccount = "devstoreaccount1";
constexpr const char* kEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

using remote::env_flag;
using remote::env_text;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<std::string> header(const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (lower(k) == name) return v;
  }
  return std::nullopt;
}

std::string quoted(std::string tag) {
  if (tag.empty() || tag.front() == '"') return tag;
  return "\"" + tag + "\"";
}

}  // namespace

std::string azure_string_to_sign(const std::string& method, const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& account, const std::string& url_path,
                                 const std::vector<std::pair<std::string, std::string>>& query) {
  auto h = [&](std::string_view name) { return header(headers, name).value_or(""); };
  std::string length = h("content-length");
  if (length == "0") length.clear();
  std::string out = method + "\n" + h("content-encoding") + "\n" + h("content-language") + "\n" + length + "\n" +
                    h("content-md5") + "\n" + h("content-type") + "\n" + h("date") + "\n" + h("if-modified-since") +
                    "\n" + h("if-match") + "\n" + h("if-none-match") + "\n" + h("if-unmodified-since") + "\n" +
                    h("range") + "\n";
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : headers) {
    std::string n = lower(k);
    if (n.starts_with("x-ms-")) ms.emplace_back(n, v);
  }
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) out += k + ":" + v + "\n";
  out += "/" + account + url_path;
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : query) q.emplace_back(lower(k), v);
  std::sort(q.begin(), q.end());
  for (std::size_t i = 0; i < q.size();) {
    std::string values = q[i].second;
    std::size_t j = i + 1;
    for (; j < q.size() && q[j].first == q[i].first; ++j) values += "," + q[j].second;
    out += "\n" + q[i].first + ":" + values;
    i = j;
  }
  return out;
}

namespace {

class AzureStore final : public remote::HttpObjectStore {
 public:
  explicit AzureStore(AzureConfig config) : HttpObjectStore(config.retry), config_(std::move(config)) {
    base_ = config_.endpoint.value_or(fmt::format("https://{}.blob.core.windows.net", config_.account));
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    base_path_ = std::string(base::Location(base_).path());
  }

  std::string name() const override { return fmt::format("MicrosoftAzure {{ container: {} }}", config_.container); }

  std::string blob_url(const std::string& key) const {
    return base_ + "/" + remote::percent_encode(config_.container, false) + "/" + remote::percent_encode(key, true);
  }

 protected:
  http::Request make_request(const Call& call) const override {
    std::string path = "/" + remote::percent_encode(config_.container, false);
    if (!call.key.empty()) path += "/" + remote::percent_encode(call.key, true);
    http::Request r;
    r.method = call.method;
    r.url = base_ + path;
    std::string query;
    for (const auto& [k, v] : call.query) {
      if (!query.empty()) query.push_back('&');
      query += remote::percent_encode(k, false) + "=" + remote::percent_encode(v, false);
    }
    bool use_sas = config_.access_key.empty() && !config_.sas.empty();
    if (use_sas) {
      std::string sas = config_.sas;
      if (!sas.empty() && sas.front() == '?') sas.erase(0, 1);
      if (!query.empty()) query.push_back('&');
      query += sas;
    }
    if (!query.empty()) r.url += "?" + query;
    std::vector<std::pair<std::string, std::string>> headers = call.headers;
    headers.emplace_back("x-ms-date", remote::format_http_date(std::chrono::system_clock::now()));
    headers.emplace_back("x-ms-version", kApiVersion);
    if (call.method == "PUT" || call.method == "POST") {
      headers.emplace_back("Content-Length", std::to_string(call.body.size()));
    }
    for (const auto& [k, v] : headers) r.headers.set(k, v);
    if (!config_.access_key.empty()) {
      std::string key = remote::base64_decode(config_.access_key);
      std::string to_sign = azure_string_to_sign(call.method, headers, config_.account, base_path_ + path, call.query);
      r.headers.set("Authorization",
                    "SharedKey " + config_.account + ":" + remote::base64_encode(remote::hmac_sha256(key, to_sign)));
    }
    r.body = call.body;
    r.body_length = call.body.size();
    return r;
  }

  ObjectMeta meta_from_headers(const Path& location, const http::Headers& headers,
                               std::uint64_t size) const override {
    ObjectMeta meta = HttpObjectStore::meta_from_headers(location, headers, size);
    if (meta.e_tag) meta.e_tag = quoted(*meta.e_tag);
    return meta;
  }

  bool delete_reports_missing() const override { return true; }
  bool suffix_ranges() const override { return false; }

  void add_put_headers(Call& call) const override { call.headers.emplace_back("x-ms-blob-type", "BlockBlob"); }

  void add_put_mode(Call& call, const PutMode& mode) const override {
    if (mode.kind == PutMode::Kind::Create) call.headers.emplace_back("If-None-Match", "*");
    if (mode.kind == PutMode::Kind::Update) call.headers.emplace_back("If-Match", *mode.update.e_tag);
  }

  void add_attributes(Call& call, const std::map<std::string, std::string>& attributes,
                      const std::vector<std::pair<std::string, std::string>>& tags) const override {
    for (const auto& [k, v] : attributes) {
      if (k == "Content-Type") call.headers.emplace_back("x-ms-blob-content-type", v);
      if (k == "Content-Encoding") call.headers.emplace_back("x-ms-blob-content-encoding", v);
      if (k == "Cache-Control") call.headers.emplace_back("x-ms-blob-cache-control", v);
    }
    if (!tags.empty()) {
      std::string text;
      for (const auto& [k, v] : tags) {
        if (!text.empty()) text.push_back('&');
        text += remote::percent_encode(k, false) + "=" + remote::percent_encode(v, false);
      }
      call.headers.emplace_back("x-ms-tags", text);
    }
  }

  Page list_page(const std::string& prefix, const std::optional<std::string>& delimiter,
                 const std::optional<std::string>&, const std::optional<std::string>& token) override {
    Call call;
    call.method = "GET";
    call.query = {{"restype", "container"}, {"comp", "list"}};
    if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
    if (delimiter) call.query.emplace_back("delimiter", *delimiter);
    if (token) call.query.emplace_back("marker", *token);
    http::Response response = send_call(call);
    if (!remote::is_success(response.status)) remote::raise_status(name(), prefix, response);
    remote::XmlNode root = remote::parse_xml(response.body, name());
    Page page;
    if (const auto* blobs = root.child("Blobs")) {
      for (const auto* b : blobs->all("Blob")) {
        ObjectMeta meta;
        meta.location = Path::from_encoded(b->child_text("Name"));
        if (const auto* props = b->child("Properties")) {
          meta.size = std::strtoull(props->child_text("Content-Length").c_str(), nullptr, 10);
          if (auto t = remote::parse_http_date(props->child_text("Last-Modified"))) meta.last_modified = *t;
          std::string etag = props->child_text("Etag");
          if (!etag.empty()) meta.e_tag = quoted(etag);
        }
        page.objects.push_back(std::move(meta));
      }
      for (const auto* p : blobs->all("BlobPrefix")) page.prefixes.push_back(p->child_text("Name"));
    }
    std::string next = root.child_text("NextMarker");
    if (!next.empty()) page.next = next;
    return page;
  }

  std::unique_ptr<MultipartUpload> start_multipart(const Path& location, const PutMultipartOptions& options) override;

  void copy_object(const Path& from, const Path& to) override {
    Call call;
    call.method = "PUT";
    call.key = to.as_str();
    call.headers.emplace_back("x-ms-copy-source", blob_url(from.as_str()));
    http::Response response = send_call(call);
    if (!remote::is_success(response.status)) {
      remote::raise_status(name(), response.status == 404 ? from.as_str() : to.as_str(), response);
    }
    // Copies inside one account usually finish at once; otherwise wait for them.
    std::string status = response.headers.get("x-ms-copy-status").value_or("success");
    for (int i = 0; status == "pending" && i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Call probe;
      probe.method = "HEAD";
      probe.key = to.as_str();
      http::Response head = send_call(probe);
      if (!remote::is_success(head.status)) remote::raise_status(name(), to.as_str(), head);
      status = head.headers.get("x-ms-copy-status").value_or("success");
    }
    if (status != "success") raise(StoreError::generic(name(), message_source("copy ended as " + status)));
  }

 private:
  AzureConfig config_;
  std::string base_;
  std::string base_path_;
};

// Blocks of kPartSize staged with Put Block and committed by Put Block List; an
// upload that never fills one block is a single Put Blob at complete().
class AzureUpload final : public MultipartUpload {
 public:
  AzureUpload(std::shared_ptr<AzureStore> store, Path location, PutMultipartOptions options)
      : store_(std::move(store)), location_(std::move(location)), options_(std::move(options)),
        parts_(remote::kPartSize) {}

  void put_part(Bytes data) override {
    check_open();
    for (auto& block : parts_.add(data.view())) send_block(std::move(block));
  }

  PutResult complete() override {
    check_open();
    done_ = true;
    std::string rest = parts_.take_rest();
    if (ids_.empty()) {
      PutOptions put;
      put.tags = options_.tags;
      put.attributes = options_.attributes;
      return store_->put_opts(location_, Bytes(std::move(rest)), put);
    }
    if (!rest.empty()) send_block(std::move(rest));
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (const auto& id : ids_) xml += "<Latest>" + id + "</Latest>";
    xml += "</BlockList>";
    remote::HttpObjectStore::Call call;
    call.method = "PUT";
    call.key = location_.as_str();
    call.query = {{"comp", "blocklist"}};
    call.body = std::move(xml);
    for (const auto& [k, v] : options_.attributes) {
      if (k == "Content-Type") call.headers.emplace_back("x-ms-blob-content-type", v);
    }
    http::Response response = store_->send_call(call);
    if (!remote::is_success(response.status)) remote::raise_status(store_->name(), location_.as_str(), response);
    PutResult result;
    if (auto e = response.headers.get("ETag")) result.e_tag = quoted(*e);
    return result;
  }

  // Staged blocks that are never committed expire on the service; nothing to send.
  void abort() override {
    done_ = true;
    parts_.take_rest();
  }

 private:
  void check_open() const {
    if (done_) raise(StoreError::generic(store_->name(), message_source("Multipart upload already finished")));
  }

  void send_block(std::string data) {
    std::string id = remote::base64_encode(fmt::format("{:032d}", ids_.size()));
    remote::HttpObjectStore::Call call;
    call.method = "PUT";
    call.key = location_.as_str();
    call.query = {{"comp", "block"}, {"blockid", id}};
    call.body = std::move(data);
    http::Response response = store_->send_call(call);
    if (!remote::is_success(response.status)) remote::raise_status(store_->name(), location_.as_str(), response);
    ids_.push_back(id);
  }

  std::shared_ptr<AzureStore> store_;
  Path location_;
  PutMultipartOptions options_;
  remote::BufferedParts parts_;
  std::vector<std::string> ids_;
  bool done_ = false;
};

std::unique_ptr<MultipartUpload> AzureStore::start_multipart(const Path& location,
                                                             const PutMultipartOptions& options) {
  return std::make_unique<AzureUpload>(std::static_pointer_cast<AzureStore>(shared_from_this()), location, options);
}

}  // namespace

MicrosoftAzureBuilder MicrosoftAzureBuilder::from_env() {
  MicrosoftAzureBuilder b;
  bool emulator = env_flag("AZURE_STORAGE_USE_EMULATOR");
  if (emulator) {
    b.config_.account = kEmulatorAccount;
    b.config_.access_key = kEmulatorKey;
    b.config_.endpoint = "http://127.0.0.1:10000/devstoreaccount1";
    b.config_.allow_http = true;
  }
  if (auto v = env_text("AZURE_STORAGE_ACCOUNT_NAME")) {
    b.config_.account = *v;
  } else if (auto a = env_text("AZURE_STORAGE_ACCOUNT")) {
    b.config_.account = *a;
  }
  for (const char* name : {"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ACCESS_KEY", "AZURE_STORAGE_KEY"}) {
    if (auto v = env_text(name)) {
      b.config_.access_key = *v;
      break;
    }
  }
  for (const char* name : {"AZURE_STORAGE_SAS_KEY", "AZURE_STORAGE_SAS_TOKEN"}) {
    if (auto v = env_text(name)) {
      b.config_.sas = *v;
      break;
    }
  }
  if (auto v = env_text("AZURE_STORAGE_ENDPOINT")) {
    b.config_.endpoint = *v;
  } else if (auto e = env_text("AZURE_ENDPOINT")) {
    b.config_.endpoint = *e;
  }
  if (env_flag("AZURE_ALLOW_HTTP")) b.config_.allow_http = true;
  b.config_.retry = remote::retry_config_from_env();
  return b;
}

MicrosoftAzureBuilder& MicrosoftAzureBuilder::with_container(std::string container) {
  config_.container = std::move(container);
  return *this;
}
MicrosoftAzureBuilder& MicrosoftAzureBuilder::with_account(std::string account) {
  config_.account = std::move(account);
  return *this;
}
MicrosoftAzureBuilder& MicrosoftAzureBuilder::with_access_key(std::string key) {
  config_.access_key = std::move(key);
  return *this;
}
MicrosoftAzureBuilder& MicrosoftAzureBuilder::with_sas(std::string sas) {
  config_.sas = std::move(sas);
  return *this;
}
MicrosoftAzureBuilder& MicrosoftAzureBuilder::with_endpoint(std::string endpoint) {
  config_.endpoint = std::move(endpoint);
  return *this;
}
MicrosoftAzureBuilder& MicrosoftAzureBuilder::with_allow_http(bool allow) {
  config_.allow_http = allow;
  return *this;
}
MicrosoftAzureBuilder& MicrosoftAzureBuilder::with_retry(remote::RetryConfig retry) {
  config_.retry = retry;
  return *this;
}

std::shared_ptr<ObjectStore> MicrosoftAzureBuilder::build() const {
  if (config_.container.empty()) raise(StoreError::generic("MicrosoftAzure", message_source("Missing container name")));
  if (config_.account.empty()) raise(StoreError::generic("MicrosoftAzure", message_source("Missing account name")));
  if (!config_.access_key.empty()) {
    try {
      remote::base64_decode(config_.access_key);
    } catch (const base::Error&) {
      // The key itself stays out of the message.
      raise(StoreError::generic("MicrosoftAzure", message_source("The account key is not valid Base64")));
    }
  }
  if (config_.endpoint) remote::check_endpoint("MicrosoftAzure", *config_.endpoint, config_.allow_http);
  return std::make_shared<AzureStore>(config_);
}

}  // namespace object_store
