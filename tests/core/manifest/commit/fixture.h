#pragma once

// Stores and helpers shared by the commit tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cache/caches.h"
#include "core/manifest/commit/commit.h"
#include "core/manifest/commit/counters.h"
#include "core/manifest/manager/manager.h"
#include "platform/object_store/error.h"
#include "platform/object_store/memory.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::manifest::manager::commit::testing {

namespace os = ::object_store;

// An in-memory store whose create-only writes can be made to fail first.
class HookedStore final : public os::ObjectStore {
 public:
  // Called before a create-only write; it may throw to fail the write.
  std::function<void(const os::Path&)> before_create;
  // Called before any other write.
  std::function<void(const os::Path&)> before_put;
  std::shared_ptr<os::InMemory> inner = os::InMemory::make();

  std::string name() const override { return "Hooked"; }
  os::PutResult put_opts(const os::Path& location, os::Bytes payload, const os::PutOptions& options) override {
    if (options.mode.kind == os::PutMode::Kind::Create) {
      if (before_create) before_create(location);
    } else if (before_put) {
      before_put(location);
    }
    return inner->put_opts(location, std::move(payload), options);
  }
  std::unique_ptr<os::MultipartUpload> put_multipart_opts(const os::Path& l,
                                                          const os::PutMultipartOptions& o) override {
    return inner->put_multipart_opts(l, o);
  }
  os::GetResult get_opts(const os::Path& l, const os::GetOptions& o) override { return inner->get_opts(l, o); }
  void delete_object(const os::Path& l) override { inner->delete_object(l); }
  os::ListStream list(const os::Path& p) override {
    ++listings;
    return inner->list(p);
  }
  void copy(const os::Path& f, const os::Path& t) override { inner->copy(f, t); }
  void copy_if_not_exists(const os::Path& f, const os::Path& t) override { inner->copy_if_not_exists(f, t); }

  std::atomic<int> listings{0};
};

// Counts increments by name.
class CountingRecorder final : public MetricsRecorder {
 public:
  void increment_counter(std::string_view name, std::string_view, std::uint64_t amount) override {
    std::lock_guard lock(mu_);
    counts_[std::string(name)] += amount;
  }
  std::uint64_t get(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(std::string(name));
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> counts_;
};

// Records waits instead of sleeping.
struct RecordedWaits {
  std::vector<std::int64_t> waits;
  CommitEnv env() {
    CommitEnv e;
    e.sleep = [this](std::chrono::milliseconds ms) { waits.push_back(ms.count()); };
    e.random = [] { return std::uint64_t{7}; };
    return e;
  }
};

inline metadata::ManifestEntry entry(std::string path, std::int64_t rows = 10) {
  metadata::ManifestEntry e;
  e.file_path = std::move(path);
  e.record_count = rows;
  e.file_size_bytes = rows * 100;
  return e;
}

inline metadata::IndexFile index_file(std::string path, std::string column = "body") {
  metadata::IndexFile f;
  f.index_id = path;
  f.index_category = "lexical";
  f.algorithm = "bm25";
  f.column_name = std::move(column);
  f.file_path = std::move(path);
  return f;
}

inline metadata::DeleteFile position_delete(std::string path) {
  metadata::DeleteFile d;
  d.file_path = std::move(path);
  d.content.kind = metadata::DeleteContent::Position{};
  d.record_count = 1;
  d.file_size_bytes = 50;
  return d;
}

inline metadata::Schema two_column_schema() {
  metadata::Schema s;
  s.schema_id = 0;
  s.fields.push_back({1, "id", "long", true, {}, {}, {}, {}});
  s.fields.push_back({2, "body", "string", false, {}, {}, {}, {}});
  return s;
}

// Each test sees fresh process caches.
inline void clear_caches() {
  cache::latest_version_cache().invalidate_all();
  cache::manifest_cache().invalidate_all();
  cache::manifest_list_cache().invalidate_all();
}

inline std::vector<std::string> live_paths(const ManifestManager& m) {
  std::vector<std::string> out;
  for (const auto& e : m.latest().entries) out.push_back(e.file_path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vedirivire::core::manifest::manager::commit::testing
