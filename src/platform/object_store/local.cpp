#include "platform/object_store/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/file_io.h"
#include "platform/base/random.h"
#include "platform/object_store/internal.h"

namespace object_store {
namespace {

constexpr const char* kStore = "LocalFileSystem";

// How many directories with deferred entries are held open before they are synced
// without waiting for the next write that is not deferred.
constexpr std::size_t kMaxDeferredDirectories = 16;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Maps an operating-system error on `location` to the store's error kinds.
[[noreturn]] void io_fail(int err, const Path& location) {
  switch (err) {
    case ENOENT:
      raise(StoreError::not_found(location.as_str(), errno_source(err)));
    case EEXIST:
      raise(StoreError::already_exists(location.as_str(), errno_source(err)));
    case EACCES:
    case EPERM:
      raise(StoreError::permission_denied(location.as_str(), errno_source(err)));
    default:
      raise(StoreError::generic(kStore, errno_source(err)));
  }
}

[[noreturn]] void symlink_refused(const Path& location, std::string_view name) {
  raise(StoreError::permission_denied(
      location.as_str(), message_source(fmt::format("Refusing to follow the symbolic link \"{}\"", name))));
}

void check_segments(const Path& location) {
  for (auto segment : location.segments()) {
    if (segment.find('#') != std::string_view::npos) {
      raise(StoreError::invalid_path(message_source(fmt::format(
          "Path \"{}\": the local store keeps names with '#' for its temporary files", location.as_str()))));
    }
  }
}

std::uint64_t mtime_ns(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

std::string e_tag_of(const struct stat& st) {
  return fmt::format("{:x}-{:x}-{:x}", static_cast<std::uint64_t>(st.st_ino), mtime_ns(st),
                     static_cast<std::uint64_t>(st.st_size));
}

ObjectMeta meta_of(const Path& location, const struct stat& st) {
  ObjectMeta meta;
  meta.location = location;
  meta.last_modified =
      Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::nanoseconds(mtime_ns(st))));
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.e_tag = e_tag_of(st);
  return meta;
}

int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void write_all(int fd, const char* data, std::size_t size, const Path& location) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, std::min(size, base::kMaxWriteBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      io_fail(errno, location);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads exactly [start, end) of a file, or fewer bytes when the file is shorter.
Bytes pread_range(int fd, std::uint64_t start, std::uint64_t end, const Path& location) {
  WritableBytes out(static_cast<std::size_t>(end - start));
  std::size_t done = 0;
  while (done < out.capacity()) {
    ssize_t n = ::pread(fd, out.data() + done, out.capacity() - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      io_fail(errno, location);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return std::move(out).finish(done);
}

void sync_fd(int fd, const Path& location) {
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) io_fail(errno, location);
}

// The directories with deferred entries (see defer_entry_sync in local.h). Each
// recorded entry takes a number; `synced` is the highest number whose directory has
// been synced. One thread syncs at a time; a writer that needs the entries recorded
// before it waits until `synced` reaches the number it saw.
struct DeferredEntries {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::pair<dev_t, ino_t>, Fd> dirs;
  std::uint64_t recorded = 0;
  std::uint64_t synced = 0;
  std::uint64_t directories_synced = 0;
  bool syncing = false;
};

DeferredEntries& deferred() {
  static DeferredEntries* entries = new DeferredEntries;  // used until exit, by any thread
  return *entries;
}

void sync_deferred(const Path& location, int file = -1);

// Records `dir` under the held lock: 0, or the error. `full` is set when more
// directories are held than kMaxDeferredDirectories.
int record_locked(DeferredEntries& d, int dir, bool& full) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return errno;
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (!d.dirs.contains(key)) {
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    d.dirs.emplace(key, Fd(copy));
  }
  ++d.recorded;
  full = d.dirs.size() > kMaxDeferredDirectories;
  return 0;
}

// Syncing early keeps the promise (entries durable before the next write that is
// not deferred) and bounds the descriptors held between commits. A failure leaves
// the directories recorded for that write, which reports it.
void sync_when_full(bool full) {
  if (!full) return;
  try {
    sync_deferred(Path());
  } catch (const base::Error&) {
  }
}

void record_deferred(int dir, const Path& location) {
  DeferredEntries& d = deferred();
  bool full = false;
  int err;
  {
    std::lock_guard lock(d.mutex);
    err = record_locked(d, dir, full);
  }
  if (err != 0) io_fail(err, location);
  sync_when_full(full);
}

// Makes the directory `name` in `parent`: 0 (also when it exists), or the error. A
// new directory's entry in its parent is recorded with the deferred entries within
// the lock of the mkdir: a writer that finds the directory and then syncs the
// deferred entries takes that lock after the record, so its sync covers the entry.
int make_directory_at(int parent, const std::string& name) {
  DeferredEntries& d = deferred();
  bool full = false;
  int err = 0;
  {
    std::lock_guard lock(d.mutex);
    if (::mkdirat(parent, name.c_str(), 0777) != 0) return errno == EEXIST ? 0 : errno;
    err = record_locked(d, parent, full);
  }
  sync_when_full(full);
  return err;
}

// Makes `directory` with its missing parents, each new one as make_directory_at
// does: 0, or the error.
int make_directories_at(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(directory, ec).lexically_normal();
  if (ec) return ec.value();
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();  // "a/b/"
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = dir.parent_path();
  if (parent == dir) return ENOENT;
  if (int err = make_directories_at(parent); err != 0) return err;
  int fd;
  do {
    fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  Fd parent_fd(fd);
  return make_directory_at(parent_fd.get(), dir.filename().string());
}

// Syncs the directories, and `file` unless it is -1, side by side: each one's error
// (0 when synced) in map order, the file's last. Syncs that run together share the
// file system's commits (one journal commit for all of them on ext4), where one after
// the other each waits for its own.
std::vector<int> sync_directories(const std::map<std::pair<dev_t, ino_t>, Fd>& dirs, int file) {
  std::vector<int> fds;
  fds.reserve(dirs.size() + 1);
  for (const auto& [key, fd] : dirs) fds.push_back(fd.get());
  if (file >= 0) fds.push_back(file);
  std::vector<int> errors(fds.size(), 0);
  auto sync_one = [&](std::size_t i) {
    if (::fsync(fds[i]) != 0 && errno != EINVAL && errno != EROFS) errors[i] = errno;
  };
  std::vector<std::thread> others;
  others.reserve(fds.size());
  for (std::size_t i = 1; i < fds.size(); ++i) {
    try {
      others.emplace_back(sync_one, i);
    } catch (const std::system_error&) {
      sync_one(i);  // no thread to be had: this one waits its turn
    }
  }
  if (!fds.empty()) sync_one(0);
  for (auto& t : others) t.join();
  return errors;
}

// Syncs every directory recorded before the call; see defer_entry_sync. With `file`
// (a write's temporary file, about to be renamed into place) that file's data is
// synced too, beside the directories when there are any: the rename then waits for
// one round of syncs instead of two.
void sync_deferred(const Path& location, int file) {
  DeferredEntries& d = deferred();
  std::unique_lock lock(d.mutex);
  const std::uint64_t needed = d.recorded;
  bool file_pending = file >= 0;
  int file_error = 0;
  while (d.synced < needed) {
    if (d.syncing) {
      d.done.wait(lock);
      continue;
    }
    d.syncing = true;
    const std::uint64_t target = d.recorded;
    std::map<std::pair<dev_t, ino_t>, Fd> dirs = std::move(d.dirs);
    d.dirs.clear();
    lock.unlock();
    const std::size_t count = dirs.size();
    int failed = 0;
    std::vector<int> errors = sync_directories(dirs, file_pending ? file : -1);
    if (file_pending) {
      file_error = errors.back();
      errors.pop_back();
      file_pending = false;
    }
    std::size_t k = 0;
    for (auto it = dirs.begin(); it != dirs.end(); ++k) {
      if (errors[k] != 0) {
        failed = errors[k];
        ++it;
      } else {
        it = dirs.erase(it);
      }
    }
    lock.lock();
    d.syncing = false;
    d.directories_synced += count - dirs.size();
    if (failed != 0) {
      for (auto& [key, fd] : dirs) d.dirs.try_emplace(key, std::move(fd));
      d.done.notify_all();
      lock.unlock();
      io_fail(failed, location);
    }
    d.synced = std::max(d.synced, target);
    d.done.notify_all();
  }
  lock.unlock();
  if (file_pending) {
    sync_fd(file, location);
  } else if (file_error != 0) {
    io_fail(file_error, location);
  }
}

// The root directory, made when `create` is set; none when it is missing.
std::optional<Fd> open_root(const std::filesystem::path& root, bool create, const Path& location) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd;
    do {
      fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    if (err != ENOENT) io_fail(err, location);
    if (!create) return std::nullopt;
    if (int err = make_directories_at(root); err != 0) io_fail(err, location);
  }
  io_fail(ENOENT, location);
}

// Opens the directory named by the first `count` segments of `location`, refusing
// symbolic links; made with its parents when `create` is set. None when it is
// missing (or a file stands in its place) and `create` is not set.
std::optional<Fd> open_dirs(const std::filesystem::path& root, const Path& location, std::size_t count, bool create) {
  auto dir = open_root(root, create, location);
  if (!dir) return std::nullopt;
  auto segments = location.segments();
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(segments[i]);
    int fd = open_at(dir->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
      if (int err = make_directory_at(dir->get(), name); err != 0) io_fail(err, location);
      fd = open_at(dir->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st;
        if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          symlink_refused(location, name);
        }
        if (!create) return std::nullopt;
      }
      if (err == ENOENT && !create) return std::nullopt;
      io_fail(err, location);
    }
    *dir = Fd(fd);
  }
  return dir;
}

