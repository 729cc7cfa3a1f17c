#include "core/segment/build.h"

#include <fstream>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/segment/data_file.h"
#include "core/segment/finish.h"
#include "core/wal/crash_boundary.h"
#include "platform/arrow/builder.h"
#include "platform/base/error.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::segment {
namespace {

namespace fs = std::filesystem;
using metadata::IndexAlgorithm;

arrow::RecordBatchPtr edges_batch() {
  arrow::Int64Builder src, dst;
  arrow::StringBuilder label;
  arrow::ListBuilder emb(std::make_unique<arrow::Float32Builder>());
  for (int i = 0; i < 3; ++i) {
    src.append(i);
    dst.append(i + 1);
    label.append("l" + std::to_string(i));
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
 public:
  RecordingBuilders() {
    IndexBuilders hooks;
    hooks.build_column_index = [this](SegmentIndexBuilder&, const std::string& name, const arrow::ArrayPtr& column,
                                      std::uint64_t) {
      std::lock_guard lock(mutex_);
      columns_.insert(name);
      if (name == "both") composite_ = column->as<arrow::StringArray>().value(1);
    };
    hooks.spool_edges = [this](SegmentIndexBuilder& b, const std::string& graph, const std::string& src,
                               const std::string& dst, const arrow::RecordBatch& batch, std::uint64_t) {
      if (!batch.column_by_name(src)) base::fail("Missing src_col");
      if (!batch.column_by_name(dst)) base::fail("Missing dst_col");
      auto path = fs::path(b.local_directory()) / (b.segment_id + "." + graph + ".tmp.graph.bin");
      std::ofstream(path, std::ios::binary) << std::string(20 * static_cast<size_t>(batch.num_rows()), '\0');
      b.graph_temp_files.with([&](auto& m) { m[graph] = path.string(); });
    };
    hooks.build_csr_graph = [](const std::string&, const std::string& base) {
      std::vector<std::string> out;
      for (const char* s : {".graph_v2.csr.offsets", ".graph_v2.csr.edges", ".graph_v2.csr.dict"}) {
        out.push_back(base + s);
        std::ofstream(out.back()) << s;
      }
      return out;
    };
    set_index_builders(hooks);
  }
  ~RecordingBuilders() { set_index_builders({}); }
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
  b.indexed_columns = {"label"};
  b.column_index_specs["both"].algorithms = {IndexAlgorithm{IndexAlgorithm::CompositeBitmap{{"label", "src"}}}};
  b.column_index_specs["off"] = {{IndexAlgorithm{IndexAlgorithm::CompositeBitmap{{"label"}}}}, false};
  b.column_index_specs["g"].algorithms = {IndexAlgorithm{IndexAlgorithm::CsrGraph{"src", "dst"}}};
  index_batch(b, *edges_batch(), 0);
  // The list column always, "label" as indexed; "src"/"dst" are neither.
  EXPECT_EQ(hooks.columns(), (std::set<std::string>{"emb", "label", "both"}));
  EXPECT_EQ(hooks.composite(), std::string("l1\0"
                                           "1",
                                           4));
  EXPECT_EQ(b.graph_temp_files.get().count("g"), 1u);

  b.select_all_columns = true;
  index_batch(b, *edges_batch(), 3);
  EXPECT_TRUE(hooks.columns().count("dst"));

  SegmentIndexBuilder bad(d);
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
  auto store = object_store::InMemory::make();
  SegmentDescriptor d;
  d.location = "s3://bucket/dir";
  d.segment_id = "S";
  // The data file, as the flush writes it with a builder of its own.
  SegmentIndexBuilder data(d);
  data.store = store;
  auto batch = edges_batch();
  write_segment_file(data, batch);
  auto staged = data.generated_files.get().at(0);
  auto uploaded = build_and_upload_indexes(data);
  EXPECT_EQ(uploaded, std::vector<std::string>{"s3://bucket/dir/S.parquet"});
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_NO_THROW(store->head(object_store::Path::parse("dir/S.parquet")));

  d.location = "s3://bucket/dir/";
  std::map<std::string, ColumnIndexSpec> specs;
  specs["g"].algorithms = {IndexAlgorithm{IndexAlgorithm::CsrGraph{"src", "dst"}}};
  auto result = build_segment_indexes(d, {}, batch, specs, store);
  // The bundle is written straight to the store; the graph files never reach the list.
  EXPECT_EQ(result.files, std::vector<std::string>{"s3://bucket/dir/S.puffin"});
  ASSERT_EQ(result.entry.index_files.size(), 3u);
  EXPECT_EQ(result.entry.index_files[0].column_name, "g");
  EXPECT_NO_THROW(store->head(object_store::Path::parse("dir/S.puffin")));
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
  local.generated_files.with([](auto& l) { l = {"/some/where.parquet"}; });
  EXPECT_EQ(build_and_upload_indexes(local), std::vector<std::string>{"/some/where.parquet"});

  auto before = crash::injected_crash_count();
  crash::arm(crash::CrashBoundary::IndexUpload);
  try {
    build_segment_indexes(d, {}, edges_batch(), {}, store);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "injected crash at boundary 'index_upload'");
  }
  EXPECT_EQ(crash::injected_crash_count(), before + 1);
  auto result = build_segment_indexes(d, {}, edges_batch(), {}, store);
  EXPECT_EQ(result.files, std::vector<std::string>{(tmp.path() / "S.puffin").string()});
}

}  // namespace
}  // namespace vedirivire::core::segment
