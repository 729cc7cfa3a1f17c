// The rankings of the search tools against textbook BM25 computed here and against
// SQLite FTS5's bm25(), on every road a text query takes: hybrid_search over a table
// without and with a keyword index, bm25_score in SQL right after CREATE INDEX,
// recall_memory; whole-tag filters; graph_rag_search keeping the nearest nodes.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "server_fixture.h"
#include "support/bm25_textbook.h"
#include "support/scoped_env.h"

namespace zirodovodora_mcp {
namespace {

using test_support::ScopedEnv;

// A text as a JSON string.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

// Common words (file, lines, words), rare ones (awk, lifetime, token) and stop words.
const std::vector<std::string> kCorpus = {
    "awk counts the words and lines of a file",
    "file file file file file listing of a directory",
    "wc prints the number of words in each file",
    "the token lifetime of the API is one hour",
    "what is the name of the file system",
    "grep searches a file for lines matching a pattern",
    "sort orders the lines of a text file",
    "the the the is of of what",
    "API keys and token rotation for the service",
    "count words quickly",
    "copy a file to another file with cp",
    "the lifetime of a process",
    "tar archives many files into one file",
    "sed edits a stream of text lines",
};

const std::vector<std::string> kQueries = {"count words in a file", "what is the token lifetime of the API",
                                           "lines", "file", "token lifetime", "words lines"};

class SearchRankingTest : public ServerTest {
 protected:
  // A tool's whole result.
  json::Value call_tool(std::string_view name, const json::Value& arguments) {
    json::Value params;
    params["name"] = std::string(name);
    params["arguments"] = arguments;
    return server_->handle_request("tools/call", params);
  }
  void sql(const std::string& statement) { sql_text(statement); }
  std::string sql_text(const std::string& statement) {
    return ok_text("execute_sql", fmt::format(R"({{"query":{}}})", quoted(statement)));
  }
};

std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The rows of `text` (a JSON array) as (document number, score), in answer order;
// `id` names the member holding the document number (an integer, or a text "m<n>").
std::vector<std::pair<std::size_t, double>> ranked(const std::string& text, const char* id, const char* score) {
  std::vector<std::pair<std::size_t, double>> out;
  json::Value rows = json::parse(text);
  EXPECT_TRUE(rows.is_array()) << text;
  if (!rows.is_array()) return out;
  for (const auto& r : rows.as_array()) {
    const json::Value* i = r.find(id);
    const json::Value* s = r.find(score);
    EXPECT_TRUE(i && s && s->is_number()) << text;
    if (!i || !s || !s->is_number()) continue;
    std::size_t n = i->is_string() ? std::stoul(i->as_string().substr(1)) : static_cast<std::size_t>(i->as_uint());
    out.emplace_back(n, s->as_double());
  }
  return out;
}

// The answer ranks as the expected scores do: each row's score is the expected one,
// scores fall, and every document left out scores no more than the last kept (ties
// may fall either way); as many rows as documents scoring above 0, up to `limit`.
void expect_ranking(const std::vector<std::pair<std::size_t, double>>& got, const std::vector<double>& expected,
                    std::size_t limit, const std::string& what) {
  SCOPED_TRACE(what);
  std::size_t positive = static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), [](double s) {
    return s > 0;
  }));
  ASSERT_EQ(got.size(), std::min(positive, limit));
  std::set<std::size_t> kept;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto [doc, score] = got[i];
    ASSERT_LT(doc, expected.size());
    kept.insert(doc);
    EXPECT_NEAR(score, expected[doc], 1e-4 * std::max(1.0, expected[doc])) << "document " << doc;
    if (i > 0) {
      EXPECT_GE(got[i - 1].second, score - 1e-5) << "document " << doc;
    }
  }
  if (got.empty()) return;
  for (std::size_t d = 0; d < expected.size(); ++d) {
    if (!kept.count(d)) {
      EXPECT_LE(expected[d], got.back().second + 1e-4) << "document " << d << " left out";
    }
  }
}

