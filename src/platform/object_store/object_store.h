#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/object_store/bytes.h"
#include "platform/object_store/error.h"
#include "platform/object_store/path.h"

// One interface to every place objects are kept: a local directory, memory, and
// the cloud object stores. Calls block until done; every failure is a base::Error
// holding a StoreError.
namespace object_store {

using Timestamp = std::chrono::system_clock::time_point;

// What a store knows of one object.
struct ObjectMeta {
  Path location;
  Timestamp last_modified;
  std::uint64_t size = 0;
  // Changes whenever the object's content is replaced.
  std::optional<std::string> e_tag;
  // The store's version id, for stores that keep versions.
  std::optional<std::string> version;
};

// A byte range of a read.
struct GetRange {
  enum class Kind { Bounded, Offset, Suffix };
  Kind kind = Kind::Bounded;
  std::uint64_t first = 0;   // Bounded: start; Offset: start; Suffix: byte count
  std::uint64_t second = 0;  // Bounded: end (exclusive)

  static GetRange bounded(std::uint64_t start, std::uint64_t end) { return {Kind::Bounded, start, end}; }
  static GetRange offset(std::uint64_t start) { return {Kind::Offset, start, 0}; }
  static GetRange suffix(std::uint64_t count) { return {Kind::Suffix, count, 0}; }

  // The half-open range it selects in an object of `size` bytes. A bounded range
  // is cut at the end of the object. Fails with a generic error of `store` when
  // start > end, when a non-empty bounded range starts at or after the end, or an
  // offset lies past the end.
  std::pair<std::uint64_t, std::uint64_t> resolve(std::uint64_t size, const std::string& store) const;
};

struct GetOptions {
  // Fails with a precondition error unless the object's entity tag matches ("*"
  // matches any).
  std::optional<std::string> if_match;
  // Fails with a not-modified error when the entity tag matches ("*" matches any).
  std::optional<std::string> if_none_match;
  std::optional<Timestamp> if_modified_since;    // else not-modified
  std::optional<Timestamp> if_unmodified_since;  // else precondition
  std::optional<GetRange> range;
  // Reads this version, on stores that keep versions.
  std::optional<std::string> version;
  // Only the metadata: the result has no body.
  bool head = false;
};

// The body of a read, pulled in pieces.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // Reads up to `size` bytes into `out`; 0 at the end of the body.
  virtual std::size_t read(void* out, std::size_t size) = 0;
};

// A read's answer: the object's metadata, the range it covers and its body.
class GetResult {
 public:
  GetResult(ObjectMeta meta, std::pair<std::uint64_t, std::uint64_t> range, std::unique_ptr<ObjectReader> body,
            std::map<std::string, std::string> attributes = {});

  ObjectMeta meta;
  std::pair<std::uint64_t, std::uint64_t> range;
  std::map<std::string, std::string> attributes;

  // Streams the body; 0 at the end.
  std::size_t read(void* out, std::size_t size);
  // Collects the rest of the body into one buffer.
  Bytes bytes();

 private:
  std::unique_ptr<ObjectReader> body_;
};

// The condition of a conditional update: the object must still be at this
// version. Stores compare the entity tag, and the version where they keep one.
struct UpdateVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct PutMode {
  enum class Kind { Overwrite, Create, Update };
  Kind kind = Kind::Overwrite;
  UpdateVersion update;

  static PutMode overwrite() { return {}; }
  // Fails with an already-exists error when an object is at the path; the test and
  // the write are one atomic step.
  static PutMode create() { return {Kind::Create, {}}; }
  // Fails with a precondition error unless the object is still at `version`;
  // stores that cannot do this answer not-implemented.
  static PutMode update_if(UpdateVersion version) { return {Kind::Update, std::move(version)}; }
};

