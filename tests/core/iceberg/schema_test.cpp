/*
 * Checks how partition specs and column types written as JSON are parsed, with most of the weight
 * on missing or odd values. Partition specs are compared with expected fields built by pf(), where
 * bad fields fall back to defaults and a missing field list is an error. Types are checked by
 * their kind or printed form, and unknown ones must throw.
 */
#include "core/iceberg/schema.h"

#include <gtest/gtest.h>

#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vedirivire::core::iceberg::schema {
namespace {

// The source id is always set, because the parser fills in 0 when the JSON has none; only the
// field id can stay empty.
metadata::PartitionField pf(std::string name, std::int32_t source, std::optional<std::int32_t> field_id,
                            std::string transform) {
  metadata::PartitionField f;
  f.name = std::move(name);
  f.source_id = source;
  f.field_id = field_id;
  f.transform = std::move(transform);
  return f;
}

TEST(IcebergPartitionSpecJson, FieldsAndDefaults) {
  struct Case {
    const char* json;
    std::int32_t spec_id;
    std::vector<metadata::PartitionField> fields;
  };
  // Values of the wrong kind give defaults: 1.5 as spec id becomes 0, and the text "1000" leaves
  // the field id empty. 4294967297 is 2^32 + 1 and keeps its low 32 bits, so it becomes 1. The
  // bare 5 still yields a field, made of defaults.
  const Case cases[] = {
      {R"({"spec-id":2,"fields":[{}]})", 2, {pf("unknown", 0, std::nullopt, "identity")}},
      {R"({"spec-id":1.5,"fields":[{"name":"d","source-id":4,"field-id":1000,"transform":"day"}]})",
       0,
       {pf("d", 4, 1000, "day")}},
      {R"({"fields":[{"name":"b","source-ids":[1,2],"field-id":"1000","transform":"bucket[16]"}]})",
       0,
       {pf("b", 0, std::nullopt, "bucket[16]")}},
      {R"({"spec-id":4294967297,"fields":[5,{"name":7,"transform":null,"source-id":-1}]})",
       1,
       {pf("unknown", 0, std::nullopt, "identity"), pf("unknown", -1, std::nullopt, "identity")}},
      {R"({"fields":[]})", 0, {}},
  };
  for (const auto& c : cases) {
    metadata::PartitionSpec got = parse_partition_spec_json(::json::parse(c.json));
    EXPECT_EQ(got.spec_id, c.spec_id) << c.json;
    EXPECT_EQ(got.fields, c.fields) << c.json;
    for (const auto& f : got.fields) EXPECT_EQ(f.sources(), std::vector<std::int32_t>{*f.source_id}) << c.json;
  }
  // An empty field list is valid above, but a missing or non-array one is refused with this same
  // message, as is input that is not an object.
  for (const char* bad : {R"({})", R"({"fields":{}})", "[]", "null"}) {
    try {
      parse_partition_spec_json(::json::parse(bad));
      // Reached only if the parser accepts the input; without it that case would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "Invalid Iceberg partition spec: missing fields") << bad;
    }
  }
}

TEST(IcebergTypeJson, NestedTypes) {
  auto list = parse_type_json(::json::parse(R"({"type":"list","element-id":3,"element":"int"})"));
  EXPECT_EQ(list->id(), arrow::Type::List);
  auto map = parse_type_json(::json::parse(R"({"type":"map","key-id":1,"key":"string","value-id":2,"value":"long"})"));
  EXPECT_EQ(map->id(), arrow::Type::Map);
  // Parameters are read from the type's text, and the space after the comma is allowed.
  EXPECT_EQ(parse_type_json(::json::Value("decimal(10, 2)"))->to_string(), arrow::decimal128(10, 2)->to_string());
  EXPECT_THROW(parse_type_json(::json::Value(5)), base::Error);
  EXPECT_THROW(parse_type_json(::json::parse(R"({"type":"variant"})")), base::Error);
}

}  // namespace
}  // namespace vedirivire::core::iceberg::schema
