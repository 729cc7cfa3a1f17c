// Tables through the server's tools and across restarts on one warehouse: DROP is
// durable and frees the name, declared keys and vector types are kept, ingest_records
// maps its records onto an existing table's columns, index statements check their
// columns.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/temp_dir.h"
#include "platform/json/json.h"
#include "server/state.h"

namespace zirodovodora_mcp {
namespace {

// Drives one server through JSON tool calls on a warehouse in a temporary directory, and replaces
// that server on the same directory to tell what was kept on disk from what was only held in
// memory. Statements and ingests go through tool, which returns the reply's text with an error
// flag; sql expects success and sql_error failure, and both hand back the text for matching. The
// tests share no state, since gtest builds a new fixture, and so a new directory, for each one.
// Within a test the statements build on each other, so their order matters.
class TableLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(wh());
    // Grants a second writable schema, for the schema statements.
    std::ofstream(wh() / ".vedirivire-policy.json") << R"({"readwrite_schemas":["scratch","work"]})";
    // Comes last so that the directory and the policy file are in place before a server is created
    // on them.
    restart();
  }

  std::filesystem::path wh() const { return dir_.path() / "wh"; }

  // A new server on the same warehouse, as after a restart of the process.
  void restart() {
    // Gives up the old server before the new one is made. Assigning over it below would keep it
    // alive until create had returned, with two servers on the warehouse at once.
    server_.reset();
    McpServerOptions options;
    options.config = McpServerConfig{};
    options.warehouse_override = wh().string();
    server_ = McpServer::create(std::move(options));
    server_->load_existing_tables();
  }

  // The tool's text and whether it is flagged as an error.
  std::pair<std::string, bool> tool(std::string_view name, const json::Value& arguments) {
    json::Value params;
    params["name"] = std::string(name);
    params["arguments"] = arguments;
    json::Value r = server_->handle_request("tools/call", params);
    // The error flag is the mere presence of isError; its value isn't read. Only the first content
    // entry is returned, so the reply must have at least one with a text.
    return {r.find("content")->as_array()[0].find("text")->as_string(), r.find("isError") != nullptr};
  }
  // A failed statement is reported with its query but doesn't stop the test. Query results come
  // back as one compact JSON object per line, with null columns left out.
  std::string sql(const std::string& query) {
    json::Value args;
    args["query"] = query;
    auto [text, error] = tool("execute_sql", args);
    EXPECT_FALSE(error) << query << ": " << text;
    return text;
  }
  std::string sql_error(const std::string& query) {
    json::Value args;
    args["query"] = query;
    auto [text, error] = tool("execute_sql", args);
    EXPECT_TRUE(error) << query << ": " << text;
    return text;
  }
  // The records are given as the text of a JSON array. The pair is returned unchecked because
  // callers expect success in some cases and refusal in others.
  std::pair<std::string, bool> ingest(const std::string& table, std::string_view records) {
    json::Value args;
    args["table_name"] = table;
    args["records"] = json::parse(records);
    return tool("ingest_records", args);
  }

  // Declared before server_ so that it is destroyed after it: the server goes while its warehouse
  // directory still exists.
  base::TempDir dir_ = base::TempDir::create("mcp-lifecycle-");
  std::shared_ptr<McpServer> server_;
};

