// bm25_score over a database table gives one score per row wherever the call
// stands (select list, WHERE, ORDER BY, aggregate arguments, HAVING, subqueries,
// joins), with and without a keyword index: textbook BM25 over the column's texts,
// split at punctuation as the column's analyzer splits them. Over a text that is no
// table column it scores without corpus statistics.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/table/handle/mod.h"
#include "platform/arrow/array.h"
#include "platform/base/temp_dir.h"
#include "support/bm25_textbook.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = {
      "Unix-like systems run on comp.unix.aix and comp.unix.solaris servers.",
      "The shell is a program; the Unix shell reads commands.",
      "Windows, not unix: a different (kernel).",
      "unix unix UNIX, said the manual of the unix-based shell",
      "Nothing to see here: plain words only.",
      "A shell script (sh) is not a kernel module.",
      "comp.os.linux talks about the Linux kernel and shell tools",
      "Is it UNIX? Is it unix-ish? It is...unix.",
      "The quick brown fox jumps over the lazy dog",
      "kernel.org hosts kernel sources; the shell is bash",
  };
  return texts;
}

class Bm25Roads : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-bm25roads-");
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", dir_.path().string()};
  test_support::ScopedEnv partitions_{"ROZU_TARGET_PARTITIONS", "2"};
  sql::SqlSession s_ = [] {
    static std::atomic<int> counter{0};
    sql::SqlSession s;
    s.set_warehouse("memory://bm25roads-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    return s;
  }();

  void make_table(const std::string& name, bool indexed) {
    s_.sql("CREATE TABLE " + name + " (id BIGINT, content VARCHAR)");
    if (indexed) s_.sql("CREATE INDEX ON " + name + " (content) USING bm25");
    // Two segments, the second with a NULL text.
    std::string first, second;
    for (std::size_t i = 0; i < corpus().size(); ++i) {
      std::string row = "(" + std::to_string(i + 1) + ", '" + corpus()[i] + "')";
      std::string& into = i < 6 ? first : second;
      into += (into.empty() ? "" : ", ") + row;
    }
    s_.sql("INSERT INTO " + name + " VALUES " + first);
    s_.sql("INSERT INTO " + name + " VALUES " + second + ", (99, NULL)");
    auto t = sql::catalog_ddl::resolve_table(s_, name);
    for (int i = 0; i < 3000; ++i) {
      auto pending = t.pending_background_tasks();
      if (pending && *pending == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "background index work did not end";
  }

  // Rows of (id, value) with value a Float32, Float64 or null (-1).
  std::map<std::int64_t, double> id_values(const std::string& sql) {
    std::map<std::int64_t, double> out;
    for (const auto& b : s_.sql(sql).batches) {
      const auto& id = static_cast<const arrow::Int64Array&>(*b->column(0));
      for (std::int64_t i = 0; i < b->num_rows(); ++i)
        out[id.value(i)] = b->num_columns() > 1 ? number(*b->column(1), i) : 0;
    }
    return out;
  }
  std::vector<std::int64_t> ids(const std::string& sql) {
    std::vector<std::int64_t> out;
    for (const auto& b : s_.sql(sql).batches) {
      const auto& id = static_cast<const arrow::Int64Array&>(*b->column(0));
      for (std::int64_t i = 0; i < b->num_rows(); ++i) out.push_back(id.value(i));
    }
    return out;
  }
  double one(const std::string& sql) {
    auto batches = s_.sql(sql).batches;
    for (const auto& b : batches) {
      if (b->num_rows() > 0) return number(*b->column(0), 0);
    }
    ADD_FAILURE() << "no row: " << sql;
    return 0;
  }
  static double number(const arrow::Array& a, std::int64_t i) {
    if (a.is_null(i)) return -1;
    if (a.type_id() == arrow::Type::Float32) return static_cast<const arrow::Float32Array&>(a).value(i);
    if (a.type_id() == arrow::Type::Float64) return static_cast<const arrow::Float64Array&>(a).value(i);
    return static_cast<double>(static_cast<const arrow::Int64Array&>(a).value(i));
  }
};

TEST_F(Bm25Roads, EveryRoadScoresAsTextbookBm25) {
  for (const bool indexed : {false, true}) {
    const std::string t = indexed ? "indexed" : "plain";
    SCOPED_TRACE(t);
    make_table(t, indexed);
    for (const std::string query : {"unix", "unix shell", "Kernel, the shell!"}) {
      SCOPED_TRACE(query);
      // A keyword index splits with its own analyzer (stop words kept); a column
      // without one drops English stop words.
      // The NULL text counts in the collection as a document without tokens.
      auto documents = corpus();
      documents.push_back("");
      auto textbook = test_support::bm25::scores(documents, query, !indexed);
      textbook.pop_back();
      std::map<std::int64_t, double> want;
      std::set<std::int64_t> matching;
      double sum = 0, best = 0;
      for (std::size_t i = 0; i < textbook.size(); ++i) {
        want[static_cast<std::int64_t>(i + 1)] = textbook[i];
        if (textbook[i] > 0) matching.insert(static_cast<std::int64_t>(i + 1));
        sum += textbook[i];
        best = std::max(best, textbook[i]);
      }
      ASSERT_GE(matching.size(), 3u);
      const std::string call = "bm25_score(content, '" + query + "')";
      auto near = [](double got, double expected) {
        return std::abs(got - expected) <= 1e-4 * std::max(1.0, expected);
      };

      // Select list.
      auto selected = id_values("SELECT id, " + call + " FROM " + t);
      EXPECT_EQ(selected.size(), 11u);
      EXPECT_EQ(selected[99], -1);  // a NULL text scores NULL
      for (const auto& [id, score] : want) EXPECT_TRUE(near(selected[id], score)) << id << ": " << selected[id];
      // WHERE, above zero and above a cut between scores.
      std::vector<std::int64_t> kept = ids("SELECT id FROM " + t + " WHERE " + call + " > 0 ORDER BY id");
      EXPECT_EQ(std::set<std::int64_t>(kept.begin(), kept.end()), matching);
      const double cut = best * 0.6;
      std::set<std::int64_t> above;
      for (const auto& [id, score] : want) {
        if (score > cut) above.insert(id);
      }
      kept = ids("SELECT id FROM " + t + " WHERE " + call + " > " + std::to_string(cut));
      EXPECT_EQ(std::set<std::int64_t>(kept.begin(), kept.end()), above);
      // ORDER BY a score not selected.
      std::vector<std::pair<double, std::int64_t>> ranked;
      for (const auto& [id, score] : want) ranked.emplace_back(-score, id);
      std::sort(ranked.begin(), ranked.end());
      auto ordered = ids("SELECT id FROM " + t + " WHERE content IS NOT NULL ORDER BY " + call + " DESC, id LIMIT 3");
      ASSERT_EQ(ordered.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(want[ordered[i]], -ranked[i].first, 1e-9) << i;
      // Aggregate arguments, with and without a filter on other columns.
      EXPECT_TRUE(near(one("SELECT sum(" + call + ") FROM " + t), sum)) << one("SELECT sum(" + call + ") FROM " + t);
      EXPECT_TRUE(near(one("SELECT max(" + call + ") FROM " + t), best));
      EXPECT_TRUE(near(one("SELECT sum(" + call + ") FROM " + t + " WHERE id <= 5"),
                       want[1] + want[2] + want[3] + want[4] + want[5]));
      // HAVING, over a grouped text column and over an aggregate of scores.
      kept = ids("SELECT min(id) FROM " + t + " GROUP BY content HAVING " + call + " > 0");
      EXPECT_EQ(std::set<std::int64_t>(kept.begin(), kept.end()), matching);
      kept = ids("SELECT id FROM " + t + " GROUP BY id HAVING sum(" + call + ") > 0");
      EXPECT_EQ(std::set<std::int64_t>(kept.begin(), kept.end()), matching);
      // Subqueries over the table, a derived table and a join.
      EXPECT_TRUE(near(one("SELECT (SELECT max(" + call + ") FROM " + t + ")"), best));
      kept = ids("SELECT id FROM " + t + " WHERE id IN (SELECT id FROM " + t + " WHERE " + call + " > 0)");
      EXPECT_EQ(std::set<std::int64_t>(kept.begin(), kept.end()), matching);
      auto derived =
          id_values("SELECT k, " + call + " FROM (SELECT id AS k, content FROM " + t + " WHERE id < 50) AS d");
      ASSERT_EQ(derived.size(), 10u);
      for (const auto& [id, score] : want) EXPECT_TRUE(near(derived[id], score)) << id;
      auto joined = id_values("SELECT a.id, bm25_score(b.content, '" + query + "') FROM " + t + " a JOIN " + t +
                              " b ON a.id = b.id WHERE a.id < 50");
      ASSERT_EQ(joined.size(), 10u);
      for (const auto& [id, score] : want) EXPECT_TRUE(near(joined[id], score)) << id;
    }
  }
}

// A text that is no table column has no corpus: it is split by the English analyzer
// and each distinct query term found weighs tf * 2.2 / (tf + 1.2).
TEST_F(Bm25Roads, TextsOutsideTablesScoreTheTermFrequencyPart) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Unix-like systems run on comp.unix.aix", "unix"},
      {"unix unix UNIX, the unix-based shell", "unix shell the"},
      {"The cat sat on the mat", "the cat cat"},
      {"e-mail", "email"},
      {"", "unix"},
      {"unix", "?!"},
  };
  std::string values;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    values += (i ? ", (" : "(") + std::to_string(i) + ", '" + pairs[i].first + "', '" + pairs[i].second + "')";
  }
  auto got = id_values("SELECT i, bm25_score(d, q) FROM (VALUES " + values + ") AS v(i, d, q)");
  ASSERT_EQ(got.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto doc = test_support::bm25::tokens(pairs[i].first, true);
    auto terms = test_support::bm25::tokens(pairs[i].second, true);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    double want = 0;
    for (const auto& term : terms) {
      const double tf = static_cast<double>(std::count(doc.begin(), doc.end(), term));
      if (tf > 0) want += tf * 2.2 / (tf + 1.2);
    }
    EXPECT_NEAR(got[static_cast<std::int64_t>(i)], want, 1e-5) << pairs[i].first << " / " << pairs[i].second;
  }
  // A computed text over a table is no column of it: scored the same way.
  make_table("plain", false);
  auto computed = id_values("SELECT id, bm25_score(content || '', 'unix') FROM plain WHERE id = 4");
  EXPECT_NEAR(computed[4], 4 * 2.2 / 5.2, 1e-5);
}

}  // namespace

