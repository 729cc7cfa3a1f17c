#include "platform/arrow/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/error.h"
#include "platform/runtime/memory.h"

namespace arrow {

namespace {

// Memory of a buffer of `capacity` bytes, 64-byte aligned. Large buffers come from
// the runtime's pool of kept blocks (their pages stay mapped from one query to the
// next); `zero`: all bytes zero.
uint8_t* take_bytes(int64_t capacity, bool zero) {
  if (capacity < 0) throw_error(ArrowError::Kind::Memory, fmt::format("negative allocation of {} bytes", capacity));
  size_t n = static_cast<size_t>(std::max<int64_t>(capacity, Buffer::kAlignment));
  void* p = nullptr;
  bool zeroed = false;
  if (n >= rt::kLargeBlockBytes) {
    try {
      auto block = rt::take_large_block(n);
      p = block.data;
      zeroed = block.zeroed;
    } catch (const std::bad_alloc&) {
      p = nullptr;
    }
  } else {
    p = std::aligned_alloc(Buffer::kAlignment, n);
  }
  if (p == nullptr) throw_error(ArrowError::Kind::Memory, fmt::format("failed to allocate {} bytes", capacity));
  if (zero && !zeroed) std::memset(p, 0, n);
  return static_cast<uint8_t*>(p);
}

// Gives back what take_bytes(capacity) returned.
void give_bytes(void* p, int64_t capacity) noexcept {
  size_t n = static_cast<size_t>(std::max<int64_t>(capacity, Buffer::kAlignment));
  if (n >= rt::kLargeBlockBytes) {
    rt::give_large_block(p, n);
  } else {
    std::free(p);
  }
}

struct GiveBytes {
  int64_t capacity;
  void operator()(void* p) const { give_bytes(p, capacity); }
};

}  // namespace

BufferPtr Buffer::allocate(int64_t size) {
  int64_t capacity = bit_util::round_up(std::max<int64_t>(size, 0), kAlignment);
  uint8_t* p = take_bytes(capacity, true);
  std::shared_ptr<void> owner(p, GiveBytes{capacity});
  return std::make_shared<Buffer>(p, size, capacity, std::move(owner));
}

BufferPtr Buffer::allocate_for_overwrite(int64_t size) {
  int64_t capacity = bit_util::round_up(std::max<int64_t>(size, 0), kAlignment);
  uint8_t* p = take_bytes(capacity, false);
  std::shared_ptr<void> owner(p, GiveBytes{capacity});
  const int64_t used = std::max<int64_t>(size, 0);
  if (capacity > used) std::memset(p + used, 0, static_cast<size_t>(capacity - used));
  return std::make_shared<Buffer>(p, size, capacity, std::move(owner));
}

BufferPtr Buffer::copy_of(std::span<const uint8_t> bytes) {
  auto b = allocate_for_overwrite(static_cast<int64_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(b->mutable_data(), bytes.data(), bytes.size());
  return b;
}

BufferPtr Buffer::copy_of(std::string_view bytes) {
  return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

BufferPtr Buffer::wrap(const uint8_t* data, int64_t size, std::shared_ptr<const void> owner) {
  return std::make_shared<Buffer>(data, size, 0, std::move(owner));
}

BufferPtr Buffer::from_vector(std::vector<uint8_t> bytes) {
  auto holder = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  const uint8_t* p = holder->data();
  int64_t n = static_cast<int64_t>(holder->size());
  int64_t cap = static_cast<int64_t>(holder->capacity());
  return std::make_shared<Buffer>(p, n, cap, std::move(holder));
}

BufferPtr Buffer::slice(int64_t offset, int64_t length) const {
  if (offset < 0 || length < 0 || offset + length > size_) {
    fail_invalid("buffer slice [{}, {}) out of bounds of {} bytes", offset, offset + length, size_);
  }
  return std::make_shared<Buffer>(data_ + offset, length, 0, owner_);
}

bool Buffer::equals(const Buffer& o) const {
  return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, static_cast<size_t>(size_)) == 0);
}

// ---- BufferBuilder

namespace {
thread_local BuildChargePtr tl_build_charge;
}  // namespace

const BuildChargePtr& thread_build_charge() { return tl_build_charge; }

BuildChargeScope::BuildChargeScope(BuildChargePtr charge) : saved_(std::exchange(tl_build_charge, std::move(charge))) {}
BuildChargeScope::~BuildChargeScope() { tl_build_charge = std::move(saved_); }

ChargedBytes::ChargedBytes(int64_t bytes) : charge_(tl_build_charge) {
  if (charge_ && bytes > 0) {
    charge_->charge(bytes);
    bytes_ = bytes;
  }
}

ChargedBytes::~ChargedBytes() {
  if (charge_ && bytes_ > 0) charge_->release(bytes_);
}

BufferBuilder::BufferBuilder(BufferBuilder&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), charge_(std::move(o.charge_)), charged_(o.charged_) {
  o.data_ = nullptr;
  o.size_ = o.capacity_ = 0;
  o.charged_ = 0;
}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& o) noexcept {
  if (this != &o) {
    give_bytes(data_, capacity_);
    release_charge();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    charge_ = std::move(o.charge_);
    charged_ = o.charged_;
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.charged_ = 0;
  }
  return *this;
}

