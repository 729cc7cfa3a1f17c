/*
 * Picks rows out of arrays and batches by index or Boolean mask, and joins arrays and batches end
 * to end. Selections are reduced to lists of int64 positions: take builds one from an index array,
 * with -1 for a null row, and the filters get theirs from mask_positions. gather swaps a top-level
 * view or run-end layout for its plain form, then calls take_data, which recurses into children
 * with position lists of their own. Neither checks upper bounds, so positions must be in range
 * before they arrive. take_rows tries the bulk copies of take_plain first and uses gather where
 * that returns null.
 */
#include "platform/arrow/compute/selection.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

namespace {

// View-like layouts are gathered through their plain counterparts.
ArrayPtr plain_layout(const Array& a) {
  // Returns null when the type itself has no counterpart here, even if one of its children is a
  // view; callers then carry on with the array they have.
  switch (a.type_id()) {
    case Type::Utf8View:
      return cast(a, utf8());
    case Type::BinaryView:
      return cast(a, binary());
    case Type::ListView:
      return cast(a, list(a.type()->value_field()));
    case Type::LargeListView:
      return cast(a, large_list(a.type()->value_field()));
    case Type::RunEndEncoded:
      // Field 0 of a run-end encoded type holds the run ends and field 1 the values, so the cast
      // expands the runs to one value per row.
      return cast(a, a.type()->field(1)->type());
    default:
      return nullptr;
  }
}

// Looks further down than plain_layout: a struct with a string view member gives true here while
// plain_layout returns null for it. That is why callers test the pointer as well.
bool has_view_layout(const DataType& t) {
  switch (t.id()) {
    case Type::Utf8View:
    case Type::BinaryView:
    case Type::ListView:
    case Type::LargeListView:
    case Type::RunEndEncoded:
      return true;
    case Type::Dictionary:
      return has_view_layout(*t.value_type());
    default:
      for (auto& f : t.fields()) {
        if (has_view_layout(*f->type())) return true;
      }
      return false;
  }
}

// Whether some position is -1 (a null): one pass that vectorizes.
bool has_null_index(const int64_t* idx, int64_t n) {
  int64_t low = 0;
  for (int64_t i = 0; i < n; ++i) low = std::min(low, idx[i]);
  return low < 0;
}

// Output row i is null if its position is negative or the source row is null. Returns no bitmap
// and a count of 0 when the result has no nulls.
BufferPtr gather_validity(const ArrayData& d, const int64_t* idx, int64_t n, int64_t* null_count) {
  // The bitmap is read only when null_count is positive, so a count left at 0 on data with nulls
  // would lose them.
  const uint8_t* v = d.null_count > 0 ? d.validity() : nullptr;
  bool any_null_index = has_null_index(idx, n);
  if (v == nullptr && !any_null_index) {
    *null_count = 0;
    return nullptr;
  }
  auto out = Buffer::allocate(bit_util::bytes_for_bits(n));
  uint8_t* o = out->mutable_data();
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    // The sign test has to come first, as it keeps the bit lookup from reaching before the row
    // range. Bitmap positions include the slice offset: with offset 3, position 2 reads bit 5.
    bool valid = idx[i] >= 0 && (v == nullptr || bit_util::get_bit(v, d.offset + idx[i]));
    if (valid) {
      // Only ones are written, so this counts on the new buffer starting out as zeros.
      bit_util::set_bit(o, i);
    } else {
      ++nulls;
    }
  }
  *null_count = nulls;
  return nulls == 0 ? nullptr : out;
}

// W is a compile-time constant, which lets the compiler turn each memcpy into a plain load and
// store. Slots for negative positions are not written; gather_validity marks those rows null.
template <int W>
void gather_fixed(const uint8_t* src, const int64_t* idx, int64_t n, uint8_t* dst) {
  if (!has_null_index(idx, n)) {
    for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * W, src + idx[i] * W, W);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (idx[i] >= 0) std::memcpy(dst + i * W, src + idx[i] * W, W);
  }
}

