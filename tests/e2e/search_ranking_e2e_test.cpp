// The search tools through the official MCP SDK client against the built server:
// hybrid_search and bm25_score rank as textbook BM25 computed here before and right
// after CREATE INDEX, recall_memory ranks the same way and filters by whole tags,
// and graph_rag_search keeps the nearest nodes and says how many it left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_output.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"
#include "support/bm25_textbook.h"

namespace search_e2e {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

std::string step(const char* tool, const std::string& arguments) {
  return fmt::format(R"({{"tool":"{}","arguments":{}}})", tool, arguments);
}
std::string sql_step(const std::string& statement) {
  return step("execute_sql", fmt::format(R"({{"query":{}}})", quoted(statement)));
}

// The answers of the steps, run in order by one server through the SDK client.
json::Array run_steps(const fs::path& dir, const std::vector<std::string>& steps) {
  std::string list;
  for (const auto& s : steps) list += (list.empty() ? "" : ",") + s;
  fs::path plan = dir / "plan.json";
  std::ofstream(plan) << fmt::format(R"({{"command":{},"args":["--warehouse",{}],"steps":[{}]}})",
                                     quoted(ZV_MCP_SERVER), quoted((dir / "wh").string()), list);
  auto out = e2e::command_output(
      fmt::format("node '{}/tests/e2e/sdk_steps.mjs' '{}' '{}'", ZV_SOURCE_DIR, ZV_SOURCE_DIR, plan.string()));
  EXPECT_EQ(out.status, 0) << out.text;
  json::Value answers = json::parse(out.text);
  EXPECT_EQ(answers.find("failure"), nullptr) << out.text;
  return answers.find("answers")->as_array();
}

std::string text_of(const json::Value& answer, std::size_t item = 0) {
  const json::Value* content = answer.find("content");
  if (!content || content->as_array().size() <= item) return "<no content item " + std::to_string(item) + ">";
  return content->as_array()[item].find("text")->as_string();
}

const std::vector<std::string> kDocs = {
    "awk counts the words and lines of a file", "file file file file file listing of a directory",
    "wc prints the number of words in each file", "the token lifetime of the API is one hour",
    "what is the name of the file system",       "grep searches a file for lines matching a pattern",
    "the the the is of of what",                 "API keys and token rotation for the service",
    "count words quickly",                       "copy a file to another file with cp",
};

// The document numbers of the rows (member `id`: a number, or a text "m<n>"), in
// answer order, with their scores under `score`.
std::vector<std::pair<std::size_t, double>> ranked(const std::string& text, const char* id, const char* score) {
  std::vector<std::pair<std::size_t, double>> out;
  const json::Value rows = json::parse(text);
  for (const auto& r : rows.as_array()) {
    const json::Value* i = r.find(id);
    std::size_t n = i->is_string() ? std::stoul(i->as_string().substr(1)) : static_cast<std::size_t>(i->as_uint());
    out.emplace_back(n, r.find(score)->as_double());
  }
  return out;
}

// The documents scoring above 0, best first, each with its score as expected.
void expect_ranking(const std::vector<std::pair<std::size_t, double>>& got, const std::vector<double>& expected,
                    const std::string& what) {
  SCOPED_TRACE(what);
  std::vector<std::pair<std::size_t, double>> want;
  for (std::size_t d = 0; d < expected.size(); ++d) {
    if (expected[d] > 0) want.emplace_back(d, expected[d]);
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].second, expected.at(got[i].first), 1e-4 * std::max(1.0, expected.at(got[i].first)))
        << "document " << got[i].first;
    if (i > 0) {
      EXPECT_GE(got[i - 1].second, got[i].second - 1e-5);
    }
  }
}

