// Hash aggregation and hash joins against answers computed here by brute force:
// many groups, null and multi-column keys, string keys, empty inputs, every join
// type with either side built, residual filters, several partitions, small batch
// sizes and memory limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "duckdb_oracle.h"
#include "platform/arrow/builder.h"
#include "platform/engine/catalog/catalog.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/hash_table.h"
#include "platform/engine/physical/filter_exec.h"
#include "platform/engine/physical/hash_join.h"
#include "platform/engine/physical/projection_exec.h"
#include "platform/engine/session/session.h"

namespace engine {
// The file's own namespace: its helpers share a unit with other test files'.
namespace join_aggregate_tests {
namespace {

using OptInt = std::optional<int32_t>;
using OptStr = std::optional<std::string>;

// A table of an INT, a VARCHAR and an INT column, split into `parts` partitions.
struct Table {
  std::vector<OptInt> k;
  std::vector<OptStr> s;
  std::vector<int32_t> v;
};

std::shared_ptr<MemTable> mem_table(const Table& t, size_t parts, const std::string& prefix) {
  auto schema = arrow::schema({arrow::field(prefix + "k", arrow::int32()), arrow::field(prefix + "s", arrow::utf8()),
                               arrow::field(prefix + "v", arrow::int32())});
  std::vector<std::vector<arrow::RecordBatchPtr>> partitions(parts);
  size_t n = t.k.size();
  size_t per = (n + parts - 1) / parts;
  for (size_t p = 0; p < parts; ++p) {
    arrow::Int32Builder k, v;
    arrow::StringBuilder s;
    size_t end = std::min(n, (p + 1) * per);
    for (size_t i = p * per; i < end; ++i) {
      t.k[i] ? k.append(*t.k[i]) : k.append_null();
      t.s[i] ? s.append(*t.s[i]) : s.append_null();
      v.append(t.v[i]);
    }
    auto rows = static_cast<int64_t>(end > p * per ? end - p * per : 0);
    partitions[p].push_back(arrow::RecordBatch::make(schema, {k.finish(), s.finish(), v.finish()}, rows));
  }
  return std::make_shared<MemTable>(schema, partitions);
}

std::string cell(const OptInt& x) { return x ? std::to_string(*x) : "NULL"; }
std::string cell(const OptStr& x) { return x ? *x : "NULL"; }

std::vector<testing::Row> parse(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return testing::parse_rows(text);
}

SessionContext session(size_t partitions, size_t batch_size, MemoryPoolPtr pool = nullptr) {
  ConfigOptions config;
  config.execution.target_partitions = partitions;
  config.execution.batch_size = batch_size;
  return SessionContext(config, std::move(pool));
}

std::string error_of(const SessionContext& ctx, const std::string& sql) {
  try {
    ctx.sql(sql).collect();
  } catch (const base::Error& e) {
    auto* ee = find_engine_error(e);
    return ee && ee->kind() == EngineError::Kind::ResourcesExhausted ? std::string("exhausted: ") + e.what() : e.what();
  }
  return "";
}

// ---- Grouping ------------------------------------------------------------------

TEST(HashAggregate, ManyGroupsInSmallBatches) {
  // 100k rows, 40k groups of one BIGINT key.
  constexpr int64_t kRows = 100000, kGroups = 40000;
  arrow::Int64Builder k, v;
  for (int64_t i = 0; i < kRows; ++i) {
    k.append((i * 7919) % kGroups);
    v.append(i);
  }
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::int64())});
  auto batch = arrow::RecordBatch::make(schema, {k.finish(), v.finish()});
  std::vector<std::vector<arrow::RecordBatchPtr>> parts;
  for (int64_t p = 0; p < 4; ++p) parts.push_back({batch->slice(p * kRows / 4, kRows / 4)});
  std::vector<int64_t> want_count(kGroups, 0), want_sum(kGroups, 0);
  for (int64_t i = 0; i < kRows; ++i) {
    want_count[static_cast<size_t>((i * 7919) % kGroups)]++;
    want_sum[static_cast<size_t>((i * 7919) % kGroups)] += i;
  }
  for (size_t partitions : {1, 4}) {
    SCOPED_TRACE(partitions);
    auto ctx = session(partitions, 1000);
    ctx.register_table("big", std::make_shared<MemTable>(schema, parts));
    auto batches = ctx.sql("SELECT k, count(*), CAST(sum(v) AS BIGINT), k + 1 FROM big GROUP BY k").collect();
    std::vector<bool> seen(kGroups, false);
    int64_t rows = 0;
    for (const auto& b : batches) {
      EXPECT_LE(b->num_rows(), 1000);
      const auto& ks = b->column(0)->as<arrow::Int64Array>();
      const auto& cs = b->column(1)->as<arrow::Int64Array>();
      const auto& ss = b->column(2)->as<arrow::Int64Array>();
      for (int64_t i = 0; i < b->num_rows(); ++i, ++rows) {
        auto g = static_cast<size_t>(ks.value(i));
        ASSERT_LT(g, static_cast<size_t>(kGroups));
        EXPECT_FALSE(seen[g]) << "group " << g << " twice";
        seen[g] = true;
        EXPECT_EQ(cs.value(i), want_count[g]);
        EXPECT_EQ(ss.value(i), want_sum[g]);
      }
    }
    EXPECT_EQ(rows, kGroups);
  }
}

