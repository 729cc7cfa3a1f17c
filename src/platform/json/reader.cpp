#include "platform/json/reader.h"

#include <bit>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/utf8.h"

namespace json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t p) {
  std::uint32_t cp = 0;
  return base::utf8_decode(s, p, &cp);
}

}  // namespace

std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      // A NUL would end the message wherever it is printed as a C string, and other
      // control characters move or clear the line a reader sees.
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// ---- Cursor ----

void Reader::skip_ws() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char Reader::peek_after_ws() {
  skip_ws();
  return pos_ < in_.size() ? in_[pos_] : 0;
}

char Reader::next_byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }

void Reader::finish() {
  skip_ws();
  if (pos_ < in_.size()) fail_peek("trailing characters");
}

// ---- Failures ----

void Reader::fail_at_end(std::string message, std::size_t end) const {
  std::size_t line = 1 + lines_before_;
  std::size_t column = column_before_ + end;
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      column = end - (i + 1);
    }
  }
  throw base::Error::from(JsonError(std::move(message), line, column));
}

void Reader::fail(std::string message) const { fail_at_end(std::move(message), pos_); }

void Reader::fail_peek(std::string message) const { fail_at_end(std::move(message), std::min(in_.size(), pos_ + 1)); }

void Reader::invalid_value_after(std::string_view found, std::string_view expectation) const {
  fail(fmt::format("invalid value: {}, expected {}", found, expectation));
}

void Reader::invalid_length(std::size_t n, std::string_view expectation) const {
  fail(fmt::format("invalid length {}, expected {}", n, expectation));
}

void Reader::missing_field(std::string_view key) const { fail(fmt::format("missing field `{}`", key)); }

void Reader::duplicate_field(std::string_view key) const { fail(fmt::format("duplicate field `{}`", key)); }

std::string Reader::found_kind_scalar() {
  char c = peek();
  switch (c) {
    case '"': {
      ++pos_;
      std::string s;
      parse_string_into(s);
      return "string " + quoted_for_message(s);
    }
    case 't':
    case 'f':
      return fmt::format("boolean `{}`", read_bool());
    case 'n':
      ++pos_;
      expect_ident("ull");
      return "null";
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n = read_number();
    switch (n.kind) {
      case Number::Kind::UInt:
        return fmt::format("integer `{}`", n.u);
      case Number::Kind::Int:
        return fmt::format("integer `{}`", n.i);
      case Number::Kind::Float:
        return fmt::format("floating point `{}`", float64_text(n.f));
    }
  }
  if (c == 0) fail_peek("EOF while parsing a value");
  fail_peek("expected value");
}

void Reader::invalid_type(std::string_view expectation) {
  char c = peek();
  if (c == '[') fail_peek(fmt::format("invalid type: sequence, expected {}", expectation));
  if (c == '{') fail_peek(fmt::format("invalid type: map, expected {}", expectation));
  std::string found = found_kind_scalar();
  fail(fmt::format("invalid type: {}, expected {}", found, expectation));
}

// ---- Scalars ----

void Reader::expect_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    char c = in_[pos_++];
    if (c != want) fail("expected ident");
  }
}

bool Reader::read_null() {
  if (peek() != 'n') return false;
  ++pos_;
  expect_ident("ull");
  return true;
}

bool Reader::read_bool() {
  char c = peek();
  if (c == 't') {
    ++pos_;
    expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    expect_ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

namespace {

// One reading of the number grammar, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?,
// gathering the digits before the exponent on the way (the value of the plain forms).
struct NumberScan {
  // A number without exponent, one with, or the fault found: the end of the input or
  // a byte that breaks the grammar.
  enum class Form : std::uint8_t { Plain, Exponent, Eof, Invalid };
  const char* end;  // after the number; at a fault, where it was found
  Form form;
  bool neg;
  bool point;
  int digits;              // gathered into `mantissa`; a lone leading 0 is not counted
  int fraction;            // of them after the point
  std::uint64_t mantissa;  // exact while digits <= 19
};

inline NumberScan scan_number(const char* p, const char* const end) {
  // `ok` turns false where a byte breaks the grammar (or the input ends); `p` stays
  // there and every later step is skipped.
  std::uint64_t mantissa = 0;
  int digits = 0;
  const bool neg = p < end && *p == '-';
  if (neg) ++p;
  bool ok = p < end && is_digit(*p);
  if (ok && *p == '0') {
    ++p;
    ok = !(p < end && is_digit(*p));
  } else {
    while (p < end && is_digit(*p)) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
      ++digits;
    }
  }
  bool point = false;
  int fraction = 0;
  if (ok && p < end && *p == '.') {
    point = true;
    ++p;
    ok = p < end && is_digit(*p);
    while (p < end && is_digit(*p)) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
      ++fraction;
    }
  }
  bool exponent = false;
  if (ok && p < end && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    ok = p < end && is_digit(*p);
    while (p < end && is_digit(*p)) ++p;
  }
  const NumberScan::Form form = !ok ? (p < end ? NumberScan::Form::Invalid : NumberScan::Form::Eof)
                                    : (exponent ? NumberScan::Form::Exponent : NumberScan::Form::Plain);
  return NumberScan{p, form, neg, point, digits + fraction, fraction, mantissa};
}

}  // namespace

