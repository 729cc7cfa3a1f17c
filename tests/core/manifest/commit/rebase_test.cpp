#include <algorithm>

#include <gtest/gtest.h>

#include "core/manifest/commit/rebase.h"
#include "fixture.h"

namespace vedirivire::core::manifest::manager::commit {
namespace {

using testing::entry;
using testing::index_file;
using testing::position_delete;

std::vector<std::string> paths(const Rebased& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.file_path);
  std::sort(out.begin(), out.end());
  return out;
}

// The writer read {a, b}; by the time it commits, the newest version holds `live`.
struct Case {
  const char* name;
  std::vector<std::string> live;
  ManifestCommit change;
  std::vector<std::string> expected;  // empty with discarded = true: nothing written
  bool append_only;
  bool discarded = false;
};

ManifestCommit adds(std::vector<std::string> p) {
  ManifestCommit c;
  for (auto& s : p) c.added_entries.push_back(entry(s));
  return c;
}
ManifestCommit removes(std::vector<std::string> p, bool compaction = false) {
  ManifestCommit c;
  c.removed_paths = std::move(p);
  c.require_live_inputs = c.tolerate_missing_removals = c.discard_if_inputs_missing = compaction;
  return c;
}
ManifestCommit compaction(std::vector<std::string> inputs, std::string output) {
  ManifestCommit c = removes(std::move(inputs), true);
  c.added_entries.push_back(entry(std::move(output)));
  return c;
}

TEST(ManifestRebase, ChangeSetsAgainstConcurrentChanges) {
  std::vector<Case> cases = {
      {"add onto a concurrent add", {"a", "b", "x"}, adds({"c"}), {"a", "b", "c", "x"}, true},
      {"add onto a concurrent removal", {"b"}, adds({"c"}), {"b", "c"}, true},
      {"add onto a concurrent compaction", {"ab"}, adds({"c"}), {"ab", "c"}, true},
      {"remove onto a concurrent add", {"a", "b", "x"}, removes({"a"}), {"b", "x"}, false},
      {"remove what another writer removed", {"b"}, removes({"a"}), {"b"}, false},
      {"truncate keeps a concurrent add", {"a", "b", "x"}, removes({"a", "b"}), {"x"}, false},
      {"replace onto a concurrent add", {"a", "b", "x"}, adds({"a"}), {"a", "b", "x"}, false},
      {"compaction onto a concurrent add", {"a", "b", "x"}, compaction({"a", "b"}, "ab"), {"ab", "x"}, false},
      {"compaction whose input was removed", {"b"}, compaction({"a", "b"}, "ab"), {}, false, true},
      {"compaction onto a concurrent compaction", {"ab2"}, compaction({"a", "b"}, "ab"), {}, false, true},
      {"compaction listing an input twice", {"a", "b"}, compaction({"a", "a", "b"}, "ab"), {"ab"}, false},
  };
  for (const auto& c : cases) {
    std::vector<metadata::ManifestEntry> live;
    for (const auto& p : c.live) live.push_back(entry(p));
    auto r = rebase(5, metadata::Manifest{}, live, c.change);
    ASSERT_EQ(r.has_value(), !c.discarded) << c.name;
    if (!r) continue;
    EXPECT_EQ(paths(*r), c.expected) << c.name;
    EXPECT_EQ(r->append_only, c.append_only) << c.name;
  }
}

TEST(ManifestRebase, MissingRemovalPolicies) {
  testing::CountingRecorder* counts = nullptr;
  auto recorder = std::make_shared<testing::CountingRecorder>();
  counts = recorder.get();
  ScopedThreadRecorder scope(recorder);
  std::vector<metadata::ManifestEntry> live = {entry("b")};

  ManifestCommit silent = removes({"a"});
  EXPECT_TRUE(rebase(3, {}, live, silent).has_value());
  EXPECT_EQ(counts->get(kSkippedRemovalsCounter), 0u);

  ManifestCommit tolerant = removes({"a"});
  tolerant.tolerate_missing_removals = tolerant.require_live_inputs = true;
  EXPECT_TRUE(rebase(3, {}, live, tolerant).has_value());
  EXPECT_EQ(counts->get(kSkippedRemovalsCounter), 1u);

  ManifestCommit strict = removes({"a"});
  strict.require_live_inputs = true;
  try {
    rebase(3, {}, live, strict);
    FAIL() << "expected the precondition error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Compaction precondition failed: candidate file 'a' was concurrently removed or replaced in snapshot v3");
  }

