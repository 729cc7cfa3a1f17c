#include "core/index/inverted_file/prepared_index.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "core/index/inverted_file/inverted_file.h"
#include "platform/arrow/array.h"
#include "platform/base/error.h"

namespace vedirivire::core::index::inverted_file {
namespace {

using Postings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A term's (row, frequency) pairs ascending by row, each row once with its
// frequencies summed (32-bit, wrapping).
void normalise(Postings& postings) {
  std::stable_sort(postings.begin(), postings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < postings.size(); ++i) {
    if (kept > 0 && postings[kept - 1].first == postings[i].first) {
      postings[kept - 1].second += postings[i].second;
    } else {
      postings[kept++] = postings[i];
    }
  }
  postings.resize(kept);
}

std::uint64_t hash_of(std::string_view term) { return std::hash<std::string_view>{}(term); }
// A slot's tag: the hash's upper half, compared before the term's text is read.
std::uint64_t tag_of(std::uint64_t hash) { return (hash >> 32) << 32; }

}  // namespace

std::string_view PreparedTextIndex::text_at(std::uint32_t offset) const {
  const std::uint8_t* p = arena_.data() + offset;
  const auto length = static_cast<std::size_t>(read_varint(p));
  return {reinterpret_cast<const char*>(p), length};
}

std::size_t PreparedTextIndex::slot_of(std::string_view term) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = hash_of(term), tag = tag_of(hash);
  for (std::size_t s = static_cast<std::size_t>(hash) & mask;; s = (s + 1) & mask) {
    const std::uint64_t v = slots_[s];
    if (v == 0 || ((v & ~std::uint64_t{0xffffffff}) == tag && text_at(static_cast<std::uint32_t>(v) - 1) == term)) return s;
  }
}

std::uint32_t PreparedTextIndex::append_record(std::string_view term, std::uint64_t listed, const Postings& postings) {
  const std::size_t offset = arena_.size();
  write_varint(arena_, term.size());
  arena_.insert(arena_.end(), term.begin(), term.end());
  write_varint(arena_, postings.size());
  write_varint(arena_, listed - postings.size());
  write_varint(arena_, blocks_.size());
  std::uint32_t previous = 0;
  for (std::size_t j = 0; j < postings.size(); ++j) {
    const auto [row, frequency] = postings[j];
    if (j % kBlockRows == 0) {
      Block block;
      block.offset = static_cast<std::uint32_t>(arena_.size());
      blocks_.push_back(block);
    }
    Block& block = blocks_.back();
    block.last_row = row;
    block.max_frequency = std::max(block.max_frequency, frequency);
    const std::uint64_t gap = row - previous;  // rows ascend: the first from 0
    previous = row;
    write_varint(arena_, gap << 1 | (frequency != 1 ? 1u : 0u));
    if (frequency != 1) write_varint(arena_, frequency);
    row_end_ = std::max<std::uint64_t>(row_end_, std::uint64_t{row} + 1);
  }
  // Slots and blocks hold arena offsets in 32 bits.
  if (arena_.size() >= std::numeric_limits<std::uint32_t>::max()) base::fail("Inverted index too large to keep prepared");
  return static_cast<std::uint32_t>(offset);
}