TEST_F(TableLifecycle, DroppedTableStaysGoneAndItsNameIsFree) {
  sql("CREATE TABLE scratch.t (id BIGINT, v TEXT)");
  sql("INSERT INTO scratch.t VALUES (1, 'a')");
  sql("DROP TABLE scratch.t");
  // Makes the next check depend on the warehouse, not on what the server that ran the DROP
  // remembers.
  restart();
  EXPECT_NE(sql_error("SELECT * FROM scratch.t").find("not found"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(wh() / "scratch" / "t"));
  // The name takes a new table with other columns, which survives a restart in turn.
  sql("CREATE TABLE scratch.t (x INT)");
  sql("INSERT INTO scratch.t VALUES (5)");
  restart();
  EXPECT_EQ(sql("SELECT * FROM scratch.t"), "{\"x\":5}\n");
}

TEST_F(TableLifecycle, DropSchemaNeedsCascadeAndSparesTheDefaultWriteSchema) {
  sql("CREATE SCHEMA work");
  sql("CREATE TABLE work.a (id INT)");
  sql("INSERT INTO work.a VALUES (1)");
  std::string refused = sql_error("DROP SCHEMA work");
  EXPECT_NE(refused.find("schema 'work' is not empty (tables: a); use DROP SCHEMA work CASCADE"), std::string::npos)
      << refused;
  // The refused DROP must have left the table and its row in place.
  EXPECT_EQ(sql("SELECT * FROM work.a"), "{\"id\":1}\n");
  sql("DROP SCHEMA work CASCADE");
  restart();
  EXPECT_NE(sql_error("SELECT * FROM work.a").find("not found"), std::string::npos);
  sql("CREATE SCHEMA IF NOT EXISTS work");
  // The same name with another column; a count of 0 shows that the old row (1) has not come back
  // with it.
  sql("CREATE TABLE work.a (other TEXT)");
  EXPECT_EQ(sql("SELECT count(*) AS n FROM work.a"), "{\"n\":0}\n");

  sql("CREATE TABLE scratch.keep (id INT)");
  // With CASCADE given, the table inside is no ground for refusal, so the error has to come from
  // the schema being the default one.
  EXPECT_NE(sql_error("DROP SCHEMA scratch CASCADE").find("default write schema 'scratch'"), std::string::npos);
  restart();
  EXPECT_EQ(sql("SELECT count(*) AS n FROM scratch.keep"), "{\"n\":0}\n");
}

TEST_F(TableLifecycle, DeclaredPrimaryKeyIsEnforcedAfterARestartToo) {
  sql("CREATE TABLE scratch.p (id BIGINT PRIMARY KEY, v TEXT)");
  sql("CREATE TABLE scratch.q (a INT, b TEXT, note TEXT, PRIMARY KEY (a, b))");
  sql("INSERT INTO scratch.p VALUES (1, 'a'), (2, 'b')");
  sql("INSERT INTO scratch.q VALUES (1, 'x', NULL)");
  // Round 0 tests the server that created the tables, round 1 one that loaded them from the
  // warehouse. The statements after the loop run on a third.
  for (int round = 0; round < 2; ++round) {
    EXPECT_NE(sql_error("INSERT INTO scratch.p VALUES (1, 'dup')").find("Duplicate primary key"), std::string::npos);
    auto [text, error] = ingest("scratch.p", R"([{"id":2,"v":"dup"}])");
    EXPECT_TRUE(error) << text;
    EXPECT_NE(sql_error("INSERT INTO scratch.q VALUES (1, 'x', 'dup')").find("Duplicate primary key"),
              std::string::npos);
    restart();
  }
  // Shares a = 1 with the stored row but differs in b, so the composite key (1, 'y') is new and is
  // accepted.
  sql("INSERT INTO scratch.q VALUES (1, 'y', NULL)");
  EXPECT_EQ(sql("SELECT id, v FROM scratch.p ORDER BY id"), "{\"id\":1,\"v\":\"a\"}\n{\"id\":2,\"v\":\"b\"}\n");
  // An update may not move a key onto another row's.
  EXPECT_NE(sql_error("UPDATE scratch.p SET id = 2 WHERE id = 1").find("Duplicate primary key"), std::string::npos);
  // Key 1 becomes 2 while the old row 2 becomes 3. The statement passes only if uniqueness is
  // judged on the resulting rows, not against the keys being replaced.
  sql("UPDATE scratch.p SET id = id + 1");
  EXPECT_EQ(sql("SELECT id, v FROM scratch.p ORDER BY id"), "{\"id\":2,\"v\":\"a\"}\n{\"id\":3,\"v\":\"b\"}\n");
}

TEST_F(TableLifecycle, VectorColumnsAreListsWhetherDeclaredOrIngested) {
  sql("CREATE TABLE scratch.v (id INT, a VECTOR(3), b FIXED_SIZE_LIST(FLOAT, 3), c FLOAT[3], d DOUBLE[])");
  sql("INSERT INTO scratch.v VALUES (1, [1, 2, 3], [4, 5, 6], [7, 8, 9], [0.5])");
  // Leaves out b and c, which are nullable, and mixes whole numbers with fractions; the values
  // read back below as floating point.
  auto [text, error] = ingest("scratch.v", R"([{"id":2,"a":[0.5,1,1.5],"d":[1,2]}])");
  EXPECT_FALSE(error) << text;
  // No such table exists yet, so the ingest creates it and takes the type of e from the records.
  // The null list reads back as an empty object.
  auto [made, made_error] = ingest("scratch.emb", R"([{"id":1,"e":[0.25,0.5]},{"id":2,"e":null}])");
  EXPECT_FALSE(made_error) << made;
  restart();
  EXPECT_EQ(sql("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'v' "
                "ORDER BY ordinal_position"),
            "{\"column_name\":\"id\",\"data_type\":\"Int32\"}\n"
            "{\"column_name\":\"a\",\"data_type\":\"FixedSizeList(3 x Float32)\"}\n"
            "{\"column_name\":\"b\",\"data_type\":\"FixedSizeList(3 x Float32)\"}\n"
            "{\"column_name\":\"c\",\"data_type\":\"FixedSizeList(3 x Float32)\"}\n"
            "{\"column_name\":\"d\",\"data_type\":\"List(Float64)\"}\n");
  EXPECT_EQ(sql("SELECT a, d FROM scratch.v ORDER BY id"),
            "{\"a\":[1.0,2.0,3.0],\"d\":[0.5]}\n{\"a\":[0.5,1.0,1.5],\"d\":[1.0,2.0]}\n");
  EXPECT_EQ(sql("SELECT e FROM scratch.emb ORDER BY id"), "{\"e\":[0.25,0.5]}\n{}\n");
  EXPECT_NE(sql_error("CREATE TABLE scratch.bad (a VECTOR(0))").find("VECTOR needs a positive size"),
            std::string::npos);
  // Sizes Arrow's fixed-size lists cannot hold are refused, naming the column,
  // rather than becoming lists of any length; the largest is kept.
  for (const char* size : {"0", "4294967297", "2147483648", "18446744073709551616"}) {
    // The sizes sit at the edges: 0 is below the range, 2147483648 is one above it, 4294967297
    // would become 1 if cut to 32 bits, and 18446744073709551616 doesn't fit in 64 bits.
    const std::string error = sql_error(std::string("CREATE TABLE scratch.bad (id INT, emb FLOAT[") + size + "])");
    EXPECT_NE(error.find("column 'emb' has type FLOAT[" + std::string(size) + "]: an array size must lie in 1..2147483647"),
              std::string::npos)
        << error;
    EXPECT_NE(sql_error(std::string("ALTER TABLE scratch.v ADD COLUMN more FLOAT[") + size + "]").find("column 'more'"),
              std::string::npos);
  }
  // No row is inserted, so no list of this length is ever built.
  sql("CREATE TABLE scratch.wide (id INT, emb FLOAT[2147483647])");
}

TEST_F(TableLifecycle, IngestIntoAnExistingTableMapsRecordsOntoItsColumns) {
  sql("CREATE TABLE scratch.o (id BIGINT NOT NULL, amount DOUBLE, note TEXT)");
  // Each record lacks a different nullable column; both are accepted and the gap is stored as
  // null.
  auto [text, error] = ingest("scratch.o", R"([{"id":1,"note":"no amount"},{"id":2,"amount":2.5}])");
  EXPECT_FALSE(error) << text;
  EXPECT_EQ(sql("SELECT id, amount, note FROM scratch.o ORDER BY id"),
            "{\"id\":1,\"note\":\"no amount\"}\n{\"id\":2,\"amount\":2.5}\n");
  std::tie(text, error) = ingest("scratch.o", R"([{"amount":1.0}])");
  EXPECT_TRUE(error);
  EXPECT_NE(text.find("Records lack the NOT NULL column(s) \"id\" of table scratch.o"), std::string::npos) << text;
  // The NOT NULL id is present this time, leaving the unknown fields as the cause. The message
  // must name both of them.
  std::tie(text, error) = ingest("scratch.o", R"([{"id":3,"colour":"red","size":4}])");
  EXPECT_TRUE(error);
  EXPECT_NE(text.find("Records have field(s) that table scratch.o lacks: \"colour\", \"size\""), std::string::npos)
      << text;
  // Still the two rows of the first ingest: neither refused call wrote anything.
  EXPECT_EQ(sql("SELECT count(*) AS n FROM scratch.o"), "{\"n\":2}\n");
}

TEST_F(TableLifecycle, IndexStatementsCheckTheirColumnsFirst) {
  sql("CREATE TABLE scratch.i (id INT, body TEXT, e FLOAT[2])");
  EXPECT_NE(sql_error("CREATE INDEX x ON scratch.i (no_such_col) USING bitmap")
                .find("column 'no_such_col' does not exist in table 'scratch.i'"),
            std::string::npos);
  EXPECT_NE(sql_error("CREATE INDEX x ON scratch.i (body) USING hnsw").find("needs a vector column"),
            std::string::npos);
  EXPECT_NE(sql_error("CREATE INDEX x ON scratch.i (e) USING bm25").find("needs a text"), std::string::npos);
  // The two index kinds refused above, each now on a column of the type it needs, so the refusals
  // turned on the column and not on the kind.
  sql("CREATE INDEX x ON scratch.i (e) USING hnsw");
  sql("CREATE INDEX y ON scratch.i (body) USING bm25");
}

}  // namespace
}  // namespace zirodovodora_mcp
