#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/wal/wal.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::core::wal::detail {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zirodovodora::core::wal";

// Unbuffered appends to a log file: a finished write is in the OS cache, and a sync
// makes it durable.
class FdSink final : public arrow::ipc::OutputSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(const void* data, int64_t size) override {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_, p, static_cast<size_t>(size));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::Error::from(base::IoError::from_errno(errno));
      }
      p += n;
      size -= n;
      position_ += n;
    }
  }
  int64_t position() const override { return position_; }

 private:
  int fd_;
  int64_t position_ = 0;
};

struct OpenFile {
  int fd = -1;
  std::unique_ptr<FdSink> sink;
  std::unique_ptr<arrow::ipc::StreamWriter> writer;
  ~OpenFile() {
    writer.reset();
    if (fd >= 0) ::close(fd);
  }
};

arrow::ipc::IpcWriteOptions ipc_options() {
  arrow::ipc::IpcWriteOptions o;
  o.alignment = 64;
  return o;
}

// Syncs and closes the files the writer moved on from, on a thread of its own
// (started with the first file), and answers each file's appends once it is synced:
// the writer goes on with the next file meanwhile, as every tagged write opens one.
class Syncer {
 public:
  Syncer() = default;
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;
  ~Syncer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void hand_over(std::unique_ptr<OpenFile> file, std::vector<WalReply> replies) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::move(file), std::move(replies)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    work_.notify_all();
  }

  // Returns once every file handed over is synced and its appends answered.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  }

 private:
  struct Job {
    std::unique_ptr<OpenFile> file;
    std::vector<WalReply> replies;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      WalOutcome outcome;
      try {
        Wal::sync(job.file->fd);
      } catch (const base::Error& e) {
        outcome = std::string(e.what());
      }
      job.file.reset();
      for (auto& r : job.replies) r.send(WalOutcome(outcome));
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class Writer {
 public:
  Writer(fs::path dir, std::uint64_t group_size) : dir_(std::move(dir)), group_size_(group_size) {}

  void handle(WalRequest request) {
    switch (request.kind) {
      case WalRequest::Kind::Append:
      case WalRequest::Kind::AppendSync:
        append(std::move(request));
        return;
      case WalRequest::Kind::Flush:
      case WalRequest::Kind::Close:
      case WalRequest::Kind::Seal: {
        WalOutcome outcome = sync_open();
        answer_pending(outcome);
        syncer_.wait_idle();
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
    if (pending_.empty()) return;
    answer_pending(sync_open());
  }

  // End of the channel: finish the file; pending waiters see their replies dropped.
  void finish() {
    syncer_.wait_idle();
    if (file_) {
      try {
        file_->writer->finish();
      } catch (const base::Error&) {
        // The marker is optional for readers; the flush below still matters.
      }
      if (::fsync(file_->fd) != 0) {
        base::log::error(kTarget, "Final WAL sync failed: {}", std::strerror(errno));
      }
      file_.reset();
    }
    pending_.clear();
  }

 private:
  void append(WalRequest request) {
    const bool sync_now = request.kind == WalRequest::Kind::AppendSync;
    if (!file_ || !schema_ || !schema_->equals(*request.batch->schema(), /*check_metadata=*/true)) {
      if (auto failure = rotate(request.batch->schema())) {
        request.reply.send(WalOutcome(std::move(*failure)));
        return;
      }
    }
    auto start = std::chrono::steady_clock::now();
    try {
      file_->writer->write(*request.batch);
    } catch (const base::Error& e) {
      // A failed write may leave a partial message; no later batch may follow it in
      // this file, or replay would see damage before the tail.
      close_file();
      request.reply.send(WalOutcome("WAL write failed: " + std::string(e.what())));
      return;
    }
    if (!sync_now) {
      if (base::log::enabled(base::log::Level::Debug)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        base::log::event(base::log::Level::Debug, kTarget, "wal_writer write timing",
                         {{"rows", request.batch->num_rows()}, {"wal_writer_write_ms", ms.count()}});
      }
      pending_.push_back(std::move(request.reply));
      if (pending_.size() >= group_size_) answer_pending(sync_open());
      return;
    }
    WalOutcome outcome = sync_open();
    // Records logged before this one are durable too once it is answered.
    syncer_.wait_idle();
    request.reply.send(WalOutcome(outcome));
    answer_pending(outcome);
  }

  // Opens a new file for `schema`; the error message on failure.
  std::optional<std::string> rotate(const arrow::SchemaPtr& schema) {
    if (file_) {
      // The appends waiting for a sync are in this file: they learn its outcome once
      // the syncer has synced it.
      syncer_.hand_over(std::move(file_), std::move(pending_));
      pending_.clear();
      close_file();
    }
    fs::path p = dir_ / log_file_name(now_nanos(), counter_++);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return "Failed to open WAL: " + std::string(std::strerror(errno));
    opened_.push_back(p);
    auto f = std::make_unique<OpenFile>();
    f->fd = fd;
    f->sink = std::make_unique<FdSink>(fd);
    try {
      f->writer = std::make_unique<arrow::ipc::StreamWriter>(*f->sink, schema, ipc_options());
    } catch (const base::Error& e) {
      return "Failed to create WAL writer: " + std::string(e.what());
    }
    file_ = std::move(f);
    schema_ = schema;
    return std::nullopt;
  }

  WalOutcome sync_open() {
    if (!file_) return std::nullopt;
    try {
      Wal::sync(file_->fd);
    } catch (const base::Error& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  void answer_pending(const WalOutcome& outcome) {
    for (auto& r : pending_) r.send(WalOutcome(outcome));
    pending_.clear();
  }

  // Closes without the end-of-stream marker (the file stays a valid log file).
  void close_file() {
    file_.reset();
    schema_.reset();
  }

  fs::path dir_;
  std::uint64_t group_size_;
  std::unique_ptr<OpenFile> file_;
  arrow::SchemaPtr schema_;
  std::uint64_t counter_ = 0;
  std::vector<WalReply> pending_;
  Syncer syncer_;
  // The files opened since the last seal.
  std::vector<fs::path> opened_;
};

}  // namespace

void wal_writer(fs::path dir, rt::Receiver<WalRequest> receiver, std::uint64_t group_size, std::uint64_t idle_ms) {
  Writer w(std::move(dir), group_size);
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
