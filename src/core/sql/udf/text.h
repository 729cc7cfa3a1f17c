#pragma once

// Text scoring functions:
//   bm25_score(document, query)  Float32: BM25 of the document for the query's
//                                distinct terms, texts split by an analyzer of the
//                                inverted index. Over a table's text column the
//                                planner binds it to the column's corpus statistics
//                                (see bm25_score_with); a text that is no table
//                                column is split by "analyzer:english" and scored
//                                with every term weighing 1 and every document of
//                                average length: tf * 2.2 / (tf + 1.2) per term.
//   tf_idf(text)                 List<Float32>: count / number of tokens of each
//                                distinct term, in order of first occurrence, the
//                                terms those of `tokenize`: split at white space,
//                                non-alphanumeric characters trimmed from both ends
//                                of each piece, pieces without an alphanumeric
//                                character dropped, ASCII letters lower-cased.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/functions/udf.h"

namespace vedirivire::core::sql::udf::text {

std::vector<std::string> tokenize(std::string_view text);

// Each distinct token once, in order of first occurrence, with its count.
std::vector<std::pair<std::string, std::uint32_t>> term_frequencies(std::string_view text);

// Row `row` of a Utf8 column; none when null. Fails with the execution error
// "expected Utf8 argument" for any other column type.
std::optional<std::string> utf8_argument(const arrow::Array& column, std::int64_t row);

// The corpus statistics of a text column's inverted indexes (see
// reader::scan::KeywordStatistics).
struct Bm25Statistics {
  std::string analyzer;
  std::uint64_t documents = 0;
  std::uint64_t total_length = 0;
  std::map<std::string, std::uint64_t> document_frequency;
};
// Whether the function is bm25_score without corpus statistics (as registered), or
// one bound to a column's statistics.
bool is_bm25_score(const engine::ScalarUDF& function);
bool is_bound_bm25_score(const engine::ScalarUDF& function);
// bm25_score(document, query) that splits texts with the statistics' analyzer and
// weighs each distinct query term by its inverse document frequency and each count
// by the document's length against the average: the score the column's keyword
// search gives the row. Fails (execution error) on an unknown analyzer.
std::shared_ptr<const engine::ScalarUDF> bm25_score_with(Bm25Statistics statistics);

// bm25_score and tf_idf, in that order.
std::vector<std::shared_ptr<const engine::ScalarUDF>> text_functions();

}  // namespace vedirivire::core::sql::udf::text
