/*
 * Builds the store for a table location and a manifest manager working on that same store.
 */
#include "core/table/handle/store.h"

#include "core/manifest/manager/manager.h"
#include "platform/object_store/from_location.h"

namespace vedirivire::core::storage {

std::pair<std::shared_ptr<manifest::manager::ManifestManager>, std::shared_ptr<object_store::ObjectStore>>
uri_to_object_path(const std::string& uri) {
  auto store = object_store::from_location(uri);
  // `store` must not be moved here: the return below still hands it out.
  auto manager = std::make_shared<manifest::manager::ManifestManager>(store, "", uri);
  return {std::move(manager), std::move(store)};
}

}  // namespace vedirivire::core::storage
