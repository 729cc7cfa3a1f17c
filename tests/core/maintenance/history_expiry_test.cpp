// The bounded history of a table written in many small commits: the metadata files
// its Iceberg metadata keeps, the snapshots it keeps, and the manifest versions and
// files the automatic expiry leaves, with the rows read right before and after.

#include <chrono>
#include <thread>

#include "core/maintenance/history_expiry.h"
#include "core/manifest/manager/reader_holds.h"
#include "core/table/ddl/alter_properties.h"
#include "history_fixture.h"
#include "platform/base/error.h"

namespace {

using namespace history_test;

TEST_F(HistoryExpiry, ManySmallWritesKeepABoundedHistoryAndReadRight) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  table::properties::set_properties(table(), {{"write.metadata.previous-versions-max", "8"},
                                              {"history.expire.max-snapshots-to-keep", "25"}});
  auto rows_at = write_one_row_each(1, 5);
  // A reader holds this version all along: its snapshot and files stay.
  const std::uint64_t held = newest_version();
  manifest::VersionHold hold = manifest::hold_version(table().location(), held);
  rows_at.merge(write_one_row_each(6, 150));

  expect_metadata_files_bounded(8);
  std::set<std::int64_t> kept = snapshot_ids(newest_metadata(), "snapshots");
  EXPECT_EQ(kept.size(), 26u);  // the 25 newest and the held one
  EXPECT_TRUE(kept.contains(static_cast<std::int64_t>(held)));

  maintenance::ExpiryReport report = maintenance::expire_history(table(), true);
  EXPECT_TRUE(report.ran);
  EXPECT_EQ(report.retained_from, held);
  EXPECT_GT(report.deleted, 0u);
  EXPECT_EQ(scalar("count(*)"), 150);
  EXPECT_EQ(scalar("sum(id)"), 150 * 151 / 2);
  s_.sql("ALTER TABLE t EXECUTE verify_integrity");
  EXPECT_TRUE(fs::exists(root() / "_manifest" / ("v" + std::to_string(held) + ".json")));

  // Once released, the held version goes with the next commit's expiry.
  hold.reset();
  rows_at.merge(write_one_row_each(151, 160));
  kept = snapshot_ids(newest_metadata(), "snapshots");
  EXPECT_EQ(kept.size(), 25u);
  EXPECT_FALSE(kept.contains(static_cast<std::int64_t>(held)));
  report = maintenance::expire_history(table(), true);
  const std::uint64_t oldest_kept = static_cast<std::uint64_t>(*kept.begin());
  EXPECT_EQ(report.retained_from, oldest_kept);
  EXPECT_FALSE(fs::exists(root() / "_manifest" / ("v" + std::to_string(held) + ".json")));
  // What is left of the manifest: the kept versions, and their lists and manifests.
  const std::uint64_t newest = newest_version();
  EXPECT_EQ(files("_manifest", ".json").size(), newest - oldest_kept + 1);
  EXPECT_LE(files("_manifest", ".avro").size(), 3 * (newest - oldest_kept + 1));
  expect_metadata_files_bounded(8);
  EXPECT_EQ(scalar("count(*)"), 160);
  EXPECT_EQ(scalar("sum(id)"), 160 * 161 / 2);
  s_.sql("ALTER TABLE t EXECUTE verify_integrity");

  // Time travel to the oldest kept snapshot reads the rows it had; an expired one is gone.
  ASSERT_TRUE(rows_at.contains(oldest_kept));
  std::string refused = "<no error>";
  try {
    s_.sql("ALTER TABLE t EXECUTE rollback(" + std::to_string(held) + ")");
  } catch (const base::Error& e) {
    refused = e.what();
  }
  EXPECT_NE(refused.find("_manifest/v" + std::to_string(held) + ".json not found"), std::string::npos) << refused;
  s_.sql("ALTER TABLE t EXECUTE rollback(" + std::to_string(oldest_kept) + ")");
  const std::int64_t n = rows_at[oldest_kept];
  EXPECT_EQ(scalar("count(*)"), n);
  EXPECT_EQ(scalar("sum(id)"), n * (n + 1) / 2);
}