// A partial grouping of input clustered by its key (each key's rows together)
// hands its groups on whenever its table has filled and starts afresh: keys whose
// rows straddle such a point, or come back later in the partition, reach the final
// grouping more than once and are merged there. Input whose keys come back in the
// table keeps one table. Either way every group comes out once, with its sums.
TEST(HashAggregate, PartialGroupsOfClusteredKeysHandedOnAsTheTableFills) {
  constexpr int64_t kGroupsPerPart = 40000, kParts = 4;
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::int64())});
  struct Case {
    std::string name;
    bool clustered;  // runs of three rows a key; else keys drawn at random, coming back
    int passes;      // times each partition goes over its keys
    bool handed_on;  // whether the partial groupings hand on half as many rows again as there are groups
  };
  for (const auto& c : std::vector<Case>{{"runs", true, 1, false}, {"runs twice", true, 2, true},
                                         {"random keys", false, 4, false}}) {
    SCOPED_TRACE(c.name);
    std::map<std::optional<int64_t>, std::pair<int64_t, int64_t>> want;  // key -> count, sum
    std::vector<std::vector<arrow::RecordBatchPtr>> parts(kParts);
    std::mt19937_64 rng(7);
    for (int64_t p = 0; p < kParts; ++p) {
      arrow::Int64Builder k, v;
      int64_t rows = 0;
      for (int pass = 0; pass < c.passes; ++pass) {
        for (int64_t g = 0; g < kGroupsPerPart; ++g) {
          int64_t key = p * kGroupsPerPart + (c.clustered ? g : static_cast<int64_t>(rng() % kGroupsPerPart));
          std::optional<int64_t> opt_key = key % 9973 == 5 ? std::nullopt : std::optional<int64_t>(key);
          for (int r = 0; r < (c.clustered ? 3 : 1); ++r, ++rows) {
            opt_key ? k.append(*opt_key) : k.append_null();
            v.append(rows % 100);
            auto& w = want[opt_key];
            w.first++;
            w.second += rows % 100;
          }
        }
      }
      auto all = arrow::RecordBatch::make(schema, {k.finish(), v.finish()}, rows);
      for (int64_t at = 0; at < rows; at += 1000)
        parts[static_cast<size_t>(p)].push_back(all->slice(at, std::min<int64_t>(1000, rows - at)));
    }
    auto ctx = session(4, 1000);
    // Each partial grouping sees exactly one partition's keys, whatever the machine's load.
    auto big = std::make_shared<MemTable>(schema, parts);
    big->keep_partitions_apart();
    ctx.register_table("big", big);
    const std::string sql = "SELECT k, count(*), CAST(sum(v) AS BIGINT) FROM big GROUP BY k";
    std::map<std::optional<int64_t>, std::pair<int64_t, int64_t>> got;
    for (const auto& b : ctx.sql(sql).collect()) {
      const auto& ks = b->column(0)->as<arrow::Int64Array>();
      const auto& cs = b->column(1)->as<arrow::Int64Array>();
      const auto& ss = b->column(2)->as<arrow::Int64Array>();
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        auto key = ks.is_null(i) ? std::nullopt : std::optional<int64_t>(ks.value(i));
        EXPECT_TRUE(got.emplace(key, std::make_pair(cs.value(i), ss.value(i))).second) << "group twice";
      }
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The rows the partial groupings handed on.
    std::string text;
    for (const auto& row : testing::rows_of(ctx.sql("EXPLAIN ANALYZE " + sql).collect()))
      if (row.size() == 2) text += row[1].text;
    auto at = text.find("mode=Partial");
    ASSERT_NE(at, std::string::npos) << text;
    auto m = text.find("output_rows=", at);
    ASSERT_NE(m, std::string::npos) << text;
    int64_t partial_rows = std::stoll(text.substr(m + 12));
    EXPECT_EQ(partial_rows >= static_cast<int64_t>(want.size() * 3 / 2), c.handed_on) << text;
  }
}

Table grouping_table() {
  Table t;
  for (int32_t i = 0; i < 3000; ++i) {
    t.k.push_back(i % 9 == 0 ? OptInt{} : OptInt{i % 37});
    t.s.push_back(i % 7 == 0 ? OptStr{} : OptStr{fmt::format("s{}", (i * 13) % 11)});
    t.v.push_back(i % 5);
  }
  return t;
}

TEST(HashAggregate, NullAndMultiColumnKeysMatchABruteForceGrouping) {
  auto t = grouping_table();
  // key columns used by a case: k, s, k and s, k and v (two packed integers), s and v
  struct Case {
    std::string keys;
    bool use_k, use_s, use_v;
  };
  const std::vector<Case> cases = {{"gk", true, false, false},
                                   {"gs", false, true, false},
                                   {"gk, gs", true, true, false},
                                   {"gk, gv", true, false, true},
                                   {"gs, gv, gk", true, true, true}};
  for (const auto& c : cases) {
    std::map<std::string, std::pair<int64_t, std::set<int32_t>>> want;  // key text -> count, distinct v
    for (size_t i = 0; i < t.k.size(); ++i) {
      std::string key;
      if (c.keys == "gs, gv, gk") {
        key = cell(t.s[i]) + "|" + std::to_string(t.v[i]) + "|" + cell(t.k[i]);
      } else {
        std::vector<std::string> parts;
        if (c.use_k) parts.push_back(cell(t.k[i]));
        if (c.use_s) parts.push_back(cell(t.s[i]));
        if (c.use_v) parts.push_back(std::to_string(t.v[i]));
        key = fmt::format("{}", fmt::join(parts, "|"));
      }
      auto& w = want[key];
      w.first++;
      w.second.insert(t.v[i]);
    }
    std::vector<std::string> lines;
    for (const auto& [key, w] : want) lines.push_back(fmt::format("{}|{}|{}", key, w.first, w.second.size()));
    for (size_t partitions : {1, 4}) {
      SCOPED_TRACE(c.keys + " partitions " + std::to_string(partitions));
      auto ctx = session(partitions, 100);
      ctx.register_table("g", mem_table(t, 3, "g"));
      auto sql = fmt::format("SELECT {0}, count(*), count(DISTINCT gv) FROM g GROUP BY {0}", c.keys);
      auto got = testing::rows_of(ctx.sql(sql).collect());
      EXPECT_EQ(testing::compare_rows(parse(lines), got, false), "");
    }
  }
}

