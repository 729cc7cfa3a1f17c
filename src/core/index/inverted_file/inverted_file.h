#pragma once

// Reading the index files of a segment's columns, as the inverted index build and
// the segment finishing write them. Every file is Parquet (a file of its own or a
// blob of the segment's Puffin bundle); these functions take its bytes.
//
// Inverted index: column 0 "key" (one row per key: tokens of a text index as Utf8,
// typed keys of the other columns in the column's own type, day numbers as Date32
// for timestamps), column 1 "row_ids" (List of UInt32: the key's row positions in
// the segment, ascending, gap-encoded), and for a text index column 2 "positions"
// (List of List of UInt32: per row, the token positions in that row). A text index
// records its analyzer in the key-value metadata entry "analyzer".
//
// Document lengths of a text index: columns "row_id" and "token_count" (UInt32).
//
// JSON-path index: columns "path", "value" (Utf8) and "row_ids" (List of UInt32,
// plain ascending positions), metadata entry "json_paths" (JSON array of the
// indexed path texts).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/arrow/record_batch.h"

namespace vedirivire::core::index::inverted_file {

// One row of a text index for one term: the row position and how often the term
// occurs in that row.
struct TermPosting {
  std::uint32_t row = 0;
  std::uint32_t frequency = 0;
};

// A decoded inverted index file.
class InvertedIndex {
 public:
  // Parses the file's bytes. Fails with the Parquet reader's error, or with
  // "Expected ListArray in inverted index column 1" / "Expected UInt32Array in
  // inverted index row_ids" when a batch does not have the layout above. Without
  // `key_lookup` the text keys are not mapped (postings() then finds nothing), for a
  // caller that walks the batches itself.
  static std::shared_ptr<const InvertedIndex> parse(std::string_view bytes, bool key_lookup = true);

  // Every record batch of the file, in file order.
  const std::vector<arrow::RecordBatchPtr>& batches() const { return batches_; }
  // The analyzer recorded with the index (text indexes); none for typed indexes.
  const std::optional<std::string>& analyzer() const { return analyzer_; }
  // The type of the key column (null for a file without batches).
  arrow::DataTypePtr key_type() const;
  // Whether the file carries token positions (a text index).
  bool has_positions() const { return has_positions_; }
  // Number of keys.
  std::int64_t key_count() const;

  // The row positions of key row `row` of batch `batch` (gaps summed up, 32-bit
  // wrapping as written).
  std::vector<std::uint32_t> rows_of(std::size_t batch, std::int64_t row) const;

  // The rows holding a text key (exact bytes), ascending, with the term frequency
  // of each row (the number of positions, or 1 without positions). Empty when the
  // key is absent or the keys are not text.
  std::vector<TermPosting> postings(std::string_view term) const;

  // Bytes held by the decoded batches (for cache weighing).
  std::uint64_t memory_size() const;

 private:
  std::vector<arrow::RecordBatchPtr> batches_;
  std::optional<std::string> analyzer_;
  bool has_positions_ = false;
  // Text key to (batch, row), built once at parse time for text keys.
  std::unordered_map<std::string, std::pair<std::size_t, std::int64_t>> text_keys_;
};

// Row positions encoded in a "row_ids" list row (gap-encoded), as a running sum.
std::vector<std::uint32_t> decode_gaps(const arrow::Array& row_ids, std::int64_t row);

// Document lengths: row position to token count.
using DocLengths = std::unordered_map<std::uint32_t, std::uint32_t>;
// Parses a document-length file; rows of batches without two UInt32 columns are
// ignored. Fails with the Parquet reader's error.
DocLengths parse_doc_lengths(std::string_view bytes);

// BM25 settings and corpus figures of one segment.
struct Bm25Params {
  float k1 = 1.2f;
  float b = 0.75f;
  // Number of documents of the segment; 0: the number of documents with a length.
  std::uint64_t document_count = 0;
};

// BM25 of every row holding at least one term: for each distinct term t with
// document frequency df, idf = ln(1 + (N - df + 0.5) / (df + 0.5)) (N at least df),
// and each row adds idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl)); the
// length factor is 1 when the lengths are unknown (avgdl 0) or b <= 0. Rows are
// returned in ascending position order.
std::vector<std::pair<std::uint32_t, float>> bm25_scores(const InvertedIndex& index, const DocLengths& lengths,
                                                         std::vector<std::string> terms, const Bm25Params& params);

// A decoded JSON-path index file.
class JsonPathIndex {
 public:
  // Parses the file's bytes; a missing or malformed "json_paths" entry gives an
  // empty path list. Fails with the Parquet reader's error, or with "path column",
  // "value column", "row_ids column" or "row_ids item" for a malformed batch.
  static std::shared_ptr<const JsonPathIndex> parse(std::string_view bytes);

  // The indexed path texts (normalized), as stored.
  const std::vector<std::string>& paths() const { return paths_; }
  bool indexes_path(std::string_view path_text) const;
  // Rows whose document holds `value` (a value text) at the path, ascending.
  std::vector<std::uint32_t> lookup(std::string_view path_text, std::string_view value) const;
  // Rows in which the path exists, ascending.
  std::vector<std::uint32_t> lookup_path(std::string_view path_text) const;
  const std::vector<arrow::RecordBatchPtr>& batches() const { return batches_; }

 private:
  std::vector<arrow::RecordBatchPtr> batches_;
  std::vector<std::string> paths_;
};

// The value of the presence entry of a path: the byte 0 and "__present__".
std::string_view json_presence_marker();

}  // namespace vedirivire::core::index::inverted_file
