#pragma once

// The cases of the SQL conformance suite (conformance_test.cpp) kept in files of
// their own, by subject.

#include <string>
#include <vector>

namespace engine::conformance {

struct Case {
  std::string sql;
  // PostgreSQL's answer where DuckDB's differs ("a|b" lines), SQLite's where both
  // refuse the text; empty: DuckDB's.
  std::string postgres = "";
  bool unordered = false;  // ORDER BY only inside, so rows come in any order
};

// Joins by USING, NATURAL and LATERAL, and subqueries: EXISTS, IN and scalar ones,
// correlated at any depth and in every clause.
const std::vector<Case>& join_and_subquery_cases();

}  // namespace engine::conformance
