// Sorting (full sorts, top-k, the merge of partitions), filters and expressions
// with literal operands.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/physical/kernels.h"
#include "platform/engine/session/session.h"

namespace engine {
namespace {

using kernels::SortOptions;

// Renders the elements at the given row indices as one comma-joined string, a null as N. An empty
// string leaves nothing between two commas, so "N,,a" reads as null, empty, a. The indices need
// not cover the array, and a.is_null is asked before the value is formatted.
std::string cells(const arrow::Array& a, const std::vector<int64_t>& order) {
  std::string s;
  for (size_t k = 0; k < order.size(); ++k) {
    int64_t i = order[k];
    s += (k ? "," : "") + (a.is_null(i) ? std::string("N") : arrow::format_value(a, i));
  }
  return s;
}

// An empty optional becomes a null slot. NaN is an ordinary value here, which lets the sort tests
// tell the two apart.
arrow::ArrayPtr doubles(const std::vector<std::optional<double>>& v) {
  arrow::Float64Builder b;
  for (auto x : v) x ? b.append(*x) : b.append_null();
  return b.finish();
}
arrow::ArrayPtr ints(const std::vector<std::optional<int64_t>>& v) {
  arrow::Int64Builder b;
  for (auto x : v) x ? b.append(*x) : b.append_null();
  return b.finish();
}
arrow::ArrayPtr strings(const std::vector<std::optional<std::string>>& v) {
  arrow::StringBuilder b;
  for (const auto& x : v) x ? b.append(*x) : b.append_null();
  return b.finish();
}

TEST(SortIndices, EveryKeyTypeDirectionAndNullPlacement) {
  double nan = std::nan("");
  arrow::BooleanBuilder bools;
  // Here -1 stands for null, so the column is true, null, false, true.
  for (int v : {1, -1, 0, 1}) v < 0 ? bools.append_null() : bools.append(v == 1);
  // The scale is 2, so the unscaled -150 reads -1.50 and 99 reads 0.99. The value 1 << 70 does not
  // fit in 64 bits, so an order taken from the low half alone would misplace it.
  arrow::Decimal128Builder dec(20, 2);
  dec.append(arrow::Int128(-150));
  dec.append_null();
  dec.append(arrow::Int128(1) << 70);
  dec.append(arrow::Int128(99));
  // Days from 1970-01-01: -5 is 1969-12-27 and 19000 is 2022-01-08. The repeated 19000 gives a
  // tie.
  arrow::NumericBuilder<int32_t> dates(arrow::date32());
  for (int v : {19000, 0, -5, 19000}) dates.append(v);
  arrow::TimestampBuilder ts(arrow::TimeUnit::Microsecond);
  ts.append(5);
  ts.append_null();
  ts.append(-7);
  ts.append(5);
  arrow::LargeStringBuilder large;
  // "a" is a prefix of "a\xff" and must come before it. The byte 0xff has to rank as 255: read as
  // a signed char it would fall below a zero used as padding and swap the two.
  for (const char* v : {"b", "", "a\xff", "a"}) large.append(v);
  struct Case {
    const char* name;
    arrow::ArrayPtr values;
    // In the braces below, the first flag means descending and the second nulls first. The two are
    // independent: nulls stay last under {true, false} although the values are reversed.
    SortOptions options;
    const char* expected;
  };
  auto strs = strings({"b", std::nullopt, "ab", "", "a", "ab"});
  // -0.0 stands before 0.0 in the input and must do so in both directions. A descending sort made
  // by reversing the ascending result would turn the pair round.
  auto fl = doubles({1.5, nan, -0.0, std::nullopt, -2.0, 0.0, -nan, INFINITY});
  Case cases[] = {
      {"int asc nulls last", ints({3, std::nullopt, -1, 3, 0}), {false, false}, "-1,0,3,3,N"},
      {"int desc nulls first", ints({3, std::nullopt, -1, 3, 0}), {true, true}, "N,3,3,0,-1"},
      // NaN of either sign above every number; -0 and 0 tie (kept in input order).
      {"float asc", fl, {false, false}, "-2.0,-0.0,0.0,1.5,inf,NaN,NaN,N"},
      {"float desc nulls first", fl, {true, true}, "N,NaN,NaN,inf,1.5,-0.0,0.0,-2.0"},
      {"string asc", strs, {false, true}, "N,,a,ab,ab,b"},
      {"string desc", strs, {true, false}, "b,ab,ab,a,,N"},
      {"large string", large.finish(), {false, false}, ",a,a\xff,b"},
      {"bool", bools.finish(), {false, false}, "false,true,true,N"},
      {"decimal", dec.finish(), {true, false}, "11805916207174113034.24,0.99,-1.50,N"},
      {"date", dates.finish(), {false, false}, "1969-12-27,1970-01-01,2022-01-08,2022-01-08"},
      {"timestamp", ts.finish(), {true, true}, "N,1970-01-01T00:00:00.000005,1970-01-01T00:00:00.000005,"
                                                "1969-12-31T23:59:59.999993"},
  };
  for (const auto& c : cases) {
    // The sort returns row numbers and leaves the values where they are; cells then reads the
    // array through them.
    auto order = kernels::sort_indices({c.values}, {c.options});
    EXPECT_EQ(cells(*c.values, order), c.expected) << c.name;
    // A second key that is all ties must not change the order.
    auto tie = ints(std::vector<std::optional<int64_t>>(static_cast<size_t>(c.values->length()), 7));
    // Comparing row numbers catches what the rendered text cannot: in the first case rows 0 and 3
    // both hold 3, so swapping them would print the same string.
    EXPECT_EQ(kernels::sort_indices({c.values, tie}, {c.options, {}}), order) << c.name;
  }
}

TEST(SortIndices, MultiKeyIsStableAndOrdersLaterKeys) {
  auto a = strings({"x", "y", "x", std::nullopt, "x", std::nullopt, "y"});
  auto b = ints({2, 1, 1, 5, 2, 4, std::nullopt});
  // a ASC NULLS FIRST, b DESC NULLS LAST; rows 0 and 4 tie on both keys.
  auto order = kernels::sort_indices({a, b}, {{false, true}, {true, false}});
  // The null keys come first, rows 3 and 5 with b 5 and 4. Then the "x" rows 0, 4 and 2 with b 2,
  // 2 and 1, where row 0 precedes row 4 only by input order. Last the "y" rows 1 and 6, the null b
  // at the end.
  EXPECT_EQ(order, (std::vector<int64_t>{3, 5, 0, 4, 2, 1, 6}));
  // The comparator takes the same keys and options and must agree with the sort: zero for a tie,
  // negative when the first row comes earlier. Row 6 is greater than row 1 because its null b goes
  // last even though b is descending.
  kernels::RowComparator cmp({a, b}, {{false, true}, {true, false}});
  EXPECT_EQ(cmp.compare(0, 4), 0);
  EXPECT_LT(cmp.compare(3, 0), 0);
  EXPECT_GT(cmp.compare(6, 1), 0);
}

// Keys whose 64-bit prefixes tie or are not exact: long strings sharing their
// first bytes, zero bytes, second keys without nulls.
TEST(SortIndices, PrefixTiesResolveByFullValues) {
  // The seed is fixed, so a failure repeats with the same rows.
  std::mt19937 rng(7);
  std::vector<std::string> sv;
  std::vector<int64_t> iv;
  arrow::StringBuilder sb;
  arrow::Int64Builder ib;
  for (int r = 0; r < 400; ++r) {
    std::string x;
    size_t len = rng() % 11;
    // Index 2 picks the zero byte written in the literal. With lengths from 0 to 10, some strings
    // run past eight bytes, and some differ only by trailing zero bytes, such as "a" and "a" plus
    // a zero: equal once padded, yet the shorter one must sort first.
    for (size_t k = 0; k < len; ++k) x.push_back("ab\0"[rng() % 3]);
    sv.push_back(x);
    // Only the four values -2 to 1 occur, so as a first key this column ties on many rows and
    // leaves the order to the strings.
    iv.push_back(static_cast<int64_t>(rng() % 4) - 2);
    sb.append(x);
    ib.append(iv.back());
  }
  auto s = sb.finish(), i = ib.finish();
  std::vector<int64_t> want(sv.size());
  // Starting from ascending row numbers makes the stable sort keep rows that are equal in both
  // keys in input order, which is the order the kernel has to give.
  for (size_t r = 0; r < want.size(); ++r) want[r] = static_cast<int64_t>(r);
  // s ASC, i DESC
  std::stable_sort(want.begin(), want.end(), [&](int64_t x, int64_t y) {
    if (sv[x] != sv[y]) return sv[x] < sv[y];
    return iv[x] > iv[y];
  });
  EXPECT_EQ(kernels::sort_indices({s, i}, {{false, false}, {true, false}}), want);
  // i ASC, s DESC
  std::stable_sort(want.begin(), want.end(), [&](int64_t x, int64_t y) {
    // The vector still holds the result of the previous sort. That does no harm: rows equal in
    // both keys are still in ascending row number there, and a stable sort keeps them so.
    if (iv[x] != iv[y]) return iv[x] < iv[y];
    return sv[x] > sv[y];
  });
  EXPECT_EQ(kernels::sort_indices({i, s}, {{false, false}, {true, false}}), want);
}

// Rows (k1, k2, id) spread over partitions, some of them empty.
struct Fixture {
  // The three vectors run in parallel, one entry per row in the order of creation, and hold the
  // same rows as the batches in parts. The expected order is computed from them without going
  // through the engine.
  std::vector<std::optional<int64_t>> k1;
  std::vector<std::optional<std::string>> k2;
  std::vector<int64_t> id;
  std::vector<std::vector<arrow::RecordBatchPtr>> parts;
};

// Fills partitions in turn and numbers the rows as it goes, so an id is also the row's position in
// the input, counted partition by partition. Tests read ties in input order from that.
Fixture make_fixture(size_t partitions, int64_t rows, uint32_t seed) {
  Fixture f;
  std::mt19937 rng(seed);
  auto schema = arrow::schema({arrow::field("k1", arrow::int64()), arrow::field("k2", arrow::utf8()),
                               arrow::field("id", arrow::int64())});
  f.parts.resize(partitions);
  int64_t next = 0;
  for (size_t p = 0; p < partitions; ++p) {
    // Skips partitions 1, 4, 7 and so on. Their entries stay in parts as empty lists, so the table
    // still has the full number of partitions.
    if (p % 3 == 1) continue;  // an empty partition
    for (int batch = 0; batch < 3; ++batch) {
      arrow::Int64Builder a, c;
      arrow::StringBuilder b;
      // The share of a skipped partition is not made up elsewhere, so the total can fall well
      // below rows. With 3000 rows and 4 partitions each batch gets 250 to 254 rows and only three
      // partitions are filled, 2250 to 2286 rows in all.
      int64_t n = rows / static_cast<int64_t>(partitions) / 3 + static_cast<int64_t>(rng() % 5);
      for (int64_t i = 0; i < n; ++i) {
        std::optional<int64_t> x;
        // About one key in ten is null, the rest lie between -5 and 14. Together with the eight
        // possible strings below, this makes full ties on (k1, k2) common.
        if (rng() % 10) x = static_cast<int64_t>(rng() % 20) - 5;
        std::optional<std::string> y;
        if (rng() % 7) y = std::string(1, static_cast<char>('a' + rng() % 4)) + (rng() % 2 ? "z" : "");
        x ? a.append(*x) : a.append_null();
        y ? b.append(*y) : b.append_null();
        c.append(next);
        f.k1.push_back(x);
        f.k2.push_back(y);
        f.id.push_back(next++);
      }
      f.parts[p].push_back(arrow::RecordBatch::make(schema, {a.finish(), b.finish(), c.finish()}));
    }
  }
  return f;
}

// The ids in order: k1 DESC NULLS FIRST, k2 ASC NULLS LAST, ties in input order.
std::vector<int64_t> reference_order(const Fixture& f) {
  std::vector<size_t> idx(f.id.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
    const auto &a = f.k1[x], &b = f.k1[y];
    // Null placement is settled before any value is compared, so it does not depend on the
    // direction. Past this line both keys are null or both are set, which is why the next line
    // tests only a.
    if (a.has_value() != b.has_value()) return !a.has_value();
    if (a && *a != *b) return *a > *b;
    const auto &c = f.k2[x], &d = f.k2[y];
    if (c.has_value() != d.has_value()) return c.has_value();
    // Two null strings give false both ways and so count as equal, leaving the stable sort to keep
    // their input order.
    return c && *c < *d;
  });
  std::vector<int64_t> out;
  for (size_t i : idx) out.push_back(f.id[i]);
  return out;
}

// Joins one column over all batches in the order they came. The column must be int64, as the
// values are read without a cast, and nulls are not looked for.
std::vector<int64_t> ids_of(const std::vector<arrow::RecordBatchPtr>& batches, int column) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    const auto& a = b->column(column)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < b->num_rows(); ++i) out.push_back(a.value(i));
  }
  return out;
}

