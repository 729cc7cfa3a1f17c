#include "server/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <initializer_list>
#include <set>

#include <sys/resource.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "contrib/ingest_formats/fixtures.h"
#include "core/cache/disk_cache.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/sql/parser.h"
#include "platform/json/json.h"
#include "platform/object_store/local.h"
#include "server/file_ingest.h"
#include "server/protocol.h"
#include "server/record_columns.h"
#include "server/session.h"
#include "server/staging.h"
#include "server/tools.h"
#include "support/scoped_env.h"

namespace zirodovodora_mcp {
namespace {

using test_support::ScopedEnv;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    McpServerOptions options;
    options.config = McpServerConfig{};
    options.warehouse_override = (dir_.path() / "wh").string();
    server_ = McpServer::create(std::move(options));
  }

  json::Value call(std::string_view method, std::string_view params = "{}") {
    return server_->handle_request(method, json::parse(params));
  }
  std::string error_of(std::string_view method, std::string_view params = "{}") {
    try {
      call(method, params);
    } catch (const base::Error& e) {
      return e.text();
    }
    return "<no error>";
  }
  // A tool's text; `is_error` receives the flag.
  std::string tool(std::string_view name, std::string_view arguments, bool* is_error = nullptr) {
    json::Value params;
    params["name"] = std::string(name);
    params["arguments"] = json::parse(arguments);
    json::Value r = server_->handle_request("tools/call", params);
    const json::Value* flag = r.find("isError");
    if (flag) {
      EXPECT_TRUE(flag->as_bool()) << "isError is never written false";
    }
    if (is_error) *is_error = flag != nullptr;
    EXPECT_EQ(r.find("content")->as_array().size(), 1u);
    return r.find("content")->as_array()[0].find("text")->as_string();
  }
  // Runs each statement through execute_sql, each expected to succeed.
  void sql_each(std::initializer_list<const char*> statements) {
    for (const char* q : statements) ok_text("execute_sql", json::to_compact(json::Value(json::Object{{"query", q}})));
  }
  std::string ok_text(std::string_view name, std::string_view arguments) {
    bool err = false;
    std::string t = tool(name, arguments, &err);
    EXPECT_FALSE(err) << t;
    return t;
  }
  std::string error_text(std::string_view name, std::string_view arguments) {
    bool err = false;
    std::string t = tool(name, arguments, &err);
    EXPECT_TRUE(err) << t;
    return t;
  }

  base::TempDir dir_ = base::TempDir::create("mcp-server-");
  std::shared_ptr<McpServer> server_;
};

TEST_F(ServerTest, InitializeAnswersTheFixedObject) {
  const char* expected =
      R"({"capabilities":{"prompts":{},"resources":{},"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"zirodovodora-mcp","version":"0.12.0"}})";
  for (const char* params : {"{}", "null", R"({"initializationOptions":"text"})",
                             R"({"initializationOptions":{"ephemeral":"yes"}})"}) {
    EXPECT_EQ(json::to_compact(call("initialize", params)), expected) << params;
  }
}

TEST_F(ServerTest, MethodAndToolErrors) {
  EXPECT_EQ(error_of("Initialize"), "Method not found: Initialize");
  EXPECT_EQ(error_of("Ping"), "Method not found: Ping");
  EXPECT_EQ(json::to_compact(call("ping", "{}")), "{}");
  EXPECT_EQ(error_of("tools/call", "{}"), "Unknown tool: ");
  EXPECT_EQ(error_of("tools/call", R"({"name":42})"), "Unknown tool: ");
  EXPECT_EQ(error_of("tools/call", R"({"name":"drop_everything"})"), "Unknown tool: drop_everything");
  EXPECT_EQ(error_of("prompts/get", R"({"name":""})"), "Unknown prompt: ");
  EXPECT_EQ(error_of("resources/read"), "Resource not found: ");
  for (const char* uri : {"zirodovodora://tables/scratch.t", "zirodovodora://tables/a/b/c", "zirodovodora://tables/",
                          "ZIRODOVODORA://docs/sql_manual.md"}) {
    EXPECT_EQ(error_of("resources/read", std::string(R"({"uri":")") + uri + "\"}"),
              std::string("Resource not found: ") + uri);
  }
  EXPECT_TRUE(error_of("resources/read", R"({"uri":"zirodovodora://tables/scratch/missing"})")
                  .starts_with("Failed to read resource: "));
  // store_memory without arguments is a tool result, not a request error, and names
  // what is missing.
  EXPECT_EQ(error_text("store_memory", "null"),
            "Invalid arguments for store_memory: missing required argument 'key' (a string).");
}

TEST_F(ServerTest, ToolCatalogueMatchesTheGolden) {
  json::Value expected = json::parse(read_file(std::string(ZV_SOURCE_DIR) +
                                               "/tests/contrib/zirodovodora-mcp/golden/tools_list.json"));
  for (const char* params : {"{}", "null", R"({"cursor":"x"})"}) {
    EXPECT_EQ(call("tools/list", params), expected) << params;
  }
  const auto& tools = expected.find("tools")->as_array();
  ASSERT_EQ(tools.size(), 11u);
  const std::string& description = tools[0].find("description")->as_string();
  EXPECT_FALSE(description.ends_with("\n"));
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 11);
  EXPECT_NE(description.find("\n\nAvailable custom functions and syntax:\n"), std::string::npos);
  EXPECT_NE(description.find(".\n\nNOTE: For full syntax examples"), std::string::npos);
}

TEST_F(ServerTest, PromptsAndManual) {
  EXPECT_EQ(json::to_compact(call("prompts/list")),
            read_file(std::string(ZV_SOURCE_DIR) + "/tests/contrib/zirodovodora-mcp/golden/prompts_list.json"));
  auto text = [&](std::string_view params) {
    json::Value r = call("prompts/get", params);
    return r.find("messages")->as_array()[0].find("content")->find("text")->as_string();
  };
  EXPECT_TRUE(text(R"({"name":"code_rag_strategy","arguments":{"task":7}})")
                  .starts_with("ZirodoVodoRA Code RAG Strategy for: repository analysis\n1. Dual-Path Retrieval:\n"));
  EXPECT_TRUE(text(R"({"name":"code_rag_strategy","arguments":{"task":"it's"}})")
                  .starts_with("ZirodoVodoRA Code RAG Strategy for: it's\n"));
  std::string sql_expert = text(R"({"name":"zirodovodora_sql_expert"})");
  EXPECT_TRUE(sql_expert.ends_with("\nFocus topic: general"));
  EXPECT_EQ(std::count(sql_expert.begin(), sql_expert.end(), '\n'), 7);
  std::string memory = text(R"({"name":"agent_memory_guide","arguments":{"x":1}})");
  EXPECT_TRUE(memory.starts_with("ZirodoVodoRA Agent Memory Workflow:\n1. Whenever you discover key facts"));
  EXPECT_EQ(std::count(memory.begin(), memory.end(), '\n'), 3);
  EXPECT_EQ(call("prompts/get", R"({"name":"agent_memory_guide"})").find("description")->as_string(),
            "Agent Memory Guide");

  json::Value manual = call("resources/read", R"({"uri":"zirodovodora://docs/sql_manual.md"})");
  const json::Value& c = manual.find("contents")->as_array()[0];
  EXPECT_EQ(c.find("mimeType")->as_string(), "text/markdown");
  const std::string& m = c.find("text")->as_string();
  EXPECT_TRUE(m.starts_with("# ZirodoVodoRA SQL Reference Manual\n\nZirodoVodoRA extends standard DataFusion SQL"));
  EXPECT_FALSE(m.ends_with("\n"));
  std::size_t last = 0;
  for (const char* h : {"\n## 1. Vector Search & Embeddings\n", "\n## 2. Advanced Indexing\n",
                        "\n## 3. Ephemeral (Scratch) Tables\n", "\n## 4. Graph Traversals & Topology\n",
                        "\n## 5. JSON & Document Processing\n", "\n## 6. Complete Custom Function Signatures\n",
                        "\n### Vector Distance Functions (Dense & Sparse)\n", "\n### Vector Math & Quantization\n",
                        "\n### Vector Aggregations & Stats (UDAFs)\n", "\n### JSON Functions\n",
                        "\n### Text & Lexical Functions\n", "\n### Graph Analysis & Traversals (UDAFs)\n",
                        "\n## 7. Live Subscriptions (Change Feed)\n"}) {
    std::size_t at = m.find(h);
    ASSERT_NE(at, std::string::npos) << h;
    EXPECT_GT(at, last) << h;
    last = at;
  }
}

TEST_F(ServerTest, ResourcesListTablesBeforeTheManual) {
  json::Value only_manual = call("resources/list");
  ASSERT_EQ(only_manual.find("resources")->as_array().size(), 1u);
  ok_text("create_scratch_table", R"({"table_name":"t","schema_ddl":"a INT, b VARCHAR"})");
  json::Value listed = call("resources/list");
  const auto& list = listed.find("resources")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::to_compact(list[0]),
            R"({"description":"Table scratch.t","name":"scratch.t","uri":"zirodovodora://tables/scratch/t"})");
  json::Value read = call("resources/read", R"({"uri":"zirodovodora://tables/scratch/t"})");
  const json::Value& c = read.find("contents")->as_array()[0];
  EXPECT_EQ(c.find("mimeType")->as_string(), "application/json");
  const std::string& text = c.find("text")->as_string();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_TRUE(text.starts_with(R"({"column_name":"a")")) << text;
}

TEST_F(ServerTest, ExecuteSql) {
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"CREATE SCHEMA scratch"})"), "Success (no rows returned).");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT 1 AS a, NULL AS b UNION ALL SELECT 2, 'x' ORDER BY a"})"),
            "{\"a\":1}\n{\"a\":2,\"b\":\"x\"}\n");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT 1 AS a WHERE false"})"), "Success (no rows returned).");
  EXPECT_EQ(error_text("execute_sql", R"j({"query":"INSERT INTO t VALUES (1)"})j"),
            "MCP write statements must qualify the table with a writable schema (e.g. 'scratch.t'). Allowed "
            "writable schemas: [\"scratch\"], locked schemas: [\"default\", \"information_schema\", \"public\", "
            "\"sys\", \"system\"]");
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.nope"})")
                  .starts_with("Error executing SQL: "));
  EXPECT_TRUE(error_text("execute_sql", "{}").empty() == false);
}

// The policy checks the very tree the session runs: one tokenization and one parse
// per execute_sql call, refused or run, whatever the statement.
TEST_F(ServerTest, ExecuteSqlReadsItsStatementOnce) {
  struct Case {
    std::string query;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", false},
      {"CREATE TABLE scratch.r (id BIGINT, v REAL[2])", false},
      {"INSERT INTO scratch.r SELECT 1, [1.0, 0.0]", false},
      {"SELECT id FROM scratch.r ORDER BY v <-> [1.0, 0.0] LIMIT 1", false},
      {"DELETE FROM scratch.r WHERE id = 1", false},
      {"CREATE TABLE main.r (id BIGINT)", true},
      {"DROP TABLE scratch.r", false},
  };
  for (const auto& c : cases) {
    json::Value args;
    args["query"] = c.query;
    auto before = engine::sql::read_counts();
    bool err = false;
    std::string text = tool("execute_sql", json::to_compact(args), &err);
    auto after = engine::sql::read_counts();
    EXPECT_EQ(err, c.refused) << c.query << ": " << text;
    EXPECT_EQ(after.tokenized - before.tokenized, 1u) << c.query;
    EXPECT_EQ(after.parsed - before.parsed, 1u) << c.query;
  }
}

