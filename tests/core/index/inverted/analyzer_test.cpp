#include "core/index/analyzer/analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/index/analyzer/unicode.h"

namespace vedirivire::core::index::analyzer {
namespace {

using Tokens = std::vector<std::string>;

Tokens tokens(std::string_view analyzer, std::string_view text) {
  auto a = find_analyzer(analyzer);
  EXPECT_NE(a, nullptr) << analyzer;
  return a ? a->tokenize(text) : Tokens{};
}

struct Case {
  std::string analyzer;
  std::string text;
  Tokens expected;
};

TEST(AnalyzerTest, TokensOfEveryAnalyzer) {
  const std::vector<Case> cases = {
      {"standard", "Hello, World!", {"hello", "world"}},
      {"whitespace", "Hello, World!", {"hello,", "world!"}},
      {"identity", "Hello, World!", {"Hello, World!"}},
      {"standard", "foo_bar-baz", {"foo", "bar", "baz"}},
      {"default", "don't", {"don", "t"}},
      {"analyzer:standard", "3.14", {"3", "14"}},
      // Greek capitals: the last sigma becomes the final form.
      {"standard", "\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
      // Full lower-case mapping: capital I with dot above becomes two code points.
      {"standard", "\u0130x", {"i\u0307x"}},
      // Letters and digits beyond ASCII are alphanumeric; the ideographic space is not.
      {"standard", "Ärger\u3000\u0663\u0664", {"ärger", "\u0663\u0664"}},
      {"whitespace", "a\u00A0b\u2003c", {"a", "b", "c"}},
      {"analyzer:english", "The cat and the hat", {"cat", "hat"}},
      {"analyzer:english", "IT is", {}},
      {"analyzer:english", "its theirs nor", {"its", "theirs"}},
      {"standard", "", {}},
      {"whitespace", "   ", {}},
      {"analyzer:english", "", {}},
      {"identity", "", {""}},
      {"identity", "   ", {""}},
      {"identity", "  Mixed Case  ", {"Mixed Case"}},
      {"standard", "?!...", {}},
      {"whitespace", "?!...", {"?!..."}},
      // A malformed byte separates tokens instead of ending the text.
      {"standard",
       std::string("ab\xFF"
                   "cd"),
       {"ab", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.analyzer, c.text), c.expected) << c.analyzer << ": " << c.text;
}

TEST(AnalyzerTest, RegistryMatchesNamesExactly) {
  EXPECT_EQ(analyzer_names(),
            (Tokens{"analyzer:english", "analyzer:standard", "default", "identity", "standard", "whitespace"}));
  for (const char* name : {"Default", "english", " standard", "Standard"}) EXPECT_EQ(find_analyzer(name), nullptr);
  EXPECT_EQ(find_analyzer("default"), find_analyzer("standard"));
}

TEST(AnalyzerTest, StopWordsAreSortedAndExact) {
  auto words = english_stop_words();
  ASSERT_EQ(words.size(), 33u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  for (auto w : words) EXPECT_TRUE(is_english_stop_word(w)) << w;
  for (const char* w : {"its", "theirs", "not", "The", ""}) EXPECT_FALSE(is_english_stop_word(w)) << w;
  // Near misses: every prefix of a stop word, each with one byte changed or added,
  // and every text of one or two lower-case letters.
  std::vector<std::string> near;
  for (auto w : words) {
    for (std::size_t n = 0; n <= w.size(); ++n) {
      std::string prefix(w.substr(0, n));
      near.push_back(prefix);
      for (char c : std::string_view("aehrtz\0\xFF", 8)) {
        near.push_back(prefix + c);
        for (std::size_t i = 0; i < prefix.size(); ++i) {
          std::string changed = prefix;
          changed[i] = c;
          near.push_back(changed);
        }
      }
    }
  }
  for (char a = 'a'; a <= 'z'; ++a) {
    near.emplace_back(1, a);
    for (char b = 'a'; b <= 'z'; ++b) near.push_back(std::string{a, b});
  }
  for (const auto& w : near) {
    EXPECT_EQ(is_english_stop_word(w), std::binary_search(words.begin(), words.end(), std::string_view(w))) << w;
  }
}

// The tokens by their definition, one code point at a time: the pieces between
// separators, each lower-cased as a whole.
template <class Separator>
Tokens reference_split(std::string_view text, Separator separator) {
  Tokens out;
  std::size_t start = std::string_view::npos, pos = 0;
  while (pos < text.size()) {
    auto cp = unicode::next_code_point(text, pos);
    if (separator(cp.value)) {
      if (start != std::string_view::npos) out.push_back(unicode::to_lower(text.substr(start, cp.begin - start)));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = cp.begin;
    }
    pos = cp.end;
  }
  if (start != std::string_view::npos) out.push_back(unicode::to_lower(text.substr(start)));
  return out;
}

Tokens reference_tokens(std::string_view analyzer, std::string_view text) {
  auto standard = [](char32_t c) { return !unicode::is_alphanumeric(c); };
  if (analyzer == "whitespace") return reference_split(text, [](char32_t c) { return unicode::is_white_space(c); });
  Tokens out = reference_split(text, standard);
  if (analyzer == "analyzer:english") std::erase_if(out, [](const std::string& t) { return is_english_stop_word(t); });
  return out;
}

// Texts pieced together from ASCII of every class, stop words in any case, letters
// and digits beyond ASCII (final sigma, dotted capital I, combining marks, CJK),
// white space beyond ASCII and malformed or truncated sequences: every analyzer
// gives the tokens of their definition, through tokenize() and for_each_token().
TEST(AnalyzerTest, TokensMatchTheirDefinitionOnMixedTexts) {
  const std::vector<std::string> pieces = {
      "a", "Z", "q", "7", " ", "\t", "\n", "\r", "\v", "\f", "-", "_", ".", ",", "'", "\x7f", std::string(1, '\0'),
      "The", "AND", "tHeIr", "there", "into", "Such", "its", "\u00C9", "\u00E9", "\u00DF", "\u03A3", "\u039F\u03A3",
      "\u0130", "\u0307", "\u00A0", "\u2003", "\u3000", "\u0085", "\u65E5\u672C", "\u0663", "\u2167", "\u00BD",
      "\U0001D400", "\U0001F600", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xED\xA0\x80",
      "\uFB03", "\u1E9E", "\u212A"};
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 14);
  struct Collect final : TokenSink {
    Tokens tokens;
    void token(std::string_view t) override { tokens.emplace_back(t); }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (std::size_t k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    for (const char* name : {"standard", "whitespace", "analyzer:english"}) {
      Tokens want = reference_tokens(name, text);
      ASSERT_EQ(tokens(name, text), want) << name << ": " << text;
      Collect collect;
      find_analyzer(name)->for_each_token(text, collect);
      ASSERT_EQ(collect.tokens, want) << name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace vedirivire::core::index::analyzer
