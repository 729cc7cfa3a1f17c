// Reads through a cache of decoded fields: the same cells as a read without it,
// whatever the column types, projection and selection, and no bytes read for what
// the cache holds.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "test_util.h"

namespace parquet {
namespace {

using testing::V;

class MapCache final : public DecodedColumnCache {
 public:
  arrow::ArrayPtr find(const std::string& key) override {
    std::lock_guard lock(mutex);
    auto it = held.find(key);
    return it == held.end() ? nullptr : it->second;
  }
  void keep(const std::string& key, const arrow::ArrayPtr& column) override {
    std::lock_guard lock(mutex);
    held[key] = column;
  }
  std::mutex mutex;
  std::map<std::string, arrow::ArrayPtr> held;
};

// Counts the ranges read, so that a read answered by the cache is seen to read none.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  arrow::BufferPtr read_range(const ByteRange& range) override {
    ++ranges;
    return inner_.read_range(range);
  }
  ParquetMetaDataPtr load_metadata(const MetadataOptions& options) override { return inner_.load_metadata(options); }
  int ranges = 0;

 private:
  InMemorySource inner_;
};

// 900 rows in row groups of 300 and pages of 40: nullable numbers, dictionary-encoded
// text, a struct, a list, a fixed-size list and a map.
std::vector<uint8_t> mixed_file(arrow::SchemaPtr& schema) {
  auto st = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("n", arrow::int32()),
                          arrow::field("word", arrow::utf8()), arrow::field("st", st),
                          arrow::field("l", arrow::list(arrow::int32())),
                          arrow::field("v", arrow::fixed_size_list(arrow::float32(), 2)),
                          arrow::field("m", arrow::map(arrow::utf8(), arrow::int64()))});
  std::vector<std::vector<V>> cols(7);
  for (int i = 0; i < 900; ++i) {
    cols[0].push_back(V(static_cast<int64_t>(i)));
    cols[1].push_back(i % 7 == 3 ? V::null() : V(i * 3));
    cols[2].push_back(i % 10 == 1 ? V::null() : V("w" + std::to_string(i % 5)));
    cols[3].push_back(i % 9 == 4 ? V::null() : V{V(static_cast<int64_t>(i * 2)), V("s" + std::to_string(i))});
    cols[4].push_back(i % 5 == 0 ? V::seq({}) : i % 11 == 0 ? V::null() : V{V(i), V(-i)});
    cols[5].push_back(i % 13 == 2 ? V::null() : V{V(i * 0.5), V(i * 0.25)});
    cols[6].push_back(i % 6 == 0 ? V::null() : V{V("k" + std::to_string(i % 3)), V(static_cast<int64_t>(i))});
  }
  WriterProperties props;
  props.max_row_group_rows = 300;
  props.data_page_row_limit = 40;
  props.dictionary = true;
  return testing::write(testing::make_batch(schema, cols), props);
}

std::vector<arrow::RecordBatchPtr> read_with(const std::shared_ptr<ByteSource>& source,
                                             const ProjectionMask& mask, const std::optional<RowSelection>& selection,
                                             const std::shared_ptr<DecodedColumnCache>& cache) {
  auto md = source->load_metadata({.load_page_index = true});
  RecordBatchReaderBuilder builder(source, ArrowReaderMetadata::load(md));
  builder.with_projection(mask).with_batch_size(100);
  if (selection) builder.with_row_selection(*selection);
  if (cache) builder.with_decoded_cache(cache, "file-1");
  auto reader = builder.build();
  std::vector<arrow::RecordBatchPtr> out;
  while (auto b = reader->next()) out.push_back(b);
  return out;
}

std::vector<std::vector<std::string>> cells(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::vector<std::string>> out;
  if (batches.empty()) return out;
  for (int c = 0; c < batches[0]->num_columns(); ++c) out.push_back(testing::rows_of(batches, c));
  return out;
}