// Below the statement policy (which refuses every LOCATION), the server's sessions
// never open an Iceberg REST catalog table: no request leaves the process.
// A warehouse the server makes is as durable as the tables in it: its directories'
// entries are synced with the first commit, as those of the tables' own directories.
TEST(ServerSession, AWarehouseItMakesIsSyncedWithTheFirstCommit) {
  auto dir = base::TempDir::create("mcp-wh-");
  object_store::sync_deferred_entries();
  McpServerOptions options;
  options.config = McpServerConfig{};
  options.warehouse_override = (dir.path() / "a" / "wh").string();
  auto server = McpServer::create(std::move(options));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "wh"));
  EXPECT_GE(object_store::deferred_entry_directories(), 2u);  // the temporary directory and a
  json::Value result = server->handle_request(
      "tools/call", json::parse(R"({"name":"ingest_records","arguments":{"table_name":"t","records":[{"id":1}]}})"));
  EXPECT_EQ(result.find("content")->as_array()[0].find("text")->as_string(), "Ingested 1 records into scratch.t.");
  EXPECT_EQ(object_store::deferred_entry_directories(), 0u);
}

TEST(ServerSession, NeverReachesARestCatalog) {
  SqlSession session = SqlSession::create();
  const std::string url = "http://127.0.0.1:9/v1/namespaces/db/tables/events";
  for (const std::string& sql : {"CREATE TABLE t () LOCATION '" + url + "'",
                                 "CREATE EXTERNAL TABLE t STORED AS ICEBERG LOCATION '" + url + "'"}) {
    try {
      session.sql(sql);
      ADD_FAILURE() << sql << " was not refused";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Refusing to open '" + url +
                                           "': it names an Iceberg REST catalog table and remote catalogs are not "
                                           "allowed")
          << sql;
    }
  }
}

TEST_F(ServerTest, CreateScratchTable) {
  EXPECT_EQ(error_text("create_scratch_table", R"({"table_name":"t","schema_ddl":" "})"),
            "create_scratch_table requires 'schema_ddl' unless a supported 'table_type' with a default schema is "
            "provided.");
  EXPECT_EQ(error_text("create_scratch_table", R"({"table_name":" ","schema_ddl":"a INT"})"),
            "create_scratch_table requires 'table_name'.");
  EXPECT_TRUE(error_text("create_scratch_table", R"({"table_name":"e","schema_ddl":"default","table_type":"edge"})")
                  .starts_with("Invalid schema DDL: sql parser error: "));
  EXPECT_EQ(error_text("create_scratch_table", R"({"table_name":"e","schema_ddl":"a INT) AS SELECT 1 AS a --"})"),
            "Invalid schema DDL: Schema DDL must be column definitions");
  EXPECT_TRUE(error_text("create_scratch_table", R"({"table_name":"public.t","schema_ddl":"a INT"})")
                  .starts_with("MCP write denied: schema 'public' is locked as read-only."));
  EXPECT_EQ(ok_text("create_scratch_table", R"({"table_name":"My Notes","schema_ddl":"id INT, name VARCHAR"})"),
            "Table scratch.my_notes created successfully.");
  EXPECT_TRUE(error_text("create_scratch_table", R"({"table_name":"My Notes","schema_ddl":"id INT"})")
                  .starts_with("Error creating table: "));
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.my_notes"})"), "{\"n\":0}\n");
}

TEST_F(ServerTest, IngestRecordsAndExportTheNamedTable) {
  EXPECT_EQ(ok_text("ingest_records", R"({"table_name":"public.x","records":[]})"), "No records to ingest.");
  EXPECT_EQ(error_text("ingest_records", R"({"table_name":"t","records":{}})"),
            "Invalid arguments for ingest_records: argument 'records' must be an array, got an object.");
  EXPECT_TRUE(error_text("ingest_records", R"({"table_name":"   ","records":[{}]})")
                  .starts_with("Table name cannot be empty"));
  EXPECT_TRUE(error_text("ingest_records", R"({"table_name":"t","records":[{"a":1}],"embed_col":"my col"})")
                  .starts_with("Invalid embed column: Invalid identifier 'my col'"));
  EXPECT_EQ(ok_text("ingest_records", R"({"table_name":"Docs","records":[{"b":"x","a":1},{"a":2}]})"),
            "Ingested 2 records into scratch.docs.");
  // Asked to embed without an embedding service: the rows go in, and the answer says
  // they were not embedded.
  EXPECT_EQ(ok_text("ingest_records", R"({"table_name":"docs","records":[{"a":3,"b":"y"}],"embed_col":"b"})"),
            "Ingested 1 records into scratch.docs. 'b' was not embedded: no embedding service is set "
            "(ROZU_EMBEDDING_URL).");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT a, b FROM scratch.docs ORDER BY a"})"),
            "{\"a\":1,\"b\":\"x\"}\n{\"a\":2}\n{\"a\":3,\"b\":\"y\"}\n");

  // A qualified name exports that table, not a cleaned name in the default schema.
  ok_text("execute_sql", R"({"query":"CREATE SCHEMA IF NOT EXISTS scratch"})");
  std::string out = (dir_.path() / "o'k.parquet").string();
  json::Value args;
  args["table_name"] = "scratch.Docs";
  args["export_path"] = out;
  EXPECT_EQ(ok_text("export_table", json::to_compact(args)), "Successfully exported scratch.Docs to " + out);
  EXPECT_TRUE(std::filesystem::exists(out));
  args["export_path"] = "s3://bucket/x.parquet";
  EXPECT_TRUE(error_text("export_table", json::to_compact(args)).starts_with("MCP storage is locked"));
  args["table_name"] = "main.docs";
  args["export_path"] = (dir_.path() / "m.parquet").string();
  EXPECT_TRUE(error_text("export_table", json::to_compact(args)).find("main.docs") != std::string::npos);
}

TEST_F(ServerTest, IngestReportsAFailedWriteOfItsStagingFile) {
  // A file-size limit makes the write of the staging file fail part way (records
  // given to ingest_records are not staged, nor delimited text: JSON Lines are).
  std::string big(4096, 'x');
  std::string csv = (dir_.path() / "big.jsonl").string();
  std::ofstream(csv) << "{\"v\":\"" << big << "\"}\n{\"v\":\"" << big << "\"}\n";
  json::Value file_args;
  file_args["file_path"] = csv;
  file_args["table_name"] = "big";
  std::string args = json::to_compact(file_args);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool is_error = false;
  std::string text = tool("ingest_file", args, &is_error);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(is_error);
  EXPECT_NE(text.find("File too large (os error 27)"), std::string::npos) << text;
  // Nothing was created from the truncated file.
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.big"})").starts_with("Error executing SQL"));
  EXPECT_NE(ok_text("ingest_file", args).find("2"), std::string::npos);
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.big"})"), "{\"n\":2}\n");
}

TEST_F(ServerTest, MemoryToolsWithoutEmbeddingService) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  EXPECT_EQ(ok_text("recall_memory", R"({"query":"anything"})"),
            "No memories are stored yet (scratch.agent_memories does not exist; store_memory adds them).");
  EXPECT_EQ(error_text("store_memory", R"({"key":"k","content":"hello","tags":["a",3,"b"]})"),
            "Invalid arguments for store_memory: argument 'tags' must be an array of strings; element 1 is an "
            "integer (3).");
  EXPECT_EQ(ok_text("store_memory", R"({"key":"k","content":"hello","tags":["a","b"]})"),
            "Memory stored successfully with key: 'k' (embedding: false).");
  EXPECT_EQ(ok_text("store_memory", R"({"key":"k","content":"again","embedding":[1,0.5]})"),
            "Memory stored successfully with key: 'k' (embedding: true).");
  // The key is unique: the second store replaced the first.
  EXPECT_EQ(ok_text("store_memory", R"({"key":"other","content":"it's kept"})"),
            "Memory stored successfully with key: 'other' (embedding: false).");
  EXPECT_EQ(ok_text("execute_sql",
                    R"({"query":"SELECT key, content, tags, embedding FROM scratch.agent_memories ORDER BY key"})"),
            "{\"key\":\"k\",\"content\":\"again\",\"tags\":\"\",\"embedding\":\"[1, 0.5]\"}\n"
            "{\"key\":\"other\",\"content\":\"it's kept\",\"tags\":\"\",\"embedding\":\"\"}\n");
}

TEST_F(ServerTest, HybridAndMemorySearchAnswerOnlyWhatMatches) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  sql_each({"CREATE SCHEMA IF NOT EXISTS scratch",
            "CREATE TABLE scratch.kb (id BIGINT, content VARCHAR, embedding REAL[2])",
            "INSERT INTO scratch.kb VALUES (1, 'alpha beta', [0.0, 0.0]), (2, 'gamma', [1.0, 1.0]), "
            "(3, 'beta delta', [5.0, 5.0])"});
  // The bare name the description shows finds the table in the default write schema.
  auto rows = json::parse(ok_text("hybrid_search", R"({"table":"kb","query_text":"beta","query_vector":[0.9,0.9]})"))
                  .as_array();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::uint64_t, const json::Value*> by_id;
  for (const auto& r : rows) {
    by_id[r.find("id")->as_uint()] = &r;
    EXPECT_EQ(r.find("embedding"), nullptr) << "vectors are left out unless asked for";
  }
  // 'gamma' holds no query word: no lexical rank, only its vector rank (it is nearest).
  EXPECT_EQ(by_id.at(2)->find("_bm25_rank"), nullptr);
  EXPECT_EQ(by_id.at(2)->find("_vec_rank")->as_uint(), 1u);
  EXPECT_NE(by_id.at(1)->find("_bm25_rank"), nullptr);
  auto one = json::parse(ok_text("hybrid_search", R"({"table":"scratch.kb","query_text":"beta",)"
                                                  R"("query_vector":[0.9,0.9],"include_vectors":true,"top_k":1})"))
                 .as_array();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(json::to_compact(*one[0].find("embedding")), "[0.0,0.0]");
  // Nothing matches: no rows at all; no vector side without a vector. The answer says so.
  EXPECT_EQ(ok_text("hybrid_search", R"({"table":"kb","query_text":"zzz"})"),
            "No matches in scratch.kb: no row's 'content' holds a word of the query text (no vector was searched: "
            "none was given as query_vector and no embedding service is set, ROZU_EMBEDDING_URL).");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.words (id BIGINT, content VARCHAR)"})j");
  EXPECT_EQ(ok_text("hybrid_search", R"({"table":"words","query_text":"zzz"})"),
            "No matches in scratch.words: no row's 'content' holds a word of the query text (the table has no "
            "'embedding' column, so only words were searched).");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.none (id BIGINT, content VARCHAR, embedding REAL[2])"})j");
  EXPECT_EQ(ok_text("hybrid_search", R"({"table":"none","query_text":"beta","query_vector":[1,1]})"),
            "No matches in scratch.none: no row's 'content' holds a word of the query text and no row holds a "
            "vector in 'embedding'.");
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"nope","query_text":"beta"})"),
            "hybrid_search: Table 'nope' not found (looked for scratch.nope, default.nope)");
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"kb","query_text":"beta","query_vector":[1,2,3]})"),
            "hybrid_search: The query vector has 3 values; column 'embedding' holds vectors of 2.");
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"kb","query_text":"beta","vector_col":"id","query_vector":[1]})"),
            "hybrid_search: Column 'id' holds Int64 values, not vectors: vector_col must name a column of vectors "
            "(FLOAT[n]).");
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"kb","query_text":"beta","text_col":"body"})"),
            "hybrid_search: Table scratch.kb has no text column 'body' (columns: id, content, embedding).");
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"kb","query_text":"beta","text_col":"id"})"),
            "hybrid_search: Column 'id' holds Int64 values, not text: text_col must name a text column.");
  // A value no 32-bit float holds would make every distance infinite or NaN.
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"kb","query_text":"beta","query_vector":[1e39,0]})"),
            "query_vector must be a non-empty array of numbers, each within the range of a 32-bit float.");
  EXPECT_EQ(error_text("store_memory", R"({"key":"k","content":"c","embedding":[1,-1e39]})"),
            "embedding must be an array of numbers, each within the range of a 32-bit float.");

  ok_text("store_memory", R"({"key":"a","content":"remember the milk"})");
  ok_text("store_memory", R"({"key":"b","content":"call the bank","embedding":[1,0]})");
  EXPECT_EQ(ok_text("recall_memory", R"({"query":"zebra"})"),
            "No memory matches: none holds a word of the query (no embedding was searched: none was given and no "
            "embedding service is set, ROZU_EMBEDDING_URL).");
  auto milk = json::parse(ok_text("recall_memory", R"({"query":"milk"})")).as_array();
  ASSERT_EQ(milk.size(), 1u);
  EXPECT_EQ(milk[0].find("key")->as_string(), "a");
  // A vector answers by its nearest memories; those without a vector are not among them.
  auto near = json::parse(ok_text("recall_memory", R"({"query":"zebra","embedding":[1,0.1]})")).as_array();
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].find("key")->as_string(), "b");
  EXPECT_TRUE(error_text("recall_memory", R"({"query":"zebra","embedding":[1,0.1,3]})")
                  .starts_with("Error recalling memory: The query vector has 3 values"));
}

