// Index backfill: indexes added to a table that already holds segments (some with
// deleted rows) give the answers of indexes built at write time, and a run with
// nothing missing writes nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/cache/caches.h"
#include "core/maintenance/table_maintenance.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/manager/manager.h"
#include "core/sql/catalog_ddl.h"
#include "core/sql/session.h"
#include "core/table/base/options.h"
#include "core/table/handle/mod.h"
#include "core/table/index_config/index_config.h"
#include "core/table/open/builder.h"
#include "core/table/read/read.h"
#include "platform/arrow/array.h"
#include "platform/base/temp_dir.h"
#include "platform/engine/common/scalar.h"
#include "support/scoped_env.h"

namespace {

using namespace vedirivire::core;

// The members depend on their order: `dir_` comes first because the log folder and the session's
// warehouse are both built from its path, and it is destroyed last, after the session that works
// inside it. A member moved above `dir_` would read a path not yet made.
class Backfill : public ::testing::Test {
 protected:
  base::TempDir dir_ = base::TempDir::create("vv-backfill-");
  // The log folder sits beside `wh`, not in it, so the walks over the warehouse and the copy made
  // of it in these tests do not meet it.
  test_support::ScopedEnv wal_env_{"ROZU_WAL_DIR", (dir_.path() / "wal").string()};
  sql::SqlSession s_ = [this] {
    sql::SqlSession s;
    s.set_warehouse((dir_.path() / "wh").string());
    return s;
  }();

