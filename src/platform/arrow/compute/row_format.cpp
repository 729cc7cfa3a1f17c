/*
 * Turns rows of several columns into byte strings that compare as the rows do, and into 64-bit
 * hashes. convert_columns checks its input, expands dictionary columns, then goes row by row and
 * column by column, writing a marker byte and, for a valid cell, the bytes of encode_value, which
 * recurses for lists, maps and structs. Descending order comes from inverting the bytes once they
 * are written. hash_rows works column by column instead, folding each column into one running hash
 * per row, so the order of columns matters. Nested columns are hashed through their row bytes, and
 * both paths use interval_nanos, so intervals of equal length agree in each.
 */
#include "platform/arrow/compute/row_format.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <xxhash.h>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/display.h"
#include "platform/arrow/error.h"

namespace arrow::compute {

namespace {

// Writes the most significant byte first, because memcmp lets the first differing byte decide:
// 0x0102 goes out as 01 02 and sorts after 00 FF. U must be unsigned, so signed values have their
// sign bit flipped by the caller beforehand.
template <class U>
void put_be(std::string& out, U v) {
  for (int k = static_cast<int>(sizeof(U)) - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Order-preserving unsigned forms of values.
uint64_t float_key(double d) {
  // NaNs may differ in sign and payload bits; replacing them with a single one gives them one key,
  // which lands above positive infinity.
  if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
  uint64_t b = std::bit_cast<uint64_t>(d);
  // Negative values have all bits inverted, since their raw bits grow with magnitude; the others
  // only get the top bit set to sort above them. So -2.0 becomes 0x3FFFFFFFFFFFFFFF, -1.0 becomes
  // 0x400FFFFFFFFFFFFF and 1.0 becomes 0xBFF0000000000000, in that order.
  return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
}
// The same mapping in 32 bits; half floats are widened and go through it too.
uint32_t float_key(float f) {
  if (std::isnan(f)) f = std::numeric_limits<float>::quiet_NaN();
  uint32_t b = std::bit_cast<uint32_t>(f);
  return (b >> 31) ? ~b : (b | (uint32_t{1} << 31));
}

// For example "a" gives 61 00 00, "a" followed by a zero byte gives 61 00 FF 00 00, and "ab" gives
// 61 62 00 00, which sort in that order. An empty value is just 00 00. Without the escape, a zero
// byte inside a value could be taken for its end and bytes of the next column would be compared
// against it.
void encode_bytes(std::string& out, std::string_view v) {
  // 0x00 becomes 0x00 0xFF and the value ends with 0x00 0x00: prefix-free and
  // order-preserving.
  for (char c : v) {
    out.push_back(c);
    if (c == 0) out.push_back(static_cast<char>(0xFF));
  }
  out.push_back(0);
  out.push_back(0);
}

// Declared ahead because it and the nested helpers call each other. Row i must be valid: the null
// test and the marker byte are the caller's part.
void encode_value(const Array& a, int64_t i, bool nulls_first, std::string& out);

// Flipping the top bit moves the signed range onto the unsigned one in order: the minimum becomes
// 0, and 0 becomes 2^127. The high half has to go out first for the bytes to compare as one
// 128-bit number.
void put_int128(std::string& out, Int128 x) {
  auto v = static_cast<unsigned __int128>(x) ^ (static_cast<unsigned __int128>(1) << 127);
  put_be<uint64_t>(out, static_cast<uint64_t>(v >> 64));
  put_be<uint64_t>(out, static_cast<uint64_t>(v));
}

// A nested value: a null marker (as for columns) and, when valid, the encoding.
void encode_nested(const Array& a, int64_t i, bool nulls_first, std::string& out) {
  if (a.is_null(i)) {
    // 0 sorts below and 2 above the 1 that opens a valid value, so this byte alone places the
    // null. No value bytes follow it.
    out.push_back(nulls_first ? 0 : 2);
    return;
  }
  out.push_back(1);
  encode_value(a, i, nulls_first, out);
}

// List elements each follow a 0x02 byte and the list ends with 0x01, so a list
// sorts before its extensions and elements compare in order.
void encode_elements(const Array& values, int64_t off, int64_t len, bool nulls_first, std::string& out) {
  // off counts rows of the child array. An empty list is the single byte 01. Lists [7] and [7, 9]
  // agree through the first element, then 01 meets 02 and the shorter one sorts first.
  for (int64_t k = 0; k < len; ++k) {
    out.push_back(2);
    encode_nested(values, off + k, nulls_first, out);
  }
  out.push_back(1);
}

void encode_value(const Array& a, int64_t i, bool nulls_first, std::string& out) {
  switch (a.type_id()) {
    case Type::List:
    // A map is encoded as the list of its entries in stored order, so two maps holding the same
    // entries in another order get different bytes.
    case Type::Map: {
      auto& l = a.as<ListArray>();
      return encode_elements(*l.values(), l.value_offset(i), l.value_length(i), nulls_first, out);
    }
    case Type::LargeList: {
      auto& l = a.as<LargeListArray>();
      return encode_elements(*l.values(), l.value_offset(i), l.value_length(i), nulls_first, out);
    }
    case Type::FixedSizeList: {
      auto& l = a.as<FixedSizeListArray>();
      return encode_elements(*l.values(), l.value_offset(i), l.list_size(), nulls_first, out);
    }
    case Type::Struct: {
      auto& st = a.as<StructArray>();
      // The children are not sliced along with the struct, hence the added offset. No end byte is
      // needed, as each value of one struct type has the same number of members.
      for (auto& c : st.fields_unsliced()) encode_nested(*c, st.offset() + i, nulls_first, out);
      return;
    }
    case Type::Dictionary: {
      auto& d = a.as<DictionaryArray>();
      // Follows the index to the value, so equal values stored under different indices give equal
      // bytes. Top-level dictionary columns are cast before they get here; this serves those
      // inside nested types.
      return encode_value(*d.dictionary(), d.index(i), nulls_first, out);
    }
    case Type::Null:
      return;
    case Type::Boolean:
      out.push_back(a.as<BooleanArray>().value(i) ? 1 : 0);
      return;
    case Type::Int8:
      // Flipping the sign bit makes signed order unsigned order: -128 becomes 00, 0 becomes 80 and
      // 127 becomes FF. The wider signed types below do the same at their own width.
      return put_be<uint8_t>(out, static_cast<uint8_t>(a.as<Int8Array>().value(i)) ^ 0x80u);
    case Type::Int16:
      return put_be<uint16_t>(out, static_cast<uint16_t>(a.as<Int16Array>().value(i)) ^ 0x8000u);
    case Type::Int32:
    case Type::Date32:
    case Type::Time32:
    case Type::Decimal32:
      return put_be<uint32_t>(out, static_cast<uint32_t>(a.as<Int32Array>().value(i)) ^ 0x80000000u);
    case Type::Int64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
    case Type::Decimal64:
      return put_be<uint64_t>(out, static_cast<uint64_t>(a.as<Int64Array>().value(i)) ^ (uint64_t{1} << 63));
    case Type::UInt8:
      return put_be<uint8_t>(out, a.as<UInt8Array>().value(i));
    case Type::UInt16:
      return put_be<uint16_t>(out, a.as<UInt16Array>().value(i));
    case Type::UInt32:
      return put_be<uint32_t>(out, a.as<UInt32Array>().value(i));
    case Type::UInt64:
      return put_be<uint64_t>(out, a.as<UInt64Array>().value(i));
    case Type::Float16:
      return put_be<uint32_t>(out, float_key(half_to_float(a.as<Float16Array>().value(i))));
    case Type::Float32:
      return put_be<uint32_t>(out, float_key(a.as<Float32Array>().value(i)));
    case Type::Float64:
      return put_be<uint64_t>(out, float_key(a.as<Float64Array>().value(i)));
    case Type::Decimal128:
      return put_int128(out, a.as<Decimal128Array>().value(i));
    case Type::Interval:
      return put_int128(out, interval_nanos(a, i));
    case Type::Decimal256: {
      const uint8_t* p = a.as<Decimal256Array>().value_bytes(i);
      // The value is stored least significant byte first, so it is walked from byte 31 down, and
      // only that top byte has its sign bit flipped.
      for (int k = 31; k >= 0; --k) out.push_back(static_cast<char>(k == 31 ? p[k] ^ 0x80 : p[k]));
      return;
    }
    case Type::Utf8:
    case Type::Binary:
      return encode_bytes(out, a.as<StringArray>().value(i));
    case Type::LargeUtf8:
    case Type::LargeBinary:
      return encode_bytes(out, a.as<LargeStringArray>().value(i));
    case Type::Utf8View:
    case Type::BinaryView:
      return encode_bytes(out, a.as<BinaryViewArray>().value(i));
    case Type::FixedSizeBinary:
      // Values of one such column share a width, so neither escaping nor a terminator is needed to
      // keep them apart from what follows.
      out.append(a.as<FixedSizeBinaryArray>().value(i));
      return;
    default:
      fail_not_implemented("row format of {}", a.type()->to_string());
  }
}

}  // namespace

// Row i must be valid. The sum is kept in 128 bits because 64 would already overflow at 3559
// months of 30 days.
Int128 interval_nanos(const Array& a, int64_t i) {
  constexpr Int128 kDay = Int128{86400} * 1000000000;
  switch (a.type()->interval_unit()) {
    case IntervalUnit::YearMonth:
      return Int128{a.as<IntervalYearMonthArray>().value(i)} * 30 * kDay;
    case IntervalUnit::DayTime: {
      auto v = a.as<IntervalDayTimeArray>().value(i);
      return Int128{v.days} * kDay + Int128{v.milliseconds} * 1000000;
    }
    case IntervalUnit::MonthDayNano: {
      auto v = a.as<IntervalMonthDayNanoArray>().value(i);
      // The parts are added up before anything is compared, so 1 month and 2 days equals 32 days,
      // and negative parts offset positive ones.
      return (Int128{v.months} * 30 + v.days) * kDay + v.nanoseconds;
    }
  }
  return 0;
}

RowConverter::RowConverter(std::vector<SortField> fields) : fields_(std::move(fields)) {}

Rows RowConverter::convert_columns(const ArrayVector& columns) const {
  if (columns.size() != fields_.size()) {
    fail_invalid("row converter of {} columns given {}", fields_.size(), columns.size());
  }
  // The first column sets the row count that the others must match; with no columns the result has
  // zero rows.
  int64_t n = columns.empty() ? 0 : columns[0]->length();
  std::vector<ArrayPtr> plain;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c]->length() != n) fail_invalid("row converter columns differ in length");
    if (!columns[c]->type()->equals(*fields_[c].type)) {
      fail_invalid("row converter column {} has type {}, expected {}", c, columns[c]->type()->to_string(),
                   fields_[c].type->to_string());
    }
    plain.push_back(columns[c]->type_id() == Type::Dictionary ? cast(*columns[c], columns[c]->type()->value_type())
                                                              : columns[c]);
  }
  Rows rows;
  // One entry more than there are rows, because offsets_ starts out holding a 0 and each row
  // appends its end.
  rows.offsets_.reserve(static_cast<size_t>(n) + 1);
  for (int64_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < plain.size(); ++c) {
      const auto& opt = fields_[c].options;
      const Array& a = *plain[c];
      if (a.is_null(i)) {
        rows.data_.push_back(opt.nulls_first ? 0 : 2);
        continue;
      }
      rows.data_.push_back(1);
      // Taken after the marker byte, so the inversion below leaves the marker alone and null
      // placement stays independent of the sort direction.
      size_t start = rows.data_.size();
      // Nested null markers are inverted with the value in descending order, so
      // they are chosen to land where nulls_first says after the inversion.
      encode_value(a, i, opt.nulls_first != opt.descending, rows.data_);
      // With nulls_first and descending both set, a nested null is written as 2 and a valid member
      // as 1; inverted they become FD and FE, so the null still comes first.
      if (opt.descending) {
        for (size_t k = start; k < rows.data_.size(); ++k) rows.data_[k] = static_cast<char>(~rows.data_[k]);
      }
    }
    rows.offsets_.push_back(static_cast<int64_t>(rows.data_.size()));
  }
  return rows;
}

