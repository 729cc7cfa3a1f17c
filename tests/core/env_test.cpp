#include "support/scoped_env.h"
#include "core/env.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "platform/base/temp_dir.h"

namespace {

namespace env = vedirivire::core::env;
namespace fs = std::filesystem;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using test_support::ScopedEnv;

TEST(EnvParse, DecimalGrammar) {
  struct Case {
    const char* text;
    std::optional<double> value;  // NaN for the NaN words
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"+2", 2.0},
      {"-1", -1.0},
      {"1e1", 10.0},
      {"1E+1", 10.0},
      {"25e-1", 2.5},
      {"007", 7.0},
      {"0.1", 0.1},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"NaN", nan},
      {"-nan", nan},
      {"1e400", inf},
      {"1e-400", 0.0},
      {"1e99999999999999999999", inf},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"++1", std::nullopt},
      {"infin", std::nullopt},
      {"nan1", std::nullopt},
      {"1f", std::nullopt},
      {"١", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = env::parse_decimal(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (!v) continue;
    if (std::isnan(*c.value)) {
      EXPECT_TRUE(std::isnan(*v)) << c.text;
    } else {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
}

TEST(EnvParse, UnsignedGrammar) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+8", 8},
      {"0008", 8},
      {"18446744073709551615", kU64Max},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {"8 ", std::nullopt},
      {" 8", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(env::parse_unsigned(text), value) << '"' << text << '"';
}

TEST(EnvParse, GibToBytesTruncatesAndSaturates) {
  EXPECT_EQ(env::gib_to_bytes(0.5), 536870912u);
  EXPECT_EQ(env::gib_to_bytes(1e-12), 0u);
  EXPECT_EQ(env::gib_to_bytes(1.0000000001), 1073741824u);
  EXPECT_EQ(env::gib_to_bytes(17179869184.0), kU64Max);  // exactly 2^64 bytes
  EXPECT_EQ(env::gib_to_bytes(17179869183.0), 18446744072635809792u);
  EXPECT_EQ(env::gib_to_bytes(std::numeric_limits<double>::infinity()), kU64Max);
}

TEST(EnvSettings, MinFreeDiskBytes) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] =
      {
          {std::nullopt, 1073741824}, {"", 1073741824},     {"abc", 1073741824},
          {"0", 1073741824},          {"-1", 1073741824},   {"nan", 1073741824},
          {" 1", 1073741824},         {"1 ", 1073741824},   {"1e-400", 1073741824},  // rounds to 0, which is not > 0
          {"\xff", 1073741824},                                                      // not UTF-8: as if unset
          {"0.5", 536870912},         {"1e1", 10737418240}, {"+2", 2147483648},
          {"inf", kU64Max},           {"1e30", kU64Max},
      };
  for (const auto& [value, bytes] : cases) {
    ScopedEnv e("ROZU_MIN_FREE_DISK_GB", value);
    EXPECT_EQ(env::min_free_disk_bytes(), bytes) << value.value_or("<unset>");
  }
}

TEST(EnvSettings, DataFusionMemoryLimit) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> cgroup;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 2147483648}, {std::nullopt, 1000000001, 500000000}, {"", 1000000001, 500000000},
      {"0", std::nullopt, 2147483648},          {"-3", 4294967296, 2147483648},        {"1.5", 1000000001, 1610612736},
      {"INF", std::nullopt, kU64Max},           {"2 ", std::nullopt, 2147483648},
  };
  for (const auto& c : cases) {
    ScopedEnv e("ROZU_DATAFUSION_MEMORY_GB", c.value);
    EXPECT_EQ(env::detail::datafusion_memory_limit(c.cgroup), c.bytes) << c.value.value_or("<unset>");
  }
}

TEST(EnvSettings, TargetPartitions) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> processors;
    std::size_t result;
  };
  const Case cases[] = {
      {"+8", 3, 8},
      {"8", std::nullopt, 8},
      {"0", 3, 3},
      {"-1", 3, 3},
      {"", 3, 3},
      {"8 ", 3, 3},
      {"1.5", 3, 3},
      {std::nullopt, 3, 3},
      {std::nullopt, std::nullopt, 4},
      {std::nullopt, 0, 4},
      {"18446744073709551616", 3, 3},
  };
  for (const auto& c : cases) {
    ScopedEnv e("ROZU_TARGET_PARTITIONS", c.value);
    EXPECT_EQ(env::detail::target_partitions(c.processors), c.result) << c.value.value_or("<unset>");
  }
  ScopedEnv unset("ROZU_TARGET_PARTITIONS", std::nullopt);
  EXPECT_GE(env::target_partitions(), 1u);
}

TEST(EnvSettings, QueryTimeout) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"1", 1},           {"+30", 30},       {std::nullopt, std::nullopt}, {"", std::nullopt},
      {"0", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},     {" 5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& [value, secs] : cases) {
    ScopedEnv e("ROZU_QUERY_TIMEOUT_SECS", value);
    EXPECT_EQ(env::query_timeout_secs(), secs) << value.value_or("<unset>");
  }
}

