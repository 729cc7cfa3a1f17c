#pragma once

// Textbook BM25 over a small list of documents, for checking the rankings the
// searches give: texts split into runs of ASCII letters and digits, lower-cased,
// English stop words dropped when asked; idf = ln(1 + (N - df + 0.5) / (df + 0.5)),
// tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl)) per query term (each once).

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::bm25 {

inline const std::set<std::string>& english_stop_words() {
  static const std::set<std::string> words = {"a",    "an",   "and",   "are",  "as",    "at",   "be",
                                              "but",  "by",   "for",   "if",   "in",    "into", "is",
                                              "it",   "no",   "nor",   "of",   "on",    "or",   "such",
                                              "that", "the",  "their", "then", "there", "these", "they",
                                              "this", "to",   "was",   "will", "with"};
  return words;
}

inline std::vector<std::string> tokens(std::string_view text, bool drop_stop_words) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && !(drop_stop_words && english_stop_words().count(current))) out.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The score of each document for the query (0 where it holds no query term).
inline std::vector<double> scores(const std::vector<std::string>& docs, std::string_view query, bool drop_stop_words,
                                  double k1 = 1.2, double b = 0.75) {
  std::vector<std::vector<std::string>> split;
  double total = 0;
  for (const auto& d : docs) {
    split.push_back(tokens(d, drop_stop_words));
    total += static_cast<double>(split.back().size());
  }
  const double n = static_cast<double>(docs.size());
  const double avgdl = n > 0 ? total / n : 0;
  auto terms = tokens(query, drop_stop_words);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<double> out(docs.size(), 0.0);
  for (const auto& term : terms) {
    double df = 0;
    for (const auto& s : split) df += std::count(s.begin(), s.end(), term) > 0 ? 1 : 0;
    if (df == 0) continue;
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    for (std::size_t i = 0; i < split.size(); ++i) {
      const double tf = static_cast<double>(std::count(split[i].begin(), split[i].end(), term));
      if (tf == 0) continue;
      const double dl = static_cast<double>(split[i].size());
      out[i] += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl));
    }
  }
  return out;
}

}  // namespace test_support::bm25
