// Compaction: bin packing, the rewrite of bins with their deletes applied, clustering,
// bounded memory, failures that commit nothing, and the swap that never drops a
// delete attached while the run was reading.

#include <gtest/gtest.h>

#include <set>

#include "core/clustering/clustering.h"
#include "core/compaction/compaction.h"
#include "core/manifest/manager/manager.h"
#include "core/table/write/delete_rows.h"
#include "core/table/write/write_fixture.h"
#include "platform/object_store/object_store.h"

namespace {

using namespace write_test;
namespace cp = compaction;
// Drives the compaction library at two levels. Packing tests hand made-up manifest entries to the
// planner and compare paths, so no storage is touched. The table tests build real tables from
// small committed files, run either the whole compaction or its steps one at a time (rewrite a
// bin, then swap it in), and compare the live ids and the latest manifest with what the same
// operations should leave. Splitting the steps lets a test change the table between the read and
// the swap.
constexpr std::int64_t kMiB = 1048576;

// An entry with just a path, a size and partition values. No such file exists, so it suits
// planning calls but not a rewrite, which has to read its inputs.
metadata::ManifestEntry file(const std::string& path, std::int64_t size,
                             std::unordered_map<std::string, ::json::Value> partition = {}) {
  metadata::ManifestEntry e;
  e.file_path = path;
  e.file_size_bytes = size;
  e.partition_values = std::move(partition);
  return e;
}

// Keeps the order of the bins and of the files in each, so comparisons against it check order as
// well as membership.
std::vector<std::vector<std::string>> paths_of(const std::vector<cp::Bin>& bins) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : bins) {
    out.emplace_back();
    for (const auto& e : b) out.back().push_back(e.file_path);
  }
  return out;
}

TEST(PackBins, GreedyInOrder) {
  using Paths = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    Paths bins;
  };
  // Sizes are in MiB against a 512 target, and each file is named by its index. In the first case
  // 300 + 250 = 550 overflows, so file 1 opens a second bin, where 250 + 262 = 512 still fits: the
  // limit is inclusive. In the second, file 2 would fill a bin exactly with file 1 (200 + 312),
  // but file 1 is already placed with file 0 and stays there.
  const std::vector<Case> cases = {
      {"a full bin fits exactly", {300, 250, 262}, {{"0"}, {"1", "2"}}},
      {"never looks back", {300, 200, 312}, {{"0", "1"}, {"2"}}},
      {"a larger file makes a bin alone", {600, 10, 10}, {{"0"}, {"1", "2"}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<metadata::ManifestEntry> files;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) files.push_back(file(std::to_string(i), c.sizes[i] * kMiB));
    EXPECT_EQ(paths_of(cp::pack_bins(files, 512 * kMiB)), c.bins);
  }
}

TEST(PackBins, PartitionsApartUnlessCrossPartition) {
  std::vector<metadata::ManifestEntry> files = {
      file("a1", 1, {{"p", ::json::Value(1)}}), file("b", 1, {{"p", ::json::Value("1")}}),
      file("a2", 1, {{"p", ::json::Value(1)}}), file("c", 1, {{"p", ::json::Value(1.0)}})};
  cp::CompactionOptions options;
  // With default options the partition values are ignored and the four one-byte files share a bin
  // in input order.
  EXPECT_EQ(paths_of(cp::plan_bins(files, options).bins), (std::vector<std::vector<std::string>>{{"a1", "b", "a2", "c"}}));
  options.cross_partition = false;
  auto plan = cp::plan_bins(files, options);
  EXPECT_FALSE(plan.cross_partition);
  // 1, "1" and 1.0 are three partitions.
  EXPECT_EQ(paths_of(plan.bins), (std::vector<std::vector<std::string>>{{"a1", "a2"}, {"b"}, {"c"}}));
}

TEST(PackBins, CandidatesAreStrictlySmaller) {
  cp::CompactionOptions options;
  // The threshold itself is excluded: a file of exactly min_file_size_bytes is left alone, one
  // byte less makes it a candidate.
  auto picked = cp::select_candidates({file("at", options.min_file_size_bytes), file("below", options.min_file_size_bytes - 1)},
                                      options);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].file_path, "below");
}