// Declared ahead because take_list and take_data call each other. Positions are logical rows of d,
// without its offset; each must be below d.length, and a negative one yields a null row.
ArrayDataPtr take_data(const ArrayData& d, const int64_t* idx, int64_t n);

// Runs over the positions twice: first to add up the bytes, so the data buffer is allocated once
// at its exact size, then to copy.
template <class OffsetT>
ArrayDataPtr take_binary(const ArrayData& d, const int64_t* idx, int64_t n) {
  // With the slice offset added here, the loops can index offsets by logical row.
  const OffsetT* offs = d.buffers[1] ? d.buffers[1]->data_as<OffsetT>() + d.offset : nullptr;
  const uint8_t* data = d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->data() : nullptr;
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (idx[i] >= 0) total += offs[idx[i] + 1] - offs[idx[i]];
  }
  // Repeated positions can make the result larger than the source, so 32-bit offsets may run out
  // even though the source fitted. The sum is held in 64 bits and tested before any offset is
  // written.
  if (total > static_cast<int64_t>(std::numeric_limits<OffsetT>::max())) {
    fail_compute("take of {} bytes exceeds the offset range of {}", total, d.type->to_string());
  }
  auto out_offsets = Buffer::allocate(static_cast<int64_t>(sizeof(OffsetT)) * (n + 1));
  auto out_data = Buffer::allocate(total);
  OffsetT* oo = out_offsets->mutable_data_as<OffsetT>();
  uint8_t* od = out_data->mutable_data();
  OffsetT pos = 0;
  oo[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (idx[i] >= 0) {
      OffsetT b = offs[idx[i]], e = offs[idx[i] + 1];
      // Skipping empty values also keeps memcpy away from data when there is no data buffer and
      // the pointer is null.
      if (e > b) std::memcpy(od + pos, data + b, static_cast<size_t>(e - b));
      pos += e - b;
    }
    // A null row repeats the previous offset and so has length zero: lengths 3, null and 2 give
    // offsets 0, 3, 3, 5.
    oo[i + 1] = pos;
  }
  int64_t nulls;
  auto v = gather_validity(d, idx, n, &nulls);
  return ArrayData::make(d.type, n, {v, out_offsets, out_data}, nulls);
}

// Flattens the chosen lists into one position list for the child and lets take_data gather it.
// With source offsets 0, 2, 5 and positions 1, 0, the child positions are 2, 3, 4, 0, 1 and the
// new offsets 0, 3, 5.
template <class OffsetT>
ArrayDataPtr take_list(const ArrayData& d, const int64_t* idx, int64_t n) {
  const OffsetT* offs = d.buffers[1]->data_as<OffsetT>() + d.offset;
  std::vector<int64_t> child_idx;
  auto out_offsets = Buffer::allocate(static_cast<int64_t>(sizeof(OffsetT)) * (n + 1));
  OffsetT* oo = out_offsets->mutable_data_as<OffsetT>();
  oo[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (idx[i] >= 0) {
      // List offsets already count rows of the child, so k is passed on unchanged; take_data adds
      // the child's own slice offset.
      for (OffsetT k = offs[idx[i]]; k < offs[idx[i] + 1]; ++k) child_idx.push_back(k);
    }
    // Tested on each row before the size is narrowed to OffsetT, since the cast below could
    // otherwise wrap.
    if (child_idx.size() > static_cast<size_t>(std::numeric_limits<OffsetT>::max())) {
      fail_compute("take exceeds the offset range of {}", d.type->to_string());
    }
    oo[i + 1] = static_cast<OffsetT>(child_idx.size());
  }
  auto child = take_data(*d.children[0], child_idx.data(), static_cast<int64_t>(child_idx.size()));
  int64_t nulls;
  auto v = gather_validity(d, idx, n, &nulls);
  return ArrayData::make(d.type, n, {v, out_offsets}, {child}, nulls);
}

