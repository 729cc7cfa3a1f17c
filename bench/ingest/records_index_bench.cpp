// The vector index build of the records benchmark's segments on its own: segments of
// 10,000 rows of 128 values drawn uniformly from [-1, 1] (as records_rows.mjs draws
// them), each built in memory as a segment's build does, one after the other.
// Reports the build time, recall@10 of the index's search (the default probes)
// against brute force, and how many of each cluster's 10 nearest points a walk of
// its graph with the default beam finds (what a search walking the graphs would get).
//
//   vv_records_index_bench [--segments N] [--rows N] [--queries N] [--whole 0|1]
//
// With --whole 1, each segment's whole index build is timed as a flush runs it
// (segment::build_segment_indexes of an (id, text, vector) batch with an HNSW index
// on the vector and a BM25 index on the text, into a bundle in a local directory):
// the text's tokens, the vector index and the bundle's write.
//
// Run under `taskset -c 0-<N-1>` for N processors (the CPU pool follows the affinity).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/index/build_inverted/build_inverted.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/metadata/index_algorithm.h"
#include "core/segment/build.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"
#include "platform/runtime/runtime.h"

using namespace vedirivire::core;
using index::QueryVector;
using index::hnsw_ivf::HnswIvfIndex;

namespace {

std::size_t option(int argc, char** argv, const char* name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return static_cast<std::size_t>(std::stoull(argv[i + 1]));
  }
  return fallback;
}

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

float l2(const float* a, const float* b, std::size_t n) {
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// The whole index builds of `segments` batches of (id, text, vector) rows.
void whole_builds(std::size_t segments, std::size_t rows, std::size_t dim, std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> word(0, 1999);
  index::build_inverted::register_all_index_builders();
  auto dir = base::TempDir::create("records-index-");
  auto store = object_store::LocalFileSystem::make(dir.path());
  double seconds = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    arrow::Int64Builder ids;
    arrow::StringBuilder texts;
    arrow::FixedSizeListBuilder vectors(std::make_unique<arrow::Float32Builder>(), static_cast<std::int32_t>(dim));
    auto* values = static_cast<arrow::Float32Builder*>(vectors.value_builder());
    for (std::size_t r = 0; r < rows; ++r) {
      ids.append(static_cast<std::int64_t>(s * rows + r));
      std::string text;
      for (int w = 0; w < 12; ++w) text += fmt::format("w{} ", word(rng));
      texts.append(text + fmt::format("uniq{}", s * rows + r));
      vectors.append();
      for (std::size_t d = 0; d < dim; ++d) values->append(uniform(rng));
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("text", arrow::utf8()),
                                 arrow::field("vector", arrow::fixed_size_list(arrow::float32(), dim))});
    auto batch = arrow::RecordBatch::make(schema, {ids.finish(), texts.finish(), vectors.finish()});
    segment::SegmentDescriptor descriptor;
    descriptor.location = dir.path().string();
    descriptor.segment_id = fmt::format("seg_{}", s);
    descriptor.output_path = fmt::format("seg_{}.parquet", s);
    descriptor.selected_columns = std::vector<std::string>{"vector"};
    std::map<std::string, segment::ColumnIndexSpec> specs;
    specs["vector"] = {{metadata::IndexAlgorithm{metadata::IndexAlgorithm::Hnsw{}}}, true};
    specs["text"] = {{metadata::IndexAlgorithm{metadata::IndexAlgorithm::Bm25{}}}, true};
    auto start = std::chrono::steady_clock::now();
    auto built = segment::build_segment_indexes(descriptor, {"vector", "text"}, batch, std::move(specs), store);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (built.entry.index_files.empty()) std::printf("segment %zu has no index files\n", s);
  }
  std::printf("%zu processors: %zu whole segment index builds of %zu rows in %.3f s (%.1f ms a segment)\n",
              rt::available_parallelism(), segments, rows, seconds, 1000 * seconds / segments);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t segments = option(argc, argv, "--segments", 4);
  const std::size_t rows = option(argc, argv, "--rows", 10000);
  const std::size_t queries = option(argc, argv, "--queries", 50);
  constexpr std::size_t dim = 128;
  std::mt19937 rng(7);
  if (option(argc, argv, "--whole", 0) != 0) {
    whole_builds(segments, rows, dim, rng);
    return 0;
  }
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  double seconds = 0;
  double write_seconds = 0;
  std::size_t file_bytes = 0;
  double found = 0, wanted = 0, walked = 0, walk_wanted = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    std::vector<float> data(rows * dim);
    for (auto& x : data) x = uniform(rng);
    std::string records;
    put_u32(records, 0x48535631);
    put_u32(records, dim);
    for (std::size_t r = 0; r < rows; ++r) {
      put_u32(records, static_cast<std::uint32_t>(r));
      put_u32(records, dim);
      records.append(reinterpret_cast<const char*>(data.data() + r * dim), dim * 4);
    }
    auto start = std::chrono::steady_clock::now();
    HnswIvfIndex built = HnswIvfIndex::build_in_memory(records, VectorMetric::L2, std::nullopt, std::nullopt,
                                                       metadata::IndexAlgorithm{metadata::IndexAlgorithm::Hnsw{}});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    built.write_files([&](std::string_view, std::string_view bytes) { file_bytes += bytes.size(); });
    write_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t q = 0; q < queries; ++q) {
      std::vector<float> v(dim);
      for (auto& x : v) x = uniform(rng);
      QueryVector query{QueryVector::Float32{v}};
      auto answer = index::hnsw_ivf::search_clusters(built, query, 10, index::hnsw_ivf::kDefaultProbes);
      std::vector<std::pair<float, std::uint64_t>> all(rows);
      for (std::size_t r = 0; r < rows; ++r) all[r] = {l2(v.data(), data.data() + r * dim, dim), r};
      std::partial_sort(all.begin(), all.begin() + 10, all.end());
      std::set<std::uint64_t> truth;
      for (std::size_t i = 0; i < 10; ++i) truth.insert(all[i].second);
      for (const auto& [row, _] : answer) found += static_cast<double>(truth.count(row));
      wanted += 10;
      for (const auto& [_, e] : built.clusters) {
        auto scanned = e.graph.scan(query, 10, nullptr, std::numeric_limits<float>::infinity());
        if (!scanned) continue;
        std::set<std::uint64_t> nearest;
        for (const auto& h : *scanned) nearest.insert(h.data_id);
        for (const auto& h : e.graph.search(query, 10, index::hnsw_ivf::kDefaultEf, nullptr)) {
          walked += static_cast<double>(nearest.count(h.data_id));
        }
        walk_wanted += static_cast<double>(nearest.size());
      }
    }
  }
  std::printf("%zu processors: %zu segments of %zu rows built in %.3f s (%.1f ms a segment), their files (%.1f MB) "
              "made in %.1f ms a segment; search recall@10 %.4f, cluster graph walk recall@10 %.4f\n",
              rt::available_parallelism(), segments, rows, seconds, 1000 * seconds / segments, file_bytes / 1e6,
              1000 * write_seconds / segments, found / wanted, walk_wanted > 0 ? walked / walk_wanted : 0.0);
  return found / wanted >= 0.95 ? 0 : 1;
}
