#include "platform/engine/physical/hash_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/row_format.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/kernels.h"

namespace engine::hashing {

using arrow::Array;
using arrow::Type;

namespace {

using arrow::compute::float_key_bits;
using arrow::compute::mix_hash;

// The word a key value packs into: integers sign- or zero-extended, floats as
// their key bits.
template <class T>
inline uint64_t key_word(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return float_key_bits(static_cast<double>(v));
  } else {
    return integer_key_word(v);
  }
}

template <class T>
void pack_column(const Array& a, size_t col, size_t w, uint64_t* out) {
  const T* v = a.as<arrow::PrimitiveArray<T>>().raw_values();
  int64_t n = a.length();
  for (int64_t i = 0; i < n; ++i) {
    uint64_t word = key_word(v[i]);
    out[static_cast<size_t>(i) * w + col] = word;
  }
  if (a.null_count() > 0) {
    for (int64_t i = 0; i < n; ++i) {
      if (a.is_null(i)) {
        out[static_cast<size_t>(i) * w + col] = 0;
        out[static_cast<size_t>(i) * w + w - 1] |= uint64_t{1} << col;
      }
    }
  }
}

// Text of at most 7 bytes as one word: the bytes from the low end, the length in the
// top byte, so that two words are equal exactly when the values are. False, with the
// rows before it packed, at the first value longer than 7 bytes.
template <class O>
bool pack_short_strings(const O* offsets, const uint8_t* data, const Array& a, size_t col, size_t w, uint64_t* out,
                        uint8_t* too_long) {
  int64_t n = a.length();
  bool nulls = a.null_count() > 0;
  // Values that start at least 8 bytes before the end of the data are read as a
  // whole word and masked to their length.
  O end = n > 0 ? offsets[n] : 0;
  for (int64_t i = 0; i < n; ++i) {
    auto row = static_cast<size_t>(i);
    if (nulls && a.is_null(i)) {
      out[row * w + w - 1] |= uint64_t{1} << col;
      continue;
    }
    auto len = static_cast<size_t>(offsets[i + 1] - offsets[i]);
    if (len > 7) {
      if (too_long == nullptr) return false;
      too_long[row] = 1;
      continue;
    }
    uint64_t word = 0;
    if (offsets[i] + 8 <= end) {
      std::memcpy(&word, data + offsets[i], 8);
      word &= len == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * len);
    } else if (len > 0) {
      std::memcpy(&word, data + offsets[i], len);
    }
    out[row * w + col] = word | (static_cast<uint64_t>(len) << 56);
  }
  return true;
}

bool short_string_type(Type t) {
  return t == Type::Utf8 || t == Type::Binary || t == Type::LargeUtf8 || t == Type::LargeBinary;
}

// Key types stored as one integer or float each: they pack into a word per key.
template <class T>
constexpr bool packs_as_word = std::is_arithmetic_v<T> && !std::is_same_v<T, arrow::Int128>;

bool packable(Type t) {
  return t == Type::Boolean || kernels::visit_fixed(t, []<class T>() { return packs_as_word<T>; });
}

// Encoded row keys of one column as a binary column (nulls stay null).
arrow::ArrayPtr encoded_column(const Array& a) {
  std::vector<std::string> keys;
  kernels::encode_row_keys({arrow::make_array(a.data())}, {}, keys);
  arrow::BinaryBuilder b;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.is_null(i)) {
      b.append_null();
    } else {
      b.append(keys[static_cast<size_t>(i)]);
    }
  }
  return b.finish();
}

arrow::ArrayPtr prepare_key(const arrow::ArrayPtr& a) {
  switch (a->type_id()) {
    case Type::Dictionary:
      return prepare_key(arrow::compute::cast(*a, a->type()->value_type()));
    case Type::Utf8View:
      return arrow::compute::cast(*a, arrow::utf8());
    case Type::BinaryView:
      return arrow::compute::cast(*a, arrow::binary());
    default:
      break;
  }
  if (has_key_view(a->type_id())) return a;
  return encoded_column(*a);
}

}  // namespace

bool has_key_view(Type t) {
  switch (t) {
    case Type::Null:
    case Type::Boolean:
    case Type::Utf8:
    case Type::Binary:
    case Type::LargeUtf8:
    case Type::LargeBinary:
    case Type::FixedSizeBinary:
    case Type::Float16:
    case Type::Decimal128:
    case Type::Decimal256:
      return true;
    default:
      return packable(t);
  }
}

