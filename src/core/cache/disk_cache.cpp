#include "core/cache/disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/cache/written.h"
#include "core/env.h"
#include "platform/base/error.h"
#include "platform/base/file_io.h"
#include "platform/base/log.h"
#include "platform/base/mmap.h"
#include "platform/base/random.h"
#include "platform/base/sha256.h"
#include "platform/object_store/local.h"
#include "platform/object_store/object_store.h"

namespace vedirivire::core::cache {
namespace fs = std::filesystem;
namespace os = object_store;

namespace {

constexpr const char* kTarget = "zirodovodora::core::cache";

// What was recorded when a copy was downloaded.
struct CopyRecord {
  std::optional<std::string> e_tag;
  std::uint64_t size = 0;
  std::string sha256;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a regular file without following a link at its name.
std::optional<std::string> read_regular_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  char extra;
  if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;  // grew while read
  return out;
}

std::string temp_name(const std::string& name) {
  std::ostringstream tid;
  tid << std::this_thread::get_id();
  // The random part keeps two downloads on one thread (tasks) apart too.
  return fmt::format("{}.{}.ThreadId({}).{:016x}.tmp", name, ::getpid(), tid.str(), base::thread_rng().next_u64());
}

// Writes `data` to a new file in `dir` and renames it to `name`. The temporary file
// is created exclusively and never through a link; false when anything fails (then
// nothing is left behind but, at worst, a temporary file whose rename failed).
bool write_atomically(const fs::path& dir, const std::string& name, std::string_view data) {
  fs::path tmp = dir / temp_name(name);
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return false;
  {
    Fd fd(raw);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + done, std::min(data.size() - done, base::kMaxWriteBytes));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlink(tmp.c_str());
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return ::rename(tmp.c_str(), (dir / name).c_str()) == 0;
}

std::string record_text(const CopyRecord& r) {
  return fmt::format("{}\n{}\n{}\n", r.e_tag ? "t:" + *r.e_tag : "-", r.size, r.sha256);
}

std::optional<CopyRecord> parse_record(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty() || lines.size() != 3) return std::nullopt;
  CopyRecord r;
  if (lines[0].rfind("t:", 0) == 0) {
    r.e_tag = lines[0].substr(2);
  } else if (lines[0] != "-") {
    return std::nullopt;
  }
  auto size = env::parse_unsigned(lines[1]);
  if (!size || lines[2].size() != 64) return std::nullopt;
  r.size = *size;
  r.sha256 = lines[2];
  return r;
}

std::optional<CopyRecord> read_record(const fs::path& dir, const std::string& name) {
  auto text = read_regular_file(dir / (name + ".meta"));
  if (!text) return std::nullopt;
  return parse_record(*text);
}

// Whether the recorded download still stands for the object as the head request
// describes it (when there was an answer).
bool record_current(const CopyRecord& r, const std::optional<os::ObjectMeta>& head) {
  if (!head) return true;
  if (r.size != head->size) return false;
  if (head->e_tag) return r.e_tag == head->e_tag;
  return true;
}

bool content_matches(const CopyRecord& r, std::string_view content) {
  return content.size() == r.size && base::sha256_hex(content) == r.sha256;
}

std::optional<os::ObjectMeta> try_head(os::ObjectStore& store, const os::Path& path) {
  try {
    return store.head(path);
  } catch (const base::Error&) {
    // Without an answer the copy is judged by its recorded digest alone.
    return std::nullopt;
  }
}

// The bound of the copies' bytes in the directory: ROZU_DISK_CACHE_MAX_MB, default
// 8 GiB.
std::uint64_t copies_limit() { return env::unsigned_var("ROZU_DISK_CACHE_MAX_MB").value_or(8192) << 20; }

// Removes the least recently used copies (by modification time, which a load that
// serves a copy renews) until the directory holds at most three quarters of the bound;
// returns the bytes left. Other processes may be removing too: a copy gone meanwhile
// is passed over; a copy removed while another process reads it is fetched again there.
std::uint64_t prune_copies(const fs::path& dir, std::uint64_t limit) {
  struct Copy {
    fs::file_time_type used;
    std::uint64_t bytes = 0;
    fs::path path;
  };
  std::vector<Copy> copies;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() != 64 || !e.is_regular_file(ec)) continue;  // records and temporary files go with their copy
    Copy c{e.last_write_time(ec), e.file_size(ec), e.path()};
    if (ec) continue;
    total += c.bytes;
    copies.push_back(std::move(c));
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.used < b.used; });
  for (const auto& c : copies) {
    if (total <= limit / 4 * 3) break;
    fs::remove(c.path.string() + ".meta", ec);
    if (fs::remove(c.path, ec)) total -= c.bytes;
  }
  return total;
}

// Counts a stored copy of `bytes` against the bound, pruning once it is passed. The
// count starts from the directory's content at the first copy this process stores.
void count_stored_copy(const fs::path& dir, std::uint64_t bytes) {
  static std::mutex lock;
  static std::map<std::string, std::uint64_t> totals;  // by directory
  std::lock_guard guard(lock);
  const std::uint64_t limit = copies_limit();
  auto [it, first] = totals.try_emplace(dir.string(), 0);
  if (first) it->second = prune_copies(dir, std::numeric_limits<std::uint64_t>::max());
  it->second += bytes;
  if (it->second > limit) it->second = prune_copies(dir, limit);
}

