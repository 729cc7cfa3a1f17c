// Delimited text written by DuckDB's CSV writer and by hand, ingested through the
// server and read back cell for cell against DuckDB's read_csv of the same file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "interop/ingest/delimited_oracle.h"

namespace zirodovodora_mcp {
namespace {

using delimited_oracle::Allowed;

class DelimitedInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    McpServerOptions options;
    options.config = McpServerConfig{};
    options.warehouse_override = (dir_.path() / "wh").string();
    server_ = McpServer::create(std::move(options));
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_.path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  base::TempDir dir_ = base::TempDir::create("delimited-interop-");
  std::shared_ptr<McpServer> server_;
};

// Text columns holding nan, inf, TRUE, 1e5 and 007, a double column with NaN, dates,
// timestamps with fractions and zones, integers beside floats: DuckDB's writer, DuckDB's
// reading.
TEST_F(DelimitedInterop, FilesDuckDbWritesReadAsDuckDbReadsThem) {
  std::string file = (dir_.path() / "duck.csv").string();
  delimited_oracle::oracle("write", file);
  delimited_oracle::expect_as_duckdb_reads(*server_, file, "duck");
}

// Written by hand: the columns where the two readings differ, as the README lists them,
// beside columns where they agree (a city named TRUE, zip codes with leading zeros).
TEST_F(DelimitedInterop, HandWrittenFilesDifferOnlyWhereTheReadmeSays) {
  std::string file = write("hand.csv",
                           "city,zip,tf,plus,nanword,spaced,hhmm,fine,neg,when\n"
                           "TRUE,01001,t,+42,nan, x ,10:00:00,2001-01-01 10:00:00.1234567,-0,2001-01-01T10:00\n"
                           "Springfield,90210,f,7,inf,y,11:30:00,2001-01-01 10:00:00,5,2001-01-01T10:30:15.5\n"
                           "\"Nan\",00501,t,-3,-inf,z,23:59:59,2001-01-02 00:00:00,-12,\n");
  delimited_oracle::expect_as_duckdb_reads(*server_, file, "hand",
                                           {{"tf", {"BOOLEAN", "VARCHAR"}},
                                            {"plus", {"VARCHAR", "BIGINT"}},
                                            {"nanword", {"DOUBLE", "VARCHAR"}},
                                            {"spaced", {"VARCHAR", "VARCHAR"}},
                                            {"hhmm", {"TIME", "VARCHAR"}},
                                            {"fine", {"TIMESTAMP", "VARCHAR"}}});
}

// A column of numbers for hundreds of thousands of rows (many pieces of the parallel
// reader) whose last cell is text is text throughout, each cell as written; integers
// with one float at the end are floats.
TEST_F(DelimitedInterop, AColumnNumericUntilItsLastRowIsText) {
  std::string file = write("late.csv", delimited_oracle::numbers_then_text(300000));
  delimited_oracle::expect_as_duckdb_reads(*server_, file, "late", {}, "id");
}

// Quoted text over several pieces of the parallel reader, CRLF records: doubled
// quotes at a field's start and end, quoted line ends (LF and CRLF), delimiters inside
// quotes, long fields across the pieces' cuts, empty quoted and unquoted fields.
TEST_F(DelimitedInterop, QuotedTextAcrossPiecesReadsAsDuckDbReadsIt) {
  std::string text = "id,title,quote,n,note\r\n";
  for (int i = 0; text.size() < (5u << 20); ++i) {
    std::string note;
    switch (i % 7) {
      case 0: note = fmt::format("\"first {}\nsecond, \"\"x\"\"\"", i); break;
      case 1: note = fmt::format("\"crlf {}\r\ninside\"", i); break;
      case 2: note = "\"\""; break;
      case 3: note = ""; break;
      case 4: note = fmt::format("\"{}\"", std::string(static_cast<std::size_t>(i % 5000), 'w')); break;
      case 5: note = fmt::format("\"\"\"{}\"\"\"", i); break;
      default: note = fmt::format("plain {}", i); break;
    }
    text += fmt::format("{},\"Item {}, size {}\",\"\"\"{}\"\" said, \"\"no\"\"\",{}.5,{}\r\n", i, i, i % 9, i, i,
                        note);
  }
  std::string file = write("quoted.csv", text);
  delimited_oracle::expect_as_duckdb_reads(*server_, file, "quoted", {}, "id");
}

// Small files of awkward layout: quoted fields beside tab delimiters (a .tsv and a
// .csv whose delimiter is judged a tab), no final line end, a byte-order mark with
// CRLF records, one column, blank lines.
TEST_F(DelimitedInterop, AwkwardLayoutsReadAsDuckDbReadsThem) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"tabs.tsv", "a\tb\tc\n\"x\"\t\"y\"\t\"z\"\n\"1\" \t\"2\"\t3\n\"p\"\t\t\"q\"\n\"m\tn\"\t\"two\nlines\"\t\"d\"\"q\"\n"},
      {"tabs.csv", "a\tb\n\"x\ny\"\t\"2\"\n\"u\"\t\"v\"\n"},
      {"unended.csv", "a,b,c\n1,\"x\ny\",3\n2,\"z\",4"},
      {"bom.csv", "\xEF\xBB\xBFid,name\r\n1,\"a\r\nb\"\r\n2,c\r\n"},
      {"one.csv", "v\n1\n2\n\"3\"\n4\n"},
      {"blank_lines.csv", "a,b\n1,2\n\n3,4\n\n\n5,6\n"},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    delimited_oracle::expect_as_duckdb_reads(*server_, write(files[i].first, files[i].second), fmt::format("t{}", i));
  }
}

// Public files of the vega-datasets package: zip codes with leading zeros, dated
// bird strikes with costs, daily weather, hourly counts written with slashes, and
// every other delimited file it ships (airports, species, wind vectors, ...).
TEST_F(DelimitedInterop, PublicDatasetsReadAsDuckDbReadsThem) {
  const std::string data = delimited_oracle::kIngestDir + "/../node_modules/vega-datasets/data";
  if (!std::filesystem::exists(data)) GTEST_SKIP() << "vega-datasets is not installed (scripts/install-deps.sh)";
  const std::map<std::string, std::map<std::string, Allowed>> files = {
      {"zipcodes", {}},
      {"birdstrikes", {}},
      {"seattle-weather", {}},
      {"weather", {}},
      {"stocks", {}},
      {"airports", {}},
      {"bird-migration", {}},
      {"co2-concentration", {}},
      {"disasters", {}},
      {"flights-airport", {}},
      {"gapminder-health-income", {}},
      {"global-temp", {}},
      {"iowa-electricity", {}},
      {"la-riots", {}},
      {"lookup_groups", {}},
      {"lookup_people", {}},
      {"population_engineers_hurricanes", {}},
      {"seattle-weather-hourly-normals", {}},
      {"sp500-2000", {}},
      {"sp500", {}},
      {"species", {}},
      {"us-employment", {}},
      {"windvectors", {}},
      // Dates written with slashes: DuckDB's sniffer reads them as timestamps.
      {"github", {{"time", {"TIMESTAMP", "VARCHAR"}}}},
  };
  for (const auto& [name, allowed] : files) {
    SCOPED_TRACE(name);
    std::string table = name;
    std::replace(table.begin(), table.end(), '-', '_');
    // Copied into the file roots (the temporary directory).
    std::string file = (dir_.path() / (name + ".csv")).string();
    std::filesystem::copy_file(data + "/" + name + ".csv", file);
    delimited_oracle::expect_as_duckdb_reads(*server_, file, table, allowed);
  }
}

}  // namespace
}  // namespace zirodovodora_mcp
