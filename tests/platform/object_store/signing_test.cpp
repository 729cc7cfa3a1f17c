// Request signing and the small pieces every HTTP store shares.

#include <gtest/gtest.h>

#include "platform/base/hex.h"
#include "platform/object_store/azure.h"
#include "platform/object_store/gcs.h"
#include "platform/object_store/remote.h"
#include "platform/object_store/s3.h"
#include "platform/object_store/sigv4.h"

namespace {

using namespace object_store;

std::string hex(const std::string& raw) {
  return base::to_hex(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

// AWS's published example of a signed S3 GET with a range (documentation facts).
TEST(SigV4, S3GetObjectExample) {
  sigv4::SignInput input;
  input.method = "GET";
  input.canonical_uri = "/test.txt";
  input.payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  input.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Range", "bytes=0-9"},
                   {"x-amz-content-sha256", input.payload_hash},
                   {"x-amz-date", "20130524T000000Z"}};
  sigv4::Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  std::string signed_headers;
  std::string request = sigv4::canonical_request(input, &signed_headers);
  EXPECT_EQ(signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string auth = sigv4::authorization(input, credentials, "20130524T000000Z", "us-east-1", "s3");
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, DerivedSigningKeyExample) {
  EXPECT_EQ(hex(sigv4::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4, CanonicalFormsOfQueriesAndHeaders) {
  // Query parameters sorted after encoding, every reserved byte encoded; header
  // values trimmed with inner blank runs folded; repeated headers joined by commas.
  EXPECT_EQ(sigv4::canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x+y="}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%20b%2Fc");
  EXPECT_EQ(sigv4::canonical_query({{"uploads", ""}}), "uploads=");
  sigv4::SignInput input;
  input.method = "GET";
  input.canonical_uri = "/";
  input.payload_hash = "UNSIGNED-PAYLOAD";
  input.headers = {{"My-Header1", "  value1   with  spaces "}, {"host", "example.amazonaws.com"}, {"my-header1", "b"}};
  std::string names;
  EXPECT_EQ(sigv4::canonical_request(input, &names),
            "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1 with spaces,b\n\nhost;my-header1\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(sigv4::amz_date(remote::from_unix_seconds(1369353600)), "20130524T000000Z");
}

TEST(AzureSharedKey, StringToSignHasTheDocumentedLayout) {
  std::string s = azure_string_to_sign(
      "PUT",
      {{"x-ms-version", "2021-08-06"}, {"Content-Length", "11"}, {"x-ms-date", "Fri, 26 Jun 2015 23:39:12 GMT"},
       {"If-None-Match", "*"}, {"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "text/plain"}},
      "myaccount", "/mycontainer/dir/a%20b", {{"timeout", "20"}, {"comp", "block"}, {"blockid", "MDA="}});
  EXPECT_EQ(s,
            "PUT\n\n\n11\n\ntext/plain\n\n\n\n*\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Fri, 26 Jun 2015 23:39:12 GMT\nx-ms-version:2021-08-06\n"
            "/myaccount/mycontainer/dir/a%20b\nblockid:MDA=\ncomp:block\ntimeout:20");
  // A zero length is signed as an empty field.
  EXPECT_TRUE(azure_string_to_sign("PUT", {{"Content-Length", "0"}}, "a", "/c", {}).starts_with("PUT\n\n\n\n"));
}

TEST(RemoteHelpers, EncodingDatesRangesAndBase64) {
  EXPECT_EQ(remote::percent_encode("a b/%2E%2E/ü~", true), "a%20b/%252E%252E/%C3%BC~");
  EXPECT_EQ(remote::percent_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(remote::percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  auto t = remote::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(remote::format_http_date(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
  auto r = remote::parse_rfc3339("1994-11-06T08:49:37.250Z");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*r - *t).count(), 250);
  auto offset = remote::parse_rfc3339("1994-11-06T10:49:37+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, *t);
  EXPECT_FALSE(remote::parse_http_date("yesterday"));
  EXPECT_EQ(remote::range_header(GetRange::bounded(2, 5)), "bytes=2-4");
  EXPECT_EQ(remote::range_header(GetRange::offset(7)), "bytes=7-");
  EXPECT_EQ(remote::range_header(GetRange::suffix(3)), "bytes=-3");
  http::Headers h;
  h.add("Content-Range", "bytes 2-4/10");
  std::uint64_t total = 0;
  EXPECT_EQ(remote::content_range(h, 3, &total), (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
  EXPECT_EQ(total, 10u);
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff", 2)}) {
    EXPECT_EQ(remote::base64_decode(remote::base64_encode(s)), s);
  }
  EXPECT_ANY_THROW(remote::base64_decode("abc"));
  remote::BufferedParts parts(4);
  EXPECT_TRUE(parts.add("ab").empty());
  EXPECT_EQ(parts.add("cdefghij"), (std::vector<std::string>{"abcd", "efgh"}));
  EXPECT_EQ(parts.take_rest(), "ij");
}

TEST(RemoteHelpers, StatusesMapToStoreErrorKinds) {
  struct Case {
    long status;
    bool create;
    ErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{{404, false, ErrorKind::NotFound},
                                         {412, false, ErrorKind::Precondition},
                                         {412, true, ErrorKind::AlreadyExists},
                                         {409, true, ErrorKind::AlreadyExists},
                                         {304, false, ErrorKind::NotModified},
                                         {401, false, ErrorKind::Unauthenticated},
                                         {403, false, ErrorKind::PermissionDenied},
                                         {500, false, ErrorKind::Generic}}) {
    http::Response response;
    response.status = c.status;
    response.body = "<Error><Code>X</Code></Error>";
    try {
      remote::raise_status("S3", "t/x", response, c.create);
      ADD_FAILURE();
    } catch (const base::Error& e) {
      EXPECT_EQ(error_kind(e), c.kind) << c.status;
    }
  }
}

TEST(S3Endpoints, SplitIntoBaseSignedHostAndPathPrefix) {
  struct Case {
    const char* endpoint;
    bool virtual_hosted;
    const char* base;
    const char* host;
    const char* prefix;
  };
  const Case cases[] = {
      {"https://s3.eu-west-1.amazonaws.com", true, "https://b.s3.eu-west-1.amazonaws.com",
       "b.s3.eu-west-1.amazonaws.com", ""},
      {"http://127.0.0.1:9000", false, "http://127.0.0.1:9000", "127.0.0.1:9000", "/b"},
      {"http://127.0.0.1:9000/", false, "http://127.0.0.1:9000", "127.0.0.1:9000", "/b"},
      // Default ports stay in the URL but not in the signed Host header.
      {"https://minio.test:443", false, "https://minio.test:443", "minio.test", "/b"},
      {"http://minio.test:80", true, "http://b.minio.test:80", "b.minio.test", ""},
      {"http://minio.test:8080", true, "http://b.minio.test:8080", "b.minio.test:8080", ""},
      // An endpoint's path leads every request path; it is no part of the host.
      {"http://proxy.test:8080/s3/", false, "http://proxy.test:8080", "proxy.test:8080", "/s3/b"},
      {"https://proxy.test/a/s3", true, "https://b.proxy.test", "b.proxy.test", "/a/s3"},
      // User information is never sent as the host.
      {"http://user:secret@127.0.0.1:9000", false, "http://127.0.0.1:9000", "127.0.0.1:9000", "/b"},
      {"http://[::1]:9000", false, "http://[::1]:9000", "[::1]:9000", "/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    S3Endpoint e = s3_endpoint(c.endpoint, "b", c.virtual_hosted);
    EXPECT_EQ(e.base, c.base);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.path_prefix, c.prefix);
  }
  // A path-style bucket name is one encoded path segment.
  EXPECT_EQ(s3_endpoint("http://h", "my bucket", false).path_prefix, "/my%20bucket");
}

TEST(Builders, RefuseIncompleteOrUnsafeSettingsWithoutShowingSecrets) {
  EXPECT_ANY_THROW(AmazonS3Builder().build());
  EXPECT_ANY_THROW(AmazonS3Builder().with_bucket("b").with_endpoint("http://127.0.0.1:1").build());
  EXPECT_NO_THROW(AmazonS3Builder().with_bucket("b").with_endpoint("http://127.0.0.1:1").with_allow_http(true).build());
  EXPECT_ANY_THROW(MicrosoftAzureBuilder().with_account("a").build());
  // Endpoints are URLs with a scheme, plain HTTP only where allowed, for S3 and Azure
  // alike (an Azure endpoint without a scheme used to give broken request URLs).
  for (const char* endpoint : {"127.0.0.1:10000/acct", "http://127.0.0.1:10000/acct"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_ANY_THROW(AmazonS3Builder().with_bucket("b").with_endpoint(endpoint).build());
    EXPECT_ANY_THROW(MicrosoftAzureBuilder().with_account("a").with_container("c").with_endpoint(endpoint).build());
  }
  EXPECT_NO_THROW(MicrosoftAzureBuilder()
                      .with_account("a")
                      .with_container("c")
                      .with_endpoint("http://127.0.0.1:10000/acct")
                      .with_allow_http(true)
                      .build());
  try {
    MicrosoftAzureBuilder().with_account("a").with_container("c").with_access_key("not*base64secret").build();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
  try {
    GoogleCloudStorageBuilder().with_bucket("b").with_service_account_key(R"({"client_email":"x"})").build();
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("private_key"), std::string::npos) << e.what();
  }
}

}  // namespace
