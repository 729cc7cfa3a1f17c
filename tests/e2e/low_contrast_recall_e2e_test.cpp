// The SQL L2 top-10 over rows of little contrast, through the official MCP SDK client
// against the built server, checked against DuckDB's array_distance
// (low_contrast_recall.mjs): 30,000 rows of 32 values per shape, as loaded in six
// calls and merged into one segment, both forms (`<->` and `l2_distance`).
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "command_output.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace low_contrast_e2e {
namespace {

TEST(LowContrastRecallE2e, SqlL2TopTenMatchesDuckDbOnEveryShape) {
  auto dir = base::TempDir::create("low-contrast-e2e-");
  auto out = e2e::command_output(fmt::format("node '{}/tests/e2e/low_contrast_recall.mjs' '{}' '{}' '{}' 30000 40",
                                             ZV_SOURCE_DIR, ZV_SOURCE_DIR, ZV_MCP_SERVER, dir.path().string()));
  ASSERT_EQ(out.status, 0) << out.text;
  const json::Value result = json::parse(out.text);
  ASSERT_TRUE(result.is_object()) << out.text;
  std::size_t cases = 0;
  for (const auto& [name, c] : result.as_object()) {
    SCOPED_TRACE(name);
    ++cases;
    EXPECT_EQ(c.find("rows")->as_uint(), 30000u);
    EXPECT_GE(c.find("recall")->as_double(), 0.95);
    EXPECT_GE(c.find("least")->as_double(), 0.7);
    EXPECT_EQ(c.find("wrongDistances")->as_uint(), 0u);
    EXPECT_EQ(c.find("repeated")->as_uint(), 0u);
    EXPECT_EQ(c.find("unordered")->as_uint(), 0u);
    EXPECT_EQ(c.find("short")->as_uint(), 0u);
  }
  EXPECT_EQ(cases, 16u) << out.text;
}

}  // namespace
}  // namespace low_contrast_e2e
