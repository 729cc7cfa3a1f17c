// The upsert by key: one live row per key after any sequence of upserts, buffered
// rows matched, the last incoming row of a key kept, bloom probes that never rule out
// a stored key, and refusals that write nothing.

#include <gtest/gtest.h>

#include <set>

#include "core/merge/named_rows.h"
#include "core/merge/upsert.h"
#include "core/table/write/upsert.h"
#include "core/table/write/write_fixture.h"
#include "platform/json/json.h"

namespace {

using namespace write_test;

using merge_test::id_name_schema;
using merge_test::named;

// Every live committed row as (id, name) (an independent read: plain Parquet and
// the delete files decoded here).
std::multiset<std::pair<std::int64_t, std::string>> live_rows(const Table& t) {
  std::multiset<std::pair<std::int64_t, std::string>> out;
  for (const auto& b : committed_batches(t)) {
    const auto& ids = b->column_by_name("id")->as<arrow::Int64Array>();
    const auto& names = b->column_by_name("name")->as<arrow::StringArray>();
    for (std::int64_t i = 0; i < b->num_rows(); ++i) out.emplace(ids.value(i), std::string(names.value(i)));
  }
  return out;
}

std::multiset<std::pair<std::int64_t, std::string>> expect(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  return {rows.begin(), rows.end()};
}

class UpsertByKey : public WriteTest, public ::testing::WithParamInterface<Table::DeleteMode> {};

TEST_P(UpsertByKey, RepeatedUpsertsKeepOneLiveRowPerKey) {
  Table t = create(id_name_schema());
  table::write::write_batches(t, {named({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}})});
  table::write::commit(t);
  t.upsert_blocking({named({{2, "x"}, {3, "x"}, {6, "x"}})}, "id", GetParam());
  EXPECT_EQ(live_rows(t), expect({{1, "a"}, {2, "x"}, {3, "x"}, {4, "d"}, {6, "x"}}));
  // The second upsert of a key meets only its live row, never the retired one.
  t.upsert_blocking({named({{3, "y"}, {6, "y"}, {7, "y"}})}, "id", GetParam());
  t.upsert_blocking({named({{6, "z"}})}, "id", GetParam());
  EXPECT_EQ(live_rows(t), expect({{1, "a"}, {2, "x"}, {3, "y"}, {4, "d"}, {6, "z"}, {7, "y"}}));
}

TEST_P(UpsertByKey, BufferedRowsAreMatched) {
  Table t = create(id_name_schema());
  table::write::write_batches(t, {named({{1, "a"}, {2, "b"}})});
  ASSERT_FALSE(t.buffered().empty());
  t.upsert_blocking({named({{2, "B"}})}, "id", GetParam());
  EXPECT_TRUE(t.buffered().empty());
  EXPECT_EQ(live_rows(t), expect({{1, "a"}, {2, "B"}}));
}

TEST_P(UpsertByKey, KeyRepeatedInTableAndInputEndsAsTheLastIncomingRow) {
  Table t = create(id_name_schema());
  for (const char* name : {"first", "second"}) {
    table::write::write_batches(t, {named({{1, name}, {5, name}})});
    table::write::commit(t);
  }
  auto result = table::upsert(t, {named({{1, "p"}}), named({{1, "q"}})}, "id", GetParam());
  EXPECT_EQ(result.replaced_rows, 2u);
  EXPECT_EQ(result.inserted_rows, 1u);
  EXPECT_EQ(live_rows(t), expect({{1, "q"}, {5, "first"}, {5, "second"}}));
}

std::int64_t row_count(const Table& t) {
  std::int64_t n = 0;
  for (const auto& b : committed_batches(t)) n += b->num_rows();
  return n;
}

TEST_P(UpsertByKey, NullKeysMatchStoredNulls) {
  auto rows = [] {
    arrow::Int64Builder ids;
    ids.append(1);
    ids.append_null();
    arrow::StringBuilder names;
    names.append_null();
    names.append("n");
    return arrow::RecordBatch::make(id_name_schema(), {ids.finish(), names.finish()});
  };
  Table t = create(id_name_schema());
  table::write::write_batches(t, {rows()});
  table::write::commit(t);
  t.upsert_blocking({rows()}, "id,name", GetParam());
  t.upsert_blocking({rows()}, "id,name", GetParam());
  EXPECT_EQ(row_count(t), 2);
  // Each row in a file of its own, with bloom filters on the keys: the file whose
  // only row has a null first key cannot be ruled out by a probe of the other key.
  dir_ = base::TempDir::create("vv-write-");
  Table apart = create(id_name_schema());
  for (std::int64_t row = 0; row < 2; ++row) apart.upsert_blocking({rows()->slice(row, 1)}, "id,name", GetParam());
  apart.upsert_blocking({rows()}, "id,name", GetParam());
  EXPECT_EQ(row_count(apart), 2);
}

