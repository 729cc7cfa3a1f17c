#include "platform/engine/physical/join_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"
#include "platform/engine/common/error.h"

namespace engine::hashing {

namespace {

// How far ahead of the row being probed its bucket (or slot) is fetched, and how
// far ahead the first row of a bucket that may hold the key.
constexpr int64_t kBucketAhead = 32;
constexpr int64_t kRowAhead = 16;

// A hint to bring the cache line at p in. On x86-64 an instruction of its own: GCC
// 12 drops __builtin_prefetch from some inlined loops.
inline void prefetch(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// The filter bit of a hash in a bucket word: its five highest bits pick one of the
// upper 32 bits (the low bits pick the bucket).
inline uint64_t filter_bit(uint64_t h) { return uint64_t{1} << (32 + (h >> 59)); }

// Direct addressing is taken while the slots are at most this many per row (plus a
// few for small tables): 4 bytes a slot, against 8 to 16 bytes a row of buckets.
constexpr uint64_t kDirectSlotsPerRow = 8;
constexpr uint64_t kDirectSlack = 4096;

std::vector<arrow::DataTypePtr> types_of(const arrow::ArrayVector& keys) {
  std::vector<arrow::DataTypePtr> t;
  t.reserve(keys.size());
  for (const auto& k : keys) t.push_back(k->type());
  return t;
}

}  // namespace

JoinHashTable::JoinHashTable(const arrow::ArrayVector& keys, bool null_equals_null)
    : null_equals_null_(null_equals_null) {
  num_rows_ = keys.empty() ? 0 : keys[0]->length();
  if (num_rows_ >= static_cast<int64_t>(UINT32_MAX)) {
    throw_engine_error(EngineError::Kind::ResourcesExhausted,
                       fmt::format("hash join build side of {} rows is too large", num_rows_));
  }
  types_ = types_of(keys);
  packed_ = packs_into_words(types_);
  auto skip = null_equals_null_ ? std::vector<uint8_t>{} : null_rows(keys);
  auto n = static_cast<size_t>(num_rows_);
  next_.assign(n, 0);
  std::vector<uint64_t> hashes;
  if (packed_) {
    pack_keys(keys, words_);
    if (try_direct(skip)) return;
    hash_packed(words_, hashes);
  } else {
    prepared_ = prepare_keys(keys);
    for (const auto& a : prepared_) views_.push_back(key_view(*a));
    hash_columns(prepared_, hashes_);
  }
  const auto& h = packed_ ? hashes : hashes_;
  size_t buckets = std::bit_ceil(std::max<size_t>(16, n * 2));
  heads_.assign(buckets, 0);
  mask_ = buckets - 1;
  // Rows go in last to first so that each chain lists its rows in row order.
  for (size_t r = n; r-- > 0;) {
    if (!skip.empty() && skip[r]) continue;
    uint64_t& head = heads_[h[r] & mask_];
    next_[r] = static_cast<uint32_t>(head);
    head = (head & ~uint64_t{0xffffffff}) | filter_bit(h[r]) | (r + 1);
  }
}

bool JoinHashTable::try_direct(const std::vector<uint8_t>& skip) {
  if (types_.size() != 1 || null_equals_null_ || num_rows_ == 0) return false;
  const uint64_t* w = words_.words.data();  // two words a row: the key and its null bit
  auto n = static_cast<size_t>(num_rows_);
  bool any = false;
  int64_t lo = 0, hi = 0;
  size_t kept = 0;
  for (size_t r = 0; r < n; ++r) {
    if (!skip.empty() && skip[r]) continue;
    auto k = static_cast<int64_t>(w[2 * r]);
    if (!any || k < lo) lo = k;
    if (!any || k > hi) hi = k;
    any = true;
    ++kept;
  }
  if (!any) return false;
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (span >= kDirectSlotsPerRow * kept + kDirectSlack) return false;
  direct_ = true;
  min_ = static_cast<uint64_t>(lo);
  span_ = span;
  slots_.assign(static_cast<size_t>(span + 1), 0);
  for (size_t r = n; r-- > 0;) {
    if (!skip.empty() && skip[r]) continue;
    uint32_t& slot = slots_[static_cast<size_t>(w[2 * r] - min_)];
    next_[r] = slot;
    slot = static_cast<uint32_t>(r + 1);
  }
  return true;
}

void JoinHashTable::prepare_probe(const arrow::ArrayVector& keys0, Probe& p) const {
  arrow::ArrayVector keys = keys0;
  p.num_rows = keys.empty() ? 0 : keys[0]->length();
  if (packed_) {
    if (!packs_into_words(types_of(keys))) {
      for (size_t c = 0; c < keys.size(); ++c) keys[c] = arrow::compute::cast(*keys[c], types_[c]);
    }
    pack_keys(keys, p.words);
    if (!direct_) hash_packed(p.words, p.hashes);
  } else {
    for (size_t c = 0; c < keys.size(); ++c) {
      if (!keys[c]->type()->equals(*types_[c])) keys[c] = arrow::compute::cast(*keys[c], types_[c]);
    }
    p.prepared = prepare_keys(keys);
    p.views.clear();
    for (const auto& a : p.prepared) p.views.push_back(key_view(*a));
    hash_columns(p.prepared, p.hashes);
  }
  p.skip = null_equals_null_ ? std::vector<uint8_t>{} : null_rows(keys);
}

bool JoinHashTable::matches(const Probe& p, int64_t probe_row, uint32_t build_row) const {
  for (size_t c = 0; c < views_.size(); ++c) {
    if (!rows_equal(views_[c], build_row, p.views[c], probe_row)) return false;
  }
  return true;
}

// Walks the chain of each probe row from the cursor on. `start(i)` gives the first
// row + 1 of probe row i's chain (0: none) and fetches ahead; `equal(i, b)` whether
// build row b holds probe row i's key.
template <class Start, class Equal>
bool JoinHashTable::probe_chains(const Probe& p, Cursor& c, size_t limit, bool first_only,
                                 std::vector<int64_t>& build_rows, std::vector<int64_t>& probe_rows,
                                 const Start& start, const Equal& equal) const {
  const int64_t n = p.num_rows;
  const uint8_t* skip = p.skip.empty() ? nullptr : p.skip.data();
  const uint32_t* next = next_.data();
  while (c.row < n) {
    int64_t i = c.row;
    uint32_t r;
    if (c.next != 0) {
      r = c.next;
      c.next = 0;
    } else if (skip != nullptr && skip[i]) {
      ++c.row;
      continue;
    } else {
      r = start(i);
    }
    while (r != 0) {
      uint32_t b = r - 1;
      r = next[b];
      if (!equal(i, b)) continue;
      build_rows.push_back(b);
      probe_rows.push_back(i);
      if (first_only) break;
      if (build_rows.size() >= limit && r != 0) {
        c.next = r;  // resume in the middle of this row's chain
        return false;
      }
    }
    ++c.row;
    if (build_rows.size() >= limit) return c.row >= n;
  }
  return true;
}

bool JoinHashTable::probe(const Probe& p, Cursor& c, size_t limit, bool first_only, std::vector<int64_t>& build_rows,
                          std::vector<int64_t>& probe_rows) const {
  const int64_t n = p.num_rows;
  if (direct_) {
    // One key word a row (and its null word, the probe's nulls being skipped); a
    // slot's chain holds only rows of its key.
    const uint64_t* pw = p.words.words.data();
    const uint32_t* slots = slots_.data();
    auto start = [&](int64_t i) -> uint32_t {
      if (i + kBucketAhead < n) {
        uint64_t d = pw[2 * (i + kBucketAhead)] - min_;
        if (d <= span_) prefetch(slots + d);
      }
      uint64_t d = pw[2 * i] - min_;
      return d <= span_ ? slots[d] : 0;
    };
    return probe_chains(p, c, limit, first_only, build_rows, probe_rows, start, [](int64_t, uint32_t) { return true; });
  }
  const uint64_t* hs = p.hashes.data();
  const uint64_t* heads = heads_.data();
  auto fetch_ahead = [&](int64_t i, auto&& fetch_row) {
    if (i + kBucketAhead < n) prefetch(heads + (hs[i + kBucketAhead] & mask_));
    if (i + kRowAhead < n) {
      uint64_t h = hs[i + kRowAhead];
      uint64_t head = heads[h & mask_];
      if (head & filter_bit(h)) fetch_row(static_cast<uint32_t>(head) - 1);
    }
  };
  auto first = [&](int64_t i) -> uint32_t {
    uint64_t h = hs[i];
    uint64_t head = heads[h & mask_];
    return (head & filter_bit(h)) ? static_cast<uint32_t>(head) : 0;
  };
  if (packed_) {
    const size_t w = words_.words_per_row();
    const uint64_t* bw = words_.words.data();
    const uint64_t* pw = p.words.words.data();
    auto start = [&](int64_t i) {
      fetch_ahead(i, [&](uint32_t b) {
        prefetch(bw + b * w);
        prefetch(next_.data() + b);
      });
      return first(i);
    };
    if (w == 2) {
      auto equal = [&](int64_t i, uint32_t b) {
        auto pi = static_cast<size_t>(i);
        return bw[2 * b] == pw[2 * pi] && bw[2 * b + 1] == pw[2 * pi + 1];
      };
      return probe_chains(p, c, limit, first_only, build_rows, probe_rows, start, equal);
    }
    auto equal = [&](int64_t i, uint32_t b) {
      const uint64_t* x = bw + b * w;
      const uint64_t* y = pw + static_cast<size_t>(i) * w;
      for (size_t k = 0; k < w; ++k)
        if (x[k] != y[k]) return false;
      return true;
    };
    return probe_chains(p, c, limit, first_only, build_rows, probe_rows, start, equal);
  }
  auto start = [&](int64_t i) {
    fetch_ahead(i, [&](uint32_t b) {
      prefetch(hashes_.data() + b);
      prefetch(next_.data() + b);
    });
    return first(i);
  };
  auto equal = [&](int64_t i, uint32_t b) { return hashes_[b] == hs[i] && matches(p, i, b); };
  return probe_chains(p, c, limit, first_only, build_rows, probe_rows, start, equal);
}

size_t JoinHashTable::memory_size() const {
  size_t s = heads_.capacity() * 8 + slots_.capacity() * 4 + next_.capacity() * 4 + hashes_.capacity() * 8 +
             words_.words.capacity() * 8;
  for (const auto& a : prepared_) s += static_cast<size_t>(a->memory_size());
  return s;
}

}  // namespace engine::hashing
