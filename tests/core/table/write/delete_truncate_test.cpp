// TRUNCATE and DELETE by filter: position delete files attached to the live entries,
// the condition taken as one expression, and the Iceberg snapshot of a delete.

#include <gmock/gmock.h>

#include "core/metadata/files/table_metadata_files.h"
#include "core/table/read/read.h"
#include "core/table/write/delete_rows.h"
#include "core/table/write/primary_key.h"
#include "core/table/write/upsert.h"
#include "platform/engine/logical/expr.h"
#include "platform/engine/sql/parser.h"
#include "support/delete_hook_store.h"
#include "write_fixture.h"

namespace write_test {
namespace {

using ::testing::HasSubstr;
namespace tw = table::write;

TEST_F(WriteTest, TruncateEmptiesTheTableAndItsLogButKeepsTheSchema) {
  Table t = create();
  for (int i = 0; i < 3; ++i) {
    tw::write_batches(t, {rows({i})});
    tw::commit(t);
  }
  tw::write_batches(t, {rows({10}), rows({11})});
  tw::truncate(t);
  EXPECT_TRUE(latest(t).entries.empty());
  EXPECT_TRUE(t.buffered().empty());
  EXPECT_EQ(log_file_count(wal_dir()), 0u);
  EXPECT_EQ(t.schema()->field_names(), std::vector<std::string>{"id"});
  tw::write_batches(t, {rows({20})});
  tw::commit(t);
  Table again = open();
  EXPECT_EQ(all_ids(again), std::vector<std::int64_t>{20});
}

TEST_F(WriteTest, DeleteWritesPositionDeletesAndPublishesADeleteSnapshot) {
  Table t = create();
  tw::write_batches(t, {rows({1, 2, 3, 4})});
  tw::commit(t);
  tw::write_batches(t, {rows({5, 6})});
  tw::commit(t);
  table::delete_matching(t, "id % 2 = 0");
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{1, 3, 5}));
  auto snap = latest(t);
  for (const auto& e : snap.entries) {
    ASSERT_FALSE(e.delete_files.empty());
    for (const auto& d : e.delete_files) EXPECT_THAT(d.file_path, HasSubstr("del-pos-"));
  }
  auto md = metadata::read_table_metadata(t.store());
  EXPECT_EQ(md.snapshots.back().summary.at("operation"), "delete");
  EXPECT_EQ(*md.current_snapshot_id, static_cast<std::int64_t>(snap.version));

  table::delete_matching(t, "TRUE");
  EXPECT_TRUE(all_ids(t).empty());
}

TEST_F(WriteTest, DeleteConditionIsOneExpressionNeverMoreSql) {
  Table t = create(arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())}));
  tw::write_batches(t, {id_name_rows({1, 2, 3}, "n")});
  tw::commit(t);
  for (const char* bad : {"id = 1; DELETE FROM t", "id = 1) OR (1 = 1", "missing_column = 1", "id = 1 LIMIT 0"}) {
    try {
      table::delete_matching(t, bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to parse delete filter") << bad;
    }
  }
  // Text that looks like SQL inside a value is only a value.
  table::delete_matching(t, "name = 'n1'' OR ''1''=''1' OR name = 'x WHERE TRUE'");
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{1, 2, 3}));
  // The parsed WHERE expression of a statement, as the SQL session passes it.
  auto statement = engine::sql::parse_expression("name = 'n2' AND id = 2");
  table::delete_where(t, statement);
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{1, 3}));
  // A logical expression built from key values, as a merge does.
  table::delete_by_expr(t, engine::binary_expr(engine::col("id"), engine::Operator::Eq, engine::lit(std::int64_t{3})));
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{1}));
}

