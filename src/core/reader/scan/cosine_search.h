#pragma once

// The cosine nearest rows of a segment through a float vector index built for
// another metric (an L2 index answering `cosine_distance`): the index's clusters,
// then the cones of near directions a cluster reached is split into, are visited in
// the order of the least cosine distance any of their members can have, until none
// can hold a row nearer than the k-th found. A cone's members are bounded through
// the cluster's byte codes where it has them and only those within reach measured.
// The answer is the exact one (that of a scan of every vector the index holds); only
// the index's vectors and codes are read, never the data file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/reader/scan/segment_batches.h"

class Roaring;

namespace vedirivire::core::index::hnsw_ivf {
struct HnswIvfIndex;
}

namespace vedirivire::core::reader::scan {

// The k nearest rows of the index by cosine distance (as `metric_distance` measures
// it: 1 for a zero vector), rows restricted to `allowed` when given, nearest first,
// equal distances by row; rows farther than `*bound`, when given, may be left out.
// `allowed_bits`, when given, holds the allowed rows as dense bits (bit r % 64 of word
// r / 64 for row r; rows past its end are not allowed) and is tested in place of
// `allowed`.
// Nothing when the index holds codes rather than float vectors, or vectors of
// another dimension than the query's.
std::optional<std::vector<Hit>> cosine_hits_of_index(const std::shared_ptr<const index::hnsw_ivf::HnswIvfIndex>& index,
                                                     const std::vector<float>& query, std::size_t k,
                                                     const ::Roaring* allowed = nullptr,
                                                     const std::atomic<float>* bound = nullptr,
                                                     const std::vector<std::uint64_t>* allowed_bits = nullptr);

// Works out what a cosine search of the index needs (its clusters' cones), as its
// first search would: an index opened ahead of searches is prepared so.
void prepare_cosine_search(const std::shared_ptr<const index::hnsw_ivf::HnswIvfIndex>& index);

// The same on a task of the processors' pool, unless done or under way; returns at
// once. For a float index of another metric than cosine opened by a search, so that
// a later cosine search finds it done.
void prepare_cosine_search_soon(const std::shared_ptr<const index::hnsw_ivf::HnswIvfIndex>& index);

// What cosine_hits_of_index calls that answered have done, process-wide, since the
// start: searches, cones measured and cones the searched indexes held, and vectors
// measured in floats; and how many indexes' needs were worked out (tests and
// profiles).
struct CosineSearchStats {
  std::uint64_t searches = 0;
  std::uint64_t clusters_measured = 0;
  std::uint64_t clusters = 0;
  std::uint64_t vectors_measured = 0;
  std::uint64_t prepared = 0;
};
CosineSearchStats cosine_search_stats();

}  // namespace vedirivire::core::reader::scan
