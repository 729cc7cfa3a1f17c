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

std::size_t hash_of(std::string_view term) { return std::hash<std::string_view>{}(term); }

}  // namespace

std::string_view PreparedTextIndex::text_at(std::uint32_t offset) const {
  const std::uint8_t* p = arena_.data() + offset;
  const auto length = static_cast<std::size_t>(read_varint(p));
  return {reinterpret_cast<const char*>(p), length};
}

std::size_t PreparedTextIndex::slot_of(std::string_view term) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash_of(term) & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0 || text_at(slots_[s] - 1) == term) return s;
  }
}

std::uint32_t PreparedTextIndex::append_record(std::string_view term, std::uint64_t listed, const Postings& postings) {
  const std::size_t offset = arena_.size();
  write_varint(arena_, term.size());
  arena_.insert(arena_.end(), term.begin(), term.end());
  write_varint(arena_, postings.size());
  write_varint(arena_, listed - postings.size());
  std::uint32_t previous = 0;
  for (auto [row, frequency] : postings) {
    const std::uint64_t gap = row - previous;  // rows ascend: the first from 0
    previous = row;
    write_varint(arena_, gap << 1 | (frequency != 1 ? 1u : 0u));
    if (frequency != 1) write_varint(arena_, frequency);
    row_end_ = std::max<std::uint64_t>(row_end_, std::uint64_t{row} + 1);
  }
  // Slots hold offset + 1 in 32 bits.
  if (offset >= std::numeric_limits<std::uint32_t>::max()) base::fail("Inverted index too large to keep prepared");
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
      out->slots_[slot] = out->append_record(term, static_cast<std::uint64_t>(len), postings) + 1;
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
    out->slots_[slot] = out->append_record(term, first->listed + repeated_listed[term], more) + 1;
    out->posting_count_ += more.size();
  }
  out->arena_.shrink_to_fit();
  return out;
}

std::optional<PreparedTextIndex::Term> PreparedTextIndex::find(std::string_view term) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t at = slots_[slot_of(term)];
  if (at == 0) return std::nullopt;
  const std::uint8_t* p = arena_.data() + (at - 1);
  const auto length = static_cast<std::size_t>(read_varint(p));
  p += length;
  Term t;
  t.count = static_cast<std::uint32_t>(read_varint(p));
  t.listed = t.count + read_varint(p);
  t.postings = p;
  return t;
}

void PreparedTextIndex::set_lengths(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths) {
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

void PreparedTextIndex::score(const std::vector<std::string>& terms, const Bm25& settings,
                              std::vector<ScoredRow>& out, float floor) const {
  const Collection* collection = settings.collection;
  const std::uint64_t n = collection ? collection->documents
                          : settings.documents > 0 ? settings.documents
                                                   : length_count_;
  const std::uint64_t total = collection ? collection->total_length : total_length_;
  float avgdl = 0;
  if (n > 0) avgdl = static_cast<float>(total) / static_cast<float>(n);
  const float k1 = settings.k1, b = settings.b;
  const bool normalised = !(avgdl <= 0 || b <= 0);
  const std::size_t first = out.size();
  struct Found {
    Term term;
    float idf = 0;
    bool essential = true;  // its rows may reach the floor
  };
  std::vector<Found> found;
  found.reserve(terms.size());
  std::uint64_t postings = 0;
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
    found.push_back(Found{*term, idf, true});
    postings += term->count;
  }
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
      const float norm = normalised ? 1.0f - b + b * static_cast<float>(length_of(row)) / avgdl : 1.0f;
      const auto tff = static_cast<float>(frequency);
      return tff * (k1 + 1) / (tff + k1 * norm) * idf;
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

void PreparedTextIndex::best_first(std::vector<ScoredRow>& rows, std::size_t k) {
  k = std::min(k, rows.size());
  const auto middle = rows.begin() + static_cast<std::ptrdiff_t>(k);
  // A selection then a sort of the few selected: cheaper than a heap over all rows.
  if (k < rows.size()) std::nth_element(rows.begin(), middle, rows.end(), ranks_before);
  std::sort(rows.begin(), middle, ranks_before);
}

std::uint64_t PreparedTextIndex::bytes() const {
  std::uint64_t b = sizeof(*this) + arena_.capacity() + slots_.capacity() * 4 + lengths8_.capacity() +
                    lengths16_.capacity() * 2 + lengths32_.capacity() * 4 + sparse_lengths_.capacity() * 8;
  if (analyzer_) b += analyzer_->capacity();
  return b;
}

}  // namespace vedirivire::core::index::inverted_file
