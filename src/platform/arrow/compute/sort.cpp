/*
 * Sorts rows by one or more columns and returns row positions, an index array or the sorted
 * values. Typed buffers are first wrapped in column readers, and where the first key allows it
 * each value is squeezed into a 64-bit unsigned key whose order matches the value order. Rows are
 * then ordered by those keys, by radix sort for large inputs and by comparison for small ones, and
 * a row comparator settles what the keys leave tied. Key code and comparator must agree on the
 * order of each kind, because one sort can use both.
 */
#include "platform/arrow/compute/sort.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/display.h"
#include "platform/arrow/error.h"
#include "platform/runtime/memory.h"

namespace arrow::compute {

namespace {

// The index width follows the row count of the sorted column, not the number of indices kept, so a
// limit does not change the result type. With 5 billion rows and a limit of 10 the ten indices are
// still UInt64.
ArrayPtr indices_array(const std::vector<int64_t>& idx, int64_t total_rows) {
  if (total_rows <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    UInt32Builder b;
    b.reserve(static_cast<int64_t>(idx.size()));
    for (int64_t i : idx) b.append(static_cast<uint32_t>(i));
    return b.finish();
  }
  UInt64Builder b;
  for (int64_t i : idx) b.append(static_cast<uint64_t>(i));
  return b.finish();
}

}  // namespace

// Typed view of one key column, with raw pointers picked once so that comparisons need no type
// dispatch on the array. Which pointers are set depends on `kind`, so read values through `at` or
// `bytes` according to it, and check `null_at` first.
struct RowComparator::Column {
  enum class Kind : uint8_t { Null, Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, I128, Bin32, Bin64, Fixed, Text };
  Kind kind = Kind::Null;
  SortOptions options;
  ArrayPtr array;  // keeps the buffers alive
  // Null when the array has no validity bitmap, in which case every row counts as valid unless the
  // kind is Null.
  const uint8_t* validity = nullptr;
  // Added to the row number for the bitmap, fixed-width values and Boolean bits. The string
  // offsets and the row-format or text entries are indexed by the plain row number.
  int64_t offset = 0;
  const uint8_t* values = nullptr;
  const int32_t* off32 = nullptr;
  const int64_t* off64 = nullptr;
  int32_t width = 0;
  Rows rows;                      // nested types and dictionaries
  std::vector<std::string> text;  // types without a row format

