#include "core/segment/build.h"

#include <fstream>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/segment/data_file.h"
#include "core/segment/finish.h"
#include "core/segment/kept_index_builders.h"
#include "core/wal/crash_boundary.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::segment {
namespace {

namespace fs = std::filesystem;
using metadata::IndexAlgorithm;

// Three rows with src = i, dst = i + 1, label = "l" + i and a one-element list in emb. Row 1 thus
// reads 1, 2, "l1", [1.0].
arrow::RecordBatchPtr edges_batch() {
  arrow::Int64Builder src, dst;
  arrow::StringBuilder label;
  arrow::ListBuilder emb(std::make_unique<arrow::Float32Builder>());
  for (int i = 0; i < 3; ++i) {
    src.append(i);
    dst.append(i + 1);
    label.append("l" + std::to_string(i));
    // Opens the row's list; the value appended to the child builder next belongs to it.
    emb.append();
    static_cast<arrow::Float32Builder*>(emb.value_builder())->append(1.0f);
  }
  auto schema =
      arrow::schema({arrow::field("src", arrow::int64()), arrow::field("dst", arrow::int64()),
                     arrow::field("label", arrow::utf8()), arrow::field("emb", arrow::list(arrow::float32()))});
  return arrow::RecordBatch::make(schema, {src.finish(), dst.finish(), label.finish(), emb.finish()});
}

// A minimal set of index kinds: records what it is fed and leaves a graph edge file.
class RecordingBuilders {
  KeptIndexBuilders kept_;  // first: put back after the hooks go

