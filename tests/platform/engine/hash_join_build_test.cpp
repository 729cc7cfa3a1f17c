// Hash joins whose build side is large enough to be put together and hashed on
// several threads, against answers computed here from a map of keys: many small
// build batches over several partitions, duplicate and null keys, text keys,
// every join type with either side built, residual filters, empty sides, and the
// memory limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "platform/arrow/builder.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace hash_join_build_tests {
namespace {

using OptInt = std::optional<int32_t>;
using OptStr = std::optional<std::string>;

struct Table {
  std::vector<OptInt> k;
  std::vector<OptStr> s;
  std::vector<int32_t> v;
};

// rows rows: keys i * step % mod (null every null_every-th row), text of the key
// (a longer text every 7th row), values i % 97.
Table make_table(int32_t rows, int32_t step, int32_t mod, int32_t null_every) {
  Table t;
  for (int32_t i = 0; i < rows; ++i) {
    int32_t k = static_cast<int32_t>(static_cast<int64_t>(i) * step % mod);
    t.k.push_back(i % null_every == 3 ? OptInt{} : OptInt{k});
    t.s.push_back(i % 13 == 5 ? OptStr{} : OptStr{i % 7 == 0 ? fmt::format("a longer text {}", k % 5) : fmt::format("t{}", k % 5)});
    t.v.push_back(i % 97);
  }
  return t;
}

// The table in batches of `batch_rows` rows dealt round robin to `parts` partitions.
std::shared_ptr<MemTable> mem_table(const Table& t, size_t parts, size_t batch_rows, const std::string& prefix) {
  auto schema = arrow::schema({arrow::field(prefix + "k", arrow::int32()), arrow::field(prefix + "s", arrow::utf8()),
                               arrow::field(prefix + "v", arrow::int32())});
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions(parts);
  for (size_t start = 0, b = 0; start < t.k.size(); start += batch_rows, ++b) {
    size_t end = std::min(t.k.size(), start + batch_rows);
    arrow::Int32Builder k, v;
    arrow::StringBuilder s;
    for (size_t i = start; i < end; ++i) {
      t.k[i] ? k.append(*t.k[i]) : k.append_null();
      t.s[i] ? s.append(*t.s[i]) : s.append_null();
      v.append(t.v[i]);
    }
    partitions[b % parts].push_back(
        arrow::RecordBatch::make(schema, {k.finish(), s.finish(), v.finish()}, static_cast<int64_t>(end - start)));
  }
  return std::make_shared<MemTable>(schema, partitions);
}

std::string cell(const OptInt& x) { return x ? std::to_string(*x) : "NULL"; }
std::string cell(const OptStr& x) { return x ? "'" + *x + "'" : "NULL"; }
std::string row_text(const Table& t, size_t i) { return cell(t.k[i]) + "|" + cell(t.s[i]) + "|" + std::to_string(t.v[i]); }

// The join's rows, the matching pairs found through a map of the left keys.
// filter: 0 none, 1 lv < rv, 2 lv < 50 (reading one side only).
std::vector<testing::Row> expected_join(const Table& l, const Table& r, JoinType type, bool with_s, int filter) {
  std::map<int32_t, std::vector<size_t>> left_rows;
  for (size_t i = 0; i < l.k.size(); ++i)
    if (l.k[i]) left_rows[*l.k[i]].push_back(i);
  std::vector<bool> lmatched(l.k.size(), false), rmatched(r.k.size(), false);
  const std::string nulls = "NULL|NULL|NULL";
  const bool pairs = type == JoinType::Inner || type == JoinType::Left || type == JoinType::Right || type == JoinType::Full;
  std::string text;
  for (size_t j = 0; j < r.k.size(); ++j) {
    if (!r.k[j]) continue;
    auto it = left_rows.find(*r.k[j]);
    if (it == left_rows.end()) continue;
    for (size_t i : it->second) {
      if (with_s && !(l.s[i] && r.s[j] && *l.s[i] == *r.s[j])) continue;
      if (filter == 1 && !(l.v[i] < r.v[j])) continue;
      if (filter == 2 && !(l.v[i] < 50)) continue;
      lmatched[i] = rmatched[j] = true;
      if (pairs) text += row_text(l, i) + "|" + row_text(r, j) + "\n";
    }
  }
  for (size_t i = 0; i < l.k.size(); ++i) {
    if (!lmatched[i] && (type == JoinType::Left || type == JoinType::Full)) text += row_text(l, i) + "|" + nulls + "\n";
    if ((type == JoinType::LeftSemi && lmatched[i]) || (type == JoinType::LeftAnti && !lmatched[i])) {
      text += row_text(l, i) + "\n";
    }
    if (type == JoinType::LeftMark) text += row_text(l, i) + (lmatched[i] ? "|true\n" : "|false\n");
  }
  for (size_t j = 0; j < r.k.size(); ++j) {
    if (!rmatched[j] && (type == JoinType::Right || type == JoinType::Full)) text += nulls + "|" + row_text(r, j) + "\n";
    if ((type == JoinType::RightSemi && rmatched[j]) || (type == JoinType::RightAnti && !rmatched[j])) {
      text += row_text(r, j) + "\n";
    }
  }
  return testing::parse_rows(text);
}

// Row lists compared as sorted lines of kind-tagged cells; on a difference, the
// first lines that differ.
std::string compare(const std::vector<testing::Row>& want, const std::vector<testing::Row>& got) {
  auto lines = [](const std::vector<testing::Row>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      std::string line;
      for (const auto& c : r) line += std::string(1, c.kind) + c.text + "|";
      out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto w = lines(want), g = lines(got);
  if (w == g) return "";
  size_t i = 0;
  while (i < w.size() && i < g.size() && w[i] == g[i]) ++i;
  return fmt::format("{} rows expected, {} rows got; first difference: expected '{}', got '{}'", w.size(), g.size(),
                     i < w.size() ? w[i] : "(end)", i < g.size() ? g[i] : "(end)");
}

SessionContext session(size_t partitions, MemoryPoolPtr pool = nullptr) {
  ConfigOptions config;
  config.execution.target_partitions = partitions;
  config.execution.batch_size = 4096;
  return SessionContext(config, std::move(pool));
}

const HashJoinExec* find_join(const ExecutionPlan& p) {
  if (auto j = p.as<HashJoinExec>()) return j;
  for (const auto& c : p.children())
    if (auto j = find_join(*c)) return j;
  return nullptr;
}

// Both sides large enough for a build on several threads (the left one in
// batches of 500 rows over three partitions, the right one in batches of 3000
// rows over two): every join type with either side built gives the rows computed
// here, with one key or two (a text key compared column by column) and with a
// residual filter.
TEST(HashJoinBuild, LargeBuildsOfEveryJoinTypeMatchTheMap) {
  auto l = make_table(70000, 7, 30011, 50);
  auto r = make_table(45000, 3, 40009, 61);
  auto ctx = session(4);
  ctx.register_table("l", mem_table(l, 3, 500, "l"));
  ctx.register_table("r", mem_table(r, 2, 3000, "r"));
  struct TypeCase {
    JoinType type;
    int filter;
    bool with_s;
  };
  const std::vector<TypeCase> cases = {
      {JoinType::Inner, 0, false},    {JoinType::Inner, 1, true},      {JoinType::Left, 0, true},
      {JoinType::Right, 1, false},     {JoinType::Full, 0, false},     {JoinType::Full, 1, true},
      {JoinType::LeftSemi, 0, false}, {JoinType::LeftAnti, 1, false},  {JoinType::RightSemi, 0, true},
      {JoinType::RightAnti, 0, false}, {JoinType::LeftMark, 0, false}, {JoinType::LeftMark, 1, true},
      {JoinType::Left, 2, false},         {JoinType::LeftAnti, 2, true},      {JoinType::Full, 2, false},
  };
  for (const auto& tc : cases) {
    // A filter of the left side only stays in a left join.
    std::string sql = fmt::format("SELECT * FROM l {} r ON lk = rk{}{}", tc.filter == 2 ? "LEFT JOIN" : "JOIN",
                                  tc.with_s ? " AND ls = rs" : "",
                                  tc.filter == 1 ? " AND lv < rv" : tc.filter == 2 ? " AND lv < 50" : "");
    auto plan = ctx.sql(sql).create_physical_plan();
    const HashJoinExec* j = find_join(*plan);
    ASSERT_NE(j, nullptr) << displayable(*plan);
    ASSERT_EQ(j->filter() != nullptr, tc.filter != 0) << displayable(*plan);
    auto want = expected_join(l, r, tc.type, tc.with_s, tc.filter);
    for (auto side : {JoinBuildSide::Left, JoinBuildSide::Right}) {
      SCOPED_TRACE(fmt::format("{} as {} build={}", sql, join_type_name(tc.type), side == JoinBuildSide::Left ? "left" : "right"));
      auto join = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), j->filter(), tc.type, false, side);
      EXPECT_EQ(compare(want, testing::rows_of(collect(join, ctx.task_ctx()))), "");
    }
  }
}