// The segments a search saw are kept for the next search; every write in between
// is seen by the very next call.
TEST_F(ServerTest, HybridSearchRightAfterAWriteSeesIt) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  sql_each({"CREATE SCHEMA IF NOT EXISTS scratch",
            "CREATE TABLE scratch.kb (id BIGINT, content VARCHAR, embedding REAL[2])",
            "CREATE INDEX ON scratch.kb (embedding) USING hnsw",
            "CREATE INDEX ON scratch.kb (content) USING bm25",
            "INSERT INTO scratch.kb VALUES (1, 'alpha beta', [0.0, 0.0]), (2, 'gamma', [1.0, 1.0])"});
  // The id of the first row by vector (nearest to (9, 9)) and the ids holding 'zeta'.
  auto search = [&] {
    auto rows = json::parse(ok_text("hybrid_search", R"({"table":"kb","query_text":"zeta",)"
                                                     R"("query_vector":[9,9],"top_k":10})"))
                    .as_array();
    std::uint64_t nearest = 0;
    std::set<std::uint64_t> lexical;
    for (const auto& r : rows) {
      if (const auto* rank = r.find("_vec_rank"); rank && rank->as_uint() == 1) nearest = r.find("id")->as_uint();
      if (r.find("_bm25_rank")) lexical.insert(r.find("id")->as_uint());
    }
    return std::pair{nearest, lexical};
  };
  EXPECT_EQ(search(), (std::pair{std::uint64_t{2}, std::set<std::uint64_t>{}}));
  struct Step {
    const char* tool;
    const char* arguments;
    std::uint64_t nearest;
    std::set<std::uint64_t> lexical;
  };
  const Step steps[] = {
      {"ingest_records",
       R"({"table_name":"scratch.kb","records":[{"id":3,"content":"zeta","embedding":[8.0,8.0]}]})", 3, {3}},
      {"execute_sql", R"j({"query":"INSERT INTO scratch.kb VALUES (4, 'beta zeta', [9.0, 9.0])"})j", 4, {3, 4}},
      {"execute_sql", R"({"query":"DELETE FROM scratch.kb WHERE id = 4"})", 3, {3}},
      {"execute_sql", R"({"query":"UPDATE scratch.kb SET content = 'eta' WHERE id = 3"})", 3, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.arguments);
    ok_text(step.tool, step.arguments);
    EXPECT_EQ(search(), (std::pair{step.nearest, step.lexical}));
  }
}

TEST_F(ServerTest, HybridSearchScoresThroughTheInvertedIndex) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  sql_each({"CREATE SCHEMA IF NOT EXISTS scratch", "CREATE TABLE scratch.kb (id BIGINT, content VARCHAR)",
            "CREATE INDEX ON scratch.kb (content) USING bm25",
            "INSERT INTO scratch.kb VALUES (1, 'alpha beta'), (2, 'gamma'), (3, 'beta delta'), "
            "(4, 'beta beta beta zeta')"});
  // Row 1 holds both words; scored row by row it would score 2.0, as every row holding
  // both words does. The index's statistics weigh the rare 'alpha' above the common
  // 'beta'. The index is built after the insert returns: until it is there the rows
  // are scored one by one.
  auto score_of_first = [&] {
    auto rows = json::parse(ok_text("hybrid_search", R"({"table":"kb","query_text":"alpha beta"})")).as_array();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at(0).find("id")->as_uint(), 1u);
    return rows.at(0).find("_bm25_score")->as_double();
  };
  double score = score_of_first();
  for (int i = 0; i < 500 && score == 2.0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    score = score_of_first();
  }
  EXPECT_LT(score, 2.0);
}

// The hits of both searches are fused by their rows' ids, not by where the rows
// lie: one id met in two segments, once by each search, is one answer row (the
// keyword side's), ranked by both.
TEST_F(ServerTest, HybridSearchFusesTheHitsOfOneIdAcrossSegments) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  sql_each({"CREATE SCHEMA IF NOT EXISTS scratch",
            "CREATE TABLE scratch.kb (id BIGINT, content VARCHAR, embedding REAL[2])",
            "CREATE INDEX ON scratch.kb (embedding) USING hnsw",
            "CREATE INDEX ON scratch.kb (content) USING bm25"});
  ok_text("ingest_records", R"({"table_name":"scratch.kb","records":[{"id":1,"content":"alpha","embedding":[9,9]},)"
                            R"({"id":2,"content":"beta","embedding":[0,0]}]})");
  ok_text("ingest_records", R"({"table_name":"scratch.kb","records":[{"id":1,"content":"gamma","embedding":[1,1]},)"
                            R"({"id":3,"content":"alpha alpha","embedding":[5,5]}]})");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);  // before and after the indexes are built
    auto rows = json::parse(ok_text("hybrid_search", R"({"table":"kb","query_text":"alpha","query_vector":[1,1]})"))
                    .as_array();
    ASSERT_EQ(rows.size(), 3u) << json::to_compact(json::Value(rows));
    EXPECT_EQ(rows[0].find("id")->as_uint(), 1u);
    EXPECT_EQ(rows[0].find("content")->as_string(), "alpha");
    EXPECT_NE(rows[0].find("_bm25_score"), nullptr);
    EXPECT_EQ(rows[0].find("_vec_dist"), nullptr);
    EXPECT_EQ(rows[0].find("_vec_rank")->as_uint(), 1u);
    EXPECT_NE(rows[0].find("_bm25_rank"), nullptr);
    std::set<std::uint64_t> ids;
    for (const auto& r : rows) ids.insert(r.find("id")->as_uint());
    EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// The vector half of a table of several indexed segments: each segment's search is
// cut at the k-th nearest distance the segments searched before it found together,
// and the nearest rows are still all there, nearest first (a table this small has
// every cluster of every segment probed, so the answer is the exact one).
TEST_F(ServerTest, HybridSearchVectorHalfOfManySegmentsIsTheNearestRows) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  sql_each({"CREATE SCHEMA IF NOT EXISTS scratch",
            "CREATE TABLE scratch.many (id BIGINT, content VARCHAR, embedding REAL[8])",
            "CREATE INDEX ON scratch.many (embedding) USING hnsw",
            "CREATE INDEX ON scratch.many (content) USING bm25"});
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  };
  // Values with a short decimal form, so the text sent is the value stored.
  auto vector_text = [&](std::vector<float>& v) {
    std::string text = "[";
    for (std::size_t j = 0; j < v.size(); ++j) {
      v[j] = std::round(next() * 1000.0f) / 1000.0f;
      text += fmt::format("{}{}", j ? "," : "", v[j]);
    }
    return text + "]";
  };
  std::vector<std::vector<float>> rows;
  for (int segment = 0; segment < 6; ++segment) {
    std::string records;
    for (int i = 0; i < 120; ++i) {
      std::vector<float> v(8);
      records += fmt::format(R"({}{{"id":{},"content":"word","embedding":{}}})", i ? "," : "", rows.size(),
                             vector_text(v));
      rows.push_back(v);
    }
    ok_text("ingest_records", R"({"table_name":"scratch.many","records":[)" + records + "]}");
  }
  for (int query = 0; query < 8; ++query) {
    std::vector<float> q(8);
    const std::string qv = vector_text(q);
    std::vector<std::pair<float, std::size_t>> exact;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      float d = 0;
      for (std::size_t j = 0; j < 8; ++j) d += (rows[r][j] - q[j]) * (rows[r][j] - q[j]);
      exact.emplace_back(d, r);
    }
    std::sort(exact.begin(), exact.end());
    auto found = json::parse(ok_text("hybrid_search", R"({"table":"many","query_text":"qqqqzzzz","query_vector":)" + qv +
                                                          R"(,"top_k":10})"))
                     .as_array();
    ASSERT_EQ(found.size(), 10u) << query;
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(found[i].find("id")->as_uint(), exact[i].second) << "query " << query << " rank " << i;
    }
  }
}

TEST_F(ServerTest, SearchAndGraphArgumentChecks) {
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"t"})"),
            "Invalid arguments for hybrid_search: missing required argument 'query_text' (a string).");
  EXPECT_TRUE(error_text("hybrid_search", R"({"table":"t","query_text":"q","text_col":"my col"})")
                  .starts_with("Invalid text column: "));
  EXPECT_TRUE(error_text("hybrid_search", R"({"table":"t","query_text":"q","vector_col":"1v"})")
                  .starts_with("Invalid vector column: "));
  EXPECT_EQ(error_text("graph_rag_search", R"({"table":"e","seeds":[]})"),
            "graph_rag_search requires 'table' and non-empty 'seeds' array.");
  // A table that is not there is said to be missing, not answered with no rows.
  EXPECT_EQ(error_text("graph_rag_search", R"({"table":"e","seeds":[1,"a"],"mode":"subgraph"})"),
            "Table 'e' not found (looked for scratch.e, default.e)");
  EXPECT_EQ(error_text("subscribe_events", "{}"),
            "Invalid arguments for subscribe_events: missing required argument 'table' (a string).");
  EXPECT_EQ(error_text("recall_memory", "{}"),
            "Invalid arguments for recall_memory: missing required argument 'query' (a string).");
  EXPECT_EQ(ok_text("list_graph_tables", "{}"),
            "No graph tables found. Declare one with ALTER TABLE t SET TBLPROPERTIES ('table_type'='edge', "
            "'src_col'='src', 'dst_col'='dst').");
}