TEST(HashAggregate, AllNullKeysFormOneGroupAndEmptyInputsGiveNoGroups) {
  Table t;
  for (int32_t i = 0; i < 500; ++i) {
    t.k.push_back(std::nullopt);
    t.s.push_back(std::nullopt);
    t.v.push_back(i);
  }
  for (size_t partitions : {1, 4}) {
    auto ctx = session(partitions, 64);
    ctx.register_table("n", mem_table(t, 3, "n"));
    ctx.register_table("e", mem_table(Table{}, 2, "e"));
    struct Case {
      std::string sql, want;
    };
    const std::vector<Case> cases = {
        {"SELECT nk, count(*), sum(nv) FROM n GROUP BY nk", "NULL|500|124750"},
        {"SELECT nk, ns, count(*) FROM n GROUP BY nk, ns", "NULL|NULL|500"},
        {"SELECT ns, min(nv), max(nv) FROM n GROUP BY ns", "NULL|0|499"},
        {"SELECT ek, count(*) FROM e GROUP BY ek", ""},
        {"SELECT ek, es, sum(ev) FROM e GROUP BY ek, es", ""},
        {"SELECT count(*), sum(ev) FROM e", "0|NULL"},
        {"SELECT DISTINCT ns, nk FROM n", "NULL|NULL"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      auto got = testing::rows_of(ctx.sql(c.sql).collect());
      EXPECT_EQ(testing::compare_rows(testing::parse_rows(c.want), got, false), "");
    }
  }
}

TEST(HashAggregate, GroupTableKeepsKeysApartThatPackOrHashAlike) {
  // Int64 keys differing only in high bits, -0.0 with 0.0 and NaN with NaN (one
  // group each), and strings that share prefixes.
  arrow::Int64Builder i64;
  for (int64_t x : {int64_t{1}, (int64_t{1} << 40) + 1, int64_t{1}, int64_t{-1}, int64_t{-1} << 40}) i64.append(x);
  arrow::Float64Builder f64;
  for (double x : {0.0, -0.0, std::nan(""), -std::nan(""), 1.0}) f64.append(x);
  arrow::StringBuilder str;
  for (const char* x : {"ab", "a", "ab", "", "abc"}) str.append(x);
  struct Case {
    arrow::ArrayPtr keys;
    std::vector<uint32_t> ids;
  };
  for (const auto& c : std::vector<Case>{{i64.finish(), {0, 1, 0, 2, 3}},
                                         {f64.finish(), {0, 0, 1, 1, 2}},
                                         {str.finish(), {0, 1, 0, 2, 3}}}) {
    SCOPED_TRACE(c.keys->to_string());
    hashing::GroupTable table({c.keys->type()});
    std::vector<uint32_t> ids;
    table.intern({c.keys}, ids);
    EXPECT_EQ(ids, c.ids);
    // A second batch finds the same groups.
    table.intern({c.keys->slice(2)}, ids);
    EXPECT_EQ(ids, std::vector<uint32_t>(c.ids.begin() + 2, c.ids.end()));
    EXPECT_EQ(table.key_columns()[0]->length(), static_cast<int64_t>(table.num_groups()));
  }
}

// Many groups over several growths of the table: every key keeps its id when it
// comes again, in another order and batch; for one-word keys, for keys of two words
// (the second column with nulls; enough groups for the table to move their words out
// of its slots) and for keys of a number and a short text.
TEST(HashAggregate, GroupTableKeepsIdsAcrossGrowth) {
  std::mt19937_64 rng(5);
  std::vector<int64_t> all(700000);
  for (auto& k : all) k = static_cast<int64_t>(rng() >> 20);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::shuffle(all.begin(), all.end(), rng);
  enum class Layout { OneWord, TwoWords, WordAndText };
  for (Layout layout : {Layout::OneWord, Layout::TwoWords, Layout::WordAndText}) {
    SCOPED_TRACE(static_cast<int>(layout));
    std::vector<int64_t> keys(all.begin(), all.begin() + (layout == Layout::TwoWords ? all.size() : 60000));
    auto column = [layout](const std::vector<int64_t>& v, size_t from, size_t to) {
      arrow::Int64Builder b;
      arrow::Int32Builder second;
      arrow::StringBuilder text;
      for (size_t i = from; i < to; ++i) {
        b.append(v[i]);
        if (v[i] % 7 == 0) {
          second.append_null();
        } else {
          second.append(static_cast<int32_t>(v[i] % 1000));
        }
        text.append(std::to_string(v[i] % 9973));
      }
      switch (layout) {
        case Layout::OneWord: return arrow::ArrayVector{b.finish()};
        case Layout::TwoWords: return arrow::ArrayVector{b.finish(), second.finish()};
        case Layout::WordAndText: return arrow::ArrayVector{b.finish(), text.finish()};
      }
      return arrow::ArrayVector{};
    };
    std::vector<arrow::DataTypePtr> types;
    for (const auto& c : column(keys, 0, 1)) types.push_back(c->type());
    hashing::GroupTable table(types);
    std::vector<uint32_t> ids;
    const size_t step = keys.size() / 9 + 1;
    for (size_t from = 0; from < keys.size(); from += step) {
      size_t to = std::min(keys.size(), from + step);
      table.intern(column(keys, from, to), ids);
      for (size_t i = from; i < to; ++i) ASSERT_EQ(ids[i - from], i) << i;
    }
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int64_t> again;
    for (size_t i : order) again.push_back(keys[i]);
    table.intern(column(again, 0, again.size()), ids);
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(ids[i], order[i]) << i;
    EXPECT_EQ(table.num_groups(), keys.size());
    auto cols = table.key_columns();
    ASSERT_EQ(cols.size(), types.size());
    for (size_t i = 0; i < keys.size(); i += 997) EXPECT_EQ(cols[0]->as<arrow::Int64Array>().value(static_cast<int64_t>(i)), keys[i]);
  }
}

// Keys in runs (input ordered by them): ids by first appearance, each row that
// repeats the row before it counted as repeated, in tables small and large.
TEST(HashAggregate, GroupTableRunsOfEqualKeysKeepTheirIds) {
  // One float column (a word a key, kept in the slots) or two (packed words).
  for (size_t columns : {size_t{1}, size_t{2}}) {
    for (int64_t groups : {int64_t{3}, int64_t{300}, int64_t{5000}}) {
      SCOPED_TRACE(fmt::format("{} columns, {} groups", columns, groups));
      std::mt19937_64 rng(static_cast<uint64_t>(groups));
      std::vector<std::pair<double, double>> rows;
      while (rows.size() < 40000) {
        int64_t g = static_cast<int64_t>(rng() % static_cast<uint64_t>(groups));
        auto run = 1 + rng() % 40;
        for (uint64_t r = 0; r < run; ++r)
          rows.emplace_back(columns == 1 ? 0.0 : static_cast<double>(g / 24),
                            columns == 1 ? static_cast<double>(g) : static_cast<double>(g % 24));
      }
      std::vector<arrow::DataTypePtr> types(columns, arrow::float64());
      hashing::GroupTable table(types);
      std::map<std::pair<double, double>, uint32_t> want;
      size_t repeated = 0;
      std::vector<uint32_t> ids;
      for (size_t from = 0; from < rows.size(); from += 1500) {
        size_t to = std::min(rows.size(), from + 1500);
        arrow::Float64Builder a, b;
        for (size_t i = from; i < to; ++i) {
          a.append(rows[i].second);
          b.append(rows[i].first);
          if (i > from && rows[i] == rows[i - 1]) ++repeated;
        }
        arrow::ArrayVector keys{a.finish()};
        if (columns == 2) keys.push_back(b.finish());
        table.intern(keys, ids);
        for (size_t i = from; i < to; ++i) {
          auto id = want.emplace(rows[i], static_cast<uint32_t>(want.size())).first->second;
          ASSERT_EQ(ids[i - from], id) << i;
        }
      }
      EXPECT_EQ(table.num_groups(), want.size());
      EXPECT_EQ(table.repeated_rows(), repeated);
    }
  }
}

// A table reserved for its groups takes them without growing, and a cleared one
// numbers its groups afresh in its old slots; so for one-word keys, packed keys and
// long text keys (the general path).
TEST(HashAggregate, GroupTableReservedAndClearedTakesItsGroupsWithoutGrowing) {
  constexpr int64_t kGroups = 20000;
  auto keys_of = [](int kind, const std::vector<std::optional<int64_t>>& v) {
    arrow::Int64Builder a;
    arrow::Int32Builder b;
    arrow::StringBuilder s;
    for (const auto& x : v) {
      if (!x) {
        a.append_null();
        b.append_null();
        s.append_null();
        continue;
      }
      a.append(*x * 7919);
      b.append(static_cast<int32_t>(*x % 3));
      s.append(fmt::format("a key longer than seven bytes {}", *x));
    }
    if (kind == 0) return arrow::ArrayVector{a.finish()};
    if (kind == 1) return arrow::ArrayVector{a.finish(), b.finish()};
    return arrow::ArrayVector{s.finish()};
  };
  for (int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    std::vector<std::optional<int64_t>> v;
    for (int64_t i = 0; i < kGroups; ++i) v.emplace_back(i);
    auto first = keys_of(kind, v);
    std::vector<arrow::DataTypePtr> types;
    for (const auto& k : first) types.push_back(k->type());
    hashing::GroupTable table(types);
    table.reserve(kGroups);
    size_t slots = table.num_slots();
    EXPECT_GE(slots, static_cast<size_t>(kGroups) * 2);
    std::vector<uint32_t> ids;
    table.intern(first, ids);
    for (int64_t i = 0; i < kGroups; ++i) ASSERT_EQ(ids[static_cast<size_t>(i)], static_cast<uint32_t>(i));
    EXPECT_EQ(table.num_slots(), slots);
    table.reserve(kGroups * 8);  // holds groups: no effect
    EXPECT_EQ(table.num_slots(), slots);
    table.clear();
    EXPECT_EQ(table.num_groups(), 0u);
    EXPECT_EQ(table.num_slots(), slots);
    // Other keys, some of the old ones and NULL, in another order: ids from 0 again.
    std::vector<std::optional<int64_t>> w = {std::nullopt, 5, kGroups + 1, 5, std::nullopt, 0, kGroups + 1};
    table.intern(keys_of(kind, w), ids);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 1, 0, 3, 2}));
    EXPECT_EQ(table.num_slots(), slots);
    auto cols = table.key_columns();
    auto want = keys_of(kind, {std::nullopt, 5, kGroups + 1, 0});
    ASSERT_EQ(cols.size(), want.size());
    for (size_t c = 0; c < cols.size(); ++c) EXPECT_EQ(cols[c]->to_string(), want[c]->to_string()) << c;
  }
}

