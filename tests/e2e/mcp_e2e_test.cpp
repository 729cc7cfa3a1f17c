#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

// Runs one scenario of the SDK client against a fresh server process on `warehouse`.
json::Value run_client(const std::string& warehouse, const char* scenario) {
  std::string cmd = fmt::format("node '{}/tests/e2e/mcp_client.mjs' '{}' '{}' '{}' {}", ZV_SOURCE_DIR, ZV_SOURCE_DIR,
                                ZV_MCP_SERVER, warehouse, scenario);
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << text;
  return json::parse(text);
}

// The text of a tool result and whether it was flagged isError.
std::pair<std::string, bool> tool_text(const json::Value& out, std::string_view key) {
  const json::Value* r = out.find(key);
  EXPECT_NE(r, nullptr) << key;
  if (r == nullptr) return {"", true};
  if (const json::Value* pe = r->find("protocolError")) return {pe->as_string(), true};
  const json::Value* flag = r->find("isError");
  return {r->find("content")->as_array()[0].find("text")->as_string(), flag != nullptr && flag->as_bool()};
}

TEST(McpEndToEnd, SdkClientDrivesEveryMethodAndTool) {
  auto dir = base::TempDir::create("mcp-e2e-");
  std::string warehouse = (dir.path() / "wh").string();
  json::Value out = run_client(warehouse, "full");
  ASSERT_EQ(out.find("failure"), nullptr) << out.find("failure")->as_string();

  EXPECT_EQ(json::to_compact(*out.find("serverVersion")), R"({"name":"zirodovodora-mcp","version":"0.12.0"})");
  EXPECT_EQ(json::to_compact(*out.find("capabilities")), R"({"prompts":{},"resources":{},"tools":{}})");
  const auto& tools = out.find("tools")->find("tools")->as_array();
  ASSERT_EQ(tools.size(), 11u);
  EXPECT_EQ(tools[0].find("name")->as_string(), "execute_sql");
  EXPECT_EQ(tools[10].find("name")->as_string(), "ingest_file");
  EXPECT_EQ(out.find("prompts")->find("prompts")->as_array().size(), 3u);
  EXPECT_TRUE(out.find("prompt")->find("messages")->as_array()[0].find("content")->find("text")->as_string().starts_with(
      "ZirodoVodoRA Code RAG Strategy for: indexing\n"));
  EXPECT_TRUE(out.find("manual")->find("contents")->as_array()[0].find("text")->as_string().starts_with(
      "# ZirodoVodoRA SQL Reference Manual"));

  EXPECT_EQ(tool_text(out, "create"), std::make_pair(std::string("Table scratch.notes created successfully."), false));
  EXPECT_EQ(tool_text(out, "ingest"), std::make_pair(std::string("Ingested 2 records into scratch.docs."), false));
  EXPECT_EQ(tool_text(out, "select"),
            std::make_pair(std::string("{\"id\":1,\"content\":\"alpha beta\"}\n{\"id\":2,\"content\":\"gamma\"}\n"), false));
  EXPECT_EQ(tool_text(out, "refused"), std::make_pair(std::string("MCP may not use COPY"), true));

  const auto& resources = out.find("resources")->find("resources")->as_array();
  ASSERT_GE(resources.size(), 3u);
  EXPECT_EQ(resources.back().find("uri")->as_string(), "zirodovodora://docs/sql_manual.md");
  const auto& table_text = out.find("tableResource")->find("contents")->as_array()[0].find("text")->as_string();
  EXPECT_NE(table_text.find("\"column_name\":\"content\""), std::string::npos) << table_text;

  EXPECT_FALSE(tool_text(out, "exported").second) << tool_text(out, "exported").first;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "docs.parquet"));
  EXPECT_EQ(tool_text(out, "store"),
            std::make_pair(std::string("Memory stored successfully with key: 'k1' (embedding: false)."), false));
  // Tools whose SQL functions may not be registered yet answer a result: a JSON array
  // of rows, or an error result naming what is missing.
  auto json_array = [&](std::string_view key) {
    auto [text, is_error] = tool_text(out, key);
    if (is_error) {
      EXPECT_TRUE(text.ends_with(", which is not built yet.")) << key << ": " << text;
    } else {
      EXPECT_TRUE(json::parse(text).is_array()) << key << ": " << text;
    }
  };
  json_array("hybrid");
  for (const auto& step : out.find("graphSetup")->as_array()) {
    const json::Value* err = step.find("isError");
    EXPECT_FALSE(err && err->as_bool()) << json::to_compact(step);
  }
  EXPECT_NE(tool_text(out, "graphs").first.find("\"name\": \"datafusion.scratch.edges\""), std::string::npos)
      << tool_text(out, "graphs").first;
  auto [rag, rag_error] = tool_text(out, "rag");
  ASSERT_FALSE(rag_error) << rag;
  std::set<std::int64_t> reached;
  const json::Value rag_rows = json::parse(rag);
  for (const auto& row : rag_rows.as_array()) {
    std::int64_t node = 0;
    ASSERT_TRUE(row.find("node") && row.find("node")->get_int64(&node)) << rag;
    reached.insert(node);
  }
  EXPECT_EQ(reached, (std::set<std::int64_t>{1, 2, 3})) << rag;
  auto [recall, recall_error] = tool_text(out, "recall");
  EXPECT_TRUE(recall_error ? recall.starts_with("Error recalling memory: ") : json::parse(recall).is_array()) << recall;
  EXPECT_FALSE(tool_text(out, "graphs").second);
  EXPECT_EQ(tool_text(out, "events"),
            std::make_pair(std::string("No events (nothing committed in this process during the wait window)."), false));

  EXPECT_EQ(tool_text(out, "ingestFile").first,
            fmt::format("Ingested 4 records from '{}/tests/e2e/fixtures/notes.md' into scratch.chunks.", ZV_SOURCE_DIR));
  EXPECT_EQ(tool_text(out, "chunks").first,
            "{\"chunk_index\":0,\"start_line\":1,\"end_line\":2}\n{\"chunk_index\":1,\"start_line\":3,\"end_line\":3}\n"
            "{\"chunk_index\":2,\"start_line\":4,\"end_line\":4}\n{\"chunk_index\":3,\"start_line\":5,\"end_line\":6}\n");
  EXPECT_NE(tool_text(out, "unknownTool").first.find("Unknown tool: no_such_tool"), std::string::npos);
  EXPECT_EQ(out.find("ping")->find("code")->as_int(), -32603);
  EXPECT_NE(out.find("ping")->find("message")->as_string().find("Method not found: ping"), std::string::npos);
}

// A new server process on the same warehouse answers with the same rows.
TEST(McpEndToEnd, RestartOnTheSameWarehouseKeepsTheRows) {
  auto dir = base::TempDir::create("mcp-e2e-");
  std::string warehouse = (dir.path() / "wh").string();
  json::Value first = run_client(warehouse, "full");
  ASSERT_EQ(first.find("failure"), nullptr) << first.find("failure")->as_string();
  json::Value again = run_client(warehouse, "reread");
  ASSERT_EQ(again.find("failure"), nullptr) << again.find("failure")->as_string();
  EXPECT_EQ(tool_text(again, "reread"), tool_text(first, "select"));
  EXPECT_FALSE(tool_text(again, "reread").second);
}

}  // namespace
