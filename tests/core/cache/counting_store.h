#pragma once

// A store that forwards to another, counting reads and head requests, and can be
// told to fail head requests.

#include <atomic>
#include <memory>

#include "platform/object_store/object_store.h"
#include "support/forwarding_store.h"

namespace vedirivire::core::cache::testing {

class CountingStore final : public test_support::ForwardingStore {
 public:
  using test_support::ForwardingStore::ForwardingStore;

  std::atomic<int> gets{0};
  std::atomic<int> heads{0};
  std::atomic<bool> fail_heads{false};
  std::atomic<bool> fail_gets{false};

  object_store::GetResult get_opts(const object_store::Path& location,
                                   const object_store::GetOptions& options) override {
    if (options.head) {
      ++heads;
      if (fail_heads) object_store::raise(object_store::StoreError::not_implemented());
    } else {
      ++gets;
      if (fail_gets) object_store::raise(object_store::StoreError::not_implemented());
    }
    return inner_->get_opts(location, options);
  }
};

}  // namespace vedirivire::core::cache::testing