// Fetches the object and stores a local copy with its record; the record follows
// the content, so a reader between the two renames sees a mismatch, not a wrong copy.
os::Bytes download(const FileCacheHandle& h, const os::Path& path, const std::string& name) {
  os::GetResult got = h.store->get(path);
  std::optional<std::string> e_tag = got.meta.e_tag;
  os::Bytes body = got.bytes();
  if (e_tag && e_tag->find('\n') != std::string::npos) e_tag.reset();
  CopyRecord record{e_tag, body.size(), base::sha256_hex(body.view())};
  if (write_atomically(*h.dir, name, body.view())) {
    write_atomically(*h.dir, name + ".meta", record_text(record));
    count_stored_copy(*h.dir, body.size());
  }
  return body;
}

// Marks a copy as used now, so that pruning keeps it over copies not used since.
void mark_used(const fs::path& copy) { ::utimensat(AT_FDCWD, copy.c_str(), nullptr, 0); }

std::optional<fs::path> resolve_dir() {
  if (auto configured = env::var("ROZU_DISK_CACHE_DIR")) {
    // Taken as given (not created); but copies are never kept where another user
    // could plant them.
    struct stat st {};
    if (::lstat(configured->c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) {
      base::log::warn(kTarget, "Disk cache directory {} is not a directory of this user; the disk cache is disabled",
                      *configured);
      return std::nullopt;
    }
    return fs::path(*configured);
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  return prepare_private_dir(tmp / fmt::format("tkb_cache-{}", ::geteuid()));
}

// The file of `path` when `store` keeps its objects as local files: such objects are
// read and mapped where they lie, never copied (a copy would only double the disk
// they take). Index files are written once under new names
// and never changed in place, so a mapping of one stays valid.
std::optional<fs::path> local_file_of(const os::ObjectStore& store, const os::Path& path) {
  const auto* local = dynamic_cast<const os::LocalFileSystem*>(&store);
  if (local == nullptr) return std::nullopt;
  return local->path_to_filesystem(path);
}

}  // namespace

std::optional<fs::path> prepare_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid()) {
    base::log::warn(kTarget, "Disk cache directory {} belongs to another user; the disk cache is disabled",
                    dir.string());
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

const std::optional<fs::path>& disk_cache_dir() {
  static const std::optional<fs::path> dir = resolve_dir();
  return dir;
}

FileCacheHandle file_cache_handle(std::shared_ptr<os::ObjectStore> store) {
  return FileCacheHandle{disk_cache_dir(), std::move(store)};
}

std::string local_copy_name(const os::ObjectStore& store, std::string_view path) {
  base::Sha256 h;
  std::string store_id = store.name();
  // Memory stores all share one name; their identity is the object itself.
  if (store_id == "InMemory") store_id += fmt::format("@{}", static_cast<const void*>(&store));
  h.update(store_id);
  h.update(std::string_view("\0", 1));
  h.update(path);
  return h.finish_hex();
}

os::Bytes load_file_bytes(const FileCacheHandle& handle, std::string_view path_text) {
  if (auto written = written_bytes(*handle.store, path_text)) return std::move(*written);
  os::Path path = os::Path::parse(path_text);
  if (!handle.dir || local_file_of(*handle.store, path)) return handle.store->get(path).bytes();
  std::string name = local_copy_name(*handle.store, path_text);
  auto head = try_head(*handle.store, path);
  if (auto record = read_record(*handle.dir, name); record && record_current(*record, head)) {
    if (auto content = read_regular_file(*handle.dir / name); content && content_matches(*record, *content)) {
      mark_used(*handle.dir / name);
      return os::Bytes(std::move(*content));
    }
  }
  return download(handle, path, name);
}

std::shared_ptr<const base::Mmap> mmap_cached_file(const FileCacheHandle& handle, std::string_view path_text) {
  os::Path path = os::Path::parse(path_text);
  if (auto file = local_file_of(*handle.store, path)) return base::Mmap::open(*file);
  if (!handle.dir) throw base::Error("Disk cache disabled, cannot memory map files");
  std::string name = local_copy_name(*handle.store, path_text);
  fs::path local = *handle.dir / name;
  auto verified_map = [&]() -> std::shared_ptr<const base::Mmap> {
    auto record = read_record(*handle.dir, name);
    if (!record) return nullptr;
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto map = base::Mmap::open(local);
    // The digest is taken over the very pages handed out.
    return content_matches(*record, map->view()) ? map : nullptr;
  };
  auto head = try_head(*handle.store, path);
  if (auto record = read_record(*handle.dir, name); record && record_current(*record, head)) {
    try {
      if (auto map = verified_map()) {
        mark_used(local);
        return map;
      }
    } catch (const base::Error&) {
      // An unreadable copy is fetched again below.
    }
  }
  base::with_context("Failed to fetch {} into the disk cache", std::string(path_text),
                     [&] { download(handle, path, name); });
  auto map = verified_map();
  if (!map) {
    throw base::Error(fmt::format("Disk cache copy of {} is missing or does not match its object", path_text));
  }
  return map;
}

}  // namespace vedirivire::core::cache
