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
#include "ingest/file_ingest.h"
#include "ingest/record_columns.h"
#include "ingest/staging.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/sql/parser.h"
#include "platform/json/json.h"
#include "platform/object_store/local.h"
#include "server/protocol.h"
#include "server/session.h"
#include "server/tools.h"
#include "support/scoped_env.h"

#include "server_fixture.h"

namespace zirodovodora_mcp {
namespace {

using test_support::ScopedEnv;

TEST_F(ServerTest, InitializeAnswersTheFixedObject) {
  const char* expected =
      R"({"capabilities":{"prompts":{},"resources":{},"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"zirodovodora-mcp","version":"0.12.0"}})";
  for (const char* params : {"{}", "null", R"({"initializationOptions":null})", R"({"initializationOptions":{}})"}) {
    EXPECT_EQ(json::to_compact(call("initialize", params)), expected) << params;
  }
  // Options that do not read are refused as a whole, with why.
  for (const char* params : {R"({"initializationOptions":"text"})", R"({"initializationOptions":{"ephemeral":"yes"}})"}) {
    try {
      call("initialize", params);
      ADD_FAILURE() << params;
    } catch (const base::Error& e) {
      EXPECT_EQ(server::rpc_error_of(e).code, server::kInvalidParams) << params;
      EXPECT_TRUE(e.text().starts_with("initializationOptions refused: ")) << e.text();
    }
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
  // Every road of resources/read answers the code the README names: no uri -32602,
  // a malformed or unknown one -32002, a missing table -32002.
  auto code_of = [&](std::string_view params) {
    try {
      call("resources/read", params);
    } catch (const base::Error& e) {
      return server::rpc_error_of(e).code;
    }
    return 0;
  };
  EXPECT_EQ(error_of("resources/read"), "Invalid params: resources/read takes a 'uri' (a string)");
  EXPECT_EQ(code_of("{}"), server::kInvalidParams);
  EXPECT_EQ(code_of(R"({"uri":7})"), server::kInvalidParams);
  for (const char* uri : {"zirodovodora://tables/scratch.t", "zirodovodora://tables/a/b/c", "zirodovodora://tables/",
                          "zirodovodora://tables//t", "zirodovodora://tables/scratch/", "ZIRODOVODORA://docs/sql_manual.md"}) {
    EXPECT_EQ(error_of("resources/read", std::string(R"({"uri":")") + uri + "\"}"),
              std::string("Resource not found: ") + uri);
    EXPECT_EQ(code_of(std::string(R"({"uri":")") + uri + "\"}"), server::kResourceNotFound) << uri;
  }
  EXPECT_EQ(error_of("resources/read", R"({"uri":"zirodovodora://tables/scratch/missing"})"),
            "Resource not found: zirodovodora://tables/scratch/missing (no such table)");
  EXPECT_EQ(code_of(R"({"uri":"zirodovodora://tables/scratch/missing"})"), server::kResourceNotFound);
  EXPECT_EQ(code_of(R"({"uri":"zirodovodora://tables/nowhere/missing"})"), server::kResourceNotFound);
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
  EXPECT_EQ(std::count(sql_expert.begin(), sql_expert.end(), '\n'), 8);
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
  EXPECT_EQ(error_text("ingest_records", R"({"table_name":"t","records":[{"a":1,"b c":"x"}],"embed_col":"my col"})"),
            "embed_col 'my col' names no field of the records (fields: a, b c).");
  EXPECT_EQ(ok_text("ingest_records", R"({"table_name":"Docs","records":[{"b":"x","a":1},{"a":2}]})"),
            "Ingested 2 records into scratch.docs.");
  // A value its column cannot take is named by record, field and column type, and no
  // record of the call is stored.
  EXPECT_EQ(ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.typed (id BIGINT, note VARCHAR)"})j"),
            "Success (no rows returned).");
  EXPECT_EQ(error_text("ingest_records", R"({"table_name":"typed","records":[{"id":5,"note":"a"},)"
                                         R"({"note":"b","id":"not a number"},{"id":7}]})"),
            "Error ingesting records into scratch.typed: Record at index 1, field 'id' (column type Int64): Cast error: "
            "Cannot cast string 'not a number' to value of Int64 type");
  EXPECT_EQ(ok_text("execute_sql", R"({"query":"SELECT count(*) AS n FROM scratch.typed"})"), "{\"n\":0}\n");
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

// Equal BM25 scores are ranked by the row's id (a table without one: by its other
// columns), whichever road answers, before and after the indexes are built, so one
// call gives one answer: integer and text ids through the keyword index, other
// columns through it and without it. The rows are written in the opposite order,
// over several segments, so that storage order is not the answer.
TEST_F(ServerTest, HybridSearchRanksTiedScoresByTheRowsKey) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  sql_each({"CREATE SCHEMA IF NOT EXISTS scratch", "CREATE TABLE scratch.tied (id BIGINT, content VARCHAR)",
            "CREATE INDEX ON scratch.tied (content) USING bm25",
            "CREATE TABLE scratch.tied_noid (name VARCHAR, content VARCHAR)",
            "CREATE TABLE scratch.tied_text (id VARCHAR, content VARCHAR)",
            "CREATE INDEX ON scratch.tied_text (content) USING bm25",
            "CREATE TABLE scratch.tied_noid_indexed (name VARCHAR, content VARCHAR)",
            "CREATE INDEX ON scratch.tied_noid_indexed (content) USING bm25"});
  for (int part = 3; part >= 0; --part) {
    std::string with_id, text_id, without_id;
    for (int i = part * 10 + 9; i >= part * 10; --i) {
      with_id += fmt::format("{}{{\"id\":{},\"content\":\"same words here\"}}", with_id.empty() ? "" : ",", i);
      text_id +=
          fmt::format("{}{{\"id\":\"k{:02}\",\"content\":\"same words here\"}}", text_id.empty() ? "" : ",", i);
      without_id +=
          fmt::format("{}{{\"name\":\"n{:02}\",\"content\":\"same words here\"}}", without_id.empty() ? "" : ",", i);
    }
    ok_text("ingest_records", R"({"table_name":"scratch.tied","records":[)" + with_id + "]}");
    ok_text("ingest_records", R"({"table_name":"scratch.tied_text","records":[)" + text_id + "]}");
    ok_text("ingest_records", R"({"table_name":"scratch.tied_noid","records":[)" + without_id + "]}");
    ok_text("ingest_records", R"({"table_name":"scratch.tied_noid_indexed","records":[)" + without_id + "]}");
  }
  auto ranked = [&](const char* table, const char* key) {
    auto rows = json::parse(ok_text("hybrid_search", fmt::format(R"({{"table":"{}","query_text":"words","top_k":5}})",
                                                                 table)))
                    .as_array();
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(json::to_compact(*r.find(key)));
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);  // before and after the index is built
    EXPECT_EQ(ranked("tied", "id"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(ranked("tied_text", "id"),
              (std::vector<std::string>{"\"k00\"", "\"k01\"", "\"k02\"", "\"k03\"", "\"k04\""}));
    for (const char* table : {"tied_noid", "tied_noid_indexed"}) {
      EXPECT_EQ(ranked(table, "name"),
                (std::vector<std::string>{"\"n00\"", "\"n01\"", "\"n02\"", "\"n03\"", "\"n04\""}))
          << table;
    }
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
  // Any column the table has may be searched, a space or a quote in its name and all;
  // one it lacks is refused naming those it has.
  EXPECT_EQ(ok_text("ingest_records", R"({"table_name":"orgs","records":[{"id":1,"Organization Name":"Acme rivers",)"
                                      R"("say \"x\"":"a"},{"id":2,"Organization Name":"Blue sea","say \"x\"":"b sea"}]})"),
            "Ingested 2 records into scratch.orgs.");
  auto hits = json::parse(ok_text("hybrid_search", R"({"table":"orgs","query_text":"sea","text_col":"Organization Name"})"))
                  .as_array();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].find("id")->as_uint(), 2u);
  auto quoted_hits =
      json::parse(ok_text("hybrid_search", R"({"table":"orgs","query_text":"b","text_col":"say \"x\""})")).as_array();
  ASSERT_EQ(quoted_hits.size(), 1u);
  EXPECT_EQ(quoted_hits[0].find("id")->as_uint(), 2u);
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"orgs","query_text":"q","text_col":"Name"})"),
            "hybrid_search: Table scratch.orgs has no text column 'Name' (columns: Organization Name, id, say \"x\").");
  EXPECT_EQ(error_text("hybrid_search", R"({"table":"orgs","query_text":"q","text_col":"Organization Name","vector_col":"v 1","query_vector":[1]})"),
            "hybrid_search: Table scratch.orgs has no vector column 'v 1' (columns: Organization Name, id, say \"x\").");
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
  // Without one (or with null) the answer says it is missing.
  for (const char* args : {R"j({"table":"scratch.links","seeds":[1],"mode":"shortest_path"})j",
                           R"j({"table":"scratch.links","seeds":[1],"mode":"shortest_path","target":null})j"}) {
    EXPECT_EQ(error_text("graph_rag_search", args),
              "Invalid arguments for graph_rag_search: missing argument 'target' (an integer node id): mode "
              "'shortest_path' needs the node the paths end at.")
        << args;
  }
}


