// The built program fed malformed and edge-case lines on standard input: each is
// answered as the protocol says and the server goes on serving.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_output.h"
#include "platform/base/temp_dir.h"

namespace {

// Starts the built server as a shell command and judges it purely from outside, by its standard
// output, standard error and exit status. Each test writes all its request lines as one string;
// run_server puts them in a file, runs the program to its end over that file and hands back a
// ServerRun. Since input is a file, the server meets end of input after the last byte, so a test
// needs no shutdown request. Each run has its own temporary directory and warehouse, so tables
// made in one are not seen in another, and a test that needs several requests to share state must
// send them in one input.
struct ServerRun {
  std::string out;
  std::string err;
  int status;
};

// The arguments `args`, `redirect` and `env` are pasted into the command unquoted, so a caller
// must do its own shell quoting, as in `--config '{'`. `env` holds assignments placed before the
// program's name.
ServerRun run_server(const std::string& input, const std::string& args = "", const std::string& redirect = "",
                     const std::string& env = "") {
  auto dir = base::TempDir::create("mcp-traffic-");
  auto in = dir.path() / "in.txt";
  auto err = dir.path() / "err.txt";
  // The stream is a temporary, closed and flushed at the end of this statement, so the whole input
  // is on disk before the server opens it. Binary mode keeps bytes such as a carriage return or
  // 0xFF as given.
  std::ofstream(in, std::ios::binary) << input;
  // The shell applies redirections from left to right and `redirect` comes last, so `>&-` closes
  // standard output while the log still goes to its file.
  std::string cmd = fmt::format("{} NO_COLOR=1 '{}' --warehouse '{}' {} < '{}' 2> '{}' {}", env, ZV_MCP_SERVER,
                                (dir.path() / "wh").string(), args, in.string(), err.string(), redirect);
  auto [out, status, started] = e2e::command_output(cmd);
  (void)started;
  std::ifstream e(err);
  std::string err_text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  return {out, err_text, WEXITSTATUS(status)};
}

// The id is null because these lines give none that can be read.
constexpr const char* kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

TEST(ProtocolTraffic, MalformedLinesAreAnsweredAndServingGoesOn) {
  struct Case {
    std::string line;      // sent, followed by a line feed
    std::string expected;  // the answer line, or empty for none
  };
  // Despite its name this sends `prompts/list`, not `ping`: its answer is not an empty result, so
  // it keeps its place in the ordered list and shows after each case that the server still serves.
  const std::string ping = R"({"jsonrpc":"2.0","id":99,"method":"prompts/list"})";
  std::vector<Case> cases = {
      {"", kParseError},
      {"   ", kParseError},
      {"not json", kParseError},
      // A line that cannot be read but whose top-level members give its id is answered
      // under that id, with the reason.
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\xfe\"}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32700,"message":"Parse error: the request is not valid UTF-8"}})"},
      {"\xc3\x28", kParseError},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"} {})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32700,"message":"Parse error: trailing characters at line 1 column 48"}})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: missing 'method'"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","method":"m"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: a member is repeated or of the wrong type"}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":7})",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32600,"message":"Invalid Request: 'method' must be a string"}})"},
      {R"({"id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request: 'jsonrpc' must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","method":"tools/list","params":{}})", ""},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-12345678901234567890123e-3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-12345678901234567890123e-3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e400,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"resourceTemplates":[{"description":"The columns of a table: one JSON object per column, as DESCRIBE gives them.","mimeType":"application/json","name":"Table description","uriTemplate":"zirodovodora://tables/{schema}/{table}"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(127, '[') + std::string(127, ']') + "}",
       R"x({"jsonrpc":"2.0","id":1,"error":{"code":-32700,"message":"Parse error: values are nested more than 127 levels deep (recursion limit exceeded at line 1 column 173)"}})x"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: 'id' must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","method":"no/such/method"})", ""},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"Initialize"})",
       R"({"jsonrpc":"2.0","id":-7,"error":{"code":-32601,"message":"Method not found: Initialize"}})"},
      {R"({"jsonrpc":"1.0","id":-8,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-8,"error":{"code":-32600,"message":"Invalid Request: 'jsonrpc' must be \"2.0\""}})"},
      {R"(["2.0",{"k":[1]},"tools/call",{"name":"nope"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: 'id' must be a string or an integer"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"execute_sql\","
       "\"arguments\":{\"query\":\"SELECT 1 AS x\"}}}\r",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"{\"x\":1}\n","type":"text"}]}})"},
  };
  // A ping's answer (an empty result) is written at once, ahead of answers still to
  // come before it: those are compared apart, as a set.
  auto is_pong = [](const std::string& answer) { return answer.ends_with(R"("result":{}})"); };
  std::string input;
  std::vector<std::string> expected, expected_pongs;
  for (const auto& c : cases) {
    input += c.line + "\n" + ping + "\n";
    // An empty expectation adds nothing to either list, so an answer to a notification would show
    // up as one line too many.
    if (!c.expected.empty()) (is_pong(c.expected) ? expected_pongs : expected).push_back(c.expected);
    // Only the start of this answer is given, as the result itself is not what is tested; the
    // comparison below knows such entries by their ending.
    expected.push_back(R"({"jsonrpc":"2.0","id":99,"result":)");
  }
  // A last request without a line feed is still answered.
  input += R"({"jsonrpc":"2.0","id":100,"method":"prompts/list"})";
  expected.push_back(R"({"jsonrpc":"2.0","id":100,"result":)");

  // The debug level is asked for because the checks on the log below include a notification's
  // line, which the next test looks for only where debug lines are on.
  ServerRun run = run_server(input, "", "", "ROZU_LOG=debug");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> lines, pongs;
  std::size_t start = 0;
  while (start < run.out.size()) {
    std::size_t end = run.out.find('\n', start);
    // This also guards the loop: without a line feed `end` would be npos, `end + 1` would wrap to
    // 0 and the scan would start over for ever.
    ASSERT_NE(end, std::string::npos) << "every answer ends in a line feed";
    std::string line = run.out.substr(start, end - start);
    (is_pong(line) ? pongs : lines).push_back(line);
    start = end + 1;
  }
  // Pongs may overtake other answers, so no order among them is relied on and both sides are
  // sorted before comparing.
  std::sort(pongs.begin(), pongs.end());
  std::sort(expected_pongs.begin(), expected_pongs.end());
  EXPECT_EQ(pongs, expected_pongs);
  // The sizes must agree before the loop indexes both lists. Of the 27 cases 3 expect no answer
  // and 6 a pong, which leaves 18; with 27 markers and the last request that is 46 lines.
  ASSERT_EQ(lines.size(), expected.size()) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A complete answer ends in a closing brace, so only the shortened entries match here and are
    // compared by their start.
    if (expected[i].ends_with("\"result\":")) {
      EXPECT_TRUE(lines[i].starts_with(expected[i])) << i << ": " << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]) << i;
    }
  }
  EXPECT_NE(run.err.find("Failed to parse JSON-RPC request"), std::string::npos);
  EXPECT_NE(run.err.find("Handling notification method: no/such/method"), std::string::npos);
  EXPECT_NE(run.err.find("Stdin closed by client, exiting event loop."), std::string::npos);
  EXPECT_NE(run.err.find("Server loop exited"), std::string::npos);
}

