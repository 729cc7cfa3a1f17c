#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
namespace zirodovodora_mcp::server {

// Lines of a file descriptor, read with large reads through one buffer: lines split
// at line feeds, the last one also without a line feed, an empty input no line. Only
// the line being read (and what came after it in the same read) is held, and a long
// line is read in place as it grows rather than moved there part by part, and the
// buffer stays for the next lines (reads go straight into its free end). Standard
// input's request lines and the text files of an ingest are read with it.
class LineReader {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  // Reads `fd` (left open) with reads of at most `read_bytes`; a line that grows past
  // `max_line_bytes` before its line feed is read is an error.
  LineReader(int fd, std::size_t read_bytes, std::size_t max_line_bytes = kNoLimit);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // From now on a line past the limit is no error: it is read to its end without
  // being held, and handed out as its first kCutKeep bytes with cut() true and
  // cut_tail() its last kCutKeep bytes (the line feed included).
  void cut_long_lines() { cut_long_ = true; }
  static constexpr std::size_t kCutKeep = 4096;
  bool cut() const { return cut_; }
  std::string_view cut_tail() const { return tail_; }

  // The next line, with its line feed when it has one; nullopt at the end of the
  // input. The view lasts until the next call. Throws base::IoError when reading
  // fails.
  std::optional<std::string_view> next();
  // Ends the view of the line handed out last before the next call: a buffer grown
  // past kKeptBytes for it is given back (what was read after the line stays), so a
  // long request is not held while it runs.
  void drop_line();
  static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
  std::size_t capacity() const { return buf_.capacity(); }
  // Whether bytes after the line handed out last have been read already.
  bool buffered() const { return end_ > next_begin_; }
  // When the first bytes of the line handed out last were read (steady clock, ns).
  std::int64_t first_byte_ns() const { return first_byte_ns_; }

 private:
  void make_room();
  std::string_view cut_line();
  std::size_t read_some(char* into, std::size_t most);

  int fd_;
  std::size_t read_bytes_;
  std::size_t max_line_bytes_;
  // The buffer, from malloc and grown with realloc, never zeroed: a large one is mapped
  // on its own, so growing it moves its pages rather than copying its bytes, and no
  // smaller block is left behind.
  class Buffer {
   public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data_); }
    char* data() { return data_; }
    std::size_t capacity() const { return capacity_; }
    void grow(std::size_t bytes);
    void swap(Buffer& other) noexcept {
      std::swap(data_, other.data_);
      std::swap(capacity_, other.capacity_);
    }

   private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
  };
  Buffer buf_;
  std::size_t begin_ = 0;       // the line being read starts here
  std::size_t next_begin_ = 0;  // the line after the one handed out
  std::size_t end_ = 0;         // bytes read so far end here
  std::size_t begin_shift_ = 0;
  std::int64_t first_byte_ns_ = 0;
  std::int64_t last_read_ns_ = 0;
  std::int64_t buffered_ns_ = 0;  // when the bytes after the last line came in
  bool eof_ = false;
  bool cut_long_ = false;
  bool cut_ = false;
  std::string head_;
  std::string tail_;
};

// The steady clock in nanoseconds, as the times of lines are taken.
std::int64_t steady_ns();

// A line without its line feed, and without a carriage return before that.
inline std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

}  // namespace zirodovodora_mcp::server
