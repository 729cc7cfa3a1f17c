#pragma once

// The local disk cache of index files: whole objects of a table's store kept as
// local copies, read back or memory-mapped by later loads of this process and of
// later ones. Objects of a local file system store are read and mapped where they
// lie, without a copy.
//
// The directory is private to its user: the default one is created 0700 and one
// owned by another user is refused. A copy is keyed by the store and the path text,
// and accepted only when its recorded entity tag (when the store gives one) and the
// SHA-256 of its content match what was recorded at download, so a stale or planted
// file is never served.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/object_store/bytes.h"

namespace base {
class Mmap;
}
namespace object_store {
class ObjectStore;
}

namespace vedirivire::core::cache {

struct FileCacheHandle {
  // Absent when the disk cache is disabled.
  std::optional<std::filesystem::path> dir;
  std::shared_ptr<object_store::ObjectStore> store;
};

// The process-wide directory, resolved once: ROZU_DISK_CACHE_DIR when set (taken
// as given, unless it exists and is not this user's directory), else a per-user
// directory under the system's temporary directory; absent when that cannot be
// made private to this user.
const std::optional<std::filesystem::path>& disk_cache_dir();
// Creates `dir` (and its parents) with mode 0700, or accepts an existing directory
// that is not a link, belongs to this user and is closed to others; else absent.
std::optional<std::filesystem::path> prepare_private_dir(const std::filesystem::path& dir);

FileCacheHandle file_cache_handle(std::shared_ptr<object_store::ObjectStore> store);

// The name of the local copy of `path` of `store`: 64 lowercase hexadecimal digits.
std::string local_copy_name(const object_store::ObjectStore& store, std::string_view path);

// The whole object at `path`, through the local copy when one is valid.
object_store::Bytes load_file_bytes(const FileCacheHandle& handle, std::string_view path);

// A read-only map of a valid local copy of the object at `path`, downloaded first
// when needed. Fails without a disk-cache directory.
std::shared_ptr<const base::Mmap> mmap_cached_file(const FileCacheHandle& handle, std::string_view path);

}  // namespace vedirivire::core::cache