std::shared_ptr<PreparedTextIndex> PreparedTextIndex::prepare(const InvertedIndex& parsed) {
  auto out = std::make_shared<PreparedTextIndex>();
  out->analyzer_ = parsed.analyzer();
  std::size_t keys = 0;
  for (const auto& batch : parsed.batches()) {
    if (batch->num_columns() < 2 || batch->column(0)->type_id() != arrow::Type::Utf8 ||
        batch->column(1)->type_id() != arrow::Type::List) {
      out->text_ = false;
      return out;
    }
    keys += static_cast<std::size_t>(batch->num_rows());
  }
  std::size_t capacity = 8;
  while (capacity * 7 < keys * 10) capacity *= 2;  // load at most 0.7
  out->slots_.assign(capacity, 0);
  // The arena's room, about: each term's text and three counts, two bytes a row.
  std::size_t room = 0;
  for (const auto& batch : parsed.batches()) {
    const auto& names = static_cast<const arrow::StringArray&>(*batch->column(0));
    const auto& row_ids = static_cast<const arrow::ListArray&>(*batch->column(1));
    if (names.length() > 0) {
      room += static_cast<std::size_t>(names.value_offset(names.length()) - names.value_offset(0)) +
              3 * static_cast<std::size_t>(names.length());
    }
    room += 2 * static_cast<std::size_t>(row_ids.values()->length());
  }
  out->arena_.reserve(room);

  // Terms met again under a later key (a damaged or merged file): their rows are
  // joined after the pass and the term's record written anew.
  std::unordered_map<std::string, Postings> repeated;
  std::unordered_map<std::string, std::uint64_t> repeated_listed;
  Postings postings;
  for (const auto& batch : parsed.batches()) {
    const auto& names = static_cast<const arrow::StringArray&>(*batch->column(0));
    const auto& row_ids = static_cast<const arrow::ListArray&>(*batch->column(1));
    const arrow::ListArray* positions = nullptr;
    if (batch->num_columns() >= 3 && batch->column(2)->type_id() == arrow::Type::List) {
      positions = static_cast<const arrow::ListArray*>(batch->column(2).get());
    }
    if (row_ids.value_type()->id() != arrow::Type::UInt32) base::fail("Invalid cast");
    const auto& ids = static_cast<const arrow::UInt32Array&>(*row_ids.values());
    for (std::int64_t i = 0; i < names.length(); ++i) {
      if (names.is_null(i) || row_ids.is_null(i)) continue;
      std::int64_t begin = row_ids.value_offset(i), len = row_ids.value_length(i);
      const arrow::ListArray* element_positions = nullptr;
      std::int64_t pbegin = 0;
      if (positions && !positions->is_null(i)) {
        if (positions->value_type()->id() != arrow::Type::List) base::fail("Invalid cast");
        element_positions = static_cast<const arrow::ListArray*>(positions->values().get());
        pbegin = positions->value_offset(i);
        if (positions->value_length(i) < len) base::fail("Inverted index positions do not match its row ids");
      }
      postings.clear();
      std::uint32_t running = 0;
      bool ascending = true;
      for (std::int64_t j = 0; j < len; ++j) {
        running += ids.value(begin + j);  // unsigned: wraps as written
        std::uint32_t tf =
            element_positions ? static_cast<std::uint32_t>(element_positions->value_length(pbegin + j)) : 1;
        if (!postings.empty() && postings.back().first >= running) ascending = false;
        postings.emplace_back(running, tf);
      }
      if (!ascending) normalise(postings);
      std::string_view term = names.value(i);
      const std::size_t slot = out->slot_of(term);
      if (out->slots_[slot] != 0) {
        auto& more = repeated[std::string(term)];
        more.insert(more.end(), postings.begin(), postings.end());
        repeated_listed[std::string(term)] += static_cast<std::uint64_t>(len);
        continue;
      }
      out->slots_[slot] = tag_of(hash_of(term)) | (out->append_record(term, static_cast<std::uint64_t>(len), postings) + 1);
      ++out->term_count_;
      out->posting_count_ += postings.size();
    }
  }
  for (auto& [term, more] : repeated) {
    const std::size_t slot = out->slot_of(term);
    auto first = out->find(term);
    out->for_each_posting(*first, [&](std::uint32_t row, std::uint32_t tf) { more.emplace_back(row, tf); });
    out->posting_count_ -= first->count;
    normalise(more);
    out->slots_[slot] = tag_of(hash_of(term)) | (out->append_record(term, first->listed + repeated_listed[term], more) + 1);
    out->posting_count_ += more.size();
  }
  out->arena_.shrink_to_fit();
  out->blocks_.shrink_to_fit();
  return out;
}

std::optional<PreparedTextIndex::Term> PreparedTextIndex::find(std::string_view term) const {
  if (slots_.empty()) return std::nullopt;
  const auto at = static_cast<std::uint32_t>(slots_[slot_of(term)]);
  if (at == 0) return std::nullopt;
  const std::uint8_t* p = arena_.data() + (at - 1);
  const auto length = static_cast<std::size_t>(read_varint(p));
  p += length;
  Term t;
  t.count = static_cast<std::uint32_t>(read_varint(p));
  t.listed = t.count + read_varint(p);
  t.first_block = static_cast<std::uint32_t>(read_varint(p));
  t.postings = p;
  return t;
}