  bool null_at(int64_t i) const {
    if (kind == Kind::Null) return true;
    return validity != nullptr && !bit_util::get_bit(validity, i + offset);
  }
  template <class T>
  T at(int64_t i) const {
    T v;
    // Copying the bytes avoids any alignment or aliasing demand on the buffer, which matters most
    // for the 16-byte Int128.
    std::memcpy(&v, values + (i + offset) * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return v;
  }
  std::string_view bytes(int64_t i) const {
    const char* b = reinterpret_cast<const char*>(values);
    switch (kind) {
      case Kind::Bin32:
        // The offset pointer has to start at the array's own first row already, since `offset` is
        // not added. Row i spans off32[i] to off32[i + 1], so offsets 0, 3, 3 give a 3-byte value
        // and then an empty one.
        return {b + off32[i], static_cast<size_t>(off32[i + 1] - off32[i])};
      case Kind::Bin64:
        return {b + off64[i], static_cast<size_t>(off64[i + 1] - off64[i])};
      case Kind::Fixed:
        return {b + (i + offset) * width, static_cast<size_t>(width)};
      default:
        // Text columns fill either `rows` or `text`, never both, so a non-empty `rows` tells which
        // one holds the values.
        return rows.num_rows() > 0 ? rows.row(i) : std::string_view(text[static_cast<size_t>(i)]);
    }
  }
};

namespace {

using Kind = RowComparator::Column::Kind;

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Floats: -0 equals 0, NaN above every number and equal to itself.
template <class T>
int float_order(T a, T b) {
  bool an = std::isnan(a), bn = std::isnan(b);
  // NaN needs its own branch because `<` is false both ways for it, which would make it equal to
  // every number and break the strict ordering that std::sort requires.
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return three_way(a, b);
}

// Builds the reader for one column. Types that share a storage width share a kind: Date32 and
// Decimal32 both compare as plain 32-bit integers, which is right as long as both sides have the
// same type and scale.
std::shared_ptr<const RowComparator::Column> make_key_column(const ArrayPtr& a, SortOptions o) {
  auto c = std::make_shared<RowComparator::Column>();
  c->options = o;
  c->array = a;
  c->validity = a->null_bitmap_data();
  c->offset = a->offset();
  Type t = a->type_id();
  auto fixed = [&](Kind k) {
    c->kind = k;
    c->values = a->data()->buffers[1]->data();
  };
  switch (t) {
    case Type::Null:
      c->kind = Kind::Null;
      break;
    case Type::Boolean:
      c->kind = Kind::Bool;
      c->values = a->as<BooleanArray>().values_data();
      break;
    case Type::Int8:
      fixed(Kind::I8);
      break;
    case Type::Int16:
      fixed(Kind::I16);
      break;
    case Type::Int32:
    case Type::Date32:
    case Type::Time32:
    case Type::Decimal32:
      fixed(Kind::I32);
      break;
    case Type::Int64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
    case Type::Decimal64:
      fixed(Kind::I64);
      break;
    case Type::UInt8:
      fixed(Kind::U8);
      break;
    case Type::UInt16:
      fixed(Kind::U16);
      break;
    case Type::UInt32:
      fixed(Kind::U32);
      break;
    case Type::UInt64:
      fixed(Kind::U64);
      break;
    case Type::Float32:
      fixed(Kind::F32);
      break;
    case Type::Float64:
      fixed(Kind::F64);
      break;
    case Type::Decimal128:
      fixed(Kind::I128);
      break;
    case Type::Utf8:
    case Type::Binary: {
      const auto& x = a->as<StringArray>();
      c->kind = Kind::Bin32;
      c->off32 = x.raw_value_offsets();
      c->values = x.value_data();
      break;
    }
    case Type::LargeUtf8:
    case Type::LargeBinary: {
      const auto& x = a->as<LargeStringArray>();
      c->kind = Kind::Bin64;
      c->off64 = x.raw_value_offsets();
      c->values = x.value_data();
      break;
    }
    case Type::FixedSizeBinary:
      c->kind = Kind::Fixed;
      c->values = a->data()->buffers[1]->data();
      c->width = static_cast<int32_t>(a->type()->byte_size());
      break;
    default:
      // Nested types and dictionaries by their row format; others by display text.
      c->kind = Kind::Text;
      try {
        // Default options are used here because `compare_column` applies the direction and null
        // placement afterwards; passing the column's own options would apply a descending order
        // twice.
        c->rows = RowConverter({SortField{a->type(), SortOptions{}}}).convert_columns({a});
      } catch (const base::Error&) {
        // Null rows keep an empty string as a placeholder that `compare_column` never reads, as it
        // settles nulls before looking at values.
        c->text.resize(static_cast<size_t>(a->length()));
        for (int64_t i = 0; i < a->length(); ++i)
          if (a->is_valid(i)) c->text[static_cast<size_t>(i)] = format_value(*a, i);
      }
      break;
  }
  return c;
}

// An order-preserving 64-bit key of a not-null value of the column (ascending);
// `exact` tells whether equal keys mean equal values.
uint64_t prefix_key(const RowComparator::Column& c, int64_t i, bool* exact) {
  // Flipping the sign bit maps signed order onto unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF, 0
  // becomes 0x8000000000000000 and 1 becomes 0x8000000000000001.
  constexpr uint64_t kSign = uint64_t{1} << 63;
  *exact = true;
  switch (c.kind) {
    case Kind::Bool:
      return bit_util::get_bit(c.values, i + c.offset);
    case Kind::I8:
      return static_cast<uint64_t>(static_cast<int64_t>(c.at<int8_t>(i))) ^ kSign;
    case Kind::I16:
      return static_cast<uint64_t>(static_cast<int64_t>(c.at<int16_t>(i))) ^ kSign;
    case Kind::I32:
      return static_cast<uint64_t>(static_cast<int64_t>(c.at<int32_t>(i))) ^ kSign;
    case Kind::I64:
      return static_cast<uint64_t>(c.at<int64_t>(i)) ^ kSign;
    case Kind::U8:
      return c.at<uint8_t>(i);
    case Kind::U16:
      return c.at<uint16_t>(i);
    case Kind::U32:
      return c.at<uint32_t>(i);
    case Kind::U64:
      return c.at<uint64_t>(i);
    case Kind::F32:
    case Kind::F64: {
      double d = c.kind == Kind::F32 ? static_cast<double>(c.at<float>(i)) : c.at<double>(i);
      // Outside total order, -0 is folded into 0 and every NaN into one positive quiet NaN,
      // matching `float_order`. In total order the bits stay as they are, so -0 sorts just below 0
      // and NaNs sort by sign and payload.
      if (!c.options.total_order) {
        if (d == 0) d = 0;
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
      }
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      // Negative doubles grow in magnitude as their bits grow, so all bits are inverted; the
      // others just get the top bit set. -1.0 (0xBFF0000000000000) becomes 0x400FFFFFFFFFFFFF,
      // below 1.0, which becomes 0xBFF0000000000000.
      return (bits >> 63) ? ~bits : bits | kSign;
    }
    case Kind::I128: {
      // Exact within the 64-bit range, clamped outside it.
      auto v = c.at<Int128>(i);
      // The largest 64-bit value itself also maps to all ones, so a clamped value can share a key
      // with it. Clearing `exact` makes the callers compare the real values on such a tie.
      if (v > std::numeric_limits<int64_t>::max()) {
        *exact = false;
        return ~uint64_t{0};
      }
      if (v < std::numeric_limits<int64_t>::min()) {
        *exact = false;
        return 0;
      }
      return static_cast<uint64_t>(static_cast<int64_t>(v)) ^ kSign;
    }
    default: {
      // Seven bytes (zero-padded), then the length when it is at most seven (the
      // key is then exact) or 255 for every longer value.
      auto s = c.bytes(i);
      *exact = s.size() <= 7;
      uint64_t k = 0;
      for (size_t b = 0; b < 7; ++b) k = (k << 8) | (b < s.size() ? static_cast<uint8_t>(s[b]) : 0);
      return (k << 8) | (s.size() <= 7 ? s.size() : 255);
    }
  }
}

// A row's sort prefix: its first key's 64-bit prefix, then the second key's (or 0).
struct PrefixEntry {
  uint64_t key;
  uint64_t key2;
  // 32 bits keep the entry small; `sort_positions` takes another path from 2^32 rows on, so the
  // row number always fits.
  uint32_t row;
};

// Entries from this many on sort by radix rather than by comparisons.
constexpr size_t kRadixFrom = 4096;

// Sorts entries by (key, key2), stably: least significant byte first, one counting
// pass for every byte, the bytes equal in every entry skipped.
// Large arrays of entries come from the runtime's kept blocks: a sort of millions of
// rows in fresh memory would take a page fault per 4 KiB of them.
using PrefixEntries = std::vector<PrefixEntry, rt::PoolAllocator<PrefixEntry>>;

// Needs at least one entry, as it reads the first one to test for skipped passes, and fewer than
// 2^32, as the counters are 32 bits wide.
void radix_sort_prefixes(PrefixEntries& v) {
  const size_t n = v.size();
  // All 16 histograms come from one scan, which works because reordering entries does not change
  // how often a byte value occurs. Slots 0 to 7 count the bytes of `key2` and 8 to 15 those of
  // `key`, so the more significant key is sorted last.
  std::vector<std::array<uint32_t, 256>> counts(16);
  for (auto& c : counts) c.fill(0);
  for (const auto& e : v) {
    for (int b = 0; b < 8; ++b) {
      ++counts[static_cast<size_t>(b)][(e.key2 >> (8 * b)) & 0xff];
      ++counts[static_cast<size_t>(8 + b)][(e.key >> (8 * b)) & 0xff];
    }
  }
  PrefixEntries tmp(n);
  PrefixEntry* from = v.data();
  PrefixEntry* to = tmp.data();
  for (size_t pass = 0; pass < 16; ++pass) {
    auto& c = counts[pass];
    const uint64_t PrefixEntry::*field = pass < 8 ? &PrefixEntry::key2 : &PrefixEntry::key;
    const int shift = static_cast<int>(8 * (pass % 8));
    if (c[(from[0].*field >> shift) & 0xff] == n) continue;  // one value in every entry
    // Turns counts into the first output slot of each byte value: counts 2, 3, 1 become 0, 2, 5.
    // The loop below advances a slot after each write, so entries with equal bytes keep their
    // order, on which the later passes depend.
    uint32_t start = 0;
    for (auto& x : c) {
      uint32_t k = x;
      x = start;
      start += k;
    }
    for (size_t i = 0; i < n; ++i) {
      const PrefixEntry& e = from[i];
      to[c[(e.*field >> shift) & 0xff]++] = e;
    }
    std::swap(from, to);
  }
  // Each pass that is not skipped swaps the buffers, so after an odd number of them the result
  // sits in `tmp` and has to be copied back.
  if (from != v.data()) std::copy(from, from + n, v.data());
}

// Values of one column kind, both not null, ascending.
int compare_values(const RowComparator::Column& a, int64_t i, const RowComparator::Column& b, int64_t j) {
  switch (a.kind) {
    case Kind::Null:
      return 0;
    case Kind::Bool:
      return three_way(bit_util::get_bit(a.values, i + a.offset), bit_util::get_bit(b.values, j + b.offset));
    case Kind::I8:
      return three_way(a.at<int8_t>(i), b.at<int8_t>(j));
    case Kind::I16:
      return three_way(a.at<int16_t>(i), b.at<int16_t>(j));
    case Kind::I32:
      return three_way(a.at<int32_t>(i), b.at<int32_t>(j));
    case Kind::I64:
      return three_way(a.at<int64_t>(i), b.at<int64_t>(j));
    case Kind::U8:
      return three_way(a.at<uint8_t>(i), b.at<uint8_t>(j));
    case Kind::U16:
      return three_way(a.at<uint16_t>(i), b.at<uint16_t>(j));
    case Kind::U32:
      return three_way(a.at<uint32_t>(i), b.at<uint32_t>(j));
    case Kind::U64:
      return three_way(a.at<uint64_t>(i), b.at<uint64_t>(j));
    case Kind::F32:
    case Kind::F64: {
      // Comparing the prefix keys gives the bit-level order directly. `exact` can be ignored, as a
      // double fills the whole key.
      if (a.options.total_order) {
        bool exact;
        return three_way(prefix_key(a, i, &exact), prefix_key(b, j, &exact));
      }
      return a.kind == Kind::F32 ? float_order(a.at<float>(i), b.at<float>(j))
                                 : float_order(a.at<double>(i), b.at<double>(j));
    }
    case Kind::I128:
      return three_way(a.at<Int128>(i), b.at<Int128>(j));
    default: {
      // string_view compares chars as unsigned bytes, the same order that `prefix_key` gets from
      // its uint8_t cast.
      int c = a.bytes(i).compare(b.bytes(j));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

// Null placement is decided before the direction is applied, so descending order does not move
// nulls to the other end. The options of `a` govern both; with nulls_first unset, a value on the
// left against a null on the right gives -1.
int compare_column(const RowComparator::Column& a, int64_t i, const RowComparator::Column& b, int64_t j) {
  bool na = a.null_at(i), nb = b.null_at(j);
  if (na || nb) {
    if (na && nb) return 0;
    return (na == a.options.nulls_first) ? -1 : 1;
  }
  int c = compare_values(a, i, b, j);
  return a.options.descending ? -c : c;
}

}  // namespace

RowComparator::RowComparator(const std::vector<SortColumn>& columns) {
  columns_.reserve(columns.size());
  for (const auto& c : columns) columns_.push_back(make_key_column(c.values, c.options));
}

// The first column that differs decides. `other` must have at least as many columns, with matching
// kinds and options, since neither is checked here.
int RowComparator::compare(int64_t i, const RowComparator& other, int64_t j) const {
  for (size_t c = 0; c < columns_.size(); ++c) {
    int r = compare_column(*columns_[c], i, *other.columns_[c], j);
    if (r != 0) return r;
  }
  return 0;
}

// Keys compare ascending as unsigned integers with direction and null placement already applied.
// When the kind has no prefix the result is empty and the exact flag false; a zero-row column of a
// supported kind also gives no keys, but sets the flag to true.
std::vector<uint64_t> sort_prefix_keys(const SortColumn& column, bool* exact_out) {
  std::vector<uint64_t> keys;
  if (exact_out) *exact_out = false;
  auto c = make_key_column(column.values, column.options);
  if (c->kind == Kind::Text || c->kind == Kind::Null) return keys;
  // Any null rules out exactness, because the null key of 0 or all ones can equal the key of a
  // real value.
  bool all_exact = column.values->null_count() == 0;
  int64_t n = column.values->length();
  keys.resize(static_cast<size_t>(n));
  uint64_t null_key = c->options.nulls_first ? 0 : ~uint64_t{0};
  // XOR with all ones reverses unsigned order, while XOR with 0 leaves the key alone, so the tight
  // loops need no branch on direction.
  uint64_t flip = c->options.descending ? ~uint64_t{0} : 0;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  if (all_exact && (c->kind == Kind::I32 || c->kind == Kind::I64 || c->kind == Kind::I128)) {
    // Integers without nulls: one tight loop per width.
    uint64_t* o = keys.data();
    if (c->kind == Kind::I32) {
      for (int64_t i = 0; i < n; ++i)
        o[i] = (static_cast<uint64_t>(static_cast<int64_t>(c->at<int32_t>(i))) ^ kSign) ^ flip;
    } else if (c->kind == Kind::I64) {
      for (int64_t i = 0; i < n; ++i) o[i] = (static_cast<uint64_t>(c->at<int64_t>(i)) ^ kSign) ^ flip;
    } else {
      constexpr Int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
      for (int64_t i = 0; i < n; ++i) {
        Int128 v = c->at<Int128>(i);
        uint64_t k = v > hi ? ~uint64_t{0} : v < lo ? 0 : static_cast<uint64_t>(static_cast<int64_t>(v)) ^ kSign;
        // A single value outside the 64-bit range makes the whole column inexact, though its
        // clamped key still sorts on the correct side.
        all_exact = all_exact && v >= lo && v <= hi;
        o[i] = k ^ flip;
      }
    }
    if (exact_out) *exact_out = all_exact;
    return keys;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (c->null_at(i)) {
      keys[static_cast<size_t>(i)] = null_key;
      continue;
    }
    bool exact;
    uint64_t k = prefix_key(*c, i, &exact);
    all_exact = all_exact && exact;
    keys[static_cast<size_t>(i)] = c->options.descending ? ~k : k;
  }
  if (exact_out) *exact_out = all_exact;
  return keys;
}

std::vector<int64_t> sort_positions(const std::vector<SortColumn>& columns) {
  std::vector<int64_t> idx;
  if (columns.empty()) return idx;
  int64_t n = columns[0].values->length();
  for (const auto& c : columns) {
    if (c.values->length() != n) fail_invalid("lexical sort columns have different row counts");
  }
  auto first = make_key_column(columns[0].values, columns[0].options);
  idx.reserve(static_cast<size_t>(n));
  // These cases cannot use prefix entries: Text and Null kinds are not given a prefix, and larger
  // row numbers do not fit the 32-bit field. A stable sort over ascending positions keeps tied
  // rows in their original order.
  if (first->kind == Kind::Text || first->kind == Kind::Null || n >= (int64_t{1} << 32)) {
    for (int64_t i = 0; i < n; ++i) idx.push_back(i);
    RowComparator cmp(columns);
    std::stable_sort(idx.begin(), idx.end(), [&](int64_t x, int64_t y) { return cmp.compare(x, y) < 0; });
    return idx;
  }
  // Rows with a value in the first key sort by a 64-bit prefix of it (and, when
  // that is exact, of the second key), ties by the rest of the key and then by
  // position (stable); rows with a null in the first key sort by the rest of the
  // key alone and go before or after.
  using Entry = PrefixEntry;
  PrefixEntries keyed;
  std::vector<int64_t> nulls;
  keyed.reserve(static_cast<size_t>(n - columns[0].values->null_count()));
  bool exact = true;
  bool desc = first->options.descending;
  for (int64_t i = 0; i < n; ++i) {
    if (first->null_at(i)) {
      nulls.push_back(i);
      continue;
    }
    bool e;
    uint64_t k = prefix_key(*first, i, &e);
    exact = exact && e;
    // Only the key is inverted for descending order, not the row number, so equal values still
    // come out in ascending row order.
    keyed.push_back({desc ? ~k : k, 0, static_cast<uint32_t>(i)});
  }
  // The second key joins the prefix when the first is exact and it has no nulls.
  bool exact2 = false;
  // With an inexact first key, two different values could share a prefix and the second key would
  // then wrongly order them. Nulls are excluded because `prefix_key` expects a value.
  if (exact && columns.size() > 1 && columns[1].values->null_count() == 0) {
    auto c2 = make_key_column(columns[1].values, columns[1].options);
    if (c2->kind != Kind::Text && c2->kind != Kind::Null) {
      exact2 = true;
      bool desc2 = c2->options.descending;
      for (auto& en : keyed) {
        bool e;
        uint64_t k = prefix_key(*c2, en.row, &e);
        // An inexact second key still orders correctly wherever its prefixes differ, so it stays
        // in the entry; the tie comparison then just starts at that column again.
        exact2 = exact2 && e;
        en.key2 = desc2 ? ~k : k;
      }
    }
  }
  auto prefix_less = [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.key2 < b.key2;
  };
  auto prefix_equal = [](const Entry& a, const Entry& b) { return a.key == b.key && a.key2 == b.key2; };
  // First column the tie comparison must look at. With three columns, exact first and second keys
  // leave column 2, an inexact second key means starting at 1, and an inexact first key means
  // starting at 0.
  size_t rest_from = !exact ? 0 : (exact2 ? 2 : 1);
  if (keyed.size() >= kRadixFrom) {
    // Entries are in row order: the stable radix sort leaves equal prefixes in it.
    radix_sort_prefixes(keyed);
    if (rest_from < columns.size()) {
      RowComparator ties(std::vector<SortColumn>(columns.begin() + static_cast<std::ptrdiff_t>(rest_from), columns.end()));
      // Walks runs of equal prefixes and sorts each on its own, so the full comparison is spent
      // only on rows the prefixes could not separate.
      for (size_t b = 0; b < keyed.size();) {
        size_t e = b + 1;
        while (e < keyed.size() && prefix_equal(keyed[b], keyed[e])) ++e;
        if (e - b > 1) {
          std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(b), keyed.begin() + static_cast<std::ptrdiff_t>(e),
                    [&](const Entry& x, const Entry& y) {
                      int c = ties.compare(x.row, y.row);
                      // std::sort is not stable, so the row number as last criterion is what keeps
                      // equal rows in input order.
                      return c != 0 ? c < 0 : x.row < y.row;
                    });
        }
        b = e;
      }
    }
  } else if (rest_from >= columns.size()) {
    std::sort(keyed.begin(), keyed.end(), [&](const Entry& a, const Entry& b) {
      return prefix_equal(a, b) ? a.row < b.row : prefix_less(a, b);
    });
  } else {
    RowComparator ties(std::vector<SortColumn>(columns.begin() + static_cast<std::ptrdiff_t>(rest_from), columns.end()));
    std::sort(keyed.begin(), keyed.end(), [&](const Entry& a, const Entry& b) {
      if (!prefix_equal(a, b)) return prefix_less(a, b);
      int c = ties.compare(a.row, b.row);
      return c != 0 ? c < 0 : a.row < b.row;
    });
  }
  // These rows all tie on the first key, so the comparison starts at the second column. They were
  // collected in row order, which the stable sort keeps for full ties.
  if (columns.size() > 1 && nulls.size() > 1) {
    RowComparator tail(std::vector<SortColumn>(columns.begin() + 1, columns.end()));
    std::stable_sort(nulls.begin(), nulls.end(), [&](int64_t x, int64_t y) { return tail.compare(x, y) < 0; });
  }
  // `nulls` is moved from only when nulls go first, and the insert at the end runs only in the
  // opposite case, so the moved vector is not read again.
  if (first->options.nulls_first) idx = std::move(nulls);
  for (const auto& e : keyed) idx.push_back(e.row);
  if (!first->options.nulls_first) idx.insert(idx.end(), nulls.begin(), nulls.end());
  return idx;
}

ArrayPtr lexsort_to_indices(const std::vector<SortColumn>& columns, std::optional<int64_t> limit) {
  if (columns.empty()) fail_invalid("Sort requires at least one column");
  auto idx = sort_positions(columns);
  // The limit cuts the finished order, so it does not save sorting work. A negative limit gives no
  // rows, and one beyond the row count changes nothing.
  if (limit && *limit < static_cast<int64_t>(idx.size())) idx.resize(static_cast<size_t>(std::max<int64_t>(*limit, 0)));
  return indices_array(idx, columns[0].values->length());
}

ArrayPtr sort_indices(const Array& values, const SortOptions& options, std::optional<int64_t> limit) {
  // SortColumn holds an ArrayPtr, so the referenced array is wrapped in a new one built from its
  // data.
  return lexsort_to_indices({SortColumn{make_array(values.data()), options}}, limit);
}

// Null rows are part of the index list, so they appear in the output at the end chosen by the
// options.
ArrayPtr sort(const Array& values, const SortOptions& options) { return take(values, *sort_indices(values, options)); }

}  // namespace arrow::compute