ArrayDataPtr take_data(const ArrayData& d, const int64_t* idx, int64_t n) {
  const DataType& t = *d.type;
  switch (t.id()) {
    case Type::Null:
      // This type has no buffers to copy; each row counts as null whatever its position.
      return ArrayData::make(d.type, n, {}, n);
    case Type::Boolean: {
      auto out = Buffer::allocate(bit_util::bytes_for_bits(n));
      const uint8_t* src = d.buffers[1]->data();
      uint8_t* o = out->mutable_data();
      for (int64_t i = 0; i < n; ++i) {
        // Bits for false and for null rows are left as allocated, which again needs the buffer to
        // start as zeros.
        if (idx[i] >= 0 && bit_util::get_bit(src, d.offset + idx[i])) bit_util::set_bit(o, i);
      }
      int64_t nulls;
      auto v = gather_validity(d, idx, n, &nulls);
      return ArrayData::make(d.type, n, {v, out}, nulls);
    }
    case Type::Utf8:
    case Type::Binary:
      return take_binary<int32_t>(d, idx, n);
    case Type::LargeUtf8:
    case Type::LargeBinary:
      return take_binary<int64_t>(d, idx, n);
    case Type::List:
    case Type::Map:
      return take_list<int32_t>(d, idx, n);
    case Type::LargeList:
      return take_list<int64_t>(d, idx, n);
    case Type::FixedSizeList: {
      int64_t size = t.list_size();
      std::vector<int64_t> child_idx(static_cast<size_t>(n * size));
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t k = 0; k < size; ++k) {
          // The child is not sliced with the list, so the offset is added before multiplying: with
          // offset 2 and size 3, position 1 maps to child rows 9, 10 and 11. A null row still
          // takes up size slots, filled with -1, because later rows are found by multiplication.
          child_idx[static_cast<size_t>(i * size + k)] = idx[i] >= 0 ? (d.offset + idx[i]) * size + k : -1;
        }
      }
      auto child = take_data(*d.children[0], child_idx.data(), n * size);
      int64_t nulls;
      auto v = gather_validity(d, idx, n, &nulls);
      return ArrayData::make(d.type, n, {v}, {child}, nulls);
    }
    case Type::Struct: {
      std::vector<int64_t> child_idx(static_cast<size_t>(n));
      // Children keep their own full length, so the struct's offset goes into their positions. A
      // null struct row becomes a null in each child as well.
      for (int64_t i = 0; i < n; ++i) child_idx[static_cast<size_t>(i)] = idx[i] >= 0 ? d.offset + idx[i] : -1;
      std::vector<ArrayDataPtr> kids;
      for (auto& c : d.children) kids.push_back(take_data(*c, child_idx.data(), n));
      int64_t nulls;
      auto v = gather_validity(d, idx, n, &nulls);
      return ArrayData::make(d.type, n, {v}, std::move(kids), nulls);
    }
    case Type::Dictionary: {
      // A shallow copy relabelled as a plain index array, so the integer path below moves the
      // indices. The result then gets the original type back and shares the dictionary, which is
      // neither copied nor trimmed to the values still in use.
      auto plain = std::make_shared<ArrayData>(d);
      plain->type = t.index_type();
      plain->dictionary = nullptr;
      auto out = take_data(*plain, idx, n);
      out->type = d.type;
      out->dictionary = d.dictionary;
      return out;
    }
    default:
      break;
  }
  int w = t.byte_size();
  // What remains must have a fixed width in whole bytes and a values buffer; other layouts are
  // refused here.
  if (w <= 0 || d.buffers.size() < 2) fail_not_implemented("take of {}", t.to_string());
  auto out = Buffer::allocate(static_cast<int64_t>(w) * n);
  const uint8_t* src = d.buffers[1]->data() + d.offset * w;
  uint8_t* o = out->mutable_data();
  switch (w) {
    case 1:
      gather_fixed<1>(src, idx, n, o);
      break;
    case 2:
      gather_fixed<2>(src, idx, n, o);
      break;
    case 4:
      gather_fixed<4>(src, idx, n, o);
      break;
    case 8:
      gather_fixed<8>(src, idx, n, o);
      break;
    case 16:
      gather_fixed<16>(src, idx, n, o);
      break;
    default:
      // Widths without a case of their own, such as the 32 bytes of a Decimal256, are copied with
      // a length known only at run time.
      for (int64_t i = 0; i < n; ++i) {
        if (idx[i] >= 0) std::memcpy(o + i * w, src + idx[i] * w, static_cast<size_t>(w));
      }
  }
  int64_t nulls;
  auto v = gather_validity(d, idx, n, &nulls);
  return ArrayData::make(d.type, n, {v, out}, nulls);
}

