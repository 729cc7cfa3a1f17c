// What a client meets through the official MCP SDK client while calls run: progress
// notifications for a request that asks for them (rising, with the token, never
// after the answer), a call kept alive past a short client time-out by them, a
// subscription that sees a write sent while it waits, initialize refusing a
// warehouse, and the JSON-RPC codes of resources/read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_output.h"
#include "sdk_plan.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace client_experience {

namespace fs = std::filesystem;

json::Array run_plan(const fs::path& dir, json::Value plan, json::Value* whole = nullptr) {
  plan["command"] = ZV_MCP_SERVER;
  if (plan.find("args") == nullptr) {
    plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value((dir / "wh").string()),
                                           json::Value("--file-root"), json::Value(dir.string())});
  }
  fs::path plan_path = dir / "plan.json";
  json::Value parsed = e2e::run_sdk_plan(plan_path, plan);
  if (whole != nullptr) *whole = parsed;
  return parsed.find("answers")->as_array();
}

json::Value step(const char* tool, const std::string& arguments, bool progress = false) {
  json::Value s;
  s["tool"] = tool;
  s["arguments"] = json::parse(arguments);
  if (progress) s["progress"] = true;
  return s;
}

json::Value method(const char* name, const std::string& params) {
  json::Value s;
  s["method"] = name;
  s["params"] = json::parse(params);
  return s;
}

std::string text_of(const json::Value& answer) {
  if (const json::Value* pe = answer.find("protocolError")) return json::to_compact(*pe);
  return answer.find("content")->as_array()[0].find("text")->as_string();
}

bool is_error(const json::Value& answer) {
  const json::Value* flag = answer.find("isError");
  return answer.find("protocolError") != nullptr || (flag != nullptr && flag->as_bool());
}

// The notifications a step received: each value above the one before, and within
// its total when it names one.
std::vector<double> rising_progress(const json::Value& answer) {
  std::vector<double> values;
  const json::Value* progress = answer.find("progress");
  if (progress == nullptr) {
    ADD_FAILURE() << "no progress list";
    return values;
  }
  for (const auto& p : progress->as_array()) {
    double v = p.find("progress")->as_double();
    if (!values.empty()) {
      EXPECT_GT(v, values.back()) << json::to_compact(*progress);
    }
    if (const json::Value* total = p.find("total"); total != nullptr && !total->is_null()) {
      EXPECT_LE(v, total->as_double()) << json::to_compact(*progress);
    }
    values.push_back(v);
  }
  return values;
}

TEST(ClientExperience, LongCallsReportRisingProgressUntilTheirAnswerAndNeverAfter) {
  auto dir = base::TempDir::create("mcp-progress-");
  // A file that takes a while to read and write: its bytes, then its rows, count.
  fs::path csv = dir.path() / "big.csv";
  constexpr int kRows = 1500000;
  {
    std::ofstream out(csv);
    out << "id,name,score,note\n";
    for (int i = 0; i < kRows; ++i) out << i << ",name" << i % 977 << "," << (i % 1000) * 0.5 << ",some words here\n";
  }
  json::Value plan;
  plan["steps"] = json::Value(json::Array{
      step("ingest_file", R"({"file_path":")" + csv.string() + R"(","table_name":"scratch.big"})", true),
      // A distinct count over the table crossed with 8 rows: some seconds, every batch
      // scanned counts, and the distinct values' table grows without a word between.
      step("execute_sql",
           R"j({"query":"SELECT count(DISTINCT a.id * 8 + b.generate_series) AS n FROM scratch.big a, generate_series(1, 8) b"})j",
           true),
      // A call without a token gets no notification at all.
      step("execute_sql", R"j({"query":"SELECT count(*) AS n FROM scratch.big WHERE score > 100"})j"),
      json::Value(json::Object{{"wait", json::Value(2500)}}),
  });
  json::Value whole;
  json::Array answers = run_plan(dir.path(), plan, &whole);
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_FALSE(is_error(answers[0])) << text_of(answers[0]);
  EXPECT_NE(text_of(answers[0]).find(fmt::format("Ingested {} records", kRows)), std::string::npos)
      << text_of(answers[0]);
  std::vector<double> ingest = rising_progress(answers[0]);
  EXPECT_FALSE(ingest.empty()) << "no progress for a call of several seconds";
  ASSERT_FALSE(is_error(answers[1])) << text_of(answers[1]);
  EXPECT_EQ(text_of(answers[1]), fmt::format("{{\"n\":{}}}\n", 8 * kRows));
  std::vector<double> query = rising_progress(answers[1]);
  EXPECT_FALSE(query.empty()) << "no progress for a long query";
  EXPECT_EQ(text_of(answers[2]), fmt::format("{{\"n\":{}}}\n", kRows - kRows / 1000 * 201));
  // Nothing came for a request not in flight: after an answer, or never asked for.
  EXPECT_EQ(whole.find("strayProgress")->as_double(), 0.0);
}

