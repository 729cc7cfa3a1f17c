// Bounds and guards of the server seen by an MCP client over stdio (the official SDK,
// tests/e2e/sdk_steps.mjs): the answer bound counted in mebibytes, and MERGE held to
// the schema policy like every other write.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_output.h"
#include "sdk_plan.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;

// The answers of `queries` (execute_sql each), run by one server on `dir`/wh with the
// environment `env`.
json::Array guarded_answers(const fs::path& dir, const std::vector<std::string>& queries,
                            const std::map<std::string, std::string>& env = {}) {
  json::Value plan;
  plan["command"] = ZV_MCP_SERVER;
  plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value((dir / "wh").string())});
  for (const auto& [name, value] : env) plan["env"][name] = value;
  json::Array steps;
  for (const auto& q : queries) {
    json::Value step;
    step["tool"] = "execute_sql";
    step["arguments"]["query"] = q;
    steps.push_back(std::move(step));
  }
  plan["steps"] = json::Value(std::move(steps));
  const fs::path plan_path = dir / "guard_plan.json";
  json::Value parsed = e2e::run_sdk_plan(plan_path, plan);
  return parsed.find("answers")->as_array();
}

// An answer's text and whether it was flagged isError.
std::pair<std::string, bool> guarded_text(const json::Value& answer) {
  if (const json::Value* pe = answer.find("protocolError")) return {json::to_compact(*pe), true};
  const json::Value* flag = answer.find("isError");
  return {answer.find("content")->as_array()[0].find("text")->as_string(), flag != nullptr && flag->as_bool()};
}

std::map<std::string, std::uintmax_t> sizes_under(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.file_size();
  }
  return out;
}

// ROZU_MAX_RESULT_MB=1 bounds an answer at 1,048,576 bytes: 100,000 rows (about 1.6 MB
// of JSON lines) are refused naming the bound, 30,000 rows (about 0.5 MB) come whole.
TEST(GuardsEndToEnd, TheAnswerBoundIsCountedInMebibytes) {
  auto dir = base::TempDir::create("mcp-guards-");
  json::Array answers = guarded_answers(
      dir.path(), {"SELECT * FROM range(100000)", "SELECT * FROM range(30000)", "SELECT 41 + 1 AS answer"},
      {{"ROZU_MAX_RESULT_MB", "1"}});
  ASSERT_EQ(answers.size(), 3u);
  auto [refused, refused_error] = guarded_text(answers[0]);
  EXPECT_TRUE(refused_error);
  EXPECT_TRUE(refused.starts_with("Result too large: the answer is ")) << refused.substr(0, 300);
  EXPECT_NE(refused.find("more than the 1048576 bytes"), std::string::npos) << refused.substr(0, 300);
  auto [whole, whole_error] = guarded_text(answers[1]);
  EXPECT_FALSE(whole_error) << whole.substr(0, 300);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 30000);
  EXPECT_TRUE(whole.ends_with("{\"range\":29999}\n")) << whole.substr(whole.size() > 100 ? whole.size() - 100 : 0);
  EXPECT_EQ(guarded_text(answers[2]), std::make_pair(std::string("{\"answer\":42}\n"), false));
}

// A MERGE into a read-only schema is refused before it runs and the table's files stay
// as they were; a MERGE into the writable schema is carried out.
TEST(GuardsEndToEnd, MergeIntoAReadOnlySchemaIsRefused) {
  auto dir = base::TempDir::create("mcp-guards-");
  const fs::path wh = dir.path() / "wh";
  fs::create_directories(wh);
  std::ofstream(wh / ".vedirivire-policy.json") << R"({"readwrite_schemas":["scratch","ro"]})";
  json::Array setup = guarded_answers(dir.path(), {"CREATE TABLE ro.t (id BIGINT, v VARCHAR)",
                                                   "INSERT INTO ro.t VALUES (1, 'a'), (2, 'b')",
                                                   "CREATE TABLE scratch.t (id BIGINT, v VARCHAR)",
                                                   "INSERT INTO scratch.t VALUES (1, 'a'), (2, 'b')"});
  for (const auto& a : setup) ASSERT_FALSE(guarded_text(a).second) << guarded_text(a).first;

  std::ofstream(wh / ".vedirivire-policy.json", std::ios::trunc)
      << R"({"readwrite_schemas":["scratch"],"readonly_schemas":["ro"]})";
  const auto before = sizes_under(wh / "ro");
  const std::string merge =
      " AS d USING (SELECT 2 AS id, 'z' AS v UNION ALL SELECT 3 AS id, 'n' AS v) s ON d.id = s.id "
      "WHEN MATCHED THEN UPDATE SET v = s.v WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v)";
  json::Array answers = guarded_answers(dir.path(), {"MERGE INTO ro.t" + merge, "MERGE INTO scratch.t" + merge,
                                                     "SELECT id, v FROM ro.t ORDER BY id",
                                                     "SELECT id, v FROM scratch.t ORDER BY id"});
  ASSERT_EQ(answers.size(), 4u);
  auto [refused, refused_error] = guarded_text(answers[0]);
  EXPECT_TRUE(refused_error);
  EXPECT_NE(refused.find("MCP write denied: schema 'ro' is read-only"), std::string::npos) << refused;
  EXPECT_FALSE(guarded_text(answers[1]).second) << guarded_text(answers[1]).first;
  EXPECT_EQ(guarded_text(answers[2]).first, "{\"id\":1,\"v\":\"a\"}\n{\"id\":2,\"v\":\"b\"}\n");
  EXPECT_EQ(guarded_text(answers[3]).first, "{\"id\":1,\"v\":\"a\"}\n{\"id\":2,\"v\":\"z\"}\n{\"id\":3,\"v\":\"n\"}\n");
  EXPECT_EQ(sizes_under(wh / "ro"), before);
}

