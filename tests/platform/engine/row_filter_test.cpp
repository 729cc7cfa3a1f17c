// Filters pick rows through prepared predicates (ranges, text equality, narrowing
// conjunctions, disjunctions): each must keep exactly the rows where the predicate,
// evaluated as an ordinary expression, is true.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/physical/expr.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace row_filter_tests {
namespace {

std::vector<int64_t> ids_of(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    const auto& a = b->column(0)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < b->num_rows(); ++i) out.push_back(a.value(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Ids of the rows where the second column is true.
std::vector<int64_t> true_ids(const std::vector<arrow::RecordBatchPtr>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    const auto& id = b->column(0)->as<arrow::Int64Array>();
    const auto& v = *b->column(1);
    for (int64_t i = 0; i < b->num_rows(); ++i) {
      if (v.type_id() == arrow::Type::Boolean && v.is_valid(i) && v.as<arrow::BooleanArray>().value(i))
        out.push_back(id.value(i));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Rows of many types with nulls and extreme values, in batches that are slices of a
// larger one (their arrays start at an offset), over two partitions.
struct Fixture {
  arrow::SchemaPtr schema;
  std::vector<std::vector<arrow::RecordBatchPtr>> parts;

  Fixture() {
    schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("i", arrow::int32()),
                            arrow::field("j", arrow::int32()), arrow::field("u", arrow::uint8()),
                            arrow::field("d", arrow::date32()), arrow::field("d2", arrow::date32()),
                            arrow::field("m", arrow::decimal128(15, 2)), arrow::field("w", arrow::decimal128(38, 0)),
                            arrow::field("s", arrow::utf8()), arrow::field("ls", arrow::large_utf8()),
                            arrow::field("b", arrow::boolean()), arrow::field("f", arrow::float64())});
    std::mt19937_64 rng(7);
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint64_t>(k)); };
    const int n = 1200;
    arrow::Int64Builder id;
    arrow::Int32Builder i, j;
    arrow::UInt8Builder u;
    arrow::NumericBuilder<int32_t> d(arrow::date32()), d2(arrow::date32());
    arrow::Decimal128Builder m(15, 2), w(38, 0);
    arrow::StringBuilder s;
    arrow::LargeStringBuilder ls;
    arrow::BooleanBuilder b;
    arrow::Float64Builder f;
    const char* words[] = {"", "a", "ab", "MAIL", "SHIP", "MAIL ", "AIR", "b"};
    arrow::Int128 big = 1;
    for (int k = 0; k < 37; ++k) big *= 10;
    for (int r = 0; r < n; ++r) {
      id.append(r);
      // Mostly true for long stretches, then scattered: runs and single rows.
      pick(9) == 0 ? i.append_null() : i.append(r % 400 < 200 ? pick(3) : pick(11) - 5);
      pick(9) == 0 ? j.append_null() : j.append(pick(11) - 5);
      u.append(static_cast<uint8_t>(r % 3 == 0 ? 255 : pick(256)));
      pick(10) == 0 ? d.append_null() : d.append(18262 + pick(40));
      d2.append(18262 + pick(40));
      pick(8) == 0 ? m.append_null() : m.append(arrow::Int128(pick(2001) - 1000));
      int wk = pick(5);
      w.append(wk == 0 ? big * 9 : wk == 1 ? -big * 9 : arrow::Int128(pick(7) - 3));
      pick(7) == 0 ? s.append_null() : s.append(words[pick(8)]);
      ls.append(words[pick(8)]);
      pick(6) == 0 ? b.append_null() : b.append(pick(2) == 0);
      int fk = pick(10);
      fk == 0 ? f.append_null() : f.append(fk == 1 ? std::nan("") : pick(5) * 0.25);
    }
    auto full = arrow::RecordBatch::make(schema, {id.finish(), i.finish(), j.finish(), u.finish(), d.finish(),
                                                  d2.finish(), m.finish(), w.finish(), s.finish(), ls.finish(),
                                                  b.finish(), f.finish()});
    parts.resize(2);
    int64_t at = 0, k = 0;
    for (int64_t len : {5, 300, 1, 250, 144, 500}) {
      parts[static_cast<size_t>(k++ % 2)].push_back(full->slice(at, len));
      at += len;
    }
  }
};

TEST(RowFilter, KeepsExactlyTheRowsWherePredicateIsTrue) {
  Fixture fx;
  ConfigOptions config;
  config.execution.target_partitions = 2;
  SessionContext ctx(config);
  ctx.register_table("t", std::make_shared<MemTable>(fx.schema, fx.parts));
  const char* predicates[] = {
      // ranges over integers, dates and decimals, constants on either side
      "i > 1", "2 <= i", "i = 0", "i <> 0", "i >= -3 AND i < 4", "i BETWEEN -1 AND 1", "i BETWEEN 3 AND -3",
      "i > 2147483647", "i < -2147483648", "i >= -2147483648", "CAST(i AS BIGINT) BETWEEN -2 AND 2",
      "i > 5000000000", "i <> 5000000000", "u >= 255", "u > -1", "u < 0", "u <= 10 AND u >= 3",
      "d >= DATE '2020-01-10' AND d < DATE '2020-01-20'", "d = DATE '2020-01-05'", "d > DATE '2030-01-01'",
      // a column without nulls: sixteen rows at a time, then the rest of the batch
      "d2 >= DATE '2020-01-10' AND d2 < DATE '2020-01-20'", "d2 <= DATE '2020-01-05'", "d2 > DATE '2020-01-30'",
      "d2 = DATE '2020-01-07'", "d2 >= DATE '1900-01-01'", "d2 < DATE '1900-01-01'",
      "m < 1.5", "m BETWEEN -0.05 AND 0.07", "m > 2", "m = 0.125", "m >= -9.99 AND m <= 9.99 AND m <> 0",
      "w > 0", "w < -100000000000000000000000000000000000", "w BETWEEN -3 AND 3",
      // bounds on one column meeting in one range, empty or not
      "i > 0 AND i < 3 AND i >= 2", "i > 2 AND i < 1", "m > 0 AND i > 0 AND m < 5.00",
      // two columns
      "i < j", "i = j", "d < d2", "d2 >= d", "i <> j", "i < u",
      // text
      "s = 'MAIL'", "'SHIP' = s", "s <> ''", "s IN ('MAIL', 'SHIP')", "s NOT IN ('MAIL', 'SHIP')",
      "s IN ('MAIL', NULL)", "s NOT IN ('MAIL', NULL)", "s IN ('', 'a')", "ls = 'ab'", "ls IN ('AIR', 'b')",
      "s = 'MAIL' AND ls <> 'MAIL'",
      // lists of numbers
      "i IN (1, 3, -5)", "i NOT IN (1, 3, -5)", "i IN (1, NULL)", "i NOT IN (0, NULL)", "i IN (5000000000, 2)",
      "i NOT IN (5000000000)", "u IN (255, 0, 300)", "m IN (0.05, 1.00, -2.50)", "m NOT IN (0.05, 1.00)",
      "d IN (DATE '2020-01-03', DATE '2020-01-04')", "w IN (0, 1, -1)",
      "i IN (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, -1, -2)",
      "i NOT IN (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, -1, -2)",
      // Boolean columns, null tests, literals
      "b", "NOT b", "b AND i > 0", "b OR i > 0", "i IS NULL", "s IS NOT NULL", "d IS NULL OR m > 0", "true",
      "false", "i > NULL", "i > 0 AND false", "i > 0 OR true", "b AND NULL",
      // nested disjunctions and conjunctions
      "i > 0 OR (d IS NULL AND s = 'a') OR m < 0", "(i > 0 OR m < 0) AND (s = 'a' OR b)",
      "(s IN ('MAIL', 'SHIP') AND i = 1) OR (s = 'AIR' AND m BETWEEN 1.00 AND 5.00) OR (ls = 'b' AND u > 200)",
      // ranges on one column joined by OR: overlapping, touching and apart
      "(i >= 1 AND i <= 2) OR (i >= 2 AND i <= 4) OR (i > 5 AND i < 10)",
      "(m >= 1.00 AND m <= 11.00) OR (m >= 10.00 AND m <= 20.00) OR (m >= 20.00 AND m <= 30.00)",
      "i < 0 OR i > 2", "i < 0 OR i >= 0", "i >= 2147483647 OR i < -2147483647 OR i = 0", "u = 255 OR u = 254",
      "(s = 'MAIL' OR s = 'AIR') AND (m < 0 OR m > 5.00) AND (i < -1 OR i > 1)",
      // other expressions, alone and among prepared terms
      "id % 3 = 0 AND i > 0", "s LIKE 'M%' AND i > 0", "f > 0.5", "f = 'NaN'::double AND i > 0",
      "i + j > 2 AND d > DATE '2020-01-15'", "i > 0 AND id % 2 = 1 OR s = 'AIR'",
  };
  for (const char* p : predicates) {
    auto got = ids_of(ctx.sql(fmt::format("SELECT id FROM t WHERE {}", p)).collect());
    auto want = true_ids(ctx.sql(fmt::format("SELECT id, {} FROM t", p)).collect());
    EXPECT_EQ(got, want) << p;
  }
}

// x [NOT] IN (texts) over computed and plain text values, as a projection and as a
// filter, gives what comparing x with each text one after another gives: true on a
// match, else NULL where x or a listed text is NULL, else false. The lists hold
// texts of up to 8 bytes (compared as words), longer ones, the empty text and NULL.
TEST(RowFilter, TextListsAnswerAsTheirComparisons) {
  Fixture fx;
  SessionContext ctx;
  ctx.register_table("t", std::make_shared<MemTable>(fx.schema, fx.parts));
  const char* operands[] = {"substr(s, 1, 2)", "lower(ls)", "s", "s || ' of the sea'", "substr(ls, 2)"};
  const std::vector<std::vector<std::string>> lists = {
      {"'MA'", "'SH'", "'AI'"},
      {"''", "'a'", "'b'", "'ai'", "'mail'", "'mail '", "'ship'"},
      {"'MAIL'", "'MAIL '", "NULL"},
      {"'MAIL of the sea'", "'b of the sea'", "'a'"},
      {"'IL'", "'b'", "NULL", "'HIP'", "'IR'"},
  };
  for (const char* x : operands) {
    for (const auto& items : lists) {
      for (bool negated : {false, true}) {
        std::string list, cases;
        bool has_null = false;
        for (const auto& item : items) {
          list += (list.empty() ? "" : ", ") + item;
          if (item == "NULL") {
            has_null = true;
          } else {
            cases += fmt::format(" WHEN {} = {} THEN {}", x, item, negated ? "false" : "true");
          }
        }
        std::string in = fmt::format("{} {}IN ({})", x, negated ? "NOT " : "", list);
        std::string want_expr = fmt::format("CASE WHEN {} IS NULL THEN NULL{} ELSE {} END", x, cases,
                                            has_null ? "NULL" : (negated ? "true" : "false"));
        auto got = ctx.sql(fmt::format("SELECT id, {} FROM t ORDER BY id", in)).collect();
        auto want = ctx.sql(fmt::format("SELECT id, {} FROM t ORDER BY id", want_expr)).collect();
        std::string g, w;
        for (const auto& b : got) g += b->column(1)->to_string();
        for (const auto& b : want) w += b->column(1)->to_string();
        EXPECT_EQ(g, w) << in;
        auto picked = ids_of(ctx.sql(fmt::format("SELECT id FROM t WHERE {}", in)).collect());
        EXPECT_EQ(picked, true_ids(want)) << in;
      }
    }
  }
}

// A term that can fail sees only the rows the cheaper terms before it kept.
TEST(RowFilter, FailingTermSeesOnlyKeptRows) {
  Fixture fx;
  SessionContext ctx;
  ctx.register_table("t", std::make_shared<MemTable>(fx.schema, fx.parts));
  auto got = ids_of(ctx.sql("SELECT id FROM t WHERE i <> 0 AND 10 / i > 2").collect());
  auto want = true_ids(ctx.sql("SELECT id, CASE WHEN i <> 0 THEN 10 / i > 2 END FROM t").collect());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(got.empty());
  EXPECT_THROW(ctx.sql("SELECT id FROM t WHERE 10 / i > 2").collect(), std::exception);
}

// CASE conditions pick their rows through the same prepared predicates; the same
// conditions under IS TRUE are evaluated as plain expressions.
TEST(RowFilter, CaseConditions) {
  Fixture fx;
  SessionContext ctx;
  ctx.register_table("t", std::make_shared<MemTable>(fx.schema, fx.parts));
  const char* cases[][2] = {
      {"CASE WHEN i BETWEEN 0 AND 1 AND s IN ('a', 'ab') THEN 1 WHEN m > 0 OR b THEN 2 ELSE 3 END",
       "CASE WHEN (i BETWEEN 0 AND 1 AND s IN ('a', 'ab')) IS TRUE THEN 1 WHEN (m > 0 OR b) IS TRUE THEN 2 ELSE 3 END"},
      // a branch that can fail sees only the rows its condition took
      {"CASE WHEN i <> 0 AND s = 'a' THEN 100 / i WHEN s LIKE 'M%' THEN -1 END",
       "CASE WHEN (i <> 0 AND s = 'a') IS TRUE THEN 100 / i WHEN (s LIKE 'M%') IS TRUE THEN -1 END"},
      {"CASE WHEN NULL THEN 1 WHEN d2 > DATE '2020-01-20' THEN 2 END",
       "CASE WHEN (d2 > DATE '2020-01-20') IS TRUE THEN 2 END"},
  };
  for (const auto& c : cases) {
    auto got = ctx.sql(fmt::format("SELECT id, {} FROM t ORDER BY id", c[0])).collect();
    auto want = ctx.sql(fmt::format("SELECT id, {} FROM t ORDER BY id", c[1])).collect();
    std::string g, w;
    for (const auto& b : got) g += b->column(1)->to_string();
    for (const auto& b : want) w += b->column(1)->to_string();
    EXPECT_EQ(g, w) << c[0];
  }
  EXPECT_THROW(ctx.sql("SELECT CASE WHEN s = 'a' THEN 100 / i END FROM t").collect(), std::exception);
}

// The mask form (aggregate FILTER, join filters) agrees with the selection, and a
// batch whose columns differ from the ones the filter was prepared for is filtered
// by evaluating the predicate as it is.
TEST(RowFilter, MaskAndOtherBatchTypes) {
  Fixture fx;
  SessionContext ctx;
  ctx.register_table("t", std::make_shared<MemTable>(fx.schema, fx.parts));
  auto got = ctx.sql("SELECT count(*) FILTER (WHERE i BETWEEN 0 AND 1 AND s IN ('a', 'ab')), "
                     "count(*) FILTER (WHERE m > 0 OR b), count(*) FILTER (WHERE s LIKE '%A%') FROM t")
                 .collect();
  auto want = ctx.sql("SELECT sum(CASE WHEN (i BETWEEN 0 AND 1 AND s IN ('a', 'ab')) IS TRUE THEN 1 ELSE 0 END), "
                      "sum(CASE WHEN (m > 0 OR b) IS TRUE THEN 1 ELSE 0 END), "
                      "sum(CASE WHEN (s LIKE '%A%') IS TRUE THEN 1 ELSE 0 END) FROM t")
                  .collect();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(want.size(), 1u);
  // Counts are BIGINT, sums of BIGINT DECIMAL(38, 0): each is read as its own type.
  auto text = [](const arrow::Array& a) {
    return a.type_id() == arrow::Type::Decimal128 ? a.as<arrow::Decimal128Array>().format_value(0)
                                                  : std::to_string(a.as<arrow::Int64Array>().value(0));
  };
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(got[0]->column(c)->type_id(), arrow::Type::Int64) << c;
    EXPECT_EQ(want[0]->column(c)->type_id(), arrow::Type::Decimal128) << c;
    EXPECT_EQ(text(*got[0]->column(c)), text(*want[0]->column(c))) << c;
  }

