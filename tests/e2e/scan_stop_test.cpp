// Table scans stopped part way through the server, by the call time limit and by the
// client's cancellation (tests/e2e/scan_stops.mjs drives it): a table of one data file
// and one of several (read by several partitions of the scan), each under a filter
// that every row passes, one that none passes and one that a sixteenth passes (a select
// of the filter's column, whose batches only the scan's own check stops). Unstopped, each query hashes 48 GB
// (over a minute); stopped, the answer comes within the generous bound below.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "command_output.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

// Far below what any of the queries takes unstopped, far above the time a stop takes.
constexpr double kStoppedWithinMs = 20000;

json::Value run_scan_stops(const std::string& warehouse, const char* mode) {
  std::string cmd = fmt::format("node '{}/tests/e2e/scan_stops.mjs' '{}' '{}' '{}' {}", ZV_SOURCE_DIR, ZV_SOURCE_DIR,
                                ZV_MCP_SERVER, warehouse, mode);
  auto [text, status, started] = e2e::command_output(cmd);
  EXPECT_TRUE(started);
  EXPECT_EQ(status, 0) << text;
  return json::parse(text);
}

std::size_t data_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.path().extension() == ".parquet";
  return n;
}

// The tables were written as the cases need them.
void check_setup(const json::Value& out, const std::filesystem::path& warehouse) {
  ASSERT_EQ(out.find("failure"), nullptr) << out.find("failure")->as_string();
  const auto& setup = out.find("setup")->as_array();
  for (const auto& a : setup) EXPECT_EQ(a.find("isError")->as_bool(), false) << json::to_compact(a);
  EXPECT_EQ(setup.back().find("text")->as_string(), "{\"n\":800000,\"s\":320000400000}\n");
  EXPECT_EQ(data_files(warehouse / "scratch" / "one"), 1u);
  EXPECT_GE(data_files(warehouse / "scratch" / "many"), 8u);
  EXPECT_EQ(out.find("cases")->as_object().size(), 6u);
}

TEST(ScanStops, AtTheCallTimeLimit) {
  auto dir = base::TempDir::create("scan-stops-");
  json::Value out = run_scan_stops((dir.path() / "wh").string(), "time-limit");
  check_setup(out, dir.path() / "wh");
  for (const auto& [name, c] : out.find("cases")->as_object()) {
    SCOPED_TRACE(name);
    const json::Value& answer = *c.find("answer");
    ASSERT_NE(answer.find("text"), nullptr) << json::to_compact(answer);
    EXPECT_TRUE(answer.find("isError")->as_bool());
    EXPECT_NE(answer.find("text")->as_string().find("time limit of 1 s"), std::string::npos)
        << answer.find("text")->as_string();
    EXPECT_LT(c.find("ms")->as_double(), kStoppedWithinMs);
  }
  EXPECT_EQ(out.find("after")->find("text")->as_string(), "{\"answer\":42}\n");
}

TEST(ScanStops, WhenTheClientCancels) {
  auto dir = base::TempDir::create("scan-stops-");
  json::Value out = run_scan_stops((dir.path() / "wh").string(), "cancel");
  check_setup(out, dir.path() / "wh");
  for (const auto& [name, c] : out.find("cases")->as_object()) {
    SCOPED_TRACE(name);
    EXPECT_NE(c.find("answer")->find("rejected"), nullptr) << json::to_compact(*c.find("answer"));
    EXPECT_EQ(c.find("next")->find("text")->as_string(), "{\"answer\":42}\n");
    EXPECT_LT(c.find("ms")->as_double(), kStoppedWithinMs);
  }
}

}  // namespace