KeyView key_view(const Array& a) {
  KeyView v;
  v.validity = a.null_bitmap_data();
  v.offset = a.offset();
  const auto& d = *a.data();
  auto buf = [&](size_t i) -> const uint8_t* { return d.buffers.size() > i && d.buffers[i] ? d.buffers[i]->data() : nullptr; };
  switch (a.type_id()) {
    case Type::Null:
      v.kind = KeyView::Kind::Null;
      break;
    case Type::Boolean:
      v.kind = KeyView::Kind::Boolean;
      v.values = buf(1);
      break;
    case Type::Float32:
      v.kind = KeyView::Kind::Float32;
      v.values = buf(1) ? buf(1) + a.offset() * 4 : nullptr;
      break;
    case Type::Float64:
      v.kind = KeyView::Kind::Float64;
      v.values = buf(1) ? buf(1) + a.offset() * 8 : nullptr;
      break;
    case Type::Utf8:
    case Type::Binary:
      v.kind = KeyView::Kind::Binary32;
      v.offsets32 = a.as<arrow::StringArray>().raw_value_offsets();
      v.values = a.as<arrow::StringArray>().value_data();
      break;
    case Type::LargeUtf8:
    case Type::LargeBinary:
      v.kind = KeyView::Kind::Binary64;
      v.offsets64 = a.as<arrow::LargeStringArray>().raw_value_offsets();
      v.values = a.as<arrow::LargeStringArray>().value_data();
      break;
    case Type::FixedSizeBinary:
      v.kind = KeyView::Kind::Fixed;
      v.width = a.as<arrow::FixedSizeBinaryArray>().byte_width();
      v.values = a.as<arrow::FixedSizeBinaryArray>().raw_values();
      break;
    default:
      if (!has_key_view(a.type_id())) internal_err("no key view of type {}", a.type()->to_string());
      v.kind = KeyView::Kind::Fixed;
      v.width = a.type()->byte_size();
      v.values = buf(1) ? buf(1) + a.offset() * v.width : nullptr;
  }
  return v;
}

bool rows_equal(const KeyView& a, int64_t i, const KeyView& b, int64_t j) {
  bool an = a.is_null(i), bn = b.is_null(j);
  if (an || bn) return an == bn;
  switch (a.kind) {
    case KeyView::Kind::Null:
      return true;
    case KeyView::Kind::Boolean:
      return arrow::bit_util::get_bit(a.values, i + a.offset) == arrow::bit_util::get_bit(b.values, j + b.offset);
    case KeyView::Kind::Fixed: {
      auto w = static_cast<size_t>(a.width);
      switch (w) {
        case 4: {
          uint32_t x, y;
          std::memcpy(&x, a.values + static_cast<size_t>(i) * 4, 4);
          std::memcpy(&y, b.values + static_cast<size_t>(j) * 4, 4);
          return x == y;
        }
        case 8: {
          uint64_t x, y;
          std::memcpy(&x, a.values + static_cast<size_t>(i) * 8, 8);
          std::memcpy(&y, b.values + static_cast<size_t>(j) * 8, 8);
          return x == y;
        }
        default:
          return std::memcmp(a.values + static_cast<size_t>(i) * w, b.values + static_cast<size_t>(j) * w, w) == 0;
      }
    }
    case KeyView::Kind::Float32: {
      float x, y;
      std::memcpy(&x, a.values + static_cast<size_t>(i) * 4, 4);
      std::memcpy(&y, b.values + static_cast<size_t>(j) * 4, 4);
      return float_key_bits(x) == float_key_bits(y);
    }
    case KeyView::Kind::Float64: {
      double x, y;
      std::memcpy(&x, a.values + static_cast<size_t>(i) * 8, 8);
      std::memcpy(&y, b.values + static_cast<size_t>(j) * 8, 8);
      return float_key_bits(x) == float_key_bits(y);
    }
    case KeyView::Kind::Binary32: {
      auto la = a.offsets32[i + 1] - a.offsets32[i], lb = b.offsets32[j + 1] - b.offsets32[j];
      return la == lb && std::memcmp(a.values + a.offsets32[i], b.values + b.offsets32[j], static_cast<size_t>(la)) == 0;
    }
    case KeyView::Kind::Binary64: {
      auto la = a.offsets64[i + 1] - a.offsets64[i], lb = b.offsets64[j + 1] - b.offsets64[j];
      return la == lb && std::memcmp(a.values + a.offsets64[i], b.values + b.offsets64[j], static_cast<size_t>(la)) == 0;
    }
  }
  return false;
}

bool packs_into_words(const std::vector<arrow::DataTypePtr>& types) {
  if (types.empty() || types.size() > 16) return false;
  for (const auto& t : types)
    if (!packable(t->id())) return false;
  return true;
}

arrow::ArrayVector prepare_keys(const arrow::ArrayVector& keys) {
  arrow::ArrayVector out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(prepare_key(k));
  return out;
}

