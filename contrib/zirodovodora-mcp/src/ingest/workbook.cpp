// The spreadsheet readers: xlsx and xlsb (zip archives of XML or binary records),
// OpenDocument spreadsheets and the old binary xls (through freexl).

#include <freexl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "ingest/documents.h"
#include "ingest/internal.h"
#include "platform/arrow/display.h"
#include "platform/base/error.h"
#include "platform/base/utf8.h"

namespace zirodovodora_mcp::ingest_formats {

namespace {

// Bounds for files a client names: one archive entry, and one sheet's used range.
constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;
constexpr std::size_t kMaxCells = 20'000'000;
constexpr long long kMaxRepeat = 1'000'000;
constexpr std::size_t kMaxColumns = 16'384;
constexpr unsigned int kMaxXlsRows = 65'536;
constexpr unsigned short kMaxXlsColumns = 256;
// The bytes of cell text one workbook may hold, all sheets together: a small file
// can point every cell at one long shared string, or repeat a long cell.
constexpr std::uint64_t kMaxTextBytes = 256ull << 20;
// Cells, empty ones of the used ranges included, a workbook may span for each byte
// of its sheets' content, beyond a first million: a few bytes can name a far corner
// of a sheet or repeat a row a million times.
constexpr std::uint64_t kCellsPerContentByte = 16;
constexpr std::uint64_t kFreeCells = 1'000'000;

// ---- Sparse sheets ----

// What one workbook has unpacked so far, all sheets together. Past a bound the whole
// workbook fails (`exceeded` set), where a sheet that cannot be read is only left out.
struct Budget {
  const WorkbookLimits* limits;
  std::size_t cells = 0;  // cells of the used ranges, and cells held before them
  std::uint64_t text = 0;
  std::uint64_t content = 0;  // bytes of the sheet parts read
  std::uint64_t declared = 0;  // cells the xls sheets read declare
  bool exceeded = false;

  void take_cells(std::size_t n) {
    std::uint64_t bound = std::max(kFreeCells, content * kCellsPerContentByte);
    if (n > std::min<std::uint64_t>(kMaxCells, bound) - std::min<std::uint64_t>(cells, kMaxCells)) {
      exceeded = true;
      if (bound < kMaxCells) {
        base::fail("the workbook's sheets span more than {} cells, far more than their {} bytes hold", bound, content);
      }
      base::fail("the workbook's sheets span more than {} cells", kMaxCells);
    }
    cells += n;
  }
  // Fails when `n` more bytes of text would pass the bound.
  void check_text(std::uint64_t n) {
    if (n > kMaxTextBytes - std::min(text, kMaxTextBytes)) {
      exceeded = true;
      base::fail("the workbook's cells hold more than {} bytes of text", kMaxTextBytes);
    }
  }
  void take_text(std::uint64_t n) {
    check_text(n);
    text += n;
  }
};

struct SparseSheet {
  std::string name;
  std::map<std::pair<std::size_t, std::size_t>, SheetCell> cells;  // (row, col), 0-based
  Budget* budget = nullptr;

  void put(std::pair<std::size_t, std::size_t> pos, SheetCell cell) {
    budget->take_text(cell.text.size());
    auto [it, added] = cells.insert_or_assign(pos, std::move(cell));
    if (added) budget->take_cells(1);
  }
};

Sheet to_range(SparseSheet sparse) {
  Sheet sheet;
  sheet.name = std::move(sparse.name);
  if (sparse.cells.empty()) return sheet;
  std::size_t min_row = SIZE_MAX, max_row = 0, min_col = SIZE_MAX, max_col = 0;
  for (const auto& [pos, cell] : sparse.cells) {
    min_row = std::min(min_row, pos.first);
    max_row = std::max(max_row, pos.first);
    min_col = std::min(min_col, pos.second);
    max_col = std::max(max_col, pos.second);
  }
  sheet.width = max_col - min_col + 1;
  std::size_t height = max_row - min_row + 1;
  if (height > kMaxCells / sheet.width) base::fail("sheet '{}' is too large ({} x {} cells)", sheet.name, height, sheet.width);
  // The cells held sparse are counted already; the range adds its empty ones.
  sparse.budget->take_cells(height * sheet.width - sparse.cells.size());
  sheet.cells.resize(height * sheet.width);
  for (auto& [pos, cell] : sparse.cells) {
    sheet.cells[(pos.first - min_row) * sheet.width + (pos.second - min_col)] = std::move(cell);
  }
  return sheet;
}

SheetCell error_cell(std::string_view code) {
  SheetCell c;
  c.kind = SheetCell::Kind::Error;
  static const std::pair<std::string_view, std::string_view> kCodes[] = {
      {"#DIV/0!", "Div0"}, {"#N/A", "NA"},     {"#NAME?", "Name"},   {"#NULL!", "Null"},
      {"#NUM!", "Num"},    {"#REF!", "Ref"},   {"#VALUE!", "Value"}, {"#GETTING_DATA", "GettingData"}};
  c.text = "Value";
  for (auto [from, to] : kCodes) {
    if (code == from) c.text = to;
  }
  return c;
}

// ---- Zip entries and XML ----

// A workbook's part by name; nothing when the archive has no such part.
std::optional<std::string> read_part(const detail::ZipArchive& zip, const std::string& name) {
  auto index = zip.find(name);
  if (!index) return std::nullopt;
  return zip.read(*index, kMaxEntryBytes);
}

// A sheet's part within what is left of the workbook's bound on sheet bytes.
std::optional<std::string> read_sheet_part(const detail::ZipArchive& zip, const std::string& name, Budget& budget) {
  auto index = zip.find(name);
  if (!index) return std::nullopt;
  const std::uint64_t bound = budget.limits->max_sheet_bytes;
  std::uint64_t left = bound - std::min(budget.content, bound);
  if (left >= kMaxEntryBytes) return zip.read(*index, kMaxEntryBytes);
  auto part = zip.read_within(*index, left);
  if (!part) {
    budget.exceeded = true;
    base::fail("the workbook's sheets unpack to more than {} bytes", bound);
  }
  return part;
}

// UTF-16 (as a byte order mark or a leading "<" says) as UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  auto unit = [&](std::size_t i) {
    auto lo = static_cast<std::uint8_t>(bytes[little_endian ? i : i + 1]);
    auto hi = static_cast<std::uint8_t>(bytes[little_endian ? i + 1 : i]);
    return static_cast<std::uint32_t>(lo | (hi << 8));
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    base::utf8_append(out, cp);
  }
  return out;
}

