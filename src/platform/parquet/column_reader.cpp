#include "platform/parquet/column_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/compression/compression.h"
#include "platform/parquet/error.h"

namespace parquet::detail {

namespace {

// Bounds that keep a hostile header from making us allocate without limit.
constexpr int64_t kMaxPageBytes = int64_t{1} << 30;
constexpr int64_t kMaxPageValues = int64_t{1} << 26;

uint32_t load_u32(std::span<const uint8_t> d, size_t pos, const char* what) {
  if (d.size() < pos + 4) throw_parquet("{}: length prefix overruns the page", what);
  uint32_t v;
  std::memcpy(&v, d.data() + pos, 4);
  return v;
}

// Decodes n levels at the start of `data`; returns the bytes they took.
size_t decode_levels(std::span<const uint8_t> data, Encoding enc, int16_t max, size_t n, int16_t* out, bool v1, const char* what) {
  int bw = bit_width_of(static_cast<uint64_t>(max));
  size_t used;
  if (enc == Encoding::Rle) {
    if (v1) {
      uint32_t len = load_u32(data, 0, what);
      if (len > data.size() - 4) throw_parquet("{} of {} bytes overrun the page", what, len);
      rle_decode<int16_t>(data.subspan(4, len), bw, out, n);
      used = 4 + len;
    } else {
      rle_decode<int16_t>(data, bw, out, n);
      used = data.size();
    }
  } else if (enc == Encoding::BitPacked) {
    bit_packed_msb_decode(data, bw, out, n);
    used = (n * static_cast<size_t>(bw) + 7) / 8;
  } else {
    throw_parquet("{} use unsupported encoding {}", what, encoding_name(enc));
  }
  // Decoded levels are below 2^bw; only a maximum below 2^bw - 1 (3 of a width of 2)
  // leaves levels to refuse.
  if (max != static_cast<int16_t>((1 << bw) - 1)) {
    for (size_t i = 0; i < n; ++i)
      if (out[i] > max || out[i] < 0) throw_parquet("{}: level {} exceeds the maximum {}", what, out[i], max);
  }
  return used;
}

void append_fixed(Values& out, const uint8_t* p, size_t bytes) { out.fixed.insert(out.fixed.end(), p, p + bytes); }

// Decodes `n` non-null values of one page into `out`.
void decode_values(std::span<const uint8_t> data, Encoding enc, size_t n, const ColumnDescriptor& col, const Values* dict,
                   Values& out) {
  const Type t = col.physical_type;
  const size_t w = static_cast<size_t>(out.width);
  switch (enc) {
    case Encoding::Plain: {
      if (t == Type::ByteArray) {
        plain_decode_byte_array(data, n, out.bytes);
      } else if (t == Type::Boolean) {
        size_t at = out.fixed.size();
        out.fixed.resize(at + n);
        plain_decode_bool(data, n, out.fixed.data() + at);
      } else {
        if (w != 0 && n > data.size() / w) throw_parquet("PLAIN data holds fewer than {} values", n);
        append_fixed(out, data.data(), n * w);
      }
      return;
    }
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (!dict) throw_parquet("dictionary-encoded page without a dictionary page");
      if (data.empty()) {
        if (n == 0) return;
        throw_parquet("dictionary indices missing");
      }
      int bw = data[0];
      std::vector<uint32_t> idx(n);
      rle_decode<uint32_t>(data.subspan(1), bw, idx.data(), n);
      const size_t dn = dict->size();
      for (uint32_t i : idx)
        if (i >= dn) throw_parquet("dictionary index {} is outside the dictionary of {} values", i, dn);
      if (t == Type::ByteArray) {
        // Sizes first, then the copies into room made once.
        const auto& doff = dict->bytes.offsets;
        size_t total = 0;
        for (uint32_t i : idx) total += static_cast<size_t>(doff[i + 1] - doff[i]);
        const uint8_t* src = dict->bytes.data.data();
        append_measured(out.bytes, n, total, [&](size_t k) {
          const int64_t from = doff[idx[k]];
          return std::pair<const uint8_t*, size_t>(src + from, static_cast<size_t>(doff[idx[k] + 1] - from));
        });
      } else {
        size_t at = out.fixed.size();
        out.fixed.resize(at + n * w);
        uint8_t* dst = out.fixed.data() + at;
        const uint8_t* src = dict->fixed.data();
        for (size_t k = 0; k < n; ++k) std::memcpy(dst + k * w, src + idx[k] * w, w);
      }
      return;
    }
    case Encoding::Rle: {
      if (t != Type::Boolean) throw_parquet("RLE encoding for {} values", type_name(t));
      uint32_t len = load_u32(data, 0, "RLE booleans");
      if (len > data.size() - 4) throw_parquet("RLE booleans of {} bytes overrun the page", len);
      size_t at = out.fixed.size();
      out.fixed.resize(at + n);
      rle_decode<uint8_t>(data.subspan(4, len), 1, out.fixed.data() + at, n);
      return;
    }
    case Encoding::DeltaBinaryPacked: {
      if (t == Type::Int32) {
        std::vector<int32_t> v;
        delta_binary_decode<int32_t>(data, n, v);
        if (v.size() != n) throw_parquet("DELTA_BINARY_PACKED holds {} values, expected {}", v.size(), n);
        append_fixed(out, reinterpret_cast<const uint8_t*>(v.data()), n * 4);
      } else if (t == Type::Int64) {
        std::vector<int64_t> v;
        delta_binary_decode<int64_t>(data, n, v);
        if (v.size() != n) throw_parquet("DELTA_BINARY_PACKED holds {} values, expected {}", v.size(), n);
        append_fixed(out, reinterpret_cast<const uint8_t*>(v.data()), n * 8);
      } else {
        throw_parquet("DELTA_BINARY_PACKED encoding for {} values", type_name(t));
      }
      return;
    }
    case Encoding::DeltaLengthByteArray:
    case Encoding::DeltaByteArray: {
      if (t != Type::ByteArray && t != Type::FixedLenByteArray) throw_parquet("{} encoding for {} values", encoding_name(enc), type_name(t));
      ByteArrays tmp;
      ByteArrays& dst = t == Type::ByteArray ? out.bytes : tmp;
      size_t before = dst.size();
      if (enc == Encoding::DeltaLengthByteArray) delta_length_byte_array_decode(data, n, dst);
      else delta_byte_array_decode(data, n, dst);
      if (dst.size() - before != n) throw_parquet("{} holds {} values, expected {}", encoding_name(enc), dst.size() - before, n);
      if (t == Type::FixedLenByteArray) {
        for (size_t i = 0; i < tmp.size(); ++i) {
          auto v = tmp.get(i);
          if (v.size() != w) throw_parquet("value of {} bytes in a FIXED_LEN_BYTE_ARRAY({}) column", v.size(), w);
          append_fixed(out, reinterpret_cast<const uint8_t*>(v.data()), w);
        }
      }
      return;
    }
    case Encoding::ByteStreamSplit: {
      if (t == Type::Boolean || t == Type::ByteArray || t == Type::Int96)
        throw_parquet("BYTE_STREAM_SPLIT encoding for {} values", type_name(t));
      size_t at = out.fixed.size();
      if (w != 0 && n > data.size() / w) throw_parquet("BYTE_STREAM_SPLIT data holds fewer than {} values", n);
      out.fixed.resize(at + n * w);
      // The streams are as long as the page's value count, which is n here.
      byte_stream_split_decode(data.subspan(0, n * w), w, n, out.fixed.data() + at);
      return;
    }
    default: throw_parquet("unsupported value encoding {}", encoding_name(enc));
  }
}

}  // namespace