TEST(SortExec, FullSortAndTopKMatchAStableReference) {
  for (size_t partitions : {1u, 4u, 7u}) {
    auto f = make_fixture(partitions, 3000, static_cast<uint32_t>(partitions));
    ConfigOptions config;
    config.execution.target_partitions = partitions;
    // Smaller than the fixture's batches, which have at least 142 rows here, so sorted output has
    // to be cut into several batches.
    config.execution.batch_size = 100;
    SessionContext ctx(config);
    ctx.register_table("t", std::make_shared<MemTable>(f.parts[0].empty() ? f.parts[2][0]->schema()
                                                                          : f.parts[0][0]->schema(),
                                                       f.parts));
    auto expected = reference_order(f);
    // Must say the same as reference_order; change the two together.
    const std::string order = "ORDER BY k1 DESC NULLS FIRST, k2 ASC NULLS LAST";
    auto full = ctx.sql("SELECT id FROM t " + order).collect();
    // The query does not name id as a key, so this also requires ties to keep input order across
    // partitions: on equal keys the merge has to take the row of the lower partition first.
    EXPECT_EQ(ids_of(full, 0), expected) << partitions << " partitions";
    for (const auto& b : full) EXPECT_LE(b->num_rows(), 100);
    struct Limit {
      size_t skip, fetch;
    };
    // Covers an empty limit, limits below and above the batch size of 100, and one larger than the
    // table. An offset of 2990 cuts the page short with one partition, which has 3000 to 3012
    // rows, and lies past the end with 4 or 7.
    for (Limit l : {Limit{0, 0}, Limit{0, 1}, Limit{0, 10}, Limit{5, 17}, Limit{0, 250}, Limit{2990, 50},
                    Limit{0, 100000}}) {
      auto got = ctx.sql(fmt::format("SELECT id, k1 FROM t {} LIMIT {} OFFSET {}", order, l.fetch, l.skip)).collect();
      // Both ends are clamped to the row count, so an offset past the end gives an empty range
      // instead of an iterator out of bounds.
      size_t from = std::min(l.skip, expected.size()), to = std::min(l.skip + l.fetch, expected.size());
      std::vector<int64_t> want(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                expected.begin() + static_cast<std::ptrdiff_t>(to));
      EXPECT_EQ(ids_of(got, 0), want) << partitions << " partitions, skip " << l.skip << " fetch " << l.fetch;
    }
  }
}