// top_k ranks the rows of all seeds together, fewest hops first and then node id: a
// later seed's near node with a small id is not cut for an earlier seed's larger ones.
TEST_F(ServerTest, GraphRagSearchTopKRanksEverySeedsRowsTogether) {
  ok_text("execute_sql", R"j({"query":"CREATE SCHEMA scratch"})j");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.w (src BIGINT, dst BIGINT)"})j");
  ok_text("execute_sql",
          R"j({"query":"INSERT INTO scratch.w VALUES (10, 23), (10, 21), (10, 22), (10, 20), (30, 5), (5, 1)"})j");
  ok_text("execute_sql",
          R"j({"query":"ALTER TABLE scratch.w SET TBLPROPERTIES ('table_type' = 'edge', 'src_col' = 'src', 'dst_col' = 'dst')"})j");
  auto nodes_of = [&](const std::string& args) {
    json::Value rows = json::parse(ok_text("graph_rag_search", args));
    std::vector<std::pair<std::int64_t, std::int64_t>> out;  // (hop, node)
    for (const auto& r : rows.as_array()) {
      std::int64_t hop = -1, node = -1;
      EXPECT_TRUE(r.find("hop") && r.find("hop")->get_int64(&hop)) << json::to_compact(rows);
      EXPECT_TRUE(r.find("node") && r.find("node")->get_int64(&node)) << json::to_compact(rows);
      out.emplace_back(hop, node);
    }
    return out;
  };
  using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(nodes_of(R"j({"table":"scratch.w","seeds":[10,30],"hops":2,"top_k":4})j"),
            (Rows{{0, 10}, {0, 30}, {1, 5}, {1, 20}}));
  EXPECT_EQ(nodes_of(R"j({"table":"scratch.w","seeds":[30,10],"hops":2,"top_k":7})j"),
            (Rows{{0, 10}, {0, 30}, {1, 5}, {1, 20}, {1, 21}, {1, 22}, {1, 23}}));
  // A seed named twice (as a number and as its digits too) gives its rows once.
  EXPECT_EQ(nodes_of(R"j({"table":"scratch.w","seeds":[30,30,"30"],"hops":1,"top_k":5})j"), (Rows{{0, 30}, {1, 5}}));
}

