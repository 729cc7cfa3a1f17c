#pragma once

// Row keys and row hashes over several columns.
//
// RowConverter turns rows into byte strings whose memcmp order is the rows' sort
// order under the given options (ascending or descending, nulls first or last per
// column), and whose equality is the rows' equality: the usual keys of sorts,
// joins, grouping and merges.

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/sort.h"

namespace arrow::compute {

struct SortField {
  DataTypePtr type;
  SortOptions options;
};

class Rows {
 public:
  int64_t num_rows() const { return static_cast<int64_t>(offsets_.size()) - 1; }
  std::string_view row(int64_t i) const {
    return {data_.data() + offsets_[static_cast<size_t>(i)],
            static_cast<size_t>(offsets_[static_cast<size_t>(i) + 1] - offsets_[static_cast<size_t>(i)])};
  }
  int64_t memory_size() const { return static_cast<int64_t>(data_.capacity() + offsets_.capacity() * 8); }

 private:
  friend class RowConverter;
  std::string data_;
  std::vector<int64_t> offsets_{0};
};

class RowConverter {
 public:
  // Supported column types: Null, Boolean, integers, floats, decimals, temporal
  // types (intervals by their length, see interval_nanos), Utf8/LargeUtf8/Binary/LargeBinary/FixedSizeBinary and
  // their views, lists, fixed-size lists, structs and maps of those (lists compare
  // element by element, a prefix first; structs member by member), and
  // dictionaries (encoded by value).
  explicit RowConverter(std::vector<SortField> fields);
  Rows convert_columns(const ArrayVector& columns) const;

 private:
  std::vector<SortField> fields_;
};

// Spreads every bit of v over the whole word (a 64-bit finaliser): hashes whose low
// bits pick buckets and whose high bits tag them are taken through it.
inline uint64_t mix_hash(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return v;
}

// The bits a float stands for as a key: -0.0 as 0.0 and every NaN as one NaN, so
// that keys equal under the hash and under this word are the same keys.
inline uint64_t float_key_bits(double d) {
  if (d == 0) d = 0;
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  return std::bit_cast<uint64_t>(d);
}

// An interval's length in nanoseconds, a month as 30 days and a day as 24 hours:
// intervals compare by it (1 month equals 30 days, 1 day 24 hours), and row keys
// and row hashes make intervals of one length one key.
Int128 interval_nanos(const Array& a, int64_t i);

// One 64-bit hash per row over all columns, equal for equal rows (nulls hash
// alike; dictionaries hash by value; -0.0 and 0.0 alike; all NaNs alike;
// intervals by their length).
std::vector<uint64_t> hash_rows(const ArrayVector& columns, uint64_t seed = 0);

}  // namespace arrow::compute
