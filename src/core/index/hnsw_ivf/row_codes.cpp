// Byte codes of a small float graph's rows and the whole scan that bounds distances by them.

#include "core/index/hnsw_ivf/hnsw_ivf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/index/distance/distance.h"
#include "core/index/hnsw_ivf/internal.h"
#include "core/index/hnsw_rs/arrow_ipc.h"
#include "core/index/hnsw_rs/walk.h"


namespace vedirivire::core::index::hnsw_ivf {

using namespace hnsw_rs;

// The codes of a graph's float rows, each value on a grid of 256 steps between its
// dimension's least and greatest value in the graph.
std::shared_ptr<const RowCodes> make_codes(const ArrowHnsw& g, std::span<const std::uint64_t> row_ids) {
  const auto rows = g.vectors_f32();
  const std::size_t n = g.rows(), dim = g.dim();
  if (n == 0 || dim == 0 || rows.size() != n * dim) return nullptr;
  auto out = std::make_shared<RowCodes>();
  out->rows = n;
  out->dim = dim;
  out->low.assign(dim, std::numeric_limits<float>::infinity());
  std::vector<float> high(dim, -std::numeric_limits<float>::infinity());
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t j = 0; j < dim; ++j) {
      const float x = rows[p * dim + j];
      out->low[j] = std::min(out->low[j], x);
      high[j] = std::max(high[j], x);
    }
  }
  out->step.resize(dim);
  for (std::size_t j = 0; j < dim; ++j) {
    out->step[j] = (high[j] - out->low[j]) / 255.0f;
    out->largest_value =
        std::max({out->largest_value, std::fabs(out->low[j]), std::fabs(out->low[j] + 255.0f * out->step[j])});
  }
  out->codes.resize(n * dim);
  out->error.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    double squared = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      const float x = rows[p * dim + j];
      const float step = out->step[j];
      const float code = step > 0 ? std::clamp(std::round((x - out->low[j]) / step), 0.0f, 255.0f) : 0.0f;
      const std::size_t b = j / RowCodes::kBlock;
      out->codes[n * RowCodes::kBlock * b + p * out->width(b) + (j - RowCodes::kBlock * b)] =
          static_cast<std::uint8_t>(code);
      // What the code stands for as the first pass forms it: step * code with one
      // rounding, the query's offset from low apart.
      const double off = static_cast<double>(x) - static_cast<double>(out->low[j]) -
                         static_cast<double>(step) * static_cast<double>(code);
      squared += off * off;
    }
    out->error[p] = static_cast<float>(std::sqrt(squared));
    out->largest_error = std::max(out->largest_error, out->error[p]);
  }
  const auto ids = g.data_ids();
  if (!row_ids.empty() && ids.size() == n) {
    out->segment_rows.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
      if (ids[p] >= row_ids.size() || row_ids[ids[p]] > std::numeric_limits<std::uint32_t>::max()) {
        out->segment_rows.clear();
        break;
      }
      out->segment_rows[p] = static_cast<std::uint32_t>(row_ids[ids[p]]);
    }
  }
  return out;
}

namespace {

// The per-thread buffers of scan_coded.
struct Scratch {
  std::vector<float> shifted, sums, lower, upper;
  std::vector<std::uint32_t> alive, wanted;
};

}  // namespace

