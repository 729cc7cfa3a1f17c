#pragma once

// What the pieces of the Parquet writer share: the bounds and order of values, the
// settings resolved per column, an encoded chunk's result and bytes, and the roads
// that gather or write one column chunk.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/parquet/arrow_schema.h"
#include "platform/parquet/bloom_filter.h"
#include "platform/parquet/column_data.h"
#include "platform/parquet/statistics.h"
#include "platform/parquet/writer.h"
#include "platform/runtime/memory.h"

namespace parquet::writer_detail {

using detail::LeafData;
using detail::Values;

// ---- bounds and order of values ----

struct MinMax {
  std::string min, max;
  bool valid = false;
};

inline float half_to_float(uint16_t h) {
  uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  float v;
  if (exp == 0) v = std::ldexp(static_cast<float>(mant), -24);
  else if (exp == 31) v = mant ? NAN : INFINITY;
  else v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

// Orders raw values of one column by its sort order and logical type.
struct ValueOrder {
  Type type;
  SortOrder order;
  bool float16 = false;
  bool decimal = false;
  bool utf8 = false;  // text: bounds are truncated at character boundaries
  // Bytes of a byte-array bound worth keeping: the statistics written are cut to a
  // length its first bytes up to one past it decide, so a page's or chunk's bound of a
  // value of hundreds of MB is not held (and copied) whole.
  size_t kept_bound_bytes = SIZE_MAX;

  std::string bound(std::string_view v) const { return std::string(v.substr(0, std::min(v.size(), kept_bound_bytes))); }

  bool is_nan(std::string_view v) const {
    if (type == Type::Float) {
      float f;
      std::memcpy(&f, v.data(), 4);
      return std::isnan(f);
    }
    if (type == Type::Double) {
      double d;
      std::memcpy(&d, v.data(), 8);
      return std::isnan(d);
    }
    if (float16) {
      uint16_t h;
      std::memcpy(&h, v.data(), 2);
      return std::isnan(half_to_float(h));
    }
    return false;
  }

  bool less(std::string_view a, std::string_view b) const {
    switch (type) {
      case Type::Boolean: return a[0] < b[0];
      case Type::Int32: {
        int32_t x, y;
        std::memcpy(&x, a.data(), 4), std::memcpy(&y, b.data(), 4);
        return order == SortOrder::Unsigned ? static_cast<uint32_t>(x) < static_cast<uint32_t>(y) : x < y;
      }
      case Type::Int64: {
        int64_t x, y;
        std::memcpy(&x, a.data(), 8), std::memcpy(&y, b.data(), 8);
        return order == SortOrder::Unsigned ? static_cast<uint64_t>(x) < static_cast<uint64_t>(y) : x < y;
      }
      case Type::Float: {
        float x, y;
        std::memcpy(&x, a.data(), 4), std::memcpy(&y, b.data(), 4);
        return x < y;
      }
      case Type::Double: {
        double x, y;
        std::memcpy(&x, a.data(), 8), std::memcpy(&y, b.data(), 8);
        return x < y;
      }
      case Type::FixedLenByteArray:
        if (float16) {
          uint16_t x, y;
          std::memcpy(&x, a.data(), 2), std::memcpy(&y, b.data(), 2);
          return half_to_float(x) < half_to_float(y);
        }
        if (decimal && !a.empty() && !b.empty()) {
          bool na = static_cast<uint8_t>(a[0]) & 0x80, nb = static_cast<uint8_t>(b[0]) & 0x80;
          if (na != nb) return na;
        }
        return std::memcmp(a.data(), b.data(), a.size()) < 0;
      default: {
        int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return c < 0 || (c == 0 && a.size() < b.size());
      }
    }
  }
};

// Bounds of fixed-width values folded by their physical type, as ValueOrder orders them.
struct FixedBounds {
  const ValueOrder& ord;
  bool any = false;
  int32_t i32[2] = {};
  uint32_t u32[2] = {};
  int64_t i64[2] = {};
  uint64_t u64[2] = {};
  float f[2] = {};
  double d[2] = {};

  void add(const uint8_t* p, size_t count);
  MinMax result() const;
};

// Bounds of values [begin, end) of `v`, NaNs left out.
MinMax min_max(const Values& v, size_t begin, size_t end, const ValueOrder& ord);
// A zero bound is written as -0.0 for the minimum and +0.0 for the maximum so
// readers comparing either sign stay correct.
void signed_zero_bounds(MinMax& r, const ValueOrder& ord);
// Truncated byte-array bounds: the minimum's prefix, and the maximum's prefix with its
// last byte that can be incremented incremented. Text is cut at character boundaries
// and its last character incremented, so both bounds stay valid UTF-8. Returns
// whether each bound stayed exact; a maximum that cannot be raised stays whole.
std::pair<bool, bool> truncate_bounds(std::string& mn, std::string& mx, size_t limit, bool utf8);
Statistics to_statistics(const MinMax& mm, int64_t nulls, Type type, size_t truncate, bool utf8);
// The column's value order; `truncate` is the length its byte-array statistics are cut to.
ValueOrder value_order(const ColumnDescriptor& col, const SchemaElement& leaf, size_t truncate);

struct ResolvedProps {
  CompressionCodec codec;
  std::optional<int> level;
  bool dictionary;
  StatisticsLevel stats;
  std::optional<BloomFilterProperties> bloom;
};

struct PageInfo {
  int64_t offset;  // within the chunk
  int32_t size;    // header + body
  int64_t first_row;
  MinMax mm;
  int64_t nulls;
  bool all_null;
};

struct ChunkResult {
  ColumnChunk chunk;
  std::vector<PageInfo> pages;
  std::optional<BloomFilter> bloom;
  bool page_stats = false;
  bool has_order = false;
  ValueOrder order;
};

// The chunk's bounds are the bounds of its pages' bounds.
Statistics chunk_statistics(const std::vector<PageInfo>& pages, const ValueOrder& ord, int64_t nulls, Type type,
                            const WriterProperties& props);
// The page index's boundary order of a chunk's pages.
BoundaryOrder boundary_order(const std::vector<PageInfo>& pages, const ValueOrder& ord);

// An allocator of the runtime's kept blocks whose elements are left uninitialised
// when a vector grows: the encoder writes every byte it adds, and a chunk's pages
// taken afresh from the kernel (a fault per 4 KiB) and zeroed cost more than
// writing them.
template <class T>
struct UninitPoolAllocator : rt::PoolAllocator<T> {
  UninitPoolAllocator() noexcept = default;
  template <class U>
  UninitPoolAllocator(const UninitPoolAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using EncodedBytes = std::vector<uint8_t, UninitPoolAllocator<uint8_t>>;

// The bytes of one encoded column chunk, in order: pieces the encoder made (held in
// `own`, by offset, since it grows) and pieces of the input arrays' buffers (or of
// `general`, the general road's chunk), which stay alive until the chunk is written.
struct ChunkBytes {
  struct Piece {
    const uint8_t* external;  // null: bytes of `own` from `offset`
    size_t offset;
    size_t size;
  };
  EncodedBytes own;
  std::vector<uint8_t> general;
  std::vector<Piece> pieces;
  size_t size = 0;

  // The bytes of `own` from `from` to its end become the next piece.
  void take_own(size_t from) {
    size_t n = own.size() - from;
    if (n == 0) return;
    if (!pieces.empty() && !pieces.back().external && pieces.back().offset + pieces.back().size == from) {
      pieces.back().size += n;
    } else {
      pieces.push_back({nullptr, from, n});
    }
    size += n;
  }
  void add_external(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (!pieces.empty() && pieces.back().external && pieces.back().external + pieces.back().size == p) {
      pieces.back().size += n;
    } else {
      pieces.push_back({p, 0, n});
    }
    size += n;
  }
  std::vector<std::span<const uint8_t>> spans() const {
    std::vector<std::span<const uint8_t>> out;
    out.reserve(pieces.size());
    for (const Piece& p : pieces) out.emplace_back(p.external ? p.external : own.data() + p.offset, p.size);
    return out;
  }
};

// ---- gathering one column's levels and values ----

// The general walk of a column's rows from a root field down to its leaf.
struct LevelWriter {
  std::vector<const FieldPlan*> path;
  std::vector<int> child_index;  // for struct steps: member index of the next step
  const ColumnDescriptor* col;
  LeafData* out;
  bool has_def, has_rep;

  void emit(int16_t def, int16_t rep) {
    if (has_def) out->def.push_back(def);
    if (has_rep) out->rep.push_back(rep);
    ++out->num_levels;
  }

  void walk(size_t d, const arrow::ArrayData& a, int64_t i, int16_t rep);
};

// Bulk levels and values of a top-level column whose values need no conversion;
// false when the column needs the general walk.
bool append_flat(const arrow::ArrayData& a, const ColumnDescriptor& col, LeafData& out);
// Bulk levels and values of a top-level fixed-size list of plain values without null
// lists or items; false when the column needs the walk.
bool append_fixed_lists(const LevelWriter& lw, const arrow::ArrayData& a, LeafData& out);
// Bulk levels and values of a column of lists of plain values without a null at any
// depth; false (nothing appended) when the column needs the walk.
bool append_lists(const LevelWriter& lw, const arrow::ArrayData& a, LeafData& out);
// Whether rows [offset, offset + length) of `a` hold no null.
bool without_nulls(const arrow::ArrayData& a, int64_t offset, int64_t length);
// Finds the plan path from a root field down to leaf column `column`.
bool find_path(const FieldPlan& p, int column, std::vector<const FieldPlan*>& path, std::vector<int>& idx);

// ---- encoding one column chunk ----

void put_u32(std::vector<uint8_t>& out, uint32_t v);
// RLE levels behind their 4-byte length.
void encode_levels(std::span<const int16_t> levels, int16_t max, std::vector<uint8_t>& out);
void encode_plain(const Values& v, size_t begin, size_t end, std::vector<uint8_t>& out);
// Encodes one column chunk of gathered levels and values into `buf` (positions
// relative to its start).
ChunkResult encode_chunk(const ColumnDescriptor& col, const SchemaElement& leaf, LeafData& ld, const ResolvedProps& rp,
                         const WriterProperties& props, std::vector<uint8_t>& buf);
// A top-level column of plain fixed-width values or byte strings written without
// dictionary or compression straight from its arrays; nothing (and no bytes
// written) when the column is not such.
std::optional<ChunkResult> encode_direct(const ColumnDescriptor& col, const SchemaElement& leaf,
                                         const std::vector<const arrow::ArrayData*>& arrays, const ResolvedProps& rp,
                                         const WriterProperties& props, ChunkBytes& out);
// A top-level fixed-size list of plain values (a vector column) without null lists or
// items, written straight from its arrays; nothing when the column is not such.
std::optional<ChunkResult> encode_direct_lists(const LevelWriter& lw, const ColumnDescriptor& col, const SchemaElement& leaf,
                                               const std::vector<const arrow::ArrayData*>& arrays, const ResolvedProps& rp,
                                               const WriterProperties& props, ChunkBytes& out);

}  // namespace parquet::writer_detail
