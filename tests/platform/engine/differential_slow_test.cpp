// Generated queries against DuckDB: many seeds, thousands of queries.

#include "differential.h"

namespace engine {
namespace {

TEST(DifferentialSlow, ManySeedsAgreeWithDuckDb) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = 1; s <= 20; ++s) seeds.push_back(s);
  testing::differential::run(seeds, 300);
}

}  // namespace
}  // namespace engine
