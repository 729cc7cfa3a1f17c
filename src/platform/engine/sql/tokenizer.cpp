/*
 * Turns SQL text into a vector of tokens in one forward pass. run() skips white space and
 * comments, has next_token() read one token by its first bytes, and repeats until it stores Eof.
 * The readers share one cursor of offset, line and column, which steps through advance() and jumps
 * only in seek(). After an opening such as IN ( or ANY ([, literal_run() probes ahead and either
 * packs the constants into one token or puts the cursor back. Bracket depth and the optional
 * counter are checked during the pass, so a text that goes too far stops early with an exception.
 */
#include "platform/engine/sql/tokenizer.h"

#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/ast.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "platform/engine/sql/parser_error.h"

namespace engine::sql {

namespace {

bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
// Digits and $ may follow but not start a name: a$1 is one word, while $1 on its own is a
// placeholder.
bool is_ident_part(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// Operators, longest first so that the first match is the longest one.
constexpr std::string_view kOperators[] = {
    "->>", "#>>", "<->", "<=>", "<#>", "<+>", "<~>", "<%>", "!~*", "<<", ">>", "<=", ">=", "<>", "!=", "::", ":=", "=>", "||", "->", "#>",
    "#-",  "@>",  "<@",  "@@",  "@?",  "?|",  "?&", "&&", "~*", "!~", "+",  "-",  "*",  "/",  "%",  "^",  "=",  "<",
    ">",   "(",   ")",   "[",   "]",   "{",   "}",  ",",  ";",  ".",  ":",  "|",  "&",  "#",  "@",  "~",  "?",  "!",
};

// Whether the planner holds the run's items packed in one array (integers of at most
// 18 digits, numbers with a fraction and no exponent, or texts, with NULLs) rather
// than planning them one by one; an item it cannot read in the array's type only
// makes it plan them one by one after all, which these rules leave rare.
bool packs(const LiteralRun& run) {
  // The kinds are only noted in the loop and judged at the end: 1, NULL, 2 packs, while 1, 'a'
  // mixes numbers with texts and 1, 2.5 mixes integers with fractions, so neither does. A run of
  // nothing but NULL leaves numbers and texts both false and does not pack.
  bool numbers = false, texts = false, integers = false, fractions = false;
  for (size_t i = 0; i < run.size(); ++i) {
    switch (run.kinds[i]) {
      case LiteralRun::Kind::Null:
        continue;
      case LiteralRun::Kind::String:
        texts = true;
        continue;
      case LiteralRun::Kind::Number:
      case LiteralRun::Kind::NegativeNumber:
        break;
    }
    numbers = true;
    std::string_view t = run.text(i);
    // One number with an exponent or too many characters settles it for the whole run. The 39
    // characters include a decimal point; without one the tighter limit of 18 applies.
    if (t.find_first_of("eE") != std::string_view::npos || t.size() > 39) return false;
    const bool fraction = t.find('.') != std::string_view::npos;
    if (!fraction && t.size() > 18) return false;
    (fraction ? fractions : integers) = true;
  }
  return numbers != texts && !(integers && fractions);
}

// One object reads one text once, as the cursor and the counts are never set back to their start.
// It holds only a view of the text, which must outlive it.
class Tokenizer {
 public:
  Tokenizer(std::string_view sql, size_t max_nesting, TokenCounter* counter)
      : sql_(sql), max_nesting_(max_nesting), counter_(counter) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    tokens.reserve(sql_.size() / 4 + 2);
    for (;;) {
      skip_space_and_comments();
      Token t;
      t.start = loc();
      if (pos_ >= sql_.size()) {
        t.kind = TokenKind::Eof;
        t.end = loc();
        tokens.push_back(std::move(t));
        return tokens;
      }
      next_token(t);
      t.end = loc();
      // Runs before the token is stored, so the bracket that goes over the limit is never added.
      // Brackets inside strings, comments and quoted names are no operators and do not count.
      if (t.kind == TokenKind::Operator && t.text.size() == 1) nest(t.text[0]);
      // Looks at the tokens before t, so it has to come before the push, which also moves t's text
      // away. NOT IN needs no test of its own, as IN is still the last word.
      bool list_opens = t.is_op("(") && !tokens.empty() && tokens.back().is_keyword("IN");
      // x = ANY([...]) and x <> ALL([...]) of integers are IN and NOT IN lists.
      bool array_opens = t.is_op("[") && tokens.size() >= 2 && tokens.back().is_op("(") &&
                         (tokens[tokens.size() - 2].is_keyword("ANY") || tokens[tokens.size() - 2].is_keyword("ALL") ||
                          tokens[tokens.size() - 2].is_keyword("SOME"));
      tokens.push_back(std::move(t));
      if (counter_ != nullptr && tokens.size() % TokenCounter::kTokensPerCount == 0) counter_->grew(weight(tokens));
      if (list_opens || array_opens) {
        Token run;
        // On failure the cursor is back just past the bracket, and the same items come through
        // this loop again as plain tokens. On success the closing bracket is still ahead, so the
        // loop reads it and nest() brings the depth down again.
        if (array_opens ? literal_run(run, ']', true) : literal_run(run, ')', false)) {
          // Items the planner takes one by one cost what a token each does.
          if (counter_ != nullptr && !packs(*run.run)) {
            // Reported at once rather than at the next full count: after x IN ( with 100 mixed
            // items there are 3 tokens and 100 items, so grew() gets 103.
            unpacked_items_ += run.run->size();
            counter_->grew(weight(tokens));
          }
          tokens.push_back(std::move(run));
        }
      }
    }
  }

 private:
  // What the counter is told: the tokens, and the items of runs planned one by one.
  size_t weight(const std::vector<Token>& tokens) const { return tokens.size() + unpacked_items_; }

  // Lists shorter than this stay a token per item.
  static constexpr size_t kMinRunItems = 32;

  // The three values belong together: going back to an offset without its line and column would
  // make every later position wrong.
  struct Cursor {
    size_t pos;
    uint32_t line;
    uint32_t column;
  };
  Cursor cursor() const { return Cursor{pos_, line_, column_}; }
  void seek(const Cursor& c) {
    pos_ = c.pos;
    line_ = c.line;
    column_ = c.column;
  }

  // After "IN (" (`close` ')') or "ANY ([" ('], with `integers_only`): when the items
  // up to the closing bracket are all plain constants (with `integers_only`,
  // integers of at most 18 digits) and there are enough of them, reads them into one
  // LiteralRun token and stops before the bracket; else leaves the cursor where it
  // was.
  bool literal_run(Token& out, char close, bool integers_only) {
    // The probe calls next_token() directly and so leaves the bracket depth and the token vector
    // alone. It stops at the first token that does not fit, so after a failure only the text up to
    // that point is read twice.
    const Cursor from = cursor();
    auto run = std::make_shared<LiteralRun>();
    Cursor after_item = from;
    Location start;
    Location end;
    for (;;) {
      skip_space_and_comments();
      if (run->size() == 0) start = loc();
      if (at_end()) break;
      Token t;
      next_token(t);
      // A minus is a token of its own, so -5 and - 5 both arrive as two tokens and are joined
      // here. A second minus, or one before a text or NULL, fits no branch below and ends the
      // probe.
      bool negative = t.is_op("-");
      if (negative) {
        skip_space_and_comments();
        if (at_end()) break;
        t = Token();
        next_token(t);
      }
      if (t.kind == TokenKind::Number) {
        // Numbers such as 1.5 and 1e3 fail the digit test. The sign is not part of the text, so
        // the limit counts digits alone.
        if (integers_only && (t.text.size() > 18 || !std::all_of(t.text.begin(), t.text.end(), is_digit))) break;
        run->add(negative ? LiteralRun::Kind::NegativeNumber : LiteralRun::Kind::Number, t.text);
      } else if (integers_only) {
        break;
      } else if (!negative && t.kind == TokenKind::String) {
        run->add(LiteralRun::Kind::String, t.text);
      } else if (!negative && t.is_keyword("NULL")) {
        run->add(LiteralRun::Kind::Null, {});
      } else {
        break;
      }
      end = loc();
      // Noted before the blanks are skipped, so the run ends right after its last item and the
      // main loop deals with whatever stands before the bracket.
      after_item = cursor();
      skip_space_and_comments();
      if (at_end()) break;
      Token sep;
      next_token(sep);
      if (sep.is_op(",")) continue;
      // The closing bracket must come right after an item, so a 1 + 2 or 1::text in the list, or a
      // trailing comma, leaves all items as single tokens. 31 items are too few, 32 are enough.
      if (!sep.is_op(std::string_view(&close, 1)) || run->size() < kMinRunItems) break;
      seek(after_item);
      out.kind = TokenKind::LiteralRun;
      out.start = start;
      out.end = end;
      out.run = std::move(run);
      return true;
    }
    seek(from);
    return false;
  }

  // With a limit of 2, the third open bracket raises depth_ to 3 and throws. Both kinds of bracket
  // share one count and are not matched with each other. A closing one at depth 0 is ignored, as
  // the unsigned depth_ would wrap.
  void nest(char c) {
    if (c == '(' || c == '[') {
      if (++depth_ > max_nesting_) {
        throw_parser_error(
            ParserError::Kind::RecursionLimitExceeded,
            fmt::format("recursion limit exceeded: the statement nests more than {} levels deep", max_nesting_));
      }
    } else if ((c == ')' || c == ']') && depth_ > 0) {
      --depth_;
    }
  }

  Location loc() const { return Location{line_, column_, static_cast<uint32_t>(pos_)}; }
  // Gives 0 past the end, so looking ahead needs no bounds test of its own. A zero byte in the
  // text looks the same, which is why loops that must notice the end ask at_end().
  unsigned char peek(size_t ahead = 0) const {
    return pos_ + ahead < sql_.size() ? static_cast<unsigned char>(sql_[pos_ + ahead]) : 0;
  }
  bool at_end(size_t ahead = 0) const { return pos_ + ahead >= sql_.size(); }

  // Moves one byte on, keeping line and column (columns count characters).
  void advance() {
    // For é, which takes two bytes, pos_ grows by 2 and column_ by 1. Text must be passed over
    // this way and not by adding to pos_, or line and column fall behind.
    unsigned char c = peek();
    ++pos_;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes of a UTF-8 character do not move the column; the lead
      // byte did.
      ++column_;
    }
  }
  void advance(size_t n) {
    for (size_t i = 0; i < n; ++i) advance();
  }