// Widens indices of one integer type to int64 positions. After it returns, each entry is either -1
// or in [0, bound), which is what gather relies on.
template <class T>
void read_indices(const Array& indices, int64_t bound, std::vector<int64_t>& out) {
  auto& a = indices.as<PrimitiveArray<T>>();
  const T* raw = a.raw_values();
  int64_t n = a.length();
  out.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (a.is_null(i)) {
      // Decided before the raw value is looked at: the slot under a null may hold anything and
      // must not raise a bounds error.
      out[static_cast<size_t>(i)] = -1;
      continue;
    }
    T v = raw[i];
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) fail_compute("Array index out of bounds, cannot get item at index {} from {} entries", v, bound);
    }
    // Negative values are gone by now, so comparing unsigned is exact, and a UInt64 index above
    // the int64 range fails here instead of turning negative in the cast below.
    if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(bound)) {
      fail_compute("Array index out of bounds, cannot get item at index {} from {} entries", v, bound);
    }
    out[static_cast<size_t>(i)] = static_cast<int64_t>(v);
  }
}

}  // namespace

namespace {

// Positions already known to be in range (or -1).
ArrayPtr gather(const Array& values, const std::vector<int64_t>& positions) {
  if (has_view_layout(*values.type())) {
    // Calls itself because one cast may not be enough: run-end encoded string views become string
    // views first and plain strings on the second round.
    if (auto plain = plain_layout(values)) return gather(*plain, positions);
  }
  return make_array(take_data(*values.data(), positions.data(), static_cast<int64_t>(positions.size())));
}

}  // namespace

// Checks only the upper bound, since a negative position asks for a null row: positions 2, -1, 2
// give row 2, a null, and row 2 again.
ArrayPtr take_positions(const Array& values, const std::vector<int64_t>& positions) {
  for (int64_t p : positions) {
    if (p >= values.length()) {
      fail_compute("Array index out of bounds, cannot get item at index {} from {} entries", p, values.length());
    }
  }
  return gather(values, positions);
}

// The result has one row per index, in index order, repeats included. A null index gives a null
// row, while one out of range fails the whole call.
ArrayPtr take(const Array& values, const Array& indices) {
  std::vector<int64_t> pos;
  int64_t bound = values.length();
  switch (indices.type_id()) {
    case Type::Int8:
      read_indices<int8_t>(indices, bound, pos);
      break;
    case Type::Int16:
      read_indices<int16_t>(indices, bound, pos);
      break;
    case Type::Int32:
      read_indices<int32_t>(indices, bound, pos);
      break;
    case Type::Int64:
      read_indices<int64_t>(indices, bound, pos);
      break;
    case Type::UInt8:
      read_indices<uint8_t>(indices, bound, pos);
      break;
    case Type::UInt16:
      read_indices<uint16_t>(indices, bound, pos);
      break;
    case Type::UInt32:
      read_indices<uint32_t>(indices, bound, pos);
      break;
    case Type::UInt64:
      read_indices<uint64_t>(indices, bound, pos);
      break;
    default:
      fail_invalid("take indices must be integers, got {}", indices.type()->to_string());
  }
  return gather(values, pos);
}

