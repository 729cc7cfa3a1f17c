// Arrow batches written and read back: every type, every codec, statistics, bloom
// filters, metadata and page layout.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/parquet/statistics.h"
#include "test_util.h"

namespace parquet {
namespace {

using testing::V;

// Builds a 50-row batch holding one column for each field below, with the values chosen from the
// field's type id. The round-trip tests compare what they read back against it, so its contents
// must stay deterministic.
arrow::RecordBatchPtr all_types_batch() {
  using namespace arrow;
  // The i64 field is the one declared non-nullable, so it gets a value in each row while the
  // others also carry nulls. A type added here needs a case in the switch below.
  FieldVector fields = {
      field("bool", boolean()),
      field("i8", int8()),
      field("i16", int16()),
      field("i32", int32()),
      field("i64", int64(), false),
      field("u8", uint8()),
      field("u16", uint16()),
      field("u32", uint32()),
      field("u64", uint64()),
      field("f16", float16()),
      field("f32", float32()),
      field("f64", float64()),
      field("d32", decimal32(9, 2)),
      field("d64", decimal64(18, 3)),
      field("d128", decimal128(38, 4)),
      field("d128_small", decimal128(5, 1)),
      field("d256", decimal256(50, 5)),
      field("date32", date32()),
      field("date64", date64()),
      field("t32s", time32(arrow::TimeUnit::Second)),
      field("t32ms", time32(arrow::TimeUnit::Millisecond)),
      field("t64us", time64(arrow::TimeUnit::Microsecond)),
      field("t64ns", time64(arrow::TimeUnit::Nanosecond)),
      field("ts_s", timestamp(arrow::TimeUnit::Second)),
      field("ts_ms_utc", timestamp(arrow::TimeUnit::Millisecond, "UTC")),
      field("ts_us_ny", timestamp(arrow::TimeUnit::Microsecond, "America/New_York")),
      field("ts_ns", timestamp(arrow::TimeUnit::Nanosecond)),
      field("dur", duration(arrow::TimeUnit::Millisecond)),
      field("str", utf8()),
      field("lstr", large_utf8()),
      field("bin", binary()),
      field("lbin", large_binary()),
      field("fsb", fixed_size_binary(3)),
      field("list_u32", list(uint32())),
  };
  std::vector<std::vector<V>> cols;
  for (const auto& f : fields) {
    std::vector<V> c;
    const auto id = f->type()->id();
    for (int r = 0; r < 50; ++r) {
      // Nullable columns are null at rows 3, 10, 17 and so on up to 45, seven nulls in all. Row 1
      // stays non-null, which a later test relies on when it reads value(1).
      bool null = f->nullable() && r % 7 == 3;
      if (null) {
        c.push_back(V::null());
        continue;
      }
      // Gives distinct values within -50..50 in scattered order: row 0 gives -50, row 1 gives 37 -
      // 50 = -13, row 2 gives 24, row 3 gives 111 % 101 - 50 = -40. The range is small enough for
      // int8 and has both signs.
      int64_t x = (r * 37) % 101 - 50;
      switch (id) {
        case arrow::Type::Boolean: c.push_back(V(r % 3 == 0 ? 1 : 0)); break;
        case arrow::Type::Int8:
        case arrow::Type::Int16:
        case arrow::Type::Int32:
        case arrow::Type::Int64:
        case arrow::Type::Decimal32:
        case arrow::Type::Decimal64:
        case arrow::Type::Decimal128:
        // Only Int64 is scaled, which takes it past 32 bits: row 0 becomes -50 * 1000000007 =
        // -50000000350. The narrower integers and the decimals share the small x.
        case arrow::Type::Decimal256: c.push_back(V(x * (id == arrow::Type::Int64 ? 1000000007 : 1))); break;
        case arrow::Type::UInt8:
        case arrow::Type::UInt16:
        // Stays at or below 49 * 3 = 147, so it fits a uint8 but passes 127, where a signed
        // reading of the byte would turn negative.
        case arrow::Type::Float16: c.push_back(V(static_cast<int64_t>(r * 3))); break;
        // Above INT32_MAX in all rows, so the values come back right only if the 32 bits are read
        // as unsigned.
        case arrow::Type::UInt32: c.push_back(V(static_cast<int64_t>(4000000000LL - r))); break;
        // Negative int64 values stand for the top of the uint64 range: -1 in row 0 has the bits of
        // 18446744073709551615.
        case arrow::Type::UInt64: c.push_back(V(static_cast<int64_t>(-1 - r))); break;
        case arrow::Type::Float32:
        case arrow::Type::Float64: c.push_back(V(static_cast<double>(x) / 4)); break;
        case arrow::Type::Date32:
        // At most 49000, so for a time column in seconds the value stays within one day of 86400
        // seconds.
        case arrow::Type::Time32: c.push_back(V(static_cast<int64_t>(r * 1000))); break;
        // Whole days in milliseconds, starting ten days before the epoch, so the column has
        // negative dates as well. Date64 values are kept on day boundaries here because Parquet's
        // date type counts days.
        case arrow::Type::Date64: c.push_back(V(static_cast<int64_t>((r - 10) * 86400000LL))); break;
        case arrow::Type::Time64:
        case arrow::Type::Timestamp:
        // Passes 32 bits once x is 18 or more away from zero: 18 * 123456789 = 2222222202, above
        // INT32_MAX.
        case arrow::Type::Duration: c.push_back(V(static_cast<int64_t>(x * 123456789LL))); break;
        case arrow::Type::Utf8:
        case arrow::Type::LargeUtf8:
        case arrow::Type::Binary:
        // Empty strings on multiples of five sit beside nulls, so the two must stay distinct. The
        // other rows repeat at most 13 texts, for instance "value-6" in rows 6 and 19, which gives
        // a dictionary something to share.
        case arrow::Type::LargeBinary: c.push_back(V(r % 5 == 0 ? std::string() : "value-" + std::to_string(r % 13))); break;
        // Must be exactly three bytes long to match fixed_size_binary(3).
        case arrow::Type::FixedSizeBinary: c.push_back(V(std::string("ab") + static_cast<char>('a' + r % 26))); break;
        // Covers the three states of a list column: null from the check above, empty on multiples
        // of four, and otherwise two items, the second being the largest uint32.
        case arrow::Type::List: c.push_back(r % 4 == 0 ? V::seq({}) : V{V(static_cast<int64_t>(r)), V(static_cast<int64_t>(4294967295LL))}); break;
        // A type without a case adds no value, which would leave its column shorter than 50
        // entries.
        default: break;
      }
    }
    cols.push_back(std::move(c));
  }
  return testing::make_batch(schema(fields, {{"owner", "tests"}}), cols);
}

// Writes the same batch once for each pairing of codec and dictionary setting, then compares
// schema and columns with the input. The trace names the pairing, since a failure inside the loops
// would otherwise not show which one broke.
TEST(RoundTrip, EveryTypeThroughEveryCodec) {
  auto batch = all_types_batch();
  for (CompressionCodec codec : {CompressionCodec::Uncompressed, CompressionCodec::Snappy, CompressionCodec::Gzip,
                                 CompressionCodec::Zstd, CompressionCodec::Lz4Raw, CompressionCodec::Brotli, CompressionCodec::Lz4}) {
    for (bool dictionary : {false, true}) {
      SCOPED_TRACE(std::string(codec_name(codec)) + (dictionary ? " dictionary" : " plain"));
      WriterProperties props;
      props.compression = codec;
      props.dictionary = dictionary;
      // With 50 rows and 16 to a page, a column needs at least four pages, so values, nulls and
      // lists must be joined again across page boundaries.
      props.data_page_row_limit = 16;  // several pages per chunk
      auto back = testing::read(testing::write(batch, props));
      // An assert rather than an expect, because back[0] is used right after it.
      ASSERT_EQ(back.size(), 1u);
      EXPECT_TRUE(back[0]->schema()->equals(*batch->schema(), true)) << back[0]->schema()->to_string();
      for (int c = 0; c < batch->num_columns(); ++c)
        EXPECT_TRUE(back[0]->column(c)->equals(*batch->column(c))) << batch->schema()->field(c)->name() << ": "
                                                                   << back[0]->column(c)->to_string();
    }
  }
}

// Without the stored Arrow schema the reader can rely only on the Parquet types, and the
// expectations pin down what is lost. Large strings return as Utf8, decimal64 widens to
// decimal128, and a named time zone becomes UTC, because Parquet records only whether a timestamp
// is adjusted to UTC.
TEST(RoundTrip, WithoutStoredArrowSchemaTypesFollowParquet) {
  auto batch = all_types_batch();
  WriterProperties props;
  props.store_arrow_schema = false;
  auto back = testing::read(testing::write(batch, props));
  const auto& s = *back[0]->schema();
  EXPECT_EQ(s.field_by_name("lstr")->type()->id(), arrow::Type::Utf8);
  EXPECT_EQ(s.field_by_name("u32")->type()->id(), arrow::Type::UInt32);
  EXPECT_EQ(s.field_by_name("d64")->type()->id(), arrow::Type::Decimal128);
  EXPECT_EQ(s.field_by_name("ts_us_ny")->type()->timezone(), "UTC");
  EXPECT_EQ(s.field_by_name("ts_ns")->type()->timezone(), std::nullopt);
  // Parquet's time type has no unit of seconds, so the column is written in milliseconds, the
  // coarsest unit there is.
  EXPECT_EQ(s.field_by_name("t32s")->type()->unit(), arrow::TimeUnit::Millisecond);
  // Values survive even where the type changes.
  int c = batch->schema()->field_index("t32s");
  // Row 1 holds 1000 seconds and must read back as 1000000 milliseconds.
  EXPECT_EQ(arrow::Int32Array(back[0]->column(c)->data()).value(1), arrow::Int32Array(batch->column(c)->data()).value(1) * 1000);
  EXPECT_EQ(testing::rows_of(back, batch->schema()->field_index("str")), testing::rows_of({batch}, batch->schema()->field_index("str")));
}

// Checks three independent ways of cutting the same 2500 rows: row groups and pages on writing,
// and batch size on reading. None of them may follow the boundaries of the batches handed to the
// writer.
TEST(RoundTrip, RowGroupsPagesAndBatchesSplitWhereAsked) {
  auto schema = arrow::schema({arrow::field("x", arrow::int64()), arrow::field("s", arrow::utf8())});
  std::vector<V> xs, ss;
  for (int i = 0; i < 2500; ++i) {
    xs.push_back(i % 11 == 0 ? V::null() : V(static_cast<int64_t>(i)));
    ss.push_back(V("s" + std::to_string(i % 50)));
  }
  auto batch = testing::make_batch(schema, {xs, ss});
  WriterProperties props;
  // Splits the rows into groups of 1000, 1000 and 500. The input is cut at row 700, so the first
  // group must take 700 rows from one batch and 300 from the next.
  props.max_row_group_rows = 1000;
  props.data_page_size_limit = 512;
  // Plain pages hold the full 8-byte integers. The first group has 909 non-null values, about 7272
  // bytes, which at 512 bytes a page is far more than the three pages tested below; dictionary
  // indexes would be much smaller.
  props.dictionary = false;
  auto file = testing::write({batch->slice(0, 700), batch->slice(700)}, props);
  auto source = std::make_shared<InMemorySource>(file);
  // The footer is loaded without the page index, which is then read from the source in a second
  // step. The offset index used below depends on this call.
  auto md = load_page_index(*source, source->load_metadata({}));
  ASSERT_EQ(md->num_row_groups(), 3);
  EXPECT_EQ(md->row_group(0).num_rows, 1000);
  EXPECT_EQ(md->row_group(2).num_rows, 500);
  const auto& oi = md->offset_index(0, 0);
  ASSERT_TRUE(oi);
  EXPECT_GT(oi->page_locations.size(), 3u);
  EXPECT_EQ(oi->page_locations[0].first_row_index, 0);
  auto back = testing::read(file, 300);
  ASSERT_EQ(back.size(), 9u);  // batches span row groups: 8 of 300 rows, then 100
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i]->num_rows(), i + 1 < back.size() ? 300 : 100);
  EXPECT_EQ(testing::rows_of(back, 0), testing::rows_of({batch}, 0));
  EXPECT_EQ(testing::rows_of(back, 1), testing::rows_of({batch}, 1));
}

