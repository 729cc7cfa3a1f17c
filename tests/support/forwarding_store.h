#pragma once

// A store that passes every call to another, for tests to derive from and override
// the calls they count or make fail. The calls the store interface gives defaults
// for (ranges, listings from an offset or by delimiter, renames) keep them, so they
// too reach the calls a test overrides.

#include <memory>
#include <string>
#include <utility>

#include "platform/object_store/object_store.h"

namespace test_support {

class ForwardingStore : public object_store::ObjectStore {
 public:
  explicit ForwardingStore(std::shared_ptr<object_store::ObjectStore> inner) : inner_(std::move(inner)) {}

  std::string name() const override { return inner_->name(); }
  object_store::PutResult put_opts(const object_store::Path& location, object_store::Bytes payload,
                                   const object_store::PutOptions& options) override {
    return inner_->put_opts(location, std::move(payload), options);
  }
  std::unique_ptr<object_store::MultipartUpload> put_multipart_opts(
      const object_store::Path& location, const object_store::PutMultipartOptions& options) override {
    return inner_->put_multipart_opts(location, options);
  }
  object_store::GetResult get_opts(const object_store::Path& location,
                                   const object_store::GetOptions& options) override {
    return inner_->get_opts(location, options);
  }
  void delete_object(const object_store::Path& location) override { inner_->delete_object(location); }
  object_store::ListStream list(const object_store::Path& prefix) override { return inner_->list(prefix); }
  void copy(const object_store::Path& from, const object_store::Path& to) override { inner_->copy(from, to); }
  void copy_if_not_exists(const object_store::Path& from, const object_store::Path& to) override {
    inner_->copy_if_not_exists(from, to);
  }

 protected:
  std::shared_ptr<object_store::ObjectStore> inner_;
};

}  // namespace test_support