TEST(DecodedCache, CachedReadsGiveTheUncachedCells) {
  arrow::SchemaPtr schema;
  auto file = mixed_file(schema);
  auto source = std::make_shared<InMemorySource>(file);
  const auto metadata = source->load_metadata({});  // keeps the schema below alive
  const auto& pschema = metadata->schema();
  struct Case {
    const char* name;
    std::optional<std::vector<std::pair<int64_t, int64_t>>> ranges;  // none: every row
    bool cached_again;  // a second read finds every field in the cache
  };
  const std::vector<Case> cases = {
      {"every row", std::nullopt, true},
      {"one run inside a row group", std::vector<std::pair<int64_t, int64_t>>{{45, 290}}, true},
      {"one run over row groups", std::vector<std::pair<int64_t, int64_t>>{{150, 750}}, true},
      {"several runs in each row group read", std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {100, 180}, {310, 320}, {400, 402}}, false},
  };
  const std::vector<std::pair<const char*, ProjectionMask>> masks = {
      {"all", ProjectionMask::all()},
      {"text and map", ProjectionMask::roots(pschema, {2, 6})},
      {"one struct member", ProjectionMask::leaves(pschema, {3})},
  };
  auto shared = std::make_shared<MapCache>();
  for (int pass = 0; pass < 2; ++pass) {
  for (const auto& [mask_name, mask] : masks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mask_name) + ", " + c.name);
      std::optional<RowSelection> selection;
      if (c.ranges) selection = RowSelection::from_ranges(*c.ranges, 900);
      auto want = cells(read_with(source, mask, selection, nullptr));
      ASSERT_FALSE(want.empty());
      auto cache = std::make_shared<MapCache>();
      auto counting = std::make_shared<CountingSource>(file);
      EXPECT_EQ(cells(read_with(counting, mask, selection, cache)), want);
      const int cold = counting->ranges;
      EXPECT_EQ(cells(read_with(counting, mask, selection, cache)), want);
      const int warm = counting->ranges - cold;
      // One cache over every case: each projection and run has its own entries.
      EXPECT_EQ(cells(read_with(source, mask, selection, shared)), want);
      if (c.cached_again) {
        EXPECT_FALSE(cache->held.empty());
        EXPECT_EQ(warm, 0);
      } else {
        EXPECT_TRUE(cache->held.empty());
        EXPECT_EQ(warm, cold);
      }
    }
  }
  }
}

// A struct read whole and then projected to one member are two arrays: neither read
// is answered with the other's.
TEST(DecodedCache, APartOfAStructIsNotTheWholeStruct) {
  arrow::SchemaPtr schema;
  auto file = mixed_file(schema);
  auto source = std::make_shared<InMemorySource>(file);
  const auto metadata = source->load_metadata({});  // keeps the schema below alive
  const auto& pschema = metadata->schema();
  auto cache = std::make_shared<MapCache>();
  const auto whole_mask = ProjectionMask::roots(pschema, {3});
  const auto part_mask = ProjectionMask::leaves(pschema, {4});  // st.b
  auto whole = cells(read_with(source, whole_mask, std::nullopt, nullptr));
  auto part = cells(read_with(source, part_mask, std::nullopt, nullptr));
  ASSERT_NE(whole, part);
  EXPECT_EQ(cells(read_with(source, whole_mask, std::nullopt, cache)), whole);
  EXPECT_EQ(cells(read_with(source, part_mask, std::nullopt, cache)), part);
  EXPECT_EQ(cells(read_with(source, whole_mask, std::nullopt, cache)), whole);
}

// What the cache holds is shared with the batches handed out: a second read gives
// the very arrays, sliced, rather than copies.
TEST(DecodedCache, HitsShareTheCachedBuffers) {
  arrow::SchemaPtr schema;
  auto file = mixed_file(schema);
  auto source = std::make_shared<InMemorySource>(file);
  const auto metadata = source->load_metadata({});  // keeps the schema below alive
  const auto& pschema = metadata->schema();
  auto cache = std::make_shared<MapCache>();
  const auto mask = ProjectionMask::roots(pschema, {0});
  (void)read_with(source, mask, std::nullopt, cache);
  auto again = read_with(source, mask, std::nullopt, cache);
  ASSERT_EQ(cache->held.size(), 3u);  // one per row group
  std::set<const uint8_t*> held;
  for (const auto& [key, column] : cache->held) held.insert(column->data()->buffers[1]->data());
  for (const auto& b : again) EXPECT_TRUE(held.count(b->column(0)->data()->buffers[1]->data())) << "a copy was handed out";
}

}  // namespace
}  // namespace parquet