// Decimal keys of every width, descending, then an integer: top-k and the full
// sort against a reference order.
TEST(SortExec, DecimalKeysTopKAndFullSort) {
  for (auto type : {arrow::decimal128(15, 2), arrow::decimal64(15, 2)}) {
    std::mt19937 rng(3);
    auto schema = arrow::schema({arrow::field("p", type), arrow::field("k", arrow::int64())});
    std::vector<std::vector<arrow::RecordBatchPtr>> parts(4);
    std::vector<std::pair<int64_t, int64_t>> rows;  // (unscaled price, key)
    int64_t key = 0;
    for (auto& part : parts) {
      for (int batch = 0; batch < 5; ++batch) {
        auto pb = arrow::make_builder(type);
        arrow::Int64Builder kb;
        for (int i = 0; i < 300; ++i) {
          // Unscaled values from 90000 to 1589999, that is 900.00 to 15899.99 at scale 2.
          int64_t unscaled = 90000 + static_cast<int64_t>(rng() % 1500000);
          // The cast must match the builder make_builder returned for the type: 128-bit decimals
          // take an Int128, 64-bit ones a plain int64_t.
          if (type->id() == arrow::Type::Decimal128) {
            static_cast<arrow::Decimal128Builder*>(pb.get())->append(arrow::Int128(unscaled));
          } else {
            static_cast<arrow::NumericBuilder<int64_t>*>(pb.get())->append(unscaled);
          }
          kb.append(key);
          // The key is advanced only here, after it went into the batch, so the batch and the
          // reference row carry the same number.
          rows.emplace_back(unscaled, key++);
        }
        part.push_back(arrow::RecordBatch::make(schema, {pb->finish(), kb.finish()}));
      }
    }
    ConfigOptions config;
    config.execution.target_partitions = 4;
    config.execution.batch_size = 128;
    SessionContext ctx(config);
    ctx.register_table("t", std::make_shared<MemTable>(schema, parts));
    // Keys are unique, so this order is total and the test does not lean on stability.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<int64_t> want;
    for (const auto& r : rows) want.push_back(r.second);
    EXPECT_EQ(ids_of(ctx.sql("SELECT k FROM t ORDER BY p DESC, k").collect(), 0), want) << type->to_string();
    // Cut down only after the full sort was checked: the top-k must equal the first ten rows of
    // that same order.
    want.resize(10);
    EXPECT_EQ(ids_of(ctx.sql("SELECT k FROM t ORDER BY p DESC, k LIMIT 10").collect(), 0), want) << type->to_string();
  }
}