TEST_P(UpsertByKey, RetiredKeysLoseTheirRowsInTheSameCommit) {
  Table t = create(id_name_schema());
  table::write::write_batches(t, {named({{1, "a"}, {2, "b"}, {3, "c"}})});
  table::write::commit(t);
  const auto before = latest(t).version;
  // Row 1 moved to key 10; row 2 swapped with nothing retired for it.
  auto result = table::upsert(t, {named({{10, "a"}, {2, "B"}})}, "id", GetParam(), {named({{1, ""}})});
  EXPECT_EQ(result.replaced_rows, 2u);
  EXPECT_EQ(latest(t).version, before + 1);
  EXPECT_EQ(live_rows(t), expect({{2, "B"}, {3, "c"}, {10, "a"}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, UpsertByKey,
                         ::testing::Values(Table::DeleteMode::MergeOnRead, Table::DeleteMode::CopyOnWrite),
                         [](const auto& info) {
                           return info.param == Table::DeleteMode::MergeOnRead ? "MergeOnRead" : "CopyOnWrite";
                         });

TEST_F(WriteTest, UpsertRefusalsWriteNothing) {
  Table t = create(id_name_schema());
  const std::uint64_t before = latest(t).version;
  EXPECT_NO_THROW(t.upsert_blocking({}, "nope", Table::DeleteMode::MergeOnRead));
  // Names are taken exactly as written: a blank after the comma is part of the name.
  for (const char* keys : {"nope", "id, name", "id,", ""}) {
    SCOPED_TRACE(keys);
    EXPECT_THROW(t.upsert_blocking({named({{1, "a"}})}, keys, Table::DeleteMode::MergeOnRead), base::Error);
  }
  EXPECT_EQ(latest(t).version, before);
}

TEST_F(WriteTest, NanosecondKeysAreNeverPrunedByARoundedProbe) {
  auto schema = arrow::schema({arrow::field("ts", arrow::timestamp(arrow::TimeUnit::Nanosecond)),
                               arrow::field("name", arrow::utf8())});
  auto batch = [&](const std::string& name) {
    arrow::TimestampBuilder ts(arrow::TimeUnit::Nanosecond);
    ts.append(1500);
    ts.append(2500);
    arrow::StringBuilder names;
    names.append(name);
    names.append(name);
    return arrow::RecordBatch::make(schema, {ts.finish(), names.finish()});
  };
  Table t = create(schema);
  // The upsert's segments carry bloom filters on the key, so later upserts probe them.
  for (const char* name : {"a", "b", "c"}) t.upsert_blocking({batch(name)}, "ts", Table::DeleteMode::MergeOnRead);
  EXPECT_EQ(row_count(t), 2);
}

TEST(ProbeValues, DistinctExactValuesInTheColumnsOwnUnit) {
  auto timestamps = [](arrow::TimeUnit unit, std::vector<std::int64_t> values) {
    arrow::TimestampBuilder b(unit);
    for (auto v : values) b.append(v);
    b.append_null();
    return b.finish();
  };
  arrow::StringBuilder texts;
  for (const char* s : {"1", "x", "1"}) texts.append(s);
  arrow::Float64Builder floats;
  for (double d : {1.0, std::nan(""), 1.0 / 0.0, 2.5}) floats.append(d);
  arrow::Int16Builder small;
  small.append(3);
  struct Case {
    const char* name;
    arrow::ArrayPtr column;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"seconds", timestamps(arrow::TimeUnit::Second, {2, 2}), "[2000000]"},
      {"milliseconds", timestamps(arrow::TimeUnit::Millisecond, {5}), "[5000]"},
      {"microseconds", timestamps(arrow::TimeUnit::Microsecond, {7}), "[7]"},
      {"nanoseconds, exact and not", timestamps(arrow::TimeUnit::Nanosecond, {3000, 1500}), "[3]"},
      {"texts", texts.finish(), "[\"1\",\"x\"]"},
      {"finite floats", floats.finish(), "[1.0,2.5]"},
      {"no probe for small integers", small.finish(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::json::Array values;
    for (auto& v : merge::probe_values(*c.column)) values.push_back(v);
    EXPECT_EQ(::json::to_compact(::json::Value(values)), c.expected);
  }
}

TEST(SegmentIds, FileNameWithoutParquet) {
  EXPECT_EQ(merge::segment_id_of("a=1/seg_x.parquet"), "seg_x");
  EXPECT_EQ(merge::segment_id_of("seg_y.parquet.parquet"), "seg_y");
  EXPECT_EQ(merge::segment_id_of("plain"), "plain");
}

}  // namespace