namespace {

// The hash of a key of one word and its null word: one multiply of the word with
// its halves folded together, the product's high bits folded onto its low ones, so
// that both ends of the hash (the join's buckets take the low bits, the group
// tables' slots the high ones) depend on every bit of the key.
inline uint64_t hash_one_word(uint64_t word, uint64_t nulls) {
  uint64_t k = word ^ (nulls << 63);
  uint64_t x = (k ^ (k >> 32)) * 0x9e3779b97f4a7c15ULL;
  return x ^ (x >> 29);
}

// The hash of one row of w packed words: each word times an odd constant of its own,
// summed (products of one row independent of each other), then mixed once.
inline uint64_t hash_words(const uint64_t* p, size_t w) {
  if (w == 2) return hash_one_word(p[0], p[1]);
  static constexpr uint64_t kFactors[] = {
      0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL, 0xd6e8feb86659fd93ULL,
      0xff51afd7ed558ccdULL, 0xc4ceb9fe1a85ec53ULL, 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL};
  uint64_t h = 0x2545f4914f6cdd1dULL;
  for (size_t k = 0; k < w; ++k) h += (p[k] ^ (p[k] >> 31)) * kFactors[k % 8] + (k >> 3);
  return mix_hash(h);
}

// Words of a column of one word a value without nulls, with their null words (0)
// and, when `hashes` is given, their hashes.
template <class T>
void pack_single(const Array& a, uint64_t* out, uint64_t* hashes) {
  const T* v = a.as<arrow::PrimitiveArray<T>>().raw_values();
  auto n = static_cast<size_t>(a.length());
  for (size_t i = 0; i < n; ++i) {
    uint64_t word = key_word(v[i]);
    out[2 * i] = word;
    out[2 * i + 1] = 0;
    if (hashes != nullptr) hashes[i] = hash_one_word(word, 0);
  }
}

// pack_keys of one column without nulls of a type of one word a value, hashing the
// rows too when `hashes` is given; false for other keys.
bool pack_single_column(const arrow::ArrayVector& keys, PackedKeys& out, Hashes* hashes) {
  if (keys.size() != 1 || keys[0]->null_count() != 0 || keys[0]->type_id() == Type::Boolean) return false;
  const Array& a = *keys[0];
  if (!packable(a.type_id())) return false;
  out.num_keys = 1;
  auto n = static_cast<size_t>(a.length());
  out.words.resize(2 * n);
  if (hashes) hashes->resize(n);
  kernels::visit_fixed(a.type_id(), [&]<class T>() {
    if constexpr (packs_as_word<T>) pack_single<T>(a, out.words.data(), hashes ? hashes->data() : nullptr);
  });
  return true;
}

}  // namespace

bool packs_while_short(const std::vector<arrow::DataTypePtr>& types) {
  if (types.empty() || types.size() > 16) return false;
  for (const auto& t : types)
    if (!packable(t->id()) && !short_string_type(t->id())) return false;
  return true;
}

bool pack_keys_if_short(const arrow::ArrayVector& keys, PackedKeys& out, std::vector<uint8_t>* too_long) {
  if (pack_single_column(keys, out, nullptr)) return true;
  uint8_t* long_rows = nullptr;
  if (too_long) {
    too_long->assign(keys.empty() ? 0 : static_cast<size_t>(keys[0]->length()), 0);
    long_rows = too_long->data();
  }
  out.num_keys = keys.size();
  size_t w = out.words_per_row();
  size_t n = keys.empty() ? 0 : static_cast<size_t>(keys[0]->length());
  out.words.assign(n * w, 0);
  uint64_t* p = out.words.data();
  for (size_t c = 0; c < keys.size(); ++c) {
    const Array& a = *keys[c];
    switch (a.type_id()) {
      case Type::Boolean: {
        const auto& b = a.as<arrow::BooleanArray>();
        for (size_t i = 0; i < n; ++i) {
          auto r = static_cast<int64_t>(i);
          if (b.is_null(r)) {
            p[i * w + w - 1] |= uint64_t{1} << c;
          } else {
            p[i * w + c] = b.value(r) ? 1 : 0;
          }
        }
        break;
      }
      case Type::Utf8:
      case Type::Binary:
        if (!pack_short_strings(a.as<arrow::StringArray>().raw_value_offsets(), a.as<arrow::StringArray>().value_data(),
                                a, c, w, p, long_rows))
          return false;
        break;
      case Type::LargeUtf8:
      case Type::LargeBinary:
        if (!pack_short_strings(a.as<arrow::LargeStringArray>().raw_value_offsets(),
                                a.as<arrow::LargeStringArray>().value_data(), a, c, w, p, long_rows))
          return false;
        break;
      default:
        kernels::visit_fixed(a.type_id(), [&]<class T>() {
          if constexpr (packs_as_word<T>) {
            pack_column<T>(a, c, w, p);
          } else {
            internal_err("key of type {} does not pack into words", a.type()->to_string());
          }
        });
    }
  }
  return true;
}

void pack_keys(const arrow::ArrayVector& keys, PackedKeys& out) {
  if (!pack_keys_if_short(keys, out)) internal_err("a text key longer than 7 bytes does not pack into a word");
}

