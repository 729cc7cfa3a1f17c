#pragma once

// Hits of scored searches and their fusion by reciprocal rank.

#include <cstdint>
#include <string>
#include <vector>

namespace vedirivire::core::search {

// One hit: the segment (its data file name without ".parquet", or the whole path
// when the name lacks that ending), the row's position in that data file, and the
// score the search gave it (a distance, a BM25 score or a fused score).
struct ScoredResult {
  std::string segment;
  std::uint64_t row = 0;
  float score = 0;

  bool operator==(const ScoredResult&) const = default;
};

// One row of a fusion: where it was first met (its list and position there), its
// fused score, and its 1-based rank in each list where first met there (0: absent).
struct FusedRank {
  std::size_t list = 0;
  std::size_t position = 0;
  float score = 0;
  std::vector<std::size_t> ranks;
};

// Reciprocal rank fusion over rows named by keys: the row at 0-based position r of
// a list adds 1 / (r + 1 + k) to the fused score of its key, in 32-bit float
// arithmetic. Every distinct key once, by descending fused score (ties: the key met
// first comes first; NaN scores last), cut to `limit`. The one fusion of the
// system: every caller names its rows by keys and maps the answer back.
std::vector<FusedRank> fuse_by_rank(float k, const std::vector<std::vector<std::string>>& keys, std::size_t limit);

// fuse_by_rank over lists of items, each named by `key_of(item)`; the answer's list
// and position name the item.
template <class T, class KeyOf>
std::vector<FusedRank> fuse_lists(float k, const std::vector<std::vector<T>>& lists, KeyOf&& key_of,
                                  std::size_t limit) {
  std::vector<std::vector<std::string>> keys(lists.size());
  for (std::size_t l = 0; l < lists.size(); ++l) {
    keys[l].reserve(lists[l].size());
    for (const auto& item : lists[l]) keys[l].push_back(key_of(item));
  }
  return fuse_by_rank(k, keys, limit);
}

// The segment text of a data file path.
std::string segment_key(const std::string& file_path);

// fuse_by_rank over hits, a row being its segment and row position; the scores of
// the hits play no part.
std::vector<ScoredResult> reciprocal_rank_fusion(float k, std::vector<std::vector<ScoredResult>> lists,
                                                 std::size_t limit);

}  // namespace vedirivire::core::search
