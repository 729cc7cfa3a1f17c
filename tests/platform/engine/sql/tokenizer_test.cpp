#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/engine/sql/parser.h"
#include "platform/engine/sql/tokenizer.h"

namespace engine::sql {
namespace {

std::vector<std::string> texts(std::string_view sql) {
  std::vector<std::string> out;
  for (const Token& t : tokenize(sql)) {
    if (t.kind != TokenKind::Eof) out.push_back(t.text);
  }
  return out;
}

TEST(Tokenizer, OperatorsAreTakenLongestFirst) {
  EXPECT_EQ(texts("a<->b<=>c<#>d@>e<@f->g->>h#>i#>>j||k::l"),
            (std::vector<std::string>{"a", "<->", "b", "<=>", "c", "<#>", "d", "@>", "e", "<@", "f", "->", "g", "->>",
                                      "h", "#>", "i", "#>>", "j", "||", "k", "::", "l"}));
  EXPECT_EQ(texts("<= >= <> != << >> && ~* !~* !~ => := #- @@ ?| ?&"),
            (std::vector<std::string>{"<=", ">=", "<>", "!=", "<<", ">>", "&&", "~*", "!~*", "!~", "=>", ":=", "#-",
                                      "@@", "?|", "?&"}));
  EXPECT_EQ(texts("a<-1"), (std::vector<std::string>{"a", "<", "-", "1"}));
}

TEST(Tokenizer, LiteralsAndIdentifiers) {
  struct C {
    const char* sql;
    TokenKind kind;
    const char* text;
    QuoteStyle quote;
  };
  const C cases[] = {
      {"'it''s'", TokenKind::String, "it's", QuoteStyle::None},
      {"''", TokenKind::String, "", QuoteStyle::None},
      {"E'a\\nb\\t\\\\\\'q'", TokenKind::EscapedString, "a\nb\t\\'q", QuoteStyle::None},
      {"e'\\x41\\101\\u00e9\\U0001F600'", TokenKind::EscapedString, "AA\xC3\xA9\xF0\x9F\x98\x80", QuoteStyle::None},
      {"E'x''y'", TokenKind::EscapedString, "x'y", QuoteStyle::None},
      {"N'nat'", TokenKind::NationalString, "nat", QuoteStyle::None},
      {"X'0aFF'", TokenKind::HexString, "0aFF", QuoteStyle::None},
      {"$$a 'b' $c$$", TokenKind::DollarQuotedString, "a 'b' $c", QuoteStyle::None},
      {"$fn$ x $$ y $fn$", TokenKind::DollarQuotedString, " x $$ y ", QuoteStyle::None},
      {"$12", TokenKind::Placeholder, "$12", QuoteStyle::None},
      {"?", TokenKind::Placeholder, "?", QuoteStyle::None},
      {"123", TokenKind::Number, "123", QuoteStyle::None},
      {"1.5e-3", TokenKind::Number, "1.5e-3", QuoteStyle::None},
      {".5", TokenKind::Number, ".5", QuoteStyle::None},
      {"7.", TokenKind::Number, "7.", QuoteStyle::None},
      {"select", TokenKind::Word, "select", QuoteStyle::None},
      {"_a1$b", TokenKind::Word, "_a1$b", QuoteStyle::None},
      {"\"My \"\"Col\"\"\"", TokenKind::Word, "My \"Col\"", QuoteStyle::DoubleQuote},
      {"`we``ird`", TokenKind::Word, "we`ird", QuoteStyle::Backtick},
      {"\xC3\xA9t\xC3\xA9", TokenKind::Word, "\xC3\xA9t\xC3\xA9", QuoteStyle::None},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<Token> toks = tokenize(c.sql);
    ASSERT_EQ(toks.size(), 2u);
    EXPECT_EQ(toks[0].kind, c.kind);
    EXPECT_EQ(toks[0].text, c.text);
    EXPECT_EQ(toks[0].quote, c.quote);
    EXPECT_EQ(toks[1].kind, TokenKind::Eof);
  }
  EXPECT_EQ(tokenize("$fn$x$fn$")[0].tag, "fn");
  // A quoted word is never a keyword.
  EXPECT_TRUE(tokenize("Select")[0].is_keyword("SELECT"));
  EXPECT_FALSE(tokenize("\"SELECT\"")[0].is_keyword("SELECT"));
}

TEST(Tokenizer, CommentsAreSkippedAndPositionsKept) {
  std::vector<Token> toks = tokenize("-- head\nSELECT /* a /* nested */ b */ x,\n\t\"é\" -- tail");
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(toks[0].text, "SELECT");
  EXPECT_EQ(toks[0].start.line, 2u);
  EXPECT_EQ(toks[0].start.column, 1u);
  EXPECT_EQ(toks[0].start.offset, 8u);
  EXPECT_EQ(toks[0].end.offset, 14u);
  EXPECT_EQ(toks[1].text, "x");
  EXPECT_EQ(toks[1].start.column, 31u);
  EXPECT_EQ(toks[2].text, ",");
  EXPECT_EQ(toks[3].text, "\xC3\xA9");
  EXPECT_EQ(toks[3].start.line, 3u);
  EXPECT_EQ(toks[3].start.column, 2u);
  EXPECT_EQ(toks[3].end.column, 5u);  // columns count characters, not bytes
  EXPECT_EQ(toks[3].end.offset - toks[3].start.offset, 4u);
  EXPECT_EQ(toks[4].kind, TokenKind::Eof);
  EXPECT_EQ(toks[4].start.line, 3u);
}

TEST(Tokenizer, InvalidInputIsAnError) {
  for (const char* bad : {"'open", "\"open", "`open", "/* open", "E'open", "$$open", "X'0G'", "a \\ b", "$ x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(tokenize(bad), base::Error);
  }
}

// The items of a long IN list of plain constants are one token, parsed into one
// node whose items are those the parser reads one by one; other lists (short ones,
// ones with any other item, lists that are not IN's) are read a token per item.
TEST(Tokenizer, LongInListsOfConstantsAreOneToken) {
  auto numbers = [](int n, const std::string& sep = ", ") {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? sep : "") + std::to_string(i * 3);
    return s;
  };
  struct C {
    std::string sql;
    size_t tokens;  // without Eof
  };
  const std::vector<C> cases = {
      {"x IN (" + numbers(40) + ")", 5},
      {"x NOT IN (" + numbers(40) + ")", 6},
      {"x IN (-1, - 2, 'it''s', NULL, null, '', 1.5e3, 007, " + numbers(40) + ")", 5},
      {"x IN (/* a */ 1 -- b\n, " + numbers(40, " ,\n ") + " )", 5},
      {"x IN (" + numbers(31) + ")", 4 + 31 + 30},
      {"x IN (" + numbers(40) + ", 1 + 2)", 4 + 40 + 40 + 3},
      {"x IN (" + numbers(40) + ", y)", 4 + 40 + 40 + 1},
      {"x IN (" + numbers(40) + ", $1)", 4 + 40 + 40 + 1},
      {"x IN (" + numbers(40) + ", TRUE)", 4 + 40 + 40 + 1},
      {"x IN (" + numbers(40) + ", -'a')", 4 + 40 + 40 + 2},
      {"x IN (" + numbers(40) + ", 3::int)", 4 + 40 + 40 + 3},
      {"x IN (" + numbers(40) + ", 'a' 'b')", 4 + 40 + 40 + 2},
      {"x IN (" + numbers(40) + ", E'a')", 4 + 40 + 40 + 1},
      {"x IN (" + numbers(40) + ",)", 4 + 40 + 40},
      {"f(" + numbers(40) + ")", 3 + 40 + 39},
      // = ANY and <> ALL of many integers are IN and NOT IN lists, one token for
      // the items; other comparisons and other items keep a token per item.
      {"x = ANY([" + numbers(40) + "])", 8},
      {"x <> ALL([" + numbers(40) + "])", 8},
      {"x = SOME([-1, " + numbers(40) + "])", 8},
      {"x < ANY([" + numbers(40) + "])", 8},
      {"x = ANY([" + numbers(40) + "] || y)", 10},
      {"x = ANY([" + numbers(40) + ", 1.5])", 7 + 41 + 40},
      {"x = ANY([" + numbers(40) + ", 'a'])", 7 + 41 + 40},
      {"x = ANY([" + numbers(40) + ", 1234567890123456789])", 7 + 41 + 40},
      {"x = [" + numbers(40) + "]", 4 + 40 + 39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(tokenize(c.sql).size() - 1, c.tokens);
    // Two of them do not parse.
    if (c.sql.find(",)") != std::string::npos || c.sql.find("'a' 'b'") != std::string::npos) continue;
    Expr e = parse_expression(c.sql);
    EXPECT_EQ(parse_expression(e.to_sql()), e);
    const auto* in = e.as<InList>();
    if (in == nullptr || c.tokens > 6) continue;
    ASSERT_NE(in->run, nullptr);
    // Each packed item is the item parsed alone, and the whole prints as written.
    std::string open = c.sql.substr(0, c.sql.find('(') + 1);
    std::string printed = open;
    for (size_t i = 0; i < in->run->size(); ++i) {
      Expr item = in->run->item(i);
      printed += (i ? ", " : "") + item.to_sql();
      EXPECT_EQ(item, parse_expression(item.to_sql()));
    }
    EXPECT_EQ(e.to_sql(), printed + ")");
  }
  // = ANY and <> ALL read as IN and NOT IN; another comparison keeps its array of
  // the items, as read one by one.
  for (const auto& [any, in] : {std::pair<std::string, std::string>{"x = ANY([", "x IN ("},
                                 std::pair<std::string, std::string>{"x <> ALL([", "x NOT IN ("}}) {
    Expr quantified = parse_expression(any + numbers(40) + "])");
    ASSERT_TRUE(quantified.is<InList>());
    EXPECT_TRUE(quantified.as<InList>()->quantified);
    EXPECT_EQ(quantified.to_sql(), any + numbers(40) + "])");
    quantified.as<InList>()->quantified = false;
    EXPECT_EQ(quantified, parse_expression(in + numbers(40) + ")"));
  }
  Expr less = parse_expression("x < ANY([" + numbers(40) + "])");
  ASSERT_TRUE(less.is<AnyAllOp>());
  Expr unpacked = parse_expression("x < ANY([" + numbers(40) + ", 0 + 0])");
  unpacked.as<AnyAllOp>()->right->as<Array>()->items.pop_back();
  EXPECT_EQ(less, unpacked);
  EXPECT_EQ(less.to_sql(), "x < ANY([" + numbers(40) + "])");
  // Packed and unpacked trees of the same items are equal.
  Expr packed = parse_expression("x IN (" + numbers(40) + ")");
  Expr plain = parse_expression("x IN (" + numbers(40) + ", 0 + 0)");
  plain.as<InList>()->list.pop_back();
  plain.as<InList>()->list.back() = parse_expression("117");
  EXPECT_EQ(packed, plain);
  plain.as<InList>()->list.back() = parse_expression("118");
  EXPECT_FALSE(packed == plain);
  // The list of POSITION(x IN (...)) stays a row of its items.
  Expr pos = parse_expression("POSITION('a' IN (" + numbers(40) + "))");
  const auto* p = pos.as<Position>();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->haystack->is<Tuple>());
  EXPECT_EQ(p->haystack->as<Tuple>()->items.size(), 40u);
  // An unterminated string among the items is the same error as anywhere.
  EXPECT_THROW(tokenize("x IN (" + numbers(40) + ", 'a)"), base::Error);
}

// A counter is told the tokens as they grow, every kTokensPerCount of them, and may
// stop the reading; the items of a packed list the planner takes one by one (numbers
// mixed with texts, integers with fractions, exponents) count a token each, the
// other packed lists one token in all.
TEST(Tokenizer, ACounterIsToldTheTokensAsTheyGrow) {
  struct Counter final : TokenCounter {
    size_t last = 0;
    size_t calls = 0;
    size_t stop_at = SIZE_MAX;
    void grew(size_t tokens) override {
      EXPECT_GT(tokens, last);
      last = tokens;
      ++calls;
      if (tokens >= stop_at) throw base::Error("stopped");
    }
  };
  auto list = [](int n, auto item) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + item(i);
    return s;
  };
  auto integer = [](int i) { return std::to_string(i); };
  auto mixed = [](int i) { return i % 2 == 0 ? std::to_string(i) : "'" + std::to_string(i) + "'"; };
  auto fraction = [](int i) { return std::to_string(i) + ".5"; };
  auto both = [](int i) { return i % 2 == 0 ? std::to_string(i) : std::to_string(i) + ".5"; };
  const size_t n = 3 * TokenCounter::kTokensPerCount;
  struct C {
    std::string sql;
    size_t at_least;  // what the counter was last told, at least
    size_t at_most;
  };
  const std::vector<C> cases = {
      {"SELECT " + list(static_cast<int>(n), integer), 2 * n - TokenCounter::kTokensPerCount, 2 * n},
      {"SELECT x IN (" + list(static_cast<int>(n), integer) + ")", 0, 0},
      {"SELECT x IN (" + list(static_cast<int>(n), fraction) + ")", 0, 0},
      {"SELECT x IN (" + list(static_cast<int>(n), mixed) + ")", n, n + 8},
      {"SELECT x IN (" + list(static_cast<int>(n), both) + ")", n, n + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 40));
    Counter counter;
    auto tokens = tokenize(c.sql, SIZE_MAX, &counter);
    EXPECT_GE(counter.last, c.at_least);
    EXPECT_LE(counter.last, c.at_most);
    EXPECT_EQ(tokens.size() - 1, tokenize(c.sql).size() - 1);
  }
  Counter stopping;
  stopping.stop_at = TokenCounter::kTokensPerCount;
  EXPECT_THROW(tokenize("SELECT " + list(static_cast<int>(n), integer), SIZE_MAX, &stopping), base::Error);
  EXPECT_EQ(stopping.calls, 1u);
}

}  // namespace
}  // namespace engine::sql
