// The remote stores the conformance suite runs against: s3rver and Azurite started
// from the npm oracles, and the loopback fakes of S3 (with conditional writes) and
// Google Cloud Storage beside this file. Each test gets its own prefix.

#include "remote_stores.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "emulators.h"
#include "platform/base/temp_dir.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/object_store/azure.h"
#include "platform/object_store/gcs.h"
#include "platform/object_store/prefix.h"
#include "platform/object_store/remote.h"
#include "platform/object_store/s3.h"
#include "platform/object_store/conformance_stores.h"

namespace remote_stores {
namespace {

using namespace object_store;

struct Emulators {
  std::mutex s3rver_mutex, azurite_mutex, fake_s3_mutex, fake_gcs_mutex, dir_mutex;
  std::unique_ptr<base::TempDir> dir;
  std::unique_ptr<store_emulators::Process> s3rver, azurite, fake_s3, fake_gcs;
  std::string gcs_key_json;
};

Emulators& emulators() {
  static Emulators e;
  return e;
}

base::TempDir& scratch() {
  auto& e = emulators();
  std::lock_guard lock(e.dir_mutex);
  if (!e.dir) e.dir = std::make_unique<base::TempDir>(base::TempDir::create("zv-stores-"));
  return *e.dir;
}

std::pair<std::string, std::string> rsa_key_pair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  auto text = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  std::pair<std::string, std::string> out{text(priv), text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return out;
}

void create_azure_container(int port, const std::string& container) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"x-ms-date", remote::format_http_date(std::chrono::system_clock::now())},
      {"x-ms-version", "2021-08-06"},
      {"Content-Length", "0"}};
  std::vector<std::pair<std::string, std::string>> query = {{"restype", "container"}};
  std::string path = "/devstoreaccount1/" + container;
  std::string to_sign = azure_string_to_sign("PUT", headers, "devstoreaccount1", path, query);
  std::string key = remote::base64_decode(kAzuriteKey);
  http::Request r;
  r.method = "PUT";
  r.url = "http://127.0.0.1:" + std::to_string(port) + path + "?restype=container";
  for (const auto& [k, v] : headers) r.headers.set(k, v);
  r.headers.set("Authorization", "SharedKey devstoreaccount1:" + remote::base64_encode(remote::hmac_sha256(key, to_sign)));
  http::Response response = http::Client().send(r);
  if (response.status != 201 && response.status != 409) {
    throw std::runtime_error("cannot create the container: " + std::to_string(response.status));
  }
}

}  // namespace

void start_all() {
  // Node programs start slowly on a loaded machine: start the four side by side.
  std::thread a([] { s3rver_port(); }), b([] { azurite_port(); }), c([] { fake_s3_port(); }), d([] { fake_gcs_port(); });
  a.join();
  b.join();
  c.join();
  d.join();
}

int s3rver_port() {
  auto& e = emulators();
  std::lock_guard lock(e.s3rver_mutex);
  if (!e.s3rver) {
    std::string dir = (scratch().path() / "s3rver").string();
    e.s3rver = store_emulators::start_reporting_port(
        {"node_modules/s3rver/bin/s3rver.js", "-d", dir, "-a", "127.0.0.1", "-p", "0", "--configure-bucket",
         "conformance", "--silent"},
        "S3rver listening on ");
  }
  return e.s3rver->port;
}

int azurite_port() {
  auto& e = emulators();
  std::lock_guard lock(e.azurite_mutex);
  if (!e.azurite) {
    e.azurite = store_emulators::start_reporting_port(
        {"node_modules/azurite/dist/src/blob/main.js", "--inMemoryPersistence", "--blobHost", "127.0.0.1", "--blobPort",
         "0", "--silent", "--skipApiVersionCheck"},
        "successfully listens on ");
    create_azure_container(e.azurite->port, "conformance");
  }
  return e.azurite->port;
}

int fake_s3_port() {
  auto& e = emulators();
  std::lock_guard lock(e.fake_s3_mutex);
  if (!e.fake_s3) e.fake_s3 = store_emulators::start_reporting_port({"stores/fake_s3.mjs"});
  return e.fake_s3->port;
}