// Top-k over integer-like first keys of every width without nulls, with many ties
// that the second key settles, against a reference order.
TEST(SortExec, TopKOnIntegerFirstKeysWithTies) {
  std::mt19937 rng(11);
  auto schema = arrow::schema({arrow::field("v", arrow::int32()), arrow::field("id", arrow::int64())});
  std::vector<std::vector<arrow::RecordBatchPtr>> parts(3);
  std::vector<std::pair<int32_t, int64_t>> rows;
  int64_t id = 0;
  for (auto& part : parts) {
    for (int batch = 0; batch < 6; ++batch) {
      arrow::Int32Builder vb;
      arrow::Int64Builder ib;
      for (int i = 0; i < 200; ++i) {
        // Nine values, -4 to 4, over 3600 rows give about 400 rows each. Even the largest limit of
        // 150 can then fall inside the ties of a single value, where the id alone decides which
        // rows are kept.
        auto v = static_cast<int32_t>(rng() % 9) - 4;
        vb.append(v);
        ib.append(id);
        rows.emplace_back(v, id++);
      }
      part.push_back(arrow::RecordBatch::make(schema, {vb.finish(), ib.finish()}));
    }
  }
  ConfigOptions config;
  config.execution.target_partitions = 3;
  config.execution.batch_size = 64;
  SessionContext ctx(config);
  ctx.register_table("t", std::make_shared<MemTable>(schema, parts));
  // Each cast keeps the order of v, since -4 to 4 fits every type, so one reference order serves
  // for all the keys.
  for (const char* key : {"CAST(v AS TINYINT)", "v", "CAST(v AS BIGINT)", "CAST(v AS DECIMAL(15,2))",
                          "CAST(v AS DECIMAL(38,0))"}) {
    for (bool desc : {true, false}) {
      auto order = rows;
      std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return desc ? a.first > b.first : a.first < b.first;
        // Ids descend for both directions of the first key. That is against input order, so a
        // top-k that kept the first rows it saw among ties would return the wrong ones.
        return a.second > b.second;
      });
      for (size_t k : {1u, 7u, 150u}) {
        std::vector<int64_t> want;
        for (size_t i = 0; i < k; ++i) want.push_back(order[i].second);
        auto sql = fmt::format("SELECT id FROM t ORDER BY {} {}, id DESC LIMIT {}", key, desc ? "DESC" : "ASC", k);
        EXPECT_EQ(ids_of(ctx.sql(sql).collect(), 0), want) << sql;
      }
    }
  }
}

