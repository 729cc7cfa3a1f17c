// The built program where its input is damaged or odd: a catalog policy file that
// cannot be used stops the start (or, read again while serving, leaves the policy in
// force); a request whose id is neither a string nor a number is refused unrun; and a
// write cancelled while it commits is either there and answered, or absent.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_output.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;

struct ServerRun {
  std::string out;
  std::string err;
  int status;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The server on `warehouse` fed `input` (a line feed after each line).
ServerRun serve(const fs::path& warehouse, const std::vector<std::string>& input, const std::string& args = "") {
  const fs::path dir = warehouse.parent_path();
  std::string lines;
  for (const auto& line : input) lines += line + "\n";
  std::ofstream(dir / "in.txt", std::ios::binary) << lines;
  auto [out, status, started] =
      e2e::command_output(fmt::format("NO_COLOR=1 '{}' --warehouse '{}' {} < '{}' 2> '{}'", ZV_MCP_SERVER,
                                      warehouse.string(), args, (dir / "in.txt").string(), (dir / "err.txt").string()));
  EXPECT_TRUE(started);
  return {out, read_text(dir / "err.txt"), WEXITSTATUS(status)};
}

std::string sql_call(const std::string& id, const std::string& query) {
  json::Value line;
  line["jsonrpc"] = "2.0";
  line["method"] = "tools/call";
  line["params"]["name"] = "execute_sql";
  line["params"]["arguments"]["query"] = query;
  std::string text = json::to_compact(line);
  return text.substr(0, text.size() - 1) + ",\"id\":" + id + "}";
}

// The answer lines, parsed.
std::vector<json::Value> answers_of(const std::string& out) {
  std::vector<json::Value> answers;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    answers.push_back(json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return answers;
}

// The text of a tool call's answer, or the whole answer when it holds none.
std::string text_of(const json::Value& answer) {
  const json::Value* result = answer.find("result");
  const json::Value* content = result ? result->find("content") : nullptr;
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return json::to_compact(answer);
  const json::Value* text = content->as_array()[0].find("text");
  return text && text->is_string() ? text->as_string() : json::to_compact(answer);
}

const fs::path kPolicy = ".vedirivire-policy.json";
constexpr const char* kHiding = R"({"readwrite_schemas":["scratch"],"no_access_schemas":["secret"]})";
constexpr const char* kHidden = R"({"hidden":"row"})";

// A warehouse holding secret.t with one row, and the policy file `policy` in it.
fs::path warehouse_with_secret(const fs::path& dir, const std::string& policy) {
  const fs::path wh = dir / "wh";
  fs::create_directories(wh);
  std::ofstream(wh / kPolicy) << R"({"readwrite_schemas":["scratch","secret"]})";
  ServerRun setup = serve(wh, {sql_call("1", "CREATE TABLE secret.t (hidden VARCHAR)"),
                         sql_call("2", "INSERT INTO secret.t VALUES ('row')"), sql_call("3", "SELECT * FROM secret.t")});
  EXPECT_NE(setup.out.find(R"(\"hidden\":\"row\")"), std::string::npos) << setup.out << setup.err;
  std::ofstream(wh / kPolicy, std::ios::binary | std::ios::trunc) << policy;
  return wh;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST(FailClosed, ADamagedPolicyFileStopsTheStart) {
  const std::string hiding = kHiding;
  struct Case {
    const char* name;
    std::string text;  // the file's bytes
    std::string reason;  // what the line says after "is unusable: "
  };
  const std::vector<Case> cases = {
      {"last brace missing", hiding.substr(0, hiding.size() - 1), "EOF while parsing an object at line 1 column 63"},
      {"trailing garbage", hiding + " x", "trailing characters at line 1 column 66"},
      {"cut inside a member", R"({"readwrite_schemas":["scratch"],"no_access_sch)",
       "EOF while parsing a string at line 1 column 47"},
      {"a comment", "// hides secret\n" + hiding, "expected value at line 1 column 1"},
      {"trailing comma", R"({"readwrite_schemas":["scratch"],"no_access_schemas":["secret"],})",
       "trailing comma at line 1 column 65"},
      {"wrong member type", R"({"no_access_schemas":["secret"],"policy_version":3})",
       "invalid type: integer `3`, expected a string at line 1 column 50"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"a directory", "", "it is a directory, not a file"},
      // A typo refuses the start rather than leaving its rule out.
      {"misspelled member", R"({"readwrite_schemas":["scratch"],"no_access_schema":["secret"]})",
       R"(unknown member "no_access_schema" (did you mean "no_access_schemas"?) at line 1 column 51)"},
      {"member in other letter case", R"({"readwrite_schemas":["scratch"],"No_Access_Schemas":["secret"]})",
       R"(unknown member "No_Access_Schemas" (did you mean "no_access_schemas"?) at line 1 column 52)"},
      {"name with a blank", R"({"readwrite_schemas":["scratch"],"no_access_schemas":["secret "]})",
       R"(member "no_access_schemas" holds "secret ", which is not a schema name: it begins or ends with a blank)"},
      // A control character in a name is shown escaped: a NUL does not end the line, a
      // line feed does not break it.
      {"name with a NUL", R"({"readwrite_schemas":["scratch"],"no_access_schemas":["x\u0000"]})",
       R"(member "no_access_schemas" holds "x\u0000", which is not a schema name: it holds a control character)"},
      {"name with a line feed", R"({"readwrite_schemas":["scratch","a\nb"]})",
       R"(member "readwrite_schemas" holds "a\nb", which is not a schema name: it holds a control character)"},
      // Only a regular file of a bounded size is read: none of these is opened.
      {"a pipe", "", "it is a pipe (FIFO), not a regular file"},
      {"a link to /dev/zero", "", "it is a device, not a regular file"},
      {"a link to /dev/urandom", "", "it is a device, not a regular file"},
      {"too large", R"({"description":")" + std::string(1 << 20, 'x') + R"("})", "it is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir = base::TempDir::create("fail-closed-");
    fs::path wh = warehouse_with_secret(dir.path(), c.text);
    const std::string name = c.name;
    if (name == "a directory" || name == "a pipe" || name.starts_with("a link to ")) fs::remove(wh / kPolicy);
    if (name == "a directory") fs::create_directory(wh / kPolicy);
    if (name == "a pipe") {
      ASSERT_EQ(::mkfifo((wh / kPolicy).c_str(), 0600), 0);
    }
    if (name.starts_with("a link to ")) fs::create_symlink(name.substr(10), wh / kPolicy);
    ServerRun run = serve(wh, {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})",
                         sql_call("1", "SELECT * FROM secret.t")});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "") << "nothing is answered";
    EXPECT_EQ(run.out.find(kHidden), std::string::npos);
    std::vector<std::string> errors = lines_starting(run.err, "Error: ");
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_EQ(errors[0], "Error: catalog policy file " + (wh / kPolicy).string() + " is unusable: " + c.reason);
    EXPECT_TRUE(run.err.ends_with(errors[0] + "\n")) << "the last line: " << run.err;
  }
}