TEST_F(ServerTest, ListGraphTablesShowsDeclaredRoles) {
  ok_text("execute_sql", R"j({"query":"CREATE SCHEMA scratch"})j");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.edges (src BIGINT, dst BIGINT)"})j");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.people (id BIGINT, name TEXT)"})j");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.plain (x BIGINT)"})j");
  ok_text("execute_sql",
          R"j({"query":"ALTER TABLE scratch.edges SET TBLPROPERTIES ('table_type' = 'edge', 'src_col' = 'src', 'dst_col' = 'dst')"})j");
  ok_text("execute_sql",
          R"j({"query":"ALTER TABLE scratch.people SET TBLPROPERTIES ('table_type' = 'Nodes', 'label_col' = 'name')"})j");
  json::Value listed = json::parse(ok_text("list_graph_tables", "{}"));
  ASSERT_TRUE(listed.is_array());
  std::map<std::string, json::Value> by_name;
  for (const auto& entry : listed.as_array()) {
    std::string name = entry.find("name")->as_string();
    by_name[name] = entry;  // schema.table, the name SQL and the tools take
  }
  ASSERT_EQ(by_name.size(), 2u) << json::to_compact(listed);
  const json::Value& edges = by_name.at("scratch.edges");
  EXPECT_EQ(edges.find("table_type")->as_string(), "edge");
  EXPECT_EQ(edges.find("source_column")->as_string(), "src");
  EXPECT_EQ(edges.find("target_column")->as_string(), "dst");
  EXPECT_TRUE(edges.find("id_column")->is_null());
  EXPECT_TRUE(edges.find("label_column")->is_null());
  const json::Value& people = by_name.at("scratch.people");
  EXPECT_EQ(people.find("table_type")->as_string(), "node");
  EXPECT_TRUE(people.find("source_column")->is_null());
  EXPECT_EQ(people.find("label_column")->as_string(), "name");
}

TEST_F(ServerTest, GraphRagSearchTraversesADeclaredEdgeTable) {
  ok_text("execute_sql", R"j({"query":"CREATE SCHEMA scratch"})j");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.links (src BIGINT, dst BIGINT)"})j");
  ok_text("execute_sql", R"j({"query":"INSERT INTO scratch.links VALUES (1, 2), (2, 3), (3, 4), (7, 8)"})j");
  ok_text("execute_sql",
          R"j({"query":"ALTER TABLE scratch.links SET TBLPROPERTIES ('table_type' = 'edge', 'src_col' = 'src', 'dst_col' = 'dst')"})j");
  std::string found = ok_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[1],"hops":2})j");
  json::Value rows = json::parse(found);
  ASSERT_TRUE(rows.is_array()) << found;
  std::set<std::int64_t> nodes;
  for (const auto& r : rows.as_array()) {
    std::int64_t n = 0;
    ASSERT_TRUE(r.find("node") && r.find("node")->get_int64(&n)) << found;
    nodes.insert(n);
  }
  EXPECT_EQ(nodes, (std::set<std::int64_t>{1, 2, 3})) << found;
  // A seed without edges, or one of too many to be expanded, reaches only itself, and
  // the answer says why; top_k bounds the answer.
  EXPECT_EQ(ok_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[99]})j"),
            "No neighbours within 2 hops of the seeds in scratch.links: node 99 has no edge in scratch.links. The "
            "seeds alone: [\n  {\n    \"hop\": 0,\n    \"node\": 99,\n    \"seed\": 99\n  }\n]");
  ok_text("execute_sql", R"j({"query":"INSERT INTO scratch.links SELECT 50, x FROM generate_series(100, 1100) t(x)"})j");
  std::string hub = ok_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[50],"hops":1})j");
  EXPECT_TRUE(hub.starts_with("No neighbours within 1 hop of the seeds in scratch.links: node 50 has 1001 edges, more "
                              "than the 1000 past which a node (a hub) is not expanded."))
      << hub;
  // Edges are followed from src to dst: a node only edges lead to reaches nothing.
  std::string sink = ok_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[100],"hops":2})j");
  EXPECT_TRUE(sink.starts_with("No neighbours within 2 hops of the seeds in scratch.links: node 100 has no edge "
                               "leaving it (edges are followed from src to dst)."))
      << sink;
  json::Value one = json::parse(ok_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[1,2],"top_k":1})j"));
  EXPECT_EQ(one.as_array().size(), 1u);
  // A shortest path between node ids given as numbers or as digit texts; a target
  // that is no node id gives no rows.
  for (const char* args : {R"j({"table":"scratch.links","seeds":[1],"mode":"shortest_path","target":4})j",
                           R"j({"table":"scratch.links","seeds":["1"],"mode":"shortest_path","target":"4"})j"}) {
    json::Value path = json::parse(ok_text("graph_rag_search", args));
    std::vector<std::int64_t> hops;
    for (const auto& r : path.as_array()) {
      std::int64_t n = 0;
      ASSERT_TRUE(r.find("node") && r.find("node")->get_int64(&n)) << json::to_compact(path);
      hops.push_back(n);
    }
    EXPECT_EQ(hops, (std::vector<std::int64_t>{1, 2, 3, 4})) << args;
  }
  // No path: said, not an empty list (7 -> 8 is not connected to 1).
  EXPECT_EQ(ok_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[1],"mode":"shortest_path","target":8})j"),
            "No path from 1 to 8 in scratch.links: no chain of its edges, followed from source to target, leads there.");
  EXPECT_EQ(
      ok_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[4,8],"mode":"shortest_path","target":1})j"),
      "No path from any of 4, 8 to 1 in scratch.links: no chain of its edges, followed from source to target, leads "
      "there.");
  // In SQL the end points may be quoted as graph_neighbors' seeds are.
  EXPECT_EQ(ok_text("execute_sql", R"j({"query":"SELECT node FROM graph_shortest_path('scratch.links', '1', ' 3')"})j"),
            ok_text("execute_sql", R"j({"query":"SELECT node FROM graph_shortest_path('scratch.links', 1, 3)"})j"));
  EXPECT_EQ(ok_text("execute_sql", R"j({"query":"SELECT node FROM graph_neighbors('scratch.links', '1', 1)"})j"),
            "{\"node\":1}\n{\"node\":2}\n");
  // A target that is no node id fails the walk, and the answer says so.
  EXPECT_EQ(error_text("graph_rag_search", R"j({"table":"scratch.links","seeds":[1],"mode":"shortest_path","target":"x"})j"),
            "graph_rag_search from seed 1 failed: Error during planning: the target node of graph_shortest_path must be "
            "an integer node id (digits, quoted or not), got 'x'");
}

TEST_F(ServerTest, IngestFileRoutesAndNames) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  auto args = [](const std::string& path, std::string_view extra = "") {
    json::Value a = json::parse(extra.empty() ? "{}" : extra);
    a["file_path"] = path;
    return json::to_compact(a);
  };
  EXPECT_EQ(error_text("ingest_file", "{}"),
            "Invalid arguments for ingest_file: missing required argument 'file_path' (a string).");
  EXPECT_TRUE(error_text("ingest_file", R"({"file_path":"s3://b/x.txt"})").starts_with("MCP storage is locked"));
  std::string missing = (dir_.path() / "nope.txt").string();
  EXPECT_EQ(error_text("ingest_file", args(missing, R"({"table_name":"public.t"})")), "File not found: " + missing);
  // A device or a pipe would never end or would block the server.
  std::string fifo = (dir_.path() / "pipe.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_text("ingest_file", args(fifo, R"({"table_name":"public.t"})")), "Not a regular file: " + fifo);
  EXPECT_EQ(error_text("ingest_file", args("/dev/zero", R"({"table_name":"public.t"})")),
            "MCP file access denied: file_path '/dev/zero' resolves to '/dev/zero' under /dev; /proc, /sys and /dev "
            "are never reachable through file tools");

  std::string report = write("Q3 Report-final.txt", "line one\nline two\n");
  EXPECT_EQ(ok_text("ingest_file", args(report)),
            "Ingested 1 records from '" + report + "' into scratch.q3_report_final.");
  std::string dotted = write("notes.old.md", "x\n");
  EXPECT_TRUE(error_text("ingest_file", args(dotted)).starts_with("MCP write denied: schema 'notes' is not in allowed"));

  std::string rows = write("rows.json", R"([{"a":1},{"a":2,"b":"x"}])");
  EXPECT_EQ(ok_text("ingest_file", args(rows, R"({"table_name":" from_json "})")),
            "Ingested 2 records from '" + rows + "' into scratch.from_json.");
  // JSON that gives no records says why instead of answering "0 records".
  std::string scalar = write("five.json", "5");
  EXPECT_EQ(error_text("ingest_file", args(scalar)),
            "Error reading JSON from '" + scalar +
                "': its top level is a number; ingest_file takes a JSON array of records or one object (a .jsonl "
                "file takes one value per line)");
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.five"})").starts_with("Error executing SQL"));
  std::string broken = write("broken.json", R"([{"a":1},)");
  EXPECT_TRUE(error_text("ingest_file", args(broken)).starts_with("Error reading JSON from '" + broken + "': "));
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.broken"})").starts_with("Error executing SQL"));
  // Lines of JSON Lines that are not JSON are left out and counted.
  std::string lines = write("events.jsonl", "{\"e\":1}\n\nnot json\n{\"e\":2}\n{oops\n");
  std::string answer = ok_text("ingest_file", args(lines));
  EXPECT_TRUE(answer.starts_with("Ingested 2 records from '" + lines +
                                 "' into scratch.events. Skipped 2 lines that are not JSON (the first: line 3: "))
      << answer;
  EXPECT_NE(answer.find("(the first: line 3: expected ident at column 2)."), std::string::npos) << answer;
  std::string chunks = write("chunks.txt", "one line\n");
  EXPECT_EQ(ok_text("ingest_file", args(chunks, R"({"embed_chunks":true})")),
            "Ingested 1 records from '" + chunks +
                "' into scratch.chunks. Chunks were not embedded: no embedding service is set (ROZU_EMBEDDING_URL).");
  std::string empty = write("empty.txt", "");
  EXPECT_EQ(ok_text("ingest_file", args(empty)),
            "Ingested 0 records: '" + empty + "' holds no records, so nothing was written to scratch.empty.");
  std::string image = write("pixel.JPG", std::string("\xff\xd8\xff", 3));
  EXPECT_EQ(ok_text("ingest_file", args(image)), "Ingested 1 records from '" + image + "' into scratch.pixel.");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT format, content, size_bytes FROM scratch.pixel"})"),
            "{\"format\":\"jpg\",\"content\":\"data:image/jpeg;base64,/9j/\",\"size_bytes\":3}\n");
  // Text that is not UTF-8 is a tool error naming the file; so is a folder without files.
  std::string latin = write("latin.txt", "caf\xe9\n");
  EXPECT_TRUE(error_text("ingest_file", args(latin)).starts_with("Error reading '" + latin + "': "));
  // A binary file under a name of no format it reads (a Parquet export) says it is not text.
  std::string parquet = write("export.parquet", std::string("PAR1\x15\x04\x15\x60\x00\xff", 10));
  EXPECT_EQ(error_text("ingest_file", args(parquet)),
            "Error reading '" + parquet +
                "': stream did not contain valid UTF-8: the file is not text, and its extension names none of the "
                "other formats ingest_file reads");
  std::filesystem::create_directories(dir_.path() / "nothing" / "inner");
  EXPECT_EQ(error_text("ingest_file", args((dir_.path() / "nothing").string())),
            "Folder '" + (dir_.path() / "nothing").string() + "' holds no files to ingest (not read: 1 subfolder).");
  // A file the format readers refuse answers with the extraction message.
  std::string zst = write("t.zst", "not compressed");
  EXPECT_EQ(error_text("ingest_file", args(zst)),
            "Error extracting records from '" + zst + "': Failed to decompress zstd stream");
}

