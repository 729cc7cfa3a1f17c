// The reader's options (row groups, projections, selections, batch size), its byte
// sources, and its answers to damaged files.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/parquet/error.h"
#include "test_util.h"

namespace parquet {
namespace {

using testing::V;

// 3 row groups of 100 rows: id 0..299, a struct {a = id * 2, b = "s<id>"}, and a list.
std::vector<uint8_t> three_row_groups(CompressionCodec codec = CompressionCodec::Uncompressed) {
  auto st = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("st", st), arrow::field("l", arrow::list(arrow::int32()))});
  std::vector<V> ids, sts, ls;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(V(static_cast<int64_t>(i)));
    sts.push_back(i % 9 == 4 ? V::null() : V{V(static_cast<int64_t>(i * 2)), V("s" + std::to_string(i))});
    ls.push_back(i % 5 == 0 ? V::seq({}) : V{V(i), V(i + 1)});
  }
  WriterProperties props;
  props.max_row_group_rows = 100;
  props.data_page_row_limit = 30;
  props.compression = codec;
  props.set_bloom_filter("id", 0.05, 100);
  return testing::write(testing::make_batch(schema, {ids, sts, ls}), props);
}

std::vector<int64_t> ids_of(RecordBatchReader& r, int col = 0) {
  std::vector<int64_t> out;
  while (auto b = r.next()) {
    arrow::Int64Array a(b->column(col)->data());
    for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.value(i));
  }
  return out;
}

TEST(Reader, RowSelectionSpansRowGroupsInListOrder) {
  auto file = three_row_groups();
  auto source = std::make_shared<InMemorySource>(file);
  // Row groups listed 2, 0: selection rows 0..99 are group 2, 100..199 group 0.
  RowSelection sel({RowSelector::skip_rows(95), RowSelector::select(10), RowSelector::skip_rows(80), RowSelector::select(3)});
  auto reader = RecordBatchReaderBuilder::open(source).with_row_groups({2, 0}).with_row_selection(sel).with_batch_size(4).build();
  std::vector<int64_t> want = {295, 296, 297, 298, 299, 0, 1, 2, 3, 4, 85, 86, 87};
  EXPECT_EQ(ids_of(*reader), want);
}

TEST(Reader, SelectionAppliesToNestedColumnsAndSkipsUnselectedGroups) {
  auto file = three_row_groups();
  auto source = std::make_shared<InMemorySource>(file);
  auto sel = RowSelection::from_ranges({{3, 6}, {250, 252}}, 300);
  auto reader = RecordBatchReaderBuilder::open(source).with_row_selection(sel).build();
  std::vector<std::string> st, l;
  int batches = 0;
  while (auto b = reader->next()) {
    ++batches;
    for (int64_t i = 0; i < b->num_rows(); ++i) {
      st.push_back(b->column(1)->slice(i, 1)->to_string());
      l.push_back(b->column(2)->slice(i, 1)->to_string());
    }
  }
  EXPECT_EQ(batches, 1);  // rows of groups 0 and 2 fill one batch; group 1 is skipped
  auto all = testing::read(file, 1000);
  auto full_st = testing::rows_of(all, 1), full_l = testing::rows_of(all, 2);
  std::vector<std::string> want_st = {full_st[3], full_st[4], full_st[5], full_st[250], full_st[251]};
  std::vector<std::string> want_l = {full_l[3], full_l[4], full_l[5], full_l[250], full_l[251]};
  EXPECT_EQ(st, want_st);
  EXPECT_EQ(l, want_l);
}

