#include "platform/json/stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a bare scalar (a number, true, false, null or stray text): the
// reader never reads a scalar past one of them.
bool ends_scalar(char c) {
  return is_space(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':';
}

// The end of the string whose opening quote is at `at` (past its closing quote), or
// npos when the bytes end first. A backslash takes the byte after it, as the reader
// does; the reader fails inside the string wherever the two would part.
std::size_t string_end(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size();) {
    const void* hit = std::memchr(s.data() + i, '"', s.size() - i);
    if (hit == nullptr) return std::string_view::npos;
    std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && s[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
  return std::string_view::npos;
}

// The end of the value starting at `at` by its brackets and quotes alone, or npos
// when the bytes end first. On malformed input the end found is never before the
// byte where the reader fails.
std::size_t value_end(std::string_view s, std::size_t at) {
  char c = s[at];
  if (c == '"') return string_end(s, at);
  if (c != '[' && c != '{') {
    std::size_t i = at;
    while (i < s.size() && !ends_scalar(s[i])) ++i;
    return i < s.size() ? i : std::string_view::npos;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    char b = s[i];
    if (b == '"') {
      i = string_end(s, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (b == '[' || b == '{') {
      ++depth;
    } else if (b == ']' || b == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_spaces(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

}  // namespace

DocumentStream::DocumentStream(Source source, std::size_t piece_bytes)
    : source_(std::move(source)), piece_(std::max<std::size_t>(piece_bytes, 1)), reader_(std::string_view()) {}

DocumentStream::~DocumentStream() = default;

void DocumentStream::update_window() {
  most_held_ = std::max(most_held_, size_);
  reader_.set_window(std::string_view(data_.get(), size_), reader_.offset(), lines_, column_);
}

bool DocumentStream::fill(std::size_t at_least) {
  if (end_) return false;
  // The bytes before the cursor are read: their line feeds are counted and they go.
  const std::size_t done = reader_.offset();
  if (done > 0) {
    std::string_view gone(data_.get(), done);
    std::size_t last = gone.rfind('\n');
    if (last == std::string_view::npos) {
      column_ += done;
    } else {
      lines_ += static_cast<std::size_t>(std::count(gone.begin(), gone.end(), '\n'));
      column_ = done - last - 1;
    }
    std::memmove(data_.get(), data_.get() + done, size_ - done);
    size_ -= done;
    reader_.set_window(std::string_view(data_.get(), size_), 0, lines_, column_);
  }
  // Reads at least as much as is held, so that an element longer than a piece is
  // scanned a bounded number of times over.
  const std::size_t want = std::max({at_least, piece_, size_});
  if (capacity_ - size_ < want) {
    std::size_t capacity = std::max(size_ + want, capacity_ + capacity_ / 2);
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::size_t got = 0;
  while (got < want) {
    std::size_t n = source_(data_.get() + size_ + got, capacity_ - size_ - got);
    if (n == 0) {
      end_ = true;
      break;
    }
    got += n;
  }
  size_ += got;
  update_window();
  return got > 0;
}

void DocumentStream::skip_whitespace() {
  for (;;) {
    reader_.peek();  // consumes the whitespace held
    if (reader_.offset() < size_ || !fill(0)) return;
  }
}

char DocumentStream::peek() {
  skip_whitespace();
  return reader_.peek();
}

void DocumentStream::begin_array() {
  skip_whitespace();
  reader_.begin_array("a sequence");
}

bool DocumentStream::holds_next_element() const {
  std::string_view s(data_.get(), size_);
  std::size_t i = skip_spaces(s, reader_.offset());
  if (i >= s.size()) return false;
  if (s[i] == ']') return true;
  if (s[i] == ',') {
    i = skip_spaces(s, i + 1);
    if (i >= s.size()) return false;
  }
  std::size_t end = value_end(s, i);
  // The byte after the element: a number is only known to end there.
  return end != std::string_view::npos && end < s.size();
}

bool DocumentStream::next(Value& out, std::string_view* text) {
  while (!end_ && !holds_next_element()) fill(0);
  if (!reader_.next_element()) return false;
  reader_.peek();
  const std::size_t from = reader_.offset();
  out = reader_.read_value();
  if (text) *text = reader_.input().substr(from, reader_.offset() - from);
  return true;
}

Value DocumentStream::read_value() {
  while (fill(0)) {
  }
  return reader_.read_value();
}

void DocumentStream::finish() {
  skip_whitespace();
  reader_.finish();
}

}  // namespace json