// ingest_file of a folder: its files go in with one statement, so one commit (one
// segment), each chunked as a file named on its own; what is not read is counted;
// a file that fails leaves the table as it was.
TEST_F(ServerTest, FoldersGoInWithOneCommitOrNotAtAll) {
  namespace fs = std::filesystem;
  auto write = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const fs::path docs = dir_.path() / "docs";
  write(docs / "b.md", "# Title\nbody line\n");
  write(docs / "a.txt", "one\ntwo\nthree\n");
  write(docs / ".hidden.txt", "secret\n");
  write(docs / "sub" / "deep.txt", "deep\n");
  write(dir_.path() / "outside.txt", "outside\n");
  fs::create_symlink(dir_.path() / "outside.txt", docs / "link.txt");
  auto args = [](const fs::path& path, std::string_view extra = "") {
    json::Value a = json::parse(extra.empty() ? "{}" : extra);
    a["file_path"] = path.string();
    return json::to_compact(a);
  };
  auto segments = [&](const std::string& table) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path() / "wh" / "scratch" / table, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".parquet" && it->path().filename().string().starts_with("seg_")) ++n;
    }
    return n;
  };
  EXPECT_EQ(ok_text("ingest_file", args(docs.string() + "/", R"({"chunk_size":8})")),
            "Ingested 4 records from 2 files in folder '" + docs.string() +
                "/' into scratch.docs. Not read: 1 hidden entry, 1 subfolder, 1 link.");
  EXPECT_EQ(segments("docs"), 1u);
  // The new table and its rows are one manifest version.
  std::set<std::string> versions;
  for (const auto& e : fs::directory_iterator(dir_.path() / "wh" / "scratch" / "docs" / "_manifest")) {
    std::string name = e.path().filename().string();
    if (name.starts_with("v") && name.ends_with(".json")) versions.insert(name);
  }
  EXPECT_EQ(versions, (std::set<std::string>{"v1.json"}));
  const std::string d = docs.string();
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT path, chunk_index, start_line, end_line, content FROM scratch.docs ORDER BY path, chunk_index"})"),
            "{\"path\":\"" + d + "/a.txt\",\"chunk_index\":0,\"start_line\":1,\"end_line\":2,\"content\":\"one\\ntwo\\n\"}\n"
            "{\"path\":\"" + d + "/a.txt\",\"chunk_index\":1,\"start_line\":3,\"end_line\":3,\"content\":\"three\\n\"}\n"
            "{\"path\":\"" + d + "/b.md\",\"chunk_index\":0,\"start_line\":1,\"end_line\":1,\"content\":\"# Title\\n\"}\n"
            "{\"path\":\"" + d + "/b.md\",\"chunk_index\":1,\"start_line\":2,\"end_line\":2,\"content\":\"body line\\n\"}\n");

  // A failing file anywhere in the folder: nothing goes in, neither into a new table
  // nor into the one that exists.
  struct Case {
    const char* folder;
    const char* file;
    std::string bytes;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"bad_text", "z.txt", "caf\xe9\n", "Error reading '"},
      {"bad_staged_text", "z.txt", "caf\xe9\n", "Error reading '"},
      {"bad_zst", "z.zst", "not compressed", "Error extracting records from '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path bad = dir_.path() / c.folder;
    write(bad / "a.txt", "fine\n");
    // A JSON file sends the folder's files through the staging of rows.
    if (std::string_view(c.folder) == "bad_staged_text") write(bad / "r.json", R"([{"k":1}])");
    write(bad / c.file, c.bytes);
    for (const char* table : {"fresh", "docs"}) {
      std::string answer = error_text("ingest_file", args(bad, std::string(R"({"table_name":")") + table + "\"}"));
      EXPECT_TRUE(answer.starts_with(c.message_start + (bad / c.file).string() + "'")) << answer;
      EXPECT_TRUE(answer.ends_with("; nothing was ingested from folder '" + bad.string() + "'.")) << answer;
    }
    EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.fresh"})").starts_with("Error executing SQL"));
    EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.docs"})"), "{\"n\":4}\n");
    EXPECT_EQ(segments("docs"), 1u);
  }
}

// A folder's text files are read whole and their line ends rewritten in place; each
// file must give the rows it gives when ingested alone (read line by line).
TEST_F(ServerTest, FolderTextGivesTheChunksOfEachFileAlone) {
  namespace fs = std::filesystem;
  const fs::path docs = dir_.path() / "lines";
  fs::create_directories(docs);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"crlf.txt", "one\r\ntwo\r\nthree\r\n"},
      {"mixed.txt", "a\r\nbb\ncc\r\n\r\nlast without end"},
      {"empty.txt", ""},
      {"feed.txt", "\n"},
      {"feeds.txt", "\n\n\n"},
      {"long.txt", "x\nthis line is longer than a chunk\ny\r\nz"},
      {"lone_cr.txt", "keeps\r\rits\rreturns\r"},
      {"utf8.txt", "caf\xc3\xa9\r\n\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\r\n"},
  };
  for (const auto& [name, bytes] : files) std::ofstream(docs / name, std::ios::binary) << bytes;
  auto ingest = [&](const fs::path& path, const std::string& table) {
    json::Value a;
    a["file_path"] = path.string();
    a["table_name"] = table;
    a["chunk_size"] = 8;
    return ok_text("ingest_file", json::to_compact(a));
  };
  auto rows_of = [&](const std::string& table, const std::string& path) {
    json::Value q;
    q["query"] = "SELECT chunk_index, start_line, end_line, content FROM scratch." + table + " WHERE path = '" + path +
                 "' ORDER BY chunk_index";
    return ok_text("execute_sql", json::to_compact(q));
  };
  ingest(docs, "folder");
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = (docs / name).string();
    if (bytes.empty()) {
      EXPECT_EQ(rows_of("folder", path), "Success (no rows returned).");
      continue;
    }
    const std::string alone = "alone_" + fs::path(name).stem().string();
    ingest(docs / name, alone);
    const std::string expected = rows_of(alone, path);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(rows_of("folder", path), expected);
  }
  // The whole rows of one file, spelled out.
  EXPECT_EQ(rows_of("folder", (docs / "long.txt").string()),
            "{\"chunk_index\":0,\"start_line\":1,\"end_line\":1,\"content\":\"x\\n\"}\n"
            "{\"chunk_index\":1,\"start_line\":2,\"end_line\":2,\"content\":\"this line is longer than a chunk\\n\"}\n"
            "{\"chunk_index\":2,\"start_line\":3,\"end_line\":4,\"content\":\"y\\nz\\n\"}\n");
}

// Hostile paths for the two file tools: each is refused with the reason, and nothing
// outside the roots or inside the warehouse is read or written.
TEST_F(ServerTest, FileToolsReachOnlyTheFileRootsAndNeverTheWarehouse) {
  namespace fs = std::filesystem;
  const std::string root = fs::canonical(dir_.path()).string();
  McpServerOptions options;
  options.config = McpServerConfig{};
  options.config->file_roots = std::vector<std::string>{root, "/no/such/root"};
  options.warehouse_override = root + "/wh";
  server_ = McpServer::create(std::move(options));
  EXPECT_EQ(server_->file_roots(), std::vector<std::string>{root});
  ok_text("ingest_records", R"({"table_name":"docs","records":[{"id":1,"content":"alpha"}]})");
  std::ofstream(root + "/wh/.vedirivire-policy.json") << "{}";
  std::ofstream(root + "/notes.txt") << "hello\n";
  fs::create_symlink("/etc/hostname", root + "/planted.txt");
  fs::create_symlink(root + "/wh/.vedirivire-policy.json", root + "/policy-link.json");
  fs::create_symlink(root + "/notes.txt", root + "/notes-link.txt");
  fs::create_directories(root + "/adir");

  const std::string roots = "[\"" + root + "\"]";
  auto outside = [&](std::string_view arg, const std::string& value, const std::string& resolved) {
    return fmt::format("MCP file access denied: {} '{}' resolves to '{}', outside the file roots {}. The server's "
                       "--file-root options or ROZU_FILE_ROOTS name them",
                       arg, value, resolved, roots);
  };
  auto in_warehouse = [&](std::string_view arg, const std::string& value) {
    return fmt::format("MCP file access denied: {} '{}' lies inside the warehouse '{}'; the warehouse is reached "
                       "through SQL only, never through a file path",
                       arg, value, root + "/wh");
  };
  auto file_arg = [](const std::string& path) {
    json::Value a;
    a["file_path"] = path;
    a["table_name"] = "stolen";
    return json::to_compact(a);
  };
  std::string dots = root + "/../../../../../../../../etc/hostname";
  std::string data_file;
  for (const auto& e : fs::recursive_directory_iterator(root + "/wh/scratch")) {
    if (e.path().extension() == ".parquet" || e.path().extension() == ".json") data_file = e.path().string();
  }
  ASSERT_FALSE(data_file.empty());
  const std::pair<std::string, std::string> ingest_refused[] = {
      {"/etc/shadow", outside("file_path", "/etc/shadow", "/etc/shadow")},
      {dots, outside("file_path", dots, "/etc/hostname")},
      {"file:///etc/hostname", outside("file_path", "file:///etc/hostname", "/etc/hostname")},
      {root + "/planted.txt", outside("file_path", root + "/planted.txt", "/etc/hostname")},
      {"/proc/self/environ",
       "MCP file access denied: file_path '/proc/self/environ' resolves to '" + fs::canonical("/proc/self").string() +
           "/environ' under /proc; /proc, /sys and /dev are never reachable through file tools"},
      {root + "/wh/.vedirivire-policy.json", in_warehouse("file_path", root + "/wh/.vedirivire-policy.json")},
      {root + "/policy-link.json", in_warehouse("file_path", root + "/policy-link.json")},
      {data_file, in_warehouse("file_path", data_file)},
      {"file://evil.example/x", "MCP file access denied: file_path 'file://evil.example/x' cannot be resolved: file "
                                "URI 'file://evil.example/x' names another host"},
  };
  for (const auto& [path, message] : ingest_refused) EXPECT_EQ(error_text("ingest_file", file_arg(path)), message);
  EXPECT_TRUE(error_text("execute_sql", R"({"query":"SELECT * FROM scratch.stolen"})").starts_with("Error"));

  // Inside the roots: a plain path, a link and a file URI all read the file.
  for (const std::string& path : {root + "/notes.txt", root + "/notes-link.txt", "file://" + root + "/notes.txt"}) {
    EXPECT_EQ(ok_text("ingest_file", file_arg(path)), "Ingested 1 records from '" + path + "' into scratch.stolen.");
  }
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT DISTINCT path FROM scratch.stolen ORDER BY path"})"),
            "{\"path\":\"" + root + "/notes-link.txt\"}\n{\"path\":\"" + root + "/notes.txt\"}\n" +
                "{\"path\":\"file://" + root + "/notes.txt\"}\n");

  auto export_arg = [](const std::string& path) {
    json::Value a;
    a["table_name"] = "docs";
    a["export_path"] = path;
    return json::to_compact(a);
  };
  const std::string policy_before = read_file(root + "/wh/.vedirivire-policy.json");
  const std::pair<std::string, std::string> export_refused[] = {
      {root + "/wh/.vedirivire-policy.json", in_warehouse("export_path", root + "/wh/.vedirivire-policy.json")},
      {root + "/policy-link.json", in_warehouse("export_path", root + "/policy-link.json")},
      {data_file, in_warehouse("export_path", data_file)},
      {root + "/wh/new/x.parquet", in_warehouse("export_path", root + "/wh/new/x.parquet")},
      {"/etc/zv-export.parquet", outside("export_path", "/etc/zv-export.parquet", "/etc/zv-export.parquet")},
      {"/dev/null", "MCP file access denied: export_path '/dev/null' resolves to '/dev/null' under /dev; /proc, /sys "
                    "and /dev are never reachable through file tools"},
      {root + "/planted.txt", outside("export_path", root + "/planted.txt", "/etc/hostname")},
  };
  for (const auto& [path, message] : export_refused) EXPECT_EQ(error_text("export_table", export_arg(path)), message);
  EXPECT_EQ(read_file(root + "/wh/.vedirivire-policy.json"), policy_before);
  // Only a regular file is ever replaced; a directory is named as the argument's fault.
  EXPECT_TRUE(error_text("export_table", export_arg(root + "/adir"))
                  .starts_with("Invalid arguments for export_table: 'export_path' names a directory (" + root +
                               "/adir); give the path of the Parquet file to write"));
  // A file URI names the path it holds, with missing directories made.
  EXPECT_EQ(ok_text("export_table", export_arg("file://" + root + "/out/d.parquet")),
            "Successfully exported docs to file://" + root + "/out/d.parquet");
  EXPECT_TRUE(read_file(root + "/out/d.parquet").starts_with("PAR1"));
  EXPECT_FALSE(fs::exists("file:"));
  // Exporting onto a file replaces it; the tool still answers after all refusals. The
  // file is Parquet whatever its name, and a name that says otherwise is told so.
  EXPECT_EQ(ok_text("export_table", export_arg(root + "/notes.txt")),
            "Successfully exported docs to " + root +
                "/notes.txt as Parquet (export_table writes Parquet whatever the file's extension)");
  EXPECT_TRUE(read_file(root + "/notes.txt").starts_with("PAR1"));

  // The disk cache holds copies of index files: no file path reaches it either.
  if (const auto& cache = vedirivire::core::cache::disk_cache_dir()) {
    McpServerOptions wide;
    wide.config = McpServerConfig{};
    wide.config->file_roots = std::vector<std::string>{"/"};
    wide.warehouse_override = root + "/wh";
    auto s = McpServer::create(std::move(wide));
    EXPECT_THROW(s->confine_file_path((*cache / "copy").string(), "file_path"), base::Error);
    EXPECT_EQ(s->confine_file_path(root + "/notes.txt", "file_path"), root + "/notes.txt");
  }
}

