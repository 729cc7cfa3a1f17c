/*
 * Checks segment scans against answers known another way: a pruned scan against a full one, and
 * scans with deletes, selections, renamed or absent columns against row lists worked out from the
 * fixture's data pattern. The tests lean on the id column holding the row's file position, so ids
 * and positions can be compared directly. scan() drains a stream into one Scanned for comparison,
 * while logged() and pruning_lines() turn a scan's log output into comparable text. Two pieces of
 * state outlive a test: the page-skip counter keeps running, so it is read as a difference, and
 * the log level and sink are reset after each capture.
 */
#include <roaring/roaring.hh>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/reader/scan/segment_batches.h"
#include "core/reader/scan/stream.h"
#include "fixture.h"
#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"
#include "platform/object_store/memory.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace {

using namespace vedirivire::core::reader;
using namespace vedirivire::core::reader::scan;
using scan_test::Segment;

// What one stream returned, in stream order. Entry i of `positions` belongs to row i of the
// batches laid end to end, and to `ids[i]` when id was read; `ids` stays empty when no batch came
// back or the output has no id column.
struct Scanned {
  std::vector<std::uint64_t> positions;
  std::vector<std::int64_t> ids;
  std::vector<arrow::RecordBatchPtr> batches;
};

// Reads until a null batch marks the end. The count check is an EXPECT because gtest's fatal
// asserts need a function that returns void; a mismatch fails the test, but the collected rows
// still reach the caller.
Scanned scan(const HybridReader& reader, ScanOptions options) {
  Scanned out;
  auto stream = stream_row_groups(reader, std::move(options));
  while (true) {
    ScanBatch b = stream->next_with_positions();
    if (!b.batch) break;
    EXPECT_EQ(static_cast<std::int64_t>(b.positions.size()), b.batch->num_rows());
    out.positions.insert(out.positions.end(), b.positions.begin(), b.positions.end());
    out.batches.push_back(b.batch);
  }
  // The first batch's schema decides for them all, since one projection applies to the whole
  // stream.
  if (!out.batches.empty() && out.batches[0]->schema()->field_index("id") >= 0) {
    out.ids = scan_test::int_column(out.batches, "id");
  }
  return out;
}

engine::ExprPtr col(const char* name) { return engine::col(name); }

