/*
 * Runs SQL through DuckDB in a Node process and compares its answers with Arrow record batches.
 * Setup statements and queries go out as a JSON file, and a generated script writes one tagged
 * text line per row, which is read back into rows of cells. Engine batches and hand-written
 * expectations are turned into the same cells, a kind letter plus text, so any two of the three
 * sources can be compared. Numbers match within a tolerance, other kinds by exact text.
 */
#include "duckdb_oracle.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/arrow/display.h"
#include "platform/base/temp_dir.h"

namespace engine::testing {

namespace {

// The script runs from a temporary directory, where Node would not find the package by name, so
// its entry file is passed as a path.
std::filesystem::path duckdb_module() {
  return std::filesystem::path(ZV_SOURCE_DIR) / "tests/interop/node_modules/@duckdb/node-api/lib/index.js";
}

// Undoes the script's esc() in a single left-to-right pass. An escaped backslash followed by the
// letter n must come back as those two characters, which separate replacements could mistake for a
// newline.
std::string unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      o += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      o += s[i];
    }
  }
  return o;
}

// Every cell starts with a kind letter (N, n, b or s) and strings have tabs and newlines escaped,
// so a row stays on one line and cannot be mistaken for a #Q or #ERR marker. A failing query is
// recorded and the run goes on, while a failing setup statement is not caught and ends the process
// with an error status.
const char* kScript = R"JS(
import fs from 'node:fs';
const [modulePath, inPath, outPath] = process.argv.slice(2);
const { DuckDBInstance } = await import(modulePath);
const input = JSON.parse(fs.readFileSync(inPath, 'utf8'));
const instance = await DuckDBInstance.create(':memory:');
const con = await instance.connect();
for (const s of input.setup) await con.run(s);
const esc = (s) => s.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\t/g, '\\t');
const cell = (v) => {
  if (v === null || v === undefined) return 'N';
  if (typeof v === 'bigint') return 'n' + v.toString();
  if (typeof v === 'number') return 'n' + String(v);
  if (typeof v === 'boolean') return 'b' + String(v);
  if (typeof v === 'string') return 's' + esc(v);
  if (typeof v.toDouble === 'function') return 'n' + String(v.toDouble());
  return 's' + esc(String(v));
};
let out = '';
for (let i = 0; i < input.queries.length; ++i) {
  out += '#Q\n';
  try {
    const reader = await con.runAndReadAll(input.queries[i]);
    for (const row of reader.getRows()) out += row.map(cell).join('\t') + '\n';
  } catch (e) {
    out += '#ERR ' + esc(String(e.message)) + '\n';
  }
}
fs.writeFileSync(outPath, out);
)JS";

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        o += c;
    }
  }
  return o + "\"";
}

std::string json_array(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += (i ? "," : "") + json_string(v[i]);
  return o + "]";
}

// Used only to order rows; cells_equal decides whether they match. Twelve significant digits let
// 0.30000000000000004 and 0.3 share the key n0.3.
std::string cell_key(const Cell& c) {
  if (c.kind == 'n') {
    // Rounded to the tolerance the comparison allows; -0 sorts as 0.
    double d = std::strtod(c.text.c_str(), nullptr);
    if (d == 0) d = 0;
    return fmt::format("n{:.12g}", d);
  }
  return std::string(1, c.kind) + c.text;
}

bool cells_equal(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != 'n') return a.text == b.text;
  double x = std::strtod(a.text.c_str(), nullptr), y = std::strtod(b.text.c_str(), nullptr);
  // Exact equality comes first because infinity minus infinity is NaN, which would fail the
  // tolerance test. NaN counts as equal to NaN here, unlike in plain floating-point comparison.
  if (x == y || (std::isnan(x) && std::isnan(y))) return true;
  // The tolerance is relative: 1000000000 and 1000000001 match, but 0 and 1e-12 do not.
  return std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y));
}