 public:
  // The hooks are global and capture `this`, so the object must stay in place while they are set.
  // kept_ is constructed before this body runs, so it exists before the builders are replaced, and
  // as the first member it is destroyed last.
  RecordingBuilders() {
    IndexBuilders hooks;
    hooks.build_column_index = [this](SegmentIndexBuilder&, const std::string& name, const arrow::ArrayPtr& column,
                                      std::uint64_t) {
      std::lock_guard lock(mutex_);
      columns_.insert(name);
      // Keeps the key text of row 1, so a batch fed under the name "both" needs at least two rows.
      if (name == "both") composite_ = column->as<arrow::StringArray>().value(1);
    };
    hooks.spool_edges = [this](SegmentIndexBuilder& b, const std::string& graph, const std::string& src,
                               const std::string& dst, const arrow::RecordBatch& batch, std::uint64_t) {
      // A missing endpoint column fails before any file is written.
      if (!batch.column_by_name(src)) base::fail("Missing src_col");
      if (!batch.column_by_name(dst)) base::fail("Missing dst_col");
      auto path = fs::path(b.local_directory()) / (b.segment_id + "." + graph + ".tmp.graph.bin");
      // Writes 20 zero bytes per row, 60 for the three-row batch. The temporary stream closes at
      // the end of the statement, so the file is complete before its path is recorded.
      std::ofstream(path, std::ios::binary) << std::string(20 * static_cast<size_t>(batch.num_rows()), '\0');
      b.graph_temp_files.with([&](auto& m) { m[graph] = path.string(); });
    };
    hooks.build_csr_graph = [](const std::string&, const std::string& base) {
      std::vector<std::string> out;
      // Leaves three small files next to `base` and returns their paths; a build with one graph
      // therefore ends up with three index entries.
      for (const char* s : {".graph_v2.csr.offsets", ".graph_v2.csr.edges", ".graph_v2.csr.dict"}) {
        out.push_back(base + s);
        std::ofstream(out.back()) << s;
      }
      return out;
    };
    set_index_builders(hooks);
  }
  // Returns a copy taken under the lock, since jobs may run the hooks on several threads.
  std::set<std::string> columns() {
    std::lock_guard lock(mutex_);
    return columns_;
  }
  std::string composite() {
    std::lock_guard lock(mutex_);
    return composite_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> columns_;
  std::string composite_;
};

// The size follows the argument between 2 and 8. Zero is a case of its own and gives 4, not the
// lower bound.
TEST(IndexingPool, SizeIsBounded) {
  EXPECT_EQ(indexing_pool_size(1), 2u);
  EXPECT_EQ(indexing_pool_size(6), 6u);
  EXPECT_EQ(indexing_pool_size(64), 8u);
  EXPECT_EQ(indexing_pool_size(0), 4u);
}

TEST(IndexBatch, PassesFeedTheConfiguredBuilders) {
  RecordingBuilders hooks;
  base::TempDir tmp = base::TempDir::create("idx-");
  SegmentDescriptor d;
  d.location = tmp.path().string();
  d.segment_id = "S";
  SegmentIndexBuilder b(d);
  // The specs below cover a composite over two columns, one that is switched off and a graph.
  // "off" must not appear among the recorded names even though its column exists.
  b.indexed_columns = {"label"};
  b.column_index_specs["both"].algorithms = {IndexAlgorithm{IndexAlgorithm::CompositeBitmap{{"label", "src"}}}};
  b.column_index_specs["off"] = {{IndexAlgorithm{IndexAlgorithm::CompositeBitmap{{"label"}}}}, false};
  b.column_index_specs["g"].algorithms = {IndexAlgorithm{IndexAlgorithm::CsrGraph{"src", "dst"}}};
  index_batch(b, *edges_batch(), 0);
  // The list column always, "label" as indexed; "src"/"dst" are neither.
  EXPECT_EQ(hooks.columns(), (std::set<std::string>{"emb", "label", "both"}));
  // The expected text is "l1", a NUL and "1", four bytes. The length is passed because a plain C
  // string would stop at the NUL, and the literal is split because "\01" would be read as a single
  // octal escape.
  EXPECT_EQ(hooks.composite(), std::string("l1\0"
                                           "1",
                                           4));
  EXPECT_EQ(b.graph_temp_files.get().count("g"), 1u);

  // Recorded names add up over both calls, so the check looks for dst, which the first call did
  // not hand on. The offset 3 continues after the three rows already fed.
  b.select_all_columns = true;
  index_batch(b, *edges_batch(), 3);
  EXPECT_TRUE(hooks.columns().count("dst"));

  SegmentIndexBuilder bad(d);
  // The error is raised inside the spool hook and has to come out of index_batch, not get lost in
  // a job.
  bad.column_index_specs["g"].algorithms = {IndexAlgorithm{IndexAlgorithm::CsrGraph{"nope", "dst"}}};
  EXPECT_THROW(index_batch(bad, *edges_batch(), 0), base::Error);
  SegmentIndexBuilder missing(d);
  missing.column_index_specs["c"].algorithms = {IndexAlgorithm{IndexAlgorithm::CompositeBitmap{{"nope"}}}};
  try {
    index_batch(missing, *edges_batch(), 0);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Column nope not found for composite index");
  }
}

TEST(SegmentIndexTask, ObjectStoreSegmentUploadsStagedFiles) {
  RecordingBuilders hooks;
  // A fresh in-memory store, so whatever is found in it later was put there by this test.
  auto store = object_store::InMemory::make();
  SegmentDescriptor d;
  d.location = "s3://bucket/dir";
  d.segment_id = "S";
  auto batch = edges_batch();
  fs::path staging_dir;
  {
    // The data file, as the flush writes it with a builder of its own.
    SegmentIndexBuilder data(d);
    data.store = store;
    write_segment_file(data, batch);
    // The file is staged locally first; `at` throws if the write recorded no file.
    auto staged = data.generated_files.get().at(0);
    staging_dir = fs::path(staged).parent_path();
    auto uploaded = build_and_upload_indexes(data);
    EXPECT_EQ(uploaded, std::vector<std::string>{"s3://bucket/dir/S.parquet"});
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_NO_THROW(store->head(object_store::Path::parse("dir/S.parquet")));
    // The directory must outlast the upload, because it belongs to the builder, which is still
    // alive here.
    EXPECT_TRUE(fs::is_directory(staging_dir));
  }
  // The emptied staging directory goes with its builder (one per segment written).
  EXPECT_FALSE(fs::exists(staging_dir));

  // The trailing slash must not lead to a double slash in the bundle's URL or key.
  d.location = "s3://bucket/dir/";
  std::map<std::string, ColumnIndexSpec> specs;
  specs["g"].algorithms = {IndexAlgorithm{IndexAlgorithm::CsrGraph{"src", "dst"}}};
  auto result = build_segment_indexes(d, {}, batch, specs, store);
  // The bundle is written straight to the store; the graph files never reach the list.
  EXPECT_EQ(result.files, std::vector<std::string>{"s3://bucket/dir/S.puffin"});
  // One entry for each of the three files the graph hook produced, all under the spec's name "g".
  ASSERT_EQ(result.entry.index_files.size(), 3u);
  EXPECT_EQ(result.entry.index_files[0].column_name, "g");
  EXPECT_NO_THROW(store->head(object_store::Path::parse("dir/S.puffin")));
}

// A build asked to offer its bundle leaves the stored bytes to the next load of the
// bundle for as long as its result holds the offer; others offer nothing.
TEST(SegmentIndexTask, AnOfferedBundleIsTheStoredOneUntilTheResultGoes) {
  RecordingBuilders hooks;
  std::map<std::string, ColumnIndexSpec> specs;
  specs["g"].algorithms = {IndexAlgorithm{IndexAlgorithm::CsrGraph{"src", "dst"}}};
  for (bool offer : {false, true}) {
    // A new store per round, so that the second round cannot find the bundle of the first.
    auto store = object_store::InMemory::make();
    SegmentDescriptor d;
    d.location = "s3://bucket/dir";
    d.segment_id = "S";
    d.offer_bundle = offer;
    {
      auto result = build_segment_indexes(d, {}, edges_batch(), specs, store);
      // Must be asked while `result` is alive; the inner block ends right after, which withdraws
      // the offer before the last check.
      auto offered = cache::written_bytes(*store, "dir/S.puffin");
      ASSERT_EQ(offered.has_value(), offer);
      if (offer) {
        EXPECT_EQ(offered->view(), store->get(object_store::Path::parse("dir/S.puffin")).bytes().view());
      }
    }
    EXPECT_FALSE(cache::written_bytes(*store, "dir/S.puffin"));
  }
}

TEST(SegmentIndexTask, LocalTableUploadsNothingAndCrashPointFiresOnce) {
  RecordingBuilders hooks;
  base::TempDir tmp = base::TempDir::create("idx-");
  auto store = object_store::InMemory::make();
  SegmentDescriptor d;
  d.location = tmp.path().string();
  d.segment_id = "S";
  SegmentIndexBuilder local(d);
  local.store = store;
  // The test never creates this file. Getting the path back unchanged shows that a local table's
  // files are listed and not uploaded.
  local.generated_files.with([](auto& l) { l = {"/some/where.parquet"}; });
  EXPECT_EQ(build_and_upload_indexes(local), std::vector<std::string>{"/some/where.parquet"});

  // The count covers the whole process, so the test compares it with its value from before.
  auto before = crash::injected_crash_count();
  crash::arm(crash::CrashBoundary::IndexUpload);
  try {
    build_segment_indexes(d, {}, edges_batch(), {}, store);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "injected crash at boundary 'index_upload'");
  }
  EXPECT_EQ(crash::injected_crash_count(), before + 1);
  // The same build without arming again must succeed, which shows that the crash point disarmed
  // itself when it fired.
  auto result = build_segment_indexes(d, {}, edges_batch(), {}, store);
  EXPECT_EQ(result.files, std::vector<std::string>{(tmp.path() / "S.puffin").string()});
}

}  // namespace
}  // namespace vedirivire::core::segment

