// Encoding of one column chunk from its gathered levels and values: dictionary,
// pages, compression, bounds and bloom filter.

#include <cstring>
#include <unordered_map>

#include "platform/arrow/compute/row_format.h"
#include "platform/compression/compression.h"
#include "platform/parquet/error.h"
#include "platform/parquet/writer_internal.h"

namespace parquet::writer_detail {

namespace {

compression::Codec to_codec(CompressionCodec c) {
  switch (c) {
    case CompressionCodec::Uncompressed: return compression::Codec::Uncompressed;
    case CompressionCodec::Snappy: return compression::Codec::Snappy;
    case CompressionCodec::Gzip: return compression::Codec::Gzip;
    case CompressionCodec::Brotli: return compression::Codec::Brotli;
    case CompressionCodec::Zstd: return compression::Codec::Zstd;
    case CompressionCodec::Lz4Raw: return compression::Codec::Lz4Raw;
    case CompressionCodec::Lz4: return compression::Codec::Lz4Hadoop;
    default: throw_parquet("compression codec {} is not supported", codec_name(c));
  }
}

// The dictionary of a chunk's `n` values as encode_chunk makes it for any values:
// entries in the order of their first value, each value's entry number, abandoned
// (false) once the entries pass `limit` bytes; found through an open-addressed table
// of hashes and entry numbers rather than a hash map of a node per entry. hash(i) is
// value i's hash, same(first, i) whether values `first` and i are equal (given equal
// hashes), bytes(i) what value i adds to the dictionary's size.
template <class Hash, class Same, class Bytes>
bool table_dictionary(size_t n, int64_t limit, Hash hash, Same same, Bytes bytes_of, std::vector<uint32_t>& indices,
                      std::vector<uint32_t>& dict_first) {
  constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash;
    uint32_t entry;  // the entry number, or kEmpty
  };
  std::vector<Slot> slots;
  auto grow = [&](size_t count) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(count, Slot{0, kEmpty});
    for (const Slot& o : old) {
      if (o.entry == kEmpty) continue;
      size_t t = o.hash & (count - 1);
      while (slots[t].entry != kEmpty) t = (t + 1) & (count - 1);
      slots[t] = o;
    }
  };
  grow(1024);
  indices.reserve(n);
  int64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = hash(i);
    const size_t mask = slots.size() - 1;
    size_t s = h & mask;
    while (slots[s].entry != kEmpty && (slots[s].hash != h || !same(dict_first[slots[s].entry], i))) s = (s + 1) & mask;
    if (slots[s].entry != kEmpty) {
      indices.push_back(slots[s].entry);
      continue;
    }
    bytes += bytes_of(i);
    if (bytes > limit) {
      indices.clear();
      dict_first.clear();
      return false;
    }
    const auto entry = static_cast<uint32_t>(dict_first.size());
    slots[s] = {h, entry};
    dict_first.push_back(static_cast<uint32_t>(i));
    indices.push_back(entry);
    if (2 * dict_first.size() > slots.size()) grow(2 * slots.size());
  }
  return true;
}

// The dictionary of 4- or 8-byte values: their hash is a one-to-one mixing of their
// bits, so equal hashes are equal values.
bool fixed_dictionary(const Values& v, int64_t limit, std::vector<uint32_t>& indices, std::vector<uint32_t>& dict_first) {
  const uint8_t* data = v.fixed.data();
  const bool narrow = v.width == 4;
  auto hash = [&](size_t i) {
    uint64_t key;
    if (narrow) {
      uint32_t k;
      std::memcpy(&k, data + i * 4, 4);
      key = k;
    } else {
      std::memcpy(&key, data + i * 8, 8);
    }
    // One to one, and every bit reaches the low ones that pick the slot: whole and
    // short decimal doubles differ only in their high bits.
    return arrow::compute::mix_hash(key);
  };
  return table_dictionary(
      v.size(), limit, hash, [](uint32_t, size_t) { return true; },
      [&](size_t) { return static_cast<int64_t>(v.width); }, indices, dict_first);
}

// The dictionary of byte arrays (an entry counts its bytes and their length).
bool byte_dictionary(const Values& v, int64_t limit, std::vector<uint32_t>& indices, std::vector<uint32_t>& dict_first) {
  return table_dictionary(
      v.size(), limit, [&](size_t i) { return static_cast<uint64_t>(std::hash<std::string_view>{}(v.bytes.get(i))); },
      [&](uint32_t first, size_t i) { return v.bytes.get(first) == v.bytes.get(i); },
      [&](size_t i) { return static_cast<int64_t>(v.bytes.get(i).size()) + 4; }, indices, dict_first);
}

}  // namespace

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

void encode_levels(std::span<const int16_t> levels, int16_t max, std::vector<uint8_t>& out) {
  size_t at = out.size();
  put_u32(out, 0);
  rle_encode<int16_t>(levels, bit_width_of(static_cast<uint64_t>(max)), out);
  uint32_t len = static_cast<uint32_t>(out.size() - at - 4);
  std::memcpy(out.data() + at, &len, 4);
}