// Build sides of many batches gather their columns from the batches by row number:
// for columns of every layout (8, 64 and 128-bit values, dates, Booleans, text with
// 32 and 64-bit offsets, nulls in each) the joins give the rows of the same build
// side in one batch, which is taken from as a whole.
TEST(HashJoinBuild, ColumnsOfEveryLayoutGatherFromManyBatches) {
  const int64_t n = 20000;
  arrow::Int64Builder k;
  arrow::Int8Builder i8;
  arrow::Float64Builder f;
  arrow::Decimal128Builder dec(20, 3);
  arrow::Date32Builder day;
  arrow::BooleanBuilder flag;
  arrow::StringBuilder text;
  arrow::LargeStringBuilder large;
  for (int64_t i = 0; i < n; ++i) {
    k.append(i * 7 % 9001);
    i % 5 == 1 ? i8.append_null() : i8.append(static_cast<int8_t>(i % 100));
    i % 7 == 2 ? f.append_null() : f.append(static_cast<double>(i) / 8);
    i % 11 == 3 ? dec.append_null() : dec.append(static_cast<arrow::Int128>(i) * 1000003 - 5000000000LL);
    i % 13 == 4 ? day.append_null() : day.append(static_cast<int32_t>(i % 4000));
    i % 3 == 0 ? flag.append_null() : flag.append(i % 2 == 0);
    i % 17 == 5 ? text.append_null() : text.append(std::string(static_cast<size_t>(i % 9), 'a' + static_cast<char>(i % 26)));
    i % 19 == 6 ? large.append_null() : large.append(fmt::format("large {}", i));
  }
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("i8", arrow::int8()),
                               arrow::field("f", arrow::float64()), arrow::field("dec", arrow::decimal128(20, 3)),
                               arrow::field("day", arrow::date32()), arrow::field("flag", arrow::boolean()),
                               arrow::field("text", arrow::utf8()), arrow::field("large", arrow::large_utf8())});
  auto whole = arrow::RecordBatch::make(
      schema, {k.finish(), i8.finish(), f.finish(), dec.finish(), day.finish(), flag.finish(), text.finish(), large.finish()},
      n);
  // Batches of 1 to 999 rows over three partitions.
  std::vector<std::vector<arrow::RecordBatchPtr>> parts(3);
  for (int64_t at = 0, b = 0; at < n; ++b) {
    int64_t len = std::min<int64_t>(n - at, 1 + b * 37 % 999);
    parts[static_cast<size_t>(b % 3)].push_back(whole->slice(at, len));
    at += len;
  }
  arrow::Int64Builder pk;
  for (int64_t i = 0; i < 12000; ++i) pk.append(i * 3 % 9500);
  auto pschema = arrow::schema({arrow::field("pk", arrow::int64())});
  auto probe = arrow::RecordBatch::make(pschema, {pk.finish()}, 12000);
  auto ctx = session(4);
  ctx.register_table("many", std::make_shared<MemTable>(schema, parts));
  ctx.register_table("one", std::make_shared<MemTable>(schema, std::vector<std::vector<arrow::RecordBatchPtr>>{{whole}}));
  ctx.register_table("p", std::make_shared<MemTable>(pschema, std::vector<std::vector<arrow::RecordBatchPtr>>{{probe}}));
  for (const std::string join : {"JOIN", "LEFT JOIN", "FULL JOIN"}) {
    for (const std::string extra : {"", " AND f < dec"}) {
      auto sql = [&](const std::string& t) { return fmt::format("SELECT * FROM {} {} p ON k = pk{}", t, join, extra); };
      SCOPED_TRACE(sql("many"));
      auto plan = ctx.sql(sql("many")).create_physical_plan();
      const HashJoinExec* j = find_join(*plan);
      ASSERT_NE(j, nullptr) << displayable(*plan);
      auto want = testing::rows_of(ctx.sql(sql("one")).collect());
      EXPECT_GT(want.size(), 1000u);
      for (auto side : {JoinBuildSide::Left, JoinBuildSide::Right}) {
        auto hj = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), j->filter(), j->join_type(), false, side);
        EXPECT_EQ(compare(want, testing::rows_of(collect(hj, ctx.task_ctx()))), "") << (side == JoinBuildSide::Left);
      }
    }
  }
}

