#include "core/table/read/memory_search.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/index/parallel.h"
#include "core/reader/flat/flat_search.h"
#include "core/table/handle/mod.h"
#include "core/table/read/read_internal.h"
#include "platform/arrow/array.h"
#include "platform/base/error.h"
#include "platform/engine/logical/expr.h"

namespace vedirivire::core::table::read {

std::optional<std::vector<BufferHit>> indexed_buffer_hits(const Table& table,
                                                          const std::vector<arrow::RecordBatchPtr>& buffer,
                                                          const VectorSearchParams& search,
                                                          const engine::ExprPtr& filter) {
  const auto* query = search.query.as_float32();
  if (!query || search.k == 0) return std::vector<BufferHit>{};
  const auto& cell = *table.cells().index_state.memory_index;
  std::shared_lock lock(cell.lock);
  if (!cell.index) return std::nullopt;
  const auto& index = *cell.index;
  const std::size_t dim = index.dim;
  if (dim == 0 || dim != query->size() || !index.positions_known() || index.added.size() < buffer.size()) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> starts;  // first position of each snapshot batch
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < buffer.size(); ++b) {
    const auto& added = index.added[b];
    if (added.batch != buffer[b].get() || added.column != search.column ||
        added.rows != static_cast<std::uint64_t>(buffer[b]->num_rows())) {
      return std::nullopt;
    }
    starts.push_back(total);
    total += added.rows;
  }
  // Which positions may be hits: rows holding a vector of `dim` floats that the
  // filter keeps.
  std::vector<std::uint8_t> allowed(static_cast<std::size_t>(total), 0);
  for (std::size_t b = 0; b < buffer.size(); ++b) {
    auto batch = detail::align(buffer[b], table.schema());
    auto column = batch->column_by_name(search.column);
    if (!column) continue;
    const arrow::Array* values = nullptr;
    switch (column->type_id()) {
      case arrow::Type::List:
        values = static_cast<const arrow::ListArray&>(*column).values().get();
        break;
      case arrow::Type::LargeList:
        values = static_cast<const arrow::LargeListArray&>(*column).values().get();
        break;
      case arrow::Type::FixedSizeList:
        values = static_cast<const arrow::FixedSizeListArray&>(*column).values().get();
        break;
      default:
        continue;
    }
    if (values->type_id() != arrow::Type::Float32 && values->type_id() != arrow::Type::Float64) continue;
    auto truth = detail::filter_truth(*batch, filter);
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      if (column->is_null(i)) continue;
      std::int64_t length = 0;
      if (column->type_id() == arrow::Type::List) {
        length = static_cast<const arrow::ListArray&>(*column).value_length(i);
      } else if (column->type_id() == arrow::Type::LargeList) {
        length = static_cast<const arrow::LargeListArray&>(*column).value_length(i);
      } else {
        length = static_cast<const arrow::FixedSizeListArray&>(*column).value_length(i);
      }
      if (length == 0) continue;
      if (static_cast<std::size_t>(length) != dim) return std::nullopt;
      if (truth[static_cast<std::size_t>(i)]) allowed[static_cast<std::size_t>(starts[b] + i)] = 1;
    }
  }
  // Nearest first, equal distances in position order, NaN last: the scan's order.
  using Candidate = std::pair<float, std::uint64_t>;
  auto before = [](const Candidate& a, const Candidate& b) {
    bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  };
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(search.k, total));
  std::mutex merge_lock;
  std::vector<Candidate> best;
  index::parallel_for(static_cast<std::size_t>(total), 4096, [&](std::size_t begin, std::size_t end) {
    std::vector<Candidate> local;
    local.reserve(2 * k + 1);
    for (std::size_t p = begin; p < end; ++p) {
      if (!allowed[p]) continue;
      float d = reader::scan::metric_distance(search.metric, index.vectors.data() + p * dim, query->data(), dim);
      local.emplace_back(d, p);
      if (local.size() >= 2 * k + 1) {
        std::nth_element(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(k), local.end(), before);
        local.resize(k);
      }
    }
    std::lock_guard guard(merge_lock);
    best.insert(best.end(), local.begin(), local.end());
  });
  std::sort(best.begin(), best.end(), before);
  if (best.size() > k) best.resize(k);
  std::vector<BufferHit> out;
  out.reserve(best.size());
  for (const auto& [d, p] : best) {
    std::size_t b = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin()) - 1;
    out.push_back(BufferHit{b, static_cast<std::int64_t>(p - starts[b]), d});
  }
  return out;
}

std::optional<UnflushedNearest> nearest_unflushed(const Table& table, const VectorSearchParams& search,
                                                  const engine::ExprPtr& filter) {
  auto buffer = detail::buffer_snapshot(table);
  if (buffer.empty()) return UnflushedNearest{};
  auto hits = indexed_buffer_hits(table, buffer, search, filter);
  if (!hits) return std::nullopt;
  UnflushedNearest out;
  out.hits = std::move(*hits);
  for (const auto& b : buffer) out.buffer.push_back(detail::align(b, table.schema()));
  return out;
}

}  // namespace vedirivire::core::table::read