std::string_view Reader::read_number_text() {
  skip_ws();
  const std::size_t start = pos_;
  const NumberScan scan = scan_number(in_.data() + pos_, in_.data() + in_.size());
  pos_ = static_cast<std::size_t>(scan.end - in_.data());
  if (scan.form == NumberScan::Form::Eof) fail("EOF while parsing a value");
  if (scan.form == NumberScan::Form::Invalid) fail_peek("invalid number");
  return in_.substr(start, pos_ - start);
}

namespace {

// The value of a number of the common forms (an integer or a plain decimal fraction of
// at most 19 digits, no exponent) from its scan alone; false for any other text and
// every fault, which the general road reads again.
inline bool plain_value(const NumberScan& scan, Reader::Number& n) {
  if (scan.form != NumberScan::Form::Plain || scan.digits > 19) return false;
  const std::uint64_t mantissa = scan.mantissa;
  if (!scan.point) {
    if (!scan.neg) {
      n.kind = Reader::Number::Kind::UInt;
      n.u = mantissa;
      return true;
    }
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      n.kind = Reader::Number::Kind::Int;
      n.i = mantissa == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(mantissa);
      return true;
    }
    return false;
  }
  if (mantissa > (std::uint64_t{1} << 53)) return false;
  // Both operands are exact doubles (the fraction has at most 19 digits, and powers
  // of ten up to 1e22 are exact), so the one division rounds the decimal value
  // correctly, as from_chars would.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  const double d = static_cast<double>(mantissa) / kPowers[scan.fraction];
  n.kind = Reader::Number::Kind::Float;
  n.f = scan.neg ? -d : d;
  return true;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Reader::Number Reader::read_number() {
  // The common forms take their value from the scan; any other text, and every fault,
  // is read again from its start by the general road, which gives the failures their
  // positions.
  peek();
  const NumberScan scan = scan_number(in_.data() + pos_, in_.data() + in_.size());
  Number n{};
  if (plain_value(scan, n)) {
    pos_ = static_cast<std::size_t>(scan.end - in_.data());
    return n;
  }
  return read_number_general();
}

namespace {

// Eight bytes of the input from `p` as one word, the first byte lowest.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// How many of a word's bytes, from the first, are ASCII digits. A byte is one when its
// high half is 3 and stays 3 with 6 added; a carry out of a byte only comes from one
// of 0xFA and up, itself no digit, so it cannot hide the first byte that is none.
inline int leading_digits(std::uint64_t v) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
  constexpr std::uint64_t kThrees = 0x3030303030303030u;
  const std::uint64_t other = ((v & kHigh) ^ kThrees) | (((v + 0x0606060606060606u) & kHigh) ^ kThrees);
  return other == 0 ? 8 : std::countr_zero(other) / 8;
}

// The value of the first `n` (1 to 8) bytes of a word, all digits: moved up so that
// zeros lead, then digits joined pairwise into lanes twice as wide, three times.
inline std::uint64_t digits_value(std::uint64_t v, int n) {
  v = (v << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0Fu;
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
}

constexpr double kExactPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
constexpr std::uint64_t kIntPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The number at `p` when it is a short one of the common forms (up to 7 digits before
// the point and up to 7 after, no exponent), read a word at a time; `p` must have 24
// bytes of input after it. Its value is the one plain_value gives its scan (the digits
// as one integer under 2^53 divided by an exact power of ten: one correctly rounded
// division). False for any other text, left to the scan.
inline bool short_number(const char*& p, Reader::Number& n) {
  const char* q = p;
  const bool neg = *q == '-';
  q += neg ? 1 : 0;
  std::uint64_t mantissa = 0;
  if (q[0] == '0' && q[1] == '.') {
    ++q;  // a vector's values mostly lie between -1 and 1
  } else {
    const std::uint64_t whole_word = load_word(q);
    const int whole = leading_digits(whole_word);
    if (whole == 0 || whole == 8 || (whole > 1 && *q == '0')) return false;
    mantissa = digits_value(whole_word, whole);
    q += whole;
  }
  if (*q == '.') {
    const std::uint64_t fraction_word = load_word(q + 1);
    const int fraction = leading_digits(fraction_word);
    if (fraction == 0 || fraction == 8) return false;
    q += 1 + fraction;
    if (*q == 'e' || *q == 'E') return false;
    mantissa = mantissa * kIntPowers[fraction] + digits_value(fraction_word, fraction);
    const double d = static_cast<double>(mantissa) / kExactPowers[fraction];
    n.kind = Reader::Number::Kind::Float;
    // The sign set without a branch: signs of vector values come at random.
    n.f = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) | (static_cast<std::uint64_t>(neg) << 63));
  } else {
    if (*q == 'e' || *q == 'E') return false;
    if (!neg) {
      n.kind = Reader::Number::Kind::UInt;
      n.u = mantissa;
    } else {
      if (mantissa == 0) return false;  // -0 is a fraction
      n.kind = Reader::Number::Kind::Int;
      n.i = -static_cast<std::int64_t>(mantissa);
    }
  }
  p = q;
  return true;
}

}  // namespace

