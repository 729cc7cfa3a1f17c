#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/object_store/object_store.h"
#include "platform/object_store/remote.h"
#include "platform/object_store/sigv4.h"

namespace object_store {

// Amazon S3 and stores that speak its REST protocol, with AWS Signature Version 4.
struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // Another service's address ("http://127.0.0.1:9000"); AWS's own otherwise.
  std::optional<std::string> endpoint;
  // Empty keys send unsigned requests (public buckets).
  sigv4::Credentials credentials;
  bool allow_http = false;
  // Bucket in the host name; off puts it in the path ("path-style").
  bool virtual_hosted_style = true;
  bool skip_signature = false;
  remote::RetryConfig retry;
};

// Where an S3 store sends a request for `key`: base + path_prefix + "/" + key, with
// `host` the Host header it signs (no default port, no user information). The path
// of the endpoint ("http://proxy:8080/s3") leads every request path, and is signed
// with it.
struct S3Endpoint {
  std::string base;
  std::string host;
  std::string path_prefix;
};
S3Endpoint s3_endpoint(std::string_view endpoint, std::string_view bucket, bool virtual_hosted_style);

class AmazonS3Builder {
 public:
  // Reads AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION
  // (else AWS_DEFAULT_REGION), AWS_ENDPOINT_URL (else AWS_ENDPOINT), AWS_ALLOW_HTTP,
  // AWS_VIRTUAL_HOSTED_STYLE_REQUEST and AWS_SKIP_SIGNATURE ("true"/"1" switch on).
  static AmazonS3Builder from_env();

  AmazonS3Builder& with_bucket(std::string bucket);
  AmazonS3Builder& with_region(std::string region);
  AmazonS3Builder& with_endpoint(std::string endpoint);
  AmazonS3Builder& with_allow_http(bool allow);
  AmazonS3Builder& with_virtual_hosted_style(bool on);
  AmazonS3Builder& with_credentials(sigv4::Credentials credentials);
  AmazonS3Builder& with_retry(remote::RetryConfig retry);

  // Fails with a generic store error when no bucket is set, or when the endpoint is
  // plain HTTP and plain HTTP is not allowed.
  std::shared_ptr<ObjectStore> build() const;

  const S3Config& config() const { return config_; }

 private:
  S3Config config_;
};

}  // namespace object_store