  table::Table table(const std::string& name) { return sql::catalog_ddl::resolve_table(s_, name); }
  // Makes a new manager for each call, so the number is read from the store and not from an
  // earlier snapshot. Tests take it before and after an operation: an equal number means no
  // version was committed, one more means exactly one was.
  std::uint64_t newest_version(const table::Table& t) {
    return manifest::ManifestManager(t.store(), "", t.location()).load_latest().second;
  }
  // Waits (bounded) until the table's background index work has ended.
  static void settle(const table::Table& t) {
    // 3000 rounds of 10 ms bound the wait at about 30 seconds of sleep.
    for (int i = 0; i < 3000; ++i) {
      auto pending = t.pending_background_tasks();
      // An empty answer is not taken for zero: the loop goes on polling until a count is given and
      // that count is 0.
      if (pending && *pending == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // `FAIL()` returns from this function alone, which is why it has to be void. The calling test
    // is marked failed but goes on to its next line.
    FAIL() << "background index work did not end";
  }
  // Takes the first column of each batch as integers, so a query must select the id first. The set
  // drops order and duplicates: two queries with a LIMIT are compared by which rows they found,
  // not by their ranking.
  std::set<std::int64_t> sql_ids(const std::string& query) {
    std::set<std::int64_t> out;
    for (const auto& b : s_.sql(query).batches) {
      for (std::int64_t i = 0; i < b->num_rows(); ++i) {
        out.insert(engine::ScalarValue::from_array(*b->column(0), i).int_value());
      }
    }
    return out;
  }
  // Runs the keyword search through the read layer instead of SQL: first the scored hits, then the
  // ids materialized for them. That second step turns positions in a segment into rows, so an
  // index that numbered its rows wrongly shows up here as wrong ids. Scores are not compared.
  static std::set<std::int64_t> keyword_ids(const table::Table& t, const std::string& word) {
    KeywordSearchParams params;
    params.column = "body";
    params.query = word;
    auto hits = table::read::execute_keyword_search_as_scored(t, params);
    auto rows = table::read::materialize_scored_results(t, hits, std::vector<std::string>{"id"});
    std::set<std::int64_t> out;
    for (const auto& b : rows) {
      // The unchecked cast relies on the tables of this fixture declaring `id` as BIGINT.
      const auto& a = static_cast<const arrow::Int64Array&>(*b->column_by_name("id"));
      for (std::int64_t i = 0; i < a.length(); ++i) out.insert(a.value(i));
    }
    return out;
  }
  // Three segments; the deleted rows sit at the start and in the middle of segments,
  // so the live rows' positions differ from their order in the live stream.
  void fill(const std::string& name) {
    s_.sql("INSERT INTO " + name +
           " VALUES (1, 'alpha beta'), (2, 'beta gamma'), (3, 'gamma alpha'), (4, 'delta alpha')");
    s_.sql("INSERT INTO " + name + " VALUES (5, 'alpha'), (6, 'beta delta'), (7, 'gamma'), (8, 'alpha delta')");
    s_.sql("INSERT INTO " + name + " VALUES (9, 'delta'), (10, 'alpha gamma')");
    // Leaves ids 2 and 4, then 5, 7 and 8, then 9 and 10. Id 4 is at position 3 of its segment but
    // at position 1 among the live rows, so an index counting live rows would point at id 2
    // instead. By word, alpha is left in 4, 5, 8 and 10, beta in 2, gamma in 2, 7 and 10, delta in
    // 4, 8 and 9.
    s_.sql("DELETE FROM " + name + " WHERE id IN (1, 3, 6)");
  }
};

TEST_F(Backfill, AddedIndexAnswersLikeAWriteTimeIndexOnATableWithDeletes) {
  // A keyed table builds its configured indexes when each segment is flushed.
  s_.sql("CREATE TABLE w (id BIGINT, body TEXT)");
  // Key and index are both in place before `fill`, which makes `w` the write-time reference. Table
  // `b` gets the same rows first and its index afterwards.
  s_.sql("ALTER TABLE w ADD PRIMARY KEY (id)");
  s_.sql("CREATE INDEX bw ON w (body) USING bm25");
  fill("w");
  s_.sql("CREATE TABLE b (id BIGINT, body TEXT)");
  fill("b");
  table::Table tb = table("b");
  table::Table tw = table("w");
  // Both tables must be at rest before the index is added, so that what follows on `b` comes from
  // the backfill and not from work the inserts began.
  settle(tw);
  settle(tb);
  s_.sql("CREATE INDEX bb ON b (body) USING bm25");
  settle(tb);

  auto snapshot = manifest::ManifestManager(tb.store(), "", tb.location()).latest();
  auto written = manifest::ManifestManager(tw.store(), "", tw.location()).latest();
  // Three entries show that the DELETE left the segments in place, so the backfill really met
  // segments with deleted rows.
  ASSERT_EQ(snapshot.entries.size(), 3u);
  // Joins the entries of both tables, so the one loop below demands a text index on each segment
  // of `b` and of `w`.
  snapshot.entries.insert(snapshot.entries.end(), written.entries.begin(), written.entries.end());
  for (const auto& e : snapshot.entries) {
    // Three category names pass as a text index, because the two ways of building may record it
    // under different ones.
    bool lexical = std::any_of(e.index_files.begin(), e.index_files.end(), [](const auto& f) {
      return f.column_name == "body" &&
             (f.index_category == "lexical" || f.index_category == "inverted" || f.index_category == "bm25");
    });
    EXPECT_TRUE(lexical) << e.file_path;
  }
  for (std::string word : {"alpha", "beta", "gamma", "delta"}) {
    SCOPED_TRACE(word);
    // A plain substring scan gives the expected rows. It equals a word search here since none of
    // the four words is part of another.
    std::set<std::int64_t> plain = sql_ids("SELECT id FROM b WHERE body LIKE '%" + word + "%'");
    // Without this, a scan and two searches that all found nothing would agree and pass.
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(keyword_ids(tb, word), plain);
    EXPECT_EQ(keyword_ids(tw, word), plain);
  }

  // Nothing is missing any more: a further run, a repair and the open-time inference
  // write no version.
  std::uint64_t version = newest_version(tb);
  // An empty column list sets no restriction, while the next call names the column; neither may
  // commit when each segment is covered.
  table::index_config::backfill_indexes(tb, {});
  table::index_config::backfill_indexes(tb, {"body"});
  s_.sql("MSCK REPAIR TABLE b");
  table::index_config::infer_implicit_indexes(tb);
  // The steps above may leave work in the background; a version it wrote after the comparison
  // would go unseen.
  settle(tb);
  EXPECT_EQ(newest_version(tb), version);
}

TEST_F(Backfill, ARunWithoutConfiguredIndexesBuildsAndWritesNothing) {
  s_.sql("CREATE TABLE b (id BIGINT, body TEXT)");
  fill("b");
  table::Table tb = table("b");
  settle(tb);
  std::uint64_t version = newest_version(tb);
  table::index_config::backfill_indexes(tb, {});
  // Naming a column does not configure an index for it: with none on `body`, the run has nothing
  // to build.
  table::index_config::backfill_indexes(tb, {"body"});
  EXPECT_EQ(newest_version(tb), version);
  // Dropping an index starts a backfill of the dropped column: it rebuilds nothing.
  s_.sql("CREATE INDEX bb ON b (body) USING bm25");
  settle(tb);
  // The statement takes the column's name, `body`, not the index name `bb`.
  s_.sql("ALTER TABLE b DROP INDEX body");
  settle(tb);
  // The dropped column's records left the entries.
  for (const auto& e : manifest::ManifestManager(tb.store(), "", tb.location()).latest().entries) {
    for (const auto& f : e.index_files) EXPECT_NE(f.column_name, "body") << e.file_path;
  }
  EXPECT_NE(sql_ids("SELECT id FROM b WHERE body LIKE '%alpha%'"), std::set<std::int64_t>{});
  // Taken anew, since adding and dropping the index moved the version on from the value above.
  version = newest_version(tb);
  table::index_config::backfill_indexes(tb, {"body"});
  settle(tb);
  EXPECT_EQ(newest_version(tb), version);
}

// Inference reads the index records in the entries and writes matching configurations into the
// schema. Of the four records planted here, just `y` names a column of the table, so it alone may
// lead to a change.
TEST_F(Backfill, InferenceCommitsOnlyConfigurationsThatChangeTheSchema) {
  s_.sql("CREATE TABLE t (id BIGINT, y TEXT)");
  s_.sql("INSERT INTO t VALUES (1, 'a')");
  table::Table t = table("t");
  settle(t);
  manifest::ManifestManager manager(t.store(), "", t.location());
  auto entry = manager.latest().entries.at(0);
  // The table has `id` and `y`. `x` and `zz` are no columns of it, and `a,b` is a joined name that
  // matches no single field, so these three must be passed over without an error and without a
  // commit of their own.
  for (auto [column, category] : std::vector<std::pair<std::string, std::string>>{
           {"x", "json_path"}, {"y", "bloom"}, {"zz", "hnsw"}, {"a,b", "scalar"}}) {
    metadata::IndexFile f;
    f.column_name = column;
    f.index_category = category;
    f.file_path = column + ".idx";
    entry.index_files.push_back(f);
  }
  manifest::manager::commit::import_entries(manager, {entry});
  // Read after the import, which is a commit itself; counting from before it would blur the one
  // version expected from the inference.
  const std::uint64_t before = newest_version(t);

  table::index_config::infer_implicit_indexes(t);
  settle(t);
  // Exactly one more: the unusable records neither block the commit for `y` nor add further ones.
  EXPECT_EQ(newest_version(t), before + 1);
  metadata::Manifest m = manager.load_latest().first;
  const metadata::SchemaField* y = m.schemas.back().find_field("y");
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(y, nullptr);
  // The planted record says nothing about a bloom parameter, so the 0.05 in the expected
  // configuration comes from the inference. Comparing the whole vector also shows that `y` gained
  // no second index.
  EXPECT_EQ(y->indexes, (std::vector<metadata::IndexAlgorithm>{{metadata::IndexAlgorithm::Bloom{0.05f}}}));
  // Opening the table again finds nothing new to record: no further version.
  table::index_config::infer_implicit_indexes(t);
  settle(t);
  EXPECT_EQ(newest_version(t), before + 1);
}

// The third order of events: here the index is configured while the table is empty and has no
// primary key, and the rows come afterwards. Searches must match the scan in this case too,
// deleted rows included.
TEST_F(Backfill, SegmentsFlushedAfterAnIndexWasAddedAnswerKeywordSearches) {
  s_.sql("CREATE TABLE n (id BIGINT, body TEXT)");
  s_.sql("CREATE INDEX bn ON n (body) USING bm25");
  fill("n");
  table::Table tn = table("n");
  settle(tn);
  for (std::string word : {"alpha", "delta"}) {
    EXPECT_EQ(keyword_ids(tn, word), sql_ids("SELECT id FROM n WHERE body LIKE '%" + word + "%'"));
  }
}

// Fixes how one index record expands into the files to delete. For some categories the recorded
// path is a file, for others a prefix that several files share, so deleting just the recorded path
// would leave files behind.
TEST(DroppedIndexFiles, EachCategoryNamesItsFiles) {
  struct Case {
    std::string category, path;
    std::vector<std::string> files;
  };
  // A path ending in `.inv.parquet` brings its `.doclen.parquet` partner along, while a lexical
  // `.idx` stands for itself. For `graph_v2` and `vector` the path is a stem: `s.v` gives five
  // names. Paths ending in `.puffin` give an empty list whatever their category.
  const std::vector<Case> cases = {
      {"lexical", "d/s.body.inv.parquet", {"d/s.body.inv.parquet", "d/s.body.doclen.parquet"}},
      {"lexical", "d/s.body.idx", {"d/s.body.idx"}},
      {"graph_v2", "s.g", {"s.g.graph_v2.csr.offsets", "s.g.graph_v2.csr.edges", "s.g.graph_v2.csr.dict"}},
      {"vector", "s.v",
       {"s.v.hnsw.graph", "s.v.hnsw.data", "s.v.hnsw.pq", "s.v.centroids.parquet", "s.v.mapping.parquet"}},
      {"json_path", "s.meta.json.idx", {"s.meta.json.idx"}},
      {"scalar", "s.k.idx", {"s.k.idx"}},
      // A bundle is decided per entry: kept while another column's record names it.
      {"lexical", "s.puffin", {}},
      {"vector", "s.bf-1.puffin", {}},
  };
  for (const auto& c : cases) {
    metadata::IndexFile f;
    f.index_category = c.category;
    f.file_path = c.path;
    EXPECT_EQ(table::index_config::dropped_index_paths(f, c.path), c.files) << c.category << " " << c.path;
  }
}

// Fixes how a data file path splits into the segment's id and the folder where its index files go.
// The id loses folder and ending; the folder is joined to the table's location.
TEST(BackfillNames, SegmentIdAndDirectoryFromTheDataFilePath) {
  struct Case {
    std::string location, path, id, dir;
  };
  const std::vector<Case> cases = {
      {"s3://b/t/", "data/abc.parquet", "abc", "s3://b/t/data"},
      {"s3://b/t/", "abc.parquet", "abc", "s3://b/t/"},
      {"s3://b/t/", "data/abc.bin", "data/abc.bin", "s3://b/t/data"},
      {"/w/t", "p=1/seg.parquet", "seg", "/w/t/p=1"},
      {"/w/t", ".parquet", "", "/w/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [id, dir] = table::index_config::segment_names(c.location, c.path);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(dir, c.dir);
  }
}

TEST(BackfillCoverage, LexicalNamesCountAsOneAndSegmentsWithoutFilesStay) {
  auto entry = [](std::string path, std::vector<std::pair<std::string, std::string>> files) {
    metadata::ManifestEntry e;
    e.file_path = std::move(path);
    for (auto& [c, k] : files) {
      metadata::IndexFile f;
      f.column_name = c;
      f.index_category = k;
      e.index_files.push_back(f);
    }
    return e;
  };
  std::vector<metadata::ManifestEntry> segments = {
      entry("inverted", {{"body", "inverted"}}),     entry("bm25", {{"body", "bm25"}}),
      entry("capital", {{"body", "Lexical"}}),       entry("none", {}),
      entry("other_column", {{"title", "lexical"}}),
  };
  // Asks for `lexical` on `body`. Entries recorded as `inverted` or `bm25` count as covered and
  // fall out; `Lexical` does not, as the category is compared by case. An index on another column
  // does not cover `body` either. The kept segments stay in their order.
  auto kept = table::index_config::retain_segments_missing_indexes(segments, {{"body", "lexical"}});
  std::vector<std::string> names;
  for (const auto& e : kept) names.push_back(e.file_path);
  EXPECT_EQ(names, (std::vector<std::string>{"capital", "none", "other_column"}));

  // One missing index is enough: the segment has `a` but lacks `b`, so it is kept, once and not
  // once per wanted index. With `a` alone wanted, the last check gets an empty list.
  auto two = table::index_config::retain_segments_missing_indexes({entry("a_only", {{"a", "vector"}})},
                                                                  {{"a", "vector"}, {"b", "lexical"}});
  EXPECT_EQ(two.size(), 1u);
  EXPECT_TRUE(
      table::index_config::retain_segments_missing_indexes({entry("a_only", {{"a", "vector"}})}, {{"a", "vector"}})
          .empty());
}

// Every key of the process-wide index caches that names `path`.
std::vector<std::string> cached_keys_naming(const std::string& path) {
  std::vector<std::string> out;
  // The purge serves as a way to walk the keys: the predicate notes each match and answers false,
  // so no entry is given up. Answering true would empty the very caches the tests go on to
  // inspect.
  vedirivire::core::cache::purge_index_entries([&](const std::string& key) {
    if (key.find(path) != std::string::npos) out.push_back(key);
    return false;
  });
  return out;
}

// Gives bare file names, so a name found in two folders counts once. The tests compare these sets
// before and after an operation.
std::set<std::string> files_under(const std::filesystem::path& dir, const std::string& ending) {
  std::set<std::string> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (f.is_regular_file() && f.path().string().ends_with(ending)) out.insert(f.path().filename().string());
  }
  return out;
}

// A vector index added to, or kept through the compaction of, segments that exist
// gets its files like one built at write time.
TEST_F(Backfill, VectorIndexesReachExistingAndCompactedSegments) {
  s_.sql("CREATE TABLE vx (id BIGINT, v FLOAT[3])");
  // Two inserts make two segments, with ids 0 to 59 and 60 to 119. Id 9 gets the vector [2.25, 2,
  // 1.0].
  for (int part = 0; part < 2; ++part) {
    std::string rows;
    for (int i = 0; i < 60; ++i) {
      int id = part * 60 + i;
      rows += fmt::format("{}({}, [{}, {}, 1.0])", i ? "," : "", id, id * 0.25, id % 7);
    }
    s_.sql("INSERT INTO vx VALUES " + rows);
  }
  table::Table t = table("vx");
  settle(t);
  // Gives the segments that have a vector index and the segments in total, read anew at each call.
  // {0, 2} means nothing is built yet, {2, 2} that each segment is covered, {1, 1} that the merged
  // one is.
  auto vector_segments = [&] {
    std::size_t n = 0, total = 0;
    for (const auto& e : manifest::ManifestManager(t.store(), "", t.location()).latest().entries) {
      ++total;
      n += std::any_of(e.index_files.begin(), e.index_files.end(),
                       [](const auto& f) { return f.column_name == "v" && f.index_category == "vector"; });
    }
    return std::make_pair(n, total);
  };
  EXPECT_EQ(vector_segments(), std::make_pair(std::size_t{0}, std::size_t{2}));
  s_.sql("CREATE INDEX vxv ON vx (v) USING hnsw");
  settle(t);
  EXPECT_EQ(vector_segments(), std::make_pair(std::size_t{2}, std::size_t{2}));
  const std::string nearest = "SELECT id FROM vx ORDER BY v <-> [3.0, 2.0, 1.0] LIMIT 5";
  // Adding 0 keeps the order but makes the sort key something other than the bare distance in
  // `nearest`, and its rows serve as the reference. By Euclidean distance they are ids 8, 9, 10,
  // 15 and 16.
  const std::set<std::int64_t> answer = sql_ids("SELECT id FROM vx ORDER BY 0 + (v <-> [3.0, 2.0, 1.0]) LIMIT 5");
  EXPECT_EQ(sql_ids(nearest), answer);
  s_.sql("COMPACT vx");
  settle(t);
  // Compaction merged the two segments into one, and the new file has to come with an index of its
  // own: the old ones number the rows of files that are no longer listed.
  EXPECT_EQ(vector_segments(), std::make_pair(std::size_t{1}, std::size_t{1}));
  // The compacted segment's bundle lies beside it, recorded table-relative.
  for (const auto& e : manifest::ManifestManager(t.store(), "", t.location()).latest().entries) {
    for (const auto& f : e.index_files) {
      EXPECT_FALSE(f.file_path.starts_with("/")) << f.file_path;
      EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "wh" / "default" / "vx" / f.file_path)) << f.file_path;
    }
  }
  EXPECT_EQ(sql_ids(nearest), answer);
}

TEST_F(Backfill, DroppedIndexLeavesTheCachesAndTheStorage) {
  s_.sql("CREATE TABLE e (id BIGINT, body TEXT, v FLOAT[4])");
  std::string rows;
  for (int i = 0; i < 200; ++i) {
    rows += fmt::format("{}({}, 'w{} alpha', [{}, {}, {}, 1.0])", i ? "," : "", i, i % 7, i * 0.5, i % 3, i % 11);
  }
  // The index exists before any row, so the first segment's vector index is not the work of a
  // later text backfill. The text index follows after the insert.
  s_.sql("CREATE INDEX ev ON e (v) USING hnsw");
  s_.sql("INSERT INTO e VALUES " + rows);
  table::Table t = table("e");
  settle(t);
  const std::filesystem::path dir = dir_.path() / "wh";
  // The first segment's bundle holds only the vector index; the text index added
  // afterwards gets a bundle of its own there, and shares one with the vector index
  // in the segment written after both were configured.
  const std::set<std::string> v_only = files_under(dir, ".puffin");
  s_.sql("CREATE INDEX eb ON e (body) USING bm25");
  settle(t);
  // Inserts the first row again: the text is cut at the first `),` and the `)` is kept. The table
  // has no key, so id 0 is now there twice, in two segments.
  s_.sql("INSERT INTO e VALUES " + rows.substr(0, rows.find("),") + 1));
  settle(t);
  ASSERT_EQ(v_only.size(), 1u);
  ASSERT_EQ(files_under(dir, ".puffin").size(), 3u);
  // Safe to dereference just because the size was asserted to be 1 above.
  const std::string v_bundle = *v_only.begin();

  const std::string nearest = "SELECT id FROM e ORDER BY v <-> [2.0, 1.0, 3.0, 1.0] LIMIT 3";
  const std::set<std::int64_t> answer = sql_ids(nearest);
  // By Euclidean distance the nearest rows are ids 4, 3 and 2. The doubled id 0 is not among them,
  // so the set really holds three.
  ASSERT_EQ(answer.size(), 3u);
  const std::set<std::int64_t> alpha = keyword_ids(t, "alpha");
  ASSERT_FALSE(cached_keys_naming(v_bundle).empty()) << "the search did not go through the index";
  // Kept for the rollback below, which returns to this version after its vector bundle has been
  // deleted.
  const std::uint64_t before = newest_version(t);

  const std::set<std::string> kept_before = files_under(dir, ".puffin");
  s_.sql("ALTER TABLE e DROP INDEX v");
  settle(t);
  const std::set<std::string> kept = files_under(dir, ".puffin");
  EXPECT_FALSE(kept.contains(v_bundle)) << "the bundle holding only the dropped index is deleted";
  EXPECT_EQ(kept.size(), kept_before.size() - 1) << "bundles holding other columns' indexes stay";
  // The caches belong to the process and outlive the file, so a drop that cleared just the storage
  // would leave entries for a bundle that is gone.
  EXPECT_TRUE(cached_keys_naming(v_bundle).empty());
  for (const auto& e : manifest::ManifestManager(t.store(), "", t.location()).latest().entries) {
    for (const auto& f : e.index_files) EXPECT_NE(f.column_name, "v") << e.file_path;
  }
  // Without the index the same query must still give the same rows.
  EXPECT_EQ(sql_ids(nearest), answer);
  EXPECT_EQ(keyword_ids(t, "alpha"), alpha);

  // The version before the drop names the deleted bundle: restored, it loses those
  // records and still answers.
  s_.sql("ALTER TABLE e EXECUTE rollback(" + std::to_string(before) + ")");
  settle(t);
  for (const auto& e : manifest::ManifestManager(t.store(), "", t.location()).latest().entries) {
    for (const auto& f : e.index_files) {
      // Compares by ending, since a record's path may have a folder in front of the bare file
      // name.
      EXPECT_FALSE(f.file_path.ends_with(v_bundle)) << "a record still names the deleted " << v_bundle;
    }
  }
  EXPECT_EQ(sql_ids(nearest), answer);
  EXPECT_EQ(keyword_ids(t, "alpha"), alpha);
}

// Backfilled bundles lie beside their data files and are recorded by table-relative
// paths, so a copy of the table elsewhere searches through them; a record of the
// older absolute form (its file below the table at the path's own segments) is still
// read, and dropping its index removes that file.
TEST_F(Backfill, BackfilledBundlesMoveWithTheTableAndOlderAbsoluteRecordsStillRead) {
  s_.sql("CREATE TABLE m (id BIGINT, body TEXT, v FLOAT[3])");
  for (int part = 0; part < 2; ++part) {
    std::string rows;
    for (int i = 0; i < 40; ++i) {
      int id = part * 40 + i;
      // Ids divisible by 3 get `beta`, the others `alpha`, so both segments hold both words.
      rows += fmt::format("{}({}, '{} w{}', [{}, {}, 1.0])", i ? "," : "", id, id % 3 ? "alpha" : "beta", id % 5,
                          id * 0.25, id % 7);
    }
    s_.sql("INSERT INTO m VALUES " + rows);
  }
  table::Table t = table("m");
  settle(t);
  s_.sql("CREATE INDEX mb ON m (body) USING bm25");
  s_.sql("CREATE INDEX mv ON m (v) USING hnsw");
  settle(t);
  const std::filesystem::path table_dir = dir_.path() / "wh" / "default" / "m";
  // Two indexes added one after the other: each segment keeps the records of both.
  std::size_t bundles = 0;
  for (const auto& e : manifest::ManifestManager(t.store(), "", t.location()).latest().entries) {
    std::set<std::string> columns;
    for (const auto& f : e.index_files) columns.insert(f.column_name);
    // The two indexes were added without a wait between them, so their builds may overlap.
    // Attaching the second must add to a segment's records and not replace those of the first.
    EXPECT_EQ(columns, (std::set<std::string>{"body", "v"})) << e.file_path;
    for (const auto& f : e.index_files) {
      EXPECT_FALSE(f.file_path.starts_with("/") || f.file_path.find("://") != std::string::npos) << f.file_path;
      EXPECT_TRUE(std::filesystem::is_regular_file(table_dir / f.file_path)) << f.file_path;
      // Counts the records whose path has the `.bf-` mark, so the checks on the copy below have
      // backfilled bundles to find.
      bundles += f.file_path.find(".bf-") != std::string::npos;
    }
  }
  ASSERT_GE(bundles, 2u);
  const std::string nearest = "SELECT id FROM m ORDER BY v <-> [3.0, 2.0, 1.0] LIMIT 5";
  const std::set<std::int64_t> answer = sql_ids("SELECT id FROM m ORDER BY 0 + (v <-> [3.0, 2.0, 1.0]) LIMIT 5");
  const std::set<std::int64_t> beta = sql_ids("SELECT id FROM m WHERE body LIKE '%beta%'");
  ASSERT_EQ(answer.size(), 5u);
  ASSERT_FALSE(beta.empty());

  // A copy of the warehouse: its table reads its own bundles.
  std::filesystem::copy(dir_.path() / "wh", dir_.path() / "copy", std::filesystem::copy_options::recursive);
  {
    sql::SqlSession copy;
    copy.set_warehouse((dir_.path() / "copy").string());
    table::Table moved =
        table::TableOptions::from_env("file://" + (dir_.path() / "copy" / "default" / "m").string()).build();
    copy.register_table("m", moved);
    // The cache check below tells the copy from the original by location alone, and the caches are
    // shared in the process. Equal locations would let the original's keys pass for the copy's.
    ASSERT_NE(moved.location(), t.location());
    EXPECT_EQ(keyword_ids(moved, "beta"), beta);
    std::set<std::int64_t> ids;
    for (const auto& b : copy.sql(nearest).batches) {
      for (std::int64_t i = 0; i < b->num_rows(); ++i) {
        ids.insert(engine::ScalarValue::from_array(*b->column(0), i).int_value());
      }
    }
    EXPECT_EQ(ids, answer);
    std::size_t copy_keys = 0, vector_keys = 0;
    for (const auto& key : cached_keys_naming(moved.location())) {
      copy_keys += key.find(".bf-") != std::string::npos;
      // A `#v#` in the key marks an entry for column `v`; it shows that the equal answer came
      // through the index and not from a scan.
      vector_keys += key.find("#v#") != std::string::npos;
    }
    EXPECT_GT(copy_keys, 0u) << "the copy's searches did not load its bundles";
    EXPECT_GT(vector_keys, 0u) << "the copy's nearest-neighbour search did not go through its index";
  }

  // The older form: an absolute record, its file where such builds put it.
  manifest::ManifestManager manager(t.store(), "", t.location());
  std::vector<metadata::ManifestEntry> entries = manager.latest().entries;
  std::set<std::filesystem::path> nested;
  for (auto& e : entries) {
    for (auto& f : e.index_files) {
      // Just the text index is turned into the older form; the records of `v` stay relative, so
      // one entry holds both forms.
      if (f.column_name != "body" || f.file_path.starts_with("/")) continue;
      const std::filesystem::path absolute = table_dir / f.file_path;
      // Dropping the root puts the whole absolute path below the table: for a table at `/a/m`, the
      // file `/a/m/s.puffin` goes to `/a/m/a/m/s.puffin`.
      const std::filesystem::path below = table_dir / absolute.relative_path();
      // Several records can name one file. It is moved once; a second rename would throw, as its
      // source is gone.
      if (!nested.count(below)) {
        std::filesystem::create_directories(below.parent_path());
        std::filesystem::rename(absolute, below);
        nested.insert(below);
      }
      // The record keeps the plain absolute path, where no file lies any more, so a search
      // succeeds just by looking below the table.
      f.file_path = absolute.string();
    }
  }
  ASSERT_FALSE(nested.empty());
  manifest::manager::commit::import_entries(manager, entries);
  EXPECT_EQ(keyword_ids(t, "beta"), beta);
  EXPECT_FALSE(cached_keys_naming(table_dir.relative_path().string()).empty())
      << "the search did not read the nested bundle";
  s_.sql("ALTER TABLE m DROP INDEX body");
  settle(t);
  for (const auto& p : nested) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(sql_ids(nearest), answer);
}

// A build that finishes after its column's index was dropped attaches nothing of it,
// and leaves the other columns' records as they are.
TEST_F(Backfill, ABuildFinishingAfterADropAttachesNothingOfTheDroppedColumn) {
  s_.sql("CREATE TABLE d (id BIGINT, body TEXT, v FLOAT[3])");
  s_.sql("INSERT INTO d VALUES (1, 'alpha', [1.0, 2.0, 3.0]), (2, 'beta', [2.0, 1.0, 0.5])");
  s_.sql("CREATE INDEX db ON d (body) USING bm25");
  s_.sql("CREATE INDEX dv ON d (v) USING hnsw");
  table::Table t = table("d");
  settle(t);
  manifest::ManifestManager manager(t.store(), "", t.location());
  // A copy of the entry from before the drop. It keeps the records that the late builds report
  // further down.
  const metadata::ManifestEntry before = manager.latest().entries.at(0);
  auto records_of = [](const metadata::ManifestEntry& e, const std::string& column) {
    std::vector<metadata::IndexFile> out;
    for (const auto& f : e.index_files) {
      if (f.column_name == column) out.push_back(f);
    }
    return out;
  };
  ASSERT_FALSE(records_of(before, "body").empty());
  ASSERT_FALSE(records_of(before, "v").empty());
  s_.sql("ALTER TABLE d DROP INDEX body");
  settle(t);
  // Late builds of both columns report what they built before the drop.
  manifest::manager::commit::attach_index_files(
      manager, {{before.file_path, {"body"}, records_of(before, "body"), true},
                {before.file_path, {"v"}, records_of(before, "v"), true}});
  const metadata::ManifestEntry after = manager.latest().entries.at(0);
  EXPECT_TRUE(records_of(after, "body").empty());
  // An equal count shows that the records of `v` were neither lost nor attached a second time.
  EXPECT_EQ(records_of(after, "v").size(), records_of(before, "v").size());
}

// A server's stop: a backfill that runs when it comes (or starts after it) stops,
// leaves no file and commits nothing; an open that builds missing indexes then builds
// the index the configuration asks for.
TEST_F(Backfill, AStoppedBackfillLeavesNoFileAndTheNextOpenBuildsTheIndex) {
  s_.sql("CREATE TABLE vs (id BIGINT, v FLOAT[3])");
  std::string rows;
  for (int i = 0; i < 300; ++i) rows += fmt::format("{}({}, [{}, {}, 1.0])", i ? "," : "", i, i * 0.25, i % 7);
  s_.sql("INSERT INTO vs VALUES " + rows);
  table::Table t = table("vs");
  settle(t);
  const std::filesystem::path folder = dir_.path() / "wh" / "default" / "vs";
  // Looks at the table folder's own level and not below it. The CREATE INDEX may write a version
  // in the manifest folder, which must not count as a file left by the build.
  auto data_files = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    }
    return out;
  };
  auto vector_segments = [](const table::Table& table) {
    std::size_t n = 0;
    for (const auto& e : manifest::ManifestManager(table.store(), "", table.location()).latest().entries) {
      n += std::any_of(e.index_files.begin(), e.index_files.end(), [](const auto& f) { return f.column_name == "v"; });
    }
    return n;
  };
  const std::set<std::string> before = data_files();
  // The stop is a point in time kept for the whole process. Set to now, it has passed by the time
  // the CREATE INDEX starts its backfill.
  table::index_config::stop_backfills_at(std::chrono::steady_clock::now());
  s_.sql("CREATE INDEX vsv ON vs (v) USING hnsw");
  settle(t);
  const std::uint64_t configured = newest_version(t);
  // Lifted after `settle`, so that no build under way sees the stop vanish, and before the
  // reopening, which has to be able to build.
  table::index_config::stop_backfills_at(std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(data_files(), before);
  EXPECT_EQ(vector_segments(t), 0u);

  table::OpenRules rules;
  rules.build_missing_indexes = true;
  table::set_open_rules(rules);
  table::Table reopened = table::TableOptions::from_env(t.location()).build();
  // The rules are global too. They are reset as soon as the table is open, so later opens in this
  // process do not start builds.
  table::set_open_rules({});
  settle(reopened);
  // The configuration was committed in spite of the stop, so the open needs one version to attach
  // the index and no more.
  EXPECT_EQ(newest_version(reopened), configured + 1);
  EXPECT_EQ(vector_segments(reopened), 1u);
  // Nothing is missing any more: the next open builds nothing.
  table::set_open_rules(rules);
  table::Table again = table::TableOptions::from_env(t.location()).build();
  table::set_open_rules({});
  settle(again);
  EXPECT_EQ(newest_version(again), configured + 1);
}

}  // namespace