int fake_gcs_port() {
  auto& e = emulators();
  std::lock_guard lock(e.fake_gcs_mutex);
  if (!e.fake_gcs) {
    auto [priv, pub] = rsa_key_pair();
    std::string pub_path = (scratch().path() / "gcs.pub.pem").string();
    std::ofstream(pub_path) << pub;
    e.fake_gcs = store_emulators::start_reporting_port({"stores/fake_gcs.mjs", pub_path});
    json::Object key;
    key["client_email"] = "tests@example.iam.gserviceaccount.com";
    key["private_key"] = priv;
    key["token_uri"] = "http://127.0.0.1:" + std::to_string(e.fake_gcs->port) + "/token";
    e.gcs_key_json = json::to_compact(json::Value(key));
  }
  return e.fake_gcs->port;
}

std::string gcs_key_json() {
  fake_gcs_port();
  return emulators().gcs_key_json;
}

std::shared_ptr<ObjectStore> s3rver_store(std::string secret) {
  return AmazonS3Builder()
      .with_bucket("conformance")
      .with_endpoint("http://127.0.0.1:" + std::to_string(s3rver_port()))
      .with_allow_http(true)
      .with_virtual_hosted_style(false)
      .with_credentials({"S3RVER", std::move(secret), ""})
      .build();
}

std::shared_ptr<ObjectStore> fake_s3_store(remote::RetryConfig retry, std::string secret) {
  remote::RetryConfig fast = retry;
  fast.initial_backoff = std::chrono::milliseconds(5);
  fast.max_backoff = std::chrono::milliseconds(20);
  return AmazonS3Builder()
      .with_bucket("bucket")
      .with_endpoint("http://127.0.0.1:" + std::to_string(fake_s3_port()))
      .with_allow_http(true)
      .with_virtual_hosted_style(false)
      .with_credentials({"AKIDEXAMPLE", std::move(secret), ""})
      .with_retry(fast)
      .build();
}

std::shared_ptr<ObjectStore> azurite_store(std::optional<std::string> sas) {
  MicrosoftAzureBuilder b;
  b.with_account("devstoreaccount1")
      .with_container("conformance")
      .with_endpoint("http://127.0.0.1:" + std::to_string(azurite_port()) + "/devstoreaccount1")
      .with_allow_http(true);
  if (sas) {
    b.with_sas(*sas);
  } else {
    b.with_access_key(kAzuriteKey);
  }
  return b.build();
}

std::shared_ptr<ObjectStore> gcs_store(std::optional<std::string> bearer) {
  GoogleCloudStorageBuilder b;
  b.with_bucket("conformance").with_endpoint("http://127.0.0.1:" + std::to_string(fake_gcs_port()));
  if (bearer) {
    b.with_bearer_token(*bearer);
  } else {
    b.with_service_account_key(gcs_key_json());
  }
  return b.build();
}

std::string unique_prefix() {
  static std::atomic<int> n{0};
  return "t" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1));
}

}  // namespace remote_stores

namespace conformance {

std::vector<std::string> store_names() { return {"s3rver", "s3", "azurite", "gcs"}; }
bool uses_directory(const std::string&) { return false; }
// s3rver answers conditional requests as if they were plain ones, reads "bytes=-3"
// as the first four bytes, serves ranges past the end and lists in another order:
// the fake S3 service stands in for those parts of the contract.
bool faithful(const std::string& name) { return name != "s3rver"; }
bool content_etags(const std::string& name) { return name == "s3rver"; }

std::shared_ptr<object_store::ObjectStore> make_store(const std::string& name, base::TempDir*) {
  static std::once_flag started;
  std::call_once(started, remote_stores::start_all);
  std::shared_ptr<object_store::ObjectStore> inner;
  if (name == "s3rver") inner = remote_stores::s3rver_store();
  if (name == "s3") inner = remote_stores::fake_s3_store();
  if (name == "azurite") inner = remote_stores::azurite_store();
  if (name == "gcs") inner = remote_stores::gcs_store();
  return object_store::PrefixStore::make(inner, object_store::Path::parse(remote_stores::unique_prefix()));
}

}  // namespace conformance