// A pull reader over one XML part of a workbook, on the file readers' own XML
// reader: names and attributes are matched by local name (the prefixes spreadsheet
// writers choose vary), entity and character references are resolved, CDATA is
// text, and a part that is not well-formed (unclosed elements, unknown references,
// bytes that are not UTF-8) throws. Nothing is fetched and no entity is expanded.
class Xml {
 public:
  explicit Xml(const std::string& text) : reader_(utf8(text), default_limits().max_xml_depth, /*keep_space=*/true) {}

  bool next() {
    event_ = reader_.next();
    if (event_ == Event::Eof) {
      if (reader_.depth() > 0) throw base::Error("malformed XML: the part ends inside an element");
      return false;
    }
    if (event_ == Event::Text) {
      text_ = resolve(line_ends(reader_.raw_text()));
    } else if (event_ == Event::CData) {
      text_ = line_ends(reader_.raw_text());
    }
    return true;
  }
  bool is_start() const { return event_ == Event::Start || event_ == Event::Empty; }
  bool is_end() const { return event_ == Event::End; }
  bool is_empty() const { return event_ == Event::Empty; }
  bool is_text() const { return event_ == Event::Text || event_ == Event::CData; }
  std::string_view local() const {
    if (!is_start() && !is_end()) return {};
    std::string_view n = reader_.name();
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }
  const std::string& value() const { return text_; }
  // An attribute by its local name, whatever its prefix; the first one written wins.
  std::optional<std::string> attr(std::string_view local_name) const {
    auto raw = detail::xml_attribute_local(reader_.attributes(), local_name);
    if (!raw) return std::nullopt;
    // White space written in a value is a space; written as a reference, it stays.
    std::string value = line_ends(*raw);
    for (char& c : value) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    return resolve(value);
  }

 private:
  using Event = detail::XmlPullReader::Event;

  // Line ends as an XML processor passes them on: "\r\n" and a lone "\r" as "\n".
  static std::string line_ends(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\r') {
        out += raw[i];
      } else {
        out += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      }
    }
    return out;
  }
  static std::string resolve(std::string_view raw) {
    auto resolved = detail::xml_unescape(raw);
    if (!resolved) throw base::Error("malformed XML: an unknown or malformed reference");
    return std::move(*resolved);
  }

  // The part's text as UTF-8: UTF-16 parts are converted, other bytes must be UTF-8.
  std::string_view utf8(const std::string& text) {
    std::string_view t = text;
    if (t.starts_with("\xFF\xFE") || t.starts_with(std::string_view("<\0", 2))) {
      converted_ = utf16_to_utf8(t.starts_with("\xFF\xFE") ? t.substr(2) : t, true);
      t = converted_;
    } else if (t.starts_with("\xFE\xFF") || t.starts_with(std::string_view("\0<", 2))) {
      converted_ = utf16_to_utf8(t.starts_with("\xFE\xFF") ? t.substr(2) : t, false);
      t = converted_;
    }
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    if (!base::is_valid_utf8(t)) throw base::Error("malformed XML: the part is not UTF-8");
    return t;
  }

  std::string converted_;
  detail::XmlPullReader reader_;
  Event event_ = Event::Eof;
  std::string text_;
};

// ---- xlsx ----

// What a number format shows of a serial value: a plain number, or a date, a time of
// day, both, or an elapsed duration ([h]:mm).
enum class DateStyle { None, Date, Time, DateTime, Elapsed };

DateStyle date_style(int id, const std::map<int, std::string>& custom) {
  // Built-in formats: 14-17 dates, 18-21 and 45-47 times (46 elapsed), 22 date and
  // time; 27-36 and 50-58 are the East Asian locales' date formats.
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58)) {
    return DateStyle::Date;
  }
  if ((id >= 18 && id <= 21) || id == 32 || id == 33 || id == 45 || id == 47) return DateStyle::Time;
  if (id == 46) return DateStyle::Elapsed;
  if (id == 22) return DateStyle::DateTime;
  auto it = custom.find(id);
  if (it == custom.end()) return DateStyle::None;
  const std::string& code = it->second;
  bool date = false, time = false, elapsed = false, month = false;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == ';') break;  // the first section decides
    if (c == '\\' || c == '_' || c == '*') {
      ++i;
      continue;
    }
    if (c == '[') {
      // [Red], [$-409] and the like are not date parts; [h], [mm], [ss] are elapsed time.
      std::size_t close = code.find(']', i);
      if (close == std::string::npos) break;
      std::string inner = code.substr(i + 1, close - i - 1);
      char f = inner.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(inner[0])));
      if (f == 'h' || f == 'm' || f == 's') elapsed = true;
      i = close;
      continue;
    }
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == 'd' || l == 'y') date = true;
    if (l == 'h' || l == 's') time = true;
    if (l == 'm') month = true;
  }
  // "m" is minutes among hours and seconds, months otherwise (mmm, mmmm alone).
  if (month && !time && !elapsed) date = true;
  if (!date && !time && !elapsed) return DateStyle::None;
  if (elapsed && !date) return DateStyle::Elapsed;
  if (date && time) return DateStyle::DateTime;
  return date ? DateStyle::Date : DateStyle::Time;
}