// The directory that holds an object's file, and the file's name.
struct Slot {
  Fd dir;
  std::string name;
};

std::optional<Slot> open_slot(const std::filesystem::path& root, const Path& location, bool create) {
  internal::require_object_path(location);
  check_segments(location);
  auto segments = location.segments();
  auto dir = open_dirs(root, location, segments.size() - 1, create);
  if (!dir) return std::nullopt;
  return Slot{std::move(*dir), std::string(segments.back())};
}

// Opens an object's file for reading; a missing file, a directory or a file in the
// place of a directory is not found.
Fd open_object(const std::filesystem::path& root, const Path& location, struct stat* st) {
  auto slot = open_slot(root, location, false);
  if (!slot) raise(StoreError::not_found(location.as_str(), errno_source(ENOENT)));
  int fd = open_at(slot->dir.get(), slot->name, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) symlink_refused(location, slot->name);
    io_fail(err, location);
  }
  Fd file(fd);
  if (::fstat(file.get(), st) != 0) io_fail(errno, location);
  if (!S_ISREG(st->st_mode)) raise(StoreError::not_found(location.as_str(), errno_source(EISDIR)));
  return file;
}

// A temporary file in an object's directory, removed unless kept.
class TempFile {
 public:
  TempFile(int dir, const Path& location) : dir_(dir) {
    for (int attempt = 0;; ++attempt) {
      name_ = fmt::format("#{:016x}.tmp", base::thread_rng().next_u64());
      int fd = open_at(dir_, name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        fd_ = Fd(fd);
        return;
      }
      // A forked child starts with its parent's generator state; a clash just
      // means drawing again.
      if (errno != EEXIST || attempt >= 100) io_fail(errno, location);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Stamps the time of this write to the nanosecond (file systems keep a coarser
  // clock, which could give two quick writes equal entity tags) and syncs the file
  // with the entries deferred before it (sync_deferred), or alone with
  // `earlier_entries` unset.
  void finish(const Path& location, bool earlier_entries) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[1] = times[0];
    if (::futimens(fd(), times) != 0) io_fail(errno, location);
    if (earlier_entries) {
      sync_deferred(location, fd());
    } else {
      sync_fd(fd(), location);
    }
  }
  // The file has been renamed into place.
  void keep() { kept_ = true; }
  void remove() {
    if (!kept_ && !name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
    kept_ = true;
  }

 private:
  int dir_;
  std::string name_;
  Fd fd_;
  bool kept_ = false;
};

// Renames without replacing; false when the target exists.
bool rename_noreplace(int src_dir, const std::string& src, int dst_dir, const std::string& dst, const Path& src_loc,
                      const Path& dst_loc) {
  if (::renameat2(src_dir, src.c_str(), dst_dir, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // File systems without the flag: a hard link refuses an existing name too.
    if (::linkat(src_dir, src.c_str(), dst_dir, dst.c_str(), 0) == 0) {
      ::unlinkat(src_dir, src.c_str(), 0);
      return true;
    }
    err = errno;
    if (err == EEXIST) return false;
  }
  io_fail(err, err == ENOENT ? src_loc : dst_loc);
}

// Puts the file src_dir/src in the place of the object dst_dir/dst. A current file
// of the object is locked first and checked to still be the object's file, so the
// writers of one object take turns; with `expected` the current file's entity tag
// must match it.
void replace(int src_dir, const std::string& src, int dst_dir, const std::string& dst, const Path& src_loc,
             const Path& dst_loc, const std::optional<std::string>& expected) {
  for (;;) {
    int fd = open_at(dst_dir, dst, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP) symlink_refused(dst_loc, dst);
      if (err != ENOENT) io_fail(err, dst_loc);
      if (expected) {
        raise(StoreError::precondition(dst_loc.as_str(), message_source("Object does not exist")));
      }
      // Nobody holds a lock on a file that is not there: the rename must not
      // replace one that appeared meanwhile, else it would skip the turn-taking.
      if (rename_noreplace(src_dir, src, dst_dir, dst, src_loc, dst_loc)) return;
      continue;
    }
    Fd current(fd);
    while (::flock(current.get(), LOCK_EX) != 0) {
      if (errno != EINTR) io_fail(errno, dst_loc);
    }
    struct stat held, now;
    if (::fstat(current.get(), &held) != 0) io_fail(errno, dst_loc);
    if (::fstatat(dst_dir, dst.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != held.st_ino ||
        now.st_dev != held.st_dev) {
      continue;  // replaced or removed while we waited for the lock
    }
    if (expected && e_tag_of(held) != *expected) {
      raise(StoreError::precondition(dst_loc.as_str(),
                                     message_source(fmt::format("{} does not match {}", e_tag_of(held), *expected))));
    }
    if (::renameat(src_dir, src.c_str(), dst_dir, dst.c_str()) != 0) {
      int err = errno;
      io_fail(err, err == ENOENT ? src_loc : dst_loc);
    }
    return;
  }
}

class FileReader final : public ObjectReader {
 public:
  FileReader(Fd fd, std::uint64_t start, std::uint64_t end, Path location)
      : fd_(std::move(fd)), pos_(start), end_(end), location_(std::move(location)) {}

  std::size_t read(void* out, std::size_t size) override {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - pos_));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::pread(fd_.get(), out, want, static_cast<off_t>(pos_));
      if (n < 0) {
        if (errno == EINTR) continue;
        io_fail(errno, location_);
      }
      pos_ += static_cast<std::uint64_t>(n);
      if (n == 0) end_ = pos_;  // the file is shorter than it was
      return static_cast<std::size_t>(n);
    }
  }

 private:
  Fd fd_;
  std::uint64_t pos_;
  std::uint64_t end_;
  Path location_;
};

class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(Slot slot, Path location)
      : slot_(std::move(slot)), location_(std::move(location)), temp_(slot_.dir.get(), location_) {}

