#include "core/manifest/schema/evolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/error.h"

#include "schema_fields.h"

namespace vedirivire::core::manifest::schema {
namespace {

using metadata::Schema;
using metadata::SchemaField;

SchemaField col(std::int32_t id, std::string name, std::string type = "long") {
  return fld(id, std::move(name), std::move(type));
}

Schema schema(std::int32_t id, std::vector<SchemaField> fields, std::vector<std::int32_t> identifiers = {}) {
  Schema s;
  s.schema_id = id;
  s.fields = std::move(fields);
  s.identifier_field_ids = std::move(identifiers);
  return s;
}

std::vector<std::string> names(const Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields) out.push_back(f.name + "#" + std::to_string(f.id));
  return out;
}

const Schema kS1 = schema(1, {col(1, "id"), col(2, "v")});

TEST(RebaseSchemas, ExtensionOfTheNewestListStandsAsIs) {
  Schema mine = schema(2, {col(1, "id"), col(2, "v"), col(3, "a")});
  auto r = rebase_schemas({kS1}, {kS1, mine}, 2, 2);
  EXPECT_TRUE(r.unchanged);
  EXPECT_EQ(r.schemas, (std::vector<Schema>{kS1, mine}));
  EXPECT_EQ(r.current_schema_id, 2);
}

TEST(RebaseSchemas, ConcurrentAddsBothSurvive) {
  Schema theirs = schema(2, {col(1, "id"), col(2, "v"), col(3, "a")});
  Schema mine = schema(2, {col(1, "id"), col(2, "v"), col(3, "b")});
  auto r = rebase_schemas({kS1, theirs}, {kS1, mine}, 2, 3);
  EXPECT_FALSE(r.unchanged);
  ASSERT_EQ(r.schemas.size(), 3u);
  EXPECT_EQ(r.schemas[1], theirs);
  EXPECT_THAT(names(r.schemas[2]), testing::ElementsAre("id#1", "v#2", "a#3", "b#4"));
  EXPECT_EQ(r.schemas[2].schema_id, 3);
  EXPECT_EQ(r.current_schema_id, 3);
  EXPECT_EQ(r.max_field_id, 4);
}

TEST(RebaseSchemas, ChangesAndDropsReplayOntoTheNewestSchema) {
  Schema theirs = schema(2, {col(1, "id"), col(2, "v"), col(3, "a")});
  // Mine: widen v, drop nothing, set the primary key.
  Schema mine = schema(2, {col(1, "id"), col(2, "v", "double")}, {1});
  auto r = rebase_schemas({kS1, theirs}, {kS1, mine}, 2, 3);
  EXPECT_EQ(r.schemas[2].fields[1].type, "double");
  EXPECT_THAT(names(r.schemas[2]), testing::ElementsAre("id#1", "v#2", "a#3"));
  EXPECT_EQ(r.schemas[2].identifier_field_ids, std::vector<std::int32_t>{1});

  Schema dropped = schema(2, {col(1, "id")});
  auto d = rebase_schemas({kS1, theirs}, {kS1, dropped}, 2, 3);
  EXPECT_THAT(names(d.schemas[2]), testing::ElementsAre("id#1", "a#3"));
}

TEST(RebaseSchemas, RealConflictsAreRefused) {
  Schema changed_v = schema(2, {col(1, "id"), col(2, "v", "string")});
  Schema dropped_v = schema(2, {col(1, "id")});
  Schema widened_v = schema(2, {col(1, "id"), col(2, "v", "double")});
  Schema a_long = schema(2, {col(1, "id"), col(2, "v"), col(3, "a")});
  Schema a_text = schema(2, {col(1, "id"), col(2, "v"), col(3, "a", "string")});
  Schema pk1 = schema(2, {col(1, "id"), col(2, "v")}, {1});
  Schema pk2 = schema(2, {col(1, "id"), col(2, "v")}, {2});
  struct Case {
    Schema theirs, mine;
  };
  const Case cases[] = {
      {changed_v, dropped_v}, {dropped_v, widened_v}, {changed_v, widened_v}, {a_long, a_text}, {pk1, pk2}};
  for (const auto& c : cases) {
    EXPECT_THROW(rebase_schemas({kS1, c.theirs}, {kS1, c.mine}, 2, 3), base::Error);
  }
  // The same column added by both is no conflict.
  auto same = rebase_schemas({kS1, a_long}, {kS1, a_long}, 2, 3);
  EXPECT_TRUE(same.unchanged);
}

TEST(RebaseSchemas, NothingNewKeepsTheNewestList) {
  Schema theirs = schema(2, {col(1, "id"), col(2, "v"), col(3, "a")});
  auto r = rebase_schemas({kS1, theirs}, {kS1}, 1, 3);
  EXPECT_EQ(r.schemas, (std::vector<Schema>{kS1, theirs}));
  EXPECT_EQ(r.current_schema_id, 2);
}

TEST(SchemaEdits, IdentifierFieldsAndIndexSpecs) {
  Schema s = with_identifier_fields(kS1, {2, 9});
  EXPECT_EQ(s.schema_id, 2);
  EXPECT_EQ(s.identifier_field_ids, (std::vector<std::int32_t>{2, 9}));
  EXPECT_FALSE(s.fields[0].required);
  EXPECT_TRUE(s.fields[1].required);

  metadata::IndexAlgorithm bm25{metadata::IndexAlgorithm::Bm25{}};
  EXPECT_FALSE(with_index_specs(kS1, {{"missing", {bm25}}}));
  auto indexed = with_index_specs(kS1, {{"v", {bm25}}, {"missing", {}}});
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->schema_id, 2);
  EXPECT_EQ(indexed->fields[1].indexes.size(), 1u);
  auto cleared = with_index_specs(*indexed, {{"v", {}}});
  EXPECT_TRUE(cleared->fields[1].indexes.empty());
}

}  // namespace
}  // namespace vedirivire::core::manifest::schema
