// The JSON functions against DuckDB on the cases where the two define the same
// answer: containment of scalars, objects and arrays of scalars, the kind of a
// document, and the text of a string member (escapes, Unicode, surrogate pairs).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "core/sql/udf/registry.h"
#include "platform/arrow/array.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/session/session.h"
#include "platform/json/json.h"

// The file's own namespace: its helpers share a unit with other test files'.
namespace json_interop_tests {
namespace {

const std::string kScript = std::string(ZV_SOURCE_DIR) + "/tests/interop/sql/json_oracle.mjs";

using test_support::run_command;

struct Case {
  std::string kind, doc, arg;
};

// Our answer in the oracle's form.
std::string ours(const engine::SessionContext& context, const Case& c) {
  auto lit = [](const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  };
  std::string sql = c.kind == "contains" ? "SELECT json_contains(" + lit(c.doc) + ", " + lit(c.arg) + ")"
                    : c.kind == "typeof" ? "SELECT json_typeof(" + lit(c.doc) + ")"
                                         : "SELECT json_extract_path_text(" + lit(c.doc) + ", " + lit(c.arg) + ")";
  auto column = context.sql(sql).collect().at(0)->column(0);
  if (column->is_null(0)) return "NULL";
  if (column->type_id() == arrow::Type::Boolean) {
    return static_cast<const arrow::BooleanArray&>(*column).value(0) ? "true" : "false";
  }
  std::string text(static_cast<const arrow::StringArray&>(*column).value(0));
  if (c.kind == "typeof") return text;
  std::string quoted;
  json::write_string(quoted, text);
  return quoted;
}

TEST(JsonInterop, AgreesWithDuckDbOnTheSharedCases) {
  std::vector<Case> cases = {
      {"contains", "[1,[2,3]]", "3"},
      {"contains", "[[1,2]]", "[1]"},
      {"contains", "[1,2]", "[]"},
      {"contains", "[1,2,3]", "[3,1]"},
      {"contains", "[]", "1"},
      {"contains", R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})"},
      {"contains", R"({"a":1})", "{}"},
      {"contains", "{}", R"({"a":1})"},
      {"contains", R"({"a":1})", R"([{"a":1}])"},
      {"contains", R"([{"a":5},{"b":6}])", R"({"a":5})"},
      {"contains", "1", "1.0"},
      {"contains", "1.0", "1.0"},
      {"contains", "null", "null"},
      {"contains", R"("x")", R"("x")"},
      {"contains", R"({"s":"\u00e9"})", R"({"s":"é"})"},
      {"typeof", "null", ""},
      {"typeof", " 12 ", ""},
      {"typeof", "-3", ""},
      {"typeof", "1.5e3", ""},
      {"typeof", "true", ""},
      {"typeof", R"("s")", ""},
      {"typeof", "[1]", ""},
      {"typeof", R"({"a":1})", ""},
      {"text", R"({"a":"plain"})", "a"},
      {"text", R"({"a":"tab\tquote\"back\\slash"})", "a"},
      {"text", R"({"a":"\u00e9\u4e2d"})", "a"},
      {"text", R"({"a":"\ud83d\ude00"})", "a"},
      {"text", R"({"a":"é 中 😀"})", "a"},
      {"text", R"({"b":"x"})", "a"},
  };
  auto dir = base::TempDir::create("json-oracle-");
  std::string file = dir.path().string() + "/cases.jsonl";
  {
    std::ofstream out(file);
    for (const auto& c : cases) {
      json::Array row{json::Value(c.kind), json::Value(c.doc), json::Value(c.arg)};
      out << json::to_compact(json::Value(row)) << "\n";
    }
  }
  int status = 0;
  std::string output = run_command("node '" + kScript + "' '" + file + "'", &status);
  ASSERT_EQ(status, 0) << output;
  std::vector<std::string> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  ASSERT_EQ(answers.size(), cases.size()) << output;

  engine::SessionContext context;
  vedirivire::core::sql::udf::register_own_functions(context);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours(context, cases[i]), answers[i]) << cases[i].kind << " " << cases[i].doc << " " << cases[i].arg;
  }
}

}  // namespace
}  // namespace json_interop_tests