  [[noreturn]] void fail(const std::string& what, Location at) const {
    throw_parser_error(ParserError::Kind::Tokenizer, fmt::format("{} at Line: {}, Column: {}", what, at.line, at.column),
                       at);
  }

  void skip_space_and_comments() {
    for (;;) {
      unsigned char c = peek();
      if (at_end()) return;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        advance();
      } else if (c == '-' && peek(1) == '-') {
        while (!at_end() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        Location start = loc();
        advance(2);
        // Block comments nest, as in PostgreSQL; a counter keeps this flat.
        int depth = 1;
        while (depth > 0) {
          if (at_end()) fail("Unexpected EOF while in a multi-line comment", start);
          if (peek() == '*' && peek(1) == '/') {
            advance(2);
            --depth;
          } else if (peek() == '/' && peek(1) == '*') {
            advance(2);
            ++depth;
          } else {
            advance();
          }
        }
      } else {
        return;
      }
    }
  }

  // Expects the cursor on a byte that is neither blank nor the start of a comment. The order of
  // the branches matters: prefixed strings come before words, since their letters also start
  // names, and numbers before operators, since .5 begins with a dot. Each branch moves on by at
  // least one byte or throws, so run() cannot stall.
  void next_token(Token& t) {
    unsigned char c = peek();
    // Prefixed strings: E'...', N'...', X'...'.
    if ((c == 'e' || c == 'E') && peek(1) == '\'') {
      advance();
      t.kind = TokenKind::EscapedString;
      t.text = read_escaped_string();
      return;
    }
    if ((c == 'n' || c == 'N') && peek(1) == '\'') {
      advance();
      t.kind = TokenKind::NationalString;
      t.text = read_quoted('\'', "Unterminated string literal");
      return;
    }
    if ((c == 'x' || c == 'X') && peek(1) == '\'') {
      Location start = loc();
      advance();
      t.kind = TokenKind::HexString;
      t.text = read_quoted('\'', "Unterminated string literal");
      for (char h : t.text) {
        if (!is_hex(static_cast<unsigned char>(h))) fail("Invalid hexadecimal string literal", start);
      }
      return;
    }
    if ((c == 'b' || c == 'B') && peek(1) == '\'') {
      Location start = loc();
      advance();
      t.kind = TokenKind::BitString;
      t.text = read_quoted('\'', "Unterminated string literal");
      for (char h : t.text) {
        if (h != '0' && h != '1') fail("Invalid binary string literal", start);
      }
      return;
    }
    if ((c == 'u' || c == 'U') && peek(1) == '&' && peek(2) == '\'') {
      Location start = loc();
      advance(2);
      t.kind = TokenKind::String;
      // Doubled quotes are folded first and escapes decoded second. The result is a plain String
      // token, so it may also be an item of a literal run.
      t.text = decode_unicode_escapes(read_quoted('\'', "Unterminated string literal"), start);
      return;
    }
    if (is_ident_start(c)) {
      size_t begin = pos_;
      while (!at_end() && is_ident_part(peek())) advance();
      t.kind = TokenKind::Word;
      t.text = std::string(sql_.substr(begin, pos_ - begin));
      return;
    }
    if (c == '"' || c == '`') {
      t.kind = TokenKind::Word;
      t.quote = c == '"' ? QuoteStyle::DoubleQuote : QuoteStyle::Backtick;
      t.text = read_quoted(static_cast<char>(c), c == '"' ? "Unterminated quoted identifier" : "Unterminated quoted identifier");
      return;
    }
    if (c == '\'') {
      t.kind = TokenKind::String;
      t.text = read_quoted('\'', "Unterminated string literal");
      return;
    }
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
      read_number(t);
      return;
    }
    if (c == '$') {
      if (is_digit(peek(1))) {
        size_t begin = pos_;
        advance();
        while (is_digit(peek())) advance();
        t.kind = TokenKind::Placeholder;
        t.text = std::string(sql_.substr(begin, pos_ - begin));
        return;
      }
      read_dollar_quoted(t);
      return;
    }
    // A lone ? is a placeholder, while ?| and ?& are left for the operator table.
    if (c == '?' && peek(1) != '|' && peek(1) != '&') {
      advance();
      t.kind = TokenKind::Placeholder;
      t.text.push_back('?');
      return;
    }
    for (std::string_view op : kOperators) {
      // For a <=> b the table offers <=> before <= and <. Near the end of the text substr() gives
      // fewer bytes, which equal no longer operator.
      if (op[0] == c && sql_.substr(pos_, op.size()) == op) {
        advance(op.size());
        t.kind = TokenKind::Operator;
        t.text = std::string(op);
        return;
      }
    }
    Location at = loc();
    std::string ch;
    size_t n = 1;
    if (c >= 0x80) {
      while (n < 4 && (peek(n) & 0xC0) == 0x80) ++n;
    }
    ch = std::string(sql_.substr(pos_, n));
    fail(fmt::format("Unexpected character '{}'", ch), at);
  }