  // Prepared for an Int32 column on first use; then given an Int64 one.
  auto s32 = arrow::schema({arrow::field("x", arrow::int32())});
  auto df = DFSchema::from_arrow(std::nullopt, *s32);
  auto x = col("x");
  auto pred = create_physical_expr(and_(binary_expr(x, Operator::Gt, lit(ScalarValue::int32(1))),
                                        binary_expr(x, Operator::Lt, lit(ScalarValue::int32(10)))),
                                   *df);
  arrow::Int32Builder a;
  for (auto v : {0, 5, 20, -1, 9}) v < 0 ? a.append_null() : a.append(v);
  auto b32 = arrow::RecordBatch::make(s32, {a.finish()});
  std::vector<int64_t> rows;
  select_rows(*pred, *b32, rows);
  EXPECT_EQ(rows, (std::vector<int64_t>{1, 4}));
  auto mask = evaluate_predicate(*pred, *b32);
  EXPECT_EQ(mask->null_count(), 0);
  EXPECT_EQ(mask->to_string(), "[false, true, false, false, true]");
  arrow::Int64Builder w;
  for (int64_t v : {7, 1, 3}) w.append(v);
  auto b64 = arrow::RecordBatch::make(arrow::schema({arrow::field("x", arrow::int64())}), {w.finish()});
  select_rows(*pred, *b64, rows);
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 2}));
  // An empty batch selects nothing.
  select_rows(*pred, *b32->slice(0, 0), rows);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace row_filter_tests
}  // namespace engine