TEST_F(ServerTest, IngestFileReadsEveryExtractedFormat) {
  using ingest_formats::testing::make_docx;
  using ingest_formats::testing::make_zip;
  using ingest_formats::testing::slide_xml;
  using ingest_formats::testing::zstd_frame;
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  auto ingest = [&](const std::string& name, const std::string& bytes, int expected_rows) {
    std::string path = write(name, bytes);
    json::Value a;
    a["file_path"] = path;
    std::string stem = name.substr(0, name.find('.'));
    a["table_name"] = stem;
    EXPECT_EQ(ok_text("ingest_file", json::to_compact(a)),
              "Ingested " + std::to_string(expected_rows) + " records from '" + path + "' into scratch." + stem + ".")
        << name;
  };
  auto query = [&](const std::string& sql) {
    json::Value a;
    a["query"] = sql;
    return ok_text("execute_sql", json::to_compact(a));
  };
  ingest("people.csv", "id,name,score\n1, Ann ,2.5\n2,Bob,\n", 2);
  EXPECT_EQ(query("SELECT id, name, score FROM scratch.people ORDER BY id"),
            "{\"id\":1,\"name\":\"Ann\",\"score\":2.5}\n{\"id\":2,\"name\":\"Bob\"}\n");
  ingest("books.xml", "<lib><book><title>T1</title></book><book><title>T2</title></book></lib>", 2);
  EXPECT_EQ(query("SELECT record_type, title FROM scratch.books ORDER BY title"),
            "{\"record_type\":\"book\",\"title\":\"T1\"}\n{\"record_type\":\"book\",\"title\":\"T2\"}\n");
  ingest("bundle.zip", make_zip({{"in/a.tsv", "k\tv\nx\t1\n"}, {"in/b.tsv", "k\tv\ny\t2\n"}}), 2);
  EXPECT_EQ(query("SELECT entry_name, k, v FROM scratch.bundle ORDER BY k"),
            "{\"entry_name\":\"in/a.tsv\",\"k\":\"x\",\"v\":1}\n{\"entry_name\":\"in/b.tsv\",\"k\":\"y\",\"v\":2}\n");
  ingest("memo.docx", make_docx({{"Dear te", "am"}, {"Thanks"}}), 1);
  EXPECT_EQ(query("SELECT content, end_paragraph FROM scratch.memo"),
            "{\"content\":\"Dear team\\n\\nThanks\",\"end_paragraph\":2}\n");
  ingest("deck.pptx", make_zip({{"ppt/slides/slide2.xml", slide_xml({"Two"})}, {"ppt/slides/slide1.xml", slide_xml({"One"})}}), 2);
  EXPECT_EQ(query("SELECT slide_index, content FROM scratch.deck ORDER BY slide_index"),
            "{\"slide_index\":1,\"content\":\"One\"}\n{\"slide_index\":2,\"content\":\"Two\"}\n");
  ingest("log.csv.zst", zstd_frame("n\n1\n") + zstd_frame("2\n"), 2);
  EXPECT_EQ(query("SELECT n FROM scratch.log ORDER BY n"), "{\"n\":1}\n{\"n\":2}\n");
}

// Files as their writers meant them: a semicolon-separated file with decimal commas,
// a header-only file as an empty table with its columns, formats read whole bounded
// by a setting while delimited text of any size streams.
TEST_F(ServerTest, IngestFileKeepsWhatTheFileSays) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  auto ingest = [&](const std::string& path) {
    json::Value a;
    a["file_path"] = path;
    return json::to_compact(a);
  };
  auto query = [&](const std::string& sql) {
    json::Value a;
    a["query"] = sql;
    return ok_text("execute_sql", json::to_compact(a));
  };
  std::string euro = write("prices.csv", "Produkt;Preis;Menge\nHeizöl;1,05;1.200\nDiesel;1,789;3\n");
  EXPECT_EQ(ok_text("ingest_file", ingest(euro)), "Ingested 2 records from '" + euro + "' into scratch.prices.");
  EXPECT_EQ(query("SELECT \"Produkt\", \"Preis\" FROM scratch.prices ORDER BY \"Preis\""),
            "{\"Produkt\":\"Heizöl\",\"Preis\":1.05}\n{\"Produkt\":\"Diesel\",\"Preis\":1.789}\n");

  std::string header = write("header.csv", "id,name\r\n");
  EXPECT_EQ(ok_text("ingest_file", ingest(header)),
            "Ingested 0 records from '" + header +
                "' into scratch.header: the file holds only its header, so scratch.header was created empty with its 3 "
                "columns.");
  EXPECT_EQ(query("SELECT count(*) AS n FROM scratch.header"), "{\"n\":0}\n");
  query("INSERT INTO scratch.header (id, name, path) VALUES ('7', 'x', 'p')");
  // Once it exists, a header-only file leaves it as it is.
  EXPECT_EQ(ok_text("ingest_file", ingest(header)),
            "Ingested 0 records from '" + header +
                "': the file holds only its header, and scratch.header already exists, so it was left as it is.");
  EXPECT_EQ(query("SELECT id, name FROM scratch.header"), "{\"id\":\"7\",\"name\":\"x\"}\n");

  ScopedEnv bound("ROZU_INGEST_MAX_FILE_MB", "1");
  std::string big_rows = "k,v\n";
  while (big_rows.size() < (3u << 19)) big_rows += "key" + std::to_string(big_rows.size()) + ",1\n";
  std::string streamed = write("streamed.csv", big_rows);
  EXPECT_TRUE(ok_text("ingest_file", ingest(streamed)).starts_with("Ingested "));
  // A delimited file past ROZU_INGEST_COLUMNAR_MAX_MB is staged record by record; both
  // roads give the same rows and types.
  std::string typed_rows = "id,x,name,day\n";
  for (int i = 0; typed_rows.size() < (3u << 19); ++i) {
    typed_rows += fmt::format("{},{}.5,n{},2024-01-{:02}\n", i, i % 97, i, i % 28 + 1);
  }
  std::string summary = "SELECT count(*) AS n, sum(id) AS s, sum(x) AS sx, max(name) AS m, max(day) AS d FROM ";
  std::string first = "SELECT id, x, name, day FROM {} WHERE id IN (0, 4242) ORDER BY id";
  std::string results[2];
  for (int road = 0; road < 2; ++road) {
    ScopedEnv columnar("ROZU_INGEST_COLUMNAR_MAX_MB", road == 0 ? "1" : "0");
    std::string table = road == 0 ? "scratch.by_record" : "scratch.by_column";
    std::string typed = write(road == 0 ? "by_record.csv" : "by_column.csv", typed_rows);
    EXPECT_TRUE(ok_text("ingest_file", ingest(typed)).starts_with("Ingested "));
    results[road] = query(summary + table) + query(fmt::format(fmt::runtime(first), table));
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_NE(results[0].find("\"id\":4242,\"x\":71.5"), std::string::npos) << results[0];
  std::string xml = write("whole.xml", "<r><e>" + std::string(3u << 19, 'x') + "</e></r>");
  std::string refused = error_text("ingest_file", ingest(xml));
  EXPECT_TRUE(refused.starts_with("File '" + xml +
                                  "' is 1572878 bytes; .xml files are read whole and may have at most "
                                  "1048576 bytes (ROZU_INGEST_MAX_FILE_MB=1)."))
      << refused;
}

// Arrays of numbers in staged rows are read as lists of doubles, as JSON reading
// reads vectors; other arrays stay JSON text.
TEST_F(ServerTest, StagedNumberArraysAreLists) {
  EXPECT_EQ(ok_text("ingest_records", R"({"table_name":"vec","records":[{"v":[1,2.5],"w":["a"]},{"v":[],"w":[1]}]})"),
            "Ingested 2 records into scratch.vec.");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT v, w FROM scratch.vec ORDER BY w"})"),
            "{\"v\":[1.0,2.5],\"w\":\"[\\\"a\\\"]\"}\n{\"v\":[],\"w\":\"[1]\"}\n");
}

