#include "core/cache/caches.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cache/counted_cache.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::cache {
namespace {

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CacheSettingsTest, SizesFromTheGigabyteSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t byte_kib;
    const char* byte_message;
    std::uint64_t csr_kib;
    std::uint64_t hnsw_kib;
  } cases[] = {
      {nullptr, 104857, "Initializing Byte Cache with 102 MB limit", 262144, 1048576},
      {"2", 209715, "Initializing Byte Cache with 204 MB limit", 524288, 2097152},
      {"+2", 209715, "Initializing Byte Cache with 204 MB limit", 524288, 2097152},
      {"002", 209715, "Initializing Byte Cache with 204 MB limit", 524288, 2097152},
      {"0.5", 104857, "Initializing Byte Cache with 102 MB limit", 262144, 1048576},
      {"1GB", 104857, "Initializing Byte Cache with 102 MB limit", 262144, 1048576},
      {" 2", 104857, "Initializing Byte Cache with 102 MB limit", 262144, 1048576},
      {"-2", 104857, "Initializing Byte Cache with 102 MB limit", 262144, 1048576},
      {"+", 104857, "Initializing Byte Cache with 102 MB limit", 262144, 1048576},
      {"", 104857, "Initializing Byte Cache with 102 MB limit", 262144, 1048576},
      {"0", 0, "Initializing Byte Cache with 0 MB limit", 0, 0},
      {"5", 524288, "Initializing Byte Cache with 512 MB limit", 1310720, 5242880},
      {"6", 524288, "Initializing Byte Cache with 512 MB limit", 1572864, 6291456},
      {"18446744073709551615", 524288, "Initializing Byte Cache with 512 MB limit", 4503599627370495ull,
       18446744073709551615ull},
  };
  for (const auto& c : cases) {
    EnvGuard g("ROZU_CACHE_GB", c.value);
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    CacheSettings byte = cache_settings(CacheId::Byte);
    EXPECT_EQ(byte.capacity, c.byte_kib);
    EXPECT_TRUE(byte.weighted);
    EXPECT_EQ(byte.creation_message, c.byte_message);
    EXPECT_EQ(cache_settings(CacheId::SmallObject).capacity, c.byte_kib);
    EXPECT_FALSE(cache_settings(CacheId::SmallObject).creation_message);
    EXPECT_EQ(cache_settings(CacheId::CsrGraph).capacity, c.csr_kib);
    EXPECT_EQ(cache_settings(CacheId::InvertedIndex).capacity, c.csr_kib);
    EXPECT_EQ(cache_settings(CacheId::HnswIvf).capacity, c.hnsw_kib);
  }
}

TEST(CacheSettingsTest, MessagesAndTheBlockCacheSetting) {
  {
    EnvGuard g("ROZU_CACHE_GB", nullptr);
    EXPECT_EQ(cache_settings(CacheId::CsrGraph).creation_message, "Initializing CSR Graph Cache with 256 MB limit");
    EXPECT_EQ(cache_settings(CacheId::InvertedIndex).creation_message,
              "Initializing Inverted Index Cache with 256 MB limit");
    EXPECT_EQ(cache_settings(CacheId::HnswIvf).creation_message, "Initializing HNSW-IVF Cache with 1 GB limit");
  }
  EnvGuard cache_gb("ROZU_CACHE_GB", "7");
  {
    EnvGuard g("ROZU_BLOCK_CACHE_GB", nullptr);
    EXPECT_EQ(cache_settings(CacheId::Block).capacity, 1048576u);
    EXPECT_EQ(cache_settings(CacheId::Block).creation_message, "Initializing Block Cache with 1 GB limit");
  }
  EnvGuard g("ROZU_BLOCK_CACHE_GB", "3");
  EXPECT_EQ(cache_settings(CacheId::Block).capacity, 3145728u);
}

