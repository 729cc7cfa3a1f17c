#include "core/index/build_vector/build_vector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/index/gpu/gpu.h"
#include "core/index/test_data.h"
#include "core/metadata/index_algorithm.h"
#include "core/segment/finish.h"
#include "core/segment/index_builder.h"
#include "core/segment/kept_index_builders.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/type.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::index::build_vector {
namespace {

namespace fs = std::filesystem;
using metadata::IndexAlgorithm;

// A List<Float32> column of data[from, to), and a null after them when asked.
arrow::ArrayPtr vectors(const std::vector<std::vector<float>>& data, std::size_t from, std::size_t to,
                        bool null_after) {
  arrow::ListBuilder list(arrow::list(arrow::float32()), std::make_unique<arrow::Float32Builder>());
  auto* values = static_cast<arrow::Float32Builder*>(list.value_builder());
  for (std::size_t i = from; i < to; ++i) {
    list.append();
    values->append_values(data[i]);
  }
  if (null_after) list.append_null();
  return list.finish();
}

TEST(HnswIvfRegistration, RegistersTheVectorBuilderAndKeepsTheOthers) {
  segment::KeptIndexBuilders kept;
  segment::IndexBuilders hooks;
  bool called = false;
  hooks.spool_edges = [&](auto&, const auto&, const auto&, const auto&, const auto&, auto) { called = true; };
  segment::set_index_builders(hooks);
  register_index_builder();
  auto now = segment::index_builders();
  EXPECT_TRUE(now.build_vector_index);
  EXPECT_TRUE(now.spool_edges);
  (void)called;
}

// A segment's vector column goes through the registered builders: temporary vector
// file per batch, then the HNSW-IVF index built and saved from it.
TEST(HnswIvfRegistration, SegmentBuildOfAVectorColumn) {
  segment::KeptIndexBuilders kept;
  auto dir = base::TempDir::create();
  segment::IndexBuilders hooks;
  std::vector<std::string> others;
  hooks.build_column_index = [&](auto&, const std::string& name, const auto&, std::uint64_t) {
    others.push_back(name);
  };
  segment::set_index_builders(hooks);
  register_index_builder();
  segment::SegmentDescriptor descriptor;
  descriptor.location = dir.path().string();
  descriptor.segment_id = "seg1";
  segment::SegmentIndexBuilder builder(descriptor);
  builder.select_all_columns = true;
  auto data = testing::clustered(300, 4, 3, 77);
  // A row without a vector ends each batch: it is left out.
  auto batch_of = [&](std::size_t from, std::size_t to) { return vectors(data, from, to, true); };
  auto hooks_now = segment::index_builders();
  hooks_now.build_column_index(builder, "emb", batch_of(0, 150), 0);
  hooks_now.build_column_index(builder, "emb", batch_of(150, 300), 151);
  arrow::Int32Builder ints;
  ints.append(1);
  hooks_now.build_column_index(builder, "n", ints.finish(), 0);
  EXPECT_EQ(others, std::vector<std::string>{"n"});
  auto files = builder.vector_temp_files.get();
  ASSERT_EQ(files.count("emb"), 1u);
  EXPECT_EQ(fs::file_size(files["emb"]), 8u + 300u * (8 + 16));
  auto built = hooks_now.build_vector_index(files["emb"], VectorMetric::L2, IndexAlgorithm{IndexAlgorithm::Hnsw{}});
  auto saved = built->save((dir.path() / "seg1.emb.hnsw").string());
  ASSERT_GE(saved.size(), 3u);
  EXPECT_TRUE(saved.front().ends_with(".centroids.parquet"));
}

// Column names never lead a temporary vector file out of the segment's staging
// directory, every batch stays in the file (also for a remote table, whose staging
// directory is made once per segment), and a row of another length is left out so
// the file stays readable.
TEST(VectorTempFile, EncodedNameAllBatchesAndOneLength) {
  auto dir = base::TempDir::create();
  for (const std::string& location : {dir.path().string(), std::string("memory://vector-temp-file")}) {
    segment::SegmentDescriptor descriptor;
    descriptor.location = location;
    descriptor.segment_id = "seg1";
    segment::SegmentIndexBuilder builder(descriptor);
    builder.select_all_columns = true;
    auto batch = [](std::vector<std::vector<float>> rows) {
      arrow::ListBuilder list(arrow::list(arrow::float32()), std::make_unique<arrow::Float32Builder>());
      for (const auto& r : rows) {
        list.append();
        static_cast<arrow::Float32Builder*>(list.value_builder())->append_values(r);
      }
      return list.finish();
    };
    const std::string name = "../up/emb";
    EXPECT_TRUE(build_column_index(builder, name, batch({{1, 2, 3, 4}, {1, 2, 3}, {5, 6, 7, 8}}), 0));
    EXPECT_TRUE(build_column_index(builder, name, batch({{9, 9, 9, 9}}), 3));
    auto files = builder.vector_temp_files.get();
    ASSERT_EQ(files.count(name), 1u) << location;
    fs::path path = files[name];
    EXPECT_EQ(path.parent_path(), fs::path(builder.local_directory())) << location;
    EXPECT_EQ(path.filename().string(), "seg1...%2Fup%2Femb.tmp.vec.bin") << location;
    EXPECT_EQ(fs::file_size(path), 8u + 3u * (8 + 16)) << location;
    if (location.starts_with("memory://")) fs::remove_all(builder.local_directory());
  }
}

// Under the builder's memory limit a column's records stay in memory, every batch
// of them (the bytes the temporary file would hold) and no file is made; the batch
// that passes the limit moves them all to the column's file, which then takes the
// later batches. Memory and file hold the same bytes: the header, then each row's
// id, length and values. The finish builds the index from memory without a file of
// its own and packs the same index files.
TEST(VectorRecordsInMemory, KeptUnderTheLimitThenMovedToTheFile) {
  segment::KeptIndexBuilders kept;
  auto dir = base::TempDir::create();
  segment::set_index_builders({});
  register_index_builder();
  auto data = testing::clustered(300, 4, 3, 5);
  auto batch_of = [&](std::size_t from, std::size_t to) { return vectors(data, from, to, false); };
  constexpr std::uint64_t kRecord = 8 + 16;
  std::string expected;
  auto put = [&](const void* p, std::size_t n) { expected.append(static_cast<const char*>(p), n); };
  const std::uint32_t head[2] = {0x48535631, 4};
  put(head, 8);
  for (std::uint32_t r = 0; r < 300; ++r) {
    const std::uint32_t id_len[2] = {r, 4};
    put(id_len, 8);
    put(data[r].data(), 16);
  }
  struct Case {
    std::uint64_t limit;
    bool in_memory;
  };
  for (const Case& c : {Case{8 + 300 * kRecord, true}, Case{8 + 200 * kRecord, false}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    segment::SegmentDescriptor descriptor;
    descriptor.location = (dir.path() / std::to_string(c.limit)).string();
    descriptor.segment_id = "seg1";
    segment::SegmentIndexBuilder builder(descriptor);
    builder.select_all_columns = true;
    builder.vector_memory_limit = c.limit;
    builder.store = object_store::InMemory::make();
    for (std::size_t from = 0; from < 300; from += 100) {
      EXPECT_TRUE(build_column_index(builder, "emb", batch_of(from, from + 100), from));
    }
    auto records = builder.vector_records.get();
    auto files = builder.vector_temp_files.get();
    if (c.in_memory) {
      ASSERT_EQ(records.count("emb"), 1u);
      EXPECT_EQ(records["emb"].size(), 8u + 300u * kRecord);
      EXPECT_EQ(std::string(records["emb"].begin(), records["emb"].end()), expected);
      EXPECT_TRUE(files.empty());
      EXPECT_FALSE(fs::exists(descriptor.location));
    } else {
      EXPECT_TRUE(records.empty());
      ASSERT_EQ(files.count("emb"), 1u);
      EXPECT_EQ(fs::file_size(files["emb"]), 8u + 300u * kRecord);
      std::ifstream in(files["emb"], std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    }
    segment::finish_indexes(builder);
    auto index_files = builder.index_files.get();
    ASSERT_GE(index_files.size(), 3u);
    EXPECT_EQ(index_files.front().blob_type, "org.apache.iceberg.vector.centroids");
    std::size_t mapping = 0;
    for (const auto& f : index_files) mapping += f.blob_type == "org.apache.iceberg.vector.cluster-mapping";
    EXPECT_EQ(mapping * 2 + 1, index_files.size());
    // Nothing is left beside the segment's data: the index files went to the bundle.
    if (fs::exists(descriptor.location)) {
      EXPECT_TRUE(fs::is_empty(descriptor.location));
    }
  }
}

// A vector column without a configured index gets exactly this one.
TEST(VectorBuildDefaults, DefaultHnswConfiguration) {
  IndexAlgorithm want{IndexAlgorithm::Hnsw{"l2", 16, 200, std::nullopt, std::nullopt}};
  EXPECT_EQ(metadata::default_hnsw_params(), want);
  EXPECT_EQ(metadata::default_hnsw_params().type_tag(), "hnsw");
}

// The column's own device, else the build's, becomes the process-wide compute
// context before the column is indexed, unless that device is in force already; a
// device that cannot be had leaves the context alone and the build goes on.
TEST(VectorBuildDevice, ColumnDeviceOverridesTheBuildDevice) {
  const gpu::GpuContext saved = gpu::default_backend();
  auto dir = base::TempDir::create();
  struct Case {
    gpu::DeviceKind start;
    std::optional<std::string> build_device;
    std::optional<std::string> column_device;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {gpu::DeviceKind::Cuda, "cpu", std::nullopt, true},
      {gpu::DeviceKind::Cuda, "cuda", "cpu", true},
      {gpu::DeviceKind::Cuda, "cpu", "cuda", false},  // not available: left as it was
      {gpu::DeviceKind::Cuda, std::nullopt, "no such device", false},
      {gpu::DeviceKind::Cpu, "cpu", std::nullopt, false},  // in force already
      {gpu::DeviceKind::Cpu, std::nullopt, "auto", false},
      {gpu::DeviceKind::Cuda, std::nullopt, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A context of the starting kind over a backend of its own, to tell it apart.
    gpu::GpuContext start{std::make_shared<gpu::CpuBackend>(), 0, c.start};
    gpu::set_backend(start);
    segment::SegmentDescriptor descriptor;
    descriptor.location = dir.path().string();
    descriptor.segment_id = "seg" + std::to_string(i);
    descriptor.build_device = c.build_device;
    if (c.column_device) descriptor.column_build_devices["emb"] = *c.column_device;
    segment::SegmentIndexBuilder builder(descriptor);
    builder.select_all_columns = true;
    arrow::ListBuilder list(arrow::list(arrow::float32()), std::make_unique<arrow::Float32Builder>());
    list.append();
    static_cast<arrow::Float32Builder*>(list.value_builder())->append_values(std::vector<float>{1, 2});
    EXPECT_TRUE(build_column_index(builder, "emb", list.finish(), 0)) << i;
    EXPECT_EQ(builder.vector_temp_files.get().count("emb"), 1u) << i;
    auto now = gpu::current_backend();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->backend != start.backend, c.replaced) << i;
    if (c.replaced) {
      EXPECT_EQ(now->kind, gpu::DeviceKind::Cpu) << i;
    }
  }
  gpu::set_backend(saved);
}

}  // namespace
}  // namespace vedirivire::core::index::build_vector
