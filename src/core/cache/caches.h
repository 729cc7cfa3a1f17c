#pragma once

// The process-wide in-memory caches. Each is created on first use with its bound
// read from the environment at that moment, and lives until the process ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cache/cache.h"

namespace vedirivire::core::metadata {
struct Manifest;
struct ManifestListEntry;
}  // namespace vedirivire::core::metadata

namespace vedirivire::core::cache {

// The caches of the process. The ones whose values belong to other modules are
// built by those modules from `cache_options`.
enum class CacheId {
  Byte,
  Block,
  Index,
  HnswIvf,
  Manifest,
  CsrGraph,
  BloomFilter,
  ParquetMeta,
  Analyzer,
  ManifestList,
  SmallObject,
  InvertedIndex,
  LatestVersion,
  EqualityDelete,
  MergedDeletes,
  DeleteFile,
  DecodedColumn,
};

// Bound and expiry of one cache as the environment gives them now.
struct CacheSettings {
  // Entries for a count-bounded cache, KiB for a weighted one.
  std::uint64_t capacity = 0;
  bool weighted = false;
  std::optional<std::chrono::seconds> time_to_live;
  std::optional<std::chrono::seconds> time_to_idle;
  // The information event written when the cache is created, if it has one.
  std::optional<std::string> creation_message;
};

// ROZU_CACHE_GB / ROZU_BLOCK_CACHE_GB / ROZU_COLUMN_CACHE_GB as whole gigabytes: unset, not UTF-8 or not an
// unsigned decimal (optional "+") gives 1.
std::uint64_t gigabyte_setting(const char* name);
CacheSettings cache_settings(CacheId id);

// The name a cache is listed under (::cache::cache_fills), in snake case.
const char* cache_name(CacheId id);

// Writes the creation message of a cache, when it has one.
void log_cache_creation(const CacheSettings& settings);

// Bytes to a cache weight: KiB rounded up, at least 1 and at most 2^32 - 1. An entry
// smaller than a KiB (with its key and bookkeeping) weighs one: weighing nothing, a
// cache of many small entries would have no bound.
std::uint64_t weight_kib(std::uint64_t bytes);

// Removes the expired entries of every named cache and hands the heap's free pages
// back to the kernel: what leaves a cache is freed, but the allocator keeps it,
// spread over its arenas, until told. Writers call it once a minute at most, after
// a commit.
void sweep_caches();

// The clock every process-wide cache reads. Tests replace it to move time; the
// caches follow whichever clock is installed.
std::shared_ptr<const ::cache::Clock> cache_clock();
void set_cache_clock(std::shared_ptr<const ::cache::Clock> clock);

// Options for building the cache `id`, writing its creation message. `weight_bytes`
// gives the byte size of a value of a weighted cache.
template <class V>
typename ::cache::Cache<std::string, V>::Options cache_options(
    CacheId id, std::function<std::uint64_t(const V&)> weight_bytes = {}) {
  CacheSettings s = cache_settings(id);
  log_cache_creation(s);
  typename ::cache::Cache<std::string, V>::Options o;
  o.max_capacity = s.capacity;
  if (s.weighted && weight_bytes) {
    o.weigher = [w = std::move(weight_bytes)](const std::string&, const V& v) { return weight_kib(w(v)); };
  }
  if (s.time_to_live) o.time_to_live = *s.time_to_live;
  if (s.time_to_idle) o.time_to_idle = *s.time_to_idle;
  o.clock = cache_clock();
  o.name = cache_name(id);
  return o;
}

// The caches of index data register here, so that the entries of dropped index
// files can be taken out of every one of them.
using IndexKeyMatch = std::function<bool(const std::string& key)>;
void register_index_cache(std::function<void(const IndexKeyMatch&)> purge);
template <class V>
void register_index_cache(::cache::Cache<std::string, V>& c) {
  register_index_cache([&c](const IndexKeyMatch& matches) {
    c.invalidate_if([&matches](const std::string& key, const V&) { return matches(key); });
  });
}
// Removes the entries whose key `matches` from every registered index cache (the
// inverted-index, bitmap, vector-index, analyzer and index-byte caches).
void purge_index_entries(const IndexKeyMatch& matches);

using ManifestPtr = std::shared_ptr<const metadata::Manifest>;
using ManifestListPtr = std::shared_ptr<const std::vector<metadata::ManifestListEntry>>;
using BytesPtr = std::shared_ptr<const std::string>;

// The newest manifest version number per table (500 entries, live 2 s).
::cache::Cache<std::string, std::uint64_t>& latest_version_cache();
// Parsed manifest versions and manifest files (1000 entries, live 5 s).
::cache::Cache<std::string, ManifestPtr>& manifest_cache();
// Manifest lists (1000 entries, live 3600 s).
::cache::Cache<std::string, ManifestListPtr>& manifest_list_cache();
// Whole index files (weighted, idle 1800 s).
::cache::Cache<std::string, BytesPtr>& byte_cache();
// Whole small objects of a table's store (weighted, idle 1800 s).
::cache::Cache<std::string, BytesPtr>& small_object_cache();
// The analyzer name an inverted index was built with (10000 entries, idle 900 s).
::cache::Cache<std::string, std::string>& analyzer_cache();

}  // namespace vedirivire::core::cache
