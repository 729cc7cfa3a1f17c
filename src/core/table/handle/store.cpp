#include "core/table/handle/store.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/manifest/manager/manager.h"
#include "platform/base/error.h"
#include "platform/object_store/local.h"
#include "platform/object_store/memory.h"

namespace vedirivire::core::table {
namespace {

struct Registry {
  std::mutex lock;
  StoreResolver resolver;
  std::map<std::string, std::shared_ptr<object_store::InMemory>> memory;
};

Registry& registry() {
  static Registry& r = *new Registry();
  return r;
}

}  // namespace

void set_store_resolver(StoreResolver resolver) {
  std::lock_guard l(registry().lock);
  registry().resolver = std::move(resolver);
}

std::shared_ptr<object_store::ObjectStore> object_store_from_uri(const std::string& location) {
  constexpr std::string_view kFile = "file://";
  constexpr std::string_view kMemory = "memory://";
  std::string_view loc = location;
  if (loc.starts_with(kFile)) {
    std::filesystem::path dir(std::string(loc.substr(kFile.size())));
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        throw base::Error::from(base::IoError::from_errno(ec.value())).add_context("Failed to create local directory");
      }
    }
    return object_store::LocalFileSystem::make(dir);
  }
  auto& r = registry();
  std::unique_lock l(r.lock);
  if (loc.starts_with(kMemory)) {
    std::string key(loc);
    while (key.size() > kMemory.size() && key.back() == '/') key.pop_back();
    auto& store = r.memory[key];
    if (!store) store = object_store::InMemory::make();
    return store;
  }
  StoreResolver resolver = r.resolver;
  l.unlock();
  if (!resolver) base::fail("No object store is available for the location '{}'", location);
  return resolver(location);
}

}  // namespace vedirivire::core::table

namespace vedirivire::core::storage {

std::pair<std::shared_ptr<manifest::manager::ManifestManager>, std::shared_ptr<object_store::ObjectStore>>
uri_to_object_path(const std::string& uri) {
  auto store = table::object_store_from_uri(uri);
  auto manager = std::make_shared<manifest::manager::ManifestManager>(store, "", uri);
  return {std::move(manager), std::move(store)};
}

}  // namespace vedirivire::core::storage
