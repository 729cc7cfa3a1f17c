#pragma once

// A store that forwards to another and can be told to fail, for lock tests.

#include <atomic>
#include <memory>

#include "platform/object_store/object_store.h"
#include "support/forwarding_store.h"

namespace vedirivire::core::lock::testing {

class ForwardingStore final : public test_support::ForwardingStore {
 public:
  using test_support::ForwardingStore::ForwardingStore;

  // Create-only writes fail with a permission error.
  std::atomic<bool> refuse_creates{false};
  // Conditional updates are answered "not implemented", as by stores without them.
  std::atomic<bool> no_conditional_updates{false};

  object_store::PutResult put_opts(const object_store::Path& location, object_store::Bytes payload,
                                   const object_store::PutOptions& options) override {
    using Kind = object_store::PutMode::Kind;
    if (refuse_creates && options.mode.kind == Kind::Create) {
      object_store::raise(object_store::StoreError::permission_denied(
          location.as_str(), object_store::message_source("refused by the test")));
    }
    if (no_conditional_updates && options.mode.kind == Kind::Update) {
      object_store::raise(object_store::StoreError::not_implemented());
    }
    return inner_->put_opts(location, std::move(payload), options);
  }
};

}  // namespace vedirivire::core::lock::testing