// A delete's condition is read as a read's filter is: the rows a read with the filter
// returns are exactly the rows the delete removes, on either selection road, for the
// functions a filter may call too (a delete used to refuse those).
TEST_F(WriteTest, DeleteConditionsSelectTheRowsAReadFilterSelects) {
  const std::vector<std::string> filters = {
      "id >= 3 AND id < 6",
      "name LIKE '%2' OR id IS NULL",
      "json_exists(meta, 'k')",
      "json_path_exists(meta, '$.j')",
      "json_extract_path_text(meta, 'k') = 'b'",
      "json_typeof(meta) = 'object' AND id % 2 = 0",
      "t.id = 7",
  };
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("meta", arrow::utf8())});
  int n = 0;
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    // The roads take turns.
    const auto selection = n % 2 ? table::DeleteSelection::Scan : table::DeleteSelection::Pruned;
    const std::string name = "c" + std::to_string(n++);
    Table t = Table::create(table::TableOptions::from_env("file://" + (dir_.path() / name).string())
                                .with_wal_dir(dir_.path() / ("wal-" + name)),
                            schema);
    for (int part = 0; part < 2; ++part) {
      arrow::Int64Builder id;
      arrow::StringBuilder names, meta;
      for (int i = part * 5; i < part * 5 + 5; ++i) {
        id.append(i);
        names.append("n" + std::to_string(i));
        if (i % 3 == 0) {
          meta.append_null();
        } else {
          meta.append(i % 3 == 1 ? "{\"k\": \"b\"}" : "{\"j\": [1, 2]}");
        }
      }
      tw::write_batches(t, {arrow::RecordBatch::make(schema, {id.finish(), names.finish(), meta.finish()}, 5)});
      tw::commit(t);
    }
    std::vector<std::int64_t> kept_by_read = ids_of(table::read::read_batches(t, filter, std::nullopt, std::nullopt));
    std::sort(kept_by_read.begin(), kept_by_read.end());
    ASSERT_FALSE(kept_by_read.empty());
    std::vector<std::int64_t> before = all_ids(t);
    auto outcome = table::delete_matching(t, filter, selection);
    EXPECT_EQ(outcome.rows, kept_by_read.size());
    std::vector<std::int64_t> left = all_ids(t), removed;
    std::set_difference(before.begin(), before.end(), left.begin(), left.end(), std::back_inserter(removed));
    EXPECT_EQ(removed, kept_by_read);
  }
}

TEST_F(WriteTest, DeleteOfATableWithoutSegmentsCommitsNothing) {
  Table t = create();
  auto before = latest(t).version;
  table::delete_matching(t, "id = 1");
  EXPECT_EQ(latest(t).version, before);
}


// Rows of the pruning fixture: ids [from, to) with names, scores, flags and days, some
// of them NULL.
arrow::RecordBatchPtr mixed_rows(std::int64_t from, std::int64_t to) {
  arrow::Int64Builder id;
  arrow::StringBuilder name;
  arrow::Float64Builder score;
  arrow::BooleanBuilder flag;
  arrow::Date32Builder day;
  for (std::int64_t i = from; i < to; ++i) {
    id.append(i);
    if (i % 7 == 0) name.append_null(); else name.append("n" + std::to_string(i));
    if (i % 5 == 0) score.append_null(); else score.append(static_cast<double>(i) * 0.5);
    flag.append(i % 3 == 0);
    day.append(static_cast<std::int32_t>(20000 + i / 4));
  }
  return arrow::RecordBatch::make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                     arrow::field("score", arrow::float64()), arrow::field("flag", arrow::boolean()),
                     arrow::field("day", arrow::date32())}),
      {id.finish(), name.finish(), score.finish(), flag.finish(), day.finish()});
}

// The live ids as a reader sees them (position and equality deletes applied).
std::vector<std::int64_t> live_ids(const Table& t) {
  return ids_of(table::read::read_batches(t, std::nullopt, std::nullopt, std::vector<std::string>{"id"}));
}