TEST(SortExec, TheLargestBatchSizeMergesWithoutReservingIt) {
  ConfigOptions config;
  config.execution.target_partitions = 2;
  // This is 2 to the 31st, one more than a signed 32-bit integer holds. Room for that many int64
  // values would take 16 GiB, so the merge has to size its output by the rows it really has.
  config.set("datafusion.execution.batch_size", "2147483648");
  SessionContext ctx(config);
  auto schema = arrow::schema({arrow::field("a", arrow::int64())});
  std::vector<std::vector<arrow::RecordBatchPtr>> parts(2);
  for (int p = 0; p < 2; ++p) {
    arrow::Int64Builder b;
    // One partition holds 0, 2, 4 and the other 1, 3, 5, so the merge must switch between its
    // inputs at every row.
    for (int64_t i = 0; i < 3; ++i) b.append(i * 2 + p);
    parts[static_cast<size_t>(p)].push_back(arrow::RecordBatch::make(schema, {b.finish()}));
  }
  ctx.register_table("t", std::make_shared<MemTable>(schema, parts));
  EXPECT_EQ(ids_of(ctx.sql("SELECT a FROM t ORDER BY a DESC").collect(), 0),
            (std::vector<int64_t>{5, 4, 3, 2, 1, 0}));
}

TEST(SortExec, SortsEmptyInputsAndExpressionKeys) {
  SessionContext ctx;
  auto schema = arrow::schema({arrow::field("a", arrow::int64())});
  // Two partitions without a single batch: the column type can come only from the table's schema.
  ctx.register_table("e", std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{}, {}}));
  EXPECT_TRUE(ids_of(ctx.sql("SELECT a FROM e ORDER BY a").collect(), 0).empty());
  EXPECT_TRUE(ids_of(ctx.sql("SELECT a FROM e ORDER BY a LIMIT 3").collect(), 0).empty());
  // The squares are 9, 16, 1 and 4, so the three largest belong to -4, 3 and 2. The key is
  // computed for the sort and is not selected.
  auto got = ctx.sql("SELECT column1 FROM (VALUES (3), (-4), (1), (2)) ORDER BY column1 * column1 DESC LIMIT 3")
                 .collect();
  EXPECT_EQ(ids_of(got, 0), (std::vector<int64_t>{-4, 3, 2}));
}

