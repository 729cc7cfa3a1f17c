/*
 * Checks the JSON functions mostly through SQL text and compares the answers as strings. An
 * expression goes to eval, which runs it in a SELECT and renders row 0 with show, so the expected
 * values are written in show's notation. Checks of column types, batch length and function
 * identity bypass SQL: they look a function up by name in json_functions() and call it directly.
 * The path parser is tested on its own by comparing segment lists. The tests share helpers but no
 * state, so their order does not matter.
 */
#include "core/sql/udf/json.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/arrow/builder.h"
#include "platform/json/json.h"
#include "udf_fixture.h"

namespace vedirivire::core::sql::udf_test {
namespace {

// One row of a result as text: NULL, true/false, the text, or a list as [a|b].
std::string show(const arrow::Array& a, std::int64_t row) {
  // SQL NULL prints in capitals, which keeps it apart from a JSON null, whose text is null in
  // lower case.
  if (a.is_null(row)) return "NULL";
  switch (a.type_id()) {
    case arrow::Type::Boolean:
      return static_cast<const arrow::BooleanArray&>(a).value(row) ? "true" : "false";
    case arrow::Type::Utf8:
      return std::string(static_cast<const arrow::StringArray&>(a).value(row));
    case arrow::Type::List: {
      // The items of a row form an array themselves, so show calls itself on each one. Items 1 and
      // 2 print as [1|2] and an empty list as []. A bar inside an item is not escaped.
      auto items = static_cast<const arrow::ListArray&>(a).value_slice(row);
      std::string out = "[";
      for (std::int64_t i = 0; i < items->length(); ++i) out += (i ? "|" : "") + show(*items, i);
      return out + "]";
    }
    default:
      // Returned as text so that a result of the wrong type fails the caller's comparison and is
      // reported with its expression.
      return "unexpected type";
  }
}

// The expression is pasted in unchanged and just the first row is read, so it must be valid SQL
// that needs no FROM clause.
std::string eval(const std::string& expr) { return show(*run("SELECT " + expr), 0); }

struct Case {
  const char* expr;
  const char* expected;
};

// A NULL argument gives NULL in every function here. Broken JSON differs: extraction, json_typeof
// and json_path_query give NULL, while json_contains and the two exists functions give false.
TEST(JsonFunctions, AnswersByTable) {
  // On an array a name is read as an index: in [10,20] both '+1' and '01' reach 20, while '-1',
  // '1.0', '2' and 2^64 give NULL. Objects come back with sorted keys. json_contains looks inside
  // nested arrays, so 3 is found in [1,[2,3]], but it keeps 1 and 1.0 apart.
  const Case cases[] = {
      // extract path: JSON text vs text of a string; keys taken literally
      {R"(json_extract_path('{"a":{"b":"x"}}', 'a', 'b'))", R"("x")"},
      {R"(json_extract_path_text('{"a":{"b":"x"}}', 'a', 'b'))", "x"},
      {R"(json_extract_path('{"a":null}', 'a'))", "null"},
      {R"(json_extract_path_text('{"a":null}', 'a'))", "null"},
      {R"(json_extract_path_text('{"a":{"b":1}}', 'a'))", R"({"b":1})"},
      {R"(json_extract_path('{"b":1, "a":2}'))", R"({"a":2,"b":1})"},
      {R"(json_extract_path('{"a":1}', '$.a'))", "NULL"},
      {R"(json_extract_path('{"a.b":1}', 'a.b'))", "1"},
      {R"(json_extract_path('{"*":7}', '*'))", "7"},
      {R"(json_extract_path('[10,20]', '1'))", "20"},
      {R"(json_extract_path('[10,20]', '+1'))", "20"},
      {R"(json_extract_path('[10,20]', '01'))", "20"},
      {R"(json_extract_path('[10,20]', '-1'))", "NULL"},
      {R"(json_extract_path('[10,20]', '2'))", "NULL"},
      {R"(json_extract_path('[10,20]', '1.0'))", "NULL"},
      {R"(json_extract_path('[10,20]', '18446744073709551616'))", "NULL"},
      {R"(json_extract_path('{"a":1}', NULL))", "NULL"},
      {R"(json_extract_path(NULL, 'a'))", "NULL"},
      {R"(json_extract_path('{"a":', 'a'))", "NULL"},
      {R"(json_extract_path_text('{"a":"\u00e9\n"}', 'a'))", "\xc3\xa9\n"},
      {R"(json_extract_path('{"a":"\u00e9\u0001"}', 'a'))", "\"\xc3\xa9\\u0001\""},
      {R"(json_extract_path('{"a":1.0}', 'a'))", "1.0"},
      // contains
      {R"(json_contains('[1,[2,3]]', '[3,1]'))", "true"},
      {R"(json_contains('[1,[2,3]]', '3'))", "true"},
      {R"(json_contains('[[1,2]]', '[1]'))", "true"},
      {R"(json_contains('[1,2]', '[]'))", "true"},
      {R"(json_contains('[]', '1'))", "false"},
      {R"(json_contains('{"a":{"b":1,"c":2}}', '{"a":{"b":1}}'))", "true"},
      {R"(json_contains('{"a":1}', '{}'))", "true"},
      {R"(json_contains('{}', '{"a":1}'))", "false"},
      {R"(json_contains('{"a":1}', '[{"a":1}]'))", "false"},
      {R"(json_contains('[{"a":5}]', '{"a":5}'))", "true"},
      {R"(json_contains('1', '1.0'))", "false"},
      {R"(json_contains('1.0', '1.0'))", "true"},
      {R"(json_contains('null', 'null'))", "true"},
      {R"(json_contains('"ab"', '"ab"'))", "true"},
      {R"(json_contains('{"a":1}', NULL))", "NULL"},
      {R"(json_contains(NULL, '1'))", "NULL"},
      {R"(json_contains('{"a":1}', '{'))", "false"},
      {R"(json_contains('{', '1'))", "false"},
      // exists: top level only, string elements of arrays
      {R"(json_exists('["a","b"]', 'a'))", "true"},
      {R"(json_exists('[1]', '1'))", "false"},
      {R"(json_exists('{"a":{"b":1}}', 'b'))", "false"},
      {R"(json_exists('{"a":null}', 'a'))", "true"},
      {R"(json_exists('"a"', 'a'))", "false"},
      {R"(json_exists('{', 'a'))", "false"},
      {R"(json_exists('{"a":1}', NULL))", "NULL"},
      // typeof
      {"json_typeof('null')", "null"},
      {"json_typeof(' 12 ')", "number"},
      {"json_typeof('-1.5e3')", "number"},
      {"json_typeof('true')", "boolean"},
      {R"(json_typeof('"s"'))", "string"},
      {"json_typeof('[]')", "array"},
      {"json_typeof('{}')", "object"},
      {"json_typeof('')", "NULL"},
      {"json_typeof('1 2')", "NULL"},
      {"json_typeof('[1,]')", "NULL"},
      {"json_typeof('NaN')", "NULL"},
      {"json_typeof('1e999')", "NULL"},
      {"json_typeof(NULL)", "NULL"},
      // path exists
      {R"(json_path_exists('{"a":[]}', '$.a[*]'))", "false"},
      {R"(json_path_exists('{"a":[]}', '$.a'))", "true"},
      {R"(json_path_exists('{"a":[]}', ''))", "true"},
      {R"(json_path_exists('{"a":[1]}', 'a[0]'))", "true"},
      {R"(json_path_exists('{"x y":1}', '$[ "x y" ]'))", "true"},
      {R"(json_path_exists('{"a":1}', '$.b'))", "false"},
      {R"(json_path_exists('{', '$'))", "false"},
      {R"(json_path_exists('{"a":1}', NULL))", "NULL"},
      // path query
      {R"(json_path_query('{"b":2,"a":1}', '$.*'))", "[1|2]"},
      {R"(json_path_query('{"b":2,"a":1}', ''))", R"([{"a":1,"b":2}])"},
      {R"(json_path_query('{"a":"x"}', '$.a'))", R"(["x"])"},
      {R"(json_path_query('{"a":[{"b":1},{"b":2},{"c":3}]}', '$.a[*].b'))", "[1|2]"},
      {R"(json_path_query('{"a":1}', '$.b'))", "[]"},
      {R"(json_path_query('{', '$'))", "NULL"},
      {R"(json_path_query('{"a":1}', NULL))", "NULL"},
  };
  // All cases fail on this one line, so the expression is streamed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.expected) << c.expr;
}

TEST(JsonFunctions, ColumnsAndConstantsMixRowByRow) {
  // Document and key are both columns here, so each row must pair its own two values: '[5,6]' with
  // '1' gives 6, and {"a":3} with 'b' gives NULL.
  auto out = run(
      "SELECT json_extract_path_text(doc, k) FROM (VALUES ('{\"a\":\"1\",\"b\":2}', 'a'), ('{\"a\":3}', 'b'), "
      "(NULL, 'a'), ('[5,6]', '1'), ('{\"a\":4}', NULL)) AS t(doc, k)");
  // Stops the test on a wrong length, because the loop below reads rows 0 to 4.
  ASSERT_EQ(out->length(), 5);
  const char* expected[] = {"1", "NULL", "NULL", "6", "NULL"};
  for (std::int64_t r = 0; r < 5; ++r) EXPECT_EQ(show(*out, r), expected[r]) << r;

  // Here the document is constant and the path changes by row. The path '*' lists the members in
  // key order, each as JSON text, so the array [1,2] shows up as a single item.
  auto paths = run(
      "SELECT json_path_query('{\"a\":[1,2],\"b\":{\"c\":true}}', p) FROM (VALUES ('a[*]'), ('b.c'), ('*'), "
      "(NULL)) AS t(p)");
  const char* listed[] = {"[1|2]", "[true]", R"([[1,2]|{"c":true}])", "NULL"};
  for (std::int64_t r = 0; r < 4; ++r) EXPECT_EQ(show(*paths, r), listed[r]) << r;
}

TEST(JsonFunctions, NestingLimitIs127Levels) {
  // Builds arrays inside one another: nested(2) is [[]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(eval("json_typeof('" + nested(127) + "')"), "array");
  // Deeper input may be valid JSON: every function refuses it rather than answer
  // NULL or false about it.
  const std::string deep = "'" + nested(128) + "'";
  // json_contains appears twice, so that a deep second argument is also refused when the first one
  // is shallow.
  for (const std::string& call : {"json_typeof(" + deep + ")", "json_contains(" + deep + ", " + deep + ")",
                                  "json_contains('[1]', " + deep + ")", "json_exists(" + deep + ", 'a')",
                                  "json_path_exists(" + deep + ", '$[0]')", "json_path_query(" + deep + ", '$[0]')"}) {
    // Stays in place if nothing is thrown, so the search below fails and the message says why.
    std::string error = "<no error>";
    try {
      eval(call);
    } catch (const base::Error& e) {
      error = e.text();
    }
    EXPECT_NE(error.find("JSON input is nested deeper than 127 levels"), std::string::npos) << call << ": " << error;
  }
  // The depth is within the limit and the trailing x makes the text invalid, so this is an
  // ordinary NULL and not the depth error.
  EXPECT_EQ(eval("json_typeof('" + nested(127) + "x')"), "NULL");
}

// Searches the list by exact name and gives nullptr when nothing matches. The tests use the result
// without checking it, so a name passed here must be in the list.
std::shared_ptr<const engine::ScalarUDF> function(const std::string& name) {
  for (const auto& f : udf::json::json_functions()) {
    if (f->name() == name) return f;
  }
  return nullptr;
}

TEST(JsonFunctions, OnlyUtf8ColumnsCount) {
  // Same JSON text as the column built below, so the string type is the only difference between
  // the two.
  arrow::LargeStringBuilder large;
  large.append(R"({"a":1})");
  auto large_doc = large.finish();
  arrow::StringBuilder small;
  small.append(R"({"a":1})");
  auto doc = small.finish();
  engine::ScalarFunctionArgs args;
  args.number_rows = 1;
  args.args = {engine::ColumnarValue(large_doc), engine::ColumnarValue(engine::ScalarValue::utf8("a"))};
  // The rows must be NULL and not false. For json_contains this shows that the type decides: 'a'
  // is not valid JSON, and broken JSON in a Utf8 argument would give false.
  for (const char* name : {"json_extract_path", "json_exists", "json_path_exists", "json_path_query", "json_contains"}) {
    auto out = function(name)->invoke(args).to_array(1);
    EXPECT_EQ(out->length(), 1);
    EXPECT_TRUE(out->is_null(0)) << name;
  }
  // Counterpart of the loop above: the same text in a Utf8 column gets a real answer.
  args.args = {engine::ColumnarValue(doc), engine::ColumnarValue(engine::ScalarValue::utf8("a"))};
  EXPECT_EQ(show(*function("json_exists")->invoke(args).to_array(1), 0), "true");
  // A constant argument gives a full column of the batch's rows.
  args.number_rows = 3;
  // With both arguments constant no column carries a length, so the 3 rows can come from
  // number_rows alone.
  args.args = {engine::ColumnarValue(engine::ScalarValue::utf8(R"({"a":1})")),
               engine::ColumnarValue(engine::ScalarValue::utf8("a"))};
  auto result = function("json_exists")->invoke(args);
  // Must hold before array() is read on the next line.
  ASSERT_TRUE(result.is_array());
  EXPECT_EQ(result.array()->length(), 3);
}

TEST(JsonFunctions, ExtractPathNamesAreDifferentFunctions) {
  auto plain = function("json_extract_path");
  auto text = function("json_extract_path_text");
  // Compared both ways round, since equals runs on the left-hand object.
  EXPECT_FALSE(plain->equals(*text));
  EXPECT_FALSE(text->equals(*plain));
  EXPECT_NE(plain->hash_value(), text->hash_value());
  // Also fixes json_extract_path as the first entry of json_functions(); reordering that list
  // breaks this check and the next.
  EXPECT_TRUE(plain->equals(*udf::json::json_functions()[0]));
  EXPECT_EQ(plain->hash_value(), udf::json::json_functions()[0]->hash_value());
  EXPECT_FALSE(function("json_exists")->equals(*function("json_path_exists")));
  // One query using both must answer each with its own form.
  auto out = run(R"(SELECT json_extract_path(d, 'a') || '/' || json_extract_path_text(d, 'a') FROM (VALUES ('{"a":"x"}')) AS t(d))");
  // The first half keeps the JSON quotes and the second drops them. If the two calls were taken
  // for one expression, both halves would look the same.
  EXPECT_EQ(show(*out, 0), R"("x"/x)");
}

// Empty names between dots vanish, so .a..b is a then b, yet $[] gives one empty key. The $ is
// special at the start alone: a.$ has a key named $. A number in brackets is still a key, [0]
// becoming "0". A missing closing bracket is accepted, and a stray one stays in the name. Blanks
// around a quoted name are trimmed, including the Unicode ideographic and no-break spaces.
TEST(JsonFunctions, PathGrammar) {
  using udf::json::JsonPathSegment;
  auto key = JsonPathSegment::make_key;
  auto star = JsonPathSegment::wildcard();
  struct PathCase {
    const char* text;
    std::vector<JsonPathSegment> segments;
  } cases[] = {
      {"", {}},
      {"$", {}},
      {"$.a.b", {key("a"), key("b")}},
      {"a.b", {key("a"), key("b")}},
      {".a..b", {key("a"), key("b")}},
      {"$.a[0]", {key("a"), key("0")}},
      {"a[0]", {key("a"), key("0")}},
      {"$.a[*]", {key("a"), star}},
      {"$.a.*", {key("a"), star}},
      {"a*", {key("a"), star}},
      {"$['x y']", {key("x y")}},
      {"$[\"x y\"]", {key("x y")}},
      {"$[  'x y'\t]", {key("x y")}},
      {"$[\xe3\x80\x80'x y'\xc2\xa0]", {key("x y")}},
      {"$[]", {key("")}},
      {"a[1", {key("a"), key("1")}},
      {"a.$", {key("a"), key("$")}},
      {"a b]", {key("a b]")}},
  };
  for (const auto& c : cases) EXPECT_EQ(udf::json::parse_json_path(c.text), c.segments) << c.text;
}

}  // namespace
}  // namespace vedirivire::core::sql::udf_test
