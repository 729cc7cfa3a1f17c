#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/wal/checksum.h"
#include "core/wal/faults.h"
#include "core/wal/wal.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::wal::detail {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zirodovodora::core::wal";

// Set once a refused record could not be cut out of its file: the log then takes
// no more records, as one more could follow a record that replay would keep.
class Stop {
 public:
  void set(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = std::move(reason);
  }
  std::optional<std::string> reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

// A record written but not yet answered, and where it starts in its file.
struct Pending {
  WalReply reply;
  int64_t start = 0;
};

// A log file, appended to without a buffer of its own: a finished write is in the
// OS cache, and a sync makes it durable.
struct OpenFile {
  fs::path path;
  int fd = -1;
  // The fields its schema message holds: every record of the file has them.
  arrow::SchemaPtr fields;
  int64_t size = 0;
  // The size at its last successful sync.
  int64_t synced_size = 0;
  std::size_t records = 0;
  std::vector<Pending> pending;

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }

  void write(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw base::Error::from(base::IoError::from_errno(errno));
      }
      p += w;
      n -= static_cast<std::size_t>(w);
      size += w;
    }
  }
};

// Truncates the file back to `length` and makes that durable; the failure's text.
std::optional<std::string> cut_back(OpenFile& f, int64_t length) {
  if (::ftruncate(f.fd, length) != 0) return fmt::format("truncating it failed: {}", std::strerror(errno));
  f.size = length;
  if (int injected = faults::cut_failure(); injected != 0) {
    return fmt::format("syncing it failed: {}", std::strerror(injected));
  }
  if (::fdatasync(f.fd) != 0 && ::fsync(f.fd) != 0) return fmt::format("syncing it failed: {}", std::strerror(errno));
  return std::nullopt;
}

// Cuts the file's pending records out of it (the records before them, answered
// already, stay) and answers them with `failure`: a record answered as failed is never
// replayed. When the cut fails the log stops taking records and the answer says why.
std::string refuse_pending(OpenFile& f, std::string failure, Stop& stop) {
  if (f.pending.empty()) return failure;
  if (auto cut = cut_back(f, f.pending.front().start)) {
    std::string reason =
        fmt::format("a refused record could not be cut out of the log file {} ({})", f.path.string(), *cut);
    stop.set(reason);
    failure += fmt::format("; {}: the table takes no more writes until it is opened again", reason);
  }
  for (auto& p : f.pending) p.reply.send(WalOutcome(failure));
  f.records -= f.pending.size();
  f.pending.clear();
  return failure;
}

// Syncs the file; the sync's error text on failure.
WalOutcome sync_file(OpenFile& f) {
  try {
    Wal::sync(f.fd);
  } catch (const base::Error& e) {
    return std::string(e.what());
  }
  f.synced_size = f.size;
  return std::nullopt;
}

// Answers the file's pending records with the outcome of its sync (refusing them
// when it failed); the outcome as answered.
WalOutcome answer_file(OpenFile& f, const WalOutcome& synced, Stop& stop) {
  if (synced) return refuse_pending(f, *synced, stop);
  for (auto& p : f.pending) p.reply.send(WalOutcome());
  f.pending.clear();
  return std::nullopt;
}

// Makes a new entry of `dir` durable; the failure's text.
std::optional<std::string> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  if (::fsync(fd) != 0) failure = std::strerror(errno);
  ::close(fd);
  return failure;
}

// Appends records to one open file until a close or seal, a record of other fields,
// or the file's size bound: then the file is synced, its appends answered, and the
// next record starts a new file.
class Writer {
 public:
  Writer(fs::path dir, std::uint64_t group_size, std::uint64_t file_bytes)
      : dir_(std::move(dir)), group_size_(group_size), file_bytes_(file_bytes) {}

  void handle(WalRequest request) {
    switch (request.kind) {
      case WalRequest::Kind::Append:
      case WalRequest::Kind::AppendSync:
        append(std::move(request));
        return;
      case WalRequest::Kind::Flush:
      case WalRequest::Kind::Close:
      case WalRequest::Kind::Seal: {
        WalOutcome outcome = settle_open();
        if (request.kind != WalRequest::Kind::Flush) close_file();
        if (request.kind == WalRequest::Kind::Seal) {
          if (request.sealed) *request.sealed = std::move(opened_);
          opened_.clear();
        } else if (request.kind == WalRequest::Kind::Close) {
          // Files removed since (a truncation closes first) need no naming.
          std::erase_if(opened_, [](const fs::path& p) {
            std::error_code ec;
            return !fs::exists(p, ec);
          });
        }
        request.reply.send(std::move(outcome));
        return;
      }
    }
  }

  void idle() {
    if (!file_ || file_->pending.empty()) return;
    settle_open();
  }

