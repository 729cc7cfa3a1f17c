/*
 * Checks how memory_budget_from_env turns ROZU_CACHE_GB into a byte budget, with the other options
 * staying on whatever the value.
 */
#include "core/cache/preload.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using vedirivire::core::cache::memory_budget_from_env;

TEST(PreloadOptions, MemoryBudgetFromCacheGb) {
  // Whole numbers count units of 2^30 bytes: "+3" gives 3 * 1073741824 = 3221225472. Unset or
  // unparsable text gives one unit, while "0" is a real zero.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 1073741824},
      {"1.5", 1073741824},
      {"", 1073741824},
      {"-1", 1073741824},
      {" 3", 1073741824},
      {"0", 0},
      {"+3", 3221225472},
      {"17179869183", 18446744072635809792u},
      {"17179869184", std::numeric_limits<std::uint64_t>::max()},  // 2^64 bytes: saturates
  };
  // Copied into a string below, because setenv may invalidate the pointer getenv returned.
  const char* old = std::getenv("ROZU_CACHE_GB");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& [value, bytes] : cases) {
    if (value) {
      ::setenv("ROZU_CACHE_GB", value->c_str(), 1);
    } else {
      ::unsetenv("ROZU_CACHE_GB");
    }
    const auto o = memory_budget_from_env();
    EXPECT_EQ(o.memory_budget_bytes, bytes) << value.value_or("<unset>");
    EXPECT_TRUE(o.warm_vector && o.warm_lexical && o.warm_graph && o.disk_fallback);
  }
  if (saved) {
    ::setenv("ROZU_CACHE_GB", saved->c_str(), 1);
  } else {
    ::unsetenv("ROZU_CACHE_GB");
  }
}

}  // namespace
