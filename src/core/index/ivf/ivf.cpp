#include "core/index/ivf/ivf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/index/distance/distance.h"
#include "core/index/gpu/gpu.h"
#include "core/index/parallel.h"
#include "platform/base/error.h"
#include "platform/base/random.h"

namespace vedirivire::core::index::ivf {
namespace {

// Enough points per centroid for stable centroids; more only costs time.
constexpr std::size_t kSamplePerCentroid = 256;
// The assignment step's pieces: about this many sampled points each, at most
// kMaxPieces, and each holds partial sums of every centroid: all of them together
// within kPieceSumBytes (one piece at least).
constexpr std::size_t kPiecePoints = 256;
constexpr std::size_t kMaxPieces = 64;
constexpr std::size_t kPieceSumBytes = std::size_t{32} << 20;

// The first of the `k` centroids in `flat` nearest to `v`, by |c|^2 - 2 v.c (the
// squared distance less |v|^2, which is the same for every centroid: one product per
// pair instead of a difference and a product); `norms` holds each centroid's |c|^2,
// `dots` k floats of scratch.
std::size_t nearest(const float* v, const std::vector<float>& flat, const std::vector<float>& norms, std::size_t k,
                    std::size_t d, float* dots) {
  distance::dot_rows(v, flat.data(), k, d, dots);
  float best = std::numeric_limits<float>::infinity();
  std::size_t best_c = 0;
  for (std::size_t c = 0; c < k; ++c) {
    const float score = norms[c] - 2.0f * dots[c];
    if (score < best) {
      best = score;
      best_c = c;
    }
  }
  return best_c;
}

}  // namespace

std::vector<float> gather_sample(const std::vector<std::vector<float>>& vectors,
                                 const std::vector<std::size_t>& sample) {
  std::vector<float> out;
  if (!sample.empty()) out.reserve(sample.size() * vectors[sample.front()].size());
  for (std::size_t p : sample) out.insert(out.end(), vectors[p].begin(), vectors[p].end());
  return out;
}

std::vector<float> seed_distances(const std::vector<std::vector<float>>& vectors,
                                  const std::vector<std::size_t>& sample,
                                  const std::vector<std::vector<float>>& centroids) {
  std::vector<float> out;
  out.reserve(sample.size());
  for (std::size_t p : sample) out.push_back(distance::l2_squared(vectors[p], centroids.at(0)));
  return out;
}

PartialSums merge_partial_sums(PartialSums a, const PartialSums& b, std::size_t k, std::size_t d) {
  for (std::size_t i = 0; i < k; ++i) {
    if (b.counts[i] == 0) continue;
    a.counts[i] += b.counts[i];
    for (std::size_t j = 0; j < d; ++j) a.sums[i * d + j] = b.sums[i * d + j] + a.sums[i * d + j];
  }
  return a;
}

std::vector<std::vector<float>> kmeans(const std::vector<std::vector<float>>& vectors, std::size_t k,
                                       std::size_t max_iterations) {
  if (vectors.empty()) base::fail("Cannot cluster empty vectors");
  if (k == 0) base::fail("k must be greater than 0");
  const std::size_t d = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != d) base::fail("k-means vectors differ in length ({} and {})", d, v.size());
  }
  const std::size_t n = vectors.size();
  if (n <= k) {
    std::vector<std::vector<float>> out(k);
    for (std::size_t i = 0; i < k; ++i) out[i] = vectors[i % n];
    return out;
  }

  base::Rng rng(0x5eed0fc1u ^ (n * 0x9E3779B97F4A7C15ull) ^ k);
  std::vector<std::size_t> sample;
  std::size_t cap = std::max<std::size_t>(k * kSamplePerCentroid, k);
  if (n <= cap) {
    sample.resize(n);
    for (std::size_t i = 0; i < n; ++i) sample[i] = i;
  } else {
    // A partial Fisher-Yates draw of `cap` distinct positions.
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    for (std::size_t i = 0; i < cap; ++i) std::swap(all[i], all[i + rng.next_u64() % (n - i)]);
    all.resize(cap);
    sample = std::move(all);
  }
  const std::size_t s = sample.size();
  std::vector<float> data = gather_sample(vectors, sample);

  // k-means++ seeding: each further centroid drawn with probability proportional to
  // its squared distance to the nearest centroid so far.
  std::vector<std::vector<float>> seeds{vectors[sample[rng.next_u64() % s]]};
  std::vector<float> weight = seed_distances(vectors, sample, seeds);
  while (seeds.size() < k) {
    double total = 0;
    for (float w : weight) total += w;
    std::size_t pick = 0;
    if (total > 0 && std::isfinite(total)) {
      double r = rng.next_double() * total;
      for (pick = 0; pick + 1 < s; ++pick) {
        r -= weight[pick];
        if (r < 0) break;
      }
    } else {
      pick = rng.next_u64() % s;
    }
    seeds.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pick * d),
                       data.begin() + static_cast<std::ptrdiff_t>((pick + 1) * d));
    const std::vector<float>& c = seeds.back();
    parallel_for(s, 1024, [&](std::size_t b, std::size_t e) {
      // The values l2_squared gives, the piece's rows measured in one call.
      std::vector<float> dists(e - b);
      distance::l2_squared_rows(c.data(), data.data() + b * d, e - b, d, dists.data());
      for (std::size_t i = b; i < e; ++i) {
        if (dists[i - b] < weight[i]) weight[i] = dists[i - b];
      }
    });
  }

  std::vector<float> flat;
  flat.reserve(k * d);
  for (const auto& c : seeds) flat.insert(flat.end(), c.begin(), c.end());

  // The sample's pieces depend on its size alone and their sums are merged in piece
  // order, so the centroids do not depend on the processors or on which piece ends first.
  const std::size_t sum_bytes = std::max<std::size_t>(1, k * d * sizeof(float));
  const std::size_t pieces =
      std::clamp<std::size_t>(std::min(s / kPiecePoints, kPieceSumBytes / sum_bytes), 1, kMaxPieces);
  std::vector<PartialSums> parts(pieces);
  std::vector<float> norms(k);
  for (std::size_t iter = 0; iter < max_iterations; ++iter) {
    for (std::size_t c = 0; c < k; ++c) {
      const std::span<const float> centroid(flat.data() + c * d, d);
      norms[c] = distance::dot(centroid, centroid);
    }
    parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
      std::vector<float> dists(k);
      for (std::size_t p = first; p < last; ++p) {
        PartialSums& part = parts[p];
        part.sums.assign(k * d, 0.0f);
        part.counts.assign(k, 0);
        for (std::size_t i = p * s / pieces, end = (p + 1) * s / pieces; i < end; ++i) {
          const float* v = data.data() + i * d;
          std::size_t c = nearest(v, flat, norms, k, d, dists.data());
          part.counts[c] += 1;
          for (std::size_t j = 0; j < d; ++j) part.sums[c * d + j] += v[j];
        }
      }
    });
    PartialSums total{std::vector<float>(k * d, 0.0f), std::vector<std::uint64_t>(k, 0)};
    for (const PartialSums& part : parts) total = merge_partial_sums(std::move(total), part, k, d);
    bool moved = false;
    for (std::size_t c = 0; c < k; ++c) {
      if (total.counts[c] == 0) continue;  // an empty cluster keeps its centroid
      for (std::size_t j = 0; j < d; ++j) {
        float v = total.sums[c * d + j] / static_cast<float>(total.counts[c]);
        if (v != flat[c * d + j]) moved = true;
        flat[c * d + j] = v;
      }
    }
    if (!moved) break;
  }

  std::vector<std::vector<float>> out(k);
  for (std::size_t c = 0; c < k; ++c)
    out[c].assign(flat.begin() + static_cast<std::ptrdiff_t>(c * d),
                  flat.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
  return out;
}

