// The server's memory bounds through the official MCP SDK client: queries that build
// or keep large values under a small engine memory limit fail with "Resources
// exhausted" (or answer) while the process's peak resident set stays near the limit,
// and the server answers the next call; settings that would widen a query are
// refused; a result past ROZU_MAX_RESULT_MB stops with "Result too large"; an
// export does not hold the file it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_output.h"
#include "sdk_plan.h"
#include "platform/base/sha256.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;

// Under AddressSanitizer the resident set also holds the sanitizer's shadow memory,
// the red zones around each block and a quarantine of freed blocks (256 MB by
// default): it says nothing about what the server itself keeps, so those builds check
// the answers but not the peak.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kPeakNotChecked =
    "the answers were checked; the peak resident set was not: AddressSanitizer's shadow memory and quarantine "
    "of freed blocks count in it";

// The engine's memory limit of these runs, and what the process may hold beyond it:
// the program, its caches and thread stacks, and values under construction below a
// MiB each (the README's figure).
constexpr double kLimitMb = 256;
constexpr double kOverLimitMb = 192;

// Runs the steps through the SDK client (tests/e2e/sdk_steps.mjs) against one server
// process with the environment `env`, and gives the answers in order.
json::Array run_steps(const fs::path& dir, const std::vector<json::Value>& steps, json::Object env) {
  json::Value plan;
  plan["command"] = ZV_MCP_SERVER;
  plan["args"] = json::Value(json::Array{json::Value("--warehouse"), json::Value((dir / "wh").string())});
  plan["env"] = json::Value(std::move(env));
  plan["steps"] = json::Value(json::Array(steps.begin(), steps.end()));
  fs::path plan_path = dir / "plan.json";
  json::Value answers = e2e::run_sdk_plan(plan_path, plan);
  return answers.find("answers")->as_array();
}

json::Value sql(const std::string& query) {
  json::Value step;
  step["tool"] = "execute_sql";
  step["arguments"] = json::Value(json::Object{{"query", json::Value(query)}});
  return step;
}

json::Value peak() { return json::Value(json::Object{{"peakRss", json::Value(true)}}); }

double peak_mb(const json::Value& answer) { return answer.find("peakKb")->as_double() / 1024.0; }

std::pair<std::string, bool> text_of(const json::Value& answer) {
  if (const json::Value* pe = answer.find("protocolError")) return {json::to_compact(*pe), true};
  const json::Value* flag = answer.find("isError");
  return {answer.find("content")->as_array()[0].find("text")->as_string(), flag != nullptr && flag->as_bool()};
}

json::Object limited(double result_mb = 8) {
  return json::Object{{"ROZU_DATAFUSION_MEMORY_GB", json::Value(fmt::format("{}", kLimitMb / 1024))},
                      {"ROZU_MAX_RESULT_MB", json::Value(fmt::format("{}", result_mb))}};
}

// Runs each query in a process of its own (so each peak is its own) under the limit:
// it fails with the engine's error (or answers), the peak stays within the limit and
// a constant, and the server answers the next query.
void each_within_the_limit(const std::vector<std::string>& queries) {
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto dir = base::TempDir::create("mcp-limits-");
    json::Array answers = run_steps(dir.path(), {sql(q), peak(), sql("SELECT 41 + 1 AS n")}, limited());
    ASSERT_EQ(answers.size(), 3u);
    auto [text, failed] = text_of(answers[0]);
    if (failed) {
      EXPECT_TRUE(text.starts_with("Error executing SQL: Resources exhausted")) << text;
      EXPECT_NE(text.find("(ROZU_DATAFUSION_MEMORY_GB)"), std::string::npos) << text;
    }
    if (!kSanitized) {
      EXPECT_LT(peak_mb(answers[1]), kLimitMb + kOverLimitMb);
    }
    EXPECT_EQ(text_of(answers[2]), std::make_pair(std::string("{\"n\":42}\n"), false));
  }
}