void PreparedTextIndex::set_lengths(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths) {
  set_length_table(lengths);
  // Each block's least length among its rows, for the bounds of a top-k search.
  for (std::uint64_t slot : slots_) {
    const auto at = static_cast<std::uint32_t>(slot);
    if (at == 0) continue;
    const Term term = *find(text_at(at - 1));
    std::uint32_t j = 0;
    for_each_posting(term, [&](std::uint32_t row, std::uint32_t) {
      Block& block = blocks_[term.first_block + j / kBlockRows];
      const std::uint32_t length = length_of(row);
      block.min_length = j % kBlockRows == 0 ? length : std::min(block.min_length, length);
      ++j;
    });
  }
}

void PreparedTextIndex::set_length_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths) {
  lengths8_.clear();
  lengths16_.clear();
  lengths32_.clear();
  sparse_lengths_.clear();
  length_width_ = 0;
  length_count_ = lengths.size();
  total_length_ = 0;
  std::uint32_t longest = 0;
  for (const auto& [row, length] : lengths) {
    total_length_ += length;
    longest = std::max(longest, length);
  }
  if (lengths.empty()) return;
  // By row where the rows are dense enough; a search looks up every posting's row.
  const std::uint64_t last = lengths.back().first;
  if (last > 4 * static_cast<std::uint64_t>(lengths.size()) + 1024) {
    sparse_lengths_ = lengths;
    sparse_lengths_.shrink_to_fit();
    return;
  }
  const auto rows = static_cast<std::size_t>(last) + 1;
  auto fill = [&](auto& by_row) {
    using Width = typename std::decay_t<decltype(by_row)>::value_type;
    by_row.assign(rows, 0);
    for (auto [row, length] : lengths) by_row[row] = static_cast<Width>(length);
  };
  if (longest <= std::numeric_limits<std::uint8_t>::max()) {
    fill(lengths8_);
    length_width_ = 1;
  } else if (longest <= std::numeric_limits<std::uint16_t>::max()) {
    fill(lengths16_);
    length_width_ = 2;
  } else {
    fill(lengths32_);
    length_width_ = 4;
  }
}

std::uint32_t PreparedTextIndex::sparse_length_of(std::uint32_t row) const {
  auto it = std::lower_bound(sparse_lengths_.begin(), sparse_lengths_.end(), std::make_pair(row, std::uint32_t{0}));
  return it != sparse_lengths_.end() && it->first == row ? it->second : 0;
}

namespace {
// Rows of per-thread score scratch kept between calls: a small segment's.
constexpr std::size_t kKeptScratchRows = std::size_t{1} << 20;

// A thread's dense score scratch: the sum of each row and whether it was met.
struct ScoreScratch {
  std::vector<float> sums;
  std::vector<std::uint8_t> met;
};
ScoreScratch& score_scratch() {
  thread_local ScoreScratch scratch;
  return scratch;
}
}  // namespace

std::size_t PreparedTextIndex::scratch_rows() { return score_scratch().sums.size(); }

namespace {
// One term's addition to a row's score: the one expression every scoring road
// evaluates, so that their sums agree to the bit.
inline float contribution_of(std::uint32_t frequency, float norm, float k1, float idf) {
  const auto tff = static_cast<float>(frequency);
  return tff * (k1 + 1) / (tff + k1 * norm) * idf;
}
inline float norm_of(std::uint32_t length, bool normalised, float b, float avgdl) {
  return normalised ? 1.0f - b + b * static_cast<float>(length) / avgdl : 1.0f;
}
}  // namespace

PreparedTextIndex::Weights PreparedTextIndex::weigh(const std::vector<std::string>& terms,
                                                    const Bm25& settings) const {
  const Collection* collection = settings.collection;
  const std::uint64_t n = collection ? collection->documents
                          : settings.documents > 0 ? settings.documents
                                                   : length_count_;
  const std::uint64_t total = collection ? collection->total_length : total_length_;
  Weights w;
  if (n > 0) w.avgdl = static_cast<float>(total) / static_cast<float>(n);
  w.normalised = !(w.avgdl <= 0 || settings.b <= 0);
  w.terms.reserve(terms.size());
  for (const std::string& text : terms) {
    auto term = find(text);
    if (!term || term->count == 0) continue;
    std::uint64_t frequency = term->count;
    if (collection && collection->document_frequency) {
      if (auto it = collection->document_frequency->find(text); it != collection->document_frequency->end()) {
        frequency = std::max<std::uint64_t>(it->second, 1);
      }
    }
    const auto df = static_cast<float>(frequency);
    const float n_prime = std::max(static_cast<float>(n), df);
    float idf = std::log(std::max(n_prime - df + 0.5f, 0.0f) / (df + 0.5f) + 1.0f);
    if (!(idf > 0)) idf = 0;
    w.terms.push_back(Weighed{*term, idf});
    w.postings += term->count;
  }
  return w;
}