// Flat columns keep a selection's rows while their pages are decoded (pages without
// a selected row are not decoded at all): every physical type, with and without
// nulls, PLAIN and dictionary pages, compressed or not, read whole or by the pages
// the offset index names, must give the rows a full read gives at those positions.
TEST(Reader, SelectedRowsOfFlatColumnsAreTheFullReadsRows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("n32", arrow::int32()),
                               arrow::field("txt", arrow::utf8()), arrow::field("word", arrow::utf8(), false),
                               arrow::field("f", arrow::float64()), arrow::field("b", arrow::boolean()),
                               arrow::field("d", arrow::decimal128(20, 2))});
  std::vector<std::vector<V>> cols(7);
  for (int i = 0; i < 1000; ++i) {
    cols[0].push_back(V(static_cast<int64_t>(i)));
    cols[1].push_back(i % 7 == 3 ? V::null() : V(i * 3));
    cols[2].push_back(i % 5 == 1 ? V::null() : V(std::string(static_cast<size_t>(i % 13), 'x') + std::to_string(i)));
    cols[3].push_back(V(std::string("w") + std::to_string(i % 4)));  // few values: dictionary pages
    cols[4].push_back(i % 11 == 0 ? V::null() : V(i * 0.5));
    cols[5].push_back(i % 3 == 0 ? V::null() : V(i % 2));
    cols[6].push_back(i % 9 == 0 ? V::null() : V(static_cast<int64_t>(i) * 101));
  }
  auto batch = testing::make_batch(schema, cols);
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // [from, to) of the 1000 rows
  };
  const std::vector<Case> cases = {
      {"one row", {{517, 518}}},
      {"scattered rows", {{0, 1}, {33, 34}, {34, 35}, {250, 251}, {499, 500}, {500, 501}, {998, 1000}}},
      {"whole pages and parts", {{0, 120}, {300, 301}, {350, 700}}},
      {"all but the edges", {{1, 999}}},
  };
  for (CompressionCodec codec : {CompressionCodec::Uncompressed, CompressionCodec::Snappy}) {
    for (bool dictionary : {false, true}) {
      WriterProperties props;
      props.compression = codec;
      props.dictionary = dictionary;
      props.max_row_group_rows = 400;
      props.data_page_row_limit = 37;
      auto file = testing::write(batch, props);
      auto full = testing::read(file, 2000);
      for (bool page_index : {false, true}) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(c.name) + (page_index ? ", page index" : "") + (dictionary ? ", dictionary" : "") +
                       (codec == CompressionCodec::Snappy ? ", snappy" : ""));
          auto source = std::make_shared<InMemorySource>(file);
          auto md = source->load_metadata({.load_page_index = page_index});
          auto reader = RecordBatchReaderBuilder(source, ArrowReaderMetadata::load(md))
                            .with_row_selection(RowSelection::from_ranges(c.ranges, 1000))
                            .with_batch_size(64)
                            .build();
          std::vector<arrow::RecordBatchPtr> got;
          while (auto b = reader->next()) got.push_back(b);
          for (int col = 0; col < schema->num_fields(); ++col) {
            auto all = testing::rows_of(full, col);
            std::vector<std::string> want;
            for (auto [from, to] : c.ranges)
              for (int64_t r = from; r < to; ++r) want.push_back(all[static_cast<size_t>(r)]);
            EXPECT_EQ(testing::rows_of(got, col), want) << schema->field(col)->name();
          }
        }
      }
    }
  }
}

// Nested and repeated columns under a selection, read by the pages the offset index
// names (the rows of a page are found from the selection's ranges, never from a mask
// of the whole row group) or whole: the rows a full read gives at those positions, and
// with the page index a point read of a large row group skips the pages it does not
// need.
TEST(Reader, SelectedRowsOfNestedColumnsAreTheFullReadsRows) {
  auto st = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("l", arrow::list(arrow::int32())),
                               arrow::field("v", arrow::fixed_size_list(arrow::float32(), 3)), arrow::field("st", st)});
  std::vector<std::vector<V>> cols(4);
  for (int i = 0; i < 3000; ++i) {
    cols[0].push_back(V(static_cast<int64_t>(i)));
    cols[1].push_back(i % 7 == 0 ? V::seq({}) : i % 11 == 0 ? V::null() : V{V(i), V(i + 1), V(-i)});
    cols[2].push_back(i % 13 == 5 ? V::null() : V{V(i * 0.5), V(i * 0.25), V(-1.0 * i)});
    cols[3].push_back(i % 9 == 4 ? V::null() : V{V(static_cast<int64_t>(i * 2)), V("s" + std::to_string(i))});
  }
  WriterProperties props;
  props.max_row_group_rows = 2500;
  props.data_page_row_limit = 50;
  auto file = testing::write(testing::make_batch(schema, cols), props);
  auto full = testing::read(file, 4000);
  const std::vector<std::vector<std::pair<int64_t, int64_t>>> cases = {
      {{1234, 1235}},                                          // one row
      {{0, 1}, {49, 51}, {1999, 2000}, {2499, 2501}, {2999, 3000}},  // page and group edges
      {{10, 400}, {2400, 2600}},                               // runs over many pages and both groups
  };
  for (bool page_index : {false, true}) {
    for (const auto& ranges : cases) {
      SCOPED_TRACE(std::to_string(ranges.size()) + " ranges from row " + std::to_string(ranges[0].first) +
                   (page_index ? ", page index" : ""));
      auto source = std::make_shared<InMemorySource>(file);
      auto md = source->load_metadata({.load_page_index = page_index});
      const auto skipped = pages_skipped_total();
      auto reader = RecordBatchReaderBuilder(source, ArrowReaderMetadata::load(md))
                        .with_row_selection(RowSelection::from_ranges(ranges, 3000))
                        .build();
      std::vector<arrow::RecordBatchPtr> got;
      while (auto b = reader->next()) got.push_back(b);
      for (int col = 0; col < schema->num_fields(); ++col) {
        auto all = testing::rows_of(full, col);
        std::vector<std::string> want;
        for (auto [from, to] : ranges) {
          for (int64_t r = from; r < to; ++r) want.push_back(all[static_cast<size_t>(r)]);
        }
        EXPECT_EQ(testing::rows_of(got, col), want) << schema->field(col)->name();
      }
      if (page_index && ranges.size() == 1) {
        EXPECT_GT(pages_skipped_total(), skipped);
      }
    }
  }
}

