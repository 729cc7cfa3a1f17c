#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/reader.h"

namespace {

// An array's elements as one reading sees them: per element its kind and bits, or
// "other" for a value that is not a number; then the byte after the array, or the
// failure's text.
struct Seen {
  std::vector<std::uint64_t> bits;
  std::vector<std::uint8_t> kinds;
  std::size_t end = 0;
  std::string failure;
  bool operator==(const Seen&) const = default;
};

constexpr std::uint8_t kKinds[4] = {10, 11, 12, 13};
constexpr std::uint8_t kOther = 99;

void element(json::Reader& r, Seen& s) {
  const char c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) {
    r.read_value();
    s.bits.push_back(0);
    s.kinds.push_back(kOther);
    return;
  }
  const json::Reader::Number n = r.read_number();
  switch (n.kind) {
    case json::Reader::Number::Kind::UInt:
      s.bits.push_back(n.u);
      s.kinds.push_back(n.u > static_cast<std::uint64_t>(INT64_MAX) ? kKinds[1] : kKinds[0]);
      break;
    case json::Reader::Number::Kind::Int:
      s.bits.push_back(static_cast<std::uint64_t>(n.i));
      s.kinds.push_back(kKinds[2]);
      break;
    case json::Reader::Number::Kind::Float:
      s.bits.push_back(std::bit_cast<std::uint64_t>(n.f));
      s.kinds.push_back(kKinds[3]);
      break;
  }
}

// Runs into `room` values at a time (0: appended to the vectors), as many as follow.
void run(json::Reader& r, Seen& s, std::size_t room) {
  if (room == 0) {
    r.read_number_run(s.bits, s.kinds, kKinds);
    return;
  }
  while (true) {
    const std::size_t at = s.bits.size();
    s.bits.resize(at + room);
    s.kinds.resize(at + room);
    const std::size_t got = r.read_number_run(s.bits.data() + at, s.kinds.data() + at, room, kKinds);
    s.bits.resize(at + got);
    s.kinds.resize(at + got);
    if (got < room) return;
  }
}

Seen read(const std::string& text, bool runs, std::size_t room = 0) {
  json::Reader r(text);
  Seen s;
  try {
    r.begin_array("a sequence");
    if (runs) run(r, s, room);
    while (r.next_element()) {
      element(r, s);
      if (runs) run(r, s, room);
    }
    s.end = r.offset();
    r.finish();
  } catch (const base::Error& e) {
    s.failure = e.text();
  }
  return s;
}

// Numbers read in runs are the numbers, kinds and positions that reading them one at a
// time gives, and an array that is not well formed fails with the same text.
TEST(NumberRun, GivesWhatReadingNumbersOneByOneGives) {
  const std::vector<std::string> arrays = {
      "[]",
      "[ ]",
      "[0.5]",
      "[1,2,3]",
      "[-0.123456, 0.654321 ,\n 12.5\t,-7, 0, 18446744073709551615, 9223372036854775808, -9223372036854775808]",
      // Forms the run leaves to the one-by-one reading: exponents, long digits, -0,
      // mantissas past 2^53, values that are not numbers.
      "[1e5, 2.5, -0, 3, 1.2345678901234567890, 4, 9007199254740993.5, null, 5, \"x\", [6], {\"a\":7}, 8]",
      "[0.1,null,0.2,null]",
      "[123456789012345678901, 1]",
      // Values between -1 and 1, and forms beside them.
      "[0.5, -0.25, 0.0, -0.0, 0.0000001, 0.1234567, 0.12345678, -0.999999, 0, 10.5, 0.5e1, 0.5E-1]",
      // Faults: where each is found must not move.
      "[1,]",
      "[1,,2]",
      "[1 2]",
      "[01]",
      "[1.]",
      "[-]",
      "[1.5,",
      "[1.5",
      "[2,3",
      "[1,2]x",
      "[1.5e]",
      "[0.]",
      "[-0.]",
      "[0.e1]",
      "[00.5]",
      "[0.5.5]",
      "[0.5-]",
  };
  // Short numbers with enough input after them are read a word at a time: each array
  // also with room after it, and into rooms of a few values.
  const std::string room_after(40, ' ');
  for (const auto& array : arrays) {
    for (const std::string& text : {array, array + room_after, array + "\n" + array + room_after}) {
      SCOPED_TRACE(text);
      const Seen one = read(text, false);
      for (std::size_t room : {0, 1, 2, 3}) {
        const Seen runs = read(text, true, room);
        EXPECT_EQ(runs.failure, one.failure);
        EXPECT_EQ(runs.end, one.end);
        EXPECT_EQ(runs.kinds, one.kinds);
        EXPECT_EQ(runs.bits, one.bits);
      }
    }
  }
  // The well-formed arrays were read by the runs (not only by the fallback).
  json::Reader r("[1, -2, 0.25, 3e1]");
  r.begin_array("a sequence");
  std::vector<std::uint64_t> bits;
  std::vector<std::uint8_t> kinds;
  EXPECT_EQ(r.read_number_run(bits, kinds, kKinds), 3u);
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{10, 12, 13}));
}

}  // namespace