// Records into an existing table: each field is decoded into its column's type; a
// vector field of the wrong length or kind is refused naming the record and the field,
// and the call writes nothing.
TEST_F(ServerTest, RecordsDecodeIntoTheTablesColumns) {
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.v (id BIGINT, t VARCHAR, e FLOAT[3], d DOUBLE, b BOOLEAN)"})j");
  struct Case {
    const char* records;
    const char* error;
  };
  const Case refused[] = {
      {R"([{"id":1,"e":[1,2]}])", "Record 1: field 'e' has 2 numbers; its column holds vectors of 3"},
      {R"([{"id":1,"e":[1,2,3]},{"id":2,"e":"abc"}])",
       "Record 2: field 'e' is a string; its column holds vectors of 3 numbers"},
      {R"([{"id":1,"e":[1,"x",3]}])",
       "Record 1: field 'e' is an array holding other values than numbers; its column holds vectors of 3 numbers"},
      {R"([{"id":1,"e":{"x":1}}])", "Record 1: field 'e' is an object; its column holds vectors of 3 numbers"},
      {R"([{"id":18446744073709551615}])",
       "Record 1: field 'id' holds 18446744073709551615, which is not a 64-bit integer"},
  };
  for (const Case& c : refused) {
    std::string args = std::string(R"({"table_name":"scratch.v","records":)") + c.records + "}";
    EXPECT_EQ(error_text("ingest_records", args), std::string("Error ingesting records into scratch.v: ") + c.error)
        << c.records;
  }
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.v"})"), "{\"n\":0}\n");
  // Texts, numbers and Booleans take the casts an INSERT gives them; a null vector
  // and a null inside a vector are nulls.
  for (const char* records : {R"([{"id":"7","e":[1,2,3.5],"t":5,"d":"2.5","b":"true"}])",
                              R"([{"id":2,"e":[1,null,3],"t":[1,2],"d":3,"b":false}])",
                              R"([{"id":3,"e":null,"t":{"a":1},"d":true}])"}) {
    EXPECT_EQ(ok_text("ingest_records", std::string(R"({"table_name":"scratch.v","records":)") + records + "}"),
              "Ingested 1 records into scratch.v.");
  }
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT * FROM scratch.v ORDER BY id"})"),
            "{\"id\":2,\"t\":\"[1.0, 2.0]\",\"e\":[1.0,null,3.0],\"d\":3.0,\"b\":false}\n"
            "{\"id\":3,\"t\":\"{\\\"a\\\":1}\",\"d\":1.0}\n"
            "{\"id\":7,\"t\":\"5\",\"e\":[1.0,2.0,3.5],\"d\":2.5,\"b\":true}\n");
}

// Records read from the request line straight into columns make the table, the rows
// and the errors that the same records given as JSON values make (a second server,
// with its own warehouse, takes them as values).
TEST_F(ServerTest, RecordsReadFromTheRequestLineMakeWhatTheirValuesMake) {
  McpServerOptions options;
  options.config = McpServerConfig{};
  options.warehouse_override = (dir_.path() / "wh_values").string();
  auto by_values = McpServer::create(std::move(options));
  auto text_of = [](const json::Value& result) {
    std::string text = result.find("content")->as_array()[0].find("text")->as_string();
    return result.find("isError") ? "error: " + text : text;
  };
  auto values_call = [&](std::string_view name, std::string_view arguments) {
    json::Value params;
    params["name"] = std::string(name);
    params["arguments"] = json::parse(arguments);
    return text_of(by_values->handle_request("tools/call", params));
  };
  // `arguments_first` writes the arguments before the tool's name, which the line
  // reader cannot take apart: the records stay JSON values.
  auto line_call = [&](std::string_view name, std::string_view arguments, bool arguments_first = false) {
    std::string line = arguments_first ? fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                                     R"("params":{{"arguments":{},"name":"{}"}}}})",
                                                     arguments, name)
                                       : fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                                     R"("params":{{"name":"{}","arguments":{}}}}})",
                                                     name, arguments);
    JsonRpcRequest request = server::parse_request_line(line);
    bool columns = name == "ingest_records" && !arguments_first;
    EXPECT_EQ(request.records != nullptr, columns) << arguments;
    if (request.records && !request.records->first_non_object()) {
      // Only a stand-in remains among the arguments: no tree of the records' values.
      EXPECT_TRUE(request.params->find("arguments")->find("records")->as_array().empty());
    }
    return text_of(server_->handle_request(request.method, std::move(*request.params), request.records.get()));
  };
  auto both = [&](std::string_view name, std::string_view arguments, bool arguments_first = false) {
    std::string expected = values_call(name, arguments);
    EXPECT_EQ(line_call(name, arguments, arguments_first), expected) << arguments;
    return expected;
  };
  const char* new_tables[] = {
      R"([{"b":true,"a":1,"c":"x"},{"a":2.5,"d":[1,2,null],"c":null},{"e":{"k":[1]},"a":-3}])",
      R"([{"x":1,"x":"two"},{"y":[]}])",
      R"([{"l":[]},{"l":[1,2.5,-0]},{"l":["a",1]},{"l":[[1]]},{"l":[1,{"a":null}]}])",
      R"([{"n":null},{"n":null,"m":false}])",
      R"([{"t":true},{"t":1},{"t":1.5e3},{"t":-9223372036854775808}])",
      R"([{"u":"\u00e9\"q\\","w":9007199254740993},{"w":-2}])",
      R"([{"f":18446744073709551615,"g":[18446744073709551615,-1]},{"f":0.5}])",
      R"([ { "s" : "spaced" , "v" : [ 1 , 2 ] } ])",
      R"([{"a":1},2,{"b":2}])",
      R"([{"id":18446744073709551615}])",
      R"([])",
  };
  for (std::size_t k = 0; k < std::size(new_tables); ++k) {
    std::string args = fmt::format(R"({{"table_name":"scratch.n{}","records":{}}})", k, new_tables[k]);
    both("ingest_records", args);
    both("execute_sql", fmt::format(R"({{"query":"SELECT * FROM scratch.n{}"}})", k));
  }
  // Into an existing table: vector members decoded into its FLOAT[n] column, refusals.
  both("execute_sql", R"j({"query":"CREATE TABLE scratch.v (id BIGINT, t VARCHAR, e FLOAT[3], d DOUBLE)"})j");
  const char* existing[] = {
      R"([{"id":1,"e":[1,2]}])",
      R"([{"id":1,"e":[1,2,3]},{"id":2,"e":"abc"}])",
      R"([{"id":1,"e":[1,"x",3]}])",
      R"([{"id":1,"e":{"x":1}}])",
      R"([{"id":1,"e":true}])",
      R"([{"id":1,"q":1}])",
      R"([{"id":"7","e":[1,2,3.5],"t":5,"d":"2.5"},{"id":2,"e":[1,null,3],"t":[1,2],"d":3},{"id":3,"e":null}])",
  };
  for (const char* records : existing) {
    both("ingest_records", fmt::format(R"({{"table_name":"scratch.v","records":{}}})", records));
  }
  both("ingest_records", R"({"records":[{"id":4,"e":[0,0,1]}],"table_name":"scratch.v"})", true);
  EXPECT_EQ(both("execute_sql", R"({"query":"SELECT * FROM scratch.v ORDER BY id"})"),
            "{\"id\":2,\"t\":\"[1,2]\",\"e\":[1.0,null,3.0],\"d\":3.0}\n"
            "{\"id\":3}\n"
            "{\"id\":4,\"e\":[0.0,0.0,1.0]}\n"
            "{\"id\":7,\"t\":\"5\",\"e\":[1.0,2.0,3.5],\"d\":2.5}\n");
  // Text that is not JSON is a parse error, whichever member holds it.
  for (const char* records : {R"([{"a":1},])", R"([{"a":[1,]}])", R"([{"a":1e400}])", R"([{"a":[1,2})"}) {
    std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":)"
                                   R"("ingest_records","arguments":{{"table_name":"scratch.x","records":{}}}}}}})",
                                   records);
    server::LineOutcome read = server::read_request_line(line);
    EXPECT_FALSE(read.request) << records;
    EXPECT_EQ(read.answer.error->code, server::kParseError) << records;
  }
}