// A page index whose pages are out of order is not trusted: the chunk is read whole
// and the selected rows are still the full read's; a sound one is marked as checked
// when loaded, so reads look its pages up by row.
TEST(Reader, PagesOfAnOffsetIndexOutOfOrderAreNotTrusted) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("txt", arrow::utf8())});
  std::vector<std::vector<V>> cols(2);
  for (int i = 0; i < 600; ++i) {
    cols[0].push_back(V(static_cast<int64_t>(i)));
    cols[1].push_back(V("t" + std::to_string(i * 7)));
  }
  WriterProperties props;
  props.max_row_group_rows = 600;
  props.data_page_row_limit = 40;
  auto file = testing::write(testing::make_batch(schema, cols), props);
  const auto full = testing::read(file, 1000);
  auto sound = load_page_index(*std::make_shared<InMemorySource>(file), InMemorySource(file).load_metadata({}));
  ASSERT_TRUE(sound->offset_index(0, 0) && sound->offset_index(0, 1));
  EXPECT_TRUE(sound->offset_index(0, 0)->fits_chunk);
  // Pages 2 and 3 of column 0 swapped, in place: the same bytes, reordered.
  const ColumnChunk& chunk = sound->row_group(0).columns[0];
  OffsetIndex swapped = *sound->offset_index(0, 0);
  ASSERT_GT(swapped.page_locations.size(), 4u);
  std::swap(swapped.page_locations[2], swapped.page_locations[3]);
  std::vector<uint8_t> encoded;
  write_offset_index(swapped, encoded);
  ASSERT_EQ(encoded.size(), static_cast<size_t>(*chunk.offset_index_length));
  std::copy(encoded.begin(), encoded.end(), file.begin() + *chunk.offset_index_offset);
  auto source = std::make_shared<InMemorySource>(file);
  auto md = source->load_metadata({.load_page_index = true});
  ASSERT_TRUE(md->offset_index(0, 0));
  EXPECT_FALSE(md->offset_index(0, 0)->fits_chunk);
  EXPECT_TRUE(md->offset_index(0, 1)->fits_chunk);
  const std::vector<std::pair<int64_t, int64_t>> ranges = {{5, 6}, {85, 130}, {599, 600}};
  auto reader = RecordBatchReaderBuilder(source, ArrowReaderMetadata::load(md))
                    .with_row_selection(RowSelection::from_ranges(ranges, 600))
                    .build();
  std::vector<arrow::RecordBatchPtr> got;
  while (auto b = reader->next()) got.push_back(b);
  for (int col = 0; col < 2; ++col) {
    auto all = testing::rows_of(full, col);
    std::vector<std::string> want;
    for (auto [from, to] : ranges) {
      for (int64_t r = from; r < to; ++r) want.push_back(all[static_cast<size_t>(r)]);
    }
    EXPECT_EQ(testing::rows_of(got, col), want) << schema->field(col)->name();
  }
}

TEST(Reader, ProjectionsByRootsAndLeaves) {
  auto file = three_row_groups();
  auto source = std::make_shared<InMemorySource>(file);
  auto builder = RecordBatchReaderBuilder::open(source);
  // Leaves: id=0, st.a=1, st.b=2, l.list.element=3.
  ASSERT_EQ(builder.parquet_schema().num_columns(), 4);
  auto roots = builder.with_projection(ProjectionMask::roots(builder.parquet_schema(), {2})).build();
  auto b = roots->next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->schema()->field_names(), std::vector<std::string>{"l"});

  auto builder2 = RecordBatchReaderBuilder::open(source);
  auto leaves = builder2.with_projection(ProjectionMask::leaves(builder2.parquet_schema(), {2, 0})).build();
  b = leaves->next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->schema()->to_string(), arrow::schema({arrow::field("id", arrow::int64()),
                                                     arrow::field("st", arrow::struct_({arrow::field("b", arrow::utf8())}))})
                                          ->to_string());
  EXPECT_EQ(b->column(1)->slice(7, 1)->to_string(), "[{b: s7}]");

  // No columns at all still yields the selected row counts.
  auto builder3 = RecordBatchReaderBuilder::open(source);
  auto none = builder3.with_projection(ProjectionMask::leaves(builder3.parquet_schema(), {})).with_batch_size(64).build();
  int64_t rows = 0;
  while (auto nb = none->next()) {
    EXPECT_EQ(nb->num_columns(), 0);
    rows += nb->num_rows();
  }
  EXPECT_EQ(rows, 300);
  EXPECT_THROW(ProjectionMask::roots(builder3.parquet_schema(), {3}), base::Error);
}