// A client that gives up after 2.5 s without news keeps a longer call alive by its
// progress; a write sent during a subscription's wait runs, and the wait reports its
// commit.
TEST(ClientExperience, ProgressKeepsALongCallAliveAndAWaitSeesAWriteSentDuringIt) {
  auto dir = base::TempDir::create("mcp-progress-");
  json::Value wait = step("subscribe_events", R"({"table":"scratch.feed","timeout_ms":6000})", true);
  wait["timeout"] = 2500;
  wait["resetTimeoutOnProgress"] = true;
  json::Value short_wait = step("subscribe_events", R"({"table":"scratch.feed","timeout_ms":6000})");
  short_wait["timeout"] = 2500;
  json::Value plan;
  plan["steps"] = json::Value(json::Array{
      step("execute_sql", R"j({"query":"CREATE TABLE scratch.feed (id BIGINT)"})j"),
      wait,
      short_wait,
  });
  json::Array answers = run_plan(dir.path(), plan);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_FALSE(is_error(answers[0])) << text_of(answers[0]);
  EXPECT_FALSE(is_error(answers[1])) << text_of(answers[1]);
  EXPECT_GE(rising_progress(answers[1]).size(), 2u);
  // Without progress the same wait outlives the client's time-out.
  ASSERT_NE(answers[2].find("protocolError"), nullptr) << json::to_compact(answers[2]);
  EXPECT_NE(text_of(answers[2]).find("timed out"), std::string::npos) << text_of(answers[2]);

  // Subscribe, then write while it waits: the wait answers with the write's commit.
  json::Value concurrent;
  concurrent["steps"] = json::Value(json::Array{
      step("execute_sql", R"j({"query":"CREATE TABLE scratch.feed2 (id BIGINT)"})j"),
      step("subscribe_events", R"({"table":"scratch.feed2","timeout_ms":100})"),
  });
  json::Value together;
  together["concurrently"] = json::Value(json::Array{
      step("subscribe_events", R"({"table":"scratch.feed2","timeout_ms":20000})"),
      step("execute_sql", R"j({"query":"INSERT INTO scratch.feed2 VALUES (1), (2), (3)"})j"),
  });
  together["delays"] = json::Value(json::Array{json::Value(0), json::Value(300)});
  concurrent["steps"].as_array().push_back(together);
  answers = run_plan(dir.path(), concurrent);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(text_of(answers[1]).find("Subscribed to scratch.feed2"), std::string::npos) << text_of(answers[1]);
  const json::Array& both = answers[2].find("answers")->as_array();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(text_of(both[1]), "{\"rows_affected\":3}\n");
  // The wait saw the write's commit, so it held nothing back (a write held behind it
  // would have run only after its 20 s). Which of the two answers reaches the client
  // first is a race: the wait answers as soon as the commit is seen.
  EXPECT_NE(text_of(both[0]).find(R"({"event_type":"commit","rows":3})"), std::string::npos) << text_of(both[0]);
}

