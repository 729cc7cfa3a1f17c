// A table written in 2,000 one-row commits under the default retention.

#include "core/maintenance/history_expiry.h"
#include "history_fixture.h"

namespace {

using namespace history_test;

TEST_F(HistoryExpiry, TwoThousandOneRowWritesKeepTheDefaultBounds) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  write_one_row_each(1, 2000);
  expect_metadata_files_bounded(100);
  EXPECT_EQ(snapshot_ids(newest_metadata(), "snapshots").size(), 100u);
  maintenance::expire_history(table(), true);
  EXPECT_LE(files("_manifest", ".json").size(), 100u + 10u);
  EXPECT_EQ(scalar("count(*)"), 2000);
  EXPECT_EQ(scalar("sum(id)"), 2000 * 2001 / 2);
}

}  // namespace