// ---- hashing

namespace {

// The old h enters through shifts as well as the xor, so folding in the same values in another
// order generally gives another result.
inline uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

inline uint64_t hash_u64(uint64_t v) { return mix_hash(v); }

inline uint64_t hash_double(double d) { return mix_hash(float_key_bits(d)); }

inline uint64_t hash_bytes(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

// Stands in for the value of a null cell, because the slot beneath a null may hold anything and
// must not affect the hash.
constexpr uint64_t kNullHash = 0x5bd1e9955bd1e995ULL;

// h needs at least a.length() entries. The loop without a null test per row is taken when the
// array has no nulls; both give the same hash for a valid row.
template <class T, class F>
void hash_primitive(const Array& a, std::vector<uint64_t>& h, F&& f) {
  const T* p = a.as<PrimitiveArray<T>>().raw_values();
  int64_t n = a.length();
  if (a.null_count() == 0) {
    for (int64_t i = 0; i < n; ++i) h[static_cast<size_t>(i)] = mix(h[static_cast<size_t>(i)], f(p[i]));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      h[static_cast<size_t>(i)] = mix(h[static_cast<size_t>(i)], a.is_null(i) ? kNullHash : f(p[i]));
    }
  }
}

void hash_column(const Array& a, std::vector<uint64_t>& h) {
  // The cast sign-extends, so a value hashes alike at each integer width: -1 as Int8 and as Int64
  // both become 2^64 - 1.
  auto as_u64 = [](auto v) { return hash_u64(static_cast<uint64_t>(v)); };
  switch (a.type_id()) {
    case Type::Int8:
      return hash_primitive<int8_t>(a, h, as_u64);
    case Type::Int16:
      return hash_primitive<int16_t>(a, h, as_u64);
    case Type::Int32:
    case Type::Date32:
    case Type::Time32:
    case Type::Decimal32:
      return hash_primitive<int32_t>(a, h, as_u64);
    case Type::Int64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
    case Type::Decimal64:
      return hash_primitive<int64_t>(a, h, as_u64);
    case Type::UInt8:
      return hash_primitive<uint8_t>(a, h, as_u64);
    case Type::UInt16:
      return hash_primitive<uint16_t>(a, h, as_u64);
    case Type::UInt32:
      return hash_primitive<uint32_t>(a, h, as_u64);
    case Type::UInt64:
      return hash_primitive<uint64_t>(a, h, as_u64);
    case Type::Float32:
      // Widening to double is exact, so 1.5 hashes the same in a Float32 and a Float64 column.
      return hash_primitive<float>(a, h, [](float v) { return hash_double(v); });
    case Type::Float64:
      return hash_primitive<double>(a, h, [](double v) { return hash_double(v); });
    case Type::Dictionary:
      return hash_column(*cast(a, a.type()->value_type()), h);
    case Type::List:
    case Type::LargeList:
    case Type::FixedSizeList:
    case Type::Struct:
    case Type::Map: {
      // Nested values by their row format: equal exactly when their elements are.
      auto rows = RowConverter({{a.type(), {}}}).convert_columns({make_array(a.data())});
      for (int64_t i = 0; i < a.length(); ++i)
        h[static_cast<size_t>(i)] = mix(h[static_cast<size_t>(i)], a.is_null(i) ? kNullHash : hash_bytes(rows.row(i)));
      return;
    }
    default:
      break;
  }
  for (int64_t i = 0; i < a.length(); ++i) {
    uint64_t v;
    if (a.is_null(i)) {
      v = kNullHash;
    } else {
      switch (a.type_id()) {
        case Type::Boolean:
          v = hash_u64(a.as<BooleanArray>().value(i) ? 1 : 2);
          break;
        case Type::Utf8:
        case Type::Binary:
          v = hash_bytes(a.as<StringArray>().value(i));
          break;
        case Type::LargeUtf8:
        case Type::LargeBinary:
          v = hash_bytes(a.as<LargeStringArray>().value(i));
          break;
        case Type::Utf8View:
        case Type::BinaryView:
          v = hash_bytes(a.as<BinaryViewArray>().value(i));
          break;
        case Type::FixedSizeBinary:
          v = hash_bytes(a.as<FixedSizeBinaryArray>().value(i));
          break;
        case Type::Decimal128:
        case Type::Interval: {
          Int128 x = a.type_id() == Type::Interval ? interval_nanos(a, i) : a.as<Decimal128Array>().value(i);
          // Both halves take part, so values that agree in their low 64 bits still get different
          // inputs to the hash.
          v = mix(hash_u64(static_cast<uint64_t>(x)), hash_u64(static_cast<uint64_t>(x >> 64)));
          break;
        }
        default:
          v = hash_bytes(format_value(a, i));  // other values by their display text
      }
    }
    h[static_cast<size_t>(i)] = mix(h[static_cast<size_t>(i)], v);
  }
}

}  // namespace

// Hashes can be compared only between calls that use the same seed and the same column order.
// Without columns the result is empty.
std::vector<uint64_t> hash_rows(const ArrayVector& columns, uint64_t seed) {
  int64_t n = columns.empty() ? 0 : columns[0]->length();
  std::vector<uint64_t> h(static_cast<size_t>(n), hash_u64(seed));
  for (auto& c : columns) {
    if (c->length() != n) fail_invalid("hash_rows columns differ in length");
    hash_column(*c, h);
  }
  return h;
}

}  // namespace arrow::compute
