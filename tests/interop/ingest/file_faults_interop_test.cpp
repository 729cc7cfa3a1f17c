// Files written by independent programs (the npm `docx`, `pptxgenjs` and `xlsx` writers and
// DuckDB's CSV writer) ingested through the server's ingest_file tool: the text,
// dates, columns and numbers come out as those programs wrote them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"
#include "server/state.h"
#include "support/run_command.h"

namespace zirodovodora_mcp {
namespace {

const std::string kDir = std::string(ZV_SOURCE_DIR) + "/tests/interop/ingest";

class FileFaultsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    McpServerOptions options;
    options.config = McpServerConfig{};
    options.warehouse_override = (dir_.path() / "wh").string();
    server_ = McpServer::create(std::move(options));
  }
  std::string path(const std::string& name) { return (dir_.path() / name).string(); }
  void node(const std::string& script, const std::string& args) {
    int status = 0;
    std::string output = test_support::run_command(fmt::format("node '{}/{}' {}", kDir, script, args), &status);
    ASSERT_EQ(status, 0) << output;
  }
  // A tool's text; fails the test when the tool reports an error.
  std::string tool(const std::string& name, const json::Value& arguments) {
    json::Value params;
    params["name"] = name;
    params["arguments"] = arguments;
    json::Value r = server_->handle_request("tools/call", params);
    std::string text = r.find("content")->as_array()[0].find("text")->as_string();
    EXPECT_EQ(r.find("isError"), nullptr) << text;
    return text;
  }
  std::string ingest(const std::string& file, const std::string& table) {
    json::Value a;
    a["file_path"] = file;
    a["table_name"] = table;
    return tool("ingest_file", a);
  }
  std::string query(const std::string& sql) {
    json::Value a;
    a["query"] = sql;
    return tool("execute_sql", a);
  }

  base::TempDir dir_ = base::TempDir::create("file-faults-interop-");
  std::shared_ptr<McpServer> server_;
};

// Runs split inside and between words, a tab, a line break, an empty paragraph and
// table cells: the text a reader of the document sees.
TEST_F(FileFaultsInterop, WordRunsKeepTheirSpacing) {
  node("make_docx.mjs", "'" + path("memo.docx") + "'");
  ingest(path("memo.docx"), "memo");
  EXPECT_EQ(query("SELECT content, start_paragraph, end_paragraph FROM scratch.memo"),
            R"({"content":"Der Kühlturm tower. Ölverbrauch steigt\n\nName\tWert\nzweite Zeile\n\nZelle eins\n\nZelle )"
            R"(zwei","start_paragraph":1,"end_paragraph":4})"
            "\n");
}

// A presentation's runs split at and between words keep their spaces, slide by slide.
TEST_F(FileFaultsInterop, PresentationRunsKeepTheirSpacing) {
  node("make_pptx.mjs", "'" + path("talk.pptx") + "'");
  ingest(path("talk.pptx"), "talk");
  EXPECT_EQ(query("SELECT slide_index, content FROM scratch.talk ORDER BY slide_index"),
            R"({"slide_index":1,"content":"Der Kühlturm tower. Ölverbrauch steigt\nzweite Zeile"})"
            "\n"
            R"({"slide_index":2,"content":"Titel\nText mit Lücke"})"
            "\n");
}

// Dates, date-times, times and durations as ISO text in both date systems (the
// writer keeps a date's serial number when the workbook counts from 1904, so there
// the same number names a date 1462 days later); a number without a date format
// stays a number (here text, in a column of texts).
TEST_F(FileFaultsInterop, WorkbookDatesArriveAsIsoText) {
  struct Case {
    std::string type, system, date, datetime;
  };
  for (const Case& c : std::vector<Case>{{"xlsx", "1900", "2024-02-02", "2024-02-02T18:30:00"},
                                         {"xlsb", "1900", "2024-02-02", "2024-02-02T18:30:00"},
                                         {"xlsx", "1904", "2028-02-03", "2028-02-03T18:30:00"}}) {
    SCOPED_TRACE(c.type + " " + c.system);
    std::string table = "dates_" + c.type + "_" + c.system;
    std::string file = path(table + "." + c.type);
    node("make_dated_workbook.mjs", fmt::format("'{}' {} {}", file, c.type, c.system));
    ingest(file, table);
    // The sheet and row first, then the sheet's columns in its order.
    EXPECT_TRUE(query("SELECT * FROM scratch." + table + " ORDER BY row_index LIMIT 1")
                    .starts_with(R"({"sheet":"Dates","row_index":2,"what":"date","value":)"))
        << query("SELECT * FROM scratch." + table + " LIMIT 1");
    EXPECT_EQ(query("SELECT what, value FROM scratch." + table + " ORDER BY row_index"),
              fmt::format(R"({{"what":"date","value":"{}"}})"
                          "\n"
                          R"({{"what":"datetime","value":"{}"}})"
                          "\n"
                          R"({{"what":"time","value":"10:30:00"}})"
                          "\n"
                          R"({{"what":"duration","value":"30:00:00"}})"
                          "\n"
                          R"({{"what":"plain","value":"45324.0"}})"
                          "\n",
                          c.date, c.datetime));
  }
}

// A semicolon-separated file with decimal commas, and a file of only its header.
TEST_F(FileFaultsInterop, DelimitedTextAsItsWriterMeantIt) {
  node("make_delimited.mjs", fmt::format("'{}/..' '{}' '{}'", kDir, path("preise.csv"), path("leer.csv")));
  EXPECT_EQ(ingest(path("preise.csv"), "preise"),
            "Ingested 4 records from '" + path("preise.csv") + "' into scratch.preise.");
  EXPECT_EQ(query("SELECT produkt, preis, menge FROM scratch.preise ORDER BY preis"),
            R"({"produkt":"Strom, grün","preis":0.3,"menge":14})"
            "\n"
            R"({"produkt":"Heizöl","preis":1.05,"menge":1200})"
            "\n"
            R"({"produkt":"Diesel","preis":1.789,"menge":3})"
            "\n"
            R"({"produkt":"Gas; flüssig","preis":12.0,"menge":1})"
            "\n");
  EXPECT_TRUE(ingest(path("leer.csv"), "leer").ends_with("was created empty with its 4 columns."));
  query("INSERT INTO scratch.leer (id, name, score, path) VALUES ('1', 'a', '2.5', 'p')");
  EXPECT_EQ(query("SELECT id, name, score, path FROM scratch.leer"), R"({"id":"1","name":"a","score":"2.5","path":"p"})"
                                                                     "\n");
}

}  // namespace
}  // namespace zirodovodora_mcp
