#pragma once

// A segment's text index made ready for BM25 scoring and kept in memory between
// queries: per term its distinct rows (ascending) with their term frequencies, and
// the documents' lengths. It is held compactly so that the indexes of many segments
// fit the process cache:
//   - one byte arena of term records, each: varint text length, the text, varint
//     row count, varint (row entries as the file lists them - row count), varint
//     index of the term's first block, then per row varint((row - previous row) << 1 |
//     (frequency != 1)), followed by varint(frequency) when that bit is set (most
//     frequencies are 1);
//   - per run of kBlockRows postings of a term (a block) its last row, where its
//     postings begin in the arena, and its greatest frequency and least document
//     length: a bound of what the term adds to any row of the block, so that a top-k
//     search skips blocks and rows that cannot reach the k best;
//   - an open-addressed table of record offsets, hashed by term text, each with part
//     of the hash, so that a lookup reads the text of the one record it finds;
//   - document lengths once, by row in the narrowest width that holds them when the
//     rows are dense, else as sorted (row, length) pairs.
// Positions are not kept: scoring needs only their count.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vedirivire::core::index::inverted_file {

class InvertedIndex;

class PreparedTextIndex {
 public:
  // One term's postings within the arena.
  struct Term {
    std::uint32_t count = 0;     // distinct rows
    std::uint64_t listed = 0;    // row entries as the file lists them (under every key of the term)
    const std::uint8_t* postings = nullptr;
    std::uint32_t first_block = 0;  // its first entry of the block table
  };
  // Postings per block.
  static constexpr std::uint32_t kBlockRows = 128;
  // A block of a term's postings: rows after the previous block's last row (0 for the
  // first) up to `last_row`, stored from arena offset `offset`.
  struct Block {
    std::uint32_t last_row = 0;
    std::uint32_t offset = 0;
    std::uint32_t max_frequency = 0;
    std::uint32_t min_length = 0;  // 0 until the lengths are known
  };

  // The prepared index of a decoded text index file. A term met under several keys
  // has their rows together, as one term; a term's rows out of order are sorted, a
  // row listed twice has its frequencies summed. An index whose keys are not text
  // gives an index without terms (`text()` false). Fails with "Invalid cast" for
  // row ids or positions of another type, and with "Inverted index positions do not
  // match its row ids" when a key has fewer position lists than rows.
  static std::shared_ptr<PreparedTextIndex> prepare(const InvertedIndex& parsed);

  // Takes the document lengths: row to token count, ascending by row, each row once
  // (the blocks' least lengths follow them).
  void set_lengths(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths);

  // The term's postings; none for a term the index does not hold.
  std::optional<Term> find(std::string_view term) const;

  // Calls f(row, frequency) for each of the term's rows, ascending.
  template <class F>
  void for_each_posting(const Term& term, F&& f) const {
    const std::uint8_t* p = term.postings;
    std::uint64_t row = 0;
    for (std::uint32_t j = 0; j < term.count; ++j) {
      const std::uint64_t v = read_varint(p);
      row += v >> 1;
      const std::uint32_t frequency = (v & 1) ? static_cast<std::uint32_t>(read_varint(p)) : 1;
      f(static_cast<std::uint32_t>(row), frequency);
    }
  }

  // The token count of a row; 0 when unknown.
  std::uint32_t length_of(std::uint32_t row) const {
    switch (length_width_) {
      case 1:
        return row < lengths8_.size() ? lengths8_[row] : 0;
      case 2:
        return row < lengths16_.size() ? lengths16_[row] : 0;
      case 4:
        return row < lengths32_.size() ? lengths32_[row] : 0;
      default:
        return sparse_length_of(row);
    }
  }

  // Rows with a length (0 without a length file) and the sum of their lengths.
  std::uint64_t length_count() const { return length_count_; }
  std::uint64_t total_length() const { return total_length_; }
  // One past the highest row any term lists.
  std::uint64_t row_end() const { return row_end_; }
  // Distinct (term, row) pairs over all terms.
  std::uint64_t posting_count() const { return posting_count_; }
  std::size_t term_count() const { return term_count_; }
  const std::optional<std::string>& analyzer() const { return analyzer_; }
  // False for an index whose keys are not text (it has no terms then).
  bool text() const { return text_; }

  // Bytes held, for cache weighing.
  std::uint64_t bytes() const;

