#include "core/index/analyzer/analyzer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include "core/index/analyzer/unicode.h"

namespace vedirivire::core::index::analyzer {
namespace {

constexpr std::array<std::string_view, 33> kEnglishStopWords = {
    "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
    "in",  "into",  "is",   "it",    "no",    "nor",  "of",   "on",  "or",  "such", "that",
    "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};

// The longest stop word: a longer token is none.
constexpr std::size_t kLongestStopWord = [] {
  std::size_t n = 0;
  for (auto w : kEnglishStopWords) n = std::max(n, w.size());
  return n;
}();
static_assert(kLongestStopWord < 8);

// A text of fewer than 8 bytes as one number: its bytes, then its length in the top byte.
constexpr std::uint64_t short_key(std::string_view t) {
  std::uint64_t key = static_cast<std::uint64_t>(t.size()) << 56;
  for (std::size_t i = 0; i < t.size(); ++i) key |= static_cast<std::uint64_t>(static_cast<unsigned char>(t[i])) << (8 * i);
  return key;
}

constexpr std::size_t stop_slot(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 58); }

// The stop words' keys in an open-addressed table of 64 slots (0: empty), so that a
// token is looked up with one multiplication and a comparison or a few.
constexpr std::array<std::uint64_t, 64> kStopWordTable = [] {
  std::array<std::uint64_t, 64> table{};
  for (auto w : kEnglishStopWords) {
    std::size_t s = stop_slot(short_key(w));
    while (table[s] != 0) s = (s + 1) % table.size();
    table[s] = short_key(w);
  }
  return table;
}();

// Whether the (lower-cased) token is an English stop word.
inline bool stop_word(std::string_view token) {
  if (token.empty() || token.size() > kLongestStopWord) return false;
  const std::uint64_t key = short_key(token);
  for (std::size_t s = stop_slot(key);; s = (s + 1) % kStopWordTable.size()) {
    if (kStopWordTable[s] == key) return true;
    if (kStopWordTable[s] == 0) return false;
  }
}

// Splits texts into the pieces between characters for which the separator holds,
// each lower-cased. A malformed byte reads as U+FFFD, which is neither alphanumeric
// nor white space. ASCII characters, most of any text, are classed by a table made
// from the separator itself and lower-cased as they are read; a piece holding other
// characters is lower-cased by the full Unicode mapping.
class Splitter {
 public:
  explicit Splitter(bool (*separator)(char32_t)) : separator_(separator) {
    for (char32_t c = 0; c < 0x80; ++c) {
      ascii_separator_[c] = separator(c);
      ascii_lower_[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }

  // Calls emit(token) for each piece, in text order.
  template <class Emit>
  void split(std::string_view text, Emit&& emit) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string lowered;  // the ASCII run of the piece, lower-cased; reused
    std::size_t pos = 0;
    while (pos < n) {
      // Separators before the piece.
      if (bytes[pos] < 0x80) {
        if (ascii_separator_[bytes[pos]]) {
          ++pos;
          continue;
        }
      } else {
        const auto cp = unicode::next_code_point(text, pos);
        if (separator_(cp.value)) {
          pos = cp.end;
          continue;
        }
      }
      // The piece: its ASCII characters up to a separator or another character,
      // then, after another character, code point by code point to a separator.
      const std::size_t start = pos;
      while (pos < n && bytes[pos] < 0x80 && !ascii_separator_[bytes[pos]]) ++pos;
      bool ascii = true;
      while (pos < n) {
        if (bytes[pos] < 0x80) {
          if (ascii_separator_[bytes[pos]]) break;
          ++pos;
          continue;
        }
        const auto cp = unicode::next_code_point(text, pos);
        if (separator_(cp.value)) break;
        ascii = false;
        pos = cp.end;
      }
      const std::string_view piece = text.substr(start, pos - start);
      if (!ascii) {
        emit(std::string_view(unicode::to_lower(piece)));
        continue;
      }
      lowered.resize(piece.size());
      for (std::size_t k = 0; k < piece.size(); ++k) lowered[k] = ascii_lower_[bytes[start + k]];
      emit(std::string_view(lowered));
    }
  }

 private:
  bool (*separator_)(char32_t);
  std::array<bool, 0x80> ascii_separator_{};
  std::array<char, 0x80> ascii_lower_{};
};

bool not_alphanumeric(char32_t c) { return !unicode::is_alphanumeric(c); }

const Splitter& standard_splitter() {
  static const Splitter s(not_alphanumeric);
  return s;
}

class StandardAnalyzer final : public Analyzer {
 public:
  void for_each_token(std::string_view text, TokenSink& sink) const override {
    standard_splitter().split(text, [&](std::string_view t) { sink.token(t); });
  }
};

class WhitespaceAnalyzer final : public Analyzer {
 public:
  void for_each_token(std::string_view text, TokenSink& sink) const override {
    static const Splitter s(unicode::is_white_space);
    s.split(text, [&](std::string_view t) { sink.token(t); });
  }
};

class IdentityAnalyzer final : public Analyzer {
 public:
  void for_each_token(std::string_view text, TokenSink& sink) const override {
    std::size_t begin = text.size(), end = 0, pos = 0;
    while (pos < text.size()) {
      auto cp = unicode::next_code_point(text, pos);
      if (!unicode::is_white_space(cp.value)) {
        begin = std::min(begin, cp.begin);
        end = cp.end;
      }
      pos = cp.end;
    }
    sink.token(begin >= end ? std::string_view() : text.substr(begin, end - begin));
  }
};

class EnglishAnalyzer final : public Analyzer {
 public:
  void for_each_token(std::string_view text, TokenSink& sink) const override {
    standard_splitter().split(text, [&](std::string_view t) {
      if (!stop_word(t)) sink.token(t);
    });
  }
};

// Built once, never changed: lookups need no lock.
const std::map<std::string, AnalyzerPtr, std::less<>>& registry() {
  static const std::map<std::string, AnalyzerPtr, std::less<>> r = [] {
    auto standard = std::make_shared<const StandardAnalyzer>();
    std::map<std::string, AnalyzerPtr, std::less<>> m;
    m["default"] = standard;
    m["standard"] = standard;
    m["analyzer:standard"] = standard;
    m["whitespace"] = std::make_shared<const WhitespaceAnalyzer>();
    m["identity"] = std::make_shared<const IdentityAnalyzer>();
    m["analyzer:english"] = std::make_shared<const EnglishAnalyzer>();
    return m;
  }();
  return r;
}

}  // namespace

std::vector<std::string> Analyzer::tokenize(std::string_view text) const {
  struct Collect final : TokenSink {
    std::vector<std::string> tokens;
    void token(std::string_view t) override { tokens.emplace_back(t); }
  } collect;
  for_each_token(text, collect);
  return std::move(collect.tokens);
}

AnalyzerPtr find_analyzer(std::string_view name) {
  const auto& r = registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

std::vector<std::string> analyzer_names() {
  std::vector<std::string> out;
  for (const auto& [name, analyzer] : registry()) out.push_back(name);
  return out;
}

std::span<const std::string_view> english_stop_words() { return kEnglishStopWords; }

bool is_english_stop_word(std::string_view token) { return stop_word(token); }

}  // namespace vedirivire::core::index::analyzer
