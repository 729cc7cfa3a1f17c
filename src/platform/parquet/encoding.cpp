#include "platform/parquet/encoding.h"

#include <algorithm>
#include <cstring>

#include "platform/parquet/error.h"

namespace parquet {

namespace {

uint64_t read_uleb(std::span<const uint8_t> data, size_t& pos, const char* what) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) throw_parquet("{}: data ends inside a varint", what);
    uint8_t b = data[pos++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  throw_parquet("{}: varint too long", what);
}

int64_t read_zigzag(std::span<const uint8_t> data, size_t& pos, const char* what) {
  uint64_t u = read_uleb(data, pos, what);
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

void write_uleb(uint64_t v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void write_zigzag(int64_t v, std::vector<uint8_t>& out) {
  write_uleb((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63), out);
}

// Little-endian load of up to 8 bytes starting at p, zero beyond `end`.
inline uint64_t load_le(const uint8_t* p, const uint8_t* end) {
  uint64_t v = 0;
  if (end - p >= 8) {
    std::memcpy(&v, p, 8);
  } else if (end > p) {
    std::memcpy(&v, p, static_cast<size_t>(end - p));
  }
  return v;
}

// Unpacks n values of `bw` bits (least significant bit first) from `data`.
template <class T>
void unpack(std::span<const uint8_t> data, int bw, T* out, size_t n) {
  if (bw == 0) {
    std::fill(out, out + n, T{});
    return;
  }
  const uint8_t* base = data.data();
  const uint8_t* end = base + data.size();
  if (bw <= 56) {
    const uint64_t mask = (uint64_t{1} << bw) - 1;
    for (size_t i = 0; i < n; ++i) {
      uint64_t bit = static_cast<uint64_t>(i) * static_cast<uint64_t>(bw);
      out[i] = static_cast<T>((load_le(base + (bit >> 3), end) >> (bit & 7)) & mask);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t bit = static_cast<uint64_t>(i) * static_cast<uint64_t>(bw);
    const uint8_t* p = base + (bit >> 3);
    unsigned __int128 w = load_le(p, end) | (static_cast<unsigned __int128>(load_le(p + 8, end)) << 64);
    w >>= (bit & 7);
    uint64_t v = static_cast<uint64_t>(w);
    if (bw < 64) v &= (uint64_t{1} << bw) - 1;
    out[i] = static_cast<T>(v);
  }
}

// Packs values (least significant bit first), padding the last byte with zeros. The
// output grows once; widths up to 32 bits are gathered in a 64-bit word.
template <class T>
void pack(const T* values, size_t n, int bw, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + (n * static_cast<size_t>(bw) + 7) / 8);
  uint8_t* dst = out.data() + at;
  const uint64_t mask = bw >= 64 ? ~uint64_t{0} : (uint64_t{1} << bw) - 1;
  int bits = 0;
  if (bw <= 32) {
    uint64_t acc = 0;  // fewer than 8 bits are left in it before each value
    for (size_t i = 0; i < n; ++i) {
      acc |= (static_cast<uint64_t>(values[i]) & mask) << bits;
      bits += bw;
      while (bits >= 8) {
        *dst++ = static_cast<uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) *dst = static_cast<uint8_t>(acc);
    return;
  }
  unsigned __int128 acc = 0;
  for (size_t i = 0; i < n; ++i) {
    acc |= static_cast<unsigned __int128>(static_cast<uint64_t>(values[i]) & mask) << bits;
    bits += bw;
    while (bits >= 8) {
      *dst++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) *dst = static_cast<uint8_t>(acc);
}

}  // namespace

int bit_width_of(uint64_t max_value) {
  int w = 0;
  while (max_value != 0) {
    ++w;
    max_value >>= 1;
  }
  return w;
}

template <class T>
size_t rle_decode(std::span<const uint8_t> data, int bw, T* out, size_t n) {
  if (bw < 0 || bw > 32) throw_parquet("RLE bit width {} is out of range", bw);
  const size_t value_bytes = static_cast<size_t>((bw + 7) / 8);
  size_t pos = 0;
  size_t got = 0;
  while (got < n) {
    if (pos >= data.size()) throw_parquet("RLE data ends after {} of {} values", got, n);
    uint64_t header = read_uleb(data, pos, "RLE run header");
    if (header & 1) {
      uint64_t groups = header >> 1;
      if (groups > (uint64_t{1} << 32)) throw_parquet("RLE bit-packed run of {} groups is too long", groups);
      size_t count = static_cast<size_t>(groups * 8);
      size_t take = std::min(count, n - got);
      size_t run_bytes = static_cast<size_t>(groups) * static_cast<size_t>(bw);
      size_t avail = std::min(run_bytes, data.size() - pos);
      size_t need = (take * static_cast<size_t>(bw) + 7) / 8;
      if (need > avail) throw_parquet("RLE bit-packed run overruns the data");
      unpack(data.subspan(pos, avail), bw, out + got, take);
      pos += avail;
      got += take;
    } else {
      uint64_t count = header >> 1;
      if (value_bytes > data.size() - pos) throw_parquet("RLE run value overruns the data");
      uint64_t v = 0;
      for (size_t k = 0; k < value_bytes; ++k) v |= static_cast<uint64_t>(data[pos + k]) << (8 * k);
      pos += value_bytes;
      if (bw < 32 && (v >> bw) != 0) throw_parquet("RLE run value {} exceeds the bit width {}", v, bw);
      size_t take = static_cast<size_t>(std::min<uint64_t>(count, n - got));
      std::fill(out + got, out + got + take, static_cast<T>(v));
      got += take;
    }
  }
  return pos;
}

template <class T>
void rle_encode(std::span<const T> v, int bw, std::vector<uint8_t>& out) {
  const size_t n = v.size();
  const size_t value_bytes = static_cast<size_t>((bw + 7) / 8);
  auto literal = [&](size_t from, size_t to) {
    while (from < to) {
      // At most 63 groups keeps each header in one byte, which every reader handles.
      size_t cnt = std::min<size_t>(to - from, 504);
      size_t groups = (cnt + 7) / 8;
      write_uleb((groups << 1) | 1, out);
      // The last group is padded with zeros: zero bits after the values' own.
      const size_t at = out.size();
      pack(v.data() + from, cnt, bw, out);
      out.resize(at + groups * static_cast<size_t>(bw), 0);
      from += cnt;
    }
  };
  size_t i = 0, lit = 0;
  while (i < n) {
    size_t j = i + 1;
    while (j < n && v[j] == v[i]) ++j;
    size_t run = j - i;
    if (run >= 8) {
      size_t pad = (8 - (i - lit) % 8) % 8;
      if (run - pad >= 8) {
        literal(lit, i + pad);
        write_uleb(static_cast<uint64_t>(run - pad) << 1, out);
        uint64_t value = static_cast<uint64_t>(v[i]);
        for (size_t k = 0; k < value_bytes; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
        lit = j;
      }
    }
    i = j;
  }
  literal(lit, n);
}

template size_t rle_decode<int16_t>(std::span<const uint8_t>, int, int16_t*, size_t);
template size_t rle_decode<uint32_t>(std::span<const uint8_t>, int, uint32_t*, size_t);
template size_t rle_decode<uint8_t>(std::span<const uint8_t>, int, uint8_t*, size_t);
template void rle_encode<int16_t>(std::span<const int16_t>, int, std::vector<uint8_t>&);
template void rle_encode<uint32_t>(std::span<const uint32_t>, int, std::vector<uint8_t>&);
template void rle_encode<uint8_t>(std::span<const uint8_t>, int, std::vector<uint8_t>&);

void bit_packed_msb_decode(std::span<const uint8_t> data, int bw, int16_t* out, size_t n) {
  if (bw < 0 || bw > 16) throw_parquet("BIT_PACKED bit width {} is out of range", bw);
  if ((n * static_cast<size_t>(bw) + 7) / 8 > data.size()) throw_parquet("BIT_PACKED levels overrun the data");
  size_t bit = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = 0;
    for (int k = 0; k < bw; ++k, ++bit) v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1);
    out[i] = static_cast<int16_t>(v);
  }
}

size_t plain_decode_fixed(std::span<const uint8_t> data, size_t width, size_t n, uint8_t* out) {
  if (width != 0 && n > data.size() / width) throw_parquet("PLAIN data holds fewer than {} values", n);
  if (n * width > 0) std::memcpy(out, data.data(), n * width);
  return n * width;
}

size_t plain_decode_bool(std::span<const uint8_t> data, size_t n, uint8_t* out) {
  if ((n + 7) / 8 > data.size()) throw_parquet("PLAIN data holds fewer than {} booleans", n);
  for (size_t i = 0; i < n; ++i) out[i] = (data[i >> 3] >> (i & 7)) & 1;
  return (n + 7) / 8;
}

size_t plain_decode_byte_array(std::span<const uint8_t> data, size_t n, ByteArrays& out) {
  // The lengths are checked against the data first; then the values' bytes are
  // copied into room made once (appending value by value cost more than the copies).
  size_t pos = 0, total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (data.size() - pos < 4) throw_parquet("PLAIN byte array {} of {} overruns the data", i, n);
    uint32_t len;
    std::memcpy(&len, data.data() + pos, 4);
    pos += 4;
    if (len > data.size() - pos) throw_parquet("PLAIN byte array of {} bytes overruns the data", len);
    pos += len;
    total += len;
  }
  size_t read = 0;
  append_measured(out, n, total, [&](size_t) {
    uint32_t len;
    std::memcpy(&len, data.data() + read, 4);
    const uint8_t* p = data.data() + read + 4;
    read += 4 + static_cast<size_t>(len);
    return std::pair<const uint8_t*, size_t>(p, len);
  });
  return pos;
}

void plain_encode_bool(std::span<const uint8_t> values, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + (values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i]) out[at + (i >> 3)] |= static_cast<uint8_t>(1u << (i & 7));
}

void plain_encode_byte_array(const ByteArrays& values, std::vector<uint8_t>& out) {
  out.reserve(out.size() + values.data.size() + 4 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = values.get(i);
    uint32_t len = static_cast<uint32_t>(v.size());
    uint8_t b[4];
    std::memcpy(b, &len, 4);
    out.insert(out.end(), b, b + 4);
    out.insert(out.end(), v.begin(), v.end());
  }
}

template <class T>
size_t delta_binary_decode(std::span<const uint8_t> data, size_t max_values, std::vector<T>& out) {
  const char* what = "DELTA_BINARY_PACKED header";
  size_t pos = 0;
  uint64_t block_size = read_uleb(data, pos, what);
  uint64_t miniblocks = read_uleb(data, pos, what);
  uint64_t total = read_uleb(data, pos, what);
  int64_t first = read_zigzag(data, pos, what);
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0)
    throw_parquet("DELTA_BINARY_PACKED block of {} values in {} miniblocks is invalid", block_size, miniblocks);
  if (total > max_values) throw_parquet("DELTA_BINARY_PACKED holds {} values, more than the {} expected", total, max_values);
  const size_t per_mini = static_cast<size_t>(block_size / miniblocks);
  size_t start = out.size();
  out.reserve(start + total);
  if (total == 0) return pos;
  uint64_t last = static_cast<uint64_t>(first);
  out.push_back(static_cast<T>(last));
  std::vector<uint64_t> deltas(per_mini);
  while (out.size() - start < total) {
    uint64_t min_delta = static_cast<uint64_t>(read_zigzag(data, pos, "DELTA_BINARY_PACKED block"));
    if (miniblocks > data.size() - pos) throw_parquet("DELTA_BINARY_PACKED bit widths overrun the data");
    const uint8_t* widths = data.data() + pos;
    pos += miniblocks;
    for (uint64_t m = 0; m < miniblocks && out.size() - start < total; ++m) {
      int bw = widths[m];
      if (bw > static_cast<int>(sizeof(T) * 8)) throw_parquet("DELTA_BINARY_PACKED bit width {} is too large", bw);
      size_t need = std::min(per_mini, static_cast<size_t>(total - (out.size() - start)));
      size_t bytes = per_mini * static_cast<size_t>(bw) / 8;
      size_t avail = std::min(bytes, data.size() - pos);
      if ((need * static_cast<size_t>(bw) + 7) / 8 > avail) throw_parquet("DELTA_BINARY_PACKED miniblock overruns the data");
      unpack(data.subspan(pos, avail), bw, deltas.data(), need);
      for (size_t k = 0; k < need; ++k) {
        last += min_delta + deltas[k];
        out.push_back(static_cast<T>(last));
      }
      pos += avail;
    }
  }
  return pos;
}

