#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/object_store/object_store.h"

namespace object_store {

// A store over a directory of the local file system. An object's path names the
// file below the root whose directories and name are the path's encoded segments,
// as written.
//
// - Every write goes to a uniquely named temporary file in the object's directory
//   (a name holding "#", which no object name may hold and listings skip), is
//   synced, and is renamed into place: readers see the old object or the new one.
// - A create-only write is one atomic rename that refuses to replace (or a hard
//   link where the file system lacks that); there is no test before the write.
// - Writers that replace or remove an existing object first lock its current file
//   (flock) and check it is still the object's file, so a conditional update and
//   any concurrent write or delete of the same object take turns, across threads
//   and processes.
// - Entity tags are made of the file's inode, modification time in nanoseconds and
//   size; every write makes a new inode, so a tag changes with each write.
// - Paths cannot leave the root: segments are never "." or "..", and a symbolic
//   link anywhere below the root is refused rather than followed.
// - Missing parent directories are made on write; the root too.
// - Every write syncs the file's data before its rename, and its directory entry
//   before it returns, except where the caller defers the entry (see
//   defer_entry_sync below).
class LocalFileSystem final : public ObjectStore, public std::enable_shared_from_this<LocalFileSystem> {
 public:
  explicit LocalFileSystem(std::filesystem::path root);
  static std::shared_ptr<LocalFileSystem> make(std::filesystem::path root) {
    return std::make_shared<LocalFileSystem>(std::move(root));
  }

  const std::filesystem::path& root() const { return root_; }
  // The file that holds the object at `location`.
  std::filesystem::path path_to_filesystem(const Path& location) const;

  std::string name() const override;

  PutResult put_opts(const Path& location, Bytes payload, const PutOptions& options) override;
  std::unique_ptr<MultipartUpload> put_multipart_opts(const Path& location,
                                                      const PutMultipartOptions& options) override;
  GetResult get_opts(const Path& location, const GetOptions& options) override;
  std::vector<Bytes> get_ranges(const Path& location,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) override;
  void delete_object(const Path& location) override;
  ListStream list(const Path& prefix) override;
  void copy(const Path& from, const Path& to) override;
  void copy_if_not_exists(const Path& from, const Path& to) override;
  void rename(const Path& from, const Path& to) override;
  void rename_if_not_exists(const Path& from, const Path& to) override;

 private:
  void copy_impl(const Path& from, const Path& to, bool create_only);
  void rename_impl(const Path& from, const Path& to, bool create_only);

  std::filesystem::path root_;
};

// Directory entries left to the next write that needs them durable.
//
// On a local file system a new file is durable in two steps: its data, then its
// directory entry. A commit writes several files of which only the last one makes
// the others reachable (data files, index bundles and manifests, then the version
// file that names them); the earlier entries need only be durable before that
// last file takes its place. So a write deferred with PutOptions::defer_entry_sync
// (or a file placed by other code and registered here) only records its directory,
// and every write that is not deferred (put, copy, rename, multipart completion on
// any LocalFileSystem of this process) first syncs every directory recorded before
// it began, then renames its own file into place and syncs its own directory before
// it returns. Hence a file named by an acknowledged commit has its data and its
// entry synced before the commit's version file can appear, one sync serves every
// deferred entry of a directory, and a crash may leave a deferred file unnamed
// (garbage no version refers to), never a name without its file.
//
// A directory the store makes (or make_directories below) has its own entry
// recorded alike, so a file in a new directory is reachable after a crash once the
// next write that is not deferred has returned. Past a small number of recorded
// directories the writer that records one more syncs them all at once, which keeps
// the promise and bounds the descriptors held open.
//
// Records the directory holding an entry just made; fails on a directory that
// cannot be opened.
void defer_entry_sync(const std::filesystem::path& directory);
// Makes a directory with its missing parents (as std::filesystem::create_directories),
// recording the entry of each one it makes as defer_entry_sync does; the error when
// a file stands in the way or a directory cannot be made.
std::error_code make_directories(const std::filesystem::path& directory);
// Syncs every directory recorded so far (and waits for a sync already under way);
// a directory whose sync fails stays recorded and the error is thrown.
void sync_deferred_entries();
// How many directories are recorded and not yet synced.
std::size_t deferred_entry_directories();
// How many recorded directories have been synced so far in this process.
std::uint64_t deferred_directory_syncs();

}  // namespace object_store