// The stored-graph modes read the CSR index of the table's declared source column:
// out_of_core and cached answer as in_memory does over a table declared with src and
// dst, for data files written before and after the declaration.
TEST_F(ServerTest, GraphModesReadTheDeclaredSourceColumnsIndex) {
  ok_text("execute_sql", R"j({"query":"CREATE SCHEMA scratch"})j");
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.e2 (src BIGINT, dst BIGINT)"})j");
  ok_text("execute_sql", R"j({"query":"INSERT INTO scratch.e2 VALUES (1, 2), (1, 2), (2, 3), (1, 3), (3, 4)"})j");
  ok_text("execute_sql",
          R"j({"query":"ALTER TABLE scratch.e2 SET TBLPROPERTIES ('table_type' = 'edge', 'src_col' = 'src', 'dst_col' = 'dst')"})j");
  auto answers = [&](const std::string& mode) {
    json::Value q;
    q["query"] = "SELECT node, hop FROM graph_neighbors('scratch.e2', '1', 2, '" + mode + "') ORDER BY node";
    std::string neighbours = ok_text("execute_sql", json::to_compact(q));
    q["query"] = "SELECT graph_triangle_count(src, dst, 'scratch.e2', '" + mode + "') AS n FROM scratch.e2";
    std::string triangles = ok_text("execute_sql", json::to_compact(q));
    // A repeated edge counts once on every road (the ranks see each node's distinct
    // targets).
    q["query"] = "SELECT graph_pagerank(src, dst, 0.85, 30, 'scratch.e2', '" + mode + "') AS p FROM scratch.e2";
    return neighbours + triangles + ok_text("execute_sql", json::to_compact(q));
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string in_memory = answers("in_memory");
    EXPECT_NE(in_memory.find("{\"n\":1}"), std::string::npos) << in_memory;
    EXPECT_EQ(answers("out_of_core"), in_memory);
    EXPECT_EQ(answers("cached"), in_memory);
    // Rows written after the declaration are indexed as they land, one-row writes too.
    ok_text("execute_sql", R"j({"query":"INSERT INTO scratch.e2 VALUES (4, 5), (5, 6), (1, 7), (1, 2)"})j");
    ok_text("execute_sql", R"j({"query":"INSERT INTO scratch.e2 VALUES (7, 9)"})j");
  }
  // An undeclared table without the index: the error says the step that makes it.
  ok_text("execute_sql", R"j({"query":"CREATE TABLE scratch.plain (a BIGINT, b BIGINT)"})j");
  ok_text("execute_sql", R"j({"query":"INSERT INTO scratch.plain VALUES (1, 2)"})j");
  std::string refused =
      error_text("execute_sql", R"j({"query":"SELECT * FROM graph_neighbors('scratch.plain', '1', 1, 'out_of_core')"})j");
  EXPECT_NE(refused.find("out-of-core graph requires a CSR graph index on 'source'"), std::string::npos) << refused;
  EXPECT_NE(refused.find("SET TBLPROPERTIES ('table_type' = 'edge')"), std::string::npos) << refused;
}