// One key column of one word a value keeps its words in the table's slots: NULL is
// a group of its own (found again in later batches and in sliced columns), a key
// equal to the one before reuses its id, and the groups' keys come out in id order.
TEST(HashAggregate, GroupTableSingleWordKeysWithNulls) {
  auto column = [](const std::vector<std::optional<int32_t>>& v) {
    arrow::Int32Builder b;
    for (const auto& x : v) x ? b.append(*x) : b.append_null();
    return b.finish();
  };
  hashing::GroupTable table({arrow::int32()});
  std::vector<uint32_t> ids;
  table.intern({column({7, std::nullopt, 7, 7, 0, std::nullopt, -7})}, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 0, 0, 2, 1, 3}));
  // Rows 2.. of a column with its own NULLs, as a slice (an offset into the bits).
  auto sliced = column({std::nullopt, 5, std::nullopt, 0, 5, std::nullopt, 7})->slice(2);
  table.intern({sliced}, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4, 1, 0}));
  auto keys = table.key_columns();
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0]->length(), 5);
  std::vector<std::optional<int32_t>> got;
  for (int64_t g = 0; g < keys[0]->length(); ++g)
    got.push_back(keys[0]->is_null(g) ? std::nullopt : std::optional<int32_t>(keys[0]->as<arrow::Int32Array>().value(g)));
  EXPECT_EQ(got, (std::vector<std::optional<int32_t>>{7, std::nullopt, 0, -7, 5}));
  // Every group's id holds after the table grows many times over.
  std::vector<std::optional<int32_t>> many;
  for (int32_t i = 0; i < 50000; ++i) many.push_back(i % 1000 == 999 ? std::nullopt : std::optional<int32_t>(i * 31));
  table.intern({column(many)}, ids);
  hashing::GroupTable fresh({arrow::int32()});
  std::vector<uint32_t> fresh_ids;
  fresh.intern({column(many)}, fresh_ids);
  auto all_keys = table.key_columns()[0];
  for (size_t i = 0; i < many.size(); ++i) {
    if (!many[i]) {
      ASSERT_EQ(ids[i], 1u) << i;
      continue;
    }
    ASSERT_EQ(all_keys->as<arrow::Int32Array>().value(ids[i]), *many[i]) << i;
    if (i > 0 && many[i - 1] && fresh_ids[i] <= fresh_ids[i - 1]) FAIL() << "ids out of order at " << i;
  }
  EXPECT_EQ(fresh.num_groups(), 50000u - 50u + 1u);
}

// Text keys of up to 7 bytes pack into words next to an integer key (NULL apart from
// '', 'a' apart from 'a\0', equal rows in a row); the first longer value moves the
// table to the general path, where the earlier groups are still found.
TEST(HashAggregate, GroupTableTextKeysInWordsThenLong) {
  using Row = std::pair<std::optional<std::string>, std::optional<int32_t>>;
  auto batch = [](const std::vector<Row>& rows) {
    arrow::StringBuilder s;
    arrow::Int32Builder k;
    for (const auto& [text, key] : rows) {
      text ? s.append(*text) : s.append_null();
      key ? k.append(*key) : k.append_null();
    }
    return arrow::ArrayVector{s.finish(), k.finish()};
  };
  const std::string nul("a\0", 2);
  struct Step {
    std::vector<Row> rows;
    std::vector<uint32_t> ids;
  };
  const std::vector<Step> steps = {
      {{{"", 0}, {std::nullopt, 0}, {"a", 0}, {nul, 0}, {"a", 0}, {"a", std::nullopt}, {"abcdefg", 1}, {"abcdefg", 1},
        {"", 0}},
       {0, 1, 2, 3, 2, 4, 5, 5, 0}},
      // The first long value comes after rows already packed into words.
      {{{"abcdefg", 1}, {"abcdefgh", 1}, {nul, 0}, {std::nullopt, 0}, {"abcdefgh", 1}, {"a", std::nullopt}},
       {5, 6, 3, 1, 6, 4}},
      {{{"a", 0}, {"", 0}, {"b", 0}}, {2, 0, 7}},
  };
  hashing::GroupTable table({arrow::utf8(), arrow::int32()});
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    table.intern(batch(steps[i].rows), ids);
    EXPECT_EQ(ids, steps[i].ids);
  }
  auto keys = table.key_columns();
  ASSERT_EQ(keys.size(), 2u);
  std::vector<Row> got;
  for (int64_t g = 0; g < keys[0]->length(); ++g) {
    Row r;
    if (keys[0]->is_valid(g)) r.first = std::string(keys[0]->as<arrow::StringArray>().value(g));
    if (keys[1]->is_valid(g)) r.second = keys[1]->as<arrow::Int32Array>().value(g);
    got.push_back(r);
  }
  EXPECT_EQ(got, (std::vector<Row>{{"", 0}, {std::nullopt, 0}, {"a", 0}, {nul, 0}, {"a", std::nullopt}, {"abcdefg", 1},
                                   {"abcdefgh", 1}, {"b", 0}}));
}

