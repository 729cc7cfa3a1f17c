#include "platform/object_store/bytes.h"

#include <algorithm>

namespace object_store {

Bytes::Bytes(std::string data) {
  size_ = data.size();
  auto owner = std::make_shared<const std::string>(std::move(data));
  data_ = owner->data();
  owner_ = std::move(owner);
}

Bytes Bytes::shared(std::shared_ptr<const void> owner, const char* data, std::size_t size) {
  Bytes out;
  out.data_ = owner ? data : nullptr;
  out.size_ = owner ? size : 0;
  out.owner_ = std::move(owner);
  return out;
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  Bytes out;
  offset = std::min(offset, size_);
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = std::min(length, size_ - offset);
  return out;
}

WritableBytes::WritableBytes(std::size_t capacity)
    : owner_(std::make_shared_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

Bytes WritableBytes::finish(std::size_t size) && {
  const std::size_t n = std::min(size, capacity_);
  const char* data = owner_.get();
  capacity_ = 0;
  return Bytes::shared(std::move(owner_), data, n);
}

}  // namespace object_store
