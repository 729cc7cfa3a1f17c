#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include "core/reader/filter/filter.h"
#include "core/reader/row_bits.h"
#include "fixture.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/object_store/memory.h"
#include "platform/parquet/reader.h"

namespace {

namespace rf = vedirivire::core::reader::filter;
using ::json::Value;

::Roaring bitmap_of(std::initializer_list<std::uint32_t> positions) {
  ::Roaring r;
  for (auto p : positions) r.add(p);
  return r;
}

TEST(RowSelection, RunsFromBitmaps) {
  using S = parquet::RowSelector;
  struct Case {
    ::Roaring rows;
    std::uint64_t total;
    std::vector<S> runs;
  };
  const std::vector<Case> cases = {
      {bitmap_of({}), 10, {S::skip_rows(10)}},
      {bitmap_of({0, 1, 2}), 3, {S::select(3)}},
      {bitmap_of({5}), 10, {S::skip_rows(5), S::select(1), S::skip_rows(4)}},
      {bitmap_of({0, 2, 3, 9}), 12,
       {S::select(1), S::skip_rows(1), S::select(2), S::skip_rows(5), S::select(1), S::skip_rows(2)}},
      {bitmap_of({0, 1, 2, 7}), 10, {S::select(3), S::skip_rows(4), S::select(1), S::skip_rows(2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(rf::bitmap_to_row_selection(c.rows, c.total).selectors(), c.runs);
  // A position the file does not have is refused, not read as some other row.
  EXPECT_ANY_THROW(rf::bitmap_to_row_selection(bitmap_of({3, 10}), 10));
}

// Every kind of container the bitmap holds (sorted values, bitmap words, runs, as a
// filter's answer and its run-optimized copy hold them) gives the same bits as
// setting them row by row.
TEST(DenseRowBits, EveryContainerKindAsRowByRow) {
  auto by_row = [](const ::Roaring& rows) {
    std::vector<std::uint64_t> words(rows.isEmpty() ? 0 : rows.maximum() / 64 + 1, 0);
    for (std::uint32_t r : rows) words[r / 64] |= std::uint64_t{1} << (r % 64);
    return words;
  };
  std::vector<::Roaring> cases;
  cases.push_back(bitmap_of({}));
  cases.push_back(bitmap_of({0}));
  cases.push_back(bitmap_of({63, 64, 65535, 65536, 200000}));
  {
    ::Roaring half;  // a bitmap container (over 4,096 values) per 65,536 rows
    for (std::uint32_t r = 0; r < 300000; ++r) {
      if (r % 100 < 50) half.add(r);
    }
    cases.push_back(half);
    ::Roaring runs = half;
    runs.runOptimize();  // runs of 50
    cases.push_back(runs);
  }
  {
    ::Roaring mixed;  // runs that end off a word's edge, sparse values, a dense block
    mixed.addRange(5, 70);
    mixed.addRange(130000, 140001);
    for (std::uint32_t r = 70000; r < 80000; r += 7) mixed.add(r);
    for (std::uint32_t r = 200000; r < 262144; r += 2) mixed.add(r);
    cases.push_back(mixed);
    mixed.runOptimize();
    cases.push_back(mixed);
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    EXPECT_EQ(vedirivire::core::reader::dense_row_bits(cases[c]), by_row(cases[c])) << "case " << c;
  }
}

arrow::RecordBatchPtr numbered(int n) {
  arrow::Int64Builder id;
  for (int i = 0; i < n; ++i) id.append(i);
  return filter_test::batch_of({{"id", id.finish()}});
}

std::vector<std::int64_t> ids(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<std::int64_t> out;
  for (const auto& b : batches) {
    const auto& a = static_cast<const arrow::Int64Array&>(*b->column(0));
    for (std::int64_t i = 0; i < b->num_rows(); ++i) out.push_back(a.value(i));
  }
  return out;
}

TEST(ReadRowsByBitmap, SelectedRowsOrErrors) {
  filter_test::SegmentOptions options;
  options.group_rows = 4;
  auto seg = filter_test::make_segment(numbered(10), options);
  EXPECT_EQ(ids(rf::read_rows_by_bitmap(seg.reader, bitmap_of({0, 1, 2, 7}), nullptr)),
            (std::vector<std::int64_t>{0, 1, 2, 7}));
  EXPECT_TRUE(rf::read_rows_by_bitmap(seg.reader, bitmap_of({}), nullptr).empty());
  // An index built for other data names rows beyond the file.
  EXPECT_ANY_THROW(rf::read_rows_by_bitmap(seg.reader, bitmap_of({2, 12}), nullptr));
  // A data file the manifest lists but the store lost is an error, not "no rows".
  auto lost = filter_test::make_segment(numbered(10), options);
  lost.store->delete_object(object_store::Path::parse("data/seg.parquet"));
  EXPECT_ANY_THROW(rf::read_rows_by_bitmap(lost.reader, bitmap_of({1}), nullptr));
}

TEST(CompositeFilters, EqualitiesOnEveryColumnBecomeOneKey) {
  filter_test::Segment seg = filter_test::make_segment(numbered(1));
  vedirivire::core::metadata::IndexFile composite;
  composite.index_category = "inverted";
  composite.column_name = "a,b";
  seg.reader.index_files.push_back(composite);
  auto eq = [](const std::string& c, Value v, bool negated = false) {
    rf::ScalarFilter f;
    f.column = c;
    f.values = std::vector<Value>{v};
    f.lower = f.upper = v;
    f.lower_inclusive = f.upper_inclusive = true;
    f.negated = negated;
    return f;
  };
  rf::ScalarFilter c_gt;
  c_gt.column = "c";
  c_gt.lower = Value(3);
  auto out = rf::rewrite_composite_filters(seg.reader, {eq("a", Value("x")), eq("b", Value(5)), c_gt});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], c_gt);
  EXPECT_EQ(out[1].column, "a,b");
  EXPECT_EQ(*out[1].lower, Value(std::string("x\0" "5", 3)));
  // Not every column fixed, or one negated: unchanged.
  EXPECT_EQ(rf::rewrite_composite_filters(seg.reader, {eq("a", Value("x"))}).size(), 1u);
  EXPECT_EQ(rf::rewrite_composite_filters(seg.reader, {eq("a", Value("x"), true), eq("b", Value(5))}).size(), 2u);
  // One text form for build and lookup: a float stays a float.
  EXPECT_EQ(rf::composite_key({Value(1.0), Value(1), Value(true)}), std::string("1.0\0" "1\0" "true", 10));
}

}  // namespace