BufferBuilder::~BufferBuilder() {
  give_bytes(data_, capacity_);
  release_charge();
}

void BufferBuilder::release_charge() noexcept {
  if (charge_ && charged_ > 0) charge_->release(charged_);
  charged_ = 0;
  charge_.reset();
}

void BufferBuilder::grow(int64_t min_capacity) {
  int64_t cap = std::max<int64_t>({min_capacity, capacity_ * 2, Buffer::kAlignment});
  cap = bit_util::round_up(cap, Buffer::kAlignment);
  // While the bytes move, the old and the new memory are both held: both charged.
  bool charged = false;
  if (cap >= kChargedCapacity) {
    if (!charge_) charge_ = tl_build_charge;
    if (charge_) {
      charge_->charge(cap);
      charged = true;
    }
  }
  uint8_t* p = nullptr;
  try {
    // Bytes past size_ need no zeros here: resize() zeroes what it adds, finish() the rest.
    p = take_bytes(cap, false);
  } catch (...) {
    if (charged) charge_->release(cap);
    throw;
  }
  if (size_ > 0) std::memcpy(p, data_, static_cast<size_t>(size_));
  give_bytes(data_, capacity_);
  data_ = p;
  capacity_ = cap;
  if (charged) {
    if (charged_ > 0) charge_->release(charged_);
    charged_ = cap;
  }
}

void BufferBuilder::reserve(int64_t capacity) {
  if (capacity > capacity_) grow(capacity);
}

void BufferBuilder::resize(int64_t size) {
  if (size > capacity_) grow(size);
  if (size > size_) {
    std::memset(data_ + size_, 0, static_cast<size_t>(size - size_));
  }
  size_ = size;
}

BufferPtr BufferBuilder::finish() {
  if (data_ == nullptr) grow(Buffer::kAlignment);
  // Bytes past size_ stay zero so padding written to IPC is deterministic.
  if (capacity_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(capacity_ - size_));
  std::shared_ptr<void> owner(data_, GiveBytes{capacity_});
  auto b = std::make_shared<Buffer>(data_, size_, capacity_, std::move(owner));
  data_ = nullptr;
  size_ = capacity_ = 0;
  release_charge();
  return b;
}

// ---- BitmapBuilder

void BitmapBuilder::append_n(int64_t n, bool v) {
  if (n <= 0) return;
  bytes_.resize(bit_bytes(length_ + n));
  bit_util::set_bits_to(bytes_.data(), length_, n, v);
  length_ += n;
}

void BitmapBuilder::append_bits(const uint8_t* bits, int64_t offset, int64_t n) {
  if (n <= 0) return;
  bytes_.resize(bit_bytes(length_ + n));
  bit_util::copy_bits(bits, offset, n, bytes_.data(), length_);
  length_ += n;
}

void BitmapBuilder::set(int64_t i, bool v) { bit_util::set_bit_to(bytes_.data(), i, v); }

BufferPtr BitmapBuilder::finish() {
  length_ = 0;
  return bytes_.finish();
}

// ---- bit_util

namespace bit_util {

int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  int64_t count = 0;
  int64_t i = offset;
  int64_t end = offset + length;
  while (i < end && (i & 7) != 0) count += get_bit(bits, i++);
  // Whole 64-bit words.
  while (i + 64 <= end) {
    uint64_t w;
    std::memcpy(&w, bits + (i >> 3), 8);
    count += __builtin_popcountll(w);
    i += 64;
  }
  while (i + 8 <= end) {
    count += __builtin_popcount(bits[i >> 3]);
    i += 8;
  }
  while (i < end) count += get_bit(bits, i++);
  return count;
}

void copy_bits(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst, int64_t dst_offset) {
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    int64_t whole = length >> 3;
    std::memcpy(dst + (dst_offset >> 3), src + (src_offset >> 3), static_cast<size_t>(whole));
    for (int64_t i = whole * 8; i < length; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    return;
  }
  for (int64_t i = 0; i < length; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
}

void set_bits_to(uint8_t* bits, int64_t offset, int64_t length, bool v) {
  int64_t i = offset;
  int64_t end = offset + length;
  while (i < end && (i & 7) != 0) set_bit_to(bits, i++, v);
  int64_t whole_end = end & ~int64_t{7};
  if (i < whole_end) {
    std::memset(bits + (i >> 3), v ? 0xFF : 0, static_cast<size_t>((whole_end - i) >> 3));
    i = whole_end;
  }
  while (i < end) set_bit_to(bits, i++, v);
}

}  // namespace bit_util

}  // namespace arrow
