#pragma once

// The storage of a table location: its store and its manifest directory.

#include <memory>
#include <string>
#include <utility>

namespace object_store {
class ObjectStore;
}
namespace vedirivire::core::manifest::manager {
class ManifestManager;
}

namespace vedirivire::core::storage {

// The storage of a table named by its location, as operations that start again from
// the location reach it: the store built from the location (rooted there, so the
// table's object path is the store's root) and the manager of the manifest
// directory at that root. Fails as building the store fails.
std::pair<std::shared_ptr<manifest::manager::ManifestManager>, std::shared_ptr<object_store::ObjectStore>>
uri_to_object_path(const std::string& uri);

}  // namespace vedirivire::core::storage