TEST_F(HistoryExpiry, PropertiesTurnTheMetadataFileDeletionOffAndLengthenTheLog) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  table::properties::set_properties(table(), {{"write.metadata.previous-versions-max", "3"},
                                              {"write.metadata.delete-after-commit.enabled", "false"}});
  write_one_row_each(1, 10);
  json::Value md = newest_metadata();
  EXPECT_EQ(md.find("metadata-log")->as_array().size(), 3u);
  // Nothing deleted: every file written is still there.
  EXPECT_GE(files("metadata", ".metadata.json").size(), 10u);
  EXPECT_EQ(scalar("count(*)"), 10);
}

TEST_F(HistoryExpiry, AQueryHoldsTheVersionItReadsUntilItEnds) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  write_one_row_each(1, 3);
  const std::string location = table().location();
  const std::uint64_t newest = newest_version();
  // The first read plans from the manifest, the second from the segments it kept.
  for (const char* query : {"SELECT id FROM t WHERE id > 0", "SELECT id FROM t WHERE id > 1", "SELECT id FROM t"}) {
    SCOPED_TRACE(query);
    std::vector<std::optional<std::uint64_t>> seen;
    s_.run(s_.parse(query), [&](const arrow::RecordBatch&) { seen.push_back(manifest::oldest_held_version(location)); });
    ASSERT_FALSE(seen.empty());
    for (const auto& held : seen) EXPECT_EQ(held, newest);
    // The plan's last copy may go on a worker a moment after the answer.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manifest::oldest_held_version(location) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(manifest::oldest_held_version(location), std::nullopt);
  }
}

// The vacuum procedures expire the snapshots of the versions they delete from the
// Iceberg metadata too, before the files go: the newest metadata file keeps the
// snapshots of the kept versions (the one a reader holds among them), each naming
// a manifest list still there, and the rows read right. Before, the metadata kept
// naming every snapshot of the versions vacuumed away.
TEST_F(HistoryExpiry, TheVacuumProceduresExpireTheSameSnapshotsFromTheMetadata) {
  s_.sql("CREATE TABLE t (id BIGINT)");
  write_one_row_each(1, 4);
  const std::uint64_t held = newest_version();
  manifest::VersionHold hold = manifest::hold_version(table().location(), held);
  write_one_row_each(5, 10);
  const auto newest = static_cast<std::int64_t>(newest_version());
  ASSERT_GE(snapshot_ids(newest_metadata(), "snapshots").size(), 10u);

  // Every snapshot the metadata keeps names a version and a manifest list still there.
  auto expect_only = [&](const std::set<std::int64_t>& expected) {
    json::Value md = newest_metadata();
    EXPECT_EQ(snapshot_ids(md, "snapshots"), expected);
    EXPECT_EQ(snapshot_ids(md, "snapshot-log"), expected);
    std::int64_t current = 0;
    EXPECT_TRUE(md.find("current-snapshot-id")->get_int64(&current));
    EXPECT_EQ(current, newest);
    for (const auto& snapshot : md.find("snapshots")->as_array()) {
      std::string list = snapshot.find("manifest-list")->as_string();
      if (list.starts_with("file://")) list = list.substr(7);
      EXPECT_TRUE(fs::exists(list)) << list;
    }
    for (std::int64_t id : expected) {
      EXPECT_TRUE(fs::exists(root() / "_manifest" / ("v" + std::to_string(id) + ".json"))) << id;
    }
    EXPECT_EQ(scalar("count(*)"), 10);
    EXPECT_EQ(scalar("sum(id)"), 55);
  };
  s_.sql("ALTER TABLE t EXECUTE expire_snapshots(retention => 3)");
  // The held version is older than the three newest: it and all after it stay.
  std::set<std::int64_t> kept;
  for (auto v = static_cast<std::int64_t>(held); v <= newest; ++v) kept.insert(v);
  expect_only(kept);
  EXPECT_FALSE(fs::exists(root() / "_manifest" / ("v" + std::to_string(held - 1) + ".json")));

  hold.reset();
  s_.sql("ALTER TABLE t EXECUTE expire_snapshots(retention => 3)");
  expect_only({newest - 2, newest - 1, newest});
  s_.sql("VACUUM t");
  expect_only({newest});
  // Nothing left to expire: no metadata file is written.
  const std::set<std::string> metadata_files = files("metadata", ".metadata.json");
  s_.sql("VACUUM t");
  EXPECT_EQ(files("metadata", ".metadata.json"), metadata_files);
  s_.sql("ALTER TABLE t EXECUTE verify_integrity");
}

}  // namespace