std::size_t Reader::read_number_run(std::uint64_t* bits, std::uint8_t* kinds, std::size_t room,
                                    const std::uint8_t (&kind_bytes)[4]) {
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  // Short numbers are read a word at a time while this much input follows them.
  const char* const words_end = in_.size() >= 24 ? end - 24 : begin;
  const char* p = begin + pos_;
  bool first = first_stack_.back() != 0;
  std::size_t count = 0;
  while (count < room) {
    // Where the element's separator starts: the run stops there for anything else.
    const char* before = p;
    while (p < end && is_ws(*p)) ++p;
    if (!first) {
      if (p == end || *p != ',') {
        p = before;
        break;
      }
      ++p;
      while (p < end && is_ws(*p)) ++p;
    }
    Number n{};
    if (p >= words_end || !short_number(p, n)) {
      const NumberScan scan = scan_number(p, end);
      if (!plain_value(scan, n)) {
        p = before;
        break;
      }
      p = scan.end;
    }
    switch (n.kind) {
      case Number::Kind::UInt:
        bits[count] = n.u;
        kinds[count] = kind_bytes[n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 1 : 0];
        break;
      case Number::Kind::Int:
        bits[count] = static_cast<std::uint64_t>(n.i);
        kinds[count] = kind_bytes[2];
        break;
      case Number::Kind::Float:
        bits[count] = std::bit_cast<std::uint64_t>(n.f);
        kinds[count] = kind_bytes[3];
        break;
    }
    first = false;
    ++count;
  }
  pos_ = static_cast<std::size_t>(p - begin);
  if (count > 0) first_stack_.back() = 0;
  return count;
}

std::size_t Reader::read_number_run(std::vector<std::uint64_t>& bits, std::vector<std::uint8_t>& kinds,
                                    const std::uint8_t (&kind_bytes)[4]) {
  constexpr std::size_t kRoom = 256;
  std::size_t total = 0;
  while (true) {
    const std::size_t at = bits.size();
    bits.resize(at + kRoom);
    kinds.resize(at + kRoom);
    const std::size_t got = read_number_run(bits.data() + at, kinds.data() + at, kRoom, kind_bytes);
    bits.resize(at + got);
    kinds.resize(at + got);
    total += got;
    if (got < kRoom) return total;
  }
}

