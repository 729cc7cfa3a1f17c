#pragma once

// The text analyzers of the inverted index: one fixed, process-wide registry of
// named analyzers, shared by the index build and the keyword search so that a text
// yields the same tokens when indexed and when searched.
//
//   "default", "standard", "analyzer:standard"  split at non-alphanumeric characters,
//                                               lower-case
//   "whitespace"                                split at white space, lower-case
//   "identity"                                  the trimmed text as one token
//   "analyzer:english"                          standard, then English stop words dropped

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vedirivire::core::index::analyzer {

// Receives the tokens of a text one by one; a token's bytes are valid during the call only.
class TokenSink {
 public:
  virtual void token(std::string_view token) = 0;

 protected:
  ~TokenSink() = default;
};

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // The tokens of a text, in text order. Never fails.
  std::vector<std::string> tokenize(std::string_view text) const;
  // The same tokens, handed to `sink` in text order without a string of their own
  // each (the index build's road).
  virtual void for_each_token(std::string_view text, TokenSink& sink) const = 0;
};

using AnalyzerPtr = std::shared_ptr<const Analyzer>;

// The analyzer registered under exactly `name` (bytes compared, case kept), or null.
AnalyzerPtr find_analyzer(std::string_view name);

// The registered names, sorted.
std::vector<std::string> analyzer_names();

// The 33 English stop words, sorted by bytes.
std::span<const std::string_view> english_stop_words();

// Whether the (already lower-cased) token is an English stop word.
bool is_english_stop_word(std::string_view token);

}  // namespace vedirivire::core::index::analyzer
