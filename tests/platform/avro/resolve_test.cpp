#include "platform/avro/resolve.h"

#include "platform/avro/error.h"
#include "test_util.h"

namespace avro {
// The file's own namespace: its helpers share a unit with other test files'.
namespace resolve_tests {
namespace {

using testing::error_of;
using ::testing::HasSubstr;

Value read_as(const Schema& writer, const Schema& reader, const Value& v) {
  Bytes data = encode(writer, v);
  BinaryReader r(data);
  Value out = Resolution(writer, reader).decode(r);
  EXPECT_TRUE(r.at_end());
  return out;
}

Value record_of(const Schema& s, std::vector<std::pair<std::string, Value>> fields) {
  Value r = *Value::record(s);
  for (auto& [name, v] : fields) r.set(name, std::move(v));
  return r;
}

TEST(Resolution, PromotionsAndSameTypes) {
  struct Case {
    const char* writer;
    Value value;
    const char* reader;
    Value expected;
  };
  const Case cases[] = {
      {R"("int")", Value::int32(-7), R"("long")", Value::int64(-7)},
      {R"("int")", Value::int32(3), R"("float")", Value::float32(3.0f)},
      {R"("int")", Value::int32(3), R"("double")", Value::float64(3.0)},
      {R"("long")", Value::int64(1LL << 40), R"("double")", Value::float64(1099511627776.0)},
      {R"("long")", Value::int64(5), R"("float")", Value::float32(5.0f)},
      {R"("float")", Value::float32(0.5f), R"("double")", Value::float64(0.5)},
      {R"("string")", Value::string("ab"), R"("bytes")", Value::bytes("ab")},
      {R"("bytes")", Value::bytes("ab"), R"("string")", Value::string("ab")},
      {R"("long")", Value::int64(9), R"("long")", Value::int64(9)},
      {R"({"type": "fixed", "name": "a", "size": 2})", Value::fixed({1, 2}),
       R"({"type": "fixed", "name": "b", "size": 2})", Value::fixed({1, 2})},
      {R"({"type": "array", "items": "int"})", Value::array({Value::int32(1), Value::int32(2)}),
       R"({"type": "array", "items": "long"})", Value::array({Value::int64(1), Value::int64(2)})},
      {R"({"type": "map", "values": "float"})", Value::map({{"k", Value::float32(2)}}),
       R"({"type": "map", "values": "double"})", Value::map({{"k", Value::float64(2)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " -> " + c.reader);
    EXPECT_EQ(read_as(Schema::parse(c.writer), Schema::parse(c.reader), c.value), c.expected);
  }
}

TEST(Resolution, RecordFieldsByNameAliasAndDefault) {
  Schema writer = Schema::parse(R"({"type": "record", "name": "entry", "fields": [
      {"name": "a", "type": "int"},
      {"name": "dropped", "type": {"type": "array", "items": {"type": "map", "values": "string"}}},
      {"name": "old_name", "type": "string"},
      {"name": "c", "type": {"type": "record", "name": "inner", "fields": [{"name": "x", "type": "long"},
                                                                          {"name": "y", "type": "bytes"}]}}]})");
  Schema reader = Schema::parse(R"({"type": "record", "name": "entry", "fields": [
      {"name": "c", "type": {"type": "record", "name": "inner", "fields": [{"name": "y", "type": "string"}]}},
      {"name": "a", "type": "long"},
      {"name": "new_name", "type": "string", "aliases": ["old_name"]},
      {"name": "d", "type": "string", "default": "x"},
      {"name": "e", "type": ["null", "int"], "default": null},
      {"name": "f", "type": {"type": "record", "name": "pt", "fields": [
          {"name": "p", "type": "int"}, {"name": "q", "type": "bytes", "default": "\u00ff"}]},
       "default": {"p": 4}},
      {"name": "g", "type": {"type": "map", "values": "long"}, "default": {"k": 1}},
      {"name": "h", "type": {"type": "enum", "name": "color", "symbols": ["R", "G"]}, "default": "G"}]})");
  Value inner = record_of(writer.field_schema(3), {{"x", Value::int64(9)}, {"y", Value::bytes("why")}});
  Value dropped = Value::array({Value::map({{"k", Value::string("v")}}), Value::map({})});
  Value v = record_of(
      writer, {{"a", Value::int32(1)}, {"dropped", dropped}, {"old_name", Value::string("renamed")}, {"c", inner}});
  Value out = read_as(writer, reader, v);
  EXPECT_EQ(out.record_schema().full_name(), "entry");
  EXPECT_EQ(out.field_name(0), "c");
  EXPECT_EQ(*out.field("c")->field("y"), Value::string("why"));
  EXPECT_EQ(out.field("c")->field_count(), 1u);
  EXPECT_EQ(*out.field("a"), Value::int64(1));
  EXPECT_EQ(*out.field("new_name"), Value::string("renamed"));
  EXPECT_EQ(*out.field("d"), Value::string("x"));
  EXPECT_EQ(*out.field("e"), Value::union_of(0, Value()));
  EXPECT_EQ(*out.field("f")->field("p"), Value::int32(4));
  EXPECT_EQ(*out.field("f")->field("q"), Value::bytes(Bytes{0xff}));
  EXPECT_EQ(*out.field("g"), Value::map({{"k", Value::int64(1)}}));
  EXPECT_EQ(out.field("h")->enum_symbol(), "G");
}

TEST(Resolution, Unions) {
  Schema opt_long = Schema::parse(R"(["null", "long"])");
  // A plain writer type goes to the reader's first branch that takes it.
  EXPECT_EQ(read_as(Schema::parse(R"("int")"), opt_long, Value::int32(5)), Value::union_of(1, Value::int64(5)));
  EXPECT_EQ(read_as(Schema::parse(R"("string")"), Schema::parse(R"(["int", "bytes", "string"])"), Value::string("s")),
            Value::union_of(2, Value::string("s")));
  // Union to union, branch by branch, with reordering.
  Schema w = Schema::parse(R"(["null", "int", "string"])");
  Schema r = Schema::parse(R"(["string", "null", "double"])");
  EXPECT_EQ(read_as(w, r, Value::union_of(1, Value::int32(2))), Value::union_of(2, Value::float64(2)));
  EXPECT_EQ(read_as(w, r, Value::union_of(0, Value())), Value::union_of(1, Value()));
  // Union to a plain type: branches that fit read, others fail only when met.
  Schema plain = Schema::parse(R"("long")");
  EXPECT_EQ(read_as(opt_long, plain, Value::union_of(1, Value::int64(3))), Value::int64(3));
  EXPECT_THAT(error_of([&] { read_as(opt_long, plain, Value::union_of(0, Value())); }),
              HasSubstr("the writer's null cannot be read as the reader's long"));
  // Records in unions match by name first.
  Schema wr = Schema::parse(R"(["null", {"type": "record", "name": "b", "fields": [{"name": "x", "type": "int"}]}])");
  Schema rr = Schema::parse(R"([{"type": "record", "name": "a", "fields": [{"name": "y", "type": "int", "default": 0}]},
      {"type": "record", "name": "b", "fields": [{"name": "x", "type": "long"}]}, "null"])");
  Value in = Value::union_of(1, record_of(wr.branch(1), {{"x", Value::int32(7)}}));
  Value out = read_as(wr, rr, in);
  EXPECT_EQ(out.branch(), 1u);
  EXPECT_EQ(*out.branch_value().field("x"), Value::int64(7));
}

TEST(Resolution, Enums) {
  Schema w = Schema::parse(R"({"type": "enum", "name": "e", "symbols": ["A", "B", "C"]})");
  Schema with_default = Schema::parse(R"({"type": "enum", "name": "e", "symbols": ["C", "X", "A"], "default": "X"})");
  Schema without = Schema::parse(R"({"type": "enum", "name": "e", "symbols": ["C", "A"]})");
  EXPECT_EQ(read_as(w, with_default, Value::enumeration("A")).enum_index(), 2u);
  EXPECT_EQ(read_as(w, with_default, Value::enumeration("B")).enum_symbol(), "X");
  EXPECT_EQ(read_as(w, without, Value::enumeration("C")).enum_index(), 0u);
  EXPECT_THAT(error_of([&] { read_as(w, without, Value::enumeration("B")); }),
              HasSubstr("symbol \"B\" of the writer's enum \"e\" is not in the reader's enum"));
}

TEST(Resolution, RecursiveSchemas) {
  Schema w = Schema::parse(R"({"type": "record", "name": "n", "fields": [
      {"name": "v", "type": "int"}, {"name": "next", "type": ["null", "n"]}]})");
  Schema r = Schema::parse(R"({"type": "record", "name": "n", "fields": [
      {"name": "next", "type": ["null", "n"]}, {"name": "v", "type": "long"}]})");
  Value tail = record_of(w, {{"v", Value::int32(2)}, {"next", Value::union_of(0, Value())}});
  Value head = record_of(w, {{"v", Value::int32(1)}, {"next", Value::union_of(1, tail)}});
  Value out = read_as(w, r, head);
  EXPECT_EQ(*out.field("v"), Value::int64(1));
  EXPECT_EQ(*out.field("next")->branch_value().field("v"), Value::int64(2));
}