// Half of the cache budget, or its own whole gigabytes (0 turns it off).
TEST(CacheSettingsTest, TheDecodedColumnCacheSetting) {
  struct Case {
    const char* cache_gb;
    const char* column_gb;
    std::uint64_t kib;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, nullptr, 524288, "Initializing Decoded Column Cache with 512 MB limit"},
      {"6", nullptr, 3145728, "Initializing Decoded Column Cache with 3072 MB limit"},
      {"6", "2", 2097152, "Initializing Decoded Column Cache with 2048 MB limit"},
      {"6", "0", 0, "Initializing Decoded Column Cache with 0 MB limit"},
      {nullptr, "x", 1048576, "Initializing Decoded Column Cache with 1024 MB limit"},
  };
  for (const Case& c : cases) {
    EnvGuard cache_gb("ROZU_CACHE_GB", c.cache_gb);
    EnvGuard column_gb("ROZU_COLUMN_CACHE_GB", c.column_gb);
    const CacheSettings s = cache_settings(CacheId::DecodedColumn);
    EXPECT_EQ(s.capacity, c.kib) << (c.cache_gb ? c.cache_gb : "-") << " " << (c.column_gb ? c.column_gb : "-");
    EXPECT_TRUE(s.weighted);
    EXPECT_EQ(s.time_to_idle, std::chrono::seconds(900));
    EXPECT_EQ(s.creation_message, c.message);
  }
}

TEST(CacheSettingsTest, BoundsAndExpiries) {
  using std::chrono::seconds;
  auto s = cache_settings(CacheId::LatestVersion);
  EXPECT_EQ(s.capacity, 500u);
  EXPECT_EQ(s.time_to_live, seconds(2));
  EXPECT_FALSE(s.time_to_idle);
  EXPECT_EQ(cache_settings(CacheId::Manifest).time_to_live, seconds(5));
  EXPECT_EQ(cache_settings(CacheId::ManifestList).time_to_live, seconds(3600));
  EXPECT_EQ(cache_settings(CacheId::Block).time_to_idle, seconds(900));
  EXPECT_EQ(cache_settings(CacheId::Index).capacity, 10000u);
  EXPECT_EQ(cache_settings(CacheId::BloomFilter).capacity, 2048u);
  EXPECT_EQ(cache_settings(CacheId::DeleteFile).capacity, 50000u);
}

TEST(CacheSettingsTest, WeightsInKib) {
  for (auto [bytes, kib] : {std::pair<std::uint64_t, std::uint64_t>{0, 1},
                            {1, 1},
                            {1023, 1},
                            {1024, 1},
                            {1025, 2},
                            {UINT64_MAX, 4294967295u}}) {
    EXPECT_EQ(weight_kib(bytes), kib) << bytes;
  }
}

// A cache bounded by bytes holds no more small entries than its bound in KiB.
TEST(CacheSettingsTest, SmallEntriesCountAgainstTheBound) {
  EnvGuard gb("ROZU_CACHE_GB", "1");
  auto options = cache_options<BytesPtr>(CacheId::Byte, [](const BytesPtr& b) -> std::uint64_t { return b->size(); });
  const std::uint64_t bound = options.max_capacity;
  ::cache::Cache<std::string, BytesPtr> c(std::move(options));
  auto small = std::make_shared<const std::string>(100, 'x');
  for (std::uint64_t i = 0; i < 2 * bound; ++i) c.insert(std::to_string(i), small);
  EXPECT_LE(c.entry_count(), bound);
  EXPECT_LE(c.weighted_size(), bound);
}

std::uint64_t hits(const char* label) { return telemetry::metrics::cache_hits_total().with_label_value(label).get(); }
std::uint64_t misses(const char* label) {
  return telemetry::metrics::cache_misses_total().with_label_value(label).get();
}