namespace {

// Covers rows start to start + length - 1, counted without the array's slice offset.
struct Run {
  int64_t start, length;
};

// The rows of a filter for the plain layouts (null for others): runs of consecutive
// rows copied at once, or (runs null) single positions known to lie within the
// array, without a test per position.
ArrayDataPtr take_plain(const ArrayData& d, const std::vector<Run>* runs, const int64_t* idx, int64_t n) {
  const DataType& t = *d.type;
  // f(start, length) for each run, or for each position as a run of one.
  auto each = [&](auto&& f) {
    if (runs != nullptr) {
      for (const auto& r : *runs) f(r.start, r.length);
    } else {
      for (int64_t i = 0; i < n; ++i) f(idx[i], int64_t{1});
    }
  };
  BufferPtr validity;
  int64_t nulls = 0;
  if (d.null_count > 0) {
    const uint8_t* v = d.validity();
    // Nulls are counted but there is no bitmap to copy them from, so the column is left to gather.
    if (v == nullptr) return nullptr;
    validity = Buffer::allocate(bit_util::bytes_for_bits(n));
    uint8_t* o = validity->mutable_data();
    int64_t at = 0;
    each([&](int64_t start, int64_t length) {
      // at is the next output row. A run of one moves its bit directly, without the cost of a
      // general bit-range copy.
      if (length == 1) {
        if (bit_util::get_bit(v, d.offset + start)) bit_util::set_bit(o, at);
      } else {
        bit_util::copy_bits(v, d.offset + start, length, o, at);
      }
      at += length;
    });
    // Counted from the finished bitmap, since whole ranges of bits were copied without looking at
    // them. The bitmap is dropped if the chosen rows turn out to have no nulls.
    nulls = n - bit_util::count_set_bits(o, 0, n);
    if (nulls == 0) validity = nullptr;
  }
  auto binary = [&]<class OffsetT>() -> ArrayDataPtr {
    const OffsetT* offs = d.buffers[1]->data_as<OffsetT>() + d.offset;
    const uint8_t* data = d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->data() : nullptr;
    int64_t total = 0;
    // Values of consecutive rows lie next to each other, so two offsets give the byte count of a
    // whole run.
    each([&](int64_t start, int64_t length) { total += offs[start + length] - offs[start]; });
    if (total > static_cast<int64_t>(std::numeric_limits<OffsetT>::max())) {
      fail_compute("take of {} bytes exceeds the offset range of {}", total, t.to_string());
    }
    auto out_offsets = Buffer::allocate(static_cast<int64_t>(sizeof(OffsetT)) * (n + 1));
    auto out_data = Buffer::allocate(total);
    OffsetT* oo = out_offsets->mutable_data_as<OffsetT>();
    uint8_t* od = out_data->mutable_data();
    OffsetT pos = 0;
    int64_t at = 0;
    oo[0] = 0;
    each([&](int64_t start, int64_t length) {
      OffsetT first = offs[start], last = offs[start + length];
      if (last > first) std::memcpy(od + pos, data + first, static_cast<size_t>(last - first));
      // Offsets of a run all move by the same amount. With source offsets 0, 3, 5, 9 and the run
      // of rows 1 and 2 placed first, shift is -3 and the new offsets after the leading 0 are 2
      // and 6.
      OffsetT shift = pos - first;
      for (int64_t k = 1; k <= length; ++k) oo[at + k] = offs[start + k] + shift;
      at += length;
      pos += last - first;
    });
    return ArrayData::make(d.type, n, {validity, out_offsets, out_data}, nulls);
  };
  switch (t.id()) {
    case Type::Utf8:
    case Type::Binary:
      return binary.template operator()<int32_t>();
    case Type::LargeUtf8:
    case Type::LargeBinary:
      return binary.template operator()<int64_t>();
    case Type::Boolean: {
      // Single bits gain nothing from this path, so without runs the column goes to gather.
      if (runs == nullptr) return nullptr;
      auto out = Buffer::allocate(bit_util::bytes_for_bits(n));
      int64_t at = 0;
      each([&](int64_t start, int64_t length) {
        bit_util::copy_bits(d.buffers[1]->data(), d.offset + start, length, out->mutable_data(), at);
        at += length;
      });
      return ArrayData::make(d.type, n, {validity, out}, nulls);
    }
    case Type::Dictionary:
    case Type::Null:
      return nullptr;
    default:
      break;
  }
  int w = t.byte_size();
  // Accepts just the simplest shape, a bitmap and one fixed-width values buffer; anything else
  // returns null and is gathered the general way.
  if (w <= 0 || d.buffers.size() != 2 || !d.children.empty() || d.dictionary || !d.buffers[1]) return nullptr;
  auto out = Buffer::allocate(static_cast<int64_t>(w) * n);
  const uint8_t* src = d.buffers[1]->data() + d.offset * w;
  uint8_t* o = out->mutable_data();
  auto copy = [&]<int W>() {
    // No sign test here, unlike gather_fixed: the positions must be real rows, which take_rows has
    // checked.
    for (int64_t i = 0; i < n; ++i) std::memcpy(o + i * W, src + idx[i] * W, W);
  };
  if (runs != nullptr) {
    each([&](int64_t start, int64_t length) {
      // One copy per run. o itself moves forward, so it always points at the next free output
      // slot.
      std::memcpy(o, src + start * w, static_cast<size_t>(length * w));
      o += length * w;
    });
  } else if (w == 1) {
    copy.template operator()<1>();
  } else if (w == 2) {
    copy.template operator()<2>();
  } else if (w == 4) {
    copy.template operator()<4>();
  } else if (w == 8) {
    copy.template operator()<8>();
  } else if (w == 16) {
    copy.template operator()<16>();
  } else {
    for (int64_t i = 0; i < n; ++i) std::memcpy(o + i * w, src + idx[i] * w, static_cast<size_t>(w));
  }
  return ArrayData::make(d.type, n, {validity, out}, nulls);
}

}  // namespace