// A filter on the probe side of a selective join goes into the join; once most
// probe rows are seen to find nothing in the table, it is evaluated only on the rows
// the key lookup leaves. Either way the rows are those computed here, and a filter
// that can fail still fails.
TEST(HashJoinBuild, ProbeFiltersOfSelectiveJoinsKeepTheirRows) {
  auto big = make_table(90000, 7, 30011, 50);
  auto few = make_table(600, 13, 30011, 1000000);
  auto ctx = session(4);
  ctx.register_table("big", mem_table(big, 3, 2048, "l"));
  ctx.register_table("few", mem_table(few, 1, 600, "r"));
  for (int filter : {1, 2}) {
    // Filters of columns of one type and text: no cast that could fail.
    std::string sql = filter == 1 ? "SELECT * FROM big JOIN few ON lk = rk WHERE lv < lk AND ls <> 't1'"
                                  : "SELECT * FROM big JOIN few ON lk = rk WHERE lv > lk OR ls IS NULL";
    SCOPED_TRACE(sql);
    auto plan = ctx.sql(sql).create_physical_plan();
    auto text = displayable(*plan);
    ASSERT_NE(text.find("probe_filter="), std::string::npos) << text;
    std::string lines;
    for (size_t i = 0; i < big.k.size(); ++i) {
      if (!big.k[i]) continue;
      bool keep = filter == 1 ? big.v[i] < *big.k[i] && big.s[i] && *big.s[i] != "t1"
                              : big.v[i] > *big.k[i] || !big.s[i];
      if (!keep) continue;
      for (size_t j = 0; j < few.k.size(); ++j)
        if (few.k[j] && *few.k[j] == *big.k[i]) lines += row_text(big, i) + "|" + row_text(few, j) + "\n";
    }
    auto got = testing::rows_of(ctx.sql(sql).collect());
    EXPECT_EQ(compare(testing::parse_rows(lines), got), "");
  }
  // Division by zero in the filter on rows that match nothing is still reported.
  EXPECT_THROW(ctx.sql("SELECT * FROM big JOIN few ON lk = rk WHERE 10 / (lv - lv) > 1").collect(), base::Error);
}