// The probe side of a join packs and hashes its keys in one pass where it can; the
// words and hashes must be those the build side gets from pack_keys and hash_packed,
// for every key shape (one column with or without NULLs, floats, several columns).
TEST(HashKeys, PackAndHashAgreesWithPackThenHash) {
  arrow::Int64Builder i64, i64n;
  arrow::Int32Builder i32;
  arrow::UInt16Builder u16;
  arrow::Float64Builder f64;
  for (int64_t i = 0; i < 300; ++i) {
    i64.append(i * 1000003 - 150);
    i % 7 == 0 ? i64n.append_null() : i64n.append(i);
    i32.append(static_cast<int32_t>(-i));
    u16.append(static_cast<uint16_t>(i * 211));
    f64.append(i % 3 == 0 ? -0.0 : i % 3 == 1 ? std::nan("") : static_cast<double>(i) / 7);
  }
  auto a64 = i64.finish(), a64n = i64n.finish(), a32 = i32.finish(), a16 = u16.finish(), af = f64.finish();
  const std::vector<arrow::ArrayVector> cases = {{a64}, {a64n}, {a32}, {a16}, {af}, {a64->slice(17, 100)}, {a32, a64n}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    hashing::PackedKeys separate, fused;
    hashing::Hashes separate_hashes, fused_hashes;
    hashing::pack_keys(cases[c], separate);
    hashing::hash_packed(separate, separate_hashes);
    // Stale contents of reused buffers must not show through.
    fused.words.assign(5000, ~uint64_t{0});
    fused_hashes.assign(7, 1);
    hashing::pack_and_hash(cases[c], fused, fused_hashes);
    EXPECT_EQ(fused.num_keys, separate.num_keys);
    EXPECT_EQ(fused.words, separate.words);
    EXPECT_EQ(fused_hashes, separate_hashes);
    // Keys that differ get different hashes here (no collisions among these few).
    std::set<uint64_t> distinct(fused_hashes.begin(), fused_hashes.end());
    std::set<std::vector<uint64_t>> rows;
    for (size_t r = 0; r < fused_hashes.size(); ++r)
      rows.insert(std::vector<uint64_t>(fused.row(r), fused.row(r) + fused.words_per_row()));
    EXPECT_EQ(distinct.size(), rows.size());
  }
}

// ---- Joins ---------------------------------------------------------------------

Table left_table() {
  Table t;
  for (int32_t i = 0; i < 240; ++i) {
    t.k.push_back(i % 13 == 0 ? OptInt{} : OptInt{(i * 7) % 50});
    t.s.push_back(i % 11 == 0 ? OptStr{} : OptStr{fmt::format("s{}", i % 3)});
    t.v.push_back(i % 40);
  }
  return t;
}

Table right_table() {
  Table t;
  for (int32_t i = 0; i < 300; ++i) {
    t.k.push_back(i % 17 == 0 ? OptInt{} : OptInt{(i * 5) % 60});
    t.s.push_back(i % 19 == 0 ? OptStr{} : OptStr{fmt::format("s{}", i % 4)});
    t.v.push_back(i % 45);
  }
  return t;
}

// rows rows with keys i % key_mod, every s the text s and values i.
Table keyed_table(int32_t rows, int32_t key_mod, const std::string& text) {
  Table t;
  for (int32_t i = 0; i < rows; ++i) {
    t.k.push_back(i % key_mod);
    t.s.push_back(OptStr{text});
    t.v.push_back(i);
  }
  return t;
}

std::string row_text(const Table& t, size_t i) { return cell(t.k[i]) + "|" + cell(t.s[i]) + "|" + std::to_string(t.v[i]); }

// The join's rows computed pair by pair.
std::vector<std::string> brute_force_join(const Table& l, const Table& r, JoinType type, bool with_s, bool filter,
                                          bool null_equals_null) {
  auto match = [&](size_t i, size_t j) {
    bool keys = null_equals_null ? l.k[i] == r.k[j] : (l.k[i] && r.k[j] && *l.k[i] == *r.k[j]);
    if (with_s) keys = keys && (null_equals_null ? l.s[i] == r.s[j] : (l.s[i] && r.s[j] && *l.s[i] == *r.s[j]));
    return keys && (!filter || l.v[i] < r.v[j]);
  };
  std::vector<std::string> out;
  std::vector<bool> rmatched(r.k.size(), false);
  const std::string nulls = "NULL|NULL|NULL";
  for (size_t i = 0; i < l.k.size(); ++i) {
    bool any = false;
    for (size_t j = 0; j < r.k.size(); ++j) {
      if (!match(i, j)) continue;
      any = true;
      rmatched[j] = true;
      if (type == JoinType::Inner || type == JoinType::Left || type == JoinType::Right || type == JoinType::Full) {
        out.push_back(row_text(l, i) + "|" + row_text(r, j));
      }
    }
    if (!any && (type == JoinType::Left || type == JoinType::Full)) out.push_back(row_text(l, i) + "|" + nulls);
    if (any == (type == JoinType::LeftSemi) && (type == JoinType::LeftSemi || type == JoinType::LeftAnti)) {
      out.push_back(row_text(l, i));
    }
    if (type == JoinType::LeftMark) out.push_back(row_text(l, i) + (any ? "|true" : "|false"));
  }
  for (size_t j = 0; j < r.k.size(); ++j) {
    if (!rmatched[j] && (type == JoinType::Right || type == JoinType::Full)) out.push_back(nulls + "|" + row_text(r, j));
    if (rmatched[j] == (type == JoinType::RightSemi) && (type == JoinType::RightSemi || type == JoinType::RightAnti)) {
      out.push_back(row_text(r, j));
    }
  }
  return out;
}

const HashJoinExec* find_join(const ExecutionPlan& p) {
  if (auto j = p.as<HashJoinExec>()) return j;
  for (const auto& c : p.children())
    if (auto j = find_join(*c)) return j;
  return nullptr;
}