template <class T>
void delta_binary_encode(std::span<const T> values, std::vector<uint8_t>& out) {
  constexpr size_t kBlock = 128, kMini = 4, kPerMini = 32;
  write_uleb(kBlock, out);
  write_uleb(kMini, out);
  write_uleb(values.size(), out);
  write_zigzag(values.empty() ? 0 : static_cast<int64_t>(values[0]), out);
  std::vector<uint64_t> d;
  for (size_t i = 1; i < values.size(); i += kBlock) {
    size_t n = std::min(kBlock, values.size() - i);
    d.resize(n);
    int64_t min_delta = INT64_MAX;
    for (size_t k = 0; k < n; ++k) {
      // Deltas wrap in the value's own width, as the decoder's additions do.
      using U = std::make_unsigned_t<T>;
      int64_t delta = static_cast<int64_t>(static_cast<std::make_signed_t<T>>(
          static_cast<U>(static_cast<U>(values[i + k]) - static_cast<U>(values[i + k - 1]))));
      d[k] = static_cast<uint64_t>(delta);
      min_delta = std::min(min_delta, delta);
    }
    write_zigzag(min_delta, out);
    uint8_t widths[kMini] = {0, 0, 0, 0};
    for (size_t m = 0; m < kMini; ++m) {
      uint64_t mx = 0;
      for (size_t k = m * kPerMini; k < std::min(n, (m + 1) * kPerMini); ++k) mx = std::max(mx, d[k] - static_cast<uint64_t>(min_delta));
      widths[m] = static_cast<uint8_t>(bit_width_of(mx));
    }
    out.insert(out.end(), widths, widths + kMini);
    for (size_t m = 0; m < kMini && m * kPerMini < n; ++m) {
      uint64_t mb[kPerMini] = {};
      for (size_t k = 0; k < kPerMini && m * kPerMini + k < n; ++k) mb[k] = d[m * kPerMini + k] - static_cast<uint64_t>(min_delta);
      pack(mb, kPerMini, widths[m], out);
    }
  }
}