// Empty sides and sides of null keys only: nothing matches, and the outer, anti
// and mark joins keep the rows they must.
TEST(HashJoinBuild, EmptyAndAllNullBuildSides) {
  auto big = make_table(70000, 7, 30011, 50);
  Table nulls;
  for (int32_t i = 0; i < 40000; ++i) {
    nulls.k.push_back(OptInt{});
    nulls.s.push_back(OptStr{"x"});
    nulls.v.push_back(i % 97);
  }
  auto ctx = session(4);
  ctx.register_table("big", mem_table(big, 3, 700, "l"));
  ctx.register_table("empty", mem_table(Table{}, 2, 100, "r"));
  ctx.register_table("nulls", mem_table(nulls, 2, 900, "r"));
  for (const auto& [name, other] : std::vector<std::pair<std::string, const Table*>>{{"empty", nullptr}, {"nulls", &nulls}}) {
    Table r = other ? *other : Table{};
    auto plan = ctx.sql(fmt::format("SELECT * FROM big JOIN {} ON lk = rk", name)).create_physical_plan();
    const HashJoinExec* j = find_join(*plan);
    ASSERT_NE(j, nullptr) << displayable(*plan);
    for (auto type : {JoinType::Inner, JoinType::Left, JoinType::Full, JoinType::LeftAnti, JoinType::RightAnti,
                      JoinType::LeftMark}) {
      auto want = expected_join(big, r, type, false, 0);
      for (auto side : {JoinBuildSide::Left, JoinBuildSide::Right}) {
        SCOPED_TRACE(fmt::format("{} {} build={}", name, join_type_name(type), side == JoinBuildSide::Left));
        auto join = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), nullptr, type, false, side);
        EXPECT_EQ(compare(want, testing::rows_of(collect(join, ctx.task_ctx()))), "");
      }
    }
  }
}

// A build side past the session's memory limit fails the query with a clear error
// and leaves nothing reserved; with room the same join runs.
TEST(HashJoinBuild, BuildPastTheMemoryLimitFailsCleanly) {
  auto l = make_table(120000, 7, 30011, 50);
  const std::string sql = "SELECT count(*) FROM l a JOIN l b ON a.lk = b.lk AND a.ls = b.ls";
  for (size_t limit : {size_t{1} << 20, size_t{3} << 20}) {
    auto pool = std::make_shared<GreedyMemoryPool>(limit);
    auto ctx = session(4, pool);
    ctx.register_table("l", mem_table(l, 3, 500, "l"));
    try {
      ctx.sql(sql).collect();
      ADD_FAILURE() << "no error at a limit of " << limit;
    } catch (const base::Error& e) {
      auto* ee = find_engine_error(e);
      ASSERT_NE(ee, nullptr) << e.what();
      EXPECT_EQ(ee->kind(), EngineError::Kind::ResourcesExhausted) << e.what();
    }
    EXPECT_EQ(pool->reserved(), 0u);
  }
  auto pool = std::make_shared<GreedyMemoryPool>(size_t{512} << 20);
  auto ctx = session(4, pool);
  ctx.register_table("l", mem_table(l, 3, 500, "l"));
  auto rows = testing::rows_of(ctx.sql(sql).collect());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0].text, "0");
  EXPECT_EQ(pool->reserved(), 0u);
}

}  // namespace
}  // namespace hash_join_build_tests
}  // namespace engine
