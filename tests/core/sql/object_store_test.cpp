// Object stores from locations, and the guard against request forgery.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/manifest/manager/manager.h"
#include "core/table/handle/store.h"
#include "platform/base/error.h"
#include "platform/base/net.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/from_location.h"
#include "platform/object_store/object_store.h"
#include "support/scoped_env.h"

namespace {

using object_store::from_location;
using object_store::ssrf_guard;

std::string error_of(const std::string& location) {
  try {
    from_location(location);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "<built>";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(SsrfGuard, RefusesInternalAddressesByDefault) {
  test_support::ScopedEnv guard("ROZU_SSRF_GUARD", std::nullopt);
  const std::vector<std::string> refused = {
      "http://10.1.2.3/data",       "http://172.31.0.1/x",          "https://192.168.0.10/x",
      "http://127.0.0.1:8080/x",    "http://0.0.0.0/x",             "http://169.254.169.254/latest/meta-data",
      "http://[::1]/x",             "http://[::]/x",                "http://[fe80::1]/x",
      "http://[fd12:3456::1]/x",    "http://[::ffff:127.0.0.1]/x",  "http://[::ffff:10.0.0.1]/x",
      "http://localhost/x",         "http://LOCALHOST:9000/x",      "http://api.localhost/x",
      "http://user@127.0.0.1/x",    "s3://localhost/bucket-path",   "s3://10.0.0.1/x",
      "gs://[::1]/x",
  };
  for (const auto& uri : refused) EXPECT_TRUE(starts_with(error_of(uri), "SSRF guard: ")) << uri << ": " << error_of(uri);
  // Public addresses pass the guard (the stores are built without any request).
  for (const std::string uri : {"http://172.32.0.1/x", "http://100.64.0.1/x", "http://[2001:db8::1]/x",
                                "https://8.8.8.8/x"}) {
    EXPECT_NO_THROW(ssrf_guard(uri)) << uri;
  }
  // A name that resolves to this machine is refused like the address itself.
  if (!base::net::resolve_host("ip6-localhost").empty()) {
    EXPECT_TRUE(starts_with(error_of("http://ip6-localhost/x"), "SSRF guard: ")) << error_of("http://ip6-localhost/x");
  }
}

TEST(SsrfGuard, SettingSelectsTheGuard) {
  base::TempDir dir = base::TempDir::create("vv-store-");
  {
    test_support::ScopedEnv guard("ROZU_SSRF_GUARD", "0");
    EXPECT_EQ(error_of("http://127.0.0.1:9/x"), "<built>");
  }
  {
    // Strict: the endpoints of the environment are checked for every location.
    test_support::ScopedEnv guard("ROZU_SSRF_GUARD", "true");
    test_support::ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://localhost:9000");
    EXPECT_TRUE(starts_with(error_of(dir.path().string()), "SSRF guard: AWS_ENDPOINT_URL")) << error_of(dir.path().string());
  }
  {
    // By default the environment's endpoints are the operator's and are not checked.
    test_support::ScopedEnv guard("ROZU_SSRF_GUARD", std::nullopt);
    test_support::ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://localhost:9000");
    EXPECT_EQ(error_of(dir.path().string()), "<built>");
  }
}

TEST(ObjectStoreFromUri, KindsOfLocation) {
  test_support::ScopedEnv guard("ROZU_SSRF_GUARD", std::nullopt);
  base::TempDir dir = base::TempDir::create("vv-store-");
  EXPECT_EQ(error_of("ftp://host/x"), "Unsupported scheme: ftp");
  EXPECT_EQ(error_of("abfss://c/x"), "Unsupported scheme: abfss");
  EXPECT_EQ(error_of("s3:///x"), "Missing bucket in S3 URI");
  EXPECT_EQ(error_of("gs:///x"), "Missing bucket in GCS URI");
  EXPECT_EQ(error_of("az:///x"), "Missing container in Azure URI");
  EXPECT_EQ(error_of("://x"), "Invalid URI");

  auto a = from_location("memory://store-test-x");
  EXPECT_EQ(a, from_location("memory://store-test-x"));
  EXPECT_NE(a, from_location("memory://store-test-y"));

  // file:// and a plain path name the same directory, created with its parents.
  auto nested = dir.path() / "a" / "b";
  auto s1 = from_location("file://" + nested.string());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  s1->put(object_store::Path::parse("k"), object_store::Bytes(std::string("v")));
  auto s2 = from_location(nested.string());
  EXPECT_EQ(s2->get(object_store::Path::parse("k")).bytes().to_string(), "v");

  auto [manager, store] = vedirivire::core::storage::uri_to_object_path("memory://store-test-x/");
  EXPECT_EQ(store, a);
  EXPECT_EQ(manager->table_uri(), "memory://store-test-x");

  // The table layer builds remote stores itself: no SQL session has to exist first
  // (the store is built without a request).
  auto [remote_manager, remote] = vedirivire::core::storage::uri_to_object_path("s3://bucket/wh/t1");
  EXPECT_NE(remote, nullptr);
  EXPECT_EQ(remote_manager->table_uri(), "s3://bucket/wh/t1");
}

}  // namespace