TEST(CountedCacheTest, CountsHitsAndMissesUnderTheLabel) {
  ::cache::Cache<std::string, std::uint64_t> c({});
  auto h = hits("counted_test");
  auto m = misses("counted_test");
  EXPECT_FALSE(CountedCache::get(c, "k", "counted_test"));
  EXPECT_FALSE(CountedCache::get(c, "k", "counted_test"));
  c.insert("k", 0);
  EXPECT_EQ(CountedCache::get(c, "k", "counted_test"), 0u);  // zero is a value, not nothing
  EXPECT_EQ(misses("counted_test"), m + 2);
  EXPECT_EQ(hits("counted_test"), h + 1);
  EXPECT_EQ(hits("counted_other"), 0u);
}

TEST(CountedCacheTest, ZeroCapacityHoldsNothing) {
  ::cache::Cache<std::string, std::uint64_t>::Options o;
  o.max_capacity = 0;
  ::cache::Cache<std::string, std::uint64_t> c(o);
  c.insert("k", 1);
  auto m = misses("zero_capacity");
  EXPECT_FALSE(CountedCache::get(c, "k", "zero_capacity"));
  EXPECT_EQ(misses("zero_capacity"), m + 1);
}

TEST(CountedCacheTest, LatestVersionsLiveTwoSeconds) {
  auto clock = std::make_shared<::cache::ManualClock>();
  set_cache_clock(clock);
  auto& c = latest_version_cache();
  c.insert("table-ttl-test", 7);
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(CountedCache::get(c, "table-ttl-test", "latest_version"), 7u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(CountedCache::get(c, "table-ttl-test", "latest_version"));
  set_cache_clock(nullptr);
}

TEST(CountedCacheTest, WeightedCachesWeighInKib) {
  auto& c = byte_cache();
  auto before = c.weighted_size();
  c.insert("weight-test-small", std::make_shared<const std::string>(1023, 'x'));
  EXPECT_EQ(c.weighted_size(), before + 1);
  c.insert("weight-test-big", std::make_shared<const std::string>(4096, 'x'));
  EXPECT_EQ(c.weighted_size(), before + 5);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CACHES_TEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CACHES_TEST_OWN_ALLOCATOR 1
#endif
#endif

// Pages of [begin, end) (rounded inwards to whole pages) that are resident.
std::size_t resident_pages(const char* begin, const char* end, std::size_t& pages) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (to <= from) return 0;
  std::vector<unsigned char> in((to - from) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return 0;
  pages += in.size();
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// What leaves the caches is freed to the allocator, which keeps its pages: a sweep
// hands the pages of freed heap blocks back, so a server whose caches keep replacing
// their entries does not hold the freed ones resident as well.
TEST(CacheSweepTest, FreedHeapBlocksLeaveTheProcess) {
#if !defined(__GLIBC__) || defined(CACHES_TEST_OWN_ALLOCATOR)
  GTEST_SKIP() << "the heap is not glibc's";
#else
  constexpr std::size_t kBlock = 96 << 10;  // in the heap, below the size malloc maps apart
  constexpr int kBlocks = 32;
  std::vector<char*> blocks;
  std::vector<void*> guards;  // kept between the blocks, so freed ones neither merge nor trim at the top
  for (int i = 0; i < kBlocks; ++i) {
    auto* b = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x5a, kBlock);
    blocks.push_back(b);
    guards.push_back(std::malloc(64));
  }
  for (char* b : blocks) std::free(b);
  std::size_t pages = 0;
  std::size_t held = 0;
  for (char* b : blocks) held += resident_pages(b + 64, b + kBlock, pages);
  ASSERT_GT(pages, 0u);
  ASSERT_GT(held, pages / 2) << "freed blocks kept resident before the sweep";

  sweep_caches();

  pages = 0;
  std::size_t left = 0;
  for (char* b : blocks) left += resident_pages(b + 64, b + kBlock, pages);
  EXPECT_LT(left, pages / 4) << left << " of " << pages << " freed pages still resident";
  for (void* g : guards) std::free(g);
#endif
}

}  // namespace
}  // namespace vedirivire::core::cache