namespace {

// Numbers with 1 to 21 digits before and 0 to 21 after the point, followed by each kind
// of byte that may end one (and by the end of the input), read alone and in an array:
// their values are those the standard conversions give their text.
TEST(NumberRun, NumbersOfEveryLengthReadAsTheirText) {
  const std::string digits = "9876543210123456789012345";
  const std::vector<std::string> after = {"", ",", "]", " ", "e1", ":", "/", "x"};
  std::size_t checked = 0;
  for (std::size_t whole = 1; whole <= 21; ++whole) {
    for (std::size_t frac = 0; frac <= 21; frac += (frac < 10 ? 1 : 5)) {
      for (bool neg : {false, true}) {
        std::string text = (neg ? "-" : "") + digits.substr(whole % 3, whole);
        if (frac > 0) text += "." + digits.substr(whole % 5, frac);
        for (const auto& tail : after) {
          SCOPED_TRACE(text + tail);
          const std::string doc = text + tail;
          json::Reader r(doc);
          const bool exponent = tail == "e1";
          const std::string number = exponent ? doc : text;
          const json::Reader::Number n = r.read_number();
          EXPECT_EQ(r.offset(), number.size());
          if (frac == 0 && !exponent) {
            if (neg) {
              std::int64_t want = 0;
              if (std::from_chars(number.data(), number.data() + number.size(), want).ec == std::errc()) {
                ASSERT_EQ(n.kind, json::Reader::Number::Kind::Int);
                EXPECT_EQ(n.i, want);
                ++checked;
              }
            } else {
              std::uint64_t want = 0;
              if (std::from_chars(number.data(), number.data() + number.size(), want).ec == std::errc()) {
                ASSERT_EQ(n.kind, json::Reader::Number::Kind::UInt);
                EXPECT_EQ(n.u, want);
                ++checked;
              }
            }
            continue;
          }
          double want = 0;
          ASSERT_EQ(std::from_chars(number.data(), number.data() + number.size(), want).ec, std::errc());
          ASSERT_EQ(n.kind, json::Reader::Number::Kind::Float);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(n.f), std::bit_cast<std::uint64_t>(want));
          ++checked;
        }
        // In an array, with a neighbour, through the runs, also with room after it
        // (read a word at a time then).
        for (const std::string& array : {"[" + text + "," + text + " ]", "[" + text + "," + text + "]" +
                                                                           std::string(40, ' ')}) {
          const Seen one = read(array, false);
          const Seen runs = read(array, true);
          EXPECT_EQ(runs, one) << array;
          EXPECT_EQ(one.kinds.size(), 2u) << array;
        }
      }
    }
  }
  EXPECT_GT(checked, 3000u);
}

}  // namespace

