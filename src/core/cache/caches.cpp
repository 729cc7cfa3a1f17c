#include "core/cache/caches.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/env.h"
#include "core/metadata/manifest.h"
#include "core/metadata/manifest_list.h"
#include "platform/base/log.h"
#include "platform/runtime/memory.h"

namespace vedirivire::core::cache {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = 1073741824ull;
constexpr std::uint64_t kMiB = 1048576ull;
constexpr std::uint64_t kHalfGiB = 536870912ull;
constexpr const char* kTarget = "zirodovodora::core::cache";

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

CacheSettings entries(std::uint64_t n, std::optional<std::chrono::seconds> ttl,
                      std::optional<std::chrono::seconds> tti) {
  return CacheSettings{n, false, ttl, tti, std::nullopt};
}

// A clock that reads whichever clock is installed, so caches built before a test
// swaps the clock follow it.
class ForwardingClock final : public ::cache::Clock {
 public:
  ::cache::Instant now() const override {
    std::shared_ptr<const ::cache::Clock> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    return target->now();
  }
  void set(std::shared_ptr<const ::cache::Clock> c) {
    std::lock_guard lock(mutex_);
    target_ = std::move(c);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ::cache::Clock> target_ = ::cache::system_clock();
};

const std::shared_ptr<ForwardingClock>& forwarding_clock() {
  static const std::shared_ptr<ForwardingClock> clock = std::make_shared<ForwardingClock>();
  return clock;
}

}  // namespace

std::uint64_t gigabyte_setting(const char* name) {
  std::string text = env::var(name).value_or("1");
  return env::parse_unsigned(text).value_or(1);
}

std::uint64_t weight_kib(std::uint64_t bytes) {
  return std::clamp<std::uint64_t>(bytes / 1024 + (bytes % 1024 != 0), 1, 4294967295ull);
}

CacheSettings cache_settings(CacheId id) {
  using std::chrono::seconds;
  switch (id) {
    case CacheId::Byte:
    case CacheId::SmallObject: {
      std::uint64_t bytes = std::min(saturating_mul(gigabyte_setting("ROZU_CACHE_GB"), kGiB) / 10, kHalfGiB);
      CacheSettings s{bytes / 1024, true, std::nullopt, seconds(1800), std::nullopt};
      if (id == CacheId::Byte)
        s.creation_message = fmt::format("Initializing Byte Cache with {} MB limit", bytes / kMiB);
      return s;
    }
    case CacheId::CsrGraph:
    case CacheId::InvertedIndex: {
      std::uint64_t bytes = saturating_mul(gigabyte_setting("ROZU_CACHE_GB"), kGiB) / 4;
      const char* name = id == CacheId::CsrGraph ? "CSR Graph" : "Inverted Index";
      return CacheSettings{bytes / 1024, true, std::nullopt, seconds(900),
                           fmt::format("Initializing {} Cache with {} MB limit", name, bytes / kMiB)};
    }
    case CacheId::HnswIvf: {
      std::uint64_t g = gigabyte_setting("ROZU_CACHE_GB");
      return CacheSettings{saturating_mul(g, kMiB), true, std::nullopt, seconds(900),
                           fmt::format("Initializing HNSW-IVF Cache with {} GB limit", g)};
    }
    case CacheId::Block: {
      std::uint64_t g = gigabyte_setting("ROZU_BLOCK_CACHE_GB");
      return CacheSettings{saturating_mul(g, kMiB), true, std::nullopt, seconds(900),
                           fmt::format("Initializing Block Cache with {} GB limit", g)};
    }
    case CacheId::DecodedColumn: {
      // Half of the cache budget unless set on its own; 0 turns it off.
      std::uint64_t bytes = env::var("ROZU_COLUMN_CACHE_GB")
                                ? saturating_mul(gigabyte_setting("ROZU_COLUMN_CACHE_GB"), kGiB)
                                : saturating_mul(gigabyte_setting("ROZU_CACHE_GB"), kGiB) / 2;
      return CacheSettings{bytes / 1024, true, std::nullopt, seconds(900),
                           fmt::format("Initializing Decoded Column Cache with {} MB limit", bytes / kMiB)};
    }
    case CacheId::Index:
      return entries(10000, std::nullopt, seconds(300));
    case CacheId::Manifest:
      return entries(1000, seconds(5), std::nullopt);
    case CacheId::BloomFilter:
      return entries(2048, std::nullopt, seconds(1800));
    case CacheId::ParquetMeta:
      return entries(1000, std::nullopt, seconds(1800));
    case CacheId::Analyzer:
      return entries(10000, std::nullopt, seconds(900));
    case CacheId::ManifestList:
      return entries(1000, seconds(3600), std::nullopt);
    case CacheId::LatestVersion:
      return entries(500, seconds(2), std::nullopt);
    case CacheId::EqualityDelete:
    case CacheId::MergedDeletes:
    case CacheId::DeleteFile:
      return entries(50000, std::nullopt, seconds(600));
  }
  return entries(0, std::nullopt, std::nullopt);
}

const char* cache_name(CacheId id) {
  switch (id) {
    case CacheId::Byte:
      return "byte";
    case CacheId::Block:
      return "block";
    case CacheId::Index:
      return "index";
    case CacheId::HnswIvf:
      return "hnsw_ivf";
    case CacheId::Manifest:
      return "manifest";
    case CacheId::CsrGraph:
      return "csr_graph";
    case CacheId::BloomFilter:
      return "bloom_filter";
    case CacheId::ParquetMeta:
      return "parquet_meta";
    case CacheId::Analyzer:
      return "analyzer";
    case CacheId::ManifestList:
      return "manifest_list";
    case CacheId::SmallObject:
      return "small_object";
    case CacheId::InvertedIndex:
      return "inverted_index";
    case CacheId::LatestVersion:
      return "latest_version";
    case CacheId::EqualityDelete:
      return "equality_delete";
    case CacheId::MergedDeletes:
      return "merged_deletes";
    case CacheId::DeleteFile:
      return "delete_file";
    case CacheId::DecodedColumn:
      return "decoded_column";
  }
  return "cache";
}

void log_cache_creation(const CacheSettings& settings) {
  if (settings.creation_message) base::log::info(kTarget, "{}", *settings.creation_message);
}

void sweep_caches() {
  ::cache::remove_expired_entries();
  rt::release_free_heap();
}

std::shared_ptr<const ::cache::Clock> cache_clock() { return forwarding_clock(); }

void set_cache_clock(std::shared_ptr<const ::cache::Clock> clock) {
  forwarding_clock()->set(clock ? std::move(clock) : ::cache::system_clock());
}

// The process-wide caches are never destroyed: background tasks may still use them
// while the process exits.
::cache::Cache<std::string, std::uint64_t>& latest_version_cache() {
  static ::cache::Cache<std::string, std::uint64_t>& c = *new ::cache::Cache<std::string, std::uint64_t>(cache_options<std::uint64_t>(CacheId::LatestVersion));
  return c;
}

::cache::Cache<std::string, ManifestPtr>& manifest_cache() {
  static ::cache::Cache<std::string, ManifestPtr>& c = *new ::cache::Cache<std::string, ManifestPtr>(cache_options<ManifestPtr>(CacheId::Manifest));
  return c;
}

::cache::Cache<std::string, ManifestListPtr>& manifest_list_cache() {
  static ::cache::Cache<std::string, ManifestListPtr>& c = *new ::cache::Cache<std::string, ManifestListPtr>(cache_options<ManifestListPtr>(CacheId::ManifestList));
  return c;
}

namespace {
struct IndexCaches {
  std::mutex mutex;
  std::vector<std::function<void(const IndexKeyMatch&)>> purges;
};
IndexCaches& index_caches() {
  static IndexCaches& caches = *new IndexCaches;
  return caches;
}
}  // namespace

void register_index_cache(std::function<void(const IndexKeyMatch&)> purge) {
  auto& caches = index_caches();
  std::lock_guard lock(caches.mutex);
  caches.purges.push_back(std::move(purge));
}

void purge_index_entries(const IndexKeyMatch& matches) {
  std::vector<std::function<void(const IndexKeyMatch&)>> purges;
  {
    auto& caches = index_caches();
    std::lock_guard lock(caches.mutex);
    purges = caches.purges;
  }
  for (const auto& purge : purges) purge(matches);
}

::cache::Cache<std::string, BytesPtr>& byte_cache() {
  static ::cache::Cache<std::string, BytesPtr>& c = [] () -> ::cache::Cache<std::string, BytesPtr>& {
    auto& made = *new ::cache::Cache<std::string, BytesPtr>(
        cache_options<BytesPtr>(CacheId::Byte, [](const BytesPtr& b) -> std::uint64_t { return b ? b->size() : 0; }));
    register_index_cache(made);
    return made;
  }();
  return c;
}

::cache::Cache<std::string, BytesPtr>& small_object_cache() {
  static ::cache::Cache<std::string, BytesPtr>& c = *new ::cache::Cache<std::string, BytesPtr>(cache_options<BytesPtr>(
      CacheId::SmallObject, [](const BytesPtr& b) -> std::uint64_t { return b ? b->size() : 0; }));
  return c;
}

::cache::Cache<std::string, std::string>& analyzer_cache() {
  static ::cache::Cache<std::string, std::string>& c = [] () -> ::cache::Cache<std::string, std::string>& {
    auto& made = *new ::cache::Cache<std::string, std::string>(cache_options<std::string>(CacheId::Analyzer));
    register_index_cache(made);
    return made;
  }();
  return c;
}

}  // namespace vedirivire::core::cache