  // The statistics of a collection of segments scored alike: its documents, their
  // total length in tokens, and how many documents hold each term.
  struct Collection {
    std::uint64_t documents = 0;
    std::uint64_t total_length = 0;
    const std::map<std::string, std::uint64_t>* document_frequency = nullptr;
  };
  // BM25 settings of a search; `documents` is the segment's document count (0: the
  // number of rows with a length). With `collection` the terms are weighed and the
  // lengths normalised by the collection's statistics instead of the segment's (a
  // term the collection does not list counts the segment's documents holding it).
  struct Bm25 {
    float k1 = 1.2f;
    float b = 0.75f;
    std::uint64_t documents = 0;
    const Collection* collection = nullptr;
  };
  struct ScoredRow {
    std::uint32_t row = 0;
    float score = 0;
  };
  // Appends the BM25 score of every row holding one of `terms` (ascending, each
  // once) to `out`, in no particular order. A term with document frequency df has
  // idf = ln(max(N' - df + 0.5, 0) / (df + 0.5) + 1) with N' = max(N, df) (0 when not
  // positive), and adds tf * (k1 + 1) / (tf + k1 * norm) * idf to each of its rows,
  // norm = 1 - b + b * dl / avgdl (1 when avgdl or b is not positive); a row's
  // contributions are summed in term order. Rows whose score lies below `floor` may
  // be left out (those holding only terms whose greatest contributions together stay
  // below it are never scored); every row at or above it is there, scored alike.
  void score(const std::vector<std::string>& terms, const Bm25& settings, std::vector<ScoredRow>& out,
             float floor = -std::numeric_limits<float>::infinity()) const;
  // The best `k` rows holding one of `terms` (ascending, each once), best first in
  // `ranks_before` order, each scored exactly as `score` scores it; rows scoring below
  // `floor` and rows `removed` names are left out. Rows whose bound (each term's
  // greatest contribution within the block holding the row) cannot reach the k-th
  // best found so far are skipped undecoded. Settings under which a contribution has
  // no such bound (k1 not positive, b outside [0, 1)), and queries whose terms list few
  // rows (under 8,192 postings), score every row as `score` does.
  void best(const std::vector<std::string>& terms, const Bm25& settings, std::size_t k, std::vector<ScoredRow>& out,
            float floor = -std::numeric_limits<float>::infinity(),
            const std::function<bool(std::uint32_t)>& removed = {}) const;
  // Blocks held over all terms.
  std::size_t block_count() const { return blocks_.size(); }
  // Rows of score scratch the calling thread holds between calls: up to a small
  // segment's, a larger call's array is given back when it ends.
  static std::size_t scratch_rows();
  // The order of an answer: highest score first, ties by row (so that the answer
  // does not depend on hashing).
  static bool ranks_before(const ScoredRow& a, const ScoredRow& b) {
    return a.score > b.score || (a.score == b.score && a.row < b.row);
  }
  // Puts the best `k` of `rows` first, in that order.
  static void best_first(std::vector<ScoredRow>& rows, std::size_t k);

  static std::uint64_t read_varint(const std::uint8_t*& p) {
    std::uint64_t v = *p++;
    if (v < 0x80) return v;
    v &= 0x7f;
    for (int shift = 7;; shift += 7) {
      const std::uint64_t b = *p++;
      v |= (b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
  }

 private:
  std::uint32_t sparse_length_of(std::uint32_t row) const;
  void set_length_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths);
  std::string_view text_at(std::uint32_t offset) const;
  // Appends a term's record to the arena and returns its offset.
  std::uint32_t append_record(std::string_view term, std::uint64_t listed,
                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& postings);
  // The slot holding the term, or the empty slot where it would go.
  std::size_t slot_of(std::string_view term) const;

  // A term found for a search with its weight.
  struct Weighed {
    Term term;
    float idf = 0;
  };
  // The query's terms the index holds (in the given order) with their idf, and the
  // length normalisation: what `score` and `best` weigh alike.
  struct Weights {
    std::vector<Weighed> terms;
    float avgdl = 0;
    bool normalised = false;
    std::uint64_t postings = 0;
  };
  Weights weigh(const std::vector<std::string>& terms, const Bm25& settings) const;

  std::vector<std::uint8_t> arena_;
  std::vector<Block> blocks_;
  // Per slot the record offset + 1 (0: empty) in the lower half and the upper half of
  // the term's hash in the upper; the slot count is a power of two.
  std::vector<std::uint64_t> slots_;
  std::size_t term_count_ = 0;
  std::uint64_t posting_count_ = 0;
  std::uint64_t row_end_ = 0;
  // Dense lengths by row in one of three widths (length_width_ bytes); width 0: the
  // sparse pairs.
  std::vector<std::uint8_t> lengths8_;
  std::vector<std::uint16_t> lengths16_;
  std::vector<std::uint32_t> lengths32_;
  int length_width_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sparse_lengths_;
  std::uint64_t length_count_ = 0;
  std::uint64_t total_length_ = 0;
  std::optional<std::string> analyzer_;
  bool text_ = true;
};

}  // namespace vedirivire::core::index::inverted_file