// A byte-order mark before an intact policy is skipped: the policy holds.
TEST(FailClosed, APolicyFileAfterAByteOrderMarkIsEnforced) {
  base::TempDir dir = base::TempDir::create("fail-closed-");
  fs::path wh = warehouse_with_secret(dir.path(), std::string("\xEF\xBB\xBF") + kHiding);
  ServerRun run = serve(wh, {sql_call("1", "SELECT * FROM secret.t"), sql_call("2", "CREATE TABLE scratch.s (x INT)"),
                       sql_call("3", "SELECT count(*) AS n FROM scratch.s")});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<json::Value> answers = answers_of(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_EQ(text_of(answers[0]), "MCP access denied: schema 'secret' is not accessible");
  EXPECT_EQ(text_of(answers[2]), "{\"n\":0}\n");
}

// Read again while serving (an initialize that carries options), a damaged file
// leaves the policy in force and says so; a client-named warehouse whose file is
// damaged is refused.
TEST(FailClosed, ADamagedPolicyFileReadWhileServingKeepsThePolicyInForce) {
  base::TempDir dir = base::TempDir::create("fail-closed-");
  fs::path wh = warehouse_with_secret(dir.path(), kHiding);
  fs::path other = dir.path() / "other";
  fs::create_directories(other);
  std::ofstream(other / kPolicy) << "{";
  const std::string init =
      R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"initializationOptions":{"readwrite_schemas":["scratch"]}}})";
  const std::string elsewhere = fmt::format(
      R"({{"jsonrpc":"2.0","id":"w","method":"initialize","params":{{"initializationOptions":{{"warehouse":"{}"}}}}}})",
      other.string());
  // The file is damaged once the first answer is out, before the initialize is sent.
  std::string cmd = fmt::format(
      "( echo '{}'; while ! grep -q '\"id\":1' '{out}'; do sleep 0.05; done; printf '{{' > '{policy}'; "
      "echo '{}'; echo '{}'; echo '{}'; echo '{}' ) | NO_COLOR=1 '{}' --warehouse '{}' --file-root '{}' > '{out}' 2> '{err}'",
      sql_call("1", "SELECT 1 AS x"), init, sql_call("2", "SELECT * FROM secret.t"), elsewhere,
      sql_call("3", "SELECT * FROM secret.t"), ZV_MCP_SERVER, wh.string(), dir.path().string(),
      fmt::arg("out", (dir.path() / "out.txt").string()), fmt::arg("policy", (wh / kPolicy).string()),
      fmt::arg("err", (dir.path() / "err.txt").string()));
  auto run = e2e::command_output(cmd);
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  std::string out = read_text(dir.path() / "out.txt");
  std::string err = read_text(dir.path() / "err.txt");
  std::vector<json::Value> answers = answers_of(out);
  ASSERT_EQ(answers.size(), 5u) << out << err;
  EXPECT_NE(answers[1].find("result"), nullptr) << json::to_compact(answers[1]);
  EXPECT_EQ(text_of(answers[2]), "MCP access denied: schema 'secret' is not accessible");
  EXPECT_EQ(json::to_compact(answers[3].find("error") ? *answers[3].find("error") : answers[3]),
            fmt::format(R"({{"code":-32602,"message":"Warehouse refused: catalog policy file {} is unusable: EOF )"
                        R"(while parsing an object at line 1 column 1; the server keeps its current warehouse and )"
                        R"(settings"}})",
                        (other / kPolicy).string()));
  EXPECT_EQ(text_of(answers[4]), "MCP access denied: schema 'secret' is not accessible");
  EXPECT_EQ(out.find(kHidden), std::string::npos);
  EXPECT_NE(err.find(fmt::format(" WARN zirodovodora_mcp::server: Keeping the schema policy in force: catalog policy "
                                 "file {} is unusable: EOF while parsing an object at line 1 column 1",
                                 (wh / kPolicy).string())),
            std::string::npos)
      << err;
}

