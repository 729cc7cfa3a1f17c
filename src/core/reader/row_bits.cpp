/*
 * Turns a compressed row bitmap into a flat array of 64-bit words. The bitmap is serialized into a
 * per-thread buffer, and one cursor walks the header and then the containers, setting bits in
 * words already zeroed and sized from the largest row. Whenever the bytes don't fit what the walk
 * expects, it falls back to setting bits row by row, which works over partly filled words because
 * bits are only ORed in.
 */
#include "core/reader/row_bits.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vedirivire::core::reader {

std::vector<std::uint64_t> dense_row_bits(const RowBitmap& rows) {
  std::vector<std::uint64_t> words;
  if (rows.isEmpty()) return words;
  words.assign((static_cast<std::size_t>(rows.maximum()) >> 6) + 1, 0);
  auto by_row = [&] {
    for (std::uint32_t r : rows) words[r >> 6] |= std::uint64_t{1} << (r & 63);
    return words;
  };
  // The parsing below copies raw bytes into integers, which gives the right values only on a
  // little-endian machine.
  if constexpr (std::endian::native != std::endian::little) return by_row();
  // The bitmap's portable serialization (the Roaring format: a cookie, the
  // containers' keys and cardinalities, offsets, then each container as sorted
  // 16-bit values, 1,024 64-bit words or runs) read back container by container.
  thread_local std::vector<char> bytes;
  bytes.resize(rows.getSizeInBytes(true));
  rows.write(bytes.data(), true);
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  auto u16 = [&](const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  };
  auto u32 = [&](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  constexpr std::uint32_t kNoRuns = 12346, kRuns = 12347;
  if (end - at < 8) return by_row();
  const std::uint32_t cookie = u32(at);
  std::size_t size = 0;
  const char* run_flags = nullptr;
  bool offsets = true;
  if (cookie == kNoRuns) {
    size = u32(at + 4);
    at += 8;
  } else if ((cookie & 0xffff) == kRuns) {
    // The high half holds the container count less one: three containers give 2 there.
    size = (cookie >> 16) + 1;
    at += 4;
    run_flags = at;
    at += (size + 7) / 8;
    offsets = size >= 4;
  } else {
    return by_row();
  }
  if (end - at < static_cast<std::ptrdiff_t>(4 * size + (offsets ? 4 * size : 0))) return by_row();
  const char* header = at;
  at += 4 * size + (offsets ? 4 * size : 0);
  for (std::size_t c = 0; c < size; ++c) {
    const std::size_t base = std::size_t{u16(header + 4 * c)} << 16;
    const std::size_t cardinality = std::size_t{u16(header + 4 * c + 2)} + 1;
    // Tested before the cardinality, which says nothing about the layout of a run container.
    if (run_flags && ((run_flags[c / 8] >> (c % 8)) & 1)) {
      if (end - at < 2) return by_row();
      const std::size_t runs = u16(at);
      at += 2;
      if (end - at < static_cast<std::ptrdiff_t>(4 * runs)) return by_row();
      for (std::size_t r = 0; r < runs; ++r, at += 4) {
        std::size_t first = base + u16(at);
        // A run stores its length less one, so last is inclusive.
        const std::size_t last = first + u16(at + 2);
        if (last >= 64 * words.size()) return by_row();
        // For rows 60 to 200, this sets 60-63, the next loop fills the words of 64-191, and the
        // third sets 192-200.
        for (; first <= last && (first & 63); ++first) words[first >> 6] |= std::uint64_t{1} << (first & 63);
        for (; first + 63 <= last; first += 64) words[first >> 6] = ~std::uint64_t{0};
        for (; first <= last; ++first) words[first >> 6] |= std::uint64_t{1} << (first & 63);
      }
    } else if (cardinality <= 4096) {
      if (end - at < static_cast<std::ptrdiff_t>(2 * cardinality)) return by_row();
      for (std::size_t v = 0; v < cardinality; ++v, at += 2) {
        const std::size_t row = base + u16(at);
        if (row >= 64 * words.size()) return by_row();
        words[row >> 6] |= std::uint64_t{1} << (row & 63);
      }
    } else {
      if (end - at < 8192) return by_row();
      const std::size_t first = base >> 6;
      if (first >= words.size()) return by_row();
      // The array may end inside the last container: with maximum 70000 it has 1094 words, so only
      // 70 are copied from word 1024.
      std::memcpy(words.data() + first, at, 8 * std::min<std::size_t>(1024, words.size() - first));
      at += 8192;
    }
  }
  return words;
}

}  // namespace vedirivire::core::reader