void hash_packed(const PackedKeys& keys, Hashes& hashes) {
  size_t w = keys.words_per_row();
  size_t n = keys.words.size() / w;
  hashes.resize(n);
  const uint64_t* p = keys.words.data();
  // The common widths with the word count known to the compiler (the loop over a
  // row's words unrolled).
  auto rows_of = [&]<size_t W>() {
    for (size_t i = 0; i < n; ++i) hashes[i] = hash_words(p + W * i, W);
  };
  switch (w) {
    case 2: return rows_of.template operator()<2>();
    case 3: return rows_of.template operator()<3>();
    case 4: return rows_of.template operator()<4>();
    default: break;
  }
  for (size_t i = 0; i < n; ++i) hashes[i] = hash_words(p + i * w, w);
}

void hash_single_column(const arrow::Array& key, Hashes& hashes) {
  if (key.null_count() != 0 || key.type_id() == Type::Boolean || !packable(key.type_id())) {
    internal_err("hash_single_column of a {} key with {} nulls", key.type()->to_string(), key.null_count());
  }
  const auto n = static_cast<size_t>(key.length());
  hashes.resize(n);
  kernels::visit_fixed(key.type_id(), [&]<class T>() {
    if constexpr (packs_as_word<T>) {
      const T* v = key.as<arrow::PrimitiveArray<T>>().raw_values();
      for (size_t i = 0; i < n; ++i) hashes[i] = hash_one_word(key_word(v[i]), 0);
    }
  });
}

void pack_and_hash(const arrow::ArrayVector& keys, PackedKeys& out, Hashes& hashes) {
  if (pack_single_column(keys, out, &hashes)) return;
  pack_keys(keys, out);
  hash_packed(out, hashes);
}

void hash_columns(const arrow::ArrayVector& prepared, Hashes& hashes) {
  auto raw = arrow::compute::hash_rows(prepared);
  hashes.resize(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) hashes[i] = mix_hash(raw[i]);
}

std::vector<uint8_t> null_rows(const arrow::ArrayVector& keys) {
  std::vector<uint8_t> out;
  for (const auto& k : keys) {
    if (k->null_count() == 0) continue;
    if (out.empty()) out.assign(static_cast<size_t>(k->length()), 0);
    for (int64_t i = 0; i < k->length(); ++i)
      if (k->is_null(i)) out[static_cast<size_t>(i)] = 1;
  }
  return out;
}

// ---- GroupTable ----------------------------------------------------------------

GroupTable::GroupTable(std::vector<arrow::DataTypePtr> key_types)
    : types_(std::move(key_types)), packed_(packs_into_words(types_)) {
  if (!packed_ && !types_.empty() && types_.size() <= 16) {
    bool words = true;
    std::vector<size_t> strings;
    for (size_t c = 0; c < types_.size(); ++c) {
      if (short_string_type(types_[c]->id())) {
        strings.push_back(c);
      } else if (!packs_into_words({types_[c]})) {
        words = false;
      }
    }
    if (words) {
      packed_ = true;
      string_keys_ = std::move(strings);
    }
  }
  slots_.assign(256, Slot{0, 0});
  mask_ = slots_.size() - 1;
  shift_ = 64 - 8;
  group_words_.num_keys = types_.size();
  single_word_ = types_.size() == 1 && types_[0]->id() != Type::Boolean && packable(types_[0]->id());
  if (single_word_) word_slots_.assign(slots_.size(), WordSlot{0, 0, 0});
  if (packed_ && !single_word_) slot_words_.assign(slots_.size() * group_words_.words_per_row(), 0);
}

void GroupTable::reserve(size_t groups) {
  if (num_groups_ > 0 || null_group_ != UINT32_MAX) return;
  // A table grows past half full: twice the groups, in a power of two.
  size_t now = num_slots();
  // Input rows can count a group once per partial partition and flush, so the
  // table is sized for at most 4 Mi groups up front; past that it grows as it fills.
  constexpr size_t kMaxReservedGroups = size_t{1} << 22;
  size_t want = std::bit_ceil(std::max<size_t>(now, std::min(groups, kMaxReservedGroups) * 2));
  if (want <= now) return;
  if (want > kMaxWordSlots && words_in_slots_) {
    words_in_slots_ = false;
    slot_words_ = TableArray<uint64_t>{};
  }
  const size_t words = packed_ && !single_word_ && words_in_slots_ ? types_.size() + 1 : 0;
  growing(want * (single_word_ ? sizeof(WordSlot) : sizeof(Slot) + 8 * words));
  if (single_word_) {
    word_slots_.assign(want, WordSlot{0, 0, 0});
  } else {
    slots_.assign(want, Slot{0, 0});
    if (words != 0) slot_words_.assign(want * words, 0);
  }
  mask_ = want - 1;
  shift_ = 64 - std::countr_zero(want);
}

