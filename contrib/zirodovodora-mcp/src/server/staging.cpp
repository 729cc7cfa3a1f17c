#include "server/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/random.h"

namespace zirodovodora_mcp::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";

// This process's directory under one staging root: the lock file stays open and
// locked while the process lives; the directory goes at exit.
class ProcessDir {
 public:
  explicit ProcessDir(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    base::Rng rng;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}-{:08x}", ::getpid(), static_cast<std::uint32_t>(rng.next_u64()));
      fs::path lock = root / (name + std::string(kLockSuffix));
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw base::Error::from(base::IoError::from_errno(errno)).add_context("Failed to create the staging lock");
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      lock_fd_ = fd;
      lock_ = lock;
      dir_ = root / name;
      fs::create_directory(dir_, ec);
      if (ec) {
        throw base::Error::from(base::IoError::from_errno(ec.value()))
            .add_context("Failed to create the staging directory");
      }
      return;
    }
    throw base::Error("too many staging directories exist");
  }
  ~ProcessDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);  // best effort: the next start removes what stays
    fs::remove(lock_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;

  const fs::path& dir() const { return dir_; }

 private:
  int lock_fd_ = -1;
  fs::path lock_;
  fs::path dir_;
};

std::mutex g_dirs_mu;
std::map<fs::path, std::unique_ptr<ProcessDir>>& process_dirs() {
  static auto* dirs = new std::map<fs::path, std::unique_ptr<ProcessDir>>();
  return *dirs;
}

// Removes the directories at exit; a killed process leaves them to the next start.
struct DirsAtExit {
  ~DirsAtExit() {
    std::lock_guard lock(g_dirs_mu);
    process_dirs().clear();
  }
} g_dirs_at_exit;

const fs::path& process_dir(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::lock_guard lock(g_dirs_mu);
  auto& dirs = process_dirs();
  auto it = dirs.find(root);
  if (it == dirs.end()) {
    clean_staging(warehouse);
    it = dirs.emplace(root, std::make_unique<ProcessDir>(root)).first;
  }
  return it->second->dir();
}

}  // namespace

fs::path staging_root(const std::string& warehouse) {
  std::error_code ec;
  if (!warehouse.empty() && fs::is_directory(warehouse, ec)) return fs::path(warehouse) / ".staging";
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "zirodovodora-mcp-staging";
}

void clean_staging(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(kLockSuffix)) continue;
    int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A lock that can be taken has no owner left (locks go with their process; this
    // process's own locks refuse a second open's lock too).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code e2;
      fs::remove_all(root / name.substr(0, name.size() - kLockSuffix.size()), e2);
      if (!e2) fs::remove(it->path(), e2);
    }
    ::close(fd);
  }
}

StagingFile::StagingFile(const std::string& warehouse) {
  const fs::path& dir = process_dir(warehouse);
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  base::Rng rng;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[rng.next_u64() % (sizeof(kChars) - 1)];
    name += ".json";
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = p;
      buffer_.reserve(8192);
      return;
    }
    if (errno != EEXIST) throw base::Error::from(base::IoError::from_errno(errno));
  }
  throw base::Error("too many temporary files exist");
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  fs::remove(path_, ec);  // best effort: the directory goes at exit or at the next start
}

void StagingFile::append(const json::Value& row) {
  buffer_ += json::to_compact(row);
  buffer_ += '\n';
  ++count_;
  if (buffer_.size() >= 8192) {
    write_all(buffer_);
    buffer_.clear();
  }
}

void StagingFile::finish() {
  write_all(buffer_);
  buffer_.clear();
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    throw base::Error::from(base::IoError::from_errno(errno));
  }
}

void StagingFile::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zirodovodora_mcp::server
