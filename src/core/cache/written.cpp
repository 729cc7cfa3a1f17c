#include "core/cache/written.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/object_store/path.h"

namespace vedirivire::core::cache {
namespace {

struct Offer {
  std::uint64_t id = 0;
  // Held so that no other store comes to live at its address while the offer stands.
  std::shared_ptr<const object_store::ObjectStore> store;
  object_store::Bytes bytes;
};

struct Offers {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::pair<const object_store::ObjectStore*, std::string>, Offer> by_path;
};

// Never destroyed: a background index build may still withdraw its offers while the
// process exits and its static objects go.
Offers& offers() {
  static Offers* o = new Offers;
  return *o;
}

// The path as the store names it, whatever text it was given in.
std::string key_path(std::string_view path) { return object_store::Path::parse(path).as_str(); }

}  // namespace

WrittenObject& WrittenObject::operator=(WrittenObject&& other) noexcept {
  if (this != &other) {
    withdraw();
    id_ = std::exchange(other.id_, 0);
    store_ = other.store_;
    path_ = std::move(other.path_);
  }
  return *this;
}

WrittenObject::~WrittenObject() { withdraw(); }

void WrittenObject::withdraw() {
  if (id_ == 0) return;
  Offer gone;  // released outside the lock
  {
    Offers& o = offers();
    std::lock_guard lock(o.mutex);
    // A later offer of the path replaced this one: that one stays.
    auto it = o.by_path.find(std::make_pair(store_, path_));
    if (it != o.by_path.end() && it->second.id == id_) {
      gone = std::move(it->second);
      o.by_path.erase(it);
    }
  }
  id_ = 0;
}

WrittenObject offer_written(std::shared_ptr<const object_store::ObjectStore> store, std::string_view path,
                            object_store::Bytes bytes) {
  if (!store) return {};
  const object_store::ObjectStore* at = store.get();
  std::string key_text = key_path(path);
  Offer replaced;  // released outside the lock
  Offers& o = offers();
  std::lock_guard lock(o.mutex);
  const std::uint64_t id = ++o.next_id;
  Offer& slot = o.by_path[std::make_pair(at, key_text)];
  replaced = std::exchange(slot, Offer{id, std::move(store), std::move(bytes)});
  return WrittenObject(id, at, std::move(key_text));
}

std::optional<object_store::Bytes> written_bytes(const object_store::ObjectStore& store, std::string_view path) {
  Offers& o = offers();
  {
    std::lock_guard lock(o.mutex);
    if (o.by_path.empty()) return std::nullopt;
  }
  auto key = std::make_pair(&store, key_path(path));
  std::lock_guard lock(o.mutex);
  auto it = o.by_path.find(key);
  if (it == o.by_path.end()) return std::nullopt;
  return it->second.bytes;
}

}  // namespace vedirivire::core::cache
