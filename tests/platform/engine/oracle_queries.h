#pragma once

// Queries run in DuckDB and in a session of the engine over the same setup
// statements, with the rows of each compared.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "duckdb_oracle.h"
#include "platform/engine/session/session.h"

namespace engine::testing {

// Runs `setup` and then every query in DuckDB and in a fresh session of
// `partitions` target partitions: each query's rows must be DuckDB's, in any order.
// DuckDB failing a query fails the test.
inline void expect_queries_match_duckdb(const std::vector<std::string>& setup, const std::vector<std::string>& queries,
                                        size_t partitions) {
  auto expected = run_duckdb(setup, queries);
  ASSERT_EQ(expected.size(), queries.size());
  ConfigOptions config;
  config.execution.target_partitions = partitions;
  SessionContext ctx(config);
  for (const auto& s : setup) ctx.sql(s).collect();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    ASSERT_FALSE(expected[i].error) << *expected[i].error;
    auto got = rows_of(ctx.sql(queries[i]).collect());
    auto diff = compare_rows(expected[i].rows, got, false);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// A session with the name its differences are reported under.
struct NamedSession {
  const char* name;
  const SessionContext* ctx;
};

// Every query's rows in each session must be `expected`'s, compared in order where
// `ordered(query)` says so. DuckDB failing a query fails the test; the engine failing
// one fails that query only.
inline void expect_sessions_match(const std::vector<OracleResult>& expected, const std::vector<std::string>& queries,
                                  std::initializer_list<NamedSession> sessions, bool (*ordered)(const std::string&)) {
  ASSERT_EQ(expected.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto& sql = queries[i];
    SCOPED_TRACE(sql);
    ASSERT_FALSE(expected[i].error) << "DuckDB failed: " << *expected[i].error;
    for (const auto& session : sessions) {
      std::vector<Row> got;
      try {
        got = rows_of(session.ctx->sql(sql).collect());
      } catch (const std::exception& e) {
        ADD_FAILURE() << session.name << ": engine failed: " << e.what();
        continue;
      }
      auto diff = compare_rows(expected[i].rows, got, ordered(sql));
      EXPECT_TRUE(diff.empty()) << session.name << ": " << diff;
    }
  }
}

}  // namespace engine::testing
