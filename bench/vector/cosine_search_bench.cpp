// The cosine top-10 of a table through its segments' L2 HNSW-IVF indexes, as the read
// path answers `ORDER BY cosine_distance(...)` over a column indexed for L2: every
// segment's index built in memory, saved and opened again from its files, each
// query searching the segments one after another with one bound. Printed per data
// set, searching every row and half the rows (those whose number is below 50 modulo
// 100, as `WHERE bucket < 50` keeps the bench's): recall@10 against a scan of those
// rows by cosine distance, the largest error of a distance returned, the time per
// query on one thread (p50, mean, p99) and the vectors and cones a search measured.
//
//   vv_cosine_search_bench [rows=200000] [segments=1] [queries=200] [data=all]
//
// data: clustered (100 clusters of intrinsic dimension 16 in 128 dimensions, as
// hybrid_bench.mjs draws them), uniform (each value in [-1, 1]), varied (clustered,
// each vector scaled by a factor in [0.02, 50] drawn log-uniformly, one in 500 a zero
// vector; queries scaled alike), or all three.

#include <roaring/roaring.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/index/distance/distance.h"
#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/parallel.h"
#include "core/metadata/index_algorithm.h"
#include "core/reader/flat/flat_search.h"
#include "core/reader/scan/cosine_search.h"
#include "platform/base/temp_dir.h"
#include "platform/object_store/local.h"

namespace hi = vedirivire::core::index::hnsw_ivf;
namespace ix = vedirivire::core::index;
namespace scan = vedirivire::core::reader::scan;
using vedirivire::core::VectorMetric;

namespace {

constexpr std::size_t kDim = 128;

struct Source {
  std::mt19937_64 rng;
  std::string kind;
  std::vector<std::vector<float>> centres, bases;
  Source(std::string k, std::uint64_t seed) : rng(seed), kind(std::move(k)) {
    std::uniform_real_distribution<float> u(-1, 1);
    std::normal_distribution<float> g(0, 1);
    for (int c = 0; c < 100; ++c) {
      std::vector<float> centre(kDim), base(16 * kDim);
      for (auto& x : centre) x = u(rng);
      for (auto& x : base) x = 0.1f * g(rng);
      centres.push_back(std::move(centre));
      bases.push_back(std::move(base));
    }
  }
  std::vector<float> next() {
    std::uniform_real_distribution<float> u(-1, 1);
    std::normal_distribution<float> g(0, 1);
    std::vector<float> v(kDim);
    if (kind == "uniform") {
      for (auto& x : v) x = u(rng);
      return v;
    }
    const std::size_t c = rng() % centres.size();
    float z[16];
    for (auto& x : z) x = g(rng);
    for (std::size_t j = 0; j < kDim; ++j) {
      float x = centres[c][j] + 0.01f * g(rng);
      for (std::size_t r = 0; r < 16; ++r) x += bases[c][r * kDim + j] * z[r];
      v[j] = x;
    }
    if (kind == "varied") {
      if (rng() % 500 == 0) return std::vector<float>(kDim, 0.0f);
      std::uniform_real_distribution<float> e(std::log(0.02f), std::log(50.0f));
      const float s = std::exp(e(rng));
      for (auto& x : v) x *= s;
    }
    return v;
  }
};

std::string records_of(const std::vector<std::vector<float>>& data, std::size_t begin, std::size_t end) {
  std::string out;
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0x48535631);
  u32(static_cast<std::uint32_t>(kDim));
  for (std::size_t i = begin; i < end; ++i) {
    u32(static_cast<std::uint32_t>(i - begin));
    u32(static_cast<std::uint32_t>(kDim));
    out.append(reinterpret_cast<const char*>(data[i].data()), kDim * 4);
  }
  return out;
}

double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(p * static_cast<double>(xs.size())))];
}