// Runs the same write twice, with 3 distinct texts and then with 3000, and expects a dictionary
// only for the first. The values must survive in both cases.
TEST(RoundTrip, DictionaryFallsBackToPlainPastItsLimit) {
  auto schema = arrow::schema({arrow::field("s", arrow::utf8())});
  std::vector<V> few, many;
  for (int i = 0; i < 3000; ++i) {
    few.push_back(V("k" + std::to_string(i % 3)));
    many.push_back(V("unique-value-" + std::to_string(i)));
  }
  WriterProperties props;
  // Three two-character keys need only a few bytes, while 3000 texts of at least 14 characters
  // come to more than 42000 bytes and exceed the limit many times over.
  props.dictionary_page_size_limit = 4096;
  for (auto* rows : {&few, &many}) {
    auto batch = testing::make_batch(schema, {*rows});
    auto file = testing::write(batch, props);
    auto md = InMemorySource(file).load_metadata({});
    const auto& cm = *md->row_group(0).columns[0].meta_data;
    // An absent offset means the chunk has no dictionary page at all, so this also rules out a
    // chunk that begins with a dictionary and turns to plain values partway.
    bool dict = cm.dictionary_page_offset.has_value();
    EXPECT_EQ(dict, rows == &few);
    EXPECT_EQ(testing::rows_of(testing::read(file), 0), testing::rows_of({batch}, 0));
  }
}

