#include "core/manifest/schema/constructors.h"

#include <chrono>

#include <gtest/gtest.h>

#include "schema_fields.h"

namespace vedirivire::core::manifest::schema {
namespace {

using metadata::Schema;
using metadata::SchemaField;

Schema schema_with_ids(std::vector<std::int32_t> ids) {
  Schema s;
  for (auto id : ids) s.fields.push_back(fld(id, "c" + std::to_string(id), "long"));
  return s;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ManifestConstructors, NewManifestIsEmptyAndStamped) {
  auto before = now_ms();
  auto m = new_manifest(0, {}, std::nullopt);
  auto after = now_ms();
  EXPECT_GE(m.timestamp_ms, before);
  EXPECT_LE(m.timestamp_ms, after);
  EXPECT_EQ(m.format_version, 2);
  EXPECT_EQ(m.partition_spec, metadata::PartitionSpec{});
  EXPECT_TRUE(m.schemas.empty() && m.partition_specs.empty() && m.sort_orders.empty() && m.delete_files.empty() &&
              m.properties.empty());
  EXPECT_FALSE(m.prev_version);
  EXPECT_FALSE(m.manifest_list_path);
  EXPECT_EQ(m.last_column_id, 0);
}

TEST(ManifestConstructors, WithSchemasTakesTheLargestTopLevelId) {
  struct Case {
    std::vector<std::vector<std::int32_t>> schemas;
    std::int32_t expected;
  };
  const Case cases[] = {{{{1, 2, 3}, {1, 2, 5}}, 5}, {{{7, 3}}, 7}, {{{}, {}}, 0}, {{}, 0}, {{{-5, -9}}, -5}};
  for (const auto& c : cases) {
    std::vector<Schema> schemas;
    for (const auto& ids : c.schemas) schemas.push_back(schema_with_ids(ids));
    EXPECT_EQ(manifest_with_schemas(1, {}, 0, schemas, 1, {}).last_column_id, c.expected);
  }
  // Nested ids do not count.
  Schema nested = schema_with_ids({2});
  nested.fields[0].fields.push_back(fld(40, "inner", "long"));
  EXPECT_EQ(manifest_with_schemas(1, {}, 0, {nested}, 1, {}).last_column_id, 2);
}

TEST(ManifestConstructors, WithSchemasUsesTheSpecAsTheOnlySpec) {
  metadata::PartitionSpec spec;
  spec.spec_id = 4;
  auto m = manifest_with_schemas(8, std::vector<metadata::ManifestEntry>(1), 7, {schema_with_ids({1})}, 3, spec);
  EXPECT_EQ(m.version, 8u);
  EXPECT_EQ(m.prev_version, 7u);
  EXPECT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.current_schema_id, 3);
  EXPECT_EQ(m.default_spec_id, 4);
  EXPECT_EQ(m.partition_specs, std::vector<metadata::PartitionSpec>{spec});
  EXPECT_EQ(m.partition_spec, spec);
  EXPECT_TRUE(m.sort_orders.empty());
  EXPECT_EQ(m.default_sort_order_id, 0);
}

}  // namespace
}  // namespace vedirivire::core::manifest::schema