namespace {

// Vectors as agents send them (fractions of up to six decimals, as JavaScript writes
// them, some integers among them), read in runs from a long array: every value is the
// double the standard conversion gives its text, and each number its kind.
TEST(NumberRun, VectorValuesAreTheStandardConversionsOfTheirText) {
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  std::vector<std::string> texts;
  std::string doc = "[";
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t x = next();
    std::string t;
    switch (x % 7) {
      case 0: t = std::to_string(x % 1000); break;                                          // an integer
      case 1: t = "-" + std::to_string(1 + x % 100); break;                                 // a negative one
      case 2: t = std::to_string(x % 10000000) + "." + std::to_string(1 + x % 9999999); break;  // long both sides
      default: {
        char buf[32];
        const double v = static_cast<double>(static_cast<std::int32_t>(x % 2000001) - 1000000) / 1e6;
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        t.assign(buf, end);
      }
    }
    if (i > 0) doc += (x & 64) ? ", " : ",";
    doc += t;
    texts.push_back(t);
  }
  doc += "]";
  const Seen runs = read(doc, true, 100);
  ASSERT_EQ(runs.failure, "");
  ASSERT_EQ(runs.kinds.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    SCOPED_TRACE(t);
    if (t.find_first_of(".eE") == std::string::npos) {
      std::int64_t want = 0;
      ASSERT_EQ(std::from_chars(t.data(), t.data() + t.size(), want).ec, std::errc());
      EXPECT_EQ(runs.kinds[i], want < 0 ? kKinds[2] : kKinds[0]);
      EXPECT_EQ(runs.bits[i], static_cast<std::uint64_t>(want));
      continue;
    }
    double want = 0;
    ASSERT_EQ(std::from_chars(t.data(), t.data() + t.size(), want).ec, std::errc());
    EXPECT_EQ(runs.kinds[i], kKinds[3]);
    EXPECT_EQ(runs.bits[i], std::bit_cast<std::uint64_t>(want));
  }
}

// A string read into the caller's room is the string read_string gives, failures
// included, its bound is at least its length, and the reader stands after it.
TEST(StringInRoom, ReadsAsReadStringDoes) {
  const std::vector<std::string> texts = {
      R"("")",
      R"("plain")",
      R"("a\"b" , 1)",
      R"("ends in a backslash\\")",
      R"("\\\"\\")",
      R"("line\nfeed\ttab\r\/\b\f")",
      R"("\u00e9t\u00E9 \u20ac \ud83d\ude00")",
      "\"caf\xc3\xa9\"",
      R"("\u0041\u005C\u0022")",
      // Failures: cut short, a bad escape, a lone surrogate, a control character.
      R"("open)",
      R"("bad \x escape")",
      R"("\ud83d alone")",
      "\"a\x01\"",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string expected, failure;
    std::size_t expected_end = 0;
    try {
      json::Reader r(text);
      expected = r.read_string();
      expected_end = r.offset();
    } catch (const base::Error& e) {
      failure = e.text();
    }
    json::Reader r(text);
    const std::size_t bound = r.string_bound();
    std::string room(bound, '\0');
    try {
      const std::size_t n = r.read_string_to(room.data(), room.size());
      EXPECT_EQ(failure, "");
      EXPECT_LE(n, bound);
      EXPECT_EQ(room.substr(0, n), expected);
      EXPECT_EQ(r.offset(), expected_end);
    } catch (const base::Error& e) {
      EXPECT_EQ(e.text(), failure);
    }
  }
}

// Room smaller than the string is an error, not a write past it.
TEST(StringInRoom, TooLittleRoomIsAnError) {
  json::Reader r(R"("abcdef")");
  std::string room(3, '\0');
  EXPECT_THROW(r.read_string_to(room.data(), room.size()), base::Error);
}

}  // namespace
