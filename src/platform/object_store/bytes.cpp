#include "platform/object_store/bytes.h"

#include <algorithm>

#include "platform/runtime/memory.h"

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

WritableBytes::WritableBytes(std::size_t capacity) : capacity_(capacity) {
  if (capacity >= rt::kLargeBlockBytes) {
    char* block = static_cast<char*>(rt::take_large_block(capacity).data);
    owner_ = std::shared_ptr<char>(block, [capacity](char* p) { rt::give_large_block(p, capacity); });
  } else {
    owner_ = std::shared_ptr<char>(new char[std::max<std::size_t>(capacity, 1)], std::default_delete<char[]>());
  }
}

Bytes WritableBytes::finish(std::size_t size) && {
  const std::size_t n = std::min(size, capacity_);
  const char* data = owner_.get();
  capacity_ = 0;
  return Bytes::shared(std::move(owner_), data, n);
}

}  // namespace object_store