// A primary key declared over rows that break it is refused, as the write that broke
// it would be, and nothing is declared; over rows that form a key it holds from then on.
TEST_F(ServerTest, AddPrimaryKeyRefusesRowsThatBreakIt) {
  ok_text("execute_sql", R"j({"query":"CREATE SCHEMA scratch"})j");
  auto q = [](const std::string& sql) {
    json::Value v;
    v["query"] = sql;
    return json::to_compact(v);
  };
  struct Case {
    const char* rows;   // INSERT statements, ';'-separated
    const char* error;  // "" when the key is declared
  };
  const Case cases[] = {
      {"INSERT INTO scratch.k VALUES ('x', 1), ('x', 2)", "Duplicate primary key error: name = x"},
      {"INSERT INTO scratch.k VALUES ('x', 1), ('y', 2);INSERT INTO scratch.k VALUES ('y', 3)",
       "Duplicate primary key error: name = y"},
      {"INSERT INTO scratch.k VALUES ('x', 1), (NULL, 2)", "name"},
      {"INSERT INTO scratch.k VALUES ('x', 1), ('y', 2)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    ok_text("execute_sql", q("DROP TABLE IF EXISTS scratch.k"));
    ok_text("execute_sql", q("CREATE TABLE scratch.k (name VARCHAR, v INTEGER)"));
    std::string rows = c.rows;
    for (std::size_t start = 0; start < rows.size();) {
      std::size_t end = rows.find(';', start);
      if (end == std::string::npos) end = rows.size();
      ok_text("execute_sql", q(rows.substr(start, end - start)));
      start = end + 1;
    }
    if (std::string(c.error).empty()) {
      ok_text("execute_sql", q("ALTER TABLE scratch.k ADD PRIMARY KEY (name)"));
      EXPECT_NE(error_text("execute_sql", q("INSERT INTO scratch.k VALUES ('x', 9)")).find("name = x"),
                std::string::npos);
    } else {
      std::string refused = error_text("execute_sql", q("ALTER TABLE scratch.k ADD PRIMARY KEY (name)"));
      EXPECT_NE(refused.find(c.error), std::string::npos) << refused;
      // Nothing was declared: a repeated key still goes in.
      ok_text("execute_sql", q("INSERT INTO scratch.k VALUES ('x', 9)"));
    }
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
  // A refused warehouse is an error naming why, and nothing of the options applies.
  struct Refused {
    std::string warehouse;
    std::string why;
  };
  for (const Refused& r : {Refused{"s3://bucket/w", "'s3://'"}, Refused{"/var/tmp", "/var/tmp"},
                           Refused{other + "/inner", "overlaps the warehouse"}}) {
    try {
      call("initialize",
           R"({"initializationOptions":{"warehouse":")" + r.warehouse + R"(","readonly_schemas":["Later"]}})");
      ADD_FAILURE() << r.warehouse;
    } catch (const base::Error& e) {
      EXPECT_EQ(server::rpc_error_of(e).code, server::kInvalidParams) << r.warehouse;
      EXPECT_TRUE(e.text().starts_with("Warehouse refused: ")) << e.text();
      EXPECT_NE(e.text().find(r.why), std::string::npos) << e.text();
    }
    EXPECT_EQ(server_->warehouse_dir(), other);
    const auto& readonly = server_->schema_policy().readonly_schemas;
    EXPECT_EQ(std::find(readonly.begin(), readonly.end(), "later"), readonly.end());
  }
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

// A failed tool call names files of the warehouse relative to it.
TEST(RelativeToWarehouse, ErrorTextsNameWarehouseFilesRelativeToIt) {
  struct Case {
    const char* warehouse;
    const char* text;
    const char* shown;
  };
  for (const Case& c : {
           Case{"/home/u/wh", "Failed to write /home/u/wh/scratch/t/seg_1.parquet.tmp",
                "Failed to write <warehouse>/scratch/t/seg_1.parquet.tmp"},
           Case{"/home/u/wh/", "at file:///home/u/wh/scratch/t/m.json and /home/u/wh/default/x",
                "at <warehouse>/scratch/t/m.json and <warehouse>/default/x"},
           Case{"/home/u/wh", "/home/u/whale/x and /home/u/wh", "/home/u/whale/x and /home/u/wh"},
           Case{"", "/home/u/wh/scratch", "/home/u/wh/scratch"},
       }) {
    json::Value result = tools::fail(c.text);
    server::relative_to_warehouse(result, c.warehouse);
    EXPECT_EQ(result.find("content")->as_array()[0].find("text")->as_string(), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace zirodovodora_mcp
