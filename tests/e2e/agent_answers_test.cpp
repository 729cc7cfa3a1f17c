// The server as an agent meets it through the official MCP SDK client: the run script
// started from anywhere, the protocol methods clients call, argument errors as tool
// errors that say what was wrong, and answers an agent can act on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "command_output.h"
#include "contrib/ingest_formats/fixtures.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;

// Splits the result of `command_output` in two: the text is returned and the exit status goes
// through `status`, which is written without a null check, so callers pass the address of a real
// int.
std::string read_pipe(const std::string& cmd, int* status) {
  auto out = e2e::command_output(cmd);
  *status = out.status;
  return out.text;
}

// Runs the plan's steps through the SDK client (tests/e2e/sdk_steps.mjs) and gives
// the answers in order.
json::Array run_steps(const fs::path& dir, json::Value plan) {
  // A plan that names its own command keeps it, which is how the run script test swaps in the
  // shell script; other plans get the program the tests were built against.
  if (plan.find("command") == nullptr) plan["command"] = ZV_MCP_SERVER;
  if (plan.find("args") == nullptr) {
    // The default warehouse is the fixed path `wh` under the test's directory, so several
    // `run_steps` calls with the same `dir` are pointed at the same warehouse. A plan with its own
    // `args`, such as `--ephemeral`, gets no `--warehouse` from here.
    plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value((dir / "wh").string())});
  }
  fs::path plan_path = dir / "plan.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node is started to read the file. With a named stream still open, node could see a cut-off
  // plan. A later call with the same `dir` overwrites the file.
  std::ofstream(plan_path) << json::to_compact(plan);
  int status = 0;
  // The source directory goes in twice, once inside the script's path and once as the script's
  // first argument. The single quotes keep a path with spaces one shell word.
  std::string text =
      read_pipe(fmt::format("node '{}/tests/e2e/sdk_steps.mjs' '{}' '{}'", ZV_SOURCE_DIR, ZV_SOURCE_DIR,
                            plan_path.string()),
                &status);
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. A failed run therefore still goes on to the parse below, with its
  // output already in the failure message.
  EXPECT_EQ(status, 0) << text;
  json::Value out = json::parse(text);
  // `failure` stands beside the list of answers and concerns the run as a whole. A single step
  // that fails shows up inside its own answer, as `protocolError` or `isError`, and is left to the
  // test to judge.
  EXPECT_EQ(out.find("failure"), nullptr) << text;
  return out.find("answers")->as_array();
}

// The arguments are given as JSON text so that a case can send wrong types exactly as written:
// `{"query":42}` stays a number and `1.5` stays fractional. The text itself has to be valid JSON,
// even when the call is meant to be refused.
json::Value tool_step(const char* name, const std::string& arguments_json) {
  json::Value step;
  step["tool"] = name;
  step["arguments"] = json::parse(arguments_json);
  return step;
}

// Sends a bare protocol request. Tests use it where the protocol error itself is wanted, for
// instance `tools/call` with an unknown tool name, whose error code is then compared.
json::Value method_step(const char* method, const std::string& params_json = "{}") {
  json::Value step;
  step["method"] = method;
  step["params"] = json::parse(params_json);
  return step;
}

// Fills in the steps alone. `command` and `args` may be missing, since `run_steps` supplies them,
// and a test that needs `env` or `cwd` adds them to the returned plan before running it.
json::Value plan_of(std::vector<json::Value> steps) {
  json::Value plan;
  plan["steps"] = json::Value(json::Array(std::move(steps)));
  return plan;
}

// A tool answer's text and whether it is flagged isError; a protocol error gives its
// message and true.
std::pair<std::string, bool> text_of(const json::Value& answer) {
  // This check comes first because the lines below dereference `content` without a test, and a
  // protocol error is reported under its own key instead. The message is the whole error object as
  // compact JSON, code included.
  if (const json::Value* pe = answer.find("protocolError")) return {json::to_compact(*pe), true};
  // The flag may be left out of a successful answer, so a missing `isError` counts as false.
  const json::Value* flag = answer.find("isError");
  // Takes the first content item alone, so the tests compare that item's text and would not notice
  // further ones.
  return {answer.find("content")->as_array()[0].find("text")->as_string(), flag != nullptr && flag->as_bool()};
}

// The build preset whose directory holds the program under test, when it is one.
std::string preset_of_program() {
  fs::path program(ZV_MCP_SERVER);
  // Three steps up from the program must land on the preset's directory. With a source directory
  // `/src`, `/src/build/dev/a/b/server` gives `/src/build/dev`, whose parent is `/src/build`, and
  // the result is `dev`. A program placed at another depth gives an empty string.
  fs::path build_dir = program.parent_path().parent_path().parent_path();
  // The comparison is on the spelling of the paths, with no look at the disk. The same directory
  // reached through a symbolic link or written differently does not match, and the run script test
  // is then skipped.
  if (build_dir.parent_path() != fs::path(ZV_SOURCE_DIR) / "build") return "";
  return build_dir.filename().string();
}

// An MCP client starts the script from its own working directory, with relative
// paths meant from there; standard output carries protocol lines only, from the
// first byte, also while the script checks and builds.
TEST(AgentAnswers, RunScriptServesFromAnyWorkingDirectory) {
  // The preset is handed to the script in both halves of the test, through the shell line first
  // and through the plan's `env` later, so both refer to the build that holds the program under
  // test.
  std::string preset = preset_of_program();
  if (preset.empty()) GTEST_SKIP() << "the program is not in a preset's build directory";
  auto dir = base::TempDir::create("mcp-script-");
  std::string script = std::string(ZV_SOURCE_DIR) + "/scripts/run-server.sh";

  // A single ping without any handshake before it, then end of input. The newline is a separate
  // ordinary literal because `\n` inside the raw string would be two characters and the request
  // line would never end.
  std::ofstream(dir.path() / "in.txt") << R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  int status = 0;
  // The `cd` makes the temporary directory the caller's working directory, against which `in.txt`,
  // `err.txt` and `rel_wh` are all resolved. Standard error goes to a file, so whatever the script
  // reports there stays out of `out`.
  std::string out = read_pipe(fmt::format("cd '{}' && ROZU_SKIP_INSTALL=1 ROZU_BUILD_PRESET={} NO_COLOR=1 '{}' --warehouse rel_wh "
                                          "< in.txt 2> err.txt",
                                          dir.path().string(), preset, script),
                              &status);
  // Input ends after the one request, so this also checks that the server takes end of input as a
  // normal reason to stop.
  EXPECT_EQ(status, 0);
  // The whole output is compared, not searched: one stray line of build progress before the reply
  // would fail here, as it would confuse a client reading the protocol.
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "rel_wh")) << "a relative warehouse is meant from the caller's directory";

  // The second half starts the same script through the SDK, which performs the session start that
  // the raw ping above leaves out, and then makes a real query.
  json::Value plan = plan_of({json::Value(json::Object{{"ping", true}}),
                              tool_step("execute_sql", R"({"query":"SELECT 40 + 2 AS answer"})")});
  plan["command"] = script;
  // Setting `args` here keeps `run_steps` from adding its own `--warehouse`.
  plan["args"] = json::Value(json::Array{json::Value("--ephemeral")});
  plan["cwd"] = dir.path().string();
  // Indexing twice creates the `env` object on first use. These two settings match the ones on the
  // shell line above, and a change to one place needs the same change in the other.
  plan["env"]["ROZU_BUILD_PRESET"] = preset;
  plan["env"]["ROZU_SKIP_INSTALL"] = "1";
  json::Array answers = run_steps(dir.path(), plan);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(json::to_compact(answers[0]), "{}");
  // Rows come back as one JSON object per line with a newline after the last, hence the `\n` in
  // the expected text.
  EXPECT_EQ(text_of(answers[1]), std::make_pair(std::string("{\"answer\":42}\n"), false));
}