// A serial day number as ISO 8601 text by what its format shows: 2024-02-02,
// 10:30:00, 2024-02-02T10:30:00, or hours beyond a day for elapsed time (30:15:00).
// A date whose serial has a time part keeps it. The 1900 date system counts the
// nonexistent 1900-02-29 as day 60 (spreadsheets inherited it); the 1904 system
// counts from 1904-01-01. Nothing for serials no date can have.
std::optional<std::string> serial_text(double serial, DateStyle style, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;  // up to 9999-12-31
  double whole = std::floor(serial);
  long long days = static_cast<long long>(whole);
  long long seconds = std::llround((serial - whole) * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  auto clock = [](long long h, long long s) { return fmt::format("{:02}:{:02}:{:02}", h, (s / 60) % 60, s % 60); };
  if (style == DateStyle::Elapsed) return clock(days * 24 + seconds / 3600, seconds);
  if (style == DateStyle::Time && days == 0) return clock(seconds / 3600, seconds);
  std::string date;
  if (!date1904 && days == 60) {
    date = "1900-02-29";
  } else if (!date1904 && days == 0) {
    date = "1899-12-31";  // shown as the 0th of January 1900
  } else {
    // Day 1 is 1900-01-01 (before the phantom day) or 1904-01-02.
    long long from_epoch = date1904 ? days - 24107 : (days < 60 ? days - 25568 : days - 25569);
    std::int64_t y;
    unsigned m, d;
    arrow::civil_from_days(from_epoch, &y, &m, &d);
    date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
  }
  if (style == DateStyle::Date && seconds == 0) return date;
  return date + "T" + clock(seconds / 3600, seconds);
}

SheetCell number_cell(double value, DateStyle style, bool date1904) {
  SheetCell c;
  c.kind = SheetCell::Kind::Float;
  c.float_value = value;
  if (style != DateStyle::None) {
    if (auto text = serial_text(value, style, date1904)) {
      c.kind = SheetCell::Kind::DateTimeIso;
      c.text = std::move(*text);
    }
  }
  return c;
}

// "BC12" to (row 11, column 54), 0-based.
std::optional<std::pair<std::size_t, std::size_t>> cell_ref(std::string_view r) {
  std::size_t col = 0, i = 0;
  while (i < r.size() && std::isalpha(static_cast<unsigned char>(r[i]))) {
    col = col * 26 + static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(r[i])) - 'A' + 1);
    ++i;
  }
  if (i == 0 || i == r.size() || col > 16384) return std::nullopt;
  std::size_t row = 0;
  for (; i < r.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(r[i]))) return std::nullopt;
    row = row * 10 + static_cast<std::size_t>(r[i] - '0');
    if (row > 10'000'000) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return std::make_pair(row - 1, col - 1);
}

// Relationship id to archive entry name, from a workbook's relationship part.
std::map<std::string, std::string> relationship_targets(const detail::ZipArchive& zip, const std::string& part) {
  std::map<std::string, std::string> targets;
  if (auto rels = read_part(zip, part)) {
    Xml x(*rels);
    while (x.next()) {
      if (x.is_start() && x.local() == "Relationship") {
        std::string target = x.attr("Target").value_or("");
        target = target.starts_with("/") ? target.substr(1) : "xl/" + target;
        targets[x.attr("Id").value_or("")] = target;
      }
    }
  }
  return targets;
}

// The sheets named by (name, relationship id) pairs, each read from its part by
// `read`; a sheet whose part is missing or cannot be read is left out.
template <class Read>
std::vector<Sheet> read_sheets(const detail::ZipArchive& zip, const std::vector<std::pair<std::string, std::string>>& sheets,
                               const std::map<std::string, std::string>& targets, const WorkbookLimits& limits,
                               Read&& read) {
  std::vector<Sheet> out;
  Budget budget{&limits};
  for (const auto& [name, rid] : sheets) {
    try {
      auto it = targets.find(rid);
      if (it == targets.end()) continue;
      auto part = read_sheet_part(zip, it->second, budget);
      if (!part) continue;
      budget.content += part->size();
      SparseSheet sparse;
      sparse.name = name;
      sparse.budget = &budget;
      read(*part, sparse);
      out.push_back(to_range(std::move(sparse)));
    } catch (const base::Error&) {
      // A sheet that cannot be read is skipped; a workbook past its bounds fails.
      if (budget.exceeded) throw;
    }
  }
  return out;
}