  // A quoted run closed by `q`, where a doubled `q` stands for one.
  std::string read_quoted(char q, const char* unterminated) {
    Location start = loc();
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail(unterminated, start);
      char c = static_cast<char>(peek());
      if (c == q) {
        // 'it''s' gives it's; without this look at the next byte the string would end after it.
        if (peek(1) == static_cast<unsigned char>(q)) {
          out += q;
          advance(2);
          continue;
        }
        advance();
        return out;
      }
      out += c;
      advance();
    }
  }

  // E'...': backslash escapes as PostgreSQL reads them, '' as one quote.
  std::string read_escaped_string() {
    Location start = loc();
    advance();
    std::string out;
    for (;;) {
      if (at_end()) fail("Unterminated encoded string literal", start);
      char c = static_cast<char>(peek());
      if (c == '\'') {
        if (peek(1) == '\'') {
          out += '\'';
          advance(2);
          continue;
        }
        advance();
        return out;
      }
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      // The byte after the backslash is consumed below, before the quote test can see it, so \'
      // does not close the string.
      advance();
      if (at_end()) fail("Unterminated encoded string literal", start);
      char e = static_cast<char>(peek());
      advance();
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
          uint32_t v = 0;
          int n = 0;
          while (n < 2 && is_hex(peek())) {
            v = v * 16 + hex_value(peek());
            advance();
            ++n;
          }
          if (n == 0) {
            out += 'x';
          } else {
            out += static_cast<char>(v);
          }
          break;
        }
        case 'u':
        case 'U': {
          int want = e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (int i = 0; i < want; ++i) {
            if (!is_hex(peek())) fail("Invalid Unicode escape in string literal", start);
            v = v * 16 + hex_value(peek());
            advance();
          }
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) fail("Invalid Unicode escape in string literal", start);
          base::utf8_append(out, v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            int n = 1;
            while (n < 3 && peek() >= '0' && peek() <= '7') {
              v = v * 8 + (peek() - '0');
              advance();
              ++n;
            }
            out += static_cast<char>(v & 0xFF);
          } else {
            out += e;
          }
      }
    }
  }

  // U&'...': \XXXX and \+XXXXXX name code points, \\ is a backslash.
  std::string decode_unicode_escapes(const std::string& in, Location start) const {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\\') {
        out += in[i];
        continue;
      }
      if (i + 1 < in.size() && in[i + 1] == '\\') {
        out += '\\';
        ++i;
        continue;
      }
      size_t want = 4;
      size_t p = i + 1;
      if (p < in.size() && in[p] == '+') {
        want = 6;
        ++p;
      }
      if (p + want > in.size()) fail("Invalid Unicode escape in string literal", start);
      uint32_t v = 0;
      for (size_t k = 0; k < want; ++k) {
        unsigned char h = static_cast<unsigned char>(in[p + k]);
        if (!is_hex(h)) fail("Invalid Unicode escape in string literal", start);
        v = v * 16 + hex_value(h);
      }
      // Surrogate halves are refused one by one, so a pair such as \D83D\DE00 fails instead of
      // making one character.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || v == 0) fail("Invalid Unicode escape in string literal", start);
      base::utf8_append(out, v);
      // Leaves i on the last digit for the loop to step past: for \0041 at index 0, p is 1 and i
      // becomes 4.
      i = p + want - 1;
    }
    return out;
  }

  static uint32_t hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  }

  void read_number(Token& t) {
    size_t begin = pos_;
    while (is_digit(peek())) advance();
    // 1. and 1.5 take the dot, but a number ends before two dots, so 1..5 gives 1 first.
    if (peek() == '.' && peek(1) != '.') {
      advance();
      while (is_digit(peek())) advance();
    }
    // An exponent needs a digit: 1e-3 is one number, while 1e and 1e+ give 1 and leave the e to be
    // read as a word.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      advance(2);
      while (is_digit(peek())) advance();
    }
    t.kind = TokenKind::Number;
    t.text = std::string(sql_.substr(begin, pos_ - begin));
  }

  // $tag$ ... $tag$ (the tag may be empty).
  void read_dollar_quoted(Token& t) {
    Location start = loc();
    size_t p = pos_ + 1;
    while (p < sql_.size() && sql_[p] != '$' && is_ident_part(static_cast<unsigned char>(sql_[p])) && sql_[p] != '$') ++p;
    if (p >= sql_.size() || sql_[p] != '$' ||
        (p > pos_ + 1 && is_digit(static_cast<unsigned char>(sql_[pos_ + 1])))) {
      fail("Unexpected character '$'", start);
    }
    std::string tag(sql_.substr(pos_ + 1, p - pos_ - 1));
    std::string delim = "$" + tag + "$";
    advance(delim.size());
    // The nearest equal delimiter closes the string and any other is plain text, so $a$x $b$ y$a$
    // holds x $b$ y. Nothing in between is unescaped.
    size_t close = sql_.find(delim, pos_);
    if (close == std::string_view::npos) fail("Unterminated dollar-quoted string", start);
    t.kind = TokenKind::DollarQuotedString;
    t.tag = tag;
    t.text = std::string(sql_.substr(pos_, close - pos_));
    advance(close - pos_ + delim.size());
  }

  std::string_view sql_;
  size_t max_nesting_;
  TokenCounter* counter_;
  size_t unpacked_items_ = 0;
  size_t depth_ = 0;  // brackets open at the cursor
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
};

}  // namespace