void decompress_page(CompressionCodec codec, std::span<const uint8_t> in, std::span<uint8_t> out) {
  switch (codec) {
    case CompressionCodec::Uncompressed:
      if (in.size() != out.size()) throw_parquet("uncompressed page of {} bytes, header says {}", in.size(), out.size());
      if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
      return;
    case CompressionCodec::Snappy: compression::decompress_into(compression::Codec::Snappy, in, out); return;
    case CompressionCodec::Gzip: compression::decompress_into(compression::Codec::Gzip, in, out); return;
    case CompressionCodec::Brotli: compression::decompress_into(compression::Codec::Brotli, in, out); return;
    case CompressionCodec::Zstd: compression::decompress_into(compression::Codec::Zstd, in, out); return;
    case CompressionCodec::Lz4Raw: compression::decompress_into(compression::Codec::Lz4Raw, in, out); return;
    case CompressionCodec::Lz4:
      // The deprecated LZ4 codec: Hadoop's framing in most files, a bare block in some.
      try {
        compression::decompress_into(compression::Codec::Lz4Hadoop, in, out);
      } catch (const base::Error&) {
        compression::decompress_into(compression::Codec::Lz4Raw, in, out);
      }
      return;
    default: throw_parquet("unsupported compression codec {}", codec_name(codec));
  }
}