TEST(Resolution, IncompatibleSchemasFailUpFront) {
  struct Case {
    const char* writer;
    const char* reader;
    const char* message;
  };
  const Case cases[] = {
      {R"("string")", R"("int")", "the writer's string cannot be read as the reader's int"},
      {R"("long")", R"("int")", "the writer's long cannot be read as the reader's int"},
      {R"("double")", R"("float")", "cannot be read"},
      {R"({"type": "fixed", "name": "f", "size": 2})", R"({"type": "fixed", "name": "f", "size": 3})",
       "of 2 bytes cannot be read as the reader's fixed \"f\" of 3 bytes"},
      {R"({"type": "record", "name": "r", "fields": []})",
       R"({"type": "record", "name": "r", "fields": [{"name": "z", "type": "int"}]})",
       "field \"z\" of record \"r\" is not in the writer's data and has no default"},
      {R"({"type": "record", "name": "r", "fields": []})",
       R"({"type": "record", "name": "r", "fields": [{"name": "z", "type": "int", "default": "no"}]})",
       "field \"z\" of record \"r\": default \"no\" does not fit the int schema"},
      {R"({"type": "record", "name": "r", "fields": [{"name": "a", "type": "string"}]})",
       R"({"type": "record", "name": "r", "fields": [{"name": "a", "type": "int"}]})",
       "field \"a\" of record \"r\": the writer's string cannot be read as the reader's int"},
      {R"("boolean")", R"(["null", "int"])", "matches no branch of the reader's union"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " -> " + c.reader);
    EXPECT_THAT(error_of([&] { Resolution(Schema::parse(c.writer), Schema::parse(c.reader)); }), HasSubstr(c.message));
  }
}