// Position delete files name their data files by the location they were written
// at: a table moved elsewhere reads its data but not its deletes, and the read fails
// naming the delete file rather than showing the deleted rows again.
TEST_F(WriteTest, AMovedTableWithDeletesReadsTheRowsTheOriginalReads) {
  {
    Table t = create();
    tw::write_batches(t, {rows({1, 2, 3, 4})});
    tw::commit(t);
    table::delete_matching(t, "id % 2 = 0");
    EXPECT_EQ(live_ids(t), (std::vector<std::int64_t>{1, 3}));
  }
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::rename(dir_.path() / "t", elsewhere);
  Table moved = table::TableOptions::from_env("file://" + elsewhere.string()).with_wal_dir(dir_.path() / "wal2").build();
  // The delete file's rows name the data file where it lay; they still apply.
  EXPECT_EQ(live_ids(moved), (std::vector<std::int64_t>{1, 3}));
  table::delete_matching(moved, "id = 3");
  EXPECT_EQ(live_ids(moved), (std::vector<std::int64_t>{1}));
}

// A position delete file as another Iceberg writer makes it: one Parquet file whose
// rows name rows of several data files by their full locations. Moved, then rewritten
// at its new place by commits that write the manifests anew (a property change, a
// removal), the table still applies every one of those deletes, and so it does after
// a further move (its manifests then lie where it lay before, while the file's rows
// name the data files where they were first written).
TEST_F(WriteTest, AForeignDeleteOfSeveralFilesStillAppliesAfterMovesAndRewrites) {
  {
    Table t = create();
    tw::write_batches(t, {rows({1, 2, 3})});
    tw::commit(t);
    tw::write_batches(t, {rows({4, 5, 6})});
    tw::commit(t);
    manifest::ManifestManager manager(t.store(), "", t.location());
    auto entries = manager.latest().entries;
    ASSERT_EQ(entries.size(), 2u);
    arrow::StringBuilder paths;
    arrow::Int64Builder pos;
    for (const auto& e : entries) {
      // The middle row of each file (ids 2 and 5).
      paths.append(t.location() + "/" + e.file_path);
      pos.append(1);
    }
    arrow::KeyValueMetadata path_md, pos_md;
    path_md["PARQUET:field_id"] = "2147483546";
    pos_md["PARQUET:field_id"] = "2147483545";
    auto schema = std::make_shared<arrow::Schema>(
        arrow::FieldVector{std::make_shared<arrow::Field>("file_path", arrow::utf8(), false, path_md),
                           std::make_shared<arrow::Field>("pos", arrow::int64(), false, pos_md)});
    auto bytes = parquet::write_to_buffer({arrow::RecordBatch::make(schema, {paths.finish(), pos.finish()})}, schema);
    t.store()->put(object_store::Path::parse("data/foreign-deletes.parquet"),
                   object_store::Bytes(std::string(bytes.begin(), bytes.end())));
    metadata::DeleteFile file;
    file.file_path = t.location() + "/data/foreign-deletes.parquet";
    file.content.kind = metadata::DeleteContent::Position{};
    file.record_count = 2;
    file.file_size_bytes = static_cast<std::int64_t>(bytes.size());
    manifest::manager::commit::ManifestCommit change;
    for (const auto& e : entries) change.delete_attachments.push_back({e.file_path, file});
    manifest::manager::commit::commit_entry(manager, change);
    ASSERT_EQ(live_ids(t), (std::vector<std::int64_t>{1, 3, 4, 6}));
  }
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::rename(dir_.path() / "t", elsewhere);
  const std::string moved_location = "file://" + elsewhere.string();
  auto open_moved = [&] { return table::TableOptions::from_env(moved_location).with_wal_dir(dir_.path() / "wal2").build(); };
  Table moved = open_moved();
  ASSERT_EQ(live_ids(moved), (std::vector<std::int64_t>{1, 3, 4, 6}));

  manifest::ManifestManager manager(moved.store(), "", moved.location());
  manifest::manager::commit::ManifestCommit property;
  property.property_updates = std::unordered_map<std::string, std::string>{{"owner", "elsewhere"}};
  manifest::manager::commit::commit_entry(manager, property);
  EXPECT_EQ(live_ids(moved), (std::vector<std::int64_t>{1, 3, 4, 6}));

  // A third file added and removed again: a commit that rewrites what it keeps.
  tw::write_batches(moved, {rows({7})});
  tw::commit(moved);
  std::string third;
  for (const auto& e : manager.latest().entries) {
    if (e.delete_files.empty()) third = e.file_path;
  }
  ASSERT_FALSE(third.empty());
  manifest::manager::commit::ManifestCommit removal;
  removal.removed_paths = {third};
  manifest::manager::commit::commit_entry(manager, removal);
  EXPECT_EQ(live_ids(moved), (std::vector<std::int64_t>{1, 3, 4, 6}));
  // Opened afresh, with nothing cached from before the rewrites.
  EXPECT_EQ(live_ids(open_moved()), (std::vector<std::int64_t>{1, 3, 4, 6}));
  table::delete_matching(moved, "id = 6");
  EXPECT_EQ(live_ids(moved), (std::vector<std::int64_t>{1, 3, 4}));

  const fs::path third_place = dir_.path() / "third";
  fs::rename(elsewhere, third_place);
  Table again = table::TableOptions::from_env("file://" + third_place.string()).with_wal_dir(dir_.path() / "wal3").build();
  EXPECT_EQ(live_ids(again), (std::vector<std::int64_t>{1, 3, 4}));
}

