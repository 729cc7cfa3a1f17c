#include "platform/base/log.h"
#include "platform/base/log_filter.h"

#include <gtest/gtest.h>

namespace {

struct Capture {
  std::vector<std::string> lines;
  Capture() {
    base::log::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Capture() {
    base::log::set_sink({});
    base::log::set_level(base::log::Level::Info);
  }
};

TEST(Log, EventHasLevelTargetMessageAndQuotedFields) {
  Capture cap;
  base::log::event(base::log::Level::Warn, "wal", "replay slow", {{"files", 3}, {"path", std::string("a b")}});
  ASSERT_EQ(cap.lines.size(), 1u);
  const auto& l = cap.lines[0];
  EXPECT_NE(l.find(" WARN wal: replay slow files=3 path=\"a b\"\n"), std::string::npos) << l;
  EXPECT_EQ(l.back(), '\n');
}

TEST(Log, LevelFiltersAndSpansLogAtDebug) {
  Capture cap;
  base::log::debug("t", "hidden {}", 1);
  { base::log::Span s("t", "flush_async", {{"table", "x"}}); }
  EXPECT_TRUE(cap.lines.empty());
  base::log::set_level(base::log::Level::Debug);
  { base::log::Span s("t", "flush_async", {{"table", "x"}}); }
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[0].find("flush_async: enter table=x"), std::string::npos);
  EXPECT_NE(cap.lines[1].find("flush_async: exit table=x elapsed_s="), std::string::npos);
}

TEST(Log, MessageNewlinesStayOnOneLine) {
  Capture cap;
  base::log::info("t", "a\nb");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("a b\n"), std::string::npos);
}

TEST(Log, FilterDirectivesPickTheLongestMatchingTarget) {
  Capture cap;
  auto f = base::log::parse_filter(" warn , zirodovodora_mcp=info,zirodovodora_mcp::server=DEBUG, bad=loud");
  ASSERT_TRUE(f.has_value());
  base::log::set_filter(*f);
  struct Case {
    base::log::Level level;
    const char* target;
    bool shown;
  };
  const Case cases[] = {
      {base::log::Level::Info, "vedirivire::core", false},        // the default: warn
      {base::log::Level::Warn, "vedirivire::core", true},
      {base::log::Level::Info, "zirodovodora_mcp", true},
      {base::log::Level::Debug, "zirodovodora_mcp", false},
      {base::log::Level::Debug, "zirodovodora_mcp::server", true},  // the longer match wins
      {base::log::Level::Debug, "zirodovodora_mcp::server::x", true},
      {base::log::Level::Info, "zirodovodora_mcpx", false},       // not a module boundary
      {base::log::Level::Info, "bad", false},                     // its item did not read
  };
  for (const auto& c : cases) {
    cap.lines.clear();
    base::log::event(c.level, c.target, "m");
    EXPECT_EQ(cap.lines.size(), c.shown ? 1u : 0u) << c.target << " " << base::log::level_name(c.level);
  }
  EXPECT_EQ(base::log::level(), base::log::Level::Debug);  // the cheap check lets the debug target through

  EXPECT_FALSE(base::log::parse_filter("").has_value());
  EXPECT_FALSE(base::log::parse_filter(" , =debug, x=loud").has_value());
  auto off = base::log::parse_filter("off");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->default_level, base::log::Level::Off);
  EXPECT_TRUE(off->targets.empty());
}

}  // namespace