// Positions must be strictly increasing, so duplicates are refused, and as last starts at -1,
// negative positions are too. take_plain depends on this check to read without tests of its own.
RecordBatchPtr take_rows(const RecordBatch& batch, const std::vector<int64_t>& positions) {
  auto n = static_cast<int64_t>(positions.size());
  // Consecutive positions are merged: 3, 4, 5, 9 become the runs (3, length 3) and (9, length 1).
  // Columns are copied by runs only if these average at least 8 rows, so 64 positions qualify in 8
  // runs but not in 9.
  std::vector<Run> runs;
  int64_t last = -1;
  for (int64_t p : positions) {
    if (p <= last || p >= batch.num_rows()) {
      fail_invalid("take_rows needs increasing positions within the batch's {} rows", batch.num_rows());
    }
    if (p == last + 1 && !runs.empty()) {
      ++runs.back().length;
    } else {
      runs.push_back({p, 1});
    }
    last = p;
  }
  // Short runs are gathered row by row.
  bool by_runs = static_cast<int64_t>(runs.size()) * 8 <= n;
  ArrayVector cols;
  for (auto& c : batch.columns()) {
    ArrayDataPtr d;
    // Columns with a view or run-end layout anywhere inside skip the bulk copy and go straight to
    // gather.
    if (!has_view_layout(*c->type())) {
      d = take_plain(*c->data(), by_runs ? &runs : nullptr, positions.data(), n);
    }
    cols.push_back(d ? make_array(std::move(d)) : gather(*c, positions));
  }
  return RecordBatch::make_unchecked(batch.schema(), std::move(cols), n);
}

// A null index makes the row null in each column. The indices are read and checked again for each
// column, against that column's length.
RecordBatchPtr take_record_batch(const RecordBatch& batch, const Array& indices) {
  ArrayVector cols;
  for (auto& c : batch.columns()) cols.push_back(take(*c, indices));
  return RecordBatch::make_unchecked(batch.schema(), std::move(cols), indices.length());
}

