// Generated queries against DuckDB: a fixed seed, a few hundred queries.

#include "differential.h"

namespace engine {
namespace {

TEST(Differential, FixedSeedAgreesWithDuckDb) { testing::differential::run({20261227}, 400); }

}  // namespace
}  // namespace engine
