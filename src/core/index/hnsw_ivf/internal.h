#pragma once

// What the pieces of the HNSW-IVF index share: settings, metric helpers and the byte
// codes of small float graphs.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/index/hnsw_ivf/hnsw_ivf.h"
#include "core/index/hnsw_rs/arrow_ipc.h"

namespace vedirivire::core::index::hnsw_ivf {

inline constexpr std::string_view kTarget = "zirodovodora::core::index::hnsw_ivf";

// Value j of row p stands for low[j] + step[j] * code. The codes lie in blocks of
// kBlock values (the last one narrower), each block's rows back to back, so a first
// pass reads the first block of every row and only the rows still within reach are
// read further. error[p] is at least the Euclidean distance between row p and what
// its codes stand for: |d(q, row) - d(q, codes)| <= error[p] for any query q.
struct RowCodes {
  static constexpr std::size_t kBlock = 32;
  std::size_t rows = 0;
  std::size_t dim = 0;
  std::vector<float> low;
  std::vector<float> step;
  std::vector<std::uint8_t> codes;
  std::vector<float> error;
  // The segment row of each graph row (in the order of the codes), when every one
  // fits 32 bits; empty otherwise.
  std::vector<std::uint32_t> segment_rows;
  float largest_error = 0;
  // The greatest |low[j]| and |low[j] + 255 * step[j]| over the dimensions.
  float largest_value = 0;

  std::size_t blocks() const { return (dim + kBlock - 1) / kBlock; }
  std::size_t width(std::size_t b) const { return std::min(kBlock, dim - kBlock * b); }
  const std::uint8_t* block(std::size_t b) const { return codes.data() + rows * kBlock * b; }
  std::uint64_t bytes() const {
    return codes.size() + 4 * (low.size() + step.size() + error.size() + segment_rows.size());
  }
};

// The codes of a graph's float rows, each value on a grid of 256 steps between its
// dimension's least and greatest value in the graph; null for a graph without rows.
// `row_ids` (the cluster's row of each data id) gives their segment rows.
std::shared_ptr<const RowCodes> make_codes(const hnsw_rs::ArrowHnsw& g, std::span<const std::uint64_t> row_ids = {});
// scan_file<DistL2> of every row of `g` (of the rows `points` lists, ascending, when
// given): the same hits in the same order, most rows bounded by their codes rather
// than measured.
std::vector<SearchHit> scan_coded(const hnsw_rs::ArrowHnsw& g, const RowCodes& codes, const std::vector<float>& q,
                                  std::size_t k, float max_distance,
                                  const std::vector<std::uint32_t>* points = nullptr);

// An unsigned decimal setting from the environment with an optional leading "+";
// anything else (unset, empty, a sign alone, a minus, other characters, overflow) is absent.
std::optional<std::uint64_t> unsigned_setting(const char* name);
std::string_view metric_name(VectorMetric m);
// Scales to unit length (vectors of length below 1e-6 stay as they are).
void normalize(std::vector<float>& v);
// PQ codes of a cosine or inner-product index are codes of unit vectors, stored
// and queried alike, so that code distances rank by angle.
bool pq_normalizes(VectorMetric metric, const std::optional<metadata::QuantizerConfig>& q);
bool all_finite(std::span<const float> v);
// The distance kind of the cluster graphs of an index of this metric and quantizer.
hnsw_rs::DistanceKind kind_for(VectorMetric metric, const std::optional<metadata::QuantizerConfig>& quantizer);

}  // namespace vedirivire::core::index::hnsw_ivf
