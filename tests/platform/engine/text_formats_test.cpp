// CSV and JSON-lines decoding: the types inferred from a file's values and the
// values read back under them.

#include <gtest/gtest.h>

#include "platform/arrow/display.h"
#include "platform/base/error.h"
#include "platform/engine/datasource/text_formats.h"

namespace engine::datasource {
namespace {

// Every cell of the batches as text, rows joined by '\n' and cells by '|'.
std::string cells(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::string out;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c) out += '|';
        const auto& a = *b->column(c);
        out += a.is_null(r) ? "NULL" : arrow::format_value(a, r);
      }
      out += '\n';
    }
  }
  return out;
}

std::string types(const arrow::SchemaPtr& s) {
  std::string out;
  for (const auto& f : s->fields()) out += f->name() + ":" + f->type()->to_string() + " ";
  return out;
}

TEST(CsvFiles, InfersTypesAndReadsTheValuesBack) {
  struct Case {
    const char* name;
    const char* text;
    const char* types;
    const char* rows;
  };
  const Case cases[] = {
      {"spaces around numbers, Booleans and dates", "a,b,c\n 12 ,\tTrue, 2024-01-15\n+5,false,2023-12-31 \n",
       "a:Int64 b:Boolean c:Date32 ", "12|true|2024-01-15\n5|false|2023-12-31\n"},
      {"a blank field of a number column is NULL; of a text column it stays", "n,s\n1,x\n  ,  \n3,\n",
       "n:Int64 s:Utf8 ", "1|x\nNULL|  \n3|NULL\n"},
      {"hexadecimal, inf and nan are text, not numbers", "h,i,f\n0x1A,inf,1.5\n7,nan,1e3\n",
       "h:Utf8 i:Utf8 f:Float64 ", "0x1A|inf|1.5\n7|nan|1000.0\n"},
      {"quoted fields keep delimiters, doubled quotes, line breaks and spaces", "a,b\n\"x, \"\"y\"\"\",\" 1\"\n\"two\nlines\",2\n",
       "a:Utf8 b:Utf8 ", "x, \"y\"| 1\ntwo\nlines|2\n"},
      {"CRLF line ends, no final line end", "a,b\r\n1,2\r\n3,4", "a:Int64 b:Int64 ", "1|2\n3|4\n"},
      {"integers and decimals widen to floats", "x\n1\n2.5\n-3\n", "x:Float64 ", "1.0\n2.5\n-3.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CsvOptions o;
    auto schema = infer_csv_schema(c.text, o);
    EXPECT_EQ(types(schema), c.types);
    EXPECT_EQ(cells(read_csv(c.text, schema, o, 2)), c.rows);
  }
}

TEST(CsvFiles, AValueThatIsNotOfTheDeclaredTypeIsAnError) {
  CsvOptions o;
  auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  EXPECT_THROW(read_csv("n\n1\nabc\n", schema, o, 10), base::Error);
}

TEST(JsonLines, InfersMembersInOrderOfAppearance) {
  const char* text =
      "{\"b\": 1, \"a\": \"x\", \"c\": {\"n\": [1, 2]}}\n"
      "{\"a\": null, \"b\": 2.5, \"d\": true}\n"
      "\n"
      "{\"d\": false, \"b\": -3, \"a\": \"q\\\"\"}\n";
  auto schema = infer_json_schema(text);
  EXPECT_EQ(types(schema), "b:Float64 a:Utf8 c:Utf8 d:Boolean ");
  EXPECT_EQ(cells(read_json(text, schema, 2)), "1.0|x|{\"n\":[1,2]}|NULL\n2.5|NULL|NULL|true\n-3.0|q\"|NULL|false\n");
}

}  // namespace
}  // namespace engine::datasource
