// Calls that would run for minutes or hours, through the real server and the official
// SDK client: the call time limit or the client's cancellation stops each, or the
// call is refused at once for its size, and the next request is answered.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "command_output.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

// The file's own namespace: its helpers share a unit with other test files'.
namespace call_bounds_tests {
namespace {

json::Value run_bounds(const std::string& warehouse, const char* scenario, const std::string& env) {
  std::string cmd = fmt::format("env {} node '{}/tests/e2e/call_bounds.mjs' '{}' '{}' '{}' {}", env, ZV_SOURCE_DIR,
                                ZV_SOURCE_DIR, ZV_MCP_SERVER, warehouse, scenario);
  auto [text, status, started] = e2e::command_output(cmd);
  EXPECT_TRUE(started);
  EXPECT_EQ(status, 0) << text;
  json::Value out = json::parse(text);
  if (const json::Value* failure = out.find("failure")) ADD_FAILURE() << failure->as_string();
  return out;
}

// The text of a recorded call's result and whether it was an error (a request the
// server did not answer in time, or that the client cancelled, is one).
std::pair<std::string, bool> text_of(const json::Value& call) {
  const json::Value* r = call.find("result");
  if (r == nullptr) return {"(no call)", true};
  if (const json::Value* rejected = r->find("rejected")) return {"rejected: " + rejected->as_string(), true};
  const json::Value* flag = r->find("isError");
  return {r->find("content")->as_array()[0].find("text")->as_string(), flag != nullptr && flag->as_bool()};
}

const std::pair<std::string, bool> kAlive{"{\"answer\":42}\n", false};

TEST(CallBounds, GraphAlgorithmsStopAtTheTimeLimit) {
  auto dir = base::TempDir::create("call-bounds-");
  json::Value out = run_bounds((dir.path() / "wh").string(), "graph-limit", "ROZU_QUERY_TIMEOUT_SECS=1");
  const json::Value* cases = out.find("cases");
  ASSERT_NE(cases, nullptr);
  for (const char* name : {"pagerank", "betweenness", "closeness"}) {
    SCOPED_TRACE(name);
    const json::Value* c = cases->find(name);
    ASSERT_NE(c, nullptr);
    auto [text, error] = text_of(*c->find("result"));
    EXPECT_TRUE(error);
    EXPECT_NE(text.find("time limit of 1 s"), std::string::npos) << text;
    EXPECT_EQ(text_of(*c->find("alive")), kAlive);
  }
  for (const auto& step : out.find("setup")->as_array()) EXPECT_FALSE(text_of(step).second) << text_of(step).first;
  auto [text, error] = text_of(*out.find("tableFunction"));
  EXPECT_TRUE(error);
  EXPECT_NE(text.find("time limit of 1 s"), std::string::npos) << text;
  EXPECT_EQ(text_of(*out.find("tableFunctionAlive")), kAlive);
}

// The client cancels a search that would run for hours: no answer comes for it, and
// the next request is answered (the time limit is off, so only the cancellation
// stops it; the client waits 30 s for the answer).
TEST(CallBounds, CancelledGraphAggregateStopsAndTheNextRequestIsAnswered) {
  auto dir = base::TempDir::create("call-bounds-");
  json::Value out = run_bounds((dir.path() / "wh").string(), "graph-cancel", "ROZU_QUERY_TIMEOUT_SECS=0");
  auto [cancelled, error] = text_of(*out.find("cancelled"));
  EXPECT_TRUE(error);
  EXPECT_NE(cancelled.find("enough"), std::string::npos) << cancelled;
  EXPECT_EQ(text_of(*out.find("next")), kAlive);
}

// A query over a table of one data file stops at the 1 s limit, and at the client's
// cancel, and the server answers the next request.
TEST(CallBounds, ScanOfATableStopsAtTheLimitAndAtACancel) {
  auto dir = base::TempDir::create("call-bounds-");
  json::Value setup = run_bounds((dir.path() / "wh").string(), "scan-setup", "ROZU_QUERY_TIMEOUT_SECS=0");
  ASSERT_FALSE(text_of(*setup.find("setup")).second) << text_of(*setup.find("setup")).first;
  json::Value out = run_bounds((dir.path() / "wh").string(), "scan", "ROZU_QUERY_TIMEOUT_SECS=1");
  const json::Value& limited = *out.find("limited");
  auto [text, error] = text_of(limited);
  EXPECT_TRUE(error);
  EXPECT_NE(text.find("time limit of 1 s"), std::string::npos) << text;
  // Stopped near the limit rather than at the end of the scan (minutes); the margin
  // is for a loaded machine.
  EXPECT_LT(limited.find("ms")->as_double(), 1000.0 + 8000.0);
  EXPECT_EQ(text_of(*out.find("limitedAlive")), kAlive);
  auto [cancelled, cancelled_error] = text_of(*out.find("cancelled"));
  EXPECT_TRUE(cancelled_error);
  EXPECT_NE(cancelled.find("enough"), std::string::npos) << cancelled;
  EXPECT_EQ(text_of(*out.find("cancelledNext")), kAlive);
}

// A FROM of 1,000 subqueries is planned and answered; one of 5,000 is refused at once
// for its size (before, planning compared every field with every other at each join
// and ran past the limit).
TEST(CallBounds, ManySubqueriesArePlannedOrRefused) {
  auto dir = base::TempDir::create("call-bounds-");
  json::Value out = run_bounds((dir.path() / "wh").string(), "planning", "ROZU_QUERY_TIMEOUT_SECS=20");
  EXPECT_EQ(text_of(*out.find("within")), std::make_pair(std::string("{\"x\":1}\n"), false));
  EXPECT_EQ(text_of(*out.find("withinAlive")), kAlive);
  EXPECT_EQ(text_of(*out.find("past")),
            std::make_pair(std::string("Error executing SQL: Error during planning: FROM joins 5000 inputs, more than "
                                       "the 1000 that one FROM clause may join"),
                           true));
  EXPECT_EQ(text_of(*out.find("pastAlive")), kAlive);
}

// Wide inputs: 12,000 columns of a CSV file, an INSERT and 16,384 of a spreadsheet
// are read and written; 100,000 are refused at once. The time limit is generous: an
// instrumented build takes tens of seconds over the wide files.
TEST(CallBounds, WideFilesAndStatementsAreReadOrRefused) {
  auto dir = base::TempDir::create("call-bounds-");
  json::Value out = run_bounds((dir.path() / "wh").string(), "wide", "ROZU_QUERY_TIMEOUT_SECS=300");
  const std::string too_wide = "more than the 20000 columns that one table, file or query result may have";
  auto [csv_wide, csv_wide_error] = text_of(*out.find("csvWide"));
  EXPECT_TRUE(csv_wide_error);
  EXPECT_NE(csv_wide.find(too_wide), std::string::npos) << csv_wide;
  EXPECT_EQ(text_of(*out.find("csvWideAlive")), kAlive);
  EXPECT_FALSE(text_of(*out.find("csv")).second) << text_of(*out.find("csv")).first;
  EXPECT_EQ(text_of(*out.find("csvRead")), std::make_pair(std::string("{\"c0\":0,\"c11999\":11999}\n"), false));
  EXPECT_FALSE(text_of(*out.find("create")).second) << text_of(*out.find("create")).first;
  EXPECT_EQ(text_of(*out.find("insert")), std::make_pair(std::string("{\"rows_affected\":1}\n"), false));
  EXPECT_EQ(text_of(*out.find("insertRead")), std::make_pair(std::string("{\"c0\":0,\"c11999\":11999}\n"), false));
  auto [wide, wide_error] = text_of(*out.find("insertWide"));
  EXPECT_TRUE(wide_error);
  EXPECT_NE(wide.find("100000 columns: " + too_wide), std::string::npos) << wide;
  EXPECT_EQ(text_of(*out.find("insertWideAlive")), kAlive);
  EXPECT_FALSE(text_of(*out.find("xlsx")).second) << text_of(*out.find("xlsx")).first;
  EXPECT_EQ(text_of(*out.find("xlsxRead")), std::make_pair(std::string("{\"first\":1.0,\"last\":2.0}\n"), false));
}

}  // namespace
}  // namespace call_bounds_tests