TEST(SearchRankingEndToEnd, EveryTextRoadRanksAsTextbookBm25) {
  auto dir = base::TempDir::create("search-e2e-");
  const std::string q1 = "count words in a file", q2 = "what is the token lifetime of the API";
  std::vector<std::string> steps;
  // Two ingest calls: two segments, no keyword index.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, kDocs.size()}}) {
    std::string records;
    for (std::size_t i = from; i < to; ++i) {
      records += fmt::format(R"({}{{"id":{},"content":{}}})", records.empty() ? "" : ",", i, quoted(kDocs[i]));
    }
    steps.push_back(step("ingest_records", fmt::format(R"({{"table_name":"scratch.docs","records":[{}]}})", records)));
  }
  const std::size_t first_search = steps.size();
  for (const auto& q : {q1, q2}) {
    steps.push_back(step("hybrid_search", fmt::format(R"({{"table":"docs","query_text":{},"top_k":20}})", quoted(q))));
  }
  steps.push_back(sql_step("CREATE INDEX ON scratch.docs (content) USING bm25"));
  const std::size_t first_sql = steps.size();
  for (const auto& q : {q1, q2}) {
    steps.push_back(sql_step(fmt::format(
        "SELECT id, bm25_score(content, '{}') AS s FROM scratch.docs WHERE bm25_score(content, '{}') > 0 "
        "ORDER BY s DESC",
        q, q)));
    steps.push_back(step("hybrid_search", fmt::format(R"({{"table":"docs","query_text":{},"top_k":20}})", quoted(q))));
  }
  // Memories, tagged; a tag with a comma is refused.
  const std::size_t first_memory = steps.size();
  for (std::size_t i = 0; i < kDocs.size(); ++i) {
    steps.push_back(step("store_memory", fmt::format(R"({{"key":"m{}","content":{},"tags":[{}]}})", i,
                                                     quoted(kDocs[i]), i % 2 ? R"("api","notes")" : R"("apis")")));
  }
  steps.push_back(step("store_memory", R"({"key":"x","content":"y","tags":["api,notes"]})"));
  steps.push_back(step("recall_memory", fmt::format(R"({{"query":{},"top_k":20}})", quoted(q2))));
  steps.push_back(step("recall_memory", fmt::format(R"({{"query":{},"top_k":20,"tag":"api"}})", quoted(q2))));
  // A star of stars: 0 -> 1..6, each -> three more.
  const std::size_t graph = steps.size();
  std::string edges;
  for (int j = 1; j <= 6; ++j) {
    edges += fmt::format("{}(0, {})", edges.empty() ? "" : ", ", j);
    for (int k = 0; k < 3; ++k) edges += fmt::format(", ({}, {})", j, 100 + 3 * j + k);
  }
  steps.push_back(sql_step("CREATE TABLE scratch.edges (src BIGINT, dst BIGINT)"));
  steps.push_back(sql_step("INSERT INTO scratch.edges VALUES " + edges));
  steps.push_back(step("graph_rag_search", R"({"table":"edges","seeds":[0],"hops":2,"top_k":8})"));

  auto answers = run_steps(dir.path(), steps);
  ASSERT_EQ(answers.size(), steps.size());
  // Without an index: the English analyzer (stop words dropped), a scan's statistics.
  expect_ranking(ranked(text_of(answers[first_search]), "id", "_bm25_score"),
                 test_support::bm25::scores(kDocs, q1, true), "no index: " + q1);
  expect_ranking(ranked(text_of(answers[first_search + 1]), "id", "_bm25_score"),
                 test_support::bm25::scores(kDocs, q2, true), "no index: " + q2);
  // Right after CREATE INDEX: the index's analyzer (stop words kept) and statistics,
  // in SQL and in hybrid_search alike.
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string& q = k == 0 ? q1 : q2;
    std::string lines = text_of(answers[first_sql + 2 * k]);
    std::string array = "[";
    for (char c : lines) array += c == '\n' ? ',' : c;
    if (array.back() == ',') array.pop_back();
    auto expected = test_support::bm25::scores(kDocs, q, false);
    expect_ranking(ranked(array + "]", "id", "s"), expected, "bm25_score after CREATE INDEX: " + q);
    expect_ranking(ranked(text_of(answers[first_sql + 2 * k + 1]), "id", "_bm25_score"), expected,
                   "hybrid_search with the index: " + q);
  }
  const std::size_t refused = first_memory + kDocs.size();
  EXPECT_NE(answers[refused].find("isError"), nullptr);
  EXPECT_EQ(text_of(answers[refused]),
            "store_memory: the tag 'api,notes' holds a comma; a tag may not (give each tag as its own element of "
            "'tags').");
  auto memories = test_support::bm25::scores(kDocs, q2, true);
  expect_ranking(ranked(text_of(answers[refused + 1]), "key", "_bm25_score"), memories, "recall_memory");
  // The tag "api": the odd memories only ("apis" is another tag), ranked by the
  // statistics of all memories.
  for (std::size_t d = 0; d < memories.size(); d += 2) memories[d] = 0;
  expect_ranking(ranked(text_of(answers[refused + 2]), "key", "_bm25_score"), memories, "recall_memory tag api");

  const json::Value nodes = json::parse(text_of(answers[graph + 2]));
  std::vector<std::int64_t> got;
  for (const auto& r : nodes.as_array()) {
    std::int64_t n = -1;
    EXPECT_TRUE(r.find("node")->get_int64(&n));
    got.push_back(n);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 103}));
  EXPECT_EQ(text_of(answers[graph + 2], 1),
            "top_k 8 kept the 8 nearest of 25 nodes (fewest hops first); 17 more were left out: raise top_k to see "
            "them.");
}

}  // namespace
}  // namespace search_e2e