void GroupTable::clear() {
  if (single_word_) {
    std::fill(word_slots_.begin(), word_slots_.end(), WordSlot{0, 0, 0});
  } else {
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
  }
  null_group_ = UINT32_MAX;
  num_groups_ = 0;
  repeated_rows_ = 0;
  group_hash_.clear();
  group_words_.words.clear();
  refs_.clear();
  eq_views_.clear();
  eq_chunks_.clear();
  out_chunks_.clear();
  chunk_bytes_ = 0;
}

void GroupTable::rehash(size_t num_slots) {
  TableArray<Slot> slots(num_slots, Slot{0, 0});
  size_t mask = num_slots - 1;
  int shift = 64 - std::countr_zero(num_slots);
  if (packed_ && words_in_slots_) {
    // The key words move with their slots.
    const size_t w = group_words_.words_per_row();
    TableArray<uint64_t> words(num_slots * w, 0);
    for (size_t at = 0; at < slots_.size(); ++at) {
      const Slot old = slots_[at];
      if (old.group == 0) continue;
      size_t pos = group_hash_[old.group - 1] >> shift;
      while (slots[pos].group != 0) pos = (pos + 1) & mask;
      slots[pos] = old;
      std::copy_n(slot_words_.data() + at * w, w, words.data() + pos * w);
    }
    slots_ = std::move(slots);
    slot_words_ = std::move(words);
    mask_ = mask;
    shift_ = shift;
    return;
  }
  for (size_t g = 0; g < num_groups_; ++g) {
    uint64_t h = group_hash_[g];
    size_t pos = h >> shift;
    while (slots[pos].group != 0) pos = (pos + 1) & mask;
    slots[pos] = Slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(g + 1)};
  }
  slots_ = std::move(slots);
  mask_ = mask;
  shift_ = shift;
}

void GroupTable::words_by_group() {
  const size_t w = group_words_.words_per_row();
  group_words_.words.resize(num_groups_ * w);
  for (size_t at = 0; at < slots_.size(); ++at) {
    const Slot s = slots_[at];
    if (s.group != 0) std::copy_n(slot_words_.data() + at * w, w, group_words_.words.data() + (s.group - 1) * w);
  }
  slot_words_ = TableArray<uint64_t>{};
  words_in_slots_ = false;
}

void GroupTable::grow() {
  // Large tables grow four times over: fewer rounds of moving slots into fresh memory.
  // Not those whose slots carry their groups' key words: those words cost as much
  // again for every empty slot, and a quarter-full table of many groups would hold
  // several times their keys' bytes. Past kMaxWordSlots the words move into group
  // order.
  const bool slot_words = packed_ && words_in_slots_;
  size_t num_slots = slots_.size() * (!slot_words && slots_.size() >= (size_t{1} << 16) ? 4 : 2);
  if (slot_words && num_slots > kMaxWordSlots) words_by_group();
  const size_t w = packed_ && words_in_slots_ ? group_words_.words_per_row() : 0;
  growing(num_slots * (sizeof(Slot) + 8 * w));
  int bits = std::countr_zero(num_slots);
  if (bits > 32) {
    rehash(num_slots);
    return;
  }
  // A slot's position is the top bits of its hash, which its tag holds: the slots
  // move in order, each to twice its position or just after, without reading the
  // groups' hashes.
  TableArray<Slot> slots(num_slots, Slot{0, 0});
  TableArray<uint64_t> words(num_slots * w, 0);
  size_t mask = num_slots - 1;
  int tag_shift = 32 - bits;
  for (size_t at = 0; at < slots_.size(); ++at) {
    const Slot old = slots_[at];
    if (old.group == 0) continue;
    size_t pos = bits == 0 ? 0 : old.tag >> tag_shift;
    while (slots[pos].group != 0) pos = (pos + 1) & mask;
    slots[pos] = old;
    if (w != 0) std::copy_n(slot_words_.data() + at * w, w, words.data() + pos * w);
  }
  slots_ = std::move(slots);
  slot_words_ = std::move(words);
  mask_ = mask;
  shift_ = 64 - bits;
}

bool GroupTable::strings_fit(const arrow::ArrayVector& keys) const {
  for (size_t c : string_keys_)
    if (!short_string_type(keys[c]->type_id())) return false;
  return true;
}

void GroupTable::unpack() {
  packed_ = false;
  string_keys_.clear();
  slot_words_ = TableArray<uint64_t>{};
  group_words_ = PackedKeys{};
  batch_words_ = PackedKeys{};
  // The key columns of the groups, chunk by chunk in id order, are the rows the
  // general path compares with.
  refs_.assign(num_groups_, {0, 0});
  size_t g = 0;
  for (const auto& chunk : out_chunks_) {
    auto prepared = prepare_keys(chunk);
    Hashes hashes;
    hash_columns(prepared, hashes);
    auto index = static_cast<uint32_t>(eq_chunks_.size());
    for (size_t r = 0; r < hashes.size(); ++r, ++g) {
      group_hash_[g] = hashes[r];
      refs_[g] = {index, static_cast<uint32_t>(r)};
    }
    std::vector<KeyView> views;
    for (size_t c = 0; c < prepared.size(); ++c) {
      if (prepared[c] != chunk[c]) chunk_bytes_ += static_cast<size_t>(prepared[c]->memory_size());
      views.push_back(key_view(*prepared[c]));
    }
    eq_chunks_.push_back(std::move(prepared));
    eq_views_.push_back(std::move(views));
  }
  if (g != num_groups_) internal_err("group table holds {} key rows for {} groups", g, num_groups_);
  rehash(slots_.size());
}

