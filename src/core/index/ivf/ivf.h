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

// kmeans, then every cluster holding more than `spread` times the mean share of
// `vectors` (each with its nearest centroid, by squared Euclidean distance) is split
// by a k-means of its own members into parts of about the mean share (at most
// `part_limit`), and each part of more than `spread` times the mean share or
// `part_limit` in its turn, at most kSplitDepth times over: rows of very
// different scales (norms over several decades, a dense blob among scattered rows)
// otherwise leave most of them in the one cluster nearest the origin or the blob. An
// unsplit cluster keeps its centroid and its place; a split one's place takes its
// first part, the others are appended. A part that cannot be split (equal vectors)
// gives as many equal centroids, one after another, as the parts' size goes into its
// members: its rows are as near to each, and may be spread over them (equal_centroids).
// Returns at least k centroids (kmeans's); the vectors' nearest centroids among them
// are the parts' members only roughly. Deterministic for a given input.
std::vector<std::vector<float>> kmeans_bounded(const std::vector<std::vector<float>>& vectors, std::size_t k,
                                               std::size_t max_iterations, float spread,
                                               std::size_t part_limit = static_cast<std::size_t>(-1));
inline constexpr std::size_t kSplitDepth = 16;

// For each of `centroids` (`dim` values each, back to back) the centroids equal to
// it bit for bit, itself among them, lowest index (the one a nearest-centroid
// assignment gives on the tie) first; empty for a centroid without an equal.
std::vector<std::vector<std::uint32_t>> equal_centroids(std::span<const float> centroids, std::size_t dim);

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
