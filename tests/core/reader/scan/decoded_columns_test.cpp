// Scans through the process-wide cache of decoded columns: the rows of an uncached
// scan, deletes applied to the cached rows, a bounded budget, and many readers at once.

#include <roaring/roaring.hh>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/reader/scan/internal.h"
#include "core/reader/scan/stream.h"
#include "fixture.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"

namespace {

using namespace vedirivire::core::reader;
using namespace vedirivire::core::reader::scan;
using scan_test::Segment;

// Installs a decoded-column cache of its own for one test.
class DecodedColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = detail::install_decoded_columns(columns_); }
  void TearDown() override { detail::install_decoded_columns(previous_); }
  std::shared_ptr<parquet::DecodedColumnCache> columns_ = detail::make_decoded_columns(1u << 20);

 private:
  std::shared_ptr<parquet::DecodedColumnCache> previous_;
};

struct Rows {
  std::vector<std::uint64_t> positions;
  std::vector<std::string> cells;  // "id|name|price" per row
  bool operator==(const Rows&) const = default;
};

Rows scan_rows(const HybridReader& reader, std::shared_ptr<const ::Roaring> selection, bool cached) {
  ScanOptions options;
  options.projection = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8()),
                                      arrow::field("price", arrow::float64())});
  options.selection = std::move(selection);
  options.cache_decoded = cached;
  auto stream = stream_row_groups(reader, std::move(options));
  Rows out;
  while (true) {
    ScanBatch b = stream->next_with_positions();
    if (!b.batch) break;
    EXPECT_EQ(static_cast<std::int64_t>(b.positions.size()), b.batch->num_rows());
    out.positions.insert(out.positions.end(), b.positions.begin(), b.positions.end());
    for (std::int64_t r = 0; r < b.batch->num_rows(); ++r) {
      std::string row;
      for (int c = 0; c < b.batch->num_columns(); ++c) row += b.batch->column(c)->slice(r, 1)->to_string() + "|";
      out.cells.push_back(std::move(row));
    }
  }
  return out;
}

std::shared_ptr<const ::Roaring> range(std::uint64_t begin, std::uint64_t end) {
  auto r = std::make_shared<::Roaring>();
  r->addRange(begin, end);
  return r;
}

HybridReader with_deletes(const Segment& s, std::shared_ptr<const ::Roaring> deleted, std::string eq_name) {
  HybridReader reader = scan_test::fresh_reader(s.reader);
  reader.deletes_loader = [deleted, eq_name](const HybridReader&) {
    auto d = std::make_shared<SegmentDeletes>();
    d->positions = deleted;
    if (!eq_name.empty()) {
      d->equality_columns = {"name"};
      d->equality_keep = scan_test::names_deleted(eq_name);
    }
    return d;
  };
  return reader;
}

// Rows read once without deletes fill the cache; reads of the same rows with deletes
// of both kinds then come from it, and leave out exactly the deleted rows.
TEST_F(DecodedColumnsTest, DeletesApplyToTheCachedRows) {
  Segment s = scan_test::make_segment(3000, 400);
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t begin = rng() % 3000, end = begin + rng() % (3001 - begin);
    auto selection = round % 5 == 0 ? nullptr : range(begin, end);
    (void)scan_rows(scan_test::fresh_reader(s.reader), selection, true);  // the rows before any delete
    auto deleted = std::make_shared<::Roaring>();
    for (int i = 0; i < 300; ++i) deleted->add(static_cast<std::uint32_t>(rng() % 3000));
    if (round % 7 == 0) deleted->addRange(400, 800);  // a whole row group
    const std::string eq_name = round % 3 == 0 ? "" : "n" + std::to_string(rng() % 13);
    const Rows uncached = scan_rows(with_deletes(s, deleted, eq_name), selection, false);
    const Rows cached = scan_rows(with_deletes(s, deleted, eq_name), selection, true);
    EXPECT_EQ(cached, uncached);
    std::vector<std::uint64_t> want;
    for (std::uint64_t p = selection ? begin : 0; p < (selection ? end : 3000); ++p) {
      if (!deleted->contains(static_cast<std::uint32_t>(p)) && "n" + std::to_string(p % 13) != eq_name) want.push_back(p);
    }
    EXPECT_EQ(cached.positions, want);
  }
  EXPECT_GT(detail::decoded_columns_weight(*columns_), 0u);
}

// A budget smaller than the columns read keeps the cache within it, least recently
// used first, and every read still gives the uncached rows.
TEST_F(DecodedColumnsTest, ASmallBudgetEvictsAndReadsStayRight) {
  columns_ = detail::make_decoded_columns(64);  // KiB: a few of the row groups' columns
  detail::install_decoded_columns(columns_);
  Segment s = scan_test::make_segment(20000, 2000);
  const Rows want = scan_rows(s.reader, nullptr, false);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(scan_rows(s.reader, nullptr, true), want);
    const auto weight = detail::decoded_columns_weight(*columns_);
    EXPECT_GT(weight, 0u);
    EXPECT_LE(weight, 64u);
  }
  EXPECT_EQ(scan_rows(s.reader, range(1234, 15678), true).cells,
            std::vector<std::string>(want.cells.begin() + 1234, want.cells.begin() + 15678));
}