// Each column isolates one rule for bounds: NaN, empty strings, unsigned order, a chunk of nothing
// but nulls, long text that gets cut, and the sign of zero. The second file covers cutting inside
// a multi-byte character, for text and for raw bytes.
TEST(Statistics, ChunkStatisticsWithNullsNanAndEmptyStrings) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  auto schema = arrow::schema({arrow::field("d", arrow::float64()), arrow::field("s", arrow::utf8()),
                               arrow::field("u", arrow::uint32()), arrow::field("allnull", arrow::int32()),
                               arrow::field("long", arrow::utf8()), arrow::field("z", arrow::float32())});
  std::string big(100, 'q');
  auto batch = testing::make_batch(
      schema, {{V(nan), V(2.5), V::null(), V(-1.0), V(nan)},
               {V(""), V("b"), V::null(), V("a"), V("")},
               {V(static_cast<int64_t>(4000000000LL)), V(1), V(2), V::null(), V(3)},
               {V::null(), V::null(), V::null(), V::null(), V::null()},
               {V(big), V("a"), V("b"), V("c"), V("d")},
               {V(0.0), V(0.0), V(0.0), V(0.0), V(0.0)}});
  auto file = testing::write(batch);
  auto md = InMemorySource(file).load_metadata({});
  auto d = md->statistics(0, 0);
  // The two NaN values take no part in the bounds, although one of them comes first in the column.
  // They are not nulls either, so the null count stays at 1.
  EXPECT_EQ(std::get<double>(*d.min), -1.0);
  EXPECT_EQ(std::get<double>(*d.max), 2.5);
  EXPECT_EQ(d.null_count, 1);
  auto s = md->statistics(0, 1);
  // An empty string is a real minimum and must not be taken for a missing one.
  EXPECT_EQ(std::get<std::string>(*s.min), "");
  EXPECT_EQ(std::get<std::string>(*s.max), "b");
  EXPECT_EQ(s.null_count, 1);
  auto u = md->statistics(0, 2);
  // The bound is held as an int32, where 4000000000 has the bits of -294967296. Under signed order
  // it would have been the minimum instead of 1.
  EXPECT_EQ(static_cast<uint32_t>(std::get<int32_t>(*u.max)), 4000000000u);  // unsigned order
  EXPECT_EQ(std::get<int32_t>(*u.min), 1);
  auto n = md->statistics(0, 3);
  // With no value to compare there is no bound at all; a default such as 0 would mislead a reader
  // that prunes on it.
  EXPECT_FALSE(n.min);
  EXPECT_EQ(n.null_count, 5);
  auto l = md->statistics(0, 4);
  // The 100-byte text is cut to 64 bytes. A plain prefix would sort below the real value, so the
  // last byte is raised from q to r to keep it an upper bound, and the bound is marked as inexact.
  EXPECT_EQ(std::get<std::string>(*l.max), std::string(63, 'q') + 'r');
  EXPECT_FALSE(l.max_exact);
  EXPECT_EQ(std::get<std::string>(*l.min), "a");
  // Text bounds are cut at character boundaries: 63 ASCII bytes then a 2-byte "é".
  std::string accented = std::string(63, 'a') + "\xc3\xa9" + "zzz";
  std::string top = std::string(63, 'a') + "\xf4\x8f\xbf\xbf" + "z";  // U+10FFFF cannot be raised
  auto text = testing::write(testing::make_batch(arrow::schema({arrow::field("t", arrow::utf8()), arrow::field("b", arrow::binary())}),
                                                 {{V(accented), V(top)}, {V(accented), V(top)}}));
  auto tmd = InMemorySource(text).load_metadata({});
  auto t = tmd->statistics(0, 0);
  // Both texts share 63 letters and then differ at 0xC3 against 0xF4, so the accented one is the
  // minimum. Cutting at 64 bytes would split its two-byte character, so the cut moves back to 63;
  // a shorter prefix is still a valid lower bound.
  EXPECT_EQ(std::get<std::string>(*t.min), std::string(63, 'a'));
  // The maximum is also cut back to 63 letters, because its next character needs four bytes.
  // Raising the last letter then gives 62 times a followed by b, which sorts above the full text.
  EXPECT_EQ(std::get<std::string>(*t.max), std::string(62, 'a') + "b");
  EXPECT_FALSE(t.max_exact);
  auto bin = tmd->statistics(0, 1);
  // Binary values have no characters to respect, so the cut falls at exactly 64 bytes: the minimum
  // keeps 0xC3 and the maximum raises 0xF4 to 0xF5.
  EXPECT_EQ(std::get<std::string>(*bin.min), std::string(63, 'a') + "\xc3");
  EXPECT_EQ(std::get<std::string>(*bin.max), std::string(63, 'a') + "\xf5");
  auto z = md->statistics(0, 5);
  // The column holds only 0.0, yet the minimum is stored as -0.0 and the maximum as +0.0, so the
  // bounds cover zeros of both signs. The sign bit has to be tested because -0.0 == 0.0 is true.
  EXPECT_TRUE(std::signbit(std::get<float>(*z.min)));
  EXPECT_FALSE(std::signbit(std::get<float>(*z.max)));
}

