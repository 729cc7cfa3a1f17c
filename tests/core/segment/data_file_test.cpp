/*
 * Writes small Arrow batches with write_segment_file and checks what comes out in three places:
 * the Parquet file on disk, the fields the call fills on the SegmentIndexBuilder, and the manifest
 * entry derived from that builder. The batch generator computes every value from its arguments, so
 * the expected bounds can be worked out by hand and the same batch can be rebuilt for comparison.
 * The fixture gives each test its own temporary directory, and tests that use several builders
 * tell them apart by location, since the segment id is fixed. The last test skips the file system
 * and feeds a footer from an in-memory Parquet writer straight to footer_column_stats.
 */
#include "core/segment/data_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/segment/data_file_stats.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/sha256.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace vedirivire::core::segment {
namespace {

namespace fs = std::filesystem;
using metadata::ManifestValue;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// id Int64, name Utf8 (one null), ok Boolean, score Float64, raw Binary (not UTF-8),
// fixed FixedSizeBinary(2), pt Struct{x Int32}.
arrow::RecordBatchPtr sample(int64_t first, int rows) {
  // Values depend only on `first` and the row number, so two calls with the same arguments give
  // equal batches; the read-back comparison relies on this.
  arrow::Int64Builder id;
  arrow::StringBuilder name;
  arrow::BooleanBuilder ok;
  arrow::Float64Builder score;
  arrow::BinaryBuilder raw;
  arrow::FixedSizeBinaryBuilder fixed(arrow::fixed_size_binary(2));
  arrow::Int32Builder x;
  for (int i = 0; i < rows; ++i) {
    id.append(first + i);
    // The null sits at row 1, so a batch of fewer than two rows has no null name.
    if (i == 1) {
      name.append_null();
    } else {
      name.append("n" + std::to_string(first + i));
    }
    ok.append(i % 2 == 0);
    score.append(0.5 * static_cast<double>(first + i));
    // The bytes 0xFF and 0xFE never occur in UTF-8, so no row offers a value that could serve as a
    // text bound.
    raw.append(std::string("\xff\xfe", 2));
    fixed.append(std::string_view("ab"));
    // Values fall from 0, so the minimum comes from the last row: five rows give 0, -1, -2, -3,
    // -4.
    x.append(static_cast<int32_t>(-i));
  }
  auto x_field = arrow::field("x", arrow::int32());
  auto pt = arrow::StructArray::make({x_field}, {x.finish()});
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("ok", arrow::boolean()), arrow::field("score", arrow::float64()),
                               arrow::field("raw", arrow::binary()), arrow::field("fixed", arrow::fixed_size_binary(2)),
                               arrow::field("pt", arrow::struct_({x_field}))});
  return arrow::RecordBatch::make(
      schema, {id.finish(), name.finish(), ok.finish(), score.finish(), raw.finish(), fixed.finish(), pt});
}

class DataFileTest : public testing::Test {
 protected:
  base::TempDir tmp = base::TempDir::create("seg-");
  // The id is the same for every builder, so two builders at one local location would write the
  // same seg1.parquet.
  SegmentDescriptor descriptor(std::string location) {
    SegmentDescriptor d;
    d.location = std::move(location);
    d.segment_id = "seg1";
    return d;
  }
};