namespace {

// The nearest of `centroids` (squared Euclidean, lowest index on a tie) of every vector.
std::vector<std::uint32_t> nearest_of_each(const std::vector<std::vector<float>>& vectors,
                                           const std::vector<std::vector<float>>& centroids) {
  const std::size_t k = centroids.size();
  const std::size_t d = centroids.empty() ? 0 : centroids.front().size();
  std::vector<float> flat;
  flat.reserve(k * d);
  for (const auto& c : centroids) flat.insert(flat.end(), c.begin(), c.end());
  std::vector<float> norms(k);
  for (std::size_t c = 0; c < k; ++c) norms[c] = distance::dot(centroids[c], centroids[c]);
  std::vector<std::uint32_t> out(vectors.size());
  parallel_for(vectors.size(), 512, [&](std::size_t b, std::size_t e) {
    std::vector<float> dots(k);
    for (std::size_t i = b; i < e; ++i) {
      out[i] = static_cast<std::uint32_t>(nearest(vectors[i].data(), flat, norms, k, d, dots.data()));
    }
  });
  return out;
}

}  // namespace

namespace {

// The centroids of the members `of` of `vectors` (their k-means of about `share`
// each), each part of more than `limit` members split the same way in its turn,
// `depth` more times at most. A part whose members all fall to one centroid (equal
// vectors) stays whole.
void split_members(const std::vector<std::vector<float>>& vectors, const std::vector<std::size_t>& of,
                   std::size_t share, std::size_t limit, std::size_t max_iterations, std::size_t depth,
                   std::vector<std::vector<float>>& out) {
  std::vector<std::vector<float>> own;
  own.reserve(of.size());
  for (std::size_t i : of) own.push_back(vectors[i]);
  std::vector<std::vector<float>> sub = kmeans(own, (of.size() + share - 1) / share, max_iterations);
  const std::vector<std::uint32_t> part = nearest_of_each(own, sub);
  own.clear();
  own.shrink_to_fit();
  std::vector<std::vector<std::size_t>> members(sub.size());
  for (std::size_t i = 0; i < of.size(); ++i) members[part[i]].push_back(of[i]);
  std::size_t held = 0;
  for (const auto& m : members) held += m.empty() ? 0 : 1;
  for (std::size_t s = 0; s < sub.size(); ++s) {
    if (members[s].empty()) continue;  // an equal centroid holds none past the first
    if (held > 1 && depth > 0 && members[s].size() > limit) {
      split_members(vectors, members[s], share, limit, max_iterations, depth - 1, out);
    } else if (members[s].size() > limit) {
      // Unsplit (equal vectors, or no depth left): copies of its centroid, whose
      // cells are one, for the rows to be spread over.
      const std::size_t copies = (members[s].size() + share - 1) / share;
      for (std::size_t i = 0; i < copies; ++i) out.push_back(sub[s]);
    } else {
      out.push_back(std::move(sub[s]));
    }
  }
}

}  // namespace

