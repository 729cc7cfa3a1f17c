// What an HNSW-IVF index's files take while they are packed into a segment's bundle:
// gathered first (every cluster's graph and mapping bytes held at once, then added)
// or handed over one file at a time, as the segment finishing packs them. Prints the
// resident memory above the built index at its highest, sampled after each step.
// One mode a run, so that each starts from the same memory; each run checks that the
// other way makes the same bundle.
//
//   vv_hnsw_ivf_save_bench gathered|handed [points=200000] [dim=128]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/test_data.h"
#include "core/metadata/index_algorithm.h"
#include "core/puffin/puffin.h"
#include "platform/base/process.h"

namespace ix = vedirivire::core::index;

namespace {

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uint64_t rss() { return base::process::resident_set_size().value_or(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "gathered") != 0 && std::strcmp(argv[1], "handed") != 0)) {
    std::fprintf(stderr, "usage: %s gathered|handed [points] [dim]\n", argv[0]);
    return 2;
  }
  const bool handed = std::strcmp(argv[1], "handed") == 0;
  const std::size_t points = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000;
  const std::size_t dim = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 128;

  std::string records = ix::testing::vector_records(ix::testing::clustered(points, dim, 64, 7));
  const vedirivire::core::metadata::IndexAlgorithm algo{vedirivire::core::metadata::IndexAlgorithm::Hnsw{}};
  auto index = ix::hnsw_ivf::HnswIvfIndex::build_in_memory(records, vedirivire::core::VectorMetric::L2, std::nullopt,
                                                           std::nullopt, algo);
  std::string().swap(records);

  const std::uint64_t before = rss();
  std::uint64_t highest = before, files = 0, file_bytes = 0, largest = 0;
  auto started = std::chrono::steady_clock::now();
  vedirivire::core::puffin::PuffinWriter writer("bench.puffin", 0, "", static_cast<std::int64_t>(points));
  auto add = [&](std::string_view suffix, std::string_view bytes) {
    writer.add_blob("vector", "hnsw", "emb", "org.apache.iceberg.vector.cluster-graph", bytes, {},
                    {{"filename", "S.emb.hnsw" + std::string(suffix)}});
    ++files;
    file_bytes += bytes.size();
    largest = std::max<std::uint64_t>(largest, bytes.size());
    highest = std::max(highest, rss());
  };
  if (handed) {
    index.write_files(add);
  } else {
    auto gathered = index.serialize();
    highest = std::max(highest, rss());
    for (const auto& [suffix, bytes] : gathered) add(suffix, bytes);
  }
  auto bundle = std::move(writer).finish();
  highest = std::max(highest, rss());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s: %zu points of %zu dims, %llu files of %.1f MiB (largest %.2f MiB), bundle %.1f MiB; "
              "resident above the index at most %.1f MiB; %.0f ms\n",
              handed ? "handed over" : "gathered", points, dim, static_cast<unsigned long long>(files), mib(file_bytes),
              mib(largest), mib(bundle.first.size()), mib(highest - before), ms);

  // Both ways make the same bundle.
  vedirivire::core::puffin::PuffinWriter other("bench.puffin", 0, "", static_cast<std::int64_t>(points));
  auto add_other = [&](std::string_view suffix, std::string_view bytes) {
    other.add_blob("vector", "hnsw", "emb", "org.apache.iceberg.vector.cluster-graph", bytes, {},
                   {{"filename", "S.emb.hnsw" + std::string(suffix)}});
  };
  if (handed) {
    for (const auto& [suffix, bytes] : index.serialize()) add_other(suffix, bytes);
  } else {
    index.write_files(add_other);
  }
  if (std::move(other).finish().first != bundle.first) {
    std::fprintf(stderr, "the two ways made different bundles\n");
    return 1;
  }
  return 0;
}