namespace {

// A write applies its condition to each data file's rows on their own: one that
// calls bm25_score is refused, and the table keeps every row.
TEST_F(Bm25Roads, WritesRefuseAConditionThatScores) {
  make_table("plain", false);
  for (const std::string statement : {"DELETE FROM plain WHERE bm25_score(content, 'unix') > 0.9",
                                      "UPDATE plain SET id = id + 100 WHERE bm25_score(content, 'unix') > 0.9"}) {
    std::string message;
    try {
      s_.sql(statement);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_NE(message.find("bm25_score is not supported in the condition of"), std::string::npos) << message;
    EXPECT_EQ(ids("SELECT id FROM plain").size(), 11u) << statement;
  }
  // By the keys a SELECT scored.
  std::string keys;
  for (auto id : ids("SELECT id FROM plain WHERE bm25_score(content, 'unix') > 0.9 ORDER BY id")) {
    keys += (keys.empty() ? "" : ", ") + std::to_string(id);
  }
  EXPECT_EQ(keys, "1, 4, 8");
  s_.sql("DELETE FROM plain WHERE id IN (" + keys + ")");
  EXPECT_EQ(ids("SELECT id FROM plain ORDER BY id"), (std::vector<std::int64_t>{2, 3, 5, 6, 7, 9, 10, 99}));
}

}  // namespace
