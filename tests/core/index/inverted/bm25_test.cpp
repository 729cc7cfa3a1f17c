// BM25 over a text index written by the index build and the segment finishing, read
// back through the shared index file reader: a worked example computed by hand, and
// the ranking of SQLite FTS5's bm25() on the same corpus.

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "core/index/analyzer/analyzer.h"
#include "core/index/inverted/text_index_fixture.h"
#include "core/index/build_inverted/build_inverted.h"
#include "core/index/inverted_file/inverted_file.h"
#include "core/puffin/puffin.h"
#include "core/segment/finish.h"
#include "core/segment/index_builder.h"
#include "platform/arrow/builder.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::index::inverted_file {
namespace {

using metadata::IndexAlgorithm;

struct TextIndex {
  std::shared_ptr<const InvertedIndex> index;
  DocLengths lengths;
};

// Indexes `docs` (row i = document i) under the analyzer, in batches of `batch`
// rows, finishes the segment and reads its text index and document lengths back.
TextIndex build_text_index(const std::vector<std::string>& docs, const std::string& analyzer, std::size_t batch) {
  auto finished = text_index_fixture::finish_documents(docs, analyzer, batch);
  TextIndex out;
  out.index = InvertedIndex::parse(finished.index);
  if (!finished.lengths.empty()) out.lengths = parse_doc_lengths(finished.lengths);
  return out;
}

std::vector<std::string> terms(const TextIndex& t, const std::string& query) {
  return analyzer::find_analyzer(*t.index->analyzer())->tokenize(query);
}

TEST(Bm25Test, WorkedExample) {
  const std::vector<std::string> docs = {"The quick brown fox", "the lazy dog", "Quick, quick fox jumps", "dog"};
  auto t = build_text_index(docs, "standard", 4);
  ASSERT_EQ(t.index->analyzer(), "standard");
  EXPECT_EQ(t.lengths, (DocLengths{{0, 4}, {1, 3}, {2, 4}, {3, 1}}));
  auto quick = t.index->postings("quick");
  ASSERT_EQ(quick.size(), 2u);
  EXPECT_EQ(quick[0].row, 0u);
  EXPECT_EQ(quick[0].frequency, 1u);
  EXPECT_EQ(quick[1].row, 2u);
  EXPECT_EQ(quick[1].frequency, 2u);

  // N = 4, avgdl = 12 / 4 = 3; "quick" and "fox" each occur in 2 documents:
  // idf = ln(1 + (4 - 2 + 0.5) / (2 + 0.5)) = ln 2.
  // Rows 0 and 2 have 4 tokens: length factor 1 - 0.75 + 0.75 * 4 / 3 = 1.25.
  // tf 1: 1 * 2.2 / (1 + 1.2 * 1.25) = 0.88; tf 2: 2 * 2.2 / (2 + 1.5) = 4.4 / 3.5.
  const double idf = std::log(2.0);
  auto scores = bm25_scores(*t.index, t.lengths, terms(t, "quick fox"), Bm25Params{1.2f, 0.75f, 4});
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].first, 0u);
  EXPECT_NEAR(scores[0].second, idf * (0.88 + 0.88), 1e-5);
  EXPECT_EQ(scores[1].first, 2u);
  EXPECT_NEAR(scores[1].second, idf * (4.4 / 3.5 + 0.88), 1e-5);

  // "dog": df 2; row 3 (1 token, factor 0.5) outranks row 1 (3 tokens, factor 1).
  scores = bm25_scores(*t.index, t.lengths, {"dog"}, Bm25Params{1.2f, 0.75f, 4});
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_NEAR(scores[0].second, idf * 2.2 / (1 + 1.2 * 1.0), 1e-5);  // row 1
  EXPECT_NEAR(scores[1].second, idf * 2.2 / (1 + 1.2 * 0.5), 1e-5);  // row 3
  EXPECT_TRUE(bm25_scores(*t.index, t.lengths, {"cat"}, Bm25Params{}).empty());
}

// The text index of a segment whose rows arrive in several batches equals the index
// of one batch of all rows.
TEST(Bm25Test, BatchesGiveTheSameTextIndexAsOneBuild) {
  const std::vector<std::string> docs = {"a b a", "", "b c", "The a", "c c c d", "d", "a"};
  auto whole = build_text_index(docs, "analyzer:english", docs.size());
  auto batched = build_text_index(docs, "analyzer:english", 3);
  EXPECT_EQ(batched.lengths, whole.lengths);
  ASSERT_EQ(batched.index->key_count(), whole.index->key_count());
  for (const char* term : {"a", "b", "c", "d", "the"}) {
    auto x = whole.index->postings(term), y = batched.index->postings(term);
    ASSERT_EQ(x.size(), y.size()) << term;
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].row, y[i].row) << term;
      EXPECT_EQ(x[i].frequency, y[i].frequency) << term;
    }
  }
  EXPECT_TRUE(whole.index->postings("the").empty());
  EXPECT_EQ(whole.index->postings("c")[1].frequency, 3u);
}