void PreparedTextIndex::score(const std::vector<std::string>& terms, const Bm25& settings,
                              std::vector<ScoredRow>& out, float floor) const {
  Weights weights = weigh(terms, settings);
  const float avgdl = weights.avgdl;
  const float k1 = settings.k1, b = settings.b;
  const bool normalised = weights.normalised;
  const std::size_t first = out.size();
  struct Found {
    Term term;
    float idf = 0;
    bool essential = true;  // its rows may reach the floor
  };
  std::vector<Found> found;
  found.reserve(weights.terms.size());
  for (const Weighed& w : weights.terms) found.push_back(Found{w.term, w.idf, true});
  const std::uint64_t postings = weights.postings;
  // With k1 >= 0 and 0 <= b <= 1 the norm is not negative, so a term adds at most
  // (k1 + 1) * idf to a row. The terms of least such bound whose bounds together stay
  // below the floor (with room for the float sums' rounding) cannot lift a row to it
  // alone: only rows of the other terms are scored, each with all its terms.
  bool pruned = false;
  if (floor > 0 && std::isfinite(floor) && k1 >= 0 && b >= 0 && b <= 1 && found.size() > 1) {
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return found[x].idf < found[y].idf; });
    double reach = 0;
    for (std::size_t i : order) {
      reach += (static_cast<double>(k1) + 1) * static_cast<double>(found[i].idf);
      if (!(reach * (1 + 1e-4) < static_cast<double>(floor))) break;
      found[i].essential = false;
      pruned = true;
    }
  }
  // The sums live in a per-thread array over the segment's rows, each row listed in
  // `out` when first met, when the segment's rows fit the array a thread keeps
  // (kKeptScratchRows: a large merged segment is scored as fast as a small one) or
  // this call's rows are dense in them; otherwise in a hash map. So an array a call
  // takes beyond the kept one is bounded by the rows it scores.
  const bool dense = row_end_ <= kKeptScratchRows || row_end_ <= 4 * postings + 65536;
  if (!dense) pruned = false;
  std::vector<float>& sums = score_scratch().sums;
  std::vector<std::uint8_t>& met = score_scratch().met;
  std::unordered_map<std::uint32_t, float> sparse;
  // The per-thread arrays are left zeroed however scoring ends, and ones larger than
  // a small segment's are given back rather than held for the rest of the thread's
  // life (each pool thread would keep the largest it ever scored).
  struct Scratch {
    std::vector<ScoredRow>& out;
    std::size_t first;
    bool dense;
    std::vector<float>& sums;
    std::vector<std::uint8_t>& met;
    ~Scratch() {
      if (!dense) return;
      if (sums.size() > kKeptScratchRows) {
        std::vector<float>().swap(sums);
        std::vector<std::uint8_t>().swap(met);
        return;
      }
      for (std::size_t i = first; i < out.size(); ++i) {
        sums[out[i].row] = 0.0f;
        met[out[i].row] = 0;
      }
    }
  } scratch{out, first, dense, sums, met};
  if (dense && sums.size() < row_end_) {
    sums.resize(static_cast<std::size_t>(row_end_), 0.0f);
    met.resize(static_cast<std::size_t>(row_end_), 0);
  }
  if (pruned) {
    // The rows that may reach the floor, listed first; the sums follow in term order.
    std::uint8_t* row_met = met.data();
    for (const Found& f : found) {
      if (!f.essential) continue;
      for_each_posting(f.term, [&](std::uint32_t row, std::uint32_t) {
        if (!row_met[row]) {
          row_met[row] = 1;
          out.push_back({row, 0.0f});
        }
      });
    }
  }
  for (const Found& f : found) {
    const Term& term = f.term;
    const float idf = f.idf;
    if (out.size() == first) out.reserve(first + term.count);
    auto contribution = [&](std::uint32_t row, std::uint32_t frequency) {
      return contribution_of(frequency, norm_of(length_of(row), normalised, b, avgdl), k1, idf);
    };
    if (!dense) {
      for_each_posting(term, [&](std::uint32_t row, std::uint32_t frequency) {
        auto [it, added] = sparse.try_emplace(row, 0.0f);
        if (added) out.push_back({row, 0.0f});
        it->second += contribution(row, frequency);
      });
      continue;
    }
    float* row_sums = sums.data();
    std::uint8_t* row_met = met.data();
    if (pruned) {
      // Every row of an essential term is listed; of the others only listed rows count.
      for_each_posting(term, [&](std::uint32_t row, std::uint32_t frequency) {
        if (row_met[row]) row_sums[row] += contribution(row, frequency);
      });
      continue;
    }
    for_each_posting(term, [&](std::uint32_t row, std::uint32_t frequency) {
      if (!row_met[row]) {
        row_met[row] = 1;
        out.push_back({row, 0.0f});
      }
      row_sums[row] += contribution(row, frequency);
    });
  }
  for (std::size_t i = first; i < out.size(); ++i) out[i].score = dense ? sums[out[i].row] : sparse[out[i].row];
}