TEST(CgroupLimit, LimitFileValues) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"536870912", 536870912},
      {"  536870912 \n", 536870912},
      {"\xc2\xa0"
       "42\xe3\x80\x80",
       42},  // Unicode blanks are trimmed too
      {"+5\n", 5},
      {"1152921504606846975", 1152921504606846975ull},
      {"max\n", std::nullopt},
      {"MaX", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"12abc", std::nullopt},
      {"1152921504606846976", std::nullopt},
      {"9223372036854771712", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"maximum", std::nullopt},
      {"\xc0\xa0"
       "42",
       std::nullopt},                // an overlong blank is no blank
      {"42\xe3\x80", std::nullopt},  // cut-off sequence at the end
      {"\x80", std::nullopt},
  };
  for (const auto& [text, limit] : cases) EXPECT_EQ(env::parse_limit_value(text), limit) << '"' << text << '"';
}

// A fake /proc/self/cgroup and /sys/fs/cgroup tree in a temporary directory.
class CgroupFixture : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("zv-cgroup-");
  std::string proc() const { return (dir_.path() / "proc_self_cgroup").string(); }
  std::string root() const { return (dir_.path() / "sys_fs_cgroup").string(); }

  void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void proc_lines(const std::string& content) { write(proc(), content); }
  void limit(const std::string& rel, const std::string& content) { write(root() + "/" + rel, content); }
  std::optional<std::uint64_t> lookup() { return env::cgroup_memory_limit(proc(), root()); }
};

TEST_F(CgroupFixture, UnifiedHierarchyAtRoot) {
  proc_lines("0::/\n");
  limit("memory.max", "max\n");
  EXPECT_EQ(lookup(), std::nullopt);
  limit("memory.max", "4294967296\n");
  EXPECT_EQ(lookup(), 4294967296u);
}

TEST_F(CgroupFixture, UnifiedHierarchyNestedPathIsTrimmed) {
  proc_lines("0::  /user.slice/app.scope \r\n");
  limit("user.slice/app.scope/memory.max", "1000\n");
  limit("memory.max", "2000\n");
  EXPECT_EQ(lookup(), 1000u);
}

TEST_F(CgroupFixture, MemoryControllerLineAndHugeValueFallsThrough) {
  proc_lines("4:memory:/docker/abc\n");
  limit("memory/docker/abc/memory.limit_in_bytes", "268435456\n");
  EXPECT_EQ(lookup(), 268435456u);

  // The "unlimited" value of cgroup v1: that line gives nothing, the next lines and
  // then the fallback files are tried.
  limit("memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(lookup(), std::nullopt);
  proc_lines("4:memory:/docker/abc\n0::/next");
  limit("next/memory.max", "3000");
  EXPECT_EQ(lookup(), 3000u);
  proc_lines("4:memory:/docker/abc\n");
  limit("memory/memory.limit_in_bytes", "4000");
  EXPECT_EQ(lookup(), 4000u);
  limit("memory.max", "5000");
  EXPECT_EQ(lookup(), 5000u);
}

TEST_F(CgroupFixture, ControllerListMatching) {
  limit("memory/x/memory.limit_in_bytes", "777");
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"5:cpu,memory:/x\n", 777},   {"5:memory,cpu:x", 777},          {"5:Memory:/x\n", std::nullopt},
      {"5:memory\n", std::nullopt}, {"5:memoryx:/x\n", std::nullopt}, {"5:cpu:/x\n", std::nullopt},
  };
  for (const auto& [line, limit] : cases) {
    proc_lines(line);
    EXPECT_EQ(lookup(), limit) << line;
  }
}

TEST_F(CgroupFixture, PathKeepsFurtherColons) {
  proc_lines("3:memory:/a:b\n");
  limit("memory/a:b/memory.limit_in_bytes", "1234");
  EXPECT_EQ(lookup(), 1234u);
}

TEST_F(CgroupFixture, FallbackFilesWithoutProcFile) {
  EXPECT_EQ(lookup(), std::nullopt);  // nothing at all, as on a system without cgroups
  limit("memory/memory.limit_in_bytes", "888");
  EXPECT_EQ(lookup(), 888u);
  limit("memory.max", "999");
  EXPECT_EQ(lookup(), 999u);
}

TEST_F(CgroupFixture, UnreadableOrNonUtf8FilesGiveNothing) {
  proc_lines("0::/\xff\n");
  limit("memory.max", "max");
  limit("memory/memory.limit_in_bytes", "321");
  EXPECT_EQ(lookup(), 321u);  // a proc file that is not UTF-8 goes straight to the fallbacks
  limit("memory/memory.limit_in_bytes", "32\xff");
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_EQ(env::read_limit_file(root() + "/nonexistent"), std::nullopt);
  EXPECT_EQ(env::read_limit_file(root()), std::nullopt);  // a directory
}

}  // namespace