// Random predicates over every column kind; with pruning the scan must return
// exactly the rows of the scan without it.
TEST(ScanPruning, NeverDropsAMatchingRow) {
  // 200 rows in groups of 16 make 13 row groups, the last with 8 rows. Ids rise with the position,
  // so a group covers a narrow range, such as 16 to 31 for the second, and an id filter can rule
  // others out.
  Segment s = scan_test::make_segment(200, 16);
  // A fixed seed repeats the same draws from run to run. The order in which two pick() calls in
  // one argument list run is up to the compiler, so another compiler may build other filters.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const engine::Operator ops[] = {engine::Operator::Eq, engine::Operator::Lt, engine::Operator::LtEq,
                                  engine::Operator::Gt, engine::Operator::GtEq, engine::Operator::NotEq};
  int pruned_somewhere = 0;
  for (int round = 0; round < 150; ++round) {
    engine::ExprPtr term;
    switch (pick(6)) {
      case 0:
        // Literals run from -10 to 209 while ids run from 0 to 199, so some fall below or above
        // all statistics.
        term = engine::binary_expr(col("id"), ops[pick(6)], engine::lit(static_cast<std::int64_t>(pick(220) - 10)));
        break;
      case 1:
        // Literals step by 0.75 up to 21.75 while prices are multiples of 1.5, so odd steps fall
        // between stored values. The price column also has nulls, which no comparison matches.
        term = engine::binary_expr(col("price"), ops[pick(6)],
                                   engine::lit(engine::ScalarValue::float64(pick(30) * 0.75)));
        break;
      case 2:
        // Names cycle through n0 to n12, so n13 and n14 equal no row. Order is that of text: n10
        // sorts before n2, which the minimum and maximum of a group must follow as well.
        term = engine::binary_expr(col("name"), ops[pick(6)], engine::lit("n" + std::to_string(pick(15))));
        break;
      case 3: {
        // The upper bound is at most 39 above the lower one and may pass the last id, 199.
        std::int64_t lo = pick(200), hi = lo + pick(40);
        term = engine::between(col("id"), engine::lit(lo), engine::lit(hi), false);
        break;
      }
      case 4:
        // The two items may be equal, and one list in four is negated, a form that pruning has to
        // leave alone.
        term = engine::in_list(col("id"),
                               {engine::lit(static_cast<std::int64_t>(pick(200))),
                                engine::lit(static_cast<std::int64_t>(pick(200)))},
                               pick(4) == 0);
        break;
      default:
        // Unsigned statistics: a signed reading would put every value below zero.
        term = engine::binary_expr(col("u"), ops[pick(6)],
                                   engine::lit(engine::ScalarValue::uint32(4000000000u + pick(220))));
        break;
    }
    engine::ExprPtr filter = term;
    // About a third of the rounds add a second term, so pruning also has to combine the verdicts
    // on two terms. Ids below 150 lie in groups 0 to 9, which lets this term alone drop three
    // groups.
    if (pick(3) == 0) filter = engine::and_(term, engine::binary_expr(col("id"), engine::Operator::Lt, engine::lit(std::int64_t{150})));
    ScanOptions full;
    full.filter = filter;
    // Both scans share one filter and differ in `prune` alone, so a difference in rows can come
    // only from pruning.
    ScanOptions pruned = full;
    pruned.prune = true;
    auto a = scan(s.reader, full);
    auto b = scan(s.reader, pruned);
    ASSERT_EQ(a.positions, b.positions) << filter->to_string();
    ASSERT_EQ(a.ids, b.ids) << filter->to_string();
    // Ties the decoded data to the reported positions. Without it, two scans that were shifted in
    // the same way would still agree with each other.
    for (std::size_t i = 0; i < a.ids.size(); ++i) ASSERT_EQ(static_cast<std::uint64_t>(a.ids[i]), a.positions[i]);
    // Asks prune_row_groups directly how many groups remain, because equal answers alone would
    // also come from a pruner that drops nothing.
    auto blob = s.store->get(object_store::Path::parse("data/seg.parquet")).bytes();
    auto meta = parquet::RecordBatchReaderBuilder::open(
                    std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(blob.view())))
                    .metadata();
    if (static_cast<int>(prune_row_groups(meta, filter).size()) < meta.num_row_groups()) ++pruned_somewhere;
  }
  // Guards against a vacuous pass: more than 30 of the 150 filters must have dropped at least one
  // row group.
  EXPECT_GT(pruned_somewhere, 30);
}