  void put_part(Bytes data) override {
    check_open();
    write_all(temp_.fd(), data.chars(), data.size(), location_);
  }

  PutResult complete() override {
    check_open();
    done_ = true;
    temp_.finish(location_, true);
    struct stat st;
    if (::fstat(temp_.fd(), &st) != 0) io_fail(errno, location_);
    replace(slot_.dir.get(), temp_.name(), slot_.dir.get(), slot_.name, location_, location_, std::nullopt);
    temp_.keep();
    sync_fd(slot_.dir.get(), location_);
    return PutResult{e_tag_of(st), std::nullopt};
  }

  void abort() override {
    done_ = true;
    temp_.remove();
  }

 private:
  void check_open() const {
    if (done_) raise(StoreError::generic(kStore, message_source("Multipart upload already finished")));
  }

  Slot slot_;
  Path location_;
  TempFile temp_;
  bool done_ = false;
};

// Every regular file below `dir` whose name can be an object name, skipping
// temporary files and symbolic links.
void walk(int dir_fd, const Path& base, const Path& location, std::vector<ObjectMeta>& out) {
  int copy = ::dup(dir_fd);
  if (copy < 0) io_fail(errno, location);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    io_fail(err, location);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) io_fail(errno, location);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name.find('#') != std::string::npos) continue;
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
      continue;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we looked
      io_fail(errno, location);
    }
    Path child = base.join(Path::from_encoded(name));
    if (S_ISDIR(st.st_mode)) {
      int fd = open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        io_fail(errno, location);
      }
      Fd sub(fd);
      walk(sub.get(), child, location, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(meta_of(child, st));
    }
  }
}

}  // namespace

