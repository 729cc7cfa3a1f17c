#pragma once

// One JSON document read from a byte source a piece at a time. The elements of a
// top-level array come one after the other, each as a value tree of its own, while
// only the bytes not yet read (at least the element being read and the byte after
// it) are held: memory follows the largest element, not the document. Every value,
// and every failure with its text and position, is what reading the whole document
// at once (json::parse) gives.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/json/json.h"
#include "platform/json/reader.h"

namespace json {

class DocumentStream {
 public:
  // Fills `buf` with up to `cap` bytes of the document; 0 at its end. May throw.
  using Source = std::function<std::size_t(char* buf, std::size_t cap)>;

  // Reads `piece_bytes` (at least) at a time.
  explicit DocumentStream(Source source, std::size_t piece_bytes = 1u << 20);
  ~DocumentStream();
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  // The first byte of the top-level value, not consumed; 0 for a document of
  // whitespace only (or a zero byte there).
  char peek();
  // After peek() gave '[': opens the array, whose elements next() then reads.
  void begin_array();
  // The next element of the array, or false when it closed. `text`, when given, views
  // the element's bytes until the next call.
  bool next(Value& out, std::string_view* text = nullptr);
  // The whole top-level value (read whole).
  Value read_value();
  // After the top-level value: only whitespace may follow ("trailing characters").
  void finish();

  // The most bytes of the document held at once.
  std::size_t most_held() const { return most_held_; }

 private:
  // Whether the bytes from the cursor hold the next element of the open array whole
  // and the byte after it (or its closing bracket).
  bool holds_next_element() const;
  // Drops the bytes before the cursor and reads more; false at the document's end.
  bool fill(std::size_t at_least);
  // Skips whitespace, reading on while only whitespace is held.
  void skip_whitespace();
  void update_window();

  Source source_;
  std::size_t piece_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  bool end_ = false;
  // Line feeds before the held bytes, and bytes of their first line before them.
  std::size_t lines_ = 0;
  std::size_t column_ = 0;
  std::size_t most_held_ = 0;
  Reader reader_;
};

}  // namespace json