template size_t delta_binary_decode<int32_t>(std::span<const uint8_t>, size_t, std::vector<int32_t>&);
template size_t delta_binary_decode<int64_t>(std::span<const uint8_t>, size_t, std::vector<int64_t>&);
template void delta_binary_encode<int32_t>(std::span<const int32_t>, std::vector<uint8_t>&);
template void delta_binary_encode<int64_t>(std::span<const int64_t>, std::vector<uint8_t>&);

size_t delta_length_byte_array_decode(std::span<const uint8_t> data, size_t max_values, ByteArrays& out) {
  std::vector<int32_t> lengths;
  size_t pos = delta_binary_decode<int32_t>(data, max_values, lengths);
  for (int32_t len : lengths) {
    if (len < 0 || static_cast<size_t>(len) > data.size() - pos)
      throw_parquet("DELTA_LENGTH_BYTE_ARRAY value of {} bytes overruns the data", len);
    out.append(data.data() + pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
  }
  return pos;
}

size_t delta_byte_array_decode(std::span<const uint8_t> data, size_t max_values, ByteArrays& out) {
  std::vector<int32_t> prefixes;
  size_t pos = delta_binary_decode<int32_t>(data, max_values, prefixes);
  ByteArrays suffixes;
  pos += delta_length_byte_array_decode(data.subspan(pos), max_values, suffixes);
  if (suffixes.size() != prefixes.size())
    throw_parquet("DELTA_BYTE_ARRAY has {} prefixes but {} suffixes", prefixes.size(), suffixes.size());
  std::string prev;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (prefixes[i] < 0 || static_cast<size_t>(prefixes[i]) > prev.size())
      throw_parquet("DELTA_BYTE_ARRAY prefix of {} bytes is longer than the previous value", prefixes[i]);
    prev.resize(static_cast<size_t>(prefixes[i]));
    prev.append(suffixes.get(i));
    out.append(prev);
  }
  return pos;
}