Reader::Number Reader::read_number_general() {
  std::string_view text = read_number_text();
  bool neg = text.front() == '-';
  bool is_float = false;
  for (char c : text) is_float = is_float || c == '.' || c == 'e' || c == 'E';
  Number n{};
  if (!is_float) {
    std::string_view digits = neg ? text.substr(1) : text;
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    (void)p;
    if (ec == std::errc()) {
      if (!neg) {
        n.kind = Number::Kind::UInt;
        n.u = mag;
        return n;
      }
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::Int;
        n.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
    // "-0" and integers beyond both 64-bit ranges are held as floats.
  }
  n.kind = Number::Kind::Float;
  // Both readings round to the nearest double; from_chars is several times faster
  // (a request may hold a million numbers). Outside the double range strtod decides:
  // too large is refused below, too small keeps its subnormal or zero.
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) {
    std::string copy(text);
    d = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(d)) fail("number out of range");
  n.f = d;
  return n;
}

std::uint64_t Reader::read_unsigned_kind(std::string_view name, std::uint64_t max) {
  char c = peek();
  if (c != '-' && !is_digit(c)) invalid_type(name);
  Number n = read_number();
  if (n.kind == Number::Kind::Float) {
    fail(fmt::format("invalid type: floating point `{}`, expected {}", float64_text(n.f), name));
  }
  if (n.kind == Number::Kind::Int) invalid_value_after(fmt::format("integer `{}`", n.i), name);
  if (n.u > max) invalid_value_after(fmt::format("integer `{}`", n.u), name);
  return n.u;
}

std::int64_t Reader::read_signed_kind(std::string_view name, std::int64_t min, std::int64_t max) {
  char c = peek();
  if (c != '-' && !is_digit(c)) invalid_type(name);
  Number n = read_number();
  if (n.kind == Number::Kind::Float) {
    fail(fmt::format("invalid type: floating point `{}`, expected {}", float64_text(n.f), name));
  }
  if (n.kind == Number::Kind::UInt) {
    if (n.u > static_cast<std::uint64_t>(max)) invalid_value_after(fmt::format("integer `{}`", n.u), name);
    return static_cast<std::int64_t>(n.u);
  }
  if (n.i < min) invalid_value_after(fmt::format("integer `{}`", n.i), name);
  return n.i;
}

