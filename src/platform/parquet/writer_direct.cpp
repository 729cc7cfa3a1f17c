// Column chunks written straight from the input arrays, without gathering their
// levels and values first.

#include <cstring>

#include "platform/parquet/error.h"
#include "platform/parquet/writer_internal.h"

namespace parquet::writer_detail {

namespace {

// Width of the values of an array written as they are held (0: not such an array).
size_t direct_width(const arrow::ArrayData& a) {
  using arrow::Type;
  switch (a.type->id()) {
    case Type::Int32:
    case Type::UInt32:
    case Type::Date32:
    case Type::Float32: return 4;
    case Type::Int64:
    case Type::UInt64:
    case Type::Time64:
    case Type::Duration:
    case Type::Float64: return 8;
    case Type::Timestamp: return a.type->unit() == arrow::TimeUnit::Second ? 0 : 8;
    default: return 0;
  }
}

bool valid_at(const arrow::ArrayData& a, int64_t i) {
  const uint8_t* v = a.validity();
  return v == nullptr || a.null_count == 0 || arrow::bit_util::get_bit(v, a.offset + i);
}


// A chunk's result with its column's value order.
ChunkResult ordered_result(const ColumnDescriptor& col, const SchemaElement& leaf, const WriterProperties& props) {
  ChunkResult res;
  res.order = value_order(col, leaf, props.statistics_truncate_length);
  res.has_order = res.order.order != SortOrder::Unknown;
  return res;
}

// The metadata of a chunk of `num_values` levels before its pages are known.
ColumnMetaData chunk_metadata(const ColumnDescriptor& col, const ResolvedProps& rp, int64_t num_values) {
  ColumnMetaData md;
  md.type = col.physical_type;
  md.path_in_schema = col.path;
  md.codec = rp.codec;
  md.num_values = num_values;
  md.data_page_offset = 0;
  return md;
}

// The header of an uncompressed PLAIN data page of `num_values` levels and a body of
// `body` bytes (levels and values), with the page's bounds where they are kept.
void plain_page_header(int64_t body, int64_t num_values, const PageInfo& info, const ColumnDescriptor& col,
                       const ValueOrder& ord, const ResolvedProps& rp, const WriterProperties& props,
                       std::vector<uint8_t>& header) {
  PageHeader h;
  h.type = PageType::DataPage;
  h.uncompressed_page_size = static_cast<int32_t>(body);
  h.compressed_page_size = static_cast<int32_t>(body);
  DataPageHeader dh;
  dh.num_values = static_cast<int32_t>(num_values);
  dh.encoding = Encoding::Plain;
  dh.definition_level_encoding = Encoding::Rle;
  dh.repetition_level_encoding = Encoding::Rle;
  if (rp.stats == StatisticsLevel::Page) dh.statistics = to_statistics(info.mm, info.nulls, col.physical_type, props.statistics_truncate_length, ord.utf8);
  h.data_page_header = std::move(dh);
  header.clear();
  write_page_header(h, header);
}

// The metadata of a chunk of `data_pages` such pages, `size` bytes in all.
void finish_plain_chunk(ChunkResult& res, ColumnMetaData md, int data_pages, int64_t uncompressed_total, size_t size,
                        int64_t nulls, const ColumnDescriptor& col, const ResolvedProps& rp, const WriterProperties& props) {
  md.encoding_stats.push_back({PageType::DataPage, Encoding::Plain, data_pages});
  md.encodings = std::vector<Encoding>{Encoding::Plain, Encoding::Rle};
  md.total_uncompressed_size = uncompressed_total;
  md.total_compressed_size = static_cast<int64_t>(size);
  if (rp.stats != StatisticsLevel::None) md.statistics = chunk_statistics(res.pages, res.order, nulls, col.physical_type, props);
  res.page_stats = rp.stats == StatisticsLevel::Page;
  res.chunk.meta_data = std::move(md);
}


}  // namespace

// A top-level column of fixed-width values that need no conversion, of booleans or of byte
// strings, written without dictionary or compression: its pages are cut where
// encode_chunk cuts them and hold the same bytes, but the values are not gathered
// into a column first, and fixed-width values without nulls go out straight from
// the arrays' buffers. Nothing (and no bytes written) when the column is not such.
// Values of at least this many bytes are written from the arrays themselves.
constexpr size_t kExternalValueBytes = 256;

std::optional<ChunkResult> encode_direct(const ColumnDescriptor& col, const SchemaElement& leaf,
                                         const std::vector<const arrow::ArrayData*>& arrays, const ResolvedProps& rp,
                                         const WriterProperties& props, ChunkBytes& out) {
  if (rp.dictionary || rp.codec != CompressionCodec::Uncompressed || col.max_rep > 0 || arrays.empty()) return std::nullopt;
  const arrow::Type id = arrays.front()->type->id();
  const bool binary = id == arrow::Type::Utf8 || id == arrow::Type::Binary;
  // Booleans go out bit-packed, as the arrays hold them.
  const bool boolean = id == arrow::Type::Boolean;
  const size_t width = binary || boolean ? 0 : direct_width(*arrays.front());
  if (!binary && !boolean && width == 0) return std::nullopt;
  if (binary    ? col.physical_type != Type::ByteArray
      : boolean ? col.physical_type != Type::Boolean
                : static_cast<int32_t>(width) != detail::physical_width(col.physical_type, col.type_length))
    return std::nullopt;
  int64_t n = 0;
  for (const arrow::ArrayData* a : arrays) {
    if (a->type->id() != id || (!binary && !boolean && direct_width(*a) != width)) return std::nullopt;
    if (col.max_def == 0 && a->null_count > 0) throw_parquet("null value in non-nullable column '{}'", col.dotted_path());
    n += a->length;
  }
  if (n == 0) return std::nullopt;

  ChunkResult res = ordered_result(col, leaf, props);
  const ValueOrder& ord = res.order;
  const bool bounds = rp.stats != StatisticsLevel::None && ord.order != SortOrder::Unknown;
  std::optional<BloomFilter> bloom;
  if (rp.bloom) bloom = BloomFilter::for_ndv(rp.bloom->ndv, rp.bloom->fpp);
  {
    int64_t bytes = 0;
    for (const arrow::ArrayData* a : arrays) {
      if (binary) {
        const int32_t* off = a->buffers[1]->data_as<int32_t>() + a->offset;
        bytes += off[a->length] - off[0] + 4 * a->length;
      }
    }
    size_t pages = static_cast<size_t>(n / std::max<int64_t>(props.data_page_row_limit, 1)) +
                   static_cast<size_t>((binary ? bytes : n * static_cast<int64_t>(width)) / std::max<int64_t>(props.data_page_size_limit, 1)) + 2;
    out.own.reserve(static_cast<size_t>(bytes) + pages * 64 + 256);
  }

  ColumnMetaData md = chunk_metadata(col, rp, n);
  int64_t uncompressed_total = 0;
  int64_t nvalues = 0;
  std::vector<int16_t> defs;
  std::vector<uint8_t> levels;
  // The levels of the last page without nulls, by its rows: most pages of a column
  // hold as many rows as the one before.
  std::vector<uint8_t> dense_levels;
  int64_t dense_rows = -1;
  std::vector<uint8_t> header;
  size_t ai = 0;     // array of the cursor
  int64_t i = 0;     // row within it
  int64_t row = 0;   // rows before the page
  int data_pages = 0;
  while (row < n) {
    // The page's rows: cut as encode_chunk cuts them.
    const size_t a0 = ai;
    const int64_t i0 = i;
    int64_t rows = 0, bytes = 0, vals = 0;
    defs.clear();
    const int64_t size_limit = props.data_page_size_limit, row_limit = props.data_page_row_limit;
    // A page of booleans is measured by its packed values.
    auto size = [&] { return boolean ? vals / 8 : bytes; };
    while (row + rows < n) {
      if (rows > 0 && (size() >= size_limit || rows >= row_limit)) break;
      const arrow::ArrayData& a = *arrays[ai];
      if (i >= a.length) {
        ++ai, i = 0;
        continue;
      }
      if (a.validity() == nullptr || a.null_count == 0) {
        // A run of valid values, up to where the page ends or the array does.
        int64_t k = i;
        if (binary) {
          const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset;
          for (int64_t r = rows; k < a.length && (r == 0 || (bytes < size_limit && r < row_limit)); ++k, ++r) {
            bytes += 4 + (off[k + 1] - off[k]);
          }
        } else if (boolean) {
          const int64_t bits = size_limit > INT64_MAX / 8 ? INT64_MAX : 8 * size_limit;
          const int64_t by_size = vals < bits ? bits - vals : 1;
          const int64_t by_rows = row_limit > rows ? row_limit - rows : 1;
          k = i + std::min(std::max<int64_t>(1, std::min(by_size, by_rows)), a.length - i);
        } else {
          // The page takes values until it holds the size limit or the row limit.
          const auto w = static_cast<int64_t>(width);
          const int64_t by_size = size_limit > bytes ? (size_limit - bytes - 1) / w + 1 : 1;
          const int64_t by_rows = row_limit > rows ? row_limit - rows : 1;
          k = i + std::min(std::max<int64_t>(1, std::min(by_size, by_rows)), a.length - i);
          bytes += (k - i) * w;
        }
        if (col.max_def > 0) defs.insert(defs.end(), static_cast<size_t>(k - i), col.max_def);
        vals += k - i;
        rows += k - i;
        i = k;
        if (i == a.length) ++ai, i = 0;
        continue;
      }
      const bool valid = valid_at(a, i);
      if (col.max_def > 0) defs.push_back(static_cast<int16_t>(valid ? col.max_def : col.max_def - 1));
      if (valid) {
        if (binary) {
          const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset + i;
          bytes += 4 + (off[1] - off[0]);
        } else {
          bytes += static_cast<int64_t>(width);
        }
        ++vals;
      }
      ++rows;
      if (++i == a.length) ++ai, i = 0;
    }
    if (boolean) bytes = (vals + 7) / 8;
    levels.clear();
    if (col.max_def > 0 && vals == rows && rows == dense_rows) {
      levels = dense_levels;
    } else if (col.max_def > 0) {
      encode_levels(defs, col.max_def, levels);
      if (vals == rows) dense_levels = levels, dense_rows = rows;
    }
    const int64_t body = static_cast<int64_t>(levels.size()) + bytes;
    if (body > INT32_MAX) throw_parquet("page of {} bytes is too large", body);

    // The page's values, array piece by array piece.
    PageInfo info;
    info.first_row = row;
    info.nulls = rows - vals;
    info.all_null = vals == 0;
    FixedBounds fixed{.ord = ord};
    std::string_view smin, smax;
    bool sany = false;
    auto each_piece = [&](auto&& fn) {
      size_t pa = a0;
      int64_t pi = i0, left = rows;
      while (left > 0) {
        const arrow::ArrayData& a = *arrays[pa];
        int64_t take = std::min(left, a.length - pi);
        fn(a, pi, take);
        left -= take;
        ++pa, pi = 0;
      }
    };
    // Bounds and bloom filter first: they read the values where they are.
    bool any_false = false, any_true = false;
    if (bounds || bloom) {
      each_piece([&](const arrow::ArrayData& a, int64_t from, int64_t count) {
        const bool dense = a.validity() == nullptr || a.null_count == 0;
        if (boolean) {
          const uint8_t* bits = a.buffers[1]->data();
          for (int64_t k = from; k < from + count; ++k) {
            if (!dense && !valid_at(a, k)) continue;
            const bool x = arrow::bit_util::get_bit(bits, a.offset + k);
            (x ? any_true : any_false) = true;
            if (bloom) {
              const char byte = x ? 1 : 0;
              bloom->insert_hash(BloomFilter::hash_bytes(std::string_view(&byte, 1)));
            }
          }
          return;
        }
        if (binary) {
          const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset;
          const char* data = a.buffers[2] ? reinterpret_cast<const char*>(a.buffers[2]->data()) : nullptr;
          // Byte strings order as unsigned bytes, as string_view compares them.
          const bool bytewise = ord.type == Type::ByteArray;
          for (int64_t k = from; k < from + count; ++k) {
            if (!dense && !valid_at(a, k)) continue;
            std::string_view x(data + off[k], static_cast<size_t>(off[k + 1] - off[k]));
            if (bloom) bloom->insert_hash(BloomFilter::hash_bytes(x));
            if (!bounds) continue;
            if (!sany) {
              smin = smax = x;
              sany = true;
              continue;
            }
            // A value below the minimum, or equal to it, is not above the maximum.
            if (bytewise) {
              const int c = x.compare(smin);
              if (c < 0) {
                smin = x;
              } else if (c > 0 && smax < x) {
                smax = x;
              }
              continue;
            }
            if (ord.less(x, smin)) {
              smin = x;
            } else if (ord.less(smax, x)) {
              smax = x;
            }
          }
          return;
        }
        const uint8_t* src = a.buffers[1]->data() + (a.offset + from) * static_cast<int64_t>(width);
        if (dense && bounds) fixed.add(src, static_cast<size_t>(count));
        for (int64_t k = 0; k < count && (bloom || !dense); ++k) {
          if (!dense && !valid_at(a, from + k)) continue;
          if (!dense && bounds) fixed.add(src + k * static_cast<int64_t>(width), 1);
          if (bloom) bloom->insert_hash(BloomFilter::hash_bytes(std::string_view(reinterpret_cast<const char*>(src) + k * static_cast<int64_t>(width), width)));
        }
      });
      if (bounds) {
        if (boolean) {
          const char lo = any_false ? 0 : 1, hi = any_true ? 1 : 0;
          if (any_false || any_true) info.mm = MinMax{ord.bound({&lo, 1}), ord.bound({&hi, 1}), true};
        } else if (binary) {
          if (sany) info.mm = MinMax{ord.bound(smin), ord.bound(smax), true};
        } else {
          info.mm = fixed.result();
        }
      }
    }

    plain_page_header(body, rows, info, col, ord, rp, props, header);
    info.offset = static_cast<int64_t>(out.size);
    info.size = static_cast<int32_t>(static_cast<int64_t>(header.size()) + body);
    size_t at = out.own.size();
    out.own.insert(out.own.end(), header.begin(), header.end());
    out.own.insert(out.own.end(), levels.begin(), levels.end());
    out.take_own(at);
    if (boolean) {
      // The valid values' bits, packed from the page's first bit on.
      const size_t packed = out.own.size();
      out.own.resize(packed + static_cast<size_t>(bytes));
      std::memset(out.own.data() + packed, 0, static_cast<size_t>(bytes));
      uint8_t* dst = out.own.data() + packed;
      int64_t bit = 0;
      each_piece([&](const arrow::ArrayData& a, int64_t from, int64_t count) {
        const bool dense = a.validity() == nullptr || a.null_count == 0;
        const uint8_t* bits = a.buffers[1]->data();
        for (int64_t k = from; k < from + count; ++k) {
          if (!dense && !valid_at(a, k)) continue;
          if (arrow::bit_util::get_bit(bits, a.offset + k)) dst[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
          ++bit;
        }
      });
      out.take_own(packed);
    }
    if (!boolean) each_piece([&](const arrow::ArrayData& a, int64_t from, int64_t count) {
      const bool dense = a.validity() == nullptr || a.null_count == 0;
      if (binary) {
        const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset;
        const uint8_t* data = a.buffers[2] ? a.buffers[2]->data() : nullptr;
        // Long values go out from the array where they are (their lengths are written
        // here): copying text documents into fresh pages cost more than writing them.
        // Short ones are copied with their lengths, the buffer grown once for each run
        // of them up to the next long value.
        size_t start = out.own.size();
        const int64_t end = from + count;
        int64_t k = from;
        while (k < end) {
          size_t need = 0;
          int64_t j = k;
          bool long_value = false;
          for (; j < end; ++j) {
            if (!dense && !valid_at(a, j)) continue;
            const auto len = static_cast<size_t>(off[j + 1] - off[j]);
            need += 4;
            if (len >= kExternalValueBytes) {
              long_value = true;
              break;
            }
            need += len;
          }
          const int64_t stop = long_value ? j + 1 : j;
          const size_t at = out.own.size();
          out.own.resize(at + need);
          uint8_t* dst = out.own.data() + at;
          for (int64_t m = k; m < stop; ++m) {
            if (!dense && !valid_at(a, m)) continue;
            const auto len = static_cast<uint32_t>(off[m + 1] - off[m]);
            std::memcpy(dst, &len, 4);
            dst += 4;
            if (m == j) break;  // the long value: written from the array below
            if (len > 0) std::memcpy(dst, data + off[m], len);
            dst += len;
          }
          if (long_value) {
            out.take_own(start);
            out.add_external(data + off[j], static_cast<size_t>(off[j + 1] - off[j]));
            start = out.own.size();
          }
          k = stop;
        }
        out.take_own(start);
        return;
      }
      const uint8_t* src = a.buffers[1]->data() + (a.offset + from) * static_cast<int64_t>(width);
      if (dense) {
        out.add_external(src, static_cast<size_t>(count) * width);
        return;
      }
      size_t start = out.own.size();
      for (int64_t k = 0; k < count; ++k) {
        if (valid_at(a, from + k)) out.own.insert(out.own.end(), src + k * static_cast<int64_t>(width), src + (k + 1) * static_cast<int64_t>(width));
      }
      out.take_own(start);
    });
    uncompressed_total += static_cast<int64_t>(header.size()) + body;
    res.pages.push_back(std::move(info));
    ++data_pages;
    nvalues += vals;
    row += rows;
  }
  finish_plain_chunk(res, std::move(md), data_pages, uncompressed_total, out.size, n - nvalues, col, rp, props);
  res.bloom = std::move(bloom);
  return res;
}

// A top-level fixed-size list of plain values (a vector column) without null lists or
// items, written without dictionary, compression or bloom filter: its pages are cut
// where encode_chunk cuts them and hold the same bytes, but neither the levels nor the
// values are gathered first. Every page of a given number of rows has the same levels
// (each list's first item at repetition level 0, the others at the list's; every item
// defined), so they are encoded once per page length; the values go out straight from
// the arrays' buffers. Nothing (and no bytes written) when the column is not such.
std::optional<ChunkResult> encode_direct_lists(const LevelWriter& lw, const ColumnDescriptor& col, const SchemaElement& leaf,
                                               const std::vector<const arrow::ArrayData*>& arrays, const ResolvedProps& rp,
                                               const WriterProperties& props, ChunkBytes& out) {
  if (rp.dictionary || rp.codec != CompressionCodec::Uncompressed || rp.bloom || arrays.empty() || lw.path.size() != 2) return std::nullopt;
  const FieldPlan& list = *lw.path[0];
  const FieldPlan& item = *lw.path[1];
  if (list.kind != FieldPlan::Kind::List || item.kind != FieldPlan::Kind::Leaf || col.max_rep <= 0) return std::nullopt;
  const arrow::ArrayData& head = *arrays.front();
  if (head.type->id() != arrow::Type::FixedSizeList || head.children.empty()) return std::nullopt;
  const int64_t len = head.type->list_size();
  const size_t width = direct_width(*head.children[0]);
  if (len <= 0 || width == 0 || static_cast<int32_t>(width) != detail::physical_width(col.physical_type, col.type_length))
    return std::nullopt;
  int64_t n = 0;
  for (const arrow::ArrayData* a : arrays) {
    if (a->type->id() != arrow::Type::FixedSizeList || a->type->list_size() != len || a->children.empty()) return std::nullopt;
    const arrow::ArrayData& items = *a->children[0];
    if (items.type->id() != head.children[0]->type->id() || items.buffers.size() < 2 || !items.buffers[1]) return std::nullopt;
    if (items.length < (a->offset + a->length) * len || !without_nulls(*a, a->offset, a->length) ||
        !without_nulls(items, items.offset + a->offset * len, a->length * len))
      return std::nullopt;
    n += a->length;
  }
  if (n == 0) return std::nullopt;

  ChunkResult res = ordered_result(col, leaf, props);
  const ValueOrder& ord = res.order;
  const bool bounds = rp.stats != StatisticsLevel::None && ord.order != SortOrder::Unknown;
  const int64_t row_bytes = len * static_cast<int64_t>(width);
  // encode_chunk closes a page before a row once it holds the size limit or the row limit.
  const int64_t limit = props.data_page_size_limit;
  int64_t page_rows = limit > 0 ? limit / row_bytes + (limit % row_bytes != 0) : 1;
  page_rows = std::max<int64_t>(1, std::min(page_rows, props.data_page_row_limit));
  if (page_rows * len > INT32_MAX) page_rows = std::max<int64_t>(1, INT32_MAX / len);

  // The encoded levels of a page of `rows` rows (at most two lengths: full pages and the last).
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> level_bytes;
  auto levels_of = [&](int64_t rows) -> const std::vector<uint8_t>& {
    for (const auto& [r, bytes] : level_bytes) {
      if (r == rows) return bytes;
    }
    std::vector<int16_t> levels(static_cast<size_t>(rows * len), list.rep);
    std::vector<uint8_t> bytes;
    for (int64_t r = 0; r < rows; ++r) levels[static_cast<size_t>(r * len)] = 0;
    encode_levels(levels, col.max_rep, bytes);
    if (col.max_def > 0) {
      std::fill(levels.begin(), levels.end(), item.def);
      encode_levels(levels, col.max_def, bytes);
    }
    return level_bytes.emplace_back(rows, std::move(bytes)).second;
  };
  {
    const size_t pages = static_cast<size_t>(n / page_rows) + 2;
    out.own.reserve(pages * (64 + levels_of(std::min(page_rows, n)).size()) + 256);
  }

  ColumnMetaData md = chunk_metadata(col, rp, n * len);
  int64_t uncompressed_total = 0;
  std::vector<uint8_t> header;
  size_t ai = 0;    // array of the cursor
  int64_t i = 0;    // row within it
  int64_t row = 0;  // rows before the page
  int data_pages = 0;
  while (row < n) {
    const int64_t rows = std::min(page_rows, n - row);
    const std::vector<uint8_t>& levels = levels_of(rows);
    const int64_t body = static_cast<int64_t>(levels.size()) + rows * row_bytes;
    if (body > INT32_MAX) throw_parquet("page of {} bytes is too large", body);
    // The page's values, array piece by array piece (the cursor moves on).
    struct Piece {
      const uint8_t* src;
      size_t bytes;
    };
    Piece pieces[8];
    std::vector<Piece> more;
    size_t count = 0;
    for (int64_t left = rows; left > 0;) {
      const arrow::ArrayData& a = *arrays[ai];
      const int64_t take = std::min(left, a.length - i);
      const arrow::ArrayData& items = *a.children[0];
      const Piece p{items.buffers[1]->data() + (items.offset + (a.offset + i) * len) * static_cast<int64_t>(width),
                    static_cast<size_t>(take * row_bytes)};
      if (count < 8) pieces[count] = p;
      else more.push_back(p);
      ++count;
      left -= take;
      i += take;
      if (i == a.length) ++ai, i = 0;
    }
    auto each_piece = [&](auto&& fn) {
      for (size_t k = 0; k < count; ++k) fn(k < 8 ? pieces[k] : more[k - 8]);
    };
    PageInfo info;
    info.first_row = row;
    info.nulls = 0;
    info.all_null = false;
    if (bounds) {
      FixedBounds fixed{.ord = ord};
      each_piece([&](const Piece& p) { fixed.add(p.src, p.bytes / width); });
      info.mm = fixed.result();
    }
    plain_page_header(body, rows * len, info, col, ord, rp, props, header);
    info.offset = static_cast<int64_t>(out.size);
    info.size = static_cast<int32_t>(static_cast<int64_t>(header.size()) + body);
    const size_t at = out.own.size();
    out.own.insert(out.own.end(), header.begin(), header.end());
    out.own.insert(out.own.end(), levels.begin(), levels.end());
    out.take_own(at);
    each_piece([&](const Piece& p) { out.add_external(p.src, p.bytes); });
    uncompressed_total += static_cast<int64_t>(header.size()) + body;
    res.pages.push_back(std::move(info));
    ++data_pages;
    row += rows;
  }
  finish_plain_chunk(res, std::move(md), data_pages, uncompressed_total, out.size, 0, col, rp, props);
  return res;
}

}  // namespace parquet::writer_detail
