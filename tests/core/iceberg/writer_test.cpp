/*
 * Writes Iceberg manifests, delete manifests and manifest lists into memory and checks them, for
 * the most part by reading the bytes back. Data files start from entry(), are wrapped in
 * DataFileWrite and go through write_data_manifests; manifest_entries_from_avro then splits a
 * container into raw records and entry_from_avro turns one into an entry. The schema and spec
 * given to the reader must be those given to the writer, since types, column names and partition
 * fields are resolved through them. Tests share no state, only the helpers and the column ids of
 * mixed_schema.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>

#include "core/iceberg/writer.h"
#include "core/manifest/manager/iceberg_avro.h"
#include "platform/avro/container.h"
#include "platform/avro/value.h"

namespace vedirivire::core::iceberg::writer {
namespace {

// Sets just the path and a row count. The count of 3 matters to ManifestsSplitAtTheSizeLimit,
// whose expected row total is a multiple of it.
metadata::ManifestEntry entry(std::string path) {
  metadata::ManifestEntry e;
  e.file_path = std::move(path);
  e.record_count = 3;
  return e;
}

// Numbers are expected little-endian at their full width, booleans as one byte and text as its
// bare bytes without a length. For example int64 -2 is fe followed by seven ff bytes, and the
// double 2.0 ends in 40 because its exponent byte comes last.
TEST(IcebergWriter, BoundsInSingleValueForm) {
  using V = metadata::ManifestValue;
  struct Case {
    V value;
    // Absent for a null, which has no bound at all; that differs from a bound of zero bytes.
    std::optional<std::string> bytes;
  };
  // The lengths are passed along because several literals contain zero bytes: built from the
  // pointer alone, the string for int32 1 would stop after its first byte.
  std::vector<Case> cases = {
      {V::int32(1), std::string("\x01\x00\x00\x00", 4)},
      {V::int64(-2), std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8)},
      {V::float32(1.0f), std::string("\x00\x00\x80\x3f", 4)},
      {V::float64(2.0), std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8)},
      {V::boolean(true), std::string("\x01", 1)},
      {V::string("héllo"), std::string("héllo")},
      {V::null(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bound_bytes(c.value), c.bytes) << c.value.debug();
}

TEST(IcebergWriter, ManifestsSplitAtTheSizeLimit) {
  std::vector<DataFileWrite> files;
  for (int i = 0; i < 5; ++i) files.push_back({entry("s3://b/t/f" + std::to_string(i)), EntryStatus::Added, 7, 7});
  // One file becomes Existing with a lower sequence number than the others, so that the counts and
  // the minimum below can tell the two kinds of entry apart.
  files[1].status = EntryStatus::Existing;
  files[1].sequence_number = 2;
  // The limit of 8388608 is far above what five small entries take, so they share one manifest.
  auto one = write_data_manifests(files, {}, {}, 8388608);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].added_files, 4u);
  EXPECT_EQ(one[0].existing_files, 1u);
  // Only Added entries count: 4 files of 3 rows give 12, where counting the Existing file too
  // would give 15.
  EXPECT_EQ(one[0].added_rows, 12);
  // The minimum is taken over Existing entries as well: the least of 7, 2, 7, 7 and 7 is 2.
  EXPECT_EQ(one[0].min_sequence_number, 2);

  // A limit every entry crosses: one file per entry, each a complete container.
  auto each = write_data_manifests(files, {}, {}, 1);
  ASSERT_EQ(each.size(), 5u);
  for (std::size_t i = 0; i < each.size(); ++i) {
    // Each manifest is decoded from its own bytes alone, which works only if it carries its own
    // header and schema. Comparing with files[i] also pins that splitting keeps the input order.
    auto raw = manifest::manager::manifest_entries_from_avro(each[i].bytes);
    ASSERT_EQ(raw.size(), 1u);
    auto e = std::get<metadata::ManifestEntry>(manifest::manager::entry_from_avro(raw[0], {}, {}));
    EXPECT_EQ(e.file_path, files[i].entry.file_path);
  }
  // Without files there is nothing to write: the data writer returns an empty vector and the
  // delete writer an empty optional, not a container with no entries.
  EXPECT_TRUE(write_data_manifests({}, {}, {}, 1).empty());
  EXPECT_FALSE(write_delete_manifest({}, {}, {}));
}

TEST(IcebergWriter, PartitionValuesKeepTheirTypeOrFallBackToText) {
  metadata::Schema schema;
  schema.fields.push_back({1, "day", "date", false, {}, {}, {}, {}});
  metadata::PartitionSpec spec;
  // The 1 is the id of the source column in the schema and 1000 the partition field's own id. The
  // name must equal the key used in partition_values, as the value is looked up by it.
  spec.fields.push_back({{}, 1, 1000, "day", "identity"});
  auto with_value = [](::json::Value v) {
    metadata::ManifestEntry e = entry("f");
    e.partition_values["day"] = std::move(v);
    return DataFileWrite{e, EntryStatus::Added, 1, 1};
  };
  // Both values stand for the same day, as 2022-01-08 is 19000 days after 1970-01-01. The text
  // must still come back as text and the number as a number, so neither form is converted to the
  // other on the way.
  for (const auto& v : {::json::Value(19000), ::json::Value("2022-01-08")}) {
    auto m = write_data_manifests({with_value(v)}, spec, schema, 8388608);
    auto raw = manifest::manager::manifest_entries_from_avro(m.at(0).bytes);
    auto e = std::get<metadata::ManifestEntry>(manifest::manager::entry_from_avro(raw.at(0), schema, spec));
    EXPECT_EQ(e.partition_values.at("day"), v);
  }
}

}  // namespace
}  // namespace vedirivire::core::iceberg::writer

namespace vedirivire::core::iceberg::writer {
namespace {

namespace mm = manifest::manager;

// The ids are relied on by number: partition specs name their source column by id, and the
// equality delete lists 1 and 3 for id and name. Column statistics go by name instead. Renumbering
// or renaming a column here therefore changes what several tests mean.
metadata::Schema mixed_schema() {
  metadata::Schema schema;
  schema.fields.push_back({1, "id", "int", true, {}, {}, {}, {}});
  schema.fields.push_back({2, "score", "float", false, {}, {}, {}, {}});
  schema.fields.push_back({3, "name", "string", false, {}, {}, {}, {}});
  schema.fields.push_back({4, "at", "timestamp(microsecond, none)", false, {}, {}, {}, {}});
  schema.fields.push_back({5, "ok", "boolean", false, {}, {}, {}, {}});
  schema.fields.push_back({6, "blob", "binary", false, {}, {}, {}, {}});
  return schema;
}

// Float partition fields and partition names that need escaping in the schema text
// (quotes, backslashes) are written and read back.
TEST(IcebergWriter, FloatPartitionsAndNamesThatNeedEscaping) {
  metadata::Schema schema = mixed_schema();
  metadata::PartitionSpec spec;
  // This field has no id of its own, while the next has 1001; a spec mixing the two must still be
  // written and read.
  spec.fields.push_back({{}, 2, std::nullopt, "score", "identity"});
  spec.fields.push_back({{}, 3, 1001, "na\"me\\x", "identity"});
  std::vector<DataFileWrite> files;
  for (double score : {1.5, -0.25, 3.0}) {
    metadata::ManifestEntry e = entry("s3://b/t/f" + std::to_string(files.size()));
    e.partition_values["score"] = ::json::Value(score);
    e.partition_values["na\"me\\x"] = ::json::Value("v\"1");
    files.push_back({e, EntryStatus::Added, 4, 4});
  }
  // Replaces the 3.0 set in the loop by the integer 3, which must still be written in the float
  // field rather than turn the column into text.
  files[2].entry.partition_values["score"] = ::json::Value(3);  // an integral float value
  auto manifests = write_data_manifests(files, spec, schema, 8388608);
  ASSERT_EQ(manifests.size(), 1u);
  auto raw = mm::manifest_entries_from_avro(manifests[0].bytes);
  ASSERT_EQ(raw.size(), 3u);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto e = std::get<metadata::ManifestEntry>(mm::entry_from_avro(raw[i], schema, spec));
    // Compared as doubles because the third value went in as an integer. Equality can be exact,
    // since 1.5, -0.25 and 3 all fit a float without rounding.
    double want = files[i].entry.partition_values.at("score").as_double();
    EXPECT_EQ(e.partition_values.at("score").as_double(), want);
    EXPECT_EQ(e.partition_values.at("na\"me\\x"), ::json::Value("v\"1"));
  }
  // The schema is stored as plain JSON in the container's header, so the field's type can be
  // searched for in the bytes. It must be a nullable float, not a double or a string.
  EXPECT_NE(manifests[0].bytes.find(R"("name":"score","type":["null","float"])"), std::string::npos);

  metadata::DeleteFile d;
  d.file_path = "s3://b/t/del.avro";
  // Only one of the spec's two partition values is given; a missing one must not keep the manifest
  // from being written.
  d.partition_values["score"] = ::json::Value(1.5);
  auto deletes = write_delete_manifest({{d, EntryStatus::Added, 5, 5, "s3://b/t/f0"}}, spec, schema);
  ASSERT_TRUE(deletes);
}

// Iceberg stores bounds as bare bytes under a column id, so their types come back only through the
// schema. Each column listed in the loop has a type whose bytes can be turned back into the value
// put in.
TEST(IcebergWriter, ColumnBoundsComeBackWithTheirTypes) {
  using V = metadata::ManifestValue;
  metadata::Schema schema = mixed_schema();
  metadata::ManifestEntry e = entry("f");
  // The array holds the least value, the greatest value and the null count, in that order. The
  // value 70000 needs more than 16 bits and -3 needs its sign, so a narrowed bound would show.
  e.column_stats["id"] = {V::int32(-3), V::int32(70000), 0, {}, {}};
  e.column_stats["score"] = {V::float32(0.5f), V::float32(9.75f), 2, {}, {}};
  e.column_stats["name"] = {V::string("alpha"), V::string("zeta"), 1, {}, {}};
  e.column_stats["at"] = {V::int64(1'700'000'000'000'000), V::int64(1'800'000'000'000'000), 0, {}, {}};
  e.column_stats["ok"] = {V::boolean(false), V::boolean(true), 0, {}, {}};
  e.column_stats["blob"] = {V::string("a"), V::string("b"), 0, {}, {}};
  // The schema has no column of this name, hence no id to file its statistics under.
  e.column_stats["gone"] = {V::int32(1), V::int32(2), 0, {}, {}};
  auto m = write_data_manifests({{e, EntryStatus::Added, 1, 1}}, {}, schema, 8388608);
  auto back = std::get<metadata::ManifestEntry>(
      mm::entry_from_avro(mm::manifest_entries_from_avro(m.at(0).bytes).at(0), schema, {}));
  for (const char* name : {"id", "score", "name", "at", "ok"}) {
    // Asserted first because at() on a missing column would throw and hide which name was lost.
    ASSERT_TRUE(back.column_stats.contains(name)) << name;
    EXPECT_EQ(back.column_stats.at(name).min, e.column_stats.at(name).min) << name;
    EXPECT_EQ(back.column_stats.at(name).max, e.column_stats.at(name).max) << name;
    EXPECT_EQ(back.column_stats.at(name).null_count, e.column_stats.at(name).null_count) << name;
  }
  // Binary columns keep their null count but no bounds; unknown columns nothing.
  EXPECT_FALSE(back.column_stats.at("blob").min);
  EXPECT_FALSE(back.column_stats.contains("gone"));
}

// Four deletes of three kinds share one manifest, and each must come back equal to what went in,
// in the same order. No format is set on them: the paths end in .puffin, .avro and .parquet.
TEST(IcebergWriter, DeletionVectorsAndDeleteFormats) {
  metadata::Schema schema = mixed_schema();
  metadata::DeleteFile dv;
  dv.file_path = "s3://b/t/dv.puffin";
  dv.content.kind = metadata::DeleteContent::DeletionVector{"s3://b/t/dv.puffin", 4, 40};
  dv.record_count = 2;
  metadata::DeleteFile dv2 = dv;
  // The first vector's offset and length, 4 and 40, add up to 44, so the second starts where the
  // first ends. Both lie in the same Puffin file, so the offset and the referenced data file are
  // what tell the two entries apart.
  std::get<metadata::DeleteContent::DeletionVector>(dv2.content.kind).content_offset = 44;
  metadata::DeleteFile pos;
  pos.file_path = "s3://b/t/del-pos-1.avro";
  pos.record_count = 1;
  // Written before the table moved to s3://b/t: its rows name the data files there.
  pos.written_root = "s3://old/t";
  metadata::DeleteFile eq;
  eq.file_path = "s3://b/t/eq.parquet";
  // The numbers are column ids, here id and name in mixed_schema.
  eq.content.kind = metadata::DeleteContent::Equality{{1, 3}};
  auto m = write_delete_manifest({{dv, EntryStatus::Added, 3, 3, "s3://b/t/a.parquet"},
                                  {dv2, EntryStatus::Added, 3, 3, "s3://b/t/b.parquet"},
                                  {pos, EntryStatus::Added, 3, 3, "s3://b/t/a.parquet"},
                                  {eq, EntryStatus::Added, 3, 3, std::nullopt}},
                                 {}, schema);
  ASSERT_TRUE(m);
  auto raw = mm::manifest_entries_from_avro(m->bytes);
  ASSERT_EQ(raw.size(), 4u);
  std::vector<mm::ConvertedDelete> back;
  // Records of a delete manifest are taken out as ConvertedDelete, where those of a data manifest
  // are taken out as ManifestEntry.
  for (const auto& r : raw) back.push_back(std::get<mm::ConvertedDelete>(mm::entry_from_avro(r, schema, {})));
  EXPECT_EQ(back[0].file, dv);
  EXPECT_EQ(back[0].referenced_data_file, "s3://b/t/a.parquet");
  EXPECT_EQ(back[1].file, dv2);
  EXPECT_EQ(back[1].referenced_data_file, "s3://b/t/b.parquet");
  EXPECT_EQ(back[2].file, pos);
  EXPECT_EQ(back[2].file.written_root, "s3://old/t");
  EXPECT_EQ(back[3].file, eq);
  // This delete was given no root, so it must not pick up the one of the record before it.
  EXPECT_TRUE(back[3].file.written_root.empty());
  // The search is case-sensitive, so the lowercase extensions in the paths cannot satisfy it.
  for (const char* format : {R"(PUFFIN)", R"(AVRO)", R"(PARQUET)"}) {
    EXPECT_NE(m->bytes.find(format), std::string::npos) << format;
  }
  // A deletion vector that names no data file has no Iceberg form.
  EXPECT_THROW(write_delete_manifest({{dv, EntryStatus::Added, 3, 3, std::nullopt}}, {}, schema), base::Error);
}

// A manifest's partition summaries, one per field of the spec in the spec's order
// (the fields' names sort otherwise): whether a file's value is null or NaN (NaN for
// float fields only), and the least and greatest other value in the single-value
// form of the field's result type (bucket and day give 4-byte ints; text compares by
// its bytes, -0 comes before 0). The list record carries them in that order, and
// ours reads them back so.
TEST(IcebergWriter, ManifestListPartitionSummariesFollowTheSpecOrder) {
  using V = metadata::ManifestValue;
  const metadata::Schema schema = mixed_schema();
  metadata::PartitionSpec spec;
  // Sorted by name the fields would run a_day, b_ok, k_score, m_bucket, z_name, so a writer that
  // walked the values by name would put the summaries in the wrong places.
  spec.fields.push_back({{}, 3, 1000, "z_name", "identity"});
  spec.fields.push_back({{}, 1, 1001, "m_bucket", "bucket[4]"});
  spec.fields.push_back({{}, 4, 1002, "a_day", "day"});
  spec.fields.push_back({{}, 2, 1003, "k_score", "identity"});
  spec.fields.push_back({{}, 5, 1004, "b_ok", "identity"});
  const ::json::Value null;
  // Columns follow the spec: row[i] belongs to spec.fields[i], and the loop below takes the name
  // from there.
  const std::vector<std::vector<::json::Value>> rows = {
      {::json::Value("pear"), ::json::Value(3), ::json::Value(19000), ::json::Value(1.5), ::json::Value(true)},
      {::json::Value("apple"), null, ::json::Value(18990), ::json::Value(std::nan("")), ::json::Value(false)},
      {::json::Value("Zebra"), ::json::Value(1), null, ::json::Value(-0.0), ::json::Value(true)},
  };
  std::vector<DataFileWrite> files;
  for (const auto& row : rows) {
    metadata::ManifestEntry e = entry("s3://b/t/f" + std::to_string(files.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The bucket's null is left out of the values, the day's is given: both are nulls.
      if (!row[i].is_null() || i == 2) e.partition_values[spec.fields[i].name] = row[i];
    }
    files.push_back({e, EntryStatus::Added, 4, 4});
  }
  auto manifests = write_data_manifests(files, spec, schema, 8388608);
  ASSERT_EQ(manifests.size(), 1u);
  auto b = [](V v) { return bound_bytes(v); };
  // Members are: has nulls, has NaN, lower bound, upper bound. Zebra sorts below apple because the
  // byte of Z (0x5a) is less than that of a (0x61). The scores 1.5, NaN and -0.0 give the bounds
  // -0.0 and 1.5 with the NaN flag set, as NaN takes no part in the bounds.
  const std::vector<metadata::PartitionFieldSummary> want = {
      {false, std::nullopt, std::string("Zebra"), std::string("pear")},
      {true, std::nullopt, b(V::int32(1)), b(V::int32(3))},
      {true, std::nullopt, b(V::int32(18990)), b(V::int32(19000))},
      {false, true, b(V::float32(-0.0f)), b(V::float32(1.5f))},
      {false, std::nullopt, b(V::boolean(false)), b(V::boolean(true))},
  };
  EXPECT_EQ(manifests[0].partitions, want);
  DeleteFileWrite deletes;
  deletes.file.file_path = "s3://b/t/d.parquet";
  deletes.file.partition_values = files[0].entry.partition_values;
  auto delete_manifest = write_delete_manifest({deletes}, spec, schema);
  ASSERT_TRUE(delete_manifest);
  EXPECT_EQ(delete_manifest->partitions.size(), spec.fields.size());

  metadata::ManifestListEntry with;
  with.manifest_path = "s3://b/t/_manifest/m0.avro";
  with.partitions = manifests[0].partitions;
  metadata::ManifestListEntry without;
  without.manifest_path = "s3://b/t/_manifest/m1.avro";
  const std::string bytes = write_manifest_list({with, without});
  std::vector<std::vector<std::optional<std::string>>> lowers;
  // The span only views the string, so bytes must stay alive and unchanged while the reader is in
  // use.
  avro::ContainerReader reader(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  while (auto r = reader.next()) {
    const avro::Value& parts = r->field("partitions")->unwrap();
    // The row is added before the null check so that a list entry without summaries still counts;
    // otherwise lowers would have one element and the sizes below would not match.
    lowers.emplace_back();
    if (parts.is_null()) continue;
    for (const avro::Value& p : parts.items()) {
      const avro::Value& v = p.field("lower_bound")->unwrap();
      lowers.back().push_back(v.is_null()
                                  ? std::nullopt
                                  : std::optional<std::string>(std::string(v.as_bytes().begin(), v.as_bytes().end())));
    }
  }
  ASSERT_EQ(lowers.size(), 2u);
  ASSERT_EQ(lowers[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lowers[0][i], want[i].lower_bound) << i;
  EXPECT_TRUE(lowers[1].empty());
  // The same bytes now go through the project's own reader. The raw walk above comes first so that
  // a mistake in order made alike by writer and reader cannot cancel out.
  auto back = mm::manifest_list_from_avro(bytes);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].partitions, want);
  EXPECT_TRUE(back[1].partitions.empty());
}

// A summary's bounds are the least and the greatest value of the manifest's files
// whatever order the files come in: a bound too low (or too high) would make a reader
// pruning by it skip a manifest that holds matching files.
TEST(IcebergWriter, PartitionSummaryBoundsOverUnsortedValues) {
  using V = metadata::ManifestValue;
  const metadata::Schema schema = mixed_schema();
  metadata::PartitionSpec spec;
  spec.fields.push_back({{}, 1, 1000, "id", "identity"});
  spec.fields.push_back({{}, 3, 1001, "name", "identity"});
  // The greatest value is in the second file and the least in the third, for both columns, so
  // taking the first and last file or a single comparison gives wrong bounds.
  const std::vector<std::pair<int, std::string>> values = {{5, "kiwi"}, {9, "pear"}, {2, "apple"}, {7, "fig"}};
  std::vector<DataFileWrite> files;
  for (const auto& [id, name] : values) {
    metadata::ManifestEntry e = entry("s3://b/t/f" + std::to_string(files.size()));
    e.partition_values["id"] = ::json::Value(id);
    e.partition_values["name"] = ::json::Value(name);
    files.push_back({e, EntryStatus::Added, 1, 1});
  }
  auto manifests = write_data_manifests(files, spec, schema, 8388608);
  ASSERT_EQ(manifests.size(), 1u);
  const std::vector<metadata::PartitionFieldSummary> want = {
      {false, std::nullopt, bound_bytes(V::int32(2)), bound_bytes(V::int32(9))},
      {false, std::nullopt, std::string("apple"), std::string("pear")},
  };
  EXPECT_EQ(manifests[0].partitions, want);
}

// A manifest has no summaries when a field has none in its type: a type without a
// primitive single-value form, or values written as text because they do not fit
// the field's type. Nor has an unpartitioned one.
TEST(IcebergWriter, PartitionSummariesAreLeftOutWhereAFieldHasNoSummaryForm) {
  const metadata::Schema schema = mixed_schema();
  struct Case {
    const char* what;
    metadata::PartitionField field;
    ::json::Value value;
    // Tells whether the manifest as a whole has summaries, not just this field.
    bool summarized;
  };
  const std::vector<Case> cases = {
      {"an int field", {{}, 1, 1000, "p", "identity"}, ::json::Value(7), true},
      {"a binary field", {{}, 6, 1000, "p", "identity"}, ::json::Value("ab"), false},
      {"a day given as text", {{}, 4, 1000, "p", "day"}, ::json::Value("2022-01-08"), false},
      {"an unknown transform", {{}, 1, 1000, "p", "zorder"}, ::json::Value(7), false},
  };
  for (const auto& c : cases) {
    metadata::PartitionSpec spec;
    // The name field could be summarized in every case. Getting 0 rather than 1 when the second
    // field cannot be therefore shows that summaries are all or nothing, which keeps their
    // positions in step with the spec.
    spec.fields = {{{}, 3, 1001, "name", "identity"}, c.field};
    metadata::ManifestEntry e = entry("s3://b/t/f");
    e.partition_values["name"] = ::json::Value("x");
    e.partition_values["p"] = c.value;
    auto m = write_data_manifests({{e, EntryStatus::Added, 1, 1}}, spec, schema, 8388608);
    EXPECT_EQ(m.at(0).partitions.size(), c.summarized ? 2u : 0u) << c.what;
  }
  EXPECT_TRUE(write_data_manifests({{entry("s3://b/t/f"), EntryStatus::Added, 1, 1}}, {}, schema, 8388608)
                  .at(0)
                  .partitions.empty());
}

}  // namespace
}  // namespace vedirivire::core::iceberg::writer