LocalFileSystem::LocalFileSystem(std::filesystem::path root) : root_(std::move(root)) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root_, ec);
  if (!ec) root_ = absolute.lexically_normal();
}

std::string LocalFileSystem::name() const { return fmt::format("LocalFileSystem({})", root_.string()); }

std::filesystem::path LocalFileSystem::path_to_filesystem(const Path& location) const {
  std::filesystem::path out = root_;
  for (auto segment : location.segments()) out /= std::string(segment);
  return out;
}

PutResult LocalFileSystem::put_opts(const Path& location, Bytes payload, const PutOptions& options) {
  auto slot = open_slot(root_, location, true);
  TempFile temp(slot->dir.get(), location);
  write_all(temp.fd(), payload.chars(), payload.size(), location);
  temp.finish(location, !options.defer_entry_sync || options.sync_earlier_entries);
  struct stat st;
  if (::fstat(temp.fd(), &st) != 0) io_fail(errno, location);
  switch (options.mode.kind) {
    case PutMode::Kind::Create:
      if (!rename_noreplace(slot->dir.get(), temp.name(), slot->dir.get(), slot->name, location, location)) {
        raise(StoreError::already_exists(location.as_str(), errno_source(EEXIST)));
      }
      break;
    case PutMode::Kind::Overwrite:
      replace(slot->dir.get(), temp.name(), slot->dir.get(), slot->name, location, location, std::nullopt);
      break;
    case PutMode::Kind::Update:
      if (!options.mode.update.e_tag) {
        raise(StoreError::precondition(location.as_str(), message_source("ETag required for conditional update")));
      }
      replace(slot->dir.get(), temp.name(), slot->dir.get(), slot->name, location, location, options.mode.update.e_tag);
      break;
  }
  temp.keep();
  if (options.defer_entry_sync) {
    record_deferred(slot->dir.get(), location);
  } else {
    sync_fd(slot->dir.get(), location);
  }
  return PutResult{e_tag_of(st), std::nullopt};
}