TEST(HashJoin, EveryJoinTypeWithEitherSideBuiltMatchesPairByPair) {
  auto l = left_table(), r = right_table();
  struct TypeCase {
    JoinType type;
    std::string sql;  // the join as written; LeftMark is made from the semi join's plan
  };
  const std::vector<TypeCase> types = {
      {JoinType::Inner, "JOIN"},           {JoinType::Left, "LEFT JOIN"},           {JoinType::Right, "RIGHT JOIN"},
      {JoinType::Full, "FULL JOIN"},       {JoinType::LeftSemi, "LEFT SEMI JOIN"},  {JoinType::LeftAnti, "LEFT ANTI JOIN"},
      {JoinType::RightSemi, "RIGHT SEMI JOIN"}, {JoinType::RightAnti, "RIGHT ANTI JOIN"}, {JoinType::LeftMark, "LEFT SEMI JOIN"},
  };
  for (size_t parts : {1, 3}) {
    // Batches of 7 rows: probe batches split into many output chunks.
    auto ctx = session(4, 7);
    ctx.register_table("l", mem_table(l, parts, "l"));
    ctx.register_table("r", mem_table(r, parts, "r"));
    for (const auto& tc : types) {
      for (bool with_s : {false, true}) {
        for (bool filter : {false, true}) {
          std::string sql = fmt::format("SELECT * FROM l {} r ON lk = rk{}{}", tc.sql, with_s ? " AND ls = rs" : "",
                                        filter ? " AND lv < rv" : "");
          auto plan = ctx.sql(sql).create_physical_plan();
          const HashJoinExec* j = find_join(*plan);
          ASSERT_NE(j, nullptr) << displayable(*plan);
          ASSERT_EQ(j->on().size(), with_s ? 2u : 1u) << displayable(*plan);
          ASSERT_EQ(j->filter() != nullptr, filter) << displayable(*plan);
          auto want = parse(brute_force_join(l, r, tc.type, with_s, filter, false));
          for (auto side : {JoinBuildSide::Left, JoinBuildSide::Right}) {
            SCOPED_TRACE(fmt::format("{} partitions={} build={}", sql, parts,
                                     side == JoinBuildSide::Left ? "left" : "right") +
                         (tc.type == JoinType::LeftMark ? " (mark)" : ""));
            auto join = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), j->filter(), tc.type,
                                                       j->null_equals_null(), side);
            EXPECT_EQ(join->output_partition_count(),
                      (side == JoinBuildSide::Left ? j->right() : j->left())->output_partition_count());
            auto batches = collect(join, ctx.task_ctx());
            for (const auto& b : batches) EXPECT_EQ(b->schema()->num_fields(), join->schema()->num_fields());
            EXPECT_EQ(testing::compare_rows(want, testing::rows_of(batches), false), "");
            // A second run of the same plan object gives the same rows.
            if (tc.type == JoinType::Full && with_s && filter) {
              EXPECT_EQ(testing::compare_rows(want, testing::rows_of(collect(join, ctx.task_ctx())), false), "");
            }
          }
        }
      }
    }
  }
}

// A join with a projection yields exactly the kept columns of its rows, for every
// join type, with either side built, with and without a residual filter.
TEST(HashJoin, ProjectionKeepsOnlyTheChosenColumnsOfEveryJoinType) {
  auto l = left_table(), r = right_table();
  auto ctx = session(4, 7);
  ctx.register_table("l", mem_table(l, 3, "l"));
  ctx.register_table("r", mem_table(r, 2, "r"));
  const std::vector<std::pair<JoinType, size_t>> types = {
      {JoinType::Inner, 6},     {JoinType::Left, 6},      {JoinType::Right, 6},     {JoinType::Full, 6},
      {JoinType::LeftSemi, 3},  {JoinType::LeftAnti, 3},  {JoinType::RightSemi, 3}, {JoinType::RightAnti, 3},
      {JoinType::LeftMark, 4},
  };
  for (bool filter : {false, true}) {
    auto plan = ctx.sql(std::string("SELECT * FROM l JOIN r ON lk = rk") + (filter ? " AND lv < rv" : ""))
                    .create_physical_plan();
    const HashJoinExec* j = find_join(*plan);
    ASSERT_NE(j, nullptr) << displayable(*plan);
    for (const auto& [type, width] : types) {
      // The last column (the mark of a mark join) and every other one from the first.
      std::vector<size_t> keep;
      for (size_t i = 0; i + 1 < width; i += 2) keep.push_back(i);
      keep.push_back(width - 1);
      for (auto side : {JoinBuildSide::Left, JoinBuildSide::Right}) {
        SCOPED_TRACE(fmt::format("{} filter={} build={}", join_type_name(type), filter, side == JoinBuildSide::Left));
        auto full = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), j->filter(), type, false, side);
        auto narrow = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), j->filter(), type, false, side,
                                                     keep);
        ASSERT_EQ(static_cast<size_t>(narrow->schema()->num_fields()), keep.size());
        std::vector<testing::Row> want;
        for (const auto& row : testing::rows_of(collect(full, ctx.task_ctx()))) {
          testing::Row kept;
          for (size_t i : keep) kept.push_back(row[i]);
          want.push_back(kept);
        }
        EXPECT_EQ(testing::compare_rows(want, testing::rows_of(collect(narrow, ctx.task_ctx())), false), "");
      }
    }
  }
  // Positions must count up within the join's columns.
  auto plan = ctx.sql("SELECT * FROM l JOIN r ON lk = rk").create_physical_plan();
  const HashJoinExec* j = find_join(*plan);
  for (const std::vector<size_t>& bad : {std::vector<size_t>{2, 1}, std::vector<size_t>{0, 6}}) {
    EXPECT_THROW(HashJoinExec(j->left(), j->right(), j->on(), nullptr, JoinType::Inner, false, JoinBuildSide::Left, bad),
                 base::Error);
  }
}