namespace vedirivire::core::segment {
namespace {

// The per-batch jobs: which columns a column job hands on, and the composite key
// texts a composite job builds.
class Jobs : public ::testing::Test {
  KeptIndexBuilders kept_;  // first: put back after the hooks go

 protected:
  // Records what the column index hook receives: all names in call order, but just the last column
  // and row offset. The tests call the jobs directly and read these members once a job has
  // returned.
  Jobs() {
    IndexBuilders hooks;
    hooks.build_column_index = [this](SegmentIndexBuilder&, const std::string& name, const arrow::ArrayPtr& column,
                                      std::uint64_t row_offset) {
      std::lock_guard lock(mutex_);
      seen_.push_back(name);
      last_ = column;
      offset_ = row_offset;
    };
    set_index_builders(hooks);
  }

  std::mutex mutex_;
  std::vector<std::string> seen_;
  arrow::ArrayPtr last_;
  std::uint64_t offset_ = 0;
};

// A list column is handed on without being asked for. A large list or a plain column needs its
// exact name in indexed_columns, or select_all_columns.
TEST_F(Jobs, ColumnJobSelection) {
  arrow::ListBuilder list(std::make_unique<arrow::Float32Builder>());
  list.append();
  arrow::LargeListBuilder large(std::make_unique<arrow::Float32Builder>());
  large.append();
  arrow::Int64Builder price;
  price.append(1);
  auto schema =
      arrow::schema({arrow::field("emb", arrow::list(arrow::float32())),
                     arrow::field("big", arrow::large_list(arrow::float32())), arrow::field("Price", arrow::int64())});
  auto batch = arrow::RecordBatch::make(schema, {list.finish(), large.finish(), price.finish()});
  SegmentDescriptor d;
  d.segment_id = "S";
  struct Case {
    std::vector<std::string> indexed;
    bool all;
    std::vector<std::string> handed_on;
  };
  for (const Case& c : std::vector<Case>{{{}, false, {"emb"}},
                                         {{"price"}, false, {"emb"}},  // names are case-sensitive
                                         {{"Price", "big"}, false, {"emb", "big", "Price"}},
                                         {{}, true, {"emb", "big", "Price"}}}) {
    SegmentIndexBuilder b(d);
    b.indexed_columns = c.indexed;
    b.select_all_columns = c.all;
    seen_.clear();
    // Runs one job per column in schema order, so the names come out as emb, big, Price even where
    // the case lists Price before big.
    for (int i = 0; i < batch->num_columns(); ++i) column_index_job(b, *batch, 4096, i, *schema->field(i));
    EXPECT_EQ(seen_, c.handed_on);
    if (!seen_.empty()) {
      // The batch's row offset has to reach the builder unchanged.
      EXPECT_EQ(offset_, 4096u);
    }
  }
}

TEST_F(Jobs, CompositeKeysJoinCellTextsWithNul) {
  arrow::StringBuilder city;
  city.append("Oslo");
  city.append_null();
  // The explicit length keeps the NUL inside the cell, which the key must carry over as it is.
  city.append(std::string("a\0b", 3));
  arrow::Int32Builder year;
  year.append(2024);
  year.append(2024);
  year.append_null();
  arrow::Float64Builder one;
  one.append(1.0);
  one.append(0.1);
  one.append(1.0);
  // Timestamps appear in keys as microseconds whatever the column's unit, so 1 second becomes
  // 1000000 and -1 becomes -1000000.
  arrow::TimestampBuilder ts(arrow::TimeUnit::Second);
  ts.append(1);
  ts.append(0);
  ts.append(-1);
  auto schema = arrow::schema({arrow::field("city", arrow::utf8()), arrow::field("year", arrow::int32()),
                               arrow::field("one", arrow::float64()),
                               arrow::field("ts", arrow::timestamp(arrow::TimeUnit::Second))});
  auto batch = arrow::RecordBatch::make(schema, {city.finish(), year.finish(), one.finish(), ts.finish()});
  SegmentDescriptor d;
  d.segment_id = "S";
  SegmentIndexBuilder b(d);
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> values;
  };
  // A null cell contributes the word null, and 1.0 is written as 1. A column may be named twice,
  // and with no columns each row still gets an empty, non-null key. The `s` suffix keeps embedded
  // NULs, and the literals are split after \0 so that following digits do not join the escape.
  for (const Case& c : std::vector<Case>{
           {{"city", "year"},
            {"Oslo\0"s
             "2024",
             "null\0"s
             "2024",
             "a\0b\0null"s}},
           {{"one"}, {"1", "0.1", "1"}},
           {{"ts", "ts"},
            {"1000000\0"s
             "1000000",
             "0\0"s
             "0",
             "-1000000\0"s
             "-1000000"}},
           {{}, {"", "", ""}},
       }) {
    composite_index_job(b, *batch, 7, "key", c.columns);
    ASSERT_EQ(seen_.back(), "key");
    const auto& text = last_->as<arrow::StringArray>();
    // One key per row of the batch, also in the case without columns.
    ASSERT_EQ(text.length(), 3);
    for (int r = 0; r < 3; ++r) {
      EXPECT_FALSE(text.is_null(r));
      EXPECT_EQ(std::string(text.value(r)), c.values[static_cast<std::size_t>(r)]) << r;
    }
  }
  // Columns are checked in the order given, so {"gone", "nope"} reports gone.
  for (auto [columns, missing] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"city", "nope"}, "nope"}, {{"gone", "nope"}, "gone"}}) {
    try {
      // The slice has no rows, so the error must come from looking up the columns and not from
      // reading cells.
      composite_index_job(b, *batch->slice(0, 0), 0, "key", columns);
      ADD_FAILURE();
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Column " + missing + " not found for composite index");
    }
  }
}

}  // namespace
}  // namespace vedirivire::core::segment