namespace {
// A term's postings walked in row order, block by block: `seek` passes whole blocks
// by their last rows without decoding them, and `bound_at` reads the bound of the
// block a row would lie in without moving the walk.
struct PostingCursor {
  static constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  const PreparedTextIndex::Block* blocks = nullptr;
  const std::uint8_t* arena = nullptr;
  const std::uint8_t* p = nullptr;
  std::uint32_t block_count = 0;
  std::uint32_t count = 0;
  std::uint32_t block = 0;    // the block being decoded
  std::uint32_t left = 0;     // its postings not decoded yet
  std::uint32_t shallow = 0;  // the block `bound_at` last looked at
  std::uint64_t row = 0;      // the current posting; kEnd past the last
  std::uint32_t frequency = 0;
  float idf = 0;
  double bound = 0;       // the greatest the term adds to any row
  std::size_t index = 0;  // the term's place in the query

  std::uint32_t rows_of(std::uint32_t b) const {
    return b + 1 < block_count ? PreparedTextIndex::kBlockRows : count - b * PreparedTextIndex::kBlockRows;
  }
  void decode() {
    const std::uint64_t v = PreparedTextIndex::read_varint(p);
    row += v >> 1;
    frequency = (v & 1) ? static_cast<std::uint32_t>(PreparedTextIndex::read_varint(p)) : 1;
    --left;
  }
  void start() {
    left = rows_of(0);
    decode();
  }
  void next() {
    if (left == 0) {
      if (block + 1 >= block_count) {
        row = kEnd;
        return;
      }
      ++block;
      left = rows_of(block);
    }
    decode();
  }
  // Moves to the first posting at or after `target`.
  void seek(std::uint64_t target) {
    if (row >= target) return;
    if (blocks[block].last_row < target) {
      do {
        ++block;
      } while (block < block_count && blocks[block].last_row < target);
      if (block == block_count) {
        row = kEnd;
        return;
      }
      p = arena + blocks[block].offset;
      row = blocks[block - 1].last_row;
      left = rows_of(block);
    }
    do {
      decode();
    } while (row < target);  // the block's last row is at or after it
  }
  // The block `target` would lie in; none (block_count) past the last.
  std::uint32_t block_at(std::uint64_t target) {
    while (shallow < block_count && blocks[shallow].last_row < target) ++shallow;
    return shallow;
  }
};

// What a bound must exceed a score by to stand for it: the float sums of a row's
// contributions and the bounds' own rounding stay far within this share.
constexpr double kBoundMargin = 1e-4;

// Below this many postings of the query's terms in a segment, scoring every row is as
// cheap as walking them by bounds (a small segment's best rows are found late).
constexpr std::uint64_t kFewPostings = 8192;
}  // namespace