// Returns the selected rows in increasing order. A null in the mask counts as not selected.
std::vector<int64_t> mask_positions(const BooleanArray& mask) {
  std::vector<int64_t> pos;
  const uint8_t* bits = mask.values_data();
  const uint8_t* valid = mask.null_bitmap_data();
  int64_t off = mask.offset();
  int64_t n = mask.length();
  pos.reserve(static_cast<size_t>(mask.true_count()));
  int64_t i = 0;
  // Aligned 64-bit words of selected rows, then the remaining bits one by one.
  if ((off & 7) == 0) {
    // A whole-byte offset is enough, as memcpy copes with unaligned addresses; bit k of the loaded
    // word is then mask row i + k.
    const uint8_t* vb = bits + (off >> 3);
    const uint8_t* vv = valid ? valid + (off >> 3) : nullptr;
    for (; i + 64 <= n; i += 64) {
      uint64_t w;
      std::memcpy(&w, vb + (i >> 3), 8);
      if (vv) {
        uint64_t m;
        std::memcpy(&m, vv + (i >> 3), 8);
        // Clears rows whose mask entry is null, whatever value bit lies beneath it.
        w &= m;
      }
      while (w) {
        // Takes the lowest set bit, then clears it, so the loop runs once per selected row: a word
        // of binary 1010 at i = 64 yields rows 65 and 67. The loop condition also matters because
        // counting trailing zeros of 0 is undefined.
        pos.push_back(i + __builtin_ctzll(w));
        w &= w - 1;
      }
    }
  }
  // Handles the last rows short of a full word, or the entire mask when its offset is not a
  // multiple of 8 and i is still 0.
  for (; i < n; ++i) {
    if (bit_util::get_bit(bits, off + i) && (valid == nullptr || bit_util::get_bit(valid, off + i))) pos.push_back(i);
  }
  return pos;
}

ArrayPtr filter(const Array& values, const BooleanArray& mask) {
  if (mask.length() != values.length()) {
    fail_invalid("Filter predicate of length {} is larger than target array of length {}", mask.length(),
                 values.length());
  }
  auto pos = mask_positions(mask);
  // A mask that selects everything needs no gathering, so the array comes back as a slice over its
  // full length.
  if (static_cast<int64_t>(pos.size()) == values.length()) return values.slice(0, values.length());
  return gather(values, pos);
}

RecordBatchPtr filter_record_batch(const RecordBatch& batch, const BooleanArray& mask) {
  if (mask.length() != batch.num_rows()) {
    fail_invalid("Filter predicate of length {} does not match batch of {} rows", mask.length(), batch.num_rows());
  }
  // The mask is scanned once and the positions serve all columns, so the columns end up with equal
  // lengths.
  auto pos = mask_positions(mask);
  ArrayVector cols;
  for (auto& c : batch.columns()) cols.push_back(gather(*c, pos));
  return RecordBatch::make_unchecked(batch.schema(), std::move(cols), static_cast<int64_t>(pos.size()));
}