TEST_F(DataFileTest, LocalFileWithStatisticsChecksumAndProperties) {
  SegmentIndexBuilder b(descriptor("file://" + (tmp.path() / "tbl").string()));
  b.indexed_columns = {"name"};
  // Clears whatever earlier writes in this process left waiting, so that the count checked after
  // the write belongs to this write alone.
  object_store::sync_deferred_entries();
  write_segment_file(b, sample(10, 5));
  // The file's directory entry, and the new directory's own entry in its parent,
  // wait for the sync that precedes the commit naming it.
  EXPECT_EQ(object_store::deferred_entry_directories(), 2u);
  object_store::sync_deferred_entries();
  const fs::path file = tmp.path() / "tbl" / "seg1.parquet";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(b.generated_files.get(), std::vector<std::string>{file.string()});
  EXPECT_EQ(b.data_checksum.get(), base::sha256_hex(bytes_of(file)));
  EXPECT_EQ(b.source_record_count.load(), 5u);

  auto stats = b.column_stats.get();
  // Five rows starting at 10 carry the ids 10 to 14. Row 1 is the null name, so "n11" is missing
  // but both text bounds, "n10" and "n14", survive, and the largest score is 0.5 * 14 = 7.0.
  EXPECT_EQ(stats.at("id").min, ManifestValue::int64(10));
  EXPECT_EQ(stats.at("id").max, ManifestValue::int64(14));
  EXPECT_EQ(stats.at("name").min, ManifestValue::string("n10"));
  EXPECT_EQ(stats.at("name").max, ManifestValue::string("n14"));
  EXPECT_EQ(stats.at("name").null_count, 1);
  EXPECT_EQ(stats.at("ok").min, ManifestValue::boolean(false));
  EXPECT_EQ(stats.at("score").max, ManifestValue::float64(7.0));
  EXPECT_FALSE(stats.at("raw").min);  // not UTF-8
  EXPECT_FALSE(stats.at("fixed").max);
  EXPECT_EQ(stats.at("fixed").null_count, 0);
  // A struct has no entry of its own kind of bound here; its leaf is looked up under the dotted
  // path.
  EXPECT_EQ(stats.at("pt.x").min, ManifestValue::int32(-4));
  EXPECT_FALSE(stats.at("id").vector_stats);

  auto source = std::make_shared<parquet::FileSource>(file.string());
  auto md = source->load_metadata({});
  EXPECT_TRUE(md->key_value("ARROW:schema").has_value());
  for (const auto& chunk : md->row_group(0).columns) {
    ASSERT_TRUE(chunk.meta_data);
    EXPECT_EQ(chunk.meta_data->codec, parquet::CompressionCodec::Uncompressed);
    EXPECT_FALSE(chunk.meta_data->dictionary_page_offset);
    bool bloom = chunk.meta_data->bloom_filter_offset.has_value();
    // An equality of two conditions, so it fails both when "name" lacks its Bloom filter and when
    // a column outside indexed_columns has one.
    EXPECT_EQ(bloom, chunk.meta_data->path_in_schema == std::vector<std::string>{"name"});
  }
  auto back = parquet::read_all(source);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0]->equals(*sample(10, 5)));

  auto entry = b.manifest_entry();
  // The manifest names the file relative to the table location, unlike generated_files, which
  // holds the full path.
  EXPECT_EQ(entry.file_path, "seg1.parquet");
  EXPECT_EQ(entry.file_size_bytes, static_cast<int64_t>(fs::file_size(file)));
  EXPECT_EQ(entry.record_count, 5);
  EXPECT_EQ(entry.file_checksum, b.data_checksum.get());
}

TEST_F(DataFileTest, SecondWriteReplacesEqualKeysAndZeroRowsAddNone) {
  SegmentIndexBuilder b(descriptor((tmp.path() / "t").string()));
  write_segment_file(b, sample(0, 3));
  // Plants an entry for a column the batch does not have. It must outlive the second write, which
  // shows that new statistics are merged into the map and do not replace it whole.
  b.column_stats.with([](auto& m) { m["other"].null_count = 7; });
  write_segment_file(b, sample(100, 2));
  auto stats = b.column_stats.get();
  EXPECT_EQ(stats.at("id").min, ManifestValue::int64(100));
  EXPECT_EQ(stats.at("other").null_count, 7);
  // The count adds up over writes (3 + 2), while the statistics of "id" describe the latest one:
  // the minimum is 100, not 0.
  EXPECT_EQ(b.source_record_count.load(), 5u);

  SegmentIndexBuilder empty(descriptor((tmp.path() / "e").string()));
  // Zero rows still give a file with a checksum; only the statistics stay empty.
  write_segment_file(empty, sample(0, 0));
  EXPECT_TRUE(empty.column_stats.get().empty());
  EXPECT_EQ(empty.source_record_count.load(), 0u);
  EXPECT_TRUE(empty.data_checksum.get().has_value());
  EXPECT_TRUE(fs::exists(tmp.path() / "e" / "seg1.parquet"));
}

