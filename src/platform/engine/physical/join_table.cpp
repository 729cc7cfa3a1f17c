#include "platform/engine/physical/join_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/selection.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/kernels.h"

namespace engine::hashing {

namespace {

// How far ahead of the row being probed its bucket (or slot) is fetched, and how
// far ahead the first row of a bucket that may hold the key.
constexpr int64_t kBucketAhead = 32;
constexpr int64_t kRowAhead = 16;
// Tables (buckets, slots, chains) of at most this many bytes are not fetched ahead:
// they stay in cache.
constexpr size_t kCachedTableBytes = size_t{256} << 10;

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

// Whether keys are one column of integers without nulls (read as they are, not
// packed).
bool integer_key(const arrow::ArrayVector& keys) {
  if (keys.size() != 1 || keys[0]->null_count() != 0 || keys[0]->type_id() == arrow::Type::Boolean) return false;
  return kernels::visit_fixed(keys[0]->type_id(), []<class T>() { return std::is_integral_v<T> && !std::is_same_v<T, bool>; });
}

std::vector<arrow::DataTypePtr> types_of(const arrow::ArrayVector& keys) {
  std::vector<arrow::DataTypePtr> t;
  t.reserve(keys.size());
  for (const auto& k : keys) t.push_back(k->type());
  return t;
}

}  // namespace

namespace {

// Builds of fewer rows than this a range run on the calling thread; larger ones are
// cut into ranges of about this many rows (at most kMaxRanges ranges).
constexpr size_t kRowsPerRange = 32768;
constexpr size_t kMaxRanges = 64;
// Rows hashed at a time while a table is filled on one thread.
constexpr size_t kHashBlock = 4096;

// Rows [begin, begin + length of keys) of the build side.
struct Piece {
  arrow::ArrayVector keys;
  size_t begin = 0;
};

arrow::ArrayVector slice_all(const arrow::ArrayVector& cols, size_t begin, size_t length) {
  arrow::ArrayVector out;
  out.reserve(cols.size());
  for (const auto& c : cols) out.push_back(c->slice(static_cast<int64_t>(begin), static_cast<int64_t>(length)));
  return out;
}

void run_all(const ParallelFor& parallel, size_t n, const std::function<void(size_t)>& fn) {
  if (parallel && n > 1) {
    parallel(n, fn);
    return;
  }
  for (size_t i = 0; i < n; ++i) fn(i);
}

}  // namespace

JoinHashTable::JoinHashTable(const arrow::ArrayVector& keys, bool null_equals_null, const ParallelFor& parallel)
    : JoinHashTable(std::vector<arrow::ArrayVector>{keys}, null_equals_null, parallel) {}

JoinHashTable::JoinHashTable(const std::vector<arrow::ArrayVector>& chunks0, bool null_equals_null,
                             const ParallelFor& parallel)
    : null_equals_null_(null_equals_null) {
  if (chunks0.empty() || chunks0[0].empty()) internal_err("a join table without key columns");
  std::vector<arrow::ArrayVector> chunks;
  for (const auto& c : chunks0)
    if (c[0]->length() > 0) chunks.push_back(c);
  if (chunks.empty()) chunks.push_back(chunks0[0]);
  size_t n = 0;
  for (const auto& c : chunks) n += static_cast<size_t>(c[0]->length());
  num_rows_ = static_cast<int64_t>(n);
  if (num_rows_ >= static_cast<int64_t>(UINT32_MAX)) {
    throw_engine_error(EngineError::Kind::ResourcesExhausted,
                       fmt::format("hash join build side of {} rows is too large", num_rows_));
  }
  types_ = types_of(chunks[0]);
  packed_ = packs_into_words(types_);
  if (!packed_ && packs_while_short(types_)) {
    // Text keys all short enough to pack compare as words (a probe key longer than
    // any of them matches nothing).
    PackedKeys tmp;
    short_text_ = std::all_of(chunks.begin(), chunks.end(),
                              [&](const arrow::ArrayVector& c) { return pack_keys_if_short(c, tmp); });
    packed_ = short_text_;
  }
  if (!packed_ && chunks.size() > 1) {
    // Keys compared column by column live in one array per column.
    arrow::ArrayVector whole;
    for (size_t k = 0; k < types_.size(); ++k) {
      arrow::ArrayVector parts;
      for (const auto& c : chunks) parts.push_back(c[k]);
      whole.push_back(arrow::compute::concat(parts));
    }
    chunks = {std::move(whole)};
  }
  // Pieces of at most about kRowsPerRange rows (chunks as they are when a build runs
  // on one thread), dealt to ranges of consecutive pieces of about equal rows.
  std::vector<Piece> pieces;
  for (size_t at = 0; const auto& c : chunks) {
    auto len = static_cast<size_t>(c[0]->length());
    if (!parallel || len <= 2 * kRowsPerRange) {
      pieces.push_back({c, at});
    } else {
      for (size_t b = 0; b < len; b += kRowsPerRange) pieces.push_back({slice_all(c, b, std::min(kRowsPerRange, len - b)), at + b});
    }
    at += len;
  }
  size_t ranges = parallel ? std::clamp<size_t>(n / kRowsPerRange, 1, kMaxRanges) : 1;
  ranges = std::min(ranges, pieces.size());
  std::vector<size_t> first_piece(ranges + 1, pieces.size());
  first_piece[0] = 0;
  for (size_t r = 1, p = 0; r < ranges; ++r) {
    size_t target = n * r / ranges;
    while (p < pieces.size() && pieces[p].begin < target) ++p;
    first_piece[r] = p;
  }
  std::vector<size_t> range_start(ranges + 1, n);
  for (size_t r = 0; r < ranges; ++r) range_start[r] = first_piece[r] < pieces.size() ? pieces[first_piece[r]].begin : n;
  next_.assign(n, 0);

  // Rows with a null key, marked by their pieces.
  std::vector<uint8_t> skip;
  if (!null_equals_null_) {
    bool any = false;
    for (const auto& c : chunks)
      for (const auto& a : c) any = any || a->null_count() > 0 || a->type_id() == arrow::Type::Null;
    if (any) skip.assign(n, 0);
  }
  auto mark_nulls = [&](const Piece& pc) {
    if (skip.empty()) return;
    auto sk = null_rows(pc.keys);
    if (!sk.empty()) std::copy(sk.begin(), sk.end(), skip.begin() + static_cast<std::ptrdiff_t>(pc.begin));
  };
  auto piece_rows = [](const Piece& pc) { return static_cast<size_t>(pc.keys[0]->length()); };

  // Keys packed (or prepared) and hashed piece by piece; for a single packed key
  // each range's smallest and largest key first, the hashes only when the keys are
  // not addressed directly.
  bool may_direct = packed_ && !short_text_ && types_.size() == 1 && !null_equals_null_;
  struct Span {
    int64_t lo = 0, hi = 0;
    size_t kept = 0;
  };
  std::vector<Span> spans(ranges);
  Hashes hashes;  // packed: one a row
  if (packed_) {
    const size_t w = types_.size() + 1;
    words_.num_keys = types_.size();
    if (pieces.size() == 1) {
      pack_keys(pieces[0].keys, words_);
      mark_nulls(pieces[0]);
    } else {
      words_.words.resize(n * w);
    }
    if (!may_direct && ranges > 1) hashes.resize(n);
    run_all(parallel, ranges, [&](size_t r) {
      PackedKeys tmp;
      Hashes h;
      Span& sp = spans[r];
      for (size_t p = first_piece[r]; p < first_piece[r + 1]; ++p) {
        const auto& pc = pieces[p];
        const uint64_t* words = words_.words.data() + pc.begin * w;
        if (pieces.size() > 1) {
          mark_nulls(pc);
          pack_keys(pc.keys, tmp);
          if (!tmp.words.empty()) std::memcpy(words_.words.data() + pc.begin * w, tmp.words.data(), tmp.words.size() * 8);
          words = tmp.words.data();
        }
        if (!may_direct) {
          // On one thread the rows are hashed as they go into the table.
          if (ranges > 1) {
            hash_packed(tmp, h);
            std::copy(h.begin(), h.end(), hashes.begin() + static_cast<std::ptrdiff_t>(pc.begin));
          }
          continue;
        }
        const uint8_t* sk = skip.empty() ? nullptr : skip.data() + pc.begin;
        for (size_t i = 0, len = piece_rows(pc); i < len; ++i) {
          if (sk != nullptr && sk[i]) continue;
          auto k = static_cast<int64_t>(words[2 * i]);
          if (sp.kept == 0 || k < sp.lo) sp.lo = k;
          if (sp.kept == 0 || k > sp.hi) sp.hi = k;
          ++sp.kept;
        }
      }
    });
  } else {
    prepared_ = prepare_keys(chunks[0]);
    for (const auto& a : prepared_) views_.push_back(key_view(*a));
    if (pieces.size() == 1) {
      mark_nulls(pieces[0]);
      hash_columns(prepared_, hashes_);
    } else {
      hashes_.resize(n);
      run_all(parallel, ranges, [&](size_t r) {
        Hashes h;
        for (size_t p = first_piece[r]; p < first_piece[r + 1]; ++p) {
          const auto& pc = pieces[p];
          mark_nulls(pc);
          hash_columns(slice_all(prepared_, pc.begin, piece_rows(pc)), h);
          std::copy(h.begin(), h.end(), hashes_.begin() + static_cast<std::ptrdiff_t>(pc.begin));
        }
      });
    }
  }
  pieces.clear();

  size_t parts = ranges > 1 ? std::bit_ceil(ranges) : 1;
  if (may_direct) {
    Span all;
    for (const auto& sp : spans) {
      if (sp.kept == 0) continue;
      if (all.kept == 0 || sp.lo < all.lo) all.lo = sp.lo;
      if (all.kept == 0 || sp.hi > all.hi) all.hi = sp.hi;
      all.kept += sp.kept;
    }
    if (try_direct(all.lo, all.hi, all.kept)) {
      const uint64_t* wd = words_.words.data();
      uint64_t per_part = span_ / parts + 1;
      fill_chains(
          skip, range_start, parts, [&](size_t r) { return static_cast<size_t>((wd[2 * r] - min_) / per_part); },
          [&](size_t r) {
            uint32_t& slot = slots_[static_cast<size_t>(wd[2 * r] - min_)];
            next_[r] = slot;
            slot = static_cast<uint32_t>(r + 1);
          },
          parallel);
      return;
    }
    // Hashed after all: the packed words, a range of rows at a time.
    if (ranges > 1) hashes.resize(n);
    if (ranges > 1) run_all(parallel, ranges, [&](size_t r) {
      PackedKeys tmp;
      tmp.num_keys = 1;
      Hashes h;
      for (size_t b = range_start[r]; b < range_start[r + 1]; b += kRowsPerRange) {
        size_t e = std::min(range_start[r + 1], b + kRowsPerRange);
        tmp.words.assign(words_.words.begin() + static_cast<std::ptrdiff_t>(2 * b),
                         words_.words.begin() + static_cast<std::ptrdiff_t>(2 * e));
        hash_packed(tmp, h);
        std::copy(h.begin(), h.end(), hashes.begin() + static_cast<std::ptrdiff_t>(b));
      }
    });
  }
  // About one bucket a row: the chains' filter bits keep most probes of absent
  // keys at the bucket, and a smaller table stays in cache.
  size_t buckets = std::bit_ceil(std::max<size_t>(16, n));
  heads_.assign(buckets, 0);
  mask_ = buckets - 1;
  auto push_hashed = [&](size_t r, uint64_t hr) {
    uint64_t& head = heads_[hr & mask_];
    next_[r] = static_cast<uint32_t>(head);
    head = (head & ~uint64_t{0xffffffff}) | filter_bit(hr) | (r + 1);
  };
  if (packed_ && ranges == 1) {
    // Rows go in last to first so that each chain lists its rows in row order,
    // hashed a block at a time rather than all before.
    const size_t w = types_.size() + 1;
    PackedKeys block;
    block.num_keys = types_.size();
    Hashes bh;
    for (size_t e = n; e > 0;) {
      size_t b = e > kHashBlock ? e - kHashBlock : 0;
      block.words.assign(words_.words.begin() + static_cast<std::ptrdiff_t>(b * w),
                         words_.words.begin() + static_cast<std::ptrdiff_t>(e * w));
      hash_packed(block, bh);
      for (size_t r = e; r-- > b;)
        if (skip.empty() || skip[r] == 0) push_hashed(r, bh[r - b]);
      e = b;
    }
    return;
  }
  const auto& h = packed_ ? hashes : hashes_;
  parts = std::min(parts, buckets);
  const int shift = std::countr_zero(buckets) - std::countr_zero(parts);
  fill_chains(
      skip, range_start, parts, [&](size_t r) { return static_cast<size_t>((h[r] & mask_) >> shift); },
      [&](size_t r) { push_hashed(r, h[r]); }, parallel);
}

template <class PartOf, class Push>
void JoinHashTable::fill_chains(const std::vector<uint8_t>& skip, const std::vector<size_t>& range_start, size_t parts,
                                const PartOf& part_of, const Push& push, const ParallelFor& parallel) {
  const auto n = static_cast<size_t>(num_rows_);
  const size_t ranges = range_start.size() - 1;
  auto kept = [&](size_t r) { return skip.empty() || skip[r] == 0; };
  if (parts <= 1) {
    // Rows go in last to first so that each chain lists its rows in row order.
    for (size_t r = n; r-- > 0;)
      if (kept(r)) push(r);
    return;
  }
  // The kept rows sorted by part (and within a part by row) through counts per row
  // range and part; then each part pushes its rows last to first.
  std::vector<size_t> at(ranges * parts, 0);
  run_all(parallel, ranges, [&](size_t q) {
    size_t* c = at.data() + q * parts;
    for (size_t r = range_start[q]; r < range_start[q + 1]; ++r)
      if (kept(r)) ++c[part_of(r)];
  });
  std::vector<size_t> part_start(parts + 1, 0);
  size_t total = 0;
  for (size_t p = 0; p < parts; ++p) {
    part_start[p] = total;
    for (size_t q = 0; q < ranges; ++q) {
      size_t c = at[q * parts + p];
      at[q * parts + p] = total;
      total += c;
    }
  }
  part_start[parts] = total;
  TableArray<uint32_t> order(total);
  run_all(parallel, ranges, [&](size_t q) {
    size_t* pos = at.data() + q * parts;
    for (size_t r = range_start[q]; r < range_start[q + 1]; ++r)
      if (kept(r)) order[pos[part_of(r)]++] = static_cast<uint32_t>(r);
  });
  run_all(parallel, parts, [&](size_t p) {
    for (size_t i = part_start[p + 1]; i-- > part_start[p];) push(order[i]);
  });
}

bool JoinHashTable::try_direct(int64_t lo, int64_t hi, size_t kept) {
  if (types_.size() != 1 || null_equals_null_ || kept == 0) return false;
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (span >= kDirectSlotsPerRow * kept + kDirectSlack) return false;
  direct_ = true;
  min_ = static_cast<uint64_t>(lo);
  span_ = span;
  // One slot past the span stays empty: probes of keys outside it may read it.
  slots_.assign(static_cast<size_t>(span + 2), 0);
  return true;
}

void JoinHashTable::prepare_probe(const arrow::ArrayVector& keys0, Probe& p) const {
  arrow::ArrayVector keys = keys0;
  p.num_rows = keys.empty() ? 0 : keys[0]->length();
  p.key.reset();
  if (short_text_) {
    for (size_t c = 0; c < keys.size(); ++c) {
      if (!keys[c]->type()->equals(*types_[c])) keys[c] = arrow::compute::cast(*keys[c], types_[c]);
    }
    std::vector<uint8_t> too_long;
    pack_keys_if_short(keys, p.words, &too_long);
    hash_packed(p.words, p.hashes);
    p.skip = null_equals_null_ ? std::vector<uint8_t>{} : null_rows(keys);
    if (std::find(too_long.begin(), too_long.end(), uint8_t{1}) != too_long.end()) {
      if (p.skip.empty()) {
        p.skip = std::move(too_long);
      } else {
        for (size_t i = 0; i < too_long.size(); ++i) p.skip[i] |= too_long[i];
      }
    }
    find_candidates(p);
    return;
  }
  if (packed_) {
    if (!packs_into_words(types_of(keys))) {
      for (size_t c = 0; c < keys.size(); ++c) keys[c] = arrow::compute::cast(*keys[c], types_[c]);
    }
    if (direct_) {
      p.words.words.clear();
      // One integer key without nulls: its slots are found from the values as
      // they are, without packing them first.
      if (integer_key(keys) && find_direct_candidates(*keys[0], p)) {
        p.skip.clear();
        return;
      }
      pack_keys(keys, p.words);
    } else if (integer_key(keys)) {
      p.words.words.clear();
      p.key = keys[0];
      hash_single_column(*p.key, p.hashes);
      p.skip.clear();
      find_candidates(p);
      return;
    } else {
      pack_and_hash(keys, p.words, p.hashes);
    }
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
  find_candidates(p);
}

bool JoinHashTable::matches(const Probe& p, int64_t probe_row, uint32_t build_row) const {
  for (size_t c = 0; c < views_.size(); ++c) {
    if (!rows_equal(views_[c], build_row, p.views[c], probe_row)) return false;
  }
  return true;
}

// find_candidates of a direct table for one integer key column without nulls, read
// as it is (its values taken as words the way packing takes them); false for keys
// of other types.
bool JoinHashTable::find_direct_candidates(const arrow::Array& key, Probe& p) const {
  return kernels::visit_fixed(key.type_id(), [&]<class T>() {
    if constexpr (!std::is_integral_v<T> || std::is_same_v<T, bool>) {
      return false;
    } else {
      const T* v = key.as<arrow::PrimitiveArray<T>>().raw_values();
      const int64_t n = key.length();
      const uint32_t* slots = slots_.data();
      const bool ahead = slots_.size() * sizeof(uint32_t) > kCachedTableBytes;
      auto word = [&](int64_t i) { return hashing::integer_key_word(v[i]) - min_; };
      // Without a branch a row: keys outside the span read the empty slot past its
      // end, and every row is written where the next candidate goes.
      p.rows.resize(static_cast<size_t>(n));
      p.firsts.resize(static_cast<size_t>(n));
      uint32_t* rows = p.rows.data();
      uint32_t* firsts = p.firsts.data();
      const uint64_t past = span_ + 1;
      size_t k = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (ahead && i + kBucketAhead < n) prefetch(slots + std::min(word(i + kBucketAhead), past));
        uint32_t first = slots[std::min(word(i), past)];
        rows[k] = static_cast<uint32_t>(i);
        firsts[k] = first;
        k += first != 0;
      }
      p.rows.resize(k);
      p.firsts.resize(k);
      return true;
    }
  });
}

// The probe rows whose bucket (or slot) may hold their key, with the first row of
// its chain: one pass over the batch that reads a word a row, fetching ahead only
// when the table is too large to stay in cache.
void JoinHashTable::find_candidates(Probe& p) const {
  const int64_t n = p.num_rows;
  const uint8_t* skip = p.skip.empty() ? nullptr : p.skip.data();
  p.rows.clear();
  p.firsts.clear();
  auto add = [&](int64_t i, uint32_t first) {
    p.rows.push_back(static_cast<uint32_t>(i));
    p.firsts.push_back(first);
  };
  if (direct_) {
    const uint64_t* pw = p.words.words.data();
    const uint32_t* slots = slots_.data();
    const bool ahead = slots_.size() * sizeof(uint32_t) > kCachedTableBytes;
    for (int64_t i = 0; i < n; ++i) {
      if (ahead && i + kBucketAhead < n) {
        uint64_t d = pw[2 * (i + kBucketAhead)] - min_;
        if (d <= span_) prefetch(slots + d);
      }
      if (skip != nullptr && skip[i]) continue;
      uint64_t d = pw[2 * i] - min_;
      if (d <= span_ && slots[d] != 0) add(i, slots[d]);
    }
    return;
  }
  const uint64_t* hs = p.hashes.data();
  const uint64_t* heads = heads_.data();
  const bool ahead = heads_.size() * sizeof(uint64_t) > kCachedTableBytes;
  if (skip == nullptr) {
    // Without a branch a row, as find_direct_candidates.
    p.rows.resize(static_cast<size_t>(n));
    p.firsts.resize(static_cast<size_t>(n));
    uint32_t* rows = p.rows.data();
    uint32_t* firsts = p.firsts.data();
    size_t k = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (ahead && i + kBucketAhead < n) prefetch(heads + (hs[i + kBucketAhead] & mask_));
      uint64_t h = hs[i];
      uint64_t head = heads[h & mask_];
      rows[k] = static_cast<uint32_t>(i);
      firsts[k] = static_cast<uint32_t>(head);
      k += (head & filter_bit(h)) != 0;
    }
    p.rows.resize(k);
    p.firsts.resize(k);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (ahead && i + kBucketAhead < n) prefetch(heads + (hs[i + kBucketAhead] & mask_));
    if (skip[i]) continue;
    uint64_t h = hs[i];
    uint64_t head = heads[h & mask_];
    if (head & filter_bit(h)) add(i, static_cast<uint32_t>(head));
  }
}

