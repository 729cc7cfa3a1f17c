#include "core/table/handle/log_presence.h"

#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vedirivire::core::table {

namespace {

// Open-file-description locks: one per open of the file, so that the test in alone()
// meets the locks of other processes and never this process's own.
struct flock lock_range(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

LogPresence::Key key_of(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

bool unlocked_by_others(int fd) {
  // Asked through the description that holds this process's read lock, a write lock
  // conflicts only with other processes' locks.
  struct flock fl = lock_range(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type == F_UNLCK;
}

// This process's locks by lock file path, each with the identity of the file it locks.
std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<LogPresence>>& registry() {
  static auto* held = new std::map<std::string, std::shared_ptr<LogPresence>>();
  return *held;
}

}  // namespace

// One open description of a directory holding this process's read lock on it: a
// second description in the same process would meet the first one's lock.
struct LogPresence::DirLock {
  int fd = -1;
  Key key{};
  ~DirLock() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {
// This process's directory locks by the directory's identity (however it is named).
using DirKey = std::pair<unsigned long long, unsigned long long>;
std::map<DirKey, std::weak_ptr<LogPresence::DirLock>>& dir_registry() {
  static auto* held = new std::map<DirKey, std::weak_ptr<LogPresence::DirLock>>();
  return *held;
}

// `fd` itself, or (when it is one of the standard descriptors a process closed) a copy
// above them with `fd` closed: what the process then writes to its standard output
// must not land in a lock file. -1 when `fd` is -1 or cannot be copied.
int above_standard_descriptors(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved < 0 ? -1 : moved;
}

// This process's lock on `dir`, taken when it holds none on that directory; null when
// the directory cannot be opened or locked. Called under registry_mutex.
std::shared_ptr<LogPresence::DirLock> lock_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return nullptr;
  auto& held = dir_registry();
  const DirKey id{key_of(st).dev, key_of(st).ino};
  if (auto it = held.find(id); it != held.end()) {
    if (auto lock = it->second.lock()) return lock;
  }
  int fd = above_standard_descriptors(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return nullptr;
  auto lock = std::make_shared<LogPresence::DirLock>();
  lock->fd = fd;
  struct flock fl = lock_range(F_RDLCK);
  if (::fstat(fd, &st) != 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0) return nullptr;
  lock->key = key_of(st);
  held[DirKey{lock->key.dev, lock->key.ino}] = lock;
  return lock;
}
}  // namespace

std::shared_ptr<LogPresence> LogPresence::join(const std::filesystem::path& dir, bool make, const char* name) {
  const std::string path = (dir / name).string();
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::lock_guard lock(registry_mutex);
  auto& held = registry();
  auto it = held.find(path);
  if (exists && it != held.end() && it->second->key_ == key_of(st) && it->second->dir_) return it->second;
  if (!exists && !make) return nullptr;
  std::error_code ec;
  if (make) std::filesystem::create_directories(dir, ec);
  int fd = above_standard_descriptors(::open(path.c_str(), O_RDWR | O_CLOEXEC | (make ? O_CREAT : 0), 0644));
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  struct flock fl = lock_range(F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<DirLock> dir_lock = lock_dir(dir.string());
  if (!dir_lock) {
    ::close(fd);
    return nullptr;
  }
  auto presence = std::make_shared<LogPresence>(fd, key_of(st), std::move(dir_lock));
  held[path] = presence;
  return presence;
}

LogPresence::~LogPresence() { ::close(fd_); }

bool LogPresence::alone() const { return unlocked_by_others(dir_->fd) && unlocked_by_others(fd_); }

}  // namespace vedirivire::core::table
