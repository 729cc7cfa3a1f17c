#pragma once

// The build side of a hash join: key rows in chains of row numbers, found by key.
//
// Two layouts. A single key column of integers (or dates, decimals up to 18
// digits ...) whose values span at most a few times as many values as there are
// rows is addressed directly: the chain of key k starts at slot k - min, holds only
// rows of that key, and a probe neither hashes nor compares keys. Other keys are
// hashed into buckets; a bucket holds its first row and a 32-bit filter with one
// bit per row of its chain, chosen by high bits of the row's hash, so most probes
// of keys absent from the table end at the bucket. A probe first passes once over
// its batch for the rows whose bucket (or slot) may hold their key, then walks
// only their chains; tables larger than the cache are fetched ahead of use, so
// their cache misses overlap.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/engine/physical/hash_table.h"

namespace engine::hashing {

// Runs fn(0) .. fn(n - 1), maybe on several threads, and returns once all have
// run (rethrowing a failure of one of them).
using ParallelFor = std::function<void(size_t n, const std::function<void(size_t)>& fn)>;

class JoinHashTable {
 public:
  // keys: key columns of all build rows. Rows with a null key are left out unless
  // null_equals_null. With `parallel`, a large build packs and hashes its keys by
  // row ranges and fills its chains by ranges of buckets (or slots), each range on
  // a thread of its own; the table is the same as one built on one thread.
  JoinHashTable(const arrow::ArrayVector& keys, bool null_equals_null, const ParallelFor& parallel = {});
  // The same of key columns in chunks (one ArrayVector per chunk of rows, the
  // rows numbered through the chunks in order).
  JoinHashTable(const std::vector<arrow::ArrayVector>& chunks, bool null_equals_null, const ParallelFor& parallel = {});
  JoinHashTable(JoinHashTable&&) = default;

  // Probe-side keys of one batch, prepared once.
  struct Probe {
    arrow::ArrayVector prepared;
    std::vector<KeyView> views;
    PackedKeys words;
    Hashes hashes;  // hashed layout only
    // Hashed, one integer key column without nulls: the column, whose values are
    // compared as they are (words is left empty).
    arrow::ArrayPtr key;
    std::vector<uint8_t> skip;     // rows with null keys that match nothing
    int64_t num_rows = 0;
    // The rows whose bucket (or slot) may hold their key, and the first build
    // row + 1 of its chain.
    std::vector<uint32_t> rows, firsts;
  };
  void prepare_probe(const arrow::ArrayVector& keys, Probe& p) const;

  // Where a probe left off: the candidate probe row and the next build row of its
  // chain (0: start the row's chain).
  struct Cursor {
    int64_t row = 0;
    uint32_t next = 0;
  };
  // Appends matching (build row, probe row) pairs from the cursor on, stopping after
  // at least `limit` pairs or at the end of the batch. first_only: one match per
  // probe row is enough. Returns whether the batch is done.
  bool probe(const Probe& p, Cursor& c, size_t limit, bool first_only, std::vector<int64_t>& build_rows,
             std::vector<int64_t>& probe_rows) const;

  int64_t num_rows() const { return num_rows_; }
  size_t memory_size() const;
  // Whether keys are addressed directly rather than hashed.
  bool direct() const { return direct_; }

 private:
  void find_candidates(Probe& p) const;
  bool find_direct_candidates(const arrow::Array& key, Probe& p) const;
  template <class Equal, class Fetch>
  bool probe_chains(const Probe& p, Cursor& c, size_t limit, bool first_only, std::vector<int64_t>& build_rows,
                    std::vector<int64_t>& probe_rows, const Equal& equal, const Fetch& fetch) const;
  bool matches(const Probe& p, int64_t probe_row, uint32_t build_row) const;
  // Direct addressing when the keys' span [lo, hi] over `kept` rows is small enough.
  bool try_direct(int64_t lo, int64_t hi, size_t kept);
  // Puts the rows not skipped into their chains, in row order: push(r) puts row r
  // in front of its chain, part_of(r) says which of `parts` ranges of buckets (or
  // slots) it goes to; each part is filled by one run of `parallel`. The rows are
  // counted and sorted by part in ranges [range_start[q], range_start[q + 1]).
  template <class PartOf, class Push>
  void fill_chains(const std::vector<uint8_t>& skip, const std::vector<size_t>& range_start, size_t parts,
                   const PartOf& part_of, const Push& push, const ParallelFor& parallel);

  bool packed_ = false;
  bool short_text_ = false;  // packed: text keys of at most 7 bytes
  bool direct_ = false;
  bool null_equals_null_;
  int64_t num_rows_ = 0;
  std::vector<arrow::DataTypePtr> types_;
  arrow::ArrayVector prepared_;
  std::vector<KeyView> views_;
  PackedKeys words_;
  Hashes hashes_;  // hashed layout with keys that do not pack
  // Hashed: per bucket, (first row + 1) | filter bits << 32. Direct: per key value
  // from min_, first row + 1 (0: none).
  TableArray<uint64_t> heads_;
  TableArray<uint32_t> slots_;
  TableArray<uint32_t> next_;  // per row: next row of the chain + 1
  uint64_t mask_ = 0;
  uint64_t min_ = 0, span_ = 0;  // direct: smallest key word, largest minus smallest
};

}  // namespace engine::hashing
