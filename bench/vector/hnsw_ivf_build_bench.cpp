// The CPU of an in-memory HNSW-IVF build of one segment's vectors (k-means, the
// assignment, a graph per cluster), as ingest builds each 10,000-row segment, and
// what the build is worth: recall@10 of the index's search against brute force, and
// recall@10 of each cluster's graph walked at the default beam (and a narrow one)
// against that cluster's exact nearest points. The CPU is the process's, over all
// threads (pin the process with taskset for a per-processor figure).
//
//   vv_hnsw_ivf_build_bench [points=10000] [dim=128] [builds=10] [uniform|clustered] [no-recall]
//
// no-recall leaves out the recall measurements (for profiles of the build alone).

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/ivf/ivf.h"
#include "core/index/test_data.h"
#include "core/metadata/index_algorithm.h"

namespace ix = vedirivire::core::index;
namespace hi = vedirivire::core::index::hnsw_ivf;
using vedirivire::core::index::QueryVector;
using vedirivire::core::VectorMetric;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<std::vector<float>> uniform(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (auto& x : v) x = u(rng);
  }
  return out;
}

float l2sq(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
  return static_cast<float>(s);
}

QueryVector f32(const std::vector<float>& v) { return QueryVector{QueryVector::Float32{v}}; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t points = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const std::size_t builds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  const bool clustered = argc > 4 && std::strcmp(argv[4], "clustered") == 0;
  const bool measure = !(argc > 5 && std::strcmp(argv[5], "no-recall") == 0);
  const std::size_t queries = measure ? 50 : 0;

  auto data = clustered ? ix::testing::clustered(points, dim, 64, 7) : uniform(points, dim, 7);
  auto query_set = clustered ? ix::testing::clustered(queries, dim, 64, 8) : uniform(queries, dim, 8);
  const std::string records = ix::testing::vector_records(data);
  std::vector<std::vector<std::uint64_t>> truth;
  for (const auto& q : query_set) truth.push_back(ix::testing::brute_force(data, q, 10, l2sq));

  const vedirivire::core::metadata::IndexAlgorithm algo{vedirivire::core::metadata::IndexAlgorithm::Hnsw{}};
  double cpu_total = 0, wall_total = 0, index_recall = 0, walk_recall = 0, narrow_recall = 0;
  std::size_t clusters = 0;
  for (std::size_t b = 0; b < builds; ++b) {
    const double c0 = cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    auto index = hi::HnswIvfIndex::build_in_memory(records, VectorMetric::L2, std::nullopt, std::nullopt, algo);
    const double cpu = cpu_seconds() - c0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu_total += cpu;
    wall_total += wall;
    clusters = index.clusters.size();
    // Off the clock: what this build is worth.
    double hit = 0, walk_hit = 0, narrow_hit = 0, walk_want = 0;
    for (std::size_t i = 0; i < query_set.size(); ++i) {
      std::vector<std::uint64_t> ids;
      for (const auto& [row, d] : hi::search_clusters(index, f32(query_set[i]), 10, hi::kDefaultProbes)) ids.push_back(row);
      hit += ix::testing::recall(ids, truth[i]);
      for (const auto& [_, e] : index.clusters) {
        const auto& mem = std::get<hi::HnswGraph::Mem<ix::hnsw_rs::DistL2>>(e.graph.graph());
        std::vector<std::vector<float>> members;
        for (std::uint32_t p = 0; p < mem->size(); ++p) {
          auto v = mem->vector(p);
          members.emplace_back(v.begin(), v.end());
        }
        // Graph point p was inserted with data id p.
        auto exact = ix::testing::brute_force(members, query_set[i], 10, l2sq);
        std::set<std::uint64_t> want(exact.begin(), exact.end());
        for (const auto& h : e.graph.search(f32(query_set[i]), 10, hi::kDefaultEf)) walk_hit += want.count(h.data_id);
        for (const auto& h : e.graph.search(f32(query_set[i]), 10, 10)) narrow_hit += want.count(h.data_id);
        walk_want += static_cast<double>(want.size());
      }
    }
    if (measure) {
      index_recall += hit / static_cast<double>(query_set.size());
      walk_recall += walk_hit / walk_want;
      narrow_recall += narrow_hit / walk_want;
    }
    std::printf("build %zu: cpu %.1f ms, wall %.1f ms\n", b, cpu * 1e3, wall * 1e3);
  }
  const double n = static_cast<double>(builds);
  std::printf(
      "%zu x %zu %s, %zu clusters, %zu builds: cpu %.1f ms per build, wall %.1f ms; index recall@10 %.4f, "
      "graph walk recall@10 ef %zu %.4f, ef 10 %.4f\n",
      points, dim, clustered ? "clustered" : "uniform", clusters, builds, cpu_total / n * 1e3, wall_total / n * 1e3,
      index_recall / n, hi::kDefaultEf, walk_recall / n, narrow_recall / n);

  // k-means alone on the same vectors, as the build samples them.
  const std::size_t k = static_cast<std::size_t>(hi::default_list_count(points));
  const double c0 = cpu_seconds();
  std::vector<std::vector<float>> centroids;
  for (std::size_t b = 0; b < builds; ++b) centroids = ix::ivf::kmeans(data, k, 10);
  const double kmeans_cpu = (cpu_seconds() - c0) / n;
  std::vector<float> flat_data, flat_centroids;
  for (const auto& v : data) flat_data.insert(flat_data.end(), v.begin(), v.end());
  for (const auto& c : centroids) flat_centroids.insert(flat_centroids.end(), c.begin(), c.end());
  const double a0 = cpu_seconds();
  std::uint64_t check = 0;
  for (std::size_t b = 0; b < builds; ++b) {
    for (std::uint32_t c : ix::ivf::assign_to_centroids(flat_data, flat_centroids, dim)) check += c;
  }
  const double assign_cpu = (cpu_seconds() - a0) / n;
  std::printf("k-means (k %zu): cpu %.1f ms; assignment: cpu %.1f ms (check %llu)\n", k, kmeans_cpu * 1e3,
              assign_cpu * 1e3, static_cast<unsigned long long>(check));
  return 0;
}
