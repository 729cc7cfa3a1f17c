#pragma once

// A streaming JSON reader over bytes held in place. It reads tokens and typed values,
// counts open arrays and objects against the nesting limit, and throws base::Error
// holding a json::JsonError whose position is the byte where the failure was found.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace json {

inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  // `check_utf8`: the content of every string is checked to be valid UTF-8 (bytes input).
  explicit Reader(std::string_view input, bool check_utf8 = true) : in_(input), check_utf8_(check_utf8) {}

  // Skips whitespace and returns the next byte without consuming it, or 0 at the end.
  // (Inline for the common case of no whitespace: it runs before every token.)
  char peek() {
    if (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    }
    return peek_after_ws();
  }
  std::size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }
  std::size_t size() const { return in_.size(); }
  bool at_end() { return peek() == 0 && pos_ >= in_.size(); }

  // After the document: only whitespace may follow ("trailing characters").
  void finish();

  // ---- Failures ----
  // At the byte just consumed (or the start of the input when nothing was).
  [[noreturn]] void fail(std::string message) const;
  // At the next byte, not yet consumed (the last byte at the end of the input).
  [[noreturn]] void fail_peek(std::string message) const;
  // "invalid type: <found>, expected <expectation>" for the value at the cursor. A
  // scalar is consumed first so the position names its last byte; for an array or an
  // object the position is its opening bracket.
  [[noreturn]] void invalid_type(std::string_view expectation);
  [[noreturn]] void invalid_value_after(std::string_view found, std::string_view expectation) const;
  [[noreturn]] void invalid_length(std::size_t n, std::string_view expectation) const;
  [[noreturn]] void missing_field(std::string_view key) const;
  [[noreturn]] void duplicate_field(std::string_view key) const;

  // ---- Scalars ----
  // Consumes "null" when it stands next; otherwise consumes nothing.
  bool read_null();
  bool read_bool();
  std::int32_t read_i32();
  std::uint32_t read_u32();
  std::int64_t read_i64();
  std::uint64_t read_u64();
  std::uint64_t read_size();  // named "usize" in failures
  double read_f64();
  float read_f32();
  std::string read_string();
  // The same into `buffer` (its content replaced), which the view shows.
  std::string_view read_string(std::string& buffer);
  // A string read straight into memory the caller holds, with no copy between:
  // string_bound() (the string's JSON text up to its closing quote) is at least its
  // length, and read_string_to() writes it at `out`, where `room` bytes are free, and
  // gives its length.
  std::size_t string_bound();
  std::size_t read_string_to(char* out, std::size_t room);

  // ---- Containers ----
  // Opens an array; `expectation` names what was wanted when something else stands here.
  void begin_array(std::string_view expectation);
  // Before each element: true when one follows (its separator consumed), false when the
  // array closed (its "]" consumed and the nesting level released).
  bool next_element();
  void begin_object(std::string_view expectation);
  // Before each member: the key with its ":" consumed, or nullopt when the object closed.
  std::optional<std::string> next_key();
  // Same, but stops before the ":" so that a duplicate can be reported at the key.
  std::optional<std::string> next_key_no_colon();
  void expect_colon();
  // After the last field of a record's array form: "]" must follow.
  void end_fixed_array();

  // Reads any JSON value into a tree (counts nesting).
  Value read_value();
  // Checks one well-formed value and drops it, without counting nesting.
  void skip_value();

  // The number at the cursor, consumed: exactly one of the three is set.
  struct Number {
    enum class Kind { UInt, Int, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number read_number();
  // Inside an open array, before an element: consumes the elements that follow while
  // each is a number read_number takes from its first reading alone (an integer or a
  // decimal fraction of at most 19 digits without exponent), with their separators, at
  // most `room` of them, writing per number its bits (an unsigned's value, a negative's
  // two's complement, a fraction's double bits) to `bits` and to `kinds` kind_bytes[0]
  // for an unsigned up to INT64_MAX, [1] for a larger one, [2] for a negative integer
  // and [3] for a fraction. Stops before the separator of any other element, and before
  // "]"; the array goes on with next_element (or another run) as if each number had
  // been read by read_number. Returns how many it read (`room` when it may go on).
  std::size_t read_number_run(std::uint64_t* bits, std::uint8_t* kinds, std::size_t room,
                              const std::uint8_t (&kind_bytes)[4]);
  // The same, appending to the vectors, as many as there are.
  std::size_t read_number_run(std::vector<std::uint64_t>& bits, std::vector<std::uint8_t>& kinds,
                              const std::uint8_t (&kind_bytes)[4]);
  // The number at the cursor, consumed and checked against the JSON grammar only: its
  // text as written, for callers that must give it back unchanged.
  std::string_view read_number_text();

  // Enumeration (externally tagged) support.
  struct Tag {
    std::string text;
    bool wrapped = false;  // true when read from {"text": content}; the caller reads the content then calls end_tag()
  };
  // Reads a bare text, or opens the one-member wrapper object and reads its key (the
  // caller then calls expect_colon()).
  Tag read_tag();
  void end_tag();

  void enter();  // counts one more open array or object at the byte just consumed
  void leave() { --depth_; }

  // For reading the elements of one array in parts: a reader of the same input at
  // `pos`, inside the same open containers, its innermost one past its first member
  // (so a separator comes first). `pos` must be where this reader would stand before
  // a separator of that container, or the part's reading fails or is not used.
  Reader at_member_of_same_container(std::size_t pos) const {
    Reader r(*this);
    r.pos_ = pos;
    if (!r.first_stack_.empty()) r.first_stack_.back() = 0;
    return r;
  }
  // Moves the cursor to `pos`, where a reader made by at_member_of_same_container
  // (or a copy of this one) ended after reading the innermost container's members up
  // to there.
  void continue_at(std::size_t pos) {
    pos_ = pos;
    if (!first_stack_.empty()) first_stack_.back() = 0;
  }

  // For a document read in pieces (see DocumentStream): the input becomes `window`,
  // part of the document, with the cursor at `pos` in it (the same byte of the
  // document as before); `lines` line feeds and `column` bytes of the window's first
  // line come before the window, so failures name positions in the whole document.
  void set_window(std::string_view window, std::size_t pos, std::size_t lines, std::size_t column) {
    in_ = window;
    pos_ = pos;
    lines_before_ = lines;
    column_before_ = column;
  }

 private:
  Number read_number_general();
  char peek_after_ws();
  char next_byte();  // consumes; 0 at end
  void skip_ws();
  std::uint64_t read_unsigned_kind(std::string_view name, std::uint64_t max);
  std::int64_t read_signed_kind(std::string_view name, std::int64_t min, std::int64_t max);
  void parse_string_into(std::string& out);
  template <class Out>
  void parse_string_to(Out& out);
  void expect_ident(std::string_view rest);
  std::uint32_t read_hex4();
  [[noreturn]] void fail_at_end(std::string message, std::size_t end) const;
  std::string found_kind_scalar();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t lines_before_ = 0;
  std::size_t column_before_ = 0;
  int depth_ = 0;
  bool check_utf8_;
  // Per open container: whether a member has been read (for separators).
  std::string first_stack_;
};

// Quotes a text as in found-kinds: double quotes, with quotes and backslashes escaped
// and control characters written as JSON escapes (\n, \t, \r, \u0000).
std::string quoted_for_message(std::string_view s);

}  // namespace json
