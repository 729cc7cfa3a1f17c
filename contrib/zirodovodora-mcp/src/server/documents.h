#pragma once

// The two document readers ingest_file calls itself: PDF text and spreadsheets.
// Failures throw base::Error with the reader's description.

#include <string>
#include <vector>

namespace zirodovodora_mcp::server {

// The text of every page, pages separated by a line feed.
std::string pdf_text(const std::string& path);

struct SheetCell {
  // Numbers shown as dates or times arrive as DateTimeIso text (2024-02-02,
  // 10:30:00, 2024-02-02T10:30:00), whatever date system the workbook counts in.
  enum class Kind { Empty, Int, Float, String, Bool, DateTimeIso, Error };
  Kind kind = Kind::Empty;
  long long int_value = 0;
  double float_value = 0;  // Float
  std::string text;        // String, DateTimeIso, Error ("Div0", "NA", ...)
  bool bool_value = false;
};

struct Sheet {
  std::string name;
  // The used range, row after row, `width` cells each.
  std::vector<SheetCell> cells;
  std::size_t width = 0;
};

// Every sheet of a workbook (xls, xlsx, xlsb or ods) in workbook order. A sheet that
// cannot be read is left out; the workbook failing to open throws.
std::vector<Sheet> read_workbook(const std::string& path, const std::string& extension);

}  // namespace zirodovodora_mcp::server