LeafData read_column_chunk(std::span<const uint8_t> chunk, const ColumnMetaData& md, const ColumnDescriptor& col,
                           bool whole) {
  return read_column_chunk(std::span<const std::span<const uint8_t>>(&chunk, 1), md, col, whole, nullptr);
}

LeafData read_column_chunk(std::span<const std::span<const uint8_t>> pieces, const ColumnMetaData& md,
                           const ColumnDescriptor& col, bool whole, const std::vector<uint8_t>* select) {
  size_t chunk_bytes = 0;
  for (const auto& piece : pieces) chunk_bytes += piece.size();
  LeafData ld;
  ld.values.type = col.physical_type;
  ld.values.width = physical_width(col.physical_type, col.type_length);
  if (md.type != col.physical_type)
    throw_parquet("column chunk of type {} in a {} column", type_name(md.type), type_name(col.physical_type));
  if (md.num_values < 0) throw_parquet("negative value count {}", md.num_values);
  // Room for the whole chunk at once: its pages (often of a few kilobytes) would
  // otherwise grow these arrays step by step, copying them and faulting in fresh pages
  // at each step. The counts are the chunk's own claims, capped; only what is written
  // is touched. When only some pages are read, the room is for what they can hold (no
  // more values than bytes, and under a selection only the selected rows are kept):
  // a few rows of a large chunk then need no room for all of its values.
  {
    auto expect = static_cast<size_t>(std::min<int64_t>(md.num_values, kMaxPageValues));
    if (!whole) expect = std::min(expect, chunk_bytes);
    if (select) expect = std::min(expect, static_cast<size_t>(std::count(select->begin(), select->end(), uint8_t{1})));
    if (col.max_def > 0) ld.def.reserve(expect);
    if (col.max_rep > 0) ld.rep.reserve(expect);
    if (col.physical_type == Type::ByteArray) {
      ld.values.bytes.offsets.reserve(expect + 1);
      if (md.codec == CompressionCodec::Uncompressed)
        ld.values.bytes.data.reserve(std::min(chunk_bytes, static_cast<size_t>(kMaxPageBytes)));
    } else if (ld.values.width > 0 && col.physical_type != Type::Boolean) {
      ld.values.fixed.reserve(std::min(expect * static_cast<size_t>(ld.values.width), chunk_bytes));
    }
  }
  std::optional<Values> dict;
  std::vector<uint8_t> page;
  size_t pos = 0;
  int64_t levels = 0, values_read = 0, kept_levels = 0;
  if (select && col.max_rep > 0) throw_parquet("internal error: a row selection at decoding for a repeated column");
  Values scratch;
  scratch.type = ld.values.type;
  scratch.width = ld.values.width;
  std::vector<uint32_t> value_keep;
  std::vector<int64_t> plain_offsets;
  int page_no = 0;
  // Each piece starts at a page; pages never cross from one piece into the next.
  for (std::span<const uint8_t> chunk : pieces) {
    pos = 0;
    while (pos < chunk.size() && (levels < md.num_values || !whole)) {
      base::with_context("Failed to read page {}", page_no, [&] {
        size_t hsize = 0;
        PageHeader h = read_page_header(chunk.subspan(pos), &hsize);
        pos += hsize;
        if (static_cast<size_t>(h.compressed_page_size) > chunk.size() - pos)
          throw_parquet("page of {} bytes overruns the column chunk", h.compressed_page_size);
        if (h.uncompressed_page_size > kMaxPageBytes) throw_parquet("page of {} bytes is too large", h.uncompressed_page_size);
        std::span<const uint8_t> body = chunk.subspan(pos, static_cast<size_t>(h.compressed_page_size));
        pos += static_cast<size_t>(h.compressed_page_size);
        switch (h.type) {
          case PageType::DictionaryPage: {
            if (!h.dictionary_page_header) throw_parquet("dictionary page without its header");
            if (dict) throw_parquet("second dictionary page in a column chunk");
            const auto& dh = *h.dictionary_page_header;
            page.resize(static_cast<size_t>(h.uncompressed_page_size));
            decompress_page(md.codec, body, page);
            if (dh.num_values < 0 || dh.num_values > kMaxPageValues) throw_parquet("dictionary of {} values", dh.num_values);
            if (dh.encoding != Encoding::Plain && dh.encoding != Encoding::PlainDictionary)
              throw_parquet("dictionary page in unsupported encoding {}", encoding_name(dh.encoding));
            dict.emplace();
            dict->type = ld.values.type;
            dict->width = ld.values.width;
            decode_values(page, Encoding::Plain, static_cast<size_t>(dh.num_values), col, nullptr, *dict);
            return;
          }
          case PageType::DataPage:
          case PageType::DataPageV2: {
            bool v1 = h.type == PageType::DataPage;
            if (v1 ? !h.data_page_header : !h.data_page_header_v2) throw_parquet("data page without its header");
            int32_t nv = v1 ? h.data_page_header->num_values : h.data_page_header_v2->num_values;
            if (nv < 0 || nv > kMaxPageValues) throw_parquet("data page of {} values", nv);
            if (nv > md.num_values - levels) throw_parquet("pages hold more values than the column chunk's {}", md.num_values);
            size_t n = static_cast<size_t>(nv);
            // The page's rows the selection keeps: none skips the page undecoded.
            const uint8_t* sel = nullptr;
            size_t chosen = n;
            if (select) {
              if (select->size() < static_cast<size_t>(levels) + n)
                throw_parquet("the row selection covers {} rows, the pages read hold more", select->size());
              sel = select->data() + levels;
              chosen = static_cast<size_t>(std::count_if(sel, sel + n, [](uint8_t v) { return v != 0; }));
              if (chosen == 0) {
                levels += nv;
                return;
              }
              if (chosen == n) sel = nullptr;
            }
            std::span<const uint8_t> values;
            size_t def_at = ld.def.size(), rep_at = ld.rep.size();
            if (col.max_def > 0) ld.def.resize(def_at + n);
            if (col.max_rep > 0) ld.rep.resize(rep_at + n);
            Encoding enc;
            if (v1) {
              const auto& dh = *h.data_page_header;
              enc = dh.encoding;
              // An uncompressed page is read where it lies in the chunk.
              std::span<const uint8_t> all = body;
              if (md.codec != CompressionCodec::Uncompressed || static_cast<int64_t>(body.size()) != h.uncompressed_page_size) {
                page.resize(static_cast<size_t>(h.uncompressed_page_size));
                decompress_page(md.codec, body, page);
                all = page;
              }
              size_t p = 0;
              if (col.max_rep > 0)
                p += decode_levels(all.subspan(p), dh.repetition_level_encoding, col.max_rep, n, ld.rep.data() + rep_at, true, "repetition levels");
              if (col.max_def > 0)
                p += decode_levels(all.subspan(p), dh.definition_level_encoding, col.max_def, n, ld.def.data() + def_at, true, "definition levels");
              values = all.subspan(p);
            } else {
              const auto& dh = *h.data_page_header_v2;
              enc = dh.encoding;
              if (dh.repetition_levels_byte_length < 0 || dh.definition_levels_byte_length < 0 ||
                  static_cast<int64_t>(dh.repetition_levels_byte_length) + dh.definition_levels_byte_length > h.compressed_page_size ||
                  static_cast<int64_t>(dh.repetition_levels_byte_length) + dh.definition_levels_byte_length > h.uncompressed_page_size)
                throw_parquet("level lengths overrun the page");
              size_t rl = static_cast<size_t>(dh.repetition_levels_byte_length), dl = static_cast<size_t>(dh.definition_levels_byte_length);
              if (col.max_rep > 0) decode_levels(body.subspan(0, rl), Encoding::Rle, col.max_rep, n, ld.rep.data() + rep_at, false, "repetition levels");
              if (col.max_def > 0) decode_levels(body.subspan(rl, dl), Encoding::Rle, col.max_def, n, ld.def.data() + def_at, false, "definition levels");
              std::span<const uint8_t> rest = body.subspan(rl + dl);
              size_t usize = static_cast<size_t>(h.uncompressed_page_size) - rl - dl;
              if (dh.is_compressed && md.codec != CompressionCodec::Uncompressed) {
                page.resize(usize);
                decompress_page(md.codec, rest, page);
                values = page;
              } else {
                values = rest;
              }
            }
            size_t non_null = n;
            if (col.max_def > 0) {
              non_null = 0;
              for (size_t i = 0; i < n; ++i) non_null += ld.def[def_at + i] == col.max_def;
            }
            levels += nv;
            if (!sel) {
              decode_values(values, enc, non_null, col, dict ? &*dict : nullptr, ld.values);
              kept_levels += nv;
              values_read += static_cast<int64_t>(non_null);
              return;
            }
            // Some rows kept: the page decodes into scratch room (a page's worth, which
            // stays in cache), and the kept rows' levels and values are taken from it.
            // PLAIN values are taken from the page itself: fixed-width ones where they
            // lie, byte arrays through the offsets of a walk over their lengths.
            const bool plain = enc == Encoding::Plain && ld.values.type != Type::Boolean;
            const bool plain_bytes = plain && ld.values.type == Type::ByteArray;
            if (!plain) {
              scratch.clear();
              decode_values(values, enc, non_null, col, dict ? &*dict : nullptr, scratch);
              if (scratch.size() != non_null) throw_parquet("data page holds {} values, its levels {}", scratch.size(), non_null);
            } else if (plain_bytes) {
              plain_offsets.resize(non_null + 1);
              size_t at = 0;
              for (size_t j = 0; j < non_null; ++j) {
                if (values.size() - at < 4) throw_parquet("PLAIN byte array {} of {} overruns the data", j, non_null);
                uint32_t len;
                std::memcpy(&len, values.data() + at, 4);
                at += 4;
                if (len > values.size() - at) throw_parquet("PLAIN byte array of {} bytes overruns the data", len);
                plain_offsets[j] = static_cast<int64_t>(at);
                at += len;
              }
              // Value j ends 4 bytes (the next length) before value j + 1 starts.
              plain_offsets[non_null] = static_cast<int64_t>(at) + 4;
            } else if (ld.values.width != 0 && non_null > values.size() / static_cast<size_t>(ld.values.width)) {
              throw_parquet("PLAIN data holds fewer than {} values", non_null);
            }
            // The kept values' indices in the page: the kept rows' when every row holds
            // a value, else counted through the levels.
            value_keep.resize(chosen + 1);
            uint32_t* keep = value_keep.data();
            size_t kept_values = 0;
            if (non_null == n) {
              for (size_t i = 0; i < n; ++i) {
                keep[kept_values] = static_cast<uint32_t>(i);
                kept_values += sel[i] != 0;
              }
              if (col.max_def > 0) {
                std::fill(ld.def.begin() + static_cast<std::ptrdiff_t>(def_at), ld.def.begin() + static_cast<std::ptrdiff_t>(def_at + chosen),
                          col.max_def);
                ld.def.resize(def_at + chosen);
              }
            } else {
              int16_t* def = ld.def.data() + def_at;
              size_t out = 0;
              uint32_t j = 0;
              for (size_t i = 0; i < n; ++i) {
                const bool has_value = def[i] == col.max_def;
                const bool kept = sel[i] != 0;
                keep[kept_values] = j;
                kept_values += has_value && kept;
                j += has_value;
                def[out] = def[i];
                out += kept;
              }
              ld.def.resize(def_at + chosen);
            }
            if (plain_bytes) {
              const int64_t* starts = plain_offsets.data();
              size_t total = 0;
              for (size_t k = 0; k < kept_values; ++k) total += static_cast<size_t>(starts[keep[k] + 1] - 4 - starts[keep[k]]);
              append_measured(ld.values.bytes, kept_values, total, [&](size_t k) {
                const int64_t from = starts[keep[k]];
                return std::pair<const uint8_t*, size_t>(values.data() + from, static_cast<size_t>(starts[keep[k] + 1] - 4 - from));
              });
            } else if (ld.values.type == Type::ByteArray) {
              size_t total = 0;
              const int64_t* offs = scratch.bytes.offsets.data();
              for (size_t k = 0; k < kept_values; ++k) total += static_cast<size_t>(offs[keep[k] + 1] - offs[keep[k]]);
              const uint8_t* src = scratch.bytes.data.data();
              append_measured(ld.values.bytes, kept_values, total, [&](size_t k) {
                const int64_t from = offs[keep[k]];
                return std::pair<const uint8_t*, size_t>(src + from, static_cast<size_t>(offs[keep[k] + 1] - from));
              });
            } else {
              const size_t w = static_cast<size_t>(ld.values.width);
              const size_t at = ld.values.fixed.size();
              reserve_more(ld.values.fixed, kept_values * w);
              ld.values.fixed.resize(at + kept_values * w);
              uint8_t* dst = ld.values.fixed.data() + at;
              const uint8_t* src = plain ? values.data() : scratch.fixed.data();
              if (w == 8) {
                for (size_t k = 0; k < kept_values; ++k) std::memcpy(dst + k * 8, src + static_cast<size_t>(keep[k]) * 8, 8);
              } else if (w == 4) {
                for (size_t k = 0; k < kept_values; ++k) std::memcpy(dst + k * 4, src + static_cast<size_t>(keep[k]) * 4, 4);
              } else {
                for (size_t k = 0; k < kept_values; ++k) std::memcpy(dst + k * w, src + static_cast<size_t>(keep[k]) * w, w);
              }
            }
            kept_levels += static_cast<int64_t>(chosen);
            values_read += static_cast<int64_t>(kept_values);
            return;
          }
          default: return;  // index pages and unknown kinds carry nothing we need
        }
      });
      ++page_no;
    }
  }
  if (whole && levels != md.num_values)
    throw_parquet("column chunk holds {} values, its metadata says {}", levels, md.num_values);
  if (select && static_cast<size_t>(levels) != select->size())
    throw_parquet("the pages read hold {} rows, the row selection {}", levels, select->size());
  ld.num_levels = kept_levels;
  ld.all_defined = values_read == kept_levels;
  if (col.max_rep > 0 && !ld.rep.empty() && ld.rep[0] != 0) throw_parquet("column chunk starts inside a record");
  return ld;
}

}  // namespace parquet::detail