std::int32_t Reader::read_i32() {
  return static_cast<std::int32_t>(
      read_signed_kind("i32", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
std::uint32_t Reader::read_u32() {
  return static_cast<std::uint32_t>(read_unsigned_kind("u32", std::numeric_limits<std::uint32_t>::max()));
}
std::int64_t Reader::read_i64() {
  return read_signed_kind("i64", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}
std::uint64_t Reader::read_u64() { return read_unsigned_kind("u64", std::numeric_limits<std::uint64_t>::max()); }
std::uint64_t Reader::read_size() { return read_unsigned_kind("usize", std::numeric_limits<std::uint64_t>::max()); }

double Reader::read_f64() {
  char c = peek();
  if (c != '-' && !is_digit(c)) invalid_type("f64");
  Number n = read_number();
  switch (n.kind) {
    case Number::Kind::UInt:
      return static_cast<double>(n.u);
    case Number::Kind::Int:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      break;
  }
  return n.f;
}

float Reader::read_f32() {
  char c = peek();
  if (c != '-' && !is_digit(c)) invalid_type("f32");
  skip_ws();
  std::size_t start = pos_;
  Number n = read_number();
  if (n.kind != Number::Kind::Float) {
    return n.kind == Number::Kind::UInt ? static_cast<float>(n.u) : static_cast<float>(n.i);
  }
  // Straight from the text, so the nearest 32-bit value is taken without double rounding.
  std::string copy(in_.substr(start, pos_ - start));
  return std::strtof(copy.c_str(), nullptr);
}

std::uint32_t Reader::read_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    char c = in_[pos_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      fail("invalid escape");
    v = v * 16 + d;
  }
  return v;
}

namespace {

// Where a string's bytes go as they are read: a std::string, or caller's memory of a
// known size.
struct StringOut {
  std::string& s;
  void append(const char* p, std::size_t n) { s.append(p, n); }
  void put(char c) { s += c; }
  void code_point(std::uint32_t cp) { base::utf8_append(s, cp); }
};

struct RoomOut {
  char* p;
  char* end;
  void append(const char* from, std::size_t n) {
    if (n > static_cast<std::size_t>(end - p)) base::fail("a string is longer than the room given for it");
    if (n > 0) std::memcpy(p, from, n);
    p += n;
  }
  void put(char c) { append(&c, 1); }
  void code_point(std::uint32_t cp) {
    std::string bytes;  // at most four bytes: no allocation
    base::utf8_append(bytes, cp);
    append(bytes.data(), bytes.size());
  }
};

}  // namespace

void Reader::parse_string_into(std::string& out) {
  StringOut o{out};
  parse_string_to(o);
}

template <class Out>
void Reader::parse_string_to(Out& out) {
  // The opening quote has been consumed.
  while (true) {
    std::size_t run = pos_;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && check_utf8_)) break;
      ++pos_;
    }
    out.append(in_.data() + run, pos_ - run);
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_++]);
    if (c == '"') return;
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(in_, pos_ - 1);
      if (n == 0) fail("invalid unicode code point");
      out.append(in_.data() + pos_ - 1, n);
      pos_ += n - 1;
      continue;
    }
    // Escape.
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"':
        out.put('"');
        break;
      case '\\':
        out.put('\\');
        break;
      case '/':
        out.put('/');
        break;
      case 'b':
        out.put('\b');
        break;
      case 'f':
        out.put('\f');
        break;
      case 'n':
        out.put('\n');
        break;
      case 'r':
        out.put('\r');
        break;
      case 't':
        out.put('\t');
        break;
      case 'u': {
        std::uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= in_.size()) fail("EOF while parsing a string");
          if (in_[pos_] != '\\') fail_peek("lone leading surrogate in hex escape");
          ++pos_;
          if (pos_ >= in_.size()) fail("EOF while parsing a string");
          if (in_[pos_++] != 'u') fail("unexpected end of hex escape");
          std::uint32_t lo = read_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("invalid unicode code point");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        out.code_point(cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

std::string Reader::read_string() {
  std::string s;
  read_string(s);
  return s;
}

std::string_view Reader::read_string(std::string& buffer) {
  if (peek() != '"') invalid_type("a string");
  ++pos_;
  buffer.clear();
  parse_string_into(buffer);
  return buffer;
}

std::size_t Reader::string_bound() {
  if (peek() != '"') return 0;
  // The closing quote is the first one not escaped: after an even run of backslashes.
  const std::size_t from = pos_ + 1;
  std::size_t at = from;
  while (at < in_.size()) {
    const void* q = std::memchr(in_.data() + at, '"', in_.size() - at);
    if (q == nullptr) break;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - in_.data());
    std::size_t slashes = 0;
    while (quote - slashes > from && in_[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote - from;
    at = quote + 1;
  }
  return in_.size() - std::min(from, in_.size());
}

std::size_t Reader::read_string_to(char* out, std::size_t room) {
  if (peek() != '"') invalid_type("a string");
  ++pos_;
  RoomOut o{out, out + room};
  parse_string_to(o);
  return static_cast<std::size_t>(o.p - out);
}

// ---- Containers ----

void Reader::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

void Reader::begin_array(std::string_view expectation) {
  if (peek() != '[') invalid_type(expectation);
  ++pos_;
  enter();
  first_stack_.push_back(1);
}

bool Reader::next_element() {
  char c = peek();
  bool first = first_stack_.back() != 0;
  if (c == ']') {
    ++pos_;
    first_stack_.pop_back();
    leave();
    return false;
  }
  if (c == 0) fail_peek("EOF while parsing a list");
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `]`");
    ++pos_;
    char d = peek();
    if (d == ']') fail_peek("trailing comma");
    if (d == 0) fail_peek("EOF while parsing a value");
  }
  first_stack_.back() = 0;
  return true;
}

void Reader::end_fixed_array() {
  char c = peek();
  if (c == ']') {
    ++pos_;
    first_stack_.pop_back();
    leave();
    return;
  }
  if (c == 0) fail_peek("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    if (peek() == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void Reader::begin_object(std::string_view expectation) {
  if (peek() != '{') invalid_type(expectation);
  ++pos_;
  enter();
  first_stack_.push_back(1);
}

std::optional<std::string> Reader::next_key_no_colon() {
  char c = peek();
  bool first = first_stack_.back() != 0;
  if (c == '}') {
    ++pos_;
    first_stack_.pop_back();
    leave();
    return std::nullopt;
  }
  if (c == 0) fail_peek("EOF while parsing an object");
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') fail_peek("trailing comma");
    if (c == 0) fail_peek("EOF while parsing a value");
  }
  if (c != '"') fail_peek("key must be a string");
  ++pos_;
  first_stack_.back() = 0;
  std::string key;
  parse_string_into(key);
  return key;
}

void Reader::expect_colon() {
  char c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

std::optional<std::string> Reader::next_key() {
  auto k = next_key_no_colon();
  if (k) expect_colon();
  return k;
}

Value Reader::read_value() {
  char c = peek();
  switch (c) {
    case 0:
      fail_peek("EOF while parsing a value");
    case 'n':
      ++pos_;
      expect_ident("ull");
      return Value();
    case 't':
    case 'f':
      return Value(read_bool());
    case '"': {
      ++pos_;
      std::string s;
      parse_string_into(s);
      return Value(std::move(s));
    }
    case '[': {
      begin_array("a sequence");
      Array a;
      while (next_element()) a.push_back(read_value());
      return Value(std::move(a));
    }
    case '{': {
      begin_object("a map");
      Object o;
      while (auto k = next_key()) {
        Value v = read_value();
        o.insert_or_assign(std::move(*k), std::move(v));
      }
      return Value(std::move(o));
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n = read_number();
    switch (n.kind) {
      case Number::Kind::UInt:
        return Value(n.u);
      case Number::Kind::Int:
        return Value(n.i);
      case Number::Kind::Float:
        return Value(n.f);
    }
  }
  fail_peek("expected value");
}

void Reader::skip_value() {
  // Iterative, so arbitrarily deep values are checked without recursion or counting.
  std::vector<char> stack;
  while (true) {
    // A value must begin here.
    char c = peek();
    bool opened = false;
    switch (c) {
      case 0:
        fail_peek("EOF while parsing a value");
      case '[':
        ++pos_;
        c = peek();
        if (c == ']') {
          ++pos_;
        } else {
          if (c == 0) fail_peek("EOF while parsing a list");
          stack.push_back('[');
          opened = true;
        }
        break;
      case '{':
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
        } else {
          if (c == 0) fail_peek("EOF while parsing an object");
          if (c != '"') fail_peek("key must be a string");
          ++pos_;
          std::string key;
          parse_string_into(key);
          expect_colon();
          stack.push_back('{');
          opened = true;
        }
        break;
      case '"': {
        ++pos_;
        std::string s;
        parse_string_into(s);
        break;
      }
      case 'n':
        ++pos_;
        expect_ident("ull");
        break;
      case 't':
      case 'f':
        read_bool();
        break;
      default:
        if (c == '-' || is_digit(c)) {
          read_number();
        } else {
          fail_peek("expected value");
        }
    }
    if (opened) continue;
    // After a value: close containers or move to the next element.
    bool more = false;
    while (!stack.empty() && !more) {
      c = peek();
      if (stack.back() == '[') {
        if (c == ']') {
          ++pos_;
          stack.pop_back();
        } else if (c == ',') {
          ++pos_;
          char d = peek();
          if (d == ']') fail_peek("trailing comma");
          more = true;
        } else if (c == 0) {
          fail_peek("EOF while parsing a list");
        } else {
          fail_peek("expected `,` or `]`");
        }
      } else {
        if (c == '}') {
          ++pos_;
          stack.pop_back();
        } else if (c == ',') {
          ++pos_;
          char d = peek();
          if (d == '}') fail_peek("trailing comma");
          if (d == 0) fail_peek("EOF while parsing a value");
          if (d != '"') fail_peek("key must be a string");
          ++pos_;
          std::string key;
          parse_string_into(key);
          expect_colon();
          more = true;
        } else if (c == 0) {
          fail_peek("EOF while parsing an object");
        } else {
          fail_peek("expected `,` or `}`");
        }
      }
    }
    if (!more) return;
  }
}

// ---- Enumerations ----

Reader::Tag Reader::read_tag() {
  char c = peek();
  Tag t;
  if (c == '"') {
    t.text = read_string();
    return t;
  }
  if (c == '{') {
    ++pos_;
    enter();
    char k = peek();
    if (k == 0) fail_peek("EOF while parsing a value");
    if (k == '}') fail_peek("expected value");
    if (k != '"') fail_peek("key must be a string");
    ++pos_;
    parse_string_into(t.text);
    t.wrapped = true;
    return t;
  }
  if (c == 0) fail_peek("EOF while parsing a value");
  fail_peek("expected value");
}

void Reader::end_tag() {
  char c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return;
  }
  if (c == 0) fail_peek("EOF while parsing an object");
  fail_peek("expected value");
}

}  // namespace json
