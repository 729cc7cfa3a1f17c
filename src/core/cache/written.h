#pragma once

// Objects this process has just stored, their bytes offered to the loads that open
// them next (the warming of a new segment's indexes), which then parse what is still
// in memory rather than read it back. An offer lasts as long as its handle; objects
// offered are written once under a new name and never changed in place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/object_store/bytes.h"

namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::cache {

// Withdraws its offer when dropped.
class WrittenObject {
 public:
  WrittenObject() = default;
  WrittenObject(WrittenObject&& other) noexcept
      : id_(std::exchange(other.id_, 0)), store_(other.store_), path_(std::move(other.path_)) {}
  WrittenObject& operator=(WrittenObject&& other) noexcept;
  WrittenObject(const WrittenObject&) = delete;
  WrittenObject& operator=(const WrittenObject&) = delete;
  ~WrittenObject();

 private:
  friend WrittenObject offer_written(std::shared_ptr<const object_store::ObjectStore>, std::string_view,
                                     object_store::Bytes);
  WrittenObject(std::uint64_t id, const object_store::ObjectStore* store, std::string path)
      : id_(id), store_(store), path_(std::move(path)) {}
  void withdraw();
  std::uint64_t id_ = 0;
  // The offer's key, to find it again.
  const object_store::ObjectStore* store_ = nullptr;
  std::string path_;
};

// Offers `bytes`, the whole content just stored at `path` of `store`, to
// written_bytes until the handle is dropped (a later offer of the path replaces it).
WrittenObject offer_written(std::shared_ptr<const object_store::ObjectStore> store, std::string_view path,
                            object_store::Bytes bytes);

// The bytes offered for `path` of this very store, if any.
std::optional<object_store::Bytes> written_bytes(const object_store::ObjectStore& store, std::string_view path);

}  // namespace vedirivire::core::cache