TEST(Resolution, DefaultsFromJson) {
  EXPECT_EQ(value_from_json(Schema::parse(R"(["null", "int"])"), "null"), Value::union_of(0, Value()));
  EXPECT_EQ(value_from_json(Schema::parse(R"(["int", "null"])"), "null"), Value::union_of(1, Value()));
  EXPECT_EQ(value_from_json(Schema::parse(R"("long")"), "-9007199254740993"), Value::int64(-9007199254740993LL));
  EXPECT_EQ(value_from_json(Schema::parse(R"("float")"), "1"), Value::float32(1));
  EXPECT_EQ(value_from_json(Schema::parse(R"({"type": "fixed", "name": "f", "size": 2})"), R"("a\u0080")"),
            Value::fixed({'a', 0x80}));
  EXPECT_EQ(value_from_json(Schema::parse(R"({"type": "array", "items": "int"})"), "[1, 2]"),
            Value::array({Value::int32(1), Value::int32(2)}));
  EXPECT_THAT(error_of([] { value_from_json(Schema::parse(R"("int")"), "4294967296"); }),
              HasSubstr("does not fit the int schema"));
  EXPECT_THAT(error_of([] { value_from_json(Schema::parse(R"("bytes")"), R"("\u0100")"); }), HasSubstr("does not fit"));
}

}  // namespace
}  // namespace resolve_tests
}  // namespace avro