TEST(AgentAnswers, ProtocolMethodsClientsCall) {
  auto dir = base::TempDir::create("mcp-agent-");
  // Six requests in one session, with the answers matched to them by position. Four of the
  // requests fail on purpose, so getting six answers also shows that a failed request does not end
  // the session.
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
  // Works for answers that are protocol errors, here 2 to 5. Both lookups are dereferenced
  // unchecked, so an index whose request succeeded must not be passed.
  auto code = [&](std::size_t i) { return answers[i].find("protocolError")->find("code")->as_int(); };
  // The codes tell the client what kind of thing was wrong: an unknown method, an unknown
  // resource, and, for the unknown prompt and the unknown tool alike, JSON-RPC's invalid params.
  EXPECT_EQ(code(2), -32601);
  EXPECT_EQ(code(3), -32002);
  EXPECT_EQ(code(4), -32602);
  EXPECT_EQ(code(5), -32602);
}

// A wrong call is a tool error (isError), never a JSON-RPC error, and says which
// argument is wrong and what was expected.
TEST(AgentAnswers, ArgumentErrorsNameTheArgumentAndTheExpectation) {
  auto dir = base::TempDir::create("mcp-agent-");
  struct Case {
    const char* tool;
    std::string arguments;
    std::string expected;
  };
  const std::string d = dir.path().string();
  // The folder has to exist and be empty: the `ingest_file` case expects the message about a
  // folder without files, not one about a missing path.
  fs::create_directory(dir.path() / "empty");
  // The expected text is the complete message, so any change of wording in the server has to be
  // made here too. The order of the list ties each case to its answer, since steps are pushed and
  // answers are read by the same index.
  const std::vector<Case> cases = {
      {"execute_sql", "{}", "Invalid arguments for execute_sql: missing required argument 'query' (a string)."},
      {"execute_sql", R"({"query":42})",
       "Invalid arguments for execute_sql: argument 'query' must be a string, got an integer (42)."},
      {"execute_sql", R"({"query":"  -- nothing"})",
       "Invalid arguments for execute_sql: 'query' holds no SQL statement, only blanks or comments."},
      {"execute_sql", R"({"sql":"SELECT 1"})", "Invalid arguments for execute_sql: unknown argument 'sql' (expected: query)."},
      {"graph_rag_search", R"({"table":"e","seeds":[1],"hops":-1})",
       "Invalid arguments for graph_rag_search: argument 'hops' must be at least 0, got -1."},
      {"graph_rag_search", R"({"table":"e","seeds":[1],"mode":"walk"})",
       "Invalid arguments for graph_rag_search: argument 'mode' must be one of \"neighbors\", \"shortest_path\", "
       "\"subgraph\", got a string (\"walk\")."},
      {"recall_memory", R"({"query":"x","top_k":1.5})",
       "Invalid arguments for recall_memory: argument 'top_k' must be an integer, got a number (1.5)."},
      {"ingest_records", R"({"table_name":"t","records":[{"a":1},2]})",
       "Invalid arguments for ingest_records: argument 'records' must be an array of objects; element 1 is an "
       "integer (2)."},
      {"ingest_file", R"({"file_path":")" + d + R"(/empty"})", "Folder '" + d + "/empty' holds no files to ingest."},
      {"export_table", R"({"table_name":"t","export_path":")" + d + R"(/"})",
       "Invalid arguments for export_table: 'export_path' names a directory (" + d +
           "/); give the path of the Parquet file to write, e.g. " + d + "/table.parquet."},
  };
  std::vector<json::Value> steps;
  for (const auto& c : cases) steps.push_back(tool_step(c.tool, c.arguments));
  // An integral number where an integer is wanted, and null for an optional argument,
  // are taken.
  steps.push_back(tool_step("execute_sql", R"({"query":"SELECT 1 AS one"})"));
  // The table is not created in this test, so the call may well be refused for that reason. What
  // matters is that `1.0` and `null` get past the argument check, which is why the last
  // expectation looks just at how the text begins.
  steps.push_back(tool_step("subscribe_events", R"({"table":"scratch.none","timeout_ms":1.0,"filter":null})"));
  json::Value plan = plan_of(std::move(steps));
  // `d` is the directory that the `ingest_file` and `export_table` cases point into. The variable
  // has to be in the plan before `run_steps` writes it to disk.
  plan["env"]["ROZU_FILE_ROOTS"] = d;
  json::Array answers = run_steps(dir.path(), plan);
  // The two extra answers belong to the accepted calls pushed after the cases, at indexes
  // `cases.size()` and `cases.size() + 1`. An ASSERT is needed because the code below indexes up
  // to the last of them.
  ASSERT_EQ(answers.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(text_of(answers[i]), std::make_pair(cases[i].expected, true)) << cases[i].tool << " " << cases[i].arguments;
  }
  EXPECT_EQ(text_of(answers[cases.size()]), std::make_pair(std::string("{\"one\":1}\n"), false));
  EXPECT_FALSE(text_of(answers[cases.size() + 1]).first.starts_with("Invalid arguments"))
      << text_of(answers[cases.size() + 1]).first;
}

