#pragma once

// Delimited files ingested through the server's ingest_file tool, read back cell for
// cell against DuckDB's read_csv over the same file (read_csv_oracle.mjs): the same
// column types and values, but for the differences the README lists, given here by
// column name.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/arrow/pretty.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"
#include "server/state.h"
#include "support/run_command.h"

namespace zirodovodora_mcp::delimited_oracle {

inline constexpr std::size_t kWindow = 20000;
inline const std::string kIngestDir = std::string(ZV_SOURCE_DIR) + "/tests/interop/ingest";

inline std::string oracle(const std::string& mode, const std::string& file) {
  int status = 0;
  std::string out = test_support::run_command(
      fmt::format("node '{}/read_csv_oracle.mjs' '{}/..' {} '{}'", kIngestDir, kIngestDir, mode, file), &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// DuckDB's name of the type a column of ours has.
inline std::string duckdb_type(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::Type::Int64: return "BIGINT";
    case arrow::Type::Float64: return "DOUBLE";
    case arrow::Type::Boolean: return "BOOLEAN";
    case arrow::Type::Utf8: return "VARCHAR";
    case arrow::Type::Date32: return "DATE";
    case arrow::Type::Timestamp: return t.to_string().find("UTC") != std::string::npos ? "TIMESTAMP WITH TIME ZONE"
                                                                                        : "TIMESTAMP";
    default: return t.to_string();
  }
}

// A timestamp as DuckDB writes it as text: a blank before the time, +00 for UTC.
inline std::string duckdb_time_text(std::string s) {
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  std::string zone;
  if (s.ends_with("+00:00")) {
    zone = "+00";
    s.resize(s.size() - 6);
  }
  // A fraction without its trailing zeros.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s + zone;
}

struct Allowed {
  std::string duckdb;  // DuckDB's type of the column
  std::string ours;
};

// Ingests `file` into scratch.`table` and compares every column but `path` with
// DuckDB's reading: types, then each cell. A column in `allowed` has the types given
// there and its values are not compared; in a DOUBLE column DuckDB's NaN and
// infinities are NULL here. The table's rows are read in `order_by` (a column that
// numbers the file's rows) when given: a large table's scan need not keep the file's
// order.
inline void expect_as_duckdb_reads(McpServer& server, const std::string& file, const std::string& table,
                                   const std::map<std::string, Allowed>& allowed = {},
                                   const std::string& order_by = {}) {
  json::Value params;
  params["name"] = "ingest_file";
  params["arguments"]["file_path"] = file;
  params["arguments"]["table_name"] = "scratch." + table;
  json::Value answer = server.handle_request("tools/call", params);
  ASSERT_EQ(answer.find("isError"), nullptr) << json::to_compact(answer);
  json::Value duck = json::parse(oracle("read", file));
  const auto& duck_types = duck.find("types")->as_array();
  const auto& duck_rows = duck.find("rows")->as_array();

  arrow::SchemaPtr schema = server.current_session().sql("SELECT * FROM scratch." + table + " LIMIT 0").schema;
  ASSERT_EQ(schema->field(0)->name(), "path");
  ASSERT_EQ(static_cast<std::size_t>(schema->num_fields()), duck_types.size() + 1);
  std::string select;
  for (std::size_t c = 0; c < duck_types.size(); ++c) {
    const auto& f = schema->field(static_cast<int>(c + 1));
    const std::string name = duck_types[c].as_array()[0].as_string();
    const std::string type = duck_types[c].as_array()[1].as_string();
    EXPECT_EQ(f->name(), name) << "column " << c;
    if (auto a = allowed.find(name); a != allowed.end()) {
      EXPECT_EQ(type, a->second.duckdb) << name;
      EXPECT_EQ(duckdb_type(*f->type()), a->second.ours) << name;
    } else {
      EXPECT_EQ(duckdb_type(*f->type()), type) << name;
    }
    const bool temporal = f->type()->id() == arrow::Type::Date32 || f->type()->id() == arrow::Type::Timestamp;
    select += fmt::format("{}{} AS c{}", c ? ", " : "", temporal ? "CAST(\"" + name + "\" AS VARCHAR)" : "\"" + name + "\"", c);
  }
  // Read in windows: a collected result of several hundred thousand rows passes the
  // query memory limit.
  std::string lines;
  for (std::size_t offset = 0;; offset += kWindow) {
    auto result = server.current_session().sql(fmt::format("SELECT {} FROM scratch.{}{} LIMIT {} OFFSET {}", select,
                                                           table, order_by.empty() ? "" : " ORDER BY " + order_by,
                                                           kWindow, offset));
    std::size_t got = 0;
    for (const auto& b : result.batches) {
      arrow::append_json_lines(*b, lines);
      got += static_cast<std::size_t>(b->num_rows());
    }
    if (got < kWindow) break;
  }
  std::size_t row = 0, start = 0;
  for (; start < lines.size(); ++row) {
    std::size_t end = lines.find('\n', start);
    json::Value ours = json::parse(std::string_view(lines).substr(start, end - start));
    start = end + 1;
    ASSERT_LT(row, duck_rows.size());
    const auto& theirs = duck_rows[row].as_array();
    for (std::size_t c = 0; c < duck_types.size(); ++c) {
      const std::string name = duck_types[c].as_array()[0].as_string();
      if (allowed.contains(name)) continue;
      const std::string type = duck_types[c].as_array()[1].as_string();
      const json::Value* mine = ours.find(fmt::format("c{}", c));
      const json::Value& want = theirs[c];
      const std::string where = fmt::format("row {} column {}", row, name);
      if (want.is_null()) {
        EXPECT_TRUE(mine == nullptr || mine->is_null()) << where << ": " << json::to_compact(*mine);
        continue;
      }
      if (type == "DOUBLE" && want.is_string()) {  // NaN, Infinity, -Infinity
        EXPECT_TRUE(mine == nullptr) << where << ": " << json::to_compact(*mine);
        continue;
      }
      ASSERT_NE(mine, nullptr) << where << ": " << json::to_compact(want);
      if (type == "BIGINT") {
        EXPECT_EQ(json::to_compact(*mine), want.as_string()) << where;
      } else if (type == "DOUBLE") {
        EXPECT_EQ(mine->as_double(), want.as_double()) << where;
      } else if (type.starts_with("TIMESTAMP")) {
        EXPECT_EQ(duckdb_time_text(mine->as_string()), want.as_string()) << where;
      } else {
        EXPECT_EQ(json::to_compact(*mine), json::to_compact(want)) << where;
      }
    }
  }
  EXPECT_EQ(row, duck_rows.size());
}

// A file of `rows` rows: an id, a column of numbers whose last cell is text, and a
// column of integers whose last cell is a float.
inline std::string numbers_then_text(std::size_t rows) {
  std::string text = "id,v,w\n";
  text.reserve(rows * 24);
  for (std::size_t i = 0; i + 1 < rows; ++i) text += fmt::format("{},{}.5,{}\n", i, i, i);
  text += fmt::format("{},tail,0.25\n", rows - 1);
  return text;
}

}  // namespace zirodovodora_mcp::delimited_oracle