// Joins below other joins pass on only the columns read above them: the hash joins
// gather no others, and the answers do not change.
TEST(HashJoin, JoinsBelowOtherJoinsCarryOnlyTheColumnsReadAbove) {
  auto l = left_table(), r = right_table();
  auto ctx = session(4, 64);
  ctx.register_table("l", mem_table(l, 3, "l"));
  ctx.register_table("r", mem_table(r, 2, "r"));
  ctx.register_table("m", mem_table(keyed_table(60, 60, "m"), 2, "m"));
  const std::string sql =
      "SELECT ls, rv, count(*) AS n FROM l JOIN r ON lk = rk JOIN m ON mk = rv WHERE mv < 50 GROUP BY ls, rv";
  auto text = displayable(*ctx.sql(sql).create_physical_plan());
  EXPECT_NE(text.find("projection=["), std::string::npos) << text;
  // The same query without the optimizer's help: every pair counted here.
  std::map<std::pair<std::string, int32_t>, int64_t> want;
  for (size_t i = 0; i < l.k.size(); ++i)
    for (size_t k = 0; k < r.k.size(); ++k)
      if (l.k[i] && r.k[k] && *l.k[i] == *r.k[k] && r.v[k] < 50) want[{cell(l.s[i]), r.v[k]}] += 1;
  std::vector<std::string> lines;
  for (const auto& [key, n] : want) lines.push_back(fmt::format("{}|{}|{}", key.first, key.second, n));
  EXPECT_EQ(testing::compare_rows(parse(lines), testing::rows_of(ctx.sql(sql).collect()), false), "");
}

// A filter under a join's probe side goes into the join exactly where the rows it
// drops yield no output; either way the rows are the same.
TEST(HashJoin, ProbeSideFiltersGoIntoTheJoinWhereTheyDropNoOutput) {
  auto l = left_table(), r = right_table();
  auto ctx = session(4, 7);
  ctx.register_table("l", mem_table(l, 3, "l"));
  ctx.register_table("r", mem_table(r, 2, "r"));
  auto plan = ctx.sql("SELECT * FROM l JOIN r ON lk = rk AND lv < rv").create_physical_plan();
  const HashJoinExec* j = find_join(*plan);
  ASSERT_NE(j, nullptr);
  // rv > 20, over the right input's columns (rk, rs, rv).
  auto pred = ctx.sql("SELECT rv > 20 FROM r").create_physical_plan();
  const auto* proj = pred->as<ProjectionExec>();
  ASSERT_NE(proj, nullptr) << displayable(*pred);
  auto keep = proj->exprs()[0].first;
  for (auto type : {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full, JoinType::LeftSemi,
                    JoinType::LeftAnti, JoinType::RightSemi, JoinType::RightAnti, JoinType::LeftMark}) {
    for (bool residual : {false, true}) {
      SCOPED_TRACE(fmt::format("{} residual={}", join_type_name(type), residual));
      auto filtered = std::make_shared<FilterExec>(keep, j->right());
      ExecutionPlanPtr join = std::make_shared<HashJoinExec>(j->left(), filtered, j->on(),
                                                             residual ? j->filter() : nullptr, type, false);
      auto folded = fold_probe_filters(join);
      const auto* fj = folded->as<HashJoinExec>();
      ASSERT_NE(fj, nullptr);
      // Build left: the probe (right) rows show in the output unmatched for these.
      bool tracked = type == JoinType::Right || type == JoinType::Full || type == JoinType::RightSemi ||
                     type == JoinType::RightAnti;
      EXPECT_EQ(fj->probe_filter() != nullptr, !tracked) << displayable(*folded);
      EXPECT_EQ(testing::compare_rows(testing::rows_of(collect(join, ctx.task_ctx())),
                                      testing::rows_of(collect(folded, ctx.task_ctx())), false),
                "");
    }
  }
}

TEST(HashJoin, NullEqualsNullMatchesNullKeys) {
  auto l = left_table(), r = right_table();
  auto ctx = session(4, 16);
  ctx.register_table("l", mem_table(l, 2, "l"));
  ctx.register_table("r", mem_table(r, 3, "r"));
  for (bool with_s : {false, true}) {
    auto plan =
        ctx.sql(fmt::format("SELECT * FROM l FULL JOIN r ON lk = rk{}", with_s ? " AND ls = rs" : "")).create_physical_plan();
    const HashJoinExec* j = find_join(*plan);
    ASSERT_NE(j, nullptr);
    for (auto type : {JoinType::Inner, JoinType::Full, JoinType::LeftAnti}) {
      for (auto side : {JoinBuildSide::Left, JoinBuildSide::Right}) {
        SCOPED_TRACE(fmt::format("{} {} {}", with_s, join_type_name(type), side == JoinBuildSide::Left));
        auto join = std::make_shared<HashJoinExec>(j->left(), j->right(), j->on(), nullptr, type, true, side);
        auto want = parse(brute_force_join(l, r, type, with_s, false, true));
        EXPECT_EQ(testing::compare_rows(want, testing::rows_of(collect(join, ctx.task_ctx())), false), "");
      }
    }
  }
}

TEST(HashJoin, DuplicateBuildKeysAndEmptySidesThroughSql) {
  Table dup;
  for (int32_t i = 0; i < 50; ++i) {
    dup.k.push_back(OptInt{1});
    dup.s.push_back(OptStr{"x"});
    dup.v.push_back(i);
  }
  auto ctx = session(4, 8);
  ctx.register_table("d", mem_table(dup, 2, "d"));
  ctx.register_table("e", mem_table(Table{}, 2, "e"));
  struct Case {
    std::string sql, want;
  };
  const std::vector<Case> cases = {
      {"SELECT count(*), sum(a.dv * 100 + b.dv) FROM d a JOIN d b ON a.dk = b.dk", "2500|6186250"},
      {"SELECT count(*) FROM d a JOIN d b ON a.dk = b.dk AND a.dv < b.dv", "1225"},
      {"SELECT count(*) FROM d a LEFT JOIN e ON a.dk = e.ek", "50"},
      {"SELECT count(*) FROM e RIGHT JOIN d a ON a.dk = e.ek", "50"},
      {"SELECT count(*) FROM d a JOIN e ON a.dk = e.ek", "0"},
      {"SELECT count(*) FROM e FULL JOIN d a ON a.dk = e.ek", "50"},
      {"SELECT count(*) FROM d a LEFT ANTI JOIN e ON a.dk = e.ek", "50"},
      {"SELECT count(*) FROM d a LEFT SEMI JOIN d b ON a.dk = b.dk AND a.dv + 1 = b.dv", "49"},
      {"SELECT count(*) FROM d a, d b WHERE a.dv < 3", "150"},
      {"SELECT count(*) FROM d a LEFT JOIN d b ON a.dv < b.dv", "1226"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(testing::compare_rows(testing::parse_rows(c.want), testing::rows_of(ctx.sql(c.sql).collect()), false),
              "");
  }
}

TEST(HashJoin, SmallerInputIsBuiltAndColumnsKeepTheirOrder) {
  Table small = keyed_table(10, 10, "a"), big = keyed_table(1000, 20, "b");
  auto ctx = session(4, 8192);
  ctx.register_table("small", mem_table(small, 1, "x"));
  ctx.register_table("big", mem_table(big, 3, "y"));
  auto plan = ctx.sql("SELECT * FROM big JOIN small ON yk = xk").create_physical_plan();
  const HashJoinExec* j = find_join(*plan);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->build_side(), JoinBuildSide::Right) << displayable(*plan);
  auto batches = ctx.sql("SELECT * FROM big JOIN small ON yk = xk").collect();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0]->schema()->field(0)->name(), "yk");
  EXPECT_EQ(batches[0]->schema()->field(3)->name(), "xk");
  auto rows = testing::rows_of(ctx.sql("SELECT count(*), sum(yv), sum(xv) FROM big JOIN small ON yk = xk").collect());
  EXPECT_EQ(testing::compare_rows(testing::parse_rows("500|247250|2250"), rows, false), "");
}

