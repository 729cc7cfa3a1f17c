#pragma once

// Clustering keys: each chosen numeric column is normalised to unsigned coordinates
// of 64 / n bits (n columns), and a row's coordinates are interleaved into one 64-bit
// Z-order or Hilbert key. Sorting a batch by the key keeps rows with close values in
// those columns close together in the file.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/json/json.h"

namespace vedirivire::core::clustering {

// The keys of a batch's rows and, per clustering column in order, the minimum and
// maximum its coordinates were normalised with.
struct ClusteringKeys {
  std::vector<std::uint64_t> keys;
  std::vector<::json::Value> mins;
  std::vector<::json::Value> maxs;
};

struct NormalizedColumn {
  std::vector<std::uint64_t> coordinates;
  ::json::Value min;
  ::json::Value max;
};

// Bits per column for n clustering columns: 64 / n, 0 beyond 64 columns.
unsigned coordinate_bits(std::size_t columns);

// Coordinates in 0 .. 2^bits - 1 of an Int32, Int64, Float32 or Float64 column; nulls,
// NaN and a column without range give 0. Fails with "Unsupported type for clustering: "
// for any other type.
NormalizedColumn normalize_column(const arrow::Array& column, unsigned bits);

ClusteringKeys zorder_keys(const arrow::RecordBatch& batch, const std::vector<std::string>& columns);
ClusteringKeys hilbert_keys(const arrow::RecordBatch& batch, const std::vector<std::string>& columns);

// The Hilbert key of one point of n coordinates of `bits` bits each: per bit level
// from the highest, the Gray code of the level's bits (first column lowest).
std::uint64_t hilbert_index(std::size_t n, unsigned bits, const std::vector<std::uint64_t>& point);
// The Z-order key: per bit level from the highest, one bit per column (first column
// highest).
std::uint64_t zorder_index(std::size_t n, unsigned bits, const std::vector<std::uint64_t>& point);

// The batch with its rows in ascending key order (the batch itself without columns).
arrow::RecordBatchPtr sort_by_zorder(const arrow::RecordBatchPtr& batch, const std::vector<std::string>& columns);
arrow::RecordBatchPtr sort_by_hilbert(const arrow::RecordBatchPtr& batch, const std::vector<std::string>& columns);

}  // namespace vedirivire::core::clustering