// Document number to FTS5 bm25() (negated: higher is better) for one MATCH term.
std::map<std::size_t, double> fts5_scores(const std::vector<std::string>& docs, const std::string& term) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(insert, 2, docs[i].c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  std::map<std::size_t, double> out;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ?", -1, &query, nullptr);
  sqlite3_bind_text(query, 1, term.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(query) == SQLITE_ROW) {
    out[static_cast<std::size_t>(sqlite3_column_int64(query, 0))] = -sqlite3_column_double(query, 1);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return out;
}

// One term's ranking agrees with FTS5's (whose idf has another form, so only the
// order within one term is compared; equal scores are not).
void expect_fts5_order(const std::vector<std::pair<std::size_t, double>>& got, const std::vector<std::string>& docs,
                       const std::string& term) {
  SCOPED_TRACE("FTS5 " + term);
  auto theirs = fts5_scores(docs, term);
  ASSERT_EQ(got.size(), theirs.size());
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_TRUE(theirs.count(got[i].first) && theirs.count(got[i - 1].first));
    if (std::fabs(got[i - 1].second - got[i].second) <= 1e-5) continue;
    EXPECT_GT(theirs.at(got[i - 1].first), theirs.at(got[i].first) - 1e-9)
        << "documents " << got[i - 1].first << " and " << got[i].first;
  }
}

std::string insert_rows(const std::string& table, std::size_t from, std::size_t to) {
  std::string values;
  for (std::size_t i = from; i < to; ++i) values += fmt::format("{}({}, {})", values.empty() ? "" : ", ", i, literal(kCorpus[i]));
  return fmt::format("INSERT INTO {} VALUES {}", table, values);
}

std::string hybrid(const std::string& table, const std::string& query, std::size_t top_k) {
  return fmt::format(R"({{"table":{},"query_text":{},"top_k":{}}})", quoted(table), quoted(query), top_k);
}

// Without an index the rows are scored with the statistics of a scan of the column,
// split by the English analyzer (stop words dropped); with one (its default analyzer
// keeps them) with the index's statistics, over several segments and after a
// delete, and the same in SQL right after CREATE INDEX.
TEST_F(SearchRankingTest, HybridSearchAndBm25ScoreRankAsTextbookBm25) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  sql("CREATE SCHEMA IF NOT EXISTS scratch");
  sql("CREATE TABLE scratch.plain (id BIGINT, content VARCHAR)");
  sql(insert_rows("scratch.plain", 0, 7));
  sql(insert_rows("scratch.plain", 7, kCorpus.size()));
  for (const auto& q : kQueries) {
    expect_ranking(ranked(ok_text("hybrid_search", hybrid("plain", q, 20)), "id", "_bm25_score"),
                   test_support::bm25::scores(kCorpus, q, true), 20, "no index: " + q);
  }
  expect_ranking(ranked(ok_text("hybrid_search", hybrid("plain", "file", 3)), "id", "_bm25_score"),
                 test_support::bm25::scores(kCorpus, "file", true), 3, "no index, top 3");

  // Three segments, each indexed as it is written.
  sql("CREATE TABLE scratch.indexed (id BIGINT, content VARCHAR)");
  sql("CREATE INDEX ON scratch.indexed (content) USING bm25");
  sql(insert_rows("scratch.indexed", 0, 5));
  sql(insert_rows("scratch.indexed", 5, 9));
  sql(insert_rows("scratch.indexed", 9, kCorpus.size()));
  for (const auto& q : kQueries) {
    auto got = ranked(ok_text("hybrid_search", hybrid("indexed", q, 20)), "id", "_bm25_score");
    expect_ranking(got, test_support::bm25::scores(kCorpus, q, false), 20, "index: " + q);
    if (q.find(' ') == std::string::npos) expect_fts5_order(got, kCorpus, q);
  }
  // A deleted row leaves the statistics.
  sql("DELETE FROM scratch.indexed WHERE id = 1");
  std::vector<std::string> left = kCorpus;
  left.erase(left.begin() + 1);
  for (const auto& q : {std::string("file"), std::string("count words in a file")}) {
    // The statistics of the 13 documents left.
    auto compact = test_support::bm25::scores(left, q, false);
    std::vector<double> expected(kCorpus.size(), 0.0);
    for (std::size_t d = 0; d < kCorpus.size(); ++d) expected[d] = d == 1 ? 0 : compact[d < 1 ? d : d - 1];
    expect_ranking(ranked(ok_text("hybrid_search", hybrid("indexed", q, 20)), "id", "_bm25_score"), expected, 20,
                   "after delete: " + q);
  }

  // Rows written before the index, in two segments; SQL scores right after CREATE INDEX.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 6}, {6, kCorpus.size()}}) {
    std::string records;
    for (std::size_t i = from; i < to; ++i) {
      records += fmt::format(R"({}{{"id":{},"content":{}}})", records.empty() ? "" : ",", i, quoted(kCorpus[i]));
    }
    ok_text("ingest_records", fmt::format(R"({{"table_name":"scratch.late","records":[{}]}})", records));
  }
  const std::string q = "what is the token lifetime of the API";
  auto scored = [&] {
    std::string text = sql_text(fmt::format(
        "SELECT id, bm25_score(content, {}) AS s FROM scratch.late ORDER BY s DESC, id LIMIT 20", literal(q)));
    std::string array = "[";
    for (char c : text) array += c == '\n' ? ',' : c;
    if (array.back() == ',') array.pop_back();
    std::vector<std::pair<std::size_t, double>> rows;
    for (auto& [doc, score] : ranked(array + "]", "id", "s")) {
      if (score > 0) rows.emplace_back(doc, score);
    }
    return rows;
  };
  expect_ranking(scored(), test_support::bm25::scores(kCorpus, q, true), 20, "SQL before the index");
  sql("CREATE INDEX ON scratch.late (content) USING bm25");
  expect_ranking(scored(), test_support::bm25::scores(kCorpus, q, false), 20, "SQL right after CREATE INDEX");
}