// Answers that say what happened: counts of changed rows, names that can be queried,
// a memory key that stays unique, and graph walks that refuse what they cannot walk
// instead of answering the seed alone.
// A zip of delimited files: each member's columns in its header's order, as the file
// alone gives them, a later member's new columns after those before, then the
// archive's own; every cell under its column.
TEST(AgentAnswers, ZipMembersKeepTheirHeadersColumnOrder) {
  auto dir = base::TempDir::create("mcp-agent-");
  const std::string zip = (dir.path() / "cells.zip").string();
  // Binary mode keeps the archive's bytes unchanged on platforms that translate line ends. The
  // temporary stream closes the file before the server is asked to read it.
  std::ofstream(zip, std::ios::binary) << zirodovodora_mcp::ingest_formats::testing::make_zip(
      {{"first.csv", "zeta,13,col_10,alpha,col_6\nz1,1,10,a1,6\n"},
       {"more/second.csv", "col_6,beta,zeta,178\n7,b2,z2,2\n"}});
  json::Array answers = run_steps(
      dir.path(),
      plan_of({tool_step("ingest_file", R"({"file_path":")" + zip + R"(","table_name":"scratch.cells"})"),
               tool_step("execute_sql", R"({"query":"SELECT * FROM scratch.cells ORDER BY path"})")}));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(text_of(answers[0]).second) << text_of(answers[0]).first;
  // Cells without a value are left out of a row, so `beta` is absent from the first and `alpha`
  // from the second. The second file starts with `col_6`, yet its 7 is printed after `zeta`, since
  // the first file fixed that order. In the format string doubled braces are literal ones, and
  // `{0}` puts the archive's path in both rows.
  EXPECT_EQ(text_of(answers[1]).first,
            fmt::format(R"({{"path":"first.csv","zeta":"z1","13":1,"col_10":10,"alpha":"a1","col_6":6,)"
                        R"("archive_path":"{0}","entry_name":"first.csv"}})"
                        "\n"
                        R"({{"path":"more/second.csv","zeta":"z2","col_6":7,"beta":"b2","178":2,)"
                        R"("archive_path":"{0}","entry_name":"more/second.csv"}})"
                        "\n",
                        zip));
}

// A zip's JSON and JSON Lines members give their records, as each file alone does
// (not text chunks), beside a delimited member; a line that is not JSON is left out
// and named in the answer.
TEST(AgentAnswers, ZipMembersAreReadByTheirOwnFormat) {
  auto dir = base::TempDir::create("mcp-agent-");
  const std::string zip = (dir.path() / "march.zip").string();
  std::ofstream(zip, std::ios::binary) << zirodovodora_mcp::ingest_formats::testing::make_zip(
      {{"army.json", R"([{"lon":24.0,"lat":54.9,"survivors":340000,"direction":"A"},)"
                     R"({"lon":24.5,"lat":55.0,"survivors":340000,"direction":"A"}])"},
       {"more/army.jsonl", "{\"lon\":37.6,\"lat\":55.8,\"survivors\":100000,\"direction\":\"R\"}\nnot json\n"},
       {"cities.csv", "lon,lat,city\n24.1,55.0,Kowno\n"}});
  json::Array answers = run_steps(
      dir.path(),
      plan_of({tool_step("ingest_file", R"({"file_path":")" + zip + R"(","table_name":"scratch.march"})"),
               tool_step("execute_sql", R"({"query":"SELECT * FROM scratch.march ORDER BY entry_name, lon"})")}));
  ASSERT_EQ(answers.size(), 2u);
  // The count adds up over the members: two records from the JSON array, one from the JSON Lines
  // file and one from the CSV make 4, and the `not json` line is the one skipped.
  EXPECT_EQ(text_of(answers[0]),
            std::make_pair(fmt::format("Ingested 4 records from '{}' into scratch.march. Skipped 1 line that is not "
                                       "JSON (the first: more/army.jsonl line 2: expected ident at column 2).",
                                       zip),
                           false));
  const std::string archive = R"("archive_path":")" + zip + R"(","entry_name":)";
  // Sorting by entry name gives `army.json`, `cities.csv`, `more/army.jsonl`. `path` is filled for
  // the delimited member alone, and it follows `lon` and `lat` because the JSON members had
  // already placed those two columns.
  EXPECT_EQ(text_of(answers[1]).first,
            R"({"lon":24.0,"lat":54.9,"survivors":340000,"direction":"A",)" + archive + R"("army.json"})" "\n"
            R"({"lon":24.5,"lat":55.0,"survivors":340000,"direction":"A",)" + archive + R"("army.json"})" "\n"
            R"({"lon":24.1,"lat":55.0,"path":"cities.csv","city":"Kowno",)" + archive + R"("cities.csv"})" "\n"
            R"({"lon":37.6,"lat":55.8,"survivors":100000,"direction":"R",)" + archive + R"("more/army.jsonl"})" "\n");
}

