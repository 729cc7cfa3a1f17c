#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace object_store {

// An immutable byte buffer that is cheap to copy: copies and slices share one
// allocation, so a store can hand out parts of an object without copying them.
class Bytes {
 public:
  Bytes() = default;
  // Takes the string over without copying.
  Bytes(std::string data);  // NOLINT(google-explicit-constructor): a string is the usual payload
  static Bytes copy_from(std::string_view data) { return Bytes(std::string(data)); }
  static Bytes copy_from(const void* data, std::size_t size) {
    return Bytes(std::string(static_cast<const char*>(data), size));
  }
  // The `size` bytes at `data`, which `owner` keeps alive; nothing is copied.
  static Bytes shared(std::shared_ptr<const void> owner, const char* data, std::size_t size);

  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(chars()); }
  const char* chars() const { return owner_ ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {chars(), size_}; }
  std::string to_string() const { return std::string(view()); }

  // The bytes [offset, offset + length) of this buffer, sharing its storage; the
  // range is clamped to the buffer.
  Bytes slice(std::size_t offset, std::size_t length) const;

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Room for `capacity` bytes to read into, not cleared first (every byte handed out is
// one the reader wrote); finish() makes its first bytes a Bytes without a copy. Large
// room comes from the runtime's pool of kept blocks: a scan reads hundreds of
// megabytes this way, and fresh memory for each read cost a page fault per 4 KiB
// (and an unmapping when freed) on top of the copy out of the page cache.
class WritableBytes {
 public:
  explicit WritableBytes(std::size_t capacity);
  char* data() { return owner_.get(); }
  std::size_t capacity() const { return capacity_; }
  // The first `size` bytes (at most the capacity); the room is given up.
  Bytes finish(std::size_t size) &&;

 private:
  std::shared_ptr<char> owner_;
  std::size_t capacity_ = 0;
};

}  // namespace object_store