// export_table onto a symbolic link is refused and the file the link points to, inside
// the file roots, keeps its bytes; a dangling link is refused and nothing appears
// where it points. A link among the directories above is followed as before: the file
// lands in the directory it leads to.
TEST(GuardsEndToEnd, AnExportOntoASymbolicLinkIsRefusedAndTheLinkedFileKept) {
  auto dir = base::TempDir::create("mcp-guards-");
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "x");
  fs::create_directories(root / "real");
  std::ofstream(root / "x" / "victim.txt") << "victim\n";
  fs::create_symlink(root / "x" / "victim.txt", root / "x" / "link.parquet");
  fs::create_symlink(root / "x" / "absent.parquet", root / "x" / "dangling.parquet");
  fs::create_directory_symlink(root / "real", root / "via");
  auto step = [](const char* tool, json::Value arguments) {
    json::Value s;
    s["tool"] = tool;
    s["arguments"] = std::move(arguments);
    return s;
  };
  auto export_to = [&](const std::string& path) {
    return step("export_table", json::Value(json::Object{{"table_name", json::Value("scratch.g")},
                                                         {"export_path", json::Value(path)}}));
  };
  json::Value plan;
  plan["command"] = ZV_MCP_SERVER;
  plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value((root / "wh").string()),
                                         json::Value("--file-root"), json::Value(root.string())});
  plan["steps"] = json::Value(json::Array{
      step("execute_sql", json::parse(R"j({"query":"CREATE TABLE scratch.g (state VARCHAR, n BIGINT)"})j")),
      step("execute_sql", json::parse(R"j({"query":"INSERT INTO scratch.g VALUES ('Alaska', 1)"})j")),
      export_to((root / "x" / "link.parquet").string()),
      export_to("file://" + (root / "x" / "link.parquet").string()),
      export_to((root / "x" / "dangling.parquet").string()),
      export_to((root / "via" / "out.parquet").string()),
});
json::Value parsed = e2e::run_sdk_plan(root / "plan.json", plan);
const json::Array& answers = parsed.find("answers")->as_array();
ASSERT_EQ(answers.size(), 6u);
for (std::size_t i : {0u, 1u, 5u}) EXPECT_FALSE(guarded_text(answers[i]).second) << guarded_text(answers[i]).first;
for (std::size_t i : {2u, 3u, 4u}) {
  auto [text, is_error] = guarded_text(answers[i]);
  EXPECT_TRUE(is_error) << text;
  EXPECT_NE(text.find("is a symbolic link; export_table never writes through a link at the target"), std::string::npos)
      << text;
}
std::ifstream victim(root / "x" / "victim.txt", std::ios::binary);
EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim\n");
EXPECT_TRUE(fs::is_symlink(root / "x" / "link.parquet"));
EXPECT_TRUE(fs::is_symlink(root / "x" / "dangling.parquet"));
EXPECT_FALSE(fs::exists(root / "x" / "absent.parquet"));
std::ifstream out(root / "real" / "out.parquet", std::ios::binary);
std::string head(4, '\0');
out.read(head.data(), 4);
EXPECT_EQ(head, "PAR1");
// Only the file itself: no temporary file stays beside it or beside the links.
std::vector<std::string> names;
for (const auto& sub : {root / "x", root / "real"}) {
  for (const auto& e : fs::directory_iterator(sub)) names.push_back(e.path().filename().string());
}
std::sort(names.begin(), names.end());
EXPECT_EQ(names, (std::vector<std::string>{"dangling.parquet", "link.parquet", "out.parquet", "victim.txt"}));
}

}  // namespace