  EXPECT_FALSE(rebase(3, {}, {}, removes({"a"}, true)).has_value());
  EXPECT_EQ(counts->get(kSkippedRemovalsCounter), 2u);
}

TEST(ManifestRebase, IndexFilesOfTheLiveEntrySurviveAShorterAdd) {
  metadata::ManifestEntry live = entry("p");
  live.index_files = {index_file("i1"), index_file("i2"), index_file("i3")};
  metadata::ManifestEntry added = entry("p", 99);
  added.index_files = {index_file("n1")};
  ManifestCommit c;
  c.added_entries = {added};
  auto r = rebase(1, {}, {live}, c);
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].record_count, 99);
  EXPECT_EQ(r->entries[0].index_files, live.index_files);

  // An index attach removes first, so its own list stands.
  c.removed_paths = {"p"};
  r = rebase(1, {}, {live}, c);
  EXPECT_EQ(r->entries[0].index_files, added.index_files);
}

TEST(ManifestRebase, DeleteAttachmentsFollowLiveFilesOnly) {
  // A delete by filter saw {a, b}; another process removed b meanwhile. Re-adding
  // what it read would bring b back; attachments only touch what is still live.
  metadata::Manifest base;
  base.delete_files = {position_delete("old.del")};
  ManifestCommit c;
  c.delete_attachments = {{"a", position_delete("d1")}, {"b", position_delete("d2")}};
  auto r = rebase(4, base, {entry("a"), entry("c")}, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"a", "c"}));
  // New delete files of live data files extend the list: nothing is removed.
  EXPECT_TRUE(r->append_only);
  for (const auto& e : r->entries) {
    EXPECT_EQ(e.delete_files.size(), e.file_path == "a" ? 1u : 0u) << e.file_path;
  }
  // A new delete stays with its data file's entry: the version's own list, which
  // applies to every data file of a partition, keeps only what it held.
  ASSERT_EQ(r->delete_files.size(), 1u);
  EXPECT_EQ(r->delete_files[0].file_path, "old.del");
}

TEST(ManifestRebase, NextRecordTakesUnsetFieldsFromTheNewestVersion) {
  metadata::Manifest base;
  base.properties = {{"a", "0"}, {"b", "2"}, {"x", "concurrent"}};
  base.last_column_id = 7;
  base.format_version = 2;
  base.partition_spec.spec_id = 3;
  ManifestCommit c;
  c.property_updates = std::unordered_map<std::string, std::string>{{"a", "1"}, {"gone", "1"}};
  c.removed_properties = std::vector<std::string>{"gone", "b"};
  c.last_column_id = 5;  // a stale writer: ids never go down
  c.partition_specs = std::vector<metadata::PartitionSpec>{};
  auto m = build_next_manifest(9, base, c, {}, std::nullopt);
  EXPECT_EQ(m.version, 10u);
  EXPECT_EQ(m.prev_version, std::optional<std::uint64_t>(9));
  EXPECT_EQ(m.properties, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"x", "concurrent"}}));
  EXPECT_EQ(m.last_column_id, 7);
  EXPECT_TRUE(m.partition_specs.empty());
  EXPECT_EQ(m.partition_spec.spec_id, 3);
  EXPECT_TRUE(m.entries.empty());
}

}  // namespace
}  // namespace vedirivire::core::manifest::manager::commit