uint32_t GroupTable::add_group(size_t pos, uint64_t h, const uint64_t* key) {
  uint32_t g = new_group_id();
  slots_[pos] = Slot{static_cast<uint32_t>(h >> 32), g + 1};
  if (key != nullptr) {
    const size_t w = group_words_.words_per_row();
    if (words_in_slots_) std::copy_n(key, w, slot_words_.data() + pos * w);
    if (!words_in_slots_ || g < kLinearGroups) group_words_.words.insert(group_words_.words.end(), key, key + w);
  }
  group_hash_.push_back(h);
  if (num_groups_ * 2 > slots_.size()) grow();
  return g;
}

namespace {

// Two rows of w packed words (W of them when W is not 0) are equal.
template <size_t W>
inline bool words_equal(const uint64_t* a, const uint64_t* b, size_t w) {
  if constexpr (W != 0) {
    bool eq = true;
    for (size_t k = 0; k < W; ++k) eq = eq && a[k] == b[k];
    return eq;
  } else {
    return std::memcmp(a, b, w * 8) == 0;
  }
}

}  // namespace

template <size_t W>
size_t GroupTable::intern_few(size_t n, std::vector<uint32_t>& ids, std::vector<int64_t>& new_rows) {
  size_t w = W ? W : batch_words_.words_per_row();
  const uint64_t* rows = batch_words_.words.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* key = rows + i * w;
    if (i > 0 && words_equal<W>(key - w, key, w)) {
      ids[i] = ids[i - 1];
      ++repeated_rows_;
      continue;
    }
    size_t g = 0;
    while (g < num_groups_ && !words_equal<W>(group_words_.words.data() + g * w, key, w)) ++g;
    if (g < num_groups_) {
      ids[i] = static_cast<uint32_t>(g);
      continue;
    }
    if (num_groups_ >= kLinearGroups) return i;
    uint64_t h = hash_words(key, w);
    size_t pos = h >> shift_;
    while (slots_[pos].group != 0) pos = (pos + 1) & mask_;
    new_rows.push_back(static_cast<int64_t>(i));
    ids[i] = add_group(pos, h, key);
  }
  return n;
}

template <size_t W>
void GroupTable::intern_packed(size_t start, size_t n, std::vector<uint32_t>& ids, std::vector<int64_t>& new_rows,
                               bool hashed) {
  size_t w = W ? W : batch_words_.words_per_row();
  const uint64_t* rows = batch_words_.words.data();
  constexpr size_t kAhead = 16;
  // The id of the row before, and the rows that repeated it, kept out of memory.
  uint32_t last = start > 0 ? ids[start - 1] : 0;
  size_t repeated = 0;
  for (size_t i = start; i < n; ++i) {
    // Slots in the first cache levels need no look ahead (the table may grow in the loop).
    if (hashed && slots_.size() > kPrefetchSlots && i + kAhead < n) {
      const size_t ahead = hashes_[i + kAhead] >> shift_;
      __builtin_prefetch(&slots_[ahead]);
      if (words_in_slots_) __builtin_prefetch(slot_words_.data() + ahead * w);
    }
    const uint64_t* key = rows + i * w;
    // Rows of one group often come together (input ordered or clustered by the keys).
    if (i > 0) {
      const uint64_t* prev = key - w;
      bool same;
      if constexpr (W != 0) {
        same = true;
        for (size_t k = 0; k < W; ++k) same = same && prev[k] == key[k];
      } else {
        same = std::memcmp(prev, key, w * 8) == 0;
      }
      if (same) {
        ids[i] = last;
        ++repeated;
        continue;
      }
    }
    uint64_t h = hashed ? hashes_[i] : hash_words(key, w);
    auto tag = static_cast<uint32_t>(h >> 32);
    size_t pos = h >> shift_;
    while (true) {
      Slot s = slots_[pos];
      if (s.group == 0) {
        new_rows.push_back(static_cast<int64_t>(i));
        ids[i] = last = add_group(pos, h, key);
        break;
      }
      if (s.tag == tag) {
        const uint64_t* other = words_in_slots_ ? slot_words_.data() + pos * w
                                                : group_words_.words.data() + static_cast<size_t>(s.group - 1) * w;
        bool eq;
        if constexpr (W != 0) {
          eq = true;
          for (size_t k = 0; k < W; ++k) eq = eq && other[k] == key[k];
        } else {
          eq = std::memcmp(other, key, w * 8) == 0;
        }
        if (eq) {
          ids[i] = last = s.group - 1;
          break;
        }
      }
      pos = (pos + 1) & mask_;
    }
  }
  repeated_rows_ += repeated;
}