// Ids are strings and numbers; a request under any other id, null included, is
// refused under a null id and does not run. A number no integer holds is answered
// under its text, as before.
TEST(FailClosed, RequestsUnderIdsOfEachJsonType) {
  struct Case {
    std::string id;
    bool runs;
  };
  const std::vector<Case> cases = {{R"("s")", true},   {"7", true},     {"1.5", true},      {"1e3", true},
                                   {"true", false},    {"false", false}, {R"({"a":1})", false}, {"[1]", false},
                                   {"null", false}};
  base::TempDir dir = base::TempDir::create("fail-closed-");
  std::vector<std::string> input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    input.push_back(sql_call(cases[i].id, fmt::format("CREATE TABLE scratch.id_{} (x INT)", i)));
  }
  input.push_back(sql_call(R"("list")",
                           "SELECT table_name FROM information_schema.tables WHERE table_schema = 'scratch' "
                           "ORDER BY table_name"));
  ServerRun run = serve(dir.path() / "wh", input);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (const auto& a : answers_of(run.out)) lines.push_back(json::to_compact(a));
  std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: 'id' must be a string or an integer"},"id":null,"jsonrpc":"2.0"})";
  ASSERT_EQ(lines.size(), cases.size() + 1) << run.out;
  std::string created;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    if (cases[i].runs) {
      EXPECT_NE(run.out.find(R"({"jsonrpc":"2.0","id":)" + cases[i].id + R"(,"result":{"content":[{"text":"Success)"),
                std::string::npos)
          << run.out;
      created += fmt::format("{{\"table_name\":\"id_{}\"}}\n", i);
    } else {
      EXPECT_EQ(lines[i], refused);
    }
  }
  EXPECT_EQ(text_of(answers_of(run.out).back()), created);
}

// Writes of each kind, each cancelled from at once to some milliseconds after it was
// sent: a write whose effect is there was answered with its result, and one not
// answered (or answered with an error) left nothing.
TEST(FailClosed, ACancelledWriteIsThereAndAnsweredOrAbsent) {
  base::TempDir dir = base::TempDir::create("fail-closed-");
  auto run = e2e::command_output(fmt::format("node '{}/tests/e2e/cancel_commit.mjs' '{}' '{}' 40", ZV_SOURCE_DIR,
                                             ZV_MCP_SERVER, (dir.path() / "wh").string()));
  EXPECT_EQ(run.status, 0) << run.text;
  json::Value out = json::parse(run.text);
  ASSERT_EQ(out.find("failure"), nullptr) << json::to_compact(*out.find("failure"));
  std::size_t there = 0, absent = 0;
  for (const auto& [kind, calls] : out.find("kinds")->as_object()) {
    for (const auto& call : calls.as_array()) {
      bool effect = call.find("there")->as_bool();
      const std::string& answer = call.find("answer")->as_string();
      EXPECT_EQ(effect, answer == "ok") << kind << " round " << json::to_compact(*call.find("round")) << ": answer "
                                        << answer << " " << call.find("text")->as_string();
      (effect ? there : absent) += 1;
    }
  }
  // How the race went this time, for the record.
  RecordProperty("there", static_cast<int>(there));
  RecordProperty("absent", static_cast<int>(absent));
}

}  // namespace