// The pruned delete (statistics, bloom filters, indexes, files in parallel) removes
// exactly what reading and judging every row removes, on the same table history:
// NULLs, rows deleted before by position and by equality, conditions no statistic
// or index can judge.
TEST_F(WriteTest, PrunedDeleteRemovesWhatAScanOfEveryRowRemoves) {
  auto make = [&](const std::string& name) {
    Table t = Table::create(table::TableOptions::from_env("file://" + (dir_.path() / name).string())
                                .with_wal_dir(dir_.path() / ("wal-" + name)),
                            mixed_rows(0, 1)->schema());
    table::primary_key::set_identifier_fields(t, {"id"});
    for (std::int64_t s = 0; s < 6; ++s) {
      tw::write_batches(t, {mixed_rows(s * 10, s * 10 + 10)});
      tw::commit(t);
    }
    table::delete_matching(t, "id % 10 = 3", table::DeleteSelection::Scan);
    equality_delete(t, 15);
    return t;
  };
  Table pruned = make("pruned");
  Table scanned = make("scanned");
  ASSERT_EQ(live_ids(pruned), live_ids(scanned));
  ASSERT_EQ(live_ids(pruned).size(), 53u);
  struct Case {
    const char* condition;
    std::size_t candidates;  // data files left after the statistics
  };
  const Case cases[] = {
      {"id = 25", 1},
      {"id IN (1, 33, 57, 1000)", 3},
      {"id BETWEEN 40 AND 44", 1},
      {"id = 15", 1},  // deleted by equality: nothing to do
      {"id = 13", 1},  // deleted by position before
      {"name = 'n12'", 6},
      {"name IS NULL AND id < 30", 3},
      {"score > 20 AND flag", 6},
      {"score IS NULL OR id = 2", 6},
      {"length(name) = 3", 6},
      {"id > 50 OR name = 'n4'", 6},
      {"CAST(id AS VARCHAR) = '6'", 6},
      {"day = DATE '2024-10-04'", 6},
      {"id = 'x'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    table::DeleteOutcome a, b;
    const std::size_t before = live_ids(pruned).size();
    try {
      a = table::delete_matching(pruned, c.condition);
    } catch (const base::Error& e) {
      EXPECT_THROW(table::delete_matching(scanned, c.condition, table::DeleteSelection::Scan), base::Error) << e.what();
      continue;
    }
    b = table::delete_matching(scanned, c.condition, table::DeleteSelection::Scan);
    EXPECT_EQ(live_ids(pruned), live_ids(scanned));
    EXPECT_EQ(a.rows, before - live_ids(pruned).size());  // live rows only, each once
    EXPECT_EQ(a.segments, 6u);
    EXPECT_LE(a.candidates, c.candidates);
    EXPECT_EQ(b.read, 6u);
  }
  table::delete_matching(pruned, "TRUE");
  EXPECT_TRUE(live_ids(pruned).empty());
}

// A handful of keys spread over many data files whose statistics overlap: the bloom
// filters of the key column leave only the files that hold them to be read.
TEST_F(WriteTest, DeleteOfAFewKeysReadsOnlyTheDataFilesHoldingThem) {
  Table t = create(arrow::schema({arrow::field("id", arrow::int64(), false)}));
  table::primary_key::set_identifier_fields(t, {"id"});
  for (std::int64_t s = 0; s < 8; ++s) {
    tw::write_batches(t, {rows({s, s + 8, s + 16, s + 24})});
    tw::commit(t);
  }
  table::DeleteOutcome out = table::delete_matching(t, "id IN (3, 12)");
  EXPECT_EQ(out.segments, 8u);
  EXPECT_EQ(out.candidates, 8u);
  EXPECT_EQ(out.read, 2u);
  EXPECT_EQ(out.with_deletes, 2u);
  EXPECT_EQ(out.rows, 2u);
  // Statistics alone: nothing but the file of ids 0..31 that holds 40 is absent.
  out = table::delete_matching(t, "id = 40");
  EXPECT_EQ(out.candidates, 0u);
  EXPECT_EQ(out.read, 0u);
  // A condition the indexes cannot answer reads every file and still deletes every
  // match.
  out = table::delete_matching(t, "id % 8 = 1 OR id = 0");
  EXPECT_EQ(out.read, 8u);
  EXPECT_EQ(out.rows, 5u);
  std::vector<std::int64_t> want;
  for (std::int64_t i = 0; i < 32; ++i) {
    if (i != 3 && i != 12 && i % 8 != 1 && i != 0) want.push_back(i);
  }
  EXPECT_EQ(all_ids(t), want);
}

// Whether `f` fails with the error of a concurrent change.
bool is_conflict(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.find<table::ConcurrentChange>() != nullptr;
  }
  return false;
}