arrow::SchemaPtr id_name_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
}

// A multiset, so a row that compaction wrote twice fails the comparison just as a lost row does.
std::multiset<std::int64_t> live_ids(const Table& t) {
  auto v = ids_of(committed_batches(t));
  return {v.begin(), v.end()};
}

class Compaction : public WriteTest {
 protected:
  // Fills in what compact_bin needs when called directly. Options keep their defaults until a test
  // changes them, and no manager is set, since commit_swap is handed one separately.
  static cp::CompactionContext context_of(const Table& t) {
    cp::CompactionContext context;
    context.table_uri = t.location();
    context.store = t.store();
    context.table_schema = t.schema();
    return context;
  }
  // A table of its own in the test's directory.
  Table create_named(const std::string& name, arrow::SchemaPtr schema) {
    return Table::create(table::TableOptions::from_env("file://" + (dir_.path() / name).string())
                             .with_wal_dir(dir_.path() / (name + "-wal")),
                         std::move(schema));
  }
  // A table of `files` data files, ids 0 .. 10 * files - 1.
  Table small_files(int files, const std::string& name = "t") {
    // Other names get a directory and a WAL directory of their own, so one test can build several
    // tables without their files or logs mixing.
    Table t = name == "t" ? create(id_name_schema()) : create_named(name, id_name_schema());
    for (int f = 0; f < files; ++f) {
      // Committing after each write is what makes one data file per round; the tests count on that
      // number of inputs.
      table::write::write_batches(t, {id_name_rows(range(10 * f, 10 * f + 10), "n")});
      table::write::commit(t);
    }
    return t;
  }
  // The half-open range from..to less `without`, each id once, to compare with live_ids.
  static std::multiset<std::int64_t> ids(std::int64_t from, std::int64_t to, std::set<std::int64_t> without = {}) {
    std::multiset<std::int64_t> out;
    for (auto i = from; i < to; ++i) {
      if (!without.contains(i)) out.insert(i);
    }
    return out;
  }
};

TEST_F(Compaction, SmallFilesBecomeOneWithEveryDeleteApplied) {
  Table t = small_files(4);
  table::delete_matching(t, "id = 2 OR id = 33");
  t.upsert_blocking({id_name_rows({15}, "changed")}, "id", Table::DeleteMode::MergeOnRead);
  table::write::write_batches(t, {id_name_rows({100}, "buffered")});
  auto before = latest(t).entries;
  // Four original files plus the one the upsert wrote for id 15. The row with id 100 is still only
  // buffered, so no entry holds it yet.
  ASSERT_EQ(before.size(), 5u);

  cp::CompactionReport report = cp::compact(t);
  EXPECT_TRUE(report.committed);
  EXPECT_EQ(report.removed_files, 6u);  // the buffered row was committed first and took part
  auto after = latest(t).entries;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].file_path.starts_with("compacted_")) << after[0].file_path;
  // 40 rows less the two deleted, plus id 100. The upsert changes nothing in the count: its delete
  // hides the old row 15 and its new file adds one back.
  EXPECT_EQ(after[0].record_count, 39);
  // The delete files named only the replaced files: they are gone from the version.
  EXPECT_TRUE(after[0].delete_files.empty());
  EXPECT_TRUE(latest(t).manifest.delete_files.empty());
  EXPECT_TRUE(after[0].file_checksum.has_value());
  auto expected = ids(0, 40, {2, 33});
  expected.insert(100);
  EXPECT_EQ(live_ids(t), expected);
  // A second run finds one file and rewrites it alone; the rows stay.
  EXPECT_TRUE(cp::compact(t).committed);
  EXPECT_EQ(live_ids(t), expected);
}

