// Delimited text: the delimiter, column names, quoting and the typing of values.

#include <gtest/gtest.h>

#include <algorithm>

#include "ingest_formats/ingest_formats.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace zirodovodora_mcp::ingest_formats {
namespace {

std::string rows(std::string_view bytes, const std::string& ext = "csv") {
  return json::to_compact(json::Value(read_delimited(bytes, "p", ext)));
}

TEST(Delimited, ValueTyping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"007", R"("007")"},   {"0", "0"},           {"0.5", "0.5"},     {"-0", "0"},
      {"-01", R"("-01")"},   {"-0.5", "-0.5"},     {"+42", "42"},      {"+0123", "123"},
      {"00.5", R"("00.5")"}, {"1e3", "1000.0"},    {"TRUE", "true"},   {"False", "false"},
      {"yes", R"("yes")"},   {"", "null"},         {"   ", "null"},   {"inf", "null"},
      {"nan", "null"},       {"1e400", "null"},    {"+", R"("+")"},    {"'123'", "123"},
      {"'it''s'", R"("it's")"}, {R"('a\'b')", R"("a'b")"}, {"''", "null"}, {"'", R"("'")"},
      {"9223372036854775807", "9223372036854775807"}, {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.223372036854776e+18"}, {".5", "0.5"}, {"5.", "5.0"}, {"1e", R"("1e")"},
      {"0x10", R"("0x10")"}, {"truely", R"("truely")"}, {"\xC2\xA0" "7\xE3\x80\x80", "7"},
  };
  for (const auto& [field, expected] : cases) {
    EXPECT_EQ(json::to_compact(delimited_value(field)), expected) << "field [" << field << "]";
  }
}

TEST(Delimited, Files) {
  struct Case {
    std::string bytes;
    std::string ext;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"id,name\n7, Alice \n", "csv", R"([{"id":7,"name":"Alice","path":"p"}])"},
      {"a|b|c\n1|2|3\n", "csv", R"([{"a":1,"b":2,"c":3,"path":"p"}])"},
      {"a\tb,c\n1\t2,3\n", "csv", R"([{"a\tb":"1\t2","c":3,"path":"p"}])"},
      {"a\tb\tc,d\n1\t2\t3,4\n", "csv", R"([{"a":1,"b":2,"c,d":"3,4","path":"p"}])"},
      {"\r\na;b,c\n1;2,3\n", "csv", R"([{"a;b":"1;2","c":3,"path":"p"}])"},
      {"a,,a\n1,2,3\n", "csv", R"([{"a":3,"col_2":2,"path":"p"}])"},
      {"a,b\n1,2,3,4\n", "csv", R"([{"a":1,"b":2,"col_3":3,"col_4":4,"path":"p"}])"},
      {"a,b\n1\n", "csv", R"([{"a":1,"path":"p"}])"},
      {"path,x\nmine,1\n", "csv", R"([{"path":"mine","x":1}])"},
      {"a,b\r\n\r\n1,2\r\n\n3,4", "csv", R"([{"a":1,"b":2,"path":"p"},{"a":3,"b":4,"path":"p"}])"},
      {"a|b\n1|2\n", "psv", R"([{"a":1,"b":2,"path":"p"}])"},
      {"a,b\t\n1,2\t\n", "tsv", R"([{"a,b":"1,2","col_2":null,"path":"p"}])"},
      {"\xEF\xBB\xBFid\n5\n", "csv", R"([{"id":5,"path":"p"}])"},
      {"q\n\"a\"\"b\"\n", "csv", R"([{"path":"p","q":"a\"b"}])"},
      {"q\n\"a\\\"b\"\n", "csv", R"([{"path":"p","q":"a\"b"}])"},
      {"q\na\\b\n", "csv", R"([{"path":"p","q":"a\\b"}])"},
      {"q,r\n\"x,\ny\",2\n", "csv", R"([{"path":"p","q":"x,\ny","r":2}])"},
      {"a,b\n", "csv", "[]"},
      {"", "csv", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.bytes, c.ext), c.expected) << c.bytes;
}

// The delimiter is the one that splits the header and the rows alike, so a decimal
// comma inside semicolon-separated rows is part of its value.
TEST(Delimited, DelimiterDetection) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"name;price;qty\nÖl;1,5;2\nGas;12,25;3\n",
       R"([{"name":"Öl","path":"p","price":1.5,"qty":2},{"name":"Gas","path":"p","price":12.25,"qty":3}])"},
      {"a;b;c\n-1.234,5;007,5;1,2,3\n", R"([{"a":-1234.5,"b":"007,5","c":"1,2,3","path":"p"}])"},
      {"\"x,y\";z\n1;2\n", R"([{"path":"p","x,y":1,"z":2}])"},
      {"id\tv\n1\t2,5\n", R"([{"id":1,"path":"p","v":"2,5"}])"},
      {"a|b\n1|2\n", R"([{"a":1,"b":2,"path":"p"}])"},
      {"name,notes\nA,x;y\nB,z;w\n",
       R"([{"name":"A","notes":"x;y","path":"p"},{"name":"B","notes":"z;w","path":"p"}])"},
      {"a;b\n", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.bytes), c.expected) << c.bytes;
  EXPECT_EQ(detect_delimiter("k;v\n"), ';');
  EXPECT_EQ(detect_delimiter("single\n"), ',');
}

// Read from a source a few bytes at a time, a file gives the records it gives from
// memory; a header-only file still names its columns.
TEST(Delimited, StreamedFromASource) {
  std::string text = "\xEF\xBB\xBFid;name;v\r\n1;\"a;\"\"b\"\"\nc\";2,5\r\n\r\n2;x;3\n3;y\n";
  for (std::size_t step : {1, 2, 3, 7, 4096}) {
    std::size_t at = 0;
    ReadSome source = [&](char* buf, std::size_t cap) {
      std::size_t n = std::min({cap, step, text.size() - at});
      std::copy_n(text.data() + at, n, buf);
      at += n;
      return n;
    };
    DelimitedReader reader("", source, "p", "csv");
    EXPECT_EQ(reader.columns(), (std::vector<std::string>{"id", "name", "v"}));
    std::vector<json::Value> got;
    json::Value r;
    while (reader.next(r)) got.push_back(r);
    EXPECT_EQ(json::to_compact(json::Value(got)), rows(text)) << "step " << step;
  }
  DelimitedReader header_only("a,,b\n", nullptr, "p", "csv");
  EXPECT_EQ(header_only.columns(), (std::vector<std::string>{"a", "col_2", "b"}));
  json::Value r;
  EXPECT_FALSE(header_only.next(r));
}

TEST(Delimited, NonUtf8FailsWithPosition) {
  try {
    read_delimited("name\nok\nJos\xE9\n", "latin1.csv", "csv");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_NE(e.text().find("UTF-8"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("line 3"), std::string::npos) << e.text();
  }
  EXPECT_THROW(read_delimited("n\xE9m\n1\n", "h.csv", "csv"), base::Error);
}

}  // namespace
}  // namespace zirodovodora_mcp::ingest_formats
