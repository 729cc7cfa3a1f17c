#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/sql/ast_common.h"

namespace engine::sql {

struct LiteralRun;

enum class TokenKind {
  Word,                // keyword or identifier; quote says how it was written
  Number,              // 1, 1.5, .5, 1e-3
  String,              // '...'
  EscapedString,       // E'...'
  NationalString,      // N'...'
  HexString,           // X'...'
  BitString,           // B'...'
  DollarQuotedString,  // $tag$...$tag$
  Placeholder,         // $1, ?
  LiteralRun,          // the items of a long list of constants after IN (, packed in `run`
  Operator,            // punctuation and operators, text holds the symbol
  Eof,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Word: the identifier's value (without quotes); strings: the unescaped content;
  // Number, Placeholder, Operator: the text as written.
  std::string text;
  QuoteStyle quote = QuoteStyle::None;  // Word only
  std::string tag;                      // DollarQuotedString only
  std::shared_ptr<const LiteralRun> run;  // LiteralRun only
  Location start;
  Location end;  // just past the token

  // An unquoted word equal to `keyword` ignoring ASCII case (`keyword` upper case).
  bool is_keyword(std::string_view keyword) const;
  bool is_op(std::string_view op) const { return kind == TokenKind::Operator && text == op; }
  // The token as it is shown in error messages ("EOF" at the end).
  std::string display() const;
};

// Splits SQL text into tokens, dropping white space and comments; the last token
// is always Eof. Throws a ParserError report for unterminated strings, quoted
// identifiers and comments, and for characters that start no token. With
// `max_nesting`, brackets ("(" and "[") open more than that many deep stop the
// reading with the parser's "recursion limit exceeded" error: each such bracket
// nests the parser at least one level, so the parser would refuse the text anyway,
// and a text of millions of brackets fails before it becomes millions of tokens.
// The items of `IN (` followed by many plain constants and `)` (numbers, possibly
// negative, '...' strings, NULL) are one LiteralRun token, so a list of a million
// numbers is a few bytes per item rather than a token each.
std::vector<Token> tokenize(std::string_view sql);
std::vector<Token> tokenize(std::string_view sql, size_t max_nesting);

// Told how many tokens a text has given so far, every kTokensPerCount of them, so a
// caller can count what the tokens and what is made of them cost while they are
// read; grew() may throw, which stops the reading. The items of a LiteralRun the
// planner takes one by one (numbers mixed with texts, say) count as tokens each.
class TokenCounter {
 public:
  static constexpr size_t kTokensPerCount = 4096;
  virtual void grew(size_t tokens) = 0;

 protected:
  ~TokenCounter() = default;
};
std::vector<Token> tokenize(std::string_view sql, size_t max_nesting, TokenCounter* counter);

}  // namespace engine::sql