// Pages whose column-index statistics rule a filter out are neither read nor decoded;
// the rows a pruned scan returns are those of a full scan, also under row selections,
// deletes and projections that leave the filter column out.
TEST(ScanPruning, PageIndexSkipsPagesAndKeepsTheAnswers) {
  Segment s = scan_test::make_segment(1000, 16);
  // Replaces the data file with row groups of 250 rows and pages of 10, so a group's id chunk has
  // 25 pages and page skipping can be seen inside a group that is kept.
  scan_test::write_file(s, scan_test::make_rows(1000), 250, 10);
  auto meta = open_parquet_reader(s.reader);
  ASSERT_TRUE(meta->has_page_index());
  ASSERT_TRUE(meta->offset_index(0, 0).has_value());
  EXPECT_EQ(meta->offset_index(0, 0)->page_locations.size(), 25u);
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const engine::Operator ops[] = {engine::Operator::Eq, engine::Operator::Lt, engine::Operator::LtEq,
                                  engine::Operator::Gt, engine::Operator::GtEq, engine::Operator::NotEq};
  ::Roaring odd;
  // Selects the 500 odd positions, so a selected run never spans two neighbouring rows and each
  // page holds both chosen and unchosen ones.
  for (std::uint32_t i = 1; i < 1000; i += 2) odd.add(i);
  auto odd_rows = std::make_shared<const ::Roaring>(odd);
  // The counter is a running total that other scans have already raised, so only the growth from
  // here on counts.
  const std::uint64_t skipped_before = parquet::pages_skipped_total();
  for (int round = 0; round < 120; ++round) {
    engine::ExprPtr filter;
    switch (pick(4)) {
      case 0:
        // Literals reach 1099 while ids end at 999, so some filters match nothing or everything.
        filter = engine::binary_expr(col("id"), ops[pick(6)], engine::lit(static_cast<std::int64_t>(pick(1100))));
        break;
      case 1: {
        std::int64_t lo = pick(1000), hi = lo + pick(60);
        filter = engine::between(col("id"), engine::lit(lo), engine::lit(hi), false);
        break;
      }
      case 2:
        filter = engine::in_list(col("id"),
                                 {engine::lit(static_cast<std::int64_t>(pick(1000))),
                                  engine::lit(static_cast<std::int64_t>(pick(1000)))},
                                 false);
        break;
      default:
        // The terms sit on two columns whose pages are ruled out separately: u rises with the
        // position, while price repeats every 17 rows. The rows that are left must still line up
        // across both columns.
        filter = engine::and_(
            engine::binary_expr(col("u"), engine::Operator::GtEq,
                                engine::lit(engine::ScalarValue::uint32(4000000000u + pick(1000)))),
            engine::binary_expr(col("price"), ops[pick(6)], engine::lit(engine::ScalarValue::float64(pick(30) * 0.75))));
        break;
    }
    SCOPED_TRACE(filter->to_string());
    ScanOptions full;
    full.filter = filter;
    // The selection, when drawn, is in `full` before it is copied, so both scans get the same one.
    if (pick(3) == 0) full.selection = odd_rows;
    // No filter uses name, so here the filter columns must be read for the test and then left out
    // of the output.
    if (pick(2) == 0) full.projection = arrow::schema({arrow::field("name", arrow::utf8())});
    ScanOptions pruned = full;
    pruned.prune = true;
    auto a = scan(s.reader, full);
    auto b = scan(s.reader, pruned);
    ASSERT_EQ(a.positions, b.positions);
    // Batch counts may differ, since pruning can change how rows are split; just whether there is
    // any batch has to agree.
    ASSERT_EQ(a.batches.size() == 0, b.batches.size() == 0);
    std::vector<std::string> names_a, names_b;
    for (const auto* out : {&a, &b}) {
      // Names are compared because a name-only projection carries no ids. They show that the
      // values of a column the filter does not touch still belong to the right rows after pages
      // were skipped.
      auto& names = out == &a ? names_a : names_b;
      for (const auto& batch : out->batches) {
        const auto& n = static_cast<const arrow::StringArray&>(*batch->column_by_name("name"));
        for (std::int64_t i = 0; i < n.length(); ++i) names.emplace_back(n.value(i));
      }
    }
    ASSERT_EQ(names_a, names_b);
  }
  // id = 5 keeps one page of the first row group's id chunk and drops the other groups.
  const std::uint64_t before_point = parquet::pages_skipped_total();
  ScanOptions point;
  point.filter = engine::binary_expr(col("id"), engine::Operator::Eq, engine::lit(std::int64_t{5}));
  point.prune = true;
  // Reading id alone keeps the page count below to a single column chunk; the dropped row groups
  // add nothing to it.
  point.projection = arrow::schema({arrow::field("id", arrow::int64())});
  EXPECT_EQ(scan(s.reader, point).positions, (std::vector<std::uint64_t>{5}));
  // 24 of the 25 pages of the id chunk in that row group.
  EXPECT_EQ(parquet::pages_skipped_total() - before_point, 24u);
  EXPECT_GT(parquet::pages_skipped_total() - skipped_before, 1000u);
}

// The lines logged at `level` while `body` runs.
template <class F>
std::vector<std::string> logged(base::log::Level level, F body) {
  // The sink writes to these locals by reference, so it has to be removed before they go out of
  // scope, on the throwing path too. Afterwards the sink is empty whatever was set before, so
  // calls cannot be nested.
  std::vector<std::string> lines;
  std::mutex lock;
  const base::log::Level before = base::log::level();
  base::log::set_level(level);
  base::log::set_sink([&](std::string_view line) {
    // Lines may arrive from threads other than the one running `body`.
    std::lock_guard l(lock);
    lines.emplace_back(line);
  });
  try {
    body();
  } catch (...) {
    base::log::set_sink({});
    base::log::set_level(before);
    throw;
  }
  base::log::set_sink({});
  base::log::set_level(before);
  return lines;
}