// Raises the statistics level step by step: none writes no bounds, chunk writes them in the column
// metadata, and page adds a column index on top, which page pruning then uses.
TEST(Statistics, LevelsNoneChunkAndPage) {
  auto schema = arrow::schema({arrow::field("x", arrow::int32())});
  std::vector<V> xs;
  for (int i = 0; i < 100; ++i) xs.push_back(V(i));
  auto batch = testing::make_batch(schema, {xs});
  for (StatisticsLevel level : {StatisticsLevel::None, StatisticsLevel::Chunk, StatisticsLevel::Page}) {
    WriterProperties props;
    props.statistics = level;
    // Ten rows a page over the values 0 to 99 gives ten pages with disjoint, rising ranges, so the
    // expected selection can be worked out by hand.
    props.data_page_row_limit = 10;
    auto file = testing::write(batch, props);
    auto source = std::make_shared<InMemorySource>(file);
    // Asks for the page index along with the footer, unlike the separate load_page_index call used
    // in an earlier test.
    auto md = source->load_metadata({.load_page_index = true});
    const auto& cc = md->row_group(0).columns[0];
    EXPECT_EQ(cc.meta_data->statistics.has_value(), level != StatisticsLevel::None);
    EXPECT_EQ(md->column_index(0, 0).has_value(), level == StatisticsLevel::Page);
    if (level == StatisticsLevel::Page) {
      EXPECT_EQ(md->column_index(0, 0)->boundary_order, BoundaryOrder::Ascending);
      // Pages 30..39 and 70..79 hold the values 30-39 and 70-79.
      auto sel = prune_pages(*md, 0, 0, [](const TypedStatistics& t) {
        int32_t lo = std::get<int32_t>(*t.min), hi = std::get<int32_t>(*t.max);
        // True means the page may hold 35 or 75 and has to be kept. The lambda reads both bounds
        // without checking them, which works here because the column has no nulls and so no page
        // lacks bounds.
        return (lo <= 35 && 35 <= hi) || (lo <= 75 && 75 <= hi);
      });
      // The flag in a selector marks rows to skip, the opposite sense of the lambda's result.
      // Neighbouring pages with the same outcome are merged, and the counts add up to the 100
      // rows: skip 30, read 10, skip 30, read 10, skip 20.
      EXPECT_EQ(sel.selectors(), (std::vector<RowSelector>{{30, true}, {10, false}, {30, true}, {10, false}, {20, true}}));
    }
  }
}

// Probes filters on an integer and a text column, and checks that a column for which none was
// requested yields no filter.
TEST(BloomFilters, WrittenForChosenColumnsAndProbed) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("other", arrow::int32())});
  std::vector<V> ids, names, others;
  for (int i = 0; i < 1000; ++i) {
    // Only multiples of three are stored, so probing 0 to 2999 below meets 1000 present and 2000
    // absent values.
    ids.push_back(V(static_cast<int64_t>(i * 3)));
    names.push_back(V("n" + std::to_string(i)));
    others.push_back(V(i));
  }
  WriterProperties props;
  props.set_bloom_filter("id", 0.01, 1000).set_bloom_filter("name", 0.01, 1000);
  auto file = testing::write(testing::make_batch(schema, {ids, names, others}), props);
  InMemorySource source(file);
  auto md = source.load_metadata({});
  auto id_filter = read_bloom_filter(source, *md->row_group(0).columns[0].meta_data);
  auto name_filter = read_bloom_filter(source, *md->row_group(0).columns[1].meta_data);
  EXPECT_FALSE(read_bloom_filter(source, *md->row_group(0).columns[2].meta_data));
  ASSERT_TRUE(id_filter && name_filter);
  int false_hits = 0;
  for (int i = 0; i < 3000; ++i) {
    bool present = i % 3 == 0;
    bool hit = id_filter->check_hash(BloomFilter::hash_int64(i));
    // A Bloom filter may report a value that is absent but must not miss one that is present, so a
    // single miss fails the test.
    if (present) ASSERT_TRUE(hit) << i;
    else false_hits += hit;
  }
  // At the requested rate of 0.01, about 20 of the 2000 absent values should hit. The limit of 60
  // leaves room for the spread of the hash while still catching a filter that is far too full.
  EXPECT_LT(false_hits, 60);
  EXPECT_TRUE(name_filter->check("n999"));
  // Any one absent name may hit by chance, so the test fails only if all three do, about one in a
  // million at a rate of 0.01.
  EXPECT_FALSE(name_filter->check("n1000") && name_filter->check("n1001") && name_filter->check("n1002"));
}

