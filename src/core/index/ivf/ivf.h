#pragma once

// IVF clustering: k-means over float vectors (k-means++ seeding, Lloyd iterations on
// the data-parallel pool) and the nearest-centroid assignment.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vedirivire::core::index::ivf {

// Exactly k centroids of the vectors' length, in cluster order; with fewer distinct
// vectors than k, vectors are repeated. Fails with "Cannot cluster empty vectors" and
// "k must be greater than 0". Deterministic for a given input.
std::vector<std::vector<float>> kmeans(const std::vector<std::vector<float>>& vectors, std::size_t k,
                                       std::size_t max_iterations);

// The nearest centroid (squared Euclidean, lowest index on a tie) of each `dim`-sized
// vector of `vectors`, on the compute backend in effect. `dim` must not be 0.
std::vector<std::uint32_t> assign_to_centroids(std::span<const float> vectors, std::span<const float> centroids,
                                               std::size_t dim);

// The sampled vectors end to end.
std::vector<float> gather_sample(const std::vector<std::vector<float>>& vectors,
                                 const std::vector<std::size_t>& sample);
// Squared distance of each sampled vector to centroids[0].
std::vector<float> seed_distances(const std::vector<std::vector<float>>& vectors,
                                  const std::vector<std::size_t>& sample,
                                  const std::vector<std::vector<float>>& centroids);

// Per-centroid running sums (k x d, flat) and counts of one worker.
struct PartialSums {
  std::vector<float> sums;
  std::vector<std::uint64_t> counts;
};
// Adds b into a (centroids with no count in b are skipped) and returns a.
PartialSums merge_partial_sums(PartialSums a, const PartialSums& b, std::size_t k, std::size_t d);

}  // namespace vedirivire::core::index::ivf
