#pragma once

// The object store of a table location.

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace object_store {
class ObjectStore;
}
namespace vedirivire::core::manifest::manager {
class ManifestManager;
}

namespace vedirivire::core::table {

// A store rooted at the table's location: "file://<path>" gives a local store (the
// directory is created when missing), "memory://<name>" the process's in-memory
// store of that name; other schemes go to the resolver the object-store code
// installs, and fail without it.
std::shared_ptr<object_store::ObjectStore> object_store_from_uri(const std::string& location);

using StoreResolver = std::function<std::shared_ptr<object_store::ObjectStore>(const std::string& location)>;
void set_store_resolver(StoreResolver resolver);

}  // namespace vedirivire::core::table

namespace vedirivire::core::storage {

// The storage of a table named by its location, as operations that start again from
// the location reach it: the store built from the location (rooted there, so the
// table's object path is the store's root) and the manager of the manifest
// directory at that root. Fails as building the store fails.
std::pair<std::shared_ptr<manifest::manager::ManifestManager>, std::shared_ptr<object_store::ObjectStore>>
uri_to_object_path(const std::string& uri);

}  // namespace vedirivire::core::storage