// Follows metadata through both layers: into the Parquet footer and its schema elements, then back
// out onto the Arrow schema and field.
TEST(Metadata, KeyValuesFieldIdsAndCreatedBy) {
  // The field id travels as text under this key on the Arrow side and as the number 17 in the
  // Parquet schema element; both forms are checked below.
  auto f = arrow::field("x", arrow::int32(), true, {{"PARQUET:field_id", "17"}});
  auto batch = testing::make_batch(arrow::schema({f}), {{V(1)}});
  WriterProperties props;
  props.key_value_metadata = {{"analyzer", std::string("english")}};
  auto file = testing::write(batch, props);
  InMemorySource source(file);
  // Sixteen bytes cover the fixed 8-byte tail, which gives the footer's length, but not the footer
  // itself.
  auto md = source.load_metadata({.footer_size_hint = 16});  // footer read in a second request
  EXPECT_EQ(md->key_value("analyzer"), "english");
  EXPECT_TRUE(md->key_value("ARROW:schema").has_value());
  EXPECT_EQ(md->file().created_by, props.created_by);
  EXPECT_EQ(md->schema().node(md->schema().column(0).node).element.field_id, 17);
  auto meta = ArrowReaderMetadata::load(md);
  EXPECT_EQ(meta.schema()->field(0)->metadata().at("PARQUET:field_id"), "17");
  EXPECT_EQ(meta.schema()->metadata().at("analyzer"), "english");
}

// Writing a batch of no rows must not create an empty row group, yet the file still has to carry
// the full schema, nested list included.
TEST(RoundTrip, EmptyBatchesAndZeroRowFiles) {
  auto schema = arrow::schema({arrow::field("x", arrow::int32()), arrow::field("l", arrow::list(arrow::utf8()))});
  auto empty = testing::make_batch(schema, {{}, {}});
  auto file = testing::write(empty);
  InMemorySource source(file);
  auto md = source.load_metadata({});
  EXPECT_EQ(md->num_rows(), 0);
  EXPECT_EQ(md->num_row_groups(), 0);
  auto builder = RecordBatchReaderBuilder::open(std::make_shared<InMemorySource>(file));
  EXPECT_TRUE(builder.schema()->equals(*schema));
  // The first call already reports the end with a null pointer rather than handing out a batch of
  // zero rows.
  EXPECT_EQ(builder.build()->next(), nullptr);
}

// The two refusals come at different moments: an unsupported schema is rejected when the writer is
// constructed, a batch that doesn't match the schema only when it is written.
TEST(Writer, RefusesMismatchedBatchesAndUnsupportedTypes) {
  auto schema = arrow::schema({arrow::field("x", arrow::int32())});
  auto out = std::make_shared<BufferOutputStream>();
  FileWriter w(out, schema);
  auto other = testing::make_batch(arrow::schema({arrow::field("y", arrow::int64())}), {{V(1)}});
  EXPECT_THROW(w.write(*other), base::Error);
  auto bad = arrow::schema({arrow::field("s", arrow::struct_({}))});
  EXPECT_THROW(FileWriter(out, bad), base::Error);
}

}  // namespace
}  // namespace parquet

namespace parquet {
namespace {

// Row groups large enough for their columns to be encoded at once on several threads
// come back whole, in column order, and each chunk's bounds are those of all its
// values (taken from many pages): NaN skipped, a zero minimum negative and a zero
// maximum positive, nulls counted.
TEST(RoundTrip, LargeRowGroupsEncodedColumnsAtOnce) {
  // The order here fixes the indexes used below, both for filling cols and for asking for
  // statistics: 0 is i, 1 is d, 3 is n and 5 is z.
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("d", arrow::float64()),
                               arrow::field("s", arrow::utf8()), arrow::field("n", arrow::int32()),
                               arrow::field("l", arrow::list(arrow::int64())), arrow::field("z", arrow::float64())});
  const int rows = 70000;
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<V>> cols(6);
  for (int r = 0; r < rows; ++r) {
    // Visits each value from -20000 to 49999 exactly once, because 7919 shares no factor with
    // 70000. Neighbours lie far apart (row 8 gives 43352, row 9 gives -18729), so bounds can't be
    // taken from the first and last rows of a chunk.
    int64_t x = (static_cast<int64_t>(r) * 7919) % rows - 20000;  // extremes in middle pages
    cols[0].push_back(V(x));
    // NaN falls on multiples of 1000, the same step as the page row limit, so a page can start
    // with NaN and must not let it settle the bounds.
    cols[1].push_back(r % 1000 == 0 ? V(nan) : V(static_cast<double>(x) / 8));
    cols[2].push_back(V("v" + std::to_string(x)));
    cols[3].push_back(r % 3 == 0 ? V::null() : V(static_cast<int64_t>(r % 500)));
    cols[4].push_back(r % 5 == 0 ? V::seq({}) : V{V(x), V(static_cast<int64_t>(r))});
    // Both zeros alternate, so the signs expected of the bounds can't come from whichever zero
    // happened to be seen first.
    cols[5].push_back(V(r % 2 == 0 ? 0.0 : -0.0));
  }
  auto batch = testing::make_batch(schema, cols);
  WriterProperties props;
  props.max_row_group_rows = 40000;
  props.data_page_row_limit = 1000;
  props.dictionary = false;
  props.statistics = StatisticsLevel::Chunk;
  // The batches meet at row 30000 but the row groups at 40000, so the first group combines rows of
  // both batches and the second starts inside one.
  auto file = testing::write({batch->slice(0, 30000), batch->slice(30000)}, props);
  auto md = InMemorySource(file).load_metadata({});
  ASSERT_EQ(md->num_row_groups(), 2);
  auto back = testing::read(file, 4096);
  for (int c = 0; c < schema->num_fields(); ++c) EXPECT_EQ(testing::rows_of(back, c), testing::rows_of({batch}, c)) << c;
  for (int g = 0; g < 2; ++g) {
    // Row groups cover rows 0 to 39999 and 40000 to 69999. The expected bounds are worked out
    // again from the formula used to fill the columns, so the two must be changed together.
    int64_t begin = g * 40000, end = std::min<int64_t>(rows, begin + 40000);
    int64_t lo = INT64_MAX, hi = INT64_MIN, nulls = 0;
    double dlo = INFINITY, dhi = -INFINITY;
    for (int64_t r = begin; r < end; ++r) {
      int64_t x = (r * 7919) % rows - 20000;
      lo = std::min(lo, x), hi = std::max(hi, x);
      // Skips the rows that were filled with NaN, using the same condition as above.
      if (r % 1000 != 0) dlo = std::min(dlo, static_cast<double>(x) / 8), dhi = std::max(dhi, static_cast<double>(x) / 8);
      // Adds 1 for each null row of column n, giving 13334 for the first group and 10000 for the
      // second.
      nulls += r % 3 == 0;
    }
    auto i = md->statistics(g, 0);
    EXPECT_EQ(std::get<int64_t>(*i.min), lo);
    EXPECT_EQ(std::get<int64_t>(*i.max), hi);
    auto d = md->statistics(g, 1);
    EXPECT_EQ(std::get<double>(*d.min), dlo);
    EXPECT_EQ(std::get<double>(*d.max), dhi);
    EXPECT_EQ(md->statistics(g, 3).null_count, nulls);
    auto z = md->statistics(g, 5);
    EXPECT_TRUE(std::signbit(std::get<double>(*z.min)));
    EXPECT_FALSE(std::signbit(std::get<double>(*z.max)));
  }
}


