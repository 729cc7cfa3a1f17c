#pragma once

// Hash tables of the grouping and join operators.
//
// Keys are several columns. When every key column is fixed-width and at most 64
// bits wide (integers, dates, times, timestamps, durations, decimals up to 18
// digits, Booleans, floats) a row's key is packed into one word per column plus a
// word of null bits, and keys compare as words. Other keys are hashed column by
// column and compared column by column against the stored rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/runtime/memory.h"

namespace engine::hashing {

// The word an integer key value packs into: sign- or zero-extended to 64 bits (the
// build and the probe sides of a join pack keys alike through it).
template <class T>
inline uint64_t integer_key_word(T v) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

// Raw access to one key column, for comparing rows of two columns of one type.
struct KeyView {
  enum class Kind : uint8_t { Null, Boolean, Fixed, Float32, Float64, Binary32, Binary64 };
  Kind kind = Kind::Null;
  int width = 0;  // Fixed: bytes per value
  const uint8_t* validity = nullptr;
  int64_t offset = 0;  // bit offset of row 0 in validity (and in Boolean values)
  const uint8_t* values = nullptr;
  const int32_t* offsets32 = nullptr;  // already adjusted to row 0
  const int64_t* offsets64 = nullptr;

  bool is_null(int64_t i) const {
    return kind == Kind::Null || (validity != nullptr && !arrow::bit_util::get_bit(validity, i + offset));
  }
};

// Whether the column's type has a KeyView of its own; other types are compared by
// their encoded row keys (see prepare_keys).
bool has_key_view(arrow::Type t);
KeyView key_view(const arrow::Array& a);
// Row i of a equals row j of b; nulls equal nulls; floats: -0.0 equals 0.0, NaN equals NaN.
bool rows_equal(const KeyView& a, int64_t i, const KeyView& b, int64_t j);

// Whether keys of these types pack into words.
bool packs_into_words(const std::vector<arrow::DataTypePtr>& types);

// Key columns as the tables compare them: dictionaries decoded, views made plain,
// types without a KeyView replaced by a binary column of their encoded row keys.
arrow::ArrayVector prepare_keys(const arrow::ArrayVector& keys);

// Arrays of a table's rows, slots or hashes: large ones come from the runtime's pool
// of kept blocks, so the next query's tables take no fresh pages.
template <class T>
using TableArray = rt::PooledVector<T>;
using Hashes = TableArray<uint64_t>;

// Packed keys of n rows: words_per_row() words each, the last one the null bits.
struct PackedKeys {
  size_t num_keys = 0;
  TableArray<uint64_t> words;
  size_t words_per_row() const { return num_keys + 1; }
  const uint64_t* row(size_t i) const { return words.data() + i * words_per_row(); }
};
void pack_keys(const arrow::ArrayVector& keys, PackedKeys& out);
// Whether keys of these types pack into words while their text values are at most
// 7 bytes long (the bytes and the length in one word).
bool packs_while_short(const std::vector<arrow::DataTypePtr>& types);
// pack_keys of such keys; false when a text value is longer. With `too_long` the
// rows holding a longer value are marked in it instead (their words incomplete).
bool pack_keys_if_short(const arrow::ArrayVector& keys, PackedKeys& out, std::vector<uint8_t>* too_long = nullptr);

// One hash per row: of packed keys, or of prepared key columns.
void hash_packed(const PackedKeys& keys, Hashes& hashes);
// pack_keys then hash_packed, in one pass over the rows where the key is one column
// without nulls (the column is read once).
void pack_and_hash(const arrow::ArrayVector& keys, PackedKeys& out, Hashes& hashes);
// The hashes pack_and_hash gives one key column without nulls of a type of one word
// a value, without its words.
void hash_single_column(const arrow::Array& key, Hashes& hashes);
void hash_columns(const arrow::ArrayVector& prepared, Hashes& hashes);

// Which rows have a null in some key column (empty when none has).
std::vector<uint8_t> null_rows(const arrow::ArrayVector& keys);

// Assigns group ids to key rows. Equal keys (nulls equal to nulls) get one id; ids
// count up from 0 in order of first appearance.
//
// Text and binary keys pack into words too while every value seen is at most 7
// bytes long (the bytes and the length in one word); the first longer value turns
// the table to the general key path. A single key column of one word a value
// (integers, dates, decimals up to 18 digits, floats) keeps its words in the slots
// themselves, NULL being a group of its own.
class GroupTable {
 public:
  explicit GroupTable(std::vector<arrow::DataTypePtr> key_types);
  // Group ids of the rows of `keys` (one array per key column), adding new groups.
  void intern(const arrow::ArrayVector& keys, std::vector<uint32_t>& group_ids);
  // Slots for `groups` groups before any is added, so that the table need not grow
  // while they come (each growth moves every slot into fresh memory). Does nothing
  // once the table holds groups.
  void reserve(size_t groups);
  // Drops every group but keeps the slots: a table filled again to the same size
  // does not grow again.
  void clear();
  // The number of slots (for tests: whether the table grew).
  size_t num_slots() const { return single_word_ ? word_slots_.size() : slots_.size(); }
  size_t num_groups() const { return num_groups_; }
  // Rows interned so far whose key equals the key of the row before them (found
  // without a look into the table).
  size_t repeated_rows() const { return repeated_rows_; }
  // The key columns of all groups, in id order.
  arrow::ArrayVector key_columns() const;
  // Bytes held by the table and the stored keys.
  size_t memory_size() const;
  // Called with the bytes of larger slots before the table allocates them, while the
  // old ones are still held: a reservation taken there refuses the growth before it
  // is made rather than after.
  void on_growth(std::function<void(size_t)> f) { before_growth_ = std::move(f); }