  // End of the channel: finish the file; pending waiters see their replies dropped.
  void finish() {
    if (file_) {
      try {
        const std::uint8_t eos[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
        file_->write(eos, sizeof eos);
      } catch (const base::Error&) {
        // The marker is optional for readers; the flush below still matters.
      }
      if (::fsync(file_->fd) != 0) {
        base::log::error(kTarget, "Final WAL sync failed: {}", std::strerror(errno));
      }
      file_->pending.clear();
      file_.reset();
    }
  }

 private:
  void append(WalRequest request) {
    const bool sync_now = request.kind == WalRequest::Kind::AppendSync;
    if (auto reason = stop_.reason()) {
      request.reply.send(
          WalOutcome(fmt::format("WAL takes no more writes until the table is opened again: {}", *reason)));
      return;
    }
    std::vector<std::uint8_t> record;
    arrow::SchemaPtr fields;
    try {
      record = checked_record(*request.batch);
      fields = request.batch->schema()->with_metadata({});
    } catch (const base::Error& e) {
      request.reply.send(WalOutcome("WAL write failed: " + std::string(e.what())));
      return;
    }
    const bool fits = file_ && file_->fields->equals(*fields, /*check_metadata=*/true) &&
                      (file_->records == 0 || static_cast<std::uint64_t>(file_->size) + record.size() <= file_bytes_);
    if (!fits) {
      if (auto failure = rotate(fields)) {
        request.reply.send(WalOutcome(std::move(*failure)));
        return;
      }
    }
    auto start = std::chrono::steady_clock::now();
    const int64_t offset = file_->size;
    file_->pending.push_back(Pending{std::move(request.reply), offset});
    ++file_->records;
    try {
      file_->write(record.data(), record.size());
    } catch (const base::Error& e) {
      // A failed write may leave part of the record: it is cut off, with the records
      // still waiting for a sync before it, before the refusal is answered, and no
      // later record follows it in this file.
      refuse_pending(*file_, "WAL write failed: " + std::string(e.what()), stop_);
      close_file();
      return;
    }
    if (!sync_now) {
      if (base::log::enabled(base::log::Level::Debug)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        base::log::event(base::log::Level::Debug, kTarget, "wal_writer write timing",
                         {{"rows", request.batch->num_rows()}, {"wal_writer_write_ms", ms.count()}});
      }
      if (file_->pending.size() >= group_size_) settle_open();
      return;
    }
    // Records logged before this one are durable too once it is answered.
    settle_open();
  }

  // Settles and closes the open file and opens a new one for records of `fields`;
  // the error message on failure.
  std::optional<std::string> rotate(const arrow::SchemaPtr& fields) {
    settle_open();
    close_file();
    std::vector<std::uint8_t> head;
    try {
      head = checked_schema_message(fields);
    } catch (const base::Error& e) {
      return "Failed to create WAL writer: " + std::string(e.what());
    }
    fs::path p = dir_ / log_file_name(now_nanos(), counter_++);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return "Failed to open WAL: " + std::string(std::strerror(errno));
    auto f = std::make_unique<OpenFile>();
    f->path = p;
    f->fd = fd;
    f->fields = fields;
    // The file's name is durable before any record in it is answered.
    if (auto failure = sync_dir(dir_)) {
      f.reset();
      std::error_code ec;
      fs::remove(p, ec);
      return "Failed to open WAL: syncing its directory failed: " + *failure;
    }
    opened_.push_back(p);
    try {
      f->write(head.data(), head.size());
    } catch (const base::Error& e) {
      // The file holds no record: a partial schema message is cut off with it.
      if (::ftruncate(fd, 0) != 0) {
        base::log::warn(kTarget, "WAL: could not empty {} after a failed start: {}", p.string(), std::strerror(errno));
      }
      return "Failed to create WAL writer: " + std::string(e.what());
    }
    file_ = std::move(f);
    return std::nullopt;
  }

  // Syncs the open file and answers its records; a failure refuses them and closes
  // the file, so no record follows the cut.
  WalOutcome settle_open() {
    if (!file_) return std::nullopt;
    if (file_->pending.empty() && file_->synced_size == file_->size) return std::nullopt;
    WalOutcome outcome = answer_file(*file_, sync_file(*file_), stop_);
    if (outcome) close_file();
    return outcome;
  }

  void close_file() { file_.reset(); }

  fs::path dir_;
  std::uint64_t group_size_;
  std::uint64_t file_bytes_;
  Stop stop_;
  std::unique_ptr<OpenFile> file_;
  std::uint64_t counter_ = 0;
  // The files opened since the last seal.
  std::vector<fs::path> opened_;
};

}  // namespace

void wal_writer(fs::path dir, rt::Receiver<WalRequest> receiver, std::uint64_t group_size, std::uint64_t idle_ms,
                std::uint64_t file_bytes) {
  Writer w(std::move(dir), group_size, file_bytes);
  for (;;) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
    auto request = receiver.recv_until(deadline);
    if (request) {
      w.handle(std::move(*request));
      continue;
    }
    if (receiver.is_ended()) break;
    w.idle();
  }
  w.finish();
}

}  // namespace vedirivire::core::wal::detail