void encode_plain(const Values& v, size_t begin, size_t end, std::vector<uint8_t>& out) {
  if (v.type == Type::Boolean) {
    plain_encode_bool(std::span<const uint8_t>(v.fixed).subspan(begin, end - begin), out);
  } else if (v.type == Type::ByteArray) {
    for (size_t i = begin; i < end; ++i) {
      auto s = v.bytes.get(i);
      put_u32(out, static_cast<uint32_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
  } else {
    size_t w = static_cast<size_t>(v.width);
    out.insert(out.end(), v.fixed.begin() + static_cast<ptrdiff_t>(begin * w), v.fixed.begin() + static_cast<ptrdiff_t>(end * w));
  }
}

// Encodes one column chunk into `buf` (positions relative to its start).
ChunkResult encode_chunk(const ColumnDescriptor& col, const SchemaElement& leaf, LeafData& ld, const ResolvedProps& rp,
                         const WriterProperties& props, std::vector<uint8_t>& buf) {
  ChunkResult res;
  const Values& v = ld.values;
  const size_t nvalues = v.size();
  ValueOrder ord = value_order(col, leaf, props.statistics_truncate_length);
  res.order = ord;
  res.has_order = ord.order != SortOrder::Unknown;
  compression::Codec codec = to_codec(rp.codec);

  // Dictionary: built over the whole chunk, abandoned when it grows past the limit.
  bool use_dict = rp.dictionary && col.physical_type != Type::Boolean && nvalues > 0;
  std::vector<uint32_t> indices;
  std::vector<uint32_t> dict_first;  // value position of each dictionary entry
  if (use_dict && (v.width == 4 || v.width == 8) && v.type != Type::ByteArray && detail::direct_pages_enabled()) {
    use_dict = fixed_dictionary(v, props.dictionary_page_size_limit, indices, dict_first);
  } else if (use_dict && v.type == Type::ByteArray && detail::direct_pages_enabled()) {
    use_dict = byte_dictionary(v, props.dictionary_page_size_limit, indices, dict_first);
  } else if (use_dict) {
    std::unordered_map<std::string_view, uint32_t> map;
    map.reserve(std::min<size_t>(nvalues, 1 << 16));
    indices.reserve(nvalues);
    int64_t dict_bytes = 0;
    for (size_t i = 0; i < nvalues; ++i) {
      std::string_view x = v.raw(i);
      auto [it, fresh] = map.try_emplace(x, static_cast<uint32_t>(dict_first.size()));
      if (fresh) {
        dict_first.push_back(static_cast<uint32_t>(i));
        dict_bytes += static_cast<int64_t>(x.size()) + (v.type == Type::ByteArray ? 4 : 0);
        if (dict_bytes > props.dictionary_page_size_limit) {
          use_dict = false;
          break;
        }
      }
      indices.push_back(it->second);
    }
    if (!use_dict) {
      indices.clear();
      dict_first.clear();
    }
  }
  int dict_bw = use_dict ? std::max(1, bit_width_of(dict_first.size() - 1)) : 0;

  {
    // The chunk's size, about: values, their lengths, levels and page headers.
    size_t bytes = v.type == Type::ByteArray ? v.bytes.data.size() + 4 * nvalues : v.fixed.size();
    size_t pages = static_cast<size_t>(ld.num_levels / std::max<int64_t>(props.data_page_row_limit, 1)) +
                   bytes / static_cast<size_t>(std::max<int64_t>(props.data_page_size_limit, 1)) + 2;
    size_t levels = (ld.def.size() + ld.rep.size()) / 4;
    buf.reserve(buf.size() + (use_dict ? indices.size() * static_cast<size_t>(dict_bw) / 8 + bytes / 4 : bytes) +
                levels + pages * 64 + 1024);
  }

  ColumnMetaData md;
  md.type = col.physical_type;
  md.path_in_schema = col.path;
  md.codec = rp.codec;
  md.num_values = ld.num_levels;
  int64_t uncompressed_total = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> header;

  auto write_page = [&](PageHeader& h, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packed;
    const std::vector<uint8_t>* data = &payload;
    if (codec != compression::Codec::Uncompressed) {
      packed = compression::compress(codec, payload, rp.level);
      data = &packed;
    }
    if (payload.size() > INT32_MAX || data->size() > INT32_MAX) throw_parquet("page of {} bytes is too large", payload.size());
    h.uncompressed_page_size = static_cast<int32_t>(payload.size());
    h.compressed_page_size = static_cast<int32_t>(data->size());
    header.clear();
    write_page_header(h, header);
    int64_t at = static_cast<int64_t>(buf.size());
    buf.insert(buf.end(), header.begin(), header.end());
    buf.insert(buf.end(), data->begin(), data->end());
    uncompressed_total += static_cast<int64_t>(header.size() + payload.size());
    return std::pair<int64_t, int32_t>(at, static_cast<int32_t>(header.size() + data->size()));
  };

  if (use_dict) {
    Values dv;
    dv.type = v.type;
    dv.width = v.width;
    for (uint32_t pos : dict_first) {
      if (v.type == Type::ByteArray) dv.bytes.append(v.bytes.get(pos));
      else dv.fixed.insert(dv.fixed.end(), v.fixed.begin() + static_cast<ptrdiff_t>(pos) * v.width, v.fixed.begin() + static_cast<ptrdiff_t>(pos + 1) * v.width);
    }
    body.clear();
    encode_plain(dv, 0, dv.size(), body);
    PageHeader h;
    h.type = PageType::DictionaryPage;
    h.dictionary_page_header = DictionaryPageHeader{static_cast<int32_t>(dv.size()), Encoding::Plain, std::nullopt};
    write_page(h, body);
    md.dictionary_page_offset = 0;
    md.encoding_stats.push_back({PageType::DictionaryPage, Encoding::Plain, 1});
  }
  md.data_page_offset = static_cast<int64_t>(buf.size());

  // Pages are cut at row starts once they reach the size or row limit.
  const bool has_def = col.max_def > 0, has_rep = col.max_rep > 0;
  const int64_t n = ld.num_levels;
  int64_t e = 0, val = 0, row = 0;
  int data_pages = 0;
  while (e < n || (n == 0 && data_pages == 0)) {
    int64_t e0 = e, v0 = val, r0 = row;
    int64_t bytes = 0, rows = 0;
    auto page_bytes = [&] {
      if (use_dict) return (val - v0) * dict_bw / 8;
      if (v.type == Type::Boolean) return (val - v0) / 8;
      return bytes;
    };
    while (e < n) {
      bool row_start = !has_rep || ld.rep[static_cast<size_t>(e)] == 0;
      if (row_start) {
        if (rows > 0 && (page_bytes() >= props.data_page_size_limit || rows >= props.data_page_row_limit)) break;
        ++rows;
      }
      if (!has_def || ld.def[static_cast<size_t>(e)] == col.max_def) {
        if (v.type == Type::ByteArray) bytes += 4 + static_cast<int64_t>(v.bytes.get(static_cast<size_t>(val)).size());
        else bytes += v.width;
        ++val;
      }
      ++e;
    }
    row = r0 + rows;
    body.clear();
    if (has_rep) encode_levels(std::span<const int16_t>(ld.rep).subspan(static_cast<size_t>(e0), static_cast<size_t>(e - e0)), col.max_rep, body);
    if (has_def) encode_levels(std::span<const int16_t>(ld.def).subspan(static_cast<size_t>(e0), static_cast<size_t>(e - e0)), col.max_def, body);
    if (use_dict) {
      body.push_back(static_cast<uint8_t>(dict_bw));
      rle_encode<uint32_t>(std::span<const uint32_t>(indices).subspan(static_cast<size_t>(v0), static_cast<size_t>(val - v0)), dict_bw, body);
    } else {
      encode_plain(v, static_cast<size_t>(v0), static_cast<size_t>(val), body);
    }
    PageInfo info;
    info.first_row = r0;
    info.nulls = (e - e0) - (val - v0);
    info.all_null = val == v0;
    if (rp.stats != StatisticsLevel::None) info.mm = min_max(v, static_cast<size_t>(v0), static_cast<size_t>(val), ord);
    PageHeader h;
    h.type = PageType::DataPage;
    DataPageHeader dh;
    dh.num_values = static_cast<int32_t>(e - e0);
    dh.encoding = use_dict ? Encoding::RleDictionary : Encoding::Plain;
    dh.definition_level_encoding = Encoding::Rle;
    dh.repetition_level_encoding = Encoding::Rle;
    if (rp.stats == StatisticsLevel::Page) dh.statistics = to_statistics(info.mm, info.nulls, col.physical_type, props.statistics_truncate_length, ord.utf8);
    h.data_page_header = std::move(dh);
    auto [off, size] = write_page(h, body);
    info.offset = off;
    info.size = size;
    res.pages.push_back(std::move(info));
    ++data_pages;
  }
  md.encoding_stats.push_back({PageType::DataPage, use_dict ? Encoding::RleDictionary : Encoding::Plain, data_pages});
  md.encodings = use_dict ? std::vector<Encoding>{Encoding::Plain, Encoding::Rle, Encoding::RleDictionary}
                          : std::vector<Encoding>{Encoding::Plain, Encoding::Rle};
  md.total_uncompressed_size = uncompressed_total;
  md.total_compressed_size = static_cast<int64_t>(buf.size());
  if (rp.stats != StatisticsLevel::None)
    md.statistics = chunk_statistics(res.pages, ord, n - static_cast<int64_t>(nvalues), col.physical_type, props);
  res.page_stats = rp.stats == StatisticsLevel::Page;
  if (rp.bloom) {
    BloomFilter f = BloomFilter::for_ndv(rp.bloom->ndv, rp.bloom->fpp);
    if (use_dict) {
      for (uint32_t pos : dict_first) f.insert_hash(BloomFilter::hash_bytes(v.raw(pos)));
    } else {
      for (size_t i = 0; i < nvalues; ++i) f.insert_hash(BloomFilter::hash_bytes(v.raw(i)));
    }
    res.bloom = std::move(f);
  }
  res.chunk.meta_data = std::move(md);
  return res;
}

}  // namespace parquet::writer_detail