// A volatile sort key is drawn once per row: the rows a top-k keeps by random() come
// from all of the input, not mostly from its last batches (fresh draws at each of the
// sort's evaluations favoured them: 100 of 200,000 rows all came from the last tenth).
TEST(SortExec, RandomSortKeysAreDrawnOncePerRow) {
  for (size_t partitions : {1u, 4u}) {
    ConfigOptions config;
    config.execution.target_partitions = partitions;
    SessionContext ctx(config);
    for (const char* sql : {"SELECT range FROM range(200000) ORDER BY random() LIMIT 100",
                            "SELECT range FROM range(200000) ORDER BY random() DESC, range LIMIT 100"}) {
      auto picked = ids_of(ctx.sql(sql).collect(), 0);
      // Stops here on a wrong count, since the check on the first half below assumes 100 picks.
      ASSERT_EQ(picked.size(), 100u) << sql;
      // Uniform picks put about half in the first half; fewer than ten has odds
      // below 1e-17.
      auto early = std::count_if(picked.begin(), picked.end(), [](int64_t v) { return v < 100000; });
      EXPECT_GE(early, 10) << sql << " (" << partitions << " partitions)";
    }
    // The keys are not in the answer.
    EXPECT_EQ(ctx.sql("SELECT range FROM range(10) ORDER BY random() LIMIT 3").collect()[0]->num_columns(), 1);
  }
}

