// Two servers on one warehouse, each with its own session and table handles as two
// processes have: tables one creates or drops are seen by the other without a
// restart, a subscription tells of its table's drop, and an ingest that loses the
// race to create its table appends to the winner's.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/json/json.h"
#include "server/state.h"

namespace zirodovodora_mcp {
namespace {

class SharedWarehouse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(wh());
    std::ofstream(wh() / ".vedirivire-policy.json") << R"({"readwrite_schemas":["scratch","work"]})";
    here_ = start();
    there_ = start();
  }

  std::filesystem::path wh() const { return dir_.path() / "wh"; }

  std::shared_ptr<McpServer> start() {
    McpServerOptions options;
    options.config = McpServerConfig{};
    options.warehouse_override = wh().string();
    auto server = McpServer::create(std::move(options));
    server->load_existing_tables();
    return server;
  }

  // The tool's text and whether it is flagged as an error.
  static std::pair<std::string, bool> tool(McpServer& server, std::string_view name, const std::string& arguments) {
    json::Value params;
    params["name"] = std::string(name);
    params["arguments"] = json::parse(arguments);
    json::Value r = server.handle_request("tools/call", params);
    return {r.find("content")->as_array()[0].find("text")->as_string(), r.find("isError") != nullptr};
  }
  static std::string sql(McpServer& server, const std::string& query) {
    json::Value args;
    args["query"] = query;
    auto [text, error] = tool(server, "execute_sql", json::to_compact(args));
    EXPECT_FALSE(error) << query << ": " << text;
    return text;
  }
  static std::vector<std::string> listed(McpServer& server) {
    std::vector<std::string> out;
    json::Value r = server.handle_request("resources/list", json::parse("{}"));
    for (const auto& e : r.find("resources")->as_array()) out.push_back(e.find("name")->as_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::TempDir dir_ = base::TempDir::create("mcp-shared-");
  std::shared_ptr<McpServer> here_;
  std::shared_ptr<McpServer> there_;
};

TEST_F(SharedWarehouse, TablesCreatedElsewhereAreSeenByEveryTool) {
  // Before the other server's tables exist, this one has looked for them.
  EXPECT_TRUE(tool(*here_, "execute_sql", R"({"query":"SELECT * FROM scratch.notes"})").second);
  EXPECT_EQ(listed(*here_), std::vector<std::string>{"ZirodoVodoRA SQL Manual"});

  sql(*there_, "CREATE TABLE scratch.notes (id BIGINT, content VARCHAR)");
  sql(*there_, "INSERT INTO scratch.notes VALUES (1, 'kept apples')");
  sql(*there_, "CREATE TABLE work.edges (src BIGINT, dst BIGINT)");
  sql(*there_, "INSERT INTO work.edges VALUES (1, 2)");
  sql(*there_, "ALTER TABLE work.edges SET TBLPROPERTIES ('table_type'='edge', 'src_col'='src', 'dst_col'='dst')");

  EXPECT_EQ(listed(*here_), (std::vector<std::string>{"ZirodoVodoRA SQL Manual", "scratch.notes", "work.edges"}));
  struct Case {
    const char* tool;
    const char* arguments;
    const char* answer_holds;
  } cases[] = {
      {"execute_sql", R"({"query":"SELECT content FROM scratch.notes"})", "kept apples"},
      {"execute_sql", R"({"query":"SELECT count(*) AS n FROM notes"})", "{\"n\":1}"},
      {"execute_sql", R"({"query":"DESCRIBE work.edges"})", "\"column_name\":\"dst\""},
      {"execute_sql", R"({"query":"SELECT table_name FROM information_schema.tables WHERE table_schema = 'work'"})",
       "edges"},
      {"hybrid_search", R"({"table":"notes","query_text":"apples"})", "kept apples"},
      {"graph_rag_search", R"({"table":"work.edges","seeds":[1],"hops":1})", "\"node\": 2"},
      {"list_graph_tables", "{}", "work.edges"},
      {"export_table", R"({"table_name":"scratch.notes","export_path":"/nonexistent/x.parquet"})", "nonexistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto [text, error] = tool(*here_, c.tool, c.arguments);
    EXPECT_EQ(text.find("not found"), std::string::npos) << text;
    EXPECT_NE(text.find(c.answer_holds), std::string::npos) << text;
  }
  json::Value read =
      here_->handle_request("resources/read", json::parse(R"({"uri":"zirodovodora://tables/work/edges"})"));
  EXPECT_NE(json::to_compact(read).find("column_name"), std::string::npos) << json::to_compact(read);
  // Its writes go into the same table.
  sql(*here_, "INSERT INTO scratch.notes VALUES (2, 'pears')");
  EXPECT_EQ(sql(*there_, "SELECT count(*) AS n FROM scratch.notes"), "{\"n\":2}\n");
}

TEST_F(SharedWarehouse, TablesDroppedElsewhereLeaveTheListing) {
  sql(*there_, "CREATE TABLE scratch.a (id BIGINT)");
  sql(*there_, "CREATE TABLE scratch.b (id BIGINT)");
  EXPECT_EQ(listed(*here_), (std::vector<std::string>{"ZirodoVodoRA SQL Manual", "scratch.a", "scratch.b"}));
  sql(*there_, "DROP TABLE scratch.a");
  EXPECT_EQ(listed(*here_), (std::vector<std::string>{"ZirodoVodoRA SQL Manual", "scratch.b"}));
  auto [text, error] = tool(*here_, "execute_sql", R"({"query":"SELECT * FROM scratch.a"})");
  EXPECT_TRUE(error);
  EXPECT_NE(text.find("not found"), std::string::npos) << text;
  // The freed name takes a new table here, also before any listing saw the drop.
  sql(*here_, "CREATE TABLE scratch.a (name VARCHAR)");
  EXPECT_NE(sql(*there_, "DESCRIBE scratch.a").find("\"column_name\":\"name\""), std::string::npos);
  EXPECT_EQ(sql(*here_, "SELECT count(*) AS n FROM scratch.b"), "{\"n\":0}\n");
  sql(*there_, "DROP TABLE scratch.b");
  sql(*here_, "CREATE TABLE scratch.b (x BIGINT)");
  EXPECT_EQ(listed(*there_), (std::vector<std::string>{"ZirodoVodoRA SQL Manual", "scratch.a", "scratch.b"}));
}

// A table the other server dropped is not found by any tool, before a listing too:
// its handle here would answer from what this process holds of it.
TEST_F(SharedWarehouse, ATableDroppedElsewhereIsNotFoundBeforeAnyListing) {
  sql(*there_, "CREATE TABLE scratch.t (id BIGINT, content VARCHAR)");
  sql(*there_, "INSERT INTO scratch.t VALUES (1, 'kept apples')");
  EXPECT_EQ(sql(*here_, "SELECT count(*) AS n FROM scratch.t"), "{\"n\":1}\n");
  sql(*there_, "DROP TABLE scratch.t");
  struct Case {
    const char* tool;
    const char* arguments;
  } cases[] = {
      {"execute_sql", R"j({"query":"SELECT count(*) AS n FROM scratch.t"})j"},
      {"execute_sql", R"j({"query":"INSERT INTO scratch.t VALUES (2, 'pears')"})j"},
      {"hybrid_search", R"({"table":"scratch.t","query_text":"apples"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto [text, error] = tool(*here_, c.tool, c.arguments);
    EXPECT_TRUE(error) << text;
    EXPECT_NE(text.find("not found"), std::string::npos) << text;
  }
  EXPECT_EQ(listed(*here_), std::vector<std::string>{"ZirodoVodoRA SQL Manual"});
}

// A table dropped and created again elsewhere is another table: this server reads
// and writes the new one, not the old one's cached versions (which share their
// numbers with the new table's).
TEST_F(SharedWarehouse, ATableCreatedAgainElsewhereIsTheNewTable) {
  sql(*there_, "CREATE TABLE scratch.t (id BIGINT)");
  sql(*there_, "INSERT INTO scratch.t VALUES (1)");
  EXPECT_EQ(sql(*here_, "SELECT * FROM scratch.t"), "{\"id\":1}\n");
  sql(*there_, "DROP TABLE scratch.t");
  sql(*there_, "CREATE TABLE scratch.t (name VARCHAR)");
  sql(*there_, "INSERT INTO scratch.t VALUES ('new')");
  EXPECT_EQ(sql(*here_, "SELECT * FROM scratch.t"), "{\"name\":\"new\"}\n");
  sql(*here_, "INSERT INTO scratch.t VALUES ('mine')");
  EXPECT_EQ(sql(*there_, "SELECT name FROM scratch.t ORDER BY name"), "{\"name\":\"mine\"}\n{\"name\":\"new\"}\n");
}

// A query this server runs again reuses its plan only while the table is the one it
// read, with the same columns: what the other server changes in between is seen.
TEST_F(SharedWarehouse, AQueryRunAgainSeesWhatTheOtherServerChanged) {
  sql(*there_, "CREATE TABLE scratch.k (id BIGINT)");
  sql(*there_, "INSERT INTO scratch.k VALUES (1)");
  const std::string q = "SELECT * FROM scratch.k ORDER BY id";
  EXPECT_EQ(sql(*here_, q), "{\"id\":1}\n");
  EXPECT_EQ(sql(*here_, q), "{\"id\":1}\n");
  sql(*there_, "INSERT INTO scratch.k VALUES (2)");
  EXPECT_EQ(sql(*here_, q), "{\"id\":1}\n{\"id\":2}\n");
  sql(*there_, "ALTER TABLE scratch.k ADD COLUMN note VARCHAR");
  sql(*there_, "INSERT INTO scratch.k VALUES (3, 'c')");
  EXPECT_EQ(sql(*here_, q), "{\"id\":1}\n{\"id\":2}\n{\"id\":3,\"note\":\"c\"}\n");  // nulls are left out
  EXPECT_EQ(sql(*here_, "SELECT count(note) AS n FROM scratch.k"), "{\"n\":1}\n");
  sql(*there_, "DROP TABLE scratch.k");
  sql(*there_, "CREATE TABLE scratch.k (id BIGINT, other DOUBLE)");
  sql(*there_, "INSERT INTO scratch.k VALUES (7, 0.5)");
  EXPECT_EQ(sql(*here_, q), "{\"id\":7,\"other\":0.5}\n");
  EXPECT_EQ(sql(*here_, q), "{\"id\":7,\"other\":0.5}\n");
}

TEST_F(SharedWarehouse, SubscriptionToATableDroppedElsewhereSaysItIsGone) {
  for (const char* create : {"CREATE TABLE scratch.t (x BIGINT)", "CREATE TABLE scratch.t AS SELECT 1 AS x"}) {
    SCOPED_TRACE(create);
    sql(*there_, create);
    auto [started, e1] = tool(*here_, "subscribe_events", R"({"table":"scratch.t","timeout_ms":0})");
    EXPECT_FALSE(e1) << started;
    sql(*there_, "INSERT INTO scratch.t VALUES (2)");
    EXPECT_EQ(tool(*here_, "subscribe_events", R"({"table":"scratch.t","timeout_ms":0})").first,
              "{\"event_type\":\"commit\",\"rows\":1}\n");
    sql(*there_, "DROP TABLE scratch.t");
    auto [text, error] = tool(*here_, "subscribe_events", R"({"table":"scratch.t","timeout_ms":5000})");
    EXPECT_TRUE(error) << text;
    EXPECT_NE(text.find("no longer exists: it was dropped"), std::string::npos) << text;
  }
  // Dropped and created again between two drains: the subscription was the old
  // table's; the next call subscribes to the new one.
  sql(*there_, "CREATE TABLE scratch.t (x BIGINT)");
  EXPECT_FALSE(tool(*here_, "subscribe_events", R"({"table":"scratch.t","timeout_ms":0})").second);
  sql(*there_, "DROP TABLE scratch.t");
  sql(*there_, "CREATE TABLE scratch.t (y VARCHAR)");
  auto [text, error] = tool(*here_, "subscribe_events", R"({"table":"scratch.t","timeout_ms":0})");
  EXPECT_TRUE(error) << text;
  EXPECT_NE(text.find("no longer exists: it was dropped"), std::string::npos) << text;
  EXPECT_TRUE(tool(*here_, "subscribe_events", R"({"table":"scratch.t","timeout_ms":0})")
                  .first.starts_with("No events yet. Subscribed to scratch.t"));
}

// The moment of the race: this server looked and found no table, the other created
// it since, and this one's creation then fails.
TEST_F(SharedWarehouse, IngestLosingTheCreationRaceAppendsToTheWinnersTable) {
  auto rows = [](const char* type_of_v) {
    arrow::Int64Builder ids;
    ids.append(2);
    arrow::ArrayPtr v;
    arrow::FieldPtr field;
    if (std::string(type_of_v) == "text") {
      arrow::StringBuilder b;
      b.append("b");
      v = b.finish();
      field = arrow::field("v", arrow::utf8(), true);
    } else {
      arrow::Int64Builder b;
      b.append(7);
      v = b.finish();
      field = arrow::field("v", arrow::int64(), true);
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), true), field});
    return std::make_shared<engine::MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{
                                                          {arrow::RecordBatch::make(schema, {ids.finish(), v}, 1)}});
  };
  auto [won, e1] = tool(*there_, "ingest_records", R"({"table_name":"race","records":[{"id":1,"v":"a"}]})");
  ASSERT_FALSE(e1) << won;
  EXPECT_EQ(here_->insert_from("scratch.race", nullptr, rows("text"), 1, true), 1u);
  EXPECT_EQ(sql(*there_, "SELECT id, v FROM scratch.race ORDER BY id"),
            "{\"id\":1,\"v\":\"a\"}\n{\"id\":2,\"v\":\"b\"}\n");
  // Columns of other types: refused by name, nothing written.
  try {
    here_->insert_from("scratch.race", nullptr, rows("integer"), 1, true);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("with other column types: \"v\" is Utf8 there, Int64 in the rows"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(sql(*there_, "SELECT count(*) AS n FROM scratch.race"), "{\"n\":2}\n");
}

}  // namespace
}  // namespace zirodovodora_mcp