// Files written at the same path in two tables never answer for each other, nor does
// one file's row range for another range of it.
TEST_F(DecodedColumnsTest, EachFileAndRangeHasItsOwnEntries) {
  Segment a = scan_test::make_segment(500, 100);
  Segment b = scan_test::make_segment(500, 100);
  scan_test::write_file(b, scan_test::make_rows(500)->slice(0, 500), 100);
  // b's file holds other rows than a's: the ids reversed.
  arrow::Int64Builder ids;
  for (int i = 0; i < 500; ++i) ids.append(1000 - i);
  auto rows = scan_test::make_rows(500);
  auto columns = rows->columns();
  columns[0] = ids.finish();
  scan_test::write_file(b, arrow::RecordBatch::make(rows->schema(), columns, 500), 100);
  const Rows a_rows = scan_rows(a.reader, range(50, 450), false);
  const Rows b_rows = scan_rows(scan_test::fresh_reader(b.reader), range(50, 450), false);
  ASSERT_NE(a_rows.cells, b_rows.cells);
  EXPECT_EQ(scan_rows(a.reader, range(50, 450), true), a_rows);
  EXPECT_EQ(scan_rows(b.reader, range(50, 450), true), b_rows);
  EXPECT_EQ(scan_rows(a.reader, range(60, 440), true), scan_rows(a.reader, range(60, 440), false));
  EXPECT_EQ(scan_rows(a.reader, range(50, 450), true), a_rows);
}

// Readers on many threads over overlapping ranges of one file share the cache and
// each gets exactly its rows.
TEST_F(DecodedColumnsTest, ConcurrentReadersGetTheirRows) {
  Segment s = scan_test::make_segment(6000, 500);
  const Rows all = scan_rows(s.reader, nullptr, false);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // Ranges of three split layouts, so that threads meet on the same entries.
        const int parts = 1 + (t + round) % 3;
        const int part = (t * 7 + round) % parts;
        const std::uint64_t begin = 6000u * static_cast<std::uint64_t>(part) / static_cast<std::uint64_t>(parts);
        const std::uint64_t end = 6000u * static_cast<std::uint64_t>(part + 1) / static_cast<std::uint64_t>(parts);
        Rows got = scan_rows(s.reader, range(begin, end), true);
        std::vector<std::string> want(all.cells.begin() + static_cast<std::ptrdiff_t>(begin),
                                      all.cells.begin() + static_cast<std::ptrdiff_t>(end));
        if (got.cells != want) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_GT(detail::decoded_columns_weight(*columns_), 0u);
}

}  // namespace

namespace {

std::vector<std::int64_t> batch_rows(const HybridReader& reader, std::size_t batch_size) {
  ScanOptions options;
  options.projection = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())});
  options.batch_size = batch_size;
  auto stream = stream_row_groups(reader, std::move(options));
  std::vector<std::int64_t> out;
  while (auto b = stream->next()) out.push_back(b->num_rows());
  return out;
}

// Narrow columns are read in batches of the size asked for; columns of a few KiB a
// row keep the reader's batches, so that a batch stays a few MiB.
TEST(ScanBatchSize, LargerBatchesOnlyOfNarrowColumns) {
  Segment narrow = scan_test::make_segment(10000, 5000);
  EXPECT_EQ(batch_rows(narrow.reader, 0), std::vector<std::int64_t>({1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
                                                                     1024, 784}));
  EXPECT_EQ(batch_rows(narrow.reader, 4096), std::vector<std::int64_t>({4096, 4096, 1808}));

  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int i = 0; i < 3000; ++i) {
    ids.append(i);
    names.append(std::to_string(i) + std::string(8192, static_cast<char>('a' + i % 26)));  // each its own: no dictionary
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())});
  Segment fresh = scan_test::make_segment(1, 1);
  scan_test::write_file(fresh, arrow::RecordBatch::make(schema, {ids.finish(), names.finish()}, 3000), 3000);
  EXPECT_EQ(batch_rows(fresh.reader, 4096), std::vector<std::int64_t>({1024, 1024, 952}));
}

}  // namespace

namespace {

// A file forgotten (as a merge forgets its inputs) leaves the cache, under every read
// of it, and no other file's columns go with it; read again, it is decoded anew.
TEST_F(DecodedColumnsTest, AForgottenFileLeavesTheCacheAndNoOtherDoes) {
  Segment a = scan_test::make_segment(2000, 500);
  Segment b = scan_test::make_segment(2000, 500);
  const Rows a_rows = scan_rows(a.reader, nullptr, false);
  EXPECT_EQ(scan_rows(a.reader, nullptr, true), a_rows);
  // A second reader of the file, as a later version's scan makes.
  EXPECT_EQ(scan_rows(scan_test::fresh_reader(a.reader), nullptr, true), a_rows);
  scan_rows(b.reader, nullptr, true);
  const std::uint64_t both = detail::decoded_columns_weight(*columns_);
  forget_decoded_columns(scan_test::fresh_reader(a.reader));
  const std::uint64_t left = detail::decoded_columns_weight(*columns_);
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, both);
  EXPECT_EQ(scan_rows(b.reader, nullptr, true), scan_rows(b.reader, nullptr, false));
  EXPECT_EQ(detail::decoded_columns_weight(*columns_), left);  // b's columns were all still there
  forget_decoded_columns(b.reader);
  EXPECT_EQ(detail::decoded_columns_weight(*columns_), 0u);
  EXPECT_EQ(scan_rows(a.reader, nullptr, true), a_rows);
  EXPECT_GT(detail::decoded_columns_weight(*columns_), 0u);
}

}  // namespace