std::vector<Sheet> read_xlsx(const std::string& path, const WorkbookLimits& limits) {
  detail::ZipArchive zip = detail::ZipArchive::open_file(path);
  auto workbook = read_part(zip, "xl/workbook.xml");
  if (!workbook) throw base::Error("not an xlsx workbook: xl/workbook.xml is missing");
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  bool date1904 = false;
  {
    Xml x(*workbook);
    while (x.next()) {
      if (x.is_start() && x.local() == "sheet") sheets.emplace_back(x.attr("name").value_or(""), x.attr("id").value_or(""));
      if (x.is_start() && x.local() == "workbookPr") {
        std::string v = x.attr("date1904").value_or("0");
        date1904 = v == "1" || v == "true";
      }
    }
  }
  std::map<std::string, std::string> targets = relationship_targets(zip, "xl/_rels/workbook.xml.rels");
  std::vector<std::string> shared;
  if (auto sst = read_part(zip, "xl/sharedStrings.xml")) {
    Xml x(*sst);
    std::string current;
    int in_t = 0, in_phonetic = 0;
    while (x.next()) {
      if (x.is_start()) {
        if (x.local() == "si") current.clear();
        if (x.local() == "rPh" && !x.is_empty()) ++in_phonetic;
        if (x.local() == "t" && !x.is_empty()) ++in_t;
        if (x.local() == "si" && x.is_empty()) shared.emplace_back();
      } else if (x.is_end()) {
        if (x.local() == "t") --in_t;
        if (x.local() == "rPh") --in_phonetic;
        if (x.local() == "si") shared.push_back(current);
      } else if (x.is_text() && in_t > 0 && in_phonetic == 0) {
        current += x.value();
      }
    }
  }
  std::vector<DateStyle> date_styles;
  if (auto styles = read_part(zip, "xl/styles.xml")) {
    Xml x(*styles);
    std::map<int, std::string> custom;
    bool in_xfs = false;
    while (x.next()) {
      if (x.is_start() && x.local() == "numFmt") {
        custom[std::atoi(x.attr("numFmtId").value_or("0").c_str())] = x.attr("formatCode").value_or("");
      } else if (x.is_start() && x.local() == "cellXfs") {
        in_xfs = !x.is_empty();
      } else if (x.is_end() && x.local() == "cellXfs") {
        in_xfs = false;
      } else if (in_xfs && x.is_start() && x.local() == "xf") {
        date_styles.push_back(date_style(std::atoi(x.attr("numFmtId").value_or("0").c_str()), custom));
      }
    }
  }
  return read_sheets(zip, sheets, targets, limits, [&](const std::string& xml, SparseSheet& sparse) {
    Xml x(xml);
    std::size_t row = 0, next_col = 0;
    bool in_cell = false, in_value = false, in_inline = false;
    std::string type, value, inline_text;
    std::optional<std::pair<std::size_t, std::size_t>> pos;
    int style = 0;
    auto finish_cell = [&] {
      SheetCell c;
      if (type == "s") {
        std::size_t idx = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
        if (value.empty() || idx >= shared.size()) return;
        c.kind = SheetCell::Kind::String;
        c.text = shared[idx];
      } else if (type == "inlineStr") {
        c.kind = SheetCell::Kind::String;
        c.text = inline_text;
      } else if (type == "str") {
        c.kind = SheetCell::Kind::String;
        c.text = value;
      } else if (type == "b") {
        if (value.empty()) return;
        c.kind = SheetCell::Kind::Bool;
        c.bool_value = value == "1" || value == "true";
      } else if (type == "e") {
        c = error_cell(value);
      } else if (type == "d") {
        if (value.empty()) return;
        c.kind = SheetCell::Kind::DateTimeIso;
        c.text = value;
      } else {
        if (value.empty()) return;
        char* end = nullptr;
        double d = std::strtod(value.c_str(), &end);
        bool styled = style >= 0 && static_cast<std::size_t>(style) < date_styles.size();
        c = number_cell(d, styled ? date_styles[static_cast<std::size_t>(style)] : DateStyle::None, date1904);
      }
      sparse.put(*pos, std::move(c));
    };
    while (x.next()) {
      if (x.is_start()) {
        std::string_view l = x.local();
        if (l == "row") {
          if (auto r = x.attr("r")) row = static_cast<std::size_t>(std::max(1L, std::atol(r->c_str()))) - 1;
          next_col = 0;
        } else if (l == "c") {
          type = x.attr("t").value_or("n");
          style = std::atoi(x.attr("s").value_or("0").c_str());
          value.clear();
          inline_text.clear();
          pos = std::nullopt;
          if (auto r = x.attr("r")) pos = cell_ref(*r);
          if (!pos) pos = std::make_pair(row, next_col);
          row = pos->first;
          next_col = pos->second + 1;
          in_cell = !x.is_empty();
        } else if (l == "v" && in_cell) {
          in_value = !x.is_empty();
        } else if (l == "is" && in_cell) {
          in_inline = !x.is_empty();
        }
      } else if (x.is_end()) {
        std::string_view l = x.local();
        if (l == "v") in_value = false;
        if (l == "is") in_inline = false;
        if (l == "c" && in_cell) {
          in_cell = false;
          finish_cell();
        }
        if (l == "row") ++row;
      } else if (x.is_text()) {
        if (in_value) value += x.value();
        if (in_inline) inline_text += x.value();
      }
    }
  });
}

// ---- xlsb ----

// The binary workbook: the parts of an xlsx archive, each a sequence of records
// (a type of one or two bytes and a size of one to four bytes, seven bits each with
// a continuation bit, then the body).
class RecordReader {
 public:
  explicit RecordReader(std::string_view data) : data_(data) {}