// A corpus large enough that the keyword search skips rows and blocks by their score
// bounds (terms of many thousand rows, a few of them rare, rows that score alike), in
// eight indexed segments, some rows deleted: the few best rows are textbook BM25's.
TEST_F(SearchRankingTest, TopRowsOfManySegmentsAreTextbookBm25) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  std::mt19937 rng(5);
  std::vector<std::string> docs;
  for (std::size_t d = 0; d < 2400; ++d) {
    if (d % 97 == 0) {
      docs.push_back("w0 w1 w150 w3");  // repeated: equal scores
      continue;
    }
    std::string text;
    const std::size_t words = 6 + rng() % 30;
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t rank = (rng() % 200) * (rng() % 200) / 200;  // skewed to the first words
      text += fmt::format("{}w{}", text.empty() ? "" : " ", rank);
    }
    docs.push_back(text);
  }
  sql("CREATE SCHEMA IF NOT EXISTS scratch");
  sql("CREATE TABLE scratch.large (id BIGINT, content VARCHAR)");
  sql("CREATE INDEX ON scratch.large (content) USING bm25");
  for (std::size_t from = 0; from < docs.size(); from += 300) {
    std::string values;
    for (std::size_t i = from; i < from + 300; ++i) {
      values += fmt::format("{}({}, {})", values.empty() ? "" : ", ", i, literal(docs[i]));
    }
    sql("INSERT INTO scratch.large VALUES " + values);
  }
  const std::vector<std::string> queries = {"w0 w150", "w1 w3 w190", "w0", "w2 w120", "w150"};
  for (const auto& q : queries) {
    for (std::size_t top : {std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
      expect_ranking(ranked(ok_text("hybrid_search", hybrid("large", q, top)), "id", "_bm25_score"),
                     test_support::bm25::scores(docs, q, false), top, fmt::format("{} top {}", q, top));
    }
  }
  // Deleted: every fifth row, and the best rows of the first query.
  sql("DELETE FROM scratch.large WHERE id % 5 = 0 OR id IN (0, 97, 194)");
  std::vector<std::string> left;
  std::vector<std::size_t> ids;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    if (d % 5 != 0 && d != 97 && d != 194) {
      left.push_back(docs[d]);
      ids.push_back(d);
    }
  }
  for (const auto& q : queries) {
    auto compact = test_support::bm25::scores(left, q, false);
    std::vector<double> expected(docs.size(), 0.0);
    for (std::size_t i = 0; i < ids.size(); ++i) expected[ids[i]] = compact[i];
    for (std::size_t top : {std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
      expect_ranking(ranked(ok_text("hybrid_search", hybrid("large", q, top)), "id", "_bm25_score"), expected, top,
                     fmt::format("after deletes: {} top {}", q, top));
    }
  }
}