// A time or zoneless timestamp as DuckDB shows it: a space between date and time,
// no trailing zeros in the fraction of a second.
std::string duckdb_time_text(std::string s) {
  if (auto t = s.find('T'); t != std::string::npos) s[t] = ' ';
  // Requiring a colon before the dot limits trimming to a fraction of a second: 10:00:00.500
  // becomes 10:00:00.5, and 10:00:00.000 loses its dot too.
  if (auto dot = s.rfind('.'); dot != std::string::npos && s.find(':') < dot) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

bool duckdb_available() {
  return std::filesystem::exists(duckdb_module()) && std::system("node --version > /dev/null 2>&1") == 0;
}

// Returns one result per query, in query order, because the script writes #Q before running each
// one. A query error lands in that result's error field; a non-zero exit of the process throws.
std::vector<OracleResult> run_duckdb(const std::vector<std::string>& setup, const std::vector<std::string>& queries) {
  auto dir = base::TempDir::create("zv-duckdb-");
  auto script = dir.path() / "oracle.mjs";
  auto in = dir.path() / "in.json";
  auto out = dir.path() / "out.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // node starts.
  std::ofstream(script) << kScript;
  std::ofstream(in) << "{\"setup\":" << json_array(setup) << ",\"queries\":" << json_array(queries) << "}";
  std::string cmd =
      fmt::format("node '{}' '{}' '{}' '{}'", script.string(), duckdb_module().string(), in.string(), out.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("DuckDB oracle failed: " + cmd);
  std::ifstream f(out);
  std::vector<OracleResult> results;
  std::string line;
  while (std::getline(f, line)) {
    if (line == "#Q") {
      results.emplace_back();
      continue;
    }
    if (line.rfind("#ERR ", 0) == 0) {
      results.back().error = unescape(line.substr(5));
      continue;
    }
    Row row;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) row.push_back(Cell{c[0], unescape(c.substr(1))});
    if (line.empty()) row.clear();
    results.back().rows.push_back(std::move(row));
  }
  return results;
}

std::vector<Row> rows_of(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<Row> rows;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      Row row;
      for (int c = 0; c < b->num_columns(); ++c) {
        const auto& a = *b->column(c);
        Cell cell;
        if (a.is_null(r)) {
          // Nulls are caught before the type is looked at, so a null of any type compares equal to
          // any other null.
          cell.kind = 'N';
        } else if (arrow::is_numeric(a.type_id()) || arrow::is_decimal(a.type_id())) {
          cell.kind = 'n';
          cell.text = arrow::format_value(a, r);
        } else if (a.type_id() == arrow::Type::Boolean) {
          cell.kind = 'b';
          cell.text = arrow::format_value(a, r);
        } else {
          cell.kind = 's';
          cell.text = arrow::format_value(a, r);
          auto id = a.type_id();
          if (id == arrow::Type::Time32 || id == arrow::Type::Time64 ||
              (id == arrow::Type::Timestamp && !a.type()->timezone()))
            cell.text = duckdb_time_text(cell.text);
        }
        row.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::string format_rows(const std::vector<Row>& rows) {
  std::string o;
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& c : r) cells.push_back(c.kind == 'N' ? "NULL" : c.text);
    o += fmt::format("  {}\n", fmt::join(cells, " | "));
  }
  return o.empty() ? "  (no rows)\n" : o;
}

// Returns an empty string on a match, otherwise both row sets as text. The rows are taken by value
// because an unordered comparison sorts them; duplicates still count, since rows are paired one to
// one.
std::string compare_rows(std::vector<Row> expected, std::vector<Row> actual, bool ordered) {
  auto key = [](const Row& r) {
    std::string k;
    // The separator keeps cell borders in the key: without it, the cells a and b would give sasb,
    // the same as a single cell asb.
    for (const auto& c : r) k += cell_key(c) + "\x01";
    return k;
  };
  if (!ordered) {
    auto by_key = [&](const Row& a, const Row& b) { return key(a) < key(b); };
    std::sort(expected.begin(), expected.end(), by_key);
    std::sort(actual.begin(), actual.end(), by_key);
  }
  bool same = expected.size() == actual.size();
  for (size_t i = 0; same && i < expected.size(); ++i) {
    same = expected[i].size() == actual[i].size();
    for (size_t j = 0; same && j < expected[i].size(); ++j) same = cells_equal(expected[i][j], actual[i][j]);
  }
  if (same) return "";
  return "expected:\n" + format_rows(expected) + "actual:\n" + format_rows(actual);
}

// Reads one row per line, such as 1|'a b'|NULL|true. Spaces around the bars are not trimmed,
// quotes do not protect a bar, and blank lines are skipped, so a row holding one empty string is
// written as ''.
std::vector<Row> parse_rows(const std::string& text) {
  std::vector<Row> rows;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty()) continue;
    Row row;
    std::stringstream ls(line);
    std::string c;
    while (std::getline(ls, c, '|')) {
      if (c == "NULL") {
        row.push_back({'N', ""});
      } else if (c.size() >= 2 && c.front() == '\'' && c.back() == '\'') {
        row.push_back({'s', c.substr(1, c.size() - 2)});
      } else if (c == "true" || c == "false") {
        row.push_back({'b', c});
      } else {
        char* end = nullptr;
        std::strtod(c.c_str(), &end);
        // The whole cell must parse as a number: 1e3 does, while 2024-01-01 stops after 2024 and
        // stays a string.
        bool num = !c.empty() && end == c.c_str() + c.size();
        row.push_back({num ? 'n' : 's', c});
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace engine::testing
