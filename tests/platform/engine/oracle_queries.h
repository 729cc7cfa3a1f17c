#pragma once

// Queries run in DuckDB and in a session of the engine over the same setup
// statements, with the rows of each compared.

#include <gtest/gtest.h>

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

}  // namespace engine::testing