// Walks the chains of the candidate rows from the cursor on (the cursor counts
// candidates). `equal(i, b)` says whether build row b holds probe row i's key;
// `fetch(b)` brings build row b's key in ahead of its use.
template <class Equal, class Fetch>
bool JoinHashTable::probe_chains(const Probe& p, Cursor& c, size_t limit, bool first_only,
                                 std::vector<int64_t>& build_rows, std::vector<int64_t>& probe_rows,
                                 const Equal& equal, const Fetch& fetch) const {
  const auto m = static_cast<int64_t>(p.rows.size());
  const uint32_t* rows = p.rows.data();
  const uint32_t* firsts = p.firsts.data();
  const uint32_t* next = next_.data();
  while (c.row < m) {
    int64_t k = c.row;
    if (k + kRowAhead < m) fetch(firsts[k + kRowAhead] - 1);
    int64_t i = rows[k];
    uint32_t r = c.next != 0 ? c.next : firsts[k];
    c.next = 0;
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
    if (build_rows.size() >= limit) return c.row >= m;
  }
  return true;
}

bool JoinHashTable::probe(const Probe& p, Cursor& c, size_t limit, bool first_only, std::vector<int64_t>& build_rows,
                          std::vector<int64_t>& probe_rows) const {
  if (direct_) {
    // A slot's chain holds only rows of its key.
    return probe_chains(
        p, c, limit, first_only, build_rows, probe_rows, [](int64_t, uint32_t) { return true; }, [](uint32_t) {});
  }
  const uint64_t* hs = p.hashes.data();
  const bool ahead = next_.size() * sizeof(uint32_t) > kCachedTableBytes;
  if (packed_) {
    const size_t w = words_.words_per_row();
    const uint64_t* bw = words_.words.data();
    const uint64_t* pw = p.words.words.data();
    auto fetch = [&](uint32_t b) {
      if (!ahead) return;
      prefetch(bw + b * w);
      prefetch(next_.data() + b);
    };
    if (p.key) {
      // One key column, its values as they are: a build row's words are the value
      // and a null word of 0.
      return kernels::visit_fixed(p.key->type_id(), [&]<class T>() {
        if constexpr (!std::is_integral_v<T> || std::is_same_v<T, bool>) {
          internal_err("a probe key of type {} read as integers", p.key->type()->to_string());
          return true;
        } else {
          const T* v = p.key->as<arrow::PrimitiveArray<T>>().raw_values();
          auto equal = [&](int64_t i, uint32_t b) { return bw[2 * b] == hashing::integer_key_word(v[i]) && bw[2 * b + 1] == 0; };
          return probe_chains(p, c, limit, first_only, build_rows, probe_rows, equal, fetch);
        }
      });
    }
    if (w == 2) {
      auto equal = [&](int64_t i, uint32_t b) {
        auto pi = static_cast<size_t>(i);
        return bw[2 * b] == pw[2 * pi] && bw[2 * b + 1] == pw[2 * pi + 1];
      };
      return probe_chains(p, c, limit, first_only, build_rows, probe_rows, equal, fetch);
    }
    auto equal = [&](int64_t i, uint32_t b) {
      const uint64_t* x = bw + b * w;
      const uint64_t* y = pw + static_cast<size_t>(i) * w;
      for (size_t k = 0; k < w; ++k)
        if (x[k] != y[k]) return false;
      return true;
    };
    return probe_chains(p, c, limit, first_only, build_rows, probe_rows, equal, fetch);
  }
  auto fetch = [&](uint32_t b) {
    if (!ahead) return;
    prefetch(hashes_.data() + b);
    prefetch(next_.data() + b);
  };
  auto equal = [&](int64_t i, uint32_t b) { return hashes_[b] == hs[i] && matches(p, i, b); };
  return probe_chains(p, c, limit, first_only, build_rows, probe_rows, equal, fetch);
}

size_t JoinHashTable::memory_size() const {
  size_t s = heads_.capacity() * 8 + slots_.capacity() * 4 + next_.capacity() * 4 + hashes_.capacity() * 8 +
             words_.words.capacity() * 8;
  for (const auto& a : prepared_) s += static_cast<size_t>(a->memory_size());
  return s;
}

}  // namespace engine::hashing
