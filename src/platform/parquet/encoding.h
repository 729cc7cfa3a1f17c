#pragma once

// Value and level encodings of Parquet pages. Decoders take whole buffers and decode a
// known number of values in one call; they refuse data that runs short or is malformed
// with a ParquetError and never read past the given span.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/memory.h"

namespace parquet {

// Vectors whose large arrays come from the runtime's pool of kept blocks: a column
// chunk's decoded values and levels take megabytes that the next chunk takes again,
// and fresh memory for each cost a page fault per 4 KiB and an unmapping.
template <class T>
using PoolVector = std::vector<T, rt::PoolAllocator<T>>;

// Variable-length byte strings held as one data buffer and n + 1 offsets.
// Room for `more` elements past the vector's size, grown by at least half again:
// called once per page or batch, an exact reserve copied all earlier elements each time.
template <class V>
void reserve_more(V& v, size_t more) {
  const size_t want = v.size() + more;
  if (want > v.capacity()) v.reserve(std::max(want, v.capacity() * 3 / 2));
}

struct ByteArrays {
  PoolVector<int64_t> offsets{0};
  PoolVector<uint8_t> data;

  size_t size() const { return offsets.size() - 1; }
  void append(const uint8_t* p, size_t n) {
    data.insert(data.end(), p, p + n);
    offsets.push_back(static_cast<int64_t>(data.size()));
  }
  void append(std::string_view v) { append(reinterpret_cast<const uint8_t*>(v.data()), v.size()); }
  std::string_view get(size_t i) const {
    return {reinterpret_cast<const char*>(data.data()) + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
  void clear() {
    offsets.assign(1, 0);
    data.clear();
  }
};

// Appends n values of `total` bytes in all into room made once, value k given by
// at(k) as its pointer and length (called for k = 0 .. n - 1 in order).
template <class At>
void append_measured(ByteArrays& out, size_t n, size_t total, At at) {
  const size_t base = out.data.size();
  reserve_more(out.data, total);
  out.data.resize(base + total);
  const size_t first = out.offsets.size();
  reserve_more(out.offsets, n);
  out.offsets.resize(first + n);
  uint8_t* dst = out.data.data() + base;
  int64_t* offsets = out.offsets.data() + first;
  auto end = static_cast<int64_t>(base);
  for (size_t k = 0; k < n; ++k) {
    auto [p, len] = at(k);
    if (len != 0) std::memcpy(dst, p, len);
    dst += len;
    end += static_cast<int64_t>(len);
    offsets[k] = end;
  }
}

// Bits needed for values up to max_value.
int bit_width_of(uint64_t max_value);

// ---- RLE / bit-packing hybrid (levels, booleans, dictionary indices) ----

// Decodes exactly `n` values of `bit_width` bits; returns the bytes consumed.
template <class T>
size_t rle_decode(std::span<const uint8_t> data, int bit_width, T* out, size_t n);
// Appends the encoding of `values` (without a length prefix).
template <class T>
void rle_encode(std::span<const T> values, int bit_width, std::vector<uint8_t>& out);

// The deprecated BIT_PACKED level encoding (most significant bit first).
void bit_packed_msb_decode(std::span<const uint8_t> data, int bit_width, int16_t* out, size_t n);

// ---- PLAIN ----

// Fixed-width values (INT32, INT64, INT96, FLOAT, DOUBLE, FIXED_LEN_BYTE_ARRAY); returns bytes consumed.
size_t plain_decode_fixed(std::span<const uint8_t> data, size_t width, size_t n, uint8_t* out);
// Booleans, one bit each, into one byte per value.
size_t plain_decode_bool(std::span<const uint8_t> data, size_t n, uint8_t* out);
// Length-prefixed byte arrays appended to `out`.
size_t plain_decode_byte_array(std::span<const uint8_t> data, size_t n, ByteArrays& out);
void plain_encode_bool(std::span<const uint8_t> values, std::vector<uint8_t>& out);
void plain_encode_byte_array(const ByteArrays& values, std::vector<uint8_t>& out);

// ---- DELTA_BINARY_PACKED, DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY ----

// Decodes the whole block (at most `max_values` values, else an error) into `out`; returns bytes consumed.
template <class T>
size_t delta_binary_decode(std::span<const uint8_t> data, size_t max_values, std::vector<T>& out);
template <class T>
void delta_binary_encode(std::span<const T> values, std::vector<uint8_t>& out);
size_t delta_length_byte_array_decode(std::span<const uint8_t> data, size_t max_values, ByteArrays& out);
size_t delta_byte_array_decode(std::span<const uint8_t> data, size_t max_values, ByteArrays& out);
void delta_length_byte_array_encode(const ByteArrays& values, std::vector<uint8_t>& out);
void delta_byte_array_encode(const ByteArrays& values, std::vector<uint8_t>& out);

// ---- BYTE_STREAM_SPLIT ----

void byte_stream_split_decode(std::span<const uint8_t> data, size_t width, size_t n, uint8_t* out);
void byte_stream_split_encode(std::span<const uint8_t> values, size_t width, std::vector<uint8_t>& out);

}  // namespace parquet
