/*
 * Checks how table options are derived from environment variables, and how unusable values fall
 * back. Each table-driven case sets its variables through scoped objects, calls read_env and
 * compares a single option. The variables are restored at the end of each turn, so cases do not
 * affect one another. The memory limit also depends on a cgroup limit passed as an argument, which
 * keeps the results independent of the machine.
 */
#include "core/table/base/options.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "core/table/open/builder.h"

namespace {

using vedirivire::core::table::TableOptions;
using vedirivire::core::wal::WalDurability;

using test_support::ScopedEnv;

// The first variable decides whenever it is set, and the second counts only without it. Only the
// whole word "async", in either case, selects Async.
TEST(TableOptions, WalDurabilityFromEitherVariable) {
  struct Case {
    std::optional<std::string> wal;
    std::optional<std::string> search_wal;
    WalDurability result;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, WalDurability::Sync},
      {"async", std::nullopt, WalDurability::Async},
      {"ASYNC", std::nullopt, WalDurability::Async},
      {"Async", "sync", WalDurability::Async},
      {"sync", "async", WalDurability::Sync},
      {"", "async", WalDurability::Sync},  // set but empty still wins
      {std::nullopt, "Async", WalDurability::Async},
      {std::nullopt, "", WalDurability::Sync},
      {" async", std::nullopt, WalDurability::Sync},
      {"asynchronous", std::nullopt, WalDurability::Sync},
      {"\xff", "async", WalDurability::Async},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    ScopedEnv a("ROZU_WAL_DURABILITY", c.wal);
    ScopedEnv b("ROZU_SEARCH_WAL_DURABILITY", c.search_wal);
    EXPECT_EQ(TableOptions::read_env(std::nullopt).wal_durability, c.result)
        << c.wal.value_or("<unset>") << " / " << c.search_wal.value_or("<unset>");
  }
}

TEST(TableOptions, StreamingFlushInterval) {
  // The whole text must be an unsigned 64-bit integer. Zero is a real value, distinct from unset.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {"0", 0},
      {"+30", 30},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"5 ", std::nullopt},
  };
  for (const auto& [value, secs] : cases) {
    ScopedEnv e("ROZU_STREAMING_FLUSH_INTERVAL_SECS", value);
    const auto interval = TableOptions::read_env(std::nullopt).streaming_flush_interval;
    ASSERT_EQ(interval.has_value(), secs.has_value()) << value.value_or("<unset>");
    if (interval) {
      EXPECT_EQ(interval->count(), *secs);
    }
  }
}

TEST(TableOptions, MaxIngestRam) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> cgroup;
    double gb;
  };
  // The fallback is 80 percent of the cgroup limit: 10000000000 bytes give 8.0. Without a limit it
  // is 80 percent of 4294967296 bytes. Zero, negative, NaN and empty values all use it.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3.4359738368},
      {"0", std::nullopt, 3.4359738368},
      {"-3", 10000000000, 8.0},
      {"nan", 10000000000, 8.0},
      {"", 5000000000, 4.0},
      {"2.5", 10000000000, 2.5},
      {"1e1", std::nullopt, 10.0},
  };
  for (const auto& c : cases) {
    ScopedEnv e("ROZU_MAX_INGEST_RAM_GB", c.value);
    const auto o = TableOptions::read_env(c.cgroup);
    ASSERT_TRUE(o.max_ingest_ram_gb.has_value());
    EXPECT_DOUBLE_EQ(*o.max_ingest_ram_gb, c.gb) << c.value.value_or("<unset>");
  }
  TableOptions o;
  // The product is 3435973836.8 bytes, and the fraction is dropped. Infinity must saturate, as
  // converting it to an integer directly is undefined.
  o.max_ingest_ram_gb = 3.4359738368;
  EXPECT_EQ(o.max_ingest_ram_bytes(), 3435973836u);
  o.max_ingest_ram_gb = std::numeric_limits<double>::infinity();
  EXPECT_EQ(o.max_ingest_ram_bytes(), std::numeric_limits<std::uint64_t>::max());
}

TEST(TableOptions, FromEnvGivesBuilderForLocation) {
  ScopedEnv a("ROZU_WAL_DURABILITY", "async");
  ScopedEnv b("ROZU_STREAMING_FLUSH_INTERVAL_SECS", "7");
  ScopedEnv c("ROZU_MAX_INGEST_RAM_GB", "1.25");
  const auto builder = TableOptions::from_env("/w/main/t1");
  // The location is kept as given, without the file scheme that normalize_location adds.
  EXPECT_EQ(builder.uri(), "/w/main/t1");
  EXPECT_FALSE(builder.wal_dir().has_value());
  EXPECT_EQ(builder.options().wal_durability, WalDurability::Async);
  ASSERT_TRUE(builder.options().streaming_flush_interval.has_value());
  EXPECT_EQ(builder.options().streaming_flush_interval->count(), 7u);
  EXPECT_EQ(builder.options().max_ingest_ram_gb, 1.25);
}

}  // namespace