// Expressions whose other operand is a literal, over columns with nulls.
TEST(Expressions, LiteralOperandsWithNulls) {
  SessionContext ctx;
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("f", arrow::float64()),
                               arrow::field("s", arrow::utf8()), arrow::field("b", arrow::boolean())});
  arrow::BooleanBuilder bb;
  bb.append(true);
  bb.append_null();
  bb.append(false);
  bb.append(true);
  // The four rows (i, f, s, b) are (1, 0.5, apple, true), (null, 2.0, banana, null), (-3, null,
  // null, false) and (10, -1.0, grape%, true). Each expected string below lists the results in
  // this order.
  auto batch = arrow::RecordBatch::make(
      schema, {ints({1, std::nullopt, -3, 10}), doubles({0.5, 2.0, std::nullopt, -1.0}),
               strings({"apple", "banana", std::nullopt, "grape%"}), bb.finish()});
  ctx.register_table("t", std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{batch}}));
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Null follows three-valued logic: for i = -3, i IN (1, NULL) is null because the null might
  // match, while false AND NULL is false whatever the null is. In the CASE dividing by i - 1, the
  // row with i = 1 must not reach the division; the others give 10 / -4 = -2 and 10 / 9 = 1, cut
  // towards zero.
  Case cases[] = {
      {"i + 1", "2,N,-2,11"},
      {"10 - i", "9,N,13,0"},
      {"i * 2 < 5", "true,N,true,false"},
      {"5 >= i", "true,N,true,false"},
      {"f / 2", "0.25,1.0,N,-0.5"},
      {"i % 3", "1,N,0,1"},
      {"s = 'banana'", "false,true,N,false"},
      {"'b' < s", "false,true,N,true"},
      {"s LIKE 'a%'", "true,false,N,false"},
      {"s NOT LIKE '%an%'", "true,false,N,true"},
      {"s LIKE '_rape!%' ESCAPE '!'", "false,false,N,true"},
      {"s LIKE '_an%a'", "false,true,N,false"},
      {"s ILIKE 'APP%'", "true,false,N,false"},
      {"s LIKE '%'", "true,true,N,true"},
      {"i IN (1, 10)", "true,N,false,true"},
      {"i IN (1, NULL)", "true,N,N,N"},
      {"i NOT IN (1, 2)", "false,N,true,true"},
      {"s IN ('apple', 'kiwi')", "true,false,N,false"},
      {"i BETWEEN 0 AND 5", "true,N,false,false"},
      {"b AND i > 0", "true,N,false,true"},
      {"b OR i > 0", "true,N,false,true"},
      {"b AND NULL", "N,N,false,N"},
      {"b OR NULL", "true,N,N,true"},
      {"NOT b", "false,N,true,false"},
      {"i IS DISTINCT FROM 1", "false,true,true,true"},
      {"i IS NOT DISTINCT FROM NULL", "false,true,false,false"},
      {"-i", "-1,N,3,-10"},
      // CASE over all rows at once, and branch by branch where a branch can fail.
      {"CASE WHEN i > 2 THEN f ELSE -f END", "-0.5,-2.0,N,-1.0"},
      {"CASE WHEN b THEN i ELSE NULL END", "1,N,N,10"},
      {"CASE s WHEN 'apple' THEN 'A' WHEN 'grape%' THEN 'G' END", "A,N,N,G"},
      {"CASE WHEN i = 1 THEN 0 ELSE 10 / (i - 1) END", "0,N,-2,1"},
      {"CASE WHEN i < 5 THEN i * 2 WHEN f IS NULL THEN 7 ELSE 9 / i END", "2,N,-6,0"},
      {"1 + 2", "3,3,3,3"},
  };
  for (const auto& c : cases) {
    auto got = ctx.sql(std::string("SELECT ") + c.expr + " FROM t").collect();
    // The table is one batch of four rows, and reading column 0 of the first result batch is
    // enough only while the result stays in one piece.
    ASSERT_EQ(got.size(), 1u) << c.expr;
    std::vector<int64_t> all{0, 1, 2, 3};
    EXPECT_EQ(cells(*got[0]->column(0), all), c.expected) << c.expr;
  }
  // Dividing by a literal zero must raise an error, not yield null. In the next query the row with
  // i = 1 already passes the int64 maximum, and one such row fails the whole query.
  EXPECT_THROW(ctx.sql("SELECT i / 0 FROM t").collect(), std::exception);
  EXPECT_THROW(ctx.sql("SELECT i + 9223372036854775807 FROM t").collect(), std::exception);
}

