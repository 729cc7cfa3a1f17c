#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>

#include "platform/arrow/buffer.h"

#include "platform/engine/functions/function_test_util.h"

namespace engine::functions::testing {
// The file's own namespace: its helpers share a unit with other test files'.
namespace scalar_string_tests {
namespace {

using S = ScalarValue;

struct Case {
  std::string fn;
  std::vector<ColumnarValue> args;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.fn + " case " + std::to_string(i));
    EXPECT_EQ(run(c.fn, c.args), c.expected);
  }
}

TEST(StringFunctions, LengthsAndCaseCountCharacters) {
  run_cases({
      {"length", {Str({"abc", "", std::nullopt, "héllo", "日本"})}, "[3, 0, null, 5, 2]"},
      {"char_length", {Str({"🙂x"})}, "[2]"},
      {"octet_length", {Str({"héllo", ""})}, "[6, 0]"},
      {"lower", {Str({"ABC", "ÀÉÎ", std::nullopt})}, "[abc, àéî, null]"},
      {"upper", {Str({"straße", "ǆ"})}, "[STRASSE, Ǆ]"},
      {"initcap", {Str({"hello wORLD", "élan vital-x", ""})}, "[Hello World, Élan Vital-X, ]"},
  });
}

TEST(StringFunctions, TrimPadSubstring) {
  run_cases({
      {"trim", {Str({"  a b  ", "", std::nullopt})}, "[a b, , null]"},
      {"btrim", {Str({"xxaxx"}), S::utf8("x")}, "[a]"},
      {"ltrim", {Str({"  a  "})}, "[a  ]"},
      {"rtrim", {Str({"  a  "})}, "[  a]"},
      {"rtrim", {Str({"añññ"}), S::utf8("ñ")}, "[a]"},
      {"lpad", {Str({"hi", "hello"}), S::int64(4)}, "[  hi, hell]"},
      {"lpad", {Str({"5"}), S::int64(3), S::utf8("0")}, "[005]"},
      {"rpad", {Str({"ab"}), S::int64(5), S::utf8("xy")}, "[abxyx]"},
      {"rpad", {Str({"é"}), S::int64(3), S::utf8("ü")}, "[éüü]"},
      {"lpad", {Str({"ab"}), S::int64(-1)}, "[]"},
      {"lpad", {Str({"ab"}), S::int64(5), S::utf8("")}, "[ab]"},
      {"left", {Str({"héllo", "héllo"}), I64({2, -2})}, "[hé, hél]"},
      {"right", {Str({"héllo", "héllo", "ab"}), I64({2, -2, 9})}, "[lo, llo, ab]"},
      {"substr", {Str({"héllo"}), S::int64(2)}, "[éllo]"},
      {"substring", {Str({"héllo", "abc", "abc"}), I64({2, 0, -5}), I64({3, 2, 7})}, "[éll, a, a]"},
      {"substr", {Str({"abc"}), S::int64(10)}, "[]"},
      // constant bounds over a column with nulls and characters of several bytes
      {"substr", {Str({"héllo", std::nullopt, "", "ab", "日本語"}), S::int64(2), S::int64(2)}, "[él, null, , b, 本語]"},
      {"substring", {Str({"abc", std::nullopt, "x"}), S::int64(0), S::int64(2)}, "[a, null, x]"},
      {"substr", {Str({"abc", "abcdef"}), S::int64(-1)}, "[abc, abcdef]"},
      {"substr", {Str({"abc", std::nullopt}), S::int64(3), S::int64(0)}, "[, null]"},
      {"substr", {Str({"abc", "d"}), S::null_of(arrow::int64()), S::int64(1)}, "[null, null]"},
  });
}

TEST(StringFunctions, SearchReplaceSplit) {
  run_cases({
      {"strpos", {Str({"héllo", "abc", ""}), S::utf8("l")}, "[3, 0, 0]"},
      {"position", {Str({"abc"}), S::utf8("")}, "[1]"},
      {"replace", {Str({"aXbXc", "", std::nullopt}), S::utf8("X"), S::utf8("--")}, "[a--b--c, , null]"},
      {"replace", {Str({"abc"}), S::utf8(""), S::utf8("z")}, "[abc]"},
      {"translate", {Str({"12345"}), S::utf8("143"), S::utf8("ax")}, "[a2x5]"},
      {"translate", {Str({"héllo"}), S::utf8("é"), S::utf8("e")}, "[hello]"},
      {"repeat", {Str({"ab", "x", "é"}), I64({3, 0, 2})}, "[ababab, , éé]"},
      {"reverse", {Str({"abc", "héllo", ""})}, "[cba, olléh, ]"},
      {"split_part", {Str({"a,b,c"}), S::utf8(","), I64({2})}, "[b]"},
      {"split_part", {Str({"a,b,c", "a,b,c", "a,b,c"}), S::utf8(","), I64({-1, 4, -4})}, "[c, , ]"},
      {"starts_with", {Str({"hello", "", std::nullopt}), S::utf8("he")}, "[true, false, null]"},
      {"ends_with", {Str({"hello"}), S::utf8("")}, "[true]"},
      {"ascii", {Str({"A", "é", ""})}, "[65, 233, 0]"},
      {"chr", {I64({65, 233, 128578})}, "[A, é, 🙂]"},
      {"concat", {Str({"a", std::nullopt}), S::utf8("b"), I64({1, 2})}, "[ab1, b2]"},
      {"concat_ws", {S::utf8("-"), Str({"a", std::nullopt}), S::utf8("b")}, "[a-b, b]"},
      {"concat_ws", {S::utf8(std::nullopt), Str({"a"})}, "[null]"},
      {"string_to_array", {Str({"a,b,,c", "", std::nullopt}), S::utf8(",")}, "[[a, b, , c], [], null]"},
      {"string_to_array", {Str({"a,b,*"}), S::utf8(","), S::utf8("*")}, "[[a, b, null]]"},
      {"string_to_array", {Str({"héj"}), S::utf8(std::nullopt)}, "[[h, é, j]]"},
  });
}

TEST(StringFunctions, DigestsAndEncodings) {
  run_cases({
      {"md5", {Str({"", "abc"})}, "[d41d8cd98f00b204e9800998ecf8427e, 900150983cd24fb0d6963f7d28e17f72]"},
      {"sha256", {Str({"abc"})}, "[ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad]"},
      {"encode", {Str({"hello", "", "é"}), S::utf8("base64")}, "[aGVsbG8=, , w6k=]"},
      {"encode", {Str({"AZ"}), S::utf8("hex")}, "[415a]"},
      {"encode", {Str({"a\\b"}), S::utf8("escape")}, "[a\\\\b]"},
      {"decode", {Str({"aGVsbG8=", "YQ"}), S::utf8("base64")}, "[68656c6c6f, 61]"},
      {"decode", {Str({"415A"}), S::utf8("HEX")}, "[415a]"},
      {"to_hex", {I64({255, 0, -1})}, "[ff, 0, ffffffffffffffff]"},
  });
  auto u = call("uuid", {}, 3);
  ASSERT_TRUE(u.is_array());
  ASSERT_EQ(u.array()->length(), 3);
  const auto& s = u.array()->as<arrow::StringArray>();
  EXPECT_EQ(s.value(0).size(), 36u);
  EXPECT_NE(s.value(0), s.value(1));
}

TEST(StringFunctions, LargeStringsKeepTheirType) {
  auto r = call("upper", {Cast(Str({"ab"}), arrow::large_utf8())});
  EXPECT_EQ(r.data_type()->id(), arrow::Type::LargeUtf8);
  EXPECT_EQ(text(r), "[AB]");
  EXPECT_EQ(run("length", {Cast(Str({"héllo"}), arrow::large_utf8())}), "[5]");
}

TEST(StringFunctions, ConstantArgumentsGiveConstants) {
  EXPECT_EQ(run("upper", {S::utf8("abc")}), "scalar ABC");
  EXPECT_EQ(run("concat", {S::utf8("a"), S::utf8("b")}), "scalar ab");
  EXPECT_EQ(run("lpad", {S::utf8(std::nullopt), S::int64(3)}), "scalar NULL");
}

TEST(StringFunctions, InvalidArgumentsFailNamingTheFunction) {
  struct Bad {
    std::string fn;
    std::vector<ColumnarValue> args;
    std::string message;
  };
  std::vector<Bad> bad = {
      {"split_part", {Str({"a"}), S::utf8(","), S::int64(0)}, "Execution error: split_part: field position must not be zero"},
      {"substr", {Str({"a"}), S::int64(1), S::int64(-1)}, "Execution error: negative substring length not allowed: substr(str, 1, -1)"},
      {"chr", {I64({0})}, "Execution error: chr: null character not permitted"},
      {"chr", {I64({0x110000})}, "Execution error: chr: requested character 1114112 is not a valid Unicode code point"},
      {"encode", {Str({"a"}), S::utf8("rot13")},
       "Execution error: encode: unrecognized encoding \"rot13\"; expected base64, hex or escape"},
      {"decode", {Str({"abc"}), S::utf8("hex")}, "Execution error: decode: hex text of odd length"},
      {"repeat", {Str({"ab"}), S::int64(int64_t{1} << 40)},
       "Execution error: repeat: result of 1099511627776 repetitions of 2 bytes is too large"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.fn);
    EXPECT_EQ(error_of([&] { call(b.fn, b.args); }), b.message);
  }
}

TEST(RegexFunctions, MatchLikeReplaceCount) {
  run_cases({
      {"regexp_like", {Str({"abc", "ABC", std::nullopt}), S::utf8("^a")}, "[true, false, null]"},
      {"regexp_like", {Str({"ABC"}), S::utf8("^a"), S::utf8("i")}, "[true]"},
      {"regexp_like", {Str({"héllo", "123"}), S::utf8("^\\p{L}+$")}, "[true, false]"},
      {"regexp_like", {Str({"a\nb"}), S::utf8("a.b")}, "[false]"},
      {"regexp_like", {Str({"a\nb"}), S::utf8("a.b"), S::utf8("s")}, "[true]"},
      {"regexp_like", {Str({"x1", "y2"}), Str({"\\d$", "^x"})}, "[true, false]"},
      {"regexp_match", {Str({"foo123bar", "none", std::nullopt}), S::utf8("([a-z]+)(\\d+)")}, "[[foo, 123], null, null]"},
      {"regexp_match", {Str({"ab"}), S::utf8("b")}, "[[b]]"},
      {"regexp_match", {Str({"ab"}), S::utf8("(x)?b")}, "[[null]]"},
      {"regexp_replace", {Str({"aaa", "bab"}), S::utf8("a"), S::utf8("X")}, "[Xaa, bXb]"},
      {"regexp_replace", {Str({"aaa"}), S::utf8("a"), S::utf8("X"), S::utf8("g")}, "[XXX]"},
      {"regexp_replace", {Str({"John Smith"}), S::utf8("(\\w+) (\\w+)"), S::utf8("\\2, \\1")}, "[Smith, John]"},
      {"regexp_replace", {Str({"abc"}), S::utf8("B"), S::utf8("[\\&]"), S::utf8("gi")}, "[a[b]c]"},
      {"regexp_replace", {Str({"Ünïcödé"}), S::utf8("\\p{Ll}"), S::utf8("_"), S::utf8("g")}, "[Ü______]"},
      {"regexp_count", {Str({"abcabc", "", std::nullopt}), S::utf8("b")}, "[2, 0, null]"},
      {"regexp_count", {Str({"abcabc"}), S::utf8("b"), S::int64(3)}, "[1]"},
      {"regexp_count", {Str({"ABab"}), S::utf8("b"), S::int64(1), S::utf8("i")}, "[2]"},
      {"regexp_count", {Str({"ab"}), S::utf8("")}, "[3]"},
  });
}

// regexp_replace replaces as RE2's own Replace and GlobalReplace do: an empty match
// right after a match is passed by one character (of several bytes where it has
// them), groups and the whole match are written where the replacement names them.
TEST(RegexFunctions, ReplaceAgreesWithRe2) {
  const std::vector<std::string> texts = {"", "abc", "aaa", "héllo wörld", "a1b22c333", "日本語テキスト", "xx-yy--zz"};
  const std::vector<std::pair<std::string, std::string>> rewrites = {
      {"x*", "-"},   {"a*", "X"}, {"(\\d+)", "<\\1>"}, {"(.)(.)", "\\2\\1"}, {"", "."},
      {"\\b", "|"}, {"[ö本]", "\\0\\0"}, {"-+", ""},     {"(a)|(b)", "[\\1\\2]"}};
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  for (const auto& text : texts) {
    for (const auto& [pattern, rewrite] : rewrites) {
      RE2 re(pattern, o);
      ASSERT_TRUE(re.ok()) << pattern;
      for (bool global : {false, true}) {
        SCOPED_TRACE(text + " / " + pattern + " / " + rewrite + (global ? " / g" : ""));
        std::string want = text;
        if (global) {
          RE2::GlobalReplace(&want, re, rewrite);
        } else {
          RE2::Replace(&want, re, rewrite);
        }
        std::vector<ColumnarValue> args{Str({text}), S::utf8(pattern), S::utf8(rewrite)};
        if (global) args.push_back(S::utf8("g"));
        EXPECT_EQ(run("regexp_replace", args), "[" + want + "]");
      }
    }
  }
}

// Records, at every charge of at least `large` bytes, what was charged already.
class RecordingCharge final : public arrow::BuildCharge {
 public:
  explicit RecordingCharge(int64_t large) : large_(large) {}
  void charge(int64_t bytes) override {
    std::lock_guard lock(mutex_);
    if (bytes >= large_) most_held_before_large_ = std::max(most_held_before_large_, held_);
    held_ += bytes;
  }
  void release(int64_t bytes) noexcept override {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  int64_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  int64_t most_held_before_large() {
    std::lock_guard lock(mutex_);
    return most_held_before_large_;
  }

 private:
  const int64_t large_;
  std::mutex mutex_;
  int64_t held_ = 0;
  int64_t most_held_before_large_ = 0;
};

// The value regexp_replace builds keeps its charge while it is held: when the result
// column takes the value in, the value's own room is charged still, so the two copies
// count together against the query's memory, and all is released at the end.
TEST(RegexFunctions, AReplacedValueKeepsItsChargeWhileTheColumnTakesItIn) {
  constexpr int64_t kValue = int64_t{4} << 20;
  auto charge = std::make_shared<RecordingCharge>(kValue);
  {
    arrow::BuildChargeScope scope(charge);
    ColumnarValue out = call("regexp_replace", {Str({std::string(kValue / 4, 'x')}), S::utf8("x"), S::utf8("abcd"),
                                                S::utf8("g")});
    const auto& a = out.array()->as<arrow::StringArray>();
    ASSERT_EQ(a.length(), 1);
    EXPECT_EQ(a.value(0).size(), static_cast<size_t>(kValue));
  }
  EXPECT_GE(charge->most_held_before_large(), kValue);
  EXPECT_EQ(charge->held(), 0);
}

TEST(RegexFunctions, BadPatternsAndFlagsAreErrors) {
  EXPECT_NE(error_of([] { call("regexp_like", {Str({"a"}), S::utf8("(")}); })
                .find("Execution error: regexp_like: invalid regular expression '('"),
            std::string::npos);
  EXPECT_EQ(error_of([] { call("regexp_like", {Str({"a"}), S::utf8("a"), S::utf8("g")}); }),
            "Execution error: regexp_like() does not support the \"global\" option");
  EXPECT_EQ(error_of([] { call("regexp_replace", {Str({"a"}), S::utf8("a"), S::utf8("b"), S::utf8("q")}); }),
            "Execution error: regexp_replace() does not support the \"q\" flag");
  EXPECT_EQ(error_of([] { call("regexp_count", {Str({"a"}), S::utf8("a"), S::int64(0)}); }),
            "Execution error: regexp_count() requires start to be 1 based");
}

}  // namespace
}  // namespace scalar_string_tests
}  // namespace engine::functions::testing