// Staging files live in a directory of their process under the warehouse; a start
// removes those whose process has gone and leaves a running one's alone.
TEST_F(ServerTest, StagingLeftByADeadProcessGoesAtTheNextStart) {
  std::string csv = (dir_.path() / "t.csv").string();
  std::ofstream(csv) << "a\n1\n";
  json::Value file_args;
  file_args["file_path"] = csv;
  ok_text("ingest_file", json::to_compact(file_args));
  namespace fs = std::filesystem;
  fs::path root = dir_.path() / "wh" / ".staging";
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.insert(fs::relative(e.path(), root).string());
    return names;
  };
  // This process's directory stays while it runs; its staging file is gone.
  std::set<std::string> own = listing();
  ASSERT_EQ(own.size(), 2u);
  for (const auto& name : own) EXPECT_TRUE(name.ends_with(".lock") || name.find('/') == std::string::npos) << name;

  // A killed process left its lock file (no longer locked) and a staging file; a live
  // one holds its lock.
  fs::create_directories(root / "1-dead/sub");
  std::ofstream(root / "1-dead.lock") << "";
  std::ofstream(root / "1-dead/.tmpAAAAAA.json") << "{\"a\":1}\n";
  fs::create_directories(root / "2-live");
  std::ofstream(root / "2-live/.tmpBBBBBB.json") << "{\"a\":2}\n";
  int live = ::open((root / "2-live.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // A lock taken through another open file description refuses this process too, as
  // it would another process.
  McpServerOptions options;
  options.config = McpServerConfig{};
  options.warehouse_override = (dir_.path() / "wh").string();
  auto restarted = McpServer::create(std::move(options));
  std::set<std::string> after = listing();
  EXPECT_EQ(after.count("1-dead"), 0u);
  EXPECT_EQ(after.count("1-dead.lock"), 0u);
  EXPECT_EQ(after.count("2-live/.tmpBBBBBB.json"), 1u);
  for (const auto& name : own) EXPECT_EQ(after.count(name), 1u) << name;
  ::close(live);
}

TEST_F(ServerTest, WarehouseTablesAreRegisteredAtStartUp) {
  ok_text("create_scratch_table", R"({"table_name":"notes","schema_ddl":"id INT"})");
  ok_text("create_scratch_table", R"({"table_name":"other","schema_ddl":"id INT"})");
  auto wh = dir_.path() / "wh";
  std::filesystem::create_directories(wh / ".cache" / "t" / "metadata");
  std::filesystem::create_directories(wh / "scratch" / ".tmp" / "metadata");
  std::filesystem::create_directories(wh / "scratch" / "nometa");
  std::ofstream(wh / "scratch" / "plain_file") << "x";
  std::filesystem::create_directories(wh / "scratch" / "filemeta");
  std::ofstream(wh / "scratch" / "filemeta" / "metadata") << "x";
  std::ofstream(wh / "stray_file") << "x";

  McpServerOptions options;
  options.config = McpServerConfig{};
  options.warehouse_override = wh.string();
  auto restarted = McpServer::create(std::move(options));
  auto names = [&] {
    std::vector<std::string> out;
    json::Value listed = restarted->handle_request("resources/list", json::parse("{}"));
    for (const auto& r : listed.find("resources")->as_array()) {
      out.push_back(r.find("name")->as_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Listed from storage before they are loaded, and loaded once.
  EXPECT_EQ(names(), (std::vector<std::string>{"ZirodoVodoRA SQL Manual", "scratch.notes", "scratch.other"}));
  restarted->load_existing_tables();
  EXPECT_EQ(names(), (std::vector<std::string>{"ZirodoVodoRA SQL Manual", "scratch.notes", "scratch.other"}));
  // A second run keeps one registration per table.
  restarted->handle_request("initialize", json::parse("{}"));
  EXPECT_EQ(names(), (std::vector<std::string>{"ZirodoVodoRA SQL Manual", "scratch.notes", "scratch.other"}));
}

TEST_F(ServerTest, BrokenCellsAnswerTheirFallbacks) {
  auto boom = [](auto&) { throw base::Error("failed midway"); };
  EXPECT_THROW(server_->policy_cell().write(boom), base::Error);
  EXPECT_EQ(server_->schema_policy(), SchemaPolicy::fallback());
  EXPECT_THROW(server_->warehouse_cell().write(boom), base::Error);
  EXPECT_EQ(server_->warehouse_dir(), "");
  ok_text("execute_sql", R"({"query":"CREATE SCHEMA scratch"})");
  EXPECT_THROW(server_->session_cell().write(boom), base::Error);
  // A fresh session: SQL still runs, the schema created before is unknown.
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT 1 AS one"})"), "{\"one\":1}\n");
  EXPECT_FALSE(server_->current_session().warehouse().has_value());
}

TEST_F(ServerTest, InitializeMovesTheWarehouseOnlyToLocalDirectories) {
  std::string other = (dir_.path() / "other").string();
  call("initialize", R"({"initializationOptions":{"warehouse":")" + other + R"(","readonly_schemas":["Zed"]}})");
  EXPECT_EQ(server_->warehouse_dir(), other);
  EXPECT_TRUE(std::filesystem::is_directory(other));
  EXPECT_EQ(server_->current_session().warehouse(), other);
  EXPECT_NE(std::find(server_->schema_policy().readonly_schemas.begin(),
                      server_->schema_policy().readonly_schemas.end(), "zed"),
            server_->schema_policy().readonly_schemas.end());
  call("initialize", R"({"initializationOptions":{"warehouse":"s3://bucket/w"}})");
  EXPECT_EQ(server_->warehouse_dir(), other);
  call("initialize", R"({"initializationOptions":{"warehouse":"   "}})");
  EXPECT_EQ(server_->warehouse_dir(), other);
}

// An answer larger than one message of an MCP client may hold is an error that says
// how to make it smaller; smaller answers and the next call are served as before.
TEST_F(ServerTest, AnswersPastTheResultBoundAreRefusedWithAHint) {
  struct Case {
    const char* setting;
    const char* query;
    bool refused;
  };
  for (const Case& c : {
           Case{"0.01", "SELECT * FROM range(100000)", true},
           Case{"0.01", "SELECT * FROM range(10)", false},
           Case{"0", "SELECT * FROM range(100000)", false},
           Case{"nonsense", "SELECT * FROM range(100000)", false},
       }) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.query);
    ScopedEnv bound("ROZU_MAX_RESULT_MB", c.setting);
    std::string args = std::string(R"({"query":")") + c.query + R"("})";
    if (c.refused) {
      std::string text = error_text("execute_sql", args);
      EXPECT_TRUE(text.starts_with("Result too large: the answer is ")) << text;
      EXPECT_NE(text.find("more than the 10485 bytes"), std::string::npos) << text;
      EXPECT_NE(text.find("Add a LIMIT"), std::string::npos) << text;
    } else {
      EXPECT_FALSE(ok_text("execute_sql", args).empty());
    }
  }
  // With the default bound (8 MiB) a result of about 12 MB is refused.
  std::string text = error_text("execute_sql", R"j({"query":"SELECT * FROM range(500000)"})j");
  EXPECT_TRUE(text.starts_with("Result too large: ")) << text;
  EXPECT_EQ(ok_text("execute_sql", R"j({"query":"SELECT count(*) AS n FROM range(500000)"})j"), "{\"n\":500000}\n");
}

TEST_F(ServerTest, LongQueryStopsAtTheTimeLimitAndTheServerGoesOn) {
  ScopedEnv limit("ROZU_QUERY_TIMEOUT_SECS", "1");
  ok_text("execute_sql", R"({"query":"CREATE SCHEMA scratch"})");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.t (x BIGINT)"})j");
  ok_text("execute_sql", R"j({"query":"INSERT INTO scratch.t VALUES (1), (2), (3)"})j");
  // A table of the warehouse, and series alone, joined to rows without end.
  for (const char* query : {
           "SELECT count(*) AS n FROM scratch.t CROSS JOIN generate_series(1, 1000000000000) g",
           "SELECT count(*) AS n FROM generate_series(1, 100000) a CROSS JOIN generate_series(1, 1000000000000) b",
       }) {
    SCOPED_TRACE(query);
    std::string text = error_text("execute_sql", std::string(R"({"query":")") + query + R"("})");
    EXPECT_TRUE(text.starts_with("Error executing SQL: ")) << text;
    EXPECT_NE(text.find("Query cancelled: it ran past the time limit of 1 s (query_timeout_secs)"), std::string::npos)
        << text;
    // The next request is served, by the same session.
    EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.t"})"), "{\"n\":3}\n");
  }
}

}  // namespace
}  // namespace zirodovodora_mcp

namespace zirodovodora_mcp {
namespace {

// A delimited file ingested straight into columns makes the table its JSON records
// make through the record road: the same columns in the same order, the same types
// (numbers of both kinds as doubles, mixed kinds as text written as JSON writes
// them) and the same values.
TEST_F(ServerTest, DelimitedFilesMakeTheTableTheirRecordsMake) {
  std::string text = "id,mixed,num,flag,empty,quoted\n";
  const std::vector<std::string> rows = {
      "1,abc,1,true,,\"multi\nline\"",  "2,1e3,2.5,false,,\"a,\"\"b\"\"\"",
      "3,42,-7,TRUE,,'x'",                 "4,true,9223372036854775807,1,,plain",
      "5,-0.5,'8',,,\"\"",                 "6,007,0.1,no,,x,extra,more",
      "7",                                 "8,+12,1e-400,false,, \u00a0spaced\u00a0 ",
  };
  for (const auto& r : rows) text += r + "\r\n";
  std::string path = (dir_.path() / "mixed.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  json::Value a;
  a["file_path"] = path;
  a["table_name"] = "scratch.cells";
  EXPECT_EQ(ok_text("ingest_file", json::to_compact(a)), "Ingested 8 records from '" + path + "' into scratch.cells.");
  server::FileIngestRequest request;
  request.path = path;
  server::FileRows records = server::file_rows(request);
  ASSERT_FALSE(records.failure);
  EXPECT_EQ(server_->ingest_json_records("scratch.records", records.rows), 8u);
  std::string cells = ok_text("execute_sql", R"({"query":"SELECT * FROM scratch.cells ORDER BY id"})");
  EXPECT_EQ(cells, ok_text("execute_sql", R"({"query":"SELECT * FROM scratch.records ORDER BY id"})"));
  EXPECT_NE(cells.find(R"("mixed":"1000.0")"), std::string::npos) << cells;
  EXPECT_NE(cells.find(R"("num":2.5)"), std::string::npos) << cells;
  // The types too: a column of each kind.
  const std::string types = R"({"query":"SELECT arrow_typeof(id) AS i, arrow_typeof(mixed) AS m, )"
                            R"(arrow_typeof(num) AS n, arrow_typeof(flag) AS f, arrow_typeof(empty) AS e FROM )";
  EXPECT_EQ(ok_text("execute_sql", types + R"(scratch.cells LIMIT 1"})"),
            ok_text("execute_sql", types + R"(scratch.records LIMIT 1"})"));
}

// Delimited text is staged piece by piece as it is parsed: a scan of the staged
// pieces holds at most one per thread whatever their number, and the table gets
// every row typed as the record road types it.
TEST_F(ServerTest, StagedDelimitedPiecesAreHeldAFewAtATime) {
  std::string text = "id,name,x\n";
  std::int64_t rows = 0, sum = 0;
  for (; text.size() < (9u << 20); ++rows) {
    text += fmt::format("{},name-{},{}.5\n", rows, rows, rows % 1000);
    sum += rows;
  }
  std::string path = (dir_.path() / "pieces.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  server::FileIngestRequest request;
  request.path = path;
  server::StagingFile staging(server_->warehouse_dir());
  ASSERT_TRUE(server::stage_delimited_cells(request, staging, 2));
  EXPECT_GE(staging.pieces(), 4u);  // pieces of about 2 MB
  EXPECT_EQ(server_->ingest_staged("scratch.pieces", staging), static_cast<std::size_t>(rows));
  EXPECT_GE(staging.most_pieces_held(), 1u);
  EXPECT_LE(staging.most_pieces_held(), 2u);
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n, sum(id) AS s, max(x) AS x, )"
                                   R"(arrow_typeof(max(name)) AS t FROM scratch.pieces"})"),
            fmt::format("{{\"n\":{},\"s\":{},\"x\":999.5,\"t\":\"Utf8\"}}\n", rows, sum));
}

// The kinds of a column's cells change from piece to piece: each staged piece is read
// back into the column's type of the whole file (a piece of nulls only in a number or
// text column, integers in a column of doubles, text and numbers in one text column,
// a field that only the last rows have), as the record road types the same rows.
TEST_F(ServerTest, StagedPiecesOfEveryKindGiveTheColumnsOfTheRecordRoad) {
  std::string text = "id,i,f,t,b,s,pad\n";
  const std::string pad(200, 'p');
  std::size_t rows = 0;
  for (; text.size() < (6u << 20); ++rows) {
    const bool early = text.size() < (3u << 20);
    std::string line = fmt::format("{},{},{},{},{},{},{}", rows, early ? "" : std::to_string(rows % 97),
                                   early ? std::to_string(rows) : fmt::format("{}.25", rows),
                                   early ? fmt::format("t{}", rows) : std::to_string(rows % 5),
                                   rows % 3 == 0 ? "" : (rows % 2 ? "true" : "false"),
                                   rows % 7 == 0 ? "" : fmt::format("s{}", rows), pad);
    text += line + "\n";
  }
  text += fmt::format("{},1,2,3,true,s,{},wider\n", rows++, pad);
  std::string path = (dir_.path() / "kinds.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  server::FileIngestRequest request;
  request.path = path;
  server::StagingFile staging(server_->warehouse_dir());
  ASSERT_TRUE(server::stage_delimited_cells(request, staging, 2));
  EXPECT_GE(staging.pieces(), 3u);
  EXPECT_EQ(server_->ingest_staged("scratch.kinds", staging), rows);
  server::FileRows records = server::file_rows(request);
  ASSERT_FALSE(records.failure);
  EXPECT_EQ(server_->ingest_json_records("scratch.kind_records", records.rows), rows);
  const std::string types = R"({"query":"SELECT arrow_typeof(i) AS i, arrow_typeof(f) AS f, arrow_typeof(t) AS t, )"
                            R"(arrow_typeof(b) AS b, arrow_typeof(s) AS s, arrow_typeof(col_8) AS w FROM )";
  EXPECT_EQ(ok_text("execute_sql", types + R"(scratch.kinds LIMIT 1"})"),
            R"({"i":"Int64","f":"Float64","t":"Utf8","b":"Boolean","s":"Utf8","w":"Utf8"})"
            "\n");
  EXPECT_EQ(ok_text("execute_sql", types + R"(scratch.kinds LIMIT 1"})"),
            ok_text("execute_sql", types + R"(scratch.kind_records LIMIT 1"})"));
  // Every column but the padding and the path (an answer holds at most 8 MiB).
  const std::string all = R"({"query":"SELECT id, i, f, t, b, s, col_8 FROM )";
  const std::string ordered = R"( ORDER BY id"})";
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto cells = lines(ok_text("execute_sql", all + "scratch.kinds" + ordered));
  auto recorded = lines(ok_text("execute_sql", all + "scratch.kind_records" + ordered));
  EXPECT_EQ(cells.size(), rows);
  ASSERT_EQ(cells.size(), recorded.size());
  for (std::size_t r = 0; r < cells.size(); ++r) {
    if (cells[r] != recorded[r]) {
      EXPECT_EQ(cells[r], recorded[r]) << "row " << r;
      break;
    }
  }
}

}  // namespace
}  // namespace zirodovodora_mcp
