#include "server/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/base/error.h"

namespace zirodovodora_mcp::server {

std::int64_t steady_ns() {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

LineReader::LineReader(int fd, std::size_t read_bytes, std::size_t max_line_bytes)
    : fd_(fd), read_bytes_(std::max<std::size_t>(read_bytes, 1)), max_line_bytes_(max_line_bytes) {}

std::optional<std::string_view> LineReader::next() {
  // Drop the line handed out last; with nothing after it, the next one starts at the
  // front, so a long line is not moved there part by part.
  begin_ = next_begin_;
  if (begin_ == end_) begin_ = end_ = next_begin_ = 0;
  cut_ = false;
  std::size_t scanned = begin_;
  first_byte_ns_ = end_ > begin_ ? buffered_ns_ : 0;
  while (true) {
    const void* nl = end_ > scanned ? std::memchr(buf_.data() + scanned, '\n', end_ - scanned) : nullptr;
    if (nl != nullptr) {
      std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      next_begin_ = stop;
      // What follows the line in the buffer arrived with its last read.
      buffered_ns_ = last_read_ns_;
      std::string_view line(buf_.data() + begin_, stop - begin_);
      if (cut_long_ && line.size() > max_line_bytes_) {
        // Past the limit though it came whole in the reads so far: handed out as a
        // line read past it would be.
        head_.assign(line.substr(0, kCutKeep));
        tail_.assign(line.substr(line.size() - std::min(kCutKeep, line.size())));
        cut_ = true;
        return head_;
      }
      return line;
    }
    scanned = end_;
    if (eof_) {
      next_begin_ = end_;
      if (end_ == begin_) return std::nullopt;
      return std::string_view(buf_.data() + begin_, end_ - begin_);
    }
    if (end_ - begin_ > max_line_bytes_) {
      if (cut_long_) return cut_line();
      base::fail("a line is longer than {} bytes", max_line_bytes_);
    }
    make_room();
    scanned -= begin_shift_;
    std::size_t n = read_some(buf_.data() + end_, std::min(buf_.capacity() - end_, read_bytes_));
    if (n == 0) continue;
    if (end_ == begin_) first_byte_ns_ = last_read_ns_;
    end_ += n;
  }
}

void LineReader::drop_line() {
  if (buf_.capacity() <= kKeptBytes) return;
  const std::size_t rest = end_ - next_begin_;
  Buffer kept;
  kept.grow(std::max(rest, read_bytes_));
  if (rest > 0) std::memcpy(kept.data(), buf_.data() + next_begin_, rest);
  buf_.swap(kept);
  begin_ = next_begin_ = 0;
  end_ = rest;
}

// One read into `into`, again when interrupted; 0 at the end of the input (eof_ set).
std::size_t LineReader::read_some(char* into, std::size_t most) {
  while (true) {
    ssize_t n = ::read(fd_, into, most);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno));
    }
    last_read_ns_ = steady_ns();
    if (n == 0) eof_ = true;
    return static_cast<std::size_t>(n);
  }
}

// The line being read, past the limit and without its line feed yet: keeps its first
// and last kCutKeep bytes and reads on to its end, holding one read at a time.
std::string_view LineReader::cut_line() {
  head_.assign(buf_.data() + begin_, std::min(kCutKeep, end_ - begin_));
  tail_.clear();
  auto keep_tail = [this](const char* data, std::size_t n) {
    if (n >= kCutKeep) {
      tail_.assign(data + n - kCutKeep, kCutKeep);
      return;
    }
    tail_.append(data, n);
    if (tail_.size() > kCutKeep) tail_.erase(0, tail_.size() - kCutKeep);
  };
  keep_tail(buf_.data() + begin_, end_ - begin_);
  begin_ = end_ = next_begin_ = 0;
  if (buf_.capacity() < read_bytes_) buf_.grow(read_bytes_);
  while (true) {
    const std::size_t got = read_some(buf_.data(), std::min(buf_.capacity(), read_bytes_));
    if (got == 0) break;
    const void* nl = std::memchr(buf_.data(), '\n', got);
    if (nl == nullptr) {
      keep_tail(buf_.data(), got);
      continue;
    }
    std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
    keep_tail(buf_.data(), stop);
    // What follows the line stays for the next one.
    begin_ = next_begin_ = stop;
    end_ = got;
    buffered_ns_ = last_read_ns_;
    break;
  }
  cut_ = true;
  return head_;
}

// At least read_bytes_ free after `end_`: the line so far moves to the front, and the
// buffer grows (by half again at least) once the line fills it.
void LineReader::make_room() {
  begin_shift_ = 0;
  if (buf_.capacity() - end_ >= read_bytes_) return;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    begin_shift_ = begin_;
    end_ -= begin_;
    begin_ = 0;
    next_begin_ = 0;
  }
  if (buf_.capacity() - end_ < read_bytes_) buf_.grow(std::max(end_ + read_bytes_, buf_.capacity() + buf_.capacity() / 2));
}

void LineReader::Buffer::grow(std::size_t bytes) {
  if (bytes <= capacity_) return;
  void* grown = std::realloc(data_, bytes);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = bytes;
}

}  // namespace zirodovodora_mcp::server