TEST(AgentAnswers, AnswersSayWhatHappened) {
  auto dir = base::TempDir::create("mcp-agent-");
  std::vector<json::Value> steps;
  // The first six statements are matched by position with `counts` below, so a new one among them
  // needs its entry there. Starting from ids 1, 2 and 3, the UPDATE changes 2 rows, the first
  // DELETE 1, the second 0 and the MERGE 1, which leaves ids 2 and 3 in the table.
  for (const char* sql :
       {"CREATE TABLE scratch.t (id BIGINT, name VARCHAR)", "INSERT INTO scratch.t VALUES (1, 'a'), (2, 'b'), (3, 'c')",
        "UPDATE scratch.t SET name = 'z' WHERE id < 3", "DELETE FROM scratch.t WHERE id = 1",
        "DELETE FROM scratch.t WHERE id = 99",
        "MERGE INTO scratch.t AS d USING (SELECT 3 AS id, 'm' AS name) s ON d.id = s.id "
        "WHEN MATCHED THEN UPDATE SET name = s.name",
        "CREATE TABLE scratch.words (src VARCHAR, dst VARCHAR)", "INSERT INTO scratch.words VALUES ('a', 'b')",
        "ALTER TABLE scratch.words SET TBLPROPERTIES ('table_type'='edge', 'src_col'='src', 'dst_col'='dst')",
        "CREATE TABLE scratch.links (src BIGINT, dst BIGINT)", "INSERT INTO scratch.links VALUES (1, 2), (2, 3)",
        "ALTER TABLE scratch.links SET TBLPROPERTIES ('table_type'='edge', 'src_col'='src', 'dst_col'='dst')"}) {
    // Building the argument as a JSON object and printing it takes care of escaping, so a
    // statement may hold characters that would break a hand-written JSON string.
    steps.push_back(tool_step("execute_sql", json::to_compact(json::Value(json::Object{{"query", json::Value(sql)}}))));
  }
  // Marks where the SQL statements end. The checks below address the later answers relative to it,
  // so statements can be added to the list above without renumbering them.
  const std::size_t sql_steps = steps.size();
  steps.push_back(tool_step("list_graph_tables", "{}"));
  // The columns of `words` are VARCHAR although it is marked as an edge table, which sets up the
  // refusal for endpoints that are not integers.
  steps.push_back(tool_step("graph_rag_search", R"({"table":"words","seeds":["a"]})"));
  steps.push_back(tool_step("graph_rag_search", R"({"table":"missing","seeds":[1]})"));
  steps.push_back(tool_step("graph_rag_search", R"({"table":"links","seeds":[1],"hops":1})"));
  // SQL and the tools find a bare name the same way: in scratch, then in default.
  steps.push_back(tool_step("execute_sql", R"({"query":"SELECT count(*) AS n FROM t"})"));
  steps.push_back(tool_step("subscribe_events", R"({"table":"t","filter":"no_such_column > 1","timeout_ms":10})"));
  steps.push_back(tool_step("subscribe_events", R"({"table":"gone","timeout_ms":10})"));
  // The same key is stored twice and the table is read after that. One row with `second` shows
  // that the later content took the place of the earlier; a second row would make the text differ.
  steps.push_back(tool_step("store_memory", R"({"key":"k","content":"first"})"));
  steps.push_back(tool_step("store_memory", R"({"key":"k","content":"second"})"));
  steps.push_back(tool_step("execute_sql", R"({"query":"SELECT key, content FROM scratch.agent_memories"})"));
  json::Array answers = run_steps(dir.path(), plan_of(std::move(steps)));
  ASSERT_EQ(answers.size(), sql_steps + 10);
  // The CREATE comes first and reports no count. A statement that matches nothing still answers,
  // with `rows_affected` 0.
  const char* counts[] = {"Success (no rows returned).", "{\"rows_affected\":3}\n", "{\"rows_affected\":2}\n",
                          "{\"rows_affected\":1}\n", "{\"rows_affected\":0}\n", "{\"rows_affected\":1}\n"};
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    EXPECT_EQ(text_of(answers[i]), std::make_pair(std::string(counts[i]), false)) << i;
  }
  json::Value graphs = json::parse(text_of(answers[sql_steps]).first);
  std::set<std::string> names;
  // Collecting into a set makes the check independent of the order in which the tables are listed.
  // `scratch.t` must be missing from it, as it was not given the edge properties.
  for (const auto& g : graphs.as_array()) names.insert(g.find("name")->as_string());
  EXPECT_EQ(names, (std::set<std::string>{"scratch.words", "scratch.links"}));
  auto [words, words_error] = text_of(answers[sql_steps + 1]);
  EXPECT_TRUE(words_error);
  // Compares the beginning alone, so whatever advice follows the column types can change without
  // touching this test.
  EXPECT_TRUE(words.starts_with("graph_rag_search needs integer endpoint columns in scratch.words ('src' is Utf8; "
                                "'dst' is Utf8)"))
      << words;
  EXPECT_EQ(text_of(answers[sql_steps + 2]),
            std::make_pair(std::string("Table 'missing' not found (looked for scratch.missing, default.missing)"), true));
  auto [links, links_error] = text_of(answers[sql_steps + 3]);
  // ASSERT stops here on an error, because the next line parses the text as JSON and an error
  // message would not parse.
  ASSERT_FALSE(links_error) << links;
  // The edges are 1 to 2 and 2 to 3. One hop from node 1 does not reach node 3, so a third row
  // would mean that the hop limit was ignored.
  EXPECT_EQ(json::parse(links).as_array().size(), 2u) << links;
  // Ids 2 and 3 are what the earlier UPDATE, DELETE and MERGE steps left behind, so this count
  // depends on all of them having run.
  EXPECT_EQ(text_of(answers[sql_steps + 4]), std::make_pair(std::string("{\"n\":2}\n"), false));
  auto [filter, filter_error] = text_of(answers[sql_steps + 5]);
  EXPECT_TRUE(filter_error);
  EXPECT_TRUE(filter.starts_with("Invalid filter for scratch.t: ")) << filter;
  EXPECT_NE(filter.find("no_such_column"), std::string::npos) << filter;
  EXPECT_EQ(text_of(answers[sql_steps + 6]),
            std::make_pair(std::string("Table 'gone' not found (looked for scratch.gone, default.gone)"), true));
  EXPECT_EQ(text_of(answers[sql_steps + 9]),
            std::make_pair(std::string("{\"key\":\"k\",\"content\":\"second\"}\n"), false));
}

// A duplicate key names the table's own key columns with the repeated value, in each
// way a key can repeat: a stored key, twice in one statement, an UPDATE that moves a
// key onto another, an ingest, a stored segment's key, and a key of two columns.
TEST(AgentAnswers, ADuplicateKeyNamesTheKeyColumns) {
  auto dir = base::TempDir::create("mcp-agent-");
  auto sql = [](const char* query) {
    return tool_step("execute_sql", json::to_compact(json::Value(json::Object{{"query", json::Value(query)}})));
  };
  // These rows are what the refused statements collide with: Alaska and Ohio in a table with a key
  // of one column, and west with 7 in a table whose key is the pair.
  std::vector<json::Value> steps = {
      sql("CREATE TABLE scratch.states (state VARCHAR PRIMARY KEY, pop BIGINT)"),
      sql("INSERT INTO scratch.states VALUES ('Alaska', 1), ('Ohio', 2)"),
      sql("CREATE TABLE scratch.codes (region VARCHAR, code BIGINT, PRIMARY KEY (region, code))"),
      sql("INSERT INTO scratch.codes VALUES ('west', 7)"),
  };
  const std::size_t setup = steps.size();
  struct Case {
    json::Value step;
    std::string expected;  // the end of the refusal
  };
  // The refusals run one after another on the same tables, so a case that stored anything would
  // disturb those after it as well as the final SELECT. Utah, for example, must not remain from
  // the statement that repeats it.
  const std::vector<Case> cases = {
      {sql("INSERT INTO scratch.states VALUES ('Alaska', 3)"), "Duplicate primary key error: state = Alaska"},
      {sql("INSERT INTO scratch.states VALUES ('Utah', 3), ('Utah', 4)"), "Duplicate primary key error: state = Utah"},
      {sql("UPDATE scratch.states SET state = 'Ohio' WHERE state = 'Alaska'"),
       "Duplicate primary key error: state = Ohio"},
      {tool_step("ingest_records", R"({"table_name":"scratch.states","records":[{"state":"Ohio","pop":5}]})"),
       "Duplicate primary key error: state = Ohio"},
      {sql("INSERT INTO scratch.codes VALUES ('west', 7)"), "Duplicate primary key error: (region, code) = (west, 7)"},
  };
  // The step is copied, not moved, because `cases[i].step` is printed later when an expectation
  // fails.
  for (const auto& c : cases) steps.push_back(c.step);
  // Once the rows are in a segment of their own, its keys are found there.
  steps.push_back(sql("OPTIMIZE TABLE scratch.states"));
  // The same kind of insert as the first case, repeated after OPTIMIZE, so the duplicate has to be
  // detected for rows that have been rewritten in the meantime.
  steps.push_back(sql("INSERT INTO scratch.states VALUES ('Ohio', 9)"));
  steps.push_back(sql("SELECT state, pop FROM scratch.states ORDER BY state"));
  json::Array answers = run_steps(dir.path(), plan_of(std::move(steps)));
  // With 4 setup steps and 5 cases there are 12 answers: 0 to 3 setup, 4 to 8 refusals, 9 the
  // OPTIMIZE, 10 the late insert and 11 the final SELECT.
  ASSERT_EQ(answers.size(), setup + cases.size() + 3);
  for (std::size_t i = 0; i < setup; ++i) EXPECT_FALSE(text_of(answers[i]).second) << text_of(answers[i]).first;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto [text, is_error] = text_of(answers[setup + i]);
    EXPECT_TRUE(is_error) << text;
    // Checks the end because the text before it depends on the tool: one of the cases comes
    // through `ingest_records`, not `execute_sql`.
    EXPECT_TRUE(text.ends_with(cases[i].expected)) << json::to_compact(cases[i].step) << ": " << text;
  }
  const std::size_t after = setup + cases.size();
  EXPECT_FALSE(text_of(answers[after]).second) << text_of(answers[after]).first;
  EXPECT_EQ(text_of(answers[after + 1]),
            std::make_pair(
                std::string("Error executing SQL: Execution error: Duplicate primary key error: state = Ohio"), true));
  // The original two rows with their original counts prove that none of the refused statements
  // left a partial change.
  EXPECT_EQ(text_of(answers[after + 2]),
            std::make_pair(std::string("{\"state\":\"Alaska\",\"pop\":1}\n{\"state\":\"Ohio\",\"pop\":2}\n"), false));
}