// Data files of ids {0, 1}, {10, 11}, ... one commit each.
void write_pairs(const Table& t, std::int64_t files) {
  for (std::int64_t s = 0; s < files; ++s) {
    tw::write_batches(t, {rows({s * 10, s * 10 + 1})});
    tw::commit(t);
  }
}

// Another writer's commits beside those rows: a delete of 21, a new file of 50.
void change_other_files(const Table& t) {
  table::delete_matching(t, "id = 21");
  tw::write_batches(t, {rows({50})});
  tw::commit(t);
}

// An UPDATE's new rows replace the rows it read: another writer's changes to other
// data files leave it be; a change to a row it replaces, or a new row its condition
// selects, makes it fail with ConcurrentChange (nothing committed) so it reads again.
TEST_F(WriteTest, AReplacementHoldsOnlyWhileTheRowsItReplacesAreUnchanged) {
  Table t = create();
  write_pairs(t, 4);
  // Other files change: a row deleted from the file of 20, a new file of 50.
  table::ReadView read = table::ReadView::of(t);
  change_other_files(t);
  table::replace_where(t, "id = 10", {rows({110})}, read);
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{0, 1, 11, 20, 30, 31, 50, 110}));

  // The replaced row itself was deleted meanwhile.
  read = table::ReadView::of(t);
  table::delete_matching(t, "id = 30");
  EXPECT_TRUE(is_conflict([&] { table::replace_where(t, "id = 30", {rows({130})}, read); }));
  // A row the condition selects was added meanwhile.
  read = table::ReadView::of(t);
  tw::write_batches(t, {rows({1})});
  tw::commit(t);
  EXPECT_TRUE(is_conflict([&] { table::replace_where(t, "id = 1", {rows({101})}, read); }));
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{0, 1, 1, 11, 20, 31, 50, 110}));
}

