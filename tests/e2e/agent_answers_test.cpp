// The server as an agent meets it through the official MCP SDK client: the run script
// started from anywhere, the protocol methods clients call, argument errors as tool
// errors that say what was wrong, and answers an agent can act on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;

std::string read_pipe(const std::string& cmd, int* status) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  *status = pclose(p);
  return text;
}

// Runs the plan's steps through the SDK client (tests/e2e/sdk_steps.mjs) and gives
// the answers in order.
json::Array run_steps(const fs::path& dir, json::Value plan) {
  if (plan.find("command") == nullptr) plan["command"] = ZV_MCP_SERVER;
  if (plan.find("args") == nullptr) {
    plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value((dir / "wh").string())});
  }
  fs::path plan_path = dir / "plan.json";
  std::ofstream(plan_path) << json::to_compact(plan);
  int status = 0;
  std::string text =
      read_pipe(fmt::format("node '{}/tests/e2e/sdk_steps.mjs' '{}' '{}'", ZV_SOURCE_DIR, ZV_SOURCE_DIR,
                            plan_path.string()),
                &status);
  EXPECT_EQ(status, 0) << text;
  json::Value out = json::parse(text);
  EXPECT_EQ(out.find("failure"), nullptr) << text;
  return out.find("answers")->as_array();
}

json::Value tool_step(const char* name, const std::string& arguments_json) {
  json::Value step;
  step["tool"] = name;
  step["arguments"] = json::parse(arguments_json);
  return step;
}

json::Value method_step(const char* method, const std::string& params_json = "{}") {
  json::Value step;
  step["method"] = method;
  step["params"] = json::parse(params_json);
  return step;
}

json::Value plan_of(std::vector<json::Value> steps) {
  json::Value plan;
  plan["steps"] = json::Value(json::Array(std::move(steps)));
  return plan;
}

// A tool answer's text and whether it is flagged isError; a protocol error gives its
// message and true.
std::pair<std::string, bool> text_of(const json::Value& answer) {
  if (const json::Value* pe = answer.find("protocolError")) return {json::to_compact(*pe), true};
  const json::Value* flag = answer.find("isError");
  return {answer.find("content")->as_array()[0].find("text")->as_string(), flag != nullptr && flag->as_bool()};
}

// The build preset whose directory holds the program under test, when it is one.
std::string preset_of_program() {
  fs::path program(ZV_MCP_SERVER);
  fs::path build_dir = program.parent_path().parent_path().parent_path();
  if (build_dir.parent_path() != fs::path(ZV_SOURCE_DIR) / "build") return "";
  return build_dir.filename().string();
}

// An MCP client starts the script from its own working directory, with relative
// paths meant from there; standard output carries protocol lines only, from the
// first byte, also while the script checks and builds.
TEST(AgentAnswers, RunScriptServesFromAnyWorkingDirectory) {
  std::string preset = preset_of_program();
  if (preset.empty()) GTEST_SKIP() << "the program is not in a preset's build directory";
  auto dir = base::TempDir::create("mcp-script-");
  std::string script = std::string(ZV_SOURCE_DIR) + "/scripts/run-server.sh";

  std::ofstream(dir.path() / "in.txt") << R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  int status = 0;
  std::string out = read_pipe(fmt::format("cd '{}' && ROZU_BUILD_PRESET={} NO_COLOR=1 '{}' --warehouse rel_wh "
                                          "< in.txt 2> err.txt",
                                          dir.path().string(), preset, script),
                              &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "rel_wh")) << "a relative warehouse is meant from the caller's directory";

  json::Value plan = plan_of({json::Value(json::Object{{"ping", true}}),
                              tool_step("execute_sql", R"({"query":"SELECT 40 + 2 AS answer"})")});
  plan["command"] = script;
  plan["args"] = json::Value(json::Array{json::Value("--ephemeral")});
  plan["cwd"] = dir.path().string();
  plan["env"]["ROZU_BUILD_PRESET"] = preset;
  json::Array answers = run_steps(dir.path(), plan);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(json::to_compact(answers[0]), "{}");
  EXPECT_EQ(text_of(answers[1]), std::make_pair(std::string("{\"answer\":42}\n"), false));
}

TEST(AgentAnswers, ProtocolMethodsClientsCall) {
  auto dir = base::TempDir::create("mcp-agent-");
  json::Array answers = run_steps(dir.path(), plan_of({json::Value(json::Object{{"ping", true}}),
                                                       method_step("resources/templates/list"),
                                                       method_step("no/such/method"),
                                                       method_step("resources/read", R"({"uri":"zirodovodora://nope"})"),
                                                       method_step("prompts/get", R"({"name":"nope"})"),
                                                       method_step("tools/call", R"({"name":"nope"})")}));
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(json::to_compact(answers[0]), "{}");
  const auto& templates = answers[1].find("resourceTemplates")->as_array();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0].find("uriTemplate")->as_string(), "zirodovodora://tables/{schema}/{table}");
  auto code = [&](std::size_t i) { return answers[i].find("protocolError")->find("code")->as_int(); };
  EXPECT_EQ(code(2), -32601);
  EXPECT_EQ(code(3), -32002);
  EXPECT_EQ(code(4), -32602);
  EXPECT_EQ(code(5), -32602);
}

}  // namespace