std::unique_ptr<MultipartUpload> LocalFileSystem::put_multipart_opts(const Path& location, const PutMultipartOptions&) {
  auto slot = open_slot(root_, location, true);
  return std::make_unique<LocalUpload>(std::move(*slot), location);
}

GetResult LocalFileSystem::get_opts(const Path& location, const GetOptions& options) {
  struct stat st;
  Fd file = open_object(root_, location, &st);
  ObjectMeta meta = meta_of(location, st);
  internal::check_get_conditions(meta, options);
  std::pair<std::uint64_t, std::uint64_t> range{0, meta.size};
  if (options.range) range = options.range->resolve(meta.size, kStore);
  if (options.head) return GetResult(std::move(meta), range, nullptr);
  auto reader = std::make_unique<FileReader>(std::move(file), range.first, range.second, location);
  return GetResult(std::move(meta), range, std::move(reader));
}

std::vector<Bytes> LocalFileSystem::get_ranges(const Path& location,
                                               const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  struct stat st;
  Fd file = open_object(root_, location, &st);
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    auto [s, e] = GetRange::bounded(start, end).resolve(static_cast<std::uint64_t>(st.st_size), kStore);
    out.emplace_back(pread_range(file.get(), s, e, location));
  }
  return out;
}

void LocalFileSystem::delete_object(const Path& location) {
  auto slot = open_slot(root_, location, false);
  if (!slot) raise(StoreError::not_found(location.as_str(), errno_source(ENOENT)));
  for (;;) {
    int fd = open_at(slot->dir.get(), slot->name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ELOOP) symlink_refused(location, slot->name);
      io_fail(errno, location);
    }
    Fd current(fd);
    while (::flock(current.get(), LOCK_EX) != 0) {
      if (errno != EINTR) io_fail(errno, location);
    }
    struct stat held, now;
    if (::fstat(current.get(), &held) != 0) io_fail(errno, location);
    if (!S_ISREG(held.st_mode)) raise(StoreError::not_found(location.as_str(), errno_source(EISDIR)));
    if (::fstatat(slot->dir.get(), slot->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != held.st_ino ||
        now.st_dev != held.st_dev) {
      continue;
    }
    if (::unlinkat(slot->dir.get(), slot->name.c_str(), 0) != 0) io_fail(errno, location);
    sync_fd(slot->dir.get(), location);
    return;
  }
}