// scan_file<DistL2> of every row without `allowed` (or of the listed `points`): the
// same hits in the same order.
// A first pass over the codes bounds each row's distance; a row whose lower bound
// lies beyond `max_distance`, or beyond the k-th least upper bound (k rows are then
// nearer), is never measured in floats, and a row whose first blocks already put it
// beyond `max_distance` is read no further.
std::vector<SearchHit> scan_coded(const ArrowHnsw& g, const RowCodes& codes, const std::vector<float>& q,
                                  std::size_t k, float max_distance, const std::vector<std::uint32_t>* points) {
  const std::size_t n = g.rows(), dim = q.size();
  if (k == 0 || n == 0) return {};
  const auto ids = g.data_ids();
  const float* rows = g.vectors_f32().data();
  thread_local Scratch scratch;
  auto& [shifted, sums, lower, upper, alive, wanted] = scratch;
  // The float sums round well below 1e-5 of their value at any dimension used; the
  // shifted query's values below 1e-6 of the largest value each.
  constexpr float kRelative = 1e-4f;
  shifted.resize(dim);
  float largest = codes.largest_value;
  const float* low = codes.low.data();
  float* to = shifted.data();
  for (std::size_t j = 0; j < dim; ++j) to[j] = q[j] - low[j];
  for (std::size_t j = 0; j < dim; ++j) largest = std::max(largest, std::fabs(q[j]));
  const float absolute = 1e-5f * std::sqrt(static_cast<float>(dim)) * largest + std::numeric_limits<float>::min();
  const bool capped = max_distance < std::numeric_limits<float>::infinity();
  // A partial sum above this puts the row's lower bound beyond max_distance (sums
  // only grow as blocks are added).
  float keep = std::numeric_limits<float>::infinity();
  if (capped) {
    const float reach = (max_distance + codes.largest_error * (1 + kRelative) + absolute) / (1 - kRelative);
    keep = reach * reach * (1 + kRelative);
  }
  sums.assign(n, 0.0f);
  const std::uint32_t* list = nullptr;  // null: every row
  std::size_t count = n;
  if (points) {
    // The listed rows alone, compacted in place as the rows of a cut are.
    alive.clear();
    for (std::uint32_t p : *points) {
      if (p < n) alive.push_back(p);
    }
    list = alive.data();
    count = alive.size();
    if (count == 0) return {};
  }
  const std::size_t blocks = codes.blocks();
  for (std::size_t b = 0; b < blocks && count > 0; ++b) {
    distance::coded_l2_squared_add(shifted.data() + RowCodes::kBlock * b, codes.step.data() + RowCodes::kBlock * b,
                                   codes.block(b), codes.width(b), list, count, sums.data());
    if (!capped || b + 1 == blocks) continue;
    if (!list) alive.resize(n);
    const float* at = sums.data();
    std::uint32_t* out = alive.data();
    std::size_t kept = 0;
    if (!list) {
      kept = distance::rows_within(at, n, keep, out);
    } else {
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t r = out[j];
        out[kept] = r;
        kept += at[r] <= keep ? 1 : 0;
      }
    }
    list = out;
    count = kept;
  }
  lower.resize(count);
  upper.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint32_t r = list ? list[j] : static_cast<std::uint32_t>(j);
    const float coded = std::sqrt(sums[r]);
    const float error = codes.error[r] * (1 + kRelative);
    lower[j] = coded * (1 - kRelative) - error - absolute;
    upper[j] = coded * (1 + kRelative) + error + absolute;
  }
  // The k-th least upper bound matters only below max_distance, so only the bounds
  // below it are ranked (few once the caller's bound is tight).
  float cut = max_distance;
  std::size_t below = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (upper[j] <= cut) upper[below++] = upper[j];
  }
  if (below > k) {
    std::nth_element(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     upper.begin() + static_cast<std::ptrdiff_t>(below));
    cut = upper[k - 1];
  } else if (below == k) {
    cut = *std::max_element(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(k));
  }
  wanted.clear();
  for (std::size_t j = 0; j < count; ++j) {
    if (lower[j] <= cut) wanted.push_back(list ? list[j] : static_cast<std::uint32_t>(j));
  }
  struct Found {
    float key;
    std::uint32_t point;
  };
  thread_local std::vector<Found> found;
  found.clear();
  constexpr std::size_t kAhead = 4;
  const std::size_t bytes = dim * sizeof(float);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i + kAhead < wanted.size()) {
      const char* next = reinterpret_cast<const char*>(rows + std::size_t{wanted[i + kAhead]} * dim);
      for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
    }
    const std::uint32_t p = wanted[i];
    const float key = walk::checked(distance::l2_squared({q.data(), dim}, {rows + std::size_t{p} * dim, dim}));
    if (capped && std::sqrt(key) > max_distance) continue;
    found.push_back(Found{key, p});
  }
  auto nearer = [](const Found& a, const Found& b) { return a.key < b.key || (a.key == b.key && a.point < b.point); };
  const std::size_t take = std::min(k, found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(take), found.end(), nearer);
  std::vector<SearchHit> hits;
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    hits.push_back(SearchHit{ids[found[i].point], std::sqrt(found[i].key),
                             PointId{0, static_cast<std::int32_t>(found[i].point)}});
  }
  return hits;
}
}  // namespace vedirivire::core::index::hnsw_ivf
