#pragma once

// Internal: the levels and dense values of one leaf column, as the writer collects
// them from Arrow arrays and the reader decodes them from pages.

#include <cstdint>
#include <vector>

#include "platform/parquet/encoding.h"
#include "platform/parquet/metadata.h"

namespace parquet::detail {

// Values of one physical type: fixed-width values as raw little-endian bytes of
// `width` each (booleans one byte each), byte arrays in `bytes`.
struct Values {
  Type type = Type::Int32;
  int32_t width = 4;
  PoolVector<uint8_t> fixed;
  ByteArrays bytes;

  size_t size() const { return type == Type::ByteArray ? bytes.size() : fixed.size() / static_cast<size_t>(width); }
  std::string_view raw(size_t i) const {
    if (type == Type::ByteArray) return bytes.get(i);
    return {reinterpret_cast<const char*>(fixed.data()) + i * static_cast<size_t>(width), static_cast<size_t>(width)};
  }
  void clear() {
    fixed.clear();
    bytes.clear();
  }
};

int32_t physical_width(Type t, int32_t type_length);

struct LeafData {
  PoolVector<int16_t> def;  // empty when the column has no definition levels
  PoolVector<int16_t> rep;  // empty when the column has no repetition levels
  Values values;
  int64_t num_levels = 0;
  // Every definition level is the column's maximum: each entry holds a value.
  bool all_defined = false;
};

}  // namespace parquet::detail
