// One table's vector top-10 through its segments' HNSW-IVF indexes, as the read
// path searches them, on the vectors of hybrid_bench.mjs (`--dump <prefix>`): the
// rows are cut into `segments` equal segments (as OPTIMIZE leaves a merged table),
// each segment's index is built out of core, saved and opened again from its files,
// and every query searches the segments one after another with one bound, each
// probing the share of its clusters one index over all the rows would (the whole
// probe count and the radius rule when there is one segment). Printed: recall@10
// against brute force, and the wall time per query (p50, mean, p99) on the calling
// thread with its cluster searches spread over the CPU pool as the server does, and
// kept to that thread (SerialScope).
//
//   vv_hnsw_ivf_search_bench <prefix> [segments=1] [queries=all] [repeats=3] [ef,ef,...]
//
// With a list of beam widths, each is timed on one thread after the default.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/index/distance/distance.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/parallel.h"
#include "core/metadata/index_algorithm.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"

namespace ix = vedirivire::core::index;
namespace hi = vedirivire::core::index::hnsw_ivf;
namespace fs = std::filesystem;
using vedirivire::core::VectorMetric;
using vedirivire::core::index::QueryVector;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(p * static_cast<double>(xs.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <prefix> [segments] [queries] [repeats]\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[1];
  const std::size_t segments = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  const std::string records = read_all(prefix + ".records");
  const std::string query_bytes = read_all(prefix + ".queries");
  const std::size_t dim = u32_at(records, 4);
  const std::size_t rows = (records.size() - 8) / (8 + 4 * dim);
  std::size_t n_queries = u32_at(query_bytes, 0);
  if (argc > 3) n_queries = std::min<std::size_t>(n_queries, std::strtoul(argv[3], nullptr, 10));
  const std::size_t repeats = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 3;
  constexpr std::size_t k = 10;
  auto row = [&](std::size_t r) {
    return reinterpret_cast<const float*>(records.data() + 8 + r * (8 + 4 * dim) + 8);
  };
  std::vector<std::vector<float>> queries(n_queries, std::vector<float>(dim));
  for (std::size_t q = 0; q < n_queries; ++q) std::memcpy(queries[q].data(), query_bytes.data() + 8 + 4 * q * dim, 4 * dim);

  // Exact answers, spread over the pool.
  std::vector<std::vector<std::uint64_t>> truth(n_queries);
  ix::parallel_for(n_queries, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> d(rows);
    for (std::size_t q = begin; q < end; ++q) {
      for (std::size_t r = 0; r < rows; ++r) d[r] = ix::distance::l2_squared({queries[q].data(), dim}, {row(r), dim});
      std::vector<std::uint64_t> order(rows);
      for (std::size_t r = 0; r < rows; ++r) order[r] = r;
      std::partial_sort(order.begin(), order.begin() + k, order.end(),
                        [&](std::uint64_t a, std::uint64_t b) { return d[a] < d[b] || (d[a] == d[b] && a < b); });
      truth[q].assign(order.begin(), order.begin() + k);
    }
  });

  // The segments' indexes, built from their own records (segment row ids), saved and opened.
  auto dir = base::TempDir::create();
  auto store = object_store::LocalFileSystem::make(dir.path());
  std::vector<std::shared_ptr<const hi::HnswIvfIndex>> indexes;
  std::vector<std::size_t> first_row;
  const auto build_start = std::chrono::steady_clock::now();
  for (std::size_t s = 0; s < segments; ++s) {
    const std::size_t begin = rows * s / segments, end = rows * (s + 1) / segments;
    first_row.push_back(begin);
    std::string part = records.substr(0, 8);
    for (std::size_t r = begin; r < end; ++r) {
      std::string rec = records.substr(8 + r * (8 + 4 * dim), 8 + 4 * dim);
      const auto local = static_cast<std::uint32_t>(r - begin);
      std::memcpy(rec.data(), &local, 4);
      part += rec;
    }
    const fs::path vec = dir.path() / ("seg" + std::to_string(s) + ".vec.bin");
    std::ofstream(vec, std::ios::binary).write(part.data(), static_cast<std::streamsize>(part.size()));
    auto built = hi::HnswIvfIndex::build_out_of_core(
        vec.string(), VectorMetric::L2, std::nullopt, std::nullopt,
        vedirivire::core::metadata::IndexAlgorithm{vedirivire::core::metadata::IndexAlgorithm::Hnsw{}});
    const std::string base = "seg" + std::to_string(s) + ".emb";
    built.save((dir.path() / base).string());
    fs::remove(vec);
    indexes.push_back(hi::HnswIvfIndex::open_cached(store, base, (dir.path() / base).string(), false));
  }
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
  std::size_t clusters = 0;
  for (const auto& i : indexes) clusters += i->clusters.size();
  std::printf("%zu rows x %zu, %zu segments, %zu clusters in all, built in %.1f s; %zu queries\n", rows, dim,
              segments, clusters, build_s, n_queries);

  const std::optional<float> share =
      segments > 1 ? std::optional<float>(hi::segment_probe_share(rows)) : std::nullopt;
  std::optional<std::size_t> beam;
  auto search = [&](const std::vector<float>& q) {
    std::atomic<float> bound{std::numeric_limits<float>::infinity()};
    std::vector<std::pair<float, std::uint64_t>> all;
    std::vector<float> heap;
    for (std::size_t s = 0; s < segments; ++s) {
      auto hits = hi::search_clusters(*indexes[s], QueryVector{QueryVector::Float32{q}}, k, hi::kDefaultProbes,
                                      nullptr, beam, share, segments > 1 ? &bound : nullptr);
      for (auto [r, d] : hits) {
        all.emplace_back(d, r + first_row[s]);
        hi::keep_nearest(heap, k, d);
      }
      if (heap.size() == k) bound.store(heap.front());
    }
    std::sort(all.begin(), all.end());
    if (all.size() > k) all.resize(k);
    return all;
  };

  std::vector<std::size_t> beams;
  if (argc > 5) {
    for (char* p = argv[5]; *p;) {
      beams.push_back(std::strtoul(p, &p, 10));
      if (*p == ',') ++p;
    }
  }
  for (std::size_t run = 0; run < 2 + beams.size(); ++run) {
    const bool serial = run > 0;
    if (run >= 2) beam = beams[run - 2];
    std::optional<ix::SerialScope> scope;
    if (serial) scope.emplace();
    double hit = 0;
    std::vector<double> times;
    for (std::size_t rep = 0; rep < repeats; ++rep) {
      for (std::size_t q = 0; q < n_queries; ++q) {
        const auto t = std::chrono::steady_clock::now();
        auto found = search(queries[q]);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
        if (rep == 0) {
          std::set<std::uint64_t> want(truth[q].begin(), truth[q].end());
          for (const auto& [d, r] : found) hit += static_cast<double>(want.count(r));
        }
      }
    }
    double mean = 0;
    for (double t : times) mean += t;
    mean /= static_cast<double>(times.size());
    if (beam) std::printf("ef %zu ", *beam);
    std::printf("%s: recall@10 %.4f, per query p50 %.3f ms, mean %.3f ms, p99 %.3f ms\n",
                serial ? "one thread" : "pool", hit / static_cast<double>(n_queries * k), percentile(times, 0.5), mean,
                percentile(times, 0.99));
  }
  return 0;
}