// Request lines may carry a whole ingest's rows: neither they nor the rows reach the
// log at any level; a tool call logs its name, sizes and time. INFO is the default.
TEST(ProtocolTraffic, LogsNameRequestsAndToolCallsButNeverTheirData) {
  // A marker that occurs nowhere else, put both in an ingested row and in a notification's
  // parameters, so one search of the log covers both ways in.
  const std::string secret = "row-data-7c1f";
  // The order matters: the query reads back the row that the first call stored. The table is given
  // as plain `t` and read as `scratch.t`.
  std::string input =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ingest_records","arguments":{"table_name":"t","records":[{"id":1,"note":")" +
      secret + R"("}]}}})" "\n" +
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"execute_sql","arguments":{"query":"SELECT note FROM scratch.t"}}})" "\n" +
      R"({"jsonrpc":"2.0","method":"notifications/x","params":{"note":")" + secret + R"("}})" "\n";
  struct Case {
    std::string env;
    bool debug_lines;
  };
  // The filter with a comma sets one level in general and debug for a single target. The last
  // value is not a valid filter: the server must still start and log as it does by default.
  for (const Case& c : {Case{"", false}, Case{"ROZU_LOG=debug", true}, Case{"ROZU_LOG='warn,zirodovodora_mcp=debug'", true},
                        Case{"ROZU_LOG=nonsense=", false}}) {
    ServerRun run = run_server(input, "", "", c.env);
    EXPECT_EQ(run.status, 0);
    // Without this the next check would prove nothing, since a row that was never stored could not
    // reach the log either.
    EXPECT_NE(run.out.find(secret), std::string::npos) << "the query answers the row";
    EXPECT_EQ(run.err.find(secret), std::string::npos) << c.env << "\n" << run.err;
    // Comparing two booleans checks both directions: debug lines must be there when asked for and
    // absent otherwise.
    EXPECT_EQ(run.err.find(" DEBUG ") != std::string::npos, c.debug_lines) << c.env << "\n" << run.err;
    EXPECT_NE(run.err.find("Tool call tool=ingest_records arguments_bytes="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Tool call tool=execute_sql arguments_bytes="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" elapsed_ms="), std::string::npos);
    if (c.debug_lines) {
      EXPECT_NE(run.err.find("Received request method=tools/call id=5"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("Handling notification method: notifications/x"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err.find("Handling request method"), std::string::npos) << run.err;
    }
  }
}

// Losing the reader of its answers counts as an orderly end for the server: it logs the reason and
// exits with 0.
TEST(ProtocolTraffic, ClosedStandardOutputEndsTheLoop) {
  std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  ServerRun run = run_server(request + "\n" + request + "\n", "", ">&-");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Stdout closed or write failed, exiting loop: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Server loop exited"), std::string::npos);
}

TEST(ProtocolTraffic, HelpAndConfigurationErrors) {
  // The configuration is broken JSON on purpose: `--help` must win over it, and the waiting
  // request must go unanswered.
  ServerRun help = run_server(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "--config '{' --help");
  EXPECT_EQ(help.status, 0);
  // The help text goes to standard error, as standard output carries protocol answers.
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("ZirodoVodoRA MCP Server initializing..."), std::string::npos);
  EXPECT_TRUE(help.err.ends_with("Log filter on standard error (default: info)\n\n")) << help.err;
  // Every option the command line reads.
  for (const char* option : {"--warehouse <PATH>", "--readwrite-schemas <SCHEMAS>", "--readonly-schemas <SCHEMAS>",
                             "--default-write-schema <SCHEMA>", "--ephemeral", "--file-root <DIR>",
                             "--config <JSON_STRING>", "--config-file <PATH>", "-h, --help"}) {
    // The line feed and indent tie the match to the start of a help line, and the closing space
    // keeps a longer option from passing for a shorter one.
    EXPECT_NE(help.err.find(std::string("\n    ") + option + " "), std::string::npos) << option;
  }

  // The JSON is well formed but has a number where a boolean belongs, so this reaches the check of
  // types, not of syntax.
  ServerRun bad = run_server("", "--config '{\"ephemeral\":1}'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("\nError: Invalid --config JSON: invalid type: integer `1`, expected a boolean"),
            std::string::npos)
      << bad.err;

  ServerRun missing = run_server("", "--config-file /nonexistent/config.json");
  EXPECT_EQ(missing.status, 1);
  // The match stops at the colon, leaving the reason that follows unchecked.
  EXPECT_NE(missing.err.find("Error: Failed reading config file /nonexistent/config.json: "), std::string::npos);
}

TEST(ProtocolTraffic, QueryOverTheMemoryLimitFailsAndServingGoesOn) {
  // Sorting 400,000 rows of some 56 bytes each needs far more than the 10 MiB the
  // engine is given; the sort must fail with the pool's error, not take the process down.
  std::string sort_query =
      "WITH RECURSIVE t(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM t WHERE x < 400000) "
      "SELECT count(*) AS n FROM (SELECT x, repeat('y', 50) || x AS s FROM t ORDER BY s DESC) q";
  // The query goes into the JSON text unescaped, which works only while it holds no double quote
  // or backslash.
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":{"query":")" +
      sort_query + R"("}}})" + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_sql","arguments":{"query":"SELECT 41 + 1 AS answer"}}})" +
      "\n";
  ServerRun run = run_server(input, "", "", "ROZU_DATAFUSION_MEMORY_GB=0.01");
  EXPECT_EQ(run.status, 0);
  std::size_t first_end = run.out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << run.out;
  std::string first = run.out.substr(0, first_end);
  // A failing query is a normal result flagged with `isError`, not a JSON-RPC error object.
  EXPECT_TRUE(first.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Error executing SQL: Resources exhausted: )"))
      << first;
  EXPECT_NE(first.find(R"("isError":true)"), std::string::npos) << first;
  // Comparing all the rest of the output also shows that nothing follows the second answer.
  EXPECT_EQ(run.out.substr(first_end + 1),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"{\"answer\":42}\n","type":"text"}]}})" "\n");
}