// Types must match exactly; nothing is converted to a common type. Cheap cases are settled first:
// a single array, then dictionary arrays sharing one dictionary. The rest is appended through a
// builder whose space is reserved beforehand.
ArrayPtr concat(const ArrayVector& arrays) {
  if (arrays.empty()) fail_compute("concat requires input of at least one array");
  const auto& type = arrays[0]->type();
  for (auto& a : arrays) {
    if (!a->type()->equals(*type)) {
      fail_invalid("It is not possible to concatenate arrays of different data types ({}, {}).", type->to_string(),
                   a->type()->to_string());
    }
  }
  // The input array itself is returned here, not a copy.
  if (arrays.size() == 1) return arrays[0];
  if (has_view_layout(*type)) {
    ArrayVector plain;
    for (auto& a : arrays) plain.push_back(plain_layout(*a));
    // All inputs have the same type, so the first result tells for the rest. It is null when the
    // view sits deeper inside, and then the original arrays go on to the builder.
    if (plain[0]) return concat(plain);
  }
  if (type->id() == Type::Dictionary) {
    bool same = true;
    // Compares pointers, not contents: equal dictionaries held as separate objects take the
    // builder path. Under one shared dictionary the indices mean the same in each input and can be
    // joined as they are.
    for (auto& a : arrays) same = same && a->data()->dictionary == arrays[0]->data()->dictionary;
    if (same) {
      ArrayVector idx;
      for (auto& a : arrays) idx.push_back(a->as<DictionaryArray>().indices());
      // Copies the ArrayData header so that it can be relabelled as a dictionary array without
      // touching the joined index array.
      auto out = std::make_shared<ArrayData>(*concat(idx)->data());
      out->type = type;
      out->dictionary = arrays[0]->data()->dictionary;
      return make_array(std::move(out));
    }
  }
  int64_t total = 0;
  for (auto& a : arrays) total += a->length();
  auto b = make_builder(type);
  b->reserve(total);
  // The values spanned by the 32-bit offsets of every array.
  auto spanned = [&] {
    int64_t values = 0;
    for (auto& a : arrays) {
      const ArrayData& d = *a->data();
      // Passes over empty arrays before their offsets buffer is touched.
      if (d.length == 0) continue;
      const int32_t* off = d.buffers[1]->data_as<int32_t>() + d.offset;
      // Subtracting the first offset counts only what a slice covers: offsets running from 5 to 12
      // add 7, not 12.
      values += off[d.length] - off[0];
    }
    return values;
  };
  if (type->id() == Type::Utf8 || type->id() == Type::Binary) {
    // The value bytes too: growing by doubling copies and zeroes them again and again.
    static_cast<BaseBinaryBuilder<int32_t>&>(*b).reserve_data(spanned());
  }
  // The values of lists too (a column of vectors holds megabytes of them).
  if (auto* fixed = dynamic_cast<FixedSizeListBuilder*>(b.get())) {
    // Each row takes list_size child slots whether null or not, so the product is the full child
    // length.
    fixed->value_builder()->reserve(total * fixed->list_size());
  } else if (auto* list = dynamic_cast<ListBuilder*>(b.get()); list && type->id() == Type::List) {
    // spanned reads 32-bit offsets, so it may be called only for types that store them; the type
    // test limits this to List.
    list->value_builder()->reserve(spanned());
  }
  for (auto& a : arrays) b->append_range(*a, 0, a->length());
  return b->finish();
}

// The schema decides the number, order and types of columns. Each batch is checked for its column
// count first, so that the column lookups below stay in range.
RecordBatchPtr concat_batches(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches) {
  int64_t rows = 0;
  for (auto& b : batches) {
    if (b->num_columns() != schema->num_fields()) {
      fail_invalid("batches to concatenate have {} columns, schema has {}", b->num_columns(), schema->num_fields());
    }
    rows += b->num_rows();
  }
  ArrayVector cols;
  for (int c = 0; c < schema->num_fields(); ++c) {
    ArrayVector parts;
    for (auto& b : batches) {
      if (!b->column(c)->type()->equals(*schema->field(c)->type())) {
        fail_invalid("batches to concatenate have type {} for column '{}', schema has {}",
                     b->column(c)->type()->to_string(), schema->field(c)->name(),
                     schema->field(c)->type()->to_string());
      }
      parts.push_back(b->column(c));
    }
    // With no batches there is nothing for concat to work on, and it refuses an empty list, so the
    // column is made as an empty array of the schema's type.
    cols.push_back(parts.empty() ? make_empty_array(schema->field(c)->type()) : concat(parts));
  }
  return RecordBatch::make(schema, std::move(cols), rows);
}

}  // namespace arrow::compute