  // The next record's type and body; false at the end. A truncated record throws.
  bool next(std::uint32_t& type, std::string_view& body) {
    if (pos_ >= data_.size()) return false;
    type = 0;
    for (int i = 0; i < 2; ++i) {
      std::uint8_t b = byte();
      type |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t b = byte();
      size |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    if (size > data_.size() - pos_) throw base::Error("truncated record in binary workbook part");
    body = data_.substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  std::uint8_t byte() {
    if (pos_ >= data_.size()) throw base::Error("truncated record header in binary workbook part");
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Little-endian fields of one record body; reading past its end throws.
class Fields {
 public:
  explicit Fields(std::string_view body) : body_(body) {}
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  double f64() {
    std::uint64_t bits = le(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // A length-prefixed UTF-16LE string as UTF-8; nullopt for the null string
  // (length 0xFFFFFFFF).
  std::optional<std::string> wide() {
    std::uint32_t units = u32();
    if (units == 0xFFFFFFFFu) return std::nullopt;
    if (units > (body_.size() - pos_) / 2) throw base::Error("truncated string in binary workbook part");
    std::string out = utf16_to_utf8(body_.substr(pos_, std::size_t{units} * 2), true);
    pos_ += std::size_t{units} * 2;
    return out;
  }
  void skip(std::size_t n) {
    if (n > body_.size() - pos_) throw base::Error("truncated record in binary workbook part");
    pos_ += n;
  }

 private:
  std::uint64_t le(std::size_t n) {
    if (n > body_.size() - pos_) throw base::Error("truncated record in binary workbook part");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(body_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  std::string_view body_;
  std::size_t pos_ = 0;
};

// Record types of the binary workbook parts.
enum : std::uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  // The short forms leave out the column: each is the column after the cell before.
  kShortBlank = 12,
  kShortRk = 13,
  kShortError = 14,
  kShortBool = 15,
  kShortReal = 16,
  kShortString = 17,
  kShortSharedString = 18,
  kSharedStringItem = 19,
  kNumberFormat = 44,
  kCellFormat = 47,
  kWorkbookProperties = 153,
  kSheetEntry = 156,
  kBeginCellFormats = 617,
  kEndCellFormats = 618,
};

// An RK number: a whole number in the upper 30 bits, or the upper 30 bits of a
// double's high word; either possibly scaled by 100.
double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 0x2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 0x1) ? v / 100 : v;
}

std::string_view binary_error_code(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "";
  }
}

std::vector<Sheet> read_xlsb(const std::string& path, const WorkbookLimits& limits) {
  detail::ZipArchive zip = detail::ZipArchive::open_file(path);
  auto workbook = read_part(zip, "xl/workbook.bin");
  if (!workbook) throw base::Error("not an xlsb workbook: xl/workbook.bin is missing");
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  bool date1904 = false;
  {
    RecordReader records(*workbook);
    std::uint32_t type;
    std::string_view body;
    while (records.next(type, body)) {
      if (type == kWorkbookProperties) {
        Fields f(body);
        date1904 = (f.u32() & 1) != 0;  // the first flag bit: dates count from 1904
        continue;
      }
      if (type != kSheetEntry) continue;
      Fields f(body);
      f.skip(8);  // visibility, tab id
      std::string rid = f.wide().value_or("");
      std::string name = f.wide().value_or("");
      sheets.emplace_back(std::move(name), std::move(rid));
    }
  }
  std::map<std::string, std::string> targets = relationship_targets(zip, "xl/_rels/workbook.bin.rels");
  std::vector<std::string> shared;
  if (auto sst = read_part(zip, "xl/sharedStrings.bin")) {
    RecordReader records(*sst);
    std::uint32_t type;
    std::string_view body;
    while (records.next(type, body)) {
      if (type != kSharedStringItem) continue;
      Fields f(body);
      f.skip(1);  // rich-text and phonetic flags; the runs after the text are not needed
      shared.push_back(f.wide().value_or(""));
    }
  }
  std::vector<DateStyle> date_styles;
  if (auto styles = read_part(zip, "xl/styles.bin")) {
    std::map<int, std::string> custom;
    std::vector<int> formats;
    RecordReader records(*styles);
    std::uint32_t type;
    std::string_view body;
    bool in_cell_formats = false;
    while (records.next(type, body)) {
      if (type == kNumberFormat) {
        Fields f(body);
        int id = f.u16();
        custom[id] = f.wide().value_or("");
      } else if (type == kBeginCellFormats) {
        in_cell_formats = true;
      } else if (type == kEndCellFormats) {
        in_cell_formats = false;
      } else if (type == kCellFormat && in_cell_formats) {
        Fields f(body);
        f.skip(2);  // parent style
        formats.push_back(f.u16());
      }
    }
    for (int id : formats) date_styles.push_back(date_style(id, custom));
  }
  return read_sheets(zip, sheets, targets, limits, [&](const std::string& part, SparseSheet& sparse) {
    RecordReader records(part);
    std::uint32_t type;
    std::string_view body;
    std::size_t row = 0;
    std::size_t col = 0;
    bool have_col = false;
    while (records.next(type, body)) {
      if (type == kRowHeader) {
        Fields f(body);
        row = f.u32();
        have_col = false;
        continue;
      }
      if (type < kCellBlank || type > kShortSharedString) continue;
      Fields f(body);
      bool is_short = type >= kShortBlank;
      if (is_short) {
        col = have_col ? col + 1 : 0;
      } else {
        col = f.u32();
      }
      have_col = true;
      std::uint32_t style = f.u32() & 0x00FFFFFFu;
      if (row >= 1'048'576 || col >= 16'384) throw base::Error("cell outside the sheet's bounds");
      std::uint32_t kind = is_short ? type - (kShortBlank - kCellBlank) : type;
      SheetCell c;
      auto number = [&](double v) {
        c = number_cell(v, style < date_styles.size() ? date_styles[style] : DateStyle::None, date1904);
      };
      switch (kind) {
        case kCellBlank:
          continue;
        case kCellRk:
          number(rk_value(f.u32()));
          break;
        case kCellReal:
        case kFormulaNumber:
          number(f.f64());
          break;
        case kCellError:
        case kFormulaError:
          c = error_cell(binary_error_code(f.u8()));
          break;
        case kCellBool:
        case kFormulaBool:
          c.kind = SheetCell::Kind::Bool;
          c.bool_value = f.u8() != 0;
          break;
        case kCellString:
        case kFormulaString:
          c.kind = SheetCell::Kind::String;
          c.text = f.wide().value_or("");
          break;
        case kCellSharedString: {
          std::uint32_t index = f.u32();
          if (index >= shared.size()) continue;
          c.kind = SheetCell::Kind::String;
          c.text = shared[index];
          break;
        }
        default:
          continue;
      }
      sparse.put({row, col}, std::move(c));
    }
  });
}

// ---- ods ----

std::vector<Sheet> read_ods(const std::string& path, const WorkbookLimits& limits) {
  detail::ZipArchive zip = detail::ZipArchive::open_file(path);
  auto content = read_part(zip, "content.xml");
  if (!content) throw base::Error("not an OpenDocument spreadsheet: content.xml is missing");
  std::vector<Sheet> out;
  Xml x(*content);
  Budget budget{&limits};
  budget.content = content->size();
  std::optional<SparseSheet> sheet;
  std::size_t row = 0, col = 0;
  long long row_repeat = 1, col_repeat = 1;
  std::optional<SheetCell> cell;
  std::string text;
  int paragraphs = 0, in_p = 0;
  bool in_cell = false;
  std::map<std::size_t, SheetCell> row_cells;
  auto end_cell = [&] {
    if (cell && cell->kind == SheetCell::Kind::String) cell->text = text;
    if (cell) {
      if (col + static_cast<std::size_t>(col_repeat) > kMaxColumns) {
        base::fail("sheet '{}' has a cell past column {}", sheet ? sheet->name : std::string(), kMaxColumns);
      }
      budget.take_text(cell->text.size() * static_cast<std::uint64_t>(col_repeat));
      for (long long i = 0; i < col_repeat; ++i) row_cells[col + static_cast<std::size_t>(i)] = *cell;
    }
    col += static_cast<std::size_t>(col_repeat);
    cell.reset();
  };
  while (x.next()) {
    std::string_view l = x.local();
    if (x.is_start()) {
      if (l == "table") {
        sheet = SparseSheet{x.attr("name").value_or(""), {}, &budget};
        row = 0;
      } else if (l == "table-row" && sheet) {
        row_repeat = std::clamp(std::atoll(x.attr("number-rows-repeated").value_or("1").c_str()), 1LL, kMaxRepeat);
        col = 0;
        row_cells.clear();
        if (x.is_empty()) row += static_cast<std::size_t>(row_repeat);
      } else if ((l == "table-cell" || l == "covered-table-cell") && sheet) {
        col_repeat = std::clamp(std::atoll(x.attr("number-columns-repeated").value_or("1").c_str()), 1LL, kMaxRepeat);
        cell.reset();
        text.clear();
        paragraphs = 0;
        std::string type = x.attr("value-type").value_or("");
        if (type == "float" || type == "percentage" || type == "currency") {
          SheetCell c;
          c.kind = SheetCell::Kind::Float;
          c.float_value = std::strtod(x.attr("value").value_or("").c_str(), nullptr);
          cell = c;
        } else if (type == "string") {
          SheetCell c;
          c.kind = SheetCell::Kind::String;
          cell = c;
        } else if (type == "boolean") {
          SheetCell c;
          c.kind = SheetCell::Kind::Bool;
          c.bool_value = x.attr("boolean-value").value_or("") == "true";
          cell = c;
        } else if (type == "date" || type == "time") {
          SheetCell c;
          c.kind = SheetCell::Kind::DateTimeIso;
          c.text = x.attr(type == "date" ? "date-value" : "time-value").value_or("");
          cell = c;
        }
        in_cell = !x.is_empty();
        if (!in_cell) end_cell();
      } else if (l == "p" && in_cell) {
        if (paragraphs++ > 0) text += '\n';
        if (!x.is_empty()) ++in_p;
      } else if (l == "s" && in_p > 0) {
        long long n = std::clamp(std::atoll(x.attr("c").value_or("1").c_str()), 1LL, 1000LL);
        budget.check_text(text.size() + static_cast<std::size_t>(n));
        text.append(static_cast<std::size_t>(n), ' ');
      } else if (l == "tab" && in_p > 0) {
        text += '\t';
      } else if (l == "line-break" && in_p > 0) {
        text += '\n';
      }
    } else if (x.is_end()) {
      if (l == "p" && in_p > 0) --in_p;
      if ((l == "table-cell" || l == "covered-table-cell") && in_cell) {
        in_cell = false;
        end_cell();
      } else if (l == "table-row" && sheet) {
        if (!row_cells.empty()) {
          if (row_cells.size() > (kMaxCells - std::min(sheet->cells.size(), kMaxCells)) / static_cast<std::size_t>(row_repeat)) {
            base::fail("sheet '{}' is too large", sheet->name);
          }
          for (long long r = 0; r < row_repeat; ++r) {
            for (const auto& [c, v] : row_cells) sheet->put({row + static_cast<std::size_t>(r), c}, v);
          }
        }
        row += static_cast<std::size_t>(row_repeat);
      } else if (l == "table" && sheet) {
        try {
          out.push_back(to_range(std::move(*sheet)));
        } catch (const base::Error&) {
          // A sheet too large to hold is skipped like one that cannot be read.
          if (budget.exceeded) throw;
        }
        sheet.reset();
      }
    } else if (x.is_text() && in_p > 0) {
      text += x.value();
    }
  }
  return out;
}

// ---- xls ----

// freexl reports a BOOLERR cell (a Boolean or an error value) as the integer it holds,
// and a formula's Boolean or error result no better, so those cells are read from the
// workbook's BIFF stream itself: the compound file's Workbook stream, each
// worksheet's records from the offset the sheet list gives.

// The cells of one sheet that hold a Boolean or an error value, by (row, column).
using FlagCells = std::map<std::pair<std::uint32_t, std::uint32_t>, SheetCell>;

// The little-endian integer of `n` bytes at `at`, or nullopt past the end.
std::optional<std::uint32_t> le_at(std::string_view bytes, std::uint64_t at, int n) {
  if (at > bytes.size() || bytes.size() - at < static_cast<std::uint64_t>(n)) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::uint64_t>(i)]);
  return v;
}

// The Workbook (or, of an older writer, Book) stream of a compound file; nullopt when
// the file is not one this reads (a damaged table, a chain that loops or leaves the file).
std::optional<std::string> xls_workbook_stream(std::string_view file) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFEu, kFree = 0xFFFFFFFFu;
  if (file.size() < 512 || file.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
    return std::nullopt;
  }
  const std::uint32_t shift = *le_at(file, 0x1E, 2), mini_shift = *le_at(file, 0x20, 2);
  if ((shift != 9 && shift != 12) || mini_shift != 6) return std::nullopt;
  const std::uint64_t sector_size = std::uint64_t{1} << shift;
  const std::uint64_t sectors = (file.size() + sector_size - 1) / sector_size;  // an upper bound on any chain
  auto sector = [&](std::uint32_t n) -> std::optional<std::string_view> {
    const std::uint64_t at = (std::uint64_t{n} + 1) << shift;
    if (n >= kEnd - 4 || at >= file.size()) return std::nullopt;
    return file.substr(at, std::min<std::uint64_t>(sector_size, file.size() - at));
  };
  // The allocation table: its sectors from the header's list and the list's sectors.
  std::vector<std::uint32_t> fat_sectors;
  const std::uint32_t fat_count = *le_at(file, 0x2C, 4);
  for (std::uint32_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(*le_at(file, 0x4C + 4 * i, 4));
  std::uint32_t difat = *le_at(file, 0x44, 4);
  for (std::uint64_t steps = 0; difat != kEnd && difat != kFree && fat_sectors.size() < fat_count; ++steps) {
    auto s = sector(difat);
    if (!s || steps > sectors) return std::nullopt;
    const std::uint64_t per = sector_size / 4 - 1;
    for (std::uint64_t i = 0; i < per && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(le_at(*s, 4 * i, 4).value_or(kEnd));
    }
    difat = le_at(*s, 4 * per, 4).value_or(kEnd);
  }
  if (fat_sectors.size() > sectors) return std::nullopt;
  std::vector<std::uint32_t> fat;
  for (std::uint32_t n : fat_sectors) {
    auto s = sector(n);
    if (!s) return std::nullopt;
    for (std::uint64_t i = 0; i + 4 <= s->size(); i += 4) fat.push_back(*le_at(*s, i, 4));
  }
  // A chain's bytes, through `next`, of sectors that `unit` finds.
  auto chain = [&](std::uint32_t first, const std::vector<std::uint32_t>& next, auto&& unit) -> std::optional<std::string> {
    std::string out;
    for (std::uint32_t n = first; n != kEnd; n = next[n]) {
      if (n >= next.size() || out.size() > file.size()) return std::nullopt;  // outside the table, or a loop
      auto s = unit(n);
      if (!s) return std::nullopt;
      out.append(*s);
    }
    return out;
  };
  auto directory = chain(*le_at(file, 0x30, 4), fat, sector);
  if (!directory) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stream, root;
  for (std::uint64_t at = 0; at + 128 <= directory->size(); at += 128) {
    const std::string_view entry = std::string_view(*directory).substr(at, 128);
    const std::uint32_t type = static_cast<std::uint8_t>(entry[66]);
    const std::uint32_t start = *le_at(entry, 116, 4), size = *le_at(entry, 120, 4);
    if (type == 5 && !root) root = {start, size};
    if (type != 2 || stream) continue;
    const std::uint32_t name_bytes = std::min<std::uint32_t>(*le_at(entry, 64, 2), 64);
    std::string name;
    for (std::uint32_t i = 0; i + 1 < name_bytes; i += 2) {
      const std::uint32_t unit = *le_at(entry, i, 2);
      if (unit == 0) break;
      name += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    if (name == "Workbook" || name == "Book") stream = {start, size};
  }
  if (!stream) return std::nullopt;
  std::optional<std::string> bytes;
  if (stream->second < *le_at(file, 0x38, 4)) {
    // In the mini stream: the root entry's stream, in 64-byte sectors of its own table.
    if (!root) return std::nullopt;
    auto mini_fat_bytes = chain(*le_at(file, 0x3C, 4), fat, sector);
    auto mini_stream = chain(root->first, fat, sector);
    if (!mini_fat_bytes || !mini_stream) return std::nullopt;
    std::vector<std::uint32_t> mini_fat;
    for (std::uint64_t i = 0; i + 4 <= mini_fat_bytes->size(); i += 4) mini_fat.push_back(*le_at(*mini_fat_bytes, i, 4));
    auto mini_sector = [&](std::uint32_t n) -> std::optional<std::string_view> {
      const std::uint64_t at = std::uint64_t{n} << 6;
      if (at >= mini_stream->size()) return std::nullopt;
      return std::string_view(*mini_stream).substr(at, 64);
    };
    bytes = chain(stream->first, mini_fat, mini_sector);
  } else {
    bytes = chain(stream->first, fat, sector);
  }
  if (!bytes || bytes->size() < stream->second) return std::nullopt;
  bytes->resize(stream->second);
  return bytes;
}

// The Boolean and error cells of each worksheet of a BIFF8 (or BIFF5) workbook
// stream, by sheet name: BOOLERR records, and FORMULA records whose cached result
// is a Boolean or an error. Nothing for a stream this does not read.
std::map<std::string, FlagCells> xls_flag_cells(std::string_view stream) {
  std::map<std::string, FlagCells> out;
  auto record = [&](std::uint64_t at, std::uint32_t& type, std::string_view& body) {
    auto t = le_at(stream, at, 2), n = le_at(stream, at + 2, 2);
    if (!t || !n || stream.size() - at - 4 < *n) return false;
    type = *t;
    body = stream.substr(at + 4, *n);
    return true;
  };
  // The sheet list of the globals, up to their end.
  std::vector<std::pair<std::string, std::uint32_t>> sheets;
  std::uint32_t type = 0;
  std::string_view body;
  for (std::uint64_t at = 0; record(at, type, body); at += 4 + body.size()) {
    if (type == 0x000A) break;  // EOF
    if (type != 0x0085 || body.size() < 8) continue;  // BOUNDSHEET
    if (static_cast<std::uint8_t>(body[5]) != 0) continue;  // a chart, macro or VB sheet
    const std::size_t chars = static_cast<std::uint8_t>(body[6]);
    const bool wide = (static_cast<std::uint8_t>(body[7]) & 1) != 0;
    std::string_view text = body.substr(8);
    std::string name;
    if (wide) {
      name = utf16_to_utf8(text.substr(0, std::min(text.size(), chars * 2)), true);
    } else {
      for (char c : text.substr(0, std::min(text.size(), chars))) base::utf8_append(name, static_cast<std::uint8_t>(c));
    }
    sheets.emplace_back(std::move(name), *le_at(body, 0, 4));
  }
  // Sheets are disjoint parts of the stream: the records read for all of them stay
  // within its size, so that a sheet list naming one part many times costs no more.
  std::uint64_t budget = stream.size();
  for (const auto& [name, offset] : sheets) {
    FlagCells cells;
    int depth = 0;
    for (std::uint64_t at = offset; budget > 0 && record(at, type, body); at += 4 + body.size()) {
      budget -= std::min<std::uint64_t>(budget, 4 + body.size());
      if (type == 0x0809) ++depth;  // BOF: the sheet's, or a chart's within it
      if (type == 0x000A && --depth <= 0) break;
      if (depth != 1) continue;
      const auto row = le_at(body, 0, 2), col = le_at(body, 2, 2);
      if (!row || !col) continue;
      SheetCell cell;
      if (type == 0x0205 && body.size() >= 8) {  // BOOLERR: the value, then whether it is an error
        const auto value = static_cast<std::uint8_t>(body[6]);
        if (body[7] != 0) {
          cell = error_cell(binary_error_code(value));
        } else {
          cell.kind = SheetCell::Kind::Bool;
          cell.bool_value = value != 0;
        }
      } else if (type == 0x0006 && body.size() >= 14 && static_cast<std::uint8_t>(body[12]) == 0xFF &&
                 static_cast<std::uint8_t>(body[13]) == 0xFF) {
        // FORMULA with a result that is no number: 1 a Boolean, 2 an error (0 and 3 text).
        const auto kind = static_cast<std::uint8_t>(body[6]), value = static_cast<std::uint8_t>(body[8]);
        if (kind == 1) {
          cell.kind = SheetCell::Kind::Bool;
          cell.bool_value = value != 0;
        } else if (kind == 2) {
          cell = error_cell(binary_error_code(value));
        } else {
          continue;
        }
      } else {
        continue;
      }
      cells.insert_or_assign({*row, *col}, std::move(cell));
    }
    if (!cells.empty()) out.try_emplace(name, std::move(cells));
  }
  return out;
}

std::vector<Sheet> read_xls(const std::string& path, const WorkbookLimits& limits) {
  const void* handle = nullptr;
  int rc = freexl_open(path.c_str(), &handle);
  if (rc != FREEXL_OK) {
    if (handle) freexl_close(handle);
    base::fail("cannot open the workbook (freexl error {})", rc);
  }
  std::unique_ptr<const void, void (*)(const void*)> guard(handle, [](const void* h) { freexl_close(h); });
  unsigned int count = 0;
  freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
  std::vector<Sheet> out;
  Budget budget{&limits};
  std::error_code size_error;
  budget.content = std::filesystem::file_size(path, size_error);
  std::map<std::string, FlagCells> flags;
  {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto stream = xls_workbook_stream(file)) flags = xls_flag_cells(*stream);
  }
  for (unsigned short s = 0; s < count; ++s) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle, s, &name) != FREEXL_OK) continue;
    const auto sheet_flags = flags.find(name ? name : "");
    if (freexl_select_active_worksheet(handle, s) != FREEXL_OK) continue;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK) continue;
    SparseSheet sparse;
    sparse.name = name ? name : "";
    sparse.budget = &budget;
    // Dimensions past what an xls sheet holds are damage: the loop below would visit
    // billions of rows of a sheet that declares no columns.
    if (rows > kMaxXlsRows || cols > kMaxXlsColumns) continue;
    if (static_cast<std::size_t>(rows) * cols > kMaxCells) continue;
    // Every declared cell is visited, also in a sheet that names the same cells as another.
    std::uint64_t declared = std::uint64_t{rows} * cols;
    if (declared > limits.max_declared_cells - std::min(budget.declared, limits.max_declared_cells)) {
      base::fail("the workbook's sheets declare more than {} cells", limits.max_declared_cells);
    }
    budget.declared += declared;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        if (sheet_flags != flags.end()) {
          if (auto f = sheet_flags->second.find({r, c}); f != sheet_flags->second.end()) {
            sparse.put({r, c}, SheetCell(f->second));
            continue;
          }
        }
        FreeXL_CellValue v;
        if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) continue;
        SheetCell cell;
        switch (v.type) {
          case FREEXL_CELL_INT:
            cell.kind = SheetCell::Kind::Int;
            cell.int_value = v.value.int_value;
            break;
          case FREEXL_CELL_DOUBLE:
            cell.kind = SheetCell::Kind::Float;
            cell.float_value = v.value.double_value;
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            cell.kind = SheetCell::Kind::String;
            cell.text = v.value.text_value ? v.value.text_value : "";
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            cell.kind = SheetCell::Kind::DateTimeIso;
            cell.text = v.value.text_value ? v.value.text_value : "";
            break;
          default:
            continue;
        }
        sparse.put({r, c}, std::move(cell));
      }
    }
    out.push_back(to_range(std::move(sparse)));
  }
  return out;
}