// Joins have estimated sizes of their own (from the distinct counts of their keys),
// so a join of a fact table with one row of a dimension is built rather than the
// larger table it joins next, which previous joins' row counts alone would choose.
TEST(HashJoin, SmallJoinResultIsBuiltRatherThanTheNextTable) {
  Table fact, dim, big;
  for (int32_t i = 0; i < 6000; ++i) {
    fact.k.push_back(i % 2000);
    fact.s.push_back(OptStr{"f"});
    fact.v.push_back(i * 7 % 2000);
  }
  for (int32_t i = 0; i < 2000; ++i) {
    dim.k.push_back(i);
    dim.s.push_back(OptStr{"s" + std::to_string(i)});
    dim.v.push_back(i);
    big.k.push_back(i);
    big.s.push_back(OptStr{"b"});
    big.v.push_back(i);
  }
  auto ctx = session(4, 8192);
  ctx.register_table("fact", mem_table(fact, 3, "f"));
  ctx.register_table("dim", mem_table(dim, 2, "d"));
  ctx.register_table("big", mem_table(big, 2, "b"));
  const std::string from = " FROM fact JOIN dim ON fk = dk JOIN big ON fv = bv WHERE ds = 's5'";
  auto plan = ctx.sql("SELECT *" + from).create_physical_plan();
  const HashJoinExec* top = find_join(*plan);
  ASSERT_NE(top, nullptr);
  const auto& built = top->build_side() == JoinBuildSide::Left ? top->left() : top->right();
  EXPECT_NE(find_join(*built), nullptr) << displayable(*plan);
  auto rows = testing::rows_of(ctx.sql("SELECT count(*), sum(fv), sum(bk)" + from).collect());
  // fact rows 5, 2005, 4005: fv 35, 14035 % 2000, 28035 % 2000.
  EXPECT_EQ(testing::compare_rows(testing::parse_rows("3|105|105"), rows, false), "");
}

// Grouped and filtered inputs have estimated sizes too, so a semi join against a
// grouped subquery builds the subquery's few groups rather than the big table.
TEST(HashJoin, GroupedSubqueryIsBuiltWhenItIsEstimatedSmaller) {
  Table big = keyed_table(1000, 1000, "b"), detail = keyed_table(2000, 100, "d");
  auto ctx = session(4, 8192);
  ctx.register_table("big", mem_table(big, 3, "y"));
  ctx.register_table("detail", mem_table(detail, 3, "x"));
  const char* q = "SELECT yk FROM big WHERE yk IN (SELECT xk FROM detail GROUP BY xk HAVING count(*) > 1)";
  auto plan = ctx.sql(q).create_physical_plan();
  const HashJoinExec* j = find_join(*plan);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->join_type(), JoinType::LeftSemi) << displayable(*plan);
  EXPECT_EQ(j->build_side(), JoinBuildSide::Right) << displayable(*plan);
  auto rows = testing::rows_of(ctx.sql(std::string("SELECT count(*) FROM (") + q + ")").collect());
  auto all = testing::rows_of(ctx.sql("SELECT count(*) FROM big WHERE yk IN (SELECT xk FROM detail)").collect());
  EXPECT_EQ(testing::compare_rows(all, rows, false), "");
}

TEST(HashJoin, MorePartitionsThanWorkersWaitForOneBuild) {
  // 48 probe partitions, each waiting for the build that itself needs workers to
  // read its 6 partitions.
  Table build = keyed_table(600, 100, "b"), probe = keyed_table(4800, 200, "p");
  auto ctx = session(48, 64);
  ctx.register_table("b", mem_table(build, 6, "b"));
  ctx.register_table("p", mem_table(probe, 48, "p"));
  for (const std::string join : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "LEFT ANTI JOIN"}) {
    SCOPED_TRACE(join);
    auto rows = testing::rows_of(ctx.sql("SELECT count(*) FROM b " + join + " p ON bk = pk").collect());
    const char* want = join == "JOIN" || join == "LEFT JOIN" ? "14400" : join == "RIGHT JOIN" ? "16800" : "0";
    EXPECT_EQ(testing::compare_rows(testing::parse_rows(want), rows, false), "");
  }
}

// ---- Memory --------------------------------------------------------------------

TEST(JoinAggregateMemory, LimitsFailWithResourcesExhaustedAndEverythingIsGivenBack) {
  constexpr int64_t kRows = 100000;
  arrow::Int64Builder k, v;
  for (int64_t i = 0; i < kRows; ++i) {
    k.append(i);
    v.append(i % 10);
  }
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::int64())});
  auto batch = arrow::RecordBatch::make(schema, {k.finish(), v.finish()});
  std::vector<std::vector<arrow::RecordBatchPtr>> parts{{batch->slice(0, kRows / 2)}, {batch->slice(kRows / 2)}};
  const std::vector<std::string> queries = {
      "SELECT k, count(*) FROM big GROUP BY k",
      "SELECT count(DISTINCT k) FROM big",
      "SELECT count(*) FROM big a JOIN big b ON a.k = b.k",
  };
  for (const auto& sql : queries) {
    SCOPED_TRACE(sql);
    for (size_t partitions : {1, 2}) {
      auto pool = std::make_shared<GreedyMemoryPool>(size_t{256} << 10);
      auto ctx = session(partitions, 8192, pool);
      ctx.register_table("big", std::make_shared<MemTable>(schema, parts));
      auto err = error_of(ctx, sql);
      EXPECT_EQ(err.rfind("exhausted: ", 0), 0u) << (err.empty() ? "no error" : err);
      EXPECT_EQ(pool->reserved(), 0u);
    }
    auto pool = std::make_shared<GreedyMemoryPool>(size_t{256} << 20);
    auto ctx = session(2, 8192, pool);
    ctx.register_table("big", std::make_shared<MemTable>(schema, parts));
    EXPECT_EQ(error_of(ctx, sql), "");
    EXPECT_EQ(pool->reserved(), 0u);
  }
}

}  // namespace
}  // namespace join_aggregate_tests
}  // namespace engine
