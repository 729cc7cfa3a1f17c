#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/wal/checksum.h"
#include "core/wal/faults.h"
#include "core/wal/tags.h"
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

// A write's records written but not yet answered, where the first starts in its file,
// and their transactions.
struct Pending {
  WalReply reply;
  int64_t start = 0;
  std::size_t records = 0;
  std::vector<Uuid> tx_ids;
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
  if (int injected = faults::cut_failure(); injected != 0) {
    return fmt::format("truncating it failed: {}", std::strerror(injected));
  }
  if (::ftruncate(f.fd, length) != 0) return fmt::format("truncating it failed: {}", std::strerror(errno));
  f.size = length;
  if (::fdatasync(f.fd) != 0 && ::fsync(f.fd) != 0) return fmt::format("syncing it failed: {}", std::strerror(errno));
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

// Writes and syncs the log file `path` of abort records for `tx_ids` (records of
// `fields`): replay then leaves those transactions out wherever their records lie.
// The failure's text.
std::optional<std::string> write_abort_records(const fs::path& dir, const fs::path& path,
                                               const arrow::SchemaPtr& fields, const std::vector<Uuid>& tx_ids,
                                               const std::string& table) {
  if (int injected = faults::mark_failure(); injected != 0) return std::string(std::strerror(injected));
  std::vector<std::uint8_t> bytes;
  try {
    arrow::KeyValueMetadata md;
    if (!table.empty()) md[std::string(kTableKey)] = table;
    bytes = checked_schema_message(fields, std::move(md));
    for (const auto& id : tx_ids) {
      std::vector<std::uint8_t> record = checked_record(*end_record(fields, id, 0, /*aborted=*/true));
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    const std::uint8_t eos[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    bytes.insert(bytes.end(), eos, eos + 8);
  } catch (const base::Error& e) {
    return std::string(e.what());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  std::size_t done = 0;
  while (!failure && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = std::strerror(errno);
    else done += static_cast<std::size_t>(n);
  }
  if (!failure && ::fsync(fd) != 0) failure = std::strerror(errno);
  ::close(fd);
  if (!failure) failure = sync_dir(dir);
  if (failure) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  return failure;
}

// Cuts the file's pending records out of it (the records before them, answered
// already, stay) and answers them with `failure`: a record answered as failed is never
// replayed. When the cut fails the log stops taking records, and abort records of
// the refused transactions, in a file of their own (`mark`, its path), keep replay from
// taking them; when those cannot be written either, the answer says that the writes'
// outcome is unknown until the table is opened again.
std::string refuse_pending(OpenFile& f, std::string failure, Stop& stop,
                           const std::function<std::optional<std::string>(const std::vector<Uuid>&)>& mark) {
  if (f.pending.empty()) return failure;
  if (auto cut = cut_back(f, f.pending.front().start)) {
    std::vector<Uuid> ids;
    for (const auto& p : f.pending) ids.insert(ids.end(), p.tx_ids.begin(), p.tx_ids.end());
    std::string reason =
        fmt::format("a refused record could not be cut out of the log file {} ({})", f.path.string(), *cut);
    stop.set(reason);
    if (auto marked = mark(ids)) {
      failure = fmt::format(
          "The outcome of this write is unknown until the table is opened again: {}; {}, and its refusal could not be "
          "logged either ({}): the table takes no more writes until it is opened again",
          failure, reason, *marked);
    } else {
      failure += fmt::format(
          "; {}, so the log records the write as refused and never replays it: the table takes no more writes until "
          "it is opened again",
          reason);
    }
  }
  for (auto& p : f.pending) {
    p.reply.send(WalOutcome(failure));
    f.records -= p.records;
  }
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
WalOutcome answer_file(OpenFile& f, const WalOutcome& synced, Stop& stop,
                       const std::function<std::optional<std::string>(const std::vector<Uuid>&)>& mark) {
  if (synced) return refuse_pending(f, *synced, stop, mark);
  for (auto& p : f.pending) p.reply.send(WalOutcome());
  f.pending.clear();
  return std::nullopt;
}

// Appends records to one open file until a close or seal, a record of other fields,
// or the file's size bound: then the file is synced, its appends answered, and the
// next record starts a new file.
class Writer {
 public:
  Writer(fs::path dir, std::uint64_t group_size, std::uint64_t file_bytes, std::shared_ptr<WalOwnFiles> own)
      : dir_(std::move(dir)), group_size_(group_size), file_bytes_(file_bytes), own_(std::move(own)) {}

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
  // Writes the batches of one write; a failure cuts out what was written of them
  // (with the records before them still waiting for a sync) and writes no more.
  void append(WalRequest request) {
    const bool sync_now = request.kind == WalRequest::Kind::AppendSync;
    if (auto reason = stop_.reason()) {
      request.reply.send(
          WalOutcome(fmt::format("WAL takes no more writes until the table is opened again: {}", *reason)));
      return;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<Uuid> tx_ids;
    for (const auto& batch : request.batches) {
      if (auto info = batch_tx_info(*batch);
          info && std::find(tx_ids.begin(), tx_ids.end(), info->first) == tx_ids.end()) {
        tx_ids.push_back(info->first);
      }
    }
    WalReply reply = std::move(request.reply);
    Pending* pending = nullptr;
    std::int64_t rows = 0;
    for (const auto& batch : request.batches) {
      rows += batch->num_rows();
      std::vector<std::uint8_t> record;
      arrow::SchemaPtr fields;
      std::optional<std::string> failure;
      try {
        record = checked_record(*batch);
        fields = batch->schema()->with_metadata({});
      } catch (const base::Error& e) {
        failure = "WAL write failed: " + std::string(e.what());
      }
      // A write's records share a file unless their fields differ: the size bound
      // starts a new file only before a write.
      const bool fits = failure || (file_ && file_->fields->equals(*fields, /*check_metadata=*/true) &&
                                    (pending != nullptr || file_->records == 0 ||
                                     static_cast<std::uint64_t>(file_->size) + record.size() <= file_bytes_));
      if (!fits && pending != nullptr) {
        // Records of other fields part way through a write: the part written is
        // synced in its file first. Should the rest fail, replay finds the write's
        // transaction incomplete and leaves that part out.
        reply = std::move(pending->reply);
        Pending part = std::move(file_->pending.back());
        file_->pending.pop_back();
        pending = nullptr;
        WalOutcome synced = sync_file(*file_);
        if (synced) {
          part.reply = std::move(reply);
          file_->pending.push_back(std::move(part));
          refuse_pending(*file_, *synced, stop_, marker(file_->fields));
          close_file();
          return;
        }
        answer_file(*file_, synced, stop_, marker(file_->fields));
      }
      if (!fits) failure = rotate(fields);
      if (failure) {
        if (pending != nullptr) {
          refuse_pending(*file_, *failure, stop_, marker(file_->fields));
          close_file();
        } else {
          reply.send(WalOutcome(std::move(*failure)));
        }
        return;
      }
      if (pending == nullptr) {
        file_->pending.push_back(Pending{std::move(reply), file_->size, 0, tx_ids});
        pending = &file_->pending.back();
      }
      ++file_->records;
      ++pending->records;
      try {
        file_->write(record.data(), record.size());
      } catch (const base::Error& e) {
        // A failed write may leave part of the record: it is cut off, with the write's
        // records before it and the records still waiting for a sync, before the
        // refusal is answered, and no later record follows it in this file.
        refuse_pending(*file_, "WAL write failed: " + std::string(e.what()), stop_, marker(file_->fields));
        close_file();
        return;
      }
    }
    if (!file_ || pending == nullptr) {
      reply.send(WalOutcome());
      return;
    }
    if (!sync_now) {
      if (base::log::enabled(base::log::Level::Debug)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        base::log::event(base::log::Level::Debug, kTarget, "wal_writer write timing",
                         {{"rows", rows}, {"wal_writer_write_ms", ms.count()}});
      }
      if (file_->pending.size() >= group_size_) settle_open();
      return;
    }
    // Records logged before this one are durable too once it is answered.
    settle_open();
  }

  // What writes the abort records of refused transactions: a new log file of its own.
  std::function<std::optional<std::string>(const std::vector<Uuid>&)> marker(arrow::SchemaPtr fields) {
    return [this, fields = std::move(fields)](const std::vector<Uuid>& ids) -> std::optional<std::string> {
      if (ids.empty()) return std::string("the write's records carry no transaction id");
      fs::path p = dir_ / log_file_name(now_nanos(), counter_++);
      std::string table;
      {
        std::lock_guard lock(own_->mutex);
        table = own_->table;
      }
      auto failure = write_abort_records(dir_, p, fields, ids, table);
      if (!failure) add_own(p);
      return failure;
    };
  }

  void add_own(const fs::path& p) {
    opened_.push_back(p);
    std::lock_guard lock(own_->mutex);
    own_->files.insert(p);
  }

  // Settles and closes the open file and opens a new one for records of `fields`;
  // the error message on failure.
  std::optional<std::string> rotate(const arrow::SchemaPtr& fields) {
    settle_open();
    close_file();
    std::vector<std::uint8_t> head;
    std::optional<std::pair<std::string, std::uint64_t>> follows;
    std::string table;
    {
      std::lock_guard lock(own_->mutex);
      follows = own_->follows;
      table = own_->table;
    }
    try {
      arrow::KeyValueMetadata md;
      if (follows) md[std::string(kFollowsKey)] = fmt::format("{}/{}", follows->first, follows->second);
      if (!table.empty()) md[std::string(kTableKey)] = std::move(table);
      head = checked_schema_message(fields, std::move(md));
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
    add_own(p);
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
    WalOutcome outcome = answer_file(*file_, sync_file(*file_), stop_, marker(file_->fields));
    if (outcome) close_file();
    return outcome;
  }

  // The next file names the one closed and the records it holds.
  void close_file() {
    if (!file_) return;
    {
      std::lock_guard lock(own_->mutex);
      own_->follows = std::make_pair(file_->path.filename().string(), static_cast<std::uint64_t>(file_->records));
    }
    file_.reset();
  }

  fs::path dir_;
  std::uint64_t group_size_;
  std::uint64_t file_bytes_;
  std::shared_ptr<WalOwnFiles> own_;
  Stop stop_;
  std::unique_ptr<OpenFile> file_;
  std::uint64_t counter_ = 0;
  // The files opened since the last seal.
  std::vector<fs::path> opened_;
};

}  // namespace

void wal_writer(fs::path dir, rt::Receiver<WalRequest> receiver, std::uint64_t group_size, std::uint64_t idle_ms,
                std::uint64_t file_bytes, std::shared_ptr<WalOwnFiles> own) {
  Writer w(std::move(dir), group_size, file_bytes, std::move(own));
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