// Four waits on three call slots: the fourth is refused at once naming the cap, and a
// query sent after them answers while the three still wait (before, it was held until
// one of them ended).
TEST(ClientExperience, AWaitPastTheCapIsRefusedAndHoldsNothingBack) {
  auto dir = base::TempDir::create("mcp-waits-");
  json::Value wait = step("subscribe_events", R"({"table":"scratch.feed","timeout_ms":8000})");
  json::Value together;
  together["concurrently"] = json::Value(json::Array{
      wait, wait, wait, wait, step("execute_sql", R"j({"query":"SELECT count(*) AS n FROM scratch.feed"})j")});
  together["delays"] =
      json::Value(json::Array{json::Value(0), json::Value(0), json::Value(0), json::Value(0), json::Value(300)});
  json::Value plan;
  plan["env"]["ROZU_MAX_CONCURRENT_CALLS"] = "3";
  plan["steps"] = json::Value(json::Array{
      step("execute_sql", R"j({"query":"CREATE TABLE scratch.feed (id BIGINT)"})j"),
      // The first call for a table subscribes and answers at once.
      step("subscribe_events", R"({"table":"scratch.feed","timeout_ms":0})"),
      together,
  });
  json::Array answers = run_plan(dir.path(), plan);
  ASSERT_EQ(answers.size(), 3u);
  const json::Array& all = answers[2].find("answers")->as_array();
  ASSERT_EQ(all.size(), 5u);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_error(all[i])) continue;
    ++refused;
    EXPECT_EQ(text_of(all[i]),
              "subscribe_events refused: 3 waits are running, the most ROZU_MAX_CONCURRENT_CALLS (3) lets run at "
              "once. Call it again once one of them has answered, or start the server with a larger "
              "ROZU_MAX_CONCURRENT_CALLS.");
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(text_of(all[4]), "{\"n\":0}\n");
  // The query's answer came before those of the three waits, which end after 8 s.
  std::vector<std::size_t> order;
  for (const auto& i : answers[2].find("order")->as_array()) order.push_back(static_cast<std::size_t>(i.as_double()));
  const auto query_at = std::find(order.begin(), order.end(), 4u) - order.begin();
  for (std::size_t i = 0; i < 4; ++i) {
    if (is_error(all[i])) continue;
    EXPECT_LT(query_at, std::find(order.begin(), order.end(), i) - order.begin())
        << json::to_compact(*answers[2].find("order"));
  }
}

TEST(ClientExperience, ARefusedWarehouseIsAnErrorAndResourceReadsAnswerTheirCodes) {
  auto dir = base::TempDir::create("mcp-client-");
  fs::create_directories(dir.path() / "roots");
  json::Value plan;
  plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value((dir.path() / "roots/wh").string()),
                                         json::Value("--file-root"), json::Value((dir.path() / "roots").string())});
  std::string outside = (dir.path() / "elsewhere").string();
  std::string overlapping = (dir.path() / "roots/wh/inner").string();
  plan["steps"] = json::Value(json::Array{
      step("execute_sql", R"j({"query":"CREATE TABLE scratch.kept (id BIGINT)"})j"),
      method("initialize", R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"},)"
                           R"("initializationOptions":{"warehouse":")" + outside + R"("}})"),
      method("initialize", R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"},)"
                           R"("initializationOptions":{"warehouse":")" + overlapping + R"("}})"),
      method("initialize", R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"},)"
                           R"("initializationOptions":{"ephemeral":"yes"}})"),
      step("execute_sql", R"j({"query":"SELECT count(*) AS n FROM scratch.kept"})j"),
      method("resources/read", R"({"uri":"zirodovodora://tables/scratch/kept"})"),
      method("resources/read", R"({"uri":"zirodovodora://tables/scratch/missing"})"),
      method("resources/read", R"({"uri":"zirodovodora://tables/nowhere/t"})"),
      method("resources/read", R"({"uri":"zirodovodora://tables/scratch.kept"})"),
      method("resources/read", R"({"uri":"zirodovodora://nope"})"),
      method("resources/read", R"({})"),
  });
  json::Array answers = run_plan(dir.path(), plan);
  ASSERT_EQ(answers.size(), 11u);
  auto code = [&](std::size_t i) {
    const json::Value* pe = answers[i].find("protocolError");
    return pe == nullptr ? 0 : static_cast<int>(pe->find("code")->as_double());
  };
  for (std::size_t i : {1u, 2u, 3u}) {
    EXPECT_EQ(code(i), -32602) << json::to_compact(answers[i]);
  }
  EXPECT_NE(text_of(answers[1]).find("Warehouse refused"), std::string::npos) << text_of(answers[1]);
  EXPECT_NE(text_of(answers[1]).find("outside the file roots"), std::string::npos) << text_of(answers[1]);
  EXPECT_NE(text_of(answers[2]).find("overlaps the warehouse"), std::string::npos) << text_of(answers[2]);
  EXPECT_NE(text_of(answers[3]).find("initializationOptions refused"), std::string::npos) << text_of(answers[3]);
  // The server stayed where it was.
  EXPECT_EQ(text_of(answers[4]), "{\"n\":0}\n");
  EXPECT_EQ(code(5), 0);
  EXPECT_NE(json::to_compact(answers[5]).find("column_name"), std::string::npos) << json::to_compact(answers[5]);
  for (std::size_t i : {6u, 7u, 8u, 9u}) {
    EXPECT_EQ(code(i), -32002) << json::to_compact(answers[i]);
  }
  EXPECT_EQ(code(10), -32602);
}

}  // namespace client_experience
