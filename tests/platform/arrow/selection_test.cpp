#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/error.h"
#include "test_util.h"

namespace arrow::compute {
namespace {

using arrow::testing::boolean;
using arrow::testing::i32;
using arrow::testing::str;
using arrow::testing::u32;

ArrayPtr nested_sample() {
  // [{a: 1, l: [x, null]}, null, {a: null, l: []}, {a: 4, l: [y]}]
  auto type = struct_({field("a", int32()), field("l", list(utf8()))});
  StructBuilder b(type);
  auto* a = static_cast<Int32Builder*>(b.field_builder(0));
  auto* l = static_cast<ListBuilder*>(b.field_builder(1));
  auto* s = static_cast<StringBuilder*>(l->value_builder());
  b.append();
  a->append(1);
  l->append();
  s->append("x");
  s->append_null();
  b.append_null();
  b.append();
  a->append_null();
  l->append();
  b.append();
  a->append(4);
  l->append();
  s->append("y");
  return b.finish();
}

TEST(TakeTest, TypesNullIndicesAndSlices) {
  struct Case {
    ArrayPtr values;
    ArrayPtr indices;
    std::string expected;
  };
  std::vector<Case> cases = {
      {i32({10, std::nullopt, 30}), u32({2, 0, std::nullopt, 1}), "[30, 10, null, null]"},
      {str({"a", "bb", std::nullopt, "d"})->slice(1), u32({2, 0, 1}), "[d, bb, null]"},
      {boolean({true, false, std::nullopt})->slice(1), u32({1, 0, 0}), "[null, false, false]"},
      {nested_sample(), u32({3, 1, 0}), "[{a: 4, l: [y]}, null, {a: 1, l: [x, null]}]"},
      {nested_sample()->slice(2), u32({1, 0}), "[{a: 4, l: [y]}, {a: null, l: []}]"},
      {i32({}), u32({}), "[]"},
  };
  for (auto& c : cases) {
    auto out = take(*c.values, *c.indices);
    EXPECT_EQ(out->to_string(), c.expected);
    EXPECT_TRUE(out->type()->equals(*c.values->type()));
  }
  EXPECT_THROW(take(*i32({1, 2}), *u32({2})), base::Error);
  Int64Builder neg;
  neg.append(-1);
  EXPECT_THROW(take(*i32({1}), *neg.finish()), base::Error);
}

TEST(FilterTest, NullMaskEntriesDropRows) {
  auto values = str({"a", "b", "c", "d", std::nullopt});
  auto mask = boolean({true, std::nullopt, false, true, true});
  EXPECT_EQ(filter(*values, mask->as<BooleanArray>())->to_string(), "[a, d, null]");
  auto sliced = values->slice(1, 3);
  auto m2 = boolean({false, true, true, true})->slice(1);
  EXPECT_EQ(filter(*sliced, m2->as<BooleanArray>())->to_string(), "[b, c, d]");
  EXPECT_THROW(filter(*values, m2->as<BooleanArray>()), base::Error);
  auto fsl_type = fixed_size_list(int32(), 2);
  FixedSizeListBuilder fb(std::make_unique<Int32Builder>(), 2);
  auto* ib = static_cast<Int32Builder*>(fb.value_builder());
  fb.append();
  ib->append(1);
  ib->append(2);
  fb.append_null();
  fb.append();
  ib->append(5);
  ib->append(6);
  auto fsl = fb.finish();
  EXPECT_EQ(filter(*fsl, boolean({false, true, true})->as<BooleanArray>())->to_string(), "[null, [5, 6]]");
}

TEST(FilterTest, RecordBatchWithZeroColumns) {
  auto b = RecordBatch::make(schema({}), {}, 3);
  auto out = filter_record_batch(*b, boolean({true, false, true})->as<BooleanArray>());
  EXPECT_EQ(out->num_rows(), 2);
}

// take_rows copies runs of consecutive rows at once (or gathers short runs row by
// row); either way it must equal take at the same positions, on slices too.
TEST(TakeRowsTest, RunsAndScatteredRowsOfSlices) {
  const int n = 300;
  Int32Builder ints;
  StringBuilder texts;
  LargeStringBuilder large;
  BooleanBuilder bools;
  Decimal128Builder decs(38, 2);
  for (int i = 0; i < n; ++i) {
    i % 7 == 0 ? ints.append_null() : ints.append(i * 3 - 100);
    i % 5 == 0 ? texts.append_null() : texts.append(std::string(static_cast<size_t>(i % 4), static_cast<char>('a' + i % 26)));
    large.append("v" + std::to_string(i));
    i % 11 == 0 ? bools.append_null() : bools.append(i % 3 == 0);
    decs.append(Int128(i) << 70);
  }
  std::vector<ArrayPtr> nested;
  for (int i = 0; i < n / 4; ++i) nested.push_back(nested_sample());
  auto sch = schema({field("i", int32()), field("s", utf8()), field("l", large_utf8()), field("b", arrow::boolean()),
                     field("d", decimal128(38, 2)), field("st", nested.front()->type())});
  auto full = RecordBatch::make(sch, {ints.finish(), texts.finish(), large.finish(), bools.finish(), decs.finish(),
                                      concat(nested)});
  for (int64_t offset : {0, 3, 13}) {
    auto batch = full->slice(offset, n - 20);
    int64_t rows = batch->num_rows();
    std::vector<std::vector<int64_t>> cases;
    std::vector<int64_t> most, scattered, runs;
    for (int64_t i = 0; i < rows; ++i) {
      if (i % 37 != 5) most.push_back(i);
      if (i % 9 == 1) scattered.push_back(i);
      if ((i / 40) % 2 == 0) runs.push_back(i);
    }
    cases = {most, scattered, runs, {}, {rows - 1}};
    for (const auto& pos : cases) {
      auto got = take_rows(*batch, pos);
      ASSERT_EQ(got->num_rows(), static_cast<int64_t>(pos.size()));
      for (int c = 0; c < batch->num_columns(); ++c) {
        auto want = take_positions(*batch->column(c), pos);
        EXPECT_TRUE(got->column(c)->equals(*want))
            << "offset " << offset << " column " << c << ": " << got->column(c)->to_string() << " vs "
            << want->to_string();
        EXPECT_EQ(got->column(c)->null_count(), want->null_count());
      }
    }
  }
  EXPECT_THROW(take_rows(*full, {3, 2}), base::Error);
  EXPECT_THROW(take_rows(*full, {4, 4}), base::Error);
  EXPECT_THROW(take_rows(*full, {n}), base::Error);
}

TEST(ConcatTest, ArraysAndBatches) {
  auto a = str({"a", std::nullopt});
  auto b = str({"x", "y", "z"})->slice(1);
  EXPECT_EQ(concat({a, b})->to_string(), "[a, null, y, z]");
  auto n = concat({nested_sample()->slice(3), nested_sample()->slice(0, 1)});
  EXPECT_EQ(n->to_string(), "[{a: 4, l: [y]}, {a: 1, l: [x, null]}]");
  EXPECT_THROW(concat({a, i32({1})}), base::Error);
  // Lists of values, sliced and with null rows, fixed-size or not.
  FixedSizeListBuilder fixed(std::make_unique<Float32Builder>(), 2);
  ListBuilder list(std::make_unique<Float32Builder>());
  auto* fv = static_cast<Float32Builder*>(fixed.value_builder());
  auto* lv = static_cast<Float32Builder*>(list.value_builder());
  for (int i = 0; i < 4; ++i) {
    if (i == 2) {
      fixed.append_null();
      list.append_null();
      continue;
    }
    fixed.append();
    list.append();
    fv->append_values(std::vector<float>{static_cast<float>(i), 0.5f});
    lv->append_values(std::vector<float>(static_cast<std::size_t>(i), 1.5f));
  }
  auto fixeds = fixed.finish();
  auto lists = list.finish();
  EXPECT_EQ(concat({fixeds->slice(1), fixeds->slice(0, 2)})->to_string(),
            "[[1.0, 0.5], null, [3.0, 0.5], [0.0, 0.5], [1.0, 0.5]]");
  EXPECT_EQ(concat({lists->slice(1), lists->slice(0, 2)})->to_string(), "[[1.5], null, [1.5, 1.5, 1.5], [], [1.5]]");

  auto s = schema({field("v", int32())});
  auto b1 = RecordBatch::make(s, {i32({1, 2})});
  auto b2 = RecordBatch::make(s, {i32({3})});
  auto all = concat_batches(s, {b1, b2});
  EXPECT_EQ(all->num_rows(), 3);
  EXPECT_EQ(all->column(0)->to_string(), "[1, 2, 3]");
  EXPECT_EQ(concat_batches(s, {})->num_rows(), 0);
  auto other = RecordBatch::make(schema({field("v", utf8())}), {str({"q"})});
  EXPECT_THROW(concat_batches(s, {b1, other}), base::Error);

  auto d1 = DictionaryArray::make(dictionary(int8(), utf8()), Int8Builder().finish(), str({"p"}));
  (void)d1;
}

TEST(ConcatTest, DictionariesWithDifferentValues) {
  auto t = dictionary(int32(), utf8());
  auto make_dict = [&](std::vector<int32_t> idx, std::vector<std::optional<std::string>> dict) {
    Int32Builder ib;
    ib.append_values(idx);
    return DictionaryArray::make(t, ib.finish(), str(dict));
  };
  auto x = make_dict({0, 1}, {"a", "b"});
  auto y = make_dict({0, 0}, {"c"});
  auto out = concat({x, y});
  EXPECT_EQ(out->to_string(), "[a, b, c, c]");
  EXPECT_TRUE(out->type()->equals(*t));
}

}  // namespace
}  // namespace arrow::compute