bool Token::is_keyword(std::string_view keyword) const {
  // A quoted "in" is a name, never the keyword IN. Only the token's text is folded, so a lower
  // case letter in keyword matches nothing.
  if (kind != TokenKind::Word || quote != QuoteStyle::None || text.size() != keyword.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

std::string Token::display() const {
  switch (kind) {
    case TokenKind::Eof: return "EOF";
    case TokenKind::Word: return Ident(text, quote).to_sql();
    case TokenKind::String: return Ident(text, static_cast<QuoteStyle>('\'')).to_sql();
    case TokenKind::EscapedString: return "E'" + text + "'";
    case TokenKind::NationalString: return "N'" + text + "'";
    case TokenKind::HexString: return "X'" + text + "'";
    case TokenKind::BitString: return "B'" + text + "'";
    case TokenKind::DollarQuotedString: return "$" + tag + "$" + text + "$" + tag + "$";
    // Item 0 exists, as literal_run() makes no run of fewer than kMinRunItems items.
    case TokenKind::LiteralRun: return run->item(0).to_sql() + ", ...";
    default: return text;
  }
}

// No depth can be greater than SIZE_MAX, so this turns the nesting limit off.
std::vector<Token> tokenize(std::string_view sql) { return tokenize(sql, SIZE_MAX); }

std::vector<Token> tokenize(std::string_view sql, size_t max_nesting) { return tokenize(sql, max_nesting, nullptr); }

std::vector<Token> tokenize(std::string_view sql, size_t max_nesting, TokenCounter* counter) {
  // The shorter overloads end up here, so each call is counted once, even if the reading then
  // throws.
  ++detail::mutable_read_counts().tokenized;
  return Tokenizer(sql, max_nesting, counter).run();
}

namespace detail {
ReadCounts& mutable_read_counts() {
  // Each thread has its own counts, so they need no lock and show only the calls made on that
  // thread.
  thread_local ReadCounts counts;
  return counts;
}
}  // namespace detail

}  // namespace engine::sql