// False when a distance returned is not the row's own.
bool run(const std::string& kind, std::size_t rows, std::size_t segments, std::size_t n_queries) {
  constexpr std::size_t k = 10;
  Source source(kind, 42);
  std::vector<std::vector<float>> data(rows);
  for (auto& v : data) v = source.next();
  std::vector<std::vector<float>> queries(n_queries);
  for (auto& q : queries) {
    do q = source.next();
    while (std::all_of(q.begin(), q.end(), [](float x) { return x == 0; }));
  }
  // The exact answers: each row's distance by the wide product (rows within a hair
  // of the k-th measured as the search measures them).
  std::vector<float> flat(rows * kDim), inverse(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy(data[r].begin(), data[r].end(), flat.begin() + static_cast<std::ptrdiff_t>(r * kDim));
    const float norm = std::sqrt(ix::distance::dot(data[r], data[r]));
    inverse[r] = norm > 0 ? 1 / norm : 0;
  }
  // Half the rows allowed, as `WHERE bucket < 50` keeps them (bucket = row % 100).
  auto allowed_row = [](std::uint64_t r) { return r % 100 < 50; };
  std::vector<std::vector<std::pair<float, std::uint64_t>>> truth(n_queries), half_truth(n_queries);
  ix::parallel_for(n_queries, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> dots(rows);
    for (std::size_t q = begin; q < end; ++q) {
      const float qn = std::sqrt(ix::distance::dot(queries[q], queries[q]));
      ix::distance::dot_rows(queries[q].data(), flat.data(), rows, kDim, dots.data());
      for (bool half : {false, true}) {
        std::vector<std::pair<float, std::uint64_t>> all;
        for (std::size_t r = 0; r < rows; ++r) {
          if (!half || allowed_row(r)) all.push_back({inverse[r] == 0 ? 1.0f : 1.0f - dots[r] * inverse[r] / qn, r});
        }
        std::nth_element(all.begin(), all.begin() + 4 * k, all.end());
        all.resize(4 * k);
        for (auto& [d, r] : all)
          d = scan::metric_distance(VectorMetric::Cosine, data[r].data(), queries[q].data(), kDim);
        std::sort(all.begin(), all.end());
        (half ? half_truth : truth)[q].assign(all.begin(), all.begin() + k);
      }
    }
  });
  auto dir = base::TempDir::create();
  auto store = object_store::LocalFileSystem::make(dir.path());
  std::vector<std::shared_ptr<const hi::HnswIvfIndex>> indexes;
  std::vector<std::size_t> first_row;
  const auto build_start = std::chrono::steady_clock::now();
  double prepare_s = 0;
  for (std::size_t s = 0; s < segments; ++s) {
    const std::size_t begin = rows * s / segments, end = rows * (s + 1) / segments;
    first_row.push_back(begin);
    auto built = hi::HnswIvfIndex::build_in_memory(
        records_of(data, begin, end), VectorMetric::L2, std::nullopt, std::nullopt,
        vedirivire::core::metadata::IndexAlgorithm{vedirivire::core::metadata::IndexAlgorithm::Hnsw{}});
    const std::string base = "seg" + std::to_string(s) + ".emb";
    built.save((dir.path() / base).string());
    auto opened = hi::HnswIvfIndex::open_cached(store, base, (dir.path() / base).string(), false);
    const auto prepare_start = std::chrono::steady_clock::now();
    scan::prepare_cosine_search(opened);
    prepare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - prepare_start).count();
    indexes.push_back(std::move(opened));
  }
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
  std::printf("%s: %zu rows x %zu, %zu segments, built in %.1f s, cosine search prepared in %.3f s; %zu queries\n",
              kind.c_str(), rows, kDim, segments, build_s - prepare_s, prepare_s, n_queries);

  std::vector<::Roaring> halves(segments);
  for (std::size_t s = 0; s < segments; ++s) {
    for (std::size_t r = first_row[s]; r < (s + 1 < segments ? first_row[s + 1] : rows); ++r) {
      if (allowed_row(r)) halves[s].add(static_cast<std::uint32_t>(r - first_row[s]));
    }
  }
  ix::SerialScope serial;
  double worst_error = 0;
  for (bool half : {false, true}) {
    double hit = 0;
    std::vector<double> times;
    const auto before = scan::cosine_search_stats();
    for (std::size_t q = 0; q < n_queries; ++q) {
      const auto t = std::chrono::steady_clock::now();
      std::atomic<float> bound{std::numeric_limits<float>::infinity()};
      std::vector<std::pair<float, std::uint64_t>> all;
      for (std::size_t s = 0; s < segments; ++s) {
        auto hits = scan::cosine_hits_of_index(indexes[s], queries[q], k, half ? &halves[s] : nullptr,
                                               segments > 1 ? &bound : nullptr);
        if (!hits) {
          std::fprintf(stderr, "the index did not answer\n");
          std::exit(1);
        }
        for (const auto& h : *hits) all.emplace_back(h.distance, h.position + first_row[s]);
        std::sort(all.begin(), all.end());
        if (all.size() > k) all.resize(k);
        if (all.size() == k) bound.store(all.back().first);
      }
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      std::set<std::uint64_t> want;
      for (const auto& [d, r] : (half ? half_truth : truth)[q]) want.insert(r);
      for (const auto& [d, r] : all) {
        hit += static_cast<double>(want.count(r));
        const float exact = scan::metric_distance(VectorMetric::Cosine, data[r].data(), queries[q].data(), kDim);
        worst_error = std::max(worst_error, static_cast<double>(std::fabs(exact - d)));
      }
    }
    const auto after = scan::cosine_search_stats();
    double mean = 0;
    for (double t : times) mean += t;
    mean /= static_cast<double>(times.size());
    const double per = static_cast<double>(n_queries);
    std::printf(
        "  %s: recall@10 %.4f, largest distance error %.2g, per query p50 %.3f ms, mean %.3f ms, p99 %.3f ms; "
        "%.0f vectors and %.1f of %.0f cones measured a query\n",
        half ? "half the rows allowed" : "every row", hit / (per * k), worst_error, percentile(times, 0.5), mean,
        percentile(times, 0.99), static_cast<double>(after.vectors_measured - before.vectors_measured) / per,
        static_cast<double>(after.clusters_measured - before.clusters_measured) / per,
        static_cast<double>(after.clusters - before.clusters) / per);
  }
  return worst_error <= 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const std::size_t segments = argc > 2 ? std::max<std::size_t>(1, std::strtoul(argv[2], nullptr, 10)) : 1;
  const std::size_t queries = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
  const std::string data = argc > 4 ? argv[4] : "all";
  bool exact = true;
  for (const char* kind : {"clustered", "uniform", "varied"}) {
    if (data == "all" || data == kind) exact = run(kind, rows, segments, queries) && exact;
  }
  return exact ? 0 : 1;
}