// The same for a MERGE's rows, put in by key: a key it read whose row another writer
// deleted, or a row under one of its keys in a new data file, makes it read again.
TEST_F(WriteTest, AnUpsertOfRowsReadHoldsOnlyWhileTheRowsUnderItsKeysAreUnchanged) {
  auto upsert_read = [&](Table& t, std::vector<std::int64_t> ids, const table::ReadView& read, std::uint64_t keys) {
    table::upsert(t, {rows(ids)}, "id", Table::DeleteMode::MergeOnRead, {}, &read, keys);
  };
  Table t = create();
  write_pairs(t, 3);
  // Other files change: fine. Key 40 is new (read as not matched).
  table::ReadView read = table::ReadView::of(t);
  change_other_files(t);
  upsert_read(t, {10, 40}, read, 1);
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{0, 1, 10, 11, 20, 40, 50}));
  // The row under a key it read was deleted meanwhile.
  read = table::ReadView::of(t);
  table::delete_matching(t, "id = 0");
  EXPECT_TRUE(is_conflict([&] { upsert_read(t, {0}, read, 1); }));
  // A row under a key it read as absent was added meanwhile.
  read = table::ReadView::of(t);
  tw::write_batches(t, {rows({60})});
  tw::commit(t);
  EXPECT_TRUE(is_conflict([&] { upsert_read(t, {60}, read, 0); }));
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{1, 10, 11, 20, 40, 50, 60}));
}

// Another writer deleting other rows of the data file a statement replaces rows of
// (one-row UPDATEs of one table, whose rows share their first file) leaves it be,
// before its commit as well as during it.
TEST_F(WriteTest, ReplacedRowsHoldWhileOtherRowsOfTheirFileAreDeleted) {
  Table t = create();
  tw::write_batches(t, {rows({0, 1, 2, 3, 4})});
  tw::commit(t);
  table::ReadView read = table::ReadView::of(t);
  table::delete_matching(t, "id = 1");
  table::replace_where(t, "id = 0", {rows({100})}, read);
  read = table::ReadView::of(t);
  table::delete_matching(t, "id = 2");
  table::upsert(t, {rows({3})}, "id", Table::DeleteMode::MergeOnRead, {}, &read, 1);
  EXPECT_EQ(all_ids(t), (std::vector<std::int64_t>{3, 4, 100}));
}

using test_support::DeleteHookStore;

