#pragma once

// Immutable byte buffers shared between arrays. Freshly allocated memory is 64-byte
// aligned and padded to a multiple of 64 bytes; a buffer may also point into memory
// owned by something else (a file map, an IPC message) that it keeps alive.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace arrow {

class Buffer;
using BufferPtr = std::shared_ptr<Buffer>;

class Buffer {
 public:
  static constexpr int64_t kAlignment = 64;

  // Zero-filled, aligned memory of `size` bytes (writable through mutable_data()
  // until it is shared).
  static BufferPtr allocate(int64_t size);
  // The same memory with only the padding past `size` zeroed: for a caller that
  // writes every byte itself (zeroing first would touch every page twice).
  static BufferPtr allocate_for_overwrite(int64_t size);
  static BufferPtr copy_of(std::span<const uint8_t> bytes);
  static BufferPtr copy_of(std::string_view bytes);
  // A view of memory kept alive by `owner`.
  static BufferPtr wrap(const uint8_t* data, int64_t size, std::shared_ptr<const void> owner);
  // Takes over a vector's memory (not necessarily 64-byte aligned).
  static BufferPtr from_vector(std::vector<uint8_t> bytes);

  Buffer(const uint8_t* data, int64_t size, int64_t capacity, std::shared_ptr<const void> owner)
      : data_(data), size_(size), capacity_(capacity), owner_(std::move(owner)) {}

  const uint8_t* data() const { return data_; }
  uint8_t* mutable_data() { return const_cast<uint8_t*>(data_); }
  int64_t size() const { return size_; }
  // Bytes held, counting padding (what memory-size figures report).
  int64_t capacity() const { return capacity_; }
  std::span<const uint8_t> span() const { return {data_, static_cast<size_t>(size_)}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)}; }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  template <class T>
  T* mutable_data_as() {
    return reinterpret_cast<T*>(mutable_data());
  }
  // A zero-copy view of [offset, offset + length) that keeps this buffer's memory alive.
  BufferPtr slice(int64_t offset, int64_t length) const;
  bool equals(const Buffer& other) const;
  // Shrinks the visible size (for builders that over-allocated).
  void set_size(int64_t size) { size_ = size; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t capacity_;
  std::shared_ptr<const void> owner_;
};

// What a builder's growing memory is charged to: the engine sets one on each thread
// that runs a query (BuildChargeScope), so a value or column built past the query's
// memory limit fails while it grows rather than after it is built. charge() throws
// when the bytes are refused.
class BuildCharge {
 public:
  virtual ~BuildCharge() = default;
  virtual void charge(int64_t bytes) = 0;
  virtual void release(int64_t bytes) noexcept = 0;
};
using BuildChargePtr = std::shared_ptr<BuildCharge>;

// The thread's charge (null: builders grow uncharged).
const BuildChargePtr& thread_build_charge();

// Sets the thread's charge for the scope's life.
class BuildChargeScope {
 public:
  explicit BuildChargeScope(BuildChargePtr charge);
  ~BuildChargeScope();
  BuildChargeScope(const BuildChargeScope&) = delete;
  BuildChargeScope& operator=(const BuildChargeScope&) = delete;

 private:
  BuildChargePtr saved_;
};

// `bytes` charged to the thread's charge while it lives: for memory a function
// fills outside a builder (one large value).
class ChargedBytes {
 public:
  explicit ChargedBytes(int64_t bytes);
  ~ChargedBytes();
  ChargedBytes(const ChargedBytes&) = delete;
  ChargedBytes& operator=(const ChargedBytes&) = delete;

 private:
  BuildChargePtr charge_;
  int64_t bytes_ = 0;
};

// A growable aligned byte buffer for builders. From kChargedCapacity bytes on, its
// whole capacity is charged to the thread's BuildCharge (the one in force when it
// first grew that far) until finish() hands the bytes over or it is destroyed.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  BufferBuilder(const BufferBuilder&) = delete;
  BufferBuilder& operator=(const BufferBuilder&) = delete;
  BufferBuilder(BufferBuilder&&) noexcept;
  BufferBuilder& operator=(BufferBuilder&&) noexcept;
  ~BufferBuilder();

  void reserve(int64_t capacity);
  // Grows or shrinks; new bytes are zero.
  void resize(int64_t size);
  void append(const void* data, int64_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    if (n > 0) std::memcpy(data_ + size_, data, static_cast<size_t>(n));
    size_ += n;
  }
  template <class T>
  void append_value(const T& v) {
    if (size_ + static_cast<int64_t>(sizeof(T)) > capacity_) grow(size_ + static_cast<int64_t>(sizeof(T)));
    std::memcpy(data_ + size_, &v, sizeof(T));
    size_ += static_cast<int64_t>(sizeof(T));
  }
  void append_zeros(int64_t n) { resize(size_ + n); }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  // Hands over the bytes as a Buffer and empties the builder.
  BufferPtr finish();

  static constexpr int64_t kChargedCapacity = int64_t{1} << 20;

 private:
  void grow(int64_t min_capacity);
  void release_charge() noexcept;
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  BuildChargePtr charge_;
  int64_t charged_ = 0;
};

// A growable validity or Boolean bitmap.
class BitmapBuilder {
 public:
  void reserve(int64_t bits) { bytes_.reserve(bit_bytes(bits)); }
  void append(bool v) {
    if ((length_ & 7) == 0) bytes_.append_zeros(1);
    if (v) bytes_.data()[length_ >> 3] |= static_cast<uint8_t>(1u << (length_ & 7));
    ++length_;
  }
  void append_n(int64_t n, bool v);
  // Appends bits [offset, offset + n) of `bits`.
  void append_bits(const uint8_t* bits, int64_t offset, int64_t n);
  int64_t length() const { return length_; }
  bool get(int64_t i) const { return (bytes_.data()[i >> 3] >> (i & 7)) & 1; }
  void set(int64_t i, bool v);
  BufferPtr finish();

 private:
  static int64_t bit_bytes(int64_t bits) { return (bits + 7) >> 3; }
  BufferBuilder bytes_;
  int64_t length_ = 0;
};

}  // namespace arrow