// Cuts each line from the marker to its end, which drops whatever the logger puts in front, so
// that whole messages can be compared. Lines without the marker are left out.
std::vector<std::string> pruning_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto at = l.find("Row-group pruning: ");
    if (at == std::string::npos) continue;
    auto end = l.find('\n', at);
    // substr takes a length, hence `end - at`; without a newline the rest of the line is taken.
    out.push_back(l.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

// A pruned scan reports how many row groups the statistics ruled out (debug level:
// one line per segment read would be noise at the server's default level).
TEST(ScanPruning, SkippedRowGroupsAreLogged) {
  Segment s = scan_test::make_segment(200, 16);  // 13 row groups
  auto run = [&](std::int64_t below) {
    ScanOptions options;
    options.filter = engine::binary_expr(col("id"), engine::Operator::Lt, engine::lit(below));
    options.prune = true;
    return scan(s.reader, options).ids.size();
  };
  struct Case {
    std::int64_t below;
    std::vector<std::string> lines;
  };
  // With groups of 16, id < 20 keeps groups 0 and 1 and skips 11 of 13, or 84.6%, shown as 85%. No
  // id is below -1, so all 13 go. For id < 200 every group stays, and a scan that skips nothing
  // logs nothing.
  const std::vector<Case> cases = {
      {20, {"Row-group pruning: skipped 11/13 row groups (85% reduction)"}},
      {-1, {"Row-group pruning: skipped 13/13 row groups (100% reduction)"}},
      {200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    std::size_t rows = 0;
    EXPECT_EQ(pruning_lines(logged(base::log::Level::Debug, [&] { rows = run(c.below); })), c.lines);
    // Ids start at 0, so the count of rows below the limit is the limit itself, held within 0 to
    // 200: -1 gives 0 rows.
    EXPECT_EQ(rows, static_cast<std::size_t>(std::clamp<std::int64_t>(c.below, 0, 200)));
  }
  // The same filter that logs a line at debug level must be silent at info level.
  EXPECT_TRUE(pruning_lines(logged(base::log::Level::Info, [&] { run(20); })).empty());
}

TEST(ScanPruning, ComparesInTheColumnsLogicalOrder) {
  // Four groups hold ids 0-15, 16-31, 32-47 and 48-63; the expected lists below are indexes into
  // these.
  Segment s = scan_test::make_segment(64, 16);
  auto blob = s.store->get(object_store::Path::parse("data/seg.parquet")).bytes();
  auto meta = parquet::RecordBatchReaderBuilder::open(
                  std::make_shared<parquet::InMemorySource>(arrow::Buffer::copy_of(blob.view())))
                  .metadata();
  struct Case {
    engine::ExprPtr filter;
    std::vector<int> kept;
  };
  // The first two cases pin the boundary: group 0 has the maximum 15, so `> 15` drops it and `>=
  // 15` must keep it. For u the limit is the value of row 48, the first row of group 3. No name
  // passes n99, as even n9 sorts before it, so the expected list is empty.
  std::vector<Case> cases = {
      {engine::binary_expr(col("id"), engine::Operator::Gt, engine::lit(std::int64_t{15})), {1, 2, 3}},
      {engine::binary_expr(col("id"), engine::Operator::GtEq, engine::lit(std::int64_t{15})), {0, 1, 2, 3}},
      {engine::between(col("id"), engine::lit(std::int64_t{16}), engine::lit(std::int64_t{31}), false), {1}},
      {engine::in_list(col("id"), {engine::lit(std::int64_t{3}), engine::lit(std::int64_t{40})}, false), {0, 2}},
      // Negated forms never prune.
      {engine::in_list(col("id"), {engine::lit(std::int64_t{3}), engine::lit(std::int64_t{40})}, true), {0, 1, 2, 3}},
      {engine::binary_expr(col("id"), engine::Operator::NotEq, engine::lit(std::int64_t{3})), {0, 1, 2, 3}},
      // An IN list with a non-literal item says nothing about the others.
      {engine::in_list(col("id"), {engine::lit(std::int64_t{3}), col("price")}, false), {0, 1, 2, 3}},
      // Unsigned values above 2^31 compare as unsigned.
      {engine::binary_expr(col("u"), engine::Operator::GtEq, engine::lit(engine::ScalarValue::uint32(4000000048u))),
       {3}},
      // Text statistics are text, even when they look like numbers.
      {engine::binary_expr(col("name"), engine::Operator::Lt, engine::lit(std::int64_t{5})), {0, 1, 2, 3}},
      {engine::binary_expr(col("name"), engine::Operator::Gt, engine::lit(std::string("n99"))), {}},
      // A column the file lacks prunes nothing.
      {engine::binary_expr(col("missing"), engine::Operator::Eq, engine::lit(std::int64_t{1})), {0, 1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(prune_row_groups(meta, c.filter), c.kept) << c.filter->to_string();
}

// Deletes of both kinds across row-group lists and projections, checked against a
// model of the file.
TEST(ScanDeletes, RowGroupListsAndProjectionsMatchTheModel) {
  // 12 row groups of 10 rows, so group g holds rows g * 10 to g * 10 + 9.
  Segment s = scan_test::make_segment(120, 10);
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    auto deleted = std::make_shared<::Roaring>();
    // Draws may repeat, so up to 30 rows are deleted.
    for (int i = 0; i < 30; ++i) deleted->add(rng() % 120);
    std::string eq_name = "n" + std::to_string(rng() % 13);
    HybridReader reader = scan_test::fresh_reader(s.reader);
    // Captures by value, so the loader owns its share of the bitmap and does not depend on the
    // round's locals.
    reader.deletes_loader = [deleted, eq_name](const HybridReader&) {
      auto d = std::make_shared<SegmentDeletes>();
      d->positions = deleted;
      d->equality_columns = {"name"};
      d->equality_keep = scan_test::names_deleted(eq_name);
      return d;
    };
    std::vector<int> groups;
    for (int g = 0; g < 12; ++g) {
      if (rng() % 2) groups.push_back(g);
    }
    // Output has to follow the order of this list, not that of the file.
    std::shuffle(groups.begin(), groups.end(), rng);
    ScanOptions options;
    options.row_groups = groups;
    // The projection leaves out the column the equality delete checks.
    options.projection = arrow::schema({arrow::field("id", arrow::int64(), false)});
    auto got = scan(reader, options);
    std::vector<std::uint64_t> want;
    // The model walks the groups in the shuffled order and keeps a row when neither kind of delete
    // hits it.
    for (int g : groups) {
      for (int r = g * 10; r < g * 10 + 10; ++r) {
        if (!deleted->contains(static_cast<std::uint32_t>(r)) && "n" + std::to_string(r % 13) != eq_name) {
          want.push_back(static_cast<std::uint64_t>(r));
        }
      }
    }
    ASSERT_EQ(got.positions, want);
    ASSERT_EQ(got.ids.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(static_cast<std::uint64_t>(got.ids[i]), want[i]);
    // The name column is read to apply the equality delete but must not show up in the output.
    for (const auto& b : got.batches) ASSERT_EQ(b->num_columns(), 1);
  }
}

// Delete files as the table writes them, loaded by the delete module: position
// deletes and an equality delete on a column the projection leaves out, on the stream
// and on positional reads.
TEST(ScanDeletes, DeleteFilesOfTheTableApplyOnEveryPath) {
  Segment s = scan_test::make_segment(30, 8);
  HybridReader reader = s.reader;
  // The location is part of the paths written into the position delete file below, so the two must
  // agree for the deletes to hit this data file.
  reader.table_location = "/w/scan-deletes";
  s.reader.table_location = reader.table_location;
  auto put = [&](const std::string& path, const arrow::RecordBatchPtr& batch) {
    auto bytes = parquet::write_to_buffer({batch}, batch->schema());
    s.store->put(object_store::Path::parse(path), object_store::Bytes(std::string(bytes.begin(), bytes.end())));
  };
  arrow::StringBuilder paths;
  arrow::Int64Builder pos;
  // Rows 0, 9 and 17 fall in groups 0, 1 and 2 of 8 rows each. Row 17 is also named n4, as 17 % 13
  // is 4, so both kinds delete it.
  for (std::int64_t p : {0, 9, 17}) {
    paths.append(reader.table_location + "/data/seg.parquet");
    pos.append(p);
  }
  put("deletes/pos.parquet",
      arrow::RecordBatch::make(arrow::schema({arrow::field("file_path", arrow::utf8(), false),
                                              arrow::field("pos", arrow::int64(), false)}),
                               {paths.finish(), pos.finish()}));
  arrow::StringBuilder names;
  names.append("n4");
  put("deletes/eq.parquet",
      arrow::RecordBatch::make(arrow::schema({arrow::field("name", arrow::utf8(), true, {{"PARQUET:field_id", "2"}})}),
                               {names.finish()}));
  vedirivire::core::metadata::DeleteFile position_file;
  position_file.file_path = "deletes/pos.parquet";
  position_file.content.kind = vedirivire::core::metadata::DeleteContent::Position{};
  vedirivire::core::metadata::DeleteFile equality_file;
  equality_file.file_path = "deletes/eq.parquet";
  // The equality delete names its column by field id. Id 2 leads to name through the table schema
  // below and through the field id stored in the delete file.
  equality_file.content.kind = vedirivire::core::metadata::DeleteContent::Equality{{2}};
  reader.delete_files = {position_file, equality_file};
  reader.table_schema = arrow::schema({arrow::field("id", arrow::int64(), false, {{"iceberg.id", "1"}}),
                                       arrow::field("name", arrow::utf8(), true, {{"iceberg.id", "2"}})});
  std::vector<std::uint64_t> want;
  for (int i = 0; i < 30; ++i) {
    if (i != 0 && i != 9 && i != 17 && i % 13 != 4) want.push_back(static_cast<std::uint64_t>(i));
  }
  ScanOptions options;
  options.projection = arrow::schema({arrow::field("id", arrow::int64(), false)});
  EXPECT_EQ(scan(reader, options).positions, want);
  // Group 2 comes first, so the expected rows are 16 and 18 to 23, followed by 1, 2, 3 and 5 to 7.
  options.row_groups = std::vector<int>{2, 0};
  std::vector<std::uint64_t> want_groups;
  for (auto p : want) {
    if (p >= 16 && p < 24) want_groups.push_back(p);
  }
  for (auto p : want) {
    if (p < 8) want_groups.push_back(p);
  }
  EXPECT_EQ(scan(reader, options).positions, want_groups);
  // Positional reads hide both kinds too, also with no output column.
  for (auto projection : {arrow::SchemaPtr(), arrow::schema({})}) {
    // Row 0 goes by position and row 4 by its name, leaving row 5 with distance 3. With an empty
    // projection there is no column to count rows by, yet the distances must still be filtered.
    auto rows = read_segment_batches({{0, 1.0f}, {4, 2.0f}, {5, 3.0f}}, reader, projection, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].distances, (std::vector<float>{3.0f}));
  }
}

// Going on without the deletes would return rows the table has removed, so the scan has to throw.
TEST(ScanDeletes, ADeleteFileThatCannotBeReadFailsTheScan) {
  Segment s = scan_test::make_segment(10, 5);
  HybridReader reader = s.reader;
  reader.delete_files.push_back({});
  EXPECT_THROW(stream_all(reader), base::Error);
}

TEST(ScanOpen, AMissingDataFileIsAnError) {
  Segment s = scan_test::make_segment(10, 5);
  HybridReader reader = s.reader;
  reader.data_file_path = "data/gone.parquet";
  // The message is checked too, so that an unrelated base::Error does not pass for this one.
  try {
    stream_all(reader);
    FAIL() << "a missing data file must not read as empty";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing from the store"), std::string::npos) << e.what();
  }
}

TEST(ScanProjection, MatchesRenamedColumnsByFieldId) {
  Segment s = scan_test::make_segment(10, 5);
  auto batch = scan_test::make_rows(10);
  // The file names the column "price" under field id 3; the table now calls it "cost".
  arrow::FieldVector fields = batch->schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Ids count from 1 while columns count from 0, so price, the third column, gets id 3.
    fields[i] = fields[i]->with_metadata({{"PARQUET:field_id", std::to_string(i + 1)}});
  }
  auto with_ids = arrow::RecordBatch::make(arrow::schema(fields), batch->columns());
  scan_test::write_file(s, with_ids, 5);
  s.reader.table_location += "-ids";
  auto cost = arrow::field("cost", arrow::float64(), true, {{"iceberg.id", "3"}});
  auto added = arrow::field("added", arrow::utf8(), true, {{"iceberg.id", "9"}});  // added after the file was written
  ScanOptions options;
  options.projection = arrow::schema({cost, added});
  // The filter uses the table's name as well, so it needs the same mapping by id as the
  // projection.
  options.filter = engine::binary_expr(col("cost"), engine::Operator::GtEq, engine::lit(engine::ScalarValue::float64(3.0)));
  auto got = scan(s.reader, options);
  ASSERT_FALSE(got.batches.empty());
  std::vector<std::uint64_t> want;
  for (int i = 0; i < 10; ++i) {
    // Price is null where i % 11 is 5, and a null never satisfies >=. Of rows 0 to 9, row 5 drops
    // out for that and rows 0 and 1 for being below 3.0, which leaves 2, 3, 4, 6, 7, 8 and 9.
    if (i % 11 != 5 && (i % 17) * 1.5 >= 3.0) want.push_back(static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(got.positions, want);
  for (const auto& b : got.batches) {
    // The filter has removed the null prices, whereas `added` has no data in the file and must
    // come back as all nulls of full length.
    EXPECT_EQ(b->column(0)->null_count(), 0);
    EXPECT_EQ(b->column(1)->null_count(), b->num_rows());
  }
}

TEST(ScanFilter, AColumnTheFileLacksReadsAsNull) {
  Segment s = scan_test::make_segment(10, 5);
  HybridReader reader = s.reader;
  // `later` is known to the table but not to the file, which is what sets it apart from `nowhere`
  // further down.
  reader.table_schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("later", arrow::int64())});
  ScanOptions options;
  options.projection = arrow::schema({arrow::field("id", arrow::int64())});
  options.filter = engine::unary(engine::ExprKind::IsNull, col("later"));
  EXPECT_EQ(scan(reader, options).positions.size(), 10u);
  // Comparing null with 1 gives null, not true, so no row passes.
  options.filter = engine::binary_expr(col("later"), engine::Operator::Eq, engine::lit(std::int64_t{1}));
  EXPECT_TRUE(scan(reader, options).positions.empty());
  // Without a projection the batches carry the file's columns only.
  ScanOptions whole;
  whole.filter = engine::unary(engine::ExprKind::IsNull, col("later"));
  auto all = scan(reader, whole);
  ASSERT_FALSE(all.batches.empty());
  EXPECT_EQ(all.batches[0]->schema()->field_index("later"), -1);
  EXPECT_EQ(all.batches[0]->num_columns(), 5);
  // A column nobody knows is an error, not an unfiltered batch.
  options.filter = engine::binary_expr(col("nowhere"), engine::Operator::Eq, engine::lit(std::int64_t{1}));
  EXPECT_THROW(scan(reader, options), base::Error);
}

TEST(ScanSelection, RowSelectionsCarryFilePositions) {
  Segment s = scan_test::make_segment(50, 8);
  auto selection = std::make_shared<::Roaring>();
  // In groups of 8, position 17 lies in group 2, which is not listed below, so it must not come
  // back. The other positions return group by group: 49 from group 6, then 3, then 8 and 9, then
  // 30.
  for (std::uint32_t p : {49u, 3u, 8u, 9u, 17u, 30u}) selection->add(p);
  ScanOptions options;
  options.selection = selection;
  options.row_groups = std::vector<int>{6, 0, 1, 3};
  auto got = scan(s.reader, options);
  EXPECT_EQ(got.positions, (std::vector<std::uint64_t>{49, 3, 8, 9, 30}));
  EXPECT_EQ(got.ids, (std::vector<std::int64_t>{49, 3, 8, 9, 30}));
  // 50 rows make groups 0 to 6, so 7 is just past the end and must be refused rather than ignored.
  options.row_groups = std::vector<int>{7};
  EXPECT_THROW(scan(s.reader, options), base::Error);
}

}  // namespace