struct PutOptions {
  PutMode mode;
  std::vector<std::pair<std::string, std::string>> tags;
  // Object attributes such as "Content-Type"; stores keep those they can.
  std::map<std::string, std::string> attributes;
  // For an object that a later write of this process will name (a data file or a
  // manifest, then the version that lists it): the local file system returns once
  // the object's data is durable and the object is in place, and leaves its
  // directory entry to the next write that is not deferred (see LocalFileSystem).
  // Other stores ignore it: their writes are durable when they return.
  bool defer_entry_sync = false;
  // With defer_entry_sync, for an object that names objects written before it (a
  // version file): the entries deferred before this write are synced first, as a
  // write that is not deferred does, so that this object's entry is never durable
  // before theirs; its own entry is still left to the next write that is not deferred.
  bool sync_earlier_entries = false;
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct PutMultipartOptions {
  std::vector<std::pair<std::string, std::string>> tags;
  std::map<std::string, std::string> attributes;
};

// An upload in parts. Parts are sent in order, one at a time; the object appears
// whole at complete(). Dropping an unfinished upload releases what it holds
// locally without asking the store to abort.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  // Sends the next part and waits until the store has it.
  virtual void put_part(Bytes data) = 0;
  virtual PutResult complete() = 0;
  virtual void abort() = 0;
};

// Objects directly under a prefix and the next-level "directories" below it.
struct ListResult {
  std::vector<Path> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// Objects of a listing, one at a time, in path order.
class ListStream {
 public:
  using Next = std::function<std::optional<ObjectMeta>()>;
  explicit ListStream(Next next) : next_(std::move(next)) {}
  static ListStream from_vector(std::vector<ObjectMeta> items);

  // The next object, or none at the end. A failure of the store is thrown.
  std::optional<ObjectMeta> next() { return next_(); }
  std::vector<ObjectMeta> collect();

 private:
  Next next_;
};

// The store interface. Stores are shared: std::shared_ptr<ObjectStore>, safe to
// use from several threads at once.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // "LocalFileSystem(/data)", "InMemory", ...
  virtual std::string name() const = 0;

  virtual PutResult put_opts(const Path& location, Bytes payload, const PutOptions& options) = 0;
  PutResult put(const Path& location, Bytes payload) { return put_opts(location, std::move(payload), {}); }

  virtual std::unique_ptr<MultipartUpload> put_multipart_opts(const Path& location,
                                                              const PutMultipartOptions& options) = 0;
  std::unique_ptr<MultipartUpload> put_multipart(const Path& location) { return put_multipart_opts(location, {}); }

  virtual GetResult get_opts(const Path& location, const GetOptions& options) = 0;
  // The whole object (streamable; .bytes() collects it).
  GetResult get(const Path& location) { return get_opts(location, {}); }
  // The bytes [start, end), cut at the end of the object.
  Bytes get_range(const Path& location, std::uint64_t start, std::uint64_t end);
  // Several ranges of one object, in the order asked.
  virtual std::vector<Bytes> get_ranges(const Path& location,
                                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
  ObjectMeta head(const Path& location);

  // Removes the object; a missing object is a not-found error.
  virtual void delete_object(const Path& location) = 0;

  // Every object strictly below `prefix` (on segment boundaries; the root lists
  // everything), in path order.
  virtual ListStream list(const Path& prefix) = 0;
  // The same, limited to paths that sort after `offset`.
  virtual ListStream list_with_offset(const Path& prefix, const Path& offset);
  // The objects directly under `prefix` and the prefixes one segment further down
  // that hold objects, both in path order.
  virtual ListResult list_with_delimiter(const Path& prefix);

  // Copies an object, replacing any object at `to`.
  virtual void copy(const Path& from, const Path& to) = 0;
  // Copies an object unless one is at `to` (then an already-exists error).
  virtual void copy_if_not_exists(const Path& from, const Path& to) = 0;
  // Moves an object, replacing any object at `to`. By default a copy and a delete.
  virtual void rename(const Path& from, const Path& to);
  // Moves an object unless one is at `to`. By default a copy and a delete.
  virtual void rename_if_not_exists(const Path& from, const Path& to);
};

}  // namespace object_store