ListStream LocalFileSystem::list(const Path& prefix) {
  check_segments(prefix);
  std::vector<ObjectMeta> items;
  auto dir = open_dirs(root_, prefix, prefix.segments().size(), false);
  if (dir) walk(dir->get(), prefix, prefix, items);
  std::sort(items.begin(), items.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return ListStream::from_vector(std::move(items));
}

void LocalFileSystem::copy_impl(const Path& from, const Path& to, bool create_only) {
  struct stat st;
  Fd source = open_object(root_, from, &st);
  auto slot = open_slot(root_, to, true);
  TempFile temp(slot->dir.get(), to);
  constexpr std::uint64_t kChunk = 1 << 20;
  for (std::uint64_t pos = 0;;) {
    Bytes chunk = pread_range(source.get(), pos, pos + kChunk, from);
    if (chunk.empty()) break;
    write_all(temp.fd(), chunk.chars(), chunk.size(), to);
    pos += chunk.size();
  }
  temp.finish(to, true);
  if (create_only) {
    if (!rename_noreplace(slot->dir.get(), temp.name(), slot->dir.get(), slot->name, to, to)) {
      raise(StoreError::already_exists(to.as_str(), errno_source(EEXIST)));
    }
  } else {
    replace(slot->dir.get(), temp.name(), slot->dir.get(), slot->name, to, to, std::nullopt);
  }
  temp.keep();
  sync_fd(slot->dir.get(), to);
}

void LocalFileSystem::rename_impl(const Path& from, const Path& to, bool create_only) {
  auto source = open_slot(root_, from, false);
  if (!source) raise(StoreError::not_found(from.as_str(), errno_source(ENOENT)));
  struct stat st;
  if (::fstatat(source->dir.get(), source->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) io_fail(errno, from);
  if (S_ISLNK(st.st_mode)) symlink_refused(from, source->name);
  if (!S_ISREG(st.st_mode)) raise(StoreError::not_found(from.as_str(), errno_source(EISDIR)));
  if (from == to) {
    if (create_only) raise(StoreError::already_exists(to.as_str(), errno_source(EEXIST)));
    return;
  }
  auto target = open_slot(root_, to, true);
  sync_deferred(to);
  if (create_only) {
    if (!rename_noreplace(source->dir.get(), source->name, target->dir.get(), target->name, from, to)) {
      raise(StoreError::already_exists(to.as_str(), errno_source(EEXIST)));
    }
  } else {
    replace(source->dir.get(), source->name, target->dir.get(), target->name, from, to, std::nullopt);
  }
  sync_fd(target->dir.get(), to);
  sync_fd(source->dir.get(), from);
}

void defer_entry_sync(const std::filesystem::path& directory) {
  Path location;
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) io_fail(errno, location);
  Fd dir(fd);
  record_deferred(dir.get(), location);
}

std::error_code make_directories(const std::filesystem::path& directory) {
  int err = make_directories_at(directory);
  return err == 0 ? std::error_code() : std::error_code(err, std::generic_category());
}

void sync_deferred_entries() { sync_deferred(Path()); }

std::uint64_t deferred_directory_syncs() {
  DeferredEntries& d = deferred();
  std::lock_guard lock(d.mutex);
  return d.directories_synced;
}

std::size_t deferred_entry_directories() {
  DeferredEntries& d = deferred();
  std::lock_guard lock(d.mutex);
  return d.dirs.size();
}

void LocalFileSystem::copy(const Path& from, const Path& to) { copy_impl(from, to, false); }
void LocalFileSystem::copy_if_not_exists(const Path& from, const Path& to) { copy_impl(from, to, true); }
void LocalFileSystem::rename(const Path& from, const Path& to) { rename_impl(from, to, false); }
void LocalFileSystem::rename_if_not_exists(const Path& from, const Path& to) { rename_impl(from, to, true); }

}  // namespace object_store
