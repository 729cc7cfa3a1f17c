// The join hash table against brute-force matching: directly addressed and hashed
// keys, duplicates, nulls, extreme values, several key columns, and probes resumed
// in the middle of a chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/engine/physical/join_table.h"

namespace engine::hashing {
namespace {

using Key = std::optional<int64_t>;

arrow::ArrayPtr int64s(const std::vector<Key>& v) {
  arrow::Int64Builder b;
  for (const auto& x : v) x ? b.append(*x) : b.append_null();
  return b.finish();
}

arrow::ArrayPtr strings(const std::vector<Key>& v) {
  arrow::StringBuilder b;
  for (const auto& x : v) x ? b.append(fmt::format("k{}", *x)) : b.append_null();
  return b.finish();
}

// All (build row, probe row) pairs of a probe, in `limit`-sized steps.
std::vector<std::pair<int64_t, int64_t>> probe_all(const JoinHashTable& t, const arrow::ArrayVector& keys,
                                                   size_t limit, bool first_only) {
  JoinHashTable::Probe p;
  t.prepare_probe(keys, p);
  JoinHashTable::Cursor c;
  std::vector<std::pair<int64_t, int64_t>> out;
  std::vector<int64_t> b, r;
  for (int guard = 0; guard < 100000; ++guard) {
    b.clear();
    r.clear();
    bool done = t.probe(p, c, limit, first_only, b, r);
    EXPECT_EQ(b.size(), r.size());
    for (size_t i = 0; i < b.size(); ++i) out.emplace_back(b[i], r[i]);
    if (done) return out;
  }
  ADD_FAILURE() << "probe did not finish";
  return out;
}

// The pairs in probe-row order, each probe row's build rows in row order.
std::vector<std::pair<int64_t, int64_t>> brute_force(const std::vector<std::vector<Key>>& build,
                                                     const std::vector<std::vector<Key>>& probe, bool nulls_equal,
                                                     bool first_only) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (size_t j = 0; j < probe[0].size(); ++j) {
    for (size_t i = 0; i < build[0].size(); ++i) {
      bool eq = true;
      for (size_t c = 0; c < build.size(); ++c) {
        const auto &x = build[c][i], &y = probe[c][j];
        eq = eq && (x && y ? *x == *y : !x && !y && nulls_equal);
      }
      if (!eq) continue;
      out.emplace_back(static_cast<int64_t>(i), static_cast<int64_t>(j));
      if (first_only) break;
    }
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<std::vector<Key>> build, probe;  // per key column
  bool direct;                                 // the layout the table should take
};

std::vector<Case> cases() {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  std::vector<Case> cs;
  // Dense keys with duplicates and nulls on both sides.
  cs.push_back({"dense",
                {{5, 7, 5, std::nullopt, 9, 5, 6, 7}},
                {{5, 4, 7, std::nullopt, 10, 9, 5, 6, -1, 8}},
                true});
  // Negative keys around zero.
  cs.push_back({"negative", {{-3, -1, 0, 2, -3}}, {{-3, -2, -1, 0, 1, 2, 3}}, true});
  // Keys as far apart as 64 bits go: hashed; probes near them must not wrap into range.
  cs.push_back({"extremes", {{lo, hi, 0, lo, -1}}, {{lo, hi, 0, -1, 1, lo + 1, hi - 1}}, false});
  // A small range far from zero, probed with keys just outside and far outside it.
  cs.push_back({"offset range",
                {{hi - 5, hi - 3, hi - 5, hi}},
                {{hi, hi - 1, hi - 3, hi - 5, hi - 6, lo, 0}},
                true});
  // Sparse keys: many more values between the smallest and the largest than rows.
  std::vector<Key> sparse_b, sparse_p;
  for (int64_t i = 0; i < 300; ++i) sparse_b.push_back(i * 1000003 % 7919 * 100000);
  for (int64_t i = 0; i < 400; ++i) sparse_p.push_back(i * 7 % 9000 * 100000);
  sparse_b.push_back(sparse_b[3]);
  sparse_b.push_back(std::nullopt);
  cs.push_back({"sparse", {sparse_b}, {sparse_p}, false});
  // Two key columns.
  cs.push_back({"two columns",
                {{1, 1, 2, 2, 1, std::nullopt}, {1, 2, 1, 2, 1, 1}},
                {{1, 2, 1, 3, std::nullopt, 1}, {1, 2, 2, 1, 1, 3}},
                false});
  // Every build key null, and an empty build side.
  cs.push_back({"all null", {{std::nullopt, std::nullopt}}, {{1, std::nullopt}}, false});
  cs.push_back({"empty", {{}}, {{1, 2}}, false});
  return cs;
}

TEST(JoinHashTable, PairsMatchBruteForceInEveryLayout) {
  for (const auto& c : cases()) {
    for (bool text : {false, true}) {
      arrow::ArrayVector bk, pk;
      for (const auto& col : c.build) bk.push_back(text ? strings(col) : int64s(col));
      for (const auto& col : c.probe) pk.push_back(text ? strings(col) : int64s(col));
      for (bool nulls_equal : {false, true}) {
        JoinHashTable t(bk, nulls_equal);
        // Only integer keys without null matching are addressed directly.
        EXPECT_EQ(t.direct(), c.direct && !text && !nulls_equal) << c.name;
        for (bool first_only : {false, true}) {
          auto want = brute_force(c.build, c.probe, nulls_equal, first_only);
          for (size_t limit : {size_t{1}, size_t{2}, size_t{1000}}) {
            SCOPED_TRACE(fmt::format("{} text={} nulls_equal={} first_only={} limit={}", c.name, text, nulls_equal,
                                     first_only, limit));
            EXPECT_EQ(probe_all(t, pk, limit, first_only), want);
          }
        }
      }
    }
  }
}

// Text keys: builds whose texts all fit in 7 bytes compare words, others bytes; a
// probe text longer than every build text, or equal to one only in its first bytes,
// matches nothing, and the empty text only itself.
TEST(JoinHashTable, TextKeysMatchOnlyEqualTexts) {
  using Text = std::optional<std::string>;
  auto texts = [](const std::vector<Text>& v) {
    arrow::StringBuilder b;
    for (const auto& x : v) x ? b.append(*x) : b.append_null();
    return b.finish();
  };
  struct TextCase {
    const char* name;
    std::vector<Text> build, probe;
  };
  const std::string zero("ab\0", 3);
  const TextCase text_cases[] = {
      {"short", {"ORD", "DFW", "", "ORD", std::nullopt, "abcdefg"},
       {"ORD", "ORDX", "abcdefgh", "abcdefg", "", std::nullopt, "OR", "DFW", "abcdefghijk"}},
      {"embedded zero", {"ab", zero, "a"}, {zero, "ab", "a", std::string("a\0", 2), "ab\0\0"}},
      {"one long build text", {"ORD", "abcdefgh", "x"}, {"abcdefgh", "ORD", "abcdefg", "x", "abcdefghi"}},
  };
  for (const auto& c : text_cases) {
    for (bool nulls_equal : {false, true}) {
      SCOPED_TRACE(fmt::format("{} nulls_equal={}", c.name, nulls_equal));
      JoinHashTable t({texts(c.build)}, nulls_equal);
      std::vector<std::pair<int64_t, int64_t>> want;
      for (size_t j = 0; j < c.probe.size(); ++j)
        for (size_t i = 0; i < c.build.size(); ++i) {
          const auto &x = c.build[i], &y = c.probe[j];
          if (x && y ? *x == *y : !x && !y && nulls_equal) want.emplace_back(i, j);
        }
      EXPECT_EQ(probe_all(t, {texts(c.probe)}, 2, false), want);
    }
  }
}

// Probe keys of another integer type than the build's match by value.
TEST(JoinHashTable, ProbeKeysOfANarrowerTypeMatchByValue) {
  JoinHashTable t({int64s({-2, 3, 3, 1000})}, false);
  ASSERT_TRUE(t.direct());
  arrow::Int32Builder b;
  for (int32_t v : {3, -2, 4, 1000, -1}) b.append(v);
  std::vector<std::pair<int64_t, int64_t>> want = {{1, 0}, {2, 0}, {0, 1}, {3, 3}};
  EXPECT_EQ(probe_all(t, {b.finish()}, 1000, false), want);
}

// Probes with keys of every integer width and sign, without nulls (read as they
// are) and with one (packed first), match by value in a directly addressed table
// and a hashed one: negative keys and unsigned ones above the signed range find
// nothing.
template <class T>
arrow::ArrayPtr ints_of(const std::vector<int64_t>& values, bool null) {
  arrow::NumericBuilder<T> b;
  for (auto v : values) b.append(static_cast<T>(v));
  if (null) b.append_null();
  return b.finish();
}

TEST(JoinHashTable, ProbesOfEveryIntegerTypeMatchByValueInEitherLayout) {
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;
  const std::vector<int64_t> small = {255, 0, 7, 200, 5};
  const Pairs small_pairs = {{3, 0}, {0, 1}, {2, 3}, {1, 4}, {5, 4}};
  // A last key far from the others makes the table hashed.
  for (bool direct : {true, false}) {
    std::vector<Key> build = {0, 5, 200, 255, 3, 5};
    if (!direct) build.push_back(int64_t{1} << 40);
    JoinHashTable t({int64s(build)}, false);
    ASSERT_EQ(t.direct(), direct);
    for (bool null : {false, true}) {
      SCOPED_TRACE(fmt::format("direct={} null={}", direct, null));
      for (const auto& keys : {ints_of<uint8_t>(small, null), ints_of<uint16_t>(small, null),
                               ints_of<uint32_t>(small, null), ints_of<int16_t>(small, null)}) {
        SCOPED_TRACE(keys->type()->to_string());
        EXPECT_EQ(probe_all(t, {keys}, 1000, false), small_pairs);
        EXPECT_EQ(probe_all(t, {keys}, 1, false), small_pairs);
      }
      // 2^63 + 5 and 2^64 - 1 as unsigned, -1 and -128 as signed bytes.
      EXPECT_EQ(probe_all(t, {ints_of<uint64_t>({INT64_MIN + 5, 5, -1}, null)}, 1000, false), (Pairs{{1, 1}, {5, 1}}));
      EXPECT_EQ(probe_all(t, {ints_of<int8_t>({-1, 3, -128, 0}, null)}, 1000, false), (Pairs{{4, 1}, {0, 3}}));
    }
  }
}

// Runs the indices on three threads, each taking them from the top down, so that
// parts of a build run in another order than on one thread.
void on_threads(size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> left{n};
  auto work = [&] {
    for (size_t k; (k = left.fetch_sub(1)) > 0 && k <= n;) fn(k - 1);
  };
  std::thread a(work), b(work);
  work();
  a.join();
  b.join();
}

// Expected pairs of a probe, from a map of key to build rows.
std::vector<std::pair<int64_t, int64_t>> by_map(const std::vector<std::vector<Key>>& build,
                                                const std::vector<std::vector<Key>>& probe, bool nulls_equal,
                                                bool first_only) {
  std::map<std::vector<Key>, std::vector<int64_t>> rows;
  auto key = [](const std::vector<std::vector<Key>>& cols, size_t i, bool& has_null) {
    std::vector<Key> k;
    for (const auto& c : cols) {
      k.push_back(c[i]);
      has_null = has_null || !c[i];
    }
    return k;
  };
  for (size_t i = 0; i < build[0].size(); ++i) {
    bool has_null = false;
    auto k = key(build, i, has_null);
    if (!has_null || nulls_equal) rows[k].push_back(static_cast<int64_t>(i));
  }
  std::vector<std::pair<int64_t, int64_t>> out;
  for (size_t j = 0; j < probe[0].size(); ++j) {
    bool has_null = false;
    auto k = key(probe, j, has_null);
    if (has_null && !nulls_equal) continue;
    auto it = rows.find(k);
    if (it == rows.end()) continue;
    for (auto b : it->second) {
      out.emplace_back(b, static_cast<int64_t>(j));
      if (first_only) break;
    }
  }
  return out;
}

// Large build sides built by row ranges on several threads, whole or in chunks, and
// in chunks on one thread: every layout, with duplicate keys spread over the ranges
// and null keys, gives the pairs of a map with each probe row's build rows in row
// order.
TEST(JoinHashTable, ParallelBuildsMatchInEveryLayout) {
  struct Big {
    std::string name;
    int64_t rows, distinct, scale;
    bool two_columns, nulls, direct;
  };
  std::vector<Big> bigs = {
      {"dense", 200000, 50000, 1, false, true, true},
      {"dense unique", 150000, 150000, 3, false, false, true},
      {"sparse", 180000, 40000, 1000003, false, true, false},
      {"two columns", 160000, 30000, 7, true, true, false},
  };
  for (const auto& g : bigs) {
    std::vector<std::vector<Key>> build(g.two_columns ? 2 : 1), probe(build.size());
    uint64_t x = 88172645463325252ULL;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int64_t i = 0; i < g.rows; ++i) {
      auto k = static_cast<int64_t>(next() % static_cast<uint64_t>(g.distinct)) * g.scale;
      build[0].push_back(g.nulls && i % 97 == 5 ? Key{} : Key{k});
      if (g.two_columns) build[1].push_back(g.nulls && i % 89 == 3 ? Key{} : Key{k % 3});
    }
    for (int64_t i = 0; i < 20000; ++i) {
      auto k = static_cast<int64_t>(next() % static_cast<uint64_t>(g.distinct + 100)) * g.scale;
      probe[0].push_back(i % 101 == 7 ? Key{} : Key{k});
      if (g.two_columns) probe[1].push_back(i % 103 == 1 ? Key{} : Key{k % 3});
    }
    for (bool text : {false, true}) {
      if (text && g.name != "two columns" && g.name != "sparse") continue;
      arrow::ArrayVector bk, pk;
      for (const auto& col : build) bk.push_back(text ? strings(col) : int64s(col));
      for (const auto& col : probe) pk.push_back(text ? strings(col) : int64s(col));
      // The same rows in chunks of 1 to 70,000 rows (the largest cut into ranges).
      std::vector<arrow::ArrayVector> chunks;
      for (int64_t at = 0, i = 0; at < g.rows; ++i) {
        int64_t len = std::min<int64_t>(g.rows - at, std::vector<int64_t>{1, 700, 5000, 70000}[i % 4]);
        arrow::ArrayVector c;
        for (const auto& a : bk) c.push_back(a->slice(at, len));
        chunks.push_back(std::move(c));
        at += len;
      }
      for (bool nulls_equal : {false, true}) {
        const std::vector<std::pair<int64_t, int64_t>> want[2] = {by_map(build, probe, nulls_equal, false),
                                                                  by_map(build, probe, nulls_equal, true)};
        for (int form = 0; form < 3; ++form) {
          auto t = form == 0 ? JoinHashTable(bk, nulls_equal, on_threads)
                             : JoinHashTable(chunks, nulls_equal, form == 1 ? ParallelFor(on_threads) : ParallelFor());
          EXPECT_EQ(t.direct(), g.direct && !text && !nulls_equal) << g.name;
          for (bool first_only : {false, true}) {
            SCOPED_TRACE(fmt::format("{} text={} nulls_equal={} first_only={} form={}", g.name, text, nulls_equal,
                                     first_only, form));
            EXPECT_EQ(probe_all(t, pk, 4096, first_only), want[first_only]);
          }
        }
      }
    }
  }
}

// A failure in one part of a parallel build reaches the caller.
TEST(JoinHashTable, FailureOfAParallelBuildReachesTheCaller) {
  std::vector<Key> keys;
  for (int64_t i = 0; i < 100000; ++i) keys.push_back(i * 7919);
  ParallelFor failing = [](size_t n, const std::function<void(size_t)>& fn) {
    for (size_t i = 0; i < n; ++i) {
      if (i == n / 2) throw std::runtime_error("stopped");
      fn(i);
    }
  };
  EXPECT_THROW(JoinHashTable({int64s(keys)}, false, failing), std::runtime_error);
}

}  // namespace
}  // namespace engine::hashing