// Top-level columns of plain values are written straight from their arrays; the file
// must hold exactly the bytes the general road writes, whatever the settings, nulls,
// batch boundaries (sliced arrays included) and row groups.
TEST(RoundTrip, DirectPagesWriteTheBytesOfTheGeneralRoad) {
  // Columns are filled and compared by position, and two fields share the name b, so a lookup by
  // name would be ambiguous. A field inserted in the middle shifts the indexes of cols below.
  auto schema = arrow::schema({
      arrow::field("i", arrow::int64(), false), arrow::field("n", arrow::int32()), arrow::field("u", arrow::uint32()),
      arrow::field("w", arrow::uint64()), arrow::field("f", arrow::float32()), arrow::field("d", arrow::float64()),
      arrow::field("day", arrow::date32()), arrow::field("ts", arrow::timestamp(arrow::TimeUnit::Microsecond)),
      arrow::field("ts_s", arrow::timestamp(arrow::TimeUnit::Second)), arrow::field("s", arrow::utf8()),
      arrow::field("b", arrow::binary()), arrow::field("flag", arrow::boolean()), arrow::field("l", arrow::list(arrow::int64())),
      // Vectors: fixed-size lists of plain values, with null lists and null items in
      // some batches only (those take the walk).
      arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 4), false),
      arrow::field("vec_n", arrow::fixed_size_list(arrow::int64(), 3)),
      arrow::field("vec_i", arrow::fixed_size_list(arrow::float64(), 2), false),
      // A nullable vector column without nulls: written from its arrays, with levels of
      // both kinds.
      arrow::field("vec_d", arrow::fixed_size_list(arrow::float32(), 37)),
      // Lists of lists of plain values, as a text index's positions: empty lists at
      // both depths, and null lists or items in some batches only (those take the walk).
      arrow::field("pos", arrow::list(arrow::list(arrow::uint32())), false),
      arrow::field("pos_n", arrow::list(arrow::list(arrow::int64()))),
      arrow::field("ids", arrow::list(arrow::uint32()), false),
      // 100 and 101 distinct 4-byte values: a dictionary of 400 bytes is kept, one of
      // 404 bytes is not; so are 57 and 58 distinct 3-byte texts (each with its length).
      arrow::field("d100", arrow::uint32(), false), arrow::field("d101", arrow::int32(), false),
      arrow::field("t57", arrow::utf8(), false), arrow::field("t58", arrow::utf8(), false),
      // Booleans without nulls (runs of one value and of both), and with nulls in the
      // last batches only.
      arrow::field("b", arrow::boolean(), false), arrow::field("b_n", arrow::boolean()),
  });
  const int rows = 5000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<V>> cols(static_cast<size_t>(schema->num_fields()));
  for (int r = 0; r < rows; ++r) {
    // Covers -2000 to 2999 once each in scattered order, since 7919 and 5000 share no factor.
    int64_t x = (static_cast<int64_t>(r) * 7919) % rows - 2000;
    cols[0].push_back(V(x));
    cols[1].push_back(r % 7 == 0 ? V::null() : V(x % 300));
    // Every third row lies above INT32_MAX, so signed and unsigned order disagree and bounds taken
    // in the wrong order would show.
    cols[2].push_back(V(static_cast<int64_t>(r % 3 == 0 ? 4000000000u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r))));
    cols[3].push_back(r % 11 == 0 ? V::null() : V(static_cast<int64_t>(x) * 1000003));
    cols[4].push_back(r % 13 == 0 ? V(nan) : r % 5 == 0 ? V(-0.0) : V(static_cast<double>(x) / 4));
    // The first 40 rows are null, so with seven rows to a page the leading pages hold no value and
    // have no bounds to give.
    cols[5].push_back(r < 40 ? V::null() : r % 17 == 0 ? V(nan) : V(static_cast<double>(x) * 1.5));
    cols[6].push_back(V(x));
    cols[7].push_back(r % 9 == 0 ? V::null() : V(x * 1000));
    cols[8].push_back(V(x));
    // The conditions are tried in order: row 6 is null, row 1 a text of 3000 bytes, row 8 empty,
    // row 2 a short text. One long text alone exceeds the smallest page limits used below.
    cols[9].push_back(r % 6 == 0 ? V::null() : r % 50 == 1 ? V(std::string(3000, static_cast<char>('a' + r % 26))) : r % 8 == 0 ? V("") : V("s" + std::to_string(x)));
    cols[10].push_back(V("b" + std::to_string(r % 40)));
    cols[11].push_back(r % 4 == 0 ? V::null() : V(r % 3 == 0));
    cols[12].push_back(r % 5 == 0 ? V::seq({}) : V{V(x), V(static_cast<int64_t>(r))});
    cols[13].push_back(V{V(static_cast<double>(x) / 8), V(-0.0), V(r % 13 == 0 ? nan : 1.5), V(static_cast<double>(r))});
    // Null vectors begin at row 1710. The batches cut further down hold rows 0, 1-1700, 1701-1702,
    // 1703-4700 and 4701-4999, so the first three have none and the column changes roads partway.
    // Moving a slice or this threshold changes which batches are covered.
    cols[14].push_back(r > 1700 && r % 10 == 0 ? V::null() : V{V(x), V(static_cast<int64_t>(r)), V(-x)});
    // Null items occur from row 4710 on, so only in the last batch.
    cols[15].push_back(V{r > 4700 && r % 15 == 0 ? V::null() : V(static_cast<double>(x) * 0.25), V(static_cast<double>(r))});
    std::vector<V> wide;
    for (int k = 0; k < 37; ++k) wide.push_back(k == 5 && r % 19 == 0 ? V(nan) : V(static_cast<double>(x * (k + 1)) / 16));
    cols[16].push_back(V::seq(std::move(wide)));
    std::vector<V> lists, lists_n;
    // Row r gets r % 4 inner lists of (r + k) % 3 items. Row 0 is an empty outer list; row 6 has
    // two inner lists, the first empty and the second with one item.
    for (int k = 0; k < (r % 4); ++k) {
      std::vector<V> inner, inner_n;
      for (int m = 0; m < (r + k) % 3; ++m) {
        inner.push_back(V(static_cast<int64_t>((r * 31 + k * 7 + m) % 50)));
        inner_n.push_back(r > 3500 && m == 1 ? V::null() : V(static_cast<int64_t>(r % 9 + m)));
      }
      lists.push_back(V::seq(std::move(inner)));
      // Three kinds of null are kept in separate ranges that overlap only late: null inner lists
      // between rows 2500 and 2600, null items after 3500 and null outer lists after 4000. The
      // first three batches therefore have none.
      lists_n.push_back(r > 2500 && r < 2600 && k == 1 ? V::null() : V::seq(std::move(inner_n)));
    }
    cols[17].push_back(V::seq(std::move(lists)));
    cols[18].push_back(r > 4000 && r % 7 == 0 ? V::null() : V::seq(std::move(lists_n)));
    std::vector<V> ids;
    for (int k = 0; k < r % 5; ++k) ids.push_back(V(static_cast<int64_t>(r % 300 + k)));
    cols[19].push_back(V::seq(std::move(ids)));
    cols[20].push_back(V(static_cast<int64_t>(r % 100)));
    cols[21].push_back(V(static_cast<int64_t>(r % 101 - 50)));
    // Padding to two digits keeps each key at three bytes. With a 4-byte length a dictionary entry
    // takes 7 bytes, so 57 keys need 399 bytes and 58 need 406, on either side of the 400-byte
    // limit in the last case.
    auto two_digits = [](int k) { return std::string(1, static_cast<char>('0' + k / 10)) + static_cast<char>('0' + k % 10); };
    cols[22].push_back(V("k" + two_digits(r % 57)));
    cols[23].push_back(V("k" + two_digits(r % 58)));
    // Cycles through blocks of 900 rows: all true, all false, then alternating, which gives both
    // long runs and none.
    cols[24].push_back(V((r / 900) % 3 == 2 ? r % 2 == 0 : (r / 900) % 3 == 0));
    cols[25].push_back(r > 4000 && r % 9 == 0 ? V::null() : V(r % 5 != 0));
  }
  auto batch = testing::make_batch(schema, cols);
  // Batches of odd sizes, one a slice of a slice.
  std::vector<arrow::RecordBatchPtr> batches = {batch->slice(0, 1), batch->slice(1, 1700), batch->slice(1701, 2),
                                                batch->slice(1701, 3000)->slice(2, 2998), batch->slice(4701)};

  // One set of writer options: name labels failures, and set changes only what differs from the
  // defaults.
  struct Case {
    const char* name;
    std::function<void(WriterProperties&)> set;
  };
  const std::vector<Case> cases = {
      {"segment files: chunk bounds, 8 KiB pages, bloom filters",
       [](WriterProperties& p) {
         p.dictionary = false;
         p.statistics = StatisticsLevel::Chunk;
         p.data_page_size_limit = 8192;
         p.set_bloom_filter("i", 0.01, 5000).set_bloom_filter("s", 0.01, 5000).set_bloom_filter("f", 0.05, 100);
       }},
      {"page bounds, tiny pages by size and rows",
       [](WriterProperties& p) {
         p.dictionary = false;
         // Whichever limit comes first ends a page: seven 4-byte values take only 28 bytes and
         // stop on rows, while a single 37-item float vector is already 148 bytes and stops on
         // size.
         p.data_page_size_limit = 100;
         p.data_page_row_limit = 7;
       }},
      {"no bounds, several row groups",
       [](WriterProperties& p) {
         p.dictionary = false;
         p.statistics = StatisticsLevel::None;
         // Gives four groups of 1234 rows and a last one of 64.
         p.max_row_group_rows = 1234;
       }},
      {"truncated text bounds, row groups cut inside batches",
       [](WriterProperties& p) {
         p.dictionary = false;
         p.statistics_truncate_length = 3;
         // Gives five groups of 999 rows and a last one of 5. The first cut falls inside the batch
         // that holds rows 1 to 1700.
         p.max_row_group_rows = 999;
         p.data_page_row_limit = 0;
       }},
      {"dictionary and compression take the general road", [](WriterProperties& p) { p.compression = CompressionCodec::Zstd; }},
      {"dictionaries, some abandoned past a small limit",
       [](WriterProperties& p) {
         // Exactly the size of the dictionary for d100, so this checks that a dictionary reaching
         // the limit is kept and one entry more is not.
         p.dictionary_page_size_limit = 400;
         p.data_page_size_limit = 1000;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterProperties props;
    c.set(props);
    // The switch is set outside the writer properties and stays in force for later writes, so it
    // is set before each of the two writes and left on at the end of each case.
    detail::set_direct_pages(false);
    auto general = testing::write(batches, props);
    detail::set_direct_pages(true);
    auto direct = testing::write(batches, props);
    EXPECT_EQ(direct, general);
    // Equal bytes alone would also hold if both roads made the same mistake, so the file is read
    // back and compared with the source rows too.
    auto back = testing::read(direct, 4096);
    for (int col = 0; col < schema->num_fields(); ++col) EXPECT_EQ(testing::rows_of(back, col), testing::rows_of({batch}, col)) << col;
  }
}

// A file written by several threads at once (row groups and column chunks encoded side
// by side, chunks written at their places) holds the bytes written in one stream.
TEST(RoundTrip, FilesWrittenOnThreadsHoldTheBytesOfOneStream) {
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("s", arrow::utf8()), arrow::field("d", arrow::float64())});
  const int rows = 400000;
  std::vector<std::vector<V>> cols(3);
  for (int r = 0; r < rows; ++r) {
    cols[0].push_back(V(static_cast<int64_t>(r) * 31 % 1000003));
    cols[1].push_back(r % 10 == 0 ? V::null() : V("value-" + std::to_string(r)));
    cols[2].push_back(V(static_cast<double>(r) / 3));
  }
  auto batch = testing::make_batch(schema, cols);
  WriterProperties props;
  props.dictionary = false;
  props.statistics = StatisticsLevel::Chunk;
  props.data_page_size_limit = 8192;
  props.max_row_group_rows = 60000;
  // The reference file is written to memory from one undivided batch with the same properties.
  auto one_stream = write_to_buffer({batch}, schema, props);
  base::TempDir dir = base::TempDir::create("parquet-threads-");
  std::string path = (dir.path() / "t.parquet").string();
  {
    FileWriter w(std::make_shared<FileOutputStream>(path), schema, props);
    // The cut at 100000 falls inside the second row group, which covers rows 60000 to 119999, so
    // the way the input is divided must not show in the bytes either.
    w.write(*batch->slice(0, 100000));
    w.write(*batch->slice(100000));
    w.close();
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> on_threads((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stops the test if the data ever shrinks to 8 MiB or less, as a small file would say little
  // about large row groups written side by side.
  ASSERT_GT(on_threads.size(), size_t{8} << 20);
  EXPECT_EQ(on_threads, one_stream);
  auto md = InMemorySource(on_threads).load_metadata({});
  // 400000 rows at 60000 a group make six full groups and one of 40000.
  EXPECT_EQ(md->num_row_groups(), 7);
}

// A file stream writes large pieces in parts: whatever their sizes (empty ones, ones
// across the part boundaries, runs of several), the file holds them in order.
TEST(FileStream, PiecesOfEverySizeLandInOrder) {
  std::vector<uint8_t> all(std::size_t{7} << 20);
  // The byte depends on its position, so a piece that is swapped, dropped or written twice changes
  // the file's contents.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  // The spans only point into all, which must stay alive and unchanged until the writes are done.
  auto piece = [&](std::size_t from, std::size_t n) { return std::span<const uint8_t>(all.data() + from, n); };
  base::TempDir dir = base::TempDir::create("parquet-stream-");
  std::string path = (dir.path() / "s.bin").string();
  const std::size_t mib = std::size_t{1} << 20;
  {
    FileOutputStream out(path);
    out.write(all.data(), 10);
    // Starts at offset 10 and ends at exactly 3 MiB, so the ten bytes already written must reach
    // the file ahead of it.
    out.write(all.data() + 10, 3 * mib - 10);  // a large piece after buffered bytes
    std::size_t at = 3 * mib;
    std::vector<std::vector<std::span<const uint8_t>>> runs(2);
    // An empty piece, one of 1 MiB + 7 bytes and one of 5. Together they take 1 MiB + 12 bytes,
    // the amount by which at moves on.
    runs[0] = {piece(at, 0), piece(at, mib + 7), piece(at + mib + 7, 5)};
    at += mib + 12;
    runs[1] = {piece(at, 2 * mib + 100), piece(at + 2 * mib + 100, 0)};
    at += 2 * mib + 100;
    out.write_runs(runs);
    // Writes what is left: at is now 6 MiB + 112, so 1 MiB less 112 bytes remain. This also checks
    // that a plain write continues correctly after write_runs.
    out.write(all.data() + at, all.size() - at);
    EXPECT_EQ(out.position(), static_cast<int64_t>(all.size()));
    // Closed before the file is opened for reading, so that all the bytes have been handed over by
    // then.
    out.close();
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == all);
}

}  // namespace
}  // namespace parquet