// The cross join has 100,000 times 1,000,000,000,000 rows, 10 to the power 17, so it cannot finish
// within the one second allowed and only cancelling can end it.
TEST(ProtocolTraffic, QueryPastTheTimeLimitFailsAndServingGoesOn) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_sql","arguments":{"query":)"
      R"("SELECT count(*) AS n FROM generate_series(1, 100000) a CROSS JOIN generate_series(1, 1000000000000) b"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_sql","arguments":{"query":"SELECT 41 + 1 AS answer"}}})"
      "\n";
  ServerRun run = run_server(input, "", "", "ROZU_QUERY_TIMEOUT_SECS=1");
  EXPECT_EQ(run.status, 0);
  std::size_t first_end = run.out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << run.out;
  std::string first = run.out.substr(0, first_end);
  EXPECT_TRUE(first.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Error executing SQL: )")) << first;
  // The message must name both the limit in force and the setting behind it, so that a client can
  // tell this from other failures.
  EXPECT_NE(first.find("Query cancelled: it ran past the time limit of 1 s (query_timeout_secs)"), std::string::npos)
      << first;
  EXPECT_NE(first.find(R"("isError":true)"), std::string::npos) << first;
  // The second query has to succeed after the cancelled one, which shows that the limit stops a
  // query and not the server.
  EXPECT_EQ(run.out.substr(first_end + 1),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"{\"answer\":42}\n","type":"text"}]}})" "\n");
}

}  // namespace