// Operands of the untyped null type, as a one-row scalar or a whole column.
TEST(Expressions, UntypedNullOperands) {
  auto x = ints({1, std::nullopt, 3});
  auto s = strings({"a", std::nullopt, "b"});
  // Length 1 stands for a scalar that is matched with every row of the other operand; length 3 is
  // a full column. Both carry the null type, not a typed null.
  auto null1 = arrow::make_null_array(arrow::null(), 1);
  auto null3 = arrow::make_null_array(arrow::null(), 3);
  std::vector<int64_t> all{0, 1, 2};
  EXPECT_EQ(cells(*kernels::compare(Operator::Eq, *x, *null1), all), "N,N,N");
  // IS DISTINCT FROM treats null as a comparable value, so its result is never null: the null in
  // row 1 is not distinct from the null operand, and rows 0 and 2 are.
  EXPECT_EQ(cells(*kernels::compare(Operator::IsDistinctFrom, *x, *null1), all), "true,false,true");
  EXPECT_EQ(cells(*kernels::compare(Operator::IsNotDistinctFrom, *null3, *x), all), "false,true,false");
  EXPECT_EQ(cells(*kernels::arithmetic(Operator::Plus, *x, *null1, arrow::int64()), all), "N,N,N");
  EXPECT_EQ(cells(*kernels::like(*null3, *strings({"a%"}), false, false, std::nullopt), all), "N,N,N");
  EXPECT_EQ(cells(*kernels::like(*s, *null1, false, false, std::nullopt), all), "N,N,N");
  EXPECT_EQ(cells(*kernels::string_concat(*s, *null1), all), "N,N,N");
  // A false operand would make the conjunction false, but here both sides are null in every row,
  // one untyped and one boolean.
  EXPECT_EQ(cells(*kernels::and_kleene(*null3, *arrow::make_null_array(arrow::boolean(), 1)), all), "N,N,N");
}

TEST(FilterExec, SelectsRowsAndCoalescesSmallBatches) {
  ConfigOptions config;
  // With one partition the rows leave in the order they were stored, which the comparison relies
  // on, as the query has no ORDER BY.
  config.execution.target_partitions = 1;
  config.execution.batch_size = 64;
  SessionContext ctx(config);
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("s", arrow::utf8())});
  std::vector<arrow::RecordBatchPtr> batches;
  int64_t next = 0;
  for (int b = 0; b < 50; ++b) {
    arrow::Int64Builder a;
    arrow::StringBuilder s;
    for (int i = 0; i < 64; ++i, ++next) {
      a.append(next);
      // Multiples of five get a null string and are dropped by the second condition of the query.
      next % 5 == 0 ? s.append_null() : s.append("v" + std::to_string(next));
    }
    batches.push_back(arrow::RecordBatch::make(schema, {a.finish(), s.finish()}));
  }
  ctx.register_table("t", std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{batches}));
  auto got = ctx.sql("SELECT a, s FROM t WHERE a % 7 = 3 AND s IS NOT NULL").collect();
  std::vector<int64_t> want;
  for (int64_t i = 0; i < next; ++i)
    if (i % 7 == 3 && i % 5 != 0) want.push_back(i);
  EXPECT_EQ(ids_of(got, 0), want);
  // About nine rows pass per input batch; they leave in fewer, larger batches.
  EXPECT_LT(got.size(), 20u);
  for (const auto& b : got) {
    const auto& s = b->column(1)->as<arrow::StringArray>();
    const auto& a = b->column(0)->as<arrow::Int64Array>();
    // Each string carries the number of its own row, so this shows that both columns were filtered
    // by the same selection and stayed aligned when batches were joined.
    for (int64_t i = 0; i < b->num_rows(); ++i) EXPECT_EQ(s.value(i), "v" + std::to_string(a.value(i)));
  }
}

}  // namespace
}  // namespace engine