std::vector<std::vector<float>> kmeans_bounded(const std::vector<std::vector<float>>& vectors, std::size_t k,
                                               std::size_t max_iterations, float spread, std::size_t part_limit) {
  std::vector<std::vector<float>> centroids = kmeans(vectors, k, max_iterations);
  const std::size_t n = vectors.size();
  if (n <= k || !(spread >= 1.0f)) return centroids;
  // The mean share, and the size past which a cluster is split.
  const std::size_t mean = std::max<std::size_t>(1, n / k);
  const auto limit = static_cast<std::size_t>(std::ceil(static_cast<double>(spread) * static_cast<double>(mean)));
  // The parts of a split cluster: at most part_limit each where they can be.
  const std::size_t inner = std::clamp<std::size_t>(part_limit, 1, limit);
  const std::size_t share = std::min(mean, inner);
  const std::vector<std::uint32_t> nearest_centroid = nearest_of_each(vectors, centroids);
  std::vector<std::vector<std::size_t>> members(k);
  for (std::size_t i = 0; i < n; ++i) members[nearest_centroid[i]].push_back(i);
  for (std::size_t c = 0; c < k; ++c) {
    if (members[c].size() <= limit) continue;
    std::vector<std::vector<float>> parts;
    split_members(vectors, members[c], share, inner, max_iterations, kSplitDepth, parts);
    if (parts.empty()) continue;
    centroids[c] = std::move(parts.front());
    for (std::size_t s = 1; s < parts.size(); ++s) centroids.push_back(std::move(parts[s]));
  }
  return centroids;
}

std::vector<std::vector<std::uint32_t>> equal_centroids(std::span<const float> centroids, std::size_t dim) {
  if (dim == 0) base::fail("dimension must not be 0");
  const std::size_t k = centroids.size() / dim;
  std::vector<std::vector<std::uint32_t>> out(k);
  std::unordered_map<std::string_view, std::uint32_t> first;
  const char* bytes = reinterpret_cast<const char*>(centroids.data());
  for (std::size_t c = 0; c < k; ++c) {
    auto [at, fresh] = first.emplace(std::string_view(bytes + c * dim * sizeof(float), dim * sizeof(float)),
                                     static_cast<std::uint32_t>(c));
    if (fresh) continue;
    auto& group = out[at->second];
    if (group.empty()) group.push_back(at->second);
    group.push_back(static_cast<std::uint32_t>(c));
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (out[c].size() < 2) continue;
    for (std::size_t i = 1; i < out[c].size(); ++i) out[out[c][i]] = out[c];
  }
  return out;
}

std::vector<std::uint32_t> assign_to_centroids(std::span<const float> vectors, std::span<const float> centroids,
                                               std::size_t dim) {
  if (dim == 0) base::fail("dimension must not be 0");
  auto context = gpu::current_backend();
  if (!context) context = gpu::default_backend();
  return context->backend->assign_to_centroids(vectors, centroids, dim);
}

}  // namespace vedirivire::core::index::ivf