// A cell as a record member's value.
json::Value cell_value(const SheetCell& c) {
  switch (c.kind) {
    case SheetCell::Kind::Empty: return json::Value();
    case SheetCell::Kind::Int: return json::Value(c.int_value);
    case SheetCell::Kind::Float: return std::isfinite(c.float_value) ? json::Value(c.float_value) : json::Value();
    case SheetCell::Kind::String: return json::Value(c.text);
    case SheetCell::Kind::Bool: return json::Value(c.bool_value);
    case SheetCell::Kind::DateTimeIso:
    case SheetCell::Kind::Error: return json::Value(c.text);
  }
  return json::Value();
}

}  // namespace

std::vector<Sheet> read_workbook(const std::string& path, const std::string& extension, const WorkbookLimits& limits) {
  if (extension == "xlsx") return read_xlsx(path, limits);
  if (extension == "ods") return read_ods(path, limits);
  if (extension == "xls") return read_xls(path, limits);
  if (extension == "xlsb") return read_xlsb(path, limits);
  base::fail("reading .{} workbooks is not built yet", extension);
}

std::vector<Sheet> read_workbook(const std::string& path, const std::string& extension) {
  static const WorkbookLimits defaults;
  return read_workbook(path, extension, defaults);
}


std::vector<std::string> sheet_headers(const Sheet& sheet) {
  std::vector<std::string> headers;
  for (std::size_t c = 0; c < sheet.width && c < sheet.cells.size(); ++c) {
    const SheetCell& h = sheet.cells[c];
    std::string_view t = h.kind == SheetCell::Kind::String ? detail::trim_unicode(h.text) : std::string_view();
    headers.push_back(t.empty() ? fmt::format("col_{}", c + 1) : std::string(t));
  }
  return headers;
}

std::vector<json::Value> sheet_records(const std::vector<Sheet>& sheets, std::vector<std::string>* texts) {
  std::vector<json::Value> rows;
  for (const auto& sheet : sheets) {
    if (sheet.width == 0 || sheet.cells.empty()) continue;
    std::vector<std::string> headers = sheet_headers(sheet);
    std::size_t height = sheet.cells.size() / sheet.width;
    for (std::size_t r = 1; r < height; ++r) {
      detail::stop_if_cancelled();
      json::Value row;
      row["sheet"] = sheet.name;
      row["row_index"] = static_cast<std::uint64_t>(r + 1);
      std::string text;
      for (std::size_t c = 0; c < sheet.width; ++c) {
        const SheetCell& cell = sheet.cells[r * sheet.width + c];
        row[headers[c]] = cell_value(cell);
        if (cell.kind == SheetCell::Kind::String) text += cell.text + " ";
      }
      if (texts) texts->push_back(std::move(text));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace zirodovodora_mcp::ingest_formats