// coalesce lists a constant ends before their last argument answer, and the server
// stays up for the next call.
TEST(AgentAnswers, CoalesceListsEndedByAConstantAnswer) {
  auto dir = base::TempDir::create("mcp-agent-");
  std::vector<json::Value> steps;
  // Appends to `steps` as a side effect, so the order of the calls is the order of execution. The
  // two calls below take the first two answers, which is why the cases are read from index 2.
  auto sql = [&](const char* query) {
    steps.push_back(tool_step("execute_sql", json::to_compact(json::Value(json::Object{{"query", json::Value(query)}}))));
  };
  sql("CREATE TABLE scratch.tab1 (col0 INTEGER, col1 INTEGER, col2 INTEGER)");
  sql("INSERT INTO scratch.tab1 VALUES (1, NULL, 5), (2, 7, NULL), (3, NULL, NULL)");
  // `col1` holds NULL, 7, NULL and `col2` holds 5, NULL, NULL. With the constant before `col2` the
  // first row gives 30, with `col2` before the constant it gives 5. ORDER BY fixes the order of
  // the rows, and the closing count shows that the server still answers after the coalesce
  // queries.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT COALESCE(col1, 30, 30) AS v FROM scratch.tab1 ORDER BY col0", "{\"v\":30}\n{\"v\":7}\n{\"v\":30}\n"},
      {"SELECT COALESCE(col1, 30, col2) AS v FROM scratch.tab1 ORDER BY col0", "{\"v\":30}\n{\"v\":7}\n{\"v\":30}\n"},
      {"SELECT COALESCE(col1, col2, 30, 30) AS v FROM scratch.tab1 ORDER BY col0",
       "{\"v\":5}\n{\"v\":7}\n{\"v\":30}\n"},
      {"SELECT COALESCE(col1, NULL, 30) AS v FROM scratch.tab1 ORDER BY col0", "{\"v\":30}\n{\"v\":7}\n{\"v\":30}\n"},
      {"SELECT count(*) AS n FROM scratch.tab1", "{\"n\":3}\n"},
  };
  for (const auto& c : cases) sql(c.first);
  json::Array answers = run_steps(dir.path(), plan_of(std::move(steps)));
  ASSERT_EQ(answers.size(), 2 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(text_of(answers[2 + i]), std::make_pair(std::string(cases[i].second), false)) << cases[i].first;
  }
}

// The SQL statements of a Markdown text: each statement of its ```sql blocks, in
// order (statements end with a semicolon at the end of a line).
std::vector<std::string> fenced_statements(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find("```sql\n", at)) != std::string::npos) {
    // Seven is the length of the opening marker: three backticks, `sql` and the line end.
    std::size_t start = at + 7;
    // The block has to be closed, since `end` also decides where the search for the next block
    // goes on.
    std::size_t end = text.find("```", start);
    std::string block = text.substr(start, end - start);
    std::size_t from = 0;
    while (from < block.size()) {
      // A semicolon in the middle of a line does not split. In `SELECT 1;\nSELECT 2;\n` the first
      // cut is at 8, the next search starts at 10, and the result is the two statements without
      // their semicolons.
      std::size_t semi = block.find(";\n", from);
      // A last statement without a closing semicolon runs to the end of the block. `from` then
      // moves past the block's size and the loop ends.
      if (semi == std::string::npos) semi = block.size();
      std::string statement = block.substr(from, semi - from);
      // Drops pieces of nothing but spaces and line ends, such as a blank line after the last
      // semicolon, which would otherwise be sent as empty queries.
      if (statement.find_first_not_of(" \n") != std::string::npos) out.push_back(statement);
      from = semi + 2;
    }
    at = end + 3;
  }
  return out;
}

// The inline code spans of a text outside its fenced blocks.
std::vector<std::string> code_spans(std::string text) {
  // Fences go first because their backticks would otherwise be paired up as inline spans. The
  // search restarts from the beginning each time and still ends, as every pass removes at least
  // one fence; an unclosed one takes the rest of the text with it.
  for (std::size_t at; (at = text.find("```")) != std::string::npos;) {
    std::size_t end = text.find("```", at + 3);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = text.find('`', at)) != std::string::npos;) {
    std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    // Moves past the closing backtick so that it is not read as an opening one: a text with `a`
    // and then `c` in backticks gives those two spans and not the words between them. A lone
    // backtick at the end is ignored.
    at = end + 1;
  }
  return out;
}

// The space after the keyword keeps a span that merely mentions `SELECT` from being run. The match
// is case-sensitive, so an inline example has to be written with its keyword in capitals to be
// tested.
bool is_statement(const std::string& span) {
  for (const char* kw : {"SELECT ", "CREATE ", "ALTER ", "INSERT ", "UPDATE ", "DELETE ", "MERGE ", "WITH "}) {
    if (span.starts_with(kw)) return true;
  }
  return false;
}