// What another writer commits while a statement that replaces the row of id 0 is
// between finding it and committing: it holds unless that row itself is gone.
TEST_F(WriteTest, AConcurrentCommitConflictsOnlyWhenItTouchesTheRowsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const Table&)> other;
    bool stands;
    bool removes_the_row = false;
  };
  const std::vector<Case> cases = {
      {"another row of the file deleted", [](const Table& o) { table::delete_matching(o, "id = 1"); }, true},
      {"another row of the file updated",
       [](const Table& o) { table::replace_where(o, "id = 2", {rows({102})}, table::ReadView::of(o)); }, true},
      {"the row deleted", [](const Table& o) { table::delete_matching(o, "id = 0"); }, false, true},
      {"the row updated",
       [](const Table& o) { table::replace_where(o, "id = 0", {rows({0})}, table::ReadView::of(o)); }, false},
  };
  // Retire: a merge that deletes the row under its key (WHEN MATCHED THEN DELETE).
  enum class Statement { Update, Merge, MergeOfRowsRead, Retire };
  // Keyed, data files carry bloom filters of their keys; else their column statistics
  // tell which keys they may hold.
  for (bool keyed : {true, false}) {
    for (Statement statement : {Statement::Update, Statement::Merge, Statement::MergeOfRowsRead, Statement::Retire}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", statement " << static_cast<int>(statement)
                                          << (keyed ? ", keyed" : ", without a key"));
        dir_ = base::TempDir::create("vv-write-");
        Table other = create(arrow::schema({arrow::field("id", arrow::int64(), false)}));
        if (keyed) table::primary_key::set_identifier_fields(other, {"id"});
        tw::write_batches(other, {rows({0, 1, 2, 3})});
        tw::commit(other);
        tw::write_batches(other, {rows({10, 11})});
        tw::commit(other);
        auto store = std::make_shared<DeleteHookStore>(other.store());
        Table t = table::TableOptions::from_env(location()).with_wal_dir(dir_.path() / "wal-hooked").with_store(store).build();
        table::ReadView read = table::ReadView::of(t);
        store->action = [&] { c.other(other); };
        bool conflict = false;
        int attempts = 1;
        try {
          if (statement == Statement::Update) {
            table::replace_where(t, "id = 0", {rows({100})}, read);
          } else if (statement == Statement::Retire) {
            attempts = table::upsert(t, {}, "id", Table::DeleteMode::MergeOnRead, {rows({0})}).attempts;
          } else {
            attempts = table::upsert(t, {rows({0})}, "id", Table::DeleteMode::MergeOnRead, {},
                                     statement == Statement::MergeOfRowsRead ? &read : nullptr, 1)
                           .attempts;
          }
        } catch (const base::Error& e) {
          ASSERT_NE(e.find<table::ConcurrentChange>(), nullptr) << e.what();
          conflict = true;
        }
        EXPECT_FALSE(store->action) << "the other writer did not run";
        if (statement == Statement::Merge || statement == Statement::Retire) {
          // Without a read of its own the merge takes the newest rows again.
          EXPECT_FALSE(conflict);
          EXPECT_EQ(attempts, c.stands ? 1 : 2);
        } else {
          EXPECT_EQ(conflict, !c.stands);
        }
        std::vector<std::int64_t> ids = all_ids(t);
        const bool replaced = statement == Statement::Update && !conflict;
        const bool gone = replaced || statement == Statement::Retire || (conflict && c.removes_the_row);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), gone ? 0 : 1);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 100), replaced ? 1 : 0);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), c.name == std::string("another row of the file deleted") ? 0 : 1);
        for (const Table* done : {&t, &other}) {
          done->wait_for_index_builds(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        }
      }
    }
  }
}

// Many small deletes and writes, as an agent's one-row UPDATEs make them: each commit
// adds a manifest for its data file and one for its deletes, and the list is rewritten
// only now and then, so the manifests written stay proportional to the commits (each
// commit rewrote every manifest once there were more deletes than the consolidation
// count: a quadratic number of files, and as many read per commit).
TEST_F(WriteTest, ManifestsWrittenStayProportionalToTheCommits) {
  Table t = create();
  constexpr std::int64_t kRows = 80;
  tw::write_batches(t, {rows(range(0, kRows))});
  tw::commit(t);
  std::vector<std::int64_t> want;
  for (std::int64_t i = 0; i < kRows; ++i) {
    table::delete_matching(t, "id = " + std::to_string(i));
    tw::write_batches(t, {rows({1000 + i})});
    tw::commit(t);
    want.push_back(1000 + i);
  }
  std::size_t manifests = 0, versions = 0;
  for (const auto& f : fs::directory_iterator(dir_.path() / "t" / "_manifest")) {
    const std::string name = f.path().filename().string();
    manifests += name.ends_with(".avro") && !name.starts_with("snap-");
    versions += name.starts_with("v") && name.ends_with(".json");
  }
  EXPECT_LE(manifests, 6 * versions) << versions << " versions";
  EXPECT_EQ(all_ids(t), want);
  EXPECT_EQ(all_ids(open()), want);
}

}  // namespace
}  // namespace write_test