TEST_F(Compaction, AnInputChangedAfterTheReadStopsTheSwap) {
  struct Case {
    const char* name;
    std::function<void(const Table&)> meanwhile;
    std::set<std::int64_t> deleted;
  };
  const std::vector<Case> cases = {
      {"a delete attached to an input", [](const Table& t) { table::delete_matching(t, "id = 1"); }, {1}},
      {"the inputs compacted by another run", [](const Table& t) { EXPECT_TRUE(cp::compact(t).committed); }, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table per case, because each case ends by compacting its table.
    Table t = small_files(2, "s" + std::to_string(n++));
    auto snapshot = latest(t);
    // Rewrites the inputs as the snapshot saw them and writes the result, but publishes no
    // version. From here on the snapshot is allowed to go stale.
    cp::BinResult result = cp::compact_bin(context_of(t), snapshot.entries, snapshot.manifest.partition_spec);
    ASSERT_EQ(result.added.size(), 1u);
    EXPECT_TRUE(result.added[0].delete_files.empty());
    EXPECT_EQ(result.removed,
              (std::vector<std::string>{snapshot.entries[0].file_path, snapshot.entries[1].file_path}));
    c.meanwhile(t);
    manifest::ManifestManager manager(t.store(), "", t.location());
    // An empty result means the swap was refused. Had it gone through, the first case would bring
    // id 1 back, since the new file was written before the delete, and the second would have the
    // rows 0 to 19 live twice.
    EXPECT_FALSE(cp::commit_swap(manager, snapshot.entries, result.added, result.removed).has_value());
    EXPECT_EQ(live_ids(t), ids(0, 20, c.deleted));
    // The next run reads what changed and keeps it.
    EXPECT_TRUE(cp::compact(t).committed);
    EXPECT_EQ(latest(t).entries.size(), 1u);
    EXPECT_EQ(live_ids(t), ids(0, 20, c.deleted));
  }
}

TEST_F(Compaction, ClusteringOrdersTheRowsOfEachNewFile) {
  auto schema = arrow::schema({arrow::field("x", arrow::int32()), arrow::field("y", arrow::int32())});
  Table t = create(schema);
  for (int f = 0; f < 3; ++f) {
    arrow::Int32Builder x, y;
    for (int i = 0; i < 20; ++i) {
      // Both columns span 0 to 31 over the three files together, though not in each file. x
      // reaches 31 in the first file (i = 9, 63 % 32), while y gets there only in the third (i =
      // 17, 223 % 32). The bounds checked below therefore have to come from the whole bin.
      x.append((i * 7 + f * 5) % 32);
      y.append((i * 13 + f) % 32);
    }
    table::write::write_batches(t, {arrow::RecordBatch::make(schema, {x.finish(), y.finish()})});
    table::write::commit(t);
  }
  // The second round starts from the single file the first one left in z-order, so the Hilbert
  // order has to come from a new sort.
  for (const char* mode : {"zorder", "hilbert"}) {
    SCOPED_TRACE(mode);
    cp::CompactionContext context = context_of(t);
    context.options.clustering = cp::ClusteringOptions{{"x", "y"}, mode};
    auto snapshot = latest(t);
    // This result is never swapped in; it is here for its entry's metadata. The compact call below
    // rewrites the same rows with the same options and commits them.
    cp::BinResult bin = cp::compact_bin(context, snapshot.entries, snapshot.manifest.partition_spec);
    ASSERT_EQ(bin.added.size(), 1u);
    const auto& entry = bin.added[0];
    EXPECT_EQ(entry.clustering_strategy, mode);
    EXPECT_EQ(entry.clustering_columns, (std::vector<std::string>{"x", "y"}));
    ASSERT_TRUE(entry.normalization_mins.has_value());
    EXPECT_EQ(::json::to_compact(::json::Value(*entry.normalization_mins)), "[0,0]");
    EXPECT_EQ(::json::to_compact(::json::Value(*entry.normalization_maxs)), "[31,31]");

    ASSERT_TRUE(cp::compact(t, context.options).committed);
    ASSERT_EQ(latest(t).entries.size(), 1u);
    auto batches = committed_batches(t);
    auto rows = arrow::compute::concat_batches(batches.front()->schema(), batches);
    ASSERT_EQ(rows->num_rows(), 60);
    // Recomputes the keys from the committed rows in stored order. With a single file in the
    // table, sorted keys show that the file itself is ordered.
    auto keys = std::string(mode) == "zorder" ? clustering::zorder_keys(*rows, {"x", "y"})
                                               : clustering::hilbert_keys(*rows, {"x", "y"});
    EXPECT_TRUE(std::is_sorted(keys.keys.begin(), keys.keys.end()));
    // The entry comes from the uncommitted rewrite and the keys from the committed one. They agree
    // because both cover the same 60 rows and so the same normalization bounds.
    EXPECT_EQ(entry.min_clustering_score, keys.keys.front());
    EXPECT_EQ(entry.max_clustering_score, keys.keys.back());
  }
  // An unknown mode orders nothing but is recorded.
  cp::CompactionContext context = context_of(t);
  // Mode names are case-sensitive: "Hilbert" is not "hilbert", so no score is computed.
  context.options.clustering = cp::ClusteringOptions{{"x"}, "Hilbert"};
  auto snapshot = latest(t);
  auto bin = cp::compact_bin(context, snapshot.entries, snapshot.manifest.partition_spec);
  EXPECT_EQ(bin.added[0].clustering_strategy, "Hilbert");
  EXPECT_FALSE(bin.added[0].min_clustering_score.has_value());
}

TEST_F(Compaction, ABinHoldsBoundedRowsAtOnce) {
  Table t = small_files(5);
  cp::CompactionOptions options;
  options.max_bin_memory_bytes = 1;  // every batch read is written out at once
  auto report = cp::compact(t, options);
  EXPECT_EQ(report.bins, 1u);
  // One bin can yield several files. Each ten-row input arrives as a batch that already exceeds
  // the one-byte budget, so it is flushed before the next is read.
  EXPECT_EQ(report.added_files, 5u);
  EXPECT_EQ(live_ids(t), ids(0, 50));
}

// The rows a bin holds are weighed by the memory they take, each buffer once: a file
// is read as batches cut from one decoded row group, all sharing its buffers, and
// weighed per batch a file counted as often as it has batches, so a bin was written
// out in pieces smaller than one input file.
TEST_F(Compaction, ABinWeighsTheBuffersItHoldsOnce) {
  Table t = create(id_name_schema());
  constexpr int kFiles = 6, kRows = 4096;  // each file one row group, read as 4 batches
  for (int f = 0; f < kFiles; ++f) {
    table::write::write_batches(t, {id_name_rows(range(kRows * f, kRows * (f + 1)), "a longer name of a row")});
    table::write::commit(t);
  }
  arrow::MemoryTally table_memory;
  for (const auto& b : committed_batches(t)) table_memory.add(*b);
  cp::CompactionOptions options;
  options.max_bin_memory_bytes = table_memory.total() / 2;  // about three files' rows
  auto report = cp::compact(t, options);
  ASSERT_TRUE(report.committed);
  EXPECT_LE(report.added_files, 3u);
  std::int64_t largest = 0;
  for (const auto& e : latest(t).entries) largest = std::max(largest, e.record_count);
  // The budget holds about three files' rows. If each batch were charged for its file's whole
  // buffers, three batches of 1024 rows would use it up and no output would reach even one input's
  // 4096 rows.
  EXPECT_GT(largest, 2 * kRows);
  EXPECT_EQ(live_ids(t), ids(0, kFiles * kRows));
}

TEST_F(Compaction, ContextFromTheLocationReachesTheTablesStorage) {
  Table t = small_files(2);
  const std::uint64_t version = manifest::ManifestManager(t.store(), "", t.location()).load_latest().second;
  cp::CompactionOptions options;
  options.parallelism = 7;
  // With or without the trailing slash, the context keeps the URI as given while its manager
  // reports the table's own location and finds the same version.
  for (const std::string& uri : {t.location(), t.location() + "/"}) {
    SCOPED_TRACE(uri);
    cp::CompactionContext context = cp::CompactionContext::from_uri(uri, options);
    EXPECT_EQ(context.table_uri, uri);
    EXPECT_EQ(context.options.parallelism, 7u);
    EXPECT_EQ(context.manager->table_uri(), t.location());
    EXPECT_EQ(context.manager->load_latest().second, version);
    // Entry paths are relative to the table, so these lookups succeed only if the store is rooted
    // at the table's directory.
    for (const auto& e : context.manager->latest().entries) {
      EXPECT_NO_THROW(context.store->head(object_store::Path::parse(e.file_path))) << e.file_path;
    }
    EXPECT_TRUE(context.indexed_columns.empty());
    EXPECT_TRUE(context.bloom_columns.empty());
    EXPECT_TRUE(context.index_configs.empty());
    EXPECT_EQ(context.table_schema, nullptr);
  }
  EXPECT_THROW(cp::CompactionContext::from_uri("ftp://h/t", options), base::Error);
}

TEST_F(Compaction, NothingToDoCommitsNothing) {
  Table empty = create_named("empty", id_name_schema());
  const auto v = latest(empty).version;
  EXPECT_FALSE(cp::compact(empty).committed);
  EXPECT_EQ(latest(empty).version, v);

  Table t = small_files(2);
  const auto w = latest(t).version;
  cp::CompactionOptions options;
  // Selection is strict, so only a file of zero bytes would qualify.
  options.min_file_size_bytes = 1;  // no file is that small
  EXPECT_FALSE(cp::compact(t, options).committed);
  // The size limit of 1 is still set, so zero parallelism is rejected even when there is nothing
  // to compact.
  options.parallelism = 0;
  EXPECT_THROW(cp::compact(t, options), base::Error);
  EXPECT_EQ(latest(t).version, w);
}

TEST_F(Compaction, FailuresCommitNothing) {
  struct Case {
    const char* name;
    std::function<void(Table&, const std::string& name)> arrange;
    std::string message;
  };
  // An empty message accepts any base::Error, as the text for a missing file depends on the
  // storage.
  const std::vector<Case> cases = {
      {"crash before any file is written", [](Table&, const std::string&) { crash::arm(crash::CrashBoundary::CompactionStart); },
       "injected crash at boundary 'compaction_start'"},
      {"crash before the swap", [](Table&, const std::string&) { crash::arm(crash::CrashBoundary::CompactionManifestSwap); },
       "injected crash at boundary 'compaction_manifest_swap'"},
      {"a data file gone from storage",
       [this](Table& t, const std::string& name) {
         // The manifest still names the file, so the run selects it and fails on reading it.
         fs::remove(dir_.path() / name / latest(t).entries.front().file_path);
       }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++);
    Table t = small_files(3, name);
    c.arrange(t, name);
    // Taken after arrange, so a version that arrange might add would not be mistaken for one the
    // failed run committed.
    const auto before = latest(t);
    try {
      cp::compact(t);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // The armed boundary outlives the table, so it is cleared before the next case builds its own.
    crash::disarm();
    EXPECT_EQ(latest(t).version, before.version);
  }
}

TEST_F(Compaction, FilesWithoutLiveRowsAreRemovedWithoutReplacement) {
  Table t = small_files(2);
  table::delete_matching(t, "id < 10");
  auto report = cp::compact(t);
  EXPECT_TRUE(report.committed);
  // Both inputs leave the version, but the file with ids 0 to 9 has no live row and gets no
  // successor.
  EXPECT_EQ(report.removed_files, 2u);
  EXPECT_EQ(report.added_files, 1u);
  EXPECT_EQ(live_ids(t), ids(10, 20));
  table::delete_matching(t, "TRUE");
  EXPECT_TRUE(cp::compact(t).committed);
  // With every row deleted the run still commits, and the new version lists no data files.
  EXPECT_TRUE(latest(t).entries.empty());
}

TEST_F(Compaction, OverwriteReplacesEveryRowInOneCommit) {
  Table t = small_files(2);
  table::write::write_batches(t, {id_name_rows({99}, "buffered")});
  cp::overwrite(t, {id_name_rows({7, 8}, "new")});
  // Neither the committed rows nor the buffered id 99 survive; 99 must not turn up in a later
  // commit either, hence the check that the buffer is empty.
  EXPECT_EQ(live_ids(t), ids(7, 9));
  EXPECT_TRUE(t.buffered().empty());
  // An empty input is a valid overwrite and leaves the table without rows.
  cp::overwrite(t, {});
  EXPECT_TRUE(live_ids(t).empty());
}

}  // namespace
