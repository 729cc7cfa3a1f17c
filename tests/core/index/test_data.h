#pragma once

// Small clustered vector sets and a brute-force reference for the index tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vedirivire::core::index::testing {

// n vectors of `dim` values around `clusters` random centres (spread 0.1 around
// centres drawn from [-1, 1]).
inline std::vector<std::vector<float>> clustered(std::size_t n, std::size_t dim, std::size_t clusters,
                                                 std::uint32_t seed, bool non_negative = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(non_negative ? 0.0f : -1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (auto& x : c) x = centre(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[rng() % clusters];
    for (std::size_t j = 0; j < dim; ++j) {
      float v = c[j] + noise(rng);
      out[i][j] = non_negative ? std::max(v, 0.0f) : v;
    }
  }
  return out;
}

// n vectors of `dim` values around `clusters` centres, each cluster spread along its
// own `rank`-dimensional subspace (plus a little isotropic noise), as embeddings of
// real data tend to be.
inline std::vector<std::vector<float>> clustered_low_rank(std::size_t n, std::size_t dim, std::size_t clusters,
                                                          std::size_t rank, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  std::vector<std::vector<float>> bases(clusters, std::vector<float>(rank * dim));
  for (std::size_t c = 0; c < clusters; ++c) {
    for (auto& x : centres[c]) x = centre(rng);
    for (auto& x : bases[c]) x = unit(rng) * 0.1f;
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  std::vector<float> z(rank);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t c = rng() % clusters;
    for (auto& x : z) x = unit(rng);
    for (std::size_t j = 0; j < dim; ++j) {
      float v = centres[c][j] + 0.01f * unit(rng);
      for (std::size_t r = 0; r < rank; ++r) v += bases[c][r * dim + j] * z[r];
      out[i][j] = v;
    }
  }
  return out;
}

// The ids of the k nearest of `data` to `q` under `dist`, ties by id.
inline std::vector<std::uint64_t> brute_force(
    const std::vector<std::vector<float>>& data, const std::vector<float>& q, std::size_t k,
    const std::function<float(const std::vector<float>&, const std::vector<float>&)>& dist) {
  std::vector<std::pair<float, std::uint64_t>> all;
  all.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) all.emplace_back(dist(q, data[i]), i);
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, all.size())), all.end());
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// The bytes of a temporary vector file of `data` (header: magic and dimension; then
// per vector its position as row id, its value count and its values).
inline std::string vector_records(const std::vector<std::vector<float>>& data) {
  std::string out;
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0x48535631);
  u32(static_cast<std::uint32_t>(data.empty() ? 0 : data.front().size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    u32(static_cast<std::uint32_t>(i));
    u32(static_cast<std::uint32_t>(data[i].size()));
    out.append(reinterpret_cast<const char*>(data[i].data()), data[i].size() * sizeof(float));
  }
  return out;
}

// |found ∩ truth| / |truth|.
inline double recall(const std::vector<std::uint64_t>& found, const std::vector<std::uint64_t>& truth) {
  std::set<std::uint64_t> t(truth.begin(), truth.end());
  std::size_t hit = 0;
  for (auto f : found) hit += t.count(f);
  return truth.empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(truth.size());
}

// Vectors of little contrast for an L2 index: where one k-means cluster ends up
// holding a large share of the rows. Each shape draws `n` vectors of `dim` values:
// - kWideNorms: random directions at norms spread log-uniformly over 0.02-50, one
//   row in a hundred the zero vector;
// - kBlobAndScattered: nine rows in ten in one tight blob (spread 0.01), the rest
//   scattered over [-10, 10];
// - kDuplicates: 40 distinct vectors of kWideNorms, each repeated (a run of equal
//   rows), and one row in four a vector of its own;
// - kManyZeros: a quarter of the rows the zero vector, the rest of kWideNorms.
enum class LowContrast { kWideNorms, kBlobAndScattered, kDuplicates, kManyZeros, kUnitNorms };

inline std::vector<std::vector<float>> low_contrast(LowContrast shape, std::size_t n, std::size_t dim,
                                                    std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  auto wide = [&] {
    std::vector<float> v(dim);
    double norm = 0;
    for (auto& x : v) {
      x = unit(rng);
      norm += static_cast<double>(x) * x;
    }
    const double length = 0.02 * std::pow(50.0 / 0.02, static_cast<double>(uniform(rng)));
    const double scale = norm > 0 ? length / std::sqrt(norm) : 0.0;
    for (auto& x : v) x = static_cast<float>(x * scale);
    return v;
  };
  std::vector<std::vector<float>> out;
  out.reserve(n);
  switch (shape) {
    case LowContrast::kWideNorms:
      for (std::size_t i = 0; i < n; ++i) out.push_back(rng() % 100 == 0 ? std::vector<float>(dim, 0.0f) : wide());
      break;
    case LowContrast::kBlobAndScattered: {
      std::vector<float> centre(dim);
      for (auto& x : centre) x = unit(rng);
      std::uniform_real_distribution<float> far(-10.0f, 10.0f);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v(dim);
        if (rng() % 10 != 0) {
          for (std::size_t j = 0; j < dim; ++j) v[j] = centre[j] + 0.01f * unit(rng);
        } else {
          for (auto& x : v) x = far(rng);
        }
        out.push_back(std::move(v));
      }
      break;
    }
    case LowContrast::kDuplicates: {
      std::vector<std::vector<float>> distinct;
      for (std::size_t i = 0; i < 40; ++i) distinct.push_back(wide());
      for (std::size_t i = 0; i < n; ++i) out.push_back(rng() % 4 == 0 ? wide() : distinct[rng() % distinct.size()]);
      break;
    }
    case LowContrast::kManyZeros:
      for (std::size_t i = 0; i < n; ++i) out.push_back(rng() % 4 == 0 ? std::vector<float>(dim, 0.0f) : wide());
      break;
    case LowContrast::kUnitNorms:
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v(dim);
        double norm = 0;
        for (auto& x : v) {
          x = unit(rng);
          norm += static_cast<double>(x) * x;
        }
        for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
        out.push_back(std::move(v));
      }
      break;
  }
  return out;
}

// The share of the k rows `found` that are at least as near to `q` as the k-th
// nearest of `data` (a row tied with it counts: of equal rows any may be answered).
inline double recall_by_distance(
    const std::vector<std::vector<float>>& data, const std::vector<float>& q, const std::vector<std::uint64_t>& found,
    std::size_t k, const std::function<float(const std::vector<float>&, const std::vector<float>&)>& dist) {
  const auto truth = brute_force(data, q, k, dist);
  if (truth.empty()) return 1.0;
  const float kth = dist(q, data[truth.back()]);
  std::set<std::uint64_t> seen;
  std::size_t hit = 0;
  for (auto f : found) {
    if (f < data.size() && seen.insert(f).second && dist(q, data[f]) <= kth) ++hit;
  }
  return static_cast<double>(std::min(hit, truth.size())) / static_cast<double>(truth.size());
}

}  // namespace vedirivire::core::index::testing