void PreparedTextIndex::best(const std::vector<std::string>& terms, const Bm25& settings, std::size_t k,
                             std::vector<ScoredRow>& out, float floor,
                             const std::function<bool(std::uint32_t)>& removed) const {
  out.clear();
  if (k == 0) return;
  if (std::isnan(floor)) floor = -std::numeric_limits<float>::infinity();
  const float k1 = settings.k1, b = settings.b;
  if (!(k1 > 0) || !(b >= 0) || !(b < 1)) {
    // No bound: a contribution may be negative, unbounded or not a number.
    score(terms, settings, out, floor);
    std::erase_if(out, [&](const ScoredRow& r) { return !(r.score >= floor) || (removed && removed(r.row)); });
    best_first(out, k);
    out.resize(std::min(k, out.size()));
    return;
  }
  Weights weights = weigh(terms, settings);
  if (weights.terms.empty()) return;
  if (weights.postings < kFewPostings) {
    // Few rows to score: scoring them all is cheaper than walking them by bounds.
    score(terms, settings, out, floor);
    std::erase_if(out, [&](const ScoredRow& r) { return !(r.score >= floor) || (removed && removed(r.row)); });
    best_first(out, k);
    out.resize(std::min(k, out.size()));
    return;
  }
  const float avgdl = weights.avgdl;
  const bool normalised = weights.normalised;
  // With k1 > 0 and 0 <= b < 1 the norm is positive and grows with the length, and a
  // contribution grows with the frequency and falls with the norm: the block's
  // greatest frequency at its least length bounds every row of it.
  auto block_bound = [&](const PostingCursor& c, std::uint32_t at) -> double {
    if (at >= c.block_count) return 0;
    const Block& block = c.blocks[at];
    return contribution_of(block.max_frequency, norm_of(block.min_length, normalised, b, avgdl), k1, c.idf);
  };
  std::vector<PostingCursor> cursors(weights.terms.size());
  for (std::size_t t = 0; t < cursors.size(); ++t) {
    const Weighed& w = weights.terms[t];
    PostingCursor& c = cursors[t];
    c.blocks = blocks_.data() + w.term.first_block;
    c.arena = arena_.data();
    c.p = w.term.postings;
    c.count = w.term.count;
    c.block_count = (w.term.count + kBlockRows - 1) / kBlockRows;
    c.idf = w.idf;
    c.index = t;
    for (std::uint32_t j = 0; j < c.block_count; ++j) c.bound = std::max(c.bound, block_bound(c, j));
    c.start();
  }
  // Weakest first: the first `essential` of them together cannot lift a row to the
  // threshold, so only rows of the others are candidates.
  std::sort(cursors.begin(), cursors.end(),
            [](const PostingCursor& x, const PostingCursor& y) { return x.bound < y.bound; });
  const std::size_t n = cursors.size();
  std::vector<double> below(n + 1, 0.0);  // bounds of the cursors before each
  for (std::size_t i = 0; i < n; ++i) below[i + 1] = below[i] + cursors[i].bound;
  // The k best so far, the one ranking last on top.
  std::vector<ScoredRow>& heap = out;
  heap.reserve(k);
  double threshold = floor;
  // A first threshold from the strongest term when it lists few of the rows: every
  // row's score is at least what that term adds to it (contributions are not
  // negative, and float sums of them do not fall), so k live rows adding at least t
  // leave no place among the k best to a row scoring below t. Rows are still kept or
  // dropped by their scores alone; the threshold only lets weaker terms' rows be
  // skipped from the start instead of once k strong rows have been met.
  if (n > 1 && cursors.back().count >= k && std::uint64_t{cursors.back().count} * 4 <= weights.postings) {
    PostingCursor strongest = cursors.back();  // a copy: the walk below starts afresh
    std::vector<float> adds;
    adds.reserve(strongest.count);
    for (; strongest.row != PostingCursor::kEnd; strongest.next()) {
      const auto r = static_cast<std::uint32_t>(strongest.row);
      if (removed && removed(r)) continue;
      adds.push_back(contribution_of(strongest.frequency, norm_of(length_of(r), normalised, b, avgdl), k1, strongest.idf));
    }
    if (adds.size() >= k) {
      std::nth_element(adds.begin(), adds.begin() + static_cast<std::ptrdiff_t>(k - 1), adds.end(), std::greater<>());
      threshold = std::max(threshold, static_cast<double>(adds[k - 1]));
    }
  }
  std::size_t essential = 0;
  auto raise = [&] {
    while (essential < n && below[essential + 1] * (1 + kBoundMargin) < threshold) ++essential;
  };
  raise();
  // Per cursor at the row under study: its frequency there (0: the term is not in
  // the row) and the bound of what it adds, first by its block, then by its frequency
  // at the block's least length. A row's length is read only once these bounds let it
  // reach the threshold: most rows a rare term lists fail before that.
  std::vector<std::uint32_t> frequencies(n, 0);
  std::vector<double> bounds(n, 0.0);
  auto frequency_bound = [&](const PostingCursor& c, std::uint32_t frequency) -> double {
    return contribution_of(frequency, norm_of(c.blocks[c.block].min_length, normalised, b, avgdl), k1, c.idf);
  };
  std::vector<float> parts(n, 0.0f);  // by query term
  while (essential < n) {
    std::uint64_t row = PostingCursor::kEnd;
    for (std::size_t i = essential; i < n; ++i) row = std::min(row, cursors[i].row);
    if (row == PostingCursor::kEnd) break;
    const auto r = static_cast<std::uint32_t>(row);
    // Until a threshold stands every row is scored: no bound is worked out.
    const bool bounded = threshold > -std::numeric_limits<double>::infinity();
    double upper = 0;
    for (std::size_t i = essential; i < n; ++i) {
      PostingCursor& c = cursors[i];
      frequencies[i] = 0;
      if (c.row != row) continue;
      frequencies[i] = c.frequency;
      if (bounded) upper += frequency_bound(c, c.frequency);
      c.next();
    }
    double rest = 0;
    for (std::size_t i = 0; i < essential; ++i) {
      frequencies[i] = 0;
      bounds[i] = block_bound(cursors[i], cursors[i].block_at(row));
      rest += bounds[i];
    }
    bool skip = bounded && (upper + rest) * (1 + kBoundMargin) < threshold;
    for (std::size_t i = essential; i-- > 0 && !skip;) {
      PostingCursor& c = cursors[i];
      rest -= bounds[i];
      if (bounds[i] == 0) continue;
      c.seek(row);
      if (c.row == row) {
        frequencies[i] = c.frequency;
        upper += frequency_bound(c, c.frequency);
      }
      skip = (upper + rest) * (1 + kBoundMargin) < threshold;
    }
    if (skip || (removed && removed(r))) continue;
    // The row's score, its contributions summed in term order as `score` sums them.
    const float norm = norm_of(length_of(r), normalised, b, avgdl);
    std::fill(parts.begin(), parts.end(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (frequencies[i] == 0) continue;  // absent, or a frequency of 0, which adds 0 as well
      parts[cursors[i].index] = contribution_of(frequencies[i], norm, k1, cursors[i].idf);
    }
    float sum = 0.0f;
    for (float part : parts) sum += part;
    const ScoredRow scored{r, sum};
    if (!(sum >= floor)) continue;
    if (heap.size() < k) {
      heap.push_back(scored);
      std::push_heap(heap.begin(), heap.end(), ranks_before);
    } else if (ranks_before(scored, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), ranks_before);
      heap.back() = scored;
      std::push_heap(heap.begin(), heap.end(), ranks_before);
    }
    if (heap.size() == k && heap.front().score > threshold) {
      threshold = heap.front().score;
      raise();
    }
  }
  std::sort_heap(heap.begin(), heap.end(), ranks_before);
}

void PreparedTextIndex::best_first(std::vector<ScoredRow>& rows, std::size_t k) {
  k = std::min(k, rows.size());
  const auto middle = rows.begin() + static_cast<std::ptrdiff_t>(k);
  // A selection then a sort of the few selected: cheaper than a heap over all rows.
  if (k < rows.size()) std::nth_element(rows.begin(), middle, rows.end(), ranks_before);
  std::sort(rows.begin(), middle, ranks_before);
}

std::uint64_t PreparedTextIndex::bytes() const {
  std::uint64_t b = sizeof(*this) + arena_.capacity() + slots_.capacity() * 8 + lengths8_.capacity() +
                    lengths16_.capacity() * 2 + lengths32_.capacity() * 4 + sparse_lengths_.capacity() * 8 +
                    blocks_.capacity() * sizeof(Block);
  if (analyzer_) b += analyzer_->capacity();
  return b;
}

}  // namespace vedirivire::core::index::inverted_file