void GroupTable::intern_general(const arrow::ArrayVector& prepared, std::vector<uint32_t>& ids,
                                std::vector<int64_t>& new_rows) {
  std::vector<KeyView> views;
  for (const auto& a : prepared) views.push_back(key_view(*a));
  size_t ncols = views.size();
  size_t n = ids.size();
  for (size_t i = 0; i < n; ++i) {
    uint64_t h = hashes_[i];
    auto tag = static_cast<uint32_t>(h >> 32);
    auto row = static_cast<int64_t>(i);
    size_t pos = h >> shift_;
    while (true) {
      Slot s = slots_[pos];
      if (s.group == 0) {
        refs_.emplace_back(kCurrentBatch, static_cast<uint32_t>(i));
        new_rows.push_back(row);
        ids[i] = add_group(pos, h);
        break;
      }
      uint32_t g = s.group - 1;
      if (s.tag == tag && group_hash_[g] == h) {
        auto [chunk, at] = refs_[g];
        const auto& other = chunk == kCurrentBatch ? views : eq_views_[chunk];
        bool eq = true;
        for (size_t c = 0; c < ncols && eq; ++c) eq = rows_equal(other[c], at, views[c], row);
        if (eq) {
          ids[i] = g;
          break;
        }
      }
      pos = (pos + 1) & mask_;
    }
  }
}

template <class T>
void GroupTable::intern_words(const Array& a, std::vector<uint32_t>& ids, std::vector<int64_t>& new_rows) {
  const T* v = a.as<arrow::PrimitiveArray<T>>().raw_values();
  size_t n = ids.size();
  auto word = [v](size_t i) { return key_word(v[i]); };
  // Slots in the first cache levels need no look ahead, nor the rows' hashes before
  // they are looked up (those repeating the row before never are).
  const bool hashed = word_slots_.size() > kPrefetchSlots;
  if (hashed) {
    hashes_.resize(n);
    for (size_t i = 0; i < n; ++i) hashes_[i] = hash_one_word(word(i), 0);
  }
  bool nulls = a.null_count() > 0;
  constexpr size_t kAhead = 16;
  bool have_prev = false;
  uint64_t prev = 0;
  bool ahead = hashed;
  for (size_t i = 0; i < n; ++i) {
    if (ahead && i + kAhead < n) __builtin_prefetch(&word_slots_[hashes_[i + kAhead] >> shift_]);
    if (nulls && a.is_null(static_cast<int64_t>(i))) {
      if (null_group_ == UINT32_MAX) {
        null_group_ = new_group_id();
        new_rows.push_back(static_cast<int64_t>(i));
      }
      ids[i] = null_group_;
      have_prev = false;
      continue;
    }
    uint64_t k = word(i);
    // Rows of one group often come together (input ordered or clustered by the key).
    if (have_prev && k == prev) {
      ids[i] = ids[i - 1];
      ++repeated_rows_;
      continue;
    }
    prev = k;
    have_prev = true;
    size_t pos = (hashed ? hashes_[i] : hash_one_word(k, 0)) >> shift_;
    while (true) {
      WordSlot& s = word_slots_[pos];
      if (s.group == 0) {
        uint32_t g = new_group_id();
        s = WordSlot{k, g + 1, 0};
        new_rows.push_back(static_cast<int64_t>(i));
        ids[i] = g;
        if (num_groups_ * 2 > word_slots_.size()) {
          grow_words();
          ahead = hashed && word_slots_.size() > kPrefetchSlots;
        }
        break;
      }
      if (s.key == k) {
        ids[i] = s.group - 1;
        break;
      }
      pos = (pos + 1) & mask_;
    }
  }
}

void GroupTable::grow_words() {
  size_t num_slots = word_slots_.size() * (word_slots_.size() >= (size_t{1} << 16) ? 4 : 2);
  growing(num_slots * sizeof(WordSlot));
  TableArray<WordSlot> slots(num_slots, WordSlot{0, 0, 0});
  size_t mask = num_slots - 1;
  int shift = 64 - std::countr_zero(num_slots);
  // A slot's position is the top bits of its key's hash: the slots move in order.
  for (const WordSlot& old : word_slots_) {
    if (old.group == 0) continue;
    size_t pos = hash_one_word(old.key, 0) >> shift;
    while (slots[pos].group != 0) pos = (pos + 1) & mask;
    slots[pos] = old;
  }
  word_slots_ = std::move(slots);
  mask_ = mask;
  shift_ = shift;
}