TEST_F(DataFileTest, ObjectStoreTablesStageInFreshDirectories) {
  SegmentIndexBuilder a(descriptor("s3://bucket/tbl"));
  // Location and segment id equal those of the first builder, so nothing but a separate staging
  // directory keeps the two files apart.
  SegmentIndexBuilder b(descriptor("s3://bucket/tbl"));
  write_segment_file(a, sample(0, 2));
  write_segment_file(b, sample(0, 2));
  auto pa = fs::path(a.generated_files.get().at(0));
  auto pb = fs::path(b.generated_files.get().at(0));
  EXPECT_EQ(pa.parent_path().parent_path(), fs::temp_directory_path() / "vedirivire_staging");
  EXPECT_NE(pa.parent_path(), pb.parent_path());
  EXPECT_EQ(pa.filename(), "seg1.parquet");
  // The staging directories lie under the system's temporary directory, outside `tmp`, so the
  // fixture would not remove them.
  fs::remove_all(pa.parent_path());
  fs::remove_all(pb.parent_path());
}

TEST_F(DataFileTest, UncreatableDirectoryFailsClearly) {
  // Leaves an empty regular file where the location below needs a directory, so creating
  // "file/sub" must fail whatever rights the process has.
  std::ofstream(tmp.path() / "file");
  SegmentIndexBuilder b(descriptor((tmp.path() / "file" / "sub").string()));
  try {
    write_segment_file(b, sample(0, 1));
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to create local segment directory");
  }
}

// The manifest's bounds must describe every row group, or pruning would skip files
// holding matching rows.
TEST(FooterColumnStats, BoundsCoverEveryRowGroup) {
  arrow::Int64Builder v;
  arrow::StringBuilder s;
  arrow::NumericBuilder<uint32_t> u;
  // Three rows per group split this into {5, 3, 4}, {9, -2, 7} and {1}. Both extremes lie in the
  // middle group, so reading only the first or last group gives wrong bounds.
  const int64_t values[] = {5, 3, 4, 9, -2, 7, 1};
  // Rows 3 to 5 become null, which leaves {m, k, n}, nothing, and {c}. The "z" never reaches the
  // file, so the maximum is "n", and the group without text must not disturb the bounds.
  const char* texts[] = {"m", "k", "n", "z", "b", "q", "c"};
  // 4000000000 does not fit a signed 32-bit integer: its bit pattern reads as -294967296, so a
  // signed comparison would take it for the minimum.
  const uint32_t unsigned_values[] = {1, 2, 3, 4000000000u, 5, 6, 7};
  for (int i = 0; i < 7; ++i) {
    v.append(values[i]);
    if (i >= 3 && i <= 5) {
      s.append_null();  // the second row group holds no text at all
    } else {
      s.append(texts[i]);
    }
    u.append(unsigned_values[i]);
  }
  auto schema = arrow::schema(
      {arrow::field("v", arrow::int64()), arrow::field("s", arrow::utf8()), arrow::field("u", arrow::uint32())});
  auto batch = arrow::RecordBatch::make(schema, {v.finish(), s.finish(), u.finish()});
  parquet::WriterProperties props;
  // Seven rows at three per group make groups of 3, 3 and 1.
  props.max_row_group_rows = 3;
  props.statistics = parquet::StatisticsLevel::Chunk;
  auto out = std::make_shared<parquet::BufferOutputStream>();
  parquet::FileWriter w(out, schema, props);
  w.write(*batch);
  auto footer = w.close();
  ASSERT_EQ(footer.row_groups.size(), 3u);
  auto stats = footer_column_stats(footer);
  EXPECT_EQ(stats.at("v").min, ManifestValue::int64(-2));
  EXPECT_EQ(stats.at("v").max, ManifestValue::int64(9));
  EXPECT_EQ(stats.at("s").min, ManifestValue::string("c"));
  EXPECT_EQ(stats.at("s").max, ManifestValue::string("n"));
  EXPECT_EQ(stats.at("s").null_count, 3);
  // Unsigned values compare as unsigned; the bound keeps its 32-bit pattern.
  EXPECT_EQ(stats.at("u").max, ManifestValue::int32(static_cast<int32_t>(4000000000u)));
  EXPECT_EQ(stats.at("u").min, ManifestValue::int32(1));
}

}  // namespace
}  // namespace vedirivire::core::segment