// A deterministic corpus whose words occur with very different frequencies.
std::vector<std::string> corpus(int n) {
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                          "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  std::vector<std::string> docs;
  std::uint32_t state = 12345;
  for (int i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    int length = 3 + static_cast<int>((state >> 16) % 14);
    std::string doc;
    for (int k = 0; k < length; ++k) {
      state = state * 1103515245u + 12345u;
      // Skewed choice: low word numbers are common, high ones rare.
      auto r = (state >> 16) % 1000;
      std::size_t w = r < 300 ? 0 : r < 500 ? 1 : r < 640 ? 2 : r < 740 ? 3 : 4 + (r % 8);
      if (!doc.empty()) doc += (k % 3 == 0) ? ", " : " ";
      doc += k % 5 == 0 ? std::string(1, static_cast<char>(std::toupper(words[w][0]))) + words[w].substr(1) : words[w];
    }
    docs.push_back(doc);
  }
  return docs;
}

// Row (0-based) to FTS5 bm25() (negated: higher is better) for a MATCH expression.
std::map<std::uint32_t, double> fts5_scores(const std::vector<std::string>& docs, const std::string& match) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  };
  exec("CREATE VIRTUAL TABLE t USING fts5(body)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(insert, 2, docs[i].c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  std::map<std::uint32_t, double> out;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ?", -1, &query, nullptr);
  sqlite3_bind_text(query, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(query) == SQLITE_ROW) {
    out[static_cast<std::uint32_t>(sqlite3_column_int64(query, 0))] = -sqlite3_column_double(query, 1);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return out;
}

// Whether two scorings rank every pair of rows alike (pairs whose scores are equal
// up to rounding in either scoring are not compared).
void expect_same_ranking(const std::map<std::uint32_t, float>& ours, const std::map<std::uint32_t, double>& theirs,
                         const std::string& query) {
  ASSERT_EQ(ours.size(), theirs.size()) << query;
  for (const auto& [row, score] : ours) ASSERT_TRUE(theirs.count(row)) << query << " row " << row;
  for (const auto& [a, sa] : ours) {
    for (const auto& [b, sb] : ours) {
      double ta = theirs.at(a), tb = theirs.at(b);
      if (std::fabs(sa - sb) <= 1e-4f * std::max(sa, sb) || std::fabs(ta - tb) <= 1e-9 * std::max(ta, tb)) continue;
      EXPECT_EQ(sa > sb, ta > tb) << query << ": rows " << a << " and " << b;
    }
  }
}

TEST(Bm25Test, RanksLikeSqliteFts5) {
  const auto docs = corpus(300);
  // Built in uneven batches: positions are segment rows across batches.
  auto t = build_text_index(docs, "standard", 70);
  Bm25Params params{1.2f, 0.75f, docs.size()};
  // Single terms of every frequency, and pairs of rare terms, whose idf (ours and
  // FTS5's differ in form) weigh alike.
  std::vector<std::pair<std::vector<std::string>, std::string>> queries = {
      {{"alpha"}, "alpha"}, {{"bravo"}, "bravo"}, {{"delta"}, "delta"}, {{"golf"}, "golf"}, {{"lima"}, "lima"},
  };
  const std::vector<std::string> rare = {"echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima"};
  for (std::size_t i = 0; i < rare.size(); ++i) {
    for (std::size_t j = i + 1; j < rare.size(); ++j) {
      if (t.index->postings(rare[i]).size() == t.index->postings(rare[j]).size()) {
        queries.push_back({{rare[i], rare[j]}, rare[i] + " OR " + rare[j]});
      }
    }
  }
  ASSERT_GT(queries.size(), 5u) << "the corpus has no two rare words of equal document frequency";
  for (const auto& [query_terms, match] : queries) {
    auto scores = bm25_scores(*t.index, t.lengths, query_terms, params);
    std::map<std::uint32_t, float> ours(scores.begin(), scores.end());
    ASSERT_FALSE(ours.empty()) << match;
    expect_same_ranking(ours, fts5_scores(docs, match), match);
  }
}

}  // namespace
}  // namespace vedirivire::core::index::inverted_file
