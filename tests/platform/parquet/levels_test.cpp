// Definition and repetition levels of nested data: the levels the writer produces
// for each shape, and the arrays the reader rebuilds from them.

#include <gtest/gtest.h>

#include "platform/parquet/column_reader.h"
#include "test_util.h"

namespace parquet {
namespace {

using testing::V;

struct Shape {
  const char* name;
  arrow::DataTypePtr type;
  bool nullable;
  std::vector<V> rows;
  std::vector<int16_t> def;  // of the first leaf column
  std::vector<int16_t> rep;
};

std::vector<Shape> shapes() {
  using namespace arrow;
  auto nn = [](const char* n, DataTypePtr t) { return field(n, std::move(t), false); };
  return {
      {"required int", int32(), false, {1, 2}, {}, {}},
      {"optional int", int32(), true, {1, V::null(), 3}, {1, 0, 1}, {}},
      {"list of optional ints", list(int32()), true, {{1, 2}, V::seq({}), V::null(), {V::null()}}, {3, 3, 1, 0, 2}, {0, 1, 0, 0, 0}},
      {"list of lists",
       list(list(int32())),
       true,
       {{{1}, {2, 3}}, {V::seq({}), V::null()}, V::seq({})},
       {5, 5, 5, 3, 2, 1},
       {0, 1, 2, 0, 1, 0}},
      {"struct", struct_({field("a", int32()), field("b", utf8())}), true, {{1, "x"}, V::null(), {V::null(), "y"}}, {2, 0, 1}, {}},
      {"struct with required member", struct_({nn("a", int64())}), true, {{5}, V::null()}, {1, 0}, {}},
      {"map", map(utf8(), int32()), true, {{"a", 1, "b", V::null()}, V::seq({}), V::null()}, {2, 2, 1, 0}, {0, 1, 0, 0}},
      {"required list of structs",
       list(field("item", struct_({field("x", int64())}))),
       false,
       {{{1}, V::null()}, V::seq({})},
       {3, 1, 0},
       {0, 1, 0}},
      {"fixed-size list", fixed_size_list(float32(), 2), true, {{1.0, 2.0}, V::null(), {3.0, V::null()}}, {3, 3, 0, 3, 2}, {0, 1, 0, 0, 1}},
      {"struct of fixed-size list",
       struct_({field("v", fixed_size_list(int32(), 3))}),
       true,
       {{{1, 2, 3}}, V::null(), {V::null()}},
       {4, 4, 4, 0, 1},
       {0, 1, 1, 0, 0}},
      {"large list of strings", large_list(utf8()), true, {{"a"}, V::null(), {"", "bc"}}, {3, 0, 3, 3}, {0, 0, 0, 1}},
      {"struct of list", struct_({field("l", list(int32()))}), true, {{{7}}, {V::null()}, V::null()}, {4, 1, 0}, {0, 0, 0}},
      {"list of structs of lists",
       list(struct_({field("l", list(int32()))})),
       true,
       {{{{1, 2}}, {V::null()}}, V::null()},
       {6, 6, 3, 0},
       {0, 2, 1, 0}},
  };
}

TEST(Levels, WriterLevelsAndReaderArraysForEachShape) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    auto schema = arrow::schema({arrow::field("c", s.type, s.nullable)});
    auto batch = testing::make_batch(schema, {s.rows});
    WriterProperties props;
    props.dictionary = false;
    auto file = testing::write(batch, props);

    auto source = std::make_shared<InMemorySource>(file);
    auto md = source->load_metadata({});
    const ColumnMetaData& cm = *md->row_group(0).columns[0].meta_data;
    auto chunk = source->read_range({static_cast<uint64_t>(cm.data_page_offset), static_cast<uint64_t>(cm.total_compressed_size)});
    detail::LeafData ld = detail::read_column_chunk(chunk->span(), cm, md->schema().column(0));
    EXPECT_EQ(std::vector<int16_t>(ld.def.begin(), ld.def.end()), s.def);
    EXPECT_EQ(std::vector<int16_t>(ld.rep.begin(), ld.rep.end()), s.rep);

    auto back = testing::read(file);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0]->column(0)->equals(*batch->column(0)))
        << back[0]->column(0)->to_string() << " vs " << batch->column(0)->to_string();
    EXPECT_TRUE(back[0]->schema()->equals(*schema)) << back[0]->schema()->to_string();
  }
}

TEST(Levels, NullStructOverRequiredMemberRoundTrips) {
  auto type = arrow::struct_({arrow::field("a", arrow::int32(), false)});
  auto schema = arrow::schema({arrow::field("s", type, true)});
  auto batch = testing::make_batch(schema, {{{1}, V::null(), {3}}});
  auto back = testing::read(testing::write(batch));
  EXPECT_EQ(back[0]->column(0)->to_string(), batch->column(0)->to_string());
}

}  // namespace
}  // namespace parquet