TEST(Reader, RowGroupPruningByStatistics) {
  auto file = three_row_groups();
  InMemorySource source(file);
  auto md = source.load_metadata({});
  auto groups = prune_row_groups(*md, 0, [](const TypedStatistics& s) { return std::get<int64_t>(*s.max) >= 150; });
  EXPECT_EQ(groups, (std::vector<int>{1, 2}));
}

TEST(Reader, FileSourceReadsWhatFileWriterWrote) {
  char path[] = "/tmp/zv_parquet_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto batch = testing::make_batch(arrow::schema({arrow::field("x", arrow::int32())}), {{V(1), V::null(), V(3)}});
  {
    FileWriter w(std::make_shared<FileOutputStream>(path), batch->schema());
    w.write(*batch);
    w.close();
  }
  auto back = read_all(std::make_shared<FileSource>(path));
  std::remove(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0]->column(0)->equals(*batch->column(0)));
  EXPECT_THROW(FileSource("/nonexistent/zv.parquet"), base::Error);
}

// Reads everything a damaged file offers; it may succeed or fail, but only with a report.
void read_damaged(const std::vector<uint8_t>& bytes) {
  try {
    auto source = std::make_shared<InMemorySource>(bytes);
    auto reader = RecordBatchReaderBuilder::open(source).build();
    while (auto b = reader->next()) {
    }
  } catch (const base::Error&) {
  }
  try {
    auto source = std::make_shared<InMemorySource>(bytes);
    auto md = source->load_metadata({.load_page_index = true});
    for (int g = 0; g < md->num_row_groups(); ++g) read_bloom_filter(*source, *md->row_group(g).columns[0].meta_data);
    auto reader = RecordBatchReaderBuilder(source, ArrowReaderMetadata::load(md))
                      .with_row_selection(RowSelection({RowSelector::skip_rows(50), RowSelector::select(120)}))
                      .build();
    while (auto b = reader->next()) {
    }
  } catch (const base::Error&) {
  }
}

TEST(Reader, TruncatedFilesFailWithReasons) {
  auto file = three_row_groups();
  for (size_t cut : {size_t{0}, size_t{4}, size_t{11}, file.size() / 2, file.size() - 9, file.size() - 1}) {
    std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
    try {
      auto reader = RecordBatchReaderBuilder::open(std::make_shared<InMemorySource>(part)).build();
      while (reader->next()) {
      }
      ADD_FAILURE() << "truncated at " << cut << " read without error";
    } catch (const base::Error& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  // Not Parquet at all.
  std::vector<uint8_t> text(100, 'x');
  try {
    RecordBatchReaderBuilder::open(std::make_shared<InMemorySource>(text));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.chain().back()).find("magic"), std::string::npos) << e.what();
  }
}

TEST(Reader, CorruptBytesNeverCrash) {
  std::mt19937 rng(5);
  for (CompressionCodec codec : {CompressionCodec::Uncompressed, CompressionCodec::Snappy, CompressionCodec::Zstd, CompressionCodec::Gzip}) {
    auto file = three_row_groups(codec);
    for (int i = 0; i < 150; ++i) {
      auto bad = file;
      for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      read_damaged(bad);
    }
  }
}

TEST(Reader, HostileChunkOffsetsAreRefused) {
  auto file = three_row_groups();
  InMemorySource source(file);
  FileMetaData md = source.load_metadata({})->file();
  md.row_groups[0].columns[0].meta_data->total_compressed_size = int64_t{1} << 40;
  std::vector<uint8_t> footer;
  write_file_metadata(md, footer);
  uint32_t old_len;
  std::memcpy(&old_len, file.data() + file.size() - 8, 4);
  std::vector<uint8_t> bytes(file.begin(), file.end() - 8 - static_cast<ptrdiff_t>(old_len));
  bytes.insert(bytes.end(), footer.begin(), footer.end());
  uint32_t len = static_cast<uint32_t>(footer.size());
  bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
  bytes.insert(bytes.end(), {'P', 'A', 'R', '1'});
  try {
    RecordBatchReaderBuilder::open(std::make_shared<InMemorySource>(bytes));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_NE(e.find<ParquetError>(), nullptr);
    EXPECT_NE(std::string(e.chain().back()).find("outside the file"), std::string::npos) << e.chain().back();
  }
}

}  // namespace
}  // namespace parquet