// Accepts a lower-case name directly followed by a parenthesis that closes at the very end:
// `f_1(a, b)` passes, while `f(a) + 1`, `(a)` and `BIGINT(3)` do not. The search for the
// parenthesis comes first and also rules out an empty span, on which `back()` must not be called.
bool is_call(const std::string& span) {
  std::size_t open = span.find('(');
  if (open == std::string::npos || open == 0 || span.back() != ')') return false;
  for (std::size_t i = 0; i < open; ++i) {
    char c = span[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Names and answers at the edges: a column named with a space searched by its name, a
// filtered subscription told of the commit of the rows it showed, a record value its
// column cannot take named by record and field, and one search answered alike twice
// over rows of equal scores.
TEST(AgentAnswers, EdgesOfNamesEventsAndTies) {
  auto dir = base::TempDir::create("mcp-agent-");
  std::string tied;
  // Ids are ingested from 29 down to 0 with identical content, so an answer that merely followed
  // the ingest order would start at 29 and not at the expected 0.
  for (int i = 29; i >= 0; --i) {
    tied += fmt::format("{}{{\"id\":{},\"content\":\"the same words\"}}", tied.empty() ? "" : ",", i);
  }
  // The order carries the test: the filter is first subscribed to with no wait, then rows arrive,
  // then it is asked again. The CREATE TABLE step uses the `R"j(` delimiter because its text
  // contains a closing parenthesis followed by a quote, which would end a plain raw string early.
  std::vector<json::Value> steps = {
      tool_step("ingest_records", R"({"table_name":"orgs","records":[{"id":1,"Organization Name":"Acme rivers"},)"
                                  R"({"id":2,"Organization Name":"Blue sea works"}]})"),
      tool_step("hybrid_search", R"({"table":"orgs","query_text":"sea","text_col":"Organization Name"})"),
      tool_step("subscribe_events", R"({"table":"orgs","filter":"id > 90000","timeout_ms":0})"),
      tool_step("ingest_records", R"({"table_name":"orgs","records":[{"id":90001,"Organization Name":"x"},)"
                                  R"({"id":5,"Organization Name":"y"}]})"),
      tool_step("subscribe_events", R"({"table":"orgs","filter":"id > 90000","timeout_ms":2000})"),
      tool_step("execute_sql", R"j({"query":"CREATE TABLE scratch.typed (id BIGINT)"})j"),
      tool_step("ingest_records", R"({"table_name":"typed","records":[{"id":"not a number"}]})"),
      tool_step("ingest_records", R"({"table_name":"tied","records":[)" + tied + "]}"),
      tool_step("hybrid_search", R"({"table":"tied","query_text":"words","top_k":4})"),
      tool_step("hybrid_search", R"({"table":"tied","query_text":"words","top_k":4})"),
  };
  json::Array answers = run_steps(dir.path(), plan_of(std::move(steps)));
  ASSERT_EQ(answers.size(), 10u);
  auto [found, found_error] = text_of(answers[1]);
  ASSERT_FALSE(found_error) << found;
  json::Array hits = json::parse(found).as_array();
  ASSERT_EQ(hits.size(), 1u) << found;
  EXPECT_EQ(json::to_compact(*hits[0].find("id")), "2") << found;
  // Two rows were committed, but just id 90001 passes the filter and id 5 does not. Both the batch
  // and the commit event therefore count 1 row, not 2.
  EXPECT_EQ(text_of(answers[4]),
            std::make_pair(std::string("{\"event_type\":\"batch\",\"rows\":1}\n{\"event_type\":\"commit\",\"rows\":1}\n"),
                           false));
  // Records are counted from 0, so the first record is reported as index 0. The column was created
  // as BIGINT and the message shows it by its engine type, Int64.
  EXPECT_EQ(text_of(answers[6]),
            std::make_pair(std::string("Error ingesting records into scratch.typed: Record at index 0, field 'id' (column "
                                       "type Int64): Cast error: Cannot cast string 'not a number' to value of Int64 "
                                       "type"),
                           true));
  auto [first, first_error] = text_of(answers[8]);
  ASSERT_FALSE(first_error) << first;
  // The two searches are compared as raw text, so the scores and the order of the rows must both
  // repeat exactly.
  EXPECT_EQ(text_of(answers[9]).first, first);
  std::vector<std::string> ids;
  json::Value ranked = json::parse(first);
  for (const auto& row : ranked.as_array()) ids.push_back(json::to_compact(*row.find("id")));
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3"})) << first;
}

// Every SQL example of the manual, the prompts and the tool descriptions, read from
// the server, runs as shown: the manual's blocks in order (they create the tables the
// later examples read), then every statement written inline, then every function call
// written inline, over the manual's table of arguments.
TEST(AgentAnswers, DocumentExamplesRunAsShown) {
  auto dir = base::TempDir::create("mcp-docs-");
  // The first of three runs, all on the same directory and so on the same warehouse path. This one
  // collects the documents, the second fetches the prompts listed here, and the third executes the
  // examples found in them.
  json::Array texts_answers =
      run_steps(dir.path(), plan_of({method_step("resources/read", R"({"uri":"zirodovodora://docs/sql_manual.md"})"),
                                     method_step("tools/list"), method_step("prompts/list")}));
  ASSERT_EQ(texts_answers.size(), 3u);
  const std::string manual = texts_answers[0].find("contents")->as_array()[0].find("text")->as_string();
  std::vector<std::pair<std::string, std::string>> texts = {{"manual", manual}};
  for (const auto& t : texts_answers[1].find("tools")->as_array()) {
    texts.emplace_back("tool " + t.find("name")->as_string(), t.find("description")->as_string());
    for (const auto& [arg, schema] : t.find("inputSchema")->find("properties")->as_object()) {
      // Arguments without a description add nothing to search. The argument's name is kept so that
      // a failing example can be traced to its place.
      if (const json::Value* d = schema.find("description")) texts.emplace_back("argument " + arg, d->as_string());
    }
  }
  std::vector<json::Value> prompt_steps;
  for (const auto& p : texts_answers[2].find("prompts")->as_array()) {
    json::Value params;
    params["name"] = p.find("name")->as_string();
    // Prompts are requested by name alone, with no arguments, so each prompt the server lists has
    // to be available that way for this test to pass.
    prompt_steps.push_back(method_step("prompts/get", json::to_compact(params)));
  }
  json::Array prompts = run_steps(dir.path(), plan_of(prompt_steps));
  ASSERT_EQ(prompts.size(), prompt_steps.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    texts.emplace_back("prompt " + prompt_steps[i].find("params")->find("name")->as_string(),
                       prompts[i].find("messages")->as_array()[0].find("content")->find("text")->as_string());
  }

  std::vector<std::pair<std::string, std::string>> examples;  // where, SQL
  for (const auto& statement : fenced_statements(manual)) examples.emplace_back("manual block", statement);
  // Taken before the inline statements are added, as it counts the manual's fenced statements
  // alone.
  const std::size_t blocks = examples.size();
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& [where, text] : texts) {
    // Calls are held back in their own list so that they run after all the statements. A span
    // cannot land in both lists: statements start with a capital letter, which `is_call` refuses
    // in the name.
    for (const auto& span : code_spans(text)) {
      if (is_statement(span)) examples.emplace_back(where, span);
      if (is_call(span)) calls.emplace_back(where, span);
    }
  }
  // A signature becomes a query over one fixed table, so `f(a, b)` in the manual runs as `SELECT
  // f(a, b) FROM scratch.fn_args`. The names in a documented signature therefore have to be
  // columns that this table really has.
  for (const auto& [where, call] : calls) examples.emplace_back(where, "SELECT " + call + " FROM scratch.fn_args");
  // Without a lower bound, a change of the Markdown style that hid the examples from the parser
  // would leave few or no statements to run, and the test would pass without checking them.
  EXPECT_GE(blocks, 20u);
  EXPECT_GE(calls.size(), 60u) << "every signature of the manual is a call";

  std::vector<json::Value> steps;
  for (const auto& [where, sql] : examples) {
    steps.push_back(tool_step("execute_sql", json::to_compact(json::Value(json::Object{{"query", json::Value(sql)}}))));
  }
  json::Array answers = run_steps(dir.path(), plan_of(std::move(steps)));
  ASSERT_EQ(answers.size(), examples.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto [text, is_error] = text_of(answers[i]);
    EXPECT_FALSE(is_error) << examples[i].first << ": " << examples[i].second << "\n  -> " << text;
  }
}

// The manual's modularity example, run over Zachary's karate club and a partition of
// it, answers the textbook Q = 1/(2m) sum_ij [A_ij - k_i k_j / (2m)] d(c_i, c_j),
// with the edges stored once or both ways, and 0 for a single community.
TEST(AgentAnswers, ManualModularityExampleIsTheTextbookModularity) {
  auto dir = base::TempDir::create("mcp-modularity-");
  json::Array read =
      run_steps(dir.path(), plan_of({method_step("resources/read", R"({"uri":"zirodovodora://docs/sql_manual.md"})")}));
  const std::string manual = read.at(0).find("contents")->as_array()[0].find("text")->as_string();
  std::string example;
  for (const auto& statement : fenced_statements(manual)) {
    // There is no break, so if the manual shows several such statements the last one is used.
    if (statement.starts_with("SELECT graph_modularity(")) example = statement;
  }
  ASSERT_FALSE(example.empty()) << "the manual shows no modularity example";

  // Nodes run from 0 to 33 and each pair is written once, smaller number first. Both the reference
  // sum and the SQL inserts are built from this list.
  const std::vector<std::pair<int, int>> karate = {
      {0, 1},   {0, 2},   {0, 3},   {0, 4},   {0, 5},   {0, 6},   {0, 7},   {0, 8},   {0, 10},  {0, 11},
      {0, 12},  {0, 13},  {0, 17},  {0, 19},  {0, 21},  {0, 31},  {1, 2},   {1, 3},   {1, 7},   {1, 13},
      {1, 17},  {1, 19},  {1, 21},  {1, 30},  {2, 3},   {2, 7},   {2, 8},   {2, 9},   {2, 13},  {2, 27},
      {2, 28},  {2, 32},  {3, 7},   {3, 12},  {3, 13},  {4, 6},   {4, 10},  {5, 6},   {5, 10},  {5, 16},
      {6, 16},  {8, 30},  {8, 32},  {8, 33},  {9, 33},  {13, 33}, {14, 32}, {14, 33}, {15, 32}, {15, 33},
      {18, 32}, {18, 33}, {19, 33}, {20, 32}, {20, 33}, {22, 32}, {22, 33}, {23, 25}, {23, 27}, {23, 29},
      {23, 32}, {23, 33}, {24, 25}, {24, 27}, {24, 31}, {25, 31}, {26, 29}, {26, 33}, {27, 33}, {28, 31},
      {28, 33}, {29, 32}, {29, 33}, {30, 32}, {30, 33}, {31, 32}, {31, 33}, {32, 33}};
  // Guards the table above against a lost or added pair, which would shift every value computed
  // from it.
  ASSERT_EQ(karate.size(), 78u);
  const std::set<int> mr_hi = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 16, 17, 19, 21};
  // Nodes outside the set make up the second community, so the set alone defines the partition.
  auto club = [&](int node) { return mr_hi.contains(node) ? 1 : 2; };
  // The textbook sum over all ordered node pairs of the symmetric adjacency matrix.
  double textbook = 0;
  {
    std::vector<std::vector<double>> a(34, std::vector<double>(34, 0.0));
    // Setting both directions makes the matrix symmetric, so a row sum is the node's degree and
    // each edge counts twice in the total, matching the 2m below: 156 for the 78 edges.
    for (auto [u, v] : karate) a[u][v] = a[v][u] = 1.0;
    std::vector<double> k(34, 0.0);
    for (int i = 0; i < 34; ++i) {
      for (int j = 0; j < 34; ++j) k[i] += a[i][j];
    }
    const double two_m = 2.0 * static_cast<double>(karate.size());
    for (int i = 0; i < 34; ++i) {
      for (int j = 0; j < 34; ++j) {
        // The diagonal counts too. Node 0 has 16 edges and none to itself, so the pair of node 0
        // with itself adds 0 - 16 * 16 / 156, about -1.64. Leaving out such pairs would give a
        // different Q.
        if (club(i) == club(j)) textbook += a[i][j] - k[i] * k[j] / two_m;
      }
    }
    textbook /= two_m;
  }
  // Checks the reference before the server is measured against it. The tolerance is wide because
  // the known value is written with four decimals; the server's answers are held to 1e-12 instead.
  ASSERT_NEAR(textbook, 0.3582, 1e-4);  // the two clubs, as networkx has it

  std::string once, reversed, nodes, single;
  for (auto [u, v] : karate) {
    once += fmt::format("{}({}, {})", once.empty() ? "" : ", ", u, v);
    reversed += fmt::format("{}({}, {})", reversed.empty() ? "" : ", ", v, u);
  }
  for (int n = 0; n < 34; ++n) {
    nodes += fmt::format("{}({}, {})", n == 0 ? "" : ", ", n, club(n));
    // Puts all the nodes into one community. The number 7 has no meaning beyond being the same for
    // each of them.
    single += fmt::format("{}({}, 7)", n == 0 ? "" : ", ", n);
  }
  auto sql = [](const std::string& q) {
    return tool_step("execute_sql", json::to_compact(json::Value(json::Object{{"query", json::Value(q)}})));
  };
  // The same example runs at positions 4, 6 and 9 over changing tables: edges stored once, then
  // both ways after the reversed rows are added, then with the communities replaced by a single
  // one.
  json::Array answers =
      run_steps(dir.path(), plan_of({sql("CREATE TABLE scratch.edges (src BIGINT, dst BIGINT)"),
                                     sql("INSERT INTO scratch.edges VALUES " + once),
                                     sql("CREATE TABLE scratch.communities (node BIGINT, community BIGINT)"),
                                     sql("INSERT INTO scratch.communities VALUES " + nodes), sql(example),
                                     sql("INSERT INTO scratch.edges VALUES " + reversed), sql(example),
                                     sql("DELETE FROM scratch.communities"),
                                     sql("INSERT INTO scratch.communities VALUES " + single), sql(example)}));
  ASSERT_EQ(answers.size(), 10u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Stops at the first failed step, before `q_of` parses an answer, since an error text is not a
    // JSON row.
    ASSERT_FALSE(text_of(answers[i]).second) << i << ": " << text_of(answers[i]).first;
  }
  auto q_of = [&](std::size_t i) {
    // Parsing the whole text works because the example answers with a single row, which is a
    // single JSON object.
    json::Value row = json::parse(text_of(answers[i]).first);
    return row.find("modularity")->as_double();
  };
  EXPECT_NEAR(q_of(4), textbook, 1e-12) << example;
  // Storing each edge both ways doubles the weights, the degrees and 2m together, so the factors
  // cancel in the formula and Q has to stay the same.
  EXPECT_NEAR(q_of(6), textbook, 1e-12) << "edges stored both ways";
  // With one community the first part of the sum is 1 and the second is also 1, whatever the
  // graph, so the difference is 0 up to rounding.
  EXPECT_NEAR(q_of(9), 0.0, 1e-12) << "one community";
}

}  // namespace

namespace {

// The fenced blocks of a Markdown text, in order: (info string, body).
std::vector<std::pair<std::string, std::string>> fenced_blocks(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while ((at = text.find("```", at)) != std::string::npos) {
    const std::size_t info_end = text.find('\n', at);
    // A marker with no line end after it, or a block that is not closed, ends the scan; the blocks
    // found up to there are returned.
    if (info_end == std::string::npos) break;
    // The closing fence has to start a line, so backticks inside a line of the body do not end it.
    // Searching from the line end of the info string lets an empty block match at once, with an
    // empty body.
    const std::size_t end = text.find("\n```", info_end);
    if (end == std::string::npos) break;
    // The body keeps its last line end, which makes a csv block a complete file. For a `csv` block
    // holding the line `a`, `info_end` is 6 and `end` is 8, so the body is two characters long,
    // `a` and the line end.
    out.emplace_back(text.substr(at + 3, info_end - at - 3), text.substr(info_end + 1, end + 1 - info_end - 1));
    // Skips the line end and the three backticks, so that the closing fence is not taken for the
    // next opening one.
    at = end + 4;
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // Continues after the inserted text, so a replacement that contains the searched text is not
  // replaced again. `from` must not be empty, as an empty string is found at each position and the
  // loop would not end.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The README's and docs/' examples run as shown, each file on a warehouse of its own:
// a ```csv block is the file its text names just before it (under /tmp/zv-example/,
// which the test puts in a directory of its own), a ```call block is one tool call
// (`name {arguments}`) and the ```answer block after it the answer's text exactly, and
// every statement of a ```sql block runs without error.
TEST(AgentAnswers, RepositoryDocsExamplesRunAsShown) {
  std::vector<fs::path> files = {fs::path(ZV_SOURCE_DIR) / "README.md"};
  // Looks at the files directly in `docs`, not in its subfolders. The order of the listing is not
  // defined, which does no harm because the files share no state.
  for (const auto& e : fs::directory_iterator(fs::path(ZV_SOURCE_DIR) / "docs")) {
    if (e.path().extension() == ".md") files.push_back(e.path());
  }
  std::size_t calls = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // Binary mode keeps the text byte for byte, so the csv files written from it hold exactly what
    // the document shows.
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto dir = base::TempDir::create("mcp-readme-");
    // Keeps the folder name `zv-example`, so replacing the documented prefix `/tmp/zv-example`
    // turns each path in a call or answer into one below this test's own directory.
    const std::string example_dir = (dir.path() / "zv-example").string();
    fs::create_directories(example_dir);
    const auto blocks = fenced_blocks(text);
    std::vector<json::Value> steps;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // what ran, its answer
    std::size_t searched = 0;
    // This pass writes the csv files at once but merely collects the calls and statements, which
    // run after it. A file is thus in place even for a call shown above its csv block, and if two
    // blocks name the same file the later content is what all the calls see.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto& [info, body] = blocks[i];
      if (info == "csv") {
        // The file is the last /tmp/zv-example/ path written before the block.
        const std::size_t block_at = text.find("```csv\n" + body, searched);
        const std::size_t named = text.rfind("/tmp/zv-example/", block_at);
        ASSERT_NE(named, std::string::npos) << "a csv block names no /tmp/zv-example/ file before it";
        const std::size_t name_end = text.find_first_of("` \n", named);
        // Sixteen is the length of `/tmp/zv-example/`. The name ends at a backtick, a space or a
        // line end, so a file name in these documents cannot contain a space.
        const std::string name = text.substr(named + 16, name_end - named - 16);
        std::ofstream(fs::path(example_dir) / name, std::ios::binary) << body;
        searched = block_at + 1;
      } else if (info == "call") {
        const std::string call = replace_all(body, "/tmp/zv-example", example_dir);
        // The first space separates the tool's name from its arguments; later spaces belong to the
        // JSON.
        const std::size_t space = call.find(' ');
        ASSERT_NE(space, std::string::npos) << call;
        const std::string name = call.substr(0, space);
        steps.push_back(tool_step(name.c_str(), call.substr(space + 1)));
        std::optional<std::string> answer;
        // The answer has to be the very next fenced block. With any other block in between, the
        // call is checked for success alone and its text is not compared.
        if (i + 1 < blocks.size() && blocks[i + 1].first == "answer") {
          answer = replace_all(blocks[i + 1].second, "/tmp/zv-example", example_dir);
        }
        // `steps` and `expected` grow together, one entry each per call or statement, because the
        // answers are matched to `expected` by index.
        expected.emplace_back(call, answer);
        ++calls;
      } else if (info == "sql") {
        // Puts the fence back around the body so that the splitting rules of `fenced_statements`
        // apply here unchanged.
        for (const auto& statement : fenced_statements("```sql\n" + body + "```")) {
          steps.push_back(
              tool_step("execute_sql", json::to_compact(json::Value(json::Object{{"query", json::Value(statement)}}))));
          expected.emplace_back(statement, std::nullopt);
        }
      }
    }
    // A document without runnable examples starts no server and passes.
    if (steps.empty()) continue;
    json::Array answers = run_steps(dir.path(), plan_of(std::move(steps)));
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto [got, is_error] = text_of(answers[i]);
      EXPECT_FALSE(is_error) << expected[i].first << "\n  -> " << got;
      if (expected[i].second) {
        // Trailing line ends aside, the answer is the one shown.
        auto trim = [](std::string s) {
          while (!s.empty() && s.back() == '\n') s.pop_back();
          return s;
        };
        EXPECT_EQ(trim(got), trim(*expected[i].second)) << expected[i].first;
      }
    }
  }
  // Counts over all the files together, so that the test cannot pass merely because no call blocks
  // were recognised.
  EXPECT_GE(calls, 5u) << "the README's example session";
}

}  // namespace
