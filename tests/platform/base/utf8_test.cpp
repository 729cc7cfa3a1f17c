#include "platform/base/utf8.h"
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: malformed
    std::uint32_t code_point;
  };
  for (const Case& c : std::vector<Case>{{"A", 1, 0x41},
                                         {"\xC3\xA9", 2, 0xE9},
                                         {"\xE2\x82\xAC", 3, 0x20AC},
                                         {"\xF0\x9F\x98\x80", 4, 0x1F600},
                                         {"\xC0\xAF", 0, 0},           // overlong
                                         {"\xE0\x80\xAF", 0, 0},       // overlong
                                         {"\xED\xA0\x80", 0, 0},       // surrogate
                                         {"\xF4\x90\x80\x80", 0, 0},   // past U+10FFFF
                                         {"\xE2\x82", 0, 0},           // cut off
                                         {"\x80", 0, 0},               // continuation byte
                                         {"\xC3\x28", 0, 0}}) {        // bad continuation
    std::uint32_t cp = 0;
    EXPECT_EQ(base::utf8_decode(c.bytes, 0, &cp), c.length) << c.bytes;
    if (c.length) {
      EXPECT_EQ(cp, c.code_point);
    }
  }
  EXPECT_TRUE(base::is_valid_utf8(""));
  EXPECT_TRUE(base::is_valid_utf8("caf\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_FALSE(base::is_valid_utf8("caf\xC3"));
}

TEST(Utf8, FindsTheFirstMalformedByteAndReplacesMalformedParts) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> invalid_at;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt, ""},
           {"plain ascii text longer than eight", std::nullopt, "plain ascii text longer than eight"},
           {"0123456789\xC3\xA9", std::nullopt, "0123456789\xC3\xA9"},
           {"01234567\x80", 8, "01234567" + r},
           {"ab\xE2\x82", 2, "ab" + r},                // a cut-off start is one replacement
           {"\xE2\x82x", 0, r + "x"},
           {"\xF0\x9F\x98", 0, r},
           {"\xC0\xAF", 0, r + r},                    // overlong: two stray bytes
           {"\xED\xA0\x80", 0, r + r + r},           // a surrogate: three
           {"ok\xF4\x90\x80\x80", 2, "ok" + r + r + r + r}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base::invalid_utf8_at(c.bytes), c.invalid_at);
    EXPECT_EQ(base::is_valid_utf8(c.bytes), !c.invalid_at.has_value());
    EXPECT_EQ(base::utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceAndFoldsAsciiCase) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" \t\r\n", ""},
           {"\xC2\xA0 a b\xE3\x80\x80", "a b"},               // no-break and ideographic spaces
           {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},               // line separator, hair space
           {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},               // zero width space is not white space
           {" x \xC3", "x \xC3"},                                // a malformed end stops the trim
           {"\x80 x ", "\x80 x"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::trim_white_space(c.text), c.trimmed);
  }
  EXPECT_EQ(base::ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(base::ascii_upper("aBc-\xC3\xA9"), "ABC-\xC3\xA9");
  EXPECT_TRUE(base::iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(base::iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(base::iequals_ascii("\xC3\xA9", "\xC3\x89"));
  EXPECT_TRUE(base::istarts_with_ascii("HTTPS://x", "https://"));
  EXPECT_FALSE(base::istarts_with_ascii("http", "https"));
}

}  // namespace
