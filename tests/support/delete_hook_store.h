#pragma once

// A store that runs `action` once, when the next position delete file is written
// through it: another writer's commit between a statement's read and its commit.

#include <functional>
#include <string>
#include <utility>

#include "support/forwarding_store.h"

namespace test_support {

class DeleteHookStore : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::function<void()> action;
  object_store::PutResult put_opts(const object_store::Path& location, object_store::Bytes payload,
                                   const object_store::PutOptions& options) override {
    if (action && location.as_str().find("del-pos-") != std::string::npos) std::exchange(action, {})();
    return ForwardingStore::put_opts(location, std::move(payload), options);
  }
};

}  // namespace test_support