// Memories are ranked with the statistics of the memory table (its index when it has
// one); a tag filter keeps memories carrying that whole tag; a tag holding a comma is
// refused.
TEST_F(SearchRankingTest, RecallMemoryRanksAsTextbookBm25AndMatchesWholeTags) {
  ScopedEnv url("ROZU_EMBEDDING_URL", std::nullopt);
  const std::vector<std::string> tag_sets[] = {{"a", "b"}, {"ab"}, {"a_c"}, {}};
  for (std::size_t i = 0; i < kCorpus.size(); ++i) {
    std::string tags;
    for (const auto& t : tag_sets[i % 4]) tags += (tags.empty() ? "" : ",") + quoted(t);
    ok_text("store_memory",
            fmt::format(R"({{"key":"m{}","content":{},"tags":[{}]}})", i, quoted(kCorpus[i]), tags));
  }
  EXPECT_EQ(error_text("store_memory", R"({"key":"x","content":"y","tags":["a,b"]})"),
            "store_memory: the tag 'a,b' holds a comma; a tag may not (give each tag as its own element of 'tags').");
  auto recall = [&](const std::string& query, const char* tag) {
    return ok_text("recall_memory", fmt::format(R"({{"query":{},"top_k":20{}}})", quoted(query),
                                                 tag ? ",\"tag\":" + quoted(tag) : std::string()));
  };
  for (const auto& q : kQueries) {
    expect_ranking(ranked(recall(q, nullptr), "key", "_bm25_score"), test_support::bm25::scores(kCorpus, q, true), 20,
                   "memories: " + q);
  }
  // The tag filter: whole tags only ("a" is not in "ab" nor in "a_c"; "_" and "%" are no wildcards).
  struct TagCase {
    const char* tag;
    std::size_t group;  // the tag set (i % 4) holding it; 4: none
  };
  for (const TagCase& c : {TagCase{"a", 0}, TagCase{"b", 0}, TagCase{"ab", 1}, TagCase{"a_c", 2}, TagCase{"a%", 4},
                           TagCase{"_", 4}}) {
    SCOPED_TRACE(c.tag);
    std::string text = recall("file lines words token the", c.tag);
    std::set<std::size_t> got;
    if (text.starts_with("[")) {
      for (auto [doc, score] : ranked(text, "key", "_bm25_score")) got.insert(doc);
    }
    std::set<std::size_t> expected;
    auto all = test_support::bm25::scores(kCorpus, "file lines words token the", true);
    for (std::size_t i = 0; i < kCorpus.size(); ++i) {
      if (i % 4 == c.group && all[i] > 0) expected.insert(i);
    }
    EXPECT_EQ(got, expected) << text;
  }
  EXPECT_EQ(error_text("recall_memory", R"({"query":"file","tag":"a,b"})"),
            "recall_memory: the tag 'a,b' holds a comma, which no tag holds (filter by one tag).");
  // The vector road filters by whole tags too.
  ok_text("store_memory", R"({"key":"v1","content":"near","tags":["ab"],"embedding":[1,0]})");
  ok_text("store_memory", R"({"key":"v2","content":"far","tags":["a"],"embedding":[0,1]})");
  auto near = json::parse(ok_text("recall_memory", R"({"query":"zzz","tag":"a","embedding":[1,0]})"));
  ASSERT_TRUE(near.is_array());
  ASSERT_EQ(near.as_array().size(), 1u);
  EXPECT_EQ(near.as_array()[0].find("key")->as_string(), "v2");

  // With an index on the memory table its statistics rank (its analyzer keeps stop words).
  sql("CREATE INDEX ON scratch.agent_memories (content) USING bm25");
  std::vector<std::string> docs = kCorpus;
  docs.push_back("near");
  docs.push_back("far");
  for (const auto& q : kQueries) {
    auto expected = test_support::bm25::scores(docs, q, false);
    expected.resize(kCorpus.size());  // the two vector memories hold no query word
    expect_ranking(ranked(recall(q, nullptr), "key", "_bm25_score"), expected, 20, "indexed memories: " + q);
  }
}