 private:
  struct Slot {
    uint32_t tag;    // high hash bits
    uint32_t group;  // group id + 1; 0: empty
  };
  void grow();
  // Puts every group into slots_ by group_hash_.
  void rehash(size_t num_slots);
  // Whether the text and binary key columns of a batch are of types that pack into
  // words (their lengths are checked as they are packed).
  bool strings_fit(const arrow::ArrayVector& keys) const;
  // From packed words to the general key path, for the groups so far.
  void unpack();
  // Takes slot pos for a new group of hash h (and, packed, key words `key`) and
  // returns its id (growing the slots).
  uint32_t add_group(size_t pos, uint64_t h, const uint64_t* key = nullptr);
  // Up to kLinearGroups groups a row's words are compared with each group's, without
  // hashing; returns the row at which the table outgrew that (n when it did not).
  static constexpr size_t kLinearGroups = 4;
  template <size_t W>
  size_t intern_few(size_t n, std::vector<uint32_t>& ids, std::vector<int64_t>& new_rows);
  // Rows start to n of the batch.
  template <size_t W>
  // With `hashed` the batch's rows are in hashes_; without, each row not equal to the
  // one before is hashed as it comes.
  void intern_packed(size_t start, size_t n, std::vector<uint32_t>& ids, std::vector<int64_t>& new_rows, bool hashed);
  void intern_general(const arrow::ArrayVector& prepared, std::vector<uint32_t>& ids, std::vector<int64_t>& new_rows);
  // The single-word path: slots of key word, group id + 1 (0: empty) and the high
  // bits of the key's hash, which place the slot when the table grows.
  struct WordSlot {
    uint64_t key;
    uint32_t group;
    uint32_t tag;
  };
  template <class T>
  void intern_words(const arrow::Array& keys, std::vector<uint32_t>& ids, std::vector<int64_t>& new_rows);
  void grow_words();
  // The next group id (fails past the most groups a table can number).
  uint32_t new_group_id();

  std::vector<arrow::DataTypePtr> types_;
  bool single_word_ = false;
  TableArray<WordSlot> word_slots_;
  uint32_t null_group_ = UINT32_MAX;  // the group of NULL keys on the single-word path
  bool packed_;
  std::vector<size_t> string_keys_;  // packed text and binary key columns
  size_t num_groups_ = 0;
  size_t repeated_rows_ = 0;
  TableArray<Slot> slots_;  // a group's home slot: the top bits of its hash
  size_t mask_ = 0;
  int shift_ = 0;  // 64 - log2(slots)
  TableArray<uint64_t> group_hash_;  // per group
  std::function<void(size_t)> before_growth_;
  void growing(size_t bytes) const {
    if (before_growth_) before_growth_(bytes);
  }
  // Packed keys: up to kMaxWordSlots slots, the words of the group in each slot
  // (words_per_row() a slot), read at the slot's own place so that a probe needs no
  // second lookup, and the words of the first few groups in id order, for the look
  // without hashing. A larger table (whose slots would hold the words twice over)
  // keeps every group's words in id order instead.
  static constexpr size_t kMaxWordSlots = size_t{1} << 20;
  // Tables of more slots than this fetch the slots of rows a little ahead.
  static constexpr size_t kPrefetchSlots = 2048;
  bool words_in_slots_ = true;
  TableArray<uint64_t> slot_words_;
  PackedKeys group_words_;
  // From words in the slots to words in id order.
  void words_by_group();
  PackedKeys batch_words_;
  Hashes hashes_;
  // General keys: where each group's key row is: chunk and row in it. The chunk
  // index kCurrentBatch means the batch being interned.
  static constexpr uint32_t kCurrentBatch = UINT32_MAX;
  TableArray<std::pair<uint32_t, uint32_t>> refs_;
  std::vector<std::vector<KeyView>> eq_views_;   // per chunk, per key column
  std::vector<arrow::ArrayVector> eq_chunks_;    // prepared key columns of new groups, per chunk
  // Key columns of the groups, a chunk per batch that added groups.
  std::vector<arrow::ArrayVector> out_chunks_;
  size_t chunk_bytes_ = 0;
};

}  // namespace engine::hashing