// Each query keeps or builds far more than the limit in values of a MiB and more: it
// fails with the engine's error (or answers), the peak stays within the limit and a
// constant, and the server answers the next query. Each runs in a process of its own,
// so each peak is its own.
TEST(ResourceLimits, QueriesOfLargeValuesStayWithinTheMemoryLimit) {
  const std::vector<std::string> queries = {
      // One value larger than the limit, built by one call.
      "SELECT length(repeat('x', 1000000000))",
      // A gigabyte of 1 MB strings to max(), to an ORDER BY, to array_agg.
      "SELECT length(max(repeat('x', 1000000))) FROM generate_series(1, 1000) g",
      "SELECT length(s) FROM (SELECT repeat('x', 1000000) || generate_series AS s FROM generate_series(1, 1000) "
      "ORDER BY s) t LIMIT 1",
      "SELECT length(array_agg(repeat('x', 100000000))[1]) FROM generate_series(1, 4) g",
      // A string doubled at each step of a recursive query.
      "WITH RECURSIVE r(n, s) AS (SELECT 1, 'xxxxxxxxxxxxxxxx' UNION ALL SELECT n + 1, s || s FROM r WHERE n < 27) "
      "SELECT max(length(s)) FROM r",
      // Fifty million distinct numbers.
      "SELECT count(DISTINCT generate_series) FROM generate_series(1, 50000000)",
  };
  each_within_the_limit(queries);
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// Values that expressions build grow past the limit within one call: each fails with
// the engine's error (or answers) within the bound, and the server answers the next
// query. Before, the growing value was held outside the limit (a scratch string, a
// replacement's output, the keys of a UNION, the built left side of an operator), and
// the peak passed the bound.
TEST(ResourceLimits, ValuesBuiltByExpressionsStayWithinTheMemoryLimit) {
  const std::vector<std::string> queries = {
      // Each replacement multiplies the text by a hundred: 1 GB at the second.
      "SELECT length(replace(replace(repeat('ab', 100000), 'a', repeat('a', 100)), 'a', repeat('a', 100))) AS n",
      "SELECT length(regexp_replace(regexp_replace(repeat('ab', 100000), 'a', repeat('a', 100), 'g'), 'a', "
      "repeat('a', 100), 'g')) AS n",
      // Over a row (not folded in planning, where each constant is one more copy).
      "SELECT length(lpad('x', 250000000 + g, 'ab')) AS n FROM generate_series(0, 0) AS t(g)",
      "SELECT length(concat(repeat('x', 150000000 + g), repeat('y', 150000000 + g))) AS n FROM "
      "generate_series(0, 0) AS t(g)",
      // Strings doubled at each step of recursive queries, one with UNION's keys.
      "WITH RECURSIVE r(n, s) AS (SELECT 1, 'xxxxxxxxxxxxxxxx' UNION ALL SELECT n + 1, concat(s, s) FROM r WHERE n < 27) "
      "SELECT max(length(s)) AS m FROM r",
      "WITH RECURSIVE r(n, s) AS (SELECT 1, 'xxxxxxxxxxxxxxxx' UNION SELECT n + 1, s || s FROM r WHERE n < 27) "
      "SELECT max(length(s)) AS m FROM r",
      // A chain of || whose left part, itself built, is held while the next piece is
      // joined to it: before, only the piece being built counted, and the peak passed
      // the bound by the held part.
      "WITH RECURSIVE r(n, j) AS (SELECT 1, '[]' UNION ALL SELECT n + 1, '[' || j || ',' || j || ']' FROM r WHERE "
      "n < 40) SELECT length(max(j)) FROM r",
  };
  each_within_the_limit(queries);
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// A string constant of 238 MiB (under the 256 MiB limit) answers, and one past the
// limit fails with the engine's error, each within the bound. Before, constant
// folding held the fitting one four times outside the limit (the evaluated column,
// the folded literal, the plan's copy and a one-row column): a peak near 1 GB.
TEST(ResourceLimits, ALargeConstantIsHeldOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT length(repeat('x', 250000000)) AS n", "{\"n\":250000000}\n"},
      {"SELECT length(repeat('x', 100000000) || repeat('y', 100000000)) AS n", "{\"n\":200000000}\n"},
      {"SELECT length(repeat('x', 300000000)) AS n", "Error executing SQL: Resources exhausted"},
  };
  for (const auto& [q, expected] : cases) {
    SCOPED_TRACE(q);
    auto dir = base::TempDir::create("mcp-limits-");
    json::Array answers = run_steps(dir.path(), {sql(q), peak(), sql("SELECT 41 + 1 AS n")}, limited());
    ASSERT_EQ(answers.size(), 3u);
    auto [text, failed] = text_of(answers[0]);
    EXPECT_TRUE(text.starts_with(expected)) << text;
    EXPECT_EQ(failed, expected.starts_with("Error")) << text;
    if (failed) {
      EXPECT_NE(text.find("(ROZU_DATAFUSION_MEMORY_GB)"), std::string::npos) << text;
    }
    if (!kSanitized) {
      EXPECT_LT(peak_mb(answers[1]), kLimitMb + kOverLimitMb);
    }
    EXPECT_EQ(text_of(answers[2]), std::make_pair(std::string("{\"n\":42}\n"), false));
  }
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// A statement of five million nested parentheses (10 MB of text) is refused with the
// parser's nesting error, the peak staying within the limit and a constant, and the
// next query is answered. Before, the whole text was read into tokens first (about
// 100 bytes each): a peak of 2 GB before the same error.
TEST(ResourceLimits, DeeplyNestedTextIsRefusedWithinTheMemoryLimit) {
  const std::size_t depth = 5000000;
  auto dir = base::TempDir::create("mcp-limits-");
  std::string nested = "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')') + " AS n";
  json::Array answers = run_steps(dir.path(), {sql(nested), peak(), sql("SELECT 41 + 1 AS n")}, limited());
  ASSERT_EQ(answers.size(), 3u);
  auto [text, failed] = text_of(answers[0]);
  EXPECT_TRUE(failed);
  EXPECT_NE(text.find("recursion limit exceeded: the statement nests more than 1000 levels deep"), std::string::npos)
      << text.substr(0, 400);
  if (!kSanitized) {
    EXPECT_LT(peak_mb(answers[1]), kLimitMb + kOverLimitMb);
  }
  EXPECT_EQ(text_of(answers[2]), std::make_pair(std::string("{\"n\":42}\n"), false));
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// A list of a million numbers after IN (6.9 MB of text) under a 0.5 GiB limit
// answers the right count within that limit and the same constant, and the next
// query is answered. Before, each item was a token, a tree node and a planned
// expression of several hundred bytes each: a peak of 1.6 GB.
TEST(ResourceLimits, AMillionItemInListAnswersWithinTheMemoryLimit) {
  const double limit_mb = 512;
  auto dir = base::TempDir::create("mcp-limits-");
  std::string items;
  items.reserve(7000000);
  for (int i = 0; i < 1000000; ++i) fmt::format_to(std::back_inserter(items), "{}{}", i == 0 ? "" : ", ", i * 2);
  json::Object env = limited();
  env["ROZU_DATAFUSION_MEMORY_GB"] = json::Value("0.5");
  json::Array answers = run_steps(
      dir.path(),
      {sql("CREATE SCHEMA IF NOT EXISTS scratch"),
       sql("CREATE TABLE scratch.t AS SELECT generate_series AS id FROM generate_series(0, 2999999)"),
       sql("SELECT count(*) AS c FROM scratch.t WHERE id IN (" + items + ")"),
       sql("SELECT count(*) AS c FROM scratch.t WHERE id NOT IN (" + items + ")"), peak(),
       sql("SELECT 41 + 1 AS n")},
      env);
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(text_of(answers[2]), std::make_pair(std::string("{\"c\":1000000}\n"), false));
  EXPECT_EQ(text_of(answers[3]), std::make_pair(std::string("{\"c\":2000000}\n"), false));
  if (!kSanitized) {
    EXPECT_LT(peak_mb(answers[4]), limit_mb + kOverLimitMb);
  }
  EXPECT_EQ(text_of(answers[5]), std::make_pair(std::string("{\"n\":42}\n"), false));
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// Long statement texts under a 0.5 GiB limit, each in a process of its own over a
// table of 100,000 rows: a VALUES list of 300,000 rows, a chain of 200,000 ANDs,
// `= ANY` of a million numbers, IN of a million decimals and of a million mixed
// numbers and strings. Each answers its count (the lists held packed: ANY's and the
// decimals) or fails with "Resources exhausted", the peak within the limit, a quarter
// of it and the constant, and the next query is answered. Before, each token, tree node and planned expression was held outside
// the limit: peaks of 1.2 to 2.3 GB (3.2 GB and more at a million rows or terms).
TEST(ResourceLimits, LongStatementTextsStayWithinTheMemoryLimit) {
  const double limit_mb = 512;
  auto list = [](int n, auto item) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ", ";
      item(s, i);
    }
    return s;
  };
  std::string values = list(300000, [](std::string& s, int i) { fmt::format_to(std::back_inserter(s), "({}, 'v{}')", i, i); });
  std::string ands;
  for (int i = 0; i < 200000; ++i) ands += i == 0 ? "id >= 0" : " AND id >= 0";
  std::string numbers = list(1000000, [](std::string& s, int i) { fmt::format_to(std::back_inserter(s), "{}", i); });
  std::string decimals = list(1000000, [](std::string& s, int i) { fmt::format_to(std::back_inserter(s), "{}.5", i); });
  std::string mixed = list(1000000, [](std::string& s, int i) {
    if (i % 2 == 0) {
      fmt::format_to(std::back_inserter(s), "'{}'", i);
    } else {
      fmt::format_to(std::back_inserter(s), "{}", i);
    }
  });
  struct C {
    std::string sql;
    std::string expected;
    bool answers;  // held packed: it answers rather than fails
  };
  const std::vector<C> cases = {
      {"SELECT count(*) AS c, sum(x) AS s FROM (VALUES " + values + ") q(x, y)", "{\"c\":300000,\"s\":44999850000}\n",
       false},
      {"SELECT count(*) AS c FROM scratch.t WHERE " + ands, "{\"c\":100000}\n", false},
      {"SELECT count(*) AS c FROM scratch.t WHERE id = ANY([" + numbers + "])", "{\"c\":100000}\n", true},
      {"SELECT count(*) AS c FROM scratch.t WHERE v IN (" + decimals + ")", "{\"c\":100000}\n", true},
      {"SELECT count(*) AS c FROM scratch.t WHERE CAST(id AS VARCHAR) IN (" + mixed + ")", "{\"c\":100000}\n", false},
  };
  json::Object env = limited();
  env["ROZU_DATAFUSION_MEMORY_GB"] = json::Value("0.5");
  for (const auto& [q, expected, answers_it] : cases) {
    SCOPED_TRACE(q.substr(0, 80));
    auto dir = base::TempDir::create("mcp-limits-");
    json::Array answers = run_steps(
        dir.path(),
        {sql("CREATE SCHEMA IF NOT EXISTS scratch"),
         sql("CREATE TABLE scratch.t AS SELECT generate_series AS id, generate_series + 0.5 AS v FROM "
             "generate_series(0, 99999)"),
         sql(q), peak(), sql("SELECT 41 + 1 AS n")},
        env);
    ASSERT_EQ(answers.size(), 5u);
    auto [text, failed] = text_of(answers[2]);
    EXPECT_TRUE(!answers_it || !failed) << text;
    if (failed) {
      EXPECT_TRUE(text.starts_with("Error executing SQL: Resources exhausted")) << text;
      EXPECT_NE(text.find("(ROZU_DATAFUSION_MEMORY_GB)"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
    if (!kSanitized) {
      EXPECT_LT(peak_mb(answers[3]), limit_mb * 1.25 + kOverLimitMb);
    }
    EXPECT_EQ(text_of(answers[4]), std::make_pair(std::string("{\"n\":42}\n"), false));
  }
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// A recursive query that fans out until the memory limit (or the time limit) stops
// it, then a count of 100 million distinct texts that fails at the limit, under a
// 0.5 GiB limit: the second query's peak stays within the limit, a quarter of it and
// the constant, as it does alone (583 MB). Before, what the first query freed stayed
// in malloc's arenas beside what the second took anew: a peak of 993 MB.
TEST(ResourceLimits, AStoppedQueryLeavesNoMemoryToTheNext) {
  const double limit_mb = 512;
  json::Object env = limited();
  env["ROZU_DATAFUSION_MEMORY_GB"] = json::Value("0.5");
  env["ROZU_QUERY_TIMEOUT_SECS"] = json::Value("5");
  auto dir = base::TempDir::create("mcp-limits-");
  json::Array answers = run_steps(
      dir.path(),
      {sql("WITH RECURSIVE r(n, s) AS (SELECT 1, 'x' UNION ALL SELECT n + 1, s || 'y' FROM r, generate_series(1, 3) "
           "WHERE n < 100) SELECT count(*) FROM r"),
       sql("SELECT count(DISTINCT repeat(CAST(x AS VARCHAR), 50)) AS c FROM generate_series(1, 100000000) g(x)"),
       peak(), sql("SELECT 41 + 1 AS n")},
      env);
  ASSERT_EQ(answers.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto [text, failed] = text_of(answers[i]);
    EXPECT_TRUE(failed) << text;
    EXPECT_TRUE(text.starts_with("Error executing SQL: Resources exhausted") || text.find("time limit") != std::string::npos) << text;
  }
  if (!kSanitized) {
    EXPECT_LT(peak_mb(answers[2]), limit_mb * 1.25 + kOverLimitMb);
  }
  EXPECT_EQ(text_of(answers[3]), std::make_pair(std::string("{\"n\":42}\n"), false));
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// A replacement whose search alone would run for minutes (a long pattern that nearly
// matches at every place) stops at the 1 s call limit: the client, which gives up
// after 30 s, gets the limit's error, and the next query is answered.
TEST(ResourceLimits, AReplacementStopsAtTheCallTimeLimit) {
  auto dir = base::TempDir::create("mcp-limits-");
  json::Value slow = sql("SELECT length(replace(repeat('a', 100000000), repeat('a', 100000) || 'b', 'x')) AS n");
  slow["timeout"] = 30000;
  json::Object env = limited();
  env["ROZU_QUERY_TIMEOUT_SECS"] = json::Value("1");
  json::Array answers = run_steps(dir.path(), {slow, sql("SELECT 41 + 1 AS n")}, env);
  ASSERT_EQ(answers.size(), 2u);
  auto [text, failed] = text_of(answers[0]);
  EXPECT_TRUE(failed);
  EXPECT_NE(text.find("time limit of 1 s"), std::string::npos) << text;
  EXPECT_EQ(text_of(answers[1]), std::make_pair(std::string("{\"n\":42}\n"), false));
}

// x = ANY (list) over a constant list is the IN list of its items, and x <> ALL
// (list) the NOT IN list: the same answers, NULLs included, and a list of thousands
// of items over 200,000 rows is one lookup per row (before, every row was compared
// with every item at once, outside the memory limit).
TEST(ResourceLimits, AnyOverAConstantListAnswersAsInDoes) {
  std::string items;
  for (int i = 0; i < 10000; ++i) items += fmt::format("{}{}", i == 0 ? "" : ", ", i * 20);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"SELECT count(*) AS c FROM scratch.t WHERE id = ANY([" + items + "])",
       "SELECT count(*) AS c FROM scratch.t WHERE id IN (" + items + ")"},
      {"SELECT count(*) AS c FROM scratch.t WHERE id <> ALL([" + items + "])",
       "SELECT count(*) AS c FROM scratch.t WHERE id NOT IN (" + items + ")"},
      // NULLs in the list and in x: the counts of true, false and NULL answers.
      {"SELECT count(*) FILTER (WHERE x) AS t, count(*) FILTER (WHERE NOT x) AS f, count(*) - count(x) AS u FROM "
       "(SELECT v = ANY([1, NULL, 3]) AS x FROM scratch.n) s",
       "SELECT count(*) FILTER (WHERE x) AS t, count(*) FILTER (WHERE NOT x) AS f, count(*) - count(x) AS u FROM "
       "(SELECT v IN (1, NULL, 3) AS x FROM scratch.n) s"},
      {"SELECT count(*) FILTER (WHERE x) AS t, count(*) FILTER (WHERE NOT x) AS f, count(*) - count(x) AS u FROM "
       "(SELECT v <> ALL([1, NULL, 3]) AS x FROM scratch.n) s",
       "SELECT count(*) FILTER (WHERE x) AS t, count(*) FILTER (WHERE NOT x) AS f, count(*) - count(x) AS u FROM "
       "(SELECT v NOT IN (1, NULL, 3) AS x FROM scratch.n) s"},
      {"SELECT count(*) FILTER (WHERE x) AS t, count(*) - count(x) AS u FROM (SELECT w = ANY(['b', 'c']) AS x FROM "
       "scratch.n) s",
       "SELECT count(*) FILTER (WHERE x) AS t, count(*) - count(x) AS u FROM (SELECT w IN ('b', 'c') AS x FROM "
       "scratch.n) s"},
      // The other comparisons against one bound of the list: as each comparison made.
      {"SELECT v, v < ANY([1, NULL, 3]) AS a, v >= ALL([1, NULL, 3]) AS b, v >= ALL([1, 3]) AS c, v = ALL([3, 3]) "
       "AS d, w <> ANY(['b', NULL]) AS e FROM scratch.n ORDER BY v",
       "SELECT v, v < 1 OR v < NULL OR v < 3 AS a, v >= 1 AND v >= NULL AND v >= 3 AS b, v >= 1 AND v >= 3 AS c, "
       "v = 3 AND v = 3 AS d, w <> 'b' OR w <> NULL AS e FROM scratch.n ORDER BY v"},
  };
  std::vector<json::Value> steps = {
      sql("CREATE SCHEMA IF NOT EXISTS scratch"),
      sql("CREATE TABLE scratch.t AS SELECT generate_series AS id FROM generate_series(0, 199999)"),
      sql("CREATE TABLE scratch.n AS SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (3, NULL), (NULL, 'c')) v(v, w)")};
  for (const auto& [any, in] : pairs) {
    steps.push_back(sql(any));
    steps.push_back(sql(in));
  }
  steps.push_back(peak());
  auto dir = base::TempDir::create("mcp-limits-");
  json::Array answers = run_steps(dir.path(), steps, limited());
  ASSERT_EQ(answers.size(), 3 + 2 * pairs.size() + 1);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(text_of(answers[i]).second) << text_of(answers[i]).first;
  EXPECT_EQ(text_of(answers[3]), std::make_pair(std::string("{\"c\":10000}\n"), false));
  EXPECT_EQ(text_of(answers[5]), std::make_pair(std::string("{\"c\":190000}\n"), false));
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    SCOPED_TRACE(pairs[k].first.substr(0, 120));
    auto any = text_of(answers[3 + 2 * k]);
    EXPECT_FALSE(any.second) << any.first;
    EXPECT_EQ(any, text_of(answers[4 + 2 * k]));
  }
  if (!kSanitized) {
    EXPECT_LT(peak_mb(answers.back()), kLimitMb + kOverLimitMb);
  }
}

// One record with a 64 MiB text through ingest_records is stored byte for byte, and
// the server's peak grows by at most twice the cell (and a few MiB): the request's
// line while the text is decoded into the request's columns, then those columns and
// the Arrow column the Parquet pages are written from. A record written first takes
// the first write's own costs out of the figure. Before, the text was also decoded
// into a scratch string and the line was kept while the call ran: three times the cell.
TEST(ResourceLimits, ALargeCellIsIngestedWithinTwiceItsSize) {
  constexpr std::size_t kCellBytes = std::size_t{64} << 20;
  std::string cell(kCellBytes, ' ');
  for (std::size_t i = 0; i < cell.size(); ++i) cell[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  json::Value ingest;
  ingest["tool"] = "ingest_records";
  json::Value record(json::Object{{"id", json::Value(1)}, {"body", json::Value(cell)}});
  ingest["arguments"] = json::Value(
      json::Object{{"table_name", json::Value("scratch.big")}, {"records", json::Value(json::Array{record})}});
  json::Value first = ingest;
  first["arguments"]["records"] =
      json::Value(json::Array{json::Value(json::Object{{"id", json::Value(0)}, {"body", json::Value("small")}})});
  auto dir = base::TempDir::create("mcp-limits-");
  json::Array answers =
      run_steps(dir.path(),
                {sql("CREATE SCHEMA IF NOT EXISTS scratch"), first, peak(), ingest, peak(),
                 sql("SELECT id, length(body) AS n, sha256(body) AS h FROM scratch.big WHERE id = 1")},
                limited());
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(text_of(answers[1]), std::make_pair(std::string("Ingested 1 records into scratch.big."), false));
  EXPECT_EQ(text_of(answers[3]), std::make_pair(std::string("Ingested 1 records into scratch.big."), false));
  EXPECT_EQ(text_of(answers[5]),
            std::make_pair(fmt::format("{{\"id\":1,\"n\":{},\"h\":\"{}\"}}\n", kCellBytes, base::sha256_hex(cell)),
                           false));
  if (!kSanitized) {
    const double cell_mb = static_cast<double>(kCellBytes) / (1024.0 * 1024.0);
    EXPECT_LT(peak_mb(answers[4]) - peak_mb(answers[2]), 2 * cell_mb + 8);
  }
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// A client may lower the options that bound one query but not raise them; the
// refused SET leaves the option as it was.
TEST(ResourceLimits, SettingsThatWidenAQueryAreRefused) {
  auto dir = base::TempDir::create("mcp-limits-");
  json::Array answers = run_steps(dir.path(),
                                  {sql("SET datafusion.execution.batch_size = 1000000000"),
                                   sql("SET datafusion.execution.target_partitions = 100000"),
                                   sql("SET datafusion.sql_parser.recursion_limit = 100000000"),
                                   sql("SET datafusion.optimizer.max_passes = 1000"),
                                   sql("SHOW datafusion.execution.batch_size"),
                                   sql("SET datafusion.execution.batch_size = 100"),
                                   sql("SHOW datafusion.execution.batch_size"),
                                   sql("SET datafusion.execution.coalesce_batches = false")},
                                  limited());
  ASSERT_EQ(answers.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    auto [text, failed] = text_of(answers[i]);
    EXPECT_TRUE(failed) << text;
    EXPECT_NE(text.find("at most"), std::string::npos) << text;
  }
  EXPECT_NE(text_of(answers[4]).first.find("\"value\":\"8192\""), std::string::npos) << text_of(answers[4]).first;
  EXPECT_FALSE(text_of(answers[5]).second) << text_of(answers[5]).first;
  EXPECT_NE(text_of(answers[6]).first.find("\"value\":\"100\""), std::string::npos) << text_of(answers[6]).first;
  EXPECT_FALSE(text_of(answers[7]).second) << text_of(answers[7]).first;
}

// Millions of rows past the answer's bound stop once the bound is passed: the error
// is "Result too large" with its hint, not the memory limit's, although the rows
// would not fit in it either.
TEST(ResourceLimits, AResultPastTheAnswerBoundStopsThere) {
  auto dir = base::TempDir::create("mcp-limits-");
  json::Array answers =
      run_steps(dir.path(),
                {sql("SELECT generate_series AS n, repeat('y', 60) AS pad FROM generate_series(1, 5000000)"), peak(),
                 sql("SELECT count(*) AS c FROM generate_series(1, 5000000)")},
                limited(1));
  ASSERT_EQ(answers.size(), 3u);
  auto [text, failed] = text_of(answers[0]);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(text.starts_with("Result too large: the answer is more than ")) << text;
  EXPECT_NE(text.find("Add a LIMIT"), std::string::npos) << text;
  if (!kSanitized) {
    EXPECT_LT(peak_mb(answers[1]), kLimitMb);
  }
  EXPECT_EQ(text_of(answers[2]), std::make_pair(std::string("{\"c\":5000000}\n"), false));
  if (kSanitized) GTEST_SKIP() << kPeakNotChecked;
}

// An export of a table whose file is near the memory limit: the rows are written as
// they are read and the file is copied to its place, not read into memory, so the
// export's peak passes that of a scan of the table by less than the file's size.
TEST(ResourceLimits, AnExportDoesNotHoldItsFile) {
  auto dir = base::TempDir::create("mcp-limits-");
  fs::path target = dir.path() / "out" / "t.parquet";
  json::Value export_step;
  export_step["tool"] = "export_table";
  export_step["arguments"] =
      json::Value(json::Object{{"table_name", json::Value("scratch.big")}, {"export_path", json::Value(target.string())}});
  // Digests do not compress: the file is about as large as its values.
  json::Array answers = run_steps(
      dir.path(),
      {sql("CREATE SCHEMA IF NOT EXISTS scratch"),
       sql("CREATE TABLE scratch.big AS SELECT generate_series AS n, sha256(CAST(generate_series AS VARCHAR)) || "
           "sha256(CAST(generate_series * 7 AS VARCHAR)) AS h FROM generate_series(1, 1500000)"),
       sql("SELECT max(h) < 'g' AS scanned FROM scratch.big"), peak(), export_step, peak(), sql("SELECT count(*) AS c FROM scratch.big")},
      json::Object{{"ROZU_DATAFUSION_MEMORY_GB", json::Value("0.25")}, {"ROZU_FILE_ROOTS", json::Value(dir.path().string())}});
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_FALSE(text_of(answers[1]).second) << text_of(answers[1]).first;
  EXPECT_EQ(text_of(answers[2]), std::make_pair(std::string("{\"scanned\":true}\n"), false));
  EXPECT_FALSE(text_of(answers[4]).second) << text_of(answers[4]).first;
  std::error_code ec;
  const double file_mb = static_cast<double>(fs::file_size(target, ec)) / (1024.0 * 1024.0);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GT(file_mb, 150);
  EXPECT_LT(peak_mb(answers[5]) - peak_mb(answers[3]), file_mb) << file_mb << " MB file";
  EXPECT_EQ(text_of(answers[6]), std::make_pair(std::string("{\"c\":1500000}\n"), false));
}

}  // namespace
