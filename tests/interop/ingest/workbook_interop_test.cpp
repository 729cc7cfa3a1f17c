// Workbooks written by an independent spreadsheet writer (the npm `xlsx` package)
// read by our workbook readers: binary workbooks with inline and shared text, and the
// same content as an XML workbook, which must read alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ingest/documents.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "support/run_command.h"

// The file's own namespace: its helpers share a unit with other test files'.
namespace workbook_interop_tests {
namespace {

using zirodovodora_mcp::ingest_formats::read_workbook;
using zirodovodora_mcp::ingest_formats::Sheet;
using zirodovodora_mcp::ingest_formats::SheetCell;
using Kind = SheetCell::Kind;

const std::string kScript = std::string(ZV_SOURCE_DIR) + "/tests/interop/ingest/make_workbook.mjs";

std::string write_workbook(const base::TempDir& dir, const std::string& name, const std::string& args) {
  std::string path = (dir.path() / name).string();
  int status = 0;
  std::string output = test_support::run_command(fmt::format("node '{}' '{}' {}", kScript, path, args), &status);
  EXPECT_EQ(status, 0) << output;
  return path;
}

// A cell as one comparable text: its kind and value.
std::string show(const SheetCell& c) {
  switch (c.kind) {
    case Kind::Empty: return "-";
    case Kind::Int: return fmt::format("i:{}", c.int_value);
    case Kind::Float: return fmt::format("f:{}", c.float_value);
    case Kind::String: return "s:" + c.text;
    case Kind::Bool: return c.bool_value ? "b:true" : "b:false";
    case Kind::DateTimeIso: return "iso:" + c.text;
    case Kind::Error: return "e:" + c.text;
  }
  return "?";
}

std::vector<std::vector<std::string>> rows_of(const Sheet& sheet) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; sheet.width > 0 && i < sheet.cells.size(); i += sheet.width) {
    std::vector<std::string> row;
    for (std::size_t j = 0; j < sheet.width; ++j) row.push_back(show(sheet.cells[i + j]));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(WorkbookInterop, BinaryAndXmlWorkbooksReadAlike) {
  auto dir = base::TempDir::create("workbook-interop-");
  const std::vector<std::vector<std::string>> data = {
      {"s:name", "s:count", "s:ratio", "s:ok", "s:when"},
      {"s:alpha", "f:1", "f:0.5", "b:true", "iso:2023-03-15T12:00:00"},
      {"s:beta", "f:-70000", "f:1234567.25", "b:false", "e:Div0"},
      {"s:γάμμα ünïcode", "f:1000000000000000", "f:-0.001", "-", "-"},
  };
  const std::vector<std::vector<std::string>> sparse = {{"s:x", "-", "f:3"}};
  struct Case {
    std::string file;
    std::string args;
  };
  // The old binary xls (BIFF8) keeps the Booleans and the error too (freexl writes a
  // date and time with a space).
  auto xls_data = data;
  xls_data[1][4] = "iso:2023-03-15 12:00:00";
  for (const Case& c : std::vector<Case>{
           {"inline.xlsb", "xlsb"}, {"shared.xlsb", "xlsb sst"}, {"book.xlsx", "xlsx"}, {"book.xls", "biff8"}}) {
    SCOPED_TRACE(c.file);
    std::vector<Sheet> sheets = read_workbook(write_workbook(dir, c.file, c.args), c.file.substr(c.file.find('.') + 1));
    // (The xls has a third sheet: make_workbook.mjs says why.)
    ASSERT_EQ(sheets.size(), c.args == "biff8" ? 3u : 2u);
    EXPECT_EQ(sheets[0].name, "Data");
    EXPECT_EQ(rows_of(sheets[0]), c.args == "biff8" ? xls_data : data);
    EXPECT_EQ(sheets[1].name, "Sparse");
    EXPECT_EQ(rows_of(sheets[1]), sparse);
  }
}

TEST(WorkbookInterop, DamagedBinaryWorkbooksFailOrSkipTheSheet) {
  auto dir = base::TempDir::create("workbook-interop-");
  std::string good = write_workbook(dir, "good.xlsb", "xlsb");
  // Not an archive at all.
  std::string junk = (dir.path() / "junk.xlsb").string();
  { std::FILE* f = std::fopen(junk.c_str(), "wb"); std::fputs("not a zip", f); std::fclose(f); }
  EXPECT_THROW(read_workbook(junk, "xlsb"), base::Error);
  // An XML workbook under the binary name lacks the binary workbook part.
  std::string xml = write_workbook(dir, "xml.xlsx", "xlsx");
  EXPECT_THROW(read_workbook(xml, "xlsb"), base::Error);
  EXPECT_EQ(read_workbook(good, "xlsb").size(), 2u);
}

}  // namespace
}  // namespace workbook_interop_tests
