#include "platform/object_store/from_location.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/location.h"
#include "platform/base/net.h"
#include "platform/object_store/azure.h"
#include "platform/object_store/gcs.h"
#include "platform/object_store/http_store.h"
#include "platform/object_store/local.h"
#include "platform/object_store/memory.h"
#include "platform/object_store/path.h"
#include "platform/object_store/prefix.h"
#include "platform/object_store/s3.h"

namespace object_store {
namespace {

std::string lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets and port; may be empty
  std::string path;    // from the first '/' after the authority
};

Url parse_url(std::string_view text) {
  auto invalid = [&](std::string why) -> Url {
    throw base::Error(fmt::format("{}: {}", why, text)).add_context("Invalid URI");
  };
  base::Location loc(text);
  if (!loc.has_scheme() || loc.scheme().empty()) invalid("missing scheme");
  if (!loc.has_valid_scheme()) invalid("invalid scheme");
  auto host = loc.host();
  if (!host) invalid("invalid host");
  return Url{loc.scheme_lower(), std::string(*host), std::string(loc.path())};
}

enum class GuardMode { Off, Location, Strict };

GuardMode guard_mode() {
  const char* v = std::getenv("ROZU_SSRF_GUARD");
  if (!v) return GuardMode::Location;
  std::string value = lower(v);
  if (value == "1" || value == "true" || value == "yes") return GuardMode::Strict;
  if (value == "0" || value == "false" || value == "no" || value == "off") return GuardMode::Off;
  return GuardMode::Location;
}

bool refused_v4(const std::uint8_t* b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

void check_address(const base::net::IpAddress& ip, const std::string& text) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    if (refused_v4(b.data())) {
      base::fail("SSRF guard: private/loopback/link-local IPv4 address {} is not allowed in external URIs", text);
    }
    return;
  }
  bool zero10 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  bool mapped = zero10 && b[10] == 0xFF && b[11] == 0xFF;
  bool compatible = zero10 && b[10] == 0 && b[11] == 0;  // ::a.b.c.d, :: and ::1 among them
  bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  bool unique_local = (b[0] & 0xFE) == 0xFC;
  if (link_local || unique_local || compatible || (mapped && refused_v4(b.data() + 12))) {
    base::fail("SSRF guard: loopback/private/link-local IPv6 address {} is not allowed in external URIs", text);
  }
}

std::shared_ptr<ObjectStore> with_prefix(std::shared_ptr<ObjectStore> store,
                                                       const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto part = p.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (parts.empty()) return store;
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return PrefixStore::make(std::move(store), Path::parse(joined));
}

template <class F>
std::shared_ptr<ObjectStore> build(const char* what, F&& f) {
  try {
    return f();
  } catch (const base::Error& e) {
    throw base::Error(e).add_context(what);
  }
}

// The in-memory stores by name; they live as long as the process.
std::shared_ptr<ObjectStore> memory_store(std::string_view location) {
  static std::mutex lock;
  static auto& stores = *new std::map<std::string, std::shared_ptr<InMemory>>();
  std::string key(location);
  while (key.size() > std::string_view("memory://").size() && key.back() == '/') key.pop_back();
  std::lock_guard l(lock);
  auto& store = stores[key];
  if (!store) store = InMemory::make();
  return store;
}

std::shared_ptr<ObjectStore> local_store(std::string_view path) {
  std::filesystem::path dir = path.empty() ? std::filesystem::path(".") : std::filesystem::path(path);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    // Each directory made has its entry synced with the first commit's version file.
    ec = make_directories(dir);
    if (ec) {
      throw base::Error::from(base::IoError::from_errno(ec.value())).add_context("Failed to create local directory");
    }
  }
  return LocalFileSystem::make(dir);
}

}  // namespace

void ssrf_guard(const std::string& uri) {
  Url url = parse_url(uri);
  std::string host = lower(url.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return;
  if (host == "localhost" || host.ends_with(".localhost")) {
    base::fail("SSRF guard: host '{}' is not allowed in external URIs", host);
  }
  if (auto ip = base::net::parse_ip(host)) return check_address(*ip, host);
  // A bucket or container name is not a network host; a web host is contacted, so
  // what its name resolves to is checked too.
  if (url.scheme != "http" && url.scheme != "https") return;
  auto addresses = base::net::resolve_host(host);
  if (addresses.empty()) base::fail("SSRF guard: host '{}' cannot be resolved", host);
  for (const auto& a : addresses) {
    if (auto ip = base::net::parse_ip(a)) check_address(*ip, fmt::format("{} (of host '{}')", a, host));
  }
}

void guard_external_location(const std::string& uri) {
  const bool remote = base::is_remote_location(uri) && !uri.starts_with("memory://");
  if (remote && guard_mode() != GuardMode::Off) ssrf_guard(uri);
}

std::shared_ptr<ObjectStore> from_location(const std::string& location) {
  constexpr std::string_view kFile = "file://";
  constexpr std::string_view kMemory = "memory://";
  auto mode = guard_mode();
  guard_external_location(location);
  if (mode == GuardMode::Strict) {
    for (const char* name : {"AWS_ENDPOINT_URL", "AZURE_STORAGE_ENDPOINT", "AZURE_ENDPOINT", "GOOGLE_STORAGE_ENDPOINT",
                             "GOOGLE_ENDPOINT", "GCS_ENDPOINT"}) {
      const char* value = std::getenv(name);
      if (!value || !base::has_scheme(value)) continue;
      try {
        ssrf_guard(value);
      } catch (const base::Error& e) {
        throw base::Error(e).add_context(fmt::format("SSRF guard: {}", name));
      }
    }
  }
  if (location.starts_with(kMemory)) return memory_store(location);
  if (location.starts_with('/') || base::Location(location).is_local()) {
    std::string_view path = location;
    if (path.starts_with(kFile)) path.remove_prefix(kFile.size());
    return local_store(path);
  }
  Url url = parse_url(location);
  if (url.scheme == "s3" || url.scheme == "s3a") {
    if (url.host.empty()) base::fail("Missing bucket in S3 URI");
    auto store = build("Failed to build S3 store", [&] {
      auto builder = AmazonS3Builder::from_env();
      builder.with_bucket(url.host);
      if (const char* endpoint = std::getenv("AWS_ENDPOINT_URL")) {
        builder.with_endpoint(endpoint).with_allow_http(true).with_virtual_hosted_style(false);
      }
      return builder.build();
    });
    return with_prefix(std::move(store), url.path);
  }
  if (url.scheme == "az" || url.scheme == "abfs") {
    if (url.host.empty()) base::fail("Missing container in Azure URI");
    auto store = build("Failed to build Azure store", [&] {
      return MicrosoftAzureBuilder::from_env().with_container(url.host).build();
    });
    return with_prefix(std::move(store), url.path);
  }
  if (url.scheme == "gs" || url.scheme == "gcs") {
    if (url.host.empty()) base::fail("Missing bucket in GCS URI");
    auto store = build("Failed to build GCS store", [&] {
      return GoogleCloudStorageBuilder::from_env().with_bucket(url.host).build();
    });
    return with_prefix(std::move(store), url.path);
  }
  if (url.scheme == "http" || url.scheme == "https") {
    return build("Failed to build HTTP store", [&] { return HttpBuilder().with_url(location).build(); });
  }
  base::fail("Unsupported scheme: {}", url.scheme);
}

}  // namespace object_store