uint32_t GroupTable::new_group_id() {
  if (num_groups_ >= UINT32_MAX - 1) throw_engine_error(EngineError::Kind::ResourcesExhausted, "too many groups");
  return static_cast<uint32_t>(num_groups_++);
}

void GroupTable::intern(const arrow::ArrayVector& keys, std::vector<uint32_t>& group_ids) {
  size_t n = keys.empty() ? 0 : static_cast<size_t>(keys[0]->length());
  group_ids.resize(n);
  if (n == 0) return;
  std::vector<int64_t> new_rows;
  size_t first_new = num_groups_;
  arrow::ArrayVector prepared;
  // Text keys in words: each value's length is checked as it is packed; the first
  // longer one turns the table to the general path.
  if (packed_ && !string_keys_.empty() && (!strings_fit(keys) || !pack_keys_if_short(keys, batch_words_))) unpack();
  if (single_word_) {
    arrow::ArrayPtr k = keys[0];
    if (k->type_id() != types_[0]->id()) k = arrow::compute::cast(*k, types_[0]);
    kernels::visit_fixed(k->type_id(), [&]<class T>() {
      if constexpr (packs_as_word<T>) {
        intern_words<T>(*k, group_ids, new_rows);
      } else {
        internal_err("key of type {} is not one word", k->type()->to_string());
      }
    });
  } else if (packed_) {
    if (string_keys_.empty()) pack_keys(keys, batch_words_);  // else packed above
    size_t start = 0;
    if (num_groups_ <= kLinearGroups) {
      switch (batch_words_.words_per_row()) {
        case 2:
          start = intern_few<2>(n, group_ids, new_rows);
          break;
        case 3:
          start = intern_few<3>(n, group_ids, new_rows);
          break;
        case 4:
          start = intern_few<4>(n, group_ids, new_rows);
          break;
        default:
          start = intern_few<0>(n, group_ids, new_rows);
      }
    }
    if (start < n) {
      // A large table's slots are fetched ahead of use by the rows' hashes; a small
      // one's rows are hashed only where they differ from the row before (input
      // ordered by the keys repeats most of its rows).
      const bool hashed = slots_.size() > kPrefetchSlots;
      if (hashed) hash_packed(batch_words_, hashes_);
      switch (batch_words_.words_per_row()) {
        case 2:
          intern_packed<2>(start, n, group_ids, new_rows, hashed);
          break;
        case 3:
          intern_packed<3>(start, n, group_ids, new_rows, hashed);
          break;
        case 4:
          intern_packed<4>(start, n, group_ids, new_rows, hashed);
          break;
        default:
          intern_packed<0>(start, n, group_ids, new_rows, hashed);
      }
    }
  } else {
    prepared = prepare_keys(keys);
    hash_columns(prepared, hashes_);
    intern_general(prepared, group_ids, new_rows);
  }
  if (new_rows.empty()) return;
  arrow::ArrayVector out;
  for (const auto& k : keys) out.push_back(arrow::compute::take_positions(*k, new_rows));
  for (const auto& a : out) chunk_bytes_ += static_cast<size_t>(a->memory_size());
  if (!packed_) {
    arrow::ArrayVector eq;
    std::vector<KeyView> views;
    for (size_t c = 0; c < keys.size(); ++c) {
      eq.push_back(prepared[c] == keys[c] ? out[c] : arrow::compute::take_positions(*prepared[c], new_rows));
      if (prepared[c] != keys[c]) chunk_bytes_ += static_cast<size_t>(eq.back()->memory_size());
      views.push_back(key_view(*eq.back()));
    }
    auto chunk = static_cast<uint32_t>(eq_chunks_.size());
    for (size_t g = first_new; g < num_groups_; ++g) refs_[g] = {chunk, static_cast<uint32_t>(g - first_new)};
    eq_chunks_.push_back(std::move(eq));
    eq_views_.push_back(std::move(views));
  }
  out_chunks_.push_back(std::move(out));
}

arrow::ArrayVector GroupTable::key_columns() const {
  arrow::ArrayVector cols;
  for (size_t c = 0; c < types_.size(); ++c) {
    if (out_chunks_.empty()) {
      cols.push_back(arrow::make_empty_array(types_[c]));
    } else if (out_chunks_.size() == 1) {
      cols.push_back(out_chunks_[0][c]);
    } else {
      arrow::ArrayVector parts;
      for (const auto& ch : out_chunks_) parts.push_back(ch[c]);
      cols.push_back(arrow::compute::concat(parts));
    }
  }
  return cols;
}

size_t GroupTable::memory_size() const {
  return slots_.capacity() * sizeof(Slot) + word_slots_.capacity() * sizeof(WordSlot) + group_hash_.capacity() * 8 +
         slot_words_.capacity() * 8 + group_words_.words.capacity() * 8 +
         batch_words_.words.capacity() * 8 + hashes_.capacity() * 8 + refs_.capacity() * 8 + chunk_bytes_;
}

}  // namespace engine::hashing