void delta_length_byte_array_encode(const ByteArrays& values, std::vector<uint8_t>& out) {
  std::vector<int32_t> lengths(values.size());
  for (size_t i = 0; i < values.size(); ++i) lengths[i] = static_cast<int32_t>(values.get(i).size());
  delta_binary_encode<int32_t>(lengths, out);
  out.insert(out.end(), values.data.begin(), values.data.end());
}

void delta_byte_array_encode(const ByteArrays& values, std::vector<uint8_t>& out) {
  std::vector<int32_t> prefixes(values.size());
  ByteArrays suffixes;
  std::string_view prev;
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = values.get(i);
    size_t p = 0;
    while (p < v.size() && p < prev.size() && v[p] == prev[p]) ++p;
    prefixes[i] = static_cast<int32_t>(p);
    suffixes.append(v.substr(p));
    prev = v;
  }
  delta_binary_encode<int32_t>(prefixes, out);
  delta_length_byte_array_encode(suffixes, out);
}

void byte_stream_split_decode(std::span<const uint8_t> data, size_t width, size_t n, uint8_t* out) {
  if (width == 0 || n > data.size() / width) throw_parquet("BYTE_STREAM_SPLIT data holds fewer than {} values", n);
  // Streams span the whole page: their length is the page's value count.
  size_t stride = data.size() / width;
  if (stride < n) throw_parquet("BYTE_STREAM_SPLIT data holds fewer than {} values", n);
  for (size_t k = 0; k < width; ++k) {
    const uint8_t* s = data.data() + k * stride;
    for (size_t i = 0; i < n; ++i) out[i * width + k] = s[i];
  }
}

void byte_stream_split_encode(std::span<const uint8_t> values, size_t width, std::vector<uint8_t>& out) {
  size_t n = values.size() / width;
  size_t at = out.size();
  out.resize(at + n * width);
  for (size_t k = 0; k < width; ++k)
    for (size_t i = 0; i < n; ++i) out[at + k * n + i] = values[i * width + k];
}

}  // namespace parquet