// top_k keeps the nearest nodes (fewest hops, then node id), and a cut answer says
// how many it left out.
TEST_F(SearchRankingTest, GraphTopKKeepsTheNearestAndSaysWhatItLeftOut) {
  sql("CREATE SCHEMA IF NOT EXISTS scratch");
  sql("CREATE TABLE scratch.g (src BIGINT, dst BIGINT)");
  // 100 -> 50..54 (one hop), each of those -> three nodes numbered below 15 (two hops).
  std::string values;
  for (int j = 0; j < 5; ++j) {
    values += fmt::format("{}(100, {})", values.empty() ? "" : ", ", 50 + j);
    for (int k = 0; k < 3; ++k) values += fmt::format(", ({}, {})", 50 + j, 3 * j + k);
  }
  sql("INSERT INTO scratch.g VALUES " + values);
  struct Case {
    const char* arguments;
    std::vector<std::int64_t> nodes;  // the answer's nodes, in order
    const char* note;                 // the second content item; "" for none
  };
  const Case cases[] = {
      {R"({"table":"g","seeds":[100],"hops":2,"top_k":7})", {100, 50, 51, 52, 53, 54, 0},
       "top_k 7 kept the 7 nearest of 21 nodes (fewest hops first); 14 more were left out: raise top_k to see them."},
      {R"({"table":"g","seeds":[100],"hops":2,"top_k":21})",
       {100, 50, 51, 52, 53, 54, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       ""},
      // The seeds' rows ranked together: both seeds (by id) before any one-hop node,
      // and the second seed's one-hop node 3 before the first seed's 50.
      {R"({"table":"g","seeds":[100,51],"hops":1,"top_k":3})", {51, 100, 3},
       "top_k 3 kept the 3 nearest of 10 nodes (fewest hops first); 7 more were left out: raise top_k to see them."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    json::Value r = call_tool("graph_rag_search", json::parse(c.arguments));
    ASSERT_EQ(r.find("isError"), nullptr);
    const auto& content = r.find("content")->as_array();
    std::vector<std::int64_t> nodes;
    const json::Value rows = json::parse(content[0].find("text")->as_string());
    for (const auto& row : rows.as_array()) {
      std::int64_t n = 0;
      ASSERT_TRUE(row.find("node")->get_int64(&n));
      nodes.push_back(n);
    }
    EXPECT_EQ(nodes, c.nodes);
    if (std::string(c.note).empty()) {
      EXPECT_EQ(content.size(), 1u);
    } else {
      ASSERT_EQ(content.size(), 2u);
      EXPECT_EQ(content[1].find("text")->as_string(), c.note);
    }
  }
  // A subgraph's edges: those leaving the nearer nodes first.
  json::Value r = call_tool("graph_rag_search", json::parse(R"({"table":"g","seeds":[100],"hops":2,"top_k":6,"mode":"subgraph"})"));
  const auto& content = r.find("content")->as_array();
  std::vector<std::int64_t> sources;
  const json::Value edges = json::parse(content[0].find("text")->as_string());
  for (const auto& row : edges.as_array()) {
    std::int64_t n = 0;
    ASSERT_TRUE(row.find("source")->get_int64(&n));
    sources.push_back(n);
  }
  EXPECT_EQ(sources, (std::vector<std::int64_t>{100, 100, 100, 100, 100, 50}));
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[1].find("text")->as_string(),
            "top_k 6 kept the 6 nearest of 20 edges (fewest hops first); 14 more were left out: raise top_k to see "
            "them.");
}

}  // namespace
}  // namespace zirodovodora_mcp
